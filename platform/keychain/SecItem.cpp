/*
 * Keeps keychain items in one property list file per keychain and serves add, find, update and
 * delete on them. Each of the four calls first waits if a test holds it, then takes the
 * process-wide lock, takes any injected failure, checks its arguments, loads the file into a local
 * Store, and works on that copy. Changes last only when save writes the copy back, so an early
 * return leaves the stored items as they were. The sim::Keychain functions arm the holds and
 * failures and inspect the files.
 */
#include "platform/keychain/SecItem.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/bundle/Home.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/keychain/SecItemTesting.h"
#include "platform/log/Log.h"

namespace {

using Op = sim::Keychain::Operation;
constexpr const char* kItemsKey = "items";

std::mutex& keychainMutex() {
    static std::mutex m;
    return m;
}
// A failure a test injected, and the call it is meant for.
struct Injected {
    OSStatus status;
    Dictionary aim;
};
// Holds at most one failure per operation and is guarded by keychainMutex(), which callers must
// already have.
std::map<Op, Injected>& injected() {
    static std::map<Op, Injected> f;
    return f;
}

// These attributes decide whether two items are the same one, and they are also the only keys a
// test may aim with. Adding a key here changes duplicates, matching and aims together.
const char* const kIdentityKeys[] = {kSecClass,           kSecAttrService,        kSecAttrAccount,
                                     kSecAttrAccessGroup, kSecAttrApplicationTag, kSecAttrKeyType,
                                     kSecAttrKeyClass};

// An aim names an item by its identity attributes only; anything else could
// never single out the call a test means.
void checkAim(const char* what, const Dictionary& aim) {
    if (aim.empty()) throw std::invalid_argument(std::string(what) + ": no item to aim at");
    for (const auto& entry : aim) {
        const std::string& key = entry.first;
        if (std::none_of(std::begin(kIdentityKeys), std::end(kIdentityKeys),
                         [&](const char* identity) { return key == identity; }))
            throw std::invalid_argument(std::string(what) + ": " + key + " names no item");
    }
}

// Only a call that names every attribute of the aim, with the same value, is
// at the aimed item: another component's call (from its own queue) is not.
bool isAimedAt(const Dictionary& aim, const Dictionary& call) {
    for (const auto& [key, value] : aim) {
        const Value* named = call.find(key);
        if (!named || *named != value) return false;
    }
    return true;
}

// A call held by sim::Keychain::holdNext, kept apart from the keychain's
// own lock so that other calls go on while one waits.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Op> armed;
    Dictionary aim;
    bool waiting = false;
    bool released = false;
};
// Never destroyed, so a call still waiting while the process exits does not lose its mutex and
// condition variable.
Hold& hold() {
    static auto* h = new Hold;
    return *h;
}

// Has to run before the caller takes keychainMutex(), or a held call would block every other
// keychain call.
void waitIfHeld(Op op, const Dictionary& call) {
    auto& h = hold();
    std::unique_lock lock(h.mutex);
    if (h.armed != op || !isAimedAt(h.aim, call)) return;
    // Disarming first makes the hold work once: a second matching call passes straight through.
    h.armed.reset();
    h.waiting = true;
    // Clears what an earlier release() left behind; otherwise the wait below would end at once.
    h.released = false;
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.released; });
    h.waiting = false;
}

// A call that does not fit the aim leaves the failure in place for a later one. A fitting call
// removes it, so it strikes once.
std::optional<OSStatus> takeInjected(Op op, const Dictionary& call) {
    auto& f = injected();
    auto it = f.find(op);
    if (it == f.end() || !isAimedAt(it->second.aim, call)) return std::nullopt;
    OSStatus s = it->second.status;
    f.erase(it);
    return s;
}

const char* const kAttributeKeys[] = {kSecClass,           kSecAttrService,        kSecAttrAccount,
                                      kSecAttrAccessGroup, kSecAttrLabel,          kSecAttrGeneric,
                                      kSecAttrAccessible,  kSecAttrApplicationTag, kSecAttrKeyType,
                                      kSecAttrKeyClass};

// The keychain a query aims at.
std::optional<std::string> keychainName(const Dictionary& query) {
    if (const Value* use = query.find(kSecUseKeychain)) return use->asString();
    if (const Value* list = query.find(kSecMatchSearchList)) {
        if (const Array* a = list->asArray(); a && !a->empty()) return (*a)[0].asString();
        return std::nullopt;
    }
    return std::string("login");
}

std::filesystem::path pathFor(const std::string& name) {
    return std::filesystem::path(sim::libraryPath()) / "Keychains" / (name + ".plist");
}

struct Store {
    std::filesystem::path path;
    Array items;
};

const OSLog& keychainLog() {
    // Never destroyed: a call may come from an exit handler.
    static const auto& log =
        *new std::shared_ptr<OSLog>(os_log_create("com.lumbrel.keychain", "SecItem"));
    return *log;
}

// `writing`: the call would write the file back; a keychain that cannot be
// read is never written, since the file may hold every item it had.
OSStatus load(const Dictionary& query, Store& store, bool writing) {
    auto name = keychainName(query);
    // The name becomes part of a file name, so a slash would lead out of the Keychains folder.
    if (!name || name->empty() || name->find('/') != std::string::npos) return errSecNoSuchKeychain;
    // Set before the read, because save needs the path even when no file exists yet.
    store.path = pathFor(*name);
    auto file = sim::FileSystem::readStoreFile(
        store.path, {sim::FileSystem::kSettingsReadLimit, sim::lumbrelHome()});
    switch (file.state) {
        case sim::FileSystem::StoreFileState::Absent:
            // No file counts as an empty keychain: a search then finds nothing, and the first add
            // creates the file.
            return errSecSuccess;
        case sim::FileSystem::StoreFileState::SetAside:
            os_log_error(keychainLog(), "The keychain " + store.path.string() + " was no file (" +
                                            std::strerror(file.error) +
                                            "); it was set aside and a new one is started.");
            return errSecSuccess;
        case sim::FileSystem::StoreFileState::Unreadable:
            if (writing)
                os_log_error(keychainLog(),
                             "Not saved: the keychain " + store.path.string() +
                                 " cannot be read (" + std::strerror(file.error) +
                                 "), and writing would replace every item it holds.");
            return errSecIO;
        case sim::FileSystem::StoreFileState::Read:
            break;
    }
    auto plist = PropertyListSerialization::propertyListWithData(*file.data);
    // Data that does not decode to a dictionary with an item array is an error, not an empty
    // keychain, so the writers stop here before they could replace it.
    if (!plist || !plist->isDictionary()) return errSecDecode;
    const Value& items = (*plist)[kItemsKey];
    if (!items.isArray()) return errSecDecode;
    store.items = *items.asArray();
    return errSecSuccess;
}

OSStatus save(const Store& store) {
    Dictionary root;
    root.set(kItemsKey, Value(store.items));
    auto data =
        PropertyListSerialization::dataWithPropertyList(Value(root), PropertyListFormat::Binary);
    if (!data) return errSecAllocate;
    int error = 0;
    // The file is always new (renamed over the old one), so it has this mode;
    // nothing is changed by path afterwards, where a link could stand.
    if (!sim::FileSystem::writeFileAtomically(store.path, *data, {sim::lumbrelHome(), 0600},
                                              &error)) {
        return errSecIO;
    }
    return errSecSuccess;
}

bool validClass(const Dictionary& query) {
    const Value& c = query[kSecClass];
    return c.asString() == std::string(kSecClassGenericPassword) ||
           c.asString() == std::string(kSecClassKey);
}

// Compares only what the query names. A query with class "genp" and service "A" therefore matches
// the items of accounts "x" and "y" alike. Label and generic data narrow a search too, though they
// play no part in identity.
bool matches(const Dictionary& item, const Dictionary& query) {
    for (const char* key : kIdentityKeys) {
        if (const Value* wanted = query.find(key)) {
            if (item[key] != *wanted) return false;
        }
    }
    for (const char* key : {kSecAttrLabel, kSecAttrGeneric}) {
        if (const Value* wanted = query.find(key)) {
            if (item[key] != *wanted) return false;
        }
    }
    return true;
}

// Unlike matches, this compares every identity key, including those missing on one side. Two items
// that differ only in that one has an access group are distinct.
bool sameIdentity(const Dictionary& a, const Dictionary& b) {
    for (const char* key : kIdentityKeys) {
        if (a[key] != b[key]) return false;
    }
    return true;
}

// Accepts either a true boolean or a nonzero integer.
bool flag(const Dictionary& query, const char* key) {
    return query[key].asBool().value_or(false) || query[key].asInt().value_or(0) != 0;
}

// Without returnAttributes the result is the bare data, whatever returnData says;
// SecItemCopyMatching ignores it when neither was asked for.
Value resultFor(const Dictionary& item, bool returnData, bool returnAttributes) {
    if (!returnAttributes) return item[kSecValueData];
    Dictionary out;
    for (const char* key : kAttributeKeys) {
        if (const Value* v = item.find(key)) out.set(key, *v);
    }
    for (const char* key : {kSecAttrCreationDate, kSecAttrModificationDate}) {
        if (const Value* v = item.find(key)) out.set(key, *v);
    }
    if (returnData) out.set(kSecValueData, item[kSecValueData]);
    return Value(out);
}

Value now() {
    return Value(Date::fromUnix(sim::wallClockSeconds()));
}

}  // namespace

OSStatus SecItemAdd(const Dictionary& attributes, Value* result) {
    waitIfHeld(Op::Add, attributes);
    std::lock_guard lock(keychainMutex());
    // An injected failure comes before any check or file access, so the stored items stay
    // untouched.
    if (auto s = takeInjected(Op::Add, attributes)) return *s;
    if (!validClass(attributes)) return errSecParam;
    const Value& data = attributes[kSecValueData];
    if (!data.isNull() && !data.isData()) return errSecParam;
    Store store;
    if (OSStatus s = load(attributes, store, true); s != errSecSuccess) return s;
    Dictionary item;
    // Copies known attributes only, which keeps request keys such as kSecReturnData and
    // kSecUseKeychain out of the file.
    for (const char* key : kAttributeKeys) {
        if (const Value* v = attributes.find(key)) item.set(key, *v);
    }
    if (!item.contains(kSecAttrAccessible)) {
        item.set(kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked);
    }
    // An item may be added without data; it is then stored with empty data, so a later search
    // still returns a data value.
    item.set(kSecValueData, data.isData() ? data : Value(Data{}));
    item.set(kSecAttrCreationDate, now());
    item.set(kSecAttrModificationDate, now());
    for (const Value& existing : store.items) {
        if (const Dictionary* d = existing.asDictionary(); d && sameIdentity(*d, item)) {
            return errSecDuplicateItem;
        }
    }
    store.items.push_back(Value(item));
    if (OSStatus s = save(store); s != errSecSuccess) return s;
    // Reached only after the save succeeded, so result is left alone on failure.
    if (result && flag(attributes, kSecReturnData)) *result = item[kSecValueData];
    return errSecSuccess;
}

OSStatus SecItemCopyMatching(const Dictionary& query, Value* result) {
    waitIfHeld(Op::CopyMatching, query);
    std::lock_guard lock(keychainMutex());
    if (auto s = takeInjected(Op::CopyMatching, query)) return *s;
    if (!validClass(query)) return errSecParam;
    Store store;
    if (OSStatus s = load(query, store, false); s != errSecSuccess) return s;
    const bool returnData = flag(query, kSecReturnData);
    const bool returnAttributes = flag(query, kSecReturnAttributes);
    // Any limit other than kSecMatchLimitAll, or none at all, means the first match in file order.
    const bool all = query[kSecMatchLimit].asString() == std::string(kSecMatchLimitAll);
    Array found;
    for (const Value& v : store.items) {
        const Dictionary* item = v.asDictionary();
        if (!item || !matches(*item, query)) continue;
        found.push_back(resultFor(*item, returnData, returnAttributes));
        if (!all) break;
    }
    if (found.empty()) return errSecItemNotFound;
    // A query that asks for neither data nor attributes only tests whether an item exists.
    if (result && (returnData || returnAttributes)) {
        *result = all ? Value(found) : found.front();
    }
    return errSecSuccess;
}

OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
    waitIfHeld(Op::Update, query);
    std::lock_guard lock(keychainMutex());
    if (auto s = takeInjected(Op::Update, query)) return *s;
    // Changing the class is refused, even to the value the item already has.
    if (!validClass(query) || attributesToUpdate.contains(kSecClass)) return errSecParam;
    const Value& data = attributesToUpdate[kSecValueData];
    if (!data.isNull() && !data.isData()) return errSecParam;
    Store store;
    if (OSStatus s = load(query, store, true); s != errSecSuccess) return s;
    bool any = false;
    for (std::size_t i = 0; i < store.items.size(); ++i) {
        Dictionary* item = store.items[i].isDictionary() ? &store.items[i].dictionary() : nullptr;
        if (!item || !matches(*item, query)) continue;
        any = true;
        Dictionary updated = *item;
        for (const auto& [key, value] : attributesToUpdate) updated.set(key, value);
        // Set after the caller's attributes, so it overrides a modification date among them.
        updated.set(kSecAttrModificationDate, now());
        // Earlier items in this loop are already updated in the local copy. If two items match and
        // both are given account "z", the first passes and the second collides with it. The call
        // then returns before save, so neither change reaches the file.
        for (std::size_t j = 0; j < store.items.size(); ++j) {
            const Dictionary* other = store.items[j].asDictionary();
            if (j != i && other && sameIdentity(*other, updated)) return errSecDuplicateItem;
        }
        *item = std::move(updated);
    }
    if (!any) return errSecItemNotFound;
    return save(store);
}

OSStatus SecItemDelete(const Dictionary& query) {
    waitIfHeld(Op::Delete, query);
    std::lock_guard lock(keychainMutex());
    if (auto s = takeInjected(Op::Delete, query)) return *s;
    if (!validClass(query)) return errSecParam;
    Store store;
    if (OSStatus s = load(query, store, true); s != errSecSuccess) return s;
    Array kept;
    for (const Value& v : store.items) {
        const Dictionary* item = v.asDictionary();
        // Entries that are not dictionaries cannot match and are kept. The match limit is not
        // consulted, so every match goes.
        if (!item || !matches(*item, query)) kept.push_back(v);
    }
    // Equal sizes mean nothing was removed, so the file is not rewritten.
    if (kept.size() == store.items.size()) return errSecItemNotFound;
    store.items = std::move(kept);
    return save(store);
}

namespace sim {

void Keychain::failNext(Operation operation, OSStatus status, const Dictionary& aim) {
    checkAim("failNext", aim);
    std::lock_guard lock(keychainMutex());
    // Replaces a failure still pending for the same operation.
    injected()[operation] = {status, aim};
}

void Keychain::holdNext(Operation operation, const Dictionary& aim) {
    checkAim("holdNext", aim);
    auto& h = hold();
    std::lock_guard lock(h.mutex);
    h.armed = operation;
    h.aim = aim;
}

// Lets a test wait until the armed call has really stopped, before it acts in the meantime. Gives
// false if that does not happen within the timeout.
bool Keychain::waitUntilHeld(std::chrono::milliseconds timeout) {
    auto& h = hold();
    std::unique_lock lock(h.mutex);
    return h.changed.wait_for(lock, timeout, [&] { return h.waiting; });
}

void Keychain::release() {
    auto& h = hold();
    std::lock_guard lock(h.mutex);
    // Also drops a hold that no call has reached yet, so it cannot stop a later one.
    h.armed.reset();
    h.released = true;
    h.changed.notify_all();
}

void Keychain::clearFailures() {
    // A held call is let go first. The hold's lock and the keychain lock are taken one after the
    // other, never nested.
    release();
    std::lock_guard lock(keychainMutex());
    injected().clear();
}

std::string Keychain::filePath(const SecKeychainRef& keychain) {
    return pathFor(keychain).string();
}

// Gives -1 when the keychain cannot be loaded, and 0 when its file does not exist yet. The query
// needs no class, since load looks only at the keychain name.
long Keychain::itemCount(const SecKeychainRef& keychain) {
    std::lock_guard lock(keychainMutex());
    Dictionary query;
    query.set(kSecUseKeychain, keychain);
    Store store;
    if (load(query, store, false) != errSecSuccess) return -1;
    return static_cast<long>(store.items.size());
}

}  // namespace sim
