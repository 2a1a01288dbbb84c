/*
 * Tests the simulated keyboard input sources: which source is current or enabled, the
 * notifications that changes post, and the text a layout gives for a key press. Tests change the
 * installed sources through sim::InputSources and read the outcome back through the TIS calls. For
 * typing, layoutOf looks up a source's layout data and type passes it to UCKeyTranslate, with the
 * dead-key state kept by the caller between presses. The fixture resets the sources before and
 * after each test, so no selection, enabled source or installed source carries over to the next
 * one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/InputSourcesTesting.h"
#include "platform/input/TextInputSources.h"
#include "platform/notifications/NSNotificationCenter.h"

namespace {

const std::string kUS = "com.apple.keylayout.US";
const std::string kGerman = "com.apple.keylayout.German";
const std::string kFrench = "com.apple.keylayout.French";
const std::string kDvorak = "com.apple.keylayout.Dvorak";
const std::string kJapanese = "com.apple.inputmethod.Japanese";

std::string stringProperty(const TISInputSourceRef& source, const char* key) {
    auto value = TISGetInputSourceProperty(source, key);
    return value && value->asString() ? *value->asString() : "<none>";
}

// Searches all installed sources, so a layout need not be enabled to be used here. An unknown
// identifier or a source without layout data gives nullptr.
const UCKeyboardLayout* layoutOf(const std::string& id) {
    auto list = TISCreateInputSourceList({{kTISPropertyInputSourceID, Value(id)}}, true);
    if (!list || list->empty()) return nullptr;
    // The installed sources live as long as the process, so the data does.
    auto data = TISGetInputSourceProperty(list->front(), kTISPropertyUnicodeKeyLayoutData);
    return data ? reinterpret_cast<const UCKeyboardLayout*>(data->asData()->data()) : nullptr;
}

struct Typed {
    OSStatus status;
    std::string text;
};

// Makes one key event. The caller owns deadKeyState and passes the same variable to successive
// calls to compose accents. max may be lowered to provoke an overflow but must not exceed 8, the
// size of buffer.
Typed type(const UCKeyboardLayout* layout, UInt16 keyCode, UInt32 state, UInt32* deadKeyState,
           UInt16 action = kUCKeyActionDown, OptionBits options = 0, UniCharCount max = 8) {
    UniChar buffer[8] = {};
    UniCharCount length = 0;
    Typed out;
    out.status = UCKeyTranslate(layout, keyCode, action, state, LMGetKbdType(), options,
                                deadKeyState, max, &length, buffer);
    // Capping at max keeps the copy inside the part of buffer the call was allowed to fill,
    // whatever length it reports.
    out.text = CFStringCreateWithCharacters(nullptr, buffer, std::min<UniCharCount>(length, max));
    return out;
}

class InputSourcesTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::InputSources::reset(); }
    void TearDown() override {
        // The callbacks capture this fixture, so they have to be removed before it is destroyed.
        for (const auto& token : tokens_)
            NSDistributedNotificationCenter::defaultCenter()->removeObserver(token);
        sim::InputSources::reset();
    }
    // Records notification names in the order they arrive, starting from this call. Tests read
    // posted_ straight after a change, without waiting, so they rely on the callbacks having run
    // by then.
    void observe() {
        for (const char* name : {kTISNotifySelectedKeyboardInputSourceChanged,
                                 kTISNotifyEnabledKeyboardInputSourcesChanged})
            tokens_.push_back(NSDistributedNotificationCenter::defaultCenter()->addObserverForName(
                name, std::nullopt, nullptr,
                [this](const NSDistributedNotification& n) { posted_.push_back(n.name); }));
    }
    std::vector<std::shared_ptr<NSNotificationObserver>> tokens_;
    std::vector<std::string> posted_;
};

TEST_F(InputSourcesTest, StartsWithTheUSLayoutSelectedAndAloneEnabled) {
    auto current = TISCopyCurrentKeyboardLayoutInputSource();
    EXPECT_EQ(stringProperty(current, kTISPropertyInputSourceID), kUS);
    EXPECT_EQ(stringProperty(current, kTISPropertyLocalizedName), "U.S.");
    EXPECT_EQ(stringProperty(current, kTISPropertyInputModeID), "<none>");
    EXPECT_EQ(*TISGetInputSourceProperty(current, kTISPropertyInputSourceIsSelected), Value(true));
    EXPECT_EQ(TISCopyCurrentASCIICapableKeyboardInputSource(), current);
    auto enabled = TISCreateInputSourceList({}, false);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->size(), 1u);
    EXPECT_EQ(enabled->front(), current);
    // An empty filter with the installed flag set counts every installed source, so this number
    // changes when a built-in source is added or removed.
    EXPECT_EQ(TISCreateInputSourceList({}, true)->size(), 6u);
}

TEST_F(InputSourcesTest, AFailedListIsLeftForACallOnTheAimedThread) {
    // The failure is tied to this thread's id. The calls made below from other threads must
    // neither fail nor use it up.
    sim::InputSources::failNextSourceList(std::this_thread::get_id());
    struct Case {
        const char* what;
        Dictionary properties;
        bool includeAllInstalled;
    };
    const std::vector<Case> elsewhere = {
        {"the enabled sources", {}, false},
        {"every installed source", {}, true},
        {"one source by its identifier", {{kTISPropertyInputSourceID, Value(kUS)}}, true},
    };
    for (const auto& c : elsewhere) {
        bool answered = false;
        // Joining at once makes the thread's write to answered visible here and finishes each call
        // before the next begins.
        std::thread([&] {
            answered = TISCreateInputSourceList(c.properties, c.includeAllInstalled).has_value();
        }).join();
        EXPECT_TRUE(answered) << "another thread asking for " << c.what;
    }
    EXPECT_FALSE(TISCreateInputSourceList({{kTISPropertyInputSourceID, Value(kUS)}}, true));
    EXPECT_TRUE(TISCreateInputSourceList({}, false)) << "one failure, taken once";

    // A default-constructed id belongs to no thread, so it is refused, and the list call that
    // follows shows that nothing was left armed.
    EXPECT_THROW(sim::InputSources::failNextSourceList(std::thread::id()), std::invalid_argument);
    EXPECT_TRUE(TISCreateInputSourceList({}, false));
}

TEST_F(InputSourcesTest, SelectingAndEnablingPostTheirNotifications) {
    observe();
    EXPECT_FALSE(sim::InputSources::select(kGerman)) << "a disabled source cannot be selected";
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(sim::InputSources::enable(kGerman));
    EXPECT_TRUE(sim::InputSources::select(kGerman));
    // Selecting the current source again succeeds but posts nothing, which is why the expected
    // list below has two entries and not three.
    EXPECT_TRUE(sim::InputSources::select(kGerman));  // already selected: no change
    EXPECT_EQ(posted_, (std::vector<std::string>{kTISNotifyEnabledKeyboardInputSourcesChanged,
                                                 kTISNotifySelectedKeyboardInputSourceChanged}));
    EXPECT_FALSE(sim::InputSources::disable(kGerman)) << "the selected source stays enabled";
    EXPECT_FALSE(sim::InputSources::select("no.such.source"));
    // Neither refused call above may disturb the selection.
    EXPECT_EQ(stringProperty(TISCopyCurrentKeyboardLayoutInputSource(), kTISPropertyInputSourceID),
              kGerman);
}

TEST_F(InputSourcesTest, AnInputMethodHasNoLayoutAndLeavesTheASCIICapableLayout) {
    // German is selected first because it differs from the starting U.S. layout: the last check
    // can then tell a remembered layout from a default one.
    sim::InputSources::enable(kGerman);
    sim::InputSources::select(kGerman);
    sim::InputSources::enable(kJapanese, kJapanese + ".Katakana");
    sim::InputSources::select(kJapanese, kJapanese + ".Katakana");

    auto current = TISCopyCurrentKeyboardLayoutInputSource();
    EXPECT_EQ(stringProperty(current, kTISPropertyInputModeID), kJapanese + ".Katakana");
    EXPECT_EQ(TISGetInputSourceProperty(current, kTISPropertyUnicodeKeyLayoutData), nullptr);
    EXPECT_EQ(*TISGetInputSourceProperty(current, kTISPropertyInputSourceIsASCIICapable),
              Value(false));
    EXPECT_EQ(
        stringProperty(TISCopyCurrentASCIICapableKeyboardInputSource(), kTISPropertyInputSourceID),
        kGerman);
}

TEST_F(InputSourcesTest, InstalledSourcesMayLackOptionalProperties) {
    sim::InputSourceDescription bare;
    bare.id = "org.example.bare";
    bare.xkbLayout = "us";
    // With this off, the selected property is absent altogether instead of being false, so readers
    // have to handle a null result.
    bare.reportsSelectedState = false;
    // The list below asks for enabled sources only, so the new source would not be found without
    // this.
    bare.enabled = true;
    sim::InputSources::install(bare);
    auto list = TISCreateInputSourceList({{kTISPropertyInputSourceID, Value(bare.id)}}, false);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(TISGetInputSourceProperty(list->front(), kTISPropertyLocalizedName), nullptr);
    EXPECT_EQ(TISGetInputSourceProperty(list->front(), kTISPropertyInputSourceIsSelected), nullptr);
}

struct TranslationCase {
    std::string source;
    UInt16 keyCode;
    UInt32 state;
    std::string expected;
};

TEST_F(InputSourcesTest, LayoutsTypeWhatTheirKeyboardDataSays) {
    // Key codes stand for positions, not letters: code 12 with no modifiers is "a" on the French
    // layout, and with option it is "@" on the German one. In the state column 2 is shift, and
    // bits combine, as in command with control.
    const TranslationCase cases[] = {
        {kUS, 0, 0, "a"},      {kUS, 0, 2, "A"},         {kUS, 0, 4, "A"},       // caps lock
        {kUS, 18, 2, "!"},     {kUS, 50, 0, "`"},        {kUS, 83, 0, "1"},      // keypad
        {kUS, 49, 0, " "},     {kUS, 46, 1 | 0x10, "m"},                         // command, control
        {kUS, 56, 0, ""},      {kUS, 52, 0, ""},                                 // modifier, no key
        {kGerman, 6, 0, "y"},  {kGerman, 16, 0, "z"},    {kGerman, 12, 8, "@"},  // option
        {kGerman, 41, 0, "ö"}, {kFrench, 12, 0, "a"},    {kFrench, 0, 0, "q"},
        {kFrench, 18, 0, "&"}, {kFrench, 18, 2, "1"},    {kDvorak, 1, 0, "o"},
        {kDvorak, 6, 0, ";"},
    };
    for (const auto& c : cases) {
        // A fresh state for each case keeps a dead key from one row out of the next.
        UInt32 dead = 0;
        auto typed = type(layoutOf(c.source), c.keyCode, c.state, &dead);
        // Keys that type nothing, such as codes 56 and 52, still report noErr with empty text.
        EXPECT_EQ(typed.status, noErr) << c.source << " " << c.keyCode;
        EXPECT_EQ(typed.text, c.expected) << c.source << " " << c.keyCode << " state " << c.state;
    }
}

TEST_F(InputSourcesTest, DeadKeysComposeWithTheNextKey) {
    const auto* german = layoutOf(kGerman);
    UInt32 dead = 0;
    // The key right of ß is the acute accent, a dead key.
    EXPECT_EQ(type(german, 24, 0, &dead, kUCKeyActionDisplay).text, "´");
    EXPECT_EQ(dead, 0u);
    EXPECT_EQ(type(german, 24, 0, &dead, kUCKeyActionDown, kUCKeyTranslateNoDeadKeysMask).text,
              "´");
    EXPECT_EQ(dead, 0u);

    // A real key down on the accent types nothing yet and keeps it in dead. The next press, code
    // 14 for "e", uses it up to give "é" and returns the state to zero.
    auto first = type(german, 24, 0, &dead);
    EXPECT_EQ(first.status, noErr);
    EXPECT_EQ(first.text, "");
    EXPECT_NE(dead, 0u);
    EXPECT_EQ(type(german, 14, 0, &dead).text, "é");
    EXPECT_EQ(dead, 0u);

    // Only the pending accent matters here, so the result is dropped.
    type(german, 24, 0, &dead);
    EXPECT_EQ(type(german, 7, 0, &dead).text, "´x") << "no composition: the accent, then the key";
    EXPECT_EQ(dead, 0u);
}

TEST_F(InputSourcesTest, TranslationFailures) {
    UInt32 dead = 0;
    const auto* us = layoutOf(kUS);
    EXPECT_EQ(type(us, 128, 0, &dead).status, paramErr);
    EXPECT_EQ(type(us, 0, 0, &dead, 7).status, paramErr);
    // With room for zero characters even the single "a" does not fit.
    EXPECT_EQ(type(us, 0, 0, &dead, kUCKeyActionDown, 0, 0).status, kUCOutputBufferTooSmall);
    EXPECT_EQ(type(us, 0, 0, &dead, kUCKeyActionUp).text, "");
    const char bogus[] = "not a layout";
    EXPECT_EQ(type(reinterpret_cast<const UCKeyboardLayout*>(bogus), 0, 0, &dead).status,
              kUCKeyLayoutBadFormat);
    // 0xD800 opens a surrogate pair, but "a" cannot close it. The half becomes U+FFFD and the "a"
    // is kept.
    const UniChar lone[] = {0xD800, u'a'};
    EXPECT_EQ(CFStringCreateWithCharacters(nullptr, lone, 2), "\uFFFDa");
    // The halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a single character.
    const UniChar pair[] = {0xD83D, 0xDE00};
    EXPECT_EQ(CFStringCreateWithCharacters(nullptr, pair, 2), "\U0001F600");
}

}  // namespace
