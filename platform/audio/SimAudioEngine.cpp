/*
 * Keeps an in-memory model of the Core Audio object tree and answers property reads, writes,
 * listener registration and aggregate creation from it. Public calls take mutex_, count themselves
 * in calls_ where they stand for an API call, and may be answered by a queued failure instead of
 * real work; helpers ending in Locked expect the caller to hold that mutex already. A change goes
 * through notifyLocked, which queues deliveries that drain later hands to listeners on queue_ with
 * the mutex released. deviceList_ is the source for the device list, the system object's owned
 * objects, UID lookups and the choice of default devices.
 */
#include "platform/audio/SimAudioEngine.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim::audio {

namespace {

// Floor of the decibel range, and the point that stands for silence: a scalar of 0 maps here, and
// this value maps back to exactly 0.
constexpr Float32 kMinimumDecibels = -96.0f;

// Zero and negative input return early because log10 has no finite result for them. Input above 1
// is clamped, so the result stays within -96 to 0: 1.0 gives 0, 0.1 gives -20, and 0.00001 would
// give -100 but is raised to -96.
Float32 scalarToDecibels(Float32 scalar) {
    if (scalar <= 0) return kMinimumDecibels;
    return std::max(kMinimumDecibels, 20.0f * std::log10(std::min(scalar, 1.0f)));
}

// Inverse of scalarToDecibels within its range: -20 gives 0.1. Positive decibels are capped at 1,
// and anything at or below the floor becomes exactly 0 rather than a tiny remainder.
Float32 decibelsToScalar(Float32 decibels) {
    if (decibels <= kMinimumDecibels) return 0;
    return std::min(1.0f, std::pow(10.0f, decibels / 20.0f));
}

// Copies the IDs in native byte order, the form in which get hands them out. An empty list skips
// memcpy because data() may then be null.
std::vector<std::uint8_t> idBytes(const std::vector<AudioObjectID>& ids) {
    std::vector<std::uint8_t> bytes(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    return bytes;
}

// Spends one time of the first matching failure; a spent one goes.
template <class Failures, class Matches>
std::optional<OSStatus> takeFirst(Failures& failures, Matches matches) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (!matches(*it)) continue;
        // The status is copied before the entry may be erased, since erasing invalidates the
        // iterator.
        OSStatus status = it->status;
        // With remaining at 2, two matching calls fail and the second one erases the entry. An
        // entry that starts at 0 is not counted down, so it keeps failing each matching call that
        // reaches it.
        if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
        return status;
    }
    return std::nullopt;
}

}  // namespace

// The wildcard counts on either side, so it works both for a property stored under a wildcard
// scope and for a request that asks with one.
bool scopeMatches(UInt32 a, UInt32 b) {
    return a == b || a == kAudioObjectPropertyScopeWildcard ||
           b == kAudioObjectPropertyScopeWildcard;
}

bool elementMatches(UInt32 a, UInt32 b) {
    return a == b || a == kAudioObjectPropertyElementWildcard ||
           b == kAudioObjectPropertyElementWildcard;
}

// Decides whether a listener hears of a change. Each of the three parts may be a wildcard on
// either side, so a listener registered with a wildcard selector is told of any selector in a
// matching scope and element.
bool addressMatches(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    bool selector = a.mSelector == b.mSelector ||
                    a.mSelector == kAudioObjectPropertySelectorWildcard ||
                    b.mSelector == kAudioObjectPropertySelectorWildcard;
    return selector && scopeMatches(a.mScope, b.mScope) && elementMatches(a.mElement, b.mElement);
}

Engine& Engine::shared() {
    // Leaked on purpose: callbacks may still be queued at exit.
    static Engine* engine = new Engine();
    return *engine;
}

Engine::Engine() : queue_(DispatchQueue::create("com.lumbrel.audio.hardware")) {
    // No other thread can reach the object yet; the lock keeps the rule that Locked methods run
    // with mutex_ held.
    std::lock_guard lock(mutex_);
    installSystemObjectLocked();
}

void Engine::installSystemObjectLocked() {
    Object system;
    system.id = kAudioObjectSystemObject;
    system.classID = kAudioSystemObjectClassID;
    auto add = [&](AudioObjectPropertySelector selector, AudioPropertyValue value, bool settable,
                   Special special) {
        AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        // The key orders by selector, then scope, then element, which lets findLocked walk the
        // entries of one selector as a single run.
        system.properties[{selector, address.mScope, address.mElement}] =
            Property{address, std::move(value), settable, special};
    };
    add(kAudioObjectPropertyClass, AudioPropertyValue::u32(kAudioSystemObjectClassID), false,
        Special::None);
    add(kAudioObjectPropertyName, AudioPropertyValue::string("Audio Hardware"), false,
        Special::None);
    // The empty arrays here are placeholders. Reads of these two properties build their bytes from
    // deviceList_ through computedArrayLocked, so device changes need no update to the stored
    // value.
    add(kAudioHardwarePropertyDevices, AudioPropertyValue::array<AudioObjectID>({}), false,
        Special::DeviceList);
    add(kAudioObjectPropertyOwnedObjects, AudioPropertyValue::array<AudioObjectID>({}), false,
        Special::OwnedObjects);
    for (auto selector :
         {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice,
          kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        // Settable, but the DefaultDevice kind sends writes through a check against deviceList_.
        // Until something is chosen, the value is kAudioObjectUnknown.
        add(selector, AudioPropertyValue::u32(kAudioObjectUnknown), true, Special::DefaultDevice);
    }
    add(kAudioHardwarePropertyDeviceForUID, AudioPropertyValue::pod(AudioValueTranslation{}), false,
        Special::DeviceForUID);
    objects_[system.id] = std::move(system);
}

// The pointer refers into objects_, so use it only while mutex_ is held and before the object is
// dropped.
Object* Engine::objectLocked(AudioObjectID id) {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

// An exact key wins; otherwise the first entry in key order whose scope and element match by
// wildcard is returned. The result's own address can therefore differ from the one asked for,
// which is why set notifies with property->address. A wildcard selector gets no special treatment
// here, unlike in addressMatches.
Property* Engine::findLocked(Object& object, const AudioObjectPropertyAddress& address) {
    auto exact = object.properties.find({address.mSelector, address.mScope, address.mElement});
    if (exact != object.properties.end()) return &exact->second;
    // Scope 0 and element 0 form the smallest key for a selector, so the scan starts at its first
    // entry and stops when the selector changes.
    for (auto it = object.properties.lower_bound({address.mSelector, 0, 0});
         it != object.properties.end() && std::get<0>(it->first) == address.mSelector; ++it) {
        const auto& [selector, scope, element] = it->first;
        if (scopeMatches(scope, address.mScope) && elementMatches(element, address.mElement)) {
            return &it->second;
        }
    }
    return nullptr;
}

std::optional<OSStatus> Engine::takeFailureLocked(AudioCall call, AudioObjectID id,
                                                  const AudioObjectPropertyAddress& address) {
    // Failures are matched by address equality, not by wildcard, so one queued for a given scope
    // leaves other scopes alone. Destroying an aggregate involves no address, so there the object
    // alone decides.
    return takeFirst(failures_, [&](const Failure& f) {
        return f.call == call && f.object == id &&
               (call == AudioCall::DestroyAggregate || f.address == address);
    });
}

// ---- Reads ---------------------------------------------------------------

Boolean Engine::hasProperty(AudioObjectID id, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    ++calls_;
    Object* object = objectLocked(id);
    // Queued failures are not consulted, so this call neither reports nor spends one.
    return object && findLocked(*object, address) ? 1 : 0;
}

OSStatus Engine::isSettable(AudioObjectID id, const AudioObjectPropertyAddress& address,
                            Boolean* out) {
    std::lock_guard lock(mutex_);
    ++calls_;
    Object* object = objectLocked(id);
    // The object is checked before the failure queue, so a call on an unknown object does not
    // spend a queued failure. The property is looked up after it, so a failure can be reported
    // even for a property the object lacks.
    if (!object) return kAudioHardwareBadObjectError;
    if (auto failure = takeFailureLocked(AudioCall::IsSettable, id, address)) return *failure;
    Property* property = findLocked(*object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    if (out) *out = property->settable ? 1 : 0;
    return noErr;
}

// Builds the bytes for array properties. The device list ignores the qualifier; owned objects
// treat it as a list of class IDs to keep. getSize and get both use this, so with the same
// qualifier and unchanged state they start from the same length.
std::vector<std::uint8_t> Engine::computedArrayLocked(const Object& object,
                                                      const Property& property,
                                                      UInt32 qualifierSize, const void* qualifier) {
    if (property.special == Special::DeviceList) return idBytes(deviceList_);
    if (property.special != Special::OwnedObjects) return property.value.bytes();
    // Integer division drops a trailing partial class ID: a 10-byte qualifier yields 2 classes.
    // Without a qualifier the list is empty, which selects everything.
    std::vector<AudioClassID> classes(qualifier ? qualifierSize / sizeof(AudioClassID) : 0);
    if (!classes.empty()) std::memcpy(classes.data(), qualifier, classes.size() * 4);
    // kAudioObjectClassID is the base class of all audio objects, so its presence turns the filter
    // off. Other classes are compared for equality, with no notion of inheritance.
    bool all = classes.empty() ||
               std::find(classes.begin(), classes.end(), kAudioObjectClassID) != classes.end();
    // Devices are not recorded in the system object's own owned list, so its answer comes from
    // deviceList_.
    const auto& candidates = object.id == kAudioObjectSystemObject ? deviceList_ : object.owned;
    std::vector<AudioObjectID> ids;
    for (AudioObjectID owned : candidates) {
        auto it = objects_.find(owned);
        // An aggregate keeps its sub-devices' IDs in owned, and removing a sub-device does not
        // edit that list. IDs whose object has gone are skipped here instead.
        if (it == objects_.end()) continue;
        if (all || std::find(classes.begin(), classes.end(), it->second.classID) != classes.end())
            ids.push_back(owned);
    }
    return idBytes(ids);
}

// Reports how many bytes get can deliver, without touching the value. It ignores shrinks_, so a
// following get may return fewer bytes than promised here, just as when a list shortens between
// the two calls.
OSStatus Engine::getSize(AudioObjectID id, const AudioObjectPropertyAddress& address,
                         UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    std::lock_guard lock(mutex_);
    ++calls_;
    Object* object = objectLocked(id);
    if (!object) return kAudioHardwareBadObjectError;
    if (auto failure = takeFailureLocked(AudioCall::GetSize, id, address)) return *failure;
    Property* property = findLocked(*object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    UInt32 size = 0;
    switch (property->special) {
        case Special::DeviceList:
        case Special::OwnedObjects:
            size = static_cast<UInt32>(
                computedArrayLocked(*object, *property, qualifierSize, qualifier).size());
            break;
        case Special::DeviceForUID:
        case Special::SourceName:
            // The size is that of the translation record itself, not of the input and output
            // buffers it points to.
            size = sizeof(AudioValueTranslation);
            break;
        case Special::ScalarToDecibels:
        case Special::DecibelsToScalar:
        case Special::VolumeDecibels:
            size = sizeof(Float32);
            break;
        default:
            // Text is handed out as a CFStringRef, so its size is that of the reference whatever
            // the length of the string.
            size = property->value.kind() == AudioPropertyValue::Kind::String
                       ? static_cast<UInt32>(sizeof(CFStringRef))
                       : static_cast<UInt32>(property->value.bytes().size());
    }
    if (outSize) *outSize = size;
    return noErr;
}

// Handles properties whose buffer is a record pointing to a separate input and output. The
// record's pointers and sizes are checked first, then the answer is written through mOutputData;
// the record itself is left as the caller filled it.
OSStatus Engine::translateLocked(Object& object, Property& property, UInt32* ioSize, void* out) {
    if (*ioSize < sizeof(AudioValueTranslation)) return kAudioHardwareBadPropertySizeError;
    auto* translation = static_cast<AudioValueTranslation*>(out);
    if (property.special == Special::DeviceForUID) {
        if (translation->mInputDataSize != sizeof(CFStringRef) || !translation->mInputData ||
            translation->mOutputDataSize != sizeof(AudioObjectID) || !translation->mOutputData)
            return kAudioHardwareBadPropertySizeError;
        std::string uid = CFStringGetUTF8(*static_cast<CFStringRef*>(translation->mInputData));
        // An unmatched UID is not an error: the caller gets noErr with kAudioObjectUnknown in the
        // output.
        AudioObjectID found = kAudioObjectUnknown;
        for (AudioObjectID device : deviceList_) {
            Object& candidate = objects_.at(device);
            Property* p = findLocked(
                candidate, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0});
            if (p && p->value.text() == uid) {
                found = device;
                break;
            }
        }
        std::memcpy(translation->mOutputData, &found, sizeof(found));
    } else {
        if (translation->mInputDataSize != sizeof(UInt32) || !translation->mInputData ||
            translation->mOutputDataSize != sizeof(CFStringRef) || !translation->mOutputData)
            return kAudioHardwareBadPropertySizeError;
        UInt32 source = 0;
        std::memcpy(&source, translation->mInputData, sizeof(source));
        // Names are grouped by selector and scope, so the same source number can have different
        // names for input and output. A missing table or number returns an error and leaves the
        // output untouched.
        auto table = object.sourceNames.find({property.address.mSelector, property.address.mScope});
        if (table == object.sourceNames.end()) return kAudioHardwareIllegalOperationError;
        auto name = table->second.find(source);
        if (name == table->second.end()) return kAudioHardwareIllegalOperationError;
        // A new string is created for each call and its reference is passed on through the output
        // buffer; this method does not release it.
        CFStringRef result = CFStringCreateWithUTF8(name->second);
        std::memcpy(translation->mOutputData, &result, sizeof(result));
    }
    *ioSize = sizeof(AudioValueTranslation);
    return noErr;
}

// Copies a value into out and sets ioSize to the bytes written. Translations, scalars and strings
// need a buffer large enough for the whole value, while arrays are cut to what fits. Error returns
// leave ioSize as it was.
OSStatus Engine::get(AudioObjectID id, const AudioObjectPropertyAddress& address,
                     UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* out) {
    std::lock_guard lock(mutex_);
    ++calls_;
    Object* object = objectLocked(id);
    if (!object) return kAudioHardwareBadObjectError;
    if (auto failure = takeFailureLocked(AudioCall::Get, id, address)) return *failure;
    Property* property = findLocked(*object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    if (!ioSize) return kAudioHardwareBadPropertySizeError;

    switch (property->special) {
        case Special::DeviceForUID:
        case Special::SourceName:
            return translateLocked(*object, *property, ioSize, out);
        case Special::ScalarToDecibels:
        case Special::DecibelsToScalar:
        case Special::VolumeDecibels: {
            if (*ioSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
            Float32 value = 0;
            // The decibel volume is derived from the scalar volume at the same scope and element
            // on each read, so the two cannot drift apart. If the scalar property is missing, this
            // one counts as unknown too.
            if (property->special == Special::VolumeDecibels) {
                Property* volume =
                    findLocked(*object, {kAudioDevicePropertyVolumeScalar, property->address.mScope,
                                         property->address.mElement});
                if (!volume) return kAudioHardwareUnknownPropertyError;
                value = scalarToDecibels(volume->value.as<Float32>());
            } else {
                // For the two conversions out is also the input: the caller places the number
                // there and the result overwrites it. With 0.1 in the buffer, ScalarToDecibels
                // leaves about -20.
                std::memcpy(&value, out, sizeof(value));
                value = property->special == Special::ScalarToDecibels ? scalarToDecibels(value)
                                                                       : decibelsToScalar(value);
            }
            std::memcpy(out, &value, sizeof(value));
            *ioSize = sizeof(value);
            return noErr;
        }
        default:
            break;
    }

    const AudioPropertyValue& value = property->value;
    if (value.kind() == AudioPropertyValue::Kind::String) {
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef string = CFStringCreateWithUTF8(value.text());
        std::memcpy(out, &string, sizeof(string));
        *ioSize = sizeof(CFStringRef);
        return noErr;
    }
    if (value.kind() == AudioPropertyValue::Kind::Scalar) {
        auto size = static_cast<UInt32>(value.bytes().size());
        if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
        std::memcpy(out, value.bytes().data(), size);
        *ioSize = size;
        return noErr;
    }
    std::vector<std::uint8_t> computed;
    // Points at the stored bytes to avoid a copy. Computed lists are placed in the local vector
    // above, which must outlive the pointer.
    const std::vector<std::uint8_t>* bytes = &value.bytes();
    if (property->special == Special::DeviceList || property->special == Special::OwnedObjects) {
        computed = computedArrayLocked(*object, *property, qualifierSize, qualifier);
        bytes = &computed;
    }
    UInt32 elementSize = std::max<UInt32>(1, value.elementSize());
    // Arrays are cut to whole elements: three 4-byte IDs make 12 bytes, and a 10-byte buffer gives
    // 10, then 8 after the remainder is removed. The max above keeps an element size of 0 from
    // causing a division by zero.
    auto size = static_cast<UInt32>(std::min<std::size_t>(*ioSize, bytes->size()));
    size -= size % elementSize;
    // A shrink entry shortens one array read and is then erased. With 12 bytes of 4-byte IDs and
    // fewer at 1, this read returns 8 bytes and the next one 12 again, unless another entry
    // matches. The inner min keeps the unsigned size from wrapping below zero.
    for (auto it = shrinks_.begin(); it != shrinks_.end(); ++it) {
        if (it->object == id && it->address == address) {
            size -= std::min(size, it->fewer * elementSize);
            shrinks_.erase(it);
            break;
        }
    }
    if (size > 0) std::memcpy(out, bytes->data(), size);
    *ioSize = size;
    return noErr;
}

// ---- Writes --------------------------------------------------------------

OSStatus Engine::set(AudioObjectID id, const AudioObjectPropertyAddress& address, UInt32 size,
                     const void* data) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // The bytes are copied up front because they serve twice: as the new value of a plain property
    // and as the payload in the write log.
    std::vector<std::uint8_t> bytes(size);
    if (size > 0 && data) std::memcpy(bytes.data(), data, size);

    // Wrapping the work in a lambda gives its many early returns one common exit, so the log below
    // sees rejected writes as well as successful ones.
    auto write = [&]() -> OSStatus {
        Object* object = objectLocked(id);
        if (!object) return kAudioHardwareBadObjectError;
        if (auto failure = takeFailureLocked(AudioCall::Set, id, address)) return *failure;
        Property* property = findLocked(*object, address);
        if (!property) return kAudioHardwareUnknownPropertyError;
        if (!property->settable) return kAudioHardwareIllegalOperationError;
        AudioPropertyValue& value = property->value;
        switch (property->special) {
            // The written number is not used; the write acts as a toggle. An owner of -1 means
            // free and becomes this process's ID, a second write by the same process sets it back
            // to -1, and a write while another process owns it is refused.
            case Special::HogMode: {
                if (size != 4 && size != 8) return kAudioHardwareBadPropertySizeError;
                auto owner = value.as<SInt32>();
                auto self = static_cast<SInt32>(getpid());
                if (owner == -1) {
                    value = AudioPropertyValue::i32(self);
                } else if (owner == self) {
                    value = AudioPropertyValue::i32(-1);
                } else {
                    return kAudioDevicePermissionsError;
                }
                // Notifies with the stored address rather than the requested one, because the
                // lookup may have matched through a wildcard.
                notifyLocked(id, property->address);
                return noErr;
            }
            case Special::DefaultDevice: {
                if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
                AudioObjectID device = 0;
                std::memcpy(&device, data, sizeof(device));
                // A device must be in deviceList_ to become a default, so kAudioObjectUnknown
                // cannot be set through this path unless the list contains it.
                if (std::find(deviceList_.begin(), deviceList_.end(), device) == deviceList_.end())
                    return kAudioHardwareIllegalOperationError;
                setDefaultLocked(address.mSelector, device);
                return noErr;
            }
            case Special::None:
                break;
            // The remaining kinds are computed or translated on read, so a write is refused even
            // if the property is marked settable.
            default:
                return kAudioHardwareIllegalOperationError;
        }
        if (value.kind() == AudioPropertyValue::Kind::String) {
            if (size != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
            CFStringRef string = nullptr;
            std::memcpy(&string, data, sizeof(string));
            std::string text = CFStringGetUTF8(string);
            // Writing the text already stored succeeds without a notification, and so does writing
            // identical bytes below.
            if (text == value.text()) return noErr;
            value.setText(std::move(text));
        } else {
            // A scalar keeps its size for good, while an array may grow or shrink by whole
            // elements: with 4-byte elements, 8 bytes are accepted and 10 are refused.
            if (value.kind() == AudioPropertyValue::Kind::Scalar && size != value.bytes().size())
                return kAudioHardwareBadPropertySizeError;
            if (value.kind() == AudioPropertyValue::Kind::Array &&
                size % std::max<UInt32>(1, value.elementSize()) != 0)
                return kAudioHardwareBadPropertySizeError;
            if (bytes == value.bytes()) return noErr;
            // This must stay a copy: the log moves from bytes after the lambda returns and would
            // otherwise record an empty payload.
            value.bytes() = bytes;
        }
        notifyLocked(id, property->address);
        return noErr;
    };
    OSStatus status = write();
    if (recordingWrites_) {
        writes_.push_back(AudioWrite{id, address, std::move(bytes), status});
        // The log is bounded; once it holds more than kKeptWrites entries, the oldest goes.
        if (writes_.size() > kKeptWrites) writes_.pop_front();
    }
    return status;
}

// Stores a default and notifies only if it changed. It does not check the device: set does that
// beforehand, and removeDeviceLocked relies on being able to pass kAudioObjectUnknown.
void Engine::setDefaultLocked(AudioObjectPropertySelector selector, AudioObjectID device) {
    Object& system = objects_.at(kAudioObjectSystemObject);
    Property* property = findLocked(
        system, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    if (!property || property->value.as<AudioObjectID>() == device) return;
    property->value = AudioPropertyValue::u32(device);
    notifyLocked(kAudioObjectSystemObject, property->address);
}

// ---- Listeners -----------------------------------------------------------

OSStatus Engine::addListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                             AudioObjectPropertyListenerProc proc, void* clientData) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!objectLocked(id)) return kAudioHardwareBadObjectError;
    if (auto failure = takeFailureLocked(AudioCall::AddListener, id, address)) return *failure;
    if (!proc) return kAudioHardwareIllegalOperationError;
    auto& list = listeners_[id];
    // Address, procedure and client data together identify a registration. Adding the same three
    // again succeeds without a second entry, so a change is delivered once and a single removal
    // undoes it.
    for (const auto& listener : list) {
        if (listener->address == address && listener->proc == proc &&
            listener->clientData == clientData)
            return noErr;
    }
    // Shared ownership lets a queued delivery keep the listener alive after it has left the list.
    auto listener = std::make_shared<Listener>();
    listener->object = id;
    listener->address = address;
    listener->proc = proc;
    listener->clientData = clientData;
    list.push_back(std::move(listener));
    return noErr;
}

OSStatus Engine::removeListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                AudioObjectPropertyListenerProc proc, void* clientData) {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (!objectLocked(id)) return kAudioHardwareBadObjectError;
    if (auto failure = takeFailureLocked(AudioCall::RemoveListener, id, address)) return *failure;
    auto found = listeners_.find(id);
    if (found == listeners_.end()) return kAudioHardwareIllegalOperationError;
    auto& list = found->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<Listener>& l) {
        return l->address == address && l->proc == proc && l->clientData == clientData;
    });
    if (it == list.end()) return kAudioHardwareIllegalOperationError;
    // Holds a reference across the erase, since the flag and the wait below still need the
    // listener.
    std::shared_ptr<Listener> listener = *it;
    list.erase(it);
    if (list.empty()) listeners_.erase(found);
    // Deliveries already queued for this listener stay in the queue; drain sees the flag and skips
    // the callback.
    listener->active = false;
    // A callback running on another thread finishes before the removal
    // returns; one running on this thread is the caller itself.
    auto self = std::this_thread::get_id();
    // The wait releases mutex_, which drain needs in order to clear inFlight_. Without the thread
    // test, a callback that removes itself would wait for its own end. The caller must hold no
    // lock that the running callback needs, or neither can go on.
    changed_.wait(lock, [&] { return inFlight_ != listener.get() || inFlightThread_ == self; });
    return noErr;
}

// Queues one delivery per listener, holding all of the changed addresses it matches. Callbacks are
// not run here because mutex_ is held and they may call back into the engine.
void Engine::notifyLocked(AudioObjectID id,
                          const std::vector<AudioObjectPropertyAddress>& changed) {
    auto found = listeners_.find(id);
    if (found == listeners_.end()) return;
    for (const auto& listener : found->second) {
        if (!listener->active) continue;
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& address : changed) {
            if (addressMatches(listener->address, address)) matched.push_back(address);
        }
        if (matched.empty()) continue;
        // pending_ counts deliveries that are queued or running; drain lowers it after each one,
        // and flush waits for it to reach 0.
        ++pending_;
        deliveries_.push_back(Delivery{listener, id, std::move(matched)});
    }
    // One scheduled drain is enough, as it keeps going until the queue is empty, including
    // deliveries added while it runs.
    if (!deliveries_.empty() && !drainScheduled_) {
        drainScheduled_ = true;
        queue_->async([this] { drain(); });
    }
}

// Runs on queue_ and hands out deliveries in the order they were queued. The mutex is released
// around each callback, so the callback can read, write or change listeners without deadlock.
void Engine::drain() {
    std::unique_lock lock(mutex_);
    while (!deliveries_.empty()) {
        Delivery delivery = std::move(deliveries_.front());
        deliveries_.pop_front();
        if (delivery.listener->active) {
            // Set before the mutex is released, so a removal on another thread can see that this
            // listener is running and wait for it.
            inFlight_ = delivery.listener.get();
            inFlightThread_ = std::this_thread::get_id();
            lock.unlock();
            delivery.listener->proc(delivery.object, static_cast<UInt32>(delivery.addresses.size()),
                                    delivery.addresses.data(), delivery.listener->clientData);
            lock.lock();
            inFlight_ = nullptr;
        }
        // Lowered for skipped deliveries too; otherwise flush would wait forever after a listener
        // was removed with work still queued.
        --pending_;
        changed_.notify_all();
    }
    // Cleared under the same lock that saw the queue empty. A later notifyLocked thus schedules a
    // new drain, and no delivery is left behind.
    drainScheduled_ = false;
}

// Blocks until no delivery is queued or running, including ones that callbacks cause meanwhile.
// Called from queue_ itself it returns at once, since the running delivery is still counted and
// the wait could not end.
void Engine::flush() {
    if (DispatchQueue::currentLabel() == queue_->label()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == 0; });
}

// ---- Aggregates ----------------------------------------------------------

OSStatus Engine::createAggregate(const Dictionary& description, AudioObjectID* out) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // The request is kept before its outcome is known, so refused ones appear in the record too.
    // The oldest entry goes once the limit is passed.
    aggregateRequests_.push_back(description);
    if (aggregateRequests_.size() > kKeptAggregateRequests) aggregateRequests_.pop_front();
    const std::string uid = description["uid"].asString().value_or("");
    // The aggregate has no object ID yet, so its failures are matched by UID. A missing UID is
    // treated as empty text.
    if (auto failure =
            takeFirst(creationFailures_, [&](const CreationFailure& f) { return f.uid == uid; }))
        return *failure;
    return createAggregateLocked(description, out);
}

// Builds the same kind of description a client would pass to createAggregate, but goes straight to
// the locked step. It therefore adds nothing to calls_ or the recorded requests and spends no
// queued creation failure. A refusal comes back as 0.
AudioObjectID Engine::addAggregate(const std::string& name, const std::string& uid,
                                   const std::vector<std::string>& subDeviceUIDs,
                                   const std::string& mainUID) {
    Array subdevices;
    for (const auto& sub : subDeviceUIDs) {
        Dictionary entry;
        entry.set("uid", Value(sub));
        subdevices.emplace_back(std::move(entry));
    }
    Dictionary description;
    description.set("name", Value(name));
    description.set("uid", Value(uid));
    description.set("subdevices", Value(std::move(subdevices)));
    description.set("master", Value(mainUID));
    std::lock_guard lock(mutex_);
    AudioObjectID id = 0;
    return createAggregateLocked(description, &id) == noErr ? id : 0;
}

// Checks the UID and resolves the sub-devices before building anything, so a refused description
// leaves objects_ and deviceList_ as they were.
OSStatus Engine::createAggregateLocked(const Dictionary& description, AudioObjectID* out) {
    std::string uid = description["uid"].asString().value_or("");
    std::string name = description["name"].asString().value_or("");
    std::string mainUID = description["master"].asString().value_or("");
    if (uid.empty()) return kAudioHardwareIllegalOperationError;
    // UIDs must be unique among listed devices, as translateLocked returns the first device whose
    // UID matches.
    for (AudioObjectID device : deviceList_) {
        Property* p = findLocked(objects_.at(device), {kAudioDevicePropertyDeviceUID,
                                                       kAudioObjectPropertyScopeGlobal, 0});
        if (p && p->value.text() == uid) return kAudioHardwareIllegalOperationError;
    }
    std::vector<std::string> subUIDs;
    // A description without a sub-device array is accepted and yields an aggregate with no
    // sub-devices. An entry without a text UID rejects the whole request.
    if (const Array* subs = description["subdevices"].asArray()) {
        for (const Value& sub : *subs) {
            auto subUID = sub["uid"].asString();
            if (!subUID) return kAudioHardwareIllegalOperationError;
            subUIDs.push_back(*subUID);
        }
    }
    AudioDeviceConfig config;
    config.uid = uid;
    config.name = name;
    config.modelUID = "com.lumbrel.aggregate";
    config.manufacturer = "Lumbrel";
    config.transportType = kAudioDeviceTransportTypeAggregate;
    config.classID = kAudioAggregateDeviceClassID;
    std::vector<AudioObjectID> subIDs;
    for (const auto& subUID : subUIDs) {
        AudioObjectID match = 0;
        for (AudioObjectID device : deviceList_) {
            Property* p = findLocked(objects_.at(device), {kAudioDevicePropertyDeviceUID,
                                                           kAudioObjectPropertyScopeGlobal, 0});
            if (p && p->value.text() == subUID) match = device;
        }
        if (!match) return kAudioHardwareIllegalOperationError;
        subIDs.push_back(match);
        // The aggregate offers the sum of its parts: two sub-devices with 2 output channels each
        // give it 4.
        config.input.channels += objects_.at(match).inputChannels;
        config.output.channels += objects_.at(match).outputChannels;
    }
    AudioObjectID id = buildDeviceLocked(config);
    Object& aggregate = objects_.at(id);
    // Sub-devices are appended to what the new device already owns, but their owner field is left
    // alone. removeDeviceLocked depends on that to keep them when the aggregate goes.
    aggregate.owned.insert(aggregate.owned.end(), subIDs.begin(), subIDs.end());
    AudioObjectPropertyAddress mainAddress{kAudioAggregateDevicePropertyMainSubDevice,
                                           kAudioObjectPropertyScopeGlobal, 0};
    aggregate.properties[{mainAddress.mSelector, mainAddress.mScope, 0}] =
        Property{mainAddress, AudioPropertyValue::string(mainUID), false, Special::None};
    deviceList_.push_back(id);
    announceDeviceListLocked();
    if (out) *out = id;
    return noErr;
}

OSStatus Engine::destroyAggregate(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // Here the failure queue comes before the object lookup, so a queued failure can also answer
    // for an ID that does not exist.
    if (auto failure = takeFailureLocked(AudioCall::DestroyAggregate, id, {})) return *failure;
    Object* object = objectLocked(id);
    if (!object || id == kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
    // An existing object that is not an aggregate gets a different error from an unknown ID, and
    // ordinary devices cannot be removed through this call.
    if (object->classID != kAudioAggregateDeviceClassID) return kAudioHardwareBadDeviceError;
    removeDeviceLocked(id);
    return noErr;
}

// ---- Devices coming and going -------------------------------------------

void Engine::announceDeviceListLocked() {
    // The system object's owned objects are read from deviceList_ as well, so a change to that
    // list changes both properties. A listener that matches both gets two separate callbacks.
    notifyLocked(kAudioObjectSystemObject,
                 {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0});
    notifyLocked(kAudioObjectSystemObject,
                 {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0});
}

void Engine::dropObjectLocked(AudioObjectID id) {
    // Pointers and references to the object are invalid from here on.
    objects_.erase(id);
    // Queued callbacks still reach the dropped listeners; nothing new does.
    listeners_.erase(id);
}

// Removes a device together with the parts it owns, then moves any default that pointed to it.
// Returns false, with nothing changed, if the ID is not in deviceList_.
bool Engine::removeDeviceLocked(AudioObjectID id) {
    auto position = std::find(deviceList_.begin(), deviceList_.end(), id);
    if (position == deviceList_.end()) return false;
    Object& device = objects_.at(id);
    AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive,
                                     kAudioObjectPropertyScopeGlobal, 0};
    // The notice must be queued before dropObjectLocked erases the device's listeners, or nobody
    // would hear of it. With destroyAggregate holding the mutex throughout, the callback runs once
    // the device has gone, so reading the device from it gives a bad-object error.
    if (Property* p = findLocked(device, alive)) {
        p->value = AudioPropertyValue::u32(0);
        notifyLocked(id, p->address);
    }
    // Done before the announcement and the search for a replacement, so the removed device cannot
    // be picked as its own successor.
    deviceList_.erase(position);
    std::vector<AudioObjectID> parts;
    for (AudioObjectID owned : device.owned) {
        auto it = objects_.find(owned);
        // The owned list may name objects that belong elsewhere, such as an aggregate's
        // sub-devices. Requiring the owner to be this device drops its own parts and leaves the
        // others in place.
        if (it != objects_.end() && it->second.owner == id) parts.push_back(owned);
    }
    for (AudioObjectID part : parts) dropObjectLocked(part);
    dropObjectLocked(id);
    announceDeviceListLocked();

    // Takes the first remaining device, in list order, with at least one channel in the wanted
    // direction, or kAudioObjectUnknown if there is none.
    auto replacement = [&](bool input) {
        for (AudioObjectID candidate : deviceList_) {
            const Object& o = objects_.at(candidate);
            if ((input ? o.inputChannels : o.outputChannels) > 0) return candidate;
        }
        return kAudioObjectUnknown;
    };
    for (auto selector :
         {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice,
          kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        // Defaults that point to other devices stay as they are. Both output selectors search by
        // output channels: if the removed device was the default output and the list still holds
        // an input-only device followed by one with 2 outputs, the second takes over.
        if (defaultDeviceLocked(selector) == id)
            setDefaultLocked(selector,
                             replacement(selector == kAudioHardwarePropertyDefaultInputDevice));
    }
    return true;
}

// Reads the stored default, which is kAudioObjectUnknown while none is chosen; a missing property
// gives the same answer.
AudioObjectID Engine::defaultDeviceLocked(AudioObjectPropertySelector selector) {
    Property* p = findLocked(objects_.at(kAudioObjectSystemObject),
                             {selector, kAudioObjectPropertyScopeGlobal, 0});
    return p ? p->value.as<AudioObjectID>() : kAudioObjectUnknown;
}

}  // namespace sim::audio
