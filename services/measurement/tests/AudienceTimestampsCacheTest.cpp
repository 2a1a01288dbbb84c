/*
 * Checks how match times are kept in memory while filters are evaluated.
 * APMAudienceTimestampsCache holds, per audience, one dynamic time for each filter and an
 * APMSequenceTimestampsCache for sequence filters. It is seeded from a stored result by
 * populateCachedTimestamps, then fed matches through addEvaluationTimestamp, and read back as
 * message entries that the helpers here turn into maps. Seeding has to come first for dynamic
 * times, whereas a sequence cache appears on first use.
 */
#include <gtest/gtest.h>

#include "services/measurement/APMAudienceTimestampsCache.h"
#include "services/measurement/tests/AudienceBuilders.h"
#include "services/measurement/tests/MeasurementTempHome.h"

namespace {

using namespace audience_test;

constexpr std::int32_t kAudience = 3;

// The constructor takes session-scoped, dynamic, sequence, while the braces in the tests list
// dynamic, sequence, session-scoped. Going through the named members keeps them straight, since
// swapped bools would still compile.
APMEventFilter eventStep(std::int32_t id, Switches s) {
    return APMEventFilter(kAudience, id, "buy", Data{1}, s.sessionScoped, s.dynamic, s.sequence);
}

APMPropertyFilter propertyStep(std::int32_t id, Switches s) {
    return APMPropertyFilter(kAudience, id, "level", Data{1}, s.sessionScoped, s.dynamic,
                             s.sequence);
}

// filter ID to timestamps, as the messages carry them.
using Dynamic = std::map<std::int32_t, std::int64_t>;
using Sequences = std::map<std::int32_t, std::vector<std::int64_t>>;

// What `read` takes from each entry, by filter ID; the entries must come
// sorted by it.
template <class Out, class Entry, class Read>
Out byFilterID(const std::vector<std::shared_ptr<Entry>>& list, Read read) {
    Out out;
    // Starting at -1 lets filter ID 0 pass. The comparison is strict, so a repeated ID fails as
    // well as a descending one.
    std::int32_t last = -1;
    for (const auto& entry : list) {
        const std::int32_t id = APMPBGetInt32(entry.get(), 0);
        EXPECT_GT(id, last) << "sorted by filter ID";
        last = id;
        out[id] = read(entry.get());
    }
    return out;
}

Dynamic dynamicOf(const std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>& list) {
    return byFilterID<Dynamic>(list, [](const auto* entry) { return APMPBGetInt64(entry, 1); });
}

Sequences sequencesOf(
    const std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>& list) {
    return byFilterID<Sequences>(list, [](const auto* entry) {
        std::vector<std::int64_t> values;
        const auto array = APMPBGetArray(entry, 1, kAPMPBNumberClass);
        for (const auto& v : array.value()) values.push_back(*v.value().asInt());
        return values;
    });
}

// A stored result carrying the given timestamps.
APMFilterResult stored(const Dynamic& dynamic, const Sequences& sequences) {
    auto data = APMPBResultData::make();
    // The value 1 marks filter 0 as evaluated and, written to field 1 as well, as matched. The
    // timestamps may name other filters, as these tests look at times alone.
    std::vector<APMPBObject> status{Value(1ull)};
    APMPBSetArray(data.get(), 0, status);
    APMPBSetArray(data.get(), 1, status);
    auto d = dynamicTimestamps(dynamic);
    auto s = sequenceTimestamps(sequences);
    APMPBSetArray(data.get(), 2, d);
    APMPBSetArray(data.get(), 3, s);
    return APMFilterResult(kAudience, data->protoBuffer(), std::nullopt);
}

class AudienceTimestampsCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { APMMeasurement::monitor().clearLines(); }
    MeasurementTempHome home;
    APMAudienceTimestampsCache cache;
};

TEST_F(AudienceTimestampsCacheTest, SeedingLoadsOnceAndOnlyTheLastSequenceStep) {
    // Sequence 4 is seeded with its last step, 3, and the empty sequence 5 produces no entry. This
    // is why a stored sequence in AudienceTest shrinks to its last step once it has passed through
    // a new cache.
    cache.populateCachedTimestamps(stored({{1, 50}, {0, 40}}, {{4, {1, 2, 3}}, {5, {}}}),
                                   kAudience);
    EXPECT_EQ(dynamicOf(cache.dynamicTimestampsForAudienceID(kAudience)),
              (Dynamic{{0, 40}, {1, 50}}));
    EXPECT_EQ(sequencesOf(*cache.sequenceTimestampsForAudienceID(kAudience)),
              (Sequences{{4, {3}}}));

    // The new matches make the repeated seeding visible: if it took effect, filter 1 would fall
    // from 60 to 10 and sequence 4 would lose its step 7.
    cache.addEvaluationTimestamp(60, eventStep(1, {true, false, false}));
    cache.addEvaluationTimestamp(7, eventStep(4, {false, true, false}));
    // A second seeding of the same audience changes nothing.
    cache.populateCachedTimestamps(stored({{1, 10}}, {{4, {1}}}), kAudience);
    EXPECT_EQ(dynamicOf(cache.dynamicTimestampsForAudienceID(kAudience)),
              (Dynamic{{0, 40}, {1, 60}}));
    EXPECT_EQ(sequencesOf(*cache.sequenceTimestampsForAudienceID(kAudience)),
              (Sequences{{4, {3, 7}}}));

    // No stored data: an empty map and an empty sequence cache.
    cache.populateCachedTimestamps(std::nullopt, 8);
    EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(8).empty());
    ASSERT_TRUE(cache.sequenceTimestampsForAudienceID(8));
    EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(8)->empty());
    // Audience 9 was never seeded and has no sequence cache at all, unlike audience 8, whose cache
    // exists but is empty.
    EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(9));
}

TEST_F(AudienceTimestampsCacheTest, DynamicTimestampsOnlyMoveForward) {
    struct Case {
        Switches switches;
        std::vector<double> matches;
        std::optional<std::int64_t> expected;  // nullopt: nothing recorded
        bool logsEarlier;
    };
    // A match must be later than the recorded time to replace it: 90 after 100 and a second 100
    // both leave 100 and log 6037. Fractions are cut, so 100.7 reads back as 100. A session-scoped
    // filter is recorded even when it is not dynamic, and a filter with no switch records nothing.
    const Case cases[] = {
        {{true, false, false}, {100, 90}, 100, true},
        {{true, false, false}, {100, 100}, 100, true},
        {{false, false, true}, {5.9, 100.7}, 100, false},
        {{false, false, false}, {100}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        APMMeasurement::monitor().clearLines();
        APMAudienceTimestampsCache fresh;
        fresh.populateCachedTimestamps(std::nullopt, kAudience);
        for (double t : c.matches) fresh.addEvaluationTimestamp(t, eventStep(2, c.switches));
        const Dynamic got = dynamicOf(fresh.dynamicTimestampsForAudienceID(kAudience));
        if (c.expected) {
            EXPECT_EQ(got, (Dynamic{{2, *c.expected}}));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(fresh.sequenceTimestampsForAudienceID(kAudience)->empty());
        }
        EXPECT_EQ(logged(6037), c.logsEarlier);
    }
    // An audience that was never seeded records no dynamic timestamp.
    APMAudienceTimestampsCache unseeded;
    // Here populateCachedTimestamps was skipped on purpose. The sequence tests below skip it too,
    // yet their times are kept.
    unseeded.addEvaluationTimestamp(5, eventStep(2, {true, false, false}));
    EXPECT_TRUE(unseeded.dynamicTimestampsForAudienceID(kAudience).empty());
}

TEST_F(AudienceTimestampsCacheTest, SequenceSteps) {
    struct Case {
        bool property;
        std::vector<double> matches;
        std::vector<std::int64_t> expected;
        long long logged;  // 0: none
    };
    // Event steps add up and read back as distinct whole seconds: 10.2 and 10.7 give a single 10.
    // An earlier step is logged with 42000 but still kept, in order, as {9, 10}. A property step
    // replaces the one before it, even when it is earlier: 7 then 5 leaves 5 and logs 42001.
    const Case cases[] = {
        {false, {10.2, 10.7}, {10}, 0},
        {false, {10.7, 9.0}, {9, 10}, 42000},
        {false, {1, 2, 2.5, 3}, {1, 2, 3}, 0},
        {true, {5, 7}, {7}, 0},
        {true, {7, 5}, {5}, 42001},
    };
    for (const auto& c : cases) {
        APMMeasurement::monitor().clearLines();
        APMAudienceTimestampsCache fresh;  // a sequence cache is made on first use
        for (double t : c.matches) {
            if (c.property) {
                fresh.addEvaluationTimestamp(t, propertyStep(6, {false, true, false}));
            } else {
                fresh.addEvaluationTimestamp(t, eventStep(6, {false, true, false}));
            }
        }
        EXPECT_EQ(sequencesOf(*fresh.sequenceTimestampsForAudienceID(kAudience)),
                  (Sequences{{6, c.expected}}));
        // Both codes are checked in every case, so an event must not log the property's code, nor
        // the other way round.
        EXPECT_EQ(logged(42000), c.logged == 42000);
        EXPECT_EQ(logged(42001), c.logged == 42001);
    }
}

TEST_F(AudienceTimestampsCacheTest, SequenceCacheOfOneAudience) {
    // Without an audience ID no cache is created, so the result has to be tested before use.
    EXPECT_FALSE(APMSequenceTimestampsCache::initWithAudienceID(std::nullopt));
    auto sequence = APMSequenceTimestampsCache::initWithAudienceID(kAudience);
    ASSERT_TRUE(sequence);
    EXPECT_EQ(sequence->audienceID(), kAudience);
    // A missing filter ID is ignored by both calls. Filter ID 0, used further down, is a real ID
    // and must not be taken for a missing one.
    sequence->addEventFilterTimestamp(3, std::nullopt);
    sequence->setUserPropertyTimestamp(3, std::nullopt);
    EXPECT_TRUE(sequence->sequenceFilterResultTimestamps().empty());
    sequence->addEventFilterTimestamp(9, 2);
    sequence->addEventFilterTimestamp(4, 2);
    sequence->setUserPropertyTimestamp(1, 0);
    // This accessor returns the steps as they arrived, 9 before 4, as doubles. Sorting shows up in
    // sequenceFilterResultTimestamps, where filter 0 also comes ahead of filter 2 although it was
    // added last.
    EXPECT_EQ(sequence->sequenceTimestampsForFilterID(2), (std::vector<double>{9, 4}));
    // An unknown filter gives no list at all, not an empty one.
    EXPECT_FALSE(sequence->sequenceTimestampsForFilterID(7));
    EXPECT_FALSE(sequence->sequenceTimestampsForFilterID(std::nullopt));
    // Read back by filter ID, each list ascending.
    EXPECT_EQ(sequencesOf(sequence->sequenceFilterResultTimestamps()),
              (Sequences{{0, {1}}, {2, {4, 9}}}));
}

}  // namespace
