/*
 * Checks how long ads were on show, on a virtual clock, so the expected durations are exact to the
 * millisecond. The fixture installs an event logger that turns "_xu" and "_xa" events into
 * Exposure records; a test opens units, moves the clock, closes them and compares what take()
 * hands back. The exposure and screen view reporters are shared instances, so SetUp and TearDown
 * both reset them. Records are compared in order: the events of single units come first, then the
 * overall one.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "services/measurement/APMAdExposureReporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

// One captured event. An optional field stays empty when the event had no such parameter, while a
// missing duration reads as 0.
struct Exposure {
    std::string origin;
    std::string name;
    std::optional<std::string> adUnit;
    std::int64_t milliseconds = 0;
    std::optional<std::string> screen;

    bool operator==(const Exposure& other) const = default;
};

// The origin is not printed, so two records that differ only there look alike in a failure message
// although operator== tells them apart.
std::ostream& operator<<(std::ostream& os, const Exposure& e) {
    return os << e.name << "(" << e.adUnit.value_or("-") << ", " << e.milliseconds << " ms, "
              << e.screen.value_or("-") << ")";
}

Exposure unit(const std::string& id, std::int64_t ms, const std::string& screen) {
    return {"zd", "_xu", id, ms, screen};
}
// The ad unit is nullopt, not an empty string, so an overall event that carries an "_ai" parameter
// fails the comparison.
Exposure overall(std::int64_t ms, const std::string& screen) {
    return {"zd", "_xa", std::nullopt, ms, screen};
}

using measurement_test::logged;

class AdExposureReporterTest : public ::testing::Test {
  protected:
    // Order matters: the virtual clock comes first so that nothing below starts on real time, the
    // database comes before the config built on it, and the logger is in place before the app
    // turns active.
    void SetUp() override {
        sim::useVirtualClock();
        database_ = APMDatabase::initWithDatabaseName("exposure-config.sql", nullptr);
        ASSERT_TRUE(database_);
        auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_.get());
        APMRemoteConfig::setEngineInstance(config);
        screens().resetForTesting(0);
        ads().resetForTesting();
        // The lambda keeps a raw pointer to the fixture, so TearDown has to take the logger away
        // before the fixture is destroyed.
        APMSetReporterEventLogger([this](const std::string& origin, const std::string& name,
                                         const APMEventParameters& parameters, double) {
            // Other events pass through the same logger and are dropped, so the tests can compare
            // whole lists.
            if (name != "_xu" && name != "_xa") return;
            Exposure e{origin, name, std::nullopt, 0, std::nullopt};
            if (auto it = parameters.find("_ai"); it != parameters.end())
                e.adUnit = it->second.stringValue();
            if (auto it = parameters.find("_xt"); it != parameters.end())
                e.milliseconds = it->second.int64Value();
            if (auto it = parameters.find("_sn"); it != parameters.end())
                e.screen = it->second.stringValue();
            // Only the shared vector needs the lock; the record was built in a local.
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        });
        screens().handleApplicationDidBecomeActive();
        // Expected records name "Feed" until a test shows another screen.
        showScreen("Feed");
        // Drops what the setup itself logged, so logged() answers for the test body alone.
        APMMeasurement::monitor().clearLines();
    }
    // Runs while the members still exist: the logger is cleared before mutex_ and events_ go, and
    // the main loop is drained before the real clock returns, so queued work still sees virtual
    // time.
    void TearDown() override {
        session_.reset();
        ads().resetForTesting();
        APMSetReporterEventLogger(nullptr);
        screens().resetForTesting(0);
        APMRemoteConfig::setEngineInstance(nullptr);
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }

    static APMScreenViewReporter& screens() { return *APMScreenViewReporter::sharedInstance(); }
    static APMAdExposureReporter& ads() { return *APMAdExposureReporter::sharedInstance(); }

    static void showScreen(const std::string& name) {
        screens().trackScreenWithParameters(Dictionary{{"screen_name", name}},
                                            sim::wallClockSeconds());
        // Without the wait a test could move the clock or take the events before the screen change
        // is done.
        screens().waitForPendingWorkForTesting();
    }
    static void begin(const std::string& id) {
        ads().beginAdUnitExposure(id);
        ads().waitForPendingWorkForTesting();
    }
    static void advance(double seconds) { sim::advanceClock(sim::seconds(seconds)); }

    // Moves the records out and leaves an empty list, so each call returns just what was logged
    // since the one before.
    std::vector<Exposure> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // Declared first, so it is built before the database and destroyed after it.
    MeasurementTempHome home_;
    std::unique_ptr<APMDatabase> database_;
    std::shared_ptr<APMSessionReporter> session_;
    std::mutex mutex_;
    std::vector<Exposure> events_;
};

TEST_F(AdExposureReporterTest, OnlyExposuresOfAtLeastOneSecondAreLogged) {
    struct Case {
        double seconds;
        bool logged;
        std::int64_t milliseconds;
    };
    // The limit is inclusive: 0.999 s is dropped and 1.0 s is logged. Fractions of a millisecond
    // are cut, not rounded: 1.0015 s is 1001.5 ms and is logged as 1001.
    for (const Case& c : {Case{0.999, false, 0}, Case{1.0, true, 1000}, Case{1.0015, true, 1001},
                          Case{42.25, true, 42250}}) {
        SCOPED_TRACE(c.seconds);
        APMMeasurement::monitor().clearLines();
        begin("banner");
        advance(c.seconds);
        ads().endAdUnitExposure("banner");
        if (c.logged) {
            EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", c.milliseconds, "Feed"),
                                                     overall(c.milliseconds, "Feed")}));
        } else {
            EXPECT_TRUE(take().empty());
            EXPECT_TRUE(logged(1009));
            EXPECT_TRUE(logged(1006));
        }
        // An exposure too short to log still closes its unit.
        EXPECT_EQ(ads().openCountForTesting("banner"), 0);
    }
}

// Begins of the same unit are counted. The first end lowers the count from 2 to 1 and logs
// nothing; the second logs the time since the first begin, 1 + 2 + 3 = 6 s.
TEST_F(AdExposureReporterTest, NestedBeginsEndWithTheLastEnd) {
    begin("banner");
    advance(1);
    begin("banner");
    advance(2);
    ads().endAdUnitExposure("banner");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(ads().openCountForTesting("banner"), 1);
    advance(3);
    ads().endAdUnitExposure("banner");
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 6000, "Feed"), overall(6000, "Feed")}));

    // The overall span covers overlapping units; it ends with the last one.
    begin("a");
    advance(1.5);
    begin("b");
    advance(1);
    ads().endAdUnitExposure("a");
    advance(2);
    ads().endAdUnitExposure("b");
    // Unit a is open for 1.5 + 1 = 2.5 s and b for 1 + 2 = 3 s. The overall span is 1.5 + 1 + 2 =
    // 4.5 s, not the sum of 5.5 s, because the shared second counts once.
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("a", 2500, "Feed"), unit("b", 3000, "Feed"),
                                             overall(4500, "Feed")}));
}

TEST_F(AdExposureReporterTest, AScreenChangeCutsThePieceAtTheChange) {
    begin("banner");
    advance(2.5);
    showScreen("Article");
    // The piece is logged by the screen change, with no end call, and carries the screen that was
    // left.
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 2500, "Feed"), overall(2500, "Feed")}));
    advance(1.2);
    ads().endAdUnitExposure("banner");
    // The second piece runs from the change, so it is 1.2 s and not the 3.7 s since the begin.
    EXPECT_EQ(take(),
              (std::vector<Exposure>{unit("banner", 1200, "Article"), overall(1200, "Article")}));
}

TEST_F(AdExposureReporterTest, TheEngagementTimerCutsWithTheCurrentScreen) {
    auto settings = APMPersistedConfig::initWithSuiteName("exposure-test");
    // The session reporter is here for its timer; callbacks that do nothing keep its own events
    // and properties out of the test.
    APMSessionReporter::Outlet quiet;
    quiet.logInternalEvent = [](const std::string&, const APMEventParameters&) {};
    quiet.setInternalUserProperty = [](const std::string&, const std::optional<APMValue>&) {};
    session_ = APMSessionReporter::initWithPersistedConfig(settings, quiet);
    session_->setReportingEnabled(true);  // arms the timer: the app is active

    // No virtual time passes between arming the timer and this begin, so both reach 3600 s
    // together: nothing is logged at 3599 s, and 3600000 ms one second later.
    begin("banner");
    sim::advanceAndRun(sim::seconds(3599));
    EXPECT_TRUE(take().empty());
    sim::advanceAndRun(sim::seconds(1));
    EXPECT_EQ(take(),
              (std::vector<Exposure>{unit("banner", 3600000, "Feed"), overall(3600000, "Feed")}));
    // The unit stays open: the next piece starts at the cut.
    advance(4);
    ads().endAdUnitExposure("banner");
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 4000, "Feed"), overall(4000, "Feed")}));
}

TEST_F(AdExposureReporterTest, BackgroundTimeIsNeverCounted) {
    begin("banner");
    advance(3);
    // Leaving the active state has to log the open piece by itself; the unit is not ended.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 3000, "Feed"), overall(3000, "Feed")}));
    advance(600);
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationDidBecomeActiveNotification");
    // The unit is still open without a new begin, and its next piece starts at the return: 1.5 s,
    // with the 600 s between left out.
    advance(1.5);
    ads().endAdUnitExposure("banner");
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 1500, "Feed"), overall(1500, "Feed")}));
}

TEST_F(AdExposureReporterTest, AtMostOneHundredUnitsAreOpen) {
    // These calls don't wait one by one; the begin of "unit-100" waits for the pending work.
    for (int i = 0; i < 100; ++i) ads().beginAdUnitExposure("unit-" + std::to_string(i));
    begin("unit-100");
    EXPECT_TRUE(logged(1002));
    EXPECT_EQ(ads().openCountForTesting("unit-100"), 0);
    // Also a unit already open is not counted again while the limit holds.
    APMMeasurement::monitor().clearLines();
    begin("unit-7");
    EXPECT_TRUE(logged(1002));
    EXPECT_EQ(ads().openCountForTesting("unit-7"), 1);
    // One closes: a new one fits.
    advance(1);
    // This leaves 99 units open, which makes room for exactly one more.
    ads().endAdUnitExposure("unit-0");
    begin("unit-100");
    EXPECT_EQ(ads().openCountForTesting("unit-100"), 1);
}

TEST_F(AdExposureReporterTest, UnbalancedAndEmptyCallsAreIgnored) {
    struct Case {
        const char* what;
        std::function<void()> call;
        long long code;
    };
    const std::vector<Case> cases = {
        {"end without begin", [] { ads().endAdUnitExposure("never"); }, 1004},
        {"end with empty id", [] { ads().endAdUnitExposure(std::string()); }, 1003},
        {"end without id", [] { ads().endAdUnitExposure(std::nullopt); }, 1003},
        {"begin with empty id", [] { begin(""); }, 1000},
        {"begin without id", [] { ads().beginAdUnitExposure(std::nullopt); }, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Some codes occur in two rows, so lines left from an earlier row could hide a missing
        // one.
        APMMeasurement::monitor().clearLines();
        c.call();
        EXPECT_TRUE(logged(c.code));
    }
    begin("banner");
    advance(2);
    ads().endAdUnitExposure("banner");
    APMMeasurement::monitor().clearLines();
    ads().endAdUnitExposure("banner");  // one end too many
    EXPECT_TRUE(logged(1004));
    // The surplus end adds no second record; the list holds just the two from the matching end.
    EXPECT_EQ(take(), (std::vector<Exposure>{unit("banner", 2000, "Feed"), overall(2000, "Feed")}));
}

TEST_F(AdExposureReporterTest, DisabledReportingLogsNothing) {
    ads().setReportingEnabled(false);
    begin("banner");
    // Five seconds are far above the one-second limit, so the empty list comes from the switch and
    // not from a short exposure.
    advance(5);
    ads().endAdUnitExposure("banner");
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logged(1007));
    EXPECT_TRUE(logged(1005));
}

}  // namespace
