/*
 * Models desktop windows without a real screen, plus the application's active state and the calls
 * that stand in for a user's mouse. One shared state holds the open windows, their front-to-back
 * order and the key window; showing, closing and activating change it. Frame changes go through
 * setFrame, which lays out the content view, tells observers and the delegate, and saves the frame
 * under its autosave name. Simulated input becomes events for sendEvent, which picks a target on
 * mouse down and keeps it until mouse up. Windows must be owned by a shared_ptr before they are
 * shown or given content.
 */
#include "platform/appkit/NSWindow.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>

#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSApplication.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/notifications/NSNotificationCenter.h"

namespace {

struct WindowState {
    // Raw pointers that own nothing: the constructor adds each window and the destructor takes it
    // out, so no entry outlives its window.
    std::vector<NSWindow*> live;                      // creation order
    // These are owning references, so a window on screen stays alive even if nobody else holds it,
    // until orderOut() drops it.
    std::vector<std::shared_ptr<NSWindow>> onScreen;  // front to back
    std::weak_ptr<NSWindow> key;
    // Atomic, so that activation can test and set it in one step.
    std::atomic<bool> active{false};
    long nextNumber = 1;
};

WindowState& windowState() {
    // Allocated once and never deleted, so a window destroyed during program exit can still take
    // itself out of the live list.
    static auto* s = new WindowState;
    return *s;
}

// Gives null instead of throwing when no shared_ptr owns the window, for example during
// construction or once destruction has begun.
std::shared_ptr<NSWindow> lockWindow(NSWindow* window) {
    return std::static_pointer_cast<NSWindow>(window->weak_from_this().lock());
}

bool hasTitleBar(NSWindowStyleMask mask) {
    return (mask & NSWindowStyleMaskTitled) != 0;
}

// Both overlaps must be positive: two negative ones, from rectangles apart on both axes, would
// multiply to a positive area. Spans 0..100 and 80..180 across, 0..100 and 50..150 up, give 20 *
// 50 = 1000; rectangles that merely touch give 0.
double intersectionArea(NSRect a, NSRect b) {
    double w = std::min(NSMaxX(a), NSMaxX(b)) - std::max(NSMinX(a), NSMinX(b));
    double h = std::min(NSMaxY(a), NSMaxY(b)) - std::max(NSMinY(a), NSMinY(b));
    return w > 0 && h > 0 ? w * h : 0;
}

// Keeps up to ten significant digits without trailing zeros, so 100.5 is written as "100.5" and
// 640 as "640".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

double eventTime() {
    return sim::toSeconds(sim::Clock::now().time_since_epoch());
}

// Looks the protocol up first, so one registered elsewhere under the same name is reused.
Protocol* makeDelegateProtocol() {
    if (auto* existing = objc_getProtocol("NSWindowDelegate")) return existing;
    Protocol* protocol = objc_allocateProtocol("NSWindowDelegate");
    // Allocation yields null when the name is already taken, so someone registered it after the
    // lookup above; theirs is used.
    if (!protocol) return objc_getProtocol("NSWindowDelegate");
    if (auto* base = objc_getProtocol("NSObject")) protocol_addProtocol(protocol, base);
    // The false and true flags declare optional instance methods. A delegate may implement none of
    // them, which is why messageDelegate() asks before it sends. All methods must be added before
    // registration, since a registered protocol can't be changed.
    for (const char* selector :
         {"windowWillClose:", "windowDidMove:", "windowDidResize:", "windowDidBecomeKey:",
          "windowDidResignKey:", "windowWillStartLiveResize:", "windowDidEndLiveResize:"})
        protocol_addMethodDescription(protocol, selector, "v@:@", false, true);
    protocol_addMethodDescription(protocol, "windowShouldClose:", "B@:@", false, true);
    objc_registerProtocol(protocol);
    return protocol;
}

}  // namespace

struct NSWindowAccess {
    // Resizes as a user dragging the edge would. The limits apply to the content, so the frame
    // size is turned into a content size, constrained, and turned back.
    static void liveResize(NSWindow& window, NSSize frameSize) {
        NSRect content = window.contentRectForFrameRect({window.frame_.origin, frameSize});
        NSSize size = window.constrainedContentSize(content.size);
        NSRect target = window.frameRectForContentRect({{0, 0}, size});
        double top = NSMaxY(window.frame_);
        // Holds the top left corner still. With y growing upward, a frame at y 100 and 300 high
        // has its top at 400; shrunk to 200 high it moves to y 200.
        target.origin = {window.frame_.origin.x, top - target.size.height};
        // Set before the start notice and cleared before the end notice, so observers of the start
        // and of the frame change see a live resize under way, and observers of the end don't.
        window.inLiveResize_ = true;
        window.post(NSWindowWillStartLiveResizeNotification);
        window.messageDelegate("windowWillStartLiveResize:");
        window.setFrame(target, true);
        window.inLiveResize_ = false;
        window.post(NSWindowDidEndLiveResizeNotification);
        window.messageDelegate("windowDidEndLiveResize:");
    }
};

// Built on the first call and kept. Asking for the superclass here registers it first, whatever
// the order of use.
Class NSWindow::runtimeClass() {
    static Class cls =
        ClassBuilder<NSWindow>("NSWindow", NSResponder::runtimeClass())
            .method("close", &NSWindow::close)
            .method("performClose:", [](NSWindow& w, const id& sender) { w.performClose(sender); })
            .method("orderOut:", &NSWindow::orderOut)
            .method("makeKeyAndOrderFront:", &NSWindow::makeKeyAndOrderFront)
            .method("title", [](NSWindow& w) { return w.title(); })
            .method("isVisible", &NSWindow::isVisible)
            .method("mouseDown:",
                    [](NSWindow& w, const std::shared_ptr<NSEvent>& e) { w.mouseDown(e); })
            .method("mouseDragged:",
                    [](NSWindow& w, const std::shared_ptr<NSEvent>& e) { w.mouseDragged(e); })
            .method("mouseUp:",
                    [](NSWindow& w, const std::shared_ptr<NSEvent>& e) { w.mouseUp(e); })
            .registerClass();
    return cls;
}

Protocol* NSWindow::delegateProtocol() {
    static Protocol* protocol = makeDelegateProtocol();
    return protocol;
}

// The unnamed flag is ignored. No shared_ptr owns the window yet, so the constructor records the
// raw pointer and can't post notifications or set a content view.
NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask styleMask, NSBackingStoreType backing,
                   bool, Class cls)
    : NSResponder(cls),
      windowNumber_(windowState().nextNumber++),
      styleMask_(styleMask),
      backing_(backing),
      frame_(frameRectForContentRect(contentRect, styleMask)) {
    windowState().live.push_back(this);
}

NSWindow::~NSWindow() {
    auto& live = windowState().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

// The title bar sits above the content, so only the height grows; the origin, at the bottom left,
// is the same for both rectangles.
NSRect NSWindow::frameRectForContentRect(NSRect contentRect, NSWindowStyleMask styleMask) {
    if (hasTitleBar(styleMask)) contentRect.size.height += titleBarHeight;
    return contentRect;
}

// The reverse of frameRectForContentRect, except that a frame lower than the title bar gives a
// content height of 0 rather than a negative one.
NSRect NSWindow::contentRectForFrameRect(NSRect frameRect, NSWindowStyleMask styleMask) {
    if (hasTitleBar(styleMask))
        frameRect.size.height = std::max(0.0, frameRect.size.height - titleBarHeight);
    return frameRect;
}

std::string NSWindow::frameDefaultsKey(const std::string& name) {
    return "NSWindow Frame " + name;
}

void NSWindow::removeFrameUsingName(const std::string& name) {
    NSUserDefaults::standardUserDefaults()->removeObjectForKey(frameDefaultsKey(name));
}

void NSWindow::post(const char* name) {
    NSNotificationCenter::defaultCenter()->postNotificationName(name, weak_from_this().lock());
}

// An empty result means that nobody answered: there is no delegate, it isn't a runtime object, or
// it lacks the method. The local strong pointer keeps the delegate alive during the call, even if
// its own handler clears it from the window.
std::optional<std::any> NSWindow::messageDelegate(SEL selector) {
    auto target = std::dynamic_pointer_cast<RuntimeObject>(delegate());
    if (!target || !target->respondsToSelector(selector)) return std::nullopt;
    return objc_msgSendv(target.get(), selector,
                         Arguments{runtime_box(id(weak_from_this().lock()))});
}

// The common path for frame changes. It applies the frame as given: size limits are enforced in
// the live resize, not here, and both flags are ignored.
void NSWindow::setFrame(NSRect frame, bool, bool) {
    NSRect old = frame_;
    frame_ = frame;
    notifyFrameChange(old);
}

void NSWindow::setFrameOrigin(NSPoint origin) {
    setFrame({origin, frame_.size}, true);
}

// The origin is the bottom left, so a top at y 500 with a height of 200 puts it at y 300.
void NSWindow::setFrameTopLeftPoint(NSPoint topLeft) {
    setFrameOrigin({topLeft.x, topLeft.y - frame_.size.height});
}

// Keeps the top edge in place, so a change of height also moves the origin and sends both the move
// and the resize notices.
void NSWindow::setContentSize(NSSize size) {
    NSRect frame = frameRectForContentRect({{0, 0}, size});
    setFrame({{frame_.origin.x, NSMaxY(frame_) - frame.size.height}, frame.size}, true);
}

void NSWindow::notifyFrameChange(NSRect old) {
    // Layout comes before the notices, so that observers and the delegate find the content view
    // already at its new size.
    if (old.size != frame_.size) layoutContentView();
    if (old.origin != frame_.origin) {
        post(NSWindowDidMoveNotification);
        messageDelegate("windowDidMove:");
    }
    if (old.size != frame_.size) {
        post(NSWindowDidResizeNotification);
        messageDelegate("windowDidResize:");
    }
    // Saved last, so the stored frame includes changes that a handler made in between.
    if (old != frame_ && !autosaveName_.empty()) saveFrameUsingName(autosaveName_);
}

void NSWindow::center() {
    auto target = screen();
    if (!target) target = NSScreen::mainScreen();
    if (!target) return;
    NSRect area = target->visibleFrame();
    double freeHeight = area.size.height - frame_.size.height;
    // Places the window above the middle, with a third of the free height over it. In an area 900
    // high, a window of 300 leaves 600: 400 below and 200 above.
    setFrameOrigin({area.origin.x + (area.size.width - frame_.size.width) / 2,
                    area.origin.y + freeHeight * 2 / 3});
}

// Picks the screen that shows the largest part of the window. On a tie the earlier screen wins,
// and a window outside all screens gets null.
std::shared_ptr<NSScreen> NSWindow::screen() const {
    std::shared_ptr<NSScreen> best;
    double bestArea = 0;
    for (const auto& candidate : NSScreen::screens()) {
        double area = intersectionArea(frame_, candidate->frame());
        if (area > bestArea) {
            bestArea = area;
            best = candidate;
        }
    }
    return best;
}

// A name belongs to one open window at a time; a closed or released window no longer blocks it. An
// empty name turns autosaving off.
bool NSWindow::setFrameAutosaveName(const std::string& name) {
    if (!name.empty()) {
        for (NSWindow* other : windowState().live) {
            if (other != this && !other->closed_ && !other->released_ &&
                other->autosaveName_ == name)
                return false;
        }
    }
    autosaveName_ = name;
    if (name.empty()) return true;
    // A stored frame wins over the current one; without a readable one, the current frame becomes
    // the first saved value.
    if (!setFrameUsingName(name)) saveFrameUsingName(name);
    return true;
}

// Writes eight numbers separated by spaces: the window's x, y, width and height, then those of its
// screen.
void NSWindow::saveFrameUsingName(const std::string& name) const {
    if (name.empty()) return;
    NSRect screenFrame;
    if (auto s = screen()) screenFrame = s->frame();
    std::string text;
    for (double v : {frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height,
                     screenFrame.origin.x, screenFrame.origin.y, screenFrame.size.width,
                     screenFrame.size.height})
        text += number(v) + " ";
    NSUserDefaults::standardUserDefaults()->setObject(Value(text), frameDefaultsKey(name));
}

bool NSWindow::setFrameUsingName(const std::string& name) {
    auto saved = NSUserDefaults::standardUserDefaults()->stringForKey(frameDefaultsKey(name));
    if (!saved) return false;
    std::istringstream in(*saved);
    double x, y, w, h;
    // Needs the first four numbers and ignores the screen's. Missing or unreadable numbers and
    // negative sizes leave the window as it was.
    if (!(in >> x >> y >> w >> h) || w < 0 || h < 0) return false;
    setFrame({{x, y}, {w, h}}, true);
    return true;
}

// Full-size content reaches under the title bar; otherwise the title bar's height is taken off.
// The area starts at 0, 0 because it is in window coordinates.
void NSWindow::layoutContentView() {
    if (!contentView_) return;
    NSRect area = (styleMask_ & NSWindowStyleMaskFullSizeContentView)
                      ? NSRect{{0, 0}, frame_.size}
                      : NSRect{{0, 0}, contentRectForFrameRect(frame_).size};
    contentView_->setFrame(area);
}

// Detaches the old view before the new one is attached. Null just removes the content.
void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
    if (contentView_ == view) return;
    if (contentView_) {
        contentView_->setNextResponder(nullptr);
        contentView_->setWindow(nullptr);
    }
    contentView_ = view;
    if (!view) return;
    view->removeFromSuperview();
    view->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    // The view gets its size before it learns of its window, so viewDidMoveToWindow() sees the
    // final frame.
    layoutContentView();
    // Throws if no shared_ptr owns the window, so content can't be set from a constructor.
    auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
    view->setNextResponder(self);
    view->setWindow(self);
}

// Narrows the allowed range to the strictest of three sources: the content limits, the frame
// limits less the title bar, and what the content view can show.
NSSize NSWindow::constrainedContentSize(NSSize proposed) const {
    NSSize lo = contentMinSize_;
    NSSize hi = contentMaxSize_;
    NSRect minContent = contentRectForFrameRect({{0, 0}, minSize_});
    NSRect maxContent = contentRectForFrameRect({{0, 0}, maxSize_});
    lo.width = std::max(lo.width, minContent.size.width);
    lo.height = std::max(lo.height, minContent.size.height);
    hi.width = std::min(hi.width, maxContent.size.width);
    hi.height = std::min(hi.height, maxContent.size.height);
    if (contentView_) {
        NSSize viewMin = contentView_->minimumContentSize();
        NSSize viewMax = contentView_->maximumContentSize();
        lo.width = std::max(lo.width, viewMin.width);
        lo.height = std::max(lo.height, viewMin.height);
        hi.width = std::min(hi.width, viewMax.width);
        hi.height = std::min(hi.height, viewMax.height);
    }
    NSSize size = proposed;
    // The upper bound is raised to the lower one when they conflict, so the minimum wins and
    // std::clamp gets a valid range.
    size.width = std::clamp(size.width, lo.width, std::max(lo.width, hi.width));
    if (contentAspectRatio_.width > 0 && contentAspectRatio_.height > 0) {
        double ratio = contentAspectRatio_.height / contentAspectRatio_.width;
        // With an aspect ratio the height follows from the width and the proposed height is
        // ignored. For 16 by 9, a width of 1600 gives 900; if the height may be at most 450, the
        // width is recomputed as 800.
        size.height = size.width * ratio;
        if (size.height < lo.height) {
            size.height = lo.height;
            size.width = size.height / ratio;
        } else if (size.height > hi.height) {
            size.height = hi.height;
            size.width = size.height / ratio;
        }
    } else {
        size.height = std::clamp(size.height, lo.height, std::max(lo.height, hi.height));
    }
    return size;
}

bool NSWindow::isKeyWindow() const {
    return windowState().key.lock().get() == this;
}

// A window with neither a title bar nor a resizable edge can be shown but not made key.
bool NSWindow::canBecomeKeyWindow() const {
    return (styleMask_ & (NSWindowStyleMaskTitled | NSWindowStyleMaskResizable)) != 0;
}

void NSWindow::orderFront(const id&) {
    if (released_) return;
    auto self = lockWindow(this);
    auto& screen = windowState().onScreen;
    // Taken out first, so that a window already on screen is moved rather than listed twice.
    screen.erase(std::remove(screen.begin(), screen.end(), self), screen.end());
    // Above every visible window of its level or lower.
    auto position = std::find_if(screen.begin(), screen.end(),
                                 [&](const auto& other) { return other->level() <= level_; });
    // With levels 5, 3, 0 on screen, a window of level 3 goes in second: below the 5, in front of
    // the other 3. If no window has its level or a lower one, it goes to the back.
    screen.insert(position, self);
    visible_ = true;
    // A closed window that wasn't released becomes open again, so it can be closed a second time
    // with all its notices.
    closed_ = false;
}

void NSWindow::makeKeyWindow() {
    if (released_ || !canBecomeKeyWindow()) return;
    auto& s = windowState();
    auto old = s.key.lock();
    if (old.get() == this) return;
    // The key window changes before either notice goes out, so handlers of both already see the
    // new one. The strong pointer keeps the old window alive through its own handlers.
    s.key = lockWindow(this);
    if (old) {
        old->post(NSWindowDidResignKeyNotification);
        old->messageDelegate("windowDidResignKey:");
    }
    post(NSWindowDidBecomeKeyNotification);
    messageDelegate("windowDidBecomeKey:");
}

void NSWindow::makeKeyAndOrderFront(const id& sender) {
    orderFront(sender);
    makeKeyWindow();
}

void NSWindow::orderOut(const id&) {
    auto& s = windowState();
    if (s.key.lock().get() == this) s.key.reset();
    // The on-screen list may hold the last reference; this one keeps the window alive until the
    // method returns.
    auto self = lockWindow(this);
    visible_ = false;
    s.onScreen.erase(std::remove(s.onScreen.begin(), s.onScreen.end(), self), s.onScreen.end());
}

void NSWindow::close() {
    if (closed_ || released_) return;
    auto self = lockWindow(this);  // alive until the end of the close
    // Set before the notices, so a handler that calls close() again returns at once instead of
    // recursing.
    closed_ = true;
    post(NSWindowWillCloseNotification);
    messageDelegate("windowWillClose:");
    // The view being edited hears that it lost the focus: a control in the
    // middle of an edit puts things back as when the user clicks away.
    makeFirstResponder(nullptr);
    orderOut(nullptr);
    // Release is permanent: orderFront() and makeKeyWindow() then do nothing, and the application
    // no longer lists the window. Otherwise the content stays and the window can be shown again.
    if (releasedWhenClosed_) {
        released_ = true;
        setContentView(nullptr);
    }
}

bool NSWindow::performClose(const id&) {
    if (!(styleMask_ & NSWindowStyleMaskClosable)) {
        NSBeep();
        return false;
    }
    // The delegate can veto by answering false. No answer at all, or an empty one, lets the close
    // go ahead.
    if (auto answer = messageDelegate("windowShouldClose:");
        answer && answer->has_value() && !runtime_cast<bool>(*answer))
        return false;
    close();
    return true;
}

// Falls back to the window itself when no responder is set or the view has died, so sendEvent()
// can use the result without a null check.
std::shared_ptr<NSResponder> NSWindow::firstResponder() const {
    if (auto responder = firstResponder_.lock()) return responder;
    return std::static_pointer_cast<NSResponder>(
        std::const_pointer_cast<NSObject>(shared_from_this()));
}

// Asking for the window itself means the same as null: no view has the focus.
bool NSWindow::makeFirstResponder(const std::shared_ptr<NSResponder>& responder) {
    auto current = firstResponder_.lock();
    auto target = responder.get() == this ? nullptr : responder;
    if (current == target) return true;
    // The current responder may refuse, and then nothing changes.
    if (current && !current->resignFirstResponder()) return false;
    // From here the old responder has given up the focus. If the target declines it, the window
    // itself is left as first responder and the result is false.
    firstResponder_.reset();
    if (target && target->becomeFirstResponder()) {
        firstResponder_ = target;
        return true;
    }
    return !target;
}

void NSWindow::sendEvent(const std::shared_ptr<NSEvent>& event) {
    if (!event) return;
    // Holds the window until the event is handled, since a handler may close it and drop the last
    // other reference.
    auto self = lockWindow(this);
    switch (event->type()) {
        case NSEventType::leftMouseDown: {
            std::shared_ptr<NSView> hit;
            if (contentView_) hit = contentView_->hitTest(event->locationInWindow());
            // The content view itself counts as background, as does a view that doesn't accept the
            // focus; such clicks go to the window.
            bool onView = hit && hit != contentView_ && hit->acceptsFirstResponder();
            bool inTitleBar = hasTitleBar(styleMask_) &&
                              event->locationInWindow().y >= frame_.size.height - titleBarHeight;
            mouseOnView_ = onView;
            // Decided once on mouse down and kept for the whole drag, so a press on a view can't
            // turn into a window move when the pointer leaves it.
            dragMovesWindow_ = !onView && movable_ && (movableByBackground_ || inTitleBar);
            if (onView) {
                makeFirstResponder(hit);
                mouseTarget_ = hit;
                hit->mouseDown(event);
            } else {
                mouseTarget_.reset();
                mouseDown(event);
            }
            break;
        }
        case NSEventType::leftMouseDragged: {
            // The event's y delta grows downward while the frame's y grows upward, hence the
            // subtraction. The window moves before the drag is delivered, so handlers see the new
            // frame.
            if (dragMovesWindow_)
                setFrameOrigin(
                    {frame_.origin.x + event->deltaX(), frame_.origin.y - event->deltaY()});
            auto target = mouseTarget_.lock();
            if (mouseOnView_ && target)
                target->mouseDragged(event);
            else
                mouseDragged(event);
            break;
        }
        case NSEventType::leftMouseUp: {
            // The press is read out and cleared before delivery, so the handler finds no press in
            // progress. If the view has died since mouse down, the window gets the event.
            auto target = mouseTarget_.lock();
            bool onView = mouseOnView_;
            mouseOnView_ = false;
            dragMovesWindow_ = false;
            mouseTarget_.reset();
            if (onView && target)
                target->mouseUp(event);
            else
                mouseUp(event);
            break;
        }
        case NSEventType::rightMouseDown:
            rightMouseDown(event);
            break;
        case NSEventType::rightMouseUp:
            rightMouseUp(event);
            break;
        case NSEventType::keyDown:
            // A key equivalent gets the first chance, and keyDown() follows when it isn't handled.
            // Without a content view this step is skipped.
            if (contentView_ && firstResponder()->performKeyEquivalent(event)) break;
            firstResponder()->keyDown(event);
            break;
        case NSEventType::keyUp:
            firstResponder()->keyUp(event);
            break;
        case NSEventType::flagsChanged:
            firstResponder()->flagsChanged(event);
            break;
        default:
            break;
    }
}

Class NSPanel::runtimeClass() {
    static Class cls = ClassBuilder<NSPanel>("NSPanel", NSWindow::runtimeClass()).registerClass();
    return cls;
}

NSPanel::NSPanel(NSRect contentRect, NSWindowStyleMask styleMask, NSBackingStoreType backing,
                 bool defer, Class cls)
    : NSWindow(contentRect, styleMask, backing, defer, cls) {
    // Closing a panel hides it but leaves it usable, so it can be ordered front again.
    setReleasedWhenClosed(false);
}

// Lists windows in creation order, including hidden and closed ones that weren't released. Those
// without a shared owner are left out.
std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
    std::vector<std::shared_ptr<NSWindow>> result;
    for (NSWindow* window : windowState().live) {
        if (window->isReleased()) continue;
        if (auto strong = lockWindow(window)) result.push_back(strong);
    }
    return result;
}

std::shared_ptr<NSWindow> NSApplication::keyWindow() const {
    return windowState().key.lock();
}

void NSApplication::activateIgnoringOtherApps(bool) {
    // The exchange returns the previous state, so repeated activation posts nothing.
    if (windowState().active.exchange(true)) return;
    NSNotificationCenter::defaultCenter()->postNotificationName(
        NSApplicationDidBecomeActiveNotification, weak_from_this().lock());
}

bool NSApplication::isActive() const {
    return windowState().active;
}

namespace sim {

void Application::deactivate() {
    auto application = NSApplication::sharedApplication();
    if (!windowState().active) return;
    auto center = NSNotificationCenter::defaultCenter();
    // Observers of the first notice still find the application active; those of the second find it
    // inactive.
    center->postNotificationName(NSApplicationWillResignActiveNotification, application);
    windowState().active = false;
    center->postNotificationName(NSApplicationDidResignActiveNotification, application);
}

std::vector<std::shared_ptr<NSWindow>> Windows::all() {
    return NSApplication::sharedApplication()->windows();
}

std::vector<std::shared_ptr<NSWindow>> Windows::visible() {
    return windowState().onScreen;
}

std::vector<std::string> Windows::visibleTitles() {
    std::vector<std::string> titles;
    for (const auto& window : windowState().onScreen) titles.push_back(window->title());
    return titles;
}

// Windows on screen come first, from the front, so of two with the same title the frontmost is
// found. Hidden ones follow in creation order.
std::shared_ptr<NSWindow> Windows::find(const std::string& title) {
    for (const auto& window : windowState().onScreen)
        if (window->title() == title) return window;
    for (const auto& window : all())
        if (window->title() == title) return window;
    return nullptr;
}

namespace {
// The last mouse position, for the drag deltas.
NSPoint& lastMouse() {
    static NSPoint point;
    return point;
}

void sendMouse(NSWindow& window, NSEventType type, NSPoint screenPoint) {
    NSPoint previous = lastMouse();
    lastMouse() = screenPoint;
    // Uses the frame as it is before delivery, because the event itself may move the window.
    NSPoint inWindow{screenPoint.x - window.frame().origin.x,
                     screenPoint.y - window.frame().origin.y};
    double dx = type == NSEventType::leftMouseDragged ? screenPoint.x - previous.x : 0;
    // Positive means downward, the sign sendEvent() expects: a drag from y 500 to 480 gives 20,
    // and a window being dragged moves down by 20.
    double dy = type == NSEventType::leftMouseDragged ? previous.y - screenPoint.y : 0;
    window.sendEvent(NSEvent::mouseEvent(type, inWindow, 0, eventTime(), window.windowNumber(),
                                         type == NSEventType::leftMouseDragged ? 0 : 1, dx, dy));
}
}  // namespace

void Windows::mouseDown(NSWindow& window, NSPoint screenPoint) {
    sendMouse(window, NSEventType::leftMouseDown, screenPoint);
}

void Windows::mouseDragged(NSWindow& window, NSPoint screenPoint) {
    sendMouse(window, NSEventType::leftMouseDragged, screenPoint);
}

void Windows::mouseUp(NSWindow& window, NSPoint screenPoint) {
    sendMouse(window, NSEventType::leftMouseUp, screenPoint);
}

void Windows::drag(NSWindow& window, NSPoint from, NSPoint to, int steps) {
    // At least one step, which avoids dividing by zero and guarantees a drag event. From x 0 to
    // 100 in 4 steps, the events fall at 25, 50, 75 and 100, so the last one reaches the end point
    // before mouse up.
    steps = std::max(1, steps);
    mouseDown(window, from);
    for (int i = 1; i <= steps; ++i) {
        double t = static_cast<double>(i) / steps;
        mouseDragged(window, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
    }
    mouseUp(window, to);
}

void Windows::click(NSWindow& window, NSPoint screenPoint) {
    mouseDown(window, screenPoint);
    mouseUp(window, screenPoint);
}

NSSize Windows::resize(NSWindow& window, NSSize frameSize) {
    NSWindowAccess::liveResize(window, frameSize);
    // The size actually reached, which differs from the requested one when the limits or the
    // aspect ratio changed it.
    return window.frame().size;
}

bool Windows::clickCloseButton(NSWindow& window) {
    return window.performClose(nullptr);
}

void Windows::reset() {
    auto& s = windowState();
    // Loops over a copy, because orderOut() erases from the list being walked. Windows are hidden,
    // not closed, so no close notices are sent, and those held elsewhere remain listed by all().
    for (const auto& window : std::vector(s.onScreen)) window->orderOut(nullptr);
    s.onScreen.clear();
    s.key.reset();
    s.active = false;
}

}  // namespace sim
