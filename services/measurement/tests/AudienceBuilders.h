/*
 * Builds filter and audience messages by writing each value into a numbered field. An absent
 * optional or null pointer leaves its field unset, which lets tests make incomplete definitions as
 * well as valid ones. The results nest: number and string filters go into filter(), that goes into
 * event and property filters, and those go into audience(). The field numbers must match the
 * message descriptors, since the setters take a bare index.
 */
#pragma once
// Builders for audience definitions and filter messages in the audience
// tests, and a look at the monitor's lines.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMPBMessage.h"
#include "services/measurement/tests/MonitorLines.h"

namespace audience_test {

// A range comparison passes {} for the value and fills the bounds: numberFilter(4, {}, "2", "5")
// sets fields 0, 3 and 4 and leaves 2 unset.
inline std::shared_ptr<APMPBNumberFilter> numberFilter(std::optional<int> type,
                                                       std::optional<std::string> value,
                                                       std::optional<std::string> min = {},
                                                       std::optional<std::string> max = {},
                                                       bool matchAsFloat = false) {
    auto filter = APMPBNumberFilter::make();
    if (type) APMPBSetInt32(filter.get(), 0, *type);
    // The flag is written only when true, so false means an absent field rather than an explicit
    // false.
    if (matchAsFloat) APMPBSetBool(filter.get(), 1, true);
    // Numbers travel as text, so a test can pass digits beyond a double's precision or text that
    // is no number, such as "x".
    if (value) APMPBSetString(filter.get(), 2, Value(*value));
    if (min) APMPBSetString(filter.get(), 3, Value(*min));
    if (max) APMPBSetString(filter.get(), 4, Value(*max));
    return filter;
}

inline std::shared_ptr<APMPBStringFilter> stringFilter(std::optional<int> type,
                                                       std::optional<std::string> expression,
                                                       bool caseSensitive = false,
                                                       const std::vector<std::string>& list = {}) {
    auto filter = APMPBStringFilter::make();
    if (type) APMPBSetInt32(filter.get(), 0, *type);
    if (expression) APMPBSetString(filter.get(), 1, Value(*expression));
    if (caseSensitive) APMPBSetBool(filter.get(), 2, true);
    std::vector<APMPBObject> entries;
    for (const auto& entry : list) entries.emplace_back(Value(entry));
    // Unlike the optional fields, the list is set even when it is empty.
    APMPBSetArray(filter.get(), 3, entries);
    return filter;
}

// A filter over a number or a string comparison (or neither).
inline std::shared_ptr<APMPBFilter> filter(std::shared_ptr<APMPBNumberFilter> number,
                                           std::shared_ptr<APMPBStringFilter> string = nullptr,
                                           std::optional<std::string> parameterName = {},
                                           bool complement = false) {
    auto f = APMPBFilter::make();
    // The string filter has the lower field number although it is the second argument. Both may be
    // set at once, which validation tests use to build a refused filter.
    if (string) APMPBSetMessage(f.get(), 0, string.get());
    if (number) APMPBSetMessage(f.get(), 1, number.get());
    if (complement) APMPBSetBool(f.get(), 2, true);
    if (parameterName) APMPBSetString(f.get(), 3, Value(*parameterName));
    return f;
}

// Tests fill this by position, as in {false, false, true} for session scope, so a new or moved
// field changes what they mean.
struct Switches {
    bool dynamic = false;
    bool sequence = false;
    bool sessionScoped = false;
};

inline std::shared_ptr<APMPBEventFilter> eventFilter(
    std::optional<int> id, std::optional<std::string> name,
    const std::vector<std::shared_ptr<APMPBFilter>>& parameters = {},
    std::shared_ptr<APMPBNumberFilter> count = nullptr, Switches switches = {}) {
    auto f = APMPBEventFilter::make();
    if (id) APMPBSetInt32(f.get(), 0, *id);
    if (name) APMPBSetString(f.get(), 1, Value(*name));
    // The array setter takes generic objects, so the typed pointers are converted first.
    std::vector<APMPBObject> list(parameters.begin(), parameters.end());
    APMPBSetArray(f.get(), 2, list);
    // Field 3 is left unset by this builder; the count goes into field 4.
    if (count) APMPBSetMessage(f.get(), 4, count.get());
    if (switches.dynamic) APMPBSetBool(f.get(), 5, true);
    if (switches.sequence) APMPBSetBool(f.get(), 6, true);
    if (switches.sessionScoped) APMPBSetBool(f.get(), 7, true);
    return f;
}

inline std::shared_ptr<APMPBPropertyFilter> propertyFilter(std::optional<int> id,
                                                           std::optional<std::string> name,
                                                           std::shared_ptr<APMPBFilter> inner,
                                                           Switches switches = {}) {
    auto f = APMPBPropertyFilter::make();
    if (id) APMPBSetInt32(f.get(), 0, *id);
    if (name) APMPBSetString(f.get(), 1, Value(*name));
    if (inner) APMPBSetMessage(f.get(), 2, inner.get());
    // The same switches sit in fields 3 to 5 here but 5 to 7 in an event filter, so the two blocks
    // can't be swapped.
    if (switches.dynamic) APMPBSetBool(f.get(), 3, true);
    if (switches.sequence) APMPBSetBool(f.get(), 4, true);
    if (switches.sessionScoped) APMPBSetBool(f.get(), 5, true);
    return f;
}

inline std::shared_ptr<APMPBAudience> audience(
    std::optional<int> id, const std::vector<std::shared_ptr<APMPBEventFilter>>& events,
    const std::vector<std::shared_ptr<APMPBPropertyFilter>>& properties = {}) {
    auto a = APMPBAudience::make();
    if (id) APMPBSetInt32(a.get(), 0, *id);
    // Properties go into field 1 and events into field 2, the reverse of the argument order.
    std::vector<APMPBObject> p(properties.begin(), properties.end());
    APMPBSetArray(a.get(), 1, p);
    std::vector<APMPBObject> e(events.begin(), events.end());
    APMPBSetArray(a.get(), 2, e);
    return a;
}

// The timestamp entries of a result data message, from filter ID to time(s).
inline std::vector<APMPBObject> dynamicTimestamps(
    const std::map<std::int32_t, std::int64_t>& byID) {
    std::vector<APMPBObject> out;
    // The map yields its IDs in ascending order and without duplicates, so the entries come out
    // that way too.
    for (const auto& [id, t] : byID) {
        auto entry = APMPBDynamicFilterResultTimestamp::make();
        APMPBSetInt32(entry.get(), 0, id);
        APMPBSetInt64(entry.get(), 1, t);
        out.emplace_back(entry);
    }
    return out;
}
inline std::vector<APMPBObject> sequenceTimestamps(
    const std::map<std::int32_t, std::vector<std::int64_t>>& byID) {
    std::vector<APMPBObject> out;
    // An ID with an empty list of times still gets an entry, with an empty array.
    for (const auto& [id, list] : byID) {
        auto entry = APMPBSequenceFilterResultTimestamp::make();
        APMPBSetInt32(entry.get(), 0, id);
        std::vector<APMPBObject> values;
        // std::int64_t is long on some platforms and long long on others; the cast gives Value the
        // same type on both.
        for (auto t : list) values.emplace_back(Value(static_cast<long long>(t)));
        APMPBSetArray(entry.get(), 1, values);
        out.emplace_back(entry);
    }
    return out;
}

using measurement_test::logged;

}  // namespace audience_test
