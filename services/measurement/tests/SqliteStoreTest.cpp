/*
 * Exercises the SQLite-backed store against real files: opening, schema upkeep, records, queries,
 * transactions, locks and damage. The fixture opens a new store in a temporary home before each of
 * its tests, which then work on its shared path, error and store. One error object serves many
 * calls, so a test that expects code 0 clears it first, or an earlier failure would show through.
 * Logged lines gather in a shared monitor and are cleared for the same reason. Tests that rewrite
 * the file release the store first, and some open a second connection to hold a lock against it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"
#include "services/util/ZVUSQLite.h"

namespace {

namespace fs = std::filesystem;

using measurement_test::logged;

// Members are destroyed in reverse order of declaration, so store goes before home. Keep home
// declared first, so that the connection is closed before the home's destructor runs.
class SqliteStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The monitor is reached through a static call, so lines from an earlier test could
        // otherwise satisfy logged() in this one.
        APMMeasurement::monitor().clearLines();
        // Two folder levels below the home, so that opening the store has to make the folders as
        // well as the file.
        path = (home.path() / "deep/er/store.sql").string();
        store = APMSqliteStore::initWithDatabasePath(path, &error);
        ASSERT_TRUE(store) << error.localizedDescription();
    }
    // The SQL text SQLite keeps for a table.
    std::string createText(const std::string& table) {
        auto rows = store->recordsForQuery("SELECT sql FROM sqlite_master WHERE name=?",
                                           Array{Value(table)});
        // A table that does not exist, or a query that fails, gives an empty string, which then
        // shows up as a mismatch in the comparison.
        return rows && !rows->empty() ? *(*rows)[0]["sql"].asString() : "";
    }
    MeasurementTempHome home;
    std::string path;
    NSError error;
    std::unique_ptr<APMSqliteStore> store;
};

TEST_F(SqliteStoreTest, OpensInNewDirectoryAndRecreatesCorruptFile) {
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a)"));
    // The connection is closed before the file is overwritten beneath it.
    store.reset();
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        // Filler without the SQLite header, so the file can't be read as a database. Opening must
        // still succeed, with table t gone.
        out << std::string(4096, 'x');
    }
    store = APMSqliteStore::initWithDatabasePath(path, &error);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->tableExists("t"), false);

    EXPECT_FALSE(APMSqliteStore::initWithDatabasePath("", &error));
    EXPECT_EQ(error.code, 1);
}

TEST_F(SqliteStoreTest, CreatesTablesAndAddsOnlyMissingAddOnColumns) {
    ASSERT_TRUE(store->ensureTable(
        "t", {{"a", "INTEGER NOT NULL"}, {"b", "TEXT"}, {"PRIMARY KEY", "(a, b)"}}, {}, &error));
    // Each pair is written as name, space, definition. That is how a table constraint can travel
    // in the column list: "PRIMARY KEY" with "(a, b)" becomes the last clause.
    EXPECT_EQ(createText("t"), "CREATE TABLE t ( a INTEGER NOT NULL, b TEXT, PRIMARY KEY (a, b))");

    // The second argument lists the required columns and the third the add-on columns. The table
    // has a and b, so c and d are added, and they come after the existing columns.
    ASSERT_TRUE(store->ensureTable("t", {{"a", "INTEGER NOT NULL"}, {"b", "TEXT"}},
                                   {{"c", "INTEGER"}, {"d", "BLOB"}}, &error));
    EXPECT_EQ(store->columnsForTable("t"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Already there: left alone.
    ASSERT_TRUE(store->ensureTable("t", {{"a", "INTEGER NOT NULL"}, {"b", "TEXT"}},
                                   {{"c", "INTEGER"}, {"d", "BLOB"}}, &error));

    ASSERT_TRUE(store->executeSQL("ALTER TABLE t ADD COLUMN nullable TEXT"));
    // No add-ons are named here, so b, c, d and nullable are all unknown to this call. They are
    // accepted because they allow NULL.
    EXPECT_TRUE(store->ensureTable("t", {{"a", "INTEGER NOT NULL"}}, {}, &error));
    ASSERT_TRUE(store->executeSQL("ALTER TABLE t ADD COLUMN strict TEXT NOT NULL DEFAULT ''"));
    // Having a default does not excuse the column: strict is unknown and NOT NULL, and that is
    // enough to refuse the table.
    EXPECT_FALSE(store->ensureTable("t", {{"a", "INTEGER NOT NULL"}}, {}, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.localizedDescription(), "Table contains unknown non-optional columns");
    // Both complaints apply now, since zz is missing while a and strict are unknown and NOT NULL.
    // The missing column is the one reported.
    EXPECT_FALSE(store->ensureTable("t", {{"zz", "INTEGER"}}, {}, &error));
    EXPECT_EQ(error.localizedDescription(), "Table is missing required columns");
}

TEST_F(SqliteStoreTest, TypeChangeRewritesTableKeepingRowsByName) {
    // An older shape: a's type differs, and an extra nullable column sits
    // between the columns the current shape knows.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a TEXT NOT NULL, legacy TEXT, b TEXT)"));
    ASSERT_TRUE(store->executeSQL("INSERT INTO t VALUES ('1', 'old', 'x')"));
    // The extra map gives the types to enforce. Column a is TEXT in the file and INTEGER in the
    // map, which leads to the rewrite.
    ASSERT_TRUE(store->ensureTable("t", {{"a", "INTEGER NOT NULL"}, {"b", "TEXT"}},
                                   {{"c", "INTEGER"}}, {{"a", "INTEGER NOT NULL"}}, &error))
        << error.localizedDescription();
    auto info = store->columnInfoForTable("t");
    // The rewritten table has the current shape: legacy is dropped and the add-on c is already
    // present.
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"a", "INTEGER"}, {"b", "TEXT"}, {"c", "INTEGER"}}));
    auto rows = store->recordsForQuery("SELECT a, b FROM t", {});
    ASSERT_EQ(rows->size(), 1u);
    // The text '1' was converted to a number on its way into the INTEGER column.
    EXPECT_EQ((*rows)[0]["a"], Value(1LL));
    // Column b was third and is now second. A copy by position would have put 'old' here instead
    // of 'x'.
    EXPECT_EQ((*rows)[0]["b"], Value("x"));
    EXPECT_EQ(store->tableExists("t_old"), false);
}

TEST_F(SqliteStoreTest, FailedRewriteRollsBackEverything) {
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a TEXT, b TEXT)"));
    ASSERT_TRUE(store->executeSQL("INSERT INTO t VALUES (NULL, 'x')"));
    // The new shape refuses the NULL in a, so the copy fails.
    EXPECT_FALSE(
        store->ensureSchemaOfTable("t", {{"a", "INTEGER NOT NULL"}, {"b", "TEXT"}}, {}, &error));
    // Old types, the old row and no leftover t_old together show that the rollback undid the whole
    // rewrite, not just the failed copy.
    EXPECT_EQ(store->columnInfoForTable("t"),
              (std::map<std::string, std::string>{{"a", "TEXT"}, {"b", "TEXT"}}));
    EXPECT_EQ(store->rowCount("t"), 1);
    EXPECT_EQ(store->tableExists("t_old"), false);
    // Same first words: nothing to do.
    EXPECT_TRUE(store->ensureSchemaOfTable("t", {{"a", "TEXT NOT NULL"}, {"b", "TEXT"}}, {}));
}

TEST_F(SqliteStoreTest, RecordsRoundTripWithTypes) {
    ASSERT_TRUE(
        store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY, i INTEGER, d REAL, b BLOB)"));
    ASSERT_TRUE(store->upsertRecord(
        Dictionary{{"k", "a"}, {"i", 7}, {"d", 1.5}, {"b", Value(Data{1, 2})}}, "t", &error));
    ASSERT_TRUE(
        store->upsertRecord(Dictionary{{"k", "z"}, {"i", true}, {"b", Value(Data{})}}, "t"));
    auto rows = store->recordsForQuery("select * from t ORDER BY k", {});
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0],
              (Dictionary{{"k", "a"}, {"i", 7LL}, {"d", 1.5}, {"b", Value(Data{1, 2})}}));
    // A zero-length blob reads back as a missing entry.
    EXPECT_FALSE((*rows)[1].contains("b"));
    // The upsert for z gave no d, so the column holds NULL and reads as an empty Value.
    EXPECT_EQ((*rows)[1]["d"], Value());
    EXPECT_TRUE(logged(34004));

    // A partial update: the dictionary carries the columns to change, and the last two arguments
    // pick the row.
    ASSERT_TRUE(store->updateRecord(Dictionary{{"i", 8}}, "t", "k", Value("a")));
    EXPECT_EQ(store->numberForQuery("SELECT i FROM t WHERE k=?", Array{Value("a")}), Value(8LL));
    ASSERT_TRUE(store->updateAllRecords("t", "d", Value(2.0)));
    // Adds to the stored value: i was set to 8 above, so 8 + 5 gives the 13 read back below.
    ASSERT_TRUE(store->increaseColumn("i", 5, "t", "k=?", Array{Value("a")}));
    EXPECT_EQ(store->numberForQuery("SELECT i FROM t WHERE k='a'", {}), Value(13LL));
    // The column's declared type decides. d is REAL, so even a whole-number step is refused.
    EXPECT_FALSE(store->increaseColumn("d", 1, "t", "1", {}, &error));
    EXPECT_EQ(error.localizedDescription(), "Column type is not integer.");
    EXPECT_FALSE(store->increaseColumn("nope", 1, "t", "1", {}, &error));
    EXPECT_EQ(error.localizedDescription(), "Invalid column or table name");

    EXPECT_EQ(store->rowCount("t", "k", Value("z")), 1);
    // The result is the number of rows deleted. Neither row has i above 100, so it is 0, which
    // here is not a failure.
    EXPECT_EQ(store->deleteRecords("t", "i > ?", Array{Value(100)}), 0);
    EXPECT_TRUE(store->deleteRecord("t", "k", Value("z")));
    // Row z is gone by now, leaving row a with i at 13, so one row is deleted.
    EXPECT_EQ(store->deleteRecords("t", "i > ?", Array{Value(0)}), 1);
    // The table is already empty at this point, and clearing it still counts as success.
    EXPECT_TRUE(store->deleteAllRecords("t"));
    EXPECT_EQ(store->rowCount("t"), 0);
}

TEST_F(SqliteStoreTest, RefusesBadArguments) {
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT, n INTEGER)"));
    APMMeasurement::monitor().clearLines();
    // Cleared so that the code 0 checked below shows the refused upsert left the error alone. That
    // refusal is reported through its return value and a logged line.
    error = {};
    EXPECT_FALSE(store->upsertRecord(Dictionary{{"k", Value(Array{Value(1)})}}, "t", &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_TRUE(logged(34020));
    // Unlike the upsert above, an update with an array as a column value does fill in the error.
    EXPECT_FALSE(
        store->updateRecord(Dictionary{{"k", Value(Array{})}}, "t", "k", Value(1), &error));
    EXPECT_EQ(error.code, 1);

    // The text checks are strict. A single space after the semicolon already counts as a second
    // statement, and a leading space is enough to make a select query invalid.
    struct Case {
        const char* query;
        Array parameters;
        const char* message;
    } cases[] = {
        {"SELECT * FROM t WHERE k=?", {}, "Received empty parameters"},
        {"SELECT * FROM t; ", {}, "Query contained more than one SQL statement."},
        {" SELECT * FROM t", {}, "Received invalid select query"},
        {"DELETE FROM t", {}, "Received invalid select query"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(store->recordsForQuery(c.query, c.parameters, &error)) << c.query;
        EXPECT_EQ(error.code, 1) << c.query;
        EXPECT_EQ(error.localizedDescription(), c.message) << c.query;
    }
    // This query passes the argument checks and fails when SQLite prepares it, hence code 3 rather
    // than the 1 used for bad arguments.
    EXPECT_FALSE(store->recordsForQuery("SELECT * FROM missing", {}, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.localizedDescription().find("prepare statement"), std::string::npos);
}

TEST_F(SqliteStoreTest, QueriesAndFilters) {
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT, n INTEGER)"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store->upsertRecord(Dictionary{{"k", "r"}, {"n", i}}, "t"));
    }
    APMMeasurement::monitor().clearLines();
    // The filter is told how many rows were accepted so far. With three rows it sees 0, 1 and then
    // 2, and refuses the third. The mixed case shows that the select check ignores case.
    auto two =
        store->recordsForQuery("SeLeCt n FROM t ORDER BY n", {}, nullptr,
                               [](size_t accepted, const Dictionary&) { return accepted < 2; });
    EXPECT_EQ(two->size(), 2u);
    EXPECT_FALSE(logged(34005));
    // Rows were found but the filter refused them all, which is what logs 34005. Keeping some rows
    // above, or finding none below, does not log it.
    auto none = store->recordsForQuery("SELECT n FROM t", {}, nullptr,
                                       [](size_t, const Dictionary&) { return false; });
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(logged(34005));
    APMMeasurement::monitor().clearLines();
    EXPECT_TRUE(store->recordsForQuery("SELECT n FROM t WHERE n > ?", Array{Value(9)})->empty());
    EXPECT_FALSE(logged(34005));

    error = {};
    // A NULL result is no number but also no error, so the code stays 0. Text, in the next call,
    // gives no number and sets the error.
    EXPECT_EQ(store->numberForQuery("SELECT NULL", {}, &error), std::nullopt);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(store->numberForQuery("SELECT 'x'", {}, &error), std::nullopt);
    EXPECT_EQ(error.localizedDescription(), "Found result that was not numeric");
}

TEST_F(SqliteStoreTest, CachesOnlyParameterizedOrUnconditionalStatements) {
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)"));
    // A baseline, because opening the store or creating the table may already have cached
    // statements.
    size_t before = store->cachedStatementCount();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(store->recordsForQuery("SELECT n FROM t WHERE n = " + std::to_string(i), {}));
        ASSERT_TRUE(store->recordsForQuery("SELECT n FROM t WHERE n = ?", Array{Value(i)}));
        ASSERT_TRUE(store->recordsForQuery("SELECT n FROM t", {}));
    }
    // Fifteen queries add two entries: the one with the placeholder and the one without a
    // condition. The five texts with a literal, "n = 0" to "n = 4", are each different, so caching
    // them would grow the cache with every new value.
    EXPECT_EQ(store->cachedStatementCount(), before + 2);
}

TEST_F(SqliteStoreTest, TransactionsAreExclusiveAndRollBack) {
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)"));
    // The body's return value decides: false undoes the insert and is reported as a failed
    // transaction.
    EXPECT_FALSE(store->performTransaction(&error, [&] {
        store->upsertRecord(Dictionary{{"n", 1}}, "t");
        return false;
    }));
    EXPECT_EQ(error.localizedDescription(), "Transaction failed");
    EXPECT_EQ(store->rowCount("t"), 0);
    // An exception must pass through to the caller unchanged, and the insert made before it must
    // still be undone.
    EXPECT_THROW(store->performTransaction(&error,
                                           [&]() -> bool {
                                               store->upsertRecord(Dictionary{{"n", 1}}, "t");
                                               throw std::runtime_error("boom");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(store->rowCount("t"), 0);

    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    // The body returns true only if the other connection is refused, so this one check covers both
    // the lock and the commit.
    EXPECT_TRUE(store->performTransaction(&error, [&] {
        store->upsertRecord(Dictionary{{"n", 1}}, "t");
        // Exclusive: another connection cannot even read.
        return !other.prepare("SELECT * FROM t").execute();
    }));
    EXPECT_EQ(store->rowCount("t"), 1);
}

TEST_F(SqliteStoreTest, ClosedStoreRefusesWithStateErrors) {
    store->closeDatabase();
    EXPECT_FALSE(store->tableExists("t", &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.localizedDescription(), "Table exists failed. Database not open.");
    // The body would return true, so the failure can only come from the closed database.
    EXPECT_FALSE(store->performTransaction(&error, [] { return true; }));
    EXPECT_EQ(error.localizedDescription(), "Database not open");
    EXPECT_FALSE(store->upsertRecord(Dictionary{{"n", 1}}, "t", &error));
    EXPECT_EQ(error.localizedDescription(), "Upsert record failed. Database not open.");
    // Deleting works on a store that is already closed; the file itself is still there until this
    // call.
    EXPECT_TRUE(store->closeAndDeleteDatabase());
    EXPECT_FALSE(fs::exists(path));
}

// A store file of several pages: table t with `rows` rows of 200 bytes.
void writeStoreWithRows(const std::string& path, int rows) {
    // The store is local, so its connection closes on return and callers may then change the file.
    // A failed ASSERT leaves this helper alone; the calling test carries on.
    auto store = APMSqliteStore::initWithDatabasePath(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER, pad BLOB)"));
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(store->upsertRecord(Dictionary{{"n", i}, {"pad", Data(200, 7)}}, "t"));
    }
}

std::string fileBytes(const std::string& path) {
    // Binary mode keeps the bytes exact for comparison. A file that can't be opened gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How long the store's connection waits on another connection's lock.
std::optional<long long> busyTimeoutOf(APMSqliteStore& store) {
    auto timeout = store.numberForQuery("PRAGMA busy_timeout", {});
    return timeout ? timeout->asInt() : std::nullopt;
}

TEST_F(SqliteStoreTest, BusyFileIsKeptAndReadAfterTheLockEnds) {
    // A busy file is waited on before a statement fails as busy.
    EXPECT_EQ(busyTimeoutOf(*store), ZVUSQLiteDatabase::kDefaultBusyTimeoutMilliseconds);
    store.reset();
    writeStoreWithRows(path, 5);
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    // Holds the lock from a second connection until the COMMIT below, without changing the data.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

    // The last argument is the busy wait in milliseconds, kept short so that the refusal comes
    // quickly.
    EXPECT_FALSE(APMSqliteStore::initWithDatabasePath(path, &error, 20));
    EXPECT_NE(error.localizedDescription().find("locked"), std::string::npos)
        << error.localizedDescription();
    // A lock must not be mistaken for damage, or a healthy file in use elsewhere would be set
    // aside and replaced by an empty one.
    EXPECT_FALSE(fs::exists(path + ".damaged"));

    ASSERT_TRUE(other.exec("COMMIT"));
    store = APMSqliteStore::initWithDatabasePath(path, &error, 20);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->rowCount("t"), 5);
    EXPECT_EQ(busyTimeoutOf(*store), 20);
}

TEST_F(SqliteStoreTest, FailedStepIsAnErrorNotTheEndOfTheRows) {
    store.reset();
    writeStoreWithRows(path, 3);
    store = APMSqliteStore::initWithDatabasePath(path, &error, 20);
    ASSERT_TRUE(store);
    // Proves the query works before the lock is taken, so the failure below is due to the lock.
    ASSERT_EQ(store->recordsForQuery("SELECT n FROM t", {})->size(), 3u);
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

    error = NSError();
    // No result at all, rather than an empty list. A caller given an empty list would take a
    // locked table for one without rows.
    EXPECT_FALSE(store->recordsForQuery("SELECT n FROM t", {}, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_FALSE(store->tableExists("t", &error));
    EXPECT_FALSE(store->columnsForTable("t", &error));
    error = NSError();
    EXPECT_FALSE(store->columnInfoForTable("t", &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_TRUE(APMIsDatabaseBusyError(error));
    error = NSError();
    // The columns can't be read while the lock is held. That must come back as the read error, not
    // be taken as a table that lacks its columns.
    EXPECT_FALSE(
        store->validateTable("t", {"n"}, {{"extra", "ALTER TABLE t ADD COLUMN extra"}}, &error));
    EXPECT_EQ(error.code, 3);
    ASSERT_TRUE(other.exec("ROLLBACK"));
    // The failure does not stick: the same store reads all three rows once the lock is gone.
    EXPECT_EQ(store->recordsForQuery("SELECT n FROM t", {})->size(), 3u);
}

// Each way of damage: the file is kept aside once, the damage is a monitored
// line, and the store opens empty while its error says what happened.
TEST_F(SqliteStoreTest, DamagedFileIsSetAsideLoggedAndMadeAnew) {
    struct Case {
        const char* name;
        // Edits the file's bytes in place; the loop then writes them back to the store's path.
        std::function<void(std::string&)> damage;
    };
    const std::vector<Case> cases{
        {"cut in half", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
        {"zeroed page", [](std::string& bytes) { std::fill_n(bytes.begin() + 4096, 4096, '\0'); }},
        {"bad header", [](std::string& bytes) { std::fill_n(bytes.begin(), 16, 'z'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the store left by the previous round, or by SetUp in the first, before its file
        // is removed.
        store.reset();
        fs::remove(path);
        writeStoreWithRows(path, 100);
        std::string bytes = fileBytes(path);
        // 100 rows of 200 bytes come to 20,000 bytes before overhead, above the 16,384 checked
        // here. This keeps the zeroed range, bytes 4096 to 8191, inside the file.
        ASSERT_GT(bytes.size(), 4u * 4096);
        c.damage(bytes);
        // The temporary stream is closed at the end of the statement, so the bytes are written out
        // before the store opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // An older copy is replaced, not added to.
        std::ofstream(path + ".damaged") << "older";
        APMMeasurement::monitor().clearLines();

        error = NSError();
        store = APMSqliteStore::initWithDatabasePath(path, &error, 20);
        ASSERT_TRUE(store);
        // The error is set although a store was returned. A caller has to test the store for
        // success and read the error as a notice of lost data.
        EXPECT_EQ(error.code, 3);
        EXPECT_NE(error.localizedDescription().find("Damaged database set aside"),
                  std::string::npos);
        EXPECT_EQ(store->tableExists("t"), false);
        // An exact match shows that the older copy was replaced and that the damaged bytes were
        // kept as they were found.
        EXPECT_EQ(fileBytes(path + ".damaged"), bytes);
        EXPECT_TRUE(logged(34023));
    }
}

}  // namespace

namespace {

// A link in place of a folder above the store's own makes nothing outside
// the home: the folder is made from the home, through no link.
TEST(SqliteStoreFolderTest, ALinkAboveTheStoreFolderIsNotFollowed) {
    // Must come before the path is asked for, since that path is built from this home.
    MeasurementTempHome home;
    // A sibling of the home, not a folder within it, so the test clears it itself, both before and
    // after.
    const auto outside = home.path().parent_path() / (home.path().filename().string() + "-outside");
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    const std::string path = APMMeasurementDirectoryPath("linked.sql");
    // <home>/Library/Application Support/Zevera -> outside
    const auto linked = std::filesystem::path(path).parent_path().parent_path();
    // Makes the parent only. The link needs its own name to be free, or creating it would throw.
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_directory_symlink(outside, linked);
    NSError error;
    EXPECT_EQ(APMSqliteStore::initWithDatabasePath(path, &error), nullptr);
    // The refusal alone is not enough: a folder could have been made through the link before the
    // open failed.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove_all(outside);
}

}  // namespace
