/*
 * Tests how stored raw events become queued measurement bundles, using a real engine and database
 * on a virtual clock. A test writes events and properties through the engine, asks it to bundle,
 * then reads the queue, the raw tables, the aggregates and the logged message codes. Engine and
 * database work runs as synchronous blocks on the engine's worker queue, so results captured by
 * reference are ready when the helper returns. Configuration, properties and stored events all
 * shape the outcome, so the order in which a test sets them matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMAudience.h"
#include "services/measurement/APMDailyCounts.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEventAggregates.h"
#include "services/measurement/APMFilterEvaluation.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/tests/AudienceBuilders.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"

namespace {

// Shared by the engine and by the configurations handed to it, so both name the same app.
constexpr const char* kAppID = "1:123:ios:abc";

using measurement_config::EventSetting;
using measurement_config::Settings;

// Version 7, and a marker setting so that the settings list is never empty.
std::shared_ptr<APMPBMeasurementConfig> makeConfig(const Settings& settings,
                                                   const std::vector<EventSetting>& events) {
    // Copied because the marker is appended after the caller's own settings, and the caller's list
    // is const.
    auto all = settings;
    all.emplace_back("measurement.test_marker", "1");
    return measurement_config::makeConfig(kAppID, all, events, 7);
}

// What a test reads back of a queued bundle, through the field accessors.
struct SeenEvent {
    std::string name;
    int64_t timestamp = 0;
    int64_t previous = 0;
    // Holds integer parameters alone. A string or double parameter is left out, so has() answers
    // false for it even when the event carries it.
    std::map<std::string, int64_t> ints;
    bool has(const std::string& p) const { return ints.count(p) > 0; }
};

struct SeenBundle {
    // Kept next to the decoded copies so that a test can still read fields see() does not extract.
    std::shared_ptr<APMPBMeasurementBundle> message;
    int32_t index = 0;
    int64_t start = 0, end = 0;
    std::optional<int64_t> previousStart, previousEnd;
    std::vector<SeenEvent> events;
    std::map<std::string, int64_t> intProperties;
    // Kept in the order of the message, so comparing against a list checks the order as well as
    // the content.
    std::vector<std::pair<int32_t, bool>> audiences;  // ID, new-result flag
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
};

// Tells an unset field apart from a stored zero, which matters for the previous-bundle times: the
// first bundle must have none at all.
std::optional<int64_t> int64If(const APMPBMessage* m, int field) {
    if (!APMPBHasField(m, field)) return std::nullopt;
    return APMPBGetInt64(m, field);
}

// Fields are addressed by number, so the numbers here have to agree with the message classes; a
// wrong one would show up as a default or missing value and not as a compile error.
SeenBundle see(const std::shared_ptr<APMPBMeasurementBundle>& bundle) {
    SeenBundle out;
    out.message = bundle;
    const APMPBMessage* b = bundle.get();
    out.index = APMPBGetInt32(b, 24);
    out.start = APMPBGetInt64(b, 4);
    out.end = APMPBGetInt64(b, 5);
    out.previousStart = int64If(b, 6);
    out.previousEnd = int64If(b, 7);
    // value_or returns the vector by value, and the range-for keeps that temporary alive for the
    // whole loop. A missing array becomes an empty one, so an absent field simply gives no events.
    for (const auto& object :
         APMPBGetArray(b, 1, APMPBEvent::classObject()).value_or(std::vector<APMPBObject>{})) {
        const APMPBMessage* e = object.message().get();
        SeenEvent event{
            APMPBGetString(e, 1).value_or(""), APMPBGetInt64(e, 2), APMPBGetInt64(e, 3), {}};
        for (const auto& p : APMPBGetArray(e, 0, APMPBEventParam::classObject())
                                 .value_or(std::vector<APMPBObject>{})) {
            const APMPBMessage* param = p.message().get();
            // Tests for presence first, so a parameter without an integer value is not recorded as
            // 0.
            if (APMPBHasField(param, 2))
                event.ints[APMPBGetString(param, 0).value_or("")] = APMPBGetInt64(param, 2);
        }
        out.events.push_back(event);
    }
    for (const auto& object : APMPBGetArray(b, 2, APMPBUserAttribute::classObject())
                                  .value_or(std::vector<APMPBObject>{})) {
        const APMPBMessage* p = object.message().get();
        // The same presence rule as for event parameters: a property without an integer value
        // stays out of the map, and at() on it would throw.
        if (APMPBHasField(p, 3))
            out.intProperties[APMPBGetString(p, 1).value_or("")] = APMPBGetInt64(p, 3);
    }
    for (const auto& object : APMPBGetArray(b, 28, APMPBAudienceLeafFilterResult::classObject())
                                  .value_or(std::vector<APMPBObject>{})) {
        const APMPBMessage* leaf = object.message().get();
        out.audiences.emplace_back(APMPBGetInt32(leaf, 0), APMPBGetBool(leaf, 3));
    }
    return out;
}

// Turns the tests' seconds into the milliseconds used in bundles. The cast truncates toward zero;
// the tests pass whole seconds, so nothing is lost: 1.0 gives 1000.
int64_t ms(double seconds) {
    return static_cast<int64_t>(seconds * 1000);
}

class BundlingTest : public ::testing::Test {
  protected:
    // The order matters: the virtual clock is switched on before `now` is read, and the main
    // bundle and logger are in place before the engine is created. Some tests call this again in
    // the middle of their body, so it has to build a complete fresh state each time.
    void SetUp() override {
        sim::useVirtualClock();
        now = sim::wallClockSeconds();
        useMainBundle();
        APMMeasurement::monitor().setDebugModeEnabled(false);
        // Replaces the process-wide logger with one that does nothing; TearDown removes it again.
        APMSetInternalEventLogger(
            [](const std::string&, const std::string&, const APMEventParameters&) {});
        settings = APMPersistedConfig::initWithSuiteName("com.test.bundling");
        auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
        auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
        engine = APMMeasurement::initWithDatabaseName("bundling.sql", settings, scheduler,
                                                      std::move(alarm), kAppID, true, false,
                                                      std::nullopt);
        ASSERT_TRUE(engine);
        // Components may already be up after creation, so the engine is enabled only when they are
        // not. The database used below depends on them.
        work([&] {
            if (!engine->didInitializeComponents()) engine->setEnabledOnWorkerQueue(true);
        });
        ASSERT_TRUE(engine->didInitializeComponents());
        // The database name is fixed and the temporary home outlives a repeated SetUp within one
        // test, so stored rows are cleared explicitly.
        work([&] { ASSERT_TRUE(engine->database()->reset()); });
        // Installs a configuration holding just the marker setting, so no limits or event settings
        // carry over from an earlier case.
        configure({});
        // Drops the lines logged during set-up, so that later checks for a message code see what
        // the test itself caused.
        APMMeasurement::monitor().clearLines();
    }
    // Undoes the process-wide state that SetUp or a test may have changed. The engine is disabled
    // on its worker queue before it is released, and the null check covers a SetUp that stopped
    // before creating one.
    void TearDown() override {
        if (engine) work([&] { engine->setEnabledOnWorkerQueue(false); });
        engine.reset();
        APMMeasurement::setSamplingRandomForTesting(nullptr);
        APMSetInternalEventLogger(nullptr);
        APMRemoteConfig::setEngineInstance(nullptr);
        APMMeasurement::monitor().setDebugModeEnabled(false);
        sim::clearMainBundlePath();
        sim::useRealClock();
    }

    void useMainBundle() {
        home.installMainBundle("App.app",
                               Dictionary{{"CFBundleIdentifier", "com.example.bundling"}});
    }

    // Blocks until the work is done, which is why callers may capture locals by reference. An
    // ASSERT inside such a block returns from the block alone: the failure is recorded, but the
    // calling test carries on.
    void work(const std::function<void()>& block) {
        engine->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }
    // Used inside blocks passed to work(), so that database access stays on the worker queue.
    APMDatabase& db() { return *engine->database(); }

    // Replaces the whole configuration instead of merging into it. A test that needs an earlier
    // setting to stay must pass it again.
    void configure(const Settings& values, const std::vector<EventSetting>& events = {}) {
        auto config = makeConfig(values, events);
        work([&] { ASSERT_TRUE(engine->remoteConfigInstance()->updateMeasurementConfig(config)); });
    }

    // Written through the engine's write path, at `at` seconds since 1970.
    void write(const std::string& name, double at, const APMRawParameters& parameters = {},
               const std::string& origin = "app") {
        auto event = APMEvent::initWithOrigin(origin, false, name, at, 0, parameters);
        ASSERT_TRUE(event) << name;
        work([&] { engine->writeEventOnWorkerQueue(*event); });
    }
    // Stored at the current virtual time. Bundles take properties from the metadata recorded with
    // an event, so a property has to be set before the event that should carry it.
    void setProperty(const std::string& name, int64_t value) {
        auto attribute = APMUserAttribute::initWithOrigin(
            "app", name, APMValue::initWithInt64(value), sim::wallClockSeconds());
        ASSERT_TRUE(attribute);
        work([&] { ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute)); });
    }
    // Gives no value both when the property is missing and when it holds something other than an
    // integer.
    std::optional<int64_t> storedProperty(const std::string& name) {
        std::optional<int64_t> out;
        work([&] {
            auto stored = db().userAttributeWithName(name);
            if (stored && stored->value().isInt64()) out = stored->value().int64Value();
        });
        return out;
    }

    // A false answer can mean that nothing was left or that bundling failed; tests tell the two
    // apart by the tables and the log.
    bool bundleOnce() {
        bool made = false;
        work([&] { made = engine->bundleRawEvents(); });
        return made;
    }
    // Bundles until bundling answers NO; the number of YES answers.
    int bundleAll() {
        // Counts handled runs, not queued bundles: a run whose events are all filtered out also
        // answers YES. The cap of 100 turns a queue that never drains into a wrong count instead
        // of an endless loop.
        int made = 0;
        while (made < 100 && bundleOnce()) ++made;
        return made;
    }
    // Reading does not remove anything, so repeated calls still see earlier bundles. Tests index
    // the result by age, with the oldest bundle first.
    std::vector<SeenBundle> queued() {
        std::vector<SeenBundle> out;
        work([&] {
            // The braces make the shift 64 bits wide; shifting a plain int by 40 would be
            // undefined.
            auto bundles = db().queryBundles(1000, int64_t{1} << 40);
            ASSERT_TRUE(bundles);
            for (const auto& [bundle, rowID] : *bundles) out.push_back(see(bundle));
        });
        return out;
    }
    int64_t count(const std::string& table) {
        // Starts at -1 so that a failed query cannot pass for an empty table.
        int64_t n = -1;
        work([&] {
            auto value = db().store().numberForQuery("SELECT COUNT(*) FROM " + table, {});
            ASSERT_TRUE(value);
            n = value->asInt().value_or(-1);
        });
        return n;
    }
    void exec(const std::string& sql) {
        work([&] { ASSERT_TRUE(db().store().executeSQL(sql)) << sql; });
    }
    std::optional<APMEventAggregates> aggregates(const std::string& name) {
        std::optional<APMEventAggregates> out;
        work([&] { out = db().eventAggregatesWithName(name); });
        return out;
    }
    // Looks up the record of the current virtual day, using the same midnight offset as the stored
    // settings. It reports with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the zero record is just a fallback after that failure.
    APMDailyCounts counts() {
        std::optional<APMDailyCounts> out;
        work([&] {
            out = db().dailyCounts(
                APMDailyCounts::currentDay(sim::wallClockSeconds(), settings->midnightOffset()));
        });
        EXPECT_TRUE(out);
        return out.value_or(APMDailyCounts(0, 0, 0, 0, 0, 0));
    }
    static bool logged(long long code) { return audience_test::logged(code); }

    // The virtual wall clock starts on a whole hour.
    double now = 0;
    // Declared before the settings and the engine, so it is destroyed after them and the temporary
    // home outlives both.
    MeasurementTempHome home;
    std::shared_ptr<APMPersistedConfig> settings;
    std::shared_ptr<APMMeasurement> engine;
};

TEST_F(BundlingTest, NothingStoredMakesNoBundle) {
    EXPECT_FALSE(bundleOnce());
    EXPECT_TRUE(queued().empty());
}

// A bundle carries the metadata written with its events, its own times,
// index and previous-bundle times, and the events with their previous
// timestamps; its raw events and their metadata record are gone.
TEST_F(BundlingTest, BundleFieldsAndBookkeeping) {
    // Set before the first event so that it is part of the metadata recorded with that event.
    setProperty("level", 3);
    write("level_up", now + 10, {{"score", Value(5)}});
    write("level_up", now + 20);
    ASSERT_TRUE(bundleOnce());
    // Both events went into the first bundle, so a second attempt finds nothing to do.
    EXPECT_FALSE(bundleOnce());
    EXPECT_EQ(count("raw_events"), 0);
    EXPECT_EQ(count("raw_events_metadata"), 0);

    write("level_up", now + 30);
    ASSERT_EQ(bundleAll(), 1);
    auto bundles = queued();
    ASSERT_EQ(bundles.size(), 2u);
    const SeenBundle& first = bundles[0];
    const APMPBMessage* b = first.message.get();
    EXPECT_EQ(APMPBGetInt32(b, 0), 1);
    EXPECT_EQ(APMPBGetString(b, 8), "macos");
    // The identity's app ID (kept once per process), else the engine's.
    std::string appID;
    work([&] { appID = engine->identity() ? engine->identity()->appID() : ""; });
    EXPECT_EQ(APMPBGetString(b, 14), appID.empty() ? kAppID : appID);
    EXPECT_EQ(APMPBGetInt64(b, 34), 7);
    EXPECT_TRUE(
        APMPBGetArray(b, 37, kAPMPBNumberClass).value_or(std::vector<APMPBObject>{}).empty());
    EXPECT_EQ(first.index, 1);
    EXPECT_EQ(first.start, ms(now + 10));
    EXPECT_EQ(first.end, ms(now + 20));
    // No bundle came before this one, so the fields must be unset and not merely zero.
    EXPECT_FALSE(first.previousStart);
    EXPECT_FALSE(first.previousEnd);
    EXPECT_EQ(first.intProperties.at("level"), 3);
    ASSERT_EQ(first.events.size(), 2u);
    EXPECT_EQ(first.events[0].name, "level_up");
    EXPECT_EQ(first.events[0].timestamp, ms(now + 10));
    EXPECT_EQ(first.events[0].previous, 0);
    EXPECT_EQ(first.events[0].ints.at("score"), 5);
    // Within one run the second event already points at the first, at now + 10. In the next bundle
    // the chain goes on from now + 20, so the last time of each name has to survive between
    // bundles.
    EXPECT_EQ(first.events[1].previous, ms(now + 10));

    const SeenBundle& second = bundles[1];
    EXPECT_EQ(second.index, 2);
    EXPECT_EQ(second.previousStart, ms(now + 10));
    EXPECT_EQ(second.previousEnd, ms(now + 20));
    EXPECT_EQ(second.events[0].previous, ms(now + 20));

    auto counted = aggregates("level_up");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->lifetimeCount(), 3);
    EXPECT_EQ(counted->currentBundleCount(), 3);
    EXPECT_EQ(counted->currentSessionCount(), 3);
    // Aggregates keep seconds, while the bundle fields above hold milliseconds.
    EXPECT_EQ(counted->lastFireTimestamp(), now + 30);
    EXPECT_TRUE(logged(23116));
}

// A run never mixes metadata records, hours or gaps in the row sequence.
TEST_F(BundlingTest, RunsSplitByMetadataHourAndRowGaps) {
    struct Case {
        const char* label;
        std::function<void()> fill;
        std::vector<std::vector<std::string>> expected;
    };
    // Each case lets one cause do the splitting. Since `now` is a whole hour, now - 1 belongs to
    // the hour before, while now and now + 5 share one. Deleting 'b' leaves neighbours with equal
    // hour and metadata, so the gap alone separates them. In the last case, removing the property
    // brings back the first metadata, yet 'a' must not join 'c' and 'd' because 'b' sits between
    // them.
    const Case cases[] = {
        {"across a whole hour",
         [this] {
             write("a", now - 1);
             write("b", now);
             write("c", now + 5);
         },
         {{"a"}, {"b", "c"}}},
        {"a row deleted in the middle",
         [this] {
             write("a", now + 1);
             write("b", now + 2);
             write("c", now + 3);
             exec("DELETE FROM raw_events WHERE name = 'b'");
         },
         {{"a"}, {"c"}}},
        {"metadata changing back and forth",
         [this] {
             write("a", now + 1);
             setProperty("tier", 1);
             write("b", now + 2);
             exec("DELETE FROM user_attributes WHERE name = 'tier'");
             write("c", now + 3);
             write("d", now + 4);
         },
         {{"a"}, {"b"}, {"c", "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Gives each case a new engine and an emptied database. SetUp also reads `now` again, and
        // the fill functions pick up the new value because they capture `this`.
        TearDown();
        SetUp();
        c.fill();
        const int made = bundleAll();
        std::vector<std::vector<std::string>> seen;
        for (const auto& bundle : queued()) seen.push_back(bundle.names());
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(made, static_cast<int>(c.expected.size()));
        EXPECT_EQ(count("raw_events"), 0);
        EXPECT_EQ(count("raw_events_metadata"), 0);
    }
}

// The per-bundle event count and byte size bound a run; the first event is
// always taken, so an oversized event or a zero size limit still lets every
// event through instead of stalling the queue.
TEST_F(BundlingTest, SizeAndCountLimits) {
    // Two small events fit below `twoFit` bytes, three do not.
    const auto small = APMEvent::initWithOrigin("app", false, "e0", now, 0, {});
    ASSERT_TRUE(small);
    // If one event encoded to 20 bytes, the limit would be 41: two take 40 and stay below it,
    // while three take 60. The names e0 to e4 have equal length, so one event can stand for all
    // five.
    const std::string twoFit = std::to_string(2 * small->encodedProtoEvent()->size() + 1);
    APMRawParameters big;
    // Twenty-five values of 100 characters make at least 2500 bytes, well over the 1000-byte limit
    // of the last case.
    for (int i = 0; i < 25; ++i) big["p" + std::to_string(i)] = Value(std::string(100, 'x'));
    struct Case {
        const char* label;
        Settings limits;
        bool bigFirst;
        std::vector<size_t> sizes;
    };
    // Five events are written in every case. A limit of two gives 2, 2 and 1; a zero byte limit
    // leaves each event alone in its run; and an oversized first event goes out by itself, after
    // which the four small ones fit together.
    const Case cases[] = {
        {"count", {{"measurement.upload.max_events_per_bundle", "2"}}, false, {2, 2, 1}},
        {"bytes", {{"measurement.upload.max_batch_size", twoFit}}, false, {2, 2, 1}},
        {"zero bytes", {{"measurement.upload.max_batch_size", "0"}}, false, {1, 1, 1, 1, 1}},
        {"oversized first event", {{"measurement.upload.max_batch_size", "1000"}}, true, {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        // Has to follow SetUp, which installs its own configuration without these limits.
        configure(c.limits);
        for (int i = 0; i < 5; ++i)
            write("e" + std::to_string(i), now + i,
                  (c.bigFirst && i == 0) ? big : APMRawParameters{});
        bundleAll();
        std::vector<size_t> sizes;
        for (const auto& bundle : queued()) sizes.push_back(bundle.events.size());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(count("raw_events"), 0);
    }
}

// Hours are counted in 64 bits: after 2038 a 32-bit second count no longer
// tells the hours apart.
TEST_F(BundlingTest, HoursAfter2038StillSplitRuns) {
    // This is beyond 2147483647, the largest signed 32-bit value. Divided by 3600 it is exactly
    // 613608, so the two events just before it fall in hour 613607 and the third starts a new
    // hour. Were the seconds clamped to 32 bits, all three would share an hour and the run would
    // hold 3 events.
    const double hour2040 = 2208988800.0;  // 2040-01-01 00:00:00 UTC
    std::optional<std::vector<APMRawEventData>> run;
    work([&] {
        auto metadata = engine->createRawEventMetadataWithUserAttributes({});
        ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*metadata));
        // Ties the events to the metadata row inserted just before; all three share it, so the
        // hour is the one thing left that can split the run.
        const int64_t fingerprint = APMDatabase::metadataFingerprint(*metadata);
        for (double at : {hour2040 - 2, hour2040 - 1, hour2040}) {
            auto event = APMEvent::initWithOrigin("app", false, "late", at, 0, {});
            ASSERT_TRUE(db().insertRawEvent(*event, fingerprint, false));
        }
        run = engine->rawEventsWithMetadataFingerprint(fingerprint);
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->size(), 2u);
}

// Rows that no longer decode are dropped with their run instead of holding
// back the rows behind them.
TEST_F(BundlingTest, UndecodableRowsDoNotStall) {
    write("a", now + 1);
    write("b", now + 2);
    write("c", now + 3);
    exec("UPDATE raw_events SET data = x'ff' WHERE name IN ('a', 'c')");
    // The three rows share metadata and hour and follow one another, so they form one run: it
    // yields a single bundle with the one event that still decodes.
    EXPECT_EQ(bundleAll(), 1);
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].names(), std::vector<std::string>{"b"});
    EXPECT_EQ(count("raw_events"), 0);
    EXPECT_TRUE(logged(23096));
}

// An event whose metadata row is missing or does not decode can never be
// bundled: it is deleted with a line, and the events behind it are bundled.
TEST_F(BundlingTest, EventsWithoutReadableMetadataAreDeletedAndDoNotStall) {
    struct Case {
        const char* name;
        std::vector<std::string> damage;
    };
    // The first case points the event at a fingerprint that has no row, the second at a row whose
    // bytes do not decode. Events 'b' and 'c' keep their original metadata and must come through.
    const Case cases[] = {
        {"missing", {"UPDATE raw_events SET metadata_fingerprint = 999 WHERE name = 'a'"}},
        {"undecodable",
         {"INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (998, "
          "x'ffff')",
          "UPDATE raw_events SET metadata_fingerprint = 998 WHERE name = 'a'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work([&] { ASSERT_TRUE(engine->database()->reset()); });
        // Without this, the second case could pass on a line logged by the first.
        APMMeasurement::monitor().clearLines();
        write("a", now + 1);
        write("b", now + 2);
        write("c", now + 3);
        for (const auto& sql : c.damage) exec(sql);
        bundleAll();
        std::vector<std::string> names;
        for (const auto& bundle : queued())
            for (const auto& name : bundle.names()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(count("raw_events"), 0);
        EXPECT_TRUE(logged(23250));
    }
}

// Blocklist, renaming and redundant engagement at bundling time.
TEST_F(BundlingTest, FilteringAndRenaming) {
    write("ad_impression", now + 1, {{"value", Value(1.5)}, {"currency", Value("USD")}});
    write("_e", now + 2, {{"_et", Value(10)}, {"_fr", Value(1)}});
    write("_e", now + 3, {{"_et", Value(10)}});
    write("later_blocked", now + 4);
    const Settings removal{{"measurement.collection.redundant_engagement_removal_enabled", "1"}};
    // Applied after the events are stored, so the block takes effect at bundling and not at
    // writing. Of the four events, the engagement event marked "_fr" and the blocked one drop out;
    // the ad impression leaves under its short name.
    configure(removal, {{"later_blocked", true}});
    ASSERT_EQ(bundleAll(), 1);
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].names(), (std::vector<std::string>{"_ai", "_e"}));
    EXPECT_FALSE(bundles[0].events[1].has("_fr"));
    EXPECT_TRUE(logged(23099));

    // A run with nothing left is deleted and makes no bundle.
    configure(removal);
    write("later_blocked", now + 5);
    write("_e", now + 6, {{"_et", Value(10)}, {"_fr", Value(1)}});
    configure(removal, {{"later_blocked", true}});
    APMMeasurement::monitor().clearLines();
    // One run was handled although the queue does not grow.
    EXPECT_EQ(bundleAll(), 1);
    EXPECT_TRUE(logged(23100));
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(count("raw_events"), 0);
    EXPECT_EQ(count("raw_events_metadata"), 0);
    write("next", now + 7);
    bundleAll();
    ASSERT_EQ(queued().size(), 2u);
    // The emptied run did not use up a bundle index: the next real bundle follows 1 with 2.
    EXPECT_EQ(queued()[1].index, 2);
}

// Conversions and real-time events are counted against the daily limits.
TEST_F(BundlingTest, DailyConversionAndRealtimeLimits) {
    // The third member of an event setting marks the event as a conversion. With limits of 2 and
    // 1, the first "shop" gets both marks, the second just "_c", and the third neither, yet all
    // three are still bundled.
    configure({{"measurement.upload.max_conversions_per_day", "2"},
               {"measurement.upload.max_realtime_events_per_day", "1"}},
              {{"shop", {}, true}});
    for (int i = 0; i < 3; ++i) write("shop", now + i);
    write("_f", now + 3, {}, "auto");  // exempt from the real-time limit
    ASSERT_EQ(bundleAll(), 1);
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto& events = bundles[0].events;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].has("_c"));
    EXPECT_TRUE(events[0].has("_r"));
    EXPECT_TRUE(events[1].has("_c"));
    EXPECT_FALSE(events[1].has("_r"));
    EXPECT_FALSE(events[2].has("_c"));
    EXPECT_FALSE(events[2].has("_r"));
    EXPECT_TRUE(events[3].has("_r"));
    EXPECT_TRUE(logged(23102));
    EXPECT_TRUE(logged(23104));
    EXPECT_TRUE(logged(23105));
    EXPECT_EQ(counts().conversionsCount(), 2);
    // "_f" carries the real-time mark without being counted, so the count stays at the single
    // "shop" event.
    EXPECT_EQ(counts().realtimeCount(), 1);
    std::optional<bool> realtime;
    work([&] { realtime = db().containsRealtimeBundles(); });
    EXPECT_EQ(realtime, true);

    // Counters of an earlier day do not hold back today's conversions.
    write("shop", now + 10);
    const int32_t today = counts().day();
    // Replaces today's record with one of the previous day that has non-zero counters. Bundling
    // must start a new day from zero, so the conversion count checked below is 1 and does not
    // continue the old total.
    work([&] { ASSERT_TRUE(db().updateDailyCounts(APMDailyCounts(today - 1, 2, 9, 9, 0, 1))); });
    ASSERT_EQ(bundleAll(), 1);
    const auto latest = queued().back();
    ASSERT_EQ(latest.names(), std::vector<std::string>{"shop"});
    EXPECT_TRUE(latest.events[0].has("_c"));
    EXPECT_TRUE(latest.events[0].has("_r"));
    EXPECT_EQ(counts().day(), today);
    EXPECT_EQ(counts().conversionsCount(), 1);
}

// Engagement totals go to "_lte", and to a fresh "_se" when the run holds a
// session start; events marked "_fr" do not count.
TEST_F(BundlingTest, EngagementTotals) {
    // Starting values for the sums: 1000 + 2500 = 3500 is added to both, giving 3600 and 4499. The
    // 7000 of the "_fr" event is left out.
    setProperty("_lte", 100);
    setProperty("_se", 999);
    write("_e", now + 1, {{"_et", Value(1000)}}, "auto");
    write("_e", now + 2, {{"_et", Value(2500)}}, "auto");
    write("_e", now + 3, {{"_et", Value(7000)}, {"_fr", Value(1)}}, "auto");
    ASSERT_EQ(bundleAll(), 1);
    EXPECT_EQ(storedProperty("_lte"), 3600);
    EXPECT_EQ(storedProperty("_se"), 4499);
    // The new total must appear in the bundle itself, not just in the database, although the
    // events' metadata was recorded with the old value.
    EXPECT_EQ(queued()[0].intProperties.at("_lte"), 3600);

    // The session start makes "_se" begin again from zero, so it ends at 500, while "_lte" goes on
    // from 3600 to 4100.
    write("_s", now + 10, {}, "auto");
    write("_e", now + 11, {{"_et", Value(500)}}, "auto");
    ASSERT_GE(bundleAll(), 1);
    EXPECT_EQ(storedProperty("_lte"), 4100);
    EXPECT_EQ(storedProperty("_se"), 500);
    const auto last = queued().back();
    EXPECT_EQ(last.intProperties.at("_lte"), 4100);
    EXPECT_EQ(last.intProperties.at("_se"), 500);
    // The session start also reset the per-name session counts.
    EXPECT_EQ(aggregates("_e")->currentSessionCount(), 1);
}

// Event and user-property filters are evaluated while bundling, and the
// audience results travel with the bundle.
TEST_F(BundlingTest, AudienceResults) {
    using namespace audience_test;
    // Audience 1 depends on an event and audience 2 on a property, so one bundle exercises both
    // kinds of filter.
    work([&] {
        ASSERT_TRUE(engine->audience()->updateAudiences(
            {audience(1, {eventFilter(0, "level_up")}),
             audience(2, {}, {propertyFilter(0, "tier", filter(numberFilter(2, "5")))})}));
    });
    setProperty("tier", 9);
    write("level_up", now + 1);
    ASSERT_EQ(bundleAll(), 1);
    auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    // Both results are new in the first bundle. The second bundle reports the same audiences with
    // the flag off, because they were already known.
    EXPECT_EQ(bundles[0].audiences, (std::vector<std::pair<int32_t, bool>>{{1, true}, {2, true}}));
    write("level_up", now + 2);
    ASSERT_EQ(bundleAll(), 1);
    bundles = queued();
    EXPECT_EQ(bundles[1].audiences,
              (std::vector<std::pair<int32_t, bool>>{{1, false}, {2, false}}));
}

// Twenty audiences of "buy" events whose parameter "s" must match a pattern
// that backtracks without end on a long run of "a" and no match.
std::vector<std::shared_ptr<APMPBAudience>> costlyAudiences() {
    using namespace audience_test;
    std::vector<std::shared_ptr<APMPBAudience>> definitions;
    for (int i = 0; i < 20; ++i) {
        // IDs run from 1 to 20 and the pattern is the same in each, so one event faces twenty
        // costly searches.
        definitions.push_back(audience(
            i + 1, {eventFilter(0, "buy", {filter(nullptr, stringFilter(1, "(a+)+$"), "s")})}));
    }
    return definitions;
}

// Many events against costly server regular expressions in one pass: each
// event spends its own budget until the pass's budget is spent, after which
// the rest count as no match; the pass's spending is logged once.
TEST_F(BundlingTest, RegexWorkOfOneBundlingPassIsBounded) {
    using namespace audience_test;
    // Enough events to spend the pass budget if each one uses up its own, plus four that meet a
    // spent budget. With a ratio of 5, for example, 9 events would be written.
    constexpr int kEvents = kAPMRegexBudgetPerBundlingPass / kAPMRegexBudgetPerEvent + 4;
    work([&] { ASSERT_TRUE(engine->audience()->updateAudiences(costlyAudiences())); });
    // The final "!" prevents a match at the end of the text, so a backtracking search tries the
    // many ways to divide the 40 letters between the nested repeats.
    const std::string costly = std::string(40, 'a') + "!";
    // All events share one timestamp, and so one hour, which keeps them in a single run and a
    // single pass.
    for (int i = 0; i < kEvents; ++i) write("buy", now + 1, {{"s", Value(costly)}});
    APMMeasurement::monitor().clearLines();
    ASSERT_TRUE(bundleOnce());
    int timedOut = 0, passSpent = 0;
    for (const auto& line : APMMeasurement::monitor().lines()) {
        timedOut += line.messageCode == 9009;
        // The size is checked before the first context is read, and the whole condition adds 0 or
        // 1 to the count.
        passSpent += line.messageCode == 9012 && line.contexts.size() == 1 &&
                     line.contexts[0] == Value(kAPMRegexBudgetPerBundlingPass);
    }
    EXPECT_EQ(passSpent, 1);
    // A search that times out has used the full limit, so the pass budget can pay for no more of
    // them than this quotient.
    EXPECT_LE(timedOut, kAPMRegexBudgetPerBundlingPass / kAPMRegexTimeLimit);
    EXPECT_EQ(count("raw_events"), 0);
}

// Events of many past hours make many passes in one upload, each with a
// fresh pass budget: the upload as a whole still spends at most its own,
// counted in match steps, and every run is bundled all the same.
TEST_F(BundlingTest, RegexWorkOfOneUploadIsBounded) {
    using namespace audience_test;
    constexpr int kHours = 3;
    constexpr int kEventsPerHour = kAPMRegexBudgetPerBundlingPass / kAPMRegexBudgetPerEvent + 2;
    // Makes sure the test can fail: with pass budgets alone, three passes could spend more than
    // twice what an upload may, so staying under the bound below needs the upload's own budget.
    static_assert(kHours * kAPMRegexBudgetPerBundlingPass > 2 * kAPMRegexBudgetPerUpload);
    // Each search costs at most the time limit, and the last one may start
    // just before the budget is spent.
    work([&] { ASSERT_TRUE(engine->audience()->updateAudiences(costlyAudiences())); });
    const std::string costly = std::string(40, 'a') + "!";
    for (int hour = 0; hour < kHours; ++hour) {
        // The hours start at now - 10800, now - 7200 and now - 3600, oldest first. Each group lies
        // in an hour of its own and therefore makes its own run.
        for (int i = 0; i < kEventsPerHour; ++i)
            write("buy", now - 3600.0 * (kHours - hour), {{"s", Value(costly)}});
    }
    constexpr std::int32_t kMeter = std::numeric_limits<std::int32_t>::max();
    int made = 0;
    std::int32_t spent = 0;
    work([&] {
        // An outer budget too large to run out, used purely as a meter: what the upload spends is
        // read as the drop in its remainder. It must enclose the call on the worker queue, and it
        // relies on inner spending being charged to it as well.
        APMRegexBudgetScope meter(kMeter);
        made = engine->bundleRawEventsForUpload(100);
        spent = kMeter - meter.remaining();
    });
    EXPECT_EQ(made, kHours);
    EXPECT_LE(spent, kAPMRegexBudgetPerUpload + kAPMRegexTimeLimit);
    // Spending the budget stops the matching, not the bundling, so no event may be left behind.
    EXPECT_EQ(count("raw_events"), 0);
}

// Sampling drops events that lose the draw, except the first of a name on
// a day; a run sampled away entirely is deleted.
TEST_F(BundlingTest, Sampling) {
    // The fourth member of an event setting is the sampling rate, here 10. "plain" has none, so it
    // never takes part in the draw.
    configure({{"measurement.event_sampling_enabled", "1"}}, {{"sampled", {}, {}, 10}});
    APMMeasurement::setSamplingRandomForTesting([](uint32_t) { return 1u; });  // always lose
    write("sampled", now + 1);
    write("sampled", now + 2);
    write("plain", now + 3);
    ASSERT_EQ(bundleAll(), 1);
    auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    // Both "sampled" events lose the draw, but the first is the first of its name that day and
    // stays. It carries its rate in "_sr" and the reason it was kept in "_efs".
    ASSERT_EQ(bundles[0].names(), (std::vector<std::string>{"sampled", "plain"}));
    EXPECT_EQ(bundles[0].events[0].ints.at("_sr"), 10);
    EXPECT_EQ(bundles[0].events[0].ints.at("_efs"), 1);

    write("sampled", now + 4);
    APMMeasurement::monitor().clearLines();
    // The day's first "sampled" event is already used up, so this one is dropped and its run is
    // emptied: one run is handled and no bundle is added.
    EXPECT_EQ(bundleAll(), 1);
    EXPECT_TRUE(logged(23159));
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(count("raw_events"), 0);

    // A winning draw keeps the event with its rate.
    APMMeasurement::setSamplingRandomForTesting([](uint32_t) { return 0u; });
    write("sampled", now + 5);
    ASSERT_EQ(bundleAll(), 1);
    bundles = queued();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[1].events[0].ints.at("_sr"), 10);
    // Kept because it won the draw, not as the first of the day, so the mark is absent.
    EXPECT_FALSE(bundles[1].events[0].has("_efs"));
}

// A failing step rolls the whole bundle back: the raw events, aggregates,
// app metadata and daily counts stay as they were, and the run is tried
// again later.
TEST_F(BundlingTest, FailureRollsEverythingBack) {
    configure({}, {{"shop", {}, true}});
    write("shop", now + 1);
    // Makes the insert into the queue fail inside the database. Whatever bundling changed before
    // that step then has to be undone by the rollback.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_FALSE(bundleOnce());
    EXPECT_TRUE(logged(23115));
    EXPECT_EQ(count("raw_events"), 1);
    EXPECT_EQ(count("raw_events_metadata"), 1);
    // Writing the event already created the aggregate record, but the lifetime count rises at
    // bundling. It must therefore still be 0 here, and it becomes 1 after the successful retry.
    EXPECT_EQ(aggregates("shop")->lifetimeCount(), 0);
    EXPECT_EQ(counts().conversionsCount(), 0);
    std::optional<APMAppMetadata> metadata;
    work([&] { metadata = db().queryAppMetadata(); });
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->lastBundleIndex(), 0);

    exec("DROP TRIGGER refuse");
    EXPECT_EQ(bundleAll(), 1);
    ASSERT_EQ(queued().size(), 1u);
    // The failed attempt did not consume an index, so the retried run becomes the first bundle.
    EXPECT_EQ(queued()[0].index, 1);
    EXPECT_EQ(aggregates("shop")->lifetimeCount(), 1);
}

}  // namespace
