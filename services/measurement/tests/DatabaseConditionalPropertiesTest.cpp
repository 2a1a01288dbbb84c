/*
 * Checks conditional user properties in APMDatabase: storing and replacing whole rows, the time
 * and text queries, the row limit, and what happens when a stored event can't be decoded. It also
 * covers the main events kept for complex events, and the conversion of stored parameter messages
 * into event parameters. Fixture tests write through the database and read back, and some damage a
 * row with plain SQL in between to reach the decoding errors. The parameter tests at the end need
 * no database; they build messages or raw bytes and pass them to the converter directly.
 */
#include <gtest/gtest.h>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMPBCells.h"
#include "services/measurement/tests/NestedWireBytes.h"
#include "services/measurement/tests/MeasurementTempHome.h"

namespace {

class DatabaseConditionalPropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
        ASSERT_TRUE(database);
    }
    // Every event gets the origin "app" and the time 5, so tests vary only the name and
    // parameters. The result is dereferenced unchecked, so the name must be one that
    // initWithOrigin accepts.
    static APMEvent event(const std::string& name, APMRawParameters parameters = {}) {
        return *APMEvent::initWithOrigin("app", false, name, 5, 0, parameters);
    }
    // Builds a complete property that the database accepts as it is; tests then spoil or change
    // single fields.
    static APMConditionalUserProperty property(const std::string& name, bool active = false,
                                               double created = 1000, double timeout = 60) {
        APMConditionalUserProperty p;
        p.setName(name);
        p.setOrigin("app");
        p.setValue(APMValue(APMValueTypeString, Value("v")));
        p.setCreationTimestamp(created);
        p.setActive(active);
        p.setTriggerTimeout(timeout);
        p.setTimeToLive(100);
        // An active property counts as triggered at the moment it was created, so its 100 s of
        // life run from there. A waiting one has 0.
        p.setTriggeredTimestamp(active ? created : 0);
        p.setTriggerEventName("go");
        return p;
    }
    // A failed query and an empty one both come out as an empty list, so tests of failures look at
    // the optional itself.
    static std::vector<std::string> names(
        const std::optional<std::vector<APMConditionalUserProperty>>& list) {
        std::vector<std::string> out;
        for (const auto& p : list.value_or(std::vector<APMConditionalUserProperty>{})) {
            out.push_back(p.name());
        }
        return out;
    }
    // Declared before the database so that the home outlives it.
    MeasurementTempHome home;
    std::unique_ptr<APMDatabase> database;
};

TEST_F(DatabaseConditionalPropertiesTest, PropertiesRoundTripWithEveryValueKind) {
    // The integer is one beyond 2 to the 53rd in size, which a double can't hold: stored as one it
    // would come back ending in 992. The text mixes a four-byte and a three-byte character.
    const APMValue values[] = {
        APMValue::initWithInt64(-9007199254740993LL), APMValue::initWithDouble(0.25),
        APMValue(APMValueTypeString, Value("\xF0\x9F\x98\x80 \xE2\x82\xAC"))};
    int i = 0;
    for (const auto& value : values) {
        auto p = property("p" + std::to_string(i++), true);
        p.setValue(value);
        // Two of the three events are set, each with a different name and parameter, so a mix-up
        // of their columns would show. The third must come back absent.
        p.setTriggeredEvent(event("on", {{"n", Value(3)}}));
        p.setExpiredEvent(event("gone", {{"s", Value("\xF0\x9F\x98\x80")}}));
        ASSERT_TRUE(database->updateConditionalUserProperty(p));
        auto back = database->conditionalUserPropertyWithName(p.name());
        ASSERT_TRUE(back) << value.description();
        EXPECT_EQ(back->value(), value);
        EXPECT_EQ(back->origin(), "app");
        EXPECT_TRUE(back->isActive());
        EXPECT_EQ(back->creationTimestamp(), 1000);
        EXPECT_EQ(back->triggeredTimestamp(), 1000);
        EXPECT_EQ(back->triggerTimeout(), 60);
        EXPECT_EQ(back->timeToLive(), 100);
        EXPECT_EQ(back->triggerEventName(), "go");
        ASSERT_TRUE(back->triggeredEvent());
        EXPECT_EQ(back->triggeredEvent()->name(), "on");
        EXPECT_EQ(back->triggeredEvent()->parameters().at("n"), APMValue::initWithInt64(3));
        EXPECT_EQ(back->expiredEvent()->parameters().at("s").stringValue(), "\xF0\x9F\x98\x80");
        EXPECT_FALSE(back->timedOutEvent());
    }
    EXPECT_FALSE(database->conditionalUserPropertyWithName("missing"));

    // The whole row is replaced: no trigger name or event clears the stored ones.
    auto bare = property("p0");
    // property() always sets "go", so the trigger name has to be emptied by hand.
    bare.setTriggerEventName("");
    ASSERT_TRUE(database->updateConditionalUserProperty(bare));
    auto back = database->conditionalUserPropertyWithName("p0");
    EXPECT_EQ(back->triggerEventName(), "");
    EXPECT_FALSE(back->triggeredEvent());
    EXPECT_FALSE(back->isActive());

    ASSERT_TRUE(database->deleteConditionalUserPropertyWithName("p0"));
    EXPECT_FALSE(database->conditionalUserPropertyWithName("p0"));
}

TEST_F(DatabaseConditionalPropertiesTest, RefusesIncompletePropertiesAndFullTable) {
    // Each change spoils one field of an otherwise valid property. The code is 3 in all cases, so
    // only the message tells which field was at fault.
    struct Case {
        std::function<void(APMConditionalUserProperty&)> change;
        const char* message;
    } cases[] = {
        {[](auto& p) { p.setName(""); },
         "Received conditional user property with empty name for getting dictionary "
         "representation"},
        {[](auto& p) { p.setOrigin(""); },
         "Received conditional user property with empty origin for getting dictionary "
         "representation"},
        {[](auto& p) { p.setValue(std::nullopt); },
         "Received conditional user property with nil value for getting dictionary "
         "representation"},
    };
    for (const auto& c : cases) {
        auto p = property("x");
        c.change(p);
        NSError error;
        EXPECT_FALSE(database->updateConditionalUserProperty(p, &error));
        EXPECT_EQ(error.code, 3);
        EXPECT_EQ(error.localizedDescription(), c.message);
    }

    // Fills the table with n0 to n999, the 1000 rows it may hold, in one transaction instead of
    // 1000 commits.
    ASSERT_TRUE(database->performTransaction([&] {
        for (int i = 0; i < 1000; ++i) {
            if (!database->updateConditionalUserProperty(property("n" + std::to_string(i)))) {
                return false;
            }
        }
        return true;
    }));
    NSError error;
    EXPECT_FALSE(database->updateConditionalUserProperty(property("one_more"), &error));
    EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
    // n5 already has a row, so a full table does not stop it from being replaced.
    EXPECT_TRUE(database->updateConditionalUserProperty(property("n5", true)));
}

TEST_F(DatabaseConditionalPropertiesTest, TimeQueriesCountForwardOnly) {
    // Created at 1000 with a 60 s time-out; triggered ones live 100 s.
    ASSERT_TRUE(database->updateConditionalUserProperty(property("waiting")));
    ASSERT_TRUE(database->updateConditionalUserProperty(property("active", true)));
    // Both limits are exclusive: at 1060, exactly 60 s after creation, the property still waits,
    // and at 1061 it has timed out and "go" no longer finds it. The active one, triggered at 1000,
    // has expired by 1101. 939 and 899 lie 61 s and 101 s before 1000, so a comparison that
    // ignored the sign would report a time-out or an expiry there.
    struct Case {
        double now;
        std::vector<std::string> timedOut, expired, triggered;
    } cases[] = {
        {1000, {}, {}, {"waiting"}},
        {1060, {}, {}, {"waiting"}},
        {1061, {"waiting"}, {}, {}},
        {1101, {"waiting"}, {"active"}, {}},
        // Created after now (the clock was set back since): not timed out, not
        // expired, and still waiting for its trigger.
        {939, {}, {}, {"waiting"}},
        {899, {}, {}, {"waiting"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(database->timedOutConditionalUserProperties(c.now)), c.timedOut) << c.now;
        EXPECT_EQ(names(database->expiredConditionalUserProperties(c.now)), c.expired) << c.now;
        EXPECT_EQ(names(database->triggeredConditionalUserPropertiesWithEventName("go", c.now)),
                  c.triggered)
            << c.now;
    }
    // No match is a successful, empty list. An empty event name, next, is an error and gives no
    // list.
    EXPECT_TRUE(database->triggeredConditionalUserPropertiesWithEventName("other", 1000)->empty());
    NSError error;
    EXPECT_FALSE(database->triggeredConditionalUserPropertiesWithEventName("", 1000, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_FALSE(database->conditionalUserPropertiesWithCondition("", {}, &error));
    EXPECT_EQ(error.localizedDescription(),
              "Received empty condition for querying a conditional user property");
}

TEST_F(DatabaseConditionalPropertiesTest, PrefixAndOriginMatchLiterally) {
    // The names and origins hold the two SQL wildcards, and partners that only a wildcard would
    // match: axb for a_b, ox1 for o_1. A_Z and O_1 are there for upper and lower case.
    const std::pair<const char*, const char*> stored[] = {
        {"a_b", "o_1"}, {"axb", "ox1"}, {"a%c", "o_1"}, {"A_Z", "O_1"}, {"b", "o%"}};
    for (const auto& [name, origin] : stored) {
        auto p = property(name);
        p.setOrigin(origin);
        ASSERT_TRUE(database->updateConditionalUserProperty(p));
    }
    // An empty prefix or origin means no filter on it. The prefix a_ finds a_b and A_Z, as ASCII
    // case is ignored, but not axb. The origin o% finds only b; as a wildcard it would match all
    // five rows. Lists are compared in order, here the order of insertion.
    struct Case {
        std::string prefix, origin;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "", {"a_b", "axb", "a%c", "A_Z", "b"}},
        {"a_", "", {"a_b", "A_Z"}},
        {"a%", "", {"a%c"}},
        {"", "o_1", {"a_b", "a%c", "A_Z"}},
        {"", "o%", {"b"}},
        {"a_", "o_1", {"a_b", "A_Z"}},
        {"\xF0\x9F\x98\x80", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(database->conditionalUserPropertiesWithPrefix(c.prefix, c.origin)),
                  c.expected)
            << c.prefix << " / " << c.origin;
    }
}

TEST_F(DatabaseConditionalPropertiesTest, AnUndecodableRowFailsTheWholeList) {
    ASSERT_TRUE(database->updateConditionalUserProperty(property("good")));
    ASSERT_TRUE(database->updateConditionalUserProperty(property("bad")));
    // The cases fail at successive stages: the column holds text instead of a blob, the bytes
    // don't parse, or the message parses but makes no event. X'1801' is well formed: 18 is the tag
    // of field 3 as a varint and 01 its value. Each update overwrites the damage of the one
    // before.
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"UPDATE conditional_properties SET expired_event = 'text' WHERE name = 'bad'",
         "Failed to convert data to an event. Data must be a NSData instance"},
        {"UPDATE conditional_properties SET expired_event = X'FFFFFF' WHERE name = 'bad'",
         "Failed to parse event from data"},
        // An event without a name is refused.
        {"UPDATE conditional_properties SET expired_event = X'1801' WHERE name = 'bad'",
         "Failed to initialize event from proto data"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(database->store().executeSQL(c.sql));
        NSError error;
        // The list is refused as a whole instead of leaving out the bad row, so a caller never
        // takes a partial list for a full one. Looked up by name, the good row can still be read.
        EXPECT_FALSE(database->conditionalUserPropertiesWithPrefix("", "", &error)) << c.sql;
        EXPECT_EQ(error.code, 2);
        EXPECT_EQ(error.localizedDescription(), c.message);
        EXPECT_FALSE(database->conditionalUserPropertyWithName("bad"));
        EXPECT_TRUE(database->conditionalUserPropertyWithName("good"));
    }
}

TEST_F(DatabaseConditionalPropertiesTest, MainEventsOfComplexEvents) {
    const APMEvent main = event("_cmp", {{"n", Value(2)}, {"s", Value("\xF0\x9F\x98\x80")}});
    // The arguments are the event ID, which may be negative, the child count and the main event.
    ASSERT_TRUE(database->updateComplexEventForAudienceEvaluation(-77, 3, &main));
    ASSERT_TRUE(database->updateComplexEventForAudienceEvaluation(-77, 2, &main));  // replaces
    auto pair = database->mainEventAndChildCountPairWithEventID(-77);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.name(), "_cmp");
    EXPECT_EQ(pair->first.origin(), "app");
    EXPECT_EQ(pair->first.parameters().at("s").stringValue(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(pair->second, 2);

    NSError error;
    // An unknown ID gives no result and no error, which is how a caller tells it from a failure.
    // It has to come first here, while the error is still unused.
    EXPECT_FALSE(database->mainEventAndChildCountPairWithEventID(5, &error));
    EXPECT_TRUE(error.domain.empty());
    EXPECT_FALSE(database->updateComplexEventForAudienceEvaluation(1, 1, nullptr, &error));
    EXPECT_EQ(error.localizedDescription(), "Received nil main event");

    // Damages the stored event directly; the ID and the child count stay intact.
    ASSERT_TRUE(database->store().executeSQL(
        "UPDATE main_event_params SET main_event = X'FF' WHERE event_id = -77"));
    EXPECT_FALSE(database->mainEventAndChildCountPairWithEventID(-77, &error));
    EXPECT_EQ(error.localizedDescription(), "Failed to parse event from data");

    // Deleting goes by ID and doesn't need the event to be readable: the row still holds the
    // damaged bytes at this point.
    ASSERT_TRUE(database->deleteComplexEventForAudienceEvaluation(-77));
    EXPECT_EQ(database->store().rowCount("main_event_params"), 0);
}

// Builds an event parameter message: a name (when given), a scalar or
// nested parameters.
std::shared_ptr<APMPBEventParam> param(const char* name, std::optional<Value> scalar = {},
                                       std::vector<APMPBObject> nested = {}) {
    auto p = APMPBEventParam::make();
    // The setters take a slot index that is one less than the field number on the wire: the name
    // is slot 0 and field 1, the string slot 1 and field 2, the nested parameters slot 5 and field
    // 6.
    if (name) APMPBSetString(p.get(), 0, Value(name));
    // The type of the scalar picks the slot. With no scalar and no nested parameters nothing but
    // the name is set, which is the "empty" case used below.
    if (scalar && scalar->isString()) APMPBSetString(p.get(), 1, *scalar);
    if (scalar && scalar->type() == Value::Type::Int) APMPBSetInt64(p.get(), 2, *scalar->asInt());
    if (scalar && scalar->type() == Value::Type::Double)
        APMPBSetDouble(p.get(), 4, *scalar->asDouble());
    if (!nested.empty()) APMPBSetArray(p.get(), 5, nested);
    return p;
}

TEST(StoredParameterTest, ConvertsEveryShape) {
    // An array is stored as a parameter whose nested parameters have no name, one for each item;
    // the named entries of an item are nested one level further down.
    auto item = [](std::vector<APMPBObject> children) {
        return APMPBObject(param(nullptr, std::nullopt, std::move(children)));
    };
    const auto items = param(
        "items", std::nullopt,
        {item({APMPBObject(param("id", Value("a"))), APMPBObject(param("price", Value(1.5)))}),
         item({APMPBObject(param("q", Value(2LL))),
               // Nested twice: left out.
               APMPBObject(
                   param("deep", std::nullopt, {item({APMPBObject(param("x", Value(1LL)))})}))})});
    // Each unnamed item becomes a dictionary of its named entries. The second keeps only q,
    // because deep would be an array inside an item.
    const Value itemsArray(
        Array{Value(Dictionary{{"id", "a"}, {"price", 1.5}}), Value(Dictionary{{"q", 2LL}})});
    // Code 1 stands for nothing to convert, a null message or one without a name; code 2 for a
    // name with neither a value nor nested parameters, whichever way the nested flag is set. On
    // success the error stays at 0.
    struct Case {
        std::shared_ptr<APMPBEventParam> param;
        bool nested;
        std::optional<APMEventParameters> expected;
        long long code;
        const char* message;
    } cases[] = {
        {param("s", Value("\xF0\x9F\x98\x80")), false,
         APMEventParameters{{"s", APMValue(APMValueTypeString, Value("\xF0\x9F\x98\x80"))}}, 0, ""},
        {param("i", Value(-5LL)), false, APMEventParameters{{"i", APMValue::initWithInt64(-5)}}, 0,
         ""},
        {param("d", Value(2.5)), false, APMEventParameters{{"d", APMValue::initWithDouble(2.5)}}, 0,
         ""},
        {items, false, APMEventParameters{{"items", *APMValue::initWithArray(&itemsArray)}}, 0, ""},
        {param(nullptr, Value(1LL)), false, std::nullopt, 1, "Event parameter name is empty"},
        {param("empty"), false, std::nullopt, 2, "Failed to parse invalid event params data"},
        {param("empty"), true, std::nullopt, 2, "Failed to parse invalid event params data"},
        {nullptr, false, std::nullopt, 1, "Failed to parse empty event params data"},
    };
    for (const auto& c : cases) {
        NSError error;
        auto out = APMDatabase::parametersFromEventParam(c.param.get(), c.nested, &error);
        EXPECT_EQ(out, c.expected) << c.message;
        EXPECT_EQ(error.code, c.code);
        if (c.code) {
            EXPECT_EQ(error.localizedDescription(), c.message);
        }
    }
}

TEST(APMDatabaseParametersTest, ADeepParameterIsConvertedWithoutACopyPerLevel) {
    // Four texts of 1 MiB, the most a text may have, under 90 levels of
    // nested parameters, as their bytes are stored. A conversion that copied
    // each level's nested parameters would copy the texts once a level,
    // 360 MiB in all, past the heap a decode of these bytes may take (32
    // bytes a byte).
    using measurement_test::fieldHeader;
    // name 1, string_value 2 and param_value 6 of EventParam.
    const std::string named = fieldHeader(0x0a, 1) + "n";
    // Each header is a tag and a length. A tag is the field number times 8 plus 2 for
    // length-delimited data: 0x0a is field 1, 0x12 field 2 and 0x32 field 6. 1 << 20 bytes are 1
    // MiB.
    const std::string text =
        fieldHeader(0x0a, 1) + "s" + fieldHeader(0x12, 1 << 20) + std::string(1 << 20, 'a');
    // The innermost level carries all four texts, so every level above it contains them too.
    std::string inner = named;
    for (int i = 0; i < 4; ++i) inner += fieldHeader(0x32, text.size()) + text;
    const std::string bytes = measurement_test::nestedUnder(named, 0x32, 90, inner);
    // Decoded before the heap limit below is set up, so the limit measures the conversion alone.
    auto param = APMPBEventParam::initWithBuffer(Data(bytes.begin(), bytes.end()));
    ASSERT_TRUE(param);

    NSError error;
    std::optional<APMEventParameters> out;
    {
        // The limit follows from the size of the input: a little over 4 MiB at 32 bytes a byte
        // allows about 128 MiB. Copying the texts once fits well within that; 90 copies, 360 MiB,
        // do not.
        APMPBDecodeHeapLimit limit("EventParam", bytes.size());
        out = APMDatabase::parametersFromEventParam(param.get(), false, &error);
        // Asked inside the block, while the limit object still exists.
        EXPECT_FALSE(APMPBDecodeHeapLimitExceeded());
    }
    // Staying within the heap is not enough: the conversion must also succeed and keep the
    // outermost parameter n, so giving up early on deep input would fail here.
    ASSERT_TRUE(out);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(out->count("n"), 1u);
}

}  // namespace
