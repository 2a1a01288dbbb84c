/*
 * Maps rows of the `events` and `user_attributes` tables to aggregates and attributes, and writes
 * them back. Reads send SQL through `store_` and pass each row to a converter in the unnamed
 * namespace; writes check their required fields first, then hand a column dictionary to
 * `upsertDataType` keyed by name. The column names in the converters and in the update methods
 * must stay in step, because nothing else ties the two directions together. `APMDatabaseFail` and
 * `APMDatabaseStoredValue` also serve the conditional property code.
 */
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDatabaseInternal.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMInfoPlistFileUtil.h"

namespace {

// Used both as the LIMIT of the full listings and as the limit handed to `upsertDataType`, so the
// two sides work with the same bound.
constexpr int64_t kMaxRows = 1000;

// A column that yields no value of the expected kind falls back to a default instead of failing
// the row; only `initWithName` can reject it.
std::optional<APMEventAggregates> aggregatesFromRow(const Dictionary& row) {
    auto aggregates = APMEventAggregates::initWithName(
        row["name"].asString().value_or(""),
        static_cast<int32_t>(row["lifetime_count"].asInt().value_or(0)),
        static_cast<int32_t>(row["current_bundle_count"].asInt().value_or(0)),
        static_cast<int32_t>(row["current_session_count"].asInt().value_or(0)),
        row["last_fire_timestamp"].asDouble().value_or(0));
    if (!aggregates) return std::nullopt;
    aggregates->setLastBundledTimestamp(row["last_bundled_timestamp"].asDouble().value_or(0));
    aggregates->setLastBundledDay(
        static_cast<int32_t>(row["last_bundled_day"].asInt().value_or(0)));
    // Defaults to 1, not 0 like the other counters, so a row without a stored rate reads as a rate
    // of 1.
    aggregates->setLastSamplingRate(
        static_cast<int32_t>(row["last_sampling_rate"].asInt().value_or(1)));
    aggregates->setLastExemptFromSampling(row["last_exempt_from_sampling"].asInt().value_or(0) !=
                                          0);
    // Passed on as an optional, without a default, so that "no sampled event" stays distinct from
    // an event whose ID is 0.
    aggregates->setLastSampledComplexEventID(row["last_sampled_complex_event_id"].asInt());
    return aggregates;
}

// An empty row reports code 3, but a value that cannot be converted returns nullopt without
// setting an error here. Callers must test the result, not the error.
std::optional<APMUserAttribute> attributeFromRow(const Dictionary& row, NSError* error) {
    if (row.empty()) {
        APMDatabaseFail(error, 3, "Received empty dictionary for getting user property");
        return std::nullopt;
    }
    auto value = APMValue::valueFromObject(row["value"]);
    if (!value) return std::nullopt;
    return APMUserAttribute::initWithOrigin(row["origin"].asString().value_or(""),
                                            row["name"].asString().value_or(""), *value,
                                            row["set_timestamp"].asDouble().value_or(0));
}

}  // namespace

// Accepts a null `error`, so callers can report without checking; otherwise it overwrites whatever
// error was there.
void APMDatabaseFail(NSError* error, long long code, const std::string& description) {
    if (error) *error = apm_errorWithCode(code, description, "");
}

// Anything that is neither string nor double is stored through `int64Value`. The cast fixes which
// `Value` constructor is chosen, since `int64_t` may be `long` or `long long` depending on the
// platform. `APMValue::valueFromObject` does the reverse in the row converters.
Value APMDatabaseStoredValue(const APMValue& value) {
    if (value.isString()) return Value(*value.stringValue());
    if (value.isDouble()) return Value(value.doubleValue());
    return Value(static_cast<long long>(value.int64Value()));
}

// An unescaped underscore in LIKE matches any single character, so '_%' would exclude every
// non-empty name. With '!' as the escape, "_x" is left out and "purchase" is counted.
std::optional<int64_t> APMDatabase::publicEventCount(NSError* error) {
    auto number = store_->numberForQuery(
        "SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
    return number ? number->asInt() : std::nullopt;
}

// An empty table gives an empty vector, while nullopt means the query failed. Rows the converter
// rejects are skipped, so the result can be shorter than the table.
std::optional<std::vector<APMEventAggregates>> APMDatabase::allEventAggregates(NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM events ORDER BY rowid LIMIT " + std::to_string(kMaxRows), {}, error);
    if (!rows) return std::nullopt;
    std::vector<APMEventAggregates> out;
    for (const auto& row : *rows) {
        if (auto aggregates = aggregatesFromRow(row)) out.push_back(std::move(*aggregates));
    }
    return out;
}

// A failed query, an unknown name and a rejected row all come back as nullopt.
std::optional<APMEventAggregates> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                       NSError* error) {
    auto rows = store_->recordsForQuery("SELECT rowid, * FROM events WHERE name = ?",
                                        Array{Value(name)}, error);
    if (!rows || rows->empty()) return std::nullopt;
    return aggregatesFromRow(rows->front());
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates& aggregates, NSError* error) {
    if (aggregates.name().empty()) {
        APMDatabaseFail(error, 1,
                        "Received event aggregates object with empty name for getting dictionary "
                        "representation");
        return false;
    }
    // Booleans are written as 1 or 0, matching the `!= 0` test in `aggregatesFromRow`.
    Dictionary record{{"name", aggregates.name()},
                      {"lifetime_count", aggregates.lifetimeCount()},
                      {"current_bundle_count", aggregates.currentBundleCount()},
                      {"current_session_count", aggregates.currentSessionCount()},
                      {"last_fire_timestamp", aggregates.lastFireTimestamp()},
                      {"last_bundled_timestamp", aggregates.lastBundledTimestamp()},
                      {"last_sampling_rate", aggregates.lastSamplingRate()},
                      {"last_exempt_from_sampling", aggregates.lastExemptFromSampling() ? 1 : 0},
                      {"last_bundled_day", aggregates.lastBundledDay()}};
    // Without an ID the column is left out of the record altogether; no placeholder number is
    // written that could later pass for a real ID.
    if (auto id = aggregates.lastSampledComplexEventID()) {
        record.set("last_sampled_complex_event_id", static_cast<long long>(*id));
    }
    return upsertDataType(record, "events", "name", Value(aggregates.name()), kMaxRows, error);
}

// Zeroes the one column across the table without loading any aggregates; the lifetime and bundle
// counts stay as they are.
bool APMDatabase::clearCurrentSessionCounts(NSError* error) {
    return store_->updateAllRecords("events", "current_session_count", Value(0), error);
}

std::optional<int64_t> APMDatabase::publicUserAttributeCount(NSError* error) {
    auto number = store_->numberForQuery(
        "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
    return number ? number->asInt() : std::nullopt;
}

std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin,
                                                                NSError* error) {
    if (origin.empty()) {
        APMDatabaseFail(error, 1, "Received empty user property origin for count query");
        return std::nullopt;
    }
    auto number = store_->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?",
                                         Array{Value(origin)}, error);
    return number ? number->asInt() : std::nullopt;
}

// The result has three states: nullopt for an empty name or a failed query, otherwise true or
// false. Testing only whether the optional holds a value would treat "not found" as found.
std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name,
                                                               NSError* error) {
    if (name.empty()) {
        APMDatabaseFail(error, 1, "Received empty user property name for exists query");
        return std::nullopt;
    }
    auto number = store_->numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", Array{Value(name)},
        error);
    if (!number) return std::nullopt;
    return number->asInt().value_or(0) != 0;
}

std::optional<APMUserAttribute> APMDatabase::userAttributeWithName(const std::string& name,
                                                                   NSError* error) {
    auto rows = store_->recordsForQuery("SELECT rowid, * FROM user_attributes WHERE name = ?",
                                        Array{Value(name)}, error);
    if (!rows || rows->empty()) return std::nullopt;
    return attributeFromRow(rows->front(), error);
}

std::optional<std::vector<APMUserAttribute>> APMDatabase::allLifetimeValueUserAttributes(
    NSError* error) {
    // The prefix is matched literally: its underscores are escaped.
    auto rows = store_->recordsForQuery(
        "SELECT * FROM user_attributes WHERE name LIKE ? || '%' ESCAPE '\\' ORDER BY "
        "set_timestamp DESC",
        Array{Value(ZVUSQLiteEscapeLike("_ltv_"))}, error);
    // All or nothing, unlike the other listings here: a single unreadable row discards the whole
    // result, so a caller never works on a partial set.
    if (!rows) return std::nullopt;
    std::vector<APMUserAttribute> out;
    for (const auto& row : *rows) {
        auto attribute = attributeFromRow(row, error);
        if (!attribute) return std::nullopt;
        out.push_back(std::move(*attribute));
    }
    return out;
}

// Internal names are filtered after the LIMIT has been applied. If 300 of the first 1000 rows are
// internal, 700 at most are returned, even when more public rows follow.
std::optional<std::vector<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includeInternal, NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM user_attributes ORDER BY rowid LIMIT " + std::to_string(kMaxRows), {},
        error);
    if (!rows) return std::nullopt;
    std::vector<APMUserAttribute> out;
    for (const auto& row : *rows) {
        const std::string name = row["name"].asString().value_or("");
        if (!includeInternal &&
            ((!name.empty() && name[0] == '_') || APMDataTypeValidator::hasReservedPrefixes(name) ||
             APMReservedUserAttributeNameMap().count(name))) {
            continue;
        }
        // Gets a null error because an unreadable row is merely skipped; a successful listing
        // should not leave an error behind.
        if (auto attribute = attributeFromRow(row, nullptr)) out.push_back(std::move(*attribute));
    }
    return out;
}

bool APMDatabase::updateUserAttribute(const APMUserAttribute& attribute, NSError* error) {
    if (attribute.origin().empty()) {
        APMDatabaseFail(
            error, 3,
            "Received user property with empty origin for getting dictionary representation");
        return false;
    }
    if (attribute.name().empty()) {
        APMDatabaseFail(
            error, 1,
            "Received user property with empty name for getting dictionary representation");
        return false;
    }
    // `stringValue` is dereferenced only after `isString` holds, so keep the order of these tests.
    if (attribute.value().isString() && attribute.value().stringValue()->empty()) {
        APMDatabaseFail(error, 1, "Received empty string value for user property");
        return false;
    }
    // The key is the name alone, not name and origin: the same name set from another origin
    // addresses the same row.
    return upsertDataType(Dictionary{{"origin", attribute.origin()},
                                     {"name", attribute.name()},
                                     {"value", APMDatabaseStoredValue(attribute.value())},
                                     {"set_timestamp", attribute.lastSetTimestamp()}},
                          "user_attributes", "name", Value(attribute.name()), kMaxRows, error);
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, NSError* error) {
    return store_->deleteRecord("user_attributes", "name", Value(name), error);
}
