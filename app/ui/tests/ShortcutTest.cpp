// The global shortcut in its three modes and as a double tap, the mute
// changes behind it, and what it shows.

#include <functional>

#include "app/hotkeys/HotKey.h"
#include "app/hotkeys/RecordView.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppWindows.h"
#include "app/ui/WindowConsole.h"
#include "app/ui/tests/ShellTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/swiftui/NSHostingView.h"
#include "platform/swiftui/NSHostingViewTesting.h"

namespace shelltest {
namespace {

using K = Defaults::Keys;
// Most tests here store no key of their own, so press() depends on Shift-Command-M being the
// default shortcut.
constexpr UInt16 kKeyM = 46;
constexpr NSEventModifierFlags kShiftCommand =
    NSEventModifierFlagShift | NSEventModifierFlagCommand;

class ShortcutTest : public ShellTest {
  protected:
    void press() {
        sim::Keyboard::press(kKeyM, kShiftCommand);
        settle();
    }
    void release() {
        sim::Keyboard::release(kKeyM);
        settle();
    }
    // The taps are 0.05 s apart in virtual time. The second that passes afterwards separates this
    // pair from the next call's, so two calls are not taken for one run of four taps.
    void doubleTapCommand() {
        sim::Keyboard::tapModifier(NSEventModifierFlagCommand);
        sim::advanceAndRun(sim::seconds(0.05));
        sim::Keyboard::tapModifier(NSEventModifierFlagCommand);
        settle();
        sim::advanceAndRun(sim::seconds(1));
    }
};

// The expected mute state after the key goes down and after it comes up, with the source the event
// has to name.
struct ModeCase {
    std::int64_t pushToTalk;
    bool startMuted;
    bool afterPress;
    bool afterRelease;
    const char* source;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase; without it, failures would print the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << "mode " << c.pushToTalk << (c.startMuted ? ", muted" : ", live");
}

class ShortcutModeTest : public ShortcutTest, public ::testing::WithParamInterface<ModeCase> {};

// Mode and mute state are stored before launch, so the shell has to apply them to the devices
// itself, which the first assertion checks before a key is touched.
TEST_P(ShortcutModeTest, PressAndReleaseFollowTheMode) {
    const auto& c = GetParam();
    Defaults::set(K::pushToTalk(), c.pushToTalk);
    Defaults::set(K::devicesMuted(), c.startMuted);
    Defaults::set(K::muteNotifications(), true);
    launch();
    ASSERT_TRUE(allInputs(c.startMuted ? "muted" : "live"));

    press();
    EXPECT_EQ(devicesMuted(), c.afterPress);
    EXPECT_TRUE(allInputs(c.afterPress ? "muted" : "live"));
    EXPECT_EQ(lastEventParameter("mic_muted", "source"), c.source);
    EXPECT_EQ(lastEventParameter("mic_muted", "shortcut"), "⇧⌘M");
    // A bezel appears because notifications were turned on above; its text names the new state,
    // not the former one.
    ASSERT_TRUE(sim::Bezels::current());
    EXPECT_EQ(sim::Bezels::current()->messageText, c.afterPress ? "Muted" : "Live");

    release();
    EXPECT_EQ(devicesMuted(), c.afterRelease);
    EXPECT_TRUE(allInputs(c.afterRelease ? "muted" : "live"));
    EXPECT_EQ(eventCount("mic_muted"), 1u) << "a release sends no event";
}

// In toggle mode the release changes nothing: live, muted, muted. In the hold modes it returns to
// the start: mode 1 goes muted, live, muted and mode 2 goes live, muted, live. The hold rows start
// in the resting state of their mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, ShortcutModeTest,
    ::testing::Values(ModeCase{0, false, true, true, "Keyboard: toggle"},
                      ModeCase{0, true, false, false, "Keyboard: toggle"},
                      ModeCase{1, true, false, true, "Keyboard: Hold to speak"},
                      ModeCase{2, false, true, false, "Keyboard: Hold to mute"}));

// The shortcut here is a modifier without a key. The second double tap has to undo the first,
// which also shows that the two pairs are told apart.
TEST_F(ShortcutTest, ADoubleTapToggles) {
    Defaults::set(K::keyDoubleModifiers(), true);
    Defaults::set(K::keyModifiers(), std::int64_t{0x100});
    Defaults::set(K::keyModifiersString(), std::string("⌘ (twice)"));
    Defaults::set(K::pushToTalk(), std::int64_t{0});
    launch();
    doubleTapCommand();
    EXPECT_TRUE(devicesMuted());
    EXPECT_TRUE(allInputs("muted"));
    EXPECT_EQ(lastEventParameter("mic_muted", "source"), "Keyboard: toggle");
    doubleTapCommand();
    EXPECT_FALSE(devicesMuted());
}

// hotKeyDown() is called twice with no release in between. In mode 2 an ordinary press mutes, so a
// second one would leave the microphones muted; with the double-tap flag set it unmutes instead.
TEST_F(ShortcutTest, ADoubleTapTogglesEvenInAHoldMode) {
    Defaults::set(K::keyDoubleModifiers(), true);
    Defaults::set(K::keyModifiers(), std::int64_t{0x100});
    Defaults::set(K::pushToTalk(), std::int64_t{2});
    auto& app = launch();
    ASSERT_FALSE(devicesMuted());
    app.hotKeyDown();
    EXPECT_TRUE(devicesMuted());
    app.hotKeyDown();
    EXPECT_FALSE(devicesMuted());
}

// Notifications are left at their default, and the mute is checked first so that the missing bezel
// is not due to a press that did nothing.
TEST_F(ShortcutTest, NoBezelWhileNotificationsAreOff) {
    launch();
    press();
    EXPECT_TRUE(devicesMuted());
    EXPECT_FALSE(sim::Bezels::current());
}

// The refusal has one direction. Muting without a device leaves the setting false and shows an
// error bezel, even though notifications were not turned on, while unmuting is still stored.
TEST_F(ShortcutTest, WithoutMicrophonesMutingIsRefusedAndUnmutingStored) {
    auto& app = launch();
    unplugAllInputs();
    // Bezels shown during launch or unplugging are dropped, so the one found below belongs to
    // setMuted().
    sim::Bezels::clear();
    app.setMuted(true);
    EXPECT_FALSE(devicesMuted());
    EXPECT_TRUE(log_->contains("No compatible input devices found."));
    ASSERT_TRUE(sim::Bezels::current());
    EXPECT_EQ(sim::Bezels::current()->messageText, "Mute error");

    // Writing the setting directly gives setMuted(false) something to change; the refused mute
    // above left it false.
    Defaults::set(K::devicesMuted(), true);
    app.setMuted(false);
    EXPECT_FALSE(devicesMuted());
}

// Disabling the shortcut removes its registration, so the key press has no effect. After enabling
// it and changing the key code, a single registration remains, which means the new key has
// replaced M while Shift and Command are kept.
TEST_F(ShortcutTest, TheShortcutFollowsItsSettings) {
    auto& app = launch();
    Defaults::set(K::keyEnabled(), false);
    settle();
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());
    press();
    release();
    EXPECT_FALSE(devicesMuted());

    Defaults::set(K::keyEnabled(), true);
    Defaults::set(K::keyCode(), std::int64_t{0});  // A
    settle();
    ASSERT_EQ(sim::Keyboard::registeredHotKeys().size(), 1u);
    EXPECT_EQ(sim::Keyboard::registeredHotKeys()[0].keyCode, 0u);
    sim::Keyboard::pressAndRelease(0, kShiftCommand);
    settle();
    EXPECT_TRUE(devicesMuted());

    // The double-tap flag alone is not observed.
    auto hotKey = app.hotKeyListener();
    Defaults::set(K::keyDoubleModifiers(), true);
    settle();
    // Comparing the listener itself shows that it was not rebuilt; a replacement with equal
    // settings would fail.
    EXPECT_EQ(app.hotKeyListener(), hotKey);
}

// Notifications are on, so the missing bezel is due to the menu as the source. The event carries
// no "shortcut" parameter, unlike one caused by the keyboard.
TEST_F(ShortcutTest, TheMenuCommandTogglesWithoutABezel) {
    Defaults::set(K::muteNotifications(), true);
    launch();
    sim::StatusBar::click(sim::MouseButton::left);
    ASSERT_TRUE(sim::Menus::choose("Mute"));
    settle();
    EXPECT_TRUE(allInputs("muted"));
    EXPECT_EQ(lastEventParameter("mic_muted", "source"), "Menubar: Dropdown List Item");
    EXPECT_FALSE(lastEventParameter("mic_muted", "shortcut"));
    EXPECT_FALSE(sim::Bezels::current());
}

// Recording takes the shortcut out of service, so each way of closing the window has to end the
// recording and register the old shortcut again, with key code and enabled flag unchanged.
TEST_F(ShortcutTest, ClosingThePreferencesWhileRecordingKeepsTheShortcut) {
    struct Case {
        const char* how;
        std::function<void(AppDelegate&, NSWindow&)> close;
    };
    const Case cases[] = {
        {"close button",
         [](AppDelegate&, NSWindow& window) { sim::Windows::clickCloseButton(window); }},
        {"auxiliary windows closed",
         [](AppDelegate& app, NSWindow&) { app.closeAuxiliaryWindows(); }},
    };
    auto& app = launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        app.openPreferencesWindow(nullptr);
        auto window = app.windows().window("preferences");
        ASSERT_NE(window, nullptr);
        // The hosted view is updated before the recorder is looked up in the window's view tree.
        sim::Views::host(*window)->update();
        auto recorder = findRecorder(window->contentView());
        ASSERT_NE(recorder, nullptr);
        ASSERT_TRUE(recorder->beginRecording());
        settle();
        ASSERT_TRUE(sim::Keyboard::registeredHotKeys().empty());

        c.close(app, *window);
        settle();
        EXPECT_FALSE(app.windows().isPreferencesWindowOpen());
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_TRUE(Defaults::get(K::keyEnabled()));
        EXPECT_EQ(Defaults::get(K::keyCode()), kKeyM);
        EXPECT_EQ(sim::Keyboard::registeredHotKeys().size(), 1u);
        // Two presses show that the shortcut works again and leave the microphones live, which the
        // next case relies on when it expects the first press to mute.
        press();
        release();
        EXPECT_TRUE(devicesMuted());
        press();
        release();
        EXPECT_FALSE(devicesMuted());
    }
}

struct DescriptionCase {
    const char* modifiers;
    const char* key;
    bool doubled;
    const char* expected;
};

// The words come from the stored strings, with modifiers and key joined by " + ": "⇧⌘" and "M"
// give "Shift + Command + M". For a double tap the key is left out, so "⌥ (twice)" with a leftover
// "X" gives "Option (twice)". The text is read straight after the writes, without settling.
TEST_F(ShortcutTest, TheShortcutIsWrittenOutInWords) {
    auto& app = launch();
    for (const auto& c : {DescriptionCase{"⇧⌘", "M", false, "Shift + Command + M"},
                          DescriptionCase{"⌃⌥", "K", false, "Control + Option + K"},
                          DescriptionCase{"⌘ (twice)", "", true, "Command (twice)"},
                          DescriptionCase{"⌥ (twice)", "X", true, "Option (twice)"}}) {
        Defaults::set(K::keyModifiersString(), std::string(c.modifiers));
        Defaults::set(K::keyCodeString(), std::string(c.key));
        Defaults::set(K::keyDoubleModifiers(), c.doubled);
        EXPECT_EQ(app.shortcutDescription(), c.expected);
    }
}

}  // namespace
}  // namespace shelltest
