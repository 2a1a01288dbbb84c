/*
 * Checks how groups and semaphores wait, time out and notify, in real and in virtual time. Timed
 * waits follow the clock in use, so in virtual time a wait ends by a signal or leave, or when
 * another thread advances the clock past its deadline. Since the waiting thread is blocked, that
 * other thread first watches scheduledCount to learn that the wait has begun. Group notifications
 * aimed at the main queue still need the main loop to be pumped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/Dispatch.h"

using namespace std::chrono_literals;

namespace {
// Puts each test on a fresh virtual clock, then drains the main queue and restores real time for
// the tests that follow.
class VirtualClockWaits : public ::testing::Test {
  protected:
    void SetUp() override { sim::useVirtualClock(); }
    void TearDown() override {
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }
};
}  // namespace

TEST(DispatchGroup, NotifyAfterAllLeaveAndWait) {
    sim::useRealClock();
    DispatchGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        group.async(DispatchQueue::global(), [&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    bool notified = false;
    // Starts at -1, a value done cannot have, so a notification that did not run is not mistaken
    // for one that saw zero.
    int doneAtNotify = -1;
    group.notify(DispatchQueue::main(), [&] {
        notified = true;
        doneAtNotify = done.load();
    });
    // Blocking the main thread is fine here because the work runs on workers. The notification
    // does need this thread, so it is pumped for afterwards.
    EXPECT_EQ(group.wait(10s), DispatchTimeoutResult::success);
    EXPECT_EQ(done.load(), 10);
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return notified; }, 10s));
    EXPECT_EQ(doneAtNotify, 10);
}

TEST(DispatchGroup, NotifyOnEmptyGroupPostsAtOnceButNotInline) {
    DispatchGroup group;
    bool ran = false;
    group.notify(DispatchQueue::main(), [&] { ran = true; });
    EXPECT_FALSE(ran);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(ran);
    // Nothing has entered the group, so an unbounded wait returns at once.
    group.wait();
}

TEST(DispatchGroup, RealTimedWaitTimesOut) {
    sim::useRealClock();
    DispatchGroup group;
    // Holds the group open with no block behind it, so the first wait can end only by its timeout.
    group.enter();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(group.wait(30ms), DispatchTimeoutResult::timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::thread t([&] { group.leave(); });
    EXPECT_EQ(group.wait(10s), DispatchTimeoutResult::success);
    t.join();
}

TEST(DispatchSemaphore, SignalAndWait) {
    sim::useRealClock();
    DispatchSemaphore sem(0);
    std::thread t([&] { sem.signal(); });
    sem.wait();
    t.join();
    // The initial value is the number of waits that succeed without a signal. With 0ms the first
    // two take what is there and the third gives up at once.
    DispatchSemaphore two(2);
    EXPECT_EQ(two.wait(0ms), DispatchTimeoutResult::success);
    EXPECT_EQ(two.wait(0ms), DispatchTimeoutResult::success);
    EXPECT_EQ(two.wait(0ms), DispatchTimeoutResult::timedOut);
}

TEST(DispatchSemaphore, RealTimedWait) {
    sim::useRealClock();
    DispatchSemaphore sem(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.wait(30ms), DispatchTimeoutResult::timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    DispatchQueue::global()->asyncAfter(5ms, [&] { sem.signal(); });
    EXPECT_EQ(sem.wait(10s), DispatchTimeoutResult::success);
}

TEST(DispatchSemaphore, LimitsConcurrency) {
    sim::useRealClock();
    DispatchSemaphore sem(2);
    std::atomic<int> active{0}, maxActive{0};
    DispatchGroup group;
    for (int i = 0; i < 12; ++i) {
        group.async(DispatchQueue::global(), [&] {
            // Twelve blocks compete for two places; at most two are between wait and signal at a
            // time.
            sem.wait();
            int now = ++active;
            int prev = maxActive.load();
            while (now > prev && !maxActive.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(1ms);
            --active;
            // Comes after the decrement: signalling first would let a third block in while this
            // one still counted as active.
            sem.signal();
        });
    }
    group.wait();
    // An upper bound and not an equality, as how many blocks really overlap depends on scheduling.
    EXPECT_LE(maxActive.load(), 2);
}

TEST_F(VirtualClockWaits, SemaphoreWaitEndsWhenVirtualTimePassesDeadline) {
    DispatchSemaphore sem(0);
    std::atomic<bool> advanced{false};
    // Read before the advancer starts, so a change in the count means that the wait below has set
    // its deadline.
    const auto scheduled = sim::scheduledCount();
    std::thread advancer([&] {
        // The wait has begun once its deadline is scheduled.
        while (sim::scheduledCount() == scheduled) std::this_thread::yield();
        // Stops at 4s of the 5s, where the wait must go on. The flag is set before the last
        // second, so finding it true shows that the wait did not end early.
        sim::advanceClock(4s);
        advanced = true;
        sim::advanceClock(1s);
    });
    auto result = sem.wait(5s);
    EXPECT_EQ(result, DispatchTimeoutResult::timedOut);
    EXPECT_TRUE(advanced.load());
    EXPECT_GE(sim::Clock::now(), sim::kVirtualEpoch + 5s);
    advancer.join();
}

TEST_F(VirtualClockWaits, SemaphoreWaitEndsWhenSignalled) {
    DispatchSemaphore sem(0);
    std::thread signaller([&] { sem.signal(); });
    // Succeeds whether the signal comes before or during the wait. Nobody advances the clock, so
    // it must still stand at the epoch.
    EXPECT_EQ(sem.wait(5s), DispatchTimeoutResult::success);
    signaller.join();
    EXPECT_EQ(sim::Clock::now(), sim::kVirtualEpoch);
    // Already past the deadline: times out at once.
    EXPECT_EQ(sem.wait(0s), DispatchTimeoutResult::timedOut);
}

TEST_F(VirtualClockWaits, GroupWaitEndsOnVirtualDeadlineOrCompletion) {
    DispatchGroup group;
    group.enter();
    const auto scheduled = sim::scheduledCount();
    std::thread advancer([&] {
        while (sim::scheduledCount() == scheduled) std::this_thread::yield();
        sim::advanceClock(2s);
    });
    EXPECT_EQ(group.wait(2s), DispatchTimeoutResult::timedOut);
    advancer.join();
    std::thread leaver([&] { group.leave(); });
    // An hour that never passes, as nothing advances the clock now; only the leave can end this
    // wait.
    EXPECT_EQ(group.wait(1h), DispatchTimeoutResult::success);
    leaver.join();
}

TEST(DispatchGroupDeathTest, UnbalancedLeaveAborts) {
    // Runs the child as a fresh start of the test program, since threads from earlier tests may
    // still be alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DispatchGroup g;
            g.leave();
        },
        "Unbalanced call to dispatch_group_leave");
}
