#include "platform/foundation/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/log/Log.h"

namespace sim {
namespace {

std::atomic<int> nextWriteFailure{0};
std::atomic<int> nextReadFailure{0};

bool takeFailure(std::atomic<int>& slot, int* error) {
    int err = slot.exchange(0);
    if (err == 0) return false;
    if (error) *error = err;
    return true;
}

bool writeAll(int fd, const Data& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What a hostile disk, rather than an absent file, makes readFile answer.
bool isRefusal(int code) {
    return code == ELOOP || code == EISDIR || code == ENODEV || code == EFBIG || code == EXDEV;
}

void logRefusal(const std::filesystem::path& path, int code) {
    static const auto log = os_log_create("com.lumbrel.foundation", "FileSystem");
    const char* reason = code == ELOOP     ? "it is reached through a link"
                         : code == EISDIR  ? "it is a folder"
                         : code == ENODEV  ? "it is not a regular file"
                         : code == EFBIG   ? "it is larger than its reader takes"
                         : code == EXDEV   ? "it lies outside its store"
                         : code == ENOTDIR ? "a part of its path is not a folder"
                                           : std::strerror(code);
    os_log_error(*log,
                 "Refused to read " + path.string() + ": " + reason + "; it is left as it is");
}

// Opens path for reading without following any link between `within` and
// it, and without blocking: `within` itself is opened as given (the store's
// own folder may be reached through a link its owner made), every folder
// below it with O_NOFOLLOW, and the last part with O_NOFOLLOW | O_NONBLOCK.
int openBeneath(const std::filesystem::path& path, std::filesystem::path within, int flags,
                int* error) {
    // "folder/" names the folder itself, not what is inside it.
    const auto plain = [](const std::filesystem::path& p) {
        auto normal = p.lexically_normal();
        return !normal.has_filename() && normal.has_parent_path() ? normal.parent_path() : normal;
    };
    const auto target = plain(path);
    within = within.empty() ? (target.has_parent_path() ? target.parent_path() : ".")
                            : plain(within);
    const auto relative = target.lexically_relative(within);
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const auto name = part.string();
        if (name.empty() || name == ".") continue;
        parts.push_back(name);
    }
    if (relative.empty() || (!parts.empty() && parts.front() == "..")) {
        *error = EXDEV;
        return -1;
    }
    int fd = ::open(within.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int partFlags = last ? flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                                   : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(fd, parts[i].c_str(), partFlags);
        int code = errno;
        if (next < 0 && code == ENOTDIR) {
            // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR: say which.
            struct stat status {};
            if (::fstatat(fd, parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                code = ELOOP;
            }
        }
        ::close(fd);
        if (next < 0) {
            *error = code;
            return -1;
        }
        fd = next;
    }
    return fd;
}

}  // namespace

std::optional<Data> FileSystem::readFile(const std::filesystem::path& path, int* error) {
    return readFile(path, ReadOptions{}, error);
}

std::optional<Data> FileSystem::readFile(const std::filesystem::path& path,
                                         const ReadOptions& options, int* error) {
    if (takeFailure(nextReadFailure, error)) return std::nullopt;
    int code = 0;
    std::optional<Data> data;
    const int fd = openBeneath(path, options.within, O_RDONLY, &code);
    if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            code = errno;
        } else if (!S_ISREG(status.st_mode)) {
            code = S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
        } else if (static_cast<std::uint64_t>(status.st_size) > options.maxBytes) {
            code = EFBIG;
        } else {
            Data bytes(static_cast<std::size_t>(status.st_size));
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (done == bytes.size()) {
                data = std::move(bytes);
            } else {
                // Shorter than it said: changed under us; read it another time.
                code = EIO;
            }
        }
        ::close(fd);
    }
    if (!data) {
        if (isRefusal(code)) logRefusal(path, code);
        if (error) *error = code;
    }
    return data;
}

std::optional<std::vector<FileSystem::Entry>> FileSystem::listDirectory(
    const std::filesystem::path& path, const std::filesystem::path& within, int* error) {
    int code = 0;
    const int fd = openBeneath(path, within, O_RDONLY | O_DIRECTORY, &code);
    if (fd < 0) {
        if (code == ENOTDIR || isRefusal(code)) logRefusal(path, code);
        if (error) *error = code;
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        if (error) *error = errno;
        ::close(fd);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        EntryType type = EntryType::Other;
        if (::fstatat(::dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISREG(status.st_mode)   ? EntryType::Regular
                   : S_ISDIR(status.st_mode) ? EntryType::Directory
                   : S_ISLNK(status.st_mode) ? EntryType::Link
                                             : EntryType::Other;
        } else if (errno == ENOENT) {
            errno = 0;
            continue;  // removed while listing
        }
        entries.push_back({name, type});
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        if (error) *error = readError;
        return std::nullopt;
    }
    return entries;
}

bool FileSystem::isPlainFolder(const std::filesystem::path& path,
                               const std::filesystem::path& within, int* error) {
    int code = 0;
    const int fd = openBeneath(path, within, O_RDONLY | O_DIRECTORY, &code);
    if (fd < 0) {
        if (error) *error = code;
        return false;
    }
    ::close(fd);
    return true;
}

bool FileSystem::writeFileAtomically(const std::filesystem::path& path, const Data& data,
                                     int* error, unsigned mode) {
    if (takeFailure(nextWriteFailure, error)) return false;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        if (error) *error = ec.value();
        return false;
    }
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto temp = path;
    temp += ".tmp." + std::to_string(rng());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    if (!writeAll(fd, data)) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        if (error) *error = err;
        return false;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        if (error) *error = err;
        return false;
    }
    return true;
}

bool FileSystem::removeFile(const std::filesystem::path& path, int* error) {
    if (takeFailure(nextWriteFailure, error)) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

void FileSystem::failNextWrite(int error) {
    nextWriteFailure.store(error);
}
void FileSystem::failNextRead(int error) {
    nextReadFailure.store(error);
}
void FileSystem::clearFailures() {
    nextWriteFailure.store(0);
    nextReadFailure.store(0);
}

}  // namespace sim
