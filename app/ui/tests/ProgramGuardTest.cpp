// Lumbrel keeps guarding the microphones as people start it: from the login
// launcher or with no console it stays until told to quit, a relaunch
// replaces the program in its own process, and a home reached through a
// link works as any other.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/tests/ProgramTestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using ProgramGuardTest = programtest::ProgramTest;

const std::string kNoConsole = "No console: Lumbrel runs until it is told to quit";

// A program started with /dev/null as its input and a pipe for its output,
// as the login session starts one.
struct Started {
    pid_t pid = -1;
    int output = -1;
    int terminal = -1;
    std::string text;

    Started() = default;
    Started(Started&& other) noexcept
        : pid(other.pid),
          output(std::exchange(other.output, -1)),
          terminal(std::exchange(other.terminal, -1)),
          text(std::move(other.text)) {}
    ~Started() {
        if (output >= 0) ::close(output);
        if (terminal >= 0) ::close(terminal);
    }

    bool readUntil(const std::string& wanted) {
        char buffer[4096];
        while (text.find(wanted) == std::string::npos) {
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until every writer (the program and what it started) is gone.
    void readToEnd() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(output);
        output = -1;
    }
};

// How the program's input is no console.
enum class NoConsole { devNull, closed, lostTerminal };

Started startWithoutConsole(const std::string& program, NoConsole input,
                            const std::vector<std::string>& settings) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Without LUMBREL_TEST, as people run it: the launcher's log lines
        // are echoed.
        bool replaced = entry.rfind("LUMBREL_TEST=", 0) == 0;
        for (const auto& s : settings)
            replaced = replaced || entry.rfind(s.substr(0, s.find('=') + 1), 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    int pipe[2];
    Started started;
    if (::pipe2(pipe, O_CLOEXEC) != 0) return started;
    if (input == NoConsole::lostTerminal) {
        // A terminal of its own, read from a background process group that
        // ignores SIGTTIN: every read fails with EIO, as it does for a
        // program left in an orphaned group when its launcher ended. The
        // session's leader stays until the program ends.
        started.terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (started.terminal < 0 || ::grantpt(started.terminal) != 0 ||
            ::unlockpt(started.terminal) != 0)
            return started;
        const std::string terminal = ::ptsname(started.terminal);
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            const int tty = ::open(terminal.c_str(), O_RDWR);  // the controlling terminal
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                ::sigaction(SIGTTIN, &ignore, nullptr);
                ::dup2(tty, 0);
                ::dup2(pipe[1], 1);
                ::dup2(pipe[1], 2);
                ::execve(path.c_str(), argv, envp.data());
                ::_exit(127);
            }
            ::close(pipe[1]);
            int status = 0;
            ::_exit(child > 0 && ::waitpid(child, &status, 0) == child ? 0 : 1);
        }
        ::close(pipe[1]);
        started.pid = leader;
        started.output = pipe[0];
        return started;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == NoConsole::devNull)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    const int spawned =
        posix_spawn(&started.pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        started.pid = -1;
        return started;
    }
    started.output = pipe[0];
    return started;
}

TEST_F(ProgramGuardTest, WithNoConsoleLumbrelStaysUntilToldToQuit) {
    struct Case {
        const char* how;
        std::string program;
        NoConsole input;
    };
    const Case cases[] = {
        {"by the login launcher", LUMBREL_HELPER_PROGRAM, NoConsole::devNull},
        {"with its input from /dev/null", LUMBREL_PROGRAM, NoConsole::devNull},
        {"with its input closed", LUMBREL_PROGRAM, NoConsole::closed},
        {"on a terminal it cannot read", LUMBREL_PROGRAM, NoConsole::lostTerminal},
    };
    for (const auto& c : cases) {
        Started started = startWithoutConsole(
            c.program, c.input,
            {"LUMBREL_HOME=" + home_.string(), "LUMBREL_SERVICE_BASE_URL=" + backend_.url(),
             "LUMBREL_APPLICATIONS=" + fs::path(LUMBREL_PROGRAM).parent_path().string()});
        ASSERT_GE(started.output, 0) << c.how;
        ASSERT_TRUE(started.readUntil(kNoConsole)) << c.how << "\n" << started.text;
        if (c.program == LUMBREL_HELPER_PROGRAM) {
            int status = -1;
            ASSERT_EQ(::waitpid(started.pid, &status, 0), started.pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << started.text;
            // Its line is in the pipe once it has ended, before or after Lumbrel's.
            EXPECT_TRUE(started.readUntil("Launched Lumbrel")) << started.text;
        }
        // The launcher has ended; Lumbrel still holds the home.
        const int second = run("state\n");
        EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 1) << c.how << "\n" << output();
        const std::string refusal =
            "Lumbrel is already running on the home " + home_.string() + " (process ";
        const auto at = output().find(refusal);
        ASSERT_NE(at, std::string::npos) << c.how << "\n" << output();
        const pid_t holder = std::stoi(output().substr(at + refusal.size()));
        EXPECT_EQ(started.text.find("Lumbrel has quit."), std::string::npos) << started.text;

        ASSERT_EQ(::kill(holder, SIGTERM), 0);
        started.readToEnd();
        if (c.program == LUMBREL_PROGRAM) ::waitpid(started.pid, nullptr, 0);
        const auto quit = started.text.find("Lumbrel has quit. Microphones:");
        ASSERT_NE(quit, std::string::npos) << c.how << "\n" << started.text;
        EXPECT_EQ(started.text.find("muted", quit), std::string::npos) << started.text;
        // Ended cleanly: the home is free again.
        EXPECT_EQ(run("quit\n"), 0) << c.how << "\n" << output();
    }
}

TEST_F(ProgramGuardTest, ARelaunchIsThisProgramInItsOwnProcess) {
    auto program = start();
    program->send("state\n");
    ASSERT_TRUE(program->readUntil("Alerts shown")) << program->output();
    program->send("plug virtual-mixer\nstate\n");
    ASSERT_TRUE(program->readUntil("Lumbrel is running on a simulated Mac")) << program->output();
    ASSERT_TRUE(program->readUntil("Alerts shown")) << program->output();
    // The same process runs the program again: no moment without Lumbrel.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program->pid()) + "/exe"),
              fs::canonical(LUMBREL_PROGRAM));
    program->send("expect all-live\nquit\n");
    EXPECT_EQ(program->finish(), 0) << program->output();
    EXPECT_EQ(program->output().find("Expected"), std::string::npos) << program->output();
}

TEST_F(ProgramGuardTest, AHomeReachedThroughALinkMeasuresAndFetches) {
    fs::create_directories(home_ / "r");
    fs::create_directory_symlink("r", home_ / "l");
    const auto linked = home_ / "l" / "home";
    const int status =
        run("set collectData true\nwait 30\nwait 3600\nwait 3600\nwait 3600\nbackend bundles\n"
            "remoteconfig fetch\nservices\n",
            "LUMBREL_SERVICE_BASE_URL= LUMBREL_HOME='" + linked.string() + "'");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    EXPECT_EQ(output().find("could not open its database"), std::string::npos) << output();
    EXPECT_EQ(output().find("unable to open database file"), std::string::npos) << output();
    EXPECT_NE(output().find("measurement bundle(s) accepted"), std::string::npos) << output();
    EXPECT_EQ(output().find(" 0 measurement bundle(s) accepted"), std::string::npos) << output();
    EXPECT_NE(output().find("Fetched"), std::string::npos) << output();
    // The files are where the link leads.
    EXPECT_TRUE(fs::exists(home_ / "r" / "home" / "Library")) << output();
}

}  // namespace
