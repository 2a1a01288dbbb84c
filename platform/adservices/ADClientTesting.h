#pragma once
// Control surface of the attribution client, for tests only.

#include "platform/adservices/ADClient.h"

namespace sim {
// Registers "ADClient" (once per process; it cannot be removed again).
void installADClient();
// Requests sent and not answered yet.
std::size_t pendingADAttributionRequests();
// Answers the oldest pending request on the caller's thread; false when none.
bool answerADAttributionRequest(const std::optional<Dictionary>& details,
                                const std::optional<NSError>& error);
// Forgets every pending request.
void resetADClient();
}  // namespace sim
