#pragma once
// Keys typed into a window as the event system delivers them: each event a
// key-down or a change of the held modifiers (reported on the Option key's
// code), each 50 ms after the one before, the first 50 ms after the start.

#include <cstdint>

#include "platform/appkit/NSWindow.h"
#include "platform/input/NSEvent.h"

namespace hotkeystest {

class WindowKeys {
  public:
    explicit WindowKeys(double start) : time_(start) {}

    void keyDown(NSWindow& window, std::uint16_t code, NSEventModifierFlags flags) {
        time_ += kGap;
        window.sendEvent(NSEvent::keyEvent(NSEventType::keyDown, flags, time_, code));
    }
    void flagsChanged(NSWindow& window, NSEventModifierFlags flags) {
        time_ += kGap;
        window.sendEvent(NSEvent::keyEvent(NSEventType::flagsChanged, flags, time_, kModifierKey));
    }

  private:
    static constexpr double kGap = 0.05;
    static constexpr std::uint16_t kModifierKey = 58;
    double time_;
};

}  // namespace hotkeystest
