/*
 * Tests a publish and subscribe library, from demand arithmetic and operators through cancellation
 * and threading to publishers and subscribers written by hand. A typical case attaches a sink to a
 * subject, sends values and checks what the closures recorded in local variables. The handle that
 * sink returns has to be held while values are sent, because dropping it ends the subscription.
 * Delivery is expected to be complete when send returns, so single-threaded cases assert straight
 * afterwards without waiting. No state is shared between tests, so they can run in any order.
 */
#include "platform/combine/Combine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using Subscribers::Completion;
using Subscribers::Demand;

TEST(Demand, ArithmeticAndComparison) {
    EXPECT_EQ(Demand::max(2) + Demand::max(3), Demand::max(5));
    // Unlimited absorbs arithmetic: adding to it or taking 1 away leaves it unlimited. Its max()
    // is nullopt, so callers have to test for that before using the number.
    EXPECT_EQ(Demand::max(2) + Demand::unlimited(), Demand::unlimited());
    EXPECT_EQ(Demand::none(), Demand::max(0));
    EXPECT_TRUE(Demand::unlimited() > Demand::max(1000000));
    EXPECT_TRUE(Demand::max(1) > 0);
    EXPECT_FALSE(Demand::none() > 0);
    EXPECT_EQ(Demand::max(4).max(), std::optional<std::size_t>(4));
    EXPECT_EQ(Demand::unlimited().max(), std::nullopt);
    EXPECT_EQ(Demand::max(1) - 1, Demand::none());
    EXPECT_EQ(Demand::unlimited() - 1, Demand::unlimited());
    Demand d = Demand::none();
    d += 2;
    EXPECT_EQ(d, 2u);
}

TEST(Sink, ReceivesValuesAndCompletion) {
    PassthroughSubject<int> subject;
    std::vector<int> values;
    int completions = 0;
    auto c = subject.sink([&](Completion) { ++completions; }, [&](int v) { values.push_back(v); });
    subject.send(1);
    subject.send(2);
    subject.send(Completion::finished);
    // Completion is terminal, so this 3 must be dropped rather than reach the value closure.
    subject.send(3);
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
    EXPECT_EQ(completions, 1);
}

TEST(Sink, SubscribingAfterCompletionFinishesAtOnce) {
    PassthroughSubject<int> subject;
    subject.send(Completion::finished);
    bool finished = false;
    // The subject remembers that it has finished. A late subscriber gets the completion inside the
    // sink call itself, which is why the flag can be checked on the next line.
    auto c = subject.sink([&](Completion) { finished = true; }, [](int) {});
    EXPECT_TRUE(finished);
}

TEST(Map, TransformsValues) {
    PassthroughSubject<int> subject;
    std::vector<std::string> out;
    auto c =
        subject.map([](int v) { return std::to_string(v * 2); }).sink([&](const std::string& s) {
            out.push_back(s);
        });
    subject.send(1);
    subject.send(21);
    EXPECT_EQ(out, (std::vector<std::string>{"2", "42"}));
}

TEST(Map, ChainsAndErases) {
    PassthroughSubject<int> subject;
    // The intermediate map publishers are temporaries that are gone after this statement, so the
    // erased publisher has to hold on to what it needs from them. Sending 2 gives 2 + 1 = 3, then
    // 3 / 2.0 = 1.5.
    AnyPublisher<double> erased = subject.map([](int v) { return v + 1; })
                                      .map([](int v) { return v / 2.0; })
                                      .eraseToAnyPublisher();
    std::vector<double> out;
    auto c = erased.sink([&](double d) { out.push_back(d); });
    subject.send(2);
    EXPECT_EQ(out, (std::vector<double>{1.5}));
}

TEST(Merge, EmitsBothAndFinishesWhenBothFinish) {
    PassthroughSubject<int> a;
    PassthroughSubject<int> b;
    std::vector<int> values;
    int completions = 0;
    auto c = Publishers::Merge(a, b).sink([&](Completion) { ++completions; },
                                          [&](int v) { values.push_back(v); });
    a.send(1);
    b.send(2);
    a.send(3);
    // One finished input does not finish the merge. The completion count stays 0 and b can still
    // deliver 4; only when b finishes too does the single completion go downstream.
    a.send(Completion::finished);
    EXPECT_EQ(completions, 0);
    b.send(4);
    b.send(Completion::finished);
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(completions, 1);
}

TEST(Merge, MergeWithOperatorAndCancel) {
    PassthroughSubject<int> a;
    PassthroughSubject<int> b;
    PassthroughSubject<int> c3;
    std::vector<int> values;
    auto c = a.merge(b, c3).sink([&](int v) { values.push_back(v); });
    a.send(1);
    b.send(2);
    c3.send(3);
    // One cancel on the merged handle must detach from the upstream subjects as well as silence
    // the closure, hence the subscriber counts of 0 checked below.
    c.cancel();
    a.send(4);
    b.send(5);
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(a.subscriberCount(), 0u);
    EXPECT_EQ(b.subscriberCount(), 0u);
}

TEST(Empty, NeverCompletesWhenAsked) {
    bool finished = false;
    // The same flag serves both halves: it must still be false after Empty(false), or the second
    // check would prove nothing. The default Empty finishes during the sink call.
    auto c = Empty<int>(false).sink([&](Completion) { finished = true; }, [](int) {});
    EXPECT_FALSE(finished);
    auto d = Empty<int>().sink([&](Completion) { finished = true; }, [](int) {});
    EXPECT_TRUE(finished);
}

TEST(Empty, MergedWithSubjectStartsAStream) {
    // A common pattern: start from Empty(false) and merge publishers in.
    PassthroughSubject<int> s;
    AnyPublisher<int> stream = Empty<int>(false).eraseToAnyPublisher();
    // The right-hand side is built from the old stream before the assignment replaces it, so the
    // merged publisher must keep its own hold on that earlier value.
    stream = stream.merge(s).eraseToAnyPublisher();
    std::vector<int> values;
    bool finished = false;
    auto c = stream.sink([&](Completion) { finished = true; }, [&](int v) { values.push_back(v); });
    s.send(7);
    s.send(Completion::finished);
    EXPECT_EQ(values, (std::vector<int>{7}));
    EXPECT_FALSE(finished);  // Empty(false) never finishes
}

TEST(Just, EmitsOnceAndFinishes) {
    std::vector<std::string> values;
    bool finished = false;
    auto c = Just<std::string>("hi").sink([&](Completion) { finished = true; },
                                          [&](std::string v) { values.push_back(v); });
    EXPECT_EQ(values, (std::vector<std::string>{"hi"}));
    EXPECT_TRUE(finished);
}

TEST(AnyCancellable, DestructionStopsDelivery) {
    PassthroughSubject<int> subject;
    int count = 0;
    {
        auto c = subject.sink([&](int) { ++count; });
        subject.send(1);
        // Checked inside the scope to show that the later count of 0 comes from the handle's
        // destructor and not from a subscription that was never made.
        EXPECT_EQ(subject.subscriberCount(), 1u);
    }
    subject.send(2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(subject.subscriberCount(), 0u);
}

TEST(AnyCancellable, UnstoredSinkIsCancelledAtOnce) {
    PassthroughSubject<int> subject;
    int count = 0;
    (void)subject.sink([&](int) { ++count; });
    // The handle returned above was a temporary, destroyed at the end of its own statement, so
    // nobody is subscribed by the time of this send.
    subject.send(1);
    EXPECT_EQ(count, 0);
}

TEST(AnyCancellable, StoreKeepsItAliveAndCopiesShareIt) {
    PassthroughSubject<int> subject;
    int count = 0;
    std::set<AnyCancellable> set;
    std::vector<AnyCancellable> vec;
    subject.sink([&](int) { ++count; }).store(set);
    subject.sink([&](int) { ++count; }).store(vec);
    subject.send(1);
    EXPECT_EQ(count, 2);
    // Copies share one subscription, which ends when the last of them goes. Clearing vec leaves
    // this copy, so the second send still reaches both sinks and count goes from 2 to 4.
    auto copy = vec.front();
    vec.clear();
    subject.send(2);
    EXPECT_EQ(count, 4);  // the copy still holds it
    // Assigning an empty handle releases the last reference to the second sink, and clearing the
    // set releases the first, so the third send adds nothing.
    copy = AnyCancellable();
    set.clear();
    subject.send(3);
    EXPECT_EQ(count, 4);
}

TEST(AnyCancellable, CustomClosureRunsOnce) {
    int runs = 0;
    {
        // Two explicit cancels and then the destructor at the end of the scope give three chances
        // to run the closure, yet it must run once.
        AnyCancellable c([&] { ++runs; });
        EXPECT_TRUE(c.isActive());
        c.cancel();
        c.cancel();
        EXPECT_FALSE(c.isActive());
    }
    EXPECT_EQ(runs, 1);
}

TEST(Cancel, FromWithinDelivery) {
    PassthroughSubject<int> subject;
    // Declared before the sink is made because the closure captures it by reference and overwrites
    // it while running. The library has to keep the closure alive until that call returns, and the
    // closure touches none of its captures after the assignment.
    AnyCancellable c;
    std::vector<int> values;
    c = subject.sink([&](int v) {
        values.push_back(v);
        if (v == 2) c = AnyCancellable();  // drops the last reference mid-delivery
    });
    subject.send(1);
    subject.send(2);
    subject.send(3);
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

TEST(Cancel, FromAnotherThreadStopsDelivery) {
    PassthroughSubject<int> subject;
    std::atomic<bool> cancelled{false};
    std::atomic<int> afterCancel{0};
    std::atomic<int> received{0};
    auto c = subject.sink([&](int) {
        if (cancelled.load()) ++afterCancel;
        ++received;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> sentAfterCancel{0};
    std::thread sender([&] {
        while (!stop.load()) {
            subject.send(1);
            if (cancelled.load()) ++sentAfterCancel;
        }
    });
    while (received.load() < 100) std::this_thread::yield();
    c.cancel();
    // Set only after cancel() has returned, so deliveries that finished earlier are not counted as
    // late ones. With the two lines swapped, a legitimate value arriving between them would raise
    // afterCancel.
    cancelled = true;
    // Many sends after the cancellation, none of them delivered.
    while (sentAfterCancel.load() < 100) std::this_thread::yield();
    stop = true;
    sender.join();
    EXPECT_EQ(afterCancel.load(), 0);
}

TEST(Subject, SendsOnManyThreads) {
    PassthroughSubject<int> subject;
    // Atomic because the closure may run on several sender threads at once. Four threads sending 1
    // a thousand times must give exactly 4000, so a lost or doubled delivery shows up in the sum.
    std::atomic<int> sum{0};
    auto c = subject.sink([&](int v) { sum += v; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) subject.send(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 4000);
}

namespace {

// A subscriber of our own that asks for one value, then one more per value
// until it has three.
class CountingSubscriber final : public Subscriber<int> {
  public:
    // The initial demand is requested on subscription, and each value then adds one more while
    // fewer than `more` have arrived. With 1 and 3, the first and second values each ask for
    // another and the third asks for none, so it stops at three.
    explicit CountingSubscriber(Demand initial, std::size_t more)
        : initial_(initial), more_(more) {}
    void receive(std::shared_ptr<Subscription> s) override {
        // Stored before requesting, since a publisher may deliver from inside request(). Keeping
        // it also lets a test ask for more or cancel later.
        subscription = s;
        s->request(initial_);
    }
    Demand receive(int v) override {
        values.push_back(v);
        if (values.size() < more_) return Demand::max(1);
        return Demand::none();
    }
    void receive(Completion) override { finished = true; }

    std::shared_ptr<Subscription> subscription;
    std::vector<int> values;
    bool finished = false;

  private:
    Demand initial_;
    std::size_t more_;
};

}  // namespace

TEST(Subject, HonoursDemand) {
    PassthroughSubject<int> subject;
    auto one = std::make_shared<CountingSubscriber>(Demand::max(1), 0);
    subject.subscribe(one);
    subject.send(1);
    // The demand of 1 is already used up, so 2 is dropped, not queued: the request below is met by
    // 3, and 2 never turns up.
    subject.send(2);
    EXPECT_EQ(one->values, (std::vector<int>{1}));
    one->subscription->request(Demand::max(1));
    subject.send(3);
    subject.send(4);
    EXPECT_EQ(one->values, (std::vector<int>{1, 3}));

    auto three = std::make_shared<CountingSubscriber>(Demand::max(1), 3);
    subject.subscribe(three);
    for (int i = 10; i < 15; ++i) subject.send(i);
    EXPECT_EQ(three->values, (std::vector<int>{10, 11, 12}));

    // Returning none from receive adds nothing to the demand but does not reduce it either, so an
    // unlimited subscriber gets all five values.
    auto all = std::make_shared<CountingSubscriber>(Demand::unlimited(), 0);
    subject.subscribe(all);
    for (int i = 0; i < 5; ++i) subject.send(i);
    EXPECT_EQ(all->values.size(), 5u);
    subject.send(Completion::finished);
    EXPECT_TRUE(all->finished);
    one->subscription->cancel();
    three->subscription->cancel();
    all->subscription->cancel();
}

namespace {

// A publisher of our own: on a subscriber it creates a subscription, hands
// it over, then starts producing on a thread of its own until cancelled. It
// ignores demand.
class TickPublisher final : public Publisher<int> {
  public:
    explicit TickPublisher(int count) : count_(count) {}
    // The subscription is handed over before start(), so the subscriber can cancel before the
    // first value. Because start() joins its thread, this call returns only once the run is over,
    // and the local pointer keeps the subscription alive for the thread's raw `this`.
    void receive(std::shared_ptr<Subscriber<int>> subscriber) override {
        auto subscription = std::make_shared<TickSubscription>(subscriber, count_);
        subscriber->receive(subscription);
        subscription->start();
    }

  private:
    class TickSubscription final : public Subscription {
      public:
        TickSubscription(std::shared_ptr<Subscriber<int>> s, int count)
            : subscriber_(std::move(s)), count_(count) {}
        ~TickSubscription() override {
            // Destroying a std::thread that is still joinable terminates the program. After
            // start() has joined, or if it never ran, there is nothing to do here.
            if (thread_.joinable()) thread_.detach();
        }
        void request(Demand) override {}
        void cancel() override {
            std::lock_guard<std::mutex> lock(mutex_);
            subscriber_ = nullptr;
        }
        void start() {
            // `keep` holds a second reference for the whole run, so clearing subscriber_ in
            // cancel() does not destroy the subscriber while the mutex is held.
            thread_ = std::thread([this, keep = subscriber_] {
                for (int i = 0; i < count_; ++i) {
                    std::shared_ptr<Subscriber<int>> s;
                    {
                        // The pointer is copied under the lock and used after it is released. The
                        // mutex is not recursive, so a subscriber calling cancel() from within
                        // receive would otherwise deadlock. A cancel is noticed before the next
                        // value.
                        std::lock_guard<std::mutex> lock(mutex_);
                        s = subscriber_;
                    }
                    if (!s) return;
                    s->receive(i);
                }
                std::shared_ptr<Subscriber<int>> s;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Moving the pointer out leaves subscriber_ empty, so the subscription no
                    // longer holds the subscriber once it has finished. If cancel() came first, s
                    // is null and no completion is sent.
                    s = std::move(subscriber_);
                }
                if (s) s->receive(Completion::finished);
            });
            thread_.join();  // kept synchronous so the test is deterministic
        }

      private:
        std::mutex mutex_;
        std::shared_ptr<Subscriber<int>> subscriber_;
        int count_;
        std::thread thread_;
    };
    int count_;
};

}  // namespace

TEST(CustomPublisher, WorksWithSinkMapAndErasure) {
    std::vector<int> values;
    bool finished = false;
    TickPublisher ticks(3);
    // The whole run, values and completion, takes place inside this call, so a publisher on the
    // stack is enough for a direct sink.
    auto c = ticks.sink([&](Completion) { finished = true; }, [&](int v) { values.push_back(v); });
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(finished);

    // Operators have to keep their upstream, which works here because a shared_ptr owns the
    // publisher.
    auto shared = std::make_shared<TickPublisher>(2);
    std::vector<int> mapped;
    auto d = shared->map([](int v) { return v * 10; }).sink([&](int v) { mapped.push_back(v); });
    EXPECT_EQ(mapped, (std::vector<int>{0, 10}));

    // Built from a temporary that is gone before the sink below, so the erased publisher must own
    // the TickPublisher it was given.
    AnyPublisher<int> erased(TickPublisher(1));
    std::vector<int> e;
    auto f = erased.sink([&](int v) { e.push_back(v); });
    EXPECT_EQ(e, (std::vector<int>{0}));

    // A plain stack publisher cannot be kept by an operator: it says so.
    EXPECT_THROW(ticks.eraseToAnyPublisher(), std::logic_error);
}

namespace {
class Model : public ObservableObject {
  public:
    void setValue(int v) {
        // Announced before the assignment, so observers reading the model still see the old value.
        // Going from 0 to 1 to 2, they record 0 and 1; swapping the two lines would make that 1
        // and 2.
        objectWillChange()->send();
        value = v;
    }
    int value = 0;
};
}  // namespace

TEST(ObservableObject, WillChangeFiresBeforeChange) {
    Model model;
    std::vector<int> seen;
    auto c = model.objectWillChange()->sink([&] { seen.push_back(model.value); });
    model.setValue(1);
    model.setValue(2);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));

    std::vector<int> merged;
    PassthroughSubject<Void> other;
    // The model's publisher is passed as the pointer objectWillChange() returns, next to a plain
    // subject. One setValue and one send give two entries.
    auto d =
        Publishers::Merge(model.objectWillChange(), other).sink([&](Void) { merged.push_back(1); });
    model.setValue(3);
    other.send();
    EXPECT_EQ(merged.size(), 2u);
}
