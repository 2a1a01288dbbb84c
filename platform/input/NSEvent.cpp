/*
 * Builds key and mouse events and keeps the process-wide list of event monitors. Adding a monitor
 * returns a token, and removal finds the entry by that token's address. When the keyboard's queued
 * block runs, runMonitors() copies the matching entries under the lock and calls them without it,
 * in the order they were added. What the local monitors leave of the event goes back to the
 * caller, which hands it to the application.
 */
#include "platform/input/NSEvent.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/input/Internal.h"
#include "platform/input/KeyboardTesting.h"

namespace {

class MonitorToken : public NSObject {
  public:
    std::string className() const override { return "_NSEventMonitor"; }
};

// The entry and its copies own the token, so its address cannot be reused by another monitor while
// one of them exists; that makes comparing `identity` reliable. Only the handler that `global`
// selects is set.
struct Monitor {
    std::shared_ptr<NSObject> token;  // the system keeps a monitor until it is removed
    const NSObject* identity;
    NSEventMask mask;
    bool global;
    NSEvent::GlobalMonitor globalHandler;
    NSEvent::LocalMonitor localHandler;
};

struct Monitors {
    std::mutex mutex;
    std::vector<Monitor> list;
};

Monitors& monitors() {
    static auto* m = new Monitors;
    return *m;
}

std::atomic<int> beeps{0};

std::shared_ptr<NSObject> addMonitor(Monitor monitor) {
    // The callers leave token and identity blank; both are filled in here.
    auto token = std::make_shared<MonitorToken>();
    monitor.token = token;
    monitor.identity = token.get();
    auto& m = monitors();
    std::lock_guard lock(m.mutex);
    m.list.push_back(std::move(monitor));
    return token;
}

}  // namespace

NSEvent::NSEvent(NSEventType type, NSEventModifierFlags flags, double timestamp,
                 std::uint16_t keyCode, std::string characters,
                 std::string charactersIgnoringModifiers, bool isARepeat)
    : type_(type),
      modifierFlags_(flags),
      timestamp_(timestamp),
      keyCode_(keyCode),
      characters_(std::move(characters)),
      charactersIgnoringModifiers_(std::move(charactersIgnoringModifiers)),
      isARepeat_(isARepeat) {}

std::shared_ptr<NSEvent> NSEvent::keyEvent(NSEventType type, NSEventModifierFlags modifierFlags,
                                           double timestamp, std::uint16_t keyCode,
                                           std::string characters,
                                           std::string charactersIgnoringModifiers,
                                           bool isARepeat) {
    return std::make_shared<NSEvent>(type, modifierFlags, timestamp, keyCode, std::move(characters),
                                     std::move(charactersIgnoringModifiers), isARepeat);
}

std::shared_ptr<NSEvent> NSEvent::mouseEvent(NSEventType type, NSEventModifierFlags modifierFlags,
                                             double timestamp) {
    return std::make_shared<NSEvent>(type, modifierFlags, timestamp, 0, "", "", false);
}

std::shared_ptr<NSEvent> NSEvent::mouseEvent(NSEventType type, NSPoint locationInWindow,
                                             NSEventModifierFlags modifierFlags, double timestamp,
                                             long windowNumber, long clickCount, double deltaX,
                                             double deltaY) {
    auto event = std::make_shared<NSEvent>(type, modifierFlags, timestamp, 0, "", "", false);
    event->locationInWindow_ = locationInWindow;
    event->windowNumber_ = windowNumber;
    event->clickCount_ = clickCount;
    event->deltaX_ = deltaX;
    event->deltaY_ = deltaY;
    return event;
}

std::shared_ptr<NSObject> NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMask mask,
                                                                         GlobalMonitor handler) {
    // Calling an empty std::function would throw during delivery, so it is refused here. The null
    // result may be given to removeMonitor, where it matches no entry.
    if (!handler) return nullptr;
    return addMonitor({{}, nullptr, mask, true, std::move(handler), {}});
}

std::shared_ptr<NSObject> NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMask mask,
                                                                        LocalMonitor handler) {
    if (!handler) return nullptr;
    return addMonitor({{}, nullptr, mask, false, {}, std::move(handler)});
}

void NSEvent::removeMonitor(const std::shared_ptr<NSObject>& monitor) {
    auto& m = monitors();
    std::lock_guard lock(m.mutex);
    std::erase_if(m.list, [&](const Monitor& entry) { return entry.identity == monitor.get(); });
}

NSEventModifierFlags NSEvent::currentModifierFlags() {
    // Takes the keyboard's lock. Monitors may call it, because the keyboard delivers events
    // without holding that lock.
    return sim::Keyboard::currentModifiers();
}

void NSBeep() {
    sim::detail::countBeep();
}

namespace sim::detail {

std::shared_ptr<NSEvent> runMonitors(const std::shared_ptr<NSEvent>& event, bool global,
                                     bool local) {
    // A key-down event has type 10, so its bit is 1 << 10 = 1024.
    const NSEventMask bit = NSEventMaskFromType(event->type());
    std::vector<Monitor> matching;
    {
        auto& m = monitors();
        std::lock_guard lock(m.mutex);
        // Copies are taken so that handlers can add or remove monitors. One added during this
        // delivery does not see the event, and one that removes itself keeps its running handler
        // alive through the copy.
        for (const auto& entry : m.list)
            if ((entry.mask & bit) && (entry.global ? global : local)) matching.push_back(entry);
    }
    std::shared_ptr<NSEvent> current = event;
    for (const auto& entry : matching) {
        // A monitor removed by an earlier one in this delivery is skipped.
        {
            auto& m = monitors();
            std::lock_guard lock(m.mutex);
            if (std::none_of(m.list.begin(), m.list.end(),
                             [&](const Monitor& e) { return e.identity == entry.identity; }))
                continue;
        }
        if (entry.global) {
            // Global monitors get the original event, even after a local one has replaced or
            // swallowed it. Local monitors form a chain, each getting the answer of the one
            // before, until one answers null.
            entry.globalHandler(event);
        } else if (current) {
            current = entry.localHandler(current);
        }
    }
    // Null also when only global monitors were addressed, so the application handler is not called
    // for such an event. With no local monitor, the event comes back unchanged.
    return local ? current : nullptr;
}

void countBeep() {
    // The count only grows and Keyboard::reset() leaves it alone, so compare it with an earlier
    // reading.
    beeps.fetch_add(1);
}

}  // namespace sim::detail

namespace sim {

int Keyboard::beepCount() {
    return beeps.load();
}

}  // namespace sim
