/*
 * Builds the preferences, about and onboarding windows on demand and tracks which are open.
 * Preferences and about share makeWindow(), and each pairs a window pointer with an open flag:
 * opening sets the flag, the window's delegate clears it on closing, and the next opening then
 * builds a fresh window. Onboarding works differently: its window sits in the slot returned by
 * onboardingWindow(), and an observation of hasCompletedOnboarding leads to finishOnboarding(),
 * which empties the slot, closes the window and runs the stored callback.
 */
#include "app/ui/AuxiliaryWindows.h"

#include <algorithm>
#include <cmath>

#include "app/settings/AppSettings.h"
#include "app/ui/AboutView.h"
#include "app/ui/AppName.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/PreferencesView.h"
#include "app/ui/ProductLinks.h"
#include "app/ui/Theme.h"
#include "platform/appkit/NSApplication.h"
#include "platform/swiftui/NSHostingView.h"
#include "services/analytics/ZAROduzozova.h"

namespace {

using K = Defaults::Keys;

constexpr NSWindowStyleMask closableStyle =
    NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskFullSizeContentView;
// Leaves out the closable bit, so the user gets no close button for onboarding; the window goes
// away through code.
constexpr NSWindowStyleMask onboardingStyle =
    NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView;

void logScreenView(const char* name) {
    ZAROduzozova::logEventWithName("screen_view", Dictionary{{"screen_class", Value("NSWindow")},
                                                             {"screen_name", Value(name)}});
}

void bringToFront(NSWindow& window) {
    window.makeKeyAndOrderFront(nullptr);
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
}

std::shared_ptr<NSWindow> makeWindow(const View& content, NSSize size, NSWindowStyleMask style,
                                     const std::string& title, const char* autosaveName,
                                     bool growToContent) {
    auto host = std::make_shared<NSHostingView>(content);
    // The preferences page is taller than its window's nominal size: the
    // window grows to the page's own size, as the framework's hosting
    // windows do, so that no section is cut off.
    if (growToContent) {
        const NSSize fitting = host->fittingSize();
        // Each side takes the larger of the two, with the fitting size rounded up to whole points:
        // a page fitting 430.5 by 612.3 in a nominal 460 by 240 gives 460 by 613.
        size = {std::max(size.width, std::ceil(fitting.width)),
                std::max(size.height, std::ceil(fitting.height))};
    }
    auto window = std::make_shared<NSWindow>(NSRect{{0, 0}, size}, style,
                                             NSBackingStoreType::buffered, false);
    // The owner keeps the window in a shared pointer after it closes, so closing must not release
    // it as well.
    window->setReleasedWhenClosed(false);
    window->setTitle(title);
    window->setCollectionBehavior(NSWindowCollectionBehaviorCanJoinAllSpaces);
    window->setLevel(NSFloatingWindowLevel);
    window->center();
    window->setFrameAutosaveName(autosaveName);
    window->setContentView(host);
    return window;
}

}  // namespace

Class PreferencesWindowDelegate::runtimeClass() {
    static Class cls = ClassBuilder<PreferencesWindowDelegate>("Lumbrel.PreferencesWindowDelegate")
                           .method("windowWillClose:", &PreferencesWindowDelegate::windowWillClose)
                           .conformsTo(NSWindow::delegateProtocol())
                           .registerClass();
    return cls;
}

PreferencesWindowDelegate::PreferencesWindowDelegate(std::weak_ptr<AuxiliaryWindows> windows)
    : RuntimeObject(runtimeClass()), windows_(std::move(windows)) {}

void PreferencesWindowDelegate::windowWillClose(const id&) {
    // The delegate holds its owner weakly, so a close that arrives after the owner has gone does
    // nothing.
    if (auto windows = windows_.lock()) windows->preferencesWindowWillClose();
}

Class AboutWindowDelegate::runtimeClass() {
    static Class cls = ClassBuilder<AboutWindowDelegate>("Lumbrel.AboutWindowDelegate")
                           .method("windowWillClose:", &AboutWindowDelegate::windowWillClose)
                           .conformsTo(NSWindow::delegateProtocol())
                           .registerClass();
    return cls;
}

AboutWindowDelegate::AboutWindowDelegate(std::weak_ptr<AuxiliaryWindows> windows)
    : RuntimeObject(runtimeClass()), windows_(std::move(windows)) {}

void AboutWindowDelegate::windowWillClose(const id&) {
    if (auto windows = windows_.lock()) windows->aboutWindowWillClose();
}

// ---------------------------------------------------------------------------

AuxiliaryWindows::~AuxiliaryWindows() {
    // Detaching the delegate first keeps the teardown from calling back into an object being
    // destroyed. The onboarding window is not touched here, since it belongs to the slot.
    for (const auto& window : {preferencesWindow_, aboutWindow_}) {
        if (!window) continue;
        window->setDelegate(nullptr);
        window->orderOut(nullptr);
    }
}

void AuxiliaryWindows::openPreferencesWindow() {
    logScreenView("Preferences");
    // The pointer outlives a closed window, so the flag decides: open means bring it forward,
    // closed means replace it below.
    if (isPreferencesWindowOpen_ && preferencesWindow_) {
        bringToFront(*preferencesWindow_);
        return;
    }
    preferencesWindow_ = makeWindow(
        View(PreferencesView()), preferencesSize, closableStyle,
        localizedTemplate("window.preferences", sharedAppName()), "Main Window", true);
    // Kept in a member because an AppKit window does not own its delegate.
    preferencesWindowDelegate_ = std::make_shared<PreferencesWindowDelegate>(weak_from_this());
    preferencesWindow_->setDelegate(preferencesWindowDelegate_);
    bringToFront(*preferencesWindow_);
    // With no first responder chosen, no control on the page starts with keyboard focus.
    preferencesWindow_->makeFirstResponder(nullptr);
    isPreferencesWindowOpen_ = true;
}

void AuxiliaryWindows::openAboutWindow() {
    logScreenView("About");
    if (isAboutWindowOpen_ && aboutWindow_) {
        bringToFront(*aboutWindow_);
        return;
    }
    aboutWindow_ = makeWindow(View(AboutView()), aboutSize, closableStyle,
                              localizedTemplate("about.AppName", sharedAppName()),
                              "About", false);
    aboutWindowDelegate_ = std::make_shared<AboutWindowDelegate>(weak_from_this());
    aboutWindow_->setDelegate(aboutWindowDelegate_);
    bringToFront(*aboutWindow_);
    isAboutWindowOpen_ = true;
}

void AuxiliaryWindows::openOnboardingWindow(std::function<void()> finished) {
    // The earlier window has no close button, and its slot is about to go
    // to the new one: left open, nothing could close it.
    if (auto earlier = onboardingWindow(); earlier && earlier->isVisible()) earlier->close();
    onboardingFinished_ = std::move(finished);
    auto host = std::make_shared<NSHostingView>(View(OnboardingView()));
    auto window =
        std::make_shared<NSWindow>(NSRect{{0, 0}, {onboardingWindowWidth, onboardingWindowHeight}},
                                   onboardingStyle, NSBackingStoreType::buffered, false);
    // The slot is filled before observing because the handler may run during the observe call, and
    // it compares its own window with the slot.
    onboardingWindow() = window;

    // Only the window in the slot finishes: an earlier window's observation
    // (kept until the next opening) stays quiet.
    std::weak_ptr<AuxiliaryWindows> weak = weak_from_this();
    std::weak_ptr<NSWindow> weakWindow = window;
    onboardingObservation_ = Defaults::observe<bool>(
        K::hasCompletedOnboarding(), [weak, weakWindow](const Defaults::KeyChange<bool>& change) {
            if (!change.newValue) return;
            auto self = weak.lock();
            auto mine = weakWindow.lock();
            if (self && mine && mine == onboardingWindow()) self->finishOnboarding();
        });
    // In that case the slot is already empty and the callback has run, so going on would bring up
    // a window that is finished with.
    if (onboardingWindow() != window) return;  // finished at once: already completed

    window->setTitle("Welcome to " + sharedAppName() + "!");
    window->setReleasedWhenClosed(true);
    window->setCollectionBehavior(NSWindowCollectionBehaviorCanJoinAllSpaces);
    window->setLevel(NSFloatingWindowLevel);
    window->setFrameAutosaveName("Onboarding Window");

    // Top right of its screen, 60 points from the right edge.
    auto screen = window->screen();
    if (!screen) screen = NSScreen::mainScreen();
    if (screen) {
        NSRect s = screen->frame();
        NSSize size = window->frame().size;
        // AppKit's origin is bottom left, so subtracting the height puts the top edges level: a
        // 500 by 400 window on a 1440 by 900 screen at the origin lands at 880, 500.
        window->setFrame({{NSMaxX(s) - size.width - 60, NSMaxY(s) - size.height}, size}, true,
                         true);
    }
    window->setContentView(host);
    bringToFront(*window);
}

bool AuxiliaryWindows::isOnboardingWindowOpen() const {
    const auto& window = onboardingWindow();
    return window && window->isVisible();
}

// The local pointer keeps the window alive through close(), while the slot is already empty when
// the callback runs, so isOnboardingWindowOpen() is false there.
void AuxiliaryWindows::finishOnboarding() {
    // The slot lets the window go, as a window released when closed does.
    auto window = std::move(onboardingWindow());
    onboardingWindow().reset();
    if (window) window->close();
    // Called through a copy, so the callback may open onboarding again and replace
    // onboardingFinished_ while it runs.
    if (auto finished = onboardingFinished_) finished();
}

void AuxiliaryWindows::closeAuxiliaryWindows() {
    if (aboutWindow_) aboutWindow_->close();
    if (preferencesWindow_) preferencesWindow_->close();
}
