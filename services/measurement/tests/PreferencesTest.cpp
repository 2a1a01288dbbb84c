/*
 * Tests three ways of keeping measurement settings on a device: the user defaults wrapper, the
 * keychain wrapper, and the service list read from the main bundle. The parameterized fixture runs
 * its tests once through CFPreferences and once without it, so the two access modes must give the
 * same answers. Both fixtures hold a temporary home, and the defaults fixture also captures the
 * log, because a refused write is visible only there. The bundle path is process-wide and has to
 * be cleared again after use.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/keychain/SecItem.h"
#include "platform/keychain/SecItemTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMInfoPlistFileUtil.h"
#include "services/measurement/APMKeychainWrapper.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

class PreferencesTest : public ::testing::TestWithParam<bool> {
  protected:
    // The members are built before SetUp runs, so the home and the capture are already in place
    // when the logger is reset.
    void SetUp() override { sim::resetZVULoggerForTesting(); }
    // The flush comes first so that messages still waiting in the logger reach the capture before
    // it is searched.
    bool logged(const std::string& fragment) {
        sim::flushZVULogger();
        return capture.containsSubstring(fragment);
    }
    // Declared before the capture, so it is built first and destroyed last.
    MeasurementTempHome home;
    sim::LogCapture capture;
};

// No setter has run on the object here, so this pins the initial state. The parameterized tests
// choose the mode explicitly on their own instances.
TEST(PreferencesDefaultsTest, CorePreferencesAreTheDefault) {
    EXPECT_TRUE(APMUserDefaults::userPreferenceEnabled());
    EXPECT_TRUE(APMUserDefaults("s").useCFPreferencesLibrary());
}

TEST_P(PreferencesTest, StoresEveryKindAndAnswersTypedViews) {
    APMUserDefaults defaults("com.test.measurement");
    defaults.setUseCFPreferencesLibrary(GetParam());
    const Value values[] = {Value("text"),
                            Value(42),
                            Value(2.5),
                            Value(true),
                            Value(Array{Value(1)}),
                            Value(Dictionary{{"a", 1}}),
                            Value(Date{12.0}),
                            Value(Data{1, 2, 3})};
    // One key serves the whole list, so from the second value on each write must also replace a
    // value of a different kind, such as 42 over "text".
    for (const auto& value : values) {
        defaults.setObject(value, "k");
        EXPECT_EQ(defaults.objectForKey("k"), value) << value.description();
    }
    defaults.setInteger(7, "i");
    defaults.setDouble(1.5, "d");
    defaults.setBool(true, "b");
    defaults.setObject(Value("x"), "s");
    EXPECT_EQ(defaults.integerForKey("i"), 7);
    EXPECT_EQ(defaults.doubleForKey("d"), 1.5);
    // 1.5 is exact in both float and double, so plain equality is enough here.
    EXPECT_EQ(defaults.floatForKey("d"), 1.5f);
    EXPECT_TRUE(defaults.boolForKey("b"));
    EXPECT_EQ(defaults.stringForKey("s"), "x");
    // Wrong kinds and missing keys.
    EXPECT_EQ(defaults.integerForKey("s"), 0);
    // There is no conversion between kinds: the stored 7 does not become "7". The integer getter
    // falls back to 0, while getters with an optional result answer nothing.
    EXPECT_EQ(defaults.stringForKey("i"), std::nullopt);
    EXPECT_EQ(defaults.arrayForKey("s"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryForKey("missing"), std::nullopt);

    // Seen by the other access road too, and on disk.
    EXPECT_EQ(CFPreferencesCopyAppValue("s", "com.test.measurement"), Value("x"));
    defaults.removeObjectForKey("s");
    EXPECT_EQ(defaults.objectForKey("s"), std::nullopt);
    // Storing no value is a second way to remove a key and must leave the same state as
    // removeObjectForKey.
    defaults.setObject(std::nullopt, "i");
    EXPECT_EQ(defaults.objectForKey("i"), std::nullopt);

    // "d" and "b" were written above and not removed since, so their absence can only come from
    // this call.
    defaults.clearAllData();
    EXPECT_EQ(defaults.objectForKey("d"), std::nullopt);
    EXPECT_EQ(defaults.objectForKey("b"), std::nullopt);
}

TEST_P(PreferencesTest, EmptyKeysAreRefusedAndLogged) {
    APMUserDefaults defaults("com.test.measurement");
    defaults.setUseCFPreferencesLibrary(GetParam());
    // The setter returns nothing, so the refusal shows only in the missing value and in the log.
    defaults.setObject(Value(1), "");
    EXPECT_EQ(defaults.objectForKey(""), std::nullopt);
    // The code and the prefix are part of the searched text, so changing either in the wrapper
    // breaks this test.
    EXPECT_TRUE(
        logged("[<RedIdizezadodu>][I-ACS041002] Cannot set object for invalid user default key."));
    EXPECT_TRUE(
        logged("[<RedIdizezadodu>][I-ACS041001] Cannot get object for invalid user default key."));
}

TEST_P(PreferencesTest, SynchronizeExcludesSuiteFileFromBackupOnce) {
    APMUserDefaults defaults("com.test.measurement");
    defaults.setUseCFPreferencesLibrary(GetParam());
    // Synchronizing succeeds even before a file exists; there is just nothing to mark yet.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_FALSE(defaults.isPreferenceFileExcluded());  // no file yet
    // This first write gives the suite a file, which the next synchronize can then mark as
    // excluded.
    defaults.setObject(Value(1), "k");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_TRUE(defaults.isPreferenceFileExcluded());
    // Asks the file itself, so the object's own answer is not the sole evidence.
    EXPECT_TRUE(APMIsExcludedFromBackup(APMPreferencesPlistPath("com.test.measurement")));
    EXPECT_TRUE(APMUserDefaults::standardUserDefaults()->isPreferenceFileExcluded());
}

// Bool() yields false and true, so every TEST_P above runs twice.
INSTANTIATE_TEST_SUITE_P(BothRoads, PreferencesTest, ::testing::Bool());

// The test expects an item count of 0 after a refused write, so it relies on a keychain that
// starts out empty.
class KeychainWrapperTest : public ::testing::Test {
  protected:
    MeasurementTempHome home;
};

TEST_F(KeychainWrapperTest, UpsertReadUpdateDelete) {
    EXPECT_EQ(APMKeychainWrapper::searchDirectoryForIdentifier("", "app"), std::nullopt);
    EXPECT_EQ(APMKeychainWrapper::searchDirectoryForIdentifier("_pfo", ""), std::nullopt);
    // An empty value is refused like an empty identifier or service, and the count below shows
    // that no item was left behind.
    EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("", "_pfo", "app"));
    EXPECT_EQ(sim::Keychain::itemCount(), 0);
    EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", "app"));

    EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", "app"));
    // The second write to the same pair must update, not add, so the count stays 1. The value is
    // one four-byte UTF-8 character, which shows that non-ASCII bytes come back unchanged.
    EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("\xF0\x9F\x98\x80", "_pfo", "app"));
    EXPECT_EQ(sim::Keychain::itemCount(), 1);
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "app"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "other"), std::nullopt);
    EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", "app"));

    Value attributes;
    auto query = *APMKeychainWrapper::searchDirectoryForIdentifier("_pfo", "app");
    // Reuses the wrapper's own query but asks for the item's attributes, to see which
    // accessibility class the upsert gave it.
    query.set(kSecReturnAttributes, true);
    ASSERT_EQ(SecItemCopyMatching(query, &attributes), errSecSuccess);
    EXPECT_EQ(attributes[kSecAttrAccessible], Value(kAPMKeychainAccessibleAlwaysThisDeviceOnly));

    APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "app");
    EXPECT_EQ(APMKeychainWrapper::keychainDataWithIdentifier("_pfo", "app"), std::nullopt);
}

TEST(ServiceListTest, ReadsListFromMainBundleAndKnowsReservedNames) {
    MeasurementTempHome home;
    auto bundle = home.path() / "Test.app";
    // The directories must exist before the property list can be written into them.
    fs::create_directories(bundle / "Contents/Resources");
    auto bytes = PropertyListSerialization::dataWithPropertyList(
        Value(Dictionary{{"APP_ID", "1:2:mac:3"}}), PropertyListFormat::XML);
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(
        bundle / "Contents/Resources/ZeveraService-Info.plist", *bytes));
    // Set only once the list is on disk. The path is process-wide, so it is cleared below to keep
    // later tests from reading this bundle.
    sim::setMainBundlePath(bundle.string());
    EXPECT_EQ(APMInfoPlistFileUtil::dictionaryFromZeveraServiceInfoPlist(),
              (Dictionary{{"APP_ID", "1:2:mac:3"}}));
    sim::clearMainBundlePath();

    // The size check makes an added or dropped reserved name fail here, even though just two
    // entries are compared.
    const auto& names = APMReservedUserAttributeNameMap();
    EXPECT_EQ(names.size(), 10u);
    EXPECT_EQ(names.at("user_id"), "_id");
    EXPECT_EQ(names.at("za_session_number"), "_sno");
}

}  // namespace
