/*
 * Turns names and parameter dictionaries into the text shown in monitor lines. The three name
 * functions differ in the table they hand to APMRenderName, which searches it from short name back
 * to public name. APMRenderParameters puts each key through the same rule, so its entries read
 * like names logged on their own.
 */
#include "services/measurement/APMLogNames.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMFilterEvaluation.h"
#include "services/measurement/APMInfoPlistFileUtil.h"
#include "services/measurement/APMMonitor.h"

namespace {

bool renderingEnabled() {
    return APMMonitor::shared().isDebugModeEnabled() &&
           NSClassFromString("ZAROduzozova") != nullptr;
}

std::string lowerName(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string APMRenderName(const Value& name, const std::map<std::string, std::string>& table) {
    if (!name.isString()) return name.description();
    const std::string text = *name.asString();
    // Cheap tests come first: a name without a leading underscore skips both the check of the
    // debug mode and the walk through the table.
    if (text.empty() || table.empty() || text[0] != '_') return text;
    if (!renderingEnabled()) return text;
    std::string chosen, prefixed;
    for (const auto& [publicName, shortName] : table) {
        if (shortName != text) continue;
        // A public name with this prefix is a fallback, used when no other public name shares the
        // short one. "_ln" has just the prefixed entry in the user-attribute table, so it shows as
        // "reruzera_last_notification (_ln)".
        if (publicName.rfind("reruzera_", 0) == 0) {
            prefixed = publicName;
            continue;
        }
        chosen = publicName;
        break;
    }
    if (chosen.empty()) chosen = prefixed;
    return chosen.empty() ? text : chosen + " (" + text + ")";
}

std::string APMRenderEventName(const Value& name) {
    return APMRenderName(name, APMReservedEventNames());
}

std::string APMRenderParameterName(const Value& name) {
    return APMRenderName(name, APMParameterNameAliases());
}

std::string APMRenderUserPropertyName(const Value& name) {
    // These names carry a variable ending that no fixed table could list, so they are matched by
    // prefix, and in plain mode too.
    if (name.isString() && name.asString()->rfind("_exp_", 0) == 0) {
        return "experiment_id (" + *name.asString() + ")";
    }
    return APMRenderName(name, APMReservedUserAttributeNameMap());
}

std::string APMRenderParameters(const APMEventParameters* parameters) {
    if (!parameters) return "(null)";
    if (!APMMonitor::shared().isDebugModeEnabled()) {
        Dictionary plain;
        for (const auto& [key, value] : *parameters) plain.set(key, value.object());
        return Value(plain).description();
    }
    std::vector<std::string> lines;
    for (const auto& [key, value] : *parameters) {
        std::string shown = value.description();
        if (key == "_err" && value.isInt64()) {
            auto found = APMErrorCodeNames().find(value.int64Value());
            // A code without a known name is shown as the bare number, one with a name as "name
            // (code)".
            shown = found == APMErrorCodeNames().end()
                        ? std::to_string(value.int64Value())
                        : found->second + " (" + std::to_string(value.int64Value()) + ")";
        }
        lines.push_back("    " + APMRenderParameterName(Value(key)) + " = " + shown + ";\n");
    }
    // Whole finished lines are compared, so the order follows the public name where one is shown.
    // Lines equal apart from case keep the order in which they were built.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return lowerName(a) < lowerName(b);
    });
    std::string out = "{\n";
    for (const auto& line : lines) out += line;
    return out + "}";
}
