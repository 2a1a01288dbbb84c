/*
 * Holds assigned experiments and their flags in memory and converts them to and from wire
 * messages. A snapshot maps IDs to experiments, and an experiment maps names to flags; each level
 * has its own mutex, and the listing methods copy pointers out under it so that callers iterate
 * without a lock. Copying a snapshot makes new experiments but shares the flag objects. Converting
 * from a message empties it of its arrays and charges the decode's heap limit for what is built.
 */
#include "services/experiments/APMESnapshot.h"

#include "platform/dispatch/Clock.h"
#include "services/experiments/APMEManager.h"
#include "services/measurement/APMPBCells.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Keeps a flag without a name field distinct from one whose name is present, which addFlag and
// flagByName rely on.
std::optional<std::string> flagName(const APMPBFlag* flag) {
    if (!APMPBHasField(flag, kAPMPBFlagName)) return std::nullopt;
    return APMPBGetString(flag, kAPMPBFlagName);
}

// Beside its record, each object made of a decoded answer costs its wrapper,
// the wrapper's shared count, its entry in a map and its place in the lists
// it passes through: charged to the decode's heap limit when one is open,
// so that the limit bounds the answer and what is made of it.
bool chargeObject(std::size_t objectSize, std::size_t mapEntrySize, std::size_t nameLength) {
    // With 8-byte pointers and a two-pointer shared_ptr, the fixed part is 24 + 32 + 48 = 104
    // bytes, on top of the object and its map entry. These are estimates of library internals, not
    // exact sizes.
    constexpr std::size_t kSharedCount = 3 * sizeof(void*);
    constexpr std::size_t kMapNode = 4 * sizeof(void*);
    constexpr std::size_t kListPlaces = 3 * sizeof(std::shared_ptr<void>);
    constexpr std::size_t kInlineName = 15;
    // Charging stops at the first refusal. A name of 15 characters is taken to fit inside the
    // string and costs nothing more; one of 16 adds 17 bytes, counting the terminator.
    return APMPBChargeDecodeHeap(objectSize) && APMPBChargeDecodeHeap(kSharedCount) &&
           APMPBChargeDecodeHeap(kMapNode + mapEntrySize) && APMPBChargeDecodeHeap(kListPlaces) &&
           (nameLength <= kInlineName || APMPBChargeDecodeHeap(nameLength + 1));
}

}  // namespace

std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(
    const Value& experimentID, const std::optional<std::vector<APMPBFlagRef>>& flags) {
    if (experimentID.isNull()) {
        APMEManager::monitor().logWithLevel(2, 870000, "Cannot create an experiment without ID");
        return nullptr;
    }
    if (!experimentID.isNumber() && !experimentID.isBool()) {
        APMEManager::monitor().logWithLevel(2, 870001, "Experiment ID must be a number. ID",
                                            experimentID);
        return nullptr;
    }
    if (!flags) {
        APMEManager::monitor().logWithLevel(2, 870002,
                                            "Cannot create an experiment with invalid flags");
        return nullptr;
    }
    std::shared_ptr<APMEExperiment> experiment(
        new APMEExperiment(experimentID.asInt().value_or(0)));
    // One null flag refuses the whole experiment rather than being skipped. No lock is taken here
    // because no other thread can see the new object yet.
    for (const auto& flag : *flags) {
        if (!flag) {
            APMEManager::monitor().logWithLevel(
                2, 870003, "Cannot add non-flag into the experiment. Flag", Value());
            return nullptr;
        }
        // Flags without a name share the empty key, so the last of them stays. It is reachable
        // through flags() but not through flagWithName, which refuses an empty name.
        experiment->flagsByName_[flagName(flag.get()).value_or("")] = flag;
    }
    return experiment;
}

std::shared_ptr<APMEExperiment> APMEExperiment::initWithProtobuf(APMPBExperiment* message) {
    if (!message) return nullptr;
    const Value id(static_cast<long long>(APMPBGetInt32(message, kAPMPBExperimentID)));
    // Taking the array moves the flags out, so the same message cannot be converted a second time
    // with its flags.
    auto flags = APMPBTakeArray<APMPBFlag>(message, kAPMPBExperimentFlags);
    // With 8-byte pointers the pair is 16 bytes, doubled to 32, which covers the 24 of an ID with
    // a two-pointer shared_ptr.
    if (!chargeObject(sizeof(APMEExperiment), sizeof(std::pair<const std::int64_t, void*>) * 2, 0))
        return nullptr;
    for (const auto& flag : flags) {
        const auto name = flag ? flagName(flag.get()) : std::nullopt;
        // A null flag is charged as nameless here and refused afterwards by initWithExperimentID.
        // A refused charge drops this experiment, and the limit check at the end of the snapshot's
        // conversion then refuses the snapshot too.
        if (!chargeObject(sizeof(APMPBFlag), sizeof(std::pair<const std::string, APMPBFlagRef>),
                          name ? name->size() : 0))
            return nullptr;
    }
    return initWithExperimentID(id, flags);
}

// The list is the caller's own, but the flags in it are the stored objects, so changing one
// changes it for the experiment as well.
std::vector<APMPBFlagRef> APMEExperiment::flags() const {
    std::lock_guard lock(mutex_);
    std::vector<APMPBFlagRef> out;
    for (const auto& [name, flag] : flagsByName_) out.push_back(flag);
    return out;
}

void APMEExperiment::addFlag(const APMPBFlagRef& flag) {
    const Value id(static_cast<long long>(experimentID_));
    if (!flag) {
        APMEManager::monitor().logWithLevel(2, 870004,
                                            "Cannot add empty flag into an experiment. ID", id);
        return;
    }
    auto name = flagName(flag.get());
    if (!name) {
        APMEManager::monitor().logWithLevel(
            2, 870006, "Cannot add a flag without name into an experiment. ID", id);
        return;
    }
    std::lock_guard lock(mutex_);
    // Replaces a flag already stored under the same name.
    flagsByName_[*name] = flag;
}

APMPBFlagRef APMEExperiment::flagWithName(const std::string& name) const {
    if (name.empty()) {
        APMEManager::monitor().logWithLevel(2, 870007,
                                            "Cannot retrieve a flag without a flag name");
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = flagsByName_.find(name);
    return it == flagsByName_.end() ? nullptr : it->second;
}

std::shared_ptr<APMPBExperiment> APMEExperiment::proto() const {
    auto message = APMPBExperiment::make();
    APMPBSetInt32(message.get(), kAPMPBExperimentID, static_cast<std::int32_t>(experimentID_));
    std::vector<APMPBObject> flags;
    // flags() takes the mutex itself, so proto() must not hold it here; the same goes for copy().
    for (const auto& flag : this->flags()) flags.emplace_back(flag);
    APMPBSetArray(message.get(), kAPMPBExperimentFlags, flags);
    return message;
}

// The copy has its own map, so adding a flag to it leaves this experiment alone, while the flag
// objects themselves are shared by both.
std::shared_ptr<APMEExperiment> APMEExperiment::copy() const {
    return initWithExperimentID(Value(static_cast<long long>(experimentID_)), flags());
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(
    const Value& SDKName,
    const std::optional<std::vector<std::shared_ptr<APMEExperiment>>>& experiments) {
    if (!SDKName.isString() || SDKName.asString()->empty()) {
        APMEManager::monitor().logWithLevel(
            2, 840000, "Cannot create snapshot with an invalid SDK name", SDKName);
        return nullptr;
    }
    if (!experiments) {
        APMEManager::monitor().logWithLevel(
            2, 840001, "Cannot create snapshot with an experiment list of nil");
        return nullptr;
    }
    std::shared_ptr<APMESnapshot> snapshot(new APMESnapshot(*SDKName.asString()));
    snapshot->timestamp_ = ZVUTime::wallNow();
    for (const auto& experiment : *experiments) {
        // One null experiment refuses the whole snapshot, unlike the conversion from a message,
        // which leaves out those it cannot convert.
        if (!experiment) {
            APMEManager::monitor().logWithLevel(
                2, 840002, "Cannot create snapshot with an invalid experiment", Value());
            return nullptr;
        }
        // Copied so that flags the caller later adds to its own experiment do not appear in this
        // snapshot.
        snapshot->experimentsByExperimentID_[experiment->experimentID()] = experiment->copy();
    }
    return snapshot;
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithProtobuf(APMPBSnapshot* message) {
    if (!message) return nullptr;
    Value name;
    // Without a name field the value stays null, which initWithSDKName refuses and logs.
    if (auto text = APMPBGetString(message, kAPMPBSnapshotSDKName)) name = Value(*text);
    // Checked before any experiment is converted, with the same refusal.
    auto snapshot = initWithSDKName(name, std::vector<std::shared_ptr<APMEExperiment>>{});
    if (!snapshot || !chargeObject(sizeof(APMESnapshot), 0, snapshot->SDKName().size()))
        return nullptr;
    // Each experiment converted is the snapshot's own: it needs no copy.
    for (auto& record : APMPBTakeArray<APMPBExperiment>(message, kAPMPBSnapshotExperiments)) {
        auto experiment = APMEExperiment::initWithProtobuf(record.get());
        // Lets go of the wire record as soon as it is converted, so that the array does not hold
        // the finished records until the loop ends.
        record.reset();
        if (experiment) {
            // std::move is just a cast, so the ID is still read from a live experiment before the
            // assignment takes the pointer.
            snapshot->experimentsByExperimentID_[experiment->experimentID()] =
                std::move(experiment);
        }
    }
    // Past the decode's heap limit the snapshot would be incomplete: refused.
    if (APMPBDecodeHeapLimitExceeded()) return nullptr;
    return snapshot;
}

// If experiments 0 and 7 both carry the flag, the one from 0 is returned, because experiments()
// lists IDs in ascending order. A flag without a name matches nothing, not even an empty argument.
APMPBFlagRef APMESnapshot::flagByName(const std::string& name) const {
    for (const auto& experiment : experiments()) {
        std::vector<APMPBFlagRef> flags = experiment->flags();
        for (const auto& flag : flags) {
            if (flagName(flag.get()) == name) return flag;
        }
    }
    return nullptr;
}

void APMESnapshot::addFlag(const APMPBFlagRef& flag, std::optional<std::int64_t> experimentID) {
    if (!experimentID) {
        APMEManager::monitor().logWithLevel(2, 840003, "Cannot add flag into empty experiment ID");
        return;
    }
    const Value id(static_cast<long long>(*experimentID));
    if (!flag) {
        APMEManager::monitor().logWithLevel(2, 840004, "Cannot add an invalid flag into a snapshot",
                                            id);
        return;
    }
    // Held from the lookup to the insertion, so two threads adding to the same new ID cannot each
    // create an experiment and lose a flag. The experiment's mutex is taken inside this one;
    // experiments never call back into a snapshot, so the order cannot reverse.
    std::lock_guard lock(mutex_);
    auto it = experimentsByExperimentID_.find(*experimentID);
    if (it != experimentsByExperimentID_.end()) {
        it->second->addFlag(flag);
        return;
    }
    auto experiment = APMEExperiment::initWithExperimentID(id, std::vector<APMPBFlagRef>{flag});
    if (experiment) experimentsByExperimentID_[*experimentID] = std::move(experiment);
}

void APMESnapshot::addFlags(const std::vector<APMPBFlagRef>& flags,
                            std::optional<std::int64_t> experimentID) {
    // The lock is taken per flag, not for the list, so a reader on another thread may see part of
    // the flags added.
    for (const auto& flag : flags) addFlag(flag, experimentID);
}

std::vector<std::shared_ptr<APMEExperiment>> APMESnapshot::experiments() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<APMEExperiment>> out;
    // These are the snapshot's own experiments, not copies: a flag added through one of them shows
    // up in the snapshot.
    for (const auto& [id, experiment] : experimentsByExperimentID_) out.push_back(experiment);
    return out;
}

std::shared_ptr<APMPBSnapshot> APMESnapshot::proto() const {
    auto message = APMPBSnapshot::make();
    // The name is fixed at construction, so it is read without the mutex. The time stamp and the
    // manual activation mark are not written to the message.
    APMPBSetString(message.get(), kAPMPBSnapshotSDKName, Value(SDKName_));
    std::vector<APMPBObject> experiments;
    for (const auto& experiment : this->experiments()) {
        if (auto p = experiment->proto()) experiments.emplace_back(p);
    }
    APMPBSetArray(message.get(), kAPMPBSnapshotExperiments, experiments);
    return message;
}

std::shared_ptr<APMESnapshot> APMESnapshot::copy() const {
    // The experiments are listed under the lock and copied after it is released, with
    // initWithSDKName making the separate copies.
    return initWithSDKName(Value(SDKName_), experiments());
}

double APMESnapshot::timestamp() const {
    std::lock_guard lock(mutex_);
    return timestamp_;
}

void APMESnapshot::setTimestamp(double timestamp) {
    std::lock_guard lock(mutex_);
    timestamp_ = timestamp;
}

bool APMESnapshot::manuallyActivated() const {
    std::lock_guard lock(mutex_);
    return manuallyActivated_;
}

void APMESnapshot::setManuallyActivated(bool manuallyActivated) {
    std::lock_guard lock(mutex_);
    manuallyActivated_ = manuallyActivated;
}
