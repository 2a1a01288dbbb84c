/*
 * Drives the shortcut recorder in a window with simulated key and modifier events, and checks what
 * it records, reports and draws. Events are sent to the window, not to the view, so a test must
 * begin a recording before the recorder takes them. The delegate and the didChange callback write
 * into one list, which lets tests check the order between them. What was drawn is read from
 * lastDrawing(), so display() must come first to bring it up to date.
 */
#include "app/hotkeys/RecordView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/hotkeys/tests/WindowKeys.h"
#include "platform/appkit/NSWindow.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/input/InputSourcesTesting.h"
#include "platform/input/KeyboardTesting.h"

namespace {

constexpr std::uint16_t keyCodeA = 0;
constexpr std::uint16_t keyCodeK = 40;
constexpr std::uint16_t keyCodeF5 = 96;

// Records what the recorder tells it; may refuse to begin.
class RecordingDelegate : public RecordViewDelegate {
  public:
    bool recordViewShouldBeginRecording(RecordView&) override { return allowBegin; }
    bool recordViewCanRecordKeyCombo(RecordView&, const std::shared_ptr<KeyCombo>&) override {
        return true;
    }
    void recordViewDidChangeKeyCombo(RecordView&, const std::shared_ptr<KeyCombo>& combo) override {
        // A null combination means the recorder was cleared.
        calls.push_back(combo ? "delegate " + combo->description() : "delegate none");
    }
    void recordViewDidEndRecording(RecordView&) override { calls.push_back("end"); }

    bool allowBegin = true;
    std::vector<std::string> calls;
};

class RecordViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        sim::Keyboard::reset();
        window_ = std::make_shared<NSWindow>(NSRect{{0, 0}, {300, 100}}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::buffered, false);
        window_->setContentView(std::make_shared<NSView>());
        // The checks on font size and button position below are worked out from this width of 240
        // and height of 32.
        recorder_ = RecordView::make({{10, 10}, {240, 32}});
        window_->contentView()->addSubview(recorder_);
        delegate_ = std::make_shared<RecordingDelegate>();
        recorder_->setDelegate(delegate_);
        recorder_->setDidChange([this](const std::shared_ptr<KeyCombo>& combo) {
            // The prefix tells this callback's entries from the delegate's in the shared list.
            delegate_->calls.push_back(combo ? "didChange " + combo->description()
                                             : "didChange none");
        });
    }
    // Work still queued on the main loop runs while the window and the recorder exist, and so does
    // not reach the next test.
    void TearDown() override { sim::MainLoop::runUntilIdle(); }

    void keyDown(std::uint16_t code, NSEventModifierFlags flags) {
        keys_.keyDown(*window_, code, flags);
    }
    void flagsChanged(NSEventModifierFlags flags) { keys_.flagsChanged(*window_, flags); }
    // A symbol counts as lit when it has the tint colour, since the drawing also lists the symbols
    // that are not active. It draws afresh first, so it shows the state at the moment of the call.
    std::vector<std::string> litSymbols() {
        recorder_->display();
        std::vector<std::string> lit;
        for (const auto& s : recorder_->lastDrawing().symbols)
            if (s.color == recorder_->tintColor()) lit.push_back(s.text);
        return lit;
    }

    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<RecordView> recorder_;
    std::shared_ptr<RecordingDelegate> delegate_;
    hotkeystest::WindowKeys keys_{100};
};

TEST_F(RecordViewTest, RecordsAKeyWithModifiersReportsItAndEndsTheRecording) {
    ASSERT_TRUE(recorder_->beginRecording());
    EXPECT_TRUE(recorder_->isRecording());
    ASSERT_TRUE(recorder_->focusRingMask());
    // The ring surrounds the whole view and is there only while recording.
    EXPECT_EQ(recorder_->focusRingMask()->rect, recorder_->bounds());
    keyDown(keyCodeK, NSEventModifierFlagShift | NSEventModifierFlagCommand);
    EXPECT_FALSE(recorder_->isRecording());
    EXPECT_FALSE(recorder_->focusRingMask());
    ASSERT_NE(recorder_->keyCombo(), nullptr);
    const auto text = recorder_->keyCombo()->description();
    // The new combination is reported first to the callback and then to the delegate, and the end
    // of the recording comes last.
    EXPECT_EQ(delegate_->calls,
              (std::vector<std::string>{"didChange " + text, "delegate " + text, "end"}));
    EXPECT_EQ(litSymbols(), (std::vector<std::string>{"⇧", "⌘"}));
    EXPECT_EQ(recorder_->lastDrawing().keyText, "K");
    EXPECT_EQ(recorder_->lastDrawing().fontSize, 18);  // floor(32 / 1.7)
}

TEST_F(RecordViewTest, TheKeyShowsInCapitalsOnEveryLayout) {
    struct Case {
        const char* layout;
        std::uint16_t keyCode;
        const char* shown;
    };
    // 41 types ö in German and 19 types é in French, and both must show as capitals, accents
    // included.
    const Case cases[] = {
        {"com.apple.keylayout.US", keyCodeK, "K"},
        {"com.apple.keylayout.German", 41, "Ö"},
        {"com.apple.keylayout.French", 19, "É"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        ASSERT_TRUE(sim::InputSources::enable(c.layout));
        ASSERT_TRUE(sim::InputSources::select(c.layout));
        ASSERT_TRUE(recorder_->beginRecording());
        // Option is held on purpose: it can change what a key types, but the view must show the
        // plain key.
        keyDown(c.keyCode, NSEventModifierFlagOption | NSEventModifierFlagCommand);
        ASSERT_FALSE(recorder_->isRecording());
        recorder_->display();
        EXPECT_EQ(recorder_->lastDrawing().keyText, c.shown);
    }
    // The fixture does not reset the input sources, so the test puts the first layout back itself.
    sim::InputSources::reset();
}

TEST_F(RecordViewTest, APlainLetterIsNotTakenButAnFKeyAloneIs) {
    ASSERT_TRUE(recorder_->beginRecording());
    // A letter without a modifier makes no valid combination. The recording stays open, and the
    // same one then takes F5.
    keyDown(keyCodeA, 0);
    EXPECT_TRUE(recorder_->isRecording());
    EXPECT_EQ(recorder_->keyCombo(), nullptr);
    // F5 is sent without flags, so the function flag found below was added when the combination
    // was made.
    keyDown(keyCodeF5, 0);
    EXPECT_FALSE(recorder_->isRecording());
    ASSERT_NE(recorder_->keyCombo(), nullptr);
    EXPECT_NE(recorder_->keyCombo()->modifiers() & 0x800000, 0);  // the function flag
}

TEST_F(RecordViewTest, ADoubleTappedModifierIsRecordedAsADoubleTap) {
    ASSERT_TRUE(recorder_->beginRecording());
    // Press, release and press again make the double tap. The key code plays no part.
    flagsChanged(NSEventModifierFlagOption);
    EXPECT_EQ(litSymbols(), std::vector<std::string>{"⌥"});  // held, while nothing is recorded
    flagsChanged(0);
    flagsChanged(NSEventModifierFlagOption);
    EXPECT_FALSE(recorder_->isRecording());
    ASSERT_NE(recorder_->keyCombo(), nullptr);
    EXPECT_TRUE(recorder_->keyCombo()->doubledModifiers());
    EXPECT_EQ(litSymbols(), std::vector<std::string>{"⌥"});
    // The filler key of a double tap must not appear, so this text is drawn in its place.
    EXPECT_EQ(recorder_->lastDrawing().keyText, "double tap");
}

TEST_F(RecordViewTest, ARefusingDelegateKeepsTheViewIdleWithABeep) {
    delegate_->allowBegin = false;
    const int beeps = sim::Keyboard::beepCount();
    EXPECT_FALSE(recorder_->beginRecording());
    EXPECT_FALSE(recorder_->isRecording());
    // The refusal is heard as exactly one beep more than before.
    EXPECT_EQ(sim::Keyboard::beepCount(), beeps + 1);
}

TEST_F(RecordViewTest, TheClearButtonRemovesTheCombinationAndEndsTheRecording) {
    recorder_->setClearButtonMode(ClearButtonMode::whenRecorded);
    // The first recording gives the button something to clear, and the second gives it a recording
    // to end.
    ASSERT_TRUE(recorder_->beginRecording());
    keyDown(keyCodeK, NSEventModifierFlagCommand);
    recorder_->display();
    ASSERT_FALSE(recorder_->clearButton()->isHidden());
    ASSERT_TRUE(recorder_->beginRecording());
    // Drops the entries of the first recording, so that the list holds only what the click causes.
    delegate_->calls.clear();
    ASSERT_TRUE(recorder_->clearButton()->performClick());
    EXPECT_EQ(delegate_->calls,
              (std::vector<std::string>{"didChange none", "delegate none", "end"}));
    EXPECT_FALSE(recorder_->isRecording());
    recorder_->display();
    // The mode shows the button only with a combination present, so it goes away once that is
    // cleared and the view is drawn again.
    EXPECT_TRUE(recorder_->clearButton()->isHidden());
    // Its frame: side s / 1.2 at the right end.
    const double s = 32 / 1.7, m = (32 - s) / 2.6, c = s / 1.2;
    // With a height of 32, s is about 18.82, m about 5.07 and c about 15.69, which puts the left
    // edge near 240 - 15.69 - 7.60 - 1 = 215.71.
    EXPECT_NEAR(recorder_->clearButton()->frame().origin.x, 240 - c - 1.5 * m - 1, 1e-9);
    EXPECT_NEAR(recorder_->clearButton()->frame().size.width, c, 1e-9);
}

TEST_F(RecordViewTest, ANarrowViewDrawsNoKeyTextAndADisabledOneEndsItsRecording) {
    ASSERT_TRUE(recorder_->beginRecording());
    keyDown(keyCodeK, NSEventModifierFlagCommand);
    // At a width of 90 the key text is left out, while all four modifier symbols are still drawn.
    recorder_->setFrameSize({90, 32});
    recorder_->display();
    EXPECT_FALSE(recorder_->lastDrawing().keyText);
    EXPECT_EQ(recorder_->lastDrawing().symbols.size(), 4u);

    recorder_->setFrameSize({240, 32});
    ASSERT_TRUE(recorder_->beginRecording());
    recorder_->setKeyCombo(KeyCombo::init(Key::k, NSEventModifierFlagCommand));
    // Disabling ends the recording in progress, and a new one is refused while the view is
    // disabled.
    recorder_->setEnabled(false);
    EXPECT_FALSE(recorder_->isRecording());
    EXPECT_FALSE(recorder_->beginRecording());
    recorder_->display();
    // The command symbol belongs to the combination and would otherwise be lit, but here it takes
    // the disabled colour like the rest.
    for (const auto& symbol : recorder_->lastDrawing().symbols)
        EXPECT_EQ(symbol.color, recorder_->textColorDisabled());
    EXPECT_EQ(recorder_->lastDrawing().keyColor->description(),
              NSColor::disabledControlTextColor()->description());
}

}  // namespace
