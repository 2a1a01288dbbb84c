/*
 * Implements the Core Foundation preference calls as a thin layer over NSUserDefaults stores.
 * Calls resolve the application ID through storeFor; reads then use a copy of the persistent
 * values, so registered defaults do not show up here, while writes go through setObject with its
 * observers and its save. The typed getters build on CFPreferencesCopyAppValue and report whether
 * the value had a usable form. CFPreferencesAppSynchronize is the one call that looks at the file
 * itself, under the store's own mutex.
 */
#include "platform/defaults/CFPreferences.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/bundle/Home.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"

namespace {

const OSLog& preferencesLog() {
    static const auto* log =
        new auto(os_log_create("com.vantorel.Lumbrel.platform", "defaults"));  // outlives exit
    return **log;
}

// A domain's store stays alive once preferences have touched it, so values
// whose write to disk failed are still there for the next synchronize. The
// map is never destroyed: exit handlers synchronize through it, and they may
// run after static objects created later than their registration are gone.
std::shared_ptr<NSUserDefaults> storeFor(const std::string& applicationID) {
    // Giving the standard domain by its real name ends in the same object, because both ways go
    // through one registry in NSUserDefaults.
    if (applicationID == kCFPreferencesCurrentApplication) {
        return NSUserDefaults::standardUserDefaults();
    }
    static auto* mutex = new std::mutex;
    static auto* stores = new std::map<std::string, std::shared_ptr<NSUserDefaults>>;
    std::lock_guard lock(*mutex);
    auto& slot = (*stores)[applicationID];
    // The result is null for an empty name and for NSGlobalDomain. The slot then stays null and is
    // tried again on the next call, so callers must check what they get.
    if (!slot) slot = NSUserDefaults::initWithSuiteName(applicationID);
    return slot;
}

}  // namespace

std::optional<Value> CFPreferencesCopyAppValue(const std::string& key,
                                               const std::string& applicationID) {
    auto store = storeFor(applicationID);
    if (!store || key.empty()) return std::nullopt;
    // Kept in a named copy because find returns a pointer into it, which would dangle if the
    // dictionary were a temporary.
    const Dictionary persistent = store->persistentDomain();
    if (const Value* v = persistent.find(key)) return *v;
    return std::nullopt;
}

void CFPreferencesSetAppValue(const std::string& key, const std::optional<Value>& value,
                              const std::string& applicationID) {
    auto store = storeFor(applicationID);
    if (!store || key.empty()) return;
    store->setObject(value, key);
}

bool CFPreferencesAppSynchronize(const std::string& applicationID) {
    auto store = storeFor(applicationID);
    if (!store) return false;
    // Held over the read, the comparison and the write, so no change from another thread slips in
    // between. persistLocked relies on the caller holding it.
    std::lock_guard lock(store->mutex_);
    const std::string path = store->filePath();
    auto file = sim::FileSystem::readStoreFile(
        path, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()});
    switch (file.state) {
        case sim::FileSystem::StoreFileState::Unreadable:
            // It may hold settings this process never saw.
            os_log_error(preferencesLog(), "Not saved: the preferences file " + path +
                                               " cannot be read (" + std::strerror(file.error) +
                                               "); it is left as it is.");
            return false;
        case sim::FileSystem::StoreFileState::Read:
            // Nonzero means the store has not yet taken in what the file holds, so comparing the
            // two says nothing; persistLocked merges them first.
            if (store->unreadable_ == 0) {
                auto onDisk = PropertyListSerialization::propertyListWithData(*file.data);
                // Parsed values are compared, not bytes, so the same settings in another property
                // list format need no rewrite. Contents that do not parse fall through to the
                // write.
                if (onDisk && *onDisk == Value(store->persistent_)) return true;
            }
            break;
        case sim::FileSystem::StoreFileState::Absent:
        case sim::FileSystem::StoreFileState::SetAside:
            // No file and no values already agree, so no empty file is created.
            if (store->unreadable_ == 0 && store->persistent_.empty()) return true;
            break;
    }
    // The store's own write: what the file held and this process never read
    // is joined first.
    return store->persistLocked(std::nullopt);
}

bool CFPreferencesGetAppBooleanValue(const std::string& key, const std::string& applicationID,
                                     bool* keyExistsAndHasValidFormat) {
    auto value = CFPreferencesCopyAppValue(key, applicationID);
    std::optional<bool> result;
    if (value) {
        if (auto b = value->asBool()) {
            result = *b;
        } else if (value->isNumber()) {
            result = value->asDouble().value_or(0) != 0;
        } else if (auto s = value->asString()) {
            std::string lower = *s;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Case is ignored, but the whole word must match: `Yes` gives true, while the strings
            // `on` and `1` leave the result unset.
            if (lower == "yes" || lower == "true") result = true;
            if (lower == "no" || lower == "false") result = false;
        }
    }
    // The flag tells a stored false from a missing or unusable value, since all of them return
    // false.
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = result.has_value();
    return result.value_or(false);
}

std::int64_t CFPreferencesGetAppIntegerValue(const std::string& key,
                                             const std::string& applicationID,
                                             bool* keyExistsAndHasValidFormat) {
    auto value = CFPreferencesCopyAppValue(key, applicationID);
    std::optional<std::int64_t> result;
    if (value) {
        if (value->isNumber() || value->isBool()) {
            result = value->asInt();
        } else if (auto s = value->asString()) {
            char* end = nullptr;
            long long parsed = std::strtoll(s->c_str(), &end, 10);
            // The whole string has to be a number: `42` is accepted, while `42px` stops at the `p`
            // and counts as invalid. An empty string needs its own check because strtoll is at its
            // end at once.
            if (!s->empty() && end && *end == '\0') result = parsed;
        }
    }
    if (keyExistsAndHasValidFormat) *keyExistsAndHasValidFormat = result.has_value();
    return result.value_or(0);
}

std::vector<std::string> CFPreferencesCopyKeyList(const std::string& applicationID) {
    auto store = storeFor(applicationID);
    if (!store) return {};
    // Lists persistent keys; a key known just from registerDefaults is left out.
    return store->persistentDomain().keys();
}
