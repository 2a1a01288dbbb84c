/*
 * Takes measurement events on the worker queue from arrival to a stored database row. An event
 * passes a row of gates (measurement enabled, database ready, safelist, duplicate subscriptions,
 * repeated rollouts), then the blocklist and optional event editing, and last a transaction that
 * applies the daily limits and writes the row with its metadata. The steps rely on running one
 * after another on that queue. Events the database cannot take for now wait in
 * eventsHeldForDatabase_ and are replayed in order, while changes to settings and the keychain
 * collect in pendingWriteEffects_ until the transaction has committed.
 */
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "services/measurement/APMConditionalUserPropertyController.h"
#include "services/measurement/APMDailyCounts.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMKeychainWrapper.h"
#include "services/measurement/APMLifetimeValueRecorder.h"
#include "services/measurement/APMLogNames.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSessionReporter.h"

namespace {

constexpr const char* kFirstOpenCounterIdentifier = "_pfo";

// One for the event and one for each element of its array parameters.
int32_t effectiveEventCount(const APMEvent& event) {
    // A plain event counts as 1; an event with one array parameter of three elements counts as 4.
    // The sum is kept in 64 bits and held at the largest 32-bit value, so large arrays cannot wrap
    // it to a negative count.
    int64_t count = 1;
    for (const auto& [name, value] : event.parameters()) {
        if (!value.isArray()) continue;
        if (auto elements = value.arrayValue()) count += static_cast<int64_t>(elements->size());
    }
    return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

// Overflow lines are logged at the first event over a limit and at every
// thousandth after it.
bool isOverflowToLog(int32_t counter, int limit) {
    // With a limit of 500 this holds for counters of 500, 1500 and 2500. Callers first check that
    // the counter has reached the limit, because a counter exactly 1000 below it would leave no
    // remainder either. Widening to 64 bits keeps the subtraction from overflowing.
    return (static_cast<int64_t>(counter) - limit) % 1000 == 0;
}

// The rollout value stored with the settings; an empty one counts as none.
std::optional<std::string> storedRollouts(APMPersistedConfig& settings) {
    // Folding the empty string into "none" gives the callers one form of absence to test, so they
    // never attach or compare an empty rollout value.
    auto stored = settings.reruzeraFeatureRollouts();
    if (stored && stored->empty()) return std::nullopt;
    return stored;
}

// The keychain counter of first opens written on this device, raised by one
// and held at the largest signed 64-bit value.
void raiseFirstOpenCounter() {
    const std::string appID = NSBundle::mainBundle()->bundleIdentifier();
    // A missing keychain entry leaves the count at 0, so the first call stores "1".
    int64_t count = 0;
    if (auto stored =
            APMKeychainWrapper::keychainValueWithIdentifier(kFirstOpenCounterIdentifier, appID)) {
        const char* begin = stored->data();
        const char* end = begin + stored->size();
        auto [last, status] = std::from_chars(begin, end, count);
        // A stored "41" becomes 42. Digits too large for 64 bits are taken as the maximum and stay
        // there. Text that is no number, has something after the digits ("7x"), or is below 1
        // restarts from 0 and is stored as 1.
        if (status == std::errc::result_out_of_range && !stored->empty() && (*stored)[0] != '-')
            count = std::numeric_limits<int64_t>::max();
        else if (status != std::errc() || last != end || count < 1)
            count = 0;
    }
    // The test comes before the increment because raising the maximum would overflow a signed
    // integer.
    if (count < std::numeric_limits<int64_t>::max()) ++count;
    if (!APMKeychainWrapper::upsertKeychainValue(std::to_string(count), kFirstOpenCounterIdentifier,
                                                 appID))
        APMMeasurement::monitor().logWithLevel(2, 23193, "Unable to update the first open counter");
}

}  // namespace

void APMMeasurement::setEventEditingRunner(EventEditingRunner runner) {
    // The runner is kept by APMRemoteConfig, not by this instance; writeEventOnWorkerQueue asks
    // for it again for each event that has an editing program.
    APMRemoteConfig::setEventEditingRunner(std::move(runner));
}

bool APMMeasurement::isAdPlatformEvent(const APMEvent& event) {
    // One match is enough: the origin decides whatever the name is, and the two names decide
    // whatever the origin is.
    return event.origin() == "zd" || event.name() == "_xa" || event.name() == "_xu";
}

void APMMeasurement::handleInternalEventOnWorkerQueue(const APMEvent& event) {
    // Defaults go into a copy, so the caller's event stays as it was. "_err" events go on without
    // them.
    APMEvent withDefaults = event;
    if (event.name() != "_err" && persistedConfig_) {
        if (auto defaults = persistedConfig_->defaultEventParameters()) {
            APMRawParameters raw;
            for (const auto& [name, value] : *defaults) raw.emplace(name, value);
            withDefaults.applyParameters(raw);
        }
    }
    handleEventOnWorkerQueue(withDefaults);
    // The listener gets the event with its defaults, whatever became of it before:
    // handleEventOnWorkerQueue reports no result, so a disabled, held or dropped event is passed
    // on too. Changes made further down, such as the safelist mark, are not visible to the
    // listener.
    if (auto notifier = eventListenerNotifier()) notifier(withDefaults);
}

void APMMeasurement::handleEventOnWorkerQueue(const APMEvent& event) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
    // This test stands before the one for the database, so events that arrive while measurement is
    // disabled are not kept for a later start.
    if (!isEnabled()) {
        monitor().logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
        return;
    }
    if (isWaitingForDatabaseOnWorkerQueue()) {
        holdEventUntilStart(event);
        return;
    }
    auto allowed = eventAfterSafelistingEvent(event);
    if (!allowed) return;
    // The session is brought up to date before the duplicate check, so a repeated subscription
    // purchase can still start or extend a session in the background although the event itself is
    // dropped.
    processSessionFromEvent(*allowed);
    if (!dedupeSubscriptionEvent(*allowed)) return;

    // An empty optional means the processing failed. That is logged, and the event itself is still
    // written; just the triggered events are missing then.
    auto triggered =
        APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(
            &*allowed);
    if (!triggered)
        monitor().logWithLevel(4, 23050,
                               "Unable to process conditional user property. Event name, origin",
                               APMContext(allowed->name()), APMContext(allowed->origin()));

    // This call also stores a new rollout value in the settings, so it must run once per event and
    // before the rollouts are read for the steps below.
    if (shouldDropDuplicatedSessionStartWithRolloutEvent(*allowed)) return;
    const APMEvent toWrite = appExceptionEventWithReruzeraFeatureRollouts(*allowed);
    writeEventOnWorkerQueue(toWrite);
    // The rollout event and the triggered events follow the event that caused them, which keeps
    // cause before effect in the database. They go straight to writeEventOnWorkerQueue and so skip
    // the safelist and the duplicate checks above.
    writeSessionStartEventOnWorkerQueue(toWrite);
    if (triggered)
        for (const APMEvent& one : *triggered) writeEventOnWorkerQueue(one);
    updateSchedule();
}

std::optional<APMEvent> APMMeasurement::eventAfterSafelistingEvent(const APMEvent& event) {
    // No list, or an empty one, means no restriction, and the event passes without the
    // "za_safelisted" mark.
    if (!safelistedEvents_ || safelistedEvents_->empty()) return event;
    for (const std::string& name : *safelistedEvents_) {
        if (name != event.name()) continue;
        APMRawParameters parameters = APMEvent::raw(event.parameters());
        parameters.insert_or_assign("za_safelisted", APMValue::initWithInt64(1));
        // If the event model refuses the marked copy, the listed event goes on unmarked rather
        // than being lost.
        if (auto copy = event.copyWithParameters(parameters)) return copy;
        return event;
    }
    monitor().logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin",
                           APMEventNameContext(event.name()), APMContext(event.origin()));
    return std::nullopt;
}

void APMMeasurement::processSessionFromEvent(const APMEvent& event) {
    APMSessionReporter* reporter = sessionReporter();
    // While the app is active, sessions are not handled here; what follows concerns events logged
    // in the background.
    if (!reporter || APMIsAppActive()) return;
    auto extend = event.parameters().find("extend_session");
    if (extend != event.parameters().end()) {
        // The value must be the integer 1. Any other value or type leaves the session as it is and
        // logs the hint. An expired session is replaced by one that starts at the event's own
        // timestamp, and a running one is extended.
        if (extend->second.isInt64() && extend->second.int64Value() == 1) {
            if (reporter->isSessionExpired())
                reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
            else
                reporter->extendSession();
        } else {
            monitor().logWithLevel(
                3, 23179,
                "extend_session is a reserved parameter. To extend or start a session in the "
                "background, set an event parameter {@'extend_session': @1}");
        }
    }
    // Expiry is asked again because the branch above may just have started a session. If it is
    // still expired, the session's user properties are removed so that they are not attached to an
    // event outside a session.
    if (!reporter->isSessionExpired() || !database_) return;
    struct Property {
        const char* name;
        long long code;
        const char* message;
    };
    // Each property carries its own message code, so a log line tells which removal failed.
    static const Property kSessionProperties[] = {
        {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
        {"_sno", 23178,
         "Failed to remove session number user property on session expiration. Error"},
        {"_se", 23192,
         "Failed to remove session user engagement user property on session expiration. Error"},
    };
    // The three removals share one transaction. The first failure returns false, and the names
    // after it are not tried.
    database_->performTransaction([&] {
        for (const Property& property : kSessionProperties) {
            NSError error;
            if (!database_->deleteUserAttributeWithName(property.name, &error)) {
                monitor().logWithLevel(2, property.code, property.message,
                                       APMMonitorContext(error));
                return false;
            }
        }
        return true;
    });
}

bool APMMeasurement::dedupeSubscriptionEvent(const APMEvent& event) {
    const auto& parameters = event.parameters();
    // True means "carry on". Events that are no subscription, that have no integer "_did", or that
    // come while there is no database cannot be compared and pass.
    if (!APMIsSubscriptionEvent(event.name(), parameters)) return true;
    auto identifier = parameters.find("_did");
    if (identifier == parameters.end() || !identifier->second.isInt64() || !database_) return true;
    auto productID = parameters.find("product_id");
    // The product is looked up for the log lines alone; the duplicate test rests on "_did".
    const Value product = productID != parameters.end() ? productID->second.object() : Value();

    NSError error;
    // The result has three states: no value for a database error, false for an identifier already
    // known, true for a new one. An error is logged but does not drop the event, since a purchase
    // counted twice is then preferred to one lost.
    auto inserted = database_->insertIfNotDuplicateSubscriptionID(
        std::to_string(identifier->second.int64Value()), &error);
    if (!inserted) {
        monitor().logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error",
                               APMMonitorContext(product), APMMonitorContext(error));
    } else if (!*inserted) {
        monitor().logWithLevel(
            4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
            APMMonitorContext(product));
        return false;
    }
    NSError trimError;
    if (!database_->deleteSubscriptionsOverLimit(&trimError)) {
        monitor().logWithLevel(5, 23183, "Failed to delete older subscription records. Error",
                               APMMonitorContext(trimError));
        return false;
    }
    return true;
}

bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event) {
    if (event.name() != "_ssr" || !persistedConfig_) return false;
    const auto stored = storedRollouts(*persistedConfig_);
    const auto& parameters = event.parameters();
    auto given = parameters.find("_ffr");
    const bool hasValue = given != parameters.end();
    const std::optional<std::string> text = hasValue ? given->second.stringValue() : std::nullopt;
    // With "a" stored, an event carrying "a" is a duplicate, and one carrying "b" or nothing is a
    // change. With nothing stored, a missing or empty value is the duplicate. A value that is not
    // a string never matches: text is then empty while hasValue is true.
    const bool duplicate = stored ? text == stored : (!hasValue || (text && text->empty()));
    if (duplicate) {
        monitor().logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
        return true;
    }
    if (text && !text->empty()) {
        // The new value is stored before the event is written, so exception events and session
        // starts that follow carry it.
        persistedConfig_->setReruzeraFeatureRollouts(text);
    } else {
        if (hasValue && !text)
            monitor().logWithLevel(
                2, 23190, "Unable to process reruzera feature rollouts, value is not a string.");
        // An empty, missing or unusable value clears the setting, and the event is still written,
        // which records that the rollouts ended.
        persistedConfig_->setReruzeraFeatureRollouts(std::nullopt);
    }
    return false;
}

APMEvent APMMeasurement::appExceptionEventWithReruzeraFeatureRollouts(const APMEvent& event) {
    if (event.name() != "_ae" || !persistedConfig_) return event;
    const auto stored = storedRollouts(*persistedConfig_);
    if (!stored) return event;
    APMRawParameters parameters = APMEvent::raw(event.parameters());
    // The stored value replaces a "_ffr" the event already had. If the changed copy is refused,
    // the exception event is written as it came.
    parameters.insert_or_assign("_ffr", Value(*stored));
    auto copy = event.copyWithParameters(parameters);
    return copy ? *copy : event;
}

void APMMeasurement::writeSessionStartEventOnWorkerQueue(const APMEvent& event) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
    if (event.name() != "_s" || !persistedConfig_) return;
    const auto stored = storedRollouts(*persistedConfig_);
    if (!stored) return;
    // Written directly, not through handleEventOnWorkerQueue: the value equals the stored one, so
    // shouldDropDuplicatedSessionStartWithRolloutEvent would drop it as a duplicate.
    auto rollout = APMEvent::initWithOrigin("auto", false, "_ssr", sim::wallClockSeconds(), 0,
                                            {{"_ffr", Value(*stored)}});
    if (rollout) writeEventOnWorkerQueue(*rollout);
}

void APMMeasurement::writeEventOnWorkerQueue(const APMEvent& event) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
    monitor().logWithLevel(7, 23051, "Logging event: origin, name, params",
                           APMContext(event.origin()), APMEventNameContext(event.name()),
                           APMContext(event.parameters()));
    // The configuration is taken once, so the blocklist test and the choice of editing program
    // come from the same settings.
    const auto config = activeRemoteConfig();
    if (config->isEventBlocklisted(event.name())) {
        monitor().logWithLevel(5, 23052, "Rejected event. Event name",
                               APMEventNameContext(event.name()));
        // The error is reported if neither of the two blocklist flags is set. Error events are
        // left out, so rejecting one does not raise a further error event.
        if (!config->blocklistInternal() && !config->blocklistPublic() &&
            !APMEventNameIsErrorEvent(event.name())) {
            const Value name(event.name());
            APMLogValidationErrorEvent(11, &name, 40, &name);
        }
        return;
    }

    std::shared_ptr<APMPEventEditing> editing =
        config->eesFeatureEnabled() ? config->eventEditing() : nullptr;
    EventEditingRunner runner;
    if (editing) runner = APMRemoteConfig::eventEditingRunner();
    // Editing needs the feature, a program and a runner. If one is missing, the event is written
    // unedited.
    if (!editing || !runner) {
        writeFilteredEventOnWorkerQueue(event);
        return;
    }

    const EventEditingOutcome outcome = runner(*editing, event.editEvent());
    // On failure the original event is written and the rest of the outcome is ignored, created
    // events included.
    if (outcome.failed) {
        writeFilteredEventOnWorkerQueue(event);
        monitor().logWithLevel(1, 23223, "Event editing failed. Event name",
                               APMEventNameContext(event.name()));
        return;
    }
    if (outcome.editedEvent) {
        // An edited event the event model refuses is dropped, as the program
        // asked for a change that cannot be stored.
        if (auto edited = APMEvent::eventFromEditEvent(*outcome.editedEvent))
            writeFilteredEventOnWorkerQueue(*edited);
    } else {
        writeFilteredEventOnWorkerQueue(event);
    }
    // Created events come in addition to the original or edited one, and also when the edited one
    // was refused. They skip this method's blocklist and editing, so a program cannot run again on
    // its own output and loop. The origin comes from "_o" if that is a string, otherwise it is
    // "app".
    for (const APMPEvent& created : outcome.createdEvents) {
        const Value& origin = created.parameters["_o"];
        APMRawParameters parameters;
        for (const auto& [name, value] : created.parameters) parameters.emplace(name, value);
        auto one = APMEvent::initWithOrigin(origin.isString() ? *origin.asString() : "app", false,
                                            created.name, created.timestamp, 0, parameters);
        if (one) writeFilteredEventOnWorkerQueue(*one);
    }
}

void APMMeasurement::writeFilteredEventOnWorkerQueue(const APMEvent& event) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("writeFilteredEventOnWorkerQueue:");
    if (!database_) return;
    // Behind events still waiting for the database, in their order.
    if (!eventsHeldForDatabase_.empty() && !replayingEventsHeldForDatabase_) {
        holdEventForDatabase(event);
        return;
    }
    if (identity_) identity_->updateIdentifiers();
    // Work is done on a copy because the conversion, real-time and debug flags may change below.
    // If the database cannot take the event, the untouched original is held, and the flags are
    // worked out afresh at the retry.
    APMEvent written = event;
    if (APMIsConversionEventName(written.name())) written.setConversion(true);

    pendingWriteEffects_ = {};
    bool stored = false;
    const bool committed = database_->performTransaction([&] {
        // Reset inside the body as well, so each run of it starts without effects or a result left
        // by an earlier one.
        pendingWriteEffects_ = {};
        stored = false;
        // The lifetime value is recorded before the limits are applied, so a purchase refused by a
        // daily limit still adds to it. If recording fails, the transaction fails and the event is
        // not stored.
        if (!updateLifetimeValueWithEvent(written)) return false;
        const bool isPublic = APMIsPublicName(written.name());
        const int32_t day = currentDayNumber();
        NSError error;
        auto counts = database_->dailyCounts(day, &error);
        if (!counts) {
            monitor().logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error",
                                   APMMonitorContext(error));
            return false;
        }
        // Both calls use the same counts object: shouldProcessEvent changes it, and the changed
        // counts are then saved. The order matters because it may also reset the counts for a new
        // day before the real-time count is read.
        const bool store = shouldProcessEvent(written, *counts, isPublic);
        const bool realtime = isRealtimeEvent(written, *counts);
        if (!database_->updateDailyCounts(*counts, &error)) {
            monitor().logWithLevel(1, 23061,
                                   "Data loss. Unable to update daily event counts. Name, error",
                                   APMEventNameContext(written.name()), APMMonitorContext(error));
            return false;
        }
        // Returning true for an event that is not to be stored lets the raised counters commit.
        // Were they lost, a limit once reached would be forgotten.
        if (!store) return true;
        stored = writeEvent(written, isPublic, realtime);
        return stored;
    });
    if (!committed && database_->lastTransactionMayBeRetried()) {
        // Locked by another process, no room, not writable (or a damaged
        // file just made anew): the event waits in memory and is written
        // once the database takes it.
        holdEventForDatabase(event);
        return;
    }
    // Committed without stored is the case of an event over a limit: its counts are saved, but no
    // further effects are due.
    if (!committed || !stored) return;

    // Settings and the keychain are not part of the database transaction:
    // they change only once the event is known to be stored.
    const PendingWriteEffects effects = pendingWriteEffects_;
    pendingWriteEffects_ = {};
    if (effects.markUnmatchedFirstOpen && persistedConfig_)
        persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
    if (effects.consentedFirstOpenTimestamp)
        logFirstOpenConsentedEvent(*effects.consentedFirstOpenTimestamp);
    if (effects.raiseFirstOpenCounter) raiseFirstOpenCounter();
}

int32_t APMMeasurement::currentDayNumber() const {
    // Without settings the offset is 0. The offset shifts where one day number ends and the next
    // begins, and with it when the daily limits start anew.
    const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
    return APMDailyCounts::currentDay(sim::wallClockSeconds(), offset);
}

bool APMMeasurement::updateLifetimeValueWithEvent(const APMEvent& event) {
    // An event that is no purchase has nothing to record and counts as success.
    if (!APMLifetimeValueRecorder::isPurchaseEvent(event)) return true;
    if (APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, event)) return true;
    const auto& parameters = event.parameters();
    auto currency = parameters.find("currency");
    auto value = parameters.find("value");
    monitor().logWithLevel(
        1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
        APMEventNameContext(event.name()),
        APMMonitorContext(currency != parameters.end() ? currency->second.object() : Value()),
        APMMonitorContext(value != parameters.end() ? value->second.object() : Value()));
    return false;
}

bool APMMeasurement::shouldProcessEvent(const APMEvent& event, APMDailyCounts& counts,
                                        bool isPublicEvent) {
    const int32_t day = currentDayNumber();
    // The day is worked out again here, so counts read just before midnight are still reset when
    // the day has changed since.
    if (counts.day() != day) counts.resetWithNewDay(day);
    const auto config = activeRemoteConfig();
    const int32_t effective = effectiveEventCount(event);
    const bool isError = APMEventNameIsErrorEvent(event.name());

    const int maxEvents = config->maxEventsPerDay();
    // The overall limit is tested before the limits by kind. A refused event is still counted,
    // because isOverflowToLog works from how far the counter has gone past the limit.
    if (counts.allEventsCount() >= maxEvents) {
        if (isOverflowToLog(counts.allEventsCount(), maxEvents))
            monitor().logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                                   APMEventNameContext(event.name()), APMContext(maxEvents));
        if (isError)
            counts.incrementErrorEventsCountForCurrentDay(day);
        else
            counts.incrementCountsForCurrentDay(day, isPublicEvent, false, effective);
        return false;
    }
    // Errors are tested before public names, so an event that is both is held to the error limit
    // and counted as an error.
    if (isError) {
        const int maxErrors = config->maxErrorEventsPerDay();
        const bool over = counts.errorEventsCount() >= maxErrors;
        if (over && isOverflowToLog(counts.errorEventsCount(), maxErrors)) {
            auto code = event.parameters().find("_err");
            monitor().logWithLevel(
                1, 23056, "Too many error events logged. Error code, limit",
                APMMonitorContext(code != event.parameters().end() ? code->second.object()
                                                                   : Value()),
                APMContext(maxErrors));
        }
        counts.incrementErrorEventsCountForCurrentDay(day);
        // With a limit of 10 and a count of 10 the event is over: the error count rises to 11, and
        // the total is lowered again because the event is not stored.
        if (over) counts.decrementAllEventsCount();
        return !over;
    }
    if (isPublicEvent) {
        const int maxPublic = config->maxPublicEventsPerDay();
        const bool over = counts.publicEventsCount() >= maxPublic;
        if (over && isOverflowToLog(counts.publicEventsCount(), maxPublic)) {
            monitor().logWithLevel(1, 23057,
                                   "Data loss. Too many public events logged. Name, limit",
                                   APMEventNameContext(event.name()), APMContext(maxPublic));
            // Reported at the same thinned-out points as the log line, so a flood of public events
            // does not cause a flood of error events.
            APMLogInternalErrorEvent(16);
        }
        counts.incrementCountsForCurrentDay(day, true, false, effective);
        if (over) counts.decrementAllEventsCount();
        return !over;
    }
    // Events that are neither errors nor public are held to the overall limit alone.
    counts.incrementCountsForCurrentDay(day, false, false, effective);
    return true;
}

bool APMMeasurement::isRealtimeEvent(APMEvent& event, const APMDailyCounts& counts) {
    const auto config = activeRemoteConfig();
    const std::string& name = event.name();
    // Debug mode and these three names ignore the daily real-time limit. With a limit of 10 and a
    // count of 10, a "_iap" conversion is still a candidate, while another conversion is not.
    const bool exempt =
        monitor().isDebugModeEnabled() || name == "_iap" || name == "_f" || name == "_fx";
    const bool underLimit = counts.realtimeCount() < config->maxRealtimeEventCountPerDay();
    bool candidate = false;
    if (event.isConversion() || config->isEventCustomConversion(name))
        candidate = underLimit || exempt;
    // Over the limit the event loses its own real-time mark but is still stored as an ordinary
    // event.
    if (event.isRealtime() && !exempt && !underLimit) {
        event.setRealtime(false);
        monitor().logWithLevel(
            4, 23060,
            "Too many real-time events. Event is no longer real-time. Event name, parameters",
            APMEventNameContext(name), APMContext(event.parameters()));
    }
    // Runs after the limit test, so that in debug mode the mark set here is the final word and the
    // result is true.
    maybeAddDebugAndRealtimeParameters(event);
    return candidate || event.isRealtime();
}

void APMMeasurement::maybeAddDebugAndRealtimeParameters(APMEvent& event) {
    if (!monitor().isDebugModeEnabled()) return;
    event.setRealtime(true);
    event.setDebug(true);
    monitor().logWithLevel(
        7, 23073,
        "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
        APMEventNameContext(event.name()), APMContext(event.parameters()));
}

bool APMMeasurement::writeEvent(const APMEvent& event, bool isPublicEvent, bool isRealtime) {
    const auto config = activeRemoteConfig();
    const std::string& name = event.name();
    NSError error;
    auto aggregates = database_->eventAggregatesWithName(name, &error);
    // No aggregates has two meanings: with an error domain set the query failed, without one the
    // name has not been seen before.
    if (!aggregates && !error.domain.empty()) {
        monitor().logWithLevel(1, 23063, "Cannot query event aggregates. Name, error",
                               APMEventNameContext(name), APMMonitorContext(error));
        return false;
    }
    if (!aggregates) {
        if (isPublicEvent) {
            auto count = database_->publicEventCount(&error);
            if (!count) {
                monitor().logWithLevel(1, 23064, "Cannot query event count. Error",
                                       APMMonitorContext(error));
                return false;
            }
            // The limit concerns new public names alone. With a limit of 500 and 500 names
            // recorded, a further name is refused while events with known names go on being
            // stored.
            if (*count >= config->maxEventNameCardinality()) {
                monitor().logWithLevel(1, 23065,
                                       "Cannot set event. Reached limit on set events. Name",
                                       APMEventNameContext(name));
                APMLogInternalErrorEvent(8);
                return false;
            }
        }
        // A row with zero counts registers the name, so the next event with it is found by the
        // query above and skips the limit on names.
        auto fresh = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
        if (!fresh || !database_->updateEventAggregates(*fresh, &error)) {
            monitor().logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error",
                                   APMMonitorContext(error));
            return false;
        }
    }

    auto identity = identity_ ? identity_ : APMIdentity::sharedInstance();
    // Comes before the user properties are read, so that a property set here can be part of this
    // event's metadata.
    if (identity && identity->shouldSetLastAdvertisingIDResetUserProperty())
        setLastAdvertisingIDResetUserPropertyOnWorkerQueue();

    auto attributes = database_->userAttributesIncludingInternal(true, &error);
    if (!attributes) {
        monitor().logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error",
                               APMMonitorContext(error));
        return false;
    }
    auto metadata = createRawEventMetadataWithUserAttributes(*attributes);

    const bool hasResettableID = APMPBGetString(metadata.get(), 19).value_or("") != "";
    // The two branches exclude each other. A first open without the identifier is remembered; a
    // later event that has it supplies the timestamp for "_fx". Both are just noted here, since
    // this transaction may still fail.
    if (hasResettableID && persistedConfig_ && persistedConfig_->unmatchedFirstOpenWithoutIDFA())
        pendingWriteEffects_.consentedFirstOpenTimestamp = event.timestamp();
    else if (!hasResettableID && name == "_f")
        pendingWriteEffects_.markUnmatchedFirstOpen = true;

    // The raw event refers to its metadata by fingerprint, so the metadata must be in place before
    // the event is inserted. Events with equal metadata share one row.
    if (!database_->insertIfNotExistsRawEventMetadata(*metadata, &error)) {
        monitor().logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error",
                               APMMonitorContext(error));
        return false;
    }
    // Old rows are removed before the new one is inserted, so the trimming cannot remove the event
    // being written. No value means failure, while 0 means there was nothing to remove.
    auto deleted = database_->deleteRawEventsOverAbsoluteLimit(config->maxEventsStored(), &error);
    if (!deleted) {
        monitor().logWithLevel(1, 23069,
                               "Data loss. Unable to check raw event storage limit. Error",
                               APMMonitorContext(error));
        return false;
    }
    if (*deleted > 0)
        monitor().logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count",
                               APMContext(static_cast<long long>(*deleted)));
    if (!database_->insertRawEvent(event, APMDatabase::metadataFingerprint(*metadata), isRealtime,
                                   &error)) {
        monitor().logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error",
                               APMMonitorContext(error));
        return false;
    }
    if (name == "_f") pendingWriteEffects_.raiseFirstOpenCounter = true;
    monitor().logWithLevel(7, 23072, "Event logged. Event name, event params",
                           APMEventNameContext(name), APMContext(event.parameters()));
    return true;
}

void APMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
    // Cleared before "_fx" is scheduled. That event has the identifier too, so with the flag still
    // set its own write would schedule another "_fx", and so on without end.
    if (persistedConfig_) persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
    // The queued block holds a weak reference, so it does not keep the measurement object alive
    // and does nothing once that is gone.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    scheduleOnWorkerQueue("APMMeasurement:880", [weak, timestamp] {
        auto self = weak.lock();
        if (!self) return;
        auto event = APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, {});
        if (!event) return;
        event->setRealtime(true);
        self->writeEventOnWorkerQueue(*event);
    });
}

bool APMMeasurement::holdEventForDatabase(const APMEvent& event) {
    // When the queue is full the newest event is refused, and those already waiting keep their
    // places.
    if (eventsHeldForDatabase_.size() >= maxEventsHeldForDatabase()) {
        monitor().logWithLevel(1, 23251,
                               "Measurement database cannot be written and the events waiting for "
                               "it fill the memory set aside. Event not stored. Event name",
                               APMEventNameContext(event.name()));
        return false;
    }
    eventsHeldForDatabase_.push_back(event);
    // The first event held starts the retry timer, and later ones join the same wait. During a
    // replay writeEventsHeldForDatabaseOnWorkerQueue plans the next retry itself, so none is
    // scheduled here.
    if (eventsHeldForDatabase_.size() == 1 && !replayingEventsHeldForDatabase_) {
        monitor().logWithLevel(3, 23252,
                               "Measurement database cannot be written now. Event kept and written "
                               "later. Event name",
                               APMEventNameContext(event.name()));
        scheduleHeldEventsRetryOnWorkerQueue();
    }
    return true;
}

void APMMeasurement::scheduleHeldEventsRetryOnWorkerQueue() {
    // The delay lives in a member, so it carries over from one retry to the next until a replay
    // empties the queue and sets it back to 0.
    retryOnWorkerQueueLater(heldEventsRetryDelay_, "APMMeasurement:heldEventsRetry",
                            [](const std::shared_ptr<APMMeasurement>& self) {
                                self->writeEventsHeldForDatabaseOnWorkerQueue();
                            });
}

void APMMeasurement::writeEventsHeldForDatabaseOnWorkerQueue() {
    std::deque<APMEvent> held;
    // The queue is emptied into a local one so that an event held again during the replay shows up
    // as a non-empty member, which ends the loop. With A, B and C waiting and B refused, the
    // member holds B and the local queue C; appending gives B, C, the old order.
    held.swap(eventsHeldForDatabase_);
    replayingEventsHeldForDatabase_ = true;
    while (!held.empty() && eventsHeldForDatabase_.empty()) {
        writeFilteredEventOnWorkerQueue(held.front());
        held.pop_front();
    }
    replayingEventsHeldForDatabase_ = false;
    // Still not writable: the rest waits behind the one held again.
    for (auto& event : held) eventsHeldForDatabase_.push_back(std::move(event));
    if (eventsHeldForDatabase_.empty()) {
        heldEventsRetryDelay_ = 0;
        updateSchedule();
        return;
    }
    scheduleHeldEventsRetryOnWorkerQueue();
}

std::size_t APMMeasurement::heldEventCountForTesting() const {
    return eventsHeldForDatabase_.size();
}
