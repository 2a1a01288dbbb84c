#pragma once
// A fresh, empty folder of a test's own under the temporary folder, removed
// with all it holds when this object goes. Every test that needs a folder
// or a file of its own makes it here (TemporaryHome makes one its home).
//
// The folder is named after the prefix and the running test (so a folder
// left by a test that crashed says whose it was) and made unique by mkdtemp:
// two folders of one test, or the same test in two processes at once, never
// share one.
//
// A folder can outlive its object two ways: the child of a death test ends
// by exit() or quick_exit() before its fixture goes, and what a test leaves
// behind (an exit-time flush, a timer, a thread finishing its write while the
// folder is removed) may write into it after it went. So every folder a
// process made is removed again when that process ends, by either exit; one
// that came back after its removal is named on standard error, since
// something outlived its test. A forked child never removes its parent's.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace sim {

namespace temporary_folder_detail {

struct Made {
    std::string path;
    pid_t maker;
    bool removed;
};

struct Registry {
    std::mutex mutex;
    std::vector<Made> folders;
};

// Never destroyed: the sweep at exit may run after static destructors.
inline Registry& registry() {
    static Registry* const made = new Registry;
    return *made;
}

// Removes the folder and all it holds; a writer that adds an entry while it
// goes makes one pass fail, so it tries a few.
inline bool remove(const std::string& path) {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::error_code error;
        fs::remove_all(path, error);
        if (!fs::exists(fs::symlink_status(path, error))) return true;
    }
    return false;
}

inline void sweep() {
    Registry& made = registry();
    // A thread still running may hold the lock at exit: then nothing is
    // swept rather than the process hanging.
    std::unique_lock lock(made.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const pid_t self = ::getpid();
    for (const Made& folder : made.folders) {
        std::error_code error;
        if (folder.maker != self || !std::filesystem::exists(folder.path, error)) continue;
        if (folder.removed) {
            // Straight to the descriptor: quick_exit flushes no stream.
            const std::string line =
                "written after its test removed it, removed again: " + folder.path + "\n";
            [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        }
        remove(folder.path);
    }
}

inline void track(const std::string& path) {
    // Registered at the first folder, before anything that a test makes
    // arms an exit-time write of its own, so the sweep runs after those.
    static const bool registered = [] {
        std::atexit(sweep);
        std::at_quick_exit(sweep);
        return true;
    }();
    (void)registered;
    Registry& made = registry();
    std::lock_guard lock(made.mutex);
    made.folders.push_back({path, ::getpid(), false});
}

inline void untrack(const std::string& path) {
    Registry& made = registry();
    std::lock_guard lock(made.mutex);
    for (Made& folder : made.folders)
        if (folder.path == path && folder.maker == ::getpid()) folder.removed = true;
}

}  // namespace temporary_folder_detail

class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix = "test") : path_(make(prefix)) {}
    ~TemporaryFolder() {
        if (!made_) return;
        temporary_folder_detail::remove(path_.string());
        temporary_folder_detail::untrack(path_.string());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside the folder.
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path make(const std::string& prefix) {
        std::string name = prefix;
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += std::string("-") + info->test_suite_name() + "-" + info->name();
        }
        // Parameterised tests have "/" in their names; a long name would
        // pass the file system's limit on one name.
        for (auto& c : name) {
            if (c == '/') c = '_';
        }
        if (name.size() > 120) name.resize(120);
        std::string pattern =
            (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
            // A folder that cannot hold anything, rather than a real one.
            return std::filesystem::path("/nonexistent") / name;
        }
        made_ = true;
        temporary_folder_detail::track(pattern);
        // mkdtemp makes the folder its owner's alone; a test's child that
        // drops to another user must still reach the files inside, as in
        // any home.
        namespace fs = std::filesystem;
        fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        return pattern;
    }

    bool made_ = false;
    std::filesystem::path path_;
};

namespace temporary_folder_detail {

constexpr const char* kProcessPrefix = "process-";

// Removes the process folders in `within` whose process has ended: a write
// a queue made as its process exited, after the sweep at exit, can make one
// again. A folder names its process, so that one of a process still
// running is never taken.
inline void sweepFoldersOfEndedProcesses(const std::filesystem::path& within) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::directory_iterator(within, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kProcessPrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::string(kProcessPrefix).size());
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || rest[digits] != '-') continue;
        const long pid = std::strtol(rest.substr(0, digits).c_str(), nullptr, 10);
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        remove(it->path().string());
    }
}

}  // namespace temporary_folder_detail

// A folder for the whole process, made at the first call, for what a process
// starts once and then keeps writing into (a shared engine's database): any
// one test's folder is gone by the next test. Removed when the process ends,
// or, when something wrote into it after that, by a later process.
inline const std::filesystem::path& processTemporaryFolder() {
    static const auto* folder = [] {
        temporary_folder_detail::sweepFoldersOfEndedProcesses(
            std::filesystem::temp_directory_path());
        return new TemporaryFolder(temporary_folder_detail::kProcessPrefix +
                                   std::to_string(::getpid()));
    }();
    return folder->path();
}

}  // namespace sim
