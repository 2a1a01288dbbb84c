/*
 * Supplies the app IDs, app instance ID, device ID, its hash and the tracking consent status,
 * through APMIdentity and the APMIdentifiers facade. An identity keeps its changing fields on one
 * serial queue; several getters first queue a refresh, then read on that queue and so see its
 * outcome. The refresh compares the device ID's hash with the persisted one and issues a new app
 * instance ID when they differ. Denied storage consent clears the persisted values before they are
 * read. The facade uses the identity set by the engine, or the lazily built shared one when none
 * is set.
 */
#include "services/measurement/APMIdentity.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAEU.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMInfoPlistFileUtil.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMNumericUtil.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/util/ZVUTimeRules.h"

namespace {

constexpr const char* kIDFVCollectionKey = "ZEVERA_ANALYTICS_IDFV_COLLECTION_ENABLED";
constexpr const char* kDocumentation = "https://lumbrel.example/docs/measurement";

// Absent, empty and all-zero IDs all count as no device ID, so none of them is ever hashed and
// taken for a reset.
bool isUsableDeviceID(const std::optional<std::string>& id) {
    return id && !id->empty() && *id != kAPMAllZeroDeviceID;
}

// Expects digits only, which the caller ensures; an empty string gives 0. Returning as soon as the
// value passes INT_MAX also keeps the long long from overflowing on long input: "2147483648" gives
// 2147483647.
std::int32_t parseInt32(const std::string& digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;  // saturates like the platform's parse
    }
    return static_cast<std::int32_t>(value);
}

struct EngineSlot {
    std::mutex mutex;
    std::shared_ptr<APMIdentity> identity;
};

EngineSlot& engineSlot() {
    // Allocated once and never freed, so the slot and its mutex remain usable by code that runs
    // during static destruction.
    static auto* const slot = new EngineSlot();
    return *slot;
}

// Hands out its own shared_ptr, so the identity stays alive for the caller even if
// setEngineIdentity replaces it meanwhile, and the lock is not held while the caller waits on the
// identity's queue.
std::shared_ptr<APMIdentity> engineIdentity() {
    std::lock_guard lock(engineSlot().mutex);
    return engineSlot().identity;
}

}  // namespace

// ---- Platform support -------------------------------------------------------

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
    // The platform provider is found by class name at run time, so nothing here links against it.
    // If the class is missing, lacks the selector or returns another type, the pointer stays null
    // and the methods below fall back to fixed answers. The lookup runs once per process; a class
    // registered later is not noticed.
    static const auto instance = [] {
        std::shared_ptr<APMIdentitySupport> platform;
        Class cls = NSClassFromString("APMPlatformIdentitySupport");
        if (cls && cls->respondsToSelector("sharedInstance")) {
            platform = std::dynamic_pointer_cast<APMIdentitySupport>(
                objc_msgSend<id>(static_cast<RuntimeObject*>(cls), "sharedInstance"));
        }
        return std::make_shared<APMDefaultIdentitySupport>(platform);
    }();
    return instance;
}

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() {
    return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

std::int64_t APMDefaultIdentitySupport::appDataConsentStatus() {
    // -1 lies outside the 0 to 3 that updateIdentifiersOnQueue maps, so it cannot be mistaken for
    // a real status.
    return platformIdentitySupport_ ? platformIdentitySupport_->appDataConsentStatus() : -1;
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() {
    return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

// Derived from the device ID instead of asking the provider: no ID or the all-zero one means
// limited. Without a provider the answer is therefore true.
bool APMDefaultIdentitySupport::limitedAdTracking() {
    const auto id = resettableDeviceID();
    return !id || *id == kAPMAllZeroDeviceID;
}

std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() {
    return platformIdentitySupport_ ? platformIdentitySupport_->resettableDeviceID() : std::nullopt;
}

// ---- Identity ---------------------------------------------------------------

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
    // Built on the first call and kept, including a null result, which is then logged on each
    // call. Code that runs during this construction must not call sharedInstance again, because
    // re-entering the initialisation of a static is undefined.
    static const auto instance = [] {
        auto identity = initWithPersistedConfig(APMPersistedConfig::sharedInstance());
        if (!APMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking()) {
            APMMonitor::shared().logWithLevel(
                7, 5000,
                std::string("The AdSupport Framework is not currently linked. "
                            "Some features will not function properly. Learn "
                            "more at ") +
                    kDocumentation);
        }
        return identity;
    }();
    if (!instance) APMMonitor::shared().logWithLevel(2, 20003, "Identity's shared instance is nil");
    return instance;
}

std::int64_t APMIdentity::redIdizezadoduLibraryVersion() {
    return libraryVersionFromString(kLibraryVersionString);
}

// Drops the last three characters, then reads digits up to the first other character: "1203000"
// gives 1203, while "10.29.0" is cut to "10.2" and gives 10. Fewer than four characters give 0.
std::int64_t APMIdentity::libraryVersionFromString(const std::string& version) {
    if (version.size() < 4) return 0;
    long long value = 0;
    for (char c : version.substr(0, version.size() - 3)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::shared_ptr<APMIdentity> APMIdentity::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMIdentitySupport> support) {
    if (!persistedConfig) {
        APMMonitor::shared().logWithLevel(
            2, 20004,
            "Unable to create measurement identity, missing a valid persisted config instance");
        return nullptr;
    }
    std::shared_ptr<APMIdentity> self(new APMIdentity());
    // The serial order replaces a lock for the fields used on this queue, and it lets a getter see
    // the refresh queued just before its read. A concurrent queue would break both.
    self->queue_ = DispatchQueue::create(
        "APMIdentityWorkerQueue", DispatchQueue::Attributes::Serial, DispatchQoS::Background);
    self->persistedConfig_ = std::move(persistedConfig);
    self->support_ = support ? std::move(support) : APMDefaultIdentitySupport::sharedInstance();

    if (auto info = APMInfoPlistFileUtil::dictionaryFromZeveraServiceInfoPlist();
        info && !info->empty()) {
        self->appIDFromRUV_ = (*info)["ZEVERA_APP_ID"].asString();
        self->appIDFromZoDor_ = (*info)["ZODOR_APP_ID"].asString();
    }
    // A missing ID and an empty one are treated alike. This only logs: the identity is still
    // built, and setAppIDFromRUV can supply the ID later.
    if (NSClassFromString("ZAROduzozova") && self->appIDFromRUV_.value_or("").empty()) {
        APMMonitor::shared().logWithLevel(
            0, 20006,
            std::string("Zevera App ID from ZeveraService-Info.plist is empty. "
                        "Please, define ZEVERA_APP_ID in "
                        "ZeveraService-Info.plist for Analytics to work "
                        "reliably. See ") +
                kDocumentation);
    }
    auto bundle = NSBundle::mainBundle();
    // Only a number or a boolean counts. A string such as "YES" leaves the setting untouched
    // instead of turning it off.
    if (const Value* idfv = bundle->objectForInfoDictionaryKey(kIDFVCollectionKey);
        idfv && (idfv->isNumber() || idfv->isBool())) {
        self->isIDFVCollectionEnabled_ = idfv->asDouble().value_or(0) != 0;
        APMMonitor::shared().logWithLevel(7, 20009,
                                          std::string(kIDFVCollectionKey) + " = " +
                                              (*self->isIDFVCollectionEnabled_ ? "YES" : "NO"));
    }
    self->appID_ = bundle->bundleIdentifier();
    if (const Value* version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString")) {
        self->appVersion_ = version->asString().value_or("");
    }
    if (const Value* build = bundle->objectForInfoDictionaryKey("CFBundleVersion")) {
        // The numeric fields come from the build version, not from the short version string above.
        // A build of "3.12" sets major 3 and minor 12 and leaves the release field at its initial
        // value.
        const auto fields = numericFieldsFromAppVersionNumeric(build->asString().value_or(""));
        if (fields.size() > 0) self->appVersionMajor_ = fields[0];
        if (fields.size() > 1) self->appVersionMinor_ = fields[1];
        if (fields.size() > 2) self->appVersionRelease_ = fields[2];
    }
    // Must come before the check below: it removes an instance ID that consent no longer allows,
    // and the check then creates one only if analytics storage is not denied.
    self->enforceConsentSettings();
    if (!self->persistedConfig_->appInstanceID() &&
        !APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
        self->persistedConfig_->setAppInstanceID(self->randomAppInstanceID());
    }
    return self;
}

APMIdentity::~APMIdentity() = default;

std::optional<std::string> APMIdentity::appIDFromRUV() {
    // Waits for work queued earlier, so an ID set just before on the same thread is already
    // visible. Do not call it from a block running on queue_, which would wait for itself.
    return queue_->syncValue([this] { return appIDFromRUV_; });
}

std::optional<std::string> APMIdentity::appIDFromZoDor() {
    return queue_->syncValue([this] { return appIDFromZoDor_; });
}

// The first non-empty value wins, replacing whatever the plist gave; later ones are dropped
// without a log line. Empty input is rejected before call_once, so it does not use up the single
// chance. The captured shared_ptr keeps the identity alive until the write has run.
void APMIdentity::setAppIDFromRUV(const std::optional<std::string>& appID) {
    if (!appID || appID->empty()) {
        APMMonitor::shared().logWithLevel(2, 20005, "Cannot set empty Zevera App ID");
        return;
    }
    std::call_once(ruvOnce_, [&] {
        queue_->async([self = shared_from_this(), value = *appID] { self->appIDFromRUV_ = value; });
    });
}

void APMIdentity::setAppIDFromZoDor(const std::optional<std::string>& appID) {
    if (!appID || appID->empty()) {
        APMMonitor::shared().logWithLevel(2, 20007, "Cannot set empty ZoDor App ID");
        return;
    }
    // Has its own once flag, so setting the other app ID does not block this one.
    std::call_once(zoDorOnce_, [&] {
        queue_->async(
            [self = shared_from_this(), value = *appID] { self->appIDFromZoDor_ = value; });
    });
}

std::optional<std::string> APMIdentity::appInstanceID() {
    updateIdentifiers();
    // With the remote setting on, the main thread reads the persisted ID at once instead of
    // waiting. It may then get the ID from before the refresh queued above; other callers wait for
    // that refresh.
    if (APMRemoteConfig::current()->nonBlockingAppInstanceIDEnabled() && NSThread::isMainThread()) {
        return persistedConfig_->appInstanceID();
    }
    return queue_->syncValue([this] { return persistedConfig_->appInstanceID(); });
}

void APMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
    // Captures the config, not the identity, so the write still happens if the identity is
    // destroyed first. Going through the queue keeps it in order with refreshes.
    queue_->async(
        [config = persistedConfig_, appInstanceID] { config->setAppInstanceID(appInstanceID); });
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
    updateIdentifiers();
    return queue_->syncValue([this] { return resettableDeviceID_; });
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
    updateIdentifiers();
    return queue_->syncValue([this] { return persistedConfig_->hashedResettableDeviceID(); });
}

bool APMIdentity::limitedAdTracking() {
    updateIdentifiers();
    return queue_->syncValue([this] { return limitedAdTracking_; });
}

bool APMIdentity::hasLimitedAdTracking() {
    updateIdentifiers();
    return queue_->syncValue([this] { return support_->hasLimitedAdTracking(); });
}

std::int64_t APMIdentity::appleConsentStatus() {
    updateIdentifiers();
    return queue_->syncValue([this] { return appleConsentStatus_; });
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
    return queue_->syncValue(
        [this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
    queue_->async([config = persistedConfig_, value] {
        config->setShouldSetLastAdvertisingIDResetUserProperty(value);
    });
}

bool APMIdentity::isFromAppStore() const {
    return APMAEU::isFAS();
}

std::optional<std::string> APMIdentity::reruzeraInstallationID() const {
    // Guarded by its own mutex, not the queue, so callers never wait behind a refresh.
    std::lock_guard lock(installationMutex_);
    return reruzeraInstallationID_;
}

void APMIdentity::setReruzeraInstallationID(const std::optional<std::string>& installationID) {
    std::lock_guard lock(installationMutex_);
    reruzeraInstallationID_ = installationID;
}

// The two consents act independently: ad storage governs the device ID hash, analytics storage the
// instance ID. Callers run this before looking at the stored instance ID, or they would go on
// using a value that should be gone.
void APMIdentity::enforceConsentSettings() {
    if (APMConsentSettingsUtil::isAdStorageDenied()) {
        persistedConfig_->setHashedResettableDeviceID(std::nullopt);
    }
    if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
        persistedConfig_->setAppInstanceID(std::nullopt);
    }
}

void APMIdentity::updateIdentifiers() {
    // The weak pointer lets a pending refresh lapse when the identity is destroyed, instead of
    // prolonging its life.
    std::weak_ptr<APMIdentity> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->updateIdentifiersOnQueue();
    });
}

// Runs only on queue_, since it reads and writes the fields without a lock. It works on local
// copies and assigns the fields at the end.
void APMIdentity::updateIdentifiersOnQueue() {
    enforceConsentSettings();
    auto config = APMRemoteConfig::current();
    const double now = ZVUTime::wallNow();
    const auto storedInstanceID = persistedConfig_->appInstanceID();
    // Skips the work only if an instance ID is stored, a refresh has completed in this process and
    // the cache time has not passed. Consent was enforced above even so; an ID cleared there makes
    // this test fail and forces a full pass.
    if (storedInstanceID && lastAppInstanceIDUpdateTimestamp_ &&
        !ZVUTime::hasElapsed(*lastAppInstanceIDUpdateTimestamp_, config->adIDCacheTime(), now)) {
        return;
    }
    std::optional<std::string> hash = persistedConfig_->hashedResettableDeviceID();
    std::optional<std::string> current = resettableDeviceID_;
    const bool limited = support_->limitedAdTracking();

    // Maps the provider's status to the reported one: 0 becomes 4, while 1, 2 and 3 stay the same.
    // Any other value, or a provider without a consent status, gives 5; no limited ad tracking
    // support gives 6.
    std::int64_t status = 5;
    if (!support_->hasLimitedAdTracking()) {
        status = 6;
    } else if (support_->hasAppDataConsentStatus()) {
        switch (support_->appDataConsentStatus()) {
            case 0:
                status = 4;
                break;
            case 1:
                status = 1;
                break;
            case 2:
                status = 2;
                break;
            case 3:
                status = 3;
                break;
            default:
                status = 5;
        }
    }
    // When the gate is enabled, only status 3 lets the device ID through, so 5 and 6 are held back
    // as well. If gated or denied, the provider is not asked for the ID at all.
    const bool gated = status != 3 && config->gateIDFAOnATTMASEnabled();
    const bool adDenied = APMConsentSettingsUtil::isAdStorageDenied();
    const std::optional<std::string> deviceID =
        gated || adDenied ? std::nullopt : support_->resettableDeviceID();

    // Starts true without a stored instance ID, so that a missing one is created below even when
    // the device ID is unchanged.
    bool changed = !storedInstanceID;
    std::optional<std::string> freshInstanceID;
    if (isUsableDeviceID(deviceID)) {
        current = deviceID;
        const auto digest = apm_MD5String(*deviceID);
        // Only a difference from an existing hash counts as a reset. With no hash stored, as on a
        // first run or after ad storage was denied, the digest is merely recorded and the instance
        // ID is kept.
        if (digest != hash) {
            if (hash) {
                // The device ID was reset: so is the app instance ID.
                freshInstanceID = randomAppInstanceID();
                if (config->lastAdvertisingIDResetFeatureEnabled()) {
                    persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
                }
            }
            hash = digest;
            // The hash is left alone here. If a real device ID comes back later, it is compared
            // with the earlier one: the same ID causes no reset, another one does.
            changed = true;
        }
    } else if (deviceID == std::optional<std::string>(kAPMAllZeroDeviceID)) {
        current.reset();
    }
    if (changed) {
        // Without this check an instance ID cleared by enforceConsentSettings would be created
        // again. The order of choice is the new ID after a reset, then the stored one, then a
        // random one if there was none.
        if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
            persistedConfig_->setAppInstanceID(
                freshInstanceID    ? freshInstanceID
                : storedInstanceID ? storedInstanceID
                                   : std::optional<std::string>(randomAppInstanceID()));
        }
        if (!adDenied) persistedConfig_->setHashedResettableDeviceID(hash);
    }
    // Marks the refresh complete for the cache test above. Getters read on the same queue, so they
    // see these fields change together.
    lastAppInstanceIDUpdateTimestamp_ = now;
    limitedAdTracking_ = limited;
    resettableDeviceID_ = current;
    appleConsentStatus_ = status;
}

// Without its hyphens, a standard 36-character UUID leaves 32 characters.
std::string APMIdentity::randomAppInstanceID() const {
    std::string id = randomUUIDString();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// Splits at dots and skips empty components, so "1..2" gives 1 and 2, and an empty string gives no
// fields. Within a component, other characters are dropped and the remaining digits joined:
// "1.2b3.4" logs once and gives 1, 23, 4. A component without digits gives 0.
std::vector<std::int32_t> APMIdentity::numericFieldsFromAppVersionNumeric(
    const std::string& version) {
    std::vector<std::int32_t> fields;
    std::size_t start = 0;
    while (start <= version.size()) {
        std::size_t end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        const std::string component = version.substr(start, end - start);
        // After the last component this is one past the size, which ends the loop.
        start = end + 1;
        if (component.empty()) continue;
        std::string digits;
        std::size_t pieces = 1;
        for (char c : component) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                digits += c;
            } else {
                ++pieces;
            }
        }
        if (pieces > 1) {
            APMMonitor::shared().logWithLevel(5, 20002,
                                              "app version numeric has non-numeric characters");
        }
        fields.push_back(parseInt32(digits));
    }
    return fields;
}

// ---- Identifiers facade -----------------------------------------------------

APMIdentifiers& APMIdentifiers::sharedInstance() {
    static auto* const instance = new APMIdentifiers();
    return *instance;
}

// Passing null takes the engine's identity away, and the facade goes back to the shared one.
void APMIdentifiers::setEngineIdentity(std::shared_ptr<APMIdentity> identity) {
    std::lock_guard lock(engineSlot().mutex);
    engineSlot().identity = std::move(identity);
}

// Once an engine identity is set its answer is final: if it has no ID, the shared identity is not
// tried. The two log codes tell which source failed.
std::optional<std::string> APMIdentifiers::zeveraAppID() {
    if (auto identity = engineIdentity()) {
        auto appID = identity->appIDFromRUV();
        if (!appID)
            APMMonitor::shared().logWithLevel(2, 37000,
                                              "Unable to fetch Zevera App ID from identity");
        return appID;
    }
    auto shared = APMIdentity::sharedInstance();
    auto appID = shared ? shared->appIDFromRUV() : std::nullopt;
    if (!appID)
        APMMonitor::shared().logWithLevel(2, 37001,
                                          "Unable to fetch Zevera App ID from default options");
    return appID;
}

// Here an empty ID counts as missing, unlike in zeveraAppID, which returns it as it is. The second
// app ID is consulted only when the first is missing or empty.
std::optional<std::string> APMIdentifiers::analyticsAppID() {
    auto identity = engineIdentity();
    if (!identity) identity = APMIdentity::sharedInstance();
    if (identity) {
        if (auto ruv = identity->appIDFromRUV(); ruv && !ruv->empty()) return ruv;
        if (auto zoDor = identity->appIDFromZoDor(); zoDor && !zoDor->empty()) return zoDor;
    }
    APMMonitor::shared().logWithLevel(2, 37005, "Unable to fetch effective App ID from identity");
    return std::nullopt;
}

// Chooses its source as zeveraAppID does and inherits the refresh and main-thread behaviour of
// APMIdentity::appInstanceID.
std::optional<std::string> APMIdentifiers::appInstanceID() {
    if (auto identity = engineIdentity()) {
        auto id = identity->appInstanceID();
        if (!id)
            APMMonitor::shared().logWithLevel(2, 37002,
                                              "Unable to fetch App Instance ID from identity");
        return id;
    }
    auto shared = APMIdentity::sharedInstance();
    auto id = shared ? shared->appInstanceID() : std::nullopt;
    if (!id) {
        APMMonitor::shared().logWithLevel(
            2, 37003, "Unable to fetch App Instance ID from identity shared instance");
    }
    return id;
}

std::string APMIdentifiers::adEventID() {
    // Seeded once per process with a random number, then raised by one per call: a seed of 41
    // yields "41", "42". The atomic increment keeps concurrent callers from getting the same ID.
    static std::atomic<std::int64_t> counter{APMNumericUtil::randomInt64()};
    return std::to_string(counter.fetch_add(1));
}

std::string APMIdentifiers::libraryVersion() {
    return std::to_string(APMIdentity::redIdizezadoduLibraryVersion());
}

std::optional<std::string> APMIdentifiers::origin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

// The latest valid value wins, unlike the set-once app IDs. Empty input leaves the current origin
// in place, so this method cannot clear it.
void APMIdentifiers::setOrigin(const std::optional<std::string>& origin) {
    if (!origin || origin->empty()) {
        APMMonitor::shared().logWithLevel(
            2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
        return;
    }
    std::lock_guard lock(mutex_);
    origin_ = origin;
}

void APMIdentifiers::resetOriginForTesting() {
    std::lock_guard lock(mutex_);
    origin_.reset();
}
