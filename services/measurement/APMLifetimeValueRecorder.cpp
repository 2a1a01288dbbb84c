/*
 * Adds the amount of a purchase, or takes that of a refund, to the stored total for its currency.
 * The event's currency and value are checked first, the amount becomes a whole number of
 * millionths, and then the stored totals are read, the matching one is changed and the result
 * written back. An event with an unusable currency or value is logged and answered with true,
 * while an amount out of range or a failed database step gives false. Counting in integers keeps
 * repeated additions free of floating-point drift.
 */
#include "services/measurement/APMLifetimeValueRecorder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMDecimalNumber.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEvent.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMRemoteConfig.h"

namespace {

// 2^63: the first double above every signed 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 is itself a double but one more than the largest
// int64_t, while -2^63 fits. Casting a double outside this range is undefined, so the check has to
// come before the cast.
bool fitsInt64(double value) {
    return std::isfinite(value) && value >= -kTwoTo63 && value < kTwoTo63;
}

// Magnitude digits and sign to a signed 64-bit integer, rounding half away
// from zero on `roundingDigit`; nullopt when it does not fit.
std::optional<int64_t> fromDigits(bool negative, const std::string& digits, char roundingDigit) {
    unsigned __int128 magnitude = 0;
    for (char c : digits) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Stopping just above 2^64 keeps long digit strings from overflowing the 128-bit number:
        // the next step multiplies by ten at most, which stays far below 2^128.
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
    }
    // Rounding comes before the range check, so that a carry that pushes the number past the limit
    // is still caught.
    if (roundingDigit >= '5') ++magnitude;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    // The negative side reaches one further: a magnitude of exactly 2^63 is accepted with a minus
    // sign and refused without one.
    if (negative ? magnitude > limit : magnitude >= limit) return std::nullopt;
    // The negation is done in 128 bits because a magnitude of 2^63 has no positive int64_t form to
    // negate.
    return negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                    : static_cast<int64_t>(magnitude);
}

// Currency units to millionths, exactly on the decimal value of the
// amount (not on its binary product with a million).
std::optional<int64_t> microsFromUnits(double units) {
    if (!std::isfinite(units)) return std::nullopt;
    std::string text = APMDecimalNumber::fromDouble(units).stringValue();
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.erase(0, 1);
    const auto point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Padding to seven digits guarantees six for the millionths and one to round on. The text
    // "12.5" gives the digits "12500000" and rounding digit 0, so 12500000; "-0.0000015" gives
    // "0000001" and rounding digit 5, so -2.
    fraction.resize(std::max<std::size_t>(fraction.size(), 7), '0');
    return fromDigits(negative, whole + fraction.substr(0, 6), fraction[6]);
}

std::optional<int64_t> microsFromUnits(int64_t units) {
    int64_t micros = 0;
    // Whole amounts beyond about 9.2 trillion units do not fit as millionths and end as nullopt
    // instead of wrapping.
    if (__builtin_mul_overflow(units, int64_t{1000000}, &micros)) return std::nullopt;
    return micros;
}

void logOutOfBounds(const APMValue& amount) {
    APMMonitor::shared().logWithLevel(1, 22002,
                                      "Cannot record transaction with value that is out of bounds",
                                      APMMonitorContext(amount.object()));
}

// The change in millionths; nullopt (logged) when out of range.
std::optional<int64_t> deltaInMicros(const APMEvent& event, const APMValue& amount) {
    const bool isDouble = amount.isDouble();
    if (event.name() == "_iap") {
        // Already in millionths.
        if (!isDouble) return amount.int64Value();
        // Fractions of a millionth are cut toward zero, so 1999999.9 counts as 1999999.
        const double value = std::trunc(amount.doubleValue());
        if (!fitsInt64(value)) {
            logOutOfBounds(amount);
            return std::nullopt;
        }
        return static_cast<int64_t>(value);
    }
    const auto micros =
        isDouble ? microsFromUnits(amount.doubleValue()) : microsFromUnits(amount.int64Value());
    if (!micros) {
        logOutOfBounds(amount);
        return std::nullopt;
    }
    const int64_t delta = *micros;
    // A refund lowers the total: a value of 5 gives -5000000, where a purchase of 5 gives 5000000.
    if (event.name() != "refund") return delta;
    // The one value whose negation does not fit.
    if (delta == std::numeric_limits<int64_t>::min()) {
        logOutOfBounds(amount);
        return std::nullopt;
    }
    return -delta;
}

std::string upperCased(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // which bytes outside ASCII can have.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
    const std::string& name = event.name();
    return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
    return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database,
                                                             const APMEvent& event) {
    if (!isPurchaseEvent(event)) return true;
    const auto& parameters = event.parameters();

    auto currencyParameter = parameters.find("currency");
    std::optional<std::string> currency;
    if (currencyParameter != parameters.end()) currency = currencyParameter->second.stringValue();
    // The length counts code points, not bytes, so three letters outside ASCII pass here; the
    // attribute built further down can still refuse the name.
    if (!currency || apm_UTF32Length(*currency) != 3) {
        APMMonitor::shared().logWithLevel(1, 22000,
                                          "Cannot record transaction with invalid currency code",
                                          APMMonitorContext(currencyParameter != parameters.end()
                                                                ? currencyParameter->second.object()
                                                                : Value()));
        return true;
    }

    auto amount = parameters.find("value");
    if (amount == parameters.end() || !(amount->second.isDouble() || amount->second.isInt64())) {
        APMMonitor::shared().logWithLevel(
            1, 22001, "Cannot record transaction with invalid transaction value",
            APMMonitorContext(amount != parameters.end() ? amount->second.object() : Value()));
        return true;
    }
    const auto delta = deltaInMicros(event, amount->second);
    if (!delta) return false;

    // Upper-casing puts "usd" and "USD" into the same total, "_ltv_USD".
    const std::string name = kPropertyPrefix + upperCased(*currency);
    NSError error;
    auto existing = database.allLifetimeValueUserAttributes(&error);
    if (!existing) {
        APMMonitor::shared().logWithLevel(
            1, 22003, "Failed to query all Lifetime Value User properties. Error",
            APMMonitorContext(error));
        return false;
    }

    // Starting from the change alone covers a currency not seen before. With 5000000 stored and a
    // change of 2500000, the loop below replaces this by 7500000.
    int64_t total = *delta;
    bool found = false;
    for (const APMUserAttribute& attribute : *existing) {
        if (attribute.name() != name) continue;
        found = true;
        // A total that is not a count of millionths starts again.
        if (!attribute.value().isInt64()) break;
        // A total past the 64-bit range stays at its limit: wrapping would
        // turn a large spend negative, and refusing would lose the purchase.
        if (__builtin_add_overflow(attribute.value().int64Value(), *delta, &total))
            total = *delta > 0 ? std::numeric_limits<int64_t>::max()
                               : std::numeric_limits<int64_t>::min();
        break;
    }

    auto property = APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(total),
                                                     sim::wallClockSeconds());
    if (!property) {
        APMMonitor::shared().logWithLevel(1, 22000,
                                          "Cannot record transaction with invalid currency code",
                                          APMMonitorContext(currencyParameter->second.object()));
        return true;
    }

    const int maxCurrencies = APMRemoteConfig::current()->maxTrackedCurrencies();
    // Room is made for a new currency only; a known one replaces its own row. With a limit of 5
    // and 5 totals stored, one goes and one comes. The check for an empty list protects back()
    // when the limit is zero.
    if (!found && !existing->empty() && static_cast<int64_t>(existing->size()) >= maxCurrencies) {
        const std::string& oldest = existing->back().name();
        // The deletion comes before the write below, so if that write fails the caller's rollback
        // is what brings the deleted total back.
        if (!database.deleteUserAttributeWithName(oldest, &error)) {
            APMMonitor::shared().logWithLevel(
                1, 22004, "Unable to delete Lifetime Value User property. Name, error",
                APMMonitorContext(Value(oldest)), APMMonitorContext(error));
            return false;
        }
    }

    if (!database.updateUserAttribute(*property, &error)) {
        APMMonitor::shared().logWithLevel(
            1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
            APMUserPropertyNameContext(name), APMMonitorContext(error));
        return false;
    }
    APMMonitor::shared().logWithLevel(7, 22006, "Lifetime value has been updated in database",
                                      APMUserPropertyNameContext(name),
                                      APMMonitorContext(Value(static_cast<long long>(total))));
    return true;
}
