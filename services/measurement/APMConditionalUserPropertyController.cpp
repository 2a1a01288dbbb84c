/*
 * Keeps stored conditional user properties in step with the user attributes they set. Set and
 * clear requests are checked on the caller's thread and posted to the engine's worker queue, where
 * each does its reading and writing in one database transaction. Events that result are gathered
 * inside the transaction and leave it only after a commit: those of newly triggered properties are
 * returned to the caller of processEventOnWorkerQueue, the others are written through the engine.
 * The engine is held weakly and looked up again by each method, so work that finds it gone is
 * dropped.
 */
#include "services/measurement/APMConditionalUserPropertyController.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMMonitor.h"

namespace {

constexpr double kListingTimeoutSeconds = 30;

Value describeError(const NSError& error) {
    return Value(error.localizedDescription());
}

// The event a property's owner attached, logged under the property's origin.
std::optional<APMEvent> producedEvent(const APMEvent& attached, const std::string& origin,
                                      double timestamp) {
    // Only the name and parameters are taken from the attached event. Origin and time come from
    // the arguments, so an origin or timestamp the owner gave it is not used. The result can be
    // nullopt, which callers treat as nothing to log.
    APMRawParameters parameters;
    for (const auto& [name, value] : attached.parameters()) parameters.emplace(name, value);
    return APMEvent::initWithOrigin(origin, false, attached.name(), timestamp, 0, parameters);
}

// Handed from the worker block to a waiting caller; outlives either.
struct ListingResult {
    // Guards `properties` and `error`. Both keep their defaults when the engine is gone, disabled
    // or without a database, so the caller then sees nullopt and no error.
    std::mutex mutex;
    std::optional<std::vector<APMConditionalUserProperty>> properties;
    NSError error;
    DispatchSemaphore done{0};
};

}  // namespace

// Created on the first call and without an engine. Until setEngine supplies one, valid requests
// are dropped silently and listings give nullopt.
std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
    static const auto instance = std::make_shared<APMConditionalUserPropertyController>();
    return instance;
}

APMConditionalUserPropertyController::APMConditionalUserPropertyController(
    std::weak_ptr<APMConditionalUserPropertyEngine> engine)
    : engine_(std::move(engine)) {}

void APMConditionalUserPropertyController::setEngine(
    std::weak_ptr<APMConditionalUserPropertyEngine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

// Hands out a strong reference, so the engine cannot be destroyed halfway through a method, even
// if setEngine swaps it meanwhile. The lock covers the pointer alone, not the work done with the
// engine.
std::shared_ptr<APMConditionalUserPropertyEngine> APMConditionalUserPropertyController::engine()
    const {
    std::lock_guard lock(mutex_);
    return engine_.lock();
}

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const APMConditionalUserProperty* property, const std::string& name) {
    if (!property) {
        APMMonitor::shared().logWithLevel(2, 11002, "Cannot set nil conditional user property");
        return;
    }
    // The `name` argument replaces the property's own name before validation, so the name checked
    // is the name stored. The copy also leaves the caller free to change or destroy the original
    // after this returns.
    APMConditionalUserProperty copy = *property;
    copy.setName(name);
    // Removal requests pass through here too, so even without a value the origin and both
    // intervals have to be valid. clearConditionalUserPropertyWithClearEvent checks the name
    // alone.
    if (!APMIsValidConditionalUserProperty(copy)) return;
    // Stamped when the request is made, not when the block runs, so time spent in the queue counts
    // towards the trigger time-out.
    copy.setCreationTimestamp(sim::wallClockSeconds());
    auto engine = this->engine();
    if (!engine) return;
    engine->scheduleOnWorkerQueue("APMConditionalUserPropertyController:88",
                                  [weak = weak_from_this(), copy] {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      if (copy.value()) {
                                          self->setConditionalUserPropertyOnWorkerQueue(&copy);
                                      } else {
                                          self->removeConditionalUserPropertyOnWorkerQueue(&copy);
                                      }
                                  });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::optional<APMEvent>& clearEvent, const std::string& name) {
    const Value nameObject(name);
    if (!APMDataTypeValidator::isValidConditionalUserPropertyName(&nameObject)) return;
    // The origin stays empty here. The clear event still gets one, because the removal takes it
    // from the stored property.
    APMConditionalUserProperty request;
    request.setName(name);
    request.setExpiredEvent(clearEvent);
    auto engine = this->engine();
    if (!engine) return;
    engine->scheduleOnWorkerQueue(
        "APMConditionalUserPropertyController:113", [weak = weak_from_this(), request] {
            if (auto self = weak.lock()) {
                self->removeConditionalUserPropertyOnWorkerQueue(&request);
            }
        });
}

std::optional<std::vector<APMConditionalUserProperty>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& prefix,
                                                                              const Value& origin) {
    if (!prefix.isNull() && !prefix.isString()) {
        APMMonitor::shared().logWithLevel(
            2, 11003,
            "Cannot query for conditional user properties. Name prefix is not a string. Class",
            Value(APMPBClassName(prefix)));
        return std::nullopt;
    }
    if (!origin.isNull() && !origin.isString()) {
        APMMonitor::shared().logWithLevel(
            2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
            Value(APMPBClassName(origin)));
        return std::nullopt;
    }
    auto engine = this->engine();
    if (!engine) return std::nullopt;
    // Null turns into empty text, so a null and an empty string lead to the same query.
    const std::string prefixText = prefix.asString().value_or("");
    const std::string originText = origin.asString().value_or("");
    // Shared ownership lets the block finish after the caller has given up. A result that arrives
    // after 31 seconds goes into memory the block still keeps alive, and is not read.
    auto result = std::make_shared<ListingResult>();
    engine->scheduleOnWorkerQueue(
        "APMConditionalUserPropertyController:161",
        [weakEngine = std::weak_ptr<APMConditionalUserPropertyEngine>(engine), result, prefixText,
         originText] {
            // A queued listing does not keep the engine alive. If the engine or its database is
            // missing, neither branch runs and the caller gets nullopt without a log line.
            auto engine = weakEngine.lock();
            if (engine && !engine->isEnabled()) {
                APMMonitor::shared().logWithLevel(
                    3, 11005,
                    "Cannot query for conditional user properties. Analytics is disabled");
            } else if (engine && engine->database()) {
                // The query runs without the result's mutex, which is taken just to hand over the
                // outcome.
                NSError error;
                auto properties = engine->database()->conditionalUserPropertiesWithPrefix(
                    prefixText, originText, &error);
                std::lock_guard lock(result->mutex);
                result->properties = std::move(properties);
                result->error = error;
            }
            // Reached on the empty-handed paths as well; without it the caller would sit out the
            // whole time-out. The mutex is already released, so the woken caller can take it.
            result->done.signal();
        });
    // Called on the serial worker queue, this would wait for a block that cannot start until the
    // wait is over.
    if (result->done.wait(sim::seconds(kListingTimeoutSeconds)) ==
        DispatchTimeoutResult::timedOut) {
        return std::nullopt;
    }
    std::lock_guard lock(result->mutex);
    // Singles out a failed query. A disabled engine has already been logged by the block.
    if (!result->properties && APMFailed(result->error)) {
        APMMonitor::shared().logWithLevel(
            2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
            Value(prefixText), Value(originText), describeError(result->error));
    }
    return std::move(result->properties);
}

// Merges an incoming property with the stored one of the same name. An active one keeps its
// activation and takes the new value; otherwise the incoming property replaces what was stored. A
// property that is active or becomes so must carry a value, since it is dereferenced below;
// setConditionalUserProperty ensures this by sending requests without one to removal.
void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
    auto engine = this->engine();
    if (!engine || !engine->checkOnBackgroundThread("setConditionalUserPropertyOnWorkerQueue:")) {
        return;
    }
    if (!engine->isEnabled()) {
        APMMonitor::shared().logWithLevel(
            3, 11007, "Cannot set conditional user property. Analytics is disabled");
        return;
    }
    APMDatabase* database = engine->database();
    if (!property || !database) {
        APMMonitor::shared().logWithLevel(
            2, 11008, "Cannot set nil conditional user property on worker queue");
        return;
    }
    APMConditionalUserProperty incoming = *property;
    std::optional<APMEvent> toLog;
    // The stored property is read and the merged one written in the same transaction. The block
    // clears `toLog` and starts again from `incoming`, so a repeated run would carry nothing over
    // from an earlier one.
    const bool committed = database->performTransaction([&] {
        toLog.reset();
        APMConditionalUserProperty n = incoming;
        NSError error;
        auto stored = database->conditionalUserPropertyWithName(n.name(), &error);
        // Nullopt without an error just means that no such property exists. With an error the
        // stored state is unknown, and going on could overwrite an active property as if it were
        // new.
        if (!stored && APMFailed(error)) {
            APMMonitor::shared().logWithLevel(
                1, 11009, "Cannot query conditional user property. Name, origin, error",
                Value(n.name()), Value(n.origin()), describeError(error));
            return false;
        }
        // A different origin does not stop the update. An active property gets its stored origin
        // back below, while a waiting one takes the new origin.
        if (stored && stored->origin() != n.origin()) {
            APMMonitor::shared().logWithLevel(
                5, 11010,
                "Updating a conditional user property with different origin. Name, origin, saved "
                "origin",
                Value(n.name()), Value(n.origin()), Value(stored->origin()));
        }
        const bool storedActive = stored && stored->isActive();
        // Saved because an active property's creation time is overwritten below. If it was created
        // at 100, activated at 150 and set again at 200, it keeps 100 and 150, but its attribute
        // is stamped 200.
        const double setTime = n.creationTimestamp();
        bool newlyActivated = false;
        if (storedActive) {
            // Fields not copied here stay as the caller gave them: value, time to live, timed-out
            // event and expired event. As the activation time is kept, a time to live of 60 set at
            // 200 on a property activated at 150 runs out at 210, not 260.
            n.setOrigin(stored->origin());
            n.setCreationTimestamp(stored->creationTimestamp());
            n.setTriggerEventName(stored->triggerEventName());
            n.setTriggeredEvent(stored->triggeredEvent());
            n.setTriggerTimeout(stored->triggerTimeout());
            // It stays active, so its new value is the user property's
            // value from now on.
            n.setActive(true);
            n.setTriggeredTimestamp(stored->triggeredTimestamp());
        } else if (n.triggerEventName().empty()) {
            // With no trigger to wait for, activation takes the time of the request, even if a
            // waiting property of this name was stored before.
            n.setActive(true);
            n.setTriggeredTimestamp(n.creationTimestamp());
            newlyActivated = true;
        }
        if (n.isActive()) {
            const double lastSet = storedActive ? setTime : n.triggeredTimestamp();
            auto attribute =
                APMUserAttribute::initWithOrigin(n.origin(), n.name(), *n.value(), lastSet);
            NSError writeError;
            if (!attribute || !database->updateUserAttribute(*attribute, &writeError)) {
                APMMonitor::shared().logWithLevel(
                    1, 11011,
                    "Cannot update user property from conditional user property. Name, origin, "
                    "error",
                    Value(n.name()), Value(n.origin()), describeError(writeError));
            } else {
                APMMonitor::shared().logWithLevel(7, 11012, "User property updated. Name, origin",
                                                  Value(n.name()), Value(n.origin()));
            }
            // Giving an active property a new value does not log its triggered event again; only
            // the step to active does.
            if (newlyActivated && n.triggeredEvent()) {
                toLog = producedEvent(*n.triggeredEvent(), n.origin(), n.triggeredTimestamp());
            }
        }
        NSError storeError;
        // For a waiting property this is the only write. Its value becomes a user attribute later,
        // when processEventOnWorkerQueue meets the trigger.
        if (!database->updateConditionalUserProperty(n, &storeError)) {
            APMMonitor::shared().logWithLevel(
                1, 11014,
                "Cannot insert user property from conditional user property. Name, origin, error",
                Value(n.name()), Value(n.origin()), describeError(storeError));
        } else {
            APMMonitor::shared().logWithLevel(7, 11013,
                                              "Conditional user property added. Name, origin",
                                              Value(n.name()), Value(n.origin()));
        }
        return true;
    });
    // Written after the commit, so no event reports a change that was not kept.
    if (committed && toLog) engine->writeEventOnWorkerQueue(*toLog);
}

// Deletes the stored property and, if it was active, the attribute it set. Both deletions belong
// to one transaction, so a failure in the second does not leave an attribute behind without its
// property.
void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
    auto engine = this->engine();
    if (!engine ||
        !engine->checkOnBackgroundThread("removeConditionalUserPropertyOnWorkerQueue:")) {
        return;
    }
    if (!engine->isEnabled()) {
        APMMonitor::shared().logWithLevel(
            3, 11015, "Cannot remove conditional user property. Analytics is disabled");
        return;
    }
    APMDatabase* database = engine->database();
    if (!property || !database) {
        APMMonitor::shared().logWithLevel(
            0, 11016, "Cannot remove nil conditional user property on worker queue");
        return;
    }
    const std::string& name = property->name();
    const std::string& origin = property->origin();
    std::optional<APMEvent> toLog;
    const bool committed = database->performTransaction([&] {
        toLog.reset();
        NSError error;
        auto stored = database->conditionalUserPropertyWithName(name, &error);
        if (!stored && APMFailed(error)) {
            APMMonitor::shared().logWithLevel(
                1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
                Value(name), Value(origin), describeError(error));
            return false;
        }
        // Counts as success because the wanted state already holds. It returns before `toLog` is
        // filled, so clearing an unknown name logs no clear event.
        if (!stored) {
            APMMonitor::shared().logWithLevel(
                4, 11018,
                "Cannot remove nonexistent conditional user property. Name, "
                "origin",
                Value(name), Value(origin));
            return true;
        }
        if (!database->deleteConditionalUserPropertyWithName(name, &error)) {
            APMMonitor::shared().logWithLevel(
                1, 11019, "Cannot delete conditional user property. Name, origin, error",
                Value(name), Value(origin), describeError(error));
            return false;
        }
        // A waiting property has not written its value yet. An attribute of the same name must
        // then come from elsewhere, and it is left alone.
        if (stored->isActive() && !database->deleteUserAttributeWithName(name, &error)) {
            APMMonitor::shared().logWithLevel(
                1, 11020,
                "Cannot remove conditional user property. Failed to delete the "
                "user property. Name, origin, error",
                Value(name), Value(origin), describeError(error));
            return false;
        }
        // The event is the one sent with the request. The stored property's own expired event is
        // not used here, but when the property lapses in processEventOnWorkerQueue.
        if (property->expiredEvent()) {
            toLog =
                producedEvent(*property->expiredEvent(), stored->origin(), sim::wallClockSeconds());
        }
        return true;
    });
    if (committed && toLog) engine->writeEventOnWorkerQueue(*toLog);
}

// Works in a fixed order: drop properties that waited too long, remove expired ones, then activate
// those waiting for this event. An empty vector means the work was committed but left no event for
// the caller to log, whereas nullopt means the event was not processed.
std::optional<std::vector<APMEvent>>
APMConditionalUserPropertyController::processEventOnWorkerQueue(const APMEvent* event) {
    auto engine = this->engine();
    if (!engine || !engine->checkOnBackgroundThread("processEventOnWorkerQueue:")) {
        return std::nullopt;
    }
    APMDatabase* database = engine->database();
    if (!event || !database) {
        APMMonitor::shared().logWithLevel(2, 10000,
                                          "Cannot process nil event for conditional user property");
        return std::nullopt;
    }
    std::vector<APMEvent> queued;
    std::optional<std::vector<APMEvent>> triggered;
    const bool committed = database->performTransaction([&] {
        queued.clear();
        triggered.reset();
        // One clock reading serves the three queries and the produced events, so the steps agree
        // on which properties are due.
        const double now = sim::wallClockSeconds();
        NSError error;
        auto timedOut = database->timedOutConditionalUserProperties(now, &error);
        if (!timedOut) {
            APMMonitor::shared().logWithLevel(
                1, 10001, "Cannot fetch timed out conditional user properties. Error",
                describeError(error));
            return false;
        }
        // These properties were still waiting, so there is no attribute of theirs to delete,
        // unlike the expired ones below.
        for (const auto& property : *timedOut) {
            APMMonitor::shared().logWithLevel(
                7, 10002, "Conditional user property has timed out. Name", Value(property.name()));
            if (!database->deleteConditionalUserPropertyWithName(property.name(), &error)) {
                APMMonitor::shared().logWithLevel(
                    1, 10003,
                    "Cannot delete timed out condition user property. Name, "
                    "error",
                    Value(property.name()), describeError(error));
                return false;
            }
            // Collected rather than written, because a later failure can still leave the
            // transaction uncommitted, and these events are then discarded.
            if (property.timedOutEvent()) {
                if (auto out = producedEvent(*property.timedOutEvent(), property.origin(), now)) {
                    queued.push_back(std::move(*out));
                }
            }
        }
        auto expired = database->expiredConditionalUserProperties(now, &error);
        if (!expired) {
            APMMonitor::shared().logWithLevel(
                1, 10004, "Cannot fetch expired conditional user properties. Error",
                describeError(error));
            return false;
        }
        for (const auto& property : *expired) {
            APMMonitor::shared().logWithLevel(
                7, 10005, "Conditional user property has expired. Name, expired event",
                Value(property.name()),
                property.expiredEvent() ? Value(property.expiredEvent()->name()) : Value());
            // An expired property was active and its value is in force, so the attribute has to go
            // together with the property.
            if (!database->deleteUserAttributeWithName(property.name(), &error)) {
                APMMonitor::shared().logWithLevel(
                    1, 10006,
                    "Cannot remove conditional user property. Failed to delete "
                    "the user property. Name, origin, error",
                    Value(property.name()), Value(property.origin()), describeError(error));
                return false;
            }
            if (!database->deleteConditionalUserPropertyWithName(property.name(), &error)) {
                APMMonitor::shared().logWithLevel(
                    1, 10007, "Cannot delete expired condition user property. Name, error",
                    Value(property.name()), describeError(error));
                return false;
            }
            if (property.expiredEvent()) {
                if (auto out = producedEvent(*property.expiredEvent(), property.origin(), now)) {
                    queued.push_back(std::move(*out));
                }
            }
        }
        // Asked for after the clean-up, so an event that comes too late cannot activate a
        // property. One created at 100 with a trigger time-out of 60 is already deleted when its
        // event is handled at 200.
        auto waiting =
            database->triggeredConditionalUserPropertiesWithEventName(event->name(), now, &error);
        if (!waiting) {
            APMMonitor::shared().logWithLevel(
                1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
                Value(event->name()), describeError(error));
            return false;
        }
        std::vector<APMEvent> list;
        // Taken by value because it is changed below before being stored again. It must hold a
        // value, which is dereferenced at once.
        for (auto property : *waiting) {
            auto attribute = APMUserAttribute::initWithOrigin(property.origin(), property.name(),
                                                              *property.value(), now);
            NSError writeError;
            if (attribute && database->updateUserAttribute(*attribute, &writeError)) {
                APMMonitor::shared().logWithLevel(
                    7, 10010, "User property updated. Name, origin, value", Value(property.name()),
                    Value(property.origin()), Value(property.value()->description()));
            } else {
                APMMonitor::shared().logWithLevel(
                    1, 10009,
                    "Cannot update user property from conditional user "
                    "property. Name, origin, error",
                    Value(property.name()), Value(property.origin()), describeError(writeError));
            }
            if (property.triggeredEvent()) {
                if (auto out = producedEvent(*property.triggeredEvent(), property.origin(), now)) {
                    list.push_back(std::move(*out));
                }
            }
            // The activation time is where the time to live starts: activated at 200 with 60
            // seconds to live, the property runs out at 260.
            property.setActive(true);
            property.setTriggeredTimestamp(now);
            if (!database->updateConditionalUserProperty(property, &error)) {
                APMMonitor::shared().logWithLevel(
                    1, 10011,
                    "Cannot update conditional user property. Name, origin, "
                    "error",
                    Value(property.name()), Value(property.origin()), describeError(error));
                return false;
            }
        }
        // Assigned last, so an early return leaves `triggered` at nullopt and not at a partial
        // list.
        triggered = std::move(list);
        return true;
    });
    if (!committed) return std::nullopt;
    // Time-out and expiry events are written before the caller receives the triggered ones, which
    // it has to log itself.
    for (const auto& out : queued) engine->writeEventOnWorkerQueue(out);
    return triggered;
}
