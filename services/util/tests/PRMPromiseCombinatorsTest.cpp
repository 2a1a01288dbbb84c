/*
 * Checks the promise combinators on a virtual clock, so that delays, timeouts and retries take no
 * real time. A typical test builds its chains first, drains the main queue, and then looks at the
 * value or error each promise settled with. Failures are mostly brought about by passing or
 * returning an NSError where a value is expected, which rejects the promise. Timed tests move the
 * clock by hand, and the last test runs its callback on a queue of its own.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "services/util/PRMPromise.h"

namespace {

// The domain is fixed, so two errors made from the same code compare equal and an expected error
// can simply be built again.
NSError err(long long code) {
    return NSError("test", code);
}
using P = std::shared_ptr<PRMPromise>;

class PRMPromiseCombinatorsTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::useVirtualClock(); }
    void TearDown() override {
        // Leftover blocks are run while the virtual clock is still in force; the real clock
        // returns after that.
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }
    // Runs what is ready without moving the virtual clock: a promise delayed by 2 seconds is still
    // pending afterwards.
    static void run() { sim::MainLoop::runUntilIdle(); }
};

TEST_F(PRMPromiseCombinatorsTest, ThenCatchRecoverAlwaysValidate) {
    int caught = 0, always = 0;
    P ok = PRMPromise::resolvedWith(2);
    P bad = PRMPromise::resolvedWith(err(1));
    P doubled = ok->then([](PRMValue v) { return PRMValue(*v.value()->asInt() * 2); });
    // A rejected promise skips then handlers and passes its error along, so reaching this body is
    // a failure.
    P skipped = bad->then([](PRMValue) -> PRMValue {
        ADD_FAILURE();
        return nullptr;
    });
    // catchError and always observe the rejection and let it through, whereas recover replaces it
    // with a value, here 1 + 10 = 11.
    P caughtP = bad->catchError([&](NSError) { ++caught; });
    P recovered = bad->recover([](NSError e) { return PRMValue(e.code + 10); });
    P alwaysP = bad->always([&] { ++always; });
    P valid = ok->validate([](const PRMValue& v) { return v == PRMValue(2); });
    // A predicate that returns false turns a fulfilled promise into one rejected with code 2 of
    // the promise domain.
    P invalid = ok->validate([](const PRMValue&) { return false; });
    run();
    EXPECT_EQ(doubled->value(), PRMValue(4));
    EXPECT_EQ(skipped->error(), err(1));
    EXPECT_EQ(caughtP->error(), err(1));
    EXPECT_EQ(caught, 1);
    EXPECT_EQ(recovered->value(), PRMValue(11));
    EXPECT_EQ(alwaysP->error(), err(1));
    EXPECT_EQ(always, 1);
    EXPECT_EQ(valid->value(), PRMValue(2));
    EXPECT_EQ(invalid->error(), NSError(PRMPromiseErrorDomain, 2));
}

TEST_F(PRMPromiseCombinatorsTest, DoAndAsyncRunOnTheQueueAndFollowPromises) {
    bool ran = false;
    auto inner = PRMPromise::pendingPromise();
    P viaDo = PRMPromise::doWork([&] {
        ran = true;
        // Returning a promise makes the outer one follow it. viaDo therefore stays pending after
        // its work has run, until inner is fulfilled.
        return PRMValue(inner);
    });
    // The work is queued and not run inside doWork, so nothing has happened before the first
    // drain.
    EXPECT_FALSE(ran);
    P viaAsync = PRMPromise::async([](auto fulfill, auto reject) {
        fulfill(5);
        reject(err(1));  // ignored: the first settlement wins
    });
    run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(viaDo->isPending());
    inner->fulfill("in");
    run();
    EXPECT_EQ(viaDo->value(), PRMValue("in"));
    EXPECT_EQ(viaAsync->value(), PRMValue(5));
}

TEST_F(PRMPromiseCombinatorsTest, AllAndAnyCases) {
    // Each row sets either value or error, and the loop checks the one that is present. The
    // promises are made inside the loop, one row at a time.
    struct Case {
        const char* name;
        std::function<P()> make;
        std::optional<PRMValue> value;
        std::optional<NSError> error;
    };
    auto pending = PRMPromise::pendingPromise();  // never settled: all must not wait for it
    std::vector<Case> cases = {
        {"all empty", [] { return PRMPromise::all({}); }, PRMValue(PRMArray{}), {}},
        {"any empty", [] { return PRMPromise::any({}); }, PRMValue(PRMArray{}), {}},
        {"all values",
         [] {
             // Plain values may stand beside promises, and the results keep the order of the
             // input.
             return PRMPromise::all({PRMPromise::resolvedWith(1), 2});
         },
         PRMValue(PRMArray{1, 2}),
         {}},
        {"all nil slot",
         [] { return PRMPromise::all({PRMPromise::resolvedWith(nullptr)}); },
         PRMValue(PRMArray{PRMValue::null()}),
         {}},
        {"all with error element",
         [&] {
             // The error element rejects the whole at once, although the promise before it is
             // still pending.
             return PRMPromise::all({pending, err(3)});
         },
         {},
         err(3)},
        {"any mixed",
         [] {
             // One success is enough, and the rejected element keeps its place in the array as an
             // error.
             return PRMPromise::any(
                 {PRMPromise::resolvedWith(err(1)), PRMPromise::resolvedWith(5)});
         },
         PRMValue(PRMArray{err(1), 5}),
         {}},
        {"any all rejected",
         [] {
             // When both were rejected beforehand, the error of the first element is reported.
             return PRMPromise::any(
                 {PRMPromise::resolvedWith(err(1)), PRMPromise::resolvedWith(err(2))});
         },
         {},
         err(1)},
    };
    for (auto& c : cases) {
        P p = c.make();
        run();
        if (c.value) {
            EXPECT_EQ(p->value(), *c.value) << c.name;
        }
        if (c.error) {
            EXPECT_EQ(p->error(), *c.error) << c.name;
        }
    }
    pending->fulfill(nullptr);
}

TEST_F(PRMPromiseCombinatorsTest, AnyOfLateRejectionsTakesTheLastToSettle) {
    auto a = PRMPromise::pendingPromise();
    auto b = PRMPromise::pendingPromise();
    P result = PRMPromise::any({a, b});
    run();
    // One rejection does not settle the result while a is still pending. When a then fails with 1,
    // that later error is the one reported.
    b->reject(err(2));
    run();
    a->reject(err(1));
    run();
    EXPECT_EQ(result->error(), err(1));
}

TEST_F(PRMPromiseCombinatorsTest, RaceTakesFirstPlainValueOrFirstSettled) {
    auto pending = PRMPromise::pendingPromise();
    // The plain 3 wins although a pending promise is listed ahead of it.
    P plain = PRMPromise::race({pending, 3});
    auto a = PRMPromise::pendingPromise();
    auto b = PRMPromise::pendingPromise();
    P first = PRMPromise::race({a, b});
    run();
    // b settles before a, and a rejection counts as settling, so the race ends with error 2
    // despite the value that follows.
    b->reject(err(2));
    a->fulfill(1);
    run();
    EXPECT_EQ(plain->value(), PRMValue(3));
    EXPECT_EQ(first->error(), err(2));
    pending->fulfill(nullptr);
}

TEST_F(PRMPromiseCombinatorsTest, DelayAndTimeoutFollowTheClock) {
    P delayed = PRMPromise::resolvedWith(1)->delay(2.0);
    P delayedError = PRMPromise::resolvedWith(err(1))->delay(2.0);
    auto slow = PRMPromise::pendingPromise();
    P timedOut = slow->timeout(1.0);
    auto quick = PRMPromise::pendingPromise();
    P kept = quick->timeout(1.0);
    run();
    quick->fulfill("fast");
    run();
    EXPECT_EQ(delayedError->error(), err(1));  // no waiting for a rejection
    EXPECT_TRUE(delayed->isPending());
    EXPECT_EQ(kept->value(), PRMValue("fast"));
    // At one second the slow promise times out with code 1. The quick one had settled in time and
    // keeps its value, and the delayed one needs another second.
    sim::advanceAndRun(sim::seconds(1.0));
    EXPECT_EQ(timedOut->error(), NSError(PRMPromiseErrorDomain, 1));
    EXPECT_EQ(kept->value(), PRMValue("fast"));
    EXPECT_TRUE(delayed->isPending());
    sim::advanceAndRun(sim::seconds(1.0));
    EXPECT_EQ(delayed->value(), PRMValue(1));
    slow->fulfill(nullptr);
}

TEST_F(PRMPromiseCombinatorsTest, RetryCountsAttemptsAndHonoursTheCondition) {
    int calls = 0;
    // By default one more attempt follows after a second. The error kept is that of the last
    // attempt, so the result is 2 and not 1.
    P twice = PRMPromise::retry([&] { return PRMValue(err(++calls)); });
    EXPECT_EQ(calls, 1);  // the first attempt runs at once
    sim::advanceAndRun(sim::seconds(1.0));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(twice->error(), err(2));

    int conditioned = 0;
    std::vector<std::int64_t> remaining;
    // The condition receives the retries left. After the first failure it sees 3 and agrees; after
    // the second it sees 2 and refuses. That makes two calls, ending with error 2, though five
    // seconds would have been enough for all three retries.
    P refused = PRMPromise::retryAgain(
        3, 0.5,
        [&](std::int64_t n, const NSError&) {
            remaining.push_back(n);
            return n > 2;
        },
        [&] { return PRMValue(err(++conditioned)); });
    sim::advanceAndRun(sim::seconds(5.0));
    EXPECT_EQ(conditioned, 2);
    EXPECT_EQ(remaining, (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(refused->error(), err(2));

    // Zero or a negative count still allows the first attempt, but no retry follows.
    for (std::int64_t attempts : {0, -1}) {
        int once = 0;
        P p = PRMPromise::retry(attempts, [&] { return PRMValue(err(++once)); });
        sim::advanceAndRun(sim::seconds(5.0));
        EXPECT_EQ(once, 1);
        EXPECT_EQ(p->error(), err(1));
    }
    P immediate = PRMPromise::retry([] { return PRMValue("ok"); });
    // Needs no drain, since the first attempt runs inside the call and its plain value settles the
    // promise directly.
    EXPECT_EQ(immediate->value(), PRMValue("ok"));
}

TEST_F(PRMPromiseCombinatorsTest, WrapAdaptersSettleFromTheirHandlers) {
    // Two objects become an array of two, with a null object held as a null value so that
    // positions are kept.
    P two = PRMPromise::wrap2ObjectsOrErrorCompletion(
        [](auto done) { done(nullptr, "s", std::nullopt); });
    // When a handler passes both an object and an error, the error decides.
    P failed = PRMPromise::wrapObjectOrErrorCompletion([](auto done) { done("x", err(5)); });
    P flag = PRMPromise::wrapBoolCompletion([](auto done) { done(true); });
    P number = PRMPromise::wrapIntegerOrErrorCompletion([](auto done) { done(42, std::nullopt); });
    P plain = PRMPromise::wrapCompletion([](auto done) { done(); });
    run();
    EXPECT_EQ(two->value(), PRMValue(PRMArray{PRMValue::null(), "s"}));
    EXPECT_EQ(failed->error(), err(5));
    EXPECT_EQ(flag->value(), PRMValue(true));
    EXPECT_EQ(number->value(), PRMValue(42));
    EXPECT_TRUE(plain->isFulfilled());
}

TEST_F(PRMPromiseCombinatorsTest, ReduceChainsInOrderAndStopsAtRejection) {
    P start = PRMPromise::resolvedWith("a");
    // With nothing to reduce, the very same promise comes back; the comparison is between
    // pointers.
    EXPECT_EQ(start->reduce({}, [](PRMValue p, PRMValue) { return p; }), start);
    // The partial result starts as the promise's own value: "a" with "b" gives "ab", and "ab" with
    // "c" gives "abc".
    P joined = start->reduce({"b", "c"}, [](PRMValue partial, PRMValue item) {
        return PRMValue(*partial.value()->asString() + *item.value()->asString());
    });
    int calls = 0;
    // The first step returns an error, so the step for the second item is not called and the count
    // stays at 1.
    P stopped = start->reduce({1, 2}, [&](PRMValue, PRMValue) {
        ++calls;
        return PRMValue(err(1));
    });
    run();
    EXPECT_EQ(joined->value(), PRMValue("abc"));
    EXPECT_EQ(stopped->error(), err(1));
    EXPECT_EQ(calls, 1);
}

TEST_F(PRMPromiseCombinatorsTest, QueueFormsRunOnTheGivenQueue) {
    auto queue = DispatchQueue::create("test.promises");
    std::string label;
    P p = PRMPromise::resolvedWith(1)->thenOn(queue, [&](PRMValue v) {
        label = DispatchQueue::currentLabel();
        return v;
    });
    // The await returns once the promise has settled, which happens after the callback on the
    // other queue has written label, so reading it next is in order.
    EXPECT_EQ(PRMPromiseAwait(p), PRMValue(1));
    EXPECT_EQ(label, "test.promises");
}

}  // namespace
