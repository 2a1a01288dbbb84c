#pragma once
// Encoded messages nested many levels deep, written as bytes directly:
// building them as messages level by level copies every level below.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace measurement_test {

// A length-delimited field's tag and length, as they precede its bytes.
inline std::string fieldHeader(std::uint8_t tag, std::size_t length) {
    std::string bytes(1, static_cast<char>(tag));
    for (; length >= 0x80; length >>= 7) bytes += static_cast<char>(0x80 | (length & 0x7f));
    bytes += static_cast<char>(length);
    return bytes;
}

// `inner` under `levels` messages, each `fields` followed by field `tag`
// holding the next, outermost first.
inline std::string nestedUnder(const std::string& fields, std::uint8_t tag, int levels,
                               const std::string& inner) {
    std::vector<std::string> headers;
    std::size_t length = inner.size();
    for (int level = 0; level < levels; ++level) {
        headers.push_back(fields + fieldHeader(tag, length));
        length += headers.back().size();
    }
    std::string bytes;
    bytes.reserve(length);
    for (auto header = headers.rbegin(); header != headers.rend(); ++header) bytes += *header;
    return bytes + inner;
}

}  // namespace measurement_test
