/*
 * Checks how key combinations are built, compared, stored and shown. Modifier bits are converted
 * between their Cocoa and Carbon forms, then the initialisers are tried with good and bad input,
 * and the results go through a keyed archive and JSON and back. Two helpers serve the archive
 * tests: one writes hand-picked fields under the class name KeyCombo, the other archives a real
 * object. The last tests switch the simulated keyboard layout, which all tests share, so their
 * fixture resets it before and after each one.
 */
#include "app/hotkeys/KeyCombo.h"

#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/input/InputSourcesTesting.h"
#include "platform/input/NSEvent.h"

namespace {

// Writes whatever keys an archive of a key combination may hold, as older
// versions and damaged files do.
class RawCombo : public NSObject, public NSCoding {
  public:
    Dictionary fields;
    // Takes the name of the real class, so that the unarchiver, asked for "KeyCombo", builds a
    // real combination out of these raw fields.
    std::string className() const override { return "KeyCombo"; }
    bool supportsSecureCoding() const override { return true; }
    void encodeWithCoder(NSCoder& coder) const override {
        for (const auto& [name, value] : fields) {
            // The type of each value picks its encoding: true is stored as a bool, 0x100 as an
            // integer and "q" as an object. A test can therefore put the wrong type under a key,
            // such as the number 12 under "key".
            if (value.isBool())
                coder.encodeBool(*value.asBool(), name);
            else if (value.isInteger())
                coder.encodeInteger(*value.asInt(), name);
            else
                coder.encodeObject(value, name);
        }
    }
};

// Decodes a combination from hand-written fields. Null comes back both when archiving fails and
// when the decoder refuses the fields.
std::shared_ptr<KeyCombo> unarchive(const Dictionary& fields) {
    auto raw = std::make_shared<RawCombo>();
    raw->fields = fields;
    auto data = NSKeyedArchiver::archivedDataWithRootObject(raw, true);
    if (!data) return nullptr;
    return NSKeyedUnarchiver::unarchivedObjectOfClass("KeyCombo", *data).as<KeyCombo>();
}

// Unlike unarchive, this uses the combination's own encoder, so what it writes and what the
// decoder reads must agree.
std::shared_ptr<KeyCombo> roundTripArchive(const std::shared_ptr<KeyCombo>& combo) {
    NSError error;
    auto data = NSKeyedArchiver::archivedDataWithRootObject(combo, true, &error);
    if (!data) return nullptr;
    return NSKeyedUnarchiver::unarchivedObjectOfClass("KeyCombo", *data, &error).as<KeyCombo>();
}

}  // namespace

TEST(ModifierFlags, ConversionsBetweenEncodings) {
    // 0x1B00 is command 0x100, shift 0x200, option 0x800 and control 0x1000. In Cocoa bits these
    // are 0x100000, 0x20000, 0x80000 and 0x40000, which add up to 0x1E0000.
    EXPECT_EQ(cocoaModifierFlags(0x1B00), 0x1E0000u);
    // The function flag and caps lock (0x400) are dropped on the way to Cocoa flags.
    EXPECT_EQ(cocoaModifierFlags(0x800000), 0u);
    EXPECT_EQ(cocoaModifierFlags(0x400), 0u);
    const auto fnCmd = NSEventModifierFlagFunction | NSEventModifierFlagCommand;
    // The second argument decides whether the function flag survives: command alone gives 0x100,
    // and with the flag kept it is 0x100 + 0x800000.
    EXPECT_EQ(carbonModifiers(fnCmd, false), 0x100);
    EXPECT_EQ(carbonModifiers(fnCmd, true), 0x800100);
    EXPECT_EQ(carbonModifiers(NSEventModifierFlagCapsLock, true), 0);
    // 0x120000 is shift and command. The symbols come out in the fixed order control, option,
    // shift, command.
    EXPECT_EQ(modifierSymbols(0x120000), (std::vector<std::string>{"⇧", "⌘"}));
    EXPECT_EQ(modifierSymbols(0x1E0000), (std::vector<std::string>{"⌃", "⌥", "⇧", "⌘"}));
    EXPECT_TRUE(modifierSymbols(0).empty());
    // Function does not count as a modifier here, so function with command is still a single one,
    // while no modifier at all is not.
    EXPECT_TRUE(isSingleModifier(fnCmd));
    EXPECT_FALSE(isSingleModifier(NSEventModifierFlagCommand | NSEventModifierFlagShift));
    EXPECT_FALSE(isSingleModifier(0));
}

TEST(KeyCombo, ValidatingInitialisers) {
    // A letter needs command, shift, option or control. Caps lock and function do not count, and
    // shift alone is enough.
    EXPECT_EQ(KeyCombo::init(Key::a, 0), nullptr);
    EXPECT_EQ(KeyCombo::init(Key::a, NSEventModifierFlagCapsLock), nullptr);
    EXPECT_EQ(KeyCombo::init(Key::a, NSEventModifierFlagFunction), nullptr);
    EXPECT_EQ(KeyCombo::init(Key::a, NSEventModifierFlagShift)->modifiers(), 0x200);
    // A function key may stand alone. The function flag is added even though the caller did not
    // pass it, so with command the value is 0x800000 + 0x100.
    EXPECT_EQ(KeyCombo::init(Key::f5, 0)->modifiers(), 0x800000);
    EXPECT_EQ(KeyCombo::init(Key::f5, NSEventModifierFlagCommand)->modifiers(), 0x800100);
    // No key has code 200, so a valid modifier does not help.
    EXPECT_EQ(KeyCombo::initWithQWERTYKeyCode(200, NSEventModifierFlagCommand), nullptr);

    // A double tap has no key of its own: it carries Key::a with code 0 as a filler and has no
    // characters. Code that reads key() must first ask doubledModifiers(), or it will take the tap
    // for the letter A.
    auto doubled = KeyCombo::initWithDoubledCocoaModifiers(NSEventModifierFlagCommand);
    EXPECT_EQ(doubled->key(), Key::a);
    EXPECT_EQ(doubled->modifiers(), 0x100);
    EXPECT_EQ(doubled->keyCode(), 0);
    EXPECT_EQ(doubled->characters(), "");
    // A double tap is of exactly one modifier, so two are refused. Function is not counted and is
    // left out of the result, which leaves option's 0x800 below.
    EXPECT_EQ(KeyCombo::initWithDoubledCocoaModifiers(NSEventModifierFlagCommand |
                                                      NSEventModifierFlagShift),
              nullptr);
    EXPECT_EQ(KeyCombo::initWithDoubledCocoaModifiers(NSEventModifierFlagOption |
                                                      NSEventModifierFlagFunction)
                  ->modifiers(),
              0x800);
}

TEST(KeyCombo, DefaultShortcutAndItsDerivedValues) {
    auto combo =
        KeyCombo::initWithQWERTYKeyCode(46, NSEventModifierFlagCommand | NSEventModifierFlagShift);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->key(), Key::m);
    EXPECT_EQ(combo->modifiers(), 0x300);
    EXPECT_EQ(combo->keyCode(), 46);
    // Shift is part of the combination, so the letter comes out as a capital.
    EXPECT_EQ(combo->characters(), "M");
    EXPECT_EQ(combo->keyEquivalentModifierMaskString(), "⇧⌘");
    EXPECT_EQ(KeyCombo::initWithCarbonModifiers(Key::f1, 0x1B00)->keyEquivalentModifierMaskString(),
              "⌃⌥⇧⌘");
    // modifiers() holds 0x800100 for this combination, but the mask leaves out the function flag
    // and keeps command.
    EXPECT_EQ(KeyCombo::init(Key::f5, NSEventModifierFlagCommand)->keyEquivalentModifierMask(),
              NSEventModifierFlagCommand);
}

TEST(KeyCombo, EqualityAndCopy) {
    // Two objects built apart must be equal by value, and equal objects must share a hash.
    auto a = KeyCombo::initWithDoubledCarbonModifiers(optionKey);
    auto b = KeyCombo::initWithDoubledCarbonModifiers(optionKey);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    auto f = KeyCombo::init(Key::f5, 0);
    auto copy = f->copy();
    // This compares pointers: the copy is a new object, and only its value is the same.
    EXPECT_NE(copy, f);
    EXPECT_TRUE(copy->isEqual(*f));
    EXPECT_FALSE(f->isEqual(*a));
}

TEST(KeyCombo, BothArchiveFormsRoundTrip) {
    // One of each kind: a letter with modifiers, a double tap, a function key alone and a keypad
    // key.
    const std::shared_ptr<KeyCombo> combos[] = {
        KeyCombo::initWithQWERTYKeyCode(46, NSEventModifierFlagCommand | NSEventModifierFlagShift),
        KeyCombo::initWithDoubledCocoaModifiers(NSEventModifierFlagOption),
        KeyCombo::init(Key::f5, 0),
        KeyCombo::init(Key::keypadEnter, NSEventModifierFlagControl),
    };
    for (const auto& combo : combos) {
        ASSERT_NE(combo, nullptr);
        auto archived = roundTripArchive(combo);
        ASSERT_NE(archived, nullptr) << combo->description();
        EXPECT_TRUE(archived->isEqual(*combo)) << combo->description();

        nlohmann::json json = *combo;
        auto decoded = json.get<std::shared_ptr<KeyCombo>>();
        ASSERT_NE(decoded, nullptr);
        EXPECT_TRUE(decoded->isEqual(*combo)) << json.dump();
    }
    // The key is written by its raw name and no key code is stored. 768 is 0x300, command with
    // shift.
    EXPECT_EQ(nlohmann::json(*combos[0]),
              nlohmann::json::parse(R"({"key":"m","modifiers":768,"doubledModifiers":false})"));
    // The filler key of a double tap is written too. 2048 is 0x800, option.
    EXPECT_EQ(nlohmann::json(*combos[1]),
              nlohmann::json::parse(R"({"key":"a","modifiers":2048,"doubledModifiers":true})"));
}

TEST(KeyCombo, KeyedArchivesOfEveryVintage) {
    // Older archives name the key by its QWERTY code; "keyCode" wins.
    auto legacy = unarchive({{"keyCode", 0}, {"QWERTYKeyCode", 46}, {"modifiers", 0x100}});
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->key(), Key::a);
    EXPECT_EQ(legacy->modifiers(), 0x100);
    // The archive may lack "doubledModifiers", which the JSON form requires.
    auto older = unarchive({{"QWERTYKeyCode", 46}, {"modifiers", 0x100}});
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->key(), Key::m);
    // A double tap needs no key at all.
    auto doubled = unarchive({{"doubledModifiers", true}, {"modifiers", 0x1000}});
    ASSERT_NE(doubled, nullptr);
    EXPECT_EQ(doubled->key(), Key::a);
    EXPECT_TRUE(doubled->doubledModifiers());
    // Modifiers are taken as archived, even ones the initialisers refuse.
    auto bare = unarchive({{"key", "q"}});
    ASSERT_NE(bare, nullptr);
    // Absent modifiers are read as 0.
    EXPECT_EQ(bare->modifiers(), 0);
    // init refuses a letter without a modifier, so a copy made through that check would come out
    // null.
    auto copy = bare->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEqual(*bare));

    // Raw names are matched by case: the key is spelled "keypadEnter". A number under "key" is
    // refused as well, and so is code 52, which belongs to no key.
    EXPECT_EQ(unarchive({{"key", "keypadenter"}, {"modifiers", 0x100}}), nullptr);
    EXPECT_EQ(unarchive({{"key", 12}, {"modifiers", 0x100}}), nullptr);
    EXPECT_EQ(unarchive({{"keyCode", 52}, {"modifiers", 0x100}}), nullptr);
}

TEST(KeyCombo, JSONDecodingErrors) {
    using nlohmann::json;
    // Where the archive decoder gives null, this one throws, and the type of the exception tells a
    // missing field from a wrong one.
    auto decode = [](const char* text) { return KeyCombo::decode(json::parse(text)); };
    EXPECT_EQ(decode(R"({"keyCode":0,"QWERTYKeyCode":46,"modifiers":256,"doubledModifiers":false})")
                  ->key(),
              Key::a);
    EXPECT_EQ(decode(R"({"QWERTYKeyCode":46,"modifiers":256,"doubledModifiers":false})")->key(),
              Key::m);
    // The code is present and well formed but names no key, so the error is KeyCombo's own and not
    // the JSON library's.
    EXPECT_THROW(decode(R"({"QWERTYKeyCode":52,"modifiers":256,"doubledModifiers":false})"),
                 KeyCombo::InitializeError);
    // Both "modifiers" and "doubledModifiers" must be there; neither has a default.
    EXPECT_THROW(decode(R"({"key":"m","modifiers":256})"), json::out_of_range);
    EXPECT_THROW(decode(R"({"key":"m","doubledModifiers":false})"), json::out_of_range);
    // Types are not converted: true is no number for the modifiers, and 0 is no bool for the flag.
    EXPECT_THROW(decode(R"({"key":"m","modifiers":true,"doubledModifiers":false})"),
                 json::type_error);
    EXPECT_THROW(decode(R"({"key":"m","modifiers":256,"doubledModifiers":0})"), json::type_error);
    EXPECT_THROW(decode(R"({"key":"nope","modifiers":256,"doubledModifiers":false})"),
                 json::exception);
    // With none of the three fields that can name the key, the error is that of a missing field.
    EXPECT_THROW(decode(R"({"modifiers":256,"doubledModifiers":false})"), json::out_of_range);
    EXPECT_EQ(KeyCombo::codingKeyFromString("QWERTYKeyCode"), KeyCombo::CodingKeys::QWERTYKeyCode);
    EXPECT_FALSE(KeyCombo::codingKeyFromString("qwertyKeyCode"));
}

class KeyComboLayouts : public ::testing::Test {
  protected:
    void SetUp() override { sim::InputSources::reset(); }
    void TearDown() override { sim::InputSources::reset(); }
};

TEST_F(KeyComboLayouts, KeyNamesFollowTheSelectedLayout) {
    // Built under the first layout and asked again after the switch below, so values that depend
    // on the layout must be worked out at each call and not kept from construction.
    auto z = KeyCombo::init(Key::z, NSEventModifierFlagCommand | NSEventModifierFlagShift);
    EXPECT_EQ(z->currentKeyCode(), 6);
    EXPECT_EQ(z->characters(), "Z");
    EXPECT_EQ(z->keyEquivalent(), "Z");
    EXPECT_EQ(KeyCombo::init(Key::z, NSEventModifierFlagCommand)->keyEquivalent(), "z");
    EXPECT_EQ(KeyCombo::init(Key::one, NSEventModifierFlagShift)->keyEquivalent(), "1")
        << "only letters take shift into their key equivalent";

    sim::InputSources::enable("com.apple.keylayout.German");
    sim::InputSources::select("com.apple.keylayout.German");
    // German swaps Y and Z, so Z now sits at code 16, where QWERTY has Y.
    EXPECT_EQ(z->currentKeyCode(), 16);
    EXPECT_EQ(z->keyCode(), 6) << "the stored code stays the QWERTY one";
    EXPECT_EQ(z->characters(), "Z");
    // characters() applies shift to a digit, unlike keyEquivalent(), which gave "1" above.
    EXPECT_EQ(KeyCombo::init(Key::one, NSEventModifierFlagShift)->characters(), "!");

    sim::InputSources::enable("com.apple.keylayout.French");
    sim::InputSources::select("com.apple.keylayout.French");
    // 46 is read as a QWERTY code although French is selected, so the key is M. Only then is its
    // place in the French layout looked up, which is 41.
    auto m = KeyCombo::initWithQWERTYKeyCode(46, NSEventModifierFlagCommand);
    EXPECT_EQ(m->currentKeyCode(), 41);
    EXPECT_EQ(m->characters(), "m");
}

TEST_F(KeyComboLayouts, FromEvents) {
    auto event = [](NSEventType type, std::uint16_t code, NSEventModifierFlags flags) {
        return NSEvent::keyEvent(type, flags, 1.0, code);
    };
    EXPECT_EQ(keyCombo(*NSEvent::mouseEvent(NSEventType::leftMouseDown, 0, 1.0)), nullptr);
    // Events pass the same check as init: a letter without a modifier gives no combination.
    EXPECT_EQ(keyCombo(*event(NSEventType::keyDown, 0, 0)), nullptr);
    auto combo = keyCombo(*event(NSEventType::keyDown, 6, NSEventModifierFlagCommand));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->key(), Key::z);
    EXPECT_EQ(keyCombo(*event(NSEventType::keyDown, 52, NSEventModifierFlagCommand)), nullptr);

    sim::InputSources::enable("com.apple.keylayout.German");
    sim::InputSources::select("com.apple.keylayout.German");
    // An event's code is a place on the keyboard and is read through the selected layout: 6 was Z
    // above and is Y in German. Key-up events are accepted too.
    EXPECT_EQ(keyCombo(*event(NSEventType::keyUp, 6, NSEventModifierFlagCommand))->key(), Key::y);
}
