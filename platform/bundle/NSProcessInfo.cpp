/*
 * Answers questions about the running process and its machine, mixing real facts with a simulated
 * identity. Process id, command line, processors, memory and uptime come from Linux, while the
 * system version and host model pass through a chain of override, environment variable and
 * built-in default. The overrides are process-wide and share one mutex, taken by the setters in
 * sim and by the readers. NSProcessInfo adds no fields of its own, so answers are worked out at
 * the time of the call.
 */
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/foundation/UUID.h"

extern char** environ;

namespace {

// Guards both overrides below. It is not recursive, so code holding it must not call a function
// here that locks it again.
std::mutex& simMutex() {
    static std::mutex m;
    return m;
}
// Returns a reference, so callers must hold simMutex while they use it.
std::optional<NSOperatingSystemVersion>& osOverride() {
    static std::optional<NSOperatingSystemVersion> v;
    return v;
}
// An empty string means no override.
std::string& modelOverride() {
    static std::string m;
    return m;
}

constexpr NSOperatingSystemVersion kDefaultVersion{13, 0, 0};
constexpr const char* kDefaultModel = "Macmini9,1";

}  // namespace

namespace sim {

void setOperatingSystemVersion(const NSOperatingSystemVersion& version) {
    std::lock_guard<std::mutex> lock(simMutex());
    osOverride() = version;
}

void clearOperatingSystemVersion() {
    std::lock_guard<std::mutex> lock(simMutex());
    osOverride().reset();
}

// Reads one run of digits per turn and fills the parts from the left, so "12.3" becomes 12, 3, 0.
// The whole text must match.
std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(const std::string& text) {
    long parts[3] = {0, 0, 0};
    std::size_t count = 0, i = 0;
    while (true) {
        if (count == 3 || i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + (text[i] - '0');
            // Checked after each digit, so n cannot overflow however long the run is; 1000000
            // itself still passes.
            if (n > 1000000) return std::nullopt;
            ++i;
        }
        parts[count++] = n;
        if (i == text.size()) break;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
    return NSOperatingSystemVersion{parts[0], parts[1], parts[2]};
}

void setHostModel(std::string model) {
    std::lock_guard<std::mutex> lock(simMutex());
    modelOverride() = std::move(model);
}

void clearHostModel() {
    // Leaves the locking to the setter; taking simMutex here too would deadlock.
    setHostModel(std::string());
}

std::string hostModel() {
    {
        std::lock_guard<std::mutex> lock(simMutex());
        if (!modelOverride().empty()) return modelOverride();
    }
    if (const char* env = std::getenv("LUMBREL_HOST_MODEL"); env && *env) return env;
    return kDefaultModel;
}

}  // namespace sim

std::shared_ptr<NSProcessInfo> NSProcessInfo::processInfo() {
    // Never destroyed: background queues may still ask for it while the
    // process exits.
    static const auto* shared =
        new std::shared_ptr<NSProcessInfo>(std::make_shared<NSProcessInfo>());
    return *shared;
}

int NSProcessInfo::processIdentifier() const {
    return static_cast<int>(getpid());
}

std::vector<std::string> NSProcessInfo::arguments() const {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // Entries end with a NUL, and empty arguments are kept. An unreadable file leaves the text
    // empty and gives no arguments.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::map<std::string, std::string> NSProcessInfo::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign, so A=b=c gives the value b=c.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::string NSProcessInfo::processName() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.filename().empty()) return exe.filename().string();
    auto args = arguments();
    if (!args.empty()) return std::filesystem::path(args.front()).filename().string();
    return std::string();
}

std::string NSProcessInfo::hostName() const {
    char buf[256] = {};
    // One byte is held back and the buffer starts zeroed, so even a truncated name stays
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

std::string NSProcessInfo::globallyUniqueString() const {
    static std::atomic<std::uint64_t> counter{0};
    char tail[48];
    std::snprintf(tail, sizeof tail, "-%d-%016llX", processIdentifier(),
                  static_cast<unsigned long long>(++counter));
    return randomUUIDString() + tail;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
    {
        std::lock_guard<std::mutex> lock(simMutex());
        if (osOverride()) return *osOverride();
    }
    if (const char* env = std::getenv("LUMBREL_OS_VERSION"); env && *env) {
        // A malformed value is ignored and falls through to the default.
        if (auto v = sim::parseOperatingSystemVersion(env)) return *v;
    }
    return kDefaultVersion;
}

bool NSProcessInfo::isOperatingSystemAtLeastVersion(const NSOperatingSystemVersion& v) const {
    return operatingSystemVersion() >= v;
}

std::string NSProcessInfo::operatingSystemVersionString() const {
    auto v = operatingSystemVersion();
    std::string text =
        "Version " + std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion);
    if (v.patchVersion != 0) text += "." + std::to_string(v.patchVersion);
    // Darwin's major is macOS's + 9 (13 -> 22); the letter is the minor.
    long darwin = v.majorVersion >= 11 ? v.majorVersion + 9 : v.minorVersion + 4;
    // Version 12.3.1 gives 21D101: 12 + 9, the fourth letter for minor 3, then 100 + 1. Majors
    // below 11 take the letter A, so 10.15 gives 19A100.
    char letter = static_cast<char>('A' + (v.majorVersion >= 11 ? v.minorVersion : 0) % 26);
    text +=
        " (Build " + std::to_string(darwin) + letter + std::to_string(100 + v.patchVersion) + ")";
    return text;
}

unsigned NSProcessInfo::processorCount() const {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned NSProcessInfo::activeProcessorCount() const {
    unsigned n = std::thread::hardware_concurrency();
    // The standard library may report 0 for unknown; the configured count then stands in.
    return n > 0 ? n : processorCount();
}

std::uint64_t NSProcessInfo::physicalMemory() const {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

double NSProcessInfo::systemUptime() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
