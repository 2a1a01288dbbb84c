// String and array methods.

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <span>
#include <string_view>
#include <utility>

#include "services/script/tests/ScriptTestSupport.h"

using script_test::Case;
using script_test::expectResults;
using script_test::run;

// "s".method(args...) as a program.
static std::string call(const std::string& target, const std::string& method,
                        const std::string& args = "") {
    // Target and arguments are pasted in as program text, so a string target brings its own
    // quotes, while the method name gets its quotes here. For example "\"abc\"", "charAt" and
    // "1.9" give (2 "abc" "charAt" (46 1.9)), and empty arguments leave an empty (46 ) list.
    return "(2 " + target + " \"" + method + "\" (46 " + args + "))";
}

// One row is one method call on a value written out in the row, checked by the result the call
// returns. A change the call makes to its target is not seen here; MethodsChangingTheArrayInPlace
// reads the array back for that.
struct MethodCase {
    // Program text of the value, with the inner quotes when it is a string: "\"abc\"" is a text,
    // (7 1 2) an array.
    const char* target;
    // The bare name; call() puts the quotes around it.
    const char* method;
    // Arguments as program text, separated by spaces. Empty means a call without arguments, which
    // is not the same row as one passing (44). Names in braces are replaced by withCallbacks
    // before the program is built.
    const char* args;
    // The result as run() writes it, with the kind before the value, as in "n:5" or "[s:a,s:b]",
    // or "error" and its code when the call fails.
    const char* expected;
};

// The callbacks a case names in braces among its arguments.
static const std::pair<std::string_view, std::string_view> kCallbacks[] = {
    // x * 2
    {"{twice}", "(51 \"\" (7 \"x\") (36 (26 (15 \"x\") 2)))"},
    // x % 2 == 0
    {"{even}", "(51 \"\" (7 \"x\") (36 (20 (25 (15 \"x\") 2) 0)))"},
    // a - b
    {"{minus}", "(51 \"\" (7 \"a\" \"b\") (36 (37 (15 \"a\") (15 \"b\"))))"},
    // b - a
    {"{descending}", "(51 \"\" (7 \"a\" \"b\") (36 (37 (15 \"b\") (15 \"a\"))))"},
    // [x, i, arr.length]
    {"{seen}",
     "(51 \"\" (7 \"x\" \"i\" \"arr\") (36 (7 (15 \"x\") (15 \"i\") (16 (15 \"arr\") "
     "\"length\"))))"},
};

// Takes the text by value and edits that copy, so the table's own strings stay as they are. Text
// without a name in braces comes back unchanged; "{minus} 10" becomes the whole (51 ...) function
// followed by 10.
static std::string withCallbacks(std::string args) {
    // Each search starts again at the beginning of the text, replacements included, so the loop
    // ends only because no function's text holds its own braced name. A callback that names
    // another one would be expanded only if the other stands later in kCallbacks.
    for (const auto& [name, function] : kCallbacks)
        for (std::size_t at; (at = args.find(name)) != std::string::npos;)
            args.replace(at, name.size(), function);
    return args;
}

// Calls each case's method on its target and checks the result.
static void expectMethodResults(std::span<const MethodCase> cases) {
    // A failed row does not stop the loop, so one run reports every row that differs.
    for (const MethodCase& c : cases) {
        std::string program = call(c.target, c.method, withCallbacks(c.args));
        // Rows carry no name or number; the program in the message is what tells which one failed.
        EXPECT_EQ(run(program), c.expected) << program;
    }
}

// One table for the methods of strings and of arrays.
TEST(ScriptMethodTest, StringAndArrayMethods) {
    // Rows worth tracing: {minus} folds from the left, so 10 2 3 gives 10-2-3 = 5, and a start
    // value of 10 over 1 2 3 gives 10-1-2-3 = 4; reduceRight gives 3-2-1 = 0. A negative slice
    // start counts from the end, so -2 on six characters is 4. The replace callback gets the match
    // and its index, and index 2 joined with "b" puts "2b" in place of "b". push and unshift
    // return the new length, splice the removed elements.
    const MethodCase cases[] = {
        // Strings.
        {"\"abc\"", "charAt", "-1", "s:"},
        {"\"abc\"", "charAt", "1.9", "s:b"},
        {"\"abc\"", "charAt", "", "s:a"},
        {"\"abc\"", "charAt", "3", "s:"},
        {"\"abc\"", "charAt", "1 2", "error 9"},
        {"\"ab\"", "concat", "1 (45) (7 2 3)", "s:ab1null2,3"},
        {"\"abc\"", "indexOf", "\"\"", "n:-1"},
        {"\"abc\"", "indexOf", "\"c\" 5", "n:-1"},
        {"\"abc\"", "indexOf", "\"a\" -3", "n:0"},
        {"\"abcabc\"", "indexOf", "\"c\" 3", "n:5"},
        {"\"xundefinedx\"", "indexOf", "", "n:1"},
        {"\"abcabc\"", "lastIndexOf", "\"abc\"", "n:3"},
        {"\"abcabc\"", "lastIndexOf", "\"abc\" 2", "n:0"},
        {"\"abcabc\"", "lastIndexOf", "\"abc\" (10 0 0)", "n:3"},
        {"\"abcabc\"", "lastIndexOf", "\"c\" -5", "n:-1"},
        {"\"abc\"", "slice", "-2", "s:bc"},
        {"\"abcdef\"", "slice", "-2", "s:ef"},
        {"\"abcdef\"", "slice", "2 -1", "s:cde"},
        {"\"abcdef\"", "slice", "4 2", "s:"},
        {"\"abc\"", "slice", "1 (44)", "s:"},
        {"\"abcdef\"", "substring", "4 1", "s:bcd"},
        {"\"abcdef\"", "substring", "-3 2", "s:ab"},
        {"\"abcdef\"", "substring", "2", "s:cdef"},
        {"\"a,b,,c\"", "split", "\",\"", "[s:a,s:b,s:,s:c]"},
        {"\"a,b,,c\"", "split", "\",\" 2", "[s:a,s:b]"},
        {"\"abc\"", "split", "\"\"", "[s:a,s:b,s:c]"},
        {"\"abc\"", "split", "\"\" 2", "[s:a,s:b]"},
        {"\"a,b\"", "split", "\",\" 0", "[]"},
        {"\"a,b\"", "split", "\",\" (44)", "[]"},
        {"\"\"", "split", "\",\"", "[s:]"},
        {"\"a,b\"", "split", "", "[s:a,b]"},
        {"\",a,\"", "split", "\",\"", "[s:,s:a,s:]"},
        {"\"a,b\"", "split", "\",\" -1", "[s:a,s:b]"},
        {"\"aXbX\"", "replace", "\"X\" \"-\"", "s:a-bX"},
        {"\"aXbX\"", "replace", "\"\" \"-\"", "s:-aXbX"},
        {"\"aXbX\"", "replace", "\"Y\" (3 \"nope\" 1)", "error 2"},
        {"\"aXbX\"", "replace", "\"X\"", "s:aundefinedbX"},
        {"\"aXbX\"", "replace",
         "\"b\" (51 \"\" (7 \"p\" \"i\" \"s\") (36 (0 (15 \"i\") (15 \"p\"))))", "s:aX2bX"},
        {"\"abc123\"", "match", "\"[0-9]+\"", "[s:123]"},
        {"\"abc\"", "match", "\"z\"", "null"},
        {"\"abc\"", "match", "", "[s:]"},
        {"\"abc\"", "match", "\"(\"", "error NSCocoaErrorDomain 2048"},
        {"\"abc123\"", "search", "\"[0-9]\"", "n:3"},
        {"\"abc\"", "search", "\"z\"", "n:-1"},
        {"\"abc\"", "search", "\"\"", "n:0"},
        {"\"abc\"", "search", "\"[\"", "error NSCocoaErrorDomain 2048"},
        {"\"abc\"", "hasOwnProperty", "2", "b:true"},
        {"\"abc\"", "hasOwnProperty", "2.5", "b:false"},
        {"\"abc\"", "hasOwnProperty", "\"length\"", "b:true"},
        {"\"abc\"", "hasOwnProperty", "3", "b:false"},
        {"\"abc\"", "hasOwnProperty", "", "error 9"},
        {"\"Straße İ\"", "toUpperCase", "", "s:STRASSE İ"},
        {"\"ÀB\"", "toLowerCase", "", "s:àb"},
        {"\"ab\"", "toLocaleUpperCase", "", "s:AB"},
        {"\"AB\"", "toLocaleLowerCase", "", "s:ab"},
        {"\"ab\"", "toUpperCase", "1", "error 9"},
        {"\"ab\"", "toString", "", "s:ab"},
        {"\" \\n\\t ab c \u3000\"", "trim", "", "s:ab c"},
        {"\"ab\"", "nope", "", "error 17"},
        // Arrays.
        {"(7)", "every", "{even}", "b:true"},
        {"(7)", "some", "{even}", "b:false"},
        {"(7 2 4)", "every", "{even}", "b:true"},
        {"(7 2 3)", "every", "{even}", "b:false"},
        {"(7 1 3 4)", "some", "{even}", "b:true"},
        {"(7 1 2 3 4)", "filter", "{even}", "[n:2,n:4]"},
        {"(7 1 2 3)", "map", "{twice}", "[n:2,n:4,n:6]"},
        {"(7 5)", "map", "{seen}", "[[n:5,n:0,n:1]]"},
        {"(7 1 2)", "map", "1", "error 10"},
        {"(7 1 2)", "map", "", "error 9"},
        {"(7 1 2)", "forEach", "{twice}", "undefined"},
        {"(7 1)", "concat", "(7 2 3) 4 \"x\"", "[n:1,n:2,n:3,n:4,s:x]"},
        {"(7 1)", "concat", "(4)", "error 10"},
        {"(7 1)", "hasOwnProperty", "\"length\"", "b:true"},
        {"(7 1)", "hasOwnProperty", "0", "b:true"},
        {"(7 1)", "hasOwnProperty", "1", "b:false"},
        {"(7 1 2 3)", "indexOf", "2", "n:1"},
        {"(7 1 2 3)", "indexOf", "1 5", "n:-1"},
        {"(7 1 2 3)", "indexOf", "3 -1", "n:2"},
        {"(7 1 2 3)", "indexOf", "1 -1", "n:-1"},
        {"(7 1 2 1)", "lastIndexOf", "1", "n:2"},
        {"(7 1 2 1)", "lastIndexOf", "1 (10 0 0)", "n:2"},
        {"(7 1 2 1)", "lastIndexOf", "1 -2", "n:0"},
        {"(7 1 2 1)", "lastIndexOf", "1 -9", "n:-1"},
        {"(7 1 2 1)", "lastIndexOf", "2 99", "n:1"},
        {"(7 1 2)", "join", "", "s:1,2"},
        {"(7 1 2)", "join", "(44)", "s:12"},
        {"(7 1 2)", "join", "\" + \"", "s:1 + 2"},
        {"(7 1 (45) 2)", "join", "\"-\"", "s:1--2"},
        {"(7 1 2)", "pop", "", "n:2"},
        {"(7)", "pop", "", "undefined"},
        {"(7 1 2)", "shift", "", "n:1"},
        {"(7 1 2)", "push", "3 4", "n:4"},
        {"(7 1 2)", "unshift", "3 4", "n:4"},
        {"(7 1 2)", "reverse", "", "[n:2,n:1]"},
        {"(7 1 2)", "reverse", "1", "error 9"},
        {"(7)", "reduce", "{minus}", "error 8"},
        {"(7)", "reduce", "{minus} 7", "n:7"},
        {"(7 5)", "reduce", "{minus}", "n:5"},
        {"(7 1 2 3)", "reduceRight", "{minus}", "n:0"},
        {"(7 10 2 3)", "reduce", "{minus}", "n:5"},
        {"(7 1 2 3)", "reduce", "{minus} 10", "n:4"},
        {"(7 1 2 3)", "reduce", "", "error 9"},
        {"(7 1 2 3)", "reduce", "1", "error 10"},
        {"(7 1 2 3)", "reduce", "{minus} (4)", "error 10"},
        {"(7 1 2 3)", "slice", "-2", "[n:2,n:3]"},
        {"(7 1 2 3)", "slice", "2 1", "[]"},
        {"(7 1 2 3)", "slice", "1 (44)", "[]"},
        {"(7 1 2 3)", "slice", "", "[n:1,n:2,n:3]"},
        {"(7 3 1 2)", "sort", "{descending}", "[n:3,n:2,n:1]"},
        {"(7 3 1 2)", "sort", "", "[n:1,n:2,n:3]"},
        {"(7 1)", "sort", "5", "[n:1]"},
        {"(7 2 1)", "sort", "5", "error 10"},
        {"(7 2 1)", "sort", "(51 \"\" (7) (3 \"nope\" 1))", "error 2"},
        {"(7 1 2 3)", "splice", "1", "[n:2,n:3]"},
        {"(7 1 2 3)", "splice", "1 0 9", "[]"},
        {"(7 1 2 3)", "splice", "", "[]"},
        {"(7 1 2 3)", "splice", "-1 5", "[n:3]"},
        {"(7 1 (45) 3)", "toString", "", "s:1,,3"},
        {"(7 1)", "nope", "", "error 17"},
    };
    expectMethodResults(cases);
}

// Changes the case of one text holding all these characters at once, through the runtime's method
// and through ICU, and compares the two results whole.
TEST(ScriptStringTest, CaseOfPlainTextIsTheFullMapping) {
    // Text below 0x80 changes case without the full mapping: every such
    // character comes out as the full mapping gives it.
    APMPString all;
    // Starts at 1, so the text has the 127 characters from 0x01 to 0x7F and no null character.
    for (char16_t c = 1; c < 0x80; ++c) all += c;
    for (const char* method : {"toUpperCase", "toLowerCase"}) {
        // The third letter tells the two names apart: 'U' in toUpperCase, 'L' in toLowerCase.
        bool upper = method[2] == 'U';
        // Room for exactly as many units as the source. That suffices while each character maps to
        // a single unit; a longer result would set an overflow error in status and stop the test
        // at the assertion below.
        APMPString expected(all.size(), u'\0');
        UErrorCode status = U_ZERO_ERROR;
        // Both ICU functions have the same signature, so one call below serves either direction.
        auto convert = upper ? u_strToUpper : u_strToLower;
        int32_t length = convert(reinterpret_cast<UChar*>(expected.data()),
                                 static_cast<int32_t>(expected.size()),
                                 reinterpret_cast<const UChar*>(all.data()),
                                 static_cast<int32_t>(all.size()), "", &status);
        // A result that fills the buffer leaves no room for a terminator, which ICU reports as a
        // warning; U_SUCCESS accepts warnings and rejects only errors.
        ASSERT_TRUE(U_SUCCESS(status));
        // Cuts the buffer to the length ICU reported, so that unused units could not take part in
        // the comparison.
        expected.resize(static_cast<std::size_t>(length));
        auto value = APMPStringValue::make(all);
        APMPErrorSlot error;
        // Called on the value directly, not through run(): the text contains a quote and a
        // backslash, which would need escaping inside a program. The argument list must stay
        // empty, since toUpperCase with an argument is error 9.
        APMPValueRef result = value->applyWithName(APMPUTF16(method), {}, nullptr, error);
        // Must come before the result is dereferenced; the assertion leaves the test when the call
        // failed.
        ASSERT_FALSE(error);
        // The cast is unchecked and relies on both methods returning a string value. Comparing
        // inside EXPECT_TRUE keeps the control characters of the text out of the failure message,
        // which names the method instead.
        EXPECT_TRUE(static_cast<const APMPStringValue&>(*result).value == expected) << method;
    }
}

TEST(ScriptStringTest, RegularExpressionsAreBoundedInTime) {
    // Catastrophic backtracking on a long subject.
    std::string subject(4000, 'a');
    // The last character is what forces the backtracking: no run of a's reaches the end, so $
    // fails after every way of matching them. Without it the pattern would match at the first try.
    subject += "!";
    // A run of n letters can be split among the rounds of (a+)+ in 2^(n-1) ways: three letters
    // give aaa, aa|a, a|aa and a|a|a.
    std::string program = call("\"" + subject + "\"", "match", "\"(a+)+$\"");
    // The expected outcome is the error, not "null", which would mean that the search had run to
    // its end.
    EXPECT_EQ(run(program), "error 21");
    // Here the ambiguity comes from the alternatives, not from nested repetition: four letters
    // already split into ones and twos in five ways. It goes through search, so both methods are
    // held to the bound.
    program = call("\"" + subject + "\"", "search", "\"(a|aa)+$\"");
    EXPECT_EQ(run(program), "error 21");
}

// Each row is a whole program of several statements, whose last expression is the result compared.
// Most rows therefore end by reading the array again, which shows what the method did to it and
// not just what it returned.
TEST(ScriptArrayTest, MethodsChangingTheArrayInPlace) {
    // In the forEach row, n counts the calls: two elements give two calls, each pushing one more,
    // hence 2 and a length of 4. In the splice row, one element is removed at index 1 and 8 and 9
    // take its place. In the nested row, pop yields 6 before the outer push runs, so 6 and 7 are
    // appended to the 1.
    const Case cases[] = {
        // Holes are skipped by callbacks and kept by map.
        {"(41 \"a\") (3 \"a\" (7 1)) (43 (15 \"a\") 2 3) "
         "(2 (15 \"a\") \"map\" (46 (51 \"\" (7 \"x\") (36 (15 \"x\")))))",
         "[n:1,hole,n:3]"},
        // Appending during forEach does not extend the walk.
        {"(41 \"a\" \"n\") (3 \"a\" (7 1 2)) (3 \"n\" 0) "
         "(2 (15 \"a\") \"forEach\" (46 (51 \"\" (7 \"x\") (3 \"n\" (0 (15 \"n\") 1)) "
         "(2 (15 \"a\") \"push\" (46 (15 \"x\")))))) (7 (15 \"n\") (16 (15 \"a\") \"length\"))",
         "[n:2,n:4]"},
        {"(41 \"a\") (3 \"a\" (7 1 2 3)) (2 (15 \"a\") \"splice\" (46 1 1 8 9)) (15 \"a\")",
         "[n:1,n:8,n:9,n:3]"},
        {"(41 \"a\") (3 \"a\" (7 1 2)) (2 (15 \"a\") \"unshift\" (46 3 4)) (15 \"a\")",
         "[n:3,n:4,n:1,n:2]"},
        // Own function-valued properties come before the methods.
        {"(41 \"a\") (3 \"a\" (7 1)) (43 (15 \"a\") \"push\" (51 \"\" (7) (36 \"own\"))) "
         "(2 (15 \"a\") \"push\" (46 5))",
         "s:own"},
        {"(41 \"a\") (3 \"a\" (7 1)) (43 (15 \"a\") \"push\" 3) (2 (15 \"a\") \"push\" (46 5))",
         "error 17"},
        // A method called among another's arguments has arguments of its own.
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") \"push\" (46 (2 (7 5 6) \"pop\" (46)) 7)) "
         "(15 \"a\")",
         "[n:1,n:6,n:7]"},
        {"(2 \"a-b\" \"split\" (46 (2 \"x-y\" \"charAt\" (46 1))))", "[s:a,s:b]"},
    };
    expectResults(cases);
}
