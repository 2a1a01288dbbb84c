/*
 * Converts single JSON values to stored text and back, and removes stored settings by key, by name
 * or for a whole suite.
 */
#include "app/settings/Defaults.h"

namespace Defaults {

std::string textOfElement(const nlohmann::json& element) {
    nlohmann::json array = nlohmann::json::array();
    array.push_back(element);
    auto text = array.dump();
    // Cuts off just the array's brackets, as the dump is compact: `["a"]` leaves `"a"`, quotes
    // included.
    return text.substr(1, text.size() - 2);
}

nlohmann::json arrayOfText(const std::string& text) {
    return nlohmann::json::parse("[" + text + "]");
}

void reset(const std::vector<const Keys*>& keys) {
    for (const auto* key : keys) key->reset();
}

void reset(const std::vector<std::string>& names, NSUserDefaults& suite) {
    for (const auto& name : names) suite.removeObjectForKey(name);
}

void removeAll(NSUserDefaults& suite) {
    for (const auto& name : suite.dictionaryRepresentation().keys()) suite.removeObjectForKey(name);
}

}  // namespace Defaults
