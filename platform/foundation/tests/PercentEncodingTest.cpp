#include "platform/foundation/PercentEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/SourceFiles.h"

namespace {

using namespace std::string_literals;

TEST(PercentEncodingTest, EachSetKeepsItsOwnCharactersAndEncodesTheRest) {
    struct Case {
        std::string text;
        std::string_view kept;
        std::string expected;
    };
    const Case cases[] = {
        {"", percent::kUnreserved, ""},
        {"AZaz09", "", "AZaz09"},
        {"a b", percent::kUnreserved, "a%20b"},
        // Every byte outside the set, including the kept ones of other sets.
        {"-._~", "", "%2D%2E%5F%7E"},
        {"-._~", percent::kUnreserved, "-._~"},
        {"a&b=c?d#e/f", percent::kUnreserved, "a%26b%3Dc%3Fd%23e%2Ff"},
        {"a&b=c?d#e/f", percent::kQuery, "a&b=c?d%23e/f"},
        {"a&b=c?d#e/f", percent::kPath, "a&b=c%3Fd%23e/f"},
        {"!$&'()*+,;=:@", percent::kPath, "!$&'()*+,;=:@"},
        {"%", percent::kQuery, "%25"},
        {"a.b/c-d", percent::kNameComponent, "a%2Eb%2Fc-d"},
        // Bytes above 0x7F are never letters, whatever the locale says.
        {"\xC3\xA9\xFF", percent::kQuery, "%C3%A9%FF"},
        // A NUL byte is encoded even when the kept set's view would match it.
        {"a\0b"s, std::string_view("-\0", 2), "a%00b"},
        {"\x01\x1F\x7F", percent::kPath, "%01%1F%7F"},
        {"[]{}|\\^`\"<> ", percent::kQuery, "%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E%20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent::encode(c.text, c.kept), c.expected) << c.text;
    }
}

TEST(PercentEncodingTest, EveryByteOutsideTheSetsRoundTripsAsTwoUpperCaseHexDigits) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string encoded = percent::encode(byte, percent::kUnreserved);
        const bool alphanumeric =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
        if (alphanumeric || percent::kUnreserved.find(static_cast<char>(b)) != std::string::npos) {
            EXPECT_EQ(encoded, byte) << b;
            continue;
        }
        ASSERT_EQ(encoded.size(), 3u) << b;
        EXPECT_EQ(encoded[0], '%');
        EXPECT_EQ(std::stoi(encoded.substr(1), nullptr, 16), b);
        char upper[3];
        std::snprintf(upper, sizeof upper, "%02X", b);
        EXPECT_EQ(encoded.substr(1), upper);
    }
}

// A percent-encoder written again somewhere else would drift from this one
// (its set, its case, its treatment of bytes above 0x7F), so the tree keeps
// just this one.
TEST(PercentEncodingTest, NoOtherSourceEncodesByHand) {
    // A '%' appended, then a byte's high nibble taken soon after; or a
    // formatted "%XX".
    const auto handWritten = [](const std::string& text) {
        if (text.find("\"%%%02X\"") != std::string::npos ||
            text.find("\"%%%02x\"") != std::string::npos)
            return true;
        for (const std::string append : {"+= '%'", "push_back('%')"}) {
            for (auto at = text.find(append); at != std::string::npos;
                 at = text.find(append, at + 1)) {
                const auto window = text.substr(at, 200);
                if (window.find(">> 4") != std::string::npos) return true;
            }
        }
        return false;
    };
    std::string offenders;
    const auto scanned =
        sim::forEachProjectSource([&](const std::string& relative, const std::string& text) {
            if (relative != "platform/foundation/PercentEncoding.cpp" && handWritten(text))
                offenders += relative + " ";
        });
    EXPECT_GT(scanned, 100u);
    EXPECT_EQ(offenders, "");
}

}  // namespace
