/*
 * Creates, changes and serialises analytics events and user attributes. New events, decoded
 * messages, edit events and copies all pass through initWithOrigin, which checks origin and name,
 * sanitises the parameters and then stores the origin as "_o". The conversion, realtime and debug
 * flags have no fields of their own: they are entries in the parameter map and are written out
 * with the rest. Events have two upload paths, protoEvent through message objects and
 * encodedProtoEvent straight through nanopb, so a change to one has to be matched in the other.
 */
#include "services/measurement/APMEvent.h"

#include <pb_encode.h>

#include <cfloat>
#include <limits>

#include "MeasurementUpload.pb.h"
#include "platform/foundation/NanopbFields.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMRemoteConfig.h"

namespace {

// Fields of the upload messages.
constexpr int32_t kEventFieldParams = 0, kEventFieldName = 1, kEventFieldTimestamp = 2,
                  kEventFieldPrevious = 3;
constexpr int32_t kParameterName = 0, kParameterString = 1, kParameterInt = 2, kParameterDouble = 4,
                  kParameterNested = 5;
constexpr int32_t kAttributeTimestamp = 0, kAttributeName = 1, kAttributeString = 2,
                  kAttributeInt = 3, kAttributeDouble = 5;

// Items of array values are plain dictionaries; their values keep their
// kind (floating numbers as doubles, other numbers as int64).
APMEventParameters typedItem(const Dictionary& item) {
    // Shared by both upload paths and APMEventParamsToObjects, so an item is typed the same way
    // wherever it goes. An array inside an item is kept here, which lets the callers see it and
    // then log it or leave it out.
    APMEventParameters out;
    for (const auto& [name, value] : item) {
        switch (value.type()) {
            case Value::Type::Double:
                out.emplace(name, APMValue::initWithDouble(*value.asDouble()));
                break;
            case Value::Type::Int:
            case Value::Type::UInt:
            case Value::Type::Bool:
                // The dereference needs valueFromObject to return a value for all three of these
                // kinds.
                out.emplace(name, *APMValue::valueFromObject(value));
                break;
            case Value::Type::String:
                out.emplace(name, APMValue(APMValueTypeString, value));
                break;
            case Value::Type::Array:
                out.emplace(name, APMValue(APMValueTypeArray, value));
                break;
            // A dictionary inside an item, like the other kinds not listed above, is dropped
            // without a log.
            default:
                break;
        }
    }
    return out;
}

// Direct encoding of an event: the same fields, in the same order, as the
// message objects would get, written by nanopb from the event itself.

struct ItemList {
    // Borrowed from ParameterPlan::items. encodeItems dereferences it without a check, so it has
    // to be set before that callback is installed.
    const std::vector<APMEventParameters>* items = nullptr;
};

// Top-level parameters, with the typed items of each array parameter made
// up front, so the encoding callbacks only read.
struct ParameterPlan {
    // Borrowed from the event, which must stay alive and unchanged until encoding ends.
    const APMEventParameters* parameters = nullptr;
    // Keyed by parameter name. An array without dictionary items has an empty list here.
    std::map<std::string, std::vector<APMEventParameters>> items;
};

bool appendToData(pb_ostream_t* stream, const pb_byte_t* bytes, size_t count) {
    // The state is the Data that dataStream stored; returning true tells nanopb that the bytes
    // were taken.
    auto* out = static_cast<Data*>(stream->state);
    out->insert(out->end(), bytes, bytes + count);
    return true;
}

// The stream holds a pointer to `out`, so `out` must outlive it.
pb_ostream_t dataStream(Data& out) {
    pb_ostream_t stream = PB_OSTREAM_SIZING;
    stream.callback = appendToData;
    stream.state = &out;
    // The sizing stream starts with a maximum of 0, and nanopb would refuse the first byte sent to
    // the callback if that limit stayed.
    stream.max_size = std::numeric_limits<size_t>::max();
    return stream;
}

// Writes one parameter as a length-delimited field. It is encoded once into
// a buffer of its nesting level (0 to 2) rather than sized and then
// encoded again.
bool writeParam(pb_ostream_t* stream, const pb_field_t* field, const apmpb_EventParam& param,
                int level) {
    // Each level needs its own buffer because nested parameters are encoded while the enclosing
    // one is still being written: level 0 is a top-level parameter, 1 an array item, 2 a parameter
    // of that item. Sharing one buffer would let the inner clear() wipe the outer bytes. Being
    // thread_local, the buffers are not shared between threads either.
    thread_local Data buffers[3];
    Data& buffer = buffers[level];
    buffer.clear();
    pb_ostream_t sub = dataStream(buffer);
    // The length is known only once the buffer is complete. A parameter that encodes to 12 bytes
    // goes out as its tag, the length 12 and those bytes; a failure at one step skips the later
    // ones and ends the whole encoding.
    return pb_encode(&sub, apmpb_EventParam_fields, &param) &&
           pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, buffer.data(), buffer.size());
}

// Fills the scalar fields of one parameter; NO for an array.
bool setScalar(apmpb_EventParam& param, const APMValue& value, std::string& text) {
    if (value.isDouble()) {
        param.has_double_value = true;
        param.double_value = value.doubleValue();
    } else if (value.isInt64()) {
        param.has_int_value = true;
        param.int_value = value.int64Value();
    } else if (value.isString()) {
        auto string = value.stringValue();
        if (!string) return false;
        // The text is moved into the caller's string, not a local one, so that the characters are
        // still there when writeParam encodes `param` after this function has returned.
        text = std::move(*string);
        param.string_value = nanopb::bytesField(text);
    } else {
        return false;
    }
    return true;
}

// The parameters of one array item; arrays inside items are left out.
bool encodeNestedParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* parameters = static_cast<const APMEventParameters*>(*arg);
    for (const auto& [name, value] : *parameters) {
        // encodedProtoEvent has already logged these arrays while making the plan, so they are
        // passed over silently here.
        if (value.isArray()) continue;
        apmpb_EventParam param = apmpb_EventParam_init_zero;
        param.name = nanopb::bytesField(name);
        std::string text;
        setScalar(param, value, text);
        if (!writeParam(stream, field, param, 2)) return false;
    }
    return true;
}

bool encodeItems(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* list = static_cast<const ItemList*>(*arg);
    for (const auto& item : *list->items) {
        // An item has no name: it is a parameter that carries nothing but its nested parameters,
        // as in APMEventParamsToProto.
        apmpb_EventParam param = apmpb_EventParam_init_zero;
        param.param_value.funcs.encode = encodeNestedParams;
        // The nanopb argument is a non-const pointer, hence the cast; encodeNestedParams turns it
        // back to const and only reads.
        param.param_value.arg = const_cast<APMEventParameters*>(&item);
        if (!writeParam(stream, field, param, 1)) return false;
    }
    return true;
}

bool encodeTopParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* plan = static_cast<const ParameterPlan*>(*arg);
    for (const auto& [name, value] : *plan->parameters) {
        apmpb_EventParam param = apmpb_EventParam_init_zero;
        param.name = nanopb::bytesField(name);
        std::string text;
        // Both `text` and `list` have to live until writeParam below returns, since `param` refers
        // to them and nanopb calls encodeItems from inside that call.
        ItemList list;
        if (!setScalar(param, value, text) && value.isArray()) {
            auto found = plan->items.find(name);
            // An array with no dictionary items gets no callback and is written with its name
            // alone.
            if (found != plan->items.end() && !found->second.empty()) {
                list.items = &found->second;
                param.param_value.funcs.encode = encodeItems;
                param.param_value.arg = &list;
            }
        }
        if (!writeParam(stream, field, param, 0)) return false;
    }
    return true;
}

}  // namespace

// Calls itself for each dictionary in an array with `nested` set, and that flag ends the
// recursion, because an array met at the second level is logged and skipped. For example "items" =
// [{"a": 1}, "x"] becomes one parameter "items" with a single unnamed child holding "a"; "x" is
// dropped because it is not a dictionary.
std::vector<APMPBObject> APMEventParamsToProto(const APMEventParameters& parameters,
                                               const std::string& eventName, bool nested) {
    std::vector<APMPBObject> out;
    for (const auto& [name, value] : parameters) {
        auto param = APMPBEventParam::make();
        APMPBSetString(param.get(), kParameterName, Value(name));
        if (value.isDouble()) {
            APMPBSetDouble(param.get(), kParameterDouble, value.doubleValue());
        } else if (value.isInt64()) {
            APMPBSetInt64(param.get(), kParameterInt, value.int64Value());
        } else if (value.isString()) {
            APMPBSetString(param.get(), kParameterString, Value(*value.stringValue()));
        } else if (value.isArray()) {
            if (nested) {
                APMMonitor::shared().logWithLevel(
                    2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
                    Value(eventName), Value(name));
                continue;
            }
            std::vector<APMPBObject> items;
            for (const auto& item : value.arrayValue().value_or(Array{})) {
                const Dictionary* dictionary = item.asDictionary();
                if (!dictionary) continue;
                auto itemParam = APMPBEventParam::make();
                APMPBSetArray(itemParam.get(), kParameterNested,
                              APMEventParamsToProto(typedItem(*dictionary), eventName, true));
                items.emplace_back(itemParam);
            }
            APMPBSetArray(param.get(), kParameterNested, items);
        }
        out.emplace_back(param);
    }
    return out;
}

// Follows the same one-level rule as APMEventParamsToProto but skips a nested array without
// logging it. An array with no dictionaries stays in the result as an empty array.
Dictionary APMEventParamsToObjects(const APMEventParameters& parameters, bool nested) {
    Dictionary out;
    for (const auto& [name, value] : parameters) {
        if (value.isArray()) {
            if (nested) continue;
            Array items;
            for (const auto& item : value.arrayValue().value_or(Array{})) {
                if (const Dictionary* d = item.asDictionary()) {
                    items.push_back(Value(APMEventParamsToObjects(typedItem(*d), true)));
                }
            }
            out.set(name, Value(std::move(items)));
        } else {
            out.set(name, value.object());
        }
    }
    return out;
}

// The origin and the name decide whether there is an event at all; both are checked before the
// parameters are looked at. Parameters that cannot be used do not refuse the event, they only
// leave it with fewer entries.
std::optional<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                 const std::string& name, double timestamp,
                                                 double previousTimestamp,
                                                 const APMRawParameters& parameters,
                                                 std::optional<int64_t> maxPublicEventParams) {
    const Value originObject(origin), nameObject(name);
    int64_t failure = 0;
    // An origin is accepted as a forwarded one or, if that check failed just for the missing
    // forward tag, as an internal one. Another kind of failure is final, and the internal check is
    // not tried.
    if (!APMDataTypeValidator::isValidForwardedEventOrigin(&originObject, &failure) &&
        !(failure == APMValidatorFailureNoForwardTag &&
          APMDataTypeValidator::isValidInternalEventOrigin(&originObject))) {
        return std::nullopt;
    }
    // A public name has to pass the public rule and then the internal rule as well.
    if (isPublic && !APMDataTypeValidator::isValidPublicEventName(&nameObject)) return std::nullopt;
    if (!APMDataTypeValidator::isValidInternalEventName(&nameObject)) return std::nullopt;
    // Times in the wrong order are logged but do not refuse the event; both are stored as given.
    if (previousTimestamp > timestamp) {
        APMMonitor::shared().logWithLevel(
            5, 16002, "Event created with previous timestamp after current timestamp");
    }
    APMEvent event;
    event.origin_ = origin;
    event.name_ = name;
    event.timestamp_ = timestamp;
    event.previousTimestamp_ = previousTimestamp;
    event.maxPublicEventParams_ =
        maxPublicEventParams.value_or(APMRemoteConfig::current()->maxPublicEventParams());
    // When the sanitiser returns nullopt the event goes on with an empty set.
    event.parameters_ =
        APMSanitizeEventParameters(parameters, &name, isPublic, false, event.maxPublicEventParams_)
            .value_or(APMEventParameters{});
    // Set after sanitising, so the checked origin replaces an "_o" passed in by the caller and
    // does not depend on what the sanitiser keeps.
    event.parameters_.insert_or_assign("_o", APMValue(APMValueTypeString, Value(origin)));
    // Has to follow the assignments above, because shouldValidateParams reads both the name and
    // the parameters. A conversion whose value and currency fail the check loses "_c" but is still
    // returned as an event.
    if (event.shouldValidateParams() && !APMValidateValueAndCurrency(event.parameters_)) {
        event.parameters_.erase("_c");
    }
    return event;
}

// Gathers raw parameters and passes them to initWithOrigin with `isPublic` false, so a decoded
// event is validated and sanitised again and can still be refused.
std::optional<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto,
                                                     std::optional<int64_t> maxPublicEventParams) {
    const std::string name = APMPBGetString(&proto, kEventFieldName).value_or("");
    const double timestamp =
        static_cast<double>(APMPBGetInt64(&proto, kEventFieldTimestamp)) / 1000.0;
    // Messages carry milliseconds and events seconds, so 1500 becomes 1.5. A missing field reads
    // as 0.0, the value for which protoEvent leaves the field out.
    const double previous =
        APMPBHasField(&proto, kEventFieldPrevious)
            ? static_cast<double>(APMPBGetInt64(&proto, kEventFieldPrevious)) / 1000.0
            : 0.0;
    // Stays empty when the message has no "_o"; the origin check in initWithOrigin then decides.
    std::string origin;
    APMRawParameters parameters;
    auto params = APMPBGetArray(&proto, kEventFieldParams, APMPBEventParam::classObject());
    for (const auto& object : params.value_or(std::vector<APMPBObject>{})) {
        const APMPBMessage* param = object.message().get();
        if (!param) continue;
        auto paramName = APMPBGetString(param, kParameterName);
        if (!paramName) {
            APMMonitor::shared().logWithLevel(
                2, 15000, "Ignoring parameter. Parameter name is nil. Event name", Value(name));
            continue;
        }
        // The origin is kept apart from the other parameters because initWithOrigin takes it
        // separately and writes "_o" back itself.
        if (*paramName == "_o") {
            auto text = APMPBGetString(param, kParameterString);
            if (!text) {
                APMMonitor::shared().logWithLevel(
                    2, 15001,
                    "Cannot create an event from event proto. Origin parameter "
                    "is not a string. Event name",
                    Value(name));
                return std::nullopt;
            }
            origin = *text;
        } else if (auto text = APMPBGetString(param, kParameterString)) {
            // The first kind present wins, in the order string, int, double. When a name occurs
            // twice, the later parameter replaces the earlier one.
            parameters.insert_or_assign(*paramName, APMValue(APMValueTypeString, Value(*text)));
        } else if (APMPBHasField(param, kParameterInt)) {
            parameters.insert_or_assign(
                *paramName, APMValue::initWithInt64(APMPBGetInt64(param, kParameterInt)));
        } else if (APMPBHasField(param, kParameterDouble)) {
            parameters.insert_or_assign(
                *paramName, APMValue::initWithDouble(APMPBGetDouble(param, kParameterDouble)));
        } else {
            // A parameter that holds just nested parameters also ends here, so arrays are not
            // restored from a message.
            APMMonitor::shared().logWithLevel(
                5, 15002,
                "Unknown event parameter type from converting an event proto "
                "into APMEvent instance. Event param name",
                Value(*paramName));
        }
    }
    return initWithOrigin(origin, false, name, timestamp, previous, parameters,
                          maxPublicEventParams);
}

// Goes the opposite way to editEvent: a name found in the reserved table is exchanged for its
// mapped name before validation, and other names pass through unchanged.
std::optional<APMEvent> APMEvent::eventFromEditEvent(const APMPEvent& editEvent) {
    std::string name = editEvent.name;
    auto reserved = APMReservedEventNames().find(name);
    if (reserved != APMReservedEventNames().end()) name = reserved->second;
    const Value& o = editEvent.parameters["_o"];
    // A missing "_o", or one that is not a string, makes the origin "app".
    const std::string origin = o.isString() ? *o.asString() : "app";
    APMRawParameters parameters;
    for (const auto& [key, value] : editEvent.parameters) parameters.emplace(key, value);
    // editEvent does not hand over the previous timestamp, so 0 is used here and the caller has to
    // restore it, for instance with copyWithPreviousTimestamp. The parameter limit is again the
    // configured one, not that of the source event.
    return initWithOrigin(origin, false, name, editEvent.timestamp, 0, parameters);
}

std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
    auto proto = APMPBEvent::make();
    APMPBSetString(proto.get(), kEventFieldName, Value(name_));
    // Zero stands for no previous time. The field is then absent, not written as 0;
    // encodedProtoEvent applies the same test.
    if (previousTimestamp_ > DBL_EPSILON) {
        APMPBSetInt64(proto.get(), kEventFieldPrevious,
                      APMMillisecondsFromSeconds(previousTimestamp_));
    }
    APMPBSetInt64(proto.get(), kEventFieldTimestamp, APMMillisecondsFromSeconds(timestamp_));
    APMPBSetArray(proto.get(), kEventFieldParams, APMEventParamsToProto(parameters_, name_, false));
    return proto;
}

// Works in two phases: first the array items are typed and the skipped ones logged, then nanopb
// pulls the data through the callbacks. The callbacks hold pointers into `plan`, so it must not
// change or go away before pb_encode returns.
std::optional<Data> APMEvent::encodedProtoEvent(bool withName) const {
    ParameterPlan plan;
    plan.parameters = &parameters_;
    for (const auto& [name, value] : parameters_) {
        if (!value.isArray()) continue;
        auto& items = plan.items[name];
        for (const auto& item : value.arrayValue().value_or(Array{})) {
            const Dictionary* dictionary = item.asDictionary();
            if (!dictionary) continue;
            items.push_back(typedItem(*dictionary));
            // Logging belongs to this phase because the callbacks know neither the event's name
            // nor the reason to report.
            for (const auto& [itemName, itemValue] : items.back()) {
                if (!itemValue.isArray()) continue;
                APMMonitor::shared().logWithLevel(
                    2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
                    Value(name_), Value(itemName));
            }
        }
    }
    apmpb_Event event = apmpb_Event_init_zero;
    // With no callback set, nanopb writes nothing for the params field.
    if (!parameters_.empty()) {
        event.params.funcs.encode = encodeTopParams;
        event.params.arg = &plan;
    }
    if (withName) {
        event.name = nanopb::bytesField(name_);
    }
    event.has_timestamp_millis = true;
    event.timestamp_millis = APMMillisecondsFromSeconds(timestamp_);
    if (previousTimestamp_ > DBL_EPSILON) {
        event.has_previous_timestamp_millis = true;
        event.previous_timestamp_millis = APMMillisecondsFromSeconds(previousTimestamp_);
    }
    Data out;
    // A starting capacity, not a limit: 10 parameters reserve 64 + 32 * 10 = 384 bytes, and
    // appendToData grows the buffer beyond that.
    out.reserve(64 + 32 * parameters_.size());
    pb_ostream_t stream = dataStream(out);
    if (!pb_encode(&stream, apmpb_Event_fields, &event)) return std::nullopt;
    return out;
}

// Exchanges a mapped internal name for its reserved public one, which eventFromEditEvent turns
// back.
APMPEvent APMEvent::editEvent() const {
    std::string name = name_;
    auto found = APMReservedEventNamesByInternalName().find(name);
    if (found != APMReservedEventNamesByInternalName().end()) name = found->second;
    return APMPEvent(name, timestamp_, APMEventParamsToObjects(parameters_, false));
}

APMRawParameters APMEvent::raw(const APMEventParameters& parameters) {
    APMRawParameters out;
    // The values go in as APMValue, not as plain objects, so they keep the type they were given.
    for (const auto& [name, value] : parameters) out.emplace(name, value);
    return out;
}

// Not a plain member copy: the event is checked and sanitised again, so the result can be nullopt.
// `isPublic` is false because the stored name and parameters may be internal ones.
std::optional<APMEvent> APMEvent::copy() const {
    return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, raw(parameters_),
                          maxPublicEventParams_);
}

std::optional<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
    return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, raw(parameters_),
                          maxPublicEventParams_);
}

// Replaces the parameters instead of merging them. initWithOrigin restores "_o", but "_c", "_r"
// and "_dbg" are gone unless the caller passes them in.
std::optional<APMEvent> APMEvent::copyWithParameters(const APMRawParameters& parameters) const {
    return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters,
                          maxPublicEventParams_);
}

void APMEvent::applyParameters(const APMRawParameters& parameters) {
    if (parameters.empty()) return;
    auto cleaned = APMSanitizeParameters(parameters, true);
    if (!cleaned || cleaned->empty()) return;
    // Existing entries win over new ones: {a: 1} given {a: 2, b: 3} becomes {a: 1, b: 3}. This
    // also keeps "_o" and the flags from being overwritten.
    for (const auto& [name, value] : parameters_) cleaned->insert_or_assign(name, value);
    parameters_ = std::move(*cleaned);
}

// All the checks come before the first write, so a false result leaves the parameters untouched.
// An event that already has screen parameters keeps them.
bool APMEvent::addScreenParameters(const APMRawParameters& screen) {
    if (screen.empty() || APMEventHasScreenParameters(parameters_)) return false;
    auto si = screen.find("_si");
    if (si == screen.end()) return false;
    // A plain string or a string value, passing the screen-value rule.
    auto checkText = [&](const char* key, long long code, const char* message) {
        auto it = screen.find(key);
        // The class and the name are optional; of the three keys only "_si" is required.
        if (it == screen.end()) return true;
        std::optional<std::string> text;
        if (const APMValue* typed = std::get_if<APMValue>(&it->second)) {
            text = typed->stringValue();
        } else if (std::get<Value>(it->second).isString()) {
            text = std::get<Value>(it->second).asString();
        }
        // A value that is present but is not text refuses the whole set, without a log.
        if (!text) return false;
        const Value object(*text);
        if (!APMDataTypeValidator::isValidScreenParameterValue(&object)) {
            APMMonitor::shared().logWithLevel(3, code, message, object);
            return false;
        }
        return true;
    };
    if (!checkText("_sc", 16003, "Received invalid screen class")) return false;
    const APMValue* siTyped = std::get_if<APMValue>(&si->second);
    // A typed "_si" has to be an int64 already, while a plain one may be a number that `convert`
    // still has to type.
    if (siTyped ? !siTyped->isInt64() : !std::get<Value>(si->second).isNumber()) return false;
    if (!checkText("_sn", 16004, "Received invalid screen name")) return false;
    auto convert = [](const APMParameterObject& object) -> std::optional<APMValue> {
        if (const APMValue* typed = std::get_if<APMValue>(&object)) return *typed;
        return APMValue::valueFromObject(std::get<Value>(object));
    };
    auto siValue = convert(si->second);
    if (!siValue) return false;
    parameters_.insert_or_assign("_si", *siValue);
    for (const char* key : {"_sc", "_sn"}) {
        auto it = screen.find(key);
        if (it == screen.end()) continue;
        if (auto value = convert(it->second)) parameters_.insert_or_assign(key, *value);
    }
    return true;
}

bool APMEvent::isConversion() const {
    auto it = parameters_.find("_c");
    // Only an int64 of 1 counts; a missing entry, another number or the string "1" reads as false.
    // isDebug uses the same test.
    return it != parameters_.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

void APMEvent::setConversion(bool conversion) {
    if (conversion) {
        // The request is dropped without a result or a log when value and currency fail, so a
        // caller that needs to know must ask isConversion afterwards.
        if (!APMValidateValueAndCurrency(parameters_)) return;
        parameters_.insert_or_assign("_c", APMValue::initWithInt64(1));
        auto err = parameters_.find("_err");
        // 10 is the code used below when the flag is taken away, so it is cleared once the flag is
        // back. Other error codes stay.
        if (err != parameters_.end() && err->second.isInt64() && err->second.int64Value() == 10) {
            parameters_.erase(err);
        }
    } else if (parameters_.erase("_c")) {
        // Reached only when "_c" was really there, so clearing an event that was never flagged
        // adds no error.
        APMSetErrorCodeParameter(parameters_, 10);
    }
}

bool APMEvent::isRealtime() const {
    auto it = parameters_.find("_r");
    if (it == parameters_.end()) return false;
    // Unlike the other two flags, an "_r" of the wrong type is logged before it reads as false.
    if (it->second.isInt64()) return it->second.int64Value() == 1;
    APMMonitor::shared().logWithLevel(2, 16006, "Realtime parameter must be an int64. Event name",
                                      Value(name_));
    return false;
}

void APMEvent::setRealtime(bool realtime) {
    if (realtime) {
        parameters_.insert_or_assign("_r", APMValue::initWithInt64(1));
    } else {
        // Clearing removes the entry instead of storing 0, so nothing is uploaded for it.
        parameters_.erase("_r");
    }
}

bool APMEvent::isDebug() const {
    auto it = parameters_.find("_dbg");
    return it != parameters_.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

void APMEvent::setDebug(bool debug) {
    if (debug) {
        parameters_.insert_or_assign("_dbg", APMValue::initWithInt64(1));
    } else {
        parameters_.erase("_dbg");
    }
}

bool APMEvent::shouldValidateParams() const {
    // The answer follows the current "_c", so it can change after setConversion.
    return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

std::optional<APMUserAttribute> APMUserAttribute::initWithOrigin(const std::string& origin,
                                                                 const std::string& name,
                                                                 const APMValue& value,
                                                                 double lastSetTimestamp) {
    const Value nameObject(name);
    // The value check also takes the name, so a value is judged for the attribute it belongs to.
    // The origin is stored as given.
    if (!APMDataTypeValidator::isValidInternalUserAttributeName(&nameObject) ||
        !APMDataTypeValidator::isValidInternalUserAttributeValue(&value, name)) {
        return std::nullopt;
    }
    return APMUserAttribute(origin, name, value, lastSetTimestamp);
}

bool APMUserAttribute::isPublic() const {
    return !name_.empty() && name_[0] != '_';
}

// Writes at most one value field. A value that is neither a number nor a string is sent with just
// the name and the time, and the origin is not part of the message.
std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
    auto proto = APMPBUserAttribute::make();
    APMPBSetString(proto.get(), kAttributeName, Value(name_));
    if (value_.isDouble()) {
        APMPBSetDouble(proto.get(), kAttributeDouble, value_.doubleValue());
    } else if (value_.isInt64()) {
        APMPBSetInt64(proto.get(), kAttributeInt, value_.int64Value());
    } else if (auto text = value_.stringValue()) {
        APMPBSetString(proto.get(), kAttributeString, Value(*text));
    }
    APMPBSetInt64(proto.get(), kAttributeTimestamp, APMMillisecondsFromSeconds(lastSetTimestamp_));
    return proto;
}
