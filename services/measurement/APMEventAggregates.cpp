/*
 * Keeps running counts for a named event and pairs a raw event with its row ID and metadata
 * fingerprint. Both types are made through factories that log bad numbers and return nullopt, so
 * an object that exists starts from checked values. The three increment methods share one helper
 * that keeps the counts from going negative.
 */
#include "services/measurement/APMEventAggregates.h"

#include <climits>

#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMMonitor.h"

namespace {

// Tests before adding, because overflowing a signed integer is undefined in C++. A count of
// 2147483646 rises to 2147483647, and the next call logs the message and starts again at 0.
void increment(int32_t& count, long long code, const char* message) {
    if (count == INT32_MAX) {
        count = 0;
        APMMonitor::shared().logWithLevel(5, code, message);
    } else {
        ++count;
    }
}

}  // namespace

std::optional<APMEventAggregates> APMEventAggregates::initWithName(const std::string& name,
                                                                   int32_t lifetimeCount,
                                                                   int32_t currentBundleCount,
                                                                   int32_t currentSessionCount,
                                                                   double lastFireTimestamp) {
    const Value nameObject(name);
    if (!APMDataTypeValidator::isValidInternalEventName(&nameObject)) return std::nullopt;
    // Zero is accepted for a new event. One negative count refuses the whole object; nothing is
    // clamped.
    if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
        APMMonitor::shared().logWithLevel(
            5, 17000, "Failed to create event aggregates object. Received negative count.");
        return std::nullopt;
    }
    APMEventAggregates aggregates;
    aggregates.name_ = name;
    aggregates.lifetimeCount_ = lifetimeCount;
    aggregates.currentBundleCount_ = currentBundleCount;
    aggregates.currentSessionCount_ = currentSessionCount;
    aggregates.lastFireTimestamp_ = lastFireTimestamp;
    return aggregates;
}

void APMEventAggregates::incrementLifetimeCount() {
    increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
    increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
    increment(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}

// Takes an optional so that the result of an APMEvent factory can be passed straight in; a refused
// event then ends here with a log and nullopt.
std::optional<APMRawEventData> APMRawEventData::initWithRawEvent(
    const std::optional<APMEvent>& rawEvent, int64_t rowID, int64_t metadataFingerprint) {
    if (!rawEvent) {
        APMMonitor::shared().logWithLevel(
            4, 28000, "Failed to create raw event data. Received invalid raw event.");
        return std::nullopt;
    }
    // Row ID 0 is accepted. The fingerprint is not checked, so a negative one is stored as it is.
    if (rowID < 0) {
        APMMonitor::shared().logWithLevel(
            4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID",
            Value(static_cast<long long>(rowID)));
        return std::nullopt;
    }
    return APMRawEventData(*rawEvent, rowID, metadataFingerprint);
}
