/*
 * Drives the simulated keyboard and checks what reaches Carbon hot key handlers and NSEvent
 * monitors. A key press queues its events, and running the main loop until idle delivers them to a
 * recorder or to a lambda that collects them, after which the test inspects the collected data.
 * The fixtures put the keyboard on a virtual clock before each test and take down handlers, hot
 * keys and monitors after it. One test apart from the fixtures checks the packing of
 * four-character codes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/input/Carbon.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/input/NSEvent.h"

namespace {

// One hot key event as the handler saw it. The thread is sampled inside the handler, and the
// handler number tells which recorder took the event.
struct Delivery {
    UInt32 kind;
    EventHotKeyID id;
    bool onMainThread;
    int handler;
};

// Handed to record as its user data by address, so it must stay alive while its handler can still
// be called. The answer decides whether older handlers see the event: noErr ends the chain,
// eventNotHandledErr passes it on.
struct Recorder {
    std::vector<Delivery> deliveries;
    int handler = 0;
    OSStatus answer = noErr;
};

// An event without a readable hot key ID is not recorded; the handler returns the error instead,
// which EventParameters relies on.
OSStatus record(EventHandlerCallRef, EventRef event, void* userData) {
    auto* recorder = static_cast<Recorder*>(userData);
    EventHotKeyID id;
    const OSStatus status = GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID,
                                              nullptr, sizeof id, nullptr, &id);
    if (status != noErr) return status;
    recorder->deliveries.push_back(
        {GetEventKind(event), id, NSThread::isMainThread(), recorder->handler});
    return recorder->answer;
}

// install passes the length of this array as the number 2, so a new entry needs that number
// changed too.
const EventTypeSpec kHotKeyEvents[] = {{kEventClassKeyboard, kEventHotKeyPressed},
                                       {kEventClassKeyboard, kEventHotKeyReleased}};

class HotKeyEvents : public ::testing::Test {
  protected:
    // The clock is set before the reset because the keyboard's time stamps start again from the
    // clock at that point. The idle run drains work left in the queue before the test begins.
    void SetUp() override {
        sim::useVirtualClock();
        sim::Keyboard::reset();
        sim::MainLoop::runUntilIdle();
    }
    // Handlers go first: they point to recorders that were locals of the test body and no longer
    // exist, so the idle run below must not reach them. Hot keys are found by listing, which
    // spares tests from tracking their refs. The real clock returns once the queue is drained.
    void TearDown() override {
        for (auto handler : handlers_) RemoveEventHandler(handler);
        for (const auto& key : sim::Keyboard::registeredHotKeys()) UnregisterEventHotKey(key.ref);
        sim::Keyboard::reset();
        sim::MainLoop::runUntilIdle();
        sim::useRealClock();
    }
    void install(Recorder& recorder) {
        EventHandlerRef ref = nullptr;
        ASSERT_EQ(InstallEventHandler(GetEventDispatcherTarget(), record, 2, kHotKeyEvents,
                                      &recorder, &ref),
                  noErr);
        handlers_.push_back(ref);
    }
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EventHotKeyRef registerKey(UInt32 keyCode, UInt32 modifiers, UInt32 id) {
        EventHotKeyRef ref = nullptr;
        EXPECT_EQ(RegisterEventHotKey(keyCode, modifiers, {fourCharCode("test"), id},
                                      GetEventDispatcherTarget(), 0, &ref),
                  noErr);
        return ref;
    }
    // In order of installation. A test that removes a handler itself must also take it out of
    // here, or TearDown would remove it a second time.
    std::vector<EventHandlerRef> handlers_;
};

TEST_F(HotKeyEvents, PressAndReleaseReachTheHandlerOnTheMainQueue) {
    Recorder recorder;
    install(recorder);
    registerKey(46, cmdKey | shiftKey, 7);

    // Registration takes Carbon modifier bits, while the simulated keyboard takes Cocoa flags; the
    // two must name the same keys for the hot key to match.
    sim::Keyboard::press(46, NSEventModifierFlagCommand | NSEventModifierFlagShift);
    EXPECT_TRUE(recorder.deliveries.empty()) << "delivered before the main queue ran";
    sim::MainLoop::runUntilIdle();
    sim::Keyboard::release(46);
    sim::MainLoop::runUntilIdle();

    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[0].kind, kEventHotKeyPressed);
    EXPECT_EQ(recorder.deliveries[1].kind, kEventHotKeyReleased);
    EXPECT_EQ(recorder.deliveries[0].id.id, 7u);
    EXPECT_EQ(recorder.deliveries[0].id.signature, fourCharCode("test"));
    EXPECT_TRUE(recorder.deliveries[0].onMainThread);
    // Releasing the key also lets go of the modifiers that were pressed with it.
    EXPECT_EQ(sim::Keyboard::currentModifiers(), 0u);
}

TEST_F(HotKeyEvents, OnlyTheExactModifiersFire) {
    Recorder recorder;
    install(recorder);
    registerKey(46, cmdKey | shiftKey, 1);
    // Function-key shortcuts carry 0x800000, which matching ignores.
    registerKey(96, 0x800000, 2);

    // The first press lacks shift and the second has option too many, so neither matches hot key
    // 1. Key 96 alone fires, and its press and release make the two deliveries.
    sim::Keyboard::pressAndRelease(46, NSEventModifierFlagCommand);
    sim::Keyboard::pressAndRelease(
        46, NSEventModifierFlagCommand | NSEventModifierFlagShift | NSEventModifierFlagOption);
    sim::Keyboard::pressAndRelease(96);
    sim::MainLoop::runUntilIdle();

    ASSERT_EQ(recorder.deliveries.size(), 2u);
    EXPECT_EQ(recorder.deliveries[0].id.id, 2u);
    EXPECT_EQ(recorder.deliveries[1].id.id, 2u);
}

TEST_F(HotKeyEvents, RegistrationConflictsAndListing) {
    auto ref = registerKey(46, cmdKey, 1);
    EventHotKeyRef other = nullptr;
    // A different ID does not help: the key code and modifiers together are what must be unique.
    EXPECT_EQ(RegisterEventHotKey(46, cmdKey, {0, 2}, GetEventDispatcherTarget(), 0, &other),
              eventHotKeyExistsErr);
    sim::Keyboard::holdHotKeyInOtherProgram(0, controlKey);
    EXPECT_EQ(RegisterEventHotKey(0, controlKey, {0, 3}, GetEventDispatcherTarget(), 0, &other),
              eventHotKeyExistsErr);
    // Key code 200 is refused as a bad parameter, not as a conflict.
    EXPECT_EQ(RegisterEventHotKey(200, cmdKey, {0, 4}, GetEventDispatcherTarget(), 0, &other),
              paramErr);

    // Neither the three refused registrations nor the other program's hot key appear in the list.
    auto listed = sim::Keyboard::registeredHotKeys();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].keyCode, 46u);
    EXPECT_EQ(listed[0].modifiers, static_cast<UInt32>(cmdKey));
    EXPECT_EQ(listed[0].ref, ref);

    EXPECT_EQ(UnregisterEventHotKey(ref), noErr);
    EXPECT_EQ(UnregisterEventHotKey(ref), eventHotKeyInvalidErr);
    // Once unregistered or let go by the other program, a combination can be registered again.
    EXPECT_NE(registerKey(46, cmdKey, 5), nullptr);
    sim::Keyboard::releaseOtherProgramHotKeys();
    EXPECT_NE(registerKey(0, controlKey, 6), nullptr);
}

TEST_F(HotKeyEvents, HandlersRunNewestFirstAndPassOnWhenNotHandled) {
    Recorder older, newer;
    older.handler = 1;
    newer.handler = 2;
    install(older);
    install(newer);
    registerKey(12, cmdKey, 1);

    sim::Keyboard::pressAndRelease(12, NSEventModifierFlagCommand);
    sim::MainLoop::runUntilIdle();
    // A press and a release make two deliveries, and the newer handler's noErr keeps both from the
    // older one.
    EXPECT_EQ(newer.deliveries.size(), 2u);
    EXPECT_TRUE(older.deliveries.empty());

    // From here the newer handler still records each event but hands it on, so the older one gets
    // its first two.
    newer.answer = eventNotHandledErr;
    sim::Keyboard::pressAndRelease(12, NSEventModifierFlagCommand);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(older.deliveries.size(), 2u);

    // With the newer handler gone, the older one gets the events although the newer recorder's
    // answer is unchanged.
    RemoveEventHandler(handlers_.back());
    handlers_.pop_back();
    newer.deliveries.clear();
    older.deliveries.clear();
    sim::Keyboard::pressAndRelease(12, NSEventModifierFlagCommand);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(newer.deliveries.empty());
    EXPECT_EQ(older.deliveries.size(), 2u);
}

TEST_F(HotKeyEvents, EventParameters) {
    EventRef event = nullptr;
    ASSERT_EQ(CreateEvent(nullptr, kEventClassKeyboard, kEventHotKeyPressed, 0, 0, &event), noErr);
    // A fresh event has no parameters, so the first read finds nothing. Once a value of another
    // type is stored under the same name, the read fails on the type instead.
    EventHotKeyID id;
    EXPECT_EQ(GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr,
                                sizeof id, nullptr, &id),
              eventParameterNotFoundErr);
    const UInt32 number = 3;
    SetEventParameter(event, kEventParamDirectObject, fourCharCode("magn"), sizeof number, &number);
    EXPECT_EQ(GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr,
                                sizeof id, nullptr, &id),
              errAECoercionFail);

    // The recorder's own answer is noErr, so the error expected below can come only from record's
    // early return. The event is sent directly, without the main loop.
    Recorder recorder;
    install(recorder);
    // The recording handler answers the parameter's failure.
    EXPECT_EQ(SendEventToEventTarget(event, GetEventDispatcherTarget()), errAECoercionFail);
    ReleaseEvent(event);
}

// Short codes are padded with spaces, so "ab" equals "ab  ". The empty string, more than four
// characters and non-ASCII bytes give 0; the last string is one accented letter in two bytes of
// UTF-8.
TEST(UTGetOSTypeFromString, CodesOfUpToFourCharacters) {
    EXPECT_EQ(UTGetOSTypeFromString("keyb"), fourCharCode("keyb"));
    EXPECT_EQ(UTGetOSTypeFromString("ab"), fourCharCode("ab  "));
    EXPECT_EQ(UTGetOSTypeFromString(""), 0u);
    EXPECT_EQ(UTGetOSTypeFromString("longer"), 0u);
    EXPECT_EQ(UTGetOSTypeFromString("\xC3\xA9"), 0u);
}

class Monitors : public HotKeyEvents {
  protected:
    // Monitors go before the base class runs the main loop, since their lambdas refer to locals of
    // the finished test body.
    void TearDown() override {
        for (const auto& token : tokens_) NSEvent::removeMonitor(token);
        HotKeyEvents::TearDown();
    }
    std::vector<std::shared_ptr<NSObject>> tokens_;
};

TEST_F(Monitors, FlagsChangedReachGlobalAndLocalMonitorsWithOneTimestamp) {
    std::vector<std::pair<char, std::shared_ptr<NSEvent>>> seen;
    tokens_.push_back(NSEvent::addGlobalMonitorForEventsMatchingMask(
        NSEventMaskFlagsChanged, [&](const auto& e) { seen.emplace_back('g', e); }));
    tokens_.push_back(
        NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskFlagsChanged, [&](const auto& e) {
            seen.emplace_back('l', e);
            return e;
        }));

    // Command down and command up each reach both monitors, which makes four entries. The first
    // two are the same event object, and the third is the release, with no flags left.
    sim::Keyboard::tapModifier(NSEventModifierFlagCommand);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    EXPECT_EQ(seen[0].second->type(), NSEventType::flagsChanged);
    EXPECT_EQ(seen[0].second->modifierFlags(), NSEventModifierFlagCommand);
    EXPECT_EQ(seen[0].second->keyCode(), kVK_Command);
    EXPECT_EQ(seen[2].second->modifierFlags(), 0u);
    EXPECT_LT(seen[0].second->timestamp(), seen[2].second->timestamp())
        << "two events at one moment must still differ";

    seen.clear();
    // With local delivery off, the same down and up leave two entries, both from the global
    // monitor.
    sim::Keyboard::setMonitorDelivery(sim::MonitorDelivery::globalOnly);
    sim::Keyboard::tapModifier(NSEventModifierFlagOption);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 'g');
}

TEST_F(Monitors, ModifiersGoDownOneByOneInFixedOrder) {
    std::vector<NSEventModifierFlags> flags;
    tokens_.push_back(NSEvent::addGlobalMonitorForEventsMatchingMask(
        NSEventMaskFlagsChanged, [&](const auto& e) { flags.push_back(e->modifierFlags()); }));
    // The order of the flags in the call does not matter: control goes down before command. On
    // release control goes up first too, so the flags run control, both, command, none.
    sim::Keyboard::press(0, NSEventModifierFlagCommand | NSEventModifierFlagControl);
    sim::Keyboard::release(0);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(flags, (std::vector<NSEventModifierFlags>{
                         NSEventModifierFlagControl,
                         NSEventModifierFlagControl | NSEventModifierFlagCommand,
                         NSEventModifierFlagCommand, 0}));
}

TEST_F(Monitors, KeyEventsPassLocalMonitorsToTheApplication) {
    std::vector<std::shared_ptr<NSEvent>> app;
    sim::Keyboard::setApplicationEventHandler([&](const auto& e) { app.push_back(e); });
    // Captured by reference, so the test can change the monitor's answer midway. A null answer
    // stops the event; returning it passes it on to the application.
    bool swallow = false;
    tokens_.push_back(NSEvent::addLocalMonitorForEventsMatchingMask(
        NSEventMaskKeyDown, [&](const auto& e) { return swallow ? nullptr : e; }));

    sim::Keyboard::press(0, NSEventModifierFlagShift);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(app.size(), 2u);  // shift's flags change, then the key
    EXPECT_EQ(app[1]->type(), NSEventType::keyDown);
    EXPECT_EQ(app[1]->characters(), "A");
    // Shift still counts here, so the text is "A" and not "a".
    EXPECT_EQ(app[1]->charactersIgnoringModifiers(), "A");
    sim::Keyboard::release(0);
    sim::MainLoop::runUntilIdle();

    // Cleared after the release of key 0 was delivered, so what follows comes from key 123 alone.
    app.clear();
    swallow = true;
    sim::Keyboard::press(123);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(app.empty());
    sim::Keyboard::release(123);
    sim::MainLoop::runUntilIdle();
    // The monitor's mask covers key-down events only, so the release gets through although swallow
    // is still set.
    ASSERT_EQ(app.size(), 1u);
    EXPECT_EQ(app[0]->type(), NSEventType::keyUp);
    // Key 123 is the left arrow, which carries these two flags with no modifier held.
    EXPECT_EQ(app[0]->modifierFlags(), NSEventModifierFlagFunction | NSEventModifierFlagNumericPad);
}

TEST_F(Monitors, AtMovesTheVirtualClockFirst) {
    std::vector<double> stamps;
    tokens_.push_back(NSEvent::addGlobalMonitorForEventsMatchingMask(
        NSEventMaskFlagsChanged, [&](const auto& e) { stamps.push_back(e->timestamp()); }));
    const auto start = sim::Clock::now();
    // The time given is 250 ms ahead; the clock is moved there before the events are stamped, so
    // the first stamp matches the new time.
    sim::Keyboard::tapModifier(NSEventModifierFlagShift, start + std::chrono::milliseconds(250));
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(sim::Clock::now(), start + std::chrono::milliseconds(250));
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_NEAR(stamps[0], sim::toSeconds(sim::Clock::now().time_since_epoch()), 1e-5);
}

// A test that sets the clock back resets the keyboard: its stamps follow the
// clock from there, not the latest stamp of before.
TEST_F(Monitors, AResetKeyboardStampsByTheClockSetBack) {
    std::vector<double> stamps;
    tokens_.push_back(NSEvent::addGlobalMonitorForEventsMatchingMask(
        NSEventMaskFlagsChanged, [&](const auto& e) { stamps.push_back(e->timestamp()); }));
    sim::Keyboard::tapModifier(NSEventModifierFlagShift, sim::Clock::now() + std::chrono::hours(1));
    sim::MainLoop::runUntilIdle();
    sim::useVirtualClock();  // back to where the virtual clock starts
    // The first tap left stamps an hour ahead. Since stamps must keep rising, the next ones would
    // stay beyond that hour without this reset.
    sim::Keyboard::reset();
    sim::Keyboard::tapModifier(NSEventModifierFlagShift);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(stamps.size(), 4u);
    // Each tap gives two stamps, so index 2 is the first one after the reset.
    EXPECT_NEAR(stamps[2], sim::toSeconds(sim::Clock::now().time_since_epoch()), 1e-5);
}

TEST_F(Monitors, BeepsAreCounted) {
    // Compared with the count before, so the test does not depend on where counting starts.
    const int before = sim::Keyboard::beepCount();
    NSBeep();
    EXPECT_EQ(sim::Keyboard::beepCount(), before + 1);
}

}  // namespace
