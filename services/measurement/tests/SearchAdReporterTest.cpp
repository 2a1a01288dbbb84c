/*
 * Plays the ad client's side of an attribution lookup and checks what the reporter makes of each
 * answer: one "_cmp" event, another try after kRetryInterval, or the end of the lookups. The
 * reporter starts on worker_, its alarm comes due when settle() moves the virtual clock, and the
 * request then waits in the simulated client until a test answers it. Progress is kept in
 * settings_, not in the reporter, so makeReporter() returns null once the lookups have ended there
 * and works again after clearValues().
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/adservices/ADClient.h"
#include "platform/adservices/ADClientTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSearchAdReporter.h"
#include "services/measurement/tests/LoggedEvents.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_test::logged;

using measurement_test::LoggedEvent;

// Builds an answer in the shape the reporter reads: the values sit one level down, under
// "Version3.1", with the flag as a boolean and the rest, the id included, as strings. The default
// id stands for an ordinary campaign.
Dictionary attribution(bool flag, const std::string& campaign, const std::string& keyword,
                       const std::string& campaignID = "42") {
    Dictionary inner;
    inner.set("iad-attribution", Value(flag));
    inner.set("iad-campaign-name", Value(campaign));
    inner.set("iad-keyword", Value(keyword));
    inner.set("iad-campaign-id", Value(campaignID));
    Dictionary details;
    details.set("Version3.1", Value(inner));
    return details;
}

class SearchAdReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        sim::resetADClient();
        settings_ = APMPersistedConfig::initWithSuiteName("com.test.searchads");
        ASSERT_TRUE(settings_);
        worker_ = DispatchQueue::create("com.test.searchads.worker");
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        // The reporter is released before the queue is drained, and both happen while the
        // simulated client and the virtual clock are still in place for blocks that use them.
        reporter_.reset();
        worker_->sync([] {});
        sim::resetADClient();
        sim::useRealClock();
    }

    std::shared_ptr<APMSearchAdReporter> makeReporter(bool enabled = true) {
        auto reporter = APMSearchAdReporter::initWithWorkerQueue(
            worker_, settings_, [this](const std::string& name, const APMEventParameters& p) {
                events_.push_back({name, p});
            });
        // Null is a normal result here, once the lookups are over. The reporter is returned and
        // not stored, so a test can probe for null without replacing reporter_.
        if (reporter) reporter->setSearchAdReporterEnabled(enabled);
        return reporter;
    }
    // Starts the reporter on the worker queue, as the engine does.
    void start() {
        worker_->sync([this] { reporter_->start(); });
        // Moving the clock by zero seconds is enough for an alarm that is due at once.
        settle();
    }
    // Lets due alarms fire and their lookups finish.
    void settle(double seconds = 0) {
        // The order matters: advancing makes the alarm fire, and the empty block then waits behind
        // the work this put on the queue.
        sim::advanceClock(sim::seconds(seconds));
        worker_->sync([] {});
    }

    MeasurementTempHome home_;
    std::shared_ptr<APMPersistedConfig> settings_;
    std::shared_ptr<DispatchQueue> worker_;
    std::shared_ptr<APMSearchAdReporter> reporter_;
    std::vector<LoggedEvent> events_;
};

// Before any test in the process installs the class.
TEST_F(SearchAdReporterTest, AMissingAttributionClientMeansNoLookup) {
    // A class stays registered for the life of the process, so when the tests run in another order
    // this one skips instead of failing.
    if (NSClassFromString("ADClient")) GTEST_SKIP() << "the class was installed earlier";
    reporter_ = makeReporter();
    ASSERT_TRUE(reporter_);
    start();
    settle(3 * APMSearchAdReporter::kRetryInterval);
    EXPECT_TRUE(logged(32003));
    // With no class to ask, nothing counts as a try, even after three intervals.
    EXPECT_EQ(settings_->searchAdRetryCount(), 0);
    EXPECT_FALSE(reporter_->isScheduled());
    EXPECT_TRUE(events_.empty());
}

TEST_F(SearchAdReporterTest, ACampaignAnswerLogsOneCampaignEventAndEndsTheLookups) {
    sim::installADClient();
    settings_->setFirstOpenTimestampMilliseconds(5000);
    reporter_ = makeReporter();
    ASSERT_TRUE(reporter_);
    start();
    ASSERT_EQ(sim::pendingADAttributionRequests(), 1u);  // at once on a fresh installation
    ASSERT_TRUE(
        sim::answerADAttributionRequest(attribution(true, "Spring", "lumbrel"), std::nullopt));

    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].name, "_cmp");
    const std::vector<std::pair<std::string, APMValue>> expected = {
        {"source", *APMValue::valueFromObject(Value("Apple"))},
        {"medium", *APMValue::valueFromObject(Value("search"))},
        {"campaign", *APMValue::valueFromObject(Value("Spring"))},
        {"term", *APMValue::valueFromObject(Value("lumbrel"))},
        {"click_timestamp", APMValue::initWithInt64(4999)},
    };
    // The equal size together with the lookup of each key rules out extra parameters as well as
    // missing ones.
    EXPECT_EQ(events_[0].parameters.size(), expected.size());
    for (const auto& [key, value] : expected) {
        auto it = events_[0].parameters.find(key);
        ASSERT_NE(it, events_[0].parameters.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_FALSE(reporter_->isScheduled());
    // Three full intervals pass, long enough for a retry to show if one were still scheduled.
    settle(3 * APMSearchAdReporter::kRetryInterval);
    EXPECT_EQ(sim::pendingADAttributionRequests(), 0u);

    // A late second answer is refused; a new start makes no reporter.
    reporter_->logCampaignEventWithSearchAdCampaign(true, "Spring", "lumbrel");
    EXPECT_TRUE(logged(32008));
    EXPECT_EQ(events_.size(), 1u);
    // The end of the lookups is stored in settings_, so it also holds for reporters created later.
    EXPECT_FALSE(makeReporter());
}

TEST_F(SearchAdReporterTest, AnswersThatAreNotACampaignRetryOrEndAsTheyShould) {
    sim::installADClient();
    struct Case {
        const char* what;
        std::optional<Dictionary> details;
        std::optional<NSError> error;
        bool retriesNextDay;
    };
    // An error, missing details and the placeholder values say nothing about this installation, so
    // the reporter asks again. A flag of false is a real answer and ends the lookups, although no
    // event is logged for it.
    const std::vector<Case> cases = {
        {"error", std::nullopt, NSError("ADClientError", 1), true},
        {"no details", std::nullopt, std::nullopt, true},
        {"placeholder", attribution(true, "CampaignName", "k", "1234567890"), std::nullopt, true},
        {"not attributed", attribution(false, "Spring", "k"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that ended the lookups leaves that in the settings, and makeReporter() would then
        // return null for the next one.
        settings_->clearValues();
        events_.clear();
        sim::resetADClient();
        reporter_ = makeReporter();
        ASSERT_TRUE(reporter_);
        start();
        // Cleared after the start, so that the lines examined below come from the answer alone.
        APMMeasurement::monitor().clearLines();
        ASSERT_TRUE(sim::answerADAttributionRequest(c.details, c.error));
        EXPECT_TRUE(events_.empty());
        if (c.error) {
            // The message text stays fixed; the error goes along as its context.
            bool found = false;
            for (const auto& line : APMMeasurement::monitor().lines()) {
                if (line.messageCode != 32010) continue;
                found = true;
                EXPECT_EQ(line.message,
                          "Cannot send request for Search Ad campaign attribution. Error");
                EXPECT_EQ(line.contexts.size(), 1u);
            }
            EXPECT_TRUE(found);
        }
        // Stops one second short of the interval to show that the retry does not come early; the
        // next call supplies that second.
        settle(APMSearchAdReporter::kRetryInterval - 1);
        EXPECT_EQ(sim::pendingADAttributionRequests(), 0u);
        settle(1);
        EXPECT_EQ(sim::pendingADAttributionRequests(), c.retriesNextDay ? 1u : 0u);
        // The count goes up when a request is made, not when it is answered: the start makes it 1
        // and a retry makes it 2.
        EXPECT_EQ(settings_->searchAdRetryCount(), c.retriesNextDay ? 2 : 1);
        if (!c.retriesNextDay) {
            EXPECT_FALSE(makeReporter());
        }
        reporter_.reset();
    }
}

TEST_F(SearchAdReporterTest, LookupsStopAfterTenTries) {
    sim::installADClient();
    reporter_ = makeReporter();
    ASSERT_TRUE(reporter_);
    start();
    // Twelve rounds go past the limit of ten. The start sends the first request and the first nine
    // rounds each send one more; the tenth round answers the last request, and its alarm finds the
    // limit reached.
    for (int day = 0; day < 12; ++day) {
        // Answering returns false when no request is waiting, so the rounds after the last lookup
        // do nothing here.
        while (sim::answerADAttributionRequest(std::nullopt, NSError("ADClientError", 1))) {
        }
        settle(APMSearchAdReporter::kRetryInterval);
    }
    EXPECT_EQ(settings_->searchAdRetryCount(), APMSearchAdReporter::kMaxLookups);
    EXPECT_TRUE(logged(32007));
    EXPECT_FALSE(reporter_->isScheduled());
    EXPECT_FALSE(makeReporter());
}

TEST_F(SearchAdReporterTest, ClickTimestampNeedsAFirstOpenOfAtLeastTwoMilliseconds) {
    const std::vector<std::pair<int64_t, std::optional<int64_t>>> cases = {
        {0, std::nullopt}, {1, std::nullopt}, {2, 1}, {1000, 999}};
    for (const auto& [firstOpen, click] : cases) {
        SCOPED_TRACE(firstOpen);
        settings_->clearValues();
        events_.clear();
        settings_->setFirstOpenTimestampMilliseconds(firstOpen);
        reporter_ = makeReporter();
        ASSERT_TRUE(reporter_);
        // Called directly, without a start or a request, because just the building of the event is
        // tested.
        reporter_->logCampaignEventWithSearchAdCampaign(true, "", "");
        ASSERT_EQ(events_.size(), 1u);
        const auto& parameters = events_[0].parameters;
        EXPECT_FALSE(parameters.count("campaign"));
        EXPECT_FALSE(parameters.count("term"));
        auto it = parameters.find("click_timestamp");
        if (click) {
            ASSERT_NE(it, parameters.end());
            EXPECT_EQ(it->second, APMValue::initWithInt64(*click));
        } else {
            EXPECT_EQ(it, parameters.end());
        }
    }
}

TEST_F(SearchAdReporterTest, ADisabledReporterLooksNothingUp) {
    sim::installADClient();
    reporter_ = makeReporter(false);
    ASSERT_TRUE(reporter_);
    start();
    settle(3 * APMSearchAdReporter::kRetryInterval);
    EXPECT_EQ(sim::pendingADAttributionRequests(), 0u);
    // A lookup that is switched off uses up none of the tries.
    EXPECT_EQ(settings_->searchAdRetryCount(), 0);
    EXPECT_FALSE(reporter_->isScheduled());

    reporter_->setSearchAdReporterEnabled(true);
    // After switching on, the lookup is asked for explicitly and on the worker queue, as in
    // start().
    worker_->sync([this] { reporter_->scheduleSearchAdReport(); });
    settle();
    EXPECT_EQ(sim::pendingADAttributionRequests(), 1u);
}

TEST_F(SearchAdReporterTest, TheEngineLooksUpOnStartAndStopsWhenCollectionIsOff) {
    sim::installADClient();
    std::shared_ptr<APMMeasurement> engine;
    // A fatal assertion inside the helper returns from the helper alone; this wrapper ends the
    // test too, before a null engine is used.
    ASSERT_NO_FATAL_FAILURE(measurement_test::startSharedEngine("1:123:ios:abc", engine));
    auto wait = [&] { measurement_test::onWorker(*engine, [] {}); };
    sim::advanceClock(sim::seconds(0));
    wait();
    EXPECT_EQ(sim::pendingADAttributionRequests(), 1u);

    // Collection goes off while the first request is still unanswered, so the answer arrives at a
    // disabled reporter.
    engine->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { engine->setEnabledOnWorkerQueue(false); });
    ASSERT_TRUE(sim::answerADAttributionRequest(std::nullopt, NSError("ADClientError", 1)));
    sim::advanceClock(sim::seconds(2 * APMSearchAdReporter::kRetryInterval));
    wait();
    // The answer's scheduling finds the reporter switched off.
    EXPECT_EQ(sim::pendingADAttributionRequests(), 0u);
    // The error would normally bring a second try. The count still at 1 shows that none was made.
    EXPECT_EQ(engine->persistedConfig()->searchAdRetryCount(), 1);
    // The engine goes before TearDown resets the client and the clock it runs on.
    engine.reset();
    APMMeasurement::resetSharedInstanceForTesting();
}

TEST_F(SearchAdReporterTest, ConstructionNeedsQueueAndSettings) {
    // Each missing argument yields null with a message code of its own, so a log tells which one
    // was absent.
    EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(nullptr, settings_));
    EXPECT_TRUE(logged(32000));
    EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(worker_, nullptr));
    EXPECT_TRUE(logged(32001));
}

}  // namespace
