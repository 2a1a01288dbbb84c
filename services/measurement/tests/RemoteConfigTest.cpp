/*
 * Tests the remote configuration from parsing and typed reads through storing, loading and expiry
 * to the fetch URL, event editing and experiments. The fixture gives each test its own database
 * and a virtual clock, and instances made within one test share that database, so an accepted
 * update is visible to the next instance. Refusals are recognized by the codes of monitor lines,
 * which is why the lines are cleared just before many of the steps under test. The engine
 * instance, loader, consent and origin are process-wide and are put back in TearDown. A table of
 * settings drives one test of defaults and bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

// Configurations must carry this app ID to be accepted by the instances made here; the ones built
// for "other-app" are there to be refused.
constexpr const char* kAppID = "1:123:ios:abc";

using measurement_config::EventSetting;
using measurement_config::makeConfig;

// Puts a single empty program into field 8. Its content does not matter, because the test that
// uses it installs its own loader.
void addProgram(APMPBMeasurementConfig& config) {
    std::vector<APMPBObject> programs{APMPBObject(APMPBProgram::make())};
    APMPBSetArray(&config, 8, programs);
}

using measurement_test::logged;

// An experiments client whose answers the test scripts.
struct FakeExperiments : APMRemoteConfigExperiments {
    // A flag missing from this map answers nothing, which is different from a flag set to 0: only
    // the missing one lets the setting decide.
    std::map<std::string, Value> flags;
    bool activationSucceeds = true;
    int activations = 0;
    int resets = 0;
    Dictionary registeredFlags;
    // Held weakly, as it is handed over. A strong pointer back to the configuration that uses this
    // client would keep both alive.
    std::weak_ptr<APMRemoteConfig> delegate;
    std::optional<Value> flagValue(const std::string& flag) override {
        auto it = flags.find(flag);
        if (it == flags.end()) return std::nullopt;
        return it->second;
    }
    // Counts the attempt before deciding its outcome, so failed activations are included in the
    // count. The error is filled only on failure and only if the caller gave a place for it.
    bool activateLatestSnapshot(NSError* error) override {
        ++activations;
        if (!activationSucceeds && error) *error = NSError("Experiments", 7);
        return activationSucceeds;
    }
    std::vector<std::int64_t> experimentIDs() override { return {3, 9}; }
    void reset() override { ++resets; }
};

class RemoteConfigTest : public ::testing::Test {
  protected:
    // The clock is switched before the database opens, so times taken from then on are virtual.
    // Lines are cleared last, so that messages from the setup are not mistaken for a test's own.
    // If the database does not open, the fatal assertion keeps the test body from running.
    void SetUp() override {
        sim::useVirtualClock();
        database = APMDatabase::initWithDatabaseName("config.sql", nullptr);
        ASSERT_TRUE(database);
        APMMeasurement::monitor().clearLines();
    }
    // Without this, an engine instance, loader, consent or origin set by one test would decide the
    // results of the next.
    void TearDown() override {
        APMRemoteConfig::setEngineInstance(nullptr);
        APMRemoteConfig::setEventEditingLoader(nullptr);
        APMConsentSettingsUtil::setConsentSettings(std::nullopt);
        APMIdentifiers::sharedInstance().resetOriginForTesting();
        sim::useRealClock();
    }
    // The instance gets a bare pointer to the fixture's database and must not be used after the
    // fixture is gone. Without a factory it has no experiments client, so settings and defaults
    // alone decide its switches.
    std::shared_ptr<APMRemoteConfig> make(
        const APMRemoteConfigExperimentsFactory& experiments = nullptr) {
        return APMRemoteConfig::initWithAppID(kAppID, database.get(), experiments);
    }
    // A fresh instance holding one setting.
    std::shared_ptr<APMRemoteConfig> withSetting(const std::string& key, const std::string& value) {
        auto config = make();
        // Hands the message straight to the parser and does not take the update path, whose checks
        // and storing have a test of their own.
        config->parseRemoteConfigFromMeasurementConfig(*makeConfig(kAppID, {{key, value}}));
        return config;
    }
    // The lambda holds the fake by shared pointer and returns that same object, so the test can
    // inspect what the configuration registered and can change the answers later.
    APMRemoteConfigExperimentsFactory factory(std::shared_ptr<FakeExperiments> fake) {
        return [fake](std::int64_t version, const Dictionary& flags,
                      std::weak_ptr<APMRemoteConfig> delegate)
                   -> std::shared_ptr<APMRemoteConfigExperiments> {
            EXPECT_EQ(version, 40103);
            fake->registeredFlags = flags;
            fake->delegate = delegate;
            return fake;
        };
    }

    // Declared before the database, so it is destroyed after it and the directory still exists
    // while the database closes.
    MeasurementTempHome home;
    std::unique_ptr<APMDatabase> database;
};

// Tells settingFor how an accessor's value is written as text: Seconds settings are in
// milliseconds, the other kinds are plain whole numbers.
enum class Reader { Seconds, Int, Int64, Switch };

// One row of the table. Every accessor is read as a double so that one loop can compare them; the
// largest whole number in the table is 10485760, far below the point where a double loses
// precision. Both bounds are valid values themselves.
struct Tunable {
    const char* name;
    std::function<double(APMRemoteConfig&)> read;
    const char* key;
    Reader reader;
    double defaultValue;
    double lower;
    double upper;
};

// The accessor's name is used twice, as the text shown in a failure and as the method to call, so
// the two cannot drift apart. Default and bounds are given in seconds, although the setting's text
// is in milliseconds.
#define SECONDS(accessor, key, def, lo, hi)                                                     \
    {                                                                                           \
#accessor, [](APMRemoteConfig & c) { return c.accessor(); }, key, Reader::Seconds, def, \
                                                                  lo, hi                        \
    }
// The cast makes an int accessor fit the common double result.
#define INT(accessor, key, def, lo, hi)                                                        \
    {                                                                                          \
#accessor, [](APMRemoteConfig & c) { return double(c.accessor()); }, key, Reader::Int, \
                                                                          def, lo, hi          \
    }
// Differs from INT only in the recorded kind; the test treats both alike, with a step of 1.
#define INT64(accessor, key, def, lo, hi)                                                        \
    {                                                                                            \
#accessor, [](APMRemoteConfig & c) { return double(c.accessor()); }, key, Reader::Int64, \
                                                                          def, lo, hi            \
    }
// A switch is read as 1 or 0 with these as its bounds, so the bounds test also feeds it -1 and 2
// and expects the default for both.
#define SWITCH(accessor, key, def)                                                                 \
    {                                                                                              \
#accessor, [](APMRemoteConfig & c) { return c.accessor() ? 1.0 : 0.0; }, key,              \
                                                                              Reader::Switch, def, \
                                                                              0, 1                 \
    }

// Built on the first call and shared afterwards. A new tunable needs one row here to have its
// default and both bounds checked. Rows use the accessor's unit: an upload interval of 3600 stands
// for the setting text "3600000".
const std::vector<Tunable>& tunables() {
    static const std::vector<Tunable> all = {
        SECONDS(uploadingInterval, "measurement.upload.interval", 3600, 15, 86400),
        SECONDS(uploadingInitialDelayInterval, "measurement.upload.initial_upload_delay_time", 15,
                1, 86400),
        SECONDS(uploadingDebugModeInterval, "measurement.upload.debug_upload_interval", 1, 1, 15),
        SECONDS(uploadingRealTimeInterval, "measurement.upload.realtime_upload_interval", 10, 10,
                15),
        SECONDS(uploadingBackoffInterval, "measurement.upload.backoff_period", 43200, 3600, 604800),
        INT(uploadingRetryCount, "measurement.upload.retry_count", 6, 1, 24),
        SECONDS(uploadingRetryInterval, "measurement.upload.retry_time", 1800, 60, 86400),
        INT64(uploadMaxBundlesLimit, "measurement.upload.max_bundles", 100, 1, 10000),
        INT64(uploadMaxEventsPerBundle, "measurement.upload.max_events_per_bundle", 1000, 1,
              1000000),
        INT64(uploadMaxSizeLimitBytes, "measurement.upload.max_batch_size", 65536, 0, 10485760),
        INT(maxBundlesCreatedPerIteration, "measurement.upload.max_bundles_created_per_iteration",
            100, 1, 10000),
        SWITCH(checksumEnabled, "measurement.quality.checksum", 0),
        SECONDS(networkTimeout, "measurement.network.network_timeout", 60, 30, 3600),
        SECONDS(remoteConfigCacheTimeInterval, "measurement.config.cache_time", 3600, 60, 86400),
        INT(maxEventsStored, "measurement.store.max_stored_events_per_app", 100000, 0, 1000000),
        SECONDS(maxQueueTime, "measurement.upload.max_queue_time", 2419200, 604800, 7862400),
        SECONDS(databaseDeleteStaleBundlesInterval,
                "measurement.upload.stale_data_deletion_interval", 86400, 3600, 604800),
        INT(maxEventsPerDay, "measurement.upload.max_events_per_day", 100000, 0, 1000000),
        INT(maxPublicEventsPerDay, "measurement.upload.max_public_events_per_day", 50000, 0,
            1000000),
        INT(maxErrorEventsPerDay, "measurement.upload.max_error_events_per_day", 1000, 0, 1000000),
        INT(maxConversionsPerDay, "measurement.upload.max_conversions_per_day", 10000, 0, 1000000),
        INT(maxRealtimeEventCountPerDay, "measurement.upload.max_realtime_events_per_day", 10, 0,
            10),
        SWITCH(configurableLimitsEnabled, "measurement.upload.configurable_limits_enabled", 1),
        INT(maxPublicUserProperties, "measurement.upload.max_public_user_properties", 25, 25, 100),
        INT(maxEventNameCardinality, "measurement.upload.max_event_name_cardinality", 500, 500,
            2000),
        INT(maxPublicEventParams, "measurement.upload.max_public_event_params", 25, 25, 100),
        INT(maxTrackedCurrencies, "measurement.lifetimevalue.max_currency_tracked", 4, 1, 100),
        INT(maxAudienceCount, "measurement.audience.max_count", 50, 0, 500),
        INT(maxFiltersPerAudience, "measurement.audience.filter_max_count_per_audience", 10, 0,
            100),
        INT(maxFilterResultCount, "measurement.audience.filter_result_max_count", 200, 0, 2000),
        INT(maxParametersPerFilter, "measurement.audience.parameter_max_count_filter", 25, 0, 250),
        SECONDS(sessionDefaultTimeoutInterval, "measurement.session.default_timeout_interval", 1800,
                0, 86400),
        SECONDS(sessionDefaultMinimumInterval, "measurement.session.default_minimum_interval", 10,
                0, 86400),
        SECONDS(sessionEventUserEngagementInterval,
                "measurement.session.event_user_engagement_interval", 3600, 0, 86400),
        SWITCH(appBackgroundedEventEnabled, "measurement.lifecycle.app_backgrounded_tracking", 1),
        SWITCH(appInBackgroundParameterEnabled, "measurement.lifecycle.app_in_background_parameter",
               1),
        SECONDS(adIDCacheTime, "measurement.ad_id_cache_time", 1, 0, 86400),
        SWITCH(gateIDFAOnATTMASEnabled, "measurement.attmas_gate", 0),
        SWITCH(lastAdvertisingIDResetFeatureEnabled,
               "measurement.last_advertising_id_reset_feature_enabled", 1),
        SWITCH(isConsentSettingsEnabled, "measurement.api.consent_settings", 1),
        SWITCH(isConsentSettings3PEnabled, "measurement.api.consent_settings_3p", 1),
        SWITCH(isDeferredDeepLinkEnabled, "measurement.ddl.enabled", 1),
        INT(maxDeferredDeepLinkRetryCount, "measurement.ddl.retry_count", 5, 0, 10),
        SECONDS(attributionCacheTTLInterval, "measurement.attribution.cache.ttl", 604800, 86400,
                2592000),
        SWITCH(isEventSamplingEnabled, "measurement.event_sampling_enabled", 0),
        INT(analyticsAccountTimeZoneOffsetMinutes, "measurement.account.time_zone_offset_minutes",
            0, -900, 900),
        SWITCH(blocklistInternal, "measurement.upload.blacklist_internal", 0),
        SWITCH(blocklistPublic, "measurement.upload.blacklist_public", 0),
        SWITCH(eesFeatureEnabled, "measurement.ees_feature_enabled", 1),
        SECONDS(monitoringSamplePeriod, "measurement.monitoring.sample_period_millis", 86400, 0,
                604800),
        SWITCH(efficientEngagementReportingEnabled,
               "measurement.collection.efficient_engagement_reporting_enabled", 0),
        SWITCH(redundantEngagementRemovalEnabled,
               "measurement.collection.redundant_engagement_removal_enabled", 0),
        SWITCH(nonBlockingAppInstanceIDEnabled, "measurement.non_blocking_app_instance_id_enabled",
               0),
        SWITCH(persistentConfigInApplicationSupportEnabled,
               "measurement.persistent_config_in_application_support_enabled", 0),
        SWITCH(isNetworkBackgroundSessionEnabled, "measurement.network.background_session_enabled",
               0),
    };
    return all;
}

// The setting text that makes a reader answer `value`.
std::string settingFor(Reader reader, double value) {
    // Rounding matters because value * 1000 may land just beside the whole number: 14.999 must
    // become "14999", and cutting off the fraction could lose a millisecond.
    if (reader == Reader::Seconds) return std::to_string(std::llround(value * 1000));
    // Rounded to an integer first, since to_string on a double would write "6.000000" for 6.
    return std::to_string(std::llround(value));
}

}  // namespace

TEST_F(RemoteConfigTest, EveryTunableHasItsDefaultAndBounds) {
    for (const auto& t : tunables()) {
        SCOPED_TRACE(t.name);
        // The default instance and a fresh instance on an empty database must agree, so code that
        // runs before a configuration arrives sees the same values.
        EXPECT_EQ(t.read(*APMRemoteConfig::defaultInstance()), t.defaultValue);
        EXPECT_EQ(t.read(*make()), t.defaultValue);
        // The smallest change the setting's text can express: one millisecond for times, one for
        // the rest.
        const double step = t.reader == Reader::Seconds ? 0.001 : 1;
        struct Case {
            std::string setting;
            double expected;
        };
        // Values outside the bounds give the default and are not moved to the nearest bound. For
        // the upload interval, "15000" gives 15 and "86400000" gives 86400, while "14999" and
        // "86400001" both give 3600.
        const Case cases[] = {
            {settingFor(t.reader, t.lower), t.lower},
            {settingFor(t.reader, t.upper), t.upper},
            {settingFor(t.reader, t.lower - step), t.defaultValue},
            {settingFor(t.reader, t.upper + step), t.defaultValue},
            {"not a number", t.defaultValue},
        };
        for (const auto& c : cases) {
            // Each case needs a new instance, because the first read of a key fixes its value for
            // later reads.
            EXPECT_EQ(t.read(*withSetting(t.key, c.setting)), c.expected) << c.setting;
        }
    }
}

TEST_F(RemoteConfigTest, TypedReadsBoundOnceAndKeepTheNumber) {
    struct Case {
        std::string setting;
        double seconds;
    };
    // "5000" is 5 seconds, below the lower bound of 15, so the default 3600 is used. "15999.9"
    // loses its fraction of a millisecond and gives 15.999. The twenty-digit number does not fit
    // 64 bits and falls back to the default, as the empty text does.
    const Case cases[] = {
        {"600000", 600},
        {"5000", 3600},
        {"abc", 3600},
        {"15000", 15},
        {"86400000", 86400},
        {"15999.9", 15.999},
        {"99999999999999999999", 3600},
        {"", 3600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withSetting("measurement.upload.interval", c.setting)->uploadingInterval(),
                  c.seconds)
            << c.setting;
    }
    // The first read decides; a second read with other bounds keeps it.
    auto config = withSetting("k", "70");
    // After the key come the default, the upper bound and the lower bound. 70 lies within 0 to 100
    // and is kept.
    EXPECT_EQ(config->intValueFromCacheWithKey("k", 1, 100, 0), 70);
    // With an upper bound of 10 a first read would have refused 70; the answer stays 70 because
    // bounds are applied just once.
    EXPECT_EQ(config->intValueFromCacheWithKey("k", 2, 10, 0), 70);
    EXPECT_EQ(config->intValueFromCacheWithKey("absent", 5, 10, 0), 5);
    // A default is remembered as well: the first read of the missing key settled on 5, so the new
    // default of 6 has no effect.
    EXPECT_EQ(config->intValueFromCacheWithKey("absent", 6, 10, 0), 5);
    // Whole numbers beyond a double's precision stay exact.
    EXPECT_EQ(withSetting("big", "9007199254740993")->int64ValueFromCacheWithKey("big", 0),
              9007199254740993LL);

    APMMeasurement::monitor().clearLines();
    // An empty key answers 0, not the caller's default of 5.
    EXPECT_EQ(config->intValueFromCacheWithKey("", 5, 10, 0), 0);
    EXPECT_TRUE(logged(29020));
    // A missing value is not cached, and the caller learns of it from the false result as well as
    // from the line.
    EXPECT_FALSE(config->cacheValue(std::nullopt, "k"));
    EXPECT_TRUE(logged(29019));
    // Bytes can be cached but not read as a number, so the read logs a line and uses the default
    // 4.
    config->cacheValue(Value(Data{1}), "data");
    EXPECT_EQ(config->intValueFromCacheWithKey("data", 4, 10, 0), 4);
    EXPECT_TRUE(logged(29018));
}

// The three limits are each within their own bounds, 50 in 25 to 100 and 1000 in 500 to 2000, so
// only the switch can be the reason that the defaults are answered.
TEST_F(RemoteConfigTest, ConfigurableLimitsCanBeSwitchedOff) {
    auto config = make();
    config->parseRemoteConfigFromMeasurementConfig(
        *makeConfig(kAppID, {{"measurement.upload.configurable_limits_enabled", "0"},
                             {"measurement.upload.max_public_event_params", "50"},
                             {"measurement.upload.max_public_user_properties", "50"},
                             {"measurement.upload.max_event_name_cardinality", "1000"}}));
    EXPECT_EQ(config->maxPublicEventParams(), 25);
    EXPECT_EQ(config->maxPublicUserProperties(), 25);
    EXPECT_EQ(config->maxEventNameCardinality(), 500);
}

TEST_F(RemoteConfigTest, UpdatesAreCheckedStoredAndLoaded) {
    // The retry count 9 differs from the default 6, and the version 12 from the -1 of an instance
    // without a configuration, so the loop below can tell whether the update took effect.
    const auto good = makeConfig(kAppID, {{"measurement.upload.retry_count", "9"}}, {}, 12);
    // Field 6 is compared with the app ID only when the origin is "zd". This value differs from
    // it, so the same message is refused under "zd" and accepted under "ra".
    APMPBSetString(good.get(), 6, Value("zodor-1"));
    struct Case {
        std::shared_ptr<APMPBMeasurementConfig> config;
        std::optional<std::string> origin;
        bool accepted;
        long long code;
    };
    // The accepted case has to stay last. It is stored in the shared database, and an instance
    // made for a later case would load it and show 9 and 12 where a refused update should leave 6
    // and -1. Its code 29014 belongs to a success, not to a refusal.
    const Case cases[] = {
        {nullptr, std::nullopt, false, 29003},
        {makeConfig("other-app", {{"measurement.upload.retry_count", "9"}}), std::nullopt, false,
         29004},
        {good, "zd", false, 29022},
        {good, "ra", true, 29014},
    };
    for (const auto& c : cases) {
        APMMeasurement::monitor().clearLines();
        // The first two cases leave the origin unset; their refusals do not depend on it.
        if (c.origin) APMIdentifiers::sharedInstance().setOrigin(*c.origin);
        auto config = make();
        EXPECT_EQ(config->updateMeasurementConfig(c.config), c.accepted);
        EXPECT_TRUE(logged(c.code)) << c.code;
        EXPECT_EQ(config->uploadingRetryCount(), c.accepted ? 9 : 6);
        EXPECT_EQ(config->version(), c.accepted ? 12 : -1);
    }
    // A matching ZoDor app ID passes with origin "zd".
    auto zoDor = makeConfig(kAppID, {{"measurement.upload.retry_count", "8"}});
    // The one difference that matters from the refused message above: field 6 now equals the app
    // ID.
    APMPBSetString(zoDor.get(), 6, Value(kAppID));
    APMIdentifiers::sharedInstance().setOrigin("zd");
    EXPECT_TRUE(make()->updateMeasurementConfig(zoDor));
    APMIdentifiers::sharedInstance().setOrigin("ra");

    // A new instance loads what was stored last.
    auto loaded = make();
    // 8 and not 9 shows that the second accepted configuration replaced the first in the database.
    EXPECT_EQ(loaded->uploadingRetryCount(), 8);
    ASSERT_TRUE(loaded->remoteConfigProto());

    // The default instance refuses to store, load or date.
    APMMeasurement::monitor().clearLines();
    // Refusals give neutral answers: false, nothing, or 0. The default instance also says it is
    // not expired although its last update is 0, whereas an ordinary instance with nothing stored
    // counts as expired.
    auto defaults = APMRemoteConfig::defaultInstance();
    EXPECT_TRUE(defaults->isDefaultInstance());
    EXPECT_FALSE(defaults->updateMeasurementConfig(good));
    EXPECT_FALSE(defaults->measurementConfigFromDatabase());
    EXPECT_EQ(defaults->lastRemoteConfigUpdateTimestamp(), 0);
    EXPECT_FALSE(defaults->isExpired());
    // Four calls above were refused, and four different codes must be found.
    for (long long code : {29002, 29015, 29008, 29007}) EXPECT_TRUE(logged(code)) << code;
    // Both an app ID and a database are required; without either one no instance is made.
    EXPECT_FALSE(APMRemoteConfig::initWithAppID("", database.get()));
    EXPECT_FALSE(APMRemoteConfig::initWithAppID(kAppID, nullptr));
    EXPECT_TRUE(logged(29000));
    EXPECT_TRUE(logged(29001));
}

TEST_F(RemoteConfigTest, StoredConfigurationOfAnotherAppLeavesDefaults) {
    auto foreign = makeConfig("other-app", {{"measurement.upload.retry_count", "9"}});
    // Written directly into the database, past the app ID check of updateMeasurementConfig, so the
    // check made on loading is what has to reject it.
    ASSERT_TRUE(database->updateRemoteConfig(*foreign, 1.0));
    auto config = make();
    EXPECT_EQ(config->uploadingRetryCount(), 6);
    // An empty settings list changes nothing either.
    APMMeasurement::monitor().clearLines();
    auto set = withSetting("measurement.upload.retry_count", "3");
    // An empty list is logged and ignored. It does not wipe the settings parsed earlier, so the 3
    // remains.
    set->parseRemoteConfigFromMeasurementConfig(*makeConfig(kAppID, {}));
    EXPECT_TRUE(logged(29012));
    EXPECT_EQ(set->uploadingRetryCount(), 3);
}

TEST_F(RemoteConfigTest, PerEventConfiguration) {
    auto config = make();
    // After the name come blocklisted, conversion and sampling rate, each of which may be left
    // out. The last entry has no name and is the one that must be logged as refused.
    config->parseRemoteConfigFromMeasurementConfig(
        *makeConfig(kAppID, {{"measurement.upload.blacklist_internal", "1"}},
                    {{"first_open", true, true, 4},
                     {"custom", false, false, 65535},
                     {"_x", std::nullopt, std::nullopt, 65536},
                     {"one", std::nullopt, std::nullopt, 1},
                     {"zero", std::nullopt, std::nullopt, 0},
                     {"negative", std::nullopt, std::nullopt, -3},
                     {"", true, std::nullopt, std::nullopt}}));
    EXPECT_TRUE(logged(29013));
    // The public name is translated while parsing: "first_open" is filed under "_f", so lookups
    // have to use the internal name.
    EXPECT_FALSE(config->eventConfigWithName("first_open"));
    ASSERT_TRUE(config->eventConfigWithName("_f"));
    struct Case {
        const char* name;
        bool blocklisted;
        bool conversion;
        bool hasRate;
        int rate;
    };
    // Rates of 4 and 65535 are kept, while 65536, 0 and -3 are answered as 1, yet the event still
    // counts as having a rate. "_x" and "_internal" are blocklisted by the blacklist_internal
    // setting, even though the first has no blocklist value and the second no entry. An event
    // without an entry gets rate 1 but reports having none.
    const Case cases[] = {
        {"_f", true, true, true, 4},         {"custom", false, false, true, 65535},
        {"_x", true, false, true, 1},        {"one", false, false, true, 1},
        {"zero", false, false, true, 1},     {"negative", false, false, true, 1},
        {"unknown", false, false, false, 1}, {"_internal", true, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config->isEventBlocklisted(c.name), c.blocklisted);
        EXPECT_EQ(config->isEventCustomConversion(c.name), c.conversion);
        EXPECT_EQ(config->eventHasSamplingRate(c.name), c.hasRate);
        EXPECT_EQ(config->samplingRateForEvent(c.name), c.rate);
    }
    APMMeasurement::monitor().clearLines();
    // An empty name finds nothing and is logged, although the configuration did contain an entry
    // without a name.
    EXPECT_FALSE(config->eventConfigWithName(""));
    EXPECT_TRUE(logged(29006));
}

// An answer of 50,000 unnamed event configurations, and settings without a
// name or a value: each list's refusals are one monitored line with their
// count, when the answer is taken and when it is loaded again. Each unnamed
// configuration carries a sampling rate, as wholly empty ones in such numbers
// would be refused by the decoder before they are read.
TEST_F(RemoteConfigTest, RefusedEntriesOfAnAnswerAreLoggedOnceWithTheirCount) {
    constexpr long long kUnnamedEvents = 50000;
    constexpr long long kRefusedSettings = 2000;
    // A valid setting and a valid event come first in their lists, so the test can show that
    // refusing the rest does not lose them.
    auto built = makeConfig(kAppID, {{"measurement.upload.retry_count", "9"}},
                            {{"first_open", true, std::nullopt, std::nullopt}});
    // The list is copied out, extended and set again as a whole below; adding to the copy alone
    // would not change the message.
    auto settings = *APMPBGetRepeatedField(built.get(), 3, APMPBSetting::classObject());
    for (long long i = 0; i < kRefusedSettings; ++i) {
        auto setting = APMPBSetting::make();
        // Even entries have neither name nor value, odd ones have a name but no value. That makes
        // 1000 of each kind, and both count toward the same total of 2000.
        if (i % 2) APMPBSetString(setting.get(), 0, Value("measurement.no_value"));
        settings.emplace_back(setting);
    }
    APMPBSetArray(built.get(), 3, settings);
    auto events = *APMPBGetRepeatedField(built.get(), 4, APMPBEventConfig::classObject());
    for (long long i = 0; i < kUnnamedEvents; ++i) {
        auto event = APMPBEventConfig::make();
        APMPBSetInt32(event.get(), 3, 100000);
        events.emplace_back(event);
    }
    APMPBSetArray(built.get(), 4, events);
    // Encoding and decoding the message makes it pass through the decoder before the update sees
    // it, with the unnamed entries included.
    const auto answer = APMPBMeasurementConfig::initWithBuffer(*built->protoBuffer());
    ASSERT_TRUE(answer);

    // Returns copies, so the result stays valid when the monitor's lines are cleared later.
    auto linesOf = [](long long code) {
        std::vector<APMMonitorLine> found;
        for (const auto& line : APMMeasurement::monitor().lines()) {
            if (line.messageCode == code) found.push_back(line);
        }
        return found;
    };
    // The assertions inside leave only this lambda when they fail, not the whole test. They guard
    // the index that follows: lines[0] and contexts[0] are read only after the sizes are known to
    // be 1. The single context must be the number of refused entries.
    auto expectOneLineEach = [&] {
        for (auto [code, count] :
             {std::pair{29013LL, kUnnamedEvents}, std::pair{29019LL, kRefusedSettings}}) {
            const auto lines = linesOf(code);
            ASSERT_EQ(lines.size(), 1u) << code;
            ASSERT_EQ(lines[0].contexts.size(), 1u) << code;
            EXPECT_EQ(lines[0].contexts[0], Value(count)) << code;
        }
    };
    APMMeasurement::monitor().clearLines();
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(answer));
    expectOneLineEach();
    EXPECT_EQ(config->uploadingRetryCount(), 9);
    EXPECT_TRUE(config->isEventBlocklisted("_f"));

    APMMeasurement::monitor().clearLines();
    // Making the instance loads the stored answer. The refused entries were stored along with the
    // good ones, so the same two counts are logged again.
    auto loaded = make();
    expectOneLineEach();
    EXPECT_EQ(loaded->uploadingRetryCount(), 9);
    EXPECT_TRUE(loaded->isEventBlocklisted("_f"));
}

TEST_F(RemoteConfigTest, EventEditingProgramsAreLoadedThroughTheLoader) {
    // Only the pointer's identity is compared in this test. The shared pointer takes its ownership
    // from the int and presents that address as the editing type, so no real editing object is
    // needed and the test does not look inside it.
    auto owner = std::make_shared<int>(0);
    const auto editing =
        std::shared_ptr<APMPEventEditing>(owner, reinterpret_cast<APMPEventEditing*>(owner.get()));
    std::optional<std::string> seen;
    Dictionary metadata;
    // Captures locals by reference, so it must not run after the test ends; the second loader
    // installed below replaces it before then.
    APMRemoteConfig::setEventEditingLoader(
        [&](const APMPBProgram&, const APMEventEditingModules& modules, NSError*) {
            // Finding "7" here shows that the settings of a configuration are parsed before its
            // programs are loaded, so a program can rely on them.
            seen = modules.remoteConfigValue("measurement.upload.retry_count");
            metadata = modules.appMetadata;
            return editing;
        });
    auto withProgram = makeConfig(kAppID, {{"measurement.upload.retry_count", "7"}});
    addProgram(*withProgram);
    auto config = make();
    config->parseRemoteConfigFromMeasurementConfig(*withProgram);
    EXPECT_EQ(config->eventEditing(), editing);
    EXPECT_EQ(seen, "7");
    EXPECT_EQ(metadata["platform"], Value("macos"));
    EXPECT_EQ(metadata["ruv_version"], Value(40103));
    EXPECT_TRUE(logged(29027));
    // A configuration without programs keeps the loaded one.
    config->parseRemoteConfigFromMeasurementConfig(*makeConfig(kAppID, {{"a", "1"}}));
    // The absence of programs is not a request to unload: the previous editing object stays,
    // unlike after the failed load below.
    EXPECT_EQ(config->eventEditing(), editing);
    // A program that does not load leaves none.
    APMRemoteConfig::setEventEditingLoader(
        [](const APMPBProgram&, const APMEventEditingModules&, NSError*) {
            return std::shared_ptr<APMPEventEditing>();
        });
    // The same message is parsed again and only the loader differs, so the lost editing object
    // comes from the failed load and not from the configuration.
    config->parseRemoteConfigFromMeasurementConfig(*withProgram);
    EXPECT_FALSE(config->eventEditing());
    EXPECT_TRUE(logged(29026));
}

TEST_F(RemoteConfigTest, ExpiresAfterTheCacheTime) {
    auto config = make();
    EXPECT_TRUE(config->isExpired());  // nothing stored: last update 0
    // 120000 milliseconds is 120 seconds, within the allowed 60 to 86400, so the new configuration
    // itself decides how long it stays fresh.
    ASSERT_TRUE(config->updateMeasurementConfig(
        makeConfig(kAppID, {{"measurement.config.cache_time", "120000"}})));
    // Exact equality works because the virtual clock moves only when the test advances it.
    EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), sim::wallClockSeconds());
    EXPECT_FALSE(config->isExpired());
    sim::advanceClock(sim::seconds(119));
    EXPECT_FALSE(config->isExpired());
    // At exactly 120 seconds the configuration is already expired, so the limit itself is no
    // longer fresh.
    sim::advanceClock(sim::seconds(1));
    EXPECT_TRUE(config->isExpired());
}

TEST_F(RemoteConfigTest, FetchURL) {
    auto config = make();
    // The two numbers are easy to swap: the third argument, 40103, is sent as ruv_version and the
    // fourth, 7, as runtime_version.
    const auto url = config->remoteConfigURLWithAppInstanceID("ABC", "ios", 40103, 7);
    ASSERT_TRUE(url);
    const std::string base =
        std::string("https://measurement.zevera.example/config/app/") + kAppID + "?";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url->rfind(base, 0), 0u) << *url;
    // Each pair is looked for separately, so the order of the query parameters is left open.
    for (const char* pair :
         {"app_instance_id=ABC", "platform=ios", "runtime_version=7", "ruv_version=40103"}) {
        EXPECT_NE(url->find(pair), std::string::npos) << pair;
    }
    APMMeasurement::monitor().clearLines();
    // While consent has not been denied, a missing instance ID or platform means no URL at all.
    EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID(std::nullopt, "ios", 1, 1));
    EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID("ABC", std::nullopt, 1, 1));
    EXPECT_TRUE(logged(29010));

    // Denied analytics storage changes the rule for the instance ID: a URL is still made, but the
    // ID is sent empty.
    APMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "denied"}});
    const auto denied = config->remoteConfigURLWithAppInstanceID("ABC", "ios", 1, 1);
    ASSERT_TRUE(denied);
    // The "&" right after "=" proves that the value is empty; the parameter's name alone would
    // also match "app_instance_id=ABC".
    EXPECT_NE(denied->find("app_instance_id=&"), std::string::npos) << *denied;
    // With consent denied the ID is not sent anyway, so its absence no longer prevents a URL.
    EXPECT_TRUE(config->remoteConfigURLWithAppInstanceID(std::nullopt, "ios", 1, 1));
}

TEST_F(RemoteConfigTest, ExperimentsDecideTheirSwitches) {
    auto fake = std::make_shared<FakeExperiments>();
    // Activation is tried while the instance is being made. This failure must be logged as 29023
    // and must not prevent the instance from being created.
    fake->activationSucceeds = false;
    APMMeasurement::monitor().clearLines();
    // This form takes a configuration directly. Both settings are "1" where the defaults are 0, so
    // later reads can tell flag, setting and default apart.
    auto config = APMRemoteConfig::initWithAppID(
        kAppID, database.get(),
        makeConfig(kAppID, {{"measurement.collection.efficient_engagement_reporting_enabled", "1"},
                            {"measurement.non_blocking_app_instance_id_enabled", "1"}}),
        factory(fake));
    ASSERT_TRUE(config);
    EXPECT_TRUE(logged(29023));
    EXPECT_EQ(fake->registeredFlags.size(), 5u);
    // Flags are registered with 0 as their default, whatever the settings say: two of these
    // switches have a setting of "1".
    for (const auto& [name, value] : fake->registeredFlags) EXPECT_EQ(value, Value(0)) << name;
    EXPECT_EQ(fake->delegate.lock(), config);

    // Flag names lack the prefix of the setting keys. The first flag is 0 against a setting of
    // "1", the second true against a default of 0, so the flag is seen to win in both directions.
    fake->flags["efficient_engagement_reporting_enabled"] = Value(0);
    fake->flags["redundant_engagement_removal_enabled"] = Value(true);
    EXPECT_FALSE(config->efficientEngagementReportingEnabled());  // the flag wins
    EXPECT_TRUE(config->redundantEngagementRemovalEnabled());
    EXPECT_TRUE(config->nonBlockingAppInstanceIDEnabled());  // no flag: the setting
    EXPECT_EQ(config->experimentIDs(), (std::vector<std::int64_t>{3, 9}));
    // An instance made without a factory answers nothing, which is different from an empty list of
    // IDs.
    EXPECT_FALSE(make()->experimentIDs());

    // A new snapshot is activated once; a failed activation is retried.
    const int before = fake->activations;
    // No new snapshot has been announced, so the client is not asked and the count stays the same.
    EXPECT_FALSE(config->activateNewSnapshot());
    EXPECT_EQ(fake->activations, before);
    config->clientDidReceiveNewSnapshot();
    APMMeasurement::monitor().clearLines();
    // The failed attempt keeps the snapshot pending, so the next call can succeed without another
    // announcement.
    EXPECT_FALSE(config->activateNewSnapshot());
    EXPECT_TRUE(logged(29024));
    fake->activationSucceeds = true;
    EXPECT_TRUE(config->activateNewSnapshot());
    EXPECT_FALSE(config->activateNewSnapshot());
    // Two attempts since the start: the failed one and the successful one. The last call above
    // found nothing pending and added none.
    EXPECT_EQ(fake->activations, before + 2);

    config->clientDidReceiveFetchError(NSError("Experiments", 2));
    EXPECT_TRUE(logged(29025));
    // Having a client is not enough: without an enabled check that answers true, no experiments
    // are fetched.
    EXPECT_FALSE(config->shouldFetchExperimentsForClient());
    APMRemoteConfig::setEngineEnabledCheck([] { return true; });
    EXPECT_TRUE(config->shouldFetchExperimentsForClient());
    // TearDown does not clear this check, so the test has to do it itself.
    APMRemoteConfig::setEngineEnabledCheck(nullptr);

    // Reset forgets settings and the configuration and resets experiments.
    fake->flags.clear();
    config->reset();
    EXPECT_EQ(fake->resets, 1);
    EXPECT_FALSE(config->remoteConfigProto());
    EXPECT_FALSE(config->nonBlockingAppInstanceIDEnabled());
}

TEST_F(RemoteConfigTest, StoringAndLoadingSayWhenOnTheMainThread) {
    auto config = make();
    // Cleared after the instance is made, because making it also loads from the database and could
    // add a line to the count.
    APMMeasurement::monitor().clearLines();
    config->updateMeasurementConfig(makeConfig(kAppID, {}));
    config->measurementConfigFromDatabase();
    int checks = 0;
    // The comparison adds 1 for each matching line. Two are expected: one for storing and one for
    // loading.
    for (const auto& line : APMMeasurement::monitor().lines()) checks += line.messageCode == 30001;
    EXPECT_EQ(checks, 2);
}

TEST_F(RemoteConfigTest, MeasurementAnswersTheEngineInstanceElseTheDefault) {
    // Relies on no engine instance being set, which TearDown ensures after each test of this
    // fixture.
    EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
    auto config = make();
    APMRemoteConfig::setEngineInstance(config);
    EXPECT_EQ(APMMeasurement::remoteConfig(), config);
}
