/*
 * Keeps one property-list file's dictionary in memory and writes it back in the background. The
 * factory loads the file once; after that, reads and changes touch only content_ under lock_, and
 * a real change schedules one persistToDisk call a second later on serialQueue_. That call copies
 * the map under the lock, then encodes and writes it after releasing the lock. unreadable_ guards
 * a file that exists but cannot be read: while it is nonzero, nothing is written over that file.
 */
#include "services/measurement/APMPersistentDictionary.h"

#include <cstring>
#include <filesystem>

#include "platform/bundle/Home.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMFileUtils.h"
#include "services/util/ZVULogger.h"

namespace {

constexpr const char* kService = "[<RedIdizezadodu>]";

std::string code(long long number) {
    return ZVUMessageCode("I-ACS%06ld", number);
}

}  // namespace

std::shared_ptr<APMPersistentDictionary> APMPersistentDictionary::initWithFileName(
    const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    std::string path = APMMeasurementDirectoryPath(fileName + ".plist");
    if (path.empty()) return nullptr;
    if (!sim::FileSystem::createDirectories(std::filesystem::path(path).parent_path(),
                                            sim::lumbrelHome())) {
        ZVULogError(kService, false, code(43004),
                    "Cannot create subdirectories for config plist files.");
        return nullptr;
    }
    // An unreadable file still yields a working store: it starts empty, and the error kept in
    // unreadable_ makes persistToDisk try the file again before it writes.
    int unreadable = 0;
    Dictionary content = readContent(path, &unreadable).value_or(Dictionary{});
    auto dictionary = std::shared_ptr<APMPersistentDictionary>(
        new APMPersistentDictionary(std::move(path), std::move(content)));
    dictionary->unreadable_ = unreadable;
    return dictionary;
}

std::optional<Dictionary> APMPersistentDictionary::readContent(const std::string& path,
                                                               int* unreadable) {
    // The previous error is kept so that only a change is logged: going from 0 to 13 writes a
    // line, while a second failure with 13 stays silent. persistToDisk passes unreadable_ itself
    // and holds lock_ during the call.
    const int before = *unreadable;
    *unreadable = 0;
    auto file = sim::FileSystem::readStoreFile(
        path, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()});
    if (file.state == sim::FileSystem::StoreFileState::Unreadable) {
        if (before != file.error) {
            ZVULogError(kService, false, code(43005),
                        "Cannot read the config file %@ (%@); it is left as it is and nothing is "
                        "saved over it.",
                        path, std::string(std::strerror(file.error)));
        }
        *unreadable = file.error;
        return std::nullopt;
    }
    if (file.state != sim::FileSystem::StoreFileState::Read) return std::nullopt;
    auto value = PropertyListSerialization::propertyListWithData(*file.data);
    if (value && value->asDictionary()) return *value->asDictionary();
    // The bytes were read but are not a property list with a dictionary at the top. nullopt with
    // *unreadable left at 0 tells the caller to go on with an empty map and lets later writes use
    // this path.
    sim::FileSystem::setAsideStoreFile(path, ".corrupt", sim::lumbrelHome());
    return std::nullopt;
}

APMPersistentDictionary::APMPersistentDictionary(std::string path, Dictionary content)
    : path_(std::move(path)),
      content_(std::move(content)),
      serialQueue_(DispatchQueue::create("APMPersistentDictionary")) {}

APMPersistentDictionary::~APMPersistentDictionary() {
    bool pending;
    {
        // The lock is released before persistToDisk, which takes the same non-recursive mutex. A
        // write still due must happen here, because the delayed block holds only a weak pointer
        // and finds nothing once destruction has begun.
        std::lock_guard guard(lock_);
        pending = hasPendingPersistence_;
    }
    if (pending) persistToDisk();
}

std::optional<Value> APMPersistentDictionary::objectForKey(const std::string& key) {
    if (key.empty()) {
        ZVULogWarning(kService, false, code(43001), "Cannot get object for invalid config key.");
        return std::nullopt;
    }
    std::lock_guard guard(lock_);
    const Value* value = content_.find(key);
    if (!value) return std::nullopt;
    return *value;
}

void APMPersistentDictionary::setObject(const std::optional<Value>& value, const std::string& key) {
    if (key.empty()) {
        ZVULogWarning(kService, false, code(43002), "Cannot set object for invalid config key.");
        return;
    }
    if (value && !value->isNull() && (!isStorable(*value) || containsNull(*value))) {
        ZVULogWarning(kService, false, code(43003),
                      "Cannot set invalid object to config. Must be a string, number, array, "
                      "dictionary, date, or data. Value %@",
                      value->description());
        return;
    }
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        // Null and nullopt both mean removal. A value equal to the stored one changes nothing, so
        // repeating a set costs no disk write.
        if (!value || value->isNull()) {
            changed = content_.remove(key);
        } else {
            const Value* current = content_.find(key);
            if (!current || !(*current == *value)) {
                content_.set(key, *value);
                changed = true;
            }
        }
    }
    if (changed) schedulePersistToDisk();
}

void APMPersistentDictionary::clearAllData() {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        if (!content_.empty()) {
            content_ = Dictionary();
            changed = true;
        }
    }
    if (changed) schedulePersistToDisk();
}

void APMPersistentDictionary::schedulePersistToDisk() {
    std::lock_guard guard(lock_);
    // Later changes in the burst ride on the write already due, since it copies content_ only when
    // it runs. Changes at 0, 0.4 and 0.9 seconds give one write at about 1 second.
    if (hasPendingPersistence_) return;
    hasPendingPersistence_ = true;
    std::weak_ptr<APMPersistentDictionary> weak = weak_from_this();
    serialQueue_->asyncAfter(sim::seconds(1), [weak] {
        if (auto self = weak.lock()) self->persistToDisk();
    });
}

void APMPersistentDictionary::persistToDisk() {
    Dictionary copy;
    std::string path;
    {
        std::lock_guard guard(lock_);
        if (unreadable_ != 0) {
            // The file may have become readable: what it holds comes first,
            // with this run's values over it.
            auto stored = readContent(path_, &unreadable_);
            if (unreadable_ != 0) {
                hasPendingPersistence_ = false;
                ZVULogError(kService, false, code(43000),
                            "Configs not saved: the config file %@ cannot be read; the changes "
                            "hold for this run only",
                            path_);
                return;
            }
            Dictionary merged = stored.value_or(Dictionary{});
            // Memory wins key by key: a file with a=1, b=2 and a run that set b=3 give a=1, b=3.
            for (const auto& [key, value] : content_) merged.set(key, value);
            content_ = std::move(merged);
        }
        copy = content_;
        path = path_;
        // Cleared in the same locked step as the copy: a change made during the file write below
        // schedules a new write instead of being lost.
        hasPendingPersistence_ = false;
        ++persistCount_;
    }
    auto bytes = PropertyListSerialization::dataWithPropertyList(Value(std::move(copy)),
                                                                 PropertyListFormat::Binary);
    if (!bytes || !sim::FileSystem::writeFileAtomically(path, *bytes, {sim::lumbrelHome()})) {
        ZVULogError(kService, false, code(43000), "Cannot persist configs to disk");
    }
}

int APMPersistentDictionary::persistCount() const {
    std::lock_guard guard(lock_);
    return persistCount_;
}

void APMPersistentDictionary::waitForPostedWrites() {
    serialQueue_->sync([] {});
}
