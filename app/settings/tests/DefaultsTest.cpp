/*
 * Checks how typed keys translate between C++ values and what a suite holds. Most tests write
 * through one side and read through the other: Defaults::set against objectForKey, or a raw
 * setObject against Defaults::get. This way an error made alike in encoding and decoding still
 * shows. The rest covers failures, where a bad stored value reads as the default and a value that
 * cannot be encoded leaves the old one in place, as well as removal and archived objects.
 */
#include "app/settings/Defaults.h"

#include <gtest/gtest.h>

#include "app/settings/tests/SettingsTestSupport.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"

namespace {

// Has no JSON mapping of its own, so the JSON library writes the underlying integer: high becomes
// the text 2.
enum class Level : int { low = 1, high = 2 };

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
// Generates the JSON conversions for Point. It must stand in Point's own namespace, where
// argument-dependent lookup finds them.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, x, y)

using DefaultsStorage = SettingsTest;

}  // namespace

// A bool is stored natively, while enums, lists and structs become JSON text. The stored strings
// are spelled out because changing the format would make existing stored values unreadable.
TEST_F(DefaultsStorage, EachKindOfValueHasItsStoredForm) {
    Defaults::Key<bool> flag("flag", false, suite_);
    Defaults::Key<Fruit> fruit("fruit", Fruit::apple, suite_);
    Defaults::Key<Level> level("level", Level::low, suite_);
    Defaults::Key<std::vector<std::string>> list("list", {}, suite_);
    Defaults::Key<Point> point("point", Point{}, suite_);

    Defaults::set(flag, true);
    Defaults::set(fruit, Fruit::pear);
    Defaults::set(level, Level::high);
    Defaults::set(list, {"a", "b"});
    Defaults::set(point, Point{3, 4});

    EXPECT_EQ(suite_->objectForKey("flag"), Value(true));
    // The quotes belong to the stored text: a JSON string, unlike the bare number of Level.
    EXPECT_EQ(suite_->objectForKey("fruit"), Value("\"pear\""));
    EXPECT_EQ(suite_->objectForKey("level"), Value("2"));
    EXPECT_EQ(suite_->objectForKey("list"), Value("[\"a\",\"b\"]"));
    EXPECT_EQ(suite_->objectForKey("point"), Value("{\"x\":3,\"y\":4}"));

    EXPECT_TRUE(Defaults::get(flag));
    EXPECT_EQ(Defaults::get(fruit), Fruit::pear);
    EXPECT_EQ(Defaults::get(level), Level::high);
    EXPECT_EQ(Defaults::get(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Defaults::get(point), (Point{3, 4}));
}

TEST_F(DefaultsStorage, ConstructingAKeyRegistersItsDefault) {
    Defaults::Key<std::int64_t> number("number", 46, suite_);
    Defaults::Key<Fruit> fruit("fruit", Fruit::pear, suite_);
    Defaults::Key<std::optional<bool>> optional("optional", suite_);
    EXPECT_EQ(suite_->objectForKey("number"), Value(46));
    EXPECT_EQ(suite_->objectForKey("fruit"), Value("\"pear\""));
    EXPECT_FALSE(suite_->objectForKey("optional"));
    // Defaults are visible through objectForKey but are not saved: registering must leave the
    // persistent domain untouched.
    EXPECT_TRUE(suite_->persistentDomain().empty());
}

TEST_F(DefaultsStorage, UndecodableOrMistypedValuesReadAsTheDefault) {
    Defaults::Key<Fruit> fruit("fruit", Fruit::apple, suite_);
    Defaults::Key<std::string> text("text", "fallback", suite_);

    // The capture has to exist before the read that is expected to log.
    sim::LogCapture capture;
    // Valid JSON, but not the name of any Fruit, so parsing succeeds and the conversion fails.
    suite_->setObject(Value("\"banana\""), "fruit");
    EXPECT_EQ(Defaults::get(fruit), Fruit::apple);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].source, sim::LogSource::StandardOutput);

    // Here the stored type is wrong, an integer under a string key. The default is returned and
    // the stored 5 stays.
    suite_->setInteger(5, "text");
    EXPECT_EQ(Defaults::get(text), "fallback");
    EXPECT_EQ(suite_->objectForKey("text"), Value(5));  // not removed
}

TEST_F(DefaultsStorage, OptionalKeysStartAbsentAndNilRemoves) {
    Defaults::Key<std::optional<bool>> key("override", suite_);
    EXPECT_FALSE(Defaults::get(key).has_value());
    // Storing false differs from storing nothing: the key now has a value, and that value is
    // false.
    Defaults::set(key, std::optional<bool>(false));
    EXPECT_EQ(Defaults::get(key), std::optional<bool>(false));
    // An empty optional removes the entry. No default was registered for this key, so the raw
    // lookup below finds nothing.
    Defaults::set(key, std::optional<bool>());
    EXPECT_FALSE(suite_->objectForKey("override"));
}

TEST_F(DefaultsStorage, AValueThatCannotBeEncodedKeepsTheStoredOne) {
    Defaults::Key<std::vector<std::string>> list("list", {}, suite_);
    Defaults::set(list, {"kept"});
    // Started after the first write, so the single record counted below belongs to the failed one.
    sim::LogCapture capture;
    Defaults::set(list, {std::string("\xff\xfe broken")});  // not UTF-8: JSON refuses it
    EXPECT_EQ(Defaults::get(list), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(DefaultsStorage, InPlaceChangeAlwaysWritesBack) {
    Defaults::Key<std::vector<std::string>> list("list", {}, suite_);
    // The function edits the decoded list by reference; modify() stores the result without a
    // separate set().
    Defaults::modify(list, [](auto& v) { v.push_back("one"); });
    Defaults::modify(list, [](auto&) {});
    EXPECT_EQ(suite_->objectForKey("list"), Value("[\"one\"]"));
}

TEST_F(DefaultsStorage, ResetAndRemoveAll) {
    // A second suite shows that reset() clears each key in the suite that key belongs to, even
    // when one call mixes them.
    auto other = NSUserDefaults::initWithSuiteName(suiteName_ + ".other");
    Defaults::Key<bool> a("a", false, suite_);
    Defaults::Key<bool> b("b", false, other);
    Defaults::set(a, true);
    Defaults::set(b, true);
    suite_->setBool(true, "loose");
    Defaults::reset(a, b);
    // The persistent domain is checked because objectForKey would still return the registered
    // default, false, after a reset.
    EXPECT_FALSE(suite_->persistentDomain().contains("a"));
    EXPECT_FALSE(other->persistentDomain().contains("b"));

    // The overload by name serves entries without a Key. No default hides behind this one, so
    // objectForKey is enough to prove it gone.
    Defaults::reset(std::vector<std::string>{"loose"}, *suite_);
    EXPECT_FALSE(suite_->objectForKey("loose"));

    auto empty = NSUserDefaults::initWithSuiteName(suiteName_ + ".empty");
    // Clearing a suite that holds nothing must work too.
    Defaults::removeAll(*empty);
    // Ensures that there is something to remove, since the resets above cleared the earlier
    // entries.
    suite_->setInteger(1, "x");
    Defaults::removeAll(*suite_);
    EXPECT_TRUE(suite_->persistentDomain().empty());
}

namespace {

// A small archivable class standing in for the application's own.
class Badge : public NSObject, public NSCoding {
  public:
    static constexpr const char* kClassName = "Badge";
    // Repeats supportsSecureCoding() as a compile-time constant, which can be read from the type
    // without an instance. The two must agree.
    static constexpr bool kSupportsSecureCoding = true;
    explicit Badge(std::string label) : label(std::move(label)) {}
    std::string className() const override { return kClassName; }
    bool supportsSecureCoding() const override { return true; }
    // The name "label" has to match the one used in initWithCoder(), or decoding finds no text.
    void encodeWithCoder(NSCoder& coder) const override { coder.encodeObject(Id(label), "label"); }
    static std::shared_ptr<Badge> initWithCoder(NSCoder& coder) {
        auto text = coder.decodeObjectOfClass("NSString", "label");
        // Returning null reports a badge that cannot be decoded; the check also guards the
        // dereference in the next line.
        if (!text.value()) return nullptr;
        return std::make_shared<Badge>(*text.value()->asString());
    }
    std::string label;
};

// Archivable, but not under secure coding.
class Loose : public NSObject, public NSCoding {
  public:
    static constexpr const char* kClassName = "Loose";
    std::string className() const override { return kClassName; }
    void encodeWithCoder(NSCoder&) const override {}
};

// Registers Badge from a static object's constructor, so the class is known before the tests here
// decode an archive.
struct RegisterBadge {
    RegisterBadge() { registerCodingClass<Badge>(); }
} registerBadge;

}  // namespace

TEST_F(DefaultsStorage, SecureCodingKeysStoreKeyedArchives) {
    Defaults::NSSecureCodingKey<std::shared_ptr<Badge>> badge(
        "badge", std::make_shared<Badge>("default"), suite_);
    EXPECT_TRUE(suite_->objectForKey("badge")->isData());  // registered as an archive
    EXPECT_EQ(Defaults::get(badge)->label, "default");

    Defaults::set(badge, std::make_shared<Badge>("stored"));
    EXPECT_EQ(Defaults::get(badge)->label, "stored");

    sim::LogCapture capture;
    // Three bytes that form no keyed archive: reading must give the default and print one error.
    suite_->setObject(Value(Data{1, 2, 3}), "badge");
    EXPECT_EQ(Defaults::get(badge)->label, "default");
    EXPECT_EQ(capture.records().size(), 1u);  // the unarchiving error, printed

    // The same key type with a plain integer stores the integer itself and no archive.
    Defaults::NSSecureCodingKey<std::int64_t> native("native", 5, suite_);
    Defaults::set(native, std::int64_t{6});
    EXPECT_EQ(suite_->objectForKey("native"), Value(6));
}

TEST_F(DefaultsStorage, SecureCodingOptionalKeysHaveNoDefaultAndNilRemoves) {
    Defaults::NSSecureCodingOptionalKey<std::shared_ptr<Badge>> badge("badge", suite_);
    EXPECT_FALSE(Defaults::get(badge).has_value());
    // Wrapped explicitly because the value is an optional around a shared_ptr: an empty optional
    // means remove, which is not the same as a null pointer inside.
    Defaults::set(badge, std::optional<std::shared_ptr<Badge>>(std::make_shared<Badge>("x")));
    EXPECT_EQ((*Defaults::get(badge))->label, "x");
    Defaults::set(badge, std::optional<std::shared_ptr<Badge>>());
    EXPECT_FALSE(suite_->objectForKey("badge"));
    EXPECT_FALSE(Defaults::get(badge).has_value());
}

TEST_F(DefaultsStorage, AnObjectThatCannotBeArchivedKeepsTheStoredOne) {
    Defaults::NSSecureCodingOptionalKey<std::shared_ptr<Loose>> key("loose", suite_);
    // A marker byte to recognise the old entry by. It is no archive, so the final check compares
    // the raw object and does not decode it.
    suite_->setObject(Value(Data{9}), "loose");
    Defaults::set(key, std::optional<std::shared_ptr<Loose>>(std::make_shared<Loose>()));
    EXPECT_EQ(suite_->objectForKey("loose"), Value(Data{9}));
}
