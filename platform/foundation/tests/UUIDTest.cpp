/*
 * Checks the text that randomUUIDString returns, both its shape and that repeated calls differ,
 * then scans the project's sources for printf-style formats that would build such text elsewhere.
 */
#include "platform/foundation/UUID.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>

#include "platform/testing/SourceFiles.h"

namespace {

TEST(UUIDTest, TextIsUpperCaseVersionFourWithTheStandardVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = randomUUIDString();
        ASSERT_EQ(text.size(), 36u) << text;
        for (std::size_t at = 0; at < text.size(); ++at) {
            // The 8-4-4-4-12 grouping puts hyphens at indexes 8, 13, 18 and 23.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ASSERT_EQ(text[at], '-') << text;
            } else {
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(text[at])) &&
                            !std::islower(static_cast<unsigned char>(text[at])))
                    << text;
            }
        }
        EXPECT_EQ(text[14], '4') << text;
        // The variant's top two bits are binary 10, which leaves 8, 9, A or B as the digit.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UUIDTest, NoOtherSourceFormatsAUUIDByHand) {
    // Eight hex digits, a hyphen, then four: the head of a UUID's text.
    const std::regex handWritten(R"(%08[a-z]*[xX]-%04)");
    std::string offenders;
    const auto scanned =
        sim::forEachProjectSource([&](const std::string& relative, const std::string& text) {
            if (std::regex_search(text, handWritten)) offenders += relative + " ";
        });
    // Without this floor, a scan that found no files would pass with an empty offenders list.
    EXPECT_GT(scanned, 100u);
    EXPECT_EQ(offenders, "");
}

}  // namespace
