/*
 * Answers trust evaluations from two process-wide values that the sim functions set; the host in
 * the trust object plays no part.
 */
#include "platform/net/Security.h"
#include "platform/net/SecurityTesting.h"

#include <atomic>

namespace {
std::atomic<SecTrustResultType> injectedResult{kSecTrustResultUnspecified};
std::atomic<OSStatus> injectedStatus{errSecSuccess};
}  // namespace

OSStatus SecTrustEvaluate(const SecTrustRef& trust, SecTrustResultType* result) {
    if (!trust) return -50;  // errSecParam
    OSStatus status = injectedStatus.load();
    // On a failing status the caller's result keeps its old value, so check the status first. A
    // null result pointer is allowed.
    if (status == errSecSuccess && result) *result = injectedResult.load();
    return status;
}

std::shared_ptr<NSURLCredential> NSURLCredential::credentialForTrust(const SecTrustRef& trust) {
    if (!trust) return nullptr;
    return std::make_shared<NSURLCredential>(trust);
}

namespace sim {
void setServerTrustResult(SecTrustResultType result, OSStatus evaluateStatus) {
    injectedResult = result;
    injectedStatus = evaluateStatus;
}
void resetServerTrust() {
    setServerTrustResult(kSecTrustResultUnspecified, errSecSuccess);
}
}  // namespace sim
