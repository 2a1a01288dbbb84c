/*
 * Checks how the engine treats Bluetooth microphones on the simulated hardware: which macOS
 * releases and settings turn the workaround on, how the default input moves to another microphone
 * and back, and which observers, hog-mode claims and alerts come with it. Tests set the remote
 * values before they create an engine, then call settle() so that hardware notifications have been
 * handled before the outcome is read. The fixture starts from release 12.3 with the headset as
 * default input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/audio/AudioNotifications.h"
#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSAlert.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"

namespace mutetest {
namespace {

using Keys = Defaults::Keys;

TEST_F(MuteEngineTest, WorkaroundOnlyOnTheAffectedReleases) {
    // The release decides first, then a stored override if the allowed list names it, then the
    // remote value. On 12.3 with remote "false" and stored true, the list "[]" gives false and a
    // list naming the key gives true; on 12.4 the same allowed override still gives false.
    struct Case {
        NSOperatingSystemVersion os;
        const char* remote;
        std::optional<bool> stored;
        const char* allowed;
        bool expected;
    } cases[] = {
        {{12, 3, 0}, "true", std::nullopt, "[]", true},
        {{12, 0, 0}, "true", std::nullopt, "[]", true},
        {{12, 4, 0}, "true", true, R"(["useBluetoothWorkaround"])", false},
        {{11, 6, 0}, "true", true, R"(["useBluetoothWorkaround"])", false},
        {{13, 0, 0}, "true", std::nullopt, "[]", false},
        {{12, 3, 0}, "false", true, "[]", false},  // override not allowed
        {{12, 3, 0}, "false", true, R"(["useBluetoothWorkaround"])", true},
        {{12, 3, 0}, "true", false, R"(["useBluetoothWorkaround"])", false},
    };
    for (const auto& c : cases) {
        sim::setOperatingSystemVersion(c.os);
        setRemote({{"useBluetoothWorkaround", c.remote}, {"allowedOverrides", c.allowed}});
        // A row without a stored value writes std::nullopt, which replaces what the row before it
        // left behind.
        Defaults::set(Keys::useBluetoothWorkaround(), c.stored);
        EXPECT_EQ(MuteManager::useBluetoothWorkaround(), c.expected)
            << c.os.majorVersion << "." << c.os.minorVersion << " " << c.remote;
    }
    // Hog mode has its own remote value and override: with the key on the allowed list, the stored
    // false wins over the remote true.
    setRemote(
        {{"useBluetoothHogMode", "true"}, {"allowedOverrides", R"(["useBluetoothHogMode"])"}});
    Defaults::set(Keys::useBluetoothHogMode(), std::optional<bool>(false));
    EXPECT_FALSE(MuteManager::useBluetoothHogMode());
}

class BluetoothTest : public MuteEngineTest {
  protected:
    // No engine is made here, because creating one already applies the workaround; each test first
    // chooses its remote values.
    void SetUp() override {
        MuteEngineTest::SetUp();
        sim::setOperatingSystemVersion({12, 3, 0});
        mac_ = SimHardware::installDefaultMac();
        SimHardware::setDefaultInputDevice(mac_.bluetoothHeadset);
        // The headset notice was seen long ago.
        Defaults::set(Keys::bluetoothWorkaroundNoticeSeen(), true);
    }
    // Extra values go into the same activation as the switch. An entry for the switch itself would
    // be overwritten with "true".
    void workaround(std::map<std::string, std::string> extra = {}) {
        extra["useBluetoothWorkaround"] = "true";
        setRemote(extra);
    }
    // Counts observers of this notification whoever added them, not just those for Bluetooth
    // devices, so tests compare the count with an earlier one.
    std::size_t defaultInputObservers() {
        return observers(AudioNotificationName::defaultInputDeviceChanged());
    }
    sim::SimulatedMac mac_;
};

TEST_F(BluetoothTest, HeadsetIsReplacedAsDefaultInputAndNeverMuted) {
    workaround();
    makeEngine();
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.builtInMicrophone);
    EXPECT_EQ(engine_->bluetoothObservers().size(), 1u);
    Defaults::set(Keys::devicesMuted(), true);
    // The headset is left out of this list only because the workaround is on. With it off, the
    // same call in MuteTest returns three devices, the headset among them.
    MuteManager::setMute(true,
                         engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, false));
    settle();
    EXPECT_EQ(isMuted(mac_.bluetoothHeadset), false);
    EXPECT_EQ(isMuted(mac_.usbMicrophone), true);

    // The user picks the headset again: the observer moves the input away.
    SimHardware::setDefaultInputDevice(mac_.bluetoothHeadset);
    settle();
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.builtInMicrophone);

    // Turning the workaround off also undoes its effect: the headset becomes the default input
    // again and its observer goes.
    engine_->applyBluetoothWorkaround(false);
    settle();
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.bluetoothHeadset);
    EXPECT_TRUE(engine_->bluetoothObservers().empty());
}

TEST_F(BluetoothTest, PreferenceOrderChoosesTheReplacement) {
    // The expected device is a pointer to member, as the object IDs exist only once the Mac is
    // installed. In the first row "Nothing" matches no device and 7 is not a string, so the third
    // entry decides. An order without a match, or one that is not JSON, falls back to the built-in
    // microphone.
    struct Case {
        const char* order;
        AudioObjectID sim::SimulatedMac::*expected;
    } cases[] = {
        {R"(["Nothing", 7, "USB Microphone:1234:5678"])", &sim::SimulatedMac::usbMicrophone},
        {R"(["Nothing"])", &sim::SimulatedMac::builtInMicrophone},
        {"not json", &sim::SimulatedMac::builtInMicrophone},
    };
    for (const auto& c : cases) {
        SimHardware::setDefaultInputDevice(mac_.bluetoothHeadset);
        workaround({{"useDevicePreferenceOrder", "true"}, {"devicePreferenceOrder", c.order}});
        settle();
        // Each row needs its own engine, since creation is what applies the workaround with that
        // row's order. The handle is local, so it is gone before the next row makes the headset
        // the default again.
        auto engine = MuteManager::create(nullptr);
        settle();
        EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.*c.expected) << c.order;
    }
}

TEST_F(BluetoothTest, ApplyingAgainNeitherLeaksNorDuplicatesObservers) {
    workaround();
    makeEngine();
    // Creation has applied the workaround once already, so three more applications must leave this
    // count unchanged.
    auto before = defaultInputObservers();
    for (int i = 0; i < 3; ++i) engine_->applyBluetoothWorkaround(true);
    settle();
    EXPECT_EQ(defaultInputObservers(), before);
    // Clean-up has to remove every observer of this notification, not just return to an earlier
    // count, and give the headset back as default input.
    EXPECT_EQ(engine_->cleanUp(), 0);
    EXPECT_EQ(defaultInputObservers(), 0u);
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.bluetoothHeadset);
}

TEST_F(BluetoothTest, RemovedHeadsetLosesItsObserver) {
    workaround();
    makeEngine();
    auto second = SimHardware::addDevice(AudioDeviceConfig::bluetoothLEHeadset());
    settle();
    EXPECT_EQ(engine_->bluetoothObservers().count(second), 1u);
    auto before = defaultInputObservers();
    SimHardware::removeDevice(second);
    settle();
    EXPECT_EQ(engine_->bluetoothObservers().count(second), 0u);
    // One fewer rather than none: the first headset is still connected and keeps its observer.
    EXPECT_EQ(defaultInputObservers(), before - 1);
}

TEST_F(BluetoothTest, HogModeFollowsTheWorkaround) {
    workaround({{"useBluetoothHogMode", "true"}});
    makeEngine();
    // The owner is a process ID, and -1 means that no process holds the device. Only the headset
    // is claimed, not the USB microphone.
    EXPECT_EQ(SimHardware::hogModeOwner(mac_.bluetoothHeadset), getpid());
    EXPECT_EQ(SimHardware::hogModeOwner(mac_.usbMicrophone), -1);
    engine_->applyBluetoothWorkaround(false);
    // Read without settle(), so the claim must be released by the time the call returns.
    EXPECT_EQ(SimHardware::hogModeOwner(mac_.bluetoothHeadset), -1);
}

TEST_F(BluetoothTest, OnlyBluetoothMicrophonesRaiseTheAlertOnce) {
    // With both other microphones gone there is nothing to move the input to, so the headset has
    // to stay the default.
    SimHardware::removeDevice(mac_.builtInMicrophone);
    SimHardware::removeDevice(mac_.usbMicrophone);
    SimHardware::setDefaultInputDevice(mac_.bluetoothHeadset);
    workaround();
    makeEngine();
    // Creating the engine has already searched for a replacement in vain; this second search must
    // not raise a second alert.
    engine_->selectPreferredInputDevice();
    settle();
    auto shown = sim::Alerts::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "Can\u2019t mute microphone");
    EXPECT_EQ(shown[0].style, NSAlertStyle::critical);
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac_.bluetoothHeadset);
    EXPECT_TRUE(Defaults::get(Keys::bluetoothWarningSeen()));
}

TEST_F(BluetoothTest, NoticeWhenTurnedOnAfterOnboarding) {
    // The engine starts with the workaround off and meets the headset only
    // later, so nothing has raised the notice before the workaround is
    // turned on.
    SimHardware::removeDevice(mac_.bluetoothHeadset);
    Defaults::set(Keys::bluetoothWorkaroundNoticeSeen(), false);
    Defaults::set(Keys::hasCompletedOnboarding(), true);
    setRemote({{"showBluetoothWorkaroundNotice", "true"}});
    makeEngine();
    SimHardware::addDevice(AudioDeviceConfig::bluetoothHeadset("BT-HEADSET-0002"));
    settle();
    // Guards the premise: an alert raised this early would make the count below say nothing about
    // turning the workaround on.
    ASSERT_TRUE(sim::Alerts::shown().empty());

    workaround({{"showBluetoothWorkaroundNotice", "true"}});
    engine_->applyBluetoothWorkaround(true);
    settle();
    auto shown = sim::Alerts::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "Bluetooth device detected");
    EXPECT_TRUE(Defaults::get(Keys::bluetoothWorkaroundNoticeSeen()));
}

TEST_F(BluetoothTest, ReselectionMovesAwayFromABluetoothInputOnlyUnderTheWorkaround) {
    // Only the first row has both an affected release and the switch on; the others each lack one
    // of them, and the input stays on the headset.
    struct Case {
        NSOperatingSystemVersion os;
        const char* remote;
        bool moves;
    } cases[] = {
        {{12, 3, 0}, "true", true},
        {{12, 3, 0}, "false", false},
        {{12, 4, 0}, "true", false},  // an unaffected release
        {{11, 6, 0}, "true", false},
    };
    for (const auto& c : cases) {
        sim::setOperatingSystemVersion(c.os);
        setRemote({{"useBluetoothWorkaround", c.remote}});
        auto engine = MuteManager::create(nullptr);
        settle();
        // The headset is selected after creation, because an engine created under the workaround
        // has already moved the input away from it.
        SimHardware::setDefaultInputDevice(mac_.bluetoothHeadset);
        settle();
        // As the closed-lid observer does when the lid closes.
        engine->selectPreferredInputDevice();
        settle();
        EXPECT_EQ(SimHardware::defaultInputDevice(),
                  c.moves ? mac_.builtInMicrophone : mac_.bluetoothHeadset)
            << c.os.majorVersion << "." << c.os.minorVersion << " " << c.remote;
    }
}

}  // namespace
}  // namespace mutetest
