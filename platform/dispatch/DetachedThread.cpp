/*
 * Starts a detached thread for a function object, handing it over through a heap copy whose
 * address stays in a process-wide set until the new thread or the failure path removes it.
 */
#include "platform/dispatch/DetachedThread.h"

#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/dispatch/Internal.h"

namespace sim {

namespace {

// The bodies whose threads have not taken them yet, kept for as long as
// the process lives.
struct Pending {
    std::mutex mutex;
    std::unordered_set<std::function<void()>*> bodies;
};

Pending& pending() {
    return detail::perProcess<Pending>();
}

void* run(void* argument) {
    auto* held = static_cast<std::function<void()>*>(argument);
    std::function<void()> body;
    {
        std::lock_guard lock(pending().mutex);
        pending().bodies.erase(held);
        body = std::move(*held);
    }
    delete held;
    // Runs from a local after the lock is released, so a long-running body holds up no other
    // start.
    body();
    return nullptr;
}

}  // namespace

void startDetachedThread(std::function<void()> body) {
    auto* held = new std::function<void()>(std::move(body));
    {
        std::lock_guard lock(pending().mutex);
        pending().bodies.insert(held);
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so failed can go straight
    // into the system_error below.
    int failed = pthread_create(&thread, &attributes, run, held);
    pthread_attr_destroy(&attributes);
    if (failed == 0) return;
    {
        std::lock_guard lock(pending().mutex);
        pending().bodies.erase(held);
    }
    delete held;
    throw std::system_error(failed, std::generic_category(), "pthread_create");
}

}  // namespace sim
