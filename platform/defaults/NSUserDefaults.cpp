/*
 * Keeps each preferences domain as a dictionary in memory, backed by one property list file, and
 * tells observers about changes. A weak registry shares stores, so callers naming the same domain
 * get the same object while somebody holds it. Reads look at the persistent values first and the
 * registered defaults second, and the typed getters convert what that finds. Setters end in
 * write(), which checks the value, calls the prior observers, changes and saves under mutex_, then
 * calls observers again with the mutex released. While a store's file cannot be read nothing is
 * saved; changed keys are remembered and merged once it loads.
 */
#include "platform/defaults/NSUserDefaults.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/NSStringValue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"

namespace {

const OSLog& defaultsLog() {
    static const auto* log =
        new auto(os_log_create("com.vantorel.Lumbrel.platform", "defaults"));  // outlives exit
    return **log;
}

// Never destroyed: stores are still written from exit handlers, which may
// run after the static objects made later than their registration are gone.
std::mutex& registryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Entries are weak: the registry finds a live store but does not keep it alive. An expired entry
// stays until the next lookup of its domain replaces it.
std::map<std::string, std::weak_ptr<NSUserDefaults>>& registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<NSUserDefaults>>;
    return *r;
}
std::shared_ptr<NSUserDefaults> lookup(const std::string& domain) {
    // Held while a new store is built, its file read included, so two threads asking for the same
    // domain cannot end up with two stores saving over each other.
    std::lock_guard lock(registryMutex());
    auto& entry = registry()[domain];
    if (auto live = entry.lock()) return live;
    // Reached also when an earlier store of this domain has died. The new one starts from the
    // file, without the registered defaults and observers of the old one.
    auto created = std::make_shared<NSUserDefaults>(domain);
    entry = created;
    return created;
}

// A change dictionary carries a missing value as an explicit null, as Cocoa's key-value observing
// does with NSNull.
Value nullIfMissing(const std::optional<Value>& v) {
    return v ? *v : Value();
}

}  // namespace

// A failed load does not stop construction: the store starts empty, and unreadable_ remembers the
// reason.
NSUserDefaults::NSUserDefaults(std::string domain) : domain_(std::move(domain)) {
    load();
}

std::string NSUserDefaults::standardDomainName() {
    auto identifier = NSBundle::mainBundle()->bundleIdentifier();
    if (!identifier.empty()) return identifier;
    return NSProcessInfo::processInfo()->processName();
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
    // The standard store lives for the process, as the platform's does, and
    // past the static objects, for writes from exit handlers.
    static const auto* store = new std::shared_ptr<NSUserDefaults>(lookup(standardDomainName()));
    return *store;
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::initWithSuiteName(const std::string& suiteName) {
    if (suiteName.empty() || suiteName == "NSGlobalDomain") return nullptr;
    return lookup(suiteName);
}

// Live stores are reloaded in place, so pointers held elsewhere stay good. Registered defaults and
// observers are kept.
void NSUserDefaults::resetForTesting() {
    // Strong references are collected first, so no store's mutex is taken while the registry's is
    // held, and no store dies halfway through its reset.
    std::vector<std::shared_ptr<NSUserDefaults>> live;
    {
        std::lock_guard lock(registryMutex());
        for (auto& [name, weak] : registry())
            if (auto store = weak.lock()) live.push_back(store);
    }
    for (auto& store : live) {
        std::lock_guard lock(store->mutex_);
        store->persistent_ = Dictionary();
        store->changedWhileUnreadable_.clear();
        // Zeroed before the load so that a file still unreadable is logged again; load() is silent
        // when the error has not changed.
        store->unreadable_ = 0;
        store->load();
    }
}

std::string NSUserDefaults::filePath() const {
    return (std::filesystem::path(sim::preferencesPath()) / (domain_ + ".plist")).string();
}

// Reads the file into persistent_ and returns false if it may hold settings that could not be
// read. Missing, set aside and malformed files count as loaded and leave persistent_ as it was, so
// callers start with it empty. Outside the constructor, mutex_ must be held.
bool NSUserDefaults::load() {
    const std::filesystem::path path = filePath();
    auto file = sim::FileSystem::readStoreFile(
        path, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()});
    switch (file.state) {
        case sim::FileSystem::StoreFileState::Absent:
            unreadable_ = 0;
            return true;
        case sim::FileSystem::StoreFileState::SetAside:
            os_log_error(defaultsLog(), "Could not read preferences file " + path.string() + ": " +
                                            std::strerror(file.error) + "; using defaults.");
            // Zero allows saving again: as with a missing file, the next write creates a new one.
            unreadable_ = 0;
            return true;
        case sim::FileSystem::StoreFileState::Unreadable:
            // Logged when the error changes, not each time: persistLocked tries the load again at
            // every save, which would repeat the line.
            if (unreadable_ != file.error) {
                os_log_error(defaultsLog(),
                             "Could not read preferences file " + path.string() + ": " +
                                 std::strerror(file.error) +
                                 "; it is left as it is and nothing is saved over it.");
            }
            // The error number doubles as a flag: while it is not zero, persistLocked must not
            // write before a load has succeeded.
            unreadable_ = file.error;
            return false;
        case sim::FileSystem::StoreFileState::Read:
            break;
    }
    unreadable_ = 0;
    NSError error;
    auto plist = PropertyListSerialization::propertyListWithData(*file.data, &error);
    // A well-formed list with an array or a string at the top is refused too, since only a
    // dictionary can hold settings by key.
    if (!plist || !plist->isDictionary()) {
        os_log_error(defaultsLog(), "Preferences file " + path.string() +
                                        " is not a valid property list; using defaults.");
        // Done before a later save could replace the contents; unreadable_ is already 0, so that
        // save will not be held back.
        sim::FileSystem::setAsideStoreFile(path, ".corrupt", sim::lumbrelHome());
        return true;
    }
    persistent_ = *plist->asDictionary();
    return true;
}

// Saves the whole domain; the caller holds mutex_. `key` is the one just changed, or nullopt when
// nothing new was set, as from CFPreferencesAppSynchronize. After a failure the values stay in
// memory, where reads still find them.
bool NSUserDefaults::persistLocked(const std::optional<std::string>& key) {
    if (unreadable_ != 0) {
        // The file may have become readable: what it holds comes first, with
        // this run's changes over it.
        const Dictionary changed = persistent_;
        // Names are recorded rather than values, because a removed key leaves no trace in the
        // dictionary; its name is what lets the merge remove it from the file's settings too.
        if (key) changedWhileUnreadable_.insert(*key);
        // Emptied so that the merge starts from the file's contents alone, even if the file has
        // gone by now and load() sets nothing.
        persistent_ = Dictionary();
        if (!load()) {
            // The failed load left the dictionary empty, so this run's values are put back.
            persistent_ = changed;
            os_log_error(defaultsLog(), "Not saved: the preferences file " + filePath() +
                                            " cannot be read (" + std::strerror(unreadable_) +
                                            "), and writing would replace every setting it "
                                            "holds. The change holds for this run only.");
            return false;
        }
        // Say the file holds a=1, b=2 and c=3, and this run set a=5 and removed b. The load brings
        // back all three; then a becomes 5, b goes because `changed` lacks it, and c stays as it
        // was.
        for (const auto& name : changedWhileUnreadable_) {
            if (const Value* value = changed.find(name)) {
                persistent_.set(name, *value);
            } else {
                persistent_.remove(name);
            }
        }
        // Cleared even if the write below fails: persistent_ now holds the file's settings and the
        // changes together, so the next save can write it as it is.
        changedWhileUnreadable_.clear();
    }
    NSError error;
    auto data = PropertyListSerialization::dataWithPropertyList(Value(persistent_),
                                                                PropertyListFormat::Binary, &error);
    int err = 0;
    if (!data) {
        os_log_error(defaultsLog(), "Could not encode preferences for " + domain_ + ": " +
                                        error.localizedDescription());
        return false;
    }
    // Written only inside the home: never through a link in place of the
    // preferences folder or of any folder above it.
    if (!sim::FileSystem::writeFileAtomically(filePath(), *data, {sim::lumbrelHome()}, &err)) {
        os_log_error(defaultsLog(),
                     "Could not write preferences file " + filePath() + ": " + std::strerror(err));
        return false;
    }
    return true;
}

// A persistent value hides the registered default, and removing it uncovers the default again.
// Takes no lock itself, so the caller must hold mutex_.
std::optional<Value> NSUserDefaults::effectiveLocked(const std::string& key) const {
    if (const Value* v = persistent_.find(key)) return *v;
    if (const Value* v = registration_.find(key)) return *v;
    return std::nullopt;
}

std::optional<Value> NSUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(key);
}

// Returns copies, so write() can go through them with mutex_ released while callbacks add or
// remove observers.
std::vector<NSUserDefaults::Registration> NSUserDefaults::observersFor(
    const std::string& key) const {
    std::lock_guard lock(mutex_);
    std::vector<Registration> out;
    for (const auto& r : observers_)
        if (r.keyPath == key) out.push_back(r);
    return out;
}

void NSUserDefaults::deliver(const Registration& r, const std::string& key,
                             const Dictionary& change) {
    // An observer removed by an earlier observer of this same change is not
    // called any more.
    {
        // This scope ends before the callback, so the observer can read or set values in this
        // store.
        std::lock_guard lock(mutex_);
        bool registered = false;
        for (const auto& live : observers_)
            registered |=
                live.identity == r.identity && live.keyPath == key && live.context == r.context;
        if (!registered) return;
    }
    // The strong reference keeps the observer alive during the call; one that has already been
    // destroyed is skipped.
    if (auto observer = r.observer.lock())
        observer->observeValueForKeyPath(key, this, &change, r.context);
}

// Setting a key to the value it already has is not treated specially: it is saved and observers
// are told.
void NSUserDefaults::write(const std::string& key, const std::optional<Value>& value) {
    // A value the file cannot hold would make every later save of the suite
    // fail; it is refused here and the old value stays.
    if (value) {
        NSError error;
        // The value is encoded alone in a one-entry dictionary just to see whether the format
        // accepts it; the bytes are thrown away.
        if (!PropertyListSerialization::dataWithPropertyList(Value(Dictionary{{key, *value}}),
                                                             PropertyListFormat::Binary, &error)) {
            os_log_error(defaultsLog(), "Refused to store a value for key " + key + " in " +
                                            domain_ + ": " + error.localizedDescription());
            return;
        }
    }
    auto observers = observersFor(key);
    std::optional<Value> old;
    // This is the effective value, so for a key that was never set observers get the registered
    // default as the old one. Nothing but the notifications uses it.
    if (!observers.empty()) old = objectForKey(key);

    for (const auto& r : observers) {
        // Observers with the prior option are called here without a new value, and again after the
        // change like the others.
        if (!(r.options & NSKeyValueObservingOptionPrior)) continue;
        Dictionary change{{NSKeyValueChangeKindKey, Value(1u)},
                          {NSKeyValueChangeNotificationIsPriorKey, Value(true)}};
        if (r.options & NSKeyValueObservingOptionOld)
            change.set(NSKeyValueChangeOldKey, nullIfMissing(old));
        deliver(r, key, change);
    }

    std::optional<Value> now;
    {
        std::lock_guard lock(mutex_);
        if (value)
            persistent_.set(key, *value);
        else
            persistent_.remove(key);
        // The result is not needed: a failure has been logged, and since saves write the whole
        // dictionary, the next one that works includes this change.
        persistLocked(key);
        // Read after the save, which may have merged the file into persistent_. If a key with a
        // registered default of 5 is removed, observers get 5 as the new value, not null.
        now = effectiveLocked(key);
    }

    // Looked up again, so an observer added during a prior callback hears of this change as well.
    for (const auto& r : observersFor(key)) {
        Dictionary change{{NSKeyValueChangeKindKey, Value(1u)}};
        if (r.options & NSKeyValueObservingOptionNew)
            change.set(NSKeyValueChangeNewKey, nullIfMissing(now));
        if (r.options & NSKeyValueObservingOptionOld)
            change.set(NSKeyValueChangeOldKey, nullIfMissing(old));
        deliver(r, key, change);
    }
}

void NSUserDefaults::setObject(const std::optional<Value>& value, const std::string& key) {
    // A property list has no null, so setting one removes the key.
    if (value && value->isNull()) {
        write(key, std::nullopt);
        return;
    }
    write(key, value);
}

void NSUserDefaults::removeObjectForKey(const std::string& key) {
    write(key, std::nullopt);
}

// The URL is stored as a plain string, which stringForKey reads back.
void NSUserDefaults::setURL(const std::optional<std::string>& url, const std::string& key) {
    write(key, url ? std::optional<Value>(Value(*url)) : std::nullopt);
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto s = v->asString()) return s;
    if (v->isNumber()) {
        if (v->type() == Value::Type::Double) {
            // to_string gives six decimals: 2.5 becomes `2.500000` and is cut to `2.5`. 100.0 is
            // cut to `100.` and then loses the point; the point is what keeps the zeros before it.
            // Digits past the sixth decimal are rounded away.
            auto text = std::to_string(*v->asDouble());
            text.erase(text.find_last_not_of('0') + 1);
            if (!text.empty() && text.back() == '.') text.pop_back();
            return text;
        }
        // Unsigned values have their own branch because the upper half of their range does not fit
        // a signed integer.
        if (v->type() == Value::Type::UInt) return std::to_string(*v->asUInt());
        return std::to_string(*v->asInt());
    }
    return std::nullopt;
}

// Like the array and dictionary getters, this converts nothing: a value of another type counts as
// missing.
std::optional<Data> NSUserDefaults::dataForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->isData()) return std::nullopt;
    return *v->asData();
}

std::optional<Array> NSUserDefaults::arrayForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->isArray()) return std::nullopt;
    return *v->asArray();
}

std::optional<Dictionary> NSUserDefaults::dictionaryForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

std::optional<std::vector<std::string>> NSUserDefaults::stringArrayForKey(
    const std::string& key) const {
    auto array = arrayForKey(key);
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *array) {
        auto s = item.asString();
        // One item that is not a string voids the whole result, so callers never get a shortened
        // list.
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

// A missing key and a value with no boolean reading both give false; unlike
// CFPreferencesGetAppBooleanValue, nothing tells the caller which it was.
bool NSUserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    if (auto d = v->asDouble()) return *d != 0;
    if (auto s = v->asString()) return NSStringValue::boolValue(*s);
    return false;
}

std::int64_t NSUserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return 0;
    if (auto b = v->asBool()) return *b ? 1 : 0;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto d = v->asDouble()) return static_cast<std::int64_t>(*d);
    if (auto s = v->asString()) return NSStringValue::integerValue(*s);
    return 0;
}

double NSUserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return 0;
    if (auto b = v->asBool()) return *b ? 1 : 0;
    if (auto d = v->asDouble()) return *d;
    if (auto s = v->asString()) return NSStringValue::doubleValue(*s);
    return 0;
}

// Adds to what was registered before; for a key given twice the later value wins. Nothing is
// written to disk and no observer is called.
void NSUserDefaults::registerDefaults(const Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registration_.set(key, value);
}

Dictionary NSUserDefaults::volatileRegistrationDomain() const {
    std::lock_guard lock(mutex_);
    return registration_;
}

Dictionary NSUserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    return persistent_;
}

Dictionary NSUserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    // Starts from the persistent values and fills in the missing keys, which gives the same
    // precedence as effectiveLocked.
    Dictionary out = persistent_;
    for (const auto& [key, value] : registration_)
        if (!out.contains(key)) out.set(key, value);
    return out;
}

// Does no work, because write() saves at each change. CFPreferencesAppSynchronize is the call that
// compares memory with the file.
bool NSUserDefaults::synchronize() {
    return true;
}

void NSUserDefaults::addObserver(const std::shared_ptr<NSKeyValueObserver>& observer,
                                 const std::string& keyPath, NSKeyValueObservingOptions options,
                                 void* context) {
    if (!observer) return;
    {
        std::lock_guard lock(mutex_);
        // The store does not keep the observer alive. The bare address beside the weak pointer
        // lets removeObserver match an entry without locking it. Adding the same observer twice
        // makes two entries, and both are called.
        observers_.push_back({observer, observer.get(), keyPath, options, context});
    }
    // The initial call goes straight to the observer before addObserver returns, outside the lock
    // because the callback may use this store.
    if (options & NSKeyValueObservingOptionInitial) {
        Dictionary change{{NSKeyValueChangeKindKey, Value(1u)}};
        if (options & NSKeyValueObservingOptionNew)
            change.set(NSKeyValueChangeNewKey, nullIfMissing(objectForKey(keyPath)));
        observer->observeValueForKeyPath(keyPath, this, &change, context);
    }
}

void NSUserDefaults::removeObserver(NSKeyValueObserver* observer, const std::string& keyPath,
                                    void* context) {
    std::lock_guard lock(mutex_);
    // Removes the first match and stops, so an observer added twice has to be removed twice.
    // Without a match nothing happens.
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->identity == observer && it->keyPath == keyPath && it->context == context) {
            observers_.erase(it);
            return;
        }
    }
}

std::size_t NSUserDefaults::observerCount(const std::string& keyPath) const {
    std::lock_guard lock(mutex_);
    // Counts entries, including those whose observer has died without being removed.
    std::size_t n = 0;
    for (const auto& r : observers_)
        if (r.keyPath == keyPath) ++n;
    return n;
}
