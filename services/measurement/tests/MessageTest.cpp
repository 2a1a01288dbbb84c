/*
 * Checks the field accessors of the protocol buffer wrappers, which address a field by its ID and
 * check its type against the message's field table before touching the record. Values go in
 * through the setters, come back through the getters, and are often encoded and decoded again to
 * compare the bytes. Misuse must not throw: it leaves a log line, answers zero or nothing, and the
 * tests then confirm what the record still holds. A Lines object collects the log output, so where
 * it is declared decides which calls are counted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/measurement/APMPBMessage.h"
#include "services/measurement/tests/TestRecords.h"

using namespace measurement_test;

namespace {

// Reads repeated field 3 as plain strings. Both the array and each element are dereferenced
// unchecked, so the filter must be valid and its elements must be strings.
std::vector<std::string> expressions(const APMPBStringFilter& filter) {
    std::vector<std::string> out;
    const auto array = APMPBGetArray(&filter, 3, kAPMPBStringClass);
    for (const APMPBObject& o : *array) {
        out.push_back(*o.value().asString());
    }
    return out;
}

}  // namespace

// Presence of a singular field is tracked apart from its value: storing 0 makes field 2 present,
// and only clearing it makes it absent again.
TEST(MeasurementMessage, HasFieldAnswers) {
    auto event = APMPBEvent::make();
    EXPECT_TRUE(APMPBHasField(event.get(), 0));  // repeated, even when empty
    EXPECT_FALSE(APMPBHasField(event.get(), 2));
    APMPBSetInt64(event.get(), 2, 0);
    EXPECT_TRUE(APMPBHasField(event.get(), 2));
    APMPBClearField(event.get(), 2);
    EXPECT_FALSE(APMPBHasField(event.get(), 2));
}

TEST(MeasurementMessage, ScalarAccessorsByKind) {
    auto bundle = APMPBMeasurementBundle::make();
    APMPBSetInt32(bundle.get(), 12, -120);  // int32
    // Enumerations go through the Int32 accessors although the record holds them unsigned.
    APMPBSetInt32(bundle.get(), 41, 3);     // uint32 as enumeration
    APMPBSetInt64(bundle.get(), 3, -5);     // int64
    APMPBSetBool(bundle.get(), 21, true);
    EXPECT_EQ(APMPBGetInt32(bundle.get(), 12), -120);
    EXPECT_EQ(APMPBGetInt32(bundle.get(), 41), 3);
    EXPECT_EQ(APMPBGetInt64(bundle.get(), 3), -5);
    EXPECT_TRUE(APMPBGetBool(bundle.get(), 21));
    EXPECT_EQ(APMPBGetInt64(bundle.get(), 4), 0);  // absent

    auto param = APMPBEventParam::make();
    APMPBSetFloat(param.get(), 3, 1.5f);
    APMPBSetDouble(param.get(), 4, -2.25);
    EXPECT_EQ(APMPBGetFloat(param.get(), 3), 1.5f);
    EXPECT_EQ(APMPBGetDouble(param.get(), 4), -2.25);

    auto results = APMPBResultData::make();
    // All 64 bits set must come back as the unsigned maximum. Read as a signed number the same
    // bits would be -1 and the comparison would fail.
    APMPBSetArray(results.get(), 0, {Value(0xffffffffffffffffull), Value(1)});
    const auto words = *APMPBGetArray(results.get(), 0, kAPMPBNumberClass);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].value(), Value(0xffffffffffffffffull));
}

// Calls accessors on fields of another type. The getters answer zero, false or nothing and the
// setters write nothing, so one shared bundle can serve all the cases and must still be empty at
// the end.
TEST(MeasurementMessage, WrongFieldTypesAreRefused) {
    auto bundle = APMPBMeasurementBundle::make();
    auto* b = bundle.get();
    struct Case {
        std::function<void()> call;
        // The end of the expected line, from the type name the accessor asked for onwards; the
        // common beginning is added in the loop.
        std::string text;
    };
    const std::vector<Case> cases = {
        {[b] { EXPECT_FALSE(APMPBGetBool(b, 0)); },
         "BOOL. Message: MeasurementBundle, field ID: 0"},
        {[b] { APMPBSetBool(b, 8, true); }, "BOOL. Message: MeasurementBundle, field ID: 8"},
        {[b] { EXPECT_EQ(APMPBGetInt32(b, 3), 0); },
         "INT32. Message: MeasurementBundle, field ID: 3"},
        {[b] { APMPBSetInt32(b, 37, 1); }, "INT32. Message: MeasurementBundle, field ID: 37"},
        {[b] { EXPECT_EQ(APMPBGetInt64(b, 0), 0); },
         "INT64. Message: MeasurementBundle, field ID: 0"},
        {[b] { APMPBSetInt64(b, 8, 1); }, "INT64. Message: MeasurementBundle, field ID: 8"},
        {[b] { EXPECT_EQ(APMPBGetFloat(b, 3), 0); },
         "FLOAT. Message: MeasurementBundle, field ID: 3"},
        {[b] { APMPBSetDouble(b, 3, 1); }, "DOUBLE. Message: MeasurementBundle, field ID: 3"},
        {[b] { EXPECT_FALSE(APMPBGetString(b, 1)); },
         "STRING. Message: MeasurementBundle, field ID: 1"},
        {[b] { APMPBSetString(b, 0, "x"); }, "STRING. Message: MeasurementBundle, field ID: 0"},
        {[b] { EXPECT_FALSE(APMPBGetMessage(b, 1, APMPBEvent::classObject())); },
         "MESSAGE. Message: MeasurementBundle, field ID: 1"},
        {[b] { APMPBSetMessage(b, 8, nullptr); },
         "MESSAGE. Message: MeasurementBundle, field ID: 8"},
        // Bytes go only into singular string or bytes fields: a message or
        // repeated slot holds a record or a container, not a string cell.
        {[b] { APMPBSetBytes(b, 45, Value(Data{1})); },
         "BYTES. Message: MeasurementBundle, field ID: 45"},
        {[b] { APMPBSetBytes(b, 1, Value(Data{1})); },
         "BYTES. Message: MeasurementBundle, field ID: 1"},
        {[b] { EXPECT_FALSE(APMPBGetBytes(b, 37)); },
         "BYTES. Message: MeasurementBundle, field ID: 37"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it holds the lines of this one call, which must be
        // exactly one.
        Lines lines;
        c.call();
        ASSERT_EQ(lines.all().size(), 1u) << c.text;
        EXPECT_EQ(lines.all()[0], "<Nano/Failure> Field type isn't a scalar " + c.text);
    }
    {
        // The array accessors report a singular field with their own wording, so they are checked
        // apart from the scalar table.
        Lines lines;
        EXPECT_FALSE(APMPBGetArray(b, 0, kAPMPBNumberClass));
        APMPBSetArray(b, 8, {Value(1)});
        EXPECT_EQ(lines.all(),
                  (std::vector<std::string>{"<Nano/Failure> Field type isn't REPEATED. Message: "
                                            "MeasurementBundle, field ID: 0",
                                            "<Nano/Failure> Field type isn't REPEATED. Message: "
                                            "MeasurementBundle, field ID: 8"}));
    }
    // None of that changed the message.
    EXPECT_EQ(*bundle->protoBuffer(), Data{});
    // The encoded bytes alone would not show a container or sub-record that was allocated but left
    // empty, so the record is looked at directly: no elements in field 1, no pointer in field 45.
    EXPECT_EQ(container(bundle->messageInfo(), 1)->count, 0u);
    EXPECT_EQ(bundle->messageInfo()->fields[45], nullptr);
}

// IDs outside the message's field table, on both sides of it. A negative ID has to be caught as
// well as a large one, since either would index outside the table. All four kinds of call are
// tried, and none may change the encoded message.
TEST(MeasurementMessage, UnknownFieldIDsAreRefused) {
    auto flag = APMPBFlag::make();
    Lines lines;
    for (std::int32_t id : {5, -1, 1000}) {
        APMPBSetInt64(flag.get(), id, 1);
        EXPECT_FALSE(APMPBHasField(flag.get(), id));
        EXPECT_EQ(APMPBGetInt64(flag.get(), id), 0);
        APMPBClearField(flag.get(), id);
        EXPECT_TRUE(lines.has("<Nano/Failure> Unknown field. Message: Flag, field ID: " +
                              std::to_string(id)));
    }
    EXPECT_EQ(*flag->protoBuffer(), Data{});
}

// A null wrapper is tolerated by every accessor listed here: the call returns after logging one
// line that names the operation. Field ID 0 is arbitrary, since there is no message to look it up
// in.
TEST(MeasurementMessage, MissingWrapperNamesTheOperation) {
    struct Case {
        std::function<void()> call;
        std::string word;
    };
    const std::vector<Case> cases = {
        {[] { APMPBClearField(nullptr, 0); }, "ClearField"},
        {[] { APMPBGetBool(nullptr, 0); }, "GetBool"},
        {[] { APMPBSetBool(nullptr, 0, true); }, "SetBool"},
        {[] { APMPBGetInt32(nullptr, 0); }, "GetInt32"},
        {[] { APMPBSetInt32(nullptr, 0, 1); }, "SetInt32"},
        {[] { APMPBGetInt64(nullptr, 0); }, "GetInt64"},
        {[] { APMPBSetInt64(nullptr, 0, 1); }, "SetInt64"},
        {[] { APMPBGetFloat(nullptr, 0); }, "GetFloat"},
        {[] { APMPBSetFloat(nullptr, 0, 1); }, "SetFloat"},
        {[] { APMPBGetDouble(nullptr, 0); }, "GetDouble"},
        {[] { APMPBSetDouble(nullptr, 0, 1); }, "SetDouble"},
        {[] { APMPBGetString(nullptr, 0); }, "GetString"},
        {[] { APMPBSetString(nullptr, 0, "x"); }, "SetString"},
        {[] { APMPBGetBytes(nullptr, 0); }, "GetBytes"},
        {[] { APMPBSetBytes(nullptr, 0, Value(Data{})); }, "SetBytes"},
        {[] { APMPBGetMessage(nullptr, 0, APMPBFlag::classObject()); }, "GetMessage"},
        {[] { APMPBSetMessage(nullptr, 0, nullptr); }, "SetMessage"},
        {[] { APMPBGetArray(nullptr, 0, kAPMPBNumberClass); }, "GetArray"},
        {[] { APMPBSetArray(nullptr, 0, nullptr); }, "SetArray"},
    };
    for (const auto& c : cases) {
        Lines lines;
        c.call();
        // Comparing the whole list also proves that no second line follows, for instance one about
        // the field type.
        EXPECT_EQ(lines.all(), std::vector<std::string>{"ProtocolBuffer message hasn't been "
                                                        "initialized. " +
                                                        c.word + " can't be performed"});
    }
    Lines lines;
    // HasField has a longer text of its own that also gives the message name, so it does not fit
    // the table above.
    EXPECT_FALSE(APMPBHasField(nullptr, 0));
    EXPECT_TRUE(
        lines.has("ProtocolBuffer message hasn't been initialized. HasField operation "
                  "can't be performed. Message name (null)"));
}

// Separates three states of a string field: absent, present but empty, and present with bytes that
// are no valid text. Storing an empty string makes the field present, while storing a null value
// clears it.
TEST(MeasurementMessage, StringsEmptyNilAndWrongKind) {
    auto setting = APMPBSetting::make();
    APMPBSetString(setting.get(), 0, "name");
    APMPBSetString(setting.get(), 1, "");
    EXPECT_EQ(APMPBGetString(setting.get(), 1), std::optional<std::string>(""));
    const auto bytes = setting->protoBuffer();
    ASSERT_TRUE(bytes);
    // A tag byte is the field number times 8 plus the wire type, 2 for length-delimited data.
    // Field ID 0 has number 1, giving 0x0a, then length 4 and the text; ID 1 has number 2, giving
    // 0x12. The empty string is still written, as length 0, which is how its presence survives
    // decoding.
    EXPECT_EQ(*bytes, (Data{0x0a, 4, 'n', 'a', 'm', 'e', 0x12, 0x00}));
    auto back = APMPBSetting::initWithBuffer(*bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(APMPBHasField(back.get(), 1));
    EXPECT_EQ(APMPBGetString(back.get(), 1), std::optional<std::string>(""));
    EXPECT_EQ(back->protoBuffer(), bytes);

    // A value of the wrong kind is refused and leaves the field as it was.
    Lines lines;
    APMPBSetString(setting.get(), 0, Value(7));
    EXPECT_TRUE(
        lines.has("<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"));
    EXPECT_EQ(APMPBGetString(setting.get(), 0), std::optional<std::string>("name"));
    EXPECT_EQ(setting->protoBuffer(), bytes);
    // Data is refused by the string setter too, even though the byte setter below may fill the
    // same field.
    APMPBSetString(setting.get(), 1, Value(Data{1}));
    EXPECT_EQ(setting->protoBuffer(), bytes);

    // Null is not a wrong kind: it removes the field, unlike the refused number above.
    APMPBSetString(setting.get(), 0, Value());
    EXPECT_FALSE(APMPBHasField(setting.get(), 0));
    EXPECT_FALSE(APMPBGetString(setting.get(), 0));

    // Bytes that are not UTF-8 read as no string; the bytes stay readable.
    APMPBSetBytes(setting.get(), 0, Value(Data{0xff, 0xfe}));
    EXPECT_TRUE(APMPBHasField(setting.get(), 0));
    EXPECT_FALSE(APMPBGetString(setting.get(), 0));
    EXPECT_EQ(APMPBGetBytes(setting.get(), 0), std::optional<Data>(Data{0xff, 0xfe}));
}

// The byte accessors follow the same rules as the string ones: empty data is present and encoded
// with length 0, a wrong kind changes nothing, and null clears the field.
TEST(MeasurementMessage, BytesEmptyNilAndWrongKind) {
    auto setting = APMPBSetting::make();
    APMPBSetBytes(setting.get(), 1, Value(Data{}));
    EXPECT_EQ(APMPBGetBytes(setting.get(), 1), std::optional<Data>(Data{}));
    EXPECT_EQ(setting->protoBuffer(), std::optional<Data>(Data{0x12, 0x00}));

    Lines lines;
    APMPBSetBytes(setting.get(), 1, Value("text"));
    EXPECT_TRUE(
        lines.has("<ERROR> Invalid object type. Bytes fields expect NSData. Type: NSString"));
    EXPECT_EQ(setting->protoBuffer(), std::optional<Data>(Data{0x12, 0x00}));
    APMPBSetBytes(setting.get(), 1, Value());
    EXPECT_FALSE(APMPBHasField(setting.get(), 1));
}

// A refused element empties the whole array. Neither the values stored before the call nor the
// good elements ahead of the bad one remain, which differs from the singular setters, where a
// refusal keeps the old value.
TEST(MeasurementMessage, SetArrayStopsAtTheFirstWrongElement) {
    struct Case {
        std::function<std::shared_ptr<APMPBMessage>()> make;
        std::int32_t field;
        std::vector<APMPBObject> good;
        APMPBObject bad;
        std::string text;
    };
    // One case for each kind of element storage tried here: strings, 32-bit and 64-bit integers,
    // and messages. A null element is refused as well, reported as NSNull, although a null value
    // passed to a singular string or bytes setter means clear.
    const std::vector<Case> cases = {
        {[] { return APMPBStringFilter::make(); },
         3,
         {Value("a"), Value("b")},
         Value(1),
         "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
        {[] { return APMPBMeasurementBundle::make(); },
         37,
         {Value(1)},
         Value("1"),
         "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSString"},
        {[] { return APMPBResultData::make(); },
         0,
         {Value(1)},
         Value(Data{}),
         "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSData"},
        {[] { return APMPBSequenceFilterResultTimestamp::make(); },
         1,
         {Value(2)},
         Value(),
         "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSNull"},
        {[] { return APMPBEvent::make(); },
         0,
         {APMPBEventParam::make()},
         Value("p"),
         "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSString"},
        // A message of another type would be read with the wrong field table.
        {[] { return APMPBEvent::make(); },
         0,
         {APMPBEventParam::make()},
         APMPBFlag::make(),
         "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: APMPBFlag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = c.make();
        APMPBSetArray(message.get(), c.field, c.good);
        // The class argument matters for the message fields; the string and number cases give
        // their elements back despite it.
        EXPECT_EQ(APMPBGetArray(message.get(), c.field, APMPBEventParam::classObject())->size(),
                  c.good.size());
        std::vector<APMPBObject> mixed = c.good;
        mixed.push_back(c.bad);
        // A good element follows the bad one, so a setter that merely skipped wrong elements would
        // leave entries behind and be noticed.
        mixed.push_back(c.good[0]);
        Lines lines;
        APMPBSetArray(message.get(), c.field, mixed);
        // Exactly one line: the elements after the first wrong one are not reported.
        EXPECT_EQ(lines.all(), std::vector<std::string>{c.text});
        EXPECT_TRUE(APMPBGetArray(message.get(), c.field, APMPBEventParam::classObject())->empty());
        // The record's own count must be zero too, not just the array that the getter builds from
        // it.
        EXPECT_EQ(container(message->messageInfo(), c.field)->count, 0u);
        EXPECT_EQ(message->protoBuffer(), std::optional<Data>(Data{}));
    }
}

// Covers what the array setter stores and what the getter hands out. Strings and messages are
// copied in, order and empty elements are kept, and messages come out as fresh wrappers over
// copies.
TEST(MeasurementMessage, ArraysKeepOrderAndOwnCopies) {
    auto filter = APMPBStringFilter::make();
    std::string source = "first";
    APMPBSetArray(filter.get(), 3, {Value(source), Value("second"), Value("")});
    source = "changed";
    EXPECT_EQ(expressions(*filter), (std::vector<std::string>{"first", "second", ""}));
    auto back = APMPBStringFilter::initWithBuffer(*filter->protoBuffer());
    ASSERT_TRUE(back);
    EXPECT_EQ(expressions(*back), (std::vector<std::string>{"first", "second", ""}));

    // A null array empties the field. It still reports as present, because a repeated field has no
    // absent state.
    APMPBSetArray(filter.get(), 3, nullptr);
    EXPECT_TRUE(expressions(*filter).empty());
    EXPECT_TRUE(APMPBHasField(filter.get(), 3));

    // Message elements come back as wrappers of the given class; a class
    // that cannot wrap a record gives none.
    auto event = APMPBEvent::make();
    auto param = APMPBEventParam::make();
    APMPBSetString(param.get(), 0, "p");
    // The same wrapper listed twice gives two separate elements.
    APMPBSetArray(event.get(), 0, {param, param});
    auto params = *APMPBGetArray(event.get(), 0, APMPBEventParam::classObject());
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].message()->className(), "APMPBEventParam");
    Lines lines;
    // The array itself is returned but has no elements, and the log names the class that could not
    // wrap them.
    EXPECT_TRUE(APMPBGetArray(event.get(), 0, kAPMPBStringClass)->empty());
    EXPECT_TRUE(
        lines.has("<ERROR> Provided class doesn't implement initWithMessageInfo: method. "
                  "Class: NSString"));

    // The typed form: the message elements in order, as copies; nothing
    // for a field that is not repeated.
    APMPBSetString(param.get(), 0, "second");
    // The first element has no fields set. It must keep its place all the same, otherwise the
    // second would be read at index 0.
    APMPBSetArray(event.get(), 0, {APMPBEventParam::make(), param});
    auto typed = APMPBGetArray<APMPBEventParam>(event.get(), 0);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_FALSE(APMPBHasField(typed[0].get(), 0));
    EXPECT_EQ(APMPBGetString(typed[1].get(), 0), "second");
    // Changing a returned wrapper must not reach the event, so a new read still gives the old
    // text.
    APMPBSetString(typed[1].get(), 0, "changed");
    EXPECT_EQ(APMPBGetString(APMPBGetArray<APMPBEventParam>(event.get(), 0)[1].get(), 0), "second");
    // Field 1 of the event is not repeated, and the typed getter answers an empty vector rather
    // than an optional without a value.
    EXPECT_TRUE(APMPBGetArray<APMPBEventParam>(event.get(), 1).empty());
}

// A sub-message is copied both when it is set and when it is read. To change one inside its
// parent, the caller reads it, edits the copy and sets it again; the values 10, 20 and 30 show
// which copy each read sees.
TEST(MeasurementMessage, SubMessagesAreCopies) {
    auto filter = APMPBFilter::make();
    auto number = APMPBNumberFilter::make();
    APMPBSetString(number.get(), 2, "10");
    APMPBSetMessage(filter.get(), 1, number.get());
    APMPBSetString(number.get(), 2, "20");  // the parent holds its own copy

    auto read = APMPBGetMessage<APMPBNumberFilter>(filter.get(), 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(APMPBGetString(read.get(), 2), std::optional<std::string>("10"));
    APMPBSetString(read.get(), 2, "30");
    EXPECT_EQ(APMPBGetString(APMPBGetMessage<APMPBNumberFilter>(filter.get(), 1).get(), 2),
              std::optional<std::string>("10"));
    // Only this second set carries the edit into the parent, so the value moves from 10 to 30.
    APMPBSetMessage(filter.get(), 1, read.get());
    EXPECT_EQ(APMPBGetString(APMPBGetMessage<APMPBNumberFilter>(filter.get(), 1).get(), 2),
              std::optional<std::string>("30"));

    Lines lines;
    // A message of another type is refused and leaves the field as it was.
    APMPBSetMessage(filter.get(), 1, APMPBStringFilter::make().get());
    // The line names the expected message by its record name, and the refused one by its wrapper
    // class.
    EXPECT_TRUE(
        lines.has("<ERROR> Invalid object type. Message fields expect NumberFilter. Type: "
                  "APMPBStringFilter"));
    EXPECT_EQ(APMPBGetString(APMPBGetMessage<APMPBNumberFilter>(filter.get(), 1).get(), 2),
              std::optional<std::string>("30"));
    // Decoding the result shows that the refused filter left no foreign bytes in field 1.
    EXPECT_TRUE(APMPBFilter::initWithBuffer(*filter->protoBuffer()));

    // The field is present here, so the missing result is due to a class that cannot wrap a
    // record.
    EXPECT_FALSE(APMPBGetMessage(filter.get(), 1, kAPMPBNumberClass));
    EXPECT_TRUE(
        lines.has("<ERROR> Provided class doesn't implement initWithMessageInfo: method. "
                  "Class: NSNumber"));
    EXPECT_FALSE(APMPBGetMessage(filter.get(), 0, APMPBStringFilter::classObject()));  // absent

    // Null clears the sub-message, as it does for strings and bytes.
    APMPBSetMessage(filter.get(), 1, nullptr);
    EXPECT_FALSE(APMPBHasField(filter.get(), 1));
}

// Covers the ways to obtain a wrapper: a new message, a copy of an existing record, and a decoded
// buffer. The record functions the class reports must be those of its own message, since they
// initialise, free and copy its fields.
TEST(MeasurementMessage, WrappersOverRecordsAndBuffers) {
    auto config = APMPBMeasurementConfig::make();
    EXPECT_STREQ(config->messageID(), "MeasurementConfig");
    EXPECT_EQ(config->className(), "APMPBMeasurementConfig");
    EXPECT_EQ(config->initMessageInfoFn(), &MeasurementConfig_InitMessageInfo);
    EXPECT_EQ(config->deallocMessageFieldFn(), &MeasurementConfig_DeallocField);
    EXPECT_EQ(config->copyMessageInfoFn(), &MeasurementConfig_CopyMessageInfo);

    APMPBSetInt64(config.get(), 0, 12);
    auto copy = APMPBMeasurementConfig::initWithMessageInfo(config->messageInfo());
    ASSERT_TRUE(copy);
    // The wrapper made from a record gets a record of its own with the same contents, so the two
    // can be changed and released independently.
    EXPECT_NE(copy->messageInfo(), config->messageInfo());
    EXPECT_EQ(APMPBGetInt64(copy.get(), 0), 12);
    // The record belongs to another message type, and its fields would not match the table of the
    // setting class.
    EXPECT_FALSE(APMPBSetting::initWithMessageInfo(config->messageInfo()));  // another message

    const Data none;
    // A null buffer and an empty one both give a valid message with nothing set; neither counts as
    // a decoding failure.
    for (const Data* buffer : {static_cast<const Data*>(nullptr), &none}) {
        auto empty = APMPBMeasurementConfig::initWithBuffer(buffer);
        ASSERT_TRUE(empty);
        EXPECT_FALSE(APMPBHasField(empty.get(), 0));
        EXPECT_TRUE(APMPBGetArray(empty.get(), 3, APMPBSetting::classObject())->empty());
    }
    Lines lines;
    // The length byte promises 5 bytes but only one follows, so decoding fails and no half-read
    // message is returned.
    EXPECT_FALSE(APMPBMeasurementConfig::initWithBuffer(Data{0x0a, 0x05, 'a'}));
}

TEST(MeasurementMessage, ExperimentResponseWithoutSdkResponses) {
    // The outer 0x0a and 0x03 open a 3-byte snapshot in field number 1. Inside it, 0x0a and 0x01
    // open a one-byte string, the letter s. Nothing is sent for field number 2.
    auto response = APMPBExperimentResponse::initWithBuffer(Data{0x0a, 0x03, 0x0a, 0x01, 's'});
    ASSERT_TRUE(response);
    auto responses = APMPBGetArray(response.get(), 1, APMPBSdkResponse::classObject());
    // A repeated field missing from the wire reads as an empty array, not as no array, so callers
    // may go through it without a special case.
    ASSERT_TRUE(responses);
    EXPECT_TRUE(responses->empty());
    auto snapshots = *APMPBGetArray(response.get(), 0, APMPBSnapshot::classObject());
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(APMPBGetString(snapshots[0].message().get(), 0), std::optional<std::string>("s"));
}
