// Remote values on the console: set at the simulated backend, fetched and
// activated by the program, shown as the program sees them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/ui/tests/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

// The whole exchange is one here-document, so a single run of the program sees the value set at
// the backend, shown before and after the second fetch, and fetched a third time with nothing
// changed.
TEST(RemoteConfigConsole, ABackendValueIsActivatedByTheProgram) {
    const sim::TemporaryFolder home("lumbrel-remoteconfig");
    // An inherited service URL is removed from the environment, and the quoted 'EOF' keeps the
    // shell from expanding the commands.
    const std::string command = "env -u LUMBREL_SERVICE_BASE_URL LUMBREL_HOME='" +
                                home.path().string() + "' " + LUMBREL_PROGRAM +
                                " <<'EOF'\n"
                                "remoteconfig fetch\n"
                                "remoteconfig set muteToggleNotificationTime 2.5\n"
                                "remoteconfig show\n"
                                "wait 1\n"
                                "remoteconfig fetch\n"
                                "remoteconfig show\n"
                                "wait 1\n"
                                "remoteconfig fetch\n"
                                "EOF\n";
    const auto run = programtest::runCommand(command);
    const std::string& output = run.output;
    EXPECT_EQ(run.status, 0) << output;

    // The activation is searched from the set message onwards, so the first fetch cannot stand in
    // for the second. The shown value is searched from the start, so a first show that printed 2.5
    // too early would be found and fail the order check.
    const auto set = output.find("The backend's muteToggleNotificationTime is now 2.5.");
    const auto activated = output.find("Fetched and activated.", set);
    const auto shown = output.find("  muteToggleNotificationTime = 2.5");
    ASSERT_NE(set, std::string::npos) << output;
    ASSERT_NE(activated, std::string::npos) << output;
    ASSERT_NE(shown, std::string::npos) << output;
    EXPECT_LT(activated, shown) << output;  // not shown before the fetch
    EXPECT_NE(output.find("Fetched; nothing new to activate.", shown), std::string::npos) << output;
}

}  // namespace
