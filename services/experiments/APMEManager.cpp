/*
 * Answers flag lookups for registered SDKs and moves their snapshots from fetched to in force.
 * Registration files a client and its default flags by SDK name; the task manager's notices then
 * fill the snapshot maps, activation turns a pending snapshot into an activated one and perhaps a
 * launched one, and lookups read the result. A client holds no flag state that it answers from: it
 * passes its SDK name to the manager, which it reaches through a weak pointer. The maps are shared
 * by these paths, so blocks on one serial queue put the changes in order, while a mutex covers the
 * reads made from other threads. That mutex is not recursive, so code that holds it must not call
 * registeredClients().
 */
#include "services/experiments/APMEManager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "platform/dispatch/Clock.h"
#include "services/experiments/APMEExperimentRequestBuilder.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMonitor.h"
#include "services/util/ZVUTimeRules.h"

APMMonitor& APMEManager::monitor() {
    return APMMonitor::shared();
}

namespace {

// The smallest time stamp that counts as real. A snapshot whose stamp is zero or negative is
// reported as no snapshot instead of a very old one.
constexpr double kFlagEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

// Client.

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property,
    const std::optional<std::vector<APMPBFlagRef>>& defaultFlags,
    const std::weak_ptr<APMEManager>& manager) {
    if (!property) {
        APMEManager::monitor().logWithLevel(0, 830000,
                                            "Cannot initialize the client with nil property");
        return nullptr;
    }
    // Only a missing list is refused. An empty list passes, so an SDK may register without flags;
    // its lookups then find no default and answer null.
    if (!defaultFlags) {
        APMEManager::monitor().logWithLevel(0, 830001,
                                            "Cannot initialize the client with nil default flags");
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared; the new client is owned by a
    // shared_ptr from the start.
    std::shared_ptr<APMEClient> client(new APMEClient());
    client->property_ = property;
    client->defaultFlags_ = *defaultFlags;
    // Held weakly because the manager's map owns its clients; a strong pointer back would form a
    // cycle and neither would be freed.
    client->manager_ = manager;
    return client;
}

// The client's own defaultFlags_ are not consulted here. Once the manager is gone the answer is a
// null value, not the default, and nothing is logged.
Value APMEClient::valueForFlag(const std::string& flagName) {
    if (flagName.empty()) {
        APMEManager::monitor().logWithLevel(0, 830002, "Cannot get value for empty flag name");
        return Value();
    }
    auto manager = manager_.lock();
    if (!manager) return Value();
    return manager->flagValueForFlagName(Value(flagName), Value(SDKName()));
}

Value APMEClient::objectForKeyedSubscript(const Value& key) {
    if (!key.isString()) {
        APMEManager::monitor().logWithLevel(0, 830003,
                                            "Cannot get flag value of an invalid flag name", key);
        return Value();
    }
    // An empty string gets this far, as it is still a string, and is refused and logged by
    // valueForFlag.
    return valueForFlag(*key.asString());
}

// False also when the manager is gone or no snapshot is pending. In both cases error is left as it
// was, so a caller must go by the return value and not by error alone.
bool APMEClient::activateLatestSnapshot(NSError* error) {
    auto manager = manager_.lock();
    return manager && manager->activateSnapshotOfSDK(SDKName(), error);
}

// True for the stale status alone: an unregistered SDK, one without an activated snapshot and a
// client whose manager is gone all give false.
bool APMEClient::hasStaleSnapshot() {
    auto manager = manager_.lock();
    return manager &&
           manager->activatedSnapshotStatusOfSDKName(SDKName()) == APMEManager::kStatusStale;
}

void APMEClient::resetToDefaults() {
    if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

// Manager.

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
    // The pointer is allocated and never deleted, so the manager is not torn down with the other
    // statics at exit. Initialization of a local static runs once even if several threads arrive
    // together. Within it the order matters: the ID provider is set before the task manager
    // starts, and init() has set the delegate by then, so the start notice has a receiver.
    static auto* shared = new std::shared_ptr<APMEManager>([] {
        // Diversion keys fall back on the engine's app instance ID.
        APMESDKProperty::setAppInstanceIDProvider(
            [] { return APMIdentifiers::sharedInstance().appInstanceID(); });
        auto manager = init();
        manager->taskManager()->startTaskManager();
        return manager;
    }());
    return *shared;
}

// "10000000" has 8 characters; without the last three it is "10000", which gives 10000. "1234"
// gives 1 and "123" gives 0.
std::int64_t APMEManager::versionFromString(const std::string& version) {
    if (version.size() < 4) return 0;
    const std::string head = version.substr(0, version.size() - 3);
    try {
        // stoll reads the leading digits and ignores what follows, so the head "12a4" gives 12. It
        // throws when there are no digits or the number overflows, and both exceptions end as 0
        // below.
        return std::stoll(head);
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t APMEManager::version() {
    return versionFromString(kVersionString);
}

std::shared_ptr<APMEManager> APMEManager::init() {
    return initWithTaskManager(APMETaskManager::init());
}

// A factory and not a constructor, since setDelegate needs the shared_ptr to the manager, and
// weak_from_this() yields a usable pointer only once such an owner exists. A null task manager is
// accepted: activation, resets and fetch notices test for it and then work on memory alone.
std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(
    const std::shared_ptr<APMETaskManager>& taskManager) {
    std::shared_ptr<APMEManager> manager(new APMEManager());
    manager->taskManager_ = taskManager;
    manager->queue_ = DispatchQueue::create(
        "APMEExperimentSerialQueue", DispatchQueue::Attributes::Serial, DispatchQoS::Background);
    if (taskManager) taskManager->setDelegate(manager);
    return manager;
}

// An exception ends its own block and is logged, and the queue goes on with the next one. Map
// changes made before the throw are not rolled back.
void APMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
    queue_->async([block = std::move(block)] {
        try {
            block();
        } catch (const std::exception& e) {
            monitor().logWithLevel(1, 800017, "Exception on async Experimentation serial queue",
                                   Value(e.what()));
        }
    });
}

// Blocks may capture the caller's locals by reference because this returns only after the block
// has run. After an exception the caller goes on with whatever its result variable held, which is
// why callers preset it to null, false or unregistered.
void APMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
    queue_->sync([&] {
        try {
            block();
        } catch (const std::exception& e) {
            monitor().logWithLevel(1, 800018, "Exception on sync Experimentation serial queue",
                                   Value(e.what()));
        }
    });
}

// Returns a copy so that callers can walk the clients and call their delegates without holding the
// mutex. The clients themselves are shared with the map.
std::map<std::string, std::shared_ptr<APMEClient>> APMEManager::registeredClients() const {
    std::lock_guard lock(mutex_);
    return registeredClientsBySDKName_;
}

// Checks its input on the caller's thread and leaves the map changes to the queue, so the client
// is returned before it is filed. A lookup made right afterwards still finds it, as its own block
// is queued behind this one.
std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property, const Dictionary& defaultFlags) {
    if (!property) {
        monitor().logWithLevel(0, 800000, "Cannot register client with a nil SDK property");
        return nullptr;
    }
    const std::string name = property->name();
    if (name.empty()) {
        monitor().logWithLevel(0, 800001, "Cannot register experiment client with no SDK name");
        return nullptr;
    }
    // The same flags are kept in two forms: the list goes to the client, the map serves lookups by
    // name. One invalid default refuses the whole registration; nothing has been queued by then,
    // so an earlier registration under the name stays intact.
    std::vector<APMPBFlagRef> flags;
    std::map<std::string, APMPBFlagRef> flagMap;
    for (const auto& [flagName, value] : defaultFlags) {
        auto flag = APMPBFlagCreate(Value(flagName), value);
        if (!flag) {
            monitor().logWithLevel(
                0, 800002, "Cannot register experiment client invalid flags. Flag name, value",
                Value(flagName), value);
            return nullptr;
        }
        flags.push_back(flag);
        flagMap[flagName] = flag;
    }
    auto client = APMEClient::initWithSDKProperty(property, flags, weak_from_this());
    if (!client) {
        monitor().logWithLevel(1, 800004, "Cannot register client. SDK name", Value(name));
        return nullptr;
    }
    // The queued block holds the manager weakly, so waiting work does not prolong its life; if it
    // is gone, the registration is dropped.
    std::weak_ptr<APMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, client, flagMap, property, name] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->registeredClientsBySDKName_.count(name)) {
                monitor().logWithLevel(
                    3, 800003,
                    "Registered an SDK that has already registered. Default flags will be "
                    "overwritten. SDK name",
                    Value(name));
            }
            // Client and defaults are replaced under one lock, so no lookup sees the new one with
            // the old other. Snapshots stay. An earlier client of the same name still works and
            // now reads the new defaults, but its delegate is no longer asked or notified.
            self->registeredClientsBySDKName_[name] = client;
            self->defaultFlagsBySDKName_[name] = flagMap;
        }
        // Called after mutex_ is released, so the builder's own mutex is not taken while this one
        // is held.
        APMEExperimentRequestBuilder::sharedInstance().addSDKProperty(property);
        monitor().logWithLevel(8, 800005, "Registered client");
    });
    return client;
}

// Waiting for the queue makes registrations queued earlier visible. An unknown name gives null
// without a log.
std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const std::string& SDKName) {
    std::shared_ptr<APMEClient> client;
    dispatchSyncOnSerialQueue([&] {
        std::lock_guard lock(mutex_);
        auto it = registeredClientsBySDKName_.find(SDKName);
        if (it != registeredClientsBySDKName_.end()) client = it->second;
    });
    return client;
}

// Takes Values and not strings so that a key of another type can be logged and answered with null.
// A null value from one source means the search goes on: with the default "red", a launched "blue"
// and an activated snapshot that lacks the flag, the answer is "blue".
Value APMEManager::flagValueForFlagName(const Value& flagName, const Value& SDKName) {
    if (!SDKName.isString()) {
        monitor().logWithLevel(0, 800008, "Cannot get flag value for an invalid SDK name");
        return Value();
    }
    if (!flagName.isString()) {
        monitor().logWithLevel(0, 800009,
                               "Cannot get flag value for invalid flag name. SDK name, flag name",
                               SDKName, flagName);
        return Value();
    }
    const std::string sdk = *SDKName.asString();
    const std::string name = *flagName.asString();
    if (sdk.empty()) {
        monitor().logWithLevel(0, 800010, "Cannot retrieve flag value for empty SDK name");
        return Value();
    }
    if (name.empty()) {
        monitor().logWithLevel(0, 800011, "Cannot retrieve flag value for empty flag name");
        return Value();
    }
    // Stays null on the early returns in the block. The lock is held for the whole search, so
    // defaults and snapshots belong to one state.
    Value answer;
    dispatchSyncOnSerialQueue([&] {
        std::lock_guard lock(mutex_);
        if (!registeredClientsBySDKName_.count(sdk)) {
            monitor().logWithLevel(3, 800012, "SDK is not registered yet", SDKName);
            return;
        }
        auto defaults = defaultFlagsBySDKName_.find(sdk);
        if (defaults == defaultFlagsBySDKName_.end()) {
            monitor().logWithLevel(3, 800013,
                                   "Cannot get flag for unregistered SDK. SDK name, flag name",
                                   SDKName, flagName);
            return;
        }
        // Looked up first though used last: without a default the search ends here, even if a
        // snapshot carries the flag.
        auto fallback = defaults->second.find(name);
        if (fallback == defaults->second.end()) {
            monitor().logWithLevel(3, 800014,
                                   "Cannot get flag for unregistered flag. SDK name, flag name",
                                   SDKName, flagName);
            return;
        }
        auto activated = activatedSnapshotsBySDKName_.find(sdk);
        monitor().logWithLevel(
            8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
            SDKName, flagName, Value(activated != activatedSnapshotsBySDKName_.end()));
        if (activated != activatedSnapshotsBySDKName_.end()) {
            auto flag = activated->second->flagByName(name);
            Value value = APMPBFlagGetValue(flag.get());
            if (!value.isNull()) {
                answer = value;
                return;
            }
        }
        auto launched = launchedSnapshotsBySDKName_.find(sdk);
        monitor().logWithLevel(
            8, 800016,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched "
            "flag",
            SDKName, flagName, Value(launched != launchedSnapshotsBySDKName_.end()));
        if (launched != launchedSnapshotsBySDKName_.end()) {
            auto flag = launched->second->flagByName(name);
            Value value = APMPBFlagGetValue(flag.get());
            if (!value.isNull()) {
                answer = value;
                return;
            }
        }
        answer = APMPBFlagGetValue(fallback->second.get());
        monitor().logWithLevel(
            8, 800019,
            "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
            "default flag",
            SDKName, flagName, answer);
    });
    return answer;
}

// Works from the pending snapshot alone and does not ask whether the SDK is registered, so a
// snapshot restored from storage can be activated too. The name is optional so that nil and empty
// get separate errors.
bool APMEManager::activateSnapshotOfSDK(const std::optional<std::string>& SDKName, NSError* error) {
    if (!SDKName) {
        if (error) *error = apm_errorWithCode(1, "SDK name cannot be nil", "");
        monitor().logWithLevel(3, 800021, "Cannot activate a pending snapshot for a nil SDK name");
        return false;
    }
    if (SDKName->empty()) {
        if (error) *error = apm_errorWithCode(1, "SDK name cannot be empty", "");
        monitor().logWithLevel(3, 800022,
                               "Cannot activate a pending snapshot for an empty SDK name");
        return false;
    }
    const std::string sdk = *SDKName;
    bool activated = false;
    dispatchSyncOnSerialQueue([&] {
        // The lock covers just the lookup. The pointer keeps the snapshot alive, and its entry
        // cannot change in between, since changes to the map run on this same queue.
        std::shared_ptr<APMESnapshot> pending;
        {
            std::lock_guard lock(mutex_);
            auto it = pendingSnapshotsBySDKName_.find(sdk);
            if (it != pendingSnapshotsBySDKName_.end()) pending = it->second;
        }
        if (!pending) {
            monitor().logWithLevel(3, 800023, "No pending snapshot to activate. SDK name",
                                   Value(sdk));
            return;
        }
        // One reading of the clock serves both the split here and the task manager's call below;
        // two readings would give memory and storage different times.
        const double now = ZVUTime::wallNow();
        // The same split the database makes, so memory and disk agree.
        auto activation = APMESnapshotActivation::fromPendingSnapshot(*pending, now);
        // Without an activated part nothing is changed: the pending snapshot stays and the caller
        // gets false.
        if (!activation.activated) return;
        {
            std::lock_guard lock(mutex_);
            // A split without launched flags keeps the earlier launched snapshot, while the
            // activated one is always replaced. Erasing the pending entry means that a second
            // activation returns false until another snapshot arrives.
            if (activation.launched) launchedSnapshotsBySDKName_[sdk] = activation.launched;
            activatedSnapshotsBySDKName_[sdk] = activation.activated;
            pendingSnapshotsBySDKName_.erase(sdk);
        }
        if (taskManager_) taskManager_->activatePendingSnapshot(pending, now);
        activated = true;
        monitor().logWithLevel(8, 800028, "Successfully activated a snapshot of SDK", Value(sdk));
    });
    return activated;
}

int APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800024, "Cannot check activated snapshot for empty SDK Name");
        return kStatusUnregistered;
    }
    int status = kStatusUnregistered;
    dispatchSyncOnSerialQueue([&] {
        std::lock_guard lock(mutex_);
        if (!registeredClientsBySDKName_.count(SDKName)) return;
        auto it = activatedSnapshotsBySDKName_.find(SDKName);
        // Registered, but with no snapshot or one without a usable time stamp: told apart from
        // unregistered, which is the preset status.
        if (it == activatedSnapshotsBySDKName_.end() || it->second->timestamp() <= kFlagEpsilon) {
            status = kStatusNoSnapshot;
            return;
        }
        // A snapshot stored under a clock that was ahead is of unknown age:
        // stale, so that its client fetches again.
        status = ZVUTime::isOlderThan(it->second->timestamp(), kStaleSnapshotAge) ? kStatusStale
                                                                                  : kStatusFresh;
    });
    return status;
}

// Drops the activated snapshot only. The launched and the pending one stay, so a lookup next tries
// the launched flag and then the default, and the pending snapshot can still be activated.
void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800025, "Cannot reset to defaults for empty SDK Name");
        return;
    }
    dispatchSyncOnSerialQueue([&] {
        bool removed = false;
        {
            std::lock_guard lock(mutex_);
            // The count of erased entries decides the rest: the task manager is told only if there
            // was something to remove. A registered SDK without an activated snapshot takes the
            // other branch as well.
            removed = activatedSnapshotsBySDKName_.erase(SDKName) > 0;
        }
        if (removed) {
            if (taskManager_) taskManager_->resetToDefaultsForSDKName(SDKName);
            monitor().logWithLevel(8, 800027, "Reset all experiments to default. SDK name",
                                   Value(SDKName));
        } else {
            monitor().logWithLevel(0, 800026, "Cannot reset to defaults for unregistered SDK name",
                                   Value(SDKName));
        }
    });
}

// Clears snapshots but keeps clients and defaults, so registered SDKs need not register again and
// read their defaults. A notice queued after this block fills the maps anew.
void APMEManager::reset() {
    std::weak_ptr<APMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Called before the lock is taken, so that the task manager can ask for the registered
        // clients meanwhile without waiting on this block.
        if (self->taskManager_) self->taskManager_->reset();
        std::lock_guard lock(self->mutex_);
        self->activatedSnapshotsBySDKName_.clear();
        self->pendingSnapshotsBySDKName_.clear();
        self->launchedSnapshotsBySDKName_.clear();
    });
}

std::vector<std::int64_t> APMEManager::experimentIDs() {
    std::vector<std::int64_t> ids;
    dispatchSyncOnSerialQueue([&] {
        std::lock_guard lock(mutex_);
        for (const auto& [name, client] : registeredClientsBySDKName_) {
            // SDKs with a diversion key of their own are left out of the list.
            if (client->SDKProperty()->diversionKey) continue;
            auto it = activatedSnapshotsBySDKName_.find(name);
            if (it == activatedSnapshotsBySDKName_.end()) continue;
            for (const auto& experiment : it->second->experiments()) {
                ids.push_back(experiment->experimentID());
            }
        }
    });
    // The IDs were gathered SDK by SDK; sorting makes the order independent of the names.
    // Duplicates stay: 7 and 3 from one SDK with 5 and 3 from another give 3, 3, 5, 7.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// One client in favour is enough, and a client without a delegate or without this callback counts
// as in favour. With no clients registered the answer is false. Delegates are asked on the calling
// thread, with the mutex free.
bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager&) {
    for (const auto& [name, client] : registeredClients()) {
        auto delegate = client->delegate();
        if (!delegate || !delegate->shouldFetchExperimentsForClient) return true;
        if (delegate->shouldFetchExperimentsForClient(*client)) return true;
    }
    return false;
}

void APMEManager::taskManagerDidStart(APMETaskManager&, const APMEDatabase::Snapshots& activated,
                                      const APMEDatabase::Snapshots& pending,
                                      const APMEDatabase::Snapshots& launched) {
    std::weak_ptr<APMEManager> weak = weak_from_this();
    // The lists are captured by value, as the caller's references may be gone when the block runs.
    // Entries are stored for SDKs that have not registered yet too, so start and registration may
    // come in either order.
    dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
        auto self = weak.lock();
        if (!self) return;
        // Stored as they are: a copy would take a new time stamp and lose
        // the age that decides staleness and the manual-activation flag.
        std::lock_guard lock(self->mutex_);
        for (const auto& s : activated) self->activatedSnapshotsBySDKName_[s->SDKName()] = s;
        for (const auto& s : pending) self->pendingSnapshotsBySDKName_[s->SDKName()] = s;
        for (const auto& s : launched) self->launchedSnapshotsBySDKName_[s->SDKName()] = s;
    });
}

// Files the fetched snapshots as pending, reports errors to the delegates, then hands the
// snapshots of clients that take notices to the task manager. An SDK can appear in either
// argument, and only when both are empty is there nothing to do.
void APMEManager::taskManagerDidFinishFetching(APMETaskManager&,
                                               const APMEDatabase::Snapshots& snapshots,
                                               const std::map<std::string, NSError>& errors) {
    if (snapshots.empty() && errors.empty()) {
        monitor().logWithLevel(3, 800020, "No pending snapshots to notify the clients");
        return;
    }
    std::weak_ptr<APMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
        auto self = weak.lock();
        if (!self) return;
        // Read inside the block, so registrations queued earlier are included, and before the lock
        // below, which registeredClients() takes itself.
        const auto clients = self->registeredClients();
        APMEDatabase::Snapshots manual;
        for (const auto& snapshot : snapshots) {
            // The copy is what gets marked and stored, so the task manager's own object is not
            // changed under it.
            auto copy = snapshot->copy();
            if (!copy) continue;
            auto client = clients.find(copy->SDKName());
            if (client != clients.end()) {
                auto delegate = client->second->delegate();
                // A delegate that takes new-snapshot notices is expected to activate by itself, so
                // its snapshot is marked as manually activated. The others are filed unmarked.
                if (delegate && delegate->clientDidReceiveNewSnapshot) {
                    copy->setManuallyActivated(true);
                    manual.push_back(copy);
                }
            }
            std::lock_guard lock(self->mutex_);
            // Replaces a pending snapshot that was never activated; only the latest one can be put
            // in force.
            self->pendingSnapshotsBySDKName_[copy->SDKName()] = copy;
        }
        for (const auto& [name, error] : errors) {
            auto client = clients.find(name);
            if (client == clients.end()) continue;
            auto delegate = client->second->delegate();
            if (delegate && delegate->didReceiveFetchError) {
                // Runs directly on the serial queue, not on the delegate's queue. The handler must
                // therefore not call a synchronous method such as valueForFlag or
                // activateLatestSnapshot.
                delegate->didReceiveFetchError(*client->second, error);
            }
        }
        if (!manual.empty() && self->taskManager_)
            self->taskManager_->upsertPendingSnapshots(manual);
    });
}

// Runs on the caller's thread and only hands out notices. They go out after the fetch block has
// filed the snapshots, so a client that activates on notice finds its pending one.
void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager&,
                                                       const APMEDatabase::Snapshots& snapshots) {
    const auto clients = registeredClients();
    for (const auto& snapshot : snapshots) {
        auto client = clients.find(snapshot->SDKName());
        std::shared_ptr<APMEClientDelegate> delegate =
            client != clients.end() ? client->second->delegate() : nullptr;
        if (delegate && delegate->clientDidReceiveNewSnapshot) {
            auto queue = delegate->queue ? delegate->queue : DispatchQueue::main();
            // The block owns both the delegate and the client: the client holds its delegate only
            // weakly, and the clients map here is gone by the time the notice runs.
            queue->async([delegate, target = client->second] {
                delegate->clientDidReceiveNewSnapshot(*target);
            });
        } else {
            // Reached also when the SDK is not registered or its delegate no longer exists.
            monitor().logWithLevel(0, 800021,
                                   "Cannot notify new snapshot for SDK because the delegate does "
                                   "not implement -clientDidReceiveNewSnapshot:",
                                   Value(snapshot->SDKName()));
        }
    }
}

// The map is passed by reference and is first read inside the block, under the lock. The result is
// the stored snapshot itself, shared with the map, or null if there is none.
std::shared_ptr<APMESnapshot> APMEManager::snapshotIn(SnapshotMap& map,
                                                      const std::string& SDKName) {
    std::shared_ptr<APMESnapshot> found;
    dispatchSyncOnSerialQueue([&] {
        std::lock_guard lock(mutex_);
        auto it = map.find(SDKName);
        if (it != map.end()) found = it->second;
    });
    return found;
}

std::shared_ptr<APMESnapshot> APMEManager::activatedSnapshot(const std::string& SDKName) {
    return snapshotIn(activatedSnapshotsBySDKName_, SDKName);
}

std::shared_ptr<APMESnapshot> APMEManager::pendingSnapshot(const std::string& SDKName) {
    return snapshotIn(pendingSnapshotsBySDKName_, SDKName);
}

std::shared_ptr<APMESnapshot> APMEManager::launchedSnapshot(const std::string& SDKName) {
    return snapshotIn(launchedSnapshotsBySDKName_, SDKName);
}
