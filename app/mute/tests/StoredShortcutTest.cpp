/*
 * Checks two small lookups: the shortcut rebuilt from its separate settings, and the Mac's model
 * name read from simulated IOKit data. Both give an empty optional when there is nothing usable.
 * The settings are changed step by step within one test, so each stage builds on the ones before
 * it.
 */
#include <gtest/gtest.h>

#include "app/hotkeys/KeyCombo.h"
#include "app/mute/StoredShortcut.h"
#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/iokit/IOKit.h"
#include "platform/iokit/IOKitTesting.h"

namespace mutetest {
namespace {

using Keys = Defaults::Keys;

TEST_F(MuteEngineTest, StoredKeyCombo) {
    auto stored = storedKeyCombo();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isEqual(*defaultKeyCombo()));

    Defaults::set(Keys::keyDoubleModifiers(), true);  // command+shift is no double tap
    stored = storedKeyCombo();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->doubledModifiers());
    EXPECT_EQ(stored->keyCode(), 46);

    // A single modifier can be tapped twice, so the doubled flag that was ignored for
    // command+shift now takes effect.
    Defaults::set(Keys::keyModifiers(), std::int64_t{0x800});  // option, twice
    stored = storedKeyCombo();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->doubledModifiers());

    Defaults::set(Keys::keyEnabled(), false);
    EXPECT_FALSE(storedKeyCombo());
}

TEST_F(MuteEngineTest, MacModelName) {
    // The text ends at the first zero byte, so the trailing x is dropped; data without a zero is
    // used whole. Bytes that are not valid UTF-8, or no data, give no name.
    struct Case {
        std::optional<Data> data;
        std::optional<std::string> expected;
    } cases[] = {
        {Data{'M', 'a', 'c', 'B', 'o', 'o', 'k', '1', 0, 'x'}, "MacBook1"},
        {Data{'i', 'M', 'a', 'c'}, "iMac"},
        {Data{0xff, 0xfe, 0}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        sim::setPlatformExpertModelData(c.data);
        EXPECT_EQ(macModelName(), c.expected);
    }
    // Every IOKit object obtained must be released, on the paths that yield no name too.
    EXPECT_EQ(sim::outstandingIOObjects(), 0);
}

}  // namespace
}  // namespace mutetest
