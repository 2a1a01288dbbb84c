#pragma once
// The content every remote-configuration instance reads: per fully qualified
// namespace the active, the fetched and the default values, plus the active
// and fetched personalization metadata. Every change is mirrored into the
// database, and the content is read back from it when the object is made.
//
// Changes run on the shared remote-configuration queue and take the write
// lock for their in-memory part only; the database writes are queued, and
// changes queued one after another (a fetch and its activation) share one
// transaction. The readers for lookups (valueForKey, keys,
// configForKey) take the read lock and may run on any thread, so a lookup
// never waits on the database. Every reader first waits (at most 30 seconds)
// for the first database load; while that load waits for a file another
// process holds, readers wait no more: lookups answer the defaults set this
// run, and a fetch or an activation, which would replace content not read
// back yet, is refused until the load lands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/KeyedHash.h"
#include "platform/foundation/Value.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/remoteconfig/RCNFetchAnswer.h"

class RCNConfigContent {
  public:
    // The one content of the process, on the shared database.
    static std::shared_ptr<RCNConfigContent> sharedInstance();
    // Tests: the next sharedInstance() starts afresh.
    static void resetSharedInstanceForTesting();
    // Empty content; starts the first load from `db` when there is one.
    explicit RCNConfigContent(std::shared_ptr<RCNConfigDBManager> db);
    // A load still waiting for the file writes into nothing afterwards.
    ~RCNConfigContent();

    // True once the first load is complete; waits up to the load timeout,
    // and not at all once the load is known to wait for the file.
    bool initializationSuccessful() { return checkAndWaitForInitialDatabaseLoad(); }
    bool checkAndWaitForInitialDatabaseLoad();

    // Any thread: the value of the key in the active (Active) or default
    // (Default) content; null when absent.
    std::shared_ptr<DIROdadevOveredValue> valueForKey(RCNDBSource source, const std::string& ns,
                                                      const std::string& key);
    // Any thread: the keys of the namespace's active or default content.
    std::vector<std::string> keys(RCNDBSource source, const std::string& ns);
    // Any thread: what the value listeners get for one key read: "entries"
    // with that key's active text and "personalizationMetadata" with its
    // personalization. Absent when the key has no personalization: the
    // listeners report personalized choices only, and a look-up must not
    // pay for dictionaries and a queued call that report nothing.
    std::optional<Dictionary> configForKey(const std::string& ns, const std::string& key);
    // Any thread: the active value of the key, as valueForKey, in the same
    // look-up telling through reportDue (when given) whether the key is
    // personalized and not yet reported since its metadata was activated.
    // The listeners report a choice once, so every later look-up of the key
    // pays only for the map look-ups.
    std::shared_ptr<DIROdadevOveredValue> activeValueForKey(const std::string& ns,
                                                            const std::string& key,
                                                            bool* reportDue);

    // The queue's own view; only the queue changes the content.
    RCNNamespaceValues& fetchedConfig();
    RCNNamespaceValues& activeConfig();
    RCNNamespaceValues& defaultConfig();
    // "entries" (the namespace's active texts) and "personalizationMetadata".
    Dictionary getConfigAndMetadataForNamespace(const std::string& ns);

    // Replaces the namespace's defaults with namespaces[ns] (texts, numbers,
    // booleans, dates and data; other kinds are skipped).
    void copyFromDictionary(const std::optional<Dictionary>& namespaces, RCNDBSource destination,
                            const std::string& ns);
    // Makes the namespace's entry of `fetched` its active content.
    void copyFromDictionary(const RCNNamespaceValues* fetched, RCNDBSource destination,
                            const std::string& ns);
    // A fetch response: "state", and for "UPDATE" "entries" and optionally
    // "personalizationMetadata".
    void updateConfigContentWithResponse(const Dictionary& response, const std::string& ns);
    // Its values become the fetched ones as they are, without a copy; `etag`
    // is stored in the same transaction as them. False, with nothing
    // changed, while the stored content has not been read back yet.
    // `stored`, when given, learns (on the database queue, or at once when
    // the answer stores nothing) whether what the answer changed is stored.
    bool updateConfigContentWithResponse(
        RCNFetchAnswer answer, const std::string& ns,
        const std::optional<std::string>& etag = std::nullopt,
        std::function<void(bool stored)> stored = nullptr);
    // The ETag stored with the namespace's fetched content, if any: the only
    // one a request may send, as only it vouches for content that is stored.
    std::optional<std::string> storedETag(const std::string& ns);
    void activatePersonalization();

    const Dictionary& activePersonalization() const { return activePersonalization_; }
    const Dictionary& fetchedPersonalization() const { return fetchedPersonalization_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }

    // Tests: how long readers wait for the first load.
    void setLoadTimeoutForTesting(sim::Duration timeout) { loadTimeout_ = timeout; }

  private:
    void loadConfigFromMainTable();
    bool checkCopy(const void* source, RCNDBSource destination);
    void storeRows(const std::string& ns, RCNDBSource destination,
                   std::shared_ptr<const RCNKeyedRows> rows, std::uint64_t fetchedToken = 0,
                   RCNMarkers markers = {}, std::function<void(bool)> stored = nullptr);
    std::string etagMarkerKey(const std::string& ns) const;
    // The namespace of `table` becomes `values`; what it held is freed once
    // the lock is released.
    void replaceNamespace(RCNNamespaceValues& table, const std::string& ns, RCNKeyedValues values);
    void indexPersonalization();
    void handleUpdateStateForConfigNamespace(const std::string& ns, RCNKeyedRows entries,
                                             RCNMarkers markers,
                                             std::function<void(bool)> stored);

    RCNNamespaceValues activeConfig_;
    RCNNamespaceValues fetchedConfig_;
    RCNNamespaceValues defaultConfig_;
    Dictionary activePersonalization_;
    Dictionary fetchedPersonalization_;
    // The active personalization by parameter key, for lookups.
    struct PersonalizedKey {
        Value metadata;
        std::atomic<bool> reported{false};
    };
    KeyedStringMap<PersonalizedKey> personalizationByKey_;
    // Whether it holds any key: read without the lock by every look-up.
    std::atomic<bool> anyPersonalization_{false};
    // Per namespace, the database write that stored the fetched values: its
    // token and its rows, which an activation shares; the queue's own.
    struct FetchedWrite {
        std::uint64_t token = 0;
        std::shared_ptr<const RCNKeyedRows> rows;
    };
    KeyedStringMap<FetchedWrite> fetchedWrites_;
    std::shared_mutex mutex_;
    std::shared_ptr<RCNConfigDBManager> db_;
    std::string bundleIdentifier_;
    std::shared_ptr<DispatchGroup> group_;
    // What the load's blocks write into; null once this object is gone.
    struct LoadTarget {
        std::mutex mutex;
        RCNConfigContent* content = nullptr;
    };
    std::shared_ptr<LoadTarget> loadTarget_;
    // The parts of the first load (main tables, personalization) not read
    // back yet.
    std::atomic<int> loadsPending_{0};
    std::atomic<bool> isConfigLoadFromDBCompleted_ = false;
    bool isDatabaseLoadAlreadyInitiated_ = false;
    sim::Duration loadTimeout_ = std::chrono::seconds(30);
};
