/*
 * Exercises the engine's reactions to hardware events: mutes changed by other programs, devices
 * plugged in and removed, a new default input, and shutdown. Tests arrange simulated devices, call
 * makeEngine(), provoke a change and then call settle(), because notifications and main-queue
 * blocks stay pending until then. The wanted mute lives in the devicesMuted setting, and the
 * engine is expected to bring the hardware back to it. Counts of writes, log lines and observers
 * show whether a reaction happened once, repeatedly or not at all, so recorded writes and logs are
 * often cleared just before the provoked change.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/audio/AudioNotifications.h"
#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSAlert.h"

namespace mutetest {
namespace {

// Counted to learn how often the engine found a device at odds with the stored intention, so it
// has to match the text the engine logs.
const std::string kInconsistent = "Mute is inconsistent, so refreshing devices.";

class ObservationTest : public MuteEngineTest {
  protected:
    // The shell's set-muted: store the intention and apply it.
    void setMuted(bool muted) {
        // Both the setting and the hardware must be changed before settle(). If a mute
        // notification were delivered while the setting still held the old value, the engine would
        // see a mismatch and undo the write.
        Defaults::set(Defaults::Keys::devicesMuted(), muted);
        MuteManager::setMute(muted,
                             engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, false));
        settle();
    }
    // Counts registrations by notification name, independently of the engine's own muteObservers()
    // map, so a registration left behind after its map entry is gone would still show.
    std::size_t muteObservers() { return observers(AudioNotificationName::deviceMuteDidChange()); }

    // Two microphones muted by the engine; the next reading of the second's
    // mute fails. The test clears the failures.
    struct MutedPair {
        AudioObjectID usb;
        AudioObjectID broken;
    };
    MutedPair mutedPairWithAnUnreadableMute() {
        const auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
        // A second UID with the same model makes this a separate device rather than the first one
        // again.
        const auto broken = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone("USB-MIC-0002"));
        makeEngine();
        setMuted(true);
        // Armed only after setMuted() has settled, so the initial muting of both devices runs
        // without errors and the failure hits the first reading the test provokes.
        SimHardware::failNextGet(broken,
                                 {kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0},
                                 kAudioHardwareIllegalOperationError, -1);
        return {usb, broken};
    }
};

// With no microphone there is nothing to observe for mute, but the list and default-input
// observers must exist: they are how the engine learns of a microphone that arrives later.
TEST_F(ObservationTest, NoInputDevicesStillObservesListAndDefaultInput) {
    makeEngine();
    EXPECT_TRUE(engine_->muteObservers().empty());
    EXPECT_EQ(muteObservers(), 0u);
    EXPECT_EQ(observers(AudioNotificationName::deviceListChanged()), 1u);
    EXPECT_EQ(observers(AudioNotificationName::defaultInputDeviceChanged()), 1u);
    EXPECT_TRUE(APMAnalytics::loggedEvents().empty());
}

// The flip sends a notification, the engine reads false against a wanted true and writes once.
// That write sends a notification of its own, which now finds the device right and must end the
// chain, hence exactly one write and one log line.
TEST_F(ObservationTest, MuteFlippedByAnotherProgramIsRewrittenOnce) {
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    makeEngine();
    setMuted(true);
    // Drops the write made by setMuted(), so the count below covers the repair alone.
    SimHardware::clearWrites();
    SimHardware::setMute(usb, kAudioObjectPropertyScopeInput, 0, false);
    settle();
    EXPECT_EQ(isMuted(usb), true);
    EXPECT_EQ(muteWrites(usb), 1u);
    EXPECT_EQ(log_->count(kInconsistent), 1u);
    EXPECT_EQ(engine_->lastMuteState(), MuteState::muted);
}

TEST_F(ObservationTest, ConsistentNotificationChangesNothing) {
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    makeEngine();
    SimHardware::clearWrites();
    // Sends a mute notification without a change behind it. The device is unmuted and so is the
    // default intention, so nothing may be written.
    SimHardware::announce(usb, {{kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0}});
    settle();
    EXPECT_EQ(muteWrites(usb), 0u);
    EXPECT_EQ(log_->count(kInconsistent), 0u);

    // An unmuted intention is defended as well.
    SimHardware::setMute(usb, kAudioObjectPropertyScopeInput, 0, true);
    settle();
    EXPECT_EQ(isMuted(usb), false);
    EXPECT_EQ(log_->count(kInconsistent), 1u);
}

// One unreadable device keeps the combined state from ever equalling the intention. A handler
// comparing that combined state would rewrite on every notification, and each rewrite would bring
// another notification; the comparison therefore has to be made for the device that changed.
TEST_F(ObservationTest, UnreadableMuteDoesNotMakeEveryNotificationRewrite) {
    const auto [usb, broken] = mutedPairWithAnUnreadableMute();
    SimHardware::clearWrites();
    log_->clear();
    SimHardware::setMute(usb, kAudioObjectPropertyScopeInput, 0, false);
    settle();
    // The flipped device is put back once; its own notification then finds
    // it right, although the combined state stays "mixed".
    EXPECT_EQ(isMuted(usb), true);
    EXPECT_EQ(muteWrites(usb), 1u);
    // The repair is confined to the flipped device: the unreadable one sent no notification and
    // gets no write.
    EXPECT_EQ(muteWrites(broken), 0u);
    EXPECT_EQ(log_->count(kInconsistent), 1u);
    SimHardware::clearFailures();
}

// The reverse case: the device whose mute cannot be read is the one that was flipped. A failed
// reading must not pass for agreement, so the engine writes the wanted value anyway.
TEST_F(ObservationTest, UnreadableMuteIsStillDefended) {
    const auto [usb, broken] = mutedPairWithAnUnreadableMute();
    log_->clear();
    SimHardware::setMute(broken, kAudioObjectPropertyScopeInput, 0, false);
    settle();
    SimHardware::clearFailures();
    EXPECT_EQ(isMuted(broken), true);
    EXPECT_EQ(isMuted(usb), true);
    // A lower bound only, since a failed reading cannot confirm the repair and a later
    // notification may count as inconsistent again.
    EXPECT_GE(log_->count(kInconsistent), 1u);
}

TEST_F(ObservationTest, ABurstOfMuteChangesIsCheckedInOnePass) {
    constexpr std::size_t kDevices = 16;
    std::vector<AudioObjectID> mics;
    for (std::size_t i = 0; i < kDevices; ++i) {
        auto config = AudioDeviceConfig::usbMicrophone("burst-" + std::to_string(i));
        // Gives every device its own model as well as its own UID, so they are not treated as
        // units of one model.
        config.modelUID += "-" + std::to_string(i);
        mics.push_back(SimHardware::addDevice(config));
    }
    makeEngine();
    // Measures what one reading of all devices costs in hardware calls, as the yardstick for the
    // burst below.
    auto before = SimHardware::callCount();
    engine_->getAggregatedMuteStatus();
    auto oneReading = SimHardware::callCount() - before;

    // The shell mutes every device at once: the notifications, all waiting
    // when the first is handled, read the devices once, not once each.
    Defaults::set(Defaults::Keys::devicesMuted(), true);
    MuteManager::setMute(true,
                         engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, false));
    // Taken again after setMute(), so the calls that do the muting are left out and only the
    // handling of notifications is measured.
    before = SimHardware::callCount();
    settle();
    // If one reading costs N calls, the limit is 2N, while a full reading for each of the 16
    // notifications would cost about 16N. The slack leaves room for small extra calls without
    // hiding a second full pass.
    EXPECT_LT(SimHardware::callCount() - before, 2 * oneReading);
    EXPECT_EQ(engine_->lastMuteState(), MuteState::muted);

    // Another program unmutes every microphone at once: each is muted again.
    SimHardware::clearWrites();
    log_->clear();
    for (auto mic : mics) SimHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, false);
    settle();
    for (auto mic : mics) {
        EXPECT_EQ(isMuted(mic), true) << mic;
        EXPECT_EQ(muteWrites(mic), 1u) << mic;
    }
    // Sharing a pass does not merge the repairs: each of the 16 devices is found inconsistent and
    // logged separately.
    EXPECT_EQ(log_->count(kInconsistent), kDevices);
    EXPECT_EQ(engine_->lastMuteState(), MuteState::muted);
}

TEST_F(ObservationTest, PluggingAndUnpluggingKeepsOneObserverPerDevice) {
    // Without this permission device_encountered is not logged, and the event counts below would
    // stay at zero.
    Defaults::set(Defaults::Keys::collectData(), true);
    makeEngine();
    // There is no device to mute yet. What matters is the stored intention, which the engine must
    // apply to a microphone that arrives later.
    setMuted(true);
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    settle();
    EXPECT_EQ(isMuted(usb), true);
    EXPECT_EQ(events("device_encountered").size(), 1u);
    EXPECT_EQ(engine_->muteObservers().count(usb), 1u);
    EXPECT_EQ(muteObservers(), 1u);

    // Removal has to drop both the map entry and the registration, otherwise plugging in again and
    // again would pile up observers.
    SimHardware::removeDevice(usb);
    settle();
    EXPECT_TRUE(engine_->muteObservers().empty());
    EXPECT_EQ(muteObservers(), 0u);

    auto again = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone("USB-MIC-0001-B"));
    settle();
    EXPECT_EQ(isMuted(again), true);
    EXPECT_EQ(muteObservers(), 1u);
    EXPECT_EQ(events("device_encountered").size(), 1u);  // same model, reported once
}

TEST_F(ObservationTest, ProblematicDevicePluggedInIsNeitherObservedNorMuted) {
    // The model UID used as the key marks the device. The value is a number here and text in other
    // tests, and the device is left alone either way.
    setRemote({{"problematicDevices", R"({"USB Microphone:1234:5678": 3})"}});
    makeEngine();
    setMuted(true);
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    settle();
    // The intention is muted, so an unmuted device proves it was skipped and not merely overlooked
    // for lack of a reason to write.
    EXPECT_EQ(isMuted(usb), false);
    EXPECT_EQ(muteObservers(), 0u);
}

TEST_F(ObservationTest, AggregateDeviceWarnsOnceAndRelaunches) {
    makeEngine();
    auto config = AudioDeviceConfig::usbMicrophone("VAE-PROXY");
    config.modelUID = "com.vendorsoft.VAE:proxy";
    // The placeholder in the name would be misread if the name were ever used as a format string
    // instead of as an argument.
    config.name = "Proxy Audio %@";
    auto proxy = SimHardware::addDevice(config);
    settle();
    EXPECT_EQ(isMuted(proxy), false);
    EXPECT_EQ(muteObservers(), 0u);
    auto warnings = events("device_warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].parameters["type"], Value("Aggregate Device"));
    EXPECT_EQ(warnings[0].parameters["uid"], Value("VAE-PROXY"));
    auto shown = sim::Alerts::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "Unsupported aggregate device detected.");
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"Restart"});
    EXPECT_EQ(host_->relaunches, 1);

    // Removed and added before settling, so both changes are pending together. The warning and
    // alert are not repeated for a device already warned about, but the relaunch is, which takes
    // the count from 1 to 2.
    SimHardware::removeDevice(proxy);
    SimHardware::addDevice(config);
    settle();
    EXPECT_EQ(events("device_warning").size(), 1u);
    EXPECT_EQ(sim::Alerts::shown().size(), 1u);
    EXPECT_EQ(host_->relaunches, 2);
}

TEST_F(ObservationTest, DeactivateAndReactivate) {
    auto mac = SimHardware::installDefaultMac();
    makeEngine();
    setMuted(true);
    engine_->deactivate();
    // A second call must be harmless, with nothing left to remove or unmute.
    engine_->deactivate();
    settle();
    EXPECT_EQ(muteObservers(), 0u);
    EXPECT_FALSE(engine_->isObservingDeviceList());
    // Deactivation unmutes the hardware although the stored intention is still muted; with the
    // observers gone, nothing puts the mute back.
    EXPECT_EQ(isMuted(mac.usbMicrophone), false);
    EXPECT_EQ(observers(AudioNotificationName::defaultInputDeviceChanged()), 0u);

    // The shell's reactivation.
    MuteManager::setMute(true,
                         engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, false));
    engine_->observeMuteChanges();
    engine_->observeDeviceList();
    engine_->observeDefaultInput();
    engine_->observeMuteChanges();  // again: replaces, never duplicates
    settle();
    // One for each of the simulated Mac's three inputs: built-in, USB and Bluetooth. A second
    // observeMuteChanges() that added instead of replacing would give 6.
    EXPECT_EQ(muteObservers(), 3u);
    EXPECT_EQ(observers(AudioNotificationName::deviceListChanged()), 1u);
    EXPECT_EQ(isMuted(mac.builtInMicrophone), true);
}

TEST_F(ObservationTest, CleanUpUnmutesRemovesObserversAndReportsFailure) {
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    makeEngine();
    setMuted(true);
    // Zero means every unmute succeeded; a failed write makes the result nonzero, as checked
    // further down.
    EXPECT_EQ(engine_->cleanUp(), 0);
    settle();
    EXPECT_EQ(isMuted(usb), false);  // not muted again by a late notification
    EXPECT_EQ(muteObservers(), 0u);
    EXPECT_EQ(observers(AudioNotificationName::deviceListChanged()), 0u);
    EXPECT_EQ(observers(AudioNotificationName::defaultInputDeviceChanged()), 0u);

    // No observer is left to react, so this mute stays and gives the next cleanUp() something to
    // undo, which the armed failure then prevents.
    SimHardware::setMute(usb, kAudioObjectPropertyScopeInput, 0, true);
    SimHardware::failNextSet(usb, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0},
                             kAudioHardwareIllegalOperationError);
    EXPECT_NE(engine_->cleanUp(), 0);

    // Staying open after that, the engine guards again.
    engine_->reactivate();
    settle();
    EXPECT_EQ(muteObservers(), 1u);
    EXPECT_EQ(observers(AudioNotificationName::deviceListChanged()), 1u);
    // The stored intention is still muted from setMuted() above, so the restored observer has to
    // reverse this unmute.
    SimHardware::setMute(usb, kAudioObjectPropertyScopeInput, 0, false);
    settle();
    EXPECT_EQ(isMuted(usb), true);
}

TEST_F(ObservationTest, DefaultInputMovesAwayFromProblematicDevice) {
    auto mac = SimHardware::installDefaultMac();
    setRemote({{"skipProblematicDevices", "true"},
               {"problematicDevices", R"({"USB Microphone:1234:5678": "Bad"})"}});
    makeEngine();
    // Choosing the problematic microphone makes the engine switch the default to the built-in one.
    // The device it moved away from is still remembered as the previous input.
    SimHardware::setDefaultInputDevice(mac.usbMicrophone);
    settle();
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac.builtInMicrophone);
    EXPECT_EQ(engine_->previousInputDevice()->objectID, mac.usbMicrophone);
}

}  // namespace
}  // namespace mutetest
