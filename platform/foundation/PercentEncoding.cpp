/*
 * Escapes a text byte by byte, so a multi-byte UTF-8 character yields one escape per byte: "é"
 * becomes "%C3%A9". A "%" is escaped too unless kept, so encoding twice changes the result.
 */
#include "platform/foundation/PercentEncoding.h"

namespace percent {

std::string encode(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || (c != 0 && kept.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            // The high four bits come first: "/" is 0x2F and gives "2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace percent
