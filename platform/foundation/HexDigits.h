#pragma once
// The value of one hex digit, either case; -1 for any other character.
// Allocates nothing, so crash-time code may use it too.

constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
