#pragma once
// Control surface of the system facts, for tests only.

#include "platform/system/Sysctl.h"

namespace sim {
// Tests: the answer of a name, as raw bytes (empty: a size of 0);
// std::nullopt removes the override.
void setSysctlOverride(const std::string& name, std::optional<std::vector<std::uint8_t>> bytes);
void clearSysctlOverrides();
// Tests: the bytes of a "kern.boottime" answer, for setSysctlOverride.
std::vector<std::uint8_t> bootTimeBytes(std::int64_t seconds, std::int32_t microseconds);
// Tests: the main executable's encryption command (std::nullopt: none).
void setMainExecutableCryptId(std::optional<std::uint32_t> cryptId);
}  // namespace sim
