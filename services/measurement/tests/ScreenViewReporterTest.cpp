/*
 * Drives the shared screen-view reporter on a virtual clock and checks the "_vs" events, instance
 * ids and engagement times that come out. Events reach the tests through the logger installed in
 * SetUp, which appends to events_ under mutex_; a session reporter, where a test makes one,
 * appends its own events to the same list. Tracking is asynchronous, so track() waits for the
 * reporter's pending work before a test reads events_. The reporter and the engine config are
 * shared by the whole process, so SetUp seeds the ids and TearDown resets both.
 */
#include "platform/dispatch/ClockTesting.h"
#include "services/measurement/APMScreenViewReporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMAdExposureReporter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/tests/LoggedEvents.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_config::makeConfig;
using measurement_config::Settings;

// The seed is counted up before use: after a reset to 500 the first accepted screen view gets 501
// and the second 502.
constexpr std::int64_t kSeed = 500;

using Logged = measurement_test::LoggedEvent;

using measurement_test::logged;

class ScreenViewTrackingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Time stands still until a test advances it, so timestamps can be compared exactly
        // instead of within a tolerance.
        sim::useVirtualClock();
        database_ = APMDatabase::initWithDatabaseName("screen-config.sql", nullptr);
        ASSERT_TRUE(database_);
        // With no settings given, the engagement options stay at their defaults until a test
        // configures its own.
        configure({});
        reporter().resetForTesting(kSeed);
        APMAdExposureReporter::sharedInstance()->resetForTesting();
        // The logger captures the fixture, so TearDown has to take it out again before the fixture
        // is destroyed. The lock covers calls that arrive on the reporter's queue while the test
        // thread reads or clears events_.
        APMSetReporterEventLogger([this](const std::string& origin, const std::string& name,
                                         const APMEventParameters& parameters, double timestamp) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, parameters, origin, timestamp});
        });
        // Cleared last, so that a line written during set-up cannot satisfy a later logged()
        // check.
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        // The session reporter goes first because its outlet calls back into this fixture.
        session_.reset();
        APMSetReporterEventLogger(nullptr);
        reporter().resetForTesting(0);
        APMRemoteConfig::setEngineInstance(nullptr);
        // Work still queued on the main loop runs here, under the virtual clock, instead of
        // carrying over into the next test.
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }

    static APMScreenViewReporter& reporter() { return *APMScreenViewReporter::sharedInstance(); }

    void configure(const Settings& settings) {
        // The config gets the database as a raw pointer and the fixture keeps ownership. TearDown
        // clears the engine instance before database_ is destroyed.
        auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_.get());
        config->parseRemoteConfigFromMeasurementConfig(*makeConfig("1:123:ios:abc", settings));
        APMRemoteConfig::setEngineInstance(config);
    }

    // A session reporter whose own events land beside the screen views.
    void makeSessionReporter() {
        persisted_ = APMPersistedConfig::initWithSuiteName("screen-view-test");
        APMSessionReporter::Outlet outlet;
        // The outlet passes neither an origin nor a time, so the origin "auto" and the current
        // virtual time are filled in here to make these events comparable with the logged screen
        // views.
        outlet.logInternalEvent = [this](const std::string& name,
                                         const APMEventParameters& parameters) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, parameters, "auto", sim::wallClockSeconds()});
        };
        outlet.setInternalUserProperty = [](const std::string&, const std::optional<APMValue>&) {};
        session_ = APMSessionReporter::initWithPersistedConfig(persisted_, outlet);
        session_->setReportingEnabled(true);
        // Activity "just now" means the next activation finds a live session and logs no "_s". A
        // test that wants a new session overwrites this value after the call.
        persisted_->setLastSessionActivityClockTime(sim::wallClockSeconds());
    }

    void track(const Dictionary& parameters) {
        reporter().trackScreenWithParameters(parameters, sim::wallClockSeconds());
        // Without this wait the caller could look at events_ before the screen view has arrived
        // there.
        reporter().waitForPendingWorkForTesting();
    }

    std::vector<Logged> named(const std::string& name) {
        std::lock_guard lock(mutex_);
        return measurement_test::named(events_, name);
    }

    // Declared first, so it is constructed before the database and settings and destroyed after
    // them.
    MeasurementTempHome home_;
    std::unique_ptr<APMDatabase> database_;
    std::shared_ptr<APMPersistedConfig> persisted_;
    std::shared_ptr<APMSessionReporter> session_;
    std::mutex mutex_;
    std::vector<Logged> events_;
};

TEST_F(ScreenViewTrackingTest, ScreenViewsBecomeVsEventsThatNameThePreviousScreen) {
    reporter().handleApplicationDidBecomeActive();
    const double first = sim::wallClockSeconds();
    track(Dictionary{{"screen_name", "Home"}, {"screen_class", "HomeView"}, {"tab", "main"}});
    sim::advanceClock(sim::seconds(2));
    track(Dictionary{{"screen_name", "Settings"}});

    const auto views = named("_vs");
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].origin, "app");
    EXPECT_EQ(views[0].timestamp, first);
    EXPECT_EQ(views[0].int64("_si"), kSeed + 1);
    EXPECT_EQ(views[0].string("_sc"), "HomeView");
    EXPECT_EQ(views[0].string("_sn"), "Home");
    EXPECT_EQ(views[0].int64("_mst"), 1);
    // Keys the reporter has no special use for pass through under their own name, while
    // "screen_name" and "screen_class" are replaced by "_sn" and "_sc".
    EXPECT_EQ(views[0].string("tab"), "main");
    EXPECT_FALSE(views[0].has("screen_name"));
    EXPECT_FALSE(views[0].has("screen_class"));
    // The first screen has no predecessor, so no previous-screen id is sent.
    EXPECT_FALSE(views[0].has("_pi"));

    EXPECT_EQ(views[1].timestamp, first + 2);
    EXPECT_EQ(views[1].int64("_si"), kSeed + 2);
    // A class is not inherited from the screen before: "HomeView" appears on the second view as
    // the previous class "_pc" and nowhere else.
    EXPECT_FALSE(views[1].has("_sc"));
    EXPECT_EQ(views[1].int64("_pi"), kSeed + 1);
    EXPECT_EQ(views[1].string("_pc"), "HomeView");
    EXPECT_EQ(views[1].string("_pn"), "Home");
    EXPECT_FALSE(views[1].has("_et"));  // efficient engagement reporting is off
    EXPECT_TRUE(logged(31029));

    // Every other event gets the current screen's parameters.
    const APMRawParameters current = reporter().screenParameters();
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(std::get<APMValue>(current.at("_si")).int64Value(), kSeed + 2);
    EXPECT_EQ(std::get<APMValue>(current.at("_sn")).stringValue(), "Settings");
    // The class starts out filled to prove that getScreenName() overwrites it with nullopt when
    // the current screen has none, instead of leaving the old text.
    std::optional<std::string> name, className = std::string("stale");
    reporter().getScreenName(&name, &className);
    EXPECT_EQ(name, "Settings");
    EXPECT_EQ(className, std::nullopt);
}

TEST_F(ScreenViewTrackingTest, AScreenViewWithoutNameOrClassStillLogsItsIdentity) {
    // Before the first activation screen views are accepted too.
    ASSERT_FALSE(reporter().appHasBeenInitialized());
    track(Dictionary{});
    const auto views = named("_vs");
    ASSERT_EQ(views.size(), 1u);
    // The two parameters are the id and "_mst"; a missing name, class or previous screen adds no
    // key at all.
    EXPECT_EQ(views[0].parameters.size(), 2u);
    EXPECT_EQ(views[0].int64("_si"), kSeed + 1);
    EXPECT_EQ(views[0].int64("_mst"), 1);
}

TEST_F(ScreenViewTrackingTest, InvalidNamesAndClassesStopTheScreenView) {
    reporter().handleApplicationDidBecomeActive();
    // One character past the limit; the name of 100 characters at the end of this test is
    // accepted.
    const std::string tooLong(101, 'x');
    struct Case {
        const char* what;
        Dictionary parameters;
        long long code;
    };
    // Every bad name here gives 31027, whether it fails on length or on type. The last case pairs
    // a good name with a bad class, so its 31028 must come from the class check.
    const std::vector<Case> cases = {
        {"long name", Dictionary{{"screen_name", tooLong}}, 31027},
        {"empty name", Dictionary{{"screen_name", ""}}, 31027},
        {"numeric name", Dictionary{{"screen_name", 7}}, 31027},
        {"long class", Dictionary{{"screen_name", "Home"}, {"screen_class", tooLong}}, 31028},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three cases share a code, so a line left from the case before would let the check pass
        // wrongly.
        APMMeasurement::monitor().clearLines();
        track(c.parameters);
        EXPECT_TRUE(logged(c.code));
        EXPECT_TRUE(named("_vs").empty());
        // A refused view does not become the current screen either, so it cannot turn up as the
        // previous screen of a later one.
        EXPECT_FALSE(reporter().currentScreen());
    }
    // A refused screen view takes no instance id.
    track(Dictionary{{"screen_name", std::string(100, 'x')}});
    ASSERT_EQ(named("_vs").size(), 1u);
    // Four refusals came before this view and the id is still 501.
    EXPECT_EQ(named("_vs")[0].int64("_si"), kSeed + 1);
}

TEST_F(ScreenViewTrackingTest, ParameterSetsStopOrSkipAtAnInvalidClass) {
    const std::string tooLong(101, 'c');
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::optional<std::string> className;
        std::vector<std::string> current;
        std::vector<std::string> previous;
        // Zero means that no message is checked, not that none may be written.
        long long code;
    };
    // The two builders differ on a class that is too long. APMScreenParameters() stops there and
    // loses the name too, leaving just "_si", while APMPreviousScreenParameters() skips the class
    // and still adds "_pn". A bad name costs just the name key in both.
    const std::vector<Case> cases = {
        {"both valid", "N", "C", {"_sc", "_si", "_sn"}, {"_pc", "_pi", "_pn"}, 0},
        {"invalid class", "N", tooLong, {"_si"}, {"_pi", "_pn"}, 31015},
        {"empty class", "N", "", {"_si", "_sn"}, {"_pi", "_pn"}, 31014},
        {"invalid name", std::string(101, 'n'), "C", {"_sc", "_si"}, {"_pc", "_pi"}, 0},
        {"neither", std::nullopt, std::nullopt, {"_si"}, {"_pi"}, 0},
    };
    // Keys are compared in order, so the expected lists rely on APMRawParameters iterating in key
    // order.
    auto keys = [](const APMRawParameters& parameters) {
        std::vector<std::string> out;
        for (const auto& [key, value] : parameters) out.push_back(key);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        APMMeasurement::monitor().clearLines();
        const APMScreen screen(c.name, c.className, 9);
        EXPECT_EQ(keys(APMScreenParameters(screen)), c.current);
        EXPECT_EQ(keys(APMPreviousScreenParameters(screen)), c.previous);
        if (c.code) {
            EXPECT_TRUE(logged(c.code));
        }
    }
}

TEST_F(ScreenViewTrackingTest, InstanceIDsFollowTheSeedAndWrap) {
    // Seeded with the largest int64, the next id is the smallest one and counting goes on from
    // there. An id can therefore be negative, and a later screen need not have the larger id.
    reporter().resetForTesting(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(reporter().incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(reporter().incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min() + 1);
}

// The engagement on the screen that is left: a separate "_e" without
// efficient reporting, "_et" on the next "_vs" with it, nothing twice.
TEST_F(ScreenViewTrackingTest, EngagementOfTheLeftScreenIsReportedOnce) {
    struct Case {
        const char* what;
        Settings settings;
        std::optional<std::int64_t> engagementEvent;  // "_et" of the "_e" for the left screen
        std::optional<std::int64_t> screenViewTime;   // "_et" of the second "_vs"
    };
    const std::vector<Case> cases = {
        {"plain", {}, 5250, std::nullopt},
        {"efficient",
         {{"measurement.collection.efficient_engagement_reporting_enabled", "1"}},
         5250,
         5250},
        {"efficient without redundant engagement",
         {{"measurement.collection.efficient_engagement_reporting_enabled", "1"},
          {"measurement.collection.redundant_engagement_removal_enabled", "1"}},
         std::nullopt,
         5250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The lock has a block of its own because the loggers and named() take the same
            // non-recursive mutex further down in the loop.
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        configure(c.settings);
        // Also forgets the last round's "Settings" screen, which would otherwise be the screen
        // left when "Home" is tracked.
        reporter().resetForTesting(kSeed);
        // Made before the activation, so that the activation reaches it and starts the engagement
        // span.
        makeSessionReporter();
        reporter().handleApplicationDidBecomeActive();
        track(Dictionary{{"screen_name", "Home"}});
        sim::advanceClock(sim::seconds(5.25));
        track(Dictionary{{"screen_name", "Settings"}});

        const auto engagement = named("_e");
        if (c.engagementEvent) {
            // One "_e" for two tracked screens: "Home" is entered at the moment of activation,
            // when no time has passed, and adds none.
            ASSERT_EQ(engagement.size(), 1u);
            EXPECT_EQ(engagement[0].int64("_et"), *c.engagementEvent);
            // The event is logged when "Settings" is entered, yet carries the name of the screen
            // on which the 5.25 s were spent.
            EXPECT_EQ(engagement[0].string("_sn"), "Home");
        } else {
            EXPECT_TRUE(engagement.empty());
        }
        const auto views = named("_vs");
        ASSERT_EQ(views.size(), 2u);
        // Both sides are optional, so in the plain case this checks that "_et" is absent.
        EXPECT_EQ(views[1].int64("_et"), c.screenViewTime);
        session_.reset();
    }
}

TEST_F(ScreenViewTrackingTest, LifecycleReachesTheSessionReporter) {
    makeSessionReporter();
    // Two hours back, replacing the "just now" of makeSessionReporter(), so that the activation
    // finds the session expired and logs one "_s".
    persisted_->setLastSessionActivityClockTime(sim::wallClockSeconds() - 7200);
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationDidBecomeActiveNotification");
    EXPECT_TRUE(reporter().isAppActive());
    EXPECT_EQ(named("_s").size(), 1u);

    track(Dictionary{{"screen_name", "Home"}});
    sim::advanceClock(sim::seconds(3));
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    const auto engagement = named("_e");
    // Tracking "Home" right after the activation added no "_e", so this one comes from resigning
    // and covers the 3 s since.
    ASSERT_EQ(engagement.size(), 1u);
    EXPECT_EQ(engagement[0].int64("_et"), 3000);
    EXPECT_EQ(named("_ab").size(), 1u);
    // Once active, always active: later screen views are still logged.
    EXPECT_TRUE(reporter().isAppActive());
    track(Dictionary{{"screen_name", "Later"}});
    EXPECT_EQ(named("_vs").size(), 2u);
}

TEST_F(ScreenViewTrackingTest, SetScreenNameIsRefused) {
    reporter().setScreenName("Home", "HomeView");
    EXPECT_TRUE(logged(31000));
    // The refused call leaves no trace in the reporter, so later events get no screen from it.
    EXPECT_FALSE(reporter().currentScreen());
}

// The engine's screen tracking hands the public event to the reporter.
TEST_F(ScreenViewTrackingTest, TheEngineTracksScreensThroughTheReporter) {
    auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
    auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
    auto engine = APMMeasurement::initWithDatabaseName(
        APMDatabase::kDefaultName, APMPersistedConfig::sharedInstance(), scheduler,
        std::move(alarm), "1:123:ios:abc", true, false, std::nullopt);
    ASSERT_TRUE(engine);
    // The time is unrelated to the virtual clock, which shows that the caller's timestamp is
    // carried through and not replaced by the current time.
    engine->trackScreenWithParameters(Dictionary{{"screen_name", "Engine"}}, 1234.5);
    reporter().waitForPendingWorkForTesting();
    const auto views = named("_vs");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].string("_sn"), "Engine");
    EXPECT_EQ(views[0].timestamp, 1234.5);
    // An empty block run synchronously waits for the work queued before it, so the engine is not
    // destroyed with blocks still ahead on its worker queue.
    engine->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [] {});
    engine.reset();
    configure({});
}

}  // namespace
