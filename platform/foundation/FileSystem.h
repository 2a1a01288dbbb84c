#pragma once
// The one thin layer through which file reads and writes that can fail go,
// so that a test can make the next write or read fail with a chosen errno
// (ENOSPC, EIO, EACCES, ...).
//
// Every file a store reads back from disk comes through readFile, which
// treats the disk as hostile: it follows no link below the store's folder,
// opens without blocking (a FIFO or a device with a store's name cannot hold
// a queue), takes regular files only and refuses one larger than the
// caller's limit before reading a byte. Every write, move and removal a
// store makes follows the same rule below the store's folder. A refusal is
// logged here, once, and answered with an errno; the file itself is left
// where it is.
//
// Every read states the largest file its reader expects: there is no
// default limit.
//
// A temporary of the atomic writer is named `<name>.tmp.<digits>` and held
// (flock) by its writer while it exists; removeStaleTemporaries, run at a
// program's start, removes those that an interrupted writer left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace sim {

struct FileSystem {
    // The largest file any reader takes whole: downloads and upload bodies.
    static constexpr std::uint64_t kLargestReadLimit = 64u << 20;
    // Preferences, settings and other small documents a store keeps.
    static constexpr std::uint64_t kSettingsReadLimit = 4u << 20;

    struct ReadOptions {
        ReadOptions(std::uint64_t maxBytes, std::filesystem::path within = {})
            : maxBytes(maxBytes), within(std::move(within)) {}
        // A file larger than this is refused with EFBIG before it is read.
        std::uint64_t maxBytes;
        // The store's folder: no link between it and the file is followed
        // (ELOOP), and a path that leaves it is refused (EXDEV). Empty: the
        // file's own folder, so only the file itself must not be a link.
        std::filesystem::path within;
    };

    // The whole file, or nullopt with *error set to the errno: ELOOP for a
    // link, EISDIR for a folder, ENODEV for anything else that is not a
    // regular file (FIFO, socket, device), EFBIG for a file over the limit.
    static std::optional<Data> readFile(const std::filesystem::path& path,
                                        const ReadOptions& options, int* error = nullptr);

    // Whether a read's error is one of the refusals above (what stands
    // there is no file of the store's own), rather than a file that is
    // there and could not be read (EACCES, EIO, ...).
    static bool isRefusal(int error);

    // A store's own file read back at the store's start, under the one rule
    // every file-backed store follows:
    // - Absent: no file; the store starts empty.
    // - Read: its bytes (a store whose bytes do not decode sets them aside
    //   with setAsideStoreFile and starts empty).
    // - SetAside: what stood there was no file of the store's (a link, a
    //   folder, a device, a file over the limit); it was moved aside whole
    //   as `<name>.refused` and the store starts empty.
    // - Unreadable: a file is there but cannot be read now (no permission,
    //   an I/O error). It may hold everything the store had: it stays as it
    //   is, and the store writes nothing over it (the next write reads it
    //   again first, and is refused with a line while it still cannot).
    enum class StoreFileState { Absent, Read, SetAside, Unreadable };
    struct StoreFile {
        StoreFileState state = StoreFileState::Absent;
        std::optional<Data> data;
        int error = 0;  // the read's errno when not Read
    };
    static StoreFile readStoreFile(const std::filesystem::path& path, const ReadOptions& options);
    // Moves a store's file aside whole as `<name><suffix>` (replacing an
    // older one) beneath `within` (empty: its own folder). The store logs
    // why; a move that fails is logged here.
    static bool setAsideStoreFile(const std::filesystem::path& path, const std::string& suffix,
                                  const std::filesystem::path& within);

    enum class EntryType { Regular, Directory, Link, Other };
    struct Entry {
        std::string name;
        EntryType type;
    };
    // The entries of a folder (without "." and ".."), each with its own type,
    // links not followed. A folder that is itself a link below `within`
    // (empty: the folder's parent) is refused with ELOOP: what it lists
    // lies outside the store. nullopt with *error set on failure.
    static std::optional<std::vector<Entry>> listDirectory(const std::filesystem::path& path,
                                                           const std::filesystem::path& within = {},
                                                           int* error = nullptr);

    // Whether path is a folder reached without a link below `within` (empty:
    // its parent), so that what is written or moved into it stays in the
    // store. False with *error set (ELOOP for a link) otherwise.
    static bool isPlainFolder(const std::filesystem::path& path,
                              const std::filesystem::path& within = {}, int* error = nullptr);

    struct WriteOptions {
        WriteOptions() = default;
        WriteOptions(std::filesystem::path within, unsigned mode = 0644)
            : within(std::move(within)), mode(mode) {}
        // The store's folder: the folders between it and the file are made
        // one by one and none is followed if it is a link (ELOOP) or is not
        // a folder (ENOTDIR); a path that leaves it is refused (EXDEV).
        // `within` itself is made if missing and may be reached through a
        // link its owner made. Empty: the file's own folder.
        std::filesystem::path within;
        unsigned mode = 0644;
    };

    // Writes to a temporary file beside the target, then renames it over the
    // target inside that same folder, so a reader sees the old or the new
    // contents, never a mix. Creates missing parent folders. False with
    // *error set on failure; the target is then untouched.
    static bool writeFileAtomically(const std::filesystem::path& path, const Data& data,
                                    const WriteOptions& options, int* error = nullptr);
    static bool writeFileAtomically(const std::filesystem::path& path, const Data& data,
                                    int* error = nullptr, unsigned mode = 0644);

    // Opens a file that is written in place rather than replaced (a marker,
    // a lock), making it when missing (in a folder that is there, ENOENT
    // otherwise): never through a link (ELOOP), without blocking, and only a
    // regular file (EISDIR, ENODEV) that has no other name (EMLINK: a hard
    // link's other name may lie outside the store). Nothing is truncated.
    // The descriptor (read and write, close-on-exec), or -1 with *error set.
    static int openInPlace(const std::filesystem::path& path, const WriteOptions& options,
                           int* error = nullptr);

    // Makes a new file `<stem>.tmp.<digits>` in `folder` (made beneath
    // `within` when missing) for a writer that streams into it, held as the
    // atomic writer holds its temporaries: the sweep at the next start
    // removes it if the process dies before it is moved or removed. The
    // descriptor (write only) and *path, or -1 with *error set.
    static int createTemporary(const std::filesystem::path& folder, const std::string& stem,
                               const WriteOptions& options, std::filesystem::path* path,
                               int* error = nullptr);
    // Writes all of data to fd; false with *error set (ENOSPC, EFBIG, ...).
    static bool writeAll(int fd, const void* data, std::size_t length, int* error = nullptr);

    // Removes, below folder (links not followed), every temporary of the
    // atomic writer that no live writer holds: what an interrupted write
    // left. The number removed; each removal is logged.
    static std::size_t removeStaleTemporaries(const std::filesystem::path& folder);
    // Whether name is one of the atomic writer's temporaries.
    static bool isTemporaryName(const std::string& name);

    // Once, at a program's start: a write past the file-size limit fails
    // with EFBIG and is reported like any failed write, instead of ending
    // the process with SIGXFSZ.
    static void ignoreFileSizeSignal();

    // Removes a file (a link is removed, not followed); an absent one is no
    // failure. `within` as for writes, but nothing is made.
    static bool removeFile(const std::filesystem::path& path, int* error = nullptr);
    static bool removeFile(const std::filesystem::path& path, const std::filesystem::path& within,
                           int* error = nullptr);
    // Removes a file or a whole folder beneath `within`: links met inside
    // are removed, never followed. An absent one is no failure.
    static bool removeTree(const std::filesystem::path& path, const std::filesystem::path& within,
                           int* error = nullptr);
    // Renames `from` to `to`, both beneath `within`, as rename does: into a
    // folder that is there.
    static bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& within, int* error = nullptr);
    // Makes the folder and any missing folders between `within` and it.
    static bool createDirectories(const std::filesystem::path& path,
                                  const std::filesystem::path& within, int* error = nullptr);

    // Control surface: the next write or file removal at `beneath` (the
    // folder or file the code under test writes to) or inside it fails with
    // this errno, whatever other threads write elsewhere meanwhile; and so
    // does the next read at or inside its own `beneath`. An empty `beneath`
    // is refused (std::invalid_argument).
    static void failNextWrite(int error, const std::filesystem::path& beneath);
    static void failNextRead(int error, const std::filesystem::path& beneath);
    static void clearFailures();
};

}  // namespace sim
