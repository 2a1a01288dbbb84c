// Program conversion, evaluation, scopes, the instruction budget and the
// bounds on depth and size.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "services/script/tests/ScriptTestSupport.h"

using script_test::Case;
using script_test::expectResults;
using script_test::run;

TEST(ScriptRuntimeTest, ConvertsEntitiesAndRunsPrograms) {
    const Case cases[] = {
        {"", "undefined"},
        {"1 2 \"x\"", "s:x"},
        {"{type=1}", "s:"},
        {"{type=2}", "n:NaN"},
        {"{type=3}", "b:false"},
        {"{type=3 bool=true}", "b:true"},
        {"{type=1 str=\"\"}", "s:"},
        {"{}", "error 12"},
        {"{type=0}", "error 12"},
        {"{type=5}", "error 12"},
        {"{type=4}", "error 14"},
        {"(0 {type=4} 1)", "error 14"},
        {"{type=4 name=\"\"}", "undefined"},
        // Unregistered command names that name no function are silent.
        {"(11 1) (14) (31) (48) (49) (nosuch 1)", "undefined"},
        // Top-level control values come back as the result.
        {"(36 5)", "control:return(n:5)"},
        {"(4)", "control:break(undefined)"},
        // Top-level declarations live in the global scope.
        {"(41 \"x\") (3 \"x\" 4) (15 \"x\")", "n:4"},
    };
    expectResults(cases);
}

TEST(ScriptRuntimeTest, GlobalDeclarationsSurviveBetweenRuns) {
    script_test::Runtime runtime;
    EXPECT_EQ(run(runtime, "(41 \"x\") (3 \"x\" 7)"), "n:7");
    EXPECT_EQ(run(runtime, "(0 (15 \"x\") 1)"), "n:8");
    APMPErrorSlot error;
    auto scope = runtime.getRunScope();
    EXPECT_EQ(script_test::show(scope->valueForName(u"x")), "n:7");
    EXPECT_NE(runtime.getRunScope(), scope);
}

TEST(ScriptRuntimeTest, ScopesDeclareShadowAndAssignOutward) {
    auto root = APMPScope::make();
    auto child = root->createChildScope();
    root->addValue(APMPNumberValue::make(1), u"a");
    child->setValue(APMPNumberValue::make(2), u"a");  // reaches the outer binding
    EXPECT_EQ(script_test::show(root->valueForName(u"a")), "n:2");
    EXPECT_FALSE(child->contents.hasName(u"a"));
    child->setValue(APMPNumberValue::make(3), u"b");  // undeclared: declared here
    EXPECT_TRUE(child->contents.hasName(u"b"));
    EXPECT_FALSE(root->hasName(u"b"));
    child->addValue(APMPNumberValue::make(9), u"a");  // shadows
    EXPECT_EQ(script_test::show(child->valueForName(u"a")), "n:9");
    EXPECT_EQ(script_test::show(root->valueForName(u"a")), "n:2");
    root->addImmutableValue(APMPNumberValue::make(5), u"c");
    child->setValue(APMPNumberValue::make(6), u"c");
    EXPECT_EQ(script_test::show(root->valueForName(u"c")), "n:5");
    child->makeImmutable();
    child->setValue(APMPNumberValue::make(7), u"a");
    child->addValue(APMPNumberValue::make(7), u"d");
    EXPECT_EQ(script_test::show(child->valueForName(u"a")), "n:9");
    EXPECT_FALSE(child->hasName(u"d"));
    EXPECT_EQ(script_test::show(child->valueForName(u"nothing")), "undefined");
}

// Builds a program of n literal statements.
static std::string literals(int n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) out += "1 ";
    return out;
}

TEST(ScriptRuntimeTest, InstructionBudgetCountsEveryEvaluation) {
    script_test::Runtime runtime;
    APMPErrorSlot error;
    runtime.executeStatements(script_test::program("(0 1 2) (7 1 2 3)"), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(runtime.getInstructionCount(error), 3 + 4);
    runtime.resetInstructionCount();
    EXPECT_EQ(runtime.getInstructionCount(error), 0);

    // Exactly the limit succeeds; one more evaluation fails with code 18.
    auto statements = script_test::program(literals(1000000));
    runtime.executeStatements(statements, error);
    EXPECT_FALSE(error);
    runtime.executeStatements(script_test::program("1"), error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kAPMPErrorInstructionLimit);
}

TEST(ScriptRuntimeTest, VariablesAndSumsKeepResultsAndCounts) {
    struct CountCase {
        const char* program;
        const char* expected;
        std::int64_t instructions;
    };
    const CountCase cases[] = {
        {"(41 \"x\") (3 \"x\" 5) (15 \"x\")", "n:5", 2 + 3 + 2},
        {"(15 \"x\")", "undefined", 2},
        {"(41 \"x\") (3 \"x\" 5) (15 (0 \"x\" \"\"))", "n:5", 2 + 3 + 4},
        {"(41 \"x\") (3 \"x\" (0 (15 \"x\") 1))", "n:NaN", 2 + 6},
        {"(15 \"x\" \"y\")", "error 9", 3},
        {"(15 1)", "error 10", 2},
        {"(3 \"x\" 1)", "error 2", 3},
        {"(52 \"c\" 1) (3 \"c\" 2) (15 \"c\")", "n:1", 3 + 3 + 2},
        {"(0 \"ab\" 1)", "s:ab1", 3},
        {"(0 1 \"ab\")", "s:1ab", 3},
        {"(0 (7 1 2) \"x\")", "s:1,2x", 5},
        {"(0 \"\" \"\")", "s:", 3},
        {"(0 2.5 1)", "n:3.5", 3},
        {"(0 true 1)", "n:2", 3},
        {"(23 1 2) (23 \"b\" \"a\") (18 2 1)", "b:true", 9},
        // A statement-list argument counts as one evaluation, its entries
        // as they run, whether written in place or held in a variable.
        {"(38 1 (46 1) (46 2))", "undefined", 6},
        // Cases are evaluated until one matches, literal or computed.
        {"(38 2 (46 1 (0 1 1) 3) (46 7 8 9))", "undefined", 4 + 1 + 3 + 2},
        {"(41 \"c\") (3 \"c\" (46 1)) (38 1 (15 \"c\") (46 2))", "undefined", 2 + 3 + 7},
        // Case bodies count as they run, blocks and breaks included.
        {"(38 2 (46 1 2) (46 (53 1 (4) 2) (53 3 (4) 4)))", "undefined", 4 + 2 + 3},
        {"(38 1 (46 1 2) (46 (53 1) (53 (53 2 (4)) 3) 5))", "undefined", 4 + 1 + 2 + 4},
        {"(38 9 (46 1 (0 1 1)) (46 (53 1) 2 (53 3 (4) 4)))", "undefined", 4 + 4 + 3},
        {"(22 true (46 1 2))", "n:2", 5},
        {"(2 \"ab\" \"charAt\" (46 1))", "s:b", 5},
        {"(42 false 1 true (46 7))", "undefined", 5},
        {"(41 \"a\") (3 \"a\" (7 1 2)) (16 (15 \"a\") 1)", "n:2", 2 + 5 + 4},
        {"(41 \"a\") (3 \"a\" (7 1 2)) (43 (15 \"a\") 1 (0 (15 \"a\") 1))", "s:1,21",
         2 + 5 + 1 + 2 + 1 + 4},
    };
    for (const CountCase& c : cases) {
        script_test::Runtime runtime;
        EXPECT_EQ(run(runtime, c.program), c.expected) << c.program;
        APMPErrorSlot error;
        EXPECT_EQ(runtime.getInstructionCount(error), c.instructions) << c.program;
    }
}

// s = 0; switch (x) { case 1: { s += 1 } case (s += 10, 2): { s += 100;
// break; s += 1000 } default: { s += 10000 } }, run with the budget running
// out at each of its steps in turn: it stops there with the limit's error,
// having counted no more than the budget, with what ran before kept.
TEST(ScriptRuntimeTest, SwitchStopsWhereTheBudgetRunsOut) {
    auto statements = script_test::program(
        "(3 \"s\" 0) (38 (15 \"x\") (46 1 (13 (3 \"s\" (0 (15 \"s\") 10)) 2)) "
        "(46 (53 (3 \"s\" (0 (15 \"s\") 1))) "
        "(53 (3 \"s\" (0 (15 \"s\") 100)) (4) (3 \"s\" (0 (15 \"s\") 1000))) "
        "(53 (3 \"s\" (0 (15 \"s\") 10000))))) (15 \"s\")");
    // The budget is spent up to kRoom steps before its end by a counting
    // loop, whose cost per round is measured, and literals for the rest.
    constexpr int kRoom = 100;
    auto loop = [](std::int64_t rounds) {
        return "(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") " + std::to_string(rounds) +
               ") (3 \"i\" (0 (15 \"i\") 1)) false (46))";
    };
    auto cost = [](const std::string& text) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        runtime.executeStatements(script_test::program(text), error);
        return runtime.getInstructionCount(error);
    };
    const std::int64_t fixed = cost(loop(0));
    const std::int64_t perRound = cost(loop(1)) - fixed;
    const std::int64_t rounds = (1000000 - kRoom - fixed) / perRound;
    auto spend = script_test::program(
        loop(rounds) + " " +
        literals(static_cast<int>(1000000 - kRoom - fixed - rounds * perRound)));
    struct Expected {
        int x;
        std::int64_t instructions;
        std::vector<std::string> values;  // s along the way, in order
    };
    const Expected runs[] = {
        {1, 26, {"n:0", "n:1", "n:101"}},
        {2, 27, {"n:0", "n:10", "n:110"}},
        {3, 26, {"n:0", "n:10", "n:10010"}},
    };
    for (const Expected& e : runs) {
        std::size_t reached = 0;
        for (int k = 0; k <= kRoom; ++k) {
            script_test::Runtime runtime;
            APMPErrorSlot error;
            runtime.executeStatements(
                script_test::program("(41 \"s\" \"x\") (3 \"s\" 0) (3 \"x\" " +
                                     std::to_string(e.x) + ")"),
                error);
            ASSERT_FALSE(error);
            runtime.resetInstructionCount();
            runtime.executeStatements(spend, error);
            if (k < kRoom)
                runtime.executeStatements(script_test::program(literals(kRoom - k)), error);
            ASSERT_FALSE(error);
            APMPValueRef result = runtime.executeStatements(statements, error);
            std::int64_t used = runtime.getInstructionCount(error);
            if (k >= e.instructions) {
                ASSERT_FALSE(error) << e.x << " " << k;
                EXPECT_EQ(script_test::show(result), e.values.back());
                EXPECT_EQ(used, 1000000 - k + e.instructions) << e.x << " " << k;
                break;
            }
            ASSERT_TRUE(error) << e.x << " " << k;
            EXPECT_EQ(error->code, kAPMPErrorInstructionLimit);
            EXPECT_EQ(used, 1000000) << e.x << " " << k;
            // What the switch left in s is where it was before, or further on.
            std::string s = script_test::show(runtime.globalScope()->valueForName(u"s"));
            while (reached < e.values.size() && e.values[reached] != s) ++reached;
            EXPECT_LT(reached, e.values.size()) << e.x << " " << k << " " << s;
        }
    }
}

TEST(ScriptRuntimeTest, AssignmentStopsSilentlyAtFrozenScopes) {
    auto root = APMPScope::make();
    root->addValue(APMPNumberValue::make(1), u"a");
    auto frozen = root->createChildScope();
    frozen->makeImmutable();
    auto inner = frozen->createChildScope();
    auto statement = [](const char* text) {
        APMPErrorSlot error;
        return APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(
            *script_test::program(text).at(0), error);
    };
    for (const APMPScopeRef& scope : {frozen, inner}) {
        APMPErrorSlot error;
        APMPEvaluator::evaluateStatement(statement("(3 \"a\" 7)"), scope, error);
        EXPECT_FALSE(error);
        EXPECT_EQ(script_test::show(root->valueForName(u"a")), "n:1");
        APMPEvaluator::evaluateStatement(statement("(3 \"b\" 7)"), scope, error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kAPMPErrorUndeclared);
    }
    APMPErrorSlot error;
    APMPEvaluator::evaluateStatement(statement("(3 \"a\" 7)"), root, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(script_test::show(root->valueForName(u"a")), "n:7");
}

// A sum stored where its text came from, and a loop on numbers, leave
// alone what they may not write: a name behind a frozen scope, a text or a
// number another name holds too.
TEST(ScriptRuntimeTest, WritesInPlaceOnlyWhatTheAssignmentWouldReplace) {
    auto root = APMPScope::make();
    root->addValue(APMPStringValue::make(std::string_view("x")), u"t");
    root->addValue(APMPNumberValue::make(1000.5), u"n");
    auto frozen = root->createChildScope();
    frozen->makeImmutable();
    auto inner = frozen->createChildScope();
    inner->addValue(APMPNumberValue::make(0), u"i");
    auto run = [](const char* text, const APMPScopeRef& scope) {
        APMPErrorSlot error;
        for (const auto& entity : script_test::program(text))
            APMPEvaluator::evaluateStatement(
                APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(*entity, error), scope,
                error);
        EXPECT_FALSE(error) << text;
    };
    run("(3 \"t\" (0 (15 \"t\") \"y\"))", inner);
    run("(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"n\" (0 (15 \"n\") "
        "1))))",
        inner);
    EXPECT_EQ(script_test::show(root->valueForName(u"t")), "s:x");
    EXPECT_EQ(script_test::show(root->valueForName(u"n")), "n:1000.5");
    EXPECT_EQ(script_test::show(inner->valueForName(u"i")), "n:3");

    script_test::Runtime runtime;
    APMPErrorSlot error;
    APMPValueRef shown = runtime.executeStatements(
        script_test::program(
            "(41 \"a\" \"b\" \"o\" \"m\" \"i\" \"n\" \"z\") (3 \"a\" \"x\") (3 \"b\" (15 \"a\")) "
            "(3 \"a\" (0 (15 \"a\") \"y\")) (50 \"made\" (7) (36 (8 \"x\" 1000.5))) (3 \"o\" (made)) "
            "(3 \"m\" (16 (15 \"o\") \"x\")) (43 (15 \"o\") \"x\" 7.5) (3 \"i\" 2000.5) (3 \"n\" (15 "
            "\"i\")) (42 (23 (15 \"i\") 2003) (3 \"i\" (0 (15 \"i\") 1)) false (46)) (3 \"z\" 0) (42 (23 "
            "(15 \"z\") 3) (3 \"z\" (0 (15 \"z\") 1)) false (46)) (7 (15 \"a\") (15 \"b\") (15 \"m\") "
            "(16 (15 \"o\") \"x\") (16 (made) \"x\") (15 \"n\") (15 \"i\") (15 \"z\") (0 0 0))"),
        error);
    ASSERT_FALSE(error);
    EXPECT_EQ(script_test::show(shown),
              "[s:xy,s:x,n:1000.5,n:7.5,n:1000.5,n:2000.5,n:2003.5,n:3,n:0]");

    // Small whole numbers, which values share, and parameters of calls
    // whose scopes are kept for the next call.
    shown = runtime.executeStatements(
        script_test::program(
            "(41 \"s\" \"c\" \"k\" \"q\" \"r\") (3 \"s\" 5) (3 \"s\" 6) (3 \"c\" (15 \"s\")) (3 \"s\" 7) "
            "(50 \"bump\" (7 \"p\") (3 \"p\" (0 (15 \"p\") 1)) (36 (15 \"p\"))) "
            "(50 \"box\" (7 \"p\") (36 (8 \"v\" (15 \"p\")))) (3 \"k\" (box 8)) (3 \"q\" (bump 9)) "
            "(3 \"r\" (bump 9)) (bump (15 \"s\")) (bump (15 \"s\")) (box 10) "
            "(7 (15 \"s\") (15 \"c\") (16 (15 \"k\") \"v\") (15 \"q\") (15 \"r\") (0 5 0) (0 6 0) (0 7 0) "
            "(0 8 0) (0 9 0))"),
        error);
    ASSERT_FALSE(error);
    EXPECT_EQ(script_test::show(shown), "[n:7,n:6,n:8,n:10,n:10,n:5,n:6,n:7,n:8,n:9]");

    // A for loop's scope, kept from one entry to the next, takes the outer
    // name's number again at each; the number it holds from the entry before
    // is written in place only when nothing else holds it. Here the outer
    // name's first number, which the host holds too, stays in the kept scope
    // of a loop that never iterates.
    for (bool shortcuts : {true, false}) {
        SCOPED_TRACE(shortcuts ? "shortcuts" : "no shortcuts");
        auto scope = APMPScope::make();
        const APMPValueRef hostHeld = APMPNumberValue::makeOwned(5);
        scope->addValue(hostHeld, u"k");
        scope->addValue(APMPNumberValue::make(0), u"r");
        APMPEvaluator::setShortcutsEnabled(shortcuts);
        run("(42 (23 (15 \"r\") 3) (3 \"r\" (0 (15 \"r\") 1)) false (46 (63 (7 \"k\") (23 (15 "
            "\"k\") 0) (3 \"k\" (0 (15 \"k\") 1)) (46)) (3 \"k\" (0 (15 \"k\") 1))))",
            scope);
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_EQ(script_test::show(hostHeld), "n:5");
        EXPECT_EQ(script_test::show(scope->valueForName(u"k")), "n:8");
    }
}

TEST(ScriptRuntimeTest, ProgramsCannotTouchTheirBudget) {
    // A program that tries to reset or switch off the counter by name still
    // stops at the limit.
    const char* attempts[] = {
        "(13 (41 \"runtime.counter\") (3 \"runtime.counter\" 0))",
        "(41 \"runtime.counter\")",
        "(52 \"runtime.counter\" -1000000000)",
    };
    for (const char* attempt : attempts) {
        std::string loop = std::string("(42 true ") + attempt + " false (46 " + attempt + "))";
        EXPECT_EQ(run(loop), "error 18") << attempt;
    }
    EXPECT_EQ(run("(15 \"runtime.counter\")"), "undefined");
}

TEST(ScriptRuntimeTest, RunawayProgramsEndWithAnError) {
    const Case cases[] = {
        // Endless loop: the budget.
        {"(42 true 1 false (46))", "error 18"},
        // Endless recursion: the depth bound, long before the stack ends.
        {"(50 \"f\" (7) (f)) (f)", "error 19"},
        {"(50 \"f\" (7 \"n\") (36 (0 1 (f (15 \"n\"))))) (f 1)", "error 19"},
        // Huge index and length: the element bound.
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") 4000000000 1)", "error 20"},
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") \"length\" 1e15)", "error 20"},
        // Doubling a string: the string bound.
        {"(41 \"s\") (3 \"s\" \"xxxxxxxxxxxxxxxx\") "
         "(42 true (3 \"s\" (0 (15 \"s\") (15 \"s\"))) false (46 1))",
         "error 20"},
        // Doubling an array by concatenation: the budget, which charges
        // every element copied.
        {"(41 \"a\") (3 \"a\" (7 1 2 3 4)) "
         "(42 true (3 \"a\" (2 (15 \"a\") \"concat\" (46 (15 \"a\")))) false (46 1))",
         "error 18"},
    };
    for (const Case& c : cases) {
        script_test::Runtime runtime;
        EXPECT_EQ(script_test::run(runtime, c.program), c.expected) << c.program;
    }
    // Nothing stays held once the runtimes are gone.
    EXPECT_EQ(APMPLiveBytes(), 0);
}

TEST(ScriptRuntimeTest, DeepRecursionIsBoundedByTheDepthLimitAndTheStack) {
    // f(n) = n == 0 ? 0 : 1 + f(n - 1), and the same through a block and a
    // branch, a thousand calls deep and more: deeper than the machine makes
    // calls from its runs of fast steps, after which it makes them from its
    // general dispatch.
    const std::string ternary =
        "(50 \"f\" (7 \"n\") (36 (39 (20 (15 \"n\") 0) 0 (0 1 (f (37 (15 \"n\") 1)))))) ";
    const std::string branch =
        "(50 \"f\" (7 \"n\") (22 (20 (15 \"n\") 0) (46 (36 0)) (46 (41 \"r\") "
        "(3 \"r\" (f (37 (15 \"n\") 1))) (36 (0 (15 \"r\") 1))))) ";
    const std::pair<std::string, const char*> cases[] = {
        {ternary + "(f 1000)", "n:1000"},
        {branch + "(f 1000)", "n:1000"},
        {ternary + "(f 100000)", "error 19"},
    };
    for (const auto& [program, expected] : cases) EXPECT_EQ(run(program), expected) << program;
    // On a thread with a stack far smaller than the depth limit needs, the
    // program ends with the same error and the thread goes on.
    struct Outcome {
        std::string result;
        std::string program;
    } outcome{"", ternary + "(f 4000)"};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{768} << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      auto* outcome = static_cast<Outcome*>(argument);
                      outcome->result = run(outcome->program);
                      return nullptr;
                  },
                  &outcome),
              0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(outcome.result, "error 19");
}

TEST(ScriptRuntimeTest, DeeplyNestedEntitiesFailToConvert) {
    // Built in memory: the wire format stops nesting much earlier.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "(34 ";
        text += "1";
        for (int i = 0; i < depth; ++i) text += ")";
        return script_test::Reader(text).expression();
    };
    struct DepthCase {
        int depth;
        const char* expected;
    };
#if defined(__SANITIZE_THREAD__)
    // Each level copies the whole chain below it, and ThreadSanitizer keeps
    // the full stack of every one of those allocations for good: a little
    // past the bound keeps the check within memory there.
    constexpr int kDeep = APMPRunContext::kNestingLimit + 20;
#else
    constexpr int kDeep = 1000;
#endif
    const DepthCase cases[] = {{90, "n:1"}, {kDeep, "error 19"}};
    for (const DepthCase& c : cases) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        APMPValueRef value = runtime.executeStatements({nested(c.depth)}, error);
        EXPECT_EQ(error ? "error " + std::to_string(error->code) : script_test::show(value),
                  c.expected)
            << c.depth;
    }
}

TEST(ScriptRuntimeTest, SelfReferencesConvertWithoutRecursingForever) {
    const Case cases[] = {
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") \"push\" (46 (15 \"a\"))) "
         "(2 (15 \"a\") \"join\" (46 \"-\"))",
         "error 19"},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") \"push\" (46 (15 \"a\"))) (0 \"\" (15 \"a\"))",
         "error 19"},
    };
    expectResults(cases);
}

TEST(ScriptRuntimeTest, ConvertsPlainObjectsIntoValues) {
    APMPErrorSlot error;
    auto show = [&](const Value& v) {
        error.reset();
        return script_test::show(APMPRuntimeEntityConverter::runtimeValueFromNSObject(v, error));
    };
    EXPECT_EQ(show(Value()), "null");
    EXPECT_EQ(show(Value(true)), "b:true");
    EXPECT_EQ(show(Value(3)), "n:3");
    EXPECT_EQ(show(Value(2.5)), "n:2.5");
    EXPECT_EQ(show(Value("é")), "s:é");
    EXPECT_EQ(show(Value(Array{Value(1), Value("a")})), "[n:1,s:a]");
    EXPECT_EQ(show(Value(Dictionary{{"k", Value(Array{})}})), "{k=[]}");
    EXPECT_EQ(show(Value(Data{1, 2})), "undefined");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kAPMPErrorObjectClass);
}

TEST(ScriptRuntimeTest, ConvertsValuesIntoPlainObjects) {
    script_test::Runtime runtime;
    struct ObjectCase {
        const char* program;
        Value expected;
    };
    const ObjectCase cases[] = {
        {"\"007\"", Value(7.0)},
        {"\"\"", Value(0.0)},
        {"\"abc\"", Value("abc")},
        {"(44)", Value("")},
        {"(45)", Value()},
        {"true", Value(1.0)},
        {"(10 0 0)", Value("NaN")},
        {"(51 \"fn\" (7))", Value("fn")},
        {"(8 \"a\" 1 \"b\" (45) \"c\" (44))",
         Value(Dictionary{{"a", Value(1.0)}, {"c", Value("")}})},
        // A null element stays a null object instead of breaking the array.
        {"(7 1 (45) (44))", Value(Array{Value(1.0), Value(), Value("")})},
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") 2 1) (15 \"a\")",
         Value(Array{Value(""), Value(""), Value(1.0)})},
    };
    for (const ObjectCase& c : cases) {
        APMPErrorSlot error;
        APMPValueRef value = runtime.executeStatements(script_test::program(c.program), error);
        ASSERT_FALSE(error) << c.program;
        EXPECT_EQ(APMPRuntimeEntityConverter::objectFromRuntimeValue(value, error), c.expected)
            << c.program;
        EXPECT_FALSE(error) << c.program;
    }
    APMPErrorSlot error;
    auto control = APMPControlValue::breakValue();
    EXPECT_EQ(APMPRuntimeEntityConverter::objectFromRuntimeValue(control, error), Value(""));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kAPMPErrorNoString);
}

// Writes that grow an array far charge its new slots as work, which brings
// the end of the budget nearer while the loop runs: the loop stops at the
// iteration and count every evaluation gives, whatever operators compute
// the index and whatever kind of loop runs it.
// Whatever budget is left, a run stops at the same evaluation, with the same
// variables and result, whether its evaluations are counted one by one or
// several at once and whether its loops on numbers run unboxed.
namespace {

using script_test::Entities;
using script_test::outcome;

// Runs `program` with every budget from one evaluation on until it ends,
// with the shortcuts and without, which must stop alike: the outcome where
// it ended.
std::string outcomeAtEveryBudget(const std::string& program) {
    const Entities entities = script_test::program(program);
    for (std::int64_t budget = 1;; ++budget) {
        APMPEvaluator::setShortcutsEnabled(false);
        const std::string oneByOne = outcome(entities, budget);
        APMPEvaluator::setShortcutsEnabled(true);
        const std::string withShortcuts = outcome(entities, budget);
        EXPECT_EQ(withShortcuts, oneByOne) << program << " budget " << budget;
        if (withShortcuts != oneByOne || oneByOne.rfind("error 18", 0) != 0) return oneByOne;
    }
}

// What a program gives once it ends, swept as above, without its count and
// the names it leaves.
std::string valuesLeftAtEveryBudget(const std::string& program) {
    const std::string ended = outcomeAtEveryBudget(program);
    return ended.substr(0, ended.find(" after"));
}

}  // namespace

// A for loop over `j` run by a while loop, after `j` is assigned: the
// inner loop's own `j` starts as that and is written in it, and the outer
// one is read after it. When `x` is 4 the inner loop reads past the end of
// `c` from its third iteration on, and `t` sums the inner `j` throughout.
constexpr const char* kInnerForLoop =
    "(41 \"c\" \"s\" \"t\" \"u\" \"x\" \"p\" \"j\" \"o\") (3 \"c\" (7 1 2 3 4 5)) (3 "
    "\"s\" 0) (3 \"t\" 0) (3 \"u\" 0) (3 \"x\" 0) (3 \"j\" 7) (42 (23 (15 \"x\") 6) (3 "
    "\"x\" (0 (15 \"x\") 1)) false (46 (3 \"p\" 0) (3 \"o\" (39 (20 (15 \"x\") 4) 3 0)) "
    "(3 \"j\" (25 (15 \"x\") 3)) (63 (7 \"j\") (23 (15 \"j\") 5) (3 \"j\" (0 (15 \"j\") "
    "1)) (46 (3 \"p\" (0 (26 (15 \"p\") 2) (16 (15 \"c\") (0 (15 \"j\") (15 \"o\"))))) (3 "
    "\"t\" (0 (15 \"t\") (15 \"j\"))))) (22 (20 (15 \"p\") (15 \"p\")) (46 (3 \"s\" (0 "
    "(15 \"s\") (15 \"p\"))))) (3 \"u\" (0 (15 \"u\") (15 \"j\"))))) (7 (15 \"s\") (15 "
    "\"t\") (15 \"u\") (15 \"j\") (15 \"p\"))";

// For loops three deep in a function, whose names start undefined at each
// call: each inner loop's name starts as the outer one is, and the outer
// one is read after it, also the function's `j` after the loop over `j`
// where a step within the loop over `k` was handed back. In the second call a text, then a missing element,
// meets the sum in the innermost loop, which hands the rest of the
// iterations around it to the machine.
constexpr const char* kNestedForLoops =
    "(50 \"f\" (7 \"a\") (41 \"i\" \"j\" \"k\" \"s\" \"t\") (3 \"s\" 0) (3 \"t\" "
    "0) (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 "
    "\"j\" (15 \"i\")) (63 (7 \"j\") (23 (15 \"j\") 4) (3 \"j\" (0 (15 \"j\") 1)) (46 "
    "(3 \"k\" 0) (63 (7 \"k\") (23 (15 \"k\") 3) (3 \"k\" (0 (15 \"k\") 1)) (46 (3 \"s\" "
    "(0 (15 \"s\") (16 (16 (15 \"a\") (15 \"j\")) (15 \"k\")))))) (3 \"t\" (0 (0 (15 "
    "\"t\") (26 (15 \"j\") 10)) (15 \"k\"))))) (3 \"t\" (0 (15 \"t\") (26 (15 \"j\") "
    "1000))))) (36 (7 (15 \"s\") (15 \"t\") (15 \"i\") "
    "(15 \"j\") (15 \"k\")))) (7 (f (7 (7 1 2 3) (7 4 5 6) (7 7 8 9) (7 1 1 1))) (f (7 (7 "
    "1 2 3) (7 4 \"x\" 6) (7 7 8 9) (7 1 1))))";

// Every program below stops with the shortcuts where counting one by one
// stops, at every budget swept. The sweeps take minutes under the
// sanitizers: each of a few parts of the test takes every few-th program.
class ScriptShortcutsTest : public ::testing::TestWithParam<int> {};
constexpr int kShortcutsParts = 4;

TEST_P(ScriptShortcutsTest, StopWhereCountingOneByOneStops) {
    const auto mine = [part = GetParam()](std::size_t n) {
        return static_cast<int>(n % kShortcutsParts) == part;
    };
    const char* programs[] = {
        // A loop on numbers, as a while and a do-while.
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 40) (3 \"i\" (0 (15 \"i\") "
        "1)) false (46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 40) (3 \"i\" (0 (15 \"i\") "
        "1)) true (46 (3 \"s\" (37 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
        // Branches, not, a conditional, logical chains and bitwise operators.
        "(41 \"i\" \"s\" \"t\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 1) (42 (23 (15 \"i\") 30) (3 "
        "\"i\" (0 (15 \"i\") 1)) false (46 (22 (28 (25 (15 \"i\") 3)) (46 (3 \"s\" (0 (15 \"s\") "
        "1))) (46 (3 \"t\" (27 (15 \"t\"))))) (3 \"s\" (39 (1 (18 (15 \"i\") 4) (30 (23 (15 "
        "\"t\") 0) (12 (15 \"s\") 2))) (62 (15 \"s\") (57 (15 \"i\") 2)) (56 (15 \"s\") 255))))) "
        "(7 (15 \"s\") (15 \"t\"))",
        // Nested loops.
        "(41 \"i\" \"j\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 8) (3 \"i\" (0 (15 "
        "\"i\") 1)) false (46 (3 \"j\" 0) (42 (24 (15 \"j\") (15 \"i\")) (3 \"j\" (0 (15 \"j\") "
        "1)) false (46 (3 \"s\" (0 (15 \"s\") (26 (15 \"i\") (15 \"j\")))))))) (15 \"s\")",
        // A loop that returns from a function, and one that breaks.
        "(50 \"f\" (7 \"n\") (41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (22 (20 (15 \"i\") (15 \"n\")) (46 (36 (26 (15 \"i\") 2)))))) (36 -1)) (0 (f 7) (f "
        "12))",
        "(41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (18 (15 \"i\") "
        "25) (46 (4))))) (15 \"i\")",
        // Returns out of a loop on numbers, called many times: of a number
        // computed, a truth, an element and a variable, and none at all.
        "(50 \"find\" (7 \"a\" \"x\" \"k\") (41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") (16 "
        "(15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"a\") "
        "(15 \"i\")) (15 \"x\")) (46 (38 (15 \"k\") (46 0 1 2) (46 (36 (26 (15 \"i\") 2)) (36 "
        "(23 (15 \"i\") 3)) (36 (16 (15 \"a\") (15 \"i\"))) (36 (15 \"i\")))))))) (36 -1)) (41 "
        "\"a\" \"j\" \"s\") (3 \"a\" (7 5 4 3 2 1)) (3 \"j\" 0) (3 \"s\" (7)) (42 (23 (15 "
        "\"j\") 24) (3 \"j\" (0 (15 \"j\") 1)) false (46 (2 (15 \"s\") \"push\" (46 (find (15 "
        "\"a\") (25 (15 \"j\") 7) (25 (15 \"j\") 4)))))) (15 \"s\")",
        // Loops whose values are not all numbers: texts, elements, properties.
        "(41 \"i\" \"s\" \"a\" \"o\") (3 \"i\" 0) (3 \"s\" \"\") (3 \"a\" (7)) (3 \"o\" (8 "
        "\"x\" 0)) (42 (23 (15 \"i\") 20) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"a\") "
        "(15 \"i\") (26 (15 \"i\") 2)) (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") (16 (15 "
        "\"a\") (15 \"i\")))) (3 \"s\" (0 (15 \"s\") \"ab\")))) (7 (15 \"s\") (16 (15 \"o\") "
        "\"x\"))",
        // Lengths read by name: of an array that grows, of a text that
        // grows, of a map that has one, and of a number, which has none.
        "(41 \"i\" \"a\" \"t\" \"m\" \"s\") (3 \"i\" 0) (3 \"a\" (7)) (3 \"t\" \"\") (3 "
        "\"m\" (8 \"length\" 5)) (3 \"s\" 0) (42 (23 (16 (15 \"a\") \"length\") 12) (3 \"i\" "
        "(0 (15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (15 \"i\"))) (3 \"t\" (0 (15 "
        "\"t\") \"x\")) (3 \"s\" (0 (0 (15 \"s\") (16 (15 \"t\") \"length\")) (16 (15 \"m\") "
        "\"length\"))) (3 \"m\" (39 (18 (15 \"i\") 8) 3 (15 \"m\"))))) (7 (15 \"s\") (16 (15 "
        "\"m\") \"length\"))",
        // Truths held by variables a loop on numbers negates, compares into
        // and sets, that end it and that its branches test.
        "(41 \"i\" \"s\" \"e\" \"f\" \"g\") (3 \"i\" 0) (3 \"s\" 0) (3 \"e\" true) (3 \"f\" "
        "false) (3 \"g\" false) (42 (1 (23 (15 \"i\") 30) (28 (15 \"f\"))) (3 \"i\" (0 (15 \"i\") "
        "1)) false (46 (22 (30 (15 \"e\") (20 (25 (15 \"i\") 7) 0)) (46 (3 \"s\" (0 (15 \"s\") "
        "(15 \"i\"))))) (3 \"e\" (28 (15 \"e\"))) (3 \"f\" (18 (15 \"i\") 24)) (22 (20 (25 (15 "
        "\"i\") 5) 3) (46 (3 \"g\" true)) (46 (3 \"g\" false))))) (7 (15 \"s\") (15 \"e\") (15 "
        "\"f\") (15 \"g\") (15 \"i\"))",
        // Truths read as numbers, compared strictly, written into elements
        // and returned; one a variable held a number before.
        "(50 \"f\" (7 \"n\") (41 \"i\" \"e\" \"s\" \"t\") (3 \"i\" 0) (3 \"e\" true) (3 "
        "\"s\" 0) (3 \"t\" false) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) "
        "false (46 (3 \"e\" (28 (15 \"e\"))) (3 \"s\" (0 (15 \"s\") (15 \"e\"))) (22 (20 (15 "
        "\"e\") 1) (46 (3 \"s\" (0 (15 \"s\") 100)))) (3 \"t\" (23 (15 \"i\") 2)))) (36 (7 (15 "
        "\"s\") (15 \"e\") (15 \"t\")))) (7 (f 0) (f 1) (f 5) (f 5))",
        "(41 \"i\" \"e\" \"a\") (3 \"i\" 0) (3 \"e\" false) (3 \"a\" (7)) (42 (23 (15 \"i\") "
        "8) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"e\" (28 (15 \"e\"))) (43 (15 \"a\") (15 "
        "\"i\") (15 \"e\")))) (15 \"a\")",
        "(41 \"i\" \"t\") (3 \"i\" 0) (3 \"t\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") "
        "1)) false (46 (3 \"t\" (18 (15 \"i\") 4)))) (7 (15 \"t\") (15 \"i\"))",
        // Variables undefined when a loop on numbers starts: one it assigns
        // before reading, one it only reads, one copied while undefined and
        // read by a step on values, written into an element and returned;
        // one a loop that never runs leaves as it is.
        "(41 \"a\" \"b\" \"i\" \"t\" \"u\" \"s\") (3 \"a\" 0) (3 \"b\" 1) (3 \"i\" 0) (3 "
        "\"s\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 "
        "\"s\") (15 \"u\"))) (3 \"t\" (0 (15 \"a\") (15 \"b\"))) (3 \"a\" (15 \"b\")) (3 \"b\" "
        "(15 \"t\")))) (7 (15 \"a\") (15 \"t\") (15 \"s\") (15 \"u\"))",
        "(50 \"f\" (7 \"m\") (41 \"i\" \"t\" \"x\" \"a\" \"n\" \"z\") (3 \"i\" 0) (3 \"a\" "
        "(7)) (3 \"n\" 0) (42 (23 (15 \"i\") 0) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"z\" "
        "(0 (15 \"i\") 1)))) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" "
        "(15 \"t\")) (43 (15 \"a\") (15 \"i\") (15 \"x\")) (22 (18 (15 \"i\") (15 \"m\")) (46 "
        "(36 (15 \"x\")))) (3 \"t\" (26 (15 \"i\") 2)))) (41 \"y\" \"w\") (3 \"i\" 0) (42 (23 "
        "(15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"y\" (15 \"w\")) (22 (20 (0 \"u\" "
        "(15 \"y\")) \"uundefined\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (3 \"w\" (26 (15 \"i\") "
        "2)))) (36 (7 (15 \"i\") (15 \"t\") (15 \"x\") (15 \"a\") (15 \"n\") (15 \"z\") (15 "
        "\"y\")))) (7 (f 9) (f 9) (f 2) (f 0) (f -1))",
        // An array's length read by a loop on numbers, in its test and its
        // body, while its writes add elements; then a map's length and a
        // text's, read by the same function.
        "(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 2 3)) (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 "
        "\"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 "
        "(0 (15 \"s\") (16 (15 \"a\") (15 \"i\"))) (16 (15 \"a\") \"length\"))) (22 (23 (16 (15 "
        "\"a\") \"length\") 9) (46 (43 (15 \"a\") (16 (15 \"a\") \"length\") (26 (15 \"i\") "
        "2)))))) (7 (15 \"s\") (15 \"a\"))",
        "(50 \"sum\" (7 \"a\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") "
        "(16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 "
        "\"s\") (16 (15 \"a\") (15 \"i\")))))) (36 (15 \"s\"))) (7 (sum (7 1 2 3)) (sum (7)) (sum "
        "(7 4 5)) (sum (8 \"length\" 2 \"0\" 7)) (sum \"ab\") (sum (7 1 2 3)))",
        // Units of a text read by index: one past 255, indexes past the end
        // and between units, a unit branched on.
        "(41 \"i\" \"s\" \"c\" \"n\") (3 \"s\" \"xa\u00e9\u4e2dz\") (3 \"n\" 0) (3 \"i\" 0) (42 "
        "(23 (15 \"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"c\" (16 (15 \"s\") (15 "
        "\"i\"))) (22 (20 (15 \"c\") \"a\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (20 (16 (15 "
        "\"s\") (10 (15 \"i\") 2)) \"a\") (46 (3 \"n\" (0 (15 \"n\") 10)))) (22 (16 (15 \"s\") "
        "(15 \"i\")) (46 (3 \"n\" (0 (15 \"n\") 100)))))) (7 (15 \"n\") (15 \"c\") (16 (15 \"s\") "
        "3))",
        // Returns from a switch's cases, in a loop and after a break.
        "(50 \"f\" (7 \"n\") (41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false (46 "
        "(38 (25 (15 \"i\") 3) (46 0 1) (46 (53 (22 (18 (15 \"i\") (15 \"n\")) (46 (36 (26 (15 "
        "\"i\") 2))))) (53 (4)))))) (36 -1)) (50 \"g\" (7 \"w\") (38 (15 \"w\") (46 \"a\" \"b\") "
        "(46 (53 (36 1)) (53 (4)) (36 3))) (36 7)) (7 (f 7) (f 12) (g \"a\") (g \"b\") (g \"c\"))",
        // Number properties of maps by literal keys: of two maps, of one map
        // under two names, and one missing at first.
        "(41 \"o\" \"p\" \"i\") (3 \"o\" (8 \"x\" 0 \"y\" 1)) (3 \"p\" (8 \"y\" 2)) (3 "
        "\"i\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"o\") "
        "\"x\" (0 (16 (15 \"o\") \"x\") (16 (15 \"p\") \"y\"))) (43 (15 \"p\") \"y\" (26 "
        "(16 (15 \"o\") \"y\") 3)))) (7 (15 \"o\") (15 \"p\"))",
        "(41 \"o\" \"p\" \"i\") (3 \"o\" (8 \"x\" 0 \"y\" 1)) (3 \"p\" (15 \"o\")) (3 "
        "\"i\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"o\") "
        "\"x\" (0 (16 (15 \"o\") \"x\") (16 (15 \"p\") \"y\"))) (43 (15 \"p\") \"y\" (0 "
        "(16 (15 \"o\") \"y\") 1)))) (15 \"o\")",
        "(41 \"o\" \"i\") (3 \"o\" (8 \"x\" 0)) (3 \"i\" 0) (42 (23 (15 \"i\") 30) (3 "
        "\"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"o\") \"z\" (0 (15 \"i\") 1)) (43 (15 "
        "\"o\") \"x\" (0 (16 (15 \"o\") \"x\") (16 (15 \"o\") \"z\"))))) (15 \"o\")",
        // Entries of a map by keys held in names: found, missing until the
        // write makes them, one of 128 units, charged at each look-up; then
        // an array read by a text held, and a map by a number.
        "(41 \"m\" \"a\" \"w\" \"k\" \"l\" \"i\" \"s\") (3 \"m\" (8 \"a\" 1)) (3 "
        "\"a\" (7 1 2)) (3 \"l\" \"xxxxxxxxxxxxxxxx\") (3 \"l\" (0 (15 \"l\") (15 \"l\"))) "
        "(3 \"l\" (0 (15 \"l\") (15 \"l\"))) (3 \"l\" (0 (15 \"l\") (15 \"l\"))) (3 \"w\" "
        "(7 \"a\" \"b\" \"a\" (15 \"l\") \"c\" \"length\")) (3 \"s\" 0) (3 \"i\" 0) (42 "
        "(23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"k\" (16 (15 \"w\") "
        "(25 (15 \"i\") 6))) (43 (15 \"m\") (15 \"k\") (0 (30 (16 (15 \"m\") (15 \"k\")) 0) "
        "(15 \"i\"))) (3 \"s\" (0 (15 \"s\") (16 (15 \"m\") (15 \"k\")))) (3 \"s\" (0 (15 "
        "\"s\") (30 (16 (15 \"a\") (15 \"k\")) 0))) (43 (15 \"m\") (25 (15 \"i\") 3) (15 "
        "\"i\")))) (7 (15 \"s\") (16 (15 \"m\") (15 \"l\")) (15 \"m\"))",
        // Methods of arrays and texts, with arguments that call, fail or
        // name no method, and a method an array holds as a function.
        "(41 \"a\" \"t\" \"i\") (3 \"a\" (7)) (3 \"t\" \"ab\") (3 \"i\" 0) (42 (23 (15 "
        "\"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (2 (15 "
        "\"t\") \"charAt\" (46 (25 (15 \"i\") 2))) (15 \"i\") 7)) (3 \"t\" (2 (15 \"t\") "
        "\"concat\" (46 (16 (15 \"a\") (15 \"i\"))))))) (7 (2 (15 \"a\") \"join\" (46 \"\")) "
        "(2 (15 \"a\") \"nothing\" (46 (3 \"i\" 99))) (15 \"i\"))",
        "(41 \"a\" \"n\") (3 \"a\" (7 3 1 2)) (3 \"n\" 0) (43 (15 \"a\") \"push\" (51 \"\" "
        "(7 \"x\") (3 \"n\" (0 (15 \"n\") (15 \"x\"))) (36 (15 \"n\")))) (2 (15 \"a\") "
        "\"push\" (46 (3 \"n\" 5) 4)) (2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") "
        "(36 (37 (15 \"p\") (15 \"q\")))))) (7 (15 \"a\") (15 \"n\") (2 (45) \"push\" (46 (3 "
        "\"n\" 1))))",
        // A stack of numbers among other values, popped past its holes and
        // its end; then a pop given an argument, which fails mid-loop.
        "(41 \"a\" \"i\" \"s\") (3 \"a\" (7 \"x\")) (43 (15 \"a\") 3 1) (3 \"i\" 0) (3 "
        "\"s\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"a\") "
        "\"push\" (46 (15 \"i\") (26 (15 \"i\") 2))) (3 \"s\" (37 (0 (15 \"s\") (2 (15 "
        "\"a\") \"pop\" (46))) (2 (15 \"a\") \"pop\" (46)))))) (7 (15 \"s\") (2 (15 \"a\") "
        "\"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") "
        "\"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (16 (15 \"a\") \"length\"))",
        "(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 "
        "\"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (15 \"i\") 5)) (22 (20 (15 \"i\") 20) "
        "(46 (2 (15 \"a\") \"pop\" (46 1)))) (2 (15 \"a\") \"pop\" (46)))) (7 (15 \"i\") (15 "
        "\"a\"))",
        // Negations stored and branched on, of truths, numbers, texts and
        // undefined.
        "(41 \"i\" \"s\" \"e\" \"w\") (3 \"i\" 0) (3 \"s\" 0) (3 \"e\" true) (3 \"w\" "
        "(7 \"\" \"a\" 0 1 (44) true)) (42 (28 (19 (15 \"i\") 12)) (3 \"i\" (0 (15 \"i\") 1)) "
        "false (46 (22 (30 (15 \"e\") (28 (16 (15 \"w\") (25 (15 \"i\") 6)))) (46 (3 \"s\" "
        "(0 (15 \"s\") (15 \"i\"))))) (3 \"e\" (28 (15 \"e\"))) (3 \"w\" (28 (15 \"w\"))))) "
        "(7 (15 \"s\") (15 \"e\") (15 \"w\"))",
        // Functions a map holds, called as its methods: with arguments
        // computed, literal or too many, one of which replaces the function
        // called; then a property that is no function.
        "(41 \"o\" \"i\" \"s\") (3 \"o\" (8 \"add\" (51 \"\" (7 \"a\" \"b\") (36 (0 (15 "
        "\"a\") (15 \"b\")))) \"half\" (51 \"\" (7 \"a\") (36 (10 (15 \"a\") 2))) \"n\" 3)) "
        "(3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
        "(3 \"s\" (2 (15 \"o\") \"add\" (46 (15 \"s\") (2 (15 \"o\") \"half\" (46 (15 "
        "\"i\") 7))))) (3 \"s\" (2 (15 \"o\") \"add\" (46 1 2 (15 \"i\")))) (3 \"s\" (0 (15 "
        "\"s\") (2 (15 \"o\") \"add\" (46 (43 (15 \"o\") \"add\" (16 (15 \"o\") \"half\")) "
        "5)))))) (7 (15 \"s\") (2 (15 \"o\") \"n\" (46 (3 \"i\" 99))) (15 \"i\"))",
        // Writes, in some iterations only, that leave holes charged by their size.
        "(41 \"i\" \"a\") (3 \"i\" 0) (3 \"a\" (7)) (42 (23 (15 \"i\") 60) (3 \"i\" (0 (15 "
        "\"i\") 1)) false (46 (22 (20 (25 (15 \"i\") 6) 0) (46 (43 (15 \"a\") (26 (15 \"i\") "
        "40) (15 \"i\")))))) (16 (15 \"a\") \"length\")",
        // A declaration inside the loop.
        "(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 20) (3 \"i\" (0 (15 \"i\") 1)) false (46 (41 "
        "\"k\") (3 \"k\" (15 \"i\")))) (15 \"i\")",
        // Two declared first, then written in turn, steps between.
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 20) (3 \"i\" (0 (15 "
        "\"i\") 1)) false (46 (41 \"p\" \"q\") (3 \"p\" (26 (15 \"i\") 2)) (3 \"s\" (0 (15 "
        "\"s\") (15 \"p\"))) (3 \"q\" (25 (15 \"i\") 3)) (3 \"s\" (37 (15 \"s\") (15 "
        "\"q\"))))) (7 (15 \"s\") (15 \"p\") (15 \"q\"))",
        // Ifs without an else: one added to, one whose value no step reads.
        "(41 \"i\" \"s\" \"y\") (3 \"i\" 0) (3 \"s\" 0) (3 \"y\" 0) (42 (23 (15 \"i\") 10) (3 "
        "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"y\" (0 (22 (23 (15 \"i\") 4) (46 (15 \"i\"))) 1)) "
        "(22 (19 (15 \"i\") 8) (46 (3 \"s\" (0 (15 \"s\") 1)))))) (7 (15 \"s\") (15 \"y\"))",
        // One declared, read, then written.
        "(41 \"i\" \"t\") (3 \"i\" 0) (42 (23 (15 \"i\") 20) (3 \"i\" (0 (15 \"i\") 1)) "
        "false (46 (41 \"p\") (3 \"t\" (15 \"p\")) (3 \"p\" (15 \"i\")))) (7 (15 \"t\") (15 "
        "\"p\"))",
        // Comparisons only branched on, of values other than numbers: texts,
        // kinds that differ, equality that converts, order of texts, cases
        // of a switch; then an order of values that is found, and one that
        // fails on a break.
        "(41 \"w\" \"i\" \"n\") (3 \"w\" (7 \"b\" \"a\" 1 \"1\" true (45) (44) nan \"ab\" "
        "(8))) (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (22 (20 (16 (15 \"w\") (15 \"i\")) \"a\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (12 "
        "(16 (15 \"w\") (15 \"i\")) 1) (46 (3 \"n\" (0 (15 \"n\") 10)))) (22 (21 (16 (15 \"w\") "
        "(15 \"i\")) (44)) (46 (3 \"n\" (0 (15 \"n\") 100)))) (22 (24 (16 (15 \"w\") (15 \"i\")) "
        "\"b\") (46 (3 \"n\" (0 (15 \"n\") 1000)))) (38 (16 (15 \"w\") (15 \"i\")) (46 \"a\" 1 "
        "true) (46 (3 \"n\" (0 (15 \"n\") 10000)) (4) (3 \"n\" (0 (15 \"n\") 20000)) (4))))) "
        "(15 \"n\")",
        "(41 \"w\" \"i\" \"n\") (3 \"w\" (7 \"b\" (8) (51 \"\" (7)))) (3 \"i\" 0) (3 \"n\" 0) (42 (23 "
        "(15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (18 (39 (20 (15 \"i\") 2) (4) (16 (15 \"w\") "
        "(15 \"i\"))) \"a\") (46 (3 \"n\" (0 (15 \"n\") 1)))))) (15 \"n\")",
        // Neighbours compared in an inner loop, while an outer one makes some
        // of them texts and then numbers again.
        "(41 \"a\" \"i\" \"k\" \"n\") (3 \"a\" (7 1 2 2 3)) (3 \"n\" 0) (3 \"k\" 0) (42 (23 (15 "
        "\"k\") 4) (3 \"k\" (0 (15 \"k\") 1)) false (46 (22 (20 (15 \"k\") 1) (46 (43 (15 \"a\") "
        "2 \"2\"))) (22 (20 (15 \"k\") 2) (46 (43 (15 \"a\") 3 \"2\"))) (22 (20 (15 \"k\") 3) (46"
        " (43 (15 \"a\") 2 2) (43 (15 \"a\") 3 3))) (3 \"i\" 0) (42 (23 (0 (15 \"i\") 1) 4) (3 "
        "\"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"a\") (15 \"i\")) (16 (15 \"a\") (0 "
        "(15 \"i\") 1))) (46 (3 \"n\" (0 (0 (15 \"n\") 1) (26 10 (15 \"k\")))))))))) (15 \"n\")",
        // Rows taken into a name and compared, one returned from within a
        // loop.
        "(50 \"winner\" (7 \"b\" \"lines\") (41 \"i\" \"l\") (3 \"i\" 0) (63 (7 \"i\") (23 (15 "
        "\"i\") (16 (15 \"lines\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"l\" (16 (15 "
        "\"lines\") (15 \"i\"))) (22 (1 (1 (21 (16 (15 \"b\") (16 (15 \"l\") 0)) \".\") (20 (16 "
        "(15 \"b\") (16 (15 \"l\") 0)) (16 (15 \"b\") (16 (15 \"l\") 1)))) (20 (16 (15 \"b\") (16"
        " (15 \"l\") 1)) (16 (15 \"b\") (16 (15 \"l\") 2)))) (46 (36 (16 (15 \"b\") (16 (15 "
        "\"l\") 0))))))) (36 \"\")) (41 \"lines\") (3 \"lines\" (7 (7 0 1 2) (7 3 4 5) (7 0 4 "
        "8))) (0 (0 (winner (7 \"x\" \"x\" \".\" \"o\" \"o\" \"o\" \".\" \".\" \".\") (15 "
        "\"lines\")) (winner (7 \"x\" \".\" \".\" \".\" \"x\" \".\" \".\" \".\" \"x\") (15 "
        "\"lines\"))) (winner (7 \".\" \".\" \".\" \".\" \".\" \".\" \".\" \".\" \".\") (15 "
        "\"lines\")))",
        "(41 \"rows\" \"i\" \"r\" \"n\") (3 \"rows\" (7 (7 1 \"a\") (7 \"a\" \"a\") (8 \"0\" "
        "\"b\" \"1\" \"b\") 5 (7 2 2) (7 \"a\") \"cc\")) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 "
        "\"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"r\" (16 (15 \"rows\") (15 \"i\"))) "
        "(22 (20 (16 (15 \"r\") 0) (16 (15 \"r\") 1)) (46 (3 \"n\" (0 (15 \"n\") (0 1 (15 "
        "\"i\")))))))) (7 (15 \"n\") (15 \"r\"))",
    };
    std::vector<std::string> all(std::begin(programs), std::end(programs));
    // A for loop over a name run by a loop, which gives that name back its
    // value where it ends; in some iterations a read past an array's end
    // within it hands the rest of it to the machine.
    all.push_back(kInnerForLoop);
    all.push_back(kNestedForLoops);
    // A text grown past 128 units by a sum stored back into its name, then
    // used as a key: a step that copies the name where a run of fast steps
    // reads it in place leaves one holder more, so that the next sum is made
    // afresh rather than appended in place; both are charged the text's
    // whole length, and the budget ends alike.
    all.push_back(
        "(41 \"a\" \"x\" \"y\" \"i\") (3 \"x\" 1) (3 \"a\" (7)) (3 \"i\" 0) (3 \"y\" 0.5) "
        "(42 (23 (15 \"i\") 52) (3 \"i\" (0 (15 \"i\") 1)) 0 (46 (3 \"x\" (0 (15 \"x\") "
        "\"undefined\")) (3 \"y\" (0 (16 (15 \"a\") (15 \"x\")) (10 0 (15 \"y\")))))) (15 "
        "\"i\")");
    // Truths written into elements by literals and comparisons, read back
    // by branches among elements of other kinds (a text, a zero, holes),
    // and a written truth stored into a variable.
    all.push_back(
        "(41 \"p\" \"i\" \"j\" \"c\" \"x\") (3 \"p\" (7)) (3 \"i\" 0) (3 \"c\" 0) (42 "
        "(23 (15 \"i\") 40) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"p\") (15 \"i\") "
        "true))) (43 (15 \"p\") 7 \"t\") (43 (15 \"p\") 9 0) (43 (15 \"p\") 50 false) (3 \"i\" "
        "2) (42 (23 (26 (15 \"i\") (15 \"i\")) 60) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (16 "
        "(15 \"p\") (15 \"i\")) (46 (3 \"j\" (26 (15 \"i\") (15 \"i\"))) (42 (23 (15 \"j\") "
        "60) (3 \"j\" (0 (15 \"j\") (15 \"i\"))) false (46 (43 (15 \"p\") (15 \"j\") "
        "false))))))) (3 \"i\" 0) (42 (23 (15 \"i\") 60) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
        "(22 (16 (15 \"p\") (15 \"i\")) (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 \"x\" (43 (15 "
        "\"p\") (0 (15 \"i\") 60) (18 (15 \"i\") 30))))) (7 (15 \"p\") (15 \"c\") (15 "
        "\"x\"))");
    // Elements of elements read and written where rows are arrays, maps, a
    // text and a number; a linked list walked by its properties, branching
    // on a property of every kind.
    all.push_back(
        "(41 \"m\" \"i\" \"j\" \"s\") (3 \"m\" (7 (7 1 2) (8 \"0\" 5 \"1\" 6) \"ab\" (7 (7 "
        "3)) 4)) (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"j\" 0) (42 (23 (15 \"j\") 2) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"s\" (0 "
        "(15 \"s\") (16 (16 (15 \"m\") (15 \"i\")) (15 \"j\")))) (43 (16 (15 \"m\") 1) (15 "
        "\"j\") (16 (16 (15 \"m\") 3) 0)) (43 (16 (15 \"m\") 0) (15 \"j\") (15 \"s\")))))) (7 "
        "(15 \"m\") (15 \"s\"))");
    all.push_back(
        "(41 \"h\" \"i\" \"n\" \"s\") (3 \"h\" (45)) (3 \"i\" 0) (42 (23 (15 \"i\") 12) (3 "
        "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"h\" (8 \"v\" (15 \"i\") \"next\" (15 \"h\") "
        "\"f\" (39 (20 (25 (15 \"i\") 3) 0) true (39 (20 (25 (15 \"i\") 3) 1) 0 \"\")))))) (3 "
        "\"s\" 0) (3 \"n\" (15 \"h\")) (42 (21 (15 \"n\") (45)) (44) false (46 (22 (16 (15 "
        "\"n\") \"f\") (46 (3 \"s\" (0 (15 \"s\") (16 (15 \"n\") \"v\"))))) (3 \"n\" (16 (15 "
        "\"n\") \"next\")))) (7 (15 \"s\") (16 (15 \"h\") \"v\"))");
    // A long name of a map read and branched on, charged by its length at
    // each look-up, as often either way: in a loop on numbers, and in one
    // that also builds a text.
    const std::string longName(200, 'k');
    for (const char* more : {"", "(3 \"t\" (0 (15 \"t\") \"x\")) "})
        all.push_back("(41 \"o\" \"i\" \"n\" \"t\") (3 \"o\" (8 \"" + longName +
                      "\" \"s\")) (3 \"i\" 0) (3 \"n\" 0) (3 \"t\" \"\") (42 (23 (15 \"i\") "
                      "5) (3 \"i\" (0 (15 \"i\") 1)) false (46 " + std::string(more) +
                      "(22 (16 (15 \"o\") \"" + longName +
                      "\") (46 (3 \"n\" (0 (15 \"n\") 1)))))) (15 \"n\")");
    // A long name of a variable, holding a number or a text, in a loop,
    // charged at each look-up as often either way.
    for (const char* start : {"0", "\"\""})
        all.push_back("(41 \"" + longName + "\" \"i\") (3 \"" + longName + "\" " + start +
                      ") (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false "
                      "(46 (3 \"" + longName + "\" (0 (15 \"" + longName + "\") 1)))) (15 \"" +
                      longName + "\")");
    // Truths a loop on numbers computes, stored into elements.
    all.push_back(
        "(41 \"a\" \"i\" \"n\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") "
        "30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"a\") (15 \"i\") (20 (25 (15 \"i\") "
        "3) 0)) (43 (15 \"a\") (0 (15 \"i\") 40) (28 (23 (15 \"i\") 9))) (3 \"n\" (0 (15 \"n\") "
        "(15 \"i\"))))) (7 (15 \"a\") (15 \"n\"))");
    // Loops on numbers with steps on other values: type checks of elements
    // of every kind and of a number variable, a switch on texts and
    // numbers, and steps that charge for the long text they make.
    all.push_back(
        "(41 \"v\" \"i\" \"n\") (3 \"v\" (7 1 \"a\" true 2 (45) \"b\")) (3 \"i\" 0) (3 \"n\" 0) "
        "(42 (23 (15 \"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (40 (16 (15 \"v\") "
        "(25 (15 \"i\") 6))) \"number\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (21 (40 (15 "
        "\"i\")) \"number\") (46 (3 \"n\" (0 (15 \"n\") 1000)))) (38 (16 (15 \"v\") (25 (15 "
        "\"i\") 6)) (46 \"a\" 2 \"b\") (46 (53 (3 \"n\" (0 (15 \"n\") 10)) (4)) (53 (3 \"n\" "
        "(0 (15 \"n\") 100)) (4)) (3 \"n\" (0 (15 \"n\") 7)) (3 \"n\" (37 (15 \"n\") 1)))))) "
        "(15 \"n\")");
    // One call of a method on arrays, then texts, then arrays again, the
    // last holding a function of the method's name.
    all.push_back(
        "(41 \"a\" \"t\" \"i\" \"r\") (3 \"a\" (7 5 6)) (3 \"r\" (7)) (3 \"i\" 0) (42 (23 (15 "
        "\"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (15 \"i\") 5) (46 (43 (15 \"a\") "
        "\"slice\" (51 \"\" (7 \"x\") (36 42))))) (3 \"t\" (39 (1 (18 (15 \"i\") 1) (23 (15 "
        "\"i\") 4)) \"xy\" (15 \"a\"))) (2 (15 \"r\") \"push\" (46 (2 (15 \"t\") \"slice\" (46 "
        "1)))))) (15 \"r\")");
    all.push_back("(41 \"s\" \"i\" \"n\") (3 \"s\" \"" + std::string(2500, 'a') +
                  "\") (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") 12) (3 \"i\" (0 (15 \"i\") "
                  "1)) false (46 (22 (20 (0 (0 (15 \"s\") \"\") (15 \"i\")) \"x\") (46 (3 \"n\" (0 (15 "
                  "\"n\") 1)))) (22 (24 (0 \"a\" (15 \"i\")) (15 \"s\")) (46 (3 \"n\" (0 (15 "
                  "\"n\") 10)))) (22 (20 (0 \"k\" (15 \"i\")) \"k5\") (46 (3 \"n\" (0 (15 \"n\") "
                  "100)))))) (15 \"n\")");
    all.push_back("(41 \"s\" \"i\" \"n\") (3 \"s\" \"" + std::string(20000, 'a') +
                  "\") (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") 12) (3 \"i\" (0 (15 \"i\") "
                  "1)) false (46 (22 (20 (0 (0 (15 \"s\") \"\") (15 \"i\")) \"x\") (46 (3 \"n\" (0 (15 "
                  "\"n\") 1)))) (3 \"n\" (0 (15 \"n\") 2)) (3 \"n\" (0 (15 \"n\") 3)))) (15 \"n\")");
    // Elements compared for sameness with a long text, charged for the
    // units they have in common: equal, differing at the end, shorter.
    const std::string longText(300, 'a');
    all.push_back("(41 \"v\" \"i\" \"n\") (3 \"v\" (7 \"" + longText + "\" \"" +
                  longText.substr(1) + "b\" \"a\")) (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 "
                  "\"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"v\") (25 "
                  "(15 \"i\") 3)) \"" + longText + "\") (46 (3 \"n\" (0 (15 \"n\") 1)))))) "
                  "(15 \"n\")");
    // Long texts compared and the truth stored, charged for the units they
    // have in common once, however the comparison is made.
    for (const char* compared : {"20", "21", "18", "23", "19", "24"})
        all.push_back("(41 \"s\" \"u\" \"t\" \"i\") (3 \"s\" \"" + longText + "\") (3 \"u\" \"" +
                      longText + "\") (3 \"i\" 0) (3 \"t\" (" + std::string(compared) +
                      " (15 \"s\") (15 \"u\"))) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) "
                      "false (46 (3 \"t\" (" + std::string(compared) +
                      " (15 \"s\") (15 \"u\"))))) (15 \"t\")");
    // A for loop whose names are its own, on numbers, whose update writes an
    // element: an iteration that does not fit ends the run with the budget,
    // not the loop.
    all.push_back(
        "(41 \"i\" \"a\") (3 \"i\" 0) (3 \"a\" (7 7 7)) (63 (7 \"x\") (23 (15 \"i\") 41) "
        "(43 (15 \"a\") (15 \"i\") (15 \"i\")) (46 (43 (15 \"a\") (15 \"i\") (15 \"i\")) (3 "
        "\"i\" (0 (15 \"i\") 1)))) (7 (15 \"i\") (15 \"a\"))");
    // Loops on numbers whose update writes an element, a number or a truth,
    // growing the array it writes: one write too many for the budget ends
    // the run, not the loop.
    for (const char* written : {"(15 \"i\")", "(18 (15 \"i\") 9)"})
        all.push_back(
            "(41 \"x\" \"i\" \"a\") (3 \"x\" 7) (3 \"i\" 0) (3 \"a\" (7 5 5 5 5)) (42 (23 "
            "(15 \"i\") 41) (43 (15 \"a\") (15 \"i\") " + std::string(written) +
            ") 0 (46 (43 (15 \"a\") (15 \"i\") (15 \"i\")) (3 \"i\" (0 (15 \"i\") 1)))) (7 (15 "
            "\"x\") (15 \"i\") (15 \"a\"))");
    // Loops on numbers that branch on a truth they write into an element,
    // in the body and in the update: an iteration cut short by the budget
    // at the write goes on where the branch goes.
    all.push_back(
        "(41 \"x\" \"i\" \"a\") (3 \"x\" 0) (3 \"i\" 0) (3 \"a\" (7 5 5 5 5)) (42 (23 (15 "
        "\"i\") 41) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (43 (15 \"a\") (15 \"i\") (18 (15 "
        "\"i\") 9)) (46 (3 \"x\" (0 (15 \"x\") 1)))))) (7 (15 \"x\") (15 \"a\"))");
    all.push_back(
        "(41 \"x\" \"i\" \"a\") (3 \"x\" 0) (3 \"i\" 0) (3 \"a\" (7 5 5 5 5)) (42 (23 (15 "
        "\"i\") 41) (22 (43 (15 \"a\") (15 \"i\") (18 (15 \"i\") 9)) (46 (3 \"i\" (0 (15 "
        "\"i\") 2))) (46 (3 \"i\" (0 (15 \"i\") 1)))) false (46 (3 \"x\" (0 (15 \"x\") "
        "1)))) (7 (15 \"x\") (15 \"a\"))");
    // A truth written into an element and, through a logical chain, into
    // a variable: stopped after the variable was written, the variable holds
    // the truth.
    all.push_back(
        "(41 \"i\" \"y\" \"a\") (3 \"i\" 0) (3 \"y\" 2) (3 \"a\" (7 1 2 3 4 5 6)) (42 (23 "
        "(15 \"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"y\" (1 (16 (15 \"a\") (25 "
        "(15 \"i\") 7)) (43 (15 \"a\") 1 (20 9 (15 \"i\"))))))) (7 (15 \"y\") (15 \"a\"))");
    auto expectSame = [&](const std::string& program, const std::vector<std::int64_t>& budgets) {
        Entities entities = script_test::program(program);
        for (std::int64_t budget : budgets) {
            APMPEvaluator::setShortcutsEnabled(false);
            std::string oneByOne = outcome(entities, budget);
            APMPEvaluator::setShortcutsEnabled(true);
            ASSERT_EQ(outcome(entities, budget), oneByOne) << program << " budget " << budget;
        }
    };
    std::vector<std::int64_t> firstBudgets(700);
    std::iota(firstBudgets.begin(), firstBudgets.end(), 1);
    for (std::size_t n = 0; n < all.size(); ++n)
        if (mine(n)) expectSame(all[n], firstBudgets);
    // Endless loops holding loops of a few steps, stopped at and around the
    // first checkpoints past which the count is checked, at budgets between
    // them, and at the whole budget.
    const std::string bodies[] = {
        "",
        "(3 \"s\" (0 (15 \"s\") (15 \"j\")))",
        "(3 \"s\" (0 (15 \"s\") 1)) (3 \"t\" (1 (15 \"t\") 1)) (3 \"s\" (26 (15 \"s\") 1)) "
        "(3 \"t\" (0 (15 \"t\") (15 \"s\"))) (3 \"s\" (25 (15 \"s\") 7))",
        "(43 (15 \"a\") (15 \"j\") (0 (16 (15 \"a\") (15 \"j\")) 1))",
        "(43 (15 \"a\") (0 (15 \"j\") 300) 1)",
        "(22 (23 (15 \"j\") 2) (46 (3 \"s\" 1)) (46 (3 \"t\" 2)))",
        "(3 \"s\" (f (15 \"j\")))",
        "(3 \"u\" (0 \"x\" (15 \"j\")))",
        "(3 \"u\" (2 (15 \"w\") \"indexOf\" (46 \"z\")))",
        "(2 (15 \"a\") \"push\" (46 (15 \"j\") 1)) (3 \"s\" (37 (2 (15 \"a\") \"pop\" (46)) "
        "(2 (15 \"a\") \"pop\" (46))))",
        "(3 \"s\" (16 (15 \"w\") (15 \"j\")))",
        "(43 (15 \"a\") (15 \"j\") (18 (15 \"j\") 2)) (22 (16 (15 \"a\") (15 \"j\")) (46 (3 "
        "\"s\" (0 (15 \"s\") 1))))",
    };
    const std::string inner[] = {
        "(3 \"j\" 0) (42 (23 (15 \"j\") 5) (3 \"j\" (0 (15 \"j\") 1)) false (46 BODY))",
        "(3 \"j\" 0) (42 (23 (15 \"j\") 5) (3 \"j\" (0 (15 \"j\") 1)) true (46 BODY))",
        "(53 (7 \"k\") (23 (15 \"k\") 5) (3 \"k\" (0 (15 \"k\") 1)) (46 (3 \"j\" (15 \"k\")) "
        "BODY))",
        "(3 \"j\" 0) (42 (1 (23 (15 \"j\") 5) (24 (15 \"s\") -1)) (3 \"j\" (0 (15 \"j\") 1)) "
        "false (46 BODY))",
    };
    const std::string outer[] = {
        "(42 true 1 false (46 INNER))",
        "(42 (23 (15 \"i\") 1000000000) (3 \"i\" (0 (15 \"i\") 1)) false (46 INNER))",
        "(53 (7 \"m\") true (3 \"m\" 1) (46 INNER))",
    };
    auto endless = [&](const std::string& outerLoop, const std::string& innerLoop,
                       const std::string& body) {
        std::string loop = innerLoop;
        loop.replace(loop.find("BODY"), 4, body);
        std::string program = outerLoop;
        program.replace(program.find("INNER"), 5, loop);
        return "(41 \"a\" \"i\" \"j\" \"k\" \"m\" \"s\" \"t\" \"u\" \"w\") (3 \"a\" (7 1 2 3 4 5)) "
               "(3 \"w\" \"" +
               std::string(1000, 'y') +
               "\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 0) (50 \"f\" (7 \"n\") (36 (0 (15 \"n\") "
               "1))) " +
               program;
    };
    std::vector<std::string> loops;
    for (const std::string& innerLoop : inner)
        for (const std::string& body : bodies) loops.push_back(endless(outer[0], innerLoop, body));
    for (const std::string& outerLoop : outer)
        for (const std::string& innerLoop : inner)
            loops.push_back(endless(outerLoop, innerLoop, bodies[1]));
    std::vector<std::int64_t> budgets;
    constexpr std::int64_t kCheckpoint = 16384;
    for (std::int64_t k = 1; k <= 3; ++k)
        for (std::int64_t budget = k * kCheckpoint - 2; budget <= k * kCheckpoint + 2; ++budget)
            budgets.push_back(budget);
    for (std::int64_t budget : {20011, 39989, 57203, 81931}) budgets.push_back(budget);
    for (std::size_t n = 0; n < loops.size(); ++n)
        if (mine(n)) expectSame(loops[n], budgets);
    if (mine(1)) expectSame(loops[1], {APMPRunContext::kInstructionLimit});
}

INSTANTIATE_TEST_SUITE_P(Parts, ScriptShortcutsTest, ::testing::Range(0, kShortcutsParts));

namespace {

// Loops of random shape over numbers, truths and the elements of an array:
// branches, logical chains, negations, breaks and continues, element reads,
// writes that grow the array and truths written and branched on at once.
class RandomLoops {
  public:
    explicit RandomLoops(unsigned seed) : random_(seed) {}

    // At the top, or in a function called several times, whose locals start
    // as numbers, truths, texts or undefined; `u` always starts undefined.
    std::string program(bool inFunction = false) {
        inFunction_ = inFunction;
        std::string body;
        for (int n = 1 + pick(3); n > 0; --n) body += statement(0) + " ";
        if (!pick(3)) body = "(41 " + assigned() + ") " + body;
        std::string update =
            pick(3) ? "(3 \"i\" (0 (15 \"i\") 1))"
                    : "(22 " + truth(1) + " (46 (3 \"i\" (0 (15 \"i\") 2))) (46 (3 \"i\" (0 (15 "
                      "\"i\") 1))))";
        const std::string end = inFunction ? "(15 \"n\")" : "12";
        std::string loop =
            pick(4) ? "(42 (23 (15 \"i\") " + end + ") " + update +
                          (pick(3) ? " false" : " true") + " (46 " + body + "))"
                    : "(63 (7 \"k\") (23 (15 \"i\") " + end + ") " + update + " (46 " + body +
                          "))";
        const std::string values =
            "(7 (15 \"i\") (15 \"x\") (15 \"y\") (15 \"u\") (15 \"a\") (15 \"o\") (15 \"g\") "
            "(15 \"m\"))";
        // A function the loops call, which counts its calls in a global and
        // assigns `x`: at the top, the loop's own.
        const std::string globals =
            "(41 \"g\") (3 \"g\" 0) (50 \"h\" (7 \"v\") (3 \"g\" (0 (15 \"g\") 1)) (3 \"x\" (15 "
            "\"v\")) (36 (37 (15 \"v\") 1))) ";
        const std::string locals =
            "(3 \"a\" (7 1 2 3 4 5 6)) (3 \"o\" (8 \"p\" 1)) (3 \"m\" (7 (7 1 2 3) (7 4 5 6) (7 "
            "7 8 9))) ";
        if (!inFunction)
            return globals +
                   "(41 \"i\" \"x\" \"y\" \"u\" \"a\" \"o\" \"m\") (3 \"i\" 0) (3 \"x\" 1) (3 "
                   "\"y\" 2) " +
                   locals + loop + " " + values;
        return globals +
               "(50 \"f\" (7 \"n\") (41 \"i\" \"x\" \"y\" \"u\" \"a\" \"o\" \"m\") (3 \"i\" 0) " +
               start("x") + start("y") + locals + loop + " (36 " + values +
               ")) (7 (f 12) (f 12) (f 3) (f 12))";
    }

  private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
    std::string start(const char* name) {
        const char* values[] = {"1", "2", "true", "\"s\""};
        const int which = pick(5);
        if (which == 4) return "";
        return std::string("(3 \"") + name + "\" " + values[which] + ") ";
    }
    std::string variable() {
        const char* names[] = {"(15 \"i\")", "(15 \"x\")", "(15 \"y\")", "(15 \"u\")"};
        return names[pick(4)];
    }
    std::string assigned() {
        const char* names[] = {"\"x\"", "\"y\"", "\"x\"", "\"y\"", "\"u\""};
        const int which = pick(5);
        if (inner_ == 2) return names[4];
        return names[inner_ && which % 2 ? 0 : which];
    }

    std::string number(int depth) {
        switch (depth > 2 ? pick(3) : pick(12)) {
            case 0:
                return std::to_string(pick(12) - 2);
            case 1:
            case 2:
                return variable();
            case 3:
                return "(0 " + number(depth + 1) + " " + number(depth + 1) + ")";
            case 4:
                return "(37 " + number(depth + 1) + " " + number(depth + 1) + ")";
            case 5:
                return "(25 " + number(depth + 1) + " 5)";
            case 6:
                return "(27 " + number(depth + 1) + ")";
            case 7:
                return "(16 (15 \"a\") (25 (15 \"i\") 6))";
            case 8:
                return "(16 (15 \"o\") \"p\")";
            case 9:
                return "(16 (15 \"a\") \"length\")";
            case 10:
                // An element of a row, which may be missing or not an array.
                return "(16 (16 (15 \"m\") (25 (15 \"i\") 4)) " +
                       (pick(2) ? std::string("(25 (15 \"i\") 3)") : number(depth + 1)) + ")";
            default:
                return "(h " + number(depth + 1) + ")";
        }
    }

    std::string truth(int depth) {
        const char* comparisons[] = {"18", "23", "20", "19", "21"};
        switch (depth > 2 ? 0 : pick(8)) {
            case 2:
                return "(43 (15 \"a\") " + number(depth + 1) + " " + truth(depth + 1) + ")";
            case 3:
                return "(28 " + truth(depth + 1) + ")";
            case 4:
                return "(1 " + truth(depth + 1) + " " + truth(depth + 1) + ")";
            case 5:
                return "(30 " + truth(depth + 1) + " " + truth(depth + 1) + ")";
            case 6:
                return "(16 (15 \"a\") (25 (15 \"i\") 7))";
            case 7:
                return "(15 \"x\")";
            default:
                return std::string("(") + comparisons[pick(5)] + " " + number(depth + 1) + " " +
                       number(depth + 1) + ")";
        }
    }

    std::string statement(int depth) {
        int kind = depth > 1 ? pick(4) : pick(inFunction_ ? 18 : 17);
        if (!inFunction_ && kind == 16) kind = 17;
        // Within an inner loop, nothing that assigns its name or declares;
        // within one over `y`, a loop over `x` at most.
        if ((inner_ && kind == 14) || (inner_ == 2 && kind == 17)) kind = 0;
        if (inner_ == 1 && depth <= 1 && !pick(4)) kind = 17;
        switch (kind) {
            case 0:
            case 1:
                return "(3 " + assigned() + " " + number(depth + 1) + ")";
            case 2:
                return "(43 (15 \"a\") " +
                       (pick(2) ? std::string("(0 (15 \"i\") 6)") : number(depth + 1)) + " " +
                       number(depth + 1) + ")";
            case 3:
                return "(43 (15 \"a\") (25 (15 \"i\") 7) " + truth(depth + 1) + ")";
            case 4:
                return "(22 " + truth(depth + 1) + " (46 " + statement(depth + 1) + ") (46 " +
                       statement(depth + 1) + "))";
            case 5:
                return "(22 " + truth(depth + 1) + " (46 (4)))";
            case 6:
                return "(22 " + truth(depth + 1) + " (46 " + statement(depth + 1) + " (6)))";
            case 7:
                return "(3 " + assigned() + " " + truth(depth + 1) + ")";
            case 8:
                return "(43 (16 (15 \"m\") (25 (15 \"i\") 3)) (25 (15 \"i\") 4) " +
                       number(depth + 1) + ")";
            case 9:
                return "(43 (15 \"o\") \"p\" " + number(depth + 1) + ")";
            case 10:
                return "(3 " + assigned() + " (44))";
            case 11:
                return "(3 " + assigned() + " \"t\")";
            case 12:
                return "(3 " + assigned() + " (0 " + variable() + " \"s\"))";
            case 13:
                // A row replaced, by an array, a number or, while a row of
                // it is read, by what the index of that read writes.
                switch (pick(3)) {
                    case 0:
                        return "(43 (15 \"m\") (25 (15 \"i\") 3) (7 (15 \"i\") 2))";
                    case 1:
                        return "(43 (15 \"m\") (25 (15 \"i\") 3) " + number(depth + 1) + ")";
                    default:
                        return "(3 " + assigned() + " (16 (16 (15 \"m\") 1) (43 (15 \"m\") 1 " +
                               number(depth + 1) + ")))";
                }
            case 14:
                if (pick(2)) return "(41 " + assigned() + ")";
                // Two declared, then written in turn, the first read between.
                return "(41 \"x\" \"y\") (3 \"x\" " + number(depth + 1) + ") (3 \"y\" (0 (15 "
                       "\"x\") " + number(depth + 1) + "))";
            case 16:
                // A block with a name of its own, which may shadow a local.
                return std::string("(53 (41 ") + (pick(2) ? "\"w\"" : assigned()) + ") (3 \"w\" " +
                       number(depth + 1) + ") (3 " + assigned() + " (0 (15 \"w\") " +
                       number(depth + 1) + ")))";
            case 15:
                return "(22 " + truth(depth + 1) + " (46 (36 " +
                       (pick(2) ? variable() : number(depth + 1)) + ")))";
            case 17:
                // A for loop over `y`, or within one over `x`, which starts
                // as the outer name is and is its own within: the outer one
                // is read after it.
            {
                const std::string name = inner_ ? "\"x\"" : "\"y\"";
                // Its body does not assign its name, so that it ends.
                ++inner_;
                std::string body = statement(depth + 1) + " " + statement(depth + 1);
                --inner_;
                return "(63 (7 " + name + ") (23 (15 " + name + ") " +
                       std::to_string(1 + pick(4)) + ") (3 " + name + " (0 (15 " + name +
                       ") 1)) (46 " + body + ")) (3 " + assigned() + " (0 (15 " + name + ") " +
                       number(depth + 1) + "))";
            }
            default:
                return "(22 " + truth(depth + 1) + " (46 " + statement(depth + 1) + "))";
        }
    }

    std::mt19937 random_;
    bool inFunction_ = false;
    int inner_ = 0;  // 1 within an inner for loop over `y`, 2 within one over `x` in that
};

}  // namespace

// Loops nobody wrote by hand stop, with the shortcuts, at the evaluation
// and with the globals that counting one by one gives, whatever the budget
// until they end.
TEST(ScriptRuntimeTest, RandomLoopsStopWhereCountingOneByOneStops) {
    RandomLoops loops(20261213);
    for (int n = 0; n < 60 && !HasFailure(); ++n) outcomeAtEveryBudget(loops.program());
}

// The same loops in a function called again and again, its locals starting
// as values of any kind, give what counting one by one gives.
TEST(ScriptRuntimeTest, RandomLoopsInCallsGiveWhatCountingOneByOneGives) {
    RandomLoops loops(20261214);
    for (int n = 0; n < 5000; ++n) {
        const std::string program = loops.program(true);
        const Entities entities = script_test::program(program);
        std::string outcomes[2];
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            outcomes[shortcuts] = outcome(entities, APMPRunContext::kInstructionLimit);
        }
        APMPEvaluator::setShortcutsEnabled(true);
        ASSERT_EQ(outcomes[1], outcomes[0]) << program;
    }
}

// Each program gives its value with the shortcuts and without them, and
// the same outcome both ways.
template <std::size_t N>
void expectValuesWithAndWithoutShortcuts(const std::pair<const char*, const char*> (&cases)[N]) {
    for (const auto& [program, expected] : cases) {
        std::string outcomes[2];
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            script_test::Runtime runtime;
            APMPErrorSlot error;
            APMPValueRef result = runtime.executeStatements(script_test::program(program), error);
            EXPECT_EQ(error ? "error" : script_test::show(result), expected) << program;
            outcomes[shortcuts] = script_test::outcome(runtime, result, error);
        }
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_EQ(outcomes[1], outcomes[0]) << program;
    }
}

// A loop whose element steps read or write a literal where an array or a
// map would be named: a text's characters and length, a number's elements
// and properties. Each runs as the machine runs it, and gives what it gives
// one step at a time.
TEST(ScriptRuntimeTest, LoopsReadAndWriteElementsOfLiterals) {
    auto loop = [](const char* body) {
        return std::string("(41 \"i\" \"s\") (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 "
                           "\"i\" (0 (15 \"i\") 1)) false (46 ") +
               body + ")) (7 (15 \"s\") (15 \"i\"))";
    };
    const std::string programs[] = {
        loop("(3 \"s\" (0 (15 \"s\") (16 \"123\" (15 \"i\"))))"),
        loop("(22 (20 (16 \"abc\" (15 \"i\")) \"b\") (46 (3 \"s\" (0 (15 \"s\") 1))))"),
        loop("(3 \"s\" (0 (15 \"s\") (16 \"abc\" \"length\")))"),
        loop("(3 \"s\" (0 (15 \"s\") (16 5 (15 \"i\"))))"),
        loop("(43 5 (15 \"i\") 1) (3 \"s\" (0 (15 \"s\") 1))"),
        loop("(43 \"abc\" \"k\" (15 \"i\")) (3 \"s\" (0 (15 \"s\") (16 \"abc\" \"k\")))"),
        loop("(3 \"s\" (0 (15 \"s\") (16 true \"x\")))"),
    };
    const std::pair<const char*, const char*> cases[] = {
        {programs[0].c_str(), "[s:0123,n:3]"},
        {programs[1].c_str(), "[n:1,n:3]"},
        {programs[2].c_str(), "[n:9,n:3]"},
        {programs[3].c_str(), "[n:NaN,n:3]"},
        {programs[4].c_str(), "[n:3,n:3]"},
        {programs[5].c_str(), "[n:NaN,n:3]"},
        {programs[6].c_str(), "[n:NaN,n:3]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// An `if` without an `else` gives undefined where its condition fails: to
// the step that reads it (a sum), and to nothing where the next statement
// writes the register it was given without reading it. The loop holds a
// text, so the machine runs it step by step.
TEST(ScriptRuntimeTest, AnIfWithoutElseGivesUndefinedToWhatReadsIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"i\" \"s\" \"t\" \"a\") (3 \"a\" (7)) (3 \"t\" \"\") (3 \"i\" 0) (42 (23 "
         "(15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"t\" (0 (15 \"t\") \"x\")) "
         "(2 (15 \"a\") \"push\" (46 (0 (22 (20 (15 \"i\") 1) (46 5)) 1))) (22 (20 (15 \"i\") "
         "1) (46 (3 \"s\" 7))) (3 \"s\" (15 \"t\")))) (7 (15 \"a\") (15 \"s\"))",
         "[[n:NaN,n:6,n:NaN],s:xxx]"},
        {"(41 \"i\" \"s\" \"t\") (3 \"s\" 0) (3 \"t\" \"\") (3 \"i\" 0) (42 (23 (15 \"i\") "
         "3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"t\" (0 (15 \"t\") \"x\")) (3 \"s\" (0 "
         "(15 \"s\") (22 (20 (15 \"i\") 2) (46 1)))))) (7 (15 \"s\") (15 \"t\"))",
         "[n:NaN,s:xxx]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Literals mix written and computed elements: each computed one lands in
// its place, they are computed in order, and a map's keys become texts.
TEST(ScriptRuntimeTest, LiteralsTakeTheirComputedElementsInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"x\") (3 \"x\" 1) (7 (15 \"x\") 2 (0 (15 \"x\") 2) \"a\" (7 (15 \"x\")) (7))",
         "[n:1,n:2,n:3,s:a,[n:1],[]]"},
        {"(41 \"i\") (3 \"i\" 0) (7 (3 \"i\" (0 (15 \"i\") 1)) 5 (3 \"i\" (0 (15 \"i\") 1)))",
         "[n:1,n:5,n:2]"},
        {"(41 \"k\") (3 \"k\" \"b\") (8 \"a\" 1 (15 \"k\") (0 1 1) 3 (7) true (8))",
         "{3=[],a=n:1,b=n:2,true={}}"},
        {"(41 \"i\") (3 \"i\" 0) (8 (3 \"i\" (0 (15 \"i\") 1)) (3 \"i\" (0 (15 \"i\") 1)))",
         "{1=n:2}"},
        // In a loop, each pass makes a literal of its own.
        {"(41 \"i\" \"a\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 "
         "(15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (8 \"n\" (15 \"i\") \"m\" "
         "(7 (15 \"i\"))))))) (15 \"a\")",
         "[{m=[n:0],n=n:0},{m=[n:1],n=n:1},{m=[n:2],n=n:2}]"},
        // A key and no value.
        {"(41 \"k\") (3 \"k\" 1) (8 \"a\" (15 \"k\") \"b\")", "error"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
    EXPECT_EQ(script_test::run("(8 \"a\" 1 (0 1 1))"), "error 9");
}

// A name a loop gives a truth in one iteration and a number in another:
// each way of making the truth (`true`, `false`, a name given only truths,
// a comparison, a negation, an element written, and, or, a choice) keeps
// it a truth where the loop ends and where the budget stops it, as
// counting one by one does.
TEST(ScriptRuntimeTest, TruthsAndNumbersInOneNameKeepTheirKind) {
    struct Case {
        const char* value;
        const char* left;  // x, t, a as the loop leaves them
    };
    const Case cases[] = {
        {"(39 (23 (15 \"i\") 9) true 5)", "[b:true,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) false 5)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) 5 true)", "[n:5,b:false,[n:0,n:0]]"},
        {"(39 (18 (15 \"i\") 9) 5 true)", "[b:true,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (15 \"t\") 5)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (23 (15 \"i\") 2) 5)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (28 (15 \"t\")) 5)", "[b:true,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (43 (15 \"a\") 0 true) 5)", "[b:true,b:false,[b:true,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (43 (15 \"a\") 0 (23 (15 \"i\") 2)) 5)",
         "[b:false,b:false,[b:false,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (1 (15 \"t\") true) 5)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (30 (15 \"t\") false) 5)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 1) true (15 \"i\"))", "[n:2,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 2) (15 \"t\") (0 (15 \"i\") 1))", "[n:3,b:false,[n:0,n:0]]"},
        {"(30 (15 \"t\") 7)", "[n:7,b:false,[n:0,n:0]]"},
        {"(1 (15 \"t\") 7)", "[b:false,b:false,[n:0,n:0]]"},
        {"(39 (23 (15 \"i\") 9) (39 (15 \"t\") true false) 5)", "[b:false,b:false,[n:0,n:0]]"},
    };
    for (const Case& c : cases) {
        const std::string program =
            std::string(
                "(41 \"i\" \"x\" \"t\" \"a\") (3 \"i\" 0) (3 \"x\" 5) (3 \"t\" true) (3 "
                "\"a\" (7 0 0)) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
                "(3 \"t\" (28 (15 \"t\"))) (3 \"x\" ") +
            c.value + "))) (7 (15 \"x\") (15 \"t\") (15 \"a\"))";
        EXPECT_EQ(valuesLeftAtEveryBudget(program), c.left) << program;
    }
}

// The line of a source file's text at `at`, for a scan's failure.
static std::size_t lineAt(const std::string& source, std::size_t at) {
    return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + at, '\n'));
}

// The sources of the compiled form, which the scans below read: its steps,
// the compiler that makes them and the machine that runs them.
struct FormSource {
    std::string name, text;
};
static std::vector<FormSource> compiledFormSources() {
    std::vector<FormSource> sources;
    for (const char* name : {"APMPStep.h", "APMPCompiler.cpp", "APMPCode.cpp"}) {
        std::ifstream in(std::string(LUMBREL_SOURCE_DIR "/services/script/") + name);
        EXPECT_TRUE(in) << name;
        sources.push_back({name, std::string{std::istreambuf_iterator<char>(in), {}}});
    }
    return sources;
}

// Scans the compiled form's sources for the writes `writes` matches: each
// must stand within the body of one of `helpers` (up to the lambda's end),
// each of which must hold `checks`. Gives how many stand within them.
static std::size_t scanWritesOutside(const std::vector<const char*>& helpers, const char* checks,
                                     const std::regex& writes, const char* what) {
    const std::vector<FormSource> sources = compiledFormSources();
    // Per source, the bodies of the helpers it defines.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> bodies(sources.size());
    for (const char* helper : helpers) {
        bool found = false;
        for (std::size_t s = 0; s < sources.size() && !found; ++s) {
            const std::string& source = sources[s].text;
            const std::size_t begin = source.find(helper);
            const std::size_t end =
                begin == std::string::npos ? begin : source.find("\n        };\n", begin);
            if (end == std::string::npos) continue;
            found = true;
            bodies[s].push_back({begin, end});
            EXPECT_NE(source.substr(begin, end - begin).find(checks), std::string::npos)
                << helper << " no longer holds " << checks;
        }
        if (!found) ADD_FAILURE() << helper << " not found";
    }
    std::size_t inside = 0;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const std::string& source = sources[s].text;
        for (auto it = std::sregex_iterator(source.begin(), source.end(), writes);
             it != std::sregex_iterator(); ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            if (std::any_of(bodies[s].begin(), bodies[s].end(),
                            [&](auto body) { return at > body.first && at < body.second; })) {
                ++inside;
                continue;
            }
            ADD_FAILURE() << sources[s].name << ":" << lineAt(source, at) << " " << what
                          << " with " << it->str();
        }
    }
    return inside;
}

// A loop on numbers holds its variables and arrays by the names of its
// steps' operands, which a literal does not have: only its two helpers,
// which refuse an operand without one, add to them.
TEST(ScriptRuntimeTest, ALoopOnNumbersTakesItsNamesOnlyThroughItsHelpers) {
    const std::regex adds(
        R"(\bloop\.(names|arrays)\s*(\.\s*(push_back|emplace_back|insert|assign|resize)|=[^=]))");
    EXPECT_EQ(scanWritesOutside({"auto variable = [&](const APMPString* name",
                                 "auto array = [&](const APMPString* name"},
                                "if (!name)", adds, "adds to the loop's names"),
              2u);
}

// What a loop on numbers gives the machine for its registers, where it hands
// a step back, is listed by one helper only, which declines a register the
// step reads that either of them may have written
// (StepsHandedBackReadWhatThePathGave).
TEST(ScriptRuntimeTest, ALoopOnNumbersHandsRegistersBackOnlyThroughItsHelper) {
    const std::regex adds(
        R"(\bloop\.held\s*(\.\s*(push_back|emplace_back|insert|assign|resize)|=[^=]))");
    EXPECT_EQ(scanWritesOutside({"auto handsBack = [&]("}, "readsHeld(", adds,
                                "lists a register handed back"),
              1u);
}

// A map's entries written by name in a loop: numbers in place, texts,
// an entry the map gains, the map itself, and a name given to an array.
TEST(ScriptRuntimeTest, MapEntriesWrittenByNameInALoop) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"o\" \"p\" \"a\" \"i\" \"q\") (3 \"o\" (8 \"x\" 1 \"t\" \"s\")) (3 \"p\" (15 \"o\")) "
         "(3 \"a\" (7 1 2)) (3 \"i\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
         "(3 \"q\" (16 (15 \"o\") \"x\")) (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") (15 \"i\"))) "
         "(43 (15 \"o\") \"t\" (0 (16 (15 \"o\") \"t\") \"k\")) (43 (15 \"o\") \"y\" (15 \"i\")) (43 "
         "(15 \"a\") \"n\" (15 \"i\")) (43 (15 \"o\") \"z\" (15 \"o\")))) (7 (16 (15 \"o\") \"x\") (16 "
         "(15 \"o\") \"t\") (16 (15 \"o\") \"y\") (16 (15 \"p\") \"x\") (15 \"q\") (16 (15 \"a\") \"n\") "
         "(16 (15 \"a\") \"length\") (20 (16 (15 \"o\") \"z\") (15 \"p\")))",
         "[n:16,s:skkkkkk,n:5,n:16,n:11,n:5,n:2,b:true]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A text's units read by index in a loop: one past 255, indexes past the end
// and between units, a unit branched on.
TEST(ScriptRuntimeTest, TextUnitsReadByIndexInALoop) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"i\" \"s\" \"c\" \"n\") (3 \"s\" \"xa\u00e9\u4e2dz\") (3 \"n\" 0) (3 \"i\" 0) (42 "
         "(23 (15 \"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"c\" (16 (15 \"s\") (15 "
         "\"i\"))) (22 (20 (15 \"c\") \"a\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (20 (16 (15 "
         "\"s\") (10 (15 \"i\") 2)) \"a\") (46 (3 \"n\" (0 (15 \"n\") 10)))) (22 (16 (15 \"s\") "
         "(15 \"i\")) (46 (3 \"n\" (0 (15 \"n\") 100)))))) (7 (15 \"n\") (15 \"c\") (16 (15 \"s\") "
         "3) (16 (15 \"s\") 2))",
         "[n:511,undefined,s:\u4e2d,s:\u00e9]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A loop that calls out now and then: the call, by name or of a method, and
// the rest of its iteration run as they would without the loop on numbers,
// which starts again after them with what the call changed.
TEST(ScriptRuntimeTest, LoopsThatCallOutNowAndThen) {
    const std::pair<const char*, const char*> cases[] = {
        // A recursion from within a for loop over truths the levels share,
        // read past the end of the array before any is written.
        {"(50 \"perm\" (7 \"n\" \"k\" \"used\") (41 \"c\" \"s\") (3 \"s\" 0) (22 (20 "
         "(15 \"k\") (15 \"n\")) (46 (36 1))) (3 \"c\" 0) (63 (7 \"c\") (23 (15 \"c\") "
         "(15 \"n\")) (3 \"c\" (0 (15 \"c\") 1)) (46 (22 (16 (15 \"used\") (15 \"c\")) "
         "(46 (6))) (43 (15 "
         "\"used\") (15 \"c\") true) (3 \"s\" (0 (15 \"s\") (perm (15 \"n\") (0 (15 \"k\") "
         "1) (15 \"used\")))) (43 (15 \"used\") (15 \"c\") false))) (36 (15 \"s\"))) (7 "
         "(perm 4 0 (7)) (perm 5 0 (7)))",
         "[n:24,n:120]"},
        // The array the loop reads grows by a method call within it.
        {"(41 \"a\" \"i\" \"t\") (3 \"a\" (7 1)) (3 \"i\" 0) (3 \"t\" 0) (42 (23 (15 "
         "\"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"t\" "
         "(0 (15 \"t\") (16 (15 \"a\") (15 \"i\")))) (22 (1 (20 (25 (16 (15 \"a\") (15 "
         "\"i\")) 3) 1) (23 (16 (15 \"a\") \"length\") 6)) (46 (2 (15 \"a\") \"push\" (46 "
         "(0 (16 (15 \"a\") (15 \"i\")) 3))))))) (7 (15 \"t\") (16 (15 \"a\") \"length\"))",
         "[n:51,n:6]"},
        // A called function gives a variable the loop adds to a text.
        {"(41 \"g\" \"i\") (3 \"g\" 0) (50 \"bump\" (7 \"v\") (22 (20 (15 \"v\") 3) "
         "(46 (3 \"g\" \"t\")))) (3 \"i\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") "
         "1)) false (46 (3 \"g\" (0 (15 \"g\") (15 \"i\"))) (22 (20 (25 (15 \"i\") 3) 0) (46 "
         "(bump (15 \"i\")))))) (15 \"g\")",
         "s:t45"},
        // Elements only branched on: truths, undefined, null, a hole and
        // past the end, which are false or true without the machine, and a
        // number and texts, which it reads.
        {"(41 \"a\" \"i\" \"n\") (3 \"a\" (7 true false (44) (45) 0 2 \"\" \"x\")) (43 "
         "(15 \"a\") 10 true) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 13) (3 \"i\" (0 "
         "(15 \"i\") 1)) false (46 (22 (16 (15 \"a\") (15 \"i\")) (46 (3 \"n\" (0 (15 \"n\") "
         "(15 \"i\"))))))) (15 \"n\")",
         "n:22"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Calls a loop on numbers makes itself, each seeing the loop's variables
// as they are and the loop going on with what the call left: a function
// that writes a variable the loop holds, one that gives a text or nothing,
// one that replaces the array the loop reads or leaves a variable a text,
// a closure writing the caller's local, recursions whose value is stored,
// a stored value that is a text once, a name that is not a function, and a
// thousand calls nested in loops.
constexpr std::pair<const char*, const char*> kCallsWithinLoops[] = {
    {"(41 \"g\" \"i\" \"s\") (3 \"g\" 0) (3 \"s\" 0) (50 \"h\" (7 \"v\") (3 \"g\" (0 (15 "
     "\"g\") (15 \"v\"))) (36 (26 (15 \"g\") 2))) (3 \"i\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" "
     "(0 (15 \"i\") 1)) false (46 (3 \"g\" (0 (15 \"g\") 1)) (3 \"s\" (0 (15 \"s\") (h (15 "
     "\"i\")))))) (7 (15 \"g\") (15 \"s\"))",
     "[n:55,n:440]"},
    {"(41 \"i\" \"s\") (3 \"s\" 0) (50 \"k\" (7 \"v\") (22 (20 (25 (15 \"v\") 4) 3) (46 "
     "(36 \"x\"))) (22 (20 (15 \"v\") 5) (46 (36 (44)))) (36 (15 \"v\"))) (3 \"i\" 0) (42 (23 "
     "(15 \"i\") 9) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (k (15 "
     "\"i\") 0))))) (15 \"s\")",
     "s:3x4undefined6x8"},
    {"(41 \"a\" \"i\" \"t\") (3 \"a\" (7 1 2 3 4 5 6)) (3 \"t\" 0) (50 \"swap\" (7 \"v\") "
     "(22 (20 (15 \"v\") 2) (46 (3 \"a\" (7 10 20 30 40 50 60)))) (22 (20 (15 \"v\") 4) (46 (3 "
     "\"i\" \"four\"))) (36 0)) (3 \"i\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (3 \"t\" (0 (15 \"t\") (16 (15 \"a\") (15 \"i\")))) (3 \"t\" (0 (15 \"t\") "
     "(swap (15 \"i\")))))) (7 (15 \"t\") (15 \"i\"))",
     "[n:96,s:four1]"},
    {"(50 \"outer\" (7) (41 \"c\" \"i\") (3 \"c\" 0) (50 \"inc\" (7) (3 \"c\" (0 (15 \"c\") "
     "10)) (36 1)) (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
     "\"c\" (0 (inc) (15 \"c\"))))) (36 (15 \"c\"))) (7 (outer) (outer))",
     "[n:55,n:55]"},
    {"(50 \"fib\" (7 \"n\") (41 \"i\" \"s\" \"r\") (22 (23 (15 \"n\") 2) (46 (36 (15 "
     "\"n\")))) (3 \"s\" 0) (3 \"i\" 1) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (3 \"r\" (fib (37 (15 \"n\") (15 \"i\")))) (3 \"s\" (0 (15 \"s\") (15 "
     "\"r\"))))) (36 (15 \"s\"))) (fib 9)",
     "n:34"},
    {"(41 \"f\" \"i\" \"s\") (3 \"s\" 0) (3 \"f\" 3) (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 "
     "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (f (15 \"i\")))))) (15 "
     "\"s\")",
     "n:NaN"},
    {"(41 \"i\" \"r\" \"s\") (3 \"s\" 0) (50 \"k\" (7 \"v\") (22 (20 (15 \"v\") 2) (46 (36 "
     "\"two\"))) (36 (15 \"v\"))) (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (3 \"r\" (k (15 \"i\"))) (3 \"s\" (0 (15 \"s\") (15 \"r\"))))) (7 (15 \"s\") "
     "(15 \"r\"))",
     "[s:1two3,n:3]"},
    {"(50 \"f\" (7 \"n\") (41 \"i\" \"s\") (3 \"s\" 0) (22 (20 (15 \"n\") 0) (46 (36 0))) "
     "(3 \"i\" 0) (42 (23 (15 \"i\") 1) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 "
     "\"s\") (f (37 (15 \"n\") 1)))))) (36 (0 (15 \"s\") 1))) (f 1000)",
     "n:1000"},
};

TEST(ScriptRuntimeTest, CallsMadeWithinLoopsOnNumbers) {
    expectValuesWithAndWithoutShortcuts(kCallsWithinLoops);
}

// ... and stop where counting one by one stops, within a call or between:
// at every budget up to a few thousand, and around the first checkpoints.
TEST(ScriptRuntimeTest, CallsMadeWithinLoopsStopWhereCountingOneByOneStops) {
    std::vector<std::int64_t> budgets;
    for (std::int64_t budget = 1; budget <= 3000; ++budget) budgets.push_back(budget);
    constexpr std::int64_t kCheckpoint = 16384;
    for (std::int64_t k = 1; k <= 2; ++k)
        for (std::int64_t budget = k * kCheckpoint - 2; budget <= k * kCheckpoint + 2; ++budget)
            budgets.push_back(budget);
    for (const auto& [program, value] : kCallsWithinLoops) {
        const Entities entities = script_test::program(program);
        for (const std::int64_t budget : budgets) {
            APMPEvaluator::setShortcutsEnabled(false);
            const std::string oneByOne = outcome(entities, budget);
            APMPEvaluator::setShortcutsEnabled(true);
            ASSERT_EQ(outcome(entities, budget), oneByOne) << program << " budget " << budget;
            if (oneByOne.rfind("error 18", 0) != 0) break;
        }
    }
}

// Comparisons for sameness of values in loops on numbers: elements of
// every kind against literal texts, in a switch and in branches, and
// against the loop's own numbers.
TEST(ScriptRuntimeTest, SamenessOfValuesInLoopsOnNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        // A switch on elements of every kind, by texts.
        {"(41 \"a\" \"i\" \"n\") (3 \"a\" (7 \"a\" 1 true (44) \"b\" 2 \"1\" (45))) (3 \"n\" "
         "0) (3 \"i\" 0) (42 (23 (15 \"i\") 16) (3 \"i\" (0 (15 \"i\") 1)) false (46 (38 (16 "
         "(15 \"a\") (25 (15 \"i\") 8)) (46 \"a\" \"1\" \"b\") (46 (53 (3 \"n\" (0 (15 \"n\") "
         "1)) (4)) (53 (3 \"n\" (0 (15 \"n\") 10)) (4)) (53 (3 \"n\" (0 (15 \"n\") 100)) (4)) "
         "(3 \"n\" (0 (15 \"n\") 1000)))))) (15 \"n\")",
         "n:10222"},
        // Elements that are undefined, null, numbers and texts against texts.
        {"(41 \"a\" \"i\" \"n\") (3 \"a\" (7 (44) (45) 1 \"x\" \"1\")) (3 \"n\" 0) (3 \"i\" 0)"
         " (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"a\") "
         "(15 \"i\")) \"x\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (21 (16 (15 \"a\") (15 "
         "\"i\")) \"1\") (46 (3 \"n\" (0 (15 \"n\") 10)))))) (15 \"n\")",
         "n:41"},
        // Elements against the loop's number, -0 and NaN among them, while a
        // text it also compares holds its value.
        {"(41 \"a\" \"i\" \"n\" \"t\") (3 \"t\" \"x\") (3 \"a\" (7 -0 \"1\" 2 (10 0 0) 4 \"5\""
         " \"x\")) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (22 (20 (16 (15 \"a\") (15 \"i\")) (15 \"i\")) (46 (3 \"n\" (0 (15 \"n\") "
         "1)))) (22 (20 (15 \"t\") (15 \"t\")) (46 (3 \"n\" (0 (15 \"n\") 100)))))) (15 \"n\")",
         "n:703"},
        // Neighbours compared where the elements become texts in some
        // iterations of an outer loop, and numbers again in a later one.
        {"(41 \"a\" \"i\" \"k\" \"n\") (3 \"a\" (7 1 2 2 3)) (3 \"n\" 0) (3 \"k\" 0) (42 (23 (15"
         " \"k\") 4) (3 \"k\" (0 (15 \"k\") 1)) false (46 (22 (20 (15 \"k\") 1) (46 (43 (15 "
         "\"a\") 2 \"2\"))) (22 (20 (15 \"k\") 2) (46 (43 (15 \"a\") 3 \"2\"))) (22 (20 (15 "
         "\"k\") 3) (46 (43 (15 \"a\") 2 2) (43 (15 \"a\") 3 3))) (3 \"i\" 0) (42 (23 (0 (15 "
         "\"i\") 1) 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"a\") (15 \"i\")) "
         "(16 (15 \"a\") (0 (15 \"i\") 1))) (46 (3 \"n\" (0 (0 (15 \"n\") 1) (26 10 (15 "
         "\"k\")))))))))) (15 \"n\")",
         "n:53"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Rows of a table taken into a name in a loop and read from there, which
// the loop comparing values holds as values by their name.
TEST(ScriptRuntimeTest, RowsTakenIntoNamesInLoops) {
    const std::pair<const char*, const char*> cases[] = {
        // A row of a table taken into a name in turn, its elements compared as
        // texts, and one of them returned from within the loop.
        {"(50 \"winner\" (7 \"b\" \"lines\") (41 \"i\" \"l\") (3 \"i\" 0) (63 (7 \"i\") (23 (15 "
         "\"i\") (16 (15 \"lines\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"l\" (16 (15"
         " \"lines\") (15 \"i\"))) (22 (1 (1 (21 (16 (15 \"b\") (16 (15 \"l\") 0)) \".\") (20 "
         "(16 (15 \"b\") (16 (15 \"l\") 0)) (16 (15 \"b\") (16 (15 \"l\") 1)))) (20 (16 (15 "
         "\"b\") (16 (15 \"l\") 1)) (16 (15 \"b\") (16 (15 \"l\") 2)))) (46 (36 (16 (15 \"b\") "
         "(16 (15 \"l\") 0))))))) (36 \"\")) (41 \"lines\") (3 \"lines\" (7 (7 0 1 2) (7 3 4 5) "
         "(7 0 4 8))) (0 (0 (winner (7 \"x\" \"x\" \".\" \"o\" \"o\" \"o\" \".\" \".\" \".\") "
         "(15 \"lines\")) (winner (7 \"x\" \".\" \".\" \".\" \"x\" \".\" \".\" \".\" \"x\") (15 "
         "\"lines\"))) (winner (7 \".\" \".\" \".\" \".\" \".\" \".\" \".\" \".\" \".\") (15 "
         "\"lines\")))",
         "s:ox"},
        // Rows of every kind taken in turn: arrays, a map, a number, a text.
        {"(41 \"rows\" \"i\" \"r\" \"n\") (3 \"rows\" (7 (7 1 \"a\") (7 \"a\" \"a\") (8 \"0\" "
         "\"b\" \"1\" \"b\") 5 (7 2 2) (7 \"a\") \"cc\")) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 "
         "\"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"r\" (16 (15 \"rows\") (15 \"i\")))"
         " (22 (20 (16 (15 \"r\") 0) (16 (15 \"r\") 1)) (46 (3 \"n\" (0 (15 \"n\") (0 1 (15 "
         "\"i\")))))))) (7 (15 \"n\") (15 \"r\"))",
         "[n:21,s:cc]"},
        // A row stored to a name nothing declared.
        {"(41 \"rows\" \"i\") (3 \"rows\" (7 (7 1) (7 2))) (3 \"i\" 0) (42 (23 (15 \"i\") 2) (3 "
         "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"r\" (16 (15 \"rows\") (15 \"i\"))) (22 (20 (16 "
         "(15 \"r\") 0) 1) (46 (3 \"i\" (0 (15 \"i\") 0)))))) (15 \"i\")",
         "error"},
        // A row whose element the loop also writes.
        {"(41 \"rows\" \"i\" \"r\" \"n\") (3 \"rows\" (7 (7 1 2) (7 3 3))) (3 \"n\" 0) (3 \"i\" "
         "0) (42 (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"r\" (16 (15 "
         "\"rows\") (15 \"i\"))) (43 (15 \"r\") 0 (0 (16 (15 \"r\") 0) 1)) (22 (20 (16 (15 "
         "\"r\") 0) (16 (15 \"r\") 1)) (46 (3 \"n\" (0 (15 \"n\") 1)))))) (7 (15 \"n\") (15 "
         "\"rows\"))",
         "[n:1,[[n:2,n:2],[n:4,n:3]]]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Elements of arrays of values read in loops on numbers: of every kind,
// by indexes of every kind.
TEST(ScriptRuntimeTest, ElementsOfValuesReadInLoopsOnNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        // Kinds of elements read by the loop's number, a hole and past the end
        // among them.
        {"(41 \"a\" \"i\" \"n\") (3 \"a\" (7 \"x\" 1 true (44) (45) \"y\")) (43 (15 \"a\") 7 "
         "\"z\") (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (22 (20 (40 (16 (15 \"a\") (15 \"i\"))) \"string\") (46 (3 \"n\" (0 (15 "
         "\"n\") 1)))) (22 (20 (40 (16 (15 \"a\") (15 \"i\"))) \"undefined\") (46 (3 \"n\" (0 "
         "(15 \"n\") 10)))) (22 (20 (40 (16 (15 \"a\") (15 \"i\"))) \"number\") (46 (3 \"n\" "
         "(0 (15 \"n\") 100)))) (22 (20 (40 (16 (15 \"a\") (15 \"i\"))) \"boolean\") (46 (3 "
         "\"n\" (0 (15 \"n\") 1000)))) (22 (20 (40 (16 (15 \"a\") (15 \"i\"))) \"object\") (46"
         " (3 \"n\" (0 (15 \"n\") 10000)))))) (15 \"n\")",
         "n:11143"},
        // Indexes that are elements of every kind, and a variable; a text read
        // by index.
        {"(41 \"a\" \"c\" \"k\" \"s\" \"i\" \"n\") (3 \"a\" (7 \"x\" \"y\" \"z\")) (3 \"c\" (7"
         " \"1\" 2 0.5 -1 7 2)) (3 \"k\" 2) (3 \"s\" \"pqr\") (3 \"n\" 0) (3 \"i\" 0) (42 (23 "
         "(15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 \"a\") (16 (15 "
         "\"c\") (15 \"i\"))) \"y\") (46 (3 \"n\" (0 (15 \"n\") 1)))) (22 (20 (16 (15 \"a\") "
         "(16 (15 \"c\") (15 \"i\"))) \"z\") (46 (3 \"n\" (0 (15 \"n\") 1000)))) (22 (20 (16 "
         "(15 \"a\") (15 \"k\")) \"z\") (46 (3 \"n\" (0 (15 \"n\") 10)))) (22 (20 (16 (15 "
         "\"s\") (25 (15 \"i\") 3)) \"q\") (46 (3 \"n\" (0 (15 \"n\") 100)))))) (15 \"n\")",
         "n:2261"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Texts put in order by comparisons of every kind.
TEST(ScriptRuntimeTest, TextsInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        // Pairs of texts, compared by a function the loop calls, each
        // comparison branched on and stored.
        {"(50 \"cmp\" (7 \"x\" \"y\") (41 \"k\" \"t\") (3 \"k\" 0) (22 (23 (15 \"x\") (15 "
         "\"y\")) (46 (3 \"k\" (0 (15 \"k\") 1)))) (22 (24 (15 \"x\") (15 \"y\")) (46 (3 \"k\""
         " (0 (15 \"k\") 10)))) (22 (18 (15 \"x\") (15 \"y\")) (46 (3 \"k\" (0 (15 \"k\") "
         "100)))) (22 (19 (15 \"x\") (15 \"y\")) (46 (3 \"k\" (0 (15 \"k\") 1000)))) (3 \"t\" "
         "(23 (15 \"x\") (15 \"y\"))) (22 (15 \"t\") (46 (3 \"k\" (0 (15 \"k\") 10000)))) (36 "
         "(15 \"k\"))) (41 \"w\" \"i\" \"j\" \"n\") (3 \"w\" (7 \"b\" \"a\" \"ab\" \"\" \"b\" "
         "\"B\")) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"j\" 0) (42 (23 (15 \"j\") (15 \"i\")) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 "
         "\"n\" (0 (15 \"n\") (cmp (16 (15 \"w\") (15 \"i\")) (16 (15 \"w\") (15 "
         "\"j\"))))))))) (15 \"n\")",
         "n:96609"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A return from a switch's case leaves the function with its value, also
// from a switch in a loop, and a break from a case goes on after the switch.
TEST(ScriptRuntimeTest, ReturnsFromSwitchCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"(50 \"f\" (7 \"n\") (41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false (46 "
         "(38 (25 (15 \"i\") 3) (46 0 1) (46 (53 (22 (18 (15 \"i\") (15 \"n\")) (46 (36 (26 (15 "
         "\"i\") 2))))) (53 (4)))))) (36 -1)) (50 \"g\" (7 \"w\") (38 (15 \"w\") (46 \"a\" \"b\") "
         "(46 (53 (36 1)) (53 (4)) (36 3))) (36 7)) (7 (f 7) (f 12) (g \"a\") (g \"b\") (g \"c\"))",
         "[n:18,n:30,n:1,n:7,n:3]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// An array's push and pop, which take numbers unboxed, keep every kind of
// value and give back holes as undefined; a pop given an argument fails,
// also in the middle of a loop.
TEST(ScriptRuntimeTest, PushAndPopKeepWhatTheyAreGiven) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 \"x\")) (43 (15 \"a\") 3 1) (3 \"i\" 0) (3 "
         "\"s\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"a\") "
         "\"push\" (46 (15 \"i\") (26 (15 \"i\") 2))) (3 \"s\" (37 (0 (15 \"s\") (2 (15 "
         "\"a\") \"pop\" (46))) (2 (15 \"a\") \"pop\" (46)))))) (7 (15 \"s\") (2 (15 \"a\") "
         "\"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") "
         "\"pop\" (46)) (2 (15 \"a\") \"pop\" (46)) (16 (15 \"a\") \"length\"))",
         "[n:435,n:1,undefined,undefined,s:x,undefined,n:0]"},
        {"(41 \"a\") (3 \"a\" (7 true)) (7 (2 (15 \"a\") \"push\" (46 1.5 \"t\" (7 2))) (2 "
         "(15 \"a\") \"slice\" (46 0)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") \"pop\" "
         "(46)) (2 (15 \"a\") \"pop\" (46)) (2 (15 \"a\") \"push\" (46 -0)) (15 \"a\"))",
         "[n:4,[b:true,n:1.5,s:t,[n:2]],[n:2],s:t,n:1.5,n:2,[b:true,n:0]]"},
        {"(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 "
         "(15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (15 \"i\") 5)) (22 (20 (15 "
         "\"i\") 20) (46 (2 (15 \"a\") \"pop\" (46 1)))) (2 (15 \"a\") \"pop\" (46)))) (7 "
         "(15 \"i\") (15 \"a\"))",
         "error"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A call keeps its scope for the next call when it holds only the
// parameters and the locals the body declares first. Each call still sees
// its locals start undefined, its own at every level of a recursion, apart
// from any outer variable of their names, and a scope a closure holds is
// not reused; with more names than a call binds in place, too.
// Functions made from one body in different scopes find their names there,
// each function keeping where it found them: read, assigned, called.
TEST(ScriptRuntimeTest, ClosuresOfOneBodyFindTheirOwnNames) {
    const std::pair<const char*, const char*> cases[] = {
        // Two counters, called in turn and each assigning its own.
        {"(50 \"mk\" (7 \"n\") (41 \"c\") (3 \"c\" (15 \"n\")) (36 (51 \"\" (7 \"d\") (3 \"c\" "
         "(0 (15 \"c\") (15 \"d\"))) (36 (15 \"c\"))))) (41 \"a\" \"b\" \"i\" \"s\") (3 \"a\" (mk "
         "0)) (3 \"b\" (mk 100)) (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 "
         "\"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (a 1))) (22 (20 (25 (15 \"i\") 3) 0) (46 (b "
         "2))))) (7 (a 0) (b 0) (15 \"s\"))",
         "[n:30,n:120,n:465]"},
        // Adders held in an array, each called in turn.
        {"(50 \"adder\" (7 \"n\") (36 (51 \"\" (7 \"x\") (36 (0 (15 \"x\") (15 \"n\")))))) (41 "
         "\"fs\" \"i\" \"s\" \"g\") (3 \"fs\" (7 (adder 1) (adder 10) (adder 100))) (3 \"i\" 0) "
         "(3 \"s\" 0) (42 (23 (15 \"i\") 30) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"g\" (16 "
         "(15 \"fs\") (25 (15 \"i\") 3))) (3 \"s\" (0 (15 \"s\") (g 0))))) (15 \"s\")",
         "n:1110"},
        // Each calls the function its own scope names.
        {"(50 \"mk\" (7 \"k\") (50 \"h\" (7) (36 (15 \"k\"))) (36 (51 \"\" (7) (36 (h))))) (41 "
         "\"a\" \"b\") (3 \"a\" (mk 1)) (3 \"b\" (mk 2)) (7 (a) (b) (a) (b) (a) (b))",
         "[n:1,n:2,n:1,n:2,n:1,n:2]"},
        // A name declared by a call, in a branch, hides the outer one for
        // that call alone.
        {"(41 \"k\") (3 \"k\" 1) (50 \"mk\" (7) (36 (51 \"\" (7 \"f\") (22 (15 \"f\") (46 (41 "
         "\"k\") (3 \"k\" 5))) (36 (15 \"k\"))))) (41 \"a\" \"b\") (3 \"a\" (mk)) (3 \"b\" (mk)) "
         "(7 (a false) (b true) (a false) (b false) (a true) (b false) (15 \"k\"))",
         "[n:1,n:5,n:1,n:1,n:5,n:1,n:1]"},
        // A constant it reads is not one it may assign.
        {"(52 \"k\" 5) (50 \"mk\" (7) (36 (51 \"\" (7) (41 \"t\") (3 \"t\" (15 \"k\")) (3 "
         "\"k\" (0 (15 \"k\") 1)) (36 (7 (15 \"t\") (15 \"k\")))))) (41 \"a\") (3 \"a\" (mk)) "
         "(7 (a) (a) (15 \"k\"))",
         "[[n:5,n:5],[n:5,n:5],n:5]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Loops on numbers called again and again, past the first budgets the
// comparison of counts sweeps: variables undefined when they start, copied,
// written into elements, read by a step on values and returned while
// undefined; truths they negate and set; a length they read; returns.
TEST(ScriptRuntimeTest, LoopsOnNumbersInCallsKeepTheirValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"(50 \"f\" (7 \"m\") (41 \"i\" \"t\" \"x\" \"a\" \"z\") (3 \"i\" 0) (3 \"a\" (7)) "
         "(42 (23 (15 \"i\") 0) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"z\" 1))) (42 (23 (15 "
         "\"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (15 \"t\")) (43 (15 \"a\") "
         "(15 \"i\") (15 \"x\")) (22 (18 (15 \"i\") (15 \"m\")) (46 (36 (15 \"x\")))) (3 \"t\" "
         "(26 (15 \"i\") 2)))) (36 (7 (15 \"i\") (15 \"t\") (15 \"x\") (15 \"a\") (15 \"z\")))) "
         "(41 \"r\" \"k\") (3 \"r\" (7)) (3 \"k\" 0) (42 (23 (15 \"k\") 20) (3 \"k\" (0 (15 "
         "\"k\") 1)) false (46 (2 (15 \"r\") \"push\" (46 (f (37 (25 (15 \"k\") 6) 1)))))) (7 (16 (15 "
         "\"r\") 0) (16 (15 \"r\") 1) (16 (15 \"r\") 2) (16 (15 \"r\") 5))",
         "[undefined,n:0,n:2,[n:4,n:6,n:4,[undefined,n:0,n:2,n:4],undefined]]"},
        {"(50 \"g\" (7 \"n\") (41 \"i\" \"y\" \"w\" \"c\") (3 \"i\" 0) (3 \"c\" 0) (42 (23 "
         "(15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"y\" (15 \"w\")) (22 "
         "(20 (0 \"u\" (15 \"y\")) \"uundefined\") (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 \"w\" (26 "
         "(15 \"i\") 2)))) (36 (7 (15 \"c\") (15 \"y\") (15 \"w\")))) (41 \"r\" \"k\") (3 \"r\" "
         "(7)) (3 \"k\" 0) (42 (23 (15 \"k\") 20) (3 \"k\" (0 (15 \"k\") 1)) false (46 (2 (15 "
         "\"r\") \"push\" (46 (g (25 (15 \"k\") 4)))))) (7 (16 (15 \"r\") 0) (16 (15 \"r\") 1) "
         "(16 (15 \"r\") 3) (16 (15 \"r\") 19))",
         "[[n:0,undefined,undefined],[n:1,undefined,n:0],[n:1,n:2,n:4],[n:1,n:2,n:4]]"},
        {"(50 \"p\" (7 \"n\") (41 \"i\" \"q\") (3 \"i\" 2) (3 \"q\" true) (42 (19 (15 \"n\") "
         "(26 (15 \"i\") (15 \"i\"))) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (25 (15 "
         "\"n\") (15 \"i\")) 0) (46 (3 \"q\" false) (4))))) (36 (15 \"q\"))) (41 \"c\" \"j\") "
         "(3 \"c\" 0) (3 \"j\" 2) (42 (23 (15 \"j\") 200) (3 \"j\" (0 (15 \"j\") 1)) false (46 "
         "(22 (p (15 \"j\")) (46 (3 \"c\" (0 (15 \"c\") 1)))))) (7 (15 \"c\") (p 97) (p 91))",
         "[n:46,b:true,b:false]"},
        {"(50 \"h\" (7 \"m\") (41 \"i\" \"t\" \"x\") (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 "
         "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (15 \"t\")) (22 (18 (15 \"i\") (15 \"m\")) "
         "(46 (36 (15 \"x\")))) (3 \"t\" (26 (15 \"i\") 2)))) (36 (15 \"x\"))) (41 \"r\" \"k\") "
         "(3 \"r\" (7)) (3 \"k\" 0) (42 (23 (15 \"k\") 20) (3 \"k\" (0 (15 \"k\") 1)) false (46 "
         "(2 (15 \"r\") \"push\" (46 (h (37 (25 (15 \"k\") 6) 1)))))) (15 \"r\")",
         "[undefined,n:0,n:2,n:4,n:4,n:4,undefined,n:0,n:2,n:4,n:4,n:4,undefined,n:0,n:2,n:4,n:4,n:4,"
         "undefined,n:0]"},
        // Undefined is the same as itself, as NaN is not.
        {"(50 \"e\" (7 \"n\") (41 \"i\" \"u\" \"c\") (3 \"i\" 0) (3 \"c\" 0) (42 (23 (15 "
         "\"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (15 \"u\") (15 \"u\")) "
         "(46 (3 \"c\" (0 (15 \"c\") 1)))) (22 (18 (15 \"i\") 2) (46 (3 \"u\" (15 \"i\")))))) (36 "
         "(7 (15 \"c\") (15 \"u\")))) (7 (e 5) (e 5) (e 2))",
         "[[n:5,n:4],[n:5,n:4],[n:2,undefined]]"},
        // ... also where it reaches the comparison through copies: a load
        // into another variable, an element write's value.
        {"(50 \"e\" (7 \"n\") (41 \"i\" \"u\" \"y\" \"z\" \"c\") (3 \"i\" 0) (3 \"c\" 0) (3 \"z\" 0) "
         "(42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"z\" (15 "
         "\"y\")) (3 \"y\" (15 \"u\")) (22 (20 (15 \"z\") (15 \"z\")) (46 (3 \"c\" (0 (15 \"c\") "
         "1)))) (22 (18 (15 \"i\") 2) (46 (3 \"u\" (15 \"i\")))))) (36 (7 (15 \"c\") (15 \"z\")))) "
         "(7 (e 5) (e 5) (e 1))",
         "[[n:5,undefined],[n:5,undefined],[n:1,undefined]]"},
        {"(50 \"e\" (7 \"n\") (41 \"i\" \"u\" \"w\" \"a\" \"c\") (3 \"i\" 0) (3 \"c\" 0) (3 \"w\" 0) "
         "(3 \"a\" (7 0)) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
         "\"w\" (43 (15 \"a\") 0 (15 \"u\"))) (22 (21 (15 \"w\") (15 \"w\")) (46 (3 \"c\" (0 (15 "
         "\"c\") 1)))) (3 \"u\" (26 (15 \"i\") 3)))) (36 (7 (15 \"c\") (15 \"w\")))) (7 (e 4) (e "
         "4) (e 1))",
         "[[n:0,n:6],[n:0,n:6],[n:0,undefined]]"},
        // Undefined negated twice is NaN, as every operation on it gives.
        {"(50 \"m\" (7 \"n\") (41 \"i\" \"u\" \"x\" \"y\") (3 \"i\" 0) (3 \"x\" 0) (3 \"y\" 0) "
         "(42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (27 (15 "
         "\"u\"))) (3 \"y\" (27 (15 \"x\"))))) (36 (7 (15 \"x\") (15 \"y\")))) (7 (m 3) (m 3))",
         "[[n:NaN,n:NaN],[n:NaN,n:NaN]]"},
        // Undefined that reaches no equality: a loop comparing other
        // variables to a number, as a greatest common divisor does.
        {"(50 \"g\" (7 \"a\" \"b\") (41 \"t\") (42 (21 (15 \"b\") 0) (44) false (46 (3 \"t\" "
         "(15 \"b\")) (3 \"b\" (25 (15 \"a\") (15 \"b\"))) (3 \"a\" (15 \"t\")))) (36 (7 (15 "
         "\"a\") (15 \"t\")))) (7 (g 1071 462) (g 1071 462) (g 5 0))",
         "[[n:21,n:21],[n:21,n:21],[n:5,undefined]]"},
        // A block run by a loop, in a function and in a for loop's scope,
        // whose names are its own: a local of the same name keeps its value.
        {"(50 \"f\" (7 \"n\") (41 \"s\" \"i\" \"t\" \"u\") (3 \"s\" 0) (3 \"i\" 0) (3 \"t\" "
         "100) (3 \"u\" 200) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (53 (41 \"t\" \"u\") (22 (15 \"u\") (46 (3 \"s\" 1000))) (3 \"t\" (26 (15 \"i\") "
         "(15 \"i\"))) (3 \"s\" (0 (15 \"s\") (25 (15 \"t\") 7)))))) (36 (7 (15 \"s\") (15 "
         "\"t\") (15 \"u\")))) (50 \"g\" (7 \"n\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 "
         "(7 \"i\") (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (53 (41 \"t\") (3 "
         "\"t\" (0 (15 \"i\") 1)) (3 \"s\" (26 (15 \"s\") 0.5)) (3 \"s\" (0 (15 \"s\") (15 "
         "\"t\")))))) (36 (15 \"s\"))) (7 (f 10) (f 10) (g 6) (g 6))",
         "[[n:19,n:100,n:200],[n:19,n:100,n:200],n:10.03125,n:10.03125]"},
        // Elements compared for sameness with texts, null and numbers, in
        // calls given each in turn.
        {"(50 \"count\" (7 \"a\" \"x\") (41 \"c\" \"i\") (3 \"c\" 0) (3 \"i\" 0) (42 (23 "
         "(15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 "
         "(16 (15 \"a\") (15 \"i\")) (15 \"x\")) (46 (3 \"c\" (0 (15 \"c\") 1)))) (22 (21 (15 "
         "\"x\") (16 (15 \"a\") 0)) (46 (3 \"c\" (0 (15 \"c\") 10)))))) (36 (15 \"c\"))) (7 "
         "(count (7 \"a\" \"b\" \"a\") \"a\") (count (7 1 2 1) 1) (count (7 \"a\" 1 (45)) (45)) "
         "(count (7 \"a\" \"b\") \"b\") (count (7 1 2 2) 2))",
         "[n:2,n:2,n:31,n:21,n:32]"},
        // ... and, while a text is compared, variables the loop holds
        // compared with each other.
        {"(50 \"f\" (7 \"a\" \"x\") (41 \"c\" \"i\" \"last\") (3 \"c\" 0) (3 \"i\" 0) (3 "
         "\"last\" (27 1)) (42 (23 (15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") "
         "1)) false (46 (22 (20 (16 (15 \"a\") (15 \"i\")) (15 \"x\")) (46 (3 \"last\" (15 "
         "\"i\")))) (22 (20 (15 \"last\") (15 \"i\")) (46 (3 \"c\" (0 (15 \"c\") 1)))))) (36 (7 "
         "(15 \"c\") (15 \"last\")))) (7 (f (7 \"a\" \"b\" \"a\") \"a\") (f (7 1 2 1) 1))",
         "[[n:2,n:2],[n:2,n:2]]"},
        // A return out of a for loop's scope, of a number, of undefined and
        // of a truth, after a loop that found nothing.
        {"(50 \"s\" (7 \"a\" \"x\") (41 \"i\" \"t\" \"u\") (3 \"i\" 0) (63 (7 \"i\") (23 "
         "(15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"t\" (16 "
         "(15 \"a\") (15 \"i\"))) (22 (20 (15 \"t\") (15 \"x\")) (46 (36 (26 (15 \"i\") 10)))) "
         "(22 (18 (15 \"t\") 100) (46 (36 (15 \"u\")))) (22 (23 (15 \"t\") 0) (46 (36 (23 (15 "
         "\"t\") (27 5))))))) (36 (27 1))) (7 (s (7 1 2 3) 9) (s (7 1 2 3) 2) (s (7 1 200) 9) (s "
         "(7 1 -9) 9) (s (7 1 -2) 9) (s (7 4 5) 5))",
         "[n:-1,n:10,undefined,b:true,b:false,n:10]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A step the loop on numbers hands back to the machine, a return or a call,
// reads a register that either the machine or the loop wrote, by the path
// taken: `true || typeof x`, `i == 9 ? typeof x : 7`. Each use, by each
// such step, gives what the path gave.
TEST(ScriptRuntimeTest, StepsHandedBackReadWhatThePathGave) {
    struct Use {
        const char* names;  // the function's locals besides i and r
        const char* setup;  // what it runs before the loop
        const char* body;   // the loop's, `@` the value
        const char* after;  // what it returns after the loop
    };
    const Use uses[] = {
        {"", "", "(36 @)", "0"},
        {"", "", "(63 (7 \"i\") (23 (15 \"i\") 1) (3 \"i\" (0 (15 \"i\") 1)) (46 (36 @)))",
         "0"},
        {"", "", "(53 (41 \"t\") (36 @))", "0"},
        {"", "", "(3 \"r\" (g 5 @))", "(15 \"r\")"},
        {"\"o\"", "(3 \"o\" (8 \"f\" (51 \"\" (7 \"v\" \"w\") (36 (15 \"w\")))))",
         "(3 \"r\" (2 (15 \"o\") \"f\" (46 5 @)))", "(15 \"r\")"},
        {"\"a\"", "(3 \"a\" (7))", "(2 (15 \"a\") \"push\" (46 @))", "(16 (15 \"a\") 0)"},
    };
    const std::pair<const char*, const char*> values[] = {
        {"(30 true (40 (15 \"x\")))", "b:true"},
        {"(39 (20 (15 \"i\") 9) (40 (15 \"x\")) 7)", "n:7"},
    };
    for (const Use& use : uses)
        for (const auto& [value, gives] : values) {
            std::string body = use.body;
            body.replace(body.find('@'), 1, value);
            const std::string program =
                std::string("(50 \"g\" (7 \"v\" \"w\") (36 (15 \"w\"))) (50 \"f\" (7 \"x\") (41 "
                            "\"i\" \"r\" ") +
                use.names + ") " + use.setup + " (3 \"i\" 0) (42 (23 (15 \"i\") 2) (3 \"i\" (0 (15 "
                "\"i\") 1)) false (46 " + body + ")) (36 " + use.after + ")) (7 (f -1) (f \"s\"))";
            const std::string expected = std::string("[") + gives + "," + gives + "]";
            const std::pair<const char*, const char*> cases[] = {
                {program.c_str(), expected.c_str()}};
            expectValuesWithAndWithoutShortcuts(cases);
        }
}

// A declaration of no names, of as many as a loop on numbers holds, and of
// more, runs alike with the shortcuts and without them.
TEST(ScriptRuntimeTest, DeclarationsOfAnyNumberOfNames) {
    auto names = [](int count) {
        std::string listed;
        for (int i = 0; i < count; ++i) listed += " \"v" + std::to_string(i) + "\"";
        return listed;
    };
    auto loop = [&](int count) {
        return "(50 \"f\" (7 \"n\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") "
               "(15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (41" +
               names(count) + ") (3 \"v0\" (15 \"i\")) (3 \"s\" (0 (15 \"s\") (15 \"v0\"))))) (36 "
               "(15 \"s\"))) (7 (f 10) (f 10))";
    };
    const std::string one = loop(1), most = loop(16), more = loop(17);
    const std::pair<const char*, const char*> cases[] = {
        {"(50 \"f\" (7) (41) (36 1)) (7 (f) (f))", "[n:1,n:1]"},
        {"(41) (41 \"a\") (7 (15 \"a\"))", "[undefined]"},
        {one.c_str(), "[n:45,n:45]"},
        {most.c_str(), "[n:45,n:45]"},
        {more.c_str(), "[n:45,n:45]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A NaN a host or a server sends, whatever its bits, is NaN: never the one
// a loop on numbers holds undefined as.
TEST(ScriptRuntimeTest, SentNaNsAreNaN) {
    for (std::uint64_t bits : {0x7ff5a5a5a5a5a5a5ULL, 0xfff8000000000001ULL, 0x7ff0000000000001ULL}) {
        const double sent = std::bit_cast<double>(bits);
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            script_test::Runtime runtime;
            runtime.initScope()->addValue(APMPNumberValue::makeOwned(sent), u"h");
            APMPErrorSlot error;
            APMPValueRef result = runtime.executeStatements(
                script_test::program("(41 \"i\" \"x\") (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 "
                                     "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (15 \"h\")))) (7 "
                                     "(15 \"x\") (15 \"h\"))"),
                error);
            EXPECT_EQ(error ? "error" : script_test::show(result), "[n:NaN,n:NaN]") << bits;
        }
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_TRUE(std::isnan(static_cast<const APMPNumberValue&>(*APMPNumberValue::make(sent)).value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(
                      static_cast<const APMPNumberValue&>(*APMPNumberValue::makeOwned(sent)).value),
                  std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()));
    }
}

TEST(ScriptRuntimeTest, KeptCallScopesLookFresh) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"c\") (3 \"c\" 0) (50 \"f\" (7 \"p\") (41 \"v\") (22 (20 (15 \"v\") (44)) (46 "
         "(3 \"c\" (0 (15 \"c\") 1)))) (3 \"v\" (15 \"p\")) (36 (15 \"v\"))) (7 (f 1) (f 2) (f "
         "3) (15 \"c\"))",
         "[n:1,n:2,n:3,n:3]"},
        {"(41 \"v\") (3 \"v\" 100) (50 \"f\" (7) (41 \"v\") (3 \"v\" (0 (15 \"v\") 1)) (36 (15 "
         "\"v\"))) (7 (f) (f) (15 \"v\"))",
         "[n:NaN,n:NaN,n:100]"},
        {"(50 \"r\" (7 \"n\") (41 \"t\") (3 \"t\" (15 \"n\")) (22 (18 (15 \"n\") 0) (46 (r (37 "
         "(15 \"n\") 1)))) (36 (15 \"t\"))) (7 (r 3) (r 3))",
         "[n:3,n:3]"},
        {"(50 \"mk\" (7 \"n\") (41 \"k\") (3 \"k\" (26 (15 \"n\") 10)) (36 (51 \"\" (7) (36 (15 "
         "\"k\"))))) (41 \"a\" \"b\") (3 \"a\" (mk 1)) (3 \"b\" (mk 2)) (7 (a) (b) (a))",
         "[n:10,n:20,n:10]"},
        {"(50 \"h\" (7 \"x\") (41 \"x\") (36 (15 \"x\"))) (7 (h 5) (h 6))",
         "[undefined,undefined]"},
        {"(50 \"m\" (7 \"a\" \"b\" \"c\" \"d\" \"e\") (41 \"f\" \"g\" \"h\" \"i\" \"j\") (3 "
         "\"j\" (0 (15 \"a\") (15 \"e\"))) (3 \"f\" (0 (15 \"f\") 1)) (36 (7 (15 \"j\") (15 "
         "\"f\")))) (7 (m 1 2 3 4 5) (m 10 0 0 0 20))",
         "[[n:6,n:NaN],[n:30,n:NaN]]"},
        // Declared after a test that returns early, in calls that return
        // before it and after it: a local starts undefined in every call
        // that declares it.
        {"(41 \"m\" \"c\") (3 \"m\" (7)) (3 \"c\" 0) (50 \"f\" (7 \"n\") (22 (21 (16 (15 "
         "\"m\") (15 \"n\")) (44)) (46 (36 (16 (15 \"m\") (15 \"n\"))))) (41 \"v\") (22 (21 (15 "
         "\"v\") (44)) (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 \"v\" (26 (15 \"n\") 2)) (43 (15 "
         "\"m\") (15 \"n\") (15 \"v\")) (36 (15 \"v\"))) (7 (f 1) (f 1) (f 2) (f 2) (f 3) (15 "
         "\"c\"))",
         "[n:2,n:2,n:4,n:4,n:6,n:0]"},
        // Declared after an assignment to the outer variable of its name.
        {"(41 \"w\") (3 \"w\" 7) (50 \"g\" (7) (3 \"w\" (0 (15 \"w\") 1)) (41 \"w\") (3 \"w\" "
         "100)) (g) (g) (g) (15 \"w\")",
         "n:10"},
        // Declared after a statement that reads the outer variable.
        {"(41 \"w\" \"c\") (3 \"w\" 7) (3 \"c\" 0) (50 \"g\" (7) (22 (20 (15 \"w\") 7) (46 (3 "
         "\"c\" (0 (15 \"c\") 1)))) (41 \"w\") (3 \"w\" 1)) (g) (g) (g) (7 (15 \"c\") (15 \"w\"))",
         "[n:3,n:7]"},
        // Numbers of their own left by the last call, in locals the next
        // statement assigns a number and in one it does not, read before
        // it is assigned.
        {"(50 \"f\" (7 \"n\") (41 \"a\" \"t\") (3 \"a\" 1.5) (41 \"r\") (3 \"r\" (7 (15 "
         "\"t\") (15 \"a\"))) (3 \"t\" (0 (15 \"n\") 0.25)) (3 \"a\" (0 (15 \"a\") (15 "
         "\"n\"))) (36 (15 \"r\"))) (7 (f 1.5) (f 2.5) (f 3.5))",
         "[[undefined,n:1.5],[undefined,n:1.5],[undefined,n:1.5]]"},
        // A local assigned what it holds: undefined.
        {"(50 \"g\" (7 \"n\") (41 \"a\") (3 \"a\" (15 \"a\")) (41 \"r\") (3 \"r\" (15 "
         "\"a\")) (3 \"a\" (0 (15 \"n\") 0.5)) (36 (15 \"r\"))) (7 (g 1) (g 2))",
         "[undefined,undefined]"},
        // Locals assigned at once what is computed from names: from its
        // own, and one from the local assigned after it, each undefined
        // when read however many calls came before.
        {"(50 \"g\" (7) (41 \"x\") (3 \"x\" (39 (20 (15 \"x\") (44)) 70000 (0 (15 \"x\") "
         "1))) (36 (15 \"x\"))) (7 (g) (g) (g))",
         "[n:70000,n:70000,n:70000]"},
        {"(50 \"g\" (7 \"n\") (41 \"a\" \"b\") (3 \"a\" (39 (20 (15 \"b\") (44)) (0 (15 "
         "\"n\") 70000) (15 \"b\"))) (3 \"b\" (0 (15 \"a\") 0.5)) (36 (7 (15 \"a\") (15 "
         "\"b\")))) (7 (g 1) (g 2) (g 3))",
         "[[n:70001,n:70001.5],[n:70002,n:70002.5],[n:70003,n:70003.5]]"},
        // Assigned numbers one after the other, and a loop that rewrites
        // them, in calls that run it and that do not.
        {"(50 \"p\" (7 \"b\" \"e\") (41 \"r\" \"k\") (3 \"r\" 1) (3 \"k\" 0) (42 (23 "
         "(15 \"k\") (15 \"e\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"r\" (26 (15 "
         "\"r\") (15 \"b\"))))) (36 (7 (15 \"r\") (15 \"k\")))) (7 (p 3 4) (p 3 0) (p 2.5 "
         "2) (p 2 1))",
         "[[n:81,n:4],[n:1,n:0],[n:6.25,n:2],[n:2,n:1]]"},
        // Names a loop's body declares, in calls that run it and that do not
        // (fractions, which a kept scope keeps as numbers of their own, where
        // a small whole number is a shared one).
        {"(50 \"f\" (7 \"n\") (41 \"t\" \"k\") (3 \"t\" 0) (3 \"k\" 0) (42 (23 (15 \"k\") "
         "(15 \"n\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 (41 \"p\" \"q\") (3 \"p\" (26 (15 "
         "\"k\") 2)) (3 \"q\" (25 (15 \"k\") 3)) (3 \"t\" (37 (0 (15 \"t\") (15 \"p\")) (15 "
         "\"q\"))))) (36 (15 \"t\"))) (7 (f 3) (f 0) (f 3))",
         "[n:3,n:0,n:3]"},
        // A name a loop's body declares, read after the loop, in the loop's
        // test, and in its body before the declaration: the outer variable
        // where the loop has not declared it yet, not what the last call
        // left.
        {"(41 \"p\") (3 \"p\" 5) (50 \"g\" (7 \"n\") (41 \"k\") (3 \"k\" 0) (42 (23 (15 "
         "\"k\") (15 \"n\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 (41 \"p\") (3 \"p\" (0 (15 "
         "\"k\") 0.5)))) (36 (15 \"p\"))) (7 (g 2) (g 0) (g 1) (15 \"p\"))",
         "[n:1.5,n:5,n:0.5,n:5]"},
        {"(41 \"p\") (3 \"p\" 0) (50 \"h\" (7 \"n\") (41 \"c\") (3 \"c\" 0) (42 (23 (15 "
         "\"c\") (0 (15 \"p\") (15 \"n\"))) (3 \"c\" (0 (15 \"c\") 1)) false (46 (41 \"p\") (3 "
         "\"p\" (0 (15 \"n\") 10.5)))) (36 (15 \"c\"))) (7 (h 2) (h 0) (h 2))",
         "[n:15,n:0,n:15]"},
        {"(41 \"p\") (3 \"p\" 7) (50 \"h\" (7) (41 \"c\" \"s\") (3 \"c\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"c\") 3) (3 \"c\" (0 (15 \"c\") 1)) false (46 (3 \"s\" (0 (15 \"s\") "
         "(15 \"p\"))) (41 \"p\") (3 \"p\" (0 (15 \"c\") 0.5)))) (36 (15 \"s\"))) (7 (h) "
         "(h))",
         "[n:9,n:9]"},
        // Declared twice in one call, the second time holding a text.
        {"(50 \"h\" (7) (41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" \"\") (42 (23 (15 \"i\") 3) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (15 \"i\") 1) (46 (41 \"s\") (3 \"s\" "
         "2))) (3 \"s\" (0 (15 \"s\") \"x\")))) (36 (15 \"s\"))) (7 (h) (h))",
         "[s:2xx,s:2xx]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

namespace {

// Once a first call of the function `definition` defines has made its
// scope, the calls of `calls` change no scope's names.
void expectCallsKeepTheirScope(const char* definition, const char* calls, const char* expected) {
    script_test::Runtime runtime;
    APMPErrorSlot error;
    runtime.executeStatements(script_test::program(definition), error);
    ASSERT_FALSE(error) << definition;
    const std::uint64_t before = APMPScopeLayoutEpoch();
    APMPValueRef result = runtime.executeStatements(script_test::program(calls), error);
    EXPECT_EQ(error ? "error" : script_test::show(result), expected) << definition;
    EXPECT_EQ(APMPScopeLayoutEpoch(), before) << definition;
}

}  // namespace

// A call that returns before it declares its locals leaves a scope the
// next call keeps, as one that declares them does.
TEST(ScriptRuntimeTest, CallsThatReturnEarlyKeepTheirScope) {
    expectCallsKeepTheirScope(
        "(50 \"f\" (7 \"n\") (22 (18 (15 \"n\") 0) (46 (36 (15 \"n\")))) (41 \"v\") (3 \"v\" "
        "(37 0 (15 \"n\"))) (36 (15 \"v\"))) (f 1)",
        "(7 (f 1) (f -1) (f 2) (f -2) (f 3))", "[n:1,n:1,n:2,n:2,n:3]");
}

// A function whose while loop declares names in its body holds them from
// the start of each call, as its other locals.
TEST(ScriptRuntimeTest, CallsWhoseLoopsDeclareKeepTheirScope) {
    expectCallsKeepTheirScope(
        "(50 \"f\" (7 \"n\") (41 \"t\" \"k\") (3 \"t\" 0) (3 \"k\" 0) (42 (23 (15 \"k\") "
        "(15 \"n\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 (41 \"p\") (3 \"p\" (26 (15 \"k\") "
        "2)) (3 \"t\" (0 (15 \"t\") (15 \"p\"))))) (36 (15 \"t\"))) (f 1)",
        "(7 (f 3) (f 0) (f 4) (f 1))", "[n:6,n:0,n:12,n:0]");
}

// What a for loop's names held in a call is not kept alive by the scope the
// function keeps for the loop's next run: an array of 20,000 numbers that
// a name the loop declares held is released when the call ends.
TEST(ScriptRuntimeTest, KeptLoopScopesHoldNothingOfTheCallThatEnded) {
    script_test::Runtime runtime;
    APMPErrorSlot error;
    runtime.executeStatements(
        script_test::program(
            "(50 \"f\" (7) (41 \"i\" \"k\") (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 1) (3 "
            "\"i\" (0 (15 \"i\") 1)) (46 (41 \"v\") (3 \"v\" (7)) (3 \"k\" 0) (42 (23 (15 "
            "\"k\") 20000) (3 \"k\" (0 (15 \"k\") 1)) false (46 (2 (15 \"v\") \"push\" (46 (15 "
            "\"k\"))))))) (36 (15 \"k\")))"),
        error);
    ASSERT_FALSE(error);
    const std::int64_t before = APMPLiveBytes();
    for (int call = 0; call < 2; ++call) {
        APMPValueRef result = runtime.executeStatements(script_test::program("(f)"), error);
        ASSERT_FALSE(error);
        EXPECT_EQ(script_test::show(result), "n:20000");
        EXPECT_LT(APMPLiveBytes() - before, 40000);
    }
}

// A function whose for loops run in scopes of their own keeps those with
// its call's scope for the next call: a loop over an array's elements, one
// whose body declares a name first, and one within another, run or not.
// Within a call, the steps of a loop's or a block's scope read and write
// the call's parameters and locals where the call bound them, except the
// names that scope holds: its loop's, those it declares first, and one it
// declares later (which makes a name of its own there, leaving the call's
// as it was). Each function is called more than once, so that the scopes
// kept for its next call are run in again.
TEST(ScriptRuntimeTest, ScopesInCallsKeepTheCallsNamesApartFromTheirOwn) {
    const std::pair<const char*, const char*> cases[] = {
        // A parameter's name declared in a loop's body after a read of it.
        {"(50 \"f\" (7 \"x\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 "
         "(15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"s\" (0 (15 \"s\") (15 \"x\"))) "
         "(41 \"x\") (3 \"x\" 5) (3 \"s\" (0 (15 \"s\") (15 \"x\"))))) (36 (0 (26 (15 \"s\") "
         "100) (15 \"x\")))) (7 (f 7) (f 2) (f 7))",
         "[n:3607,n:2102,n:3607]"},
        // A local's name declared first in a block.
        {"(50 \"g\" (7 \"a\" \"b\") (41 \"t\") (3 \"t\" 1) (53 (41 \"t\") (3 \"t\" (0 (15 "
         "\"a\") 10)) (3 \"b\" (0 (15 \"b\") (15 \"t\")))) (36 (0 (26 (15 \"t\") 1000) (15 "
         "\"b\")))) (7 (g 1 2) (g 5 0) (g 1 2))",
         "[n:1013,n:1015,n:1013]"},
        // A loop over a parameter's name whose body declares a local's
        // name first.
        {"(50 \"p\" (7 \"n\" \"m\") (41 \"acc\" \"r\") (3 \"acc\" 0) (3 \"r\" 100) (63 (7 "
         "\"n\") (23 (15 \"n\") (15 \"m\")) (3 \"n\" (0 (15 \"n\") 1)) (46 (41 \"r\") (3 \"r\" "
         "(26 (15 \"n\") 2)) (3 \"acc\" (0 (15 \"acc\") (0 (15 \"r\") (15 \"m\")))))) (36 (0 "
         "(0 (26 (15 \"acc\") 1000) (26 (15 \"r\") 10)) (15 \"n\")))) (7 (p 2 5) (p 0 3) (p 2 "
         "5))",
         "[n:34002,n:16000,n:34002]"},
        // A block within a loop, in a recursion whose levels each run them.
        {"(50 \"h\" (7 \"n\" \"k\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") "
         "(23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (53 (41 \"u\") (3 \"u\" "
         "(26 (15 \"i\") (15 \"k\"))) (3 \"s\" (0 (0 (15 \"s\") (15 \"u\")) (15 \"n\")))) (3 "
         "\"s\" (0 (15 \"s\") (h (15 \"i\") (0 (15 \"k\") 1)))))) (36 (15 \"s\"))) (7 (h 4 1) "
         "(h 0 2) (h 5 3) (h 4 1))",
         "[n:54,n:0,n:184,n:54]"},
        // A parameter's name met in a loop's scope: a function declared in
        // its body under that name (which names the parameter's entry), the
        // loop's names computed at run time, its update declaring the name,
        // and a block within it declaring the name after reading it. Each
        // gives what it gave before the call's entries answered there.
        {"(50 \"f\" (7 \"x\") (41 \"s\" \"i\") (3 \"s\" \"\") (3 \"i\" 0) (63 (7 \"i\") "
         "(23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"s\" (0 (15 \"s\") (40 (15 "
         "\"x\")))) (50 \"x\" (7) (36 1)) (3 \"s\" (0 (15 \"s\") (40 (15 \"x\")))))) (36 (0 "
         "(15 \"s\") (40 (15 \"x\"))))) (7 (f 1) (f 2))",
         "[s:numberfunctionfunctionfunctionfunction,s:numberfunctionfunctionfunctionfunction]"},
        {"(50 \"g\" (7 \"x\") (41 \"s\" \"nm\") (3 \"s\" 0) (3 \"nm\" (7 \"x\")) (63 (15 "
         "\"nm\") (23 (15 \"x\") 3) (3 \"x\" (0 (15 \"x\") 1)) (46 (3 \"s\" (0 (15 \"s\") "
         "(15 \"x\"))))) (36 (0 (26 (15 \"s\") 100) (15 \"x\")))) (7 (g 0) (g 1) (g 5) (g 0))",
         "[n:300,n:301,n:5,n:300]"},
        {"(50 \"h\" (7 \"x\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 "
         "(15 \"i\") 3) (13 (3 \"i\" (0 (15 \"i\") 1)) (41 \"x\")) (46 (3 \"s\" (0 (15 "
         "\"s\") (15 \"x\"))))) (36 (0 (26 (15 \"s\") 1000) (15 \"x\")))) (7 (h 2) (h 3) (h "
         "2))",
         "[n:NaN,n:NaN,n:NaN]"},
        {"(50 \"k\" (7 \"x\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 "
         "(15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) (46 (53 (3 \"s\" (0 (15 \"s\") (15 "
         "\"x\"))) (41 \"x\") (3 \"x\" 7) (3 \"s\" (0 (15 \"s\") (15 \"x\")))))) (36 (0 (26 "
         "(15 \"s\") 100) (15 \"x\")))) (7 (k 1) (k 2) (k 1))",
         "[n:1601,n:1802,n:1601]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

TEST(ScriptRuntimeTest, CallsWhoseForLoopsHaveScopesKeepThem) {
    expectCallsKeepTheirScope(
        "(50 \"f\" (7 \"a\") (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 "
        "(15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (41 \"v\") "
        "(22 (20 (15 \"v\") (44)) (46 (3 \"v\" (16 (15 \"a\") (15 \"i\"))))) (3 \"s\" (0 (15 "
        "\"s\") (15 \"v\"))))) (36 (15 \"s\"))) (f (7 1))",
        "(7 (f (7 1 2 3)) (f (7)) (f (7 4 5)))", "[n:6,n:0,n:9]");
    expectCallsKeepTheirScope(
        "(50 \"f\" (7 \"n\") (41 \"s\" \"i\" \"j\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") "
        "(23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"j\" 0) (63 (7 \"j\") "
        "(23 (15 \"j\") (15 \"i\")) (3 \"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" (0 (15 \"s\") "
        "(15 \"j\"))))))) (36 (15 \"s\"))) (f 3)",
        "(7 (f 4) (f 0) (f 5) (f 1))", "[n:4,n:0,n:10,n:0]");
    // Over three names, each given its own value again at each call: one
    // the call gives, one a local, one that nothing outside declares.
    expectCallsKeepTheirScope(
        "(50 \"f\" (7 \"n\") (41 \"s\" \"i\" \"j\") (3 \"s\" 0) (3 \"i\" 0) (3 \"j\" "
        "(15 \"n\")) (63 (7 \"i\" \"j\" \"q\") (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) "
        "(46 (3 \"s\" (0 (0 (15 \"s\") (26 (15 \"i\") 10)) (15 \"j\"))) (3 \"s\" (0 (15 "
        "\"s\") (39 (20 (15 \"q\") (44)) 1000 100000))) (3 \"q\" 5))) (36 (0 (26 (15 \"s\") "
        "10) (15 \"j\")))) (f 1)",
        "(7 (f 4) (f 0) (f 7))", "[n:1010184,n:1010100,n:1010247]");
}

// A for loop whose body declares names first keeps its iteration's scope,
// which then holds them too, and a block that does its scope, only where a
// fresh one could not be told from it: a loop's condition and update, which
// run before the declaration, never look them up, and nothing kept the last
// iteration's.
TEST(ScriptRuntimeTest, ScopesKeptWithTheirDeclarationsLookFresh) {
    const std::string globals = "(41 \"v\" \"fs\") (3 \"v\" 1) (3 \"fs\" (7)) ";
    auto loop = [](const char* condition, const char* update, const char* body) {
        return std::string("(50 \"g\" (7) (41 \"c\" \"i\") (3 \"c\" 0) (3 \"i\" 0) (63 (7 "
                           "\"i\") ") +
               condition + " " + update + " (46 " + body + ")) (36 (15 \"c\"))) (g)";
    };
    const char* const kCount = "(3 \"c\" (0 (15 \"c\") 1))";
    // What the first and the last closure an iteration kept give.
    const std::string kFirstAndLast =
        " (41 \"h\" \"a\") (3 \"h\" (16 (15 \"fs\") 0)) (3 \"a\" (h)) (3 \"h\" (16 (15 "
        "\"fs\") 2)) (7 (15 \"a\") (h))";
    const std::pair<std::string, const char*> cases[] = {
        // Declared first, undefined again at each iteration.
        {loop("(23 (15 \"i\") 5)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(41 \"v\") (22 (20 (15 \"v\") (44)) (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 \"v\" "
              "(15 \"i\"))"),
         "n:5"},
        // The update, or the condition, reads the global before the body
        // declares its own.
        {loop("(23 (15 \"i\") 20)", "(3 \"i\" (0 (15 \"i\") (15 \"v\")))",
              (std::string("(41 \"v\") (3 \"v\" 5) ") + kCount).c_str()),
         "n:20"},
        {loop("(23 (15 \"i\") (0 (15 \"v\") 19))", "(3 \"i\" (0 (15 \"i\") 1))",
              (std::string("(41 \"v\") (3 \"v\" 5) ") + kCount).c_str()),
         "n:20"},
        // The body reads the global before it declares its own.
        {loop("(23 (15 \"i\") 5)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(3 \"c\" (0 (15 \"c\") (15 \"v\"))) (41 \"v\") (3 \"v\" 100)"),
         "n:5"},
        // Each iteration's own, kept by a closure.
        {loop("(23 (15 \"i\") 3)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(41 \"v\") (3 \"v\" (15 \"i\")) (2 (15 \"fs\") \"push\" (46 (51 \"\" (7) (36 "
              "(15 \"v\")))))") +
             kFirstAndLast,
         "[n:0,n:2]"},
        // A block's, declared first and undefined again at each run, read
        // before it is declared, or kept by a closure.
        {loop("(23 (15 \"i\") 5)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(53 (41 \"v\") (22 (20 (15 \"v\") (44)) (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 "
              "\"v\" (15 \"i\")))"),
         "n:5"},
        {loop("(23 (15 \"i\") 5)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(53 (3 \"c\" (0 (15 \"c\") (15 \"v\"))) (41 \"v\") (3 \"v\" 100))"),
         "n:5"},
        {loop("(23 (15 \"i\") 3)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(53 (41 \"v\") (3 \"v\" (15 \"i\")) (2 (15 \"fs\") \"push\" (46 (51 \"\" (7) "
              "(36 (15 \"v\"))))))") +
             kFirstAndLast,
         "[n:0,n:2]"},
        // A for loop entered again and again: its name starts as the outer
        // one is each time, its body's name declared first is undefined
        // again, and a closure keeps the scope of the run that made it.
        {loop("(23 (15 \"i\") 4)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(3 \"v\" (15 \"i\")) (63 (7 \"v\") (23 (15 \"v\") 4) (3 \"v\" (0 (15 \"v\") "
              "1)) (46 (41 \"w\") (22 (20 (15 \"w\") (44)) (46 (3 \"c\" (0 (15 \"c\") 1)))) (3 "
              "\"w\" (15 \"v\"))))"),
         "n:10"},
        // A for loop whose scope a closure kept in one call, in the next
        // call runs in a scope of its own.
        {"(50 \"k\" (7 \"n\") (41 \"i\") (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 2) (3 "
         "\"i\" (0 (15 \"i\") 1)) (46 (41 \"w\") (22 (21 (15 \"w\") (44)) (46 (3 \"v\" 99))) "
         "(3 \"w\" (0 (15 \"n\") (15 \"i\"))) (22 (20 (15 \"n\") 10) (46 (2 (15 \"fs\") "
         "\"push\" (46 (51 \"\" (7) (36 (15 \"w\")))))))))) (k 10) (k 20) (k 30) (41 \"h\") (3 "
         "\"h\" (16 (15 \"fs\") 1)) (7 (h) (16 (15 \"fs\") \"length\") (15 \"v\"))",
         "[n:11,n:2,n:1]"},
        {loop("(23 (15 \"i\") 3)", "(3 \"i\" (0 (15 \"i\") 1))",
              "(3 \"v\" (26 (15 \"i\") 10)) (63 (7 \"v\") (23 (15 \"v\") (0 (26 (15 \"i\") "
              "10) 2)) (3 \"v\" (0 (15 \"v\") 1)) (46 (22 (20 (15 \"i\") 1) (46 (2 (15 \"fs\") "
              "\"push\" (46 (51 \"\" (7) (36 (15 \"v\")))))))))") +
             " (41 \"h\" \"a\") (3 \"h\" (16 (15 \"fs\") 0)) (3 \"a\" (h)) (3 \"h\" (16 (15 "
             "\"fs\") 1)) (7 (15 \"a\") (h) (15 \"v\"))",
         "[n:10,n:11,n:20]"},
    };
    for (const auto& [program, expected] : cases) {
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            script_test::Runtime runtime;
            APMPErrorSlot error;
            APMPValueRef result =
                runtime.executeStatements(script_test::program(globals + program), error);
            EXPECT_EQ(error ? "error" : script_test::show(result), expected) << program;
        }
    }
    APMPEvaluator::setShortcutsEnabled(true);
    // Kept, a loop leaves the names' layout as it was, however long it
    // runs: a for loop declaring first, a while loop running a block, a
    // for loop running one, and a while loop running a long block that
    // declares nothing, which needs no scope of its own.
    std::string longBlock =
        "(42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (53";
    for (int i = 0; i < 100; ++i) longBlock += " (3 \"s\" (0 (15 \"s\") 0))";
    longBlock += " (3 \"s\" (0 (15 \"s\") (15 \"i\"))))))";
    const std::string kBodies[] = {
        "(63 (7 \"i\") (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (41 \"v\") "
        "(3 \"v\" (15 \"i\")) (3 \"s\" (0 (15 \"s\") (15 \"v\")))))",
        "(42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (53 (41 \"v\") "
        "(3 \"v\" (15 \"i\")) (3 \"s\" (0 (15 \"s\") (15 \"v\"))))))",
        "(63 (7 \"i\") (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (53 (41 "
        "\"v\") (3 \"v\" (15 \"i\")) (3 \"s\" (0 (15 \"s\") (15 \"v\"))))))",
        longBlock,
    };
    for (const std::string& body : kBodies) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        runtime.executeStatements(
            script_test::program(std::string("(50 \"f\" (7 \"n\") (41 \"s\" \"i\") (3 \"s\" 0) "
                                             "(3 \"i\" 0) ") +
                                 body + " (36 (15 \"s\"))) (f 1)"),
            error);
        ASSERT_FALSE(error);
        std::uint64_t changes[2];
        for (int n : {10, 1000}) {
            const std::uint64_t before = APMPScopeLayoutEpoch();
            APMPValueRef result = runtime.executeStatements(
                script_test::program("(f " + std::to_string(n) + ")"), error);
            ASSERT_FALSE(error);
            EXPECT_EQ(script_test::show(result), "n:" + std::to_string(n * (n - 1) / 2));
            changes[n == 1000] = APMPScopeLayoutEpoch() - before;
        }
        EXPECT_EQ(changes[1], changes[0]) << body;
    }
}

// Arguments and operands are evaluated in order: a variable is read in its
// turn, before a later argument assigns it, whoever reads it.
TEST(ScriptRuntimeTest, ArgumentsAreReadInTheirTurn) {
    const std::string functions =
        "(41 \"x\" \"o\") (3 \"x\" 1) (50 \"f\" (7 \"a\" \"b\") (36 (7 (15 \"a\") (15 "
        "\"b\")))) (50 \"g\" (7) (3 \"x\" 9) (36 2)) (3 \"o\" (8 \"m\" (51 \"\" (7 \"a\" "
        "\"b\") (36 (7 (15 \"a\") (15 \"b\")))))) ";
    const std::pair<std::string, const char*> cases[] = {
        // A call by name, the variable assigned by a later argument, by a
        // function a later argument calls, or before it is read.
        {"(f (15 \"x\") (3 \"x\" 5))", "[n:1,n:5]"},
        {"(7 (f (15 \"x\") (g)) (15 \"x\"))", "[[n:1,n:2],n:9]"},
        {"(f (3 \"x\" 5) (15 \"x\"))", "[n:5,n:5]"},
        // A parameter passed on and assigned by the next argument.
        {"(50 \"h\" (7 \"p\") (36 (f (15 \"p\") (3 \"p\" 4)))) (h 3)", "[n:3,n:4]"},
        // A method call: its argument, and its target, read before the
        // arguments after them assign them.
        {"(2 (15 \"o\") \"m\" (46 (15 \"x\") (3 \"x\" 6)))", "[n:1,n:6]"},
        {"(2 (15 \"o\") \"m\" (46 (3 \"o\" 0) (15 \"o\")))", "[n:0,n:0]"},
        {"(41 \"t\") (3 \"t\" \"ab\") (7 (2 (15 \"t\") \"charAt\" (46 (3 \"t\" 1))) (15 \"t\"))",
         "[s:b,n:1]"},
        // Operands of a computation.
        {"(37 (15 \"x\") (3 \"x\" 5))", "n:-4"},
    };
    for (const auto& [program, expected] : cases) {
        const std::string whole = functions + program;
        const std::pair<const char*, const char*> one[] = {{whole.c_str(), expected}};
        expectValuesWithAndWithoutShortcuts(one);
    }
}

// An element read straight from the element read before it, a container
// read where its variable holds it, and truths stored into arrays give what
// each step would give on a value of its own, with the shortcuts and
// without them.
TEST(ScriptRuntimeTest, ElementsAndTruthsReadAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        // Rows of every kind, read and written through their table.
        {"(41 \"m\" \"r\") (3 \"m\" (7 (7 1 2) (8 \"k\" (7 5 6)) \"ab\" 4)) (43 (16 (15 "
         "\"m\") 0) 1 (16 (16 (16 (15 \"m\") 1) \"k\") 1)) (3 \"r\" (16 (16 (15 \"m\") 1) "
         "\"k\")) (43 (16 (15 \"m\") 1) \"k\" 9) (7 (16 (16 (15 \"m\") 0) 1) (16 (16 (15 "
         "\"m\") 2) 1) (16 (16 (15 \"m\") 3) 0) (16 (16 (15 \"m\") 1) \"k\") (15 \"r\") (16 "
         "(16 (15 \"m\") 0) \"length\"))",
         "[n:6,s:b,undefined,n:9,[n:5,n:6],n:2]"},
        // A row read for the next read is the row, not a copy of it.
        {"(41 \"m\") (3 \"m\" (7 (7 0 0))) (43 (16 (15 \"m\") 0) 1 7) (16 (15 \"m\") 0)",
         "[n:0,n:7]"},
        // Truths stored by a loop, then counted by branches on them.
        {"(41 \"p\" \"i\" \"c\") (3 \"p\" (7)) (3 \"i\" 0) (3 \"c\" 0) (42 (23 (15 "
         "\"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"p\") (15 \"i\") (20 (25 "
         "(15 \"i\") 3) 0)))) (43 (15 \"p\") 1 true) (3 \"i\" 0) (42 (23 (15 \"i\") 10) (3 "
         "\"i\" (0 (15 \"i\") 1)) false (46 (22 (16 (15 \"p\") (15 \"i\")) (46 (3 \"c\" (0 "
         "(15 \"c\") (15 \"i\"))))))) (7 (15 \"c\") (16 (15 \"p\") 0) (16 (15 \"p\") 2) (2 "
         "(15 \"p\") \"indexOf\" (46 true)))",
         "[n:19,b:true,b:false,n:0]"},
        // A property branched on, of every kind, along a list.
        {"(41 \"h\" \"n\" \"s\") (3 \"h\" (8 \"v\" 1 \"f\" \"\" \"next\" (8 \"v\" 2 \"f\" "
         "true \"next\" (8 \"v\" 4 \"f\" 0 \"next\" (8 \"v\" 8 \"f\" \"x\" \"next\" "
         "(45)))))) (3 \"s\" 0) (3 \"n\" (15 \"h\")) (42 (21 (15 \"n\") (45)) (44) false (46 "
         "(22 (16 (15 \"n\") \"f\") (46 (3 \"s\" (0 (15 \"s\") (16 (15 \"n\") \"v\"))))) (3 "
         "\"n\" (16 (15 \"n\") \"next\")))) (15 \"s\")",
         "n:10"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Negations and logical chains that are only branched on send the branch
// where the truth of their value would: of literals and variables of every
// kind, nested in each other, and as the condition of loops.
TEST(ScriptRuntimeTest, LogicalConditionsBranchAsTheirValuesWould) {
    const std::pair<const char*, const char*> cases[] = {
        {"(7 (39 (28 true) 1 2) (39 (28 false) 1 2) (39 (28 0) 1 2) (39 (28 1) 1 2) (39 (28 "
         "nan) 1 2) (39 (28 \"\") 1 2) (39 (28 \"a\") 1 2) (39 (28 (44)) 1 2) (39 (28 (45)) 1 "
         "2) (39 (28 (8)) 1 2))",
         "[n:2,n:1,n:1,n:2,n:1,n:1,n:2,n:1,n:1,n:2]"},
        {"(41 \"w\" \"i\" \"n\") (3 \"w\" (7 true false 0 1 nan \"\" \"a\" (44) (45) "
         "(8))) (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"n\" (0 (26 (15 \"n\") 2) (39 (28 (16 (15 \"w\") (15 \"i\"))) 1 "
         "0))))) (15 \"n\")",
         "n:438"},
        {"(41 \"a\" \"b\") (3 \"a\" 0) (3 \"b\" \"\") (7 (39 (28 (30 (15 \"a\") (15 "
         "\"b\"))) 1 2) (39 (28 (28 (15 \"b\"))) 1 2) (39 (28 (1 (15 \"a\") (15 \"b\"))) 1 "
         "2) (39 (28 (30 (15 \"a\") 5)) 1 2) (22 (28 (15 \"b\")) (46 3) (46 4)) (39 (1 (15 \"a\") "
         "(28 (15 \"b\"))) 1 2) (39 (1 1 (28 (15 \"b\"))) 1 2) (22 (1 (15 \"a\") (28 (15 "
         "\"b\"))) (46 3) (46 4)) (39 (28 (1 5 (15 \"a\"))) 1 2) (39 (30 (15 \"a\") (1 5 (15 "
         "\"b\"))) 1 2) (39 (1 (30 (15 \"b\") 5) (28 (15 \"a\"))) 1 2))",
         "[n:1,n:2,n:1,n:2,n:3,n:2,n:1,n:4,n:1,n:2,n:1]"},
        // Negations of variables kept and stored, not branched on.
        {"(41 \"w\" \"r\" \"i\" \"x\") (3 \"w\" (7 \"\" \"a\" 0 1 (44) (45) (8) nan)) (3 "
         "\"r\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 8) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
         "(3 \"x\" (16 (15 \"w\") (15 \"i\"))) (2 (15 \"r\") \"push\" (46 (28 (15 \"x\")))) "
         "(3 \"x\" (28 (15 \"x\"))))) (7 (15 \"r\") (15 \"x\"))",
         "[[b:true,b:false,b:true,b:false,b:true,b:true,b:false,b:true],b:true]"},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (28 (19 (15 \"i\") 5)) (3 \"i\" "
         "(0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (7 (15 \"i\") "
         "(15 \"s\"))",
         "[n:5,n:10]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A break or continue leaves a loop through every list and block it ends,
// however the statement after it in the list ends.
TEST(ScriptRuntimeTest, BreaksAndContinuesLeaveThroughEveryJoin) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 "
         "\"i\") 1)) false (46 (22 1 (46 (22 (20 (15 \"i\") 3) (4)) (3 \"s\" (0 (15 \"s\") (15 "
         "\"i\"))))))) (7 (15 \"i\") (15 \"s\"))",
         "[n:3,n:3]"},
        {"(41 \"i\" \"s\" \"t\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 0) (42 (23 (15 \"i\") 6) "
         "(44) false (46 (3 \"i\" (0 (15 \"i\") 1)) (22 1 (46 (22 (25 (15 \"i\") 2) (6)) (3 "
         "\"s\" (0 (15 \"s\") (15 \"i\"))))) (3 \"t\" (0 (15 \"t\") 1)))) (7 (15 \"i\") (15 "
         "\"s\") (15 \"t\"))",
         "[n:6,n:12,n:3]"},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 "
         "\"i\") 1)) false (46 (53 (22 (20 (15 \"i\") 4) (4)) (3 \"s\" (0 (15 \"s\") 1))))) (7 "
         "(15 \"i\") (15 \"s\"))",
         "[n:4,n:4]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Number operations on variables, literals and registers, outside the
// loops on numbers, give what the general steps give: stored (truths
// too), kept, branched on, and handed back when an operand is no number or
// the variable is not there, in calls and outside them.
TEST(ScriptRuntimeTest, NumberStepsGiveWhatTheGeneralStepsGive) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"a\" \"b\" \"t\" \"u\") (3 \"a\" 3) (3 \"b\" 4) (3 \"t\" (23 (15 \"a\") "
         "(15 \"b\"))) (3 \"u\" (20 (15 \"a\") 3)) (3 \"a\" (26 (0 (15 \"a\") 1) (15 "
         "\"b\"))) (7 (15 \"t\") (15 \"u\") (15 \"a\") (39 (18 (15 \"a\") 16) 1 2))",
         "[b:true,b:true,n:16,n:2]"},
        // Strict comparisons of a zero with literals of other kinds, on
        // either side, kept, stored and branched on, in a loop that runs
        // them again once their names are found (and that calls a method,
        // which no loop on numbers runs).
        {"(41 \"x\" \"z\" \"n\" \"e\" \"r\") (3 \"x\" 0) (3 \"z\" 0) (3 \"n\" 0) (3 \"r\" "
         "(7)) (42 (23 (15 \"x\") 3) (3 \"x\" (0 (15 \"x\") 1)) false (46 (3 \"e\" (20 (15 "
         "\"z\") \"t\")) (22 (20 (15 \"z\") \"t\") (3 \"n\" 100)) (22 (21 \"\" (15 \"z\")) "
         "(3 \"n\" (0 (15 \"n\") 2))) (2 (15 \"r\") \"push\" (46 (20 (15 \"z\") \"t\") (21 "
         "(15 \"z\") \"\") (20 \"0\" (15 \"z\")) (20 (15 \"z\") false) (21 (15 \"z\") "
         "(45)))))) (7 (2 (15 \"r\") \"slice\" (46 10)) (15 \"n\") (15 \"e\"))",
         "[[b:false,b:true,b:false,b:false,b:true],n:6,b:false]"},
        // A comparison or a sum kept as the value of a logical chain.
        {"(41 \"a\") (3 \"a\" 2) (7 (1 (23 (15 \"a\") 1) 5) (30 (18 (15 \"a\") 1) 5) (30 "
         "(0 (15 \"a\") 1) 7) (1 (37 (15 \"a\") 2) 8))",
         "[b:false,b:true,n:3,n:0]"},
        {"(41 \"s\") (3 \"s\" \"x\") (3 \"s\" (0 (15 \"s\") 1)) (3 \"s\" (37 (15 \"s\") "
         "1)) (15 \"s\")",
         "n:NaN"},
        {"(3 \"zz\" (0 1 2))", "error"},
        {"(50 \"f\" (7 \"n\") (3 \"n\" (0 (15 \"n\") 1)) (3 \"n\" (26 (15 \"n\") 2)) (36 "
         "(23 (15 \"n\") 10))) (7 (f 3) (f 4))",
         "[b:true,b:false]"},
        {"(41 \"g\") (3 \"g\" 1) (50 \"h\" (7 \"k\") (3 \"g\" (0 (15 \"g\") (15 \"k\"))) "
         "(36 (15 \"g\"))) (h 2) (h 3) (15 \"g\")",
         "n:6"},
        {"(50 \"p\" (7 \"n\") (3 \"n\" (18 (15 \"n\") 2)) (36 (15 \"n\"))) (7 (p 1) (p 3))",
         "[b:false,b:true]"},
        // Element reads by a number: of every kind of element, stored, kept,
        // branched on and lent to the next read; at keys no element is at.
        {"(41 \"a\" \"m\" \"t\" \"u\" \"r\" \"k\") (3 \"a\" (7 1 \"x\" true (45) 0)) (3 "
         "\"m\" (7 (7 5 6) (7 7 8))) (3 \"k\" 1) (3 \"t\" (16 (15 \"a\") (15 \"k\"))) (3 "
         "\"u\" (16 (16 (15 \"m\") (15 \"k\")) 0)) (3 \"r\" (16 (15 \"m\") 0)) (43 (15 "
         "\"r\") 0 9) (7 (15 \"t\") (15 \"u\") (16 (16 (15 \"m\") 0) 0) (16 (15 \"a\") 3) "
         "(16 (15 \"a\") 0.5) (16 (15 \"a\") 9) (16 (15 \"a\") -1) (39 (16 (15 \"a\") 0) 1 "
         "2) (39 (16 (15 \"a\") 4) 1 2) (16 (15 \"a\") 2) (16 (16 (15 \"m\") 0) (15 "
         "\"k\")))",
         "[s:x,n:7,n:9,null,undefined,undefined,undefined,n:1,n:2,b:true,n:6]"},
        {"(50 \"g\" (7 \"a\" \"t\") (3 \"t\" (16 (15 \"a\") 1)) (36 (7 (15 \"t\") (39 (16 "
         "(15 \"a\") 0) 1 2)))) (7 (g (7 nan \"x\") 0) (g (7 nan (7 3)) 0))",
         "[[s:x,n:2],[[n:3],n:2]]"},
        // Entries of maps read by a literal name: numbers, other values,
        // missing ones, a record lent to the next read, stored and branched
        // on; a name of an array.
        {"(50 \"r\" (7 \"o\" \"t\") (3 \"t\" (16 (15 \"o\") \"v\")) (36 (7 (15 \"t\") (16 "
         "(15 \"o\") \"w\") (16 (16 (15 \"o\") \"n\") \"v\") (39 (16 (15 \"o\") \"v\") 1 2) "
         "(16 (15 \"o\") \"length\") (16 (16 (15 \"o\") \"n\") \"n\")))) (7 (r (8 \"v\" 3 "
         "\"w\" \"x\" \"n\" (8 \"v\" 4 \"n\" (45)) \"length\" 7) 0) (r (8 \"v\" 0 \"n\" (8 "
         "\"v\" \"s\")) 0) (16 (7 1 2) \"length\"))",
         "[[n:3,s:x,n:4,n:1,n:7,null],[n:0,undefined,s:s,n:2,undefined,undefined],n:2]"},
        // Element writes by a number, of every kind of value, over elements
        // and past them, the value kept as the write's.
        {"(41 \"a\" \"v\") (3 \"a\" (7 0 0 0)) (3 \"v\" \"s\") (43 (15 \"a\") 0 (15 "
         "\"v\")) (43 (15 \"a\") 1 (0 2 3)) (43 (15 \"a\") 2 true) (7 (43 (15 \"a\") 1.5 9) "
         "(43 (15 \"a\") 3 7) (43 (15 \"a\") 0 (7 1)) (43 (15 \"a\") 2 (15 \"v\")) (15 "
         "\"a\") (16 (15 \"a\") 1.5))",
         "[n:9,n:7,[n:1],s:s,[[n:1],n:5,s:s,n:7],n:9]"},
        // Strict comparisons of values other than two numbers: texts by
        // their units, truths by value, anything else by identity, kinds
        // that differ never the same; kept, stored and branched on.
        {"(50 \"s\" (7 \"x\" \"y\" \"t\") (3 \"t\" (20 (15 \"x\") (15 \"y\"))) (36 (7 (15 "
         "\"t\") (21 (15 \"x\") (15 \"y\")) (39 (20 (15 \"x\") (15 \"y\")) 1 2) (1 (21 (15 "
         "\"x\") (15 \"y\")) 3)))) (41 \"o\") (3 \"o\" (8)) (7 (s \"ab\" (0 \"a\" \"b\") 0) "
         "(s \"ab\" \"ba\" 0) (s true true 0) (s true false 0) (s (45) (45) 0) (s (44) (45) 0) "
         "(s (15 \"o\") (15 \"o\") 0) (s (15 \"o\") (8) 0) (s 1 \"1\" 0) (s \"1\" 1 0) (s "
         "nan nan 0) (s (7) (7) 0) (20 \"ab\" \"ab\") (21 (44) (44)))",
         "[[b:true,b:false,n:1,b:false],[b:false,b:true,n:2,n:3],[b:true,b:false,n:1,b:false],"
         "[b:false,b:true,n:2,n:3],[b:true,b:false,n:1,b:false],[b:false,b:true,n:2,n:3],"
         "[b:true,b:false,n:1,b:false],[b:false,b:true,n:2,n:3],[b:false,b:true,n:2,n:3],"
         "[b:false,b:true,n:2,n:3],[b:false,b:true,n:2,n:3],[b:false,b:true,n:2,n:3],b:true,"
         "b:false]"},
        // Values of every kind copied from variable to variable, and the
        // truths of logical chains over them.
        {"(50 \"c\" (7 \"x\" \"y\") (3 \"y\" (15 \"x\")) (3 \"x\" \"q\") (36 (7 (15 "
         "\"y\") (15 \"x\") (30 (20 (15 \"y\") 0) (15 \"y\")) (1 (15 \"y\") 5) (1 (30 (21 (15 "
         "\"y\") (15 \"y\")) (15 \"y\")) 6) (1 (30 (20 (15 \"y\") 0) (15 \"y\")) 6)))) (7 (c 7 0) (c \"s\" 0) (c (7 1) 0) (c 0 1) (c "
         "\"\" 1) (c nan 1) (c true 1) (c false 1))",
         "[[n:7,s:q,n:7,n:5,n:6,n:6],[s:s,s:q,s:s,n:5,n:6,n:6],[[n:1],s:q,[n:1],n:5,n:6,n:6],[n:0,"
         "s:q,b:true,n:0,n:0,n:6],[s:,s:q,s:,s:,s:,s:],[n:NaN,s:q,n:NaN,n:NaN,n:6,n:NaN],[b:true,"
         "s:q,b:true,n:5,n:6,n:6],[b:false,s:q,b:false,b:false,b:false,b:false]]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// Keys and compared texts read where their variable or literal holds them
// give what a copy of each would give, on the fast paths and on the general
// ones they fall back to, with the shortcuts and without them.
TEST(ScriptRuntimeTest, KeysAndComparedTextsReadInPlaceAsCopied) {
    const std::pair<const char*, const char*> cases[] = {
        // Keys from variables and literals, into a map and an array, and
        // keys neither fast path takes.
        {"(41 \"m\" \"a\" \"k\" \"j\") (3 \"m\" (8 \"x\" 1 \"y\" 2)) (3 \"a\" (7 5 6 7)) "
         "(3 \"k\" \"y\") (3 \"j\" 1) (43 (15 \"m\") (15 \"k\") 9) (43 (15 \"a\") (15 "
         "\"j\") 8) (43 (15 \"a\") \"x\" 4) (7 (16 (15 \"m\") (15 \"k\")) (16 (15 \"m\") "
         "\"x\") (16 (15 \"a\") (15 \"j\")) (16 (15 \"a\") \"x\") (16 (15 \"a\") (15 "
         "\"k\")) (16 (15 \"a\") \"length\") (16 (15 \"k\") \"length\") (16 (15 \"k\") "
         "0) (16 (15 \"k\") (15 \"j\")))",
         "[n:9,n:1,n:8,n:4,undefined,n:3,n:1,s:y,undefined]"},
        // Texts compared only to branch, from variables and literals, one
        // of them replaced by each iteration after it was compared.
        {"(41 \"s\" \"t\" \"c\" \"i\") (3 \"s\" \"ab\") (3 \"t\" \"ab\") (3 \"c\" 0) (3 "
         "\"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (15 "
         "\"s\") (15 \"t\")) (46 (3 \"c\" (0 (15 \"c\") 1)))) (22 (23 (15 \"s\") \"b\") (46 "
         "(3 \"c\" (0 (15 \"c\") 10)))) (22 (12 (15 \"s\") 5) (46 (3 \"c\" (0 (15 \"c\") "
         "100)))) (22 (21 \"ab\" (15 \"t\")) (46 (3 \"c\" (0 (15 \"c\") 1000)))) (3 \"s\" (0 "
         "(15 \"s\") \"x\")))) (7 (15 \"c\") (15 \"s\"))",
         "[n:31,s:abxxx]"},
        // A text compared with a map, which is looked at through a copy.
        {"(41 \"s\" \"o\" \"c\") (3 \"s\" \"[object Object]\") (3 \"o\" (8)) (3 \"c\" "
         "0) (22 (12 (15 \"s\") (15 \"o\")) (46 (3 \"c\" 1))) (22 (23 (15 \"o\") (15 \"s\")) "
         "(46 (3 \"c\" (0 (15 \"c\") 2)))) (15 \"c\")",
         "n:1"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A loop on numbers keeps the numbers it writes into an array unboxed;
// everything else that reads or changes the array sees what it would see
// had each been written one by one.
// Rows of arrays of arrays read and written in loops: a product of
// matrices, three levels, rows of other kinds or missing, rows replaced in
// the loop, before the element of a row read is (by its own index), one
// row under two indices, an array that is its own row, and rows held
// across branches: shortest paths, a row written with a conditional's
// value, and an index that replaces its row on one path.
// Values a loop makes and never reads (a declaration's undefined before
// the name is written, an if's without an else where its test fails) are
// passed over, and give what counting one by one gives.
TEST(ScriptRuntimeTest, DeadValuesInALoop) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"i\" \"s\" \"y\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 "
         "(15 \"i\") 1)) false (46 (3 \"y\" (0 (22 (23 (15 \"i\") 4) (46 (15 \"i\"))) 1)) (22 (19 "
         "(15 \"i\") 8) (46 (3 \"s\" (0 (15 \"s\") 1)))))) (7 (15 \"s\") (15 \"y\"))",
         "[n:2,n:NaN]"},
        {"(50 \"f\" (7 \"n\") (41 \"t\" \"k\") (3 \"t\" 0) (3 \"k\" 0) (42 (23 (15 \"k\") "
         "(15 \"n\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 (41 \"p\" \"q\") (3 \"p\" (26 (15 "
         "\"k\") 2)) (3 \"q\" (25 (15 \"k\") 3)) (3 \"t\" (37 (0 (15 \"t\") (15 \"p\")) (15 "
         "\"q\"))))) (36 (15 \"t\"))) (7 (f 10) (f 0) (f 10))",
         "[n:81,n:0,n:81]"},
        {"(41 \"i\" \"t\") (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (41 \"p\") (3 \"t\" (15 \"p\")) (3 \"p\" (15 \"i\")))) (7 (15 \"t\") (15 "
         "\"p\"))",
         "[undefined,n:4]"},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 "
         "\"i\") 1)) false (46 (41 \"p\") (22 (18 (15 \"i\") 2) (46 (3 \"p\" 1))) (3 \"s\" (0 "
         "(15 \"s\") (15 \"p\"))))) (7 (15 \"s\") (15 \"p\"))",
         "[n:NaN,n:1]"},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 "
         "\"i\") 1)) false (46 (53 (41 \"t\") (3 \"t\" (26 (15 \"i\") (15 \"i\"))) (3 \"s\" "
         "(0 (15 \"s\") (25 (15 \"t\") 7)))))) (15 \"s\")",
         "n:13"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A for loop over a name run by another loop keeps its name apart from the
// outer one of that name, whether the loop on numbers runs it whole, hands
// a step within it back, or declines it.
// Steps the machine runs past its general dispatch around calls: results of
// every kind stored, kept or left unread, by a call and by a map's method;
// a body that ends in a break, which leaves the caller's loop; locals
// declared again at each call; a failing call; for loops whose iterations'
// scopes closures keep, renewed between the caller's steps.
TEST(ScriptRuntimeTest, StepsAroundCallsActAsTheGeneralOnes) {
    const std::pair<const char*, const char*> cases[] = {
        // Results stored: numbers, texts, arrays and undefined; by a call
        // by name and by a method of a map.
        {"(50 \"f\" (7 \"n\") (36 (0 (15 \"n\") 1))) (50 \"t\" (7 \"n\") (36 (0 \"x\" (15 "
         "\"n\")))) (50 \"a\" (7 \"n\") (36 (7 (15 \"n\")))) (50 \"u\" (7 \"n\")) (41 \"o\" "
         "\"i\" \"s\" \"w\" \"r\" \"v\" \"m\") (3 \"o\" (8 \"add\" (51 \"\" (7 \"p\" \"q\") (36 "
         "(0 (15 \"p\") (15 \"q\")))))) (3 \"i\" 0) (3 \"s\" 0) (3 \"m\" 0) (42 (23 (15 \"i\") 5) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (f (15 \"s\"))) (3 \"w\" (t (15 \"i\"))) "
         "(3 \"r\" (a (15 \"i\"))) (3 \"v\" (u (15 \"i\"))) (3 \"m\" (2 (15 \"o\") \"add\" (46 "
         "(15 \"m\") (15 \"i\")))) (f (15 \"i\")))) (7 (15 \"s\") (15 \"w\") (15 \"r\") (15 "
         "\"v\") (15 \"m\") (15 \"i\"))",
         "[n:5,s:x4,[n:4],undefined,n:10,n:5]"},
        // A body that is a break or a continue, called by a loop's statement
        // and stored by one.
        {"(50 \"b\" (7) (4)) (50 \"c\" (7) (6)) (50 \"k\" (7 \"n\") (22 (20 (15 \"n\") 4) "
         "(46 (6))) (36 (15 \"n\"))) (41 \"i\" \"s\" \"x\" \"y\") (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 9) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") 1)) "
         "(22 (20 (15 \"i\") 2) (46 (c))) (3 \"y\" (k (15 \"i\"))) (22 (20 (15 \"i\") 6) (46 (3 "
         "\"x\" (b)))) (3 \"s\" (0 (15 \"s\") 10)))) (7 (15 \"s\") (15 \"i\") (15 \"x\") (15 "
         "\"y\"))",
         "[n:47,n:6,control:break(undefined),n:6]"},
        // Locals declared again at each call: undefined unless assigned.
        {"(50 \"f\" (7 \"n\") (41 \"t\" \"u\") (22 (18 (15 \"n\") 0) (46 (3 \"t\" (15 \"n\")))) "
         "(41 \"w\") (3 \"w\" (0 (15 \"n\") 1)) (36 (7 (15 \"t\") (15 \"u\") (15 \"w\")))) (41 "
         "\"i\" \"r\") (3 \"i\" 0) (3 \"r\" (7)) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (2 (15 \"r\") \"push\" (46 (f (25 (15 \"i\") 2)))))) (15 \"r\")",
         "[[undefined,undefined,n:1],[n:1,undefined,n:2],[undefined,undefined,n:1],[n:1,undefined,n:2]]"},
        // A call that fails on its third run.
        {"(50 \"f\" (7 \"n\") (22 (18 (15 \"n\") 1) (46 (36 (3 \"nowhere\" 1)))) (36 (15 \"n\"))) "
         "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"s\" (0 (15 \"s\") (f (15 \"i\")))))) (15 \"s\")",
         "error"},
        // Closures that keep the scopes of a call and of a for loop's
        // iterations, made by calls between a function's steps that read
        // and write its own names.
        {"(50 \"mk\" (7 \"n\") (41 \"fs\" \"k\") (3 \"fs\" (7)) (3 \"k\" 0) (63 (7 \"k\") (23 (15 \"k\") (15 "
         "\"n\")) (3 \"k\" (0 (15 \"k\") 1)) (46 (2 (15 \"fs\") \"push\" (46 (51 \"\" (7) (36 (0 "
         "(15 \"k\") (15 \"n\")))))))) (36 (15 \"fs\"))) (50 \"run\" (7 \"m\") (41 \"i\" \"s\" "
         "\"g\" \"h\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") (15 \"m\")) (3 \"i\" (0 (15 \"i\") "
         "1)) false (46 (3 \"g\" (mk (0 (15 \"i\") 1))) (3 \"h\" (16 (15 \"g\") (15 "
         "\"i\"))) (3 \"s\" (0 (26 (15 \"s\") 10) (h))))) (36 (7 (15 \"s\") (15 \"i\")))) "
         "(7 (run 4) (run 2))",
         "[[n:1357,n:4],[n:13,n:2]]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// The machine looks a name up, and assigns it, only through the two
// helpers that keep a step's cache and the running function's own cache in
// step: a look-up around them would leave the function's cache stale, or
// fill the step's with another level's entry.
TEST(ScriptRuntimeTest, TheMachineLooksNamesUpOnlyThroughItsCachingHelpers) {
    const std::vector<FormSource> sources = compiledFormSources();
    struct Helper {
        const char* definition;
        std::regex call;
    };
    const Helper helpers[] = {
        {"APMPPropertyMap::Slot* findCached(", std::regex(R"(\bfindName\s*\()")},
        {"bool assignCached(", std::regex(R"(\bassignName\s*(<[^>]*>)?\s*\()")},
    };
    for (const Helper& helper : helpers) {
        const FormSource* home = nullptr;
        std::size_t begin = std::string::npos;
        for (const FormSource& source : sources)
            if (!home && (begin = source.text.find(helper.definition)) != std::string::npos)
                home = &source;
        ASSERT_NE(home, nullptr) << helper.definition;
        const std::size_t end = home->text.find("\n    }\n", begin);
        ASSERT_NE(end, std::string::npos) << helper.definition;
        std::size_t inside = 0;
        for (const FormSource& source : sources) {
            const std::string& text = source.text;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), helper.call);
                 it != std::sregex_iterator(); ++it) {
                const auto at = static_cast<std::size_t>(it->position());
                if (&source == home && at > begin && at < end) {
                    ++inside;
                } else {
                    ADD_FAILURE() << source.name << ":" << lineAt(text, at) << " calls "
                                  << it->str() << " around " << helper.definition;
                }
            }
        }
        EXPECT_GT(inside, 0u) << helper.definition;
    }
}

// A recursion's levels, and closures of one body, each run their loops in
// scopes of their own, and find the names they read and assign there as a
// single call of a single function would.
TEST(ScriptRuntimeTest, LoopsOfRecursionsAndClosuresFindTheirOwnNames) {
    const std::pair<const char*, const char*> cases[] = {
        // Each level reads its parameter and assigns its local after a deeper
        // call returned; the loop's name is the iteration's.
        {"(41 \"calls\") (3 \"calls\" 0) (50 \"f\" (7 \"d\") (41 \"s\" \"i\") (3 \"calls\" "
         "(0 (15 \"calls\") 1)) (3 \"s\" (15 \"d\")) (22 (20 (15 \"d\") 0) (46 (36 1))) (3 "
         "\"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"s\" "
         "(0 (15 \"s\") (f (37 (15 \"d\") 1)))) (3 \"s\" (0 (0 (15 \"s\") (15 \"i\")) (15 "
         "\"d\"))))) (36 (15 \"s\"))) (7 (f 4) (15 \"calls\"))",
         "[n:433,n:121]"},
        // A loop's name that is the parameter's too: the iteration's within the
        // loop, the call's after it, at every level.
        {"(50 \"g\" (7 \"n\" \"t\") (41 \"s\") (3 \"s\" 0) (22 (20 (15 \"n\") 0) (46 (36 "
         "(15 \"t\")))) (63 (7 \"n\") (23 (15 \"n\") 6) (3 \"n\" (0 (15 \"n\") 2)) (46 (3 "
         "\"s\" (0 (15 \"s\") (15 \"n\"))) (3 \"t\" (0 (15 \"t\") 1)))) (3 \"s\" (0 (26 (15 "
         "\"s\") 10) (g (37 (15 \"n\") 1) (15 \"t\")))) (36 (0 (15 \"s\") (15 \"n\")))) (g "
         "4 0)",
         "n:288"},
        // A walk over a tree: the parameters read and one assigned within the
        // loop of each level, around the calls of the levels below.
        {"(50 \"w\" (7 \"node\" \"path\" \"acc\") (41 \"i\" \"child\") (22 (20 (16 (15 "
         "\"node\") \"kids\") (44)) (46 (2 (15 \"acc\") \"push\" (46 (15 \"path\"))) (36 "
         "1))) (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") (16 (16 (15 \"node\") \"kids\") "
         "\"length\")) (3 \"i\" (0 (15 \"i\") 1)) (46 (3 \"child\" (16 (16 (15 \"node\") "
         "\"kids\") (15 \"i\"))) (w (15 \"child\") (0 (0 (15 \"path\") \"/\") (16 (15 "
         "\"child\") \"name\")) (15 \"acc\")) (3 \"path\" (0 (15 \"path\") \".\")))) (36 "
         "(16 (15 \"acc\") \"length\"))) (41 \"leaf\" \"tree\" \"acc\") (3 \"acc\" (7)) (3 "
         "\"tree\" (8 \"name\" \"r\" \"kids\" (7 (8 \"name\" \"a\" \"kids\" (7 (8 \"name\" "
         "\"x\") (8 \"name\" \"y\"))) (8 \"name\" \"b\" \"kids\" (7 (8 \"name\" \"z\")))))) "
         "(w (15 \"tree\") \"r\" (15 \"acc\")) (2 (15 \"acc\") \"join\" (46 \" \"))",
         "s:r/a/x r/a./y r./b/z"},
        // Closures made in the loops of every level keep their iteration's
        // name and their level's parameter.
        {"(50 \"h\" (7 \"d\" \"fs\") (41 \"i\") (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 2) "
         "(3 \"i\" (0 (15 \"i\") 1)) (46 (2 (15 \"fs\") \"push\" (46 (51 \"\" (7) (36 (0 "
         "(26 (15 \"d\") 10) (15 \"i\")))))) (22 (18 (15 \"d\") 0) (46 (h (37 (15 \"d\") 1) "
         "(15 \"fs\")))))) (36 (15 \"fs\"))) (41 \"fs\" \"out\" \"k\" \"g\") (3 \"fs\" (h 2 "
         "(7))) (3 \"out\" (7)) (3 \"k\" 0) (42 (23 (15 \"k\") (16 (15 \"fs\") \"length\")) "
         "(3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"g\" (16 (15 \"fs\") (15 \"k\"))) (2 (15 "
         "\"out\") \"push\" (46 (g))))) (2 (15 \"out\") \"join\" (46 \",\"))",
         "s:20,10,0,1,11,0,1,21,10,0,1,11,0,1"},
        // Two closures of one body, called in turn, each counting on numbers
        // in a loop over the names of its own call of the maker.
        {"(50 \"mk\" (7 \"step\" \"cap\") (41 \"v\" \"o\") (3 \"v\" 0) (3 \"o\" 0) "
         "(36 (51 \"\" (7 \"times\") (41 \"k\") (3 \"k\" 0) (63 (7 \"k\") (23 (15 \"k\") "
         "(15 \"times\")) (3 \"k\" (0 (15 \"k\") 1)) (46 (3 \"v\" (0 (15 \"v\") (15 "
         "\"step\"))) (22 (19 (15 \"v\") (15 \"cap\")) (46 (3 \"v\" (37 (15 \"v\") (15 "
         "\"cap\"))) (3 \"o\" (0 (15 \"o\") 1)))))) (36 (0 (26 (15 \"o\") 1000) (15 "
         "\"v\")))))) (41 \"a\" \"b\" \"t\" \"s\") (3 \"a\" (mk 3 10)) (3 \"b\" (mk 7 "
         "11)) (3 \"s\" 0) (3 \"t\" 0) (42 (23 (15 \"t\") 20) (3 \"t\" (0 (15 \"t\") 1)) "
         "false (46 (3 \"s\" (0 (15 \"s\") (a (25 (15 \"t\") 4)))) (3 \"s\" (0 (15 \"s\") "
         "(b 3))))) (7 (15 \"s\") (a 0) (b 0))",
         "[n:469199,n:9000,n:38002]"},
        // A recursion of a function of twelve parameters and locals, each
        // written and read at every level, the last ones as the first.
        {"(50 \"h\" (7 \"a\" \"b\" \"c\" \"d\" \"e\" \"f\") (41 \"g\" \"p\" \"q\" \"r\" "
         "\"s\" \"t\") (3 \"g\" (0 (15 \"a\") (15 \"f\"))) (3 \"p\" (26 (15 \"b\") 2)) (3 "
         "\"q\" (37 (15 \"c\") (15 \"d\"))) (3 \"r\" (0 (15 \"e\") 1)) (3 \"s\" 0) (3 \"t\" "
         "0) (22 (18 (15 \"a\") 0) (46 (3 \"s\" (h (37 (15 \"a\") 1) (15 \"g\") (15 \"p\") "
         "(15 \"q\") (15 \"r\") (15 \"b\"))))) (36 (0 (0 (0 (0 (0 (15 \"s\") (15 \"g\")) "
         "(15 \"p\")) (15 \"q\")) (15 \"r\")) (15 \"t\")))) (h 5 1 2 3 4 6)",
         "n:236"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

// A condition or a logical operand that is a call, a method's call or a
// function's definition branches on what it gave, and the step still does
// what its own mark says: a call takes its literal arguments whichever way
// the branch goes, a definition declares its name.
TEST(ScriptRuntimeTest, BranchesOnCallsKeepWhatTheCallsDo) {
    const std::string functions =
        "(50 \"k\" (7 \"x\") (36 (15 \"x\"))) (41 \"o\" \"n\") (3 \"o\" (8 \"f\" (51 "
        "\"\" (7 \"x\") (36 (15 \"x\"))))) (3 \"n\" 0) ";
    const std::pair<std::string, const char*> cases[] = {
        {"(30 (k 3) 9)", "n:3"},
        {"(30 (k 0) 9)", "n:9"},
        {"(1 (k 3) 9)", "n:9"},
        {"(1 (k 0) 9)", "n:0"},
        {"(7 (30 (k 3) 9) (30 (2 (15 \"o\") \"f\" (46 4)) 9) (1 (2 (15 \"o\") \"f\" (46 4)) 9))",
         "[n:3,n:4,n:9]"},
        {"(22 (k 0) (46 (3 \"n\" 1)) (46 (3 \"n\" 2))) (15 \"n\")", "n:2"},
        {"(22 (28 (k 5)) (46 (3 \"n\" 1)) (46 (3 \"n\" 2))) (15 \"n\")", "n:2"},
        {"(39 (2 (15 \"o\") \"f\" (46 0)) 1 2)", "n:2"},
        {"(42 (30 (k 0) (23 (15 \"n\") (k 3))) (3 \"n\" (0 (15 \"n\") 1)) false (46)) (15 \"n\")",
         "n:3"},
        {"(42 (1 (k 1) (23 (15 \"n\") (k 4))) (3 \"n\" (0 (15 \"n\") 1)) false (46)) (15 \"n\")",
         "n:4"},
        {"(30 (50 \"g\" (7) (36 7)) 9) (g)", "n:7"},
    };
    for (const auto& [program, expected] : cases)
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            EXPECT_EQ(script_test::run(functions + program), expected) << program;
        }
    APMPEvaluator::setShortcutsEnabled(true);
}

// A branch on an element read takes the element's truth, whatever its
// kind, past the end of an array and at a hole as well.
TEST(ScriptRuntimeTest, BranchesOnElementsTakeTheirTruth) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"a\" \"i\" \"s\" \"t\") (3 \"a\" (7 true false (44) (45) \"\" \"x\" 0 1 (7) (8))) "
         "(3 \"s\" \"\") (3 \"t\" \"\") (3 \"i\" 0) (42 (23 (15 \"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"s\" (0 (15 \"s\") (39 (16 (15 \"a\") (15 \"i\")) \"1\" \"0\"))) (22 (28 "
         "(16 (15 \"a\") (15 \"i\"))) (46 (3 \"t\" (0 (15 \"t\") \"n\")))))) (7 (15 \"s\") (15 \"t\"))",
         "[s:100001011100,s:nnnnnnn]"},
        // Holes, and elements written past the end while the loop runs.
        {"(41 \"b\" \"i\" \"s\") (3 \"b\" (7)) (43 (15 \"b\") 3 true) (3 \"s\" \"\") (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (16 (15 \"b\") (15 \"i\")) "
         "(46 (3 \"s\" (0 (15 \"s\") \"1\"))) (46 (3 \"s\" (0 (15 \"s\") \"0\")) (43 (15 \"b\") "
         "(0 (15 \"i\") 2) (20 (25 (15 \"i\") 2) 0)))))) (15 \"s\")",
         "s:001000"},
        {"(41 \"o\" \"s\" \"i\") (3 \"o\" (8 \"f\" true \"g\" false \"n\" (45))) (3 \"s\" 0) "
         "(3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (16 (15 \"o\") "
         "\"f\") (46 (3 \"s\" (0 (15 \"s\") 1)))) (22 (16 (15 \"o\") \"g\") (46 (3 \"s\" (0 (15 "
         "\"s\") 10)))) (22 (16 (15 \"o\") \"n\") (46 (3 \"s\" (0 (15 \"s\") 100)))) (22 (16 (15 "
         "\"o\") \"h\") (46 (3 \"s\" (0 (15 \"s\") 1000)))))) (15 \"s\")",
         "n:3"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

TEST(ScriptRuntimeTest, InnerForLoopsKeepTheirNamesApart) {
    const std::pair<const char*, const char*> cases[] = {
        {kInnerForLoop, "[n:205,n:58,n:6,n:2,n:25]"},
        {kNestedForLoops,
         "[[n:117,n:3170,n:0,n:2,n:0],[s:10x678911undefined4x678911undefined78911undefined,"
         "n:3170,n:0,n:2,n:0]]"},
        // The inner name written in the body, the outer one read before,
        // after, and where the inner loop runs no iteration.
        {"(41 \"i\" \"j\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (3 \"j\" 0) (42 (23 (15 \"i\") "
         "8) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (15 \"j\"))) (3 "
         "\"j\" (15 \"i\")) (63 (7 \"j\") (23 (15 \"j\") 5) (3 \"j\" (0 (15 \"j\") 1)) (46 "
         "(3 \"j\" (0 (15 \"j\") 1)) (3 \"s\" (0 (15 \"s\") (26 (15 \"j\") 10))))) (3 \"s\" "
         "(0 (15 \"s\") (26 (15 \"j\") 1000))))) (7 (15 \"s\") (15 \"j\"))",
         "[n:28341,n:7]"},
        // Break and continue within the inner loop, and one with no name.
        {"(41 \"i\" \"j\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 6) (3 \"i\" "
         "(0 (15 \"i\") 1)) false (46 (3 \"j\" 0) (63 (7 \"j\") (23 (15 \"j\") 9) (3 \"j\" "
         "(0 (15 \"j\") 1)) (46 (22 (20 (15 \"j\") (15 \"i\")) (46 (6))) (22 (18 (15 \"j\") "
         "4) (46 (4))) (3 \"s\" (0 (15 \"s\") (15 \"j\"))))) (63 (7) (23 (15 \"j\") 3) (3 "
         "\"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" (0 (15 \"s\") 100)))))) (7 (15 \"s\") (15 "
         "\"j\"))",
         "[n:1850,n:3]"},
        // Two in turn over one name, then one over another, whose reads
        // pass the end of an array in some iterations.
        {"(41 \"a\" \"i\" \"j\" \"k\" \"s\") (3 \"a\" (7 5 6 7 8)) (3 \"i\" 0) (3 \"s\" 0) "
         "(3 \"j\" 0) (3 \"k\" 0) (42 (23 (15 \"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) false (46 "
         "(63 (7 \"j\") (23 (15 \"j\") 2) (3 \"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" (0 (15 "
         "\"s\") (15 \"j\"))))) (3 \"j\" (0 (15 \"j\") 1)) (63 (7 \"j\") (23 (15 \"j\") 4) (3 "
         "\"j\" (0 (15 \"j\") 2)) (46 (3 \"s\" (0 (15 \"s\") (26 (15 \"j\") 10))))) (3 \"k\" "
         "(25 (15 \"i\") 3)) (63 (7 \"k\") (23 (15 \"k\") (15 \"i\")) (3 \"k\" (0 (15 \"k\") "
         "1)) (46 (3 \"s\" (0 (15 \"s\") (30 (16 (15 \"a\") (15 \"k\")) (26 (15 \"k\") "
         "1000)))))))) (7 (15 \"s\") (15 \"j\") (15 \"k\"))",
         "[n:13172,n:7,n:0]"},
        // In a function called again and again, the outer name a local.
        {"(50 \"f\" (7 \"n\") (41 \"j\" \"r\" \"s\") (3 \"s\" 0) (3 \"r\" 0) (42 (23 "
         "(15 \"r\") (15 \"n\")) (3 \"r\" (0 (15 \"r\") 1)) false (46 (3 \"j\" (15 \"r\")) "
         "(63 (7 \"j\") (23 (15 \"j\") (15 \"n\")) (3 \"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" "
         "(0 (15 \"s\") (15 \"j\"))))) (3 \"s\" (0 (15 \"s\") (26 (15 \"j\") 100))))) (36 "
         "(15 \"s\"))) (7 (f 4) (f 0) (f 6) (f 4))",
         "[n:620,n:0,n:1570,n:620]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

TEST(ScriptRuntimeTest, RowsOfArraysInALoop) {
    const std::pair<const char*, const char*> cases[] = {
        {"(41 \"a\" \"b\" \"c\" \"i\" \"j\" \"k\" \"s\") (3 \"a\" (7 (7 1 2 3) (7 4 5 "
         "6) (7 7 8 9))) (3 \"b\" (7 (7 9 8 7) (7 6 5 4) (7 3 2 1))) (3 \"c\" (7 (7 0 0 0) (7 0 "
         "0 0) (7 0 0 0))) (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"j\" 0) (42 (23 (15 \"j\") 3) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"s\" "
         "0) (3 \"k\" 0) (42 (23 (15 \"k\") 3) (3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"s\" "
         "(0 (15 \"s\") (26 (16 (16 (15 \"a\") (15 \"i\")) (15 \"k\")) (16 (16 (15 \"b\") "
         "(15 \"k\")) (15 \"j\"))))))) (43 (16 (15 \"c\") (15 \"i\")) (15 \"j\") (15 "
         "\"s\")))))) (15 \"c\")",
         "[[n:30,n:24,n:18],[n:84,n:69,n:54],[n:138,n:114,n:90]]"},
        {"(41 \"t\" \"i\" \"j\" \"k\" \"s\") (3 \"t\" (7 (7 (7 1 2) (7 3 4)) (7 (7 5 6) (7 "
         "7 8)))) (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"j\" 0) (42 (23 (15 \"j\") 2) (3 \"j\" (0 (15 \"j\") 1)) false (46 "
         "(3 \"k\" 0) (42 (23 (15 \"k\") 2) (3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"s\" "
         "(0 (15 \"s\") (26 (16 (16 (16 (15 \"t\") (15 \"i\")) (15 \"j\")) (15 \"k\")) (0 "
         "(15 \"k\") 1)))))))))) (15 \"s\")",
         "n:56"},
        {"(41 \"m\" \"i\" \"s\" \"n\") (3 \"m\" (7 (7 1 2 3) (7 4) (7 6 7) (7))) (3 \"s\" "
         "0) (3 \"n\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"n\" (0 (15 \"n\") (16 (16 (15 \"m\") (15 \"i\")) \"length\"))) (3 \"s\" "
         "(0 (15 \"s\") (16 (16 (15 \"m\") (15 \"i\")) 0))))) (7 (15 \"n\") (15 \"s\"))",
         "[n:6,n:NaN]"},
        {"(41 \"m\" \"i\" \"t\") (3 \"m\" (7 (7 1 2) (7 4) 5 \"xy\" (8 \"1\" 9) (7 6 7))) "
         "(3 \"t\" \"\") (3 \"i\" 0) (42 (23 (15 \"i\") 7) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"t\" (0 (0 (15 \"t\") (16 (16 (15 \"m\") (15 \"i\")) 1)) \",\")))) "
         "(15 \"t\")",
         "s:2,undefined,undefined,y,9,7,undefined,"},
        {"(41 \"m\" \"i\" \"s\") (3 \"m\" (7 (7 1 2) (7 3 4) (7 5 6))) (3 \"s\" 0) (3 \"i\" "
         "0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"m\") (15 "
         "\"i\") (7 (26 (15 \"i\") 10) (0 (26 (15 \"i\") 10) 1))) (3 \"s\" (0 (15 \"s\") (16 "
         "(16 (15 \"m\") (15 \"i\")) 1))) (43 (15 \"m\") (15 \"i\") (15 \"i\")))) (3 \"i\" "
         "0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 "
         "\"s\") (16 (16 (15 \"m\") (15 \"i\")) 0))))) (7 (15 \"s\") (15 \"m\"))",
         "[n:NaN,[n:0,n:1,n:2]]"},
        {"(41 \"m\" \"i\" \"s\") (3 \"m\" (7 (7 1 2) (7 3 4))) (3 \"s\" 0) (3 \"i\" 0) (42 "
         "(23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (16 "
         "(16 (15 \"m\") (15 \"i\")) (0 (43 (15 \"m\") (15 \"i\") 7) -7)))))) (7 (15 \"s\") "
         "(15 \"m\"))",
         "[n:4,[n:7,n:7]]"},
        {"(41 \"r\" \"m\" \"i\") (3 \"r\" (7 1 2)) (3 \"m\" (7 (15 \"r\") (15 \"r\"))) "
         "(3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (16 (15 "
         "\"m\") (25 (15 \"i\") 2)) 0 (0 (16 (16 (15 \"m\") (25 (15 \"i\") 2)) 0) 10)))) (15 "
         "\"r\")",
         "[n:41,n:2]"},
        {"(41 \"m\" \"i\" \"s\") (3 \"m\" (7 0 5)) (43 (15 \"m\") 0 (15 \"m\")) (3 \"s\" "
         "0) (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" "
         "(0 (15 \"s\") (16 (16 (15 \"m\") 0) 1))) (43 (16 (15 \"m\") 0) 1 (0 (16 (16 (16 (15 "
         "\"m\") 0) 0) 1) 1)))) (7 (15 \"s\") (16 (15 \"m\") 1))",
         "[n:18,n:8]"},
        // Shortest paths, each row written only where a sum is less.
        {"(41 \"n\" \"d\" \"i\" \"j\" \"k\") (3 \"n\" 4) (3 \"d\" (7 (7 0 5 9 1) (7 5 0 2 8) (7 9 "
         "2 0 3) (7 1 8 3 0))) (3 \"k\" 0) (42 (23 (15 \"k\") (15 \"n\")) (3 \"k\" (0 (15 \"k\") 1"
         ")) false (46 (3 \"i\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false"
         " (46 (3 \"j\" 0) (42 (23 (15 \"j\") (15 \"n\")) (3 \"j\" (0 (15 \"j\") 1)) false (46 (22"
         " (23 (0 (16 (16 (15 \"d\") (15 \"i\")) (15 \"k\")) (16 (16 (15 \"d\") (15 \"k\")) (15 \""
         "j\"))) (16 (16 (15 \"d\") (15 \"i\")) (15 \"j\"))) (46 (43 (16 (15 \"d\") (15 \"i\")) (1"
         "5 \"j\") (0 (16 (16 (15 \"d\") (15 \"i\")) (15 \"k\")) (16 (16 (15 \"d\") (15 \"k\")) (1"
         "5 \"j\")))))))))))) (15 \"d\")",
         "[[n:0,n:5,n:4,n:1],[n:5,n:0,n:2,n:5],[n:4,n:2,n:0,n:3],[n:1,n:5,n:3,n:0]]"},
        // A row written with what a conditional gives.
        {"(41 \"m\" \"r\" \"i\" \"j\" \"x\" \"y\") (3 \"m\" (7 (7 1 5) (7 7 2))) (3 \"r\" (7 (7 0 "
         "0) (7 0 0))) (3 \"i\" 0) (42 (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
         "\"j\" 0) (42 (23 (15 \"j\") 2) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"x\" (16 (16 (15"
         " \"m\") (15 \"i\")) (15 \"j\"))) (3 \"y\" (16 (16 (15 \"m\") (15 \"j\")) (15 \"i\"))) (4"
         "3 (16 (15 \"r\") (15 \"i\")) (15 \"j\") (39 (18 (15 \"x\") (15 \"y\")) (15 \"x\") (15 \""
         "y\"))))))) (15 \"r\")",
         "[[n:1,n:7],[n:7,n:2]]"},
        // A row whose index, on one path, replaces the row.
        {"(41 \"m\" \"s\" \"i\") (3 \"m\" (7 (7 1 2) (7 3 4))) (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15"
         " \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (16 (16 (15 \"m\""
         ") (15 \"i\")) (39 (18 (15 \"i\") 0) (37 (43 (15 \"m\") (15 \"i\") 9) 9) 1)))))) (7 (15 "
         "\"s\") (15 \"m\"))",
         "[n:5,[[n:1,n:2],n:9]]"},
    };
    expectValuesWithAndWithoutShortcuts(cases);
}

TEST(ScriptRuntimeTest, ArraysWrittenByNumberLoopsBehaveAsAnyOther) {
    // Numbers at even indices, holes between.
    const std::string made =
        "(41 \"a\" \"i\" \"t\") (3 \"a\" (7 \"z\")) (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 "
        "(15 \"i\") 1)) false (46 (43 (15 \"a\") (26 (15 \"i\") 2) (0 (15 \"i\") 0.5)))) ";
    const char* uses[] = {
        "(15 \"a\")",
        "(7 (16 (15 \"a\") 4) (16 (15 \"a\") 3) (16 (15 \"a\") 20) (16 (15 \"a\") \"length\"))",
        "(2 (15 \"a\") \"join\" (46 \"-\"))",
        "(2 (15 \"a\") \"sort\" (46))",
        "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") (36 (37 (15 \"q\") (15 \"p\"))))))",
        "(7 (2 (15 \"a\") \"indexOf\" (46 2.5)) (2 (15 \"a\") \"lastIndexOf\" (46 0.5)))",
        "(2 (15 \"a\") \"reverse\" (46))",
        "(7 (2 (15 \"a\") \"shift\" (46)) (2 (15 \"a\") \"shift\" (46)) (2 (15 \"a\") \"pop\" (46)))",
        "(7 (2 (15 \"a\") \"push\" (46 7 \"w\")) (2 (15 \"a\") \"unshift\" (46 -1)))",
        "(7 (2 (15 \"a\") \"slice\" (46 1 5)) (2 (15 \"a\") \"splice\" (46 2 3 \"s\")))",
        "(2 (15 \"a\") \"concat\" (46 (15 \"a\")))",
        "(2 (15 \"a\") \"map\" (46 (51 \"\" (7 \"v\") (36 (0 (15 \"v\") 1)))))",
        "(3 \"t\" 0) (66 \"v\" (15 \"a\") (46 (3 \"t\" (0 (15 \"t\") (15 \"v\"))))) (15 \"t\")",
        "(3 \"t\" \"\") (55 \"k\" (15 \"a\") (46 (3 \"t\" (0 (15 \"t\") (15 \"k\"))))) (15 \"t\")",
        "(43 (15 \"a\") 4 \"x\") (43 (15 \"a\") 6 (45)) (43 (15 \"a\") 3 9) (15 \"a\")",
        "(43 (15 \"a\") \"length\" 4) (15 \"a\")",
        "(7 (2 (15 \"a\") \"hasOwnProperty\" (46 2)) (2 (15 \"a\") \"hasOwnProperty\" (46 3)))",
        // A queue of them that shifts past the room it gives back.
        "(3 \"i\" 0) (42 (23 (15 \"i\") 100) (3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 "
        "\"a\") (15 \"i\") (15 \"i\")))) (3 \"i\" 0) (42 (23 (15 \"i\") 70) (3 \"i\" (0 "
        "(15 \"i\") 1)) false (46 (2 (15 \"a\") \"shift\" (46)))) (15 \"a\")",
        // Written again by a loop on numbers, over values of other kinds.
        "(43 (15 \"a\") 2 \"y\") (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) "
        "false (46 (43 (15 \"a\") (15 \"i\") (26 (15 \"i\") 3)))) (15 \"a\")",
    };
    auto outcome = [](const std::string& program) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        APMPValueRef result = runtime.executeStatements(script_test::program(program), error);
        std::string shown = error ? "error " + std::to_string(error->code) : script_test::show(result);
        error.reset();
        shown += " after " + std::to_string(runtime.getInstructionCount(error));
        shown += " a=" + script_test::show(runtime.globalScope()->valueForName(u"a"));
        return shown;
    };
    for (const char* use : uses) {
        std::string program = made + use;
        APMPEvaluator::setShortcutsEnabled(false);
        std::string boxed = outcome(program);
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_EQ(outcome(program), boxed) << use;
    }
}

// Statements wider than 65,535 arguments (a server may send them) run with
// every argument counted, alike with and without the shortcuts.
TEST(ScriptRuntimeTest, WideStatementsRunWhole) {
    constexpr int kWidth = 70000;
    std::string literals, reads;
    for (int i = 0; i < kWidth; ++i) {
        literals += "1 ";
        reads += "(15 \"x\") ";
    }
    const std::pair<std::string, std::string> cases[] = {
        {"(16 (7 " + literals + ") \"length\")", "n:70000"},
        {"(16 (7 " + reads + ") 69999)", "n:2"},
        {"(f " + reads + ")", "n:5"},
        {"(0 (f " + literals + ") (16 (7 " + reads + ") 0))", "n:7"},
    };
    for (const auto& [statement, expected] : cases) {
        auto entities = script_test::program("(41 \"x\") (3 \"x\" 2) (50 \"f\" (7) 5) " + statement);
        std::string outcomes[2];
        for (bool shortcuts : {false, true}) {
            APMPEvaluator::setShortcutsEnabled(shortcuts);
            script_test::Runtime runtime;
            APMPErrorSlot error;
            APMPValueRef result = runtime.executeStatements(entities, error);
            outcomes[shortcuts] = error ? "error " + std::to_string(error->code) : script_test::show(result);
            error.reset();
            outcomes[shortcuts] += " after " + std::to_string(runtime.getInstructionCount(error));
        }
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_EQ(outcomes[1].substr(0, expected.size() + 1), expected + " ") << outcomes[1];
        EXPECT_EQ(outcomes[1], outcomes[0]);
    }
}

// Texts joined at the top level of a program, in a function the program
// calls and in one the host calls charge the same work, so a budget shared
// with a loop afterwards ends at the same iteration.
TEST(ScriptRuntimeTest, TextSumsChargeTheirWorkWhoeverRunsThem) {
    std::string sums = "(3 \"s\" \"x\") (3 \"t\" \"\") ";
    for (int i = 0; i < 20; ++i) sums += "(3 \"s\" (0 (15 \"s\") (15 \"s\"))) ";
    for (int i = 0; i < 4; ++i) sums += "(3 \"t\" (0 (15 \"t\") (15 \"s\"))) ";
    const std::string loop = "(3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false (46))";
    auto stopsAt = [&](const std::string& program, bool hostCalls) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        runtime.executeStatements(script_test::program(program), error);
        EXPECT_FALSE(error) << program;
        if (hostCalls) {
            APMPValueRef function = runtime.globalScope()->valueForName(u"f");
            EXPECT_EQ(function->kind(), APMPKind::Function);
            static_cast<APMPFunctionValue&>(*function).invokeWithEvaluatedArguments({}, error);
            EXPECT_FALSE(error);
        }
        runtime.executeStatements(script_test::program(loop), error);
        EXPECT_TRUE(error);
        return script_test::show(runtime.globalScope()->valueForName(u"i"));
    };
    const std::string function = "(41 \"i\") (50 \"f\" (7) (41 \"s\" \"t\") " + sums + ")";
    std::string topLevel = stopsAt("(41 \"s\" \"t\" \"i\") " + sums, false);
    EXPECT_EQ(stopsAt(function + " (f)", false), topLevel);
    EXPECT_EQ(stopsAt(function, true), topLevel);
    // The texts' work (over 40,000 units) leaves thousands of iterations fewer.
    auto iterations = [](const std::string& shown) { return std::stoll(shown.substr(2)); };
    EXPECT_GT(iterations(stopsAt("(41 \"i\")", false)), iterations(topLevel) + 4000);
}

TEST(ScriptRuntimeTest, WorkChargedInsideALoopStopsItWhereItsCountSays) {
    struct Loop {
        std::string index;  // of the element written, from i
        std::string loop;   // the loop command, with {index} for the write's index
        int stopsAt;        // i when the budget ran out
        std::int64_t instructions;
    };
    const std::string i = "(15 \"i\")";
    const std::string times = "(26 " + i + " 1000)";
    const std::string next = "(3 \"i\" (0 " + i + " 1))";
    auto whileLoop = [&](const std::string& first) {
        return "(42 (23 " + i + " 1000000) " + next + " " + first +
               " (46 (43 (15 \"a\") {index} 1)))";
    };
    const std::string forLoop =
        "(63 (7) (23 " + i + " 1000000) " + next + " (46 (43 (15 \"a\") {index} 1)))";
    const Loop loops[] = {
        {times, whileLoop("false"), 1931, 34782},
        {times, whileLoop("true"), 1931, 34790},
        {times, forLoop, 1931, 34782},
        {"(39 (28 false) " + times + " 0)", whileLoop("false"), 1920, 40347},
        {"(56 " + times + " -1)", whileLoop("false"), 1924, 38500},
        {"(1 true " + times + ")", whileLoop("false"), 1924, 38500},
        {"(27 (27 " + times + "))", whileLoop("false"), 1924, 38500},
    };
    for (const Loop& l : loops) {
        std::string loop = l.loop;
        loop.replace(loop.find("{index}"), 7, l.index);
        script_test::Runtime runtime;
        APMPErrorSlot error;
        runtime.executeStatements(
            script_test::program("(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) " + loop), error);
        ASSERT_TRUE(error) << loop;
        EXPECT_EQ(error->code, kAPMPErrorInstructionLimit) << loop;
        EXPECT_EQ(script_test::show(runtime.globalScope()->valueForName(u"i")),
                  "n:" + std::to_string(l.stopsAt))
            << loop;
        APMPErrorSlot countError;
        EXPECT_EQ(runtime.getInstructionCount(countError), l.instructions) << loop;
    }
}

// A value written into an array in a loop, each time as the last statement
// of a branch: no command makes a break, but one planted in an array or a
// name, or handed on by a command that gives back its operand, leaves the
// branch and the loop as a break does, with shortcuts as without.
TEST(ScriptRuntimeTest, ValuesWrittenInALoopLeaveItOnlyAsBreaksDo) {
    struct Case {
        const char* value;
        const char* left;  // i, a as the loop leaves them
    };
    const Case cases[] = {
        {"\"on\"", "[n:4,[s:on,s:odd,s:on,s:odd]]"},
        {"(34 \"on\")", "[n:4,[s:on,s:odd,s:on,s:odd]]"},
        {"(15 \"s\")", "[n:4,[s:w,s:odd,s:w,s:odd]]"},
        {"(15 \"c\")", "[n:0,[control:break(undefined),n:0,n:0,n:0]]"},
        {"(16 (15 \"b\") (15 \"i\"))", "[n:2,[s:x,s:odd,control:break(undefined),n:0]]"},
        {"(32 (16 (15 \"b\") (15 \"i\")) 0)", "[n:2,[s:x,s:odd,control:break(undefined),n:0]]"},
    };
    for (const Case& c : cases) {
        // `b` holds a break at 2, and so does `c`, which a loop stored
        // before the break left it.
        const std::string program =
            std::string(
                "(41 \"i\" \"j\" \"a\" \"b\" \"c\" \"s\") (3 \"i\" 0) (3 \"s\" \"w\") (3 \"a\" "
                "(7 0 0 0 0)) (3 \"b\" (7 \"x\" \"y\" 0 \"z\")) (43 (15 \"b\") 2 (4)) (3 \"j\" "
                "0) (42 (23 (15 \"j\") 1) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"c\" (16 (15 "
                "\"b\") 2)))) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 "
                "(25 (15 \"i\") 2) 0) (46 (43 (15 \"a\") (15 \"i\") ") +
            c.value + ")) (46 (43 (15 \"a\") (15 \"i\") \"odd\"))))) (7 (15 \"i\") (15 \"a\"))";
        EXPECT_EQ(valuesLeftAtEveryBudget(program), c.left) << program;
    }
}

// A continue handed to a function as its argument, which the function
// writes into an element or an entry: the write stores it and leaves the
// body by it, and the call's statement leaves the iteration, also once the
// write has run often enough for the name's place to be known.
TEST(ScriptRuntimeTest, ArgumentsWrittenLeaveTheBodyOnlyAsControlsDo) {
    struct Case {
        const char* write;
        const char* left;  // n, what was written
    };
    const Case cases[] = {
        {"(43 (15 \"a\") 0 (15 \"v\"))", "[n:34,[n:3],{k=n:0}]"},
        {"(43 (15 \"o\") \"k\" (15 \"v\"))", "[n:34,[n:0],{k=n:3}]"},
        {"(43 (15 \"o\") (15 \"w\") (15 \"v\"))", "[n:34,[n:0],{k=n:3}]"},
    };
    for (const Case& c : cases) {
        const std::string program =
            std::string(
                "(41 \"a\" \"o\" \"w\" \"n\" \"i\") (3 \"a\" (7 0)) (3 \"o\" (8 \"k\" "
                "0)) (3 \"w\" \"k\") (3 \"n\" 0) (50 \"h\" (7 \"v\") ") +
            c.write +
            " (36 5)) (3 \"i\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false "
            "(46 (3 \"n\" (0 (15 \"n\") 1)) (h (39 (20 (15 \"i\") 2) (6) (15 \"i\"))) (3 "
            "\"n\" (0 (15 \"n\") 10)))) (7 (15 \"n\") (15 \"a\") (15 \"o\"))";
        EXPECT_EQ(valuesLeftAtEveryBudget(program), c.left) << program;
    }
}

// Rows of a table read into a name in a loop, each read the first
// statement of the body: a break or a continue planted among them leaves
// the loop or the iteration as it does, with shortcuts as without, whether
// the rows are an array's elements or a map's entries.
TEST(ScriptRuntimeTest, RowsReadInALoopLeaveItOnlyAsControlsDo) {
    struct Case {
        const char* rows;
        const char* plant;  // a statement run first
        const char* left;   // i, n, r as the loop leaves them
    };
    const char* const array = "(7 (7 1 \"k\") (7 2 \"q\") (7 3 \"k\") (7 4 \"k\"))";
    const char* const map =
        "(8 \"r0\" (7 1 \"k\") \"r1\" (7 2 \"q\") \"r2\" (7 3 \"k\") \"r3\" (7 4 \"k\"))";
    const Case cases[] = {
        {array, "(44)", "[n:4,n:3,[n:4,s:k]]"},
        {map, "(44)", "[n:4,n:3,[n:4,s:k]]"},
        {array, "(43 (15 \"rows\") 2 (4))", "[n:2,n:1,control:break(undefined)]"},
        {map, "(43 (15 \"rows\") \"r2\" (4))", "[n:2,n:1,control:break(undefined)]"},
        {array, "(43 (15 \"rows\") 2 (6))", "[n:4,n:2,[n:4,s:k]]"},
    };
    for (const Case& c : cases) {
        // An array's rows are read by the index, a map's by a key made of it.
        const std::string key = c.rows == array ? "(15 \"i\")" : "(0 \"r\" (15 \"i\"))";
        const std::string program =
            std::string("(41 \"rows\" \"r\" \"i\" \"n\") (3 \"rows\" ") + c.rows + ") " + c.plant +
            " (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false "
            "(46 (3 \"r\" (16 (15 \"rows\") " +
            key +
            ")) (22 (20 (16 (15 \"r\") 1) \"k\") (46 (3 \"n\" (0 (15 \"n\") 1)))))) (7 (15 "
            "\"i\") (15 \"n\") (15 \"r\"))";
        EXPECT_EQ(valuesLeftAtEveryBudget(program), c.left) << program;
    }
}
