// Small programs run in this runtime and, in the same process, the same
// programs in the Duktape engine as the baseline; prints the ratios.

#include <benchmark/benchmark.h>
#include <duktape.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/script/APMPRuntime.h"
#include "services/script/tests/ScriptTestSupport.h"

namespace {

#include "services/script/bench/ScriptPrograms.inc"

void runHere(benchmark::State& state, const Program& program) {
    APMPRuntime runtime;
    APMPErrorSlot error;
    APMPValueList statements;
    for (const auto& entity : script_test::program(program.entities))
        statements.push_back(
            APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error));
    std::string result;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        runtime.resetInstructionCount();
        APMPValueRef value = runtime.executeValues(statements, error);
        if (error) {
            state.SkipWithError(("script error " + std::to_string(error->code)).c_str());
            return;
        }
        result = APMPUTF8(value->stringValueOrError(error));
        // What runs left in cycles goes every few runs, as a host has it go
        // after each event, else records linked both ways reach the memory
        // bound after some hundreds of runs. Timed, as Duktape's collection
        // is; a pause of the timing around it would cost more than it.
        if (++runs % 16 == 0) {
            value.reset();
            runtime.releaseUnreachable({});
        }
    }
    if (program.expected && result != program.expected)
        state.SkipWithError(("unexpected result " + result).c_str());
    state.SetLabel(result);
}

void runDuktape(benchmark::State& state, const Program& program) {
    duk_context* ctx = duk_create_heap_default();
    if (duk_peval_string(ctx, program.javascript) != 0) {
        state.SkipWithError(duk_safe_to_string(ctx, -1));
        duk_destroy_heap(ctx);
        return;
    }
    duk_pop(ctx);
    std::string result;
    for (auto _ : state) {
        duk_get_global_string(ctx, "run");
        if (duk_pcall(ctx, 0) != 0) {
            state.SkipWithError(duk_safe_to_string(ctx, -1));
            break;
        }
        result = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
    }
    duk_destroy_heap(ctx);
    if (program.expected && result != program.expected)
        state.SkipWithError(("unexpected result " + result).c_str());
    state.SetLabel(result);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string name = run.benchmark_name();
            if (!run.error_occurred)
                cpuTimes[name] = run.GetAdjustedCPUTime();
            else
                failed.insert(name.substr(name.find('_', 3) + 1));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTimes;
    // The programs a run of either engine failed, by name.
    std::set<std::string> failed;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Program& program : kPrograms) {
        benchmark::RegisterBenchmark((std::string("BM_Script_") + program.name).c_str(),
                                     [&program](benchmark::State& s) { runHere(s, program); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Duktape_") + program.name).c_str(),
                                     [&program](benchmark::State& s) { runDuktape(s, program); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With repetitions, the medians; otherwise the single runs.
    auto timeOf = [&](const std::string& name) {
        auto median = reporter.cpuTimes.find(name + "_median");
        return median != reporter.cpuTimes.end() ? median : reporter.cpuTimes.find(name);
    };
    double logSum = 0;
    int measured = 0;
    double slowest = 0;
    for (const Program& program : kPrograms) {
        auto here = timeOf(std::string("BM_Script_") + program.name);
        auto duk = timeOf(std::string("BM_Duktape_") + program.name);
        const bool neither = here == reporter.cpuTimes.end() && duk == reporter.cpuTimes.end();
        if (neither && !reporter.failed.count(program.name)) continue;  // filtered out
        if (here == reporter.cpuTimes.end() || duk == reporter.cpuTimes.end() || duk->second <= 0) {
            std::printf("%s: not measured (an error above)\n", program.name);
            continue;
        }
        double ratio = here->second / duk->second;
        logSum += std::log(ratio);
        ++measured;
        slowest = std::max(slowest, ratio);
        std::printf("%s: this runtime / Duktape = %.2fx CPU time (goal: at most 1x)\n",
                    program.name, ratio);
    }
    if (measured > 0)
        std::printf("Geometric mean of %d shapes: %.2fx (goal: at most 0.5x); slowest %.2fx\n",
                    measured, std::exp(logSum / measured), slowest);
    benchmark::Shutdown();
    return 0;
}
