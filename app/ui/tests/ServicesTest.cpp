// Update checks, the update delegate and the runtime face of the delegate.

#include "app/settings/AppSettings.h"
#include "app/ui/FloatingWindows.h"
#include "app/ui/LoginItem.h"
#include "app/ui/UpdaterDelegate.h"
#include "app/ui/tests/ShellTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/dispatch/Timer.h"
#include "platform/runtime/Runtime.h"
#include "platform/servicemanagement/SMLoginItem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "platform/updater/SUUpdater.h"
#include "platform/updater/SUUpdaterTesting.h"

namespace shelltest {
namespace {

using K = Defaults::Keys;
using ServicesTest = ShellTest;

// Launching leaves the updater null, so the one check counted afterwards is the one asked for
// here, marked as started by the user. The delegate is compared by identity with the shared
// instance.
TEST_F(ServicesTest, AManualCheckCreatesTheUpdaterWithItsDelegate) {
    auto& app = launch();
    ASSERT_EQ(app.softwareUpdater(), nullptr);
    app.checkForUpdates(nullptr);
    ASSERT_NE(app.softwareUpdater(), nullptr);
    EXPECT_EQ(app.softwareUpdater()->delegate(), id(UpdaterDelegate::shared()));
    auto checks = sim::Updater::checks(app.softwareUpdater().get());
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].userInitiated);
}

// The window is on screen before the check and starts without a raised level, so the floating
// level found afterwards comes from the shell's handling of the offered update.
TEST_F(ServicesTest, AFoundUpdateKeepsThePlainWindowsFloating) {
    auto& app = launch();
    auto window = std::make_shared<NSWindow>(NSRect{{0, 0}, {400, 300}}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::buffered, false);
    window->orderFront(nullptr);
    // The offer has to be in place before the check, which is what picks it up.
    sim::Updater::offerUpdate("2.0");
    app.checkForUpdates(nullptr);
    settle();
    EXPECT_EQ(window->level(), NSFloatingWindowLevel);
    ASSERT_NE(app.floatingWindows().timer(), nullptr);
    // The shell's timer is still held after the check, so it is stopped before the window goes
    // away.
    app.floatingWindows().timer()->invalidate();
    window->close();
}

// No shell is launched, so nothing reacts to the setting and the function is exercised alone. Its
// result tells whether the service accepted the change. After a refused request to enable, the
// setting reads false, the opposite of what was asked.
TEST_F(ServicesTest, TheLoginItemReportsWhatTheServiceDid) {
    EXPECT_TRUE(setLaunchAtLogin(true));
    EXPECT_TRUE(log_->contains("SMLoginItemSetEnabled change to 1 worked!"));
    sim::LoginItems::failNext(kLoginItemIdentifier);
    EXPECT_FALSE(setLaunchAtLogin(true));
    EXPECT_TRUE(log_->contains("SMLoginItemSetEnabled failed to set 1; reverting."));
    EXPECT_FALSE(Defaults::get(K::startOnLogin()));
}

// Actions are looked up by selector name, so renaming a handler without its runtime name would
// show up here as a target other than the delegate.
TEST_F(ServicesTest, TheDelegateAnswersItsActionsThroughTheRuntime) {
    auto& app = launch();
    auto shared = NSApplication::sharedApplication();
    // Analytics wraps the delegate in a proxy subclass of its own class.
    Class cls = object_getClass(&app);
    // The walk goes up the superclasses until the name matches. Without a match it ends at null,
    // which the expectation below reports together with the class name the app gives.
    while (cls != nullptr && std::string(class_getName(cls)) != "Lumbrel.AppDelegate")
        cls = class_getSuperclass(cls);
    EXPECT_NE(cls, nullptr) << app.className();
    for (const char* action :
         {"toggleMuteFromMenuWithSender:", "quitWithSender:", "checkForUpdatesWithSender:",
          "openHelpWithSender:", "toggleMicStatusWindowWithSender:",
          "openPreferencesWindowWithSender:", "openAboutWindowWithSender:",
          "statusBarButtonClicked", "switchHandler:"})
        EXPECT_EQ(shared->targetForAction(action), id(delegate_)) << action;
    // Sending one action from start to finish shows that the lookup also leads to a working call:
    // the toggle mutes the three simulated microphones.
    EXPECT_TRUE(shared->sendAction("toggleMuteFromMenuWithSender:", nullptr, nullptr));
    settle();
    EXPECT_TRUE(allInputs("muted"));
}

}  // namespace
}  // namespace shelltest
