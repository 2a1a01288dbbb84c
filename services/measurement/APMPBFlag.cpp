/*
 * Converts between a loosely typed Value and a flag record that keeps its value in one of several
 * typed fields. Creation checks its inputs, then fills the name and a single value field; reading
 * probes the fields in a fixed order and wraps the first one present. The trip is not symmetric
 * for booleans, which are stored as integers.
 */
#include "services/measurement/APMPBFlag.h"

#include "services/measurement/APMMonitor.h"

// Precedence is integer, double, string, then bool; a null flag or one with no value field gives
// an empty Value.
Value APMPBFlagGetValue(const APMPBFlag* flag) {
    if (flag == nullptr) return Value();
    if (APMPBHasField(flag, kAPMPBFlagIntValue)) {
        return Value(static_cast<long long>(APMPBGetInt64(flag, kAPMPBFlagIntValue)));
    }
    if (APMPBHasField(flag, kAPMPBFlagDoubleValue)) {
        return Value(APMPBGetDouble(flag, kAPMPBFlagDoubleValue));
    }
    if (APMPBHasField(flag, kAPMPBFlagStringValue)) {
        // A string field that is present but yields no string ends the search here, so the bool
        // field is not consulted.
        if (auto s = APMPBGetString(flag, kAPMPBFlagStringValue)) return Value(*s);
        return Value();
    }
    if (APMPBHasField(flag, kAPMPBFlagBoolValue)) {
        return Value(APMPBGetBool(flag, kAPMPBFlagBoolValue));
    }
    return Value();
}

std::shared_ptr<APMPBFlag> APMPBFlagCreate(const Value& name, const Value& value) {
    APMMonitor& monitor = APMMonitor::shared();
    if (name.isNull()) {
        monitor.logWithLevel(1, 850000, "Flag name must not be nil");
        return nullptr;
    }
    if (!name.isString()) {
        monitor.logWithLevel(1, 850001, "Flag name must be a string", Value(APMPBClassName(name)));
        return nullptr;
    }
    // Rejecting other types here is what lets the final else below treat the value as a signed
    // integer.
    if (!value.isString() && !value.isNumber() && !value.isBool()) {
        monitor.logWithLevel(1, 850002, "Flag value is invalid", Value(APMPBClassName(value)));
        return nullptr;
    }
    auto flag = APMPBFlag::make();
    if (flag == nullptr) return nullptr;
    APMPBSetString(flag.get(), kAPMPBFlagName, name);
    if (value.isString()) {
        APMPBSetString(flag.get(), kAPMPBFlagStringValue, value);
    } else if (value.type() == Value::Type::Double) {
        APMPBSetDouble(flag.get(), kAPMPBFlagDoubleValue, *value.asDouble());
    } else if (value.isBool()) {
        // True becomes 1 and false 0, so APMPBFlagGetValue returns a number for them.
        APMPBSetInt64(flag.get(), kAPMPBFlagIntValue, *value.asBool() ? 1 : 0);
    } else if (value.type() == Value::Type::UInt) {
        APMPBSetInt64(flag.get(), kAPMPBFlagIntValue, static_cast<std::int64_t>(*value.asUInt()));
    } else {
        APMPBSetInt64(flag.get(), kAPMPBFlagIntValue, *value.asInt());
    }
    return flag;
}
