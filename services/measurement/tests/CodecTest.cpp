/*
 * Checks the table-driven codec that turns protobuf bytes into records of field slots and back
 * again. The message tables are first compared with the nanopb descriptors; after that, tests
 * decode hand-written bytes, look into slots by field ID, and encode again to compare the bytes. A
 * field ID is a zero-based position in the type's table and can differ from the field number on
 * the wire. Record owns a decoded message and frees it through its type, so a test that moves a
 * record into another structure must release it first. Later tests cover error lines, deep copies,
 * nesting depth and the heap limit of a decode.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/measurement/APMPBCells.h"
#include "services/measurement/tests/TestRecords.h"
#include "services/measurement/tests/WireBytes.h"

using namespace measurement_test;

namespace {

Record decoded(const APMPBMessageType& type, const std::vector<std::uint8_t>& bytes) {
    Record r = freshRecord(type);
    // A failed decode drops the half-filled record, so callers can test the returned holder for
    // null.
    if (!APMPBDecode(type, bytes.data(), bytes.size(), r.get())) r.reset();
    return r;
}

// The length-delimited field with the one-byte tag.
std::vector<std::uint8_t> field(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out = {tag};
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> text(std::uint8_t tag, std::string_view value) {
    return field(tag, std::vector<std::uint8_t>(value.begin(), value.end()));
}

std::vector<std::uint8_t> varintField(std::uint8_t tag, std::int64_t value) {
    std::vector<std::uint8_t> out = {tag};
    // A negative value becomes a large unsigned one and takes ten varint bytes, as protobuf
    // encodes a negative int64.
    appendVarint(out, static_cast<std::uint64_t>(value));
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A RuntimeEntity nested `levels` deep through field 2, the innermost with
// type 7.
std::vector<std::uint8_t> nestedEntity(int levels) {
    std::vector<std::uint8_t> bytes = {0x08, 0x07};
    // The innermost message counts as level one, so the loop starts at 1. Three levels give 12 04
    // 12 02 08 07.
    for (int i = 1; i < levels; ++i) bytes = field(0x12, bytes);
    return bytes;
}

// Translates the type bits of a table entry into the nanopb field type expected for it. Whatever
// matches no scalar, string or bytes bit is taken to be a message.
pb_type_t expectedKind(std::uint32_t t) {
    if (t & APMPB_TYPE_BOOL) return PB_LTYPE_BOOL;
    if (t & (APMPB_TYPE_ENUM | APMPB_TYPE_UINT32 | APMPB_TYPE_UINT64)) return PB_LTYPE_UVARINT;
    if (t & (APMPB_TYPE_INT32 | APMPB_TYPE_INT64)) return PB_LTYPE_VARINT;
    if (t & APMPB_TYPE_FLOAT) return PB_LTYPE_FIXED32;
    if (t & APMPB_TYPE_DOUBLE) return PB_LTYPE_FIXED64;
    if (t & APMPB_TYPE_STRING) return PB_LTYPE_STRING;
    if (t & APMPB_TYPE_BYTES) return PB_LTYPE_BYTES;
    // A singular message calls the decoder before its fields arrive.
    return (t & APMPB_FIELD_REPEATED) ? PB_LTYPE_SUBMESSAGE : PB_LTYPE_SUBMSG_W_CB;
}

}  // namespace

// The hand-kept field tables agree with the nanopb structs generated from the
// .proto files: numbers, cardinality, kind and nested types.
TEST(MeasurementCodec, CatalogueMatchesTheGeneratedStructs) {
    std::set<std::string> names;
    for (const APMPBMessageType* type : kAPMPBMessageTypes) {
        SCOPED_TRACE(type->name);
        // Collected in a set, so a name used by two types makes the final size fall short of the
        // type count.
        names.insert(type->name);
        EXPECT_EQ(type->descriptor->field_count, type->fieldCount);
        // Zeroed storage for the iterator to compute field addresses in; no message is decoded
        // into it.
        std::vector<std::uint8_t> wire(type->structSize);
        std::set<std::uint32_t> numbers;
        for (std::uint32_t id = 0; id < type->fieldCount; ++id) {
            const std::uint32_t t = type->types[id];
            const APMPBFieldSpec& spec = type->fields[id];
            // Also a set: a field number used twice in one type leaves it smaller than fieldCount.
            numbers.insert(spec.number);
            pb_field_iter_t iter;
            ASSERT_TRUE(pb_field_iter_begin(&iter, type->descriptor, wire.data()));
            // The lookup goes by field number, so a table entry with a number the descriptor lacks
            // stops the test here.
            ASSERT_TRUE(pb_field_iter_find(&iter, spec.number)) << spec.name;
            const bool repeated = (t & APMPB_FIELD_REPEATED) != 0;
            EXPECT_EQ(repeated, PB_HTYPE(iter.type) == PB_HTYPE_REPEATED) << spec.name;
            // Exactly one of the repeated and optional bits must be set on an entry.
            EXPECT_EQ(!repeated, (t & APMPB_FIELD_OPTIONAL) != 0) << spec.name;
            EXPECT_EQ(PB_LTYPE(iter.type), expectedKind(t)) << spec.name;
            // Strings, bytes and repeated fields have no fixed size in the generated struct, so
            // nanopb must hand them to callbacks. Singular scalars and messages are stored inline.
            const bool callback = repeated || (t & (APMPB_TYPE_STRING | APMPB_TYPE_BYTES));
            EXPECT_EQ(callback, PB_ATYPE(iter.type) == PB_ATYPE_CALLBACK) << spec.name;
            if (t & APMPB_TYPE_MESSAGE) {
                ASSERT_NE(spec.element, nullptr);
                // Only a singular message has its nested descriptor compared; a repeated one just
                // needs an element type.
                if (!repeated) {
                    EXPECT_EQ(iter.submsg_desc, spec.element->descriptor) << spec.name;
                }
            } else {
                EXPECT_EQ(spec.element, nullptr);
                // The codec reads repeated scalars as varints only.
                if (repeated) {
                    EXPECT_TRUE(t & (APMPB_TYPE_STRING | APMPB_TYPE_BYTES | 0x7C0));
                }
            }
        }
        EXPECT_EQ(numbers.size(), type->fieldCount);
    }
    EXPECT_EQ(names.size(), kAPMPBMessageTypeCount);
}

TEST(MeasurementCodec, TwoPassTypes) {
    // These names must report one pass and all other types two, so a new one-pass type has to be
    // added here.
    const std::set<std::string> onePass = {
        "Address",     "AppProperty",  "CustomProperty", "DynamicFilterResultTimestamp",
        "EventConfig", "Flag",         "HashedUserData", "NumberFilter",
        "Setting",     "UserAttribute"};
    for (const APMPBMessageType* type : kAPMPBMessageTypes) {
        EXPECT_EQ(APMPBDecodesInTwoPasses(*type), !onePass.count(type->name)) << type->name;
    }
}

TEST(MeasurementCodec, EmptyBufferDecodesToAnEmptyMessage) {
    for (const APMPBMessageType* type : kAPMPBMessageTypes) {
        SCOPED_TRACE(type->name);
        Record r = decoded(*type, {});
        ASSERT_TRUE(r);
        EXPECT_STREQ(r->name, type->name);
        for (std::uint32_t id = 0; id < type->fieldCount; ++id) {
            // A repeated slot holds a container even with no elements, and the encoder fails
            // without it. An absent singular field is a null slot.
            if (type->types[id] & APMPB_FIELD_REPEATED) {
                ASSERT_NE(r->fields[id], nullptr);
                EXPECT_EQ(container(r.get(), id)->count, 0u);
            } else {
                EXPECT_EQ(r->fields[id], nullptr);
            }
        }
        // The count tells a successful encode of nothing, 0, from a failure, -1.
        long n = 0;
        EXPECT_TRUE(encode(*type, r.get(), &n).empty());
        EXPECT_EQ(n, 0);
    }
}

TEST(MeasurementCodec, RepeatedElementsInWireOrder) {
    // Snapshot: sdk_name "s", three experiments with ids 1, 2, 3.
    const auto bytes = bytesOf(
        {0x0a, 0x01, 's', 0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x08, 0x02, 0x12, 0x02, 0x08, 0x03});
    Record r = decoded(kAPMPBSnapshotType, bytes);
    ASSERT_TRUE(r);
    // Field ID 1 is wire field 2 here: tag 0x12 is number 2 with wire type 2, followed by two
    // bytes that set the experiment's field 1.
    const APMPBArray* experiments = container(r.get(), 1);
    EXPECT_EQ(experiments->count, 3u);
    EXPECT_EQ(experiments->filled, 3u);
    for (int i = 0; i < 3; ++i) {
        const auto* e =
            static_cast<const APMPBMessageInfo*>(static_cast<void**>(experiments->data)[i]);
        EXPECT_STREQ(e->name, "Experiment");
        EXPECT_EQ(cellValue(e->fields[0]), static_cast<std::uint64_t>(i + 1));
        // A nested record also gets an empty container for its own repeated field.
        EXPECT_EQ(container(e, 1)->count, 0u);
    }
    EXPECT_EQ(cellString(r->fields[0]), "s");
    // Byte equality holds only if both the field order and the element order survive the round
    // trip.
    EXPECT_EQ(encode(kAPMPBSnapshotType, r.get()), bytes);
}

TEST(MeasurementCodec, NestedSingularMessages) {
    // Filter with string_filter {expression "e"} and no number_filter.
    Record filter = decoded(kAPMPBFilterType, bytesOf({0x0a, 0x03, 0x12, 0x01, 'e'}));
    ASSERT_TRUE(filter);
    ASSERT_NE(filter->fields[0], nullptr);
    EXPECT_EQ(filter->fields[1], nullptr);
    // Tag 0x0a opens field 1 with three bytes, and inside it 0x12 is field 2, which sits in slot
    // 1.
    const auto* stringFilter = static_cast<const APMPBMessageInfo*>(filter->fields[0]);
    EXPECT_EQ(cellString(stringFilter->fields[1]), "e");

    // Bundle: hashed_user_data absent, then present with an address.
    Record bare = decoded(kAPMPBMeasurementBundleType, bytesOf({0x08, 0x01}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->fields[45], nullptr);
    // The tag da 03 is the varint 0x5a + (3 << 7) = 474, which is field number 59 with wire type
    // 2, found at field ID 45. Inside it 0x1a is field 3 (slot 2), and inside that 0x3a is field 7
    // (slot 6).
    Record hashed = decoded(kAPMPBMeasurementBundleType,
                            bytesOf({0xda, 0x03, 0x05, 0x1a, 0x03, 0x3a, 0x01, 'z'}));
    ASSERT_TRUE(hashed);
    const auto* user = static_cast<const APMPBMessageInfo*>(hashed->fields[45]);
    ASSERT_NE(user, nullptr);
    const auto* address = static_cast<const APMPBMessageInfo*>(user->fields[2]);
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address->name, "Address");
    EXPECT_EQ(cellString(address->fields[6]), "z");

    // A config without field 8 leaves field ID 7 absent (the declared
    // default never reaches a slot).
    Record config = decoded(kAPMPBMeasurementConfigType, bytesOf({0x08, 0x05}));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->fields[7], nullptr);
}

TEST(MeasurementCodec, FirstOccurrenceOfAStringWins) {
    // Field 1 occurs twice, and field 2 occurs once with length 0.
    Record r = decoded(kAPMPBSettingType, bytesOf({0x0a, 0x01, 'a', 0x0a, 0x01, 'b', 0x12, 0x00}));
    ASSERT_TRUE(r);
    EXPECT_EQ(cellString(r->fields[0]), "a");
    // An empty value is present, with a buffer.
    ASSERT_NE(r->fields[1], nullptr);
    EXPECT_NE(container(r.get(), 1)->data, nullptr);
    // The repeat of field 1 is gone, while the empty field 2 is written again because its slot is
    // not null.
    EXPECT_EQ(encode(kAPMPBSettingType, r.get()), bytesOf({0x0a, 0x01, 'a', 0x12, 0x00}));
}

TEST(MeasurementCodec, FailuresPrintTheirLine) {
    Lines lines;
    // A null record is refused even though empty input would be a valid message.
    EXPECT_EQ(APMPBDecode(kAPMPBEventType, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(lines.has("<ERROR> Event decoder failed: message_info is NULL"));

    Record event = freshRecord(kAPMPBEventType);
    // Field 2 announces five bytes and only one follows.
    const auto truncated = bytesOf({0x12, 0x05, 'a'});
    EXPECT_EQ(APMPBDecode(kAPMPBEventType, truncated.data(), truncated.size(), event.get()), 0);
    EXPECT_TRUE(lines.has("<ERROR> Event decoder failed: parent stream too short"));

    // A broken element inside a repeated field names the element type.
    lines.clear();
    Record batch = freshRecord(kAPMPBMeasurementBatchType);
    // The element is the two bytes 08 80. The high bit of 0x80 promises another varint byte, but
    // the element ends there.
    const auto badElement = bytesOf({0x0a, 0x02, 0x08, 0x80});
    EXPECT_EQ(
        APMPBDecode(kAPMPBMeasurementBatchType, badElement.data(), badElement.size(), batch.get()),
        0);
    EXPECT_TRUE(lines.has(
        "<ERROR> MeasurementBundle decoder failed: Unable to decode repeated MeasurementBundle"));

    EXPECT_EQ(APMPBDeallocField(kAPMPBEventType, event.get(), 5), 0);
    EXPECT_TRUE(lines.has("<ERROR> Event: Cannot deallocate field 5: Unknown field"));
    // Deallocating, freeing and initializing a null record all return 0 rather than touch it.
    EXPECT_EQ(APMPBDeallocField(kAPMPBEventType, nullptr, 0), 0);
    EXPECT_EQ(APMPBFreeMessageInfo(kAPMPBEventType, nullptr), 0);
    EXPECT_EQ(APMPBInitMessageInfo(kAPMPBEventType, nullptr), 0);

    // A repeated field without its container cannot be encoded or decoded.
    Record broken = freshRecord(kAPMPBEventType);
    // Breaks the rule that a repeated field has a container. Both directions must notice it before
    // they use the pointer.
    broken->fields[0] = nullptr;
    long n = 0;
    encode(kAPMPBEventType, broken.get(), &n);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(lines.has("<ERROR> Event Encoder: 'params' should have been allocated"));
    EXPECT_EQ(APMPBDecode(kAPMPBEventType, nullptr, 0, broken.get()), 0);
    EXPECT_TRUE(lines.has("<ERROR> Event decoder failed: Unable to set decoders"));

    // The element decoder is called directly with an arg whose inner pointer is null, so it has
    // nowhere to count or store.
    void* noContainer = nullptr;
    pb_istream_t stream = pb_istream_from_buffer(nullptr, 0);
    EXPECT_FALSE(Event_DecodeRepeated(&stream, nullptr, &noContainer));
    EXPECT_TRUE(lines.has("<ERROR> Event decoder failed: Invalid arg parameter"));
}

TEST(MeasurementCodec, CopiesAreDeepAndIndependent) {
    // The first element is eight bytes: a name 'p' and a nested message in field 6 that holds 'q'.
    // Copying it takes a descent through more than one level.
    const auto bytes = bytesOf({0x0a, 0x08, 0x0a, 0x01, 'p', 0x32, 0x03, 0x0a, 0x01, 'q', 0x12,
                                0x02, 'e', 'v', 0x18, 0x2a});
    Record event = decoded(kAPMPBEventType, bytes);
    ASSERT_TRUE(event);
    // A null target makes the call produce a new record, which goes straight into an owner.
    APMPBMessageInfo* copy = nullptr;
    ASSERT_EQ(APMPBCopyMessageInfo(kAPMPBEventType, &copy, event.get()), 1);
    Record owned(copy, RecordDeleter{&kAPMPBEventType});
    event.reset();  // the copy shares nothing with its source
    EXPECT_EQ(encode(kAPMPBEventType, copy), bytes);

    // Copying over an existing record replaces it.
    Record other = decoded(kAPMPBEventType, bytesOf({0x12, 0x01, 'x'}));
    // The owner lets go first, because the call replaces what target refers to. The result is
    // wrapped again afterwards, so the record has one owner throughout.
    APMPBMessageInfo* target = other.release();
    ASSERT_EQ(APMPBCopyMessageInfo(kAPMPBEventType, &target, copy), 1);
    Record replaced(target, RecordDeleter{&kAPMPBEventType});
    EXPECT_EQ(encode(kAPMPBEventType, target), bytes);
}

// Decoded values live partly in the record's own blocks; they are still
// overwritten in place, cleared, set again and replaced by a new decode like
// any other cell.
TEST(MeasurementCodec, DecodedValuesCanBeReplacedAndCleared) {
    const auto bytes = bytesOf({0x12, 0x02, 'e', 'v', 0x18, 0x2a});
    Record event = decoded(kAPMPBEventType, bytes);
    ASSERT_TRUE(event);
    APMPBSetUInt64Cell(&event->fields[2], 7);
    // Two bytes of name become thirteen, so the new text cannot simply be written over the decoded
    // one.
    APMPBSetBytesCell(&event->fields[1], "a longer name", 13);
    EXPECT_EQ(encode(kAPMPBEventType, event.get()),
              concat({text(0x12, "a longer name"), varintField(0x18, 7)}));

    // Clearing must leave the slots null. The setter below then creates a new value, and the
    // encoder skips the name.
    ASSERT_EQ(APMPBDeallocField(kAPMPBEventType, event.get(), 1), 1);
    ASSERT_EQ(APMPBDeallocField(kAPMPBEventType, event.get(), 2), 1);
    EXPECT_EQ(event->fields[2], nullptr);
    APMPBSetUInt64Cell(&event->fields[2], 9);
    EXPECT_EQ(encode(kAPMPBEventType, event.get()), varintField(0x18, 9));

    // Field ID 2 still holds 9 at this point. The new decode must replace it with 42 (0x2a) rather
    // than keep the earlier value.
    ASSERT_EQ(APMPBDecode(kAPMPBEventType, bytes.data(), bytes.size(), event.get()), 1);
    EXPECT_EQ(encode(kAPMPBEventType, event.get()), bytes);
}

// Nesting through repeated messages is bounded both ways, so hostile input
// cannot exhaust the stack, and every level is encoded once, so deep trees
// encode in linear time.
TEST(MeasurementCodec, NestingDepthIsBounded) {
    Lines lines;
    Record deepest = decoded(kAPMPBRuntimeEntityType, nestedEntity(kAPMPBMaxNestingDepth));
    ASSERT_TRUE(deepest);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encode(kAPMPBRuntimeEntityType, deepest.get()), nestedEntity(kAPMPBMaxNestingDepth));
    // If each level encoded its child twice, once for the size and once for the bytes, the work
    // would double per level. The wide margin catches that growth without depending on machine
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // One level past the limit must fail in the decoder.
    EXPECT_FALSE(decoded(kAPMPBRuntimeEntityType, nestedEntity(kAPMPBMaxNestingDepth + 1)));
    EXPECT_TRUE(lines.has("<ERROR> RuntimeEntity decoder failed: Message nesting is too deep"));

    // A record built one level deeper than that is refused by the encoder.
    Record top = freshRecord(kAPMPBRuntimeEntityType);
    // The record is put together by hand because the decoder refuses to produce this depth. The
    // container needs its element array, count and filled set to agree.
    auto* values = static_cast<APMPBArray*>(top->fields[1]);
    values->data = std::calloc(1, sizeof(void*));
    values->count = values->filled = 1;
    // Ownership moves into top, which frees the whole tree. If deepest kept it, the inner record
    // would be freed twice.
    APMPBMessageInfo* inner = deepest.release();
    static_cast<void**>(values->data)[0] = inner;
    long n = 0;
    encode(kAPMPBRuntimeEntityType, top.get(), &n);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(lines.has("<ERROR> RuntimeEntity Encoder: message nesting is too deep"));
}

TEST(MeasurementCodec, NamedEntryPointsUseTheirType) {
    Record r = freshRecord(kAPMPBFlagType);
    // Flag_InitMessageInfo fills a struct that the caller provides, here a zeroed one.
    APMPBMessageInfo* info =
        static_cast<APMPBMessageInfo*>(std::calloc(1, sizeof(APMPBMessageInfo)));
    ASSERT_EQ(Flag_InitMessageInfo(info), 1);
    EXPECT_STREQ(info->name, "Flag");
    // The record points at the type's shared table and does not copy it.
    EXPECT_EQ(info->types, kAPMPBFlagType.types);
    const auto bytes = bytesOf({0x0a, 0x01, 'f', 0x10, 0x07});
    ASSERT_EQ(Flag_Decode(bytes.data(), bytes.size(), info), 1);
    std::uint8_t* out = nullptr;
    // The result is the byte count, and the buffer belongs to the caller, who frees it.
    ASSERT_EQ(Flag_Encode(info, &out), static_cast<long>(bytes.size()));
    EXPECT_EQ(std::memcmp(out, bytes.data(), bytes.size()), 0);
    std::free(out);
    EXPECT_EQ(Flag_DeallocField(info, 1), 1);
    EXPECT_EQ(info->fields[1], nullptr);
    EXPECT_EQ(Flag_FreeMessageInfo(info), 1);
}

// The record of an empty message costs hundreds of bytes for two bytes of
// input. A decode takes at most a fixed multiple of its input's size in heap
// (and an allowance) and is refused past that with one line, while messages
// of ordinary density stay well inside.
TEST(MeasurementCodec, DecodeHeapIsBoundedByTheInputSize) {
    const auto event = concat({field(0x0a, concat({text(0x0a, "_o"), text(0x12, "auto")})),
                               field(0x0a, concat({text(0x0a, "_si"), varintField(0x18, -54321)})),
                               text(0x12, "screen_view"), varintField(0x18, 1700000000000)});
    const auto eventConfig = concat({text(0x0a, "purchase"), varintField(0x18, 1)});
    // The decodes flag sets both expectations: whether a record comes back, and whether the
    // refusal line is absent.
    struct Case {
        const char* what;
        const APMPBMessageType& type;
        std::uint8_t tag;
        std::vector<std::uint8_t> element;
        bool decodes;
    };
    // An empty element is two bytes, a tag and a zero length, so one mebibyte of input asks for
    // 524288 records.
    const Case cases[] = {
        {"empty bundles", kAPMPBMeasurementBatchType, 0x0a, {}, false},
        {"empty audiences", kAPMPBMeasurementConfigType, 0x32, {}, false},
        {"empty experiments", kAPMPBSnapshotType, 0x12, {}, false},
        {"events", kAPMPBMeasurementBundleType, 0x12, event, true},
        {"event configurations", kAPMPBMeasurementConfigType, 0x2a, eventConfig, true},
        // Five bytes each: they decode only while a record of a named event
        // or parameter, its name and its element pointer take under 160 bytes.
        {"named events", kAPMPBMeasurementBundleType, 0x12, text(0x12, "a"), true},
        {"named parameters", kAPMPBEventType, 0x0a, text(0x0a, "a"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto one = field(c.tag, c.element);
        // Whole elements are appended until the size reaches at least 1 << 20, so the input never
        // ends inside one. With five-byte elements that is 209716 of them, or 1048580 bytes.
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < (1u << 20)) bytes.insert(bytes.end(), one.begin(), one.end());
        Lines lines;
        Record r = decoded(c.type, bytes);
        EXPECT_EQ(r != nullptr, c.decodes);
        // The expected line is computed from the input size, the factor per byte and the
        // allowance, so it checks the exact limit and not just that some limit exists.
        const std::string refused = std::string("<ERROR> ") + c.type.name +
                                    " decoder failed: " + std::to_string(bytes.size()) +
                                    " bytes of input need more than " +
                                    std::to_string(bytes.size() * kAPMPBDecodeHeapPerInputByte +
                                                   kAPMPBDecodeHeapAllowance) +
                                    " bytes of memory";
        // The line must appear for refused inputs and stay away from accepted ones.
        EXPECT_EQ(lines.has(refused), !c.decodes);
        if (r) {
            EXPECT_EQ(encode(c.type, r.get()), bytes);
        }
    }
}
