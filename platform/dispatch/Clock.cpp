/*
 * Tells the current time and runs callbacks at deadlines, in real or in virtual time. Callbacks
 * wait in one ordered map, which scheduleAt fills and cancelScheduled can take from. In real time
 * a background thread, started when first needed, sleeps until the earliest deadline and fires it.
 * In virtual time that thread stays parked, and advanceClock fires due entries on the calling
 * thread, moving the clock to each deadline as it goes. Both paths remove an entry under the
 * scheduler's mutex but call it after unlocking, so a callback may itself schedule or cancel.
 */
#include "platform/dispatch/Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/WallClockStepTesting.h"

namespace sim {
namespace {

std::atomic<bool> gVirtual{false};
std::atomic<Clock::rep> gVirtualNow{kVirtualEpoch.time_since_epoch().count()};
std::atomic<Clock::rep> gWallStep{0};

struct Scheduler {
    std::mutex mutex;
    std::condition_variable cv;
    using Key = std::pair<Time, std::uint64_t>;
    // Ordered by deadline, then id, so begin() is the next to fire and equal deadlines fire in
    // scheduling order.
    std::map<Key, std::function<void()>> entries;
    // Lets cancelScheduled rebuild an entry's key from its id. An id is in both maps or in
    // neither.
    std::unordered_map<std::uint64_t, Time> deadlines;
    std::uint64_t nextId = 1;
    bool threadStarted = false;
    std::mutex advanceMutex;  // one advanceClock at a time

    void startThreadLocked() {
        if (threadStarted) return;
        threadStarted = true;
        startDetachedThread([this] { run(); });
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (gVirtual.load() || entries.empty()) {
                cv.wait(lock);
                continue;
            }
            auto it = entries.begin();
            Time deadline = it->first.first;
            if (deadline <= Clock::now()) {
                auto fire = std::move(it->second);
                deadlines.erase(it->first.second);
                entries.erase(it);
                lock.unlock();
                fire();
                // Destroys the callback's captures before relocking, since their destructors may
                // run code that needs this mutex.
                fire = nullptr;
                lock.lock();
                continue;
            }
            cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline.time_since_epoch()));
        }
    }

    // Virtual mode: fires the earliest entry due at or before target.
    bool step(Time target) {
        std::unique_lock lock(mutex);
        if (entries.empty()) return false;
        auto it = entries.begin();
        Time deadline = it->first.first;
        if (deadline > target) return false;
        // An overdue entry fires without turning the clock back: with now at 5 s and a deadline of
        // 3 s, now stays at 5 s.
        if (deadline.time_since_epoch().count() > gVirtualNow.load()) {
            gVirtualNow.store(deadline.time_since_epoch().count());
        }
        auto fire = std::move(it->second);
        deadlines.erase(it->first.second);
        entries.erase(it);
        lock.unlock();
        fire();
        return true;
    }
};

Scheduler& scheduler() {
    return detail::perProcess<Scheduler>();
}

}  // namespace

Clock::time_point Clock::now() {
    if (gVirtual.load(std::memory_order_acquire)) {
        return time_point(duration(gVirtualNow.load(std::memory_order_acquire)));
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void useVirtualClock() {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    // Stored before the release store of gVirtual, so a reader that sees virtual mode also sees
    // its starting time.
    gVirtualNow.store(kVirtualEpoch.time_since_epoch().count());
    gWallStep.store(0);
    gVirtual.store(true, std::memory_order_release);
    s.cv.notify_all();
}

void useRealClock() {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    gVirtual.store(false, std::memory_order_release);
    // Entries added in virtual mode started no thread, so one may be needed now.
    if (!s.entries.empty()) s.startThreadLocked();
    s.cv.notify_all();
}

bool isVirtualClock() {
    return gVirtual.load(std::memory_order_acquire);
}

namespace detail {
// Advances to target one due entry at a time; returns false when none is due.
bool stepClock(Time target) {
    return scheduler().step(target);
}
std::mutex& advanceMutex() {
    return scheduler().advanceMutex;
}
void setVirtualNow(Time t) {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    if (t.time_since_epoch().count() > gVirtualNow.load()) {
        gVirtualNow.store(t.time_since_epoch().count());
    }
}
}  // namespace detail

void advanceClock(Duration d) {
    if (!isVirtualClock()) return;
    // Held while callbacks fire, so a callback must not call advanceClock itself.
    std::lock_guard advancing(detail::advanceMutex());
    // With entries 1 s and 3 s from now and d of 2 s, the first fires with now at 1 s, the second
    // stays, and now ends at 2 s.
    Time target = Clock::now() + d;
    while (detail::stepClock(target)) {
    }
    detail::setVirtualNow(target);
    // Another thread may have scheduled an item due by target after the loop
    // above looked; once now is target, a later one sees its deadline passed.
    while (detail::stepClock(target)) {
    }
}

double wallClockSeconds() {
    if (isVirtualClock()) {
        // After advanceClock of 5 s and stepWallClock of 2 s this gives 1704067200 + 5 + 2 =
        // 1704067207.
        return kVirtualWallEpochUnixSeconds + toSeconds(Clock::now() - kVirtualEpoch) +
               toSeconds(Duration(gWallStep.load()));
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void stepWallClock(Duration d) {
    if (!isVirtualClock()) return;
    gWallStep.fetch_add(d.count());
}

namespace detail {

std::uint64_t scheduleAt(Time deadline, std::function<void()> fire) {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    std::uint64_t id = s.nextId++;
    // A new earliest deadline must shorten the thread's current sleep; a later one needs no
    // wake-up.
    bool earliest = s.entries.empty() || deadline < s.entries.begin()->first.first;
    s.entries.emplace(Scheduler::Key{deadline, id}, std::move(fire));
    s.deadlines.emplace(id, deadline);
    if (!gVirtual.load()) {
        s.startThreadLocked();
        if (earliest) s.cv.notify_all();
    }
    return id;
}

// True means the entry was still pending and will not fire. False means it was cancelled before or
// already taken for firing, in which case it may still be running on another thread.
bool cancelScheduled(std::uint64_t id) {
    auto& s = scheduler();
    std::function<void()> doomed;  // destroyed outside the lock
    {
        std::lock_guard lock(s.mutex);
        auto d = s.deadlines.find(id);
        if (d == s.deadlines.end()) return false;
        auto it = s.entries.find(Scheduler::Key{d->second, id});
        if (it != s.entries.end()) {
            doomed = std::move(it->second);
            s.entries.erase(it);
        }
        s.deadlines.erase(d);
    }
    return true;
}

void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

std::size_t scheduledCount() {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

}  // namespace sim
