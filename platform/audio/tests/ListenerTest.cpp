/*
 * Checks how property changes reach listeners: a change queues deliveries, and the hardware's
 * callback queue calls the listener procs later, in order. The tests register a Recorder as client
 * data, cause changes, call AudioHardware::flush to wait for the deliveries, and then look at what
 * was recorded. Recorders are local variables, so they must be unregistered before they go out of
 * scope, and a removal has to wait for a running callback or the proc would use a destroyed
 * object. The later tests cover callbacks that change listeners, removal during a call, unplugged
 * devices, forced failures and several threads.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio/tests/SimAudioTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace simtest;
using sim::AudioDeviceConfig;
using sim::AudioHardware;

namespace {

// Matches a change of any property at any scope and element. Removal has to pass the address that
// was registered, so the tests use this constant for both.
const AudioObjectPropertyAddress kWildcard{kAudioObjectPropertySelectorWildcard,
                                           kAudioObjectPropertyScopeWildcard,
                                           kAudioObjectPropertyElementWildcard};

// What one listener heard.
struct Recorder {
    // Guards calls and threads, which the callback queue fills while the test thread may read
    // them. The hook is not covered and must be set before the listener is added.
    std::mutex mutex;
    std::vector<std::vector<AudioObjectPropertyAddress>> calls;
    std::vector<std::string> threads;
    std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> hook;

    // Static because the interface takes a plain function pointer; the Recorder comes back as the
    // client pointer and so must outlive its registration.
    static OSStatus proc(AudioObjectID id, UInt32 count,
                         const AudioObjectPropertyAddress* addresses, void* client) {
        auto* self = static_cast<Recorder*>(client);
        {
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(addresses, addresses + count);
            self->threads.push_back(DispatchQueue::currentLabel());
        }
        // Runs with the mutex released, so a hook that blocks, as in the removal test, does not
        // also block count(). It is given just the first address of the call.
        if (self->hook) self->hook(id, addresses[0]);
        return noErr;
    }
    std::vector<AudioObjectPropertySelector> selectors() {
        std::lock_guard lock(mutex);
        std::vector<AudioObjectPropertySelector> out;
        for (const auto& call : calls) out.push_back(call[0].mSelector);
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class Listeners : public SimAudioTest {};

TEST_F(Listeners, ChangesArriveLaterOnTheHardwareThread) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder recorder;
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
    ASSERT_EQ(set(mic, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), UInt32{1}),
              noErr);
    // Delivery is asynchronous, so without the flush the count could still be 0. After it no
    // delivery is pending, and calls can be read without the mutex.
    AudioHardware::flush();
    ASSERT_EQ(recorder.count(), 1u);
    // The listener was registered with wildcards but is told the concrete address that changed.
    EXPECT_EQ(recorder.calls[0][0],
              addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0));
    EXPECT_EQ(recorder.threads[0], AudioHardware::callbackQueueLabel());
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
}

TEST_F(Listeners, UnchangedValuesNotifyNobody) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder recorder;
    AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder);
    auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
    set(mic, mute, UInt32{0});                                              // already 0
    AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, false);  // already unmuted
    set(mic, addr(kAudioDevicePropertyNominalSampleRate), Float64{48000});
    // Also needed when nothing is expected: a wrong notification still in the queue would go
    // unseen.
    AudioHardware::flush();
    EXPECT_EQ(recorder.count(), 0u);
    AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, true);
    set(mic, addr(kAudioDevicePropertyNominalSampleRate), Float64{44100});
    AudioHardware::flush();
    EXPECT_EQ(recorder.selectors(),
              (std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyMute,
                                                        kAudioDevicePropertyNominalSampleRate}));
    AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder);
}

TEST_F(Listeners, SpecificAddressesHearOnlyTheirProperty) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder muteOnly, volumeOnly;
    auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0);
    auto volume = addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeWildcard,
                       kAudioObjectPropertyElementWildcard);
    AudioObjectAddPropertyListener(mic, &mute, Recorder::proc, &muteOnly);
    AudioObjectAddPropertyListener(mic, &volume, Recorder::proc, &volumeOnly);
    AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, true);
    set(mic, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput),
        Float32{0.25f});
    AudioHardware::flush();
    EXPECT_EQ(muteOnly.selectors(),
              std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyMute});
    EXPECT_EQ(volumeOnly.selectors(),
              std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyVolumeScalar});
    AudioObjectRemovePropertyListener(mic, &mute, Recorder::proc, &muteOnly);
    AudioObjectRemovePropertyListener(mic, &volume, Recorder::proc, &volumeOnly);
}

TEST_F(Listeners, AddingTheSameListenerTwiceInstallsItOnce) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder recorder;
    EXPECT_EQ(AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
    EXPECT_EQ(AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
    // Object, address, proc and client pointer are all the same, so the second add succeeds
    // without adding an entry.
    EXPECT_EQ(AudioHardware::listenerCount(mic), 1u);
    AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, true);
    AudioHardware::flush();
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioHardware::listenerCount(), 0u);
}

TEST_F(Listeners, CallbacksMayUseTheHardwareAndChangeListeners) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder first, second;
    std::atomic<int> reads{0};
    first.hook = [&](AudioObjectID id, const AudioObjectPropertyAddress&) {
        // Reading, writing and re-registering from inside a callback must
        // not deadlock: the hardware holds no lock while calling.
        UInt32 value = 0;
        if (get(id, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), value) == noErr)
            ++reads;
        // Removes the listener from inside its own call. A removal that waited here for the call
        // to end would wait for itself.
        AudioObjectRemovePropertyListener(id, &kWildcard, Recorder::proc, &first);
        AudioObjectAddPropertyListener(id, &kWildcard, Recorder::proc, &second);
        set(id, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput),
            Float32{0.5f});
    };
    AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &first);
    AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, true);
    AudioHardware::flush();  // also waits for the volume change the callback made
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(first.count(), 1u);
    // The second recorder was added after the mute change had been queued for the first, so it
    // hears just the volume change that followed.
    EXPECT_EQ(second.selectors(),
              std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyVolumeScalar});
    AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &second);
}

TEST_F(Listeners, RemovalWaitsForARunningCallbackAndStopsLaterOnes) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder recorder;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, removalReturned = false, sawRemovalReturned = false;
    // Starts at the largest value so that the loop in the hook keeps waiting until the test thread
    // stores the real count below.
    std::atomic<std::uint64_t> callsBeforeRemoval{UINT64_MAX};
    recorder.hook = [&](AudioObjectID, const AudioObjectPropertyAddress&) {
        {
            std::lock_guard lock(mutex);
            if (entered) return;
            entered = true;
            cv.notify_all();
        }
        // Hold the callback until the removal has begun; only then may it
        // end, and the removal must not have returned before it does.
        while (AudioHardware::callCount() <= callsBeforeRemoval.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Still inside the callback: if the removal had returned by now, the flag would be true
        // and the check at the end would fail.
        std::lock_guard lock(mutex);
        sawRemovalReturned = removalReturned;
    };
    AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder);
    // The microphone starts unmuted and i = 0 mutes it, so all ten calls change the value and
    // queue ten deliveries.
    for (int i = 0; i < 10; ++i)
        AudioHardware::setMute(mic, kAudioObjectPropertyScopeInput, 0, i % 2 == 0);
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    // Taken once the callback is running and before the remover starts. The removal raises the
    // count, which lets the callback end, so the engine has to count the call before it begins to
    // wait; otherwise the two would wait for each other.
    callsBeforeRemoval = AudioHardware::callCount();
    std::thread remover([&] {
        EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder),
                  noErr);
        std::lock_guard lock(mutex);
        removalReturned = true;
        cv.notify_all();
    });
    remover.join();
    std::size_t heard = recorder.count();
    AudioHardware::flush();
    EXPECT_FALSE(sawRemovalReturned);
    EXPECT_EQ(heard, 1u);
    EXPECT_EQ(recorder.count(), 1u);  // the nine queued changes never reached it
}

TEST_F(Listeners, SeveralAddressesCanArriveInOneCall) {
    Recorder recorder;
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kWildcard, Recorder::proc, &recorder);
    // Sends the two addresses without changing a default, since the point is that they come in one
    // call and not in two.
    AudioHardware::announce(kAudioObjectSystemObject,
                            {addr(kAudioHardwarePropertyDefaultOutputDevice),
                             addr(kAudioHardwarePropertyDefaultInputDevice)});
    AudioHardware::flush();
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.calls[0].size(), 2u);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kWildcard, Recorder::proc,
                                      &recorder);
}

TEST_F(Listeners, UnpluggingADeviceSaysGoodbyeThenDropsItsListeners) {
    auto mac = AudioHardware::installDefaultMac();
    Recorder device, system;
    AudioObjectAddPropertyListener(mac.builtInMicrophone, &kWildcard, Recorder::proc, &device);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kWildcard, Recorder::proc, &system);
    ASSERT_TRUE(AudioHardware::removeDevice(mac.builtInMicrophone));
    AudioHardware::flush();
    // The device is already gone from the engine, yet the delivery queued by the removal still
    // reaches its listener.
    EXPECT_EQ(device.selectors(),
              std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyDeviceIsAlive});
    // The device list, the owned objects and then the default, in that order. No output default is
    // reported because the speakers are still there.
    EXPECT_EQ(system.selectors(),
              (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDevices,
                                                        kAudioObjectPropertyOwnedObjects,
                                                        kAudioHardwarePropertyDefaultInputDevice}));
    EXPECT_EQ(AudioHardware::defaultInputDevice(), mac.usbMicrophone);
    // The object itself is unknown now, which gives a different error than a missing listener on a
    // live device.
    EXPECT_EQ(AudioObjectRemovePropertyListener(mac.builtInMicrophone, &kWildcard, Recorder::proc,
                                                &device),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioHardware::listenerCount(mac.builtInMicrophone), 0u);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kWildcard, Recorder::proc,
                                      &system);
}

TEST_F(Listeners, ListenerInstallationCanBeMadeToFail) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    Recorder recorder;
    AudioHardware::failNext(sim::AudioCall::AddListener, mic, kWildcard,
                            kAudioHardwareUnspecifiedError);
    EXPECT_EQ(AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder),
              kAudioHardwareUnspecifiedError);
    EXPECT_EQ(AudioHardware::listenerCount(mic), 0u);
    EXPECT_EQ(AudioObjectAddPropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
    AudioHardware::failNext(sim::AudioCall::RemoveListener, mic, kWildcard,
                            kAudioHardwareUnspecifiedError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder),
              kAudioHardwareUnspecifiedError);
    // A failed removal leaves the listener installed, so it has to be removed again before the
    // recorder goes out of scope.
    EXPECT_EQ(AudioHardware::listenerCount(mic), 1u);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &kWildcard, Recorder::proc, &recorder), noErr);
}

TEST_F(Listeners, ManyThreadsWritingWhileListenersComeAndGo) {
    auto mac = AudioHardware::installDefaultMac();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (AudioObjectID device : {mac.builtInMicrophone, mac.usbMicrophone}) {
        // The device is captured by value because the loop variable ends before the thread does.
        // The two writers use different devices, and the listener thread shares the USB microphone
        // with one of them.
        threads.emplace_back([&, device] {
            for (int i = 0; i < 300; ++i)
                set(device, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput),
                    UInt32(i % 2));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            // Destroyed straight after the removal, while the writer may still be changing the
            // mute. This puts the wait in the removal to the test: a late call would touch a dead
            // object.
            Recorder r;
            AudioObjectAddPropertyListener(mac.usbMicrophone, &kWildcard, Recorder::proc, &r);
            AudioObjectRemovePropertyListener(mac.usbMicrophone, &kWildcard, Recorder::proc, &r);
        }  // r is gone: nothing may call it any more
    });
    // Joined first, so that no thread can add a delivery after the flush.
    for (auto& t : threads) t.join();
    AudioHardware::flush();
    EXPECT_EQ(AudioHardware::listenerCount(), 0u);
}

}  // namespace
