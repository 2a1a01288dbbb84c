// What follows a change of the settings the windows write.

#include "app/settings/AppSettings.h"
#include "app/ui/tests/ShellTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/servicemanagement/SMLoginItem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "services/analytics/APMAnalytics.h"
#include "services/crash/RZRCrashtrace.h"

namespace shelltest {
namespace {

using K = Defaults::Keys;
using SettingsReactionsTest = ShellTest;
// The tests use this identifier to address the simulated login service, so it has to equal the one
// the shell registers; otherwise failNext and isEnabled would concern a different item.
constexpr const char* kHelper = "com.vantorel.Lumbrel-Helper";

// Both services are checked once for the value found at launch and once for a change while
// running. There is no settle() after the change, so the reaction has to finish within
// Defaults::set.
TEST_F(SettingsReactionsTest, DataCollectionFollowsTheSetting) {
    Defaults::set(K::collectData(), false);
    launch();
    EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
    EXPECT_EQ(RZRCrashtrace::stickySetting(), 2);
    Defaults::set(K::collectData(), true);
    EXPECT_TRUE(APMAnalytics::isAnalyticsEnabled());
    EXPECT_EQ(RZRCrashtrace::stickySetting(), 1);
}

// The fixture turns data collection on, so it has to be turned off again before launch.
TEST_F(SettingsReactionsTest, NoEventIsKeptForAUserWhoNeverAgreedToShareData) {
    Defaults::set(K::collectData(), false);
    launch();
    sim::StatusBar::click(sim::MouseButton::right);  // toggles: a "mic_muted" event
    settle();
    // This proves that the toggle took place; without it, an empty event list would say nothing.
    ASSERT_TRUE(devicesMuted());
    EXPECT_TRUE(APMAnalytics::loggedEvents().empty());

    Defaults::set(K::collectData(), true);
    sim::StatusBar::click(sim::MouseButton::right);
    settle();
    // The second click unmutes, and that is reported under the same event name. A count of 1
    // rather than 2 shows that the earlier toggle was not held back and sent once sharing was
    // allowed.
    EXPECT_EQ(eventCount("mic_muted"), 1u);
}

// The launch itself registers the helper, so the later false is a real change. It is read without
// settling, as the reaction runs inside the write.
TEST_F(SettingsReactionsTest, LaunchAtLoginFollowsTheSetting) {
    launch();
    ASSERT_TRUE(sim::LoginItems::isEnabled(kHelper));
    Defaults::set(K::startOnLogin(), false);
    EXPECT_FALSE(sim::LoginItems::isEnabled(kHelper));
    EXPECT_EQ(lastEventParameter("changed_start_on_login", "mode"), "Off");
    EXPECT_TRUE(log_->contains("SMLoginItemSetEnabled change to 0 worked!"));
}

// The stored value is applied at launch even though nothing changes afterwards: there is exactly
// one request, to disable, and the event is sent as for a change made by hand.
TEST_F(SettingsReactionsTest, AUserWhoTurnedLaunchAtLoginOffIsUnregisteredAtEveryLaunch) {
    Defaults::set(K::startOnLogin(), false);
    launch();
    auto requests = sim::LoginItems::requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].enabled);
    EXPECT_EQ(lastEventParameter("changed_start_on_login", "mode"), "Off");
}

// One refusal is scripted. The request to disable fails, the setting goes back to true, and the
// request to enable that this write causes is accepted, which leaves the helper registered.
TEST_F(SettingsReactionsTest, ARefusedChangeIsWrittenBack) {
    launch();
    sim::LoginItems::failNext(kHelper);
    Defaults::set(K::startOnLogin(), false);
    EXPECT_TRUE(Defaults::get(K::startOnLogin()));
    EXPECT_TRUE(sim::LoginItems::isEnabled(kHelper));
    EXPECT_TRUE(log_->contains("SMLoginItemSetEnabled failed to set 0; reverting."));
    // The reverted value is reported from within the reaction to the refused one.
    EXPECT_EQ(eventCount("changed_start_on_login"), 2u);
}

// This guards against endless recursion, since a revert is itself a change of the setting. The
// refused 0 writes back true, that write requests 1, and the second refusal is logged without
// another revert: two requests in total.
TEST_F(SettingsReactionsTest, AServiceThatRefusesEverythingEndsAfterOneRevert) {
    launch();
    // Clearing the service after launch keeps the launch's own registration out of the request
    // count.
    sim::LoginItems::reset();
    sim::LoginItems::refuseAll(true);
    Defaults::set(K::startOnLogin(), false);
    sim::LoginItems::refuseAll(false);
    EXPECT_EQ(sim::LoginItems::requests().size(), 2u);
    EXPECT_TRUE(Defaults::get(K::startOnLogin()));
    EXPECT_EQ(log_->count("SMLoginItemSetEnabled failed to set 0; reverting."), 1u);
    EXPECT_TRUE(log_->contains("SMLoginItemSetEnabled failed to set 1."));
}

// The one switch drives two stored actions, where 0 opens the menu and 1 toggles the mute. Turning
// it on gives left 1 and right 0, turning it off gives left 0 and right 1, and the clicks confirm
// that the buttons follow the stored values.
TEST_F(SettingsReactionsTest, RightClickShowsMenuSwapsTheButtons) {
    launch();
    Defaults::set(K::rightClickShowsMenu(), true);
    EXPECT_EQ(Defaults::get(K::leftClickAction()), 1);
    EXPECT_EQ(Defaults::get(K::rightClickAction()), 0);
    EXPECT_EQ(lastEventParameter("changed_right_click", "action"), "Show Menu");
    sim::StatusBar::click(sim::MouseButton::left);
    settle();
    EXPECT_TRUE(allInputs("muted"));
    sim::StatusBar::click(sim::MouseButton::right);
    EXPECT_TRUE(sim::Menus::openMenu());
    sim::Menus::close();

    Defaults::set(K::rightClickShowsMenu(), false);
    EXPECT_EQ(Defaults::get(K::leftClickAction()), 0);
    EXPECT_EQ(Defaults::get(K::rightClickAction()), 1);
    EXPECT_EQ(lastEventParameter("changed_right_click", "action"), "Toggle Mute");
}

TEST_F(SettingsReactionsTest, IconAndNotificationChangesAreShownAndReported) {
    launch();
    Defaults::set(K::menubarIcon(), std::int64_t{0});
    EXPECT_EQ(sim::StatusBar::imageName(), "monochromeMic-on");
    EXPECT_TRUE(sim::StatusBar::imageIsTemplate());
    EXPECT_EQ(lastEventParameter("changed_menubar_icon", "iconName"), "Monochrome");
    Defaults::set(K::menubarIcon(), std::int64_t{1});
    EXPECT_EQ(lastEventParameter("changed_menubar_icon", "iconName"), "Colour");
    // Writing 1 over 1 is no change, so the count stays at 2: one event for 0 and one for the
    // first 1.
    Defaults::set(K::menubarIcon(), std::int64_t{1});
    EXPECT_EQ(eventCount("changed_menubar_icon"), 2u) << "an unchanged value is not reported";

    Defaults::set(K::muteNotifications(), true);
    EXPECT_EQ(lastEventParameter("changed_notifications", "mode"), "On");
}

// One step of a sequence: the rows share a launched shell, so their order matters and each starts
// in the mode the row before it left.
struct ModeChange {
    bool mutedBefore;
    std::int64_t mode;
    bool mutedAfter;
    const char* reported;
};

// Entering a hold mode stores the current state and returning to 0 restores it. From live, mode 1
// mutes and 0 brings back live; from muted, mode 2 unmutes and 0 brings back muted. The unknown
// mode 9 leaves the state alone and is reported as "[Invalid]".
TEST_F(SettingsReactionsTest, AHoldModeSetsItsStateAndToggleRestoresTheFormerOne) {
    launch();
    for (const auto& c :
         {ModeChange{false, 1, true, "hold-to-talk"}, ModeChange{true, 0, false, "off"},
          ModeChange{true, 2, false, "hold-to-mute"}, ModeChange{false, 0, true, "off"},
          ModeChange{true, 9, true, "[Invalid]"}}) {
        // Just the third row needs this: the second ends live, while the third starts muted. The
        // other rows begin in the state they inherit.
        if (devicesMuted() != c.mutedBefore) delegate_->setMuted(c.mutedBefore);
        Defaults::set(K::pushToTalk(), c.mode);
        settle();
        EXPECT_EQ(devicesMuted(), c.mutedAfter) << c.reported;
        EXPECT_TRUE(allInputs(c.mutedAfter ? "muted" : "live")) << c.reported;
        EXPECT_EQ(lastEventParameter("changed_push_to_talk", "mode"), c.reported);
    }
}

// When the shell starts in mode 1, the state kept for the return to toggle is muted, so leaving
// the mode does not open the microphones.
TEST_F(SettingsReactionsTest, ALaunchInPushToTalkKeepsTheMicrophonesMutedOnReturnToToggle) {
    Defaults::set(K::pushToTalk(), std::int64_t{1});
    launch();
    EXPECT_TRUE(Defaults::get(K::originalMuteValue()));
    EXPECT_EQ(lastEventParameter("changed_push_to_talk", "mode"), "hold-to-talk");
    Defaults::set(K::pushToTalk(), std::int64_t{0});
    EXPECT_TRUE(allInputs("muted"));
}

}  // namespace
}  // namespace shelltest
