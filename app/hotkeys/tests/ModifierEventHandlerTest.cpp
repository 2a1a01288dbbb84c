/*
 * Feeds timed changes of modifier flags to the double-tap detector and checks what it reports. A
 * first tap arms a modifier, and the same one pressed again within 300 ms is reported once and
 * disarmed; otherwise a delayed clearing on the main queue drops it. The clock is virtual, so
 * moving it to the time of the next step also runs the clearings that fall due before it.
 */
#include "app/hotkeys/ModifierEventHandler.h"

#include <gtest/gtest.h>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"

namespace {

constexpr NSEventModifierFlags cmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags shift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags opt = NSEventModifierFlagOption;

// The time counts from the start of the sequence, and flags are all those held after the change,
// so 0 means everything was released.
struct Step {
    int ms;
    NSEventModifierFlags flags;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::vector<NSEventModifierFlags> reports;
};

class ModifierEventHandlerTest : public ::testing::Test {
  protected:
    // Sequences also calls this by hand for each of its rows, so it must build the whole state
    // anew, including an empty list of reports.
    void SetUp() override {
        reports_.clear();
        sim::useVirtualClock();
        handler_ =
            ModifierEventHandler::init(std::chrono::milliseconds(300), DispatchQueue::main());
        handler_->setDoubleTapped([this](NSEventModifierFlags f) { reports_.push_back(f); });
        start_ = sim::Clock::now();
    }
    // One second is longer than the 300 ms delay, so a clearing still pending runs now and cannot
    // reach into the next sequence.
    void TearDown() override {
        sim::advanceAndRun(std::chrono::seconds(1));
        sim::useRealClock();
    }
    // Moves the clock forward, never back, and then delivers the event. Without a timestamp the
    // event gets its own time in seconds, so 80 becomes 0.08.
    void at(int ms, NSEventModifierFlags flags, double timestamp = -1) {
        const auto when = start_ + std::chrono::milliseconds(ms);
        if (when > sim::Clock::now()) sim::advanceAndRun(when - sim::Clock::now());
        handler_->handleModifiersEvent(flags, timestamp >= 0 ? timestamp : ms / 1000.0);
    }
    std::shared_ptr<ModifierEventHandler> handler_;
    std::vector<NSEventModifierFlags> reports_;
    sim::Time start_;
};

TEST_F(ModifierEventHandlerTest, Sequences) {
    // In the late case the tap at 0 is cleared at 300, so the press at 350 is a first tap again.
    // In the swallowed chord, the shift left over at 40 must not pass for a second tap of the
    // shift from 0. With three taps, the report at 100 disarms option, and the press at 200 merely
    // arms it again.
    const Sequence sequences[] = {
        {"double tap", {{0, cmd}, {80, 0}, {200, cmd}, {260, 0}}, {cmd}},
        {"second tap too late", {{0, cmd}, {80, 0}, {350, cmd}}, {}},
        {"chord release is swallowed",
         {{0, shift}, {20, shift | cmd}, {40, shift}, {60, 0}, {100, cmd}},
         {}},
        {"armed modifier survives a chord",
         {{0, cmd}, {20, cmd | shift}, {40, cmd}, {60, 0}, {100, cmd}},
         {cmd}},
        {"three taps report once", {{0, opt}, {50, 0}, {100, opt}, {150, 0}, {200, opt}}, {opt}},
        {"caps lock and function count for nothing",
         {{0, NSEventModifierFlagCapsLock}, {50, NSEventModifierFlagFunction}, {100, cmd}},
         {}},
        {"caps lock held while tapping",
         {{0, cmd | NSEventModifierFlagCapsLock},
          {50, NSEventModifierFlagCapsLock},
          {100, cmd | NSEventModifierFlagCapsLock}},
         {cmd}},
        {"another modifier re-arms", {{0, cmd}, {50, 0}, {100, opt}, {150, 0}, {200, opt}}, {opt}},
        // The clearing of the first tap (at 300) must not drop the tap at 250.
        {"earlier clearing keeps a later tap",
         {{0, opt}, {20, 0}, {250, cmd}, {270, 0}, {400, cmd}},
         {cmd}},
    };
    for (const auto& sequence : sequences) {
        SetUp();
        for (const auto& step : sequence.steps) at(step.ms, step.flags);
        EXPECT_EQ(reports_, sequence.reports) << sequence.name;
        TearDown();
    }
}

TEST_F(ModifierEventHandlerTest, OneEventSeenTwiceCountsOnce) {
    // The same timestamp marks the same event, so the second call is ignored and command stays
    // armed. The later 5.1 is a new press and completes the tap, even without a release in
    // between.
    at(0, cmd, 5.0);
    at(0, cmd, 5.0);
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(handler_->tappingModifierFlags(), cmd);
    at(100, cmd, 5.1);
    EXPECT_EQ(reports_, std::vector<NSEventModifierFlags>{cmd});
}

TEST_F(ModifierEventHandlerTest, ADoubleTapWithoutCallbackStillDisarms) {
    handler_->setDoubleTapped(nullptr);
    at(0, cmd);
    at(100, cmd);
    // The modifier is disarmed although there was nobody to call.
    EXPECT_EQ(handler_->tappingModifierFlags(), 0u);
    at(150, shift | cmd);
    EXPECT_TRUE(handler_->isTappingMultiModifiers());
}

TEST_F(ModifierEventHandlerTest, AClearingAfterTheHandlerIsGoneDoesNothing) {
    // This press schedules the clearing for 300 ms later, and the handler is dropped while it is
    // pending.
    at(0, cmd);
    std::weak_ptr<ModifierEventHandler> weak = handler_;
    handler_.reset();
    EXPECT_TRUE(weak.expired()) << "the pending clearing keeps the handler alive";
    // Lets the memory go too, so that a clearing touching it is caught.
    weak.reset();
    // 400 ms is past the delay, so the clearing does run, with its handler gone.
    sim::advanceAndRun(std::chrono::milliseconds(400));
}

}  // namespace
