/*
 * Keeps the measurement settings in a key-value store, which is either a user defaults suite or a
 * file-backed dictionary chosen at creation. The named accessors at the end are thin pairs of a
 * key and a type; most of them pass through the generic getters and setters, which run on one
 * serial queue. A write is visible to readers at once, while saving to disk is put off by a second
 * and restarted by each further write that asks for it. The measurement enabled state is the
 * exception: it lives in the standard user defaults and is synchronized immediately.
 */
#include "services/measurement/APMPersistedConfig.h"

#include <random>

#include "platform/dispatch/DispatchQueue.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMPersistentDictionary.h"
#include "services/measurement/APMUserDefaults.h"

namespace {

// This key is used with the standard user defaults; the two below belong to the store the object
// was created with.
constexpr const char* kMeasurementEnabledStateKey = "/zevera/measurement/measurement_enabled_state";
constexpr const char* kSearchAdCampaignKey = "/zevera/measurement/is_search_ad_campaign";
constexpr const char* kMidnightOffsetKey = "/zevera/measurement/midnight_offset";

}  // namespace

// The static is built once, on the first call. If creation fails, the null result is kept, so
// later calls do not try again and each of them logs the message.
std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
    static const std::shared_ptr<APMPersistedConfig> shared = initWithSuiteName(kSuiteName);
    if (!shared) {
        APMMonitor::shared().logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
    }
    return shared;
}

// Picks the backing store. Choosing the file removes the user defaults suite of the same name, and
// choosing user defaults restores it first. An empty name, or a store that could not be made,
// gives nullptr.
std::shared_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(
    const std::string& name, bool inApplicationSupport) {
    if (name.empty()) return nullptr;
    std::shared_ptr<APMConfigStore> store;
    if (inApplicationSupport) {
        APMRemoveUserDefaultsSuite(name);
        store = APMPersistentDictionary::initWithFileName(name);
    } else {
        APMRestoreUserDefaultsSuite(name);
        store = std::make_shared<APMUserDefaults>(name);
    }
    if (!store) return nullptr;
    // The object must be owned by a shared_ptr: the delayed synchronize takes a weak pointer to
    // it, and without such an owner that pointer would be empty and nothing would be saved.
    return std::shared_ptr<APMPersistedConfig>(new APMPersistedConfig(name, std::move(store)));
}

APMPersistedConfig::APMPersistedConfig(std::string name, std::shared_ptr<APMConfigStore> store)
    : name_(std::move(name)),
      userDefaults_(std::move(store)),
      serialQueue_(DispatchQueue::create("APMPersistedConfig")) {}

// Stops the pending synchronize without performing it, so a caller that needs the last changes on
// disk has to synchronize before letting go.
APMPersistedConfig::~APMPersistedConfig() {
    cancelScheduledSynchronize();
}

// The getters share this pattern: an empty key is answered without touching the store, with
// nullopt, false or 0 depending on the type, and other reads wait their turn on the serial queue.
std::optional<Value> APMPersistedConfig::objectForKey(const std::string& key) {
    if (key.empty()) return std::nullopt;
    return serialQueue_->syncValue([&] { return userDefaults_->objectForKey(key); });
}

void APMPersistedConfig::setObject(const std::optional<Value>& value, const std::string& key,
                                   bool schedule) {
    if (key.empty()) return;
    // Waits for the store to take the value, so a read after this call sees it even though the
    // disk write comes later. A nullopt value is passed on to the store as it is.
    serialQueue_->sync([&] { userDefaults_->setObject(value, key); });
    if (schedule) scheduleSynchronizeToDisk();
}

bool APMPersistedConfig::boolForKey(const std::string& key) {
    if (key.empty()) return false;
    return serialQueue_->syncValue([&] { return userDefaults_->boolForKey(key); });
}

int64_t APMPersistedConfig::int64ForKey(const std::string& key) {
    return int64ForKey(key, *userDefaults_);
}

// Takes the store as an argument so that reads from the standard user defaults go through the same
// queue as the writes to them.
int64_t APMPersistedConfig::int64ForKey(const std::string& key, APMConfigStore& store) {
    if (key.empty()) return 0;
    return serialQueue_->syncValue([&] { return store.integerForKey(key); });
}

double APMPersistedConfig::doubleForKey(const std::string& key) {
    if (key.empty()) return 0;
    return serialQueue_->syncValue([&] { return userDefaults_->doubleForKey(key); });
}

std::optional<std::string> APMPersistedConfig::stringForKey(const std::string& key) {
    if (key.empty()) return std::nullopt;
    return serialQueue_->syncValue([&] { return userDefaults_->stringForKey(key); });
}

std::optional<Dictionary> APMPersistedConfig::dictionaryForKey(const std::string& key) {
    if (key.empty()) return std::nullopt;
    return serialQueue_->syncValue([&] { return userDefaults_->dictionaryForKey(key); });
}

// The typed setters all end in setObject with scheduling on, so each of them restarts the
// one-second delay.
void APMPersistedConfig::setBool(bool value, const std::string& key) {
    setObject(Value(value), key, true);
}

void APMPersistedConfig::setInt64(int64_t value, const std::string& key) {
    // The cast fixes the integer type handed to Value, since int64_t is a different built-in type
    // from one platform to another.
    setObject(Value(static_cast<long long>(value)), key, true);
}

void APMPersistedConfig::setDouble(double value, const std::string& key) {
    setObject(Value(value), key, true);
}

void APMPersistedConfig::setString(const std::optional<std::string>& value,
                                   const std::string& key) {
    setObject(value ? std::optional<Value>(Value(*value)) : std::nullopt, key, true);
}

void APMPersistedConfig::setDictionary(const std::optional<Dictionary>& value,
                                       const std::string& key) {
    // A dictionary containing a null is refused as a whole: the message is logged and the earlier
    // stored value stays. A nullopt dictionary skips the check and is passed on.
    if (value && APMConfigStore::containsNull(Value(*value))) {
        APMMonitor::shared().logWithLevel(1, 27002, "Unsupported value passed in dictionary");
        return;
    }
    setObject(value ? std::optional<Value>(Value(*value)) : std::nullopt, key, true);
}

// Clears the store on the queue but does not schedule a synchronize; one that is already pending
// still runs.
void APMPersistedConfig::clearValues() {
    serialQueue_->sync([&] { userDefaults_->clearAllData(); });
}

// Collapses a burst of writes into one disk write. Each call raises the flag of the block before
// it and queues a new block with a fresh flag. Writes at 0.0, 0.4 and 0.8 seconds lead to one
// synchronize at about 1.8 seconds, since the first two blocks find their flags set.
void APMPersistedConfig::scheduleSynchronizeToDisk() {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(pendingLock_);
        if (pendingCancelled_) *pendingCancelled_ = true;
        pendingCancelled_ = cancelled;
    }
    // A weak pointer keeps the queued block from holding the object alive. The flag is shared
    // separately because the block may outlive both the object and its pending slot.
    std::weak_ptr<APMPersistedConfig> weak = weak_from_this();
    serialQueue_->asyncAfter(sim::seconds(1), [weak, cancelled] {
        if (*cancelled) return;
        if (auto self = weak.lock()) self->synchronizeToDisk();
    });
}

// The queued block is not taken off the queue; it still runs when due, sees its flag and returns.
void APMPersistedConfig::cancelScheduledSynchronize() {
    std::lock_guard guard(pendingLock_);
    if (pendingCancelled_) *pendingCancelled_ = true;
    pendingCancelled_.reset();
}

bool APMPersistedConfig::synchronizeToDisk() {
    // Counts attempts, whether scheduled or direct, and whether or not the store reports success.
    synchronizeCount_.fetch_add(1);
    return userDefaults_->synchronize();
}

std::optional<Value> APMPersistedConfig::searchAdCampaignValue() {
    auto value = userDefaults_->objectForKey(kSearchAdCampaignKey);
    // Only a number or a bool is accepted; an object of another type under this key is reported as
    // absent.
    if (value && (value->isNumber() || value->isBool())) return value;
    return std::nullopt;
}

// Values of other types are ignored and leave the stored one unchanged, while nullopt is passed on
// to the store. No synchronize is scheduled here.
void APMPersistedConfig::setSearchAdCampaignValue(const std::optional<Value>& value) {
    if (value && !(value->isNumber() || value->isBool())) return;
    userDefaults_->setObject(value, kSearchAdCampaignKey);
}

int64_t APMPersistedConfig::measurementEnabledState() {
    return int64ForKey(kMeasurementEnabledStateKey, *APMUserDefaults::standardUserDefaults());
}

void APMPersistedConfig::setMeasurementEnabledState(int64_t value) {
    auto standard = APMUserDefaults::standardUserDefaults();
    // Sets and synchronizes in one step on the queue. The delayed synchronize would not help,
    // because it flushes this object's own store and not the standard user defaults.
    serialQueue_->sync([&] {
        standard->setInteger(value, kMeasurementEnabledStateKey);
        standard->synchronize();
    });
}

// Drawn once at random and then stored, so later calls return the same offset as long as the
// stored number remains. A stored object that is not a number is replaced by a new draw.
double APMPersistedConfig::midnightOffset() {
    auto stored = objectForKey(kMidnightOffsetKey);
    if (stored && stored->isNumber()) return stored->asDouble().value_or(0);
    std::random_device device;
    // The range is one day less a millisecond, so the result runs from 0 to 86399.999 seconds; a
    // draw of 43,200,000 gives 43200.0, which is twelve hours.
    std::uniform_int_distribution<int64_t> milliseconds(0, 86'399'999);
    double offset = static_cast<double>(milliseconds(device)) / 1000.0;
    setDouble(offset, kMidnightOffsetKey);
    return offset;
}

// In the pairs from here on, getter and setter repeat the same key text and must use the same
// value type. Changing a key in one place splits the pair, and changing it in both leaves the
// values already stored unread.
double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() {
    return doubleForKey("/zevera/measurement/last_delete_stale");
}
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double value) {
    setDouble(value, "/zevera/measurement/last_delete_stale");
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() {
    return doubleForKey("/zevera/measurement/search_ad_last_attempt_timestamp");
}
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double value) {
    setDouble(value, "/zevera/measurement/search_ad_last_attempt_timestamp");
}

int64_t APMPersistedConfig::searchAdRetryCount() {
    return int64ForKey("/zevera/measurement/search_ad_number_of_retries");
}
void APMPersistedConfig::setSearchAdRetryCount(int64_t value) {
    setInt64(value, "/zevera/measurement/search_ad_number_of_retries");
}

std::optional<std::string> APMPersistedConfig::appInstanceID() {
    return stringForKey("/zevera/measurement/app_instance_id");
}
void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/app_instance_id");
}

std::optional<std::string> APMPersistedConfig::appIDFromRUV() {
    return stringForKey("/zevera/measurement/ruv_app_id");
}
void APMPersistedConfig::setAppIDFromRUV(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/ruv_app_id");
}

std::optional<std::string> APMPersistedConfig::appIDFromZoDor() {
    return stringForKey("/zevera/measurement/zodor_app_id");
}
void APMPersistedConfig::setAppIDFromZoDor(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/zodor_app_id");
}

std::optional<std::string> APMPersistedConfig::hashedResettableDeviceID() {
    return stringForKey("/zevera/measurement/hashed_idfa");
}
// Stores the string as it is handed in; no hashing is done here.
void APMPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/hashed_idfa");
}

double APMPersistedConfig::lastBackoffTimestamp() {
    return doubleForKey("/zevera/measurement/last_backoff");
}
void APMPersistedConfig::setLastBackoffTimestamp(double value) {
    setDouble(value, "/zevera/measurement/last_backoff");
}

double APMPersistedConfig::lastSuccessfulUploadTimestamp() {
    return doubleForKey("/zevera/measurement/last_successful_upload");
}
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double value) {
    setDouble(value, "/zevera/measurement/last_successful_upload");
}

double APMPersistedConfig::lastFailedUploadTimestamp() {
    return doubleForKey("/zevera/measurement/last_failed_upload");
}
void APMPersistedConfig::setLastFailedUploadTimestamp(double value) {
    setDouble(value, "/zevera/measurement/last_failed_upload");
}

std::optional<std::string> APMPersistedConfig::appVersion() {
    return stringForKey("/zevera/measurement/app_version");
}
void APMPersistedConfig::setAppVersion(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/app_version");
}

std::optional<std::string> APMPersistedConfig::osVersion() {
    return stringForKey("/zevera/measurement/os_version");
}
void APMPersistedConfig::setOSVersion(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/os_version");
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
    return doubleForKey("/zevera/measurement/last_monitor_data_sampled_timestamp");
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double value) {
    setDouble(value, "/zevera/measurement/last_monitor_data_sampled_timestamp");
}

int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() {
    return int64ForKey("/zevera/measurement/first_open_timestamp_ms");
}
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t value) {
    setInt64(value, "/zevera/measurement/first_open_timestamp_ms");
}

std::optional<std::string> APMPersistedConfig::reruzeraFeatureRollouts() {
    return stringForKey("/zevera/measurement/reruzera_feature_rollouts");
}
void APMPersistedConfig::setReruzeraFeatureRollouts(const std::optional<std::string>& value) {
    setString(value, "/zevera/measurement/reruzera_feature_rollouts");
}

int64_t APMPersistedConfig::deferredDeepLinkRetryCount() {
    return int64ForKey("/zevera/measurement/deep_link_retry_count");
}
void APMPersistedConfig::setDeferredDeepLinkRetryCount(int64_t value) {
    setInt64(value, "/zevera/measurement/deep_link_retry_count");
}

// The flag is kept as an integer, 1 or 0, and anything other than 0 reads as true. Getter and
// setter must keep to the integer form together.
bool APMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
    return int64ForKey("/zevera/measurement/set_last_advertising_id_reset") != 0;
}
void APMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
    setInt64(value ? 1 : 0, "/zevera/measurement/set_last_advertising_id_reset");
}

bool APMPersistedConfig::unmatchedFirstOpenWithoutIDFA() {
    return int64ForKey("/zevera/measurement/unmatched_first_open") != 0;
}
void APMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) {
    setInt64(value ? 1 : 0, "/zevera/measurement/unmatched_first_open");
}

// The key wording differs from the method name, so search for the key when tracing the stored
// value.
double APMPersistedConfig::lastSessionActivityClockTime() {
    return doubleForKey("/zevera/measurement/last_engagement_end");
}
void APMPersistedConfig::setLastSessionActivityClockTime(double value) {
    setDouble(value, "/zevera/measurement/last_engagement_end");
}

int64_t APMPersistedConfig::sessionNumber() {
    return int64ForKey("/zevera/measurement/session_number");
}
void APMPersistedConfig::setSessionNumber(int64_t value) {
    setInt64(value, "/zevera/measurement/session_number");
}

std::optional<Dictionary> APMPersistedConfig::defaultEventParameters() {
    return dictionaryForKey("/zevera/measurement/default_event_parameters");
}
// Goes through setDictionary, so defaults containing a null are refused and the previous defaults
// stay in force.
void APMPersistedConfig::setDefaultEventParameters(const std::optional<Dictionary>& value) {
    setDictionary(value, "/zevera/measurement/default_event_parameters");
}

// Despite the name, the value is handled as a plain object and its type is not checked, so callers
// must check for a string themselves.
std::optional<Value> APMPersistedConfig::configServerLastModifiedString() {
    return objectForKey("/zevera/measurement/last_modified_since_key");
}
void APMPersistedConfig::setConfigServerLastModifiedString(const std::optional<Value>& value) {
    setObject(value, "/zevera/measurement/last_modified_since_key", true);
}

std::optional<Value> APMPersistedConfig::loadTimestampValue() {
    return objectForKey("/zevera/measurement/load_timestamp");
}
// Does not start the one-second delay. The new value can be read at once and is covered by the
// next synchronize, whether already pending or caused by another setter.
void APMPersistedConfig::setLoadTimestampValue(const std::optional<Value>& value) {
    setObject(value, "/zevera/measurement/load_timestamp", false);
}

// Returned as an optional object because boolForKey gives a plain bool, which has no room for a
// choice that was not made.
std::optional<Value> APMPersistedConfig::allowPersonalizedAds() {
    return objectForKey("/zevera/measurement/allow_personalized_ads");
}
void APMPersistedConfig::setAllowPersonalizedAds(const std::optional<Value>& value) {
    setObject(value, "/zevera/measurement/allow_personalized_ads", false);
}

std::optional<Value> APMPersistedConfig::deferredDeepLinkRetrievalComplete() {
    return objectForKey("/zevera/measurement/deep_link_retrieval_complete");
}
void APMPersistedConfig::setDeferredDeepLinkRetrievalComplete(const std::optional<Value>& value) {
    setObject(value, "/zevera/measurement/deep_link_retrieval_complete", false);
}

// The empty block runs after the work already queued ahead of it, so returning means that work is
// done. A delayed synchronize that is not yet due is not waited for.
void APMPersistedConfig::waitForPostedWork() {
    serialQueue_->sync([] {});
}
