/*
 * Holds the process-wide list of simulated displays behind a mutex. Readers get a copy of the
 * list, so a later Screens::set or reset does not disturb a caller still going through it.
 * Screens::set swaps the list and then announces the change, while reset restores the default
 * display silently.
 */
#include "platform/appkit/NSScreen.h"

#include <mutex>

#include "platform/appkit/AppKitTesting.h"
#include "platform/notifications/NSNotificationCenter.h"

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::shared_ptr<NSScreen>> defaultScreens() {
    return {std::make_shared<NSScreen>("Built-in Retina Display", NSRect{{0, 0}, {1512, 982}})};
}

std::vector<std::shared_ptr<NSScreen>>& current() {
    static auto* screens = new std::vector<std::shared_ptr<NSScreen>>(defaultScreens());
    return *screens;
}

}  // namespace

std::vector<std::shared_ptr<NSScreen>> NSScreen::screens() {
    std::lock_guard lock(mutex());
    return current();
}

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
    auto all = screens();
    return all.empty() ? nullptr : all.front();
}

namespace sim {

void Screens::set(const std::vector<std::pair<std::string, NSRect>>& screens) {
    {
        std::lock_guard lock(mutex());
        current().clear();
        for (const auto& [name, frame] : screens)
            current().push_back(std::make_shared<NSScreen>(name, frame));
    }
    // Posted after the lock is released, so an observer can call NSScreen::screens() without
    // deadlock and sees the new list.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        NSApplicationDidChangeScreenParametersNotification, nullptr);
}

void Screens::reset() {
    std::lock_guard lock(mutex());
    current() = defaultScreens();
}

}  // namespace sim
