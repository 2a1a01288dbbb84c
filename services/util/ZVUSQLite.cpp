/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects, and sorts
 * result codes into a few kinds of fault. A database opens a file after checking it, prepare()
 * hands out a statement that finalizes itself, and a transaction object rolls back unless commit()
 * was called. Calls report failure through their return value, and the reason is then read from
 * the database with lastErrorCode() or lastError(). Helpers set a damaged file aside, space out
 * retries and quote names for SQL text.
 */
#include "services/util/ZVUSQLite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"

#include <utility>

// Ownership moves: the source is left with a null handle, so the SQLite statement is finalized
// once.
ZVUSQLiteStatement::ZVUSQLiteStatement(ZVUSQLiteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

ZVUSQLiteStatement& ZVUSQLiteStatement::operator=(ZVUSQLiteStatement&& other) noexcept {
    // Without this test a self-assignment would finalize the statement and then keep the dead
    // handle.
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

ZVUSQLiteStatement::~ZVUSQLiteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

bool ZVUSQLiteStatement::bindNull(int index) {
    // Parameter indexes start at 1, while the column indexes below start at 0. As in the other
    // bind calls, an empty statement or a bad index gives false.
    return stmt_ && sqlite3_bind_null(stmt_, index) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindInt64(int index, int64_t value) {
    return stmt_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindDouble(int index, double value) {
    return stmt_ && sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindText(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
    return stmt_ && sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindBlob(int index, const void* bytes, size_t length) {
    // A zero-length blob is still a blob, not NULL.
    static const char empty = 0;
    // SQLite binds NULL for a null pointer, and data() of an empty vector may be null. The address
    // of a static byte avoids that.
    return stmt_ && sqlite3_bind_blob64(stmt_, index, length ? bytes : &empty, length,
                                        SQLITE_TRANSIENT) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindBlobNoCopy(int index, const void* bytes, size_t length) {
    static const char empty = 0;
    // SQLITE_STATIC means no copy: the caller keeps the bytes alive and unchanged until the
    // parameter is bound again or the statement is finalized.
    return stmt_ && sqlite3_bind_blob64(stmt_, index, length ? bytes : &empty, length,
                                        SQLITE_STATIC) == SQLITE_OK;
}

bool ZVUSQLiteStatement::bindBlob(int index, const std::vector<uint8_t>& bytes) {
    return bindBlob(index, bytes.data(), bytes.size());
}

bool ZVUSQLiteStatement::bindOptionalInt64(int index, const std::optional<int64_t>& value) {
    return value ? bindInt64(index, *value) : bindNull(index);
}

ZVUSQLiteStatement::StepResult ZVUSQLiteStatement::step() {
    if (!stmt_) return StepResult::Error;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return StepResult::Row;
    if (rc == SQLITE_DONE) return StepResult::Done;
    // Busy, constraint and other failures all end here; the database's lastErrorCode() tells them
    // apart.
    return StepResult::Error;
}

bool ZVUSQLiteStatement::execute() {
    StepResult r;
    // Rows are stepped over and discarded. The statement is not reset afterwards, so call reset()
    // before binding new values.
    while ((r = step()) == StepResult::Row) {
    }
    return r == StepResult::Done;
}

void ZVUSQLiteStatement::reset() {
    // Keeps the bound values; clearBindings() sets them to NULL. The result is ignored because it
    // repeats the error of the last step.
    if (stmt_) sqlite3_reset(stmt_);
}

void ZVUSQLiteStatement::clearBindings() {
    if (stmt_) sqlite3_clear_bindings(stmt_);
}

int ZVUSQLiteStatement::columnCount() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

std::string ZVUSQLiteStatement::columnName(int index) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
    return name ? name : "";
}

int ZVUSQLiteStatement::columnType(int index) const {
    return stmt_ ? sqlite3_column_type(stmt_, index) : SQLITE_NULL;
}

bool ZVUSQLiteStatement::columnIsNull(int index) const {
    return columnType(index) == SQLITE_NULL;
}

int64_t ZVUSQLiteStatement::columnInt64(int index) const {
    return stmt_ ? sqlite3_column_int64(stmt_, index) : 0;
}

double ZVUSQLiteStatement::columnDouble(int index) const {
    return stmt_ ? sqlite3_column_double(stmt_, index) : 0.0;
}

std::string ZVUSQLiteStatement::columnText(int index) const {
    if (!stmt_) return {};
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    // Asked after the text, since fetching the text may convert the value and change its size.
    // Using the length keeps zero bytes inside the text. NULL gives an empty string, so
    // columnIsNull() is needed to tell the two apart.
    int length = sqlite3_column_bytes(stmt_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length))
                : std::string();
}

std::vector<uint8_t> ZVUSQLiteStatement::columnBlob(int index) const {
    if (!stmt_) return {};
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // as an empty vector.
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    int length = sqlite3_column_bytes(stmt_, index);
    return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
}

ZVUSQLiteDatabase::ZVUSQLiteDatabase(ZVUSQLiteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      localError_(std::move(other.localError_)) {}

ZVUSQLiteDatabase& ZVUSQLiteDatabase::operator=(ZVUSQLiteDatabase&& other) noexcept {
    if (this != &other) {
        // This object's own connection is released first, or it would leak when db_ is
        // overwritten.
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        localError_ = std::move(other.localError_);
    }
    return *this;
}

ZVUSQLiteDatabase::~ZVUSQLiteDatabase() {
    close();
}

namespace {

OSLog& sqliteLog() {
    // Never destroyed: background queues may log while the process exits.
    static const auto& log =
        *new std::shared_ptr<OSLog>(os_log_create("com.zevera.util", "SQLite"));
    return *log;
}

// SQLite keeps a journal (or a write-ahead log) beside the database.
constexpr const char* kDatabaseFileSuffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

ZVUSQLiteFault ZVUSQLiteFaultOf(int resultCode) {
    // Extended codes keep the primary code in their low byte. SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR, which counts as Full.
    switch (resultCode & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ZVUSQLiteFault::None;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ZVUSQLiteFault::Busy;
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_TOOBIG:
            return ZVUSQLiteFault::Full;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ZVUSQLiteFault::ReadOnly;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ZVUSQLiteFault::Damaged;
        default:
            return ZVUSQLiteFault::Other;
    }
}

bool ZVUSQLiteFaultIsTransient(ZVUSQLiteFault fault) {
    // These faults can pass without any change to the file, as when a lock is released or space is
    // freed. Damaged and Other do not count as such.
    return fault == ZVUSQLiteFault::Busy || fault == ZVUSQLiteFault::Full ||
           fault == ZVUSQLiteFault::ReadOnly;
}

const char* ZVUSQLiteFaultName(ZVUSQLiteFault fault) {
    switch (fault) {
        case ZVUSQLiteFault::None:
            return "none";
        case ZVUSQLiteFault::Busy:
            return "locked by another connection";
        case ZVUSQLiteFault::Full:
            return "no room";
        case ZVUSQLiteFault::ReadOnly:
            return "not writable";
        case ZVUSQLiteFault::Damaged:
            return "damaged";
        case ZVUSQLiteFault::Other:
            break;
    }
    return "failed";
}

// Doubles from 5 seconds: attempt 0 gives 5, 1 gives 10, 5 gives 160, and 6 reaches 320, which is
// cut to 300. The loop stops once the delay is at 300 or more, so a large attempt costs no extra
// turns; a negative one gives 5.
double ZVUSQLiteRetryDelaySeconds(int attempt) {
    constexpr double kFirst = 5, kLongest = 300;
    double delay = kFirst;
    for (int i = 0; i < attempt && delay < kLongest; ++i) delay *= 2;
    return std::min(delay, kLongest);
}

std::string ZVUSQLiteDamagedCopyPath(const std::string& path) {
    return path + ".damaged";
}

bool ZVUSQLiteSetDamagedFileAside(const std::string& path, const std::filesystem::path& boundary,
                                  const std::string& reason) {
    const std::string aside = ZVUSQLiteDamagedCopyPath(path);
    // One set-aside copy at most: an older one, with its journal, gives way.
    for (const char* suffix : kDatabaseFileSuffixes)
        sim::FileSystem::removeFile(aside + suffix, boundary);
    // The database itself moves first, so if that fails its journal is still beside it. A missing
    // file is no failure, since the side files exist only at times. Any other error stops the
    // loop, and files already moved stay moved. The connection should be closed before this,
    // because SQLite expects its files to keep their names while open.
    for (const char* suffix : kDatabaseFileSuffixes) {
        int code = 0;
        if (!sim::FileSystem::moveFile(path + suffix, aside + suffix, boundary, &code) &&
            code != ENOENT) {
            os_log_error(sqliteLog(), "The damaged database " + path +
                                          " could not be set aside (" + std::strerror(code) +
                                          "); it is left as it is");
            return false;
        }
    }
    os_log_error(sqliteLog(), "The database " + path + " is damaged (" + reason +
                                  "); it was kept as " + aside + " and a new one replaces it");
    return true;
}

namespace {

// Why the files a database at path consists of cannot be opened safely, or
// empty when they can.
std::string unsafeDatabaseFiles(const std::string& path) {
    // An empty path and :memory: name no file that could be looked at.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return {};
    struct stat status {};
    const auto folder = std::filesystem::path(path).parent_path();
    // lstat reports on the link itself, where stat would follow it and show the target folder.
    if (!folder.empty() && ::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return "the database folder " + folder.string() + " is a link";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        // A file that cannot be looked up is skipped; a database about to be created has none of
        // them yet.
        if (::lstat(file.c_str(), &status) != 0) continue;
        if (!S_ISREG(status.st_mode)) return file + " is not a regular file";
    }
    return {};
}

}  // namespace

bool ZVUSQLiteDatabase::open(const std::string& path, OpenMode mode, int busyTimeoutMilliseconds) {
    // The old connection goes first, so after a failed open the object is closed and not still on
    // the previous database.
    close();
    // The code lastErrorCode() gives when the file check below refuses the path, as SQLite itself
    // was not asked.
    localErrorCode_ = SQLITE_MISUSE;
    if (const auto reason = unsafeDatabaseFiles(path); !reason.empty()) {
        localError_ = "refused to open the database: " + reason;
        os_log_error(sqliteLog(), localError_ + "; it is left as it is");
        return false;
    }
    // FULLMUTEX lets threads share the connection, with SQLite serializing the calls. NOFOLLOW
    // makes SQLite refuse a path that contains a symbolic link.
    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    switch (mode) {
        case OpenMode::ReadWriteCreate:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        case OpenMode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It holds the message and
        // still has to be closed, so both are read before the close; it is null when memory ran
        // out.
        localError_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        localErrorCode_ = db ? sqlite3_extended_errcode(db) : rc;
        if (db) sqlite3_close_v2(db);
        return false;
    }
    // From here on error codes may be extended ones, so compare them through ZVUSQLiteFaultOf() or
    // mask the low byte.
    sqlite3_extended_result_codes(db, 1);
    // A locked database is retried for up to this long before a call fails with SQLITE_BUSY; zero
    // or less turns the waiting off.
    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    db_ = db;
    path_ = path;
    localError_.clear();
    return true;
}

void ZVUSQLiteDatabase::close() {
    if (db_) {
        // close_v2 defers the close until outstanding statements finalize.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool ZVUSQLiteDatabase::exec(const std::string& sql) {
    if (!db_) {
        localError_ = "database is not open";
        return false;
    }
    char* message = nullptr;
    // Several statements may stand in sql. They run in order up to the first failure, and the
    // earlier ones keep their effect unless a transaction is rolled back.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // The message is allocated by SQLite and must be freed here; lastError() reads the text from
    // the connection instead.
    if (message) sqlite3_free(message);
    if (rc == SQLITE_OK) localError_.clear();
    return rc == SQLITE_OK;
}

ZVUSQLiteStatement ZVUSQLiteDatabase::prepare(const std::string& sql) {
    return prepare(sql, nullptr);
}

ZVUSQLiteStatement ZVUSQLiteDatabase::prepare(const std::string& sql, std::string* tail) {
    if (tail) tail->clear();
    if (!db_) {
        localError_ = "database is not open";
        return {};
    }
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    // The length includes the closing zero byte, which spares SQLite a copy of the text. Only the
    // first statement is compiled: for "SELECT 1; SELECT 2" the tail is " SELECT 2". Blank text or
    // a lone comment succeeds with a null handle, giving an empty statement without an error.
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, &rest);
    if (tail && rest) *tail = std::string(rest);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return {};
    }
    localError_.clear();
    return ZVUSQLiteStatement(stmt, sql);
}

bool ZVUSQLiteDatabase::beginTransaction(TransactionKind kind) {
    // Deferred takes no lock until the first read or write. Immediate takes the write lock at
    // once, so a busy database shows here and not halfway through the work. Exclusive also keeps
    // out readers, except in write-ahead-log mode.
    switch (kind) {
        case TransactionKind::Deferred:
            return exec("BEGIN DEFERRED TRANSACTION");
        case TransactionKind::Immediate:
            return exec("BEGIN IMMEDIATE TRANSACTION");
        case TransactionKind::Exclusive:
            return exec("BEGIN EXCLUSIVE TRANSACTION");
    }
    return false;
}

bool ZVUSQLiteDatabase::commit() {
    return exec("COMMIT TRANSACTION");
}

bool ZVUSQLiteDatabase::rollback() {
    return exec("ROLLBACK TRANSACTION");
}

bool ZVUSQLiteDatabase::inTransaction() const {
    // SQLite switches autocommit off at BEGIN and on again when the transaction ends, even if it
    // ends it by itself after an error.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

int64_t ZVUSQLiteDatabase::lastInsertRowId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int ZVUSQLiteDatabase::changes() const {
    return db_ ? sqlite3_changes(db_) : 0;
}

int ZVUSQLiteDatabase::lastErrorCode() const {
    if (!db_) return localError_.empty() ? SQLITE_OK : localErrorCode_;
    return sqlite3_errcode(db_);
}

std::string ZVUSQLiteDatabase::lastError() const {
    // A local message is set when no connection was there to hold one, so it comes before SQLite's
    // own text.
    if (!localError_.empty() || !db_) return localError_;
    return sqlite3_errmsg(db_);
}

std::optional<int64_t> ZVUSQLiteDatabase::userVersion() {
    // A new database answers 0; no value means the query failed.
    return queryInt64("PRAGMA user_version");
}

bool ZVUSQLiteDatabase::setUserVersion(int64_t version) {
    return exec("PRAGMA user_version = " + std::to_string(version));
}

bool ZVUSQLiteDatabase::tableExists(const std::string& table) {
    auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?");
    // A failed query also gives false, so false alone does not prove that the table is missing.
    if (!stmt || !stmt.bindText(1, table)) return false;
    return stmt.step() == ZVUSQLiteStatement::StepResult::Row;
}

std::vector<std::string> ZVUSQLiteDatabase::columnNames(const std::string& table) {
    std::vector<std::string> names;
    auto stmt = prepare("PRAGMA table_info(" + ZVUSQLiteQuoteIdentifier(table) + ")");
    while (stmt && stmt.step() == ZVUSQLiteStatement::StepResult::Row) {
        // Column 1 of table_info is the name; column 0 is the position. An unknown table yields no
        // rows, hence an empty list.
        names.push_back(stmt.columnText(1));
    }
    return names;
}

std::optional<int64_t> ZVUSQLiteDatabase::queryInt64(const std::string& sql) {
    auto stmt = prepare(sql);
    // An error, an empty result and a NULL all give no value. Otherwise the first column of the
    // first row is the answer.
    if (!stmt || stmt.step() != ZVUSQLiteStatement::StepResult::Row || stmt.columnIsNull(0)) {
        return std::nullopt;
    }
    return stmt.columnInt64(0);
}

// active_ stays false when BEGIN fails, for example because a transaction is already open.
// commit() then returns false and the destructor does nothing, so the outer transaction is left
// alone.
ZVUSQLiteTransaction::ZVUSQLiteTransaction(ZVUSQLiteDatabase& db,
                                           ZVUSQLiteDatabase::TransactionKind kind)
    : db_(db), active_(db.beginTransaction(kind)) {}

ZVUSQLiteTransaction::~ZVUSQLiteTransaction() {
    // Does nothing after commit(), which clears active_ whether it succeeded or not.
    rollback();
}

bool ZVUSQLiteTransaction::commit() {
    if (!active_) return false;
    if (!db_.commit()) {
        // A failed COMMIT may leave the transaction open; end it.
        if (db_.inTransaction()) db_.rollback();
        active_ = false;
        return false;
    }
    active_ = false;
    return true;
}

void ZVUSQLiteTransaction::rollback() {
    if (!active_) return;
    // SQLite may already have rolled back by itself, as it can on a full disk; a second ROLLBACK
    // would then fail.
    if (db_.inTransaction()) db_.rollback();
    active_ = false;
}

std::string ZVUSQLiteQuoteIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string ZVUSQLiteEscapeLike(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Puts a backslash before the wildcards and before the backslash itself: 50%_a becomes
        // 50\%\_a. LIKE in SQLite has no escape character by default, so the query must add ESCAPE
        // '\'.
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}
