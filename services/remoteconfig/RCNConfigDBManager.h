#pragma once
// The remote-configuration database: fetched, active and default content of
// every namespace, fetch metadata, internal metadata, experiment payloads and
// personalization, kept in one SQLite file across launches.
//
// Every operation runs on the manager's own serial queue, in the order it was
// asked for; the opening is the first block there. Completion blocks of
// writes and of the experiment load arrive on the main queue, those of the
// content and personalization loads on the global queue. Failures are
// reported as success flags and logged; no error objects.
//
// Failures follow the one database policy (ZVUSQLiteFault): a write that
// finds the file locked, full or not writable is kept, with every write after
// it in order, and tried again until the file takes it; a read that fails is
// made again later, never answered as empty; only a damaged file, found by
// any statement, is set aside and started anew. A progress marker (an ETag)
// is written in the same transaction as the content it vouches for.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"
#include "services/remoteconfig/DIROdadevOveredValue.h"

#include "services/util/ZVUSQLite.h"

// The kind of stored content and so its table.
enum class RCNDBSource : long { Active = 0, Default = 1, Fetched = 2 };
// Which columns of the fetch metadata an update touches.
enum class RCNUpdateOption : long { ApplyTime = 0, DefaultTime = 1, FetchStatus = 2 };

// Namespace -> key -> value.
using RCNNamespaceValues = std::map<std::string, RCNKeyedValues>;
inline constexpr const char* RCNExperimentTableKeyPayload = "experiment_payload";
inline constexpr const char* RCNExperimentTableKeyMetadata = "experiment_metadata";
// Internal-metadata keys and texts stored with a main-table write, in its
// transaction.
using RCNMarkers = std::vector<std::pair<std::string, std::string>>;

class RCNConfigDBManager : public std::enable_shared_from_this<RCNConfigDBManager> {
  public:
    using WriteCompletion = std::function<void(bool success)>;
    using MainLoad = std::function<void(bool success, RCNNamespaceValues fetched,
                                        RCNNamespaceValues active, RCNNamespaceValues defaults)>;
    using ExperimentLoad = std::function<void(bool success, Dictionary result)>;
    using PersonalizationLoad =
        std::function<void(bool success, Dictionary fetched, Dictionary active)>;

    // The one manager of the process, on remoteConfigPathForDatabase().
    static std::shared_ptr<RCNConfigDBManager> sharedInstance();
    // <Application Support>/Zevera/RemoteConfig/RemoteConfig.sqlite3.
    static std::string remoteConfigPathForDatabase();
    // Where a file found at `path` that is not a database is kept.
    static std::string damagedDatabasePath(const std::string& path);
    // A manager on the database at `path`; the opening is queued at once.
    // `busyTimeoutMilliseconds`: how long one statement waits on another
    // connection's lock before the write is kept for later.
    static std::shared_ptr<RCNConfigDBManager> managerWithPath(
        std::string path, int busyTimeoutMilliseconds = kDefaultBusyTimeoutMilliseconds);
    static constexpr int kDefaultBusyTimeoutMilliseconds = 5000;
    // Between tries of writes kept while the file was locked.
    static constexpr double kLockedRetrySeconds = 5;
    ~RCNConfigDBManager();

    // Whether the file was absent when this manager opened it.
    bool isNewDatabase() const;
    const std::string& path() const { return path_; }

    // `row`: bundle identifier, namespace, key (texts) and the value bytes.
    void insertMainTableWithValues(std::vector<Value> row, RCNDBSource source,
                                   WriteCompletion completion = nullptr);
    // `values`: the twelve fetch_metadata_v2 columns by name.
    void insertMetadataTableWithValues(Dictionary values, WriteCompletion completion = nullptr);
    // The namespace's metadata row becomes `values`, in one transaction.
    void replaceMetadataTableWithValues(Dictionary values, WriteCompletion completion = nullptr);
    void updateMetadataWithOption(RCNUpdateOption option, std::string ns, std::vector<Value> values,
                                  WriteCompletion completion = nullptr);
    // `values`: key text and bytes.
    void insertInternalMetadataTableWithValues(std::vector<Value> values,
                                               WriteCompletion completion = nullptr);
    void insertExperimentTableWithKey(std::string key, Data value,
                                      WriteCompletion completion = nullptr);
    // The stored experiment payloads become `payloads`, in one transaction.
    void replaceExperimentPayloads(std::vector<Data> payloads);
    // The namespace's rows of `source` become `rows`: one transaction, one
    // prepared statement. A fetched write returns its token; an active write
    // that passes the token of the fetched write its rows come from lets the
    // database copy them when that write is still the fetched table's last.
    // `markers` are stored in the same transaction.
    std::uint64_t replaceMainTableNamespace(std::string ns, std::string bundleIdentifier,
                                            RCNDBSource source, RCNKeyedRows rows,
                                            std::uint64_t fetchedToken = 0,
                                            RCNMarkers markers = {});
    // As above with rows that may be shared with other writes. `stored`,
    // when given, learns on the database queue whether the rows were stored
    // (false also when they are given up); a write the file holds back is
    // not stored until it is made.
    std::uint64_t replaceMainTableNamespaceSharing(std::string ns, std::string bundleIdentifier,
                                                   RCNDBSource source,
                                                   std::shared_ptr<const RCNKeyedRows> rows,
                                                   std::uint64_t fetchedToken = 0,
                                                   RCNMarkers markers = {},
                                                   WriteCompletion stored = nullptr);
    void insertOrUpdatePersonalizationConfig(const Dictionary& config, RCNDBSource source);

    // `held`, when given, is called once (on the database queue) when the
    // read waits for a file that cannot be read now; the completion follows
    // once it can.
    void loadMainWithBundleIdentifier(std::string bundleIdentifier, MainLoad completion,
                                      std::function<void()> held = nullptr);
    // Waits for the database queue; empty when there is no row, null when
    // the file cannot be read now.
    std::optional<Dictionary> loadMetadataWithBundleIdentifier(const std::string& bundleIdentifier,
                                                               const std::string& ns);
    // Waits for the database queue; null on a read failure.
    std::optional<std::map<std::string, Data>> loadInternalMetadataTable();
    // A marker stored with a main-table write; null when absent or unreadable.
    std::optional<std::string> loadMarker(const std::string& key);
    void loadExperimentWithCompletionHandler(ExperimentLoad completion);
    void loadPersonalizationWithCompletionHandler(PersonalizationLoad completion,
                                                  std::function<void()> held = nullptr);

    void deleteRecordFromMainTableWithNamespace(std::string ns, std::string bundleIdentifier,
                                                RCNDBSource source);
    void deleteRecordWithBundleIdentifier(std::string bundleIdentifier, std::string ns,
                                          bool isInternalDB);
    void deleteExperimentTableForKey(std::string key);
    void deleteAllRecordsFromTableWithSource(RCNDBSource source);
    // Closes the connection and deletes the file; waits for the queue.
    void removeDatabaseOnDatabaseQueueAtPath(const std::string& path);

    // Tests: the next sharedInstance() opens the database of the home then.
    static void resetSharedInstanceForTesting();
    // Returns once every block queued so far has run.
    void waitForQueue();
    // Tests: runs the block on the database queue after what is queued.
    void enqueueForTesting(std::function<void()> block) { enqueue(std::move(block)); }
    // Writes kept because the file was locked; waits for the queue.
    std::size_t heldWriteCount();

  private:
    RCNConfigDBManager(std::string path, int busyTimeoutMilliseconds);
    void createOrOpenDatabase();
    bool openDatabase();
    // Open, with its tables; a damaged file set aside on the way. False, with
    // lastFault_ saying why, when the file cannot be used now.
    bool ready();
    // Runs `work` on a ready database; on damage found meanwhile, sets the
    // file aside and runs it once more on the new one.
    bool attempt(const std::function<bool()>& work);
    // Runs a read now, or later (in order) while the file cannot be read.
    // Where there is no file and none can be made, or its tables cannot be
    // made (a read-only home, no room), nothing was ever stored in them:
    // `nothingStored` answers at once.
    // `held` is told when the read waits.
    void read(std::function<bool()> work, std::function<void()> nothingStored,
              std::function<void()> held = nullptr);
    void retryHeldReads();
    bool createTableSchema();
    // The tables, the migration and the backup mark, once the file takes them.
    bool prepareSchema();
    void migrateV1NamespaceToV2Namespace();
    void removeDatabase(const std::string& path);
    // Moves the database's files aside (replacing an earlier set-aside copy);
    // false, with the files left where they are, when they cannot be moved.
    bool setDamagedDatabaseAside();
    bool executeQuery(const std::string& sql);
    ZVUSQLiteStatement prepareSQL(const std::string& sql);
    bool logErrorWithSQL(const std::string& sql);
    void logDatabaseError();
    // Remembers the policy's reading of the latest failure.
    void noteFailure();

    // Runs `work` now, or after the writes still kept; keeps it too when the
    // file is locked. `done` gets the outcome once the write is made or
    // fails otherwise.
    void write(std::function<bool()> work, std::function<void(bool)> done = nullptr);
    // Queues a write; `completion` arrives on the main queue.
    void queueWrite(std::function<bool(RCNConfigDBManager&)> work,
                    WriteCompletion completion = nullptr);
    void retryHeldWrites();
    void scheduleRetry();
    // Runs `work` within one transaction; rolled back when it fails.
    bool inTransaction(const std::function<bool()>& work);

    bool insertMainTable(const std::vector<Value>& row, RCNDBSource source);
    // A namespace's rows of one table; for a fetched write the token it
    // returned, for an active one the token of the fetched rows it copies.
    struct MainWrite {
        std::string ns;
        std::string bundleIdentifier;
        RCNDBSource source;
        std::shared_ptr<const RCNKeyedRows> rows;
        std::uint64_t token = 0;
        RCNMarkers markers;
        WriteCompletion stored;
    };
    // The main-table writes queued one after another, nothing between them.
    struct MainBatch {
        std::vector<MainWrite> writes;  // guarded by batchMutex_
    };
    // Queues blocks; a main-table write after them starts a new batch.
    void enqueue(std::function<void()> block);
    void runOnQueue(const std::function<void()>& block);
    void closeBatch();
    void storeMainBatch(const std::shared_ptr<MainBatch>& batch);
    // One transaction for all of `writes` and what joins `batch` meanwhile,
    // which is added to `writes`.
    bool storeMainWrites(std::vector<MainWrite>& writes, const std::shared_ptr<MainBatch>& batch);
    // Moves the batch's writes to `writes`; when it has none, closes it.
    bool takeFromBatch(const std::shared_ptr<MainBatch>& batch, std::vector<MainWrite>& writes);
    // Within the open transaction.
    bool replaceMainTable(const MainWrite& write);
    bool insertMetadataTable(const Dictionary& values);
    bool updateMetadataTable(RCNUpdateOption option, const std::string& ns,
                             const std::vector<Value>& values);
    bool insertInternalMetadata(const std::vector<Value>& values);
    bool insertExperimentTable(const std::string& key, const Data& value);
    std::optional<RCNNamespaceValues> loadMainTable(const std::string& bundleIdentifier,
                                                    RCNDBSource source);
    std::optional<Dictionary> loadMetadataTable(const std::string& bundleIdentifier,
                                                const std::string& ns);
    std::optional<std::vector<Data>> loadExperimentTableFromKey(const std::string& key);
    std::optional<Data> loadPersonalizationTableFromKey(long key);
    // The first column of every row `sql` selects once `bindKey` has bound
    // its key; nullopt when a step fails.
    std::optional<std::vector<Data>> loadBlobsWithSQL(
        const std::string& sql, const std::function<bool(ZVUSQLiteStatement&)>& bindKey);
    bool runWithTexts(const std::string& sql, const std::vector<std::string>& texts);
    void post(std::shared_ptr<DispatchQueue> queue, WriteCompletion completion, bool success);

    std::string path_;
    int busyTimeoutMilliseconds_;
    std::unique_ptr<ZVUSQLiteDatabase> database_;
    std::shared_ptr<DispatchQueue> databaseOperationQueue_;
    bool isNewDatabase_ = false;
    // The last change of the fetched table, when it was a whole namespace
    // written by replaceMainTable; database queue only.
    struct FetchedWrite {
        std::string ns;
        std::string bundleIdentifier;
        std::uint64_t token = 0;
    };
    std::optional<FetchedWrite> lastFetchedWrite_;
    // Database queue only.
    bool schemaReady_ = false;
    ZVUSQLiteFault lastFault_ = ZVUSQLiteFault::None;
    // After an opening that found the file locked, until the retry it
    // schedules: work fails at once instead of waiting out the busy
    // time-out again, so a start under another process's lock waits for it
    // once.
    bool lockedAtOpening_ = false;
    std::deque<std::function<bool()>> heldReads_;
    struct HeldWrite {
        std::function<bool()> work;
        std::function<void(bool)> done;
    };
    std::deque<HeldWrite> heldWrites_;
    bool retryScheduled_ = false;
    std::mutex batchMutex_;
    // The batch still taking writes, if any.
    std::shared_ptr<MainBatch> openBatch_;
};
