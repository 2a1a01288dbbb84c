/*
 * Tests the path of an in-app purchase from fingerprint and price arithmetic, through the engine's
 * duplicate filter, to the reporter that fetches products, builds "_iap" events and has them
 * stored. The early tests call single functions on small transaction objects; the fixtures then
 * add an engine, a simulated store, and finally both joined by a payment queue observer. The log
 * monitor, the store simulation, the product cache and the clock are shared by the whole process,
 * so the fixtures and table loops reset what they read. Work hops between queues, so results are
 * read only after the matching wait or drain call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/storekit/StoreKit.h"
#include "platform/storekit/StoreKitTesting.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMInAppPurchaseProductCache.h"
#include "services/measurement/APMInAppPurchaseTransactionReporter.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

constexpr const char* kAppID = "1:100000000001:ios:0000000000000000";
// These are the raw values of StoreKit's SKPaymentTransactionState, which ToyTransaction returns
// unchanged. Of the three, just the purchased state yields a fingerprint or passes the filter.
constexpr int64_t kPurchased = 1;
constexpr int64_t kFailed = 2;
constexpr int64_t kRestored = 3;

// A minimal transaction that answers three selectors straight from its fields. It has no payment
// or quantity, so the tests of event parameters use the store simulation's transactions instead.
class ToyTransaction : public RuntimeObject {
  public:
    static Class runtimeClass() {
        // The function-local static registers the class once, on first use, and later instances
        // share it. The constructor passes it to RuntimeObject, so registration happens before the
        // first message can be sent.
        static Class cls =
            ClassBuilder<ToyTransaction>("ToyPurchaseTransaction")
                .method("transactionState", [](ToyTransaction& self) { return self.state; })
                .method("transactionIdentifier",
                        [](ToyTransaction& self) { return self.identifier; })
                .method("productIdentifier", [](ToyTransaction& self) { return self.product; })
                .registerClass();
        return cls;
    }
    ToyTransaction(int64_t state, std::string identifier)
        : RuntimeObject(runtimeClass()), state(state), identifier(std::move(identifier)) {}
    int64_t state;
    std::string identifier;
    std::string product = "gems";
};

// Returns the object under its base type, since the code under test reaches it through the
// runtime's selectors and not through C++ members.
std::shared_ptr<NSObject> transaction(int64_t state, const std::string& identifier) {
    return std::make_shared<ToyTransaction>(state, identifier);
}

using measurement_test::logged;

TEST(InAppPurchaseFingerprintTest, OnlyPurchasesWithARealIdentifierHaveOne) {
    struct Case {
        int64_t state;
        std::string identifier;
        std::optional<std::string> fingerprint;
        // Message code that must appear in the log, or 0 when the row makes no claim about the
        // log.
        long long loggedCode;
    };
    const Case cases[] = {
        // MD5 of "abc".
        {kPurchased, "abc", "900150983cd24fb0d6963f7d28e17f72", 0},
        {kPurchased, "", std::nullopt, 21016},
        {kPurchased, "0000-0000", std::nullopt, 21017},
        {kPurchased, "0000-0001", std::string("0000-0001"), 0},
        {kRestored, "abc", std::nullopt, 0},
        {kFailed, "abc", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that logged() cannot be satisfied by a code left over from the
        // row before.
        APMMeasurement::monitor().clearLines();
        auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(
            transaction(c.state, c.identifier));
        // This row shows that an identifier close to the rejected "0000-0000" still gets a
        // fingerprint. The string in its table entry is not compared; the check is that a value
        // exists and has the 32 hex digits of an MD5.
        if (c.identifier == "0000-0001") {
            ASSERT_TRUE(fingerprint);
            EXPECT_EQ(fingerprint->size(), 32u);
        } else {
            EXPECT_EQ(fingerprint, c.fingerprint) << c.identifier;
        }
        if (c.loggedCode) {
            EXPECT_TRUE(logged(c.loggedCode)) << c.identifier;
        }
    }
    APMMeasurement::monitor().clearLines();
    // A null transaction gives no fingerprint and has its own code, 21014, apart from the codes
    // for an empty or all-zero identifier.
    EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
    EXPECT_TRUE(logged(21014));
}

// The result is price times quantity times one million: 0.99 x 3 gives 2970000. Results outside
// the 64-bit range become the nearest limit, so 1e13 x 1000000 gives kMax and its negative kMin,
// while 9223372036854.0 still fits just below the limit and must come out exact. Infinity counts
// as too large, but NaN has no direction to clamp in and yields no value.
TEST(InAppPurchaseValueTest, AmountsAreMicrosAndStopAtTheLimits) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        double price;
        int64_t quantity;
        std::optional<int64_t> micros;
    };
    const Case cases[] = {
        {0.99, 1, 990000},
        {0.99, 3, 2970000},
        {1.5, 0, 0},
        {-2.0, 2, -4000000},
        {0.0000015, 1, 1},  // truncated toward zero
        {1e13, 1000000, kMax},
        {-1e13, 1000000, kMin},
        {1.0, kMax, kMax},
        {1.0, kMin, kMin},
        {9223372036854.0, 1, 9223372036854000000},
        {std::numeric_limits<double>::infinity(), 1, kMax},
        {std::numeric_limits<double>::quiet_NaN(), 1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(APMPurchaseValueMicros(c.price, c.quantity), c.micros)
            << c.price << " x " << c.quantity;
}

// Runs the filter against an engine with its own database but no store, so the fixture covers
// de-duplication alone.
class InAppPurchaseFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual clock goes in before the scheduler, alarm and engine are built, and TearDown
        // restores the real one only after the engine is released. Otherwise one engine would see
        // both clocks.
        sim::useVirtualClock();
        APMMeasurement::monitor().clearLines();
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine_ = APMMeasurement::initWithDatabaseName(
            APMDatabase::kDefaultName, APMPersistedConfig::sharedInstance(), scheduler,
            std::move(alarm), kAppID, true, false, std::nullopt);
        drain();
        ASSERT_TRUE(engine_->didInitializeComponents());
    }
    void TearDown() override {
        // Lets work already queued on the worker queue finish while the engine it belongs to still
        // exists.
        drain();
        engine_.reset();
        APMMeasurement::resetSharedInstanceForTesting();
        sim::useRealClock();
    }
    // An empty synchronous block returns once it has had its turn behind work queued earlier. Such
    // work may queue more work, so a single pass could return too early; three rounds also cover
    // short chains of follow-up blocks.
    void drain() {
        for (int round = 0; round < 3; ++round)
            engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [] {});
    }
    // Turns the asynchronous filter into a blocking call. The callback records the kept
    // transactions and the label of the queue it runs on, and both come back through one future,
    // so the queue can be checked on the test's own thread.
    std::vector<std::shared_ptr<NSObject>> filter(
        const std::vector<std::shared_ptr<NSObject>>& transactions) {
        // The answer comes on a global queue, never the worker queue.
        auto answer = std::make_shared<
            std::promise<std::pair<std::vector<std::shared_ptr<NSObject>>, std::string>>>();
        engine_->filterPurchaseTransactions(transactions, [answer](auto kept) {
            answer->set_value({std::move(kept), DispatchQueue::currentLabel()});
        });
        auto future = answer->get_future();
        // The wait uses real time, so it ends even though the engine runs on the virtual clock.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        auto [kept, label] = future.get();
        // rfind with position 0 is a prefix test: the label has to start with this text, whatever
        // quality of service follows it.
        EXPECT_EQ(label.rfind("com.apple.root.", 0), 0u) << label;
        return kept;
    }

    MeasurementTempHome home_;
    std::shared_ptr<APMMeasurement> engine_;
};

TEST_F(InAppPurchaseFilterTest, RepeatedPurchasesAreDroppedAndOthersLeftOut) {
    const auto first = transaction(kPurchased, "T-1");
    // A separate object with the same identifier as first. The vectors below compare shared
    // pointers, so dropping it shows that the filter matches by fingerprint and not by object.
    const auto again = transaction(kPurchased, "T-1");
    const auto second = transaction(kPurchased, "T-2");
    const auto zeroes = transaction(kPurchased, "0000-0000");
    const auto restored = transaction(kRestored, "T-3");
    const auto failed = transaction(kFailed, "T-4");

    // Restored and failed transactions vanish from the result, and the kept ones stay in the order
    // they were handed in.
    EXPECT_EQ(filter({first, restored, second, failed, zeroes}),
              (std::vector<std::shared_ptr<NSObject>>{first, second, zeroes}));
    EXPECT_TRUE(logged(23139));
    // A second delivery of the same purchase, even within one batch, is dropped;
    // a purchase without fingerprint is passed on every time.
    const auto third = transaction(kPurchased, "T-5");
    // T-1 was recorded by the previous call, so again is dropped. T-5 is new: its first entry is
    // kept and recorded, and the second entry in the same batch then counts as a repeat.
    EXPECT_EQ(filter({again, zeroes, third, third}),
              (std::vector<std::shared_ptr<NSObject>>{zeroes, third}));
    EXPECT_TRUE(logged(23141));
}

TEST_F(InAppPurchaseFilterTest, UnsavedFingerprintPassesThePurchaseAndLogsWhy) {
    engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [&] {
        // With the table gone, the fingerprint cannot be saved. The drop runs on the worker queue,
        // where the engine does its own database work, so the two cannot overlap.
        ASSERT_TRUE(engine_->database()->store().executeSQL("DROP TABLE purchase_transactions"));
    });
    const auto purchase = transaction(kPurchased, "T-1");
    // When storage fails the filter lets the purchase through: a possible duplicate is accepted
    // rather than losing a real purchase.
    EXPECT_EQ(filter({purchase}), (std::vector<std::shared_ptr<NSObject>>{purchase}));
    bool withError = false;
    for (const auto& line : APMMeasurement::monitor().lines()) {
        if (line.messageCode == 23140)
            withError = line.contexts.size() == 2 &&
                        line.contexts[1].asString().value_or("").find("purchase_transactions") !=
                            std::string::npos;
    }
    EXPECT_TRUE(withError);
}

// ---- the store's transactions and products

using sim::StoreProduct;
using sim::StoreTransaction;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Leaves the state at the default of StoreTransaction, which the code under test treats as a
// purchase. Tests needing another state, or no identifier at all, change the returned object.
StoreTransaction purchase(const std::string& identifier, const std::string& product,
                          int64_t quantity = 1) {
    StoreTransaction t;
    t.identifier = identifier;
    t.productIdentifier = product;
    t.quantity = quantity;
    return t;
}

// Used wherever a complete product is needed. Its price of 0.99 is the source of the 990000 micros
// expected in several tests.
const StoreProduct kGems{"gems", 0.99, std::string("USD"), std::string("Gem pack")};

// Price and value are both in micros, the value being multiplied by the quantity: 0.99 at quantity
// 3 gives 990000 and 2970000. A missing title just leaves out product_name, but a missing price or
// currency, or a quantity of 0, means no parameters at all. In the "huge" row the unit price
// alone, 1e13 x 1000000, already exceeds the range, so both amounts are clamped.
TEST(InAppPurchaseParametersTest, ParametersComeFromProductAndPayment) {
    sim::installStoreKit();
    using Parameters = std::map<std::string, APMValue>;
    auto text = [](const char* s) {
        const Value v(s);
        return *APMValue::initWithString(&v);
    };
    auto number = [](int64_t n) { return APMValue::initWithInt64(n); };
    struct Case {
        const char* what;
        StoreProduct product;
        int64_t quantity;
        std::optional<Parameters> expected;
    };
    const std::vector<Case> cases = {
        {"complete", kGems, 3,
         Parameters{{"product_id", text("gems")},
                    {"price", number(990000)},
                    {"value", number(2970000)},
                    {"quantity", number(3)},
                    {"currency", text("USD")},
                    {"product_name", text("Gem pack")}}},
        {"no title",
         {"gems", 2.5, std::string("EUR"), std::nullopt},
         1,
         Parameters{{"product_id", text("gems")},
                    {"price", number(2500000)},
                    {"value", number(2500000)},
                    {"quantity", number(1)},
                    {"currency", text("EUR")}}},
        {"no currency", {"gems", 0.99, std::nullopt, std::string("Gem pack")}, 1, std::nullopt},
        {"no price", {"gems", std::nullopt, std::string("USD"), std::nullopt}, 1, std::nullopt},
        {"quantity 0 has no value", kGems, 0, std::nullopt},
        // Amounts beyond the 64-bit range stop at its limit.
        {"huge",
         {"gems", 1e13, std::string("USD"), std::nullopt},
         1000000,
         Parameters{{"product_id", text("gems")},
                    {"price", number(kMax)},
                    {"value", number(kMax)},
                    {"quantity", number(1000000)},
                    {"currency", text("USD")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Used here for the transaction objects it returns, which carry a payment with the
        // quantity that the function under test reads.
        const auto transactions = sim::postTransactions({purchase("T", "gems", c.quantity)});
        EXPECT_EQ(APMPurchaseEventParameters(sim::makeProduct(c.product), transactions[0]),
                  c.expected);
    }
    // From here on this variable hides the helper function of the same name. It is a valid
    // transaction, so the product is the sole reason for refusal in the first two rows below.
    const auto transaction = sim::postTransactions({purchase("T", "gems")})[0];
    struct Refusal {
        const char* what;
        std::shared_ptr<NSObject> product;
        std::shared_ptr<NSObject> transaction;
        // Each kind of missing input has a code of its own, so the log tells which argument was
        // refused.
        long long code;
    };
    for (const Refusal& r :
         {Refusal{"no product", nullptr, transaction, 40026},
          Refusal{"empty product id", sim::makeProduct({"", 1.0, std::string("USD"), {}}),
                  transaction, 40027},
          Refusal{"no transaction", sim::makeProduct(kGems), nullptr, 40028}}) {
        SCOPED_TRACE(r.what);
        APMMeasurement::monitor().clearLines();
        EXPECT_FALSE(APMPurchaseEventParameters(r.product, r.transaction));
        EXPECT_TRUE(logged(r.code));
    }
}

TEST(InAppPurchaseFingerprintTest, StoreTransactionsWithoutIdentifierHaveNone) {
    StoreTransaction t = purchase("", "gems");
    // An absent identifier is a different case from an empty one: this logs 21015, the empty
    // string in the table test above logs 21016.
    t.identifier.reset();
    t.errorCode = 7;
    APMMeasurement::monitor().clearLines();
    EXPECT_FALSE(
        APMInAppPurchaseTransactionReporter::transactionFingerprint(sim::postTransactions({t})[0]));
    EXPECT_TRUE(logged(21015));
    // Gives the same hash as the toy transaction with identifier "abc", so the fingerprint does
    // not depend on the transaction's class or product.
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::transactionFingerprint(
                  sim::postTransactions({purchase("abc", "gems")})[0]),
              "900150983cd24fb0d6963f7d28e17f72");
}

// One "_iap" event as the reporter passed it to the logger, before any engine or database is
// involved.
struct LoggedPurchase {
    std::string origin;
    APMEventParameters parameters;
};

// The reporter on its own: transactions handed over as the engine's filter
// would, products from the store stand-in.
class InAppPurchaseReportingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::installStoreKit();
        sim::resetStoreKit();
        APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
        // The logger captures this fixture, so TearDown has to remove it before the fixture is
        // destroyed. It may be called away from the test's thread, hence the lock around the
        // vector.
        APMSetReporterEventLogger([this](const std::string& origin, const std::string& name,
                                         const APMEventParameters& parameters, double) {
            if (name != "_iap") return;
            std::lock_guard lock(mutex_);
            purchases_.push_back({origin, parameters});
        });
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        // Nothing may stay waiting for the store.
        while (sim::pendingProductRequests()) sim::answerProductRequest({}, {});
        reporter().waitForPendingWorkForTesting();
        APMSetReporterEventLogger(nullptr);
        sim::resetStoreKit();
        APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
    }

    static APMInAppPurchaseTransactionReporter& reporter() {
        return APMInAppPurchaseTransactionReporter::sharedInstance();
    }
    // Skips the engine's filter, so restored or repeated transactions reach the reporter unless a
    // test leaves them out.
    static void deliver(const std::vector<StoreTransaction>& transactions) {
        reporter().paymentQueueUpdatedFilteredTransactions(nullptr,
                                                           sim::postTransactions(transactions));
    }
    // Returns the product of each event logged since the last call and empties the list, so
    // successive calls in one test do not see each other's events.
    std::vector<std::string> reportedProducts() {
        // The wait must come before the lock: the logger takes the same mutex, so waiting while
        // holding it would block the very work being waited for.
        reporter().waitForPendingWorkForTesting();
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& p : purchases_) {
            EXPECT_EQ(p.origin, "auto");
            out.push_back(p.parameters.at("product_id").stringValue().value_or(""));
        }
        purchases_.clear();
        return out;
    }

    std::mutex mutex_;
    std::vector<LoggedPurchase> purchases_;
};

TEST_F(InAppPurchaseReportingTest, MissingProductsAreFetchedOnceThenCached) {
    StoreTransaction restored = purchase("T-2", "gems");
    restored.state = SKPaymentTransactionState::Restored;
    // Of the four, T-2 is restored and T-3 has no product identifier, so neither is reported. The
    // other two need two products, which are asked for in a single request.
    deliver({purchase("T-1", "gems"), restored, purchase("T-3", ""), purchase("T-4", "coins")});
    ASSERT_EQ(sim::pendingProductRequests(), 1u);
    EXPECT_EQ(sim::pendingProductRequestIdentifiers(), (std::vector<std::string>{"coins", "gems"}));
    {
        std::lock_guard lock(mutex_);
        // Events are held back until the store answers, since price and currency come from the
        // product.
        EXPECT_TRUE(purchases_.empty());
    }

    ASSERT_TRUE(sim::answerProductRequest({kGems, {"coins", 0.5, std::string("USD"), {}}}, {}));
    // The events follow the order of the transactions, not the sorted order of identifiers in the
    // request.
    EXPECT_EQ(reportedProducts(), (std::vector<std::string>{"gems", "coins"}));

    // Both are cached now: no store request, reported at once.
    deliver({purchase("T-5", "coins")});
    EXPECT_EQ(sim::pendingProductRequests(), 0u);
    EXPECT_EQ(reportedProducts(), (std::vector<std::string>{"coins"}));
}

TEST_F(InAppPurchaseReportingTest, StoreAnswersWithoutUsableProductsReportNothing) {
    struct Case {
        const char* what;
        std::function<void()> answer;
        bool errorLogged;
        // True only where the store itself named the identifier as invalid. A failed request or an
        // incomplete product says nothing about the identifier.
        bool invalid;
    };
    const std::vector<Case> cases = {
        {"invalid identifier", [] { sim::answerProductRequest({}, {"gems"}); }, false, true},
        {"failed request", [] { sim::failProductRequest(NSError("SKErrorDomain", 0)); }, true,
         false},
        {"product without currency",
         [] {
             sim::answerProductRequest({{"gems", 0.99, std::nullopt, {}}}, {});
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first row leaves "gems" marked invalid. Without this reset the mark would carry over
        // to the second row, which expects it to be absent.
        APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
        APMMeasurement::monitor().clearLines();
        deliver({purchase("T-1", "gems")});
        ASSERT_EQ(sim::pendingProductRequests(), 1u);
        c.answer();
        EXPECT_TRUE(reportedProducts().empty());
        EXPECT_EQ(logged(21027), c.errorLogged);
        EXPECT_EQ(
            APMInAppPurchaseProductCache::sharedInstance()->isInvalidProductIdentifier("gems"),
            c.invalid);
    }
    // Without a store request the handler still hears of the failure.
    APMMeasurement::monitor().clearLines();
    // The request object itself cannot be created this time, so nothing is pending and the store
    // never answers. The failure still has to reach the reporter, which logs the same code as for
    // a failed request.
    sim::failNextProductRequestCreation("coins");
    deliver({purchase("T-1", "coins")});
    EXPECT_EQ(sim::pendingProductRequests(), 0u);
    EXPECT_TRUE(reportedProducts().empty());
    EXPECT_TRUE(logged(21027));
}

TEST_F(InAppPurchaseReportingTest, AFailedRequestCreationIsLeftForARequestForItsProduct) {
    // Builds a request by sending the class message directly, without the cache or reporter in
    // between. A null result is how a failed creation shows.
    auto create = [](const std::vector<std::string>& identifiers) {
        auto cls = static_cast<RuntimeObject*>(objc_lookUpClass("SKProductsRequest"));
        return objc_msgSend<id>(cls, "requestWithProductIdentifiers:", identifiers);
    };
    // The armed failure waits for a request that contains exactly this identifier. "coin",
    // "coins2" and "Coins" check that neither a shared prefix nor a different case sets it off or
    // uses it up.
    sim::failNextProductRequestCreation("coins");
    // Requests for other products go on, whatever their names share.
    const std::vector<std::vector<std::string>> elsewhere = {
        {"gems"}, {"coin"}, {"coins2", "gems"}, {"Coins"}};
    for (const auto& identifiers : elsewhere)
        EXPECT_NE(create(identifiers), nullptr) << ::testing::PrintToString(identifiers);
    // One matching identifier in the list is enough, at any position. That uses up the failure, so
    // the next request for "coins" succeeds.
    EXPECT_EQ(create({"gems", "coins"}), nullptr);
    EXPECT_NE(create({"coins"}), nullptr) << "one failure, taken once";

    // An empty identifier is rejected with an exception and arms nothing, as the request after it
    // shows.
    EXPECT_THROW(sim::failNextProductRequestCreation(""), std::invalid_argument);
    EXPECT_NE(create({"coins"}), nullptr);
}

TEST_F(InAppPurchaseReportingTest, TheCacheKeepsOnlyTheLatestAnswerBeyondItsBound) {
    auto cache = APMInAppPurchaseProductCache::sharedInstance();
    auto queue = DispatchQueue::create("com.test.iap.replies");
    // Performs one full round trip: request, store answer, merge into the cache, reply. The
    // callback refers to locals of this lambda, so the lambda must not return before the callback
    // has run.
    auto fetch = [&](const std::vector<StoreProduct>& products,
                     const std::vector<std::string>& invalid) {
        std::set<std::string> identifiers;
        for (const auto& p : products) identifiers.insert(p.identifier);
        identifiers.insert(invalid.begin(), invalid.end());
        bool answered = false;
        cache->requestProductsWithProductIdentifiers(
            identifiers, queue, [&](const auto& found, const auto& bad, const auto& error) {
                EXPECT_EQ(found.size(), products.size());
                EXPECT_EQ(bad.size(), invalid.size());
                EXPECT_FALSE(error);
                answered = true;
            });
        ASSERT_TRUE(sim::answerProductRequest(products, invalid));
        cache->entryCountForTesting();  // the merge has run on the cache's queue
        // The reply is delivered on this queue, so an empty synchronous block placed behind it
        // returns after the callback. Only then can answered be read without a race.
        queue->sync([] {});
        EXPECT_TRUE(answered);
    };
    std::vector<StoreProduct> hundred;
    // Makes p0 to p98, which is 99 products. Together with the invalid identifier "bad" that gives
    // 100 entries, so invalid identifiers count towards the bound as well.
    for (int i = 0; i < 99; ++i)
        hundred.push_back({"p" + std::to_string(i), 1.0, std::string("USD"), {}});
    fetch(hundred, {"bad"});
    EXPECT_EQ(cache->entryCountForTesting(), 100u);
    EXPECT_TRUE(cache->cachedProductForProductIdentifier("p0"));

    // A product the store now knows leaves the invalid set.
    fetch({{"bad", 2.0, std::string("USD"), {}}}, {});
    EXPECT_EQ(cache->entryCountForTesting(), 100u);
    EXPECT_FALSE(cache->isInvalidProductIdentifier("bad"));

    // This would be entry 101. The cache does not evict a single old entry but drops everything
    // except the latest answer, which leaves one.
    fetch({{"p100", 1.0, std::string("USD"), {}}}, {});
    EXPECT_EQ(cache->entryCountForTesting(), 1u);
    EXPECT_TRUE(cache->cachedProductForProductIdentifier("p100"));
    EXPECT_FALSE(cache->cachedProductForProductIdentifier("p0"));
}

// A transaction observer doing what the analytics interface does with the
// payment queue's batches: the engine's filter, then the reporter.
class FilteringObserver : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls = ClassBuilder<FilteringObserver>("TestFilteringTransactionObserver")
                               .method("paymentQueue:updatedTransactions:",
                                       &FilteringObserver::updatedTransactions)
                               .registerClass();
        return cls;
    }
    FilteringObserver() : RuntimeObject(runtimeClass()) {}
    void updatedTransactions(const id& queue, const std::vector<id>& transactions) {
        // Without an engine the batch is ignored and not counted, so waitForAnswers does not wait
        // for a reply that cannot come.
        auto engine = APMMeasurement::sharedInstance();
        if (!engine) return;
        // Counted before the batch is handed on, so an answer can never arrive for a batch that
        // waitForAnswers does not know of.
        ++delivered_;
        // The callback uses this observer through a raw pointer, so the observer has to live until
        // its answers are in; the fixture's TearDown waits for them.
        engine->filterPurchaseTransactions(transactions, [this, queue](std::vector<id> kept) {
            APMInAppPurchaseTransactionReporter::sharedInstance()
                .paymentQueueUpdatedFilteredTransactions(queue, kept);
            // Signalled after the reporter call, so a finished wait means that the reporter has
            // already received the batch.
            answered_.signal();
        });
    }
    // The filter answers on a global queue: waits for every batch handed on.
    void waitForAnswers() {
        // Takes one signal per delivered batch and remembers how many it has taken, so repeated
        // calls wait just for newer batches. The counter waited_ is not atomic and belongs to the
        // one thread that waits.
        for (; waited_ < delivered_; ++waited_) answered_.wait();
    }

  private:
    std::atomic<int> delivered_{0};
    int waited_ = 0;
    DispatchSemaphore answered_{0};
};

// Connects the payment queue, the filtering observer, the shared engine, the reporter and the
// database, with the store's product answers still given by hand in the tests.
class InAppPurchaseEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        sim::installStoreKit();
        sim::resetStoreKit();
        APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
        // Screen identifiers continue from this number, so the first screen tracked in a test gets
        // 71.
        APMScreenViewReporter::sharedInstance()->resetForTesting(70);
        APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
        engine_ = APMMeasurement::sharedInstance();
        ASSERT_TRUE(engine_);
        drain();
        ASSERT_TRUE(engine_->didInitializeComponents());
        observer_ = std::make_shared<FilteringObserver>();
        Class queueClass = objc_lookUpClass("SKPaymentQueue");
        auto queue = objc_msgSend<id>(static_cast<RuntimeObject*>(queueClass), "defaultQueue");
        // The observer joins the queue last, once the engine is initialized, because it drops
        // batches for which it finds no engine.
        objc_msgSend(queue, "addTransactionObserver:", id(observer_));
    }
    void TearDown() override {
        // The shutdown follows the path of a purchase: filter answers may lead to product
        // requests, their answers to reporting work, and that to writes on the worker queue. Each
        // stage is emptied before the next, and only then is the engine switched off and released.
        // The check for null covers a SetUp that stopped before creating the observer.
        if (observer_) observer_->waitForAnswers();
        while (sim::pendingProductRequests()) sim::answerProductRequest({}, {});
        APMInAppPurchaseTransactionReporter::sharedInstance().waitForPendingWorkForTesting();
        drain();
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID(
            "test", [this] { engine_->setEnabledOnWorkerQueue(false); });
        engine_.reset();
        APMMeasurement::resetSharedInstanceForTesting();
        sim::resetStoreKit();
        APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
        APMScreenViewReporter::sharedInstance()->resetForTesting(0);
        sim::useRealClock();
    }
    void drain() {
        for (int round = 0; round < 3; ++round)
            engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [] {});
    }
    // Delivery, de-duplication on the worker queue, reporting, the write path.
    void post(const std::vector<StoreTransaction>& transactions) {
        sim::postTransactions(transactions);
        drain();
        observer_->waitForAnswers();
    }
    // Called after the store's answer, or straight after post when the products are cached. The
    // reporter has to finish first, because its work is what puts the writes on the worker queue
    // that drain then waits for.
    void settle() {
        APMInAppPurchaseTransactionReporter::sharedInstance().waitForPendingWorkForTesting();
        drain();
    }
    // Reads the raw events on the worker queue in order of rowid, so index 0 is the purchase
    // written first. Other kinds of event share the table and are skipped by name.
    std::vector<APMEventParameters> storedPurchases() {
        std::vector<APMEventParameters> out;
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [&] {
            auto rows = engine_->database()->store().recordsForQuery(
                "SELECT rowid, * FROM raw_events ORDER BY rowid", Array{});
            ASSERT_TRUE(rows);
            for (const auto& row : *rows) {
                auto decoded = engine_->database()->rawEventDataFromDictionary(row);
                ASSERT_TRUE(decoded);
                if (decoded->rawEvent().name() == "_iap")
                    out.push_back(decoded->rawEvent().parameters());
            }
        });
        return out;
    }
    // Returns nothing when the attribute does not exist, which keeps "never written" apart from a
    // stored 0.
    std::optional<int64_t> lifetimeValue(const std::string& name) {
        std::optional<int64_t> value;
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [&] {
            if (auto attribute = engine_->database()->userAttributeWithName(name))
                value = attribute->value().int64Value();
        });
        return value;
    }

    MeasurementTempHome home_;
    std::shared_ptr<APMMeasurement> engine_;
    std::shared_ptr<FilteringObserver> observer_;
};

TEST_F(InAppPurchaseEndToEndTest, EachPurchaseIsStoredOnceWithItsValue) {
    APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(
        Dictionary{{"screen_name", "Shop"}}, sim::wallClockSeconds());
    // The screen has to be in place before the purchases are posted, because the events take its
    // name and identifier.
    APMScreenViewReporter::sharedInstance()->waitForPendingWorkForTesting();

    post({purchase("T-1", "gems", 3), purchase("0000-0000", "gems")});
    ASSERT_EQ(sim::pendingProductRequests(), 1u);
    ASSERT_TRUE(sim::answerProductRequest({kGems}, {}));
    settle();
    // The same purchase again (another delivery by the store), and the one
    // without a usable identifier, which cannot be told apart from a new one.
    post({purchase("T-1", "gems", 3), purchase("0000-0000", "gems")});
    settle();

    const auto stored = storedPurchases();
    // One event for T-1 and two for "0000-0000", which has no fingerprint to be recognized by.
    ASSERT_EQ(stored.size(), 3u);
    const APMEventParameters& first = stored[0];
    EXPECT_EQ(first.at("product_id").stringValue(), "gems");
    EXPECT_EQ(first.at("price").int64Value(), 990000);
    EXPECT_EQ(first.at("value").int64Value(), 2970000);
    EXPECT_EQ(first.at("quantity").int64Value(), 3);
    EXPECT_EQ(first.at("currency").stringValue(), "USD");
    EXPECT_EQ(first.at("product_name").stringValue(), "Gem pack");
    // Reported events carry the screen they happened on.
    EXPECT_EQ(first.at("_sn").stringValue(), "Shop");
    EXPECT_EQ(first.at("_si").int64Value(), 71);
    for (const auto& other : {stored[1], stored[2]})
        EXPECT_EQ(other.at("value").int64Value(), 990000);
    // The lifetime value adds up the stored events of one currency: 2970000 + 990000 + 990000 =
    // 4950000. Counting the repeated T-1 would add another 2970000.
    EXPECT_EQ(lifetimeValue("_ltv_USD"), 2970000 + 2 * 990000);
    EXPECT_TRUE(logged(23141));  // the repeated purchase
}

TEST_F(InAppPurchaseEndToEndTest, LifetimeValueStopsAtTheLimitAndPurchasesAreStillStored) {
    // The identifiers differ, so both purchases pass the filter. Each one's value is already
    // clamped to kMax, and adding the second to the first would overflow unless the sum is clamped
    // too.
    post({purchase("Big-1", "vault", 1000000), purchase("Big-2", "vault", 1000000)});
    ASSERT_TRUE(sim::answerProductRequest({{"vault", 1e13, std::string("EUR"), {}}}, {}));
    settle();
    const auto stored = storedPurchases();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& parameters : stored) EXPECT_EQ(parameters.at("value").int64Value(), kMax);
    EXPECT_EQ(lifetimeValue("_ltv_EUR"), kMax);
}

}  // namespace
