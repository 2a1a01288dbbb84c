/*
 * Derives the crash reporter's paths from two strings fixed at construction and works on the files
 * they lead to. Changes to the disk go through sim::FileSystem with rootPath_ passed along, while
 * existence and size checks use the std::filesystem calls that report through an error code.
 * Listing and emptying a directory both rest on enumerateFilesInDirectory, and moving into a
 * directory rests on moveItemAtPathToPath, so their rules hold for the callers too. The only state
 * that changes after construction is the crash marker answer, which is filled once.
 */
#include "services/crash/RZRCTRFileManager.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRUtilities.h"

namespace fs = std::filesystem;

namespace {

// The component has to be relative: by the rules of fs::path an absolute one would replace base
// instead of extending it.
std::string join(const std::string& base, const std::string& component) {
    return (fs::path(base) / component).string();
}

}  // namespace

// Asks sim::cachesPath() twice rather than reusing cachesPath_, which is declared after rootPath_
// and so is not yet constructed when rootPath_ is built.
RZRCTRFileManager::RZRCTRFileManager()
    : rootPath_((fs::path(sim::cachesPath()) / "com.crashtrace.data" / pathNamespace()).string()),
      cachesPath_(sim::cachesPath()) {}

std::string RZRCTRFileManager::pathNamespace() {
    return RZRCTRApplicationGetBundleIdentifier();
}

bool RZRCTRFileManager::fileExistsAtPath(const std::string& path) const {
    // Selects the overload that does not throw; a check that fails counts as absent.
    std::error_code error;
    return fs::exists(path, error);
}

bool RZRCTRFileManager::createFileAtPath(const std::string& path, const Data& contents) const {
    return sim::FileSystem::writeFileAtomically(path, contents, {rootPath_});
}

std::optional<Data> RZRCTRFileManager::dataWithContentsOfFile(const std::string& path) const {
    return sim::FileSystem::readFile(path, {sim::FileSystem::kSettingsReadLimit, rootPath_});
}

bool RZRCTRFileManager::moveItemAtPathToPath(const std::string& from, const std::string& to,
                                             std::string* errorText) const {
    std::error_code error;
    // The source is checked first, so a missing source is reported even when the destination
    // exists as well. An existing destination is refused, not replaced. errorText may be null and
    // is left untouched on success.
    if (!fs::exists(from, error)) {
        if (errorText) *errorText = "No such file or directory: " + from;
        return false;
    }
    if (fs::exists(to, error)) {
        if (errorText) *errorText = "File exists: " + to;
        return false;
    }
    int code = 0;
    if (!sim::FileSystem::moveFile(from, to, rootPath_, &code)) {
        if (errorText) *errorText = std::strerror(code);
        return false;
    }
    return true;
}

bool RZRCTRFileManager::createDirectoryAtPath(const std::string& path) const {
    int code = 0;
    if (sim::FileSystem::createDirectories(path, rootPath_, &code)) return true;
    RZRCTRErrorLog("Unable to create directory %@", std::string(std::strerror(code)));
    return false;
}

bool RZRCTRFileManager::removeItemAtPath(const std::string& path) const {
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and can be removed. Following it would report it as missing.
    if (!fs::exists(fs::symlink_status(path, error))) {
        RZRCTRErrorLog("Failed to remove file %@: %@", path, "No such file or directory");
        return false;
    }
    int code = 0;
    if (!sim::FileSystem::removeTree(path, rootPath_, &code)) {
        RZRCTRErrorLog("Failed to remove file %@: %@", path, std::string(std::strerror(code)));
        return false;
    }
    return true;
}

bool RZRCTRFileManager::removeContentsOfDirectoryAtPath(const std::string& path) const {
    bool success = true;
    enumerateFilesInDirectory(path, [&](const std::string& entry, const std::string&) {
        // The removal stands before && so that it runs for each entry even after one has failed;
        // the other order would stop removing at the first failure. Entries that begin with a dot
        // are not passed to this block and stay.
        success = removeItemAtPath(entry) && success;
    });
    return success;
}

bool RZRCTRFileManager::moveItemAtPath(const std::string& path,
                                       const std::string& toDirectory) const {
    if (path.empty() || toDirectory.empty()) {
        RZRCTRErrorLog("Failed to move file, inputs invalid");
        return false;
    }
    // Moving active/abc into processing gives processing/abc. A path that ends in a slash has an
    // empty filename, so the destination would be the directory itself.
    const auto destination = join(toDirectory, fs::path(path).filename().string());
    std::string error;
    if (!moveItemAtPathToPath(path, destination, &error)) {
        RZRCTRErrorLog("Failed to move file: %@", error);
        return false;
    }
    return true;
}

void RZRCTRFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) const {
    // A link among the entries is listed as what it is: whatever reads it
    // refuses it, and its removal takes the link, never what it leads to.
    // A report folder that is itself a link lists nothing.
    const auto listed = sim::FileSystem::listDirectory(directory, rootPath_);
    if (!listed) return;
    for (const auto& item : *listed) {
        const auto& name = item.name;
        if (name.empty() || name[0] == '.') continue;
        const auto entry = fs::path(directory) / name;
        auto extension = entry.extension().string();
        // extension() keeps the dot and takes only the last part: a.tar.gz gives .gz, passed on as
        // gz. A name without a dot gives an empty extension.
        if (!extension.empty()) extension.erase(0, 1);
        block(entry.string(), extension);
    }
}

std::vector<std::string> RZRCTRFileManager::contentsOfDirectory(
    const std::string& directory) const {
    // Holds full paths, not bare names. It is empty both for an empty directory and for one that
    // cannot be listed.
    std::vector<std::string> paths;
    enumerateFilesInDirectory(
        directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
    return paths;
}

std::vector<std::string> RZRCTRFileManager::activePathContents() const {
    return contentsOfDirectory(activePath());
}
std::vector<std::string> RZRCTRFileManager::processingPathContents() const {
    return contentsOfDirectory(processingPath());
}
std::vector<std::string> RZRCTRFileManager::preparedPathContents() const {
    return contentsOfDirectory(preparedPath());
}

std::optional<std::uint64_t> RZRCTRFileManager::fileSizeAtPath(const std::string& path) const {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // Checked before size is used, because on failure file_size returns the largest uintmax_t
    // value. A result of 0 therefore means an empty file, not an error.
    if (error) {
        RZRCTRErrorLog("Unable to read file size: %@", error.message());
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

bool RZRCTRFileManager::createReportDirectories() const {
    // The directory of pendingPath() is not among those made here.
    return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
           createDirectoryAtPath(preparedPath());
}

std::optional<std::string> RZRCTRFileManager::setupNewPathForExecutionIdentifier(
    const std::string& identifier) const {
    // The path is handed out only once the directory has been created, so a caller that gets one
    // can write into it.
    const auto path = join(activePath(), identifier);
    if (!createDirectoryAtPath(path)) return std::nullopt;
    return path;
}

bool RZRCTRFileManager::didCrashOnPreviousExecution() {
    // The answer is fixed at the first call: creating or removing the marker later does not change
    // it. So ask before anything in this run touches the marker. call_once also lets several
    // threads ask at the same time.
    std::call_once(crashMarkerOnce_,
                   [this] { crashFileMarkerExists_ = fileExistsAtPath(crashedMarkerPath()); });
    return crashFileMarkerExists_;
}

bool RZRCTRFileManager::metricKitDiagnosticFileExists() const {
    // Bounded by cachesPath_ instead of rootPath_, since this directory lies outside the
    // reporter's own tree. A directory that cannot be listed counts as having no diagnostics.
    const auto listed = sim::FileSystem::listDirectory(metricKitDiagnosticPath(), cachesPath_);
    return listed && !listed->empty();
}

void RZRCTRFileManager::createEmptyMetricKitFile(const std::string& reportPath) const {
    createFileAtPath(join(reportPath, "metric_kit_fatal.ctrrecord"), Data{});
}

std::string RZRCTRFileManager::crashedMarkerPath() const {
    // Sits beside the v5 directory, not in it, so removing versionedPath() leaves the marker in
    // place.
    return join(rootPath_, "previously-crashed");
}
std::string RZRCTRFileManager::versionedPath() const {
    return join(rootPath_, "v5");
}
std::string RZRCTRFileManager::settingsDirectoryPath() const {
    return join(versionedPath(), "settings");
}
std::string RZRCTRFileManager::settingsFilePath() const {
    return join(settingsDirectoryPath(), "settings.json");
}
std::string RZRCTRFileManager::settingsCacheKeyPath() const {
    return join(settingsDirectoryPath(), "cache-key.json");
}
std::string RZRCTRFileManager::structurePath() const {
    return join(versionedPath(), "reports");
}
std::string RZRCTRFileManager::activePath() const {
    return join(structurePath(), "active");
}
std::string RZRCTRFileManager::pendingPath() const {
    return join(structurePath(), "pending");
}
std::string RZRCTRFileManager::processingPath() const {
    return join(structurePath(), "processing");
}
std::string RZRCTRFileManager::preparedPath() const {
    return join(structurePath(), "prepared");
}
std::string RZRCTRFileManager::metricKitDiagnosticPath() const {
    // Ends in a slash, unlike the paths above, so a name can be appended directly.
    return cachesPath_ + "/MetricKit/Diagnostics/";
}
