/*
 * Stores conditional user properties and the main events of complex events, and converts encoded
 * events and their parameters back into objects. A property with `active=0` is aged from its
 * creation against `trigger_timeout`; one with `active=1` is aged from its trigger time against
 * `time_to_live`. The list queries each build a condition with bound parameters and meet in
 * `conditionalUserPropertiesWithCondition`, which turns rows into properties through
 * `propertyFromRow`. Event columns on every read path are decoded by `eventFromData`. Updates
 * check required fields before they touch the store.
 */
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDatabaseInternal.h"
#include "services/util/ZVUSQLite.h"

namespace {

// Handed to `upsertDataType` on update; the property queries in this file carry no LIMIT of their
// own.
constexpr int64_t kMaxConditionalProperties = 1000;
// Field selectors for the `APMPB` accessors. They have to match the layout of `APMPBEventParam`
// and are not consecutive, so don't renumber them.
constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4,
                  kParamNested = 5;

// Treats an empty encoding like a failed one. The callers differ in what follows: a property
// update leaves the column out, while a complex event update fails.
std::optional<Data> encodedEvent(const APMEvent& event) {
    auto bytes = event.encodedProtoEvent();
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

// A stored event column: NULL is no event; anything else must decode.
bool readEventColumn(const Dictionary& row, const char* column, std::optional<APMEvent>& out,
                     NSError* error) {
    const Value& value = row[column];
    if (value.isNull()) return true;
    out = APMDatabase::eventFromData(value, error);
    return out.has_value();
}

// The value and the three event columns are strict: if one cannot be read, the property is refused
// with an error. The remaining columns fall back to an empty string, zero or false.
std::optional<APMConditionalUserProperty> propertyFromRow(const Dictionary& row, NSError* error) {
    APMConditionalUserProperty property;
    property.setName(row["name"].asString().value_or(""));
    property.setOrigin(row["origin"].asString().value_or(""));
    auto value = APMValue::valueFromObject(row["value"]);
    if (!value) {
        APMDatabaseFail(error, 2, "Failed to read the value of a conditional user property");
        return std::nullopt;
    }
    property.setValue(std::move(value));
    property.setTriggerTimeout(row["trigger_timeout"].asDouble().value_or(0));
    property.setTimeToLive(row["time_to_live"].asDouble().value_or(0));
    property.setTriggerEventName(row["trigger_event_name"].asString().value_or(""));
    // Decoded into locals first; the chain stops at the first column that fails, so the error
    // describes that column and no later one overwrites it.
    std::optional<APMEvent> triggered, timedOut, expired;
    if (!readEventColumn(row, "triggered_event", triggered, error) ||
        !readEventColumn(row, "timed_out_event", timedOut, error) ||
        !readEventColumn(row, "expired_event", expired, error)) {
        return std::nullopt;
    }
    property.setTriggeredEvent(std::move(triggered));
    property.setTimedOutEvent(std::move(timedOut));
    property.setExpiredEvent(std::move(expired));
    property.setActive(row["active"].asInt().value_or(0) != 0);
    property.setCreationTimestamp(row["creation_timestamp"].asDouble().value_or(0));
    property.setTriggeredTimestamp(row["triggered_timestamp"].asDouble().value_or(0));
    return property;
}

// The first field present wins, in the order string, integer, double. Numbers are tested for
// presence rather than for being non-zero, so a stored 0 counts as a value. Nullopt tells
// `takeParameters` to look for nested parameters instead.
std::optional<APMValue> scalarOf(const APMPBMessage* param) {
    if (auto text = APMPBGetString(param, kParamString)) {
        return APMValue(APMValueTypeString, Value(*text));
    }
    if (APMPBHasField(param, kParamInt))
        return APMValue::initWithInt64(APMPBGetInt64(param, kParamInt));
    if (APMPBHasField(param, kParamDouble)) {
        return APMValue::initWithDouble(APMPBGetDouble(param, kParamDouble));
    }
    return std::nullopt;
}

}  // namespace

// Fails with code 2 at each of three stages: wrong value type, unparsable bytes, or a message that
// makes no event. NULL counts as a wrong type here, so callers for which NULL has its own meaning
// test for it beforehand.
std::optional<APMEvent> APMDatabase::eventFromData(const Value& data, NSError* error) {
    const Data* bytes = data.asData();
    if (!bytes) {
        APMDatabaseFail(error, 2,
                        "Failed to convert data to an event. Data must be a NSData instance");
        return std::nullopt;
    }
    auto proto = APMPBEvent::initWithBuffer(*bytes);
    if (!proto) {
        APMDatabaseFail(error, 2, "Failed to parse event from data");
        return std::nullopt;
    }
    auto event = APMEvent::initWithEventProto(*proto);
    if (!event) APMDatabaseFail(error, 2, "Failed to initialize event from proto data");
    return event;
}

namespace {

// Converts a parameter the conversion owns, taking each level's nested
// parameters out of it rather than copying them: a copy at each level would
// copy a deep parameter's leaves once per level above them.
std::optional<APMEventParameters> takeParameters(APMPBMessage* param, bool nested,
                                                 NSError* error) {
    // Also catches null children, since the recursive calls pass `child.get()` on unchecked.
    if (!param) {
        APMDatabaseFail(error, 1, "Failed to parse empty event params data");
        return std::nullopt;
    }
    // Only a top-level parameter must have a name, as it becomes the key of the result. A nested
    // one may lack it, for instance when it is just a list element that groups other parameters.
    const std::optional<std::string> name = APMPBGetString(param, kParamName);
    if (!nested && !name) {
        APMDatabaseFail(error, 1, "Event parameter name is empty");
        return std::nullopt;
    }
    // A scalar takes precedence over nested parameters: a parameter "price" holding 9.5 gives
    // {"price": 9.5}, and any children are not looked at.
    if (auto value = scalarOf(param)) {
        return APMEventParameters{{name.value_or(""), std::move(*value)}};
    }
    // Empties the nested field of `param`, so this must run on a message the conversion owns and
    // cannot be repeated on it. A parameter with neither scalar nor children is an error.
    auto children = APMPBTakeArray(param, kParamNested, APMPBEventParam::classObject());
    if (!children || children->empty()) {
        APMDatabaseFail(error, 2, "Failed to parse invalid event params data");
        return std::nullopt;
    }
    // At the top level each child becomes one dictionary in an array. Take "items" with one
    // unnamed child that holds id="a" and qty=2: the nested call merges these into {id: "a", qty:
    // 2}, and the result is {"items": [{id: "a", qty: 2}]}.
    if (!nested) {
        Array items;
        for (const auto& child : *children) {
            auto item = takeParameters(child.get(), true, error);
            if (!item) return std::nullopt;
            Dictionary plain;
            for (const auto& [key, value] : *item) plain.set(key, value.object());
            items.push_back(Value(std::move(plain)));
        }
        const Value array(std::move(items));
        auto value = APMValue::initWithArray(&array);
        if (!value) return std::nullopt;
        return APMEventParameters{{*name, std::move(*value)}};
    }
    // Below the top level the children are merged into a single flat map; if two share a name, the
    // later one replaces the earlier.
    APMEventParameters merged;
    for (const auto& child : *children) {
        const APMPBMessage* message = child.get();
        auto entry = takeParameters(child.get(), true, error);
        // A child that fails to convert aborts the whole conversion, even if its entry would have
        // been dropped below.
        if (!entry) return std::nullopt;
        // A child that is itself nested has no entry under its own name.
        const std::string childName =
            message ? APMPBGetString(message, kParamName).value_or("") : std::string();
        // Drops unnamed children and those whose first key is not their own name. A child "box"
        // containing w=1 comes back as {"w": 1}; "w" differs from "box", so nothing is merged for
        // it.
        if (childName.empty() || entry->empty() || entry->begin()->first != childName) continue;
        merged.insert_or_assign(childName, entry->begin()->second);
    }
    return merged;
}

}  // namespace

std::optional<APMEventParameters> APMDatabase::parametersFromEventParam(const APMPBMessage* param,
                                                                        bool nested,
                                                                        NSError* error) {
    // `takeParameters` moves nested arrays out of its argument, so it gets a separate message
    // built from the info of `param`, which is const here. A null `param` leaves `copy` null, and
    // `takeParameters` reports that.
    std::shared_ptr<APMPBEventParam> copy;
    if (param) {
        copy = APMPBEventParam::initWithMessageInfo(param->messageInfo());
        if (!copy) {
            APMDatabaseFail(error, 2, "Failed to parse invalid event params data");
            return std::nullopt;
        }
    }
    return takeParameters(copy.get(), nested, error);
}

// An unknown name gives nullopt, and so does a row that cannot be read; in the second case
// `propertyFromRow` also fills in the error.
std::optional<APMConditionalUserProperty> APMDatabase::conditionalUserPropertyWithName(
    const std::string& name, NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM conditional_properties WHERE name = ?", Array{Value(name)}, error);
    if (!rows || rows->empty()) return std::nullopt;
    return propertyFromRow(rows->front(), error);
}

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty& property,
                                                NSError* error) {
    if (property.name().empty()) {
        APMDatabaseFail(error, 3,
                        "Received conditional user property with empty name for getting dictionary "
                        "representation");
        return false;
    }
    if (property.origin().empty()) {
        APMDatabaseFail(
            error, 3,
            "Received conditional user property with empty origin for getting dictionary "
            "representation");
        return false;
    }
    if (!property.value()) {
        APMDatabaseFail(error, 3,
                        "Received conditional user property with nil value for getting dictionary "
                        "representation");
        return false;
    }
    // Holds the columns that are written on each update. The trigger event name and the events are
    // added further down only when there is something to store.
    Dictionary record{{"name", property.name()},
                      {"origin", property.origin()},
                      {"value", APMDatabaseStoredValue(*property.value())},
                      {"active", property.isActive() ? 1 : 0},
                      {"trigger_timeout", property.triggerTimeout()},
                      {"time_to_live", property.timeToLive()}};
    // A time the row already holds keeps the stamp it was stored with: the
    // clock may have been stepped since.
    auto stored =
        store_->recordsForQuery("SELECT rowid, * FROM conditional_properties WHERE name = ?",
                                Array{Value(property.name())}, error);
    // Without the stored row there is no telling which stamps must be kept, so a failed read stops
    // the update. An empty result is fine: the property is new and gets fresh stamps.
    if (!stored) return false;
    const std::pair<const char*, double> times[] = {
        {"creation_timestamp", property.creationTimestamp()},
        {"triggered_timestamp", property.triggeredTimestamp()}};
    for (const auto& [column, label] : times) {
        // Starts from a stamp made for this label, which stands for a new row or a changed time.
        ZVUStoredStamp stamp = ZVUStoredStamp::of(label);
        if (!stored->empty()) {
            const ZVUStoredStamp kept = APMSqliteStore::stampOf(stored->front(), column);
            // Exact equality of doubles is intended: an unchanged time carries the very number
            // that was read. If a row created at 1000 is loaded, triggered at 1500 and saved,
            // creation keeps its old stamp and only the trigger time gets a new one.
            if (kept.wall == label) stamp = kept;
        }
        APMSqliteStore::setStamp(record, column, stamp);
    }
    if (!property.triggerEventName().empty()) {
        record.set("trigger_event_name", property.triggerEventName());
    }
    // Holds pointers to avoid copying the events; they stay valid because `property` outlives the
    // loop.
    const std::pair<const char*, const std::optional<APMEvent>*> events[] = {
        {"triggered_event", &property.triggeredEvent()},
        {"timed_out_event", &property.timedOutEvent()},
        {"expired_event", &property.expiredEvent()}};
    for (const auto& [column, event] : events) {
        if (!*event) continue;
        if (auto bytes = encodedEvent(**event)) record.set(column, Value(std::move(*bytes)));
    }
    return upsertDataType(record, "conditional_properties", "name", Value(property.name()),
                          kMaxConditionalProperties, error);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name, NSError* error) {
    return store_->deleteRecord("conditional_properties", "name", Value(name), error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::timedOutConditionalUserProperties(double now, NSError* error) {
    // Aged by the stored stamp: a step of the clock either way times out
    // nothing, and one labelled ahead of the clock is not timed out.
    const auto older = ZVUStoredStamp::sqlOlderThan("creation_timestamp", "trigger_timeout",
                                                    ZVUStoredStamp::of(now));
    // The condition text and its bound values must come from the same `older` object, or
    // placeholders and parameters no longer match.
    return conditionalUserPropertiesWithCondition("active=0 and " + older.condition,
                                                  APMSqliteStore::withParameters({}, older), error);
}

// The counterpart for properties already triggered. With a steady clock, one triggered at 1000
// with a time to live of 60 is returned when `now` is 1100.
std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::expiredConditionalUserProperties(double now, NSError* error) {
    const auto older = ZVUStoredStamp::sqlOlderThan("triggered_timestamp", "time_to_live",
                                                    ZVUStoredStamp::of(now));
    return conditionalUserPropertiesWithCondition("active=1 and " + older.condition,
                                                  APMSqliteStore::withParameters({}, older), error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                             double now, NSError* error) {
    if (eventName.empty()) {
        APMDatabaseFail(
            error, 1,
            "Received nil/empty event name for querying triggered conditional user properties");
        return std::nullopt;
    }
    // Exactly those not timed out.
    const auto within = ZVUStoredStamp::sqlNotOlderThan("creation_timestamp", "trigger_timeout",
                                                        ZVUStoredStamp::of(now));
    // The event name's placeholder comes first in the text, so its value leads the array and those
    // of `within` follow. Reordering the clauses means reordering the parameters too.
    return conditionalUserPropertiesWithCondition(
        "active=0 and trigger_event_name=? and " + within.condition,
        APMSqliteStore::withParameters(Array{Value(eventName)}, within), error);
}

// An empty origin or prefix means no filter on that column. The origin pattern has no trailing
// '%', so it must match in full, though SQLite's LIKE ignores ASCII case by default.
std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                 const std::string& origin, NSError* error) {
    // Wildcards in the caller's text are matched literally.
    std::string condition;
    Array parameters;
    if (!origin.empty()) {
        condition = "origin LIKE ? ESCAPE '\\'";
        parameters.push_back(Value(ZVUSQLiteEscapeLike(origin)));
    }
    if (!prefix.empty()) {
        if (!condition.empty()) condition += " AND ";
        // The wildcard is appended in SQL, after the escaped text: prefix "a_b" finds "a_bc" but
        // not "axbc". Its parameter is pushed after the origin's, in the order of the clauses.
        condition += "name LIKE ? || '%' ESCAPE '\\'";
        parameters.push_back(Value(ZVUSQLiteEscapeLike(prefix)));
    }
    // `conditionalUserPropertiesWithCondition` refuses an empty condition, so "no filter" has to
    // be spelled as one that is always true.
    if (condition.empty()) condition = "1 == 1";
    return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

// `condition` is pasted into the SQL as it is, so values belong in `parameters`, one for each
// placeholder and in the same order.
std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                    const Array& parameters, NSError* error) {
    if (condition.empty()) {
        APMDatabaseFail(error, 1,
                        "Received empty condition for querying a conditional user property");
        return std::nullopt;
    }
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM conditional_properties WHERE " + condition, parameters, error);
    if (!rows) return std::nullopt;
    std::vector<APMConditionalUserProperty> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto property = propertyFromRow(row, error);
        // One unreadable row fails the query as a whole, so callers get either every matching
        // property or nullopt.
        if (!property) return std::nullopt;
        out.push_back(std::move(*property));
    }
    return out;
}

// Refuses a missing event or an empty encoding before writing, so that no row is stored without an
// event to evaluate against later.
bool APMDatabase::updateComplexEventForAudienceEvaluation(int64_t eventID, int64_t childEventCount,
                                                          const APMEvent* mainEvent,
                                                          NSError* error) {
    if (!mainEvent) {
        APMDatabaseFail(error, 1, "Received nil main event");
        return false;
    }
    auto bytes = encodedEvent(*mainEvent);
    if (!bytes) {
        APMDatabaseFail(error, 1, "Cannot create the main event blob");
        return false;
    }
    return store_->upsertRecord(
        Dictionary{{"main_event", Value(std::move(*bytes))},
                   {"event_id", static_cast<long long>(eventID)},
                   {"children_to_process", static_cast<long long>(childEventCount)}},
        "main_event_params", error);
}

std::optional<std::pair<APMEvent, int64_t>> APMDatabase::mainEventAndChildCountPairWithEventID(
    int64_t eventID, NSError* error) {
    auto rows = store_->recordsForQuery("SELECT * FROM main_event_params WHERE event_id=? LIMIT 1",
                                        Array{Value(static_cast<long long>(eventID))}, error);
    // An event ID with no row returns nullopt without an error from this method; the checks below
    // report damaged rows with one.
    if (!rows || rows->empty()) return std::nullopt;
    const Dictionary& row = rows->front();
    if (row["main_event"].isNull()) {
        APMDatabaseFail(error, 3, "Main event blob is nil in database");
        return std::nullopt;
    }
    auto count = row["children_to_process"].asInt();
    // A missing count is an error rather than 0, because 0 is a valid number of children left to
    // process.
    if (!count) {
        APMDatabaseFail(error, 3, "Complex event does not have children count in database");
        return std::nullopt;
    }
    auto event = eventFromData(row["main_event"], error);
    if (!event) return std::nullopt;
    return std::pair<APMEvent, int64_t>(std::move(*event), *count);
}

// Only the presence of a result from `deleteRecords` is tested, not the value inside it, so true
// does not prove that a row with this ID existed.
bool APMDatabase::deleteComplexEventForAudienceEvaluation(int64_t eventID, NSError* error) {
    return store_
        ->deleteRecords("main_event_params", "event_id=?",
                        Array{Value(static_cast<long long>(eventID))}, error)
        .has_value();
}
