// Keys chosen so that the standard library's fixed string hash gives every
// one the same value, against every map the service clients fill from
// outside data: none may put them in one bucket, so reading an answer of
// such keys stays linear. Work is counted (bucket sizes, probes), never
// timed. A map of text keys added to a client without the keyed hash fails
// the scan below.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/foundation/InsertionOrderedMap.h"
#include "platform/foundation/KeyedHash.h"
#include "platform/foundation/Value.h"
#include "platform/testing/SourceFiles.h"
#include "services/remoteconfig/DIROdadevOveredValue.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeys = 4000;

// The standard library's string hash is MurmurHash64A with a fixed seed; each
// 8-byte block's mixing is invertible, so a second block can be chosen that
// brings any first block to one common state. Keys of 16 bytes.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
std::uint64_t shiftMix(std::uint64_t v) {
    return v ^ (v >> 47);
}
std::uint64_t mixBlock(std::uint64_t block) {
    return shiftMix(block * kMul) * kMul;
}
std::uint64_t unmixBlock(std::uint64_t mixed) {
    const std::uint64_t inv = inverse(kMul);
    return shiftMix(mixed * inv) * inv;
}

std::vector<std::string> collidingKeys(std::size_t count) {
    const std::uint64_t inv = inverse(kMul);
    const std::uint64_t start = kSeed ^ (16 * kMul);
    const std::uint64_t target = 0x5eed;
    std::vector<std::string> keys;
    for (std::uint64_t i = 1; keys.size() < count; ++i) {
        const std::uint64_t first = i * 0x9e3779b97f4a7c15ULL;
        const std::uint64_t afterFirst = (start ^ mixBlock(first)) * kMul;
        const std::uint64_t second = unmixBlock((target * inv) ^ afterFirst);
        std::string key(16, '\0');
        std::memcpy(key.data(), &first, 8);
        std::memcpy(key.data() + 8, &second, 8);
        keys.push_back(std::move(key));
    }
    return keys;
}

const std::vector<std::string>& keys() {
    static const auto made = collidingKeys(kKeys);
    return made;
}

// The most keys sharing one bucket of a hash map holding them all.
template <class Map>
std::size_t largestBucket(Map& map) {
    for (const auto& key : keys()) map[key];
    std::size_t largest = 0;
    for (std::size_t b = 0; b < map.bucket_count(); ++b)
        largest = std::max(largest, map.bucket_size(b));
    return largest;
}

// Probes and comparisons per key of filling an insertion-ordered map and
// looking every key up again.
template <class Fill>
double stepsPerKey(Fill fill) {
    const auto before = insertion_ordered_map::steps;
    fill();
    return static_cast<double>(insertion_ordered_map::steps - before) / kKeys;
}

TEST(CollidingKeys, TheKeysReallyCollideUnderTheFixedHash) {
    const std::size_t first = std::hash<std::string>{}(keys().front());
    for (const auto& key : keys()) ASSERT_EQ(std::hash<std::string>{}(key), first);
    // The fault each map below would have: every key in one bucket.
    std::unordered_map<std::string, int> plain;
    EXPECT_EQ(largestBucket(plain), kKeys);
}

struct Row {
    const char* name;  // the client's map
    std::function<std::size_t()> largestBucket;
};

TEST(CollidingKeys, EveryMapFilledFromOutsideKeepsThemApart) {
    const Row rows[] = {
        {"remote config values by key",
         [] {
             RCNKeyedValues map;
             return largestBucket(map);
         }},
        {"remote config personalization and writes by key",
         [] {
             KeyedStringMap<Value> map;
             return largestBucket(map);
         }},
        {"names filled from outside",
         [] {
             KeyedStringSet set;
             for (const auto& key : keys()) set.insert(key);
             std::size_t largest = 0;
             for (std::size_t b = 0; b < set.bucket_count(); ++b)
                 largest = std::max(largest, set.bucket_size(b));
             return largest;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(row.largestBucket(), 12u);
    }
    static_assert(std::is_same_v<RCNKeyedValues::hasher, KeyedStringHash>);
}

// JSON objects (every answer's fields, entries and experiments), the
// measurement configuration's caches and every other insertion-ordered map.
TEST(CollidingKeys, InsertionOrderedMapsProbeAFewSlotsPerKey) {
    struct OrderedRow {
        const char* name;
        std::function<void()> fill;
    };
    const OrderedRow rows[] = {
        {"insertion-ordered map",
         [] {
             InsertionOrderedMap<int> map;
             for (const auto& key : keys()) map.set(key, 1);
             for (const auto& key : keys()) ASSERT_TRUE(map.find(key));
         }},
        {"dictionary of an answer",
         [] {
             Dictionary dictionary;
             for (const auto& key : keys()) dictionary.set(key, Value(1));
             for (const auto& key : keys()) ASSERT_TRUE(dictionary.find(key));
         }},
    };
    for (const OrderedRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(stepsPerKey(row.fill), 16.0);
    }
}

// A hash map of text keys in a service client takes the keyed hash.
TEST(CollidingKeys, NoClientFillsAMapOfTextKeysWithTheFixedHash) {
    const std::regex fixed(
        R"(unordered_(map|set|multimap|multiset)\s*<\s*std::(string|string_view)\b)");
    const std::size_t scanned =
        sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& text) {
            // The script engine's own tables are keyed by names in its programs.
            if (relative.rfind("script/", 0) == 0) return;
            EXPECT_FALSE(std::regex_search(text, fixed)) << relative;
        });
    EXPECT_GT(scanned, 100u);
}

}  // namespace
