/*
 * Turns the platform's reachability callbacks for one host into a small status and reports changes
 * to a weakly held delegate. start() creates a handle, installs the callback and schedules it on
 * the main run loop; the callback passes the flags to reachabilityFlagsChanged(), which derives a
 * status, drops repeats, stores it and calls the delegate. handle_ doubles as the running flag, so
 * start() and stop() may be repeated. The platform calls go through a function table that can be
 * swapped while no handle exists.
 */
#include "services/util/ZVUReachabilityChecker.h"

#include "services/util/ZVULogger.h"

namespace {

const char* const kReachabilityService = "[ZVUReachability]";

// Pads the number to six digits behind the prefix, so 902001 gives I-REA902001.
std::string reachabilityCode(long long number) {
    return ZVUMessageCode("I-REA%06ld", number);
}

// info is the raw checker pointer that start() put into the context. The checker must therefore be
// stopped before it is gone, which its destructor does.
void reachabilityCallback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void* info) {
    static_cast<ZVUReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}

// Gives CFRelease, which takes an untyped reference, the exact signature the table's releaseFn
// needs.
void releaseReachability(SCNetworkReachabilityRef ref) {
    CFRelease(ref);
}

}  // namespace

std::string ZVUReachabilityStatusString(ZVUReachabilityStatus status) {
    switch (status) {
        case ZVUReachabilityStatus::Unknown:
            return "Reachability Unknown";
        case ZVUReachabilityStatus::NotReachable:
            return "Not reachable";
        case ZVUReachabilityStatus::ReachableViaWifi:
            return "Reachable via Wifi";
        case ZVUReachabilityStatus::ReachableViaCellular:
            return "Reachable via Cellular Data";
    }
    // Reached by a number outside the enumeration, such as 7 cast to the type.
    return ZVUFormat("Invalid reachability status %d", {static_cast<int>(status)});
}

const ZVUReachabilityApi* ZVUDefaultReachabilityApi() {
    // Static, so the pointer that checkers keep in api_ stays valid after this call.
    static const ZVUReachabilityApi api{
        &SCNetworkReachabilityCreateWithName, &SCNetworkReachabilitySetCallback,
        &SCNetworkReachabilityScheduleWithRunLoop, &SCNetworkReachabilityUnscheduleFromRunLoop,
        &releaseReachability};
    return &api;
}

std::shared_ptr<ZVUReachabilityChecker> ZVUReachabilityChecker::initWithReachabilityDelegate(
    const std::shared_ptr<NSObject>& delegate, const std::string& withHost) {
    if (withHost.empty()) {
        ZVULogError(kReachabilityService, false, reachabilityCode(902001),
                    "Invalid host specified");
        return nullptr;
    }
    auto checker = std::make_shared<ZVUReachabilityChecker>(withHost);
    checker->setReachabilityDelegate(delegate);
    return checker;
}

ZVUReachabilityChecker::~ZVUReachabilityChecker() {
    delegate_.reset();
    // Unschedules the callback, whose context still points at this object.
    stop();
}

bool ZVUReachabilityChecker::start() {
    // A second start() skips the set-up, logs again and returns true.
    if (!handle_) {
        handle_ = api_->createWithNameFn(kCFAllocatorDefault, host_.c_str());
        if (!handle_) return false;
        // The retain and release entries are null, so the context does not keep the checker alive.
        SCNetworkReachabilityContext context{0, this, nullptr, nullptr, nullptr};
        // The callback is installed before scheduling, and a failure there skips the scheduling.
        bool ok = api_->setCallbackFn(handle_, &reachabilityCallback, &context) &&
                  api_->scheduleWithRunLoopFn(handle_, CFRunLoopGetMain(), kCFRunLoopCommonModes);
        if (!ok) {
            api_->releaseFn(handle_);
            // Clearing the handle makes isActive() false again and lets a later start() try from
            // the beginning.
            handle_ = nullptr;
            ZVULogError(kReachabilityService, false, reachabilityCode(902002),
                        "Failed to start reachability handle");
            return false;
        }
    }
    ZVULogDebug(kReachabilityService, false, reachabilityCode(902003),
                "Monitoring the network status");
    return true;
}

void ZVUReachabilityChecker::stop() {
    if (!handle_) return;
    // Back to Unknown, so the first status after a restart counts as a change. A host that was
    // reachable before stop() and is reachable after start() is reported again.
    status_ = ZVUReachabilityStatus::Unknown;
    api_->unscheduleFromRunLoopFn(handle_, CFRunLoopGetMain(), kCFRunLoopCommonModes);
    api_->releaseFn(handle_);
    handle_ = nullptr;
}

void ZVUReachabilityChecker::setReachabilityApi(const ZVUReachabilityApi* api) {
    // A handle has to be unscheduled and released through the table that created it, so the table
    // stays fixed while one exists.
    if (handle_) {
        ZVULogError(kReachabilityService, false, reachabilityCode(902000),
                    "Cannot change reachability API while reachability is running. Call stop "
                    "first.");
        return;
    }
    // Null keeps the current table, so api_ is never null.
    if (api) api_ = api;
}

void ZVUReachabilityChecker::setReachabilityDelegate(const std::shared_ptr<NSObject>& delegate) {
    if (!delegate) {
        delegate_.reset();
        return;
    }
    auto conforming = std::dynamic_pointer_cast<ZVUReachabilityDelegate>(delegate);
    if (!conforming) {
        ZVULogError(kReachabilityService, false, ZVUMessageCode("I-NET%06ld", 902005),
                    "Reachability delegate doesn't conform to Reachability protocol.");
        // The delegate set earlier, if there is one, stays in place.
        return;
    }
    delegate_ = conforming;
}

ZVUReachabilityStatus ZVUReachabilityChecker::statusForFlags(
    SCNetworkReachabilityFlags flags) const {
    bool reachable = flags & kSCNetworkReachabilityFlagsReachable;
    bool connectionRequired = flags & kSCNetworkReachabilityFlagsConnectionRequired;
    bool automatic = flags & (kSCNetworkReachabilityFlagsConnectionOnTraffic |
                              kSCNetworkReachabilityFlagsConnectionOnDemand);
    bool intervention = flags & kSCNetworkReachabilityFlagsInterventionRequired;
    // A reachable host counts when no connection has to be made first, or when one comes up by
    // itself without the user. Reachable with ConnectionRequired and ConnectionOnDemand passes;
    // adding InterventionRequired to those makes it NotReachable. Without the Reachable flag the
    // others do not matter.
    if (reachable && (!connectionRequired || (automatic && !intervention))) {
        return ZVUReachabilityStatus::ReachableViaWifi;
    }
    return ZVUReachabilityStatus::NotReachable;
}

void ZVUReachabilityChecker::reachabilityFlagsChanged(SCNetworkReachabilityFlags flags) {
    ZVUReachabilityStatus status = statusForFlags(flags);
    // Flags can change while the derived status does not; such a call is neither logged nor
    // reported.
    if (status == status_) return;
    const char* word = status == ZVUReachabilityStatus::Unknown        ? "Unknown"
                       : status == ZVUReachabilityStatus::NotReachable ? "Disconnected"
                                                                       : "Connected";
    ZVULogDebug(kReachabilityService, false, reachabilityCode(902004),
                "Network status has changed. Code:%@, status:%@", static_cast<int>(status), word);
    // Stored before the delegate is called, so a delegate that asks reachabilityStatus() gets the
    // new value. The locked pointer keeps the delegate alive during the call.
    status_ = status;
    if (auto delegate = delegate_.lock()) delegate->reachability(*this, status_);
}
