/*
 * Drives the measurement engine's upload path against a simulated backend, clock and network. A
 * test stores a configuration and queues bundles, then uploads directly or lets a timer or system
 * event start the upload. It judges the outcome by the requests received, the rows left in the
 * queue, the persisted timestamps and the codes of the monitor lines. Work on the queue and the
 * schedule runs through onWorker, and waitIdle lets answers be handled before the checks. Many
 * checks compare times exactly, so they count on virtual time standing still between steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/reachability/SCNetworkReachability.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPBMessage.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUGzip.h"

namespace {

constexpr const char* kAppID = measurement_test::kEngineAppID;
constexpr const char* kOtherAppID = "1:456:ios:def";
constexpr double kEpoch = sim::kVirtualWallEpochUnixSeconds;
constexpr double kInitialDelay = 15;  // the configuration's default

using Settings = std::vector<std::pair<std::string, std::string>>;

// A queued bundle: its app, its end time (what scheduling reads) and a
// marker in its start time that tells the bundles apart on the backend.
struct BundleSpec {
    // An empty value leaves the app ID out of the message altogether, which is not the same as an
    // empty string.
    std::optional<std::string> appID = kAppID;
    double endSeconds = kEpoch;
    std::int64_t marker = 1;
    // Not part of the message: queue() hands it to the database beside the bundle.
    bool realtime = false;
};

// Field 14 takes the app ID, field 4 the marker and field 5 the end time, turned from seconds into
// whole milliseconds. The marker comes back from the backend as the start timestamp.
std::shared_ptr<APMPBMeasurementBundle> makeBundle(const BundleSpec& spec) {
    auto bundle = APMPBMeasurementBundle::make();
    if (spec.appID) APMPBSetString(bundle.get(), 14, Value(*spec.appID));
    APMPBSetInt64(bundle.get(), 4, spec.marker);
    APMPBSetInt64(bundle.get(), 5, static_cast<std::int64_t>(spec.endSeconds * 1000));
    return bundle;
}

std::vector<APMMonitorLine> linesWithCode(const std::vector<APMMonitorLine>& lines,
                                          long long code) {
    std::vector<APMMonitorLine> found;
    for (const auto& line : lines)
        if (line.messageCode == code) found.push_back(line);
    return found;
}

class UploadTest : public MeasurementEngineTest {
  protected:
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before engine_ is used. The cast reaches the concrete network class, whose connection state
    // the reachability tests wait on.
    void SetUp() override {
        MeasurementEngineTest::SetUp();
        if (HasFatalFailure()) return;
        network_ = std::dynamic_pointer_cast<DOZIvedidi>(engine_->network());
        ASSERT_TRUE(network_);
    }
    void TearDown() override {
        MeasurementEngineTest::TearDown();
        // The flags are set through a free function and not held by the fixture, so an override
        // left in place would carry over into the next test.
        sim::setReachabilityFlags(std::nullopt);
    }

    // Takes the settings through the backend's own encoding and the message parser, then stores
    // the result on the worker. An empty list leaves the engine on its defaults. A failed
    // assertion here ends this helper but not the test that called it.
    void applySettings(const Settings& settings) {
        sim::MeasurementBackend::Configuration configuration;
        configuration.settings = settings;
        const std::string bytes =
            sim::MeasurementBackend::encodeConfiguration(kAppID, configuration);
        auto message = APMPBMeasurementConfig::initWithBuffer(Data(bytes.begin(), bytes.end()));
        ASSERT_TRUE(message);
        bool stored = false;
        onWorker(
            [&] { stored = engine_->remoteConfigInstance()->updateMeasurementConfig(message); });
        ASSERT_TRUE(stored);
    }
    // Inserts one bundle and returns its row ID, or 0 when the insert fails, because the assertion
    // then leaves the lambda early. Insert and lookup share one worker block, so no other work on
    // the worker can add a row between them.
    std::int64_t queue(const BundleSpec& spec) {
        std::int64_t rowID = 0;
        onWorker([&] {
            auto config = engine_->remoteConfigInstance();
            NSError error;
            ASSERT_TRUE(engine_->database()->insertBundle(
                *makeBundle(spec), spec.realtime, sim::wallClockSeconds(), config->maxQueueTime(),
                config->databaseDeleteStaleBundlesInterval(), &error));
            rowID = lastRowID();
        });
        return rowID;
    }
    // Does not switch to the worker itself, so call it from a block already running there. MAX
    // over an empty table yields a row without a number, which becomes 0.
    std::int64_t lastRowID() {
        auto rows = engine_->database()->store().recordsForQuery(
            "SELECT MAX(rowid) AS id FROM queue", {}, nullptr);
        return rows && !rows->empty() ? (*rows)[0]["id"].asInt().value_or(0) : 0;
    }
    // Markers of the bundles still queued, oldest first.
    std::vector<std::int64_t> queuedMarkers() {
        // A failed query also returns an empty list, but it records a fatal failure, so a test
        // expecting an empty queue still fails.
        std::vector<std::int64_t> markers;
        onWorker([&] {
            auto bundles = engine_->database()->queryBundles(1000, 100000000);
            ASSERT_TRUE(bundles);
            for (const auto& [bundle, rowID] : *bundles)
                markers.push_back(APMPBGetInt64(bundle.get(), 4));
        });
        return markers;
    }
    // Gives one inner list per upload, in the order the backend lists them, so both the split into
    // batches and the order inside each can be compared.
    std::vector<std::vector<std::int64_t>> receivedBatches() {
        std::vector<std::vector<std::int64_t>> batches;
        for (const auto& upload : measurement().uploads()) {
            std::vector<std::int64_t> markers;
            for (const auto& bundle : upload.batch.bundles)
                markers.push_back(bundle.startTimestampMillis);
            batches.push_back(markers);
        }
        return batches;
    }
    // Returns once the answer has been handled. When a success leads straight on to another batch,
    // the whole chain has run by then.
    void uploadNow() {
        onWorker([&] { engine_->uploadData(); });
        waitIdle();
    }
    // An absolute wall time in seconds; 0 means that no upload is planned, as after the last
    // retry.
    double nextUploadingTime() {
        double next = 0;
        onWorker([&] { next = engine_->nextUploadingTime(); });
        return next;
    }
    // The absolute wall time at which the alarm is due, or empty when nothing is armed.
    std::optional<double> armedAt() {
        std::optional<double> at;
        onWorker([&] { at = engine_->alarm().scheduledTimestamp(); });
        return at;
    }
    // Moves virtual time on and lets what fell due run.
    void advance(double seconds) {
        sim::advanceClock(sim::seconds(seconds));
        waitIdle();
    }
    APMPersistedConfig& persisted() { return *engine_->persistedConfig(); }

    std::shared_ptr<DOZIvedidi> network_;
};

}  // namespace

// ---- scheduling

TEST_F(UploadTest, NothingQueuedDisarmsTheTimer) {
    // Without a timer armed beforehand, the check below would pass even if updateSchedule did
    // nothing.
    onWorker([&] { engine_->alarm().runAfterDelay(100, [] {}); });
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_FALSE(armedAt());
    EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23024).size(), 1u);
}

TEST_F(UploadTest, AnArmedTimerDueNoLaterThanTheNextUploadStays) {
    // Taken once for all cases: with no upload made yet, the next one is due at the bundle's end
    // plus the initial delay, now + 15. A timer at now + 5 or now + 15 is kept, and one at now +
    // 1000 is moved to now + 15.
    const double now = sim::wallClockSeconds();
    queue({.endSeconds = now});
    const struct {
        const char* label;
        double armedDelay;
        double expectedAt;
        long long expectedLog;
    } cases[] = {
        {"earlier timer kept", 5, now + 5, 23027},
        {"timer due at the same time kept", kInitialDelay, now + kInitialDelay, 23027},
        {"later timer replaced", 1000, now + kInitialDelay, 23028},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        APMMeasurement::monitor().clearLines();
        onWorker([&] {
            engine_->alarm().runAfterDelay(c.armedDelay, [] {});
            // Cleared again after arming, so only the lines updateSchedule writes are counted.
            APMMeasurement::monitor().clearLines();
            engine_->updateSchedule();
        });
        const auto lines = APMMeasurement::monitor().lines();
        EXPECT_EQ(armedAt(), c.expectedAt);
        // Both codes are checked in each case, so a timer that is kept and also rescheduled would
        // fail.
        EXPECT_EQ(linesWithCode(lines, 23027).size(), c.expectedLog == 23027 ? 1u : 0u);
        EXPECT_EQ(linesWithCode(lines, 23028).size(), c.expectedLog == 23028 ? 1u : 0u);
    }
}

TEST_F(UploadTest, PastUploadTimesFireAtOnceAndAZeroDelayBecomesAMillisecond) {
    applySettings({});
    const struct {
        const char* label;
        double age;  // of the newest bundle, seconds
        // The initial delay of 15 s minus the age: 0 gives 15, an age of 15 gives 0, which is
        // raised to 0.001, and 100 gives -85, which is logged as it is and still fires at once.
        double expectedDelay;
        bool firesAtOnce;
    } cases[] = {
        {"due in the future", 0, kInitialDelay, false},
        {"due exactly now", kInitialDelay, 0.001, true},
        {"overdue", 100, kInitialDelay - 100, true},
    };
    std::int64_t marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The case before may have uploaded. Its bundle and success time must go, or the next
        // upload would be reckoned from that success and not from the new bundle's end.
        onWorker([&] {
            engine_->database()->store().executeSQL("DELETE FROM queue");
            persisted().setLastSuccessfulUploadTimestamp(0);
        });
        measurement().reset();
        queue({.endSeconds = sim::wallClockSeconds() - c.age, .marker = ++marker});
        APMMeasurement::monitor().clearLines();
        onWorker([&] { engine_->updateSchedule(); });
        const auto scheduled = linesWithCode(APMMeasurement::monitor().lines(), 23028);
        ASSERT_EQ(scheduled.size(), 1u);
        ASSERT_EQ(scheduled[0].contexts.size(), 1u);
        // The delay is the line's single context value. The fallback of -1e9 makes a missing
        // number fail the comparison.
        EXPECT_NEAR(scheduled[0].contexts[0].asDouble().value_or(-1e9), c.expectedDelay, 1e-9);
        // One second is well past the one-millisecond delay and well short of the 15 seconds of
        // the first case.
        advance(1);
        EXPECT_EQ(measurement().uploads().size(), c.firesAtOnce ? 1u : 0u);
        // In the first case the timer is still about 14 s away, and it must not run on into the
        // next case.
        onWorker([&] { engine_->alarm().cancel(); });
    }
}

TEST_F(UploadTest, FailedUploadsWalkTheRetryLadderThenStop) {
    // The retry time in seconds, set below as 60000 milliseconds. The wait doubles with each
    // failure: 60, 120, then 240 s.
    constexpr double r = 60;
    applySettings(
        {{"measurement.upload.retry_count", "3"}, {"measurement.upload.retry_time", "60000"}});
    // As the default answer, the 500 meets every upload here, unlike enqueue, which scripts a
    // single one.
    backend_.setDefault(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                        sim::BackendScript::withStatus(500));
    const double base = sim::wallClockSeconds();
    queue({.endSeconds = base});
    onWorker([&] { engine_->updateSchedule(); });

    // Offsets from the bundle's end are 15, 75, 195 and 435 s: the first attempt and then the
    // three retries the configuration allows.
    const double expected[] = {base + kInitialDelay, base + kInitialDelay + r,
                               base + kInitialDelay + 3 * r, base + kInitialDelay + 7 * r};
    for (double at : expected) {
        ASSERT_EQ(armedAt(), at) << measurement_test::monitorText();
        // Moves exactly to the due time. The failure is handled within this call, so the next rung
        // is already armed when the loop checks it.
        advance(at - sim::wallClockSeconds());
    }
    std::vector<double> times;
    for (const auto& request : backend_.requests(sim::MeasurementBackend::kName))
        times.push_back(request.wallTime);
    // The request times show that each rung sent one request and that none went out in between.
    EXPECT_EQ(times, std::vector<double>(std::begin(expected), std::end(expected)));
    // Giving up stops the timer but keeps the bundle in the queue.
    EXPECT_FALSE(armedAt());
    EXPECT_EQ(nextUploadingTime(), 0);
    EXPECT_EQ(queuedMarkers(), std::vector<std::int64_t>{1});

    // New data moves the reference time and starts a fresh ladder.
    advance(1000);
    const double later = sim::wallClockSeconds();
    queue({.endSeconds = later, .marker = 2});
    EXPECT_EQ(nextUploadingTime(), later + kInitialDelay);
}

TEST_F(UploadTest, WithoutNetworkNothingIsArmedUntilReachabilityReturns) {
    applySettings({});
    const double now = sim::wallClockSeconds();
    queue({.endSeconds = now});
    sim::setReachabilityFlags(0);
    // The flag change reaches the network object by way of the main loop, so the test runs the
    // loop until the object reports it.
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return !network_->isNetworkConnected(); },
                                        std::chrono::seconds(20)));
    onWorker([&] {
        // Armed first, so an empty armedAt shows that updateSchedule took the timer away.
        engine_->alarm().runAfterDelay(5, [] {});
        engine_->updateSchedule();
    });
    EXPECT_FALSE(armedAt());
    EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23026).size(), 1u);

    sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return network_->isNetworkConnected(); },
                                        std::chrono::seconds(20)));
    // An empty block serves as a barrier: what the reachability change has already put on the
    // worker runs before the alarm is read.
    onWorker([] {});
    // The time still counts from the bundle's end, not from the moment the network came back.
    EXPECT_EQ(armedAt(), now + kInitialDelay);
}

TEST_F(UploadTest, RealtimeDataShortensTheIntervalAfterASuccess) {
    applySettings({});
    const double now = sim::wallClockSeconds();
    // With a success on record, the next upload is that time plus an interval, and the bundle's
    // end no longer decides it.
    persisted().setLastSuccessfulUploadTimestamp(now - 5);
    queue({.endSeconds = now});
    EXPECT_EQ(nextUploadingTime(), now - 5 + engine_->remoteConfigInstance()->uploadingInterval());
    // One realtime bundle is enough to choose the shorter interval, though an ordinary one is
    // still queued; the starting point, now - 5, stays the same.
    queue({.endSeconds = now, .marker = 2, .realtime = true});
    EXPECT_EQ(nextUploadingTime(),
              now - 5 + engine_->remoteConfigInstance()->uploadingRealTimeInterval());
}

// ---- the answer

TEST_F(UploadTest, OnlyAcceptedBatchesAreDeletedAndOnlyOverloadBacksOff) {
    applySettings({});
    // Both 200 and 204 accept the batch. Each other status keeps it and counts as a failure, but
    // only 503 and 429 also start the back-off.
    const struct {
        int status;  // 0: the backend's own answer (200)
        bool deleted;
        bool backoff;
    } cases[] = {
        {0, true, false},   {204, true, false},  {500, false, false}, {503, false, true},
        {429, false, true}, {304, false, false}, {400, false, false},
    };
    std::int64_t marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // All three timestamps go back to 0, so a value of 0 after the upload means that this
        // answer did not set it.
        onWorker([&] {
            engine_->database()->store().executeSQL("DELETE FROM queue");
            persisted().setLastSuccessfulUploadTimestamp(0);
            persisted().setLastFailedUploadTimestamp(0);
            persisted().setLastBackoffTimestamp(0);
        });
        if (c.status != 0) {
            sim::BackendScript script = sim::BackendScript::withStatus(c.status);
            // HTTP allows no body with 204 or 304.
            if (c.status == 204 || c.status == 304) script.body = "";
            backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                             script);
        }
        // Kept so that the retry count can be read from exactly this row.
        const std::int64_t rowID = queue({.marker = ++marker});
        uploadNow();
        const double now = sim::wallClockSeconds();
        EXPECT_EQ(queuedMarkers().empty(), c.deleted);
        // Success and failure exclude each other: one timestamp takes the current time and the
        // other stays 0.
        EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), c.deleted ? now : 0);
        EXPECT_EQ(persisted().lastFailedUploadTimestamp(), c.deleted ? 0 : now);
        EXPECT_EQ(persisted().lastBackoffTimestamp(), c.backoff ? now : 0);
        if (!c.deleted) {
            auto rows = engine_->database()->store().recordsForQuery(
                "SELECT retry_count FROM queue WHERE rowid = ?",
                Array{Value(static_cast<long long>(rowID))}, nullptr);
            ASSERT_TRUE(rows && rows->size() == 1);
            // One refused attempt adds one retry to the row.
            EXPECT_EQ((*rows)[0]["retry_count"].asInt().value_or(-1), 1);
        }
        // The list of bundles being uploaded must be gone after each outcome, or the next upload
        // would start with a stale one.
        bool listCleared = false;
        onWorker([&] { listCleared = !engine_->uploadingBundleIDs(); });
        EXPECT_TRUE(listCleared);
    }
}

TEST_F(UploadTest, BackoffDelaysTheNextUploadAfterOverload) {
    applySettings({});
    backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                     sim::BackendScript::withStatus(503));
    queue({});
    uploadNow();
    const double backoff = persisted().lastBackoffTimestamp();
    // If this were still 0, the sum below would compare against a meaningless time.
    ASSERT_GT(backoff, 0);
    onWorker([&] { engine_->updateSchedule(); });
    // The wait counts from the stored back-off time and overrides the bundle's end time, which
    // alone would make the upload due much sooner.
    EXPECT_EQ(armedAt(), backoff + engine_->remoteConfigInstance()->uploadingBackoffInterval());
}

// ---- the batch

TEST_F(UploadTest, TheBackendReceivesUploadTimeLibraryVersionAndValidChecksums) {
    for (const bool checksum : {false, true}) {
        SCOPED_TRACE(checksum);
        applySettings({{"measurement.quality.checksum", checksum ? "1" : "0"}});
        measurement().reset();
        // Adds 12345.6 ms, a step finer than a millisecond, because the expected upload time below
        // is cut to whole milliseconds and not rounded.
        advance(12.3456);
        queue({.marker = 1});
        queue({.marker = 2});
        uploadNow();
        const double now = sim::wallClockSeconds();

        const auto uploads = measurement().uploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_TRUE(uploads[0].accepted) << uploads[0].reason;
        EXPECT_EQ(uploads[0].contentType, "application/x-www-form-urlencoded");
        ASSERT_EQ(uploads[0].batch.bundles.size(), 2u);
        for (const auto& bundle : uploads[0].batch.bundles) {
            EXPECT_EQ(bundle.appID, kAppID);
            EXPECT_EQ(bundle.uploadTimestampMillis, static_cast<std::int64_t>(now * 1000));
            EXPECT_EQ(bundle.uploadLibraryVersion, APMIdentity::redIdizezadoduLibraryVersion());
            // Needed beside the next check, which also expects a match when no checksum was sent.
            EXPECT_EQ(bundle.checksum.has_value(), checksum);
            EXPECT_TRUE(bundle.checksumMatches);
        }
        EXPECT_TRUE(queuedMarkers().empty());
    }
}

TEST_F(UploadTest, AChangeOfAppIDSplitsTheQueueIntoSeparateBatches) {
    applySettings({});
    queue({.marker = 1});
    queue({.marker = 2});
    queue({.appID = kOtherAppID, .marker = 3});
    // Has the same app as the first two but sits behind the other app's bundle. It is sent third,
    // on its own, because batches follow queue order and are not gathered by app.
    queue({.marker = 4});
    // A single call sends all three batches, each success leading on to the next.
    uploadNow();
    EXPECT_EQ(receivedBatches(), (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}, {4}}));
    EXPECT_EQ(measurement().rejectedCount(), 0u);
    EXPECT_TRUE(queuedMarkers().empty());
}

TEST_F(UploadTest, AStaleUploadingListNeverDeletesBundlesThatWereNotSent) {
    applySettings({});
    queue({.marker = 1});
    queue({.marker = 2});
    const std::int64_t otherApp = queue({.appID = kOtherAppID, .marker = 3});
    bool listed = false;
    // Puts the other app's row on the uploading list as if an earlier upload had left it there. If
    // the first batch kept that list, its success would delete bundle 3 unsent; the test expects 3
    // to arrive in a batch of its own.
    onWorker([&] { listed = engine_->setUploadInProgressWithBundleIDs({otherApp}); });
    ASSERT_TRUE(listed);
    uploadNow();
    EXPECT_EQ(receivedBatches(), (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}}));
    EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23047).size(), 1u);
    EXPECT_TRUE(queuedMarkers().empty());
}

TEST_F(UploadTest, AQueueHeadWithoutAppIDIsNeverPostedAsAnEmptyBatch) {
    applySettings({});
    // A row no current version writes: the database refuses such bundles.
    onWorker([&] {
        // Written straight to the store, since insertBundle would refuse it. The data column holds
        // gzip, so the bytes are compressed first, and queuedMarkers can read the row back below.
        auto bytes = makeBundle({.appID = std::nullopt, .marker = 9})->protoBuffer();
        ASSERT_TRUE(bytes);
        auto compressed = zvu_dataByGzippingData(*bytes);
        ASSERT_TRUE(compressed);
        ASSERT_TRUE(engine_->database()->store().upsertRecord(
            Dictionary{{"data", *compressed},
                       {"bundle_end_timestamp", sim::wallClockSeconds()},
                       {"is_realtime", 0},
                       {"retry_count", 0}},
            "queue"));
    });
    uploadNow();
    EXPECT_EQ(backend_.requestCount(sim::MeasurementBackend::kName), 0u);
    EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23046).size(), 1u);
    // No request went out, yet the attempt counts as a failure and the bundle stays queued.
    EXPECT_EQ(persisted().lastSuccessfulUploadTimestamp(), 0);
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), sim::wallClockSeconds());
    EXPECT_EQ(queuedMarkers(), std::vector<std::int64_t>{9});
    // The failed attempt puts the next look on the retry ladder, not at once.
    EXPECT_GT(armedAt().value_or(0), sim::wallClockSeconds());
}

TEST_F(UploadTest, AcceptedBundlesThatCannotBeDeletedSuspendUploadsForAnHour) {
    applySettings({});
    queue({.marker = 1});
    // The trigger makes each delete on the queue fail while reads and inserts still work, so the
    // backend accepts the bundle but its row stays.
    onWorker([&] {
        ASSERT_TRUE(engine_->database()->store().executeSQL(
            "CREATE TRIGGER keep BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    });
    uploadNow();
    ASSERT_EQ(measurement().uploads().size(), 1u);
    EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23045).size(), 1u);
    EXPECT_GT(engine_->suspendedUploadTimestamp(), 0);
    EXPECT_EQ(queuedMarkers(), std::vector<std::int64_t>{1});
    // With uploads suspended no timer may be armed, or the accepted bundle would soon be sent
    // again.
    EXPECT_FALSE(armedAt());
    // With deletes working again, only the suspension can hold back the uploads below.
    onWorker([&] { engine_->database()->store().executeSQL("DROP TRIGGER keep"); });

    // Checks at once and then after 3599 s, one second short of the hour. Each call is turned away
    // with one line and arms nothing.
    for (double step : {0.0, 3599.0}) {
        advance(step);
        APMMeasurement::monitor().clearLines();
        uploadNow();
        EXPECT_EQ(measurement().uploads().size(), 1u);
        EXPECT_EQ(linesWithCode(APMMeasurement::monitor().lines(), 23023).size(), 1u);
        EXPECT_FALSE(armedAt());
    }
    // The first call after the hour only lifts the suspension and re-arms.
    advance(1);
    uploadNow();
    EXPECT_EQ(measurement().uploads().size(), 1u);
    EXPECT_TRUE(armedAt());
    // The timer armed by the call above fires within this second. Bundle 1 goes out a second time
    // and is now deleted, and the suspension time is back at 0.
    advance(1);
    EXPECT_EQ(measurement().uploads().size(), 2u);
    EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
    EXPECT_TRUE(queuedMarkers().empty());
}

TEST_F(UploadTest, ResigningActiveUploadsAtOnce) {
    applySettings({});
    queue({.marker = 1});
    // Neither uploadData nor the clock is touched here, so the request can come only from the
    // notification.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillResignActiveNotification");
    // The operation runs on a global queue before the worker sees it.
    ASSERT_TRUE(sim::MainLoop::runUntil(
        [&] { return backend_.requestCount(sim::MeasurementBackend::kName) >= 1; },
        std::chrono::seconds(20)));
    waitIdle();
    EXPECT_EQ(receivedBatches(), (std::vector<std::vector<std::int64_t>>{{1}}));
}

// ---- the host's clock

// The host's clock set ahead or back by a day or a year while an upload is
// answered, then set right: the next upload comes within the longest wait
// the configuration sets (the back-off period), never once the clock
// catches up with the times stored under the wrong one.
TEST_F(UploadTest, AClockSetBackOrAheadAroundAnAnswerNeverHoldsUploadsBack) {
    applySettings({});
    constexpr double kDay = 86400, kYear = 365 * kDay;
    // Thirteen hours, 46800 s, is less than the smallest shift of a day, so an upload held back
    // until the clock catches up would miss the limit.
    constexpr double kLongestWait = 43200 + 3600;
    std::int64_t marker = 0;
    for (double shift : {kDay, -kDay, kYear, -kYear}) {
        for (int status : {200, 500, 503, 429}) {
            SCOPED_TRACE("shift " + std::to_string(shift) + " s, answer " + std::to_string(status));
            onWorker([&] { engine_->alarm().cancel(); });
            persisted().setLastSuccessfulUploadTimestamp(0);
            persisted().setLastFailedUploadTimestamp(0);
            persisted().setLastBackoffTimestamp(0);
            // An answer left over from the round before would otherwise meet this round's upload.
            backend_.clearScripts();
            backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload,
                             sim::BackendScript::withStatus(status));
            // The bundle and the times stored with its answer are written under the shifted clock.
            // Once the shift is undone, those times lie a day or a year ahead or behind.
            sim::stepWallClock(sim::seconds(shift));
            queue({.endSeconds = sim::wallClockSeconds(), .marker = ++marker});
            uploadNow();
            sim::stepWallClock(sim::seconds(-shift));

            const auto uploads = [&] {
                return backend_
                    .requests(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload)
                    .size();
            };
            // Requests are not cleared between rounds, so later uploads are measured against this
            // count.
            const std::size_t before = uploads();
            queue({.endSeconds = sim::wallClockSeconds(), .marker = ++marker});
            onWorker([&] { engine_->updateSchedule(); });
            EXPECT_TRUE(armedAt()) << measurement_test::monitorText();
            // Steps of 600 s give at most 79 passes, and the loop ends as soon as the queue is
            // empty. The scripted answer served one upload, so later ones get the backend's own.
            for (double waited = 0; waited <= kLongestWait && !queuedMarkers().empty();
                 waited += 600)
                advance(600);
            // A new request shows that sending went on after the clock was put right; the empty
            // queue shows that the bundle refused earlier got through as well.
            EXPECT_GT(uploads(), before);
            EXPECT_TRUE(queuedMarkers().empty()) << measurement_test::monitorText();
        }
    }
}

// ---- consent

// Consent is asked where the batch leaves: once the user switched
// collection off, nothing queued leaves, whichever path would send it and
// whenever the switch came (before a send is scheduled, while one is in
// flight, between two chained sends).
TEST_F(UploadTest, NothingLeavesAfterCollectionIsSwitchedOff) {
    struct Case {
        const char* name;
        std::function<void()> run;
        // What had already left counts as allowed, so this is the exact number of requests
        // expected for the whole case.
        std::size_t uploads;  // before the switch
    };
    // Runs on the worker and returns when done, so the lines after it see collection switched off.
    const auto withdraw = [this] { onWorker([&] { engine_->setEnabledOnWorkerQueue(false); }); };
    const Case cases[] = {
        {"before, then the application resigns active",
         [&] {
             queue({.marker = 1});
             queue({.marker = 2});
             withdraw();
             NSNotificationCenter::defaultCenter()->postNotificationName(
                 "NSApplicationWillResignActiveNotification");
             // No request will arrive to wait for, so the refusal counted by the consent gate is
             // the sign that the attempt took place.
             ASSERT_TRUE(sim::MainLoop::runUntil(
                 [] { return ZVUConsentGate::refusedCount(ZVUDataSender::MeasurementUpload) > 0; },
                 std::chrono::seconds(20)));
         },
         0},
        {"before, then the timer fires",
         [&] {
             queue({.endSeconds = sim::wallClockSeconds(), .marker = 1});
             // Armed while collection is still on, so the timer outlives the switch.
             onWorker([&] { engine_->updateSchedule(); });
             withdraw();
             onWorker([&] { engine_->uploadDataOrRegisterAlarm(); });
         },
         0},
        {"before, then the network comes back",
         [&] {
             queue({.endSeconds = sim::wallClockSeconds(), .marker = 1});
             sim::setReachabilityFlags(0);
             ASSERT_TRUE(sim::MainLoop::runUntil([&] { return !network_->isNetworkConnected(); },
                                                 std::chrono::seconds(20)));
             // An attempt without a network sends nothing and leaves the bundle waiting for the
             // connection to return, which happens only after the switch.
             uploadNow();
             withdraw();
             sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
             ASSERT_TRUE(sim::MainLoop::runUntil([&] { return network_->isNetworkConnected(); },
                                                 std::chrono::seconds(20)));
             onWorker([&] { engine_->uploadDataOrRegisterAlarm(); });
         },
         0},
        {"while one is in flight, then the chain after its success",
         [&] {
             // A change of app splits the queue: three batches, chained.
             queue({.marker = 1});
             queue({.appID = kOtherAppID, .marker = 2});
             queue({.marker = 3});
             // Sent, and switched off before its answer can reach the worker.
             onWorker([&] {
                 engine_->uploadData();
                 engine_->setEnabledOnWorkerQueue(false);
             });
         },
         1},
        {"between two sends the timer chains",
         [&] {
             queue({.marker = 1});
             uploadNow();
             // Bundle 1 has gone out with consent. Bundle 2 has its timer armed, but the switch
             // comes before it is due.
             queue({.endSeconds = sim::wallClockSeconds(), .marker = 2});
             onWorker([&] { engine_->updateSchedule(); });
             ASSERT_TRUE(armedAt());
             withdraw();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onWorker([&] {
            // Undoes the switch made by the case before; without this, later cases would start
            // with collection off.
            engine_->setEnabledOnWorkerQueue(true);
            engine_->database()->store().executeSQL("DELETE FROM queue");
            engine_->alarm().cancel();
        });
        applySettings({});
        persisted().setLastSuccessfulUploadTimestamp(0);
        persisted().setLastFailedUploadTimestamp(0);
        backend_.clearRequests();
        // The counter keeps its value from case to case, so each case compares against its own
        // start.
        const auto refused = ZVUConsentGate::refusedCount(ZVUDataSender::MeasurementUpload);
        c.run();
        waitIdle();
        // Two days let an armed timer or a retry come due, and the direct call after it tries once
        // more.
        advance(48 * 3600);
        onWorker([&] { engine_->uploadData(); });
        waitIdle();
        EXPECT_EQ(
            backend_.requests(sim::MeasurementBackend::kName, sim::MeasurementBackend::kUpload)
                .size(),
            c.uploads)
            << measurement_test::monitorText();
        // At least one attempt was refused at the gate, so the request count was not met merely
        // because nothing tried to send.
        EXPECT_GT(ZVUConsentGate::refusedCount(ZVUDataSender::MeasurementUpload), refused);
        EXPECT_FALSE(queuedMarkers().empty());  // kept, not sent
    }
}
