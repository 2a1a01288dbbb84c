/*
 * Turns a graph of property-list Values and NSCoding objects into a flat table of slots that refer
 * to each other by index, and rebuilds the graph from such a table. The state of a run lives in
 * NSCoder::State, and the public NSCoder calls are a thin layer over it. When archiving,
 * encodeObject reaches encodeId, which calls the object's encodeWithCoder, which calls back into
 * the coder for its members. Unarchiving mirrors this: decodeForKey resolves a key to a slot,
 * decodeUID checks and caches it, and decodeBuiltin or a registered initWithCoder builds the
 * result, so classes must be registered before their archives are read. The first error recorded
 * is kept and decides the outcome of the run.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/foundation/PropertyList.h"

using namespace foundation_errors;

namespace {

// Bounds the recursion in both directions, so a very deep graph or archive ends in an error
// instead of recursing without limit.
constexpr int kMaxArchiveDepth = 512;
constexpr const char* kNull = "$null";

const std::vector<std::string>& propertyListClasses() {
    // Storage threads may decode while the process exits: never destroyed.
    static const auto* names = new std::vector<std::string>{"NSString", "NSNumber", "NSData",
                                                            "NSDate",   "NSArray",  "NSDictionary"};
    return *names;
}

// Folds the four mutable names into their immutable ones, because a Value has no mutable form.
// Other names, registered classes included, pass through unchanged.
std::string canonicalClass(const std::string& name) {
    if (name == "NSMutableArray") return "NSArray";
    if (name == "NSMutableDictionary") return "NSDictionary";
    if (name == "NSMutableString") return "NSString";
    if (name == "NSMutableData") return "NSData";
    return name;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Allowed classes of one decode call; `any` for insecure decoding.
struct Allowed {
    // When set, permits ignores names altogether.
    bool any = false;
    std::vector<std::string> names;

    // className is the archived name and chain the record's "$classes" list. A listed name matches
    // if it equals className after both are folded by canonicalClass, so {"NSMutableArray"}
    // permits "NSArray"; chain entries are compared as they stand. An empty list permits nothing
    // unless any is set.
    bool permits(const std::string& className, const std::vector<std::string>& chain) const {
        if (any) return true;
        for (const auto& n : names) {
            if (n == "NSObject") return true;
            if (canonicalClass(n) == canonicalClass(className)) return true;
            for (const auto& c : chain)
                if (c != "NSObject" && c == n) return true;
        }
        return false;
    }
    std::string describe() const { return "{(" + joinNames(names) + ")}"; }
};

// The mutex guards entries and is held only for a single map operation, not while an initWithCoder
// runs.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, NSCodingRegistry::Entry> entries;
    static Registry& shared() {
        static auto* r = new Registry();  // used from queue threads until exit
        return *r;
    }
};

NSError coderError(long long code, std::string text) {
    return NSError::withDescription(NSCocoaErrorDomain, code, std::move(text));
}

// The error used for failures found while reading an archive; misuse of the coder and failures
// while encoding go through coderError with kCoderInvalidValue instead.
NSError corrupt(const std::string& detail) {
    return coderError(
        kCoderReadCorrupt,
        "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + detail +
            ")");
}

}  // namespace

// ---------------------------------------------------------------------------
// Id

Id::Id(Value value) {
    // A null Value leaves value_ empty, so isNil needs no separate test for a Value that is
    // present but null.
    if (!value.isNull()) value_ = std::move(value);
}

// The four numeric and boolean types share "NSNumber", so a class check cannot tell a Bool from a
// Double. peekClass relies on the empty name for null to reject such a table entry.
std::string archiveClassName(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            return "";
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Double:
            return "NSNumber";
        case Value::Type::String:
            return "NSString";
        case Value::Type::Data:
            return "NSData";
        case Value::Type::Date:
            return "NSDate";
        case Value::Type::Array:
            return "NSArray";
        case Value::Type::Dictionary:
            return "NSDictionary";
    }
    return "";
}

std::string Id::className() const {
    if (object_) return object_->className();
    if (value_) return archiveClassName(*value_);
    return "";
}

// ---------------------------------------------------------------------------
// Registry

void NSCodingRegistry::registerClass(std::string className, InitWithCoder initWithCoder,
                                     bool supportsSecureCoding) {
    auto& r = Registry::shared();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[std::move(className)] = Entry{std::move(initWithCoder), supportsSecureCoding};
}

std::optional<NSCodingRegistry::Entry> NSCodingRegistry::lookup(const std::string& className) {
    auto& r = Registry::shared();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(className);
    if (it == r.entries.end()) return std::nullopt;
    // Returns a copy, so the lock is released before the caller runs initWithCoder. That
    // initializer may decode nested objects and come back here, which would deadlock on this
    // non-recursive mutex if it were still held.
    return it->second;
}

bool NSCodingRegistry::unregisterClass(const std::string& className) {
    auto& r = Registry::shared();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.entries.erase(className) > 0;
}

// ---------------------------------------------------------------------------
// Coder state

struct NSCoder::State {
    // Fixed before the coder is handed out; it selects which half of the fields below is in use.
    bool archiving = false;
    bool secure = false;
    // Set once through fail and not cleared during the run.
    std::optional<NSError> error;
    // Number of objects or records currently being entered. encodeId passes it to encodeValue as
    // the starting level, so a Value nested inside objects counts against the same limit as the
    // objects around it.
    int depth = 0;

    // Archiving.
    Array objects{Value(kNull)};
    // A stack: encodeId pushes one record per object being encoded, and the encode calls write
    // into the last one.
    std::vector<Dictionary> records{Dictionary{}};  // records[0] is $top
    // Keyed by address, so two references to one object share a slot, while two equal but distinct
    // objects get one each.
    std::map<const NSObject*, std::uint64_t> objectUIDs;
    std::map<std::string, std::uint64_t> stringUIDs;
    std::map<std::string, std::uint64_t> classUIDs;

    // Unarchiving.
    Value archive;
    // Points into archive, as do the entries of current, so archive must not be changed or
    // replaced once these are set.
    const Array* archived = nullptr;
    std::vector<const Dictionary*> current;  // current[0] is $top
    // Results by slot. Handing out the stored Id again is what makes two references to one slot
    // yield the same shared_ptr.
    std::map<std::uint64_t, Id> decoded;
    // Slots whose decoding has started but not finished; meeting one of them again means the
    // archive refers back to itself.
    std::set<std::uint64_t> inProgress;
    // The root's class list, kept because decodeObjectForKey adds it to the property-list classes
    // in secure mode.
    Allowed topAllowed;

    void fail(NSError e) {
        // Later errors are mostly consequences of the first, so they are dropped and the original
        // cause is reported.
        if (!error) error = std::move(e);
    }

    // --- archiving ---

    std::uint64_t push(Value v) {
        // The index of the new slot is its UID. Slot 0 is taken by "$null" from the start, so a
        // pushed value gets 1 or more and 0 is free to mean nil.
        objects.push_back(std::move(v));
        return objects.size() - 1;
    }

    // Writes a class record the first time a name is used and returns the same slot afterwards.
    // For a class Foo the chain is ["Foo", "NSObject"]; C++ base classes between the two are not
    // recorded.
    std::uint64_t classUID(const std::string& name) {
        auto it = classUIDs.find(name);
        if (it != classUIDs.end()) return it->second;
        Array chain{Value(name)};
        if (name != "NSObject") chain.push_back(Value("NSObject"));
        Dictionary record;
        record.set("$classes", Value(std::move(chain)));
        record.set("$classname", Value(name));
        auto uid = push(Value(std::move(record)));
        classUIDs[name] = uid;
        return uid;
    }

    // Stores v in the table and returns its slot, or 0 for null. Strings are shared but numbers
    // and data are not. For the root array ["a", "a"], the array reserves slot 1, the first "a"
    // gets 2, the second finds 2 in stringUIDs, and the class record gets 3; slot 1 then becomes
    // NS.objects [2, 2] with $class 3.
    std::uint64_t encodeValue(const Value& v, int level) {
        if (level > kMaxArchiveDepth) {
            fail(coderError(kCoderInvalidValue, "Object graph nested too deeply to archive."));
            return 0;
        }
        switch (v.type()) {
            case Value::Type::Null:
                return 0;
            case Value::Type::String: {
                const std::string s = *v.asString();
                auto it = stringUIDs.find(s);
                if (it != stringUIDs.end()) return it->second;
                auto uid = push(v);
                stringUIDs[s] = uid;
                return uid;
            }
            case Value::Type::Bool:
            case Value::Type::Int:
            case Value::Type::UInt:
            case Value::Type::Double:
            case Value::Type::Data:
                return push(v);
            case Value::Type::Date: {
                // Reserves the slot before classUID may append a class record; the finished record
                // then replaces the placeholder by index.
                auto uid = push(Value());
                Dictionary record;
                record.set("NS.time", Value(v.asDate()->secondsSinceReferenceDate));
                record.set("$class", plist_uid::make(classUID("NSDate")));
                objects[uid] = Value(std::move(record));
                return uid;
            }
            case Value::Type::Array: {
                // The container takes its slot before its elements, so a root array sits at 1 and
                // its contents follow. The real record can only be filled in once the elements'
                // slots are known.
                auto uid = push(Value());
                Array refs;
                for (const auto& item : *v.asArray())
                    refs.push_back(plist_uid::make(encodeValue(item, level + 1)));
                Dictionary record;
                record.set("NS.objects", Value(std::move(refs)));
                record.set("$class", plist_uid::make(classUID("NSArray")));
                objects[uid] = Value(std::move(record));
                return uid;
            }
            case Value::Type::Dictionary: {
                auto uid = push(Value());
                Array keys, refs;
                // Keys and values go into two parallel arrays, pushed in step; decodeBuiltin pairs
                // them up again by position. Keys pass through encodeValue too, so a key and an
                // equal string value share one slot.
                for (const auto& [key, item] : *v.asDictionary()) {
                    keys.push_back(plist_uid::make(encodeValue(Value(key), level + 1)));
                    refs.push_back(plist_uid::make(encodeValue(item, level + 1)));
                }
                Dictionary record;
                record.set("NS.keys", Value(std::move(keys)));
                record.set("NS.objects", Value(std::move(refs)));
                record.set("$class", plist_uid::make(classUID("NSDictionary")));
                objects[uid] = Value(std::move(record));
                return uid;
            }
        }
        return 0;
    }

    // Encodes an Id and returns its slot, with 0 for nil and on failure; the caller tells these
    // two apart by looking at error.
    std::uint64_t encodeId(NSCoder& coder, const Id& id) {
        if (error) return 0;
        if (const Value* v = id.value()) return encodeValue(*v, depth);
        auto object = id.object();
        if (!object) return 0;
        auto known = objectUIDs.find(object.get());
        // Also covers an object still being encoded: one that refers to itself gets its own slot
        // number back instead of recursing for ever. Such a cycle can be written, but decodeUID
        // refuses it when reading.
        if (known != objectUIDs.end()) return known->second;
        const std::string name = object->className();
        // NSCoding is a mix-in beside NSObject rather than a base of it, so a dynamic cast is
        // needed to reach it from an NSObject pointer.
        auto* coding = dynamic_cast<const NSCoding*>(object.get());
        if (!coding) {
            fail(coderError(
                kCoderInvalidValue,
                "Class '" + name + "' does not conform to NSCoding and cannot be archived."));
            return 0;
        }
        if (secure && !coding->supportsSecureCoding()) {
            fail(coderError(kCoderInvalidValue,
                            "This coder requires that classes adopt NSSecureCoding. Class '" +
                                name + "' does not adopt it."));
            return 0;
        }
        if (depth >= kMaxArchiveDepth) {
            fail(coderError(kCoderInvalidValue, "Object graph nested too deeply to archive."));
            return 0;
        }
        auto uid = push(Value());
        // Must be entered before encodeWithCoder runs, or a reference back to this object from its
        // members would encode it again.
        objectUIDs[object.get()] = uid;
        // From here until the pop, the encode calls made by the object land in this fresh record
        // and not in that of its parent.
        records.emplace_back();
        ++depth;
        // Caught here so that depth and records are unwound below and the exception turns into the
        // run's error.
        try {
            coding->encodeWithCoder(coder);
        } catch (const std::exception& e) {
            fail(coderError(kCoderInvalidValue,
                            "Encoding an object of class '" + name + "' failed: " + e.what()));
        } catch (...) {
            fail(coderError(kCoderInvalidValue,
                            "Encoding an object of class '" + name + "' failed."));
        }
        --depth;
        Dictionary record = std::move(records.back());
        records.pop_back();
        record.set("$class", plist_uid::make(classUID(name)));
        objects[uid] = Value(std::move(record));
        return uid;
    }

    // --- unarchiving ---

    const Value* recordValue(const std::string& key) const {
        // Looks the key up in the record of the object being decoded, or in $top while the root is
        // being fetched.
        if (current.empty()) return nullptr;
        return current.back()->find(key);
    }

    struct ClassInfo {
        std::string name;
        std::vector<std::string> chain;
    };

    // Follows $class to the class record and reads its name and chain. Slot 0 is refused because
    // it holds "$null". A missing $classes or non-string entries in it are tolerated and only make
    // the chain shorter.
    std::optional<ClassInfo> classInfo(const Dictionary& record) {
        const Value* ref = record.find("$class");
        auto uid = ref ? plist_uid::get(*ref) : std::nullopt;
        if (!uid || *uid == 0 || *uid >= archived->size()) {
            fail(corrupt("object record without a valid $class"));
            return std::nullopt;
        }
        const Dictionary* cls = (*archived)[*uid].asDictionary();
        const Value* nameValue = cls ? cls->find("$classname") : nullptr;
        if (!nameValue || !nameValue->isString()) {
            fail(corrupt("invalid class record"));
            return std::nullopt;
        }
        ClassInfo info{*nameValue->asString(), {}};
        if (const Value* classes = cls->find("$classes"); classes && classes->isArray())
            for (const auto& c : *classes->asArray())
                if (auto s = c.asString()) info.chain.push_back(*s);
        return info;
    }

    // The class name of the object at uid without decoding it.
    std::optional<ClassInfo> peekClass(const Value& raw) {
        // A reference is itself a dictionary Value, so it has to be told apart before the entry is
        // treated as an object record.
        if (raw.isDictionary()) {
            if (plist_uid::get(raw)) {
                fail(corrupt("object table entry is a reference"));
                return std::nullopt;
            }
            return classInfo(*raw.asDictionary());
        }
        std::string name = archiveClassName(raw);
        // Null has no class name, and arrays must appear as NSArray records, so neither is
        // accepted inline in the table.
        if (name.empty() || raw.isArray()) {
            fail(corrupt("invalid object table entry"));
            return std::nullopt;
        }
        return ClassInfo{name, {}};
    }

    // Decodes a property-list value referenced from inside NSArray /
    // NSDictionary records.
    std::optional<Value> decodeContainedValue(NSCoder& coder, const Value& ref) {
        auto uid = plist_uid::get(ref);
        if (!uid) {
            fail(corrupt("collection element is not a reference"));
            return std::nullopt;
        }
        // The caller's class list is not applied to the contents of a collection; property-list
        // classes are permitted there in its place.
        Allowed plist{false, propertyListClasses()};
        Id id = decodeUID(coder, *uid, plist, "NS.objects");
        if (error) return std::nullopt;
        // Needed besides the class check, because a registered class whose $classes chain names a
        // property-list class passes that check and still decodes to an object.
        if (id.object()) {
            fail(corrupt("collection holds an object that is not a property-list value"));
            return std::nullopt;
        }
        // Slot 0 comes back as a nil Id and becomes a null Value, so nulls inside arrays and as
        // dictionary values survive the round trip.
        return id.value() ? *id.value() : Value();
    }

    // Returns nullopt in two cases: with error set when a built-in record is malformed, and
    // without it when the class is not handled here. decodeUID uses that difference to decide
    // whether to go on to decodeObject.
    std::optional<Value> decodeBuiltin(NSCoder& coder, const std::string& name,
                                       const Dictionary& record) {
        const std::string canonical = canonicalClass(name);
        if (canonical == "NSArray") {
            const Value* refs = record.find("NS.objects");
            if (!refs || !refs->isArray()) {
                fail(corrupt("NSArray without NS.objects"));
                return std::nullopt;
            }
            Array out;
            for (const auto& ref : *refs->asArray()) {
                auto v = decodeContainedValue(coder, ref);
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
            }
            return Value(std::move(out));
        }
        if (canonical == "NSDictionary") {
            const Value* keys = record.find("NS.keys");
            const Value* refs = record.find("NS.objects");
            if (!keys || !refs || !keys->isArray() || !refs->isArray() ||
                keys->asArray()->size() != refs->asArray()->size()) {
                fail(corrupt("NSDictionary without matching NS.keys and NS.objects"));
                return std::nullopt;
            }
            Dictionary out;
            for (std::size_t i = 0; i < keys->asArray()->size(); ++i) {
                auto key = decodeContainedValue(coder, (*keys->asArray())[i]);
                if (!key) return std::nullopt;
                // A null key, which is a reference to slot 0, is rejected here as well.
                if (!key->isString()) {
                    fail(corrupt("NSDictionary key is not a string"));
                    return std::nullopt;
                }
                auto value = decodeContainedValue(coder, (*refs->asArray())[i]);
                if (!value) return std::nullopt;
                out.set(*key->asString(), std::move(*value));
            }
            return Value(std::move(out));
        }
        if (canonical == "NSDate") {
            const Value* t = record.find("NS.time");
            auto seconds = t && t->isNumber() ? t->asDouble() : std::nullopt;
            if (!seconds) {
                fail(corrupt("NSDate without NS.time"));
                return std::nullopt;
            }
            return Value(Date{*seconds});
        }
        if (canonical == "NSString") {
            const Value* s = record.find("NS.string");
            if (!s || !s->isString()) {
                fail(corrupt("NSString without NS.string"));
                return std::nullopt;
            }
            return *s;
        }
        if (canonical == "NSData") {
            const Value* d = record.find("NS.data");
            if (!d || !d->isData()) {
                fail(corrupt("NSData without NS.data"));
                return std::nullopt;
            }
            return *d;
        }
        return std::nullopt;
    }

    // Turns a slot into an Id. Nil is returned for slot 0 before any class check, so nil is
    // acceptable whatever classes are allowed; nil with error set means failure.
    Id decodeUID(NSCoder& coder, std::uint64_t uid, const Allowed& allowed,
                 const std::string& key) {
        if (error) return {};
        if (uid == 0) return {};
        if (uid >= archived->size()) {
            fail(corrupt("reference out of range"));
            return {};
        }
        const Value& raw = (*archived)[uid];
        auto info = peekClass(raw);
        if (!info) return {};
        // Comes before the cache lookup, so a slot decoded earlier under a wider class list is
        // checked again for each later reference.
        if (!allowed.permits(info->name, info->chain)) {
            fail(corrupt("value for key '" + key + "' was of unexpected class '" + info->name +
                         "'. Allowed classes are '" + allowed.describe() + "'."));
            return {};
        }
        auto done = decoded.find(uid);
        if (done != decoded.end()) return done->second;
        // A finished slot has already returned from the cache above, so one found here is still
        // being built further up the call stack.
        if (inProgress.count(uid)) {
            fail(corrupt("reference cycle in archive"));
            return {};
        }
        if (depth >= kMaxArchiveDepth) {
            fail(corrupt("archive nested too deeply"));
            return {};
        }
        if (!raw.isDictionary()) {
            // Inline string, number or data.
            if (raw.isString() && *raw.asString() == kNull) {
                fail(corrupt("$null referenced outside slot 0"));
                return {};
            }
            decoded[uid] = Id(raw);
            return decoded[uid];
        }
        const Dictionary& record = *raw.asDictionary();
        // Marked before descending and cleared afterwards, so the same slot may be reached again
        // along another path without being taken for a cycle.
        inProgress.insert(uid);
        ++depth;
        Id result;
        if (auto builtin = decodeBuiltin(coder, info->name, record)) {
            result = Id(std::move(*builtin));
        } else if (!error) {
            result = decodeObject(coder, *info, record);
        }
        --depth;
        inProgress.erase(uid);
        // Nothing is cached after a failure, even if an initializer did return an object.
        if (error) return {};
        // For a registered object this happens only after its initWithCoder has returned, so the
        // object cannot be handed out half built.
        decoded[uid] = result;
        return result;
    }

    // Builds an object through its registered initializer. The lookup uses the exact archived
    // name, without canonicalClass.
    Id decodeObject(NSCoder& coder, const ClassInfo& info, const Dictionary& record) {
        const std::string canonical = canonicalClass(info.name);
        for (const auto& plist : propertyListClasses())
            if (canonical == plist) return {};  // decodeBuiltin already failed
        auto entry = NSCodingRegistry::lookup(info.name);
        if (!entry || !entry->initWithCoder) {
            fail(corrupt("cannot decode object of class (" + info.name +
                         ") for key; the class may be defined in source code or a library that "
                         "is not linked"));
            return {};
        }
        // The archive is not consulted for this: the flag given at registration decides, and it
        // must be true for each registered class met in a secure run.
        if (secure && !entry->supportsSecureCoding) {
            fail(
                corrupt("This decoder will only decode classes that adopt NSSecureCoding. Class '" +
                        info.name + "' does not adopt it."));
            return {};
        }
        // Makes this record the one the initializer's decode calls read from. Built-in records are
        // not pushed, since decodeBuiltin receives theirs directly.
        current.push_back(&record);
        std::shared_ptr<NSObject> object;
        try {
            object = entry->initWithCoder(coder);
        } catch (const std::exception& e) {
            fail(corrupt("decoding an object of class '" + info.name + "' failed: " + e.what()));
        } catch (...) {
            fail(corrupt("decoding an object of class '" + info.name + "' failed"));
        }
        current.pop_back();
        // An error recorded during the initializer fails the object even if the initializer
        // ignored it and returned something.
        if (error) return {};
        if (!object) {
            fail(corrupt("initWithCoder of class '" + info.name + "' returned nil"));
            return {};
        }
        return Id(std::move(object));
    }

    // An absent key gives nil without an error, while a key that holds something other than a
    // reference fails the run. A caller that must tell absent from nil can use
    // containsValueForKey.
    Id decodeForKey(NSCoder& coder, const std::string& key, const Allowed& allowed) {
        if (archiving) {
            fail(coderError(kCoderInvalidValue, "decode called on an archiving coder"));
            return {};
        }
        if (error) return {};
        const Value* ref = recordValue(key);
        if (!ref) return {};
        auto uid = plist_uid::get(*ref);
        if (!uid) {
            fail(corrupt("value for key '" + key + "' is not an object reference"));
            return {};
        }
        return decodeUID(coder, *uid, allowed, key);
    }

    // Finds a number or boolean stored directly in the current record. nullptr without an error
    // means the key is absent, which the callers turn into 0 or false.
    const Value* primitive(const std::string& key) {
        if (archiving) {
            fail(coderError(kCoderInvalidValue, "decode called on an archiving coder"));
            return nullptr;
        }
        if (error) return nullptr;
        const Value* v = recordValue(key);
        if (!v) return nullptr;
        if (!v->isNumber() && !v->isBool()) {
            fail(corrupt("value for key '" + key + "' is not a number"));
            return nullptr;
        }
        return v;
    }

    // Stores the value in the record itself, with no slot of its own. Once an error is set the
    // call does nothing.
    void setPrimitive(const std::string& key, Value v) {
        if (!archiving) {
            fail(coderError(kCoderInvalidValue, "encode called on an unarchiving coder"));
            return;
        }
        if (error) return;
        records.back().set(key, std::move(v));
    }
};

// ---------------------------------------------------------------------------
// NSCoder

NSCoder::NSCoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is incomplete in the header, and destroying the unique_ptr needs the
// full type.
NSCoder::~NSCoder() = default;

bool NSCoder::isArchiving() const {
    return state_->archiving;
}

void NSCoder::encodeObject(const Id& object, const std::string& key) {
    if (!state_->archiving) {
        state_->fail(coderError(kCoderInvalidValue, "encode called on an unarchiving coder"));
        return;
    }
    if (state_->error) return;
    auto uid = state_->encodeId(*this, object);
    if (state_->error) return;
    // records.back() is fetched only after encodeId returns: by then the nested record has been
    // popped, and growth of the vector may have moved the others. A nil object is still written,
    // as a reference to slot 0, so its key counts as present.
    state_->records.back().set(key, plist_uid::make(uid));
}

void NSCoder::encodeInteger(std::int64_t value, const std::string& key) {
    state_->setPrimitive(key, Value(value));
}
void NSCoder::encodeBool(bool value, const std::string& key) {
    state_->setPrimitive(key, Value(value));
}
void NSCoder::encodeDouble(double value, const std::string& key) {
    state_->setPrimitive(key, Value(value));
}

Id NSCoder::decodeObjectForKey(const std::string& key) {
    Allowed allowed;
    if (state_->secure) {
        allowed.names = propertyListClasses();
        // With a root list of {"Foo"}, an untyped decode inside Foo may yield a property-list
        // value or another Foo, but no unrelated registered class.
        for (const auto& n : state_->topAllowed.names) allowed.names.push_back(n);
    } else {
        allowed.any = true;
    }
    return state_->decodeForKey(*this, key, allowed);
}

Id NSCoder::decodeObjectOfClass(const std::string& className, const std::string& key) {
    return decodeObjectOfClasses({className}, key);
}

Id NSCoder::decodeObjectOfClasses(const std::vector<std::string>& classNames,
                                  const std::string& key) {
    // The given list stands alone: neither the root's classes nor the property-list classes are
    // added, and any stays false in insecure runs too.
    return state_->decodeForKey(*this, key, Allowed{false, classNames});
}

std::int64_t NSCoder::decodeIntegerForKey(const std::string& key) {
    const Value* v = state_->primitive(key);
    if (!v) return 0;
    // A stored number that asInt cannot supply fails the whole run instead of giving a truncated
    // result.
    if (auto i = v->asInt()) return *i;
    state_->fail(corrupt("value for key '" + key + "' does not fit an integer"));
    return 0;
}

bool NSCoder::decodeBoolForKey(const std::string& key) {
    const Value* v = state_->primitive(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    // Reached for a number that asBool does not convert; any non-zero value then counts as true.
    auto d = v->asDouble();
    return d && *d != 0;
}

double NSCoder::decodeDoubleForKey(const std::string& key) {
    const Value* v = state_->primitive(key);
    if (!v) return 0;
    return v->asDouble().value_or(0);
}

bool NSCoder::containsValueForKey(const std::string& key) const {
    // While archiving this asks about the record being written. In both directions a key stored
    // with a nil object counts as present.
    if (state_->archiving) return state_->records.back().contains(key);
    return state_->recordValue(key) != nullptr;
}

bool NSCoder::requiresSecureCoding() const {
    return state_->secure;
}

void NSCoder::failWithError(NSError error) {
    state_->fail(std::move(error));
}

std::optional<NSError> NSCoder::error() const {
    return state_->error;
}

// ---------------------------------------------------------------------------
// Archiver / unarchiver

std::optional<Data> NSKeyedArchiver::archivedDataWithRootObject(const Id& root,
                                                                bool requiringSecureCoding,
                                                                NSError* error) {
    auto state = std::make_unique<NSCoder::State>();
    state->archiving = true;
    state->secure = requiringSecureCoding;
    NSCoder coder(std::move(state));
    // Stays usable after the move above, because moving the unique_ptr transfers ownership and
    // leaves the State where it is.
    auto& s = *coder.state_;
    coder.encodeObject(root, "root");
    // Covers errors from any depth of the graph, including those an object reported through
    // failWithError, so no partial archive is returned.
    if (s.error) {
        if (error) *error = *s.error;
        return std::nullopt;
    }
    Dictionary archive;
    archive.set("$version", Value(100000));
    archive.set("$archiver", Value("NSKeyedArchiver"));
    // Each nested record has been popped by now, so the front one is $top, holding just the root
    // reference.
    archive.set("$top", Value(std::move(s.records.front())));
    archive.set("$objects", Value(std::move(s.objects)));
    NSError writeError;
    auto data =
        plist_uid::dataWithUIDs(Value(std::move(archive)), PropertyListFormat::Binary, &writeError);
    if (!data) {
        if (error)
            *error = NSError(NSCocoaErrorDomain, kCoderInvalidValue,
                             Dictionary{{NSError::NSLocalizedDescriptionKey,
                                         Value("The archive could not be written: " +
                                               writeError.localizedDescription())}});
        return std::nullopt;
    }
    return data;
}

// Shared by the secure and insecure entry points. A nil result may be a failure or an archived nil
// root; error is written only on failure, so callers should pass in a cleared one to tell them
// apart.
Id NSKeyedUnarchiver::unarchive(const Data& data, bool secure,
                                const std::vector<std::string>& classNames, NSError* error) {
    auto state = std::make_unique<NSCoder::State>();
    state->archiving = false;
    state->secure = secure;
    // In insecure mode any is set, and the class list is then ignored for the root.
    state->topAllowed = Allowed{!secure, classNames};
    // Kept because state is moved into the coder below; the State object itself does not move, so
    // this pointer stays valid for as long as coder lives.
    auto* s = state.get();

    auto report = [&](const NSError& e) {
        if (error) *error = e;
        return Id();
    };

    NSError plistError;
    auto parsed = PropertyListSerialization::propertyListWithData(data, &plistError);
    if (!parsed) {
        NSError e = corrupt("not a property list");
        e.userInfo.set(NSError::NSUnderlyingErrorKey, Value(plistError.description()));
        return report(e);
    }
    // Must be in its final place before top and objects are taken, since both point into it.
    s->archive = std::move(*parsed);
    const Value& archive = s->archive;
    const Value& archiver = archive["$archiver"];
    const Value& version = archive["$version"];
    const Value* top = archive["$top"].isDictionary() ? &archive["$top"] : nullptr;
    const Array* objects = archive["$objects"].asArray();
    // $version only has to be an integer; its number is not compared. Slot 0 must hold "$null",
    // because decodeUID treats a reference to 0 as nil without looking at the slot.
    if (!archive.isDictionary() || archiver != Value("NSKeyedArchiver") || !version.isInteger() ||
        !top || !objects || objects->empty() || (*objects)[0] != Value(kNull))
        return report(corrupt("not a keyed archive"));
    s->archived = objects;
    s->current.push_back(top->asDictionary());
    // decodeForKey returns nil without an error for an absent key, so without this test an archive
    // lacking a root would pass for one whose root is nil.
    if (!top->asDictionary()->contains("root"))
        return report(corrupt("archive without a root object"));

    NSCoder coder(std::move(state));
    Id root = s->decodeForKey(coder, "root", s->topAllowed);
    if (s->error) return report(*s->error);
    return root;
}

Id NSKeyedUnarchiver::unarchivedObjectOfClass(const std::string& className, const Data& data,
                                              NSError* error) {
    return unarchive(data, true, {className}, error);
}

Id NSKeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<std::string>& classNames,
                                                const Data& data, NSError* error) {
    return unarchive(data, true, classNames, error);
}

Id NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(const Data& data, NSError* error) {
    return unarchive(data, false, {}, error);
}
