/*
 * Typed access to message records: each record holds a table of cell pointers indexed by field ID,
 * and a null pointer means the field is absent. The accessors get their slot from slotFor, which
 * checks the wrapper, the field ID and the field type in that order, and then read the cell or
 * hand the slot to a cell setter. Wrappers create, copy, adopt, decode, encode and free whole
 * records, and the Take functions hand sub-records to new wrappers without copying. Repeated
 * fields hold a container of element pointers, filled by storeElement and read by APMPBGetArray.
 */
#include "services/measurement/APMPBMessage.h"

#include <unicode/ustring.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/log/Log.h"
#include "services/measurement/APMPBCells.h"

namespace {

// The attribute lets the compiler check the arguments against the format. Text beyond 511
// characters is cut off, since vsnprintf keeps room for the terminator in the 512-byte buffer.
[[gnu::format(printf, 1, 2)]] void logLine(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    NSLog(line);
}

// The record and type of a usable wrapper; logs `operation` otherwise.
const APMPBMessageInfo* recordOf(const APMPBMessage* message, const char* operation) {
    // A null wrapper, a wrapper with no record and a record with no field table all end the same
    // way, so accessors that start here need no null check of their own.
    const APMPBMessageInfo* info = message != nullptr ? message->messageInfo() : nullptr;
    if (info == nullptr || info->fields == nullptr) {
        logLine("ProtocolBuffer message hasn't been initialized. %s can't be performed", operation);
        return nullptr;
    }
    return info;
}

// The message must not be null, so callers run their record check first. Valid IDs run from 0 to
// fieldCount - 1: with 5 fields, 4 passes while 5 and -1 are logged and refused.
bool knownField(const APMPBMessage* message, std::int32_t fieldID) {
    if (fieldID >= 0 && static_cast<std::uint32_t>(fieldID) < message->messageType().fieldCount) {
        return true;
    }
    logLine("<Nano/Failure> Unknown field. Message: %s, field ID: %d", message->messageID(),
            fieldID);
    return false;
}

// The slot of a field that passes `accepts`, or null after logging.
template <class Accepts>
void** slotFor(const APMPBMessage* message, std::int32_t fieldID, const char* operation,
               const char* kindName, Accepts accepts) {
    // The order matters: knownField dereferences the message, and types may be indexed only once
    // the ID is known to be in range.
    const APMPBMessageInfo* info = recordOf(message, operation);
    if (info == nullptr || !knownField(message, fieldID)) return nullptr;
    if (!accepts(info->types[fieldID])) {
        logLine("<Nano/Failure> Field type isn't %s. Message: %s, field ID: %d", kindName,
                info->name, fieldID);
        return nullptr;
    }
    // The address of the pointer is returned, not the cell, so a getter can tell an absent field
    // (*slot is null) from a refused one (slot is null), and a setter can fill an absent field.
    return &info->fields[fieldID];
}

// One masked comparison asks for the type bit and, at the same time, for the other masked bit to
// be clear, which keeps repeated fields away from the scalar accessors. The float, double, string
// and message tests work the same way.
bool isBool(std::uint32_t t) {
    return (t & 0x28) == APMPB_TYPE_BOOL;
}
// The mask covers three type bits, because int32, uint32 and enumeration fields share one pair of
// accessors. An equality test against a single type would not do here, so the repeated flag is
// tested separately.
bool isInt32(std::uint32_t t) {
    return (t & 0x1C0) != 0 && !(t & APMPB_FIELD_REPEATED);
}
// Signed and unsigned 64-bit fields both pass. APMPBGetInt64 returns the raw bits as signed, so a
// caller reading a uint64 field has to cast the result back.
bool isInt64(std::uint32_t t) {
    return (t & 0x600) != 0 && !(t & APMPB_FIELD_REPEATED);
}
bool isFloat(std::uint32_t t) {
    return (t & 0x808) == APMPB_TYPE_FLOAT;
}
bool isDouble(std::uint32_t t) {
    return (t & 0x1008) == APMPB_TYPE_DOUBLE;
}
bool isString(std::uint32_t t) {
    return (t & 0x2008) == APMPB_TYPE_STRING;
}
// String fields are accepted as well as bytes fields, so the bytes accessors can read or write the
// raw content of a string without any UTF-8 check.
bool isBytesLike(std::uint32_t t) {
    return !(t & APMPB_FIELD_REPEATED) && (t & (APMPB_TYPE_STRING | APMPB_TYPE_BYTES)) != 0;
}
bool isMessageField(std::uint32_t t) {
    return (t & 0x4008) == APMPB_TYPE_MESSAGE;
}
bool isRepeatedField(std::uint32_t t) {
    return (t & APMPB_FIELD_REPEATED) != 0;
}

// Copies eight bytes whatever the field's width, so each cell passed here must have eight readable
// bytes. Callers with 32-bit fields cut the result down to its low half. memcpy avoids alignment
// and aliasing trouble.
std::uint64_t cellBits(const void* cell) {
    std::uint64_t v = 0;
    std::memcpy(&v, cell, sizeof v);
    return v;
}

bool validUTF8(const char* bytes, std::size_t length) {
    // ICU takes the length as a signed 32-bit number, so anything longer is refused here rather
    // than wrapped to a negative length.
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t needed = 0;
    // A dry run: with no destination and capacity 0, ICU only measures the UTF-16 result, and it
    // reports malformed input as an error.
    u_strFromUTF8(nullptr, 0, &needed, bytes, static_cast<std::int32_t>(length), &status);
    // Overflow is the normal outcome for valid text: "abc" needs 3 units and 0 are available.
    // Empty text needs 0 units, which exactly fills the capacity and gives the not-terminated
    // warning. Any other status means the bytes are not valid UTF-8.
    return status == U_ZERO_ERROR || status == U_BUFFER_OVERFLOW_ERROR ||
           status == U_STRING_NOT_TERMINATED_WARNING;
}

// An absent cell, a cell without data and malformed UTF-8 all give nothing, so a caller cannot
// tell these cases apart from the result. The length comes from count, so embedded zero bytes are
// kept.
std::optional<std::string> stringOf(const APMPBArray* cell) {
    if (cell == nullptr || cell->data == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const char*>(cell->data);
    if (!validUTF8(bytes, cell->count)) return std::nullopt;
    return std::string(bytes, cell->count);
}

// The number's value as the platform's longLongValue gives it.
std::int64_t longLongValue(const Value& v) {
    if (auto b = v.asBool()) return *b ? 1 : 0;
    // Values above the signed maximum keep their bit pattern, so they survive the cast back in
    // storeElement: 18446744073709551615 becomes -1 here and is stored in a uint64 field as
    // 18446744073709551615 again.
    if (v.type() == Value::Type::UInt) return static_cast<std::int64_t>(*v.asUInt());
    if (v.type() == Value::Type::Int) return *v.asInt();
    const double d = v.asDouble().value_or(0);
    if (std::isnan(d)) return 0;
    // Casting a double outside the target range is undefined, so such values are clamped first.
    // The literal rounds to 2^63 as a double, which is itself out of range, hence >= and not >.
    // Values in range lose their fraction toward zero: -1.9 gives -1.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Booleans are handled before the numeric conversion and give 1 or 0; a value with no double form
// gives 0.
double doubleValue(const Value& v) {
    if (auto b = v.asBool()) return *b ? 1 : 0;
    return v.asDouble().value_or(0);
}

// Booleans are tested explicitly so that they are accepted wherever a number is expected, as with
// NSNumber on the platform.
bool isNumber(const Value& v) {
    return v.isNumber() || v.isBool();
}

// One element into *slot; false (after logging) when it is of the wrong kind.
bool storeElement(std::uint32_t t, const APMPBMessageType& type, std::int32_t fieldID,
                  const APMPBObject& element, void** slot) {
    // For a message element, value() is just the unused half of the object, so the checks below
    // look at message() as well before trusting the plain value.
    const Value& v = element.value();
    const bool plainNumber = element.message() == nullptr && isNumber(v);
    // Returns false so that each branch can log and fail in one statement.
    auto refuse = [&](const char* expected) {
        logLine("<ERROR> Invalid object type. %s Type: %s", expected, element.className().c_str());
        return false;
    };
    // Unlike the scalar predicates, this chain tests the bare type bits and ignores the repeated
    // flag, because it is used on the elements of repeated fields.
    if (t & APMPB_TYPE_BOOL) {
        if (!plainNumber) return refuse("Boolean fields expect NSNumber.");
        // Both conversions are needed: 0.5 truncates to 0 as an integer but is not zero as a
        // double, so it is stored as true.
        APMPBSetBoolCell(slot, longLongValue(v) != 0 || doubleValue(v) != 0);
    } else if (t & (APMPB_TYPE_INT32 | APMPB_TYPE_UINT32)) {
        if (!plainNumber) return refuse("Int32 fields expect NSNumber.");
        // Only the low 32 bits are kept, for signed and unsigned fields alike: -1 and 4294967295
        // store the same cell, and 4294967297 is stored as 1.
        APMPBSetUInt32Cell(slot, static_cast<std::uint32_t>(longLongValue(v)));
    } else if (t & (APMPB_TYPE_INT64 | APMPB_TYPE_UINT64)) {
        if (!plainNumber) return refuse("Int64 fields expect NSNumber.");
        APMPBSetUInt64Cell(slot, static_cast<std::uint64_t>(longLongValue(v)));
    } else if (t & APMPB_TYPE_FLOAT) {
        if (!plainNumber) return refuse("Float fields expect NSNumber.");
        APMPBSetFloatCell(slot, static_cast<float>(doubleValue(v)));
    } else if (t & APMPB_TYPE_DOUBLE) {
        if (!plainNumber) return refuse("Double fields expect NSNumber.");
        APMPBSetDoubleCell(slot, doubleValue(v));
    } else if (t & APMPB_TYPE_ENUM) {
        if (!plainNumber) return refuse("Enum fields expect NSNumber.");
        APMPBSetUInt32Cell(slot, static_cast<std::uint32_t>(longLongValue(v)));
    } else if (t & APMPB_TYPE_STRING) {
        if (element.message() != nullptr || !v.isString()) {
            return refuse("String fields expect NSString.");
        }
        const std::string s = *v.asString();
        APMPBSetBytesCell(slot, s.data(), s.size());
    } else if (t & APMPB_TYPE_BYTES) {
        if (element.message() != nullptr || !v.isData())
            return refuse("Bytes fields expect NSData.");
        const Data& d = *v.asData();
        APMPBSetBytesCell(slot, d.data(), d.size());
    } else if (t & APMPB_TYPE_MESSAGE) {
        // A record of another message type would be read with the wrong
        // field table.
        const APMPBMessage* m = element.message().get();
        const APMPBMessageType* expected = type.fields[fieldID].element;
        // Types are compared by name, and a wrapper without a record is refused before its record
        // could be copied.
        if (m == nullptr || m->messageInfo() == nullptr ||
            std::strcmp(m->messageID(), expected->name) != 0) {
            return refuse("Message fields expect NANOMessageBase.");
        }
        auto** record = reinterpret_cast<APMPBMessageInfo**>(slot);
        // The element gets its own deep copy, so the caller's wrapper stays independent of the
        // array. After a failed copy the slot may hold a partial record; APMPBSetArray releases
        // the whole field in that case.
        if (!m->copyMessageInfoFn()(record, m->messageInfo())) return false;
    } else {
        logLine("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d",
                static_cast<int>(t));
        return false;
    }
    // The slot starts out null, so a slot that is still null here means the cell could not be
    // stored.
    return *slot != nullptr;
}

}  // namespace

std::string APMPBClassName(const Value& value) {
    // Null is answered here and does not reach archiveClassName.
    return value.isNull() ? "NSNull" : archiveClassName(value);
}

std::string APMPBObject::className() const {
    return message_ != nullptr ? message_->className() : APMPBClassName(value_);
}

// The wrapper is the sole owner of its record. The type is passed along because the record's
// fields can only be freed with the matching field table.
APMPBMessage::~APMPBMessage() {
    if (info_ != nullptr) APMPBFreeMessageInfo(type_, info_);
    info_ = nullptr;
}

// Must run on a wrapper that has no record yet: info_ is overwritten without freeing an earlier
// one. On failure info_ stays as it was.
bool APMPBMessage::initWithMessageInfo(const APMPBMessageInfo* info) {
    if (info == nullptr) {
        auto* fresh = static_cast<APMPBMessageInfo*>(std::calloc(1, sizeof(APMPBMessageInfo)));
        if (fresh == nullptr) return false;
        if (!APMPBInitMessageInfo(type_, fresh)) {
            // Initialisation failed, so only the bare allocation is released; the full free is
            // kept for records that were initialised.
            std::free(fresh);
            return false;
        }
        info_ = fresh;
        return true;
    }
    // Copying walks the source with this type's field table, so a record of another type has to be
    // turned away first.
    if (info->name == nullptr || std::strcmp(info->name, type_.name) != 0) return false;
    APMPBMessageInfo* copy = nullptr;
    if (!APMPBCopyMessageInfo(type_, &copy, info)) {
        // A failed copy can leave a partly built record behind, which still has to be freed.
        if (copy != nullptr) APMPBFreeMessageInfo(type_, copy);
        return false;
    }
    info_ = copy;
    return true;
}

// Ownership passes only when true is returned. On refusal the record still belongs to the caller,
// which APMPBTakeArray and APMPBTakeMessage depend on.
bool APMPBMessage::adoptMessageInfo(APMPBMessageInfo* info) {
    if (info == nullptr || info->name == nullptr || std::strcmp(info->name, type_.name) != 0) {
        return false;
    }
    // The check comes before this free, so a refused record does not cost the wrapper the one it
    // already holds.
    if (info_ != nullptr) APMPBFreeMessageInfo(type_, info_);
    info_ = info;
    return true;
}

bool APMPBMessage::initWithBuffer(const Data* buffer) {
    auto* record = static_cast<APMPBMessageInfo*>(std::calloc(1, sizeof(APMPBMessageInfo)));
    if (record == nullptr) return false;
    // The decoder works on an initialised record, so this step must come before APMPBDecode.
    if (!APMPBInitMessageInfo(type_, record)) {
        std::free(record);
        return false;
    }
    // Zero bytes are a valid encoding of a message with no fields set, so the decoder is skipped
    // and the fresh record is kept.
    const bool empty = buffer == nullptr || buffer->empty();
    if (!empty && !APMPBDecode(type_, buffer->data(), buffer->size(), record)) {
        // The record may already hold fields decoded before the error, so it needs the full free
        // and not just std::free.
        APMPBFreeMessageInfo(type_, record);
        return false;
    }
    // The freshly decoded record is this wrapper's own: no copy needed.
    info_ = record;
    return true;
}

std::optional<Data> APMPBMessage::protoBuffer() const {
    if (info_ == nullptr) return std::nullopt;
    Data bytes;
    // The encoder asks the callback once the size is known, and the callback sizes the vector
    // passed through context, so the bytes land directly in the result.
    const long n = APMPBEncodeWith(
        type_, info_,
        [](std::size_t size, void* context) -> std::uint8_t* {
            // Stands in as a non-null address when nothing has to be written, because data() of an
            // empty buffer may be null.
            static std::uint8_t none;
            auto* out = static_cast<Data*>(context);
            out->resize(size);
            return size > 0 ? out->data() : &none;
        },
        &bytes);
    // A negative length means failure, while 0 is a successful encoding of an empty message and
    // returns an empty Data.
    if (n < 0) return std::nullopt;
    return bytes;
}

bool APMPBHasField(const APMPBMessage* message, std::int32_t fieldID) {
    const APMPBMessageInfo* info = message != nullptr ? message->messageInfo() : nullptr;
    if (info == nullptr || info->fields == nullptr) {
        logLine(
            "ProtocolBuffer message hasn't been initialized. HasField operation can't be "
            "performed. Message name %s",
            message != nullptr ? message->messageID() : "(null)");
        return false;
    }
    if (!knownField(message, fieldID)) return false;
    // A repeated field counts as present even with no elements, so callers that care about content
    // must look at the array itself.
    if (info->types != nullptr && isRepeatedField(info->types[fieldID])) return true;
    return info->fields[fieldID] != nullptr;
}

void APMPBClearField(APMPBMessage* message, std::int32_t fieldID) {
    const APMPBMessageInfo* info = recordOf(message, "ClearField");
    if (info == nullptr || !knownField(message, fieldID)) return;
    // Freeing goes through the wrapper's own per-type function, which knows how to release this
    // message's fields.
    message->deallocMessageFieldFn()(message->messageInfo(), fieldID);
}

bool APMPBGetBool(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetBool", "a scalar BOOL", isBool);
    // False can mean absent, refused or stored as false; APMPBHasField tells the first apart. The
    // other scalar getters use 0 in the same way.
    if (slot == nullptr || *slot == nullptr) return false;
    return *static_cast<const std::uint8_t*>(*slot) != 0;
}

void APMPBSetBool(APMPBMessage* message, std::int32_t fieldID, bool value) {
    if (void** slot = slotFor(message, fieldID, "SetBool", "a scalar BOOL", isBool)) {
        // The value is written as a 32-bit 1 or 0, while APMPBGetBool looks only at the first
        // byte; the two agree because the low byte comes first in memory.
        APMPBSetUInt32Cell(slot, value ? 1 : 0);
    }
}

std::int32_t APMPBGetInt32(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetInt32", "a scalar INT32", isInt32);
    if (slot == nullptr || *slot == nullptr) return 0;
    // The low 32 bits are reinterpreted as signed, so a uint32 field holding 4294967295 reads as
    // -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(cellBits(*slot)));
}

void APMPBSetInt32(APMPBMessage* message, std::int32_t fieldID, std::int32_t value) {
    if (void** slot = slotFor(message, fieldID, "SetInt32", "a scalar INT32", isInt32)) {
        APMPBSetUInt32Cell(slot, static_cast<std::uint32_t>(value));
    }
}

std::int64_t APMPBGetInt64(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetInt64", "a scalar INT64", isInt64);
    if (slot == nullptr || *slot == nullptr) return 0;
    return static_cast<std::int64_t>(cellBits(*slot));
}

void APMPBSetInt64(APMPBMessage* message, std::int32_t fieldID, std::int64_t value) {
    if (void** slot = slotFor(message, fieldID, "SetInt64", "a scalar INT64", isInt64)) {
        APMPBSetUInt64Cell(slot, static_cast<std::uint64_t>(value));
    }
}

float APMPBGetFloat(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetFloat", "a scalar FLOAT", isFloat);
    if (slot == nullptr || *slot == nullptr) return 0;
    float v = 0;
    std::memcpy(&v, *slot, sizeof v);
    return v;
}

void APMPBSetFloat(APMPBMessage* message, std::int32_t fieldID, float value) {
    if (void** slot = slotFor(message, fieldID, "SetFloat", "a scalar FLOAT", isFloat)) {
        APMPBSetFloatCell(slot, value);
    }
}

double APMPBGetDouble(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetDouble", "a scalar DOUBLE", isDouble);
    if (slot == nullptr || *slot == nullptr) return 0;
    double v = 0;
    std::memcpy(&v, *slot, sizeof v);
    return v;
}

void APMPBSetDouble(APMPBMessage* message, std::int32_t fieldID, double value) {
    if (void** slot = slotFor(message, fieldID, "SetDouble", "a scalar DOUBLE", isDouble)) {
        APMPBSetDoubleCell(slot, value);
    }
}

std::optional<std::string> APMPBGetString(const APMPBMessage* message, std::int32_t fieldID) {
    void** slot = slotFor(message, fieldID, "GetString", "a scalar STRING", isString);
    if (slot == nullptr) return std::nullopt;
    return stringOf(static_cast<const APMPBArray*>(*slot));
}

void APMPBSetString(APMPBMessage* message, std::int32_t fieldID, const Value& value) {
    void** slot = slotFor(message, fieldID, "SetString", "a scalar STRING", isString);
    if (slot == nullptr) return;
    // A null value clears the field, whereas a value of the wrong kind below is logged and leaves
    // the old content in place.
    if (value.isNull()) {
        message->deallocMessageFieldFn()(message->messageInfo(), fieldID);
        return;
    }
    if (!value.isString()) {
        logLine("<ERROR> Invalid object type. String fields expect NSString. Type: %s",
                APMPBClassName(value).c_str());
        return;
    }
    const std::string s = *value.asString();
    APMPBSetBytesCell(slot, s.data(), s.size());
}

std::optional<Data> APMPBGetBytes(const APMPBMessage* message, std::int32_t fieldID) {
    // No UTF-8 check is made, so a string field that APMPBGetString rejects as malformed can still
    // be read here as raw bytes.
    void** slot = slotFor(message, fieldID, "GetBytes", "a scalar BYTES", isBytesLike);
    if (slot == nullptr || *slot == nullptr) return std::nullopt;
    const auto* cell = static_cast<const APMPBArray*>(*slot);
    if (cell->data == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(cell->data);
    return Data(bytes, bytes + cell->count);
}

void APMPBSetBytes(APMPBMessage* message, std::int32_t fieldID, const Value& value) {
    void** slot = slotFor(message, fieldID, "SetBytes", "a scalar BYTES", isBytesLike);
    if (slot == nullptr) return;
    if (value.isNull()) {
        message->deallocMessageFieldFn()(message->messageInfo(), fieldID);
        return;
    }
    if (!value.isData()) {
        logLine("<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s",
                APMPBClassName(value).c_str());
        return;
    }
    const Data& d = *value.asData();
    APMPBSetBytesCell(slot, d.data(), d.size());
}

std::shared_ptr<APMPBMessage> APMPBGetMessage(const APMPBMessage* message, std::int32_t fieldID,
                                              const APMPBClass& cls) {
    void** slot = slotFor(message, fieldID, "GetMessage", "a scalar MESSAGE", isMessageField);
    if (slot == nullptr || *slot == nullptr) return nullptr;
    // The plain classes such as kAPMPBNumberClass carry null function pointers, so passing one for
    // a message field ends here.
    if (cls.initWithMessageInfo == nullptr) {
        logLine("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
                cls.name);
        return nullptr;
    }
    // The wrapper gets a copy, so changes to it do not reach the parent until APMPBSetMessage
    // writes it back. A class of another message type gives null.
    return cls.initWithMessageInfo(static_cast<const APMPBMessageInfo*>(*slot));
}

void APMPBSetMessage(APMPBMessage* message, std::int32_t fieldID, const APMPBMessage* value) {
    void** slot = slotFor(message, fieldID, "SetMessage", "a scalar MESSAGE", isMessageField);
    if (slot == nullptr) return;
    // Stays null when value is null, so the shared ending below then simply clears the field.
    APMPBMessageInfo* copy = nullptr;
    if (value != nullptr) {
        const APMPBMessageType* expected = message->messageType().fields[fieldID].element;
        if (value->messageInfo() == nullptr ||
            std::strcmp(value->messageID(), expected->name) != 0) {
            logLine("<ERROR> Invalid object type. Message fields expect %s. Type: %s",
                    expected->name, value->className().c_str());
            return;
        }
        // The copy is made before the old content is released, so a failed copy leaves the field
        // untouched, and a value that is the parent itself is read while still intact.
        if (!value->copyMessageInfoFn()(&copy, value->messageInfo())) {
            if (copy != nullptr) APMPBFreeMessageInfo(*expected, copy);
            return;
        }
    }
    // Frees the old sub-record first; overwriting the slot directly would leak it.
    message->deallocMessageFieldFn()(message->messageInfo(), fieldID);
    *slot = copy;
}

std::optional<std::vector<APMPBObject>> APMPBGetArray(const APMPBMessage* message,
                                                      std::int32_t fieldID,
                                                      const APMPBClass& elementClass) {
    void** slot = slotFor(message, fieldID, "GetArray", "REPEATED", isRepeatedField);
    if (slot == nullptr) return std::nullopt;
    const auto* container = static_cast<const APMPBArray*>(*slot);
    // Repeated fields are expected to have a container even when empty, so a missing one is an
    // error and not an empty list.
    if (container == nullptr) {
        logLine("<ERROR> Repeated field should have been allocated");
        return std::nullopt;
    }
    std::vector<APMPBObject> out;
    auto* const* items = static_cast<void* const*>(container->data);
    // A container with no element table is an empty field: the result is an empty vector, distinct
    // from the nullopt of a refused read.
    if (items == nullptr) return out;
    const std::uint32_t t = message->messageInfo()->types[fieldID];
    out.reserve(container->count);
    for (std::uint32_t i = 0; i < container->count; ++i) {
        const void* item = items[i];
        if (item == nullptr) {
            logLine("<ERROR> Unable to convert NULL data to an ObjC object");
            // Unreadable elements are skipped, not replaced, so the result can be shorter than the
            // field: with three elements and a null second one, the third ends up at index 1.
            continue;
        }
        if (t & APMPB_TYPE_BOOL) {
            out.emplace_back(Value(*static_cast<const std::uint8_t*>(item) != 0));
        } else if (t & APMPB_TYPE_INT32) {
            // Signed and unsigned elements are kept apart here, unlike in APMPBGetInt32: the same
            // bits 0xFFFFFFFF give -1 for int32 and 4294967295 for uint32.
            out.emplace_back(Value(static_cast<int>(static_cast<std::int32_t>(cellBits(item)))));
        } else if (t & APMPB_TYPE_UINT32) {
            out.emplace_back(Value(static_cast<unsigned>(cellBits(item))));
        } else if (t & APMPB_TYPE_INT64) {
            out.emplace_back(Value(static_cast<long long>(cellBits(item))));
        } else if (t & APMPB_TYPE_UINT64) {
            out.emplace_back(Value(static_cast<unsigned long long>(cellBits(item))));
        } else if (t & APMPB_TYPE_FLOAT) {
            float f = 0;
            std::memcpy(&f, item, sizeof f);
            out.emplace_back(Value(f));
        } else if (t & APMPB_TYPE_DOUBLE) {
            double d = 0;
            std::memcpy(&d, item, sizeof d);
            out.emplace_back(Value(d));
        } else if (t & APMPB_TYPE_ENUM) {
            out.emplace_back(Value(static_cast<int>(static_cast<std::int32_t>(cellBits(item)))));
        } else if (t & APMPB_TYPE_STRING) {
            auto s = stringOf(static_cast<const APMPBArray*>(item));
            if (!s) {
                logLine("<ERROR> Unable to convert byte data to a string");
                continue;
            }
            out.emplace_back(Value(std::move(*s)));
        } else if (t & APMPB_TYPE_BYTES) {
            const auto* cell = static_cast<const APMPBArray*>(item);
            const auto* bytes = static_cast<const std::uint8_t*>(cell->data);
            // A bytes cell without data becomes an empty Data and keeps its place, whereas a
            // string cell without data is dropped.
            out.emplace_back(Value(bytes != nullptr ? Data(bytes, bytes + cell->count) : Data{}));
        } else if (t & APMPB_TYPE_MESSAGE) {
            if (elementClass.initWithMessageInfo == nullptr) {
                logLine(
                    "<ERROR> Provided class doesn't implement initWithMessageInfo: method. "
                    "Class: %s",
                    elementClass.name);
                continue;
            }
            auto wrapped =
                elementClass.initWithMessageInfo(static_cast<const APMPBMessageInfo*>(item));
            if (wrapped != nullptr) out.emplace_back(std::move(wrapped));
        } else {
            logLine("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                    static_cast<int>(t));
        }
    }
    return out;
}

std::optional<std::vector<std::shared_ptr<APMPBMessage>>> APMPBTakeArray(
    APMPBMessage* message, std::int32_t fieldID, const APMPBClass& elementClass) {
    void** slot = slotFor(message, fieldID, "TakeArray", "a repeated MESSAGE", [](std::uint32_t t) {
        return isRepeatedField(t) && (t & APMPB_TYPE_MESSAGE);
    });
    if (slot == nullptr) return std::nullopt;
    auto* container = static_cast<APMPBArray*>(*slot);
    if (container == nullptr) {
        logLine("<ERROR> Repeated field should have been allocated");
        return std::nullopt;
    }
    // Checked before any element is touched, so a class that cannot own records leaves the field
    // complete.
    if (elementClass.adoptMessageInfo == nullptr) {
        logLine("<ERROR> Provided class can't own a record. Class: %s", elementClass.name);
        return std::nullopt;
    }
    std::vector<std::shared_ptr<APMPBMessage>> out;
    auto** items = static_cast<void**>(container->data);
    if (items == nullptr) return out;
    out.reserve(container->count);
    for (std::uint32_t i = 0; i < container->count; ++i) {
        if (items[i] == nullptr) continue;
        auto wrapped = elementClass.adoptMessageInfo(static_cast<APMPBMessageInfo*>(items[i]));
        // A record the class refuses stays in the field and goes with it.
        if (wrapped == nullptr) continue;
        // Ownership has moved to the wrapper, so the slot must be cleared; otherwise the release
        // below would free the same record a second time.
        items[i] = nullptr;
        out.push_back(std::move(wrapped));
    }
    // Releases the element table and any refused records, and leaves the field empty even when no
    // element could be taken.
    message->deallocMessageFieldFn()(message->messageInfo(), fieldID);
    return out;
}

std::shared_ptr<APMPBMessage> APMPBTakeMessage(APMPBMessage* message, std::int32_t fieldID,
                                               const APMPBClass& cls) {
    void** slot = slotFor(message, fieldID, "TakeMessage", "a scalar MESSAGE", isMessageField);
    if (slot == nullptr || *slot == nullptr) return nullptr;
    if (cls.adoptMessageInfo == nullptr) {
        logLine("<ERROR> Provided class can't own a record. Class: %s", cls.name);
        return nullptr;
    }
    auto wrapped = cls.adoptMessageInfo(static_cast<APMPBMessageInfo*>(*slot));
    // The slot is cleared only after a successful handover. If the class refuses the record, the
    // field keeps it and the parent still frees it.
    if (wrapped != nullptr) *slot = nullptr;
    return wrapped;
}

void APMPBSetArray(APMPBMessage* message, std::int32_t fieldID,
                   const std::vector<APMPBObject>* array) {
    void** slot = slotFor(message, fieldID, "SetArray", "REPEATED", isRepeatedField);
    if (slot == nullptr) return;
    auto* container = static_cast<APMPBArray*>(*slot);
    if (container == nullptr) {
        logLine("<ERROR> Repeated field should have been allocated");
        return;
    }
    const auto release = message->deallocMessageFieldFn();
    // The old elements go first, so any later failure leaves the field empty and not with its
    // previous content. The container is used again below, so the release must empty it without
    // freeing it.
    release(message->messageInfo(), fieldID);
    if (array == nullptr || array->empty()) return;
    // Zeroed memory matters: storeElement expects null slots, and after a failure the slots not
    // yet reached must read as empty.
    auto** items = static_cast<void**>(std::calloc(array->size(), sizeof(void*)));
    if (items == nullptr) {
        logLine("<ERROR> Unable to set NULL data to an ObjC object");
        return;
    }
    // The container is made to own the table before any element is stored, so the release in the
    // loop can find everything. If the third of five elements is refused, the two stored cells and
    // the table are freed through it.
    container->data = items;
    container->count = static_cast<std::uint32_t>(array->size());
    container->filled = container->count;
    const std::uint32_t t = message->messageInfo()->types[fieldID];
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (!storeElement(t, message->messageType(), fieldID, (*array)[i], &items[i])) {
            release(message->messageInfo(), fieldID);
            return;
        }
    }
}
