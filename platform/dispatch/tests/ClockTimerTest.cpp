/*
 * Checks the clock and both kinds of timer in two modes: a virtual clock that moves when a test
 * advances it, and the real one. The mode is shared by the whole process, so the fixture selects
 * virtual time before its tests and real time after, while the plain tests select real time
 * themselves. In virtual time advanceClock moves the clock and posts what came due, but main-queue
 * blocks still wait for the main loop to be pumped. advanceAndRun does both, stopping at each
 * deadline on the way. Worker queues are drained with an empty sync instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/dispatch/WallClockStepTesting.h"

using namespace std::chrono_literals;

namespace {

// Starts each test at kVirtualEpoch, so the tests can compare fire times exactly instead of within
// a tolerance.
class VirtualClock : public ::testing::Test {
  protected:
    void SetUp() override {
        // Runs blocks an earlier test left behind before the clock changes, so they cannot turn up
        // in this test's counts.
        sim::MainLoop::runUntilIdle();
        sim::useVirtualClock();
    }
    void TearDown() override {
        // The test body's locals are already gone here, so a test must not leave a due block or a
        // live timer that still refers to them.
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }
};

}  // namespace

TEST_F(VirtualClock, StandsStillAndAdvances) {
    EXPECT_TRUE(sim::isVirtualClock());
    auto t0 = sim::Clock::now();
    EXPECT_EQ(t0, sim::kVirtualEpoch);
    // Real time passes during this sleep, and the virtual clock must not follow it.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sim::Clock::now(), t0);
    double wall0 = sim::wallClockSeconds();
    EXPECT_DOUBLE_EQ(wall0, sim::kVirtualWallEpochUnixSeconds);
    // One advance moves both clocks by the same amount: 1500ms on the monotonic clock is 1.5 on
    // the wall clock, which counts in seconds.
    sim::advanceClock(1500ms);
    EXPECT_EQ(sim::Clock::now(), t0 + 1500ms);
    EXPECT_DOUBLE_EQ(sim::wallClockSeconds(), wall0 + 1.5);
}

// A step of the host's clock moves the wall clock alone: nothing due fires,
// and a new virtual clock starts without the step.
TEST_F(VirtualClock, AWallClockStepLeavesTheMonotonicClockAndItsDeadlines) {
    bool fired = false;
    DispatchQueue::main()->asyncAfter(1s, [&] { fired = true; });
    const auto t0 = sim::Clock::now();
    const double wall0 = sim::wallClockSeconds();
    // Steps add up: one day back, then 730 days forward, leaves the wall clock 62985600 seconds
    // ahead of wall0.
    for (const auto step : {-86400s, 2 * 365 * 86400s}) {
        sim::stepWallClock(step);
        // Pumped after each step, so a deadline that the step had wrongly made due would fire here
        // and be seen.
        sim::MainLoop::runUntilIdle();
        EXPECT_FALSE(fired);
        EXPECT_EQ(sim::Clock::now(), t0);
    }
    EXPECT_DOUBLE_EQ(sim::wallClockSeconds(), wall0 - 86400 + 2 * 365 * 86400);
    // The block still needs its whole second of monotonic time, whatever the wall clock did in
    // between.
    sim::advanceAndRun(1s);
    EXPECT_TRUE(fired);
    EXPECT_DOUBLE_EQ(sim::wallClockSeconds(), wall0 - 86400 + 2 * 365 * 86400 + 1);
    sim::useVirtualClock();
    EXPECT_DOUBLE_EQ(sim::wallClockSeconds(), sim::kVirtualWallEpochUnixSeconds);
}

TEST(RealClock, FollowsSteadyAndSystemClocks) {
    sim::useRealClock();
    EXPECT_FALSE(sim::isVirtualClock());
    auto a = sim::Clock::now();
    std::this_thread::sleep_for(2ms);
    // A sleep may last longer than asked but not shorter, so only the lower bound is checked.
    EXPECT_GE(sim::Clock::now() - a, 2ms);
    double wall = sim::wallClockSeconds();
    double sys =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clocks are read one after the other, so they differ slightly even when they agree; a
    // second leaves ample room.
    EXPECT_NEAR(wall, sys, 1.0);
    sim::advanceClock(1s);  // no-op in real mode
}

TEST_F(VirtualClock, AsyncAfterFiresWhenTimePassesInDeadlineOrder) {
    std::vector<int> order;
    auto main = DispatchQueue::main();
    main->asyncAfter(3s, [&] { order.push_back(3); });
    main->asyncAfter(1s, [&] { order.push_back(1); });
    main->asyncAfter(2s, [&] { order.push_back(2); });
    main->asyncAfter(2s, [&] { order.push_back(22); });  // same deadline: posting order
    // One millisecond short of the earliest deadline nothing may run. The next 1ms reaches 1s
    // exactly, which already counts as due.
    sim::advanceClock(999ms);
    EXPECT_EQ(sim::MainLoop::runUntilIdle(), 0u);
    sim::advanceClock(1ms);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1}));
    // A single jump from 1s to 6s passes the remaining deadlines together; they must still come
    // out by deadline, and the two at 2s in posting order.
    sim::advanceClock(5s);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST_F(VirtualClock, AsyncAfterOnWorkerQueue) {
    auto q = DispatchQueue::create("com.test.after");
    std::atomic<bool> ran{false};
    q->asyncAfter(10s, [&] { ran = true; });
    // On a serial queue an empty sync returns after the blocks queued before it, so ran staying
    // false shows that the delayed block is not in the queue yet.
    q->sync([] {});
    EXPECT_FALSE(ran.load());
    // The due block is posted to q before advanceClock returns, so the sync below lines up behind
    // it and ran can be checked without polling.
    sim::advanceClock(10s);
    q->sync([] {});
    EXPECT_TRUE(ran.load());
}

TEST(RealClock, AsyncAfterWaitsRealTime) {
    sim::useRealClock();
    // Taken before the block is scheduled, so the time measured cannot come out shorter than the
    // delay itself.
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ran{false};
    DispatchQueue::global()->asyncAfter(30ms, [&] { ran = true; });
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return ran.load(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A plain bool will do, since the block runs on this thread while runUntil pumps. The flag
    // above is atomic because a worker sets it.
    bool mainRan = false;
    DispatchQueue::main()->asyncAfter(20ms, [&] { mainRan = true; });
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return mainRan; }, 10s));
}

TEST_F(VirtualClock, AdvanceAndRunFiresRepeatingTimerAtEachDeadline) {
    std::vector<sim::Time> fires;
    auto start = sim::Clock::now();
    auto timer = Timer::scheduledTimer(1.0, true, [&] { fires.push_back(sim::Clock::now()); });
    // The clock halts at 1s, 2s and 3s to run the block, so each recorded time is the deadline
    // itself and not the end of the advance; then it goes on to 3.5s.
    sim::advanceAndRun(3500ms);
    ASSERT_EQ(fires.size(), 3u);
    EXPECT_EQ(fires[0], start + 1s);
    EXPECT_EQ(fires[1], start + 2s);
    EXPECT_EQ(fires[2], start + 3s);
    EXPECT_EQ(sim::Clock::now(), start + 3500ms);
    // Reaches exactly 4s, the fourth deadline, which shows that the period is counted from the
    // start and not from where the last advance ended.
    sim::advanceAndRun(500ms);
    EXPECT_EQ(fires.size(), 4u);
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    sim::advanceAndRun(10s);
    EXPECT_EQ(fires.size(), 4u);
}

TEST_F(VirtualClock, OneShotTimerFiresOnceAndInvalidatesItself) {
    int count = 0;
    // The timer is still valid while its block runs and is invalidated by the time the advance
    // returns.
    auto timer = Timer::scheduledTimer(2s, false, [&](Timer& t) {
        ++count;
        EXPECT_TRUE(t.isValid());
    });
    sim::advanceAndRun(1s);
    EXPECT_EQ(count, 0);
    sim::advanceAndRun(1s);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(timer->isValid());
    sim::advanceAndRun(10s);
    EXPECT_EQ(count, 1);
}

TEST_F(VirtualClock, TimerInvalidatedInsideItsBlock) {
    int count = 0;
    Timer::scheduledTimer(1s, true, [&](Timer& t) {
        // Invalidating from inside the block stops the repeats: of the ten deadlines in the 10s
        // advance, the first two fire.
        if (++count == 2) t.invalidate();
    });
    sim::advanceAndRun(10s);
    EXPECT_EQ(count, 2);
}

TEST_F(VirtualClock, TimerKeptAliveByRunLoopUntilInvalidated) {
    int count = 0;
    std::weak_ptr<Timer> weak;
    {
        // The test's own strong reference ends with this scope, so the fires below depend on the
        // run loop holding the timer.
        auto t = Timer::scheduledTimer(1s, true, [&] { ++count; });
        weak = t;
    }
    sim::advanceAndRun(2s);
    EXPECT_EQ(count, 2);
    ASSERT_FALSE(weak.expired());
    // The pointer from lock() dies at the end of this statement, so weak expires only if
    // invalidate has made the run loop let go as well.
    weak.lock()->invalidate();
    EXPECT_TRUE(weak.expired());
}

TEST_F(VirtualClock, DispatchTimerOneShotAndRepeating) {
    auto main = DispatchQueue::main();
    auto oneShot = DispatchTimer::make(main);
    int once = 0;
    oneShot->setEventHandler([&] { ++once; });
    oneShot->schedule(500ms);
    sim::advanceAndRun(1s);
    EXPECT_EQ(once, 0);  // created suspended
    // The first deadline passed while the timer was suspended. Scheduling again counts 500ms from
    // the present time, so the fire falls within the next advance.
    oneShot->schedule(500ms);
    oneShot->resume();
    sim::advanceAndRun(1s);
    EXPECT_EQ(once, 1);
    sim::advanceAndRun(10s);
    EXPECT_EQ(once, 1);

    auto repeating = DispatchTimer::make(main);
    std::vector<sim::Time> fires;
    auto start = sim::Clock::now();
    repeating->setEventHandler([&] { fires.push_back(sim::Clock::now()); });
    // First fire after 100ms, then one each 250ms. The fourth deadline, 850ms, lies beyond the
    // 700ms advance.
    repeating->schedule(100ms, 250ms);
    repeating->resume();
    sim::advanceAndRun(700ms);
    ASSERT_EQ(fires.size(), 3u);  // 100, 350, 600
    EXPECT_EQ(fires[0], start + 100ms);
    EXPECT_EQ(fires[1], start + 350ms);
    EXPECT_EQ(fires[2], start + 600ms);
    repeating->cancel();
    EXPECT_TRUE(repeating->isCancelled());
    sim::advanceAndRun(10s);
    EXPECT_EQ(fires.size(), 3u);
}

TEST_F(VirtualClock, DispatchTimerCancelledInsideHandlerAndAlreadyPostedFireDropped) {
    auto timer = DispatchTimer::make(DispatchQueue::main());
    int count = 0;
    bool cancelHandlerRan = false;
    timer->setEventHandler([&] {
        // Cancels at the 3s fire, so the seven deadlines left in the 10s advance must not raise
        // the count.
        if (++count == 3) timer->cancel();
    });
    timer->setCancelHandler([&] { cancelHandlerRan = true; });
    timer->schedule(1s, 1s);
    timer->resume();
    sim::advanceAndRun(10s);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(cancelHandlerRan);

    // A fire already posted to the queue does not run once cancelled.
    auto other = DispatchTimer::make(DispatchQueue::main());
    int otherCount = 0;
    other->setEventHandler([&] { ++otherCount; });
    other->schedule(1s);
    other->resume();
    sim::advanceClock(1s);  // posted, not run
    other->cancel();
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(otherCount, 0);
}

TEST_F(VirtualClock, DispatchTimerOnWorkerQueue) {
    auto q = DispatchQueue::create("com.test.timerq");
    auto timer = DispatchTimer::make(q);
    std::atomic<int> count{0};
    // Starts true and can only be cleared, so one fire on a wrong queue is enough to fail the
    // test.
    std::atomic<bool> onQueue{true};
    timer->setEventHandler([&] {
        if (DispatchQueue::currentLabel() != "com.test.timerq") onQueue = false;
        ++count;
    });
    timer->schedule(1s, 1s);
    timer->resume();
    // One jump passes five deadlines, and each posts its own fire; they are not merged into one.
    // The sync then waits until the five have run.
    sim::advanceClock(5s);
    q->sync([] {});
    EXPECT_EQ(count.load(), 5);
    EXPECT_TRUE(onQueue.load());
    timer->cancel();
}

TEST(RealClock, RepeatingTimerFiresInRealTime) {
    sim::useRealClock();
    int count = 0;
    auto timer = Timer::scheduledTimer(10ms, true, [&] { ++count; });
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return count >= 3; }, 10s));
    timer->invalidate();
    int after = count;
    // Long enough for about four more periods, so a timer that outlived invalidate would show up
    // in count.
    sim::MainLoop::runFor(40ms);
    EXPECT_EQ(count, after);
}

TEST(RealClock, DispatchTimerRealTime) {
    sim::useRealClock();
    auto timer = DispatchTimer::make(DispatchQueue::global());
    std::atomic<int> count{0};
    // The handler runs on worker threads while the predicate below reads count on this one, hence
    // the atomic.
    timer->setEventHandler([&] { ++count; });
    timer->schedule(5ms, 5ms);
    timer->resume();
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return count.load() >= 3; }, 10s));
    timer->cancel();
}
