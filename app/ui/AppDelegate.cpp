/*
 * Ties the application's parts together: start-up, the shortcut, the status item, the windows and
 * shutdown. Launch configures the services, creates the mute engine and then runs initializeApp,
 * which restores the mute state and starts observing the settings. The shortcut, the menu and a
 * click on the status item lead to setMuted, which stores the state in Defaults, applies it to the
 * devices and refreshes the image and menu. That stored devicesMuted value is the shared state the
 * toggles read back. Callbacks that may outlive the delegate hold it weakly.
 */
#include "app/ui/AppDelegate.h"

#include "platform/net/NSURL.h"

#include <unistd.h>

#include <any>
#include <climits>
#include <filesystem>

#include "app/hotkeys/HotKey.h"
#include "app/hotkeys/HotKeyCenter.h"
#include "app/mute/ClamshellObserver.h"
#include "app/mute/MuteBezel.h"
#include "app/mute/MuteEventSource.h"
#include "app/mute/MuteManager.h"
#include "app/mute/StoredShortcut.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppName.h"
#include "app/ui/AppWindows.h"
#include "app/ui/FloatingWindows.h"
#include "app/ui/SettingsReactions.h"
#include "app/ui/SettingsReport.h"
#include "app/ui/StatusItemController.h"
#include "app/ui/UpdaterDelegate.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/log/Log.h"
#include "platform/process/NSTask.h"
#include "platform/updater/SUUpdater.h"
#include "services/analytics/ZAROduzozova.h"
#include "services/analytics/ZAROduzozovaConnector.h"
#include "services/core/VUVEzu.h"
#include "services/crash/RZRCrashtrace.h"
#include "services/experiments/APMEMeasurementExperiments.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/remoteconfig/DIROdadevOveredComponent.h"

namespace {

using K = Defaults::Keys;

// The event kinds the shortcut's action tells apart; handleHotKeyEvent ignores other kinds.
constexpr UInt32 kHotKeyPressed = 5;
constexpr UInt32 kHotKeyReleased = 6;

std::function<std::vector<std::string>()>& relaunchHandover() {
    // Created on first use and never deleted, so it stays usable while other static objects are
    // being destroyed at exit.
    static auto* handover = new std::function<std::vector<std::string>()>();
    return *handover;
}

// This program again in place of this process: a program started from a
// terminal keeps it (a new process would lose it to the shell once this one
// ended). Its arguments come from the program's handover, else they are
// this process's own. Returns only when that failed, or when tests
// intercept it.
bool startThisProgramAgain() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    // Zero or a negative result counts as failure.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return false;
    std::vector<std::string> arguments;
    if (relaunchHandover()) {
        arguments = relaunchHandover()();
    } else {
        arguments = NSProcessInfo::processInfo()->arguments();
        // The first argument is the program's own name, and the path is handed over separately:
        // {"lumbrel", "-x"} becomes {"-x"}. A handover's list is passed on as it is.
        if (!arguments.empty()) arguments.erase(arguments.begin());
    }
    return ProcessReplace(std::string(buffer, static_cast<std::size_t>(length)), arguments);
}

// The notification a "switchHandler:" message carries, by value or by
// pointer; null for none (nil included).
const NSNotification* carriedNotification(const std::any& argument) {
    // The pointer form of any_cast gives null for another type instead of throwing. The result
    // points into the argument, so it must not be kept after the message has been handled.
    if (const auto* notification = std::any_cast<NSNotification>(&argument)) return notification;
    if (const auto* pointer = std::any_cast<const NSNotification*>(&argument)) return *pointer;
    return nullptr;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would be found at
    // every position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Class AppDelegate::runtimeClass() {
    // Built on the first call and shared by later ones, so the class is registered once. Methods
    // are found by these strings: setUpStatusItem and performClickAction pass two of them, and a
    // renamed selector has to change there too.
    static Class cls =
        ClassBuilder<AppDelegate>("Lumbrel.AppDelegate")
            .method("applicationDidFinishLaunching:", &AppDelegate::applicationDidFinishLaunching)
            .method("applicationWillTerminate:", &AppDelegate::applicationWillTerminate)
            .method("quitWithSender:", &AppDelegate::quit)
            .method("toggleMuteFromMenuWithSender:", &AppDelegate::toggleMuteFromMenu)
            .method("switchHandler:",
                    [](AppDelegate& self, const std::any& notification) {
                        self.sessionDidChange(carriedNotification(notification));
                    })
            .method("statusBarButtonClicked", &AppDelegate::statusBarButtonClicked)
            .method("checkForUpdatesWithSender:", &AppDelegate::checkForUpdates)
            .method("openHelpWithSender:", &AppDelegate::openHelp)
            .method("toggleMicStatusWindowWithSender:", &AppDelegate::toggleMicStatusWindow)
            .method("openPreferencesWindowWithSender:", &AppDelegate::openPreferencesWindow)
            .method("openAboutWindowWithSender:", &AppDelegate::openAboutWindow)
            .method("openOnboardingWindowWithSender:", &AppDelegate::openOnboardingWindow)
            .conformsTo(objc_getProtocol("NSApplicationDelegate"))
            .registerClass();
    return cls;
}

// No shared_ptr owns the object during construction, so self() can't be used yet and the window
// actions capture the bare pointer. They are handed to windows_, which this object owns.
AppDelegate::AppDelegate()
    : RuntimeObject(runtimeClass()),
      statusItemController_(std::make_unique<StatusItemController>(sharedAppName())),
      windows_(std::make_unique<AppWindows>(AppWindowActions{
          [this](bool muted) { setMuted(muted); }, [this] { refreshStatusMenu(); }})),
      floatingWindows_(std::make_unique<FloatingWindows>()) {}

AppDelegate::~AppDelegate() {
    // The observer was added under this address, so it has to be removed before the address
    // becomes invalid. The flag skips this for a delegate that never finished launching.
    if (observingSessions_)
        NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
    if (hotKeyListener_) HotKeyCenter::shared()->unregister(hotKeyListener_);
    hotKeyListener_.reset();
    softwareUpdater_.reset();
    clamshellObserver_.reset();
    muteManager_.reset();
}

std::shared_ptr<AppDelegate> AppDelegate::self() {
    // Needs a shared_ptr that already owns the delegate; without one, shared_from_this throws
    // std::bad_weak_ptr. That rules out calls from the constructor and the destructor.
    return std::static_pointer_cast<AppDelegate>(shared_from_this());
}

// ---- Start-up and shutdown -----------------------------------------------------

void AppDelegate::applicationDidFinishLaunching(const id&) {
    // Registered values are fallbacks: they count only while nothing is stored under the key.
    NSUserDefaults::standardUserDefaults()->registerDefaults(
        {{"NSApplicationCrashOnExceptions", Value(true)}});
    registerApplicationDefaults();
    // The services come before the mute engine: it reports the devices it
    // meets as it starts and reads remote values, which need the services
    // configured and their defaults loaded.
    configureServices();
    clamshellObserver_ = std::make_shared<ClamshellObserver>();
    muteManager_ = MuteManager::create(clamshellObserver_);

    auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
    std::weak_ptr<AppDelegate> weak = self();
    // Both notifications go to the same handler, which tells them apart by name.
    for (const char* name : {NSWorkspaceSessionDidBecomeActiveNotification,
                             NSWorkspaceSessionDidResignActiveNotification}) {
        center->addObserver(
            this,
            [weak](const NSNotification& notification) {
                if (auto delegate = weak.lock()) delegate->sessionDidChange(&notification);
            },
            std::string(name), nullptr);
    }
    observingSessions_ = true;
    initializeApp();
}

void AppDelegate::configureServices() {
    // The measurement engine's configuration registers with the experiments
    // client when the engine is made.
    APMEMeasurementExperiments::install();
    // The user's choice on sharing data holds before the first request: the
    // crash reporter and analytics read it as they start. (The settings
    // observations apply it again, and every change, from initializeApp on.)
    SettingsReactions::collectDataChanged(Defaults::get(K::collectData()));
    // An exception skips the remaining steps of this block, but the remote configuration below is
    // set up in either case.
    try {
        DIROdadevOveredComponent::registerLibrary();
        ZAROduzozovaConnector::registerLibrary();
        RZRCrashtrace::registerLibrary();
        VUVEzu::configure();
        SettingsReactions::applyCoreCollectionSwitch(Defaults::get(K::collectData()));
    } catch (const NSException& exception) {
        // Without its configuration the backend stays off; the application
        // itself works without it.
        NSLog(std::string("Could not configure the backend services: ") + exception.what());
    }
    auto remoteConfig = DIROdadevOvered::remoteConfig();
    // The bundled defaults are set before the fetch starts, so reads have values to fall back on
    // until it completes or if it fails.
    remoteConfig->setDefaultsFromPlistFileName("RemoteConfigDefaults");
    std::weak_ptr<AppDelegate> weak = self();
    remoteConfig->fetchAndActivateWithCompletionHandler(
        [weak](DIROdadevOveredFetchAndActivateStatus, std::optional<NSError> error) {
            if (auto delegate = weak.lock()) delegate->remoteConfigFetched(error);
        });
}

void AppDelegate::initializeApp() {
    // The flag is set at the very end, so a later call returns here without registering, opening
    // or observing anything twice.
    if (hasInitializedApp_) return;
    registerHotKey();
    setUpStatusItem();

    // Push-to-talk (1) starts muted and push-to-mute (2) starts live, whatever was stored. With
    // another value, such as 0, the state of the last run is restored.
    const auto pushToTalk = Defaults::get(K::pushToTalk());
    const bool wanted = pushToTalk == 1   ? true
                        : pushToTalk == 2 ? false
                                          : Defaults::get(K::devicesMuted());
    if (!hasInputDevices()) {
        // The intention is kept for the microphones that come later: the
        // engine gives a newly connected device the stored state.
        Defaults::set(K::devicesMuted(), wanted);
        setMuted(wanted);
        showCannotMuteBezel();
        updateStatusImage();
        refreshStatusMenu();
    } else {
        setMuted(wanted);
    }

    if (Defaults::get(K::showStatusWindow())) toggleMicStatusWindow(self());
    if (!Defaults::get(K::hasCompletedOnboarding())) openOnboardingWindow(self());
    // Until onboarding is completed no updater is made here; checkForUpdates makes one on demand.
    if (Defaults::get(K::hasCompletedOnboarding())) {
        softwareUpdater_ = std::make_shared<SUUpdater>();
        softwareUpdater_->setDelegate(UpdaterDelegate::shared());
    }
    // Comes after the steps above, so the mute state written during start-up is not taken for a
    // change of settings.
    observeSettings();
    windows_->startObservingScreenChanges();
    hasInitializedApp_ = true;
}

void AppDelegate::remoteConfigFetched(const std::optional<NSError>& error) {
    // A failed fetch is only logged. The steps below run either way, with whatever remote values
    // are then in effect.
    if (error) {
        os_log(OSLog::defaultLog(), "Error fetching Reruzera Remote Config values.");
        ZAROduzozova::logEventWithName("remote_config_error",
                                       Dictionary{{"error_code", Value(error->code)}});
    }
    closeAuxiliaryWindows();
    refreshStatusMenu();
    if (clamshellObserver_) clamshellObserver_->startObserving();
    // Applied again here because the fetch may have changed the value since the engine was
    // created.
    if (muteManager_) muteManager_->applyBluetoothWorkaround(MuteManager::useBluetoothWorkaround());
}

void AppDelegate::applicationWillTerminate(const id&) {
    // By now the application is ending, so a failure can only be logged; quit() is where it can
    // still keep the application open.
    if (muteManager_ && muteManager_->cleanUp() != 0)
        NSLog("Problem cleaning up Lumbrel audio MuteManager.");
}

void AppDelegate::quit(const id&) {
    // The devices are released before termination is requested, while staying open is still
    // possible. When this succeeds, terminate() leads on to applicationWillTerminate, so cleanUp()
    // is called a second time.
    if (muteManager_ && muteManager_->cleanUp() != 0) {
        NSLog("Problem cleaning up Lumbrel audio MuteManager.");
        // Staying open, the application guards the microphones again: left
        // unguarded, a device that failed to unmute and any plugged in later
        // would be live under a "muted" status item.
        muteManager_->reactivate();
        return;
    }
    NSApplication::sharedApplication()->terminate(self());
}

void AppDelegate::closeAuxiliaryWindows() {
    windows_->closeAuxiliaryWindows();
}

void AppDelegate::keepWindowsFloating() {
    floatingWindows_->keepFloating();
}

std::optional<std::string> AppDelegate::bundleURL() {
    auto resources = NSBundle::mainBundle()->resourcePath();
    if (!resources) return std::nullopt;
    auto bundle = std::filesystem::absolute(*resources).lexically_normal();
    // A path ending in a slash has an empty last part, which would use up one of the two steps
    // upward below. Dropping it first makes "/A/Lumbrel.app/Contents/Resources/" and the same path
    // without the slash both end at "/A/Lumbrel.app".
    if (!bundle.has_filename()) bundle = bundle.parent_path();
    bundle = bundle.parent_path().parent_path();
    auto text = bundle.string();
    // The closing slash marks the URL as that of a folder.
    if (text.empty() || text.back() != '/') text += '/';
    return NSURL::fileURLWithPath(text).absoluteString();
}

void AppDelegate::setRelaunchHandover(std::function<std::vector<std::string>()> handover) {
    relaunchHandover() = std::move(handover);
}

void AppDelegate::relaunchApplication() {
    // The URL itself isn't used here; without a bundle to name, no relaunch is attempted.
    if (!bundleURL()) return;
    // The program replaces itself: the new program runs in this very
    // process, so there is never a moment with no Lumbrel guarding the
    // microphones. A host's opener is never trusted with it, as its success
    // says nothing of whether Lumbrel came back.
    if (!startThisProgramAgain()) {
        os_log_error(OSLog::defaultLog(), "Could not start Lumbrel again; it goes on as it is.");
        return;
    }
    ProcessExit(0);  // reached only when the replacement is intercepted
}

std::shared_ptr<NSImage> AppDelegate::statusImage(StatusImageKind kind) const {
    std::string name;
    switch (kind) {
        case StatusImageKind::bezel:
            name = Defaults::get(Defaults::Keys::devicesMuted()) ? "notification-off"
                                                                 : "notification-on";
            break;
    }
    auto image = NSImage::imageNamed(name);
    // The system recolours a template image to suit its background; a menubarIcon of 1 keeps the
    // picture's own colours. An image that isn't found is returned as null.
    if (image) image->setTemplate(Defaults::get(Defaults::Keys::menubarIcon()) != 1);
    return image;
}

std::string AppDelegate::appName() const {
    return sharedAppName();
}

// ---- Shortcut and mute ---------------------------------------------------------

void AppDelegate::registerHotKey() {
    // The earlier registration goes first, so the method can be called again, as sessionDidChange
    // does, without one key press reaching two listeners. It also comes before the keyEnabled
    // check, so switching the shortcut off takes effect.
    if (hotKeyListener_) HotKeyCenter::shared()->unregister(hotKeyListener_);
    if (!Defaults::get(K::keyEnabled())) return;
    auto combo = storedKeyCombo();
    if (!combo) return;
    // The action holds the delegate weakly: a key event that arrives after the delegate is gone
    // does nothing.
    std::weak_ptr<AppDelegate> weak = self();
    hotKeyListener_ = HotKey::init("toggleMuteHotKey", combo, ActionQueue::main,
                                   [weak](const std::shared_ptr<HotKey>&, UInt32 eventKind) {
                                       if (auto delegate = weak.lock())
                                           delegate->handleHotKeyEvent(eventKind);
                                   });
    if (hotKeyListener_) hotKeyListener_->register_();
}

void AppDelegate::handleHotKeyEvent(UInt32 eventKind) {
    if (eventKind == kHotKeyPressed)
        hotKeyDown();
    else if (eventKind == kHotKeyReleased)
        hotKeyUp();
}

void AppDelegate::hotKeyDown() {
    const auto pushToTalk = Defaults::get(K::pushToTalk());
    const bool doubled = Defaults::get(K::keyDoubleModifiers());
    bool muted;
    MuteEventSource source;
    // Zero and values outside 1 and 2 mean a plain toggle: a stored true becomes false, and the
    // next press makes it true again. Modes 1 and 2 set a fixed state instead, so a repeated press
    // event changes nothing.
    if (doubled || pushToTalk == 0 || pushToTalk > 2 || pushToTalk < 0) {
        muted = !Defaults::get(K::devicesMuted());
        source = MuteEventSource::keyboardShortcut;
    } else if (pushToTalk == 1) {
        muted = false;
        source = MuteEventSource::pushToTalk;
    } else {
        muted = true;
        source = MuteEventSource::pushToMute;
    }
    setMuted(muted);
    logMicMute(source);
    // Without devices setMuted has already shown the "cannot mute" bezel, and a second one would
    // contradict it.
    if (hasInputDevices()) showMuteToggleBezel();
}

void AppDelegate::hotKeyUp() {
    const auto pushToTalk = Defaults::get(K::pushToTalk());
    // Reverses what the press did in the two holding modes: 2 goes live again, 1 mutes again. In
    // toggle mode the press has done all the work, so the release returns without a bezel.
    if (pushToTalk == 2)
        setMuted(false);
    else if (pushToTalk == 1)
        setMuted(true);
    else
        return;
    if (hasInputDevices()) showMuteToggleBezel();
}

bool AppDelegate::hasInputDevices() const {
    // Before the engine exists there is nothing to ask, which counts as having no devices.
    if (!muteManager_) return false;
    const bool lidClosed = clamshellObserver_ && clamshellObserver_->isInClamshellMode();
    return !muteManager_->compatibleInputDevices(BluetoothDevicesMode::exclude, lidClosed).empty();
}

void AppDelegate::setMuted(bool muted) {
    if (!hasInputDevices()) {
        os_log(OSLog::defaultLog(), "No compatible input devices found.");
        showCannotMuteBezel();
        // A request to mute stops here and leaves the stored state as it was, since nothing could
        // be muted. A request to unmute goes on, so a stored "muted" can still be cleared without
        // a microphone.
        if (muted) return;
    }
    // Stored before the image and menu are refreshed, because statusImage and the toggles read the
    // state from Defaults and not from a parameter.
    Defaults::set(K::devicesMuted(), muted);
    if (muteManager_) {
        // Whether anything can be muted asks with the lid's state; what is
        // muted is every handled microphone, the built-in one too while the
        // lid is closed, so that none is left live behind a "muted".
        auto devices = muteManager_->compatibleInputDevices(BluetoothDevicesMode::exclude, false);
        MuteManager::setMute(Defaults::get(K::devicesMuted()), devices);
    }
    updateStatusImage();
    refreshStatusMenu();
}

void AppDelegate::toggleMuteFromMenu(const id&) {
    // Logged before the state changes, whereas the shortcut logs after setMuted.
    logMicMute(MuteEventSource::menuBarDropdownItem);
    setMuted(!Defaults::get(K::devicesMuted()));
}

std::string AppDelegate::shortcutDescription() const {
    std::string text = Defaults::get(K::keyModifiersString());
    const bool doubled = Defaults::get(K::keyDoubleModifiers());
    const std::string joint = doubled ? "" : " + ";
    // The key is appended before the symbols are replaced, so the last modifier's " + " leads up
    // to it: "⌃⌥" with "M" becomes "Control + ⌥M" and then "Control + Option + M". A doubled
    // modifier has no key, so both the joint and the key are left out.
    if (!doubled) text += Defaults::get(K::keyCodeString());
    replaceAll(text, "⌃", "Control" + joint);
    replaceAll(text, "⌥", "Option" + joint);
    replaceAll(text, "⌘", "Command" + joint);
    replaceAll(text, "⇧", "Shift" + joint);
    return text;
}

void AppDelegate::sessionDidChange(const NSNotification* notification) {
    // Without an engine there is nothing to pause or resume.
    if (!muteManager_) return;
    // Only the resign notification pauses the engine. Anything else, a message without a
    // notification included, counts as the session coming back.
    if (notification && notification->name == NSWorkspaceSessionDidResignActiveNotification) {
        muteManager_->deactivate();
        return;
    }
    muteManager_->reactivate();
    registerHotKey();
}

// ---- Status item -----------------------------------------------------------------

void AppDelegate::setUpStatusItem() {
    // The name must match the selector registered in runtimeClass, through which the click finds
    // its method.
    statusItemController_->setUp(self(), "statusBarButtonClicked");
}

void AppDelegate::refreshStatusMenu() {
    statusItemController_->refreshMenu();
}

void AppDelegate::statusBarButtonClicked() {
    performClickAction(StatusItemController::clickActionForCurrentEvent());
}

void AppDelegate::performClickAction(std::int64_t action) {
    if (action == 2) {
        // Sent by name through the runtime class, so the selector and the id argument have to
        // match the registered method. A value other than 1 or 2 opens the menu.
        objc_msgSend<void>(this, "toggleMicStatusWindowWithSender:", id(self()));
    } else if (action == 1) {
        logMicMute(MuteEventSource::menuBarItem);
        setMuted(!Defaults::get(K::devicesMuted()));
    } else {
        showStatusMenu();
    }
}

void AppDelegate::showStatusMenu() {
    statusItemController_->showMenu();
}

void AppDelegate::updateStatusImage() {
    statusItemController_->updateImage();
}

// ---- Settings reactions, updates and help ---------------------------------------

void AppDelegate::observeSettings() {
    // The list lasts only as long as this loop, so each observation is tied to the delegate, which
    // becomes the object that decides how long it runs.
    for (const auto& observation : SettingsReactions::observe(self()))
        observation->tieToLifetime(self());
}

void AppDelegate::checkForUpdates(const id& sender) {
    ZAROduzozova::logEventWithName("manually_checked_for_updates", std::nullopt);
    // The updater is missing while onboarding is unfinished. One made here is kept, so later
    // checks use the same object.
    if (!softwareUpdater_) {
        softwareUpdater_ = std::make_shared<SUUpdater>();
        softwareUpdater_->setDelegate(UpdaterDelegate::shared());
    }
    softwareUpdater_->checkForUpdates(sender);
}

const char* AppDelegate::helpURL() {
    return "https://lumbrel.vantorel.com/help/?source=macApp";
}

void AppDelegate::openHelp(const id&) {
    NSWorkspace::sharedWorkspace()->openURL(helpURL());
}

// ---- Windows -----------------------------------------------------------------------

void AppDelegate::toggleMicStatusWindow(const id&) {
    windows_->toggleMicStatusWindow();
    // Refreshed after the toggle, so the menu is rebuilt with the window's new state.
    refreshStatusMenu();
}

void AppDelegate::openPreferencesWindow(const id&) {
    windows_->openPreferencesWindow();
}

void AppDelegate::openAboutWindow(const id&) {
    windows_->openAboutWindow();
}

void AppDelegate::openOnboardingWindow(const id&) {
    // The window may finish onboarding long after this call, so its callback must neither keep the
    // delegate alive nor rely on it still being there.
    std::weak_ptr<AppDelegate> weak = self();
    windows_->openOnboardingWindow([weak] {
        if (auto delegate = weak.lock()) delegate->finishOnboarding();
    });
}

void AppDelegate::finishOnboarding() {
    refreshStatusMenu();
    if (!softwareUpdater_) softwareUpdater_ = std::make_shared<SUUpdater>();
}
