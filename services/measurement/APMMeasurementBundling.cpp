/*
 * Turns stored raw events into measurement bundles in the upload queue. Each pass of
 * bundleRawEvents works in one database transaction: it takes a run of neighbouring rows that
 * share a metadata fingerprint, filters and counts their events, updates engagement, aggregates
 * and audience results, samples what is left, inserts the bundle and deletes the run. The steps
 * depend on their order, since session counts are reset before events are counted and user
 * attributes are updated before their filters run. Helpers pass failure up as false or nullopt,
 * which fails the transaction, while an empty list means that there was nothing to keep.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "services/measurement/APMAEU.h"
#include "services/measurement/APMAppMetadata.h"
#include "services/measurement/APMAudience.h"
#include "services/measurement/APMAudienceTimestampsCache.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDailyCounts.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMEventAggregates.h"
#include "services/measurement/APMEventSampler.h"
#include "services/measurement/APMFilterEvaluation.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"

namespace {

// Field IDs of the measurement bundle.
enum BundleField : int {
    // These numbers are handed to the APMPB calls as field IDs, so changing one moves the value to
    // another field of the message.
    kProtocolVersion = 0,
    kEvents = 1,
    kUserAttributes = 2,
    kBundleStartTimestamp = 4,
    kBundleEndTimestamp = 5,
    kPreviousBundleStartTimestamp = 6,
    kPreviousBundleEndTimestamp = 7,
    kPlatform = 8,
    kOSVersion = 9,
    kDeviceModel = 10,
    kUserDefaultLanguage = 11,
    kTimeZoneOffsetMinutes = 12,
    kInstallSource = 13,
    kAppID = 14,
    kAppVersion = 16,
    kLibraryVersion = 17,
    kResettableDeviceID = 19,
    kVendorDeviceID = 20,
    kLimitedAdTracking = 21,
    kAppInstanceID = 22,
    kBundleIndex = 24,
    kMonitoringData = 25,
    kRUVAppID = 26,
    kAudienceResults = 28,
    kInstallationID = 29,
    kAppVersionMajor = 30,
    kAppVersionMinor = 31,
    kAppVersionRelease = 32,
    kConfigVersion = 34,
    kZoDorAppID = 36,
    kExperimentIDs = 37,
    kConsentSignals = 40,
    kConsentStatus = 41,
};

// Field IDs of a user-property message.
enum UserAttributeField : int {
    kAttributeSetTimestamp = 0,
    kAttributeName = 1,
    kAttributeString = 2,
    kAttributeInt = 3,
    kAttributeDouble = 5,
};

// A missing or empty text leaves the field as it was; it does not clear a value set earlier.
void setStringIfNotEmpty(APMPBMessage* message, int field, const std::optional<std::string>& text) {
    if (text && !text->empty()) APMPBSetString(message, field, Value(*text));
}

// The public names uploaded under an internal one.
std::optional<std::string> internalNameFor(const std::string& name) {
    // The one mapping here. processRawEvents uses it for the blocklist, and
    // internalEventFromPublicEvent uses it for the renaming itself, so a new pair affects both.
    if (name == "ad_impression") return std::string("_ai");
    return std::nullopt;
}

std::optional<std::int64_t> int64Parameter(const APMEvent& event, const std::string& name) {
    auto found = event.parameters().find(name);
    // A parameter of another type counts as absent, even a double with a whole value.
    if (found == event.parameters().end() || !found->second.isInt64()) return std::nullopt;
    return found->second.int64Value();
}

// Engagement totals stop at the 64-bit edges instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which edge was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the
    // minimum.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

// The hour a raw event belongs to. Counted in 64 bits: a 32-bit second count
// runs out in 2038 and would put every later event into one negative hour.
std::int64_t hourNumber(double seconds) {
    // Rounds down, not towards zero, so hours have equal length on both sides of 0: 7199.9 s is
    // hour 1, 7200 s is hour 2 and -1 s is hour -1.
    const double hour = std::floor(seconds / 3600.0);
    if (std::isnan(hour)) return 0;
    // The bound is 2 to the power 63, the first double above the 64-bit range. Casting it,
    // anything larger or a NaN would be undefined behaviour, so such values are settled before the
    // cast.
    if (hour >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (hour <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(hour);
}

// The mutex guards the function object, which a test may replace while the worker queue is copying
// it for a pass.
struct SamplingRandom {
    std::mutex mutex;
    APMEventSampler::UniformRandom random;
};

SamplingRandom& samplingRandom() {
    // Allocated once and not deleted, so no static destructor can take it away from a worker that
    // is still running during exit.
    static auto* random = new SamplingRandom();  // read on the worker queue until exit
    return *random;
}

}  // namespace

// Writes consent and device identifiers into the bundle so that at most one of the resettable and
// vendor IDs is left. The resettable ID is tried first, then the vendor ID; when neither is
// allowed or available, both fields are cleared.
void APMMeasurement::fillIdentityAndConsent(APMPBMeasurementBundle& bundle,
                                            const std::optional<std::string>& consentSignals,
                                            bool gateIDFAOnATTMAS, APMIdentity& identity) {
    APMPBMessage* b = &bundle;
    bool adDenied = false;
    bool analyticsDenied = false;
    // The characters at index 2 and 3 decide: in "G101" index 2 is '0', which denies ads, and
    // index 3 is '1', which allows analytics. A text of one to three characters denies nothing and
    // leaves the field alone.
    if (consentSignals && consentSignals->size() >= 4) {
        APMPBSetString(b, kConsentSignals, Value(*consentSignals));
        adDenied = (*consentSignals)[2] == '0';
        analyticsDenied = (*consentSignals)[3] == '0';
    } else if (!consentSignals || consentSignals->empty()) {
        // With no signals at all, a value already in the bundle is removed so that it does not
        // outlive them.
        if (APMPBHasField(b, kConsentSignals)) APMPBClearField(b, kConsentSignals);
    }

    bool trackingAllowed = true;
    if (identity.iOS14OrAbove()) {
        const std::int64_t status = identity.appleConsentStatus();
        if (status != 6) APMPBSetInt32(b, kConsentStatus, static_cast<std::int32_t>(status));
        // On iOS 14 and above, a status other than 3 blocks the resettable ID only while the gate
        // is on. On older systems trackingAllowed stays true.
        trackingAllowed = status == 3 || !gateIDFAOnATTMAS;
    }

    const bool hasLimitedAdTracking = identity.hasLimitedAdTracking();
    const auto resettable = identity.resettableDeviceID();
    const auto vendor = identity.identifierForVendor();
    if (hasLimitedAdTracking && trackingAllowed && !adDenied && resettable) {
        // A value already in the bundle is kept, not replaced. The other device ID is cleared
        // either way, which keeps the two from being sent together.
        if (!APMPBHasField(b, kResettableDeviceID))
            APMPBSetString(b, kResettableDeviceID, Value(*resettable));
        APMPBClearField(b, kVendorDeviceID);
    } else if (vendor && !analyticsDenied) {
        if (!APMPBHasField(b, kVendorDeviceID)) APMPBSetString(b, kVendorDeviceID, Value(*vendor));
        APMPBClearField(b, kResettableDeviceID);
    } else {
        APMPBClearField(b, kResettableDeviceID);
        APMPBClearField(b, kVendorDeviceID);
    }

    // Independent of the choice between device IDs: the app instance ID follows the analytics
    // signal alone.
    if (!analyticsDenied) {
        const auto appInstanceID = identity.appInstanceID();
        if (appInstanceID && !appInstanceID->empty() && !APMPBHasField(b, kAppInstanceID))
            APMPBSetString(b, kAppInstanceID, Value(*appInstanceID));
    }
    if (adDenied) APMPBClearField(b, kResettableDeviceID);
    // The block above merely declines to add an app instance ID when analytics is denied; one that
    // was already in the bundle has to be cleared here.
    if (analyticsDenied) {
        APMPBClearField(b, kVendorDeviceID);
        APMPBClearField(b, kAppInstanceID);
    }
    // Without the capability the field stays unset, so "unknown" is not uploaded as false.
    if (hasLimitedAdTracking) APMPBSetBool(b, kLimitedAdTracking, identity.limitedAdTracking());
}

std::shared_ptr<APMPBMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttribute>& userAttributes) {
    // Builds the part of a bundle that is known without its events: app, device, consent and user
    // attributes. bundleRawEvents later starts from stored metadata like this and adds events,
    // times and index.
    auto bundle = APMPBMeasurementBundle::make();
    APMPBMessage* b = bundle.get();
    const auto identity = identity_ ? identity_ : APMIdentity::sharedInstance();
    const auto config = activeRemoteConfig();

    APMPBSetString(b, kPlatform, Value("macos"));
    APMPBSetInt32(b, kProtocolVersion, 1);
    if (identity) {
        setStringIfNotEmpty(b, kAppID, identity->appID());
        if (!identity->isFromAppStore()) APMPBSetString(b, kInstallSource, Value("manual_install"));
        setStringIfNotEmpty(b, kAppVersion, identity->appVersion());
        const auto ruvAppID = identity->appIDFromRUV();
        // One app identifier is written, not both: the second source is used only when the first
        // is missing or empty.
        if (ruvAppID && !ruvAppID->empty())
            APMPBSetString(b, kRUVAppID, Value(*ruvAppID));
        else
            setStringIfNotEmpty(b, kZoDorAppID, identity->appIDFromZoDor());
    }
    APMPBSetInt64(b, kLibraryVersion, APMIdentity::redIdizezadoduLibraryVersion());
    if (identity) {
        setStringIfNotEmpty(b, kInstallationID, identity->reruzeraInstallationID());
        if (auto major = identity->appVersionMajor()) APMPBSetInt32(b, kAppVersionMajor, *major);
        if (auto minor = identity->appVersionMinor()) APMPBSetInt32(b, kAppVersionMinor, *minor);
        if (auto release = identity->appVersionRelease())
            APMPBSetInt32(b, kAppVersionRelease, *release);
        fillIdentityAndConsent(*bundle, APMConsentSettingsUtil::consentSignals(),
                               config->gateIDFAOnATTMASEnabled(), *identity);
    }

    APMEnvironmentInfo& environment = APMEnvironmentInfo::sharedInstance();
    setStringIfNotEmpty(b, kDeviceModel, environment.deviceModel());
    setStringIfNotEmpty(b, kOSVersion, environment.deviceOSVersion());
    APMPBSetInt32(b, kTimeZoneOffsetMinutes, environment.timeZoneOffsetMinutes());
    setStringIfNotEmpty(b, kUserDefaultLanguage, environment.userDefaultLanguage());

    if (!userAttributes.empty()) {
        std::vector<APMPBObject> properties;
        properties.reserve(userAttributes.size());
        for (const APMUserAttribute& attribute : userAttributes) {
            // An attribute that gives no message is left out, so the array can be shorter than the
            // input.
            if (auto proto = attribute.protoUserAttribute()) properties.emplace_back(proto);
        }
        APMPBSetArray(b, kUserAttributes, properties);
    }
    return bundle;
}

void APMMeasurement::setSamplingRandomForTesting(
    std::function<std::uint32_t(std::uint32_t)> random) {
    std::lock_guard lock(samplingRandom().mutex);
    samplingRandom().random = std::move(random);
}

// Runs passes until one returns false or "most" is reached; zero or less runs none. The result
// counts successful passes, including those that only deleted unusable rows, so it can exceed the
// number of bundles inserted.
int APMMeasurement::bundleRawEventsForUpload(int most) {
    // Each pass has its own budget, and the configuration may ask for many
    // passes: the upload as a whole is bounded too.
    APMRegexBudgetScope regexBudget(kAPMRegexBudgetPerUpload);
    int created = 0;
    while (created < most && bundleRawEvents()) ++created;
    return created;
}

// Returns true when the transaction committed and a run was removed, with or without a bundle.
// False covers both "no raw events" and a failed step, and either one ends the loop in
// bundleRawEventsForUpload.
bool APMMeasurement::bundleRawEvents() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
    if (!database_) return false;
    const auto config = activeRemoteConfig();
    // Kept outside the block because the transaction's own result cannot tell a pass that found
    // nothing, which commits as well, from one that made progress.
    bool removed = false;
    APMRegexBudgetScope regexBudget(kAPMRegexBudgetPerBundlingPass);
    const bool committed = database_->performTransaction([&] {
        // Set again inside the block, so that an earlier run of the block could not leave a stale
        // true behind.
        removed = false;
        NSError error;
        auto fingerprint = database_->nextMetadataFingerprintToProcess(&error);
        if (!fingerprint) {
            if (!APMFailed(error)) return true;  // no raw events
            monitor().logWithLevel(1, 23095, "Unable to fetch next event metadata. Error",
                                   APMMonitorContext(error));
            return false;
        }
        std::int64_t coveredRowID = -1;
        auto run = rawEventsWithMetadataFingerprint(*fingerprint, &coveredRowID);
        if (!run) return false;
        if (run->empty()) {
            // A negative ID means that no row was taken, so there is nothing to delete and the
            // pass ends without progress.
            if (coveredRowID < 0) return true;
            // Rows that no longer decode can never be bundled; they go so
            // that the rows behind them can.
            removed = deleteRawEventRun(coveredRowID, *fingerprint);
            return removed;
        }
        auto bundle = database_->queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
        if (!bundle) {
            monitor().logWithLevel(
                1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                APMContext(static_cast<long long>(*fingerprint)), APMMonitorContext(error));
            // Only an unreadable row justifies deleting events. Any other error fails the pass, so
            // the events stay for a later attempt.
            if (!APMIsBadRowError(error)) return false;
            // Without their metadata these events can never be bundled: they
            // go, so that the rows behind them can.
            monitor().logWithLevel(1, 23250,
                                   "Events without readable metadata deleted. Metadata fingerprint",
                                   APMContext(static_cast<long long>(*fingerprint)));
            removed = deleteRawEventRun(coveredRowID, *fingerprint);
            return removed;
        }
        auto events = processRawEvents(*run, *fingerprint, coveredRowID);
        if (!events) return false;
        if (events->empty()) {
            // processRawEvents has already deleted the rows. Setting this lets the loop go on to
            // the rows behind them.
            removed = true;  // the whole run was rejected and deleted
            return true;
        }
        // Has to come before the aggregates: on a session start it clears the session counts, and
        // after them it would wipe what this run had just added. A failure in it does not stop the
        // pass.
        evaluationTimeFromRawEvents(*run, *bundle);

        // One cache serves the event filters and the user-property filters of this pass.
        APMAudienceTimestampsCache cache;
        auto aggregated = eventsAfterUpdatingEventAggregates(*events, cache);
        if (!aggregated) return false;
        APMEventSampler::Events protos;
        bool isRealtime = false;
        for (const APMEvent& event : *aggregated) {
            // An event without a message is left out of the upload, but its real-time flag still
            // counts. One real-time event makes the whole bundle real-time.
            if (auto proto = event.protoEvent()) protos.push_back(proto);
            isRealtime = isRealtime || event.isRealtime();
        }
        APMEventSampler::UniformRandom random;
        {
            // The function is copied under the lock and called after it is released, so sampling
            // does not hold up setSamplingRandomForTesting.
            std::lock_guard lock(samplingRandom().mutex);
            random = samplingRandom().random;
        }
        APMEventSampler sampler(*database_, config, monitor(), random);
        auto sampled = sampler.sampleBundleEvents(protos, &error);
        if (!sampled) return false;
        // The aggregates and audience results updated above stay in force: events dropped by
        // sampling have still been counted. The run is deleted, so they are not counted again.
        if (sampled->empty()) {
            monitor().logWithLevel(5, 23159, "No events left after sampling. Dropping bundle");
            removed = deleteRawEventRun(coveredRowID, *fingerprint);
            return removed;
        }
        APMPBSetArray(bundle.get(), kEvents,
                      std::vector<APMPBObject>(sampled->begin(), sampled->end()));

        double start = std::numeric_limits<double>::max();
        // For doubles min() is the smallest positive normal value, not the most negative one, so
        // the first positive timestamp replaces it. Timestamps 100, 160 and 130 give a start of
        // 100 and an end of 160.
        double end = std::numeric_limits<double>::min();
        // The bundle is aged by its newest event's stamp, taken when the event
        // was stored: a clock stepped since then does not age it.
        ZVUStoredStamp newest;
        // Goes over the whole run, not the sampled events, so the bundle's time range also covers
        // events that were rejected or sampled out.
        for (const APMRawEventData& raw : *run) {
            start = std::min(start, raw.rawEvent().timestamp());
            // Compared before the end is raised below. On equal timestamps the later row wins, and
            // its stamp is the one used.
            if (raw.rawEvent().timestamp() >= end) newest = raw.stamp();
            end = std::max(end, raw.rawEvent().timestamp());
        }
        // Sets the bundle index and the previous bundle's times. It shares the transaction with
        // the insert, so a later failure fails this change of index as well.
        if (!updateAppMetadataForBundle(*bundle, start, end)) return false;

        if (audience_) {
            auto properties =
                APMPBGetArray(bundle.get(), kUserAttributes, APMPBUserAttribute::classObject());
            for (const auto& object : properties.value_or(std::vector<APMPBObject>{})) {
                auto property = std::static_pointer_cast<APMPBUserAttribute>(object.message());
                if (!property) continue;
                // Judges the attributes as they stand after the engagement update, with the
                // bundle's start as the time.
                if (!audience_->evaluateFiltersForNanoUserProperty(*property, &cache, start))
                    return false;
            }
            std::optional<APMAudience::LeafResults> results;
            // Missing results are treated like a failed read. An empty list is normal and just
            // leaves the field unset.
            if (!audience_->resultsForBundling(results) || !results) {
                monitor().logWithLevel(1, 23113, "Unable to read audience evaluation results");
                return false;
            }
            if (!results->empty()) {
                APMPBSetArray(bundle.get(), kAudienceResults,
                              std::vector<APMPBObject>(results->begin(), results->end()));
            }
        }
        addBundleMetadataIntoBundle(*bundle, start, end);

        if (!database_->insertBundle(
                *bundle, isRealtime, sim::wallClockSeconds(), config->maxQueueTime(),
                config->databaseDeleteStaleBundlesInterval(), &error, &newest)) {
            monitor().logWithLevel(1, 23115, "Unable to insert bundle. Error",
                                   APMMonitorContext(error));
            return false;
        }
        if (remoteConfig()->isConsentSettingsEnabled())
            monitor().logWithLevel(8, 23221, APMConsentSettingsUtil::description());
        monitor().logWithLevel(
            7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
            APMContext(static_cast<long long>(APMPBGetInt32(bundle.get(), kBundleIndex))),
            APMContext(static_cast<long long>(APMPBGetInt64(bundle.get(), kBundleEndTimestamp))));
        // Insert and delete belong to one transaction: if the delete fails, the pass fails with
        // it, because events that stayed in both places would be uploaded twice.
        removed = deleteRawEventRun(coveredRowID, *fingerprint);
        return removed;
    });
    const bool bundled = committed && removed;
    // The suspension is lifted only after the transaction has committed with progress.
    if (bundled) setSuspendedUploadTimestamp(0);
    return bundled;
}

// Collects rows from the front until the filter refuses one. The run has consecutive row IDs and
// one hour, and keeps within the event and byte limits apart from its first row. Through
// coveredRowID the caller learns the last row taken, decoded or not, which is the bound for
// deletion.
std::optional<std::vector<APMRawEventData>> APMMeasurement::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint, std::int64_t* coveredRowID) {
    const auto config = activeRemoteConfig();
    const std::int64_t maxEvents = config->uploadMaxEventsPerBundle();
    const std::int64_t maxBytes = config->uploadMaxSizeLimitBytes();
    std::optional<std::int64_t> hour;
    std::int64_t lastRowID = -1;
    std::int64_t bytes = 0;
    // The first row always starts the run: a run can never come out empty
    // while rows are stored, whatever the limits or the row's size.
    auto filter = [&](std::size_t index, const Dictionary& row) {
        // With a limit of 3, indexes 0 to 2 are taken and index 3 is refused. A limit of 0 or less
        // still lets index 0 through.
        if (index >= 1 && static_cast<std::int64_t>(index) >= maxEvents) return false;
        NSError error;
        auto data = database_->rawEventDataFromDictionary(row, &error);
        if (!data) {
            monitor().logWithLevel(4, 23096, "Failed to filter raw event. Error",
                                   APMMonitorContext(error));
            // It stays in the run, in sequence, so it is deleted with it.
            const auto rowID = row["rowid"].asInt();
            // The numbering must hold for undecodable rows too. Without a row ID the run ends,
            // since deletion could not name the row.
            if (!rowID || (index > 0 && *rowID != lastRowID + 1)) return false;
            lastRowID = *rowID;
            return true;
        }
        const std::int64_t eventHour = hourNumber(data->rawEvent().timestamp());
        // deleteRawEventRun deletes by highest row ID, so a gap must end the run: the missing
        // number may belong to an event with other metadata. Rows 5, 6 and 8 give the run 5 and 6.
        // The hour can still be unset here when the rows so far did not decode.
        if (index > 0 && (data->rowID() != lastRowID + 1 || (hour && eventHour != *hour)))
            return false;
        if (!hour) hour = eventHour;
        const auto encoded = data->rawEvent().encodedProtoEvent();
        bytes += encoded ? static_cast<std::int64_t>(encoded->size()) : 0;
        // The size includes the current row, and reaching the limit is enough to refuse it: with a
        // limit of 1000, rows of 600, 300 and 100 bytes give a run of two.
        if (index > 0 && bytes >= maxBytes) return false;
        lastRowID = data->rowID();
        return true;
    };
    NSError error;
    auto events = database_->rawEventsWithMetadataFingerprint(fingerprint, &error, filter);
    if (coveredRowID) *coveredRowID = lastRowID;
    if (!events) {
        // Rows were taken, none of them decoded.
        if (!APMFailed(error) && lastRowID >= 0) return std::vector<APMRawEventData>{};
        monitor().logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error",
                               APMMonitorContext(error));
        return std::nullopt;
    }
    return events;
}

// Drops blocked and redundant events, renames the rest where a mapping exists and applies the
// daily limits. nullopt means a failure; an empty list means that everything was rejected and the
// run is already deleted.
std::optional<std::vector<APMEvent>> APMMeasurement::processRawEvents(
    const std::vector<APMRawEventData>& rawEvents, std::int64_t fingerprint,
    std::int64_t coveredRowID) {
    const auto config = activeRemoteConfig();
    // While the internal blocklist is on and the public one is off, an event that will be renamed
    // skips both the blocklist and the engagement check below.
    const bool keepRenamed = config->blocklistInternal() && !config->blocklistPublic();
    const bool dropRedundantEngagement = config->redundantEngagementRemovalEnabled();
    std::vector<const APMRawEventData*> kept;
    for (const APMRawEventData& raw : rawEvents) {
        const std::string& name = raw.rawEvent().name();
        const auto internalName = internalNameFor(name);
        if (internalName && keepRenamed) {
            kept.push_back(&raw);
            continue;
        }
        // Either name is enough to block: listing "_ai" also stops "ad_impression".
        if (config->isEventBlocklisted(name) ||
            (internalName && config->isEventBlocklisted(*internalName))) {
            monitor().logWithLevel(4, 23099, "Rejected event. Event name",
                                   APMEventNameContext(name));
            continue;
        }
        // Removed without a log line, and only for an integer "_fr" of 1. The row still belongs to
        // the run and is deleted with it.
        if (dropRedundantEngagement && name == "_e" && int64Parameter(raw.rawEvent(), "_fr") == 1)
            continue;
        kept.push_back(&raw);
    }
    if (kept.empty()) {
        if (!deleteRawEventRun(coveredRowID, fingerprint)) return std::nullopt;
        monitor().logWithLevel(4, 23100, "Rejected all events.");
        return std::vector<APMEvent>{};
    }

    NSError error;
    const std::int32_t day = currentDayNumber();
    auto counts = database_->dailyCounts(day, &error);
    if (!counts) {
        monitor().logWithLevel(1, 23101, "Failed to query daily event counts. Error",
                               APMMonitorContext(error));
        return std::nullopt;
    }
    // Yesterday's counters do not limit today's events.
    if (counts->day() != day) counts->resetWithNewDay(day);
    bool counted = false;
    std::vector<APMEvent> out;
    for (const APMRawEventData* raw : kept) {
        // An event without a mapping comes back unchanged. If the renamed event cannot be built,
        // the original goes on under its public name.
        auto renamed = internalEventFromPublicEvent(*raw);
        APMEvent event = renamed ? renamed->rawEvent() : raw->rawEvent();
        // The call stands to the left of "|| counted" on purpose: the other way round, once one
        // event had been counted the check would be skipped for the rest.
        counted = checkConversion(event, *counts) || counted;
        // Runs second because it looks at the conversion flag, which checkConversion may just have
        // set or taken away.
        counted = checkRealtime(event, *counts) || counted;
        if (event.name() == "_iap" && APMAEU::isASRS())
            event.applyParameters({{"sandbox", APMValue::initWithInt64(1)}});
        out.push_back(std::move(event));
    }
    // Written once for the whole run, and only if a counter changed. The kept list is not empty
    // here, so out.back() exists; it names the last event of the run, not a particular culprit.
    if (counted && !database_->updateDailyCounts(*counts, &error)) {
        monitor().logWithLevel(2, 23106, "Failed to update daily event counts. Name, error",
                               APMContext(out.back().name()), APMMonitorContext(error));
        return std::nullopt;
    }
    return out;
}

std::optional<APMRawEventData> APMMeasurement::internalEventFromPublicEvent(
    const APMRawEventData& rawEvent) {
    const APMEvent& event = rawEvent.rawEvent();
    const auto internalName = internalNameFor(event.name());
    if (!internalName) return rawEvent;
    auto renamed =
        APMEvent::initWithOrigin(event.origin(), false, *internalName, event.timestamp(),
                                 event.previousTimestamp(), APMEvent::raw(event.parameters()));
    if (!renamed) return std::nullopt;
    return APMRawEventData::initWithRawEvent(renamed, rawEvent.rowID(),
                                             rawEvent.metadataFingerprint());
}

// Returns true only when the daily counters changed. A conversion without a public name keeps its
// flag and uses up nothing.
bool APMMeasurement::checkConversion(APMEvent& event, APMDailyCounts& dailyCounts) {
    const auto config = activeRemoteConfig();
    const std::string& name = event.name();
    if (config->isEventCustomConversion(name)) event.setConversion(true);
    if (!APMIsPublicName(name) || !event.isConversion()) return false;
    const int limit = config->maxConversionsPerDay();
    // With a limit of 2 the first two conversions of the day keep the flag and the third loses it.
    // The event itself is still bundled.
    if (dailyCounts.conversionsCount() >= limit) {
        event.setConversion(false);
        monitor().logWithLevel(
            3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
            APMEventNameContext(name), APMContext(static_cast<long long>(limit)));
        return false;
    }
    dailyCounts.incrementCountsForCurrentDay(currentDayNumber(), false, true);
    dailyCounts.decrementAllEventsCount();
    return true;
}

// Applies to events marked real-time and to conversions, which become real-time here while there
// is room. Returns true only when the daily counter was used.
bool APMMeasurement::checkRealtime(APMEvent& event, APMDailyCounts& dailyCounts) {
    if (!event.isRealtime() && !event.isConversion()) return false;
    const auto config = activeRemoteConfig();
    const std::string& name = event.name();
    // Exempt events become real-time whatever the count is, and return false since no counter was
    // touched.
    const bool exempt =
        monitor().isDebugModeEnabled() || name == "_iap" || name == "_f" || name == "_fx";
    if (exempt) {
        event.setRealtime(true);
        monitor().logWithLevel(7, 23105,
                               "Event is not subject to real-time event count daily limit. Marking "
                               "an event as real-time. Event name, parameters",
                               APMEventNameContext(name), APMContext(event.parameters()));
        return false;
    }
    if (dailyCounts.realtimeCount() < config->maxRealtimeEventCountPerDay()) {
        dailyCounts.incrementRealtimeCountsForCurrentDay(currentDayNumber());
        event.setRealtime(true);
        monitor().logWithLevel(7, 23103,
                               "Event is under real-time event count daily limit. Marking the "
                               "event as real-time. Event name, parameters",
                               APMEventNameContext(name), APMContext(event.parameters()));
        return true;
    }
    // Over the limit the event is kept and just loses its priority, so it goes out with an
    // ordinary bundle.
    event.setRealtime(false);
    monitor().logWithLevel(4, 23104,
                           "Number of real-time events is over the real-time event count daily "
                           "limit. Event is no longer real-time. Event name, parameters",
                           APMEventNameContext(name), APMContext(event.parameters()));
    return false;
}

// Sums the engagement time of the run, then updates the lifetime and session totals. On a session
// start the session state is cleared in between. Returning early leaves the remaining totals as
// they were; the caller is not told.
void APMMeasurement::evaluationTimeFromRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                                 APMPBMeasurementBundle& bundle) {
    bool sessionStart = false;
    std::int64_t engagement = 0;
    for (const APMRawEventData& raw : rawEvents) {
        const APMEvent& event = raw.rawEvent();
        if (event.name() == "_s") sessionStart = true;
        const auto& parameters = event.parameters();
        // Any "_fr" parameter keeps the event out of the sum, whatever its value, while
        // processRawEvents drops an event only for a value of 1. Events rejected there are still
        // summed here, since this goes over the raw run.
        if (parameters.count("_fr")) continue;
        if (auto et = int64Parameter(event, "_et")) engagement = saturatingAdd(engagement, *et);
    }
    if (sessionStart) {
        if (audience_) {
            // Clearing comes first, then the attributes are evaluated again, so that results from
            // the old session do not carry over into the new one.
            audience_->clearEvaluationResultsForSessionScopedFilters();
            auto properties =
                APMPBGetArray(&bundle, kUserAttributes, APMPBUserAttribute::classObject());
            for (const auto& object : properties.value_or(std::vector<APMPBObject>{})) {
                auto property = std::static_pointer_cast<APMPBUserAttribute>(object.message());
                if (!property) continue;
                if (!audience_->evaluateFiltersForNanoUserProperty(*property, nullptr,
                                                                   std::nullopt))
                    return;
            }
        }
        NSError error;
        if (!database_->clearCurrentSessionCounts(&error)) {
            monitor().logWithLevel(1, 23185, "Failed to clear event session counts. Error",
                                   APMMonitorContext(error));
            return;
        }
    }
    // The lifetime total goes first and does not depend on the session. With 10000 stored in
    // "_lte", 3000 in "_se" and 6500 ms in this run, "_lte" becomes 16500; "_se" becomes 6500
    // after a session start and 9500 without one.
    if (!updateUserEngagement(engagement, bundle, false)) return;
    if (sessionStart) {
        NSError error;
        if (!database_->deleteUserAttributeWithName("_se", &error)) {
            monitor().logWithLevel(
                1, 23188, "Unable to delete session engagement property on session start. Error",
                APMMonitorContext(error));
            return;
        }
    }
    updateUserEngagement(engagement, bundle, true);
}

bool APMMeasurement::updateUserEngagement(std::int64_t engagementMilliseconds,
                                          APMPBMeasurementBundle& bundle, bool sessionScoped) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
    if (engagementMilliseconds < 0) {
        monitor().logWithLevel(2, 23186, "User engagement time is negative.");
        return false;
    }
    // Nothing to add counts as success, so a session start without engagement still goes on to
    // remove the old session total.
    if (engagementMilliseconds == 0) return true;
    const std::string name = sessionScoped ? "_se" : "_lte";
    NSError error;
    auto stored = database_->userAttributeWithName(name, &error);
    // No stored value and no error means the first engagement, and the total starts from this run
    // alone. Only a failed query stops the update.
    if (!stored && APMFailed(error)) {
        monitor().logWithLevel(1, 23187,
                               "Failed to query for user engagement user property. Name, error",
                               APMUserPropertyNameContext(name), APMMonitorContext(error));
        return false;
    }
    std::int64_t total = engagementMilliseconds;
    // A stored value of another type is ignored and overwritten by the new total.
    if (stored && stored->value().isInt64())
        total = saturatingAdd(total, stored->value().int64Value());
    const double now = sim::wallClockSeconds();
    auto attribute =
        APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(total), now);
    if (!attribute || !setUserPropertyInDatabaseOnWorkerQueue(*attribute)) return false;

    // The bundle's attributes come from metadata stored earlier, so the new total must be put into
    // them as well as into the database, or the upload would carry the old one.
    auto properties = APMPBGetArray(&bundle, kUserAttributes, APMPBUserAttribute::classObject())
                          .value_or(std::vector<APMPBObject>{});
    bool found = false;
    for (auto& object : properties) {
        auto property = object.message();
        if (!property || APMPBGetString(property.get(), kAttributeName) != name) continue;
        // The message could hold its value in another field. The string and double are cleared so
        // that the integer is the one value left.
        APMPBClearField(property.get(), kAttributeString);
        APMPBClearField(property.get(), kAttributeDouble);
        APMPBSetInt64(property.get(), kAttributeInt, total);
        APMPBSetInt64(property.get(), kAttributeSetTimestamp, APMMillisecondsFromSeconds(now));
        found = true;
    }
    if (!found) {
        if (auto proto = attribute->protoUserAttribute()) properties.emplace_back(proto);
    }
    APMPBSetArray(&bundle, kUserAttributes, properties);
    return true;
}

// Counts each event into the stored totals for its name, gives it the time of its predecessor and
// runs the audience filters on it. Events are taken in order, since each one changes what the next
// of the same name sees.
std::optional<std::vector<APMEvent>> APMMeasurement::eventsAfterUpdatingEventAggregates(
    const std::vector<APMEvent>& events, APMAudienceTimestampsCache& cache) {
    std::vector<APMEvent> out;
    out.reserve(events.size());
    for (const APMEvent& event : events) {
        NSError error;
        auto aggregates = database_->eventAggregatesWithName(event.name(), &error);
        if (!aggregates && APMFailed(error)) {
            monitor().logWithLevel(1, 23107, "Failed to query event aggregates. Name, error",
                                   APMEventNameContext(event.name()), APMMonitorContext(error));
            return std::nullopt;
        }
        std::optional<APMEvent> updated;
        if (aggregates) {
            // The old time is read before it is overwritten below. With a last fire time of 100
            // and events at 130 and 170, the previous times become 100 and 130.
            updated = event.copyWithPreviousTimestamp(aggregates->lastFireTimestamp());
            aggregates->incrementCurrentBundleCount();
            aggregates->incrementLifetimeCount();
            aggregates->incrementCurrentSessionCount();
            aggregates->setLastFireTimestamp(event.timestamp());
        } else {
            updated = event;
            // The first event of a name starts its bundle, lifetime and session counts at 1 and
            // keeps its previous time as it is.
            aggregates = APMEventAggregates::initWithName(event.name(), 1, 1, 1, event.timestamp());
        }
        // If the copy or the counters cannot be built, the event is left out and its new counts
        // are not stored.
        if (!updated || !aggregates) continue;
        if (!database_->updateEventAggregates(*aggregates, &error)) {
            monitor().logWithLevel(1, 23108, "Failed to update event aggregates. Error",
                                   APMMonitorContext(error));
            return std::nullopt;
        }
        // Filters see the counters with this event already included. A failed evaluation fails the
        // whole pass, not just this event.
        if (audience_ && !audience_->evaluateFiltersForEvent(*updated, aggregates, &cache))
            return std::nullopt;
        out.push_back(std::move(*updated));
    }
    return out;
}

bool APMMeasurement::updateAppMetadataForBundle(APMPBMeasurementBundle& bundle,
                                                double bundleStartTimestamp,
                                                double bundleEndTimestamp) {
    NSError error;
    auto metadata = database_->queryAppMetadata(&error);
    if (!metadata) {
        monitor().logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error",
                               APMMonitorContext(error));
        return false;
    }
    // Both times are read before the setters below replace them with those of the current bundle.
    const double previousStart = metadata->lastBundleStartTimestamp();
    const double previousEnd = metadata->lastBundleEndTimestamp();
    if (previousEnd > 0)
        APMPBSetInt64(&bundle, kPreviousBundleEndTimestamp,
                      APMMillisecondsFromSeconds(previousEnd));
    // A value of 0 or less counts as unknown and is left out. If only the end is known it serves
    // as the start too: an end of 500 s gives 500000 ms in both fields.
    if (previousStart > 0)
        APMPBSetInt64(&bundle, kPreviousBundleStartTimestamp,
                      APMMillisecondsFromSeconds(previousStart));
    else if (previousEnd > 0)
        APMPBSetInt64(&bundle, kPreviousBundleStartTimestamp,
                      APMMillisecondsFromSeconds(previousEnd));
    // The index goes up before it is written, so the bundle and the stored metadata carry the same
    // number.
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleStartTimestamp(bundleStartTimestamp);
    metadata->setLastBundleEndTimestamp(bundleEndTimestamp);
    APMPBSetInt32(&bundle, kBundleIndex, metadata->lastBundleIndex());
    if (!database_->updateAppMetadata(*metadata, &error)) {
        monitor().logWithLevel(1, 23112, "Unable to update the app metadata. Error",
                               APMMonitorContext(error));
        return false;
    }
    return true;
}

// Last additions before the insert. The times arrive in seconds and are stored in milliseconds.
void APMMeasurement::addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle,
                                                 double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
    APMPBMessage* b = &bundle;
    const auto config = activeRemoteConfig();
    if (auto ids = config->experimentIDs(); ids && !ids->empty()) {
        std::vector<APMPBObject> values;
        for (std::int64_t id : *ids) values.emplace_back(Value(static_cast<long long>(id)));
        APMPBSetArray(b, kExperimentIDs, values);
    }
    const double lastSampled =
        persistedConfig_ ? persistedConfig_->lastMonitorDataSampledTimestamp() : 0;
    auto monitoring = monitor().monitoringDataForDispatchWithSamplePeriod(
        config->monitoringSamplePeriod(), lastSampled);
    // The sampling time moves forward only when monitoring data was really added, so an empty
    // result does not use up the sample period.
    if (monitoring && !monitoring->empty()) {
        APMPBSetString(b, kMonitoringData, Value(*monitoring));
        if (persistedConfig_)
            persistedConfig_->setLastMonitorDataSampledTimestamp(sim::wallClockSeconds());
    }
    if (config->remoteConfigProto() && config->version() >= 0)
        APMPBSetInt64(b, kConfigVersion, config->version());
    // An app ID from the stored metadata is kept. The engine's own ID and then the main bundle's
    // identifier fill in for a missing one.
    if (APMPBGetString(b, kAppID).value_or("").empty()) {
        std::string appID = appID_;
        if (appID.empty()) appID = NSBundle::mainBundle()->bundleIdentifier();
        setStringIfNotEmpty(b, kAppID, appID);
    }
    APMPBSetInt64(b, kBundleStartTimestamp, APMMillisecondsFromSeconds(bundleStartTimestamp));
    APMPBSetInt64(b, kBundleEndTimestamp, APMMillisecondsFromSeconds(bundleEndTimestamp));
}

// Deletes everything up to the row ID, whatever its fingerprint, which is why the run must have no
// gaps. Then it removes the metadata if no event needs it any more. False means that one of these
// steps failed and the caller must fail the pass.
bool APMMeasurement::deleteRawEventRun(std::int64_t rowID, std::int64_t fingerprint) {
    NSError error;
    if (!database_->deleteRawEventsWithMaxRowID(rowID, &error)) {
        monitor().logWithLevel(1, 23119, "Unable to delete raw events. RowID, error",
                               APMContext(static_cast<long long>(rowID)), APMMonitorContext(error));
        return false;
    }
    auto stillUsed = database_->containsRawEventWithMetadataFingerprint(fingerprint, &error);
    // An absent answer means that the query failed, which differs from an answer of false; only
    // the latter allows the metadata to be deleted.
    if (!stillUsed) {
        monitor().logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error",
                               APMContext(static_cast<long long>(fingerprint)),
                               APMMonitorContext(error));
        return false;
    }
    // Later events can share the fingerprint when a run was cut short by the hour or a limit.
    // Deleting their metadata now would leave them impossible to bundle.
    if (!*stillUsed &&
        !database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
        monitor().logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error",
                               APMContext(static_cast<long long>(fingerprint)),
                               APMMonitorContext(error));
        return false;
    }
    return true;
}
