#pragma once
// Events a reporter or the engine logged, as the tests keep and read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/measurement/APMValue.h"

namespace measurement_test {

struct LoggedEvent {
    std::string name;
    APMEventParameters parameters;
    std::string origin = {};
    double timestamp = 0;

    // A parameter's value; nullopt when it is missing or of another type.
    std::optional<std::int64_t> int64(const std::string& key) const {
        auto it = parameters.find(key);
        if (it == parameters.end() || !it->second.isInt64()) return std::nullopt;
        return it->second.int64Value();
    }
    std::optional<std::string> string(const std::string& key) const {
        auto it = parameters.find(key);
        if (it == parameters.end()) return std::nullopt;
        return it->second.stringValue();
    }
    bool has(const std::string& key) const { return parameters.count(key) > 0; }
};

// The events of one name, in the order they were logged.
inline std::vector<LoggedEvent> named(const std::vector<LoggedEvent>& events,
                                      const std::string& name) {
    std::vector<LoggedEvent> found;
    for (const auto& event : events)
        if (event.name == name) found.push_back(event);
    return found;
}

}  // namespace measurement_test
