// Lumbrel on the simulated platform: a default simulated Mac (a laptop with
// built-in, USB and Bluetooth microphones and its built-in display), the
// application launched on it, and the console on standard input, or a
// script with --script FILE. End of input, `quit`, the Quit menu item or
// Ctrl-C (after the command at work) terminate the application, which
// leaves every microphone live. One program runs per home.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/AppDelegate.h"
#include "app/ui/LumbrelConsole.h"
#include "app/ui/ProgramHome.h"
#include "app/ui/ServicesConsole.h"
#include "platform/appkit/NSApplication.h"
#include "platform/audio/SimAudioHardware.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/console/Console.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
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

// One line of standard input, read a byte at a time: nothing after it is
// taken from the descriptor, so what follows is still there for the program
// that replaces this one at a relaunch. False at the end of input or on a
// stop request.
bool readLine(std::string& line) {
    constexpr std::size_t kLongest = 64 * 1024;
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') return true;
            if (line.size() < kLongest) line += c;
            continue;
        }
        if (n == 0) return !line.empty();
        if (errno != EINTR || stopRequested) return false;
    }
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
    } else {
        const bool prompt = ::isatty(STDIN_FILENO) != 0;
        std::string line;
        while (!stopRequested && !sim::Application::isTerminated()) {
            if (prompt) std::cout << "lumbrel> " << std::flush;
            if (!readLine(line) || !console.execute(line)) break;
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
