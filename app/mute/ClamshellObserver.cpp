/*
 * Infers a closed lid from the attached screens: a MacBook counts as closed when none of them has
 * a name in the remote list "builtInDisplayNames". startObserving registers for screen-parameter
 * changes and evaluates once; after that each change runs updateClamshellState, which passes the
 * screens through inspectScreen to be matched and reported. A closed result queues a task that
 * asks the current engine to select its input device again.
 */
#include "app/mute/ClamshellObserver.h"

#include "app/mute/MuteEngineHost.h"
#include "app/mute/MuteManager.h"
#include "app/mute/RemoteValues.h"
#include "app/mute/StoredShortcut.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/NSScreen.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/analytics/ZAROduzozova.h"

ClamshellObserver::ClamshellObserver() {
    // The leading :: is needed because the plain name would find the class's own accessor.
    auto model = ::macModelName();
    // With start position 0, rfind can match only at the beginning: "MacBookPro18,1" gives 0,
    // "Macmini9,1" gives npos. An unknown model counts as no laptop.
    hasClamshellMode_ = model && model->rfind("MacBook", 0) == 0;
    macModelName_ = ::macModelName();
}

ClamshellObserver::~ClamshellObserver() {
    // The handler holds the observer weakly; the registration itself would
    // otherwise outlive it in the centre.
    if (observer_) NSNotificationCenter::defaultCenter()->removeObserver(observer_);
}

bool ClamshellObserver::canAccessMicInClamshellMode() const {
    auto models = remotevalues::array("macsThatCanAccessMicInClamshellMode");
    return macModelName_ && remotevalues::containsString(models, *macModelName_);
}

void ClamshellObserver::startObserving() {
    if (!hasClamshellMode_ || canAccessMicInClamshellMode()) return;
    auto center = NSNotificationCenter::defaultCenter();
    if (observer_) center->removeObserver(observer_);
    // shared_from_this requires that a shared_ptr already owns the observer, so this cannot run
    // from the constructor.
    std::weak_ptr<ClamshellObserver> weak =
        std::static_pointer_cast<ClamshellObserver>(shared_from_this());
    observer_ =
        center->addObserverForName(NSApplicationDidChangeScreenParametersNotification, nullptr,
                                   DispatchQueue::main(), [weak](const NSNotification&) {
                                       if (auto self = weak.lock()) self->updateClamshellState();
                                   });
    // Notifications tell only of later changes, so the present arrangement is evaluated here.
    updateClamshellState();
}

void ClamshellObserver::updateClamshellState() {
    if (canAccessMicInClamshellMode()) {
        isInClamshellMode_ = false;
        return;
    }
    bool foundBuiltIn = false;
    auto screens = NSScreen::screens();
    // The loop does not stop at the built-in screen, because inspecting a screen also reports its
    // name.
    for (const auto& screen : screens) inspectScreen(*screen, foundBuiltIn);
    isInClamshellMode_ = hasClamshellMode_ && (screens.empty() || !foundBuiltIn);
    if (isInClamshellMode_) {
        // The host and engine are looked up when the task runs, by which time isInClamshellMode_
        // is already set. The task is queued on each evaluation that finds the lid closed, not
        // just on a change.
        DispatchQueue::main()->async([] {
            auto host = MuteEngineHost::current();
            if (!host) return;
            if (auto engine = host->muteManager()) engine->selectPreferredInputDevice();
        });
    }
}

void ClamshellObserver::inspectScreen(const NSScreen& screen, bool& foundBuiltIn) {
    const auto& name = screen.localizedName();
    bool builtIn = remotevalues::containsString(remotevalues::array("builtInDisplayNames"), name);
    reportScreen(name);
    // Only ever set to true, so an external screen that follows the built-in one cannot undo the
    // match.
    if (builtIn) foundBuiltIn = true;
}

void ClamshellObserver::reportScreen(const std::string& name) {
    // Analytics drops events until the user allows data collection; a name
    // remembered then would never be reported. Allowing it reports them all.
    if (!Defaults::get(Defaults::Keys::collectData())) return;
    auto reported = Defaults::get(Defaults::Keys::displaysSentToAnalytics());
    if (std::find(reported.begin(), reported.end(), name) != reported.end()) return;
    reported.push_back(name);
    Defaults::set(Defaults::Keys::displaysSentToAnalytics(), reported);
    ZAROduzozova::logEventWithName("display_encountered", Dictionary{{"name", name}});
}

void ClamshellObserver::reportAllScreens() {
    if (!isObserving() || canAccessMicInClamshellMode()) return;
    for (const auto& screen : NSScreen::screens()) reportScreen(screen->localizedName());
}
