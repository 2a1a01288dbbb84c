/*
 * Reads, writes, moves, removes and lists files without following links below a given root folder.
 * splitBeneath turns a path into a root and a list of names, openFolders walks those names one
 * descriptor at a time, and the final call acts relative to the last folder, so swapping a folder
 * for a link midway cannot redirect it. Atomic writes fill a locked temporary and rename it over
 * the target; removeStaleTemporaries uses the same lock to tell abandoned temporaries from live
 * ones. Failures come back as errno values through an optional pointer. Armed test failures are
 * shared state guarded by failureMutex.
 */
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/FileSystemTesting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/log/Log.h"

namespace sim {
namespace {

// Zero means no write failure is armed. The slots are atomic so that ordinary calls can check them
// without taking failureMutex.
std::atomic<int> nextWriteFailure{0};
std::atomic<int> nextReadFailure{0};
// This count decides whether a read failure is armed; nextReadFailure only says which error to
// report.
std::atomic<int> readFailuresLeft{0};

// The exchange empties the slot in one step, so an armed failure is handed to a single caller.
bool takeFailure(std::atomic<int>& slot, int* error) {
    int err = slot.exchange(0);
    if (err == 0) return false;
    if (error) *error = err;
    return true;
}

// Where the next write or read must be to fail. Another thread's file
// elsewhere (a heartbeat, a log) must not take a failure a test meant for
// one store.
std::mutex failureMutex;
// Both paths are read and written only under failureMutex.
std::filesystem::path writeFailureBeneath;
std::filesystem::path readFailureBeneath;

// Whether path is the folder (or file) `beneath` or lies inside it; a
// sibling whose name only begins alike is not.
bool isAimedAt(const std::filesystem::path& path, const std::filesystem::path& beneath) {
    // The comparison is by text, with no normalising: the folder /a/store matches /a/store/x but
    // not /a/store2/x, and a folder spelled with a trailing slash does not match the files inside
    // it. An empty folder matches nothing.
    const std::string& folder = beneath.native();
    const std::string& target = path.native();
    return !folder.empty() && target.compare(0, folder.size(), folder) == 0 &&
           (target.size() == folder.size() || target[folder.size()] == '/');
}

bool takeWriteFailure(const std::filesystem::path& path, int* error) {
    // A quick exit for the usual case, without the lock. The path is compared only under the lock,
    // and a path that does not match leaves the failure armed for a later call.
    if (nextWriteFailure.load() == 0) return false;
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!isAimedAt(path, writeFailureBeneath)) return false;
    return takeFailure(nextWriteFailure, error);
}

bool takeReadFailure(const std::filesystem::path& path, int* error) {
    if (readFailuresLeft.load() <= 0) return false;
    std::lock_guard<std::mutex> lock(failureMutex);
    // Read again under the lock, since another thread may have used up the last failure after the
    // first check. With a count of 2, two matching reads fail and the third goes to the disk.
    const int left = readFailuresLeft.load();
    if (left <= 0 || !isAimedAt(path, readFailureBeneath)) return false;
    readFailuresLeft.store(left - 1);
    if (error) *error = nextReadFailure.load();
    return true;
}

// Loops because write may accept fewer bytes than asked: of 100 bytes, a first call taking 60
// leaves 40 to be sent from offset 60. On false, errno still holds the cause and callers read it
// at once; part of the data may already be in the file.
bool writeBytes(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const OSLog& fileLog() {
    // Never destroyed: a background queue may refuse a file while the process exits.
    static const auto& log =
        *new std::shared_ptr<OSLog>(os_log_create("com.lumbrel.foundation", "FileSystem"));
    return *log;
}

// Makes `<stem>.tmp.<digits>` in folder and holds it (flock) for as long as
// the descriptor is open, so that the start-time sweep leaves it alone. A
// sweep that removed the name between its making and the hold is seen (no
// name left) and another name is taken.
int openTemporary(int folder, const std::string& stem, int flags, unsigned mode,
                  std::string* name, int* error) {
    // One generator per thread, so drawing a name needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        *name = stem + ".tmp." + std::to_string(rng());
        const int fd = ::openat(folder, name->c_str(),
                                flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // The name is taken, and O_EXCL refuses to reuse it; draw another. After eight
            // attempts without success the caller gets EEXIST.
            if (errno == EEXIST) continue;
            *error = errno;
            return -1;
        }
        // The lock can only be taken after the file exists, so a sweep may lock and unlink it
        // first. This flock then waits for the sweep to let go, and a link count of 0 shows that
        // the name is gone; writing on would fill a file that no rename could reach.
        struct stat status {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0 && status.st_nlink > 0) {
            return fd;
        }
        ::close(fd);
    }
    *error = EEXIST;
    return -1;
}

// What a hostile disk, rather than an absent file, makes readFile answer.
bool isRefusal(int code) {
    // ENOENT and errors such as EIO or EACCES are not in this set. The distinction matters in
    // readStoreFile, which moves a refused file aside but leaves one with another error where it
    // is.
    return code == ELOOP || code == EISDIR || code == ENODEV || code == EFBIG || code == EXDEV;
}

void logRefusal(const std::filesystem::path& path, int code, const char* verb = "read") {
    const char* reason = code == ELOOP     ? "it is reached through a link"
                         : code == EISDIR  ? "it is a folder"
                         : code == ENODEV  ? "it is not a regular file"
                         : code == EFBIG   ? "it is larger than its reader takes"
                         : code == EXDEV   ? "it lies outside its store"
                         : code == ENOTDIR ? "a part of its path is not a folder"
                         : code == EMLINK  ? "it has another name, which may lie outside its store"
                                           : std::strerror(code);
    os_log_error(fileLog(), std::string("Refused to ") + verb + " " + path.string() + ": " + reason +
                           "; it is left as it is");
}

// "folder/" names the folder itself, not what is inside it.
std::filesystem::path plain(const std::filesystem::path& p) {
    // Works on the text alone: /data/store/ becomes /data/store and a/../b becomes b, without
    // looking at the disk.
    auto normal = p.lexically_normal();
    return !normal.has_filename() && normal.has_parent_path() ? normal.parent_path() : normal;
}

// The folder `within` stands for (empty: the target's own folder) and the
// names that lead from it to the target; EXDEV for a target outside it.
bool splitBeneath(const std::filesystem::path& path, const std::filesystem::path& within,
                  std::filesystem::path* root, std::vector<std::string>* parts, int* error) {
    const auto target = plain(path);
    *root =
        within.empty() ? (target.has_parent_path() ? target.parent_path() : ".") : plain(within);
    // With /data/store as root, /data/store/a/b.json gives the names a and b.json, while
    // /data/other/x gives ../other/x and is refused. Since the target is already normalised, a
    // climb out of the root can only show at the front.
    const auto relative = target.lexically_relative(*root);
    for (const auto& part : relative) {
        const auto name = part.string();
        // A target equal to the root yields just a dot, so parts stays empty and the call still
        // succeeds. Each caller has to deal with an empty list.
        if (name.empty() || name == ".") continue;
        parts->push_back(name);
    }
    if (relative.empty() || (!parts->empty() && parts->front() == "..")) {
        *error = EXDEV;
        return false;
    }
    return true;
}

// Opens the folder `root` leads to through the first `count` of parts,
// following no link on the way: `root` itself is opened as given (the
// store's own folder may be reached through a link its owner made), every
// folder below it with O_NOFOLLOW. With `create`, a missing folder is made
// first (`root` with its parents, the rest one by one in the folder above).
int openFolders(const std::filesystem::path& root, const std::vector<std::string>& parts,
                std::size_t count, bool create, int* error) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // The error code is not looked at here, because opening the folder again reports whatever
        // is still wrong.
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // Only one folder is held open at a time: each step opens the next name relative to the
    // current descriptor and then closes that one. With a count of 0 the root's own descriptor is
    // returned. The caller owns the result and must close it.
    for (std::size_t i = 0; i < count; ++i) {
        // An existing entry is accepted here whatever its type; the open that follows turns away a
        // link or a plain file.
        if (create && ::mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            *error = errno;
            ::close(fd);
            return -1;
        }
        const int next =
            ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because the fstatat and close calls below may overwrite errno.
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

// Opens path without following any link between `within` and it, and
// without blocking: the last part with O_NOFOLLOW | O_NONBLOCK.
int openBeneath(const std::filesystem::path& path, const std::filesystem::path& within, int flags,
                int* error) {
    std::filesystem::path root;
    std::vector<std::string> parts;
    if (!splitBeneath(path, within, &root, &parts, error)) return -1;
    // The path is the root itself, so it is opened as a folder and flags is not used. readFile
    // then finds a directory and answers EISDIR.
    if (parts.empty()) return openFolders(root, parts, 0, false, error);
    const int folder = openFolders(root, parts, parts.size() - 1, false, error);
    if (folder < 0) return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Callers check the type of file afterwards.
    const int fd = ::openat(folder, parts.back().c_str(),
                            flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int code = errno;
    if (fd < 0 && code == ENOTDIR && (flags & O_DIRECTORY)) {
        struct stat status {};
        if (::fstatat(folder, parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            code = ELOOP;
        }
    }
    ::close(folder);
    if (fd < 0) *error = code;
    return fd;
}

// The folder that holds path, opened beneath `within` (made with `create`),
// and the name of path in it. -1 with *error set when path is `within`
// itself or the way to it is refused.
int openParentBeneath(const std::filesystem::path& path, const std::filesystem::path& within,
                      bool create, std::string* name, int* error) {
    std::filesystem::path root;
    std::vector<std::string> parts;
    if (!splitBeneath(path, within, &root, &parts, error)) return -1;
    // The root has no name inside itself, so it cannot be written, moved or removed through this
    // function.
    if (parts.empty()) {
        *error = EXDEV;
        return -1;
    }
    *name = parts.back();
    return openFolders(root, parts, parts.size() - 1, create, error);
}

// A refusal of a write is said the way a refusal of a read is.
bool refuseWrite(const std::filesystem::path& path, int code, int* error,
                 const char* verb = "write") {
    // Only refusals about the path are logged; others, such as ENOENT or EACCES, just go back
    // through error. The result is false in every case, so callers can return it directly.
    if (code == ELOOP || code == ENOTDIR || code == EXDEV) logRefusal(path, code, verb);
    if (error) *error = code;
    return false;
}

// Removes what `name` in `folder` is, folders with all they hold; a link is
// removed, never followed. Deeper than any store's folders: refused.
bool removeAt(int folder, const std::string& name, int depth, int* code) {
    // Something already gone counts as removed. For a folder, unlinkat fails with EISDIR on Linux
    // and may fail with EPERM on other systems, so only these two lead on to the folder steps.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) {
        *code = errno;
        return false;
    }
    if (depth > 32) {
        *code = ELOOP;
        return false;
    }
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *code = errno;
        return false;
    }
    // From here the stream owns fd, and closedir closes both. Only when fdopendir fails must fd be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        *code = errno;
        ::close(fd);
        return false;
    }
    // Names are gathered before anything is removed, so that deleting entries does not disturb the
    // readdir loop.
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string child = item->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    bool removed = true;
    for (const auto& child : names) {
        // The call stands to the left of && so that the remaining children are still tried after
        // one fails. code then holds the error of the last failure.
        removed = removeAt(::dirfd(dir), child, depth + 1, code) && removed;
    }
    ::closedir(dir);
    if (!removed) return false;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *code = errno;
        return false;
    }
    return true;
}

}  // namespace

FileSystem::StoreFile FileSystem::readStoreFile(const std::filesystem::path& path,
                                                const ReadOptions& options) {
    StoreFile file;
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a dangling link counts as present
    // and goes on to be refused instead of passing for an absent file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return file;
    file.data = readFile(path, options, &file.error);
    if (file.data) {
        file.state = StoreFileState::Read;
        file.error = 0;
    } else if (file.error == ENOENT) {
        // The file was there a moment ago and vanished before the open.
        file.state = StoreFileState::Absent;
    } else if (isRefusal(file.error)) {
        file.state = StoreFileState::SetAside;
        setAsideStoreFile(path, ".refused", options.within);
    } else {
        // Logged by the store, which knows when it is worth a line again.
        file.state = StoreFileState::Unreadable;
    }
    return file;
}

bool FileSystem::setAsideStoreFile(const std::filesystem::path& path, const std::string& suffix,
                                   const std::filesystem::path& within) {
    auto aside = path;
    aside += suffix;
    const auto folder = within.empty() ? path.parent_path() : within;
    // Clears an earlier set-aside item first, since a rename cannot put a file over a folder. The
    // result is ignored because a leftover that still blocks the way makes moveFile fail, and that
    // is logged.
    removeTree(aside, folder);
    int code = 0;
    const bool moved = moveFile(path, aside, folder, &code);
    // The store says why it set the file aside; only a failure is news here.
    if (!moved) {
        os_log_error(fileLog(),
                     "Could not set aside " + path.string() + ": " + std::strerror(code));
    }
    return moved;
}

bool FileSystem::isRefusal(int error) {
    return sim::isRefusal(error);
}

std::optional<Data> FileSystem::readFile(const std::filesystem::path& path,
                                         const ReadOptions& options, int* error) {
    if (takeReadFailure(path, error)) return std::nullopt;
    int code = 0;
    std::optional<Data> data;
    // The checks below use fstat on the open descriptor, so they describe the very file that is
    // read, even if the name is given to another one meanwhile.
    const int fd = openBeneath(path, options.within, O_RDONLY, &code);
    if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            code = errno;
        } else if (!S_ISREG(status.st_mode)) {
            code = S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
        } else if (static_cast<std::uint64_t>(status.st_size) > options.maxBytes) {
            // Checked before the buffer is allocated, so an oversized file costs no memory. A file
            // of exactly maxBytes is accepted.
            code = EFBIG;
        } else {
            // The size is fixed at this point: bytes appended later are not read, and an early end
            // or a read error leaves done short and becomes EIO. An empty file skips the loop and
            // returns empty data, which differs from nullopt.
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
        // ENOTDIR is logged here as well, though isRefusal leaves it out: for a listing it means
        // that the path, or a part of it, is not a folder.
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
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must therefore be 0 before each call, which is why the loop resets it after fstatat.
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
        // An entry whose status cannot be read for a reason other than ENOENT is still listed, as
        // Other.
        entries.push_back({name, type});
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    // A listing cut short by an error is dropped whole, so callers never take part of a folder for
    // all of it.
    if (readError != 0) {
        if (error) *error = readError;
        return std::nullopt;
    }
    return entries;
}

bool FileSystem::isPlainFolder(const std::filesystem::path& path,
                               const std::filesystem::path& within, int* error) {
    int code = 0;
    // The open itself is the test: O_DIRECTORY turns away files, and O_NOFOLLOW turns away links
    // below the root.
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
    // With no root given, the file's own folder becomes the root, and links on the way to that
    // folder are followed.
    return writeFileAtomically(path, data, WriteOptions{{}, mode}, error);
}

bool FileSystem::writeFileAtomically(const std::filesystem::path& path, const Data& data,
                                     const WriteOptions& options, int* error) {
    if (takeWriteFailure(path, error)) return false;
    int code = 0;
    std::string name;
    // Missing folders on the way are made, unlike in removeFile, moveFile and openInPlace.
    const int folder = openParentBeneath(path, options.within, true, &name, &code);
    if (folder < 0) return refuseWrite(path, code, error);
    std::string temp;
    const int fd = openTemporary(folder, name, O_WRONLY, options.mode, &temp, &code);
    bool written = fd >= 0 && writeBytes(fd, data.data(), data.size());
    // Taken before the cleanup calls can change errno. If openTemporary failed, code already holds
    // its error and is left alone.
    if (fd >= 0 && !written) code = errno;
    // Renamed within the one folder opened above: the target is replaced
    // (a link in its place included), never followed. The temporary is held
    // until then.
    if (written && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        code = errno;
        written = false;
    }
    // The temporary is unlinked before its descriptor is closed, so the lock covers it until the
    // name is gone. On failure the old target is still in place, because only the rename touches
    // it.
    if (!written && fd >= 0) ::unlinkat(folder, temp.c_str(), 0);
    if (fd >= 0) ::close(fd);
    ::close(folder);
    if (!written && error) *error = code;
    return written;
}

bool FileSystem::removeFile(const std::filesystem::path& path, int* error) {
    return removeFile(path, {}, error);
}

bool FileSystem::removeFile(const std::filesystem::path& path, const std::filesystem::path& within,
                            int* error) {
    if (takeWriteFailure(path, error)) return false;
    int code = 0;
    std::string name;
    const int folder = openParentBeneath(path, within, false, &name, &code);
    // A missing parent folder means there is nothing to remove, which counts as success just like
    // a missing file. error is not written in that case.
    if (folder < 0) return code == ENOENT || refuseWrite(path, code, error, "remove");
    const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    code = errno;
    ::close(folder);
    if (!removed && error) *error = code;
    return removed;
}

bool FileSystem::removeTree(const std::filesystem::path& path, const std::filesystem::path& within,
                            int* error) {
    int code = 0;
    std::string name;
    const int folder = openParentBeneath(path, within, false, &name, &code);
    if (folder < 0) return code == ENOENT || refuseWrite(path, code, error, "remove");
    const bool removed = removeAt(folder, name, 0, &code);
    ::close(folder);
    if (!removed && error) *error = code;
    return removed;
}

bool FileSystem::moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::filesystem::path& within, int* error) {
    int code = 0;
    std::string fromName, toName;
    // Both folders are opened before the rename, each beneath the same root. Unlike a removal, a
    // missing source is a failure, and missing destination folders are not made.
    const int source = openParentBeneath(from, within, false, &fromName, &code);
    if (source < 0) return refuseWrite(from, code, error, "move");
    const int destination = openParentBeneath(to, within, false, &toName, &code);
    if (destination < 0) {
        ::close(source);
        return refuseWrite(to, code, error, "move");
    }
    const bool moved = ::renameat(source, fromName.c_str(), destination, toName.c_str()) == 0;
    code = errno;
    ::close(source);
    ::close(destination);
    if (!moved && error) *error = code;
    return moved;
}

bool FileSystem::createDirectories(const std::filesystem::path& path,
                                   const std::filesystem::path& within, int* error) {
    int code = 0;
    std::filesystem::path root;
    std::vector<std::string> parts;
    if (!splitBeneath(path, within, &root, &parts, &code)) return refuseWrite(path, code, error);
    // Passes the full count, so the last name is made as a folder too. Folders that already exist
    // are fine, and a path equal to the root makes just the root.
    const int fd = openFolders(root, parts, parts.size(), true, &code);
    if (fd < 0) return refuseWrite(path, code, error);
    ::close(fd);
    return true;
}

int FileSystem::openInPlace(const std::filesystem::path& path, const WriteOptions& options,
                            int* error) {
    int code = 0;
    std::string name;
    const int folder = openParentBeneath(path, options.within, false, &name, &code);
    if (folder < 0) {
        refuseWrite(path, code, error);
        return -1;
    }
    // There is no O_TRUNC, so existing content stays, and a missing file is created empty. On
    // success the caller owns the descriptor.
    int fd = ::openat(folder, name.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      options.mode);
    code = errno;
    ::close(folder);
    struct stat status {};
    if (fd >= 0) {
        if (::fstat(fd, &status) != 0) {
            code = errno;
        } else if (!S_ISREG(status.st_mode)) {
            code = S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
        } else if (status.st_nlink > 1) {
            // A write in place would also change the content seen under the file's other name. An
            // atomic write avoids this by replacing the name instead.
            code = EMLINK;
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        ::close(fd);
        fd = -1;
    }
    if (isRefusal(code) || code == EMLINK) logRefusal(path, code, "write");
    if (error) *error = code;
    return -1;
}

int FileSystem::createTemporary(const std::filesystem::path& folder, const std::string& stem,
                                const WriteOptions& options, std::filesystem::path* path,
                                int* error) {
    int code = 0;
    const auto probe = folder / stem;
    std::string name;
    // The probe path is only there to find and make the parent folder beneath the root; no file is
    // created under the bare stem.
    const int parent = openParentBeneath(probe, options.within, true, &name, &code);
    if (parent < 0) {
        refuseWrite(probe, code, error);
        return -1;
    }
    std::string temp;
    const int fd = openTemporary(parent, stem, O_WRONLY, options.mode, &temp, &code);
    ::close(parent);
    if (fd < 0) {
        if (error) *error = code;
        return -1;
    }
    *path = folder / temp;
    // The descriptor carries the lock that keeps removeStaleTemporaries away. The caller should
    // rename or unlink the file before closing it, since an unlocked temporary may be swept. path
    // is set only on success.
    return fd;
}

bool FileSystem::writeAll(int fd, const void* data, std::size_t length, int* error) {
    if (writeBytes(fd, data, length)) return true;
    if (error) *error = errno;
    return false;
}

bool FileSystem::isTemporaryName(const std::string& name) {
    const auto at = name.rfind(".tmp.");
    // a.json.tmp.42 passes, while .tmp.42 has no stem, a.tmp. has no digits and a.tmp.4x ends in
    // something else. The 5 is the length of the marker, and rfind makes the last marker count.
    if (at == std::string::npos || at == 0 || at + 5 == name.size()) return false;
    return name.find_first_not_of("0123456789", at + 5) == std::string::npos;
}

namespace {

// Removes the unheld temporaries below the folder fd, at most `depth`
// folders deep; links are neither followed nor removed.
std::size_t sweepAt(int folder, const std::filesystem::path& shown, int depth) {
    // Takes over the folder descriptor: closedir closes it, or the close below if no stream can be
    // made.
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return 0;
    }
    std::vector<std::string> folders, temporaries;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            folders.push_back(name);
        } else if (S_ISREG(status.st_mode) && FileSystem::isTemporaryName(name)) {
            temporaries.push_back(name);
        }
    }
    std::size_t removed = 0;
    const int self = ::dirfd(dir);
    for (const auto& name : temporaries) {
        const int fd = ::openat(self, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // A temporary that has been renamed into place or removed since the listing is simply
        // skipped.
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // Held by its writer: a write still at work, in this or another process.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::fstatat(self, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode) &&
            ::unlinkat(self, name.c_str(), 0) == 0) {
            ++removed;
            os_log(fileLog(), "Removed " + (shown / name).string() +
                                       ", left by a write that did not end");
        }
        ::close(fd);
    }
    if (depth > 0) {
        for (const auto& name : folders) {
            const int next =
                ::openat(self, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Each nested call owns and closes next. From a starting depth of 32, folders up to 32
            // levels below the first are swept.
            if (next >= 0) removed += sweepAt(next, shown / name, depth - 1);
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

std::size_t FileSystem::removeStaleTemporaries(const std::filesystem::path& folder) {
    // The starting folder may itself be reached through a link, as the root in openFolders may. A
    // folder that cannot be opened counts as nothing removed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return sweepAt(fd, folder, 32);
}

// By default SIGXFSZ ends the process when a write passes the file size limit. Once it is ignored,
// write fails with EFBIG instead and the error reaches the caller. The setting holds for the whole
// process.
void FileSystem::ignoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// Hits the next matching writeFileAtomically or removeFile call, since both consult this slot. An
// empty folder is rejected because isAimedAt would never match it. An error of 0 disarms the slot.
void FileSystem::failNextWrite(int error, const std::filesystem::path& beneath) {
    if (beneath.empty())
        throw std::invalid_argument("failNextWrite: no folder to aim the failure at");
    std::lock_guard<std::mutex> lock(failureMutex);
    writeFailureBeneath = beneath;
    nextWriteFailure.store(error);
}
void FileSystem::failNextRead(int error, const std::filesystem::path& beneath) {
    failNextReads(error, 1, beneath);
}
void failNextReads(int error, int count, const std::filesystem::path& beneath) {
    if (beneath.empty())
        throw std::invalid_argument("failNextReads: no folder to aim the failure at");
    std::lock_guard<std::mutex> lock(failureMutex);
    readFailureBeneath = beneath;
    nextReadFailure.store(error);
    // Stored last, as this is the value that arms the failure. An error of 0 stores a count of 0
    // and so disarms it, and a new call replaces what an earlier one left over.
    readFailuresLeft.store(error != 0 ? count : 0);
}
// nextReadFailure may keep its old value, because it is only used while readFailuresLeft is above
// 0.
void FileSystem::clearFailures() {
    std::lock_guard<std::mutex> lock(failureMutex);
    writeFailureBeneath.clear();
    readFailureBeneath.clear();
    nextWriteFailure.store(0);
    readFailuresLeft.store(0);
}

}  // namespace sim
