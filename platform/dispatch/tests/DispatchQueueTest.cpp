/*
 * Checks the order and exclusion that queues promise, the labels and thread identity blocks see,
 * how the main loop is pumped, and what a forked child inherits. The thread running the tests is
 * the main thread, so main-queue blocks wait until a test pumps the loop, while blocks sent to
 * other queues with async run on workers. Tests drain a serial queue with an empty sync and a
 * concurrent one with an empty syncBarrier before they read results. Where there is no queue to
 * wait on, they poll through eventually. Misuse that aborts is checked in death tests.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainLoopTesting.h"

using namespace std::chrono_literals;

namespace {

// Waits (real time) for a worker-side condition, pumping the main loop.
bool eventually(const std::function<bool()>& predicate) {
    // Returns as soon as the predicate holds, and false after 10s, so the bound costs time only
    // when a test fails. Pumping also lets workers finish that wait on the main queue.
    return sim::MainLoop::runUntil(predicate, 10s);
}

}  // namespace

TEST(DispatchQueue, SerialQueueRunsInFifoOrderAndNeverInline) {
    auto q = DispatchQueue::create("com.test.fifo");
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> inline_{true};
    for (int i = 0; i < 200; ++i) {
        q->async([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        });
    }
    q->async([&] { inline_ = false; });
    // Queued behind the 201 blocks above, so its return means that they have all run and the
    // results can be checked.
    q->sync([] {});
    EXPECT_FALSE(inline_.load());
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// Holds a lock that the block needs, so the block cannot finish while the caller is still inside
// the scope.
TEST(DispatchQueue, AsyncNeverRunsInline) {
    auto q = DispatchQueue::create("com.test.inline");
    std::atomic<bool> ran{false};
    std::mutex gate;
    {
        std::lock_guard hold(gate);
        q->async([&] {
            std::lock_guard lock(gate);
            ran = true;
        });
        EXPECT_FALSE(ran.load());  // still holding gate: it cannot have run inline
    }
    // Must come after gate is released: the block needs gate to finish, and a sync made while
    // holding it would wait forever.
    q->sync([] {});
    EXPECT_TRUE(ran.load());
}

TEST(DispatchQueue, SerialQueueRunsOneAtATime) {
    auto q = DispatchQueue::create("com.test.exclusive");
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    for (int i = 0; i < 50; ++i) {
        q->async([&] {
            int now = ++active;
            int prev = maxActive.load();
            // Raises maxActive to now unless it is already as high. A failed exchange reloads
            // prev, so the loop ends once another block has stored an equal or larger value.
            while (now > prev && !maxActive.compare_exchange_weak(prev, now)) {
            }
            // Keeps the block active for a while, so that a second one running beside it would
            // overlap and push maxActive to 2.
            std::this_thread::sleep_for(100us);
            --active;
        });
    }
    q->sync([] {});
    EXPECT_EQ(maxActive.load(), 1);
}

TEST(DispatchQueue, ConcurrentQueueRunsInParallel) {
    auto q = DispatchQueue::create("com.test.concurrent", DispatchQueue::Attributes::Concurrent);
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 4; ++i) {
        q->async([&] {
            ++arrived;
            // Blocks while release is false and returns at once if it is already true, so a block
            // that gets here late is not stranded.
            release.wait(false);
        });
    }
    // All four are blocked at once: only possible when they run in parallel.
    EXPECT_TRUE(eventually([&] { return arrived.load() == 4; }));
    // The store has to come before the notify: a woken waiter checks the value again and would go
    // back to sleep if it were still false.
    release = true;
    release.notify_all();
    // Waits until the four blocks have returned, since they refer to locals of this test.
    q->syncBarrier([] {});
}

TEST(DispatchQueue, BarrierWaitsForEarlierAndBlocksLater) {
    auto q = DispatchQueue::create("com.test.barrier", DispatchQueue::Attributes::Concurrent);
    std::mutex m;
    std::vector<std::string> events;
    // Blocks on a concurrent queue may log at the same moment, so the vector needs the lock.
    auto log = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    };
    for (int i = 0; i < 5; ++i) {
        q->async([&] {
            // Keeps these blocks running while the barrier is queued, so a barrier that failed to
            // wait would log ahead of them.
            std::this_thread::sleep_for(5ms);
            log("before");
        });
    }
    q->asyncBarrier([&] {
        log("barrier-start");
        // Gives the later blocks time to slip in between the two barrier events if the barrier did
        // not hold them back.
        std::this_thread::sleep_for(10ms);
        log("barrier-end");
    });
    for (int i = 0; i < 5; ++i) q->async([&] { log("after"); });
    // A second barrier, used here to wait for the later blocks. Then 5 before, 2 barrier and 5
    // after events make the 12 expected.
    q->syncBarrier([] {});
    std::lock_guard lock(m);
    ASSERT_EQ(events.size(), 12u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i], "before");
    EXPECT_EQ(events[5], "barrier-start");
    EXPECT_EQ(events[6], "barrier-end");
    for (int i = 7; i < 12; ++i) EXPECT_EQ(events[i], "after");
}

TEST(DispatchQueue, SyncReturnsAfterTheBlockAndPropagatesExceptions) {
    auto q = DispatchQueue::create("com.test.sync");
    int value = 0;
    q->sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(q->syncValue([] { return 7; }), 7);
    // The exception thrown in the block comes out of sync in the caller, and it must not leave the
    // queue held.
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    q->sync([&] { value = 1; });  // still usable
    EXPECT_EQ(value, 1);
}

TEST(DispatchQueue, NestedSyncOntoOtherQueuesWorks) {
    auto a = DispatchQueue::create("com.test.a");
    auto b = DispatchQueue::create("com.test.b");
    std::string inner;
    // Waiting on b while inside a is allowed because this thread does not hold b yet. The label
    // seen is that of the innermost queue.
    a->sync([&] { b->sync([&] { inner = DispatchQueue::currentLabel(); }); });
    EXPECT_EQ(inner, "com.test.b");
}

TEST(DispatchQueue, CurrentLabel) {
    EXPECT_EQ(DispatchQueue::main()->label(), "com.apple.main-thread");
    EXPECT_TRUE(NSThread::isMainThread());
    // The main thread has this label even outside a block, as here.
    EXPECT_EQ(DispatchQueue::currentLabel(), "com.apple.main-thread");
    auto q = DispatchQueue::create("com.test.label");
    std::string seen;
    q->sync([&] { seen = DispatchQueue::currentLabel(); });
    EXPECT_EQ(seen, "com.test.label");
    std::string asyncSeen;
    // Starts true, so that only the block itself can turn it false.
    bool mainThreadInside = true;
    q->async([&] {
        asyncSeen = DispatchQueue::currentLabel();
        mainThreadInside = NSThread::isMainThread();
    });
    q->sync([] {});
    EXPECT_EQ(asyncSeen, "com.test.label");
    EXPECT_FALSE(mainThreadInside);
    std::string onPlainThread = "unset";
    // This thread is neither the main one nor running a block of a queue, so its label is empty.
    std::thread([&] { onPlainThread = DispatchQueue::currentLabel(); }).join();
    EXPECT_EQ(onPlainThread, "");
    std::string globalLabel;
    DispatchQueue::global()->sync([&] { globalLabel = DispatchQueue::currentLabel(); });
    EXPECT_EQ(globalLabel, "com.apple.root.default-qos");
}

TEST(DispatchQueue, Specific) {
    // Only the address of key identifies the value; its contents are not read. Being static, it
    // keeps that address for the whole run.
    static int key;
    auto q = DispatchQueue::create("com.test.specific");
    q->setSpecific(&key, std::make_shared<int>(5));
    std::shared_ptr<void> inside;
    q->sync([&] { inside = DispatchQueue::getSpecific(&key); });
    ASSERT_TRUE(inside);
    EXPECT_EQ(*std::static_pointer_cast<int>(inside), 5);
    // Outside q's block the current queue is no longer q, so the lookup finds nothing and gives
    // null.
    EXPECT_EQ(DispatchQueue::getSpecific(&key), nullptr);
}

TEST(DispatchQueue, QueueStaysAliveWhileWorkIsPending) {
    std::atomic<int> ran{0};
    {
        // The only handle the test has goes away at the end of this scope, possibly with blocks
        // still waiting; they must run all the same.
        auto q = DispatchQueue::create("com.test.transient");
        for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
    }
    // There is no handle left to sync on, so the count is polled.
    EXPECT_TRUE(eventually([&] { return ran.load() == 10; }));
}

TEST(MainQueue, RunsOnlyWhenPumpedInFifoOrder) {
    // Clears blocks left by earlier tests; the exact counts below depend on an empty queue.
    sim::MainLoop::runUntilIdle();
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) DispatchQueue::main()->async([&, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(sim::MainLoop::pendingCount(), 5u);
    // Blocks posted by blocks run in the same runUntilIdle.
    DispatchQueue::main()->async(
        [&] { DispatchQueue::main()->async([&] { order.push_back(99); }); });
    // Five numbered blocks, the block that posts, and the one it posts make 7. The posted one
    // joins the end, so 99 comes last.
    EXPECT_EQ(sim::MainLoop::runUntilIdle(), 7u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_EQ(sim::MainLoop::runUntilIdle(), 0u);
}

TEST(MainQueue, BlocksSeeMainThreadAndLabel) {
    bool isMain = false;
    std::string label;
    DispatchQueue::main()->async([&] {
        isMain = NSThread::isMainThread();
        label = DispatchQueue::currentLabel();
    });
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(isMain);
    EXPECT_EQ(label, "com.apple.main-thread");
}

TEST(MainQueue, SyncFromBackgroundWorksWhileMainPumps) {
    auto q = DispatchQueue::create("com.test.bg");
    std::atomic<bool> done{false};
    bool ranOnMain = false;
    q->async([&] {
        // The worker is held here until the main thread pumps. The test must therefore not wait
        // with a sync on q: main would wait for q and q for main.
        DispatchQueue::main()->sync([&] { ranOnMain = NSThread::isMainThread(); });
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(ranOnMain);
}

TEST(MainLoop, RunUntilPredicateAndTimeout) {
    std::atomic<int> counter{0};
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) DispatchQueue::main()->async([&] { ++counter; });
    });
    EXPECT_TRUE(sim::MainLoop::runUntil([&] { return counter.load() == 3; }, 10s));
    poster.join();
    auto start = std::chrono::steady_clock::now();
    // The predicate never holds, so this returns false once the time is up. The bound of 5s only
    // catches a wait that runs far too long.
    EXPECT_FALSE(sim::MainLoop::runUntil([] { return false; }, 50ms));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 50ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(MainLoop, RunUntilStop) {
    // The stop is itself a main-queue block, so it cannot take effect before run starts pumping,
    // however early the thread posts it.
    std::thread stopper([] { DispatchQueue::main()->async([] { sim::MainLoop::stop(); }); });
    sim::MainLoop::run();
    stopper.join();
    // Stopped from another thread once the loop runs.
    std::promise<void> running;
    // This block runs once the loop is pumping, so the other thread calls stop on a loop that is
    // known to be running.
    DispatchQueue::main()->async([&] { running.set_value(); });
    std::thread external([&] {
        running.get_future().wait();
        sim::MainLoop::stop();
    });
    sim::MainLoop::run();
    external.join();
}

TEST(MainLoop, AdoptCurrentThreadAsMain) {
    std::thread other([] {
        // Only one thread is main at a time: adopting the role here takes it from the test's
        // thread, as the check after the join shows.
        sim::MainLoop::adoptCurrentThreadAsMain();
        EXPECT_TRUE(NSThread::isMainThread());
    });
    other.join();
    EXPECT_FALSE(NSThread::isMainThread());
    // Takes the role back, since later tests pump the main loop from this thread and expect to be
    // main.
    sim::MainLoop::adoptCurrentThreadAsMain();
    EXPECT_TRUE(NSThread::isMainThread());
}

TEST(DispatchOnce, RunsOnce) {
    DispatchOnce once;
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    // Eight threads race for the same once; whichever wins, the block must run a single time.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { dispatch_once(once, [&] { ++count; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count.load(), 1);
}

using DispatchDeathTest = ::testing::Test;

TEST(DispatchDeathTest, SyncOntoCurrentSerialQueueAborts) {
    // In this style the child starts the test program afresh instead of going on from a bare fork,
    // which matters because earlier tests have started worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* message =
        "BUG IN CLIENT OF DISPATCH: dispatch_sync called on queue already owned by current thread";
    EXPECT_DEATH(
        {
            auto q = DispatchQueue::create("com.test.deadlock");
            q->sync([&] { q->sync([] {}); });
        },
        message);
    // Ownership covers the whole chain of nested syncs: a is still held while the thread is inside
    // b, so coming back to a would deadlock.
    EXPECT_DEATH(
        {
            auto a = DispatchQueue::create("com.test.outer");
            auto b = DispatchQueue::create("com.test.inner");
            a->sync([&] { b->sync([&] { a->sync([] {}); }); });
        },
        message);
    // The same mistake made on a worker. The promise is never set, so the child stays alive until
    // the abort ends it.
    EXPECT_DEATH(
        {
            auto q = DispatchQueue::create("com.test.asyncdeadlock");
            q->async([&] { q->sync([] {}); });
            std::promise<void>().get_future().wait();  // until the detection aborts
        },
        message);
    // The main thread owns the main queue even outside a block, so a sync from here could never be
    // served.
    EXPECT_DEATH(DispatchQueue::main()->sync([] {}), message);
}

// A child forked while its parent's worker runs a block of a serial queue,
// with another waiting behind it, uses that queue at once: neither block
// ever runs there, so neither holds the queue, and neither counts as busy.
TEST(DispatchQueue, AForkedChildUsesAQueueItsParentWasRunning) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a multi-threaded fork cannot start threads under ThreadSanitizer";
#endif
    auto q = DispatchQueue::create("com.test.fork");
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> parentBlocks{0};
    q->async([&started, &parentBlocks, released] {
        started.set_value();
        released.wait();
        ++parentBlocks;
    });
    q->async([&parentBlocks] { ++parentBlocks; });
    // Forks only once the first block is running and the second is queued behind it, the state
    // this test is about.
    started.get_future().wait();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // ends only a child that is stuck
        // Read before the child posts work of its own, so a count other than zero could only come
        // from the parent's blocks.
        const bool idle = sim::busyDispatchBlocks() == 0;
        int ran = 0;
        // The last sync waits for the async before it, so ran has reached 3 when it is read. The
        // serial queue runs these one at a time, so a plain int is enough.
        q->sync([&] { ++ran; });
        q->async([&] { ++ran; });
        q->sync([&] { ++ran; });
        ::_exit(idle && ran == 3 && parentBlocks == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_GT(pid, 0);
    ::waitpid(pid, &status, 0);
    // Held back until the child has ended, so the parent's blocks stay unfinished for the whole
    // life of the child. The sync then drains both, which makes 2.
    release.set_value();
    q->sync([] {});
    EXPECT_EQ(parentBlocks, 2);
    // A child killed by its alarm has not exited normally and fails here too; the printed status
    // tells the two cases apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child forked while a block waits on the main queue runs its own main
// blocks and not that one, which stays its parent's.
TEST(MainQueue, AForkedChildRunsOnlyItsOwnMainBlocks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a multi-threaded fork cannot start threads under ThreadSanitizer";
#endif
    std::atomic<int> parentRan{0};
    // Stays queued across the fork, because nothing pumps the main loop in between.
    DispatchQueue::main()->async([&] { ++parentRan; });
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // ends only a child that is stuck
        bool childRan = false;
        DispatchQueue::main()->async([&] { childRan = true; });
        // A result of 1 shows that the inherited block was neither run nor counted, which childRan
        // alone would not show.
        const std::size_t ran = sim::MainLoop::runUntilIdle();
        ::_exit(childRan && ran == 1 && parentRan == 0 ? 0 : 1);
    }
    int status = 0;
    // A failed fork gives -1, and waitpid would take that to mean whichever child ends first.
    ASSERT_GT(pid, 0);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child's run must not have used up the parent's block: it is still queued here and runs
    // once.
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(parentRan, 1);
}
