/*
 * Connects stored settings to their effects: observe() subscribes to the keys, and each change
 * runs a reaction that updates the app, the login item or the analytics and crash services.
 * Reactions that need the AppDelegate reach it through a weak pointer, so the subscriptions don't
 * keep it alive. Several reactions compare old and new values first, so a call that brings no
 * change has no effect and logs no event. The push-to-talk reaction also keeps state in the
 * settings, saving the mute state on entry to restore when the mode is turned off.
 */
#include "app/ui/SettingsReactions.h"

#include "app/mute/ClamshellObserver.h"
#include "app/mute/MuteManager.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/LoginItem.h"
#include "services/analytics/ZAROduzozova.h"
#include "services/core/VUVEzu.h"
#include "services/crash/RZRCrashtrace.h"

namespace SettingsReactions {
namespace {

using K = Defaults::Keys;

void logEvent(const std::string& name, const std::string& parameter, const std::string& value) {
    ZAROduzozova::logEventWithName(name, Dictionary{{parameter, Value(value)}});
}

std::string onOff(bool value) {
    return value ? "On" : "Off";
}

// T must be spelled out at the call, because a lambda can't be deduced into the std::function
// parameter.
template <class T>
std::function<void(const Defaults::KeyChange<T>&)> withDelegate(
    const std::weak_ptr<AppDelegate>& weak,
    std::function<void(AppDelegate&, const Defaults::KeyChange<T>&)> handler) {
    // Locking holds the delegate alive while the handler runs; once it is gone, the change is
    // dropped silently.
    return [weak, handler](const Defaults::KeyChange<T>& change) {
        if (auto delegate = weak.lock()) handler(*delegate, change);
    };
}

}  // namespace

std::vector<std::shared_ptr<Defaults::DefaultsObservation>> observe(
    const std::shared_ptr<AppDelegate>& delegate) {
    std::weak_ptr<AppDelegate> weak = delegate;
    // Ignores the change itself, so one generic lambda serves the bool and the integer keys, and
    // each call registers the hot key again from scratch.
    auto registerHotKey = [](AppDelegate& d, const auto&) { d.registerHotKey(); };
    // Shared rather than captured by value: the callback outlives this function and must see the
    // flag turn false below, or later calls would still count as initial.
    auto registering = std::make_shared<bool>(true);

    std::vector<std::shared_ptr<Defaults::DefaultsObservation>> observations;
    observations.push_back(Defaults::observe<bool>(K::collectData(), [weak](const auto& change) {
        // The switches are set before the reports below, so those are made with collection already
        // on. There is no old/new comparison, so a call with an unchanged value applies the
        // setting again.
        collectDataChanged(change.newValue);
        // Devices and displays met before the user allowed it are reported
        // now, once each.
        if (auto delegate = weak.lock(); delegate && change.newValue) {
            if (auto engine = delegate->muteManager()) engine->reportAllInputDevices();
            if (auto observer = delegate->clamshellObserver()) observer->reportAllScreens();
        }
    }));
    observations.push_back(Defaults::observe<bool>(
        K::startOnLogin(),
        [registering](const auto& change) { startOnLoginChanged(change, *registering); }));
    *registering = false;
    observations.push_back(
        Defaults::observe<bool>(K::keyEnabled(), withDelegate<bool>(weak, registerHotKey)));
    observations.push_back(Defaults::observe<std::int64_t>(
        K::keyCode(), withDelegate<std::int64_t>(weak, registerHotKey)));
    observations.push_back(Defaults::observe<std::int64_t>(
        K::keyModifiers(), withDelegate<std::int64_t>(weak, registerHotKey)));
    observations.push_back(Defaults::observe<bool>(
        K::rightClickShowsMenu(), [](const auto& change) { rightClickShowsMenuChanged(change); }));
    observations.push_back(Defaults::observe<std::int64_t>(
        K::menubarIcon(), withDelegate<std::int64_t>(weak, menubarIconChanged)));
    observations.push_back(Defaults::observe<bool>(
        K::muteNotifications(), [](const auto& change) { muteNotificationsChanged(change); }));
    observations.push_back(Defaults::observe<std::int64_t>(
        K::pushToTalk(), withDelegate<std::int64_t>(weak, pushToTalkChanged)));
    return observations;
}

void collectDataChanged(bool enabled) {
    ZAROduzozova::setAnalyticsCollectionEnabled(enabled);
    RZRCrashtrace::applyCollectionSetting(enabled);
    applyCoreCollectionSwitch(enabled);
}

void applyCoreCollectionSwitch(bool enabled) {
    // The core's switch, on unless set, gates its own diagnostics.
    if (auto app = VUVEzu::defaultApp()) app->setDataCollectionDefaultEnabled(enabled);
}

// From false to true registers and logs "On". True to true registers without an event during
// registration, and does nothing afterwards.
void startOnLoginChanged(const Defaults::KeyChange<bool>& change, bool initial) {
    if (change.newValue != change.oldValue) {
        setLaunchAtLogin(change.newValue);
        logEvent("changed_start_on_login", "mode", onOff(change.newValue));
    } else if (initial) {
        // On a fresh install the setting says "start at login" without ever
        // having been written; register accordingly, without an event.
        setLaunchAtLogin(change.newValue);
    }
}

void rightClickShowsMenuChanged(const Defaults::KeyChange<bool>& change) {
    if (change.newValue == change.oldValue) return;
    // One setting drives both click actions, so they are derived and stored as a pair.
    auto actions = clickActionsFor(change.newValue);
    Defaults::set(K::leftClickAction(), rawValue(actions.left));
    Defaults::set(K::rightClickAction(), rawValue(actions.right));
    logEvent("changed_right_click", "action", change.newValue ? "Show Menu" : "Toggle Mute");
}

void menubarIconChanged(AppDelegate& delegate, const Defaults::KeyChange<std::int64_t>& change) {
    if (change.newValue == change.oldValue) return;
    delegate.updateStatusImage();
    logEvent("changed_menubar_icon", "iconName", change.newValue == 0 ? "Monochrome" : "Colour");
}

void muteNotificationsChanged(const Defaults::KeyChange<bool>& change) {
    if (change.newValue == change.oldValue) return;
    logEvent("changed_notifications", "mode", onOff(change.newValue));
}

// For example, going from 0 to 1 while unmuted saves false and mutes; going back to 0 finds false
// saved against a muted state and unmutes.
void pushToTalkChanged(AppDelegate& delegate, const Defaults::KeyChange<std::int64_t>& change) {
    if (change.newValue == change.oldValue) return;
    std::string mode;
    switch (change.newValue) {
        case 0:
            if (Defaults::get(K::originalMuteValue()) != Defaults::get(K::devicesMuted()))
                delegate.setMuted(Defaults::get(K::originalMuteValue()));
            mode = "off";
            break;
        case 1:
            // Must come before setMuted, or the forced state could be saved in place of the user's
            // own.
            Defaults::set(K::originalMuteValue(), Defaults::get(K::devicesMuted()));
            delegate.setMuted(true);
            mode = "hold-to-talk";
            break;
        case 2:
            Defaults::set(K::originalMuteValue(), Defaults::get(K::devicesMuted()));
            delegate.setMuted(false);
            mode = "hold-to-mute";
            break;
        default:
            // An unknown mode leaves the mute state and the saved value alone, but is still
            // logged.
            mode = "[Invalid]";
            break;
    }
    logEvent("changed_push_to_talk", "mode", mode);
}

}  // namespace SettingsReactions
