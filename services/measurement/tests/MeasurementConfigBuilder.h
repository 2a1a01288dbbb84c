#pragma once
// Measurement configurations as the server sends them, built for the tests
// from a list of settings and event entries.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "services/measurement/APMPBMessage.h"

namespace measurement_config {

using Settings = std::vector<std::pair<std::string, std::string>>;

// One event's entry; a field left unset is absent from the message.
struct EventSetting {
    std::string name;
    std::optional<bool> blocklisted = std::nullopt;
    std::optional<bool> conversion = std::nullopt;
    std::optional<int> samplingRate = std::nullopt;
};

// An empty app ID and no version leave those fields absent.
inline std::shared_ptr<APMPBMeasurementConfig> makeConfig(
    const std::string& appID, const Settings& settings,
    const std::vector<EventSetting>& events = {}, std::optional<long long> version = std::nullopt) {
    auto config = APMPBMeasurementConfig::make();
    if (version) APMPBSetInt64(config.get(), 0, *version);
    if (!appID.empty()) APMPBSetString(config.get(), 1, Value(appID));
    std::vector<APMPBObject> list;
    for (const auto& [name, value] : settings) {
        auto setting = APMPBSetting::make();
        APMPBSetString(setting.get(), 0, Value(name));
        APMPBSetString(setting.get(), 1, Value(value));
        list.emplace_back(setting);
    }
    APMPBSetArray(config.get(), 3, list);
    std::vector<APMPBObject> eventList;
    for (const auto& e : events) {
        auto event = APMPBEventConfig::make();
        APMPBSetString(event.get(), 0, Value(e.name));
        if (e.blocklisted) APMPBSetBool(event.get(), 1, *e.blocklisted);
        if (e.conversion) APMPBSetBool(event.get(), 2, *e.conversion);
        if (e.samplingRate) APMPBSetInt32(event.get(), 3, *e.samplingRate);
        eventList.emplace_back(event);
    }
    APMPBSetArray(config.get(), 4, eventList);
    return config;
}

}  // namespace measurement_config
