/*
 * Stores experiment snapshots as protobuf bytes in three SQLite tables keyed by SDK name, with the
 * time and the manual flag in columns of their own. A snapshot enters as a pending row; activating
 * it writes its launched and activated parts to their tables and then deletes the pending row. The
 * methods that issue several statements open no transaction themselves, so a caller that needs
 * them to succeed or fail together runs them inside performTransaction. All work goes through
 * sqliteStore_, which is null after a failed open or reset; the methods that use it then answer
 * failure.
 */
#include "services/experiments/APMEDatabase.h"

#include "platform/dispatch/Clock.h"
#include "services/experiments/APMEManager.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMonitor.h"
#include "services/util/ZVUTimeRules.h"

namespace {

constexpr long kFetchLimit = 100000;
constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";

Value describe(const NSError& error) {
    return Value(error.localizedDescription());
}

void setError(NSError* error, long long code, const std::string& description) {
    if (error) *error = apm_errorWithCode(code, description, "");
}

// Null means the bytes are missing or do not decode, and the callers then delete the row. The
// columns are applied after decoding, so where they hold a value they win over what the message
// gave.
std::shared_ptr<APMESnapshot> snapshotFromRecord(const Dictionary& record) {
    const Data* bytes = record[kSnapshotColumn].asData();
    if (!bytes) return nullptr;
    auto message = APMPBSnapshot::initWithBuffer(*bytes);
    if (!message) return nullptr;
    auto snapshot = APMESnapshot::initWithProtobuf(message.get());
    if (!snapshot) return nullptr;
    if (auto timestamp = record[kTimestampColumn].asDouble()) snapshot->setTimestamp(*timestamp);
    const Value& manual = record[kManuallyActivatedColumn];
    // Activated and launched rows are written without this flag; a null column leaves the
    // snapshot's flag as decoding set it.
    if (manual.isNumber() || manual.isBool()) {
        snapshot->setManuallyActivated(manual.asInt().value_or(0) != 0);
    }
    return snapshot;
}

}  // namespace

// Starts from a snapshot with no experiments, so a pending snapshot with nothing to activate still
// yields an empty activated one. With experiment IDs 5, 0 and 9, the flags of 5 and 9 are added to
// `activated`, and the experiment with ID 0 becomes the only one in `launched`.
APMESnapshotActivation APMESnapshotActivation::fromPendingSnapshot(const APMESnapshot& pending,
                                                                   double timestamp) {
    APMESnapshotActivation result;
    result.activated = APMESnapshot::initWithSDKName(
        Value(pending.SDKName()), std::vector<std::shared_ptr<APMEExperiment>>{});
    if (!result.activated) return result;
    result.activated->setTimestamp(timestamp);
    for (const auto& experiment : pending.experiments()) {
        if (experiment->experimentID() != 0) {
            result.activated->addFlags(experiment->flags(), experiment->experimentID());
        } else {
            // A further experiment with ID 0 replaces the one before it, so at most one is
            // launched.
            result.launched = APMESnapshot::initWithSDKName(
                Value(pending.SDKName()), std::vector<std::shared_ptr<APMEExperiment>>{experiment});
            if (result.launched) result.launched->setTimestamp(timestamp);
        }
    }
    return result;
}

std::string APMEDatabase::defaultPath() {
    return APMMeasurementDatabasePath(kAPMEDatabaseFileName);
}

std::unique_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::optional<std::string>& path,
                                                         int busyTimeoutMilliseconds) {
    if (!path || path->empty()) {
        APMEManager::monitor().logWithLevel(1, 810000,
                                            "Cannot initialize the database with invalid path");
        return nullptr;
    }
    std::unique_ptr<APMEDatabase> database(new APMEDatabase());
    // Set before the open below, which hands it to the store; reset() uses the same value when it
    // opens the file again.
    database->busyTimeoutMilliseconds_ = busyTimeoutMilliseconds;
    if (!database->initializeDatabaseResourcesWithContext("Init", *path)) return nullptr;
    return database;
}

// Opens the store, then tries the tables at most twice. Whenever this answers false sqliteStore_
// is null, which is what the other methods test before they touch the database.
bool APMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
    NSError error;
    sqliteStore_ =
        APMSqliteStore::initWithDatabasePath(databasePath, &error, busyTimeoutMilliseconds_);
    if (!sqliteStore_) {
        APMEManager::monitor().logWithLevel(1, 810001, "Failed to open database (" + context + ")",
                                            describe(error));
        return false;
    }
    // Only a damaged file is given up, and then kept aside: a lock, a full
    // disk or a read-only file leaves it as it is, for a later start.
    for (int attempt = 0; !ensureAllTables(); ++attempt) {
        APMEManager::monitor().logWithLevel(
            1, 810002, "Failed to create or validate required database tables (" + context + ")");
        const bool damaged = sqliteStore_->lastFailureIsDamage();
        // A damaged file at attempt 0 is set aside and the path opened again; at attempt 1 any
        // failure ends here, so the loop cannot go on forever. A failure that is not damage ends
        // here at once, before the file is moved.
        if (attempt > 0 || !damaged ||
            !sqliteStore_->setAsideDamagedDatabase("tables of " + databasePath)) {
            sqliteStore_->closeDatabase();
            sqliteStore_.reset();
            return false;
        }
        NSError reopenError;
        sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, &reopenError,
                                                            busyTimeoutMilliseconds_);
        if (!sqliteStore_) return false;
    }
    return true;
}

bool APMEDatabase::ensureAllTables() {
    if (!sqliteStore_) return false;
    // The primary key holds each table to one row per SDK name. Only the manual flag may be null,
    // because activated and launched rows are stored without it.
    const APMColumnInfo columns = {{kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
                                   {kSnapshotColumn, "BLOB NOT NULL"},
                                   {kTimestampColumn, "REAL NOT NULL"},
                                   {kManuallyActivatedColumn, "INTEGER"}};
    for (const char* table :
         {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable}) {
        NSError error;
        // The uptime and boot of the time (ZVUStoredStamp), added to older files.
        const APMColumnInfo stamp = APMSqliteStore::withStampColumns({}, {kTimestampColumn});
        if (!sqliteStore_->ensureTable(table, columns, stamp, {}, &error)) {
            APMEManager::monitor().logWithLevel(1, 810004, "Failed to ensure table. Table, error",
                                                Value(table), describe(error));
            return false;
        }
    }
    return true;
}

// A failed delete is only logged, and the same path is opened again regardless. If that open fails
// the store stays null, and a further reset returns at once without trying again.
void APMEDatabase::reset() {
    if (!sqliteStore_) return;
    // Copied out first, because the store that supplies the path is destroyed before the path is
    // used again.
    const std::string path = sqliteStore_->databasePath();
    if (!sqliteStore_->closeAndDeleteDatabase()) {
        APMEManager::monitor().logWithLevel(4, 810005, "Failed to delete database data");
    }
    sqliteStore_.reset();
    if (!initializeDatabaseResourcesWithContext("Reset", path)) {
        APMEManager::monitor().logWithLevel(1, 810006, "Cannot re-initialize the database");
    }
}

bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
    if (!sqliteStore_) return false;
    NSError error;
    if (!sqliteStore_->performTransaction(&error, block)) {
        APMEManager::monitor().logWithLevel(1, 810007,
                                            "Transaction failed. " + error.localizedDescription());
        return false;
    }
    return true;
}

std::optional<std::vector<Dictionary>> APMEDatabase::allDataTypesFromTableWithName(
    const std::string& table, long limit, NSError* error) {
    if (!sqliteStore_) return std::nullopt;
    // `*` leaves out SQLite's implicit rowid, so it is named here; fetchAll needs it to delete a
    // bad row.
    return sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(limit), {},
        error);
}

// An empty table answers an empty list; nullopt is kept for a query that failed. Snapshots come in
// rowid order.
std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAll(const std::string& table,
                                                              NSError* error) {
    auto records = allDataTypesFromTableWithName(table, kFetchLimit, error);
    if (!records) return std::nullopt;
    Snapshots snapshots;
    for (const auto& record : *records) {
        auto snapshot = snapshotFromRecord(record);
        if (!snapshot) {
            // One bad row is set aside, never a reason to lose the others.
            APMEManager::monitor().logWithLevel(2, 810010,
                                                "Undecodable snapshot row deleted. Table, SDK name",
                                                Value(table), record[kSDKNameColumn]);
            // The result is ignored: if the delete fails, the row is met again at the next fetch,
            // and the good rows are still returned now.
            sqliteStore_->deleteRecord(table, "rowid", record["rowid"]);
            continue;
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllActivatedSnapshots(NSError* error) {
    return fetchAll(kAPMEActivatedSnapshotTable, error);
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllPendingSnapshots(NSError* error) {
    return fetchAll(kAPMEPendingSnapshotTable, error);
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllLaunchedSnapshots(NSError* error) {
    return fetchAll(kAPMELaunchedSnapshotTable, error);
}

// The row's key is the name inside the message, or an empty string when it has none, since the
// column may not be null. A message that yields no bytes answers false without filling `error`.
bool APMEDatabase::upsertSnapshot(const APMPBSnapshot& snapshot, const std::string& table,
                                  double timestamp, const std::optional<Value>& manuallyActivated,
                                  NSError* error) {
    if (!sqliteStore_) return false;
    auto bytes = snapshot.protoBuffer();
    if (!bytes) return false;
    Dictionary record;
    record.set(kSDKNameColumn,
               Value(APMPBGetString(&snapshot, kAPMPBSnapshotSDKName).value_or("")));
    // Stores the time together with its stamp columns, by which deleteStaleActivatedSnapshots
    // later judges the row's age.
    APMSqliteStore::setStamp(record, kTimestampColumn, ZVUStoredStamp::of(timestamp));
    record.set(kSnapshotColumn, Value(*bytes));
    if (manuallyActivated) record.set(kManuallyActivatedColumn, *manuallyActivated);
    return sqliteStore_->upsertRecord(record, table, error);
}

// Stops at the first failure, and the rows stored before it remain unless the caller's transaction
// is rolled back. A null entry counts as a failure but leaves `error` unfilled.
bool APMEDatabase::upsertPendingExperimentSnapshots(const Snapshots& snapshots, NSError* error) {
    for (const auto& snapshot : snapshots) {
        if (!snapshot) return false;
        if (!upsertSnapshot(*snapshot->proto(), kAPMEPendingSnapshotTable, snapshot->timestamp(),
                            Value(snapshot->manuallyActivated()), error)) {
            return false;
        }
    }
    return true;
}

// The pending row goes last, once both parts are written, so a failed write returns while the
// snapshot is still pending and can be tried again.
bool APMEDatabase::writeActivation(const std::string& SDKName, const APMESnapshot& pending,
                                   double timestamp, NSError* error) {
    auto activation = APMESnapshotActivation::fromPendingSnapshot(pending, timestamp);
    if (!activation.activated) return false;
    // Without a launched experiment, a launched row from an earlier activation stays as it is.
    if (activation.launched &&
        !upsertSnapshot(*activation.launched->proto(), kAPMELaunchedSnapshotTable, timestamp,
                        std::nullopt, error)) {
        return false;
    }
    // Written also when empty: the manager puts an empty snapshot in force
    // then, and the next start must load the same.
    if (!upsertSnapshot(*activation.activated->proto(), kAPMEActivatedSnapshotTable, timestamp,
                        std::nullopt, error)) {
        return false;
    }
    // The time bound spares a newer pending snapshot: activating at 100 deletes a row stamped 90
    // or 100 but keeps one stamped 120. Equality must match, because automatic activation passes
    // the snapshot's own time.
    return sqliteStore_
        ->deleteRecords(kAPMEPendingSnapshotTable,
                        std::string(kSDKNameColumn) + " = ? AND " + kTimestampColumn + " <= ?",
                        Array{Value(SDKName), Value(timestamp)}, error)
        .has_value();
}

// Both parts are stamped with the caller's `timestamp`, not the snapshot's own, and that time also
// decides which pending row is deleted.
bool APMEDatabase::activateSnapshot(const std::shared_ptr<APMESnapshot>& snapshot, double timestamp,
                                    NSError* error) {
    if (!snapshot) {
        setError(error, 1, "Received nil pending snapshot");
        return false;
    }
    if (!sqliteStore_) return false;
    return writeActivation(snapshot->SDKName(), *snapshot, timestamp, error);
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(NSError* error) {
    if (!sqliteStore_) return false;
    // NOT applies to the whole comparison, so a false flag is selected and a true one is not. A
    // null flag makes the condition null and is not selected either;
    // upsertPendingExperimentSnapshots writes a flag into each row it stores.
    auto records = sqliteStore_->recordsForQuery(
        std::string("SELECT rowid,* FROM ") + kAPMEPendingSnapshotTable + " WHERE NOT " +
            kManuallyActivatedColumn + " = ? ORDER BY rowid",
        Array{Value(true)}, error);
    if (!records) return false;
    for (const auto& record : *records) {
        auto snapshot = snapshotFromRecord(record);
        if (!snapshot) {
            // Set aside, never a reason to leave the rows behind it pending.
            APMEManager::monitor().logWithLevel(
                2, 810010, "Undecodable snapshot row deleted. Table, SDK name",
                Value(kAPMEPendingSnapshotTable), record[kSDKNameColumn]);
            // Unlike in fetchAll, a failed delete ends the call with false, so a surrounding
            // transaction whose block passes that on is not committed.
            if (!sqliteStore_->deleteRecord(kAPMEPendingSnapshotTable, "rowid", record["rowid"],
                                            error)) {
                return false;
            }
            continue;
        }
        if (!writeActivation(snapshot->SDKName(), *snapshot, snapshot->timestamp(), error)) {
            return false;
        }
        // writeActivation deletes by the name inside the decoded snapshot, this by the row's own
        // key. A row whose key differs from that name would otherwise stay pending and be
        // activated again on the next call.
        if (!sqliteStore_->deleteRecord(kAPMEPendingSnapshotTable, kSDKNameColumn,
                                        record[kSDKNameColumn], error)) {
            return false;
        }
    }
    return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(NSError* error) {
    if (!sqliteStore_) return false;
    // Stale: as old as the limit by its stamp (within one boot, on uptime, so
    // no step of the clock ages it), or of unknown age (stored in another
    // boot under a clock that was ahead).
    const auto fresh = ZVUStoredStamp::sqlIsFresh(kTimestampColumn, kAPMEStaleSnapshotAge);
    // Finding nothing stale is a success: only a missing count, not a count of 0, answers false.
    return sqliteStore_
        ->deleteRecords(kAPMEActivatedSnapshotTable, "NOT " + fresh.condition,
                        APMSqliteStore::withParameters({}, fresh), error)
        .has_value();
}

bool APMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table,
                                              NSError* error) {
    if (!sqliteStore_) return false;
    return sqliteStore_->deleteRecord(table, kSDKNameColumn, Value(SDKName), error);
}

// An empty name is refused here, while the pending and launched deletes below pass it on and so
// can match a row stored under an empty name.
bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, NSError* error) {
    if (SDKName.empty()) {
        setError(error, 1, "Received empty SDK Name");
        return false;
    }
    return deleteExperimentsOfSDKName(SDKName, kAPMEActivatedSnapshotTable, error);
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, NSError* error) {
    return deleteExperimentsOfSDKName(SDKName, kAPMEPendingSnapshotTable, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, NSError* error) {
    return deleteExperimentsOfSDKName(SDKName, kAPMELaunchedSnapshotTable, error);
}

// With the limit at 100, a table holding 130 unregistered rows loses its 30 oldest, and one
// holding 80 loses none. If a later table fails the answer is nullopt, although rows of the
// earlier tables have already been deleted.
std::optional<long long> APMEDatabase::deleteSnapshotsOfUnregisteredSDKNames(
    const std::set<std::string>& registered, NSError* error) {
    if (!sqliteStore_) return std::nullopt;
    std::string placeholders;
    Array names;
    for (const auto& name : registered) {
        placeholders += placeholders.empty() ? "?" : ", ?";
        names.push_back(Value(name));
    }
    // For two registered names this reads `NOT IN (?, ?)`. With none it reads `NOT IN ()`, which
    // SQLite accepts and finds true for each row, so all names then count as unregistered.
    const std::string unregistered = std::string(kSDKNameColumn) + " NOT IN (" + placeholders + ")";
    // The condition appears twice in the statement, outside and inside the subquery, so the names
    // are bound twice: a, b becomes a, b, a, b.
    Array parameters = names;
    parameters.insert(parameters.end(), names.begin(), names.end());
    long long deleted = 0;
    for (const char* table :
         {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable}) {
        // The subquery picks the rows to keep, newest first by time; on equal times the higher
        // rowid counts as newer, which makes the choice definite.
        const auto count = sqliteStore_->deleteRecords(
            table,
            unregistered + " AND rowid NOT IN (SELECT rowid FROM " + table + " WHERE " +
                unregistered + " ORDER BY " + kTimestampColumn + " DESC, rowid DESC LIMIT " +
                std::to_string(kAPMEMaxUnregisteredSnapshotRows) + ")",
            parameters, error);
        if (!count) return std::nullopt;
        deleted += *count;
    }
    return deleted;
}
