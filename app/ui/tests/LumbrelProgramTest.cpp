// The program as a user starts it: the console on standard input, settings
// from the preferences file under the home folder, and a clean exit at end
// of input or on a signal.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/ui/tests/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Feeds input to the program through a here-document in the shell. The quoted EOF keeps the shell
// from expanding anything in input, and input must end with a newline, or the closing EOF would
// join its last line and no longer end the document. home goes between single quotes, so its path
// may not contain one.
std::string run(const fs::path& home, const std::string& input) {
    const auto run = programtest::runCommand("LUMBREL_HOME='" + home.string() + "' " +
                                             LUMBREL_PROGRAM + " <<'EOF'\n" + input + "EOF\n");
    EXPECT_EQ(run.status, 0);
    return run.output;
}

}  // namespace

TEST(LumbrelProgram, PrintsDefaultsThenTheStoredValues) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    auto first = run(home, "settings\n");
    EXPECT_NE(first.find("devicesMuted = false"), std::string::npos);
    EXPECT_NE(first.find("keyCode = 46"), std::string::npos);
    EXPECT_NE(first.find("keyModifiersString = \"⇧⌘\""), std::string::npos);
    EXPECT_NE(first.find("useBluetoothHogMode = (absent)"), std::string::npos);

    // What another process stored is what the next start shows.
    auto plist = home / "Library/Preferences/com.vantorel.Lumbrel.plist";
    fs::create_directories(plist.parent_path());
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // second start reads it.
    std::ofstream(plist) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>devicesMuted</key><true/><key>pushToTalk</key><integer>2</integer></dict></plist>)";
    // Hold to mute starts live whatever was stored.
    auto second = run(home, "settings\n");
    EXPECT_NE(second.find("devicesMuted = false"), std::string::npos);
    // false is also the default for devicesMuted, so it is this line that proves the file was
    // read.
    EXPECT_NE(second.find("pushToTalk = 2"), std::string::npos);
}

TEST(LumbrelProgram, ACorruptPreferencesFileStartsWithDefaults) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    auto plist = home / "Library/Preferences/com.vantorel.Lumbrel.plist";
    fs::create_directories(plist.parent_path());
    std::ofstream(plist) << "garbage";
    auto output = run(home, "settings\n");
    EXPECT_NE(output.find("startOnLogin = true"), std::string::npos);
    EXPECT_TRUE(fs::exists(plist.string() + ".corrupt"));
}

TEST(LumbrelProgram, ExitsCleanlyOnTerminate) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    programtest::RunningProgram program({}, {{"LUMBREL_HOME", home.string()}});
    // kill with 0 or a negative pid would signal a group of processes instead of one, so stop here
    // if the start failed.
    ASSERT_GT(program.pid(), 0);
    // Its banner says it is waiting for input; only then is it sure to have
    // its handlers in place.
    ASSERT_TRUE(program.readUntil("Ctrl-D to quit."));
    ::kill(program.pid(), SIGTERM);
    const int status = program.waitForExit();
    EXPECT_NE(program.output().find("Lumbrel has quit."), std::string::npos);
    // A process that SIGTERM ends by its default action counts as signalled, not exited, so
    // WIFEXITED holds only if the program handled the signal and left by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Each search starts one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty part would match at each position and give the length plus one.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// entries goes between the dict tags as it is, so it has to be well-formed XML made of key and
// value pairs; an empty string gives an empty dictionary. A file already there is replaced, and
// this must happen before the program starts.
void writePreferences(const fs::path& home, const std::string& entries) {
    auto plist = home / "Library/Preferences/com.vantorel.Lumbrel.plist";
    fs::create_directories(plist.parent_path());
    std::ofstream(plist) << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                         << entries << "</dict></plist>";
}

TEST(LumbrelProgram, AnAggregateDeviceMakesItStartItselfAgain) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    auto output = run(home, "plug virtual-mixer\n");
    const std::string banner = "Lumbrel is running on a simulated Mac";
    // One banner per start. The checks below rely on there being exactly two, as rfind then gives
    // the second one.
    ASSERT_EQ(occurrences(output, banner), 2u) << output;
    // The program runs anew in place of the old one (which says nothing
    // more), until its input ends; then it quits as usual.
    auto connected = output.find("Connected \"Virtual Mixer\"");
    auto secondStart = output.rfind(banner);
    EXPECT_LT(connected, secondStart) << output;
    EXPECT_EQ(occurrences(output, "Lumbrel has quit."), 1u) << output;
    EXPECT_NE(output.find("Lumbrel has quit.", secondStart), std::string::npos) << output;
}

TEST(LumbrelProgram, AFreshInstallChecksForUpdatesOnItsOwn) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    writePreferences(home, "<key>hasCompletedOnboarding</key><true/>");
    // None of these commands asks for a check, so the one counted came by itself during the wait.
    // The offer has to be made before it, or the check would find no version 2.0.
    auto output = run(home, "update offer 2.0\nwait 86400\nstate\n");
    EXPECT_NE(output.find("Update checks: 1\n  in the background: version 2.0 offered"),
              std::string::npos)
        << output;
}

TEST(LumbrelProgram, TheStateTellsWhetherTheShortcutWorks) {
    struct Case {
        const char* preferences;
        const char* shown;
    };
    // The entries go on top of the defaults: none at all gives ⇧⌘M, a double tap shows its stored
    // string, and a disabled key leaves no shortcut. The newline in the last text pins the end of
    // the line, so nothing may follow.
    const Case cases[] = {
        {"", "shortcut ⇧⌘M (toggle), registered"},
        {"<key>keyDoubleModifiers</key><true/><key>keyCode</key><integer>0</integer>"
         "<key>keyModifiers</key><integer>2048</integer>"
         "<key>keyModifiersString</key><string>⌥ (twice)</string>",
         "shortcut ⌥ (twice) (toggle), registered"},
        {"<key>keyEnabled</key><false/>", "Lumbrel: live, no shortcut\n"},
    };
    for (const auto& c : cases) {
        const sim::TemporaryFolder folder("lumbrel-program");
        const fs::path& home = folder.path();
        writePreferences(home, c.preferences);
        auto output = run(home, "state\n");
        EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    }
}

TEST(LumbrelProgram, OnboardingIsOneWindowAtATime) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    // No preferences are written, so onboarding is not marked as completed and its window opens at
    // the start; the command then meets a window that is already there.
    auto output = run(home, "window open onboarding\nstate\n");
    EXPECT_NE(output.find("The onboarding window is open already."), std::string::npos) << output;
    EXPECT_NE(output.find("Windows open: [Onboarding]\n"), std::string::npos) << output;
}

TEST(LumbrelProgram, OnATerminalItPromptsForEachCommand) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    int terminal = -1;
    pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // execl returns only if it fails. The child then leaves through _exit, so it does not go on
    // running the tests, and 127 shows up in the status check at the end.
    if (child == 0) {
        ::setenv("LUMBREL_HOME", home.c_str(), 1);
        ::execl(LUMBREL_PROGRAM, LUMBREL_PROGRAM, nullptr);
        ::_exit(127);
    }
    // The terminal holds the lines until the program reads them.
    const std::string input = "set muteNotifications true\nquit\n";
    ASSERT_EQ(::write(terminal, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string output;
    // Reads on until the program has closed its end, when read gives an error or 0. Waiting for
    // the exit first could hang, with the program stuck on a full terminal buffer.
    char c;
    while (::read(terminal, &c, 1) == 1) output += c;
    EXPECT_EQ(occurrences(output, "lumbrel> "), 2u) << output;  // one per command
    // The terminal turns each newline of the program into \r\n.
    EXPECT_NE(output.find("Set muteNotifications to true.\r\nlumbrel> "), std::string::npos)
        << output;
    EXPECT_NE(output.find("Lumbrel has quit."), std::string::npos) << output;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(LumbrelProgram, TheConsoleExplainsItselfAndRefusesNonsense) {
    const sim::TemporaryFolder folder("lumbrel-program");
    const fs::path& home = folder.path();
    // The bad lines come before settings, so its output shows that none of them ended the console
    // and that the refused value left pushToTalk at 0.
    auto output = run(home, "help\nfly away\nset pushToTalk maybe\nset nothing 1\nsettings\n");
    EXPECT_NE(output.find("Type help"), std::string::npos);
    for (const char* command : {"shortcut press|release|tap", "click [left|right|control]",
                                "set <setting> <value>", "pushtotalk 0|1|2", "settings"})
        EXPECT_NE(output.find(command), std::string::npos) << command;
    EXPECT_NE(output.find("Unknown command \"fly\". Type help for the list."), std::string::npos);
    EXPECT_NE(output.find("pushToTalk takes a whole number."), std::string::npos);
    EXPECT_NE(output.find("No setting \"nothing\""), std::string::npos);
    EXPECT_NE(output.find("pushToTalk = 0"), std::string::npos);
}
