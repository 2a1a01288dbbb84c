/*
 * Checks decimal parsing, random integers, locale and time zone probes, install-source detection
 * and compatibility helpers against inputs with fixed expected results. Refusals are observed
 * through the shared monitor: its lines are cleared, the call is made, and a numeric message code
 * is looked up. Much of the state touched here belongs to the whole process, namely the monitor,
 * host model, main bundle path, environment variables and runtime classes, so the order of
 * setting, reading and restoring matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAEU.h"
#include "services/measurement/APMDecimalNumber.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMNumericUtil.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

namespace fs = std::filesystem;

using measurement_test::logged;

// A main bundle of its own under the test's home.
class BundleFixture : public ::testing::Test {
  protected:
    // The main bundle path outlives a test, so it is cleared here. GoogleTest calls this before
    // the fixture's members are destroyed, so the path is gone before the home that holds the
    // bundle.
    void TearDown() override { sim::clearMainBundlePath(); }
    fs::path makeBundle(const std::string& name, const Dictionary& info) {
        return home.installMainBundle(name, info);
    }
    MeasurementTempHome home;
};

}  // namespace

TEST(DecimalNumbers, WhichTextsAreDecimal) {
    struct Case {
        const char* text;
        bool decimal;
    };
    // The accepted form is an optional single sign, then digits with at most one dot and at least
    // one digit on either side of it. So "5." and ".5" pass while "." and "-" fail; exponents,
    // blanks and hex are refused.
    const Case cases[] = {
        {"5", true},    {"5.", true}, {".5", true},   {"-.25", true},   {"+007", true},
        {"1.50", true}, {"", false},  {"1e5", false}, {"1.2.3", false}, {" 5", false},
        {"5 ", false},  {"-", false}, {".", false},   {"+-1", false},   {"0x10", false},
        {"١", false},  // digits of other scripts are not decimal digits here
    };
    for (const auto& c : cases) EXPECT_EQ(APMIsDecimalNumberString(c.text), c.decimal) << c.text;
}

TEST(DecimalNumbers, ParsingKeepsEveryDigit) {
    struct Case {
        const char* text;
        std::optional<std::string> canonical;  // nil: refused
        long long code;                        // the refusal's code
    };
    // The canonical text drops a plus sign, leading zeros, trailing zeros of the fraction and the
    // sign of zero, but keeps the zeros of "100". Precision is not rounded away: 34 digits come
    // back intact, while 38 digits, before or after the dot, are refused with 26003. Malformed
    // text gives 26001.
    const Case cases[] = {
        {"1.50", "1.5", 0},
        {"007", "7", 0},
        {"-.25", "-0.25", 0},
        {".5", "0.5", 0},
        {"+.5", "0.5", 0},
        {"5.", "5", 0},
        {"0.000", "0", 0},
        {"-0", "0", 0},
        {"100", "100", 0},
        {"1234567890123456789012345678901234", "1234567890123456789012345678901234", 0},
        {"12345678901234567890123456789012345678", std::nullopt, 26003},
        {"0.12345678901234567890123456789012345678", std::nullopt, 26003},
        {"1e5", std::nullopt, 26001},
        {"", std::nullopt, 26001},
        {"abc", std::nullopt, 26001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Neighbouring rows expect the same code, 26001 three times in a row, so a line left from
        // the previous row could hide a missing one.
        APMMeasurement::monitor().clearLines();
        const auto number = APMDecimalNumberFromString(c.text);
        EXPECT_EQ(number.has_value(), c.canonical.has_value());
        // Both sides are tested so that a mismatch in presence is reported above without
        // dereferencing an empty optional here.
        if (number && c.canonical) {
            EXPECT_EQ(number->stringValue(), *c.canonical);
        }
        EXPECT_TRUE(c.code == 0 || logged(c.code));
    }
}

TEST(DecimalNumbers, MagnitudesBeyondTheRangeAreNoNumbers) {
    // This is 10 to the power 7000, with a single significant digit, so the range code 26002 is
    // expected and not the precision code 26003. It is spelled out because
    // APMDecimalNumberFromString refuses exponent notation with 26001.
    const std::string huge = "1" + std::string(7000, '0');
    for (const std::string& text : {huge, "-" + huge, std::string("1e7000")}) {
        EXPECT_TRUE(APMDecimalNumber::fromString(text).isNaN());
        EXPECT_EQ(APMDecimalNumber::fromString(text).stringValue(), "NaN");
    }
    APMMeasurement::monitor().clearLines();
    EXPECT_FALSE(APMDecimalNumberFromString(huge));
    EXPECT_TRUE(logged(26002));
    // The explicit length keeps the NUL byte in the string. Built from the literal alone, the
    // string would end at "5" and be a valid number.
    EXPECT_TRUE(APMDecimalNumber::fromString(std::string("5\0", 2)).isNaN());
}

TEST(DecimalNumbers, ArithmeticViews) {
    const auto a = APMDecimalNumber::fromString("600000");
    EXPECT_EQ(a.int64Value(), 600000);
    // The fraction is cut off toward zero; rounding down would give -3.
    EXPECT_EQ(APMDecimalNumber::fromString("-2.9").int64Value(), -2);
    // Nearly 10^20 is above the 64-bit maximum of about 9.2 * 10^18, so the result is empty
    // instead of clamped or wrapped. NaN gives the same empty result.
    EXPECT_EQ(APMDecimalNumber::fromString("99999999999999999999").int64Value(), std::nullopt);
    EXPECT_EQ(APMDecimalNumber::notANumber().int64Value(), std::nullopt);
    EXPECT_EQ(APMDecimalNumber::fromString("0.5").doubleValue(), 0.5);
    // The double nearest to 0.1 is not exactly a tenth; the short decimal text is expected, not
    // the long binary expansion.
    EXPECT_EQ(APMDecimalNumber::fromDouble(0.1).stringValue(), "0.1");
    EXPECT_EQ(APMDecimalNumber::fromDouble(86400).stringValue(), "86400");
    // The smallest value is written as a subtraction because 9223372036854775808 does not fit a
    // long long literal before the minus is applied.
    EXPECT_EQ(APMDecimalNumber::fromInt64(-9223372036854775807LL - 1).stringValue(),
              "-9223372036854775808");
    struct Case {
        const char* left;
        const char* right;
        std::optional<int> order;
    };
    // The order is -1, 0 or 1 for left against right, and empty when NaN takes part. The last pair
    // differs by 1 at 10^20, where neighbouring doubles are 16384 apart, so a comparison through
    // double would call them equal.
    const Case cases[] = {
        {"1", "1.000", 0},
        {"0.1", "0.2", -1},
        {"-5", "-6", 1},
        {"NaN", "1", std::nullopt},
        {"100000000000000000001", "100000000000000000000", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            APMDecimalNumber::fromString(c.left).compare(APMDecimalNumber::fromString(c.right)),
            c.order)
            << c.left << " " << c.right;
    }
}

TEST(NumericUtil, RandomIntegersAndFailure) {
    // Every byte gets the same value, so the expected integer does not depend on the machine's
    // byte order.
    const auto fixed = [](void* buffer, std::size_t size) {
        std::memset(buffer, 0x01, size);
        return true;
    };
    EXPECT_EQ(APMNumericUtil::randomInt64(fixed), 0x0101010101010101LL);
    APMMeasurement::monitor().clearLines();
    // The source reports failure through its return value and leaves the reason in errno. The
    // result is then 0, and the text for EIO must arrive as the only context of the logged line.
    const auto failing = [](void*, std::size_t) {
        errno = EIO;
        return false;
    };
    EXPECT_EQ(APMNumericUtil::randomInt64(failing), 0);
    const auto lines = APMMeasurement::monitor().lines();
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_EQ(lines[0].messageCode, 26004);
    EXPECT_EQ(lines[0].contexts, std::vector<Value>{Value(std::strerror(EIO))});
    EXPECT_NE(APMNumericUtil::randomInt64(), APMNumericUtil::randomInt64());
}

TEST(EnvironmentInfo, LanguagesAndTimeZones) {
    struct LanguageCase {
        const char* locale;
        std::optional<std::string> language;
    };
    // The codeset after the dot and the modifier after the at sign are dropped, the underscore
    // becomes a hyphen and letters are lowered: "sr_RS@latin" gives "sr-rs". The names "C",
    // "POSIX" and an empty one carry no language.
    const LanguageCase languages[] = {
        {"en_US.UTF-8", "en-us"}, {"de_CH", "de-ch"},  {"fr", "fr"},
        {"sr_RS@latin", "sr-rs"}, {"C", std::nullopt}, {"POSIX", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : languages) {
        EXPECT_EQ(APMEnvironmentInfo::languageFromLocaleName(c.locale), c.language) << c.locale;
    }
    struct ZoneCase {
        const char* zone;
        std::optional<int> minutes;
    };
    // The sign covers hours and minutes together: -(3 * 60 + 30) is -210. An unknown zone is
    // empty, which keeps it apart from GMT's real offset of 0.
    const ZoneCase zones[] = {
        {"GMT+05:30", 330},
        {"GMT-03:30", -210},
        {"GMT", 0},
        {"Nowhere/Else", std::nullopt},
    };
    for (const auto& c : zones) {
        EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes(c.zone, 1704067200.0), c.minutes)
            << c.zone;
    }
    // Summer time counts: Paris is two hours ahead in July.
    EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes("Europe/Paris", 1720000000.0), 120);
}

TEST(EnvironmentInfo, DeviceModelIsProbedOnce) {
    // The first model read from this shared object sticks, so the test needs to be the first in
    // its process to ask for it.
    auto& info = APMEnvironmentInfo::sharedInstance();
    sim::setHostModel("Mac14,2");
    EXPECT_EQ(info.deviceModel(), "Mac14,2");
    sim::setHostModel("Other1,1");
    EXPECT_EQ(info.deviceModel(), "Mac14,2");
    sim::clearHostModel();
    EXPECT_EQ(&info, &APMEnvironmentInfo::sharedInstance());
}

// A missing language cannot come back within a run: it is said once, not
// once per event.
TEST(EnvironmentInfo, MissingLanguageIsLoggedOnce) {
    // All four variables are overridden, since any one left alone could still supply a language.
    // "C.UTF-8" without its codeset is "C", which names none.
    const char* const variables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // Values are copied because setenv may invalidate the pointer from getenv. An empty optional
    // records a variable that was unset, so that it is unset again at the end and not left as an
    // empty string.
    std::vector<std::optional<std::string>> saved;
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        ::setenv(variable, "C.UTF-8", 1);
    }
    // A separate object is used because the shared one may already have been asked for its
    // language elsewhere in the process.
    APMEnvironmentInfo info;
    APMMeasurement::monitor().clearLines();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(info.userDefaultLanguage(), std::nullopt);
    int logged = 0;
    for (const auto& line : APMMeasurement::monitor().lines()) logged += line.messageCode == 14001;
    EXPECT_EQ(logged, 1);
    // The checks above are non-fatal, so this restore also runs when one of them fails.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) {
            ::setenv(variables[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(variables[i]);
        }
    }
}

TEST_F(BundleFixture, InstallKinds) {
    struct Case {
        const char* name;
        Dictionary info;
        bool sandboxReceipt;
        bool scInfo;
        bool provision;
        bool encrypted;
        std::optional<std::string> receiptName;  // nil: no receipt location
        bool fromAppStore;
    };
    // An app counts as store-installed when it is encrypted or has SC_Info, unless a provisioning
    // file or a sandbox receipt speaks against it. With the receipt check switched off by a
    // boolean false, the sandbox receipt is ignored and the encrypted app counts again. The string
    // "NO" does not switch it off.
    const Case cases[] = {
        {"Plain.app", {}, false, false, false, false, "receipt", false},
        {"Encrypted.app", {}, false, false, false, true, "receipt", true},
        {"Provisioned.app", {}, false, false, true, true, "receipt", false},
        {"SCInfo.app", {}, false, true, false, false, "receipt", true},
        {"Sandbox.app", {}, true, true, false, true, "sandboxReceipt", false},
        {"Unchecked.app",
         {{"ReruzeraAppStoreReceiptURLCheckEnabled", Value(false)}},
         true,
         false,
         false,
         true,
         std::nullopt,
         true},
        {"StringSwitch.app",
         {{"ReruzeraAppStoreReceiptURLCheckEnabled", Value("NO")}},
         true,
         false,
         false,
         true,
         "sandboxReceipt",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = makeBundle(c.name, c.info);
        fs::create_directories(bundle / "Contents/_MASReceipt");
        // Only the sandbox receipt is written to disk; the other rows expect the name "receipt"
        // though this loop creates no such file. The temporary stream closes at the end of the
        // statement, so the content is there before the probes run.
        if (c.sandboxReceipt) std::ofstream(bundle / "Contents/_MASReceipt/sandboxReceipt") << "r";
        if (c.scInfo) fs::create_directories(bundle / "SC_Info");
        // An ofstream creates no directories, so Contents/Resources has to exist once makeBundle
        // returns.
        if (c.provision)
            std::ofstream(bundle / "Contents/Resources/embedded.mobileprovision") << "p";
        const auto url = APMAEU::appStoreRURL();
        EXPECT_EQ(url.has_value(), c.receiptName.has_value());
        if (url && c.receiptName) {
            EXPECT_EQ(fs::path(*url).filename(), *c.receiptName);
        }
        EXPECT_EQ(APMAEU::isASRS(), c.receiptName == std::optional<std::string>("sandboxReceipt"));
        EXPECT_EQ(APMAEU::isFAS(c.encrypted), c.fromAppStore);
        EXPECT_FALSE(APMAEU::isAEX());
    }
    makeBundle("Share.appex", {});
    EXPECT_TRUE(APMAEU::isAEX());
}

TEST(EnvironmentHelpers, DeepLinkNotificationAndOlderLibrary) {
    MeasurementTempHome home;
    APMUserDefaults defaults("com.test.deeplink");
    defaults.setObject(Value("app://x"), "/zevera/measurement/deep_link");
    defaults.setObject(Value(1.5), "/zevera/measurement/deep_link_timestamp_seconds");
    // This key shares the prefix of the two removed ones and must survive, so removal goes by
    // exact key.
    defaults.setObject(Value(1), "/zevera/measurement/other");
    APMRemoveStoredDeepLink(defaults);
    EXPECT_FALSE(defaults.objectForKey("/zevera/measurement/deep_link"));
    EXPECT_FALSE(defaults.objectForKey("/zevera/measurement/deep_link_timestamp_seconds"));
    EXPECT_TRUE(defaults.objectForKey("/zevera/measurement/other"));
    EXPECT_STREQ(APMApplicationDidBecomeActiveNotificationName(),
                 "NSApplicationDidBecomeActiveNotification");
    EXPECT_EQ(APMAppDelegateInterceptor::sharedInstance(),
              APMAppDelegateInterceptor::sharedInstance());

    // The next check needs the class to be absent, which holds only once per process. The skip
    // stands here so that the checks above still run on a repeat.
    if (NSClassFromString("DEVAzizoduvura"))
        GTEST_SKIP() << "a registered class stays for the process: run this test in a process of "
                        "its own";
    EXPECT_FALSE(APMBackwardCompatibilityUtil::disableDEVAzizoduvura());
    // An older library whose shared instance is switched off.
    static bool enabled = true;
    // Static, like the flag above, because the registered class keeps its method blocks after this
    // test returns, and they would otherwise refer to dead locals.
    static std::shared_ptr<RuntimeObject> shared;
    Class cls = objc_allocateClassPair(nullptr, "DEVAzizoduvura", 0);
    class_addMethod(cls, "setIsEnabled:",
                    imp_implementationWithBlock([](RuntimeObject&, bool on) { enabled = on; }),
                    "v@:B");
    // Adding to the class of the class makes this a class method, while the setter above is an
    // instance method.
    class_addMethod(object_getClass(cls), "sharedInstance",
                    imp_implementationWithBlock([](RuntimeObject&) -> id { return shared; }),
                    "@@:");
    objc_registerClassPair(cls);
    EXPECT_FALSE(APMBackwardCompatibilityUtil::disableDEVAzizoduvura());  // no instance yet
    EXPECT_TRUE(enabled);
    // With an instance available, the helper reaches the setter, turns the flag off and reports
    // true.
    shared = std::make_shared<RuntimeObject>(cls);
    EXPECT_TRUE(APMBackwardCompatibilityUtil::disableDEVAzizoduvura());
    EXPECT_FALSE(enabled);
}
