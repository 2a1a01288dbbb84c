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
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"

namespace fs = std::filesystem;

namespace programhome {

namespace {

// The descriptor of the lock a relaunched program is handed.
constexpr const char* kHandedLock = "LUMBREL_HOME_LOCK_FD";

// The clock file holds one number of seconds and a newline.
constexpr std::uint64_t kClockFileLimit = 64;

int lockDescriptor = -1;

fs::path lockPath() {
    return fs::path(sim::lumbrelHome()) / ".lumbrel-running.lock";
}

fs::path clockPath() {
    return fs::path(sim::lumbrelHome()) / ".simulated-clock";
}

// Whether path itself (a link is not followed) is the file fd refers to.
bool sameFile(int fd, const fs::path& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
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
int clockUnreadable = 0;

}  // namespace

namespace {

std::string kindOf(int error) {
    return error == ELOOP    ? "a link"
           : error == EMLINK ? "a file with another name"
           : error == EISDIR ? "a folder"
                             : "not a regular file";
}

// Whether another program holds the lock through whatever stands at path
// (a link is not followed): then it is left as it is.
bool heldByAnother(const fs::path& path, std::string* holder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held) *holder = holderOf(fd);
    ::close(fd);
    return held;
}

std::string alreadyRunning(const std::string& holder) {
    return "Lumbrel is already running on the home " + sim::lumbrelHome() +
           (holder.empty() ? std::string() : " (process " + holder + ")") +
           ". Quit it first, or give this one a home of its own with LUMBREL_HOME.";
}

std::string cannotLock(const fs::path& path, const std::string& why) {
    return "Lumbrel cannot take the lock of the home " + sim::lumbrelHome() + ": " + path.string() +
           " " + why + ". Remove it, or give this program a home of its own with LUMBREL_HOME.";
}

}  // namespace

std::optional<std::string> lockHome() {
    const auto path = lockPath();
    if (adoptHandedLock(path)) return std::nullopt;
    sim::FileSystem::createDirectories(path.parent_path(), sim::lumbrelHome());
    // A few rounds: a lock file replaced by another program starting at the
    // same moment is opened anew.
    for (int round = 0; round < 8; ++round) {
        int error = 0;
        int fd = sim::FileSystem::openInPlace(path, {sim::lumbrelHome()}, &error);
        bool writable = fd >= 0;
        if (fd < 0 && (error == EACCES || error == EROFS || error == EPERM)) {
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat status {};
            if (fd < 0 && errno == ENOENT) {
                // Nothing can be made here, so nothing can be lost either.
                NSLog("No lock on the home " + sim::lumbrelHome() + " (" + std::strerror(error) +
                      "): another Lumbrel could use it at the same time.");
                return std::nullopt;
            }
            if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
                ::close(fd);
                return cannotLock(path, "is not a regular file and the home is read-only");
            }
            if (fd < 0) return cannotLock(path, std::string("cannot be opened: ") + std::strerror(errno));
        } else if (fd < 0 && (error == ELOOP || error == EMLINK || error == ENODEV)) {
            // Held by no one: replaced by a lock file of the home's own (the
            // entry is renamed over, so what a link leads to is never written).
            std::string holder;
            if (heldByAnother(path, &holder)) return alreadyRunning(holder);
            int replaceError = 0;
            if (!sim::FileSystem::writeFileAtomically(path, Data{}, {sim::lumbrelHome()},
                                                      &replaceError)) {
                return cannotLock(path, "is " + kindOf(error) + " and could not be replaced (" +
                                            std::strerror(replaceError) + ")");
            }
            NSLog("The home's lock " + path.string() + " was " + kindOf(error) +
                  "; it was replaced by a lock file of its own, and nothing it led to was written.");
            continue;
        } else if (fd < 0) {
            return cannotLock(path, error == EISDIR ? "is a folder"
                                                    : std::string("cannot be made: ") +
                                                          std::strerror(error));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lockError = errno;
            const auto holder = holderOf(fd);
            ::close(fd);
            if (lockError == EWOULDBLOCK) return alreadyRunning(holder);
            return cannotLock(path, std::string("cannot be locked: ") + std::strerror(lockError));
        }
        // Replaced between the open and the lock: the lock holds an old file.
        if (!sameFile(fd, path)) {
            ::close(fd);
            continue;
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
    return cannotLock(path, "keeps being replaced while it is taken");
}

void removeLeftoverTemporaries() {
    sim::FileSystem::removeStaleTemporaries(sim::lumbrelHome());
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

// Reads the kept clock into keptTime; false while it cannot be read.
bool readClock() {
    auto file = sim::FileSystem::readStoreFile(clockPath(), {kClockFileLimit, sim::lumbrelHome()});
    if (file.state == sim::FileSystem::StoreFileState::Unreadable) {
        clockUnreadable = file.error;
        return false;
    }
    clockUnreadable = 0;
    // No clock, or what stood there was none and was set aside.
    if (!file.data) return true;
    const std::string text(file.data->begin(), file.data->end());
    char* end = nullptr;
    const double kept = std::strtod(text.c_str(), &end);
    // A hundred years on is no time the home has really seen.
    constexpr double kLatest = sim::kVirtualWallEpochUnixSeconds + 100.0 * 365 * 86400;
    if (end == text.c_str() || !std::isfinite(kept) || kept > kLatest) return true;
    keptTime = kept;
    return true;
}

void resumeClock() {
    if (!readClock() || !keptTime) return;
    const double ahead = *keptTime - sim::wallClockSeconds();
    if (ahead > 0) sim::advanceClock(sim::seconds(ahead));
}

bool keepClock() {
    // Read again first: what it holds may be later than this run's time.
    if (clockUnreadable != 0 && !readClock()) {
        // A clock that cannot be read may be later than this launch's: it is
        // not written over with an earlier time.
        static int told = 0;
        if (told != clockUnreadable)
            NSLog("Not saved: the simulated clock in " + clockPath().string() +
                  " cannot be read (" + std::strerror(clockUnreadable) +
                  "); it is left as it is until it can be read.");
        told = clockUnreadable;
        return false;
    }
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
