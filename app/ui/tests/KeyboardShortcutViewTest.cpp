/*
 * Drives the shortcut recorder the way a user does, with clicks, key presses and modifier changes
 * in a real key window, and checks what reaches the stored settings, the recorder's look and the
 * reported events. A test writes the settings it needs, then calls show(), which builds the
 * section and finds the recorder in it. A recording ends in one of two ways: a complete
 * combination is stored and reported, while losing the focus puts the earlier state back without a
 * report.
 */
#include "app/ui/KeyboardShortcutView.h"

#include <string>

#include "app/settings/AppSettings.h"
#include "app/ui/Theme.h"
#include "app/hotkeys/tests/WindowKeys.h"
#include "app/ui/tests/WindowTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/dispatch/MainLoop.h"

namespace windowtest {
namespace {

using K = Defaults::Keys;

// A virtual key code names a key's position, not its character, so the test that types it compares
// the event with the key text read back from the settings.
constexpr std::uint16_t keyCodeK = 40;

class KeyboardShortcutViewTest : public WindowsTest {
  protected:
    void SetUp() override {
        WindowsTest::SetUp();
        // This flag lives outside the fixture, so a value left by an earlier test would otherwise
        // show up here.
        didSaveNewShortcut() = false;
    }

    // The preferences' shortcut section in a key window.
    void show() {
        host_ = std::make_shared<NSHostingView>(View(HotKeyView()));
        window_ =
            std::make_shared<NSWindow>(NSRect{{100, 100}, {420, 120}}, NSWindowStyleMaskTitled,
                                       NSBackingStoreType::buffered, false);
        window_->setContentView(host_);
        window_->makeKeyAndOrderFront(nullptr);
        // The update builds the subviews; the search below depends on it.
        host_->update();
        // The section creates the recorder itself, so it is picked out by type from the host's
        // direct subviews.
        for (const auto& view : host_->subviews())
            if (auto r = std::dynamic_pointer_cast<RecordView>(view)) recorder_ = r;
        ASSERT_NE(recorder_, nullptr);
    }
    void typeKey(std::uint16_t code, NSEventModifierFlags flags) {
        keys_.keyDown(*window_, code, flags);
    }
    // Passes the whole set of modifiers now held, not a change: 0 means that all are released.
    void flags(NSEventModifierFlags flags) { keys_.flagsChanged(*window_, flags); }

    // A snapshot of the six settings that make up a shortcut. The defaulted comparison covers
    // every field, so one check can show that nothing changed.
    struct Shortcut {
        std::int64_t keyCode;
        std::string keyCodeString;
        bool doubled;
        bool enabled;
        std::int64_t modifiers;
        std::string modifiersString;
        bool operator==(const Shortcut&) const = default;
    };
    static Shortcut stored() {
        // Filled by position: the order must match the fields above. The two integers, like the
        // two strings, could be swapped without a compile error.
        return {Defaults::get(K::keyCode()),
                Defaults::get(K::keyCodeString()),
                Defaults::get(K::keyDoubleModifiers()),
                Defaults::get(K::keyEnabled()),
                Defaults::get(K::keyModifiers()),
                Defaults::get(K::keyModifiersString())};
    }

    std::shared_ptr<NSHostingView> host_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<RecordView> recorder_;
    hotkeystest::WindowKeys keys_{10};
};

TEST_F(KeyboardShortcutViewTest, ClickingInAndAwayPutsThePreviousShortcutBack) {
    // Set before show() so that the recorder starts from this shortcut; the same 46 must come back
    // after the click away.
    Defaults::set(K::keyCode(), std::int64_t{46});
    Defaults::set(K::keyModifiersString(), std::string("⇧⌘"));
    show();
    const auto before = stored();
    EXPECT_EQ(recorder_->clearButtonMode(), ClearButtonMode::whenRecorded);
    ASSERT_NE(recorder_->keyCombo(), nullptr);
    recorder_->display();
    EXPECT_FALSE(recorder_->clearButton()->isHidden());

    ASSERT_TRUE(recorder_->beginRecording());
    EXPECT_TRUE(recorder_->isRecording());
    EXPECT_EQ(recorder_->borderColor(), Theme::red());
    EXPECT_EQ(recorder_->tintColor(), Theme::red());
    EXPECT_EQ(recorder_->borderWidth(), 2);
    EXPECT_EQ(recorder_->cornerRadius(), 2);
    // Recording empties the field and turns the stored shortcut off, which is why both have to be
    // put back when nothing is typed.
    EXPECT_EQ(recorder_->keyCombo(), nullptr);
    EXPECT_FALSE(Defaults::get(K::keyEnabled()));  // the old hot key is off while typing
    EXPECT_FALSE(recorder_->focusRingMask());      // no ring while recording

    window_->makeFirstResponder(nullptr);  // click away
    EXPECT_FALSE(recorder_->isRecording());
    // Comparing the whole snapshot also proves that the enabled setting, off during the recording,
    // is back to its earlier value.
    EXPECT_EQ(stored(), before);
    ASSERT_NE(recorder_->keyCombo(), nullptr);
    EXPECT_EQ(recorder_->keyCombo()->keyCode(), 46);
    EXPECT_EQ(recorder_->borderColor()->description(), "controlShadowColor");
    EXPECT_EQ(recorder_->tintColor()->description(), "controlAccentColor");
    EXPECT_EQ(recorder_->borderWidth(), defaultRecorderBorderWidth());
    EXPECT_EQ(recorder_->cornerRadius(), defaultRecorderCornerRadius());
    EXPECT_EQ(eventCount("changed_keyboard_shortcut"), 0u);
}

// Counterpart of the test above: ending a recording must restore the earlier enabled value, not
// simply switch the shortcut on.
TEST_F(KeyboardShortcutViewTest, WithNoShortcutClickingInAndAwayLeavesItOff) {
    Defaults::set(K::keyEnabled(), false);
    show();
    EXPECT_EQ(recorder_->keyCombo(), nullptr);
    ASSERT_TRUE(recorder_->beginRecording());
    window_->makeFirstResponder(nullptr);
    EXPECT_FALSE(Defaults::get(K::keyEnabled()));
    EXPECT_EQ(recorder_->keyCombo(), nullptr);
}

struct RecordCase {
    const char* name;
    std::function<void(KeyboardShortcutViewTest&)> type;
};

TEST_F(KeyboardShortcutViewTest, ARecordedCombinationIsStoredAndReported) {
    show();
    ASSERT_TRUE(recorder_->beginRecording());
    typeKey(keyCodeK, NSEventModifierFlagOption | NSEventModifierFlagCommand);
    EXPECT_FALSE(recorder_->isRecording());  // the recorder ends the recording itself
    auto s = stored();
    EXPECT_EQ(s.keyCode, keyCodeK);
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.doubled);
    // Stored in Carbon's modifier bits, not the AppKit flags typed above: 0x800 for Option plus
    // 0x100 for Command gives 0x900, or 2304. The double tap below stores 0x800 alone.
    EXPECT_EQ(s.modifiers, 0x800 | 0x100);
    EXPECT_EQ(s.modifiersString, "⌥⌘");
    EXPECT_EQ(lastEventParameter("changed_keyboard_shortcut", "double_tap"), "Off");
    EXPECT_EQ(lastEventParameter("changed_keyboard_shortcut", "shortcut"), "⌥⌘" + s.keyCodeString);
    EXPECT_FALSE(didSaveNewShortcut());

    // A double tap of Option.
    ASSERT_TRUE(recorder_->beginRecording());
    // Two full presses and releases with no key between them make the double tap.
    flags(NSEventModifierFlagOption);
    flags(0);
    flags(NSEventModifierFlagOption);
    flags(0);
    EXPECT_FALSE(recorder_->isRecording());
    // No key belongs to a double tap, so the key code 40 and its text from the first recording
    // must not linger.
    EXPECT_EQ(stored(), (Shortcut{0, "", true, true, 0x800, "⌥ (twice)"}));
    EXPECT_EQ(lastEventParameter("changed_keyboard_shortcut", "double_tap"), "On");
    EXPECT_EQ(lastEventParameter("changed_keyboard_shortcut", "shortcut"), "⌥ (twice)");
    // One event for each of the two recordings.
    EXPECT_EQ(eventCount("changed_keyboard_shortcut"), 2u);
    sim::MainLoop::runUntilIdle();
}

TEST_F(KeyboardShortcutViewTest, TheClearButtonOutsideARecordingOnlyTurnsTheShortcutOff) {
    show();
    const auto before = stored();
    recorder_->display();
    ASSERT_FALSE(recorder_->clearButton()->isHidden());
    ASSERT_TRUE(recorder_->clearButton()->performClick());
    auto after = stored();
    EXPECT_FALSE(after.enabled);
    // Undo the one expected difference in the copy, so that the comparison covers the other five
    // fields.
    after.enabled = true;
    EXPECT_EQ(after, before);
    EXPECT_EQ(recorder_->keyCombo(), nullptr);
    // Drawn again before the check, since the button's visibility is brought up to date with the
    // display.
    recorder_->display();
    EXPECT_TRUE(recorder_->clearButton()->isHidden());
    EXPECT_EQ(eventCount("changed_keyboard_shortcut"), 0u);
}

TEST_F(KeyboardShortcutViewTest, TheViewTreeShowsWhatTheRecorderShows) {
    show();
    EXPECT_NE(host_->dump().find("KeyboardShortcutView(shortcut ⇧⌘ M) ["), std::string::npos)
        << host_->dump();
    ASSERT_TRUE(recorder_->beginRecording());
    EXPECT_NE(host_->dump().find("KeyboardShortcutView(no shortcut, recording) ["),
              std::string::npos)
        << host_->dump();
    // Ends the recording, so that the test doesn't finish with the shortcut still switched off.
    window_->makeFirstResponder(nullptr);
}

// Changing a setting the section depends on replaces the section value while the recorder view
// stays, so the recorder has to be handed the new delegate.
TEST_F(KeyboardShortcutViewTest, TheRecorderKeepsALiveDelegateWhenTheSectionIsBuiltAnew) {
    show();
    Defaults::set(K::pushToTalk(), std::int64_t{2});
    host_->update();  // a new section value, with a new delegate
    host_->update();
    ASSERT_NE(recorder_->delegate(), nullptr);
    ASSERT_TRUE(recorder_->beginRecording());
    // Beyond a pointer that isn't null, the recorder must still react to a recording by changing
    // its look.
    EXPECT_EQ(recorder_->borderColor(), Theme::red());
    window_->makeFirstResponder(nullptr);
}

TEST_F(KeyboardShortcutViewTest, TheSectionLaysOutTheRecorderInTheControlColumn) {
    show();
    auto* label = host_->find("Keyboard shortcut:");
    ASSERT_NE(label, nullptr);
    // The width belongs to the frame around the label, not to the text itself, hence the climb
    // from the label to its enclosing frame.
    EXPECT_EQ(up(label, "frame")->frame().size.width, 152);
    EXPECT_EQ(recorder_->frame().size, (NSSize{240, 32}));
    EXPECT_NE(host_->find("Select this field to record a key combination to toggle your mic."),
              nullptr);
    ASSERT_TRUE(host_->click("Learn more."));
    EXPECT_EQ(openedURLs(),
              std::vector<std::string>{
                  "https://lumbrel.vantorel.com/help/keyboard-shortcut?source=macApp"});
}

}  // namespace
}  // namespace windowtest
