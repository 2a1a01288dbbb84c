/*
 * Exercises menus and status items from setup to delivered action, with the sim:: helpers playing
 * the user and reporting what is on screen. Two delegates register handlers under selector names,
 * and most of these append to one shared event list, so a test can check the order of callbacks
 * coming from different objects. The fixture clears that list, resets the simulated state and then
 * installs the shell as application delegate, where actions without a target of their own can
 * arrive. Tests pop up a menu or click the status button, then compare the list, the shell's
 * fields and the sim:: state.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSMenu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSStatusBar.h"

namespace {

// Lives outside both delegates because each writes to it: "closed" from the menu's delegate and
// "quit" from the shell must land in one sequence for their order to be testable.
std::vector<std::string> events;

// The application delegate: answers the menu's and the button's actions,
// refuses "disabledByValidation:" through validateMenuItem:.
class ShellDelegate : public RuntimeObject {
  public:
    static Class runtimeClass() {
        // A function-local static registers the class on the first call and hands the same one to
        // later instances, so the name is registered once per process.
        static Class cls =
            ClassBuilder<ShellDelegate>("MenuTest.ShellDelegate")
                .method("quitWithSender:",
                        [](ShellDelegate& self, const id& sender) {
                            events.push_back("quit");
                            self.sender = sender;
                        })
                .method("toggleMuteFromMenuWithSender:",
                        [](ShellDelegate&, const id&) { events.push_back("toggle"); })
                .method("disabledByValidation:", [](ShellDelegate&, const id&) {})
                .method("validateMenuItem:",
                        [](ShellDelegate&, const id& item) {
                            // The cast yields null for a sender that is not a menu item, and the
                            // handler then answers false, which refuses it.
                            auto menuItem = std::dynamic_pointer_cast<NSMenuItem>(item);
                            // The right-hand side is a std::string so that the names are compared
                            // by their text and not by pointer.
                            return menuItem && sel_getName(menuItem->action()) !=
                                                   std::string("disabledByValidation:");
                        })
                .method("statusBarButtonClicked",
                        [](ShellDelegate& self) {
                            // This selector has no colon and so gets no sender; the click has to
                            // be read from the application while the action is running. The
                            // pointer is stored unchecked, so a test must check it before using
                            // it.
                            auto event = NSApplication::sharedApplication()->currentEvent();
                            self.clicks.push_back(event);
                        })
                .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                .registerClass();
        return cls;
    }
    ShellDelegate() : RuntimeObject(runtimeClass()) {}
    id sender;
    std::vector<std::shared_ptr<NSEvent>> clicks;
};

class MenuDelegate : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<MenuDelegate>("MenuTest.MenuDelegate")
                .method("menuWillOpen:", [](MenuDelegate&, const id&) { events.push_back("open"); })
                .method("menuDidClose:",
                        [](MenuDelegate&, const id&) { events.push_back("closed"); })
                .conformsTo(objc_getProtocol("NSMenuDelegate"))
                .registerClass();
        return cls;
    }
    MenuDelegate() : RuntimeObject(runtimeClass()) {}
};

// GoogleTest builds a new fixture for each test, so the shell's sender and clicks start empty,
// while the event list is global and has to be cleared by hand.
class MenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        sim::Application::reset();
        sim::Menus::reset();
        sim::StatusBar::reset();
        // Comes after the resets so that they cannot undo it. The shell already exists here, since
        // members are built before SetUp runs.
        NSApplication::sharedApplication()->setDelegate(shell);
    }
    void TearDown() override {
        sim::Menus::reset();
        sim::StatusBar::reset();
        sim::Application::reset();
    }

    // A status menu as the shell builds it.
    static std::shared_ptr<NSMenu> statusMenu() {
        // The order matters to the tests: with the separators counted, the items sit at 0 to 6 and
        // Quit is last at 6. The entries between the separators each give a different reason to be
        // disabled: no action at all, an action refused by validation, and an action that no
        // object implements.
        auto menu = std::make_shared<NSMenu>("Lumbrel");
        menu->addItemWithTitle("Mute", "toggleMuteFromMenuWithSender:", "");
        menu->addItem(NSMenuItem::separatorItem());
        menu->addItemWithTitle("Preferences", SEL(), "");
        menu->addItemWithTitle("Refused", "disabledByValidation:", "");
        menu->addItemWithTitle("Nobody answers", "openAboutWindowWithSender:", "");
        menu->addItem(NSMenuItem::separatorItem());
        menu->addItemWithTitle("Quit Lumbrel", "quitWithSender:", "q");
        return menu;
    }

    std::shared_ptr<ShellDelegate> shell = std::make_shared<ShellDelegate>();
};

}  // namespace

TEST_F(MenuTest, ItemsKeepTheirAttributesAndBelongToOneMenu) {
    auto menu = statusMenu();
    auto quit = menu->itemWithTitle("Quit Lumbrel");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->keyEquivalent(), "q");
    // The command modifier comes with the item by default; statusMenu() passes just the letter
    // "q".
    EXPECT_EQ(quit->keyEquivalentModifierMask(), NSEventModifierFlagCommand);
    EXPECT_EQ(menu->indexOfItem(quit), 6);
    EXPECT_EQ(quit->menu(), menu);

    quit->setTag(7);
    quit->setState(NSControlStateValueOn);
    auto payload = std::make_shared<NSObject>();
    quit->setRepresentedObject(payload);
    EXPECT_EQ(menu->itemWithTag(7), quit);
    EXPECT_EQ(quit->representedObject(), payload);

    auto other = std::make_shared<NSMenu>();
    // Adding the item to a second menu takes it out of the first: its index there becomes -1, its
    // menu() changes, and the count drops from 7 to 6.
    other->addItem(quit);
    EXPECT_EQ(menu->indexOfItem(quit), -1);
    EXPECT_EQ(quit->menu(), other);
    EXPECT_EQ(menu->numberOfItems(), 6u);
    menu->removeAllItems();
    // Asking for an index past the end gives null, here index 0 of an empty menu.
    EXPECT_EQ(menu->itemAtIndex(0), nullptr);
}

TEST_F(MenuTest, AutomaticEnablingFollowsTheResponderChain) {
    auto menu = statusMenu();
    // Popping the menu up without a view is enough to work out the enabled flags, which are then
    // read from sim::Menus::items().
    menu->popUpMenuPositioningItem(nullptr, {-1, 29}, nullptr);
    std::vector<std::pair<std::string, bool>> enabled;
    for (const auto& info : sim::Menus::items())
        if (!info.separator) enabled.emplace_back(info.title, info.enabled);
    // Mute and Quit are enabled because the application delegate implements their selectors.
    // "Refused" is implemented as well, but validateMenuItem: turns it down, so having a handler
    // is not sufficient.
    EXPECT_EQ(enabled, (std::vector<std::pair<std::string, bool>>{{"Mute", true},
                                                                  {"Preferences", false},
                                                                  {"Refused", false},
                                                                  {"Nobody answers", false},
                                                                  {"Quit Lumbrel", true}}));
    EXPECT_EQ(sim::Menus::titles(),
              (std::vector<std::string>{"Mute", "-", "Preferences", "Refused", "Nobody answers",
                                        "-", "Quit Lumbrel"}));

    // Without automatic enabling the item's own flag counts.
    menu->setAutoenablesItems(false);
    menu->itemWithTitle("Quit Lumbrel")->setEnabled(false);
    // Preferences was disabled above for want of an action, yet reports enabled now: with
    // automatic enabling off, the missing action no longer counts.
    EXPECT_TRUE(menu->itemWithTitle("Preferences")->isEnabled());
    EXPECT_FALSE(menu->itemWithTitle("Quit Lumbrel")->isEnabled());
}

TEST_F(MenuTest, ChoosingAnItemClosesTheMenuThenSendsItsActionToTheDelegate) {
    auto menu = statusMenu();
    auto delegate = std::make_shared<MenuDelegate>();
    menu->setDelegate(delegate);
    auto view = std::make_shared<NSObject>();
    EXPECT_TRUE(menu->popUpMenuPositioningItem(nullptr, {-1, 29}, view));
    EXPECT_EQ(sim::Menus::openMenu(), menu);
    EXPECT_EQ(sim::Menus::lastLocation(), (NSPoint{-1, 29}));
    EXPECT_EQ(sim::Menus::lastView(), view);

    // A failed choice must leave the menu open and send nothing, for a disabled title as for one
    // that does not exist. The exact event list further down would show any stray event.
    EXPECT_FALSE(sim::Menus::choose("Preferences"));  // disabled: stays open
    EXPECT_FALSE(sim::Menus::choose("Help"));
    EXPECT_EQ(sim::Menus::openMenu(), menu);

    EXPECT_TRUE(sim::Menus::choose("Quit Lumbrel"));
    // "closed" comes before "quit", so an action handler runs when the menu's delegate has already
    // heard of the closing.
    EXPECT_EQ(events, (std::vector<std::string>{"open", "closed", "quit"}));
    EXPECT_EQ(shell->sender, menu->itemWithTitle("Quit Lumbrel"));
    EXPECT_EQ(sim::Menus::openMenu(), nullptr);
    // With no menu open, even a title that worked a moment ago cannot be chosen.
    EXPECT_FALSE(sim::Menus::choose("Quit Lumbrel"));
}

TEST_F(MenuTest, MenusCloseOnCancelOnDismissAndWhenAnotherPopsUp) {
    auto first = statusMenu();
    auto second = statusMenu();
    auto delegate = std::make_shared<MenuDelegate>();
    first->setDelegate(delegate);
    second->setDelegate(delegate);

    first->popUpMenuPositioningItem(nullptr, {}, nullptr);
    // Popping up the second menu closes the first before it opens, which gives "open", "closed",
    // "open" so far. The explicit close adds "closed", and the last pop-up with its cancel adds
    // another pair: six events from three pop-ups.
    second->popUpMenuPositioningItem(nullptr, {}, nullptr);
    EXPECT_EQ(sim::Menus::openMenu(), second);
    first->cancelTracking();  // not open: nothing to close
    sim::Menus::close();
    second->popUpMenuPositioningItem(nullptr, {}, nullptr);
    second->cancelTracking();
    EXPECT_EQ(events,
              (std::vector<std::string>{"open", "closed", "open", "closed", "open", "closed"}));
    EXPECT_EQ(sim::Menus::popUpCount(), 3u);

    // The menu does not keep its delegate.
    std::weak_ptr<MenuDelegate> weak = delegate;
    // This was the last owner, although both menus still have the delegate set. The expired weak
    // pointer proves that they hold no owning reference, so whoever sets a menu delegate must keep
    // it alive.
    delegate.reset();
    EXPECT_TRUE(weak.expired());
    events.clear();
    // A menu whose delegate is gone still opens and closes, just without callbacks.
    first->popUpMenuPositioningItem(nullptr, {}, nullptr);
    sim::Menus::close();
    EXPECT_TRUE(events.empty());
}

TEST_F(MenuTest, StatusItemClicksReachTheDelegateWithTheCurrentEvent) {
    auto item = NSStatusBar::systemStatusBar()->statusItemWithLength(NSSquareStatusItemLength);
    auto button = item->button();
    auto image = std::make_shared<NSImage>("colorMic-off");
    button->setImage(image);
    button->setAccessibilityTitle("Lumbrel: Mic Off");
    button->setAction("statusBarButtonClicked");
    button->setTarget(shell);
    EXPECT_EQ(sim::StatusBar::imageName(), "colorMic-off");
    EXPECT_FALSE(sim::StatusBar::imageIsTemplate());
    EXPECT_EQ(sim::StatusBar::accessibilityTitle(), "Lumbrel: Mic Off");
    EXPECT_EQ(NSMaxY(button->bounds()), NSStatusBar::systemStatusBar()->thickness());

    // By default only the left button sends.
    EXPECT_EQ(sim::StatusBar::click(sim::MouseButton::right), sim::ClickOutcome::nothing);
    // The mask names mouse-up events, so the action goes out on release. The left button has to be
    // listed again, because the mask states the whole set of sending events.
    button->sendActionOn(NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp);

    struct Case {
        sim::MouseButton button;
        NSEventModifierFlags modifiers;
        NSEventType type;
    };
    // The third case shows that a control-click remains a left mouse-up and differs just in its
    // modifier flags. A handler that wants to treat it as a right click has to look at the flags.
    const std::vector<Case> cases = {
        {sim::MouseButton::left, 0, NSEventType::leftMouseUp},
        {sim::MouseButton::right, 0, NSEventType::rightMouseUp},
        {sim::MouseButton::left, NSEventModifierFlagControl, NSEventType::leftMouseUp},
    };
    for (const auto& c : cases) {
        // Clearing per case lets the size check prove that one click sends the action exactly
        // once.
        shell->clicks.clear();
        EXPECT_EQ(sim::StatusBar::click(c.button, c.modifiers), sim::ClickOutcome::actionSent);
        ASSERT_EQ(shell->clicks.size(), 1u);
        ASSERT_TRUE(shell->clicks[0]);
        EXPECT_EQ(shell->clicks[0]->type(), c.type);
        EXPECT_EQ(shell->clicks[0]->modifierFlags(), c.modifiers);
    }
    // The current event is there just while the click is being handled; afterwards it is null, so
    // a handler that needs it later must keep its own reference, as the shell does.
    EXPECT_EQ(NSApplication::sharedApplication()->currentEvent(), nullptr);

    // Without a target the action travels the responder chain.
    button->setTarget(nullptr);
    // The shell still gets the action, this time as application delegate and not as target. An
    // action that nobody implements is reported as lost, which differs from a click that sends
    // nothing.
    EXPECT_EQ(sim::StatusBar::click(), sim::ClickOutcome::actionSent);
    button->setAction("nobodyAnswers");
    EXPECT_EQ(sim::StatusBar::click(), sim::ClickOutcome::actionLost);

    // A button with a menu shows it instead.
    auto menu = statusMenu();
    button->setMenu(menu);
    // The action is still "nobodyAnswers", so the outcome would be actionLost if the menu did not
    // take precedence.
    EXPECT_EQ(sim::StatusBar::click(), sim::ClickOutcome::menuShown);
    EXPECT_EQ(sim::Menus::openMenu(), menu);
    EXPECT_EQ(sim::StatusBar::attachedMenu(), menu);
    EXPECT_EQ(sim::Menus::lastView(), button);
}

TEST_F(MenuTest, TheStatusBarKeepsOnlyItemsSomebodyHolds) {
    auto kept = NSStatusBar::systemStatusBar()->statusItemWithLength(NSSquareStatusItemLength);
    // The returned item is dropped at the end of this statement, so it is gone before the list is
    // read and just the held one remains.
    NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
    EXPECT_EQ(sim::StatusBar::items(), std::vector<std::shared_ptr<NSStatusItem>>{kept});
    NSStatusBar::systemStatusBar()->removeStatusItem(kept);
    // The test still holds the item, so it is the removal and not the item's lifetime that empties
    // the bar. Clicks and image queries on an empty bar give plain empty answers.
    EXPECT_EQ(sim::StatusBar::item(), nullptr);
    EXPECT_EQ(sim::StatusBar::click(), sim::ClickOutcome::nothing);
    EXPECT_EQ(sim::StatusBar::imageName(), "");
}
