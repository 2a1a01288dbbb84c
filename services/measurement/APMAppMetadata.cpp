/*
 * Makes a metadata record only from an index of 0 or more and steps that index without letting it
 * turn negative.
 */
#include "services/measurement/APMAppMetadata.h"

#include <limits>

#include "services/measurement/APMMonitor.h"

std::optional<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    std::int32_t lastBundleIndex, double lastBundleStartTimestamp, double lastBundleEndTimestamp) {
    if (lastBundleIndex < 0) {
        APMMonitor::shared().logWithLevel(
            2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
        return std::nullopt;
    }
    return APMAppMetadata(lastBundleIndex, lastBundleStartTimestamp, lastBundleEndTimestamp);
}

void APMAppMetadata::incrementLastBundleIndex() {
    // The maximum is tested before adding because signed overflow is undefined. A 0 after the step
    // can only come from the wrap.
    lastBundleIndex_ =
        lastBundleIndex_ == std::numeric_limits<std::int32_t>::max() ? 0 : lastBundleIndex_ + 1;
    if (lastBundleIndex_ == 0)
        APMMonitor::shared().logWithLevel(5, 4001,
                                          "Bundle index overflow. Bundle index reset to 0.");
}
