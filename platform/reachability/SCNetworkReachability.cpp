/*
 * Tells whether a host looks reachable, judged from loopback names and the local routing tables,
 * and calls clients back on the main queue when the answer changes. A ref is the plain address of
 * a Handle owned by a process-wide registry, and the public calls look it up there before using
 * it. Kernel route changes and flags set by tests both go through notifyAll and deliver, which
 * queues the callback. One mutex guards the registry and the changing fields of its handles; it is
 * released before a client's callback runs.
 */
#include "platform/reachability/SCNetworkReachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"

// Empty: the main run loop only needs an address that callers can pass back for comparison.
struct __CFRunLoop {};

namespace {

// One client's target. The host is set before the handle is registered and then stays as it is, so
// it is read without the lock; the other fields need the registry mutex.
struct Handle {
    std::string host;
    SCNetworkReachabilityCallBack callback = nullptr;
    SCNetworkReachabilityContext context;
    bool scheduled = false;
    // A shared_ptr copy in notifyAll or deliver can outlive CFRelease, and this flag tells it to
    // stay silent.
    bool released = false;
    std::optional<SCNetworkReachabilityFlags> lastReported;
};

struct Registry {
    std::mutex mutex;
    std::set<std::shared_ptr<Handle>> handles;
    // When set, takes the place of the system's answer for every host.
    std::optional<SCNetworkReachabilityFlags> injected;
    bool watching = false;
};

Registry& registry() {
    // Never destroyed, since the detached watcher thread may still use it while the process exits.
    static auto* r = new Registry();
    return *r;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
           host.rfind("127.", 0) == 0;
}

// A default route through an interface that is up (and not loopback).
bool hasDefaultRoute() {
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        // The column is hexadecimal without a prefix: "0003" reads as 3, whose lowest bit says
        // that the route is up.
        fields >> iface >> destination >> gateway >> std::hex >> flags;
        if (destination == "00000000" && (flags & 0x1) && iface != "lo") return true;
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags,
            iface;
        fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >>
            use >> flags >> iface;
        // The IPv6 table writes addresses as 32 hex digits, so a default route has 32 zeros and
        // prefix length 00.
        if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" &&
            (std::stoul(flags, nullptr, 16) & 0x1)) {
            return true;
        }
    }
    return false;
}

SCNetworkReachabilityFlags flagsFor(const std::string& host) {
    {
        std::lock_guard lock(registry().mutex);
        if (registry().injected) return *registry().injected;
    }
    return sim::systemReachabilityFlags(host);
}

void deliver(const std::shared_ptr<Handle>& handle, bool onlyOnChange) {
    // Computed before the lock is taken, since flagsFor locks the same mutex and would deadlock
    // under it.
    SCNetworkReachabilityFlags flags = flagsFor(handle->host);
    std::weak_ptr<Handle> weak = handle;
    {
        std::lock_guard lock(registry().mutex);
        if (!handle->scheduled || handle->released) return;
        // Many kernel messages leave the answer as it was. If Reachable was reported last and is
        // found again, nothing is queued; scheduling passes false to report the state regardless.
        if (onlyOnChange && handle->lastReported == flags) return;
        handle->lastReported = flags;
    }
    DispatchQueue::main()->async([weak, flags] {
        auto h = weak.lock();
        if (!h) return;
        SCNetworkReachabilityCallBack callback;
        void* info;
        {
            std::lock_guard lock(registry().mutex);
            // Checked again because the handle may have been unscheduled or released, or its
            // callback cleared, between queueing and running.
            if (!h->scheduled || h->released || !h->callback) return;
            callback = h->callback;
            info = h->context.info;
        }
        // No lock is held here, so the callback may use this API, even to release its own ref; h
        // keeps the handle alive until the call is over.
        callback(reinterpret_cast<SCNetworkReachabilityRef>(h.get()), flags, info);
    });
}

void notifyAll() {
    std::vector<std::shared_ptr<Handle>> handles;
    {
        std::lock_guard lock(registry().mutex);
        // Copied because deliver takes the mutex itself; the copies also keep handles valid that
        // are released meanwhile.
        handles.assign(registry().handles.begin(), registry().handles.end());
    }
    for (auto& h : handles) deliver(h, true);
}

// Watches the kernel's route and address changes; leaked at exit like the
// other platform threads.
void startWatcher() {
    {
        std::lock_guard lock(registry().mutex);
        // One watcher serves all handles, and the flag is raised under the lock so that two
        // threads scheduling at once cannot both start one.
        if (registry().watching) return;
        registry().watching = true;
    }
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Links, addresses and routes of both IP versions are followed, since each can change the
    // default route.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return;
    }
    sim::startDetachedThread([fd] {
        char buffer[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) <= 0) continue;
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) continue;
            // Drain a burst before recomputing.
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            // The messages themselves are not read: any of them just causes the flags to be
            // computed anew.
            notifyAll();
        }
    });
}

Handle* handleOf(SCNetworkReachabilityRef ref) {
    return reinterpret_cast<Handle*>(ref);
}

std::shared_ptr<Handle> find(SCNetworkReachabilityRef ref) {
    std::lock_guard lock(registry().mutex);
    for (const auto& h : registry().handles) {
        // Compares addresses without following the ref, so null or an unknown ref gives no handle.
        // The returned pointer keeps the handle alive after the lock is gone.
        if (h.get() == handleOf(ref)) return h;
    }
    return nullptr;
}

}  // namespace

CFRunLoopRef CFRunLoopGetMain() {
    static __CFRunLoop mainLoop;
    return &mainLoop;
}

SCNetworkReachabilityRef SCNetworkReachabilityCreateWithName(CFAllocatorRef, const char* nodename) {
    if (!nodename || !*nodename) return nullptr;
    auto handle = std::make_shared<Handle>();
    handle->host = nodename;
    std::lock_guard lock(registry().mutex);
    // The registry is the owner from here on; the ref handed out holds no count and lasts until
    // CFRelease.
    registry().handles.insert(handle);
    return reinterpret_cast<SCNetworkReachabilityRef>(handle.get());
}

bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target,
                                      SCNetworkReachabilityCallBack callout,
                                      SCNetworkReachabilityContext* context) {
    auto handle = find(target);
    if (!handle) return false;
    SCNetworkReachabilityContext old;
    {
        std::lock_guard lock(registry().mutex);
        old = handle->context;
        handle->callback = callout;
        // Without a callout the context is dropped too, so no info is retained that nothing would
        // use.
        handle->context = context && callout ? *context : SCNetworkReachabilityContext{};
        // retain runs with the mutex held, so it must not call back into this API.
        if (handle->context.retain && handle->context.info) {
            handle->context.info = const_cast<void*>(handle->context.retain(handle->context.info));
        }
    }
    // Released only after the new context is retained, so setting the same info again cannot free
    // it in between, and outside the lock.
    if (old.release && old.info) old.release(old.info);
    return true;
}

bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                              CFRunLoopMode) {
    auto handle = find(target);
    if (!handle || runLoop != CFRunLoopGetMain()) return false;
    {
        std::lock_guard lock(registry().mutex);
        if (handle->scheduled) return true;
        handle->scheduled = true;
        // Forgets what an earlier schedule reported, so the first report of this one is not held
        // back as unchanged.
        handle->lastReported.reset();
    }
    // The watcher comes before the first report, so a change that happens between the two is still
    // noticed.
    startWatcher();
    deliver(handle, false);
    return true;
}

bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target,
                                                CFRunLoopRef runLoop, CFRunLoopMode) {
    auto handle = find(target);
    if (!handle || runLoop != CFRunLoopGetMain()) return false;
    std::lock_guard lock(registry().mutex);
    // Callbacks already queued are not taken back; they see this flag when they run and do
    // nothing.
    handle->scheduled = false;
    return true;
}

bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target,
                                   SCNetworkReachabilityFlags* flags) {
    auto handle = find(target);
    if (!handle || !flags) return false;
    *flags = flagsFor(handle->host);
    return true;
}

void CFRelease(SCNetworkReachabilityRef target) {
    auto handle = find(target);
    if (!handle) return;
    SCNetworkReachabilityContext context;
    {
        std::lock_guard lock(registry().mutex);
        handle->released = true;
        handle->scheduled = false;
        context = handle->context;
        // Cleared under the lock after being copied out, so that info is released once, below,
        // with the mutex free. The local pointer keeps the handle alive past its removal from the
        // registry.
        handle->context = {};
        registry().handles.erase(handle);
    }
    if (context.release && context.info) context.release(context.info);
}

namespace sim {

void setReachabilityFlags(std::optional<SCNetworkReachabilityFlags> flags) {
    {
        std::lock_guard lock(registry().mutex);
        registry().injected = flags;
    }
    // Called after the lock is released, as it locks the mutex again. An empty value returns to
    // the system's answer, which clients hear about only if it differs.
    notifyAll();
}

SCNetworkReachabilityFlags systemReachabilityFlags(const std::string& host) {
    std::string target = host;
    if (auto url = NSURL::URLWithString("https://" + host + "/")) {
        // The host that the service mapping gives is the one judged: if it maps to localhost, the
        // host counts as reachable and local without a look at the routes. A name that forms no
        // URL is judged as it stands.
        target = sim::resolveServiceURL(*url).host();
    }
    if (isLoopback(target)) {
        return kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsLocalAddress |
               kSCNetworkReachabilityFlagsIsDirect;
    }
    return hasDefaultRoute() ? SCNetworkReachabilityFlags{kSCNetworkReachabilityFlagsReachable}
                             : SCNetworkReachabilityFlags{0};
}

std::size_t reachabilityHandleCount() {
    std::lock_guard lock(registry().mutex);
    return registry().handles.size();
}

std::size_t scheduledReachabilityCount() {
    std::lock_guard lock(registry().mutex);
    std::size_t n = 0;
    for (const auto& h : registry().handles) n += h->scheduled ? 1 : 0;
    return n;
}

}  // namespace sim
