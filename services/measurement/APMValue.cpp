/*
 * Turns a generic Value into a typed one holding a double, a 64-bit integer, a string or an array.
 * The general factory picks a specific one by the stored type; unusable input is logged to the
 * monitor under its own code and yields nullopt. The accessors then answer only for the type that
 * was chosen, without converting between types.
 */
#include "services/measurement/APMValue.h"

#include <functional>
#include <typeinfo>

#include "services/measurement/APMMonitor.h"

namespace {

void refuse(long long code, const std::string& message) {
    APMMonitor::shared().logWithLevel(0, code, message);
}

// Passes the refused value along, so that the log shows what was rejected.
void refuse(long long code, const std::string& message, const Value& context) {
    APMMonitor::shared().logWithLevel(0, code, message, context);
}

// Arrays share their storage between copies of a Value; keep our own.
Value deepCopy(const Value& value) {
    // Each nested container is rebuilt as well, so an array inside a dictionary inside an array
    // shares no storage with the source. Other values end the recursion.
    if (const Array* array = value.asArray()) {
        Array copy;
        copy.reserve(array->size());
        for (const auto& item : *array) copy.push_back(deepCopy(item));
        return Value(std::move(copy));
    }
    if (const Dictionary* dictionary = value.asDictionary()) {
        Dictionary copy;
        for (const auto& [key, item] : *dictionary) copy.set(key, deepCopy(item));
        return Value(std::move(copy));
    }
    return value;
}

}  // namespace

std::optional<APMValue> APMValue::valueFromObject(const Value* object, bool allowArray) {
    // Has to come first, since the switch below dereferences the pointer.
    if (!object || object->isNull()) {
        refuse(35000, "Cannot create Value type with nil value");
        return std::nullopt;
    }
    switch (object->type()) {
        case Value::Type::String:
            return initWithString(object);
        case Value::Type::Double:
            return initWithDouble(*object->asDouble());
        case Value::Type::Bool:
            // Booleans become integers, so true and the integer 1 produce equal values.
            return initWithInt64(*object->asBool() ? 1 : 0);
        case Value::Type::Int:
            return initWithInt64(*object->asInt());
        case Value::Type::UInt:
            return initWithInt64(static_cast<int64_t>(*object->asUInt()));
        case Value::Type::Array:
            if (allowArray) return initWithArray(object);
            // An array that is not allowed falls out to the same refusal as an unsupported type,
            // such as a dictionary or a date.
            break;
        default:
            break;
    }
    refuse(35001,
           "Cannot create Value type with unsupported value. The Value has to be NSNumber, "
           "NSString or NSArray (if supported). Value",
           *object);
    return std::nullopt;
}

APMValue APMValue::initWithDouble(double value) {
    return APMValue(APMValueTypeDouble, Value(value));
}

APMValue APMValue::initWithInt64(int64_t value) {
    // int64_t is long on some platforms and long long on others; the cast gives the constructor
    // one fixed type.
    return APMValue(APMValueTypeInt64, Value(static_cast<long long>(value)));
}

// Repeats the null check because it can be called directly, not just through valueFromObject.
std::optional<APMValue> APMValue::initWithString(const Value* value) {
    if (!value || value->isNull()) {
        refuse(35002, "Cannot create String value with nil");
        return std::nullopt;
    }
    if (!value->isString()) {
        refuse(35003, "Cannot create String value with non-string value. Value", *value);
        return std::nullopt;
    }
    return APMValue(APMValueTypeString, *value);
}

std::optional<APMValue> APMValue::initWithArray(const Value* value) {
    if (!value || value->isNull()) {
        refuse(35004, "Cannot create Array value with nil");
        return std::nullopt;
    }
    if (!value->isArray()) {
        refuse(35005, "Cannot create Array value with non-array value. Value", *value);
        return std::nullopt;
    }
    // The deep copy keeps later changes to the caller's array from altering this value.
    return APMValue(APMValueTypeArray, deepCopy(*value));
}

// An integer value 3 gives 0.0 here, so check the type before relying on a zero.
double APMValue::doubleValue() const {
    return isDouble() ? value_.asDouble().value_or(0) : 0.0;
}

int64_t APMValue::int64Value() const {
    return isInt64() ? value_.asInt().value_or(0) : 0;
}

std::optional<std::string> APMValue::stringValue() const {
    return isString() ? value_.asString() : std::nullopt;
}

// An empty array comes back as an empty array; nullopt means another type.
std::optional<Array> APMValue::arrayValue() const {
    if (!isArray() || !value_.asArray()) return std::nullopt;
    return *value_.asArray();
}

std::string APMValue::description() const {
    return value_.description();
}

// The type tags must match as well as the contents, so integer 1 and double 1.0 are not equal.
bool APMValue::isEqual(const APMValue& other) const {
    return typeid(*this) == typeid(other) && valueType_ == other.valueType_ &&
           value_ == other.value_;
}

size_t APMValue::hash() const {
    // Mixing in the type tag gives values of different types different hashes even when their
    // descriptions are the same text.
    return std::hash<std::string>()(value_.description()) ^ (static_cast<size_t>(valueType_) * 31u);
}
