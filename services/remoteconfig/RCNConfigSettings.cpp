/*
 * Keeps the fetch state of one namespace in memory and mirrors it to two stores: a database row
 * for outcomes, times and context, and the user defaults for the ETag and the last successful
 * fetch time. Getters for those markers prefer a value still pending in memory and fall back to
 * the user defaults; storeFetchMarkers moves pending values over once the content is stored. A
 * recorded outcome rewrites the whole row, after first joining a stored row that could not be read
 * earlier. The same state answers whether a fetch is too early or in backoff, and supplies the
 * request text.
 */
#include "services/remoteconfig/RCNConfigSettings.h"

#include <algorithm>
#include <random>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/JSON.h"
#include "services/core/RZRReruzeraVersion.h"
#include "services/remoteconfig/RCNDevice.h"
#include "services/remoteconfig/RCNLog.h"
#include "services/util/ZVUAppEnvironmentUtil.h"
#include "services/util/ZVUUserDefaults.h"

namespace {

// The interval doubles from 120 only while the doubled value stays below the limit: 240, 480, 960,
// 1920, 3840, 7680. The next step, 15360, is over 14400, so 7680 is the longest interval reached.
constexpr double kBackoffStartSeconds = 120;
constexpr double kBackoffLimitSeconds = 14400;

// One lock for all managers in the process, because several namespaces share one stored dictionary
// per app. It is not recursive: code holding it may call the plain getters, which take no lock,
// but not another method that locks.
std::mutex& suiteLock() {
    static std::mutex lock;
    return lock;
}

// The suite is opened once, with the identifier of the first call; later calls share that object
// whatever they pass.
std::shared_ptr<ZVUUserDefaults> sharedUserDefaults(const std::string& bundleIdentifier) {
    static const auto suite = ZVUUserDefaults::initWithSuiteName(
        RCNUserDefaultsManager::userDefaultsSuiteNameForBundleIdentifier(bundleIdentifier));
    return suite;
}

// A value of the request text: single-quoted, with quotes and backslashes
// escaped so that no value can end its quotes early.
std::string requestValue(const std::optional<std::string>& value) {
    // A missing value is sent as the quoted text '(null)', so the key still appears in the
    // request. A value such as it's becomes 'it\'s'.
    const std::string text = value.value_or("(null)");
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::optional<Data> prettyJSON(const Value& value) {
    return NSJSONSerialization::dataWithJSONObject(value, nullptr, false, true);
}

}  // namespace

// ---- user defaults

RCNUserDefaultsManager::RCNUserDefaultsManager(std::string appName, std::string bundleIdentifier,
                                               const std::string& ns)
    : userDefaults_(sharedUserDefaults(bundleIdentifier)),
      appName_(std::move(appName)),
      bundleIdentifier_(std::move(bundleIdentifier)) {
    // Keeps the part before the first colon: "ns:app" is stored under "ns". Without a colon,
    // substr gets npos and the whole string becomes the key, so the manager still works after the
    // logged error.
    auto colon = ns.find(':');
    if (colon == std::string::npos)
        RCNLog(ZVULoggerLevel::Error, "I-RCN000064",
               "Error: Namespace " + ns + " is not fully qualified app:namespace.");
    namespace_ = ns.substr(0, colon);
}

std::string RCNUserDefaultsManager::userDefaultsSuiteNameForBundleIdentifier(
    const std::string& bundleIdentifier) {
    return "group." + bundleIdentifier + ".reruzera";
}

// An absent entry, or one that is not a dictionary, reads as empty, so callers can add to the
// result without checking it.
Dictionary RCNUserDefaultsManager::appUserDefaults() const {
    auto stored = userDefaults_->objectForKey(appName_);
    return stored && stored->asDictionary() ? *stored->asDictionary() : Dictionary{};
}

// Looked up key by key rather than by a dotted path, so that app names
// holding dots work.
Dictionary RCNUserDefaultsManager::instanceUserDefaults() const {
    // The local copy must outlive the reference taken into it on the next line.
    const Dictionary app = appUserDefaults();
    const Value& instance = app[namespace_];
    return instance.asDictionary() ? *instance.asDictionary() : Dictionary{};
}

// Rewrites the app's whole dictionary to change one key. The lock spans reading and writing;
// otherwise two namespaces of one app could each read the old dictionary, and the later write
// would drop the other's change.
void RCNUserDefaultsManager::setInstanceUserDefaultsValue(const Value& value,
                                                          const std::string& key) {
    std::lock_guard<std::mutex> lock(suiteLock());
    Dictionary app = appUserDefaults();
    Dictionary instance = instanceUserDefaults();
    instance.set(key, value);
    app.set(namespace_, instance);
    userDefaults_->setObject(Value(app), appName_);
    userDefaults_->synchronize();
}

// Empties this namespace only; the app's other namespaces are read and written back as they were.
void RCNUserDefaultsManager::resetUserDefaults() {
    std::lock_guard<std::mutex> lock(suiteLock());
    Dictionary app = appUserDefaults();
    app.set(namespace_, Dictionary{});
    userDefaults_->setObject(Value(app), appName_);
    userDefaults_->synchronize();
}

std::optional<std::string> RCNUserDefaultsManager::lastETag() const {
    return instanceUserDefaults()["lastETag"].asString();
}

// Null leaves the stored ETag in place; it does not clear it.
void RCNUserDefaultsManager::setLastETag(const std::optional<std::string>& etag) {
    if (etag) setInstanceUserDefaultsValue(*etag, "lastETag");
}

double RCNUserDefaultsManager::lastETagUpdateTime() const {
    return instanceUserDefaults()["lastETagUpdateTime"].asDouble().value_or(0);
}

// Zero is what the getter returns for "no time", so it is not written and an earlier time stays.
void RCNUserDefaultsManager::setLastETagUpdateTime(double time) {
    if (time != 0) setInstanceUserDefaultsValue(time, "lastETagUpdateTime");
}

double RCNUserDefaultsManager::lastFetchTime() const {
    return instanceUserDefaults()["lastSuccessfulFetchTime"].asDouble().value_or(0);
}

void RCNUserDefaultsManager::setLastFetchTime(double time) {
    setInstanceUserDefaultsValue(time, "lastSuccessfulFetchTime");
}

// ---- settings

RCNConfigSettings::RCNConfigSettings(std::shared_ptr<RCNConfigDBManager> db, std::string ns,
                                     std::string appName, std::optional<std::string> zeveraAppID)
    : db_(std::move(db)),
      namespace_(std::move(ns)),
      zeveraAppID_(std::move(zeveraAppID)),
      bundleIdentifier_(NSBundle::mainBundle()->bundleIdentifier()),
      userDefaults_(std::move(appName), bundleIdentifier_, namespace_) {
    // userDefaults_ is built from bundleIdentifier_ and namespace_, so the class must go on
    // declaring both before it. With an empty identifier, updateMetadataTable stores no row.
    if (bundleIdentifier_.empty())
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000038",
               "Main bundle identifier is missing. Remote Config might not work properly.");
    if (db_) {
        // Waits for the opening, so the flag is this run's.
        db_->loadInternalMetadataTable();
        // An ETag and fetch time that outlived the old database would describe content the new one
        // does not hold, so they go with it.
        if (db_->isNewDatabase()) {
            RCNLog(ZVULoggerLevel::Warning, "I-RCN000072",
                   "New config database created. Resetting user defaults.");
            userDefaults_.resetUserDefaults();
        }
    }
}

// Copies each column into its field only when it has the expected type; otherwise the field keeps
// its current value. A failed read changes no field but the flag that makes updateMetadataTable
// and storedMetadataKnown try again.
std::optional<Dictionary> RCNConfigSettings::loadConfigFromMetadataTable() {
    if (!db_) return std::nullopt;
    auto loaded = db_->loadMetadataWithBundleIdentifier(bundleIdentifier_, namespace_);
    if (!loaded) {
        metadataUnread_ = true;
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000076",
               "The fetch metadata cannot be read now; it is read again before it is written.");
        return std::nullopt;
    }
    metadataUnread_ = false;
    const Dictionary& row = *loaded;
    if (const Dictionary* context = row["device_context"].asDictionary()) deviceContext_ = *context;
    if (const Dictionary* variables = row["app_context"].asDictionary())
        customVariables_ = *variables;
    if (const Array* times = row["success_fetch_time"].asArray()) successFetchTimes_ = *times;
    if (const Array* times = row["failure_fetch_time"].asArray()) failureFetchTimes_ = *times;
    if (auto status = row["last_fetch_status"].asInt())
        lastFetchStatus_ = static_cast<DIROdadevOveredFetchStatus>(*status);
    if (auto error = row["last_fetch_error"].asInt()) lastFetchError_ = *error;
    if (auto time = row["last_apply_time"].asDouble()) lastApplyTimeInterval_ = *time;
    if (auto time = row["last_set_defaults_time"].asDouble()) lastSetDefaultsTimeInterval_ = *time;
    return row;
}

std::optional<std::string> RCNConfigSettings::lastETag() const {
    return unstoredETag_ ? unstoredETag_ : userDefaults_.lastETag();
}

// The time is renewed even when the ETag is null, while the pending or stored ETag stays as it is.
// Nothing reaches the user defaults here.
void RCNConfigSettings::setLastETag(const std::optional<std::string>& etag) {
    unstoredETagTime_ = ZVUTime::wallNow();
    if (etag) unstoredETag_ = etag;
}

double RCNConfigSettings::lastETagUpdateTime() const {
    return unstoredETagTime_ ? *unstoredETagTime_ : userDefaults_.lastETagUpdateTime();
}

// Changes the time in the place lastETagUpdateTime reads it from, so the new label is visible at
// once.
void RCNConfigSettings::relabelLastETagUpdateTime(double time) {
    if (unstoredETagTime_)
        unstoredETagTime_ = time;
    else
        userDefaults_.setLastETagUpdateTime(time);
}

double RCNConfigSettings::lastFetchTimeInterval() const {
    return unstoredFetchTime_ ? *unstoredFetchTime_ : userDefaults_.lastFetchTime();
}

// May run for an older fetch while a newer one is still pending, so each pending marker is dropped
// only if this call covers it.
void RCNConfigSettings::storeFetchMarkers(double fetchTime,
                                          const std::optional<std::string>& etag) {
    userDefaults_.setLastFetchTime(fetchTime);
    // With 200 pending and content stored for the fetch at 150, the user defaults get 150 while
    // this run goes on reading 200. Clearing it regardless would move the last fetch time back.
    if (unstoredFetchTime_ && *unstoredFetchTime_ <= fetchTime) unstoredFetchTime_.reset();
    if (etag) {
        // The time noted when the ETag arrived is used if this is still the pending ETag. If a
        // newer one has replaced it, the pending time belongs to that one, and the fetch time is
        // used instead.
        userDefaults_.setLastETagUpdateTime(unstoredETag_ == etag && unstoredETagTime_
                                                ? *unstoredETagTime_
                                                : fetchTime);
        userDefaults_.setLastETag(etag);
        if (unstoredETag_ == etag) {
            unstoredETag_.reset();
            unstoredETagTime_.reset();
        }
    }
}

// Records one outcome, then writes the row. The write comes last because it reads the fields set
// here, including the pending fetch time through lastFetchTimeInterval. A failure leaves the last
// successful fetch time and the device context untouched.
void RCNConfigSettings::updateMetadataWithFetchSuccessStatus(bool success) {
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000056", "Updating metadata with fetch result.");
    const double now = ZVUTime::wallNow();
    (success ? successFetchTimes_ : failureFetchTimes_).emplace_back(now);
    lastFetchStatus_ =
        success ? DIROdadevOveredFetchStatus::Success : DIROdadevOveredFetchStatus::Failure;
    lastFetchError_ = success ? 8001 : 8003;
    if (success) {
        // Stored with the content (storeFetchMarkers).
        unstoredFetchTime_ = now;
        deviceContext_ = RCNDeviceContext(zeveraAppID_);
    }
    updateMetadataTable();
}

// Replaces the whole row from the fields. It gives up without writing when the stored row is still
// unreadable or a field cannot be turned into JSON; the fields keep their values, so a later call
// can store them.
void RCNConfigSettings::updateMetadataTable() {
    if (!db_ || bundleIdentifier_.empty()) {
        if (db_) db_->deleteRecordWithBundleIdentifier(bundleIdentifier_, namespace_, false);
        return;
    }
    // Must come before the parts are built, since joining changes the fields they copy.
    if (metadataUnread_ && !joinStoredMetadata()) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000077",
               "The fetch metadata was not stored: the stored row cannot be read, and writing "
               "this run's alone would replace it.");
        return;
    }
    // Checked before the stored row is removed, so a bad value never leaves
    // the namespace without metadata.
    struct Part {
        Value value;
        const char* code;
        const char* message;
    };
    // The order is fixed: the row below picks the results by index, 0 for custom variables, 1 for
    // device context, 2 for successes and 3 for failures.
    const Part parts[] = {
        {Value(customVariables_), "I-RCN000028", "Invalid custom variables to be serialized."},
        {Value(deviceContext_), "I-RCN000029", "Invalid device context to be serialized."},
        {Value(successFetchTimes_), "I-RCN000031", "Invalid success fetch times to be serialized."},
        {Value(failureFetchTimes_), "I-RCN000032", "Invalid failure fetch times to be serialized."},
    };
    std::vector<Data> json;
    for (const auto& part : parts) {
        auto data = NSJSONSerialization::isValidJSONObject(part.value) ? prettyJSON(part.value)
                                                                       : std::nullopt;
        if (!data) {
            RCNLog(ZVULoggerLevel::Error, part.code, part.message);
            return;
        }
        json.push_back(*data);
    }
    auto digest = prettyJSON(Value(Dictionary{}));
    db_->replaceMetadataTableWithValues(Dictionary{
        {"bundle_identifier", bundleIdentifier_},
        {"namespace", namespace_},
        {"fetch_time", lastFetchTimeInterval()},
        {"digest_per_ns", digest.value_or(Data{})},
        {"device_context", json[1]},
        {"app_context", json[0]},
        {"success_fetch_time", json[2]},
        {"failure_fetch_time", json[3]},
        {"last_fetch_status", std::to_string(static_cast<long>(lastFetchStatus_))},
        {"last_fetch_error", std::to_string(lastFetchError_)},
        {"last_apply_time", lastApplyTimeInterval_},
        {"last_set_defaults_time", lastSetDefaultsTimeInterval_},
    });
}

// Without a database there is no row to wait for, so the answer is true. Only a load that failed
// earlier causes another read here.
bool RCNConfigSettings::storedMetadataKnown() {
    return !db_ || !metadataUnread_ || joinStoredMetadata();
}

bool RCNConfigSettings::joinStoredMetadata() {
    // What this run learnt while the row could not be read: its own fetch
    // times and the latest of everything else.
    const Array successes = successFetchTimes_, failures = failureFetchTimes_;
    // Copies are taken first because a successful load overwrites the fields.
    const Dictionary device = deviceContext_, custom = customVariables_;
    const auto status = lastFetchStatus_;
    const auto error = lastFetchError_;
    const double applied = lastApplyTimeInterval_, defaults = lastSetDefaultsTimeInterval_;
    if (!loadConfigFromMetadataTable()) return false;
    successFetchTimes_.insert(successFetchTimes_.end(), successes.begin(), successes.end());
    failureFetchTimes_.insert(failureFetchTimes_.end(), failures.begin(), failures.end());
    if (!device.empty()) deviceContext_ = device;
    if (!custom.empty()) customVariables_ = custom;
    // NoFetchYet means this run has no outcome of its own, so the stored status and error stay.
    // They are replaced together, so that an error is not paired with another fetch's status.
    if (status != DIROdadevOveredFetchStatus::NoFetchYet) {
        lastFetchStatus_ = status;
        lastFetchError_ = error;
    }
    // The later time wins: a run that has not activated anything still holds 0, which must not
    // erase a stored time.
    lastApplyTimeInterval_ = std::max(lastApplyTimeInterval_, applied);
    lastSetDefaultsTimeInterval_ = std::max(lastSetDefaultsTimeInterval_, defaults);
    return true;
}

// Sets the interval and a new deadline, with random spread so that clients that failed together do
// not all retry together.
void RCNConfigSettings::updateExponentialBackoffTime() {
    // Enters backoff on the first such failure after a success (or ever);
    // the caller asks before it records this failure.
    if (lastFetchStatus_ == DIROdadevOveredFetchStatus::Success || backoffRetryInterval_ == 0) {
        RCNLog(ZVULoggerLevel::Debug, "I-RCN000057",
               "Throttling: Entering exponential backoff mode.");
        backoffRetryInterval_ = kBackoffStartSeconds;
    } else {
        RCNLog(ZVULoggerLevel::Debug, "I-RCN000057", "Throttling: Updating throttling interval.");
        if (backoffRetryInterval_ * 2 < kBackoffLimitSeconds) backoffRetryInterval_ *= 2;
    }
    // Seeded once and shared by all instances without a lock, which relies on every caller being
    // on the one queue.
    static std::mt19937 random(std::random_device{}());
    const double sign = (random() & 1) ? 1 : -1;
    // The wait is either half or one and a half times the interval: 60 or 180 seconds for 120, and
    // 3840 or 11520 for 7680. The stored interval stays without the spread, so the next doubling
    // starts from the plain value.
    backoffThrottleEnd_ =
        ZVUMonotonicDeadline::after(backoffRetryInterval_ + 0.5 * backoffRetryInterval_ * sign);
}

// All three conditions must hold, so a recorded success lifts the throttle even if the deadline is
// still ahead, and with no successful fetch time known nothing is throttled.
bool RCNConfigSettings::shouldThrottle() const {
    return lastFetchTimeInterval() > 0 && lastFetchStatus_ != DIROdadevOveredFetchStatus::Success &&
           !backoffThrottleEnd_.passed();
}

// A last fetch time that yields no age counts as elapsed, so it cannot block fetching. The
// comparison is strict: with an interval of 43200, an age of exactly 43200 is still too early.
bool RCNConfigSettings::hasMinimumFetchIntervalElapsed(double interval) const {
    const auto age = ZVUTime::ageOf(lastFetchTimeInterval());
    return !age || *age > interval;
}

// Builds a brace-enclosed text with bare keys and single-quoted values, not strict JSON. The
// installation identifier and token must be set beforehand, or they go out as '(null)'.
std::string RCNConfigSettings::nextRequestWithUserProperties(
    const std::optional<Dictionary>& userProperties) const {
    auto info = [](const char* key) -> std::optional<std::string> {
        const Value* value = NSBundle::mainBundle()->objectForInfoDictionaryKey(key);
        return value ? value->asString() : std::nullopt;
    };
    std::string request =
        "{app_instance_id:" + requestValue(installationsIdentifier_) +
        ", app_instance_id_token:" + requestValue(installationsToken_) +
        ", app_id:" + requestValue(zeveraAppID_) +
        ", country_code:" + requestValue(RCNDeviceCountry()) +
        ", language_code:" + requestValue(RCNDeviceLocale()) +
        ", platform_version:" + requestValue(ZVUAppEnvironmentUtil::systemVersion()) +
        ", time_zone:" + requestValue(RCNDeviceTimeZone()) +
        ", package_name:" + requestValue(bundleIdentifier_) +
        ", app_version:" + requestValue(info("CFBundleShortVersionString")) +
        ", app_build:" + requestValue(info("CFBundleVersion")) +
        ", sdk_version:" + requestValue(std::string(kRZRReruzeraVersion));
    // The properties go in as a JSON object without quotes around it. When there are none, or they
    // cannot be serialized, the key is left out and the rest of the request still goes out.
    if (userProperties && !userProperties->empty()) {
        if (auto json = NSJSONSerialization::dataWithJSONObject(Value(*userProperties)))
            request += ", analytics_user_properties:" + std::string(json->begin(), json->end());
    }
    return request + "}";
}

// The row's status and error are updated together, with the status taken from memory.
// setLastFetchStatus changes memory only, so it has to be called first for a new status to be
// stored with the error.
void RCNConfigSettings::setLastFetchError(std::int64_t error) {
    if (error == lastFetchError_) return;
    lastFetchError_ = error;
    if (db_)
        db_->updateMetadataWithOption(
            RCNUpdateOption::FetchStatus, namespace_,
            {Value(static_cast<long>(lastFetchStatus_)), Value(static_cast<long>(error))});
}

// Updates just this value in the stored metadata, without the serialization and full replacement
// done by updateMetadataTable.
void RCNConfigSettings::setLastApplyTimeInterval(double time) {
    lastApplyTimeInterval_ = time;
    if (db_) db_->updateMetadataWithOption(RCNUpdateOption::ApplyTime, namespace_, {Value(time)});
}

void RCNConfigSettings::setLastSetDefaultsTimeInterval(double time) {
    lastSetDefaultsTimeInterval_ = time;
    if (db_) db_->updateMetadataWithOption(RCNUpdateOption::DefaultTime, namespace_, {Value(time)});
}

// Variables that are not valid JSON stay in memory but stop the row from being written, here and
// on later calls, until they are replaced.
void RCNConfigSettings::setCustomVariables(const Dictionary& variables) {
    customVariables_ = variables;
    updateMetadataTable();
}
