/*
 * Lists the system's audio devices and turns platform property callbacks into notifications. The
 * static queries ask the platform afresh on each call, while a monitoring object keeps its own
 * list of known devices and compares it with a fresh one when the system's owned objects change.
 * Registration is serialised by listenerMutex_, and mutex_ guards the known list, the registered
 * flag and the self-reference; where both are needed, listenerMutex_ is taken first. While the
 * listener is registered the object holds a reference to itself, so monitoring must be stopped
 * before it can be destroyed.
 */
#include "app/audio/AudioHardware.h"

#include <algorithm>

#include "app/audio/AudioNotifications.h"
#include "platform/notifications/NSNotificationCenter.h"

namespace {

// Runs a full device query and keeps the devices the predicate accepts, in their original order.
// The predicate gets a plain reference, so it needs no null check.
template <class Keep>
std::vector<std::shared_ptr<AudioDevice>> filtered(Keep keep) {
    auto devices = AudioHardware::allDevices();
    std::vector<std::shared_ptr<AudioDevice>> kept;
    for (auto& device : devices) {
        if (keep(*device)) kept.push_back(device);
    }
    return kept;
}

// Compares the devices themselves, not the pointers, because a fresh query may hand out a
// different object for the same device.
bool contains(const std::vector<std::shared_ptr<AudioDevice>>& list, const AudioDevice& device) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::shared_ptr<AudioDevice>& d) { return *d == device; });
}

// Holds the devices of one device-list notification; the notification's
// object shares ownership of it, so audioDeviceListChange() finds it again.
struct DeviceListPayload {
    // Keeps the hardware alive while the notification points at it, since the notification's own
    // pointer is a raw this.
    std::shared_ptr<AudioHardware> hardware;
    AudioDeviceListChange change;
    // Called as the deleter of the notification's object. It must do nothing, because the hardware
    // is owned through the shared pointers and not by that object.
    void operator()(void*) const noexcept {}
};

Array identifiers(const std::vector<std::shared_ptr<AudioDevice>>& devices) {
    Array ids;
    for (const auto& device : devices) ids.emplace_back(device->objectID);
    return ids;
}

}  // namespace

// Recovers the device objects behind a device-list notification; userInfo itself carries only
// their identifiers. Both arrays must be present, and the object must be the one
// deviceListChanged() built.
std::optional<AudioDeviceListChange> audioDeviceListChange(const NSNotification& notification) {
    if (!notification.userInfo["addedDevices"].isArray() ||
        !notification.userInfo["removedDevices"].isArray())
        return std::nullopt;
    // Yields null unless the object was created with exactly this deleter type, which filters out
    // the default-device notifications, whose object is an ordinary shared pointer. The payload
    // stays owned by the notification, so the change is returned as a copy.
    auto* payload = std::get_deleter<DeviceListPayload>(notification.object);
    if (!payload) return std::nullopt;
    return payload->change;
}

// The object has to be owned by a shared_ptr, because registering the listener and posting
// notifications both call shared_from_this().
std::shared_ptr<AudioHardware> AudioHardware::create() {
    return std::shared_ptr<AudioHardware>(new AudioHardware());
}

AudioHardware::~AudioHardware() = default;

// ---- Lists -----------------------------------------------------------------------

std::vector<AudioObjectID> AudioHardware::allDeviceIDs() {
    AudioObject system(kAudioObjectSystemObject);
    std::vector<AudioObjectID> ids;
    // A failed query gives an empty list, which callers cannot tell from a system without devices.
    if (system.getPropertyDataArray<AudioObjectID>(propertyAddress(kAudioHardwarePropertyDevices),
                                                   std::nullopt, ids, 0) != noErr)
        return {};
    return ids;
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allDevices() {
    std::vector<std::shared_ptr<AudioDevice>> devices;
    for (AudioObjectID id : allDeviceIDs()) {
        // An identifier for which lookup yields no device is skipped, so this list can be shorter
        // than allDeviceIDs().
        if (auto device = AudioDevice::lookup(id)) devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allInputDevices() {
    return filtered([](const AudioDevice& d) { return d.channels(Scope::input) > 0; });
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allOutputDevices() {
    return filtered([](const AudioDevice& d) { return d.channels(Scope::output) > 0; });
}

// A device with 2 input and 2 output channels appears here and also in the input and output lists;
// one with 2 and 0 appears only in the input list.
std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allIODevices() {
    return filtered([](const AudioDevice& d) {
        return d.channels(Scope::input) > 0 && d.channels(Scope::output) > 0;
    });
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allNonAggregateDevices() {
    return filtered([](const AudioDevice& d) { return !d.isAggregateDevice(); });
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allAggregateDevices() {
    return filtered([](const AudioDevice& d) { return d.isAggregateDevice(); });
}

// The selector chooses the role, such as default input or output. The result is null when the read
// fails or lookup finds no device, so callers must check it.
std::shared_ptr<AudioDevice> AudioHardware::defaultDevice(AudioObjectPropertySelector selector) {
    AudioObject system(kAudioObjectSystemObject);
    AudioObjectID id = kAudioObjectUnknown;
    if (system.getPropertyData(propertyAddress(selector), id) != noErr) return nullptr;
    return AudioDevice::lookup(id);
}

// ---- Monitoring -------------------------------------------------------------------

void AudioHardware::startDeviceMonitoring() {
    addSystemListener();
    // Queried before mutex_ is taken, so the platform calls run outside the lock. Devices already
    // present are added without posting a notification.
    auto devices = allDevices();
    std::lock_guard lock(mutex_);
    allKnownDevices_.insert(allKnownDevices_.end(), devices.begin(), devices.end());
}

void AudioHardware::stopDeviceMonitoring() {
    // The listener goes first, so no change can refill the list behind us.
    removeSystemListener();
    std::vector<std::shared_ptr<AudioDevice>> known;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy because removeKnownDevice takes mutex_ itself and changes the list being
        // walked.
        known = allKnownDevices_;
    }
    for (const auto& device : known) removeKnownDevice(*device);
}  // the devices are released here, outside the lock

void AudioHardware::addSystemListener() {
    std::shared_ptr<AudioHardware> previous;  // released after the lock
    std::lock_guard registration(listenerMutex_);
    // A second call replaces the earlier registration. The old self-reference goes into previous,
    // declared before the lock so that it is destroyed after the lock is released.
    if (isRegisteredForNotifications()) previous = removeSystemListenerLocked();
    auto self = std::static_pointer_cast<AudioHardware>(shared_from_this());
    // The platform keeps this as a bare pointer, which stays valid only because
    // selfWhileListening_ is stored below. The wildcard address delivers changes of all system
    // properties, and systemPropertiesChanged picks out the relevant ones.
    OSStatus status = AudioObjectAddPropertyListener(
        kAudioObjectSystemObject, &kAudioObjectWildcardAddress, &systemPropertyListener, this);
    if (status == noErr) {
        std::lock_guard lock(mutex_);
        isRegisteredForNotifications_ = true;
        selfWhileListening_ = std::move(self);
    } else {
        os_log(OSLog::defaultLog(), "Unable to add property listener for systemObjectID: " +
                                        std::to_string(kAudioObjectSystemObject) + ".");
    }
}

void AudioHardware::removeSystemListener() {
    std::shared_ptr<AudioHardware> keep;  // may be the last reference: released last
    std::lock_guard registration(listenerMutex_);
    keep = removeSystemListenerLocked();
}

// The caller must hold listenerMutex_ but not mutex_, which is taken here. The self-reference is
// returned so that the caller can drop it after unlocking; dropping it here could destroy the
// object while its own mutexes are locked.
std::shared_ptr<AudioHardware> AudioHardware::removeSystemListenerLocked() {
    if (!isRegisteredForNotifications()) return nullptr;
    // Object, address, function and client data must match those used for registration. mutex_ is
    // not held during the call, as a running callback may need it in deviceListChanged().
    OSStatus status = AudioObjectRemovePropertyListener(
        kAudioObjectSystemObject, &kAudioObjectWildcardAddress, &systemPropertyListener, this);
    if (status != noErr) {
        os_log(OSLog::defaultLog(), "Unable to remove property listener for systemObjectID: " +
                                        std::to_string(kAudioObjectSystemObject) + ".");
        // The flag and the self-reference stay as they were, so the object remains alive for a
        // listener that may still be registered.
        return nullptr;
    }
    // The hardware can no longer call us: the self-reference may go.
    std::lock_guard lock(mutex_);
    isRegisteredForNotifications_ = false;
    return std::move(selfWhileListening_);
}

void AudioHardware::removeKnownDevice(const AudioDevice& device) {
    std::vector<std::shared_ptr<AudioDevice>> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    // Moves the entries to keep to the front in their old order and gathers every match at the
    // end, so repeated entries for the device go together.
    auto it = std::stable_partition(
        allKnownDevices_.begin(), allKnownDevices_.end(),
        [&](const std::shared_ptr<AudioDevice>& known) { return !(*known == device); });
    removed.assign(std::make_move_iterator(it), std::make_move_iterator(allKnownDevices_.end()));
    allKnownDevices_.erase(it, allKnownDevices_.end());
}

std::vector<std::shared_ptr<AudioDevice>> AudioHardware::allKnownDevices() const {
    std::lock_guard lock(mutex_);
    return allKnownDevices_;
}

// Takes mutex_, so it must not be called by code already holding that lock.
bool AudioHardware::isRegisteredForNotifications() const {
    std::lock_guard lock(mutex_);
    return isRegisteredForNotifications_;
}

// ---- The listener -------------------------------------------------------------------

OSStatus AudioHardware::systemPropertyListener(AudioObjectID /*id*/, UInt32 count,
                                               const AudioObjectPropertyAddress* addresses,
                                               void* clientData) {
    if (count == 0 || !addresses || !clientData) return noErr;
    systemPropertiesChanged(addresses, *static_cast<AudioHardware*>(clientData));
    return noErr;
}

void AudioHardware::systemPropertiesChanged(const AudioObjectPropertyAddress* addresses,
                                            AudioHardware& hardware) {
    auto center = NSNotificationCenter::defaultCenter();
    // Holds a reference for the whole dispatch, so an observer that stops monitoring cannot
    // destroy the hardware while it is still in use here.
    auto self = std::static_pointer_cast<AudioHardware>(hardware.shared_from_this());
    switch (addresses[0].mSelector) {
        case kAudioHardwarePropertyDefaultInputDevice:
            center->postNotificationName(AudioNotificationName::defaultInputDeviceChanged(), self);
            break;
        case kAudioHardwarePropertyDefaultOutputDevice:
            center->postNotificationName(AudioNotificationName::defaultOutputDeviceChanged(), self);
            break;
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            center->postNotificationName(AudioNotificationName::defaultSystemOutputDeviceChanged(),
                                         self);
            break;
        case kAudioObjectPropertyOwnedObjects:
            hardware.deviceListChanged();
            break;
        default:
            break;
    }
}

// Works out both differences between the known and the current list, updates the known list, then
// posts the result. Example: known {A, B} and latest {B, C} give added {C} and removed {A},
// leaving {B, C} known. The notification goes out even if both differences are empty.
void AudioHardware::deviceListChanged() {
    auto latest = allDevices();
    AudioDeviceListChange change;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : latest) {
            if (!contains(allKnownDevices_, *device)) change.addedDevices.push_back(device);
        }
        for (const auto& known : allKnownDevices_) {
            if (!contains(latest, *known)) change.removedDevices.push_back(known);
        }
        allKnownDevices_.insert(allKnownDevices_.end(), change.addedDevices.begin(),
                                change.addedDevices.end());
    }
    // Runs after the block above has released mutex_, which removeKnownDevice locks again. The
    // removed devices stay alive through the pointers in change.
    for (const auto& device : change.removedDevices) removeKnownDevice(*device);

    Dictionary userInfo;
    // The identifiers must be collected before change is moved into the payload below, which
    // leaves its lists without their contents.
    userInfo.set("addedDevices", Value(identifiers(change.addedDevices)));
    userInfo.set("removedDevices", Value(identifiers(change.removedDevices)));
    auto self = std::static_pointer_cast<AudioHardware>(shared_from_this());
    // The object is this hardware; the payload riding along in its control
    // block keeps the devices alive for as long as the notification lives.
    std::shared_ptr<void> object(static_cast<void*>(this),
                                 DeviceListPayload{self, std::move(change)});
    // Posted with no lock held, so an observer that runs during the post can call
    // allKnownDevices() and already sees the updated list.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        AudioNotificationName::deviceListChanged(), std::move(object), std::move(userInfo));
}
