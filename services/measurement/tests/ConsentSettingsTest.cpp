/*
 * Checks how consent values are compared, ranked by source, merged, tested for withdrawal and
 * turned into a signal string, and how configuration switches and the main bundle's information
 * list affect them. The consent state is static and shared by the whole process, so the fixture
 * clears it around each test. Most tests walk a table of independent cases, but in the merging
 * test each step builds on the state left by the one before, so the order of its rows matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"

namespace {

using Util = APMConsentSettingsUtil;

// Resets the shared consent state before and after each test. TearDown() runs before the members
// are destroyed, so the shared engine configuration is dropped while the database it was given
// still exists.
class ConsentSettingsUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { Util::setConsentSettings(std::nullopt); }
    void TearDown() override {
        Util::setConsentSettings(std::nullopt);
        APMRemoteConfig::setEngineInstance(nullptr);
        sim::clearMainBundlePath();
    }
    // An engine configuration with these settings.
    void configure(const std::vector<std::pair<std::string, std::string>>& settings) {
        database = APMDatabase::initWithDatabaseName("consent.sql", nullptr);
        // The configuration receives a plain pointer, so the fixture keeps ownership and must hold
        // the database for as long as the configuration is in use.
        auto config = APMRemoteConfig::initWithAppID("app", database.get(), nullptr);
        auto message = measurement_config::makeConfig("app", settings);
        config->parseRemoteConfigFromMeasurementConfig(*message);
        APMRemoteConfig::setEngineInstance(config);
    }
    MeasurementTempHome home;
    // Declared after home and therefore destroyed before it.
    std::unique_ptr<APMDatabase> database;
};

}  // namespace

TEST_F(ConsentSettingsUtilTest, ValuesAreComparedWithoutCase) {
    struct Case {
        Value value;
        bool denied;
        bool granted;
    };
    // Denied and granted are not opposites: a number, an empty value and the near miss "deny" are
    // neither.
    const Case cases[] = {
        {Value("denied"), true, false},  {Value("DENIED"), true, false},
        {Value("Denied"), true, false},  {Value("granted"), false, true},
        {Value("GRANTED"), false, true}, {Value(0), false, false},
        {Value(), false, false},         {Value("deny"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::isDenied(c.value), c.denied) << c.value;
        EXPECT_EQ(Util::isGranted(c.value), c.granted) << c.value;
    }
}

TEST_F(ConsentSettingsUtilTest, SourcePriority) {
    struct Case {
        std::int64_t current;
        std::int64_t asked;
        bool higher;
    };
    // A lower number ranks higher and a tie is enough: against a current 40, asking with 40
    // passes, while against a current 20 it does not.
    const Case cases[] = {
        {40, 40, true}, {20, 40, false}, {100, 10, true}, {10, 20, false}, {30, 20, true}};
    for (const auto& c : cases) {
        Util::setConsentSource(c.current);
        EXPECT_EQ(Util::isConsentSourceHigherPriority(c.asked), c.higher)
            << c.current << " " << c.asked;
    }
    // The loop left the source at 30, so reading 100 shows that clearing the settings resets the
    // source too.
    Util::setConsentSettings(std::nullopt);
    EXPECT_EQ(Util::consentSource(), 100);
}

TEST_F(ConsentSettingsUtilTest, SettingsMergeBySourcePriority) {
    struct Step {
        Dictionary settings;
        std::int64_t source;
        bool merge;
        // The result expected from applySettings(). A refused step must leave both the settings
        // and the source as they were.
        bool accepted;
        Dictionary after;
    };
    // Without merging, an accepted step replaces the whole dictionary: the second step sets only
    // "ad_storage", and the "analytics_storage" value from the first is gone.
    const Step steps[] = {
        {{{"ad_storage", "granted"}, {"analytics_storage", "granted"}},
         Util::kSourceStartUp,
         false,
         true,
         {{"ad_storage", "granted"}, {"analytics_storage", "granted"}}},
        {{{"ad_storage", "denied"}},
         Util::kSourceInfoPlist,
         false,
         true,
         {{"ad_storage", "denied"}}},
        // A less important source cannot override.
        {{{"ad_storage", "granted"}}, Util::kSourceCall, true, false, {{"ad_storage", "denied"}}},
        {{{"ad_storage", "granted"}},
         Util::kSourceStartUp,
         false,
         false,
         {{"ad_storage", "denied"}}},
        // An equal or more important one can; merging keeps the other key.
        {{{"analytics_storage", "denied"}},
         Util::kSourceInfoPlist,
         true,
         true,
         {{"ad_storage", "denied"}, {"analytics_storage", "denied"}}},
        {{{"ad_storage", "granted"}},
         Util::kSourceThirdPartyCall,
         true,
         true,
         {{"ad_storage", "granted"}, {"analytics_storage", "denied"}}},
    };
    std::int64_t source = Util::kSourceNone;
    for (const auto& step : steps) {
        EXPECT_EQ(Util::applySettings(step.settings, step.source, step.merge), step.accepted);
        // The expected source follows accepted steps only, so a refused call that still changed
        // the source would be caught by the next comparison.
        if (step.accepted) source = step.source;
        EXPECT_EQ(Util::consentSettings(), step.after);
        EXPECT_EQ(Util::consentSource(), source);
    }
    // Takes no source and still overrides the "granted" just accepted, leaving the other key
    // alone.
    Util::updateSettings({{"ad_storage", "denied"}});
    EXPECT_EQ(Util::consentSettings(),
              (Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
    EXPECT_TRUE(Util::isAdStorageDenied());
    EXPECT_TRUE(Util::isAnalyticsStorageDenied());
    EXPECT_EQ(Util::description(), "ad_storage is denied. analytics_storage is denied.");
    // An empty dictionary is described as granted, because only an explicit denial counts as
    // denied here.
    Util::setConsentSettings(Dictionary{});
    EXPECT_EQ(Util::description(), "ad_storage is granted. analytics_storage is granted.");
}

TEST_F(ConsentSettingsUtilTest, WithdrawnConsent) {
    struct Case {
        std::optional<Dictionary> current;
        std::optional<Value> previous;
        bool withdrawn;
    };
    const Dictionary granted{{"ad_storage", "granted"}, {"analytics_storage", "granted"}};
    const Dictionary adDenied{{"ad_storage", "denied"}, {"analytics_storage", "granted"}};
    // Consent counts as withdrawn when something is denied now that was not denied before. A
    // missing or empty previous value counts as not denied, while one of the wrong type, such as a
    // string, gives false. With no current settings there is nothing to withdraw.
    const Case cases[] = {
        {std::nullopt, Value(granted), false},
        {adDenied, Value(adDenied), false},
        {adDenied, Value(granted), true},
        {adDenied, std::nullopt, true},
        {adDenied, Value(), true},
        {adDenied, Value("not a dictionary"), false},
        {granted, Value(adDenied), false},
        {Dictionary{{"analytics_storage", "DENIED"}}, Value(Dictionary{}), true},
    };
    for (const auto& c : cases) {
        Util::setConsentSettings(c.current);
        EXPECT_EQ(Util::didWithdrawPreviousConsent(c.previous), c.withdrawn);
    }
}

TEST_F(ConsentSettingsUtilTest, SignalsAndTheConfigurationSwitches) {
    struct Case {
        std::optional<Dictionary> settings;
        std::optional<std::string> signals;
    };
    // After "G1" comes one character for ad storage and one for analytics storage: 1 for granted,
    // 0 for denied and - for neither. Granted and denied thus give "G110", and "Denied" with the
    // number 1 gives "G10-".
    const Case cases[] = {
        {std::nullopt, "G1--"},
        {Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}, "G110"},
        {Dictionary{{"ad_storage", "Denied"}, {"analytics_storage", Value(1)}}, "G10-"},
    };
    for (const auto& c : cases) {
        Util::setConsentSettings(c.settings);
        EXPECT_EQ(Util::consentSignals(), c.signals);
    }
    const Dictionary denied{{"ad_storage", "denied"}, {"analytics_storage", "denied"}};
    // This switch removes only the signal string; the denial itself still holds.
    configure({{"measurement.api.consent_settings_3p", "0"}});
    Util::setConsentSettings(denied);
    EXPECT_EQ(Util::consentSignals(), std::nullopt);
    EXPECT_TRUE(Util::isAdStorageDenied());

    // This switch turns off consent handling as a whole. The settings from above still say denied,
    // yet neither storage type reports it.
    configure({{"measurement.api.consent_settings", "0"}});
    EXPECT_EQ(Util::consentSignals(), std::nullopt);
    EXPECT_FALSE(Util::isAdStorageDenied());
    EXPECT_FALSE(Util::isAnalyticsStorageDenied());
    // Denied settings against an empty previous dictionary would otherwise count as withdrawn, so
    // false here comes from the switch.
    EXPECT_FALSE(Util::didWithdrawPreviousConsent(Value(Dictionary{})));
}

TEST_F(ConsentSettingsUtilTest, DefaultsFromTheInformationList) {
    // Only the two storage keys are copied. Their values are not checked, so the number 2 passes
    // through unchanged.
    EXPECT_EQ(Util::consentSettingsFromDictionary(
                  {{"ad_storage", "granted"}, {"other", "x"}, {"analytics_storage", Value(2)}}),
              (Dictionary{{"ad_storage", "granted"}, {"analytics_storage", Value(2)}}));
    struct Case {
        Dictionary info;
        Dictionary settings;
    };
    // Booleans and numbers are accepted, so false and 0 both become "denied". The string "NO" is
    // ignored and its key left out, as is a key missing from the list.
    const Case cases[] = {
        {{}, {}},
        {{{"ZEVERA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", Value(false)},
          {"ZEVERA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", Value(true)}},
         {{"ad_storage", "denied"}, {"analytics_storage", "granted"}}},
        {{{"ZEVERA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", Value("NO")},
          {"ZEVERA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", Value(0)}},
         {{"analytics_storage", "denied"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own bundle, App0.app to App2.app, so no case reads the list of an
        // earlier one.
        home.installMainBundle("App" + std::to_string(n++) + ".app", c.info);
        EXPECT_EQ(Util::consentSettingsFromPlist(), c.settings);
    }
}
