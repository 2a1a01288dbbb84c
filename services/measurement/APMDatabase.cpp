/*
 * Opens the measurement database, brings its tables up to date, recovers from a damaged file, and
 * keeps the metadata row, the stored configuration and the keys used to spot duplicates. Opening
 * goes in order: the store, then each table from the column lists below, then row 1 of
 * app_metadata. Bundle times, daily counters and the remote configuration share that row; each
 * update writes its own columns and fails when the row is missing, so initialisation has to come
 * first. A transaction that finds damage replaces store_ and leaves flags that tell the caller
 * whether to repeat the work.
 */
#include "services/measurement/APMDatabase.h"

#include <filesystem>
#include <map>

#include "services/measurement/APMDatabaseInternal.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMonitor.h"
#include "services/util/ZVURequestPolicy.h"

namespace {

// Each list is built on the first call for its name column. Elements of a std::map do not move
// when others are added, so a returned reference stays valid. The map is filled without a lock;
// the calls come from the static initializer in elementaryColumns, which C++ runs once.
const APMColumnInfo& filterColumns(const char* nameColumn) {
    static std::map<std::string, APMColumnInfo> lists;
    auto& list = lists[nameColumn];
    if (list.empty()) {
        // The last entry is a table constraint written as if it were a column. SQLite accepts
        // constraints only after the column definitions, so new columns go before it. The key is
        // the pair: filter 3 of audience 1 and filter 3 of audience 2 are separate rows.
        list = {{"audience_id", "INTEGER NOT NULL"},
                {"filter_id", "INTEGER NOT NULL"},
                {nameColumn, "TEXT NOT NULL"},
                {"data", "BLOB NOT NULL"},
                {"PRIMARY KEY", "(audience_id, filter_id)"}};
    }
    return list;
}

// The columns a table has from the start. ensureAllTables walks this map and looks up the other
// two by table name, so a table named only in addOnColumns or modifiedColumns would never be
// created or changed.
const std::map<std::string, APMColumnInfo>& elementaryColumns() {
    static const std::map<std::string, APMColumnInfo> tables{
        {"app_metadata",
         {{"last_bundle_index", "INTEGER NOT NULL"},
          {"last_bundle_end_timestamp", "REAL NOT NULL"}}},
        {"raw_events_metadata",
         {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}}},
        {"raw_events",
         {{"name", "TEXT NOT NULL"},
          {"timestamp", "INTEGER NOT NULL"},
          {"metadata_fingerprint", "INTEGER NOT NULL"},
          {"data", "BLOB NOT NULL"}}},
        {"events",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"lifetime_count", "INTEGER NOT NULL"},
          {"current_bundle_count", "INTEGER NOT NULL"},
          {"last_fire_timestamp", "REAL NOT NULL"}}},
        {"user_attributes",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"set_timestamp", "REAL NOT NULL"},
          {"value", "BLOB NOT NULL"}}},
        {"queue", {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}}},
        {"event_filters", filterColumns("event_name")},
        {"property_filters", filterColumns("property_name")},
        {"audience_filter_values",
         {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"current_results", "BLOB"},
          {"previous_results", "BLOB"}}},
        {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}},
        {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}},
        {"conditional_properties",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"origin", "TEXT NOT NULL"},
          {"value", "BLOB NOT NULL"},
          {"creation_timestamp", "REAL NOT NULL"},
          {"active", "INTEGER NOT NULL"},
          {"trigger_timeout", "REAL NOT NULL"},
          {"triggered_timestamp", "REAL NOT NULL"},
          {"time_to_live", "REAL NOT NULL"},
          {"trigger_event_name", "TEXT"},
          {"timed_out_event", "BLOB"},
          {"triggered_event", "BLOB"},
          {"expired_event", "BLOB"}}},
        {"main_event_params",
         {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"children_to_process", "INTEGER NOT NULL"},
          {"main_event", "BLOB NOT NULL"}}},
    };
    return tables;
}

// None of these is NOT NULL, because SQLite refuses to add such a column to an existing table
// without a non-null default. Code that reads them has to accept NULL, as queryAppMetadata and
// dailyCounts do by falling back to 0.
const std::map<std::string, APMColumnInfo>& addOnColumns() {
    static const std::map<std::string, APMColumnInfo> tables{
        {"app_metadata",
         {{"last_bundle_start_timestamp", "REAL"},
          {"day", "INTEGER"},
          {"daily_conversions_count", "INTEGER"},
          {"daily_events_count", "INTEGER"},
          {"daily_public_events_count", "INTEGER"},
          {"daily_error_events_count", "INTEGER"},
          {"remote_config_data", "BLOB"},
          {"remote_config_timestamp", "REAL"},
          {"daily_real_time_conversion_events_count", "INTEGER"}}},
        {"events",
         {{"last_bundled_timestamp", "REAL"},
          {"last_sampled_complex_event_id", "INTEGER"},
          {"last_sampling_rate", "INTEGER"},
          {"last_exempt_from_sampling", "INTEGER"},
          {"last_bundled_day", "INTEGER"},
          {"current_session_count", "INTEGER"}}},
        // Beside each time a clean-up or an expiry judges, the uptime and
        // boot of its moment (ZVUStoredStamp); NULL in rows stored before.
        {"queue",
         APMSqliteStore::withStampColumns({{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
                                          {"bundle_end_timestamp"})},
        {"raw_events",
         APMSqliteStore::withStampColumns({{"is_realtime", "INTEGER"}}, {"timestamp"})},
        {"conditional_properties",
         APMSqliteStore::withStampColumns({}, {"creation_timestamp", "triggered_timestamp"})},
        {"user_attributes", {{"origin", "TEXT"}}},
        {"event_filters", {{"session_scoped", "INTEGER"}}},
        {"property_filters", {{"session_scoped", "INTEGER"}}},
    };
    return tables;
}

// Columns whose declared type changes, by table and then column. The elementary list still
// declares raw_events.timestamp as INTEGER; the type given here is the one ensureTable is asked to
// move it to.
const std::map<std::string, std::map<std::string, std::string>>& modifiedColumns() {
    static const std::map<std::string, std::map<std::string, std::string>> tables{
        {"raw_events", {{"timestamp", "REAL NOT NULL"}}}};
    return tables;
}

}  // namespace

std::unique_ptr<APMDatabase> APMDatabase::initWithDatabaseName(
    const std::string& name, std::shared_ptr<APMPersistedConfig> persistedConfig, NSError* error,
    int busyTimeoutMilliseconds) {
    if (name.empty()) {
        APMDatabaseFail(error, 1, "Received empty database name in init");
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it. The timeout is set before
    // the next call because initializeDatabaseResources hands it to the store it opens.
    std::unique_ptr<APMDatabase> database(new APMDatabase());
    database->busyTimeoutMilliseconds_ = busyTimeoutMilliseconds;
    if (!database->initializeDatabaseResources("Init", APMMeasurementDatabasePath(name), error)) {
        return nullptr;
    }
    // Attached only after success; the steps above do not use it.
    database->persistedConfig_ = std::move(persistedConfig);
    return database;
}

bool APMDatabase::reset(NSError* error) {
    // A copy, not a reference: the store that supplied the path is replaced during
    // initializeDatabaseResources, which still needs the path.
    const std::string path = store_->databasePath();
    if (!store_->closeAndDeleteDatabase()) {
        APMDatabaseFail(error, 2, "Failed to delete database data");
        return false;
    }
    return initializeDatabaseResources("Reset", path, error);
}

bool APMDatabase::initializeDatabaseResources(const std::string& context, const std::string& path,
                                              NSError* error) {
    // Set when a damaged file was made anew: still reported to the caller.
    NSError openError;
    // A second round only after a damaged file was set aside.
    for (int attempt = 0; attempt < 2; ++attempt) {
        NSError attemptError;
        auto store =
            APMSqliteStore::initWithDatabasePath(path, &attemptError, busyTimeoutMilliseconds_);
        if (!store) {
            if (error) *error = attemptError;
            return false;
        }
        // A store can come back together with an error, which is remembered here so that the
        // caller hears of it even though the opening goes on.
        if (!attemptError.domain.empty()) openError = attemptError;
        store_ = std::move(store);
        NSError tablesError;
        // The only way on to the metadata step. A failure in the second round returns below, so
        // the loop never runs out with unfinished tables.
        if (ensureAllTables(&tablesError)) break;
        APMMonitor::shared().logWithLevel(
            1, 12002, "Failed to create or validate required database tables (" + context + ")");
        if (error) *error = tablesError;
        // Only damage in the first round earns another try. Any other failure closes the file and
        // leaves it in place, and a second failure ends the attempt, so a file that keeps failing
        // cannot loop.
        if (attempt > 0 || !store_->lastFailureIsDamage()) {
            store_->closeDatabase();
            return false;
        }
        if (!store_->setAsideDamagedDatabase(tablesError.localizedDescription())) {
            APMMonitor::shared().logWithLevel(
                4, 12003,
                "Failed to delete old database file after failed validation. Error (" + context +
                    ")",
                Value(tablesError.localizedDescription()));
            return false;
        }
        openError = tablesError;
    }
    // Needs store_ and the app_metadata table, as it runs a transaction of its own through
    // performTransaction.
    if (!initializeAppMetadata()) {
        APMMonitor::shared().logWithLevel(
            1, 12004, "Failed to initialize App Metadata table (" + context + ")");
        return false;
    }
    // On success this overwrites whatever the caller's error held. It is empty after an ordinary
    // opening, and after a recovery it carries the reason the old file was given up, so a true
    // result with an error set is a valid outcome.
    if (error) *error = openError;
    return true;
}

bool APMDatabase::ensureAllTables(NSError* failure) {
    // Gives the conditional below an lvalue of the same type as modify->second, so neither arm
    // copies a map.
    static const std::map<std::string, std::string> none;
    // Tables are visited in alphabetical order, the order of std::map, and the first failure stops
    // the walk. The next opening goes through all of them again.
    for (const auto& [table, elementary] : elementaryColumns()) {
        auto addOn = addOnColumns().find(table);
        auto modify = modifiedColumns().find(table);
        NSError error;
        if (!store_->ensureTable(
                table, elementary, addOn == addOnColumns().end() ? APMColumnInfo{} : addOn->second,
                modify == modifiedColumns().end() ? none : modify->second, &error)) {
            APMMonitor::shared().logWithLevel(1, 12047, "Failed to ensure table. Table, error",
                                              Value(table), Value(error.localizedDescription()));
            if (failure) *failure = error;
            return false;
        }
    }
    return true;
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
    NSError error;
    // Both flags describe the latest transaction only, so they are cleared before the block runs
    // and have to be read before another transaction starts.
    lastTransactionFault_ = ZVUSQLiteFault::None;
    madeAnewAfterDamage_ = false;
    if (!store_->performTransaction(&error, block)) {
        // Read before any recovery, because startAnewAfterDamage replaces store_ and the fault
        // recorded in the old store goes with it.
        lastTransactionFault_ = store_->lastFault();
        APMMonitor::shared().logWithLevel(1, 12056,
                                          "Transaction failed. " + error.localizedDescription());
        // The store's own performTransaction has returned by now, so store_ can be replaced. The
        // block's work is not repeated here, and a reference obtained earlier from store() no
        // longer refers to a live object after the replacement.
        if (lastTransactionFault_ == ZVUSQLiteFault::Damaged) startAnewAfterDamage();
        return false;
    }
    return true;
}

void APMDatabase::startAnewAfterDamage() {
    // Found by any statement, not only at the opening: the file is kept
    // aside and the store made anew.
    const std::string path = store_->databasePath();
    if (!store_->setAsideDamagedDatabase("found damaged by a transaction")) return;
    NSError error;
    // Assigned after the call returns, since initialisation runs a nested performTransaction that
    // resets both flags. After a recovery the fault therefore reads None while this flag is true,
    // which is why lastTransactionMayBeRetried tests both.
    madeAnewAfterDamage_ = initializeDatabaseResources("Damaged", path, &error);
    if (!madeAnewAfterDamage_)
        APMMonitor::shared().logWithLevel(1, 12058,
                                          "Failed to make the damaged database anew. Error",
                                          Value(error.localizedDescription()));
}

std::optional<APMAppMetadata> APMDatabase::queryAppMetadata(NSError* error) {
    auto rows = store_->recordsForQuery("SELECT rowid, * FROM app_metadata WHERE rowid = ?",
                                        Array{Value(1)}, error);
    // A failed query and an absent row both give nullopt; callers tell them apart by the error's
    // domain, as initializeAppMetadata does.
    if (!rows || rows->empty()) return std::nullopt;
    const Dictionary& row = rows->front();
    return APMAppMetadata(static_cast<int32_t>(row["last_bundle_index"].asInt().value_or(0)),
                          row["last_bundle_start_timestamp"].asDouble().value_or(0),
                          row["last_bundle_end_timestamp"].asDouble().value_or(0));
}

bool APMDatabase::upsertDataType(const Dictionary& record, const std::string& table,
                                 const std::string& column, const Value& value, int64_t tableLimit,
                                 NSError* error) {
    if (record.empty()) {
        APMDatabaseFail(error, 1, "Received empty data type to upsert");
        return false;
    }
    if (table.empty()) {
        APMDatabaseFail(error, 1, "Received empty table name for checking upsert");
        return false;
    }
    auto existing = store_->rowCount(table, column, value, error);
    if (!existing) return false;
    // The limit applies to new keys only. With a limit of 1000, a new key is accepted at 999 rows
    // and refused at 1000, while a key already stored can still be replaced in the full table.
    if (*existing == 0) {
        auto total = store_->rowCount(table, error);
        if (!total) return false;
        if (*total >= tableLimit) {
            APMDatabaseFail(error, 2, "Failed to insert data type. Table is full");
            return false;
        }
    }
    return store_->upsertRecord(record, table, error);
}

bool APMDatabase::initializeAppMetadata() {
    return performTransaction([&] {
        NSError error;
        auto metadata = queryAppMetadata(&error);
        // Without this check a failed read would look like an empty table and lead to an insert.
        if (!metadata && !error.domain.empty()) {
            APMMonitor::shared().logWithLevel(1, 12005, "Failed to query app metadata");
            return false;
        }
        if (metadata) return true;
        const Dictionary record{{"rowid", 1},
                                {"last_bundle_index", 0},
                                {"last_bundle_start_timestamp", 0.0},
                                {"last_bundle_end_timestamp", 0.0}};
        // The limit of 1 keeps the table to a single row: with 0 rows the insert passes, and with
        // any other row present it is refused. Columns not named in the record, such as day and
        // the counters, start as NULL.
        if (!upsertDataType(record, "app_metadata", "rowid", Value("1"), 1, &error)) {
            APMMonitor::shared().logWithLevel(1, 12006, "Unable to update the app metadata. Error",
                                              Value(error.localizedDescription()));
            return false;
        }
        return true;
    });
}

std::optional<APMDailyCounts> APMDatabase::dailyCounts(int32_t currentDay, NSError* error) {
    auto rows = store_->recordsForQuery("SELECT rowid, * FROM app_metadata WHERE rowid = ?",
                                        Array{Value(1)}, error);
    if (!rows || rows->empty()) return std::nullopt;
    const Dictionary& row = rows->front();
    auto count = [&](const char* column) {
        return static_cast<int32_t>(row[column].asInt().value_or(0));
    };
    // A newly created row has no day yet, so its counts are taken to belong to currentDay: with
    // currentDay 100 the result is day 100 and five zeros.
    return APMDailyCounts(row["day"].isNumber() ? count("day") : currentDay,
                          count("daily_conversions_count"), count("daily_events_count"),
                          count("daily_public_events_count"), count("daily_error_events_count"),
                          count("daily_real_time_conversion_events_count"));
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts& counts, NSError* error) {
    auto existing = store_->rowCount("app_metadata", "rowid", Value(1), error);
    if (!existing) return false;
    // An SQL UPDATE that matches no row still succeeds, so the missing row has to be detected
    // beforehand or the counts would be lost without an error.
    if (*existing == 0) {
        APMDatabaseFail(error, 2, "Failed to update record. Item doesn't exist");
        return false;
    }
    return store_->updateRecord(
        Dictionary{{"day", counts.day()},
                   {"daily_conversions_count", counts.conversionsCount()},
                   {"daily_events_count", counts.allEventsCount()},
                   {"daily_public_events_count", counts.publicEventsCount()},
                   {"daily_error_events_count", counts.errorEventsCount()},
                   {"daily_real_time_conversion_events_count", counts.realtimeCount()}},
        "app_metadata", "rowid", Value(1), error);
}

namespace {

// Shared by the bundle times and the remote configuration. It checks for row 1 first, for the same
// reason as updateDailyCounts, and leaves columns absent from the record as they are.
bool updateMetadataRow(APMSqliteStore& store, const Dictionary& record, NSError* error) {
    auto existing = store.rowCount("app_metadata", "rowid", Value(1), error);
    if (!existing) return false;
    if (*existing == 0) {
        if (error) *error = apm_errorWithCode(2, "Failed to update record. Item doesn't exist", "");
        return false;
    }
    return store.updateRecord(record, "app_metadata", "rowid", Value(1), error);
}

// The answer has three states: true for stored, false for an empty or known key, nullopt for a
// failed statement. Testing the optional alone therefore detects errors, not duplicates. Table and
// column names are joined into the SQL text and must be fixed names from the code; only the key is
// bound.
std::optional<bool> insertIfNew(APMSqliteStore& store, const std::string& table,
                                const std::string& column, const std::string& key, NSError* error) {
    if (key.empty()) return false;
    auto exists = store.numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM " + table + " WHERE " + column + " = ? LIMIT 1)",
        Array{Value(key)}, error);
    if (!exists) return std::nullopt;
    if (exists->asInt().value_or(0) != 0) return false;
    if (!store.upsertRecord(Dictionary{{column, key}}, table, error)) return std::nullopt;
    return true;
}

}  // namespace

bool APMDatabase::updateAppMetadata(const APMAppMetadata& metadata, NSError* error) {
    return updateMetadataRow(
        *store_,
        Dictionary{{"rowid", 1},
                   {"last_bundle_index", metadata.lastBundleIndex()},
                   {"last_bundle_start_timestamp", metadata.lastBundleStartTimestamp()},
                   {"last_bundle_end_timestamp", metadata.lastBundleEndTimestamp()}},
        error);
}

bool APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config, double now,
                                     NSError* error) {
    // Both checks come before the write, so a rejected configuration leaves the stored one and its
    // timestamp untouched.
    auto bytes = config.protoBuffer();
    if (!bytes || bytes->empty()) {
        APMDatabaseFail(error, 1, "Invalid measurement config data");
        return false;
    }
    if (APMPBGetString(&config, 1).value_or("").empty()) {
        APMDatabaseFail(error, 1, "Missing Zevera app ID in measurement configuration");
        return false;
    }
    // Bytes and time go in one update, so the timestamp cannot end up beside a configuration from
    // another fetch.
    return updateMetadataRow(
        *store_, Dictionary{{"remote_config_data", *bytes}, {"remote_config_timestamp", now}},
        error);
}

bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, NSError* error) {
    // Moves only the time forward; the stored configuration bytes stay as they are.
    return updateMetadataRow(*store_, Dictionary{{"remote_config_timestamp", timestamp}}, error);
}

std::shared_ptr<APMPBMeasurementConfig> APMDatabase::queryMeasurementConfig(NSError* error) {
    // A configuration longer than any answer taken now (stored by an older
    // version) is not read, so no start pays for parsing it; the next fetch
    // replaces it.
    const auto longest =
        static_cast<long long>(ZVURequestPolicy::answerLimit(ZVURequestClient::Fetcher).decoded);
    // In SQL the length of NULL is NULL and the comparison then fails, so a row without a
    // configuration is skipped just like one that is too long. Both give nullptr without an error,
    // whereas bytes that do not parse give nullptr with code 2.
    auto rows = store_->recordsForQuery(
        "SELECT remote_config_data FROM app_metadata WHERE length(remote_config_data) <= ? LIMIT 1",
        Array{Value(longest)}, error);
    if (!rows || rows->empty()) return nullptr;
    const Data* bytes = rows->front()["remote_config_data"].asData();
    if (!bytes || bytes->empty()) return nullptr;
    auto config = APMPBMeasurementConfig::initWithBuffer(*bytes);
    if (!config) APMDatabaseFail(error, 2, "Remote config data is corrupted");
    return config;
}

// Reads the column written by both updateRemoteConfig and updateRemoteConfigSuccessfulTimestamp,
// so the time may be later than the moment the stored bytes arrived.
std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(NSError* error) {
    auto number = store_->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1",
                                         {}, error);
    if (!number) return std::nullopt;
    return number->asDouble();
}

std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(
    const std::string& fingerprint, NSError* error) {
    auto inserted =
        insertIfNew(*store_, "purchase_transactions", "fingerprint", fingerprint, error);
    // Errors and duplicates leave here; the table only grows, and so only needs trimming, after a
    // real insert.
    if (!inserted || !*inserted) return inserted;
    // SQLite allows OFFSET only after a LIMIT, and -1 means no limit. Newest first, the first 1000
    // rows are skipped and the rest deleted: with 1001 rows the one with the lowest rowid goes. A
    // fingerprint dropped this way counts as new if it turns up again. Deleting nothing is still
    // success, as the optional is tested and not the number in it.
    if (!store_->deleteRecords(
            "purchase_transactions",
            "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 "
            "OFFSET ?)",
            Array{Value(1000)}, error)) {
        return std::nullopt;
    }
    return true;
}

std::optional<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(
    const std::string& subscriptionID, NSError* error) {
    // Unlike the purchase variant this does not trim the table; deleteSubscriptionsOverLimit has
    // to be called separately to bring it back to 1000 rows.
    return insertIfNew(*store_, "subscriptions", "subscription_id", subscriptionID, error);
}

// Keeps the 1000 highest rowids, with the same query shape as the purchase clean-up. The result is
// true whenever the statement ran, even if no row was over the limit.
bool APMDatabase::deleteSubscriptionsOverLimit(NSError* error) {
    return store_
        ->deleteRecords(
            "subscriptions",
            "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
            Array{Value(1000)}, error)
        .has_value();
}
