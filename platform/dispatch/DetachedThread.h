#pragma once
// Threads the stand-ins start and never join.

#include <functional>

namespace sim {

// Runs `body` on a thread of its own that nobody joins. Until that thread
// takes it, `body` stays where a leak check finds it: a process that ends
// before the thread has started leaves nothing behind that looks leaked.
// Throws std::system_error when no thread can be started.
void startDetachedThread(std::function<void()> body);

}  // namespace sim
