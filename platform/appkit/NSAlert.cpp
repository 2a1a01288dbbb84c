/*
 * Runs modal alerts without a screen: runModal records the alert, then lets the responder set
 * through sim::Alerts choose the answer, or gives the first button. Records, count and responder
 * share one State and its mutex.
 */
#include "platform/appkit/NSAlert.h"

#include <mutex>

#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/Internal.h"

namespace {

struct State {
    std::mutex mutex;
    std::vector<sim::ShownAlert> shown;
    std::size_t shownCount = 0;
    std::function<NSModalResponse(NSAlert&)> responder;
};

State& state() {
    static auto* s = new State();
    return *s;
}

}  // namespace

NSModalResponse NSAlert::runModal() {
    std::function<NSModalResponse(NSAlert&)> responder;
    {
        std::lock_guard lock(state().mutex);
        state().shown.push_back(
            {messageText_, informativeText_, buttons_, style_, showsHelp_, !delegate_.expired()});
        // Only the stored records are bounded: after 300 alerts shown() holds the latest 256,
        // while shownCount() gives 300.
        appkit_detail::keepLatest(state().shown);
        ++state().shownCount;
        // Copied so that it runs unlocked; it may then read the records or show another alert.
        responder = state().responder;
    }
    if (responder) return responder(*this);
    return NSAlertFirstButtonReturn;
}

namespace sim {

std::vector<ShownAlert> Alerts::shown() {
    std::lock_guard lock(state().mutex);
    return state().shown;
}

std::size_t Alerts::shownCount() {
    std::lock_guard lock(state().mutex);
    return state().shownCount;
}

void Alerts::clear() {
    std::lock_guard lock(state().mutex);
    state().shown.clear();
    state().shownCount = 0;
}

void Alerts::setResponder(std::function<NSModalResponse(NSAlert&)> responder) {
    std::lock_guard lock(state().mutex);
    state().responder = std::move(responder);
}

void Alerts::resetResponder() {
    setResponder(nullptr);
}

}  // namespace sim
