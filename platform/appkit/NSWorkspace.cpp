/*
 * Keeps a record of opened addresses and launched applications in one process-wide state, and
 * turns an application's name into a program to run. A launch first meets an armed failure, then
 * an installed launcher, then a real program start if that is switched on; with none of these it
 * simply succeeds. The sim functions steer, read and reset the same state. The mutex is not
 * recursive, so launchers, program starts and session notifications run after it has been
 * released.
 */
#include "platform/appkit/NSWorkspace.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/Internal.h"
#include "platform/bundle/NSBundle.h"
#include "platform/process/NSTask.h"

namespace fs = std::filesystem;

namespace {

struct WorkspaceState {
    std::mutex mutex;
    std::vector<std::string> openedURLs;
    // Raised once for each accepted URL rather than taken from the list's size, since the list
    // goes through keepLatest.
    std::size_t openedCount = 0;
    std::vector<std::string> launched;
    // The application whose next launch fails; another application's
    // launch (another component's) goes on.
    std::string failNextLaunchOf;
    // Empty until setLaunchesPrograms is called; from then on its value, true or false, overrides
    // programStarted.
    std::optional<bool> launchesProgramsChoice;
    // Not touched by clear(), because it tells how the process was started and not what a test has
    // set.
    bool programStarted = false;
    std::function<bool(const std::string&)> launcher;
    bool sessionActive = true;
};

// Allocated on first use and never deleted, so code that runs during static destruction can still
// use it.
WorkspaceState& workspaceState() {
    static auto* s = new WorkspaceState();
    return *s;
}

// Asks only for a valid scheme and something after the colon: "mailto:x" passes, while ":x", "x:"
// and "1a:x" fail. The part after the colon is not examined.
bool isAbsoluteURL(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == url.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Works byte by byte and does not merge spaces, so two spaces in a row give two dashes.
std::string programName(const std::string& appName) {
    std::string name;
    for (char c : appName)
        name += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The error_code overload makes an unreadable or missing path count as no program instead of
// throwing. The file check is needed as well, because X_OK also succeeds on a folder that may be
// searched.
bool isProgram(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// An unset variable arrives as null and gives no folders. Empty entries are dropped, so "/a::/b"
// gives two folders and never the current one.
std::vector<fs::path> splitPathList(const char* list) {
    std::vector<fs::path> folders;
    if (!list) return folders;
    std::stringstream stream(list);
    std::string entry;
    while (std::getline(stream, entry, ':'))
        if (!entry.empty()) folders.emplace_back(entry);
    return folders;
}

// A bundle that is absent, names no executable or names one that cannot be run does not end the
// search: the plain program name is still tried in the same folder.
std::optional<fs::path> programInFolder(const fs::path& folder, const std::string& appName) {
    if (auto bundle = NSBundle::bundleWithPath((folder / (appName + ".app")).string())) {
        if (const Value* executable = bundle->objectForInfoDictionaryKey("CFBundleExecutable")) {
            if (auto name = executable->asString()) {
                for (const fs::path& candidate :
                     {fs::path(bundle->bundlePath()) / "Contents" / "MacOS" / *name,
                      folder / *name})
                    if (isProgram(candidate)) return candidate;
            }
        }
    }
    fs::path plain = folder / programName(appName);
    if (isProgram(plain)) return plain;
    return std::nullopt;
}

// Takes the mutex itself, so it must not be called while the mutex is held.
bool launchesPrograms() {
    std::lock_guard lock(workspaceState().mutex);
    return workspaceState().launchesProgramsChoice.value_or(workspaceState().programStarted);
}

bool startProgram(const std::string& appName) {
    auto program = sim::Workspace::programForApplication(appName);
    if (!program) return false;
    NSTask task;
    task.setLaunchPath(*program);
    // An application started by the system has no console of its own.
    task.setStandardInputNullDevice();
    return task.launch();
}

}  // namespace

namespace appkit_detail {

// Makes real launches the default; an explicit choice through setLaunchesPrograms still wins.
void programStarted() {
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().programStarted = true;
}

}  // namespace appkit_detail

NSWorkspace::NSWorkspace() : notificationCenter_(std::make_shared<NSNotificationCenter>()) {}

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
    static const auto* workspace =
        new std::shared_ptr<NSWorkspace>(std::make_shared<NSWorkspace>());
    return *workspace;
}

std::shared_ptr<NSNotificationCenter> NSWorkspace::notificationCenter() {
    return notificationCenter_;
}

bool NSWorkspace::openURL(const std::string& url) {
    if (!isAbsoluteURL(url)) return false;
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().openedURLs.push_back(url);
    appkit_detail::keepLatest(workspaceState().openedURLs);
    ++workspaceState().openedCount;
    return true;
}

bool NSWorkspace::launchApplication(const std::string& appName) {
    std::function<bool(const std::string&)> launcher;
    {
        std::lock_guard lock(workspaceState().mutex);
        // The failure is used up by the launch it hits, and that launch is not recorded. Launching
        // any other name leaves it armed.
        auto& failing = workspaceState().failNextLaunchOf;
        if (!failing.empty() && failing == appName) {
            failing.clear();
            return false;
        }
        // Copied out so that it can be called without the mutex; a launcher that used
        // sim::Workspace would otherwise lock it twice.
        launcher = workspaceState().launcher;
    }
    bool launched = true;
    if (launcher)
        launched = launcher(appName);
    else if (launchesPrograms())
        launched = startProgram(appName);
    if (launched) {
        std::lock_guard lock(workspaceState().mutex);
        workspaceState().launched.push_back(appName);
        appkit_detail::keepLatest(workspaceState().launched);
    }
    return launched;
}

namespace sim {

std::vector<std::string> Workspace::openedURLs() {
    std::lock_guard lock(workspaceState().mutex);
    return workspaceState().openedURLs;
}

std::size_t Workspace::openedCount() {
    std::lock_guard lock(workspaceState().mutex);
    return workspaceState().openedCount;
}

std::vector<std::string> Workspace::launchedApplications() {
    std::lock_guard lock(workspaceState().mutex);
    return workspaceState().launched;
}

// An empty string is the mark for no armed failure, so an empty name is refused. One name is held
// at a time: a second call replaces the first.
void Workspace::failNextLaunch(const std::string& appName) {
    if (appName.empty())
        throw std::invalid_argument("failNextLaunch: no application to aim the failure at");
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().failNextLaunchOf = appName;
}

// Makes the session active again without posting a notification.
void Workspace::clear() {
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().openedURLs.clear();
    workspaceState().openedCount = 0;
    workspaceState().launched.clear();
    workspaceState().failNextLaunchOf.clear();
    workspaceState().launchesProgramsChoice.reset();
    workspaceState().launcher = nullptr;
    workspaceState().sessionActive = true;
}

void Workspace::setLaunchesPrograms(bool launches) {
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().launchesProgramsChoice = launches;
}

bool Workspace::launchesPrograms() {
    // The leading :: picks the free function above; without it the method would call itself
    // without end.
    return ::launchesPrograms();
}

void Workspace::setLauncher(std::function<bool(const std::string&)> launcher) {
    std::lock_guard lock(workspaceState().mutex);
    workspaceState().launcher = std::move(launcher);
}

std::optional<std::string> Workspace::programForApplication(const std::string& appName) {
    if (appName.empty()) return std::nullopt;
    std::vector<fs::path> folders = splitPathList(std::getenv("LUMBREL_APPLICATIONS"));
    std::error_code error;
    // On Linux this link names the running binary. Where it cannot be read, the program's own
    // folder is left out of the search.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) folders.push_back(self.parent_path());
    // Folder order beats kind: a plain program in an earlier folder wins over a bundle in a later
    // one.
    for (const auto& folder : folders)
        if (auto program = programInFolder(folder, appName)) return program->string();
    for (const auto& folder : splitPathList(std::getenv("PATH"))) {
        fs::path plain = folder / programName(appName);
        if (isProgram(plain)) return plain.string();
    }
    return std::nullopt;
}

// The state changes before the notification goes out, so an observer that asks isSessionActive
// gets false. It is posted at every call, even when the session was inactive already.
void Workspace::resignSessionActive() {
    {
        std::lock_guard lock(workspaceState().mutex);
        workspaceState().sessionActive = false;
    }
    auto workspace = NSWorkspace::sharedWorkspace();
    workspace->notificationCenter()->postNotificationName(
        NSWorkspaceSessionDidResignActiveNotification, workspace);
}

void Workspace::becomeSessionActive() {
    {
        std::lock_guard lock(workspaceState().mutex);
        workspaceState().sessionActive = true;
    }
    auto workspace = NSWorkspace::sharedWorkspace();
    workspace->notificationCenter()->postNotificationName(
        NSWorkspaceSessionDidBecomeActiveNotification, workspace);
}

bool Workspace::isSessionActive() {
    std::lock_guard lock(workspaceState().mutex);
    return workspaceState().sessionActive;
}

}  // namespace sim
