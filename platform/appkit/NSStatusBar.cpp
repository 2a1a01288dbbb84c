/*
 * Creates status items and turns simulated clicks on them into menus or actions. The bar refers to
 * its items weakly, each item owns its button, and the button points back weakly, so no ownership
 * cycle forms between them. StatusBar::click pops up a menu if there is one, and otherwise checks
 * the button's event mask and sends the action with the click as the current event. Calls that
 * name no item use the oldest live one.
 */
#include "platform/appkit/NSStatusBar.h"

#include <algorithm>

#include "platform/appkit/AppKitTesting.h"
#include "platform/dispatch/Clock.h"

struct StatusBarAccess {
    static std::vector<std::shared_ptr<NSStatusItem>> liveItems(NSStatusBar& bar) {
        // Entries whose item has been destroyed are dropped here, on reading, since nothing
        // removes them when the item dies.
        std::erase_if(bar.items_, [](const auto& weak) { return weak.expired(); });
        std::vector<std::shared_ptr<NSStatusItem>> live;
        for (const auto& weak : bar.items_)
            if (auto item = weak.lock()) live.push_back(item);
        return live;
    }
    static void clear(NSStatusBar& bar) { bar.items_.clear(); }
};

NSRect NSStatusBarButton::bounds() const {
    auto item = item_.lock();
    auto bar = item ? item->statusBar() : nullptr;
    double height = bar ? bar->thickness() : 24;
    // Only a positive length is a real width; the variable (-1) and square (-2) constants fall
    // back to the height. A length of 30 gives 30 by 24, and -1 gives 24 by 24.
    double width = item && item->length() > 0 ? item->length() : height;
    return {{0, 0}, {width, height}};
}

bool NSStatusBarButton::performClick(const id&) {
    // Neither the event mask nor an attached menu is consulted, unlike in StatusBar::click.
    if (!enabled_) return false;
    return sendAction(action_, target());
}

bool NSStatusBarButton::sendAction(SEL action, const id& target) {
    return NSApplication::sharedApplication()->sendAction(action, target,
                                                          id(weak_from_this().lock()));
}

NSStatusItem::NSStatusItem(const std::shared_ptr<NSStatusBar>& statusBar, double length)
    : statusBar_(statusBar), length_(length), button_(std::make_shared<NSStatusBarButton>()) {}

void NSStatusItem::popUpStatusItemMenu(const std::shared_ptr<NSMenu>& menu) {
    if (menu) menu->popUpMenuPositioningItem(nullptr, {0, 0}, button_);
}

std::shared_ptr<NSStatusBar> NSStatusBar::systemStatusBar() {
    static const auto* bar = new std::shared_ptr<NSStatusBar>(std::make_shared<NSStatusBar>());
    return *bar;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(double length) {
    auto item = std::make_shared<NSStatusItem>(
        std::static_pointer_cast<NSStatusBar>(weak_from_this().lock()), length);
    // Linked here and not in the item's constructor, where no shared_ptr owns the item yet.
    // Without the link, bounds() would ignore the item's length.
    item->button()->item_ = item;
    items_.push_back(item);
    return item;
}

void NSStatusBar::removeStatusItem(const std::shared_ptr<NSStatusItem>& item) {
    std::erase_if(items_, [&](const auto& weak) { return weak.lock() == item; });
}

namespace sim {

std::vector<std::shared_ptr<NSStatusItem>> StatusBar::items() {
    return StatusBarAccess::liveItems(*NSStatusBar::systemStatusBar());
}

std::shared_ptr<NSStatusItem> StatusBar::item() {
    auto all = items();
    return all.empty() ? nullptr : all.front();
}

ClickOutcome StatusBar::click(MouseButton button, NSEventModifierFlags modifiers) {
    return click(item(), button, modifiers);
}

ClickOutcome StatusBar::click(const std::shared_ptr<NSStatusItem>& item, MouseButton button,
                              NSEventModifierFlags modifiers) {
    if (!item || !item->isVisible()) return ClickOutcome::nothing;
    auto statusButton = item->button();
    if (!statusButton || !statusButton->isEnabled()) return ClickOutcome::nothing;
    // The button's own menu wins over the item's. A menu opens for either mouse button and
    // whatever the mask says, and the action is not sent.
    if (auto menu = statusButton->menu() ? statusButton->menu() : item->menu()) {
        item->popUpStatusItemMenu(menu);
        return ClickOutcome::menuShown;
    }
    bool left = button == MouseButton::left;
    NSEventType down = left ? NSEventType::leftMouseDown : NSEventType::rightMouseDown;
    NSEventType up = left ? NSEventType::leftMouseUp : NSEventType::rightMouseUp;
    // One click sends at most one action: if the mask has both press and release, the press is
    // used. With the default left-mouse-up mask, a left click sends on release and a right click
    // does nothing.
    NSEventMask mask = statusButton->actionMask();
    NSEventType type;
    if (mask & NSEventMaskFromType(down))
        type = down;
    else if (mask & NSEventMaskFromType(up))
        type = up;
    else
        return ClickOutcome::nothing;
    auto event = NSEvent::mouseEvent(type, modifiers, toSeconds(Clock::now().time_since_epoch()));
    bool reached = false;
    // The event is current only around this call, so an action can read it to tell a left click
    // from a right one.
    Application::withCurrentEvent(event, [&] {
        reached = statusButton->sendAction(statusButton->action(), statusButton->target());
    });
    return reached ? ClickOutcome::actionSent : ClickOutcome::actionLost;
}

std::string StatusBar::imageName() {
    auto current = item();
    auto image = current ? current->button()->image() : nullptr;
    return image ? image->name() : "";
}

bool StatusBar::imageIsTemplate() {
    auto current = item();
    auto image = current ? current->button()->image() : nullptr;
    return image && image->isTemplate();
}

std::string StatusBar::accessibilityTitle() {
    auto current = item();
    return current ? current->button()->accessibilityTitle() : "";
}

std::shared_ptr<NSMenu> StatusBar::attachedMenu() {
    auto current = item();
    if (!current) return nullptr;
    return current->button()->menu() ? current->button()->menu() : current->menu();
}

void StatusBar::reset() {
    // Only the bar's list is emptied; items still held elsewhere live on but are no longer found
    // by items().
    StatusBarAccess::clear(*NSStatusBar::systemStatusBar());
}

}  // namespace sim
