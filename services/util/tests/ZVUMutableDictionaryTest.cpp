/*
 * Checks a string-keyed map that keeps its entries in insertion order and takes writes from
 * several threads. The tests write through the plain setter, the subscript setter and the bulk
 * call, then compare the whole of dictionary() for order and objectForKey() for look-ups, as the
 * two could drift apart after removals. A null value depends on the path: the subscript setter
 * removes the key, while setObject ignores the call.
 */
#include "services/util/ZVUMutableDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ZVUMutableDictionaryTest, ReadsSeeEarlierWritesAndSnapshotsStayPut) {
    ZVUMutableDictionary map;
    map.setObject("v", "k");
    EXPECT_EQ(map.objectForKey("k"), PRMValue("v"));
    auto snapshot = map.dictionary();
    map.setObjectForKeyedSubscript(2, "other");
    // The snapshot was taken before "other" was added, so it still has one entry while the map has
    // two.
    EXPECT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(map.count(), 2u);
    map.setObjectForKeyedSubscript(nullptr, "k");
    map.setObject(nullptr, "other");  // ignored
    EXPECT_EQ(map.count(), 1u);
    EXPECT_TRUE(map.objectForKeyedSubscript("k").isNil());
    map.removeAllObjects();
    EXPECT_EQ(map.count(), 0u);
}

// Keys are found through an index: removing from the middle, replacing and
// adding in bulk keep every key's value and the insertion order.
TEST(ZVUMutableDictionaryTest, RemovalsAndBulkWritesKeepOrderAndLookUps) {
    ZVUMutableDictionary map;
    for (int i = 0; i < 6; ++i) map.setObject(i, "k" + std::to_string(i));
    map.removeObjectForKey("k1");
    map.setObjectForKeyedSubscript(nullptr, "k3");
    map.removeObjectForKey("absent");
    map.setObject(40, "k4");
    // The entries are applied in order. k0 becomes 10 in its old place, k6 is added as 6 and then
    // replaced by 66 without moving, and k7 leaves no entry because its value is nil. Likewise k4,
    // set to 40 earlier, stays between k2 and k5.
    map.addEntries({{"k0", PRMValue(10)}, {"k6", PRMValue(6)}, {"k7", PRMValue()}, {"k6", 66}});
    const std::vector<std::pair<std::string, PRMValue>> expected = {
        {"k0", 10}, {"k2", 2}, {"k4", 40}, {"k5", 5}, {"k6", 66}};
    EXPECT_EQ(map.dictionary(), expected);
    for (const auto& [key, value] : expected) EXPECT_EQ(map.objectForKey(key), value) << key;
    for (const char* gone : {"k1", "k3", "k7"}) EXPECT_TRUE(map.objectForKey(gone).isNil());
    map.removeAllObjects();
    EXPECT_TRUE(map.objectForKey("k0").isNil());
    // k0 was in the map before it was cleared. An index entry left behind would pass for an
    // existing key here, and the count would not come to 1.
    map.setObject(1, "k0");
    EXPECT_EQ(map.count(), 1u);
}

// Emptied in any order at a large size, the map keeps every remaining key
// findable and in insertion order. (The shared ordered map's work per
// operation is counted by the foundation's tests.)
TEST(ZVUMutableDictionaryTest, LargeMapsEmptiedInAnyOrderKeepOrderAndLookUps) {
    constexpr int kKeys = 100000;
    auto key = [](int i) { return "k" + std::to_string(i); };
    struct Order {
        const char* name;
        std::function<void(std::vector<int>&)> arrange;
    };
    const Order orders[] = {
        {"oldest first", [](std::vector<int>&) {}},
        {"newest first", [](std::vector<int>& o) { std::reverse(o.begin(), o.end()); }},
        {"every other first",
         [](std::vector<int>& o) {
             // Moves the odd numbers to the front and keeps each group in order: 1, 3, 5 and so
             // on, then 0, 2, 4. The first half of the removals therefore takes out each second
             // key.
             std::stable_partition(o.begin(), o.end(), [](int i) { return i % 2 == 1; });
         }},
        {"shuffled",
         [](std::vector<int>& o) {
             // The fixed seed repeats the same order on each run with the same standard library,
             // so a failure can be reproduced.
             std::mt19937 random(7);
             std::shuffle(o.begin(), o.end(), random);
         }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        ZVUMutableDictionary map;
        std::vector<std::pair<std::string, PRMValue>> bulk;
        // k0 to k49999 go in as one bulk write and the rest one by one, so the order has to carry
        // on across both ways of adding.
        for (int i = 0; i < kKeys / 2; ++i) bulk.emplace_back(key(i), i);
        map.addEntries(std::move(bulk));
        for (int i = kKeys / 2; i < kKeys; ++i) map.setObject(i, key(i));
        ASSERT_EQ(map.count(), static_cast<std::size_t>(kKeys));
        std::vector<int> removal(kKeys);
        for (int i = 0; i < kKeys; ++i) removal[static_cast<std::size_t>(i)] = i;
        order.arrange(removal);
        std::vector<bool> removed(kKeys, false);
        // Only the first 50000 removals happen here, which leaves a half-empty map to check. The
        // other half goes later, through the subscript setter.
        for (int n = 0; n < kKeys / 2; ++n) {
            const int i = removal[static_cast<std::size_t>(n)];
            map.removeObjectForKey(key(i));
            removed[static_cast<std::size_t>(i)] = true;
        }
        std::vector<std::pair<std::string, PRMValue>> expected;
        // Keys were added in ascending order, so the survivors must be ascending too, whatever
        // order the others were removed in.
        for (int i = 0; i < kKeys; ++i)
            if (!removed[static_cast<std::size_t>(i)]) expected.emplace_back(key(i), i);
        ASSERT_EQ(map.dictionary(), expected);
        // Steps of 997 sample 101 keys. The step is odd, so the samples alternate between odd and
        // even keys and meet both removed and kept ones when the odd keys went first.
        for (int i = 0; i < kKeys; i += 997)
            EXPECT_EQ(map.objectForKey(key(i)),
                      removed[static_cast<std::size_t>(i)] ? PRMValue() : PRMValue(i))
                << i;
        for (int n = kKeys / 2; n < kKeys; ++n)
            map.setObjectForKeyedSubscript(nullptr, key(removal[static_cast<std::size_t>(n)]));
        EXPECT_EQ(map.count(), 0u);
    }
}

TEST(ZVUMutableDictionaryTest, ConcurrentWritersLoseNothing) {
    auto map = std::make_shared<ZVUMutableDictionary>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([map, t] {
            // The thread number is part of the key, so no two threads write the same one. 8
            // threads with 100 keys each must give 800, and any lost insertion would lower the
            // count.
            for (int i = 0; i < 100; ++i)
                map->setObject(i, std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(map->count(), 800u);
}

}  // namespace
