/*
 * Runs the event sampler over a database, a parsed config and scripted random draws, then checks
 * which events survive, what parameters they gain, what state is stored and which codes are
 * logged. Tests that sample call open() first, which builds these objects and empties the draw
 * script, and only then store rows or fill draws. The sampler combines an event name's stored row
 * with its configured rate and a draw, then writes the row back for the next bundle. Days are
 * counted in the account's time zone, five hours behind UTC.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEventSampler.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

constexpr const char* kAppID = "1:123:ios:abc";
// 2026-12-10 00:00 UTC; the account keeps UTC-5, where that day begins at 05:00 UTC.
constexpr std::int64_t kDec10 = 1796860800LL * 1000;
constexpr std::int64_t kHour = 3600LL * 1000;
// Whole days since 1970-01-01 on the account's clock. 1796860800 / 86400 is exactly 20797, but at
// that instant the account is still at 19:00 the day before, hence 20796 until 05:00 UTC.
constexpr std::int32_t kAccountDec9 = 20796;
constexpr std::int32_t kAccountDec10 = 20797;

using Params = std::vector<std::pair<std::string, std::int64_t>>;

// Describes an event for makeEvent(). Times are in milliseconds, and a previous of 0 leaves that
// field unset instead of storing zero.
struct EventShape {
    std::string name;
    std::int64_t timestamp;
    std::int64_t previous = 0;
    Params params = {};
};

// Message fields are addressed by index: 0 holds the parameters, 1 the name, 2 the timestamp and 3
// the previous timestamp. An empty name leaves field 1 unset, which is how the nameless event is
// built.
std::shared_ptr<APMPBEvent> makeEvent(const EventShape& shape) {
    auto event = APMPBEvent::make();
    if (!shape.name.empty()) APMPBSetString(event.get(), 1, Value(shape.name));
    APMPBSetInt64(event.get(), 2, shape.timestamp);
    if (shape.previous) APMPBSetInt64(event.get(), 3, shape.previous);
    std::vector<APMPBObject> params;
    for (const auto& [name, value] : shape.params) {
        auto param = APMPBEventParam::make();
        APMPBSetString(param.get(), 0, Value(name));
        APMPBSetInt64(param.get(), 2, value);
        params.emplace_back(param);
    }
    APMPBSetArray(event.get(), 0, params);
    return event;
}

// "name[p=1,q=2]" per event, in order.
std::vector<std::string> describe(const APMEventSampler::Events& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        std::string text = APMPBGetString(event.get(), 1).value_or("?") + "[";
        auto params = APMPBGetArray(event.get(), 0, APMPBEventParam::classObject());
        bool first = true;
        for (const auto& object : params.value_or(std::vector<APMPBObject>{})) {
            if (!first) text += ",";
            first = false;
            text += APMPBGetString(object.message().get(), 0).value_or("?") + "=" +
                    std::to_string(APMPBGetInt64(object.message().get(), 2));
        }
        out.push_back(text + "]");
    }
    return out;
}

// Rates apply by event name. The offset of -300 minutes is what the kAccountDec values rest on, so
// change them together.
std::shared_ptr<APMPBMeasurementConfig> makeConfig(
    bool samplingEnabled, const std::vector<std::pair<std::string, int>>& rates) {
    std::vector<measurement_config::EventSetting> events;
    for (const auto& [name, rate] : rates) events.push_back({name, {}, {}, rate});
    return measurement_config::makeConfig(
        kAppID,
        {{"measurement.event_sampling_enabled", samplingEnabled ? "1" : "0"},
         {"measurement.account.time_zone_offset_minutes", "-300"}},
        events);
}

// Stored sampling state of one name before the bundle is sampled.
struct Stored {
    std::string name;
    std::int32_t lastBundledDay = 0;
    std::optional<std::int64_t> complexEventID = std::nullopt;
};

// Expected stored sampling state afterwards.
struct After {
    std::string name;
    std::int32_t lastBundledDay;
    std::int32_t lastSamplingRate;
    bool exempt;
    std::optional<std::int64_t> complexEventID;
};

class EventSamplerTest : public ::testing::Test {
  protected:
    void SetUp() override { APMMeasurement::monitor().clearLines(); }
    // The monitor is shared between tests, so debug mode left on would stop sampling in the next
    // one.
    void TearDown() override { APMMeasurement::monitor().setDebugModeEnabled(false); }

    // Empties the draw script, so fill draws after this call, not before. A new file name per case
    // keeps the rows of one case out of the next.
    void open(const std::string& file, bool samplingEnabled = true) {
        database = APMDatabase::initWithDatabaseName(file, nullptr);
        ASSERT_TRUE(database);
        config = APMRemoteConfig::initWithAppID(kAppID, database.get());
        ASSERT_TRUE(config);
        // A rate of 10 samples, while 1, 0 and -4 must pass without a draw. The name "plain" in
        // the cases is not listed and so has no rate.
        config->parseRemoteConfigFromMeasurementConfig(*makeConfig(
            samplingEnabled, {{"sampled", 10}, {"one", 1}, {"zero", 0}, {"negative", -4}}));
        draws.clear();
        bounds.clear();
        // The sampler gets its random numbers here. The function records the requested bound and
        // hands out the scripted draws from the front; a draw beyond the script fails the test and
        // answers 0, which counts as a win.
        sampler = std::make_unique<APMEventSampler>(*database, config, APMMeasurement::monitor(),
                                                    [this](std::uint32_t bound) {
                                                        bounds.push_back(bound);
                                                        if (draws.empty()) {
                                                            ADD_FAILURE() << "unexpected draw";
                                                            return 0u;
                                                        }
                                                        const std::uint32_t draw = draws.front();
                                                        draws.erase(draws.begin());
                                                        return draw;
                                                    });
    }
    void store(const Stored& stored) {
        auto aggregates = APMEventAggregates::initWithName(stored.name, 1, 0, 0, 0);
        ASSERT_TRUE(aggregates);
        aggregates->setLastBundledDay(stored.lastBundledDay);
        aggregates->setLastSampledComplexEventID(stored.complexEventID);
        ASSERT_TRUE(database->updateEventAggregates(*aggregates));
    }
    int count(long long code) { return static_cast<int>(measurement_test::loggedCount(code)); }

    MeasurementTempHome home;
    std::unique_ptr<APMDatabase> database;
    std::shared_ptr<APMRemoteConfig> config;
    std::unique_ptr<APMEventSampler> sampler;
    std::vector<std::uint32_t> draws;
    // Bounds asked for since open(), one per draw, so the size also tells how many draws were
    // made.
    std::vector<std::uint32_t> bounds;
};

TEST_F(EventSamplerTest, SamplesEachNameByItsRateAndDay) {
    struct Case {
        const char* what;
        std::vector<Stored> stored;
        std::vector<EventShape> events;
        // Must be used up exactly: a leftover fails the check after sampling, and a draw too many
        // fails in the sampler's draw function.
        std::vector<std::uint32_t> draws;
        std::vector<std::string> kept;
        std::vector<After> after;
        std::vector<long long> logged;
    };
    // Noon UTC is 07:00 for the account, December 10 on both clocks. Only the 03:00 UTC event
    // depends on the offset: it is 22:00 on December 9, already bundled, so draw 5 drops it and
    // stores _eid 1. The event at 06:00 UTC is 01:00 on a new day, so the same draw keeps it.
    const std::int64_t dec10noon = kDec10 + 12 * kHour;
    // At rate 10 a draw of 0 wins and adds _sr=10, while 1, 3, 5 and 7 lose. The first event of an
    // account day is kept even on a lost draw and gets _efs=1, yet it still uses up a draw. A
    // dropped event leaves its _eid in the row; a won draw clears the stored one, 77 in the second
    // case.
    const Case cases[] = {
        {"the first of the day is kept and marked whatever the draw",
         {},
         {{"sampled", dec10noon, dec10noon - 24 * kHour}},
         {7},
         {"sampled[_sr=10,_efs=1]"},
         {{"sampled", kAccountDec10, 10, true, std::nullopt}},
         {}},
        {"a won draw keeps the event with its rate and forgets the complex event",
         {{"sampled", kAccountDec10, 77}},
         {{"sampled", dec10noon}},
         {0},
         {"sampled[_sr=10]"},
         {{"sampled", kAccountDec10, 10, false, std::nullopt}},
         {}},
        {"a lost draw later that day drops the event and keeps its complex event",
         {{"sampled", kAccountDec10}},
         {{"sampled", dec10noon, 0, {{"_eid", 42}}}},
         {3},
         {},
         {{"sampled", kAccountDec10, 10, false, 42}},
         {}},
        {"the second of a bundle on one day needs a won draw",
         {},
         {{"sampled", dec10noon, dec10noon - 48 * kHour}, {"sampled", dec10noon + 1000}},
         {1, 1},
         {"sampled[_sr=10,_efs=1]"},
         {{"sampled", kAccountDec10, 10, true, std::nullopt}},
         {}},
        {"the second of a bundle wins",
         {},
         {{"sampled", dec10noon, dec10noon - 48 * kHour}, {"sampled", dec10noon + 1000}},
         {1, 0},
         {"sampled[_sr=10,_efs=1]", "sampled[_sr=10]"},
         {{"sampled", kAccountDec10, 10, true, std::nullopt}},
         {}},
        {"the account's day, not UTC's: 03:00 UTC is still yesterday",
         {{"sampled", kAccountDec9}},
         {{"sampled", kDec10 + 3 * kHour, 0, {{"_eid", 1}}},
          {"sampled", kDec10 + 6 * kHour, 0, {{"_eid", 2}}}},
         {5, 5},
         {"sampled[_eid=2,_sr=10,_efs=1]"},
         {{"sampled", kAccountDec10, 10, true, 1}},
         {}},
        {"rates of one or less are never sampled and say so per event",
         {},
         {{"one", dec10noon}, {"zero", dec10noon}, {"negative", dec10noon}, {"one", dec10noon}},
         {},
         {"one[]", "zero[]", "negative[]", "one[]"},
         {{"one", kAccountDec10, 1, false, std::nullopt}},
         {23154, 23154, 23154, 23154}},
        {"a name without a rate passes untouched",
         {},
         {{"plain", dec10noon}},
         {},
         {"plain[]"},
         {{"plain", kAccountDec10, 1, false, std::nullopt}},
         {}},
        {"an event carrying its own rate keeps it",
         {{"sampled", kAccountDec10}},
         {{"sampled", dec10noon, 0, {{"_sr", 3}}}},
         {0},
         {"sampled[_sr=3]"},
         {{"sampled", kAccountDec10, 10, false, std::nullopt}},
         {23156}},
        {"an event without a name is dropped",
         {},
         {{"", dec10noon}, {"plain", dec10noon}},
         {},
         {"plain[]"},
         {},
         {23155}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open("sampling-" + std::to_string(index++) + ".sql");
        for (const auto& stored : c.stored) store(stored);
        draws = c.draws;
        // Cleared after the setup, so that lines logged while opening, parsing the config or
        // storing rows do not count.
        APMMeasurement::monitor().clearLines();
        APMEventSampler::Events events;
        for (const auto& shape : c.events) events.push_back(makeEvent(shape));
        auto kept = sampler->sampleEvents(events);
        ASSERT_TRUE(kept);
        EXPECT_EQ(describe(*kept), c.kept);
        EXPECT_TRUE(draws.empty()) << "draws left over";
        // The rate of "sampled" is passed as the bound. No other name in the cases draws, so this
        // loop may have nothing to check.
        for (std::uint32_t bound : bounds) EXPECT_EQ(bound, 10u);
        for (const auto& after : c.after) {
            auto aggregates = database->eventAggregatesWithName(after.name);
            ASSERT_TRUE(aggregates) << after.name;
            EXPECT_EQ(aggregates->lastBundledDay(), after.lastBundledDay) << after.name;
            EXPECT_EQ(aggregates->lastSamplingRate(), after.lastSamplingRate) << after.name;
            EXPECT_EQ(aggregates->lastExemptFromSampling(), after.exempt) << after.name;
            EXPECT_EQ(aggregates->lastSampledComplexEventID(), after.complexEventID) << after.name;
        }
        // All three codes are counted in each case, so an unexpected line fails too: its expected
        // count is 0.
        for (long long code : {23154LL, 23155LL, 23156LL}) {
            int expected = 0;
            for (long long logged : c.logged) expected += logged == code;
            EXPECT_EQ(count(code), expected) << code;
        }
    }
}

TEST_F(EventSamplerTest, DayNumbersTruncateInTheAccountsZone) {
    // The offset is added before dividing into days: 23:00 UTC on December 9 plus two hours
    // already falls on 20797. An hour before 1970 is about -0.04 days, which truncates to 0 where
    // rounding down would give -1. Results beyond 32 bits are held at the limits instead of
    // overflowing.
    struct Case {
        double seconds;
        int offsetMinutes;
        std::int32_t day;
    } cases[] = {
        {1796860800 + 3 * 3600, -300, kAccountDec9},
        {1796860800 + 6 * 3600, -300, kAccountDec10},
        {1796860800 - 3600, 120, kAccountDec10},
        {-3600, 0, 0},  // toward zero, not down
        {1e300, 0, INT32_MAX},
        {-1e300, 0, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(APMEventSampler::dayNumber(c.seconds, c.offsetMinutes), c.day) << c.seconds;
    }
}

// Goes through sampleBundleEvents(), which decides whether to sample at all; the table of rates
// and days calls sampleEvents() directly.
TEST_F(EventSamplerTest, BundlingBypassesSamplingInDebugModeOrWhenSwitchedOff) {
    struct Case {
        const char* what;
        bool enabled;
        bool debug;
        bool sampled;
    } cases[] = {
        {"sampling on", true, false, true},
        {"debug mode", true, true, false},
        {"sampling off", false, false, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open("bypass-" + std::to_string(index++) + ".sql", c.enabled);
        // The row says this day was already bundled, so the event has no first-of-day exemption
        // and the losing draw 4 really drops it.
        store({"sampled", kAccountDec10});
        APMMeasurement::monitor().setDebugModeEnabled(c.debug);
        if (c.sampled) draws = {4};
        auto kept = sampler->sampleBundleEvents({makeEvent({"sampled", kDec10 + 12 * kHour})});
        ASSERT_TRUE(kept);
        EXPECT_EQ(describe(*kept),
                  c.sampled ? std::vector<std::string>{} : std::vector<std::string>{"sampled[]"});
        EXPECT_EQ(bounds.size(), c.sampled ? 1u : 0u);
        EXPECT_EQ(database->eventAggregatesWithName("sampled")->lastSamplingRate(),
                  c.sampled ? 10 : 1);
    }
}

// The two statements break different steps: without the table the row cannot be read, while the
// trigger leaves reading intact and aborts the write.
TEST_F(EventSamplerTest, DatabaseFailuresAnswerNil) {
    struct Case {
        const char* what;
        const char* sql;
        long long code;
    } cases[] = {
        {"aggregates unreadable", "DROP TABLE events", 23157},
        {"aggregates unwritable",
         "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'full'); END",
         23152},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open("failing-" + std::to_string(index++) + ".sql");
        // Has to come before the SQL, since it writes to the table that is about to fail.
        store({"sampled", kAccountDec10});
        ASSERT_TRUE(database->store().executeSQL(c.sql));
        APMMeasurement::monitor().clearLines();
        // Gives the sampler a winning draw should it get that far. The test does not require the
        // draw to be used, so the script is emptied at the end.
        draws = {0};
        NSError error;
        EXPECT_FALSE(sampler->sampleEvents({makeEvent({"sampled", kDec10 + 12 * kHour})}, &error));
        EXPECT_EQ(count(c.code), 1);
        EXPECT_FALSE(error.domain.empty());
        draws.clear();
    }
}

}  // namespace
