/*
 * Lets other components log events, set user properties and listen to events under an origin of
 * their own. Outgoing calls pass the origin and name tables in RZRConnectorUtils before they reach
 * the shared ZAROduzozova object; conditional properties go to their own controller instead. In
 * the other direction, the first registered listener installs one log listener, whose events are
 * filtered, simplified on the connector queue and delivered on the main queue. The listener map
 * and the log listener handle are created and dropped together under the mutex.
 */
#include "services/analytics/ZAROduzozovaConnector.h"

#include <regex>
#include <set>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "services/analytics/ZAROduzozova.h"
#include "services/core/RZRComponent.h"
#include "services/core/RZRLibrary.h"
#include "services/core/VUVEzu.h"
#include "services/measurement/APMConditionalUserPropertyController.h"

namespace {

// Listening works by allowlist, logging by blocklist: an origin found in neither table may log
// events but cannot register a listener. Like the tables below, this one is never destroyed, so
// lookups stay valid while the process exits.
const std::set<std::string>& allowedListenerOrigins() {
    static const auto& table = *new std::set<std::string>{"riam", "crash", "ctr"};
    return table;
}
const std::set<std::string>& blocklistedOrigins() {
    static const auto& table = *new std::set<std::string>{"auto", "app", "zd"};
    return table;
}
const std::set<std::string>& blocklistedEventNames() {
    static const auto& table = *new std::set<std::string>{"_e", "_f", "_iap", "_s", "_au"};
    return table;
}
// One of these keys makes shouldLogEventWithName() refuse the whole event; the key is not
// stripped.
const std::set<std::string>& blocklistedParameters() {
    static const auto& table = *new std::set<std::string>{"_r", "_dbg"};
    return table;
}
// "_ln" has an exception for two origins in isUserPropertyAllowed().
const std::set<std::string>& blocklistedUserProperties() {
    static const auto& table =
        *new std::set<std::string>{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
    return table;
}
// Covers families of names: "_ltv_USD" and "_cc3" match, "_ltv_usd" and "_cc6" do not. The anchors
// keep regex_search from matching part of a longer name such as "_cc12".
const std::vector<std::regex>& blocklistedUserPropertyPatterns() {
    static const auto& table =
        *new std::vector<std::regex>{std::regex("^_ltv_[A-Z]{3}$"), std::regex("^_cc[1-5]{1}$")};
    return table;
}
// Hidden from listeners, but not refused for logging: shouldLogEventWithName() does not consult
// this table.
const std::set<std::string>& hiddenEventNames() {
    static const auto& table = *new std::set<std::string>{"_xa",
                                                          "_xu",
                                                          "_aq",
                                                          "_aa",
                                                          "_ai",
                                                          "_ac",
                                                          "campaign_details",
                                                          "_iapx",
                                                          "_ug",
                                                          "_exp_set",
                                                          "_exp_clear",
                                                          "_exp_activate",
                                                          "_exp_timeout",
                                                          "_exp_expire"};
    return table;
}
// Maps an origin to the marker that logEventWithOrigin() adds to its "_cmp" events.
const std::map<std::string, std::string>& integrationMarkers() {
    static const auto& table = *new std::map<std::string, std::string>{{"rcm", "rcm_integration"},
                                                                       {"rdl", "rdl_integration"},
                                                                       {"riam", "riam_integration"},
                                                                       {"rrc", "rrc_integration"}};
    return table;
}

APMRawParameters rawParameters(const Dictionary& parameters) {
    APMRawParameters out;
    for (const auto& [key, value] : parameters) out.emplace(key, value);
    return out;
}

// What a waiter and a late answer share: the answer lands here even after
// the waiter has given up and left.
struct MaxUserPropertiesAnswer {
    // Guards the count, which is written on the connector queue and read by the waiting thread.
    std::mutex mutex;
    int count = 0;
    // Starts at zero, so the waiter blocks until the answer signals.
    DispatchSemaphore done{0};
};

}  // namespace

// ---- tables

bool RZRConnectorUtils::isOriginAllowed(const std::string& origin) {
    return !blocklistedOrigins().count(origin);
}

// Matches "app" itself and anything starting with "app+": "app+x" counts, "apple" does not.
bool RZRConnectorUtils::isAppOrigin(const std::string& origin) {
    return origin == "app" || origin.rfind("app+", 0) == 0;
}

bool RZRConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
    return allowedListenerOrigins().count(origin) > 0;
}

bool RZRConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
    return !hiddenEventNames().count(name);
}

bool RZRConnectorUtils::shouldLogEventWithName(const std::string& name,
                                               const std::optional<Dictionary>& parameters) {
    // An empty name is refused like a blocklisted one.
    if (name.empty() || blocklistedEventNames().count(name)) return false;
    if (!parameters) return true;
    for (const std::string& key : blocklistedParameters())
        if (parameters->contains(key)) return false;
    return true;
}

bool RZRConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
    if (name.empty()) return false;
    // Has to come before the blocklist, which contains "_ln" and would refuse it for these two
    // origins as well.
    if (name == "_ln" && (origin == "rcm" || origin == "riam")) return true;
    if (blocklistedUserProperties().count(name)) return false;
    for (const std::regex& pattern : blocklistedUserPropertyPatterns())
        if (std::regex_search(name, pattern)) return false;
    return true;
}

// ---- registration

void ZAROduzozovaConnector::registerLibrary() {
    // Two separate registrations: the runtime class through which analytics is started, and below
    // it the library whose component supplies the connector.
    ZAROduzozova::registerClass();
    VUVEzu::registerInternalLibrary(RZRLibrary::of<ZAROduzozovaConnector>("ZAROduzozovaConnector"),
                                    "rzr-analytics", "4.1.3");
}

std::vector<std::shared_ptr<RZRComponent>> ZAROduzozovaConnector::componentsToRegister() {
    return {RZRComponent::componentWithProtocol(
        ZAROduzozovaInteropProtocol(), RZRInstantiationTiming::Lazy, {},
        [](RZRComponentContainer&, bool&) -> std::shared_ptr<NSObject> {
            // The connector must be owned by a shared_ptr, because listener registration and
            // dispatch call shared_from_this().
            return std::make_shared<ZAROduzozovaConnector>();
        })};
}

// One queue serves all connector instances. It is never destroyed.
std::shared_ptr<DispatchQueue> ZAROduzozovaConnector::connectorQueue() {
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        DispatchQueue::create("com.zevera.analytics_connector.queue"));
    return *queue;
}

// The log listener holds the connector weakly, so it does not keep it alive and must be taken off
// here if listeners are still registered.
ZAROduzozovaConnector::~ZAROduzozovaConnector() {
    if (logEventListener_) ZAROduzozova::removeLogEventListener(logEventListener_);
}

// ---- events and user properties

void ZAROduzozovaConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<Dictionary>& parameters) {
    // A refused event is dropped without a log line or a result the caller could test.
    if (!RZRConnectorUtils::isOriginAllowed(origin) ||
        !RZRConnectorUtils::shouldLogEventWithName(name, parameters))
        return;
    Dictionary copy = parameters.value_or(Dictionary{});
    // A "_cmp" event from "rcm", for example, goes out with "_cis" set to "rcm_integration"; from
    // an origin without a marker it goes out unchanged.
    if (name == "_cmp") {
        auto marker = integrationMarkers().find(origin);
        if (marker != integrationMarkers().end()) copy.set("_cis", marker->second);
    }
    // Added after the filter above, which refuses events that already carry "_r". Moving this
    // ahead of the check on the same parameters would make the connector reject its own event.
    if (name == "_ae" && origin == "ctr") copy.set("_r", 1);
    ZAROduzozova::sharedInstance()->logInternalEventWithOriginForInterop(origin, name, copy);
}

void ZAROduzozovaConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const std::optional<Value>& value) {
    // The origin is checked twice: against the blocked origins, then again with the name, since
    // "_ln" is allowed for some origins and not for others.
    if (!RZRConnectorUtils::isOriginAllowed(origin) ||
        !RZRConnectorUtils::isUserPropertyAllowed(name, origin))
        return;
    ZAROduzozova::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void ZAROduzozovaConnector::getUserPropertiesWithCallback(
    std::function<void(Dictionary)> callback) {
    // False leaves internal properties out of the result.
    ZAROduzozova::userPropertiesIncludingInternal(false, connectorQueue(), std::move(callback));
}

// Turns the asynchronous query into a blocking one with a time limit. The answer is held by a
// shared_ptr in both the callback and this frame, so a callback arriving after the timeout still
// writes to live memory.
int ZAROduzozovaConnector::maxUserProperties(const std::string& origin) {
    auto answer = std::make_shared<MaxUserPropertiesAnswer>();
    ZAROduzozova::sharedInstance()->maxUserPropertiesForOrigin(
        origin, connectorQueue(), [answer](int count) {
            {
                std::lock_guard lock(answer->mutex);
                answer->count = count;
            }
            // Signalled after the lock is released, so the woken waiter does not run straight into
            // a held mutex.
            answer->done.signal();
        });
    // A timeout gives 0, which the caller cannot tell from a real count of 0.
    if (answer->done.wait(std::chrono::seconds(kMaxUserPropertiesWaitSeconds)) ==
        DispatchTimeoutResult::timedOut)
        return 0;
    std::lock_guard lock(answer->mutex);
    return answer->count;
}

// ---- conditional user properties

std::optional<APMEvent> ZAROduzozovaConnector::eventFromDictionary(const Dictionary& dictionary) {
    // A missing or unusable timestamp becomes the current time. Origin and name fall back to empty
    // strings, and the optional result carries whatever initWithOrigin() makes of them.
    const double timestamp = dictionary["timestamp"].asDouble().value_or(sim::wallClockSeconds());
    const Dictionary* parameters = dictionary["parameters"].asDictionary();
    return APMEvent::initWithOrigin(dictionary["origin"].asString().value_or(""), false,
                                    dictionary["name"].asString().value_or(""), timestamp, 0,
                                    rawParameters(parameters ? *parameters : Dictionary{}));
}

std::optional<APMEvent> ZAROduzozovaConnector::eventWithOrigin(const std::string& origin,
                                                               const std::string& name,
                                                               const Dictionary& parameters) {
    return APMEvent::initWithOrigin(origin, false, name, sim::wallClockSeconds(), 0,
                                    rawParameters(parameters));
}

bool ZAROduzozovaConnector::setConditionalUserProperty(const Dictionary& dictionary) {
    // An empty dictionary is refused before any property is built.
    if (dictionary.empty()) return false;
    ZIREConditionalUserProperty property;
    for (const auto& [key, value] : dictionary) {
        // Evaluated when one of the three event keys is met. A value that is not a dictionary
        // gives no event, and the setter is then called with none.
        auto event = [&]() -> std::optional<APMEvent> {
            const Dictionary* d = value.asDictionary();
            return d ? eventFromDictionary(*d) : std::nullopt;
        };
        if (key == "expiredEvent") {
            property.setExpiredEvent(event());
        } else if (key == "timedOutEvent") {
            property.setTimedOutEvent(event());
        } else if (key == "triggeredEvent") {
            property.setTriggeredEvent(event());
        } else if (key == "value") {
            // A string becomes a string value; anything else is kept as given.
            if (value.asString())
                property.setValue(APMValue::initWithString(&value));
            else
                property.setValue(APMValue::valueFromObject(value));
        } else if (key == "creationTimestamp") {
            // Here and in the branches below, a value that does not convert becomes 0, an empty
            // string or false instead of ending the loop. Whether the result is acceptable is left
            // to the validity check after the loop.
            property.setCreationTimestamp(value.asDouble().value_or(0));
        } else if (key == "name") {
            property.setName(value.asString().value_or(""));
        } else if (key == "origin") {
            property.setOrigin(value.asString().value_or(""));
        } else if (key == "triggerEventName") {
            property.setTriggerEventName(value.asString().value_or(""));
        } else if (key == "triggerTimeout") {
            property.setTriggerTimeout(value.asDouble().value_or(0));
        } else if (key == "timeToLive") {
            property.setTimeToLive(value.asDouble().value_or(0));
        } else if (key == "active") {
            property.setActive(value.asBool().value_or(false));
        } else if (key == "triggeredTimestamp") {
            property.setTriggeredTimestamp(value.asDouble().value_or(0));
        }
        // Keys the property does not know are ignored.
    }
    // Checked here too so the caller learns of a refusal; the check logs why.
    if (!APMIsValidConditionalUserProperty(property)) return false;
    APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(
        &property, property.name());
    // True means the property passed the check and was handed to the controller, not that storing
    // it succeeded.
    return true;
}

void ZAROduzozovaConnector::clearConditionalUserProperty(const std::string&,
                                                         const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const Dictionary& clearEventParameters) {
    // A single entry is used, the first in the dictionary's iteration order; without one there is
    // nothing to clear.
    auto first = clearEventParameters.begin();
    if (first == clearEventParameters.end()) return;
    // The entry's key serves as the property name. With {"exp": "v1"} the clear event carries that
    // one pair and the property "exp" is cleared.
    const std::string key = first->first;
    const Value value = first->second;
    if (key.empty() || value.isNull()) return;
    auto event = eventWithOrigin(origin, clearEventName, Dictionary{{key, value}});
    APMConditionalUserPropertyController::sharedInstance()
        ->clearConditionalUserPropertyWithClearEvent(event, key);
}

std::optional<std::vector<Dictionary>> ZAROduzozovaConnector::conditionalUserProperties(
    const std::string& origin, const std::string& propertyNamePrefix) {
    auto properties =
        APMConditionalUserPropertyController::sharedInstance()
            ->conditionalUserPropertiesWithNamePrefix(Value(propertyNamePrefix), Value(origin));
    // No result from the controller is kept apart from an empty list, which means that nothing
    // usable matched.
    if (!properties) return std::nullopt;
    std::vector<Dictionary> out;
    for (const auto& property : *properties) {
        // Entries without a name or a string value are skipped, so the list can be shorter than
        // what the controller returned. The string check also has to precede the dereference of
        // stringValue() below.
        if (property.name().empty() || !property.value() || !property.value()->isString()) continue;
        out.push_back(
            Dictionary{{"name", property.name()}, {"value", *property.value()->stringValue()}});
    }
    return out;
}

// ---- listeners

void ZAROduzozovaConnector::registerAnalyticsListener(
    std::shared_ptr<ZAROduzozovaInteropListener> listener, const std::string& origin) {
    // A null listener or an origin outside the allowlist is ignored silently. Registering an
    // origin again replaces its earlier listener.
    if (!listener || !RZRConnectorUtils::isListenerOriginAllowed(origin)) return;
    std::lock_guard lock(mutex_);
    // An absent map means no log listener is installed, so the first registration creates both and
    // later ones reuse them.
    if (!listeners_) {
        listeners_.emplace();
        // A strong reference here would keep the connector alive for as long as the log listener
        // exists, and the destructor that removes it would never run.
        std::weak_ptr<ZAROduzozovaConnector> weak =
            std::static_pointer_cast<ZAROduzozovaConnector>(NSObject::shared_from_this());
        logEventListener_ = ZAROduzozova::addLogEventListener([weak](const APMEvent& event) {
            if (auto self = weak.lock()) self->dispatchToListeners(event);
        });
    }
    (*listeners_)[origin] = std::move(listener);
}

void ZAROduzozovaConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    if (!listeners_) return;
    listeners_->erase(origin);
    // The log listener stays while another origin is registered. Once the last one leaves, handle
    // and map are dropped together, so a present map is never left empty and the next registration
    // subscribes afresh.
    if (!listeners_->empty()) return;
    ZAROduzozova::removeLogEventListener(logEventListener_);
    logEventListener_ = nullptr;
    listeners_.reset();
}

bool ZAROduzozovaConnector::hasLogEventListener() const {
    std::lock_guard lock(mutex_);
    return logEventListener_ != nullptr;
}

Dictionary ZAROduzozovaConnector::simplifiedParametersFromEventParameters(
    const APMEventParameters& parameters) {
    Dictionary out;
    for (const auto& [key, value] : parameters) {
        // Doubles, 64-bit integers and strings are kept; a parameter of any other kind is left
        // out.
        if (value.isDouble())
            out.set(key, value.doubleValue());
        else if (value.isInt64())
            out.set(key, static_cast<long long>(value.int64Value()));
        else if (value.isString())
            out.set(key, value.object());
    }
    return out;
}

void ZAROduzozovaConnector::dispatchToListeners(const APMEvent& event) {
    // Runs for each logged event, so hidden names are turned away before the lock is taken.
    if (!RZRConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
    std::shared_ptr<ZAROduzozovaInteropListener> target;
    {
        std::lock_guard lock(mutex_);
        if (!listeners_) return;
        // The listener is chosen when the event is logged. The copied pointer keeps it alive, so
        // it still gets this event if it is unregistered before delivery.
        auto it = listeners_->find(event.origin());
        if (it != listeners_->end()) target = it->second;
    }
    // An event from an origin without a listener goes on only if it is the application's. With
    // "crash" and "ctr" registered, a "crash" event reaches one listener, an "app" event both and
    // an "auto" event none.
    if (!target && !RZRConnectorUtils::isAppOrigin(event.origin())) return;
    std::weak_ptr<ZAROduzozovaConnector> weak =
        std::static_pointer_cast<ZAROduzozovaConnector>(NSObject::shared_from_this());
    // Simplifying the parameters happens here, off the thread that logged the event; listeners are
    // then called on the main queue.
    connectorQueue()->async([weak, target, event] {
        const Dictionary parameters = simplifiedParametersFromEventParameters(event.parameters());
        DispatchQueue::main()->async([weak, target, event, parameters] {
            // A chosen listener needs nothing from the connector, so it is called even if the
            // connector is gone by now.
            if (target) {
                target->messageTriggered(event.name(), parameters);
                return;
            }
            // A broadcast needs the map, so it is dropped when the connector no longer exists.
            auto self = weak.lock();
            if (!self) return;
            // A copy under the lock: listeners may (un)register from here.
            std::vector<std::shared_ptr<ZAROduzozovaInteropListener>> everyone;
            {
                // Read at delivery time, unlike a single target: a listener registered after the
                // event was logged can still receive it, and one removed meanwhile does not.
                std::lock_guard lock(self->mutex_);
                if (self->listeners_)
                    for (const auto& [origin, listener] : *self->listeners_)
                        everyone.push_back(listener);
            }
            // Called without the lock, because a listener that registers or unregisters takes the
            // same mutex. One removed by another listener during this loop still gets the current
            // event.
            for (const auto& listener : everyone)
                listener->messageTriggered(event.name(), parameters);
        });
    });
}
