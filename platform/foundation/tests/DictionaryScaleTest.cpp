// Dictionaries built from outside data may hold a great many keys: every
// operation must cost the same at any size, in any order, and the order of
// insertion must hold through it all. The work is counted, not timed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace {

constexpr int kKeys = 100000;
// Work per operation that any size must stay under: an index probe or two,
// and a share of the occasional squeeze or rebuild.
constexpr double kMaxStepsPerOperation = 24;

std::string keyOf(int i) {
    return "key" + std::to_string(i);
}

std::vector<int> removalOrder(const std::string& name) {
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[static_cast<std::size_t>(i)] = i;
    if (name == "newest first") {
        std::reverse(order.begin(), order.end());
    } else if (name == "every other, then the rest") {
        std::stable_partition(order.begin(), order.end(), [](int i) { return i % 2 == 0; });
    } else if (name == "from the middle outwards") {
        std::sort(order.begin(), order.end(), [](int a, int b) {
            const int da = std::abs(2 * a - kKeys), db = std::abs(2 * b - kKeys);
            return da != db ? da < db : a < b;
        });
    } else if (name == "shuffled") {
        std::mt19937 random(47);
        std::shuffle(order.begin(), order.end(), random);
    }
    return order;
}

// The keys still present, in insertion order, given which were removed.
std::vector<std::string> remainingKeys(const std::vector<bool>& removed) {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i)
        if (!removed[static_cast<std::size_t>(i)]) keys.push_back(keyOf(i));
    return keys;
}

class DictionaryScaleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DictionaryScaleTest, FillLookUpAndRemoveCostTheSameAtAnySize) {
    const std::vector<int> order = removalOrder(GetParam());
    Dictionary d;
    const std::uint64_t before = insertion_ordered_map::steps;
    std::uint64_t operations = 0;

    // Checked on the way too, so that a quadratic map fails at once.
    auto checkWork = [&] {
        return static_cast<double>(insertion_ordered_map::steps - before) /
                   static_cast<double>(operations) <
               kMaxStepsPerOperation;
    };
    for (int i = 0; i < kKeys; ++i, ++operations) {
        d.set(keyOf(i), i);
        if (i % 1000 == 999) {
            ASSERT_TRUE(checkWork()) << "after " << i << " keys";
        }
    }
    for (int i = 0; i < kKeys; i += 7, ++operations) d.set(keyOf(i), -i);  // keeps its place
    for (int i = 0; i < kKeys; ++i, operations += 2) {
        const Value* found = d.find(keyOf(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(*found, Value(i % 7 == 0 ? -i : i));
        EXPECT_FALSE(d.contains("absent" + std::to_string(i)));
    }

    std::vector<bool> removed(kKeys, false);
    for (std::size_t n = 0; n < order.size(); ++n, operations += 2) {
        const int i = order[n];
        ASSERT_TRUE(d.remove(keyOf(i))) << i;
        removed[static_cast<std::size_t>(i)] = true;
        if (n % 1000 == 999) {
            ASSERT_TRUE(checkWork()) << "after " << n << " removals";
        }
        // A look-up of a key removed before, and of one still there.
        EXPECT_FALSE(d.contains(keyOf(order[n / 2])));
        if (n + 1 < order.size()) {
            EXPECT_TRUE(d.contains(keyOf(order[n + 1])));
        }
        if (n + 1 == order.size() / 2) {
            EXPECT_EQ(d.keys(), remainingKeys(removed));
            // A key removed and set again goes last.
            d.set(keyOf(i), i);
            removed[static_cast<std::size_t>(i)] = false;
            std::vector<std::string> expected = remainingKeys(removed);
            expected.erase(std::find(expected.begin(), expected.end(), keyOf(i)));
            expected.push_back(keyOf(i));
            EXPECT_EQ(d.keys(), expected);
            ASSERT_TRUE(d.remove(keyOf(i)));
            removed[static_cast<std::size_t>(i)] = true;
            operations += 2;
        }
    }
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.begin(), d.end());
    const double perOperation =
        static_cast<double>(insertion_ordered_map::steps - before) / static_cast<double>(operations);
    EXPECT_LT(perOperation, kMaxStepsPerOperation) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(RemovalOrders, DictionaryScaleTest,
                         ::testing::Values("oldest first", "newest first",
                                           "every other, then the rest",
                                           "from the middle outwards", "shuffled"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                                 '_');
                             return name;
                         });

// Used as a queue: the oldest entry is read and removed, one after another.
TEST(DictionaryScale, TakingTheFirstEntryRepeatedlyCostsTheSameAtAnySize) {
    Dictionary d;
    for (int i = 0; i < kKeys; ++i) d.set(keyOf(i), i);
    const std::uint64_t before = insertion_ordered_map::steps;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_NE(d.begin(), d.end());
        ASSERT_EQ(d.begin()->first, keyOf(i));
        ASSERT_TRUE(d.remove(d.begin()->first));
        if (i % 1000 == 999) {
            ASSERT_LT(static_cast<double>(insertion_ordered_map::steps - before) / (i + 1),
                      kMaxStepsPerOperation)
                << "after " << i << " removals";
        }
    }
    EXPECT_TRUE(d.empty());
}

// Copies are independent and equal, whatever holes the original holds.
TEST(DictionaryScale, CopiesOfADictionaryWithHolesStayWhole) {
    Dictionary d;
    for (int i = 0; i < 1000; ++i) d.set(keyOf(i), i);
    for (int i = 0; i < 1000; i += 3) d.remove(keyOf(i));
    Dictionary copy = d;
    EXPECT_EQ(copy, d);
    EXPECT_EQ(copy.keys(), d.keys());
    copy.remove(keyOf(1));
    copy.set(keyOf(0), 0);
    EXPECT_TRUE(d.contains(keyOf(1)));
    EXPECT_FALSE(d.contains(keyOf(0)));
    EXPECT_EQ(copy.keys().back(), keyOf(0));
    for (int i = 2; i < 1000; ++i) EXPECT_EQ(copy.contains(keyOf(i)), i % 3 != 0) << i;
}

}  // namespace
