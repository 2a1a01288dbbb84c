/*
 * Holds the settings document in memory, backed by two files: the document itself and a cache key
 * recording when, and for which app, build and version, it was stored. Loading discards everything
 * when either file is unusable or belongs to another app, but only marks the settings expired when
 * they are old or from another build or version, so their values stay readable until new ones are
 * fetched. The typed getters work on copies taken under the lock and fall back to a default value
 * by value. Deletion empties memory at once and leaves the files to a background queue.
 */
#include "services/crash/RZRCTRSettings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/foundation/JSON.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRSettingsDocument.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// These defaults apply when there is no document, no matching section or no usable number, so the
// getters give a workable value before any settings were fetched.
constexpr std::uint32_t kDefaultCacheDuration = 3600;
constexpr std::uint32_t kDefaultLogBufferSize = 64000;
constexpr std::uint32_t kDefaultMaxCustomExceptions = 8;
constexpr std::uint32_t kDefaultMaxCustomKeys = 64;

}  // namespace

RZRCTRSettings::RZRCTRSettings(std::shared_ptr<RZRCTRFileManager> fileManager,
                               std::shared_ptr<RZRCTRApplicationIdentifierModel> appIDModel)
    : fileManager_(std::move(fileManager)), appIDModel_(std::move(appIDModel)) {}

// This can set the expired flag but does not clear it; cacheSettingsWithZeveraAppID does that.
// When the settings file is missing, the method returns early and leaves the settings in memory as
// they were.
void RZRCTRSettings::reloadFromCacheWithZeveraAppID(const std::string& zeveraAppID,
                                                    double currentTimestamp) {
    auto data = fileManager_->dataWithContentsOfFile(fileManager_->settingsFilePath());
    if (!data) {
        RZRCTRDebugLog("[Crashtrace:Settings] No settings were cached");
        return;
    }
    NSError parseError;
    auto document = NSJSONSerialization::JSONObjectWithData(*data, &parseError);
    // A document that parses but has the wrong shape is handled like a parse failure. The error is
    // filled in here because the parser reported none, and the log below prints it.
    if (document && !RZRCTRIsValidSettingsDocument(*document)) {
        document.reset();
        parseError = NSError::withDescription(
            "NSCocoaErrorDomain", 3840, "The settings document does not have the expected shape.");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Stored before the key is checked, because the freshness test below reads cache_duration
        // through this member. The later failure paths clear it again through
        // deleteCachedSettings.
        settingsDictionary_ =
            document ? std::optional<Dictionary>(*document->asDictionary()) : std::nullopt;
    }
    if (!document) {
        RZRCTRErrorLog("Could not load settings file data with error: %@",
                       parseError.localizedDescription());
        deleteCachedSettings();
        return;
    }
    auto key = loadCacheKey();
    if (!key) {
        RZRCTRErrorLog("Could not load settings cache key");
        deleteCachedSettings();
        return;
    }
    // Settings of another app are not usable even for a while, so they are deleted, whereas the
    // checks further down only mark them expired.
    if ((*key)["zevera_app_id"].asString() != zeveraAppID) {
        RZRCTRDebugLog(
            "[Crashtrace:Settings] Invalidating settings cache because Zevera App ID changed");
        deleteCachedSettings();
        return;
    }
    const auto markExpired = [this] {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        isCacheKeyExpired_ = true;
    };
    // A creation time ahead of the clock is unknown, and the cache stale.
    const double created = (*key)["created_at"].asDouble().value_or(0);
    if (!ZVUTime::isFresh(created, cacheDurationSeconds(), currentTimestamp)) {
        RZRCTRDebugLog("[Crashtrace:Settings] Settings TTL expired");
        markExpired();
    }
    // Runs whether or not the age check already expired the cache, as does the version check after
    // it, so the log names each reason that applies.
    if ((*key)["build_instance_id"].asString() != currentBuildInstanceID()) {
        RZRCTRDebugLog("[Crashtrace:Settings] Settings expired because build instance changed");
        markExpired();
    }
    if ((*key)["app_version"].asString() != currentSynthesizedVersion()) {
        RZRCTRDebugLog("[Crashtrace:Settings] Settings expired because app version changed");
        markExpired();
    }
}

// Writes only the key. The settings document must already be at settingsFilePath, because the
// reload at the end reads it from there.
void RZRCTRSettings::cacheSettingsWithZeveraAppID(const std::string& zeveraAppID,
                                                  double currentTimestamp) {
    Dictionary key{{"created_at", Value(currentTimestamp)},
                   {"zevera_app_id", Value(zeveraAppID)},
                   {"build_instance_id", Value(currentBuildInstanceID())},
                   {"app_version", Value(currentSynthesizedVersion())}};
    NSError error;
    auto data = NSJSONSerialization::dataWithJSONObject(Value(std::move(key)), &error);
    if (!data) {
        RZRCTRErrorLog("Could not create settings cache key with error: %@",
                       error.localizedDescription());
        return;
    }
    const std::string path = fileManager_->settingsCacheKeyPath();
    // The results of these file calls are not looked at. If no key ends up on disk, the reload
    // below finds none and discards the settings.
    if (fileManager_->fileExistsAtPath(path)) fileManager_->removeItemAtPath(path);
    fileManager_->createFileAtPath(path, *data);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Cleared before the reload, not after it: the reload may find the new settings expired,
        // and a later reset would wipe that out.
        isCacheKeyExpired_ = false;
    }
    reloadFromCacheWithZeveraAppID(zeveraAppID, currentTimestamp);
}

// Having no document counts as expired, so a caller deciding whether to fetch needs only this one
// test.
bool RZRCTRSettings::isCacheExpired() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return !settingsDictionary_ || isCacheKeyExpired_;
}

// A missing file, broken JSON and a top level that is not a dictionary all give nothing; the
// reload treats the three alike and drops the cache.
std::optional<Dictionary> RZRCTRSettings::loadCacheKey() const {
    auto data = fileManager_->dataWithContentsOfFile(fileManager_->settingsCacheKeyPath());
    if (!data) return std::nullopt;
    auto key = NSJSONSerialization::JSONObjectWithData(*data, nullptr, true);
    if (!key || !key->isDictionary()) return std::nullopt;
    return *key->asDictionary();
}

void RZRCTRSettings::deleteCachedSettings() {
    // The weak pointer keeps a queued deletion from extending this object's life; if the object
    // goes first, the files stay. shared_from_this also means the object must be owned by a
    // shared_ptr, so this cannot be called from the constructor.
    std::weak_ptr<NSObject> weak = shared_from_this();
    auto deletions = deletions_;
    deletions->async(DispatchQueue::global(DispatchQoS::Background), [weak] {
        auto self = std::static_pointer_cast<RZRCTRSettings>(weak.lock());
        if (!self) return;
        const auto& files = self->fileManager_;
        if (files->fileExistsAtPath(files->settingsFilePath()))
            files->removeItemAtPath(files->settingsFilePath());
        if (files->fileExistsAtPath(files->settingsCacheKeyPath()))
            files->removeItemAtPath(files->settingsCacheKeyPath());
    });
    // Memory is cleared without waiting for the files, so getters return defaults and
    // isCacheExpired returns true as soon as this method ends.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    isCacheKeyExpired_ = true;
    settingsDictionary_.reset();
}

// Returns false when the timeout passes with a deletion still outstanding.
bool RZRCTRSettings::waitForPendingDeletions(sim::Duration timeout) const {
    return deletions_->wait(timeout) == DispatchTimeoutResult::success;
}

// Returns a copy, so callers can read it after the lock is released while a reload replaces the
// member.
std::optional<Dictionary> RZRCTRSettings::settingsDictionary() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return settingsDictionary_;
}

// Gives nothing both when no document is loaded and when it lacks the section. The value is copied
// out because the pointer refers into a local dictionary that ends with this call.
std::optional<Value> RZRCTRSettings::section(const char* name) const {
    auto document = settingsDictionary();
    if (!document) return std::nullopt;
    const Value* value = document->find(name);
    if (!value) return std::nullopt;
    return *value;
}

std::optional<Value> RZRCTRSettings::appSettings() const {
    return section("app");
}
std::optional<Value> RZRCTRSettings::sessionSettings() const {
    return section("session");
}
std::optional<Value> RZRCTRSettings::featuresSettings() const {
    return section("features");
}
std::optional<Value> RZRCTRSettings::tracekitSettings() const {
    return section("tracekit");
}

std::uint32_t RZRCTRSettings::cacheDurationSeconds() const {
    auto document = settingsDictionary();
    if (!document) return kDefaultCacheDuration;
    return RZRCTRSettingsUInt32((*document)["cache_duration"]).value_or(kDefaultCacheDuration);
}

std::uint32_t RZRCTRSettings::sessionValue(const char* key, std::uint32_t fallback) const {
    auto session = sessionSettings();
    if (!session) return fallback;
    return RZRCTRSettingsUInt32((*session)[key]).value_or(fallback);
}

// Accepts a boolean or a number: 0 gives false and 1 gives true, whatever the fallback. Reading
// the number without a test relies on RZRCTRSettingsIsFlag having turned other types away.
bool RZRCTRSettings::featureValue(const char* key, bool fallback) const {
    auto features = featuresSettings();
    if (!features) return fallback;
    const Value& value = (*features)[key];
    if (!RZRCTRSettingsIsFlag(value)) return fallback;
    return value.isBool() ? *value.asBool() : *value.asDouble() != 0;
}

bool RZRCTRSettings::errorReportingEnabled() const {
    return featureValue("collect_logged_exceptions", true);
}
bool RZRCTRSettings::customExceptionsEnabled() const {
    return errorReportingEnabled();
}
bool RZRCTRSettings::collectReportsEnabled() const {
    return featureValue("collect_reports", true);
}
// Off unless the settings turn it on, unlike error and report collection, which are on unless the
// settings turn them off.
bool RZRCTRSettings::metricKitCollectionEnabled() const {
    return featureValue("collect_metric_kit", false);
}
std::uint32_t RZRCTRSettings::logBufferSize() const {
    return sessionValue("log_buffer_size", kDefaultLogBufferSize);
}
std::uint32_t RZRCTRSettings::errorLogBufferSize() const {
    return logBufferSize();
}
std::uint32_t RZRCTRSettings::maxCustomExceptions() const {
    return sessionValue("max_custom_exception_events", kDefaultMaxCustomExceptions);
}
std::uint32_t RZRCTRSettings::maxCustomKeys() const {
    return sessionValue("max_custom_key_value_pairs", kDefaultMaxCustomKeys);
}

std::string RZRCTRSettings::currentBuildInstanceID() const {
    return appIDModel_ ? appIDModel_->buildInstanceID() : std::string();
}

// Without a model the text is built here, as in "1.2.0 (45)", or "(null) (45)" when the short
// version is unknown. It is stored in the cache key and compared as a whole, so changing its
// format expires existing caches.
std::string RZRCTRSettings::currentSynthesizedVersion() const {
    if (appIDModel_) return appIDModel_->synthesizedVersion();
    return RZRCTRApplicationGetShortBundleVersion().value_or("(null)") + " (" +
           RZRCTRApplicationGetBundleVersion().value_or("(null)") + ")";
}
