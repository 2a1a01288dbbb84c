// The checked-in windows session replayed by the real program: onboarding,
// shortcut recording, every preference and the status window, driven from
// the console with every check holding.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/ui/tests/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

TEST(WindowScript, ReplaysWithEveryCheckHolding) {
    const sim::TemporaryFolder home("lumbrel-windows-script");
    std::string command = "LUMBREL_HOME='" + home.path().string() + "' " + LUMBREL_PROGRAM +
                          " --script '" + LUMBREL_WINDOWS_SCRIPT + "' </dev/null 2>&1";
    const auto run = programtest::runCommand(command);
    const std::string& output = run.output;
    EXPECT_EQ(run.status, 0) << output;
    EXPECT_EQ(output.find("Expected"), std::string::npos) << output;
    EXPECT_NE(output.find("Status window at 24 64 144 × 64"), std::string::npos) << output;
    EXPECT_NE(output.find("\"About Lumbrel\""), std::string::npos) << output;
    EXPECT_NE(output.find("Addresses opened: 2\n"
                          "  https://lumbrel.vantorel.com/help/push-to-talk?source=macApp\n"
                          "  https://lumbrel.vantorel.com/privacy?source=macApp\n"
                          "Update checks: 1\n"
                          "  asked by the user: no update\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Lumbrel has quit."), std::string::npos) << output;
}

}  // namespace
