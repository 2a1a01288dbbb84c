/*
 * Drives the fetcher against a scripted backend, under a clock the tests move by hand, and checks
 * what it reports, stores and sends. The fixture builds a chain of database, content, settings,
 * experiments and fetcher; fetch() moves the clock, starts a fetch and pumps until the handler has
 * run. The fetcher works on a dispatch queue that the experiments share, so the tests read stored
 * state inside sync blocks on it. A status of Success does not tell whether a request went out, so
 * the tests also compare the number of requests the backend recorded.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/log/Log.h"
#include "services/remoteconfig/RCNConfigFetch.h"
#include "services/remoteconfig/tests/FakeAnalytics.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

namespace {

// What one completion handler reported. The default status is what fetch() hands back when no
// handler ran in time, so a comparison with Success, Failure or Throttled then fails.
struct Outcome {
    DIROdadevOveredFetchStatus status = DIROdadevOveredFetchStatus::NoFetchYet;
    std::optional<NSError> error;
};

class ConfigFetchTest : public BackendFixture {
  protected:
    void SetUp() override {
        // The base fixture is set up first; the objects then follow in the order of their
        // dependencies: the database, its users, and last the fetcher that takes them all.
        BackendFixture::SetUp();
        db_ =
            RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
        content_ = std::make_shared<RCNConfigContent>(db_);
        settings_ = std::make_shared<RCNConfigSettings>(db_, ns_, "__VUVEZU_DEFAULT", kRCAppID);
        settings_->setFetchTimeout(60);
        // The controller gets no analytics object: these tests look at the payloads a fetch hands
        // over and never activate them.
        experiment_ = RCNConfigExperiment::create(
            db_, std::make_shared<RZRExperimentController>(nullptr), queue_);
        fetch_ = RCNConfigFetch::create(content_, settings_, analytics_, experiment_, queue_, ns_,
                                        remoteConfigTestOptions());
    }
    void TearDown() override {
        // The fetcher goes while the base fixture's environment still stands. The other members
        // live on until the fixture itself is destroyed, after TearDown.
        fetch_.reset();
        BackendFixture::TearDown();
    }
    // A second passes first, so a zero interval has always elapsed.
    Outcome fetch(double duration = 0) {
        sim::advanceClock(sim::seconds(1));
        std::optional<Outcome> outcome;
        fetch_->fetchConfigWithExpirationDuration(duration, [&](auto status, auto error) {
            outcome = Outcome{status, error};
        });
        // This must be EXPECT rather than ASSERT, because gtest's fatal assertions return without
        // a value and cannot be used in a function that returns one.
        EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(Outcome{});
    }
    std::string fetched(const std::string& key) {
        // The marker keeps a missing key apart from a key whose value has no text, which reads as
        // an empty string.
        std::string text = "<none>";
        queue_->sync([&] {
            auto& space = content_->fetchedConfig()[ns_];
            // The key is counted before it is indexed, so looking for a missing one does not go
            // through the subscript.
            if (space.count(key)) text = space[key]->stringValue().value_or("");
        });
        return text;
    }
    std::size_t fetchRequests() { return backend_.requests("remoteconfig").size(); }
    // What the settings hold, read on the fetch's queue: a fetch reported
    // done may still be storing its markers there.
    template <class Read>
    auto setting(Read read) {
        // The result type comes from the reader, which has to return by value: a reference could
        // not be initialised from empty braces. The copy is made on the queue and stays valid
        // after sync returns.
        decltype(read(*settings_)) value{};
        queue_->sync([&] { value = read(*settings_); });
        return value;
    }

    // The part after the colon repeats the app name given to RCNConfigSettings and
    // RCNUserDefaultsManager, so all of them address the same stored values.
    const std::string ns_ = "reruzera:__VUVEZU_DEFAULT";
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("test.remoteconfig.fetch");
    std::shared_ptr<FakeAnalytics> analytics_ = std::make_shared<FakeAnalytics>();
    std::shared_ptr<RCNConfigDBManager> db_;
    std::shared_ptr<RCNConfigContent> content_;
    std::shared_ptr<RCNConfigSettings> settings_;
    std::shared_ptr<RCNConfigExperiment> experiment_;
    std::shared_ptr<RCNConfigFetch> fetch_;
};

TEST_F(ConfigFetchTest, FetchSendsTheRequestAndKeepsTheAnswer) {
    // The apostrophe and the double quotes arrive intact only if the escaping in the answer is
    // undone correctly.
    service().setValue(kRCProject, "reruzera", "quote", "it's \"fine\"");
    service().setExperiments(
        kRCProject, "reruzera",
        R"([{"experimentId":"e","variantId":"1","experimentStartTimeMillis":5}])");
    analytics_->user = Dictionary{{"tier", "gold"}};
    auto outcome = fetch();
    ASSERT_EQ(outcome.status, DIROdadevOveredFetchStatus::Success)
        << (outcome.error ? outcome.error->localizedDescription() : "");
    EXPECT_EQ(fetched("quote"), "it's \"fine\"");
    // The payloads belong to the queue, so even this read for an assertion goes through it.
    queue_->sync([&] { EXPECT_EQ(experiment_->experimentPayloads().size(), 1u); });

    auto requests = backend_.requests("remoteconfig");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].request.query, std::string("key=") + kRCAPIKey);
    EXPECT_EQ(requests[0].request.header("X-Ios-Bundle-Identifier"),
              std::optional<std::string>("com.example.lumbrel"));
    auto fields = service().lastRequestFields();
    EXPECT_EQ(fields["app_id"], kRCAppID);
    // The identifier is read back from the settings, since its value is not fixed in the test. The
    // fallback "?" stands in if the settings hold none.
    EXPECT_EQ(fields["app_instance_id"],
              setting([](auto& s) { return s.configInstallationsIdentifier(); }).value_or("?"));
    EXPECT_EQ(fields["app_version"], "2.0");
    EXPECT_EQ(fields["analytics_user_properties"], "{\"tier\":\"gold\"}");
    EXPECT_EQ(setting([](auto& s) { return s.lastETag(); }),
              service().etag(kRCProject, "reruzera"));

    // Within the interval nothing goes out; past it the ETag comes along.
    EXPECT_EQ(fetch(3600).status, DIROdadevOveredFetchStatus::Success);
    // One second has passed since the first fetch, far less than 3600, so Success here comes
    // without a request. The count is what proves it.
    EXPECT_EQ(fetchRequests(), 1u);
    EXPECT_EQ(fetch(0).status, DIROdadevOveredFetchStatus::Success);
    ASSERT_EQ(fetchRequests(), 2u);
    // Index 1 is the second request. The answer to it left the tag as it was, so the tag read now
    // equals the one that was sent.
    EXPECT_EQ(backend_.requests("remoteconfig")[1].request.header("if-none-match"),
              setting([](auto& s) { return s.lastETag(); }));
    EXPECT_EQ(fetched("quote"), "it's \"fine\"");  // NO_CHANGE keeps the content
}

// A fetch stored while the host's clock was far ahead must not hold back
// every fetch until the clock catches up, in this run or the next.
TEST_F(ConfigFetchTest, AFetchTimeAheadOfTheClockCountsAsNoFetch) {
    ASSERT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    constexpr double kYear = 365 * 86400.0;
    // Three years ahead outlasts the 30 days that pass next: the time since the stored fetch would
    // come to about 30 - 1095 = -1065 days, which is below even an interval of zero.
    RCNUserDefaultsManager("__VUVEZU_DEFAULT", "com.example.lumbrel", ns_)
        .setLastFetchTime(sim::wallClockSeconds() + 3 * kYear);
    sim::advanceClock(sim::seconds(30 * 86400.0));
    EXPECT_EQ(fetch(0).status, DIROdadevOveredFetchStatus::Success);
    // Success alone could also mean that the interval had not elapsed; the second request shows
    // that the future time was set aside.
    EXPECT_EQ(fetchRequests(), 2u);
    // Under a sane clock the interval holds again.
    EXPECT_EQ(fetch(3600).status, DIROdadevOveredFetchStatus::Success);
    // The fetch before this one replaced the future time with the current one, so only a second
    // has elapsed out of 3600.
    EXPECT_EQ(fetchRequests(), 2u);

    // The next start reads the stored time afresh.
    RCNUserDefaultsManager("__VUVEZU_DEFAULT", "com.example.lumbrel", ns_)
        .setLastFetchTime(sim::wallClockSeconds() + kYear);
    // A new settings object over the same database and names plays the restart. The fetcher has to
    // be rebuilt too, because the old one still holds the old settings.
    settings_ = std::make_shared<RCNConfigSettings>(db_, ns_, "__VUVEZU_DEFAULT", kRCAppID);
    settings_->setFetchTimeout(60);
    fetch_ = RCNConfigFetch::create(content_, settings_, analytics_, experiment_, queue_, ns_,
                                    remoteConfigTestOptions());
    // An interval of 43200 s (12 hours) would normally hold the fetch back so soon after the last
    // one. The stored time lies a year ahead, so it counts as no fetch and a third request goes
    // out.
    EXPECT_EQ(fetch(43200).status, DIROdadevOveredFetchStatus::Success);
    EXPECT_EQ(fetchRequests(), 3u);
}

TEST_F(ConfigFetchTest, FailedAnswersAreFailures) {
    ASSERT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);  // NO_TEMPLATE
    struct Case {
        int status;
        const char* body;
        // Null where the test leaves the wording open and checks only the status and the code.
        const char* description;
    };
    const Case cases[] = {
        {304, "", "Internal Error. Status code: 304"},
        {502, "{}", "Internal Error. Status code: 502"},
        {200, "[1, 2]", nullptr},
        {200, "not json", nullptr},
        {200, R"({"error": {"code": 7, "status": "DENIED", "message": "no"}})",
         "RCN Fetch Failure: Server returned error:code: 7. Status: DENIED. Message: no"},
    };
    for (const auto& c : cases) {
        sim::BackendScript script;
        script.status = c.status;
        script.body = c.body;
        // A queued script serves one request, so each case gets its own answer.
        backend_.enqueue("remoteconfig", "fetch", script);
        auto outcome = fetch();
        EXPECT_EQ(outcome.status, DIROdadevOveredFetchStatus::Failure) << c.status << " " << c.body;
        // Fatal on purpose: the lines below dereference the error.
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, 8003);
        if (c.description) {
            EXPECT_EQ(outcome.error->localizedDescription(), c.description);
        }
        // None of these answers may start a back-off, 502 included, unlike 429, 500 and 503 in the
        // tests further down. A back-off here would also throttle the next case before its script
        // was used.
        EXPECT_EQ(setting([](auto& s) { return s.exponentialBackoffRetryInterval(); }), 0)
            << "no backoff for " << c.status;
        // Failing paths have to mark the fetch as finished as well.
        EXPECT_FALSE(setting([](auto& s) { return s.isFetchInProgress(); }));
    }
}

// The entity tag goes back in the next request's header: an answer whose tag
// could not go there is refused, and the earlier tag and content stay.
TEST_F(ConfigFetchTest, AnswersWithTagsUnfitForHeadersAreRefused) {
    service().setValue(kRCProject, "reruzera", "quote", "first");
    ASSERT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    const auto tag = setting([](auto& s) { return s.lastETag(); });
    ASSERT_TRUE(tag);
    // The service now has something new to send, so reading "first" after a refused answer shows
    // that neither its tag nor its content was taken.
    service().setValue(kRCProject, "reruzera", "quote", "second");
    // Three unfit tags: one with a control character, one of 65536 characters and one with a tab.
    for (const std::string& bad :
         {std::string("e1\x01X-Injected: yes"), std::string(64 * 1024, 'e'), std::string("e\t1")}) {
        // Cut to 40 characters, so the very long tag does not flood a failure message.
        SCOPED_TRACE(bad.substr(0, 40));
        sim::BackendScript script = sim::BackendScript::delayed(std::chrono::milliseconds(0));
        // Only the etag is set on the script, with no status or body, so the failure turns on the
        // tag alone.
        script.headers.emplace("etag", bad);
        backend_.enqueue("remoteconfig", "fetch", script);
        EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Failure);
        EXPECT_EQ(setting([](auto& s) { return s.lastETag(); }), tag);
        EXPECT_EQ(fetched("quote"), "first");
    }
    // With no script left the service answers with its own tag. The request still carries the tag
    // of the first answer, and so "second" is delivered as a change.
    EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    EXPECT_EQ(backend_.requests("remoteconfig").back().request.header("if-none-match"), tag);
    EXPECT_EQ(fetched("quote"), "second");
}

TEST_F(ConfigFetchTest, RepeatedServiceFailuresThrottle) {
    ASSERT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    // A default answers request after request until it is changed or cleared, unlike a queued
    // script.
    backend_.setDefault("remoteconfig", "fetch", sim::BackendScript::withStatus(503));
    auto first = fetch();
    EXPECT_EQ(first.status, DIROdadevOveredFetchStatus::Throttled);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->code, 8002);
    // The end time is given in wall-clock seconds, so callers can compare it with the current time
    // directly.
    EXPECT_GT(first.error->userInfo["error_throttled_end_time_seconds"].asDouble().value_or(0),
              sim::wallClockSeconds());
    const auto sent = fetchRequests();
    // The shortest first wait is 60 s (half of 120), and fetch() moves the clock by one second
    // only, so the back-off still holds.
    EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Throttled);
    EXPECT_EQ(fetchRequests(), sent);  // refused without a request
    // 180 s is the longest first wait (120 * 1.5). After it a request goes out whichever length
    // was drawn.
    sim::advanceClock(sim::seconds(180));
    EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Throttled);
    EXPECT_EQ(fetchRequests(), sent + 1);
    // The second 503 doubles the interval from 120 to 240. The fetch refused in between sent
    // nothing and did not count as a failure.
    EXPECT_EQ(setting([](auto& s) { return s.exponentialBackoffRetryInterval(); }), 240);
}

// A back-off begun under a clock set ahead or back by a day or a year lasts
// its own length, measured on the monotonic clock, whatever the wall clock
// does after it began.
TEST_F(ConfigFetchTest, ABackOffLastsItsLengthWhateverTheClockDoes) {
    ASSERT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    constexpr double kDay = 86400, kYear = 365 * kDay;
    for (double shift : {kDay, -kDay, kYear, -kYear, -3 * kYear}) {
        for (int status : {429, 500, 503}) {
            SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(status));
            backend_.setDefault("remoteconfig", "fetch", sim::BackendScript::withStatus(status));
            // The step moves the wall clock alone, so the back-off starts under a wrong date while
            // the monotonic clock runs on undisturbed.
            sim::stepWallClock(sim::seconds(shift));
            fetch();
            // Drops the failing default, so the next request that goes out gets a good answer.
            backend_.clearScripts();
            // Stepping back is what would upset an end time kept as a date: begun a day ahead, it
            // would last a day too long; begun a day behind, it would already be over.
            sim::stepWallClock(sim::seconds(-shift));
            const auto sent = fetchRequests();
            // The longest first back-off is 180 s (120 s and half of it).
            sim::advanceClock(sim::seconds(
                setting([](auto& s) { return s.exponentialBackoffRetryInterval(); }) * 1.5));
            // The success also resets the interval, so the next round starts from a first back-off
            // again.
            EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
            EXPECT_EQ(fetchRequests(), sent + 1);
        }
    }
}

TEST_F(ConfigFetchTest, ASecondFetchWhileOneRunsIsADuplicate) {
    std::optional<Outcome> first, second;
    // Both calls are made without pumping in between, so the second arrives while the first is
    // still under way.
    fetch_->fetchConfigWithExpirationDuration(0, [&](auto s, auto e) { first = Outcome{s, e}; });
    fetch_->fetchConfigWithExpirationDuration(0, [&](auto s, auto e) { second = Outcome{s, e}; });
    // Fatal on purpose: both outcomes are dereferenced below, and the handlers write to these
    // locals by reference.
    ASSERT_TRUE(pumpUntil([&] { return first && second; }));
    sim::advanceClock(sim::seconds(1));
    EXPECT_EQ(first->status, DIROdadevOveredFetchStatus::Success);
    EXPECT_EQ(second->status, DIROdadevOveredFetchStatus::Failure);
    EXPECT_EQ(second->error->code, -114);
    EXPECT_EQ(fetch().status, DIROdadevOveredFetchStatus::Success);
    // The first fetch and the last one sent a request each; the duplicate was refused without one.
    EXPECT_EQ(fetchRequests(), 2u);
}

}  // namespace
