/*
 * Exercises registration and delivery of hot keys against a simulated keyboard, input sources and
 * clock, so no real key or waiting is involved. A typical test builds hot keys whose action
 * appends to fired_, registers them with a fresh centre, simulates keys and drains the main loop,
 * since main-queue actions arrive only then. Ordinary shortcuts are checked through the ids and
 * references of the keyboard service, doubled modifiers through timed taps. Further tests cover
 * the end of a centre, hand-made events, the shared centre and equality.
 */
#include "app/hotkeys/HotKeyCenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/input/InputSourcesTesting.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/notifications/NSNotificationCenterTesting.h"

namespace {

constexpr NSEventModifierFlags cmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags shift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags opt = NSEventModifierFlagOption;

// One call of an action, with the identifier copied out so that the record does not keep the hot
// key alive.
struct Fired {
    std::string identifier;
    UInt32 kind;
};

class HotKeyCenterTest : public ::testing::Test {
  protected:
    // The clock and the simulated devices are reset before the centre is built, so it starts from
    // a known state. Its own notification centre keeps a posted termination notice inside the
    // test.
    void SetUp() override {
        sim::useVirtualClock();
        sim::Keyboard::reset();
        sim::InputSources::reset();
        notifications_ = std::make_shared<NSNotificationCenter>();
        center_ = HotKeyCenter::init(
            ModifierEventHandler::init(std::chrono::milliseconds(300), DispatchQueue::main()),
            notifications_);
    }
    // The centre goes first, while the simulated keyboard still knows its registrations. The extra
    // second, well over the 300 millisecond double-tap interval, lets pending work run before the
    // real clock returns.
    void TearDown() override {
        center_.reset();
        sim::advanceAndRun(std::chrono::seconds(1));
        sim::Keyboard::reset();
        sim::InputSources::reset();
        sim::useRealClock();
    }
    std::shared_ptr<HotKey> make(const std::string& identifier, std::shared_ptr<KeyCombo> combo,
                                 ActionQueue queue = ActionQueue::main) {
        // The action captures the fixture by raw pointer, so it may run only while the fixture
        // lives; TearDown drains the loop within that time.
        return HotKey::init(identifier, std::move(combo), queue,
                            [this](const std::shared_ptr<HotKey>& hotKey, UInt32 kind) {
                                fired_.push_back({hotKey->identifier(), kind});
                            });
    }
    std::shared_ptr<NSNotificationCenter> notifications_;
    std::shared_ptr<HotKeyCenter> center_;
    std::vector<Fired> fired_;
};

TEST_F(HotKeyCenterTest, PressAndReleaseArriveOnTheMainQueue) {
    auto hotKey = make("toggle", KeyCombo::initWithQWERTYKeyCode(46, cmd | shift));
    // The trailing underscore is needed because register is a reserved word in C++.
    ASSERT_TRUE(center_->register_(hotKey));
    EXPECT_EQ(hotKey->hotKeyId(), 0u);
    ASSERT_NE(hotKey->hotKeyRef(), nullptr);

    sim::Keyboard::press(46, cmd | shift);
    // Still empty: the press has only queued the action, and the loop must run to deliver it.
    EXPECT_TRUE(fired_.empty());
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0].kind, kEventHotKeyPressed);
    sim::Keyboard::release(46);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(fired_.size(), 2u);
    EXPECT_EQ(fired_[1].kind, kEventHotKeyReleased);
}

TEST_F(HotKeyCenterTest, SessionActionsRunInsideTheEventHandler) {
    std::vector<int> order;
    auto hotKey = HotKey::init("session", KeyCombo::init(Key::f5, 0), ActionQueue::session,
                               [&](const auto&, UInt32) { order.push_back(1); });
    ASSERT_TRUE(center_->register_(hotKey));
    // A press without a release, so the action adds a single 1; a release would call it again, as
    // the action ignores the kind.
    sim::Keyboard::press(96);
    DispatchQueue::main()->async([&] { order.push_back(2); });
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A combination names a key, not a position. On the German layout Z sits at code 16, where a US
// keyboard has Y, so code 16 must be registered and must fire.
TEST_F(HotKeyCenterTest, RegistersTheCurrentLayoutsKeyCode) {
    sim::InputSources::enable("com.apple.keylayout.German");
    sim::InputSources::select("com.apple.keylayout.German");
    ASSERT_TRUE(center_->register_(make("z", KeyCombo::init(Key::z, cmd))));
    auto registered = sim::Keyboard::registeredHotKeys();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].keyCode, 16u);
    EXPECT_EQ(registered[0].modifiers, static_cast<UInt32>(cmdKey));
    sim::Keyboard::pressAndRelease(16, cmd);
    sim::MainLoop::runUntilIdle();
    // One press and one release.
    EXPECT_EQ(fired_.size(), 2u);
}

// Covers the reasons for refusal in turn: a used identifier, an equal combination, and a shortcut
// held by another program. A refusal must leave the existing entries as they were.
TEST_F(HotKeyCenterTest, RefusedRegistrations) {
    auto first = make("one", KeyCombo::init(Key::m, cmd));
    ASSERT_TRUE(center_->register_(first));
    // ⌘K is still free at this point, so only the identifier can cause the refusal.
    EXPECT_FALSE(center_->register_(make("one", KeyCombo::init(Key::k, cmd))));
    EXPECT_FALSE(center_->register_(make("two", KeyCombo::init(Key::m, cmd))))
        << "an equal combination under another identifier";
    // A doubled ⌘ does not clash with ⌘M, but a second doubled ⌘ clashes with the first.
    EXPECT_TRUE(center_->register_(make("three", KeyCombo::initWithDoubledCocoaModifiers(cmd))));
    EXPECT_FALSE(center_->register_(make("four", KeyCombo::initWithDoubledCocoaModifiers(cmd))));

    // Code 40 is K, so the centre's own checks find no conflict for "taken" and the refusal comes
    // from the keyboard service. The attempt must leave no id and no entry behind.
    sim::Keyboard::holdHotKeyInOtherProgram(40, cmdKey);
    auto taken = make("taken", KeyCombo::init(Key::k, cmd));
    EXPECT_FALSE(center_->register_(taken));
    EXPECT_EQ(taken->hotKeyId(), std::nullopt);
    EXPECT_EQ(center_->hotKeys().count("taken"), 0u);
    EXPECT_EQ(center_->hotKeys().at("one"), first);
    EXPECT_EQ(first->hotKeyId(), 0u);
    // Stays 1 although "three" was accepted too: neither a doubled modifier nor the failed attempt
    // raises this count.
    EXPECT_EQ(center_->hotKeyCount(), 1u);

    // An unregistered copy under the same identifier leaves the stored one.
    auto impostor = make("one", KeyCombo::init(Key::m, cmd));
    // Equal identifier and combination are not enough to remove an entry; it has to be the
    // registered object.
    center_->unregister(impostor);
    EXPECT_EQ(center_->hotKeys().count("one"), 1u);
    EXPECT_FALSE(center_->unregister(std::string("missing")));
}

TEST_F(HotKeyCenterTest, ModifiersBeyondThirtyTwoBitsAreRefused) {
    // Only an archive can carry such modifiers; the service would see them
    // cut to 32 bits, that is as another shortcut.
    const std::int64_t cases[] = {
        (std::int64_t{1} << 32) | cmdKey,
        std::int64_t{std::numeric_limits<UInt32>::max()} + 1,
        -static_cast<std::int64_t>(cmdKey),
    };
    // Cut to 32 bits, the first value would become plain ⌘, the second, 4294967296, would become 0
    // or no modifier at all, and the third, -256, would become 4294967040. The identifier can be
    // the same in each round because no round leaves an entry.
    for (const std::int64_t modifiers : cases) {
        // Starts from a valid archive and replaces one field, so the modifiers alone can cause the
        // refusal.
        nlohmann::json archived = *KeyCombo::init(Key::m, cmd);
        archived["modifiers"] = modifiers;
        auto hotKey = make("wide", KeyCombo::decode(archived));
        EXPECT_FALSE(center_->register_(hotKey)) << modifiers;
        EXPECT_EQ(hotKey->hotKeyId(), std::nullopt) << modifiers;
        EXPECT_TRUE(center_->hotKeys().empty()) << modifiers;
        EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty()) << modifiers;
    }
    EXPECT_EQ(center_->hotKeyCount(), 0u);
}

// The same object gets id 0, then 1 after registering again, so a late event that carries the old
// id cannot reach the new registration.
TEST_F(HotKeyCenterTest, IdsAreNeverReused) {
    auto hotKey = make("again", KeyCombo::init(Key::m, cmd));
    ASSERT_TRUE(center_->register_(hotKey));
    EXPECT_EQ(hotKey->hotKeyId(), 0u);
    EXPECT_TRUE(center_->unregister(std::string("again")));
    EXPECT_EQ(hotKey->hotKeyId(), std::nullopt);
    EXPECT_EQ(hotKey->hotKeyRef(), nullptr);
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());
    ASSERT_TRUE(center_->register_(hotKey));
    EXPECT_EQ(hotKey->hotKeyId(), 1u);
}

TEST_F(HotKeyCenterTest, ADoubledModifierFiresOnceWithinTheInterval) {
    auto hotKey = make("double", KeyCombo::initWithDoubledCocoaModifiers(opt));
    ASSERT_TRUE(center_->register_(hotKey));
    // A doubled modifier is not a shortcut the keyboard service knows, so it has no id and nothing
    // is registered there; it is found by watching modifier changes.
    EXPECT_EQ(hotKey->hotKeyId(), std::nullopt);
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());

    const auto start = sim::Clock::now();
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    // Global and local monitors both see every event; it counts once.
    sim::Keyboard::tapModifier(opt, at(0));
    // 200 milliseconds after the first tap and so within the interval of 300. The action runs
    // once, for the press; no release follows.
    sim::Keyboard::tapModifier(opt, at(200));
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0].kind, kEventHotKeyPressed);

    fired_.clear();
    sim::Keyboard::tapModifier(opt, at(1000));
    // 350 milliseconds after the last ⌥ tap, which is too late. The ⌘ tap at 1400 is close enough
    // but another modifier, and the ⌘ pair at 1400 and 1450 is a double tap that no hot key here
    // waits for.
    sim::Keyboard::tapModifier(opt, at(1350));
    sim::Keyboard::tapModifier(cmd, at(1400));
    sim::Keyboard::tapModifier(cmd, at(1450));
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(fired_.empty()) << "too late, or another modifier";
}

// A target that answers one selector and records the argument it is given, which should be the hot
// key itself.
class Receiver : public NSObject, public SelectorPerforming {
  public:
    bool respondsToSelector(const Selector& selector) const override {
        return selector == "hotKeyFired:";
    }
    void performSelector(const Selector&, const std::shared_ptr<NSObject>& object) override {
        received.push_back(object);
    }
    // Weak: the hot key already holds its target.
    std::vector<std::weak_ptr<NSObject>> received;
};

TEST_F(HotKeyCenterTest, TargetsReceiveTheirActionWhenTheyRespond) {
    auto receiver = std::make_shared<Receiver>();
    auto responds = HotKey::init("responds", KeyCombo::init(Key::a, cmd), receiver,
                                 Selector("hotKeyFired:"), ActionQueue::main);
    auto deaf = HotKey::init("deaf", KeyCombo::init(Key::s, cmd), receiver,
                             Selector("somethingElse:"), ActionQueue::main);
    ASSERT_TRUE(center_->register_(responds));
    ASSERT_TRUE(center_->register_(deaf));
    // Codes 0 and 1 are A and S, so both hot keys are triggered. The two calls received belong to
    // the first; the second has a selector the receiver does not answer, and is skipped without
    // losing its registration.
    sim::Keyboard::pressAndRelease(0, cmd);
    sim::Keyboard::pressAndRelease(1, cmd);
    sim::MainLoop::runUntilIdle();
    ASSERT_EQ(receiver->received.size(), 2u) << "press and release";
    EXPECT_EQ(receiver->received[0].lock(), responds);
    EXPECT_EQ(center_->hotKeys().size(), 2u);
}

TEST_F(HotKeyCenterTest, AQueuedActionOfAReleasedHotKeyDoesNothing) {
    auto hotKey = make("gone", KeyCombo::init(Key::m, cmd));
    ASSERT_TRUE(center_->register_(hotKey));
    // Queues the action directly, without a key. The next two lines drop the centre's hold and the
    // test's own, so the action can run only if the queue kept the hot key alive, which it must
    // not.
    hotKey->invoke(kEventHotKeyPressed);
    center_->unregister(hotKey);
    hotKey.reset();
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(fired_.empty());
}

TEST_F(HotKeyCenterTest, TerminationUnregistersEverything) {
    auto plain = make("plain", KeyCombo::init(Key::m, cmd));
    auto doubled = make("doubled", KeyCombo::initWithDoubledCocoaModifiers(cmd));
    ASSERT_TRUE(center_->register_(plain));
    ASSERT_TRUE(center_->register_(doubled));
    // Goes to the notification centre passed in SetUp, the one this centre observes. Both kinds of
    // hot key have to go, though only the plain one has an id and a reference to clear.
    notifications_->postNotificationName("NSApplicationWillTerminateNotification");
    EXPECT_TRUE(center_->hotKeys().empty());
    EXPECT_EQ(plain->hotKeyId(), std::nullopt);
    EXPECT_EQ(plain->hotKeyRef(), nullptr);
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());
}

// Returning noErr marks the event as handled, so it travels no further than this handler.
OSStatus countEvent(EventHandlerCallRef, EventRef, void* userData) {
    ++*static_cast<int*>(userData);
    return noErr;
}

TEST_F(HotKeyCenterTest, ACentreThatGoesAwayTakesItsHotKeysAndHandlersWithIt) {
    // Installed before the centre, this handler runs after the centre's and
    // sees only what they pass on.
    int passedOn = 0;
    const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
    EventHandlerRef probe = nullptr;
    ASSERT_EQ(
        InstallEventHandler(GetEventDispatcherTarget(), countEvent, 1, &pressed, &passedOn, &probe),
        noErr);
    // A second centre, apart from the fixture's, so that the test decides when it ends. The
    // fixture's centre was installed before the probe, and the probe stops the event before it
    // gets there.
    auto notifications = std::make_shared<NSNotificationCenter>();
    auto center = HotKeyCenter::init(
        ModifierEventHandler::init(std::chrono::milliseconds(300), DispatchQueue::main()),
        notifications);
    auto plain = make("plain", KeyCombo::init(Key::m, cmd));
    auto doubled = make("doubled", KeyCombo::initWithDoubledCocoaModifiers(opt));
    ASSERT_TRUE(center->register_(plain));
    ASSERT_TRUE(center->register_(doubled));
    // Copied now, because the id is gone from the hot key once the centre has ended.
    const EventHotKeyID id{0, *plain->hotKeyId()};

    std::weak_ptr<HotKeyCenter> weak = center;
    center.reset();
    // The test still holds both hot keys, so this also shows that neither they nor the installed
    // handlers own the centre.
    EXPECT_TRUE(weak.expired());
    weak.reset();  // its memory goes too, so a handler left behind is caught touching it
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());
    EXPECT_EQ(plain->hotKeyId(), std::nullopt);
    EXPECT_EQ(plain->hotKeyRef(), nullptr);
    EXPECT_EQ(sim::observerCount(*notifications, "NSApplicationWillTerminateNotification"), 0u);

    // Sends a press with the old id by hand, since the keyboard no longer has a registration that
    // would produce one. A count of 1 means that no handler took it before the probe.
    EventRef event = nullptr;
    CreateEvent(nullptr, kEventClassKeyboard, kEventHotKeyPressed, 0, 0, &event);
    SetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, sizeof id, &id);
    EXPECT_EQ(SendEventToEventTarget(event, GetEventDispatcherTarget()), noErr);
    ReleaseEvent(event);
    EXPECT_EQ(passedOn, 1) << "a handler of the centre is still installed";

    const auto start = sim::Clock::now();
    // Two ⌥ taps 100 milliseconds apart would fire the doubled hot key if its monitors were still
    // there, and ⌘M would fire the plain one.
    sim::Keyboard::tapModifier(opt, start);
    sim::Keyboard::tapModifier(opt, start + std::chrono::milliseconds(100));
    sim::Keyboard::pressAndRelease(46, cmd);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(fired_.empty());
    // The probe writes through a pointer to passedOn, so it must be removed before that local
    // variable goes away.
    RemoveEventHandler(probe);
}

// Calls the handler directly to see its status. A missing id parameter is reported as an error,
// while an id that belongs to no hot key, here 99, gives noErr and runs no action.
TEST_F(HotKeyCenterTest, EventsWithoutAnIdOrForNoHotKey) {
    EventRef event = nullptr;
    CreateEvent(nullptr, kEventClassKeyboard, kEventHotKeyPressed, 0, 0, &event);
    EXPECT_EQ(HotKeyCenter::hotKeyEventHandler(nullptr, event, center_.get()),
              eventParameterNotFoundErr);
    const EventHotKeyID unknown{0, 99};
    SetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, sizeof unknown, &unknown);
    EXPECT_EQ(HotKeyCenter::hotKeyEventHandler(nullptr, event, center_.get()), noErr);
    ReleaseEvent(event);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(fired_.empty());
}

// The shared centre outlives the fixture and TearDown does not reset it, so the test must remove
// its own hot key. Looking up one identifier keeps the checks independent of other entries.
TEST_F(HotKeyCenterTest, HotKeysRegisterWithTheSharedCenter) {
    auto hotKey = make("shared", KeyCombo::init(Key::j, cmd | opt));
    ASSERT_TRUE(hotKey->register_());
    EXPECT_EQ(HotKeyCenter::shared()->hotKeys().count("shared"), 1u);
    hotKey->unregister();
    EXPECT_EQ(HotKeyCenter::shared()->hotKeys().count("shared"), 0u);
    EXPECT_TRUE(sim::Keyboard::registeredHotKeys().empty());
}

// Equality rests on identifier and combination: separately built but equal combinations match, and
// different action queues do not matter. A hot key may lack an action, but without a combination
// init returns null.
TEST(HotKey, Equality) {
    auto combo = KeyCombo::init(Key::m, cmd);
    auto a = HotKey::init("a", combo, ActionQueue::main, nullptr);
    auto b = HotKey::init("a", KeyCombo::init(Key::m, cmd), ActionQueue::session, nullptr);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(*HotKey::init("b", combo, ActionQueue::main, nullptr)));
    EXPECT_FALSE(
        a->isEqual(*HotKey::init("a", KeyCombo::init(Key::m, shift), ActionQueue::main, nullptr)));
    EXPECT_EQ(HotKey::init("a", nullptr, ActionQueue::main, nullptr), nullptr);
}

}  // namespace
