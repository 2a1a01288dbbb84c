// Small programs run in this runtime and, in the same process, the same
// programs in the Duktape engine as the baseline; prints the ratios.

#include <benchmark/benchmark.h>
#include <duktape.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/script/APMPRuntime.h"
#include "services/script/tests/ScriptTestSupport.h"

namespace {

#include "services/script/bench/ScriptPrograms.inc"

// One engine set up for a program, making one run at a time and keeping its
// result; `failure` says why a run failed.
class HereEngine {
  public:
    explicit HereEngine(const Program& program) {
        for (const auto& entity : script_test::program(program.entities))
            statements_.push_back(
                APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error_));
    }
    bool run() {
        runtime_.resetInstructionCount();
        APMPValueRef value = runtime_.executeValues(statements_, error_);
        if (error_) {
            failure = "script error " + std::to_string(error_->code);
            return false;
        }
        result = APMPUTF8(value->stringValueOrError(error_));
        // What runs left in cycles goes every few runs, as a host has it go
        // after each event, else records linked both ways reach the memory
        // bound after some hundreds of runs. Timed, as Duktape's collection
        // is; a pause of the timing around it would cost more than it.
        if (++runs_ % 16 == 0) {
            value.reset();
            runtime_.releaseUnreachable({});
        }
        return true;
    }
    std::string result, failure;

  private:
    APMPRuntime runtime_;
    APMPErrorSlot error_;
    APMPValueList statements_;
    std::uint64_t runs_ = 0;
};

class DuktapeEngine {
  public:
    explicit DuktapeEngine(const Program& program) : ctx_(duk_create_heap_default()) {
        if (duk_peval_string(ctx_, program.javascript) != 0) {
            failure = duk_safe_to_string(ctx_, -1);
            loaded_ = false;
        }
        duk_pop(ctx_);
    }
    ~DuktapeEngine() { duk_destroy_heap(ctx_); }
    DuktapeEngine(const DuktapeEngine&) = delete;
    DuktapeEngine& operator=(const DuktapeEngine&) = delete;
    bool run() {
        if (!loaded_) return false;
        duk_get_global_string(ctx_, "run");
        const bool ran = duk_pcall(ctx_, 0) == 0;
        (ran ? result : failure) = duk_safe_to_string(ctx_, -1);
        duk_pop(ctx_);
        return ran;
    }
    std::string result, failure;

  private:
    duk_context* ctx_;
    bool loaded_ = true;
};

// The engine's result, or an error when it is not the one both must give.
template <class Engine>
void reportResult(benchmark::State& state, const Program& program, const Engine& engine) {
    if (program.expected && engine.result != program.expected)
        state.SkipWithError(("unexpected result " + engine.result).c_str());
    state.SetLabel(engine.result);
}

template <class Engine>
void runAlone(benchmark::State& state, const Program& program) {
    Engine engine(program);
    for (auto _ : state) {
        if (!engine.run()) {
            state.SkipWithError(engine.failure.c_str());
            return;
        }
    }
    reportResult(state, program, engine);
}

double threadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Processor time a run of `runs` takes, on average; 0 when one failed.
template <class Engine>
double secondsPerRun(Engine& engine, std::uint64_t runs) {
    const double began = threadSeconds();
    for (std::uint64_t i = 0; i < runs; ++i)
        if (!engine.run()) return 0;
    return (threadSeconds() - began) / static_cast<double>(runs);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both engines in turns within one benchmark: each iteration is a round in
// which each runs the program for about 2 ms of processor time, the first to
// go changing every round. A machine whose speed changes from minute to
// minute then slows both alike, which two benchmarks run apart do not
// promise. The ratio is the median of the rounds' ratios; `spread`, the
// rounds' interquartile range against it, says how far to trust it.
void runPaired(benchmark::State& state, const Program& program) {
    HereEngine here(program);
    DuktapeEngine duk(program);
    constexpr double kRoundSeconds = 0.002;
    constexpr std::uint64_t kWarmUpRuns = 32;
    constexpr double kWarmUpSeconds = 0.05;
    // Runs before the rounds, as many as the separate benchmarks' first
    // iterations make: the first compiles, the next ones find names, settle
    // which steps run fast, and grow the heap to what later runs reuse.
    // They also give each side's batch: about kRoundSeconds of runs.
    auto warmUp = [&](auto& engine) -> std::uint64_t {
        std::uint64_t runs = 0;
        const double began = threadSeconds();
        double spent = 0;
        for (; runs < kWarmUpRuns || spent < kWarmUpSeconds; ++runs) {
            if (!engine.run()) return 0;
            spent = threadSeconds() - began;
        }
        const double once = spent / static_cast<double>(runs);
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kRoundSeconds / once));
    };
    const std::uint64_t hereRuns = warmUp(here), dukRuns = warmUp(duk);
    if (!hereRuns || !dukRuns) {
        state.SkipWithError((here.failure.empty() ? duk.failure : here.failure).c_str());
        return;
    }
    std::vector<double> ratios, hereTimes, dukTimes;
    for (auto _ : state) {
        double hereTime, dukTime;
        if (ratios.size() % 2) {
            dukTime = secondsPerRun(duk, dukRuns);
            hereTime = secondsPerRun(here, hereRuns);
        } else {
            hereTime = secondsPerRun(here, hereRuns);
            dukTime = secondsPerRun(duk, dukRuns);
        }
        if (hereTime <= 0 || dukTime <= 0) break;
        ratios.push_back(hereTime / dukTime);
        hereTimes.push_back(hereTime);
        dukTimes.push_back(dukTime);
    }
    if (ratios.empty()) {
        state.SkipWithError((here.failure.empty() ? duk.failure : here.failure).c_str());
        return;
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const double ratio = median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["spread"] = (sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4]) / ratio;
    state.counters["here_us"] = median(hereTimes) * 1e6;
    state.counters["duktape_us"] = median(dukTimes) * 1e6;
    if (here.result != duk.result) {
        state.SkipWithError(("results differ: " + here.result + " and " + duk.result).c_str());
        return;
    }
    reportResult(state, program, here);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Without the iterations a paired run names.
            std::string name = run.benchmark_name();
            if (auto fixed = name.find("/iterations:"); fixed != std::string::npos)
                name.erase(fixed, name.find('_', fixed) - fixed);
            if (run.error_occurred) {
                failed.insert(name.substr(name.find('_', 3) + 1));
                continue;
            }
            cpuTimes[name] = run.GetAdjustedCPUTime();
            if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
                ratios[name] = ratio->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTimes, ratios;
    // The programs a run of either engine failed, by name.
    std::set<std::string> failed;
};

// Takes `--paired` or `--paired=ROUNDS` out of the arguments: the rounds of
// a paired run, 0 when not asked for.
int pairedRounds(int& argc, char** argv) {
    constexpr int kDefaultRounds = 15;
    int rounds = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--paired")
            rounds = kDefaultRounds;
        else if (argument.rfind("--paired=", 0) == 0)
            rounds = std::max(1, std::atoi(argument.c_str() + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

}  // namespace

// Each engine as a benchmark of its own (`BM_Script_`, `BM_Duktape_`), or,
// with `--paired`, both in turns within one (`BM_Pair_`); the ratio of each
// program's times is printed after, then their geometric mean.
int main(int argc, char** argv) {
    // Both engines keep what they free for their next runs. By default
    // glibc hands blocks past a threshold, which moves with what was freed
    // before, back to the kernel at each free, and this machine's kernel
    // takes tens of microseconds a page to hand them out again: a shape's
    // time then depended on which shapes ran before it in the process.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const int rounds = pairedRounds(argc, argv);
    for (const Program& program : kPrograms) {
        if (rounds) {
            benchmark::RegisterBenchmark((std::string("BM_Pair_") + program.name).c_str(),
                                         [&program](benchmark::State& s) { runPaired(s, program); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(rounds);
            continue;
        }
        benchmark::RegisterBenchmark(
            (std::string("BM_Script_") + program.name).c_str(),
            [&program](benchmark::State& s) { runAlone<HereEngine>(s, program); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_Duktape_") + program.name).c_str(),
            [&program](benchmark::State& s) { runAlone<DuktapeEngine>(s, program); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With repetitions, the medians; otherwise the single runs.
    auto find = [](const std::map<std::string, double>& values, const std::string& name) {
        auto median = values.find(name + "_median");
        return median != values.end() ? median : values.find(name);
    };
    double logSum = 0;
    int measured = 0;
    double slowest = 0;
    for (const Program& program : kPrograms) {
        double ratio;
        bool found;
        if (rounds) {
            auto paired = find(reporter.ratios, std::string("BM_Pair_") + program.name);
            found = paired != reporter.ratios.end() && paired->second > 0;
            ratio = found ? paired->second : 0;
        } else {
            auto here = find(reporter.cpuTimes, std::string("BM_Script_") + program.name);
            auto duk = find(reporter.cpuTimes, std::string("BM_Duktape_") + program.name);
            found = here != reporter.cpuTimes.end() && duk != reporter.cpuTimes.end() &&
                    duk->second > 0;
            ratio = found ? here->second / duk->second : 0;
            if (here == reporter.cpuTimes.end() && duk == reporter.cpuTimes.end() &&
                !reporter.failed.count(program.name))
                continue;  // filtered out
        }
        if (!found) {
            if (rounds && !reporter.failed.count(program.name)) continue;  // filtered out
            std::printf("%s: not measured (an error above)\n", program.name);
            continue;
        }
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
