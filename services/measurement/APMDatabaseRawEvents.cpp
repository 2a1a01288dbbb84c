/*
 * Keeps raw measurement events and their bundle metadata in two SQLite tables joined by a metadata
 * fingerprint, so many events can share one metadata row. The writing path stores the metadata if
 * it is new, then the event under the same fingerprint. The reading path takes the fingerprint of
 * the oldest event, loads the metadata for it and decodes a batch of its events. Deleting by row
 * id or by count leaves metadata rows behind until the unused ones are cleared, while deleting by
 * age clears them itself. Failures come back as false, null or nullopt, so an empty optional must
 * not be read as "no" or "zero".
 */
#include <cmath>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDatabaseInternal.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMExtensions.h"

namespace {

constexpr int64_t kMaxMetadataRows = 100000;
// Bounds one read by fingerprint; rawEventsAfterRowID has no such limit.
constexpr int64_t kRawEventsPerRead = 1000;

// Runs a query that yields a single 0 or 1. nullopt means no number was obtained, which callers
// must keep apart from false; a number that does not read as an integer counts as false.
std::optional<bool> boolQuery(APMSqliteStore& store, const std::string& sql, const Array& params,
                              NSError* error) {
    auto number = store.numberForQuery(sql, params, error);
    if (!number) return std::nullopt;
    return number->asInt().value_or(0) != 0;
}

}  // namespace

// Hashes the serialized bytes, so two bundles share a fingerprint when they serialize alike.
// insertIfNotExistsRawEventMetadata applies the same hash to the same bytes; changing one without
// the other would leave events pointing at metadata that cannot be found. A bundle that does not
// serialize is hashed as empty data here but refused there.
int64_t APMDatabase::metadataFingerprint(const APMPBMeasurementBundle& metadata) {
    return apm_64LSBMD5(metadata.protoBuffer().value_or(Data{}));
}

// Looks the fingerprint up before writing. The key is derived from the content, so a row already
// under it needs no update and counts as success.
bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                                    NSError* error) {
    auto bytes = metadata.protoBuffer();
    if (!bytes || bytes->empty()) {
        APMDatabaseFail(error, 3,
                        "Received empty measurement bundle metadata for getting dictionary "
                        "representation");
        return false;
    }
    const Value fingerprint(static_cast<long long>(apm_64LSBMD5(*bytes)));
    auto existing =
        store_->rowCount("raw_events_metadata", "metadata_fingerprint", fingerprint, error);
    // A failed count is not a count of zero: going on to write here would hide the database error.
    if (!existing) return false;
    if (*existing > 0) return true;
    return upsertDataType(Dictionary{{"metadata_fingerprint", fingerprint}, {"metadata", *bytes}},
                          "raw_events_metadata", "metadata_fingerprint", fingerprint,
                          kMaxMetadataRows, error);
}

std::shared_ptr<APMPBMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM raw_events_metadata WHERE metadata_fingerprint = ?",
        Array{Value(static_cast<long long>(fingerprint))}, error);
    // A failed query returns without the bad-row mark, which lets a caller tell a database fault
    // from a row that will never decode.
    if (!rows) return nullptr;
    // A row missing or not decoding is no database fault: marked so that its
    // events are set aside rather than waited for.
    auto badRow = [error](const std::string& description) {
        APMDatabaseFail(error, 3, description);
        if (error) error->userInfo.set(kAPMBadRowKey, true);
        return nullptr;
    };
    if (rows->empty()) return badRow("Received empty dictionary for getting measurement bundle");
    const Data* bytes = rows->front()["metadata"].asData();
    if (!bytes || bytes->empty())
        return badRow("Event metadata should not be empty for getting measurement bundle");
    auto bundle = APMPBMeasurementBundle::initWithBuffer(*bytes);
    if (!bundle) return badRow("Event metadata does not decode");
    return bundle;
}

// Removes metadata whose fingerprint no raw event carries; with no events left, that is all of it.
// Metadata stored ahead of its first event counts as unused too, so running this between the two
// inserts would drop it. In SQL, NOT IN matches nothing once the subquery returns a NULL, so the
// cleanup relies on events having a fingerprint, as insertRawEvent gives them. Deleting zero rows
// is still success.
bool APMDatabase::deleteUnusedRawEventsMetadata(NSError* error) {
    return store_
        ->deleteRecords("raw_events_metadata",
                        "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM "
                        "raw_events)",
                        {}, error)
        .has_value();
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint,
                                                                NSError* error) {
    return store_
        ->deleteRecords("raw_events_metadata", "metadata_fingerprint = ?",
                        Array{Value(static_cast<long long>(fingerprint))}, error)
        .has_value();
}

// Writes the event with the fingerprint it is given and does not check that a metadata row exists
// for it; the caller stores the metadata first.
bool APMDatabase::insertRawEvent(const APMEvent& event, int64_t metadataFingerprint,
                                 bool isRealtime, NSError* error) {
    auto bytes = event.encodedProtoEvent(false);  // the name has a column of its own
    if (!bytes) {
        APMDatabaseFail(error, 1, "Received empty event for inserting in the database");
        return false;
    }
    Dictionary record{{"name", event.name()},
                      {"metadata_fingerprint", static_cast<long long>(metadataFingerprint)},
                      {"data", Value(std::move(*bytes))},
                      {"is_realtime", isRealtime ? 1 : 0}};
    // Adds the time to the record under "timestamp", the name that the MAX query, the age
    // condition and stampOf use later.
    APMSqliteStore::setStamp(record, "timestamp", ZVUStoredStamp::of(event.timestamp()));
    return store_->upsertRecord(record, "raw_events", error);
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(NSError* error) {
    // EXISTS stops at the first row found, so the cost does not grow with the table; NOT turns the
    // answer into 1 for empty.
    return boolQuery(*store_, "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(NSError* error) {
    // Over an empty table MAX yields SQL NULL rather than a time.
    auto number = store_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
    if (!number) return std::nullopt;
    return number->asDouble();
}

std::optional<bool> APMDatabase::containsRealtimeRawEvents(NSError* error) {
    return boolQuery(*store_,
                     "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                     error);
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                         NSError* error) {
    return boolQuery(
        *store_, "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
        Array{Value(static_cast<long long>(fingerprint))}, error);
}

// Picks the fingerprint of the oldest stored event. SQLite takes a bare column beside MIN from the
// row that holds the minimum: with row 4 under fingerprint 70 and row 5 under 80, the answer is
// 70. Other SQL engines do not promise this.
std::optional<int64_t> APMDatabase::nextMetadataFingerprintToProcess(NSError* error) {
    auto rows = store_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events",
                                        {}, error);
    if (!rows) return std::nullopt;
    // An aggregate without GROUP BY returns one row even for an empty table, with NULL in its
    // columns, so an empty table passes this check.
    if (rows->size() != 1) {
        APMDatabaseFail(error, 2, "Only one event metadata should be processed");
        return std::nullopt;
    }
    return rows->front()["metadata_fingerprint"].asInt();
}

// Rebuilds an event from a raw_events row. Queries feeding it select rowid by name, because *
// leaves SQLite's implicit rowid out. The row id, data and fingerprint are required; a name or
// timestamp that cannot be read falls back to "" or 0.
std::optional<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const Dictionary& row,
                                                                       NSError* error) {
    if (row.empty()) {
        APMDatabaseFail(error, 1, "Received empty dictionary for getting raw event data");
        return std::nullopt;
    }
    struct Required {
        const char* column;
        const char* message;
    } required[] = {
        {"rowid", "Unable to find row ID in the database dictionary"},
        {"data", "Unable to find event data in the database dictionary"},
        {"metadata_fingerprint", "Unable to find event metadata in the database dictionary"}};
    for (const auto& r : required) {
        if (row[r.column].isNull()) {
            APMDatabaseFail(error, 1, r.message);
            return std::nullopt;
        }
    }
    // Data of another type than bytes ends as a null proto too, and so gets the same error as
    // bytes that do not parse.
    auto proto = row["data"].asData() ? APMPBEvent::initWithBuffer(*row["data"].asData()) : nullptr;
    if (!proto) {
        APMDatabaseFail(error, 3, "Failed to parse event from data");
        return std::nullopt;
    }
    // The stored value is in milliseconds and the event takes seconds: 1500 becomes 1.5. An absent
    // field gives 0.
    const double previous = APMPBHasField(proto.get(), 3)
                                ? static_cast<double>(APMPBGetInt64(proto.get(), 3)) / 1000.0
                                : 0.0;
    std::optional<std::string> origin;
    APMRawParameters parameters;
    auto params = APMPBGetArray(proto.get(), 0, APMPBEventParam::classObject());
    for (const auto& object : params.value_or(std::vector<APMPBObject>{})) {
        const APMPBMessage* param = object.message().get();
        // The origin travels among the parameters as "_o" but is an argument of its own when the
        // event is built, so it is taken out here and does not reach the parameters.
        if (param && APMPBGetString(param, 0) == "_o") {
            origin = APMPBGetString(param, 1);
            if (!origin) {
                APMDatabaseFail(
                    error, 2,
                    "Cannot create an event from database. Origin parameter is not a string");
                return std::nullopt;
            }
            continue;
        }
        auto converted = parametersFromEventParam(param, false);
        if (!converted) {
            APMDatabaseFail(error, 2, "Failed to parse event params from data");
            return std::nullopt;
        }
        // A name that occurs twice keeps its last value.
        for (auto& [name, value] : *converted) parameters.insert_or_assign(name, std::move(value));
    }
    if (!origin) {
        APMDatabaseFail(error, 2, "Cannot create an event from database. Missing origin parameter");
        return std::nullopt;
    }
    auto event =
        APMEvent::initWithOrigin(*origin, false, row["name"].asString().value_or(""),
                                 row["timestamp"].asDouble().value_or(0), previous, parameters);
    auto data = APMRawEventData::initWithRawEvent(event, row["rowid"].asInt().value_or(-1),
                                                  row["metadata_fingerprint"].asInt().value_or(0));
    if (!data) {
        APMDatabaseFail(error, 2, "Failed to initialize raw event data from dictionary");
        return data;
    }
    // The event was built from the timestamp as a plain double; the stamp stored with the row is
    // handed over separately.
    data->setStamp(APMSqliteStore::stampOf(row, "timestamp"));
    return data;
}

// Returns up to 1000 events, lowest row ids first. There is no starting position, so of 2500
// events a repeated call yields the same first 1000 until they are deleted.
std::optional<std::vector<APMRawEventData>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, NSError* error, const APMSqliteStore::RecordFilter& filter) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        Array{Value(static_cast<long long>(fingerprint)),
              Value(static_cast<long long>(kRawEventsPerRead))},
        error, filter);
    if (!rows) return std::nullopt;
    std::vector<APMRawEventData> events;
    for (const auto& row : *rows) {
        // Decoding is not given the error, so one bad row is skipped without making the read look
        // failed.
        if (auto data = rawEventDataFromDictionary(row)) events.push_back(std::move(*data));
    }
    // Rows that exist but all fail to decode give nullopt, with no decoding error reported; an
    // empty vector is kept for a fingerprint without events.
    if (!rows->empty() && events.empty()) return std::nullopt;
    return events;
}

// The bound is exclusive: after 42, reading starts at 43. Unlike the read by fingerprint, rows
// that all fail to decode give an empty vector here.
std::optional<std::vector<APMRawEventData>> APMDatabase::rawEventsAfterRowID(int64_t rowID,
                                                                             NSError* error) {
    auto rows = store_->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE rowid > ? ORDER BY rowid ASC",
        Array{Value(static_cast<long long>(rowID))}, error);
    if (!rows) return std::nullopt;
    std::vector<APMRawEventData> events;
    events.reserve(rows->size());
    for (const auto& row : *rows) {
        if (auto data = rawEventDataFromDictionary(row)) events.push_back(std::move(*data));
    }
    return events;
}

// Gives 0 for an empty table. A local error is used because an absent number alone does not tell a
// failed query from a table without rows, and the caller may have passed no error to inspect.
std::optional<int64_t> APMDatabase::latestRawEventRowID(NSError* error) {
    NSError failure;
    auto number = store_->numberForQuery("SELECT max(rowid) FROM raw_events", {}, &failure);
    if (!failure.domain.empty()) {
        if (error) *error = failure;
        return std::nullopt;
    }
    return number ? number->asInt().value_or(0) : 0;
}

// The bound is inclusive, the counterpart of rawEventsAfterRowID: 42 deletes up to row 42 and
// leaves 43 onward. Metadata is not touched.
bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, NSError* error) {
    return store_
        ->deleteRecords("raw_events", "rowid <= ?", Array{Value(static_cast<long long>(rowID))},
                        error)
        .has_value();
}

// Keeps the newest maxEventsStored - 1 events, so one more insert brings the table exactly to the
// limit: with 100, the newest 99 stay. A limit of 1 deletes everything, and so does 0, because
// SQLite treats a negative OFFSET as zero. LIMIT -1 means no limit and is there because SQLite
// accepts OFFSET only after a LIMIT. Returns the number deleted.
std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(int64_t maxEventsStored,
                                                                     NSError* error) {
    return store_->deleteRecords(
        "raw_events",
        "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        Array{Value(static_cast<long long>(maxEventsStored - 1))}, error);
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, double now, NSError* error,
                                                          int64_t* count) {
    if (maxAge < 0) {
        APMDatabaseFail(error, 1, "Cannot delete stale raw events given negative time period");
        return false;
    }
    // The condition and its parameters come from the same object and must be passed on together.
    const auto stale = ZVUStoredStamp::sqlOlderThan("timestamp", maxAge, ZVUStoredStamp::of(now));
    auto deleted = store_->deleteRecords("raw_events", stale.condition,
                                         APMSqliteStore::withParameters({}, stale), error);
    if (!deleted) return false;
    if (count) *count = *deleted;
    // Only a deletion can have orphaned metadata, so the cleanup is skipped otherwise. If it fails
    // the result is false, although the events are already gone and count is set.
    if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
    return true;
}
