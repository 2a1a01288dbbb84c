/*
 * Keeps events on disk until they are uploaded, with the folders themselves as the index: an
 * event's file name carries its ID, tier, expiry and mapping ID, and a batch is a folder named by
 * target, batch ID and expiry. Selecting events, finding a batch and expiring either one all work
 * by listing folders and parsing names. Public calls put a block on queue_, and the methods ending
 * in OnQueue do the work there without a lock, so they must run only on that queue. A batch takes
 * its events by moving their files, and removing it either deletes them or moves them back.
 * sizeTracker_ caches the total that the size limit is checked against.
 */
#include "services/transport/ZDTCORFlatFileStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "services/transport/ZDTCORConsoleLogger.h"
#include "services/transport/ZDTCORFlatFileNames.h"
#include "services/transport/ZDTCORPlatform.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTCORUploadCoordinator.h"
#include "services/util/PRMPromise.h"

namespace fs = std::filesystem;

namespace {
// Failed moves are aimed at one store: another storage (the shared one,
// on its own queue) must not take them.
struct MoveFailures {
    // Guards the three fields below, which a test sets on its own thread while a storage reads
    // them on its queue.
    std::mutex mutex;
    // Holds the store root as storeRootOf builds it, not the root path the test passed in, because
    // moveFile compares it with the root its caller hands over.
    std::string store;
    // Moves still to fail. With 2, the next two moves in the named store fail with error and the
    // third reaches the file system.
    int left = 0;
    int error = 0;
};

// Allocated once and never freed, so a storage queue still moving files while the process exits
// does not find it destroyed.
MoveFailures& moveFailures() {
    static auto* failures = new MoveFailures();
    return *failures;
}

// Shared by the storage and failNextTransportMoves so that both get the same string for the same
// root path. The comparison in moveFile is textual: "/r" and "/r/" would count as different
// stores.
std::string storeRootOf(const std::string& rootPath) {
    return rootPath + "/ZDTCORFlatFileStorage";
}

// The one place event files are moved, so tests can make moves fail.
bool moveFile(const std::string& from, const std::string& to, const std::string& store,
              int* error) {
    {
        // The lock lives only in this inner block, so the real move below runs without it and
        // storages on other queues do not wait for each other's disk work.
        auto& f = moveFailures();
        std::lock_guard lock(f.mutex);
        if (f.left > 0 && f.store == store) {
            --f.left;
            *error = f.error;
            return false;
        }
    }
    return sim::FileSystem::moveFile(from, to, store, error);
}

// Uses code -1 in the storage's own domain, which keeps it apart from the size limit refusal in
// storeEvent, code 0 in the same domain.
NSError genericError(const std::string& reason) {
    Dictionary info;
    info.set("NSLocalizedFailureReason", reason);
    return NSError(ZDTCORFlatFileStorage::kErrorDomain, -1, std::move(info));
}

NSError invalidInputError() {
    return NSError("NSInternalInconsistencyException", -1);
}

// Takes the errno value that the file system calls hand back through their int pointer, not the
// global errno, which later calls may have changed.
NSError posixError(int code) {
    return NSError::withDescription("NSPOSIXErrorDomain", code, std::strerror(code));
}

// Event names are made of alphanumerics, "-" and "%": anything with a "."
// is a temporary of an interrupted write (or not ours).
bool isCandidateName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('.') == std::string::npos;
}

using Entry = sim::FileSystem::Entry;
using EntryType = sim::FileSystem::EntryType;

// The entries of one of the store's folders, read without following links
// (a linked folder is refused: what it lists lies outside the store).
std::vector<Entry> listDirectory(const std::string& path, const std::string& store,
                                 std::error_code& ec) {
    // ec is written only on failure, so a caller that tests it must pass one that is still clear.
    // An empty result alone does not tell an empty folder from an unreadable one.
    int code = 0;
    auto entries = sim::FileSystem::listDirectory(path, store, &code);
    if (!entries) {
        ec.assign(code, std::generic_category());
        return {};
    }
    return std::move(*entries);
}

// Every regular file below dir, descending only into real folders.
void forEachFileBelow(const std::string& dir, const std::string& store,
                      const std::function<void(const std::string& path)>& visit) {
    // An explicit stack stands in for recursion, so the visiting order is not sorted and callers
    // must not depend on it. A folder that cannot be listed gives no entries and is passed over,
    // as its ec is dropped here. Links and other special entries are neither visited nor entered.
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        std::error_code ec;
        for (const auto& entry : listDirectory(folder, store, ec)) {
            const std::string path = folder + "/" + entry.name;
            if (entry.type == EntryType::Directory) {
                pending.push_back(path);
            } else if (entry.type == EntryType::Regular) {
                visit(path);
            }
        }
    }
}
}  // namespace

namespace sim {
// Replaces whatever was set before, so failures can be aimed at one store at a time. All three
// fields change under one lock, and a move running meanwhile sees either the old setting or the
// new one.
void failNextTransportMoves(int count, int error, const std::string& storageRoot) {
    if (storageRoot.empty())
        throw std::invalid_argument("failNextTransportMoves: no storage to aim the failures at");
    auto& f = moveFailures();
    std::lock_guard lock(f.mutex);
    f.store = storeRootOf(storageRoot);
    f.left = count;
    f.error = error;
}
}  // namespace sim

std::shared_ptr<ZDTCORFlatFileStorage> ZDTCORFlatFileStorage::sharedInstance() {
    // The initialiser runs once even when several threads arrive together. The shared_ptr itself
    // is on the heap and never deleted, so the shared storage is not torn down at exit while its
    // queue or the registrar may still use it.
    static const auto* shared = new auto([] {
        auto storage = std::make_shared<ZDTCORFlatFileStorage>(ZDTCORStateDirectory().path());
        auto coordinator = ZDTCORUploadCoordinator::sharedInstance();
        storage->setForceUploadHandler(
            [coordinator](ZDTCORTarget t) { coordinator->forceUploadForTarget(t); });
        auto registrar = ZDTCORRegistrar::sharedInstance();
        for (ZDTCORTarget target : {ZDTCORTargetStorageOnly, ZDTCORTargetLGS, ZDTCORTargetRLG,
                                    ZDTCORTargetCRS, ZDTCORTargetINT}) {
            registrar->registerStorage(storage, target);
        }
        // Queued behind the temporaries sweep that the constructor has already put on the same
        // queue.
        storage->checkForExpirations();
        return storage;
    }());
    return *shared;
}

// The tracker is built from rootPath_, not from the moved-out parameter. That relies on rootPath_
// being declared before sizeTracker_ in the class, since members are initialised in declaration
// order.
ZDTCORFlatFileStorage::ZDTCORFlatFileStorage(std::string rootPath)
    : rootPath_(std::move(rootPath)),
      queue_(DispatchQueue::create("com.zevera.ZDTCORFlatFileStorage")),
      sizeTracker_(rootPath_) {
    ZDTCOREvent::registerCoding();
    // First block on the new queue, so it runs before any store or batch request of this object. A
    // temporary it finds therefore cannot belong to a write this storage has in progress.
    queue_->async([this] { removeTemporariesOnQueue(); });
}

ZDTCORFlatFileStorage::~ZDTCORFlatFileStorage() {
    // Queued blocks hold a bare this pointer. Waiting for an empty block on the serial queue lets
    // those queued earlier finish before the members go away. Dropping the last reference from a
    // block on that queue would make it wait for itself.
    queue_->sync([] {});
}

void ZDTCORFlatFileStorage::setForceUploadHandler(std::function<void(ZDTCORTarget)> handler) {
    // The handler is read only on the queue, so setting it there needs no lock. Capturing by
    // reference is fine because sync does not return before the block has run.
    queue_->sync([&] { forceUpload_ = std::move(handler); });
}

// Asking for a path also creates the folder, so the callers that list or write below it need no
// separate set-up step. This happens on each call, which also brings back a folder deleted while
// the process runs.
std::string ZDTCORFlatFileStorage::storeDirectory(const char* name) const {
    const std::string path = storeRoot() + "/" + name;
    int code = 0;
    if (!sim::FileSystem::createDirectories(path, storeRoot(), &code)) {
        ZDTCORAssert(false, "Creating the %@ path failed: %@",
                     {std::string(name), std::string(std::strerror(code))});
    }
    return path;
}

std::string ZDTCORFlatFileStorage::storeRoot() const {
    return storeRootOf(rootPath_);
}

std::optional<Data> ZDTCORFlatFileStorage::readStoreFile(const std::string& path,
                                                         int* error) const {
    // The cap on a single file equals the limit for the whole store. batchWithEventSelector tells
    // a file over the cap (EFBIG) apart from other read errors.
    return sim::FileSystem::readFile(path, {kSizeLimitBytes, storeRoot()}, error);
}

bool ZDTCORFlatFileStorage::storeFolderIsPlain(const std::string& folder, int* error) const {
    if (sim::FileSystem::createDirectories(folder, storeRoot(), error)) return true;
    // Written or moved through a link, events would leave the store.
    ZDTCORLogError(ZDTCORMCEGeneralError, "Refused a store folder that is not a plain folder: %@",
                   {folder});
    return false;
}

std::string ZDTCORFlatFileStorage::eventDataStoragePath() const {
    return storeDirectory("zdt_event_data");
}
std::string ZDTCORFlatFileStorage::batchDataStoragePath() const {
    return storeDirectory("zdt_batch_data");
}
std::string ZDTCORFlatFileStorage::libraryDataStoragePath() const {
    return storeDirectory("zdt_library_data");
}

// The name has the form target-batchID-expiry, so target 1001 and batch 5 give "1001-5-" followed
// by the expiry field. batchComponentsFromFilename reads the same fields back, so the two must
// change together.
std::string ZDTCORFlatFileStorage::batchPathForTarget(ZDTCORTarget target, std::int64_t batchID,
                                                      const ZVUStoredStamp& expiry) const {
    return batchDataStoragePath() + "/" + std::to_string(target) + "-" + std::to_string(batchID) +
           "-" + ZDTCORExpiryField(expiry);
}

// Gives zdt_event_data/target/eventID-tier-expiry-mappingID. The target is the folder and not part
// of the name, which is why moving a batch back takes it from the batch folder's name. The mapping
// ID is encoded here and must be decoded before it is compared, as pathsOnQueue does.
std::string ZDTCORFlatFileStorage::pathForTarget(ZDTCORTarget target, const std::string& eventID,
                                                 ZDTCOREventQoS tier, const ZVUStoredStamp& expiry,
                                                 const std::string& mappingID) const {
    return eventDataStoragePath() + "/" + std::to_string(target) + "/" + eventID + "-" +
           std::to_string(tier) + "-" + ZDTCORExpiryField(expiry) + "-" +
           percentEncodeMappingID(mappingID);
}

std::string ZDTCORFlatFileStorage::percentEncodeMappingID(const std::string& mappingID) {
    return ZDTCORPercentEncodeMappingID(mappingID);
}

std::string ZDTCORFlatFileStorage::percentDecode(const std::string& text) {
    return ZDTCORPercentDecode(text);
}

std::optional<ZDTCORFlatFileStorage::EventComponents>
ZDTCORFlatFileStorage::eventComponentsFromFilename(const std::string& name) {
    // A name that does not parse is only logged. The folder may hold entries the store did not
    // make, so callers skip such a name instead of failing the whole operation.
    auto c = ZDTCORParseEventFileName(name);
    if (!c) {
        ZDTCORLogDebug("There was an error parsing the event filename components: %@", {name});
        return std::nullopt;
    }
    return c;
}

std::optional<ZDTCORFlatFileStorage::BatchComponents>
ZDTCORFlatFileStorage::batchComponentsFromFilename(const std::string& name) {
    auto c = ZDTCORParseBatchDirName(name);
    if (!c) {
        ZDTCORLogDebug("There was an error parsing the batch filename components: %@", {name});
        return std::nullopt;
    }
    return c;
}

void ZDTCORFlatFileStorage::storeEvent(std::shared_ptr<ZDTCOREvent> event,
                                       ZDTCORStoreCompletion completion) {
    // Refused before anything is queued, so this completion runs on the caller's thread and before
    // storeEvent returns.
    if (!event || !event->serializedDataObjectBytes()) {
        ZDTCORLogDebug("%@", {std::string("The event was nil, so it was not saved.")});
        if (completion) completion(false, invalidInputError());
        return;
    }
    if (!completion) {
        completion = [id = event->eventID()](bool written, std::optional<NSError> error) {
            ZDTCORLogDebug("event %@ stored. success:%@ error:%@",
                           {id, std::string(written ? "YES" : "NO"),
                            error ? error->localizedDescription() : std::string("(null)")});
        };
    }
    auto app = ZDTCORApplication::sharedApplication();
    // The identifier is known only once the begin call returns, yet the expiration handler is
    // passed into that same call. Both it and the queued block therefore reach the identifier
    // through this shared holder, which is atomic because they may run on different threads.
    auto taskID = std::make_shared<std::atomic<ZDTCORBackgroundIdentifier>>(0);
    taskID->store(app->beginBackgroundTaskWithName("ZDTStorage", [app, taskID] {
        app->endBackgroundTask(taskID->load());
        taskID->store(0);
    }));
    queue_->async([this, event, completion, app, taskID] {
        const std::string path = pathForTarget(event->target(), event->eventID(), event->qosTier(),
                                               event->expiry(), event->mappingID());
        NSError error;
        // Archived before any check because the size limit is tested against the archive's real
        // byte count. In the chain below the first failure wins, and each branch calls completion
        // exactly once.
        auto archive = ZDTCORArchiveObject(event, "", &error);
        int folderError = 0;
        if (!archive) {
            completion(false, error);
        } else if (!storeFolderIsPlain(fs::path(path).parent_path().string(), &folderError)) {
            // Checked before the write so that a target folder replaced by a link cannot lead the
            // event out of the store. The errno from the folder check becomes the caller's error.
            completion(false, posixError(folderError));
        } else if (sizeTracker_.directoryContentSize() + archive->size() > kSizeLimitBytes) {
            Dictionary info;
            info.set("NSLocalizedFailureReason",
                     std::string("Storage size limit has been reached."));
            completion(false, NSError(kErrorDomain, 0, std::move(info)));
        } else if (!ZDTCORWriteArchiveData(*archive, path, &error, storeRoot())) {
            completion(false, error);
        } else {
            completion(true, std::nullopt);
            // Counted only after a successful write, so a refused event does not use up any of the
            // limit.
            sizeTracker_.fileWasAddedAtPath(path, archive->size());
            // The handler runs on the storage queue after the file is in place, so a batch it asks
            // for will find this event. It must not wait for further work on this queue, which
            // cannot start until this block ends.
            if (event->qosTier() == ZDTCOREventQoSImmediate && forceUpload_)
                forceUpload_(event->target());
        }
        app->endBackgroundTask(taskID->load());
        taskID->store(0);
    });
}

void ZDTCORFlatFileStorage::hasEventsForTarget(ZDTCORTarget target,
                                               std::function<void(bool)> completion) {
    queue_->async([this, target, completion] {
        const std::string dir = eventDataStoragePath() + "/" + std::to_string(target);
        // Creating the folder first makes a target that never stored anything look empty instead
        // of unreadable.
        sim::FileSystem::createDirectories(dir, storeRoot());
        bool any = false;
        forEachFileBelow(dir, storeRoot(), [&](const std::string& path) {
            // Only the form of the name counts here, not whether it parses or has expired, so true
            // does not promise that a later batch will contain an event.
            any = any || isCandidateName(fs::path(path).filename().string());
        });
        if (completion) completion(any);
    });
}

std::optional<Data> ZDTCORFlatFileStorage::readLibraryValue(const std::string& key,
                                                            std::optional<NSError>* error) {
    int code = 0;
    auto data = readStoreFile(libraryDataStoragePath() + "/" + key, &code);
    // Set only on failure. A caller that reuses its error variable would still see the old value
    // after a successful read.
    if (!data && error) *error = posixError(code);
    return data;
}

std::optional<std::int64_t> ZDTCORFlatFileStorage::highestBatchID() {
    std::error_code ec;
    std::optional<std::int64_t> highest;
    // Looks at batches of all targets, because IDs come from a single counter and removal finds
    // folders by ID alone. The first parsed ID seeds the maximum. Without any parsable name the
    // result stays empty, which is distinct from a highest ID of 0.
    for (const auto& entry : listDirectory(batchDataStoragePath(), storeRoot(), ec)) {
        if (auto c = batchComponentsFromFilename(entry.name))
            highest = std::max(highest.value_or(c->batchID), c->batchID);
    }
    return highest;
}

// Returns the ID to use now and stores the one after it. With a counter of 7 and batch 9 on disk,
// past is 10, so 10 is returned and 11 stored. With a counter of 12 and the same batch, 12 is
// returned and 13 stored. With no counter and no batches, it returns 0 and stores 1.
std::optional<std::int64_t> ZDTCORFlatFileStorage::nextBatchIDOnQueue() {
    std::optional<NSError> error;
    auto stored = readLibraryValue(kBatchIDCounterKey, &error);
    std::int32_t next = 0;
    bool valid = false;
    // The size is compared before the copy so that a short or oversized file cannot fill next with
    // a partial value. A negative number is refused as well, and the ID is then worked out from
    // the batches on disk.
    if (stored && stored->size() == sizeof next) {
        std::memcpy(&next, stored->data(), sizeof next);
        valid = next >= 0;
    }
    if (!valid && stored) {
        ZDTCORLogDebug("The batch counter was refused, %ld bytes",
                       {static_cast<long long>(stored->size())});
    }
    // Past every batch on disk whatever the counter says: a stale counter
    // would hand out an ID that another target's batch still has, and its
    // removal would take both.
    const auto highest = highestBatchID();
    if (highest && *highest >= 0) {
        // Batch IDs parse as 64-bit numbers but the counter has 32 bits. Comparing first keeps the
        // cast from overflowing: 2147483647 or more on disk gives 0 for past, which does not
        // displace a valid counter.
        const std::int32_t past = *highest < std::numeric_limits<std::int32_t>::max()
                                      ? static_cast<std::int32_t>(*highest + 1)
                                      : 0;
        if (!valid || past > next) next = past;
    } else if (!valid) {
        next = 0;
    }
    // Adding 1 to the largest 32-bit value would be signed overflow, so the counter goes back to 0
    // after 2147483647.
    const std::int32_t after = next == std::numeric_limits<std::int32_t>::max() ? 0 : next + 1;
    Data bytes(sizeof after);
    std::memcpy(bytes.data(), &after, sizeof after);
    const std::string path = libraryDataStoragePath() + "/" + kBatchIDCounterKey;
    // Measured before the write replaces the file, since the old size is needed to correct the
    // tracker afterwards.
    const auto oldSize = ZDTCORDirectorySizeTracker::fileSizeAtPath(path);
    bool written = sim::FileSystem::writeFileAtomically(path, bytes, {storeRoot()});
    if (!written) {
        // Something that is not the counter (a folder) may sit at its path.
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link counts as not regular even when it
        // points at a regular file. A regular file is left alone, as the write then failed for
        // some other reason, such as a full disk, and deleting the counter would not help.
        if (fs::exists(fs::symlink_status(path, ec)) &&
            !fs::is_regular_file(fs::symlink_status(path, ec))) {
            sim::FileSystem::removeTree(path, storeRoot());
            written = sim::FileSystem::writeFileAtomically(path, bytes, {storeRoot()});
        }
    }
    if (written) {
        // The new file took the old one's place, so the old size is taken off before the new one
        // is added. Adding alone would let the cached total grow with each batch.
        sizeTracker_.fileWasRemovedAtPath(path, oldSize);
        sizeTracker_.fileWasAddedAtPath(path, bytes.size());
    } else {
        // The ID is still unique among the batches on disk; batching goes on.
        ZDTCORLogDebug("Error writing new value in libraryDataForKey: %@",
                       {std::string(kBatchIDCounterKey)});
        // The branch above may have deleted a folder of unknown size, so the cached total is
        // dropped instead of adjusted.
        sizeTracker_.resetCachedSize();
    }
    return next;
}

// Returns full paths in sorted order, since they are held in a set. An empty set also stands for a
// folder that could not be read, so callers cannot tell the two apart.
std::set<std::string> ZDTCORFlatFileStorage::pathsOnQueue(
    const ZDTCORStorageEventSelector& selector) {
    std::set<std::string> paths;
    const std::string dir = eventDataStoragePath() + "/" + std::to_string(selector.selectedTarget);
    sim::FileSystem::createDirectories(dir, storeRoot());
    std::error_code ec;
    const auto entries = listDirectory(dir, storeRoot(), ec);
    if (ec) {
        ZDTCORLogDebug("There was an error reading the contents of the target path: %@",
                       {ec.message()});
        return paths;
    }
    // An empty criterion means no restriction, and those that are filled must all match: tiers {1}
    // with mapping IDs {"a"} selects only tier 1 events of "a". With none filled, names are not
    // parsed, so a file whose name does not parse is still taken.
    const bool takeAll = selector.selectedEventIDs.empty() && selector.selectedQosTiers.empty() &&
                         selector.selectedMappingIDs.empty();
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        if (!isCandidateName(name)) continue;
        if (entry.type != EntryType::Regular) {
            // A link, FIFO or folder under an event's name is not ours to
            // read, move or delete; it stays where it is.
            ZDTCORLogError(ZDTCORMCEGeneralError, "Skipped an entry that is not an event file: %@",
                           {dir + "/" + name});
            continue;
        }
        if (!takeAll) {
            auto c = eventComponentsFromFilename(name);
            if (!c) {
                ZDTCORLogDebug("There was an error reading the filename components: %@", {name});
                continue;
            }
            if (!selector.selectedEventIDs.empty() && !selector.selectedEventIDs.count(c->eventID))
                continue;
            if (!selector.selectedQosTiers.empty() && !selector.selectedQosTiers.count(c->qosTier))
                continue;
            if (!selector.selectedMappingIDs.empty() &&
                !selector.selectedMappingIDs.count(percentDecode(c->mappingID))) {
                continue;
            }
        }
        paths.insert(dir + "/" + name);
    }
    return paths;
}

// Completes with an ID and events only if at least one file was really moved. Otherwise both
// values are empty, which the promise form turns into a rejection. The whole selection and move is
// one block, so two requests cannot put the same event into two batches.
void ZDTCORFlatFileStorage::batchWithEventSelector(const ZDTCORStorageEventSelector& selector,
                                                   Date batchExpiration,
                                                   ZDTCORBatchCompletion completion) {
    // Stamped when asked, before the work waits on the queue.
    const ZVUStoredStamp expiry = ZVUStoredStamp::of(batchExpiration.unixSeconds());
    queue_->async([this, selector, expiry, completion] {
        // The ID is drawn before it is known whether any event matches, so a request without
        // events still uses one up and batch IDs may have gaps.
        auto batchID = nextBatchIDOnQueue();
        if (!batchID) {
            if (completion) completion(std::nullopt, std::nullopt);
            return;
        }
        std::vector<std::shared_ptr<ZDTCOREvent>> events;
        for (const auto& path : pathsOnQueue(selector)) {
            int readError = 0;
            const auto bytes = readStoreFile(path, &readError);
            if (!bytes && readError != EFBIG) {
                // Not a failure to decode (EIO, EMFILE, not a regular file):
                // the event stays for a later batch.
                ZDTCORLogDebug("An event file could not be read: %@, %@",
                               {path, std::string(std::strerror(readError))});
                continue;
            }
            // A file over the read cap gets here without bytes and counts as undecodable, just
            // like a damaged archive. Either one is deleted, because it would otherwise be picked
            // up and fail again with each later batch.
            auto event =
                bytes
                    ? ZDTCORUnarchiveObject(ZDTCOREvent::kClassName, path, bytes).as<ZDTCOREvent>()
                    : nullptr;
            if (!event) {
                ZDTCORLogDebug("Error deserializing event: %@", {path});
                sim::FileSystem::removeFile(path, storeRoot());
                continue;
            }
            // The batch folder is made only once a decoded event is ready to go into it, so a
            // selection that finds nothing leaves no empty folder behind. The file keeps its name
            // in the batch, which lets it go back later with its own expiry intact.
            const std::string dir = batchPathForTarget(selector.selectedTarget, *batchID, expiry);
            int error = 0;
            if (!storeFolderIsPlain(dir, &error) ||
                !moveFile(path, dir + "/" + fs::path(path).filename().string(), storeRoot(),
                          &error)) {
                // Left in the store, it would be sent again with a later batch.
                ZDTCORLogDebug("An event file wasn't moveable into the batch directory: %@",
                               {std::string(std::strerror(error))});
                continue;
            }
            // Added only after the move succeeded, so the events handed to the caller are those
            // whose files are in the batch folder. Removing the batch by ID therefore covers all
            // of them.
            events.push_back(event);
        }
        if (!completion) return;
        if (events.empty()) {
            completion(std::nullopt, std::nullopt);
        } else {
            completion(*batchID, std::move(events));
        }
    });
}

// The ID is matched by parsing names because target and expiry, the rest of the name, are not
// known to the caller. More than one folder can match, for instance "1001-5-" and "1002-5-" with
// their expiries, and all of them are returned.
std::vector<std::string> ZDTCORFlatFileStorage::batchDirPathsForBatchID(std::int64_t batchID) {
    std::vector<std::string> dirs;
    const std::string store = batchDataStoragePath();
    std::error_code ec;
    const auto entries = listDirectory(store, storeRoot(), ec);
    if (ec) {
        ZDTCORLogDebug("Failed to find event file paths for batchID: %@, error: %@",
                       {static_cast<long long>(batchID), ec.message()});
        return dirs;
    }
    for (const auto& entry : entries) {
        auto c = batchComponentsFromFilename(entry.name);
        if (!c || c->batchID != batchID) continue;
        if (entry.type != EntryType::Directory) {
            // A link under a batch's name leads outside the store: nothing
            // is moved or deleted through it.
            ZDTCORLogError(ZDTCORMCEGeneralError, "Skipped a batch entry that is not a folder: %@",
                           {store + "/" + entry.name});
            continue;
        }
        dirs.push_back(store + "/" + entry.name);
    }
    return dirs;
}

// Returns true only if the target folder is usable, the source could be listed and each regular
// file was moved. The caller deletes the source folder on true, so reporting success too early
// would lose events.
bool ZDTCORFlatFileStorage::moveContentsOfDirectory(const std::string& from,
                                                    const std::string& to) {
    int folderError = 0;
    if (!storeFolderIsPlain(to, &folderError)) return false;
    std::error_code ec;
    const auto entries = listDirectory(from, storeRoot(), ec);
    if (ec) return false;
    bool allMoved = true;
    for (const auto& entry : entries) {
        // Only event files go back; anything else goes with the batch folder.
        if (entry.type != EntryType::Regular) continue;
        int error = 0;
        if (!moveFile(from + "/" + entry.name, to + "/" + entry.name, storeRoot(), &error)) {
            // Goes on after a failed move so that as many events as possible become available
            // again. The false result keeps the folder with those still in it.
            allMoved = false;
        }
    }
    return allMoved;
}

// With deleteEvents the folder goes together with its events. Without it, the events first return
// to the folder of the target named in the batch's own name, and the batch folder is removed only
// if all of them made it. Failures are logged, not returned, so callers finish normally either
// way.
void ZDTCORFlatFileStorage::removeBatchOnQueue(std::int64_t batchID, bool deleteEvents) {
    for (const auto& dir : batchDirPathsForBatchID(batchID)) {
        if (!deleteEvents) {
            auto c = batchComponentsFromFilename(fs::path(dir).filename().string());
            const bool moved = c && moveContentsOfDirectory(dir, eventDataStoragePath() + "/" +
                                                                     std::to_string(c->target));
            if (!moved) {
                // Keep the batch: its events come back on a later removal or sweep.
                ZDTCORLogDebug("Error encountered whilst moving events back: %@", {dir});
                continue;
            }
            ZDTCORLogDebug("Batched events at path: %@ moved back to the storage: %@",
                           {dir, std::string("YES")});
        }
        if (!sim::FileSystem::removeTree(dir, storeRoot())) {
            ZDTCORLogDebug("Failed to remove batch at path: %@", {dir});
        } else {
            ZDTCORLogDebug("Batch removed at path: %@", {dir});
        }
    }
    // Removed trees are not measured, so the cached total is discarded and not corrected file by
    // file.
    sizeTracker_.resetCachedSize();
}

void ZDTCORFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents,
                                              std::function<void()> completion) {
    queue_->async([this, batchID, deleteEvents, completion] {
        removeBatchOnQueue(batchID, deleteEvents);
        // Runs whether or not a folder was found or removed, so it signals the end of the attempt,
        // not its success.
        if (completion) completion();
    });
}

std::optional<std::set<std::int64_t>> ZDTCORFlatFileStorage::batchIDsOnQueue(ZDTCORTarget target) {
    std::error_code ec;
    const auto entries = listDirectory(batchDataStoragePath(), storeRoot(), ec);
    // No batch entries at all, or an unreadable folder, gives nullopt. If entries exist but none
    // belongs to this target, the result is an empty set instead, and the promise form of
    // batchIDsForTarget keeps that difference.
    if (ec || entries.empty()) return std::nullopt;
    std::set<std::int64_t> ids;
    for (const auto& entry : entries) {
        auto c = batchComponentsFromFilename(entry.name);
        if (c && static_cast<std::int32_t>(c->target) == static_cast<std::int32_t>(target))
            ids.insert(c->batchID);
    }
    return ids;
}

void ZDTCORFlatFileStorage::batchIDsForTarget(
    ZDTCORTarget target, std::function<void(std::optional<std::set<std::int64_t>>)> completion) {
    queue_->async([this, target, completion] {
        auto ids = batchIDsOnQueue(target);
        if (completion) completion(std::move(ids));
    });
}

void ZDTCORFlatFileStorage::removeTemporariesOnQueue() {
    for (const auto& store : {eventDataStoragePath(), batchDataStoragePath()}) {
        // Paths are gathered first and deleted after the walk, so folders do not change while they
        // are being listed. Batch folders are walked as well as event folders; library values are
        // not part of this sweep.
        std::vector<std::string> leftovers;
        forEachFileBelow(store, storeRoot(), [&](const std::string& path) {
            if (fs::path(path).filename().string().find(".tmp.") != std::string::npos)
                leftovers.push_back(path);
        });
        for (const auto& path : leftovers) sim::FileSystem::removeFile(path, storeRoot());
    }
}

void ZDTCORFlatFileStorage::checkForExpirationsOnQueue() {
    ZDTCORLogDebug("%@", {std::string("Checking for expired events and batches")});
    // Within the boot that named them, expiries pass on uptime, so no step of
    // the wall clock deletes events early.
    const ZVUStoredStamp now = ZVUStoredStamp::now();
    std::error_code ec;
    // Batches come before events on purpose. An expired batch gives its events back, and the walk
    // below then checks each one's own expiry: one still valid waits for another batch, one that
    // has passed is deleted in this same sweep. The loop runs over a list already read, so
    // removing folders inside it is fine.
    for (const auto& entry : listDirectory(batchDataStoragePath(), storeRoot(), ec)) {
        auto c = batchComponentsFromFilename(entry.name);
        if (c && c->expiry.hasPassed(now)) removeBatchOnQueue(c->batchID, false);
    }
    std::vector<std::string> expired;
    forEachFileBelow(eventDataStoragePath(), storeRoot(), [&](const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        if (!isCandidateName(name)) return;
        // A name that does not parse has no known expiry, so the file is kept.
        auto c = eventComponentsFromFilename(name);
        if (c && c->expiry.hasPassed(now)) expired.push_back(path);
    });
    for (const auto& path : expired) {
        int removeError = 0;
        if (sim::FileSystem::removeFile(path, storeRoot(), &removeError)) {
            ZDTCORLogDebug("Item deleted because it expired: %@", {path});
        } else {
            ZDTCORLogDebug("There was an error deleting an expired item: %@",
                           {std::string(std::strerror(removeError))});
        }
    }
    sizeTracker_.resetCachedSize();
}

void ZDTCORFlatFileStorage::checkForExpirations() {
    queue_->async([this] { checkForExpirationsOnQueue(); });
}

void ZDTCORFlatFileStorage::storeLibraryData(const std::optional<Data>& data,
                                             const std::string& key,
                                             ZDTCORErrorCompletion completion) {
    // Refused on the caller's thread. An empty key would make the path point at the library folder
    // itself instead of a file in it.
    if (!data || data->empty() || key.empty()) {
        if (completion) completion(invalidInputError());
        return;
    }
    // Data and key are copied into the block because the caller's references may be gone by the
    // time it runs.
    queue_->async([this, data = *data, key, completion] {
        const std::string path = libraryDataStoragePath() + "/" + key;
        int code = 0;
        std::optional<NSError> error;
        if (sim::FileSystem::writeFileAtomically(path, data, {storeRoot()}, &code)) {
            sizeTracker_.fileWasAddedAtPath(path, data.size());
        } else {
            error = posixError(code);
        }
        if (completion) completion(error);
    });
}

// Reading and replacing happen in one block, so no other queued call can change the value in
// between. onFetchComplete gets the old value, or an error if it could not be read, and only then
// is setNewValue asked for a replacement. A missing or empty replacement leaves the stored value
// as it was.
void ZDTCORFlatFileStorage::libraryDataForKey(
    const std::string& key,
    std::function<void(std::optional<Data>, std::optional<NSError>)> onFetchComplete,
    std::function<std::optional<Data>()> setNewValue) {
    queue_->async([this, key, onFetchComplete, setNewValue] {
        std::optional<NSError> error;
        auto data = readLibraryValue(key, &error);
        if (onFetchComplete) onFetchComplete(data, error);
        if (!setNewValue) return;
        auto next = setNewValue();
        if (!next || next->empty()) return;
        const std::string path = libraryDataStoragePath() + "/" + key;
        if (sim::FileSystem::writeFileAtomically(path, *next, {storeRoot()})) {
            // An unreadable old value counts as 0 bytes, which is right for a key stored for the
            // first time.
            sizeTracker_.fileWasRemovedAtPath(path, data ? data->size() : 0);
            sizeTracker_.fileWasAddedAtPath(path, next->size());
        } else {
            ZDTCORLogDebug("Error writing new value in libraryDataForKey: %@", {key});
        }
    });
}

void ZDTCORFlatFileStorage::removeLibraryDataForKey(const std::string& key,
                                                    ZDTCORErrorCompletion completion) {
    queue_->async([this, key, completion] {
        const std::string path = libraryDataStoragePath() + "/" + key;
        // Read before the removal, since the size cannot be found once the file is gone. The
        // tracker is corrected only if the removal succeeds.
        const auto size = ZDTCORDirectorySizeTracker::fileSizeAtPath(path);
        std::optional<NSError> error;
        int code = 0;
        if (sim::FileSystem::removeFile(path, storeRoot(), &code)) {
            sizeTracker_.fileWasRemovedAtPath(path, size);
        } else {
            error = posixError(code);
        }
        if (completion) completion(error);
    });
}

void ZDTCORFlatFileStorage::storageSizeWithCallback(std::function<void(std::uint64_t)> callback) {
    if (!callback) return;
    // Answered on the queue, so the figure includes the stores and removals that were queued
    // before this call.
    queue_->async([this, callback] { callback(sizeTracker_.directoryContentSize()); });
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::batchIDsForTarget(ZDTCORTarget target) {
    auto promise = PRMPromise::pendingPromise();
    batchIDsForTarget(target, [promise](std::optional<std::set<std::int64_t>> ids) {
        // No ID set at all is fulfilled with null, while an empty set becomes an empty array. The
        // promise is not rejected in either case.
        if (!ids) {
            promise->fulfill(nullptr);
            return;
        }
        Array values;
        for (auto id : *ids) values.emplace_back(static_cast<long long>(id));
        promise->fulfill(Value(std::move(values)));
    });
    return promise;
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::removeBatchWithID(std::int64_t batchID,
                                                                     bool deleteEvents) {
    auto promise = PRMPromise::pendingPromise();
    removeBatchWithID(batchID, deleteEvents, [promise] { promise->fulfill(nullptr); });
    return promise;
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::removeBatchesWithIDs(
    const std::set<std::int64_t>& batchIDs, bool deleteEvents) {
    auto promise = PRMPromise::pendingPromise();
    // One serial queue: the last removal's completion runs after all others.
    queue_->async([this, batchIDs, deleteEvents, promise] {
        // All removals and the fulfilment share one block, so nothing else on the queue runs
        // between them. An empty set of IDs simply fulfils the promise, and a failed removal does
        // not reject it.
        for (auto id : batchIDs) removeBatchOnQueue(id, deleteEvents);
        promise->fulfill(PRMValue::null());
    });
    return promise;
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::removeAllBatchesForTarget(ZDTCORTarget target,
                                                                             bool deleteEvents) {
    auto promise = PRMPromise::pendingPromise();
    queue_->async([this, target, deleteEvents, promise] {
        // The IDs are listed and removed in the same block, so a batch formed by a later request
        // is not caught up in this removal.
        if (auto ids = batchIDsOnQueue(target)) {
            for (auto id : *ids) removeBatchOnQueue(id, deleteEvents);
        }
        promise->fulfill(PRMValue::null());
    });
    return promise;
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::hasEventsForTarget(ZDTCORTarget target) {
    auto promise = PRMPromise::pendingPromise();
    hasEventsForTarget(target, [promise](bool any) { promise->fulfill(any); });
    return promise;
}

std::shared_ptr<PRMPromise> ZDTCORFlatFileStorage::batchWithEventSelector(
    const ZDTCORStorageEventSelector& selector, Date batchExpiration) {
    auto promise = PRMPromise::pendingPromise();
    batchWithEventSelector(
        selector, batchExpiration,
        [promise](std::optional<std::int64_t> batchID,
                  std::optional<std::vector<std::shared_ptr<ZDTCOREvent>>> events) {
            // The completion form reports "nothing to send" as two empty values without an error.
            // Here that becomes a rejection, so a chain waiting for a batch does not go on without
            // one.
            if (batchID && events) {
                promise->fulfill(std::make_shared<ZDTCORUploadBatch>(*batchID, std::move(*events)));
            } else {
                promise->reject(genericError("There are no events for the selector."));
            }
        });
    return promise;
}

void ZDTCORFlatFileStorage::appWillBackground(ZDTCORApplicationProtocol& app) {
    // The block holds app by reference and runs later, so the application object must outlive the
    // work already on the queue.
    queue_->async([&app] {
        auto id = app.beginBackgroundTaskWithName("ZDTStorage", [] {});
        app.endBackgroundTask(id);
    });
}

void ZDTCORFlatFileStorage::appWillTerminate(ZDTCORApplicationProtocol&) {
    // An empty block on the serial queue returns only after the work ahead of it, so events
    // accepted before termination are on disk, or have been reported as failed, when this returns.
    queue_->sync([] {});
}
