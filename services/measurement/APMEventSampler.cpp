/*
 * Thins a bundle's events by their per-name rate and writes the outcome back to the database.
 * Sampling loads the stored aggregates into a map by name, walks the events in order to keep or
 * drop each, then saves the state of the names it met. Events of one name share one map entry, so
 * an earlier event's outcome decides how a later one is treated. Kept events are the caller's own
 * objects, with parameters added in place.
 */
#include "services/measurement/APMEventSampler.h"

#include <stdlib.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEventAggregates.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMRemoteConfig.h"

namespace {

// Field indexes for the APMPB accessors. Event and parameter messages number their fields
// separately: 0 is the parameter list in an event but the name in a parameter.
constexpr std::int32_t kSampledEventParams = 0;
constexpr std::int32_t kSampledEventName = 1;
constexpr std::int32_t kSampledEventTimestamp = 2;
constexpr std::int32_t kEventPreviousTimestamp = 3;
constexpr std::int32_t kSampledParamName = 0;
constexpr std::int32_t kSampledParamInt = 2;

constexpr const char* kSamplingRateParam = "_sr";
constexpr const char* kExemptFromSamplingParam = "_efs";
constexpr const char* kComplexEventIDParam = "_eid";

// The sampling fields of one event name while a bundle is sampled.
struct SamplingState {
    double lastBundledTimestamp = 0;
    std::int32_t lastBundledDay = 0;
    std::int32_t lastSamplingRate = 1;
    std::optional<std::int64_t> lastSampledComplexEventID;
    bool lastExemptFromSampling = false;
    // Set once an event of the name is seen in this bundle; names left false are not written back.
    bool touched = false;
};

// Gives the first parameter of that name. An event without a parameter list and one without a
// match both answer nullopt.
std::optional<std::shared_ptr<APMPBEventParam>> parameterNamed(const APMPBEvent& event,
                                                               const std::string& name) {
    auto params = APMPBGetArray(&event, kSampledEventParams, APMPBEventParam::classObject());
    if (!params) return std::nullopt;
    for (const auto& object : *params) {
        auto param = std::static_pointer_cast<APMPBEventParam>(object.message());
        if (param && APMPBGetString(param.get(), kSampledParamName) == name) return param;
    }
    return std::nullopt;
}

}  // namespace

APMEventSampler::APMEventSampler(APMDatabase& database,
                                 std::shared_ptr<APMRemoteConfig> remoteConfig, APMMonitor& monitor,
                                 UniformRandom random)
    : database_(database),
      remoteConfig_(std::move(remoteConfig)),
      monitor_(monitor),
      random_(std::move(random)) {
    // An empty function would throw when called, so the system source fills in for it.
    if (!random_) random_ = [](std::uint32_t bound) { return arc4random_uniform(bound); };
}

std::int32_t APMEventSampler::dayNumber(double seconds, int offsetMinutes) {
    // Shifts to account time before dividing by the 86400 seconds of a day. 1700000000 s is day
    // 19675 at offset 0, but 19676 at offset 120, because the added 7200 s cross midnight.
    const double day = std::trunc((seconds + offsetMinutes * 60.0) / 86400.0);
    // NaN fails both range checks below, and casting it or an out-of-range double to an integer is
    // undefined, so these cases are settled before the cast.
    if (std::isnan(day)) return 0;
    if (day >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (day <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<std::int32_t>(day);
}

// False means the event is kept without a roll, not that it is dropped. True also guarantees a
// non-null configuration and, at the time of the check, a rate of at least 2, which sampleEvents
// relies on.
bool APMEventSampler::canEventBeSampled(const APMPBEvent& event) {
    if (!remoteConfig_ || !remoteConfig_->isEventSamplingEnabled()) return false;
    const std::string name = APMPBGetString(&event, kSampledEventName).value_or("");
    if (!remoteConfig_->eventHasSamplingRate(name)) return false;
    if (remoteConfig_->samplingRateForEvent(name) <= 1) {
        monitor_.logWithLevel(5, 23154, "Invalid sampling rate provided");
        return false;
    }
    return true;
}

bool APMEventSampler::isEventBundledAfterRoll(int rate) {
    // Keeps the event without a draw, which also keeps the bound passed to the random source at 2
    // or more.
    if (rate <= 1) return true;
    // One of the possible draws keeps the event: at rate 10, a 0 keeps it and 1 to 9 do not.
    return random_(static_cast<std::uint32_t>(rate)) == 0;
}

void APMEventSampler::addParameter(APMPBEvent& event, const char* name, std::int64_t value,
                                   long long failureCode, const char* failureText) {
    // A parameter already on the event wins and keeps its value; the new one is only logged.
    if (parameterNamed(event, name)) {
        monitor_.logWithLevel(4, 23156, "Event parameter already exists. Parameter name",
                              APMParameterNameContext(name));
        return;
    }
    auto param = APMPBEventParam::make();
    if (!param) {
        monitor_.logWithLevel(2, failureCode, failureText);
        return;
    }
    APMPBSetString(param.get(), kSampledParamName, Value(name));
    APMPBSetInt64(param.get(), kSampledParamInt, value);
    // This is a local list, so the event gains the parameter only through the set call below. An
    // event without a list starts from an empty one.
    auto params = APMPBGetArray(&event, kSampledEventParams, APMPBEventParam::classObject())
                      .value_or(std::vector<APMPBObject>{});
    params.emplace_back(param);
    APMPBSetArray(&event, kSampledEventParams, params);
}

std::optional<APMEventSampler::Events> APMEventSampler::sampleBundleEvents(const Events& events,
                                                                           NSError* error) {
    // Leaving here also skips the database, so the stored sampling state stays as it was.
    if (!remoteConfig_ || !remoteConfig_->isEventSamplingEnabled() ||
        monitor_.isDebugModeEnabled()) {
        return events;
    }
    return sampleEvents(events, error);
}

std::optional<APMEventSampler::Events> APMEventSampler::sampleEvents(const Events& events,
                                                                     NSError* error) {
    NSError readError;
    auto stored = database_.allEventAggregates(&readError);
    if (!stored) {
        monitor_.logWithLevel(1, 23157, "Unable to query all event aggregates for cache. error",
                              APMMonitorContext(readError));
        if (error) *error = readError;
        return std::nullopt;
    }
    std::map<std::string, SamplingState> cache;
    for (const auto& aggregates : *stored) {
        SamplingState& state = cache[aggregates.name()];
        state.lastBundledTimestamp = aggregates.lastBundledTimestamp();
        state.lastBundledDay = aggregates.lastBundledDay();
        state.lastSamplingRate = aggregates.lastSamplingRate();
        state.lastSampledComplexEventID = aggregates.lastSampledComplexEventID();
        state.lastExemptFromSampling = aggregates.lastExemptFromSampling();
    }
    // Without a configuration, days are counted in UTC.
    const int offsetMinutes =
        remoteConfig_ ? remoteConfig_->analyticsAccountTimeZoneOffsetMinutes() : 0;

    Events kept;
    for (const auto& event : events) {
        if (!event) continue;
        const std::string name = APMPBGetString(event.get(), kSampledEventName).value_or("");
        if (name.empty()) {
            monitor_.logWithLevel(2, 23155, "Dropping event at sampling. Event has no name");
            continue;
        }
        // Event timestamps are divided down to seconds, the unit dayNumber takes: 1700000000500
        // becomes 1700000000.5.
        const double t =
            static_cast<double>(APMPBGetInt64(event.get(), kSampledEventTimestamp)) / 1000.0;
        const std::int32_t today = dayNumber(t, offsetMinutes);
        // A name without stored aggregates still keeps its state for the
        // rest of the bundle, so its second event that day is not exempt too.
        SamplingState& state = cache[name];
        state.touched = true;
        // An unsampled event still records its day, so if the name gains a rate later that day,
        // its next event is not exempt as the day's first.
        if (!canEventBeSampled(*event)) {
            state.lastBundledTimestamp = t;
            state.lastBundledDay = today;
            kept.push_back(event);
            continue;
        }
        const int rate = remoteConfig_->samplingRateForEvent(name);
        state.lastSamplingRate = rate;
        // A successful roll counts as the day's bundled event too, so a later failed roll on the
        // same day finds no exemption left.
        if (isEventBundledAfterRoll(rate)) {
            state.lastSampledComplexEventID.reset();
            state.lastBundledTimestamp = t;
            state.lastBundledDay = today;
            addParameter(*event, kSamplingRateParam, rate, 23153,
                         "Failed to create sampling rate parameter");
            kept.push_back(event);
            continue;
        }
        // A day of 0 stands for none recorded; the event's own previous timestamp then decides.
        // With 1699900000000 at offset 0 the last day is 19674, which differs from a today of
        // 19675, so the event is exempt.
        const std::int32_t lastDay =
            state.lastBundledDay != 0
                ? state.lastBundledDay
                : dayNumber(
                      static_cast<double>(APMPBGetInt64(event.get(), kEventPreviousTimestamp)) /
                          1000.0,
                      offsetMinutes);
        // Any difference counts, so an event dated before the last bundled day is exempt too. At
        // rate 10 with two failed rolls today and yesterday stored, the first event is kept with
        // "_sr" 10 and "_efs" 1 and sets today; the second then matches and is dropped.
        if (lastDay != today) {
            state.lastBundledTimestamp = t;
            state.lastBundledDay = today;
            state.lastExemptFromSampling = true;
            addParameter(*event, kSamplingRateParam, rate, 23153,
                         "Failed to create sampling rate parameter");
            addParameter(*event, kExemptFromSamplingParam, 1, 23158,
                         "Failed to create exempt from sampling parameter");
            kept.push_back(event);
            continue;
        }
        // Only dropped events get here. The identifier of the latest one that carries "_eid" is
        // remembered until a successful roll clears it.
        if (auto complexID = parameterNamed(*event, kComplexEventIDParam)) {
            state.lastSampledComplexEventID = APMPBGetInt64(complexID->get(), kSampledParamInt);
        }
    }

    for (const auto& [name, state] : cache) {
        if (!state.touched) continue;
        NSError queryError;
        // Reads the record again and overlays just the sampling fields, so the counts and last
        // fire time written back are those the database holds now.
        auto aggregates = database_.eventAggregatesWithName(name, &queryError);
        if (!aggregates) {
            // An empty result with no error code or domain means there is no record yet; anything
            // else is a real failure and ends the sampling.
            if (queryError.code != 0 || !queryError.domain.empty()) {
                monitor_.logWithLevel(1, 23151,
                                      "Unable to query event aggregates to update database. Name, "
                                      "error",
                                      APMEventNameContext(name), APMMonitorContext(queryError));
                if (error) *error = queryError;
                return std::nullopt;
            }
            // The write path keeps aggregates for every stored event; a name
            // without them starts a record of its own.
            aggregates = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
            // A name initWithName refuses gets no record, but its kept events still go into the
            // bundle.
            if (!aggregates) continue;
        }
        // Zero means no bundling time is known, so the record keeps its own.
        if (state.lastBundledTimestamp != 0)
            aggregates->setLastBundledTimestamp(state.lastBundledTimestamp);
        aggregates->setLastSamplingRate(state.lastSamplingRate);
        aggregates->setLastSampledComplexEventID(state.lastSampledComplexEventID);
        aggregates->setLastExemptFromSampling(state.lastExemptFromSampling);
        aggregates->setLastBundledDay(state.lastBundledDay);
        NSError writeError;
        // Names written earlier in this loop are undone only by the caller's rollback, which does
        // not take back parameters already added to the events.
        if (!database_.updateEventAggregates(*aggregates, &writeError)) {
            monitor_.logWithLevel(
                1, 23152,
                "Failed to update event aggregates after removing removing events due to "
                "sampling. Error",
                APMMonitorContext(writeError));
            if (error) *error = writeError;
            return std::nullopt;
        }
    }
    return kept;
}
