/*
 * Produces random 64-bit integers and turns decimal text into exact numbers. Random bytes come
 * from a replaceable source, by default a loop over getrandom. Text first has to match a shared,
 * lazily compiled ICU pattern; the number is then parsed and printed back, and the print is
 * compared with the text to detect lost digits. Failures are logged and give 0, false or nullopt.
 */
#include "services/measurement/APMNumericUtil.h"

#include <sys/random.h>
#include <unicode/regex.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "services/measurement/APMMonitor.h"

namespace {

// The first alternative takes "5" and "5.", the second ".5" and "5.25". A lone "." fits neither,
// and there is no exponent, so "1e5" is rejected.
constexpr const char* kDecimalPattern = "^[+-]?(([0-9]+\\.?)|([0-9]*\\.[0-9]+))$";

bool systemRandomBytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may return fewer bytes than asked, so the loop moves on and requests only the
        // rest.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Built once; a failed build is retried by the next call.
std::shared_ptr<const icu::RegexPattern> decimalPattern() {
    static std::mutex mutex;
    static std::shared_ptr<const icu::RegexPattern> pattern;
    std::lock_guard lock(mutex);
    if (pattern) return pattern;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> built(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kDecimalPattern),
                                   UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status) || !built) {
        APMMonitor::shared().logWithLevel(2, 26000,
                                          "Unable to initialize decimal number regexp. Regex, "
                                          "error",
                                          Value(kDecimalPattern), Value(u_errorName(status)));
        return nullptr;
    }
    pattern = std::move(built);
    return pattern;
}

}  // namespace

std::int64_t APMNumericUtil::randomInt64() {
    return randomInt64(systemRandomBytes);
}

std::int64_t APMNumericUtil::randomInt64(const RandomBytes& source) {
    std::int64_t value = 0;
    // The log text reads errno, so a custom source has to set it before returning false.
    if (!source(&value, sizeof value)) {
        APMMonitor::shared().logWithLevel(5, 26004, "Unable to generate random integer",
                                          Value(std::strerror(errno)));
        return 0;
    }
    return value;
}

bool APMIsDecimalNumberString(const std::string& text) {
    auto pattern = decimalPattern();
    if (!pattern || text.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    // An ICU matcher refers to its input and pattern without copying them, so both stay in named
    // locals that outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

std::optional<APMDecimalNumber> APMDecimalNumberFromString(const std::string& text) {
    APMMonitor& monitor = APMMonitor::shared();
    if (!APMIsDecimalNumberString(text)) {
        monitor.logWithLevel(2, 26001, "String value does not represent a numeric value. Value",
                             Value(text));
        return std::nullopt;
    }
    const APMDecimalNumber number = APMDecimalNumber::fromString(text);
    if (number.isNaN()) {
        monitor.logWithLevel(
            2, 26002, "Unable to create a NSDecimalNumber from string value. Value", Value(text));
        return std::nullopt;
    }
    std::string normalised = text;
    // Adds the zero that a printed number has before its point: "-.5" becomes "-0.5". The find
    // below would otherwise miss "0.5".
    for (const char* prefix : {"+.", "-.", "."}) {
        if (normalised.rfind(prefix, 0) == 0) {
            normalised.replace(normalised.find('.'), 1, "0.");
            break;
        }
    }
    // The sign is dropped and a substring is enough, so a magnitude printed as "7" is still found
    // in "-007". A number rounded while parsing prints other digits and is not found.
    const std::string magnitude = (number.isNegative() ? number.negated() : number).stringValue();
    if (normalised.find(magnitude) == std::string::npos) {
        monitor.logWithLevel(
            2, 26003,
            "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
            Value(normalised));
        return std::nullopt;
    }
    return number;
}
