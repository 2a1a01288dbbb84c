// Every client that waits on time, in one table against a clock set back
// and ahead by a day and by a year, before and after each kind of answer it
// gets: the client then acts within its normal wait. The clients are the
// list the time rules' scan holds every waiting file to (ClockClients.h), so a
// client added there fails here until it has a row.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/adservices/ADClientTesting.h"
#include "platform/backend/CrashSettingsBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/foundation/Value.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/testing/TemporaryHome.h"
#include "platform/testing/TestServer.h"
#include "services/core/RZRCoreDiagnostics.h"
#include "services/core/RZRHeartbeatInfo.h"
#include "services/core/tests/RZRInstallationsTestSupport.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRSettings.h"
#include "services/crash/RZRCTRSettingsManager.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/experiments/APMEDatabase.h"
#include "services/experiments/tests/ExperimentsTestSupport.h"
#include "services/experiments/tests/TaskManagerTestSupport.h"
#include "services/measurement/APMAdExposureReporter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMConditionalUserProperty.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMPBMessage.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSearchAdReporter.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"
#include "services/transport/ZDTCOREvent.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORPlatform.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/DOZIvedidiURLSession.h"
#include "services/util/tests/ClockClients.h"

namespace {

constexpr double kDay = 86400, kYear = 365 * kDay;

// Whether the clock is wrong while the answer is taken (and set right after
// it), or set wrong after the answer was taken right.
enum class When { Before, After };

struct Cell {
    int answer;  // the status the server gave; 0 for a client that keeps its own labels only
    double step;
    When when;
};

std::string describe(const Cell& c) {
    return "answer " + std::to_string(c.answer) + ", clock " + (c.step > 0 ? "ahead" : "back") +
           " by " + (std::abs(c.step) >= kYear ? "a year" : "a day") +
           (c.when == When::Before ? " while taking it" : " after it");
}

void stepClock(double seconds) {
    sim::stepWallClock(sim::seconds(seconds));
}

// Runs `take` (the answer, labelled under the clock of the moment) inside the
// cell's clock steps.
void underTheCell(const Cell& c, const std::function<void()>& take) {
    if (c.when == When::Before) stepClock(c.step);
    take();
    stepClock(c.when == When::Before ? -c.step : c.step);
}

// Each driver is the client's own test fixture, set up and torn down once per
// cell.
template <class Fixture>
struct Driver : Fixture {
    void TestBody() override {}
    void up() { Fixture::SetUp(); }
    void down() { Fixture::TearDown(); }
};

// ---- experiments: the fetch after a restart is armed within the wait the
// answer sets (the interval after a success, the first retry after an error,
// the back-off after 429 and 503), and goes out.
struct Experiments : Driver<TaskManagerFixture> {
    static double wait(int answer) {
        if (answer == 200) return kAPMExperimentFetchInterval;
        if (answer == 429 || answer == 503) return kAPMExperimentBackoffInterval;
        return 1800;
    }
    void startManager() {
        makeTaskManager();
        taskManager_->startTaskManager();
        drain();
    }
    void run(const Cell& c) {
        addClient("app_measurement");
        service().setSnapshot("app_measurement",
                              {sim::ExperimentsBackend::Experiment{3, {{"f", std::int64_t{1}}}}});
        if (c.answer != 200)
            backend_.enqueue("experiments", "fetch", sim::BackendScript::withStatus(c.answer));
        startManager();
        underTheCell(c, [&] { fireAndWaitForAnswer(); });
        ASSERT_EQ(fetches(), 1u);
        taskManager_->alarm()->cancel();
        drain();
        startManager();
        ASSERT_GT(scheduled(), 0) << "no fetch armed";
        EXPECT_LE(scheduled() - sim::wallClockSeconds(), wait(c.answer));
        fireAndWaitForAnswer();
        EXPECT_EQ(fetches(), 2u);
        taskManager_->alarm()->cancel();
        drain();
    }
};

// ---- remote configuration: once its minimum interval (and any back-off,
// shorter) has passed, a fetch goes out and what it brings is activated.
struct RemoteConfig : Driver<BackendFixture> {
    static constexpr double kInterval = 3600;
    using Status = DIROdadevOveredFetchAndActivateStatus;
    Status fetchAndActivate(DIROdadevOvered& config) {
        std::optional<Status> outcome;
        config.fetchAndActivateWithCompletionHandler(
            [&](Status status, std::optional<NSError>) { outcome = status; });
        EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(Status::Error);
    }
    void run(const Cell& c) {
        auto config = DIROdadevOvered::remoteConfig();
        ASSERT_TRUE(config);
        auto settings = std::make_shared<DIROdadevOveredSettings>();
        settings->setMinimumFetchInterval(kInterval);
        config->setConfigSettings(settings);
        service().setValue(kRCProject, "reruzera", "k", "v1");
        if (c.answer != 200)
            backend_.setDefault("remoteconfig", "fetch", sim::BackendScript::withStatus(c.answer));
        underTheCell(c, [&] { fetchAndActivate(*config); });
        backend_.clearScripts();
        service().setValue(kRCProject, "reruzera", "k", "v2");
        const auto sent = backend_.requests("remoteconfig").size();
        sim::advanceClock(sim::seconds(kInterval + 1));
        EXPECT_EQ(fetchAndActivate(*config), Status::SuccessFetchedFromRemote);
        EXPECT_EQ(backend_.requests("remoteconfig").size(), sent + 1);
        EXPECT_EQ(config->configValueForKey("k")->stringValue(), "v2");
    }
};

// ---- installations: a token is fetched anew within its own lifetime; after
// a failed refresh, a refresh goes out and brings a token within the longest
// back-off.
struct Installations : Driver<InstallationsTest> {
    static constexpr double kLongestBackoff = 1800;
    using Backend = sim::InstallationsBackend;
    std::size_t tokenRequests() {
        return backend_->requests(Backend::kName, Backend::kGenerateAuthToken).size();
    }
    std::shared_ptr<RZRInstallationsItem> refresh(bool force, bool advancing = false) {
        std::optional<NSError> error;
        auto promise = controller_->getAuthTokenForcingRefresh(force);
        auto value = advancing ? awaitAdvancing(promise, &error) : await(promise, &error);
        settle();
        return error ? nullptr : value.as<RZRInstallationsItem>();
    }
    void run(const Cell& c) {
        // The back-off the controller makes for itself, on its own clock.
        controller_ =
            makeController(kDefaultApp, std::make_shared<RZRInstallationsBackoffController>());
        if (c.answer == 200) return afterAToken(c);
        auto first = refresh(false);
        ASSERT_TRUE(first && first->authToken);
        backend_->setDefault(Backend::kName, Backend::kGenerateAuthToken,
                             sim::BackendScript::withStatus(c.answer));
        underTheCell(c, [&] { EXPECT_FALSE(refresh(true, true)) << "the error was taken"; });
        backend_->clearScripts();
        const auto before = tokenRequests();
        std::shared_ptr<RZRInstallationsItem> next;
        for (double waited = 0; !next && waited <= kLongestBackoff; waited += 60) {
            sim::advanceClock(sim::seconds(60));
            next = refresh(true);
        }
        ASSERT_TRUE(next && next->authToken) << "no token within the longest back-off";
        EXPECT_NE(next->authToken->token(), first->authToken->token());
        EXPECT_EQ(tokenRequests(), before + 1);
    }
    void afterAToken(const Cell& c) {
        std::shared_ptr<RZRInstallationsItem> first;
        double lifetime = 0;
        underTheCell(c, [&] {
            first = refresh(true);
            ASSERT_TRUE(first && first->authToken && first->authToken->expirationDate());
            lifetime = first->authToken->expirationDate()->unixSeconds() - sim::wallClockSeconds();
        });
        ASSERT_GT(lifetime, 0);
        const auto before = tokenRequests();
        sim::advanceClock(sim::seconds(lifetime));
        auto next = refresh(false);
        ASSERT_TRUE(next && next->authToken);
        EXPECT_NE(next->authToken->token(), first->authToken->token());
        EXPECT_EQ(tokenRequests(), before + 1);
    }
    std::shared_ptr<RZRInstallationsIDController> controller_;
};

// ---- crash settings: settings cached from an answer are stale, so fetched
// again, no later than their cache duration from now; after a fetch that
// failed (every retry answered 429, 500 or 503), still stale, so fetched again
// at the next start.
struct CrashSettings : Driver<crashtest::CrashFixture> {
    static constexpr const char* kApp = "1:1:mac:a";
    static double reference() { return sim::wallClockSeconds() - Date::kUnixToReference; }
    void run(const Cell& c) {
        sim::useVirtualClock();
        struct RealClockAfter {
            ~RealClockAfter() { sim::useRealClock(); }
        } restore;
        files_ = std::make_shared<RZRCTRFileManager>();
        model_ = RZRCTRApplicationIdentifierModel::modelWithExecutablePath(
            std::string(CRASH_FIXTURES_DIR) + "/fat.dylib");
        ASSERT_TRUE(model_);
        std::filesystem::create_directories(files_->settingsDirectoryPath());
        crashtest::writeFile(files_->settingsFilePath(), R"({"cache_duration": 3600})");
        if (c.answer != 200) return afterAFailedFetch(c);
        auto settings = std::make_shared<RZRCTRSettings>(files_, model_);
        underTheCell(c, [&] { settings->cacheSettingsWithZeveraAppID(kApp, reference()); });
        sim::advanceClock(sim::seconds(3600 + 1));
        EXPECT_TRUE(reloaded()->isCacheExpired());
    }
    void afterAFailedFetch(const Cell& c) {
        // Cached two hours ago: stale.
        std::make_shared<RZRCTRSettings>(files_, model_)
            ->cacheSettingsWithZeveraAppID(kApp, reference() - 7200);
        sim::Backend backend;
        sim::setServiceHostOverride(backend.url());
        struct HostAfter {
            ~HostAfter() { sim::clearServiceHostOverride(); }
        } host;
        auto answer = sim::BackendScript::withStatus(c.answer);
        answer.headers.emplace("Retry-After", "1");
        backend.setDefault(sim::CrashSettingsBackend::kName, sim::CrashSettingsBackend::kSettings,
                           answer);
        underTheCell(c, [&] { download(); });
        ASSERT_GT(backend.requestCount(sim::CrashSettingsBackend::kName), 1u) << "not retried";
        EXPECT_TRUE(reloaded()->isCacheExpired()) << "stale settings held as fresh";
        backend.clearScripts();
        const auto before = backend.requestCount(sim::CrashSettingsBackend::kName);
        download();
        EXPECT_EQ(backend.requestCount(sim::CrashSettingsBackend::kName), before + 1);
        EXPECT_FALSE(reloaded()->isCacheExpired()) << "the answer was not taken";
    }
    std::shared_ptr<RZRCTRSettings> reloaded() {
        auto settings = std::make_shared<RZRCTRSettings>(files_, model_);
        settings->reloadFromCacheWithZeveraAppID(kApp, reference());
        return settings;
    }
    // One start's fetch, with its retries, until the manager has closed its
    // session (which it does last). The clock moves only while nothing is at
    // work or in flight.
    void download() {
        auto install = std::make_shared<RZRCTRInstallIdentifierModel>(
            [](RZRCTRInstallIdentifierModel::IDCompletion done) { done("fid-1", std::nullopt); });
        install->setInstallID("install-1");
        auto settings = std::make_shared<RZRCTRSettings>(files_, model_);
        settings->reloadFromCacheWithZeveraAppID(kApp, reference());
        auto manager =
            RZRCTRSettingsManager::managerWithAppIDModel(model_, install, settings, files_, kApp);
        manager->beginSettingsWithZeveraAppId(kApp, RZRCTRDataCollectionToken::validToken());
        auto session = manager->networkClient()->session();
        const auto quiet = [] {
            return sim::MainLoop::pendingCount() == 0 && sim::busyDispatchBlocks() == 0 &&
                   sim::activeTransferCount() == 0;
        };
        for (int i = 0; i < 1000 && !session->isInvalidated(); ++i) {
            sim::MainLoop::runUntil([&] { return session->isInvalidated() || quiet(); },
                                    std::chrono::seconds(20));
            if (!session->isInvalidated()) sim::advanceAndRun(sim::seconds(0.5));
        }
        ASSERT_TRUE(session->isInvalidated());
    }
    std::shared_ptr<RZRCTRFileManager> files_;
    std::shared_ptr<RZRCTRApplicationIdentifierModel> model_;
};

// ---- measurement: an engine on the simulated backend, with a bundle queued
// that waits for its upload, and the configuration it fetches first once
// its own has expired.
struct MeasurementEngine : Driver<MeasurementEngineTest> {
    static constexpr const char* kAppID = measurement_test::kEngineAppID;
    // The longest wait any answer sets: the back-off, and the hour around it.
    static constexpr double kLongestWait = 43200 + 3600;

    // Waits (a real-time guard only) until the answer is handled: the time
    // it stores is set.
    void waitAnswered(double (APMPersistedConfig::*stored)()) {
        ASSERT_TRUE(sim::MainLoop::runUntil(
            [&] {
                double at = 0;
                onWorker([&] { at = (engine_->persistedConfig().get()->*stored)(); });
                return at != 0;
            },
            std::chrono::seconds(20)));
        waitIdle();
    }
    // A bundle ending now, waiting for its upload.
    void queueBundle() {
        auto bundle = APMPBMeasurementBundle::make();
        APMPBSetString(bundle.get(), 14, Value(kAppID));
        APMPBSetInt64(bundle.get(), 4, ++marker_);
        APMPBSetInt64(bundle.get(), 5, static_cast<std::int64_t>(sim::wallClockSeconds() * 1000));
        onWorker([&] {
            auto config = engine_->remoteConfigInstance();
            NSError error;
            ASSERT_TRUE(engine_->database()->insertBundle(
                *bundle, false, sim::wallClockSeconds(), config->maxQueueTime(),
                config->databaseDeleteStaleBundlesInterval(), &error));
        });
    }
    std::size_t queued() {
        std::size_t n = 0;
        onWorker([&] {
            auto bundles = engine_->database()->queryBundles(1000, 100000000);
            ASSERT_TRUE(bundles);
            n = bundles->size();
        });
        return n;
    }
    // Moves on in steps of ten minutes, up to the longest wait, until `done`;
    // data keeps coming as an application's would.
    bool waitUntil(const std::function<bool()>& done) {
        for (double waited = 0; waited <= kLongestWait; waited += 600) {
            if (done()) return true;
            if (queued() == 0) queueBundle();
            onWorker([&] { engine_->updateSchedule(); });
            advanceWhileIdle(600);
            if (HasFatalFailure()) return false;
        }
        return done();
    }

    std::int64_t marker_ = 0;
};

// Uploads: what waited is uploaded within the longest wait an answer sets.
struct MeasurementUploads : MeasurementEngine {
    std::size_t uploads() {
        return backend_.requests(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload)
            .size();
    }
    void run(const Cell& c) {
        // A configuration in place: the first upload waits on nothing else.
        onWorker([&] { engine_->fetchRemoteConfig(); });
        waitIdle();
        backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                         sim::BackendScript::withStatus(c.answer));
        underTheCell(c, [&] {
            queueBundle();
            onWorker([&] { engine_->uploadData(); });
            waitAnswered(c.answer == 200 ? &APMPersistedConfig::lastSuccessfulUploadTimestamp
                                         : &APMPersistedConfig::lastFailedUploadTimestamp);
        });
        ASSERT_EQ(uploads(), 1u);
        const auto waited = marker_;
        // More data comes, as an application's would; storing it runs the
        // clean-up of stale data.
        queueBundle();
        const auto before = uploads();
        EXPECT_TRUE(waitUntil([&] { return uploads() > before && queued() == 0; }))
            << "nothing uploaded\n"
            << measurement_test::monitorText();
        // What waited after an error is uploaded, not deleted as stale: it
        // is aged on uptime, however far its label lies from the clock.
        bool arrived = false;
        for (const auto& upload : measurement().uploads())
            for (const auto& bundle : upload.batch.bundles)
                arrived = arrived || (upload.accepted && bundle.startTimestampMillis == waited);
        if (c.answer != 200) {
            EXPECT_TRUE(arrived) << "the bundle taken with the answer never arrived";
        }
    }
};

// Configuration: fetched again within the longest wait, whatever the last
// answer was (its cache time after a 200, the retry or back-off after an
// error).
struct MeasurementConfiguration : MeasurementEngine {
    void run(const Cell& c) {
        if (c.answer != 200) measurement().setConfigurationError(kAppID, c.answer);
        underTheCell(c, [&] {
            onWorker([&] { engine_->fetchRemoteConfig(); });
            if (c.answer != 200) {
                waitAnswered(&APMPersistedConfig::lastFailedUploadTimestamp);
            } else {
                ASSERT_TRUE(sim::MainLoop::runUntil(
                    [&] {
                        double at = 0;
                        onWorker([&] {
                            at = engine_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp();
                        });
                        return at != 0;
                    },
                    std::chrono::seconds(20)));
                waitIdle();
            }
        });
        measurement().setConfigurationError(kAppID, 0);
        const auto before = measurement().configRequests().size();
        ASSERT_EQ(before, 1u);
        EXPECT_TRUE(waitUntil([&] { return measurement().configRequests().size() > before; }))
            << "no configuration fetched";
    }
};

// Attribution: a launch link kept for its campaign is dropped once its time
// to live has passed.
struct MeasurementAttribution : MeasurementEngine {
    static constexpr const char* kStoredLinkKey = "/zevera/measurement/deep_link";
    void run(const Cell& c) {
        auto defaults = APMUserDefaults::standardUserDefaults();
        underTheCell(c, [&] {
            NSNotification note{
                "NSApplicationDidFinishLaunchingNotification", nullptr,
                Dictionary{{"UIApplicationLaunchOptionsURLKey", "lumbrel://l?utm_source=u"}}};
            APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(note);
        });
        ASSERT_TRUE(defaults->objectForKey(kStoredLinkKey));
        double ttl = 0;
        onWorker([&] { ttl = engine_->remoteConfigInstance()->attributionCacheTTLInterval(); });
        // Checked when the engine starts, as it is, and once the time to
        // live has passed.
        onWorker([&] { engine_->clearExpiredStoredDeepLinkOnWorkerQueue(); });
        sim::advanceClock(sim::seconds(ttl + 1));
        onWorker([&] { engine_->clearExpiredStoredDeepLinkOnWorkerQueue(); });
        EXPECT_FALSE(defaults->objectForKey(kStoredLinkKey)) << "the link outlived its time";
    }
};

// ---- measurement stale clean-up: an event stored under the cell, and the
// bundle made of it, outlive every clean-up, a restart of the store
// included, until they are older than the longest queue time by the clock
// no step moves; then they go.
struct MeasurementStaleCleanUp : MeasurementEngine {
    std::int64_t rows(APMDatabase& database, const char* table) {
        return database.store().rowCount(table).value_or(-1);
    }
    // The clean-up, as the engine runs it when due.
    static void cleanUp(APMDatabase& database, double maxQueueTime) {
        const double now = sim::wallClockSeconds();
        ASSERT_TRUE(database.deleteStaleRawEventsDataOlderThanMaxAge(maxQueueTime, now));
        ASSERT_TRUE(database.deleteStaleBundlesOlderThanMaxAge(maxQueueTime, now));
    }
    void run(const Cell& c) {
        double maxQueueTime = 0;
        onWorker([&] { maxQueueTime = engine_->remoteConfigInstance()->maxQueueTime(); });
        ASSERT_GT(maxQueueTime, kDay);
        underTheCell(c, [&] {
            onWorker([&] {
                engine_->writeEventOnWorkerQueue(*APMEvent::initWithOrigin(
                    "app", false, "clock_probe", sim::wallClockSeconds(), 0, {}));
            });
        });
        onWorker([&] {
            auto& database = *engine_->database();
            ASSERT_EQ(rows(database, "raw_events"), 1);
            cleanUp(database, maxQueueTime);
            EXPECT_EQ(rows(database, "raw_events"), 1) << "the event was deleted as stale";
            ASSERT_TRUE(engine_->bundleRawEvents());
            ASSERT_EQ(rows(database, "queue"), 1);
            cleanUp(database, maxQueueTime);
            EXPECT_EQ(rows(database, "queue"), 1) << "the bundle was deleted as stale";
        });
        // A restart: the store opened again, the engine gone.
        measurement_test::stopEngine(engine_);
        auto database = APMDatabase::initWithDatabaseName(APMDatabase::kDefaultName, nullptr);
        ASSERT_TRUE(database);
        cleanUp(*database, maxQueueTime);
        EXPECT_EQ(rows(*database, "queue"), 1) << "the bundle was deleted as stale after a restart";
        sim::advanceClock(sim::seconds(maxQueueTime - 1));
        cleanUp(*database, maxQueueTime);
        EXPECT_EQ(rows(*database, "queue"), 1) << "the bundle was deleted before its time";
        sim::advanceClock(sim::seconds(2));
        cleanUp(*database, maxQueueTime);
        EXPECT_EQ(rows(*database, "queue"), 0) << "the bundle outlived the longest queue time";
    }
};

// ---- conditional user properties: created under the cell, neither times
// out nor expires early, is triggered within its time-out, and times out or
// expires once its time has passed by the clock no step moves.
void conditionalPropertiesRow(const Cell& c) {
    constexpr double kTimeout = 3600, kTimeToLive = 7200;
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("conditional-clock.sql", nullptr);
    ASSERT_TRUE(database);
    const auto property = [](const std::string& name) {
        APMConditionalUserProperty p;
        p.setName(name);
        p.setOrigin("app");
        p.setValue(APMValue(APMValueTypeString, Value("v")));
        p.setCreationTimestamp(sim::wallClockSeconds());
        p.setTriggerTimeout(kTimeout);
        p.setTimeToLive(kTimeToLive);
        p.setTriggerEventName("go");
        return p;
    };
    const auto names = [](const std::optional<std::vector<APMConditionalUserProperty>>& list) {
        std::set<std::string> out;
        for (const auto& p : list.value_or(std::vector<APMConditionalUserProperty>{}))
            out.insert(p.name());
        return out;
    };
    const auto timedOut = [&] {
        return names(database->timedOutConditionalUserProperties(sim::wallClockSeconds()));
    };
    const auto expired = [&] {
        return names(database->expiredConditionalUserProperties(sim::wallClockSeconds()));
    };
    underTheCell(c, [&] {
        ASSERT_TRUE(database->updateConditionalUserProperty(property("waiting")));
        ASSERT_TRUE(database->updateConditionalUserProperty(property("late")));
    });
    EXPECT_EQ(timedOut(), std::set<std::string>{}) << "timed out before its time-out";
    EXPECT_EQ(names(database->triggeredConditionalUserPropertiesWithEventName(
                  "go", sim::wallClockSeconds())),
              (std::set<std::string>{"late", "waiting"}))
        << "not triggered within its time-out";
    // Triggered, as the controller does: the row written again whole.
    auto waiting = database->conditionalUserPropertyWithName("waiting");
    ASSERT_TRUE(waiting);
    waiting->setActive(true);
    waiting->setTriggeredTimestamp(sim::wallClockSeconds());
    ASSERT_TRUE(database->updateConditionalUserProperty(*waiting));
    sim::advanceClock(sim::seconds(kTimeout));
    EXPECT_EQ(timedOut(), std::set<std::string>{}) << "timed out before its time-out";
    sim::advanceClock(sim::seconds(1));
    EXPECT_EQ(timedOut(), std::set<std::string>{"late"}) << "outlived its time-out";
    EXPECT_EQ(expired(), std::set<std::string>{}) << "expired before its time to live";
    sim::advanceClock(sim::seconds(kTimeToLive - kTimeout));
    EXPECT_EQ(expired(), std::set<std::string>{"waiting"}) << "outlived its time to live";
}

// ---- transport event expiry: an event stored under the cell stays in the
// store through every sweep, a restart's included, until its lifetime has
// passed by the clock no step moves; then the sweep deletes it.
void transportExpiryRow(const Cell& c) {
    sim::TemporaryHome home;
    const std::string root = home.path().string() + "/transport";
    const auto make = [&] { return std::make_shared<ZDTCORFlatFileStorage>(root); };
    const auto drain = [](ZDTCORFlatFileStorage& storage) {
        storage.appWillTerminate(*ZDTCORApplication::sharedApplication());
    };
    struct Payload : ZDTCOREventDataObject {
        Data transportBytes() const override { return Data(16, 7); }
    };
    const auto stored = [&] {
        std::size_t n = 0;
        std::error_code ec;
        const auto dir = std::filesystem::path(root) / "ZDTCORFlatFileStorage/zdt_event_data/1001";
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    };
    const auto sweep = [&](const std::shared_ptr<ZDTCORFlatFileStorage>& storage) {
        storage->checkForExpirations();
        drain(*storage);
        return stored();
    };
    auto storage = make();
    underTheCell(c, [&] {
        auto event = ZDTCOREvent::initWithMappingID("137", 1001);
        ASSERT_TRUE(event);
        event->setDataObject(std::make_shared<Payload>());
        storage->storeEvent(event, nullptr);
        drain(*storage);
    });
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(sweep(storage), 1u) << "the event was deleted before its expiry";
    // A restart: a new storage over the same folder, which sweeps at once.
    storage = make();
    EXPECT_EQ(sweep(storage), 1u) << "the event was deleted before its expiry after a restart";
    sim::advanceClock(sim::seconds(ZDTCOREvent::kDefaultLifetimeSeconds - 1));
    EXPECT_EQ(sweep(storage), 1u) << "the event was deleted before its expiry";
    sim::advanceClock(sim::seconds(2));
    EXPECT_EQ(sweep(storage), 0u) << "the event outlived its expiry";
}

// ---- experiment snapshots clean-up: a snapshot activated under the cell
// stays active through every clean-up, a restart's included, until it is
// as old as the stale age by the clock no step moves; then it goes.
void experimentSnapshotsRow(const Cell& c) {
    sim::TemporaryHome home;
    const std::string path = (home.path() / "experiments-clock.sql").string();
    auto database = APMEDatabase::initWithPath(path);
    ASSERT_TRUE(database);
    const auto active = [&] {
        NSError error;
        EXPECT_TRUE(database->deleteStaleActivatedSnapshots(&error));
        auto all = database->fetchAllActivatedSnapshots();
        return all ? all->size() : 0u;
    };
    underTheCell(c, [&] {
        ASSERT_TRUE(database->activateSnapshot(testSnapshot("sdk", {{1, "a", 1}}),
                                               sim::wallClockSeconds()));
    });
    EXPECT_EQ(active(), 1u) << "deleted as stale at once";
    database = APMEDatabase::initWithPath(path);
    ASSERT_TRUE(database);
    EXPECT_EQ(active(), 1u) << "deleted as stale after a restart";
    sim::advanceClock(sim::seconds(kAPMEStaleSnapshotAge - 1));
    EXPECT_EQ(active(), 1u) << "deleted before its stale age";
    sim::advanceClock(sim::seconds(1));
    EXPECT_EQ(active(), 0u) << "kept past its stale age";
}

// ---- measurement identifiers: the device's resettable identifier is read
// again once its cache time has passed.
struct DevicePlatform : APMIdentitySupport {
    std::optional<std::string> deviceID;
    bool hasAppDataConsentStatus() override { return true; }
    std::int64_t appDataConsentStatus() override { return 3; }
    bool hasLimitedAdTracking() override { return true; }
    bool limitedAdTracking() override { return false; }
    std::optional<std::string> resettableDeviceID() override { return deviceID; }
};

void identifiersRow(const Cell& c) {
    sim::TemporaryHome home;
    static int suite = 0;
    auto persisted =
        APMPersistedConfig::initWithSuiteName("com.test.clock.identity." + std::to_string(++suite));
    ASSERT_TRUE(persisted);
    // The longest cache time a configuration may set.
    constexpr double kCacheTime = 86400;
    auto database = APMDatabase::initWithDatabaseName("identity.sql", nullptr);
    auto config = APMRemoteConfig::initWithAppID("app", database.get(), nullptr);
    auto message = APMPBMeasurementConfig::make();
    APMPBSetString(message.get(), 1, Value("app"));
    auto setting = APMPBSetting::make();
    APMPBSetString(setting.get(), 0, Value("measurement.ad_id_cache_time"));
    APMPBSetString(setting.get(), 1,
                   Value(std::to_string(static_cast<long long>(kCacheTime * 1000))));
    std::vector<APMPBObject> settings;
    settings.emplace_back(setting);
    APMPBSetArray(message.get(), 3, settings);
    config->parseRemoteConfigFromMeasurementConfig(*message);
    APMRemoteConfig::setEngineInstance(config);
    struct Restore {
        ~Restore() { APMRemoteConfig::setEngineInstance(nullptr); }
    } restore;
    ASSERT_EQ(APMMeasurement::remoteConfig()->adIDCacheTime(), kCacheTime);
    auto platform = std::make_shared<DevicePlatform>();
    platform->deviceID = "ONE";
    std::shared_ptr<APMIdentity> identity;
    underTheCell(c, [&] {
        identity = APMIdentity::initWithPersistedConfig(
            persisted, std::make_shared<APMDefaultIdentitySupport>(platform));
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->resettableDeviceID(), "ONE");
    });
    ASSERT_TRUE(identity);
    platform->deviceID = "TWO";
    // Read at every event, so also once the clock has been stepped.
    identity->resettableDeviceID();
    sim::advanceClock(sim::seconds(kCacheTime));
    EXPECT_EQ(identity->resettableDeviceID(), "TWO") << "the identifier was not read again";
}

// ---- core diagnostics heartbeat: marked again a day later at most.
struct MemoryHeartbeat : ZVUHeartbeatDateStorable {
    std::optional<Date> date;
    std::optional<Date> heartbeatDateForTag(const std::string&) override { return date; }
    bool setHearbeatDate(const std::optional<Date>& d, const std::string&) override {
        date = d;
        return true;
    }
};

void heartbeatRow(const Cell& c) {
    sim::TemporaryHome home;
    auto storage = std::make_shared<MemoryHeartbeat>();
    RZRCoreDiagnostics diagnostics(nullptr, storage);
    RZRDiagnosticsData data;
    data.insertValue(true, kRZRCDIsDataCollectionDefaultEnabledKey);
    const auto send = [&] {
        diagnostics.sendDiagnosticsData(data);
        diagnostics.flush();
    };
    underTheCell(c, [&] {
        send();
        EXPECT_TRUE(RZRHeartbeatInfo::updateIfNeededHeartbeatDateForTag("clock"));
    });
    ASSERT_TRUE(storage->date);
    // Asked at every send, so also once the clock has been stepped.
    send();
    RZRHeartbeatInfo::updateIfNeededHeartbeatDateForTag("clock");
    sim::advanceClock(sim::seconds(kDay));
    send();
    EXPECT_EQ(storage->date->unixSeconds(), sim::wallClockSeconds()) << "no heartbeat in a day";
    EXPECT_TRUE(RZRHeartbeatInfo::updateIfNeededHeartbeatDateForTag("clock"));
}

// ---- measurement monitor: a sample, or the line that none was taken, goes
// with the first bundle once its period has passed.
void monitorRow(const Cell& c) {
    constexpr double kPeriod = 3600;
    APMMonitoringSampledData sampled(std::nullopt, [](std::uint32_t) { return 0u; });
    APMMonitoringSampledData none;
    double lastSampled = 0;
    underTheCell(c, [&] {
        sampled.insertOrUpdateSampledDataWithKey("k", "context");
        lastSampled = sim::wallClockSeconds();
    });
    sim::advanceClock(sim::seconds(kPeriod + 1));
    EXPECT_TRUE(sampled.monitoringDataForDispatchWithSamplePeriod(kPeriod, 0));
    EXPECT_EQ(none.monitoringDataForDispatchWithSamplePeriod(kPeriod, lastSampled), "0:");
}

// ---- session timeout: the session of an activity lasts its timeout on the
// monotonic clock within the run, whatever the clock does, and no longer;
// after a restart it ends within its timeout.
void sessionTimeoutRow(const Cell& c) {
    constexpr double kTimeout = 1800;
    MeasurementTempHome home;
    static int suite = 0;
    auto persisted =
        APMPersistedConfig::initWithSuiteName("com.test.clock.session." + std::to_string(++suite));
    ASSERT_TRUE(persisted);
    const auto make = [&] {
        auto reporter = APMSessionReporter::initWithPersistedConfig(persisted, {});
        reporter->setTimeoutSessionInterval(kTimeout);
        return reporter;
    };
    auto reporter = make();
    underTheCell(c, [&] {
        reporter->updatePropertiesForNewSessionStart();
        EXPECT_FALSE(reporter->isSessionExpired());
    });
    sim::advanceClock(sim::seconds(kTimeout));
    EXPECT_FALSE(reporter->isSessionExpired()) << "the session ended before its timeout";
    // A restart, on the label the activity left.
    auto next = make();
    sim::advanceClock(sim::seconds(kTimeout + 1));
    EXPECT_TRUE(reporter->isSessionExpired()) << "the session outlived its timeout";
    EXPECT_TRUE(next->isSessionExpired()) << "the session outlived its timeout after a restart";
}

// ---- search-ad retry: after a lookup, a restarted reporter looks up again
// within the retry interval.
void searchAdRow(const Cell& c) {
    MeasurementTempHome home;
    sim::resetADClient();
    sim::installADClient();
    static int suite = 0;
    auto persisted =
        APMPersistedConfig::initWithSuiteName("com.test.clock.searchad." + std::to_string(++suite));
    ASSERT_TRUE(persisted);
    auto worker = DispatchQueue::create("test.clock.searchad");
    const auto start = [&] {
        auto reporter = APMSearchAdReporter::initWithWorkerQueue(
            worker, persisted, [](const std::string&, const APMEventParameters&) {});
        reporter->setSearchAdReporterEnabled(true);
        worker->sync([&] { reporter->start(); });
        return reporter;
    };
    // Lets a due lookup run.
    const auto settle = [&](double seconds) {
        sim::advanceClock(sim::seconds(seconds));
        worker->sync([] {});
    };
    auto first = start();
    underTheCell(c, [&] { settle(0); });
    ASSERT_EQ(persisted->searchAdRetryCount(), 1);
    first->cancelScheduling();
    auto next = start();
    for (double waited = 0;
         waited < APMSearchAdReporter::kRetryInterval && persisted->searchAdRetryCount() < 2;
         waited += 3600)
        settle(3600);
    EXPECT_EQ(persisted->searchAdRetryCount(), 2) << "no lookup within the retry interval";
    next->cancelScheduling();
    worker->sync([] {});
    sim::resetADClient();
}

// ---- ad exposure: an ad unit on screen for ten seconds is reported as ten
// seconds, whatever the clock does while it is shown.
void adExposureRow(const Cell& c) {
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("exposure-clock.sql", nullptr);
    ASSERT_TRUE(database);
    APMRemoteConfig::setEngineInstance(APMRemoteConfig::initWithAppID("app", database.get()));
    auto& screens = *APMScreenViewReporter::sharedInstance();
    auto& ads = *APMAdExposureReporter::sharedInstance();
    screens.resetForTesting(0);
    ads.resetForTesting();
    std::mutex mutex;
    std::vector<std::int64_t> reported;
    APMSetReporterEventLogger([&](const std::string&, const std::string& name,
                                  const APMEventParameters& parameters, double) {
        auto it = parameters.find("_xt");
        if (name != "_xu" || it == parameters.end()) return;
        std::lock_guard lock(mutex);
        reported.push_back(it->second.int64Value());
    });
    screens.handleApplicationDidBecomeActive();
    underTheCell(c, [&] {
        ads.beginAdUnitExposure("banner");
        ads.waitForPendingWorkForTesting();
    });
    sim::advanceClock(sim::seconds(10));
    ads.endAdUnitExposure("banner");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reported, std::vector<std::int64_t>{10000});
    }
    APMSetReporterEventLogger(nullptr);
    ads.resetForTesting();
    screens.resetForTesting(0);
    APMRemoteConfig::setEngineInstance(nullptr);
    sim::MainLoop::runUntilIdle();
}

// ---- upload temporary files: a body still uploading is never swept,
// whatever the clock does meanwhile; what an earlier run left under another
// clock goes at the next sweep, and a young one once its hour has passed.
// The kernel dates files by the host's clock, which here is the table's.
void dateByTheWallClock(const std::filesystem::path& file) {
    const double now = sim::wallClockSeconds();
    timespec times[2]{};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(now));
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((now - std::floor(now)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

void uploadFilesRow(const Cell& c) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    sim::TemporaryHome home;
    sim::TestServer server;
    server.setResponse("/up", sim::ScriptedResponse::text(200, "ok"));
    int completed = 0;
    std::vector<std::shared_ptr<DOZIvedidiURLSession>> fetchers;
    const auto post = [&](const std::string& body) {
        auto f = DOZIvedidiURLSession::initWithNetworkLoggerDelegate(nullptr);
        f->setBackgroundNetworkEnabled(true);
        NSURLRequest request(*NSURL::URLWithString(server.url("/up")));
        request.HTTPMethod = "POST";
        request.HTTPBody = Data(body.begin(), body.end());
        EXPECT_TRUE(f->sessionIDFromAsyncPOSTRequest(request, [&](auto...) { ++completed; }));
        fetchers.push_back(f);
        return fs::path(f->temporaryFilePathWithSessionID(f->sessionID()).path());
    };
    const auto finish = [&] {
        EXPECT_TRUE(sim::MainLoop::runUntil(
            [&] { return completed == static_cast<int>(fetchers.size()); }, 10s));
        sim::MainLoop::runUntilIdle();
    };
    const auto leave = [&](const std::string& name) {
        fs::path dir = fetchers.front()->networkDirectoryURL().path();
        std::ofstream(dir / name) << "x";
        dateByTheWallClock(dir / name);
        return dir / name;
    };

    // Completions wait for the main loop, so the first body is in use until
    // it is pumped, across the clock's step and the second start's sweep.
    fs::path uploading, left;
    underTheCell(c, [&] {
        uploading = post("held");
        if (fs::exists(uploading)) dateByTheWallClock(uploading);
        left = leave("ZVUUpload_temp_earlier-run");
    });
    post("second");
    EXPECT_TRUE(fs::exists(uploading)) << "a body still uploading was swept";
    EXPECT_FALSE(fs::exists(left)) << "an earlier run's body outlived the sweep";
    finish();
    EXPECT_FALSE(fs::exists(uploading));
    std::set<std::string> bodies;
    for (const auto& request : server.requests()) bodies.insert(request.body);
    EXPECT_EQ(bodies, (std::set<std::string>{"held", "second"})) << "a body was not uploaded";

    const fs::path young = leave("ZVUUpload_temp_young");
    post("third");
    finish();
    EXPECT_TRUE(fs::exists(young)) << "removed before its hour";
    sim::advanceClock(sim::seconds(3601));
    post("fourth");
    finish();
    EXPECT_FALSE(fs::exists(young)) << "kept past its hour";
}

struct Row {
    std::string client;
    std::vector<int> answers;
    std::function<void(const Cell&)> run;
};

template <class D>
std::function<void(const Cell&)> withFixture() {
    return [](const Cell& c) {
        D driver;
        driver.up();
        if (!::testing::Test::HasFatalFailure()) driver.run(c);
        driver.down();
    };
}

std::function<void(const Cell&)> onTheVirtualClock(void (*row)(const Cell&)) {
    return [row](const Cell& c) {
        sim::useVirtualClock();
        row(c);
        sim::useRealClock();
    };
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"experiments", {200, 429, 500, 503}, withFixture<Experiments>()},
        {"remote configuration", {200, 429, 500, 503}, withFixture<RemoteConfig>()},
        {"installations", {200, 429, 500, 503}, withFixture<Installations>()},
        {"crash settings", {200, 429, 500, 503}, withFixture<CrashSettings>()},
        {"core diagnostics heartbeat", {0}, onTheVirtualClock(heartbeatRow)},
        {"measurement monitor", {0}, onTheVirtualClock(monitorRow)},
        {"measurement uploads", {200, 429, 500, 503}, withFixture<MeasurementUploads>()},
        {"measurement configuration",
         {200, 429, 500, 503},
         withFixture<MeasurementConfiguration>()},
        {"measurement attribution", {0}, withFixture<MeasurementAttribution>()},
        {"measurement identifiers", {0}, onTheVirtualClock(identifiersRow)},
        {"session timeout", {0}, onTheVirtualClock(sessionTimeoutRow)},
        {"search-ad retry", {0}, onTheVirtualClock(searchAdRow)},
        {"ad exposure", {0}, onTheVirtualClock(adExposureRow)},
        {"measurement stale clean-up", {0}, withFixture<MeasurementStaleCleanUp>()},
        {"conditional user properties", {0}, onTheVirtualClock(conditionalPropertiesRow)},
        {"transport event expiry", {0}, onTheVirtualClock(transportExpiryRow)},
        {"experiment snapshots clean-up", {0}, onTheVirtualClock(experimentSnapshotsRow)},
        {"upload temporary files", {0}, onTheVirtualClock(uploadFilesRow)},
    };
    return table;
}

class ClockClientsTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ClockClientsTable, ActsWithinItsWaitWhateverTheClockDoes) {
    const Row& row = rows()[GetParam()];
    for (int answer : row.answers) {
        for (double step : {-kYear, -kDay, kDay, kYear}) {
            for (When when : {When::Before, When::After}) {
                const Cell cell{answer, step, when};
                SCOPED_TRACE(row.client + ": " + describe(cell));
                row.run(cell);
                if (HasFatalFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClient, ClockClientsTable,
                         ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (char ch : rows()[info.param].client)
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// The table's own steps of the clock: an upload that a timer starts inside a
// step, while other deadlines still fall due, is answered late by the
// backend; the clock must not move on under it, or the request times out in
// virtual time.
class MeasurementClockSteps : public MeasurementEngine {};

TEST_F(MeasurementClockSteps, NeverMoveTheClockUnderARequest) {
    onWorker([&] { engine_->fetchRemoteConfig(); });
    waitIdle();
    backend_.setDefault(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                        sim::BackendScript::delayed(std::chrono::milliseconds(200)));
    queueBundle();
    onWorker([&] { engine_->updateSchedule(); });
    const auto due = measurement_test::untilUploadTimer(*engine_);
    ASSERT_TRUE(due);
    // Deadlines of others, thick over the two minutes after the upload is
    // due, so that a step over them takes a while.
    auto others = DispatchQueue::create("test.clock.steps");
    for (int i = 1; i <= 200000; ++i) others->asyncAfter(sim::seconds(*due + i * 0.0006), [] {});
    advanceWhileIdle(600);
    EXPECT_EQ(queued(), 0u) << measurement_test::monitorText();
    EXPECT_EQ(
        backend_.requests(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload).size(),
        1u);
}

TEST(ClockClientsCoverage, EveryClientThatWaitsOnTimeHasARow) {
    std::set<std::string> covered;
    for (const Row& row : rows()) covered.insert(row.client);
    EXPECT_EQ(covered.size(), rows().size()) << "a client has two rows";
    for (const auto& client : clockclients::all())
        EXPECT_TRUE(covered.count(client.name))
            << client.name << " waits on time but has no row in the clock table";
    for (const Row& row : rows()) {
        bool listed = false;
        for (const auto& client : clockclients::all()) listed = listed || client.name == row.client;
        EXPECT_TRUE(listed) << row.client << " is not a client of the list the scan uses";
    }
}

}  // namespace
