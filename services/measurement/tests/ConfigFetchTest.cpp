/*
 * Runs the measurement engine's remote configuration fetch against a simulated backend and checks
 * what each kind of answer leaves behind: settings, audiences, the stored "Last-Modified" value
 * and the fetch, failure and backoff timestamps. A test sets up the backend's answer for appID_,
 * calls fetch(), which runs the engine on its worker and waits until it is idle, and then reads
 * the state back through the fixture's helpers. Expected timestamps come from the simulated clock,
 * so most are compared for equality.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/tests/AudienceBuilders.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/util/DOZIvedidi.h"

namespace {

constexpr const char* kOtherAppID = "1:456:ios:def";
constexpr const char* kRetryCount = "measurement.upload.retry_count";

// Searches the monitor's lines, which fetch() clears before it starts, so a check made right after
// fetch() speaks for that fetch alone.
bool logged(long long code) {
    for (const auto& line : APMMeasurement::monitor().lines())
        if (line.messageCode == code) return true;
    return false;
}

// A retry count to tell configurations apart, and one audience.
sim::MeasurementBackend::Configuration retryCountConfiguration(const std::string& count,
                                                               int audienceID = 7) {
    sim::MeasurementBackend::Configuration configuration;
    configuration.settings = {{kRetryCount, count}};
    auto audience = audience_test::audience(
        audienceID, {audience_test::eventFilter(1, std::string("purchase"))});
    // The backend takes an audience as encoded bytes. Building the string from iterators keeps
    // zero bytes, where a C string would end at the first.
    const auto bytes = audience->protoBuffer();
    configuration.audiences.push_back(std::string(bytes->begin(), bytes->end()));
    return configuration;
}

class ConfigFetchTest : public MeasurementEngineTest {
  protected:
    // The configuration must name the service app ID the process runs with;
    // another test may have given the shared identity one.
    std::string engineAppID() override {
        const auto ruv = APMIdentity::sharedInstance()->appIDFromRUV();
        // The ID is also kept in appID_, since configurations must be registered with the backend
        // under the same ID the engine asks with.
        appID_ = ruv && !ruv->empty() ? *ruv : measurement_test::kEngineAppID;
        return appID_;
    }

    // One fetch, its answer handled; the request the backend saw.
    sim::MeasurementBackend::ConfigRequest fetch() {
        // The count taken here lets the check below demand exactly one new request, so a fetch
        // that sends nothing or retries is noticed.
        const std::size_t before = measurement().configRequests().size();
        APMMeasurement::monitor().clearLines();
        onWorker([&] { engine_->fetchRemoteConfig(); });
        waitIdle();
        const auto requests = measurement().configRequests();
        EXPECT_EQ(requests.size(), before + 1);
        // The check above does not stop the function, so an empty list has to be handled here:
        // calling back() on it would be undefined.
        return requests.empty() ? sim::MeasurementBackend::ConfigRequest{} : requests.back();
    }
    std::vector<std::int32_t> audienceIDs() {
        std::vector<std::int32_t> ids;
        // When the database gives no value, the still empty vector is used, so a failed read looks
        // the same as having no audiences.
        onWorker([&] { ids = engine_->database()->allAudienceIDs().value_or(ids); });
        return ids;
    }
    int retryCount() {
        int count = 0;
        // The lambda writes to a local through a reference, so this relies on onWorker() having
        // run it before returning.
        onWorker([&] { count = engine_->remoteConfigInstance()->uploadingRetryCount(); });
        return count;
    }
    double lastFetch() {
        double at = 0;
        onWorker([&] { at = engine_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp(); });
        return at;
    }
    std::optional<std::string> storedLastModified() {
        auto value = persisted().configServerLastModifiedString();
        // Both a missing value and one that is not a string come back as nullopt.
        return value ? value->asString() : std::nullopt;
    }
    void exec(const std::string& sql) {
        // A failed ASSERT_TRUE leaves only this lambda: the failure is recorded, but the calling
        // test carries on.
        onWorker([&] { ASSERT_TRUE(engine_->database()->store().executeSQL(sql)); });
    }
    APMPersistedConfig& persisted() { return *engine_->persistedConfig(); }

    // Filled in by engineAppID() and empty until that has been called.
    std::string appID_;
};

TEST_F(ConfigFetchTest, AStoredConfigurationIsAskedForAgainOnlyIfModified) {
    const std::string stamp = "Mon, 01 Jan 2024 00:00:00 GMT";
    measurement().setConfiguration(appID_, retryCountConfiguration("3"), stamp);
    // Nonzero marks are planted so that the zeros expected after the fetch prove that it cleared
    // them.
    persisted().setLastFailedUploadTimestamp(5);
    persisted().setLastBackoffTimestamp(6);

    auto request = fetch();
    EXPECT_EQ(request.status, 200);
    // Nothing has been stored yet, so the first request carries no condition.
    EXPECT_FALSE(request.ifModifiedSince);
    EXPECT_EQ(request.query["platform"], "macos");
    EXPECT_FALSE(request.query["app_instance_id"].empty());
    EXPECT_EQ(retryCount(), 3);
    EXPECT_EQ(audienceIDs(), std::vector<std::int32_t>{7});
    // Starts as true, so the check below passes only if the lambda really found field 5 missing or
    // empty. Audience 7 must be in the database but not in the configuration message that is kept.
    bool audiencesInConfig = true;
    onWorker([&] {
        auto audiences =
            APMPBGetRepeatedField(engine_->remoteConfigInstance()->remoteConfigProto().get(), 5,
                                  APMPBAudience::classObject());
        audiencesInConfig = audiences && !audiences->empty();
    });
    EXPECT_FALSE(audiencesInConfig);
    EXPECT_EQ(lastFetch(), sim::wallClockSeconds());
    EXPECT_EQ(storedLastModified(), stamp);
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);

    // Moving the clock tells the second fetch time from the first, which shows that a 304 also
    // counts as a completed fetch.
    sim::advanceClock(sim::seconds(100));
    persisted().setLastFailedUploadTimestamp(5);
    persisted().setLastBackoffTimestamp(6);
    request = fetch();
    EXPECT_EQ(request.ifModifiedSince, stamp);
    EXPECT_EQ(request.status, 304);
    EXPECT_TRUE(logged(23131));
    EXPECT_EQ(retryCount(), 3);
    EXPECT_EQ(lastFetch(), sim::wallClockSeconds());
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);

    // An answer without "Last-Modified" leaves nothing to send back.
    sim::BackendScript bare = sim::BackendScript::withStatus(304);
    bare.body = "";
    backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kConfig, bare);
    // Calls the engine directly, because fetch() would also expect one new entry in the backend's
    // request list.
    onWorker([&] { engine_->fetchRemoteConfig(); });
    waitIdle();
    EXPECT_FALSE(storedLastModified());
    request = fetch();
    // With no stored value the request is unconditional, so the full configuration comes back with
    // 200 although the backend's copy has not changed.
    EXPECT_FALSE(request.ifModifiedSince);
    EXPECT_EQ(request.status, 200);
}

// "Last-Modified" goes back in the next fetch's header: an answer whose value
// could not go there is a failed fetch, and the earlier value and
// configuration stay.
TEST_F(ConfigFetchTest, AnswersWithStampsUnfitForHeadersAreRefused) {
    const std::string stamp = "Mon, 01 Jan 2024 00:00:00 GMT";
    measurement().setConfiguration(appID_, retryCountConfiguration("3"), stamp);
    EXPECT_EQ(fetch().status, 200);
    ASSERT_EQ(storedLastModified(), stamp);
    // A newer configuration with count 4 is waiting, so a count that stays at 3 means the answer
    // was refused, not that there was nothing new.
    measurement().setConfiguration(appID_, retryCountConfiguration("4"),
                                   "Tue, 02 Jan 2024 00:00:00 GMT");
    // One value contains a control character, the other is 64 * 1024 = 65536 characters long.
    for (const std::string& bad :
         {std::string("Tue, 02 Jan 2024\x01X-Injected: yes"), std::string(64 * 1024, 'T')}) {
        // Only the first 40 characters label the round, which keeps the long value out of failure
        // messages.
        SCOPED_TRACE(bad.substr(0, 40));
        sim::advanceClock(sim::seconds(100));
        sim::BackendScript script = sim::BackendScript::withStatus(200);
        script.passThrough = true;
        script.headers.emplace("Last-Modified", bad);
        backend_.enqueue(sim::MeasurementBackend::kName, sim::MeasurementBackend::kConfig, script);
        // Reset in each round, so the nonzero time expected below must come from this round's
        // failure.
        persisted().setLastFailedUploadTimestamp(0);
        fetch();
        EXPECT_EQ(storedLastModified(), stamp);
        EXPECT_EQ(retryCount(), 3);
        EXPECT_GT(persisted().lastFailedUploadTimestamp(), 0);
    }
    sim::advanceClock(sim::seconds(100));
    // The old value is still the one sent. It differs from the backend's newer one, so the full
    // configuration arrives and the count goes from 3 to 4.
    EXPECT_EQ(fetch().ifModifiedSince, stamp);
    EXPECT_EQ(retryCount(), 4);
}

// No configuration is registered here. The 404 clears the failure marks and sets the fetch time as
// a success would, while the retry count reads 6 with no setting behind it.
TEST_F(ConfigFetchTest, NotFoundKeepsTheDefaultsAndCountsAsFetched) {
    persisted().setLastFailedUploadTimestamp(5);
    persisted().setLastBackoffTimestamp(6);
    EXPECT_EQ(fetch().status, 404);
    EXPECT_TRUE(logged(23130));
    EXPECT_EQ(lastFetch(), sim::wallClockSeconds());
    bool expired = true;
    onWorker([&] { expired = engine_->remoteConfigInstance()->isExpired(); });
    EXPECT_FALSE(expired);
    EXPECT_EQ(retryCount(), 6);
    EXPECT_EQ(persisted().lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);
    EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
}

// Each round first installs a good configuration, then serves one that arrives with status 200 but
// cannot be used. The settings, audiences, fetch time and stored value must stay those of the good
// one, with only the failure time recorded.
TEST_F(ConfigFetchTest, ARefusedConfigurationChangesNothingAndIsAskedForAgain) {
    using Exec = std::function<void(const std::string& sql)>;
    const struct {
        const char* label;
        std::function<void(sim::MeasurementBackend&, const Exec&, const std::string& appID,
                           const std::string& stamp)>
            serve;
        long long expectedLog;
    } cases[] = {
        {"undecodable body",
         [](sim::MeasurementBackend& backend, const Exec&, const std::string& appID,
            const std::string& stamp) {
             // Each byte has its high bit set, so a protobuf varint begun here is never finished
             // and decoding fails.
             backend.setConfigurationBody(appID, "\xff\xff\xff\xff", stamp);
         },
         23135},
        {"made for another app",
         [](sim::MeasurementBackend& backend, const Exec&, const std::string& appID,
            const std::string& stamp) {
             // Count 5 and audience 9 differ from the good 3 and 7, so a part that slipped through
             // would show.
             auto configuration = retryCountConfiguration("5", 9);
             configuration.appID = kOtherAppID;
             backend.setConfiguration(appID, configuration, stamp);
         },
         23136},
        {"cannot be saved",
         [](sim::MeasurementBackend& backend, const Exec& exec, const std::string& appID,
            const std::string& stamp) {
             backend.setConfiguration(appID, retryCountConfiguration("5", 9), stamp);
             // Saving may insert a row or update one, so both are blocked. RAISE(ABORT) makes the
             // statement fail and undoes its changes.
             exec(
                 "CREATE TRIGGER refuse_insert BEFORE INSERT ON app_metadata BEGIN "
                 "SELECT RAISE(ABORT, 'full'); END");
             exec(
                 "CREATE TRIGGER refuse_update BEFORE UPDATE ON app_metadata BEGIN "
                 "SELECT RAISE(ABORT, 'full'); END");
         },
         23134},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh value per round, "good 1" and then "good 2", keeps the backend from answering
        // "not modified" where a 200 is required.
        const std::string good = "good " + std::to_string(++round);
        measurement().setConfiguration(appID_, retryCountConfiguration("3"), good);
        ASSERT_EQ(fetch().status, 200);
        ASSERT_EQ(retryCount(), 3);
        const double fetchedAt = lastFetch();

        sim::advanceClock(sim::seconds(100));
        c.serve(
            measurement(), [this](const std::string& sql) { exec(sql); }, appID_,
            "bad " + std::to_string(round));
        EXPECT_EQ(fetch().status, 200);
        EXPECT_TRUE(logged(c.expectedLog));
        EXPECT_EQ(retryCount(), 3);
        EXPECT_EQ(audienceIDs(), std::vector<std::int32_t>{7});
        EXPECT_EQ(lastFetch(), fetchedAt);
        EXPECT_EQ(storedLastModified(), good);
        EXPECT_EQ(persisted().lastFailedUploadTimestamp(), sim::wallClockSeconds());
        EXPECT_EQ(persisted().lastBackoffTimestamp(), 0);
        EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
        // The triggers must go before the next fetch, or its save would fail too. IF EXISTS covers
        // the cases that never created them.
        onWorker([&] {
            auto& store = engine_->database()->store();
            store.executeSQL("DROP TRIGGER IF EXISTS refuse_insert");
            store.executeSQL("DROP TRIGGER IF EXISTS refuse_update");
        });

        // Still described by the configuration in force, so the server
        // sends the body again rather than "not modified".
        EXPECT_EQ(fetch().ifModifiedSince, good);
    }
}

// All four statuses record a failure time, but only 503 and 429 also set the backoff time.
TEST_F(ConfigFetchTest, ServerErrorsRecordTheFailureAndOnlyOverloadBacksOff) {
    const struct {
        int status;
        bool backoff;
    } cases[] = {{500, false}, {503, true}, {429, true}, {400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        persisted().setLastFailedUploadTimestamp(0);
        persisted().setLastBackoffTimestamp(0);
        // A planted value shows that an error answer does not erase what was stored.
        persisted().setConfigServerLastModifiedString(Value("kept"));
        measurement().setConfigurationError(appID_, c.status);
        EXPECT_EQ(fetch().status, c.status);
        EXPECT_TRUE(logged(23128));
        EXPECT_EQ(persisted().lastFailedUploadTimestamp(), sim::wallClockSeconds());
        EXPECT_EQ(persisted().lastBackoffTimestamp(), c.backoff ? sim::wallClockSeconds() : 0);
        // No fetch succeeds in this test, so the fetch time keeps its initial 0.
        EXPECT_EQ(lastFetch(), 0);
        EXPECT_EQ(storedLastModified(), "kept");
        sim::advanceClock(sim::seconds(10));
    }
}

}  // namespace
