// Builds a random tree of runtime entities from the input and runs it as a
// program, then as an event-editing program over one event. Every run must
// end, without a crash, within the runtime's budget and bounds. Besides
// random statements the tree holds sorts with comparators that keep state
// (answering inconsistently, changing the array, failing) and loops that
// grow deep chains of arrays and maps, and functions a map holds called
// as its methods. Last, a loop of number statements
// (arithmetic, elements, entries, branches, switches) built from the same
// input runs with a budget the input chooses, texts and type checks among
// its numbers now and then; then a second such loop that also computes on
// truths (negations, logical and and or, choices, continues, loops that
// run their body first), and a third that also leaves breaks and continues
// as values in names and elements and reads and writes a map's entries by
// a key a name holds, and a fourth that also calls a closure over the
// loop's names, made before the loop and again in it. Every program runs
// with the evaluator's shortcuts (several evaluations counted at once,
// loops on numbers run unboxed) and without them: both must give the same
// result, error and instruction count, and the loops the same names where
// they end or stop. The loops alone are fuzzed faster by LoopFuzz.cpp.
//
// The clock is off wherever runs are compared, so that only the budget and
// the bounds end them: a run that ends with the budget (18) or the memory
// bound (20) is judged like any other. The random program runs twice and
// must end alike both times, and once every runtime is gone no byte a
// program made is still counted.

#include <cstdint>
#include <vector>

#include "services/script/APMPEventEditing.h"
#include "services/script/fuzz/ProgramBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<std::shared_ptr<APMPBRuntimeEntity>> statements;
    while (!in.empty() && statements.size() < 64) statements.push_back(build(in, 0));

    const std::int64_t liveBefore = APMPLiveBytes();
    Outcome first = runWithoutClock(statements, false, true);
    expectAlike("the same program", first, runWithoutClock(statements, false, true));
    expectAlike("with shortcuts, then one by one", first, runWithoutClock(statements, false, false));
    {
        APMPEventEditing editing;
        editing.runtime().initScope()->context().timeLimitNanoseconds = kFuzzEventNanoseconds;
        auto program = APMPBProgram::make();
        std::vector<APMPBObject> entities(statements.begin(), statements.end());
        if (!entities.empty()) APMPBSetArray(program.get(), 0, entities);
        APMPErrorSlot error;
        editing.loadProgram(*program, error);
        for (int i = 0; i < 2; ++i) {
            APMPErrorSlot eventError;
            editing.handleEvent(APMPEvent("e", 1, Dictionary{{"p", Value(1)}}), eventError);
        }
    }
    runLoops(data, size);
    expectNothingHeld(liveBefore);
    return 0;
}
