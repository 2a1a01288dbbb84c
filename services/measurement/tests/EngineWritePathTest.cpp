/*
 * Sends events through the measurement engine and checks what ends up in the database, the daily
 * counters, the console lines and the internally logged "_err" events. The fixture runs an engine
 * on a virtual clock inside a temporary home. Its start() empties the database and puts settings
 * back, so table-driven tests call it again to give a case a fresh engine. Events go in through
 * handle() or write(), which run on the worker queue by way of work(), and stored() and counts()
 * read the outcome back from the database. Engine hooks are static, so they are installed per test
 * and removed in TearDown. A separate suite fills identity and consent fields of a bundle from a
 * fake platform, without an engine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDailyCounts.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMKeychainWrapper.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

using measurement_test::logged;

// Goes into both the built configuration and the engine that start() creates, so the two name the
// same app.
constexpr const char* kAppID = "1:123:ios:abc";

using measurement_config::EventSetting;

// A configuration without settings is ignored as a whole: a marker setting
// keeps the list from being empty.
std::shared_ptr<APMPBMeasurementConfig> makeConfig(
    const std::vector<std::pair<std::string, std::string>>& settings,
    const std::vector<EventSetting>& events = {}, bool withProgram = false) {
    auto all = settings;
    all.emplace_back("measurement.test_marker", "1");
    auto config = measurement_config::makeConfig(kAppID, all, events);
    // Event editing is configured through programs in field 8. One empty program is enough for the
    // editing test, whose loader ignores what the program contains.
    if (withProgram) {
        std::vector<APMPBObject> programs{APMPBObject(APMPBProgram::make())};
        APMPBSetArray(config.get(), 8, programs);
    }
    return config;
}

// One raw_events row decoded into plain values, so a test can inspect it outside the worker queue
// after the database call has returned.
struct StoredEvent {
    std::string name;
    bool realtime = false;
    APMEventParameters parameters;
    int64_t fingerprint = 0;
};

// What the internal event logger callback received. Its first argument is dropped, since the
// checks need just the name and the parameters.
struct InternalEvent {
    std::string name;
    APMEventParameters parameters;
};

class EngineWritePathTest : public ::testing::Test {
  protected:
    // The order matters: start() deletes a keychain entry under the bundle identifier, so the fake
    // main bundle has to be in place first. The logger is also installed before start(), which
    // then discards whatever was collected during startup.
    void SetUp() override {
        sim::useVirtualClock();
        useMainBundle();
        APMMeasurement::monitor().setDebugModeEnabled(false);
        // The callback captures the fixture itself, so it has to be removed before the fixture is
        // destroyed; TearDown does that.
        APMSetInternalEventLogger(
            [this](const std::string&, const std::string& name, const APMEventParameters& p) {
                // Engine code appends to this list while test code reads and clears it, so the
                // readers and clearLogs() take the same lock.
                std::lock_guard lock(mutex);
                internalEvents.push_back({name, p});
            });
        start(std::nullopt);
    }
    void TearDown() override {
        // The engine is absent if start() failed early, hence the check. Otherwise it is switched
        // off on its own queue before the last reference held here is dropped.
        if (engine) work([&] { engine->setEnabledOnWorkerQueue(false); });
        engine.reset();
        APMSetInternalEventLogger(nullptr);
        // These hooks are static and outlive the test. The ones installed by tests capture local
        // variables by reference, so a hook left behind would let a later test call into objects
        // that no longer exist.
        APMMeasurement::setEventEditingRunner(nullptr);
        APMRemoteConfig::setEventEditingLoader(nullptr);
        APMRemoteConfig::setEngineInstance(nullptr);
        APMMeasurement::setEventListenerNotifier(nullptr);
        APMMeasurement::monitor().setDebugModeEnabled(false);
        sim::clearMainBundlePath();
        sim::useRealClock();
    }

    // The keychain counter is kept under the main bundle's identifier.
    void useMainBundle() {
        home.installMainBundle("App.app",
                               Dictionary{{"CFBundleIdentifier", "com.example.writepath"}});
        ASSERT_EQ(bundleID(), "com.example.writepath");
    }

    // A started engine with its own settings and database; whatever the
    // start sequence logged is forgotten.
    void start(const std::optional<std::vector<std::string>>& safelist) {
        // A restart reuses the same settings suite and database name, so the previous engine is
        // switched off and released before a new one opens them.
        if (engine) work([&] { engine->setEnabledOnWorkerQueue(false); });
        engine.reset();
        settings = APMPersistedConfig::initWithSuiteName("com.test.writepath");
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine = APMMeasurement::initWithDatabaseName(
            "writepath.sql", settings, scheduler, std::move(alarm), kAppID, true, false, safelist);
        ASSERT_TRUE(engine);
        // Construction may already have created the components. If not, enabling the engine is
        // what creates them, and the assertions after this block confirm it before the database is
        // used.
        work([&] {
            if (!engine->didInitializeComponents()) engine->setEnabledOnWorkerQueue(true);
        });
        ASSERT_TRUE(engine->didInitializeComponents());
        ASSERT_TRUE(engine->database());
        // The database name is fixed, so rows written before an earlier restart in the same test
        // would still be present. They are removed first, and the engine is then enabled on an
        // empty database. An ASSERT inside this block leaves the block only; start() itself
        // carries on.
        work([&] {
            ASSERT_TRUE(engine->database()->reset());
            engine->setEnabledOnWorkerQueue(true);
        });
        // These values live in the settings suite and the keychain, not in the database, so the
        // reset above does not touch them. Tests that set a rollout value or a counter do so after
        // start() for the same reason.
        settings->setReruzeraFeatureRollouts(std::nullopt);
        settings->setUnmatchedFirstOpenWithoutIDFA(false);
        APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", bundleID());
        engine->forgetKeptEventsForTesting();
        // Parses a configuration that holds nothing but the marker, so limits and switches set by
        // a previous case are not carried into the next one. A case that needs its own values
        // calls configure() after start().
        configure({});
        clearLogs();
    }

    // The call returns after the block has run. That is why blocks can capture test locals by
    // reference and why results assigned inside them, as in counts(), can be read on the next
    // line.
    void work(const std::function<void()>& block) {
        engine->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }

    void configure(const std::vector<std::pair<std::string, std::string>>& values,
                   const std::vector<EventSetting>& events = {}, bool withProgram = false) {
        // The configuration is built on the calling thread; parsing it changes engine state and
        // therefore happens on the worker queue.
        auto config = makeConfig(values, events, withProgram);
        work([&] {
            engine->remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(*config);
        });
    }

    // Empties both sources that the checks look at, the console lines and the internal events.
    // Tests call it after their own setup steps, so that what they find afterwards comes from the
    // event under test.
    void clearLogs() {
        APMMeasurement::monitor().clearLines();
        std::lock_guard lock(mutex);
        internalEvents.clear();
    }

    static std::string bundleID() { return NSBundle::mainBundle()->bundleIdentifier(); }

    // The timestamp comes from the virtual clock. The origin defaults to "app"; tests pass "auto"
    // or "zd" where the origin is part of the case.
    static APMEvent event(const std::string& name, const APMRawParameters& parameters = {},
                          const std::string& origin = "app") {
        auto made =
            APMEvent::initWithOrigin(origin, false, name, sim::wallClockSeconds(), 0, parameters);
        EXPECT_TRUE(made) << name;
        return *made;
    }

    void handle(const APMEvent& e) {
        work([&] { engine->handleEventOnWorkerQueue(e); });
    }
    // Calls the writing method directly, without going in through handleEventOnWorkerQueue.
    void write(const APMEvent& e) {
        work([&] { engine->writeEventOnWorkerQueue(e); });
    }

    std::vector<StoredEvent> stored() {
        std::vector<StoredEvent> out;
        work([&] {
            // Ordering by rowid returns events in the order they were inserted, so an index into
            // the result tells which event came first. The column is named explicitly because "*"
            // leaves out SQLite's implicit rowid.
            auto rows = engine->database()->store().recordsForQuery(
                "SELECT rowid, * FROM raw_events ORDER BY rowid", Array{});
            ASSERT_TRUE(rows);
            for (const auto& row : *rows) {
                auto decoded = engine->database()->rawEventDataFromDictionary(row);
                ASSERT_TRUE(decoded);
                StoredEvent one;
                one.name = decoded->rawEvent().name();
                // The real-time mark is a column of the row and is separate from the "_r"
                // parameter inside the event. A value that is absent or not an integer reads as
                // false.
                one.realtime = row["is_realtime"].asInt().value_or(0) == 1;
                one.parameters = decoded->rawEvent().parameters();
                one.fingerprint = decoded->metadataFingerprint();
                out.push_back(std::move(one));
            }
        });
        return out;
    }
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& e : stored()) names.push_back(e.name);
        return names;
    }

    // The day number depends on the clock and on the midnight offset kept in the settings, so it
    // is computed at each call and belongs to the current engine's settings.
    int32_t today() {
        return APMDailyCounts::currentDay(sim::wallClockSeconds(), settings->midnightOffset());
    }
    APMDailyCounts counts() {
        std::optional<APMDailyCounts> out;
        work([&] { out = engine->database()->dailyCounts(today()); });
        EXPECT_TRUE(out);
        // The expectation above has already recorded a failed read; the zeros merely let the test
        // run on without using an empty optional.
        return out.value_or(APMDailyCounts(0, 0, 0, 0, 0, 0));
    }
    // Writes the counters straight into the database, which lets a case begin close to a limit
    // without handling that many events first.
    void setCounts(const APMDailyCounts& values) {
        work([&] { ASSERT_TRUE(engine->database()->updateDailyCounts(values)); });
    }

    // The codes of the "_err" events logged so far.
    std::vector<int64_t> errorCodes() {
        std::lock_guard lock(mutex);
        std::vector<int64_t> codes;
        // The code sits in a parameter with the same name as the event. Other internal events are
        // skipped, and the codes keep the order in which they were logged.
        for (const auto& e : internalEvents)
            if (e.name == "_err") codes.push_back(e.parameters.at("_err").int64Value());
        return codes;
    }
    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<InternalEvent> internal() {
        std::lock_guard lock(mutex);
        return internalEvents;
    }

    // Declared first and so destroyed last: the temporary home outlives the settings and the
    // engine that are created after it.
    MeasurementTempHome home;
    std::shared_ptr<APMPersistedConfig> settings;
    std::shared_ptr<APMMeasurement> engine;
    // Guards internalEvents.
    std::mutex mutex;
    std::vector<InternalEvent> internalEvents;
};

// The engine holds no stored event itself: what it (and the console) tells
// is read from the database, every metadata group and the queued bundles.
TEST_F(EngineWritePathTest, StoredEventsAreReadFromTheDatabaseOnly) {
    // These three share the metadata the engine computes for them; the fourth event below is
    // inserted by hand.
    for (const char* name : {"one", "two", "three"}) write(event(name));
    ASSERT_EQ(engine->keptEvents().size(), 3u);
    work([&] {
        auto other = event("four");
        // An arbitrary fingerprint puts this event in a metadata group of its own. A summary that
        // looked at the current group alone would miss it and fail the comparison of the four
        // names.
        ASSERT_TRUE(engine->database()->insertRawEvent(other, 424242, false));
        auto bundle = APMPBMeasurementBundle::make();
        APMPBSetString(bundle.get(), 14, Value("1:2:mac:3"));
        const double now = sim::wallClockSeconds();
        // The field takes milliseconds while the summary reports seconds. Rounding to whole
        // milliseconds can move the value slightly, which is why the check below allows a
        // difference of 0.001 seconds.
        APMPBSetInt64(bundle.get(), 5, APMMillisecondsFromSeconds(now));
        ASSERT_TRUE(engine->database()->insertBundle(*bundle, true, now, 3600, 3600));
    });
    const auto summary = engine->summary();
    std::vector<std::string> names;
    for (const auto& e : summary.storedEvents) names.push_back(e.name());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three", "four"}));
    ASSERT_EQ(summary.queuedBundles.size(), 1u);
    EXPECT_TRUE(summary.queuedBundles[0].realtime);
    EXPECT_NEAR(summary.queuedBundles[0].endTimestamp, sim::wallClockSeconds(), 0.001);
    EXPECT_GT(summary.queuedBundles[0].compressedBytes, 0);

    // Uploaded and deleted: nothing of them is left in memory.
    work([&] { ASSERT_TRUE(engine->database()->deleteRawEventsWithMaxRowID(INT64_MAX)); });
    EXPECT_TRUE(engine->keptEvents().empty());
    EXPECT_TRUE(engine->summary().storedEvents.empty());
}

TEST_F(EngineWritePathTest, CollectionSwitchedOffStoresNothing) {
    // Switching collection off leaves the database readable, which the checks below need. The logs
    // are cleared afterwards so that 23049 has to come from the event and not from the switch
    // itself.
    work([&] { engine->setEnabledOnWorkerQueue(false); });
    clearLogs();
    handle(event("level_up"));
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(logged(23049));
    EXPECT_EQ(counts().allEventsCount(), 0);
}

TEST_F(EngineWritePathTest, Safelist) {
    struct Case {
        std::optional<std::vector<std::string>> safelist;
        std::string name;
        bool stored;
        bool marked;
    } cases[] = {
        {std::nullopt, "level_up", true, false},
        {std::vector<std::string>{}, "level_up", true, false},
        {std::vector<std::string>{"level_up"}, "level_up", true, true},
        {std::vector<std::string>{"level_up"}, "other_event", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.safelist ? " with a list" : ""));
        // The list is handed over when the engine is constructed, so a different list needs a new
        // engine.
        start(c.safelist);
        handle(event(c.name));
        const auto events = stored();
        ASSERT_EQ(events.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(events[0].parameters.count("za_safelisted") == 1, c.marked);
        }
        if (c.marked) {
            EXPECT_EQ(events[0].parameters.at("za_safelisted").int64Value(), 1);
        }
        // A dropped event is not counted either.
        EXPECT_EQ(counts().allEventsCount(), c.stored ? 1 : 0);
        EXPECT_EQ(logged(23174), !c.stored);
    }
}

// A listed event is dropped in all cases, and the switches decide how. Without a switch, an "_err"
// event with code 11 names the dropped event. With either switch on, the drop raises no error
// event, and the switch also covers unlisted events of its kind, public or internal. A listed
// "_err" raises no further "_err", so a blocked error event cannot cause another one.
TEST_F(EngineWritePathTest, Blocklist) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> switches;
        std::string name;
        bool stored;
        bool errorEvent;
    } cases[] = {
        {"listed, no switches", {}, "blocked_event", false, true},
        {"listed internal, no switches", {}, "_blocked", false, true},
        {"listed, public switch",
         {{"measurement.upload.blacklist_public", "1"}},
         "blocked_event",
         false,
         false},
        {"listed, internal switch",
         {{"measurement.upload.blacklist_internal", "1"}},
         "blocked_event",
         false,
         false},
        {"public switch blocks every public event",
         {{"measurement.upload.blacklist_public", "1"}},
         "level_up",
         false,
         false},
        {"public switch leaves internal events",
         {{"measurement.upload.blacklist_public", "1"}},
         "_internal",
         true,
         false},
        {"listed error event, no switches", {}, "_err", false, false},
        {"internal switch blocks internal events",
         {{"measurement.upload.blacklist_internal", "1"}},
         "_internal",
         false,
         false},
        {"not listed", {}, "level_up", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        // The same three names are listed in all cases, so the outcome depends on the switches and
        // on the event name alone.
        configure(c.switches, {{"blocked_event", true}, {"_blocked", true}, {"_err", true}});
        handle(event(c.name));
        EXPECT_EQ(storedNames().size(), c.stored ? 1u : 0u);
        EXPECT_EQ(logged(23052), !c.stored);
        EXPECT_EQ(errorCodes(), c.errorEvent ? std::vector<int64_t>{11} : std::vector<int64_t>{});
        if (c.errorEvent) {
            // start() has emptied the list, so the error event raised for this drop is expected to
            // be its first entry.
            EXPECT_EQ(internal()[0].parameters.at("_ev").stringValue(), c.name);
        }
    }
}

// Each case seeds the counters, handles one event and compares the counters afterwards. With an
// overall limit of 3, a count of 2 rises to 3 and the event is stored; a count of 3 rises to 4 and
// the event is dropped. The counter therefore goes on rising past the limit.
TEST_F(EngineWritePathTest, DailyLimits) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> limits;
        // The six values are day, conversions, all events, public events, error events and
        // real-time events, in the order the constructor takes them.
        APMDailyCounts before;  // day -1 stands for today
        std::string name;
        bool stored;
        // After: all, public, error.
        int32_t all, publicCount, errors;
        // The overflow line is not repeated for each drop. With limit 3 it appears at count 4,
        // which is 1 over, and at 1004, which is 1001 over, but not at 5, which is 2 over.
        long long loggedCode;  // 0: none of the overflow lines
        // Codes of the "_err" events the drop itself raises. In this table just the public limit
        // raises one, with code 16.
        std::vector<int64_t> errorEvents;
    };
    const std::vector<std::pair<std::string, std::string>> maxAll = {
        {"measurement.upload.max_events_per_day", "3"}};
    // Which limit drops an event decides what is counted. Past the overall limit, both the total
    // and the event's own kind go up: 3 and 3 become 4 and 4. Past the public or error limit, the
    // count of that kind goes up from 1 to 2 while the total stays at 1, so such events do not use
    // up the overall allowance. Internal events raise neither the public nor the error count.
    const std::vector<Case> cases = {
        {"under the overall limit", maxAll, {-1, 0, 2, 2, 0, 0}, "level_up", true, 3, 3, 0, 0, {}},
        {"first over the overall limit",
         maxAll,
         {-1, 0, 3, 3, 0, 0},
         "level_up",
         false,
         4,
         4,
         0,
         23055,
         {}},
        {"second over the overall limit is not logged",
         maxAll,
         {-1, 0, 4, 4, 0, 0},
         "level_up",
         false,
         5,
         5,
         0,
         0,
         {}},
        {"thousandth over the overall limit is logged",
         maxAll,
         {-1, 0, 1003, 0, 0, 0},
         "_internal",
         false,
         1004,
         0,
         0,
         23055,
         {}},
        {"error event over the overall limit",
         maxAll,
         {-1, 0, 3, 0, 0, 0},
         "_err",
         false,
         4,
         0,
         1,
         23055,
         {}},
        {"yesterday's counts start again",
         maxAll,
         {0, 0, 3, 3, 3, 3},
         "level_up",
         true,
         1,
         1,
         0,
         0,
         {}},
        {"error event under its limit",
         {{"measurement.upload.max_error_events_per_day", "1"}},
         {-1, 0, 0, 0, 0, 0},
         "_err",
         true,
         1,
         0,
         1,
         0,
         {}},
        {"error event over its limit",
         {{"measurement.upload.max_error_events_per_day", "1"}},
         {-1, 0, 1, 0, 1, 0},
         "_err",
         false,
         1,
         0,
         2,
         23056,
         {}},
        {"public event over its limit",
         {{"measurement.upload.max_public_events_per_day", "1"}},
         {-1, 0, 1, 1, 0, 0},
         "level_up",
         false,
         1,
         2,
         0,
         23057,
         {16}},
        {"internal event ignores the public limit",
         {{"measurement.upload.max_public_events_per_day", "1"}},
         {-1, 0, 1, 1, 0, 0},
         "_internal",
         true,
         2,
         1,
         0,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        configure(c.limits);
        // Turns the -1 of the table into the current day and any other value into the day before.
        // With yesterday's counts of 3 the new day starts from zero, so one stored event gives 1
        // and not 4.
        const int32_t day = c.before.day() == -1 ? today() : today() - 1;
        setCounts(APMDailyCounts(day, c.before.conversionsCount(), c.before.allEventsCount(),
                                 c.before.publicEventsCount(), c.before.errorEventsCount(),
                                 c.before.realtimeCount()));
        clearLogs();
        APMRawParameters parameters;
        // This event enters through handle() and not through the internal logger, so its code 3
        // does not show up in errorCodes().
        if (c.name == "_err") parameters = {{"_err", Value(3)}};
        handle(event(c.name, parameters));
        EXPECT_EQ(storedNames().size(), c.stored ? 1u : 0u);
        const APMDailyCounts after = counts();
        EXPECT_EQ(after.day(), today());
        EXPECT_EQ(after.allEventsCount(), c.all);
        EXPECT_EQ(after.publicEventsCount(), c.publicCount);
        EXPECT_EQ(after.errorEventsCount(), c.errors);
        // All three codes are checked in each case, so a drop that is attributed to the wrong
        // limit fails as well.
        for (long long code : {23055LL, 23056LL, 23057LL})
            EXPECT_EQ(logged(code), code == c.loggedCode) << code;
        EXPECT_EQ(errorCodes(), c.errorEvents);
    }
}

// An event weighs one for itself plus one for each array element, so three items make it count as
// 4. The first event takes the public count from 0 to 4, past the limit of 3, and is still stored:
// the limit was not yet reached when it arrived.
TEST_F(EngineWritePathTest, ArrayParametersCountEachElement) {
    configure({{"measurement.upload.max_public_events_per_day", "3"}});
    Array items;
    for (const char* id : {"a", "b", "c"})
        items.push_back(Value(Dictionary{{"item_id", Value(id)}}));
    handle(event("add_to_cart", {{"items", Value(items)}}));
    ASSERT_EQ(storedNames(), std::vector<std::string>{"add_to_cart"});
    APMDailyCounts after = counts();
    EXPECT_EQ(after.allEventsCount(), 4);
    EXPECT_EQ(after.publicEventsCount(), 4);
    // The public limit is now passed: the next one is dropped but raises
    // the public count by its own effective count, the total by one less.
    handle(event("add_to_cart", {{"items", Value(items)}}));
    EXPECT_EQ(storedNames().size(), 1u);
    after = counts();
    // The public count is 4 + 4 = 8 and the total is 4 + 4 - 1 = 7. The same subtraction explains
    // the cases in DailyLimits: there the event weighs 1, so the total ends where it began.
    EXPECT_EQ(after.publicEventsCount(), 8);
    EXPECT_EQ(after.allEventsCount(), 7);
}

// Separates three marks that are easy to confuse: the real-time column, the "_c" parameter for
// built-in conversion names and the "_r" parameter. Without a configured limit, a real-time count
// of 9 still lets an event be real-time and 10 does not; "_iap" and "_f" are exempt. Reaching the
// limit takes away the real-time mark, never the event.
TEST_F(EngineWritePathTest, ConversionsAndRealtime) {
    struct Case {
        const char* label;
        std::string name;
        APMRawParameters parameters;
        int32_t realtimeCount;
        bool debug;
        bool realtime;
        bool conversionFlag;
        long long loggedCode;
    } cases[] = {
        {"conversion name under the real-time limit", "purchase", {}, 0, false, true, true, 0},
        {"conversion name at the real-time limit", "purchase", {}, 10, false, false, true, 0},
        {"exempt conversion at the limit", "_iap", {}, 10, false, true, true, 0},
        {"first open at the limit", "_f", {}, 10, false, true, true, 0},
        {"custom conversion under the limit", "custom_goal", {}, 0, false, true, false, 0},
        {"plain event", "level_up", {}, 0, false, false, false, 0},
        {"real-time flag kept under the limit",
         "level_up",
         {{"_r", Value(1)}},
         9,
         false,
         true,
         false,
         0},
        {"real-time flag removed at the limit",
         "level_up",
         {{"_r", Value(1)}},
         10,
         false,
         false,
         false,
         23060},
        {"debug mode makes everything real-time", "level_up", {}, 10, true, true, false, 23073},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        // Makes "custom_goal" a conversion through the configuration. That is enough to make the
        // event real-time, but unlike "purchase" it does not receive "_c".
        configure({}, {{"custom_goal", {}, true}});
        APMMeasurement::monitor().setDebugModeEnabled(c.debug);
        setCounts(APMDailyCounts(today(), 0, 0, 0, 0, c.realtimeCount));
        clearLogs();
        handle(event(c.name, c.parameters));
        // The monitor is shared by all engines, so debug mode is turned off as soon as the event
        // is handled and the next case starts without it.
        APMMeasurement::monitor().setDebugModeEnabled(false);
        const auto events = stored();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].realtime, c.realtime);
        EXPECT_EQ(events[0].parameters.count("_c") == 1, c.conversionFlag);
        EXPECT_EQ(events[0].parameters.count("_dbg") == 1, c.debug);
        // Debug mode adds "_r" to an event that came without it. Otherwise the parameter remains
        // only if it was given and the event is still real-time. A "purchase" that becomes
        // real-time through its name gets the column but no "_r".
        EXPECT_EQ(events[0].parameters.count("_r") == 1,
                  c.debug || (c.parameters.count("_r") && c.realtime));
        if (c.loggedCode) {
            EXPECT_TRUE(logged(c.loggedCode));
        }
        EXPECT_FALSE(logged(23060) && c.loggedCode != 23060);
        // Conversions and real-time events are counted at bundling.
        EXPECT_EQ(counts().conversionsCount(), 0);
        EXPECT_EQ(counts().realtimeCount(), c.realtimeCount);
    }
}

// With 500 public names known, a new public name is refused with error code 8. A name already
// known and a new internal name still pass.
TEST_F(EngineWritePathTest, DistinctPublicNameLimit) {
    work([&] {
        // The names are taken up by writing aggregate rows directly, so no raw events or daily
        // counts result from the preparation.
        for (int i = 0; i < 500; ++i) {
            auto aggregates =
                APMEventAggregates::initWithName("name_" + std::to_string(i), 0, 0, 0, 0);
            ASSERT_TRUE(aggregates);
            ASSERT_TRUE(engine->database()->updateEventAggregates(*aggregates));
        }
    });
    struct Case {
        std::string name;
        bool stored;
    } cases[] = {{"a_new_name", false}, {"name_7", true}, {"_new_internal", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLogs();
        // The cases share one engine, so results are measured as differences from the state before
        // each event.
        const int32_t before = counts().allEventsCount();
        const size_t storedBefore = stored().size();
        handle(event(c.name));
        EXPECT_EQ(stored().size(), storedBefore + (c.stored ? 1 : 0));
        EXPECT_EQ(logged(23065), !c.stored);
        EXPECT_EQ(errorCodes(), c.stored ? std::vector<int64_t>{} : std::vector<int64_t>{8});
        // A refused event rolls back its counting too.
        EXPECT_EQ(counts().allEventsCount(), before + (c.stored ? 1 : 0));
    }
}

// Events logged under unchanged app and user data share one metadata record, which they refer to
// by fingerprint. The test also shows what changes that fingerprint.
TEST_F(EngineWritePathTest, AggregatesAndMetadataAreStoredOnce) {
    work([&] {
        // User attributes are part of the metadata, so this one should be found in the stored
        // record, and changing it later should produce a second record.
        auto attribute =
            APMUserAttribute::initWithOrigin("app", "favourite", APMValue::initWithInt64(3), 5);
        ASSERT_TRUE(attribute);
        ASSERT_TRUE(engine->database()->updateUserAttribute(*attribute));
    });
    handle(event("level_up"));
    handle(event("level_up"));
    handle(event("_internal"));
    const auto events = stored();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].fingerprint, events[1].fingerprint);
    EXPECT_EQ(events[1].fingerprint, events[2].fingerprint);
    work([&] {
        auto& store = engine->database()->store();
        auto rows =
            store.recordsForQuery("SELECT metadata_fingerprint FROM raw_events_metadata", Array{});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0]["metadata_fingerprint"].asInt(), events[0].fingerprint);
        auto metadata =
            engine->database()->queryRawEventsMetadataWithFingerprint(events[0].fingerprint);
        ASSERT_TRUE(metadata);
        // Computing the fingerprint again from the record read back has to give the value it is
        // filed under, so storing and loading must not alter the fields it is computed from.
        EXPECT_EQ(APMDatabase::metadataFingerprint(*metadata), events[0].fingerprint);
        EXPECT_EQ(APMPBGetString(metadata.get(), 8), "macos");
        EXPECT_EQ(APMPBGetInt32(metadata.get(), 0), 1);
        EXPECT_EQ(APMPBGetInt64(metadata.get(), 17), APMIdentity::redIdizezadoduLibraryVersion());
        auto properties = APMPBGetArray(metadata.get(), 2, APMPBUserAttribute::classObject());
        ASSERT_TRUE(properties);
        bool found = false;
        // The record may carry other attributes too, so the name is searched for and not expected
        // at a fixed position.
        for (const auto& p : *properties)
            found = found || APMPBGetString(p.message().get(), 1) == "favourite";
        EXPECT_TRUE(found);

        // Two "level_up" events have been handled, yet the lifetime count is 0. Writing an event
        // creates the aggregate row for its name but leaves the counting and the last fire time
        // alone.
        for (const char* name : {"level_up", "_internal"}) {
            auto aggregates = engine->database()->eventAggregatesWithName(name);
            ASSERT_TRUE(aggregates) << name;
            EXPECT_EQ(aggregates->lifetimeCount(), 0);
            EXPECT_EQ(aggregates->lastFireTimestamp(), 0);
        }
    });
    // A changed user property makes a new metadata record.
    work([&] {
        auto attribute =
            APMUserAttribute::initWithOrigin("app", "favourite", APMValue::initWithInt64(4), 6);
        ASSERT_TRUE(engine->database()->updateUserAttribute(*attribute));
    });
    handle(event("level_up"));
    const auto after = stored();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_NE(after[3].fingerprint, after[0].fingerprint);
}

// The cases run in order on one engine and depend on each other. The first stores subscription ID
// 77; the following "_iap" and the "_assr" carry 77 again and are refused. ID 78 is new and
// passes. The last two pass although their IDs were seen before, because one lacks the
// subscription flag and the other gives its ID as a string.
TEST_F(EngineWritePathTest, SubscriptionDuplicates) {
    struct Case {
        std::string name;
        APMRawParameters parameters;
        bool stored;
    } cases[] = {
        {"_iap",
         {{"subscription", Value(1)}, {"_did", Value(77)}, {"product_id", Value("p")}},
         true},
        {"_iap",
         {{"subscription", Value(1)}, {"_did", Value(77)}, {"product_id", Value("p")}},
         false},
        {"_assr", {{"_did", Value(77)}}, false},
        {"_assc", {{"_did", Value(78)}}, true},
        {"_iap", {{"_did", Value(77)}}, true},     // not a subscription
        {"_assc", {{"_did", Value("78")}}, true},  // no numeric ID
    };
    // Running total of stored rows, since nothing is reset between the cases.
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLogs();
        handle(event(c.name, c.parameters));
        if (c.stored) ++expected;
        EXPECT_EQ(stored().size(), expected);
        EXPECT_EQ(logged(23182), !c.stored);
    }
}

// An "_ssr" event is stored only when its "_ffr" value differs from the one in the settings, which
// then take over the new value. An absent, empty or non-string value counts as no value: it
// changes nothing if none was stored and clears the setting if there was one.
TEST_F(EngineWritePathTest, FeatureRollouts) {
    struct Case {
        const char* label;
        std::optional<std::string> storedBefore;
        APMRawParameters parameters;
        bool stored;
        std::optional<std::string> storedAfter;
    } cases[] = {
        {"nothing stored, none given", std::nullopt, {}, false, std::nullopt},
        {"nothing stored, empty given", std::nullopt, {{"_ffr", Value("")}}, false, std::nullopt},
        {"nothing stored, one given", std::nullopt, {{"_ffr", Value("r1")}}, true, "r1"},
        {"same as stored", "r1", {{"_ffr", Value("r1")}}, false, "r1"},
        {"different from stored", "r1", {{"_ffr", Value("r2")}}, true, "r2"},
        {"stored, none given", "r1", {}, true, std::nullopt},
        {"stored, number given", "r1", {{"_ffr", Value(5)}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        // Has to follow start(), which clears this setting.
        settings->setReruzeraFeatureRollouts(c.storedBefore);
        handle(event("_ssr", c.parameters, "auto"));
        EXPECT_EQ(storedNames().size(), c.stored ? 1u : 0u);
        EXPECT_EQ(settings->reruzeraFeatureRollouts(), c.storedAfter);
    }

    // A session start is followed by the rollout value; an app exception
    // carries it.
    start(std::nullopt);
    settings->setReruzeraFeatureRollouts("r9");
    // The "_ssr" that follows the session start is stored although its "r9" equals the value in
    // the settings. The same event handled on its own would be left out, as the "same as stored"
    // case above shows.
    handle(event("_s", {}, "auto"));
    handle(event("_ae", {}, "auto"));
    const auto events = stored();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "_s");
    EXPECT_EQ(events[1].name, "_ssr");
    EXPECT_EQ(events[1].parameters.at("_ffr").stringValue(), "r9");
    EXPECT_EQ(events[2].name, "_ae");
    EXPECT_EQ(events[2].parameters.at("_ffr").stringValue(), "r9");
    // Without a value a session start stands alone.
    start(std::nullopt);
    handle(event("_s", {}, "auto"));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"_s"});
}

TEST_F(EngineWritePathTest, EventEditing) {
    auto owner = std::make_shared<int>(0);
    // The runner below merely compares the address of the handler, so a plain int is enough as its
    // storage. The aliasing constructor of shared_ptr keeps the int alive while exposing the
    // pointer under the handler type.
    const auto editing =
        std::shared_ptr<APMPEventEditing>(owner, reinterpret_cast<APMPEventEditing*>(owner.get()));
    APMRemoteConfig::setEventEditingLoader(
        [&](const APMPBProgram&, const APMEventEditingModules&, NSError*) { return editing; });

    using Outcome = APMMeasurement::EventEditingOutcome;
    struct Case {
        const char* label;
        std::string eesSwitch;
        // Holds a failure flag, an optional replacement event and a list of created events. No
        // replacement leaves the event as it is, while a replacement with an empty name discards
        // it.
        Outcome outcome;
        std::vector<std::string> storedNames;
        // A created event takes its origin from its "_o" parameter: "extra_one" becomes "auto".
        // "extra_two" has no such parameter and ends up with "app".
        std::vector<std::string> origins;
        bool failureLogged;
    };
    const std::vector<Case> cases = {
        {"no change", "1", Outcome{}, {"level_up"}, {"app"}, false},
        {"failure keeps the event",
         "1",
         Outcome{true, std::nullopt, {}},
         {"level_up"},
         {"app"},
         true},
        {"edited",
         "1",
         Outcome{false, APMPEvent("level_down", 1, Dictionary{{"k", Value(1)}}), {}},
         {"level_down"},
         {"app"},
         false},
        {"discarded", "1", Outcome{false, APMPEvent("", 1, Dictionary{}), {}}, {}, {}, false},
        {"created events follow",
         "1",
         Outcome{false,
                 std::nullopt,
                 {APMPEvent("extra_one", 2, Dictionary{{"_o", Value("auto")}}),
                  APMPEvent("extra_two", 3, Dictionary{})}},
         {"level_up", "extra_one", "extra_two"},
         {"app", "auto", "app"},
         false},
        {"switched off",
         "0",
         Outcome{false, APMPEvent("level_down", 1, Dictionary{}), {}},
         {"level_up"},
         {"app"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        // The program is included in all cases, also when editing is switched off, so the switch
        // alone decides whether the runner is called.
        configure({{"measurement.ees_feature_enabled", c.eesSwitch}}, {}, true);
        std::vector<std::string> seen;
        // Installed anew for each case, because it refers to the case and to the list of seen
        // names, and that list lives for one pass of the loop.
        APMMeasurement::setEventEditingRunner([&](APMPEventEditing& handler, const APMPEvent& e) {
            EXPECT_EQ(&handler, editing.get());
            seen.push_back(e.name);
            return c.outcome;
        });
        clearLogs();
        handle(event("level_up"));
        EXPECT_EQ(storedNames(), c.storedNames);
        // At most one name is seen, also when events are created: "extra_one" and "extra_two" are
        // written without going through editing themselves.
        EXPECT_EQ(seen, c.eesSwitch == "1" ? std::vector<std::string>{"level_up"}
                                           : std::vector<std::string>{});
        EXPECT_EQ(logged(23223), c.failureLogged);
        std::vector<std::string> origins;
        // StoredEvent has no origin, so origins are taken from the engine's kept events, in the
        // same order as the rows.
        for (const auto& k : engine->keptEvents()) origins.push_back(k.origin());
        EXPECT_EQ(origins, c.origins);
    }
}

// The counter is kept as decimal text. Text that is not a number and values below zero count as
// zero, so the next first open gives 1. At the top it stays put: 9223372036854775806 goes to
// 9223372036854775807 and a second first open leaves it there. A number too large for 64 bits is
// treated as that maximum.
TEST_F(EngineWritePathTest, FirstOpenCounter) {
    struct Case {
        std::optional<std::string> before;
        int firstOpens;
        std::string after;
    } cases[] = {
        {std::nullopt, 3, "3"},
        {"0", 1, "1"},
        {"-4", 1, "1"},
        {"not a number", 1, "1"},
        {"41", 1, "42"},
        {"9223372036854775806", 2, "9223372036854775807"},
        {"9223372036854775807", 1, "9223372036854775807"},
        {"99999999999999999999", 1, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("none"));
        start(std::nullopt);
        // start() has deleted the entry, so without a value here the case really begins with no
        // counter at all.
        if (c.before) {
            ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue(*c.before, "_pfo", bundleID()));
        }
        for (int i = 0; i < c.firstOpens; ++i) handle(event("_f", {}, "auto"));
        // Other events leave it alone.
        handle(event("level_up"));
        EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID()), c.after);
    }
    // A first open that is not stored does not count.
    start(std::nullopt);
    // With a limit of 0 the very first event is already over it. The counter entry is then not
    // even created, so the update depends on the event having been stored.
    configure({{"measurement.upload.max_events_per_day", "0"}});
    handle(event("_f", {}, "auto"));
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID()), std::nullopt);
}

// Lifetime values are kept in millionths: 2.5 becomes 2500000. For 1e13 that would be 1e19, more
// than a signed 64-bit integer can hold (about 9.22e18), so the update fails and takes the event
// and its daily count with it.
TEST_F(EngineWritePathTest, FailedLifetimeValueRollsTheEventBack) {
    handle(event("purchase", {{"currency", Value("USD")}, {"value", Value(1e13)}}));
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(logged(23053));
    EXPECT_EQ(counts().allEventsCount(), 0);
    // Runs on the same engine without a restart, so it also shows that the failed event left no
    // partial total behind and that later events are still accepted.
    handle(event("purchase", {{"currency", Value("USD")}, {"value", Value(2.5)}}));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"purchase"});
    std::optional<APMUserAttribute> total;
    work([&] { total = engine->database()->userAttributeWithName("_ltv_USD"); });
    ASSERT_TRUE(total);
    EXPECT_EQ(total->value().int64Value(), 2500000);
}

// Default parameters are merged into an internal event, but not into "_err". Listeners are told of
// both, in the order they were handled.
TEST_F(EngineWritePathTest, InternalEventsGetDefaultsAndReachListeners) {
    settings->setDefaultEventParameters(Dictionary{{"shared", Value("yes")}});
    std::vector<std::string> notified;
    APMMeasurement::setEventListenerNotifier(
        [&](const APMEvent& e) { notified.push_back(e.name()); });
    work([&] {
        engine->handleInternalEventOnWorkerQueue(event("_internal", {}, "auto"));
        engine->handleInternalEventOnWorkerQueue(event("_err", {{"_err", Value(3)}}, "auto"));
    });
    const auto events = stored();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].parameters.at("shared").stringValue(), "yes");
    EXPECT_EQ(events[1].parameters.count("shared"), 0u);
    EXPECT_EQ(notified, (std::vector<std::string>{"_internal", "_err"}));
}

// Either property is enough: the origin "zd" with any ordinary name, or the names "_xa" and "_xu"
// under another origin.
TEST_F(EngineWritePathTest, AdPlatformEvents) {
    struct Case {
        std::string origin;
        std::string name;
        bool adPlatform;
    } cases[] = {{"zd", "level_up", true},
                 {"app", "_xa", true},
                 {"auto", "_xu", true},
                 {"app", "level_up", false}};
    for (const auto& c : cases)
        EXPECT_EQ(APMMeasurement::isAdPlatformEvent(event(c.name, {}, c.origin)), c.adPlatform)
            << c.origin << " " << c.name;
}

}  // namespace

namespace {

// The platform's answers, as the test sets them.
struct FakeIdentitySupport : APMIdentitySupport {
    // When false, the platform offers no limited ad tracking information at all, which differs
    // from offering it with the answer false.
    bool linked = true;
    // Without a value, appDataConsentStatus() answers 0, which is also a valid status. Callers
    // have to ask hasAppDataConsentStatus() first to tell the two apart.
    std::optional<std::int64_t> status = 3;
    bool limited = false;
    // None of the cases changes this, so wherever a device ID is expected to be absent, the code
    // being tested withheld it although the platform would have supplied one.
    std::optional<std::string> deviceID = "11111111-2222-3333-4444-555555555555";
    bool hasAppDataConsentStatus() override { return status.has_value(); }
    std::int64_t appDataConsentStatus() override { return status.value_or(0); }
    bool hasLimitedAdTracking() override { return linked; }
    bool limitedAdTracking() override { return limited; }
    std::optional<std::string> resettableDeviceID() override { return deviceID; }
};

TEST(EngineBundleMetadata, IdentityAndConsentFill) {
    MeasurementTempHome home;
    sim::useVirtualClock();
    const std::string device = "11111111-2222-3333-4444-555555555555";
    struct Case {
        const char* label;
        // In the four-character form, the third character stands for ad storage and the fourth for
        // analytics storage, with 0 for denied. "G101" therefore suppresses the device ID and
        // "G110" the app instance ID, while the signals themselves are passed on unchanged.
        std::optional<std::string> signals;
        bool linked;
        std::optional<std::int64_t> status;  // the platform's 0 to 3
        // Decides whether a tracking status of 2 withholds the device ID. With the gate off the ID
        // is filled in all the same, and the status is reported either way.
        bool gate;
        // A device ID already present in the bundle is kept and not replaced by the platform's.
        std::optional<std::string> presetDevice;
        // Tells two outcomes apart: empty signals remove a value already in the bundle, while
        // "G1", which is too short, leaves it. In both cases the device and instance IDs are still
        // filled in.
        std::optional<std::string> presetSignals;
        // Expected.
        std::optional<std::string> deviceID;
        bool instanceID;
        std::optional<std::int32_t> consentStatus;
        std::optional<std::string> consentSignals;
        bool limitedAdTrackingField;
    };
    const std::vector<Case> cases = {
        {"everything granted", "G111", true, 3, false, {}, {}, device, true, 3, "G111", true},
        {"ad storage denied", "G101", true, 3, false, {}, {}, {}, true, 3, "G101", true},
        {"analytics storage denied",
         "G110",
         true,
         3,
         false,
         {},
         {},
         device,
         false,
         3,
         "G110",
         true},
        {"tracking denied, gate on", "G111", true, 2, true, {}, {}, {}, true, 2, "G111", true},
        {"tracking denied, gate off",
         "G111",
         true,
         2,
         false,
         {},
         {},
         device,
         true,
         2,
         "G111",
         true},
        {"no tracking support", "G111", false, {}, false, {}, {}, {}, true, {}, "G111", false},
        {"an earlier device ID stays",
         "G111",
         true,
         3,
         false,
         "kept",
         {},
         "kept",
         true,
         3,
         "G111",
         true},
        {"empty signals clear the field",
         "",
         true,
         3,
         false,
         {},
         "G100",
         device,
         true,
         3,
         {},
         true},
        {"short signals leave the field",
         "G1",
         true,
         3,
         false,
         {},
         "G100",
         device,
         true,
         3,
         "G100",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The suite name is the same for all cases, so the values are cleared at the end of each
        // pass to keep one case from seeing another's settings.
        auto settings = APMPersistedConfig::initWithSuiteName("com.test.fill");
        settings->setAppInstanceID("instance-1");
        auto support = std::make_shared<FakeIdentitySupport>();
        support->linked = c.linked;
        support->status = c.status;
        auto identity = APMIdentity::initWithPersistedConfig(settings, support);
        ASSERT_TRUE(identity);
        auto bundle = APMPBMeasurementBundle::make();
        if (c.presetDevice) APMPBSetString(bundle.get(), 19, Value(*c.presetDevice));
        if (c.presetSignals) APMPBSetString(bundle.get(), 40, Value(*c.presetSignals));
        APMMeasurement::fillIdentityAndConsent(*bundle, c.signals, c.gate, *identity);
        // The field numbers match the expected columns: 19 device ID, 22 app instance ID, 41
        // consent status, 40 consent signals, 21 limited ad tracking.
        EXPECT_EQ(APMPBGetString(bundle.get(), 19), c.deviceID);
        EXPECT_EQ(APMPBGetString(bundle.get(), 22).has_value(), c.instanceID);
        // Presence is checked separately from the value, so an absent status cannot pass for a
        // status of 0.
        EXPECT_EQ(APMPBHasField(bundle.get(), 41), c.consentStatus.has_value());
        if (c.consentStatus) {
            EXPECT_EQ(APMPBGetInt32(bundle.get(), 41), *c.consentStatus);
        }
        EXPECT_EQ(APMPBGetString(bundle.get(), 40), c.consentSignals);
        // Checks that the field is present, not what it says: it should exist exactly when the
        // platform offers the information, even if the answer is false.
        EXPECT_EQ(APMPBHasField(bundle.get(), 21), c.limitedAdTrackingField);
        settings->clearValues();
    }
    // This suite has no fixture, so it switches the clock back itself.
    sim::useRealClock();
}

}  // namespace

TEST_F(EngineWritePathTest, ConsentedFirstOpen) {
    // Without a device identifier a stored first open is remembered as
    // unmatched.
    handle(event("_f", {}, "auto"));
    EXPECT_TRUE(settings->unmatchedFirstOpenWithoutIDFA());
    // Once consented, a real-time "_fx" follows with the given time.
    const double openedAt = sim::wallClockSeconds() - 60;
    work([&] { engine->logFirstOpenConsentedEvent(openedAt); });
    // An empty synchronous block: work that the call above may have put on the serial queue is
    // finished once this returns.
    work([] {});
    EXPECT_FALSE(settings->unmatchedFirstOpenWithoutIDFA());
    const auto events = stored();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "_fx");
    EXPECT_TRUE(events[1].realtime);
    // The timestamp and the origin are not part of StoredEvent, so they are read from the kept
    // events.
    const auto kept = engine->keptEvents();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].timestamp(), openedAt);
    EXPECT_EQ(kept[1].origin(), "auto");
}

// Here 3600 seconds without activity means an expired session and 100 seconds an active one.
// Expiry removes the session properties unless the event asks for an extension; then a new "_s" is
// stored ahead of the event itself.
TEST_F(EngineWritePathTest, BackgroundSessions) {
    ASSERT_TRUE(engine->sessionReporter());
    struct Case {
        const char* label;
        double secondsSinceActivity;
        APMRawParameters parameters;
        bool sessionPropertiesKept;
        std::vector<std::string> storedNames;
        // Without a valid extension request an event does not refresh the activity time, so
        // ordinary events logged in the background do not keep a session alive.
        bool activityIsNow;
        bool reservedLogged;
    };
    const std::vector<Case> cases = {
        {"expired: session properties go", 3600, {}, false, {"level_up"}, false, false},
        {"active session: nothing changes", 100, {}, true, {"level_up"}, false, false},
        {"expired, extension asked: a background session starts",
         3600,
         {{"extend_session", Value(1)}},
         true,
         {"_s", "level_up"},
         true,
         false},
        {"active session, extension asked: extended",
         100,
         {{"extend_session", Value(1)}},
         true,
         {"level_up"},
         true,
         false},
        {"another extension value is only logged",
         100,
         {{"extend_session", Value(2)}},
         true,
         {"level_up"},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start(std::nullopt);
        // Taken once per case. The virtual clock does not move on its own, so the activity time
        // can later be compared with this value exactly.
        const double now = sim::wallClockSeconds();
        // Set after start(), so that the session age is the one the case asks for and not a result
        // of starting the engine.
        settings->setLastSessionActivityClockTime(now - c.secondsSinceActivity);
        work([&] {
            // Session properties as an earlier session would have left them. Whether they are
            // still there after the event shows how the session was treated.
            for (const char* name : {"_sid", "_sno", "_se"}) {
                auto property =
                    APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(1), 1);
                ASSERT_TRUE(property);
                ASSERT_TRUE(engine->database()->updateUserAttribute(*property));
            }
        });
        handle(event("level_up", c.parameters));
        EXPECT_EQ(storedNames(), c.storedNames);
        work([&] {
            for (const char* name : {"_sno", "_se"})
                EXPECT_EQ(engine->database()->userAttributeWithName(name).has_value(),
                          c.sessionPropertiesKept)
                    << name;
        });
        EXPECT_EQ(settings->lastSessionActivityClockTime() == now, c.activityIsNow);
        EXPECT_EQ(logged(23179), c.reservedLogged);
    }
}
