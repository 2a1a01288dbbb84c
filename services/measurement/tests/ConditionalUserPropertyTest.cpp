/*
 * Runs the conditional user property controller against a real database, with a fake engine that
 * supplies the worker queue and collects the events it is told to write. A test sets, clears or
 * lists properties, or processes an event, waits for the queue, and then looks at the stored
 * properties, the user attributes, the written events and the logged codes. Time comes from a
 * virtual clock, so timestamps can be compared exactly as the starting time plus the seconds
 * advanced. The collected events have no lock, so they are read only after the worker queue has
 * drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "services/measurement/APMConditionalUserPropertyController.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_test::logged;

// The engine's side: a serial worker queue, the database and the events
// it was asked to write.
class FakeEngine : public APMConditionalUserPropertyEngine {
  public:
    // The engine borrows the database, which the fixture owns and must keep alive longer.
    explicit FakeEngine(APMDatabase* database)
        : database_(database), queue_(DispatchQueue::create("test.measurement.worker")) {}
    bool isEnabled() override { return enabled; }
    APMDatabase* database() override { return database_; }
    void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> block) override {
        // The ID is recorded on the calling thread before the block is posted, so a test can check
        // what was scheduled without waiting.
        blockIDs.push_back(blockID);
        queue_->async(std::move(block));
    }
    bool checkOnBackgroundThread(const std::string&) override {
        // The worker is recognized by its queue label, so a call from the test's own thread gets
        // false.
        return DispatchQueue::currentLabel() == queue_->label();
    }
    // Only collects the event. Nothing reaches the database from here, so tests see just what the
    // controller handed over.
    void writeEventOnWorkerQueue(const APMEvent& event) override { written.push_back(event); }

    // Runs on the worker queue and waits for it, after everything posted.
    void onWorker(const std::function<void()>& block) { queue_->sync(block); }
    void drain() {
        // The queue is serial, so an empty synchronous block returns only after everything posted
        // earlier has finished.
        queue_->sync([] {});
    }

    // Atomic, so the test thread can change it while a block is on the worker queue.
    std::atomic<bool> enabled{true};
    std::vector<std::string> blockIDs;
    std::vector<APMEvent> written;

  private:
    APMDatabase* database_;
    std::shared_ptr<DispatchQueue> queue_;
};

class ConditionalUserPropertyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual clock must be in place before now is read, or later timestamps would not
        // line up with it.
        sim::useVirtualClock();
        now = sim::wallClockSeconds();
        database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
        ASSERT_TRUE(database);
        engine = std::make_shared<FakeEngine>(database.get());
        controller = std::make_shared<APMConditionalUserPropertyController>(engine);
        // The monitor is shared by all tests, so lines from opening the database or from an
        // earlier test would otherwise satisfy logged().
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        // Queued blocks finish before the real clock returns and before the members they use are
        // destroyed.
        engine->drain();
        sim::useRealClock();
    }

    static APMEvent event(const std::string& name, APMRawParameters parameters = {}) {
        // The origin "app" differs from the default property origin "fcm". An event that comes
        // back with "fcm" therefore shows that the controller put the property's origin into it.
        return *APMEvent::initWithOrigin("app", false, name, 1, 0, parameters);
    }
    static APMValue text(const std::string& s) { return APMValue(APMValueTypeString, Value(s)); }
    // An empty trigger makes the property active at once. The time tests depend on these defaults:
    // 60 seconds to wait for the trigger and 100 seconds to live.
    static APMConditionalUserProperty property(const std::string& trigger,
                                               const std::string& value = "v",
                                               const std::string& origin = "fcm") {
        APMConditionalUserProperty p;
        p.setOrigin(origin);
        p.setValue(text(value));
        p.setTriggerEventName(trigger);
        p.setTriggerTimeout(60);
        p.setTimeToLive(100);
        return p;
    }
    void set(const APMConditionalUserProperty& p, const std::string& name) {
        controller->setConditionalUserProperty(&p, name);
        // Waiting here lets a test read the database right after set returns.
        engine->drain();
    }
    // Returns no value when processing failed, and an empty list when it succeeded but triggered
    // nothing. The block can capture locals by reference because onWorker waits for it.
    std::optional<std::vector<APMEvent>> process(const std::string& name) {
        std::optional<std::vector<APMEvent>> out;
        const APMEvent e = event(name);
        engine->onWorker([&] { out = controller->processEventOnWorkerQueue(&e); });
        return out;
    }
    // "waiting" waits for a purchase and logs "late" when it times out;
    // "active" is set and logs "gone" when it expires.
    void setWaitingAndActive() {
        auto waiting = property("purchase");
        waiting.setTimedOutEvent(event("late"));
        auto active = property("");
        active.setExpiredEvent(event("gone"));
        set(waiting, "waiting");
        set(active, "active");
    }
    std::vector<std::string> writtenNames() const {
        std::vector<std::string> out;
        for (const auto& e : engine->written) out.push_back(e.name());
        return out;
    }

    // Members are destroyed from the bottom up, so the controller and the engine go before the
    // database that the engine points to, and the temporary home goes last.
    MeasurementTempHome home;
    double now = 0;
    std::unique_ptr<APMDatabase> database;
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<APMConditionalUserPropertyController> controller;
};

TEST_F(ConditionalUserPropertyTest, ValidationLimits) {
    // It takes four bytes in UTF-8, so 36 of them are 144 bytes but only 36 code points. The table
    // accepts a value of 36 and refuses one of 37.
    const std::string emoji = "\xF0\x9F\x98\x80";  // one code point beyond the basic plane
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Rows come in pairs on either side of a limit: names of 24 and 25 characters, origins of 32
    // and 33, timeouts of 0.001 and 0.0009, and times of 15552000 and 15552001. Code 11000 belongs
    // to the trigger timeout and 11001 to the time to live.
    struct Case {
        std::string origin, name;
        std::optional<APMValue> value;
        double timeout, ttl;
        bool valid;
        long long code;  // logged on refusal; 0 when a validator logs its own
    } cases[] = {
        {"fcm", "p", text("v"), 60, 100, true, 0},
        {"fcm", "p", std::nullopt, 60, 100, true, 0},
        {"fcm", "p", APMValue::initWithInt64(5), 60, 100, true, 0},
        {"fcm", "p", text(repeat(emoji, 36)), 0.001, 15552000, true, 0},
        {"fcm", "p", text(repeat(emoji, 37)), 60, 100, false, 0},
        {"fcm", "p", text(""), 60, 100, false, 0},
        {"fcm", std::string(24, 'n'), text("v"), 60, 100, true, 0},
        {"fcm", std::string(25, 'n'), text("v"), 60, 100, false, 0},
        {"fcm", "n" + emoji, text("v"), 60, 100, false, 0},
        {"fcm", "", text("v"), 60, 100, false, 0},
        {std::string(32, 'o'), "p", text("v"), 60, 100, true, 0},
        {std::string(33, 'o'), "p", text("v"), 60, 100, false, 0},
        {"f-m", "p", text("v"), 60, 100, false, 0},
        {"fcm", "p", text("v"), 15552000, 15552000, true, 0},
        {"fcm", "p", text("v"), 0, 100, false, 11000},
        {"fcm", "p", text("v"), 0.0009, 100, false, 11000},
        {"fcm", "p", text("v"), 15552001, 100, false, 11000},
        {"fcm", "p", text("v"), 60, 0, false, 11001},
        {"fcm", "p", text("v"), 60, 15552001, false, 11001},
    };
    for (const auto& c : cases) {
        APMConditionalUserProperty p;
        p.setOrigin(c.origin);
        p.setName(c.name);
        p.setValue(c.value);
        p.setTriggerTimeout(c.timeout);
        p.setTimeToLive(c.ttl);
        // Cleared for each case, so a matching code can only come from the property under test.
        APMMeasurement::monitor().clearLines();
        EXPECT_EQ(APMIsValidConditionalUserProperty(p), c.valid)
            << c.origin << " " << c.name << " " << c.timeout << " " << c.ttl;
        if (c.code) {
            EXPECT_TRUE(logged(c.code)) << c.code;
        }
    }
    // A refused property is never scheduled.
    auto refused = property("");
    refused.setTriggerTimeout(0);
    set(refused, "p");
    // The list stays empty because validation takes place before anything is posted to the worker
    // queue.
    EXPECT_TRUE(engine->blockIDs.empty());
    controller->setConditionalUserProperty(nullptr, "p");
    EXPECT_TRUE(logged(11002));
}

TEST_F(ConditionalUserPropertyTest, NoTriggerMeansActiveAtOnce) {
    auto p = property("");
    p.setTriggeredEvent(event("on", {{"n", Value(1)}}));
    set(p, "level");
    // Comparing the whole list shows that one set posts exactly one block.
    EXPECT_EQ(engine->blockIDs,
              std::vector<std::string>{"APMConditionalUserPropertyController:88"});
    auto stored = database->conditionalUserPropertyWithName("level");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isActive());
    // Creation and activation carry the same time because the virtual clock has not moved.
    EXPECT_EQ(stored->creationTimestamp(), now);
    EXPECT_EQ(stored->triggeredTimestamp(), now);
    // Activation also writes a user attribute with the property's name, value and origin.
    auto attribute = database->userAttributeWithName("level");
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->value(), text("v"));
    EXPECT_EQ(attribute->origin(), "fcm");
    EXPECT_EQ(attribute->lastSetTimestamp(), now);
    ASSERT_EQ(engine->written.size(), 1u);
    // The event keeps its name and parameters but takes the property's origin and the time of
    // activation.
    const APMEvent& on = engine->written[0];
    EXPECT_EQ(on.name(), "on");
    EXPECT_EQ(on.origin(), "fcm");
    EXPECT_EQ(on.timestamp(), now);
    // The plain integer given to the event comes back as a 64-bit value.
    EXPECT_EQ(on.parameters().at("n"), APMValue::initWithInt64(1));
    EXPECT_TRUE(logged(11012));
    EXPECT_TRUE(logged(11013));
}

TEST_F(ConditionalUserPropertyTest, ResettingAnActivePropertyKeepsItsActivationAndNewValue) {
    auto first = property("");
    first.setTriggeredEvent(event("on"));
    set(first, "level");
    // Drops the first activation's event, so the check at the end sees only what the second set
    // wrote.
    engine->written.clear();
    // The ten seconds separate times kept from the first set from those written by the second.
    sim::advanceClock(sim::seconds(10));

    // This property differs from the first in everything the checks below look at, so each one
    // shows which side won.
    auto second = property("purchase", "new", "other");
    second.setTriggerTimeout(30);
    second.setTimeToLive(500);
    second.setTriggeredEvent(event("on2"));
    second.setTimedOutEvent(event("late"));
    second.setExpiredEvent(event("gone"));
    set(second, "level");

    // What belongs to the activation stays: origin, creation time, trigger name, triggered event,
    // trigger timeout (60, not 30) and triggered time. The value, the time to live and the
    // timed-out and expired events come from the second set.
    auto stored = database->conditionalUserPropertyWithName("level");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->origin(), "fcm");
    EXPECT_EQ(stored->creationTimestamp(), now);
    EXPECT_EQ(stored->triggerEventName(), "");
    EXPECT_EQ(stored->triggeredEvent()->name(), "on");
    EXPECT_EQ(stored->triggerTimeout(), 60);
    EXPECT_TRUE(stored->isActive());
    EXPECT_EQ(stored->triggeredTimestamp(), now);
    EXPECT_EQ(stored->value(), text("new"));
    EXPECT_EQ(stored->timeToLive(), 500);
    EXPECT_EQ(stored->timedOutEvent()->name(), "late");
    EXPECT_EQ(stored->expiredEvent()->name(), "gone");
    EXPECT_TRUE(logged(11010));  // a different origin is noted
    // The user property follows the property's new value.
    auto attribute = database->userAttributeWithName("level");
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->value(), text("new"));
    EXPECT_EQ(attribute->origin(), "fcm");
    // The attribute was written again ten seconds later, although the property still counts as
    // triggered at now.
    EXPECT_EQ(attribute->lastSetTimestamp(), now + 10);
    EXPECT_TRUE(engine->written.empty());  // activation is not repeated
}

TEST_F(ConditionalUserPropertyTest, ALoggedEventTriggersEveryWaitingProperty) {
    auto a = property("purchase", "a");
    a.setTriggeredEvent(event("on_a"));
    auto b = property("purchase", "b");
    b.setTriggeredEvent(event("on_b"));
    set(a, "pa");
    set(b, "pb");
    set(property("other"), "pc");
    // A waiting property has no user attribute until its trigger arrives.
    EXPECT_FALSE(database->userAttributeWithName("pa"));
    sim::advanceClock(sim::seconds(5));

    // Two of the three properties wait for this name; "pc" waits for another and must stay
    // inactive.
    auto triggered = process("purchase");
    ASSERT_TRUE(triggered);
    std::vector<std::string> names;
    for (const auto& e : *triggered) {
        names.push_back(e.name());
        EXPECT_EQ(e.timestamp(), now + 5);
        EXPECT_EQ(e.origin(), "fcm");
    }
    // The events come back in the order pa, pb.
    EXPECT_EQ(names, (std::vector<std::string>{"on_a", "on_b"}));
    EXPECT_TRUE(engine->written.empty());  // the engine writes them after the event
    for (const char* name : {"pa", "pb"}) {
        auto stored = database->conditionalUserPropertyWithName(name);
        EXPECT_TRUE(stored->isActive()) << name;
        EXPECT_EQ(stored->triggeredTimestamp(), now + 5);
        // The attribute is dated when the trigger was processed, not when the property was set.
        EXPECT_EQ(database->userAttributeWithName(name)->lastSetTimestamp(), now + 5);
    }
    EXPECT_EQ(database->userAttributeWithName("pa")->value(), text("a"));
    EXPECT_FALSE(database->conditionalUserPropertyWithName("pc")->isActive());
    // The list is empty rather than missing, so the call succeeded and merely had nothing left to
    // trigger.
    EXPECT_TRUE(process("purchase")->empty());  // already active
}

TEST_F(ConditionalUserPropertyTest, TimeOutsAndExpiriesAreNoticedWhenAnEventIsProcessed) {
    // At 60 seconds the waiting property is still there, so its age must exceed the timeout; at 61
    // it is gone and "late" is written. At 101 the active one has also outlived its 100 seconds
    // and adds "gone".
    struct Case {
        double advance;
        std::vector<std::string> written;
        bool waitingLeft, activeLeft;
    } cases[] = {
        {60, {}, true, true},
        {61, {"late"}, false, true},
        {101, {"late", "gone"}, false, false},
    };
    for (const auto& c : cases) {
        // now is not read again in this loop, so the clock has to be back at its starting time for
        // each case.
        sim::useVirtualClock();
        engine->written.clear();
        // Removes what the previous case left, so both properties are created afresh.
        ASSERT_TRUE(database->reset());
        setWaitingAndActive();
        sim::advanceClock(sim::seconds(c.advance));
        // No property waits for this name, so whatever changes is due to time alone.
        auto triggered = process("unrelated");
        ASSERT_TRUE(triggered) << c.advance;
        // Timed-out and expired events are handed to the engine, not returned with the triggered
        // ones.
        EXPECT_TRUE(triggered->empty());
        EXPECT_EQ(writtenNames(), c.written) << c.advance;
        for (const auto& e : engine->written) EXPECT_EQ(e.timestamp(), now + c.advance);
        EXPECT_EQ(database->conditionalUserPropertyWithName("waiting").has_value(), c.waitingLeft)
            << c.advance;
        EXPECT_EQ(database->conditionalUserPropertyWithName("active").has_value(), c.activeLeft);
        // Expiry removes the user attribute along with its property.
        EXPECT_EQ(database->userAttributeWithName("active").has_value(), c.activeLeft);
    }
}

TEST_F(ConditionalUserPropertyTest, AFailedStepLeavesNoTrace) {
    setWaitingAndActive();
    engine->written.clear();
    // 200 seconds is past both limits, so one call has to delete the timed-out and the expired
    // property.
    sim::advanceClock(sim::seconds(200));
    // The expired property's user property cannot be deleted.
    ASSERT_TRUE(database->store().executeSQL(
        "CREATE TRIGGER keep BEFORE DELETE ON user_attributes BEGIN SELECT RAISE(ABORT, 'kept'); "
        "END"));
    // No value means the whole step failed, which is different from an empty list.
    EXPECT_FALSE(process("purchase"));
    EXPECT_TRUE(logged(10006));
    // "late" must not have been written although its property was deleted first, so events may go
    // out only once the changes are final.
    EXPECT_TRUE(engine->written.empty());
    // The timed-out one deleted earlier in the same transaction is back.
    EXPECT_TRUE(database->conditionalUserPropertyWithName("waiting"));
    EXPECT_TRUE(database->conditionalUserPropertyWithName("active"));

    ASSERT_TRUE(database->store().executeSQL("DROP TRIGGER keep"));
    // The same call now succeeds from the restored state. "waiting" does wait for a purchase, but
    // its time-out is handled first, so it gives "late" and does not activate.
    ASSERT_TRUE(process("purchase"));
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"late", "gone"}));
    // A null event is refused with its own code even on the right queue.
    engine->onWorker([&] { EXPECT_FALSE(controller->processEventOnWorkerQueue(nullptr)); });
    EXPECT_TRUE(logged(10000));
}

TEST_F(ConditionalUserPropertyTest, ClearingAndRemoving) {
    auto active = property("");
    set(active, "active");
    set(property("purchase"), "waiting");
    engine->written.clear();

    // An active property is cleared with an event and a waiting one without. For a missing one the
    // clear event is dropped and 11018 is logged.
    struct Case {
        std::string name;
        std::optional<APMEvent> clearEvent;
        std::vector<std::string> written;
        long long code;
    } cases[] = {
        {"active", event("cleared", {{"k", Value("v")}}), {"cleared"}, 0},
        {"waiting", std::nullopt, {}, 0},
        {"missing", event("never"), {}, 11018},
    };
    for (const auto& c : cases) {
        // Events and log lines are emptied per case, so neither can come from the one before.
        engine->written.clear();
        APMMeasurement::monitor().clearLines();
        controller->clearConditionalUserPropertyWithClearEvent(c.clearEvent, c.name);
        engine->drain();
        EXPECT_EQ(writtenNames(), c.written) << c.name;
        if (c.code) {
            EXPECT_TRUE(logged(c.code)) << c.name;
        }
        EXPECT_FALSE(database->conditionalUserPropertyWithName(c.name)) << c.name;
    }
    // Clearing an active property takes its user attribute with it.
    EXPECT_FALSE(database->userAttributeWithName("active"));
    EXPECT_EQ(engine->blockIDs.back(), "APMConditionalUserPropertyController:113");

    // Setting without a value removes, logging the expired event.
    set(active, "again");
    engine->written.clear();
    auto removal = property("");
    removal.setValue(std::nullopt);
    // The stored property has no expired event of its own, so "bye" can only come from this
    // removal request.
    removal.setExpiredEvent(event("bye"));
    set(removal, "again");
    EXPECT_EQ(writtenNames(), std::vector<std::string>{"bye"});
    EXPECT_EQ(engine->written[0].origin(), "fcm");
    EXPECT_FALSE(database->conditionalUserPropertyWithName("again"));
    EXPECT_FALSE(database->userAttributeWithName("again"));

    // An invalid name is never scheduled.
    const size_t scheduled = engine->blockIDs.size();
    controller->clearConditionalUserPropertyWithClearEvent(std::nullopt, "bad name");
    EXPECT_EQ(engine->blockIDs.size(), scheduled);
}

TEST_F(ConditionalUserPropertyTest, ListingAndADisabledEngine) {
    set(property("", "v", "fcm"), "a_b");
    set(property("", "v", "fcm"), "axb");
    set(property("", "v", "abt"), "c");
    // Reduces a listing to its names and keeps "no answer" apart from an empty answer.
    auto list = [&](const Value& prefix, const Value& origin) {
        std::vector<std::string> names;
        auto found = controller->conditionalUserPropertiesWithNamePrefix(prefix, origin);
        if (!found) return std::optional<std::vector<std::string>>();
        for (const auto& p : *found) names.push_back(p.name());
        return std::optional<std::vector<std::string>>(names);
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(list(Value(), Value()), (Names{"a_b", "axb", "c"}));
    // An underscore is a one-character wildcard in SQL LIKE, and there "a_" would also find "axb".
    // The prefix must match literally.
    EXPECT_EQ(list(Value("a_"), Value()), (Names{"a_b"}));
    EXPECT_EQ(list(Value(), Value("abt")), (Names{"c"}));
    // Null means no filter, but a number is not accepted as a prefix, nor an array as an origin.
    // Each refusal has its own code.
    EXPECT_EQ(list(Value(5), Value()), std::nullopt);
    EXPECT_TRUE(logged(11003));
    EXPECT_EQ(list(Value(), Value(Array{})), std::nullopt);
    EXPECT_TRUE(logged(11004));

    engine->enabled = false;
    // A disabled engine gives no answer at all, not an empty list.
    EXPECT_EQ(list(Value(), Value()), std::nullopt);
    EXPECT_TRUE(logged(11005));
    set(property(""), "d");
    EXPECT_TRUE(logged(11007));
    EXPECT_FALSE(database->conditionalUserPropertyWithName("d"));
    controller->clearConditionalUserPropertyWithClearEvent(event("x"), "c");
    engine->drain();
    EXPECT_TRUE(logged(11015));
    // The clear request was refused, so the property is still stored and its event was not
    // written.
    EXPECT_TRUE(database->conditionalUserPropertyWithName("c"));
    EXPECT_TRUE(engine->written.empty() || engine->written.back().name() != "x");

    // Off the worker queue the worker-queue methods do nothing.
    engine->enabled = true;
    auto direct = property("");
    direct.setName("direct");
    // Called on the test's thread, whose queue label is not the worker's, so nothing is stored.
    // The name is set by hand because this method takes none.
    controller->setConditionalUserPropertyOnWorkerQueue(&direct);
    EXPECT_FALSE(database->conditionalUserPropertyWithName("direct"));
}

TEST_F(ConditionalUserPropertyTest, AListingThatTimesOutAnswersNothing) {
    set(property(""), "a");
    // The worker queue is held until the caller has given up.
    DispatchSemaphore gate(0);
    // The queue is serial, so this block keeps the listing from running until the gate is
    // signalled.
    engine->scheduleOnWorkerQueue("hold", [&gate] { gate.wait(); });
    std::atomic<bool> done{false};
    // Starts as a present, empty list, so finding no value later proves that the call returned
    // that.
    std::optional<std::vector<APMConditionalUserProperty>> found{
        std::vector<APMConditionalUserProperty>{}};
    // The listing blocks its caller until the time limit, so it needs its own thread while this
    // one moves the clock.
    std::thread caller([&] {
        found = controller->conditionalUserPropertiesWithNamePrefix(Value(), Value());
        done = true;
    });
    // Virtual time passes the caller's 30-second limit whenever it started.
    while (!done) sim::advanceClock(sim::seconds(31));
    // found has no lock, so it is read only after the thread has ended.
    caller.join();
    EXPECT_EQ(found, std::nullopt);
    // The late worker block finds its results' storage still there.
    gate.signal();
    engine->drain();
    // After the late block has run, a new listing works normally and finds the one stored
    // property.
    EXPECT_EQ(controller->conditionalUserPropertiesWithNamePrefix(Value(), Value())->size(), 1u);
}

}  // namespace
