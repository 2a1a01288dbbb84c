/*
 * Keeps a running byte total for one directory. Nothing is read at construction: the first size
 * query or relevant file report walks the tree and caches the sum, and later reports adjust that
 * number without touching the disk. Resetting the cache makes the next of these calls walk again.
 */
#include "services/transport/ZDTCORDirectorySizeTracker.h"

#include <filesystem>
#include <system_error>

#include "platform/foundation/FileSystem.h"

namespace fs = std::filesystem;

ZDTCORDirectorySizeTracker::ZDTCORDirectorySizeTracker(std::string directoryPath)
    : directoryPath_(std::move(directoryPath)) {}

std::uint64_t ZDTCORDirectorySizeTracker::directoryContentSize() {
    // The optional tells "not walked yet" from a real total of 0, so an empty directory is not
    // walked again at each query.
    if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
    return *cachedSizeBytes_;
}

bool ZDTCORDirectorySizeTracker::contains(const std::string& path) const {
    return path.rfind(directoryPath_, 0) == 0;
}

void ZDTCORDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, std::uint64_t size) {
    if (!contains(path)) return;
    cachedSizeBytes_ = directoryContentSize() + size;
}

void ZDTCORDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, std::uint64_t size) {
    if (!contains(path)) return;
    const std::uint64_t current = directoryContentSize();
    cachedSizeBytes_ = current > size ? current - size : 0;
}

namespace {

// Folders of the store are a few levels deep; a deeper tree is no store's.
constexpr int kDeepestFolder = 16;

// Adds the sizes of the regular files below folder, following no link and
// skipping names that start with a dot (temporaries, hidden folders).
void addSizesBelow(const fs::path& folder, const fs::path& store, int depth, std::uint64_t* total) {
    const auto entries = sim::FileSystem::listDirectory(folder, store);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.name.empty() || entry.name[0] == '.') continue;
        if (entry.type == sim::FileSystem::EntryType::Regular) {
            *total += ZDTCORDirectorySizeTracker::fileSizeAtPath((folder / entry.name).string());
        } else if (entry.type == sim::FileSystem::EntryType::Directory && depth < kDeepestFolder) {
            // The top directory has depth 0, so files in a folder 16 levels below it still count,
            // but folders inside that one are not entered.
            addSizesBelow(folder / entry.name, store, depth + 1, total);
        }
    }
}

}  // namespace

std::uint64_t ZDTCORDirectorySizeTracker::calculateDirectoryContentSize() const {
    std::uint64_t total = 0;
    addSizesBelow(directoryPath_, directoryPath_, 0, &total);
    return total;
}

std::uint64_t ZDTCORDirectorySizeTracker::fileSizeAtPath(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The error_code overload does not throw, so a file that vanishes between listing and
    // measuring adds 0. The check is needed because file_size returns the largest unsigned value
    // on failure, which would ruin the sum.
    return ec ? 0 : static_cast<std::uint64_t>(size);
}
