// Substring search: text whose characters canonical equivalence cannot
// tell from code units is searched as code units, with the same results as
// the canonical search and at the cost of a plain scan.

#include <gtest/gtest.h>
#include <unicode/ubrk.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "services/script/tests/ScriptTestSupport.h"

namespace {

using script_test::run;

// Canonical search by its definition: the first or last stretch of whole
// graphemes (a carriage return and a line feed each one of their own) whose
// canonical decomposition is the pattern's, tried one by one.
int canonicalSearch(const APMPString& text, const APMPString& pattern, bool last,
                    std::size_t from = 0) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    auto decompose = [&](const APMPString& piece) {
        UChar out[256];
        int32_t length = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(piece.data()),
                                          static_cast<int32_t>(piece.size()), out, 256, &status);
        return APMPString(reinterpret_cast<const char16_t*>(out), static_cast<std::size_t>(length));
    };
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> graphemes(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                  static_cast<int32_t>(text.size()), &status),
        ubrk_close);
    std::vector<std::size_t> boundaries;
    for (int32_t at = ubrk_first(graphemes.get()); at != UBRK_DONE; at = ubrk_next(graphemes.get()))
        boundaries.push_back(static_cast<std::size_t>(at));
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i - 1] == u'\r' && text[i] == u'\n') boundaries.push_back(i);
    std::sort(boundaries.begin(), boundaries.end());
    EXPECT_TRUE(U_SUCCESS(status));
    const APMPString wanted = decompose(pattern);
    int found = -1;
    for (std::size_t i : boundaries) {
        if (i < from) continue;
        for (std::size_t j : boundaries) {
            if (j <= i || pattern.empty() || decompose(text.substr(i, j - i)) != wanted) continue;
            found = static_cast<int>(i);
            if (!last) return found;
        }
    }
    return found;
}

double runtimeSearch(const APMPString& text, const APMPString& pattern, const char* method,
                     std::optional<double> from = std::nullopt) {
    APMPScopeRef scope = APMPScope::make();
    APMPErrorSlot error;
    APMPValueList arguments{APMPStringValue::make(pattern)};
    if (from) arguments.push_back(APMPNumberValue::make(*from));
    APMPValueRef result =
        APMPStringValue::make(text)->applyWithName(APMPUTF16(method), arguments, scope, error);
    EXPECT_FALSE(error);
    return result->doubleValueOrError(error);
}

TEST(ScriptStringSearchTest, FindsWhatTheCanonicalSearchFinds) {
    // Letters of many scripts, which are searched as code units, among
    // characters that are not: combining marks, a precomposed syllable,
    // letters in contractions, joiners, a variation selector, a
    // supplementary character, a pictograph that a joiner binds to the one
    // before it and a mark that binds to the character after it.
    const APMPString pool[] = {
        u"a",          u"b",      u"\u00e9", u" ",      u".",      u"\u0430", u"\u0431", u"\u03b1",
        u"\u4e00",     u"\u4e8c", u"\u05d0", u"\u0628", u"\u0438", u"\u20ac", u"\u0301", u"\u0327",
        u"e\u0301",    u"\uac00", u"\u1100", u"\u1161", u"\u0e40", u"\u0e01", u"\u200d", u"\ufe0f",
        u"\U0001F600", u"\u0915", u"\u093c", u"\u0958", u"\u212b", u"\u00c5", u"\u30ab", u"\u30fc",
        u"\t",         u"\ufdd1", u"\r",     u"\n",     u"\u2764", u"\u0600",
    };
    std::mt19937 random(35);
    auto pick = [&] { return pool[random() % std::size(pool)]; };
    for (int i = 0; i < 3000; ++i) {
        APMPString text, pattern;
        // Texts long enough that a pattern is found far from what is not
        // plain, on either side.
        for (std::size_t k = 1 + random() % 12; k > 0; --k) text += pick();
        if (random() % 2) {
            std::size_t from = random() % text.size();
            pattern = text.substr(from, 1 + random() % 3);
        } else {
            for (std::size_t k = 1 + random() % 2; k > 0; --k) pattern += pick();
        }
        ASSERT_EQ(runtimeSearch(text, pattern, "indexOf"), canonicalSearch(text, pattern, false))
            << APMPUTF8(text) << " / " << APMPUTF8(pattern);
        ASSERT_EQ(runtimeSearch(text, pattern, "lastIndexOf"), canonicalSearch(text, pattern, true))
            << APMPUTF8(text) << " / " << APMPUTF8(pattern);
        std::size_t from = random() % (text.size() + 1);
        ASSERT_EQ(runtimeSearch(text, pattern, "indexOf", static_cast<double>(from)),
                  canonicalSearch(text, pattern, false, from))
            << APMPUTF8(text) << " / " << APMPUTF8(pattern) << " from " << from;
    }
}

// A Thai or Lao prevowel stays a character of its own: the consonant after
// it is found, alone and beside text that goes through the collator.
TEST(ScriptStringSearchTest, PrevowelsDoNotHideTheirConsonants) {
    struct Case {
        APMPString text, pattern;
        const char* method;
        double expected;
    };
    const Case cases[] = {
        {u"\u0e40\u0e01", u"\u0e01", "indexOf", 1},
        {u"\u0e40\u0e01", u"\u0e40", "indexOf", 0},
        {u"\u0e40\u0e01\u0e40\u0e01", u"\u0e01", "lastIndexOf", 3},
        {u"\u0ec0\u0e81", u"\u0e81", "indexOf", 1},
        {u"caf\u00e9 \u0e40\u0e01", u"\u0e01", "indexOf", 6},
        {u"caf\u00e9 \u0e40\u0e01", u"e\u0301", "indexOf", 3},
        {u"\u0e40\u0e01 cafe\u0301", u"\u00e9", "lastIndexOf", 6},
        {u"\u0e40\u0e01 cafe\u0301", u"\u0e01", "lastIndexOf", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtimeSearch(c.text, c.pattern, c.method), c.expected)
            << APMPUTF8(c.text) << " / " << APMPUTF8(c.pattern) << " " << c.method;
    EXPECT_EQ(run("(2 \"\xE0\xB9\x80\xE0\xB8\x81x\xC3\xA9\" \"split\" (46 \"\xE0\xB8\x81\"))"),
              "[s:\xE0\xB9\x80,s:x\xC3\xA9]");
}

// A carriage return and a line feed are characters of their own beside
// text that needs the canonical search, as they are in plain text.
TEST(ScriptStringSearchTest, LineBreaksAreFoundOneByOne) {
    const char* const text = "\"e\xCC\x81\r\nb\"";
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"\"indexOf\" (46 \"\n\")", "n:3"},
        {"\"indexOf\" (46 \"\r\")", "n:2"},
        {"\"indexOf\" (46 \"\r\n\")", "n:2"},
        {"\"lastIndexOf\" (46 \"\n\")", "n:3"},
        {"\"indexOf\" (46 \"\xC3\xA9\r\")", "n:0"},
        {"\"replace\" (46 \"\n\" \"|\")", "s:e\xCC\x81\r|b"},
        {"\"split\" (46 \"\n\")", "[s:e\xCC\x81\r,s:b]"},
        {"\"split\" (46 \"\r\")", "[s:e\xCC\x81,s:\nb]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(std::string("(2 ") + text + " " + c.call + ")"), c.expected) << c.call;
}

TEST(ScriptStringSearchTest, PlainTextOfAnyScriptCostsAPlainScan) {
    // 2^19 Cyrillic letters searched once: through the collator the work
    // would pass the budget; as code units it is a scan.
    std::string program =
        "(41 \"s\") (3 \"s\" \"\xD0\xB0\") "
        "(42 (23 (16 (15 \"s\") \"length\") 524288) (44) false "
        "(46 (3 \"s\" (0 (15 \"s\") (15 \"s\"))))) "
        "(7 (2 (15 \"s\") \"indexOf\" (46 \"\xD0\xB1\")) "
        "(2 (15 \"s\") \"lastIndexOf\" (46 \"\xD0\xB0\xD0\xB0\")))";
    EXPECT_EQ(run(program), "[n:-1,n:524286]");
}

// Each search from the last occurrence on passes over the text up to the
// next one, not over the whole text again: a scan of 2^16 letters for its
// 16,384 occurrences stays far inside the budget of a million evaluations.
TEST(ScriptStringSearchTest, AScanFromEachOccurrenceCostsOnePassOverTheText) {
    std::string program =
        "(41 \"s\" \"p\" \"c\") (3 \"s\" \"abcd\") "
        "(42 (23 (16 (15 \"s\") \"length\") 65536) (44) false "
        "(46 (3 \"s\" (0 (15 \"s\") (15 \"s\"))))) (3 \"c\" 0) "
        "(3 \"p\" (2 (15 \"s\") \"indexOf\" (46 \"cd\"))) "
        "(42 (19 (15 \"p\") 0) (44) false (46 (3 \"c\" (0 (15 \"c\") 1)) "
        "(3 \"p\" (2 (15 \"s\") \"indexOf\" (46 \"cd\" (0 (15 \"p\") 1)))))) (15 \"c\")";
    EXPECT_EQ(run(program), "n:16384");
}

}  // namespace
