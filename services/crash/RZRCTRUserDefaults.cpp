/*
 * Keeps settings in memory and saves them to a property list on request. Setters change only
 * dataDictionary_; synchronize compares it with persistedDataDictionary_, the contents last known
 * to be on disk, and writes when they differ. serialDictionaryQueue_ guards both dictionaries and
 * synchronizationQueue_ orders file access. unreadable_ holds the error of a failed read and
 * blocks saving until a later read gets past it. The migration methods bring values over from
 * NSUserDefaults and save them before removing the originals.
 */
#include "services/crash/RZRCTRUserDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSBundle.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/crash/RZRCTRUtilities.h"

namespace fs = std::filesystem;

// The shared instance belongs to one directory: if the generated path changes, a new instance
// replaces it, while holders of the old one keep theirs. The lock also covers construction, so
// threads racing on the first call get the same object.
std::shared_ptr<RZRCTRUserDefaults> RZRCTRUserDefaults::standardUserDefaults() {
    static std::mutex mutex;
    static std::shared_ptr<RZRCTRUserDefaults> shared;
    const auto directory = generateDirectoryURL();
    std::lock_guard lock(mutex);
    if (!shared || shared->directoryURL() != directory) {
        shared = std::make_shared<RZRCTRUserDefaults>(directory);
    }
    return shared;
}

RZRCTRUserDefaults::RZRCTRUserDefaults() : RZRCTRUserDefaults(generateDirectoryURL()) {}

RZRCTRUserDefaults::RZRCTRUserDefaults(std::string directoryPath)
    : serialDictionaryQueue_(DispatchQueue::create("com.crashtrace.CTRUserDefaults.access")),
      synchronizationQueue_(DispatchQueue::create("com.crashtrace.CTRUserDefaults.io")) {
    // loadDefaults waits on the file queue from inside this block, so the nesting order is
    // dictionary queue, then file queue. A block on the file queue must not wait for the
    // dictionary queue, or the two could deadlock. fileURL_ has to be set before the load, and
    // both dictionaries start equal, so an immediate synchronize writes nothing.
    serialDictionaryQueue_->sync([&] {
        directoryURL_ = std::move(directoryPath);
        fileURL_ = (fs::path(directoryURL_) / "CTRUserDefaults.plist").string();
        persistedDataDictionary_ = loadDefaults().value_or(Dictionary{});
        dataDictionary_ = persistedDataDictionary_;
    });
}

RZRCTRUserDefaults::~RZRCTRUserDefaults() = default;

// The folder the defaults' own folder sits in: a link in place of that own
// folder is neither read through nor written through.
fs::path RZRCTRUserDefaults::storeRoot() const {
    return fs::path(directoryURL_).parent_path();
}

// A '/' would add a folder level to the path built from the identifier: "a/b" becomes "a_b".
std::string RZRCTRUserDefaults::getEscapedAppBundleIdentifier() {
    auto identifier = NSBundle::mainBundle()->bundleIdentifier();
    std::replace(identifier.begin(), identifier.end(), '/', '_');
    return identifier;
}

// Base "/S" with "org.app" gives "/S/org.app/com.crashtrace"; an empty identifier gives
// "/S/com.crashtrace".
std::string RZRCTRUserDefaults::generateDirectoryURLForBaseURL(
    const std::string& base, const std::string& hostAppBundleIdentifier) {
    fs::path directory = base;
    if (!hostAppBundleIdentifier.empty()) directory /= hostAppBundleIdentifier;
    return (directory / "com.crashtrace").string();
}

std::string RZRCTRUserDefaults::generateDirectoryURL() {
    return generateDirectoryURLForBaseURL(sim::applicationSupportPath(),
                                          getEscapedAppBundleIdentifier());
}

// Returns nullopt when the file is absent, set aside, unreadable or not a dictionary. Only the
// unreadable case sets unreadable_, so callers test that to tell "nothing stored" from "stored but
// out of reach". In the other cases a later save may write a new file.
std::optional<Dictionary> RZRCTRUserDefaults::loadDefaults() {
    std::optional<Dictionary> result;
    synchronizationQueue_->sync([&] {
        auto file = sim::FileSystem::readStoreFile(
            fileURL_, {sim::FileSystem::kSettingsReadLimit, storeRoot()});
        // Clears the old error before the new outcome is known, and keeps it so that the same read
        // failure in a row is logged once; a different error is logged again.
        const int before = unreadable_.exchange(0);
        switch (file.state) {
            case sim::FileSystem::StoreFileState::Absent:
                break;
            case sim::FileSystem::StoreFileState::SetAside:
                RZRCTRErrorLog("No UserDefaults file of its own at %@ (%@); it was set aside",
                               fileURL_, std::string(std::strerror(file.error)));
                break;
            case sim::FileSystem::StoreFileState::Unreadable:
                if (before != file.error) {
                    RZRCTRErrorLog(
                        "Failed to read existing UserDefaults file (%@); it is left as it is "
                        "and nothing is saved over it",
                        std::string(std::strerror(file.error)));
                }
                unreadable_ = file.error;
                break;
            case sim::FileSystem::StoreFileState::Read: {
                auto plist = PropertyListSerialization::propertyListWithData(*file.data);
                if (plist && plist->isDictionary()) {
                    result = *plist->asDictionary();
                } else {
                    RZRCTRErrorLog("Existing UserDefaults file does not decode; it was set aside");
                    sim::FileSystem::setAsideStoreFile(fileURL_, ".corrupt", storeRoot());
                }
                break;
            }
        }
    });
    return result;
}

std::optional<Value> RZRCTRUserDefaults::objectForKey(const std::string& key) const {
    std::optional<Value> value;
    // The pointer from find refers into the dictionary, so it is used only inside the block, where
    // no setter can run.
    serialDictionaryQueue_->sync([&] {
        if (const Value* found = dataDictionary_.find(key)) value = *found;
    });
    return value;
}

std::optional<std::string> RZRCTRUserDefaults::stringForKey(const std::string& key) const {
    auto value = objectForKey(key);
    return value ? value->asString() : std::nullopt;
}

// Strings are not interpreted: a stored "YES" gives false, as does a missing key. A number gives
// true when it is not zero, so 0.5 is true.
bool RZRCTRUserDefaults::boolForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value || !(value->isNumber() || value->isBool())) return false;
    return value->asDouble().value_or(0) != 0;
}

std::int64_t RZRCTRUserDefaults::integerForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value || !(value->isNumber() || value->isBool())) return 0;
    if (auto integer = value->asInt()) return *integer;
    // The file is outside data: a real beyond the integers is clamped, NaN is 0.
    const double real = value->asDouble().value_or(0);
    // NaN has to be caught first: it fails both range tests below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(real)) return 0;
    // 9223372036854775808.0 is 2^63, one more than the largest int64, hence >=. The lower bound
    // -2^63 does fit, hence the strict <. What is left is truncated toward zero: 2.9 gives 2 and
    // -2.9 gives -2.
    if (real >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (real < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
}

// An absent or null value removes the key, so null is never stored through here. setString with
// nullopt therefore deletes.
void RZRCTRUserDefaults::setObject(const std::optional<Value>& value, const std::string& key) {
    serialDictionaryQueue_->sync([&] {
        if (value && !value->isNull()) {
            dataDictionary_.set(key, *value);
        } else {
            dataDictionary_.remove(key);
        }
    });
}

void RZRCTRUserDefaults::setString(const std::optional<std::string>& value,
                                   const std::string& key) {
    setObject(value ? std::optional<Value>(Value(*value)) : std::nullopt, key);
}

void RZRCTRUserDefaults::setBool(bool value, const std::string& key) {
    setObject(Value(value), key);
}

void RZRCTRUserDefaults::setInteger(std::int64_t value, const std::string& key) {
    setObject(Value(static_cast<long long>(value)), key);
}

void RZRCTRUserDefaults::removeObjectForKey(const std::string& key) {
    serialDictionaryQueue_->sync([&] { dataDictionary_.remove(key); });
}

// Empties memory only; the file keeps its contents until synchronize.
void RZRCTRUserDefaults::removeAllObjects() {
    serialDictionaryQueue_->sync([&] { dataDictionary_ = Dictionary{}; });
}

Dictionary RZRCTRUserDefaults::dictionaryRepresentation() const {
    Dictionary copy;
    serialDictionaryQueue_->sync([&] { copy = dataDictionary_; });
    return copy;
}

bool RZRCTRUserDefaults::synchronizeWroteToDisk() const {
    bool wrote = false;
    serialDictionaryQueue_->sync([&] { wrote = synchronizeWroteToDisk_; });
    return wrote;
}

// The steps enter each queue in turn rather than holding one throughout, so setters on other
// threads can run in between. Equal dictionaries return early without touching the file.
void RZRCTRUserDefaults::synchronize() {
    bool changed = false;
    serialDictionaryQueue_->sync([&] {
        changed = !(persistedDataDictionary_ == dataDictionary_);
        synchronizeWroteToDisk_ = changed;
    });
    if (!changed) return;

    if (unreadable_ != 0) {
        // The file may have become readable: what it holds comes first, with
        // this run's values over it. While it cannot be read, writing would
        // replace every value it holds.
        auto stored = loadDefaults();
        // loadDefaults has just refreshed unreadable_; if it is still set, the file is left alone
        // and the values stay in memory.
        if (unreadable_ != 0) {
            RZRCTRErrorLog("Not saved: the UserDefaults file %@ cannot be read (%@); the changes "
                           "hold for this run only",
                           fileURL_, std::string(std::strerror(unreadable_.load())));
            serialDictionaryQueue_->sync([&] { synchronizeWroteToDisk_ = false; });
            return;
        }
        // Stored {a: 1, b: 2} with {b: 3} in memory becomes {a: 1, b: 3}. The persisted copy is
        // set to what the file holds, so the comparison stays true to the disk if the write below
        // fails. The merge reads dataDictionary_ inside the block and so includes values set while
        // the file was being read.
        serialDictionaryQueue_->sync([&] {
            Dictionary merged = stored.value_or(Dictionary{});
            for (const auto& [key, value] : dataDictionary_) merged.set(key, value);
            persistedDataDictionary_ = stored.value_or(Dictionary{});
            dataDictionary_ = std::move(merged);
        });
    }
    // The write works from a fixed copy, so the dictionary queue is free during disk access. A
    // value set meanwhile is not in the snapshot; because the snapshot, not the live dictionary,
    // is then marked persisted, the next synchronize sees that value as a change.
    const Dictionary snapshot = dictionaryRepresentation();
    bool written = false;
    synchronizationQueue_->sync([&] {
        auto data = PropertyListSerialization::dataWithPropertyList(Value(snapshot),
                                                                    PropertyListFormat::XML);
        written = data && sim::FileSystem::writeFileAtomically(fileURL_, *data, {storeRoot()});
        if (!written) RZRCTRErrorLog("Unable to open file for writing at path %@", fileURL_);
    });
    // Only what reached the disk counts as persisted: after a failed write
    // the next synchronize must try again.
    if (written) serialDictionaryQueue_->sync([&] { persistedDataDictionary_ = snapshot; });
}

// A value found in NSUserDefaults replaces one already held here. When none of the keys is found,
// neither store is written. The save comes before the removal, so a process that ends before
// saving still has the values in NSUserDefaults.
void RZRCTRUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
    auto application = NSUserDefaults::standardUserDefaults();
    bool migrated = false;
    for (const auto& key : keys) {
        if (auto value = application->objectForKey(key)) {
            setObject(value, key);
            migrated = true;
        }
    }
    if (!migrated) return;
    synchronize();
    for (const auto& key : keys) application->removeObjectForKey(key);
    application->synchronize();
}

// Here a value already held wins, and NSUserDefaults is not consulted, unlike in
// migrateFromNSUserDefaults. Otherwise the value is moved on first use, so later lookups are
// answered from this store. An empty key or one found in neither place gives nullopt.
std::optional<Value> RZRCTRUserDefaults::objectForKeyByMigratingFromNSUserDefaults(
    const std::string& key) {
    if (key.empty()) return std::nullopt;
    if (auto value = objectForKey(key)) return value;
    auto application = NSUserDefaults::standardUserDefaults();
    auto value = application->objectForKey(key);
    if (!value) return std::nullopt;
    setObject(value, key);
    synchronize();
    application->removeObjectForKey(key);
    application->synchronize();
    return value;
}
