/*
 * Builds and takes down the simulated desktop around each window test, and offers helpers to host
 * views and query what happened. The simulated screens, windows, settings and clock are
 * process-wide, so SetUp() puts them into a known state and TearDown() clears them again. The
 * order matters at both ends: the temporary home exists before anything is set up in it and is
 * removed last.
 */
#include "app/ui/tests/WindowTestSupport.h"

#include <unistd.h>

#include "app/ui/Theme.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/swiftui/NSHostingViewTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "services/analytics/APMAnalytics.h"
#include "services/analytics/ZAROduzozova.h"
#include "services/analytics/ZAROduzozovaTesting.h"
#include "services/measurement/APMFileUtils.h"

namespace windowtest {

void WindowsTest::SetUp() {
    home_ = std::make_unique<sim::TemporaryHome>("lumbrel-windows");
    sim::setLogEcho(false);
    sim::setMainBundlePath(LUMBREL_BUNDLE);
    sim::useVirtualClock();
    // Comes after the new home is in place, so that settings held from an earlier test are dropped
    // and not carried into it.
    NSUserDefaults::resetForTesting();
    // The engine opens its database once per process, so not in this home.
    APMSetMeasurementDatabaseFolderForTesting(sim::processTemporaryFolder().string());
    sim::configureDefaultAppForAnalytics();  // analytics takes events from a configured app
    APMAnalytics::clearLoggedEventsForTesting();
    ZAROduzozova::setAnalyticsCollectionEnabled(true);
    sim::Application::reset();
    sim::Windows::reset();
    // A fixed screen makes window positions predictable.
    sim::Screens::set({{"Built-in", {{0, 0}, {1440, 900}}}});
    sim::Workspace::clear();
    sim::Keyboard::reset();
    sim::ViewImages::reset();
    sim::clearOperatingSystemVersion();
    onboardingWindow().reset();
}

void WindowsTest::TearDown() {
    // Work still queued by the test runs while its windows and home exist.
    settle();
    onboardingWindow().reset();
    sim::Windows::reset();
    sim::Application::reset();
    sim::Screens::reset();
    // Releasing the windows and resetting the application may queue work again, so the loop is
    // drained a second time before the bundle path and the settings go.
    settle();
    sim::clearMainBundlePath();
    sim::clearOperatingSystemVersion();
    NSUserDefaults::resetForTesting();
    APMAnalytics::waitForPendingWorkForTesting();  // the engine writes into this home
    APMSetMeasurementDatabaseFolderForTesting("");
    // Removes the folder, so everything that could still write to it has to be finished by now.
    home_.reset();
}

void WindowsTest::settle() {
    // Returns once nothing is left to run.
    sim::MainLoop::runUntilIdle();
}

std::shared_ptr<NSHostingView> WindowsTest::host(const View& view, NSSize size) {
    auto h = std::make_shared<NSHostingView>(view);
    // A view has a size to be laid out in only after this.
    h->setFrame({{0, 0}, size});
    return h;
}

std::size_t WindowsTest::eventCount(const std::string& name) {
    return uitest::eventCount(name);
}

std::optional<std::string> WindowsTest::lastEventParameter(const std::string& name,
                                                           const std::string& parameter) {
    return uitest::lastEventParameter(name, parameter);
}

std::vector<std::string> WindowsTest::openedURLs() {
    return sim::Workspace::openedURLs();
}

RenderNode* up(RenderNode* node, const std::string& kind) {
    // The walk includes the starting node and ends with null at the root.
    for (auto* n = node; n; n = n->parent())
        if (n->kind() == kind) return n;
    return nullptr;
}

}  // namespace windowtest
