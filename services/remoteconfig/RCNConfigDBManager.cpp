/*
 * Keeps remote-configuration values, fetch metadata, markers, experiments and personalization in
 * one SQLite file, touched only on a serial database queue. Public calls queue a block; the block
 * passes its work to a read or write step, which opens and prepares the file first, tries the
 * work, and starts over on a fresh file when damage is found. Work stopped by a passing fault is
 * kept in order and repeated by a timer. Namespace replacements travel a second way: they gather
 * in an open batch stored in one transaction, and any other queued block closes that batch so the
 * order of requests holds. The last fault noted steers all of these decisions, so it is cleared
 * before a try and recorded before a rollback or a close.
 */
#include "services/remoteconfig/RCNConfigDBManager.h"

#include <sqlite3.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JSON.h"
#include "services/remoteconfig/RCNLog.h"
#include "services/remoteconfig/RCNSharedInstance.h"
#include "services/util/ZVUSQLite.h"

namespace {

// Names both the current file and the old one looked for under Documents, so changing it would
// also stop the old file from being found.
constexpr const char* kDatabaseName = "RemoteConfig.sqlite3";
// Appended after a colon by the migration to namespaces stored without an app name.
constexpr const char* kDefaultAppName = "__VUVEZU_DEFAULT";
// Marks a file the system's backups leave out.
constexpr const char* kExcludeFromBackupAttribute = "user.backup_exclude_item";

// Writes kept while another process holds the file; past this, new ones are
// dropped rather than filling memory without end.
constexpr std::size_t kMaxHeldWrites = 10000;

// In KiB: room for some 100,000 keys.
constexpr const char* kCacheSize = "PRAGMA cache_size = -16384";

// Run in full whenever a freshly opened file is prepared, so each statement must be harmless on
// tables that exist already. For the same reason a column added here reaches new files only: an
// existing table keeps the shape it was made with.
const char* const kSchema[] = {
    "create TABLE IF NOT EXISTS main (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
    "TEXT, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS main_active (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, "
    "namespace TEXT, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS main_default (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, "
    "namespace TEXT, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS fetch_metadata_v2 (_id INTEGER PRIMARY KEY, bundle_identifier "
    "TEXT, namespace TEXT, fetch_time INTEGER, digest_per_ns BLOB, device_context BLOB, "
    "app_context BLOB, success_fetch_time BLOB, failure_fetch_time BLOB, last_fetch_status "
    "INTEGER, last_fetch_error INTEGER, last_apply_time INTEGER, last_set_defaults_time INTEGER)",
    "create TABLE IF NOT EXISTS internal_metadata (_id INTEGER PRIMARY KEY, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS experiment (_id INTEGER PRIMARY KEY, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS personalization (_id INTEGER PRIMARY KEY, key INTEGER, value "
    "BLOB)",
};

// The result is pasted into SQL text, which is possible because it is one of three fixed names and
// no outside input; table names cannot be bound as parameters.
const char* tableFor(RCNDBSource source) {
    switch (source) {
        case RCNDBSource::Default:
            return "main_default";
        case RCNDBSource::Active:
            return "main_active";
        case RCNDBSource::Fetched:
            // Fetched values live in the table with the plain name, which is also the fallback
            // after the switch.
            break;
    }
    return "main";
}

// Data goes in unchanged and text as its bytes without a terminator; a value that gives neither
// becomes an empty blob, not an error.
Data bytesOf(const Value& value) {
    if (const Data* data = value.asData()) return *data;
    if (auto text = value.asString()) return Data(text->begin(), text->end());
    return {};
}

std::optional<Value> parseJSON(const Data& bytes) {
    return NSJSONSerialization::JSONObjectWithData(bytes);
}

// The database's files are made, moved and removed only inside the home,
// through no link in place of a folder on the way.
std::string storeRoot() {
    return sim::lumbrelHome();
}

// Returns false when the folder cannot be made or checked. isNew is only ever raised to true here,
// so an earlier finding survives later calls.
bool ensureParentDirectory(const std::string& path, bool& isNew) {
    if (path.empty()) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000018",
               "Failed to create subdirectory for an empty file path.");
        return false;
    }
    // The status is that of the path itself and not of a link's target, so a link that points
    // nowhere still counts as an existing file.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) isNew = true;
    // Made, or checked, every time: SQLite opens by path, so a link in place
    // of a folder above the file would take the database out of the home.
    int code = 0;
    if (!sim::FileSystem::createDirectories(std::filesystem::path(path).parent_path(), storeRoot(),
                                            &code)) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000019",
               "Failed to create subdirectory for database file: " +
                   std::string(std::strerror(code)) + ".");
        return false;
    }
    return true;
}

// A failure is only logged: the database works the same without the mark. With flags of 0 the call
// creates the attribute or overwrites it, so repeating it at each preparation does no harm.
void setExcludedFromBackup(const std::string& path) {
    if (::setxattr(path.c_str(), kExcludeFromBackupAttribute, "1", 1, 0) != 0) {
        std::error_code ec(errno, std::generic_category());
        RCNLog(ZVULoggerLevel::Error, "I-RCN000017",
               "Error excluding " + std::filesystem::path(path).filename().string() +
                   " from backup " + ec.message() + ".");
    }
}

}  // namespace

namespace {
// The slot is allocated once and not deleted, so no destructor runs for it at process exit, when
// queue blocks could still be using the manager.
RCNSharedInstance<RCNConfigDBManager>& sharedManager() {
    static auto* slot = new RCNSharedInstance<RCNConfigDBManager>();
    return *slot;
}
}  // namespace

std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::sharedInstance() {
    return sharedManager().get([] { return managerWithPath(remoteConfigPathForDatabase()); });
}

// The old manager's queue is drained before it is let go, so blocks already queued for it finish
// before a new one can open the same file.
void RCNConfigDBManager::resetSharedInstanceForTesting() {
    sharedManager().reset([](RCNConfigDBManager& manager) { manager.waitForQueue(); });
}

std::string RCNConfigDBManager::remoteConfigPathForDatabase() {
    return (std::filesystem::path(sim::applicationSupportPath()) / "Zevera" / "RemoteConfig" /
            kDatabaseName)
        .string();
}

// The manager must be owned by a shared pointer before anything is queued, as the queued blocks
// find it through weak references. Opening is the first block on the queue, so the caller gets the
// manager without waiting for the file, and every later block runs after that first try.
std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::managerWithPath(
    std::string path, int busyTimeoutMilliseconds) {
    std::shared_ptr<RCNConfigDBManager> manager(
        new RCNConfigDBManager(std::move(path), busyTimeoutMilliseconds));
    std::weak_ptr<RCNConfigDBManager> weak = manager;
    manager->enqueue([weak] {
        if (auto self = weak.lock()) self->createOrOpenDatabase();
    });
    return manager;
}

// Touches no file: the connection object is made closed, and opening is left to the first block on
// the queue.
RCNConfigDBManager::RCNConfigDBManager(std::string path, int busyTimeoutMilliseconds)
    : path_(std::move(path)),
      busyTimeoutMilliseconds_(busyTimeoutMilliseconds),
      database_(std::make_unique<ZVUSQLiteDatabase>()),
      databaseOperationQueue_(DispatchQueue::create("com.zevera.ZeveraConfigService.database")) {}

RCNConfigDBManager::~RCNConfigDBManager() = default;

// Raised when no file was found before opening or when a damaged one was replaced; removing the
// database leaves it as it is.
bool RCNConfigDBManager::isNewDatabase() const {
    return isNewDatabase_;
}

// Later namespace writes then start a new batch behind whatever is queued next. Take write A, a
// load, then write B: if the batch stayed open, B would join A's transaction and the load would
// see B's values although it was asked for first. The batch itself is not lost, as its queued
// block holds its own reference.
void RCNConfigDBManager::closeBatch() {
    std::lock_guard<std::mutex> lock(batchMutex_);
    openBatch_.reset();
}

// Closing the batch comes before queueing, so a namespace write made after this call cannot slip
// in ahead of the block.
void RCNConfigDBManager::enqueue(std::function<void()> block) {
    closeBatch();
    databaseOperationQueue_->async(std::move(block));
}

// Blocks the caller until everything queued earlier and the block itself have run, which is why
// callers may capture locals by reference. It is meant for other threads: a block already on the
// database queue would wait for itself.
void RCNConfigDBManager::runOnQueue(const std::function<void()>& block) {
    closeBatch();
    databaseOperationQueue_->sync(block);
}

// Returns once the blocks queued before it are done. Writes kept for a locked file are not waited
// for, as their retry is queued by a timer.
void RCNConfigDBManager::waitForQueue() {
    runOnQueue([] {});
}

// ---- opening, schema, migration, removal

void RCNConfigDBManager::createOrOpenDatabase() {
    // The location is looked at on each start, but once the old file is gone the check costs one
    // file status. Its content is dropped, not carried over.
    const auto oldPath = std::filesystem::path(NSHomeDirectory()) / "Documents" / kDatabaseName;
    std::error_code ec;
    if (std::filesystem::exists(oldPath, ec)) {
        RCNLog(ZVULoggerLevel::Info, "I-RCN000009",
               "Old database V0 exists, removed it and replace with the new one.");
        removeDatabase(oldPath.string());
    }
    RCNLog(ZVULoggerLevel::Info, "I-RCN000062", "Loading database at path " + path_);
    // What fails here is tried again before the next read or write.
    ready();
}

// Does nothing on an open connection, so it can be called before each piece of work. On failure,
// logging also records the fault that ready() goes on to judge.
bool RCNConfigDBManager::openDatabase() {
    if (database_->isOpen()) return true;
    if (!database_->open(path_, ZVUSQLiteDatabase::OpenMode::ReadWriteCreate,
                         busyTimeoutMilliseconds_)) {
        logDatabaseError();
        return false;
    }
    // A fetch and its activation write a namespace twice in one
    // transaction: with the default cache a large one spills to the file
    // before the commit. Only a tuning: its failure changes nothing else.
    database_->exec(kCacheSize);
    return true;
}

// The gate before all work: true means the connection is open and its tables exist. Once both
// hold, the first pass through the loop returns at once without running a statement.
bool RCNConfigDBManager::ready() {
    // After a lock met while opening, further calls fail at once as busy instead of each sitting
    // through the busy timeout. The scheduled retry clears the flag and lets the file be tried
    // again.
    if (!schemaReady_ && lockedAtOpening_) {
        lastFault_ = ZVUSQLiteFault::Busy;
        return false;
    }
    lastFault_ = ZVUSQLiteFault::None;
    // The second pass exists only for a file just set aside. A damaged file fails the first pass,
    // is renamed, and the second pass makes a new one; if that is reported damaged too, the loop
    // ends, so files are not renamed endlessly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!database_->isOpen() && !ensureParentDirectory(path_, isNewDatabase_)) {
            // A folder that cannot be made counts as missing write access. SQLite was not asked,
            // so the fault is set by hand, and read() can then answer that nothing is stored.
            lastFault_ = ZVUSQLiteFault::ReadOnly;
            break;
        }
        if (openDatabase() && (schemaReady_ || prepareSchema())) return true;
        if (lastFault_ != ZVUSQLiteFault::Damaged || attempt > 0) break;
        // Not a database (or a damaged one): kept beside under another name,
        // and a fresh one takes its place. Never started over on the same file.
        if (!setDamagedDatabaseAside()) break;
        isNewDatabase_ = true;
    }
    RCNLog(ZVULoggerLevel::Error, "I-RCN000010",
           std::string("Failed to create table: the database is ") +
               ZVUSQLiteFaultName(lastFault_) + "; it is tried again later.");
    // Only a lock arms the timer and the fast refusal. After other faults the next read or write
    // simply tries to open again.
    if (lastFault_ == ZVUSQLiteFault::Busy) {
        lockedAtOpening_ = true;
        scheduleRetry();
    }
    return false;
}

// The tables count as ready before the migration runs, so a failed migration does not keep the
// database from being used; it gets another chance the next time a file is prepared.
bool RCNConfigDBManager::prepareSchema() {
    if (!createTableSchema()) return false;
    schemaReady_ = true;
    migrateV1NamespaceToV2Namespace();
    setExcludedFromBackup(path_);
    return true;
}

// Stops at the first failing statement. Tables made before it stay, and the next try passes over
// them.
bool RCNConfigDBManager::createTableSchema() {
    for (const char* sql : kSchema)
        if (!executeQuery(sql)) return false;
    return true;
}

// Rewrites names without a colon, so "config" becomes "config:__VUVEZU_DEFAULT". A rewritten name
// no longer matches the filter, which makes the step harmless to repeat, also after being cut
// short halfway.
void RCNConfigDBManager::migrateV1NamespaceToV2Namespace() {
    for (const char* table : {"main", "main_active", "main_default"}) {
        auto select = prepareSQL(std::string("SELECT namespace FROM ") + table +
                                 " WHERE namespace NOT LIKE '%:%'");
        if (!select) return;
        // The names are read to the end before any row is changed, so the updates do not alter a
        // table that is still being walked. A name is listed once per row: the first update
        // changes all rows that carry it, and the repeats match nothing and still succeed.
        std::vector<std::string> namespaces;
        while (select.step() == ZVUSQLiteStatement::StepResult::Row)
            namespaces.push_back(select.columnText(0));
        for (const auto& old : namespaces) {
            const std::string sql =
                std::string("UPDATE ") + table + " SET namespace = ? WHERE namespace = ?";
            auto update = prepareSQL(sql);
            if (!update) return;
            if (!update.bindText(1, old + ":" + kDefaultAppName) || !update.bindText(2, old) ||
                update.step() != ZVUSQLiteStatement::StepResult::Done) {
                logErrorWithSQL(sql);
                return;
            }
        }
    }
}

// Works for the current file and for the old one. Either way the note on the last fetched write is
// dropped, which costs at most one shortcut when values are activated.
void RCNConfigDBManager::removeDatabase(const std::string& path) {
    lastFetchedWrite_.reset();
    // The connection must be closed before its own file goes, or it would keep working on a file
    // that no longer has a name. Clearing the schema flag makes the next read or write create the
    // file and its tables anew.
    if (path == path_) {
        database_->close();
        schemaReady_ = false;
        // What they would write goes with the file.
        heldWrites_.clear();
    }
    int code = 0;
    if (!sim::FileSystem::removeFile(path, storeRoot(), &code)) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000011",
               "Failed to remove database at path " + path + " for error " + std::strerror(code) +
                   ".");
    }
}

bool RCNConfigDBManager::setDamagedDatabaseAside() {
    // The error text belongs to the connection, so it is copied before the close.
    const std::string reason = database_->lastError();
    database_->close();
    schemaReady_ = false;
    // The fetched rows went with the old file; an activation that still trusted the note would
    // copy from an empty table. Kept writes stay and are made on the new file.
    lastFetchedWrite_.reset();
    return ZVUSQLiteSetDamagedFileAside(path_, storeRoot(), reason);
}

std::string RCNConfigDBManager::damagedDatabasePath(const std::string& path) {
    return ZVUSQLiteDamagedCopyPath(path);
}

// The caller waits until the file is gone, and blocks queued earlier run before the removal.
void RCNConfigDBManager::removeDatabaseOnDatabaseQueueAtPath(const std::string& path) {
    runOnQueue([&] { removeDatabase(path); });
}

// ---- statement utilities

bool RCNConfigDBManager::executeQuery(const std::string& sql) {
    if (database_->exec(sql)) return true;
    noteFailure();
    RCNLog(ZVULoggerLevel::Error, "I-RCN000012",
           "Failed to execute query with error " + database_->lastError() + ".");
    return false;
}

// Callers test the returned statement and give up when it is empty; the fault is already recorded
// by then.
ZVUSQLiteStatement RCNConfigDBManager::prepareSQL(const std::string& sql) {
    auto statement = database_->prepare(sql);
    if (!statement) logErrorWithSQL(sql);
    return statement;
}

// Returns false in every case, so a failing step can log and leave in one return statement.
bool RCNConfigDBManager::logErrorWithSQL(const std::string& sql) {
    if (!sql.empty()) RCNLog(ZVULoggerLevel::Error, "I-RCN000016", "Failed with SQL: " + sql + ".");
    logDatabaseError();
    return false;
}

// Copied at the moment of failure, because a later call on the connection, such as a rollback, may
// replace what it reports.
void RCNConfigDBManager::noteFailure() {
    lastFault_ = database_->lastFault();
}

void RCNConfigDBManager::logDatabaseError() {
    noteFailure();
    RCNLog(ZVULoggerLevel::Error, "I-RCN000015",
           "Error message: " + database_->lastError() +
               ". Error code: " + std::to_string(database_->lastErrorCode()) + ".");
}

// For statements that return no rows: any step result other than done, a row included, counts as
// failure. SQLite numbers parameters from 1, hence the shift from the vector's index, so texts[0]
// fills the first question mark.
bool RCNConfigDBManager::runWithTexts(const std::string& sql,
                                      const std::vector<std::string>& texts) {
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!statement.bindText(static_cast<int>(i + 1), texts[i])) return logErrorWithSQL(sql);
    if (statement.step() != ZVUSQLiteStatement::StepResult::Done) return logErrorWithSQL(sql);
    return true;
}

// Goes through the given queue, so the caller's code does not run on the database queue; an empty
// completion is skipped.
void RCNConfigDBManager::post(std::shared_ptr<DispatchQueue> queue, WriteCompletion completion,
                              bool success) {
    if (completion) queue->async([completion, success] { completion(success); });
}

// ---- writes kept while the file is locked (database queue)

bool RCNConfigDBManager::attempt(const std::function<bool()>& work) {
    // When this fails the work has not run at all, and the fault left by ready() tells the caller
    // whether to keep the work.
    if (!ready()) return false;
    // With the fault cleared, a false result that leaves it clear means the work itself refused,
    // for example over a row of the wrong size, and trying again later would not help.
    lastFault_ = ZVUSQLiteFault::None;
    if (work()) return true;
    if (lastFault_ != ZVUSQLiteFault::Damaged) return false;
    // Damage found by any statement: the file is set aside and the work is
    // made on the new one.
    if (!setDamagedDatabaseAside()) return false;
    isNewDatabase_ = true;
    if (!ready()) return false;
    lastFault_ = ZVUSQLiteFault::None;
    // The work may have run partly on the damaged file, so it must be able to start from the
    // beginning. A second finding of damage is not handled again in this call.
    return work();
}

// The writes form a queue in order of request: a write is tried at once only when none is waiting.
// The done callback is told the final outcome, which for a kept write comes with a later retry.
void RCNConfigDBManager::write(std::function<bool()> work, std::function<void(bool)> done) {
    // A new write must not overtake kept ones. If A for some namespace is waiting and the newer B
    // were stored directly, the retry of A would later put the older values back.
    if (!heldWrites_.empty()) {
        // With 10000 writes waiting, the next one is refused and its callback told false, while
        // the older ones keep their places.
        if (heldWrites_.size() >= kMaxHeldWrites) {
            RCNLog(ZVULoggerLevel::Error, "I-RCN000012",
                   "A remote-configuration write was not stored: the database is still " +
                       std::string(ZVUSQLiteFaultName(lastFault_)) +
                       " and the writes waiting for it fill the memory set aside.");
            if (done) done(false);
            return;
        }
        heldWrites_.push_back({std::move(work), std::move(done)});
        return;
    }
    const bool ok = attempt(work);
    // Only passing faults are worth keeping the write for; any other failure is final and is
    // reported straight away.
    if (!ok && ZVUSQLiteFaultIsTransient(lastFault_)) {
        heldWrites_.push_back({std::move(work), std::move(done)});
        scheduleRetry();
        return;
    }
    if (!ok)
        RCNLog(ZVULoggerLevel::Error, "I-RCN000012",
               "A remote-configuration write was not stored: " + database_->lastError() + ".");
    if (done) done(ok);
}

// Wraps a public write: the work runs on the database queue and the completion on the main queue.
// If the manager is gone when the block's turn comes, neither of them runs.
void RCNConfigDBManager::queueWrite(std::function<bool(RCNConfigDBManager&)> work,
                                    WriteCompletion completion) {
    std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
    enqueue([weak, work = std::move(work), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        // The work may end up in the manager's own list of kept writes. A shared pointer in there
        // would make the manager own itself and stay alive for good; a plain pointer is enough, as
        // the list ends with the manager.
        RCNConfigDBManager* manager = self.get();
        self->write([manager, work] { return work(*manager); },
                    [manager, completion](bool ok) {
                        manager->post(DispatchQueue::main(), completion, ok);
                    });
    });
}

// Works from the oldest write on and stops at the first passing fault, so the order is kept. A
// write that fails for good is logged, reported and dropped, and the ones behind it still get
// their turn.
void RCNConfigDBManager::retryHeldWrites() {
    while (!heldWrites_.empty()) {
        // The write stays at the front while it is tried, so nothing has to be put back when the
        // file is still locked.
        const bool ok = attempt(heldWrites_.front().work);
        if (!ok && ZVUSQLiteFaultIsTransient(lastFault_)) {
            scheduleRetry();
            return;
        }
        if (!ok)
            RCNLog(ZVULoggerLevel::Error, "I-RCN000012",
                   "A remote-configuration write was not stored: " + database_->lastError() + ".");
        // Taken out of the list before its callback runs, so the callback finds the list without
        // it.
        HeldWrite written = std::move(heldWrites_.front());
        heldWrites_.pop_front();
        if (written.done) written.done(ok);
    }
}

// One timer serves all waiting work: further requests while it runs are absorbed by the flag.
void RCNConfigDBManager::scheduleRetry() {
    if (retryScheduled_) return;
    retryScheduled_ = true;
    std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
    databaseOperationQueue_->asyncAfter(sim::seconds(kLockedRetrySeconds), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the retries, since each of them may have to schedule the next round; with
        // the flag still set that request would be ignored and the waiting work would stall.
        self->retryScheduled_ = false;
        self->lockedAtOpening_ = false;
        // Writes go first, so a read that was waiting sees the values of the writes stored in this
        // round.
        self->retryHeldWrites();
        self->retryHeldReads();
    });
}

// Ends in one of three ways: the work delivers its answer, nothingStored answers for a database
// that cannot hold anything, or the read is kept and held tells the caller that the answer will be
// late. The work must return true only once it has handed over its answer, because false makes it
// run again.
void RCNConfigDBManager::read(std::function<bool()> work, std::function<void()> nothingStored,
                              std::function<void()> held) {
    // Kept reads are answered in order of request, so a new one lines up behind them without
    // trying the file.
    if (!heldReads_.empty()) {
        heldReads_.push_back(std::move(work));
        if (held) held();
        return;
    }
    if (attempt(work)) return;
    // No file and none can be made, or its tables could not be made for want
    // of room or write access: nothing was ever stored in them.
    std::error_code missing;
    // Checked on the path itself, so a link in the file's place counts as something present and
    // the read is kept instead of being answered as empty.
    const bool noFile = !database_->isOpen() &&
                        std::filesystem::symlink_status(path_, missing).type() ==
                            std::filesystem::file_type::not_found;
    // If the tables were ready earlier, a full disk does not mean they are empty, hence the test
    // of the schema flag first.
    const bool noTables = !schemaReady_ && (lastFault_ == ZVUSQLiteFault::Full ||
                                            lastFault_ == ZVUSQLiteFault::ReadOnly);
    if (noFile || noTables) {
        nothingStored();
        return;
    }
    // A read that fails is no empty answer: it is made again once the file
    // can be read.
    RCNLog(ZVULoggerLevel::Error, "I-RCN000014",
           "Failed to read the remote-configuration database (" + database_->lastError() +
               "); the read is tried again later.");
    heldReads_.push_back(std::move(work));
    if (held) held();
    scheduleRetry();
}

// A read leaves the list only after it succeeded. The first failure ends the round and arms the
// timer again, whatever the fault was.
void RCNConfigDBManager::retryHeldReads() {
    while (!heldReads_.empty()) {
        if (!attempt(heldReads_.front())) {
            scheduleRetry();
            return;
        }
        heldReads_.pop_front();
    }
}

// The list belongs to the database queue, so it is counted there; the caller waits for its turn.
std::size_t RCNConfigDBManager::heldWriteCount() {
    std::size_t count = 0;
    runOnQueue([&] { count = heldWrites_.size(); });
    return count;
}

// Makes all changes of the work or none. The work must record its own fault, since the rollback
// comes before the caller looks at it.
bool RCNConfigDBManager::inTransaction(const std::function<bool()>& work) {
    if (!database_->isOpen()) return false;
    if (!database_->beginTransaction()) return logErrorWithSQL("BEGIN");
    if (work()) {
        if (database_->commit()) return true;
        // Falls through to the rollback, so a failed commit does not leave the transaction open
        // for the next write.
        logErrorWithSQL("COMMIT");
    }
    database_->rollback();
    return false;
}

// ---- workers (database queue)

bool RCNConfigDBManager::insertMainTable(const std::vector<Value>& row, RCNDBSource source) {
    // The fetched table is about to differ from what was noted, so an activation may no longer
    // copy from it.
    if (source == RCNDBSource::Fetched) lastFetchedWrite_.reset();
    // The row holds bundle identifier, namespace, key and value, in that order. The refusal leaves
    // no fault recorded, so the write is reported as failed and not kept for a retry.
    if (row.size() != 4) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000013",
               "Failed to insert config record. Wrong number of give parameters, current number "
               "is " +
                   std::to_string(row.size()) + ", correct number is 4.");
        return false;
    }
    const std::string sql = std::string("INSERT INTO ") + tableFor(source) +
                            " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    for (int i = 0; i < 3; ++i)
        if (!statement.bindText(i + 1, row[static_cast<std::size_t>(i)].asString().value_or("")))
            return logErrorWithSQL(sql);
    if (!statement.bindBlob(4, bytesOf(row[3]))) return logErrorWithSQL(sql);
    if (statement.step() != ZVUSQLiteStatement::StepResult::Done) return logErrorWithSQL(sql);
    return true;
}

// Deletes the namespace's rows and inserts the new ones. It opens no transaction itself: the
// caller must provide one, or a failure in between would leave the namespace partly filled.
bool RCNConfigDBManager::replaceMainTable(const MainWrite& write) {
    // The names are matched by position, so they must follow the order of the members of
    // MainWrite.
    const auto& [ns, bundleIdentifier, source, sharedRows, token, markers, stored] = write;
    (void)markers;
    (void)stored;
    const RCNKeyedRows& rows = *sharedRows;
    // Forgotten before the first change and noted again only after the last row is in, so a
    // failure on the way leaves no note.
    if (source == RCNDBSource::Fetched) lastFetchedWrite_.reset();
    // When the table holds only this namespace, an unqualified delete lets
    // SQLite drop its pages at once instead of deleting row by row.
    auto others = prepareSQL(std::string("SELECT EXISTS (SELECT 1 FROM ") + tableFor(source) +
                             " WHERE bundle_identifier IS NOT ? OR namespace IS NOT ?)");
    // True only if the query worked and found no foreign row. When the check itself fails, the
    // slower delete limited to this namespace is used, so other namespaces are not lost to a
    // failed query.
    const bool alone = others && others.bindText(1, bundleIdentifier) && others.bindText(2, ns) &&
                       others.step() == ZVUSQLiteStatement::StepResult::Row &&
                       others.columnInt64(0) == 0;
    // Ends the query, which stopped at its first row, before the table it reads is changed.
    others = ZVUSQLiteStatement();
    bool ok = alone ? runWithTexts(std::string("DELETE FROM ") + tableFor(source), {})
                    : runWithTexts(std::string("DELETE FROM ") + tableFor(source) +
                                       " WHERE bundle_identifier = ? and namespace = ?",
                                   {bundleIdentifier, ns});
    // Suppose a fetch was stored under token 7 and the activation brings 7 for the same namespace
    // and bundle: the rows are copied inside SQLite. If anything touched the fetched table in
    // between, the note is gone or carries another token, and the rows passed along are inserted
    // one by one.
    const bool copy = ok && source == RCNDBSource::Active && token != 0 && lastFetchedWrite_ &&
                      lastFetchedWrite_->token == token && lastFetchedWrite_->ns == ns &&
                      lastFetchedWrite_->bundleIdentifier == bundleIdentifier;
    if (copy) {
        // The rows are those the fetched table holds for the namespace: SQLite
        // copies them without a round trip per row.
        return runWithTexts(std::string("INSERT INTO ") + tableFor(source) +
                                " (bundle_identifier, namespace, key, value) SELECT "
                                "bundle_identifier, namespace, key, value FROM main WHERE "
                                "bundle_identifier = ? and namespace = ?",
                            {bundleIdentifier, ns});
    }
    const std::string sql = std::string("INSERT INTO ") + tableFor(source) +
                            " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
    // With no rows there is nothing to prepare: the delete alone leaves the namespace empty, and
    // that is a success.
    auto statement = ok && !rows.empty() ? prepareSQL(sql) : ZVUSQLiteStatement();
    // A reset keeps the bindings: the bundle and namespace are bound once.
    if (ok && !rows.empty() &&
        !(statement && statement.bindText(1, bundleIdentifier) && statement.bindText(2, ns)))
        ok = false;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        statement.reset();
        const auto& [key, value] = rows[i];
        // SQLite stores NULL when a blob is bound with a null pointer, even at length 0. Pointing
        // at this byte with length 0 stores an empty blob instead, for missing and for empty
        // values alike.
        static const unsigned char kNoBytes = 0;
        const Data* bytes = value && value->dataValue() ? &*value->dataValue() : nullptr;
        // The bytes are bound without a copy, so they must stay in place until the step is over;
        // the shared rows, held by the write, see to that.
        ok = statement.bindText(3, key) &&
             statement.bindBlobNoCopy(4, bytes && !bytes->empty() ? bytes->data() : &kNoBytes,
                                      bytes ? bytes->size() : 0) &&
             statement.step() == ZVUSQLiteStatement::StepResult::Done;
        if (!ok) logErrorWithSQL(sql);
    }
    // Noted before the commit, so that an activation in the same transaction can already copy. If
    // the transaction is rolled back, storeMainWrites drops the note.
    if (ok && source == RCNDBSource::Fetched && token != 0)
        lastFetchedWrite_ = FetchedWrite{ns, bundleIdentifier, token};
    return ok;
}

// Stores the writes in order in one transaction, and with a batch given also those that join while
// it runs, which are appended to the vector. On failure the caller can therefore repeat everything
// that was taken over.
bool RCNConfigDBManager::storeMainWrites(std::vector<MainWrite>& writes,
                                         const std::shared_ptr<MainBatch>& batch) {
    if (!database_->isOpen()) return false;
    if (!database_->beginTransaction()) return logErrorWithSQL("BEGIN");
    bool ok = true;
    // The index outlives the inner loop: after writes 0 and 1 are made and a third joins, the next
    // round starts at 2 and repeats nothing.
    for (std::size_t done = 0; ok;) {
        for (; ok && done < writes.size(); ++done) {
            ok = replaceMainTable(writes[done]);
            // A progress marker goes with the content it vouches for.
            for (const auto& [key, value] : writes[done].markers)
                if (ok) ok = insertInternalMetadata({Value(key), Value(value)});
        }
        // Writes asked for while these ran join the transaction: one sync for
        // a fetch and its activation, and a crash keeps all of them or none.
        if (!ok || !batch || !takeFromBatch(batch, writes)) break;
    }
    if (ok && database_->commit()) return true;
    if (ok) logErrorWithSQL("COMMIT");
    database_->rollback();
    // The rows the note speaks of were rolled back, or the transaction failed before they could be
    // stored.
    lastFetchedWrite_.reset();
    return false;
}

// Moves waiting writes over and returns true, or returns false and closes the batch. Both happen
// under the lock that new writes take to join, so a write is either seen here or finds the batch
// closed and opens another; it cannot land in a batch nobody reads any more.
bool RCNConfigDBManager::takeFromBatch(const std::shared_ptr<MainBatch>& batch,
                                       std::vector<MainWrite>& writes) {
    std::lock_guard<std::mutex> lock(batchMutex_);
    if (batch->writes.empty()) {
        // By now a newer batch may be the open one, and that one must stay open.
        if (openBatch_ == batch) openBatch_.reset();
        return false;
    }
    for (auto& write : batch->writes) writes.push_back(std::move(write));
    batch->writes.clear();
    return true;
}

// Runs as the batch's single block on the database queue. Its first taking empties the batch but
// leaves it open, so more writes can join while the transaction runs.
void RCNConfigDBManager::storeMainBatch(const std::shared_ptr<MainBatch>& batch) {
    // Shared by the work and its callback, so that the callback also reaches writes that joined
    // after this point.
    auto writes = std::make_shared<std::vector<MainWrite>>();
    takeFromBatch(batch, *writes);
    // Behind kept writes the batch takes no more: it waits its turn whole.
    if (!heldWrites_.empty())
        while (takeFromBatch(batch, *writes)) {
        }
    // The batch is swapped out on the first run. Later runs of the same function, after a lock or
    // on a new file, see null and repeat the collected writes only.
    write([this, writes, joining = batch]() mutable {
        // Only the first try takes what joins the batch meanwhile.
        const auto open = std::exchange(joining, nullptr);
        if (storeMainWrites(*writes, open)) return true;
        // The transaction stopped before the batch was drained. What joined is collected now and
        // the batch closed, since no other block would come for these writes.
        if (open)
            while (takeFromBatch(open, *writes)) {
            }
        // A passing fault makes the caller keep the whole list, and damage makes it run the list
        // again on a new file. A single write has no others to be separated from, so a second try
        // would only fail the same way.
        if (ZVUSQLiteFaultIsTransient(lastFault_) || lastFault_ == ZVUSQLiteFault::Damaged ||
            writes->size() < 2)
            return false;
        // One failing write must not take the others with it.
        bool all = true;
        // Each write gets its own transaction, in the original order. The copy is cheap in rows,
        // as the write holds them through a shared pointer.
        for (const auto& each : *writes) {
            std::vector<MainWrite> one{each};
            if (storeMainWrites(one, nullptr)) continue;
            // The whole list is run again later, including writes already stored here. That is
            // harmless because each replaces its namespace completely, and the order is the same.
            if (ZVUSQLiteFaultIsTransient(lastFault_) || lastFault_ == ZVUSQLiteFault::Damaged)
                return false;
            all = false;
        }
        return all;
    }, [writes](bool ok) {
        // Told once the writes are made or given up; a write stored alone
        // after its batch failed is reported with the batch.
        for (const auto& each : *writes)
            if (each.stored) each.stored(ok);
    });
}

bool RCNConfigDBManager::insertMetadataTable(const Dictionary& values) {
    const std::string sql =
        "INSERT INTO fetch_metadata_v2 (bundle_identifier, namespace, fetch_time, digest_per_ns, "
        "device_context, app_context, success_fetch_time, failure_fetch_time, last_fetch_status, "
        "last_fetch_error, last_apply_time, last_set_defaults_time) values (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?)";
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    // Accepts a number or its text. std::stol throws when the text does not begin with a number or
    // is out of its range, and both give 0; what follows the digits is ignored, so "12abc" gives
    // 12.
    auto integer = [](const Value& value) -> std::int64_t {
        if (auto text = value.asString()) {
            try {
                return static_cast<std::int32_t>(std::stol(*text));
            } catch (...) {
                return 0;
            }
        }
        return static_cast<std::int32_t>(value.asInt().value_or(0));
    };
    // The numbers follow the order of the columns in the statement above, so a new column means
    // shifting both. An entry of another kind is bound as empty text, zero or an empty blob and
    // does not fail the row.
    bool bound = statement.bindText(1, values["bundle_identifier"].asString().value_or("")) &&
                 statement.bindText(2, values["namespace"].asString().value_or("")) &&
                 statement.bindDouble(3, values["fetch_time"].asDouble().value_or(0)) &&
                 statement.bindBlob(4, bytesOf(values["digest_per_ns"])) &&
                 statement.bindBlob(5, bytesOf(values["device_context"])) &&
                 statement.bindBlob(6, bytesOf(values["app_context"])) &&
                 statement.bindBlob(7, bytesOf(values["success_fetch_time"])) &&
                 statement.bindBlob(8, bytesOf(values["failure_fetch_time"])) &&
                 statement.bindInt64(9, integer(values["last_fetch_status"])) &&
                 statement.bindInt64(10, integer(values["last_fetch_error"])) &&
                 statement.bindDouble(11, values["last_apply_time"].asDouble().value_or(0)) &&
                 statement.bindDouble(12, values["last_set_defaults_time"].asDouble().value_or(0));
    if (!bound || statement.step() != ZVUSQLiteStatement::StepResult::Done)
        return logErrorWithSQL(sql);
    return true;
}

// Changes rows that exist and adds none: when no row matches, SQLite still reports done and the
// result is true.
bool RCNConfigDBManager::updateMetadataTable(RCNUpdateOption option, const std::string& ns,
                                             const std::vector<Value>& values) {
    std::string sql;
    // How many values come before the namespace in the statement. It is 1 for the two times, which
    // puts the namespace at parameter 2, and 2 for the fetch status, which puts it at 3.
    std::size_t count = 1;
    switch (option) {
        case RCNUpdateOption::ApplyTime:
            sql = "UPDATE fetch_metadata_v2 SET last_apply_time = ? WHERE namespace = ?";
            break;
        case RCNUpdateOption::DefaultTime:
            sql = "UPDATE fetch_metadata_v2 SET last_set_defaults_time = ? WHERE namespace = ?";
            break;
        case RCNUpdateOption::FetchStatus:
            sql =
                "UPDATE fetch_metadata_v2 SET last_fetch_status = ?, last_fetch_error = ? WHERE "
                "namespace = ?";
            count = 2;
            break;
        default:
            return false;
    }
    // Too few values are refused before any statement is prepared; extra ones are ignored.
    if (values.size() < count) return false;
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    bool bound = true;
    for (std::size_t i = 0; i < count && bound; ++i) {
        const int index = static_cast<int>(i + 1);
        // The count also tells the kind: a single value is a time and is bound as a floating-point
        // number, while the pair is status and error, bound as integers.
        bound = count == 1 ? statement.bindDouble(index, values[i].asDouble().value_or(0))
                           : statement.bindInt64(
                                 index, static_cast<std::int32_t>(values[i].asInt().value_or(0)));
    }
    if (!bound || !statement.bindText(static_cast<int>(count + 1), ns) ||
        statement.step() != ZVUSQLiteStatement::StepResult::Done)
        return logErrorWithSQL(sql);
    return true;
}

// Expects exactly a key and a value. It also runs inside the transaction of storeMainWrites, where
// a false result rolls back the content along with the marker.
bool RCNConfigDBManager::insertInternalMetadata(const std::vector<Value>& values) {
    if (values.size() != 2) return false;
    const std::string sql = "INSERT OR REPLACE INTO internal_metadata (key, value) values (?, ?)";
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    if (!statement.bindText(1, values[0].asString().value_or("")) ||
        !statement.bindBlob(2, bytesOf(values[1])) ||
        statement.step() != ZVUSQLiteStatement::StepResult::Done)
        return logErrorWithSQL(sql);
    return true;
}

// The metadata key has one row that is overwritten: the inner select finds its _id, and when there
// is none yet the id is null and SQLite assigns a new one. Any other key gains a row with each
// call.
bool RCNConfigDBManager::insertExperimentTable(const std::string& key, const Data& value) {
    const bool metadata = key == RCNExperimentTableKeyMetadata;
    const std::string sql = metadata ? "INSERT OR REPLACE INTO experiment (_id, key, value) values "
                                       "((SELECT _id from experiment WHERE key = ?), ?, ?)"
                                     : "INSERT INTO experiment (key, value) values (?, ?)";
    auto statement = prepareSQL(sql);
    if (!statement) return false;
    int index = 1;
    // The metadata statement takes the key twice, once for the lookup and once for the column, so
    // its value is parameter 3; in the plain insert it is parameter 2.
    bool bound = (!metadata || statement.bindText(index++, key)) &&
                 statement.bindText(index++, key) && statement.bindBlob(index, value);
    if (!bound || statement.step() != ZVUSQLiteStatement::StepResult::Done)
        return logErrorWithSQL(sql);
    return true;
}

// An empty result means that nothing is stored, no result that the read failed. Callers rely on
// the difference: a failed read is made again, while an empty one is an answer.
std::optional<RCNNamespaceValues> RCNConfigDBManager::loadMainTable(
    const std::string& bundleIdentifier, RCNDBSource source) {
    const std::string sql = std::string("SELECT bundle_identifier, namespace, key, value FROM ") +
                            tableFor(source) + " WHERE bundle_identifier = ?";
    auto statement = prepareSQL(sql);
    if (!statement) return std::nullopt;
    if (!statement.bindText(1, bundleIdentifier)) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    const auto kind = source == RCNDBSource::Default ? DIROdadevOveredSource::Default
                                                     : DIROdadevOveredSource::Remote;
    RCNNamespaceValues result;
    auto step = ZVUSQLiteStatement::StepResult::Done;
    while ((step = statement.step()) == ZVUSQLiteStatement::StepResult::Row) {
        // Should a key have several rows in a namespace, the one read last wins.
        result[statement.columnText(1)][statement.columnText(2)] =
            DIROdadevOveredValue::initWithData(statement.columnBlob(3), kind);
    }
    // The loop also ends on an error. The rows read up to then are thrown away, so that part of a
    // table is not taken for all of it.
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    return result;
}

// Gives no result on failure, an empty dictionary when the namespace has no row, and otherwise the
// first row found.
std::optional<Dictionary> RCNConfigDBManager::loadMetadataTable(const std::string& bundleIdentifier,
                                                                const std::string& ns) {
    const std::string sql =
        "SELECT bundle_identifier, fetch_time, digest_per_ns, device_context, app_context, "
        "success_fetch_time, failure_fetch_time , last_fetch_status, last_fetch_error, "
        "last_apply_time, last_set_defaults_time FROM fetch_metadata_v2 WHERE bundle_identifier = "
        "? and namespace = ?";
    auto statement = prepareSQL(sql);
    if (!statement) return std::nullopt;
    if (!statement.bindText(1, bundleIdentifier) || !statement.bindText(2, ns)) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    Dictionary result;
    const auto step = statement.step();
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    if (step != ZVUSQLiteStatement::StepResult::Row) return result;
    const std::string stored = statement.columnText(0);
    if (stored != bundleIdentifier) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000014",
               "Load Metadata from table error: Wrong package name " + stored + ", should be " +
                   bundleIdentifier + ".");
        return std::nullopt;
    }
    result.set("bundle_identifier", bundleIdentifier);
    result.set("fetch_time", statement.columnDouble(1));
    const char* jsonColumns[] = {"digest_per_ns", "device_context", "app_context",
                                 "success_fetch_time", "failure_fetch_time"};
    // The blobs are columns 2 to 6, after the bundle identifier and the fetch time, in the order
    // of the names above. One that does not parse as JSON is left out of the result instead of
    // failing the load.
    for (int i = 0; i < 5; ++i)
        if (auto json = parseJSON(statement.columnBlob(i + 2))) result.set(jsonColumns[i], *json);
    result.set("last_fetch_status", statement.columnInt64(7));
    result.set("last_fetch_error", statement.columnInt64(8));
    result.set("last_apply_time", statement.columnDouble(9));
    result.set("last_set_defaults_time", statement.columnDouble(10));
    return result;
}

// Collects the first selected column of every row. The callback binds the parameters and returns
// false to give up; as with the other loads, no rows and a failed read stay distinct.
std::optional<std::vector<Data>> RCNConfigDBManager::loadBlobsWithSQL(
    const std::string& sql, const std::function<bool(ZVUSQLiteStatement&)>& bindKey) {
    auto statement = prepareSQL(sql);
    if (!statement) return std::nullopt;
    if (!bindKey(statement)) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    std::vector<Data> rows;
    auto step = ZVUSQLiteStatement::StepResult::Done;
    while ((step = statement.step()) == ZVUSQLiteStatement::StepResult::Row)
        rows.push_back(statement.columnBlob(0));
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        logErrorWithSQL(sql);
        return std::nullopt;
    }
    return rows;
}

std::optional<std::vector<Data>> RCNConfigDBManager::loadExperimentTableFromKey(
    const std::string& key) {
    return loadBlobsWithSQL("SELECT value FROM experiment WHERE key = ?",
                            [&](ZVUSQLiteStatement& s) { return s.bindText(1, key); });
}

// The key is the number of the source. Any count other than one row gives empty bytes, which the
// caller turns into an empty dictionary.
std::optional<Data> RCNConfigDBManager::loadPersonalizationTableFromKey(long key) {
    auto rows = loadBlobsWithSQL("SELECT value FROM personalization WHERE key = ?",
                                 [&](ZVUSQLiteStatement& s) { return s.bindInt64(1, key); });
    if (!rows) return std::nullopt;
    if (rows->size() != 1) return Data{};
    return rows->front();
}

// ---- queued operations

void RCNConfigDBManager::insertMainTableWithValues(std::vector<Value> row, RCNDBSource source,
                                                   WriteCompletion completion) {
    queueWrite([row = std::move(row),
                source](RCNConfigDBManager& self) { return self.insertMainTable(row, source); },
               std::move(completion));
}

void RCNConfigDBManager::insertMetadataTableWithValues(Dictionary values,
                                                       WriteCompletion completion) {
    queueWrite([values = std::move(values)](
                   RCNConfigDBManager& self) { return self.insertMetadataTable(values); },
               std::move(completion));
}

void RCNConfigDBManager::replaceMetadataTableWithValues(Dictionary values,
                                                        WriteCompletion completion) {
    queueWrite(
        [values = std::move(values)](RCNConfigDBManager& self) {
            // A crash between the two must not leave the namespace without
            // its row.
            return self.inTransaction([&] {
                // The insert runs only if the delete worked, and either failing undoes both.
                // Deleting where no row exists succeeds, so the first write for a namespace takes
                // the same path.
                return self.runWithTexts(
                           "DELETE FROM fetch_metadata_v2 WHERE bundle_identifier = ? and "
                           "namespace = ?",
                           {values["bundle_identifier"].asString().value_or(""),
                            values["namespace"].asString().value_or("")}) &&
                       self.insertMetadataTable(values);
            });
        },
        std::move(completion));
}

void RCNConfigDBManager::updateMetadataWithOption(RCNUpdateOption option, std::string ns,
                                                  std::vector<Value> values,
                                                  WriteCompletion completion) {
    queueWrite(
        [option, ns = std::move(ns), values = std::move(values)](RCNConfigDBManager& self) {
            return self.updateMetadataTable(option, ns, values);
        },
        std::move(completion));
}

void RCNConfigDBManager::insertInternalMetadataTableWithValues(std::vector<Value> values,
                                                               WriteCompletion completion) {
    queueWrite([values = std::move(values)](
                   RCNConfigDBManager& self) { return self.insertInternalMetadata(values); },
               std::move(completion));
}

void RCNConfigDBManager::insertExperimentTableWithKey(std::string key, Data value,
                                                      WriteCompletion completion) {
    queueWrite([key = std::move(key), value = std::move(value)](
                   RCNConfigDBManager& self) { return self.insertExperimentTable(key, value); },
               std::move(completion));
}

void RCNConfigDBManager::replaceExperimentPayloads(std::vector<Data> payloads) {
    queueWrite([payloads = std::move(payloads)](RCNConfigDBManager& self) {
        // All of the list or none of it, whatever stops the process.
        return self.inTransaction([&] {
            if (!self.runWithTexts("DELETE FROM experiment WHERE key = ?",
                                   {RCNExperimentTableKeyPayload}))
                return false;
            for (const Data& payload : payloads)
                if (!self.insertExperimentTable(RCNExperimentTableKeyPayload, payload))
                    return false;
            return true;
        });
    });
}

void RCNConfigDBManager::insertOrUpdatePersonalizationConfig(const Dictionary& config,
                                                             RCNDBSource source) {
    // Turned into JSON on the caller's thread, so the queued work holds finished bytes and can be
    // repeated without touching the dictionary.
    std::optional<Data> json =
        NSJSONSerialization::dataWithJSONObject(Value(config), nullptr, false, true);
    // The write goes ahead all the same, with a null value taking the place of what the row held.
    if (!json)
        RCNLog(ZVULoggerLevel::Error, "I-RCN000075",
               "Invalid Personalization payload to be serialized.");
    queueWrite([json = std::move(json), source](RCNConfigDBManager& self) {
        const std::string sql =
            "INSERT OR REPLACE INTO personalization (_id, key, value) values "
            "((SELECT _id from personalization WHERE key = ?), ?, ?)";
        auto statement = self.prepareSQL(sql);
        if (!statement) return false;
        // The number of the enum value is what is stored as the key, so renumbering RCNDBSource
        // would make existing rows answer for another source.
        const auto kind = static_cast<std::int64_t>(source);
        bool bound = statement.bindInt64(1, kind) && statement.bindInt64(2, kind) &&
                     (json ? statement.bindBlob(3, *json) : statement.bindNull(3));
        if (!bound || statement.step() != ZVUSQLiteStatement::StepResult::Done)
            return self.logErrorWithSQL(sql);
        return true;
    });
}

// Takes rows by value and shares them from here on; the token and batching rules are those of the
// sharing variant.
std::uint64_t RCNConfigDBManager::replaceMainTableNamespace(std::string ns,
                                                            std::string bundleIdentifier,
                                                            RCNDBSource source, RCNKeyedRows rows,
                                                            std::uint64_t fetchedToken,
                                                            RCNMarkers markers) {
    return replaceMainTableNamespaceSharing(std::move(ns), std::move(bundleIdentifier), source,
                                            std::make_shared<const RCNKeyedRows>(std::move(rows)),
                                            fetchedToken, std::move(markers));
}

// Queues the replacement of a whole namespace and returns the token of a fetched write, or 0 for
// other sources. An activation passes that token back with the same rows, which lets the database
// copy them from the fetched table. The stored callback runs on the database queue.
std::uint64_t RCNConfigDBManager::replaceMainTableNamespaceSharing(
    std::string ns, std::string bundleIdentifier, RCNDBSource source,
    std::shared_ptr<const RCNKeyedRows> rows, std::uint64_t fetchedToken, RCNMarkers markers,
    WriteCompletion stored) {
    // Missing rows mean an empty namespace: the write then just deletes what is there.
    if (!rows) rows = std::make_shared<const RCNKeyedRows>();
    static std::atomic<std::uint64_t> lastToken{0};
    // Counting starts at 1, so 0 is free to mean that no fetched write is known. The counter is
    // shared by all managers of the process, so two of them do not hand out the same token.
    const std::uint64_t token = source == RCNDBSource::Fetched ? ++lastToken : fetchedToken;
    MainWrite write{std::move(ns),     std::move(bundleIdentifier), source,           std::move(rows),
                    token,             std::move(markers),          std::move(stored)};
    std::lock_guard<std::mutex> lock(batchMutex_);
    // Only the write that opens a batch queues a block. A fetch followed directly by its
    // activation thus gives one block and, if all goes well, one transaction.
    if (!openBatch_) {
        openBatch_ = std::make_shared<MainBatch>();
        std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
        // The block may start before the write is added below, but it has to take the lock held
        // here to read the batch, so it finds the write.
        databaseOperationQueue_->async([weak, batch = openBatch_] {
            if (auto self = weak.lock()) self->storeMainBatch(batch);
        });
    }
    // Once this is in the batch, the queued block or the transaction already running takes it
    // over.
    openBatch_->writes.push_back(std::move(write));
    return source == RCNDBSource::Fetched ? token : 0;
}

// The completion runs on a global queue, with false only when the manager is gone. For a read that
// has to wait, held is called on the database queue and the completion follows after a later
// retry.
void RCNConfigDBManager::loadMainWithBundleIdentifier(std::string bundleIdentifier,
                                                      MainLoad completion,
                                                      std::function<void()> held) {
    std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
    enqueue([weak, bundleIdentifier = std::move(bundleIdentifier), completion, held] {
        auto self = weak.lock();
        if (!self) {
            if (completion)
                DispatchQueue::global()->async([completion] { completion(false, {}, {}, {}); });
            return;
        }
        RCNConfigDBManager* manager = self.get();
        // All three tables must be read before anything is handed over. If the third fails, the
        // first two are dropped and the whole read is repeated, so the completion runs once and
        // gets a full set.
        self->read([manager, bundleIdentifier, completion] {
            auto fetched = manager->loadMainTable(bundleIdentifier, RCNDBSource::Fetched);
            if (!fetched) return false;
            auto active = manager->loadMainTable(bundleIdentifier, RCNDBSource::Active);
            if (!active) return false;
            auto defaults = manager->loadMainTable(bundleIdentifier, RCNDBSource::Default);
            if (!defaults) return false;
            if (completion)
                DispatchQueue::global()->async(
                    [completion, f = std::move(*fetched), a = std::move(*active),
                     d = std::move(*defaults)]() mutable {
                        completion(true, std::move(f), std::move(a), std::move(d));
                    });
            return true;
        }, [completion] {
            // A database that cannot hold anything is a successful load of empty content, so
            // callers do not go on waiting for it.
            if (completion)
                DispatchQueue::global()->async([completion] { completion(true, {}, {}, {}); });
        }, held);
    });
}

// Waits for the database queue and hands the result back directly. A failed read is not kept for
// later: the caller gets no result and must ask again.
std::optional<Dictionary> RCNConfigDBManager::loadMetadataWithBundleIdentifier(
    const std::string& bundleIdentifier, const std::string& ns) {
    std::optional<Dictionary> result;
    runOnQueue([&] {
        attempt([&] {
            result = loadMetadataTable(bundleIdentifier, ns);
            return result.has_value();
        });
    });
    return result;
}

std::optional<std::map<std::string, Data>> RCNConfigDBManager::loadInternalMetadataTable() {
    std::optional<std::map<std::string, Data>> result;
    runOnQueue([&] {
        attempt([&] {
            const std::string sql = "SELECT key, value FROM internal_metadata";
            auto statement = prepareSQL(sql);
            if (!statement) return false;
            // Filled apart from the result, so an error halfway leaves the caller with none
            // instead of some of the rows.
            std::map<std::string, Data> rows;
            auto step = ZVUSQLiteStatement::StepResult::Done;
            while ((step = statement.step()) == ZVUSQLiteStatement::StepResult::Row)
                rows[statement.columnText(0)] = statement.columnBlob(1);
            if (step == ZVUSQLiteStatement::StepResult::Error) return logErrorWithSQL(sql);
            result = std::move(rows);
            return true;
        });
    });
    return result;
}

// Reads the whole table on the database queue while the caller waits. No result stands both for an
// absent key and for a failed read, so it does not prove that the marker was not stored.
std::optional<std::string> RCNConfigDBManager::loadMarker(const std::string& key) {
    auto rows = loadInternalMetadataTable();
    if (!rows) return std::nullopt;
    auto it = rows->find(key);
    if (it == rows->end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
}

// Delivers payloads as raw bytes and the metadata parsed, on the main queue. If the manager is
// gone first, the completion is not called; if the file is locked, it comes after a retry.
void RCNConfigDBManager::loadExperimentWithCompletionHandler(ExperimentLoad completion) {
    std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
    enqueue([weak, completion] {
        auto self = weak.lock();
        if (!self) return;
        RCNConfigDBManager* manager = self.get();
        self->read([manager, completion] {
            auto stored = manager->loadExperimentTableFromKey(RCNExperimentTableKeyPayload);
            if (!stored) return false;
            auto rows = manager->loadExperimentTableFromKey(RCNExperimentTableKeyMetadata);
            if (!rows) return false;
            Array payloads;
            for (auto& row : *stored) payloads.emplace_back(std::move(row));
            Dictionary metadata;
            if (!rows->empty()) {
                auto parsed = parseJSON(rows->front());
                // Metadata that does not parse, or is no dictionary, is answered as empty, since
                // reading the same bytes again would give nothing better.
                if (parsed && parsed->asDictionary()) metadata = *parsed->asDictionary();
            }
            if (!completion) return true;
            Dictionary result{{RCNExperimentTableKeyPayload, Value(std::move(payloads))},
                              {RCNExperimentTableKeyMetadata, Value(std::move(metadata))}};
            DispatchQueue::main()->async([completion, result] { completion(true, result); });
            return true;
        }, [completion] {
            // Both keys are present even when nothing is stored, so the receiver gets the same
            // shape as after a real read.
            if (!completion) return;
            Dictionary result{{RCNExperimentTableKeyPayload, Value(Array{})},
                              {RCNExperimentTableKeyMetadata, Value(Dictionary{})}};
            DispatchQueue::main()->async([completion, result] { completion(true, result); });
        });
    });
}

// Answers on a global queue with the fetched dictionary before the active one, though the active
// one is read first.
void RCNConfigDBManager::loadPersonalizationWithCompletionHandler(PersonalizationLoad completion,
                                                                  std::function<void()> held) {
    std::weak_ptr<RCNConfigDBManager> weak = weak_from_this();
    enqueue([weak, completion, held] {
        auto self = weak.lock();
        if (!self) {
            if (completion)
                DispatchQueue::global()->async([completion] { completion(false, {}, {}); });
            return;
        }
        RCNConfigDBManager* manager = self.get();
        self->read([manager, completion] {
            // Separates two cases: a failed query gives no result and makes the whole read repeat,
            // while missing or unreadable JSON counts as having no personalization.
            auto read = [&](RCNDBSource kind) -> std::optional<Dictionary> {
                auto bytes = manager->loadPersonalizationTableFromKey(static_cast<long>(kind));
                if (!bytes) return std::nullopt;
                auto parsed = parseJSON(*bytes);
                return parsed && parsed->asDictionary() ? *parsed->asDictionary() : Dictionary{};
            };
            auto active = read(RCNDBSource::Active);
            if (!active) return false;
            auto fetched = read(RCNDBSource::Fetched);
            if (!fetched) return false;
            if (completion)
                DispatchQueue::global()->async(
                    [completion, f = std::move(*fetched), a = std::move(*active)] {
                        completion(true, f, a);
                    });
            return true;
        }, [completion] {
            if (completion)
                DispatchQueue::global()->async([completion] { completion(true, {}, {}); });
        }, held);
    });
}

void RCNConfigDBManager::deleteRecordFromMainTableWithNamespace(std::string ns,
                                                                std::string bundleIdentifier,
                                                                RCNDBSource source) {
    queueWrite([ns = std::move(ns), bundleIdentifier = std::move(bundleIdentifier),
                source](RCNConfigDBManager& self) {
        // Done inside the queued work, as the note belongs to the database queue and must hold
        // until the writes queued earlier have run.
        if (source == RCNDBSource::Fetched) self.lastFetchedWrite_.reset();
        return self.runWithTexts(std::string("DELETE FROM ") + tableFor(source) +
                                     " WHERE bundle_identifier = ? and namespace = ?",
                                 {bundleIdentifier, ns});
    });
}

// Deletes from one of two tables. For the internal one the first argument serves as a LIKE
// pattern, in which % and _ match other characters, and the namespace is not used; for fetch
// metadata both must match exactly.
void RCNConfigDBManager::deleteRecordWithBundleIdentifier(std::string bundleIdentifier,
                                                          std::string ns, bool isInternalDB) {
    queueWrite([bundleIdentifier = std::move(bundleIdentifier), ns = std::move(ns),
                isInternalDB](RCNConfigDBManager& self) {
        if (isInternalDB)
            return self.runWithTexts("DELETE FROM internal_metadata WHERE key LIKE ?",
                                     {bundleIdentifier});
        return self.runWithTexts(
            "DELETE FROM fetch_metadata_v2 WHERE bundle_identifier = ? and namespace = ?",
            {bundleIdentifier, ns});
    });
}

// Removes every row of the key, so for payloads the whole list goes at once.
void RCNConfigDBManager::deleteExperimentTableForKey(std::string key) {
    queueWrite([key = std::move(key)](RCNConfigDBManager& self) {
        return self.runWithTexts("DELETE FROM experiment WHERE key = ?", {key});
    });
}

// Empties the table for all bundles and namespaces, not just for one.
void RCNConfigDBManager::deleteAllRecordsFromTableWithSource(RCNDBSource source) {
    queueWrite([source](RCNConfigDBManager& self) {
        if (source == RCNDBSource::Fetched) self.lastFetchedWrite_.reset();
        return self.runWithTexts(std::string("DELETE FROM ") + tableFor(source), {});
    });
}
