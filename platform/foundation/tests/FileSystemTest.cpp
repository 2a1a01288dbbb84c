/*
 * Runs sim::FileSystem against real files, links, FIFOs and processes. A fixture lays out a store
 * folder, to which calls are confined, beside an outside folder that must stay as it was.
 * Table-driven tests plant an obstacle, run an operation, then compare the reported errno value
 * and the state of the disk. Injected failures are set through static calls and stay armed until a
 * matching read or write takes them, so the order of calls matters in those tests and teardown
 * clears what is left. Tests about other writers or fatal signals fork a child, to keep the test
 * process out of harm.
 */
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/FileSystemTesting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a store with one empty sub-folder and, beside it, an outside folder whose notes
// file reads "private". The alarm's default action ends the process, so a call that hangs cannot
// stall the run for more than a minute.
class FileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The optional lets the folder be made here and dropped in TearDown.
        folder_.emplace("filesystem");
        base_ = folder_->path();
        store_ = base_ / "store";
        outside_ = base_ / "outside";
        fs::create_directories(store_ / "folder");
        fs::create_directories(outside_);
        write(outside_ / "notes", "private");
        // A read that blocks on a FIFO would never come back: end the run.
        ::alarm(60);
    }
    void TearDown() override {
        ::alarm(0);
        folder_.reset();
        // A failure that nothing took does not belong to the fixture object and could otherwise
        // hit a read or write in a later test.
        sim::FileSystem::clearFailures();
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::optional<sim::TemporaryFolder> folder_;
    // store_ and outside_ are siblings, which is why "../outside/notes" leads from one into the
    // other.
    fs::path base_, store_, outside_;
};

// Linux reports this peak in kilobytes. It is a high-water mark that does not fall, so only the
// difference between two readings tells what a call added.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(FileSystemTest, ReadRefusesWhatIsNotAPlainFileOfTheStore) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& store, const fs::path& outside)> place;
        const char* path;  // relative to the store
        int error;
    } const cases[] = {
        {"a link to a file outside",
         [](auto& store, auto& outside) { fs::create_symlink(outside / "notes", store / "f"); },
         "f", ELOOP},
        {"a file reached through a linked folder",
         [](auto& store, auto& outside) { fs::create_directory_symlink(outside, store / "d"); },
         "d/notes", ELOOP},
        {"a FIFO (must not block)",
         [](auto& store, auto&) { ASSERT_EQ(::mkfifo((store / "f").c_str(), 0600), 0); }, "f",
         ENODEV},
        {"a folder", [](auto&, auto&) {}, "folder", EISDIR},
        {"a sparse file over the limit",
         [](auto& store, auto&) {
             const int fd = ::open((store / "f").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             // Sets a size of 256 MiB without writing any data, so the file takes next to no disk
             // space yet is far over the 1 MiB limit used below.
             ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
             ::close(fd);
         },
         "f", EFBIG},
        {"a path that leaves the store", [](auto&, auto&) {}, "../outside/notes", EXDEV},
        {"nothing", [](auto&, auto&) {}, "f", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted. remove_all deletes a link itself and does not
        // follow it, so the outside folder survives.
        fs::remove_all(store_ / "f");
        fs::remove_all(store_ / "d");
        c.place(store_, outside_);
        const long before = peakKilobytes();
        int error = 0;
        // The braces give the limit, 1 << 20 = 1048576 bytes, and the folder the path must stay
        // in.
        const auto data = sim::FileSystem::readFile(store_ / c.path, {1 << 20, store_}, &error);
        EXPECT_FALSE(data);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        // The allowance is 65536 kB, or 64 MiB. Loading the 256 MiB sparse file before checking
        // its size would raise the peak by about 262144 kB and fail here.
        EXPECT_LT(peakKilobytes() - before, 64 * 1024);
        // Whatever was there is left as it was.
        std::ifstream notes(outside_ / "notes");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "private");
    }
}

TEST_F(FileSystemTest, ReadTakesAPlainFileUpToItsLimit) {
    write(store_ / "folder" / "f", "12345");
    // The limit is inclusive: five bytes pass with a limit of 5 or 6, and a limit of 4 gives EFBIG
    // below.
    for (std::uint64_t limit : {5u, 6u}) {
        const auto data = sim::FileSystem::readFile(store_ / "folder" / "f", {limit, store_});
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), "12345");
    }
    int error = 0;
    EXPECT_FALSE(sim::FileSystem::readFile(store_ / "folder" / "f", {4, store_}, &error));
    EXPECT_EQ(error, EFBIG);
    // The store's own folder may be reached through a link its owner made.
    fs::create_directory_symlink(store_, base_ / "alias");
    EXPECT_TRUE(sim::FileSystem::readFile(base_ / "alias" / "folder" / "f", {5, base_ / "alias"}));
    // Appending an empty part adds a trailing slash; the store must be recognised in that spelling
    // too.
    EXPECT_TRUE(sim::FileSystem::readFile(store_ / "folder" / "f", {5, store_ / ""}));
    // Without a store folder only the file itself must not be a link.
    EXPECT_TRUE(sim::FileSystem::readFile(base_ / "alias" / "folder" / "f", {5}));
    // The aim is a folder, yet the failure is taken by a read of a file in it.
    sim::FileSystem::failNextRead(EIO, store_ / "folder");
    EXPECT_FALSE(sim::FileSystem::readFile(store_ / "folder" / "f", {5}, &error));
    EXPECT_EQ(error, EIO);
}

TEST_F(FileSystemTest, AReadFailureAimedAtAFolderIsLeftForAReadThere) {
    write(store_ / "folder" / "f", "12345");
    // As plain text "folderish" starts with "folder", so this catches an aim that is matched by
    // string prefix instead of by whole path parts.
    fs::create_directories(store_ / "folderish");
    write(store_ / "folderish" / "f", "12345");
    write(store_ / "f", "12345");
    const auto read = [](const fs::path& path, int* error = nullptr) {
        return sim::FileSystem::readFile(path, {5}, error).has_value();
    };
    // Reads elsewhere first (a folder whose name only begins alike too) go on.
    int error = 0;
    sim::FileSystem::failNextRead(EIO, store_ / "folder");
    EXPECT_TRUE(read(store_ / "folderish" / "f"));
    EXPECT_TRUE(read(store_ / "f"));
    EXPECT_FALSE(read(store_ / "folder" / "f", &error));
    EXPECT_EQ(error, EIO);
    // One call arms one failure: the read before used it up, so the same file reads normally
    // again.
    EXPECT_TRUE(read(store_ / "folder" / "f"));
    // A count of them, each taken by a read there only.
    sim::failNextReads(EACCES, 2, store_ / "folder" / "f");
    EXPECT_TRUE(read(store_ / "folderish" / "f"));
    EXPECT_FALSE(read(store_ / "folder" / "f", &error));
    EXPECT_EQ(error, EACCES);
    EXPECT_TRUE(read(store_ / "f"));
    EXPECT_FALSE(read(store_ / "folder" / "f", &error));
    EXPECT_EQ(error, EACCES);
    EXPECT_TRUE(read(store_ / "folder" / "f"));
    // No aim is no failure for any read to take.
    EXPECT_THROW(sim::FileSystem::failNextRead(EIO, {}), std::invalid_argument);
    EXPECT_THROW(sim::failNextReads(EIO, 1, {}), std::invalid_argument);
    EXPECT_TRUE(read(store_ / "folder" / "f"));
    EXPECT_TRUE(read(store_ / "f"));
}

TEST_F(FileSystemTest, ListingTypesEntriesAndRefusesALinkedFolder) {
    write(store_ / "folder" / "file", "x");
    fs::create_directory(store_ / "folder" / "sub");
    fs::create_directory_symlink(outside_, store_ / "folder" / "link");
    ASSERT_EQ(::mkfifo((store_ / "folder" / "fifo").c_str(), 0600), 0);
    auto entries = sim::FileSystem::listDirectory(store_ / "folder", store_);
    ASSERT_TRUE(entries);
    std::map<std::string, sim::FileSystem::EntryType> types;
    // Collected in a map because a directory listing comes in no fixed order.
    for (const auto& e : *entries) types[e.name] = e.type;
    using T = sim::FileSystem::EntryType;
    EXPECT_EQ(
        types,
        (std::map<std::string, T>{
            {"file", T::Regular}, {"sub", T::Directory}, {"link", T::Link}, {"fifo", T::Other}}));
    // The empty path stands for no store given; the linked folder is refused either way.
    for (const auto& within : {store_, fs::path()}) {
        // A trailing slash normally makes path lookup follow a link in the last place, so that
        // spelling needs its own check.
        for (const auto& path : {store_ / "folder" / "link", store_ / "folder" / "link" / ""}) {
            int error = 0;
            EXPECT_FALSE(sim::FileSystem::listDirectory(path, within, &error)) << path;
            EXPECT_EQ(error, ELOOP) << path;
        }
    }
}

// Everything outside the store, with its contents.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    // By default this iterator does not go into linked folders, so the walk stays within the given
    // folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Keys are relative, such as "sub/notes", so snapshots compare by place within the folder.
        contents[entry.path().lexically_relative(folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
}

TEST_F(FileSystemTest, WritesMovesAndRemovalsFollowNoLinkBelowTheStore) {
    using Op = std::function<bool(const fs::path& store, int* error)>;
    const Data bytes{'n', 'e', 'w'};
    // Each operation has to pass through d or d/sub, the two spots where the places below put an
    // obstacle.
    const std::pair<const char*, Op> operations[] = {
        {"write",
         [&](auto& store, int* e) {
             return sim::FileSystem::writeFileAtomically(store / "d" / "sub" / "notes", bytes,
                                                         {store}, e);
         }},
        {"make folders",
         [](auto& store, int* e) {
             return sim::FileSystem::createDirectories(store / "d" / "sub" / "more", store, e);
         }},
        {"remove a file",
         [](auto& store, int* e) {
             return sim::FileSystem::removeFile(store / "d" / "sub" / "notes", store, e);
         }},
        {"remove a tree",
         [](auto& store, int* e) {
             return sim::FileSystem::removeTree(store / "d" / "sub" / "notes", store, e);
         }},
        {"move in",
         [](auto& store, int* e) {
             // Makes a real source first, so that a missing file cannot be the reason for the
             // refusal; what stands in the way is on the destination's path.
             std::ofstream(store / "kept", std::ios::binary) << "kept";
             return sim::FileSystem::moveFile(store / "kept", store / "d" / "sub" / "notes", store,
                                              e);
         }},
        {"move out",
         [](auto& store, int* e) {
             return sim::FileSystem::moveFile(store / "d" / "sub" / "notes", store / "taken", store,
                                              e);
         }},
    };
    struct Place {
        const char* name;
        std::function<void(const fs::path& store, const fs::path& outside)> place;
        int error;
    } const places[] = {
        {"a link in place of the folder",
         [](auto& store, auto& outside) { fs::create_directory_symlink(outside, store / "d"); },
         ELOOP},
        {"a link in place of a sub-folder",
         [](auto& store, auto& outside) {
             // Here d is a real folder and the link sits one level deeper, so checking only the
             // first part of the path would let the operation through.
             fs::create_directory(store / "d");
             fs::create_directory_symlink(outside, store / "d" / "sub");
         },
         ELOOP},
        {"a file in place of the folder",
         [](auto& store, auto&) { std::ofstream(store / "d") << "file"; }, ENOTDIR},
    };
    // Six operations through three places make 18 combinations.
    for (const auto& [opName, op] : operations) {
        for (const auto& place : places) {
            SCOPED_TRACE(std::string(opName) + " through " + place.name);
            // Both trees are rebuilt for each combination, since an operation or a place may leave
            // files such as kept or a link at d.
            fs::remove_all(store_);
            fs::remove_all(outside_);
            fs::create_directories(store_);
            fs::create_directories(outside_ / "sub");
            // There is a target behind either link: with d linked, d/sub/notes would lead to
            // outside/sub/notes; with d/sub linked, it would lead to outside/notes. An operation
            // that followed a link would therefore have something to damage.
            write(outside_ / "notes", "private");
            write(outside_ / "sub" / "notes", "private");
            // Taken once the outside files are written and before the operation runs, so a
            // difference can only come from the operation.
            const auto before = contentsOf(outside_);
            place.place(store_, outside_);
            int error = 0;
            EXPECT_FALSE(op(store_, &error));
            EXPECT_EQ(error, place.error);
            EXPECT_EQ(contentsOf(outside_), before);
            // contentsOf records files only, so a folder made through a link would not show in the
            // comparison above. These two checks look for it behind each of the links.
            EXPECT_FALSE(fs::exists(outside_ / "more"));
            EXPECT_FALSE(fs::exists(outside_ / "sub" / "more"));
        }
    }
}

TEST_F(FileSystemTest, WritesMovesAndRemovalsWorkInsideTheStore) {
    const Data bytes{'n', 'e', 'w'};
    // Missing folders are made, the store's own folder included.
    const auto store = store_ / "fresh";
    // Neither fresh nor the folders a and b exist yet; the write makes all three. The 0600 is the
    // mode for the file.
    ASSERT_TRUE(
        sim::FileSystem::writeFileAtomically(store / "a" / "b" / "f", bytes, {store, 0600}));
    EXPECT_EQ(sim::FileSystem::readFile(store / "a" / "b" / "f", {64, store}), bytes);
    // Masking with perms::all leaves the permission bits, which must then be exactly read and
    // write for the owner.
    EXPECT_EQ(fs::status(store / "a" / "b" / "f").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A link in place of the file itself is replaced, not written through.
    fs::create_symlink(outside_ / "notes", store / "a" / "b" / "g");
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(store / "a" / "b" / "g", bytes, {store}));
    EXPECT_FALSE(fs::is_symlink(store / "a" / "b" / "g"));
    int error = 0;
    // Unlike a write, a move does not make the destination's folder: without c it fails with
    // ENOENT, and the same move works once c exists.
    EXPECT_FALSE(
        sim::FileSystem::moveFile(store / "a" / "b" / "g", store / "c" / "g", store, &error));
    EXPECT_EQ(error, ENOENT);
    ASSERT_TRUE(sim::FileSystem::createDirectories(store / "c", store));
    ASSERT_TRUE(sim::FileSystem::moveFile(store / "a" / "b" / "g", store / "c" / "g", store));
    EXPECT_EQ(sim::FileSystem::readFile(store / "c" / "g", {64, store}), bytes);
    // A link inside a removed tree goes, what it leads to stays.
    fs::create_directory_symlink(outside_, store / "a" / "b" / "out");
    ASSERT_TRUE(sim::FileSystem::removeTree(store / "a", store));
    EXPECT_FALSE(fs::exists(store / "a"));
    EXPECT_TRUE(sim::FileSystem::removeFile(store / "c" / "g", store));
    EXPECT_TRUE(sim::FileSystem::removeFile(store / "c" / "g", store));  // absent: no failure
    // Here even the parent folder is missing, and that still counts as removed.
    EXPECT_TRUE(sim::FileSystem::removeTree(store / "gone" / "x", store));
    // Covers both links used above: neither the write at g nor the removal of a tree holding a
    // link to the outside folder changed anything there.
    EXPECT_EQ(contentsOf(outside_), (std::map<std::string, std::string>{{"notes", "private"}}));
    // Leaving the store is refused; no temporary file is left behind.
    EXPECT_FALSE(sim::FileSystem::writeFileAtomically(store / ".." / "x", bytes, {store}, &error));
    EXPECT_EQ(error, EXDEV);
    sim::FileSystem::failNextWrite(ENOSPC, store);
    EXPECT_FALSE(sim::FileSystem::writeFileAtomically(store / "c" / "h", bytes, {store}, &error));
    EXPECT_EQ(error, ENOSPC);
    ASSERT_TRUE(fs::is_directory(store / "c"));
    // g was removed earlier, so anything found in c would be a leftover of the failed write, its
    // temporary included.
    EXPECT_TRUE(fs::is_empty(store / "c"));
    // A failure aimed at a folder is left for a write there, whatever is
    // written elsewhere first (a folder whose name only begins alike too).
    ASSERT_TRUE(sim::FileSystem::createDirectories(store / "cc", store));
    // "cc" begins like "c", so the first write below shows that the aim is matched by whole folder
    // names. The failure stays armed through two writes elsewhere and is taken by the first one in
    // c.
    sim::FileSystem::failNextWrite(EIO, store / "c");
    EXPECT_TRUE(sim::FileSystem::writeFileAtomically(store / "cc" / "h", bytes, {store}));
    EXPECT_TRUE(sim::FileSystem::writeFileAtomically(store / "h", bytes, {store}));
    EXPECT_FALSE(sim::FileSystem::writeFileAtomically(store / "c" / "h", bytes, {store}, &error));
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(sim::FileSystem::writeFileAtomically(store / "c" / "h", bytes, {store}));
    // No aim is no failure for any write to take.
    EXPECT_THROW(sim::FileSystem::failNextWrite(EIO, {}), std::invalid_argument);
    EXPECT_TRUE(sim::FileSystem::writeFileAtomically(store / "c" / "h", bytes, {store}));
    EXPECT_TRUE(sim::FileSystem::removeFile(store / "c" / "h", store));
    EXPECT_TRUE(sim::FileSystem::removeFile(store / "cc" / "h", store));
    EXPECT_TRUE(sim::FileSystem::removeFile(store / "h", store));
    // Without a folder given, the file's own folder is the store.
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(base_ / "new" / "f", bytes));
    EXPECT_EQ(sim::FileSystem::readFile(base_ / "new" / "f", {64}), bytes);
}

// What can stand where a file written in place (a marker, a lock) belongs.
TEST_F(FileSystemTest, AFileWrittenInPlaceIsOnlyAPlainFileOfItsOwn) {
    // The hard link case stands apart from the symbolic ones: nothing in the path is a link, but
    // the file shares its contents with one outside, and it is refused with EMLINK.
    struct Case {
        const char* name;
        std::function<void(const fs::path& target, const fs::path& outside)> place;
        int error;  // 0: opened
    } const cases[] = {
        {"nothing (made)", [](auto&, auto&) {}, 0},
        {"a plain file", [](auto& target, auto&) { std::ofstream(target) << "kept"; }, 0},
        {"a link to a file outside",
         [](auto& target, auto& outside) { fs::create_symlink(outside / "notes", target); }, ELOOP},
        {"a dangling link",
         [](auto& target, auto& outside) { fs::create_symlink(outside / "none", target); }, ELOOP},
        {"a hard link to a file outside",
         [](auto& target, auto& outside) { fs::create_hard_link(outside / "notes", target); },
         EMLINK},
        {"a FIFO (must not block)",
         [](auto& target, auto&) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, ENODEV},
        {"a folder", [](auto& target, auto&) { fs::create_directory(target); }, EISDIR},
        {"a file below a linked folder", [](auto&, auto&) {}, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store_);
        fs::create_directories(store_ / "folder");
        // This case is recognised by its name, because its obstacle is a folder above the target
        // and its place function does nothing. Renaming it in the table means changing this string
        // too.
        const bool linkedFolder = std::string(c.name) == "a file below a linked folder";
        if (linkedFolder) fs::create_directory_symlink(outside_, store_ / "linked");
        const auto target = linkedFolder ? store_ / "linked" / "marker" : store_ / "folder" / "marker";
        c.place(target, outside_);
        // Taken after the obstacle is placed, so a file made through the dangling link,
        // outside/none, would show as a difference.
        const auto before = contentsOf(outside_);
        int error = 0;
        const int fd = sim::FileSystem::openInPlace(target, {store_}, &error);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << std::strerror(error);
            struct stat status {};
            ASSERT_EQ(::fstat(fd, &status), 0);
            // Both a newly made file and one that was already there must turn out to be regular
            // files.
            EXPECT_TRUE(S_ISREG(status.st_mode));
            ::close(fd);
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(contentsOf(outside_), before);
        // outside/marker is where the target below the linked folder would have ended up.
        EXPECT_FALSE(fs::exists(outside_ / "marker"));
    }
    // Nothing is truncated: a marker's contents stay.
    std::ofstream(store_ / "folder" / "kept") << "kept";
    const int fd = sim::FileSystem::openInPlace(store_ / "folder" / "kept", {store_});
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(contentsOf(store_ / "folder")["kept"], "kept");
}

TEST_F(FileSystemTest, TheSweepRemovesOnlyTemporariesNoWriterHolds) {
    // An interrupted write: a temporary its writer no longer holds.
    const auto stale = store_ / "folder" / "prefs.plist.tmp.123456789";
    write(stale, "half");
    // Lies directly in the store, while the stale one is in a sub-folder: the sweep has to cover
    // both levels.
    write(store_ / "deep.tmp.1", "half");
    // A write at work in this process (the descriptor holds it).
    fs::path held;
    // Returns an open descriptor and puts the chosen path in held. The file counts as in use until
    // that descriptor is closed further down.
    const int writing = sim::FileSystem::createTemporary(store_ / "folder", "download", {store_},
                                                         &held);
    ASSERT_GE(writing, 0);
    EXPECT_TRUE(sim::FileSystem::isTemporaryName(held.filename().string())) << held;
    // Not temporaries, or not the store's: kept.
    write(store_ / "folder" / "notes.tmp", "kept");
    write(store_ / "folder" / "notes.tmp.x1", "kept");
    write(store_ / "folder" / ".tmp.5", "kept");
    write(outside_ / "outside.tmp.7", "outside");
    // The sweep must not go through this link, or it would reach outside.tmp.7, whose name does
    // fit the pattern.
    fs::create_directory_symlink(outside_, store_ / "linked");
    // The name fits but the entry is a link, so it stays, as does the file it leads to.
    fs::create_symlink(outside_ / "outside.tmp.7", store_ / "link.tmp.8");

    // The two are prefs.plist.tmp.123456789 and deep.tmp.1.
    EXPECT_EQ(sim::FileSystem::removeStaleTemporaries(store_), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(store_ / "deep.tmp.1"));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(store_ / "folder" / "notes.tmp"));
    EXPECT_TRUE(fs::exists(store_ / "folder" / "notes.tmp.x1"));
    EXPECT_TRUE(fs::exists(store_ / "folder" / ".tmp.5"));
    EXPECT_TRUE(fs::is_symlink(store_ / "link.tmp.8"));
    EXPECT_TRUE(fs::exists(outside_ / "outside.tmp.7"));
    // The sweep has not disturbed the writer: its descriptor still takes data.
    ASSERT_TRUE(sim::FileSystem::writeAll(writing, "data", 4));
    ::close(writing);
    // Once its writer is gone, it is a leftover like any other.
    EXPECT_EQ(sim::FileSystem::removeStaleTemporaries(store_), 1u);
    EXPECT_FALSE(fs::exists(held));

    // A writer in another process holds its temporary as long as it lives.
    int ready[2];
    // The pipe tells the parent when the child's temporary exists; without it the sweep could run
    // too early and find nothing for the wrong reason.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        fs::path path;
        const int fd = sim::FileSystem::createTemporary(store_, "other", {store_}, &path);
        // Sends 1 on success and 0 on failure, so the parent can tell a child without a temporary
        // from one that holds it.
        const char byte = fd >= 0 ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_EQ(sim::FileSystem::removeStaleTemporaries(store_), 0u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL gives the child no chance to clean up. Once waitpid has returned, its descriptors
    // are closed, so nothing holds the file any more.
    EXPECT_EQ(sim::FileSystem::removeStaleTemporaries(store_), 1u);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A write past the file-size limit fails and says so; the process lives on.
TEST_F(FileSystemTest, AFileSizeLimitFailsTheWriteAndEndsNoProcess) {
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "with the signal ignored" : "without");
        // Runs in a child because the signal may end the process and a lowered hard limit cannot
        // be raised again without privilege. The child first restores the default action, since an
        // ignored signal is inherited across fork.
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            if (ignored) sim::FileSystem::ignoreFileSizeSignal();
            // Soft and hard limit are both 4096 bytes, so the 8192-byte write below cannot fit.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            int error = 0;
            const bool written = sim::FileSystem::writeFileAtomically(
                store_ / "big", Data(8192, 'x'), {store_}, &error);
            ::_exit(!written && error == EFBIG && !fs::exists(store_ / "big") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit status 0 stands for three things at once: the write reported failure, the error was
        // EFBIG, and no file named big appeared. Without the ignoring call, the child must die
        // from SIGXFSZ itself.
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        }
    }
    // The write the signal ended left its temporary: the next start's sweep
    // removes it.
    EXPECT_EQ(sim::FileSystem::removeStaleTemporaries(store_), 1u);
}

}  // namespace
