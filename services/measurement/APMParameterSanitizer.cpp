/*
 * Turns raw event parameters into the typed set that is kept with an event, and notes what went
 * wrong inside that same set. APMSanitizeEventParameters drives the work: for each entry it checks
 * the name, converts and checks the value, and hands plain arrays to APMSanitizeArrayParameter,
 * which calls back into it once per dictionary item. During the pass, dropped names gather in one
 * set and changed values and error entries in another, and both are merged at the end before
 * custom parameters are cut to the limit. The value and currency check, the item count and the
 * screen parameter helpers work separately on sets that are already typed.
 */
#include "services/measurement/APMParameterSanitizer.h"

#include <set>
#include <vector>

#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMMonitor.h"

namespace {

// Items are stored as plain dictionaries inside the array value.
Dictionary toDictionary(const APMEventParameters& parameters) {
    Dictionary out;
    for (const auto& [name, value] : parameters) out.set(name, value.object());
    return out;
}

// Each entry goes in as a plain Value, so the parameters of an item take the full conversion path
// and are never treated as already typed.
APMRawParameters toRaw(const Dictionary& dictionary) {
    APMRawParameters out;
    for (const auto& [name, value] : dictionary) out.emplace(name, value);
    return out;
}

// Decides what counts against the limit. A leading underscore exempts a name, so error entries
// such as "_err" are neither counted nor trimmed. Inside an item the known item names are exempt
// as well.
bool isCustom(const std::string& name, bool isItem) {
    if (name.empty() || name[0] == '_') return false;
    return !(isItem && APMIsItemParameterName(name));
}

}  // namespace

bool APMValidateParameterName(const std::string& name, bool isPublic,
                              APMEventParameters& errorParameters) {
    const Value object(name);
    int64_t failure = 0;
    // The public check runs first and short-circuits, so the failure code comes from the first
    // check that refuses the name.
    bool valid =
        (!isPublic || APMDataTypeValidator::isValidPublicEventParameterName(&object, &failure)) &&
        APMDataTypeValidator::isValidInternalEventParameterName(&object, &failure);
    if (valid) return true;
    // An error already noted in this set is kept; later bad names are still refused but leave no
    // trace here.
    if (!errorParameters.count("_err")) {
        const int64_t errorCode = failure == APMValidatorFailureReserved ? 14 : 3;
        // 41 is one past the 40 passed as the limit below, so the name is handed over a second
        // time only when it is too long.
        const bool withLength = apm_UTF32Length(name) >= 41;
        APMAnnotateParameterError(errorParameters, errorCode, &object, 40,
                                  withLength ? &object : nullptr);
    }
    return false;
}

// Translates a validator failure into the error code stored with the event. Codes outside the four
// array cases, including 0, return without recording anything.
void APMAnnotateArrayParameterError(APMEventParameters& errorParameters, int64_t failureCode,
                                    const std::string& name, const std::string* eventName) {
    int64_t errorCode;
    Value text(name);
    switch (failureCode) {
        case APMValidatorFailureArrayOnNonEcommerceEvent:
            errorCode = 21;
            // Here the event is at fault rather than the parameter, so the event's name is
            // reported, or a null value when there is none.
            text = eventName ? Value(*eventName) : Value();
            break;
        case APMValidatorFailureArrayNotItems:
            errorCode = 20;
            break;
        case APMValidatorFailureArrayTooLarge:
            errorCode = 17;
            break;
        case APMValidatorFailureNestedArray:
            errorCode = 22;
            break;
        default:
            return;
    }
    APMAnnotateParameterError(errorParameters, errorCode, &text, 40, nullptr);
}

std::optional<APMValue> APMSanitizeArrayParameter(const Array& items, const std::string& name,
                                                  const std::string* eventName,
                                                  APMEventParameters& errorParameters, bool nested,
                                                  bool isPublic, int64_t* failureCode) {
    int64_t failure = 0;
    const bool valid = APMDataTypeValidator::isValidArrayParamForEvent(
        eventName ? *eventName : "", name, static_cast<int64_t>(items.size()), nested, &failure);
    if (failureCode) *failureCode = failure;
    // A too large array is the one failure that does not refuse the array. It is cut instead, and
    // the failure code still reaches the caller: 250 items give 200 items plus a recorded error.
    if (!valid && failure != APMValidatorFailureArrayTooLarge) return std::nullopt;
    const size_t count = std::min<size_t>(items.size(), 200);
    Array cleaned;
    for (size_t i = 0; i < count; ++i) {
        const Value& item = items[i];
        if (const Dictionary* dictionary = item.asDictionary()) {
            // Each item is cleaned on its own, so its errors are stored inside that item and not
            // in the event's set. An empty dictionary yields nullopt and is dropped silently.
            auto result = APMSanitizeEventParameters(toRaw(*dictionary), eventName, isPublic, true);
            if (result) cleaned.push_back(Value(toDictionary(*result)));
        } else {
            // An element that is not a dictionary is dropped and reported by position in the
            // incoming array, for example "items[3]".
            const Value text(name + "[" + std::to_string(i) + "]");
            APMAnnotateParameterError(errorParameters, 4, &text, 40, nullptr);
        }
    }
    return APMValue(APMValueTypeArray, Value(std::move(cleaned)));
}

std::optional<APMEventParameters> APMSanitizeEventParameters(const APMRawParameters& parameters,
                                                             const std::string* eventName,
                                                             bool isPublic, bool isItem,
                                                             int64_t maxPublicEventParams) {
    if (parameters.empty()) return std::nullopt;
    std::set<std::string> removed;
    // Holds both the values that differ from the input and the error entries; it is laid over the
    // untouched values at the end.
    APMEventParameters replacements;
    for (const auto& [name, raw] : parameters) {
        int64_t failure = 0;
        if (!APMValidateParameterName(name, isPublic, replacements)) {
            removed.insert(name);
            continue;
        }
        const APMValue* typed = std::get_if<APMValue>(&raw);
        std::optional<APMValue> converted;
        if (typed) {
            converted = *typed;
        } else {
            const Value& object = std::get<Value>(raw);
            converted = APMValue::valueFromObject(&object, true);
            if (!converted) {
                // A value that cannot be converted is dropped with a log line only; no error entry
                // is added.
                APMMonitor::shared().logWithLevel(
                    3, 18015,
                    "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
                    Value(typeName(object.type())));
                removed.insert(name);
                continue;
            }
        }
        bool keep = true;
        // A converted value exists only in this pass, and the final copy loop takes just the typed
        // originals, so every converted value that is kept must go through replacements.
        bool replaced = !typed;
        if (isPublic &&
            !APMDataTypeValidator::isValidPublicEventParameterValue(&*converted, &failure)) {
            keep = false;
        } else if (name == "_ev") {
            const auto text = converted->stringValue();
            // Text of 259 characters ending in "..." is taken as already cut to 256 plus the dots,
            // and is left alone so that repeated cleaning does not cut it again. Other text over
            // 256, say 300, is trimmed, and its "_el" entry is stored beside it.
            if (text && apm_UTF32Length(*text) > 256 &&
                !(apm_UTF32Length(*text) == 259 && text->size() >= 3 &&
                  text->compare(text->size() - 3, 3, "...") == 0)) {
                APMEventParameters trimmed;
                const Value object(*text);
                APMAddErrorValueParameters(trimmed, &object, 256, &object);
                converted = trimmed.at("_ev");
                replaced = true;
                replacements.insert_or_assign("_el", trimmed.at("_el"));
            }
        } else if (!APMDataTypeValidator::isValidInternalEventParameterValue(&*converted,
                                                                             &failure)) {
            keep = false;
        }
        // Arrays that arrive typed are not cleaned again. For the others this call overwrites
        // failure, so the checks below see the array's result; isItem is passed as nested because
        // an array found inside an item is a nested one.
        if (keep && converted->isArray() && !typed) {
            auto cleaned = APMSanitizeArrayParameter(*converted->arrayValue(), name, eventName,
                                                     replacements, isItem, isPublic, &failure);
            if (cleaned) {
                converted = std::move(cleaned);
            } else {
                keep = false;
            }
        }
        if (!keep && failure == APMValidatorFailureTooLong && !replacements.count("_err")) {
            const Value nameObject(name);
            const Value text = converted->isString() ? Value(*converted->stringValue()) : Value();
            APMAnnotateParameterError(replacements, 4, &nameObject, 40,
                                      converted->isString() ? &text : nullptr);
        }
        if (converted->isArray() && failure != 0) {
            APMAnnotateArrayParameterError(replacements, failure, name, eventName);
        }
        if (!keep) {
            removed.insert(name);
        } else if (replaced) {
            replacements.insert_or_assign(name, *converted);
        }
    }

    APMEventParameters result;
    // When nothing survives, the result holds just the error entries. It can be empty, but it is
    // not nullopt, which is kept for empty input.
    if (removed.size() == parameters.size()) return replacements;
    for (const auto& [name, raw] : parameters) {
        if (removed.count(name)) continue;
        if (const APMValue* typed = std::get_if<APMValue>(&raw))
            result.insert_or_assign(name, *typed);
    }
    // Runs after the originals are copied, so a trimmed "_ev" wins over the one handed in.
    for (const auto& [name, value] : replacements) result.insert_or_assign(name, value);

    if (isItem) {
        // Items may carry no custom parameters at all, so the limit is 0. The error code is set
        // after trimming and starts with an underscore, so it does not disturb the count.
        if (APMCountCustomParameters(result, true) > 0) {
            APMTrimCustomParametersToLimit(result, 0, true);
            APMSetErrorCodeParameter(result, 23);
            APMMonitor::shared().logWithLevel(0, 18016, "Item cannot contain custom parameters");
        }
    } else if (APMCountCustomParameters(result, false) > maxPublicEventParams) {
        APMTrimCustomParametersToLimit(result, maxPublicEventParams, false);
        APMSetErrorCodeParameter(result, 5);
        APMMonitor::shared().logWithLevel(1, 18017,
                                          "Event cannot contain more than " +
                                              std::to_string(maxPublicEventParams) + " parameters");
    }
    return result;
}

std::optional<APMEventParameters> APMSanitizeParameters(const APMRawParameters& parameters,
                                                        bool isPublic) {
    return APMSanitizeEventParameters(parameters, nullptr, isPublic, false);
}

int64_t APMCountCustomParameters(const APMEventParameters& parameters, bool isItem) {
    int64_t count = 0;
    for (const auto& [name, value] : parameters) count += isCustom(name, isItem) ? 1 : 0;
    return count;
}

// Removes custom names from the end of the sorted order until the limit holds. With "a", "b", "c"
// and a limit of 2, "c" goes. Names are copied first so that erasing does not disturb the walk.
void APMTrimCustomParametersToLimit(APMEventParameters& parameters, int64_t limit, bool isItem) {
    int64_t count = APMCountCustomParameters(parameters, isItem);
    if (count <= limit) return;
    std::vector<std::string> names;
    for (const auto& [name, value] : parameters) names.push_back(name);  // already sorted
    for (auto it = names.rbegin(); it != names.rend() && count > limit; ++it) {
        if (!isCustom(*it, isItem)) continue;
        parameters.erase(*it);
        --count;
    }
}

void APMTrimCustomParameters(APMEventParameters& parameters, int64_t limit) {
    APMTrimCustomParametersToLimit(parameters, limit, false);
}

// A set without "value" passes whatever its "currency" holds. On a currency problem it is "value"
// that is erased, while the error entry names "currency" and a bad "currency" stays in place.
bool APMValidateValueAndCurrency(APMEventParameters& parameters) {
    auto value = parameters.find("value");
    if (value == parameters.end()) return true;
    if (!APMDataTypeValidator::isValidNumericValue(&value->second)) {
        parameters.erase(value);
        const Value text("value");
        APMAnnotateParameterError(parameters, 18, &text, 256, nullptr);
        return false;
    }
    auto currency = parameters.find("currency");
    if (currency == parameters.end() ||
        !APMDataTypeValidator::isValidCurrencyCode(&currency->second)) {
        APMMonitor::shared().logWithLevel(
            3, 18014,
            "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code "
            "in the currency parameter.");
        parameters.erase("value");
        const Value text("currency");
        APMAnnotateParameterError(parameters, 19, &text, 256, nullptr);
        return false;
    }
    return true;
}

// Adds up the elements of all array parameters: arrays of 3 and 2 give 5. A null pointer counts as
// 0.
int64_t APMCountArrayItems(const APMEventParameters* parameters) {
    if (!parameters) return 0;
    int64_t count = 0;
    for (const auto& [name, value] : *parameters) {
        if (value.isArray()) count += static_cast<int64_t>(value.arrayValue()->size());
    }
    return count;
}

bool APMEventHasScreenParameters(const APMEventParameters& parameters) {
    return parameters.count("_si") || parameters.count("_sc") || parameters.count("_sn");
}

// Copies just the screen entries that are present, so the result may have fewer than three entries
// or none.
APMEventParameters APMScreenParameters(const APMEventParameters& parameters) {
    APMEventParameters out;
    for (const char* key : {"_sn", "_sc", "_si"}) {
        auto it = parameters.find(key);
        if (it != parameters.end()) out.insert_or_assign(key, it->second);
    }
    return out;
}
