/*
 * Gives the transport its application object, network state, state folder and keyed-archive
 * reading and writing. The application object reposts the platform's quit notice under the
 * transport's own name. Reachability keeps two flag words, one read at start and one from change
 * callbacks, and touches both only in blocks on its serial queue; the network type is worked out
 * from them. The archive functions share one atomic write helper and report failures through an
 * optional NSError.
 */
#include "services/transport/ZDTCORPlatform.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSBundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/reachability/SCNetworkReachability.h"
#include "services/transport/ZDTCORConsoleLogger.h"

namespace fs = std::filesystem;

namespace {
// The platform's own notice, posted by the application object on quitting.
constexpr const char* kPlatformWillTerminateNotification = "NSApplicationWillTerminateNotification";

NSError platformPosixError(int code, const std::string& path) {
    return NSError::withDescription("NSPOSIXErrorDomain", code, path + ": " + std::strerror(code));
}

// The error is set only on failure and never cleared on success, so a caller that reuses an
// NSError must go by the result instead.
bool writeAtomically(const Data& data, const std::string& path, NSError* error,
                     const std::string& within) {
    int code = 0;
    if (sim::FileSystem::writeFileAtomically(path, data, {within}, &code)) {
        ZDTCORLogDebug("Writing archive succeeded: %@", {path});
        return true;
    }
    ZDTCORLogDebug("Attempt to write archive failed: path:%@ error:%@",
                   {path, std::string(std::strerror(code))});
    if (error) *error = platformPosixError(code, path);
    return false;
}
}  // namespace

ZDTCORApplication::ZDTCORApplication() {
    NSNotificationCenter::defaultCenter()->addObserver(
        this,
        [](const NSNotification&) {
            ZDTCORLogDebug("ZDTCORPlatform is sending a notif that the app is terminating.");
            NSNotificationCenter::defaultCenter()->postNotificationName(
                kZDTCORApplicationWillTerminateNotification);
        },
        std::string(kPlatformWillTerminateNotification), nullptr);
}

ZDTCORApplication::~ZDTCORApplication() {
    NSNotificationCenter::defaultCenter()->removeObserver(this);
}

std::shared_ptr<ZDTCORApplication> ZDTCORApplication::sharedApplication() {
    static const auto* shared = new auto([] {
        ZDTCORLogDebug(
            "ZDT is initializing. Please note that if you quit the app via the debugger and not "
            "through a lifecycle event, event data will remain on disk but storage won't have a "
            "reference to them since the singleton wasn't saved to disk.");
        return std::make_shared<ZDTCORApplication>();
    }());
    return *shared;
}

bool ZDTCORApplication::isAppExtension() {
    const std::string path = NSBundle::mainBundle()->bundlePath();
    const std::string suffix = ".appex";
    // The length test must come first because size() is unsigned: for the five-character "a.app",
    // 5 - 6 would wrap and compare() would throw. A path ending in "Foo.appex" passes, one ending
    // in "Foo.appex/" does not.
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ZDTCORBackgroundIdentifier ZDTCORApplication::beginBackgroundTaskWithName(const std::string&,
                                                                          std::function<void()>) {
    // No background tasks here: the handler is never called.
    return ZDTCORBackgroundIdentifierInvalid;
}

void ZDTCORApplication::endBackgroundTask(ZDTCORBackgroundIdentifier identifier) {
    // beginBackgroundTaskWithName() hands out only the invalid identifier, so ending such a task
    // stops here without a log line.
    if (identifier == ZDTCORBackgroundIdentifierInvalid) return;
    ZDTCORLogDebug("Ending background task with ID:%ld was successful",
                   {static_cast<long long>(identifier)});
}

// Owns the one reference from the Create call. The null test is needed because CFRelease must not
// be given null.
struct ZDTCORReachability::Handle {
    SCNetworkReachabilityRef ref = nullptr;
    ~Handle() {
        if (ref) CFRelease(ref);
    }
};

namespace {
// A plain C callback that ignores its info pointer and finds the monitor through sharedInstance().
// The write is only queued, so the main run loop does not wait for it.
void reachabilityChanged(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void*) {
    ZDTCORLogDebug("Reachability changed, new flags: %d", {static_cast<unsigned>(flags)});
    ZDTCORReachability::sharedInstance()->setCallbackFlags(flags);
}
}  // namespace

ZDTCORReachability::ZDTCORReachability()
    : queue_(DispatchQueue::create("com.zevera.ZDTCORReachability")),
      handle_(std::make_unique<Handle>()) {
    // A null ref short-circuits both conditions below, so each warning is logged and the flags
    // simply stay 0.
    handle_->ref = SCNetworkReachabilityCreateWithName(kCFAllocatorDefault, "0.0.0.0");
    // Callbacks arrive on the main run loop, the only one the platform offers.
    if (!handle_->ref || !SCNetworkReachabilityScheduleWithRunLoop(handle_->ref, CFRunLoopGetMain(),
                                                                   kCFRunLoopCommonModes)) {
        ZDTCORLog(ZDTCORMCWReachabilityFailed, ZDTCORLoggingLevelWarnings,
                  "The reachability queue wasn't set.");
    }
    SCNetworkReachabilityContext context;
    if (!handle_->ref ||
        !SCNetworkReachabilitySetCallback(handle_->ref, reachabilityChanged, &context)) {
        ZDTCORLog(ZDTCORMCWReachabilityFailed, ZDTCORLoggingLevelWarnings,
                  "The reachability callback wasn't set.");
    }
    SCNetworkReachabilityRef ref = handle_->ref;
    // The first read runs on the queue so that construction does not wait for it. The block holds
    // a bare `this`, as no shared owner exists yet inside the constructor; the object must
    // therefore outlive the block, as the never-deleted shared instance does.
    queue_->async([this, ref] {
        SCNetworkReachabilityFlags flags = 0;
        if (!ref || !SCNetworkReachabilityGetFlags(ref, &flags)) {
            ZDTCORLogDebug("Determining reachability failed.");
            flags = 0;
        }
        flags_ = flags;
    });
}

// Defaulted here and not in the header because unique_ptr needs the complete Handle type to delete
// it.
ZDTCORReachability::~ZDTCORReachability() = default;

std::shared_ptr<ZDTCORReachability> ZDTCORReachability::sharedInstance() {
    static const auto* shared = new auto(std::make_shared<ZDTCORReachability>());
    return *shared;
}

std::uint32_t ZDTCORReachability::currentFlags() {
    auto self = sharedInstance();
    std::uint32_t flags = 0;
    // On the serial queue this waits behind the start-up read queued by the constructor, so even
    // the first caller gets its outcome and not the initial 0. Capturing the local by reference
    // works because sync() returns after the block has run.
    self->queue_->sync(
        [&] { flags = self->callbackFlags_ != 0 ? self->callbackFlags_ : self->flags_; });
    ZDTCORLogDebug("Initial reachability flags determined: %d", {static_cast<unsigned>(flags)});
    return flags;
}

void ZDTCORReachability::setCallbackFlags(std::uint32_t flags) {
    queue_->async([this, flags] {
        if (callbackFlags_ != flags) callbackFlags_ = flags;
    });
}

// Masks out the other bits, then requires the reachable bit alone. With reachable = 2 and
// connection-required = 4, flags 2 give true, while 6 (2 + 4) and 4 give false.
bool ZDTCORFlagsMeanReachable(std::uint32_t flags) {
    return (flags & (kSCNetworkReachabilityFlagsReachable |
                     kSCNetworkReachabilityFlagsConnectionRequired)) ==
           kSCNetworkReachabilityFlagsReachable;
}

bool ZDTCORFlagsMeanMobile(std::uint32_t) {
    return false;
}

// Looks at the reachable bit alone, so flags 6 give 1 here although ZDTCORFlagsMeanReachable()
// answers false for them.
std::int64_t ZDTCORCurrentNetworkType() {
    return (ZDTCORReachability::currentFlags() & kSCNetworkReachabilityFlagsReachable) ? 1 : 0;
}

std::int64_t ZDTCORCurrentMobileSubtype() {
    return 0;
}

NSURL ZDTCORStateDirectory() {
    // Follows the home, which tests change; the folder is made on every call.
    const std::string path = sim::cachesPath() + "/zevera-sdks-events";
    const bool made = sim::FileSystem::createDirectories(path, sim::lumbrelHome());
    ZDTCORAssert(made, "There was an error creating ZDT's path");
    return NSURL::fileURLWithPath(path);
}

std::optional<Data> ZDTCORArchiveObject(const Id& object, const std::string& path, NSError* error) {
    // A local error is used so that the failure can be logged even when the caller passed no error
    // pointer.
    NSError archiveError;
    auto data = NSKeyedArchiver::archivedDataWithRootObject(object, true, &archiveError);
    if (!data) {
        ZDTCORLogDebug("Encoding an object failed: %@", {archiveError.localizedDescription()});
        if (error) *error = archiveError;
        return std::nullopt;
    }
    // The helper's bool is not passed on, so a caller that gives a path and no error pointer
    // cannot tell a failed write from a good one.
    if (!path.empty()) writeAtomically(*data, path, error, {});
    return data;
}

Id ZDTCORUnarchiveObject(const std::string& className, const std::string& path,
                         const std::optional<Data>& data, NSError* error) {
    // Given data wins and the path is then not read; data that is present but empty still counts
    // as given.
    std::optional<Data> bytes = data;
    if (!bytes) {
        int code = 0;
        bytes = sim::FileSystem::readFile(path, {sim::FileSystem::kLargestReadLimit}, &code);
        if (!bytes) {
            if (error) *error = platformPosixError(code, path);
            return nullptr;
        }
    }
    return NSKeyedUnarchiver::unarchivedObjectOfClass(className, *bytes, error);
}

bool ZDTCORWriteArchiveData(const Data& data, const std::string& path, NSError* error,
                            const std::string& within) {
    // This refusal leaves the error untouched, so callers must check the result and not just the
    // error.
    if (path.empty()) return false;
    return writeAtomically(data, path, error, within);
}
