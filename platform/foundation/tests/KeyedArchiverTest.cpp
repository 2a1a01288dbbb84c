/*
 * Exercises keyed archiving from object to bytes and back, using small classes that encode
 * themselves through an NSCoder and rebuild themselves from one. A typical test archives a graph
 * to binary property-list data, then either unarchives and compares it, or opens the data as a
 * plain Value, alters a record and expects the read to fail. Decoding finds classes through a
 * shared registry, so the Registered fixture fills it before each of its tests, and a test that
 * decodes a further class registers that first. Refused writes are recognised by code 4866, failed
 * reads by 4864.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/foundation/PropertyList.h"

namespace {

// A test-only NSCoding class: a named point with an optional link to another.
class TestPoint : public NSObject, public NSCoding {
  public:
    static constexpr const char* kClassName = "TestPoint";
    static constexpr bool kSupportsSecureCoding = true;

    std::int64_t x = 0;
    double y = 0;
    bool visible = false;
    std::string name;
    Value tags;  // any property-list value
    std::shared_ptr<TestPoint> next;

    std::string className() const override { return kClassName; }
    bool supportsSecureCoding() const override { return kSupportsSecureCoding; }

    // The scalars x, y and visible land inside the point's own record, while name, tags and next
    // become UID references to other entries of $objects. The keys must match those read in
    // initWithCoder.
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeInteger(x, "x");
        coder.encodeDouble(y, "y");
        coder.encodeBool(visible, "visible");
        coder.encodeObject(Value(name), "name");
        coder.encodeObject(tags, "tags");
        coder.encodeObject(next, "next");
    }

    // Returning null reports failure. Decoding next comes back into this function for the linked
    // point, so a chain of three points nests three calls deep.
    static std::shared_ptr<TestPoint> initWithCoder(NSCoder& coder) {
        auto p = std::make_shared<TestPoint>();
        p->x = coder.decodeIntegerForKey("x");
        p->y = coder.decodeDoubleForKey("y");
        p->visible = coder.decodeBoolForKey("visible");
        Id name = coder.decodeObjectOfClass("NSString", "name");
        // A point without a name is refused: a nil, or a value of another class, leaves no string
        // here, and the next line dereferences it.
        if (!name.value()) return nullptr;
        p->name = *name.value()->asString();
        // An array or a dictionary is admitted, which covers what makePoint stores. A nil leaves
        // tags as the default null Value and is not a failure.
        Id tags = coder.decodeObjectOfClasses({"NSArray", "NSDictionary"}, "tags");
        if (tags.value()) p->tags = *tags.value();
        p->next = coder.decodeObjectOfClass(kClassName, "next").as<TestPoint>();
        // A scalar decoder returns a plain number, so a wrong type under "x" has to be noticed
        // through the coder's error. The check comes after the last decode so that it also covers
        // a failure inside next, which would otherwise look like an ordinary null link.
        if (coder.error()) return nullptr;
        return p;
    }
};

// Codes fine but does not support secure coding.
class Insecure : public NSObject, public NSCoding {
  public:
    static constexpr const char* kClassName = "Insecure";
    static constexpr bool kSupportsSecureCoding = false;
    std::string className() const override { return kClassName; }
    void encodeWithCoder(NSCoder& coder) const override { coder.encodeInteger(1, "one"); }
    // The coder goes unread, so the key "one" written above has no effect on the rebuilt object.
    static std::shared_ptr<Insecure> initWithCoder(NSCoder&) {
        return std::make_shared<Insecure>();
    }
};

// Has a class name but no way to encode itself, so archiving must refuse it even with secure
// coding off.
class NotCoding : public NSObject {
  public:
    std::string className() const override { return "NotCoding"; }
};

// SetUp runs before each test, which puts TestPoint back after the test that unregisters it.
// Registering the same class repeatedly must therefore be harmless.
class Registered : public ::testing::Test {
  protected:
    void SetUp() override {
        registerCodingClass<TestPoint>();
        registerCodingClass<Insecure>();
    }
};

// The fields follow from x so that expected values can be worked out by hand: makePoint(3, "p")
// gives y 1.5, visible true and tags ["a", {"n": 3}], while an x of 2 gives y 1.0 and visible
// false. The link next stays null.
std::shared_ptr<TestPoint> makePoint(std::int64_t x, const std::string& name) {
    auto p = std::make_shared<TestPoint>();
    p->x = x;
    p->y = x * 0.5;
    p->visible = x % 2 == 1;
    p->name = name;
    p->tags = Value(Array{"a", Dictionary{{"n", x}}});
    return p;
}

Value archiveAsPlist(const Data& data) {
    auto v = PropertyListSerialization::propertyListWithData(data);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in
    // a function that returns one. A failed parse marks the test as failed and carries on with a
    // null Value.
    EXPECT_TRUE(v);
    return v ? *v : Value();
}

// The object archived securely and read back as the class named; null, the
// failure added to the test, when either step fails.
template <typename T, typename Root>
std::shared_ptr<T> secureRoundTrip(const std::shared_ptr<Root>& root, const std::string& className) {
    auto data = NSKeyedArchiver::archivedDataWithRootObject(root, true);
    EXPECT_TRUE(data) << "not archived";
    if (!data) return nullptr;
    NSError error;
    // className steers the decoder's class check and T the C++ cast, so both must name the same
    // type. The template keyword is needed because data, and with it this expression, depends on
    // the type Root.
    auto back =
        NSKeyedUnarchiver::unarchivedObjectOfClass(className, *data, &error).template as<T>();
    EXPECT_TRUE(back) << error.description();
    return back;
}

// Reverses archiveAsPlist. It goes through dataWithUIDs so that the references inside an edited
// archive are written as UIDs again and the unarchiver can follow them.
Data archiveOf(const Value& plist) {
    auto data = plist_uid::dataWithUIDs(plist, PropertyListFormat::Binary);
    EXPECT_TRUE(data);
    return data ? *data : Data{};
}

}  // namespace

TEST_F(Registered, LayoutMatchesThePlatform) {
    auto data = NSKeyedArchiver::archivedDataWithRootObject(makePoint(3, "p"), true);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->begin() + 8), "bplist00");
    Value archive = archiveAsPlist(*data);
    EXPECT_EQ(archive["$version"], Value(100000));
    EXPECT_EQ(archive["$archiver"], Value("NSKeyedArchiver"));
    // A UID is an index into $objects. Entry 0 is the "$null" placeholder for nil, so the root
    // lands at 1 and the unset next refers to 0.
    EXPECT_EQ(plist_uid::get(archive["$top"]["root"]), 1u);
    const Array& objects = *archive["$objects"].asArray();
    EXPECT_EQ(objects[0], Value("$null"));
    const Value& record = objects[1];
    EXPECT_EQ(record["x"], Value(3));
    EXPECT_EQ(record["y"], Value(1.5));
    EXPECT_EQ(record["visible"], Value(true));
    EXPECT_EQ(plist_uid::get(record["next"]), 0u);  // nil
    auto nameUID = plist_uid::get(record["name"]);
    ASSERT_TRUE(nameUID);
    EXPECT_EQ(objects[*nameUID], Value("p"));
    auto classUID = plist_uid::get(record["$class"]);
    ASSERT_TRUE(classUID);
    EXPECT_EQ(objects[*classUID]["$classname"], Value("TestPoint"));
    // The list runs from the class itself up to NSObject; the NSCoding interface does not appear
    // in it.
    EXPECT_EQ(objects[*classUID]["$classes"], Value(Array{"TestPoint", "NSObject"}));
    auto tagsUID = plist_uid::get(record["tags"]);
    ASSERT_TRUE(tagsUID);
    EXPECT_TRUE(objects[*tagsUID]["NS.objects"].isArray());
}

// Links three points with x of 1, 5 and 2, and checks that the chain comes back in that order and
// ends in a null next.
TEST_F(Registered, ObjectRoundTripWithSharedReferences) {
    auto shared = makePoint(2, "shared");
    auto root = makePoint(1, "root");
    auto middle = makePoint(5, "middle");
    root->next = middle;
    middle->next = shared;
    auto back = secureRoundTrip<TestPoint>(root, "TestPoint");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, 1);
    EXPECT_EQ(back->y, 0.5);
    EXPECT_TRUE(back->visible);
    EXPECT_EQ(back->name, "root");
    EXPECT_EQ(back->tags, root->tags);
    ASSERT_TRUE(back->next);
    EXPECT_EQ(back->next->name, "middle");
    ASSERT_TRUE(back->next->next);
    EXPECT_EQ(back->next->next->x, 2);
    EXPECT_EQ(back->next->next->next, nullptr);
}

namespace {
// The members are typed as NSObject so that a test can store an Insecure for encoding, whereas
// decoding admits TestPoint alone.
class Pair : public NSObject, public NSCoding {
  public:
    static constexpr const char* kClassName = "Pair";
    static constexpr bool kSupportsSecureCoding = true;
    std::shared_ptr<NSObject> a, b;
    std::string className() const override { return kClassName; }
    bool supportsSecureCoding() const override { return true; }
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeObject(a, "a");
        coder.encodeObject(b, "b");
    }
    static std::shared_ptr<Pair> initWithCoder(NSCoder& coder) {
        auto p = std::make_shared<Pair>();
        p->a = coder.decodeObjectOfClass("TestPoint", "a").object();
        p->b = coder.decodeObjectOfClass("TestPoint", "b").object();
        return p;
    }
};
}  // namespace

TEST_F(Registered, SameObjectTwiceDecodesToTheSamePointer) {
    // The fixture does not register Pair, and decoding needs it in the registry.
    registerCodingClass<Pair>();
    auto pair = std::make_shared<Pair>();
    auto p = makePoint(4, "twice");
    pair->a = p;
    pair->b = p;
    auto back = secureRoundTrip<Pair>(pair, "Pair");
    ASSERT_TRUE(back);
    // Two null pointers would also compare equal below, so a has to be set before the comparison
    // means anything.
    ASSERT_TRUE(back->a);
    // Compares pointers, not contents: two separately decoded copies of the point would fail here.
    EXPECT_EQ(back->a, back->b);
}

TEST_F(Registered, PropertyListValuesRoundTrip) {
    const Value values[] = {
        Value("string"),
        Value(-7),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(2.25),
        Value(true),
        Value(Data{1, 2, 3}),
        Value(Date{12345.5}),
        Value(Array{1, "two", Array{3.0, Dictionary{{"deep", Array{}}}}, Date{1}}),
        Value(Dictionary{{"z", 1}, {"a", Dictionary{{"b", Array{"x", "x"}}}}, {"d", Data{}}}),
    };
    for (const auto& v : values) {
        NSError error;
        auto data = NSKeyedArchiver::archivedDataWithRootObject(Id(v), true, &error);
        ASSERT_TRUE(data) << error.description();
        // archiveClassName supplies the class to allow for the kind of value at hand. The second
        // read below names no class and must yield the same value.
        Id back = NSKeyedUnarchiver::unarchivedObjectOfClass(archiveClassName(v), *data, &error);
        ASSERT_TRUE(back.value()) << v << ": " << error.description();
        EXPECT_EQ(*back.value(), v);
        Id insecure = NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(*data, &error);
        ASSERT_TRUE(insecure.value());
        EXPECT_EQ(*insecure.value(), v);
    }
    // Dictionary key order survives.
    Value d(Dictionary{{"z", 1}, {"a", 2}, {"m", 3}});
    auto data = NSKeyedArchiver::archivedDataWithRootObject(Id(d), false);
    auto back = NSKeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *data);
    // The keys are not in alphabetical order, so a dictionary that sorted them on the way would be
    // caught.
    EXPECT_EQ(back.value()->asDictionary()->keys(), (std::vector<std::string>{"z", "a", "m"}));
    // nil root.
    auto nilData = NSKeyedArchiver::archivedDataWithRootObject(Id(), true);
    ASSERT_TRUE(nilData);
    NSError error;
    // A nil root archives successfully and reads back as nil, so isNil alone does not tell a
    // caller that reading failed.
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("NSString", *nilData, &error).isNil());
}

TEST_F(Registered, SecureArchivingRefusesInsecureClasses) {
    NSError error;
    EXPECT_FALSE(
        NSKeyedArchiver::archivedDataWithRootObject(std::make_shared<Insecure>(), true, &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 4866);
    // Nested too.
    auto pair = std::make_shared<Pair>();
    // Pair itself supports secure coding and b stays null, so the refusal has to come from
    // checking the object referenced by a.
    pair->a = std::make_shared<Insecure>();
    // Cleared so that the 4866 left by the previous call cannot satisfy the next check.
    error = {};
    EXPECT_FALSE(NSKeyedArchiver::archivedDataWithRootObject(pair, true, &error));
    EXPECT_EQ(error.code, 4866);
    // Not NSCoding at all.
    error = {};
    EXPECT_FALSE(
        NSKeyedArchiver::archivedDataWithRootObject(std::make_shared<NotCoding>(), false, &error));
    EXPECT_EQ(error.code, 4866);
    // Insecure archiving accepts it, and only insecure unarchiving reads it.
    auto data = NSKeyedArchiver::archivedDataWithRootObject(std::make_shared<Insecure>(), false);
    ASSERT_TRUE(data);
    EXPECT_TRUE(NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(*data).as<Insecure>());
    error = {};
    // Insecure is both registered and named as the allowed class, so what fails this read is its
    // lack of secure coding.
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("Insecure", *data, &error).isNil());
    EXPECT_EQ(error.code, 4864);
}

TEST_F(Registered, SecureDecodingChecksClasses) {
    auto data = NSKeyedArchiver::archivedDataWithRootObject(makePoint(1, "p"), true);
    ASSERT_TRUE(data);
    NSError error;
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("NSString", *data, &error).isNil());
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 4864);
    // The message must name the class found in the archive, not just the NSString that was asked
    // for.
    EXPECT_NE(error.localizedDescription().find("TestPoint"), std::string::npos);
    error = {};
    // One matching class in the list is enough, and allowing a base class admits its subclasses,
    // as NSObject does below.
    EXPECT_TRUE(
        NSKeyedUnarchiver::unarchivedObjectOfClasses({"NSArray", "TestPoint"}, *data, &error)
            .as<TestPoint>());
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("NSObject", *data).as<TestPoint>());

    auto stringData = NSKeyedArchiver::archivedDataWithRootObject(Id("text"), true);
    error = {};
    EXPECT_TRUE(
        NSKeyedUnarchiver::unarchivedObjectOfClass("NSNumber", *stringData, &error).isNil());
    EXPECT_EQ(error.code, 4864);

    // Unknown class.
    ASSERT_TRUE(NSCodingRegistry::unregisterClass("TestPoint"));
    error = {};
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("TestPoint", *data, &error).isNil());
    EXPECT_EQ(error.code, 4864);
    error = {};
    EXPECT_TRUE(NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(*data, &error).isNil());
    EXPECT_EQ(error.code, 4864);
}

TEST_F(Registered, NestedClassMismatchFails) {
    // "name" holds a number where TestPoint expects NSString.
    auto data = NSKeyedArchiver::archivedDataWithRootObject(makePoint(1, "p"), true);
    Value archive = archiveAsPlist(*data);
    Array objects = *archive["$objects"].asArray();
    // Entry 1 is the root's record, and its name UID leads to the entry holding "p", which becomes
    // 42. Since objects is a copy, it must be stored back into the archive afterwards.
    auto nameUID = *plist_uid::get(objects[1]["name"]);
    objects[nameUID] = Value(42);
    archive.dictionary().set("$objects", Value(objects));
    NSError error;
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("TestPoint", archiveOf(archive), &error)
                    .isNil());
    EXPECT_EQ(error.code, 4864);
}

TEST_F(Registered, MalformedArchives) {
    auto good = NSKeyedArchiver::archivedDataWithRootObject(makePoint(1, "p"), true);
    ASSERT_TRUE(good);
    const Value archive = archiveAsPlist(*good);

    // Sends one broken archive through both ways of reading. The class-checking call must report
    // 4864, while the other is merely required to return nil.
    auto expectMalformed = [](const Data& data, const std::string& what) {
        NSError error;
        Id id = NSKeyedUnarchiver::unarchivedObjectOfClass("TestPoint", data, &error);
        EXPECT_TRUE(id.isNil()) << what;
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << what;
        EXPECT_EQ(error.code, 4864) << what;
        NSError insecureError;
        EXPECT_TRUE(
            NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(data, &insecureError).isNil())
            << what;
    };
    // Works on a fresh copy, so breakages do not add up and each case differs from the good
    // archive by its own change alone.
    auto edit = [&](auto change) {
        Value copy = archive;
        change(copy);
        return archiveOf(copy);
    };
    // The array is copied out, changed and stored back. In the callbacks o[1] is the root point's
    // record.
    auto editObjects = [&](auto change) {
        return edit([&](Value& a) {
            Array objects = *a["$objects"].asArray();
            change(objects);
            a.dictionary().set("$objects", Value(objects));
        });
    };

    expectMalformed(Data{}, "empty");
    expectMalformed(Data{'x', 'y'}, "garbage");
    expectMalformed(archiveOf(Value(Array{1})), "not a dictionary");
    expectMalformed(edit([](Value& a) { a.dictionary().set("$archiver", Value("Other")); }),
                    "archiver");
    expectMalformed(edit([](Value& a) { a.dictionary().remove("$top"); }), "no top");
    expectMalformed(edit([](Value& a) { a.dictionary().set("$top", Value(Dictionary{})); }),
                    "no root");
    expectMalformed(edit([](Value& a) { a.dictionary().set("$objects", Value(Array{})); }),
                    "no objects");
    expectMalformed(
        edit([](Value& a) {
            a.dictionary().set("$top", Value(Dictionary{{"root", plist_uid::make(999)}}));
        }),
        "root out of range");
    // The number 1 is the right index, but it is a plain integer here and must not be taken for a
    // reference.
    expectMalformed(edit([](Value& a) {
                        a.dictionary().set("$top", Value(Dictionary{{"root", 1}}));
                    }),
                    "root not a UID");
    expectMalformed(
        editObjects([](Array& o) { o[1].dictionary().set("name", plist_uid::make(5000)); }),
        "nested UID out of range");
    expectMalformed(editObjects([](Array& o) { o[1].dictionary().remove("$class"); }), "no $class");
    // Entry 0 is a string and entry 1, used in the next case, is the point itself, so neither is a
    // class record with a $classname.
    expectMalformed(
        editObjects([](Array& o) { o[1].dictionary().set("$class", plist_uid::make(0)); }),
        "class is $null");
    expectMalformed(
        editObjects([](Array& o) { o[1].dictionary().set("$class", plist_uid::make(1)); }),
        "class record is the object");
    expectMalformed(editObjects([](Array& o) { o[1].dictionary().set("x", "not a number"); }),
                    "integer key holds a string");
    // The variable tags is the index of the array's own record, so the array lists itself as its
    // element. A decoder that followed this without a guard would recurse without end.
    expectMalformed(editObjects([](Array& o) {
                        auto tags = *plist_uid::get(o[1]["tags"]);
                        o[tags].dictionary().set("NS.objects", Value(Array{plist_uid::make(tags)}));
                    }),
                    "array containing itself");
    expectMalformed(editObjects([](Array& o) {
                        auto tags = *plist_uid::get(o[1]["tags"]);
                        o[tags].dictionary().set("NS.objects", Value(Array{plist_uid::make(1)}));
                    }),
                    "array containing an object");
    // The root is still being built while its next is decoded, so there is no finished object to
    // hand back for entry 1.
    expectMalformed(
        editObjects([](Array& o) { o[1].dictionary().set("next", plist_uid::make(1)); }),
        "object referencing itself");
    // The second "$null" sits at the last index instead of 0. The size must be read after
    // push_back, or the UID would point at the entry before it.
    expectMalformed(editObjects([](Array& o) {
                        o.push_back(Value("$null"));
                        o[1].dictionary().set("name", plist_uid::make(o.size() - 1));
                    }),
                    "$null referenced");

    // Truncations and random corruption: never a crash, never an exception.
    for (std::size_t n = 0; n < good->size(); ++n) {
        Data cut(good->begin(), good->begin() + static_cast<long>(n));
        EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClass("TestPoint", cut).isNil());
    }
    // The fixed seed corrupts the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        Data bad = *good;
        // Writes start at index 8, which keeps the "bplist00" header intact. The parser then has
        // to deal with the damage instead of rejecting the header.
        for (int i = 0; i < 3; ++i)
            bad[8 + rng() % (bad.size() - 8)] = static_cast<std::uint8_t>(rng());
        NSError error;
        Id id = NSKeyedUnarchiver::unarchivedObjectOfClass("TestPoint", bad, &error);
        // Damage may leave a readable archive, for instance when it changes a byte of a number, so
        // success is accepted. The code is checked when a nil comes with an error.
        if (id.isNil() && !error.domain.empty()) {
            EXPECT_EQ(error.code, 4864);
        }
    }
}

TEST_F(Registered, CoderBasics) {
    // A local class cannot have static data members such as kClassName, so Probe is registered
    // below by name with a decoding function.
    class Probe : public NSObject, public NSCoding {
      public:
        std::string className() const override { return "Probe"; }
        void encodeWithCoder(NSCoder& coder) const override {
            EXPECT_TRUE(coder.isArchiving());
            EXPECT_FALSE(coder.requiresSecureCoding());
            // While archiving, containsValueForKey reports what has been encoded so far, so it
            // turns true after the integer is written.
            EXPECT_FALSE(coder.containsValueForKey("k"));
            coder.encodeInteger(1, "k");
            EXPECT_TRUE(coder.containsValueForKey("k"));
        }
    };
    NSCodingRegistry::registerClass(
        "Probe",
        [](NSCoder& coder) -> std::shared_ptr<NSObject> {
            EXPECT_FALSE(coder.isArchiving());
            EXPECT_TRUE(coder.containsValueForKey("k"));
            EXPECT_FALSE(coder.containsValueForKey("missing"));
            // Absent keys decode to zero, false, 0.0 and nil, so containsValueForKey is what tells
            // a missing key from a stored zero.
            EXPECT_EQ(coder.decodeIntegerForKey("missing"), 0);
            EXPECT_FALSE(coder.decodeBoolForKey("missing"));
            EXPECT_EQ(coder.decodeDoubleForKey("missing"), 0.0);
            EXPECT_TRUE(coder.decodeObjectForKey("missing").isNil());
            EXPECT_EQ(coder.decodeIntegerForKey("k"), 1);
            // This error must reach the caller in place of the usual 4864. Its arrival also proves
            // that this function ran and its expectations were not skipped.
            coder.failWithError(NSError("Custom", 9));
            return nullptr;
        },
        false);
    auto data = NSKeyedArchiver::archivedDataWithRootObject(std::make_shared<Probe>(), false);
    ASSERT_TRUE(data);
    NSError error;
    EXPECT_TRUE(NSKeyedUnarchiver::unarchiveTopLevelObjectWithData(*data, &error).isNil());
    EXPECT_EQ(error, NSError("Custom", 9));
}

TEST(Id, Basics) {
    EXPECT_TRUE(Id().isNil());
    EXPECT_TRUE(Id(Value()).isNil());
    EXPECT_TRUE(Id(nullptr).isNil());
    EXPECT_TRUE(Id(std::shared_ptr<NSObject>()).isNil());
    Id s("text");
    ASSERT_TRUE(s.value());
    EXPECT_EQ(s.className(), "NSString");
    EXPECT_EQ(Id(Value(3)).className(), "NSNumber");
    EXPECT_EQ(Id(Value(true)).className(), "NSNumber");
    auto point = std::make_shared<TestPoint>();
    Id o(point);
    EXPECT_EQ(o.className(), "TestPoint");
    EXPECT_EQ(o.as<TestPoint>(), point);
    // A cast to a class the object does not have gives null, and value() is null because this Id
    // holds an object, not a property-list value.
    EXPECT_EQ(o.as<Insecure>(), nullptr);
    EXPECT_EQ(o.value(), nullptr);
}
