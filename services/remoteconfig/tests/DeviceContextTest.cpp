/*
 * Checks when a stored device context counts as changed, and which locale is chosen from a list of
 * preferences. The fixture writes real Info.plist files and points the main bundle at them, so an
 * application update is played by writing another bundle and comparing the old context again. The
 * locale test needs no bundle, as it passes its preferences and the known identifiers in directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/foundation/PropertyList.h"
#include "services/remoteconfig/RCNDevice.h"
#include "platform/testing/TemporaryHome.h"

namespace {

class DeviceContextTest : public ::testing::Test {
  protected:
    void SetUp() override { writeInfo("1.2", "34"); }
    void TearDown() override { sim::clearMainBundlePath(); }

    void writeInfo(const char* version, const char* build) {
        // A fresh bundle folder each time: bundles read Info.plist once.
        auto bundle = home_.path() / ("App" + std::to_string(++bundles_) + ".app");
        std::filesystem::create_directories(bundle / "Contents");
        auto data = PropertyListSerialization::dataWithPropertyList(
            Value(Dictionary{{"CFBundleShortVersionString", version},
                             {"CFBundleVersion", build},
                             {"CFBundleIdentifier", "com.example.app"}}),
            PropertyListFormat::XML);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the bundle path is switched to it.
        std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()), static_cast<long>(data->size()));
        sim::setMainBundlePath(bundle.string());
    }

    sim::TemporaryHome home_;
    int bundles_ = 0;
};

TEST_F(DeviceContextTest, ContextChangesOnUpdatesAndOnAnotherProjectOnly) {
    const Dictionary stored = RCNDeviceContext(std::string("1:app"));
    EXPECT_EQ(stored["app_version"], Value("1.2"));
    EXPECT_EQ(stored["app_build"], Value("34"));
    EXPECT_FALSE(RCNDeviceHasContextChanged(stored, std::string("1:app")));
    EXPECT_TRUE(RCNDeviceHasContextChanged(stored, std::string("1:other")));
    // With nothing stored the context counts as changed.
    EXPECT_TRUE(RCNDeviceHasContextChanged(Dictionary{}, std::string("1:app")));

    // Without a project identifier the key is left out altogether, and a context stored that way
    // does not count as changed when an identifier turns up later.
    Dictionary withoutProject = RCNDeviceContext(std::nullopt);
    EXPECT_FALSE(withoutProject.contains("RUV_project_Identifier"));
    EXPECT_FALSE(RCNDeviceHasContextChanged(withoutProject, std::string("1:other")));

    for (const char* key : {"os_version", "device_locale"}) {
        // Each round alters one key in a fresh copy, so the result hangs on that key alone.
        Dictionary changed = stored;
        changed.set(key, "something else");
        EXPECT_TRUE(RCNDeviceHasContextChanged(changed, std::string("1:app"))) << key;
    }
    writeInfo("1.3", "34");
    EXPECT_TRUE(RCNDeviceHasContextChanged(stored, std::string("1:app")));
    // The version returns to 1.2, so only the build number differs from the stored context.
    writeInfo("1.2", "35");
    EXPECT_TRUE(RCNDeviceHasContextChanged(stored, std::string("1:app")));
}

TEST(DeviceLocale, PicksTheBestKnownIdentifier) {
    const auto all = RCNDeviceAllLocaleIdentifiers();
    struct Case {
        std::vector<std::string> preferred;
        const char* expected;
    };
    // An exact match wins (de_DE); if the first preference is unknown the next one is tried (de_BE
    // gives de). A dash is read as an underscore, sr_XK ends at another Serbian identifier, and
    // unknown or empty lists fall back to "en".
    const Case cases[] = {
        {{"de_DE", "de"}, "de_DE"},
        {{"de_BE", "de"}, "de"},
        {{"ko-KR"}, "ko_KR"},
        {{"sr_RS"}, "sr_RS"},
        {{"sr_XK"}, "sr_BA"},
        {{"xx_YY", "xx"}, "en"},
        {{}, "en"},
        {{"xx", "fr"}, "fr"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rcn_detail::bestLocale(c.preferred, all), c.expected) << c.preferred.size();
    EXPECT_NE(std::find(all.begin(), all.end(), "th_TH_TH"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "sq_AL"), all.end());
}

}  // namespace
