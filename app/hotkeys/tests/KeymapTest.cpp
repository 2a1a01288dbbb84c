/*
 * Checks the lookups between keys, codes and characters while simulated input sources are enabled,
 * selected and removed. Each change reaches the KeyboardLayout, which updates its maps and posts
 * to a notification centre owned by the fixture, and the fixture keeps the names in order of
 * arrival. The Keymap answers from that layout and, where it has nothing, from fallbacks. The
 * simulated sources are shared by the tests, so they must be reset before a layout is built on
 * them.
 */
#include "app/hotkeys/Keymap.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/input/InputSourcesTesting.h"

namespace {

const std::string kUS = "com.apple.keylayout.US";
const std::string kGerman = "com.apple.keylayout.German";
// Serves below both as the id of the input method and as its mode. It has no key layout of its
// own.
const std::string kJapanese = "com.apple.inputmethod.Japanese";

class KeymapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::InputSources::reset();
        center_ = std::make_shared<NSNotificationCenter>();
        // The observers are in place before the layout exists, so a notification posted while it
        // is built would show up in posted_ too.
        for (const auto& name : {Keymap::selectedKeyboardInputSourceChangedNotification,
                                 Keymap::enabledKeyboardInputSourcesChangedNotification,
                                 Keymap::selectedKeyboardKeyCodesChangedNotification})
            center_->addObserver(
                this, [this](const NSNotification& n) { posted_.push_back(n.name); }, name,
                nullptr);
        layout_ = KeyboardLayout::init(NSDistributedNotificationCenter::defaultCenter(), center_,
                                       std::make_shared<ModifierTransformer>());
        keymap_ = std::make_shared<Keymap>(layout_);
    }
    void TearDown() override { sim::InputSources::reset(); }

    // A failed ASSERT in here leaves only this helper, and the calling test goes on.
    void enableAndSelect(const std::string& id, const std::optional<std::string>& mode = {}) {
        ASSERT_TRUE(sim::InputSources::enable(id, mode));
        ASSERT_TRUE(sim::InputSources::select(id, mode));
    }

    std::shared_ptr<NSNotificationCenter> center_;
    std::shared_ptr<KeyboardLayout> layout_;
    std::shared_ptr<Keymap> keymap_;
    std::vector<std::string> posted_;
};

TEST_F(KeymapTest, MapsTheUSLayoutAtStart) {
    EXPECT_EQ(layout_->currentKeyboardLayoutInputSource()->id(), kUS);
    EXPECT_EQ(keymap_->enabledInputSources().size(), 1u);
    auto map = keymap_->layoutKeyCodes();
    ASSERT_TRUE(map);
    // Every key of the US keyboard sits at its QWERTY code.
    for (const auto& [key, code] : *map) EXPECT_EQ(code, qwertyKeyCode(key)) << rawValue(key);
    // Keypad and function keys, which type nothing special to a layout, have a place in the lookup
    // as well.
    EXPECT_EQ(keymap_->layoutKeyCode(Key::keypadOne), 83);
    EXPECT_EQ(keymap_->layoutKeyCode(Key::f5), 96);
    EXPECT_EQ(keymap_->resolvedKey(83), Key::keypadOne);
    EXPECT_EQ(keymap_->resolvedKey(10), Key::section) << "no layout key: the QWERTY one";
    EXPECT_EQ(keymap_->resolvedKey(52), std::nullopt);
}

TEST_F(KeymapTest, SwitchingToAnotherPlacementPostsBothInOrder) {
    enableAndSelect(kGerman);
    // Enabling posts the first name and selecting the other two. The third comes because German
    // places some keys at other codes than US does.
    EXPECT_EQ(posted_,
              (std::vector<std::string>{Keymap::enabledKeyboardInputSourcesChangedNotification,
                                        Keymap::selectedKeyboardInputSourceChangedNotification,
                                        Keymap::selectedKeyboardKeyCodesChangedNotification}));
    // Y and Z trade places: Z is at 16 and Y at 6, the reverse of QWERTY.
    EXPECT_EQ(keymap_->resolvedKeyCode(Key::z), 16);
    EXPECT_EQ(keymap_->resolvedKeyCode(Key::y), 6);
    EXPECT_EQ(keymap_->resolvedKey(16), Key::z);
    EXPECT_EQ(keymap_->character(16, 0), "z");
    // The lowest code that types a key wins, and no code serves two keys.
    auto map = *keymap_->layoutKeyCodes();
    EXPECT_EQ(map.at(Key::comma), 43);
    std::set<std::uint16_t> codes;
    // insert reports false for a code already in the set, so a code that served two keys would
    // fail here.
    for (const auto& [key, code] : map) EXPECT_TRUE(codes.insert(code).second) << code;
}

TEST_F(KeymapTest, SwitchingToAnIdenticalPlacementPostsOnlyTheSelection) {
    // A source with an id of its own but the key placement of US. The selection has changed while
    // the codes have not, so the notification about key codes must stay out.
    sim::InputSourceDescription copy;
    copy.id = "org.example.us-copy";
    copy.xkbLayout = "us";
    sim::InputSources::install(copy);
    enableAndSelect(copy.id);
    EXPECT_EQ(posted_,
              (std::vector<std::string>{Keymap::enabledKeyboardInputSourcesChangedNotification,
                                        Keymap::selectedKeyboardInputSourceChangedNotification}));
}

TEST_F(KeymapTest, ARepeatedSelectionOnlyRefreshesTheASCIISource) {
    // The system announces a selection although US is still the selected source, and nothing may
    // be posted for it.
    sim::InputSources::postSelectionChanged();
    EXPECT_TRUE(posted_.empty());
}

TEST_F(KeymapTest, AnInputMethodWithoutLayoutFallsBack) {
    // German is selected first so that it is the ASCII-capable layout to fall back on once the
    // input method takes over. Its own notifications are then dropped.
    sim::InputSources::enable(kGerman);
    sim::InputSources::select(kGerman);
    posted_.clear();
    enableAndSelect(kJapanese, kJapanese);
    // The map goes from German to none, yet no change of key codes is posted.
    EXPECT_EQ(posted_,
              (std::vector<std::string>{Keymap::enabledKeyboardInputSourcesChangedNotification,
                                        Keymap::selectedKeyboardInputSourceChangedNotification}));
    EXPECT_EQ(keymap_->layoutKeyCodes(), std::nullopt);
    // The two fallbacks differ. A key's code comes from QWERTY, so Z is 6, while a character comes
    // from the ASCII-capable source, where 16 types "z" as on the German layout.
    EXPECT_EQ(keymap_->resolvedKeyCode(Key::z), 6);
    EXPECT_EQ(keymap_->layoutCharacter(16, 0), std::nullopt);
    EXPECT_EQ(keymap_->layoutCharacter(49, 0), std::nullopt) << "no layout, not even labels";
    EXPECT_EQ(keymap_->character(16, 0), "z") << "from the German ASCII-capable layout";
    EXPECT_EQ(keymap_->asciiCharacter(49, 0), "Space");
}

TEST_F(KeymapTest, EnablingRebuildsEveryMapAndPostsOnce) {
    ASSERT_TRUE(sim::InputSources::enable(kGerman));
    EXPECT_EQ(posted_,
              (std::vector<std::string>{Keymap::enabledKeyboardInputSourcesChangedNotification}));
    auto sources = keymap_->enabledInputSources();
    ASSERT_EQ(sources.size(), 2u);
    // German is enabled but not selected here: each enabled source has a map of its own, and
    // lookups can name the source.
    EXPECT_EQ(keymap_->keyCode(Key::z, *sources[1]), 16);
    EXPECT_EQ(keymap_->key(6, *sources[1]), Key::y);

    ASSERT_TRUE(sim::InputSources::disable(kGerman));
    EXPECT_EQ(keymap_->enabledInputSources().size(), 1u);
    // The list was fetched before German was disabled, so it still holds the source object and can
    // be used to ask for the map.
    EXPECT_EQ(keymap_->keyCodes(*sources[1]), std::nullopt) << "its map went with it";
    // The layout reloads on the thread that posts the change: this one.
    sim::InputSources::failNextSourceList(std::this_thread::get_id());
    sim::InputSources::postEnabledSourcesChanged();
    EXPECT_EQ(keymap_->enabledInputSources().size(), 1u) << "an unreadable list changes nothing";
    EXPECT_TRUE(keymap_->layoutKeyCodes()) << "the current source is mapped again";
}

// Both inputs are 64 bits wide so that values too large for a real code or modifier set can be
// passed in.
struct CharacterCase {
    std::int64_t keyCode;
    std::int64_t carbon;
    std::optional<std::string> expected;
};

TEST_F(KeymapTest, CharactersUseShiftAndOptionOnly) {
    sim::InputSources::enable(kGerman);
    sim::InputSources::select(kGerman);
    // 12 types q here. Command and control are ignored, and labels such as "Space" stay the same
    // whatever is held. The last three rows must be refused and not cut down to size: 0x10000 cut
    // to 16 bits would become code 0, and 0x100000000 cut to 32 bits would become no modifiers and
    // give "q".
    const CharacterCase cases[] = {
        {12, 0, "q"},
        {12, shiftKey, "Q"},
        {12, optionKey, "@"},
        {12, cmdKey | controlKey, "q"},
        {12, cmdKey | shiftKey, "Q"},
        {49, shiftKey | optionKey, "Space"},
        {36, 0, "\u21A9"},
        {123, cmdKey, "\u2190"},
        {114, 0, "?\u20DD"},
        {104, 0, "かな"},
        {-1, 0, std::nullopt},
        {0x10000, 0, std::nullopt},
        {12, 0x100000000LL, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keymap_->character(c.keyCode, c.carbon), c.expected)
            << c.keyCode << " " << c.carbon;
    EXPECT_EQ(keymap_->characterForCocoaModifiers(12, NSEventModifierFlagShift), "Q");
    // The four modifiers become 0x1B00, and the function flag adds nothing.
    EXPECT_EQ(ModifierTransformer().carbonFlags(0x1E0000 | NSEventModifierFlagFunction), 0x1B00);
}

TEST(InputSource, IdentityIsIdAndMode) {
    // This test does not use the fixture, so it resets the sources itself.
    sim::InputSources::reset();
    // No filter, and installed sources are included even when they are not enabled. The indexes
    // below rely on the order of the simulated list.
    auto list = *TISCreateInputSourceList({}, true);
    auto us = InputSource::init(list[0]);
    auto usAgain = InputSource::init(TISCopyCurrentKeyboardLayoutInputSource());
    // The two objects come from different calls, so they are equal by value.
    EXPECT_EQ(*us, *usAgain);
    EXPECT_EQ(us->hash(), usAgain->hash());
    EXPECT_EQ(us->modeID(), std::nullopt);
    EXPECT_TRUE(us->isSelected());
    EXPECT_EQ(us->localizedName(), "U.S.");
    auto hiragana = InputSource::init(list[4]);
    auto katakana = InputSource::init(list[5]);
    EXPECT_EQ(hiragana->id(), katakana->id());
    // Both belong to one input method and share its id, so the mode alone tells them apart.
    EXPECT_FALSE(*hiragana == *katakana);
    EXPECT_FALSE(hiragana->isEnabled());
    EXPECT_EQ(InputSource::init(nullptr), nullptr);
}

}  // namespace
