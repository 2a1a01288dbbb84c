/*
 * Checks RCNConfigDBManager through the rows and the file it leaves behind: creating, migrating
 * and setting aside the file, replacing and deleting rows, batching writes, and holding writes
 * while the file is locked. Writes are queued, so a test sees them either through a load, which
 * runs behind them on the same queue, or through a raw second connection once waitForQueue has
 * returned. Every fixture has its own temporary home, and tests open the manager themselves after
 * preparing the file. The lock tests run on a virtual clock, which they advance to make a retry
 * due.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "platform/bundle/Home.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/remoteconfig/tests/LogLines.h"
#include "services/util/ZVUSQLite.h"
#include "platform/testing/TemporaryHome.h"

namespace {

Data bytes(const std::string& text) {
    return Data(text.begin(), text.end());
}
// Accepts a null pointer because the tests look values up with operator[], which yields one for a
// missing key.
std::string text(const std::shared_ptr<DIROdadevOveredValue>& value) {
    return value ? value->stringValue().value_or("<bytes>") : "<none>";
}

// The field order is that of the load callback; loadMain fills the struct by position, so
// reordering the fields would silently swap sources.
struct Loaded {
    RCNNamespaceValues fetched, active, defaults;
};

class ConfigDatabaseTest : public ::testing::Test {
  protected:
    // Spelled out here instead of asking the manager, so that the first test can check the
    // manager's own path against it.
    std::string path() const {
        return (home_.path() /
                "Library/Application Support/Zevera/RemoteConfig/RemoteConfig.sqlite3")
            .string();
    }
    // Returns after the queued opening work is done, so isNewDatabase() and raw reads of the file
    // see a finished layout.
    std::shared_ptr<RCNConfigDBManager> open() {
        auto manager =
            RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
        manager->waitForQueue();
        return manager;
    }
    // Blocks this thread without running the main loop, so it depends on the callback arriving on
    // another thread. Earlier writes are queued ahead of the load, which is why callers need no
    // waitForQueue before it.
    static Loaded loadMain(RCNConfigDBManager& db, const std::string& bundle) {
        std::promise<Loaded> done;
        db.loadMainWithBundleIdentifier(
            bundle, [&](bool, RCNNamespaceValues f, RCNNamespaceValues a, RCNNamespaceValues d) {
                done.set_value({std::move(f), std::move(a), std::move(d)});
            });
        return done.get_future().get();
    }
    // Reads past the manager, so callers drain its queue first. A query without a result gives -1,
    // which no expected count equals.
    static std::int64_t count(const std::string& path, const std::string& sql) {
        ZVUSQLiteDatabase raw;
        EXPECT_TRUE(raw.open(path));
        return raw.queryInt64(sql).value_or(-1);
    }

    sim::TemporaryHome home_;
};

// A first launch puts the file in its present place, deletes the one under Documents and creates
// seven tables. Opening the same file again must not report a new database.
TEST_F(ConfigDatabaseTest, FirstLaunchCreatesTheFileAndRemovesTheOldLayout) {
    EXPECT_EQ(RCNConfigDBManager::remoteConfigPathForDatabase(), path());
    std::filesystem::create_directories(home_.path() / "Documents");
    std::ofstream(home_.path() / "Documents/RemoteConfig.sqlite3") << "old";
    VerboseServiceLog verbose;
    sim::LogCapture capture;
    auto first = open();
    EXPECT_TRUE(first->isNewDatabase());
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "Documents/RemoteConfig.sqlite3"));
    EXPECT_TRUE(loggedCount(
        capture, "[I-RCN000009] Old database V0 exists, removed it and replace with the new one."));
    EXPECT_EQ(count(path(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 7);
    // Lets go of the first manager, so the next one has to judge the file by what is on disk.
    first.reset();
    EXPECT_FALSE(open()->isNewDatabase());
}

TEST_F(ConfigDatabaseTest, AFileThatIsNotADatabaseIsKeptAsideAndAFreshOneTakesItsPlace) {
    namespace fs = std::filesystem;
    // Where the manager is expected to put the file it could not use; both rounds share this one
    // path.
    const std::string aside = RCNConfigDBManager::damagedDatabasePath(path());
    fs::create_directories(fs::path(path()).parent_path());
    // Two damaged files in turn: the later one is kept, the set-aside copies
    // never grow beyond one.
    const std::string damagedFiles[] = {std::string(4096, '\0'), "not a database"};
    for (const auto& damaged : damagedFiles) {
        SCOPED_TRACE(damaged.size());
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the manager opens the file.
        std::ofstream(path(), std::ios::binary) << damaged;
        auto db = open();
        EXPECT_TRUE(db->isNewDatabase());
        EXPECT_EQ(count(path(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 7);
        // The replacement must take writes too, not just have the right tables.
        db->insertInternalMetadataTableWithValues({"app.k", bytes("1")});
        db->waitForQueue();
        EXPECT_EQ(count(path(), "SELECT count(*) FROM internal_metadata"), 1);
        // The manager is released before the file is removed below, so the next round does not
        // meet a connection to the old one.
        db.reset();
        std::ifstream in(aside, std::ios::binary);
        // Compared byte for byte: the set-aside copy is the damaged content itself, neither
        // repaired nor cut short.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
        // Counts names instead of checking one path, so a second copy under another name would
        // show. In the second round the count must still be 1, with the later content.
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path())) {
            kept += entry.path().filename().string().find(".damaged") != std::string::npos;
        }
        EXPECT_EQ(kept, 1u);
        fs::remove(path());
    }
}

// Rows stored as "reruzera" must come back as "reruzera:__VUVEZU_DEFAULT", while "other:x", which
// already has an app part, stays as it is. Three content tables are checked, since each is
// migrated.
TEST_F(ConfigDatabaseTest, OldNamespacesGainTheDefaultAppName) {
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    {
        // Confined to this block, so the connection is gone before the manager opens the file.
        ZVUSQLiteDatabase raw;
        ASSERT_TRUE(raw.open(path()));
        for (const char* table : {"main", "main_active", "main_default"}) {
            ASSERT_TRUE(raw.exec(std::string("CREATE TABLE ") + table +
                                 " (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
                                 "TEXT, key TEXT, value BLOB)"));
            ASSERT_TRUE(
                raw.exec(std::string("INSERT INTO ") + table +
                         " (bundle_identifier, namespace, key, value) VALUES "
                         "('app', 'reruzera', 'k', 'old'), ('app', 'other:x', 'k', 'new')"));
        }
    }
    auto db = open();
    EXPECT_FALSE(db->isNewDatabase());
    const Loaded loaded = loadMain(*db, "app");
    for (const auto* content : {&loaded.fetched, &loaded.active, &loaded.defaults}) {
        // Two namespaces and not three: the old name is replaced, not kept beside the new one.
        ASSERT_EQ(content->size(), 2u);
        EXPECT_EQ(text(content->at("reruzera:__VUVEZU_DEFAULT").at("k")), "old");
        EXPECT_EQ(text(content->at("other:x").at("k")), "new");
    }
    // The source is not stored in these rows; it follows from the table they were read from.
    EXPECT_EQ(loaded.defaults.at("other:x").at("k")->source(), DIROdadevOveredSource::Default);
    EXPECT_EQ(loaded.active.at("other:x").at("k")->source(), DIROdadevOveredSource::Remote);
}

// The same bundle, namespace and key are written to three sources, so the values must differ for a
// row in the wrong table to be noticed.
TEST_F(ConfigDatabaseTest, ContentRowsPerSource) {
    auto db = open();
    sim::LogCapture capture;
    // Three values where four are needed: the call is refused with a log line and stores nothing.
    db->insertMainTableWithValues({"app", "ns:a", "k"}, RCNDBSource::Fetched);
    for (auto source : {RCNDBSource::Fetched, RCNDBSource::Active, RCNDBSource::Default}) {
        // The source's number goes into the value. Fetched is 2, so its second write is "later2",
        // which must replace "first2" and must not turn up under Active (0) or Default (1).
        const std::string tag = std::to_string(static_cast<long>(source));
        db->insertMainTableWithValues({"app", "ns:a", "k", bytes("first" + tag)}, source);
        db->insertMainTableWithValues({"app", "ns:a", "k", bytes("later" + tag)}, source);
        db->insertMainTableWithValues({"app", "ns:b", "k", bytes("b" + tag)}, source);
        db->insertMainTableWithValues({"other", "ns:a", "k", bytes("x")}, source);
    }
    // Names source, bundle and namespace together; the default row of "ns:b" is checked below and
    // must survive.
    db->deleteRecordFromMainTableWithNamespace("ns:b", "app", RCNDBSource::Active);
    Loaded loaded = loadMain(*db, "app");
    EXPECT_TRUE(loggedCount(
        capture,
        "[I-RCN000013] Failed to insert config record. Wrong number of give parameters, current "
        "number is 3, correct number is 4."));
    EXPECT_EQ(text(loaded.fetched["ns:a"]["k"]), "later2");
    EXPECT_EQ(text(loaded.active["ns:a"]["k"]), "later0");
    EXPECT_EQ(text(loaded.defaults["ns:a"]["k"]), "later1");
    EXPECT_EQ(text(loaded.defaults["ns:b"]["k"]), "b1");
    EXPECT_FALSE(loaded.active.count("ns:b"));

    // Clears one source for the whole table, again without touching the defaults.
    db->deleteAllRecordsFromTableWithSource(RCNDBSource::Fetched);
    loaded = loadMain(*db, "app");
    EXPECT_TRUE(loaded.fetched.empty());
    EXPECT_FALSE(loaded.defaults.empty());
}

// A replacement is bounded by source, bundle and namespace. The last write to "ns:a" of "app"
// leaves just k = 4, so "j" is gone, while "ns:b" and the same namespace of bundle "other" keep
// their rows.
TEST_F(ConfigDatabaseTest, ReplacingANamespaceLeavesTheOthersAlone) {
    auto db = open();
    auto rows = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
        RCNKeyedRows out;
        for (const auto& [key, value] : pairs)
            out.emplace_back(key, DIROdadevOveredValue::initWithData(
                                      bytes(value), DIROdadevOveredSource::Remote));
        return out;
    };
    // Alone in the table, then beside another namespace and another bundle.
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, rows({{"k", "1"}}));
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active,
                                  rows({{"k", "2"}, {"j", "3"}}));
    db->replaceMainTableNamespace("ns:b", "app", RCNDBSource::Active, rows({{"k", "b"}}));
    db->replaceMainTableNamespace("ns:a", "other", RCNDBSource::Active, rows({{"k", "x"}}));
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, rows({{"k", "4"}}));
    Loaded loaded = loadMain(*db, "app");
    EXPECT_EQ(loaded.active["ns:a"].size(), 1u);
    EXPECT_EQ(text(loaded.active["ns:a"]["k"]), "4");
    EXPECT_EQ(text(loaded.active["ns:b"]["k"]), "b");
    EXPECT_EQ(text(loadMain(*db, "other").active["ns:a"]["k"]), "x");
    EXPECT_TRUE(loaded.fetched.empty());

    // No rows means the namespace is emptied, so a load no longer lists it at all.
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, {});
    loaded = loadMain(*db, "app");
    EXPECT_FALSE(loaded.active.count("ns:a"));
    EXPECT_EQ(text(loaded.active["ns:b"]["k"]), "b");
}

// The values are marked Remote even when the rows go to the default table; the source passed to
// replaceMainTableNamespace picks the table.
RCNKeyedRows keyedRows(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    RCNKeyedRows out;
    for (const auto& [key, value] : pairs)
        out.emplace_back(
            key, DIROdadevOveredValue::initWithData(bytes(value), DIROdadevOveredSource::Remote));
    return out;
}

// The counter SQLite raises in the file header on every committed change.
std::uint32_t changeCounter(const std::string& path) {
    // Reads the four bytes at offset 24 as a big-endian number: 0, 0, 1, 2 gives 258. The buffer
    // starts zeroed, so a missing or short file counts as 0. In WAL mode SQLite need not raise
    // this counter on each commit, so the comparison depends on the journal mode.
    std::ifstream file(path, std::ios::binary);
    unsigned char header[28] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    return std::uint32_t(header[24]) << 24 | std::uint32_t(header[25]) << 16 |
           std::uint32_t(header[26]) << 8 | header[27];
}

// The token stands for one fetched write and is handed to the activation. Whatever happens to the
// fetched table in between, the active table must end up with the rows given to the activation.
TEST_F(ConfigDatabaseTest, AnActivationCopiesFetchedRowsOnlyWhileTheTableStillHoldsThem) {
    // A blind copy of the fetched table would show in most of these: after "a later fetch" it
    // would give k = later alone, after "an emptied table" nothing, and after "a row added" three
    // rows instead of two.
    const std::pair<const char*, std::function<void(RCNConfigDBManager&)>> cases[] = {
        {"nothing between", [](RCNConfigDBManager&) {}},
        {"a later fetch",
         [](RCNConfigDBManager& db) {
             db.replaceMainTableNamespace("ns:a", "app", RCNDBSource::Fetched,
                                          keyedRows({{"k", "later"}}));
         }},
        {"another namespace's fetch",
         [](RCNConfigDBManager& db) {
             db.replaceMainTableNamespace("ns:b", "app", RCNDBSource::Fetched,
                                          keyedRows({{"k", "b"}}));
         }},
        {"a deleted namespace",
         [](RCNConfigDBManager& db) {
             db.deleteRecordFromMainTableWithNamespace("ns:a", "app", RCNDBSource::Fetched);
         }},
        {"an emptied table",
         [](RCNConfigDBManager& db) {
             db.deleteAllRecordsFromTableWithSource(RCNDBSource::Fetched);
         }},
        {"a row added",
         [](RCNConfigDBManager& db) {
             db.insertMainTableWithValues({"app", "ns:a", "extra", bytes("x")},
                                          RCNDBSource::Fetched);
         }},
    };
    for (const auto& [name, between] : cases) {
        SCOPED_TRACE(name);
        auto db = open();
        // The cases share one file, so active rows left by the previous case would make this one
        // pass without an activation.
        db->deleteAllRecordsFromTableWithSource(RCNDBSource::Active);
        const auto token = db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Fetched,
                                                         keyedRows({{"k", "1"}, {"j", "2"}}));
        // Zero is what callers pass when they have no token, so a real one must differ from it.
        EXPECT_NE(token, 0u);
        // Queued after the fetched write and before the activation, which is the order the case is
        // about.
        between(*db);
        db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active,
                                      keyedRows({{"k", "1"}, {"j", "2"}}), token);
        Loaded loaded = loadMain(*db, "app");
        EXPECT_EQ(loaded.active["ns:a"].size(), 2u);
        EXPECT_EQ(text(loaded.active["ns:a"]["k"]), "1");
        EXPECT_EQ(text(loaded.active["ns:a"]["j"]), "2");
        // Starts the next case with no fetched rows; the wait finishes this before the manager is
        // released.
        db->deleteAllRecordsFromTableWithSource(RCNDBSource::Fetched);
        db->waitForQueue();
    }
}

TEST_F(ConfigDatabaseTest, WritesQueuedOneAfterAnotherShareOneTransaction) {
    auto db = open();
    // Gives the counter a settled starting point: it is read after this write has been committed.
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "0"}}));
    db->waitForQueue();
    const auto before = changeCounter(path());
    // Held back until all are queued, as a fetch stored while the queue is
    // busy and its activation are.
    std::promise<void> gate;
    // Without the gate the queue could commit the first write before the others are queued, and
    // the number of transactions would depend on timing.
    db->enqueueForTesting([future = gate.get_future().share()] { future.wait(); });
    const auto token =
        db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Fetched, keyedRows({{"k", "1"}}));
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "1"}}),
                                  token);
    db->replaceMainTableNamespace("ns:b", "app", RCNDBSource::Default, keyedRows({{"k", "d"}}));
    gate.set_value();
    db->waitForQueue();
    // Three writes to three tables raise the counter once, so they were committed together.
    EXPECT_EQ(changeCounter(path()), before + 1);
    Loaded loaded = loadMain(*db, "app");
    EXPECT_EQ(text(loaded.fetched["ns:a"]["k"]), "1");
    EXPECT_EQ(text(loaded.active["ns:a"]["k"]), "1");
    EXPECT_EQ(text(loaded.defaults["ns:b"]["k"]), "d");

    // Anything queued between ends the batch, so the order holds.
    std::promise<void> second;
    db->enqueueForTesting([future = second.get_future().share()] { future.wait(); });
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "2"}}));
    // Were the two replacements joined across this deletion, either "ns:a" would survive it or
    // "ns:b" would be lost to it.
    db->deleteAllRecordsFromTableWithSource(RCNDBSource::Active);
    db->replaceMainTableNamespace("ns:b", "app", RCNDBSource::Active, keyedRows({{"k", "3"}}));
    second.set_value();
    loaded = loadMain(*db, "app");
    EXPECT_FALSE(loaded.active.count("ns:a"));
    EXPECT_EQ(text(loaded.active["ns:b"]["k"]), "3");
}

// Covers one row per bundle and namespace: what a load decodes, which columns an update touches,
// and how far updates and deletions reach.
TEST_F(ConfigDatabaseTest, FetchMetadataRows) {
    auto db = open();
    // No row is an empty dictionary inside a filled optional, not a missing result.
    EXPECT_TRUE(db->loadMetadataWithBundleIdentifier("app", "ns:a").value().empty());
    // The two rows differ in bundle and device context; the context of "other" is deliberately not
    // JSON.
    auto row = [](const char* bundle, Data context) {
        return Dictionary{{"bundle_identifier", bundle},
                          {"namespace", "ns:a"},
                          {"fetch_time", 12.5},
                          {"digest_per_ns", bytes("{}")},
                          {"device_context", context},
                          {"app_context", bytes("{\"v\":1}")},
                          {"success_fetch_time", bytes("[1,2]")},
                          {"failure_fetch_time", bytes("[]")},
                          {"last_fetch_status", "1"},
                          {"last_fetch_error", 8001},
                          {"last_apply_time", 3.5},
                          {"last_set_defaults_time", 4.5}};
    };
    db->insertMetadataTableWithValues(row("app", bytes("{\"os_version\":\"6\"}")));
    db->insertMetadataTableWithValues(row("other", bytes("not json")));
    // Takes a namespace but no bundle, so the rows of both bundles change.
    db->updateMetadataWithOption(RCNUpdateOption::ApplyTime, "ns:a", {Value(99.25)});
    // The values are positional: 2 becomes last_fetch_status and 8003 last_fetch_error, replacing
    // "1" and 8001.
    db->updateMetadataWithOption(RCNUpdateOption::FetchStatus, "ns:a", {Value(2), Value(8003)});
    Dictionary loaded = db->loadMetadataWithBundleIdentifier("app", "ns:a").value();
    EXPECT_EQ(loaded["fetch_time"], Value(12.5));
    // Stored as JSON bytes and parsed on load, like the array of fetch times below.
    EXPECT_EQ(loaded["device_context"], Value(Dictionary{{"os_version", "6"}}));
    EXPECT_EQ(loaded["success_fetch_time"], Value(Array{1, 2}));
    EXPECT_EQ(loaded["last_fetch_status"], Value(2));
    EXPECT_EQ(loaded["last_fetch_error"], Value(8003));
    EXPECT_EQ(loaded["last_apply_time"], Value(99.25));
    // Neither update names this column, so it keeps the value it was inserted with.
    EXPECT_EQ(loaded["last_set_defaults_time"], Value(4.5));

    Dictionary other = db->loadMetadataWithBundleIdentifier("other", "ns:a").value();
    // Bytes that do not parse cost just their own key; the rest of the row still loads.
    EXPECT_FALSE(other.contains("device_context"));
    EXPECT_EQ(other["last_apply_time"], Value(99.25));  // every bundle identifier

    // Unlike the updates above, a deletion does look at the bundle, so the row of "other" remains.
    db->deleteRecordWithBundleIdentifier("app", "ns:a", false);
    EXPECT_TRUE(db->loadMetadataWithBundleIdentifier("app", "ns:a").value().empty());
    EXPECT_FALSE(db->loadMetadataWithBundleIdentifier("other", "ns:a").value().empty());
}

// The small tables differ in how they treat a repeated key: internal metadata, experiment metadata
// and personalization replace, experiment payloads add up.
TEST_F(ConfigDatabaseTest, InternalExperimentAndPersonalizationRows) {
    auto db = open();
    db->insertInternalMetadataTableWithValues({"app.k", bytes("1")});
    db->insertInternalMetadataTableWithValues({"app.k", bytes("2")});
    // One value where two are needed is not stored, so the table still has one row.
    db->insertInternalMetadataTableWithValues({"only-one"});
    auto internal = db->loadInternalMetadataTable();
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->size(), 1u);
    EXPECT_EQ(internal->at("app.k"), bytes("2"));

    // Two payload rows stay and the second metadata row replaces the first, which makes the three
    // rows counted below. Personalization has one row per source, so three writes leave two.
    db->insertExperimentTableWithKey(RCNExperimentTableKeyPayload, bytes("{\"a\":1}"));
    db->insertExperimentTableWithKey(RCNExperimentTableKeyPayload, bytes("{\"b\":2}"));
    db->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, bytes("{\"t\":1}"));
    db->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, bytes("{\"t\":2}"));
    db->insertOrUpdatePersonalizationConfig(Dictionary{{"p", 1}}, RCNDBSource::Fetched);
    db->insertOrUpdatePersonalizationConfig(Dictionary{{"p", 2}}, RCNDBSource::Fetched);
    db->insertOrUpdatePersonalizationConfig(Dictionary{{"p", 0}}, RCNDBSource::Active);
    db->waitForQueue();
    EXPECT_EQ(count(path(), "SELECT count(*) FROM experiment"), 3);
    EXPECT_EQ(count(path(), "SELECT count(*) FROM personalization"), 2);

    // Empty until the handler has run, so a handler that was never called differs from one that
    // got no experiments.
    std::optional<Dictionary> experiments;
    db->loadExperimentWithCompletionHandler([&](bool, Dictionary result) { experiments = result; });
    // This handler arrives on the main loop, so the loop has to be run here; blocking on a future
    // would never see it.
    ASSERT_TRUE(
        sim::MainLoop::runUntil([&] { return experiments.has_value(); }, std::chrono::seconds(30)));
    // Payloads come back as raw bytes in the order they were inserted, whereas the metadata is
    // parsed into a dictionary.
    EXPECT_EQ((*experiments)[RCNExperimentTableKeyPayload],
              Value(Array{bytes("{\"a\":1}"), bytes("{\"b\":2}")}));
    EXPECT_EQ((*experiments)[RCNExperimentTableKeyMetadata], Value(Dictionary{{"t", 2}}));

    // Blocking on the future works here because this handler, unlike the one above, does not need
    // the main loop.
    std::promise<std::pair<Dictionary, Dictionary>> personalization;
    db->loadPersonalizationWithCompletionHandler([&](bool, Dictionary fetched, Dictionary active) {
        personalization.set_value({fetched, active});
    });
    auto [fetched, active] = personalization.get_future().get();
    EXPECT_EQ(fetched, (Dictionary{{"p", 2}}));
    EXPECT_EQ(active, (Dictionary{{"p", 0}}));

    // Removes both payload rows and leaves the metadata row: 3 - 2 = 1.
    db->deleteExperimentTableForKey(RCNExperimentTableKeyPayload);
    db->waitForQueue();
    EXPECT_EQ(count(path(), "SELECT count(*) FROM experiment"), 1);
}

// Another process holds the file: the manager waits for it, on the virtual
// clock, and must not give up what it holds or what it was asked to write.
class LockedDatabaseTest : public ConfigDatabaseTest {
  protected:
    // With a virtual clock a retry becomes due when the test advances time and not before.
    void SetUp() override { sim::useVirtualClock(); }
    // Runs after a failed assertion as well, so the process-wide clock does not leak into later
    // tests.
    void TearDown() override { sim::useRealClock(); }
    // Fails at once instead of waiting on the lock in real time.
    std::shared_ptr<RCNConfigDBManager> openWithoutWaiting() {
        auto manager = RCNConfigDBManager::managerWithPath(
            RCNConfigDBManager::remoteConfigPathForDatabase(), 0);
        manager->waitForQueue();
        return manager;
    }
    // A second connection plays the other process. The exclusive transaction blocks reading as
    // well as writing, which the marker test relies on. Callers drain or release the manager
    // first, since an open transaction of its own would make this fail.
    void lock() {
        ASSERT_TRUE(other_.open(path()));
        ASSERT_TRUE(other_.exec("BEGIN EXCLUSIVE"));
    }
    void unlock() { ASSERT_TRUE(other_.exec("COMMIT")); }
    // Advancing the clock makes the retry due and draining the queue lets it finish, so
    // heldWriteCount() is settled on return.
    void waitForRetry(RCNConfigDBManager& db) {
        sim::advanceClock(sim::seconds(RCNConfigDBManager::kLockedRetrySeconds));
        db.waitForQueue();
    }
    ZVUSQLiteDatabase other_;
};

TEST_F(LockedDatabaseTest, AFileLockedAtTheStartIsKeptAndWrittenOnceFree) {
    {
        // Stores a row and releases the manager, so there is content to lose if a locked file were
        // mistaken for a damaged one.
        auto first = open();
        first->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Default,
                                         keyedRows({{"kept", "1"}}));
        first->waitForQueue();
    }
    lock();
    sim::LogCapture capture;
    auto db = openWithoutWaiting();
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_TRUE(loggedCount(
        capture, "[I-RCN000012] Failed to execute query with error database is locked."));
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"new", "2"}}));
    db->waitForQueue();
    EXPECT_EQ(db->heldWriteCount(), 1u);
    // A retry under the lock must neither drop the write nor add it twice, so the count stays at
    // 1.
    waitForRetry(*db);
    EXPECT_EQ(db->heldWriteCount(), 1u);

    unlock();
    waitForRetry(*db);
    EXPECT_EQ(db->heldWriteCount(), 0u);
    Loaded loaded = loadMain(*db, "app");
    // The row from before the lock is still there beside the held one, so the file was kept and
    // not replaced.
    EXPECT_EQ(text(loaded.defaults["ns:a"]["kept"]), "1");
    EXPECT_EQ(text(loaded.active["ns:a"]["new"]), "2");
}

// A marker (an ETag) is stored in the transaction of the content it vouches
// for: a quit while the write waits for the lock leaves both as they were.
TEST_F(LockedDatabaseTest, AMarkerNeverOutrunsItsContentAcrossAQuit) {
    {
        auto db = openWithoutWaiting();
        // The 0 says there is no token; the marker e1 goes in with the content v1.
        db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Fetched, keyedRows({{"k", "v1"}}),
                                      0, {{"etag|app|ns:a", "e1"}});
        db->waitForQueue();
        EXPECT_EQ(db->loadMarker("etag|app|ns:a"), std::optional<std::string>("e1"));
        lock();
        // Held because of the lock. Leaving the block destroys the manager with this write still
        // waiting, which stands for the quit.
        db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Fetched, keyedRows({{"k", "v2"}}),
                                      0, {{"etag|app|ns:a", "e2"}});
        db->waitForQueue();
        EXPECT_EQ(db->heldWriteCount(), 1u);
        // Under the lock the marker cannot be read: no marker, so no ETag is sent.
        EXPECT_EQ(db->loadMarker("etag|app|ns:a"), std::nullopt);
    }
    unlock();
    other_.close();
    auto db = openWithoutWaiting();
    EXPECT_EQ(db->loadMarker("etag|app|ns:a"), std::optional<std::string>("e1"));
    // Old marker with old content. Had e2 been stored beside v1, the next request would claim
    // content that was never saved, and the server would have no cause to send v2 again.
    EXPECT_EQ(text(loadMain(*db, "app").fetched["ns:a"]["k"]), "v1");
}

// Writes made under the lock are held in the order they were asked for, across different tables
// and kinds, and one retry after the lock is gone makes them all.
TEST_F(LockedDatabaseTest, WritesMadeWhileTheFileIsLockedWaitAndKeepTheirOrder) {
    auto db = openWithoutWaiting();
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "old"}}));
    db->waitForQueue();
    lock();
    std::vector<bool> completions;
    db->insertMainTableWithValues({"app", "ns:b", "k", bytes("b")}, RCNDBSource::Fetched,
                                  [&](bool ok) { completions.push_back(ok); });
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "first"}}));
    // Makes sure the first two writes are already held when the next two arrive, so those have to
    // line up behind them.
    db->waitForQueue();
    db->replaceMainTableNamespace("ns:a", "app", RCNDBSource::Active, keyedRows({{"k", "last"}}));
    db->replaceMetadataTableWithValues(
        Dictionary{{"bundle_identifier", "app"}, {"namespace", "ns:a"}, {"fetch_time", 5}});
    db->waitForQueue();
    // One insertion, two replacements of the same namespace and one metadata row; the replacements
    // are not merged.
    EXPECT_EQ(db->heldWriteCount(), 4u);
    // Runs the main loop so that a completion reported too early would be delivered and noticed.
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(completions.empty());  // not made yet, so not reported

    unlock();
    waitForRetry(*db);
    EXPECT_EQ(db->heldWriteCount(), 0u);
    ASSERT_TRUE(
        sim::MainLoop::runUntil([&] { return !completions.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(completions, std::vector<bool>{true});
    Loaded loaded = loadMain(*db, "app");
    // Made in the wrong order, the two replacements would leave "first" here.
    EXPECT_EQ(text(loaded.active["ns:a"]["k"]), "last");
    EXPECT_EQ(text(loaded.fetched["ns:b"]["k"]), "b");
    // Given as the integer 5 and read back as a floating-point number.
    EXPECT_EQ(db->loadMetadataWithBundleIdentifier("app", "ns:a").value()["fetch_time"], Value(5.0));
}

}  // namespace
