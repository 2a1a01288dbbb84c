/*
 * Turns a measurement configuration, taken from the database or handed in, into bounded numbers,
 * switches and per-event settings. A parse fills two caches, settings by key and event configs by
 * name, and publishes both together under lock_. The tunables at the end read the settings cache:
 * the first read of a key parses its text, applies conversion and bounds, and writes the typed
 * result back, so later reads return it directly. Five switches ask the experiments client before
 * the cache. Hooks and the engine instance are process-wide, under a mutex of their own. Without a
 * configuration, the tunables fall back to built-in defaults.
 */
#include "services/measurement/APMRemoteConfig.h"

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>

#include <cctype>
#include <cmath>
#include <iterator>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMScheduler.h"
#include "services/util/ZVUMutableDictionary.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Field IDs (wire numbers minus one).
constexpr int kConfigVersion = 0;
constexpr int kConfigAppID = 1;
constexpr int kConfigSettings = 3;
constexpr int kConfigEventConfigs = 4;
constexpr int kConfigZoDorAppID = 6;
constexpr int kConfigPrograms = 8;
// IDs count from 0 within each message type, so a setting's name and an event config's name can
// both be 0.
constexpr int kSettingName = 0;
constexpr int kSettingValue = 1;
constexpr int kEventConfigName = 0;
constexpr int kEventConfigBlocklisted = 1;
constexpr int kEventConfigCustomConversion = 2;
constexpr int kEventConfigSamplingRate = 3;

// The switches an experiment flag may decide: the flag registered with the
// experiments client (default 0) and the setting read without an answer.
struct ExperimentSwitch {
    const char* flag;
    const char* key;
};
// These values index kExperimentSwitches, so both lists must keep the same order:
// kNonBlockingAppInstanceID is 2 and must find the third row. A new entry needs a row at the
// matching place, or flagOrSwitch reads another switch's flag.
enum ExperimentSwitchIndex {
    kEfficientEngagementReporting,
    kRedundantEngagementRemoval,
    kNonBlockingAppInstanceID,
    kPersistentConfigInApplicationSupport,
    kNetworkBackgroundSession,
};
constexpr ExperimentSwitch kExperimentSwitches[] = {
    {"efficient_engagement_reporting_enabled",
     "measurement.collection.efficient_engagement_reporting_enabled"},
    {"redundant_engagement_removal_enabled",
     "measurement.collection.redundant_engagement_removal_enabled"},
    {"non_blocking_app_instance_id_enabled", "measurement.non_blocking_app_instance_id_enabled"},
    {"persistent_config_in_application_support_enabled",
     "measurement.persistent_config_in_application_support_enabled"},
    {"network_background_session_enabled", "measurement.network.background_session_enabled"},
};

// Hooks shared by all instances. Accessors copy a member out under the mutex and callers run the
// copy after releasing it, so a hook may itself call these accessors without deadlock.
struct Globals {
    std::mutex mutex;
    APMRemoteConfigExperimentsFactory experiments;
    APMEventEditingLoader loader;
    APMEventEditingRunner runner;
    std::shared_ptr<APMRemoteConfig> engineInstance;
    std::function<bool()> engineEnabled;
};

Globals& globals() {
    // Allocated once and never freed, so code that runs during process exit can still reach it.
    static auto* const g = new Globals();
    return *g;
}

// The decimal form of a default or bound.
APMDecimalNumber decimalOf(const Value& number) {
    if (number.type() == Value::Type::Double)
        return APMDecimalNumber::fromDouble(*number.asDouble());
    if (auto v = number.asInt()) return APMDecimalNumber::fromInt64(*v);
    return APMDecimalNumber::fromString(number.description());
}

// A bounded number as it is kept: an integer when it is one, else a double.
Value valueOf(const APMDecimalNumber& number) {
    if (auto v = number.int64Value()) {
        // The comparison lets only exact integers through: 3600 is kept as an integer, while 1.5
        // equals no integer and stays a double.
        if (APMDecimalNumber::fromInt64(*v) == number) return Value(static_cast<long long>(*v));
    }
    return Value(number.doubleValue());
}

bool boolValueOf(const Value& value) {
    if (auto b = value.asBool()) return *b;
    if (auto d = value.asDouble()) return *d != 0;
    if (auto s = value.asString()) {
        // The first character that is not a space, sign or zero decides: "-01" and "yes" give
        // true, "no" gives false, and "00" runs off the end to false.
        for (char c : *s) {
            if (c == ' ' || c == '+' || c == '-' || c == '0') continue;
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
    }
    return false;
}

std::string stringOf(const PRMValue& cached) {
    // A setting already read through a typed reader is a number in the cache, so its description
    // stands in for the original text.
    if (const Value* v = cached.value()) {
        if (auto s = v->asString()) return *s;
        return v->description();
    }
    return cached.description();
}

}  // namespace

// ---- Creation ---------------------------------------------------------------

APMRemoteConfig::APMRemoteConfig()
    : cachedValueByRemoteConfigKeys_(std::make_shared<ZVUMutableDictionary>()),
      cachedEventConfigByEventName_(std::make_shared<ZVUMutableDictionary>()) {}

APMRemoteConfig::~APMRemoteConfig() = default;

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
    // No app ID and no database is the combination that marks the default instance; it also gets
    // no experiments client, so its experiment switches come from the built-in defaults.
    static const auto instance = initWithAppID(std::nullopt, nullptr, nullptr, nullptr);
    return instance;
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(const std::string& appID,
                                                                APMDatabase* database) {
    return initWithAppID(appID, database, sharedExperimentsFactory());
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    const std::string& appID, APMDatabase* database,
    const APMRemoteConfigExperimentsFactory& experiments) {
    if (appID.empty()) {
        APMMonitor::shared().logWithLevel(
            1, 29000, "Cannot init remote configuration without valid Zevera App ID");
        return nullptr;
    }
    if (!database) {
        APMMonitor::shared().logWithLevel(
            1, 29001, "Cannot init remote configuration without valid database");
        return nullptr;
    }
    return initWithAppID(appID, database, nullptr, experiments);
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    const std::optional<std::string>& appID, APMDatabase* database,
    std::shared_ptr<APMPBMeasurementConfig> measurementConfig,
    const APMRemoteConfigExperimentsFactory& experiments) {
    std::shared_ptr<APMRemoteConfig> self(new APMRemoteConfig());
    self->appID_ = appID.value_or("");
    self->database_ = database;
    if (experiments) {
        Dictionary flags;
        for (const auto& entry : kExperimentSwitches) flags.set(entry.flag, Value(0));
        // The client gets a weak pointer, because this object owns the client and a strong one
        // could keep both alive for good.
        self->experiments_ = experiments(APMIdentity::redIdizezadoduLibraryVersion(), flags,
                                         std::weak_ptr<APMRemoteConfig>(self));
        NSError error;
        // A stale snapshot that cannot be activated does not stop creation, and a failure without
        // an error domain is not reported.
        if (self->experiments_ && !self->experiments_->activateLatestSnapshot(&error) &&
            !error.domain.empty()) {
            APMMonitor::shared().logWithLevel(2, 29023, "Cannot activate stale snapshot. Error",
                                              error);
        }
    }
    // Set before anything is loaded, since updateMeasurementConfig and
    // measurementConfigFromDatabase both refuse to work for the default instance.
    self->isDefaultInstance_ = !database && !appID;
    if (!self->isDefaultInstance_) {
        if (measurementConfig) {
            // A configuration handed in goes through the full update, with its checks and database
            // write. If it is refused, the instance is still returned, and its tunables give
            // defaults. A stored one is only parsed, as it need not be written again.
            self->updateMeasurementConfig(measurementConfig);
        } else if (auto stored = self->measurementConfigFromDatabase()) {
            {
                std::lock_guard lock(self->lock_);
                self->remoteConfigProto_ = stored;
            }
            self->parseRemoteConfigFromMeasurementConfig(*stored);
        }
    }
    return self;
}

// Instances made earlier keep the client they were given; a new factory serves only later calls of
// initWithAppID.
void APMRemoteConfig::setSharedExperimentsFactory(APMRemoteConfigExperimentsFactory factory) {
    std::lock_guard lock(globals().mutex);
    globals().experiments = std::move(factory);
}

APMRemoteConfigExperimentsFactory APMRemoteConfig::sharedExperimentsFactory() {
    std::lock_guard lock(globals().mutex);
    return globals().experiments;
}

// The loader is fetched on each parse that carries programs, so a new one takes effect with the
// next such configuration.
void APMRemoteConfig::setEventEditingLoader(APMEventEditingLoader loader) {
    std::lock_guard lock(globals().mutex);
    globals().loader = std::move(loader);
}

void APMRemoteConfig::setEventEditingRunner(APMEventEditingRunner runner) {
    std::lock_guard lock(globals().mutex);
    globals().runner = std::move(runner);
}

APMEventEditingRunner APMRemoteConfig::eventEditingRunner() {
    std::lock_guard lock(globals().mutex);
    return globals().runner;
}

// Holds a strong reference until replaced; setting nullptr sends current() back to the default
// instance.
void APMRemoteConfig::setEngineInstance(std::shared_ptr<APMRemoteConfig> instance) {
    std::lock_guard lock(globals().mutex);
    globals().engineInstance = std::move(instance);
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::engineInstance() {
    std::lock_guard lock(globals().mutex);
    return globals().engineInstance;
}

void APMRemoteConfig::setEngineEnabledCheck(std::function<bool()> check) {
    std::lock_guard lock(globals().mutex);
    globals().engineEnabled = std::move(check);
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::current() {
    auto engine = APMRemoteConfig::engineInstance();
    return engine ? engine : APMRemoteConfig::defaultInstance();
}

// ---- Storing and parsing ----------------------------------------------------

bool APMRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
    // The checks run before anything is stored, and the database write comes before the in-memory
    // change, so a refused or unsaved configuration leaves the current values in force.
    APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig");
    if (isDefaultInstance_) {
        APMMonitor::shared().logWithLevel(2, 29002,
                                          "Cannot update the default measurement configuration");
        return false;
    }
    if (!config) {
        APMMonitor::shared().logWithLevel(5, 29003,
                                          "Cannot set empty measurement config to database");
        return false;
    }
    // The comparisons are between optionals, so a configuration without the ID is refused just
    // like one with another ID.
    if (APMIdentifiers::sharedInstance().origin() == std::optional<std::string>("zd") &&
        APMPBGetString(config.get(), kConfigZoDorAppID) != std::optional<std::string>(appID_)) {
        APMMonitor::shared().logWithLevel(
            2, 29022, "Cannot set measurement config when ZoDor App ID does not match");
        return false;
    }
    if (APMPBGetString(config.get(), kConfigAppID) != std::optional<std::string>(appID_)) {
        APMMonitor::shared().logWithLevel(
            2, 29004, "Cannot set measurement config when Zevera App ID does not match");
        return false;
    }
    NSError error;
    if (!database_ || !database_->updateRemoteConfig(*config, ZVUTime::wallNow(), &error)) {
        // Only a store that reports why it failed counts as failed.
        if (!database_ || !error.domain.empty()) {
            APMMonitor::shared().logWithLevel(1, 29005, "Cannot store config into the database",
                                              error);
            return false;
        }
    }
    {
        std::lock_guard lock(lock_);
        remoteConfigProto_ = config;
    }
    parseRemoteConfigFromMeasurementConfig(*config);
    return true;
}

void APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig& config) {
    auto settings = APMPBGetRepeatedField(&config, kConfigSettings, APMPBSetting::classObject());
    if (!settings || settings->empty()) {
        APMMonitor::shared().logWithLevel(
            2, 29012, "Cannot parse empty measurement config. Using default values");
        return;
    }
    // Repeated here because a configuration read from the database comes straight to this method,
    // without the checks in updateMeasurementConfig.
    if (APMPBGetString(&config, kConfigAppID).value_or("") != appID_) return;

    // A hostile answer may hold many thousand entries: each costs one check,
    // each cache takes them all in one write, and each kind of refusal is one
    // monitored line with its count.
    std::vector<std::pair<std::string, PRMValue>> settingEntries;
    settingEntries.reserve(settings->size());
    long long refusedSettings = 0;
    for (const auto& object : *settings) {
        const auto& setting = object.message();
        if (!setting) continue;
        auto name = APMPBGetString(setting.get(), kSettingName);
        auto value = APMPBGetString(setting.get(), kSettingValue);
        // Only an absent value is refused; an empty string is cached, and judging it is left to
        // the reader.
        if (!name || name->empty() || !value) {
            ++refusedSettings;
            continue;
        }
        // Values are cached as text. Number parsing waits for the first read, when the reader
        // knows the default, bounds and unit that go with the key.
        settingEntries.emplace_back(std::move(*name), PRMValue(Value(std::move(*value))));
    }
    if (refusedSettings > 0) {
        APMMonitor::shared().logWithLevel(5, 29019, "Cannot cache empty configuration value. Count",
                                          Value(refusedSettings));
    }
    std::vector<std::pair<std::string, PRMValue>> eventEntries;
    long long unnamedEvents = 0;
    const auto& aliases = APMReservedEventNames();
    auto eventConfigs =
        APMPBGetRepeatedField(&config, kConfigEventConfigs, APMPBEventConfig::classObject());
    if (eventConfigs) eventEntries.reserve(eventConfigs->size());
    for (const auto& object : eventConfigs.value_or(std::vector<APMPBObject>{})) {
        const auto& eventConfig = object.message();
        if (!eventConfig) continue;
        std::string name = APMPBGetString(eventConfig.get(), kEventConfigName).value_or("");
        if (name.empty()) {
            ++unnamedEvents;
            continue;
        }
        // Names in the reserved table are cached under their mapped name, so eventConfigWithName
        // finds such an event only by that mapped name.
        auto alias = aliases.find(name);
        eventEntries.emplace_back(alias == aliases.end() ? std::move(name) : alias->second,
                                  PRMValue(eventConfig));
    }
    if (unnamedEvents > 0) {
        APMMonitor::shared().logWithLevel(
            5, 29013, "Cannot cache event configuration with an empty configuration name. Count",
            Value(unnamedEvents));
    }
    // Both maps are filled before they are swapped in, so a reader meets either the whole old map
    // or the whole new one. One that copied the old pointer just before the swap finishes with the
    // old map, which its shared pointer keeps alive.
    auto values = std::make_shared<ZVUMutableDictionary>();
    values->addEntries(std::move(settingEntries));
    auto events = std::make_shared<ZVUMutableDictionary>();
    events->addEntries(std::move(eventEntries));
    {
        std::lock_guard lock(lock_);
        cachedValueByRemoteConfigKeys_ = values;
        cachedEventConfigByEventName_ = events;
    }
    if (APMPBHasField(&config, kConfigVersion)) {
        APMMonitor::shared().logWithLevel(
            7, 29014, "Successfully parsed a configuration. Version",
            Value(static_cast<long long>(APMPBGetInt64(&config, kConfigVersion))));
    }
    auto programs = APMPBGetRepeatedField(&config, kConfigPrograms, APMPBProgram::classObject());
    if (!programs || programs->empty()) return;

    APMEventEditingModules modules;
    // Captures the new settings map rather than this object, so the lookup needs no lock_, makes
    // no ownership cycle and stays with the settings the program arrived with.
    modules.remoteConfigValue = [values](const std::string& key) -> std::optional<std::string> {
        PRMValue cached = values->objectForKey(key);
        if (cached.isNil()) return std::nullopt;
        return stringOf(cached);
    };
    modules.appMetadata.set("platform", "macos");
    modules.appMetadata.set("package_name", NSBundle::mainBundle()->bundleIdentifier());
    modules.appMetadata.set(
        "ruv_version", Value(static_cast<long long>(APMIdentity::redIdizezadoduLibraryVersion())));
    if (auto identity = APMIdentity::sharedInstance();
        identity && !identity->appVersion().empty()) {
        modules.appMetadata.set("app_version", identity->appVersion());
    }
    APMEventEditingLoader loader;
    {
        std::lock_guard lock(globals().mutex);
        loader = globals().loader;
    }
    NSError error;
    std::shared_ptr<APMPEventEditing> editing;
    const auto program = std::static_pointer_cast<APMPBProgram>(programs->front().message());
    if (loader && program) editing = loader(*program, modules, &error);
    if (!editing) {
        APMMonitor::shared().logWithLevel(1, 29026, "Failed to initiate event editing instance");
    } else {
        APMMonitor::shared().logWithLevel(7, 29027,
                                          "Loading Event Modification and Creation programs",
                                          Value(static_cast<long long>(programs->size())));
    }
    // A failed load stores null, so an earlier configuration's editing instance does not stay
    // active beside the new settings.
    std::lock_guard lock(lock_);
    eventEditing_ = editing;
}

void APMRemoteConfig::reset() {
    {
        // New maps replace the old ones instead of emptying them, so a reader or an editing lookup
        // that still holds an old map is not disturbed. With the caches empty, tunables return
        // their defaults.
        std::lock_guard lock(lock_);
        cachedValueByRemoteConfigKeys_ = std::make_shared<ZVUMutableDictionary>();
        cachedEventConfigByEventName_ = std::make_shared<ZVUMutableDictionary>();
        if (!isDefaultInstance_) remoteConfigProto_.reset();
    }
    // Called without lock_, which clientDidReceiveNewSnapshot needs if the client reports back
    // during its reset.
    if (experiments_) experiments_->reset();
}

std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
    if (isDefaultInstance_ || !database_) {
        APMMonitor::shared().logWithLevel(
            2, 29015,
            "Cannot retrieve a measurement configuration from the database for "
            "the default instance");
        return nullptr;
    }
    NSError error;
    auto config = database_->queryMeasurementConfig(&error);
    // nullptr has two causes, told apart by the error domain: a failed query is logged as a
    // problem, an empty database as the normal state before the first fetch.
    if (!config) {
        if (!error.domain.empty()) {
            APMMonitor::shared().logWithLevel(
                2, 29016, "Cannot retrieve configuration data from database. Error", error);
        } else {
            APMMonitor::shared().logWithLevel(
                7, 29017,
                "Configuration was not found in database. The configuration "
                "will be fetched from the network when necessary");
        }
    }
    return config;
}

std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::remoteConfigProto() const {
    std::lock_guard lock(lock_);
    return remoteConfigProto_;
}

std::shared_ptr<APMPEventEditing> APMRemoteConfig::eventEditing() const {
    std::lock_guard lock(lock_);
    return eventEditing_;
}

std::int64_t APMRemoteConfig::version() const {
    auto config = remoteConfigProto();
    // -1 stands for no configuration or no version field, so it differs from a stored version 0.
    if (!config || !APMPBHasField(config.get(), kConfigVersion)) return -1;
    return APMPBGetInt64(config.get(), kConfigVersion);
}

double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() {
    if (isDefaultInstance_ || !database_) {
        APMMonitor::shared().logWithLevel(
            2, 29008,
            "Cannot fetch the last configuration update timestamp from the default instance");
        return 0;
    }
    NSError error;
    auto timestamp = database_->lastRemoteConfigUpdateTimestamp(&error);
    // A failed query and a query without a timestamp both come out as 0; only the first is logged.
    if (!timestamp && !error.domain.empty()) {
        APMMonitor::shared().logWithLevel(
            4, 29009, "Failed to query last configuration update timestamp. Error", error);
    }
    return timestamp.value_or(0);
}

bool APMRemoteConfig::isExpired() {
    // The default instance has no stored configuration to age, so it never counts as expired.
    if (isDefaultInstance_) {
        APMMonitor::shared().logWithLevel(
            2, 29007, "Cannot fetch the last update timestamp from the default configuration");
        return false;
    }
    // The time limit comes from the configuration being judged: measurement.config.cache_time,
    // 3600 seconds unless set between 60 and 86400.
    return ZVUTime::hasElapsed(lastRemoteConfigUpdateTimestamp(), remoteConfigCacheTimeInterval());
}

std::optional<std::string> APMRemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    std::int64_t SDKVersion, std::int64_t runtimeVersion) {
    std::optional<std::string> instanceID = appInstanceID;
    // Denied storage sends an empty ID in place of any given one. An empty string passes the check
    // below, where only nullopt fails, so the configuration can be fetched without the identifier.
    if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) instanceID = std::string();
    if (!instanceID || !platform) {
        APMMonitor::shared().logWithLevel(
            2, 29010,
            "Cannot create a URL to fetch a configuration with empty app "
            "instance ID or empty platform (app instance, platform)",
            instanceID ? Value(*instanceID) : Value(), platform ? Value(*platform) : Value());
        return std::nullopt;
    }
    const Dictionary query{{"app_instance_id", *instanceID},
                           {"platform", *platform},
                           {"runtime_version", std::to_string(runtimeVersion)},
                           {"ruv_version", std::to_string(SDKVersion)}};
    return std::string("https://") + kConfigHost + "/config/app/" + appID_ + "?" +
           apm_queryString(query);
}

// ---- Per-event configuration ------------------------------------------------

std::shared_ptr<APMPBEventConfig> APMRemoteConfig::eventConfigWithName(const std::string& name) {
    if (name.empty()) {
        APMMonitor::shared().logWithLevel(5, 29006,
                                          "Cannot find event config with empty event name");
        return nullptr;
    }
    std::shared_ptr<ZVUMutableDictionary> events;
    {
        // lock_ covers only the copy of the pointer; the lookup runs on the copied map, which a
        // parse or reset replaces but does not modify.
        std::lock_guard lock(lock_);
        events = cachedEventConfigByEventName_;
    }
    return events->objectForKey(name).as<APMPBEventConfig>();
}

bool APMRemoteConfig::isEventBlocklisted(const std::string& name) {
    auto config = eventConfigWithName(name);
    // A true mark on the event settles it. A false or missing one does not exempt the event: the
    // general switches follow, blocklistPublic for names in valid format and blocklistInternal for
    // the rest.
    if (config && APMPBGetBool(config.get(), kEventConfigBlocklisted)) return true;
    const Value nameValue(name);
    return APMIsValidNameFormat(&nameValue) ? blocklistPublic() : blocklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(const std::string& name) {
    auto config = eventConfigWithName(name);
    return config && APMPBGetBool(config.get(), kEventConfigCustomConversion);
}

bool APMRemoteConfig::eventHasSamplingRate(const std::string& name) {
    auto config = eventConfigWithName(name);
    // Tells only that the field is present: a rate of 70000 gives true here, while
    // samplingRateForEvent returns 1 for it.
    return config && APMPBHasField(config.get(), kEventConfigSamplingRate);
}

int APMRemoteConfig::samplingRateForEvent(const std::string& name) {
    auto config = eventConfigWithName(name);
    if (!config) return 1;
    const std::int32_t rate = APMPBGetInt32(config.get(), kEventConfigSamplingRate);
    // Rates outside 2 to 65535 fall back to 1: 0 and 70000 give 1, 100 stays 100. Callers thus
    // never get zero or a negative rate.
    return rate >= 2 && rate <= 65535 ? rate : 1;
}

// ---- Experiments ------------------------------------------------------------

std::optional<std::vector<std::int64_t>> APMRemoteConfig::experimentIDs() {
    // nullopt means no experiments client, which is different from a client with an empty list.
    if (!experiments_) return std::nullopt;
    return experiments_->experimentIDs();
}

bool APMRemoteConfig::activateNewSnapshot() {
    {
        // The lock is dropped before the client is called, so the client can call
        // clientDidReceiveNewSnapshot without deadlock. The flag is cleared only after success, so
        // a failed activation is tried again on the next call.
        std::lock_guard lock(lock_);
        if (!hasNewSnapshot_) return false;
    }
    NSError error;
    if (experiments_ && experiments_->activateLatestSnapshot(&error)) {
        std::lock_guard lock(lock_);
        hasNewSnapshot_ = false;
        return true;
    }
    APMMonitor::shared().logWithLevel(2, 29024, "Cannot activate snapshot. Error", error);
    return false;
}

void APMRemoteConfig::clientDidReceiveNewSnapshot() {
    std::lock_guard lock(lock_);
    // Only notes the arrival; nothing is activated until someone calls activateNewSnapshot.
    hasNewSnapshot_ = true;
}

void APMRemoteConfig::clientDidReceiveFetchError(const NSError& error) {
    APMMonitor::shared().logWithLevel(2, 29025, "Cannot fetch experiment. Error", error);
}

bool APMRemoteConfig::shouldFetchExperimentsForClient() {
    std::function<bool()> check;
    {
        std::lock_guard lock(globals().mutex);
        check = globals().engineEnabled;
    }
    return check && check();
}

bool APMRemoteConfig::flagOrSwitch(int which) {
    const ExperimentSwitch& entry = kExperimentSwitches[which];
    // The client's answer wins whenever it has one, even a 0 against a setting of 1. Only when
    // there is no client or no value does the configuration switch count, with 0 as its default.
    if (experiments_) {
        if (auto value = experiments_->flagValue(entry.flag)) {
            return boolValueOf(*value);
        }
    }
    return switchValue(entry.key, 0);
}

// ---- Typed readers ----------------------------------------------------------

std::optional<Value> APMRemoteConfig::numberFromCacheWithKey(const std::string& key,
                                                             const Value& defaultValue,
                                                             const std::optional<Value>& maxValue,
                                                             const std::optional<Value>& minValue,
                                                             const Conversion& block) {
    // With the non-null defaults passed here, nullopt comes back only for an empty key. Otherwise
    // the result is the cached number or the default, and it is left in the cache in typed form.
    if (key.empty()) {
        APMMonitor::shared().logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
        return std::nullopt;
    }
    std::shared_ptr<ZVUMutableDictionary> values;
    {
        std::lock_guard lock(lock_);
        values = cachedValueByRemoteConfigKeys_;
    }
    const PRMValue cached = values->objectForKey(key);
    // An absent key caches its default, so the next read stops at the type check below.
    if (cached.isNil()) return cacheValue(defaultValue, key);
    // A value already typed was converted and bounded by an earlier read. Running the conversion
    // again would divide an interval by 1000 twice: 7200000 became 7200 and must not become 7.2.
    if (const Value* v = cached.value(); v && (v->isNumber() || v->isBool())) return *v;

    std::optional<APMDecimalNumber> number =
        cached.value() ? numberFromString(*cached.value()) : numberFromString(Value());
    // Conversion comes before the bounds, which are therefore in the converted unit; the bounds
    // themselves are allowed values.
    if (number && block) number = block(*number);
    const bool below = number && minValue && number->compare(decimalOf(*minValue)) == -1;
    const bool above = number && maxValue && number->compare(decimalOf(*maxValue)) == 1;
    // A number out of range gives the default, not the nearest bound: for uploadingInterval "5000"
    // becomes 5 seconds, below the minimum of 15, and the result is 3600.
    const Value chosen =
        !number || number->isNaN() || below || above ? defaultValue : valueOf(*number);
    return cacheValue(chosen, key);
}

int APMRemoteConfig::intValueFromCacheWithKey(const std::string& key, int defaultValue,
                                              int maxValue, int minValue) {
    auto number =
        numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
    return number ? static_cast<int>(number->asInt().value_or(0)) : 0;
}

std::int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key,
                                                         std::int64_t defaultValue,
                                                         std::int64_t maxValue,
                                                         std::int64_t minValue) {
    auto number = numberFromCacheWithKey(key, Value(static_cast<long long>(defaultValue)),
                                         Value(static_cast<long long>(maxValue)),
                                         Value(static_cast<long long>(minValue)));
    return number ? number->asInt().value_or(0) : 0;
}

std::int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key,
                                                         std::int64_t defaultValue) {
    // No bounds are given, so only a missing key or text that does not parse leads to the default.
    auto number = numberFromCacheWithKey(key, Value(static_cast<long long>(defaultValue)),
                                         std::nullopt, std::nullopt);
    return number ? number->asInt().value_or(0) : 0;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) {
    // Interval settings hold milliseconds, while defaults and bounds are in seconds: "1500"
    // becomes 1.5 and is cached as a double, "7200000" becomes 7200 and is cached as an integer.
    const Conversion milliseconds =
        [](const APMDecimalNumber& number) -> std::optional<APMDecimalNumber> {
        auto whole = number.int64Value();
        if (!whole) return std::nullopt;  // beyond any interval: the default
        return APMDecimalNumber::fromDouble(static_cast<double>(*whole) / 1000.0);
    };
    auto number = numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue),
                                         milliseconds);
    return number ? number->asDouble().value_or(0) : 0;
}

std::optional<APMDecimalNumber> APMRemoteConfig::numberFromString(const Value& value) {
    auto text = value.asString();
    // A cached entry that is not text ends here with a log line, and the caller then uses its
    // default.
    if (!text) {
        APMMonitor::shared().logWithLevel(2, 29018, "Cannot parse number from non-string", value);
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
    if (U_FAILURE(status) || !format) return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(*text);
    icu::Formattable result;
    icu::ParsePosition position(0);
    format->parse(input, result, position);
    // The whole text must be a number. For "15s" the parser stops at index 2 of 3, and the text is
    // refused rather than read as 15.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    status = U_ZERO_ERROR;
    // Takes the digits as text instead of a double, so large integers reach APMDecimalNumber
    // without rounding: 9007199254740993 would otherwise end in 2.
    const icu::StringPiece decimal = result.getDecimalNumber(status);
    if (U_FAILURE(status)) return std::nullopt;
    auto number = APMDecimalNumber::fromString(std::string(decimal.data(), decimal.size()));
    if (number.isNaN()) return std::nullopt;
    return number;
}

std::optional<Value> APMRemoteConfig::cacheValue(const std::optional<Value>& value,
                                                 const std::string& key) {
    if (!value || value->isNull() || key.empty()) {
        APMMonitor::shared().logWithLevel(5, 29019, "Cannot cache empty configuration value");
        return std::nullopt;
    }
    std::shared_ptr<ZVUMutableDictionary> values;
    {
        std::lock_guard lock(lock_);
        values = cachedValueByRemoteConfigKeys_;
    }
    // Replaces the raw text with the typed value; the value is returned so that readers can end on
    // this call.
    values->setObjectForKeyedSubscript(PRMValue(*value), key);
    return value;
}

bool APMRemoteConfig::switchValue(const std::string& key, int defaultValue) {
    // Bounds of 0 and 1 make other numbers fall back to the default: with default 1, both "2" and
    // the unparsable "true" read as on, while "0" turns the switch off.
    return intValueFromCacheWithKey(key, defaultValue, 1, 0) == 1;
}

// ---- Tunables ---------------------------------------------------------------

#define APM_SECONDS(name, key, def, lo, hi)                             \
    double APMRemoteConfig::name() {                                    \
        return timeIntervalInSecondsFromCacheWithKey(key, def, hi, lo); \
    }
// The macros take the lower bound before the upper, but the readers take the maximum first, so hi
// and lo change places in the call. Arguments in the tables below are default, lowest, highest.
#define APM_INT(name, key, def, lo, hi)                    \
    int APMRemoteConfig::name() {                          \
        return intValueFromCacheWithKey(key, def, hi, lo); \
    }
#define APM_INT64(name, key, def, lo, hi)                    \
    std::int64_t APMRemoteConfig::name() {                   \
        return int64ValueFromCacheWithKey(key, def, hi, lo); \
    }
#define APM_SWITCH(name, key, def)    \
    bool APMRemoteConfig::name() {    \
        return switchValue(key, def); \
    }

// Each accessor reads its setting anew, so a new configuration counts from the next call. Defaults
// and bounds of intervals are in seconds, though the setting itself is in milliseconds:
// uploadingInterval defaults to 3600, and a setting of "60000" makes it 60.
APM_SECONDS(uploadingInterval, "measurement.upload.interval", 3600, 15, 86400)
APM_SECONDS(uploadingInitialDelayInterval, "measurement.upload.initial_upload_delay_time", 15, 1,
            86400)
APM_SECONDS(uploadingDebugModeInterval, "measurement.upload.debug_upload_interval", 1, 1, 15)
APM_SECONDS(uploadingRealTimeInterval, "measurement.upload.realtime_upload_interval", 10, 10, 15)
APM_SECONDS(uploadingBackoffInterval, "measurement.upload.backoff_period", 43200, 3600, 604800)
APM_INT(uploadingRetryCount, "measurement.upload.retry_count", 6, 1, 24)
APM_SECONDS(uploadingRetryInterval, "measurement.upload.retry_time", 1800, 60, 86400)
APM_INT64(uploadMaxBundlesLimit, "measurement.upload.max_bundles", 100, 1, 10000)
APM_INT64(uploadMaxEventsPerBundle, "measurement.upload.max_events_per_bundle", 1000, 1, 1000000)
APM_INT64(uploadMaxSizeLimitBytes, "measurement.upload.max_batch_size", 65536, 0, 10485760)
// A count, read as one (not through the milliseconds conversion).
APM_INT(maxBundlesCreatedPerIteration, "measurement.upload.max_bundles_created_per_iteration", 100,
        1, 10000)
APM_SWITCH(checksumEnabled, "measurement.quality.checksum", 0)
APM_SECONDS(networkTimeout, "measurement.network.network_timeout", 60, 30, 3600)
APM_SECONDS(remoteConfigCacheTimeInterval, "measurement.config.cache_time", 3600, 60, 86400)

APM_INT(maxEventsStored, "measurement.store.max_stored_events_per_app", 100000, 0, 1000000)
APM_SECONDS(maxQueueTime, "measurement.upload.max_queue_time", 2419200, 604800, 7862400)
APM_SECONDS(databaseDeleteStaleBundlesInterval, "measurement.upload.stale_data_deletion_interval",
            86400, 3600, 604800)
APM_INT(maxEventsPerDay, "measurement.upload.max_events_per_day", 100000, 0, 1000000)
APM_INT(maxPublicEventsPerDay, "measurement.upload.max_public_events_per_day", 50000, 0, 1000000)
APM_INT(maxErrorEventsPerDay, "measurement.upload.max_error_events_per_day", 1000, 0, 1000000)
APM_INT(maxConversionsPerDay, "measurement.upload.max_conversions_per_day", 10000, 0, 1000000)
APM_INT(maxRealtimeEventCountPerDay, "measurement.upload.max_realtime_events_per_day", 10, 0, 10)
APM_SWITCH(configurableLimitsEnabled, "measurement.upload.configurable_limits_enabled", 1)
APM_INT(maxTrackedCurrencies, "measurement.lifetimevalue.max_currency_tracked", 4, 1, 100)

int APMRemoteConfig::maxPublicUserProperties() {
    // The lower bound equals the default, so a configuration can only raise this limit: "60" gives
    // 60, while "10" and "500" both give 25. With configurableLimitsEnabled off, the setting is
    // not read at all.
    if (!configurableLimitsEnabled()) return 25;
    return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 25, 100, 25);
}

int APMRemoteConfig::maxEventNameCardinality() {
    // Can be raised up to 2000: "1500" is accepted, "2500" is out of range and gives 500.
    if (!configurableLimitsEnabled()) return 500;
    return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 500, 2000,
                                    500);
}

int APMRemoteConfig::maxPublicEventParams() {
    // Same rule as maxPublicUserProperties: 25 to 100 when limits are configurable, else fixed at
    // 25.
    if (!configurableLimitsEnabled()) return 25;
    return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 25, 100, 25);
}

// For the four audience limits 0 is within bounds, so "0" is a real answer and not a missing
// value; callers must expect it.
APM_INT(maxAudienceCount, "measurement.audience.max_count", 50, 0, 500)
APM_INT(maxFiltersPerAudience, "measurement.audience.filter_max_count_per_audience", 10, 0, 100)
APM_INT(maxFilterResultCount, "measurement.audience.filter_result_max_count", 200, 0, 2000)
APM_INT(maxParametersPerFilter, "measurement.audience.parameter_max_count_filter", 25, 0, 250)

APM_SECONDS(sessionDefaultTimeoutInterval, "measurement.session.default_timeout_interval", 1800, 0,
            86400)
APM_SECONDS(sessionDefaultMinimumInterval, "measurement.session.default_minimum_interval", 10, 0,
            86400)
APM_SECONDS(sessionEventUserEngagementInterval,
            "measurement.session.event_user_engagement_interval", 3600, 0, 86400)
APM_SWITCH(appBackgroundedEventEnabled, "measurement.lifecycle.app_backgrounded_tracking", 1)
APM_SWITCH(appInBackgroundParameterEnabled, "measurement.lifecycle.app_in_background_parameter", 1)
APM_SECONDS(adIDCacheTime, "measurement.ad_id_cache_time", 1, 0, 86400)
APM_SWITCH(gateIDFAOnATTMASEnabled, "measurement.attmas_gate", 0)
APM_SWITCH(lastAdvertisingIDResetFeatureEnabled,
           "measurement.last_advertising_id_reset_feature_enabled", 1)
APM_SWITCH(isConsentSettingsEnabled, "measurement.api.consent_settings", 1)
APM_SWITCH(isConsentSettings3PEnabled, "measurement.api.consent_settings_3p", 1)
APM_SWITCH(isDeferredDeepLinkEnabled, "measurement.ddl.enabled", 1)
APM_INT(maxDeferredDeepLinkRetryCount, "measurement.ddl.retry_count", 5, 0, 10)
APM_SECONDS(attributionCacheTTLInterval, "measurement.attribution.cache.ttl", 604800, 86400,
            2592000)
APM_SWITCH(isEventSamplingEnabled, "measurement.event_sampling_enabled", 0)
APM_INT(analyticsAccountTimeZoneOffsetMinutes, "measurement.account.time_zone_offset_minutes", 0,
        -900, 900)
APM_SWITCH(blocklistInternal, "measurement.upload.blacklist_internal", 0)
APM_SWITCH(blocklistPublic, "measurement.upload.blacklist_public", 0)
APM_SWITCH(eesFeatureEnabled, "measurement.ees_feature_enabled", 1)
APM_SECONDS(monitoringSamplePeriod, "measurement.monitoring.sample_period_millis", 86400, 0, 604800)

bool APMRemoteConfig::efficientEngagementReportingEnabled() {
    // The five accessors from here on go through flagOrSwitch, so an active experiment can change
    // their answer without a new configuration.
    return flagOrSwitch(kEfficientEngagementReporting);
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() {
    return flagOrSwitch(kRedundantEngagementRemoval);
}

bool APMRemoteConfig::nonBlockingAppInstanceIDEnabled() {
    return flagOrSwitch(kNonBlockingAppInstanceID);
}

bool APMRemoteConfig::persistentConfigInApplicationSupportEnabled() {
    return flagOrSwitch(kPersistentConfigInApplicationSupport);
}

bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() {
    return flagOrSwitch(kNetworkBackgroundSession);
}

std::vector<std::pair<std::string, bool>> APMRemoteConfig::experimentSwitchStates() {
    std::vector<std::pair<std::string, bool>> states;
    // Walks the table itself, so a new row is reported without change here. Asking flagOrSwitch
    // gives the value in force, from experiment or setting; the name returned is the experiment
    // flag, not the setting key.
    for (int which = 0; which < static_cast<int>(std::size(kExperimentSwitches)); ++which) {
        states.emplace_back(kExperimentSwitches[which].flag, flagOrSwitch(which));
    }
    return states;
}
