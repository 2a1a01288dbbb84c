/*
 * Builds the paths of measurement files and moves preference suites between the Preferences folder
 * and the measurement directory. A path that cannot be built comes back empty, and the move and
 * remove functions refuse empty paths, so a failed lookup ends as false. The suite functions move
 * the property list and also bring the in-memory defaults into line with it. The one piece of
 * shared state is the database folder override, guarded by its mutex.
 */
#include "services/measurement/APMFileUtils.h"

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/bundle/Home.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/measurement/APMMonitor.h"

namespace fs = std::filesystem;

namespace {

// On Linux, the "user." prefix is the attribute namespace open to ordinary processes.
constexpr const char* kBackupAttribute = "user.lumbrel.excluded-from-backup";

std::string withPlistExtension(const std::string& name) {
    return name + ".plist";
}

bool endsWithPlist(const std::string& name) {
    // A leading dot does not start an extension, so a file named just ".plist" answers false.
    return fs::path(name).extension() == ".plist";
}

void fillError(NSError* error, long long code, const std::string& text) {
    if (error)
        *error = NSError("NSPOSIXErrorDomain", code, {{NSError::NSLocalizedDescriptionKey, text}});
}

// The path is read and written under the mutex; an empty one means no override.
struct DatabaseFolder {
    std::mutex mutex;
    std::string path;
};

DatabaseFolder& databaseFolder() {
    static auto* shared = new DatabaseFolder();  // read from worker queues until exit
    return *shared;
}

void removeDomain(const std::string& suiteName) {
    auto defaults = NSUserDefaults::initWithSuiteName(suiteName);
    if (!defaults) return;
    for (const auto& key : defaults->persistentDomain().keys()) defaults->removeObjectForKey(key);
}

}  // namespace

std::string APMMeasurementDirectoryPath(const std::string& fileName) {
    if (fileName.empty()) return "";
    std::string support = sim::applicationSupportPath();
    if (support.empty()) {
        APMMonitor::shared().logWithLevel(2, 19001,
                                          "NSSearchPath for ApplicationSupport directory is empty");
        return "";
    }
    // Only names the file; the folders may not exist yet, which is why APMMoveFile creates them.
    return (fs::path(support) / "Zevera/Measurement" / fileName).string();
}

std::string APMMeasurementDatabasePath(const std::string& fileName) {
    if (fileName.empty()) return "";
    {
        // The lock ends with this block, so the default lookup and its logging run without it.
        std::lock_guard lock(databaseFolder().mutex);
        const std::string& folder = databaseFolder().path;
        if (!folder.empty()) return (fs::path(folder) / fileName).string();
    }
    return APMMeasurementDirectoryPath(fileName);
}

void APMSetMeasurementDatabaseFolderForTesting(const std::string& folder) {
    std::lock_guard lock(databaseFolder().mutex);
    // Setting an empty folder brings back the default directory.
    databaseFolder().path = folder;
}

std::string APMMeasurementPlistPath(const std::string& suiteName) {
    if (suiteName.empty()) return "";
    return APMMeasurementDirectoryPath(endsWithPlist(suiteName) ? suiteName
                                                                : withPlistExtension(suiteName));
}

std::string APMPreferencesPlistPath(const std::string& suiteName) {
    if (suiteName.empty()) return "";
    std::string library = sim::libraryPath();
    if (library.empty()) {
        APMMonitor::shared().logWithLevel(2, 19000, "NSSearchPath for Library directory is empty");
        return "";
    }
    // Appends the extension even when the name has it: suite "x.plist" maps to "x.plist.plist"
    // here but to "x.plist" in APMMeasurementPlistPath.
    return (fs::path(library) / "Preferences" / withPlistExtension(suiteName)).string();
}

bool APMRemoveFileAtPath(const std::string& path, NSError* error) {
    if (path.empty()) {
        fillError(error, EINVAL, "Received empty path for deleting file");
        return false;
    }
    std::error_code ec;
    // Looks at the link itself, so a link whose target is gone still counts as present and can be
    // removed.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        fillError(error, ENOENT, "No such file: " + path);
        return false;
    }
    // A link in its place goes itself; nothing it leads to is removed.
    int code = 0;
    if (!sim::FileSystem::removeTree(path, {}, &code)) {
        fillError(error, code, std::generic_category().message(code));
        return false;
    }
    return true;
}

bool APMSetExcludedFromBackup(const std::string& path, NSError* error) {
    static const char value = '1';
    if (::setxattr(path.c_str(), kBackupAttribute, &value, 1, 0) != 0) {
        // Saved at once, since building the message could change errno.
        int err = errno;
        fillError(error, err,
                  std::string("Cannot mark file excluded from backup: ") +
                      std::generic_category().message(err));
        return false;
    }
    return true;
}

bool APMIsExcludedFromBackup(const std::string& path) {
    char value = 0;
    // The buffer holds one byte: a longer value makes the call fail, and a missing file or
    // attribute does too, so each of these reads as not excluded.
    return ::getxattr(path.c_str(), kBackupAttribute, &value, 1) == 1 && value == '1';
}

bool APMMoveFile(const std::string& source, const std::string& destination, bool replace) {
    if (source.empty() || destination.empty()) return false;
    std::error_code ec;
    auto sourceStatus = fs::status(source, ec);
    // Nothing to move counts as success, so repeating a finished move is harmless.
    if (!fs::exists(sourceStatus)) return true;
    if (fs::is_directory(sourceStatus)) return false;
    auto destinationStatus = fs::status(destination, ec);
    if (fs::exists(destinationStatus)) {
        if (fs::is_directory(destinationStatus)) return false;
        // Without replace, the existing destination wins and the source is deleted, not merged.
        if (!replace) return APMRemoveFileAtPath(source);
        if (!APMRemoveFileAtPath(destination)) return false;
    }
    // Both ends lie in the home: no link in place of a folder between it
    // and them is followed.
    return sim::FileSystem::createDirectories(fs::path(destination).parent_path(),
                                              sim::lumbrelHome()) &&
           sim::FileSystem::moveFile(source, destination, sim::lumbrelHome());
}

bool APMRemoveUserDefaultsSuite(const std::string& suiteName) {
    if (suiteName.empty()) return false;
    // The move comes before the clearing below; in the other order, the removed keys could be gone
    // from the file before it is moved. If the measurement directory already has a copy, that one
    // stays and the Preferences file is dropped.
    if (!APMMoveFile(APMPreferencesPlistPath(suiteName), APMMeasurementPlistPath(suiteName),
                     false)) {
        return false;
    }
    // The store still holds the suite in memory; drop it without touching
    // the file that now lives in the measurement directory.
    removeDomain(suiteName);
    // Clearing the keys may write the old file again, so it is removed once more; the result does
    // not affect the answer.
    sim::FileSystem::removeFile(APMPreferencesPlistPath(suiteName), sim::lumbrelHome());
    return true;
}

bool APMRestoreUserDefaultsSuite(const std::string& suiteName) {
    if (suiteName.empty()) return false;
    std::string stored = APMMeasurementPlistPath(suiteName);
    std::optional<Dictionary> dictionary;
    // Read before the move, which takes the file away from this path.
    if (auto bytes = sim::FileSystem::readFile(
            stored, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()})) {
        if (auto value = PropertyListSerialization::propertyListWithData(*bytes)) {
            // Copied, because the pointer leads into a value that ends with this block.
            if (const Dictionary* d = value->asDictionary()) dictionary = *d;
        }
    }
    bool moved = APMMoveFile(stored, APMPreferencesPlistPath(suiteName), true);
    // Runs even when the move failed, while the answer reports the move alone. Clearing first
    // drops keys the stored list lacks. With no readable list the defaults in memory stay as they
    // are.
    if (dictionary) {
        removeDomain(suiteName);
        auto defaults = NSUserDefaults::initWithSuiteName(suiteName);
        if (defaults) {
            for (const auto& [key, value] : *dictionary) defaults->setObject(value, key);
        }
    }
    return moved;
}
