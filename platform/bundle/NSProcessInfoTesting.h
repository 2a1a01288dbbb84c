#pragma once
// Control surface of the process facts, for tests and the program's console only.

#include "platform/bundle/NSProcessInfo.h"

namespace sim {

void setOperatingSystemVersion(const NSOperatingSystemVersion& version);
void clearOperatingSystemVersion();
// "12.3" / "12.3.1" / "13"; nullopt when malformed.
std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(const std::string& text);

void setHostModel(std::string model);  // empty clears
void clearHostModel();
std::string hostModel();

}  // namespace sim
