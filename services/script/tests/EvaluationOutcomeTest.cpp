// Programs whose outcome pins the evaluator: their results, errors,
// instruction counts and variables afterwards, across loops, branches,
// calls, element and entry access, the budget running out at every step
// and the depth bound at every level. The programs written out are in
// EvaluationPrograms.inc, by test; each outcome is in
// EvaluationOutcomes.inc, by test and call in order.

#include <algorithm>
#include <functional>
#include <iterator>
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
    script_test::Runtime runtime;
    // Outcomes at the depth bound are pinned for a bound of 300 levels,
    // which keeps the programs that reach it small.
    runtime.initScope()->context().depthLimit = 300;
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

std::string currentTest() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Which run of the current test comes next: from the first at each start
// of a test, so that repeated tests find their outcomes again.
int gCall = 0;

// Each test runs every outcome pinned for it, no more and no fewer.
class ScriptEvaluationOutcomeTest : public ::testing::Test {
  protected:
    void SetUp() override { gCall = 0; }
    void TearDown() override {
        std::string test = currentTest();
        auto pinned = std::count_if(std::begin(kPinned), std::end(kPinned),
                                    [&](const Pinned& p) { return p.test == test; });
        EXPECT_EQ(gCall, pinned) << "outcomes pinned for " << test << " that it did not run";
    }
};

// The outcome pinned for the next run of the current test.
const Pinned* nextPinned() {
    std::string test = currentTest();
    int& call = gCall;
    for (const Pinned& pinned : kPinned)
        if (pinned.test == test && pinned.call == call) {
            ++call;
            return &pinned;
        }
    return nullptr;
}

// With `paddings`, the program runs that many times, after 0, 1, …
// literals (and what stands `before` them), so that a budget running out
// inside it does so at each step of an iteration in turn.
struct ProgramCase {
    std::string program;
    std::string expected;
    std::vector<std::string> variables;
    int paddings = 0;
    std::string before = {};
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
    for (int padding = 0; padding < std::max(c.paddings, 1); ++padding) {
        std::string program = c.before;
        for (int i = 0; i < padding; ++i) program += "1 ";
        program += c.program;
        expectPinned(script_test::program(program), c.expected, c.variables, program);
    }
}

// A loop over the array "a" summing its elements into "s" and counting in
// "t" twice an iteration.
const std::string kSumOf =
    "(41 \"i\" \"s\" \"t\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 0) "
    "(42 (23 (15 \"i\") (16 (15 \"a\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false "
    "(46 (3 \"t\" (0 (15 \"t\") 1)) (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))) "
    "(3 \"t\" (0 (15 \"t\") 1)))) (7 (15 \"s\") (15 \"t\") (15 \"i\"))";

struct ProgramGroup {
    const char* test;
    std::vector<ProgramCase> cases;
};

const ProgramGroup kPrograms[] = {
#include "services/script/tests/EvaluationPrograms.inc"
};

// The programs written out for the current test, in order.
void expectPinnedPrograms() {
    std::string test = currentTest();
    const ProgramGroup* group = nullptr;
    for (const ProgramGroup& candidate : kPrograms)
        if (candidate.test == test) group = &candidate;
    ASSERT_NE(group, nullptr) << test;
    for (const ProgramCase& c : group->cases) expectPinned(c);
}

// A recursion `calls` deep evaluating `expression` of its argument at every
// level, its branches blocks that return (or, without `blocks`, the
// returns themselves), after `before`.
std::string recursion(const std::string& expression, int calls, bool blocks = true,
                      const std::string& before = "") {
    auto branch = [&](const std::string& value) {
        return blocks ? "(46 (36 " + value + "))" : "(36 " + value + ")";
    };
    return before + "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) " +
           branch("(23 " + expression + " 0)") + " " + branch("(r (37 (15 \"n\") 1))") +
           ")) (41 \"t\") (3 \"t\" 0) (3 \"t\" (0 (15 \"t\") (r " + std::to_string(calls) + ")))";
}

// The recursion `program` makes of a number of calls: `fits` calls succeed,
// each number of calls from `first` to `last` ends as pinned, and `fails`
// calls pass the depth bound.
struct DepthBound {
    int fits, first, last, fails;
};
void expectPinnedNearTheDepthBound(const std::function<std::string(int)>& program,
                                   DepthBound bound) {
    expectPinned({program(bound.fits), "n:0", {"t"}});
    for (int calls = bound.first; calls <= bound.last; ++calls)
        expectPinned({program(calls), "", {"t"}});
    expectPinned({program(bound.fails), "error 19", {"t"}});
}

// Every number of calls from `fits` to `fails` in turn.
void expectPinnedDepthBound(const std::string& expression, int fits, int fails) {
    expectPinnedNearTheDepthBound([&](int calls) { return recursion(expression, calls); },
                                  {fits, fits + 1, fails - 1, fails});
}

// The recursion `program` makes of a number of calls behind 0 to 4 blocks:
// `fits` calls behind none give `fitResult`, 100 behind 4 pass the depth
// bound, and each number from `first` to `last` behind each number of
// blocks ends as pinned.
void expectPinnedBehindBlocks(const std::function<std::string(int, int)>& program, int fits,
                              const std::string& fitResult, int first, int last) {
    expectPinned({program(fits, 0), fitResult, {}});
    expectPinned({program(100, 4), "error 19", {}});
    for (int blocks = 0; blocks <= 4; ++blocks)
        for (int calls = first; calls <= last; ++calls)
            expectPinned({program(calls, blocks), "", {}});
}

TEST_F(ScriptEvaluationOutcomeTest, ProgramsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Loops that compute numbers in variables, among constants, copies, strings,
// undefined and undeclared names.
TEST_F(ScriptEvaluationOutcomeTest, NumberLoopsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Loops over array elements and map entries whose values change kind in the
// body, the condition or a three-part loop, after branches that counted.
TEST_F(ScriptEvaluationOutcomeTest, LoopsOverElementsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Branches and switches on numbers inside loops: every way through them,
// and malformed ones failing.
TEST_F(ScriptEvaluationOutcomeTest, LoopsWithBranchesKeepTheirOutcomes) {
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
    expectPinnedPrograms();
}

// The budget runs out at every position within an iteration of a loop over
// numbers, and of one whose first iterations still fit.
TEST_F(ScriptEvaluationOutcomeTest, BudgetRunsOutInNumberLoopsAtTheSameStep) {
    expectPinnedPrograms();
}

// The budget runs out at every position within a loop iteration in turn.
TEST_F(ScriptEvaluationOutcomeTest, BudgetRunsOutAtTheSameStep) {
    expectPinnedPrograms();
}

// Element and property reads and writes: as operands and for their effect,
// numbers rewritten in place only where nothing else holds them, and every
// way they fail.
TEST_F(ScriptEvaluationOutcomeTest, PropertyReadsAndWritesKeepTheirOutcomes) {
    expectPinnedPrograms();
    // Reads and writes nested in a recursion meet the depth bound at the same level.
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 4; ++i) expression = "(16 (7 (43 (7) 0 " + expression + ")) 0)";
    expectPinnedDepthBound(expression, 70, 100);
}

// Deep recursion reaches the depth bound at every level of an expression.
TEST_F(ScriptEvaluationOutcomeTest, DepthRunsOutAtTheSameLevel) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 12; ++i) expression = "(0 " + expression + " 1)";
    expectPinnedDepthBound(expression, 85, 104);
}

// An if whose chosen branch is a return ends the call with its value: near
// the depth bound, with the budget running out at every step of a call, and
// beside branches that do not return.
TEST_F(ScriptEvaluationOutcomeTest, ReturningBranchesKeepTheirOutcomes) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 12; ++i) expression = "(0 " + expression + " 1)";
    expectPinnedNearTheDepthBound([&](int calls) { return recursion(expression, calls, false); },
                                  {80, 81, 109, 150});
    const std::string fib =
        "(50 \"fib\" (7 \"n\") (22 (23 (15 \"n\") 2) (36 (15 \"n\"))) "
        "(36 (0 (fib (37 (15 \"n\") 1)) (fib (37 (15 \"n\") 2))))) ";
    expectPinned({fib + "(fib 12)", "n:144", {}});
    // An iteration counts 26 instructions.
    expectPinned({"(41 \"t\") (3 \"t\" 0) (42 true (3 \"t\" (0 (15 \"t\") (fib 2))) false (46))",
                  "error 18",
                  {"t"},
                  28,
                  fib});
    expectPinnedPrograms();
}

// Conditions of branches and loops made of ands, ors and negations, of
// numbers, texts and undefined: their results and counts, the budget
// running out at every step of an iteration, and a chain nested up to the
// depth bound.
TEST_F(ScriptEvaluationOutcomeTest, LogicalConditionsKeepTheirOutcomes) {
    std::string chain = "(15 \"n\")";
    const char* const links[] = {"(28 ", "(30 ", "(1 "};
    const char* const ends[] = {")", " 0)", " 1)"};
    for (int i = 0; i < 24; ++i) chain = links[i % 3] + chain + ends[i % 3];
    for (int calls = 1; calls <= 120; ++calls)
        expectPinned({"(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (36 (39 " + chain +
                          " 1 2))) (46 (36 (r (37 (15 \"n\") 1)))))) (r " +
                          std::to_string(calls) + ")",
                      "",
                      {}});
    expectPinnedPrograms();
}

// A loop whose names are resolved at the top runs again at every depth
// near the bound, in the same scope.
TEST_F(ScriptEvaluationOutcomeTest, ResolvedLoopsNearTheDepthBoundKeepTheirOutcomes) {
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
TEST_F(ScriptEvaluationOutcomeTest, CommandsRunForTheirEffectReachTheDepthBoundAtTheSameLevel) {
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
        expectPinnedBehindBlocks(program, 88, shallowResult, 89, 99);
    }
}

// A loop run at every depth near the bound, behind 0 to 4 blocks.
TEST_F(ScriptEvaluationOutcomeTest, LoopsNearTheDepthBoundKeepTheirOutcomes) {
    auto program = [](int calls, int blocks) {
        std::string loop =
            "(42 (23 (15 \"k\") 3) (3 \"k\" (0 (15 \"k\") 1)) false "
            "(46 (3 \"k\" (26 (15 \"k\") 1))))";
        for (int i = 0; i < blocks; ++i) loop = "(53 " + loop + ")";
        return "(50 \"r\" (7 \"n\") (22 (23 (15 \"n\") 1) (46 (41 \"k\") (3 \"k\" 0) " + loop +
               " (36 (15 \"k\"))) (46 (36 (r (37 (15 \"n\") 1)))))) (r " + std::to_string(calls) +
               ")";
    };
    expectPinnedBehindBlocks(program, 92, "n:3", 92, 100);
}

// Loops on numbers take only what they can hold (a truth and a number met
// in one register, a value held in a register around the loop, control
// values passing through a switch to the loop), and statements compiled in
// place count as their commands do, the budget running out at each step.
TEST_F(ScriptEvaluationOutcomeTest, StatementsInLoopsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Loops over keys and items: a scope of each iteration's own wherever
// anything could tell (a closure keeping it, a name declared in it), names
// bound immutably, every way out, and the budget running out at each step.
TEST_F(ScriptEvaluationOutcomeTest, EntryLoopsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Calls by name: the function found before its arguments are evaluated,
// parameters bound and kept between calls, and the ways a body ends.
TEST_F(ScriptEvaluationOutcomeTest, CallsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// The budget runs out at every step of a call and of its body's return.
TEST_F(ScriptEvaluationOutcomeTest, BudgetRunsOutInCallsAtTheSameStep) {
    expectPinnedPrograms();
}

// Calls nested in arguments reach the depth bound at the same level.
TEST_F(ScriptEvaluationOutcomeTest, CallsInArgumentsReachTheDepthBoundAtTheSameLevel) {
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 6; ++i) expression = "(g " + expression + " 1)";
    const std::string g = "(50 \"g\" (7 \"a\" \"b\") (0 (15 \"a\") (15 \"b\"))) ";
    expectPinnedNearTheDepthBound([&](int calls) { return recursion(expression, calls, true, g); },
                                  {60, 90, 99, 110});
}

// Blocks that declare run in a scope of their own, whatever leaves them;
// sequences give their last value and fail on a control value.
TEST_F(ScriptEvaluationOutcomeTest, BlocksAndSequencesKeepTheirOutcomes) {
    expectPinnedPrograms();
}

// Loops on numbers read and write number elements of arrays; where an
// element is something else the step goes back to the machine with the
// values its operands already hold, and the budget runs out at each step.
TEST_F(ScriptEvaluationOutcomeTest, NumberElementsInLoopsKeepTheirOutcomes) {
    expectPinnedPrograms();
}

}  // namespace

// Method calls: target, name and argument list evaluated in order, the
// list read in place when it is a literal, and each kind error.
TEST_F(ScriptEvaluationOutcomeTest, MethodCallsKeepTheirOutcomes) {
    expectPinnedPrograms();
    std::string expression = "(15 \"n\")";
    for (int i = 0; i < 4; ++i)
        expression = "(2 \"xyz\" \"indexOf\" (46 (2 \"xyz\" \"charAt\" (46 " + expression + "))))";
    expectPinnedDepthBound(expression, 85, 100);
}
