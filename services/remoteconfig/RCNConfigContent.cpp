/*
 * Holds the fetched, active and default values of the namespaces in memory and passes changes on
 * to the database. Construction starts two database loads, and the accessors wait for both through
 * a dispatch group before touching the tables. A fetch response fills the fetched table;
 * copyFromDictionary then turns fetched values into active ones, or a dictionary into defaults,
 * and activatePersonalization does the same for personalization. New tables are built outside the
 * lock and swapped in under it, so lookups are held up briefly. The record of fetched writes is
 * used without the lock, so calls that change content must run one after another.
 */
#include "services/remoteconfig/RCNConfigContent.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "platform/bundle/NSBundle.h"
#include "services/remoteconfig/RCNLog.h"

namespace {

Data bytes(const std::string& text) {
    return Data(text.begin(), text.end());
}

std::string numberText(const Value& number) {
    if (number.type() == Value::Type::Int) return std::to_string(*number.asInt());
    if (number.type() == Value::Type::UInt) return std::to_string(*number.asUInt());
    double d = *number.asDouble();
    // Whole numbers are written without fraction or exponent: 3.0 becomes "3". The bound keeps the
    // cast within the range of long long; beyond it, and for fractions, to_chars gives the
    // shortest text that reads back as the same double, so 0.1 stays "0.1" and 1e15 becomes
    // "1e+15".
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return std::to_string(static_cast<long long>(d));
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

std::string dateText(const Date& date) {
    // floor rather than a plain cast, which would round times before 1970 upwards: -0.5 belongs to
    // second -1, not 0. The text is in the local time zone, so the same date gives different bytes
    // in another zone.
    std::time_t seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// The bytes a default is kept as; absent for kinds that are not kept.
std::optional<Data> defaultBytes(const Value& value) {
    if (const Data* data = value.asData()) return *data;
    if (auto text = value.asString()) return bytes(*text);
    // Flags become digits that both boolValue and numberValue understand: true is kept as "1" and
    // reads back as true or 1.
    if (auto flag = value.asBool()) return bytes(*flag ? "1" : "0");
    if (value.isNumber()) return bytes(numberText(value));
    if (auto date = value.asDate()) return bytes(dateText(*date));
    return std::nullopt;
}

}  // namespace

namespace {
std::mutex contentMutex;
std::shared_ptr<RCNConfigContent>& contentSlot() {
    // Allocated once and never deleted, so the slot stays usable by threads still running while
    // static objects are destroyed. contentMutex guards the pointer in it.
    static auto* slot = new std::shared_ptr<RCNConfigContent>();
    return *slot;
}
}  // namespace

std::shared_ptr<RCNConfigContent> RCNConfigContent::sharedInstance() {
    std::lock_guard<std::mutex> lock(contentMutex);
    auto& slot = contentSlot();
    if (!slot) slot = std::make_shared<RCNConfigContent>(RCNConfigDBManager::sharedInstance());
    return slot;
}

void RCNConfigContent::resetSharedInstanceForTesting() {
    std::lock_guard<std::mutex> lock(contentMutex);
    // Drops just this reference: whoever still holds the old content goes on using it, and the
    // next sharedInstance call builds a new one.
    contentSlot().reset();
}

RCNConfigContent::RCNConfigContent(std::shared_ptr<RCNConfigDBManager> db)
    : db_(std::move(db)), group_(std::make_shared<DispatchGroup>()) {
    bundleIdentifier_ = NSBundle::mainBundle()->bundleIdentifier();
    if (bundleIdentifier_.empty())
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000038",
               "Main bundle identifier is missing. Remote Config might not work properly.");
    loadConfigFromMainTable();
}

void RCNConfigContent::loadConfigFromMainTable() {
    // Without a database the group is never entered, so the tables start empty and there is no
    // load to wait for.
    if (!db_) return;
    // A second load would overwrite whatever had been fetched, activated or set since the first
    // one.
    if (isDatabaseLoadAlreadyInitiated_)
        throw std::logic_error("Database load has already been initiated");
    isDatabaseLoadAlreadyInitiated_ = true;
    // The blocks write the content before leaving the group; readers see it
    // only after passing the wait.
    auto group = group_;
    // Entered before the load is requested, since the block could otherwise leave first or a
    // reader could pass the wait too early. The personalization load enters the same group, so the
    // wait ends when both results are in.
    group->enter();
    db_->loadMainWithBundleIdentifier(
        bundleIdentifier_, [this, group](bool, RCNNamespaceValues fetched,
                                         RCNNamespaceValues active, RCNNamespaceValues defaults) {
            {
                std::unique_lock lock(mutex_);
                fetchedConfig_ = std::move(fetched);
                activeConfig_ = std::move(active);
                defaultConfig_ = std::move(defaults);
            }
            // Left after the lock is released, so that readers woken here do not run straight into
            // a held mutex.
            group->leave();
        });
    group->enter();
    db_->loadPersonalizationWithCompletionHandler(
        [this, group](bool, Dictionary fetched, Dictionary active) {
            {
                std::unique_lock lock(mutex_);
                fetchedPersonalization_ = std::move(fetched);
                activePersonalization_ = std::move(active);
                indexPersonalization();
            }
            group->leave();
        });
}

bool RCNConfigContent::checkAndWaitForInitialDatabaseLoad() {
    // Success is remembered and later calls return at once. A time-out is not: the next call waits
    // again for up to loadTimeout_. Lookups ignore the result and go on with the tables as they
    // stand, whereas updateConfigContentWithResponse gives up.
    if (isConfigLoadFromDBCompleted_) return true;
    if (group_->wait(loadTimeout_) == DispatchTimeoutResult::timedOut) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000048",
               "Timed out waiting for fetched config to be loaded from DB");
        return false;
    }
    isConfigLoadFromDBCompleted_ = true;
    return true;
}

RCNNamespaceValues& RCNConfigContent::fetchedConfig() {
    checkAndWaitForInitialDatabaseLoad();
    // The table itself, not a copy: copyFromDictionary recognizes it by its address and can then
    // reuse the rows already written. No lock is held once this returns, so the caller must not
    // read it while another thread changes the content.
    return fetchedConfig_;
}

RCNNamespaceValues& RCNConfigContent::activeConfig() {
    checkAndWaitForInitialDatabaseLoad();
    return activeConfig_;
}

RCNNamespaceValues& RCNConfigContent::defaultConfig() {
    checkAndWaitForInitialDatabaseLoad();
    return defaultConfig_;
}

std::shared_ptr<DIROdadevOveredValue> RCNConfigContent::valueForKey(RCNDBSource source,
                                                                    const std::string& ns,
                                                                    const std::string& key) {
    checkAndWaitForInitialDatabaseLoad();
    std::shared_lock lock(mutex_);
    const auto& table = source == RCNDBSource::Default  ? defaultConfig_
                        : source == RCNDBSource::Active ? activeConfig_
                                                        : fetchedConfig_;
    auto space = table.find(ns);
    if (space == table.end()) return nullptr;
    auto it = space->second.find(key);
    // The returned pointer shares ownership, so the value stays valid after the lock is released
    // and even after its table has been replaced.
    return it == space->second.end() ? nullptr : it->second;
}

std::shared_ptr<DIROdadevOveredValue> RCNConfigContent::activeValueForKey(const std::string& ns,
                                                                          const std::string& key,
                                                                          bool* reportDue) {
    checkAndWaitForInitialDatabaseLoad();
    std::shared_lock lock(mutex_);
    auto space = activeConfig_.find(ns);
    if (space == activeConfig_.end()) return nullptr;
    auto it = space->second.find(key);
    if (it == space->second.end()) return nullptr;
    // *reportDue is written only for an active key that has personalization, so the caller must
    // set it to false beforehand. The atomic flag spares the second search when there is no
    // personalization at all.
    if (reportDue && anyPersonalization_.load(std::memory_order_acquire)) {
        if (auto personalized = personalizationByKey_.find(key);
            personalized != personalizationByKey_.end()) {
            // Several readers can be here at once under the shared lock. The plain load avoids a
            // write once the key has been reported; the exchange picks one winner among those
            // racing for the first report.
            auto& reported = personalized->second.reported;
            *reportDue = !reported.load(std::memory_order_relaxed) && !reported.exchange(true);
        }
    }
    return it->second;
}

std::vector<std::string> RCNConfigContent::keys(RCNDBSource source, const std::string& ns) {
    checkAndWaitForInitialDatabaseLoad();
    std::vector<std::string> result;
    {
        std::shared_lock lock(mutex_);
        // Any source other than Default lists the active keys, Fetched included.
        const auto& table = source == RCNDBSource::Default ? defaultConfig_ : activeConfig_;
        auto space = table.find(ns);
        if (space == table.end()) return result;
        result.reserve(space->second.size());
        for (const auto& entry : space->second) result.push_back(entry.first);
    }
    // Sorted on the copied names, after the lock is released, so callers get a stable order
    // without holding up writers.
    std::sort(result.begin(), result.end());
    return result;
}

std::optional<Dictionary> RCNConfigContent::configForKey(const std::string& ns,
                                                         const std::string& key) {
    checkAndWaitForInitialDatabaseLoad();
    if (!anyPersonalization_.load(std::memory_order_acquire)) return std::nullopt;
    std::shared_lock lock(mutex_);
    auto personalization = personalizationByKey_.find(key);
    if (personalization == personalizationByKey_.end()) return std::nullopt;
    // For a personalized key "a" with active text "1" the result is entries {a: "1"} and
    // personalizationMetadata {a: its metadata}. Without an active value in this namespace the
    // entries stay empty, and bytes that are not UTF-8 appear as an empty text.
    Dictionary entries;
    if (auto space = activeConfig_.find(ns); space != activeConfig_.end())
        if (auto it = space->second.find(key); it != space->second.end())
            entries.set(key, it->second->stringValue().value_or(""));
    Dictionary metadata;
    metadata.set(key, personalization->second.metadata);
    return Dictionary{{"entries", Value(std::move(entries))},
                      {"personalizationMetadata", Value(std::move(metadata))}};
}

Dictionary RCNConfigContent::getConfigAndMetadataForNamespace(const std::string& ns) {
    checkAndWaitForInitialDatabaseLoad();
    std::shared_lock lock(mutex_);
    Dictionary entries;
    auto space = activeConfig_.find(ns);
    if (space != activeConfig_.end())
        for (const auto& [key, value] : space->second)
            entries.set(key, value->stringValue().value_or(""));
    // Personalization is not kept by namespace, so the whole of it is returned whichever namespace
    // is asked for. An unknown namespace gives empty entries.
    return Dictionary{{"entries", Value(std::move(entries))},
                      {"personalizationMetadata", Value(activePersonalization_)}};
}

void RCNConfigContent::indexPersonalization() {
    // The caller must hold mutex_ exclusively. Rebuilding also discards the reported marks, so a
    // personalized key is due for a report again after the next activation.
    personalizationByKey_.clear();
    for (const auto& [key, value] : activePersonalization_)
        personalizationByKey_[key].metadata = value;
    anyPersonalization_.store(!personalizationByKey_.empty(), std::memory_order_release);
}

void RCNConfigContent::storeRows(const std::string& ns, RCNDBSource destination,
                                 std::shared_ptr<const RCNKeyedRows> rows,
                                 std::uint64_t fetchedToken, RCNMarkers markers) {
    if (!db_) return;
    const auto token = db_->replaceMainTableNamespaceSharing(
        ns, bundleIdentifier_, destination, rows, fetchedToken, std::move(markers));
    // Remembers the rows with the token of their write, so that a later activation can refer to
    // them instead of sending a second copy. A newer fetched write for the namespace takes the
    // place of the older one.
    if (destination == RCNDBSource::Fetched) fetchedWrites_[ns] = {token, std::move(rows)};
}

void RCNConfigContent::replaceNamespace(RCNNamespaceValues& table, const std::string& ns,
                                        RCNKeyedValues values) {
    std::unique_lock lock(mutex_);
    // Swapping leaves the old table in the parameter, which is destroyed after the lock is
    // released; freeing a large table therefore does not block lookups.
    values.swap(table[ns]);
}

bool RCNConfigContent::checkCopy(const void* source, RCNDBSource destination) {
    // Waits first because a load that finished after the copy would replace what had been copied.
    checkAndWaitForInitialDatabaseLoad();
    if (!source) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000007",
               "The source dictionary to copy from does not exist.");
        return false;
    }
    // The fetched table is filled by the database load and by fetch responses; copies go to the
    // active or the default table.
    if (destination == RCNDBSource::Fetched) {
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000008",
               "This shouldn't happen. Destination dictionary should never be pending type.");
        return false;
    }
    return true;
}

void RCNConfigContent::copyFromDictionary(const std::optional<Dictionary>& namespaces,
                                          RCNDBSource destination, const std::string& ns) {
    if (!checkCopy(namespaces ? &*namespaces : nullptr, destination)) return;
    // Null when the namespace is missing or is not a dictionary. The copy still goes ahead with no
    // entries, which clears the namespace in memory and in the database.
    const Dictionary* entries = (*namespaces)[ns].asDictionary();
    const auto kind = destination == RCNDBSource::Default ? DIROdadevOveredSource::Default
                                                          : DIROdadevOveredSource::Remote;
    RCNKeyedValues space;
    auto rows = std::make_shared<RCNKeyedRows>();
    if (entries) {
        for (const auto& [key, entry] : *entries) {
            auto data = defaultBytes(entry);
            if (!data) continue;
            auto value = DIROdadevOveredValue::initWithData(std::move(*data), kind);
            // The table and the rows share one value object, so the bytes are not duplicated for
            // the write.
            space[key] = value;
            rows->emplace_back(key, std::move(value));
        }
    }
    replaceNamespace(destination == RCNDBSource::Default ? defaultConfig_ : activeConfig_, ns,
                     std::move(space));
    storeRows(ns, destination, std::move(rows));
}

void RCNConfigContent::copyFromDictionary(const RCNNamespaceValues* fetched,
                                          RCNDBSource destination, const std::string& ns) {
    if (!checkCopy(fetched, destination)) return;
    const auto kind = destination == RCNDBSource::Default ? DIROdadevOveredSource::Default
                                                          : DIROdadevOveredSource::Remote;
    // Stands in for a namespace that the source lacks, for example after NO_TEMPLATE, so that
    // activating it empties the active values instead of leaving the old ones.
    static const RCNKeyedValues kNoValues;
    auto from = fetched->find(ns);
    const RCNKeyedValues& values = from == fetched->end() ? kNoValues : from->second;
    // The content's own fetched values are the rows of its last fetched
    // write: the database copies them, or else is given the same rows again.
    std::uint64_t token = 0;
    std::shared_ptr<const RCNKeyedRows> rows;
    // The rows are reused if the source is this content's own fetched table, the target is Remote
    // and the row count equals the number of values. With no write recorded, as after a start that
    // has only loaded from the database, the rows are built from the table further down.
    if (auto last = fetchedWrites_.find(ns);
        fetched == &fetchedConfig_ && kind == DIROdadevOveredSource::Remote &&
        last != fetchedWrites_.end() && last->second.rows->size() == values.size()) {
        token = last->second.token;
        rows = last->second.rows;
        // Queued first: the database joins it to the fetch's transaction
        // while that one is still running.
        storeRows(ns, destination, rows, token);
    }
    RCNKeyedValues space;
    space.reserve(values.size());
    for (const auto& [key, value] : values) {
        // The bytes never change: a value of the right kind is shared.
        space.emplace(key, value->source() == kind
                               ? value
                               : DIROdadevOveredValue::initWithData(
                                     value->dataValue().value_or(Data{}), kind));
    }
    if (!rows) {
        // Built from the converted values, so the database receives what the lookups will return.
        auto built = std::make_shared<RCNKeyedRows>();
        built->reserve(space.size());
        for (const auto& [key, value] : space) built->emplace_back(key, value);
        storeRows(ns, destination, std::move(built));
    }
    // Published in a single swap: a lookup sees either the old values or the new ones, never a
    // mixture.
    replaceNamespace(destination == RCNDBSource::Default ? defaultConfig_ : activeConfig_, ns,
                     std::move(space));
}

void RCNConfigContent::updateConfigContentWithResponse(const Dictionary& response,
                                                       const std::string& ns) {
    updateConfigContentWithResponse(RCNFetchAnswer::fromDictionary(response), ns);
}

std::string RCNConfigContent::etagMarkerKey(const std::string& ns) const {
    // Bundle "b" and namespace "n:app" give "etag|b|n:app", so namespaces do not overwrite each
    // other's tag.
    return "etag|" + bundleIdentifier_ + "|" + ns;
}

std::optional<std::string> RCNConfigContent::storedETag(const std::string& ns) {
    if (!db_) return std::nullopt;
    return db_->loadMarker(etagMarkerKey(ns));
}

bool RCNConfigContent::updateConfigContentWithResponse(RCNFetchAnswer answer, const std::string& ns,
                                                       const std::optional<std::string>& etag) {
    // Over content not yet read back, a fetch would be mixed with what the
    // load brings later.
    if (!checkAndWaitForInitialDatabaseLoad()) return false;
    RCNMarkers markers;
    // The tag travels with the rows it belongs to. States that store no rows, such as NO_CHANGE,
    // drop it here and leave the stored tag as it was.
    if (etag) markers.emplace_back(etagMarkerKey(ns), *etag);
    const Dictionary& response = answer.fields;
    auto state = response["state"].asString();
    if (!state) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000049", "State field in fetch response is nil.");
        // False is kept for content that could not be loaded; an answer without a state changes
        // nothing and still returns true.
        return true;
    }
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000059",
           "Updating config content from Response for namespace:" + ns + " with state: " + *state);
    if (*state == "NO_CHANGE") {
        std::unique_lock lock(mutex_);
        // Indexing creates an empty entry if the namespace has none and leaves existing values
        // alone.
        fetchedConfig_[ns];
    } else if (*state == "EMPTY_CONFIG") {
        // The namespace stays, without values. The empty rows are recorded as its last fetched
        // write, so the next activation clears the active values as well.
        replaceNamespace(fetchedConfig_, ns, {});
        storeRows(ns, RCNDBSource::Fetched, std::make_shared<const RCNKeyedRows>(), 0,
                  std::move(markers));
    } else if (*state == "NO_TEMPLATE") {
        // Takes the old values out of the table so that they are freed after the lock is released.
        // Unlike EMPTY_CONFIG, the namespace itself disappears from the fetched table.
        RCNKeyedValues gone;
        {
            std::unique_lock lock(mutex_);
            if (auto it = fetchedConfig_.find(ns); it != fetchedConfig_.end()) {
                gone.swap(it->second);
                fetchedConfig_.erase(it);
            }
        }
        storeRows(ns, RCNDBSource::Fetched, std::make_shared<const RCNKeyedRows>(), 0,
                  std::move(markers));
    } else if (*state == "UPDATE") {
        // Invalid entries count as none, which empties the fetched namespace. Only the entries may
        // be moved out of the answer, because response refers to its fields and is read again
        // below.
        handleUpdateStateForConfigNamespace(
            ns, answer.invalidEntries ? RCNKeyedRows() : std::move(answer.entries),
            std::move(markers));
        const Value& metadata = response["personalizationMetadata"];
        // Without a dictionary here the personalization of an earlier fetch stays in place and
        // would be activated again.
        if (const Dictionary* personalization = metadata.asDictionary()) {
            {
                std::unique_lock lock(mutex_);
                fetchedPersonalization_ = *personalization;
            }
            if (db_)
                db_->insertOrUpdatePersonalizationConfig(*personalization, RCNDBSource::Fetched);
        }
    }
    return true;
}

void RCNConfigContent::handleUpdateStateForConfigNamespace(const std::string& ns,
                                                           RCNKeyedRows entries,
                                                           RCNMarkers markers) {
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000058", "Update config in DB for namespace:" + ns);
    auto rows = std::make_shared<const RCNKeyedRows>(std::move(entries));
    // The database starts on the rows while the lookup table is built.
    storeRows(ns, RCNDBSource::Fetched, rows, 0, markers);
    RCNKeyedValues values;
    values.reserve(rows->size());
    // Later rows win: a=1, b=2, a=3 leaves two values, a=3 and b=2, against three rows, and this
    // difference in size is what reveals the duplicate below.
    for (const auto& [key, value] : *rows)
        values.insert_or_assign(key, std::const_pointer_cast<DIROdadevOveredValue>(value));
    if (values.size() != rows->size()) {
        // A key given twice: the database keeps its later value only.
        auto unique = std::make_shared<RCNKeyedRows>(values.begin(), values.end());
        // This write replaces the first one, so it carries the markers again. Its token and rows
        // also become the recorded ones, whose count then matches the table when the values are
        // activated.
        storeRows(ns, RCNDBSource::Fetched, std::move(unique), 0, std::move(markers));
    }
    replaceNamespace(fetchedConfig_, ns, std::move(values));
}

void RCNConfigContent::activatePersonalization() {
    {
        std::unique_lock lock(mutex_);
        // A copy, so the fetched personalization remains and activating again without a new fetch
        // yields the same metadata.
        activePersonalization_ = fetchedPersonalization_;
        indexPersonalization();
    }
    // Read without the lock, which relies on changes to the content being made one at a time.
    if (db_) db_->insertOrUpdatePersonalizationConfig(activePersonalization_, RCNDBSource::Active);
}
