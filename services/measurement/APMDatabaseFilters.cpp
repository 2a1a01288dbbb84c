/*
 * Reads, writes and deletes event filters, property filters and per-audience filter results
 * through the SQLite store. The two filter kinds share one set of templates: a kind struct
 * supplies the table, columns, field numbers and messages, and the public methods pick a kind and
 * forward to them. Writes are strict and stop at the first bad entry, while filter and result
 * reads are lenient and fill in defaults or skip unusable rows. A failed query gives nullopt or
 * false, whereas a query that simply matches nothing gives an empty container.
 */
#include <set>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDatabaseInternal.h"

namespace {

// What differs between the two kinds of filter: table, name column, the
// message their data holds and its switch fields, and the messages.
struct EventFilterKind {
    using Filter = APMEventFilter;
    using Message = APMPBEventFilter;
    // Table and column names are joined into the SQL text, because SQLite can bind values but not
    // identifiers. They must stay fixed names that match the schema.
    static constexpr const char* table = "event_filters";
    static constexpr const char* nameColumn = "event_name";
    // Protobuf field numbers of the switches inside the stored message. They differ per kind:
    // session scope is field 7 here but field 5 for property filters.
    static constexpr int32_t sessionScopedField = 7, dynamicField = 5, sequenceField = 6;
    static constexpr const char* emptyToUpdate = "Received empty event filters to update";
    static constexpr const char* emptyToDelete = "Received empty event filters to delete";
    static constexpr const char* emptyName =
        "Received event filter with empty event name for getting dictionary representation";
    static constexpr const char* emptyData =
        "Received event filter with empty data for getting dictionary representation";
    static constexpr const char* emptyRow = "Received empty dictionary for getting event filter";
    static constexpr const char* emptyQueryName =
        "Received empty event name for getting event filters";
    // Gives the templates one way to reach the name, since the two filter classes call their
    // accessor differently.
    static const std::string& name(const Filter& filter) { return filter.eventName(); }
};

// Must offer the same member names as EventFilterKind, because the templates look them up at
// compile time. A new string or field number used in a template has to be added to both structs.
struct PropertyFilterKind {
    using Filter = APMPropertyFilter;
    using Message = APMPBPropertyFilter;
    static constexpr const char* table = "property_filters";
    static constexpr const char* nameColumn = "property_name";
    static constexpr int32_t sessionScopedField = 5, dynamicField = 3, sequenceField = 4;
    static constexpr const char* emptyToUpdate = "Received empty property filters to update";
    static constexpr const char* emptyToDelete = "Received empty property filters to delete";
    static constexpr const char* emptyName =
        "Received property filter with empty property name for getting dictionary "
        "representation";
    static constexpr const char* emptyData =
        "Received property filter with empty data for getting dictionary representation";
    static constexpr const char* emptyRow = "Received empty dictionary for getting property filter";
    static constexpr const char* emptyQueryName =
        "Received empty property name for getting property filters";
    static const std::string& name(const Filter& filter) { return filter.propertyName(); }
};

// Builds a filter from a stored row. The three switches come from the serialized message in the
// data column, not from the session_scoped column, which exists so that allSessionScopedFilters
// can select in SQL without parsing messages. Both must therefore describe the same filter when a
// row is written.
template <class Kind>
std::optional<typename Kind::Filter> filterFromRow(const Dictionary& row, NSError* error) {
    if (row.empty()) {
        APMDatabaseFail(error, 3, Kind::emptyRow);
        return std::nullopt;
    }
    // A row without data still yields a filter, with empty bytes, so one incomplete row does not
    // make the whole read fail.
    const Data data = row["data"].asData() ? *row["data"].asData() : Data{};
    bool sessionScoped = false, dynamic = false, sequence = false;
    // Unparseable data leaves every switch off.
    if (auto message = Kind::Message::initWithBuffer(data)) {
        sessionScoped = APMPBGetBool(message.get(), Kind::sessionScopedField);
        dynamic = APMPBGetBool(message.get(), Kind::dynamicField);
        sequence = APMPBGetBool(message.get(), Kind::sequenceField);
    }
    return typename Kind::Filter(static_cast<int32_t>(row["audience_id"].asInt().value_or(0)),
                                 static_cast<int32_t>(row["filter_id"].asInt().value_or(0)),
                                 row[Kind::nameColumn].asString().value_or(""), data, sessionScoped,
                                 dynamic, sequence);
}

// Nullopt means an empty name or a failed query; a name no filter uses gives an empty vector. The
// name is bound as a parameter, so quotes in it cannot alter the statement.
template <class Kind>
std::optional<std::vector<typename Kind::Filter>> filtersForName(APMSqliteStore& store,
                                                                 const std::string& name,
                                                                 NSError* error) {
    if (name.empty()) {
        APMDatabaseFail(error, 1, Kind::emptyQueryName);
        return std::nullopt;
    }
    auto rows = store.recordsForQuery(
        std::string("SELECT rowid, * FROM ") + Kind::table + " WHERE " + Kind::nameColumn + " = ?",
        Array{Value(name)}, error);
    if (!rows) return std::nullopt;
    std::vector<typename Kind::Filter> out;
    for (const auto& row : *rows) {
        // Row errors are dropped on purpose by passing nullptr: an unusable row is skipped and the
        // caller's error stays reserved for failures of the whole query.
        if (auto filter = filterFromRow<Kind>(row, nullptr)) out.push_back(std::move(*filter));
    }
    return out;
}

// Checks and writes each filter in turn, so when the third of five is rejected the first two have
// already been upserted and the last two are never tried. A caller that needs all or nothing has
// to arrange that around this call.
template <class Kind>
bool updateFilters(APMSqliteStore& store, const std::vector<typename Kind::Filter>& filters,
                   NSError* error) {
    if (filters.empty()) {
        APMDatabaseFail(error, 1, Kind::emptyToUpdate);
        return false;
    }
    for (const auto& filter : filters) {
        if (Kind::name(filter).empty()) {
            APMDatabaseFail(error, 3, Kind::emptyName);
            return false;
        }
        if (filter.data().empty()) {
            APMDatabaseFail(error, 3, Kind::emptyData);
            return false;
        }
        // The session_scoped column is taken from the filter object as 1 or 0, the form the
        // "session_scoped = 1" queries compare against.
        const Dictionary record{{"audience_id", filter.audienceID()},
                                {"filter_id", filter.filterID()},
                                {Kind::nameColumn, Kind::name(filter)},
                                {"data", Value(filter.data())},
                                {"session_scoped", filter.isSessionScoped() ? 1 : 0}};
        if (!store.upsertRecord(record, Kind::table, error)) return false;
    }
    return true;
}

// Deletes by the pair of audience and filter ID; name and data play no part in the match. The
// result tells only whether the statement ran, so deleting filters that are not stored still
// succeeds.
template <class Kind>
bool deleteFilters(APMSqliteStore& store, const std::vector<typename Kind::Filter>& filters,
                   NSError* error) {
    if (filters.empty()) {
        APMDatabaseFail(error, 1, Kind::emptyToDelete);
        return false;
    }
    // Filters (3, 7) and (3, 8) give "(audience_id=3 AND filter_id=7) OR (audience_id=3 AND
    // filter_id=8)". The parentheses keep each pair together, and only integers are spliced in, so
    // no parameters are needed. The empty list is refused above, as it would leave no condition at
    // all.
    std::string condition;
    for (const auto& filter : filters) {
        if (!condition.empty()) condition += " OR ";
        condition += "(audience_id=" + std::to_string(filter.audienceID()) +
                     " AND filter_id=" + std::to_string(filter.filterID()) + ")";
    }
    return store.deleteRecords(Kind::table, condition, {}, error).has_value();
}

// Unlike filterFromRow, keeps a missing blob apart from an empty one: a column that holds no data
// becomes nullopt, not empty bytes.
std::optional<APMFilterResult> resultFromRow(const Dictionary& row, NSError* error) {
    if (row.empty()) {
        APMDatabaseFail(error, 3, "Received empty dictionary for getting filter result");
        return std::nullopt;
    }
    auto bytes = [&](const char* column) -> std::optional<Data> {
        const Data* data = row[column].asData();
        return data ? std::optional<Data>(*data) : std::nullopt;
    };
    return APMFilterResult(static_cast<int32_t>(row["audience_id"].asInt().value_or(0)),
                           bytes("current_results"), bytes("previous_results"));
}

}  // namespace

// UNION drops duplicates, so an audience with both event and property filters appears once. The
// query sets no order, and callers should not rely on one.
std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {},
        error);
    if (!rows) return std::nullopt;
    std::vector<int32_t> out;
    for (const auto& row : *rows) {
        auto id = row["audience_id"].asInt();
        // A row without an audience ID fails the whole call here, where other readers fall back to
        // 0, so the list is either complete or absent.
        if (!id) {
            APMDatabaseFail(error, 1, "Received nil audience ID for querying all audience IDs");
            return std::nullopt;
        }
        out.push_back(static_cast<int32_t>(*id));
    }
    return out;
}

std::optional<std::vector<APMEventFilter>> APMDatabase::eventFiltersForEventName(
    const std::string& name, NSError* error) {
    return filtersForName<EventFilterKind>(*store_, name, error);
}

std::optional<std::vector<APMPropertyFilter>> APMDatabase::propertyFiltersForPropertyName(
    const std::string& name, NSError* error) {
    return filtersForName<PropertyFilterKind>(*store_, name, error);
}

// Groups filter IDs by audience across both tables. UNION merges equal pairs, so an event filter
// (1, 4) and a property filter (1, 4) yield a single 4 under audience 1, and the map does not tell
// which table an ID came from.
std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(
    NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT "
        "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
        {}, error);
    if (!rows) return std::nullopt;
    std::map<int32_t, std::vector<int32_t>> out;
    for (const auto& row : *rows) {
        out[static_cast<int32_t>(row["audience_id"].asInt().value_or(0))].push_back(
            static_cast<int32_t>(row["filter_id"].asInt().value_or(0)));
    }
    return out;
}

bool APMDatabase::updateEventFilters(const std::vector<APMEventFilter>& filters, NSError* error) {
    return updateFilters<EventFilterKind>(*store_, filters, error);
}

bool APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        NSError* error) {
    return updateFilters<PropertyFilterKind>(*store_, filters, error);
}

bool APMDatabase::deleteEventFilters(const std::vector<APMEventFilter>& filters, NSError* error) {
    return deleteFilters<EventFilterKind>(*store_, filters, error);
}

bool APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        NSError* error) {
    return deleteFilters<PropertyFilterKind>(*store_, filters, error);
}

// Clears the table without needing any filters, while deleteEventFilters treats an empty list as
// an error and never as "delete everything".
bool APMDatabase::deleteAllEventFilters(NSError* error) {
    return store_->deleteAllRecords("event_filters", error);
}

bool APMDatabase::deleteAllPropertyFilters(NSError* error) {
    return store_->deleteAllRecords("property_filters", error);
}

// Rows are read in rowid order and later ones overwrite earlier ones, so if an audience has
// several rows the one with the highest rowid wins. Dropping the ORDER BY would leave that choice
// open.
std::optional<std::map<int32_t, APMFilterResult>> APMDatabase::allFilterResults(NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM audience_filter_values ORDER BY rowid", {}, error);
    if (!rows) return std::nullopt;
    std::map<int32_t, APMFilterResult> out;
    for (const auto& row : *rows) {
        if (auto result = resultFromRow(row, nullptr)) {
            // The key can be read from the result beside std::move because that is only a cast;
            // the contents move inside insert_or_assign.
            out.insert_or_assign(result->audienceID(), std::move(*result));
        }
    }
    return out;
}

std::optional<APMFilterResult> APMDatabase::filterResultForAudienceID(int32_t audienceID,
                                                                      NSError* error) {
    auto rows =
        store_->recordsForQuery("SELECT rowid, * FROM audience_filter_values WHERE audience_id = ?",
                                Array{Value(audienceID)}, error);
    // No stored row also returns nullopt, but without setting the error here, so callers tell "not
    // found" from "failed" by looking at the error.
    if (!rows || rows->empty()) return std::nullopt;
    return resultFromRow(rows->front(), error);
}

bool APMDatabase::updateFilterResults(const std::vector<APMFilterResult>& results, NSError* error) {
    if (results.empty()) {
        APMDatabaseFail(error, 1, "Received empty filter results to update");
        return false;
    }
    for (const auto& result : results) {
        // Current results are required, previous ones are optional. As in updateFilters, entries
        // before a rejected one have already been written.
        if (!result.currentResults() || result.currentResults()->empty()) {
            APMDatabaseFail(error, 3,
                            "Received filter result with empty data for getting dictionary "
                            "representation");
            return false;
        }
        Dictionary record{{"audience_id", result.audienceID()},
                          {"current_results", Value(*result.currentResults())}};
        const auto& previous = result.previousResults();
        // Absent and empty previous results are both stored as an empty Value, and the column is
        // always part of the record, so a reader need not handle two forms of "nothing".
        record.set("previous_results", previous && !previous->empty() ? Value(*previous) : Value());
        if (!store_->upsertRecord(record, "audience_filter_values", error)) return false;
    }
    return true;
}

bool APMDatabase::deleteFilterResults(const std::vector<APMFilterResult>& results, NSError* error) {
    if (results.empty()) {
        APMDatabaseFail(error, 1, "Received empty filter results to delete");
        return false;
    }
    // The set removes repeated audiences and sorts them: results for audiences 5, 2 and 5 become
    // "audience_id IN (2,5)". Only the audience decides what is deleted; the bytes in the passed
    // results are ignored.
    std::set<int32_t> audiences;
    for (const auto& result : results) audiences.insert(result.audienceID());
    std::string ids;
    for (int32_t id : audiences) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return store_
        ->deleteRecords("audience_filter_values", "audience_id IN (" + ids + ")", {}, error)
        .has_value();
}
