/*
 * Checks which input devices compatibleInputDevices() hands to the engine, and in what order. The
 * answer depends on the Bluetooth mode, the operating system version, remote values and each
 * device's model UID. The fixture builds the engine over a simulated Mac with three inputs, and
 * tests then change the conditions and ask again, so the selection must follow new values without
 * a new engine. Leaving out a device can also queue a user alert, which appears only after
 * settle().
 */
#include <gtest/gtest.h>

#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSAlert.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"

namespace mutetest {
namespace {

class SelectionTest : public MuteEngineTest {
  protected:
    // The hardware is installed before the engine is made, so the engine's construction already
    // sees all three devices. The base SetUp() must come first because it resets the hardware.
    void SetUp() override {
        MuteEngineTest::SetUp();
        mac_ = SimHardware::installDefaultMac();
        engine = makeEngine();
    }
    // Sets the system version and the remote flag together. setRemote() replaces earlier remote
    // values, so call this before adding others that must last.
    void turnWorkaroundOn() {
        sim::setOperatingSystemVersion({12, 3, 0});
        setRemote({{"useBluetoothWorkaround", "true"}});
    }
    MuteManager::Devices list(BluetoothDevicesMode mode, bool excludeBuiltIn = false) {
        return engine->compatibleInputDevices(mode, excludeBuiltIn);
    }

    sim::SimulatedMac mac_;
    std::shared_ptr<MuteManager> engine;
};

TEST_F(SelectionTest, WithoutWorkaroundEveryModeGivesAllInputsInSystemOrder) {
    std::vector<AudioObjectID> all{mac_.builtInMicrophone, mac_.usbMicrophone,
                                   mac_.bluetoothHeadset};
    for (auto mode : {BluetoothDevicesMode::exclude, BluetoothDevicesMode::include,
                      BluetoothDevicesMode::onlyBluetooth})
        EXPECT_EQ(ids(list(mode)), all);
}

TEST_F(SelectionTest, WorkaroundFiltersBluetoothByMode) {
    // Bluetooth LE must be filtered like classic Bluetooth. With it there are four inputs: exclude
    // gives two, onlyBluetooth the other two, and include all four.
    auto le = SimHardware::addDevice(AudioDeviceConfig::bluetoothLEHeadset());
    turnWorkaroundOn();
    EXPECT_EQ(ids(list(BluetoothDevicesMode::exclude)),
              (std::vector<AudioObjectID>{mac_.builtInMicrophone, mac_.usbMicrophone}));
    EXPECT_EQ(ids(list(BluetoothDevicesMode::onlyBluetooth)),
              (std::vector<AudioObjectID>{mac_.bluetoothHeadset, le}));
    EXPECT_EQ(list(BluetoothDevicesMode::include).size(), 4u);
}

TEST_F(SelectionTest, BuiltInExclusionFollowsTheRemoteList) {
    // Only a JSON array containing the device's name identifies the built-in microphone. An object
    // with that name as a key, or bare text that is not JSON, counts as no match and leaves the
    // device in the list.
    struct Case {
        const char* names;
        bool builtInLeftOut;
    } cases[] = {
        {R"(["Digital Mic"])", true},
        {R"(["Other"])", false},
        {R"({"Digital Mic": 1})", false},
        {"Digital Mic", false},
    };
    for (const auto& c : cases) {
        setRemote({{"builtInMicrophoneNames", c.names}});
        auto excluded = ids(list(BluetoothDevicesMode::exclude, true));
        bool present =
            std::find(excluded.begin(), excluded.end(), mac_.builtInMicrophone) != excluded.end();
        EXPECT_EQ(present, !c.builtInLeftOut) << c.names;
        // Without the exclusion flag the built-in microphone stays first, whatever the remote list
        // says.
        EXPECT_EQ(list(BluetoothDevicesMode::exclude, false).front()->objectID,
                  mac_.builtInMicrophone);
        EXPECT_EQ(MuteManager::isBuiltInMicrophone(*device(mac_.builtInMicrophone)),
                  c.builtInLeftOut);
    }
    // The last case left a value that matches nothing, so a usable list is needed before looking
    // up the built-in microphone.
    setRemote({{"builtInMicrophoneNames", R"(["Digital Mic"])"}});
    EXPECT_EQ(engine->builtInMicrophone()->objectID, mac_.builtInMicrophone);
}

TEST_F(SelectionTest, DeviceWithoutModelUIDIsNeverHandled) {
    auto config = AudioDeviceConfig::usbMicrophone("NO-MODEL");
    // Problem lists and reports are keyed by model UID, so a device without one is left out of
    // selection, observation and reporting.
    config.modelUID.clear();
    auto id = SimHardware::addDevice(config);
    settle();
    auto handled = ids(list(BluetoothDevicesMode::exclude));
    EXPECT_EQ(std::count(handled.begin(), handled.end(), id), 0);
    EXPECT_EQ(engine->muteObservers().count(id), 0u);
    EXPECT_TRUE(log_->containsSubstring("has no modelUID. Skipping reportDevice()"));
}

TEST_F(SelectionTest, ProblematicDeviceIsLeftOutAndWarnedAboutOnce) {
    setRemote({{"problematicDevices", R"({"USB Microphone:1234:5678": "Broken USB mic"})"}});
    // Asking twice shows that the exclusion holds on every call while the warning comes once; the
    // model UID stored in deviceWarnings records that it was given.
    for (int i = 0; i < 2; ++i) {
        auto handled = ids(list(BluetoothDevicesMode::exclude));
        EXPECT_EQ(std::count(handled.begin(), handled.end(), mac_.usbMicrophone), 0);
    }
    settle();
    EXPECT_EQ(events("device_warning").size(), 1u);
    auto shown = sim::Alerts::shown();
    // Counts by text because the simulated Mac's Bluetooth headset can bring up an alert of its
    // own.
    EXPECT_EQ(std::count_if(
                  shown.begin(), shown.end(),
                  [](const auto& a) { return a.messageText == "Unsupported device detected."; }),
              1);
    EXPECT_TRUE(log_->contains("Will not mute problematic device: USB Microphone"));
    EXPECT_EQ(Defaults::get(Defaults::Keys::deviceWarnings()),
              std::vector<std::string>{"USB Microphone:1234:5678"});
}

TEST_F(SelectionTest, FirstBluetoothInputQueuesTheNoticeOnce) {
    // The engine's construction computed the list already.
    EXPECT_TRUE(Defaults::get(Defaults::Keys::bluetoothWorkaroundNoticeSeen()));
    // Another selection with the headset still present must not queue a second notice, since the
    // seen flag is already set.
    list(BluetoothDevicesMode::exclude);
    settle();
    auto shown = sim::Alerts::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "Bluetooth device detected");
}

}  // namespace
}  // namespace mutetest
