// Lumbrel on the simulated platform: a default simulated Mac (a laptop with
// built-in, USB and Bluetooth microphones and its built-in display), the
// application launched on it, and the console on standard input, or a
// script with --script FILE. End of input, `quit`, the Quit menu item or
// Ctrl-C (after the command at work) terminate the application, which
// leaves every microphone live. One program runs per home. Without a usable
// console (started by the login launcher, input from /dev/null, or a
// terminal it can no longer read) it runs as a menu-bar application does,
// until a signal (SIGTERM, SIGINT) tells it to quit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/AppDelegate.h"
#include "app/ui/LumbrelConsole.h"
#include "app/ui/ProgramHome.h"
#include "app/ui/ServicesConsole.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSApplication.h"
#include "platform/audio/AudioHardwareTesting.h"
#include "platform/bundle/Home.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/console/Console.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/measurement/APMMeasurement.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal interrupts the read of a line
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Lumbrel ends the process itself (ProcessExit), inside a command: when the
// person quits. The report and the script's outcome come from here.
const sim::Console* runningConsole = nullptr;
bool runsScript = false;
bool scriptUnreadable = false;

void reportOnExit() {
    programhome::keepClock();
    std::cout << "Lumbrel has quit. Microphones:\n" << inputDeviceSummary() << std::flush;
    if (runsScript && (scriptUnreadable || (runningConsole && runningConsole->failures() > 0))) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

int usage(const char* program) {
    std::cerr << "Usage: " << program << " [--script FILE]\n";
    return 2;
}

enum class Input { line, end, unusable };

// One line of standard input, read a byte at a time: nothing after it is
// taken from the descriptor, so what follows is still there for the program
// that replaces this one at a relaunch. `end` at the end of input or on a
// stop request; `unusable` when the input cannot be read at all (a
// terminal this process lost: an orphaned process group reads EIO).
Input readLine(std::string& line) {
    constexpr std::size_t kLongest = 64 * 1024;
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') return Input::line;
            if (line.size() < kLongest) line += c;
            continue;
        }
        if (n == 0) return line.empty() ? Input::end : Input::line;
        if (errno == EINTR && !stopRequested) continue;
        return errno == EINTR ? Input::end : Input::unusable;
    }
}

// Standard input that is no console: /dev/null, as a program started by the
// login launcher has it (a closed one was made /dev/null at start).
bool inputIsNoConsole() {
    struct stat input = {};
    struct stat null = {};
    if (::fstat(STDIN_FILENO, &input) != 0) return true;
    return S_ISCHR(input.st_mode) && ::stat("/dev/null", &null) == 0 &&
           input.st_rdev == null.st_rdev;
}

// Lumbrel as a menu-bar application: the simulated time follows real time
// and the program reacts to it, until a signal or the application itself
// ends it.
void runWithoutConsole(sim::Console& console) {
    std::cout << "No console: Lumbrel runs until it is told to quit (SIGTERM or SIGINT)."
              << std::endl;
    auto last = std::chrono::steady_clock::now();
    auto kept = last;
    while (!stopRequested && !sim::Application::isTerminated()) {
        const struct timespec pause = {0, 200'000'000};
        ::nanosleep(&pause, nullptr);  // a signal ends it early
        const auto now = std::chrono::steady_clock::now();
        sim::advanceAndRun(std::chrono::duration_cast<sim::Duration>(now - last),
                           [] { sim::Console::settle(); });
        last = now;
        sim::Console::settle();
        console.keepLogBounded();
        if (now - kept >= std::chrono::seconds(5)) {
            programhome::keepClock();
            kept = now;
        }
    }
}

// The home, once, with the links above it resolved (a /home or ~/.local that
// is a link is the machine's own business): the files and databases refuse
// links below the home, never above it.
void resolveHome() {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(sim::lumbrelHome(), error);
    if (!error && !resolved.empty()) ::setenv("LUMBREL_HOME", resolved.c_str(), 1);
}

std::optional<std::size_t> count(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*text == '-' || *end != '\0' || end == text || errno != 0 || n > 1u << 30)
        return std::nullopt;
    return static_cast<std::size_t>(n);
}

}  // namespace

int main(int argc, char* argv[]) {
    // A standard stream started closed would be taken by the first file
    // opened (the home's lock, say): it is /dev/null instead.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    std::string script;
    // A relaunch carries on with the rest of the script: the lines already
    // read and the failures met so far.
    std::size_t resumeAfter = 0;
    std::size_t earlierFailures = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            script = argv[++i];
        } else if (std::strcmp(argv[i], "--resume") == 0 && i + 2 < argc && count(argv[i + 1]) &&
                   count(argv[i + 2])) {
            resumeAfter = *count(argv[++i]);
            earlierFailures = *count(argv[++i]);
        } else {
            return usage(argv[0]);
        }
    }
    // A full disk or a file-size limit fails the write, which says so; it
    // ends no process.
    sim::FileSystem::ignoreFileSizeSignal();
    installSignalHandlers();

    // The console shows the log on request (`log`); the terminal stays for
    // the conversation.
    sim::setLogEcho(false);
    resolveHome();
    // Two programs on one home would each rewrite its files from their own
    // copy and delete each other's crash records.
    if (auto refusal = programhome::lockHome()) {
        std::cerr << *refusal << std::endl;
        return 1;
    }
    programhome::removeLeftoverTemporaries();
    sim::useVirtualClock();
    programhome::resumeClock();
    // The simulated Mac is a laptop, with a lid and a built-in display,
    // unless $LUMBREL_HOST_MODEL names another.
    if (!std::getenv("LUMBREL_HOST_MODEL")) sim::setHostModel("MacBookPro18,3");
    sim::AudioHardware::installDefaultMac();

    sim::Console console(std::cout);
    auto app = NSApplication::sharedApplication();
    APMMeasurement::subscribeForAppDidFinishLaunchingNotifications();
    auto delegate = std::make_shared<AppDelegate>();
    addLumbrelCommands(console, delegate);
    addServicesCommands(console);
    app->setDelegate(delegate);
    runningConsole = &console;
    runsScript = !script.empty();
    console.addEarlierFailures(static_cast<int>(earlierFailures));
    console.setStopCheck([] { return stopRequested != 0; });
    console.setAfterCommand([] { programhome::keepClock(); });
    AppDelegate::setRelaunchHandover([&console, script] {
        programhome::keepClock();
        programhome::handOverOnReplace();
        std::vector<std::string> arguments;
        if (!script.empty())
            arguments = {"--script", script, "--resume", std::to_string(console.scriptLinesRead()),
                         std::to_string(console.failures())};
        return arguments;
    });
    std::at_quick_exit(reportOnExit);
    // The banner first, then what launching shows (an alert, say).
    if (script.empty())
        std::cout << "Lumbrel is running on a simulated Mac (a laptop with a built-in microphone\n"
                     "and display, a USB microphone, a Bluetooth headset). Type help for the\n"
                     "commands, quit or Ctrl-D to quit."
                  << std::endl;
    // The hosted services, simulated unless LUMBREL_SERVICE_BASE_URL names others.
    startSimulatedBackend();
    app->finishLaunching();
    readInstallationAtLaunch();
    if (!script.empty()) waitForRemoteConfigAtLaunch();
    sim::Console::settle();

    bool stoppedEarly = false;
    if (!script.empty()) {
        scriptUnreadable = !console.runScript(script, resumeAfter) && console.failures() == 0;
        stoppedEarly = stopRequested != 0;
    } else if (inputIsNoConsole()) {
        runWithoutConsole(console);
    } else {
        const bool prompt = ::isatty(STDIN_FILENO) != 0;
        std::string line;
        while (!stopRequested && !sim::Application::isTerminated()) {
            if (prompt) std::cout << "lumbrel> " << std::flush;
            const Input got = readLine(line);
            if (got == Input::unusable) {
                runWithoutConsole(console);
                break;
            }
            if (got == Input::end || !console.execute(line)) break;
        }
    }
    if (stoppedEarly) {
        std::cout << "Stopped by a signal before the end of the script." << std::endl;
        console.addEarlierFailures(1);
    }
    // Quitting ends the process (see reportOnExit); it returns only when
    // the application refused to quit.
    waitForRemoteConfigAtLaunch();
    app->terminate(nullptr);
    sim::Console::settle();
    const bool failed = runsScript && console.failures() > 0;
    reportOnExit();
    runningConsole = nullptr;
    return failed ? 1 : 0;
}
