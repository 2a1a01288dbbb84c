// The checked-in demo replayed by the real program: every check in it holds
// and the session ends with every microphone live.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/ui/tests/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// The script goes in by path, with stdin taken from /dev/null so that nothing waits for typed
// input, and 2>&1 folds the error stream into the output the tests search. Both paths stand in
// single quotes for the shell: spaces are fine, but a path must hold no single quote itself.
programtest::CommandRun runScript(const fs::path& home, const std::string& script) {
    return programtest::runCommand("LUMBREL_HOME='" + home.string() + "' " + LUMBREL_PROGRAM +
                                   " --script '" + script + "' </dev/null 2>&1");
}

TEST(DemoScript, ReplaysWithEveryCheckHoldingAndQuitsWithLiveMicrophones) {
    const sim::TemporaryFolder home("lumbrel-demo");
    auto run = runScript(home.path(), LUMBREL_DEMO_SCRIPT);
    EXPECT_EQ(run.status, 0) << run.output;
    // A failing check prints a line with this word, as the next test provokes on purpose.
    EXPECT_EQ(run.output.find("Expected"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("> choose quit lumbrel\nChose \"Quit Lumbrel\".\n"
                              "Lumbrel has quit. Microphones:"),
              std::string::npos)
        << run.output;
    // Cut at the quit line, so that microphones listed as muted earlier in the demo don't count,
    // only their final state.
    auto tail = run.output.substr(run.output.find("Lumbrel has quit. Microphones:"));
    for (const char* mic : {"Built-in Microphone: live", "USB Microphone: live",
                            "Bluetooth Headset: live", "Desk Microphone: live"})
        EXPECT_NE(tail.find(mic), std::string::npos) << mic << "\n" << tail;
    EXPECT_EQ(tail.find("muted"), std::string::npos) << tail;
}

TEST(DemoScript, AFailedCheckFailsTheRun) {
    const sim::TemporaryFolder home("lumbrel-demo");
    auto script = home / "failing.lumbrel";
    {
        FILE* file = std::fopen(script.c_str(), "w");
        // One tap from a fresh home leaves microphones muted, so the expectation after it has to
        // fail.
        std::fputs("shortcut tap\nexpect all-live\n", file);
        std::fclose(file);
    }
    auto run = runScript(home.path(), script.string());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("Expected every microphone live"), std::string::npos) << run.output;
    // Quitting still restored the microphones.
    EXPECT_EQ(run.output.substr(run.output.find("Lumbrel has quit.")).find("muted"),
              std::string::npos);
}

}  // namespace
