#pragma once
// Control surface of server-trust evaluation, for tests only.

#include "platform/net/Security.h"

namespace sim {
// What SecTrustEvaluate answers from now on (status first; the result is
// written only when the status is errSecSuccess).
void setServerTrustResult(SecTrustResultType result, OSStatus evaluateStatus = errSecSuccess);
// Back to trusted (kSecTrustResultUnspecified, errSecSuccess).
void resetServerTrust();
}  // namespace sim
