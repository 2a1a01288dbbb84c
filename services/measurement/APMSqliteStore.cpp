/*
 * Wraps one SQLite file: opens and checks it, starts anew when it is damaged, brings tables to the
 * wanted schema and reads and writes rows as dictionaries. A store comes from the factory, which
 * validates the file first; tables are then ensured before records are used. Record calls build
 * SQL text, take a statement from a cache keyed by that text or prepare a fresh one, bind, step
 * and clean up. Values are bound, but table names, column names and conditions become part of the
 * SQL, so callers must pass them as valid SQL. The store also remembers damage and the last fault,
 * which lets a transaction tell a busy database from other failures.
 */
#include "services/measurement/APMSqliteStore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMonitor.h"

namespace fs = std::filesystem;

namespace {

// Stands in a column list where a name would be, to add a table constraint: the pair "PRIMARY KEY"
// and "(a, b)" comes out as PRIMARY KEY (a, b). It is no column, so code that collects column
// names must skip it.
constexpr const char* kPrimaryKey = "PRIMARY KEY";

// The error may be null; the caller then learns of the failure from the return value alone.
void fail(NSError* error, long long code, const std::string& description) {
    if (error) *error = apm_errorWithCode(code, description, "");
}

// fail, answering false for the callers that report failure with it.
bool failed(NSError* error, long long code, const std::string& description) {
    fail(error, code, description);
    return false;
}

// The characters pass through unsigned char because tolower is undefined for a negative char,
// which a byte above 127 can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Must agree with the switch in bindValues: a type accepted here but not handled there would get
// as far as binding and fail.
bool isStorable(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Double:
        case Value::Type::String:
        case Value::Type::Data:
            return true;
        default:
            return false;
    }
}

// A file the owner may not write to is what this platform has of an
// immutable file; make it writable again before opening or removing it.
void clearImmutable(const std::string& path) {
    // Adds the owner's write bit and keeps the rest of the mode, so 0444 becomes 0644. A file that
    // cannot be examined is left alone.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
        ::chmod(path.c_str(), st.st_mode | S_IWUSR);
    }
}

APMMonitor& monitor() {
    return APMMonitor::shared();
}

}  // namespace

// Opens at most twice: a plain failure answers null at once, while damage moves the file aside and
// tries again with an empty one. A store made anew is returned together with a filled error, so
// callers must judge success by the pointer and not by the error.
std::unique_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     NSError* error,
                                                                     int busyTimeoutMilliseconds) {
    if (path.empty()) {
        fail(error, 1, "Received empty database path on init");
        return nullptr;
    }
    std::unique_ptr<APMSqliteStore> store(new APMSqliteStore(path, busyTimeoutMilliseconds));
    // Kept apart from the caller's error because the second opening writes to that one, and the
    // reason for the damage is still needed afterwards.
    NSError openError;
    Validation validation = store->openAndValidateDatabase(&openError);
    if (validation == Validation::Valid) {
        if (error) *error = NSError();
        return store;
    }
    if (error) *error = openError;
    // Failed means the file could not be opened or checked, which is no proof of damage. Setting
    // it aside here could throw away good data over a passing lock.
    if (validation == Validation::Failed) return nullptr;
    if (!store->setAsideDamagedDatabase(openError.localizedDescription())) return nullptr;
    if (store->openAndValidateDatabase(error) != Validation::Valid) return nullptr;
    if (error) {
        *error = apm_errorWithCode(
            3, "Damaged database set aside and made anew: " + openError.localizedDescription(), "");
    }
    return store;
}

// The database's own folder: its files are moved and removed in it, never
// through a link in place of one of them.
std::filesystem::path APMSqliteStore::databaseFolder() const {
    return std::filesystem::path(databasePath_).parent_path();
}

// Where its folder may be made from: the home for a store in it, so that no
// link in place of a folder on the way takes the store outside.
std::filesystem::path APMSqliteStore::folderBoundary() const {
    const auto folder = databaseFolder();
    const fs::path home = sim::lumbrelHome();
    // Compares the paths as text, without touching the disk. With home /h, the folder /h/a/b gives
    // a/b and the boundary is the home; /x/y gives ../x/y and the boundary is /x. An empty result
    // means the paths cannot be related, and must be ruled out before its first part is read.
    const auto relative = folder.lexically_relative(home);
    if (!home.empty() && !relative.empty() && *relative.begin() != "..") return home;
    return folder.parent_path();
}

APMSqliteStore::~APMSqliteStore() {
    closeDatabase();
}

APMSqliteStore::Validation APMSqliteStore::openAndValidateDatabase(NSError* error) {
    // A new opening forgets earlier damage; otherwise lastFailureIsDamage would blame a freshly
    // made file for the faults of the one set aside.
    damaged_ = false;
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as absent and goes
    // on to the folder step.
    if (fs::exists(databasePath_, ec)) {
        clearImmutable(databasePath_);
    } else {
        // Its folder is made only where a link stands in place of none.
        const auto folder = databaseFolder();
        int code = 0;
        if (!sim::FileSystem::createDirectories(folder, folderBoundary(), &code)) {
            if (error) {
                *error = NSError("NSPOSIXErrorDomain", code,
                                 {{NSError::NSLocalizedDescriptionKey, std::strerror(code)}});
            }
            return Validation::Failed;
        }
    }
    if (!db_.open(databasePath_, ZVUSQLiteDatabase::OpenMode::ReadWriteCreate,
                  busyTimeoutMilliseconds_)) {
        // The message and code come from the handle, so the error is filled before the handle is
        // closed.
        if (error) {
            *error = apm_errorWithCode(
                3,
                "Database operation \"initialize sqlite handle\" failed with error message \"" +
                    db_.lastError() + "\"",
                monitorContextForDatabaseOperation("initialize sqlite handle"));
        }
        closeDatabase();
        return Validation::Failed;
    }
    NSError backupError;
    // A failure here is logged and no more, since the store works just as well when its file is
    // backed up.
    if (!APMSetExcludedFromBackup(databasePath_, &backupError)) {
        monitor().logWithLevel(4, 34017, "Failed to exclude database file from backup",
                               Value(backupError.localizedDescription()));
    }
    Validation validation = validateDatabase(error);
    // Closed on either bad result, so that a damaged file can be moved and no unchecked handle
    // stays in use.
    if (validation != Validation::Valid) closeDatabase();
    return validation;
}

APMSqliteStore::Validation APMSqliteStore::validateDatabase(NSError* error) {
    if (!db_.isOpen()) {
        fail(error, 2, "Validate database failed. Database not open.");
        return Validation::Failed;
    }
    // SQLite answers this with the single row "ok" for a sound database and otherwise with rows
    // describing problems, the first of which goes into the error.
    auto statement = db_.prepare("PRAGMA integrity_check");
    if (statement && statement.step() == ZVUSQLiteStatement::StepResult::Row) {
        if (statement.columnCount() == 1 && statement.columnText(0) == "ok")
            return Validation::Valid;
        damaged_ = true;
        fail(error, 3, "Database integrity check failed: " + statement.columnText(0));
        return Validation::Damaged;
    }
    // Reached when the check produced no row. SQLite reads the file lazily, so a file that is not
    // a database at all can open without complaint and first fail here.
    setDatabaseError(error, "validate database");
    return lastFailureIsDamage() ? Validation::Damaged : Validation::Failed;
}

bool APMSqliteStore::lastFailureIsDamage() const {
    // Damage noted earlier counts even after the handle is closed, when its error code can no
    // longer be asked for.
    if (damaged_ || lastFault_ == ZVUSQLiteFault::Damaged) return true;
    if (!db_.isOpen()) return false;
    // The low byte is the primary result code; extended codes keep their detail above it.
    // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
    const int code = db_.lastErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool APMSqliteStore::setAsideDamagedDatabase(const std::string& reason) {
    // The connection is closed before the move, so that nothing goes on using the file under its
    // new name. If no file is there, there is nothing to keep and the caller can start anew.
    closeDatabase();
    monitor().logWithLevel(1, 34023, "Database file is damaged; keeping it aside and starting anew",
                           Value(reason));
    std::error_code ec;
    if (!fs::exists(databasePath_, ec)) return true;
    clearImmutable(databasePath_);
    // The journal goes with the damaged file: replayed into a new one it
    // would damage that too.
    if (!ZVUSQLiteSetDamagedFileAside(databasePath_, databaseFolder(), reason)) {
        monitor().logWithLevel(1, 34024, "Failed to set the damaged database aside", Value(reason));
        return false;
    }
    return true;
}

// A file that is already absent counts as deleted. If removal fails, the journal stays beside its
// database, because SQLite may need it to recover that file, and the store is left closed.
bool APMSqliteStore::closeAndDeleteDatabase() {
    closeDatabase();
    std::error_code ec;
    if (!fs::exists(databasePath_, ec)) return true;
    clearImmutable(databasePath_);
    NSError error;
    if (!APMRemoveFileAtPath(databasePath_, &error)) {
        monitor().logWithLevel(1, 34019, "Failed to delete database. Error",
                               Value(error.localizedDescription()));
        return false;
    }
    // The journal belongs to the file just removed.
    sim::FileSystem::removeFile(databasePath_ + "-journal", databaseFolder());
    return true;
}

void APMSqliteStore::closeDatabase() {
    if (!db_.isOpen()) return;
    // Cached statements go before the connection they belong to. The raised generation tells
    // cleanUpStatement that a reference taken earlier points into the emptied cache and must not
    // be followed.
    statementCache_.clear();
    ++cacheGeneration_;
    db_.close();
}

std::optional<std::string> APMSqliteStore::lastErrorMessage() const {
    if (!db_.isOpen()) {
        monitor().logWithLevel(1, 34022, "Failed to get last error message. Database not open");
        return std::nullopt;
    }
    return db_.lastError();
}

// Packs the operation, the result code, whether the file is writable (A or NA) and the power of
// ten of the free mebibytes. With 5000 free, a busy BEGIN gives "begin transaction,5,A,3", as
// log10 of 5000 is about 3.7. If the volume cannot be queried, the last field stays empty.
std::string APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) const {
    std::string context = operation.empty() ? "Unknown operation" : operation;
    context += "," + std::to_string(db_.lastErrorCode());
    context += ::access(databasePath_.c_str(), W_OK) == 0 ? ",A," : ",NA,";
    struct statvfs vfs {};
    std::string directory = fs::path(databasePath_).parent_path().string();
    // A bare file name has no parent path, so the current directory is measured instead.
    if (::statvfs(directory.empty() ? "." : directory.c_str(), &vfs) == 0) {
        unsigned long long freeBytes = static_cast<unsigned long long>(vfs.f_bavail) *
                                       static_cast<unsigned long long>(vfs.f_frsize);
        // Below one mebibyte the division gives 0, whose logarithm is minus infinity, so that case
        // is written as -1.
        if (freeBytes >= 1048576ULL) {
            context += std::to_string(static_cast<long long>(
                std::floor(std::log10(static_cast<double>(freeBytes / 1048576ULL)))));
        } else {
            context += "-1";
        }
    }
    return context;
}

void APMSqliteStore::setDatabaseError(NSError* error, const std::string& operation) const {
    // Runs even when the caller wants no error, because performTransaction later reads the noted
    // fault to decide whether the failure was a busy one.
    noteFault();
    if (!error) return;
    std::string description;
    // With the database closed there is no message and the description stays empty, but the
    // context is still filled in.
    if (auto message = lastErrorMessage()) {
        description = "Database operation \"" + operation + "\" failed with sqlite code " +
                      std::to_string(db_.lastErrorCode()) + " and error message \"" + *message +
                      "\"";
    }
    *error = apm_errorWithCode(3, description, monitorContextForDatabaseOperation(operation));
    if (ZVUSQLiteFaultIsTransient(lastFault_)) error->userInfo.set(kAPMDatabaseBusyKey, true);
}

// An error that lacks the mark, or holds something other than a boolean under it, answers false.
bool APMIsDatabaseBusyError(const NSError& error) {
    return error.userInfo[kAPMDatabaseBusyKey].asBool().value_or(false);
}

bool APMIsBadRowError(const NSError& error) {
    return error.userInfo[kAPMBadRowKey].asBool().value_or(false);
}

// SQLite compiles the first statement and hands back the remaining text. Without the check on that
// tail, "DELETE FROM a; DELETE FROM b" would quietly run just its first half.
std::unique_ptr<ZVUSQLiteStatement> APMSqliteStore::prepareSQL(const std::string& sql,
                                                               NSError* error) {
    if (sql.empty()) {
        fail(error, 1, "Received empty SQL string to prepare");
        return nullptr;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Prepare SQL failed. Database not open.");
        return nullptr;
    }
    std::string tail;
    auto statement = db_.prepare(sql, &tail);
    if (!statement) {
        setDatabaseError(error, "prepare statement");
        return nullptr;
    }
    if (!tail.empty()) {
        fail(error, 1, "Query contained more than one SQL statement.");
        return nullptr;
    }
    return std::make_unique<ZVUSQLiteStatement>(std::move(statement));
}

bool APMSqliteStore::executeSQL(const std::string& sql, NSError* error) {
    if (sql.empty()) return failed(error, 1, "Received empty SQL string to execute");
    if (!db_.isOpen()) return failed(error, 2, "Execute SQL failed. Database not open.");
    auto statement = prepareSQL(sql, error);
    if (!statement) return false;
    return executeSQLStatement(std::move(statement), error);
}

// Takes ownership, so the statement is gone on return. Success means Done: a statement that yields
// a row counts as failed, so this suits SQL that returns no rows.
bool APMSqliteStore::executeSQLStatement(std::unique_ptr<ZVUSQLiteStatement> statement,
                                         NSError* error) {
    if (!statement || !*statement)
        return failed(error, 1, "Execute SQL statement failed. Statement is NULL.");
    if (!db_.isOpen()) return failed(error, 2, "Execute SQL statement failed. Database not open.");
    bool done = statement->step() == ZVUSQLiteStatement::StepResult::Done;
    if (!done) setDatabaseError(error, "execute statement");
    return done;
}

namespace {

// The pointers lead into the given array and own nothing, so the array must outlive their use.
// This spares a copy of each string and blob.
std::vector<const Value*> refsOf(const Array& values) {
    std::vector<const Value*> refs;
    refs.reserve(values.size());
    for (const auto& value : values) refs.push_back(&value);
    return refs;
}

}  // namespace

bool APMSqliteStore::bindValues(const Array& values, ZVUSQLiteStatement* statement,
                                NSError* error) {
    return bindValues(refsOf(values), statement, error);
}

bool APMSqliteStore::bindValues(const ValueRefs& values, ZVUSQLiteStatement* statement,
                                NSError* error) {
    if (!statement || !*statement) return failed(error, 1, "Failed to bind to NULL statement");
    // A reused statement keeps its old bindings. Cleared, a placeholder beyond the end of a
    // shorter list reads as NULL and not as a value from the last run.
    statement->clearBindings();
    bool ok = true;
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& value = *values[i];
        // SQLite numbers parameters from 1, so values[0] goes to the first placeholder.
        int index = static_cast<int>(i + 1);
        bool bound = false;
        switch (value.type()) {
            case Value::Type::Data:
                // The statement refers to the caller's bytes, so the value must stay alive and
                // unchanged until the statement has been stepped and its bindings cleared.
                bound = statement->bindBlobNoCopy(index, value.asData()->data(),
                                                  value.asData()->size());
                break;
            case Value::Type::Double:
                bound = statement->bindDouble(index, *value.asDouble());
                break;
            case Value::Type::Bool:
                bound = statement->bindInt64(index, *value.asBool() ? 1 : 0);
                break;
            case Value::Type::Int:
                bound = statement->bindInt64(index, *value.asInt());
                break;
            case Value::Type::UInt:
                // SQLite integers are signed, so a value above 9223372036854775807 wraps:
                // 18446744073709551615 is stored as -1.
                bound = statement->bindInt64(index, static_cast<int64_t>(*value.asUInt()));
                break;
            case Value::Type::String:
                bound = statement->bindText(index, *value.asString());
                break;
            case Value::Type::Null:
                bound = statement->bindNull(index);
                break;
            default:
                bound = false;
                break;
        }
        if (!bound) {
            // The loop goes on after a failure, so the error describes the last value that could
            // not be bound; the answer stays false.
            setDatabaseError(error, "bind values");
            ok = false;
        }
    }
    return ok;
}

APMSqliteStore::StatementRef APMSqliteStore::statementForQuery(const std::string& query,
                                                               const Array& parameters,
                                                               NSError* error) {
    return statementForQuery(query, refsOf(parameters), error);
}

// Lends out a bound statement, which the caller must hand to cleanUpStatement. Two uses of the
// same cached text share one statement, so a query must be cleaned up before its text is asked for
// again.
APMSqliteStore::StatementRef APMSqliteStore::statementForQuery(const std::string& query,
                                                               const ValueRefs& parameters,
                                                               NSError* error) {
    StatementRef ref;
    ref.generation = cacheGeneration_;
    auto cached = statementCache_.find(query);
    // A hit needs no check that the database is open, because closing it empties the cache.
    if (cached != statementCache_.end()) {
        ref.statement = cached->second.get();
        ref.cached = cached;
    } else {
        if (!db_.isOpen()) {
            fail(error, 2, "Statement for query failed. Database not open.");
            return {};
        }
        bool cacheable;
        // Text with placeholders can be reused with other values, so it is cached. A WHERE without
        // them has its values written in, and each would leave an entry of little further use:
        // "SELECT count(1) FROM t" is cached, the same with "WHERE id=7" is not.
        if (query.find('?') != std::string::npos) {
            // Unbound placeholders read as NULL, so without this the query would run and compare
            // against NULL.
            if (parameters.empty()) {
                fail(error, 1, "Received empty parameters");
                return {};
            }
            cacheable = true;
        } else {
            cacheable = lower(query).find("where") == std::string::npos;
        }
        auto statement = prepareSQL(query, error);
        if (!statement) return {};
        if (cacheable) {
            // The raw pointer is taken before the move and stays valid, since moving a unique_ptr
            // does not move the object it owns.
            ref.statement = statement.get();
            ref.cached = statementCache_.insert_or_assign(query, std::move(statement)).first;
        } else {
            ref.owned = std::move(statement);
            ref.statement = ref.owned.get();
        }
    }
    if (!parameters.empty() && !bindValues(parameters, ref.statement, error)) {
        // The statement may be partly bound; cleaning up makes a cached one fit for the next
        // caller and frees an owned one.
        cleanUpStatement(ref);
        return {};
    }
    return ref;
}

void APMSqliteStore::cleanUpStatement(StatementRef& ref) {
    if (!ref.statement) return;
    // A cached statement is reset and kept. The reset ends its read, which could otherwise hold a
    // lock on the database, and clearing drops pointers to the caller's blobs. After a close the
    // generation differs, and neither the iterator nor the statement exists to be touched.
    if (ref.cached && ref.generation == cacheGeneration_) {
        if ((*ref.cached)->second.get() != ref.statement) {
            monitor().logWithLevel(5, 34016, "Statement is not the same one in the cache");
        }
        ref.statement->reset();
        ref.statement->clearBindings();
    }
    ref.owned.reset();
    // With the pointer null, a second call for the same reference returns at once.
    ref.statement = nullptr;
}

// Follows the type stored in this row, which in SQLite may differ from the declared one. SQL NULL
// comes back as a null Value, while no value at all means an empty blob or an unknown type.
std::optional<Value> APMSqliteStore::valueAtColumn(int column,
                                                   const ZVUSQLiteStatement& statement) const {
    switch (statement.columnType(column)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(statement.columnInt64(column)));
        case SQLITE_FLOAT:
            return Value(statement.columnDouble(column));
        case SQLITE_TEXT:
            return Value(statement.columnText(column));
        case SQLITE_BLOB: {
            Data bytes = statement.columnBlob(column);
            if (bytes.empty()) return std::nullopt;
            return Value(std::move(bytes));
        }
        case SQLITE_NULL:
            return Value();
        default:
            return std::nullopt;
    }
}

bool APMSqliteStore::beginTransaction() {
    // EXCLUSIVE takes the lock at once, so a busy database shows itself here, before the block has
    // done any work, and not halfway through.
    return db_.exec("BEGIN EXCLUSIVE TRANSACTION");
}
bool APMSqliteStore::endTransaction() {
    return db_.exec("END TRANSACTION");
}
bool APMSqliteStore::rollbackTransaction() {
    return db_.exec("ROLLBACK");
}

void APMSqliteStore::noteFault() const {
    // The first fault of a transaction says why it failed: the rollback
    // after it may fail otherwise.
    if (!transactionOpen_ || lastFault_ == ZVUSQLiteFault::None) lastFault_ = db_.lastFault();
}

// Commits when the block answers true and rolls back when it answers false or throws. SQLite
// refuses BEGIN inside an open transaction, so the block must not call this again, nor
// ensureSchemaOfTable where that has to rebuild a table.
bool APMSqliteStore::performTransaction(NSError* error, const std::function<bool()>& block) {
    if (!block) return failed(error, 1, "Received nil transaction block");
    // Cleared first, so that a busy fault left by earlier work is not taken for the reason this
    // transaction failed.
    lastFault_ = ZVUSQLiteFault::None;
    if (!db_.isOpen()) return failed(error, 2, "Database not open");
    if (!beginTransaction()) {
        noteFault();
        setDatabaseError(error, "begin transaction");
        return false;
    }
    bool result;
    transactionOpen_ = true;
    // Clears the flag on each way out, the rethrow included. Left set, it would make noteFault
    // hold on to an old fault through later, unrelated work.
    struct Close {
        bool& open;
        ~Close() { open = false; }
    } close{transactionOpen_};
    try {
        result = block();
    } catch (...) {
        // The rollback comes before the rethrow, so the exception does not leave a transaction
        // open behind it.
        if (!rollbackTransaction()) {
            monitor().logWithLevel(1, 34009, "Failed to rollback transaction after exception");
        }
        throw;
    }
    if (!result) {
        // This general error replaces whatever the block wrote to the same object. A block whose
        // own error matters must keep it elsewhere, as ensureSchemaOfTable does.
        fail(error, 3, "Transaction failed");
        if (error && ZVUSQLiteFaultIsTransient(lastFault_))
            error->userInfo.set(kAPMDatabaseBusyKey, true);
        if (!rollbackTransaction()) {
            monitor().logWithLevel(1, 34011, "Failed to rollback transaction");
        }
        return false;
    }
    if (!endTransaction()) {
        noteFault();
        setDatabaseError(error, "end transaction");
        // A busy END leaves the transaction open, so it has to be rolled back. After some other
        // failures SQLite has already rolled back by itself, and another ROLLBACK would just fail.
        if (db_.inTransaction()) rollbackTransaction();
        return false;
    }
    return true;
}

bool APMSqliteStore::ensureTable(const std::string& table, const APMColumnInfo& elementary,
                                 const APMColumnInfo& addOn, NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for ensure table");
    if (elementary.empty())
        return failed(error, 1, "Received empty elementary column info for ensure table");
    // The columns id INTEGER and name TEXT for table t give "CREATE TABLE IF NOT EXISTS t ( id
    // INTEGER, name TEXT);".
    std::string create = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
    std::vector<std::string> required;
    for (const auto& [name, type] : elementary) {
        create += name + " " + type + ", ";
        if (name != kPrimaryKey) required.push_back(name);
    }
    // The loop leaves ", " at the end, and those two characters become the closing bracket. The
    // list is known not to be empty, so they are there.
    create.replace(create.size() - 2, 2, ");");
    std::map<std::string, std::string> addOnColumns;
    for (const auto& [name, type] : addOn) {
        if (name.empty()) continue;
        // Add-on columns stay out of the CREATE text; a new table gets them by the same ALTER as
        // an old one, so both take one path.
        addOnColumns[name] = "ALTER TABLE " + table + " ADD COLUMN " + name + " " + type;
    }
    return ensureTable(table, create, required, addOnColumns, error);
}

bool APMSqliteStore::ensureTable(const std::string& table, const std::string& createSQL,
                                 const std::vector<std::string>& requiredColumns,
                                 const std::map<std::string, std::string>& addOnColumns,
                                 NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for ensure table");
    if (requiredColumns.empty())
        return failed(error, 1, "Received no table columns for ensure table");
    if (createSQL.empty())
        return failed(error, 1, "Received empty create statement for ensure table");
    if (!db_.isOpen()) return failed(error, 2, "Ensure table failed. Database not open.");
    auto exists = tableExists(table, error);
    if (!exists) return false;
    if (!*exists && !executeSQL(createSQL, error)) return false;
    // Runs for a table just created too, because validation is also what adds the add-on columns.
    auto valid = validateTable(table, requiredColumns, addOnColumns, error);
    return valid && *valid;
}

// False means the table was examined and does not fit, or an add-on column could not be added; no
// value means it could not be examined. ensureTable treats both as failure.
std::optional<bool> APMSqliteStore::validateTable(
    const std::string& table, const std::vector<std::string>& requiredColumns,
    const std::map<std::string, std::string>& addOnColumns, NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for validate table");
        return std::nullopt;
    }
    if (requiredColumns.empty()) {
        fail(error, 1, "Received no table columns for validate table");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Validate table failed. Database not open.");
        return std::nullopt;
    }
    auto existing = columnsForTable(table, error);
    // SQLite reports no rows for a table that does not exist, so an empty list means a missing
    // table and not one without columns.
    if (!existing || existing->empty()) return std::nullopt;
    std::set<std::string> present(existing->begin(), existing->end());
    for (const auto& name : requiredColumns) {
        if (!present.count(name)) {
            // Counts as damage although SQLite sees a sound file, so lastFailureIsDamage will
            // answer true for it.
            damaged_ = true;
            fail(error, 2, "Table is missing required columns");
            return false;
        }
    }
    std::set<std::string> extra = present;
    for (const auto& name : requiredColumns) extra.erase(name);
    for (const auto& [name, sql] : addOnColumns) {
        // The erase both finds an add-on column already present and strikes it from the extras.
        // With id, name and x present, id required and name and y as add-ons, y is added and x
        // remains as the extra.
        if (extra.erase(name)) continue;
        if (!executeSQL(sql, error)) return false;
    }
    if (!extra.empty()) {
        auto columns = tableInfo(table, "validate table", error);
        if (!columns) return std::nullopt;
        for (const ColumnRow& column : *columns) {
            // An unknown column that accepts NULL does no harm to inserts that do not mention it.
            // One that is NOT NULL could make them fail, so the table is refused.
            if (extra.count(column.name) && column.notNull) {
                damaged_ = true;
                fail(error, 2, "Table contains unknown non-optional columns");
                return false;
            }
        }
    }
    return true;
}

// First ensures the table with the types as given, then compares it with the types that modify
// asks for, so a column still of the old type leads to a rebuild.
bool APMSqliteStore::ensureTable(const std::string& table, const APMColumnInfo& elementary,
                                 const APMColumnInfo& addOn,
                                 const std::map<std::string, std::string>& modify, NSError* error) {
    if (!ensureTable(table, elementary, addOn, error)) return false;
    if (modify.empty()) return true;
    auto rewrite = [&](const APMColumnInfo& list) {
        APMColumnInfo out;
        for (const auto& [name, type] : list) {
            if (name == kPrimaryKey) continue;
            auto it = modify.find(name);
            out.emplace_back(name, it == modify.end() ? type : it->second);
        }
        return out;
    };
    return ensureSchemaOfTable(table, rewrite(elementary), rewrite(addOn), error);
}

// SQLite cannot change a column's type in place, so a table that differs is renamed to its name
// plus "_old", made again, filled from the old one, and the old one dropped. All of it is one
// transaction: after a failure the former table is back with its rows.
bool APMSqliteStore::ensureSchemaOfTable(const std::string& table, const APMColumnInfo& elementary,
                                         const APMColumnInfo& addOn, NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for ensure table schema");
    if (elementary.empty())
        return failed(error, 1, "Received empty column info for ensure table schema");
    auto current = columnInfoForTable(table, error);
    if (!current) return false;
    if (current->empty()) return failed(error, 2, "Table does not exist for ensure table schema");
    std::map<std::string, std::string> wanted;
    for (const auto& [name, type] : elementary) {
        if (name == kPrimaryKey || name.empty() || type.empty()) continue;
        // SQLite lists a column declared INTEGER NOT NULL with the type INTEGER, so what follows
        // the first space is cut off before comparing.
        wanted[name] = type.substr(0, type.find(' '));
    }
    for (const auto& [name, type] : addOn) {
        if (name.empty() || type.empty()) continue;
        wanted[name] = type;
    }
    // Maps sorted by name are compared, so column order does not matter. A tolerated extra column
    // does make them differ, and the rebuild then leaves it out.
    if (*current == wanted) return true;

    NSError stepError;
    bool stepFailed = false;
    NSError transactionError;
    bool ok = performTransaction(&transactionError, [&] {
        const std::string old = table + "_old";
        // The || stops at the first failure. The order matters: the rename frees the name for the
        // new table, and the old one may be dropped only after its rows are copied.
        stepFailed = !renameTable(table, old, &stepError) ||
                     !ensureTable(table, elementary, addOn, &stepError) ||
                     !copyContentsFromTable(old, table, &stepError) || !dropTable(old, &stepError);
        return !stepFailed;
    });
    // The error of the step that failed names the cause; the transaction's own is used when BEGIN
    // or END was what failed.
    if (!ok && error) *error = stepFailed ? stepError : transactionError;
    return ok;
}

bool APMSqliteStore::dropTable(const std::string& table, NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for drop table");
    return executeSQL("DROP TABLE " + table, error);
}

bool APMSqliteStore::renameTable(const std::string& from, const std::string& to, NSError* error) {
    if (from.empty()) return failed(error, 1, "Received empty old name for rename table");
    if (to.empty()) return failed(error, 1, "Received empty new name for rename table");
    if (from == to) return failed(error, 1, "Received duplicate name for rename table");
    return executeSQL("ALTER TABLE " + from + " RENAME TO " + to, error);
}

bool APMSqliteStore::copyContentsFromTable(const std::string& source,
                                           const std::string& destination, NSError* error) {
    if (source.empty()) return failed(error, 1, "Received empty source name for copy table");
    if (destination.empty())
        return failed(error, 1, "Received empty destination name for copy table");
    if (source == destination) return failed(error, 1, "Received duplicate name for copy table");
    // By name, not by position: the source may hold a column the
    // destination lacks (a tolerated extra) or lack an add-on column.
    auto from = columnsForTable(source, error);
    auto to = columnsForTable(destination, error);
    if (!from || !to) return false;
    std::string columns;
    // From a source with id, name and x to a destination with id, name and y, just id and name are
    // copied, and y takes its default in each row.
    for (const auto& name : *to) {
        if (std::find(from->begin(), from->end(), name) == from->end()) continue;
        if (!columns.empty()) columns += ", ";
        columns += ZVUSQLiteQuoteIdentifier(name);
    }
    // With no column in common there is nothing to copy, which counts as success and leaves the
    // destination as it is.
    if (columns.empty()) return true;
    return executeSQL(
        "INSERT INTO " + destination + " (" + columns + ") SELECT " + columns + " FROM " + source,
        error);
}

// No value means the question could not be answered, so that a busy database is not mistaken for
// one without the table. The name is compared exactly as spelt, although SQLite itself ignores
// case in table names, so callers must keep to one spelling.
std::optional<bool> APMSqliteStore::tableExists(const std::string& table, NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for table exists");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Table exists failed. Database not open.");
        return std::nullopt;
    }
    auto statement =
        prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
    if (!statement || !bindValues(Array{Value(table)}, statement.get(), error)) {
        return std::nullopt;
    }
    auto step = statement->step();
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        setDatabaseError(error, "table exists");
        return std::nullopt;
    }
    return step == ZVUSQLiteStatement::StepResult::Row;
}

std::optional<int64_t> APMSqliteStore::rowCount(const std::string& table, NSError* error) {
    return rowCount(table, "", std::nullopt, error);
}

std::optional<int64_t> APMSqliteStore::rowCount(const std::string& table, const std::string& column,
                                                const std::optional<Value>& value, NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for row count");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Row count failed. Database not open.");
        return std::nullopt;
    }
    std::string query = "SELECT count(1) FROM " + table;
    Array parameters;
    // Without both a column and a value, all rows are counted. A null Value inside the optional
    // gives "column = NULL", which is true for no row in SQL, so the count is then 0.
    if (value && !column.empty()) {
        query += " WHERE " + column + "=?";
        parameters.push_back(*value);
    }
    auto number = numberForQuery(query, parameters, error);
    if (!number) return std::nullopt;
    return number->asInt();
}

std::optional<std::vector<APMSqliteStore::ColumnRow>> APMSqliteStore::tableInfo(
    const std::string& table, const std::string& operation, NSError* error) {
    auto statement = prepareSQL("PRAGMA table_info(" + table + ")", error);
    if (!statement) return std::nullopt;
    std::vector<ColumnRow> rows;
    auto step = statement->step();
    for (; step == ZVUSQLiteStatement::StepResult::Row; step = statement->step()) {
        rows.push_back(
            {statement->columnText(1), statement->columnText(2), statement->columnInt64(3) != 0});
    }
    // The loop ends on an error as well as at the last row. Without this check, a read cut short
    // would pass for a table with fewer columns.
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        setDatabaseError(error, operation);
        return std::nullopt;
    }
    return rows;
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTable(const std::string& table,
                                                                        NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for get columns");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Get table columns failed. Database not open.");
        return std::nullopt;
    }
    auto rows = tableInfo(table, "get table columns", error);
    if (!rows) return std::nullopt;
    std::vector<std::string> names;
    for (auto& row : *rows) names.push_back(std::move(row.name));
    return names;
}

std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTable(
    const std::string& table, NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for column info");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Get table column info failed. Database not open.");
        return std::nullopt;
    }
    auto rows = tableInfo(table, "get table column info", error);
    if (!rows) return std::nullopt;
    std::map<std::string, std::string> info;
    for (auto& row : *rows) info[std::move(row.name)] = std::move(row.type);
    return info;
}

// REPLACE deletes a row that clashes on a unique key and inserts a new one, so columns missing
// from the record fall back to their defaults and do not keep their old values. To change some
// columns of a row, use updateRecord.
bool APMSqliteStore::upsertRecord(const Dictionary& record, const std::string& table,
                                  NSError* error) {
    if (record.empty()) return failed(error, 1, "Received empty record for upsert");
    if (table.empty()) return failed(error, 1, "Received empty table name for upsert");
    if (!db_.isOpen()) return failed(error, 2, "Upsert record failed. Database not open.");
    // The text varies only with the record's columns, so it is kept in the
    // statement cache: bulk inserts of raw events reuse one statement.
    std::string query = "INSERT OR REPLACE INTO " + table + " (";
    query.reserve(query.size() + 16 * record.size() + 16);
    ValueRefs values;
    values.reserve(record.size());
    for (const auto& [name, value] : record) {
        if (!isStorable(value)) {
            monitor().logWithLevel(4, 34020, "Record has value of unexpected type");
            return false;
        }
        if (!values.empty()) query += ", ";
        query += name;
        // Points into the record, which outlives the single step below, so large values are not
        // copied.
        values.push_back(&value);
    }
    query += ") VALUES (";
    // Writes one placeholder per value, in the order of the names: id and name end as "(id, name)
    // VALUES (?, ?);".
    for (size_t i = 0; i < values.size(); ++i) query += i == 0 ? "?" : ", ?";
    query += ");";
    return stepOnce(query, values, "execute statement", error);
}

bool APMSqliteStore::updateRecord(const Dictionary& record, const std::string& table,
                                  const std::string& column, const std::optional<Value>& value,
                                  NSError* error) {
    if (record.empty()) return failed(error, 1, "Empty record for update");
    if (table.empty()) return failed(error, 1, "Empty table name for update");
    if (column.empty()) return failed(error, 1, "Empty column name for update");
    if (!value) return failed(error, 1, "Nil column value for update");
    if (!db_.isOpen()) return failed(error, 2, "Update record failed. Database not open.");
    std::string assignments;
    Array values;
    for (const auto& [name, v] : record) {
        if (!isStorable(v)) {
            monitor().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
            fail(error, 1, "Failed to bind parameter of unexpected type to update statement");
            return false;
        }
        assignments += name + "=?,";
        values.push_back(v);
    }
    // Drops the last comma, which is there because the record is not empty. Columns a and b with
    // the key column id give "SET a=?,b=? WHERE id=?".
    assignments.pop_back();
    // The key value goes last because its placeholder stands after those of the assignments.
    values.push_back(*value);
    auto statement =
        prepareSQL("UPDATE " + table + " SET " + assignments + " WHERE " + column + "=?", error);
    if (!statement || !bindValues(values, statement.get(), error)) return false;
    return executeSQLStatement(std::move(statement), error);
}

bool APMSqliteStore::stepOnce(const std::string& query, const Array& parameters,
                              const std::string& operation, NSError* error) {
    return stepOnce(query, refsOf(parameters), operation, error);
}

bool APMSqliteStore::stepOnce(const std::string& query, const ValueRefs& parameters,
                              const std::string& operation, NSError* error) {
    auto ref = statementForQuery(query, parameters, error);
    if (!ref) return false;
    bool done = ref.statement->step() == ZVUSQLiteStatement::StepResult::Done;
    // The error is read before the clean-up, while the connection still holds the message of this
    // step.
    if (!done) setDatabaseError(error, operation);
    cleanUpStatement(ref);
    return done;
}

bool APMSqliteStore::updateAllRecords(const std::string& table, const std::string& column,
                                      const std::optional<Value>& value, NSError* error) {
    if (table.empty()) return failed(error, 1, "Empty table name for update");
    if (column.empty()) return failed(error, 1, "Empty column name for update");
    if (!value) return failed(error, 1, "Nil column value for update");
    if (!db_.isOpen()) return failed(error, 2, "Update record failed. Database not open.");
    return stepOnce("UPDATE " + table + " SET " + column + "=?", Array{*value},
                    "update all records value", error);
}

// The sum is worked out inside SQLite, so no value read earlier can be out of date when it is
// written back. The amount may be negative, and a row holding NULL stays NULL, since NULL plus a
// number is NULL.
bool APMSqliteStore::increaseColumn(const std::string& column, int64_t amount,
                                    const std::string& table, const std::string& condition,
                                    const Array& parameters, NSError* error) {
    if (table.empty()) return failed(error, 1, "Empty table name for increase column");
    if (column.empty()) return failed(error, 1, "Empty column name for increase column");
    if (condition.empty()) return failed(error, 1, "Empty condition for increase column");
    if (!db_.isOpen()) return failed(error, 2, "Increase column failed. Database not open.");
    auto info = columnInfoForTable(table, error);
    if (!info) return false;
    auto it = info->find(column);
    if (it == info->end()) return failed(error, 1, "Invalid column or table name");
    // The declared type keeps the spelling of its CREATE text, so case is ignored: "integer"
    // passes, while "INT" is refused.
    if (upper(it->second) != "INTEGER") return failed(error, 1, "Column type is not integer.");
    return stepOnce("UPDATE " + table + " SET " + column + " = " + column + " + " +
                        std::to_string(amount) + " WHERE " + condition,
                    parameters, "increase records value", error);
}

// Deleting no row is also Done, so true says that the statement ran and not that a row matched.
bool APMSqliteStore::deleteRecord(const std::string& table, const std::string& column,
                                  const std::optional<Value>& value, NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for delete record");
    if (column.empty()) return failed(error, 1, "Received empty column for delete record");
    if (!value) return failed(error, 1, "Received nil value for delete record");
    if (!db_.isOpen()) return failed(error, 2, "Delete record failed. Database not open.");
    auto statement = prepareSQL("DELETE FROM " + table + " WHERE " + column + "=?", error);
    if (!statement || !bindValues(Array{*value}, statement.get(), error)) return false;
    bool done = statement->step() == ZVUSQLiteStatement::StepResult::Done;
    if (!done) setDatabaseError(error, "delete record");
    return done;
}

std::optional<int64_t> APMSqliteStore::deleteRecords(const std::string& table,
                                                     const std::string& condition,
                                                     const Array& parameters, NSError* error) {
    if (table.empty()) {
        fail(error, 1, "Received empty table name for delete record");
        return std::nullopt;
    }
    if (condition.empty()) {
        fail(error, 1, "Received empty condition for delete record");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Delete records with condition failed. Database not open.");
        return std::nullopt;
    }
    if (!stepOnce("DELETE FROM " + table + " WHERE " + condition, parameters,
                  "delete records with condition", error)) {
        return std::nullopt;
    }
    // Counts the rows of the latest change on this connection, so it must be read before another
    // one runs. A result of 0 is a success that matched nothing, unlike no value.
    return db_.changes();
}

bool APMSqliteStore::deleteAllRecords(const std::string& table, NSError* error) {
    if (table.empty()) return failed(error, 1, "Received empty table name for delete all records");
    if (!db_.isOpen()) return failed(error, 2, "Delete all records failed. Database not open.");
    return stepOnce("DELETE FROM " + table, Array{}, "delete all records", error);
}

std::optional<std::vector<Dictionary>> APMSqliteStore::recordsForQuery(const std::string& query,
                                                                       const Array& parameters,
                                                                       NSError* error) {
    return recordsForQuery(query, parameters, error,
                           [](size_t, const Dictionary&) { return true; });
}

std::optional<std::vector<Dictionary>> APMSqliteStore::recordsForQuery(const std::string& query,
                                                                       const Array& parameters,
                                                                       NSError* error,
                                                                       const RecordFilter& filter) {
    if (query.empty()) {
        fail(error, 1, "Received empty query for records for query");
        return std::nullopt;
    }
    if (!filter) {
        fail(error, 1, "Received empty filter for selecting records");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Query records failed. Database not open.");
        return std::nullopt;
    }
    // Looks at the first six characters alone, in either case, so a query that starts with a space
    // or with WITH is refused.
    if (lower(query.substr(0, 6)) != "select") {
        fail(error, 1, "Received invalid select query");
        return std::nullopt;
    }
    auto ref = statementForQuery(query, parameters, error);
    if (!ref) return std::nullopt;
    std::vector<Dictionary> rows;
    auto step = ref.statement->step();
    // Returning here for an empty result leaves the message further down for the case where rows
    // existed but the filter kept none.
    if (step == ZVUSQLiteStatement::StepResult::Done) {
        cleanUpStatement(ref);
        return rows;
    }
    while (step == ZVUSQLiteStatement::StepResult::Row) {
        Dictionary row;
        for (int i = 0; i < ref.statement->columnCount(); ++i) {
            std::string name = ref.statement->columnName(i);
            if (name.empty()) {
                monitor().logWithLevel(4, 34003, "Failed to get column name");
                continue;
            }
            auto value = valueAtColumn(i, *ref.statement);
            // The column is left out and the row is kept, so an empty blob reads back as a missing
            // key, while SQL NULL stays as a null Value.
            if (!value) {
                monitor().logWithLevel(4, 34004, "Value is nil for column", Value(name));
                continue;
            }
            row.set(name, std::move(*value));
        }
        // The filter receives the number of rows kept so far and the candidate. False ends the
        // whole query and does not just skip the row: a filter that accepts while the number is
        // below 10 yields at most ten rows.
        if (!filter(rows.size(), row)) break;
        rows.push_back(std::move(row));
        step = ref.statement->step();
    }
    // Rows already read are thrown away, because part of a result could pass for the whole.
    if (step == ZVUSQLiteStatement::StepResult::Error) {
        setDatabaseError(error, "query records");
        cleanUpStatement(ref);
        return std::nullopt;
    }
    if (rows.empty()) {
        monitor().logWithLevel(4, 34005, "Database contains records that were all filtered out");
    }
    cleanUpStatement(ref);
    return rows;
}

// Reads the first column of the first row and ignores the rest, so it suits counts and other
// queries with a single answer.
std::optional<Value> APMSqliteStore::numberForQuery(const std::string& query,
                                                    const Array& parameters, NSError* error) {
    if (query.empty()) {
        fail(error, 1, "Received empty query to get numeric result");
        return std::nullopt;
    }
    if (!db_.isOpen()) {
        fail(error, 2, "Query numeric result failed. Database not open.");
        return std::nullopt;
    }
    auto ref = statementForQuery(query, parameters, error);
    if (!ref) return std::nullopt;
    std::optional<Value> result;
    if (ref.statement->step() != ZVUSQLiteStatement::StepResult::Row) {
        setDatabaseError(error, "query numeric result");
    } else {
        auto value = valueAtColumn(0, *ref.statement);
        // An aggregate such as max() over no rows still yields one row, holding NULL, so this case
        // is kept apart from a result that is not a number.
        if (value && value->isNull()) {
            // NULL answers nothing, without an error.
        } else if (!value || !value->isNumber()) {
            fail(error, 1, "Found result that was not numeric");
        } else {
            result = std::move(value);
        }
    }
    cleanUpStatement(ref);
    return result;
}

// The uptime and the boot are written together or not at all, since an uptime means nothing
// without the boot it was counted in. A boot of 0 counts as unknown.
void APMSqliteStore::setStamp(Dictionary& record, const std::string& column,
                              const ZVUStoredStamp& stamp) {
    record.set(column, stamp.wall);
    if (!stamp.uptimeMicroseconds || stamp.boot == 0) return;
    record.set(ZVUStoredStamp::uptimeColumn(column),
               static_cast<long long>(*stamp.uptimeMicroseconds));
    record.set(ZVUStoredStamp::bootColumn(column), static_cast<long long>(stamp.boot));
}

// Reads back what setStamp writes. A missing wall time becomes 0, and half a pair is ignored, so a
// row without these columns yields a stamp with the wall time alone.
ZVUStoredStamp APMSqliteStore::stampOf(const Dictionary& row, const std::string& column) {
    ZVUStoredStamp stamp;
    stamp.wall = row[column].asDouble().value_or(0);
    auto uptime = row[ZVUStoredStamp::uptimeColumn(column)].asInt();
    auto boot = row[ZVUStoredStamp::bootColumn(column)].asInt();
    if (uptime && boot && *boot != 0) {
        stamp.uptimeMicroseconds = uptime;
        stamp.boot = *boot;
    }
    return stamp;
}

// Placeholders are filled by position, so the time rule's SQL must stand after all of the caller's
// own placeholders in the query.
Array APMSqliteStore::withParameters(Array parameters, const ZVUStoredStamp::SQL& sql) {
    for (double value : sql.parameters) parameters.push_back(Value(value));
    return parameters;
}

// Appends two nullable columns per time and not the time column itself, which the caller must
// list: two times add four columns.
APMColumnInfo APMSqliteStore::withStampColumns(APMColumnInfo columns,
                                               const std::vector<std::string>& times) {
    for (const auto& time : times) {
        columns.emplace_back(ZVUStoredStamp::uptimeColumn(time), "INTEGER");
        columns.emplace_back(ZVUStoredStamp::bootColumn(time), "INTEGER");
    }
    return columns;
}
