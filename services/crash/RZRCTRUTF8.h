#pragma once
// UTF-8 well-formedness, for the record writer and its reader alike.
//
// Crash-time code: nothing here allocates, takes a lock, uses stdio or logs.

#include <cstddef>
#include <cstdint>

// Length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0 when it
// is not one: overlong forms, surrogates and code points past U+10FFFF
// are not.
inline std::size_t RZRCTRUTF8SequenceLength(const unsigned char* p, std::size_t available) {
    const unsigned lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint32_t codePoint;
    std::uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (available < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}
