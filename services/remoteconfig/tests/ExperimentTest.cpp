/*
 * Covers experiments from the parsing of their JSON payloads, through the controller that turns a
 * list of them into analytics calls, to the object that stores received payloads and activates
 * them. FakeAnalytics records its calls as text and takeCalls() hands them over, so a test sees
 * the exact order of calls since it last looked. Start times tie the steps together: payloads
 * carry them in milliseconds, the controller answers the latest one set in seconds, and that value
 * decides which experiments the next update regards as new.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/JSON.h"
#include "services/remoteconfig/RCNConfigExperiment.h"
#include "services/remoteconfig/tests/FakeAnalytics.h"
#include "services/util/ZVUSQLite.h"
#include "platform/testing/TemporaryHome.h"

namespace {

Data payload(Dictionary fields) {
    return *NSJSONSerialization::dataWithJSONObject(Value(std::move(fields)));
}
// Builds a full payload. The start time is in milliseconds, while the controller's start times are
// in seconds, so 2000500 here is 2000.5 there.
Data payload(const char* id, const char* variant, std::int64_t startMillis,
             const char* policy = "DISCARD_OLDEST") {
    return payload(Dictionary{{"experimentId", id},
                              {"variantId", variant},
                              {"experimentStartTimeMillis", startMillis},
                              {"overflowPolicy", policy}});
}

using Calls = std::vector<std::string>;

TEST(ExperimentPayload, ParsesPoliciesTimesAndEventNames) {
    struct Case {
        Value policy;
        int parsed;
        int effectiveWithCaller3;
    };
    // Unknown policies keep a parsed value (999 for other text, 7 as given) but are not valid. The
    // payload's own policy counts if valid, then the caller's, then 1: for "OTHER" a caller's 3 is
    // invalid too and gives 1, while a caller's 2 is used.
    const Case cases[] = {
        {"DISCARD_OLDEST", 1, 1}, {"IGNORE_NEWEST", 2, 2}, {"OTHER", 999, 1}, {7, 7, 1}};
    for (const auto& c : cases) {
        auto p = ABTDeserializeExperimentPayload(payload(Dictionary{{"overflowPolicy", c.policy}}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->overflowPolicy, c.parsed);
        EXPECT_EQ(ABTConditionalUserPropertyController::overflowPolicyWithPayload(*p, 3),
                  c.effectiveWithCaller3);
        EXPECT_EQ(ABTConditionalUserPropertyController::overflowPolicyWithPayload(*p, 2),
                  p->overflowPolicyIsValid() ? c.parsed : 2);
    }
    // With both start times present the date text wins over the 5 milliseconds. The ongoing
    // experiment without an identifier is dropped from the list.
    auto both = ABTDeserializeExperimentPayload(payload(Dictionary{
        {"experimentStartTime", "2024-01-02T03:04:05.678Z"},
        {"experimentStartTimeMillis", 5},
        {"ongoingExperiments", Array{Dictionary{{"experimentId", "o"}}, Dictionary{}}}}));
    EXPECT_EQ(both->experimentStartTimeMillis, 1704164645678);
    EXPECT_EQ(both->ongoingExperiments, std::vector<std::string>{"o"});
    // Bytes that are not JSON give an empty result.
    EXPECT_FALSE(ABTDeserializeExperimentPayload(Data{'x'}));

    RZRLifecycleEvents events;
    events.setSetExperimentEventName(std::string("_mine"));
    EXPECT_EQ(events.setExperimentEventName, "_mine");
    // A name without the leading underscore is not accepted, and the default returns in place of
    // the earlier "_mine".
    events.setSetExperimentEventName(std::string("mine"));
    EXPECT_EQ(events.setExperimentEventName, "_exp_set");
}

// Runs the update and answers the start time it leads to.
struct Update {
    // Held by reference, so the controller has to outlive this object.
    RZRExperimentController& controller;
    std::optional<NSError> error;
    double latest = 0;
    void operator()(double lastStartTime, const std::vector<Data>& payloads) {
        // The handler captures the parameters by reference, and the tests read error and latest
        // right after the call, so this relies on the handler running before the update returns.
        controller.updateExperimentConditionalUserProperties(
            "rrc", {}, 1, lastStartTime, payloads,
            [&](std::optional<NSError> e, std::vector<Data> set) {
                error = e;
                // Computed from the payloads that were really set, starting from the last start
                // time, so with nothing set the time stays where it was.
                latest = RZRExperimentController::latestExperimentStartTimestampBetweenTimestamp(
                    lastStartTime, set);
            });
    }
};

TEST(ExperimentController, ClearsReplacesAndSetsExperiments) {
    auto analytics = std::make_shared<FakeAnalytics>();
    analytics->properties = {experiment("A", "1"), experiment("B", "1")};
    RZRExperimentController controller(analytics);
    Update update{controller, std::nullopt, 0};
    // A runs with another variant, so it is cleared and set anew. B is not in the list and is
    // cleared. C is new and started after 1000 s, so it is set; D started at 999 s, before the
    // last start time, and is left out.
    update(1000,
           {payload("A", "2", 2000500), payload("C", "1", 3000000), payload("D", "1", 999000)});
    EXPECT_FALSE(update.error);
    // The later of 2000.5 s for A and 3000 s for C.
    EXPECT_EQ(update.latest, 3000);
    EXPECT_EQ(analytics->takeCalls(), (Calls{"clear A _exp_clear", "clear B _exp_clear", "set A=2",
                                             "log _exp_set", "set C=1", "log _exp_set"}));

    // At the limit of three: D takes the last place; E, ignore-newest, is not
    // set and clears nothing; the start time advances over D only.
    analytics->maximum = 3;
    // A and C carry start times long past, but they already run with these variants, so they are
    // neither cleared nor set again.
    update(3000,
           {payload("A", "2", 1), payload("C", "1", 1), payload("D", "1", 4000000, "IGNORE_NEWEST"),
            payload("E", "1", 5000000, "IGNORE_NEWEST")});
    EXPECT_EQ(analytics->takeCalls(), (Calls{"set D=1", "log _exp_set"}));
    EXPECT_EQ(update.latest, 4000);

    // An empty list clears everything of the origin.
    update(0, {});
    EXPECT_EQ(analytics->takeCalls(),
              (Calls{"clear A _exp_clear", "clear C _exp_clear", "clear D _exp_clear"}));
}

TEST(ExperimentController, TriggerTimeOutAndTimeToLiveAreNeverZeroSeconds) {
    struct Case {
        // Used for both the trigger timeout and the time to live.
        std::optional<std::int64_t> millis;  // absent: not in the payload
        double seconds;
    };
    // Absent, zero, negative and far too large values fall back to 15552000 s, which is 180 days.
    // Small ones keep their fraction: 1 ms becomes 0.001 s and is not rounded down to zero.
    const Case cases[] = {{std::nullopt, 15552000},
                          {0, 15552000},
                          {-5, 15552000},
                          {1, 0.001},
                          {500, 0.5},
                          {1500, 1.5},
                          {86400000, 86400},
                          {9000000000000000, 15552000}};
    // No analytics object is needed, since the property is only built here and not set.
    ABTConditionalUserPropertyController controller(nullptr);
    for (const auto& c : cases) {
        Dictionary fields{{"experimentId", "A"}, {"variantId", "1"}};
        if (c.millis) {
            fields.set("triggerTimeoutMillis", *c.millis);
            fields.set("timeToLiveMillis", *c.millis);
        }
        auto parsed = ABTDeserializeExperimentPayload(payload(fields));
        ASSERT_TRUE(parsed);
        auto property = controller.createExperimentFromOrigin("rrc", *parsed, {});
        const std::string what = c.millis ? std::to_string(*c.millis) : "absent";
        EXPECT_EQ(property["triggerTimeout"], Value(c.seconds)) << what;
        EXPECT_EQ(property["timeToLive"], Value(c.seconds)) << what;
    }
}

TEST(ExperimentController, AnExperimentAnalyticsRefusesIsNotReportedSet) {
    auto analytics = std::make_shared<FakeAnalytics>();
    analytics->refuseAll = true;
    RZRExperimentController controller(analytics);
    Update update{controller, std::nullopt, 0};
    update(1000, {payload("A", "1", 2000000)});
    // A refusal is no error for the handler; it shows only in the start time, which does not
    // advance.
    EXPECT_FALSE(update.error);
    EXPECT_EQ(update.latest, 1000);  // so the next activation tries again
    EXPECT_EQ(analytics->takeCalls(), (Calls{"refused A"}));

    analytics->refuseAll = false;
    // Called again with 1000, the start time the refusal left. A's 2000 s is still later, so it is
    // tried again; had the time moved to 2000, A would no longer count as new.
    update(1000, {payload("A", "1", 2000000)});
    EXPECT_EQ(update.latest, 2000);
    EXPECT_EQ(analytics->takeCalls(), (Calls{"set A=1", "log _exp_set"}));
}

class ConfigExperimentTest : public ::testing::Test {
  protected:
    // Analytics starts out unavailable, so a test has to switch it on before an experiment can be
    // set.
    void SetUp() override { analytics_->unavailable = true; }
    // Blocks until the handler has answered, which keeps the promise on the stack alive for as
    // long as the handler needs it. It must not be called from queue_, where it would wait for a
    // block that cannot start.
    std::optional<NSError> activate() {
        std::promise<std::optional<NSError>> done;
        queue_->async([&] {
            experiment_->updateExperimentsWithHandler(
                [&](std::optional<NSError> e) { done.set_value(e); });
        });
        return done.get_future().get();
    }
    void receive(const std::vector<Dictionary>& payloads) {
        Array list;
        for (const auto& fields : payloads) list.emplace_back(fields);
        // When sync returns the object has the payloads, but the database write may still be
        // pending, so tests that look at the file call waitForQueue() next.
        queue_->sync([&] { experiment_->updateExperimentsWithResponse(Value(list)); });
    }
    Value lastStartTime() {
        Value stored;
        queue_->sync(
            [&] { stored = experiment_->experimentMetadata()["last_experiment_start_time"]; });
        return stored;
    }
    // Declared first because the members below depend on it in turn: the database lies in this
    // home, and the experiment object takes the database, the controller and the queue.
    sim::TemporaryHome home_;
    std::shared_ptr<RCNConfigDBManager> db_ =
        RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("test.remoteconfig");
    std::shared_ptr<FakeAnalytics> analytics_ = std::make_shared<FakeAnalytics>();
    std::shared_ptr<RZRExperimentController> controller_ =
        std::make_shared<RZRExperimentController>(analytics_);
    std::shared_ptr<RCNConfigExperiment> experiment_ =
        RCNConfigExperiment::create(db_, controller_, queue_);
};

TEST_F(ConfigExperimentTest, ExperimentsWaitForAnalyticsAndForRoom) {
    receive({Dictionary{
        {"experimentId", "A"}, {"variantId", "1"}, {"experimentStartTimeMillis", 5000000}}});
    auto error = activate();
    // The activation fails, but the received payloads stay, so a later one can still set them.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, ABTErrorDomain);
    EXPECT_EQ(error->code, 1);

    analytics_->unavailable = false;
    // A lack of room is not an error: nothing is set or logged, and the start time does not pass
    // A, so A is still new once there is room.
    analytics_->maximum = 0;  // no room yet
    EXPECT_FALSE(activate());
    EXPECT_TRUE(analytics_->takeCalls().empty());

    analytics_->maximum = 5;
    EXPECT_FALSE(activate());
    EXPECT_EQ(analytics_->takeCalls(), (Calls{"set A=1", "log _exp_set"}));
    // 5000000 ms are stored as 5000 s.
    EXPECT_EQ(lastStartTime(), Value(5000));

    // Stored: a new object reads the payloads and the start time back.
    db_->waitForQueue();
    auto again = RCNConfigExperiment::create(db_, controller_, queue_);
    // The new object may still be loading when create returns, so the test polls on the queue
    // until the payloads are there.
    ASSERT_TRUE(sim::MainLoop::runUntil(
        [&] {
            bool loaded = false;
            queue_->sync([&] { loaded = !again->experimentPayloads().empty(); });
            return loaded;
        },
        std::chrono::seconds(30)));
    queue_->sync(
        [&] { EXPECT_EQ(again->experimentMetadata()["last_experiment_start_time"], Value(5000)); });
}

TEST_F(ConfigExperimentTest, AnExperimentWithoutTriggerTimeOutIsSetOnce) {
    analytics_->unavailable = false;
    // The payload names a trigger event but no timeout for it.
    receive({Dictionary{{"experimentId", "A"},
                        {"variantId", "1"},
                        {"triggerEvent", "mic_muted"},
                        {"experimentStartTimeMillis", 7000000}}});
    EXPECT_FALSE(activate());
    EXPECT_EQ(analytics_->takeCalls(), (Calls{"set A=1", "log _exp_set"}));
    EXPECT_EQ(lastStartTime(), Value(7000));
    // The same payload again: A already runs and its start time is not later than the stored 7000,
    // so no call is made.
    EXPECT_FALSE(activate());
    EXPECT_TRUE(analytics_->takeCalls().empty());
}

// The stored payloads are replaced as a whole: a write stopped halfway (here
// refused by the file at the third payload) leaves the list that was there.
TEST_F(ConfigExperimentTest, StoredPayloadsAreReplacedWholeOrNotAtAll) {
    auto payload = [](const char* id) {
        return Dictionary{{"experimentId", id}, {"variantId", "1"}};
    };
    receive({payload("old")});
    db_->waitForQueue();
    // Counts the rows through a connection of its own, so it sees what the file holds and not what
    // the manager remembers. A failed query gives -1, which differs from an empty list.
    auto stored = [&] {
        ZVUSQLiteDatabase raw;
        EXPECT_TRUE(raw.open(db_->path()));
        return raw.queryInt64("SELECT count(*) FROM experiment WHERE key = 'experiment_payload'")
            .value_or(-1);
    };
    ASSERT_EQ(stored(), 1);
    ZVUSQLiteDatabase raw;
    ASSERT_TRUE(raw.open(db_->path()));
    // Lets two payload rows in and aborts the third insert. That count is reached only if the old
    // row was removed first: "a" meets 0 rows, "b" meets 1 and "c" meets 2.
    ASSERT_TRUE(
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON experiment WHEN NEW.key = "
                 "'experiment_payload' AND (SELECT count(*) FROM experiment WHERE key = "
                 "'experiment_payload') >= 2 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    receive({payload("a"), payload("b"), payload("c")});
    db_->waitForQueue();
    // One row means that everything was undone: 0 would be a lost list and 2 a half-written one.
    EXPECT_EQ(stored(), 1);

    ASSERT_TRUE(raw.exec("DROP TRIGGER refuse"));
    // The same list without the trigger is stored in full, so the refusal before came from the
    // trigger and left nothing behind that blocks later writes.
    receive({payload("a"), payload("b"), payload("c")});
    db_->waitForQueue();
    EXPECT_EQ(stored(), 3);
}

}  // namespace
