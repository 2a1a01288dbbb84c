// Every program the benchmark times gives the result it is timed for, and
// stops where counting one by one stops: the benchmark's shapes are the
// widest set of ordinary programs at hand, so the shortcuts that make them
// fast are checked on all of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "services/script/APMPRuntime.h"
#include "services/script/tests/ScriptTestSupport.h"

namespace {

#include "services/script/bench/ScriptPrograms.inc"

// The checkpoints at which a run looks at its clock and depth come every
// this many evaluations; shortcuts that count several at once must stop at
// the same evaluation around them as anywhere else.
constexpr std::int64_t kCheckInterval = 16384;

// The result as the benchmark reads it.
std::string resultOf(const script_test::Entities& entities) {
    script_test::Runtime runtime;
    APMPErrorSlot error;
    APMPValueRef value = runtime.executeStatements(entities, error);
    if (error) return "error " + std::to_string(error->code);
    std::string text = APMPUTF8(value->stringValueOrError(error));
    return error ? "error " + std::to_string(error->code) : text;
}

// The budgets a program is stopped at: where it ends and one before, half
// way, and around the first two checkpoints it passes and its last.
std::vector<std::int64_t> budgetsFor(std::int64_t total) {
    std::vector<std::int64_t> budgets = {total, total - 1, total / 2};
    for (std::int64_t at = kCheckInterval; at < total; at += kCheckInterval)
        if (at == kCheckInterval || at == 2 * kCheckInterval || at + kCheckInterval >= total)
            for (std::int64_t budget : {at - 1, at, at + 1}) budgets.push_back(budget);
    std::erase_if(budgets, [](std::int64_t budget) { return budget < 1; });
    return budgets;
}

class ScriptBenchmarkProgramsTest : public ::testing::TestWithParam<int> {
  protected:
    void TearDown() override { APMPEvaluator::setShortcutsEnabled(true); }
};
constexpr int kParts = 4;

TEST_P(ScriptBenchmarkProgramsTest, GiveTheirResultsAndStopAlikeWithAndWithoutShortcuts) {
    int index = 0;
    for (const Program& program : kPrograms) {
        if (index++ % kParts != GetParam()) continue;
        SCOPED_TRACE(program.name);
        const script_test::Entities entities = script_test::program(program.entities);
        APMPEvaluator::setShortcutsEnabled(true);
        EXPECT_EQ(resultOf(entities), program.expected);

        // How many evaluations the whole run counts, read off its outcome.
        const std::string whole = script_test::outcome(entities, APMPRunContext::kInstructionLimit);
        const std::size_t after = whole.find(" after ");
        ASSERT_NE(after, std::string::npos) << whole;
        const std::int64_t total = std::stoll(whole.substr(after + 7));
        for (std::int64_t budget : budgetsFor(total)) {
            APMPEvaluator::setShortcutsEnabled(false);
            const std::string oneByOne = script_test::outcome(entities, budget);
            APMPEvaluator::setShortcutsEnabled(true);
            EXPECT_EQ(script_test::outcome(entities, budget), oneByOne) << "budget " << budget;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, ScriptBenchmarkProgramsTest, ::testing::Range(0, kParts));

}  // namespace
