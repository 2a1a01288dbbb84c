// Linked into every test program (see lumbrel_test): the home of a test
// that has none of its own is a folder of the process, removed when the
// process ends. Without it, what such a test writes (the standard settings
// a logger's first use migrates), and what a background queue writes once
// a test's own home has gone, would land in the home of whoever runs the
// tests, or of the program `make run` starts. It is the environment's home,
// so a test's own home (TemporaryHome) still comes first and a child a test
// starts inherits it.
//
// A test program a test starts again (a death test, a child killed on
// purpose) keeps the home it is given, its parent's process home or one the
// test chose: such a child often ends without removing what it made.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/dispatch/MainLoopTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/TemporaryHome.h"

namespace {

// Whether the process that started this one runs the same program.
bool startedByItsOwnProgram() {
    std::error_code ownError, parentError;
    const auto own = std::filesystem::read_symlink("/proc/self/exe", ownError);
    const auto parent = std::filesystem::read_symlink(
        "/proc/" + std::to_string(::getppid()) + "/exe", parentError);
    return !ownError && !parentError && own == parent;
}

class ProcessHome : public ::testing::Environment {
  public:
    // What the tests left under way writes into this home, not into one
    // the process makes again after its folders went at its end.
    void TearDown() override { sim::settleBeforeHomeGoes(); }

    void SetUp() override {
        if (std::getenv("LUMBREL_HOME") && startedByItsOwnProgram()) return;
        const auto home = sim::processTemporaryFolder() / "home";
        std::filesystem::create_directories(home);
        ::setenv("LUMBREL_HOME", home.c_str(), 1);
    }
};

// Made only when tests run: listing them makes no folder.
[[maybe_unused]] ::testing::Environment* const processHome =
    ::testing::AddGlobalTestEnvironment(new ProcessHome);

}  // namespace

void sim::settleBeforeHomeGoes() {
    // A block that never ends (one waiting for the main thread, which waits
    // here) must not hold the test up for long.
    constexpr auto kMost = std::chrono::seconds(2);
    if (!sim::waitUntilNoDispatchBlockIsBusy(std::chrono::steady_clock::now() + kMost))
        std::fprintf(stderr, "dispatch blocks still busy as a home goes\n");
}
