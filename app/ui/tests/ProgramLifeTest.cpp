// The program as people run it day after day: a home kept between launches,
// a second program started on a home in use, a relaunch in the middle of
// the input, Ctrl-C during a script, a home where nothing can be saved.

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "app/ui/tests/ProgramTestSupport.h"

namespace {

using ProgramLifeTest = programtest::ProgramTest;

// Each test drives the built program from outside and judges it by its exit status, its printed
// text or the requests its backend recorded. Tests that need only a finished run pipe their
// commands through run() and read output() afterwards. Tests that act on a live program hold the
// process from start() and wait in readUntil() before the next step, so the order is certain.
// Launches within a test share one home and backend, so a later launch finds what an earlier one
// kept.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::string kBanner = "Lumbrel is running on a simulated Mac";

TEST_F(ProgramLifeTest, ASecondProgramOnAHomeInUseRefusesAndNothingIsLost) {
    auto first = start();
    first->send("set pushToTalk 1\n");
    // The answer shows that the first program is up and at work on the home before the second is
    // launched; without this wait the two would race.
    ASSERT_TRUE(first->readUntil("Set pushToTalk to 1.")) << first->output();

    const int status = run("set muteNotifications true\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << output();
    // start() execs the program without a shell between, so pid() is the very number the refusal
    // must name.
    EXPECT_NE(output().find("Lumbrel is already running on the home " + home_.string() +
                            " (process " + std::to_string(first->pid()) + ")"),
              std::string::npos)
        << output();
    EXPECT_EQ(output().find("Set muteNotifications"), std::string::npos) << output();

    first->send("quit\n");
    ASSERT_EQ(first->finish(), 0) << first->output();
    // Once the first has quit, the home is free again, with what it kept.
    ASSERT_EQ(run("settings\n"), 0) << output();
    EXPECT_NE(output().find("pushToTalk = 1"), std::string::npos) << output();
    EXPECT_NE(output().find("muteNotifications = false"), std::string::npos) << output();
}

TEST_F(ProgramLifeTest, ARelaunchGoesOnWithTheRestOfThePipedInput) {
    ASSERT_EQ(run("plug virtual-mixer\nset muteNotifications true\nsettings\n"), 0) << output();
    // One banner comes from the launch and one from the relaunch that plugging the mixer causes.
    // Searching from the last banner therefore shows that the new process handled the remaining
    // lines.
    ASSERT_EQ(occurrences(output(), kBanner), 2u) << output();
    const auto second = output().rfind(kBanner);
    EXPECT_NE(output().find("Set muteNotifications to true.", second), std::string::npos)
        << output();
    EXPECT_NE(output().find("muteNotifications = true", second), std::string::npos) << output();
    EXPECT_EQ(occurrences(output(), "Lumbrel has quit."), 1u) << output();
}

TEST_F(ProgramLifeTest, ARelaunchGoesOnWithTheRestOfTheScriptOnce) {
    const auto script = writeFile("relaunch.lumbrel",
                                  "plug virtual-mixer\nset muteNotifications true\nfly away\n"
                                  "settings\n");
    auto program = start({"--script", script.string()});
    const int status = program->finish();
    const auto& text = program->output();
    // The failed line counts once, in the process that ran it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
    // The echo of a script line appears when it is run, so a count of one shows that the relaunch
    // did not start the script again from the top.
    EXPECT_EQ(occurrences(text, "> plug virtual-mixer"), 1u) << text;
    EXPECT_EQ(occurrences(text, "> set muteNotifications true"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Unknown command \"fly\""), 1u) << text;
    EXPECT_NE(text.find("muteNotifications = true"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "Lumbrel has quit."), 1u) << text;
}

TEST_F(ProgramLifeTest, ARelaunchKeepsNoDescriptorOfTheOldProcess) {
    auto program = start();
    // The second round starts from a process that is itself the result of a relaunch.
    for (int relaunch = 1; relaunch <= 2; ++relaunch) {
        program->send("state\n");
        ASSERT_TRUE(program->readUntil("Alerts shown")) << program->output();
        const auto before = program->openDescriptors();
        program->send("plug virtual-mixer\nstate\n");
        // Each match moves the read position on, so waiting for the banner first makes the next
        // "Alerts shown" the one printed after the relaunch.
        ASSERT_TRUE(program->readUntil(kBanner)) << program->output();
        ASSERT_TRUE(program->readUntil("Alerts shown")) << program->output();
        // Sockets and pipes are told apart by their inode; files are opened anew.
        for (const auto& target : program->openDescriptors()) {
            if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) {
                EXPECT_EQ(before.count(target), 0u) << target << ", relaunch " << relaunch;
            }
        }
    }
    program->send("quit\n");
    EXPECT_EQ(program->finish(), 0) << program->output();
}

TEST_F(ProgramLifeTest, ASignalStopsAScriptAfterTheCommandAtWork) {
    std::string commands;
    for (int i = 0; i < 40; ++i) commands += "wait 86400\n";
    const auto script = writeFile("long.lumbrel", commands);
    for (int signal : {SIGINT, SIGTERM}) {
        auto program = start({"--script", script.string()});
        // The echo shows that the script is under way, with most of its 40 waits still to come,
        // before the signal is sent.
        ASSERT_TRUE(program->readUntil("> wait 86400")) << program->output();
        ::kill(program->pid(), signal);
        const int status = program->finish();
        const auto& text = program->output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
        EXPECT_NE(text.find("Stopped by a signal before the end of the script."), std::string::npos)
            << text;
        // The signal can land just as the first wait ends and the second begins, so two finished
        // waits are accepted; a script that ignored it would show 40.
        EXPECT_LE(occurrences(text, "86400 seconds passed."), 2u) << text;
        EXPECT_NE(text.find("Lumbrel has quit."), std::string::npos) << text;
    }
}

TEST_F(ProgramLifeTest, TheClockGoesOnFromLaunchToLaunch) {
    // The first launch fetches at its start and leaves the clock 86400 seconds on, so the second
    // fetches at its own start: two requests in all.
    ASSERT_EQ(run("wait 86400\n"), 0) << output();
    ASSERT_EQ(run("wait 60\n"), 0) << output();
    // A day later the start-up fetch is due again.
    EXPECT_EQ(backend_.requests("remoteconfig", "fetch").size(), 2u) << output();
}

TEST_F(ProgramLifeTest, AFetchAtTheSameMomentSaysWhyNothingWasAsked) {
    struct Case {
        const char* commands;
        const char* answer;
        std::size_t fetches;
    };
    // The count includes the start-up fetch: 1 means the command added none, 2 means that waiting
    // one second let it ask again.
    const Case cases[] = {
        {"remoteconfig fetch\n",
         "No request made: the last fetch was at this same simulated moment", 1},
        {"wait 1\nremoteconfig fetch\n", "Fetched; nothing new to activate.", 2},
    };
    for (const auto& c : cases) {
        backend_.clearRequests();
        ASSERT_EQ(run(c.commands), 0) << output();
        EXPECT_NE(output().find(c.answer), std::string::npos) << c.commands << output();
        EXPECT_EQ(backend_.requests("remoteconfig", "fetch").size(), c.fetches) << c.commands;
        // A kept clock and last fetch would spoil the next case, so the home is emptied. This
        // comes after the checks because output() reads a file inside it.
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
    }
}

}  // namespace
