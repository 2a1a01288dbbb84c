// The engine's automatic lifecycle reports: first open, app and OS update,
// session start, the personalized-ads property and the session-number
// back-fill. All run on the worker queue.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMKeychainWrapper.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSessionReporter.h"

namespace {

constexpr std::int64_t kHourMillis = 3600000;

// A boolean or a number, as the facade stores its switches.
bool isTrue(const Value& value) {
    // A value that holds a boolean answers with it. Otherwise any non-zero number counts as true,
    // and a value that is neither falls to 0 and so to false.
    if (auto flag = value.asBool()) return *flag;
    return value.asDouble().value_or(0) != 0;
}

APMValue int64Value(std::int64_t value) {
    return APMValue::initWithInt64(value);
}

APMValue stringValue(const std::string& text) {
    return APMValue(APMValueTypeString, Value(text));
}

// Reads a decimal count kept as text. Missing, empty, non-numeric and out-of-range text all give
// 0, so callers cannot tell them from a stored zero. Parsing stops at the first non-digit, so
// "12x" gives 12.
std::int64_t keychainInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number read as 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str()) return 0;
    return value;
}

// Uses statx because the plain stat structure has no creation time on Linux. The returned mask
// says whether the file system really supplied one; without that bit the field means nothing and
// the answer is empty.
std::optional<double> birthTime(const std::string& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_BTIME))
        return std::nullopt;
    return static_cast<double>(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
}

}  // namespace

// Moves to the start of the following hour, even from an exact hour: 5400000 gives 7200000, and
// 3600000 gives 7200000 as well.
std::int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
    const std::int64_t hours = milliseconds / kHourMillis;
    // Last whole hour that fits in 64 bits. From there on, adding one more hour would overflow, so
    // the result stays at that hour.
    const std::int64_t lastHour = std::numeric_limits<std::int64_t>::max() / kHourMillis;
    if (hours >= lastHour) return lastHour * kHourMillis;
    return (hours + 1) * kHourMillis;
}

// Runs a chain in which "_fot" is the marker that the first open was handled. "_fi" is stored and
// checked first, then "_fot", and only then is "_f" logged. A failure before the marker is stored
// leaves the next call free to start over; once it is stored, later calls take the short branch.
void APMMeasurement::reportFirstOpenOnWorkerQueue() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
    APMDatabase* db = database();
    if (!db) return;
    NSError error;
    // The answer has three states: empty means the query failed, false means no such attribute,
    // true means it is stored. A failed query must not pass for a first open, so it ends the run.
    const auto hadFirstOpen = db->containsUserAttributeWithName("_fot", &error);
    if (!hadFirstOpen) {
        monitor().logWithLevel(1, 23019, "Failed to query first open property. Error",
                               APMMonitorContext(error));
        return;
    }
    const std::string bundleID = NSBundle::mainBundle()->bundleIdentifier();
    // Raised by the write path for every first open it stores; read only here.
    const std::int64_t previousFirstOpens =
        keychainInteger(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID));
    auto facadeState = facade();
    // Taken once and used for the events and the session start alike, so that they share one time.
    const double openedAt = initTimestamp();

    // The first open was reported earlier. The deferred-collection switch and the load timestamp
    // are still cleared, and a session may still start.
    if (*hadFirstOpen) {
        facadeState->setDeferredAnalyticsCollection(std::nullopt);
        reportSessionStartOnWorkerQueueWithTimestamp(openedAt, false);
        persistedConfig()->setLoadTimestampValue(std::nullopt);
        return;
    }

    // The condition groups as (earlier opens or same version) ? 1 : 0. A positive keychain count
    // settles it without looking at the file dates. "_uwa" below carries the opposite value, 1
    // minus this one.
    const std::int64_t firstOpenAfterInstall =
        previousFirstOpens > 0 || isVersionSameAsOriginalVersion() ? 1 : 0;
    // Zero means nothing is stored, and the current open time is used. A stored value is in
    // milliseconds, while attribute times are in seconds: 1700000000500 becomes 1700000000.5.
    const std::int64_t storedFirstOpenMillis = persistedConfig()->firstOpenTimestampMilliseconds();
    const double firstOpenTime =
        storedFirstOpenMillis != 0 ? static_cast<double>(storedFirstOpenMillis) / 1000 : openedAt;
    if (auto property = APMUserAttribute::initWithOrigin(
            "auto", "_fi", int64Value(firstOpenAfterInstall), firstOpenTime))
        setUserAttributeOnWorkerQueue(*property);
    // The setter's outcome is not visible here, so the attribute is read back. Leaving at this
    // point keeps "_fot" unset, which lets a later call try again.
    NSError fiError;
    const auto hasFi = db->containsUserAttributeWithName("_fi", &fiError);
    if (!hasFi) {
        monitor().logWithLevel(
            1, 23161, "Failed to query first open after install property after setting it. Error",
            APMMonitorContext(fiError));
        return;
    }
    if (!*hasFi) {
        monitor().logWithLevel(1, 23162, "Failed to set first open after install property");
        return;
    }

    const std::int64_t openedAtMillis = APMMillisecondsFromSeconds(openedAt);
    // The value is rounded up to the hour, but the attribute's own timestamp stays exact. With an
    // open at 5400 seconds the value is 7200000 and the timestamp 5400. firstOpenTimestamp reads
    // the timestamp, not the value.
    if (auto property = APMUserAttribute::initWithOrigin(
            "auto", "_fot", int64Value(timestampMillisRoundedUpToNextHour(openedAtMillis)),
            openedAt))
        setUserAttributeOnWorkerQueue(*property);
    NSError fotError;
    const auto hasFot = db->containsUserAttributeWithName("_fot", &fotError);
    if (!hasFot) {
        monitor().logWithLevel(1, 23020,
                               "Failed to query first open property after setting it. Error",
                               APMMonitorContext(fotError));
        return;
    }
    // Without a stored marker the next call would log "_f" a second time, so the event is held
    // back.
    if (!*hasFot) {
        monitor().logWithLevel(1, 23021, "Failed to set first open property");
        return;
    }

    auto config = activeRemoteConfig();
    const bool efficient = config->efficientEngagementReportingEnabled();
    APMRawParameters parameters;
    if (const auto& previous = previousRUVAppID(); previous && !previous->empty())
        parameters.emplace("_pruv", stringValue(*previous));
    // A negative count in the keychain is reported as 0.
    parameters.emplace("_pfo", int64Value(std::max<std::int64_t>(previousFirstOpens, 0)));
    parameters.emplace("_uwa", int64Value(1 - firstOpenAfterInstall));
    // Must be read before the switch is cleared further down. The parameter is added only when the
    // switch is on, never as 0.
    if (auto deferred = facadeState->deferredAnalyticsCollection(); deferred && isTrue(*deferred))
        parameters.emplace("_dac", int64Value(1));
    if (efficient) parameters.emplace("_et", int64Value(1));
    // Captured once, so "_f" and "_e" describe the same screen even if it changes while the
    // session start is handled.
    const APMRawParameters screen = APMScreenViewReporter::sharedInstance()->screenParameters();
    if (auto event = APMEvent::initWithOrigin("auto", false, "_f", openedAt, 0, parameters)) {
        event->addScreenParameters(screen);
        handleInternalEventOnWorkerQueue(*event);
    }

    facadeState->setDeferredAnalyticsCollection(std::nullopt);
    persistedConfig()->setLoadTimestampValue(std::nullopt);
    reportSessionStartOnWorkerQueueWithTimestamp(openedAt, false);

    // Unless redundant engagement is being removed, a separate "_e" follows the session start. In
    // efficient mode "_f" already carries "_et", and "_fr" is added to this second event.
    if (!config->redundantEngagementRemovalEnabled()) {
        APMRawParameters engagement{{"_et", int64Value(1)}};
        if (efficient) engagement.emplace("_fr", int64Value(1));
        if (auto event = APMEvent::initWithOrigin("auto", false, "_e", openedAt, 0, engagement)) {
            event->addScreenParameters(screen);
            handleInternalEventOnWorkerQueue(*event);
        }
    }

    // Replaces the stored time that was read above for "_fi", now that the first open has gone
    // through.
    persistedConfig()->setFirstOpenTimestampMilliseconds(openedAtMillis);
    // Passes a time one millisecond before the open, so 5400000 gives 5399999 and the campaign
    // time sorts ahead of "_f".
    reportStoredCampaignEventOnWorkerQueue(openedAtMillis - 1);
}

namespace {

// Stores the current value when it differs from the stored one; answers the
// stored value when an event is owed (it was non-empty).
std::optional<std::string> updateStoredVersion(
    const std::string& current, const std::optional<std::string>& stored,
    const std::function<void(const std::string&)>& store) {
    // A missing stored version counts as empty, so an empty current version writes nothing. With
    // nothing stored, "2.0" is saved silently; with "1.0" stored, "2.0" is saved and "1.0"
    // returned.
    if (stored.value_or("") == current) return std::nullopt;
    // Saved before the caller builds its event, so one update is not reported again on the next
    // run, even if the event cannot be made.
    store(current);
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

}  // namespace

// Compares the running app version with the persisted one and logs "_au" with the old version in
// "_pv". The engine's own identity is preferred over the shared one; with neither, nothing is
// compared or stored.
void APMMeasurement::reportAppUpdateOnWorkerQueue() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
    auto id = identity() ? identity() : APMIdentity::sharedInstance();
    if (!id) return;
    auto config = persistedConfig();
    const auto previous =
        updateStoredVersion(id->appVersion(), config->appVersion(),
                            [&](const std::string& version) { config->setAppVersion(version); });
    if (!previous) return;
    if (auto event = APMEvent::initWithOrigin("auto", false, "_au", sim::wallClockSeconds(), 0,
                                              {{"_pv", stringValue(*previous)}})) {
        event->addScreenParameters(APMScreenViewReporter::sharedInstance()->screenParameters());
        handleInternalEventOnWorkerQueue(*event);
    }
}

// Works as the app update does, with the device's OS version and the old one in "_po". A first run
// only stores the version.
void APMMeasurement::reportOSUpdateOnWorkerQueue() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
    auto config = persistedConfig();
    const auto previous = updateStoredVersion(
        APMEnvironmentInfo::sharedInstance().deviceOSVersion(), config->osVersion(),
        [&](const std::string& version) { config->setOSVersion(version); });
    if (!previous) return;
    if (auto event = APMEvent::initWithOrigin("auto", false, "_ou", sim::wallClockSeconds(), 0,
                                              {{"_po", stringValue(*previous)}})) {
        event->addScreenParameters(APMScreenViewReporter::sharedInstance()->screenParameters());
        handleInternalEventOnWorkerQueue(*event);
    }
}

// Brings the stored "_npa" in line with the current choice, which has three states: no choice
// removes the attribute, disabled stores 1, and enabled stores 0.
void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
    APMScheduler::checkOnBackgroundThreadWithMethodName(
        "setPersonalizedAdsUserPropertyOnWorkerQueue");
    APMDatabase* db = database();
    if (!db) return;
    NSError error;
    const auto stored = db->userAttributeWithName("_npa", &error);
    // An empty result alone may just mean that the attribute does not exist. Only together with an
    // error does it stop the update.
    if (!stored && APMFailed(error)) {
        monitor().logWithLevel(1, 23172, "Unable to read personalized ads user property. Error",
                               APMMonitorContext(error));
        return;
    }
    const std::optional<bool> disable = shouldDisableAdPersonalization();
    if (!disable) {
        if (!stored) return;
        NSError deleteError;
        // A delete that returns false without an error is treated like a removal.
        if (!db->deleteUserAttributeWithName("_npa", &deleteError) && APMFailed(deleteError)) {
            monitor().logWithLevel(
                1, 23173, "Unable to remove personalized ads user property in the database. Error",
                APMMonitorContext(deleteError));
        } else {
            monitor().logWithLevel(4, 23180,
                                   "No value set for personalized ads. Removing user property.");
        }
        return;
    }
    const APMValue wanted = int64Value(*disable ? 1 : 0);
    // An equal value is not written again, which also leaves the attribute's last-set time alone.
    if (stored && stored->value() == wanted) return;
    if (auto property =
            APMUserAttribute::initWithOrigin("auto", "_npa", wanted, sim::wallClockSeconds()))
        setUserAttributeOnWorkerQueue(*property);
}

// Gives an installation without a session number one taken from its history: seven recorded "_s"
// events make it 7. A number other than zero is never replaced, so repeated calls do no harm. With
// no aggregate it stays 0.
void APMMeasurement::backfillSessionNumber() {
    auto config = persistedConfig();
    APMDatabase* db = database();
    if (!db || config->sessionNumber() != 0) return;
    NSError error;
    const auto aggregates = db->eventAggregatesWithName("_s", &error);
    if (!aggregates && APMFailed(error)) {
        monitor().logWithLevel(1, 23063, "Unable to query event aggregates. Name, error",
                               APMEventNameContext("_s"), APMMonitorContext(error));
        return;
    }
    if (aggregates) config->setSessionNumber(aggregates->lifetimeCount());
}

// Does nothing while the current session is still running, so callers may ask freely. Otherwise it
// renews the session, stores its ID and number as user attributes, and then logs "_s".
void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                  bool appInBackground) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
    APMSessionReporter* reporter = sessionReporter();
    if (!reporter || !reporter->isSessionExpired()) return;
    // Has to come before the ID and number are read below, or they would describe the session that
    // just expired.
    reporter->updatePropertiesForNewSessionStart();
    if (auto property = reporter->sessionIDPropertyWithTimestamp(timestamp))
        setUserAttributeOnWorkerQueue(*property);
    if (auto property = reporter->sessionNumberProperty()) setUserAttributeOnWorkerQueue(*property);
    auto config = activeRemoteConfig();
    const bool inBackground = appInBackground && config->appInBackgroundParameterEnabled();
    // Integer division drops the milliseconds, so a start at 1700000000.5 seconds gives the ID
    // 1700000000.
    APMRawParameters parameters{
        {"_sid", int64Value(APMMillisecondsFromSeconds(timestamp) / 1000)},
        {"_sno", int64Value(persistedConfig()->sessionNumber())},
    };
    if (inBackground) parameters.emplace("_aib", int64Value(1));
    if (auto event = APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters))
        handleInternalEventOnWorkerQueue(*event);
}

// Answers in seconds, with 0 for no database, a failed query or no attributes. When "_fot" is
// missing, the oldest attribute stands in: last-set times of 300, 200 and 250 give 200.
double APMMeasurement::firstOpenTimestamp() {
    APMDatabase* db = database();
    if (!db) return 0;
    NSError error;
    const auto properties = db->userAttributesIncludingInternal(true, &error);
    if (!properties) {
        monitor().logWithLevel(1, 23123, "Unable to query current user properties. Error",
                               APMMonitorContext(error));
        return 0;
    }
    if (properties->empty()) {
        monitor().logWithLevel(2, 23124,
                               "Cannot extract first open timestamp. Empty user properties");
        return 0;
    }
    // Infinity loses to any real time in the first comparison. The empty list has already
    // returned, so it is not handed out for lack of attributes.
    double oldest = std::numeric_limits<double>::infinity();
    for (const auto& property : *properties) {
        if (property.name() == "_fot") return property.lastSetTimestamp();
        oldest = std::min(oldest, property.lastSetTimestamp());
    }
    return oldest;
}

std::optional<Dictionary> APMMeasurement::fileAttributesForPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Copied at once, because later calls may overwrite errno.
        const int code = errno;
        NSError error("NSPOSIXErrorDomain", code);
        monitor().logWithLevel(5, 23022, "Unable to read attributes of path. Path, error",
                               APMMonitorContext(Value(path)), APMMonitorContext(error));
        return std::nullopt;
    }
    Dictionary attributes;
    const char* type = S_ISDIR(info.st_mode)   ? "NSFileTypeDirectory"
                       : S_ISREG(info.st_mode) ? "NSFileTypeRegular"
                       : S_ISLNK(info.st_mode) ? "NSFileTypeSymbolicLink"
                                               : "NSFileTypeUnknown";
    attributes.set("NSFileType", Value(type));
    attributes.set("NSFileSize", Value(static_cast<long long>(info.st_size)));
    // The mask keeps the permission, set-ID and sticky bits and drops the file type, which has its
    // own entry.
    attributes.set("NSFilePosixPermissions", Value(static_cast<long long>(info.st_mode & 07777)));
    attributes.set("NSFileModificationDate",
                   Value(static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9));
    // Left out when the file system reports no creation time, so readers must expect it to be
    // missing.
    if (auto born = birthTime(path)) attributes.set("NSFileCreationDate", Value(*born));
    return attributes;
}

// Compares the creation and modification times of the bundle's information list. If either is
// unavailable the answer is true, which makes reportFirstOpenOnWorkerQueue store 1 in "_fi".
bool APMMeasurement::isVersionSameAsOriginalVersion() {
    // The information list is written once when the bundle is installed; a
    // later rewrite means the version was changed in place since.
    const std::string infoPath = NSBundle::mainBundle()->bundlePath() + "/Contents/Info.plist";
    const auto attributes = fileAttributesForPath(infoPath);
    if (!attributes) return true;
    const auto created = (*attributes)["NSFileCreationDate"].asDouble();
    const auto modified = (*attributes)["NSFileModificationDate"].asDouble();
    if (!created || !modified) return true;
    // Allows for the time it takes to write the file: created at 100.0 and modified at 100.4
    // counts as unchanged, modified at 105.0 does not.
    return *modified - *created < 1.0;
}
