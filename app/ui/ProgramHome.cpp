#include "app/ui/ProgramHome.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"

namespace fs = std::filesystem;

namespace programhome {

namespace {

// The descriptor of the lock a relaunched program is handed.
constexpr const char* kHandedLock = "LUMBREL_HOME_LOCK_FD";

int lockDescriptor = -1;

fs::path lockPath() {
    return fs::path(sim::lumbrelHome()) / ".lumbrel-running.lock";
}

fs::path clockPath() {
    return fs::path(sim::lumbrelHome()) / ".simulated-clock";
}

bool sameFile(int fd, const fs::path& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock handed over by the program this process replaced, when it is
// really this home's lock file.
bool adoptHandedLock(const fs::path& path) {
    const char* text = std::getenv(kHandedLock);
    if (!text) return false;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    const bool valid = *end == '\0' && fd > 2 && fd < 1 << 20;
    ::unsetenv(kHandedLock);
    if (!valid || !sameFile(static_cast<int>(fd), path)) return false;
    // The open file description already holds the lock; taking it again
    // through it succeeds.
    if (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) return false;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    lockDescriptor = static_cast<int>(fd);
    return true;
}

std::string holderOf(int fd) {
    char buffer[32] = {};
    const ssize_t length = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (length <= 0) return "";
    std::string text(buffer, static_cast<std::size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char c : text)
        if (c < '0' || c > '9') return "";
    return text;
}

std::optional<double> keptTime;

}  // namespace

std::optional<std::string> lockHome() {
    const auto path = lockPath();
    if (adoptHandedLock(path)) return std::nullopt;
    sim::FileSystem::createDirectories(path.parent_path(), sim::lumbrelHome());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool writable = fd >= 0;
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        NSLog("No lock on the home " + sim::lumbrelHome() + " (" + std::strerror(errno) +
              "): another Lumbrel could use it at the same time.");
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const auto holder = holderOf(fd);
        ::close(fd);
        if (error != EWOULDBLOCK) {
            NSLog("No lock on the home " + sim::lumbrelHome() + " (" + std::strerror(error) + ").");
            return std::nullopt;
        }
        return "Lumbrel is already running on the home " + sim::lumbrelHome() +
               (holder.empty() ? std::string() : " (process " + holder + ")") +
               ". Quit it first, or give this one a home of its own with LUMBREL_HOME.";
    }
    if (writable) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
            NSLog(std::string("Could not note this process in the home's lock: ") +
                  std::strerror(errno));
    }
    lockDescriptor = fd;
    return std::nullopt;
}

void handOverOnReplace() {
    std::vector<int> open;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own && fd != lockDescriptor) open.push_back(fd);
        }
        ::closedir(folder);
    }
    for (int fd : open) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (lockDescriptor >= 0) {
        ::fcntl(lockDescriptor, F_SETFD, 0);
        ::setenv(kHandedLock, std::to_string(lockDescriptor).c_str(), 1);
    }
}

void resumeClock() {
    auto data = sim::FileSystem::readFile(clockPath());
    if (!data || data->size() > 64) return;
    const std::string text(data->begin(), data->end());
    char* end = nullptr;
    const double kept = std::strtod(text.c_str(), &end);
    // A hundred years on is no time the home has really seen.
    constexpr double kLatest = sim::kVirtualWallEpochUnixSeconds + 100.0 * 365 * 86400;
    if (end == text.c_str() || !std::isfinite(kept) || kept > kLatest) return;
    const double ahead = kept - sim::wallClockSeconds();
    if (ahead > 0) sim::advanceClock(sim::seconds(ahead));
    keptTime = kept;
}

bool keepClock() {
    const double now = sim::wallClockSeconds();
    if (keptTime && *keptTime >= now) return true;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f\n", now);
    int error = 0;
    if (!sim::FileSystem::writeFileAtomically(clockPath(), Data(text, text + std::strlen(text)),
                                              {sim::lumbrelHome()}, &error)) {
        static bool told = false;
        if (!told)
            NSLog("Could not keep the simulated clock in " + clockPath().string() + ": " +
                  std::strerror(error));
        told = true;
        return false;
    }
    keptTime = now;
    return true;
}

}  // namespace programhome
