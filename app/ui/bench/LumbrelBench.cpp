// Start-up to ready and idle memory of the `lumbrel` program on the default
// simulated Mac: the program is started as a user starts it, timed until it
// prints its banner (launched, status item and shortcut in place, waiting
// for commands), and its resident memory is read while it waits.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ui/tests/ProgramProcess.h"

namespace {

// Resident memory in kB ("VmRSS") of the process.
double residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

void BM_StartupToReady(benchmark::State& state) {
    auto home =
        std::filesystem::temp_directory_path() / ("lumbrel-bench-" + std::to_string(::getpid()));
    double rssTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        auto begin = std::chrono::steady_clock::now();
        programtest::RunningProgram child({}, {{"LUMBREL_HOME", home.string()}});
        if (!child.readUntil("Ctrl-D to quit.")) {
            state.SkipWithError("lumbrel did not become ready");
            break;
        }
        auto elapsed = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rssTotal += residentKilobytes(child.pid());
        ++runs;
        child.finish();
    }
    if (runs > 0) state.counters["idle_rss_MB"] = rssTotal / runs / 1024.0;
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartupToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
