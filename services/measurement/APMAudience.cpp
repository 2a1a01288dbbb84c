/*
 * Saves audience definitions, evaluates their filters against events and user properties, and
 * prepares the outcomes for upload. updateAudiences turns definitions into stored event and
 * property filters; the evaluation methods load the filters for one name, run them and store one
 * result per audience: a status bit (has an outcome) and a results bit (was true) per filter, plus
 * timestamps. resultsForBundling turns the stored results into leaves and makes each current
 * result the previous one, and a separate method clears session-scoped filters. The database
 * carries the state from call to call.
 */
#include "services/measurement/APMAudience.h"

#include <algorithm>
#include <map>

#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEventFilter.h"
#include "services/measurement/APMFilterEvaluation.h"
#include "services/measurement/APMInfoPlistFileUtil.h"
#include "services/measurement/APMLogNames.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMRemoteConfig.h"

namespace {

namespace audience_field {
// Field identifiers for the APMPBGet and APMPBSet helpers. They count from 0 within each message
// type, so the same number means different fields in different messages and a constant must be
// used only with its own type.
constexpr std::int32_t kID = 0, kPropertyFilters = 1, kEventFilters = 2;
}
namespace event_filter_field {
constexpr std::int32_t kFilterID = 0, kEventName = 1, kParameterFilters = 2, kDynamic = 5,
                       kSequence = 6, kSessionScoped = 7;
}
namespace property_filter_field {
constexpr std::int32_t kFilterID = 0, kPropertyName = 1, kDynamic = 3, kSequence = 4,
                       kSessionScoped = 5;
}
constexpr std::int32_t kParameterNameField = 3;  // of a parameter filter
namespace result_field {
constexpr std::int32_t kStatus = 0, kResults = 1, kDynamicTimestamps = 2, kSequenceTimestamps = 3;
}
namespace leaf_field {
constexpr std::int32_t kAudienceID = 0, kCurrent = 1, kPrevious = 2, kNewResult = 3;
}
namespace timestamp_field {
// The clearing code reads the filter ID under this number from both dynamic and sequence entries,
// which lets one lambda sift both lists.
constexpr std::int32_t kFilterID = 0, kTimestamps = 1;
}
namespace user_attribute_field {
constexpr std::int32_t kSetTimestamp = 0, kName = 1, kString = 2, kInt = 3, kDouble = 5;
}

using Words = std::vector<std::uint64_t>;

APMMonitorContext eventName(const std::string& name) {
    return APMEventNameContext(name);
}

APMMonitorContext propertyName(const std::string& name) {
    return APMUserPropertyNameContext(name);
}

template <class T>
std::vector<APMPBObject> objects(const std::vector<std::shared_ptr<T>>& list) {
    return std::vector<APMPBObject>(list.begin(), list.end());
}

// An element that is not an unsigned number becomes 0 and is not skipped, so that later words keep
// their index, from which the filter IDs follow. A missing array gives an empty list.
Words words(const APMPBMessage& data, std::int32_t fieldID) {
    Words out;
    auto array = APMPBGetArray(&data, fieldID, kAPMPBNumberClass);
    if (!array) return out;
    for (const auto& element : *array) out.push_back(element.value().asUInt().value_or(0));
    return out;
}

void setWords(APMPBMessage& data, std::int32_t fieldID, const Words& list) {
    std::vector<APMPBObject> values;
    for (std::uint64_t word : list)
        values.emplace_back(Value(static_cast<unsigned long long>(word)));
    APMPBSetArray(&data, fieldID, values);
}

// No result, no bytes and empty bytes all give null, so callers have one test for an audience
// without a usable current result.
std::shared_ptr<APMPBResultData> currentData(const std::optional<APMFilterResult>& result) {
    if (!result || !result->currentResults() || result->currentResults()->empty()) return nullptr;
    return APMPBResultData::initWithBuffer(*result->currentResults());
}

// The stored result of the audience: from this call's maps first, else from
// the database (kept in `read`). False on a database error.
bool lookUpResult(APMDatabase& database, std::int32_t audienceID,
                  const std::map<std::int32_t, APMFilterResult>& updated,
                  std::map<std::int32_t, APMFilterResult>& read,
                  std::optional<APMFilterResult>& result, NSError& error) {
    // An audience can have several filters in one run. The second must build on the bits the first
    // has just set, which are not in the database yet, so this map is asked first.
    if (auto found = updated.find(audienceID); found != updated.end()) {
        result = found->second;
        return true;
    }
    if (auto found = read.find(audienceID); found != read.end()) {
        result = found->second;
        return true;
    }
    result = database.filterResultForAudienceID(audienceID, &error);
    // No result without an error is normal: the audience has not been evaluated before, and the
    // caller goes on with an empty result.
    if (!result && APMFailed(error)) return false;
    if (result) read.insert_or_assign(audienceID, *result);
    return true;
}

// A plain filter is settled by its first match and is skipped from then on. These kinds are run
// again after a match, because a later one still adds a timestamp and a dynamic property filter
// may turn false again.
bool reevaluated(const APMAudienceFilter& filter) {
    return filter.isDynamic() || filter.isSequence() || filter.isSessionScoped();
}

std::vector<APMFilterResult> values(const std::map<std::int32_t, APMFilterResult>& map) {
    std::vector<APMFilterResult> out;
    for (const auto& [id, result] : map) out.push_back(result);
    return out;
}

// The words of a filter: its index in the arrays and its bit.
struct BitPosition {
    std::size_t word;
    std::uint64_t bit;
};
// Filter ID 70 lies in word 1 (70 / 64) at bit 6 (70 % 64). A negative ID has no place in the
// arrays, and callers must handle the empty answer.
std::optional<BitPosition> position(std::int32_t filterID) {
    if (filterID < 0) return std::nullopt;
    return BitPosition{static_cast<std::size_t>(filterID / 64),
                       std::uint64_t{1} << (filterID % 64)};
}

}  // namespace

// ---- saving definitions ----

bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
    auto config = APMRemoteConfig::current();
    const int maxAudiences = config->maxAudienceCount();
    // Refused as a whole, not cut to the limit. The answer is still true because no database call
    // failed, and the filters stored earlier stay in force.
    if (audiences.size() > static_cast<std::size_t>(maxAudiences)) {
        APMMonitor::shared().logWithLevel(
            2, 6008,
            "Configuration contains too many audiences. Audiences will not be "
            "saved. Audience count",
            Value(static_cast<long long>(audiences.size())));
        return true;
    }

    // IDs taken so far in this call. The validator sees them with each further audience, and the
    // cleanup of old results spares them.
    std::set<std::int32_t> accepted;
    std::vector<APMEventFilter> eventFilters;
    std::vector<APMPropertyFilter> propertyFilters;
    const auto& eventAliases = APMReservedEventNames();
    const auto& parameterAliases = APMParameterNameAliases();
    const auto& propertyAliases = APMReservedUserAttributeNameMap();
    auto alias = [](const std::map<std::string, std::string>& table, const std::string& name) {
        auto found = table.find(name);
        return found == table.end() ? name : found->second;
    };

    for (const auto& audience : audiences) {
        if (!audience) continue;
        NSError error;
        // An invalid audience drops out alone; the others in the list are still saved.
        if (!APMValidateAudience(*audience, accepted, &error)) {
            APMMonitor::shared().logWithLevel(
                2, 6009,
                "Audience definition is invalid. Audience will not be saved. Audience, error",
                Value(audience->description()), error);
            continue;
        }
        const std::int32_t audienceID = APMPBGetInt32(audience.get(), audience_field::kID);
        accepted.insert(audienceID);

        auto events =
            APMPBGetArray<APMPBEventFilter>(audience.get(), audience_field::kEventFilters);
        for (const auto& filter : events) {
            using namespace event_filter_field;
            // The name is dereferenced without a test here, as are the parameter and property
            // names below, so whatever passes APMValidateAudience must have them.
            const std::string name = alias(eventAliases, *APMPBGetString(filter.get(), kEventName));
            // The alias goes into the message before protoBuffer is called below, so that the
            // stored bytes and the name the filter is looked up by agree.
            APMPBSetString(filter.get(), kEventName, Value(name));
            auto parameters = APMPBGetArray<APMPBFilter>(filter.get(), kParameterFilters);
            bool renamed = false;
            for (const auto& parameter : parameters) {
                const std::string old = *APMPBGetString(parameter.get(), kParameterNameField);
                const std::string renamedTo = alias(parameterAliases, old);
                if (renamedTo == old) continue;
                APMPBSetString(parameter.get(), kParameterNameField, Value(renamedTo));
                renamed = true;
            }
            // Written back only when a name changed, and also before the filter is serialised,
            // since the evaluation later reads the parameter names from those bytes.
            if (renamed) APMPBSetArray(filter.get(), kParameterFilters, objects(parameters));
            eventFilters.emplace_back(
                audienceID, APMPBGetInt32(filter.get(), kFilterID), name,
                filter->protoBuffer().value_or(Data{}), APMPBGetBool(filter.get(), kSessionScoped),
                APMPBGetBool(filter.get(), kDynamic), APMPBGetBool(filter.get(), kSequence));
        }
        // Puts the renamed filters back into the audience, so the caller's objects carry the
        // aliased names after this call.
        APMPBSetArray(audience.get(), audience_field::kEventFilters, objects(events));

        auto properties =
            APMPBGetArray<APMPBPropertyFilter>(audience.get(), audience_field::kPropertyFilters);
        for (const auto& filter : properties) {
            using namespace property_filter_field;
            const std::string name =
                alias(propertyAliases, *APMPBGetString(filter.get(), kPropertyName));
            APMPBSetString(filter.get(), kPropertyName, Value(name));
            propertyFilters.emplace_back(
                audienceID, APMPBGetInt32(filter.get(), kFilterID), name,
                filter->protoBuffer().value_or(Data{}), APMPBGetBool(filter.get(), kSessionScoped),
                APMPBGetBool(filter.get(), kDynamic), APMPBGetBool(filter.get(), kSequence));
        }
        APMPBSetArray(audience.get(), audience_field::kPropertyFilters, objects(properties));
    }

    // Comes before the deletions, so that a failure here leaves the stored filters as they were.
    if (!maybeDeleteStaleFilterResults(accepted)) return false;

    NSError error;
    // The new definitions replace the whole stored set: both kinds are emptied first, then filled.
    // An empty list skips its update, so a configuration without audiences ends with no filters at
    // all.
    if (!database_->deleteAllEventFilters(&error)) {
        APMMonitor::shared().logWithLevel(
            1, 6010,
            "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    if (!database_->deleteAllPropertyFilters(&error)) {
        APMMonitor::shared().logWithLevel(
            1, 6011,
            "Unable to delete existing Audience user property filters. "
            "Audiences will not be saved. Error",
            error);
        return false;
    }
    if (!eventFilters.empty() && !database_->updateEventFilters(eventFilters, &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    if (!propertyFilters.empty() && !database_->updatePropertyFilters(propertyFilters, &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6013,
            "Unable to save Audience user property filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    return true;
}

bool APMAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs) {
    NSError error;
    auto results = database_->allFilterResults(&error);
    if (!results) {
        APMMonitor::shared().logWithLevel(
            1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
            error);
        return false;
    }
    const int maxResults = APMRemoteConfig::current()->maxFilterResultCount();
    // Results of deleted audiences are tolerated up to the limit. With a limit of 50, the 50th
    // result deletes nothing; the 51st removes every result whose audience is neither listed by
    // the database nor just accepted, even if that leaves fewer than 50.
    if (results->size() <= static_cast<std::size_t>(maxResults)) return true;
    APMMonitor::shared().logWithLevel(
        3, 6016,
        "Too many Audience filter results. Deleting filter results for deleted "
        "Audiences. Filter result count, max filter result count",
        Value(static_cast<long long>(results->size())), Value(maxResults));
    auto withFilters = database_->allAudienceIDs(&error);
    if (!withFilters) {
        APMMonitor::shared().logWithLevel(
            1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
            error);
        return false;
    }
    // Erases from the local map only: what is left in it afterwards is the list of results to
    // delete from the database.
    for (std::int32_t id : *withFilters) results->erase(id);
    for (std::int32_t id : audienceIDs) results->erase(id);
    if (results->empty()) return true;
    if (!database_->deleteFilterResults(values(*results), &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6018,
            "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
            error);
        return false;
    }
    return true;
}

// ---- evaluation ----

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event,
                                          const std::optional<APMEventAggregates>& eventAggregates,
                                          APMAudienceTimestampsCache* cache) {
    return evaluateFiltersForEventName(event.name(), event.parameters(), eventAggregates,
                                       event.timestamp(), cache);
}

bool APMAudience::evaluateFiltersForEventName(const std::string& name,
                                              const APMEventParameters& parameters,
                                              const std::optional<APMEventAggregates>& aggregates,
                                              double timestamp, APMAudienceTimestampsCache* cache) {
    NSError error;
    auto filters = database_->eventFiltersForEventName(name, &error);
    if (!filters) {
        // No filters and no error means that nothing listens to this event, which counts as
        // success.
        if (!APMFailed(error)) return true;
        APMMonitor::shared().logWithLevel(
            1, 6000,
            "Unable to query event filters for event. Event will not be "
            "evaluated. Event name, error",
            eventName(name), error);
        return false;
    }
    APMAudienceTimestampsCache fresh;
    // A caller that passes a cache lets timestamps build up over several calls; without one they
    // last for this call and are kept only through the stored results.
    APMAudienceTimestampsCache& timestamps = cache ? *cache : fresh;
    // Results changed in this run, which are written at the end, and unchanged ones, kept only to
    // spare a second query for the same audience.
    std::map<std::int32_t, APMFilterResult> updated, read;
    // Created outside the loop, so all filters of this event draw on one budget together.
    APMRegexBudgetScope regexBudget(kAPMRegexBudgetPerEvent);
    for (const auto& filter : *filters) {
        const std::int32_t audienceID = filter.audienceID();
        std::optional<APMFilterResult> current;
        if (!lookUpResult(*database_, audienceID, updated, read, current, error)) {
            APMMonitor::shared().logWithLevel(
                1, 6001,
                "Unable to query filter result for audience. Event will not be "
                "evaluated. Event name, error",
                eventName(name), error);
            // Leaves before the write below, so the outcomes already worked out for other
            // audiences are dropped and the database is unchanged.
            return false;
        }
        const bool wasTrue = isFilterResultTrueForFilterID(current, filter.filterID());
        if (wasTrue && !reevaluated(filter)) continue;
        // Empty bytes are treated like unreadable ones: this filter is skipped and the others
        // still run.
        auto message =
            filter.data().empty() ? nullptr : APMPBEventFilter::initWithBuffer(filter.data());
        if (!message) {
            APMMonitor::shared().logWithLevel(
                1, 6035,
                "Event filter contains no data or corrupt data. Event will not be "
                "evaluated. Event name, filter ID, audience ID, dynamic",
                {eventName(name), Value(filter.filterID()), Value(audienceID),
                 Value(filter.isDynamic())});
            continue;
        }
        auto result = APMEvaluateEventFilter(message.get(), name, parameters, aggregates);
        // No answer is different from false: nothing is stored, and the filter's bits stay as they
        // are.
        if (!result) continue;
        // Needed for a false outcome too. updatedFilterResult writes the timestamp lists from the
        // cache, so without the stored ones loaded first the audience would lose them. It also has
        // to come before the new timestamp is added.
        timestamps.populateCachedTimestamps(current, audienceID);
        if (*result) timestamps.addEvaluationTimestamp(timestamp, filter);
        // An event filter once matched stays matched until its result is cleared.
        if (!*result && wasTrue) result = true;
        updated.insert_or_assign(audienceID, updatedFilterResult(filter.filterID(), audienceID,
                                                                 current, result, timestamps));
        // The entry in updated answers for this audience from now on; the copy in read no longer
        // matches it.
        read.erase(audienceID);
    }
    // One write for all touched audiences after the loop. If no filter gave an answer, the
    // database is not written.
    if (!updated.empty() && !database_->updateFilterResults(values(updated), &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6003,
            "Unable to save updated Audience filter results. Event will not be "
            "evaluated. Event name, error",
            eventName(name), error);
        return false;
    }
    return true;
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property,
                                                 APMAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
    const std::string& name = property.name();
    NSError error;
    auto filters = database_->propertyFiltersForPropertyName(name, &error);
    if (!filters) {
        // As for events, a property without filters is a success with nothing to do.
        if (!APMFailed(error)) return true;
        APMMonitor::shared().logWithLevel(
            1, 6004,
            "Unable to query property filters for property. Property will not "
            "be evaluated. Property name, error",
            propertyName(name), error);
        return false;
    }
    APMAudienceTimestampsCache fresh;
    APMAudienceTimestampsCache& timestamps = cache ? *cache : fresh;
    std::map<std::int32_t, APMFilterResult> updated, read;
    for (const auto& filter : *filters) {
        const std::int32_t audienceID = filter.audienceID();
        std::optional<APMFilterResult> current;
        if (!lookUpResult(*database_, audienceID, updated, read, current, error)) {
            APMMonitor::shared().logWithLevel(
                1, 6005,
                "Unable to query filter result for audience. Property will not "
                "be evaluated. Property name, error",
                propertyName(name), error);
            return false;
        }
        // The steps follow the event version, but a false outcome can count here: for a dynamic
        // filter without session scope it clears an earlier match.
        const bool wasTrue = isFilterResultTrueForFilterID(current, filter.filterID());
        if (wasTrue && !reevaluated(filter)) continue;
        auto message =
            filter.data().empty() ? nullptr : APMPBPropertyFilter::initWithBuffer(filter.data());
        if (!message) {
            APMMonitor::shared().logWithLevel(
                1, 6036,
                "User property filter contains no data or corrupt data. User "
                "property will not be evaluated. User property name, filter ID, "
                "audience ID, dynamic",
                {propertyName(name), Value(filter.filterID()), Value(audienceID),
                 Value(filter.isDynamic())});
            continue;
        }
        auto result = APMEvaluatePropertyFilter(message.get(), property);
        if (!result) continue;
        if (!*result && wasTrue && !reevaluated(filter)) continue;
        timestamps.populateCachedTimestamps(current, audienceID);
        if (*result) timestamps.addEvaluationTimestamp(evaluationTimestamp, filter);
        // A NO takes a matched property back only for dynamic filters that
        // are not session-scoped.
        const bool stored =
            (*result || (filter.isDynamic() && !filter.isSessionScoped())) ? *result : wasTrue;
        // Take a sequence filter that is not dynamic and gives false: if it had matched before it
        // stays true, otherwise false is stored, which still sets its status bit and so marks it
        // as evaluated.
        updated.insert_or_assign(audienceID, updatedFilterResult(filter.filterID(), audienceID,
                                                                 current, stored, timestamps));
        read.erase(audienceID);
    }
    if (!updated.empty() && !database_->updateFilterResults(values(updated), &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6007,
            "Unable to save updated Audience filter results. User property will "
            "not be evaluated. User property name, error",
            propertyName(name), error);
        return false;
    }
    return true;
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                     APMAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
    using namespace user_attribute_field;
    std::optional<APMValue> value;
    // The first field present decides the type, in the order string, double, integer. A string
    // field that cannot be read counts as empty text.
    if (APMPBHasField(&property, kString)) {
        const Value text(APMPBGetString(&property, kString).value_or(""));
        value = APMValue::initWithString(&text);
    } else if (APMPBHasField(&property, kDouble)) {
        value = APMValue::initWithDouble(APMPBGetDouble(&property, kDouble));
    } else if (APMPBHasField(&property, kInt)) {
        value = APMValue::initWithInt64(APMPBGetInt64(&property, kInt));
    }
    // The message holds milliseconds, while attributes and evaluation use seconds: 1500 becomes
    // 1.5.
    const double lastSet = static_cast<double>(APMPBGetInt64(&property, kSetTimestamp)) / 1000.0;
    std::optional<APMUserAttribute> attribute;
    if (value) {
        attribute = APMUserAttribute::initWithOrigin(
            "", APMPBGetString(&property, kName).value_or(""), *value, lastSet);
    }
    // Reached both when the message has no value field and when the attribute itself could not be
    // built.
    if (!attribute) {
        APMMonitor::shared().logWithLevel(2, 6039,
                                          "Could not convert user property from nano format.",
                                          Value(property.description()));
        return false;
    }
    // Without an evaluation time, the moment the property was set serves as the timestamp of a
    // match.
    return evaluateFiltersForUserProperty(*attribute, cache, evaluationTime.value_or(lastSet));
}

// ---- bit sets ----

APMFilterResult APMAudience::updatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                                 const std::optional<APMFilterResult>& current,
                                                 std::optional<bool> newResult,
                                                 const APMAudienceTimestampsCache& cache) {
    Words status, results;
    if (auto data = currentData(current)) {
        status = words(*data, result_field::kStatus);
        results = words(*data, result_field::kResults);
    }
    // A negative filter ID changes no bit, but the result is still rebuilt with the audience's old
    // words and the cached timestamps.
    if (auto at = position(filterID)) {
        // Both arrays get the same length and never shrink. With one stored word, filter 130 needs
        // word 2, so both grow to three words; the added zeros mean not evaluated.
        const std::size_t size = std::max({status.size(), results.size(), at->word + 1});
        status.resize(size, 0);
        results.resize(size, 0);
        // Three outcomes fit in two bits. For filter 3 (bit value 8), true sets 8 in both arrays,
        // false sets it in status and clears it in results, and no outcome clears it in both.
        status[at->word] = newResult ? (status[at->word] | at->bit) : (status[at->word] & ~at->bit);
        results[at->word] =
            newResult == true ? (results[at->word] | at->bit) : (results[at->word] & ~at->bit);
    }
    // Built anew and not edited in place, so only what is copied in here survives: the two word
    // arrays and the timestamps known to the cache.
    auto data = APMPBResultData::make();
    setWords(*data, result_field::kStatus, status);
    setWords(*data, result_field::kResults, results);
    APMPBSetArray(data.get(), result_field::kDynamicTimestamps,
                  objects(cache.dynamicTimestampsForAudienceID(audienceID)));
    if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
        APMPBSetArray(data.get(), result_field::kSequenceTimestamps, objects(*sequence));
    }
    // The previous result is passed on unchanged, so that however many evaluations come between
    // two bundles, the next one still compares with the same earlier state.
    return APMFilterResult(audienceID, data->protoBuffer(),
                           current ? current->previousResults() : std::nullopt);
}

bool APMAudience::isFilterResultTrueForFilterID(const std::optional<APMFilterResult>& result,
                                                std::int32_t filterID) {
    auto data = currentData(result);
    if (!data) return false;
    const Words status = words(*data, result_field::kStatus);
    const Words results = words(*data, result_field::kResults);
    // Stored bytes without either array cannot answer for any filter; this is logged and read as
    // not matched.
    if (status.empty() || results.empty()) {
        APMMonitor::shared().logWithLevel(
            2, 6023,
            "Audience filter result is non-nil and is missing status or results "
            "array. Audience result will not be bundled. Audience ID, result data",
            Value(result->audienceID()), Value(data->description()));
        return false;
    }
    auto at = position(filterID);
    // Status is tested first: a results bit counts only if the filter has an outcome. A filter
    // beyond the stored words has not been evaluated and reads as not matched.
    if (!at || at->word >= status.size() || (status[at->word] & at->bit) == 0) return false;
    return at->word < results.size() && (results[at->word] & at->bit) != 0;
}

// ---- bundling ----

bool APMAudience::resultsForBundling(std::optional<LeafResults>& out) {
    // Emptied first, so every failure leaves it without a value. Success without anything to
    // report gives an empty list, which a caller can tell apart.
    out.reset();
    NSError error;
    auto stored = database_->allFilterResults(&error);
    if (!stored) {
        APMMonitor::shared().logWithLevel(
            1, 6019,
            "Unable to query Audience filter results. Audience results will not be bundled. Error",
            error);
        return false;
    }
    LeafResults leaves;
    std::vector<APMFilterResult> queued;
    for (const auto& [audienceID, result] : *stored) {
        auto current = currentData(result);
        if (!current) {
            APMMonitor::shared().logWithLevel(
                2, 6020,
                "Current result data is nil. Audience result will not be bundled. Audience ID",
                Value(audienceID));
            continue;
        }
        const Words status = words(*current, result_field::kStatus);
        // all_of is true for an empty list as well, so a result without a status array is left out
        // in the same way as one with only zero words.
        if (std::all_of(status.begin(), status.end(), [](std::uint64_t w) { return w == 0; })) {
            APMMonitor::shared().logWithLevel(
                2, 6021,
                "Current result status is 0. Audience result will not be bundled. Audience ID",
                Value(audienceID));
            continue;
        }
        auto leaf = APMPBAudienceLeafFilterResult::make();
        APMPBSetInt32(leaf.get(), leaf_field::kAudienceID, audienceID);
        const auto& previousBytes = result.previousResults();
        // Previous bytes exist only once the audience has been through a bundling or a clearing,
        // so their absence marks the result as new.
        if (previousBytes && !previousBytes->empty()) {
            APMPBSetBool(leaf.get(), leaf_field::kNewResult, false);
            auto previous = APMPBResultData::initWithBuffer(*previousBytes);
            // Compared as serialised bytes, so a change in any bit or timestamp counts as a
            // change. Previous bytes that cannot be read give a leaf that is not new and has no
            // previous part.
            if (previous && previous->protoBuffer() == current->protoBuffer()) {
                // Unchanged since the last bundle: only the newest step of the
                // first sequence is carried on.
                auto sequences = APMPBGetArray<APMPBSequenceFilterResultTimestamp>(
                    current.get(), result_field::kSequenceTimestamps);
                if (!sequences.empty()) {
                    auto list = APMPBGetArray(sequences.front().get(), timestamp_field::kTimestamps,
                                              kAPMPBNumberClass);
                    // A list of 10, 20 and 30 becomes just 30; a single entry needs no change. The
                    // shortened list has to be set on the sequence and the sequences on the result
                    // for the serialised bytes to show it.
                    if (list && list->size() >= 2) {
                        std::vector<APMPBObject> last{list->back()};
                        APMPBSetArray(sequences.front().get(), timestamp_field::kTimestamps, last);
                        APMPBSetArray(current.get(), result_field::kSequenceTimestamps,
                                      objects(sequences));
                    }
                }
            } else if (previous) {
                APMPBSetMessage(leaf.get(), leaf_field::kPrevious, previous.get());
            }
        } else {
            APMPBSetBool(leaf.get(), leaf_field::kNewResult, true);
        }
        // Set after the shortening above, so the leaf and the row queued below carry the same
        // current bytes.
        APMPBSetMessage(leaf.get(), leaf_field::kCurrent, current.get());
        leaves.push_back(leaf);
        // The bytes as they were stored, before any shortening, become the previous result that
        // the next bundling compares with.
        queued.emplace_back(audienceID, current->protoBuffer(), result.currentResults());
    }
    // The leaves are handed out only after this write succeeds; otherwise they would be bundled
    // while the database still showed the state before them.
    if (!queued.empty() && !database_->updateFilterResults(queued, &error)) {
        APMMonitor::shared().logWithLevel(
            1, 6022,
            "Unable to save updated Audience filter results. Audience results "
            "will not be bundled. Error",
            error);
        return false;
    }
    out = std::move(leaves);
    return true;
}

bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
    NSError error;
    auto sessionScoped = database_->allSessionScopedFilters(&error);
    if (!sessionScoped) {
        APMMonitor::shared().logWithLevel(
            1, 6040,
            "Unable to query all session scoped filters. Session scoped results "
            "will not be cleared. Error",
            error);
        return false;
    }
    auto stored = database_->allFilterResults(&error);
    if (!stored) {
        APMMonitor::shared().logWithLevel(
            1, 6041,
            "Unable to query all filter results. Session scoped results will "
            "not be cleared. Error",
            error);
        return false;
    }
    for (const auto& [audienceID, filterIDs] : *sessionScoped) {
        auto found = stored->find(audienceID);
        // An audience that has no stored result has nothing to clear.
        if (found == stored->end()) continue;
        const APMFilterResult& result = found->second;
        auto data = currentData(result);
        if (!data) continue;
        Words status = words(*data, result_field::kStatus);
        Words results = words(*data, result_field::kResults);
        // A set removes repeated IDs and gives the timestamp filter below a quick lookup.
        const std::set<std::int32_t> cleared(filterIDs.begin(), filterIDs.end());
        for (std::int32_t filterID : cleared) {
            auto at = position(filterID);
            if (!at) continue;
            // A word beyond the stored arrays holds no bit of this filter.
            if (at->word < status.size()) status[at->word] &= ~at->bit;
            if (at->word < results.size()) results[at->word] &= ~at->bit;
        }
        // Only status matters here: without a status bit no filter has an outcome, whatever the
        // results words hold.
        const bool anyLeft =
            std::any_of(status.begin(), status.end(), [](std::uint64_t w) { return w != 0; });
        // The whole row goes, with its previous result. If the audience is evaluated again later
        // it starts from nothing, and the next bundling marks it as new.
        if (!anyLeft) {
            if (!database_->deleteFilterResults({result}, &error)) {
                APMMonitor::shared().logWithLevel(
                    1, 6042,
                    "Unable to delete filter results. Session scoped results "
                    "will not be cleared. Error",
                    error);
                return false;
            }
            continue;
        }
        setWords(*data, result_field::kStatus, status);
        setWords(*data, result_field::kResults, results);
        // Keeps the entries of filters that were not cleared. Were the others left in, timestamps
        // from the past session would be loaded into the cache with the next evaluation.
        auto keep = [&](const auto& entries) {
            using Entry = typename std::decay_t<decltype(entries)>::value_type::element_type;
            std::vector<std::shared_ptr<Entry>> out;
            for (const auto& entry : entries) {
                if (!cleared.count(APMPBGetInt32(entry.get(), timestamp_field::kFilterID))) {
                    out.push_back(entry);
                }
            }
            return objects(out);
        };
        APMPBSetArray(data.get(), result_field::kDynamicTimestamps,
                      keep(APMPBGetArray<APMPBDynamicFilterResultTimestamp>(
                          data.get(), result_field::kDynamicTimestamps)));
        APMPBSetArray(data.get(), result_field::kSequenceTimestamps,
                      keep(APMPBGetArray<APMPBSequenceFilterResultTimestamp>(
                          data.get(), result_field::kSequenceTimestamps)));
        // The bytes from before the clearing become the previous result, so the next bundling can
        // report the change. Each audience is written on its own: when one fails, those handled
        // before it are already cleared.
        if (!database_->updateFilterResults(
                {APMFilterResult(audienceID, data->protoBuffer(), result.currentResults())},
                &error)) {
            APMMonitor::shared().logWithLevel(
                2, 6043,
                "Unable to update filter results. Session scoped results will "
                "not be cleared. Error",
                error);
            return false;
        }
    }
    return true;
}
