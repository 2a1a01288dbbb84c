/*
 * Decides whether a conditional user property may go on to be scheduled, testing origin and name,
 * then value, then the two intervals, and stopping at the first refusal.
 */
#include "services/measurement/APMConditionalUserProperty.h"

#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMMonitor.h"

namespace {

// Both ends are accepted, so 0.001 and 15552000 pass. The default of 0 fails, which refuses a
// property whose intervals were not set, and NaN fails every comparison.
bool inRange(double seconds) {
    return seconds >= APMConditionalUserProperty::kMinimumInterval &&
           seconds <= APMConditionalUserProperty::kMaximumInterval;
}

}  // namespace

bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
    const Value origin(property.origin()), name(property.name());
    if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(&origin) ||
        !APMDataTypeValidator::isValidConditionalUserPropertyName(&name)) {
        return false;
    }
    // A missing value is not an error, because it stands for a removal request.
    if (property.value() &&
        !APMDataTypeValidator::isValidConditionalUserPropertyValue(&*property.value())) {
        return false;
    }
    if (!inRange(property.triggerTimeout())) {
        APMMonitor::shared().logWithLevel(2, 11000,
                                          "Invalid conditional user property trigger timeout",
                                          Value(property.triggerTimeout()));
        return false;
    }
    if (!inRange(property.timeToLive())) {
        APMMonitor::shared().logWithLevel(2, 11001,
                                          "Invalid conditional user property time to live",
                                          Value(property.timeToLive()));
        return false;
    }
    return true;
}
