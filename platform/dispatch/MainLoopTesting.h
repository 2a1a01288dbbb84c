#pragma once
// Control surface of the main loop under the virtual clock, and of what the
// dispatch stand-in is busy with (for those who must wait until the
// program's own work has finished: the console, before it answers). For
// tests, benchmarks and the program's console only.

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"

namespace sim {

// Virtual clock: steps through every deadline up to now + d in order; at each
// step sets the clock to that deadline, fires what is due and pumps the main
// loop (so a main-queue handler sees Clock::now() equal to its deadline);
// finally sets the clock to now + d and pumps once more. A repeating 1 s timer
// fires 3 times over 3.5 s. Call on the main thread.
void advanceAndRun(Duration d);

// Blocks posted to queues other than the main one that have not finished,
// less those waiting on a semaphore or group: work that is still going on.
// Delayed blocks count from their deadline on.
std::size_t busyDispatchBlocks();

// Waits until busyDispatchBlocks() is 0, or until the deadline: whether it
// came to 0.
bool waitUntilNoDispatchBlockIsBusy(std::chrono::steady_clock::time_point deadline);

// sim::advanceAndRun, calling afterEachStep after each step's pump: work
// that what fired started elsewhere (other queues, the network) may finish
// before the clock moves on, so time does not run ahead of it.
void advanceAndRun(Duration d, const std::function<void()>& afterEachStep);

}  // namespace sim
