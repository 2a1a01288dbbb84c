/*
 * Exercises the local and the distributed notification center through their public calls and the
 * per-name observer counts. Most tests build a center of their own; those using a default center
 * share it with the whole process and must remove what they add. An observer without a queue runs
 * inside the post, so its effect is checked on the next line, while one with a queue is checked
 * after the main loop has run until idle or a sync on the worker queue has returned. Blocks
 * capture locals by reference, so no delivery may be left to run once a test has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/notifications/NSNotificationCenterTesting.h"

using namespace std::chrono_literals;

namespace {
// Serves as a notification's sender: compared by address in one test, read back through its id in
// another.
struct Device {
    int id = 0;
};
}  // namespace

TEST(NSNotificationCenter, FiltersByName) {
    auto center = std::make_shared<NSNotificationCenter>();
    std::vector<std::string> seen;
    auto a = center->addObserverForName(
        "A", nullptr, nullptr, [&](const NSNotification& n) { seen.push_back("a:" + n.name); });
    auto any = center->addObserverForName(
        std::nullopt, nullptr, nullptr,
        [&](const NSNotification& n) { seen.push_back("any:" + n.name); });
    center->postNotificationName("A");
    center->postNotificationName("B");
    // Observers are called in the order they were added, so the post of "A" gives a:A before
    // any:A. The post of "B" reaches only the observer without a name.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:A", "any:A", "any:B"}));
    center->removeObserver(a);
    center->removeObserver(any);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NSNotificationCenter, FiltersBySenderIdentityWithoutRetainingIt) {
    auto center = std::make_shared<NSNotificationCenter>();
    // Both devices hold the same id of 0, so only their identity can tell the filter which one
    // posted.
    auto d1 = std::make_shared<Device>();
    auto d2 = std::make_shared<Device>();
    int forD1 = 0, forAny = 0;
    std::shared_ptr<void> lastObject;
    // The returned token is dropped here, and the observer still has to be called: the
    // registration does not depend on someone holding the token.
    center->addObserverForName("changed", d1, nullptr, [&](const NSNotification& n) {
        ++forD1;
        lastObject = n.object;
    });
    center->addObserverForName("changed", nullptr, nullptr,
                               [&](const NSNotification&) { ++forAny; });
    center->postNotificationName("changed", d1);
    center->postNotificationName("changed", d2);
    center->postNotificationName("changed");
    EXPECT_EQ(forD1, 1);
    // The three posts carry d1, d2 and no sender. A null filter takes all of them, the d1 filter
    // only the first.
    EXPECT_EQ(forAny, 3);
    EXPECT_EQ(lastObject.get(), d1.get());
    // The block copied a strong reference out of the notification. It has to go before the weak
    // check below, or it would keep the device alive by itself.
    lastObject.reset();
    std::weak_ptr<Device> weak = d1;
    d1.reset();
    EXPECT_TRUE(weak.expired());  // the observer did not keep the sender alive
    center->postNotificationName("changed", d2);
    // With its sender gone the filter must match nothing. If the dead sender were taken for "no
    // filter", the post from d2 would have raised this to 2.
    EXPECT_EQ(forD1, 1);
}

TEST(NSNotificationCenter, UserInfoAndObjectReachTheObserver) {
    auto center = std::make_shared<NSNotificationCenter>();
    auto device = std::make_shared<Device>(Device{7});
    Dictionary received;
    int id = 0;
    center->addObserverForName("info", nullptr, nullptr, [&](const NSNotification& n) {
        received = n.userInfo;
        // objectAs gives the sender back under its own type; the result is dereferenced at once,
        // so a post of "info" must carry a Device.
        id = n.objectAs<Device>()->id;
    });
    center->postNotification(NSNotification{"info", device, Dictionary{{"key", Value("value")}}});
    EXPECT_EQ(id, 7);
    EXPECT_TRUE(received.contains("key"));
}

TEST(NSNotificationCenter, QueueDeliveryIsAsynchronousAndOrdered) {
    auto center = std::make_shared<NSNotificationCenter>();
    std::vector<int> seen;
    bool onMain = false;
    center->addObserverForName("n", nullptr, DispatchQueue::main(), [&](const NSNotification& n) {
        // The lookup is dereferenced unchecked, so each post to this observer has to carry an "i".
        seen.push_back(static_cast<int>(*n.userInfo.find("i")->asInt()));
        onMain = NSThread::isMainThread();
    });
    for (int i = 0; i < 20; ++i) center->postNotificationName("n", nullptr, Dictionary{{"i", i}});
    // Twenty posts are done and nothing has been seen: the blocks wait for the main loop, which
    // has not run yet.
    EXPECT_TRUE(seen.empty());
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(onMain);

    // A serial worker queue keeps post order too, across posting threads' order.
    auto q = DispatchQueue::create("com.test.notes");
    std::vector<int> workerSeen;
    center->addObserverForName("w", nullptr, q, [&](const NSNotification& n) {
        workerSeen.push_back(static_cast<int>(*n.userInfo.find("i")->asInt()));
    });
    for (int i = 0; i < 100; ++i) center->postNotificationName("w", nullptr, Dictionary{{"i", i}});
    // On a serial queue this empty block runs after those queued before it. Once sync returns, the
    // 100 deliveries are over and workerSeen can be read here without a lock.
    q->sync([] {});
    ASSERT_EQ(workerSeen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(workerSeen[i], i);
}

TEST(NSNotificationCenter, QueuedDeliveryDroppedAfterRemoval) {
    auto center = std::make_shared<NSNotificationCenter>();
    int count = 0;
    auto token = center->addObserverForName("n", nullptr, DispatchQueue::main(),
                                            [&](const NSNotification&) { ++count; });
    center->postNotificationName("n");
    // The removal falls between the post, which queued the delivery, and the main loop, which
    // would run it. Whether the observer is still registered must therefore be decided when the
    // block runs, not when it is queued.
    center->removeObserver(token);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(count, 0);
}

TEST(NSNotificationCenter, RemovalDuringDelivery) {
    auto center = std::make_shared<NSNotificationCenter>();
    std::vector<std::string> calls;
    // Declared ahead of the blocks that capture them by reference, since each token is known only
    // after its addObserverForName call has returned.
    std::shared_ptr<NSNotificationObserver> second;
    std::shared_ptr<NSNotificationObserver> self;
    auto first = center->addObserverForName("n", nullptr, nullptr, [&](const NSNotification&) {
        calls.push_back("first");
        // This runs again on the second post, when the token is already removed, so removing an
        // observer twice must do no harm.
        center->removeObserver(second);  // removed by an earlier observer
    });
    second = center->addObserverForName("n", nullptr, nullptr,
                                        [&](const NSNotification&) { calls.push_back("second"); });
    self = center->addObserverForName("n", nullptr, nullptr, [&](const NSNotification&) {
        calls.push_back("self");
        center->removeObserver(self);  // removes itself
    });
    center->postNotificationName("n");
    center->postNotificationName("n");
    // In the first post, first removes second before its turn comes, then self runs and removes
    // itself. The second post finds only first, which makes three calls and leaves one observer.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
    EXPECT_EQ(sim::observerCount(*center, "n"), 1u);
    center->removeObserver(first);
    EXPECT_EQ(sim::observerCount(*center, "n"), 0u);
}

TEST(NSNotificationCenter, AddingDuringDeliveryIsSafe) {
    auto center = std::make_shared<NSNotificationCenter>();
    int added = 0;
    int outer = 0;
    center->addObserverForName("n", nullptr, nullptr, [&](const NSNotification&) {
        ++outer;
        // The block adds to the list that is being delivered, then posts again from inside the
        // delivery. Both would hang or break the walk if the center called observers while holding
        // a plain lock or iterating over its live list.
        center->addObserverForName("n", nullptr, nullptr, [&](const NSNotification&) { ++added; });
        center->postNotificationName("other");  // reentrant post
    });
    center->postNotificationName("n");
    EXPECT_EQ(added, 0);  // not called for the post that added it
    center->postNotificationName("n");
    // The second post calls the observer added by the first one, but not the one it adds itself.
    EXPECT_EQ(added, 1);
    EXPECT_EQ(outer, 2);
    // The outer observer plus one added by each of the two posts.
    EXPECT_EQ(center->observerCount("n"), 3u);
}

TEST(NSNotificationCenter, SelectorStyleObservers) {
    auto center = std::make_shared<NSNotificationCenter>();
    int owner = 0;
    int count = 0;
    // The address of owner is only an identity to remove by later; its value is not read. The same
    // owner may be registered several times, here once for each name.
    center->addObserver(
        &owner, [&](const NSNotification&) { ++count; }, "a", nullptr);
    center->addObserver(
        &owner, [&](const NSNotification&) { ++count; }, "b", nullptr);
    center->postNotificationName("a");
    center->postNotificationName("b");
    EXPECT_EQ(count, 2);
    // Removal by owner and name takes away just the "a" registration; the call below, with the
    // owner alone, takes the rest.
    center->removeObserver(&owner, std::string("a"), nullptr);
    EXPECT_EQ(center->observerCount(), 1u);
    center->removeObserver(&owner);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NSNotificationCenter, TokenHeldAsNSObject) {
    auto center = std::make_shared<NSNotificationCenter>();
    // Callers may store the token under its base type, so removal has to find the observer from an
    // NSObject pointer too.
    std::shared_ptr<NSObject> token =
        center->addObserverForName("n", nullptr, nullptr, [](const NSNotification&) {});
    EXPECT_EQ(center->observerCount("n"), 1u);
    center->removeObserver(token);
    EXPECT_EQ(center->observerCount("n"), 0u);
}

TEST(NSNotificationCenter, DefaultCenterIsShared) {
    // Compares the pointers: both calls must give the same instance.
    EXPECT_EQ(NSNotificationCenter::defaultCenter(), NSNotificationCenter::defaultCenter());
    int count = 0;
    auto token = NSNotificationCenter::defaultCenter()->addObserverForName(
        "test.default", nullptr, nullptr, [&](const NSNotification&) { ++count; });
    NSNotificationCenter::defaultCenter()->postNotificationName("test.default");
    EXPECT_EQ(count, 1);
    // The default center outlives this test while the block refers to the local count, so a
    // registration left behind would write to a dead variable at the next matching post.
    NSNotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(sim::observerCount(*NSNotificationCenter::defaultCenter(), "test.default"), 0u);
}

TEST(NSNotificationCenter, PostingFromManyThreads) {
    auto center = std::make_shared<NSNotificationCenter>();
    // Atomic because the observer without a queue runs on the posting threads, up to eight at
    // once.
    std::atomic<int> sync{0};
    std::atomic<int> queued{0};
    auto q = DispatchQueue::create("com.test.many");
    auto t1 =
        center->addObserverForName("n", nullptr, nullptr, [&](const NSNotification&) { ++sync; });
    auto t2 = center->addObserverForName("n", nullptr, q, [&](const NSNotification&) { ++queued; });
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    // Churn: observers come and go while others post.
    std::thread churn([&] {
        while (!stop.load()) {
            auto t =
                center->addObserverForName("n", nullptr, nullptr, [](const NSNotification&) {});
            center->removeObserver(t);
        }
    });
    // 8 threads with 200 posts each make 1600 deliveries for each of the two lasting observers.
    // The churned observers have empty blocks and do not add to the counts.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) center->postNotificationName("n");
        });
    }
    for (auto& t : threads) t.join();
    // Set only after the posting threads are joined, so that adding and removing goes on for as
    // long as there are posts.
    stop = true;
    churn.join();
    // No thread posts any more, so the deliveries still queued are ahead of this block and the
    // queued count is final when sync returns.
    q->sync([] {});
    EXPECT_EQ(sync.load(), 1600);
    EXPECT_EQ(queued.load(), 1600);
    center->removeObserver(t1);
    center->removeObserver(t2);
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(NSDistributedNotificationCenter, FiltersByStringObjectAndDelivers) {
    auto center = NSDistributedNotificationCenter::defaultCenter();
    EXPECT_EQ(center, NSDistributedNotificationCenter::defaultCenter());
    std::vector<std::string> seen;
    auto any =
        center->addObserverForName("com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged",
                                   std::nullopt, nullptr, [&](const NSDistributedNotification& n) {
                                       seen.push_back("any:" + n.object.value_or("-"));
                                   });
    // No name filter, only the object string, and delivery on the main queue; the observer above
    // filters by name and runs inside the post.
    auto only = center->addObserverForName(
        std::nullopt, std::string("sender.x"), DispatchQueue::main(),
        [&](const NSDistributedNotification& n) { seen.push_back("x:" + n.name); });
    center->postNotificationName("com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged");
    center->postNotificationName("com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged",
                                 std::string("sender.x"), {}, true);
    // Matches neither observer: the name is wrong for the first, the object string for the second.
    center->postNotificationName("other", std::string("sender.y"));
    // Only the direct observer has run so far. The "-" marks the post that had no object; the
    // entry starting with "x:" appears after the main loop has run.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:-", "any:sender.x"}));
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(seen.back(), "x:com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged");
    EXPECT_EQ(seen.size(), 3u);
    center->removeObserver(any);
    center->removeObserver(only);
    // The center is shared by the process, so zero also requires that nothing else has left an
    // observer in it.
    EXPECT_EQ(center->observerCount(), 0u);
}
