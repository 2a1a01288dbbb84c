/*
 * Checks what the utility reports about the system version, device model, executable encryption,
 * Swift runtime and App Store receipt. Most tests put a simulated value in place of the host's,
 * ask the utility and then remove the value, so that later tests do not inherit it.
 */
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/system/SysctlTesting.h"
#include "services/util/ZVUAppEnvironmentUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Sysctl.h"
#include "platform/testing/TemporaryHome.h"

namespace {

TEST(ZVUAppEnvironmentUtilTest, SystemVersionShowsPatchOnlyWhenNonZero) {
    struct Case {
        NSOperatingSystemVersion version;
        const char* text;
    };
    // Only a zero patch is dropped: 12.6.0 becomes "12.6", but 13.0.0 becomes "13.0" with its zero
    // minor kept.
    for (const auto& c :
         {Case{{12, 6, 0}, "12.6"}, Case{{12, 6, 1}, "12.6.1"}, Case{{13, 0, 0}, "13.0"}}) {
        sim::setOperatingSystemVersion(c.version);
        EXPECT_EQ(ZVUAppEnvironmentUtil::systemVersion(), c.text);
    }
    sim::clearOperatingSystemVersion();
}

TEST(ZVUAppEnvironmentUtilTest, DeviceModelFromKernelElseMachineName) {
    sim::setHostModel("MacBookAir10,1");
    EXPECT_EQ(ZVUAppEnvironmentUtil::readDeviceModel(), "MacBookAir10,1");
    // An empty answer for hw.model forces the fallback to the machine name. The simulated host
    // model is still set, so a result different from it shows that the fallback was used.
    sim::setSysctlOverride("hw.model", std::vector<std::uint8_t>{});
    auto fallback = ZVUAppEnvironmentUtil::readDeviceModel();
    ASSERT_TRUE(fallback);
    EXPECT_NE(*fallback, "MacBookAir10,1");
    EXPECT_FALSE(fallback->empty());
    sim::clearSysctlOverrides();
    sim::clearHostModel();
}

TEST(ZVUAppEnvironmentUtilTest, EncryptionCommandAndConstants) {
    EXPECT_FALSE(ZVUAppEnvironmentUtil::mainExecutableIsEncrypted());
    // A non-zero crypt ID marks the executable as encrypted and zero marks it as plain. The
    // nullopt below removes the override altogether.
    sim::setMainExecutableCryptId(1);
    EXPECT_TRUE(ZVUAppEnvironmentUtil::mainExecutableIsEncrypted());
    sim::setMainExecutableCryptId(0);
    EXPECT_FALSE(ZVUAppEnvironmentUtil::mainExecutableIsEncrypted());
    sim::setMainExecutableCryptId(std::nullopt);
    EXPECT_EQ(ZVUAppEnvironmentUtil::applePlatform(), "macos");
    EXPECT_EQ(ZVUAppEnvironmentUtil::deploymentType(), "swiftpm");
    EXPECT_FALSE(ZVUAppEnvironmentUtil::isAppExtension());
}

TEST(ZVUAppEnvironmentUtilTest, SwiftRuntimeMeansItsRootClassIsRegistered) {
    if (NSClassFromString("_TtCs12_SwiftObject"))
        GTEST_SKIP() << "a registered class stays for the process: run this test in a process of "
                        "its own";
    EXPECT_FALSE(ZVUAppEnvironmentUtil::hasSwiftRuntime());
    // A null superclass makes this a root class. It can be found by name only after it is
    // registered, not when it is allocated.
    Class root = objc_allocateClassPair(nullptr, "_TtCs12_SwiftObject", 0);
    objc_registerClassPair(root);
    EXPECT_TRUE(ZVUAppEnvironmentUtil::hasSwiftRuntime());
}

TEST(ZVUAppEnvironmentUtilTest, SandboxReceiptUnlessTheCheckIsSwitchedOff) {
    sim::TemporaryHome home;
    auto bundle = home.path() / "Lumbrel.app";
    std::filesystem::create_directories(bundle / "Contents/_MASReceipt");
    // Captures bundle by reference, so once the variable is reassigned below it writes into the
    // second bundle. The Contents folder must already exist, because ofstream creates no folders.
    auto writeInfo = [&](Dictionary info) {
        auto data =
            PropertyListSerialization::dataWithPropertyList(Value(info), PropertyListFormat::XML);
        std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()), static_cast<long>(data->size()));
    };
    writeInfo({{"CFBundleIdentifier", "com.example.app"}});
    sim::setMainBundlePath(bundle.string());
    EXPECT_FALSE(ZVUAppEnvironmentUtil::isAppStoreReceiptSandbox());
    // The file's presence is what changes the answer. The temporary stream closes at the end of
    // the statement, so the receipt is on disk before the next check.
    std::ofstream(bundle / "Contents/_MASReceipt/sandboxReceipt") << "r";
    EXPECT_TRUE(ZVUAppEnvironmentUtil::isAppStoreReceiptSandbox());
    // A second path is used because the main bundle is read once per path; a changed list in the
    // first might go unseen. The receipt is present here too, so only the switch can explain the
    // false result.
    bundle = home.path() / "Unchecked.app";
    std::filesystem::create_directories(bundle / "Contents/_MASReceipt");
    std::ofstream(bundle / "Contents/_MASReceipt/sandboxReceipt") << "r";
    writeInfo({{"ReruzeraAppStoreReceiptURLCheckEnabled", Value(false)}});
    sim::setMainBundlePath(bundle.string());
    EXPECT_FALSE(ZVUAppEnvironmentUtil::isAppStoreReceiptSandbox());
    sim::clearMainBundlePath();
}

}  // namespace
