/*
 * Drives the simulated audio hardware through its property calls and checks status codes, returned
 * bytes and recorded side effects. A fixture test first installs devices through AudioHardware,
 * then reads and writes them by object id and address, mostly through the get, set, getString and
 * getArray helpers. The last part of a test often asks AudioHardware directly, which confirms that
 * a property call changed the underlying state and not just its own answer. The hardware is shared
 * static state, so a test relies on the fixture's reset and must install whatever it needs itself.
 */
#include <unistd.h>

#include <stdexcept>

#include "platform/audio/tests/SimAudioTestSupport.h"

using namespace simtest;
using sim::AudioDeviceConfig;
using sim::AudioHardware;

namespace {

// Adds nothing to the base fixture except a suite name; the reset before and after each test is
// inherited.
class PropertyInterface : public SimAudioTest {};

// The first character sits in the highest byte: 'g' 'l' 'o' 'b' is 67 6C 6F 62, which gives
// 0x676C6F62. Selectors and status codes share this packing, so '!obj' is compared as a plain
// signed number because OSStatus is signed.
TEST(FourCharacterCodes, PackBigEndian) {
    EXPECT_EQ(kAudioObjectPropertyScopeGlobal, 0x676C6F62u);
    EXPECT_EQ(kAudioDevicePropertyMute, 0x6D757465u);
    EXPECT_EQ(kAudioObjectPropertyScopeWildcard, 0x2A2A2A2Au);
    EXPECT_EQ(kAudioHardwareBadObjectError, 0x216F626A);
    EXPECT_EQ(FourCCString(kAudioDevicePropertyStreams), "'stm#'");
    // Zero has no four characters to show, so it is expected as a bare number without the quotes
    // used above.
    EXPECT_EQ(FourCCString(0), "0");
}

TEST_F(PropertyInterface, ReadsAndWritesAMuteControl) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0);
    EXPECT_TRUE(AudioObjectHasProperty(mic, &mute));
    Boolean settable = 0;
    EXPECT_EQ(AudioObjectIsPropertySettable(mic, &mute, &settable), noErr);
    EXPECT_EQ(settable, 1);
    // Starts at 7 so that a read which reports success without storing anything fails the check
    // for 0.
    UInt32 value = 7;
    EXPECT_EQ(get(mic, mute, value), noErr);
    EXPECT_EQ(value, 0u);
    // The explicit UInt32 matters: set takes the byte count from the argument's type, and the
    // recorded write below must hold exactly 4 bytes.
    EXPECT_EQ(set(mic, mute, UInt32{1}), noErr);
    EXPECT_EQ(get(mic, mute, value), noErr);
    EXPECT_EQ(value, 1u);
    auto writes = AudioHardware::writes();
    // Only the one set counts. The reads and the settable query before it must leave no entry in
    // the write log.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, mic);
    EXPECT_EQ(writes[0].address, mute);
    EXPECT_EQ(writes[0].data.size(), 4u);
    EXPECT_EQ(writes[0].as<UInt32>(), 1u);
    EXPECT_EQ(writes[0].status, noErr);
    // Output side and channel 1 have no mute control.
    auto outputMute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0);
    auto channelMute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 1);
    EXPECT_FALSE(AudioObjectHasProperty(mic, &outputMute));
    EXPECT_FALSE(AudioObjectHasProperty(mic, &channelMute));
}

TEST_F(PropertyInterface, AnswersTheDocumentedStatusCodes) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    UInt32 value = 0;
    Float64 rate = 0;
    struct Case {
        const char* what;
        OSStatus status;
        OSStatus expected;
    };
    // The calls run while this list is being built, and a braced list is evaluated from left to
    // right. All the statuses are therefore known before the loop, and the order of the recorded
    // writes is fixed.
    std::vector<Case> cases = {
        {"unknown object", get(9999, addr(kAudioObjectPropertyClass), value),
         kAudioHardwareBadObjectError},
        {"missing property", get(mic, addr(kAudioDevicePropertyPlayThru), value),
         kAudioHardwareUnknownPropertyError},
        {"small buffer",
         [&] {
             // The sample rate is a Float64 of 8 bytes, so announcing 4 is too small. The raw call
             // is needed because the get helper passes the full size of its type.
             UInt32 size = 4;
             auto a = addr(kAudioDevicePropertyNominalSampleRate);
             return AudioObjectGetPropertyData(mic, &a, 0, nullptr, &size, &rate);
         }(),
         kAudioHardwareBadPropertySizeError},
        {"not settable", set(mic, addr(kAudioDevicePropertyTransportType), UInt32{1}),
         kAudioHardwareIllegalOperationError},
        {"wrong write size",
         set(mic, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), Float64{1}),
         kAudioHardwareBadPropertySizeError},
        {"write to missing object", set(9999, addr(kAudioDevicePropertyMute), UInt32{1}),
         kAudioHardwareBadObjectError},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    // Failed writes are recorded too.
    auto writes = AudioHardware::writes();
    // Three of the cases are writes: the transport type, the 8-byte mute value and the one to
    // object 9999. Index 0 is the transport type write, refused as not settable. Adding a set case
    // above changes this count.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].status, kAudioHardwareIllegalOperationError);
}

TEST_F(PropertyInterface, StringsAreFreshReferences) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    EXPECT_EQ(getString(mic, addr(kAudioObjectPropertyName)), "Built-in Microphone");
    EXPECT_EQ(getString(mic, addr(kAudioDevicePropertyDeviceUID)), "BuiltInMicrophoneDevice");
    EXPECT_EQ(getString(mic, addr(kAudioDevicePropertyModelUID)), "Digital Mic");
    // The element name depends on scope and element together: input scope with element 1 gives
    // "Input 1".
    EXPECT_EQ(
        getString(mic, addr(kAudioObjectPropertyElementName, kAudioObjectPropertyScopeInput, 1)),
        "Input 1");
}

// Covers a wildcard scope in the request, a concrete input scope for the buffer size, which
// belongs to the whole device, and a wildcard element. Each of them must find the property and not
// report it as unknown.
TEST_F(PropertyInterface, WildcardScopesMatchEitherWay) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    SInt32 owner = 0;
    EXPECT_EQ(get(mic, addr(kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeWildcard), owner),
              noErr);
    // An owner of -1 means that no process holds the device exclusively.
    EXPECT_EQ(owner, -1);
    UInt32 frames = 0;
    EXPECT_EQ(
        get(mic, addr(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput), frames),
        noErr);
    EXPECT_EQ(frames, 512u);
    UInt32 muted = 0;
    // Here and in the next read only the status is of interest, since it shows that the wildcard
    // reached the mute control; the value is not checked.
    EXPECT_EQ(get(mic, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeWildcard), muted),
              noErr);
    EXPECT_EQ(get(mic,
                  addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput,
                       kAudioObjectPropertyElementWildcard),
                  muted),
              noErr);
}

TEST_F(PropertyInterface, DeviceListAndOwnedObjectsAreArrays) {
    auto mac = AudioHardware::installDefaultMac();
    auto devices =
        getArray<AudioObjectID>(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDevices));
    // The order is part of the expectation, so a change in how the default devices are installed
    // shows up here.
    EXPECT_EQ(devices, (std::vector<AudioObjectID>{mac.builtInMicrophone, mac.builtInSpeakers,
                                                   mac.usbMicrophone, mac.bluetoothHeadset}));
    // These are qualifiers that filter owned objects by class. The object class is the base of the
    // others, so it lets everything through, while the stream class keeps only streams.
    AudioClassID all = kAudioObjectClassID;
    AudioClassID streams = kAudioStreamClassID;
    auto owned = getArray<AudioObjectID>(mac.bluetoothHeadset,
                                         addr(kAudioObjectPropertyOwnedObjects), nullptr, &all);
    auto ownedStreams = getArray<AudioObjectID>(
        mac.bluetoothHeadset, addr(kAudioObjectPropertyOwnedObjects), nullptr, &streams);
    auto input = AudioHardware::streams(mac.bluetoothHeadset, kAudioObjectPropertyScopeInput);
    auto output = AudioHardware::streams(mac.bluetoothHeadset, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(input.size(), 1u);
    ASSERT_EQ(output.size(), 1u);
    // Input streams come before output streams in the owned list. The two size checks above must
    // be ASSERTs, because indexing an empty vector here would be undefined.
    EXPECT_EQ(ownedStreams, (std::vector<AudioObjectID>{input[0], output[0]}));
    EXPECT_GT(owned.size(), ownedStreams.size());  // controls too
    EXPECT_EQ(getArray<AudioObjectID>(mac.bluetoothHeadset, addr(kAudioDevicePropertyStreams,
                                                                 kAudioObjectPropertyScopeInput)),
              input);
}

// Plays out the race in which a device disappears after the caller has asked for the size but
// before it reads the data.
TEST_F(PropertyInterface, ShrinkingAnArrayBetweenSizeQueryAndRead) {
    auto mac = AudioHardware::installDefaultMac();
    auto devicesAddress = addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr,
                                             &size),
              noErr);
    // Four devices at 4 bytes per id make 16 bytes.
    EXPECT_EQ(size, 16u);
    AudioHardware::shrinkNextArrayRead(kAudioObjectSystemObject, devicesAddress, 1);
    // Sized from the first answer and filled with zeros, so that an entry the read does not write
    // can be recognised afterwards.
    std::vector<AudioObjectID> ids(size / 4, 0);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr,
                                         &size, ids.data()),
              noErr);
    // The read reports what it really wrote: 3 ids, or 12 bytes. The fourth slot keeps its 0,
    // which is why callers must trim to the returned size as getArray does.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(ids, (std::vector<AudioObjectID>{mac.builtInMicrophone, mac.builtInSpeakers,
                                               mac.usbMicrophone, 0}));
    // Only the next read is shrunk.
    EXPECT_EQ(getArray<AudioObjectID>(kAudioObjectSystemObject, devicesAddress).size(), 4u);
}

TEST_F(PropertyInterface, TranslatesUIDsAndSourceNames) {
    auto mac = AudioHardware::installDefaultMac();
    auto translate = [](const std::string& uid) {
        CFStringHolder input(uid);
        // The translation takes the address of a CFStringRef and not the reference itself, so the
        // reference needs a variable that lives until the call returns.
        CFStringRef ref = input.get();
        AudioObjectID out = 0;
        AudioValueTranslation t{&ref, sizeof(ref), &out, sizeof(out)};
        // The property's data is the translation struct, so its size is passed here; the sizes of
        // the input and output buffers travel inside the struct.
        UInt32 size = sizeof(t);
        auto a = addr(kAudioHardwarePropertyDeviceForUID);
        EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &t),
                  noErr);
        return out;
    };
    EXPECT_EQ(translate("USB-MIC-0001"), mac.usbMicrophone);
    // An unknown UID is not an error: the call still answers noErr and the id is 0. Since out also
    // starts at 0, the status check inside the lambda is what proves that the lookup was answered.
    EXPECT_EQ(translate("no such device"), 0u);

    // Same struct, other direction: a numeric source id goes in and a string reference comes out
    // through the holder. The status is handed back instead of checked here because one of the
    // callers expects a failure.
    auto name = [&](UInt32 source, OSStatus* status) {
        CFStringHolder out;
        AudioValueTranslation t{&source, sizeof(source), out.out(), sizeof(CFStringRef)};
        UInt32 size = sizeof(t);
        auto a = addr(kAudioDevicePropertyClockSourceNameForIDCFString);
        *status = AudioObjectGetPropertyData(mac.builtInMicrophone, &a, 0, nullptr, &size, &t);
        return out.str();
    };
    OSStatus status = 0;
    EXPECT_EQ(name(1, &status), "Internal Clock");
    EXPECT_EQ(status, noErr);
    // The returned text is ignored, as only the failure for an unknown source id matters.
    name(2, &status);
    EXPECT_NE(status, noErr);
}

TEST_F(PropertyInterface, ConvertsVolumesInPlace) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    // One variable serves as input and output: get passes its address, and the call replaces the
    // value with the converted one. Full scale 1.0 is 20 * log10(1) = 0 dB, and below -20 dB
    // becomes 10^(-20/20) = 0.1.
    Float32 value = 1.0f;
    EXPECT_EQ(
        get(mic, addr(kAudioDevicePropertyVolumeScalarToDecibels, kAudioObjectPropertyScopeInput),
            value),
        noErr);
    EXPECT_FLOAT_EQ(value, 0.0f);
    value = -20.0f;
    EXPECT_EQ(
        get(mic, addr(kAudioDevicePropertyVolumeDecibelsToScalar, kAudioObjectPropertyScopeInput),
            value),
        noErr);
    EXPECT_NEAR(value, 0.1f, 1e-5);
}

TEST_F(PropertyInterface, HogModeWritesTakeAndGiveBack) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    auto hog = addr(kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeWildcard);
    // Both writes send 0, so the current owner decides the outcome and not the value: a free
    // device is taken by this process, and one it already holds is released.
    EXPECT_EQ(set(mic, hog, SInt64{0}), noErr);
    EXPECT_EQ(AudioHardware::hogModeOwner(mic), getpid());
    EXPECT_EQ(set(mic, hog, SInt64{0}), noErr);
    EXPECT_EQ(AudioHardware::hogModeOwner(mic), -1);
    // Sets the owner behind the property interface, to act as another process. A write must then
    // be refused and leave that owner in place.
    AudioHardware::setHogModeOwner(mic, 4242);
    EXPECT_EQ(set(mic, hog, SInt64{0}), kAudioDevicePermissionsError);
    EXPECT_EQ(AudioHardware::hogModeOwner(mic), 4242);
}

TEST_F(PropertyInterface, DefaultDeviceWritesNeedADevice) {
    auto mac = AudioHardware::installDefaultMac();
    auto dIn = addr(kAudioHardwarePropertyDefaultInputDevice);
    EXPECT_EQ(set(kAudioObjectSystemObject, dIn, mac.usbMicrophone), noErr);
    EXPECT_EQ(AudioHardware::defaultInputDevice(), mac.usbMicrophone);
    // Object 9999 does not exist, so the write is refused and the earlier choice must survive,
    // which the next check confirms.
    EXPECT_EQ(set(kAudioObjectSystemObject, dIn, AudioObjectID{9999}),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioHardware::defaultInputDevice(), mac.usbMicrophone);
}

TEST_F(PropertyInterface, CreatesAndDestroysAggregates) {
    auto mac = AudioHardware::installDefaultMac();
    // Subdevices are named by UID, not by object id, and must match devices that installDefaultMac
    // has created.
    Dictionary description{{"name", "Both Mics"},
                           {"uid", "agg-1"},
                           {"subdevices", Array{Dictionary{{"uid", "BuiltInMicrophoneDevice"}},
                                                Dictionary{{"uid", "USB-MIC-0001"}}}},
                           {"master", "BuiltInMicrophoneDevice"}};
    AudioObjectID aggregate = 0;
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &aggregate), noErr);
    EXPECT_EQ(AudioHardware::aggregateRequests().size(), 1u);
    // The request log keeps the whole description, so a test can check exactly what a caller asked
    // for.
    EXPECT_EQ(AudioHardware::aggregateRequests()[0], description);
    UInt32 classID = 0, transport = 0;
    EXPECT_EQ(get(aggregate, addr(kAudioObjectPropertyClass), classID), noErr);
    EXPECT_EQ(classID, kAudioAggregateDeviceClassID);
    EXPECT_EQ(get(aggregate, addr(kAudioDevicePropertyTransportType), transport), noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);
    // The device class as qualifier leaves out streams and controls, so just the two subdevices
    // remain, in the order of the description.
    AudioClassID devicesOnly = kAudioDeviceClassID;
    EXPECT_EQ(getArray<AudioObjectID>(aggregate, addr(kAudioObjectPropertyOwnedObjects), nullptr,
                                      &devicesOnly),
              (std::vector<AudioObjectID>{mac.builtInMicrophone, mac.usbMicrophone}));
    EXPECT_EQ(getString(aggregate, addr(kAudioAggregateDevicePropertyMainSubDevice)),
              "BuiltInMicrophoneDevice");
    EXPECT_EQ(AudioHardware::streams(aggregate, kAudioObjectPropertyScopeInput).size(), 1u);

    // The same variable is passed again although the call must fail. The destroy below still uses
    // it, so a failed creation has to leave the earlier id untouched.
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &aggregate),
              kAudioHardwareIllegalOperationError);  // UID taken
    // The two refusals differ: an object that exists but is no aggregate is a bad device, while an
    // id with no object behind it is a bad object.
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(mac.usbMicrophone), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(9999), kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
    EXPECT_FALSE(AudioHardware::exists(aggregate));
    // The four default devices remain, so destroying the aggregate does not take its subdevices
    // with it.
    EXPECT_EQ(AudioHardware::devices().size(), 4u);
}

TEST_F(PropertyInterface, InjectedFailuresHitOnlyTheirCallAndAddress) {
    AudioObjectID mic = AudioHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 0);
    const OSStatus failure = kAudioHardwareNotRunningError;
    // The last argument is how many calls fail. The two failures armed below without a count are
    // used up by a single call.
    AudioHardware::failNextGet(mic, mute, failure, 2);
    AudioHardware::failNextSet(mic, mute, failure);
    AudioHardware::failNext(sim::AudioCall::IsSettable, mic, mute, failure);
    UInt32 value = 0;
    Boolean settable = 0;
    // This reaches the same mute control, but failures are matched on the address as asked, so the
    // wildcard form neither fails nor uses one up.
    EXPECT_EQ(get(mic, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeWildcard), value),
              noErr);  // another address
    EXPECT_EQ(get(mic, mute, value), failure);
    EXPECT_EQ(get(mic, mute, value), failure);
    // Both armed failures are spent, so the third read goes through. The set and settable failures
    // are still waiting, because each kind of call has its own.
    EXPECT_EQ(get(mic, mute, value), noErr);
    EXPECT_EQ(set(mic, mute, UInt32{1}), failure);
    EXPECT_EQ(set(mic, mute, UInt32{1}), noErr);
    EXPECT_EQ(AudioObjectIsPropertySettable(mic, &mute, &settable), failure);
    EXPECT_EQ(AudioObjectIsPropertySettable(mic, &mute, &settable), noErr);

    // A count of -1 never runs out; it lasts until clearFailures. It is aimed at the size query,
    // the first of getArray's two calls, so getArray stops there and reports that status.
    AudioHardware::failNext(sim::AudioCall::GetSize, kAudioObjectSystemObject,
                            addr(kAudioHardwarePropertyDevices), failure, -1);
    OSStatus status = 0;
    for (int i = 0; i < 3; ++i) {
        getArray<AudioObjectID>(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDevices),
                                &status);
        EXPECT_EQ(status, failure);
    }
    AudioHardware::clearFailures();
    getArray<AudioObjectID>(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDevices), &status);
    EXPECT_EQ(status, noErr);
}

TEST_F(PropertyInterface, AFailedAggregateCreationIsLeftForItsUID) {
    AudioHardware::installDefaultMac();
    const OSStatus failure = kAudioHardwareNotRunningError;
    // The new id is dropped, so the aggregates made here stay until the fixture's reset.
    auto create = [](const std::string& uid) {
        Dictionary description{
            {"name", "Aggregate"},
            {"uid", uid},
            {"subdevices", Array{Dictionary{{"uid", "BuiltInMicrophoneDevice"}}}},
            {"master", "BuiltInMicrophoneDevice"}};
        AudioObjectID aggregate = 0;
        return AudioHardwareCreateAggregateDevice(description, &aggregate);
    };
    // The UID must match exactly. The others tried below cover a different ending, a longer name
    // with the same start, a shorter one and a difference in case.
    AudioHardware::failNextAggregateCreation("agg-1", failure);
    // Creations with other UIDs go on, whatever they share with the aimed one.
    for (const char* other : {"agg-2", "agg-10", "agg", "AGG-1"})
        EXPECT_EQ(create(other), noErr) << other;
    EXPECT_EQ(create("agg-1"), failure);
    // Success here also shows that the failed attempt did not claim the UID, since a second
    // creation with a taken UID would be refused.
    EXPECT_EQ(create("agg-1"), noErr) << "one failure, taken once";

    EXPECT_THROW(AudioHardware::failNextAggregateCreation("", failure), std::invalid_argument);
    // The rejected call must not leave a failure armed for whichever creation comes next.
    EXPECT_EQ(create("agg-3"), noErr);
}

}  // namespace
