// The status item: its image, its click actions and its menu.

#include "app/settings/AppSettings.h"
#include "app/ui/AppWindows.h"
#include "app/ui/StatusImage.h"
#include "app/ui/StatusItemController.h"
#include "app/ui/tests/ShellTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/updater/SUUpdater.h"
#include "platform/updater/SUUpdaterTesting.h"

namespace shelltest {
namespace {

using K = Defaults::Keys;
using StatusItemTest = ShellTest;

// The stored icon style and mute state, with the image name and template flag they must lead to.
struct ImageCase {
    std::int64_t menubarIcon;
    bool muted;
    const char* name;
    bool isTemplate;
};

TEST_F(StatusItemTest, TheButtonShowsStateAndStyle) {
    launch();
    // Each pass changes the settings of the running application, so the button has to follow
    // without a relaunch. From the second case to the third the state stays live and only the
    // style changes, from colour (1) to monochrome (0).
    for (const auto& c :
         {ImageCase{1, true, "colorMic-off", false}, ImageCase{1, false, "colorMic-on", false},
          ImageCase{0, false, "monochromeMic-on", true},
          ImageCase{0, true, "monochromeMic-off", true}}) {
        Defaults::set(K::menubarIcon(), c.menubarIcon);
        delegate_->setMuted(c.muted);
        EXPECT_EQ(sim::StatusBar::imageName(), c.name);
        // AppKit draws a template image in the colour that suits the menu bar. Only the monochrome
        // images may be templates, as the coloured ones would lose their colours.
        EXPECT_EQ(sim::StatusBar::imageIsTemplate(), c.isTemplate) << c.name;
        EXPECT_EQ(sim::StatusBar::accessibilityTitle(),
                  c.muted ? "Lumbrel: Mic Off" : "Lumbrel: Mic On");
    }
}

// These functions read the stored muted flag directly, so no launch is needed.
TEST_F(StatusItemTest, ImageNamesCoverEveryTypeAndStyle) {
    Defaults::set(K::devicesMuted(), true);
    Defaults::set(K::menubarIcon(), std::int64_t{0});
    // The stored style is monochrome (0), yet style 1 given as the argument yields the colour
    // image: the argument decides, not the setting. With true as the last argument the result is
    // monochrome despite style 1. The bezel has one name for every style tried here.
    EXPECT_EQ(statusImageName(IconType::large, 1, false), "colorMic-off-large");
    EXPECT_EQ(statusImageName(IconType::large, 1, true), "monochromeMic-off-large");
    EXPECT_EQ(statusImageName(IconType::bezel, 0, false), "notification-off");
    Defaults::set(K::devicesMuted(), false);
    // A style outside the known values falls back to colour: 7 gives the same name as 1 would.
    EXPECT_EQ(statusImageName(IconType::menuBar, 7, false), "colorMic-on");
    auto image = statusImage(IconType::large, 1, false, false);
    // A name alone doesn't prove that there is a picture for it; a non-null image does.
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->isTemplate());
}

TEST_F(StatusItemTest, BeforeOnboardingTheMenuOffersLess) {
    launch();
    ASSERT_EQ(sim::StatusBar::click(sim::MouseButton::left), sim::ClickOutcome::actionSent);
    auto items = sim::Menus::items();
    std::vector<std::string> titles;
    // Separators become "-", so a single comparison covers the order, the titles and the grouping.
    for (const auto& item : items) titles.push_back(item.separator ? "-" : item.title);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Mute", "-", "Show Status Window", "Preferences…", "-",
                                        "About Lumbrel", "Help", "-", "Quit Lumbrel"}));
    // The indexes count separators: 2 is the status window, 3 the preferences and 8 the quit
    // command. The first two stay visible but disabled until onboarding is done, and the
    // preferences have no shortcut either.
    EXPECT_FALSE(items[2].enabled);
    EXPECT_FALSE(items[3].enabled);
    EXPECT_EQ(items[3].keyEquivalent, "");
    EXPECT_EQ(items[8].keyEquivalent, "q");
    EXPECT_TRUE(items[0].enabled);
}

TEST_F(StatusItemTest, AfterOnboardingEveryCommandWorks) {
    auto& app = launch();
    // Onboarding is completed while the application runs. After settle() the onboarding window has
    // to be closed and the updater created, which needs no relaunch.
    Defaults::set(K::hasCompletedOnboarding(), true);
    settle();
    EXPECT_FALSE(app.windows().isOnboardingWindowOpen());
    ASSERT_NE(app.softwareUpdater(), nullptr);

    // Opens the menu afresh for each command, so that its titles and enabled states are current,
    // and settles before returning so that the effect can be checked at once. The result is false
    // when the title can't be chosen.
    auto choose = [](const std::string& title) {
        sim::StatusBar::click(sim::MouseButton::left);
        bool chosen = sim::Menus::choose(title);
        settle();
        return chosen;
    };
    sim::StatusBar::click(sim::MouseButton::left);
    auto items = sim::Menus::items();
    // One more than the nine before onboarding: the update command now stands at index 6, between
    // About and Help.
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[3].keyEquivalent, ",");
    EXPECT_EQ(items[6].title, "Check for Updates…");
    // The menu opened for inspection is closed first, since choose() opens its own.
    sim::Menus::close();

    EXPECT_TRUE(choose("Show Status Window"));
    EXPECT_TRUE(app.windows().isStatusWindowOpen());
    sim::StatusBar::click(sim::MouseButton::left);
    // The title depends on whether the window is open, so the same item now offers to hide it.
    EXPECT_EQ(sim::Menus::items()[2].title, "Hide Status Window");
    sim::Menus::close();
    EXPECT_TRUE(choose("Preferences…"));
    EXPECT_TRUE(app.windows().isPreferencesWindowOpen());
    EXPECT_TRUE(choose("About Lumbrel"));
    EXPECT_TRUE(app.windows().isAboutWindowOpen());
    EXPECT_TRUE(choose("Help"));
    EXPECT_EQ(sim::Workspace::openedURLs(), std::vector<std::string>{AppDelegate::helpURL()});
    EXPECT_TRUE(choose("Check for Updates…"));
    EXPECT_EQ(sim::Updater::checks(app.softwareUpdater().get()).size(), 1u);
    EXPECT_EQ(eventCount("manually_checked_for_updates"), 1u);
}

TEST_F(StatusItemTest, EachButtonPerformsItsChosenAction) {
    auto& app = launch();
    // Defaults: the left button shows the menu, the right one toggles.
    EXPECT_EQ(sim::StatusBar::click(sim::MouseButton::left), sim::ClickOutcome::actionSent);
    EXPECT_TRUE(sim::Menus::openMenu());
    sim::Menus::close();
    EXPECT_EQ(sim::StatusBar::attachedMenu(), nullptr) << "the closed menu stays detached";

    // The inputs start live, so one toggle mutes them.
    sim::StatusBar::click(sim::MouseButton::right);
    settle();
    EXPECT_TRUE(allInputs("muted"));
    EXPECT_EQ(lastEventParameter("mic_muted", "source"), "Menubar: Icon");
    // A left click with Control held counts as a right click: it toggles back to live, and no menu
    // opens.
    sim::StatusBar::click(sim::MouseButton::left, NSEventModifierFlagControl);
    settle();
    EXPECT_TRUE(allInputs("live"));
    EXPECT_FALSE(sim::Menus::openMenu());

    // The two actions are changed in the running application and apply from the next click: 0
    // shows the menu, now on the right button, and 2 opens the status window, now on the left.
    Defaults::set(K::rightClickAction(), std::int64_t{0});
    Defaults::set(K::leftClickAction(), std::int64_t{2});
    sim::StatusBar::click(sim::MouseButton::right);
    EXPECT_TRUE(sim::Menus::openMenu());
    sim::Menus::close();
    sim::StatusBar::click(sim::MouseButton::left);
    settle();
    EXPECT_TRUE(app.windows().isStatusWindowOpen());
}

TEST_F(StatusItemTest, TheMenuPopsUpUnderTheButton) {
    launch();
    sim::StatusBar::click(sim::MouseButton::left);
    auto button = sim::StatusBar::item()->button();
    // The location is in the coordinates of the button: one point left of its edge and five beyond
    // the maximum y of its bounds. With no positioning item, the menu itself is placed at that
    // point, not one of its entries.
    EXPECT_EQ(sim::Menus::lastLocation().x, -1);
    EXPECT_EQ(sim::Menus::lastLocation().y, NSMaxY(button->bounds()) + 5);
    EXPECT_EQ(sim::Menus::lastView(), std::static_pointer_cast<NSObject>(button));
    EXPECT_EQ(sim::Menus::lastPositioningItem(), nullptr);
}

TEST_F(StatusItemTest, AnAppearanceChangeRebuildsTheMenuInTheNewAppearance) {
    auto& app = launch();
    auto before = app.statusItemController().statusMenu();
    // There is no settle() after this, so the menu has to be rebuilt before the call returns.
    sim::Appearance::setDark(true);
    auto after = app.statusItemController().statusMenu();
    ASSERT_NE(after, before);
    // The menu must carry an appearance of its own, which then has to match the application's new
    // one.
    ASSERT_NE(after->appearance(), nullptr);
    EXPECT_EQ(after->appearance()->name(),
              NSApplication::sharedApplication()->effectiveAppearance()->name());
    EXPECT_EQ(after->title(), "Lumbrel");
}

}  // namespace
}  // namespace shelltest
