/*
 * Splits record bytes into lines and turns hex text back into bytes, putting both results through
 * one UTF-8 check so that callers get only well-formed text.
 */
#include "services/crash/RZRCTRRecordText.h"

#include <cstdint>

#include "platform/foundation/HexDigits.h"
#include "services/crash/RZRCTRUTF8.h"

bool RZRCTRIsValidUTF8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = RZRCTRUTF8SequenceLength(p + i, bytes.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void RZRCTRRecordForEachLine(std::string_view bytes,
                             const std::function<void(std::string_view line)>& block) {
    if (!block) return;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const auto line = bytes.substr(start, end - start);
        if (!line.empty() && RZRCTRIsValidUTF8(line)) block(line);
        // For "a\n\nb" the starts are 0, 2 and 3. The last line has no line feed, so end is the
        // size, 4, and start becomes 5, which ends the loop.
        start = end + 1;
    }
}

std::optional<std::string> RZRCTRRecordHexDecode(const char* text) {
    if (!text) return std::nullopt;
    std::string bytes;
    // Testing p[0] before p[1] keeps the read within the terminator. An odd last digit is dropped,
    // so "414" gives "A".
    for (const char* p = text; p[0] && p[1]; p += 2) {
        const int high = hexDigitValue(p[0]);
        const int low = hexDigitValue(p[1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    if (!RZRCTRIsValidUTF8(bytes)) return std::nullopt;
    return bytes;
}
