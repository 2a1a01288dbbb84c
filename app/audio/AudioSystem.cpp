/*
 * Shares one monitored AudioHardware among all live facades by counting them. The count and the
 * shared slot change only under one mutex: the constructor that finds the count at zero fills the
 * slot, and the destructor that brings it back to zero empties it. The device queries forward to
 * static functions of AudioHardware, so their results do not depend on hardware_.
 */
#include "app/audio/AudioSystem.h"

#include <mutex>

namespace {

// A function-local static is built on first use, so a facade created during another file's static
// initialisation still finds a ready mutex.
std::mutex& lifecycleMutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<long> instances{0};
std::shared_ptr<AudioHardware>& sharedSlot() {
    static std::shared_ptr<AudioHardware> slot;
    return slot;
}

}  // namespace

AudioSystem::AudioSystem() {
    std::lock_guard lock(lifecycleMutex());
    if (instances.load(std::memory_order_acquire) == 0) {
        sharedSlot() = AudioHardware::create();
        sharedSlot()->startDeviceMonitoring();
    }
    // Counted only once monitoring has started: if starting throws, the count stays at zero and
    // the next constructor tries again.
    instances.fetch_add(1, std::memory_order_acq_rel);
    hardware_ = sharedSlot();
}

AudioSystem::~AudioSystem() {
    std::shared_ptr<AudioHardware> last;
    {
        std::lock_guard lock(lifecycleMutex());
        if (instances.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) {
            // Once the lock is released, a new facade finds the slot empty and starts an
            // AudioHardware of its own, even before this one has stopped.
            last = std::move(sharedSlot());
            sharedSlot() = nullptr;
        }
        // Cannot destroy the hardware under the lock, because the slot or `last` still holds it.
        hardware_.reset();
    }
    // Outside the lock: removing the listener waits for a running callback,
    // whose observers may themselves create facades.
    if (last) last->stopDeviceMonitoring();
}

long AudioSystem::instanceCount() {
    return instances.load(std::memory_order_acquire);
}

std::shared_ptr<AudioHardware> AudioSystem::sharedHardware() {
    std::lock_guard lock(lifecycleMutex());
    return sharedSlot();
}

std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allDevices() const {
    return AudioHardware::allDevices();
}
std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allInputDevices() const {
    return AudioHardware::allInputDevices();
}
std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allOutputDevices() const {
    return AudioHardware::allOutputDevices();
}
std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allIODevices() const {
    return AudioHardware::allIODevices();
}
std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allNonAggregateDevices() const {
    return AudioHardware::allNonAggregateDevices();
}
std::vector<std::shared_ptr<AudioDevice>> AudioSystem::allAggregateDevices() const {
    return AudioHardware::allAggregateDevices();
}
std::shared_ptr<AudioDevice> AudioSystem::defaultInputDevice() const {
    return AudioHardware::defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
}
std::shared_ptr<AudioDevice> AudioSystem::defaultOutputDevice() const {
    return AudioHardware::defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
}
std::shared_ptr<AudioDevice> AudioSystem::defaultSystemOutputDevice() const {
    return AudioHardware::defaultDevice(kAudioHardwarePropertyDefaultSystemOutputDevice);
}

std::vector<AudioObjectID> AudioSystem::allDeviceIDs() const {
    return AudioHardware::allDeviceIDs();
}

std::shared_ptr<AudioDevice> AudioSystem::createAggregateDevice(const AudioDevice& mainDevice,
                                                                const AudioDevice* secondDevice,
                                                                const std::string& name,
                                                                const std::string& uid) const {
    auto mainUID = mainDevice.uid();
    if (!mainUID) return nullptr;
    Array subdevices;
    Dictionary mainEntry;
    mainEntry.set("uid", Value(*mainUID));
    subdevices.emplace_back(std::move(mainEntry));
    if (secondDevice) {
        auto secondUID = secondDevice->uid();
        // With main UID "A", a second "A" adds nothing and a second "B" gives two entries; an
        // unreadable second UID is passed over too.
        if (secondUID && *secondUID != *mainUID) {
            Dictionary secondEntry;
            secondEntry.set("uid", Value(*secondUID));
            subdevices.emplace_back(std::move(secondEntry));
        }
    }
    Dictionary description;
    description.set("name", Value(name));
    description.set("uid", Value(uid));
    description.set("subdevices", Value(std::move(subdevices)));
    // Repeats the main entry's UID because Core Audio picks the main subdevice by UID, not by its
    // place in the list.
    description.set("master", Value(*mainUID));
    AudioObjectID id = kAudioObjectUnknown;
    OSStatus status = AudioHardwareCreateAggregateDevice(description, &id);
    if (status != noErr) {
        os_log_debug(audioLog(), "Failed creating aggregate device with error: " +
                                     std::to_string(status) + ".");
        return nullptr;
    }
    return AudioDevice::lookup(id);
}

OSStatus AudioSystem::removeAggregateDevice(AudioObjectID id) const {
    return AudioHardwareDestroyAggregateDevice(id);
}

std::shared_ptr<AudioSystem> sharedAudioSystem() {
    // This reference keeps the count above zero until exit, so facades made later neither start
    // nor stop monitoring. The mutex and the slot are built before this object is complete, and so
    // outlive it.
    static const std::shared_ptr<AudioSystem> system = std::make_shared<AudioSystem>();
    return system;
}
