/*
 * Answers questions about the analytics events by scanning the recorded log anew on each call, so
 * results cover everything since the log was last cleared.
 */
#include "app/ui/tests/UiTestSupport.h"

#include "services/analytics/APMAnalytics.h"

namespace uitest {

std::size_t eventCount(const std::string& name) {
    std::size_t count = 0;
    for (const auto& event : APMAnalytics::loggedEvents())
        if (event.name == name) ++count;
    return count;
}

std::optional<std::string> lastEventParameter(const std::string& name,
                                              const std::string& parameter) {
    std::optional<std::string> found;
    for (const auto& event : APMAnalytics::loggedEvents()) {
        if (event.name != name) continue;
        const Value* value = event.parameters.find(parameter);
        // Each later match overwrites the result, also with nothing: if the last event lacks the
        // parameter, an earlier value isn't returned.
        found = value ? value->asString() : std::nullopt;
    }
    return found;
}

}  // namespace uitest
