/*
 * Tests the measurement engine, mostly by starting it on a temporary home directory and then
 * checking its state, its database and the numbered lines it logs to the monitor. A test usually
 * puts its inputs into the facade, the persisted settings or the identity, builds an engine, waits
 * for the worker queue and only then checks. That order matters, because the start runs as blocks
 * on the worker queue and reads what was stored beforehand. The facade, monitor, settings and
 * clock are shared by the whole process, so the fixture sets up or restores much of this around
 * each test. Smaller tests cover the scheduler, the alarm, the bundle index and the parsing of
 * options without starting an engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMAppMetadata.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPBCells.h"
#include "services/measurement/APMPBMessage.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"
#include "services/util/ZVUSQLite.h"

namespace {

// Engines from make() get this ID. Tests that also store it in the identity or the persisted
// settings do so to rule out an app ID change as the reason for a wipe.
constexpr const char* kAppID = "1:100000000001:ios:0000000000000000";

using measurement_test::logged;

// Narrowed to int so that EXPECT_EQ can compare it with plain literals without a signedness or
// width mismatch.
int count(long long code) {
    return static_cast<int>(measurement_test::loggedCount(code));
}

// Records the deferred-collection values the engine writes (the
// first-open report clears the value again).
class RecordingFacade : public APMMeasurementFacade {
  public:
    // A clearing call (nullopt) is forwarded but not recorded, so `written` holds real values
    // only. A value that is not an integer is recorded as -1, which no case expects.
    void setDeferredAnalyticsCollection(const std::optional<Value>& value) override {
        if (value) written.push_back(value->asInt().value_or(-1));
        APMMeasurementFacade::setDeferredAnalyticsCollection(value);
    }
    std::vector<long long> written;
};

// Owns the engine of the running test and brings the process-wide state back to a known point
// between tests. Tests that need several engines release engine_ themselves before each new
// make().
class EngineCoreTest : public ::testing::Test {
  protected:
    // The clock is switched before any engine exists, so timers armed later follow
    // sim::advanceClock. The monitor outlives a single test, and leftover lines would upset the
    // checks that count them.
    void SetUp() override {
        sim::useVirtualClock();
        facade_ = std::make_shared<APMMeasurementFacade>();
        APMMeasurement::setFacade(facade_);
        APMMeasurement::monitor().clearLines();
    }
    // Queued blocks are drained while the engine and the facade are still in place, and the engine
    // is released before the facade is removed. Tests without an engine skip the drain, which
    // would dereference a null engine_. Both limits go back to their defaults because some tests
    // shrink them.
    void TearDown() override {
        if (engine_) drain();
        engine_.reset();
        APMMeasurement::resetSharedInstanceForTesting();
        APMMeasurement::setFacade(nullptr);
        APMMeasurement::setDatabaseBusyTimeoutForTesting(
            ZVUSQLiteDatabase::kDefaultBusyTimeoutMilliseconds);
        APMMeasurement::setMaxEventsHeldUntilStartForTesting(kAPMMaxEventsHeldUntilStart);
        sim::useRealClock();
    }

    // Returns before the start has finished: callers need drain() before they look at components.
    // The settings come from the shared instance, so whatever a test stored there earlier takes
    // part in the start. The alarm is given the scheduler's own worker queue, so timer work and
    // engine work share one queue.
    std::shared_ptr<APMMeasurement> make(
        bool enabled = true, bool deactivated = false,
        const std::string& databaseName = APMDatabase::kDefaultName) {
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine_ = APMMeasurement::initWithDatabaseName(
            databaseName, APMPersistedConfig::sharedInstance(), scheduler, std::move(alarm), kAppID,
            enabled, deactivated, std::nullopt);
        return engine_;
    }
    // Blocks may schedule further blocks (a failed start schedules a
    // disable): wait a few rounds.
    void drain() {
        // An empty synchronous block returns once the blocks queued ahead of it have run. One
        // round would miss a block that was queued by another block; three rounds cover short
        // chains of them.
        for (int round = 0; round < 3; ++round)
            engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [] {});
    }
    // Runs the block on the worker queue and waits for it, so locals captured by reference can be
    // read right afterwards. Do not nest it: a synchronous dispatch from the worker queue is
    // refused and its block does not run.
    void onWorker(const std::function<void()>& block) {
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }

    // Declared first, so it is destroyed last: the directory outlives the facade and engine
    // pointers below.
    MeasurementTempHome home_;
    std::shared_ptr<APMMeasurementFacade> facade_;
    std::shared_ptr<APMMeasurement> engine_;
};

TEST_F(EngineCoreTest, AnEmptyAppIDGivesNoEngineAndIsNotRetried) {
    APMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
    EXPECT_FALSE(APMMeasurement::hasSharedInstance());
    EXPECT_TRUE(logged(23170));
    // A valid ID no longer helps after the failed first call. The first attempt settles the
    // outcome, and sharedInstance() keeps returning null.
    APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
    EXPECT_FALSE(APMMeasurement::hasSharedInstance());
    EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
}

// A stored 0 leaves the decision to the app's switch, 1 turns collection on and 2 turns it off
// whatever the switch says. Deactivation beats both: stored 1 with the switch on still gives a
// disabled engine. The stored value 3 is tried with the switch off and must not enable anything.
TEST_F(EngineCoreTest, TheStoredChoiceAndTheDeactivationDecideTheStart) {
    struct Case {
        int64_t stored;
        bool appSwitch;
        bool deactivated;
        bool enabled;
    };
    const Case cases[] = {
        {0, true, false, true},  {0, false, false, false}, {1, false, false, true},
        {2, true, false, false}, {1, true, true, false},   {3, false, false, false},
    };
    for (const Case& c : cases) {
        APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.stored);
        make(c.appSwitch, c.deactivated);
        // Checked before drain() because this value is fixed during initialization, while the two
        // checks after drain() depend on blocks that the worker queue has to run first.
        EXPECT_EQ(engine_->wasEnabledDuringInitialization(), c.enabled) << c.stored;
        drain();
        EXPECT_EQ(engine_->isEnabled(), c.enabled) << c.stored;
        EXPECT_EQ(engine_->didInitializeComponents(), c.enabled) << c.stored;
        // Without this the old engine would live until make() assigns the new one, so two engines
        // would exist at once over the same database name and settings.
        engine_.reset();
    }
}

// The refusal must leave no trace besides the line: no components are opened, and no deferred
// collection value is stored, although an ordinary first switch would store one.
TEST_F(EngineCoreTest, EnablingADeactivatedEngineOnlyLogs) {
    make(true, true);
    engine_->setEnabled(true);
    drain();
    EXPECT_TRUE(logged(23206));
    EXPECT_FALSE(engine_->isEnabled());
    EXPECT_FALSE(engine_->didInitializeComponents());
    EXPECT_FALSE(facade_->deferredAnalyticsCollection());
}

// With nothing stored, a start with collection off writes 1 and a start with it on writes 0. Once
// a value exists the start writes none, even where it disagrees with the switch, as in the row
// with 1 stored and collection on.
TEST_F(EngineCoreTest, TheFirstSwitchStoresTheDeferredCollectionValueOnce) {
    struct Case {
        std::optional<long long> stored;
        bool enable;
        std::vector<long long> written;
    };
    const Case cases[] = {
        {std::nullopt, false, {1}},
        {std::nullopt, true, {0}},
        {1, true, {}},
        {0, false, {}},
    };
    for (const Case& c : cases) {
        auto recording = std::make_shared<RecordingFacade>();
        APMMeasurement::setFacade(recording);
        // The qualified call goes straight to the base class, past the recording override, so the
        // seeded value does not show up in `written`.
        if (c.stored)
            recording->APMMeasurementFacade::setDeferredAnalyticsCollection(Value(*c.stored));
        make(c.enable);
        drain();
        EXPECT_EQ(recording->written, c.written) << c.enable;
        engine_.reset();
    }
}

// Two things can cause a wipe: an unfinished earlier reset or a change of identifiers. With equal
// identifiers a retry count of 3 still wipes while 10 does not, so retries are bounded. Otherwise
// an identifier that differs from its stored counterpart wipes, and having nothing stored does
// not, which keeps a first launch from wiping.
TEST_F(EngineCoreTest, WipeDecisions) {
    using S = std::optional<std::string>;
    struct Case {
        const char* label;
        long long retries;
        S appID, g, a, pg, pa;
        bool wipe;
    };
    const S none;
    const Case cases[] = {
        {"retry pending", 3, "x", "G", none, "G", none, true},
        {"retries used up", 10, "x", "G", none, "G", none, false},
        {"same service ID", 0, "x", "G", none, "G", none, false},
        {"service ID changed", 0, "x", "G", none, "G2", none, true},
        {"ad ID only before, service now", 0, "x", "G", none, none, "A", true},
        {"ad ID changed", 0, "x", "G", "A2", none, "A", true},
        {"ad ID kept", 0, "x", "G", "A", none, "A", false},
        {"service ID gone, ad ID came", 0, "x", none, "A", "G", none, true},
        {"nothing stored", 0, "x", "G", "A", none, none, false},
        {"app ID differs from stored ad ID", 0, "x", none, none, none, "A", true},
        {"app ID is the stored ad ID", 0, "A", none, none, none, "A", false},
        {"empty counts as none", 0, "x", "", "", "G", "", false},
    };
    for (const Case& c : cases) {
        // The decision is a static call without a retry argument; it takes the count from the
        // installed facade, so no engine is needed here.
        facade_->setResetRetryCount(c.retries);
        EXPECT_EQ(APMMeasurement::shouldWipeDataWithAppID(c.appID, c.g, c.a, c.pg, c.pa), c.wipe)
            << c.label;
    }
}

// A user attribute written before the start serves as the marker: it must survive when the stored
// app ID matches and be gone when it belongs to another app.
TEST_F(EngineCoreTest, AnotherAppsDataIsWipedAtStart) {
    struct Case {
        const char* storedServiceID;
        bool wiped;
    };
    // The current ID is the same in both rounds; only the persisted one changes, so it alone
    // decides the result.
    APMIdentity::sharedInstance()->setAppIDFromRUV(std::string(kAppID));
    for (const Case& c : {Case{kAppID, false}, Case{"1:200000000002:ios:1111111111111111", true}}) {
        APMMeasurement::monitor().clearLines();
        auto persisted = APMPersistedConfig::sharedInstance();
        {
            // Opened in its own scope so that this handle is released before the engine opens the
            // same database.
            auto database = APMDatabase::initWithDatabaseName(APMDatabase::kDefaultName, persisted);
            ASSERT_TRUE(database);
            auto attribute =
                APMUserAttribute::initWithOrigin("app", "level", APMValue::initWithInt64(3), 1);
            ASSERT_TRUE(database->updateUserAttribute(*attribute));
        }
        persisted->setAppIDFromRUV(std::string(c.storedServiceID));
        make(true);
        drain();
        ASSERT_TRUE(engine_->didInitializeComponents());
        bool kept = false;
        onWorker([&] {
            kept = engine_->database()->containsUserAttributeWithName("level").value_or(false);
        });
        EXPECT_EQ(kept, !c.wiped) << c.storedServiceID;
        EXPECT_EQ(logged(23171), c.wiped) << c.storedServiceID;
        EXPECT_EQ(facade_->resetRetryCount(), 0);
        // Whichever ID was stored, the start leaves the current one behind, so the next start sees
        // no change and does not wipe again.
        EXPECT_EQ(persisted->appIDFromRUV(), std::string(kAppID));
        engine_.reset();
    }
}

// Source 100 means that nothing has been chosen yet, and a lower number is more important when
// compared with the settings in force: 10 stays although start-up settings (40) are on offer.
// Between the two copies waiting in the facade the numbers do not decide: start-up settings are
// taken before the third-party copy, giving 40 and not 10.
TEST_F(EngineCoreTest, ProspectiveConsentPrefersTheMostImportantSource) {
    const Dictionary denied{{"analytics_storage", "denied"}};
    const Dictionary granted{{"ad_storage", "granted"}};
    struct Case {
        const char* label;
        std::optional<Dictionary> current;
        int64_t currentSource;
        std::optional<Dictionary> start;
        std::optional<Dictionary> thirdParty;
        std::optional<Dictionary> result;
        int64_t source;
    };
    const Case cases[] = {
        {"nothing anywhere", std::nullopt, 100, std::nullopt, std::nullopt, std::nullopt, 100},
        {"start-up settings", std::nullopt, 100, granted, std::nullopt, granted, 40},
        {"a third-party call", std::nullopt, 100, std::nullopt, denied, denied, 10},
        {"start-up settings beat a stored third-party copy", std::nullopt, 100, granted, denied,
         granted, 40},
        {"a more important source stays", denied, 10, granted, std::nullopt, denied, 10},
    };
    for (const Case& c : cases) {
        APMConsentSettingsUtil::setConsentSettings(c.current);
        APMConsentSettingsUtil::setConsentSource(c.currentSource);
        facade_->setConsentSettings1PStart(c.start);
        facade_->setConsentSettings3P(c.thirdParty);
        APMMeasurement::setProspectiveConsentSettings();
        EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), c.result) << c.label;
        EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.source) << c.label;
    }
    // The settings are static and outlive the fixture, so the last row's denial is removed here
    // before it can reach a later test.
    APMConsentSettingsUtil::setConsentSettings(std::nullopt);
}

TEST_F(EngineCoreTest, AWithdrawnConsentResetsAtStartAndTheChosenIdentifierIsTaken) {
    struct Case {
        bool deferredReset;
        std::optional<std::string> identifierAfterReset;
        bool wiped;
    };
    const Case cases[] = {
        {false, std::nullopt, false},
        {true, std::nullopt, true},
        {false, "chosen-at-reset", false},
    };
    APMIdentity::sharedInstance()->setAppIDFromRUV(std::string(kAppID));
    APMPersistedConfig::sharedInstance()->setAppIDFromRUV(std::string(kAppID));
    for (const Case& c : cases) {
        APMMeasurement::monitor().clearLines();
        facade_->setDeferredResetOnDeniedConsent(c.deferredReset);
        facade_->setAppInstanceIDAfterReset(c.identifierAfterReset);
        make(true);
        drain();
        ASSERT_TRUE(engine_->didInitializeComponents());
        EXPECT_EQ(logged(23171), c.wiped) << c.deferredReset;
        // Both requests are used up by the start, whether or not they were set. Left in place, the
        // reset would wipe again at the next launch.
        EXPECT_FALSE(facade_->deferredResetOnDeniedConsent());
        EXPECT_FALSE(facade_->appInstanceIDAfterReset());
        if (c.identifierAfterReset) {
            EXPECT_EQ(APMIdentity::sharedInstance()->appInstanceID(), c.identifierAfterReset);
        }
        engine_.reset();
    }
}

TEST_F(EngineCoreTest, AStartOpensTheComponentsOnce) {
    make(true);
    drain();
    ASSERT_TRUE(engine_->didInitializeComponents());
    EXPECT_TRUE(engine_->isEnabled());
    EXPECT_TRUE(logged(23016));
    EXPECT_TRUE(logged(23012));
    // Compares instances, not contents: the static accessor must hand out the very object this
    // engine owns.
    EXPECT_EQ(APMRemoteConfig::engineInstance(), engine_->remoteConfigInstance());
    EXPECT_EQ(engine_->identity(), APMIdentity::sharedInstance());
    EXPECT_TRUE(APMIsExcludedFromBackup(
        std::filesystem::path(APMMeasurementDirectoryPath(APMDatabase::kDefaultName))
            .parent_path()
            .string()));
    // Disabling keeps the components; enabling again does not start them anew.
    engine_->setEnabled(false);
    engine_->setEnabled(true);
    drain();
    EXPECT_EQ(count(23016), 1);
    EXPECT_TRUE(logged(23013));
}

// A damaged file costs its data but not the start: the engine says so.
TEST_F(EngineCoreTest, ADamagedDatabaseIsMadeAnewAndTheStartSaysSo) {
    const std::string path = APMMeasurementDirectoryPath(APMDatabase::kDefaultName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // SQLite files begin with a fixed header, so 8192 bytes of 'x' cannot be opened as a database.
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the engine starts.
    std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
    make(true);
    drain();
    ASSERT_TRUE(engine_->didInitializeComponents());
    EXPECT_TRUE(logged(34023));
    EXPECT_TRUE(logged(23241));
    // The damaged file is set aside under a new name and not deleted, so its content stays
    // available.
    EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
}

TEST_F(EngineCoreTest, AFailedStartSwitchesCollectionOffAndIsRetried) {
    // The start fails with this database name. The block that then switches collection off is
    // queued by the failing start itself, which is why drain() needs more than one round before
    // isEnabled() is false.
    make(true, false, "");
    drain();
    EXPECT_TRUE(logged(23011));
    EXPECT_FALSE(engine_->isEnabled());
    EXPECT_FALSE(engine_->didInitializeComponents());
    engine_->setEnabled(true);
    drain();
    EXPECT_EQ(count(23011), 2);
}

// Another connection holds the file through the start: the start is tried
// again, less often each time, and the events logged meanwhile wait in
// memory, up to a bound past which each is refused with a line.
TEST_F(EngineCoreTest, ABusyDatabaseAtStartIsOpenedWhenTheLockEnds) {
    // Shortened before make(), so each attempt against the locked file gives up after 20 ms and
    // not after the default timeout.
    APMMeasurement::setDatabaseBusyTimeoutForTesting(20);
    // Each event held is written once the start succeeds: a small bound
    // keeps the test short.
    constexpr std::size_t kHeld = 20;
    APMMeasurement::setMaxEventsHeldUntilStartForTesting(kHeld);
    const std::string path = APMMeasurementDirectoryPath(APMDatabase::kDefaultName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    // An exclusive transaction keeps other connections from writing until the COMMIT further down.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    make(true);
    drain();
    EXPECT_FALSE(engine_->didInitializeComponents());
    EXPECT_TRUE(engine_->isEnabled());
    EXPECT_FALSE(logged(23011));
    EXPECT_EQ(count(23246), 1);

    const auto event =
        *APMEvent::initWithOrigin("app", true, "held", sim::wallClockSeconds(), 0, {});
    constexpr int kRefused = 3;
    onWorker([&] {
        for (std::size_t i = 0; i < kHeld + kRefused; ++i) engine_->handleEventOnWorkerQueue(event);
    });
    EXPECT_EQ(count(23247), kRefused);
    EXPECT_FALSE(logged(23049));

    // Still locked at the first retry: the next wait is longer.
    sim::advanceClock(sim::seconds(kAPMStartRetryFirstDelay));
    drain();
    EXPECT_EQ(count(23246), 2);
    EXPECT_FALSE(engine_->didInitializeComponents());
    // The same delay once more brings no third attempt, so the count stays at 2. This is what
    // shows that the second wait is longer than the first.
    sim::advanceClock(sim::seconds(kAPMStartRetryFirstDelay));
    drain();
    EXPECT_EQ(count(23246), 2);

    ASSERT_TRUE(other.exec("COMMIT"));
    other.close();
    // Two first delays have now passed since the second attempt, and the start must have been
    // retried by then. The lock has to be released before the clock moves, or this attempt would
    // be busy too.
    sim::advanceClock(sim::seconds(kAPMStartRetryFirstDelay));
    drain();
    ASSERT_TRUE(engine_->didInitializeComponents());
    EXPECT_FALSE(logged(23011));
    long long held = -1;
    onWorker([&] {
        auto rows = engine_->database()->store().numberForQuery(
            "SELECT count(*) FROM raw_events WHERE name = 'held'", {});
        // An ASSERT inside a lambda leaves only the lambda. `held` then keeps its -1, so the
        // comparison below fails as well.
        ASSERT_TRUE(rows);
        held = rows->asInt().value_or(-1);
    });
    EXPECT_EQ(held, static_cast<long long>(kHeld));
}

// Another connection takes the file once the engine runs: the events logged
// meanwhile wait in memory, in order, and are stored once the lock ends;
// past the bound each is refused with a line naming it.
TEST_F(EngineCoreTest, EventsLoggedWhileAnotherProcessLocksTheDatabaseAreStoredAfterIt) {
    APMMeasurement::setDatabaseBusyTimeoutForTesting(20);
    constexpr std::size_t kHeld = 5;
    // The bound set here also applies to an engine that is already running, not only to events
    // that arrive before the start.
    APMMeasurement::setMaxEventsHeldUntilStartForTesting(kHeld);
    make(true);
    drain();
    ASSERT_TRUE(engine_->didInitializeComponents());
    const std::string path = APMMeasurementDirectoryPath(APMDatabase::kDefaultName);
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    const auto event =
        *APMEvent::initWithOrigin("app", true, "locked", sim::wallClockSeconds(), 0, {});
    constexpr int kRefused = 2;
    std::size_t waiting = 0;
    // Seven events are written against the lock: five are kept in memory and two are refused. The
    // number waiting is read in the same block, before a retry can run on this queue.
    onWorker([&] {
        for (std::size_t i = 0; i < kHeld + kRefused; ++i)
            engine_->writeFilteredEventOnWorkerQueue(event);
        waiting = engine_->heldEventCountForTesting();
    });
    EXPECT_EQ(waiting, kHeld);
    EXPECT_EQ(count(23251), kRefused);
    for (const auto& line : APMMeasurement::monitor().lines())
        if (line.messageCode == 23251) {
            ASSERT_FALSE(line.contexts.empty());
            // The refused event's name is the first context value of the line, so the log tells
            // which event was lost.
            EXPECT_EQ(line.contexts.front(), Value("locked"));
        }

    // Still locked at the first retry: nothing is lost.
    sim::advanceClock(sim::seconds(kAPMStartRetryFirstDelay));
    drain();
    onWorker([&] { waiting = engine_->heldEventCountForTesting(); });
    EXPECT_EQ(waiting, kHeld);

    ASSERT_TRUE(other.exec("COMMIT"));
    other.close();
    // Moves by the longest delay so that the next retry falls due however far the wait has grown
    // after the busy attempts.
    sim::advanceClock(sim::seconds(kAPMStartRetryLongestDelay));
    drain();
    long long stored = -1;
    onWorker([&] {
        waiting = engine_->heldEventCountForTesting();
        auto rows = engine_->database()->store().numberForQuery(
            "SELECT count(*) FROM raw_events WHERE name = 'locked'", {});
        ASSERT_TRUE(rows);
        stored = rows->asInt().value_or(-1);
    });
    // Both numbers are needed: an empty queue alone could mean dropped events, and five rows alone
    // could leave copies in memory to be written twice.
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(stored, static_cast<long long>(kHeld));
}

TEST_F(EngineCoreTest, WorkerMethodsOnTheMainThreadLogTheirNameAndStillRun) {
    ASSERT_TRUE(NSThread::isMainThread());
    // The check reports and returns false but does not stop its caller; from a background queue it
    // returns true and logs nothing.
    EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName("someMethod"));
    ASSERT_EQ(count(30001), 1);
    EXPECT_NE(APMMeasurement::monitor().lines().back().message.find("someMethod"),
              std::string::npos);
    EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
    EXPECT_NE(APMMeasurement::monitor().lines().back().message.find("<empty method name>"),
              std::string::npos);
    // This local hides the fixture's onWorker() for the rest of the test.
    bool onWorker = false;
    auto other = DispatchQueue::create("other");
    other->async([&] { onWorker = APMScheduler::checkOnBackgroundThreadWithMethodName("x"); });
    // Waits for the block queued just before, so the flag is set before it is read.
    other->sync([] {});
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(count(30001), 2);

    make(false);
    drain();
    APMMeasurement::monitor().clearLines();
    EXPECT_TRUE(engine_->wipeoutAnalyticsDataAndResetComponents());
    EXPECT_TRUE(logged(30001));
    EXPECT_TRUE(logged(23171));
}

// Uses a scheduler of its own. Each row lists the complete sequence of codes, so an extra, missing
// or reordered line fails it; a throwing synchronous block, for instance, gives 30003 and then
// 30004.
TEST_F(EngineCoreTest, SchedulerFailuresAreLoggedAndTheQueueGoesOn) {
    APMScheduler scheduler("scheduler-test");
    auto& queue = *scheduler.workerQueue();
    struct Case {
        const char* label;
        std::function<void()> run;
        std::vector<long long> codes;
    };
    bool ranAfter = false;
    const Case cases[] = {
        {"nil async", [&] { scheduler.scheduleOnWorkerQueueBlockID("a", nullptr); }, {30005}},
        {"nil sync", [&] { scheduler.dispatchSyncOnWorkerQueueBlockID("b", nullptr); }, {30002}},
        {"throwing async",
         [&] {
             scheduler.scheduleOnWorkerQueueBlockID("c", [] { throw std::runtime_error("boom"); });
             // Queued behind the throwing block, so it runs only if the exception did not stop the
             // queue.
             scheduler.scheduleOnWorkerQueueBlockID("d", [&] { ranAfter = true; });
             // Asynchronous failures are logged from the queue; waiting here makes sure the line
             // is there before the codes are collected.
             queue.sync([] {});
         },
         {30000}},
        {"throwing sync",
         [&] {
             scheduler.dispatchSyncOnWorkerQueueBlockID("e",
                                                        [] { throw std::runtime_error("boom"); });
         },
         {30003, 30004}},
        {"sync from the worker queue",
         [&] {
             bool inner = false;
             scheduler.dispatchSyncOnWorkerQueueBlockID("f", [&] {
                 // Waiting on the queue one is already running on would deadlock, so the inner
                 // call is refused with 30004 and its block is skipped. The outer call completes
                 // normally and adds no line.
                 scheduler.dispatchSyncOnWorkerQueueBlockID("g", [&] { inner = true; });
             });
             EXPECT_FALSE(inner);
         },
         {30004}},
    };
    for (const Case& c : cases) {
        APMMeasurement::monitor().clearLines();
        c.run();
        std::vector<long long> codes;
        for (const auto& line : APMMeasurement::monitor().lines())
            codes.push_back(line.messageCode);
        EXPECT_EQ(codes, c.codes) << c.label;
    }
    EXPECT_TRUE(ranAfter);
}

TEST_F(EngineCoreTest, AlarmFiresOnceAndArmingAgainReplacesIt) {
    auto queue = DispatchQueue::create("alarm-test");
    APMAlarm alarm(queue, "");
    EXPECT_EQ(alarm.name(), "Timer");
    // Moving the clock makes the timer due; the empty synchronous block then waits for what the
    // alarm has put on its queue.
    auto settle = [&](double seconds) {
        sim::advanceClock(sim::seconds(seconds));
        queue->sync([] {});
    };
    std::vector<std::string> fired;

    alarm.cancel();  // idle: nothing to say
    EXPECT_TRUE(APMMeasurement::monitor().lines().empty());
    // A null block is refused with a line and must not leave a timer behind.
    alarm.runAfterDelay(1, nullptr);
    EXPECT_TRUE(logged(2000));
    EXPECT_FALSE(alarm.hasActiveTimer());

    const double now = sim::wallClockSeconds();
    alarm.runAfterDelay(10, [&] { fired.push_back("first"); });
    EXPECT_TRUE(alarm.hasActiveTimer());
    // An exact comparison of doubles works because virtual time stands still between reading `now`
    // and arming the alarm.
    EXPECT_EQ(alarm.scheduledTimestamp(), now + 10);
    alarm.runAfterDelay(20, [&] { fired.push_back("second"); });
    EXPECT_EQ(count(2003), 1);
    EXPECT_EQ(alarm.scheduledTimestamp(), now + 20);
    // 15 seconds is past the first alarm's 10 but short of the second's 20, so a first alarm that
    // was still armed would show up here. The next 10 bring the total to 25 and fire the second.
    settle(15);
    EXPECT_TRUE(fired.empty());
    settle(10);
    EXPECT_EQ(fired, std::vector<std::string>{"second"});
    EXPECT_TRUE(logged(2001));
    EXPECT_FALSE(alarm.hasActiveTimer());
    EXPECT_FALSE(alarm.scheduledTimestamp());

    alarm.runAfterDelay(5, [&] { fired.push_back("cancelled"); });
    alarm.cancel();
    EXPECT_FALSE(alarm.scheduledTimestamp());
    // Goes past the 5 second delay, so a timer that survived cancel() would have added to the
    // list.
    settle(10);
    EXPECT_EQ(fired, std::vector<std::string>{"second"});
    EXPECT_EQ(count(2004), 0);
}

TEST_F(EngineCoreTest, BundleIndexRefusesNegativeAndWrapsAtTheTop) {
    EXPECT_FALSE(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
    EXPECT_TRUE(logged(4000));
    struct Case {
        int32_t from;
        int32_t to;
        bool logs;
    };
    const Case cases[] = {
        {0, 1, false},
        {41, 42, false},
        {std::numeric_limits<int32_t>::max() - 1, std::numeric_limits<int32_t>::max(), false},
        {std::numeric_limits<int32_t>::max(), 0, true},
    };
    for (const Case& c : cases) {
        APMMeasurement::monitor().clearLines();
        auto metadata = APMAppMetadata::initWithLastBundleIndex(c.from, 1, 2);
        ASSERT_TRUE(metadata);
        metadata->incrementLastBundleIndex();
        EXPECT_EQ(metadata->lastBundleIndex(), c.to) << c.from;
        EXPECT_EQ(logged(4001), c.logs) << c.from;
    }
}

// The clock adds up over the rows: the configuration is one day old, then seven, then still seven,
// because the ignored refresh of the second row leaves it as it was.
TEST_F(EngineCoreTest, BecomingActiveRefreshesAWeekOldConfigurationUnlessAnUploadIsPending) {
    make(true);
    drain();
    ASSERT_TRUE(engine_->didInitializeComponents());
    // Installs a configuration now, so that its age starts at this point of virtual time. The
    // check after the block shows that it took effect: the setting's "1" reads back as true.
    onWorker([&] {
        auto config = APMPBMeasurementConfig::make();
        APMPBSetString(config.get(), 1, Value(kAppID));
        auto setting = APMPBSetting::make();
        APMPBSetString(setting.get(), 0, Value("measurement.upload.blacklist_internal"));
        APMPBSetString(setting.get(), 1, Value("1"));
        APMPBSetArray(config.get(), 3, std::vector<APMPBObject>{APMPBObject(setting)});
        ASSERT_TRUE(engine_->remoteConfigInstance()->updateMeasurementConfig(config));
    });
    ASSERT_TRUE(APMMeasurement::remoteConfig()->blocklistInternal());
    struct Case {
        double advance;
        bool pending;
        bool ignored;
    };
    const Case cases[] = {
        {86400, true, false},     // a day old: nothing to do
        {6 * 86400, true, true},  // a week: refresh, but an upload is in flight
        {0, false, false},        // a week, nothing in flight: refresh
    };
    for (const Case& c : cases) {
        APMMeasurement::monitor().clearLines();
        sim::advanceClock(sim::seconds(c.advance));
        engine_->setIsNetworkRequestPending(c.pending);
        NSNotificationCenter::defaultCenter()->postNotificationName(
            "NSApplicationDidBecomeActiveNotification");
        drain();
        EXPECT_EQ(logged(23143), c.ignored) << c.advance;
    }
}

TEST_F(EngineCoreTest, ResigningActiveWritesTheSettings) {
    make(true);
    drain();
    // The count belongs to the shared settings and already includes writes made during the start,
    // so only the difference matters.
    const int before = APMPersistedConfig::sharedInstance()->synchronizeCount();
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    // Written before the notification returns; the upload it schedules may
    // write once more when it finds nothing to send.
    EXPECT_GE(APMPersistedConfig::sharedInstance()->synchronizeCount(), before + 1);
    EXPECT_TRUE(logged(23144));
    drain();
}

TEST_F(EngineCoreTest, NetworkLogLevelsBecomeMonitorLevels) {
    // Pairs of network level and expected monitor level. 4, 6 and 7 keep their number, 3 becomes 1
    // and 5 becomes 3; the values outside that range, 0 and 9, fall back to 3.
    const std::pair<int, int> cases[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {0, 3}, {9, 3}};
    make(false);
    drain();
    for (const auto& [network, monitorLevel] : cases) {
        APMMeasurement::monitor().clearLines();
        engine_->networkLogWithLevel(network, 900001, "Network says", {});
        // An ASSERT, because the checks below index the first line and would read past the end if
        // nothing had been logged.
        ASSERT_EQ(APMMeasurement::monitor().lines().size(), 1u);
        EXPECT_EQ(APMMeasurement::monitor().lines()[0].level, monitorLevel) << network;
        EXPECT_EQ(APMMeasurement::monitor().lines()[0].messageCode, 900001);
    }
}

// An empty array is a valid choice and gives an empty list, whereas nullopt means the option was
// refused. One bad element refuses the whole array: "_valid" next to "9 invalid" or the number 3
// gives nullopt with 25035. A value that is no array gives 25034.
TEST_F(EngineCoreTest, SafelistOptionIsAnArrayOfValidNames) {
    struct Case {
        Value option;
        std::optional<std::vector<std::string>> result;
        long long code;
    };
    const Case cases[] = {
        {Value(Array{Value("_valid"), Value("other_one")}),
         std::vector<std::string>{"_valid", "other_one"}, 0},
        {Value(Array{}), std::vector<std::string>{}, 0},
        {Value("_valid"), std::nullopt, 25034},
        {Value(Array{Value("_valid"), Value("9 invalid")}), std::nullopt, 25035},
        {Value(Array{Value("_valid"), Value(3)}), std::nullopt, 25035},
    };
    for (const Case& c : cases) {
        APMMeasurement::monitor().clearLines();
        EXPECT_EQ(APMMeasurement::safelistedEventsFromOption(c.option), c.result);
        // Code 0 marks the rows that expect no complaint.
        EXPECT_EQ(logged(c.code), c.code != 0) << c.code;
    }
}

}  // namespace
