/*
 * Wraps the raw property calls so that tests can pass typed values: sizes come from the template
 * type, and the OSStatus is returned or stored through an optional pointer. The fixture at the end
 * resets the shared simulated hardware around each test.
 */
#pragma once
// Helpers shared by the simulated-hardware tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/AudioHardwareServices.h"
#include "platform/audio/AudioHardwareTesting.h"

namespace simtest {

inline AudioObjectPropertyAddress addr(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, UInt32 element = 0) {
    return {selector, scope, element};
}

// T decides the buffer size, so it must match the property's type. The incoming value is visible
// to the call, which in-place conversions depend on.
template <class T>
OSStatus get(AudioObjectID id, AudioObjectPropertyAddress a, T& value) {
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value);
}

template <class T>
OSStatus set(AudioObjectID id, AudioObjectPropertyAddress a, const T& value) {
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof(T), &value);
}

inline std::string getString(AudioObjectID id, AudioObjectPropertyAddress a,
                             OSStatus* status = nullptr) {
    CFStringHolder holder;
    UInt32 size = sizeof(CFStringRef);
    OSStatus s = AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, holder.out());
    if (status) *status = s;
    return holder.str();
}

// Asks for the size, then reads. The array may shrink in between, so the result is cut to the size
// the read reports: 16 bytes announced and 12 read gives 3 ids of 4 bytes.
template <class T>
std::vector<T> getArray(AudioObjectID id, AudioObjectPropertyAddress a, OSStatus* status = nullptr,
                        const AudioClassID* qualifier = nullptr) {
    UInt32 size = 0;
    UInt32 qsize = qualifier ? 4 : 0;
    OSStatus s = AudioObjectGetPropertyDataSize(id, &a, qsize, qualifier, &size);
    std::vector<T> out(size / sizeof(T));
    if (s == noErr) {
        s = AudioObjectGetPropertyData(id, &a, qsize, qualifier, &size, out.data());
        out.resize(size / sizeof(T));
    }
    if (status) *status = s;
    return out;
}

class SimAudioTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::AudioHardware::reset(); }
    void TearDown() override { sim::AudioHardware::reset(); }
};

}  // namespace simtest
