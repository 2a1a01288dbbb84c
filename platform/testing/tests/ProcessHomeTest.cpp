#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

TEST(ProcessHomeTest, ATestWithNoHomeOfItsOwnHasItsProcessFolder) {
    const fs::path home = sim::processTemporaryFolder() / "home";
    EXPECT_EQ(sim::lumbrelHome(), home.string());
    EXPECT_TRUE(fs::is_directory(home));
    // The environment's, so that a child the test starts has it too.
    ASSERT_NE(std::getenv("LUMBREL_HOME"), nullptr);
    EXPECT_EQ(std::string(std::getenv("LUMBREL_HOME")), home.string());
}

// Set for the child the tests below start.
constexpr const char* kChildVariable = "PROCESS_HOME_TEST_CHILD";

// Run by the tests below in a child of their own.
TEST(ProcessHomeTest, Child) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs as the child of the tests below";
    fs::create_directories(sim::preferencesPath());
    std::ofstream(fs::path(sim::preferencesPath()) / "written.plist") << "settings";
    std::printf("home: %s\n", sim::lumbrelHome().c_str());
}

// The test program run again, running only the test above, by `run` (a
// shell's command line ahead of it) and with what `follows` after it; answers
// the home it wrote into, empty when it failed.
std::string homeOfAChild(const std::string& run, const std::string& follows) {
    const std::string command = run + " " + kChildVariable + "=1 '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=ProcessHomeTest.Child" + follows;
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return {};
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
    const int status = ::pclose(child);
    const auto at = output.find("home: ");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos) << output;
    if (at == std::string::npos) return {};
    return output.substr(at + 6, output.find('\n', at) - at - 6);
}

TEST(ProcessHomeTest, WhatATestWritesWithNoHomeOfItsOwnGoesWithItsProcess) {
    // Run as anyone runs tests, from a shell, with a home of their own in
    // the environment.
    const sim::TemporaryFolder users("users-home");
    const fs::path written =
        homeOfAChild("LUMBREL_HOME='" + users.path().string() + "'", "; exit $?");
    EXPECT_TRUE(fs::is_empty(users.path()));
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written, users.path());
    // A folder of the child process, beside this one's.
    EXPECT_EQ(written.parent_path().parent_path(), sim::processTemporaryFolder().parent_path())
        << written;
    EXPECT_FALSE(fs::exists(written)) << "left after its process ended";
}

TEST(ProcessHomeTest, AChildATestStartsKeepsTheHomeItIsGiven) {
    // Its parent's process home, or one its test chose; started straight
    // from this process, with nothing else in its environment.
    for (const std::string& given : {std::string(std::getenv("LUMBREL_HOME")),
                                     (sim::processTemporaryFolder() / "chosen").string()}) {
        fs::create_directories(given);
        EXPECT_EQ(homeOfAChild("exec env -i LUMBREL_HOME='" + given + "'", ""), given);
        EXPECT_TRUE(fs::exists(fs::path(given) / "Library/Preferences/written.plist")) << given;
    }
}

// A test program made another way would have no such home.
TEST(ProcessHomeTest, EveryTestProgramIsMadeByTheOneFunction) {
    const fs::path root = LUMBREL_SOURCE_DIR;
    int scanned = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name.rfind("build", 0) == 0 || name.front() == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        if (name != "CMakeLists.txt" && it->path().extension() != ".cmake") continue;
        ++scanned;
        std::ifstream in(it->path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (fs::relative(it->path(), root) == "cmake/Lumbrel.cmake") {
            EXPECT_NE(text.find("platform_testing_process_home"), std::string::npos);
            continue;
        }
        for (const char* around : {"gtest_main", "gtest_discover_tests"})
            EXPECT_EQ(text.find(around), std::string::npos)
                << fs::relative(it->path(), root) << " makes a test program with " << around;
    }
    EXPECT_GT(scanned, 40);
}

}  // namespace
