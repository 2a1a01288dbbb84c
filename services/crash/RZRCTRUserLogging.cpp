/*
 * Turns key-value pairs, log lines and errors into record sections and appends them to files in
 * the report directory. Configure sets the paths and limits and Init then sets the active paths
 * and counts; both must come before recording. The record functions check the context, prepare
 * text, time or backtrace on the calling thread, then run the file write on the logging queue and
 * wait for it. Upkeep follows as a separate queued block: key-value storages get compacted, A/B
 * storages switch files. Counters and active paths live in the writable context, and the path lock
 * guards only the active path pointers.
 */
#include "services/crash/RZRCTRUserLogging.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRSDKLog.h"
#include "services/crash/RZRCTRUtilities.h"

namespace {

// Allocated once and not destroyed, so a thread that still logs while the process runs its static
// destructors can lock it.
std::mutex& pathLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// The joined path is a temporary that dies with this statement, so the storages hold the copy that
// RZRCTRDupString returns.
const char* dupJoined(const char* directory, const char* name) {
    return RZRCTRDupString((std::filesystem::path(directory) / name).string().c_str());
}

// A child forked after set-up writes nothing into its parent's report,
// unless it took the report over.
bool recordsInThisProcess() {
    // The order matters: the process check is asked only once the context is known to be
    // initialized.
    return RZRCTRContextIsInitialized() && RZRCTRContextIsOwnProcess();
}

bool validStorage(const RZRCTRUserLoggingKVStorage* storage) {
    return storage && storage->incrementalPath && storage->compactedPath;
}

// Returns only after the block has run, so callers may capture their locals by reference. Without
// a queue the block runs in place on the calling thread.
void runOnLoggingQueue(const std::function<void()>& block) {
    auto queue = RZRCTRContextLoggingQueue();
    if (queue) {
        queue->sync(block);
    } else {
        block();
    }
}

// The block may run after the caller has returned, so it must capture values, or pointers to
// storage that outlives the call. Without a queue it runs in place, before this function returns.
void asyncOnLoggingQueue(std::function<void()> block) {
    auto queue = RZRCTRContextLoggingQueue();
    if (queue) {
        queue->async(std::move(block));
    } else {
        block();
    }
}

// Writes one kv section holding a key and a value. A value that is null or has no string form is
// written as a null entry, so other types must be turned into text beforehand if they are to be
// kept. Pass hexEncode as false only for text that is already hex.
void writeKVValue(RZRCTRFile* file, const std::string& key, const Value& value, bool hexEncode) {
    RZRCTRFileOpenSection(file, "kv");
    RZRCTRFileOpenHash(file);
    const auto text = value.asString();
    if (hexEncode) {
        RZRCTRFileWriteHexStringEntryWithLength(file, "key", key.data(), key.size());
        if (value.isNull() || !text) {
            RZRCTRFileWriteNullEntry(file, "value");
        } else {
            RZRCTRFileWriteHexStringEntryWithLength(file, "value", text->data(), text->size());
        }
    } else {
        RZRCTRFileWriteStringEntryWithLength(file, "key", key.data(), key.size());
        if (value.isNull() || !text) {
            RZRCTRFileWriteNullEntry(file, "value");
        } else {
            RZRCTRFileWriteStringEntryWithLength(file, "value", text->data(), text->size());
        }
    }
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}

// Gives nullopt when the value has no string form or the hex does not decode; the merge drops such
// an entry.
std::optional<std::string> decodedIfAsked(const Value& value, bool decodeHex) {
    auto text = value.asString();
    if (!text || !decodeHex) return text;
    return RZRCTRFileHexDecodeString(text->c_str());
}

// Cuts at most `limit` bytes without splitting a character.
std::string truncatedUTF8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut
    // falls inside a character and moves back to its lead byte. For the bytes 61 C3 A9 and a limit
    // of 2, cut goes from 2 (A9) to 1 (C3), and only 61 is kept.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Writes an array of two-element arrays, each a hex name and a hex text, under the given key.
// Values that are not strings are written as their description.
void writePairs(RZRCTRFile* file, const char* key, const Dictionary& entries) {
    RZRCTRFileWriteKey(file, key);
    RZRCTRFileOpenArray(file);
    for (const auto& [name, value] : entries) {
        const auto description = value.isString() ? *value.asString() : value.description();
        RZRCTRFileOpenArray(file);
        RZRCTRFileAppendHexString(file, name.c_str());
        RZRCTRFileAppendHexString(file, description.c_str());
        RZRCTRFileCloseArray(file);
    }
    RZRCTRFileCloseArray(file);
}

}  // namespace

const std::vector<const char*>& RZRCTRUserLoggingFileNames() {
    // Configure picks these names by position, two per storage, so an entry moved here sends a
    // storage to a different file unless the indexes there change too.
    static const std::vector<const char*> names{"user_incremental_kv.ctrrecord",
                                                "user_compacted_kv.ctrrecord",
                                                "internal_incremental_kv.ctrrecord",
                                                "internal_compacted_kv.ctrrecord",
                                                "log_a.ctrrecord",
                                                "log_b.ctrrecord",
                                                "errors_a.ctrrecord",
                                                "errors_b.ctrrecord",
                                                "custom_exception_a.ctrrecord",
                                                "custom_exception_b.ctrrecord"};
    return names;
}

void RZRCTRUserLoggingConfigure(RZRCTRUserLoggingReadOnlyContext* context,
                                RZRCTRUserLoggingWritableContext* state,
                                std::uint32_t* customExceptionCount, const char* reportPath,
                                bool errorsEnabled, std::uint32_t maxCustomExceptions,
                                std::uint32_t logBufferSize, std::uint32_t maxCustomKeys) {
    if (!context || !state || !reportPath) return;
    const auto& names = RZRCTRUserLoggingFileNames();
    // A key-value pair of names is incremental first, compacted second.
    context->userKVStorage = {dupJoined(reportPath, names[0]), dupJoined(reportPath, names[1]),
                              kRZRCTRMaxIncrementalKVCount, maxCustomKeys};
    context->internalKVStorage = {dupJoined(reportPath, names[2]), dupJoined(reportPath, names[3]),
                                  kRZRCTRMaxIncrementalKVCount, kRZRCTRMaxInternalKeys};
    // Limited by bytes: maxEntries is unused and there is no entry counter. A logBufferSize of 0
    // makes the write function return early, which turns log lines off.
    context->logStorage = {dupJoined(reportPath, names[4]),
                           dupJoined(reportPath, names[5]),
                           logBufferSize,
                           0,
                           true,
                           nullptr};
    // Limited by entries, counted in errorsCount. With errors disabled the limit becomes 0, and
    // the write function then returns before it opens a file.
    context->errorStorage = {dupJoined(reportPath, names[6]),
                             dupJoined(reportPath, names[7]),
                             0,
                             errorsEnabled ? maxCustomExceptions : 0,
                             false,
                             &state->errorsCount};
    // The counter for this storage belongs to the caller and must stay valid as long as the
    // storage is in use, since writes and file switches go through the pointer.
    context->customExceptionStorage = {dupJoined(reportPath, names[8]),
                                       dupJoined(reportPath, names[9]),
                                       0,
                                       maxCustomExceptions,
                                       false,
                                       customExceptionCount};
}

// Must follow Configure, because it takes the A paths from the storages filled there. The active
// path has to be the very same pointer as aPath, since the file switch compares addresses and not
// text.
void RZRCTRUserLoggingInit(RZRCTRUserLoggingReadOnlyContext* context,
                           RZRCTRUserLoggingWritableContext* state) {
    if (!context || !state) return;
    {
        std::lock_guard lock(pathLock());
        state->activeLogPath = context->logStorage.aPath;
        state->activeErrorPath = context->errorStorage.aPath;
        state->activeCustomExceptionPath = context->customExceptionStorage.aPath;
    }
    state->userKVCount = 0;
    state->internalKVCount = 0;
    state->errorsCount = 0;
    context->userKVStorage.maxIncrementalCount = kRZRCTRMaxIncrementalKVCount;
    context->internalKVStorage.maxIncrementalCount = kRZRCTRMaxIncrementalKVCount;
}

// Hands out the pointer itself, not a copy of the text, so the string must live on after the lock
// is released. The lock only keeps the read from overlapping a file switch.
const char* RZRCTRUserLoggingActivePath(const char* const* activePath) {
    if (!activePath) return nullptr;
    std::lock_guard lock(pathLock());
    return *activePath;
}

void RZRCTRUserLoggingRecordUserKeyValue(const std::optional<std::string>& key,
                                         const std::optional<Value>& value) {
    // Checked here because the next lines reach through the context's pointers. The check for a
    // forked child follows in RZRCTRUserLoggingRecordKeysAndValues.
    if (!RZRCTRContextIsInitialized()) return;
    RZRCTRUserLoggingRecordKeyValue(key, value, &_rzrctrContext.readonly->logging.userKVStorage,
                                    &_rzrctrContext.writable->logging.userKVCount);
}

void RZRCTRUserLoggingRecordUserKeysAndValues(const Dictionary* keysAndValues) {
    if (!RZRCTRContextIsInitialized()) return;
    RZRCTRUserLoggingRecordKeysAndValues(keysAndValues,
                                         &_rzrctrContext.readonly->logging.userKVStorage,
                                         &_rzrctrContext.writable->logging.userKVCount);
}

void RZRCTRUserLoggingRecordInternalKeyValue(const std::optional<std::string>& key,
                                             const std::optional<Value>& value) {
    if (!recordsInThisProcess()) return;
    RZRCTRUserLoggingRecordKeyValue(key, value, &_rzrctrContext.readonly->logging.internalKVStorage,
                                    &_rzrctrContext.writable->logging.internalKVCount);
}

// Bypasses the logging queue, the conversion to text and the counter. Nothing here keeps it apart
// from a queued write or compaction of the same file, the value should be a string or null, and
// the key does not bring compaction closer.
void RZRCTRUserLoggingWriteInternalKeyValue(const std::string& key, const Value& value) {
    if (!recordsInThisProcess()) return;
    const auto& storage = _rzrctrContext.readonly->logging.internalKVStorage;
    RZRCTRFile file;
    if (!RZRCTRFileInitWithPath(&file, storage.incrementalPath, true)) {
        RZRCTRSDKLogError("Unable to open k-v file");
        return;
    }
    RZRCTRUserLoggingWriteKVEntriesToFile(Dictionary{{key, value}}, true, &file);
    RZRCTRFileClose(&file);
}

void RZRCTRUserLoggingRecordKeyValue(const std::optional<std::string>& key,
                                     const std::optional<Value>& value,
                                     const RZRCTRUserLoggingKVStorage* storage,
                                     std::uint32_t* counter) {
    if (!key) {
        RZRCTRSDKLogError("User provided bad key");
        return;
    }
    const Dictionary single{{*key, value.value_or(Value())}};
    RZRCTRUserLoggingRecordKeysAndValues(&single, storage, counter);
}

void RZRCTRUserLoggingRecordKeysAndValues(const Dictionary* keysAndValues,
                                          const RZRCTRUserLoggingKVStorage* storage,
                                          std::uint32_t* counter) {
    if (!recordsInThisProcess()) return;
    if (!keysAndValues) {
        RZRCTRSDKLogError("User provided bad key/value dictionary");
        return;
    }
    if (keysAndValues->empty()) {
        RZRCTRSDKLogError("User provided empty key/value dictionary");
        return;
    }
    // Values are turned into text on the calling thread, before the queue is involved, because
    // writeKVValue writes null for a value without a string form.
    Dictionary sanitized;
    for (const auto& [key, value] : *keysAndValues) {
        sanitized.set(key, Value(value.isString() ? *value.asString() : value.description()));
    }
    // Capturing by reference works because this call waits for the block; sanitized would be gone
    // if the block ran later.
    runOnLoggingQueue([&] { RZRCTRUserLoggingWriteKeysAndValues(sanitized, storage, counter); });
}

// Appends the pairs to the incremental file and counts them. Meant to run on the logging queue,
// where compaction of the same file is queued too.
void RZRCTRUserLoggingWriteKeysAndValues(const Dictionary& keysAndValues,
                                         const RZRCTRUserLoggingKVStorage* storage,
                                         std::uint32_t* counter) {
    if (!validStorage(storage) || !counter) {
        RZRCTRSDKLogError("Bad parameters");
        return;
    }
    RZRCTRFile file;
    if (!RZRCTRFileInitWithPath(&file, storage->incrementalPath, true)) {
        RZRCTRSDKLogError("Unable to open k-v file");
        return;
    }
    RZRCTRUserLoggingWriteKVEntriesToFile(keysAndValues, true, &file);
    RZRCTRFileClose(&file);
    *counter += static_cast<std::uint32_t>(keysAndValues.size());
    // The counter grows by pairs, not by calls: at 60, a batch of 5 makes it 65, which passes the
    // limit of 64 and queues a compaction.
    if (*counter >= storage->maxIncrementalCount) {
        // storage and counter are captured as pointers and must outlive the queued block. The
        // count returns to 0 even when compaction gives up; the incremental file then keeps its
        // entries, and the next attempt comes after another 64 pairs.
        asyncOnLoggingQueue([storage, counter] {
            RZRCTRUserLoggingCompactKVEntries(storage);
            *counter = 0;
        });
    }
}

void RZRCTRUserLoggingWriteKVEntriesToFile(const Dictionary& keysAndValues, bool hexEncode,
                                           RZRCTRFile* file) {
    for (const auto& [key, value] : keysAndValues) writeKVValue(file, key, value, hexEncode);
}

std::optional<Array> RZRCTRUserLoggingStoredKeyValues(const char* path) {
    if (!RZRCTRContextIsInitialized()) return std::nullopt;
    // Unwraps each line of the form {"kv": {...}} to the inner dictionary and gives nullopt for a
    // line that has none.
    return RZRCTRFileReadSections(path, true, [](const Value& line) -> std::optional<Value> {
        const Value* kv = line.asDictionary() ? line.asDictionary()->find("kv") : nullptr;
        if (!kv || !kv->isDictionary()) return std::nullopt;
        return *kv;
    });
}

// Later entries win, so the compacted file has to be applied before the incremental one. Compacted
// a=1, b=2 followed by incremental a=3, b=null gives just a=3. A file that yields nothing counts
// as empty, so a store that was never compacted still works.
std::optional<Dictionary> RZRCTRUserLoggingGetCompactedKVEntries(
    const RZRCTRUserLoggingKVStorage* storage, bool decodeHex) {
    if (!validStorage(storage)) {
        RZRCTRSDKLogError("storage invalid");
        return std::nullopt;
    }
    Dictionary entries;
    for (const auto& entry :
         RZRCTRUserLoggingStoredKeyValues(storage->compactedPath).value_or(Array{})) {
        const auto key = decodedIfAsked(entry["key"], decodeHex);
        const Value& raw = entry["value"];
        const auto value =
            raw.isNull() ? std::optional<std::string>() : decodedIfAsked(raw, decodeHex);
        // A null value is valid, but a missing key, or a value that is neither null nor decodable
        // text, drops this entry alone and the rest are still merged.
        if (!key || (!raw.isNull() && !value)) {
            RZRCTRSDKLogWarn("compacted key/value contains a nil and must be dropped");
            continue;
        }
        entries.set(*key, raw.isNull() ? Value() : Value(*value));
    }
    for (const auto& entry :
         RZRCTRUserLoggingStoredKeyValues(storage->incrementalPath).value_or(Array{})) {
        const auto key = decodedIfAsked(entry["key"], decodeHex);
        const Value& raw = entry["value"];
        const auto value =
            raw.isNull() ? std::optional<std::string>() : decodedIfAsked(raw, decodeHex);
        if (!key || (!raw.isNull() && !value)) {
            RZRCTRSDKLogWarn("incremental key/value contains a nil and must be dropped");
            continue;
        }
        // In the incremental file null means removal, whereas a null in the compacted file is kept
        // as a null value.
        if (raw.isNull()) {
            entries.remove(*key);
        } else {
            entries.set(*key, Value(*value));
        }
    }
    return entries;
}

void RZRCTRUserLoggingCompactKVEntries(const RZRCTRUserLoggingKVStorage* storage) {
    if (!validStorage(storage)) {
        RZRCTRSDKLogError("Error: storage invalid");
        return;
    }
    // Read without decoding, so keys and values stay in hex and can be written back unchanged
    // below.
    auto entries = RZRCTRUserLoggingGetCompactedKVEntries(storage, false).value_or(Dictionary{});
    // Only the keys iterated first are kept: with 70 merged keys and a maxCount of 64, the last 6
    // are left out.
    if (entries.size() > storage->maxCount) {
        RZRCTRSDKLogInfo("Truncating %d keys from KV set, which is above max %d",
                         static_cast<int>(entries.size() - storage->maxCount),
                         static_cast<int>(storage->maxCount));
        Dictionary kept;
        for (const auto& [key, value] : entries) {
            if (kept.size() == storage->maxCount) break;
            kept.set(key, value);
        }
        entries = std::move(kept);
    }

    // The merged set goes beside the compacted file first: until the rename
    // the old compacted file and the incremental file still hold every key.
    const std::string temporary = std::string(storage->compactedPath) + ".tmp";
    RZRCTRFile file;
    if (!RZRCTRFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
        RZRCTRSDKLogError("Error: Unable to open compacted k-v file");
        return;
    }
    // The text is still hex from the files, so encoding is off. Encoding again would turn a stored
    // key 6162 into 36313632, and a single decode would no longer give back the key.
    RZRCTRUserLoggingWriteKVEntriesToFile(entries, false, &file);
    // fsync covers only bytes already handed to the descriptor, so the flush has to come first,
    // and both need the file still open.
    RZRCTRFileFlush(&file);
    const bool written = !file.lineBroken && ::fsync(file.fd) == 0;
    // The close stands first in the condition so that the descriptor is released even when the
    // write has already failed.
    if (!RZRCTRFileClose(&file) || !written) {
        RZRCTRSDKLogError("Error: Unable to write compacted k-v file");
        RZRCTRUnlinkIfExists(temporary.c_str());
        return;
    }
    // The temporary file is in the same directory, so the rename replaces the compacted file in
    // one step and a reader finds either the old set or the new one.
    if (std::rename(temporary.c_str(), storage->compactedPath) != 0) {
        RZRCTRSDKLogError("Error: Unable to replace compacted KV store %s", std::strerror(errno));
        RZRCTRUnlinkIfExists(temporary.c_str());
        return;
    }
    // Must come after the rename, as until then this file may hold the only copy of recent keys.
    // If it stays behind, the next merge applies the same entries again and they end with the same
    // values.
    if (::unlink(storage->incrementalPath) != 0) {
        RZRCTRSDKLogError("Error: Unable to remove incremental KV store after compaction %s",
                          std::strerror(errno));
    }
}

void RZRCTRLog(const std::string& format, const std::vector<ZVUFormatArg>& args) {
    // Without arguments the format is taken literally, so a message that contains a percent sign
    // is not parsed.
    const std::string message = args.empty() ? format : ZVUFormat(format, args);
    if (!RZRCTRContextIsInitialized()) {
        RZRCTRLogToStorage(nullptr, nullptr, message);
        return;
    }
    RZRCTRLogToStorage(&_rzrctrContext.readonly->logging.logStorage,
                       &_rzrctrContext.writable->logging.activeLogPath, message);
}

void RZRCTRLogToStorage(const RZRCTRUserLoggingABStorage* storage, const char** activePath,
                        const std::optional<std::string>& message) {
    if (!message) return;
    // Must precede the storage check: RZRCTRLog passes a null storage before set-up, and this
    // branch is what reports the lost message.
    if (!RZRCTRContextIsInitialized()) {
        RZRCTRWarningLog(
            "WARNING: RZRCTRLog has been used before (or concurrently with) Crashtrace "
            "initialization and cannot be recorded. The message was: \n%@",
            *message);
        return;
    }
    if (!storage || !RZRCTRContextIsOwnProcess()) return;
    std::string text = *message;
    // The limit is applied to the raw text, while the file holds two hex digits for each byte. A
    // message of exactly maxSize bytes therefore takes more than twice maxSize on disk, and the
    // file switch follows that write.
    if (text.size() > storage->maxSize) {
        RZRCTRWarningLog(
            "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. "
            "Truncating to %d bytes.\n",
            static_cast<long long>(text.size()), storage->maxSize, storage->maxSize);
        text = truncatedUTF8(text, storage->maxSize);
    }
    // Taken before the queue is entered, so time spent waiting there does not shift the stamp. Log
    // lines use milliseconds; error records use whole seconds.
    const auto milliseconds = static_cast<std::uint64_t>(sim::wallClockSeconds() * 1000.0);
    RZRCTRUserLoggingWriteAndCheckABFiles(storage, activePath, [&](RZRCTRFile* file) {
        RZRCTRFileOpenSection(file, "log");
        RZRCTRFileOpenHash(file);
        RZRCTRFileWriteHexStringEntryWithLength(file, "msg", text.data(), text.size());
        RZRCTRFileWriteUInt64Entry(file, "time", milliseconds);
        RZRCTRFileCloseHash(file);
        RZRCTRFileCloseSection(file);
    });
}

void RZRCTRUserLoggingRecordError(const NSError* error, const Dictionary* additionalInfo) {
    if (!error || !recordsInThisProcess()) return;
    void* frames[128];
    // Captured before the block is handed over, because the queue may run it on another thread
    // whose stack says nothing about the caller. At most 128 frames are recorded.
    const int count = ::backtrace(frames, 128);
    const auto seconds = static_cast<std::uint64_t>(sim::wallClockSeconds());
    RZRCTRUserLoggingWriteAndCheckABFiles(
        &_rzrctrContext.readonly->logging.errorStorage,
        &_rzrctrContext.writable->logging.activeErrorPath, [&](RZRCTRFile* file) {
            RZRCTRFileOpenSection(file, "error");
            RZRCTRFileOpenHash(file);
            RZRCTRFileWriteHexStringEntryWithLength(file, "domain", error->domain.data(),
                                                    error->domain.size());
            RZRCTRFileWriteInt64Entry(file, "code", error->code);
            RZRCTRFileWriteUInt64Entry(file, "time", seconds);
            RZRCTRFileWriteKey(file, "stacktrace");
            RZRCTRFileOpenArray(file);
            for (int i = 0; i < count; ++i) {
                RZRCTRFileAppendUInt64(file, reinterpret_cast<std::uintptr_t>(frames[i]));
            }
            RZRCTRFileCloseArray(file);
            if (!error->userInfo.empty()) writePairs(file, "info", error->userInfo);
            if (additionalInfo && !additionalInfo->empty()) {
                writePairs(file, "extra_info", *additionalInfo);
            }
            RZRCTRFileCloseHash(file);
            RZRCTRFileCloseSection(file);
        });
}

// Runs the block against the active file, then queues the limit check. The storage and activePath
// pointers must outlive the call, since the queued check uses them later.
void RZRCTRUserLoggingWriteAndCheckABFiles(const RZRCTRUserLoggingABStorage* storage,
                                           const char** activePath,
                                           const std::function<void(RZRCTRFile*)>& block) {
    if (!storage || !activePath || !block) return;
    if (!RZRCTRUserLoggingActivePath(activePath)) return;
    // A limit of 0 turns the storage off; only the limit that applies to this kind of storage is
    // looked at.
    if (storage->restrictBySize ? storage->maxSize == 0 : storage->maxEntries == 0) return;
    runOnLoggingQueue([&] {
        // Read again on the queue: a rotation queued before this write may
        // have switched files since.
        const char* path = RZRCTRUserLoggingActivePath(activePath);
        RZRCTRFile file;
        if (!path || !RZRCTRFileInitWithPath(&file, path, true)) {
            RZRCTRSDKLogError("Unable to open log file");
            return;
        }
        block(&file);
        std::int64_t size = 0;
        // The file is closed before the check is queued, so this write no longer has it open when
        // files are switched. The size reported here is what a byte limit is compared with.
        RZRCTRFileCloseWithOffset(&file, &size);
        if (!storage->restrictBySize && storage->entryCount) ++*storage->entryCount;
        // size is copied because the local is gone by the time the queued check runs.
        asyncOnLoggingQueue([storage, activePath, size] {
            RZRCTRUserLoggingCheckAndSwapABFiles(storage, activePath, size);
        });
    });
}

// Switches files once the limit is reached. An entry limit of 8 switches after the eighth entry,
// while a byte limit of 65536 leaves a file of exactly 65536 bytes active and switches at 65537.
void RZRCTRUserLoggingCheckAndSwapABFiles(const RZRCTRUserLoggingABStorage* storage,
                                          const char** activePath, std::int64_t fileSize) {
    if (!storage || !activePath) return;
    if (!storage->restrictBySize) {
        if (!storage->entryCount) {
            RZRCTRSDKLogError(
                "Error: storage has invalid pointer, but is restricted by entry count");
            return;
        }
        if (*storage->entryCount < storage->maxEntries) return;
        *storage->entryCount = 0;
    } else if (fileSize <= static_cast<std::int64_t>(storage->maxSize)) {
        return;
    }
    const char* current = RZRCTRUserLoggingActivePath(activePath);
    // Compares pointers, not text, which works because the active path is set only from aPath and
    // bPath.
    const char* other = current == storage->aPath ? storage->bPath : storage->aPath;
    // The other file holds the older records; removing it lets the next write start a new file,
    // while the one just filled stays as the recent history.
    if (other && other[0] != '\0') RZRCTRUnlinkIfExists(other);
    // Taken only now because RZRCTRUserLoggingActivePath locks the same non-recursive mutex, and
    // holding it across that call would deadlock. It also keeps the file removal outside the lock.
    std::lock_guard lock(pathLock());
    *activePath = other;
}
