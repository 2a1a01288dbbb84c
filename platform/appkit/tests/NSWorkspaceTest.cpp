/*
 * Checks how the simulated workspace finds and launches applications, opens URLs and posts session
 * notifications. The fixture points the home folder, PATH and the application folders into a
 * temporary folder, so lookups meet just the files a test writes. Workspace and process state is
 * shared by the whole process, so it is cleared before and after each test. Tests drive
 * NSWorkspace as an application would, then read the outcome back through sim::Workspace and
 * sim::Process.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSWorkspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the scope of a test.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // Copied into a string, because the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // An empty optional means the variable was unset, which differs from set but empty, so it
        // is removed rather than set to "".
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Holds the pointer, not a copy, so the name must outlive this object; the fixture passes
    // string literals.
    const char* name_;
    std::optional<std::string> previous_;
};

class NSWorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Workspace::clear();
        // Interception comes before any test body, so a launch is recorded as a task instead of
        // starting a real process.
        sim::Process::intercept(true);
        sim::Process::clear();
    }
    void TearDown() override {
        sim::Workspace::clear();
        sim::Process::intercept(false);
        sim::Process::clear();
    }

    static fs::path writeFile(const fs::path& path, bool executable,
                              const std::string& content = "#!/bin/sh\n") {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written
        // before the permissions may turn the file read-only.
        std::ofstream(path) << content;
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
        return path;
    }
    static std::string infoList(const std::string& executable) {
        return "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + executable +
               "</string></dict></plist>";
    }

    // Declaration order matters: the members below build their paths from this folder, and reverse
    // destruction restores the environment before the folder object goes.
    sim::TemporaryFolder folder{"workspace"};
    fs::path root = folder.path();
    sim::ScopedHomeOverride home{root.string()};
    ScopedEnvironment path{"PATH", (root / "bin").string()};
    ScopedEnvironment applications{"LUMBREL_APPLICATIONS",
                                   (root / "first").string() + ":" + (root / "second").string()};
};

}  // namespace

TEST_F(NSWorkspaceTest, FindsTheProgramOfAnApplication) {
    // first: a bundle whose program lies beside it, a bundle without one, a
    // plain program that is not executable.
    writeFile(root / "first/Lumbrel.app/Contents/Info.plist", false, infoList("lumbrel"));
    auto besideBundle = writeFile(root / "first/lumbrel", true);
    // The bundle names a program "empty" that exists nowhere, so the lookup must give nothing
    // rather than the bundle itself.
    writeFile(root / "first/Empty.app/Contents/Info.plist", false, infoList("empty"));
    writeFile(root / "first/lumbrel-helper", false);
    // second: the helper as a plain program; PATH: a program for "Tool".
    auto helper = writeFile(root / "second/lumbrel-helper", true);
    // Application names map to lower-case file names with hyphens for spaces: "Tool" is found as
    // bin/tool, "Lumbrel Helper" as lumbrel-helper.
    auto tool = writeFile(root / "bin/tool", true);

    struct Case {
        std::string application;
        std::optional<std::string> program;
    };
    const std::vector<Case> cases = {
        {"Lumbrel", besideBundle.string()},
        {"Lumbrel Helper", helper.string()},
        {"Tool", tool.string()},
        {"Empty", std::nullopt},
        {"Missing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::Workspace::programForApplication(c.application), c.program) << c.application;

    // A program inside the bundle comes before one beside it.
    auto inside = writeFile(root / "first/Lumbrel.app/Contents/MacOS/lumbrel", true);
    // Asking again after adding the file also shows that the earlier answer is not kept.
    EXPECT_EQ(sim::Workspace::programForApplication("Lumbrel"), inside.string());
}

TEST_F(NSWorkspaceTest, LaunchesAreRecordedUnlessProgramsAreStarted) {
    auto program = writeFile(root / "first/lumbrel", true);
    auto workspace = NSWorkspace::sharedWorkspace();

    // Tests start nothing by default, even when the program exists.
    EXPECT_FALSE(sim::Workspace::launchesPrograms());
    EXPECT_TRUE(workspace->launchApplication("Lumbrel"));
    EXPECT_TRUE(sim::Process::launchedTasks().empty());

    sim::Workspace::setLaunchesPrograms(true);
    EXPECT_TRUE(workspace->launchApplication("Lumbrel"));
    // An ASSERT, since the next line indexes the first element.
    ASSERT_EQ(sim::Process::launchedTasks().size(), 1u);
    EXPECT_EQ(sim::Process::launchedTasks()[0].launchPath, program.string());
    EXPECT_FALSE(workspace->launchApplication("Nowhere"));
    // The program still exists here, so the false result can come just from the injected failure.
    sim::Workspace::failNextLaunch("Lumbrel");
    EXPECT_FALSE(workspace->launchApplication("Lumbrel"));

    // A launcher of the test's own takes over.
    std::vector<std::string> asked;
    // Captures a local by reference, so this launcher must not be called once the test body has
    // ended.
    sim::Workspace::setLauncher([&](const std::string& name) {
        asked.push_back(name);
        return name == "Lumbrel";
    });
    EXPECT_TRUE(workspace->launchApplication("Lumbrel"));
    EXPECT_FALSE(workspace->launchApplication("Other"));
    EXPECT_EQ(asked, (std::vector<std::string>{"Lumbrel", "Other"}));
    // Still the one task from before: the custom launcher replaces starting a process.
    EXPECT_EQ(sim::Process::launchedTasks().size(), 1u);
    // One entry each for the recorded, the started and the custom launch; "Nowhere", "Other" and
    // the injected failure leave none.
    EXPECT_EQ(sim::Workspace::launchedApplications(),
              (std::vector<std::string>{"Lumbrel", "Lumbrel", "Lumbrel"}));
}

TEST_F(NSWorkspaceTest, AFailedLaunchIsLeftForALaunchOfItsApplication) {
    auto workspace = NSWorkspace::sharedWorkspace();
    sim::Workspace::failNextLaunch("Lumbrel");
    // Other applications' launches go on, whatever they share with the aimed one.
    const std::vector<std::string> others = {"Lumbrel Helper", "lumbrel", "Lumbrel2", "Lumb"};
    // The names differ by suffix, case or length, so the pending failure must match the whole name
    // exactly.
    for (const auto& other : others) EXPECT_TRUE(workspace->launchApplication(other)) << other;
    EXPECT_FALSE(workspace->launchApplication("Lumbrel"));
    EXPECT_TRUE(workspace->launchApplication("Lumbrel")) << "one failure, taken once";

    EXPECT_THROW(sim::Workspace::failNextLaunch(""), std::invalid_argument);
    // The rejected empty name leaves no failure pending.
    EXPECT_TRUE(workspace->launchApplication("Lumbrel"));
    auto launched = others;
    // Four other launches plus two successful ones make six entries; the failed launch is absent.
    launched.insert(launched.end(), {"Lumbrel", "Lumbrel"});
    EXPECT_EQ(sim::Workspace::launchedApplications(), launched);
}

TEST_F(NSWorkspaceTest, OpensOnlyAbsoluteURLs) {
    auto workspace = NSWorkspace::sharedWorkspace();
    for (const char* url : {"https://lumbrel.app/help/?source=macApp", "mailto:help@lumbrel.app"})
        EXPECT_TRUE(workspace->openURL(url)) << url;
    // In order: empty, no scheme, an empty scheme, a scheme starting with a digit, and nothing
    // after the colon.
    for (const char* url : {"", "lumbrel.app/help", "://x", "1http://x", "https:"})
        EXPECT_FALSE(workspace->openURL(url)) << url;
    EXPECT_EQ(sim::Workspace::openedURLs().size(), 2u);
}

TEST_F(NSWorkspaceTest, SessionNotificationsArriveOnTheWorkspaceCentreOnly) {
    auto workspace = NSWorkspace::sharedWorkspace();
    std::vector<std::string> seen;
    int onDefaultCentre = 0;
    // No name and no object means no filter, so an unexpected extra notification would show up in
    // the list too.
    auto token = workspace->notificationCenter()->addObserverForName(
        std::nullopt, nullptr, nullptr, [&](const NSNotification& n) {
            EXPECT_EQ(n.object, workspace);
            seen.push_back(n.name);
        });
    auto defaultToken = NSNotificationCenter::defaultCenter()->addObserverForName(
        std::string(NSWorkspaceSessionDidResignActiveNotification), nullptr, nullptr,
        [&](const NSNotification&) { ++onDefaultCentre; });

    sim::Workspace::resignSessionActive();
    EXPECT_FALSE(sim::Workspace::isSessionActive());
    sim::Workspace::becomeSessionActive();
    EXPECT_TRUE(sim::Workspace::isSessionActive());
    EXPECT_EQ(seen, (std::vector<std::string>{NSWorkspaceSessionDidResignActiveNotification,
                                              NSWorkspaceSessionDidBecomeActiveNotification}));
    EXPECT_EQ(onDefaultCentre, 0);
    // Both centres outlive this test and the blocks capture its locals, so the observers must go
    // before it returns. The checks above are EXPECTs, which do not leave early.
    workspace->notificationCenter()->removeObserver(token);
    NSNotificationCenter::defaultCenter()->removeObserver(defaultToken);
}
