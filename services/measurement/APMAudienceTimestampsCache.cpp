/*
 * Collects filter match times during an evaluation pass and converts them between stored result
 * messages and in-memory maps. populateCachedTimestamps seeds an audience from its current
 * results, addEvaluationTimestamp then merges new matches, and the two ForAudienceID readers turn
 * the maps back into messages. Sequence filters keep a list of step times per filter, while
 * dynamic and session-scoped filters keep a single greatest time. Populate an audience before
 * adding matches to it: a dynamic match for an unknown audience is dropped, and a sequence match
 * creates a cache that blocks later seeding of stored steps.
 */
#include "services/measurement/APMAudienceTimestampsCache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "services/measurement/APMMonitor.h"

namespace {

namespace cache_result_field {
constexpr std::int32_t kDynamicTimestamps = 2, kSequenceTimestamps = 3;
}
namespace cache_timestamp_field {
// Shared by both entry types: kTimestamps holds a single integer in a dynamic entry but an array
// in a sequence entry.
constexpr std::int32_t kFilterID = 0, kTimestamps = 1;
}

// Toward zero; a value beyond the 64-bit range is held at its edge.
std::int64_t truncated(double timestamp) {
    // NaN fails both range checks below and would reach the cast, which is undefined for it.
    if (std::isnan(timestamp)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so >= is
    // needed rather than >.
    if (timestamp >= 9223372036854775807.0) return INT64_MAX;
    if (timestamp <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(timestamp));
}

}  // namespace

// ---- sequence steps of one audience ----

std::shared_ptr<APMSequenceTimestampsCache> APMSequenceTimestampsCache::initWithAudienceID(
    std::optional<std::int32_t> audienceID) {
    if (!audienceID) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<APMSequenceTimestampsCache>(new APMSequenceTimestampsCache(*audienceID));
}

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::optional<std::int32_t> filterID) const {
    if (!filterID) return std::nullopt;
    auto found = allSequenceTimestampsByFilterID_.find(*filterID);
    if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
    return found->second;
}

void APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp,
                                                         std::optional<std::int32_t> filterID) {
    if (!filterID) return;
    auto& list = allSequenceTimestampsByFilterID_[*filterID];
    if (!list.empty() && list.back() > timestamp) {
        APMMonitor::shared().logWithLevel(
            5, 42000, "Adding a sequence timestamp less than the last added timestamp",
            Value(list.back()), Value(timestamp));
    }
    // Compares whole units with the last entry only: 5.2 then 5.9 keeps just 5.2, while 5.2, 7.1,
    // 5.3 keeps all three. An earlier time within the same unit is logged above and then dropped
    // here.
    if (!list.empty() && truncated(list.back()) == truncated(timestamp)) return;
    list.push_back(timestamp);
}

void APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp,
                                                          std::optional<std::int32_t> filterID) {
    if (!filterID) return;
    auto& list = allSequenceTimestampsByFilterID_[*filterID];
    if (!list.empty() && list.back() > timestamp) {
        APMMonitor::shared().logWithLevel(
            5, 42001, "Setting a sequence timestamp less than the last set timestamp",
            Value(list.back()), Value(timestamp));
    }
    // Replaces whatever was there, even with an earlier time: 9 followed by 4 leaves 4.
    list.assign(1, timestamp);
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
    std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> out;
    for (const auto& [filterID, list] : allSequenceTimestampsByFilterID_) {
        auto entry = APMPBSequenceFilterResultTimestamp::make();
        APMPBSetInt32(entry.get(), cache_timestamp_field::kFilterID, filterID);
        if (!list.empty()) {
            std::vector<double> sorted = list;
            // Steps are held in order of arrival, so a late one can sit behind a greater one.
            // Sorting a copy puts the greatest last, which is the element populateCachedTimestamps
            // reads back: 7.1, 5.3 is written as 5, 7 and reloads as 7.
            std::sort(sorted.begin(), sorted.end());
            std::vector<APMPBObject> values;
            for (double t : sorted)
                values.emplace_back(Value(static_cast<long long>(truncated(t))));
            APMPBSetArray(entry.get(), cache_timestamp_field::kTimestamps, values);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- per bundle ----

void APMAudienceTimestampsCache::populateCachedTimestamps(
    const std::optional<APMFilterResult>& result, std::int32_t audienceID) {
    std::shared_ptr<APMPBResultData> data;
    if (result && result->currentResults()) {
        data = APMPBResultData::initWithBuffer(*result->currentResults());
    }
    // The two maps are checked separately, because addEvaluationTimestamp can create a sequence
    // cache for an audience whose dynamic map is still absent. Times already collected in this
    // pass are not overwritten by stored ones.
    if (!cachedDynamicFilterEvaluationTimestamps_.count(audienceID)) {
        std::map<std::int32_t, double> timestamps;
        if (data) {
            for (const auto& entry : APMPBGetArray<APMPBDynamicFilterResultTimestamp>(
                     data.get(), cache_result_field::kDynamicTimestamps)) {
                timestamps[APMPBGetInt32(entry.get(), cache_timestamp_field::kFilterID)] =
                    static_cast<double>(
                        APMPBGetInt64(entry.get(), cache_timestamp_field::kTimestamps));
            }
        }
        // Stored even when empty: the entry marks the audience as loaded, and
        // addEvaluationTimestamp discards dynamic matches without it.
        cachedDynamicFilterEvaluationTimestamps_[audienceID] = std::move(timestamps);
    }
    if (!cachedSequenceEvaluationTimestamps_.count(audienceID)) {
        auto sequence = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        if (data) {
            for (const auto& entry : APMPBGetArray<APMPBSequenceFilterResultTimestamp>(
                     data.get(), cache_result_field::kSequenceTimestamps)) {
                auto list = APMPBGetArray(entry.get(), cache_timestamp_field::kTimestamps,
                                          kAPMPBNumberClass);
                // Calling back() on an empty list would be undefined; skipping also leaves the
                // filter unknown instead of giving it a time of 0.
                if (!list || list->empty()) continue;
                // Only the last stored step is carried over into the new pass.
                sequence->addEventFilterTimestamp(
                    list->back().value().asDouble().value_or(0),
                    APMPBGetInt32(entry.get(), cache_timestamp_field::kFilterID));
            }
        }
        cachedSequenceEvaluationTimestamps_[audienceID] = std::move(sequence);
    }
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const APMAudienceFilter& filter) {
    const std::int32_t audienceID = filter.audienceID();
    // Tested first, so a sequence filter that is also dynamic or session-scoped is recorded only
    // among the sequence steps.
    if (filter.isSequence()) {
        auto& sequence = cachedSequenceEvaluationTimestamps_[audienceID];
        if (!sequence) sequence = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
        // Event filters accumulate steps; any other filter kind is treated as a property step and
        // overwrites its single time.
        if (dynamic_cast<const APMEventFilter*>(&filter)) {
            sequence->addEventFilterTimestamp(timestamp, filter.filterID());
        } else {
            sequence->setUserPropertyTimestamp(timestamp, filter.filterID());
        }
        return;
    }
    if (!filter.isSessionScoped() && !filter.isDynamic()) return;
    auto found = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    if (found == cachedDynamicFilterEvaluationTimestamps_.end()) return;
    auto& timestamps = found->second;
    auto stored = timestamps.find(filter.filterID());
    // A filter without an entry counts as 0, so a time of 0 or below is not recorded for it.
    const double current = stored == timestamps.end() ? 0 : stored->second;
    // Only a strictly later time wins: with 100 cached, 120 replaces it, while 90 and a repeated
    // 100 both go to the log and leave 100.
    if (timestamp > current) {
        timestamps[filter.filterID()] = timestamp;
    } else {
        APMMonitor::shared().logWithLevel(
            5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp",
            Value(timestamp), Value(current));
    }
}

std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>
APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
    std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> out;
    auto found = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    if (found == cachedDynamicFilterEvaluationTimestamps_.end()) return out;
    for (const auto& [filterID, timestamp] : found->second) {
        auto entry = APMPBDynamicFilterResultTimestamp::make();
        APMPBSetInt32(entry.get(), cache_timestamp_field::kFilterID, filterID);
        APMPBSetInt64(entry.get(), cache_timestamp_field::kTimestamps, truncated(timestamp));
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
    auto found = cachedSequenceEvaluationTimestamps_.find(audienceID);
    // Nullopt means no cache exists; an audience that was populated but has no steps gives an
    // empty vector instead.
    if (found == cachedSequenceEvaluationTimestamps_.end() || !found->second) return std::nullopt;
    return found->second->sequenceFilterResultTimestamps();
}
