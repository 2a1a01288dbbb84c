/*
 * Drives the measurement engine through its entry points for default event parameters, event
 * logging, user properties, data reset and wipe. Tests call start() to build an engine under a
 * virtual clock, make their calls, then drain the worker queue or read through a synchronous block
 * before checking results. Evidence comes from the persisted settings, the database, the events
 * the engine kept and the numeric codes in the monitor's lines. The facade, the consent settings,
 * the monitor and the internal event logger outlive a single engine, so SetUp, start() and
 * TearDown set or clear them around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

constexpr const char* kAppID = "1:100000000001:ios:0000000000000000";

using measurement_test::logged;

class EngineEntryPointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        APMMeasurement::setFacade(std::make_shared<APMMeasurementFacade>());
        APMConsentSettingsUtil::setConsentSettings(std::nullopt);
        // Copies the numeric code of each "_err" event into errorCodes_, so tests can check error
        // reports by number; an "_err" event without an "_err" parameter is ignored. The lambda
        // holds a plain pointer to this fixture, so TearDown has to remove it before the fixture
        // is destroyed.
        APMSetInternalEventLogger([this](const std::string&, const std::string& name,
                                         const APMEventParameters& parameters) {
            auto code = parameters.find("_err");
            if (name == "_err" && code != parameters.end())
                errorCodes_.push_back(code->second.int64Value());
        });
    }
    void TearDown() override {
        // A test may already have released the engine itself, and drain() dereferences engine_,
        // hence the check. Draining first lets queued blocks finish while the logger and facade
        // they may use are still in place.
        if (engine_) drain();
        engine_.reset();
        APMSetInternalEventLogger(nullptr);
        APMMeasurement::setEventListenerNotifier(nullptr);
        APMMeasurement::resetSharedInstanceForTesting();
        APMMeasurement::setFacade(nullptr);
        APMConsentSettingsUtil::setConsentSettings(std::nullopt);
        sim::useRealClock();
    }

    void start(bool enabled = true) {
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine_ = APMMeasurement::initWithDatabaseName(
            APMDatabase::kDefaultName, APMPersistedConfig::sharedInstance(), scheduler,
            std::move(alarm), kAppID, enabled, false, std::nullopt);
        // Start-up work on the worker queue has to be over before the state is checked. The kept
        // events, log lines and error codes it produced are then dropped, so a test sees only the
        // results of its own calls.
        drain();
        ASSERT_EQ(engine_->didInitializeComponents(), enabled);
        engine_->forgetKeptEventsForTesting();
        APMMeasurement::monitor().clearLines();
        errorCodes_.clear();
    }
    // Each round waits for the blocks queued ahead of it. A block may queue another one behind
    // itself, which the first round can miss; the second and third rounds catch such follow-up
    // work.
    void drain() {
        for (int round = 0; round < 3; ++round)
            engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [] {});
    }
    // Returns only after the block has run, so callers may capture locals by reference and read
    // them straight afterwards without a lock.
    void onWorker(const std::function<void()>& block) {
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }
    // The application's events the engine kept (its own reports left out).
    std::vector<APMEvent> appEvents() {
        std::vector<APMEvent> out;
        for (const APMEvent& event : engine_->keptEvents())
            if (event.origin() != "auto") out.push_back(event);
        return out;
    }
    // Calls the worker-queue method directly rather than the public asynchronous setter, because
    // only this way does the test get the stored-or-refused answer back.
    bool setProperty(const std::string& origin, const std::string& name, const APMValue& value) {
        auto attribute = APMUserAttribute::initWithOrigin(origin, name, value, 1);
        bool stored = false;
        onWorker([&] { stored = engine_->setUserPropertyInDatabaseOnWorkerQueue(*attribute); });
        return stored;
    }
    bool hasProperty(const std::string& name) {
        bool found = false;
        onWorker([&] {
            // An empty answer from the database counts as "not there", so a failed lookup and a
            // missing property look the same to callers.
            found = engine_->database()->containsUserAttributeWithName(name).value_or(false);
        });
        return found;
    }

    // Members are destroyed in reverse order, so the temporary home, declared first, outlasts the
    // engine that works inside it.
    MeasurementTempHome home_;
    std::shared_ptr<APMMeasurement> engine_;
    std::vector<int64_t> errorCodes_;  // written on the worker queue, read after draining
};

TEST_F(EngineEntryPointsTest, DefaultParametersAreCheckedMergedAndStored) {
    start();
    // One call and the state expected after it: "stored" is the whole set of defaults, not just
    // the change. A zero code means no log line is checked, while a zero errorCode means that no
    // "_err" report may appear.
    struct Step {
        const char* label;
        std::optional<Dictionary> set;
        Dictionary stored;
        long long code;
        int64_t errorCode;
    };
    // The steps build on one another and their order matters. After two steps the set is a=1,
    // b="x", c=2.5; the null value takes out a; the array and the bad name leave b and c
    // untouched; the missing dictionary empties the set.
    const Step steps[] = {
        {"first values", Dictionary{{"a", 1}, {"b", "x"}}, Dictionary{{"a", 1}, {"b", "x"}}, 0, 0},
        {"merged", Dictionary{{"c", 2.5}}, Dictionary{{"a", 1}, {"b", "x"}, {"c", 2.5}}, 0, 0},
        {"null removes", Dictionary{{"a", Value()}}, Dictionary{{"b", "x"}, {"c", 2.5}}, 0, 0},
        {"array refused", Dictionary{{"d", Array{Value(1)}}}, Dictionary{{"b", "x"}, {"c", 2.5}},
         23213, 27},
        {"bad name", Dictionary{{"9bad", 1}}, Dictionary{{"b", "x"}, {"c", 2.5}}, 23214, 0},
        {"nil clears", std::nullopt, Dictionary{}, 0, 0},
    };
    for (const Step& step : steps) {
        APMMeasurement::monitor().clearLines();
        errorCodes_.clear();
        engine_->setDefaultEventParameters(step.set);
        drain();
        // A missing dictionary is read as an empty one, so the last step passes whether clearing
        // removes the stored value or stores an empty set.
        EXPECT_EQ(
            APMPersistedConfig::sharedInstance()->defaultEventParameters().value_or(Dictionary{}),
            step.stored)
            << step.label;
        if (step.code) {
            EXPECT_TRUE(logged(step.code)) << step.label;
        }
        // The whole list is compared, so an extra or repeated report fails too. The bad name is
        // the case that logs a line without sending an "_err" event.
        EXPECT_EQ(errorCodes_,
                  step.errorCode ? std::vector<int64_t>{step.errorCode} : std::vector<int64_t>{})
            << step.label;
    }

    // Thirty names, p100 to p129, are merged into the set the last step emptied. Starting at 100
    // gives every name three digits, so alphabetical and numeric order agree: the 25 kept are p100
    // to p124, and p125 is the first one dropped. The five dropped names cause a single report
    // with code 26.
    Dictionary many;
    for (int i = 0; i < 30; ++i) many.set("p" + std::to_string(100 + i), i);
    engine_->setDefaultEventParameters(many);
    drain();
    auto kept = APMPersistedConfig::sharedInstance()->defaultEventParameters();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 25u);
    EXPECT_TRUE(kept->find("p124"));
    EXPECT_FALSE(kept->find("p125"));
    EXPECT_TRUE(logged(23215));
    EXPECT_EQ(errorCodes_, std::vector<int64_t>{26});
}

TEST_F(EngineEntryPointsTest, DefaultParametersWaitForCollection) {
    // The engine is built disabled and its components stay uninitialized. The call then logs its
    // refusal and leaves the persisted settings untouched, so the value is not saved for a later
    // start.
    start(false);
    engine_->setDefaultEventParameters(Dictionary{{"a", 1}});
    drain();
    EXPECT_TRUE(logged(23211));
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->defaultEventParameters());
}

TEST_F(EngineEntryPointsTest, EventsGetTheDefaultsTheInterceptorOrTheListeners) {
    start();
    // The default b=2 clashes on purpose with the b=3 each event brings: the kept events must show
    // 3, which proves that an event's own value wins over a default. The default a has no rival,
    // so its presence tells whether defaults were merged at all.
    APMPersistedConfig::sharedInstance()->setDefaultEventParameters(Dictionary{{"a", 1}, {"b", 2}});
    std::vector<std::string> notified;
    APMMeasurement::setEventListenerNotifier(
        [&notified](const APMEvent& event) { notified.push_back(event.name()); });
    std::vector<std::pair<std::string, APMRawParameters>> intercepted;
    // The parameters arrive by reference, so a copy is stored for the checks made after the call
    // is over.
    APMLogEventInterceptor interceptor = [&intercepted](const std::string& name,
                                                        APMRawParameters& parameters) {
        intercepted.emplace_back(name, parameters);
        return true;
    };
    struct Case {
        const char* name;
        const char* origin;
        bool isPublic;
        bool ignoreInterceptor;
        bool withInterceptor;
        bool kept;
        bool notifiedToo;
        bool intercepted;
        bool defaults;
    };
    // An interceptor takes the event away from both the store and the listener. With
    // ignoreInterceptor set, the event is kept and notified although an interceptor is passed, but
    // it gets no defaults. The "zd" origin is kept with defaults, yet the listener does not hear
    // of it.
    const Case cases[] = {
        {"plain_event", "app", true, false, false, true, true, false, true},
        {"intercepted_event", "app", true, false, true, false, false, true, true},
        {"forwarded_event", "app", true, true, true, true, true, false, false},
        {"ad_event", "zd", true, false, false, true, false, false, true},
    };
    for (const Case& c : cases) {
        engine_->forgetKeptEventsForTesting();
        notified.clear();
        intercepted.clear();
        const APMRawParameters screen{{"_sn", Value("Main")}};
        engine_->logEventWithOrigin(c.origin, c.isPublic, c.name, {{"b", Value(3)}},
                                    sim::wallClockSeconds(), true, false, c.ignoreInterceptor,
                                    c.withInterceptor ? interceptor : nullptr, screen);
        drain();
        auto events = appEvents();
        // Fatal on purpose, because events[0] is read below.
        ASSERT_EQ(events.size(), c.kept ? 1u : 0u) << c.name;
        // Compares the complete list with the one expected name, so a second notification of the
        // same event would count as a mismatch.
        EXPECT_EQ(notified == std::vector<std::string>{c.name}, c.notifiedToo) << c.name;
        EXPECT_EQ(intercepted.size(), c.intercepted ? 1u : 0u) << c.name;
        if (c.kept) {
            const auto& parameters = events[0].parameters();
            EXPECT_EQ(parameters.at("b").int64Value(), 3) << c.name;
            EXPECT_EQ(parameters.count("a"), c.defaults ? 1u : 0u) << c.name;
        }
        if (c.intercepted) {
            const auto& parameters = intercepted[0].second;
            EXPECT_EQ(parameters.count("_sn"), 1u) << "screen parameters are handed on";
            EXPECT_EQ(parameters.count("a"), 1u);
        }
    }
}

TEST_F(EngineEntryPointsTest, UserPropertiesStayWithinTheirLimits) {
    start();
    // Fills one origin up to its limit with _n0 to _n24, each of which must be accepted; _n25
    // below is the first to be refused.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(setProperty("rrc", "_n" + std::to_string(i), APMValue::initWithInt64(i)));
    // Only the log lines are cleared here. errorCodes_ keeps everything since start(), so finding
    // exactly one 9 in it also shows that the 25 accepted properties reported no error.
    APMMeasurement::monitor().clearLines();
    EXPECT_FALSE(setProperty("rrc", "_n25", APMValue::initWithInt64(25)));
    EXPECT_TRUE(logged(23084));
    EXPECT_EQ(errorCodes_, std::vector<int64_t>{9});
    EXPECT_TRUE(setProperty("rrc", "_n3", APMValue::initWithInt64(33)))
        << "updates are not limited";
    EXPECT_TRUE(setProperty("other", "_m0", APMValue::initWithInt64(1))) << "limits are per origin";

    // By now 26 properties of other origins are stored, and "app" must still have room for its own
    // 25. The pattern is the same: the next new name is refused, while an update of level0 goes
    // through.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(setProperty("app", "level" + std::to_string(i), APMValue::initWithInt64(i)));
    EXPECT_FALSE(setProperty("app", "level25", APMValue::initWithInt64(25)));
    EXPECT_TRUE(setProperty("app", "level0", APMValue::initWithInt64(7)));
}

TEST_F(EngineEntryPointsTest, ANewUserIDForgetsTheAdvertisingResetMark) {
    start();
    struct Step {
        const char* userID;
        bool lairKept;
    };
    const Value first("user-1");
    ASSERT_TRUE(setProperty("app", "_id", *APMValue::initWithString(&first)));
    // The mark is written afresh in each round, so its fate depends only on the user ID stored
    // after it. Storing "user-1" again is no change and keeps the mark; "user-2" replaces the ID
    // and removes it.
    for (const Step& step : {Step{"user-1", true}, Step{"user-2", false}}) {
        ASSERT_TRUE(setProperty("auto", "_lair", APMValue::initWithInt64(1)));
        const Value id(step.userID);
        ASSERT_TRUE(setProperty("app", "_id", *APMValue::initWithString(&id)));
        EXPECT_EQ(hasProperty("_lair"), step.lairKept) << step.userID;
    }
}

TEST_F(EngineEntryPointsTest, TheAdvertisingResetMarkFollowsAUserID) {
    start();
    struct Case {
        bool withID;
        bool withMark;
        bool marked;
    };
    // Without a user ID no mark is made. With an ID and no mark, one is created with the value 1.
    // With an ID and a mark of 5, the 5 must survive.
    const Case cases[] = {{false, false, false}, {true, false, true}, {true, true, true}};
    const Value id("user-1");
    for (const Case& c : cases) {
        onWorker([&] {
            engine_->database()->deleteUserAttributeWithName("_id");
            engine_->database()->deleteUserAttributeWithName("_lair");
        });
        // The ID goes in before the mark, since storing a different user ID would delete a mark
        // that was already there.
        if (c.withID) {
            ASSERT_TRUE(setProperty("app", "_id", *APMValue::initWithString(&id)));
        }
        if (c.withMark) {
            ASSERT_TRUE(setProperty("auto", "_lair", APMValue::initWithInt64(5)));
        }
        onWorker([&] { engine_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); });
        EXPECT_EQ(hasProperty("_lair"), c.marked) << c.withID << c.withMark;
        std::optional<APMUserAttribute> mark;
        onWorker([&] { mark = engine_->database()->userAttributeWithName("_lair"); });
        if (c.marked) {
            ASSERT_TRUE(mark);
            EXPECT_EQ(mark->value().int64Value(), c.withMark ? 5 : 1) << "an existing mark stays";
            EXPECT_EQ(mark->origin(), "auto");
        }
    }
}

TEST_F(EngineEntryPointsTest, ReadsAnswerOnAnotherThread) {
    start();
    ASSERT_TRUE(setProperty("app", "level", APMValue::initWithInt64(4)));
    std::promise<std::pair<std::optional<APMUserAttribute>, bool>> answer;
    engine_->userAttributeWithName("level", [&answer](std::optional<APMUserAttribute> attribute) {
        answer.set_value({attribute, NSThread::isMainThread()});
    });
    auto future = answer.get_future();
    // This waits in real time despite the virtual clock, and the limit turns an answer that never
    // comes into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [attribute, onMain] = future.get();
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->value().int64Value(), 4);
    EXPECT_FALSE(onMain);

    // Calls that lack a callback or an argument have nothing to do except log. The codes are
    // looked up without draining, so the lines must be written before each call returns.
    engine_->userAttributeWithName("level", nullptr);
    engine_->userPropertiesIncludingInternal(false, nullptr);
    engine_->maxUserPropertiesForOrigin("app", nullptr);
    engine_->setUserAttribute(std::nullopt);
    engine_->removeUserAttribute(std::nullopt);
    engine_->logEvent(std::nullopt);
    for (long long code : {23088, 23090, 23094, 23079, 23074, 23048})
        EXPECT_TRUE(logged(code)) << code;
}

TEST_F(EngineEntryPointsTest, QueuedWorkHoldsTheEngineWeakly) {
    start();
    auto queue = engine_->scheduler().workerQueue();
    auto gate = std::make_shared<DispatchSemaphore>(0);
    // Blocks the worker queue on the gate, so everything the calls below put on it stays waiting
    // until the signal.
    queue->async([gate] { gate->wait(); });
    std::atomic<int> answered{0};
    auto attribute =
        APMUserAttribute::initWithOrigin("app", "level", APMValue::initWithInt64(1), 1);
    engine_->setEnabled(false);
    engine_->setUserAttribute(attribute);
    engine_->removeUserAttribute(attribute);
    engine_->setDefaultEventParameters(Dictionary{{"a", 1}});
    engine_->logEventWithOrigin("app", true, "queued_event", {}, 1, true, false, false, nullptr,
                                std::nullopt);
    engine_->userAttributeWithName("level", [&](auto) { ++answered; });
    engine_->userPropertiesIncludingInternal(true, [&](Dictionary) { ++answered; });
    // No queued block may own the engine: dropping the test's reference must destroy it while the
    // blocks are still waiting. The queue was fetched separately, so it stays usable after the
    // engine is gone.
    std::weak_ptr<APMMeasurement> weak = engine_;
    engine_.reset();
    EXPECT_TRUE(weak.expired());
    gate->signal();
    // The blocks capture "answered" by reference, so they have to finish before this function
    // returns. Each finds the engine gone and must not call its callback, which leaves the count
    // at zero.
    queue->sync([] {});
    EXPECT_EQ(answered, 0);
}

TEST_F(EngineEntryPointsTest, MaxUserPropertiesAnswersOnAnotherThread) {
    start();
    for (const char* origin : {"app", "auto", "rrc"}) {
        std::promise<std::pair<int, bool>> answer;
        engine_->maxUserPropertiesForOrigin(origin, [&answer](int count) {
            answer.set_value({count, NSThread::isMainThread()});
        });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [count, onMain] = future.get();
        EXPECT_EQ(count, 25) << origin;
        EXPECT_FALSE(onMain) << origin;
    }
    // An empty origin is logged and gets no answer. TearDown drains the worker queue, so a
    // callback arriving late from there would still fail the test.
    engine_->maxUserPropertiesForOrigin("", [](int) { ADD_FAILURE() << "no answer expected"; });
    EXPECT_TRUE(logged(23093));
}

TEST_F(EngineEntryPointsTest, ResetRunsOnlyFromABackgroundThread) {
    start();
    struct Case {
        const char* label;
        const char* where;  // "main", "worker" or "other"
        std::optional<std::string> identifier;
        bool storageDenied;
        bool reset;
        long long code;
    };
    // The main thread and the worker queue are both refused. From another queue, a missing
    // identifier is accepted only while analytics storage is denied, whereas "id-2" is accepted
    // without that setting.
    const Case cases[] = {
        {"main thread", "main", "id-1", false, false, 23169},
        {"worker queue", "worker", "id-1", false, false, 23169},
        {"empty identifier", "other", "", false, false, 23167},
        {"empty identifier, storage denied", "other", std::nullopt, true, true, 23218},
        {"background thread", "other", "id-2", false, true, 23168},
    };
    auto other = DispatchQueue::create("reset-caller");
    for (const Case& c : cases) {
        // A stored property stands for the user's data: it has to be gone after a reset and still
        // present after a refusal. It is written again each round because a successful reset
        // removes it.
        ASSERT_TRUE(setProperty("app", "level", APMValue::initWithInt64(1)));
        APMConsentSettingsUtil::setConsentSettings(
            c.storageDenied ? std::optional<Dictionary>(Dictionary{{"analytics_storage", "denied"}})
                            : std::nullopt);
        APMMeasurement::monitor().clearLines();
        // Starts as the opposite of the expected answer, so a call that never ran fails the check
        // instead of passing by chance.
        bool answer = !c.reset;
        const std::string where = c.where;
        if (where == "main") {
            answer = engine_->resetAnalyticsDataWithAppInstanceID(c.identifier);
        } else if (where == "worker") {
            engine_->scheduler().workerQueue()->async(
                [&] { answer = engine_->resetAnalyticsDataWithAppInstanceID(c.identifier); });
            drain();
        } else {
            other->async(
                [&] { answer = engine_->resetAnalyticsDataWithAppInstanceID(c.identifier); });
            // The empty synchronous block waits for the call queued before it, which writes to
            // "answer" and reads "c" by reference.
            other->sync([] {});
        }
        EXPECT_EQ(answer, c.reset) << c.label;
        EXPECT_TRUE(logged(c.code)) << c.label;
        EXPECT_EQ(hasProperty("level"), !c.reset) << c.label;
        if (c.reset) {
            // After a reset the stored identifier is the one passed in, or none if it was missing
            // or empty: "id-2" stays "id-2", and the storage-denied case leaves no value.
            EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(),
                      c.identifier && !c.identifier->empty() ? c.identifier : std::nullopt)
                << c.label;
        }
    }
}

TEST_F(EngineEntryPointsTest, AWipeWhoseDatabaseCannotBeResetClearsTheSettingsAndFails) {
    start();
    auto persisted = APMPersistedConfig::sharedInstance();
    // Any non-zero number would do. Finding 0 at the end shows that the settings were cleared even
    // though the database part of the wipe failed.
    persisted->setSessionNumber(7);
    // The database's folder is replaced by a plain file: the database can
    // be neither removed nor made again.
    const auto folder =
        std::filesystem::path(APMMeasurementDirectoryPath(APMDatabase::kDefaultName)).parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "x";
    bool wiped = true;
    onWorker([&] { wiped = engine_->wipeoutAnalyticsDataAndResetComponents(); });
    EXPECT_FALSE(wiped);
    EXPECT_TRUE(logged(23209));
    EXPECT_EQ(persisted->sessionNumber(), 0);
}

}  // namespace
