/*
 * Runs update checks against one simulated feed shared by the whole process and reports each
 * result to a weakly held delegate. Manual and timed checks both pass through check(), which
 * records the check under the feed's mutex and then posts the answer to the main queue. The
 * sim::Updater functions at the end set the offer that check() reads and return the records it
 * leaves. The protocol and the class are registered during static initialisation, so lookups by
 * name work before an updater is made.
 */
#include "platform/updater/SUUpdater.h"

#include "platform/bundle/NSBundle.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/updater/SUUpdaterTesting.h"

namespace {

constexpr const char* kAutomaticChecksKey = "SUEnableAutomaticChecks";
constexpr const char* kCheckIntervalKey = "SUScheduledCheckInterval";
constexpr double kDefaultCheckInterval = 24 * 60 * 60;

// Reuses a protocol of this name if one is registered, and looks again when allocation fails,
// since the name may have been taken in between. The methods are added before
// objc_registerProtocol because a registered protocol can no longer be changed.
Protocol* registerDelegateProtocol() {
    if (Protocol* existing = objc_getProtocol("SUUpdaterDelegate")) return existing;
    Protocol* protocol = objc_allocateProtocol("SUUpdaterDelegate");
    if (!protocol) return objc_getProtocol("SUUpdaterDelegate");
    protocol_addProtocol(protocol, objc_getProtocol("NSObject"));
    // The two flags make the method optional and an instance method, which is why check() asks
    // respondsToSelector before sending.
    protocol_addMethodDescription(protocol, "updater:didFindValidUpdate:", "v@:@@", false, true);
    protocol_addMethodDescription(protocol, "updaterDidNotFindUpdate:", "v@:@", false, true);
    objc_registerProtocol(protocol);
    return protocol;
}

[[maybe_unused]] Protocol* const delegateProtocol = registerDelegateProtocol();

struct Feed {
    std::mutex mutex;
    std::optional<std::string> offered;
    std::vector<sim::UpdateCheck> checks;
};

// Allocated once and never deleted, so a check made during program exit still finds a live mutex.
Feed& feed() {
    static auto* f = new Feed();
    return *f;
}

}  // namespace

Class SUUpdater::runtimeClass() {
    static Class cls =
        ClassBuilder<SUUpdater>("SUUpdater")
            .classMethod("sharedUpdater", [](RuntimeObject&) { return SUUpdater::sharedUpdater(); })
            .method("delegate", &SUUpdater::delegate)
            .method("setDelegate:", &SUUpdater::setDelegate)
            .method("checkForUpdates:", &SUUpdater::checkForUpdates)
            .method("checkForUpdatesInBackground", &SUUpdater::checkForUpdatesInBackground)
            .method("automaticallyChecksForUpdates", &SUUpdater::automaticallyChecksForUpdates)
            .method("setAutomaticallyChecksForUpdates:",
                    &SUUpdater::setAutomaticallyChecksForUpdates)
            .registerClass();
    return cls;
}

std::shared_ptr<SUUpdater> SUUpdater::sharedUpdater() {
    static const auto* updater = new std::shared_ptr<SUUpdater>(std::make_shared<SUUpdater>());
    return *updater;
}

// The interval is read once, here, while the on/off setting is read at each tick. The timer
// therefore runs even while automatic checks are off.
SUUpdater::SUUpdater() : RuntimeObject(runtimeClass()) {
    // The timer ends with the updater (destructor), so it may call back here.
    schedule_ = Timer::scheduledTimer(sim::seconds(updateCheckInterval()), true, [this] {
        if (automaticallyChecksForUpdates()) checkForUpdatesInBackground();
    });
}

SUUpdater::~SUUpdater() {
    schedule_->invalidate();
}

id SUUpdater::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void SUUpdater::setDelegate(const id& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

void SUUpdater::checkForUpdates(const id& sender) {
    check(true, sender ? sender->className() : "");
}

void SUUpdater::checkForUpdatesInBackground() {
    check(false, "");
}

// The offer is copied when the check is made, so changing it before the main queue runs does not
// alter this answer. The check is recorded even when there is no delegate.
void SUUpdater::check(bool userInitiated, const std::string& senderClass) {
    std::optional<std::string> found;
    {
        std::lock_guard lock(feed().mutex);
        found = feed().offered;
        feed().checks.push_back({this, userInitiated, senderClass, found});
    }
    // The feed is fetched over the network: the answer comes later, on the
    // main queue.
    std::weak_ptr<NSObject> weakSelf = weak_from_this();
    // The weak pointer keeps a pending answer from prolonging the updater's life. The delegate is
    // looked up when the block runs, so one set after the check can still be answered.
    DispatchQueue::main()->async([weakSelf, found] {
        auto self = std::static_pointer_cast<SUUpdater>(weakSelf.lock());
        if (!self) return;
        auto target = std::dynamic_pointer_cast<RuntimeObject>(self->delegate());
        if (!target) return;
        if (found) {
            if (target->respondsToSelector("updater:didFindValidUpdate:"))
                objc_msgSend(target, "updater:didFindValidUpdate:", self,
                             std::make_shared<SUAppcastItem>(*found));
        } else if (target->respondsToSelector("updaterDidNotFindUpdate:")) {
            objc_msgSend(target, "updaterDidNotFindUpdate:", self);
        }
    });
}

// A stored default that reads as a boolean or an integer wins, so a stored 0 means off even if the
// list says on. Otherwise the information list decides, and there only a boolean counts.
bool SUUpdater::automaticallyChecksForUpdates() const {
    if (auto stored = NSUserDefaults::standardUserDefaults()->objectForKey(kAutomaticChecksKey)) {
        if (auto flag = stored->asBool()) return *flag;
        if (auto number = stored->asInt()) return *number != 0;
    }
    if (const Value* listed =
            NSBundle::mainBundle()->objectForInfoDictionaryKey(kAutomaticChecksKey))
        if (auto flag = listed->asBool()) return *flag;
    return false;
}

void SUUpdater::setAutomaticallyChecksForUpdates(bool automatically) {
    NSUserDefaults::standardUserDefaults()->setBool(automatically, kAutomaticChecksKey);
}

// A missing, non-numeric, zero or negative entry gives 24 * 60 * 60 = 86400 seconds, so the timer
// always gets a positive interval.
double SUUpdater::updateCheckInterval() const {
    if (const Value* listed = NSBundle::mainBundle()->objectForInfoDictionaryKey(kCheckIntervalKey))
        if (auto seconds = listed->asDouble(); seconds && *seconds > 0) return *seconds;
    return kDefaultCheckInterval;
}

namespace {
// The class exists, as the framework's does, before anybody makes an updater.
[[maybe_unused]] const Class registeredClass = SUUpdater::runtimeClass();
}  // namespace

namespace sim {

std::vector<UpdateCheck> Updater::checks() {
    std::lock_guard lock(feed().mutex);
    return feed().checks;
}

std::vector<UpdateCheck> Updater::checks(const SUUpdater* updater) {
    std::vector<UpdateCheck> matching;
    // Filters the copy that checks() returns, so the feed's mutex is not held during the loop.
    for (const auto& check : checks())
        if (check.updater == updater) matching.push_back(check);
    return matching;
}

void Updater::offerUpdate(const std::string& version) {
    std::lock_guard lock(feed().mutex);
    feed().offered = version;
}

void Updater::offerNoUpdate() {
    std::lock_guard lock(feed().mutex);
    feed().offered.reset();
}

void Updater::reset() {
    std::lock_guard lock(feed().mutex);
    feed().offered.reset();
    feed().checks.clear();
}

}  // namespace sim
