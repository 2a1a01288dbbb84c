/*
 * Stores one date per tag in a dictionary, held either in an archived file under the application
 * support folder or under one key of a user defaults object. Setting a date reads the whole
 * dictionary, changes one entry and writes everything back, so both stores hold a mutex across the
 * full sequence. The mutexes order threads of this process only.
 */
#include "services/util/ZVUHeartbeatDateStorage.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "services/util/ZVULogger.h"
#include "services/util/ZVUSecureCoding.h"

namespace {

// Shared by every file store, so read-modify-writes never interleave.
std::mutex& fileStoresMutex() {
    static std::mutex m;
    return m;
}

// Gives each defaults object its own mutex, made on first use and never removed. Stores over the
// same object therefore wait for each other even with different keys. The registry lock covers
// just the lookup; the caller locks the returned mutex, which stays at a fixed address while the
// map grows.
std::mutex& defaultsMutex(const NSUserDefaults* defaults) {
    static std::mutex registryMutex;
    static std::map<const NSUserDefaults*, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lock(registryMutex);
    auto& slot = mutexes[defaults];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::shared_ptr<ZVUHeartbeatDateStorage> ZVUHeartbeatDateStorage::initWithFileName(
    const std::optional<std::string>& fileName) {
    if (!fileName) return nullptr;
    return std::make_shared<ZVUHeartbeatDateStorage>(*fileName);
}

std::filesystem::path ZVUHeartbeatDateStorage::directoryPathURL() {
    return std::filesystem::path(sim::applicationSupportPath()) / "Zevera/VUVEzu";
}

// Builds the path on first use and keeps it. The cached member has no lock of its own; the date
// methods call this with the file mutex held.
std::filesystem::path ZVUHeartbeatDateStorage::fileURL() {
    if (!fileURL_) {
        // The write makes the folder, inside the home only.
        fileURL_ = directoryPathURL() / fileName_;
    }
    return *fileURL_;
}

// Returns an empty dictionary for each kind of failure. The out-parameter, when given, tells an
// unreadable file (its error number) from the other cases (0), which a writer needs to know.
Dictionary ZVUHeartbeatDateStorage::heartbeatDictionaryWithFileURL(
    const std::filesystem::path& file, int* unreadable) {
    auto stored = sim::FileSystem::readStoreFile(
        file, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()});
    if (unreadable) {
        *unreadable =
            stored.state == sim::FileSystem::StoreFileState::Unreadable ? stored.error : 0;
    }
    const auto& data = stored.data;
    if (!data || data->empty()) return {};
    // Unarchiving is limited to the classes a heartbeat file is made of. Content that yields no
    // dictionary counts as empty, so the next successful write replaces it.
    Id object =
        ZVUSecureCoding::unarchivedObjectOfClasses({"NSDictionary", "NSDate", "NSString"}, *data);
    const Value* value = object.value();
    if (!value || !value->isDictionary() || value->asDictionary()->empty()) return {};
    return *value->asDictionary();
}

bool ZVUHeartbeatDateStorage::writeDictionary(const Dictionary& dictionary,
                                              const std::filesystem::path& file, NSError* error) {
    auto data = ZVUSecureCoding::archivedDataWithRootObject(Id(Value(dictionary)), error);
    if (!data || data->empty()) return false;
    int errnum = 0;
    // The atomic write replaces the file as a whole, so a failure does not leave a half-written
    // dictionary behind.
    if (sim::FileSystem::writeFileAtomically(file, *data, {sim::lumbrelHome()}, &errnum)) {
        return true;
    }
    if (error) *error = NSError("NSPOSIXErrorDomain", errnum);
    return false;
}

std::optional<Date> ZVUHeartbeatDateStorage::heartbeatDateForTag(const std::string& tag) {
    std::lock_guard lock(fileStoresMutex());
    // An unreadable file and an unknown tag both come back as no date.
    return heartbeatDictionaryWithFileURL(fileURL())[tag].asDate();
}

// Passing no date removes the tag. The result is false when the old file cannot be read or the new
// one cannot be archived or written.
bool ZVUHeartbeatDateStorage::setHearbeatDate(const std::optional<Date>& date,
                                              const std::string& tag) {
    // Held from the read to the write; otherwise two threads setting tags "a" and "b" could both
    // start from the same dictionary, and the later write would lose the other's date.
    std::lock_guard lock(fileStoresMutex());
    const auto file = fileURL();
    int unreadable = 0;
    Dictionary dictionary = heartbeatDictionaryWithFileURL(file, &unreadable);
    if (unreadable != 0) {
        // Writing would replace every date the file holds.
        ZVULogError("[ZeveraUtilities/Heartbeat]", false, ZVUMessageCode("I-ZVU%06ld", 60),
                    "Heartbeat not saved: %@ cannot be read (%@)", file.string(),
                    std::string(std::strerror(unreadable)));
        return false;
    }
    if (date) {
        dictionary.set(tag, Value(*date));
    } else {
        dictionary.remove(tag);
    }
    return writeDictionary(dictionary, file);
}

Dictionary ZVUHeartbeatDateStorageUserDefaults::heartbeatDictionaryFromDefaults() const {
    auto stored = defaults_->dictionaryForKey(key_);
    return stored ? *stored : Dictionary{};
}

std::optional<Date> ZVUHeartbeatDateStorageUserDefaults::heartbeatDateForTag(
    const std::string& tag) {
    std::lock_guard lock(defaultsMutex(defaults_.get()));
    return heartbeatDictionaryFromDefaults()[tag].asDate();
}

// Follows the same read, change and write order as the file store, under the mutex of this
// defaults object. It returns true once the dictionary is handed over, as no failure is looked for
// here.
bool ZVUHeartbeatDateStorageUserDefaults::setHearbeatDate(const std::optional<Date>& date,
                                                          const std::string& tag) {
    std::lock_guard lock(defaultsMutex(defaults_.get()));
    Dictionary dictionary = heartbeatDictionaryFromDefaults();
    if (date) {
        dictionary.set(tag, Value(*date));
    } else {
        dictionary.remove(tag);
    }
    defaults_->setObject(Value(dictionary), key_);
    return true;
}
