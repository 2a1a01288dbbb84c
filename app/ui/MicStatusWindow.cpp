/*
 * Runs the floating panel from opening to closing. toggleMicStatusWindow() either closes the
 * current panel or lets open() build a new one around a MicStatusView; the panel and its delegate
 * then forward mouse, close and resize events back to the controller. They hold it weakly, through
 * weak_from_this(), so the controller has to be owned by a shared_ptr or no event reaches it. The
 * stored settings link the parts: open() and its timers write the flags that the view draws from.
 */
#include "app/ui/MicStatusWindow.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/mute/LocalizedText.h"
#include "app/mute/MuteEventSource.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppName.h"
#include "app/ui/MicStatusView.h"
#include "platform/appkit/NSApplication.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/swiftui/NSHostingView.h"
#include "services/analytics/ZAROduzozova.h"

namespace {

using K = Defaults::Keys;

// The non-activating style lets the panel take clicks without bringing the application forward,
// and the full-size content view extends the content under the transparent title bar.
constexpr NSWindowStyleMask statusWindowStyle =
    NSWindowStyleMaskClosable | NSWindowStyleMaskResizable | NSWindowStyleMaskNonactivatingPanel |
    NSWindowStyleMaskFullSizeContentView;
constexpr double cornerMargin = 60;

// Edges that coincide count as inside, so a window flush with the screen's edge is left where it
// is.
bool contains(NSRect outer, NSRect inner) {
    return NSMinX(inner) >= NSMinX(outer) && NSMaxX(inner) <= NSMaxX(outer) &&
           NSMinY(inner) >= NSMinY(outer) && NSMaxY(inner) <= NSMaxY(outer);
}

// The window's screen; a window that lies on no screen (its display was
// removed, or its saved frame came from one) is brought back to the main one.
std::shared_ptr<NSScreen> screenFor(const NSWindow& window) {
    if (auto screen = window.screen()) return screen;
    return NSScreen::mainScreen();
}

}  // namespace

// ---------------------------------------------------------------------------

Class MicStatusWindow::runtimeClass() {
    // A function-local static is initialised on the first call only, so the class is registered
    // once however many panels are made.
    static Class cls =
        ClassBuilder<MicStatusWindow>("Lumbrel.MicStatusWindow", NSPanel::runtimeClass())
            .method("mouseDragged:", [](MicStatusWindow& w,
                                        const std::shared_ptr<NSEvent>& e) { w.mouseDragged(e); })
            .method("mouseUp:",
                    [](MicStatusWindow& w, const std::shared_ptr<NSEvent>& e) { w.mouseUp(e); })
            .registerClass();
    return cls;
}

MicStatusWindow::MicStatusWindow(NSRect contentRect, NSWindowStyleMask styleMask,
                                 NSBackingStoreType backing, bool defer)
    : NSPanel(contentRect, styleMask, backing, defer, runtimeClass()) {}

// Without a controller the event is dropped. NSPanel's own handling is not called in either case,
// here or in mouseUp().
void MicStatusWindow::mouseDragged(const std::shared_ptr<NSEvent>& event) {
    if (auto controller = controller_.lock(); controller && event) controller->mouseDragged(*event);
}

void MicStatusWindow::mouseUp(const std::shared_ptr<NSEvent>&) {
    if (auto controller = controller_.lock()) controller->mouseUp();
}

Class MicStatusWindowDelegate::runtimeClass() {
    static Class cls =
        ClassBuilder<MicStatusWindowDelegate>("Lumbrel.MicStatusWindowDelegate")
            .method("windowWillClose:", &MicStatusWindowDelegate::windowWillClose)
            .method("windowDidEndLiveResize:", &MicStatusWindowDelegate::windowDidEndLiveResize)
            .conformsTo(NSWindow::delegateProtocol())
            .registerClass();
    return cls;
}

MicStatusWindowDelegate::MicStatusWindowDelegate(
    std::weak_ptr<MicStatusWindowController> controller)
    : RuntimeObject(runtimeClass()), controller_(std::move(controller)) {}

void MicStatusWindowDelegate::windowWillClose(const id&) {
    if (auto controller = controller_.lock()) controller->windowWillClose();
}

void MicStatusWindowDelegate::windowDidEndLiveResize(const id& window) {
    auto controller = controller_.lock();
    // The sender arrives as a plain object; the cast gives null for anything that is not a window,
    // and the event is then ignored.
    auto panel = std::dynamic_pointer_cast<NSWindow>(window);
    if (controller && panel) controller->windowDidEndLiveResize(*panel);
}

// ---------------------------------------------------------------------------

MicStatusWindowController::MicStatusWindowController(MicStatusWindowActions actions)
    : actions_(std::move(actions)) {}

MicStatusWindowController::~MicStatusWindowController() {
    if (screenObserver_) NSNotificationCenter::defaultCenter()->removeObserver(screenObserver_);
    // Going away is no closing by the user: showStatusWindow stays as it is.
    if (statusWindow_) {
        // With the delegate detached and the panel ordered out instead of closed,
        // windowWillClose() does not run, and that is the method that would store false.
        statusWindow_->setDelegate(nullptr);
        statusWindow_->orderOut(nullptr);
    }
}

void MicStatusWindowController::toggleMicStatusWindow() {
    ZAROduzozova::logEventWithName(
        "screen_view",
        Dictionary{{"screen_class", Value("NSWindow")}, {"screen_name", Value("Status Window")}});
    if (isStatusWindowOpen_) {
        // The open flag is not touched here: close() reaches windowWillClose() through the
        // delegate, and that clears it.
        if (statusWindow_) statusWindow_->close();
        return;
    }
    open();
}

void MicStatusWindowController::open() {
    std::weak_ptr<MicStatusWindowController> weak = weak_from_this();
    // Until the tip has had its turn once, the view shows it for 8 seconds; then the flag is set
    // and the texts cross-fade, and 1 second later the fade is switched off for good. The
    // follow-up timer takes the first one's place in helpTextTimer_. Only that step needs the
    // controller; the settings are written without it.
    if (!Defaults::get(K::hasShownStatusWindowOnboardingText())) {
        helpTextTimer_ = Timer::scheduledTimer(
            helpTextDelay, false, std::function<void()>([weak] {
                Defaults::set(K::hasShownStatusWindowOnboardingText(), true);
                auto followUp = Timer::scheduledTimer(
                    helpTextAnimationDelay, false, std::function<void()>([] {
                        Defaults::set(K::statusWindowHelpTextAnimation(), false);
                    }));
                if (auto self = weak.lock()) self->helpTextTimer_ = followUp;
            }));
    }

    // Registered before the setting is written below, so opening the window refreshes the status
    // menu. If the setting is already true, as after a restart with the window open, old and new
    // value are equal and nothing happens. The observation outlives the closing, so the false
    // written by windowWillClose() refreshes the menu too.
    showStatusWindowObservation_ = Defaults::observe<bool>(
        K::showStatusWindow(), [weak](const Defaults::KeyChange<bool>& change) {
            if (change.oldValue == change.newValue) return;
            auto self = weak.lock();
            if (self && self->actions_.refreshStatusMenu) self->actions_.refreshStatusMenu();
        });

    const double w = statusWindowBaseWidth;
    const double h = statusWindowBaseHeight;
    // With a base of 144 × 64 the content may range from 108 × 48 to 432 × 192 and ideally takes
    // 360 × 160. The panel itself starts at the base size.
    auto host = std::make_shared<NSHostingView>(View(MicStatusView())
                                                    .frame(FlexibleFrame{.minWidth = w * 0.75,
                                                                         .idealWidth = w * 2.5,
                                                                         .maxWidth = w * 3,
                                                                         .minHeight = h * 0.75,
                                                                         .idealHeight = h * 2.5,
                                                                         .maxHeight = h * 3}));

    Defaults::set(K::showStatusWindow(), true);

    auto panel = std::make_shared<MicStatusWindow>(NSRect{{0, 0}, {w, h}}, statusWindowStyle,
                                                   NSBackingStoreType::buffered, false);
    // The controller owns the panel, so the panel may only point back weakly; two strong pointers
    // would keep both alive for good.
    panel->setController(weak);
    statusWindow_ = panel;

    // The controller still holds the panel after it closes, so closing must not release it.
    panel->setReleasedWhenClosed(false);
    panel->setTitle(
        fillPlaceholders(localizedText("Lumbrel Status", ""), {sharedAppName()}));
    panel->setCollectionBehavior(NSWindowCollectionBehaviorCanJoinAllSpaces);
    panel->setLevel(NSFloatingWindowLevel);
    // Centring has to come before the autosave name is set: setting the name restores a frame
    // saved under it, and a later center() would discard that position.
    panel->center();
    panel->setOpaque(false);
    panel->setAlphaValue(0.98);
    panel->setBackgroundColor(NSColor::clearColor());
    panel->setFrameAutosaveName("micStatus");
    panel->setContentView(host);
    panel->setMovable(true);
    panel->setMovableByWindowBackground(true);
    panel->setContentAspectRatio({w, h});
    panel->setTitleVisibility(NSWindowTitleVisibility::hidden);
    panel->setTitlebarAppearsTransparent(true);
    // A window does not own its delegate, so the controller keeps it alive in a member.
    statusWindowDelegate_ = std::make_shared<MicStatusWindowDelegate>(weak);
    panel->setDelegate(statusWindowDelegate_);

    // Only the first opening ever is sent to the corner; after that the stored flag leaves the
    // position to the saved frame.
    if (!Defaults::get(K::hasOpenedMicStatusWindow())) {
        placeInDefaultCorner();
        Defaults::set(K::hasOpenedMicStatusWindow(), true);
    }

    panel->makeKeyAndOrderFront(nullptr);
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    isStatusWindowOpen_ = true;

    // Checked only once the panel is shown, as a window that is ordered out may report no screen.
    // A restored frame that sticks out at any side sends the panel to the default corner.
    auto screen = panel->screen();
    if (!screen || !contains(screen->frame(), panel->frame())) placeInDefaultCorner();
}

// Bottom right of the window's screen: 60 points from its right edge, as
// high above its bottom edge as the window is tall.
void MicStatusWindowController::placeInDefaultCorner() {
    if (!statusWindow_) return;
    auto screen = screenFor(*statusWindow_);
    if (!screen) return;
    // The y axis points up from the bottom edge. On a 1440 × 900 screen with its origin at 0, 0 a
    // 144 × 64 window lands at x = 1440 - 144 - 60 = 1236 and y = 64.
    NSRect s = screen->frame();
    NSSize size = statusWindow_->frame().size;
    statusWindow_->setFrame(
        {{NSMaxX(s) - size.width - cornerMargin, NSMinY(s) + size.height}, size}, true, false);
}

void MicStatusWindowController::observeScreenParameterChanges() {
    if (screenObserver_) return;
    std::weak_ptr<MicStatusWindowController> weak = weak_from_this();
    // Delivered on the main queue because the handler moves a window. The block holds the
    // controller weakly, so the observer does not keep it alive.
    screenObserver_ = NSNotificationCenter::defaultCenter()->addObserverForName(
        NSApplicationDidChangeScreenParametersNotification, nullptr, DispatchQueue::main(),
        [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->keepStatusWindowOnScreen();
        });
}

void MicStatusWindowController::keepStatusWindowOnScreen() {
    if (!statusWindow_) return;
    auto screen = screenFor(*statusWindow_);
    if (!screen) return;
    NSRect s = screen->frame();
    NSRect frame = statusWindow_->frame();
    if (contains(s, frame)) return;
    // The window's left and bottom edges, not its centre, are compared with the middle of the
    // screen to choose the corner. Sticking out on one side is enough to move it on both axes. On
    // a 1440 × 900 screen a 360 × 160 window at 1300, 800 goes to 1020, 680; one in the lower left
    // goes to 240, 160. Windows up to 120 wide sit flush with the left edge.
    const double midX = NSMinX(s) + s.size.width / 2;
    const double midY = NSMinY(s) + s.size.height / 2;
    double x = NSMinX(frame) > midX ? NSMaxX(s) - frame.size.width - cornerMargin
                                    : NSMinX(s) + std::max(0.0, frame.size.width - 120);
    double y = NSMinY(frame) > midY ? NSMaxY(s) - (frame.size.height + cornerMargin)
                                    : NSMinY(s) + frame.size.height;
    statusWindow_->setFrame({{x, y}, frame.size}, true, true);
}

void MicStatusWindowController::mouseDragged(const NSEvent& event) {
    // Each event's own movement is tested, not the sum, so a tremble of up to one point per event
    // still counts as a click. Once set, the flag stays until the button is released or the window
    // closes.
    if (event.deltaX() > 1.0 || event.deltaX() < -1.0 || event.deltaY() > 1.0 ||
        event.deltaY() < -1.0)
        isDraggingStatusWindow_ = true;
}

void MicStatusWindowController::mouseUp() {
    const auto mode = Defaults::get(K::pushToTalk());
    // In modes 1 and 2 holding the shortcut decides the state, so a click leaves it alone. The end
    // of a drag is no click either; it only pulls the window back onto its screen. The flag is
    // cleared last because both tests read it.
    if (mode != 1 && mode != 2 && !isDraggingStatusWindow_) {
        const bool muted = Defaults::get(K::devicesMuted());
        if (actions_.setMuted) actions_.setMuted(!muted);
        logMicMute(MuteEventSource::statusWindow);
    }
    if (isDraggingStatusWindow_) keepStatusWindowOnScreen();
    isDraggingStatusWindow_ = false;
}

// statusWindow_ is kept, so statusWindow() returns the closed panel until the next open() replaces
// it; isStatusWindowOpen() is what tells whether it is showing.
void MicStatusWindowController::windowWillClose() {
    Defaults::set(K::showStatusWindow(), false);
    isStatusWindowOpen_ = false;
    isDraggingStatusWindow_ = false;
}

void MicStatusWindowController::windowDidEndLiveResize(const NSWindow& window) {
    const NSSize size = window.frame().size;
    // The width alone decides, as the fixed aspect ratio ties the height to it. The comparison
    // uses the exact value while the report drops the fraction: a width of 144.4 is "Larger" and
    // is sent as "144".
    const char* compared = size.width > statusWindowBaseWidth   ? "Larger"
                           : size.width < statusWindowBaseWidth ? "Smaller"
                                                                : "Same";
    ZAROduzozova::logEventWithName(
        "resize_status_window",
        Dictionary{
            {"compared_to_original", Value(compared)},
            {"height", Value(std::to_string(static_cast<long long>(std::trunc(size.height))))},
            {"width", Value(std::to_string(static_cast<long long>(std::trunc(size.width))))}});
}
