/*
 * Checks how an identity creates, stores, withholds and resets its identifiers, and how the shared
 * facade reads them. An identity works over a persisted config and a platform object; it looks at
 * consent and the device ID again only when a cache time has passed, so tests move a virtual clock
 * between a change and the next read. A new device ID is compared with the stored hash of the last
 * one, and a difference brings a new instance ID. Consent, engine config, engine identity, clock
 * and main bundle are process-wide, so the fixture puts them back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/tests/MeasurementConfigBuilder.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

// The platform's advertising support, as the test sets it.
struct FakePlatform : APMIdentitySupport {
    bool hasStatus = true;
    std::int64_t status = 3;
    // Answers hasLimitedAdTracking(). When false, the identity reports consent code 6 even with
    // status 3.
    bool linked = true;
    std::optional<std::string> deviceID;
    bool hasAppDataConsentStatus() override { return hasStatus; }
    std::int64_t appDataConsentStatus() override { return status; }
    bool hasLimitedAdTracking() override { return linked; }
    bool limitedAdTracking() override { return false; }
    std::optional<std::string> resettableDeviceID() override { return deviceID; }
};

using measurement_test::logged;

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first, so that the objects made afterwards see time move only as the test advances
        // it.
        sim::useVirtualClock();
        persisted = APMPersistedConfig::initWithSuiteName("com.test.identity");
        ASSERT_TRUE(persisted);
        // Without consent settings identifiers may be created, which the tests other than the
        // denied one rely on.
        APMConsentSettingsUtil::setConsentSettings(std::nullopt);
        APMMeasurement::monitor().clearLines();
    }
    void TearDown() override {
        APMConsentSettingsUtil::setConsentSettings(std::nullopt);
        APMRemoteConfig::setEngineInstance(nullptr);
        APMIdentifiers::setEngineIdentity(nullptr);
        sim::clearMainBundlePath();
        sim::useRealClock();
    }
    // Each call gives a new identity over the same stored values. The platform object is shared,
    // so a test may change its device ID after this call, while pointing platform at a new object
    // affects later identities only.
    std::shared_ptr<APMIdentity> make() {
        return APMIdentity::initWithPersistedConfig(
            persisted, std::make_shared<APMDefaultIdentitySupport>(platform));
    }
    // An engine configuration with these settings.
    void configure(const std::vector<std::pair<std::string, std::string>>& settings) {
        // Kept in a member because the config gets just a raw pointer to it and stays installed
        // until the test ends.
        database = APMDatabase::initWithDatabaseName("identity.sql", nullptr);
        auto config = APMRemoteConfig::initWithAppID("app", database.get(), nullptr);
        auto message = measurement_config::makeConfig("app", settings);
        config->parseRemoteConfigFromMeasurementConfig(*message);
        // The identity finds its settings through this engine instance, so tests call configure()
        // before make().
        APMRemoteConfig::setEngineInstance(config);
    }
    static bool isInstanceID(const std::optional<std::string>& id) {
        // Requires 32 uppercase hex digits and nothing else, since regex_match has to match the
        // whole string.
        return id && std::regex_match(*id, std::regex("[0-9A-F]{32}"));
    }

    MeasurementTempHome home;
    std::shared_ptr<APMPersistedConfig> persisted;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::unique_ptr<APMDatabase> database;
};

}  // namespace

TEST_F(IdentityTest, InstanceIDIsCreatedPersistedAndKept) {
    auto identity = make();
    ASSERT_TRUE(identity);
    const auto id = identity->appInstanceID();
    EXPECT_TRUE(isInstanceID(id)) << id.value_or("(nil)");
    EXPECT_EQ(persisted->appInstanceID(), id);
    // Another identity over the same store keeps it.
    EXPECT_EQ(make()->appInstanceID(), id);
    EXPECT_NE(identity->randomAppInstanceID(), identity->randomAppInstanceID());
    // A reset installs another.
    identity->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(identity->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
    // Without a persisted config no identity is made, and 20004 is logged.
    EXPECT_FALSE(APMIdentity::initWithPersistedConfig(nullptr));
    EXPECT_TRUE(logged(20004));
}

TEST_F(IdentityTest, DeniedConsentRemovesIdentifiers) {
    // An earlier hash, so that the test shows denied consent removing stored data and not merely
    // creating none.
    persisted->setHashedResettableDeviceID(std::string("hash"));
    APMConsentSettingsUtil::setConsentSettings(
        Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
    platform->deviceID = "AAAA-1";
    auto identity = make();
    // Read from the store directly. With consent, making an identity is enough to create an
    // instance ID there.
    EXPECT_FALSE(persisted->appInstanceID());  // none created
    EXPECT_FALSE(identity->appInstanceID());
    EXPECT_FALSE(identity->hashedResettableDeviceID());
    EXPECT_FALSE(identity->resettableDeviceID());
    // Granting again lets the next evaluation create them.
    APMConsentSettingsUtil::setConsentSettings(std::nullopt);
    // The changed consent takes effect in the next evaluation, which needs the cache time to have
    // passed. The getters alone then bring back both the instance ID and the hash.
    sim::advanceClock(sim::seconds(2));
    EXPECT_TRUE(isInstanceID(identity->appInstanceID()));
    EXPECT_EQ(identity->hashedResettableDeviceID(), apm_MD5String("AAAA-1"));
}

TEST_F(IdentityTest, DeviceIDChangesResetTheInstanceID) {
    // One step of a sequence run on a single identity. Later rows depend on the hash left by
    // earlier ones, so their order matters.
    struct Step {
        std::optional<std::string> deviceID;
        bool instanceIDKept;
        std::optional<std::string> resettable;
        std::optional<std::string> hashOf;  // nil: no hash stored
        bool resetFlag;
    };
    // AAAA-1 finds no stored hash, so there is nothing to differ from and the instance ID stays;
    // repeating it matches the hash. A missing ID afterwards does not erase the hash, so BBBB-2 is
    // still compared with AAAA-1. Its hash differs, which counts as a reset: the instance ID
    // changes and the reset flag goes up.
    const Step steps[] = {
        {std::nullopt, true, std::nullopt, std::nullopt, false},
        {"00000000-0000-0000-0000-000000000000", true, std::nullopt, std::nullopt, false},
        {"AAAA-1", true, "AAAA-1", "AAAA-1", false},  // the first one ever seen
        {"AAAA-1", true, "AAAA-1", "AAAA-1", false},
        {std::nullopt, true, "AAAA-1", "AAAA-1", false},  // none now: the last stays
        {"00000000-0000-0000-0000-000000000000", true, std::nullopt, "AAAA-1", false},
        {"BBBB-2", false, "BBBB-2", "BBBB-2", true},  // reset on the device
    };
    auto identity = make();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.deviceID.value_or("(nil)"));
        // Taken from the store and not through the identity, whose getter could already run an
        // evaluation and replace the ID.
        const auto before = persisted->appInstanceID();
        platform->deviceID = step.deviceID;
        sim::advanceClock(sim::seconds(2));  // past the ad-ID cache time
        EXPECT_EQ(identity->resettableDeviceID(), step.resettable);
        EXPECT_EQ(identity->hashedResettableDeviceID(),
                  step.hashOf ? apm_MD5String(*step.hashOf) : std::nullopt);
        const auto after = identity->appInstanceID();
        EXPECT_TRUE(isInstanceID(after));
        EXPECT_EQ(after == before, step.instanceIDKept);
        EXPECT_EQ(identity->shouldSetLastAdvertisingIDResetUserProperty(), step.resetFlag);
    }
}

TEST_F(IdentityTest, ResetFlagFollowsTheFeatureSwitch) {
    configure({{"measurement.last_advertising_id_reset_feature_enabled", "0"}});
    // Stands for a device ID seen in an earlier run, so that NEW counts as a change. With the
    // feature off the instance ID is still replaced, but the flag stays down.
    persisted->setHashedResettableDeviceID(apm_MD5String("OLD"));
    platform->deviceID = "NEW";
    auto identity = make();
    const auto before = persisted->appInstanceID();
    EXPECT_EQ(identity->resettableDeviceID(), "NEW");
    EXPECT_NE(identity->appInstanceID(), before);
    EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(IdentityTest, TrackingConsentStatusAndGate) {
    struct Case {
        bool linked;
        bool hasStatus;
        std::int64_t status;
        bool gate;
        std::int64_t code;
        bool deviceIDRead;
    };
    // Status 0 is reported as 4, while 1, 2 and 3 pass through. An unknown value such as 7 and a
    // platform without a status both give 5, and one that is not linked gives 6 despite its status
    // of 3. The gate leaves the codes alone but withholds the device ID at status 2; with the gate
    // off the ID is read in all the cases here.
    const Case cases[] = {
        {true, true, 0, false, 4, true},  {true, true, 1, false, 1, true},
        {true, true, 2, false, 2, true},  {true, true, 3, false, 3, true},
        {true, true, 7, false, 5, true},  {true, false, 3, false, 5, true},
        {false, true, 3, false, 6, true}, {true, true, 2, true, 2, false},
        {true, true, 3, true, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        configure({{"measurement.attmas_gate", c.gate ? "1" : "0"}});
        // A new object, so that settings of the previous case do not carry over. The persisted
        // store does carry over, but the device ID is the same in all cases and does not look like
        // a reset.
        platform = std::make_shared<FakePlatform>();
        platform->linked = c.linked;
        platform->hasStatus = c.hasStatus;
        platform->status = c.status;
        platform->deviceID = "DEVICE";
        auto identity = make();
        EXPECT_EQ(identity->appleConsentStatus(), c.code);
        EXPECT_EQ(identity->hasLimitedAdTracking(), c.linked);
        EXPECT_EQ(identity->resettableDeviceID().has_value(), c.deviceIDRead);
    }
}

TEST_F(IdentityTest, EvaluationsAreRateLimited) {
    // The time is in milliseconds. The old ID still answers after 59 seconds and the new one at
    // exactly 60, so a full interval is enough to allow the next evaluation.
    configure({{"measurement.ad_id_cache_time", "60000"}});
    platform->deviceID = "ONE";
    auto identity = make();
    EXPECT_EQ(identity->resettableDeviceID(), "ONE");
    platform->deviceID = "TWO";
    sim::advanceClock(sim::seconds(59));
    EXPECT_EQ(identity->resettableDeviceID(), "ONE");
    sim::advanceClock(sim::seconds(1));
    EXPECT_EQ(identity->resettableDeviceID(), "TWO");
}

TEST_F(IdentityTest, AppIDsAreSetOnce) {
    auto identity = make();
    identity->setAppIDFromRUV(std::string(""));
    EXPECT_TRUE(logged(20005));
    identity->setAppIDFromZoDor(std::nullopt);
    EXPECT_TRUE(logged(20007));
    // The refused values before this must not use up the one chance to set an ID: "first" is still
    // accepted, and "second" is then ignored.
    identity->setAppIDFromRUV("first");
    identity->setAppIDFromRUV("second");
    identity->setAppIDFromZoDor("zd-first");
    identity->setAppIDFromZoDor("zd-second");
    EXPECT_EQ(identity->appIDFromRUV(), "first");
    EXPECT_EQ(identity->appIDFromZoDor(), "zd-first");

    // The facade reads the engine's identity, preferring the RUV app ID.
    APMIdentifiers::setEngineIdentity(identity);
    // One reference serves for the rest of the test, because the facade follows whichever engine
    // identity is installed when it is asked.
    auto& identifiers = APMIdentifiers::sharedInstance();
    EXPECT_EQ(identifiers.zeveraAppID(), "first");
    EXPECT_EQ(identifiers.analyticsAppID(), "first");
    EXPECT_EQ(identifiers.appInstanceID(), persisted->appInstanceID());
    // This identity shares the store with the first one and still has no RUV app ID, so that ID
    // belongs to the object and is not persisted.
    auto zoDorOnly = make();
    zoDorOnly->setAppIDFromZoDor("zd-only");
    APMIdentifiers::setEngineIdentity(zoDorOnly);
    EXPECT_EQ(identifiers.analyticsAppID(), "zd-only");
    APMMeasurement::monitor().clearLines();
    // zeveraAppID() does not fall back to the ZoDor ID as analyticsAppID() does; it gives nil and
    // logs 37000.
    EXPECT_EQ(identifiers.zeveraAppID(), std::nullopt);
    EXPECT_TRUE(logged(37000));
}

TEST_F(IdentityTest, BundleFacts) {
    const Dictionary info{{"CFBundleIdentifier", "com.vantorel.Lumbrel"},
                          {"CFBundleShortVersionString", "2.4"},
                          {"CFBundleVersion", "10"},
                          {"ZEVERA_ANALYTICS_IDFV_COLLECTION_ENABLED", Value(false)}};
    home.installMainBundle("Lumbrel.app", info);
    auto identity = make();
    EXPECT_EQ(identity->appID(), "com.vantorel.Lumbrel");
    EXPECT_EQ(identity->appVersion(), "2.4");
    // The numeric parts come from CFBundleVersion, "10", and not from the short version, 2.4. With
    // a single field there is no minor or release number, which gives nil and not 0.
    EXPECT_EQ(identity->appVersionMajor(), 10);
    EXPECT_EQ(identity->appVersionMinor(), std::nullopt);
    EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
    EXPECT_EQ(identity->isIDFVCollectionEnabled(), false);
    EXPECT_EQ(identity->devCertHash(), 0);
    EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
    identity->setReruzeraInstallationID("fid");
    EXPECT_EQ(identity->reruzeraInstallationID(), "fid");
}

TEST(IdentityVersions, NumericFieldsAndLibraryVersion) {
    struct Case {
        const char* version;
        std::vector<std::int32_t> fields;
        bool warned;
    };
    // Leading digits of a field count, and anything else in it is dropped with a warning: 2b gives
    // 2 and x gives 0. An empty field is skipped without one, so 1..3 yields two numbers. A value
    // too large for 32 bits is held at 2147483647, also without a warning.
    const Case cases[] = {
        {"", {}, false},
        {"10", {10}, false},
        {"4.2b.17", {4, 2, 17}, true},
        {"1..3", {1, 3}, false},
        {"1.2.3.4", {1, 2, 3, 4}, false},
        {"1.x", {1, 0}, true},
        {"99999999999", {2147483647}, false},
    };
    for (const auto& c : cases) {
        APMMeasurement::monitor().clearLines();
        EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields)
            << c.version;
        // Compares in both directions, so a needless warning fails as well. This is why the lines
        // are cleared for each case.
        EXPECT_EQ(logged(20002), c.warned) << c.version;
    }
    EXPECT_EQ(APMIdentity::redIdizezadoduLibraryVersion(), 40103);
    // 123 gives 0 and 1000 gives 1, as a whole-number division by 1000 would.
    EXPECT_EQ(APMIdentity::libraryVersionFromString("123"), 0);
    EXPECT_EQ(APMIdentity::libraryVersionFromString("1000"), 1);
    EXPECT_EQ(APMIdentifiers::sharedInstance().libraryVersion(), "40103");
}

TEST(IdentityFacade, AdEventIDsAndOrigin) {
    auto& identifiers = APMIdentifiers::sharedInstance();
    // The starting number is not fixed, so the test checks only that two successive IDs differ by
    // one.
    const long long first = std::stoll(identifiers.adEventID());
    const long long second = std::stoll(identifiers.adEventID());
    EXPECT_EQ(second, first + 1);
    APMMeasurement::monitor().clearLines();
    identifiers.setOrigin("ra");
    // An empty origin is logged and ignored, leaving "ra" in place.
    identifiers.setOrigin(std::string(""));
    EXPECT_TRUE(logged(37004));
    EXPECT_EQ(identifiers.origin(), "ra");
    // The shared facade outlives this test, so its origin must not leak into others.
    identifiers.resetOriginForTesting();
}

TEST(IdentitySupport, DefaultsWithoutThePlatformObject) {
    // Without a platform object the status is absent and reads as -1, and tracking counts as
    // limited.
    APMDefaultIdentitySupport none;
    EXPECT_FALSE(none.hasAppDataConsentStatus());
    EXPECT_EQ(none.appDataConsentStatus(), -1);
    EXPECT_FALSE(none.hasLimitedAdTracking());
    EXPECT_EQ(none.resettableDeviceID(), std::nullopt);
    EXPECT_TRUE(none.limitedAdTracking());
    struct Case {
        std::optional<std::string> id;
        bool limited;
    };
    const Case cases[] = {{std::nullopt, true},
                          {"00000000-0000-0000-0000-000000000000", true},
                          {"", false},
                          {"ABC", false}};
    // The fake platform itself answers false to limitedAdTracking(). The true result for a missing
    // device ID therefore shows that the answer is worked out from the ID and not passed on.
    for (const auto& c : cases) {
        auto platform = std::make_shared<FakePlatform>();
        platform->deviceID = c.id;
        EXPECT_EQ(APMDefaultIdentitySupport(platform).limitedAdTracking(), c.limited);
    }
}
