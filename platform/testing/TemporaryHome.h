#pragma once
// A fresh, empty home folder of a test's own, made the home folder until
// this object goes; then the previous home comes back and the folder is
// removed with all it holds.
//
// The folder is named after the prefix and the running test (so a folder
// left by a test that crashed says whose it was) and made unique by mkdtemp:
// two homes of one test, or the same test in two processes at once, never
// share a folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"

namespace sim {

class TemporaryHome {
  public:
    explicit TemporaryHome(const std::string& prefix = "test") : path_(make(prefix)) {
        override_ = std::make_unique<ScopedHomeOverride>(path_.string());
    }
    ~TemporaryHome() {
        override_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    static std::filesystem::path make(const std::string& prefix) {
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
            ADD_FAILURE() << "cannot make a temporary home from " << pattern;
            // A home that cannot hold anything, rather than the real one.
            return std::filesystem::path("/nonexistent") / name;
        }
        // mkdtemp makes the folder its owner's alone; a test's child that
        // drops to another user must still reach the files inside, as in
        // any home.
        namespace fs = std::filesystem;
        fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        return pattern;
    }

    std::filesystem::path path_;
    std::unique_ptr<ScopedHomeOverride> override_;
};

}  // namespace sim
