/*
 * Turns login items on and off by writing or removing a desktop autostart entry below the home
 * folder, so the file itself says whether an item is enabled. SMLoginItemSetEnabled passes the
 * request to apply, which checks for a refusal set through LoginItems, then the identifier, then
 * touches the file; the outcome is recorded either way. One mutex guards the shared State and is
 * not held during file work, because building the entry takes it again.
 */
#include "platform/servicemanagement/SMLoginItem.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"

namespace fs = std::filesystem;

namespace {

struct State {
    std::mutex mutex;
    // The identifier the next refused request must name: a request for
    // another item (or another test's) goes on.
    std::string failNextFor;
    bool refuseAll = false;
    std::string helperProgram;
    std::vector<sim::LoginItemRequest> requests;
};

State& state() {
    // Allocated once and never freed, so it stays usable while other static objects are being
    // destroyed.
    static auto* s = new State();
    return *s;
}

// A file name of its own (no path separators, not "." or "..") that is
// also safe on a line of the entry: a control character such as a newline
// would add lines of its own to it.
bool isUsableIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    return std::none_of(identifier.begin(), identifier.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
}

// "com.example.My-Helper" gives "My-Helper"; a name without a dot is returned whole. From that,
// programName makes "my-helper" and displayName "My Helper".
std::string lastComponent(const std::string& identifier) {
    auto dot = identifier.rfind('.');
    return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

std::string programName(const std::string& identifier) {
    std::string name;
    for (char c : lastComponent(identifier))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string displayName(const std::string& identifier) {
    std::string name = lastComponent(identifier);
    for (char& c : name)
        if (c == '-') c = ' ';
    return name;
}

// Tries a path set by setHelperProgram, then an executable beside the running program, and last
// the bare name, which leaves the search to PATH when the entry is run.
std::string helperProgram(const std::string& identifier) {
    {
        std::lock_guard lock(state().mutex);
        if (!state().helperProgram.empty()) return state().helperProgram;
    }
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path beside = self.parent_path() / programName(identifier);
        if (fs::is_regular_file(beside, error) && ::access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return programName(identifier);
}

// The Exec key's quoting: a program path with reserved characters goes in
// double quotes, with ", `, $ and \ escaped.
std::string quoteExec(const std::string& program) {
    if (program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return program;
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string entryText(const std::string& identifier) {
    std::string exec = quoteExec(helperProgram(identifier));
    // The desktop-entry format escapes backslashes once more in string values.
    std::string escaped;
    // For /opt/a$b, quoteExec gives "/opt/a\$b" and this loop "/opt/a\\$b"; a reader undoes the
    // two layers in reverse order.
    for (char c : exec) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           displayName(identifier) +
           "\n"
           "Exec=" +
           escaped +
           "\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n"
           "X-Lumbrel-BundleIdentifier=" +
           identifier + "\n";
}

bool apply(const std::string& identifier, bool enabled) {
    {
        std::lock_guard lock(state().mutex);
        auto& s = state();
        // Spent by the first request that names the item. It is tested before refuseAll, so it is
        // used up even while everything is refused.
        if (!s.failNextFor.empty() && s.failNextFor == identifier) {
            s.failNextFor.clear();
            return false;
        }
        if (s.refuseAll) return false;
    }
    if (!isUsableIdentifier(identifier)) return false;
    fs::path entry = sim::LoginItems::autostartEntryPath(identifier);
    if (!enabled) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as an entry to
        // remove. With no entry there, disabling succeeds with nothing to do.
        if (!fs::exists(fs::symlink_status(entry, error))) return true;
        return sim::FileSystem::removeFile(entry, sim::lumbrelHome());
    }
    std::string text = entryText(identifier);
    return sim::FileSystem::writeFileAtomically(entry, Data(text.begin(), text.end()),
                                                sim::FileSystem::WriteOptions(sim::lumbrelHome()));
}

}  // namespace

bool SMLoginItemSetEnabled(const std::string& bundleIdentifier, bool enabled) {
    // Runs before the lock is taken: apply locks the same non-recursive mutex and would deadlock
    // otherwise.
    bool succeeded = apply(bundleIdentifier, enabled);
    std::lock_guard lock(state().mutex);
    state().requests.push_back({bundleIdentifier, enabled, succeeded});
    return succeeded;
}

namespace sim {

void LoginItems::failNext(const std::string& bundleIdentifier) {
    // An empty identifier is refused because an empty failNextFor means that no failure is armed.
    if (bundleIdentifier.empty())
        throw std::invalid_argument("LoginItems::failNext: no login item to aim the failure at");
    std::lock_guard lock(state().mutex);
    state().failNextFor = bundleIdentifier;
}

void LoginItems::refuseAll(bool refuse) {
    std::lock_guard lock(state().mutex);
    state().refuseAll = refuse;
}

bool LoginItems::isEnabled(const std::string& bundleIdentifier) {
    if (!isUsableIdentifier(bundleIdentifier)) return false;
    std::error_code error;
    return fs::is_regular_file(autostartEntryPath(bundleIdentifier), error);
}

// Does not check the identifier itself; apply and isEnabled do so before calling.
std::string LoginItems::autostartEntryPath(const std::string& bundleIdentifier) {
    return (fs::path(lumbrelHome()) / ".config" / "autostart" / (bundleIdentifier + ".desktop"))
        .string();
}

void LoginItems::setHelperProgram(const std::string& path) {
    std::lock_guard lock(state().mutex);
    state().helperProgram = path;
}

// Returns a copy made under the lock, so later requests do not alter it.
std::vector<LoginItemRequest> LoginItems::requests() {
    std::lock_guard lock(state().mutex);
    return state().requests;
}

// Clears the state in memory only; entries already written to disk stay.
void LoginItems::reset() {
    std::lock_guard lock(state().mutex);
    state().failNextFor.clear();
    state().refuseAll = false;
    state().helperProgram.clear();
    state().requests.clear();
}

}  // namespace sim
