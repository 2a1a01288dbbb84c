#pragma once
// Control surface of the main bundle, for tests and the program's console only.

#include "platform/bundle/NSBundle.h"

namespace sim {
// Tests: use this folder as the main bundle (an empty path clears it).
void setMainBundlePath(const std::string& path);
void clearMainBundlePath();
// The path the main bundle would be opened from now.
std::string mainBundlePath();
}  // namespace sim
