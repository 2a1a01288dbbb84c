// Every SQLite store of the program against every fault of the database
// policy at every moment: what a store acknowledged is there once the fault
// ends and again after a restart; nothing is deleted but a damaged file, and
// that one is kept aside. A store added later fails the scan at the end until
// it is in the table.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "services/experiments/APMEDatabase.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEvent.h"
#include "services/measurement/APMConditionalUserProperty.h"
#include "services/measurement/APMEventAggregates.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMPBCells.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/util/ZVUSQLite.h"
#include "platform/testing/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

// What a store answered to one write.
enum class Outcome { Acknowledged, Kept, Refused };

// One store seen through what it offers its owner. Values are short texts.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::string path() const = 0;
    virtual std::vector<std::string> tables() const = 0;
    // Every kind of write, each with its read; the first is the one a bad
    // row and a damaged page are tried with.
    virtual std::vector<std::string> kinds() const = 0;
    // Opens (or starts opening); the store may not be usable yet.
    virtual void open() = 0;
    virtual void close() = 0;
    virtual Outcome write(const std::string& kind, const std::string& value) = 0;
    // What the store answers now; nullopt for no answer (yet).
    virtual std::optional<std::set<std::string>> read(const std::string& kind) = 0;
    // Lets the store's own retries run (virtual time) and finish.
    virtual void settle() = 0;
    // Stores one row its reader cannot decode; false when every row decodes.
    virtual bool storeBadRow() { return false; }
};

constexpr int kBusyMilliseconds = 20;
// Bytes written with each value, so that a few writes grow the file.
constexpr std::size_t kPadding = 600;

// The remote-configuration database: it keeps what it cannot write now.
class RemoteConfigStore : public Store {
  public:
    std::string path() const override { return RCNConfigDBManager::remoteConfigPathForDatabase(); }
    std::vector<std::string> tables() const override {
        return {"main",          "main_active",       "main_default",   "fetch_metadata_v2",
                "internal_metadata", "experiment", "personalization"};
    }
    std::vector<std::string> kinds() const override {
        return {"active", "fetched", "defaults", "internal metadata"};
    }
    void open() override {
        manager_ = RCNConfigDBManager::managerWithPath(path(), kBusyMilliseconds);
        manager_->waitForQueue();
    }
    void close() override {
        if (manager_) manager_->waitForQueue();
        manager_.reset();
    }
    Outcome write(const std::string& kind, const std::string& value) override {
        if (kind == "internal metadata") {
            manager_->insertInternalMetadataTableWithValues(
                {Value("key:" + value), Value(Data(kPadding, 'v'))});
        } else {
            manager_->replaceMainTableNamespace(
                "ns:" + value, "app", sourceOf(kind),
                {{"k", DIROdadevOveredValue::initWithData(Data(kPadding, 'v'),
                                                          DIROdadevOveredSource::Remote)}});
        }
        manager_->waitForQueue();
        return Outcome::Acknowledged;
    }
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (kind == "internal metadata") {
            auto table = manager_->loadInternalMetadataTable();
            if (!table) return std::nullopt;
            std::set<std::string> values;
            for (const auto& [key, bytes] : *table)
                if (key.rfind("key:", 0) == 0) values.insert(key.substr(4));
            return values;
        }
        auto answer = std::make_shared<std::promise<std::set<std::string>>>();
        auto future = answer->get_future();
        const RCNDBSource source = sourceOf(kind);
        manager_->loadMainWithBundleIdentifier(
            "app", [answer, source](bool, RCNNamespaceValues fetched, RCNNamespaceValues active,
                                    RCNNamespaceValues defaults) {
                const RCNNamespaceValues& table = source == RCNDBSource::Fetched ? fetched
                                                  : source == RCNDBSource::Default ? defaults
                                                                                   : active;
                std::set<std::string> values;
                for (const auto& [ns, keys] : table)
                    if (!keys.empty()) values.insert(ns.substr(3));
                answer->set_value(values);
            });
        manager_->waitForQueue();
        pending_ = std::move(future);
        return collect();
    }
    void settle() override {
        for (int i = 0; i < 3; ++i) {
            sim::advanceClock(sim::seconds(RCNConfigDBManager::kLockedRetrySeconds));
            manager_->waitForQueue();
        }
    }
    // A read held back answers once the file is free.
    std::optional<std::set<std::string>> collect() {
        if (!pending_.valid()) return std::nullopt;
        // Posted to the global queue by the database queue, already drained.
        if (pending_.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
            return std::nullopt;
        return pending_.get();
    }
    std::size_t held() { return manager_ ? manager_->heldWriteCount() : 0; }

  private:
    static RCNDBSource sourceOf(const std::string& kind) {
        return kind == "fetched"    ? RCNDBSource::Fetched
               : kind == "defaults" ? RCNDBSource::Default
                                    : RCNDBSource::Active;
    }
    std::shared_ptr<RCNConfigDBManager> manager_;
    std::future<std::set<std::string>> pending_;
};

// The owner of an APMSqliteStore-based database keeps a write that failed for
// a transient fault (the measurement engine does, see its own tests), and
// retries the start as the engine and the task manager do.
class KeepingOwner : public Store {
  public:
    void settle() override {
        for (int i = 0; i < 3 && (!opened() || !kept_.empty()); ++i) {
            sim::advanceClock(sim::seconds(5));
            if (!opened()) tryOpen();
            std::vector<std::pair<std::string, std::string>> again;
            again.swap(kept_);
            for (const auto& [kind, value] : again) {
                if (!opened() || attempt(kind, value) != Outcome::Acknowledged)
                    kept_.emplace_back(kind, value);
            }
        }
    }
    void open() override { tryOpen(); }
    Outcome write(const std::string& kind, const std::string& value) override {
        if (!opened() || !kept_.empty()) {
            kept_.emplace_back(kind, value);
            return Outcome::Kept;
        }
        const Outcome outcome = attempt(kind, value);
        if (outcome == Outcome::Kept) kept_.emplace_back(kind, value);
        return outcome;
    }

  protected:
    virtual bool opened() const = 0;
    virtual void tryOpen() = 0;
    virtual Outcome attempt(const std::string& kind, const std::string& value) = 0;
    std::vector<std::pair<std::string, std::string>> kept_;
};

class MeasurementStore : public KeepingOwner {
  public:
    std::string path() const override { return APMMeasurementDirectoryPath("faults.sql"); }
    std::vector<std::string> tables() const override {
        return {"app_metadata",           "raw_events_metadata",  "raw_events",
                "events",                 "user_attributes",      "queue",
                "event_filters",          "property_filters",     "audience_filter_values",
                "purchase_transactions",  "subscriptions",        "conditional_properties",
                "main_event_params"};
    }
    std::vector<std::string> kinds() const override {
        return {"raw events", "event aggregates", "user attributes", "queued bundles",
                "conditional properties"};
    }
    void close() override { database_.reset(); }
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (!database_) return std::nullopt;
        NSError error;
        std::set<std::string> names;
        if (kind == "event aggregates") {
            auto all = database_->allEventAggregates(&error);
            if (!all) return std::nullopt;
            for (const auto& aggregates : *all) names.insert(aggregates.name());
        } else if (kind == "user attributes") {
            auto all = database_->userAttributesIncludingInternal(true, &error);
            if (!all) return std::nullopt;
            for (const auto& attribute : *all) names.insert(attribute.name());
        } else if (kind == "queued bundles") {
            auto all = database_->queryBundles(1000, int64_t{1} << 40, &error);
            if (!all) return std::nullopt;
            for (const auto& [bundle, rowID] : *all)
                names.insert(APMPBGetString(bundle.get(), 14).value_or("").substr(kPadding));
        } else if (kind == "conditional properties") {
            auto all = database_->conditionalUserPropertiesWithPrefix("", "", &error);
            if (!all) return std::nullopt;
            for (const auto& property : *all) names.insert(property.name());
        } else {
            auto events = database_->rawEventsAfterRowID(0, &error);
            if (!events) return std::nullopt;
            for (const auto& event : *events) names.insert(event.rawEvent().name());
        }
        return names;
    }
    bool storeBadRow() override {
        // An event whose metadata row is missing.
        auto event = APMEvent::initWithOrigin("app", false, "orphan", 1, 0, {});
        return database_ && database_->insertRawEvent(*event, 12345, false);
    }

  protected:
    bool opened() const override { return database_ != nullptr; }
    void tryOpen() override {
        NSError error;
        database_ = APMDatabase::initWithDatabaseName("faults.sql", nullptr, &error,
                                                      kBusyMilliseconds);
    }
    Outcome attempt(const std::string& kind, const std::string& value) override {
        const double now = sim::wallClockSeconds();
        const std::string padding(kPadding, 'p');
        const bool stored = database_->performTransaction([&] {
            if (kind == "event aggregates") {
                auto aggregates = APMEventAggregates::initWithName(value, 1, 1, 1, now);
                return aggregates && database_->updateEventAggregates(*aggregates);
            }
            if (kind == "user attributes") {
                auto attribute = APMUserAttribute::initWithOrigin(
                    "app", value, APMValue::initWithInt64(static_cast<int64_t>(now)), now);
                return attribute && database_->updateUserAttribute(*attribute);
            }
            if (kind == "queued bundles") {
                auto bundle = APMPBMeasurementBundle::make();
                APMPBSetString(bundle.get(), 14, Value(padding + value));
                APMPBSetInt64(bundle.get(), 5, static_cast<int64_t>(now * 1000));
                return database_->insertBundle(*bundle, false, now, 2419200, 86400);
            }
            if (kind == "conditional properties") {
                APMConditionalUserProperty property;
                property.setName(value);
                property.setOrigin("app");
                Value text(padding);
                property.setValue(APMValue::initWithString(&text));
                property.setCreationTimestamp(now);
                return database_->updateConditionalUserProperty(property);
            }
            auto event =
                APMEvent::initWithOrigin("app", false, value, 1, 0, {{"p", Value(padding)}});
            auto metadata = APMPBMeasurementBundle::make();
            APMPBSetString(metadata.get(), 14, Value("1:2:mac:3"));
            return database_->insertIfNotExistsRawEventMetadata(*metadata) &&
                   database_->insertRawEvent(*event, APMDatabase::metadataFingerprint(*metadata),
                                             false);
        });
        if (stored) return Outcome::Acknowledged;
        return database_->lastTransactionMayBeRetried() ? Outcome::Kept : Outcome::Refused;
    }
    std::unique_ptr<APMDatabase> database_;
};

class ExperimentsStore : public KeepingOwner {
  public:
    std::string path() const override { return (sim::lumbrelHome() + "/experiments.sql"); }
    std::vector<std::string> tables() const override {
        return {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable};
    }
    std::vector<std::string> kinds() const override {
        return {"pending snapshots", "activated snapshots", "launched snapshots"};
    }
    void close() override { database_.reset(); }
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (!database_) return std::nullopt;
        auto all = kind == "activated snapshots"  ? database_->fetchAllActivatedSnapshots()
                   : kind == "launched snapshots" ? database_->fetchAllLaunchedSnapshots()
                                                  : database_->fetchAllPendingSnapshots();
        if (!all) return std::nullopt;
        std::set<std::string> names;
        for (const auto& snapshot : *all) names.insert(snapshot->SDKName());
        return names;
    }
    bool storeBadRow() override {
        ZVUSQLiteDatabase raw;
        return raw.open(path()) &&
               raw.exec(std::string("INSERT INTO ") + kAPMEPendingSnapshotTable +
                        " (sdk_name, snapshotProto, timestamp) VALUES ('bad', x'ffffffff', 1)");
    }

  protected:
    bool opened() const override { return database_ != nullptr; }
    void tryOpen() override { database_ = APMEDatabase::initWithPath(path(), kBusyMilliseconds); }
    Outcome attempt(const std::string& kind, const std::string& value) override {
        // A launched experiment has the ID 0; activation files it apart.
        std::vector<std::shared_ptr<APMEExperiment>> experiments{
            APMEExperiment::initWithExperimentID(Value(kind == "launched snapshots" ? 0 : 1),
                                                 std::vector<APMPBFlagRef>{})};
        auto snapshot = APMESnapshot::initWithSDKName(Value(value), experiments);
        const bool stored =
            kind == "pending snapshots"
                ? database_->upsertPendingExperimentSnapshots(APMEDatabase::Snapshots{snapshot})
                : database_->performTransaction([&] {
                      return database_->activateSnapshot(snapshot, sim::wallClockSeconds());
                  });
        if (stored) return Outcome::Acknowledged;
        // The store reports a failed write; whether it was transient shows
        // in the file still being there.
        return Outcome::Kept;
    }
    std::unique_ptr<APMEDatabase> database_;
};

enum class Fault {
    ExclusiveLock,  // another connection holds BEGIN EXCLUSIVE
    ReservedLock,   // another connection holds BEGIN IMMEDIATE: busy for writers
    DamagedPage,    // one page of the table is overwritten
    BadRow,         // one row the reader cannot decode, or whose partner is missing
    FileSizeLimit,  // RLIMIT_FSIZE at the file's size, in a child ignoring SIGXFSZ
    ReadOnly,       // the file may not be written, in a child that is not its owner
};
enum class Moment { Start, Write, Read };

const char* nameOf(Fault fault) {
    switch (fault) {
        case Fault::ExclusiveLock:
            return "exclusive lock";
        case Fault::ReservedLock:
            return "busy";
        case Fault::DamagedPage:
            return "damaged page";
        case Fault::BadRow:
            return "bad row";
        case Fault::FileSizeLimit:
            return "file-size limit";
        case Fault::ReadOnly:
            return "read-only file";
    }
    return "?";
}
const char* nameOf(Moment moment) {
    switch (moment) {
        case Moment::Start:
            return "start";
        case Moment::Write:
            return "write";
        case Moment::Read:
            return "read";
    }
    return "?";
}

// Overwrites the first page of `table` with bytes no page can hold.
void damagePage(const std::string& path, const std::string& table) {
    int64_t root = 0, pageSize = 0;
    {
        ZVUSQLiteDatabase db;
        ASSERT_TRUE(db.open(path));
        auto statement = db.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?");
        ASSERT_TRUE(statement.bindText(1, table));
        ASSERT_EQ(statement.step(), ZVUSQLiteStatement::StepResult::Row) << table;
        root = statement.columnInt64(0);
        pageSize = db.queryInt64("PRAGMA page_size").value_or(4096);
    }
    ASSERT_GT(root, 1);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * pageSize);
    const std::string junk(static_cast<size_t>(pageSize), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Runs `body` in a child process; its exit status (0 for success).
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

struct Row {
    std::string store;
    Fault fault;
    Moment moment;
    std::string kind;   // of the writes and reads
    std::string table;  // for a damaged page
};

std::unique_ptr<Store> makeStore(const std::string& name) {
    if (name == "remote configuration") return std::make_unique<RemoteConfigStore>();
    if (name == "measurement") return std::make_unique<MeasurementStore>();
    if (name == "experiments") return std::make_unique<ExperimentsStore>();
    return nullptr;
}

// The stores, by the files that open their databases.
const std::vector<std::pair<std::string, std::vector<std::string>>>& storeTable() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"remote configuration", {"services/remoteconfig/RCNConfigDBManager.cpp"}},
        {"measurement",
         {"services/measurement/APMDatabase.cpp", "services/measurement/APMSqliteStore.cpp",
          "services/measurement/APMSqliteStore.h"}},
        {"experiments", {"services/experiments/APMEDatabase.cpp"}},
    };
    return table;
}

std::vector<Row> rows() {
    std::vector<Row> all;
    for (const auto& [name, files] : storeTable()) {
        auto store = makeStore(name);
        const auto kinds = store->kinds();
        for (Moment moment : {Moment::Start, Moment::Write, Moment::Read}) {
            // A bad row and a damaged page with the first kind; the faults
            // of the whole file with every kind of write and read.
            all.push_back({name, Fault::BadRow, moment, kinds.front(), ""});
            for (const auto& table : store->tables())
                all.push_back({name, Fault::DamagedPage, moment, kinds.front(), table});
            for (const auto& kind : kinds) {
                if (moment == Moment::Start && kind != kinds.front()) continue;
                for (Fault fault : {Fault::ExclusiveLock, Fault::ReservedLock,
                                    Fault::FileSizeLimit, Fault::ReadOnly})
                    all.push_back({name, fault, moment, kind, ""});
            }
        }
    }
    return all;
}

class DatabaseFaultsTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override { sim::useVirtualClock(); }
    void TearDown() override { sim::useRealClock(); }
    sim::TemporaryHome home_;
};

std::string describe(const Row& row) {
    return row.store + " / " + nameOf(row.fault) + (row.table.empty() ? "" : " in " + row.table) +
           " / at " + nameOf(row.moment) + " of " + row.kind;
}

TEST_P(DatabaseFaultsTest, WhatWasAcknowledgedOutlivesTheFaultAndARestart) {
    const Row& row = GetParam();
    SCOPED_TRACE(describe(row));
    auto store = makeStore(row.store);
    store->open();
    const std::string& kind = row.kind;
    ASSERT_EQ(store->write(kind, "before"), Outcome::Acknowledged);
    if (row.fault == Fault::BadRow && !store->storeBadRow()) GTEST_SKIP() << "every row decodes";
    store->close();
    const std::string path = store->path();
    std::set<std::string> acknowledged{"before"};
    bool damaged = false;

    if (row.fault == Fault::FileSizeLimit || row.fault == Fault::ReadOnly) {
#if defined(__SANITIZE_THREAD__)
        // A child forked from a process whose stores run their own threads is
        // outside what ThreadSanitizer supports; the other builds run these.
        GTEST_SKIP() << "a forked child runs in the builds without ThreadSanitizer";
#endif
        // The process that meets the fault must live through it and refuse
        // nothing in silence; what it had stored stays.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        if (row.fault == Fault::ReadOnly) {
            ::chmod(path.c_str(), 0444);
            ::chmod(fs::path(path).parent_path().c_str(), 0555);
        }
        const int status = inChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            if (row.fault == Fault::FileSizeLimit) {
                struct rlimit limit {};
                limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(before.st_size);
                ::setrlimit(RLIMIT_FSIZE, &limit);
            } else if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return 10;
            }
            store->open();
            if (row.moment == Moment::Read) {
                store->settle();
                auto seen = store->read(kind);
                if (seen && !seen->count("before")) return 11;
            } else {
                // Enough to grow the file past the limit.
                for (int i = 0; i < 20; ++i)
                    if (store->write(kind, "w" + std::to_string(i)) == Outcome::Refused)
                        return 12;
            }
            store->close();
            return 0;
        });
        ::chmod(fs::path(path).parent_path().c_str(), 0755);
        ::chmod(path.c_str(), 0644);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fs::exists(path));
        store = makeStore(row.store);
        store->open();
    } else {
        ZVUSQLiteDatabase other;
        auto applyFault = [&] {
            if (row.fault == Fault::ExclusiveLock || row.fault == Fault::ReservedLock) {
                EXPECT_TRUE(other.open(path));
                EXPECT_TRUE(other.exec(row.fault == Fault::ExclusiveLock ? "BEGIN EXCLUSIVE"
                                                                         : "BEGIN IMMEDIATE"));
            } else if (row.fault == Fault::DamagedPage) {
                damagePage(path, row.table);
                damaged = true;
            }
        };
        auto endFault = [&] {
            if (other.isOpen()) {
                other.exec("COMMIT");
                other.close();
            }
        };
        if (row.moment == Moment::Start) {
            applyFault();
            store->open();
        } else {
            store->open();
            applyFault();
        }
        if (row.moment == Moment::Read) {
            auto seen = store->read(kind);
            // No answer yet is fine; an answer without what is stored is not.
            if (seen && !damaged) {
                EXPECT_TRUE(seen->count("before"));
            }
        }
        const Outcome during = store->write(kind, "during");
        if (!damaged) {
            EXPECT_NE(during, Outcome::Refused);
        }
        if (during != Outcome::Refused) acknowledged.insert("during");
        endFault();
        store->settle();
    }

    // After the fault, and again after a restart.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after the fault" : "after a restart");
        auto seen = store->read(kind);
        if (!seen) {
            store->settle();
            auto* rc = dynamic_cast<RemoteConfigStore*>(store.get());
            seen = rc && kind != "internal metadata" ? rc->collect() : store->read(kind);
        }
        ASSERT_TRUE(seen.has_value());
        for (const auto& value : acknowledged) {
            // A damaged file is set aside whole: what it held, also what was
            // written into it before the damage showed, is in the copy.
            if (damaged && !seen->count(value)) {
                EXPECT_TRUE(fs::exists(ZVUSQLiteDamagedCopyPath(path)));
                continue;
            }
            EXPECT_TRUE(seen->count(value)) << value;
        }
        EXPECT_TRUE(fs::exists(path));
        store->close();
        store = makeStore(row.store);
        store->open();
    }
    store->close();
}

INSTANTIATE_TEST_SUITE_P(EveryStore, DatabaseFaultsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = describe(info.param);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Every table of every store's file is damaged in a row of the table, and
// every kind of write lands: a table added later fails here until it is
// listed.
TEST(DatabaseFaultsCoverage, EveryTableOfEveryStoreIsInTheTable) {
    sim::useVirtualClock();
    sim::TemporaryHome home;
    for (const auto& [name, files] : storeTable()) {
        SCOPED_TRACE(name);
        auto store = makeStore(name);
        store->open();
        for (const auto& kind : store->kinds()) {
            SCOPED_TRACE(kind);
            EXPECT_EQ(store->write(kind, "v"), Outcome::Acknowledged);
            auto seen = store->read(kind);
            ASSERT_TRUE(seen.has_value());
            EXPECT_TRUE(seen->count("v"));
        }
        store->close();
        std::set<std::string> inFile;
        ZVUSQLiteDatabase db;
        ASSERT_TRUE(db.open(store->path()));
        auto statement = db.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (statement.step() == ZVUSQLiteStatement::StepResult::Row)
            inFile.insert(statement.columnText(0));
        const auto listed = store->tables();
        EXPECT_EQ(inFile, std::set<std::string>(listed.begin(), listed.end()));
    }
    sim::useRealClock();
}

// Every file that opens a database belongs to a store of the table.
TEST(DatabaseFaultsScan, EveryStoreThatOpensADatabaseIsInTheTable) {
    std::set<std::string> covered{"services/util/ZVUSQLite.cpp", "services/util/ZVUSQLite.h"};
    for (const auto& [name, files] : storeTable()) covered.insert(files.begin(), files.end());
    const fs::path root = LUMBREL_SOURCE_DIR;
    for (const char* top : {"app", "launcher", "platform", "services"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto& file = entry.path();
            if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h"))
                continue;
            const std::string relative = file.lexically_relative(root).string();
            if (relative.find("/tests/") != std::string::npos ||
                relative.find("/bench/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos)
                continue;
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            for (const char* opener : {"sqlite3_open", "initWithDatabasePath(",
                                       "OpenMode::ReadWrite", "OpenMode::ReadOnly"}) {
                if (text.find(opener) != std::string::npos) {
                    EXPECT_TRUE(covered.count(relative))
                        << relative << " opens a database (" << opener
                        << ") but no store of the fault table covers it";
                }
            }
        }
    }
}

}  // namespace
