#pragma once
// Control surface of the I/O registry, for tests only.

#include "platform/iokit/IOKit.h"

namespace sim {

// The bytes of the platform-expert device's "model" property: by default
// the simulated host model (sim::hostModel()) with a trailing NUL.
void setPlatformExpertModelData(std::optional<Data> data);
void clearPlatformExpertModelData();
// Services handed out and not yet released.
int outstandingIOObjects();

}  // namespace sim
