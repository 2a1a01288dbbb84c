#pragma once
// Tests and the console: the host's clock set back or ahead.

#include "platform/dispatch/Clock.h"

namespace sim {

// Virtual mode only (a no-op in real mode): sets the wall clock back (d < 0)
// or ahead, as a user or a time server does to the host. Clock::now() does
// not move and nothing fires; useVirtualClock() undoes every step.
void stepWallClock(Duration d);

}  // namespace sim
