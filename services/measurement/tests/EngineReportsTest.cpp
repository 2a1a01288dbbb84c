/*
 * Checks what the measurement engine reports on its own about an application's life: first open,
 * engagement, session starts, version updates and the personalized-ads property. In the fixture,
 * start() plays an application launch by stopping any running engine and building a new one over
 * the same database and settings; deleting those in between makes the next launch a first one.
 * Results are read from the events kept by the current launch, the database rows of all launches,
 * user properties, settings and a keychain item. One test drives a shared engine from the harness
 * instead, and the file-attribute test needs no engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMKeychainWrapper.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/tests/LoggedEvents.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_test::logged;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kBundleID = "com.vantorel.Lumbrel";
constexpr const char* kDatabase = "reports.sql";
// 2024-01-01 12:00:00.000 UTC.
constexpr double kNoon = 1704110400.0;

using measurement_config::makeConfig;
using measurement_config::Settings;

using Stored = measurement_test::LoggedEvent;

class EngineReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        writeBundle();
        APMScreenViewReporter::sharedInstance()->resetForTesting(0);
        settings_ = APMPersistedConfig::initWithSuiteName("com.test.reports");
        ASSERT_TRUE(settings_);
        // Clearing the settings or deleting the database does not touch this keychain item, so it
        // is removed separately before and after each test. A count left behind would change what
        // a first open reports.
        APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kBundleID);
        // A facade of this test's own: its load time must not reach others.
        APMMeasurement::setFacade(std::make_shared<APMMeasurementFacade>());
        // Gives the launch a known time; the first-open timestamps and the first session ID are
        // expected to equal it.
        APMMeasurement::facade()->setLoadTimestamp(kNoon);
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        // The engine is shut down first, while the facade, bundle path and clock it may use are
        // still the test's own.
        stop();
        APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kBundleID);
        APMRemoteConfig::setEngineInstance(nullptr);
        APMMeasurement::setFacade(nullptr);
        APMScreenViewReporter::sharedInstance()->resetForTesting(0);
        sim::clearMainBundlePath();
        sim::useRealClock();
    }

    // The application's bundle, its information list rewritten some time
    // after it was installed.
    void writeBundle(std::chrono::seconds rewrittenAfter = std::chrono::seconds(0)) {
        const auto bundle = home_.path() / "Lumbrel.app";
        const auto info = bundle / "Contents" / "Info.plist";
        std::filesystem::create_directories(info.parent_path());
        std::filesystem::remove(info);  // a new file, born now
        Dictionary plist;
        plist.set("CFBundleIdentifier", Value(kBundleID));
        plist.set("CFBundleShortVersionString", Value("1.1"));
        auto data =
            PropertyListSerialization::dataWithPropertyList(Value(plist), PropertyListFormat::XML);
        ASSERT_TRUE(data);
        std::ofstream(info, std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()),
                   static_cast<std::streamsize>(data->size()));
        // Only the modification time moves, so the file appears to have been rewritten that long
        // after it was created. With zero the two times stay practically equal, as after a fresh
        // install.
        if (rewrittenAfter.count() > 0)
            std::filesystem::last_write_time(
                info, std::filesystem::last_write_time(info) + rewrittenAfter);
        sim::setMainBundlePath(bundle.string());
    }

    // Stores a measurement configuration where the engine will find it.
    void storeConfig(const Settings& settings) {
        // Call this while no engine is running and before start(). The database object is local
        // and is let go on return, before the engine opens the file of the same name.
        auto database = APMDatabase::initWithDatabaseName(kDatabase, settings_);
        ASSERT_TRUE(database);
        ASSERT_TRUE(
            database->updateRemoteConfig(*makeConfig(kAppID, settings), sim::wallClockSeconds()));
    }

    // A start of the engine, as at a launch of the application.
    void start() {
        // The previous engine has to be gone first, or two engines would work on the same database
        // and settings.
        stop();
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine_ = APMMeasurement::initWithDatabaseName(
            kDatabase, settings_, scheduler, std::move(alarm), kAppID, true, false, std::nullopt);
        ASSERT_TRUE(engine_);
        // The engine may come up without its components, in which case it is enabled by hand.
        // Running this on the worker queue also waits for start-up work queued earlier, so tests
        // can look at the reports at once.
        work([&] {
            if (!engine_->didInitializeComponents()) engine_->setEnabledOnWorkerQueue(true);
        });
        ASSERT_TRUE(engine_->didInitializeComponents());
    }
    void stop() {
        if (!engine_) return;
        // Disabling has to happen on the worker queue and before the last reference is dropped.
        // With no engine running, stop() does nothing, so it may be called twice.
        work([&] { engine_->setEnabledOnWorkerQueue(false); });
        engine_.reset();
    }

    void work(const std::function<void()>& block) {
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }

    // The events of that name kept by this start of the engine.
    std::vector<Stored> stored(const std::string& name) {
        std::vector<Stored> out;
        for (const APMEvent& event : engine_->keptEvents())
            if (event.name() == name) out.push_back({name, event.parameters()});
        return out;
    }
    // The raw events of that name in the database, over every start.
    std::size_t storedRows(const std::string& name) {
        std::size_t count = 0;
        work([&] {
            // Reads the name of every raw event and counts matches here. The rows survive a
            // restart, unlike kept events, so this count can show a duplicate written by any
            // launch.
            auto rows = engine_->database()->store().recordsForQuery(
                "SELECT name FROM raw_events ORDER BY rowid", Array{});
            ASSERT_TRUE(rows);
            for (const auto& row : *rows)
                if (row["name"].asString().value_or("") == name) ++count;
        });
        return count;
    }

    std::optional<APMUserAttribute> property(const std::string& name) {
        std::optional<APMUserAttribute> out;
        work([&] { out = engine_->database()->userAttributeWithName(name); });
        return out;
    }

    MeasurementTempHome home_;
    std::shared_ptr<APMPersistedConfig> settings_;
    std::shared_ptr<APMMeasurement> engine_;
};

TEST_F(EngineReportsTest, AFirstLaunchReportsTheFirstOpenOnce) {
    start();
    ASSERT_EQ(stored("_f").size(), 1u);
    EXPECT_EQ(stored("_e").size(), 1u);
    EXPECT_EQ(stored("_e")[0].int64("_et"), 1);
    ASSERT_TRUE(property("_fot"));
    EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), static_cast<std::int64_t>(kNoon) * 1000);
    // The persisted load time belongs to this start only.
    EXPECT_FALSE(settings_->loadTimestampValue());

    EXPECT_EQ(storedRows("_f"), 1u);

    // Launches two and three reuse the same database and settings. Neither may keep a new "_f" or
    // "_e", and the row count across all launches must stay at one.
    for (int launch = 2; launch <= 3; ++launch) {
        start();
        EXPECT_TRUE(stored("_f").empty()) << launch;
        EXPECT_TRUE(stored("_e").empty()) << launch;
        EXPECT_EQ(storedRows("_f"), 1u) << launch;
        EXPECT_FALSE(settings_->loadTimestampValue()) << launch;
    }
    // The device's count of first opens moves with the "_f" events written,
    // never with later starts.
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kBundleID), "1");
    APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kBundleID);
    // One more launch after deleting the keychain item: it must stay absent, because a later start
    // is no first open and therefore writes no count.
    start();
    EXPECT_FALSE(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kBundleID));
}

TEST_F(EngineReportsTest, FirstOpenTimeIsRoundedUpToTheNextHour) {
    start();
    auto fot = property("_fot");
    ASSERT_TRUE(fot);
    // 12:00:00.000 is already a whole hour: it moves on to 13:00:00.000.
    EXPECT_EQ(fot->value().int64Value(), static_cast<std::int64_t>(kNoon + 3600) * 1000);
    EXPECT_EQ(fot->lastSetTimestamp(), kNoon);
    // The engine's own first-open time stays exact at 12:00, while the "_fot" property holds the
    // rounded 13:00.
    double firstOpen = 0;
    work([&] { firstOpen = engine_->firstOpenTimestamp(); });
    EXPECT_EQ(firstOpen, kNoon);

    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t millis;
        std::int64_t expected;
    };
    // The result is the next whole hour, strictly later for input that is not negative: 3600000
    // gives 7200000. For -1 the division yields 0 and one hour is added, giving 3600000; for
    // -3600000 it yields -1 and the result is 0. Near the top of the range one more hour would
    // overflow, so the largest value is rounded down to 9223372036854000000.
    for (const Case& c : {
             Case{0, 3600000}, Case{1, 3600000}, Case{3599999, 3600000}, Case{3600000, 7200000},
             Case{-1, 3600000},  // truncation toward zero
             Case{-3600000, 0},
             Case{kMax, kMax / 3600000 * 3600000},  // the last whole hour, no overflow
         }) {
        EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(c.millis), c.expected)
            << c.millis;
    }
}

TEST_F(EngineReportsTest, FirstOpenAfterInstallFollowsTheKeychainAndTheInstalledVersion) {
    // "infoRewrittenAfter" is the gap between creation and last change of the information list,
    // "fi" the expected "_fi" property and "pfo" the count expected in the event.
    struct Case {
        const char* what;
        std::optional<std::string> keychain;
        std::chrono::seconds infoRewrittenAfter;
        std::int64_t fi;
        std::int64_t pfo;
    };
    // An information list rewritten five hours after its creation looks like an update, so "_fi"
    // is 0. A keychain count outweighs that: with "1" stored and the same five hours, "_fi" is 1.
    // The "_pfo" of the event repeats the earlier count, or is 0 without one.
    const Case cases[] = {
        {"installed, nothing in the keychain", std::nullopt, std::chrono::seconds(0), 1, 0},
        {"updated in place", std::nullopt, std::chrono::hours(5), 0, 0},
        {"an earlier first open on this device", std::string("1"), std::chrono::hours(5), 1, 1},
        {"several earlier first opens", std::string("3"), std::chrono::seconds(0), 1, 3},
    };
    for (const Case& c : cases) {
        stop();
        // Removes all traces of the previous case, so that start() sees a first launch. The engine
        // is stopped beforehand, since the database file must not be in use when it is deleted.
        std::filesystem::remove(home_.path() / "Library" / "Application Support" / "Zevera" /
                                "Measurement" / kDatabase);
        settings_->clearValues();
        writeBundle(c.infoRewrittenAfter);
        APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kBundleID);
        if (c.keychain) {
            ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue(*c.keychain, "_pfo", kBundleID));
        }
        start();
        auto fi = property("_fi");
        ASSERT_TRUE(fi) << c.what;
        EXPECT_EQ(fi->value().int64Value(), c.fi) << c.what;
        const auto opens = stored("_f");
        ASSERT_EQ(opens.size(), 1u) << c.what;
        // "_uwa" is the complement of "_fi": 0 when the first open counts as following an install,
        // 1 when it does not.
        EXPECT_EQ(opens[0].int64("_uwa"), 1 - c.fi) << c.what;
        EXPECT_EQ(opens[0].int64("_pfo"), c.pfo) << c.what;
    }
}

TEST_F(EngineReportsTest, FirstOpenCarriesDeferredCollectionAndTheCurrentScreen) {
    struct Case {
        std::optional<Value> deferred;  // as the facade holds it at start
        std::optional<std::int64_t> dac;
    };
    // Without a deferred value the event must lack "_dac" altogether rather than carry a 0; with 1
    // it carries 1.
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{Value(1LL), 1}}) {
        stop();
        std::filesystem::remove_all(home_.path() / "Library" / "Application Support");
        settings_->clearValues();
        APMMeasurement::facade()->setDeferredAnalyticsCollection(c.deferred);
        // The screen is set before the engine starts, because the first open is reported during
        // the start and picks up whatever screen is current then.
        APMScreenViewReporter::sharedInstance()->setCurrentScreen("Onboarding", "OnboardingView",
                                                                  kNoon);
        start();
        const auto opens = stored("_f");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].int64("_dac"), c.dac);
        EXPECT_EQ(opens[0].string("_sn"), "Onboarding");
        ASSERT_EQ(stored("_e").size(), 1u);
        EXPECT_EQ(stored("_e")[0].string("_sc"), "OnboardingView");
        // Read once: the first open clears it.
        EXPECT_FALSE(APMMeasurement::facade()->deferredAnalyticsCollection());
    }
}

TEST_F(EngineReportsTest, RedundantEngagementRemovalLeavesOutTheFirstEngagement) {
    struct Case {
        Settings settings;
        std::size_t engagements;
        std::optional<std::int64_t> freeRide;       // "_fr" of "_e"
        std::optional<std::int64_t> firstOpenTime;  // "_et" of "_f"
    };
    // With no settings, the first launch gives an engagement event without "_fr" and a first open
    // without "_et". The removal switch drops the engagement event. The efficient-reporting switch
    // keeps it, marks it with "_fr" 1 and also puts an "_et" of 1 on the first open.
    const Case cases[] = {
        {{}, 1, std::nullopt, std::nullopt},
        {{{"measurement.collection.redundant_engagement_removal_enabled", "1"}},
         0,
         std::nullopt,
         std::nullopt},
        {{{"measurement.collection.efficient_engagement_reporting_enabled", "1"}}, 1, 1, 1},
    };
    for (const Case& c : cases) {
        stop();
        std::filesystem::remove_all(home_.path() / "Library" / "Application Support");
        settings_->clearValues();
        // The old files are deleted first, or this configuration would go with them; it has to be
        // stored before start() so that it applies to the first-open reports.
        storeConfig(c.settings);
        start();
        ASSERT_EQ(stored("_f").size(), 1u);
        EXPECT_EQ(stored("_f")[0].int64("_et"), c.firstOpenTime);
        const auto engagements = stored("_e");
        ASSERT_EQ(engagements.size(), c.engagements);
        // The list is empty in the removal case, so the first element may be read only when one is
        // expected.
        if (c.engagements) {
            EXPECT_EQ(engagements[0].int64("_fr"), c.freeRide);
        }
    }
}

TEST_F(EngineReportsTest, SessionStartsOnlyWhenTheSessionHasExpired) {
    start();
    ASSERT_TRUE(engine_->sessionReporter());
    // The first open started the first session at the engine's start time.
    auto starts = stored("_s");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].int64("_sid"), static_cast<std::int64_t>(kNoon));
    EXPECT_EQ(starts[0].int64("_sno"), 1);
    EXPECT_FALSE(starts[0].int64("_aib"));
    ASSERT_TRUE(property("_sid"));
    EXPECT_EQ(property("_sid")->value().int64Value(), static_cast<std::int64_t>(kNoon));
    EXPECT_EQ(property("_sno")->value().int64Value(), 1);

    // "starts" is a running total that includes the session begun by the first open, so it goes 1,
    // 2, 3 over the cases.
    struct Case {
        const char* what;
        bool expired;
        bool inBackgroundParameter;  // the configuration's switch
        std::size_t starts;
        std::optional<std::int64_t> aib;
    };
    const Case cases[] = {
        {"current session", false, true, 1, std::nullopt},
        {"expired, in the background", true, true, 2, 1},
        {"expired, parameter switched off", true, false, 3, std::nullopt},
    };
    // The fraction separates two rules: the session ID drops it, while the property's set time
    // keeps it. At 1704110400.75, for instance, "_sid" is 1704110400 and the set time stays
    // 1704110400.75.
    const double at = sim::wallClockSeconds() + 0.75;
    for (const Case& c : cases) {
        // The switch is fed straight into the running engine's configuration, so it changes
        // between cases without a restart.
        work([&] {
            engine_->remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(
                *makeConfig(kAppID, {{"measurement.lifecycle.app_in_background_parameter",
                                      c.inBackgroundParameter ? "1" : "0"}}));
        });
        // Tests both sides of the limit: 1800 seconds without activity is still the same session,
        // 1801 starts a new one.
        settings_->setLastSessionActivityClockTime(sim::wallClockSeconds() -
                                                   (c.expired ? 1801 : 1800));
        const std::int64_t number = settings_->sessionNumber();
        work([&] { engine_->reportSessionStartOnWorkerQueueWithTimestamp(at, true); });
        starts = stored("_s");
        ASSERT_EQ(starts.size(), c.starts) << c.what;
        EXPECT_EQ(settings_->sessionNumber(), number + (c.expired ? 1 : 0)) << c.what;
        EXPECT_EQ(property("_sno")->value().int64Value(), settings_->sessionNumber()) << c.what;
        // With the session still current, the last stored start belongs to an earlier report, so
        // the values below would not match it.
        if (!c.expired) continue;
        EXPECT_EQ(starts.back().int64("_sid"), static_cast<std::int64_t>(at)) << c.what;
        EXPECT_EQ(starts.back().int64("_sno"), settings_->sessionNumber()) << c.what;
        EXPECT_EQ(starts.back().int64("_aib"), c.aib) << c.what;
        EXPECT_EQ(property("_sid")->lastSetTimestamp(), at) << c.what;
    }
}

TEST_F(EngineReportsTest, TheEnginesSessionReporterReportsThroughTheEngine) {
    // A local engine is used instead of engine_, so the fixture's stop() finds nothing to do and
    // the test has to shut this one down itself.
    std::shared_ptr<APMMeasurement> engine;
    ASSERT_NO_FATAL_FAILURE(measurement_test::startSharedEngine(kAppID, engine));
    auto wait = [&] { measurement_test::onWorker(*engine, [] {}); };
    // Drops the events of the start, so that only engagement measured from here on is counted.
    engine->forgetKeptEventsForTesting();

    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationDidBecomeActiveNotification");
    // One hour passes on the virtual clock after the application becomes active. The engagement
    // event is looked for only after waiting on the worker queue, and exactly one is expected,
    // with 3600 seconds given as 3600000 milliseconds.
    sim::advanceAndRun(sim::seconds(3600));
    wait();
    std::vector<std::int64_t> engagement;
    for (const APMEvent& event : engine->keptEvents()) {
        if (event.name() != "_e") continue;
        engagement.push_back(event.parameters().at("_et").int64Value());
        EXPECT_EQ(event.origin(), "auto");
    }
    EXPECT_EQ(engagement, std::vector<std::int64_t>{3600000});

    // Disabled on its worker queue, then released, then cleared as the shared instance, so that a
    // later test starts without it.
    engine->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { engine->setEnabledOnWorkerQueue(false); });
    engine.reset();
    APMMeasurement::resetSharedInstanceForTesting();
}

TEST_F(EngineReportsTest, UpdatesAreReportedOnlyFromAStoredVersion) {
    start();
    const std::string appVersion =
        engine_->identity() ? engine_->identity()->appVersion() : std::string();
    const std::string osVersion = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
    ASSERT_FALSE(osVersion.empty());
    // The start stored both; nothing was reported.
    EXPECT_EQ(settings_->osVersion(), osVersion);
    EXPECT_TRUE(stored("_au").empty());
    EXPECT_TRUE(stored("_ou").empty());

    struct Case {
        std::optional<std::string> storedVersion;
        bool reported;
    };
    // A missing version and an empty one both mean that no earlier version is known: nothing is
    // reported, but the current version is stored. With "1.0" stored, each report is sent once and
    // carries "1.0" as the previous version.
    for (const Case& c : {Case{std::nullopt, false}, Case{std::string(""), false},
                          Case{std::string("1.0"), true}}) {
        // Kept events pile up over the cases, so the counts are taken beforehand and only the
        // growth is checked.
        const auto appUpdates = stored("_au").size();
        const auto osUpdates = stored("_ou").size();
        settings_->setAppVersion(c.storedVersion);
        settings_->setOSVersion(c.storedVersion);
        work([&] {
            engine_->reportAppUpdateOnWorkerQueue();
            engine_->reportOSUpdateOnWorkerQueue();
        });
        EXPECT_EQ(settings_->appVersion().value_or(""), appVersion);
        EXPECT_EQ(settings_->osVersion(), osVersion);
        const auto au = stored("_au");
        const auto ou = stored("_ou");
        // The identity is the process's own: its version may be another
        // test's bundle's, even empty; a stored version is reported either way.
        ASSERT_EQ(au.size(), appUpdates + (c.reported ? 1 : 0));
        ASSERT_EQ(ou.size(), osUpdates + (c.reported ? 1 : 0));
        if (c.reported) {
            EXPECT_EQ(au.back().string("_pv"), "1.0");
            EXPECT_EQ(ou.back().string("_po"), "1.0");
        }
    }
}

TEST_F(EngineReportsTest, PersonalizedAdsPropertyFollowsTheSetting) {
    start();
    struct Case {
        std::optional<Value> allowed;
        std::optional<std::int64_t> expected;
    };
    // The property is the reverse of the setting: not allowed gives 1, allowed gives 0. With no
    // setting it has to disappear, so the case without one comes after a stored value; the last
    // case shows that it can be set again afterwards.
    for (const Case& c : {Case{Value(false), 1}, Case{Value(true), 0},
                          Case{std::nullopt, std::nullopt}, Case{Value(false), 1}}) {
        settings_->setAllowPersonalizedAds(c.allowed);
        work([&] { engine_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
        auto npa = property("_npa");
        ASSERT_EQ(npa.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(npa->value().int64Value(), *c.expected);
        }
    }
    EXPECT_TRUE(logged(23180));
}

TEST_F(EngineReportsTest, SessionNumberIsBackFilledFromStoredSessionStarts) {
    start();
    struct Case {
        std::int64_t persisted;
        std::int32_t storedStarts;
        std::int64_t expected;
    };
    // The stored count of session starts fills in only for a missing number: 0 with 7 starts
    // becomes 7, while a persisted 3 is left alone despite the 7. With no starts either, the
    // number stays 0.
    for (const Case& c : {Case{0, 7, 7}, Case{3, 7, 3}, Case{0, 0, 0}}) {
        settings_->setSessionNumber(c.persisted);
        work([&] {
            auto aggregates = APMEventAggregates::initWithName("_s", c.storedStarts, 0, 0, 0);
            ASSERT_TRUE(aggregates);
            ASSERT_TRUE(engine_->database()->updateEventAggregates(*aggregates));
            engine_->backfillSessionNumber();
        });
        EXPECT_EQ(settings_->sessionNumber(), c.expected);
    }
}

TEST_F(EngineReportsTest, FileAttributesOfAPath) {
    const auto file = home_.path() / "attributes.txt";
    // The temporary stream closes at the end of this statement, so all 12 bytes are on disk before
    // the size is read.
    std::ofstream(file) << "twelve bytes";
    auto attributes = APMMeasurement::fileAttributesForPath(file.string());
    ASSERT_TRUE(attributes);
    EXPECT_EQ((*attributes)["NSFileSize"].asInt(), 12);
    EXPECT_EQ((*attributes)["NSFileType"].asString(), "NSFileTypeRegular");
    EXPECT_TRUE((*attributes)["NSFileModificationDate"].asDouble());

    // An empty path and a missing file both give no attributes, but only the missing file is
    // logged. The empty path has to be checked first, because once the line is written its absence
    // can no longer be shown.
    EXPECT_FALSE(APMMeasurement::fileAttributesForPath(""));
    EXPECT_FALSE(logged(23022));
    EXPECT_FALSE(APMMeasurement::fileAttributesForPath((home_.path() / "missing").string()));
    EXPECT_TRUE(logged(23022));
}

}  // namespace
