#pragma once
// Control surface of network reachability, for tests only.

#include "platform/reachability/SCNetworkReachability.h"

namespace sim {
// Every handle reports these flags instead of the real ones (nullopt: back
// to the routing table). Scheduled handles whose flags change are called.
void setReachabilityFlags(std::optional<SCNetworkReachabilityFlags> flags);
// The flags the routing table gives for a host now.
SCNetworkReachabilityFlags systemReachabilityFlags(const std::string& host);
// Handles alive / scheduled.
std::size_t reachabilityHandleCount();
std::size_t scheduledReachabilityCount();
}  // namespace sim
