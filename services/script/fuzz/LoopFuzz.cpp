// Runs only the loops EvaluatorFuzz.cpp builds from its input last, each
// with the evaluator's shortcuts and without them. A loop runs within a
// budget of at most 4,096 evaluations, so this target tries inputs many
// times faster than the one that also runs a random program to a quarter
// of the whole budget: the loops on numbers, a second way of running the
// same steps, are where the two ways can disagree.

#include <cstdint>

#include "services/script/fuzz/ProgramBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::int64_t liveBefore = APMPLiveBytes();
    runLoops(data, size);
    expectNothingHeld(liveBefore);
    return 0;
}
