// Every file the program keeps in its home against every kind of entry that
// can stand at its path: a link and a hard link to a file outside the home,
// a FIFO, a folder, a sparse file far over any limit, a file that cannot be
// read. Whatever stands there, the program ends by itself (no signal, no
// hang), writes nothing outside the home, stays within bounded memory, never
// runs beside another program on the home, and loses nothing it kept: a
// file it cannot read stays as it is.
//
// And a file-size limit far below what the program writes ends no start.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "app/ui/tests/ProgramTestSupport.h"
#include "platform/testing/TemporaryFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

enum class Kind { Link, HardLink, Fifo, Folder, Sparse, Unreadable };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Link:
            return "a link to a file outside";
        case Kind::HardLink:
            return "a hard link to a file outside";
        case Kind::Fifo:
            return "a FIFO";
        case Kind::Folder:
            return "a folder";
        case Kind::Sparse:
            return "a 63 MiB sparse file";
        case Kind::Unreadable:
            return "a file that cannot be read";
    }
    return "";
}

constexpr off_t kSparse = off_t{63} << 20;

struct Launch {
    int status = -1;
    long peakKilobytes = 0;
    std::string output;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every regular file below a folder, with its contents (links not followed).
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink() && it->is_regular_file()) {
            files[it->path().lexically_relative(folder).generic_string()] = readText(it->path());
        }
    }
    return files;
}

class ProgramFilesTest : public programtest::ProgramTest {
  protected:
    // Runs the program on the home with these commands as its input, as a
    // user without the permission overrides of root (so that a file at mode
    // 000 cannot be read), under a file-size limit when one is given.
    Launch runProgram(const std::string& commands, rlim_t sizeLimit = RLIM_INFINITY) {
        const auto input = base_ / ("input-" + std::to_string(++count_));
        const auto output = base_ / ("output-" + std::to_string(count_));
        std::ofstream(input) << commands;
        std::vector<std::string> assignments;
        for (char** entry = environ; *entry; ++entry) {
            const std::string assignment = *entry;
            if (assignment.rfind("LUMBREL_HOME=", 0) != 0 &&
                assignment.rfind("LUMBREL_SERVICE_BASE_URL=", 0) != 0)
                assignments.push_back(assignment);
        }
        assignments.push_back("LUMBREL_HOME=" + home_.string());
        assignments.push_back("LUMBREL_SERVICE_BASE_URL=" + backend_.url());
        std::vector<char*> envp;
        for (auto& assignment : assignments) envp.push_back(assignment.data());
        envp.push_back(nullptr);
        std::string program = LUMBREL_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            const int in = ::open(input.c_str(), O_RDONLY);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{sizeLimit, sizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // A program that blocks on a FIFO ends here instead of hanging.
            ::alarm(120);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        Launch run;
        rusage usage{};
        ::wait4(child, &run.status, 0, &usage);
        run.peakKilobytes = usage.ru_maxrss;
        run.output = readText(output);
        return run;
    }

    void SetUp() override {
        programtest::ProgramTest::SetUp();
        files_.emplace("lumbrel-program-files");
        base_ = files_->path();
    }
    void TearDown() override {
        files_.reset();
        programtest::ProgramTest::TearDown();
    }

    std::optional<sim::TemporaryFolder> files_;
    fs::path base_;
    int count_ = 0;
};

// One program file a case, so each case's launches stay few.
class ProgramFileKindsTest : public ProgramFilesTest, public ::testing::WithParamInterface<int> {};

// The path below the home of the one file with this name the program left.
fs::path keptFile(const fs::path& home, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename() == name) return entry.path().lexically_relative(home);
    }
    return {};
}

bool endedNormally(const Launch& run) {
    return WIFEXITED(run.status) && (WEXITSTATUS(run.status) == 0 || WEXITSTATUS(run.status) == 1);
}

TEST_P(ProgramFileKindsTest, EveryFileTheProgramKeepsAgainstEveryKindOfEntry) {
    // A home as the program leaves it, with a setting kept and a login item.
    const auto first = runProgram("set muteNotifications true\nset startOnLogin true\n");
    ASSERT_EQ(first.status, 0) << first.output;
    const long baseline = first.peakKilobytes;
    const fs::path lock = ".lumbrel-running.lock";
    const fs::path clock = ".simulated-clock";
    const fs::path preferences = keptFile(home_, "com.vantorel.Lumbrel.plist");
    const fs::path loginItem = keptFile(home_, "com.vantorel.Lumbrel-Helper.desktop");
    const fs::path reports = keptFile(home_, "active").parent_path();
    ASSERT_FALSE(preferences.empty());
    ASSERT_FALSE(loginItem.empty());
    ASSERT_FALSE(reports.empty());
    const fs::path marker = reports / "launchmarker";
    const fs::path pristine = base_ / "pristine";
    fs::copy(home_, pristine, fs::copy_options::recursive);

    const fs::path files[] = {lock, clock, preferences, loginItem, marker};
    int cases = 0;
    const fs::path& file = files[GetParam()];
    for (Kind kind : {Kind::Link, Kind::HardLink, Kind::Fifo, Kind::Folder, Kind::Sparse,
                      Kind::Unreadable}) {
        SCOPED_TRACE(file.string() + " is " + nameOf(kind));
        ++cases;
        fs::remove_all(home_);
        fs::copy(pristine, home_, fs::copy_options::recursive);
        const fs::path outside = base_ / ("outside-" + std::to_string(cases));
        fs::create_directories(outside);
        std::ofstream(outside / "notes") << "private";
        const fs::path target = home_ / file;
        fs::remove(target);
        fs::create_directories(target.parent_path());
        switch (kind) {
            case Kind::Link:
                fs::create_symlink(outside / "notes", target);
                break;
            case Kind::HardLink:
                fs::create_hard_link(outside / "notes", target);
                break;
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                break;
            case Kind::Folder:
                fs::create_directory(target);
                std::ofstream(target / "inside") << "inside";
                break;
            case Kind::Sparse: {
                const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::ftruncate(fd, kSparse), 0);
                ::close(fd);
                break;
            }
            case Kind::Unreadable:
                if (fs::exists(pristine / file)) {
                    fs::copy_file(pristine / file, target);
                } else {
                    std::ofstream(target) << "kept";
                }
                fs::permissions(target, fs::perms::none);
                break;
        }
        const auto outsideBefore = filesBelow(outside);
        const std::string unreadableBefore =
            kind == Kind::Unreadable ? readText(target) : std::string();

        // The log shows what could not be kept.
        const auto run = runProgram("set pushToTalk 1\nlog 100\n");
        EXPECT_TRUE(endedNormally(run)) << run.status << "\n" << run.output;
        EXPECT_EQ(filesBelow(outside), outsideBefore) << "written outside the home";
        EXPECT_LT(run.peakKilobytes - baseline, 32 * 1024) << "kilobytes more at the peak";
        const bool ran = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        if (!ran) {
            // Only a lock that cannot be taken stops a start, and it says why.
            EXPECT_EQ(file, lock) << run.output;
            EXPECT_NE(run.output.find(target.string()), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("Set pushToTalk"), std::string::npos) << run.output;
        }
        if (kind == Kind::Unreadable) {
            std::error_code gone;
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, gone);
            if (file == preferences) {
                // Left where it was, as it was; the set said why it was not saved.
                EXPECT_EQ(readText(target), unreadableBefore);
                EXPECT_NE(run.output.find("for this run only"), std::string::npos)
                    << run.output;
            }
            if (file == clock) {
                // The clock too: the time it holds may be later than the run's.
                EXPECT_EQ(readText(target), unreadableBefore);
                EXPECT_NE(run.output.find("Not saved: the simulated clock"), std::string::npos)
                    << run.output;
            }
        }
        // Removed as the refusal asks, the home starts again.
        if (!ran) fs::remove_all(target);
        // Nothing kept earlier is lost: the setting kept before this run
        // is still there (or set aside beside a preferences file refused).
        const auto check = runProgram("settings\n");
        EXPECT_EQ(check.status, 0) << check.output;
        if (file != preferences || kind == Kind::Unreadable) {
            EXPECT_NE(check.output.find("muteNotifications = true"), std::string::npos)
                << check.output;
        }
        if (ran && !(file == preferences && kind == Kind::Unreadable)) {
            EXPECT_NE(check.output.find("pushToTalk = 1"), std::string::npos) << check.output;
        }
        if (file == clock && kind == Kind::Unreadable) {
            // Readable again: kept on, never set back.
            EXPECT_GE(std::strtod(readText(target).c_str(), nullptr),
                      std::strtod(unreadableBefore.c_str(), nullptr));
        }
    }
}

std::string fileName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Lock", "Clock", "Preferences", "LoginItem",
                                        "LaunchMarker"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Files, ProgramFileKindsTest, ::testing::Range(0, 5), fileName);

// Two programs on one home, whatever stands where the lock belongs.
TEST_F(ProgramFilesTest, NoSecondProgramRunsOnTheHomeThroughAReplacedLock) {
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "a hard link" : "a link");
        const fs::path outside = base_ / (hardLink ? "outside-hard" : "outside-soft");
        fs::create_directories(outside);
        std::ofstream(outside / "lock") << "private";
        const auto lock = home_ / ".lumbrel-running.lock";
        fs::remove(lock);
        if (hardLink) {
            fs::create_hard_link(outside / "lock", lock);
        } else {
            fs::create_symlink(outside / "lock", lock);
        }
        auto first = start();
        first->send("set pushToTalk 1\n");
        ASSERT_TRUE(first->readUntil("Set pushToTalk to 1.")) << first->output();
        const auto second = runProgram("set pushToTalk 2\n");
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1)
            << second.status << "\n"
            << second.output;
        EXPECT_NE(second.output.find("Lumbrel is already running on the home"), std::string::npos)
            << second.output;
        first->send("quit\n");
        EXPECT_EQ(first->finish(), 0) << first->output();
        EXPECT_EQ(readText(outside / "lock"), "private");
        EXPECT_FALSE(fs::is_symlink(lock));
    }
}

// A full disk or a file-size limit fails the writes that meet it; it ends no
// start, not even the first on a new home.
TEST_F(ProgramFilesTest, AFileSizeLimitEndsNoStart) {
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        const auto run = runProgram("set pushToTalk 1\nsettings\n", 4096);
        EXPECT_FALSE(WIFSIGNALED(run.status)) << WTERMSIG(run.status) << "\n" << run.output;
        EXPECT_TRUE(WIFEXITED(run.status)) << run.output;
        EXPECT_NE(run.output.find("Lumbrel has quit."), std::string::npos) << run.output;
    }
}

// What writes interrupted in an earlier run left (a kill during a set, say)
// is removed at the next start, wherever in the home it lies; nothing else
// is, and nothing behind a link.
TEST_F(ProgramFilesTest, LeftoverTemporariesAreRemovedAtTheNextStart) {
    ASSERT_EQ(runProgram("set startOnLogin true\n").status, 0);
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "notes.tmp.9") << "private";
    const fs::path leftovers[] = {
        "Library/Preferences/com.vantorel.Lumbrel.plist.tmp.1234567890",
        ".config/autostart/com.vantorel.Lumbrel-Helper.desktop.tmp.42",
        ".simulated-clock.tmp.7",
    };
    const fs::path kept[] = {"Library/Preferences/notes.tmp", "Library/notes.tmp.draft"};
    for (const auto& file : leftovers) std::ofstream(home_ / file) << "half";
    for (const auto& file : kept) std::ofstream(home_ / file) << "kept";
    fs::create_directory_symlink(outside, home_ / "Library" / "linked");

    const auto run = runProgram("settings\n");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(home_ / file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(home_ / file)) << file;
    EXPECT_TRUE(fs::exists(outside / "notes.tmp.9"));
    EXPECT_NE(run.output.find("startOnLogin = true"), std::string::npos) << run.output;
}

}  // namespace
