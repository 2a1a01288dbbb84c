// Programs whose outcome pins the evaluator: their results, errors,
// instruction counts and variables afterwards, across loops, branches,
// calls, element and entry access, the budget running out at every step
// and the depth bound at every level. Each outcome is in
// EvaluationOutcomes.inc, by test and call in order.

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "services/script/tests/ScriptTestSupport.h"

namespace {

struct Outcome {
    std::string result;
    std::int64_t instructions = 0;
    std::string variables;
};

struct Pinned {
    const char* test;
    int call;
    const char* result;
    std::int64_t instructions;
    const char* variables;
};

const Pinned kPinned[] = {
#include "services/script/tests/EvaluationOutcomes.inc"
};

using Entities = std::vector<std::shared_ptr<APMPBRuntimeEntity>>;

Outcome runEntities(const Entities& entities, const std::vector<std::string>& names) {
    Outcome outcome;
    APMPRuntime runtime;
    // Only the instructions may stop a program, however busy the machine.
    runtime.initScope()->context().timeLimitNanoseconds = std::numeric_limits<std::int64_t>::max();
    APMPErrorSlot error;
    APMPValueRef result = runtime.executeStatements(entities, error);
    outcome.result = error ? "error " + std::to_string(error->code) : script_test::show(result);
    error.reset();
    outcome.instructions = runtime.getInstructionCount(error);
    for (const std::string& name : names)
        outcome.variables +=
            name + "=" + script_test::show(runtime.globalScope()->valueForName(APMPUTF16(name))) +
            " ";
    return outcome;
}

// Which run of the current test comes next: from the first at each start
// of a test, so that repeated tests find their outcomes again.
int gCall = 0;
struct CallReset : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { gCall = 0; }
};
const bool kCallReset = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CallReset);
    return true;
}();

// The outcome pinned for the next run of the current test.
const Pinned* nextPinned() {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int& call = gCall;
    for (const Pinned& pinned : kPinned)
        if (pinned.test == test && pinned.call == call) {
            ++call;
            return &pinned;
        }
    return nullptr;
}

struct ProgramCase {
    std::string program;
    std::string expected;
    std::vector<std::string> variables;
};

// With an empty `expected`, only the pinned outcome.
void expectPinned(const Entities& entities, const std::string& expected,
                  const std::vector<std::string>& variables, const std::string& label) {
    const Pinned* pinned = nextPinned();
    ASSERT_NE(pinned, nullptr) << label;
    Outcome outcome = runEntities(entities, variables);
    if (!expected.empty()) {
        EXPECT_EQ(outcome.result, expected) << label;
    }
    EXPECT_EQ(outcome.result, pinned->result) << label;
    EXPECT_EQ(outcome.instructions, pinned->instructions) << label;
    EXPECT_EQ(outcome.variables, pinned->variables) << label;
}

void expectPinned(const ProgramCase& c) {
    expectPinned(script_test::program(c.program), c.expected, c.variables, c.program);
}

// `program` after 0 to `paddings - 1` literals, so that a budget running out
// inside it does so at each step of an iteration in turn.
void expectPinnedAfterEveryPadding(const std::string& before, const std::string& program,
                                   int paddings, const std::string& expected,
                                   const std::vector<std::string>& variables) {
    for (int padding = 0; padding < paddings; ++padding) {
        std::string padded = before;
        for (int i = 0; i < padding; ++i) padded += "1 ";
        expectPinned({padded + program, expected, variables});
    }
}

// A recursion evaluating `expression` of its argument at every level: `fits`
// calls succeed, each number of calls up to `fails` ends as pinned, and
// `fails` calls pass the depth bound.
void expectPinnedDepthBound(const std::string& expression, int fits, int fails) {
    auto program = [&](int calls) {
        return "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (36 (23 " + expression +
               " 0))) (46 (36 (r (37 (15 \"n\") 1)))))) "
               "(41 \"t\") (3 \"t\" 0) (3 \"t\" (0 (15 \"t\") (r " +
               std::to_string(calls) + ")))";
    };
    expectPinned({program(fits), "n:0", {"t"}});
    for (int calls = fits + 1; calls < fails; ++calls) expectPinned({program(calls), "", {"t"}});
    expectPinned({program(fails), "error 19", {"t"}});
}

const char* kCountingLoop =
    "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
    "(42 (23 (15 \"i\") 2000) (3 \"i\" (0 (15 \"i\") 1)) false "
    "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")";

TEST(ScriptEvaluationOutcomeTest, ProgramsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {kCountingLoop, "n:1999000", {"i", "s"}},
        // Values shared with another variable, an array or an assignment's
        // result are never changed in place.
        {"(41 \"s\" \"t\" \"a\") (3 \"s\" \"x\") (3 \"t\" (15 \"s\")) (3 \"a\" (7 (15 \"s\"))) "
         "(3 \"s\" (0 (15 \"s\") \"y\")) (3 \"s\" (0 (15 \"s\") 1)) "
         "(3 \"t\" (0 (15 \"t\") (15 \"t\"))) (15 \"s\")",
         "s:xy1",
         {"s", "t", "a"}},
        {"(41 \"n\" \"m\" \"a\") (3 \"n\" 5000) (3 \"n\" (0 (15 \"n\") 1)) (3 \"m\" (15 \"n\")) "
         "(3 \"n\" (0 (15 \"n\") 1)) (3 \"a\" (7 (15 \"n\"))) (3 \"n\" (26 (15 \"n\") 2)) "
         "(3 \"n\" (37 (15 \"n\") 1)) (3 \"m\" (3 \"n\" (0 (15 \"n\") 1))) "
         "(3 \"n\" (0 (15 \"n\") 1)) (15 \"n\")",
         "n:10005",
         {"n", "m", "a"}},
        {"(41 \"s\" \"u\") (3 \"s\" \"\") (3 \"u\" (15 \"s\")) (3 \"s\" (0 (15 \"s\") \"ab\")) "
         "(3 \"s\" (0 (15 \"s\") \"cd\")) (3 \"u\" (0 (15 \"u\") (15 \"s\"))) (15 \"s\")",
         "s:abcd",
         {"s", "u"}},
        // Operands of other kinds go to the command.
        {"(41 \"x\" \"u\" \"v\") (3 \"x\" \"5\") (3 \"x\" (0 (15 \"x\") 1)) "
         "(3 \"v\" (37 (15 \"x\") 1)) (3 \"u\" (0 (15 \"u\") 1)) "
         "(7 (15 \"x\") (15 \"v\") (15 \"u\") (0 true (45)) (26 \"3\" \"4\") (25 7 -3) "
         "(10 1 0) (10 -1 0) (0 (7 1 2) 3) (37 \"a\" 1) (0 1 (0 \"\" 2)) (3 \"v\" (0 1 true)))",
         "[s:51,n:50,n:NaN,n:1,n:12,n:1,n:Infinity,n:-Infinity,s:1,23,n:NaN,s:12,n:2]",
         {"x", "u", "v"}},
        {"(7 (23 1 2) (24 2 2) (18 1 2) (19 \"b\" \"a\") (12 (45) (44)) (29 1 \"1\") (20 1 1) "
         "(21 \"1\" 1) (23 nan 1) (24 nan nan) (18 nan 1) (19 1 nan) (12 (7) (7)) "
         "(23 \"10\" 9) (23 \"10\" \"9\") (20 nan nan) (21 nan nan) (12 true 1))",
         "[b:true,b:true,b:false,b:true,b:true,b:false,b:true,b:true,b:false,b:false,b:false,"
         "b:false,b:false,b:false,b:true,b:false,b:true,b:true]",
         {}},
        // Writes to undeclared names fail; to constants they are ignored.
        {"(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 10) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"z\" (15 \"i\"))))",
         "error 2",
         {"i"}},
        {"(3 \"z\" (0 (15 \"z\") 1))", "error 2", {}},
        {"(52 \"c\" 1) (3 \"c\" (0 (15 \"c\") 1)) (3 \"c\" 5) (15 \"c\")", "n:1", {"c"}},
        {"(52 \"c\" \"a\") (3 \"c\" (0 (15 \"c\") \"b\")) (15 \"c\")", "s:a", {"c"}},
        // Names declared later in an inner scope shadow the outer ones.
        {"(41 \"x\") (3 \"x\" 1) (50 \"f\" (7 \"x\") (3 \"x\" (0 (15 \"x\") 10)) (36 (15 \"x\"))) "
         "(7 (f 5) (15 \"x\") (f 6))",
         "[n:15,n:1,n:16]",
         {"x"}},
        {"(41 \"x\") (3 \"x\" 1) (53 (41 \"x\") (3 \"x\" 7) (3 \"x\" (0 (15 \"x\") 1))) "
         "(3 \"x\" (0 (15 \"x\") 1)) (15 \"x\")",
         "n:2",
         {"x"}},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
         "(50 \"g\" (7) (41 \"s\") (3 \"s\" 100) (3 \"s\" (0 (15 \"s\") 1)) (36 (15 \"s\"))) "
         "(42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"s\" (0 (15 \"s\") (g))))) (15 \"s\")",
         "n:505",
         {"i", "s"}},
        {"(41 \"i\" \"t\") (3 \"i\" 0) (3 \"t\" 0) "
         "(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (53 (41 \"t\") (3 \"t\" (15 \"i\")) (3 \"t\" (0 (15 \"t\") 1))) "
         "(3 \"t\" (0 (15 \"t\") 10)))) (15 \"t\")",
         "n:40",
         {"i", "t"}},
        // A name declared in the running scope hides the outer one from then on.
        {"(41 \"x\") (3 \"x\" 100) (50 \"f\" (7) (41 \"i\" \"sum\") (3 \"i\" 0) "
         "(3 \"sum\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"sum\" (0 (15 \"sum\") (15 \"x\"))) (41 \"x\") (3 \"x\" 1))) "
         "(36 (15 \"sum\"))) (f)",
         "n:102",
         {"x"}},
        {"(41 \"x\") (3 \"x\" 100) (50 \"f\" (7) (41 \"i\") (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"x\" (0 (15 \"i\") 0)) (41 \"x\") (3 \"x\" (26 (15 \"i\") 10)))) "
         "(36 (15 \"x\"))) (7 (f) (15 \"x\"))",
         "[n:20,n:0]",
         {"x"}},
        {"(41 \"x\") (3 \"x\" 100) (50 \"g\" (7) (3 \"x\" 50)) (50 \"f\" (7) (41 \"i\") "
         "(3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (g) (3 \"x\" (0 1 2)) (41 \"x\"))) (36 (15 \"x\"))) (7 (f) (15 \"x\"))",
         "[undefined,n:50]",
         {"x"}},
        // Recursion, loops left by break, continue and return.
        {"(50 \"fib\" (7 \"n\") (22 (23 (15 \"n\") 2) (46 (36 (15 \"n\"))) "
         "(46 (36 (0 (fib (37 (15 \"n\") 1)) (fib (37 (15 \"n\") 2))))))) (fib 15)",
         "n:610",
         {}},
        {"(50 \"w\" (7) (41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (22 (12 (15 \"i\") 3) (46 (6))) (22 (12 (15 \"i\") 5) (46 (36 (15 \"i\")))))) "
         "(36 -1)) (w)",
         "n:5",
         {}},
        {"(41 \"k\") (3 \"k\" 10) (42 (23 (15 \"k\") 5) (3 \"k\" (0 (15 \"k\") 1)) true "
         "(46 (3 \"k\" (26 (15 \"k\") 2)))) (15 \"k\")",
         "n:20",
         {"k"}},
        {"(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 100) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (22 (19 (15 \"i\") 7) (46 (4))))) (15 \"i\")",
         "n:7",
         {"i"}},
        {"(41 \"i\") (3 \"i\" 0) (42 (15 \"i\") (3 \"i\" 0) false (46 (3 \"i\" 1))) (15 \"i\")",
         "n:0",
         {"i"}},
        {"(42 (23 1 2) 1 false 5)", "error 10", {}},
        // A function's value: its return, or its last statement's value.
        {"(50 \"h\" (7) (0 1 2)) (50 \"r\" (7) (36)) (50 \"b\" (7) (4)) (7 (h) (r) "
         "(b))",
         "[n:3,undefined,control:break(undefined)]",
         {}},
        {"(41 \"a\") (3 \"a\" (7 5 3 9 1 7)) "
         "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") (36 (37 (15 \"p\") (15 \"q\")))))) "
         "(15 \"a\")",
         "[n:1,n:3,n:5,n:7,n:9]",
         {"a"}},
        // Comparators answering with text, without a return, or failing.
        {"(41 \"a\") (3 \"a\" (7 5 3 9 1 7)) "
         "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") "
         "(36 (39 (23 (15 \"p\") (15 \"q\")) \"1\" \"-1\"))))) "
         "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") (0 1 -1) "
         "(37 (15 \"p\") (15 \"q\"))))) (15 \"a\")",
         "[n:1,n:3,n:5,n:7,n:9]",
         {"a"}},
        {"(41 \"a\" \"x\") (3 \"x\" (36 1)) (3 \"a\" (7 5 3 9)) "
         "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") "
         "(36 (37 (15 \"p\") (15 \"x\"))))))",
         "error 4",
         {"a"}},
        // Errors inside an expression stop it where the command would.
        {"(41 \"x\" \"y\") (3 \"x\" (36 1)) (3 \"y\" 0) "
         "(3 \"y\" (0 (0 (15 \"y\") 1) (0 (15 \"x\") 1)))",
         "error 4",
         {"y"}},
        {"(41 \"x\" \"s\") (3 \"x\" (36 1)) (3 \"s\" \"a\") (3 \"s\" (0 (15 \"s\") (15 \"x\")))",
         "error 5",
         {"s"}},
        {"(41 \"x\" \"y\") (3 \"x\" (36 1)) (3 \"y\" 0) "
         "(3 \"y\" (0 (0 (15 \"x\") 1) (0 (15 \"y\") 1)))",
         "error 4",
         {"y"}},
        {"(41 \"x\" \"s\") (3 \"x\" (36 1)) (3 \"s\" \"a\") "
         "(3 \"s\" (0 (15 \"s\") (0 (0 (15 \"x\") 1) (0 1 2))))",
         "error 4",
         {"s"}},
        {"(41 \"x\") (3 \"x\" (36 1)) (50 \"f\" (7) (36 1)) "
         "(0 (0 (0 (15 \"x\") 1) (0 1 2)) (f))",
         "error 4",
         {}},
        {"(41 \"x\") (3 \"x\" (36 1)) (50 \"g\" (7) (36 (0 (0 (15 \"x\") 1) (0 1 2)))) (g)",
         "error 4",
         {}},
        {"(41 \"x\") (3 \"x\" (36 1)) (23 (0 (15 \"x\") 1) (0 1 2))", "error 4", {}},
        {"(41 \"x\") (3 \"x\" (36 1)) (42 (23 (0 (15 \"x\") 1) (0 1 2)) 1 false (46))",
         "error 4",
         {}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
}

// Loops that compute numbers in variables, among constants, copies, strings,
// undefined and undeclared names.
TEST(ScriptEvaluationOutcomeTest, NumberLoopsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        // Nested arithmetic, a constant, a copy, division and remainder.
        {"(41 \"i\" \"x\" \"t\" \"q\") (52 \"m\" 65536) (3 \"i\" 0) (3 \"x\" 1) (3 \"t\" 0) "
         "(3 \"q\" 0) (42 (23 (26 (15 \"i\") 2) (37 (15 \"m\") 65000)) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"x\" (25 (0 (26 (15 \"x\") 1103) 12345) (15 \"m\"))) (3 \"t\" (15 \"x\")) "
         "(3 \"q\" (10 (15 \"t\") (37 (15 \"i\") 3))))) (7 (15 \"x\") (15 \"q\"))",
         "[n:35617,n:134.91287878787878]",
         {"i", "x", "t", "q", "m"}},
        // Numbers held elsewhere keep their values.
        {"(41 \"i\" \"j\" \"a\") (3 \"i\" 2000) (3 \"j\" (15 \"i\")) (3 \"a\" (7 (15 \"i\"))) "
         "(42 (24 (15 \"i\") 2100) (3 \"i\" (0 (15 \"i\") 1)) false (46)) (7 (15 \"i\") (15 \"j\") "
         "(15 \"a\"))",
         "[n:2101,n:2000,[n:2000]]",
         {"i", "j"}},
        // A condition false at once; a loop run first, until the budget ends.
        {"(41 \"k\") (3 \"k\" 10) (42 (23 (15 \"k\") 5) (3 \"k\" (0 (15 \"k\") 1)) false "
         "(46 (3 \"k\" (26 (15 \"k\") 2)))) (15 \"k\")",
         "n:10",
         {"k"}},
        {"(41 \"k\" \"n\") (3 \"k\" -0.5) (3 \"n\" 0) (42 (29 (15 \"k\") (15 \"k\")) "
         "(3 \"k\" (0 (15 \"k\") 1)) true (46 (3 \"k\" (10 0 0)) (3 \"n\" (37 (15 \"n\") 1)))) "
         "(7 (15 \"k\") (15 \"n\"))",
         "error 18",
         {"k", "n"}},
        {"(41 \"z\" \"i\") (3 \"z\" 1) (3 \"i\" 0) (42 (23 (15 \"i\") 3) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"z\" (26 (15 \"z\") -0)))) "
         "(7 (10 1 (15 \"z\")) (15 \"i\"))",
         "[n:-Infinity,n:3]",
         {"z", "i"}},
        // Constants assigned, strings, undefined and undeclared names.
        {"(41 \"i\") (52 \"c\" 1) (3 \"i\" 0) (42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (3 \"c\" (0 (15 \"c\") (15 \"i\"))))) (15 \"c\")",
         "n:1",
         {"i", "c"}},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" \"a\") (42 (23 (15 \"i\") 3) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
         "s:a012",
         {"i", "s"}},
        {"(41 \"i\" \"u\") (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"u\" (0 (15 \"u\") 1)))) (15 \"u\")",
         "n:NaN",
         {"i", "u"}},
        {"(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46)) (15 \"i\")",
         "n:0",
         {"i"}},
        {"(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"w\" 1)))",
         "error 2",
         {"i"}},
        // More names and steps than one loop takes.
        {"(41 \"i\" \"a\") (3 \"i\" 0) (3 \"a\" 0) (42 (23 (15 \"i\") 3) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"a\" (0 (0 (0 (0 (0 (0 (0 (0 (0 (0 (0 (0 (0 (0 "
         "(0 (0 (0 (0 (0 (15 \"a\") 1) 2) 3) 4) 5) 6) 7) 8) 9) 10) 11) 12) 13) 14) 15) 16) 17) "
         "18) 19)))) (15 \"a\")",
         "n:570",
         {"i", "a"}},
        // Inside a function, with names of the function and outer ones.
        {"(41 \"base\") (3 \"base\" 7) (50 \"f\" (7 \"n\") (41 \"i\" \"s\") (3 \"i\" 0) "
         "(3 \"s\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"s\" (0 (15 \"s\") (15 \"base\"))) (3 \"base\" (0 (15 \"base\") 1)))) "
         "(36 (15 \"s\"))) (7 (f 3) (f 2) (15 \"base\"))",
         "[n:24,n:21,n:12]",
         {"base"}},
        // Three-part loops: their own copies of the names, the outer ones kept.
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
         "(63 (7 \"i\") (23 (15 \"i\") 300) (3 \"i\" (0 (15 \"i\") 1)) "
         "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (7 (15 \"s\") (15 \"i\"))",
         "[n:44850,n:0]",
         {"i", "s"}},
        {"(41 \"i\" \"j\" \"s\") (3 \"i\" 5) (3 \"j\" 0) (3 \"s\" 1) "
         "(63 (7 \"i\" \"j\") (24 (15 \"j\") (15 \"i\")) (3 \"j\" (0 (15 \"j\") 1)) "
         "(46 (3 \"s\" (26 (15 \"s\") 2)) (3 \"i\" (37 (15 \"i\") 1)))) "
         "(7 (15 \"s\") (15 \"i\") (15 \"j\"))",
         "[n:8,n:5,n:0]",
         {"i", "j", "s"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
}

// Loops over array elements and map entries whose values change kind in the
// body, the condition or a three-part loop, after branches that counted.
TEST(ScriptEvaluationOutcomeTest, LoopsOverElementsKeepTheirOutcomes) {
    const std::string sumOf =
        "(41 \"i\" \"s\" \"t\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 0) "
        "(42 (23 (15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"t\" (0 (15 \"t\") 1)) (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))) "
        "(3 \"t\" (0 (15 \"t\") 1)))) (7 (15 \"s\") (15 \"t\") (15 \"i\"))";
    const ProgramCase cases[] = {
        // Elements that are not numbers, holes and an index past the end.
        {"(41 \"a\") (3 \"a\" (7 1 2 \"x\" 4 5)) " + sumOf, "[s:3x45,n:10,n:5]", {"a"}},
        {"(41 \"a\") (3 \"a\" (7 1 2 3)) (43 (15 \"a\") 5 6) " + sumOf, "[n:NaN,n:12,n:6]", {"a"}},
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 2 3)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (0 (15 \"i\") 1)))))) "
         "(7 (15 \"s\") (15 \"i\"))",
         "[n:NaN,n:5]",
         {"a"}},
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 2 3)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (0 (15 \"i\") 0.5)))))) (15 \"s\")",
         "n:NaN",
         {"a"}},
        // Writes: appending, past the end, at indexes that are not elements'.
        {"(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 6) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"a\") (26 (15 \"i\") 2) (15 \"i\")) "
         "(43 (15 \"a\") (37 (15 \"i\") 2.5) 9))) (7 (15 \"a\") (16 (15 \"a\") \"-2.5\") "
         "(16 (15 \"a\") \"0.5\"))",
         "",
         {"a", "i"}},
        {"(41 \"a\" \"i\") (3 \"a\" (7 0)) (3 \"i\" 0) (42 (23 (15 \"i\") 2000) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"a\") (0 (15 \"i\") 1) "
         "(0 (16 (15 \"a\") (15 \"i\")) (15 \"i\"))))) (7 (16 (15 \"a\") 2000) "
         "(16 (15 \"a\") \"length\"))",
         "[n:1999000,n:2001]",
         {"i"}},
        // A write past the size bound fails after the statements before it.
        {"(41 \"a\" \"i\" \"t\") (3 \"a\" (7)) (3 \"i\" 4194300) (3 \"t\" 0) "
         "(42 (23 (15 \"i\") 4194310) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"t\" (0 (15 \"t\") 1)) (43 (15 \"a\") (0 (15 \"i\") 4) (15 \"t\")) "
         "(3 \"t\" (0 (15 \"t\") 1))))",
         "error 20",
         {"i", "t"}},
        {"(41 \"a\" \"i\" \"t\") (3 \"a\" (7)) (3 \"i\" 4194300) (3 \"t\" 0) "
         "(42 (23 (15 \"i\") 4194310) (43 (15 \"a\") (0 (15 \"i\") 4) (15 \"t\")) false "
         "(46 (3 \"t\" (0 (15 \"t\") 1)) (3 \"i\" (0 (15 \"i\") 1))))",
         "error 20",
         {"i", "t"}},
        // Numbers an element shares with a variable keep their values.
        {"(41 \"a\" \"b\" \"x\" \"i\") (3 \"a\" (7 (26 50 100) 5000)) (3 \"b\" (15 \"a\")) "
         "(3 \"x\" (16 (15 \"a\") 0)) (3 \"i\" 0) (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (43 (15 \"b\") 0 (0 (16 (15 \"a\") 0) 1)) (3 \"x\" (0 (15 \"x\") 10)))) "
         "(7 (15 \"a\") (15 \"x\"))",
         "[[n:5003,n:5000],n:5030]",
         {"a", "b", "x"}},
        // The condition reads an element that is not a number.
        {"(41 \"a\" \"i\") (3 \"a\" (7 1 1 1 (45) 1)) (3 \"i\" 0) "
         "(42 (23 (16 (15 \"a\") (15 \"i\")) 2) (3 \"i\" (0 (15 \"i\") 1)) false (46)) (15 \"i\")",
         "n:5",
         {"a", "i"}},
        // A three-part loop handed back in its body.
        {"(41 \"a\" \"s\" \"i\") (3 \"a\" (7 1 2 true 4)) (3 \"s\" 0) (3 \"i\" 0) "
         "(63 (7 \"i\") (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) "
         "(46 (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))) (3 \"s\" (26 (15 \"s\") 2)))) "
         "(15 \"s\")",
         "n:44",
         {"a", "s"}},
        // Entries: read and written, by a literal name or one a variable
        // holds, a number another variable shares, an entry that is text.
        {"(41 \"o\" \"k\" \"b\" \"i\") (3 \"o\" (8 \"x\" 0 \"y\" 5000 \"z\" \"t\")) "
         "(3 \"k\" \"y\") (3 \"b\" (16 (15 \"o\") \"y\")) (3 \"i\" 0) (42 (23 (15 \"i\") 4) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") "
         "(16 (15 \"o\") (15 \"k\")))) (43 (15 \"o\") (15 \"k\") (0 (16 (15 \"o\") \"y\") 1)))) "
         "(7 (15 \"o\") (15 \"b\"))",
         "[{x=n:20006,y=n:5004,z=s:t},n:5000]",
         {"o", "i"}},
        {"(41 \"o\" \"i\" \"s\") (3 \"o\" (8 \"x\" 1 \"z\" \"t\")) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") "
         "(16 (15 \"o\") \"x\"))) (3 \"s\" (0 (15 \"s\") (16 (15 \"o\") \"z\"))))) (15 \"s\")",
         "s:1t1t1t",
         {"o", "i"}},
        // Entries that are not there, and text lengths.
        {"(41 \"o\" \"t\" \"i\" \"s\") (3 \"o\" (8)) (3 \"t\" \"abc\") (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") "
         "(16 (15 \"t\") \"length\"))) (43 (15 \"o\") \"n\" (15 \"s\")))) (7 (15 \"o\") (15 "
         "\"s\"))",
         "[{n=n:9},n:9]",
         {"o", "t", "i"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
}

// Branches and switches on numbers inside loops: every way through them,
// and malformed ones failing.
TEST(ScriptEvaluationOutcomeTest, LoopsWithBranchesKeepTheirOutcomes) {
    auto loop = [](const std::string& body) {
        return "(41 \"i\" \"s\" \"o\") (3 \"i\" 0) (3 \"s\" 0) (3 \"o\" (8 \"n\" 0)) "
               "(42 (23 (15 \"i\") 12) (3 \"i\" (0 (15 \"i\") 1)) false (46 " +
               body + ")) (7 (15 \"s\") (15 \"o\"))";
    };
    const std::pair<std::string, std::string> bodies[] = {
        {"(22 (23 (25 (15 \"i\") 3) 1) (3 \"s\" (0 (15 \"s\") 1)))", "[n:4,{n=n:0}]"},
        {"(22 (20 (25 (15 \"i\") 2) 0) (46 (3 \"s\" (0 (15 \"s\") 1)) "
         "(43 (15 \"o\") \"n\" (0 (16 (15 \"o\") \"n\") 2))) (3 \"s\" (37 (15 \"s\") 3)))",
         "[n:-12,{n=n:12}]"},
        {"(22 (18 (15 \"i\") 5) (46) (46 (3 \"s\" (0 (15 \"s\") (15 \"i\")))))", "[n:15,{n=n:0}]"},
        // Fall-through, a default, breaks in and as bodies, statements
        // after a break, no match.
        {"(38 (25 (15 \"i\") 5) (46 0 1 2 3) (46 (53 (3 \"s\" (0 (15 \"s\") 1))) "
         "(53 (3 \"s\" (0 (15 \"s\") 10)) (4) (3 \"s\" 0)) (4) "
         "(3 \"s\" (0 (15 \"s\") 100)) (3 \"s\" (0 (15 \"s\") 1000))))",
         "[n:4263,{n=n:0}]"},
        {"(38 (25 (15 \"i\") 4) (46 7 1) (46 (4) (43 (15 \"o\") \"n\" (15 \"i\"))))",
         "[n:0,{n=n:9}]"},
        {"(38 (26 (15 \"i\") -0) (46 nan -0 0) (46 (3 \"s\" (0 (15 \"s\") 1)) "
         "(3 \"s\" (0 (15 \"s\") 10)) (3 \"s\" (0 (15 \"s\") 100))))",
         "[n:1320,{n=n:0}]"},
        {"(38 (10 (15 \"i\") 0) (46 nan 0) (46 (4) (3 \"s\" (0 (15 \"s\") 1))))", "[n:0,{n=n:0}]"},
        // Malformed: fewer bodies than cases, a case that is not a number.
        {"(38 (25 (15 \"i\") 3) (46 0 1 2) (46 (4) (4)))", "error 9"},
        {"(38 (25 (15 \"i\") 3) (46 0 \"1\") (46 (4) (3 \"s\" 1) (3 \"s\" (0 (15 \"s\") 1))))",
         "[n:8,{n=n:0}]"},
    };
    for (const auto& [body, expected] : bodies) expectPinned({loop(body), expected, {"i"}});
    // A switch and a branch, then an element read that hands the iteration back.
    expectPinned(
        {"(41 \"i\" \"s\" \"a\") (3 \"i\" 0) (3 \"s\" 0) (3 \"a\" (7 1 2 3 \"x\" 5)) "
         "(42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (38 (15 \"i\") (46 3) (46 (3 \"s\" (0 (15 \"s\") 1)) "
         "(3 \"s\" (0 (15 \"s\") 2)))) (22 (23 (15 \"i\") 2) (3 \"s\" (26 (15 \"s\") 2))) "
         "(3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))))) (15 \"s\")",
         "s:24x252undefined",
         {"i", "a"}});
    // An entry read in a branch that meets text.
    expectPinned(
        {"(41 \"i\" \"s\" \"o\") (3 \"i\" 0) (3 \"s\" 0) (3 \"o\" (8 \"n\" \"x\")) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (22 (24 (15 \"i\") 11) (3 \"s\" (0 (15 \"s\") (16 (15 \"o\") \"n\")))))) "
         "(15 \"s\")",
         "s:0xxx",
         {"i", "o"}});
    // In a three-part loop, and branches holding writes the steps leave.
    expectPinned(
        {"(41 \"a\" \"s\" \"i\") (3 \"a\" (7)) (3 \"s\" 0) (3 \"i\" 0) "
         "(63 (7 \"i\") (23 (15 \"i\") 9) "
         "(3 \"i\" (0 (15 \"i\") 1)) (46 (22 (23 (15 \"i\") 4) (43 (15 \"a\") (15 \"i\") 1) "
         "(3 \"s\" (0 (15 \"s\") (15 \"i\")))))) (7 (15 \"a\") (15 \"s\"))",
         "[[n:1,n:1,n:1,n:1],n:30]",
         {"a", "s"}});
}

// The budget runs out at every position within an iteration of a loop over
// numbers, and of one whose first iterations still fit.
TEST(ScriptEvaluationOutcomeTest, BudgetRunsOutInNumberLoopsAtTheSameStep) {
    const std::string loop =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\")))))";
    // An iteration counts 17 instructions.
    expectPinnedAfterEveryPadding("", loop, 19, "error 18", {"i", "s"});
    const std::string forLoop =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
        "(63 (7 \"i\") (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) "
        "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\")))))";
    expectPinnedAfterEveryPadding("", forLoop, 19, "error 18", {"i", "s"});
    // 58822 iterations and a failing condition take 999993 instructions.
    const std::string ending =
        "(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 58822) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"i\" (0 (15 \"i\") 0))))";
    expectPinnedAfterEveryPadding("", ending, 4, "", {"i"});
    // Iterations that count differently on each way through a switch, and
    // ones that read and write elements and entries.
    const std::string switching =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (38 (25 (15 \"i\") 3) (46 0 1) (46 (53 (3 \"s\" (0 (15 \"s\") 1)) (4)) "
        "(3 \"s\" (0 (15 \"s\") 2)) (3 \"s\" (0 (15 \"s\") 3))))))";
    expectPinnedAfterEveryPadding("", switching, 40, "error 18", {"i", "s"});
    const std::string elements =
        "(41 \"a\" \"o\" \"i\") (3 \"a\" (7 0)) (3 \"o\" (8 \"n\" 0)) (3 \"i\" 0) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (43 (15 \"a\") 0 (0 (16 (15 \"a\") 0) (15 \"i\"))) "
        "(43 (15 \"o\") \"n\" (16 (15 \"a\") 0))))";
    expectPinnedAfterEveryPadding("", elements, 30, "error 18", {"i", "a", "o"});
    // Writes that grow an array far charge its new slots as work, which
    // brings the end of the budget nearer while the loop runs; 969,000
    // instructions spent first leave room for a few dozen of them.
    const std::string growing =
        "(41 \"a\" \"i\" \"j\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"j\" 0) "
        "(42 (23 (15 \"j\") 57000) (3 \"j\" (0 (15 \"j\") 1)) false "
        "(46 (3 \"j\" (0 (15 \"j\") 0)))) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (43 (15 \"a\") (26 (15 \"i\") 1000) 1)))";
    expectPinnedAfterEveryPadding("", growing, 3, "error 18", {"i"});
}

// The budget runs out at every position within a loop iteration in turn.
TEST(ScriptEvaluationOutcomeTest, BudgetRunsOutAtTheSameStep) {
    const std::string loop =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" \"\") "
        "(42 true (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"i\" (0 (15 \"i\") (26 (15 \"i\") 0))) (3 \"s\" (0 (15 \"s\") \"\")) "
        "(3 \"s\" (0 (15 \"s\") \"\"))))";
    // An iteration counts 28 instructions.
    expectPinnedAfterEveryPadding("", loop, 30, "error 18", {"i"});
}

// Element and property reads and writes: as operands and for their effect,
// numbers rewritten in place only where nothing else holds them, and every
// way they fail.
TEST(ScriptEvaluationOutcomeTest, PropertyReadsAndWritesKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 600) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (43 (15 \"a\") (15 \"i\") (26 (15 \"i\") 2)))) (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 600) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))))) (15 \"s\")",
         "n:359400",
         {"i", "s"}},
        {"(41 \"o\" \"i\") (3 \"o\" (8 \"x\" 0 \"y\" 1)) (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 50) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") (16 (15 \"o\") \"y\"))) "
         "(43 (15 \"o\") \"y\" (0 (16 (15 \"o\") \"y\") 1)))) (15 \"o\")",
         "{x=n:1275,y=n:51}",
         {"i"}},
        // A write's value, a number held twice, holes, text and lengths.
        {"(41 \"a\" \"b\" \"v\" \"o\") (3 \"a\" (7 5)) (3 \"b\" (16 (15 \"a\") 0)) "
         "(43 (15 \"a\") 0 (0 (16 (15 \"a\") 0) 1)) (3 \"v\" (43 (15 \"a\") 3 (26 2 4))) "
         "(3 \"o\" (8)) (43 (15 \"o\") \"k\" (15 \"b\")) "
         "(43 (15 \"o\") \"k\" (0 (16 (15 \"o\") \"k\") 1)) "
         "(7 (15 \"a\") (15 \"b\") (15 \"v\") (16 (15 \"a\") 2) (16 (15 \"a\") 9) "
         "(16 \"abc\" \"length\") (16 (15 \"a\") \"length\") (16 (15 \"o\") \"k\") "
         "(16 (15 \"a\") \"1\") (16 \"abc\" 1) (43 (15 \"a\") \"w\" \"t\") "
         "(16 (15 \"a\") \"w\") (0 (16 (15 \"o\") \"nope\") 1))",
         "[[n:6,hole,hole,n:8],n:5,n:8,undefined,undefined,n:3,n:4,n:6,undefined,s:b,s:t,s:t,"
         "n:NaN]",
         {"a", "b", "v", "o"}},
        // Reads and writes on null and undefined, and keys that are not indexes.
        {"(41 \"n\") (3 \"n\" (45)) (43 (15 \"n\") \"x\" 1)", "error 6", {"n"}},
        {"(41 \"n\") (3 \"n\" (45)) (0 (16 (15 \"n\") \"x\") 1)", "n:NaN", {"n"}},
        {"(41 \"u\") (16 (15 \"u\") 0)", "undefined", {"u"}},
        {"(41 \"a\") (3 \"a\" (7 1 2)) (43 (15 \"a\") -1 5) (43 (15 \"a\") 1.5 6) "
         "(43 (15 \"a\") nan 7) (7 (15 \"a\") (16 (15 \"a\") -1) (16 (15 \"a\") 1.5))",
         "[[n:1,n:2],n:5,n:6]",
         {"a"}},
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") 99999999999 1)", "error 20", {"a"}},
        {"(43 (15 \"nope\") 0 1)", "error 6", {}},
        // Numbers past the shared small ones, held by a variable as well as
        // by the element or entry a write then changes.
        {"(41 \"a\" \"o\" \"b\" \"c\") (3 \"a\" (7 (26 50 100))) (3 \"b\" (16 (15 \"a\") 0)) "
         "(43 (15 \"a\") 0 (0 (16 (15 \"a\") 0) 1)) (3 \"o\" (8 \"k\" (15 \"b\"))) "
         "(3 \"c\" (16 (15 \"o\") \"k\")) (43 (15 \"o\") \"k\" (37 (16 (15 \"o\") \"k\") 1)) "
         "(7 (15 \"a\") (15 \"o\") (15 \"b\") (15 \"c\"))",
         "[[n:5001],{k=n:4999},n:5000,n:5000]",
         {"a", "o", "b", "c"}},
        // Element reads nested in indexes and arithmetic, names held in
        // variables, a text's length, and an index computed for a write.
        {"(41 \"a\" \"o\" \"k\" \"t\" \"i\") (3 \"a\" (7 2 0 1 7)) (3 \"o\" (8 \"x\" 40)) "
         "(3 \"k\" \"x\") (3 \"t\" \"abcd\") (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (43 (15 \"a\") (0 (15 \"i\") 4) (0 (16 (15 \"a\") (16 (15 \"a\") (15 \"i\"))) "
         "(0 (16 (15 \"o\") (15 \"k\")) (16 (15 \"t\") \"length\")))))) (15 \"a\")",
         "[n:2,n:0,n:1,n:7,n:45,n:46,n:44]",
         {"i"}},
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") 0 (3 \"nope\" 1))", "error 2", {"a"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
    // The budget runs out at every step of an iteration that writes and reads.
    const std::string loop =
        "(41 \"a\" \"i\") (3 \"a\" (7 0)) (3 \"i\" 0) "
        "(42 true (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (43 (15 \"a\") 0 (0 (16 (15 \"a\") 0) (15 \"i\"))) "
        "(43 (15 \"a\") (15 \"i\") (16 (15 \"a\") 0))))";
    expectPinnedAfterEveryPadding("", loop, 30, "error 18", {"i"});
    // Reads and writes nested in a recursion meet the depth bound at the same level.
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 4; ++i) expression = "(16 (7 (43 (7) 0 " + expression + ")) 0)";
    expectPinnedDepthBound(expression, 70, 100);
}

// Deep recursion reaches the depth bound at every level of an expression.
TEST(ScriptEvaluationOutcomeTest, DepthRunsOutAtTheSameLevel) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 12; ++i) expression = "(0 " + expression + " 1)";
    expectPinnedDepthBound(expression, 85, 104);
}

// An if whose chosen branch is a return ends the call with its value: near
// the depth bound, with the budget running out at every step of a call, and
// beside branches that do not return.
TEST(ScriptEvaluationOutcomeTest, ReturningBranchesKeepTheirOutcomes) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 12; ++i) expression = "(0 " + expression + " 1)";
    auto deep = [&](int calls) {
        return "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (36 (23 " + expression +
               " 0)) (36 (r (37 (15 \"n\") 1))))) (41 \"t\") (3 \"t\" 0) "
               "(3 \"t\" (0 (15 \"t\") (r " +
               std::to_string(calls) + ")))";
    };
    expectPinned({deep(80), "n:0", {"t"}});
    for (int calls = 81; calls < 110; ++calls) expectPinned({deep(calls), "", {"t"}});
    expectPinned({deep(150), "error 19", {"t"}});
    const std::string fib =
        "(50 \"fib\" (7 \"n\") (22 (23 (15 \"n\") 2) (36 (15 \"n\"))) "
        "(36 (0 (fib (37 (15 \"n\") 1)) (fib (37 (15 \"n\") 2))))) ";
    expectPinned({fib + "(fib 12)", "n:144", {}});
    // An iteration counts 26 instructions.
    expectPinnedAfterEveryPadding(fib,
                                  "(41 \"t\") (3 \"t\" 0) "
                                  "(42 true (3 \"t\" (0 (15 \"t\") (fib 2))) false (46))",
                                  28, "error 18", {"t"});
    const ProgramCase others[] = {
        {"(50 \"f\" (7 \"n\") (22 (23 (15 \"n\") 2) 5) (22 false (36 1) (46 7)) 9) (f 1)",
         "n:9",
         {}},
        {"(50 \"f\" (7 \"n\") (22 (23 (15 \"n\") 2) (46 (36 3))) 4) (7 (f 1) (f 2))",
         "[n:3,n:4]",
         {}},
        {"(50 \"f\" (7 \"n\") (22 (23 (15 \"n\") 2) (36 3))) (7 (f 1) (f 2))",
         "[n:3,undefined]",
         {}},
        {"(50 \"f\" (7 \"n\") (22 (23 (15 \"n\") 2) (7 (36 3)))) (f 1)", "n:3", {}},
        {"(50 \"f\" (7) (22 true (36 (3 \"nope\" 1)))) (f)", "error 2", {}},
        {"(50 \"f\" (7) (22)) (f)", "error 9", {}},
        {"(50 \"f\" (7) (22 (3 \"nope\" 1) (36 1))) (f)", "error 2", {}},
    };
    for (const ProgramCase& c : others) expectPinned(c);
}

// A loop whose names are resolved at the top runs again at every depth
// near the bound, in the same scope.
TEST(ScriptEvaluationOutcomeTest, ResolvedLoopsNearTheDepthBoundKeepTheirOutcomes) {
    // The nested run is built in memory: the wire format stops nesting earlier.
    auto program = [](int nesting) {
        Entities entities = script_test::program(
            "(41 \"k\" \"body\") (3 \"body\" (46 (42 (23 (15 \"k\") 3) "
            "(3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"k\" (26 (15 \"k\") 1)))))) "
            "(3 \"k\" 0) (5 (15 \"body\")) (3 \"k\" 0)");
        std::string run = "(5 (15 \"body\"))";
        for (int i = 0; i < nesting; ++i) run = "(13 " + run + ")";
        entities.push_back(script_test::Reader(run).expression());
        return entities;
    };
    expectPinned(program(280), "undefined", {"k"}, "280");
    for (int nesting = 281; nesting < 298; ++nesting)
        expectPinned(program(nesting), "", {"k"}, std::to_string(nesting));
    expectPinned(program(298), "error 19", {"k"}, "298");
}

// A branch, a switch and a loop run for their effect inside a loop's body,
// at every depth near the bound, behind 0 to 4 blocks.
TEST(ScriptEvaluationOutcomeTest, CommandsRunForTheirEffectReachTheDepthBoundAtTheSameLevel) {
    std::string deep = "(15 \"k\")";
    for (int i = 0; i < 12; ++i) deep = "(0 " + deep + " 1)";
    const std::pair<std::string, std::string> commands[] = {
        {"(22 (23 " + deep + " 0) (46 (3 \"k\" 5)))", "n:0"},
        {"(38 (15 \"k\") (46 0) (46 (46 (3 \"k\" " + deep + "))))", "n:0"},
        {"(38 (15 \"k\") (46 0) (46 (53 (3 \"k\" " + deep + ") (4))))", "n:12"},
        {"(22 (23 (15 \"k\") 1) (3 \"k\" " + deep + ") (46 (3 \"k\" 1)))", "n:12"},
        {"(42 (23 (15 \"k\") 1) (3 \"k\" " + deep + ") false (46))", "n:12"},
    };
    for (const auto& [command, shallowResult] : commands) {
        auto program = [&](int calls, int blocks) {
            std::string wrapped = command;
            for (int i = 0; i < blocks; ++i) wrapped = "(53 " + wrapped + ")";
            return "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (41 \"k\" \"j\") (3 \"k\" 0) "
                   "(3 \"j\" 0) (42 (23 (15 \"j\") 1) (3 \"j\" (0 (15 \"j\") 1)) false (46 " +
                   wrapped + ")) (36 (15 \"k\"))) (46 (36 (r (37 (15 \"n\") 1)))))) (r " +
                   std::to_string(calls) + ")";
        };
        expectPinned({program(88, 0), shallowResult, {}});
        expectPinned({program(100, 4), "error 19", {}});
        for (int blocks = 0; blocks <= 4; ++blocks)
            for (int calls = 89; calls < 100; ++calls)
                expectPinned({program(calls, blocks), "", {}});
    }
}

// A loop run at every depth near the bound, behind 0 to 4 blocks.
TEST(ScriptEvaluationOutcomeTest, LoopsNearTheDepthBoundKeepTheirOutcomes) {
    auto program = [](int calls, int blocks) {
        std::string loop =
            "(42 (23 (15 \"k\") 3) (3 \"k\" (0 (15 \"k\") 1)) false "
            "(46 (3 \"k\" (26 (15 \"k\") 1))))";
        for (int i = 0; i < blocks; ++i) loop = "(53 " + loop + ")";
        return "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (41 \"k\") (3 \"k\" 0) " + loop +
               " (36 (15 \"k\"))) (46 (36 (r (37 (15 \"n\") 1)))))) (r " + std::to_string(calls) +
               ")";
    };
    expectPinned({program(92, 0), "n:3", {}});
    expectPinned({program(100, 4), "error 19", {}});
    for (int blocks = 0; blocks <= 4; ++blocks)
        for (int calls = 92; calls <= 100; ++calls) expectPinned({program(calls, blocks), "", {}});
}

// Loops on numbers take only what they can hold (a truth and a number met
// in one register, a value held in a register around the loop, control
// values passing through a switch to the loop), and statements compiled in
// place count as their commands do, the budget running out at each step.
TEST(ScriptEvaluationOutcomeTest, StatementsInLoopsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"i\" \"c\" \"x\") (3 \"i\" 0) (3 \"c\" 1) (3 \"x\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"x\" (39 (15 \"c\") (23 (15 \"i\") 5) (0 (15 \"i\") 1))))) (40 (15 \"x\"))",
         "s:boolean",
         {"i", "x"}},
        {"(41 \"x\" \"i\") (3 \"x\" \"a\") (3 \"i\" 0) "
         "(0 (15 \"x\") (42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false (46)))",
         "s:aundefined",
         {"x", "i"}},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 6) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (38 (25 (15 \"i\") 3) (46 0 1) (46 (6) (4))) (3 \"s\" (0 (15 \"s\") 1)))) "
         "(15 \"s\")",
         "n:4",
         {"i"}},
        {"(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 50) (44) true "
         "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))) (3 \"i\" (0 (15 \"i\") 1)))) (15 \"s\")",
         "n:1225",
         {"i"}},
        {"(41 \"i\" \"j\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 5) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"j\" 0) "
         "(42 true (3 \"j\" (0 (15 \"j\") 1)) false (46 (22 (18 (15 \"j\") (15 \"i\")) (46 (4))) "
         "(3 \"s\" (0 (15 \"s\") (15 \"j\"))))))) (15 \"s\")",
         "n:20",
         {"i", "j"}},
        // Each iteration of a three-part loop has its own bindings.
        {"(41 \"i\" \"f\" \"g\" \"h\") (3 \"i\" 0) (3 \"f\" (7)) "
         "(63 (7 \"i\") (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) "
         "(46 (2 (15 \"f\") \"push\" (46 (51 \"c\" (7) (36 (15 \"i\"))))))) "
         "(3 \"g\" (16 (15 \"f\") 0)) (3 \"h\" (16 (15 \"f\") 2)) (7 (g) (h) (15 \"i\"))",
         "[n:0,n:2,n:0]",
         {}},
        {"(41 \"s\") (3 \"s\" 0) (63 (7 \"i\" \"s\") (44) (44) (46 (4))) "
         "(7 (45) (40 (45)) (40 (44)) (40 (15 \"s\")) (13 1 (44)) (15 \"s\"))",
         "[null,s:object,s:undefined,s:number,undefined,n:0]",
         {"s"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
    const std::string skipping =
        "(41 \"i\" \"s\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 1000000) "
        "(3 \"i\" (0 (15 \"i\") 1)) (46 (22 (20 (25 (15 \"i\") 3) 0) (46 (6))) "
        "(22 (18 (15 \"i\") 900000) (46 (4))) (3 \"s\" (0 (15 \"s\") (15 \"i\")))))";
    expectPinnedAfterEveryPadding("", skipping, 40, "error 18", {"i", "s"});
    const std::string doing =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 1000000) (44) true "
        "(46 (3 \"s\" (0 (15 \"s\") 1)) (3 \"i\" (0 (15 \"i\") 1))))";
    expectPinnedAfterEveryPadding("", doing, 20, "error 18", {"i", "s"});
    const std::string switching =
        "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (38 (25 (15 \"i\") 3) (46 0 1) (46 (6) (4))) (3 \"s\" (0 (15 \"s\") 1))))";
    expectPinnedAfterEveryPadding("", switching, 30, "error 18", {"i", "s"});
    // A truth or a number left by logical operators, stored.
    expectPinned(
        {"(41 \"i\" \"v\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (3 \"v\" (30 (1 (20 (25 (15 \"i\") 2) 0) (23 (15 \"i\") 3)) -1)) "
         "(3 \"s\" (0 (15 \"s\") (39 (15 \"v\") 1 0))))) (7 (15 \"v\") (15 \"s\"))",
         "[b:true,n:3]",
         {"i"}});
}

// Loops over keys and items: a scope of each iteration's own wherever
// anything could tell (a closure keeping it, a name declared in it), names
// bound immutably, every way out, and the budget running out at each step.
TEST(ScriptEvaluationOutcomeTest, EntryLoopsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"f\" \"g\" \"h\") (3 \"f\" (7)) (66 \"x\" (7 1 2 3) "
         "(46 (2 (15 \"f\") \"push\" (46 (51 \"c\" (7) (36 (15 \"x\"))))))) "
         "(3 \"g\" (16 (15 \"f\") 0)) (3 \"h\" (16 (15 \"f\") 2)) (7 (g) (h))",
         "[n:1,n:3]",
         {}},
        {"(41 \"s\") (3 \"s\" 0) (66 \"x\" (7 1 2 3) (46 (3 \"s\" (0 (15 \"s\") "
         "(30 (15 \"y\") 0))) (41 \"y\") (3 \"y\" (15 \"x\")))) (15 \"s\")",
         "n:0",
         {"s"}},
        {"(41 \"s\") (3 \"s\" 0) (65 \"x\" (7 1 2) (46 (3 \"x\" 10) "
         "(3 \"s\" (0 (15 \"s\") (15 \"x\"))))) (15 \"s\")",
         "n:3",
         {"s"}},
        {"(50 \"f\" (7) (66 \"x\" (7 1 2 3 4) (46 (22 (20 (15 \"x\") 2) (46 (6))) "
         "(22 (20 (15 \"x\") 4) (46 (36 (15 \"x\")))))) (36 0)) (f)",
         "n:4",
         {}},
        {"(41 \"s\") (3 \"s\" 0) (55 \"k\" (8 \"a\" 1 \"b\" 2 \"c\" 3) "
         "(46 (22 (20 (15 \"k\") \"c\") (46 (4))) (3 \"s\" (0 (15 \"s\") (15 \"k\"))))) "
         "(15 \"s\")",
         "s:0ab",
         {"s"}},
        {"(41 \"x\" \"s\") (3 \"s\" 0) (64 \"x\" (7 5 6) (46 (3 \"s\" (0 (15 \"s\") (15 \"x\"))))) "
         "(47 \"x\" (7 7 8) (46)) (54 \"k\" 5 (46 (3 \"s\" 0))) (7 (15 \"s\") (15 \"x\"))",
         "",
         {"s", "x"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
    const std::string looping =
        "(41 \"s\") (3 \"s\" 0) (42 true (44) false (46 (66 \"x\" (7 1 2 3) "
        "(46 (3 \"s\" (0 (15 \"s\") (15 \"x\")))))))";
    expectPinnedAfterEveryPadding("", looping, 30, "error 18", {"s"});
}

// Calls by name: the function found before its arguments are evaluated,
// parameters bound and kept between calls, and the ways a body ends.
TEST(ScriptEvaluationOutcomeTest, CallsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        // A return inside loops, blocks and branches ends the call with its
        // value; one inside an expression is a value until a list meets it.
        {"(50 \"f\" (7 \"n\") (41 \"i\") (3 \"i\" 0) (53 (42 true (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (22 (12 (15 \"i\") (15 \"n\")) (53 (36 (26 (15 \"i\") 10))) (46 1)) "
         "(22 (19 (15 \"i\") 9) (36 -1))))) 7) (7 (f 3) (f 5) (f 12))",
         "[n:30,n:50,n:-1]",
         {}},
        {"(50 \"f\" (7 \"n\") (42 (23 0 1) (36 (15 \"n\")) true (46 (22 (15 \"n\") (46 (36 "
         "(26 (15 \"n\") 2))) (36 7))))) (7 (f 0) (f 4))",
         "[n:7,n:8]",
         {}},
        {"(41 \"x\") (50 \"f\" (7) (3 \"x\" (36 4)) 9) (50 \"g\" (7) (7 (36 5) 6)) "
         "(50 \"h\" (7) (39 true (36 1) 2) 3) (7 (f) (g) (h) (15 \"x\"))",
         "",
         {"x"}},
        {"(50 \"k\" (7) (30 (36 8) 1) 2) (k)", "", {}},
        {"(50 \"f\" (7) (0 (36 1) 2)) (f)", "", {}},
        {"(50 \"f\" (7) (53 (41 \"y\") (3 \"y\" 2) (36 (15 \"y\"))) 5) (f)", "n:2", {}},
        // Break and continue leave a function as they are.
        {"(50 \"b\" (7) (42 true 1 false (46 (53 (4)))) 2) (50 \"c\" (7) (22 true (6)) 3) "
         "(50 \"d\" (7) (53 (4)) 4) (7 (b) (c) (d))",
         "",
         {}},
        // A name that is no function gives undefined without evaluating the
        // arguments; a native function is given them unevaluated.
        {"(41 \"v\") (3 \"v\" 5) (7 (v (3 \"v\" 6)) (15 \"v\") (nothing (3 \"v\" 7)) (15 \"v\"))",
         "[undefined,n:5,undefined,n:5]",
         {"v"}},
        {"(41 \"p\") (3 \"p\" (require \"internal.platform\")) (7 (p) (p 1 2) "
         "(2 (15 \"p\") \"getVersion\" (46)))",
         "",
         {}},
        // Missing arguments are undefined; extra ones are evaluated.
        {"(41 \"z\") (3 \"z\" 0) (50 \"f\" (7 \"a\" \"b\") (7 (15 \"a\") (15 \"b\"))) "
         "(7 (f 1) (f 1 2 (3 \"z\" 3)) (f) (15 \"z\"))",
         "[[n:1,undefined],[n:1,n:2],[undefined,undefined],n:3]",
         {"z"}},
        {"(50 \"f\" (7 \"a\" \"b\") 1) (f 1 (3 \"nope\" 2))", "error 2", {}},
        {"(50 \"f\" (7 \"a\" \"b\") (3 \"nope\" (15 \"a\"))) (f 1 2)", "error 2", {}},
        // The function runs as found, whatever its arguments or its body
        // assign to its name.
        {"(50 \"f\" (7 \"a\") (0 (15 \"a\") 1)) "
         "(7 (f (53 (50 \"f\" (7 \"a\") (0 (15 \"a\") 100)) 1)) (f 1))",
         "[n:2,n:101]",
         {}},
        {"(50 \"f\" (7 \"n\") (50 \"f\" (7 \"n\") (26 (15 \"n\") 2)) (0 (15 \"n\") 1)) "
         "(7 (f 1) (f 1))",
         "[n:2,n:2]",
         {}},
        // Parameters keep their values across the calls they make and the
        // calls before them, and closures keep the scope they saw.
        {"(50 \"f\" (7 \"n\") (22 (23 (15 \"n\") 2) (46 (36 (7 (15 \"n\"))))) (41 \"r\") "
         "(3 \"r\" (f (37 (15 \"n\") 1))) (36 (7 (15 \"n\") (15 \"r\")))) (f 4)",
         "[n:4,[n:3,[n:2,[n:1]]]]",
         {}},
        {"(41 \"a\" \"c\") (3 \"a\" (7 3 1 2)) (3 \"c\" (51 \"\" (7 \"p\" \"q\") "
         "(37 (15 \"p\") (15 \"q\")))) (2 (15 \"a\") \"sort\" (46 (15 \"c\"))) (c 10 20) "
         "(c 30 40) (7 (15 \"a\") (c 5 1))",
         "[[n:1,n:2,n:3],n:4]",
         {"a"}},
        {"(50 \"mk\" (7 \"n\") (36 (51 \"\" (7) (15 \"n\")))) (41 \"g\" \"h\") (3 \"g\" (mk 1)) "
         "(3 \"h\" (mk 2)) (7 (g) (h) (mk 3))",
         "",
         {}},
        {"(50 \"f\" (7 \"n\") (3 \"n\" (0 (15 \"n\") 1)) (15 \"n\")) (41 \"k\") (3 \"k\" 5) "
         "(7 (f (15 \"k\")) (f (15 \"k\")) (15 \"k\"))",
         "[n:6,n:6,n:5]",
         {"k"}},
        // A parameter read after its call's scope gained names, and functions
        // of one definition with other parameters.
        {"(50 \"f\" (7 \"a\") (41 \"b1\" \"b2\" \"b3\" \"b4\" \"b5\" \"b6\" \"b7\" \"b8\" "
         "\"b9\" \"b10\" \"b11\" \"b12\" \"b13\" \"b14\" \"b15\" \"b16\" \"b17\" \"b18\") "
         "(3 \"a\" (0 (15 \"a\") 10)) (3 \"b1\" (15 \"a\")) (0 (15 \"a\") (15 \"b1\"))) "
         "(7 (f 1) (f 2))",
         "[n:22,n:24]",
         {}},
        {"(41 \"a\") (3 \"a\" 100) (50 \"mk\" (7 \"ps\") (36 (51 \"\" (15 \"ps\") (15 \"a\")))) "
         "(41 \"f\" \"g\") (3 \"f\" (mk (7 \"a\"))) (3 \"g\" (mk (7 \"b\"))) "
         "(7 (f 1) (g 2) (f 3))",
         "[n:1,n:100,n:3]",
         {}},
        // Names beyond the first parameters, and names of the scopes around,
        // read and written from calls.
        {"(41 \"i\") (3 \"i\" 99) "
         "(50 \"f\" (7 \"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"h\" \"i\") "
         "(7 (15 \"h\") (15 \"i\") (3 \"i\" (0 (15 \"i\") 1)) (i))) "
         "(7 (f 1 2 3 4 5 6 7 8 9) (f 1 2 3 4 5 6 7 8 (15 \"f\")) (15 \"i\"))",
         "",
         {"i"}},
        {"(41 \"s\") (52 \"c\" 1) (3 \"s\" 0) "
         "(50 \"r\" (7 \"n\") (3 \"s\" (0 (15 \"s\") (15 \"n\"))) "
         "(3 \"c\" (15 \"n\")) (22 (19 (15 \"n\") 0) (46 (r (37 (15 \"n\") 1)))) "
         "(7 (15 \"s\") (15 \"c\"))) (7 (r 4) (r 2) (15 \"s\"))",
         "",
         {"s", "c"}},
        {"(41 \"x\") (3 \"x\" 1) (50 \"f\" (7 \"n\") (3 \"x\" (0 (15 \"x\") (15 \"n\"))) "
         "(41 \"x\") (3 \"x\" (15 \"n\")) (15 \"x\")) (7 (f 5) (f 6) (15 \"x\"))",
         "",
         {"x"}},
        // A name that no longer holds a function, called where a value was
        // computed before.
        {"(50 \"f\" (7 \"i\") (7 (3 \"i\" (0 \"x\" 1)) (15 \"i\") (i) (nothing))) (f (15 \"f\"))",
         "[s:x1,s:x1,undefined,undefined]",
         {}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
}

// The budget runs out at every step of a call and of its body's return.
TEST(ScriptEvaluationOutcomeTest, BudgetRunsOutInCallsAtTheSameStep) {
    const std::string f =
        "(50 \"f\" (7 \"a\" \"b\") (41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) "
        "false (46 (22 (19 (15 \"i\") (15 \"b\")) (46 (36 (0 (15 \"a\") (15 \"i\")))))))) ";
    expectPinnedAfterEveryPadding(f,
                                  "(41 \"t\") (3 \"t\" 0) "
                                  "(42 true (3 \"t\" (0 (15 \"t\") (f (25 (15 \"t\") 7) 2))) "
                                  "false (46))",
                                  70, "error 18", {"t"});
}

// Calls nested in arguments reach the depth bound at the same level.
TEST(ScriptEvaluationOutcomeTest, CallsInArgumentsReachTheDepthBoundAtTheSameLevel) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 6; ++i) expression = "(g " + expression + " 1)";
    auto program = [&](int calls) {
        return "(50 \"g\" (7 \"a\" \"b\") (0 (15 \"a\") (15 \"b\"))) "
               "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (36 (23 " +
               expression +
               " 0))) (46 (36 (r (37 (15 \"n\") 1)))))) "
               "(41 \"t\") (3 \"t\" 0) (3 \"t\" (0 (15 \"t\") (r " +
               std::to_string(calls) + ")))";
    };
    expectPinned({program(60), "n:0", {"t"}});
    for (int calls = 90; calls < 100; ++calls) expectPinned({program(calls), "", {"t"}});
    expectPinned({program(110), "error 19", {"t"}});
}

// Blocks that declare run in a scope of their own, whatever leaves them;
// sequences give their last value and fail on a control value.
TEST(ScriptEvaluationOutcomeTest, BlocksAndSequencesKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"x\" \"s\") (3 \"x\" 1) (3 \"s\" 0) "
         "(42 (23 (15 \"s\") 3) (3 \"s\" (0 (15 \"s\") 1)) "
         "false (46 (53 (41 \"x\") (3 \"x\" (15 \"s\")) (22 (20 (15 \"x\") 1) (46 (6))) "
         "(3 \"s\" (0 (15 \"s\") (15 \"x\")))))) (7 (15 \"x\") (15 \"s\"))",
         "[n:1,n:5]",
         {"x", "s"}},
        {"(50 \"f\" (7) (53 (52 \"c\" 5) (36 (15 \"c\")))) (7 (f) (15 \"c\"))",
         "[n:5,undefined]",
         {}},
        {"(41 \"x\") (7 (13 (3 \"x\" 2) (0 (15 \"x\") 1)) (13 1))", "[n:3,n:1]", {"x"}},
        {"(42 true (44) false (46 (13 1 (4))))", "", {}},
        {"(13)", "", {}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
}

// Loops on numbers read and write number elements of arrays; where an
// element is something else the step goes back to the machine with the
// values its operands already hold, and the budget runs out at each step.
TEST(ScriptEvaluationOutcomeTest, NumberElementsInLoopsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 2 \"x\" 4)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") "
         "(0 (26 (15 \"i\") 2) (16 (15 \"a\") (15 \"i\"))))))) (15 \"s\")",
         "s:54x10",
         {"a", "i"}},
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 2 3)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 40) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") "
         "(16 (15 \"a\") (25 (15 \"i\") 5)))) (43 (15 \"a\") (25 (15 \"i\") 4) (15 \"i\")))) "
         "(7 (15 \"s\") (15 \"a\"))",
         "",
         {"i"}},
        {"(41 \"a\" \"i\") (3 \"a\" (7 1 2 3)) (3 \"i\" 0) "
         "(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (43 (15 \"a\") (37 (15 \"i\") 0.5) (15 \"i\")) (43 (15 \"a\") (26 (15 \"i\") 2) 7))) "
         "(15 \"a\")",
         "",
         {"i"}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
    const std::string elements =
        "(41 \"a\" \"i\") (3 \"a\" (7 0 1 2 3 4 5 6 7 8 9)) (3 \"i\" 0) "
        "(42 (23 (15 \"i\") 1000000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (43 (15 \"a\") (25 (15 \"i\") 10) (0 (16 (15 \"a\") (25 (15 \"i\") 3)) (15 \"i\")))))";
    expectPinnedAfterEveryPadding("", elements, 30, "error 18", {"i"});
    // An array read into a register before its index is computed.
    expectPinned(
        {"(41 \"a\" \"i\" \"s\") (3 \"a\" (7 1 \"x\" 3)) (3 \"i\" 0) (3 \"s\" 0) "
         "(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" "
         "(0 (15 \"s\") (16 (15 \"a\") (25 (15 \"i\") 3)))))) (15 \"s\")",
         "s:1x31",
         {"i"}});
}

}  // namespace

// Method calls: target, name and argument list evaluated in order, the
// list read in place when it is a literal, and each kind error.
TEST(ScriptEvaluationOutcomeTest, MethodCallsKeepTheirOutcomes) {
    const ProgramCase cases[] = {
        {"(41 \"a\" \"l\") (3 \"a\" (7 1 2)) (3 \"l\" (46 (0 4 4) 9)) "
         "(7 (2 (15 \"a\") \"push\" (46 3 (0 1 3))) (2 (15 \"a\") (0 \"pu\" \"sh\") (7 5)) "
         "(2 (15 \"a\") \"push\" (15 \"l\")) (16 (15 \"a\") \"length\"))",
         "",
         {"a"}},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") 5 (46))", "", {}},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") \"push\" 5)", "", {}},
        {"(2 (45) \"x\" (46))", "", {}},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") (3 \"zz\" 1) (46))", "error 2", {}},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (3 \"zz\" 1) \"push\" (46 (3 \"a\" 2)))", "error 2",
         {"a"}},
        {"(41 \"a\") (3 \"a\" (7 1)) (2 (15 \"a\") \"push\" (46 (3 \"zz\" 1)))", "error 2",
         {"a"}},
        {"(41 \"a\" \"b\") (3 \"a\" (7 1)) (3 \"b\" (7 2)) "
         "(7 (2 (15 \"a\") \"concat\" (46 (3 \"a\" (15 \"b\")))) (15 \"a\"))",
         "",
         {"a", "b"}},
        {"(7 (2 5 \"toString\" (46)) (2 \"abc\" \"charAt\" (46 1)))", "", {}},
        {"(50 \"f\" (7 \"s\") (36 (2 (15 \"s\") \"toUpperCase\" (46)))) "
         "(7 (f \"ab\") (2 (7 3 1 2) \"sort\" (46)))",
         "",
         {}},
    };
    for (const ProgramCase& c : cases) expectPinned(c);
    expectPinnedAfterEveryPadding("(41 \"t\" \"s\") (3 \"s\" \"abc\") (3 \"t\" 0) ",
                                  "(42 true (3 \"t\" (0 (0 (15 \"t\") 1) (2 (15 \"s\") \"indexOf\" "
                                  "(46 (2 (15 \"s\") \"charAt\" (46 (25 (15 \"t\") 3))))))) "
                                  "false (46))",
                                  30, "error 18", {"t"});
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 4; ++i)
        expression = "(2 \"xyz\" \"indexOf\" (46 (2 \"xyz\" \"charAt\" (46 " + expression + "))))";
    expectPinnedDepthBound(expression, 85, 100);
}
