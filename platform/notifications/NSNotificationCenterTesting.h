#pragma once
// Control surface of the notification centers, for tests only.

#include "platform/notifications/NSNotificationCenter.h"

namespace sim {
// Observer counts, for leak tests ("observers of removed devices are removed").
std::size_t observerCount(const NSNotificationCenter& center, const std::string& name);
std::size_t observerCount(const NSDistributedNotificationCenter& center, const std::string& name);
}  // namespace sim
