#pragma once
// Control surface of the application framework, for tests and the program's
// console only: the application object, the appearance, alerts, menus,
// screens, the status bar, windows and the workspace, driven as the user and
// the system would.

#include "platform/appkit/AppKit.h"

namespace sim {

struct Application {
    // A fresh application: no delegate, not launched, not running, not
    // terminated, no current event, the light system appearance, no
    // appearance observers.
    static void reset();
    static bool hasFinishedLaunching();
    static bool isTerminated();
    // Times the application ended (termination completed).
    static std::size_t terminationCount();
    // Another application comes to the front: an active application posts
    // NSApplicationWillResignActiveNotification, becomes inactive, then
    // posts NSApplicationDidResignActiveNotification.
    static void deactivate();
    // Makes event the current event while handler runs.
    static void withCurrentEvent(const std::shared_ptr<NSEvent>& event,
                                 const std::function<void()>& handler);
};

// The system's appearance, light (NSAppearanceNameAqua) by default. A change
// of the effective appearance notifies its observers (prior calls first).
struct Appearance {
    static void setSystemAppearance(const NSAppearanceName& name);
    static void setDark(bool dark);
    static NSAppearanceName systemAppearance();
};

struct ShownAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    NSAlertStyle style;
    bool showsHelp;
    bool hadDelegate;
};

// Alerts: each runModal is recorded; the responder closes it (default: the
// first button). A responder may press help first through the alert's
// delegate.
struct Alerts {
    // The latest alerts (a bounded number), oldest first; shownCount counts
    // them all.
    static std::vector<ShownAlert> shown();
    static std::size_t shownCount();
    static void clear();
    static void setResponder(std::function<NSModalResponse(NSAlert&)> responder);
    static void resetResponder();
};

struct MenuItemInfo {
    std::string title;
    std::string action;  // the selector's name, empty without one
    std::string keyEquivalent;
    NSEventModifierFlags keyEquivalentModifierMask = 0;
    bool enabled = false;
    NSControlStateValue state = NSControlStateValueOff;
    bool separator = false;
    long tag = 0;
};

struct Menus {
    // The open menu, or null.
    static std::shared_ptr<NSMenu> openMenu();
    // Its visible items (hidden ones left out), or none when no menu is open.
    static std::vector<MenuItemInfo> items();
    static std::vector<std::string> titles();
    // Chooses the enabled, visible item of that title in the open menu: the
    // menu closes, then the item's action is sent. False (and the menu stays
    // open) when no menu is open or no such enabled item exists.
    static bool choose(const std::string& title);
    // The person dismisses the open menu (Escape or a click elsewhere).
    static void close();
    // Where the last menu popped up, in its view's coordinates, with the item
    // put there (empty title for none) and the view.
    static NSPoint lastLocation();
    static std::shared_ptr<NSMenuItem> lastPositioningItem();
    static std::shared_ptr<NSObject> lastView();
    static std::size_t popUpCount();
    // Closes any open menu without telling its delegate and forgets the
    // counts.
    static void reset();
};

// Setting the screens posts the screen-parameters notification on the
// default centre.
struct Screens {
    static void set(const std::vector<std::pair<std::string, NSRect>>& screens);
    static void reset();
};

enum class MouseButton { left, right };

enum class ClickOutcome {
    nothing,     // no item, a disabled button, or the button ignores that event
    actionSent,  // the action reached a receiver
    actionLost,  // the action was sent but nobody answers it
    menuShown,   // the button's (or the item's) menu popped up
};

struct StatusBar {
    // The live items of the system status bar, oldest first.
    static std::vector<std::shared_ptr<NSStatusItem>> items();
    // The oldest live item, or null.
    static std::shared_ptr<NSStatusItem> item();
    // Clicks the oldest item's button with the button and modifier keys
    // given (a mouse-up event, the current event while the action runs).
    static ClickOutcome click(MouseButton button = MouseButton::left,
                              NSEventModifierFlags modifiers = 0);
    static ClickOutcome click(const std::shared_ptr<NSStatusItem>& item, MouseButton button,
                              NSEventModifierFlags modifiers);
    // The oldest item's button image name ("" without an image or item) and
    // its template flag.
    static std::string imageName();
    static bool imageIsTemplate();
    static std::string accessibilityTitle();
    // The menu attached to the oldest item (its button's, else its own).
    static std::shared_ptr<NSMenu> attachedMenu();
    // Takes every item out of the status bar.
    static void reset();
};

struct Windows {
    // Every live window of the application, in creation order.
    static std::vector<std::shared_ptr<NSWindow>> all();
    // The visible windows, front to back.
    static std::vector<std::shared_ptr<NSWindow>> visible();
    static std::vector<std::string> visibleTitles();
    // The frontmost visible window with the title, else any live one, else
    // null.
    static std::shared_ptr<NSWindow> find(const std::string& title);

    // The mouse in screen points: down, drag (any number of steps), up.
    // Each event carries its location in the window and, for a drag, the
    // movement since the previous event.
    static void mouseDown(NSWindow& window, NSPoint screenPoint);
    static void mouseDragged(NSWindow& window, NSPoint screenPoint);
    static void mouseUp(NSWindow& window, NSPoint screenPoint);
    // Down at `from`, `steps` even drag steps to `to`, up at `to`.
    static void drag(NSWindow& window, NSPoint from, NSPoint to, int steps = 4);
    static void click(NSWindow& window, NSPoint screenPoint);

    // A live resize by the user to this frame size; returns the frame size
    // the window took.
    static NSSize resize(NSWindow& window, NSSize frameSize);
    // Clicks the close button (see performClose).
    static bool clickCloseButton(NSWindow& window);

    // Orders every window out without closing it, forgets the key window
    // and makes the application inactive.
    static void reset();
};

struct Workspace {
    // The latest addresses opened (a bounded number), oldest first;
    // openedCount counts them all.
    static std::vector<std::string> openedURLs();
    static std::size_t openedCount();
    // The latest applications launched successfully, by name, in order.
    static std::vector<std::string> launchedApplications();
    // The next launch of that application fails; launches of others go on.
    // An empty name throws std::invalid_argument.
    static void failNextLaunch(const std::string& appName);
    // Forgets what was recorded and every choice below.
    static void clear();

    // True: start real programs; false: record only. Overrides the choice
    // NSApplicationMain makes.
    static void setLaunchesPrograms(bool launches);
    static bool launchesPrograms();
    // Takes over launching (the answer is the launch's result); null
    // restores the default.
    static void setLauncher(std::function<bool(const std::string& appName)> launcher);
    // The program a real launch of the application would start, if any.
    static std::optional<std::string> programForApplication(const std::string& appName);

    // Fast user switching: another session takes over (resign) or this
    // session comes back (become active). Each posts on the workspace's
    // centre, with the workspace as object.
    static void resignSessionActive();
    static void becomeSessionActive();
    static bool isSessionActive();
};

}  // namespace sim
