/*
 * Delivers notifications to registered blocks, matching on name and sender. Both ways of observing
 * end in a Registration record, kept in a mutex-guarded list in the order added. A post copies the
 * matching records under the lock, then runs or queues their blocks with the lock released; the
 * removed flag tells a delivery under way to skip observers that have gone. The distributed centre
 * is a thin layer over a private NSNotificationCenter: it turns string senders into shared objects
 * on the way in and back into strings inside the wrapped block.
 */
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/notifications/NSNotificationCenterTesting.h"

#include <algorithm>
#include <atomic>
#include <map>

// One observer's match rule, queue and block. The centre's list, the token and deliveries under
// way share it, so it can outlive its removal from the list. Apart from removed, its fields must
// not change once it has been added, because deliveries read them without the lock.
struct NSNotificationObserver::Registration {
    const void* owner = nullptr;  // the token itself, or a selector-style owner
    std::optional<std::string> name;
    bool anySender = true;
    const void* senderIdentity = nullptr;
    std::weak_ptr<void> sender;
    std::shared_ptr<DispatchQueue> queue;
    NSNotificationCenter::Block block;
    std::atomic<bool> removed{false};

    // A post without a sender reaches only records with anySender set, because senderIdentity is
    // non-null in the others.
    bool matches(const NSNotification& note) const {
        if (removed.load()) return false;
        if (name && *name != note.name) return false;
        if (anySender) return true;
        // Identity, and the observed sender must still be alive (a new object
        // at a dead sender's address is another sender).
        return note.object.get() == senderIdentity && !sender.expired();
    }
};

NSNotificationCenter::NSNotificationCenter() = default;
NSNotificationCenter::~NSNotificationCenter() = default;

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter() {
    // The pointer is never deleted, so the centre stays usable while other statics are destroyed
    // at exit.
    static auto* center =
        new std::shared_ptr<NSNotificationCenter>(std::make_shared<NSNotificationCenter>());
    return *center;
}

std::shared_ptr<NSNotificationObserver::Registration> NSNotificationCenter::makeRegistration(
    const void* owner, std::optional<std::string> name, const std::shared_ptr<void>& object,
    std::shared_ptr<DispatchQueue> queue, Block block) {
    auto r = std::make_shared<Registration>();
    r->owner = owner;
    r->name = std::move(name);
    r->anySender = object == nullptr;
    r->senderIdentity = object.get();
    r->sender = object;
    r->queue = std::move(queue);
    r->block = std::move(block);
    return r;
}

void NSNotificationCenter::add(std::shared_ptr<Registration> registration) {
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(registration));
}

std::shared_ptr<NSNotificationObserver> NSNotificationCenter::addObserverForName(
    std::optional<std::string> name, std::shared_ptr<void> object,
    std::shared_ptr<DispatchQueue> queue, Block block) {
    auto registration =
        makeRegistration(nullptr, std::move(name), object, std::move(queue), std::move(block));
    auto token = std::make_shared<NSNotificationObserver>(registration);
    // The token's address is known only now. It is stored before add() so that no other thread can
    // find the record without its owner, and as a raw pointer because the token already holds the
    // record: a shared one would form a cycle.
    registration->owner = token.get();
    add(registration);
    return token;
}

void NSNotificationCenter::removeObserver(const std::shared_ptr<NSNotificationObserver>& token) {
    if (!token) return;
    // Locals are destroyed in reverse order, so declaring this before the lock delays the release
    // until after unlocking. Releasing a block can run destructors of captured objects, and one
    // that called back into the centre would otherwise lock mutex_ a second time.
    std::shared_ptr<Registration> doomed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find(registrations_.begin(), registrations_.end(), token->registration());
    if (it == registrations_.end()) return;
    (*it)->removed.store(true);
    doomed = std::move(*it);
    registrations_.erase(it);
}

// An object that is not a token is taken as a selector-style owner and loses all registrations
// made under that address; null does nothing.
void NSNotificationCenter::removeObserver(const std::shared_ptr<NSObject>& token) {
    if (auto observer = std::dynamic_pointer_cast<NSNotificationObserver>(token)) {
        removeObserver(observer);
    } else if (token) {
        removeObserver(static_cast<const void*>(token.get()));
    }
}

void NSNotificationCenter::addObserver(const void* owner, Block block,
                                       std::optional<std::string> name,
                                       std::shared_ptr<void> object) {
    add(makeRegistration(owner, std::move(name), object, nullptr, std::move(block)));
}

void NSNotificationCenter::removeObserver(const void* owner) {
    removeObserver(owner, std::nullopt, nullptr);
}

void NSNotificationCenter::removeObserver(const void* owner, std::optional<std::string> name,
                                          const std::shared_ptr<void>& object) {
    std::vector<std::shared_ptr<Registration>> doomed;
    std::lock_guard lock(mutex_);
    // The stable form keeps the remaining records in the order they were added, which is also the
    // order of delivery. Filters are exact: given a name, a record for any name stays, and given
    // an object, a record for any sender stays.
    auto keep = std::stable_partition(
        registrations_.begin(), registrations_.end(), [&](const std::shared_ptr<Registration>& r) {
            if (r->owner != owner) return true;
            if (name && r->name != name) return true;
            if (object && (r->anySender || r->senderIdentity != object.get())) return true;
            return false;
        });
    for (auto it = keep; it != registrations_.end(); ++it) {
        (*it)->removed.store(true);
        doomed.push_back(std::move(*it));
    }
    registrations_.erase(keep, registrations_.end());
}

void NSNotificationCenter::postNotificationName(const std::string& name,
                                                std::shared_ptr<void> object, Dictionary userInfo) {
    postNotification(NSNotification{name, std::move(object), std::move(userInfo)});
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
    // These shared pointers keep a block alive even if it removes its own registration while
    // running.
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : registrations_) {
            if (r->matches(notification)) targets.push_back(r);
        }
    }
    std::shared_ptr<const NSNotification> queued;
    for (const auto& r : targets) {
        if (r->removed.load()) continue;  // removed by an earlier observer
        if (!r->queue) {
            r->block(notification);
            continue;
        }
        // Queued blocks may run after the caller's notification is gone, so they share a copy,
        // made at the first queued target: one direct and two queued observers cost a single copy.
        // It also keeps the sender alive until the queued blocks are released.
        if (!queued) queued = std::make_shared<const NSNotification>(notification);
        r->queue->async([r, queued] {
            if (!r->removed.load()) r->block(*queued);
        });
    }
}

std::size_t NSNotificationCenter::observerCount(const std::optional<std::string>& name) const {
    std::lock_guard lock(mutex_);
    if (!name) return registrations_.size();
    // Records for any name hold nullopt and do not equal a given name. With one observer for A and
    // one for any name, asking for A gives 1 and asking with nullopt gives 2.
    return static_cast<std::size_t>(
        std::count_if(registrations_.begin(), registrations_.end(),
                      [&](const std::shared_ptr<Registration>& r) { return r->name == name; }));
}

// ------------------------------------------------------------ distributed

namespace {
// String senders become shared objects, one per distinct string, kept for
// the life of the process so that identity equals string equality.
std::shared_ptr<void> internSender(const std::optional<std::string>& object) {
    if (!object) return nullptr;
    static std::mutex* mutex = new std::mutex;
    static auto* table = new std::map<std::string, std::shared_ptr<std::string>>;
    std::lock_guard lock(*mutex);
    // The table's strong reference means the weak sender in a Registration does not expire, and
    // asking twice for "x" returns the same pointer, which the identity check in matches() relies
    // on.
    auto& slot = (*table)[*object];
    if (!slot) slot = std::make_shared<std::string>(*object);
    return slot;
}
}  // namespace

NSDistributedNotificationCenter::NSDistributedNotificationCenter()
    : center_(std::make_shared<NSNotificationCenter>()) {}

std::shared_ptr<NSDistributedNotificationCenter> NSDistributedNotificationCenter::defaultCenter() {
    static auto* center = new std::shared_ptr<NSDistributedNotificationCenter>(
        std::make_shared<NSDistributedNotificationCenter>());
    return *center;
}

std::shared_ptr<NSNotificationObserver> NSDistributedNotificationCenter::addObserverForName(
    std::optional<std::string> name, std::optional<std::string> object,
    std::shared_ptr<DispatchQueue> queue, Block block) {
    return center_->addObserverForName(
        std::move(name), internSender(object), std::move(queue),
        [block = std::move(block)](const NSNotification& note) {
            NSDistributedNotification converted{note.name, std::nullopt, note.userInfo};
            // The cast holds because center_ is private and the posts made through it here pass an
            // internSender result, either null or a std::string.
            if (note.object) converted.object = *std::static_pointer_cast<std::string>(note.object);
            block(converted);
        });
}

void NSDistributedNotificationCenter::removeObserver(
    const std::shared_ptr<NSNotificationObserver>& token) {
    center_->removeObserver(token);
}

void NSDistributedNotificationCenter::removeObserver(const std::shared_ptr<NSObject>& token) {
    center_->removeObserver(token);
}

void NSDistributedNotificationCenter::postNotificationName(const std::string& name,
                                                           std::optional<std::string> object,
                                                           Dictionary userInfo) {
    center_->postNotificationName(name, internSender(object), std::move(userInfo));
}

void NSDistributedNotificationCenter::postNotificationName(const std::string& name,
                                                           std::optional<std::string> object,
                                                           Dictionary userInfo, bool) {
    postNotificationName(name, std::move(object), std::move(userInfo));
}

void NSDistributedNotificationCenter::postNotification(
    const NSDistributedNotification& notification) {
    postNotificationName(notification.name, notification.object, notification.userInfo);
}

std::size_t NSDistributedNotificationCenter::observerCount(
    const std::optional<std::string>& name) const {
    return center_->observerCount(name);
}

namespace sim {
// The string converts to an optional that holds a value, so this counts observers of exactly that
// name and not the total.
std::size_t observerCount(const NSNotificationCenter& center, const std::string& name) {
    return center.observerCount(name);
}
std::size_t observerCount(const NSDistributedNotificationCenter& center, const std::string& name) {
    return center.observerCount(name);
}
}  // namespace sim
