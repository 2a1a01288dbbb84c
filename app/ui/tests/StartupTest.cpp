// Launch, initialisation, the remote-configuration completion, fast user
// switching, the floating windows and quitting.

#include "app/hotkeys/HotKey.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppWindows.h"
#include "app/ui/FloatingWindows.h"
#include "app/ui/StatusItemController.h"
#include "app/ui/UpdaterDelegate.h"
#include "app/ui/tests/ShellTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/dispatch/Timer.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"
#include "platform/servicemanagement/SMLoginItem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "platform/updater/SUUpdater.h"
#include "services/analytics/APMAnalytics.h"

namespace shelltest {
namespace {

using K = Defaults::Keys;

using StartupTest = ShellTest;

// Counts by exact message text among the bezels recorded so far, so bezels with other texts don't
// disturb the number.
std::size_t cannotMuteBezels() {
    std::size_t n = 0;
    for (const auto& bezel : sim::Bezels::shown())
        if (bezel.messageText == "Mute error") ++n;
    return n;
}

// No setting is written before launch(), so everything checked here follows from the defaults:
// push-to-talk off, microphones live, onboarding still to be done.
TEST_F(StartupTest, AFirstLaunchStartsLiveWithOnboardingAndRegistersEverything) {
    auto& app = launch();
    EXPECT_TRUE(app.hasInitializedApp());
    EXPECT_TRUE(allInputs("live"));
    EXPECT_FALSE(devicesMuted());
    EXPECT_TRUE(app.windows().isOnboardingWindowOpen());
    EXPECT_FALSE(app.windows().isStatusWindowOpen());
    EXPECT_TRUE(app.windows().isObservingScreenChanges());
    // The updater exists only once onboarding is completed. The test for an onboarded user checks
    // the opposite case.
    EXPECT_EQ(app.softwareUpdater(), nullptr);
    ASSERT_NE(app.hotKeyListener(), nullptr);
    EXPECT_EQ(sim::Keyboard::registeredHotKeys().size(), 1u);
    EXPECT_EQ(sim::StatusBar::imageName(), "colorMic-on");
    EXPECT_TRUE(
        NSUserDefaults::standardUserDefaults()->boolForKey("NSApplicationCrashOnExceptions"));
    // The default of launch at login is on: the helper is registered although
    // the setting was never written.
    EXPECT_TRUE(sim::LoginItems::isEnabled("com.vantorel.Lumbrel-Helper"));
    // The helper was registered from the default and not because the user changed the setting, so
    // no change event may be sent.
    EXPECT_EQ(eventCount("changed_start_on_login"), 0u);
}

// One row of the launch table: the push-to-talk mode and the muted flag written before launch,
// then the state the microphones must have afterwards.
struct LaunchState {
    std::int64_t pushToTalk;
    bool storedMuted;
    bool startsMuted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LaunchState. Without it a failing case would be printed as raw bytes.
void PrintTo(const LaunchState& c, std::ostream* out) {
    *out << "mode " << c.pushToTalk << (c.storedMuted ? ", stored muted" : ", stored live");
}

class LaunchStateTest : public ShellTest, public ::testing::WithParamInterface<LaunchState> {};

TEST_P(LaunchStateTest, ThePushToTalkModeDecidesTheFirstState) {
    // Both settings must be written before launch(), because the first state is decided during
    // initialisation.
    Defaults::set(K::pushToTalk(), GetParam().pushToTalk);
    Defaults::set(K::devicesMuted(), GetParam().storedMuted);
    launch();
    EXPECT_EQ(devicesMuted(), GetParam().startsMuted);
    EXPECT_TRUE(allInputs(GetParam().startsMuted ? "muted" : "live"));
    EXPECT_EQ(sim::StatusBar::imageName(), GetParam().startsMuted ? "colorMic-off" : "colorMic-on");
}

// Mode 0 keeps whatever was stored. Mode 1 starts muted although live was stored, and mode 2
// starts live although muted was stored, so in both the mode wins over the stored flag. Mode 5
// keeps the stored muted state, as mode 0 does.
INSTANTIATE_TEST_SUITE_P(Modes, LaunchStateTest,
                         ::testing::Values(LaunchState{0, true, true}, LaunchState{0, false, false},
                                           LaunchState{1, false, true}, LaunchState{2, true, false},
                                           LaunchState{5, true, true}));

TEST_F(StartupTest, AnOnboardedUserGetsTheUpdaterAndTheStatusWindowAtOnce) {
    // With onboarding already stored as done, launch() itself has to create the updater and open
    // the status window; no later settings change triggers them here.
    Defaults::set(K::hasCompletedOnboarding(), true);
    Defaults::set(K::showStatusWindow(), true);
    auto& app = launch();
    ASSERT_NE(app.softwareUpdater(), nullptr);
    EXPECT_EQ(app.softwareUpdater()->delegate(), id(UpdaterDelegate::shared()));
    EXPECT_TRUE(app.windows().isStatusWindowOpen());
    EXPECT_FALSE(app.windows().isOnboardingWindowOpen());
}

TEST_F(StartupTest, InitialisingTwiceChangesNothing) {
    auto& app = launch();
    auto hotKey = app.hotKeyListener();
    auto item = app.statusItemController().statusItem();
    // This makes a second initialisation visible: if initializeApp() applied the stored state
    // again, the inputs would turn muted. They have to stay live, with the same hot key and the
    // same status item as before.
    Defaults::set(K::devicesMuted(), true);
    app.initializeApp();
    settle();
    EXPECT_EQ(app.hotKeyListener(), hotKey);
    EXPECT_EQ(app.statusItemController().statusItem(), item);
    EXPECT_TRUE(allInputs("live"));
}

TEST_F(StartupTest, WithoutMicrophonesALiveStateIsStoredAndTheErrorShownTwice) {
    // The inputs must be gone before launch(), so that the first attempt to apply the state
    // already finds no device.
    unplugAllInputs();
    Defaults::set(K::devicesMuted(), false);
    launch();
    EXPECT_FALSE(devicesMuted());
    // The exact count matters: a launch without inputs shows the error two times, so both a lost
    // and an additional bezel fail here.
    EXPECT_EQ(cannotMuteBezels(), 2u);
    EXPECT_TRUE(log_->contains("No compatible input devices found."));
}

TEST_F(StartupTest, AMutedStateSurvivesALaunchWithoutMicrophones) {
    unplugAllInputs();
    Defaults::set(K::devicesMuted(), true);
    launch();
    // No device could take the mute, yet the flag and the icon stay muted. That kept intention is
    // what the microphone added below receives.
    EXPECT_TRUE(devicesMuted());
    EXPECT_EQ(sim::StatusBar::imageName(), "colorMic-off");

    auto mic = sim::AudioHardware::addDevice(sim::AudioDeviceConfig::usbMicrophone("USB-LATER"));
    // The arrival of the device is handled on the main loop, so its mute state can be read only
    // after the queued work has run.
    settle();
    EXPECT_EQ(muteOf(mic), "muted");
}

// Only the mode is written here. Mode 1 asks for muted microphones, and the missing hardware must
// not turn that into a stored live state, unlike the launch above where live was stored and
// push-to-talk was off.
TEST_F(StartupTest, PushToTalkWithoutMicrophonesKeepsTheMutedIntention) {
    unplugAllInputs();
    Defaults::set(K::pushToTalk(), std::int64_t{1});
    launch();
    EXPECT_TRUE(devicesMuted());
    EXPECT_EQ(sim::StatusBar::imageName(), "colorMic-off");
}

TEST_F(StartupTest, AFailedRemoteFetchIsReportedAndTheRestStillRuns) {
    auto& app = launch();
    // Both windows are opened first so that the completion has something to close. The menu is
    // kept for the same reason: a different one afterwards proves that it was rebuilt even though
    // the fetch failed.
    app.openPreferencesWindow(nullptr);
    app.openAboutWindow(nullptr);
    auto menu = app.statusItemController().statusMenu();

    app.remoteConfigFetched(NSError("com.zevera.remoteconfig.ErrorDomain", 8003));
    EXPECT_TRUE(log_->contains("Error fetching Reruzera Remote Config values."));
    // This has to be an assertion that stops the test: with no such event the loop below would
    // check nothing and pass.
    ASSERT_EQ(eventCount("remote_config_error"), 1u);
    auto events = APMAnalytics::loggedEvents();
    for (const auto& event : events) {
        if (event.name == "remote_config_error") {
            EXPECT_EQ(event.parameters["error_code"].asInt(), 8003);
        }
    }
    EXPECT_FALSE(app.windows().isPreferencesWindowOpen());
    EXPECT_FALSE(app.windows().isAboutWindowOpen());
    EXPECT_NE(app.statusItemController().statusMenu(), menu);

    // The log is cleared because the message of the failed fetch would otherwise still be found.
    // The analytics events are not cleared, so the count of one below means that the successful
    // completion added none.
    log_->clear();
    app.remoteConfigFetched(std::nullopt);
    EXPECT_FALSE(log_->contains("Error fetching Reruzera Remote Config values."));
    EXPECT_EQ(eventCount("remote_config_error"), 1u);
}

TEST_F(StartupTest, AnotherUsersSessionGetsLiveMicrophonesAndOursGetsThemBack) {
    Defaults::set(K::devicesMuted(), true);
    auto& app = launch();
    ASSERT_TRUE(allInputs("muted"));

    sim::Workspace::resignSessionActive();
    settle();
    EXPECT_TRUE(allInputs("live"));
    // Only the hardware is released for the other user. The stored flag stays muted, and it is
    // what the return to this session restores.
    EXPECT_TRUE(devicesMuted());

    auto oldHotKey = app.hotKeyListener();
    sim::Workspace::becomeSessionActive();
    settle();
    EXPECT_TRUE(allInputs("muted"));
    // Coming back replaces the hot key listener. A single registration afterwards shows that the
    // old one was given up, since a leftover would make it two.
    EXPECT_NE(app.hotKeyListener(), oldHotKey);
    EXPECT_EQ(sim::Keyboard::registeredHotKeys().size(), 1u);
}

TEST_F(StartupTest, QuittingRestoresEveryMicrophoneAndTerminates) {
    Defaults::set(K::devicesMuted(), true);
    launch();
    ASSERT_TRUE(allInputs("muted"));
    // The click opens the menu, because the left button shows it by default; an item can be chosen
    // only from an open menu.
    sim::StatusBar::click(sim::MouseButton::left);
    ASSERT_TRUE(sim::Menus::choose("Quit Lumbrel"));
    settle();
    EXPECT_TRUE(sim::Application::isTerminated());
    // The microphones were muted just before quitting, so live inputs here come from the clean-up
    // on the way out.
    EXPECT_TRUE(allInputs("live"));
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
    EXPECT_FALSE(log_->contains("Problem cleaning up Lumbrel audio MuteManager."));
}

TEST_F(StartupTest, QuittingWithTheStatusWindowOpenKeepsItForTheNextLaunch) {
    Defaults::set(K::devicesMuted(), true);
    Defaults::set(K::hasCompletedOnboarding(), true);
    Defaults::set(K::showStatusWindow(), true);
    auto& app = launch();
    ASSERT_TRUE(app.windows().isStatusWindowOpen());
    ASSERT_TRUE(allInputs("muted"));

    sim::StatusBar::click(sim::MouseButton::left);
    ASSERT_TRUE(sim::Menus::choose("Quit Lumbrel"));
    settle();
    EXPECT_TRUE(sim::Application::isTerminated());
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
    EXPECT_TRUE(allInputs("live"));

    // What the next launch reads: the window was open when Lumbrel quit.
    NSUserDefaults::resetForTesting();
    // Read after the reset, the value has to come from what was stored. Closing the window as part
    // of quitting must therefore not be recorded as the user hiding it.
    EXPECT_TRUE(Defaults::get(K::showStatusWindow()));
}

TEST_F(StartupTest, KeepingWindowsFloatingRunsOneTimerForPlainWindowsOnly) {
    auto& app = launch();
    auto window = std::make_shared<NSWindow>(NSRect{{0, 0}, {300, 200}}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::buffered, false);
    auto panel = std::make_shared<NSPanel>(NSRect{{0, 0}, {100, 100}}, NSWindowStyleMaskTitled,
                                           NSBackingStoreType::buffered, false);
    window->orderFront(nullptr);
    panel->orderFront(nullptr);

    // Two calls in a row: the second must invalidate the timer of the first, or two timers would
    // raise the windows side by side.
    app.keepWindowsFloating();
    auto first = app.floatingWindows().timer();
    app.keepWindowsFloating();
    EXPECT_FALSE(first->isValid());
    EXPECT_TRUE(app.floatingWindows().timer()->isValid());
    EXPECT_EQ(window->level(), NSFloatingWindowLevel);
    EXPECT_EQ(window->collectionBehavior(), NSWindowCollectionBehaviorCanJoinAllSpaces);
    // A panel is an NSWindow too, so it has to be left out explicitly; it keeps its normal level.
    EXPECT_EQ(panel->level(), NSNormalWindowLevel);

    // The level is put back by hand, so only a tick of the timer can raise it again. Advancing
    // virtual time by 2.1 seconds is enough for one.
    window->setLevel(NSNormalWindowLevel);
    sim::advanceAndRun(sim::seconds(2.1));
    EXPECT_EQ(window->level(), NSFloatingWindowLevel);
    // The timer repeats, so it is stopped before the windows close and nothing of this test keeps
    // firing.
    app.floatingWindows().timer()->invalidate();
    window->close();
    panel->close();
}

}  // namespace
}  // namespace shelltest
