/*
 * Runs the application delegate in a throwaway home that holds a small application bundle, and
 * checks what it does as mute engine host, at a relaunch and when asked for a bezel image. Process
 * launches and exits are intercepted, so a relaunch leaves records to inspect and the test carries
 * on. Two tests read the source folder itself: one searches the delegate's text, the other builds
 * a graph of includes and looks for cycles through the delegate. The fixture sets home, defaults,
 * bundle path and interception before each test, since the code under test reads them as global
 * state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "app/mute/MuteEngineHost.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppDelegate.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSImage.h"
#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

// TearDown resets the defaults while the home override still stands, then lifts the override, and
// removes the folder last, so nothing is left pointing into a deleted home.
class AppDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.emplace("lumbrel-delegate");
        home_ = folder_->path();
        // The space in "My Apps" makes each test run with a bundle path that needs careful
        // quoting.
        bundle_ = home_ / "My Apps" / "Lumbrel.app";
        std::filesystem::create_directories(bundle_ / "Contents" / "Resources");
        // Only the names matter: the files hold the text "png" and no picture, which is enough for
        // the bezel test to find its images.
        for (const char* name : {"notification-on", "notification-off"})
            std::ofstream(bundle_ / "Contents" / "Resources" / (std::string(name) + ".png"))
                << "png";
        homeOverride_ = std::make_unique<sim::ScopedHomeOverride>(home_.string());
        NSUserDefaults::resetForTesting();
        sim::setMainBundlePath(bundle_.string());
        // Interception comes before clear, so a test starts with no launches or exits recorded by
        // an earlier one.
        sim::Process::intercept(true);
        sim::Process::clear();
    }
    void TearDown() override {
        sim::Application::reset();
        sim::clearMainBundlePath();
        NSUserDefaults::resetForTesting();
        homeOverride_.reset();
        folder_.reset();
    }

    std::optional<sim::TemporaryFolder> folder_;
    std::filesystem::path home_;
    std::filesystem::path bundle_;
    std::unique_ptr<sim::ScopedHomeOverride> homeOverride_;
};

TEST_F(AppDelegateTest, IsTheEngineHostOfTheApplication) {
    auto delegate = std::make_shared<AppDelegate>();
    NSApplication::sharedApplication()->setDelegate(delegate);
    auto host = MuteEngineHost::current();
    // The cast turns the delegate into its host base before comparing, because a base subobject
    // may sit at another address than the whole object.
    ASSERT_EQ(host.get(), static_cast<MuteEngineHost*>(delegate.get()));
    EXPECT_FALSE(host->hasInitializedApp());
    EXPECT_EQ(host->appName(), "App Name");
}

TEST_F(AppDelegateTest, RelaunchRunsThisProgramInPlaceWhateverOpenerTheHostHas) {
    AppDelegate delegate;
    // The handover is static and outlives the delegate, so it is set to null again after the call;
    // left in place, it would supply these arguments to later tests.
    AppDelegate::setRelaunchHandover([] { return std::vector<std::string>{"--resume", "3", "0"}; });
    delegate.relaunchApplication();
    AppDelegate::setRelaunchHandover(nullptr);
    char self[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    // The replacement is this program itself, never a host's opener: the new
    // process is this one, so Lumbrel is running before the old one ends.
    auto tasks = sim::Process::launchedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].launchPath, std::string(self, static_cast<std::size_t>(length)));
    EXPECT_EQ(tasks[0].arguments, (std::vector<std::string>{"--resume", "3", "0"}));
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
}

// A missing source file would read as empty text and pass the search, hence the check that
// something was read.
TEST_F(AppDelegateTest, NoRelaunchGoesThroughAnOpener) {
    std::ifstream source(std::string(LUMBREL_UI_SOURCE_DIR) + "/AppDelegate.cpp");
    std::stringstream text;
    text << source.rdbuf();
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(text.str().find("/usr/bin/open"), std::string::npos);
}

// The files of this folder by name without extension ("AppWindows" for
// AppWindows.h and AppWindows.cpp), each with the ones it includes.
std::map<std::string, std::set<std::string>> uiIncludeGraph() {
    std::map<std::string, std::set<std::string>> graph;
    // The name may hold no slash, so an include from a subfolder such as app/ui/tests does not
    // match.
    const std::regex include(R"re(#include "app/ui/(\w+)\.h")re");
    // The iterator does not descend, which keeps the tests and benchmarks out of the graph.
    for (const auto& entry : std::filesystem::directory_iterator(LUMBREL_UI_SOURCE_DIR)) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".h") continue;
        const auto unit = entry.path().stem().string();
        std::ifstream source(entry.path());
        std::stringstream text;
        text << source.rdbuf();
        // Taking the reference creates the entry even for a file without matching includes, and
        // lets a header and its source add to the same set.
        auto& included = graph[unit];
        // The regex iterators point into this string, so it needs a name and must outlive the
        // loop.
        const auto body = text.str();
        for (std::sregex_iterator it(body.begin(), body.end(), include), end; it != end; ++it)
            if ((*it)[1] != unit) included.insert((*it)[1]);
    }
    return graph;
}

// The start is not put in the result by itself, only when a path leads back to it: with A
// including B and B including A, the result for A is both. A unit is queued only on its first
// insertion, which ends the walk on cycles.
std::set<std::string> reachable(const std::map<std::string, std::set<std::string>>& graph,
                                const std::string& from) {
    std::set<std::string> seen;
    std::vector<std::string> work{from};
    while (!work.empty()) {
        const auto unit = work.back();
        work.pop_back();
        auto it = graph.find(unit);
        if (it == graph.end()) continue;
        for (const auto& next : it->second)
            if (seen.insert(next).second) work.push_back(next);
    }
    return seen;
}

// The windows and views sit below the delegate: what the delegate includes
// never includes it back, except the two files that are the delegate's own
// reactions (settings, updates).
TEST_F(AppDelegateTest, NoWindowOrViewIncludesTheDelegate) {
    const auto graph = uiIncludeGraph();
    // A wrong folder would give an empty graph and no circle, so both ends are checked first.
    ASSERT_TRUE(graph.count("AppWindows") && graph.count("AppDelegate"));
    std::set<std::string> circle;
    for (const auto& unit : reachable(graph, "AppDelegate"))
        if (reachable(graph, unit).count("AppDelegate")) circle.insert(unit);
    // The delegate is in its own circle because it reaches itself through the other two. The
    // comparison is exact, so it also fails when one of them stops including the delegate.
    EXPECT_EQ(circle, (std::set<std::string>{"AppDelegate", "SettingsReactions", "UpdaterDelegate"}));
}

TEST_F(AppDelegateTest, BezelImageFollowsTheState) {
    AppDelegate delegate;
    Defaults::set(Defaults::Keys::devicesMuted(), true);
    // Two settings act independently on the result: the mute state picks the name, and the icon
    // setting picks whether the image is a template, 0 giving one and 1 not.
    Defaults::set(Defaults::Keys::menubarIcon(), std::int64_t{0});
    auto image = delegate.statusImage(StatusImageKind::bezel);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "notification-off");
    EXPECT_TRUE(image->isTemplate());
    Defaults::set(Defaults::Keys::devicesMuted(), false);
    Defaults::set(Defaults::Keys::menubarIcon(), std::int64_t{1});
    image = delegate.statusImage(StatusImageKind::bezel);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "notification-on");
    EXPECT_FALSE(image->isTemplate());
}

}  // namespace
