/*
 * Compares two ways of serialising an event, through message objects and directly to bytes, and
 * checks how times in seconds become 64-bit milliseconds. Each case builds an event, takes its
 * message as the reference and requires identical bytes from the direct path.
 */
#include <gtest/gtest.h>

#include <limits>

#include "services/measurement/APMEvent.h"

namespace {

// The direct encoding must give exactly the bytes of the message objects.
TEST(EventEncodingTest, DirectBytesEqualTheMessageBytes) {
    // One character outside the Basic Multilingual Plane takes four UTF-8 bytes but two UTF-16
    // units, so a length prefix counted in anything but bytes would not match.
    const std::string astral = "\xF0\x9F\x98\x80";
    // Irregular items are deliberate: an empty string, a nested array, an empty dictionary and a
    // plain number among dictionaries. Both encoders must treat them alike.
    const Value items(Array{
        Value(Dictionary{{"item_id", astral}, {"price", 1.5}, {"quantity", 2}}),
        Value(Dictionary{{"item_name", ""}, {"nested", Value(Array{Value(Dictionary{})})}}),
        Value(Dictionary{}),
        Value(7),
    });
    // The integer -9007199254740993 is one step past 2^53 in magnitude, so a detour through double
    // would change it.
    struct Case {
        const char* name;
        bool isPublic;
        double timestamp, previous;
        APMRawParameters parameters;
    } cases[] = {
        {"_e", false, 1700000000.123, 0, {}},
        {"level_up",
         true,
         1700000000.9999,
         1699999999.5,
         {{"s", Value(astral + " text")},
          {"empty", Value("")},
          {"i", Value(-9007199254740993LL)},
          {"max", Value(std::numeric_limits<long long>::max())},
          {"d", Value(-0.125)},
          {"z", Value(0.0)}}},
        {"purchase",
         true,
         5,
         0,
         {{"items", items}, {"value", Value(9.99)}, {"currency", Value("EUR")}}},
        {"purchase", true, 5, 0, {{"items", Value(Array{})}}},
        {"_vs", false, 0.001, 0.0005, {{"_si", Value(-3)}, {"_sn", Value(astral)}}},
    };
    for (const auto& c : cases) {
        auto event = APMEvent::initWithOrigin("app", c.isPublic, c.name, c.timestamp, c.previous,
                                              c.parameters);
        ASSERT_TRUE(event) << c.name;
        auto proto = event->protoEvent();
        EXPECT_EQ(event->encodedProtoEvent(true), proto->protoBuffer()) << c.name;
        // The full bytes are compared first because clearing changes the message. Without field 1
        // it must equal the direct encoding made with false.
        APMPBClearField(proto.get(), 1);
        EXPECT_EQ(event->encodedProtoEvent(false), proto->protoBuffer()) << c.name;
    }
}

// Times beyond what 64 bits of milliseconds hold are held at the limits,
// in the message, in the direct bytes and for user properties alike.
TEST(EventEncodingTest, OutOfRangeTimesSaturate) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 1e17 seconds are 1e20 milliseconds, above the limit of about 9.2e18, so the maximum is
    // expected; 1700000000.5 fits and keeps its half second as 500.
    const struct {
        double seconds;
        std::int64_t millis;
    } cases[] = {
        {1e17, kMax}, {1e300, kMax}, {-1e17, kMin}, {-1e300, kMin}, {1700000000.5, 1700000000500},
    };
    constexpr std::int32_t kEventTimestamp = 2, kEventPrevious = 3, kAttributeTimestamp = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        auto event = APMEvent::initWithOrigin("app", true, "level_up", c.seconds, c.seconds, {});
        ASSERT_TRUE(event);
        auto proto = event->protoEvent();
        EXPECT_EQ(APMPBGetInt64(proto.get(), kEventTimestamp), c.millis);
        // A previous time is kept only when it is after 1970.
        EXPECT_EQ(APMPBGetInt64(proto.get(), kEventPrevious), c.seconds > 0 ? c.millis : 0);
        EXPECT_EQ(event->encodedProtoEvent(true), proto->protoBuffer());
        auto attribute =
            APMUserAttribute::initWithOrigin("app", "level", APMValue::initWithInt64(1), c.seconds);
        ASSERT_TRUE(attribute);
        EXPECT_EQ(APMPBGetInt64(attribute->protoUserAttribute().get(), kAttributeTimestamp),
                  c.millis);
    }
}

}  // namespace
