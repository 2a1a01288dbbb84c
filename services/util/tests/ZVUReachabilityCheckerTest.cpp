/*
 * Checks a reachability checker that turns network flags into a status and tells its delegate when
 * the status changes. Most tests swap the platform calls for a table of fake functions, which
 * count into one global record and keep the callback, so that flags() can deliver a report by
 * hand. The last test uses the platform service and pumps the main loop instead. Many checks read
 * the log, so SetUp opens the logger to Debug; it also replaces the global record, which the tests
 * would otherwise share.
 */
#include "platform/log/LogTesting.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"
#include "services/util/ZVUReachabilityChecker.h"

#include <gtest/gtest.h>

#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "services/util/ZVULogger.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

// A reachability service of our own: counts calls and can refuse them.
struct FakeService {
    // Each field has a default, so assigning a fresh FakeService puts the counts, refusals and
    // stored callback back at once.
    int creates = 0, callbacks = 0, schedules = 0, unschedules = 0, releases = 0;
    bool refuseCreate = false, refuseCallback = false;
    SCNetworkReachabilityCallBack callback = nullptr;
    void* info = nullptr;
};
FakeService fake;
// Only its address is used, as a handle that is not null. The fake functions never look at the
// handle they are given.
int handleStorage;

// The lambdas capture nothing, which lets them convert to plain function pointers, so what they
// record has to live in the global `fake`. Entries are matched by position: create, set callback,
// schedule, unschedule, release.
const ZVUReachabilityApi kFakeApi{
    [](CFAllocatorRef, const char*) -> SCNetworkReachabilityRef {
        ++fake.creates;
        return fake.refuseCreate ? nullptr
                                 : reinterpret_cast<SCNetworkReachabilityRef>(&handleStorage);
    },
    [](SCNetworkReachabilityRef, SCNetworkReachabilityCallBack cb,
       SCNetworkReachabilityContext* context) {
        ++fake.callbacks;
        // Stored even when the callback is about to be refused. flags() needs both the function
        // and the info pointer to act as the platform would.
        fake.callback = cb;
        fake.info = context->info;
        return !fake.refuseCallback;
    },
    [](SCNetworkReachabilityRef, CFRunLoopRef, CFRunLoopMode) {
        ++fake.schedules;
        return true;
    },
    [](SCNetworkReachabilityRef, CFRunLoopRef, CFRunLoopMode) {
        ++fake.unschedules;
        return true;
    },
    [](SCNetworkReachabilityRef) { ++fake.releases; },
};

struct Listener : NSObject, ZVUReachabilityDelegate {
    std::vector<ZVUReachabilityStatus> statuses;
    void reachability(ZVUReachabilityChecker& checker, ZVUReachabilityStatus status) override {
        // The checker must have stored the new status before it calls the delegate, so a delegate
        // that asks the checker gets the same answer as its argument.
        EXPECT_EQ(checker.reachabilityStatus(), status);
        statuses.push_back(status);
    }
};

class ReachabilityCheckerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::resetZVULoggerForTesting();
        ZVUSetLoggerLevel(ZVULoggerLevel::Debug);
        fake = FakeService();
    }
    void TearDown() override {
        // Clearing the flags can itself queue a report. Draining the main loop afterwards keeps it
        // from running in the middle of the next test.
        sim::setReachabilityFlags(std::nullopt);
        sim::MainLoop::runUntilIdle();
        sim::resetZVULoggerForTesting();
    }
    // Counts over everything captured since the test began, so the expected numbers are running
    // totals and not what the last step added.
    std::size_t logged(const std::string& fragment) {
        sim::flushZVULogger();
        std::size_t n = 0;
        for (const auto& line : capture_.lines()) n += line.find(fragment) != std::string::npos;
        return n;
    }
    std::shared_ptr<ZVUReachabilityChecker> makeFake() {
        auto checker =
            ZVUReachabilityChecker::initWithReachabilityDelegate(listener_, "example.com");
        // The table has to be set before start(), because a running checker refuses to change it.
        checker->setReachabilityApi(&kFakeApi);
        return checker;
    }
    // Works only after start() has registered a callback. The info pointer is a raw pointer to the
    // checker, so the checker must still be alive.
    void flags(SCNetworkReachabilityFlags f) { fake.callback(nullptr, f, fake.info); }

    sim::LogCapture capture_;
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

}  // namespace

TEST_F(ReachabilityCheckerTest, FlagsMapToStatuses) {
    auto checker = makeFake();
    const SCNetworkReachabilityFlags R = kSCNetworkReachabilityFlagsReachable,
                                     C = kSCNetworkReachabilityFlagsConnectionRequired,
                                     T = kSCNetworkReachabilityFlagsConnectionOnTraffic,
                                     D = kSCNetworkReachabilityFlagsConnectionOnDemand,
                                     I = kSCNetworkReachabilityFlagsInterventionRequired;
    struct Case {
        SCNetworkReachabilityFlags flags;
        ZVUReachabilityStatus status;
    };
    using S = ZVUReachabilityStatus;
    for (const Case& c :
         {Case{R, S::ReachableViaWifi}, Case{R | C, S::NotReachable},
          Case{R | C | D, S::ReachableViaWifi}, Case{R | C | T, S::ReachableViaWifi},
          Case{R | C | D | I, S::NotReachable}, Case{0, S::NotReachable},
          Case{C | T, S::NotReachable}}) {
        EXPECT_EQ(checker->statusForFlags(c.flags), c.status) << c.flags;
    }
    EXPECT_EQ(ZVUReachabilityStatusString(S::Unknown), "Reachability Unknown");
    EXPECT_EQ(ZVUReachabilityStatusString(S::NotReachable), "Not reachable");
    EXPECT_EQ(ZVUReachabilityStatusString(S::ReachableViaWifi), "Reachable via Wifi");
    EXPECT_EQ(ZVUReachabilityStatusString(S::ReachableViaCellular), "Reachable via Cellular Data");
    // A value outside the enumeration gives a text with its number, not an empty string.
    EXPECT_EQ(ZVUReachabilityStatusString(static_cast<S>(9)), "Invalid reachability status 9");
}

TEST_F(ReachabilityCheckerTest, CreationRefusesEmptyHostsAndForeignDelegates) {
    EXPECT_EQ(ZVUReachabilityChecker::initWithReachabilityDelegate(listener_, ""), nullptr);
    EXPECT_EQ(logged("[ZVUReachability][I-REA902001] Invalid host specified"), 1u);

    auto stranger = std::make_shared<NSObject>();
    // An object that does not implement the delegate interface is reported and dropped, but the
    // checker is still created. An empty host, by contrast, gives no checker at all.
    auto checker = ZVUReachabilityChecker::initWithReachabilityDelegate(stranger, "example.com");
    ASSERT_TRUE(checker);
    EXPECT_EQ(checker->reachabilityDelegate(), nullptr);
    EXPECT_EQ(
        logged("[I-NET902005] Reachability delegate doesn't conform to Reachability protocol."),
        1u);
    EXPECT_EQ(checker->reachabilityStatus(), ZVUReachabilityStatus::Unknown);
    EXPECT_EQ(checker->reachabilityApi(), ZVUDefaultReachabilityApi());
    EXPECT_FALSE(checker->isActive());
}

TEST_F(ReachabilityCheckerTest, StartRegistersOnceAndFailuresReleaseTheHandle) {
    auto checker = makeFake();
    EXPECT_TRUE(checker->start());
    // A second start() succeeds without creating or scheduling anything, yet it logs the
    // monitoring line again, hence the 2 below.
    EXPECT_TRUE(checker->start());
    EXPECT_EQ(fake.creates, 1);
    EXPECT_EQ(fake.schedules, 1);
    EXPECT_EQ(fake.info, checker.get());
    EXPECT_EQ(logged("[I-REA902003] Monitoring the network status"), 2u);

    // Swapping the table now would have stop() release a handle through functions that did not
    // create it. The setter keeps the fake table and logs an error.
    checker->setReachabilityApi(ZVUDefaultReachabilityApi());
    EXPECT_EQ(checker->reachabilityApi(), &kFakeApi);
    EXPECT_EQ(logged("[I-REA902000] Cannot change reachability API while reachability is running. "
                     "Call stop first."),
              1u);
    checker->stop();
    // The second stop() finds nothing running, so both counts below stay at 1.
    checker->stop();
    EXPECT_EQ(fake.unschedules, 1);
    EXPECT_EQ(fake.releases, 1);
    EXPECT_FALSE(checker->isActive());

    // With no handle created there is nothing to release, and this path does not log I-REA902002.
    fake.refuseCreate = true;
    EXPECT_FALSE(checker->start());
    EXPECT_EQ(logged("I-REA902002"), 0u);
    fake.refuseCreate = false;
    // Here the handle already exists when the callback is refused, so start() has to release it
    // before failing. That takes the release count from 1 to 2.
    fake.refuseCallback = true;
    EXPECT_FALSE(checker->start());
    EXPECT_EQ(fake.releases, 2);
    EXPECT_FALSE(checker->isActive());
    EXPECT_EQ(logged("[I-REA902002] Failed to start reachability handle"), 1u);
}

TEST_F(ReachabilityCheckerTest, DelegateHearsOnlyChangesAndAgainAfterARestart) {
    auto checker = makeFake();
    ASSERT_TRUE(checker->start());
    flags(kSCNetworkReachabilityFlagsReachable);
    // The flags differ from the last report but map to the same status, so the delegate is not
    // called. Three reports leave two entries, and the Connected line is logged once.
    flags(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);
    flags(0);
    EXPECT_EQ(listener_->statuses,
              (std::vector<ZVUReachabilityStatus>{ZVUReachabilityStatus::ReachableViaWifi,
                                                  ZVUReachabilityStatus::NotReachable}));
    EXPECT_EQ(logged("Network status has changed. Code:2, status:Connected"), 1u);
    EXPECT_EQ(logged("Network status has changed. Code:1, status:Disconnected"), 1u);

    checker->stop();
    EXPECT_EQ(checker->reachabilityStatus(), ZVUReachabilityStatus::Unknown);
    ASSERT_TRUE(checker->start());
    // NotReachable was also the last status before the stop. As stop() went back to Unknown, it
    // counts as a change again and becomes the third entry.
    flags(0);
    EXPECT_EQ(listener_->statuses.size(), 3u);

    // The checker does not keep its delegate alive, so dropping the fixture's pointer ends the
    // listener. Later reports must still update the status.
    listener_.reset();
    flags(kSCNetworkReachabilityFlagsReachable);  // delegate gone: nothing to call
    EXPECT_EQ(checker->reachabilityStatus(), ZVUReachabilityStatus::ReachableViaWifi);
}

TEST_F(ReachabilityCheckerTest, ThePlatformServiceReportsOnTheMainQueue) {
    // Set before start(), so the first pump already has a status to report: Unknown to
    // NotReachable is the first change.
    sim::setReachabilityFlags(0);
    auto checker = ZVUReachabilityChecker::initWithReachabilityDelegate(listener_, "example.com");
    ASSERT_TRUE(checker->start());
    EXPECT_TRUE(checker->isActive());
    sim::MainLoop::runUntilIdle();
    sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    // The loop is drained after each change, so one flag value is delivered before the next
    // replaces it.
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(listener_->statuses,
              (std::vector<ZVUReachabilityStatus>{ZVUReachabilityStatus::NotReachable,
                                                  ZVUReachabilityStatus::ReachableViaWifi}));
    checker.reset();  // released: later changes reach nobody
    sim::setReachabilityFlags(0);
    sim::MainLoop::runUntilIdle();
    // The listener is still alive, so an unchanged count shows that releasing a running checker
    // ends its reports without a call to stop().
    EXPECT_EQ(listener_->statuses.size(), 2u);
}
