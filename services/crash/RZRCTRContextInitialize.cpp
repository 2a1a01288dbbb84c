/*
 * Builds the crash context at start-up and writes the report's metadata file. Set-up sizes and
 * allocates one read-only and one writable region, publishes them in the global context, then
 * fills in paths and installs handlers from blocks running concurrently on the global queue. Once
 * all of these blocks have ended, the context is marked initialized and the read-only half is
 * sealed, in that order. The crash code proper is reached through installer callbacks, which have
 * to be registered before set-up starts. One mutex guards the installers, the queues and the
 * completion group that waiters use.
 */
#include "services/crash/RZRCTRContextInitialize.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRHost.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRProcess.h"
#include "services/crash/RZRCTRSDKLog.h"
#include "services/crash/RZRCTRUserLogging.h"
#include "services/crash/RZRCTRUtilities.h"

namespace {

constexpr const char* kSDKLogFile = "sdk.log";
constexpr const char* kPreviouslyCrashedFile = "previously-crashed";
constexpr const char* kBinaryImagesFile = "binary_images.ctrrecord";
constexpr const char* kSignalFile = "signal.ctrrecord";
constexpr const char* kMachExceptionFile = "mach_exception.ctrrecord";
constexpr const char* kExceptionFile = "exception.ctrrecord";
// Absent from reportFileNames because its path is built in a local string and not kept in the
// context.
constexpr const char* kMetadataFile = "metadata.ctrrecord";
// Limits how long the caller is held, not the set-up itself, which goes on after the wait gives
// up.
constexpr double kInitializationTimeoutSeconds = 5.0;

// Every report-directory file whose path the context keeps.
const std::vector<const char*>& reportFileNames() {
    // These names feed the size of the read-only region, so a new path kept in the context needs
    // its name added here. Built once, on first use.
    static const std::vector<const char*> names = [] {
        std::vector<const char*> all{kSDKLogFile, kBinaryImagesFile, kSignalFile,
                                     kMachExceptionFile, kExceptionFile};
        for (const char* name : RZRCTRUserLoggingFileNames()) all.push_back(name);
        return all;
    }();
    return names;
}

// Adds the terminator and rounds up to the alignment, which must be a power of two for the mask to
// work. With an alignment of 16, length 15 takes 16 bytes and length 16 takes 32.
std::size_t stringBytes(std::size_t length) {
    return (length + 1 + kRZRCTRAllocatorAlignment - 1) & ~(kRZRCTRAllocatorAlignment - 1);
}

// Subtracting 1 cancels the terminator that stringBytes adds, so a size already aligned is
// unchanged: 32 stays 32 at an alignment of 16.
std::size_t allocationBytes(std::size_t size) {
    return stringBytes(size - 1);
}

std::string joined(const std::string& directory, const char* name) {
    return (std::filesystem::path(directory) / name).string();
}

struct Queues {
    // Guards the pointers and the installers below, not the work that runs on the queues.
    std::mutex mutex;
    std::shared_ptr<DispatchQueue> logging;
    std::shared_ptr<DispatchQueue> binaryImages;
    std::shared_ptr<DispatchQueue> exception;
    std::shared_ptr<DispatchGroup> completion;
    RZRCTRContextInstallers installers;
};

Queues& queues() {
    // Never deleted, so blocks still running while the process exits find a live mutex.
    static auto* state = new Queues();
    return *state;
}

// What the initialisation blocks read; kept alive by the blocks themselves.
struct InitState {
    std::string reportPath;
    std::string rootPath;
    std::string sessionId;
    std::string documentsPath;
    // Its raw pointers lead into the strings above, so those must not change once it is filled,
    // and a copy of InitState would still point into the original.
    RZRCTRContextInitData data;
    // A snapshot: installers registered after set-up has begun do not change which handlers its
    // blocks install.
    RZRCTRContextInstallers installers;
};

void initializeLogging(const InitState& state) {
    RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    RZRCTRReadWriteContext* writable = _rzrctrContext.writable;
    // Logging shares the custom exception counter with the exception half of the writable context.
    // Configuration comes before the initialisation, which is given only the two contexts and none
    // of the settings.
    RZRCTRUserLoggingConfigure(&readonly->logging, &writable->logging,
                               &writable->exception.customExceptionCount, state.reportPath.c_str(),
                               state.data.errorsEnabled, state.data.maxCustomExceptions,
                               state.data.logBufferSize, state.data.maxCustomKeys);
    RZRCTRUserLoggingInit(&readonly->logging, &writable->logging);
}

}  // namespace

RZRCTRContextRegionSizes RZRCTRContextComputeRegionSizes(const std::string& reportPath,
                                                         const std::string& rootPath,
                                                         const std::string& documentsPath) {
    RZRCTRContextRegionSizes sizes;
    // Has to cover every allocation RZRCTRContextInitialize makes: the writable context and the
    // two handler stacks here, the read-only context and the path strings below. An allocation
    // added there needs its size added here.
    sizes.writable = allocationBytes(sizeof(RZRCTRReadWriteContext)) +
                     allocationBytes(kRZRCTRSignalStackSize) +
                     allocationBytes(kRZRCTRMachExceptionStackSize);
    sizes.readOnly = allocationBytes(sizeof(RZRCTRReadOnlyContext));
    for (const char* name : reportFileNames()) {
        sizes.readOnly += stringBytes(joined(reportPath, name).size());
    }
    // Counted apart from the other names because this file lies under the root path rather than
    // the report directory, and so outlives a single report.
    sizes.readOnly += stringBytes(joined(rootPath, kPreviouslyCrashedFile).size());
    sizes.readOnly += stringBytes(documentsPath.size());
    return sizes;
}

void RZRCTRContextSetInstallers(const RZRCTRContextInstallers& installers) {
    std::lock_guard lock(queues().mutex);
    queues().installers = installers;
}

// Null until set-up has run, as are the other two queues. The returned pointer keeps the queue
// alive even if a later set-up replaces it.
std::shared_ptr<DispatchQueue> RZRCTRContextLoggingQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().logging;
}

std::shared_ptr<DispatchQueue> RZRCTRContextBinaryImagesQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().binaryImages;
}

std::shared_ptr<DispatchQueue> RZRCTRContextExceptionQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().exception;
}

bool RZRCTRContextWaitUntilInitialized(sim::Duration timeout) {
    std::shared_ptr<DispatchGroup> completion;
    {
        std::lock_guard lock(queues().mutex);
        // Only the pointer is copied under the lock; waiting with the lock held would block the
        // queue getters for the whole timeout.
        completion = queues().completion;
    }
    // Set-up has not begun, so this answers at once instead of using up the timeout.
    if (!completion) return false;
    return completion->wait(timeout) == DispatchTimeoutResult::success;
}

// Returns false when memory runs out or there is no report, and true otherwise, even if the blocks
// are still running when the wait ends.
bool RZRCTRContextInitialize(const RZRCTRInternalReport* report,
                             const RZRCTRContextSettings& settings, const std::string& rootPath) {
    auto state = std::make_shared<InitState>();
    state->reportPath = report ? report->path() : std::string();
    state->rootPath = rootPath;
    state->sessionId = report ? report->identifier() : std::string();
    state->documentsPath = RZRCTRHostDocumentDirectory();
    state->data.customBundleId = nullptr;
    // Null, rather than an empty string, is what marks the absence of a report; it is tested after
    // the context has been published.
    state->data.reportPath = state->reportPath.empty() ? nullptr : state->reportPath.c_str();
    state->data.previouslyCrashedFileRootPath = state->rootPath.c_str();
    state->data.sessionId = state->sessionId.c_str();
    state->data.betaToken = "";
    state->data.errorsEnabled = settings.errorReportingEnabled;
    state->data.customExceptionsEnabled = settings.customExceptionsEnabled;
    state->data.maxCustomExceptions = settings.maxCustomExceptions;
    state->data.logBufferSize = settings.logBufferSize;
    state->data.maxCustomKeys = settings.maxCustomKeys;

    // Base set-up.
    const std::string prefix = RZRCTRApplicationGetSDKBundleID();
    auto completion = std::make_shared<DispatchGroup>();
    {
        // The queues are in place before any installer runs, so an installer that asks for its
        // queue gets one.
        std::lock_guard lock(queues().mutex);
        queues().logging = DispatchQueue::create(prefix + ".logging");
        queues().binaryImages = DispatchQueue::create(prefix + ".binary-images");
        queues().exception = DispatchQueue::create(prefix + ".exception");
        queues().completion = completion;
        state->installers = queues().installers;
    }
    const auto sizes =
        RZRCTRContextComputeRegionSizes(state->reportPath, state->rootPath, state->documentsPath);
    RZRCTRAllocator* allocator = RZRCTRAllocatorCreate(sizes.writable, sizes.readOnly);
    auto* readonly = static_cast<RZRCTRReadOnlyContext*>(RZRCTRAllocatorSafeAllocate(
        allocator, sizeof(RZRCTRReadOnlyContext), RZRCTRAllocationTypeReadOnly));
    void* machStack = RZRCTRAllocatorSafeAllocate(allocator, kRZRCTRMachExceptionStackSize,
                                                  RZRCTRAllocationTypeWriteable);
    void* signalStack = RZRCTRAllocatorSafeAllocate(allocator, kRZRCTRSignalStackSize,
                                                    RZRCTRAllocationTypeWriteable);
    auto* writable = static_cast<RZRCTRReadWriteContext*>(RZRCTRAllocatorSafeAllocate(
        allocator, sizeof(RZRCTRReadWriteContext), RZRCTRAllocationTypeWriteable));
    // Nothing has been published yet, so on failure the global context stays as it was.
    if (!readonly || !machStack || !signalStack || !writable) {
        RZRCTRErrorLog("Unable to allocate the crash context");
        return false;
    }
    // This is raw memory and no constructor runs, so zeroing gives the structs their starting
    // state: null paths, and image nodes whose baseAddress of 0 marks them free.
    std::memset(static_cast<void*>(readonly), 0, sizeof(RZRCTRReadOnlyContext));
    std::memset(machStack, 0, kRZRCTRMachExceptionStackSize);
    std::memset(signalStack, 0, kRZRCTRSignalStackSize);
    std::memset(static_cast<void*>(writable), 0, sizeof(RZRCTRReadWriteContext));
    readonly->machStack = machStack;
    readonly->signalStack = signalStack;
    // Zero would be a valid descriptor, so the closed state has to be set explicitly.
    writable->sdkLogFD = -1;
    writable->sdkLogLevel = RZRCTRSDKLogLevelDebug;
    writable->crashOccurred = false;
    readonly->initialized = false;
    readonly->process = ::getpid();
    _rzrctrContext.allocator = allocator;
    _rzrctrContext.writable = writable;
    // Stored last, because readers test this pointer first and then use the other two. From here
    // on a crash can be claimed, although initialized is still false.
    __atomic_store_n(&_rzrctrContext.readonly, readonly, __ATOMIC_SEQ_CST);

    if (!state->data.reportPath) {
        // The balanced pair leaves the group empty, so waiters are released. The context stays in
        // place with initialized unset.
        completion->enter();
        completion->leave();
        return false;
    }

    // Done before the group starts, since its blocks may write to the SDK log.
    readonly->sdkLogPath = RZRCTRDupString(joined(state->reportPath, kSDKLogFile).c_str());
    if (!RZRCTRUnlinkIfExists(readonly->sdkLogPath)) {
        RZRCTRErrorLog("Unable to write initialize SDK write paths %@", std::strerror(errno));
    }
    readonly->debuggerAttached = RZRCTRProcessDebuggerAttached();
    // Reserved before any handler is installed, so that a crash early in set-up already has
    // descriptors to spend.
    RZRCTRContextReserveDescriptors();

    DispatchGroup group;
    auto global = DispatchQueue::global();
    // The blocks run in no fixed order and without a lock, which works for the paths because each
    // block writes its own fields. They share ownership of state, since they may outlast this
    // call.
    group.async(global, [state] { RZRCTRHostInitialize(&_rzrctrContext.readonly->host); });
    group.async(global, [state] { initializeLogging(*state); });
    group.async(global, [state] {
        _rzrctrContext.readonly->binaryimage.path =
            RZRCTRDupString(joined(state->reportPath, kBinaryImagesFile).c_str());
        if (state->installers.binaryImages) state->installers.binaryImages();
    });
    group.async(global, [state] {
        _rzrctrContext.readonly->previouslyCrashedFileFullPath =
            RZRCTRDupString(joined(state->rootPath, kPreviouslyCrashedFile).c_str());
    });
    // With a debugger attached the three handler paths stay null and their installers are not
    // called; host data, logging, images and metadata are still set up.
    if (!readonly->debuggerAttached) {
        group.async(global, [state] {
            // The path is stored before the installer runs, because a handler may fire as soon as
            // it is installed. The two blocks after this keep the same order.
            _rzrctrContext.readonly->signal.path =
                RZRCTRDupString(joined(state->reportPath, kSignalFile).c_str());
            if (state->installers.signal) state->installers.signal();
        });
        group.async(global, [state] {
            _rzrctrContext.readonly->machException.path =
                RZRCTRDupString(joined(state->reportPath, kMachExceptionFile).c_str());
            if (state->installers.machException) state->installers.machException();
        });
        group.async(global, [state] {
            auto& exception = _rzrctrContext.readonly->exception;
            exception.path = RZRCTRDupString(joined(state->reportPath, kExceptionFile).c_str());
            // Switching custom exceptions off is expressed as a limit of 0: a configured maximum
            // of 8 is stored as 8 when enabled and as 0 when not.
            exception.maxCustomExceptions =
                state->data.customExceptionsEnabled ? state->data.maxCustomExceptions : 0;
            if (state->installers.exception) state->installers.exception();
        });
    } else {
        RZRCTRSDKLogWarn("Debugger present - not installing handlers");
    }
    group.async(global, [state] {
        if (!RZRCTRContextRecordMetadata(state->reportPath.c_str(), &state->data)) {
            RZRCTRSDKLogError("Unable to record context metadata");
        }
    });

    // Entered before the notification is registered and left only after sealing, so a waiter on
    // this group wakes when set-up has fully ended.
    completion->enter();
    group.notify(global, [completion] {
        // Must come before the sealing: this flag lies in the read-only half, where a plain store
        // would fault afterwards. A failed sealing is logged and set-up still counts as complete.
        __atomic_store_n(&_rzrctrContext.readonly->initialized, true, __ATOMIC_SEQ_CST);
        if (!RZRCTRAllocatorProtect(_rzrctrContext.allocator)) {
            RZRCTRSDKLogError("Error: Memory protection failed");
        }
        completion->leave();
    });
    // Waits for the blocks, not for the notification, so this call can return shortly before
    // initialized is set. Code that needs the flag uses RZRCTRContextWaitUntilInitialized.
    if (group.wait(sim::seconds(kInitializationTimeoutSeconds)) != DispatchTimeoutResult::success) {
        RZRCTRSDKLogError("Error: Delayed initialization");
    }
    return true;
}

// Returns true once the file has been opened and written through, even when the host or executable
// part failed; those failures are only logged.
bool RZRCTRContextRecordMetadata(const char* reportPath, const RZRCTRContextInitData* initData) {
    if (!reportPath || !initData) return false;
    const auto path = joined(reportPath, kMetadataFile);
    // A failed removal is not fatal, and the open below is still tried.
    if (!RZRCTRUnlinkIfExists(path.c_str())) {
        RZRCTRSDKLogError("Unable to unlink existing metadata file %s", std::strerror(errno));
    }
    RZRCTRFile file;
    if (!RZRCTRFileInitWithPath(&file, path.c_str(), false)) {
        RZRCTRSDKLogError("Unable to open metadata file %s", std::strerror(errno));
        return false;
    }

    // Kept in locals because the writes below take raw pointers into these strings.
    const auto generator = RZRCTRSDKGeneratorName();
    const auto version = RZRCTRSDKVersion();
    RZRCTRFileOpenSection(&file, "identity");
    RZRCTRFileOpenHash(&file);
    RZRCTRFileWriteStringEntry(&file, "generator", generator.c_str());
    RZRCTRFileWriteStringEntry(&file, "display_version", version.c_str());
    RZRCTRFileWriteStringEntry(&file, "build_version", version.c_str());
    RZRCTRFileWriteUInt64Entry(&file, "started_at", static_cast<std::uint64_t>(std::time(nullptr)));
    // Comes from the InitState of the running set-up, which the calling block keeps alive.
    RZRCTRFileWriteStringEntry(&file, "session_id", initData->sessionId);
    RZRCTRFileWriteStringEntry(&file, "install_id", "");
    RZRCTRFileWriteStringEntry(&file, "beta_token", initData->betaToken ? initData->betaToken : "");
    RZRCTRFileWriteBoolEntry(&file, "absolute_log_timestamps", true);
    RZRCTRFileCloseHash(&file);
    RZRCTRFileCloseSection(&file);

    if (!RZRCTRHostRecord(&file)) RZRCTRSDKLogError("Unable to write out host metadata");

    const auto bundleId = RZRCTRApplicationGetBundleIdentifier();
    const auto buildVersion = RZRCTRApplicationGetBundleVersion();
    const auto displayVersion = RZRCTRApplicationGetShortBundleVersion();
    const auto extensionId = RZRCTRApplicationExtensionPointIdentifier();
    RZRCTRFileOpenSection(&file, "application");
    RZRCTRFileOpenHash(&file);
    RZRCTRFileWriteStringEntry(&file, "bundle_id", bundleId.c_str());
    // Passed on as null when unset, like the absent versions below, whereas a null beta token is
    // written as an empty string.
    RZRCTRFileWriteStringEntry(&file, "custom_bundle_id", initData->customBundleId);
    RZRCTRFileWriteStringEntry(&file, "build_version",
                               buildVersion ? buildVersion->c_str() : nullptr);
    RZRCTRFileWriteStringEntry(&file, "display_version",
                               displayVersion ? displayVersion->c_str() : nullptr);
    RZRCTRFileWriteStringEntry(&file, "extension_id", extensionId ? extensionId->c_str() : nullptr);
    RZRCTRFileCloseHash(&file);
    RZRCTRFileCloseSection(&file);

    RZRCTRContextInstallers installers;
    {
        // Copied under the lock and called outside it: the mutex is not recursive, so an installer
        // asking for one of the queues would otherwise deadlock.
        std::lock_guard lock(queues().mutex);
        installers = queues().installers;
    }
    // An unregistered callback is treated like a failing one. Either way the sections already
    // written are kept and the file is closed normally.
    if (!installers.recordMainExecutable || !installers.recordMainExecutable(&file)) {
        RZRCTRSDKLogError("Unable to write out executable metadata");
    }
    RZRCTRFileClose(&file);
    return true;
}
