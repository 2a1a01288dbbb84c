/*
 * Checks what happens to the database file when it is opened: a new file gets its tables, an older
 * one gains columns and keeps its rows, an unusable one is set aside, and a locked one is left as
 * it is. Most tests first write an old file directly through SQLite, then open the same path
 * through APMDatabase and inspect the outcome. The handwritten connection must be gone before the
 * database opens the file, except where a lock is the point of the test. The last test covers
 * emptying the database and the row limit on inserts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/ZVUSQLite.h"

namespace {

namespace fs = std::filesystem;

class DatabaseSchemaTest : public ::testing::Test {
  protected:
    // Builds an older file by hand before the database opens it.
    void prepareOldFile(const std::string& sql) {
        // SQLite creates a missing file but not a missing directory. The local connection goes out
        // of scope at the end of this helper, before the caller opens the database.
        fs::create_directories(fs::path(path).parent_path());
        ZVUSQLiteDatabase db;
        ASSERT_TRUE(db.open(path));
        ASSERT_TRUE(db.exec(sql)) << db.lastError();
    }
    std::unique_ptr<APMDatabase> open(NSError* error = nullptr) {
        return APMDatabase::initWithDatabaseName("test.sql", nullptr, error);
    }
    MeasurementTempHome home;
    // Must stay below home: members are initialised in the order of declaration, so this path is
    // worked out once the temporary home exists.
    std::string path = APMMeasurementDirectoryPath("test.sql");
};

TEST_F(DatabaseSchemaTest, FreshFileHasEveryTableAndOneMetadataRow) {
    auto database = open();
    ASSERT_TRUE(database);
    for (const char* table :
         {"app_metadata", "raw_events_metadata", "raw_events", "events", "user_attributes", "queue",
          "event_filters", "property_filters", "audience_filter_values", "purchase_transactions",
          "subscriptions", "conditional_properties", "main_event_params"}) {
        EXPECT_EQ(database->store().tableExists(table), true) << table;
    }
    // Compared as a list, so the order of columns in a new table counts here; for upgraded tables
    // it does not.
    EXPECT_EQ(
        database->store().columnsForTable("queue"),
        (std::vector<std::string>{"data", "bundle_end_timestamp", "bundle_end_timestamp_boot",
                                  "bundle_end_timestamp_uptime", "is_realtime", "retry_count"}));
    // The column must hold fractions of a second. Older files declared it INTEGER, as the next
    // test shows.
    EXPECT_EQ(database->store().columnInfoForTable("raw_events")->at("timestamp"), "REAL");
    auto metadata = database->queryAppMetadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    // Reading the metadata must find the row made on opening and not add another.
    EXPECT_EQ(database->store().rowCount("app_metadata"), 1);

    NSError error;
    // An empty name gives no database at all, only an error.
    EXPECT_FALSE(APMDatabase::initWithDatabaseName("", nullptr, &error));
    EXPECT_EQ(error.code, 1);
}

TEST_F(DatabaseSchemaTest, OlderShapesAreBroughtUpToDateKeepingRows) {
    // Each table is out of date in its own way: raw_events has an integer timestamp and an extra
    // column that may be null, events lacks newer columns, and app_metadata already has its row.
    prepareOldFile(
        "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
        "metadata_fingerprint INTEGER NOT NULL, legacy TEXT, data BLOB NOT NULL);"
        "INSERT INTO raw_events VALUES ('_e', 1700000000, 7, 'x', X'0102');"
        "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
        "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
        "INSERT INTO events VALUES ('_e', 3, 1, 1.5);"
        "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
        "last_bundle_end_timestamp REAL NOT NULL);"
        "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
        "VALUES (1, 9, 2.5);");
    auto database = open();
    ASSERT_TRUE(database);
    auto& store = database->store();
    // ALTER TABLE in SQLite cannot change the type of a column, so the rows have to be carried
    // over into a table with the new shape. The checks below make sure that none of their values
    // is lost.
    EXPECT_EQ(store.columnInfoForTable("raw_events")->at("timestamp"), "REAL");
    auto raw = store.recordsForQuery(
        "SELECT name, timestamp, metadata_fingerprint, data, "
        "is_realtime FROM raw_events",
        {});
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ((*raw)[0]["metadata_fingerprint"], Value(7LL));
    EXPECT_EQ((*raw)[0]["data"], Value(Data{1, 2}));
    // A column that the old row never had reads as null and is not filled with a default.
    EXPECT_EQ((*raw)[0]["is_realtime"], Value());
    auto events = store.recordsForQuery("SELECT * FROM events", {});
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0]["lifetime_count"], Value(3LL));
    EXPECT_EQ((*events)[0]["current_session_count"], Value());
    // The existing metadata row stays as it was.
    EXPECT_EQ(database->queryAppMetadata()->lastBundleIndex(), 9);

    // This resets the pointer and so closes the database; database->reset() would empty it
    // instead. Opening again must leave a file that is already up to date unchanged.
    database.reset();
    database = open();
    EXPECT_EQ(database->store().rowCount("raw_events"), 1);
}

TEST_F(DatabaseSchemaTest, EveryOlderShapeGainsItsAddedColumns) {
    // A case gives a table, the SQL for its oldest shape with one row, the columns expected after
    // opening, and a function that reads the row through the normal calls. The reading matters
    // because the added columns are null in old rows, and each call must cope with that.
    struct Case {
        const char* table;
        const char* sql;
        std::vector<std::string> columns;
        std::function<void(APMDatabase&)> read;
    } cases[] = {
        {"queue",
         "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);"
         "INSERT INTO queue VALUES (X'01', 7.5)",
         {"data", "bundle_end_timestamp", "is_realtime", "retry_count",
          "bundle_end_timestamp_uptime", "bundle_end_timestamp_boot"},
         [](APMDatabase& db) {
             // A null realtime flag counts as not realtime.
             EXPECT_EQ(db.containsRealtimeBundles(), false);
             EXPECT_EQ(db.queryLatestBundleTime(), 7.5);
             // Without a stamp, aged by its label.
             EXPECT_TRUE(db.deleteStaleBundlesOlderThanMaxAge(10, 17.5));
             // At 17.5 the row is exactly 10 seconds old and stays; at 17.6 it is over the limit
             // and goes.
             EXPECT_EQ(db.store().rowCount("queue"), 1);
             EXPECT_TRUE(db.deleteStaleBundlesOlderThanMaxAge(10, 17.6));
             EXPECT_EQ(db.store().rowCount("queue"), 0);
         }},
        {"conditional_properties",
         "CREATE TABLE conditional_properties (name TEXT NOT NULL PRIMARY KEY, origin TEXT NOT "
         "NULL, value BLOB NOT NULL, creation_timestamp REAL NOT NULL, active INTEGER NOT NULL, "
         "trigger_timeout REAL NOT NULL, triggered_timestamp REAL NOT NULL, time_to_live REAL "
         "NOT NULL, trigger_event_name TEXT, timed_out_event BLOB, triggered_event BLOB, "
         "expired_event BLOB);"
         "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
         "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES "
         "('waiting', 'app', 'v', 1000, 0, 60, 0, 100, 'go')",
         {"name", "origin", "value", "creation_timestamp", "active", "trigger_timeout",
          "triggered_timestamp", "time_to_live", "trigger_event_name", "timed_out_event",
          "triggered_event", "expired_event", "creation_timestamp_uptime",
          "creation_timestamp_boot", "triggered_timestamp_uptime", "triggered_timestamp_boot"},
         [](APMDatabase& db) {
             // Without stamps, aged by the labels.
             EXPECT_EQ(db.triggeredConditionalUserPropertiesWithEventName("go", 1060)->size(), 1u);
             // Created at 1000 with a timeout of 60, the property can still be triggered at 1060
             // and has timed out at 1061. The limit itself is not yet a timeout.
             EXPECT_TRUE(db.timedOutConditionalUserProperties(1060)->empty());
             EXPECT_EQ(db.timedOutConditionalUserProperties(1061)->size(), 1u);
         }},
        {"user_attributes",
         "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT "
         "NULL, value BLOB NOT NULL);"
         "INSERT INTO user_attributes VALUES ('level', 2.5, 3)",
         {"name", "set_timestamp", "value", "origin"},
         [](APMDatabase& db) {
             // The attribute is found by name, but its origin is null, so it does not count
             // towards any named origin.
             EXPECT_EQ(db.containsUserAttributeWithName("level"), true);
             EXPECT_EQ(db.userAttributeCountForOrigin("app"), 0);
         }},
        {"event_filters",
         "CREATE TABLE event_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, "
         "event_name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (audience_id, filter_id));"
         "INSERT INTO event_filters VALUES (4, 1, '\xF0\x9F\x98\x80', X'0801')",
         {"audience_id", "filter_id", "event_name", "data", "session_scoped"},
         [](APMDatabase& db) {
             EXPECT_EQ(db.eventFiltersForEventName("\xF0\x9F\x98\x80")->size(), 1u);
             // A null session_scoped column keeps the filter out of the session list, while the
             // lookup by name still finds it.
             EXPECT_TRUE(db.allSessionScopedFilters()->empty());
         }},
        {"property_filters",
         "CREATE TABLE property_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT "
         "NULL, property_name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (audience_id, "
         "filter_id));"
         "INSERT INTO property_filters VALUES (5, 1, 'level', X'0801')",
         {"audience_id", "filter_id", "property_name", "data", "session_scoped"},
         [](APMDatabase& db) { EXPECT_EQ(db.allAudienceIDs(), std::vector<int32_t>{5}); }},
        {"events",
         "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
         "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
         "INSERT INTO events VALUES ('_e', 3, 1, 1.5)",
         {"name", "lifetime_count", "current_bundle_count", "last_fire_timestamp",
          "last_bundled_timestamp", "last_sampled_complex_event_id", "last_sampling_rate",
          "last_exempt_from_sampling", "last_bundled_day", "current_session_count"},
         [](APMDatabase& db) {
             auto aggregates = db.eventAggregatesWithName("_e");
             // Inside a lambda a failed ASSERT leaves only the lambda; the loop then goes on to
             // the next case.
             ASSERT_TRUE(aggregates);
             // Null columns do not all read alike: the sampling rate becomes 1, the session count
             // 0, and the complex event ID stays without a value.
             EXPECT_EQ(aggregates->lastSamplingRate(), 1);
             EXPECT_EQ(aggregates->currentSessionCount(), 0);
             EXPECT_EQ(aggregates->lastSampledComplexEventID(), std::nullopt);
         }},
        {"app_metadata",
         "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
         "last_bundle_end_timestamp REAL NOT NULL);"
         "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
         "VALUES (1, 9, 2.5)",
         {"last_bundle_index", "last_bundle_end_timestamp", "last_bundle_start_timestamp", "day",
          "daily_conversions_count", "daily_events_count", "daily_public_events_count",
          "daily_error_events_count", "remote_config_data", "remote_config_timestamp",
          "daily_real_time_conversion_events_count"},
         [](APMDatabase& db) {
             EXPECT_EQ(db.queryAppMetadata()->lastBundleIndex(), 9);
             // With no day stored, the counts are given for the day that was asked for.
             EXPECT_EQ(db.dailyCounts(20000)->day(), 20000);
             EXPECT_EQ(db.queryMeasurementConfig(), nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Each case starts with no file, so its table is the only one there before opening. The
        // database of the previous round is closed by then, as it lives inside the loop body.
        std::filesystem::remove(path);
        prepareOldFile(c.sql);
        auto database = open();
        ASSERT_TRUE(database);
        // Added columns come in no particular order.
        auto columns = *database->store().columnsForTable(c.table);
        EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()),
                  std::set<std::string>(c.columns.begin(), c.columns.end()));
        // Must come before the read function, since the one for queue deletes its row.
        EXPECT_EQ(database->store().rowCount(c.table), 1);
        c.read(*database);
    }
}

TEST_F(DatabaseSchemaTest, UnusableTablesAreSetAsideAndTheDatabaseMadeAnew) {
    // The extra column may not be null and has no default, so inserts that do not know it would
    // fail. This is what sets it apart from the harmless extra column in the earlier test.
    prepareOldFile(
        "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
        "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, "
        "strict INTEGER NOT NULL)");
    NSError error;
    auto database = open(&error);
    ASSERT_TRUE(database);
    // The error is filled in although opening succeeds, so a caller that looks only at the
    // returned pointer does not learn that the old data was set aside.
    EXPECT_EQ(error.localizedDescription(), "Table contains unknown non-optional columns");
    // All ten current columns of events are there, so the table was made new and not patched.
    EXPECT_EQ(database->store().columnsForTable("events")->size(), 10u);
    ZVUSQLiteDatabase aside;
    // The old file is kept under the same path with .damaged added, and its table still has the
    // column that caused the trouble.
    ASSERT_TRUE(aside.open(path + ".damaged", ZVUSQLiteDatabase::OpenMode::ReadOnly));
    const auto columns = aside.columnNames("events");
    EXPECT_NE(std::find(columns.begin(), columns.end(), "strict"), columns.end());
}

// Another connection reading while the store migrates: the migration waits,
// fails as busy, and the file with its rows stays for the next start.
TEST_F(DatabaseSchemaTest, MigrationBlockedByAReaderKeepsTheFile) {
    prepareOldFile(
        "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);"
        "INSERT INTO queue VALUES (X'01', 1), (X'02', 2), (X'03', 3), (X'04', 4), (X'05', 5);");
    ZVUSQLiteDatabase reader;
    ASSERT_TRUE(reader.open(path));
    // BEGIN alone takes no lock in SQLite. The lock comes with the first step of the SELECT and is
    // held while the statement is unfinished.
    ASSERT_TRUE(reader.exec("BEGIN"));
    auto reading = reader.prepare("SELECT data FROM queue");
    ASSERT_EQ(reading.step(), ZVUSQLiteStatement::StepResult::Row);

    NSError error;
    EXPECT_FALSE(APMDatabase::initWithDatabaseName("test.sql", nullptr, &error, 20));
    // Looks for one word only, taken from SQLite's own message for a busy database.
    EXPECT_NE(error.localizedDescription().find("locked"), std::string::npos)
        << error.localizedDescription();
    // A lock must not be mistaken for damage, or good rows would be moved out of use because
    // another reader was slow.
    EXPECT_FALSE(fs::exists(path + ".damaged"));

    // The unfinished statement is dropped before the COMMIT, so that the reader no longer holds
    // its lock when the database is opened again.
    reading = ZVUSQLiteStatement();
    ASSERT_TRUE(reader.exec("COMMIT"));
    auto database = APMDatabase::initWithDatabaseName("test.sql", nullptr, &error, 20);
    ASSERT_TRUE(database);
    // All five rows survive the failed attempt and the successful one.
    EXPECT_EQ(database->store().rowCount("queue"), 5);
}

TEST_F(DatabaseSchemaTest, ResetLeavesAnEmptyDatabase) {
    auto database = open();
    ASSERT_TRUE(
        database->store().upsertRecord(Dictionary{{"fingerprint", "f"}}, "purchase_transactions"));
    ASSERT_TRUE(database->reset());
    EXPECT_EQ(database->store().rowCount("purchase_transactions"), 0);
    // Emptying also puts the single metadata row back, as in a new file.
    EXPECT_EQ(database->store().rowCount("app_metadata"), 1);

    // The last number is the row limit. With room for one row, this insert fills the table.
    EXPECT_TRUE(database->upsertDataType(Dictionary{{"subscription_id", "a"}}, "subscriptions",
                                         "subscription_id", Value("a"), 1));
    // The same key again replaces the existing row, so it is allowed even though the table is
    // full.
    EXPECT_TRUE(database->upsertDataType(Dictionary{{"subscription_id", "a"}}, "subscriptions",
                                         "subscription_id", Value("a"), 1));
    NSError error;
    // A new key would need a second row and is refused.
    EXPECT_FALSE(database->upsertDataType(Dictionary{{"subscription_id", "b"}}, "subscriptions",
                                          "subscription_id", Value("b"), 1, &error));
    EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
}

}  // namespace
