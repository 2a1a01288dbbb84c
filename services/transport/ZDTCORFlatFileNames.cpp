/*
 * Turns expiries and mapping IDs into parts of file names, and splits the names of event files and
 * batch directories back into fields. A name is cut at "-" first, and its expiry field is then cut
 * at "_", so neither separator may appear inside a field that does not expect it. Parsers answer
 * nothing for a malformed name, and the writer and parser of the expiry field must stay in step.
 */
#include "services/transport/ZDTCORFlatFileNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/foundation/PercentEncoding.h"

namespace {
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        // Empty parts are kept, so "a--b" gives "a", "" and "b", and field positions stay fixed.
        // Empty text gives one empty part.
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an earlier error
    // would otherwise be mistaken for this one.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

// SECONDS, or SECONDS_UPTIME_BOOT.
std::optional<ZVUStoredStamp> parseExpiry(const std::string& text) {
    const auto parts = split(text, '_');
    if (parts.size() != 1 && parts.size() != 3) return std::nullopt;
    auto seconds = parseInteger(parts[0]);
    if (!seconds) return std::nullopt;
    ZVUStoredStamp stamp;
    stamp.wall = static_cast<double>(*seconds);
    if (parts.size() == 1) return stamp;
    auto uptime = parseInteger(parts[1]);
    // The limits keep the arithmetic below in range: 10^12 seconds becomes 10^18 microseconds, and
    // 13 hexadecimal digits take 52 bits, both within a signed 64-bit integer.
    if (!uptime || *uptime < 0 || *uptime > 1'000'000'000'000LL || parts[2].empty() ||
        parts[2].size() > 13)
        return std::nullopt;
    std::int64_t boot = 0;
    for (char c : parts[2]) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        // Builds the number digit by digit: "1f" gives 1, then 1 * 16 + 15 = 31.
        boot = boot * 16 + digit;
    }
    if (boot == 0) return std::nullopt;
    stamp.uptimeMicroseconds = *uptime * 1'000'000;
    stamp.boot = boot;
    return stamp;
}

}  // namespace

std::string ZDTCORExpiryField(const ZVUStoredStamp& expiry) {
    const double wall = expiry.wall;
    // A negative time would put a "-" into the name and break the split, so it becomes 0, as do
    // NaN and infinity. The upper cap keeps the conversion to an integer defined.
    std::string field = std::to_string(
        wall <= 0 || !std::isfinite(wall) ? 0LL : static_cast<long long>(std::min(wall, 1e15)));
    if (!expiry.uptimeMicroseconds || *expiry.uptimeMicroseconds < 0 || expiry.boot <= 0)
        return field;
    char boot[32];
    std::snprintf(boot, sizeof boot, "%llx", static_cast<unsigned long long>(expiry.boot));
    // Uptime is cut to whole seconds: 12999999 microseconds is written as 12 and read back as
    // 12000000.
    return field + "_" + std::to_string(*expiry.uptimeMicroseconds / 1'000'000) + "_" + boot;
}

std::string ZDTCORPercentEncodeMappingID(const std::string& mappingID) {
    return percent::encode(mappingID, percent::kNameComponent);
}

std::string ZDTCORPercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "%" followed by two hexadecimal digits is decoded, so "%41" becomes "A" while "%4"
        // or "%zz" passes through unchanged.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<ZDTCOREventFileComponents> ZDTCORParseEventFileName(const std::string& name) {
    const auto parts = split(name, '-');
    if (parts.size() < 4) return std::nullopt;
    ZDTCOREventFileComponents c;
    c.eventID = parts[0];
    // An unreadable tier falls back to 0 instead of rejecting the name, unlike the fields checked
    // below.
    c.qosTier = parseInteger(parts[1]).value_or(0);
    auto expiry = parseExpiry(parts[2]);
    std::string mapping = parts[3];
    // Puts back the hyphens that the split removed: in "ab-1-1700000000-my-id" the mapping ID is
    // "my-id".
    for (std::size_t i = 4; i < parts.size(); ++i) mapping += "-" + parts[i];
    if (c.eventID.empty() || !expiry || mapping.empty()) return std::nullopt;
    c.expiration = static_cast<std::int64_t>(expiry->wall);
    c.expiry = *expiry;
    c.mappingID = mapping;
    return c;
}

std::optional<ZDTCORBatchDirComponents> ZDTCORParseBatchDirName(const std::string& name) {
    const auto parts = split(name, '-');
    if (parts.size() != 3) return std::nullopt;
    auto target = parseInteger(parts[0]);
    auto batchID = parseInteger(parts[1]);
    auto expiry = parseExpiry(parts[2]);
    if (!target || !batchID || !expiry) return std::nullopt;
    return ZDTCORBatchDirComponents{*target, *batchID, expiry->wall, *expiry};
}
