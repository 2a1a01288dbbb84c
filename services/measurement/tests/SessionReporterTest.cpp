/*
 * Runs the session reporter through activation, screen changes and resignation on a virtual clock
 * and checks the "_s", "_e" and "_ab" events it logs. Lifecycle changes are posted as
 * notifications, and the reporter answers through the outlet filled in make(), which records into
 * events_ and properties_. Engagement is measured on uptime, while expiry is judged by the
 * wall-clock time of the last activity in persisted_. Timer work needs the main loop, so advance()
 * moves the clock and runs the loop. The second fixture checks the shared screen-view reporter's
 * active flag, ids and parameter sets.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/system/SysctlTesting.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/util/ZVUTimeRules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/system/Sysctl.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/tests/LoggedEvents.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_config::makeConfig;
using measurement_config::Settings;

// Engagement time also rides on another event here: on "_ab" when the application leaves the
// front, or on the next screen view. The "_e" is still logged and gets "_fr" to mark it as a
// repeat.
const Settings kEfficient = {
    {"measurement.collection.efficient_engagement_reporting_enabled", "1"}};
// The separate "_e" is dropped and its time is found on the other event alone.
const Settings kEfficientRemoveRedundant = {
    {"measurement.collection.efficient_engagement_reporting_enabled", "1"},
    {"measurement.collection.redundant_engagement_removal_enabled", "1"}};
// Dropping the "_e" without the efficient setting means that the time on leaving the front is
// reported nowhere.
const Settings kRemoveRedundant = {
    {"measurement.collection.redundant_engagement_removal_enabled", "1"}};

using measurement_test::logged;

using Logged = measurement_test::LoggedEvent;

class SessionReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        database_ = APMDatabase::initWithDatabaseName("session-config.sql", nullptr);
        ASSERT_TRUE(database_);
        configure({});
        // The active flag lives in the shared screen-view reporter and stays set once set. Without
        // this reset, a test that runs after another would begin with an application already
        // active.
        APMScreenViewReporter::sharedInstance()->resetForTesting(100);
        APMMeasurement::monitor().clearLines();
        persisted_ = APMPersistedConfig::initWithSuiteName("session-reporter-test");
        ASSERT_TRUE(persisted_);
    }
    void TearDown() override {
        // Released first, because the outlet's callbacks hold a pointer to this fixture.
        reporter_.reset();
        APMScreenViewReporter::sharedInstance()->resetForTesting(0);
        APMRemoteConfig::setEngineInstance(nullptr);
        sim::MainLoop::runUntilIdle();
        // Takes away the boot times that the uptime test installs; left in place they would
        // distort every span measured afterwards.
        sim::clearSysctlOverrides();
        sim::useRealClock();
    }

    void configure(const Settings& settings) {
        auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_.get());
        config->parseRemoteConfigFromMeasurementConfig(*makeConfig("1:123:ios:abc", settings));
        APMRemoteConfig::setEngineInstance(config);
    }

    // Replaces the fixture's reporter. A reference from an earlier call must not be used
    // afterwards, since the fixture no longer keeps that reporter alive.
    APMSessionReporter& make(bool enabled = true) {
        APMSessionReporter::Outlet outlet;
        outlet.logInternalEvent = [this](const std::string& name,
                                         const APMEventParameters& parameters) {
            // No lock is needed: events are logged on the test's own thread, also in the two-queue
            // test, where the other queue just cuts time.
            events_.push_back({name, parameters});
        };
        outlet.setInternalUserProperty = [this](const std::string& name,
                                                const std::optional<APMValue>& value) {
            // Clearing a property is recorded as nullopt, so a test can compare the order of
            // clearing and setting in one list.
            properties_.emplace_back(
                name, value ? std::optional<std::int64_t>(value->int64Value()) : std::nullopt);
        };
        reporter_ = APMSessionReporter::initWithPersistedConfig(persisted_, outlet);
        // Switched after construction, so a reporter made while the application is active arms its
        // timer here.
        reporter_->setReportingEnabled(enabled);
        return *reporter_;
    }

    // The application comes to the front, as the platform tells it.
    static void becomeActive() {
        NSNotificationCenter::defaultCenter()->postNotificationName(
            "NSApplicationDidBecomeActiveNotification");
    }
    static void resignActive() {
        NSNotificationCenter::defaultCenter()->postNotificationName(
            "NSApplicationWillResignActiveNotification");
    }
    // Runs the main loop after moving the clock. With sim::advanceClock() alone a due engagement
    // timer would stay waiting.
    static void advance(double seconds) { sim::advanceAndRun(sim::seconds(seconds)); }

    std::vector<Logged> named(const std::string& name) const {
        return measurement_test::named(events_, name);
    }

    MeasurementTempHome home_;
    std::unique_ptr<APMDatabase> database_;
    std::shared_ptr<APMPersistedConfig> persisted_;
    std::shared_ptr<APMSessionReporter> reporter_;
    std::vector<Logged> events_;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> properties_;
};

TEST_F(SessionReporterTest, UptimeFollowsTheVirtualClockAndFailsWithoutABootTime) {
    const double before = ZVUTime::uptime();
    EXPECT_GT(before, 0);
    // A quarter of a second is exact in binary, and the tolerance covers the rounding of the large
    // clock values.
    sim::advanceClock(sim::seconds(5.25));
    EXPECT_NEAR(ZVUTime::uptime() - before, 5.25, 1e-6);

    struct Case {
        std::int64_t bootSeconds;
        std::int32_t bootMicros;
        double expected;
    };
    // Uptime is the wall clock minus the boot time. With the wall clock at w + 0.25, a boot at w -
    // 100 gives 100.25, and a boot half a second later, at w - 99.5, gives 99.75.
    const double wall = sim::wallClockSeconds();  // whole seconds plus 0.25
    const auto whole = static_cast<std::int64_t>(wall);
    for (const Case& c : {
             Case{whole - 100, 0, 100.25},
             Case{whole - 100, 500000, 99.75},  // microseconds borrow one second
             Case{0, 0, -1.0},                  // a zero boot time cannot be used
         }) {
        sim::setSysctlOverride("kern.boottime", sim::bootTimeBytes(c.bootSeconds, c.bootMicros));
        EXPECT_NEAR(ZVUTime::uptime(), c.expected, 1e-6) << c.bootMicros;
    }
    // A value with no bytes cannot be read as a boot time and fails the same way.
    sim::setSysctlOverride("kern.boottime", std::vector<std::uint8_t>{});
    EXPECT_EQ(ZVUTime::uptime(), -1.0);
}

TEST_F(SessionReporterTest, SessionExpiresStrictlyAfterTheTimeoutEitherWay) {
    auto& reporter = make();
    reporter.setTimeoutSessionInterval(1800);
    struct Case {
        double lastActivityOffset;  // from now
        bool expired;
    };
    // The limit itself still belongs to the session: an age of 1800 s is alive and 1801 s is
    // expired.
    for (const Case& c : {
             Case{-1800, false},
             Case{-1801, true},
             // Labelled ahead of the clock (the clock was set back since):
             // its time is unknown, and a session of unknown age has ended.
             Case{1, true},
             Case{1800, true},
             Case{1801, true},
         }) {
        persisted_->setLastSessionActivityClockTime(sim::wallClockSeconds() + c.lastActivityOffset);
        EXPECT_EQ(reporter.isSessionExpired(), c.expired) << c.lastActivityOffset;
        // Checked after isSessionExpired(), because a successful extension moves the last activity
        // to now and would change that answer. An expired session is refused and not revived.
        EXPECT_EQ(reporter.extendSession(), !c.expired) << c.lastActivityOffset;
        if (!c.expired) {
            EXPECT_EQ(persisted_->lastSessionActivityClockTime(), sim::wallClockSeconds());
        }
    }

    // A negative timeout is replaced by 0 and reported, not stored as given.
    reporter.setTimeoutSessionInterval(-5);
    EXPECT_EQ(reporter.timeoutSessionInterval(), 0);
    EXPECT_TRUE(logged(33001));
}

TEST_F(SessionReporterTest, ForegroundEntryStartsASessionOnlyAfterTheTimeout) {
    struct Case {
        double inactiveSeconds;
        bool startsSession;
    };
    for (const Case& c : {Case{1800, false}, Case{1801, true}}) {
        events_.clear();
        properties_.clear();
        // A known number to count from: a new session must be 5, and a continued one must leave 4
        // untouched.
        persisted_->setSessionNumber(4);
        auto& reporter = make();
        reporter.setTimeoutSessionInterval(1800);
        // Set just before the activation, because that is when the reporter compares this time
        // with the timeout.
        persisted_->setLastSessionActivityClockTime(sim::wallClockSeconds() - c.inactiveSeconds);
        becomeActive();
        const auto starts = named("_s");
        ASSERT_EQ(starts.size(), c.startsSession ? 1u : 0u) << c.inactiveSeconds;
        if (!c.startsSession) {
            EXPECT_EQ(persisted_->sessionNumber(), 4);
            continue;
        }
        // The session id is the start time in whole seconds. The clock has not moved since the
        // activation, so the same value can be worked out here.
        const auto sessionID = static_cast<std::int64_t>(sim::wallClockSeconds());
        EXPECT_EQ(starts[0].int64("_sid"), sessionID);
        EXPECT_EQ(starts[0].int64("_sno"), 5);
        EXPECT_EQ(persisted_->sessionNumber(), 5);
        EXPECT_EQ(persisted_->lastSessionActivityClockTime(), sim::wallClockSeconds());
        // The old session's properties are cleared before the new ones are set.
        const std::vector<std::pair<std::string, std::optional<std::int64_t>>> expected{
            {"_sid", std::nullopt}, {"_sno", std::nullopt}, {"_sid", sessionID}, {"_sno", 5}};
        EXPECT_EQ(properties_, expected);
    }
}

TEST_F(SessionReporterTest, FirstSessionAfterInstallIsNumberOne) {
    auto& reporter = make();
    becomeActive();
    ASSERT_EQ(named("_s").size(), 1u);
    // The stored number starts at 0 in fresh settings and is raised before it is used.
    EXPECT_EQ(named("_s")[0].int64("_sno"), 1);
    // The session property builders the engine uses read the same values.
    auto number = reporter.sessionNumberProperty();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->name(), "_sno");
    EXPECT_EQ(number->value().int64Value(), 1);
    auto id = reporter.sessionIDPropertyWithTimestamp(1704067200.75);
    // The id drops the fraction of the timestamp, .75 here, while the property's own set time
    // keeps it.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->name(), "_sid");
    EXPECT_EQ(id->value().int64Value(), 1704067200);
    EXPECT_EQ(id->lastSetTimestamp(), 1704067200.75);
}

TEST_F(SessionReporterTest, EngagementTimerFiresOnTheMainQueueEveryInterval) {
    make();
    int timerNotifications = 0;
    // The observer refers to a local counter, so it has to be removed before this function
    // returns.
    auto token = NSNotificationCenter::defaultCenter()->addObserverForName(
        kAPMSessionReporterEngagementTimerDidFire, nullptr, nullptr,
        [&](const NSNotification&) { ++timerNotifications; });
    becomeActive();
    events_.clear();

    // The timer is due, but nothing happens until the main queue runs.
    sim::advanceClock(sim::seconds(3600));
    EXPECT_TRUE(named("_e").empty());
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(named("_e").size(), 1u);
    EXPECT_EQ(timerNotifications, 1);

    // Twelve hours in front: one "_e" an hour, never more than an hour each.
    for (int hour = 1; hour < 12; ++hour) advance(3600);
    const auto engagements = named("_e");
    ASSERT_EQ(engagements.size(), 12u);
    for (const auto& e : engagements) EXPECT_EQ(e.int64("_et"), 3600000);
    EXPECT_EQ(timerNotifications, 12);
    NSNotificationCenter::defaultCenter()->removeObserver(token);
}

TEST_F(SessionReporterTest, OneEngagementNeverReportsMoreThanAnHour) {
    // Configured before the reporter is made. An interval of a day keeps the timer quiet, so that
    // a single span can grow past an hour.
    configure({{"measurement.session.event_user_engagement_interval", "86400000"}});  // ms
    auto& reporter = make();
    becomeActive();
    events_.clear();
    advance(5400);
    // The span is 5400 s, or 5400000 ms, and is cut to 3600000. The returned value and the event
    // agree on the shortened time.
    EXPECT_EQ(reporter.logEngagementEventAndReturnTimeWithScreen(nullptr, false), 3600000);
    ASSERT_EQ(named("_e").size(), 1u);
    EXPECT_EQ(named("_e")[0].int64("_et"), 3600000);
}

TEST_F(SessionReporterTest, DisabledEngagementStillMovesTheSpanAndRearmsTheTimer) {
    // Reporting is off, yet the activation below still starts the span and arms the timer.
    auto& reporter = make(false);
    becomeActive();
    advance(42);
    const double lastActivity = persisted_->lastSessionActivityClockTime();
    EXPECT_EQ(reporter.logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
    EXPECT_TRUE(events_.empty());
    // Were the start left alone, the 42 s spent disabled would be counted as engagement once
    // reporting is switched on.
    EXPECT_EQ(reporter.engagementStartUptime(), ZVUTime::uptime());
    EXPECT_EQ(persisted_->lastSessionActivityClockTime(), sim::wallClockSeconds());
    EXPECT_NE(persisted_->lastSessionActivityClockTime(), lastActivity);
    ASSERT_TRUE(reporter.userEngagementTimer().scheduledTimestamp());
    // With no interval configured, the next firing is an hour away, counted from this call and not
    // from the activation.
    EXPECT_EQ(*reporter.userEngagementTimer().scheduledTimestamp(), sim::wallClockSeconds() + 3600);
}

TEST_F(SessionReporterTest, NothingIsReportedBeforeTheApplicationIsActive) {
    auto& reporter = make();
    // Called directly, with no activation first. Each of the three calls is refused with a code of
    // its own.
    reporter.logSessionStartEvent();
    EXPECT_TRUE(logged(33005));
    EXPECT_EQ(reporter.logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
    EXPECT_TRUE(logged(33006));
    EXPECT_FALSE(reporter.userEngagementTimer().scheduledTimestamp());
    reporter.logAppBackgroundEvent(5);
    EXPECT_TRUE(logged(33008));
    EXPECT_TRUE(events_.empty());
    // A refused start does not use up a session number, so the first real session is still number
    // 1.
    EXPECT_EQ(persisted_->sessionNumber(), 0);
}

TEST_F(SessionReporterTest, ReportingSwitchArmsAndCancelsTheTimer) {
    auto& reporter = make(false);
    becomeActive();
    // The activation has armed the timer even with reporting off. Cancelling it first proves that
    // the armed timer below comes from the switch.
    reporter.userEngagementTimer().cancel();
    reporter.setReportingEnabled(true);
    EXPECT_TRUE(reporter.userEngagementTimer().scheduledTimestamp());
    reporter.setReportingEnabled(false);
    EXPECT_FALSE(reporter.userEngagementTimer().scheduledTimestamp());
    // Two intervals, enough for a timer that was not really cancelled to fire.
    advance(7200);
    EXPECT_TRUE(events_.empty());
}

TEST_F(SessionReporterTest, LeavingTheForegroundReportsEngagementMeasuredOnUptime) {
    struct Case {
        const char* what;
        Settings settings;
        std::optional<std::int64_t> engagement;      // "_e" "_et", none for no "_e"
        bool redundantFlag;                          // "_fr" on "_e"
        std::optional<std::int64_t> backgroundTime;  // "_ab" "_et"
    };
    const Case cases[] = {
        {"plain", {}, 90500, false, std::nullopt},
        {"efficient", kEfficient, 90500, true, 90500},
        {"efficient without redundancy", kEfficientRemoveRedundant, std::nullopt, false, 90500},
        {"redundancy removal alone", kRemoveRedundant, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The settings go in before the reporter is made and activated, so that the whole span
        // runs under them.
        configure(c.settings);
        events_.clear();
        auto& reporter = make();
        becomeActive();
        // Drops the "_s" and anything else the activation logged, leaving what resigning adds.
        events_.clear();
        // Half seconds show that the time is kept in milliseconds: 90.5 s becomes 90500.
        advance(90.5);
        resignActive();
        const auto engagements = named("_e");
        ASSERT_EQ(engagements.size(), c.engagement ? 1u : 0u) << c.what;
        if (c.engagement) {
            EXPECT_EQ(engagements[0].int64("_et"), *c.engagement) << c.what;
            // Just the presence of "_fr" is compared, not its value.
            EXPECT_EQ(engagements[0].int64("_fr").has_value(), c.redundantFlag) << c.what;
        }
        const auto backgrounded = named("_ab");
        // The "_ab" is logged under every setting; the settings decide just whether it carries the
        // time.
        ASSERT_EQ(backgrounded.size(), 1u) << c.what;
        EXPECT_EQ(backgrounded[0].int64("_et"), c.backgroundTime) << c.what;
        EXPECT_EQ(backgrounded[0].parameters.size(), c.backgroundTime ? 1u : 0u) << c.what;
        // The timer stops on leaving the front, so time in the background does not produce
        // engagement.
        EXPECT_FALSE(reporter.userEngagementTimer().scheduledTimestamp()) << c.what;
    }
}

TEST_F(SessionReporterTest, ScreenChangesReportTheScreenThatIsLeft) {
    struct Case {
        const char* what;
        Settings settings;
        double secondsOnScreen;
        bool engagement;
        bool redundantFlag;
        std::int64_t freeRideMillis;  // what a screen view takes next
    };
    const Case cases[] = {
        {"plain", {}, 12, true, false, 0},
        {"under a second", {}, 0.5, false, false, 0},
        {"efficient", kEfficient, 12, true, true, 12000},
        {"efficient without redundancy", kEfficientRemoveRedundant, 12, false, false, 12000},
    };
    // The ids differ so that an "_si" of 7 can come from the screen that is left and not from the
    // one entered.
    const APMScreen left(std::string("Settings"), std::string("SettingsView"), 7);
    const APMScreen entered(std::string("About"), std::string("AboutView"), 8);
    for (const Case& c : cases) {
        configure(c.settings);
        auto& reporter = make();
        becomeActive();
        events_.clear();
        advance(c.secondsOnScreen);
        reporter.handleScreenDidChangeFromScreen(&left, &entered);
        const auto engagements = named("_e");
        ASSERT_EQ(engagements.size(), c.engagement ? 1u : 0u) << c.what;
        if (c.engagement) {
            // Both cases that log an "_e" stay 12 s on the screen, so one fixed value serves.
            EXPECT_EQ(engagements[0].int64("_et"), 12000) << c.what;
            EXPECT_EQ(engagements[0].int64("_si"), 7) << c.what;
            const auto& parameters = engagements[0].parameters;
            EXPECT_EQ(parameters.at("_sc").stringValue(), "SettingsView") << c.what;
            EXPECT_EQ(parameters.at("_sn").stringValue(), "Settings") << c.what;
            EXPECT_EQ(engagements[0].int64("_fr").has_value(), c.redundantFlag) << c.what;
        }
        // Cutting returns the time since the last cut and restarts that span, so a second cut at
        // the same instant gives 0. Without the efficient setting nothing is handed over. The "_e"
        // logged by the screen change does not use this time up.
        EXPECT_EQ(reporter.cutFreerideEngagementTimeMillis(), c.freeRideMillis) << c.what;
        EXPECT_EQ(reporter.cutFreerideEngagementTimeMillis(), 0) << c.what;
    }
}

TEST_F(SessionReporterTest, ANewReporterTakesOverTheLifecycle) {
    auto& first = make();
    becomeActive();
    EXPECT_EQ(APMSessionReporter::current().get(), &first);
    // The new reporter is built before the assignment releases the old one, so the old one's
    // destruction must leave current() pointing at its successor.
    auto& second = make();  // the engine replaces its reporter after a reset
    EXPECT_EQ(APMSessionReporter::current().get(), &second);
    // Switched on while the application is active, the new one arms its timer.
    EXPECT_TRUE(second.userEngagementTimer().scheduledTimestamp());
    events_.clear();
    advance(3600);
    // One event for the hour shows that the replaced reporter no longer reports alongside the new
    // one.
    EXPECT_EQ(named("_e").size(), 1u);
    resignActive();
    EXPECT_EQ(named("_ab").size(), 1u);
    // The fixture held the last reference, so current() does not keep a reporter alive by itself.
    reporter_.reset();
    EXPECT_FALSE(APMSessionReporter::current());
}

// The screen-view reporter's queue cuts free-ride time while the main queue
// reports engagement. Each step reads and restarts a span; the lock keeps
// those steps whole, which the thread sanitizer build checks.
TEST_F(SessionReporterTest, SpansAreCutAndRestartedFromTwoQueuesAtOnce) {
    // Without the efficient setting cutting gives 0, and the two sides would have nothing to
    // compete for.
    configure(kEfficient);
    auto& reporter = make();
    becomeActive();
    advance(30);
    auto screenQueue = DispatchQueue::create(APMScreenViewReporter::kQueueLabel);
    // A plain integer is enough: the queue alone writes it, and the sync below finishes before it
    // is read.
    std::int64_t cut = 0;
    screenQueue->async([&] {
        // The clock stands still during both loops, so one step among the 400 can find the 30 s
        // and the others find 0.
        for (int i = 0; i < 200; ++i) cut += reporter.cutFreerideEngagementTimeMillis();
    });
    for (int i = 0; i < 200; ++i)
        reporter.logEngagementEventAndReturnTimeWithScreen(nullptr, false);
    // Also keeps the block from outliving the locals it refers to.
    screenQueue->sync([] {});
    // The 30 s went to exactly one side, however the steps interleaved.
    std::int64_t engaged = 0;
    for (const auto& e : named("_e")) engaged += e.int64("_et").value_or(0);
    EXPECT_EQ(cut + engaged, 30000);
    // Whichever side came last, the span was restarted at the present moment.
    EXPECT_EQ(reporter.freerideEngagementStartUptime(), ZVUTime::uptime());
}

// Needs neither a virtual clock nor a config: the tests pass fixed times and look just at the
// state of the shared reporter.
class ScreenViewReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Seeded below zero so that the ids that follow, -1 and 0, show that neither is treated as
        // "no screen".
        reporter_->resetForTesting(-2);
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override { reporter_->resetForTesting(0); }
    std::shared_ptr<APMScreenViewReporter> reporter_ = APMScreenViewReporter::sharedInstance();
};

TEST_F(ScreenViewReporterTest, ActiveFlagFollowsTheApplicationAndStaysSet) {
    EXPECT_FALSE(APMIsAppActive());
    // Resigning before any activation must not count as a sign that the application has been
    // active.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    EXPECT_FALSE(APMIsAppActive());
    EXPECT_FALSE(reporter_->appHasBeenInitialized());
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationDidBecomeActiveNotification");
    EXPECT_TRUE(APMIsAppActive());
    EXPECT_TRUE(reporter_->appHasBeenInitialized());
    // Once active, the library treats the application as active for good.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    EXPECT_TRUE(APMIsAppActive());
}

TEST_F(ScreenViewReporterTest, ScreenParametersOfTheCurrentScreen) {
    EXPECT_TRUE(reporter_->screenParameters().empty());
    // Screens before the first activation count; ids follow the seed and wrap.
    const APMScreen first = reporter_->setCurrentScreen("Preferences", "PreferencesView", 10);
    EXPECT_EQ(first.instanceID(), -1);
    EXPECT_TRUE(first.isManuallyTracked());
    // A screen with neither name nor class still takes an id of its own, here 0, one after the -1
    // above.
    EXPECT_EQ(reporter_->setCurrentScreen(std::nullopt, std::nullopt, 11).instanceID(), 0);
    reporter_->resetForTesting(std::numeric_limits<std::int64_t>::max());
    // This call uses up the smallest int64, which is why the screen set next gets that value plus
    // one.
    EXPECT_EQ(reporter_->incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min());

    reporter_->setCurrentScreen("Preferences", "PreferencesView", 12);
    const APMRawParameters parameters = reporter_->screenParameters();
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(std::get<APMValue>(parameters.at("_si")).int64Value(),
              std::numeric_limits<std::int64_t>::min() + 1);
    EXPECT_EQ(std::get<APMValue>(parameters.at("_sc")).stringValue(), "PreferencesView");
    EXPECT_EQ(std::get<APMValue>(parameters.at("_sn")).stringValue(), "Preferences");
}

TEST_F(ScreenViewReporterTest, ParameterSetsStopAtTheFirstInvalidText) {
    const std::string tooLong(101, 'x');
    struct Case {
        std::optional<std::string> name, className;
        std::vector<std::string> current, previous;
        long long logged;  // 0: none
    };
    // A class that is too long ends the current set before the name, but the previous set goes on
    // to "_pn". A name that is too long loses its own key and leaves the class in both sets.
    const Case cases[] = {
        {"Main", "MainView", {"_sc", "_si", "_sn"}, {"_pc", "_pi", "_pn"}, 0},
        {"Main", tooLong, {"_si"}, {"_pi", "_pn"}, 31015},
        {"Main", "", {"_si", "_sn"}, {"_pi", "_pn"}, 31014},
        {tooLong, "MainView", {"_sc", "_si"}, {"_pc", "_pi"}, 0},
        {std::nullopt, std::nullopt, {"_si"}, {"_pi"}, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a code found below was written for this screen.
        APMMeasurement::monitor().clearLines();
        const APMScreen screen(c.name, c.className, 5);
        std::vector<std::string> current, previous;
        for (const auto& [key, value] : APMScreenParameters(screen)) current.push_back(key);
        EXPECT_EQ(current, c.current) << c.className.value_or("-");
        for (const auto& [key, value] : APMPreviousScreenParameters(screen))
            previous.push_back(key);
        EXPECT_EQ(previous, c.previous) << c.className.value_or("-");
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged)) << c.className.value_or("-");
        }
    }
}

}  // namespace
