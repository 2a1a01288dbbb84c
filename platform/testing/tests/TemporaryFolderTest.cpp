#include "platform/testing/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/SourceFiles.h"

namespace {

namespace fs = std::filesystem;

// The folders under the temporary folder whose names start with `prefix`.
std::vector<fs::path> foldersNamed(const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a process that made a folder ends, and what it does to the folder first.
struct Ending {
    const char* what;
    bool destroyed;    // the folder's object goes before the process ends
    bool writtenLate;  // then something writes into it again
    void (*end)(int);
    bool named;        // the late write is named on standard error
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.what; }

void exitNormally(int code) { std::exit(code); }
void exitQuickly(int code) { std::quick_exit(code); }
void exitAtOnce(int code) { ::_exit(code); }

class TemporaryFolderEndingsTest : public ::testing::TestWithParam<Ending> {};

// Every way a test's process ends leaves no folder of its own behind: the
// child of a death test ends by exit() or quick_exit() with its fixture
// alive, and what a test leaves running may write after the folder went.
TEST_P(TemporaryFolderEndingsTest, LeavesNothingBehind) {
    const Ending& ending = GetParam();
    sim::TemporaryFolder outside("ending-output");
    const std::string prefix = "ending-" + std::to_string(::getpid()) + "-" + ending.what;
    const fs::path errors = outside / "stderr";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::freopen(errors.c_str(), "w", stderr);
        fs::path made;
        {
            // Alive until the process ends, as a death test's fixture is.
            static sim::TemporaryFolder* folder = nullptr;
            folder = new sim::TemporaryFolder(prefix);
            made = folder->path();
            std::ofstream(*folder / "kept") << "x";
            if (ending.destroyed) delete folder;
        }
        if (ending.writtenLate) {
            fs::create_directories(made / "Library");
            std::ofstream(made / "Library" / "late") << "x";
        }
        ending.end(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(foldersNamed(prefix), std::vector<fs::path>{});
    const bool named = readText(errors).find("written after its test removed it") !=
                       std::string::npos;
    EXPECT_EQ(named, ending.named);
    for (const auto& left : foldersNamed(prefix)) fs::remove_all(left);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TemporaryFolderEndingsTest,
    ::testing::Values(Ending{"destroyed", true, false, exitAtOnce, false},
                      Ending{"exit", false, false, exitNormally, false},
                      Ending{"quick_exit", false, false, exitQuickly, false},
                      Ending{"late_write_then_exit", true, true, exitNormally, true},
                      Ending{"late_write_then_quick_exit", true, true, exitQuickly, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A forked child that exits never removes the folders its parent still uses.
TEST(TemporaryFolderTest, AForkedChildLeavesItsParentsFolders) {
    sim::TemporaryFolder folder("parent");
    std::ofstream(folder / "kept") << "x";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(folder / "kept"));
}

// Tests make their temporary folders and files through the one helper, so
// that each is removed however its test ends.
// What a process's queue wrote into its folder after the sweep at its exit.
TEST(TemporaryFolderTest, FoldersOfEndedProcessesGoWhenAnotherProcessMakesOne) {
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const sim::TemporaryFolder within("sweep");
    struct Case {
        std::string name;
        bool stays;
    };
    const std::string own = std::to_string(::getpid()), gone = std::to_string(ended);
    const std::vector<Case> cases = {
        {"process-" + gone + "-AbC123", false}, {"process-" + gone + "-Suite-Test-AbC123", false},
        {"process-" + own + "-AbC123", true},   {"process-AbC123", true},
        {"process-" + gone, true},              {"test-" + gone + "-AbC123", true}};
    for (const Case& c : cases) {
        fs::create_directories(within / c.name / "home");
        std::ofstream(within / c.name / "home" / "late") << "x";
    }
    sim::temporary_folder_detail::sweepFoldersOfEndedProcesses(within.path());
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(within / c.name), c.stays) << c.name;
    EXPECT_EQ(sim::processTemporaryFolder().filename().string().rfind("process-" + own + "-", 0),
              0u);
}

TEST(TemporaryFolderTest, TestsMakeTheirTemporaryFoldersThroughOneHelper) {
    static const std::regex around(
        R"(\btemp_directory_path\s*\(|\bmk[ds]?temps?\s*\(|\btmpnam\s*\(|)"
        R"(\bP_tmpdir\b|getenv\s*\(\s*"TMPDIR")");
    std::vector<std::string> found;
    const std::size_t scanned = sim::forEachProjectSource(
        [&](const std::string& relative, const std::string& text) {
            // The helper's own tests look where it makes its folders.
            if (relative.rfind("platform/testing/tests/Temporary", 0) == 0) return;
            std::istringstream in(text);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
                if (std::regex_search(line, around))
                    found.push_back(relative + ":" + std::to_string(number) + ": " + line);
        },
        true);
    EXPECT_GT(scanned, 100u);
    std::string listed;
    for (const auto& line : found) listed += "\n" + line;
    EXPECT_TRUE(found.empty()) << "temporary folders or files made around sim::TemporaryFolder:"
                               << listed;
}

}  // namespace
