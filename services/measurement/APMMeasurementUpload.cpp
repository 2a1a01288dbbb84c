/*
 * Runs the upload cycle: it decides when to send, builds a batch from the queued bundles, posts it
 * and acts on the answer. updateSchedule arms an alarm for the time nextUploadingTime works out,
 * and the alarm leads to uploadData on the worker. The completion handler deletes sent bundles or
 * raises their retry counts, then starts the next upload or schedules again. The steps meet
 * through the persisted success, failure and backoff times, the pending flag, the list of row IDs
 * in flight and the suspension time. A timestamp of 0 means unset in all of these.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/net/NSURL.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Field IDs of the measurement batch and bundle written or read here.
constexpr int kBatchBundles = 0;
constexpr int kBundleUploadTimestamp = 3;
constexpr int kBundleAppID = 14;
constexpr int kBundleUploadLibraryVersion = 18;
constexpr int kBundleResettableDeviceID = 19;
constexpr int kBundleVendorDeviceID = 20;
constexpr int kBundleChecksum = 38;

// Seconds that uploads rest after sent bundles could not be deleted. It is measured on the uptime
// clock, so changes to the wall clock do not shorten or stretch it.
constexpr double kUploadSuspension = 3600;

// Tests for the zero that marks an unset time, without comparing doubles exactly.
bool isTiny(double value) {
    return std::fabs(value) < std::numeric_limits<double>::epsilon();
}

// A missing string and an empty one are treated alike, since protobuf string fields can be either.
bool hasText(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// Falls back to the default configuration, so callers can use the result without a null check.
std::shared_ptr<APMRemoteConfig> uploadConfigOf(const std::shared_ptr<APMRemoteConfig>& config) {
    return config ? config : APMRemoteConfig::defaultInstance();
}

Array rowIDArray(const std::vector<std::int64_t>& ids) {
    Array array;
    for (std::int64_t id : ids) array.push_back(Value(static_cast<long long>(id)));
    return array;
}

std::string uploadURL() {
    return std::string("https://") + DOZIvedidi::kDefaultReachabilityHost + "/a";
}

}  // namespace

// ---- scheduling

void APMMeasurement::updateSchedule() {
    // Works through the reasons not to send, in order: suspension, no data, no upload time, no
    // network. Only when none applies is the alarm armed. It may be called at any time, since an
    // alarm that is already early enough is kept.
    APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
    auto network = network_;
    // Drops everything that could wake or hold the engine for an upload. The no-network branch
    // cannot use it, because it has to keep watching reachability.
    auto stopScheduling = [&] {
        alarm_->cancel();
        observeReachability(false);
        terminateBackgroundTask();
    };

    const double suspended = suspendedUploadTimestamp_;
    if (suspended != 0 && !std::isnan(suspended)) {
        // Suspended at uptime 1000 and now at 1600, 600 seconds have passed and 3000 remain. No
        // alarm is armed for the rest; a later call finds the hour over.
        const double elapsed = std::fabs(ZVUTime::uptime() - suspended);
        if (elapsed < kUploadSuspension) {
            monitor().logWithLevel(3, 23023,
                                   "Upload has been suspended. Will update scheduling later. "
                                   "Seconds",
                                   APMContext(kUploadSuspension - elapsed));
            stopScheduling();
            return;
        }
        // Must be cleared here, because uploadData turns back to this method for as long as it is
        // positive.
        suspendedUploadTimestamp_ = 0;
    }

    if (!hasDataToUpload()) {
        // With nothing waiting to be sent, a newly fetched configuration can take effect without
        // changing the rules for pending data.
        uploadConfigOf(remoteConfig_)->activateNewSnapshot();
        monitor().logWithLevel(8, 23024, "No data to upload. Upload task will not be scheduled");
        stopScheduling();
        return;
    }

    double next = nextUploadingTime();
    // Zero covers both no dated data and a retry ladder that has run out.
    if (isTiny(next)) {
        monitor().logWithLevel(8, 23025,
                               "No next uploading time. Upload task will not be scheduled");
        stopScheduling();
        return;
    }

    if (!network || !network->isNetworkConnected()) {
        monitor().logWithLevel(8, 23026, "No network. Upload task will not be scheduled");
        // Reachability reschedules once the network is back.
        observeReachability(true);
        alarm_->cancel();
        terminateBackgroundTask();
        return;
    }
    observeReachability(false);

    // The backoff time sets a lower limit for the next attempt. With a backoff at 1000, an
    // interval of 600 and an attempt due at 1300, the attempt moves to 1600.
    auto config = uploadConfigOf(remoteConfig_);
    const double now = ZVUTime::wallNow();
    const double backoff = persistedConfig_->lastBackoffTimestamp();
    const double backoffInterval = config->uploadingBackoffInterval();
    if (!ZVUTime::hasElapsed(backoff, backoffInterval, now))
        next = std::max(next, backoff + backoffInterval);

    // An alarm due at or before the wanted time stays: armed for 500 and wanted at 600 changes
    // nothing. One armed for 700 is too late and is set again below.
    if (auto armed = alarm_->scheduledTimestamp(); armed && !isTiny(*armed) && *armed <= next) {
        monitor().logWithLevel(8, 23027,
                               "Do not schedule an upload task. Task already exists. Will be "
                               "executed in seconds",
                               APMContext(*armed - now));
        return;
    }

    double delay = next - now;
    // An upload due right now still goes through the alarm, one millisecond later.
    if (isTiny(delay)) delay = 0.001;
    // A weak reference keeps a waiting alarm from holding the engine alive. The alarm hands over
    // through scheduleWeakly because uploadData checks that it runs on a background thread.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    alarm_->runAfterDelay(delay, [weak] {
        if (auto self = weak.lock())
            self->scheduleWeakly(
                "APMMeasurement:uploadTimer",
                [](const std::shared_ptr<APMMeasurement>& engine) { engine->uploadData(); });
    });
    monitor().logWithLevel(8, 23028, "Upload task scheduled to be executed in approx. (s)",
                           APMContext(delay));
}

// Returns wall-clock seconds, or 0 when nothing should be scheduled. The time comes from the
// newest data, the last success and the last failure; the server's backoff is left to
// updateSchedule.
double APMMeasurement::nextUploadingTime() {
    const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
    const double lastFailed = persistedConfig_->lastFailedUploadTimestamp();
    if (!database_) return 0;

    NSError rawError;
    // A failed query is logged and counts as no time, so the other table can still supply one.
    auto rawTime = database_->queryLatestRawEventTime(&rawError);
    if (!rawTime && !rawError.domain.empty())
        monitor().logWithLevel(5, 23029, "Failed to query latest raw event time. Error",
                               APMMonitorContext(rawError));
    NSError bundleError;
    auto bundleTime = database_->queryLatestBundleTime(&bundleError);
    if (!bundleTime && !bundleError.domain.empty())
        monitor().logWithLevel(5, 23030, "Failed to query latest bundle time. Error",
                               APMMonitorContext(bundleError));
    const double latest = std::max(rawTime.value_or(0), bundleTime.value_or(0));
    if (isTiny(latest)) return 0;

    auto config = uploadConfigOf(remoteConfig_);
    const bool debug = monitor().isDebugModeEnabled();
    // Debug mode counts as real-time without asking the database. Otherwise the queued bundles are
    // checked first, and the raw events only if those hold nothing real-time.
    bool realtime = debug;
    if (!realtime) {
        NSError error;
        auto bundles = database_->containsRealtimeBundles(&error);
        if (!bundles && !error.domain.empty())
            monitor().logWithLevel(5, 23031,
                                   "Failed to query for real-time bundle indicator. Error",
                                   APMMonitorContext(error));
        realtime = bundles.value_or(false);
    }
    if (!realtime) {
        NSError error;
        auto events = database_->containsRealtimeRawEvents(&error);
        if (!events && !error.domain.empty())
            monitor().logWithLevel(5, 23032,
                                   "Failed to query for real-time raw event indicator. Error",
                                   APMMonitorContext(error));
        realtime = events.value_or(false);
    }
    const double interval =
        realtime ? config->uploadingRealTimeInterval() : config->uploadingInterval();

    const double now = ZVUTime::wallNow();
    // Labels ahead of the clock are unknown: data of unknown age waits as
    // new data does, and an unknown failure holds nothing back.
    const double base = ZVUTime::known(latest, now).value_or(now);
    // Within the interval after a success, the next upload waits for its end: success at 10000
    // with an interval of 3600 gives 13600. After that, new data waits only for the initial delay.
    double next = !ZVUTime::hasElapsed(lastSuccess, interval, now)
                      ? lastSuccess + interval
                      : base + config->uploadingInitialDelayInterval();

    if (auto failed = ZVUTime::known(lastFailed, now); failed && *failed >= base) {
        // An attempt failed after the newest data: walk the retry ladder.
        const int retries = config->uploadingRetryCount();
        const double retryInterval = config->uploadingRetryInterval();
        // Each step doubles the wait and adds to the previous ones. With next at 1000 and an
        // interval of 100 the steps are 1100, 1300 and 1700, so a failure at 1200 gives 1300. When
        // no step lies after the failure, the result is 0 until newer data moves the base past the
        // failure.
        for (int i = 0; i < retries; ++i) {
            next += retryInterval * std::ldexp(1.0, i);
            if (next > *failed) return next;
        }
        return 0;
    }
    // Debug mode can only bring the time forward. It is not reached after a failure, so the retry
    // ladder applies in debug mode too.
    if (debug) return std::min(next, base + config->uploadingDebugModeInterval());
    return next;
}

// Sends at once when there is both a network and data. Otherwise updateSchedule sorts out which is
// missing and, if it is the network, starts watching reachability.
void APMMeasurement::uploadDataOrRegisterAlarm() {
    auto network = network_;
    if (network && network->isNetworkConnected() && hasDataToUpload())
        uploadData();
    else
        updateSchedule();
}

// Lets one request run at a time. The flag is set just before posting and cleared in the request's
// completion block.
bool APMMeasurement::isNetworkReadyForRequest() {
    if (!isNetworkRequestPending_) return true;
    auto network = network_;
    if (network && network->hasUploadInProgress()) return false;
    monitor().logWithLevel(1, 23041, "Analytics is uploading but network is not uploading");
    return false;
}

// Raw events count as data too, because uploadData turns them into bundles before it reads the
// queue. Without a database, or when a query fails, the answer is false and no upload is planned.
bool APMMeasurement::hasDataToUpload() {
    if (!database_) return false;
    NSError error;
    auto queueEmpty = database_->isQueuedBundleTableEmpty(&error);
    if (!queueEmpty) {
        monitor().logWithLevel(1, 23117, "Failed to check if queue table is empty. Error",
                               APMMonitorContext(error));
        return false;
    }
    if (!*queueEmpty) return true;
    auto rawEmpty = database_->isRawEventsTableEmpty(&error);
    if (!rawEmpty) {
        monitor().logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error",
                               APMMonitorContext(error));
        return false;
    }
    return !*rawEmpty;
}

// ---- the batch

APMMeasurement::QueuedBundles APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::optional<std::string>& compatibleAppID,
    const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID, const QueuedBundles& bundlesToUpload) {
    // At most one device ID may be given; with both, nothing passes. With neither, the device
    // check lets every bundle through and only the app ID decides.
    if (hasText(resettableDeviceID) && hasText(vendorDeviceID)) {
        monitor().logWithLevel(2, 23042,
                               "Bundle filter must not specify both resettableDeviceID and "
                               "vendorDeviceID");
        return {};
    }
    const bool byResettable = hasText(resettableDeviceID);
    const std::string filterID =
        byResettable ? *resettableDeviceID : vendorDeviceID.value_or(std::string());
    const int idField = byResettable ? kBundleResettableDeviceID : kBundleVendorDeviceID;
    // A bundle without an app ID belongs to no app, so no batch can carry it.
    if (!hasText(compatibleAppID)) return {};

    // Keeps the leading run of matching bundles and stops at the first mismatch, so queue order is
    // preserved. For apps A, A, B, A it keeps the first two; the last A waits for a later batch.
    QueuedBundles kept;
    for (const auto& pair : bundlesToUpload) {
        const APMPBMessage* bundle = pair.first.get();
        const std::string bundleID = APMPBGetString(bundle, idField).value_or(std::string());
        // An empty ID on either side matches, so a bundle without a device ID can travel with any
        // device's batch.
        const bool sameDevice = bundleID.empty() || filterID.empty() || bundleID == filterID;
        if (!sameDevice || APMPBGetString(bundle, kBundleAppID) != compatibleAppID) break;
        kept.push_back(pair);
    }
    return kept;
}

// Makes one attempt: bundle raw events, read the queue, refresh identity and consent, pick the
// bundles that may share a batch, then encode and post. The result arrives later in the completion
// handler, which starts the next round.
void APMMeasurement::uploadData() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
    if (suspendedUploadTimestamp_ > 0) {
        updateSchedule();
        return;
    }
    monitor().logWithLevel(8, 23033, "Starting data upload");
    // No rescheduling is needed here, since the completion of the pending request does it.
    if (!isNetworkReadyForRequest()) {
        monitor().logWithLevel(8, 23034, "Network operation is pending. Ignoring upload request");
        return;
    }
    auto network = network_;
    if (!network || !network->isNetworkConnected()) {
        monitor().logWithLevel(7, 23035, "Network not connected, ignoring upload request");
        updateSchedule();
        return;
    }
    if (!database_) return;
    auto config = uploadConfigOf(remoteConfig_);

    // New bundles are made only under a configuration that is still current. Bundles already
    // queued are sent either way.
    if (!config->isExpired()) {
        bundleRawEventsForUpload(config->maxBundlesCreatedPerIteration());
    }

    NSError error;
    auto queued = database_->queryBundles(config->uploadMaxBundlesLimit(),
                                          config->uploadMaxSizeLimitBytes(), &error);
    if (!queued) {
        monitor().logWithLevel(1, 23036, "Failed to query bundles. Error",
                               APMMonitorContext(error));
        terminateBackgroundTask();
        return;
    }
    if (queued->empty()) {
        // The queue is drained, so a new configuration can take over. If it has expired, a fetch
        // follows; otherwise the background task has nothing left to do and ends.
        config->activateNewSnapshot();
        monitor().logWithLevel(8, 23037, "No data to upload");
        if (config->isExpired())
            fetchRemoteConfig();
        else
            terminateBackgroundTask();
        return;
    }

    // Identity and consent are filled in at sending time, so a bundle queued earlier goes out with
    // the current signals.
    if (identity_) {
        const auto signals = APMConsentSettingsUtil::consentSignals();
        const bool gate = config->gateIDFAOnATTMASEnabled();
        for (auto& [bundle, rowID] : *queued)
            if (bundle) fillIdentityAndConsent(*bundle, signals, gate, *identity_);
    }

    const double now = ZVUTime::wallNow();
    const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
    if (!isTiny(lastSuccess))
        monitor().logWithLevel(8, 23038,
                               "Uploading events. Elapsed time since last successful upload (s)",
                               APMContext(std::fabs(now - lastSuccess)));

    const APMPBMessage* first = queued->front().first.get();
    // The first bundle with any device ID picks the filter, and its resettable ID wins over the
    // vendor ID. Only one of the two is ever set, as the filter method requires.
    std::optional<std::string> resettableFilter, vendorFilter;
    for (const auto& [bundle, rowID] : *queued) {
        auto resettable = APMPBGetString(bundle.get(), kBundleResettableDeviceID);
        auto vendor = APMPBGetString(bundle.get(), kBundleVendorDeviceID);
        if (!hasText(resettable) && !hasText(vendor)) continue;
        if (hasText(resettable))
            resettableFilter = resettable;
        else
            vendorFilter = vendor;
        break;
    }
    // The head of the queue decides the app for the whole batch. If it has no app ID, the result
    // is empty.
    const QueuedBundles kept = filteredBundlesWithCompatibleAppID(
        APMPBGetString(first, kBundleAppID), resettableFilter, vendorFilter, *queued);

    const std::int64_t uploadMillis = static_cast<std::int64_t>(now * 1000);
    const std::int64_t libraryVersion = APMIdentity::redIdizezadoduLibraryVersion();
    const bool checksum = config->checksumEnabled();
    std::vector<APMPBObject> bundles;
    // Grows in step with the bundles, so the IDs deleted or retried later are exactly those of the
    // batch.
    std::vector<std::int64_t> rowIDs;
    for (const auto& [bundle, rowID] : kept) {
        APMPBMessage* b = bundle.get();
        APMPBSetInt64(b, kBundleUploadLibraryVersion, libraryVersion);
        APMPBSetInt64(b, kBundleUploadTimestamp, uploadMillis);
        // The checksum covers the bundle as sent, never one left from before.
        APMPBClearField(b, kBundleChecksum);
        // Computed last, once the other fields are final and the checksum field itself is clear; a
        // field set afterwards would not be covered. A bundle that fails to encode here gets no
        // checksum.
        if (checksum) {
            auto bytes = b->protoBuffer();
            if (bytes) APMPBSetInt64(b, kBundleChecksum, apm_64LSBMD5(*bytes));
        }
        bundles.emplace_back(bundle);
        rowIDs.push_back(rowID);
    }
    auto batch = APMPBMeasurementBatch::make();
    if (batch) APMPBSetRepeatedField(batch.get(), kBatchBundles, &bundles);
    auto payload = batch ? batch->protoBuffer() : std::nullopt;

    // Nothing to send (the head of the queue belongs to no app): an empty
    // batch would be "accepted" without deleting anything and sent again at
    // once. Count it as a failed attempt so the retry ladder, not a loop,
    // decides when to look again.
    if (!setUploadInProgressWithBundleIDs(rowIDs)) {
        persistedConfig_->setLastFailedUploadTimestamp(now);
        updateSchedule();
        return;
    }
    // Goes through the normal failure path with status 0, so the retry counts rise and the row IDs
    // in flight are released.
    if (!payload) {
        networkUploadCompletionHandlerWithResponse(
            nullptr, apm_errorWithCode(1, "Failed to encode the measurement batch", ""), rowIDs);
        return;
    }
    // Consent is checked just before posting, as it may be withdrawn while bundles wait. The
    // bundles stay in the database, and no failure time is recorded.
    if (!ZVUConsentGate::allows(ZVUDataSender::MeasurementUpload)) {
        monitor().logWithLevel(6, 23013, "Analytics collection disabled. Upload not sent");
        uploadingBundleIDs_.reset();
        alarm_->cancel();
        terminateBackgroundTask();
        return;
    }
    monitor().logWithLevel(7, 23039, "Measurement data sent to network. Timestamp (ms), data",
                           APMMonitorContext(Value(static_cast<long long>(uploadMillis))),
                           APMMonitorContext(std::static_pointer_cast<NSObject>(batch)));
    // Recorded as a failure in advance, so an attempt cut off before its answer still counts as
    // one. A success sets it back to 0.
    persistedConfig_->setLastFailedUploadTimestamp(now);
    // Set before posting, so another uploadData call cannot send the same bundles meanwhile.
    isNetworkRequestPending_ = true;
    network->setTimeoutInterval(config->networkTimeout());

    // The completion block owns its copy of the row IDs but only a weak reference to the engine.
    // If the engine is gone, the answer is dropped and the bundles remain queued.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    auto url = NSURL::URLWithString(uploadURL());
    auto sessionID = network->postURL(
        url.value_or(NSURL()), *payload, worker_, shouldUseBackgroundSession(),
        [weak, rowIDs](std::shared_ptr<NSHTTPURLResponse> response, std::optional<Data>,
                       std::optional<NSError> error) {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the handler runs, because the handler may call uploadData straight
            // away, which would turn back while the flag is set.
            self->isNetworkRequestPending_ = false;
            self->networkUploadCompletionHandlerWithResponse(response, error, rowIDs);
        });
    if (!sessionID || sessionID->empty()) {
        monitor().logWithLevel(2, 23040, "Unable to create network session.");
        uploadingBundleIDs_.reset();
    }
}

// Returns false for an empty list and leaves the current one as it was. An unfinished earlier
// upload is only logged, and its list is replaced.
bool APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& bundleIDs) {
    if (bundleIDs.empty()) {
        monitor().logWithLevel(2, 23046, "Bundle list is empty. Cancelling upload");
        return false;
    }
    if (uploadingBundleIDs_ && !uploadingBundleIDs_->empty())
        monitor().logWithLevel(2, 23047,
                               "Set uploading progress before finishing the previous upload");
    uploadingBundleIDs_ = bundleIDs;
    return true;
}

std::optional<std::vector<std::int64_t>> APMMeasurement::uploadingBundleIDs() const {
    return uploadingBundleIDs_;
}

// ---- the answer

void APMMeasurement::networkUploadCompletionHandlerWithResponse(
    const std::shared_ptr<NSHTTPURLResponse>& response, const std::optional<NSError>& error,
    const std::vector<std::int64_t>& bundleIDs) {
    // No response at all becomes status 0, which takes the failure path. Only 200 and 204 count as
    // accepted.
    const long status = response ? response->statusCode() : 0;
    const double now = ZVUTime::wallNow();
    if (status == 200 || status == 204) {
        monitor().logWithLevel(7, 23044, "Successful upload. Got network response. Code, size",
                               APMMonitorContext(Value(static_cast<long long>(status))),
                               APMMonitorContext(Value(response->expectedContentLength())));
        // Clearing the failure and backoff times ends the retry ladder and any server backoff.
        persistedConfig_->setLastSuccessfulUploadTimestamp(now);
        persistedConfig_->setLastFailedUploadTimestamp(0);
        persistedConfig_->setLastBackoffTimestamp(0);
        updateSchedule();
        // Bundles that were accepted but not deleted would be read from the queue and sent again.
        // The suspension stops that, as uploadData turns to updateSchedule while it is set.
        if (!removeBundlesFromDatabaseWithIDs(bundleIDs)) {
            monitor().logWithLevel(1, 23045,
                                   "Unable to delete uploaded bundles. Uploads will be suspended "
                                   "for seconds",
                                   APMContext(kUploadSuspension));
            suspendedUploadTimestamp_ = ZVUTime::uptime();
        } else {
            suspendedUploadTimestamp_ = 0;
        }
        // Released before the next upload starts, which would otherwise log that the previous one
        // is unfinished.
        uploadingBundleIDs_.reset();
        auto network = network_;
        // More data is sent at once, without waiting for the interval. With none left but an
        // expired configuration, uploadData is still called, because its empty-queue branch
        // fetches a new one.
        if (network && network->isNetworkConnected() && hasDataToUpload())
            uploadData();
        else if (uploadConfigOf(remoteConfig_)->isExpired())
            uploadData();
        else
            updateSchedule();
        return;
    }
    persistedConfig_->setLastFailedUploadTimestamp(now);
    // Service unavailable and too many requests are the server asking for a pause. updateSchedule
    // holds the next attempt until the backoff interval has passed; other failures follow the
    // retry ladder alone.
    if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(now);
    monitor().logWithLevel(7, 23043, "Network upload failed. Will retry later. Code, error",
                           APMMonitorContext(Value(static_cast<long long>(status))),
                           error ? APMMonitorContext(*error) : APMMonitorContext());
    // The bundles stay in the database for another attempt; only their retry counts change.
    incrementRetryCounter(bundleIDs);
    uploadingBundleIDs_.reset();
    updateSchedule();
}

// A count that cannot be updated is only logged, and the retry goes ahead as scheduled.
void APMMeasurement::incrementRetryCounter(const std::vector<std::int64_t>& bundleIDs) {
    if (!database_) return;
    NSError error;
    if (!database_->incrementRetryCounterForBundlesWithIDs(rowIDArray(bundleIDs), &error))
        monitor().logWithLevel(2, 23166, "Failed to update the bundles' retry counts. Error",
                               APMMonitorContext(error));
}

// True only when the database confirms the delete. A missing database counts as a failure, which
// leads the caller to suspend uploads.
bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& bundleIDs) {
    NSError error;
    if (database_ && database_->deleteBundlesWithRowIDs(rowIDArray(bundleIDs), &error)) return true;
    monitor().logWithLevel(1, 23122, "Failed to delete bundles from database. Error",
                           APMMonitorContext(error));
    return false;
}
