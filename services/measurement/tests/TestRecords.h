/*
 * Turns messages into values a test can compare: a record is allocated zeroed, encoded into a byte
 * vector and shown as hex, or its fields are read straight from memory. Each record carries a
 * pointer to its message type, because freeing it needs the type it was set up with. While a Lines
 * object lives, log lines are captured and kept off the terminal.
 */
#pragma once
// Small helpers for the measurement message tests: owned records, the lines
// printed or logged while a test runs, and hex for byte comparisons.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/measurement/APMPBCodecs.h"

namespace measurement_test {

struct RecordDeleter {
    const APMPBMessageType* type;
    void operator()(APMPBMessageInfo* info) const {
        if (info != nullptr) APMPBFreeMessageInfo(*type, info);
    }
};
using Record = std::unique_ptr<APMPBMessageInfo, RecordDeleter>;

// The Record is empty when initialisation fails. The block then goes back through plain free,
// since the deleter is for records that were set up.
inline Record freshRecord(const APMPBMessageType& type) {
    auto* info = static_cast<APMPBMessageInfo*>(std::calloc(1, sizeof(APMPBMessageInfo)));
    if (!APMPBInitMessageInfo(type, info)) {
        std::free(info);
        return Record(nullptr, RecordDeleter{&type});
    }
    return Record(info, RecordDeleter{&type});
}

// A zero length and a negative return both give an empty vector, so a test that must tell them
// apart passes result.
inline std::vector<std::uint8_t> encode(const APMPBMessageType& type, const APMPBMessageInfo* info,
                                        long* result = nullptr) {
    std::uint8_t* bytes = nullptr;
    const long n = APMPBEncode(type, info, &bytes);
    if (result != nullptr) *result = n;
    std::vector<std::uint8_t> out;
    if (n > 0) out.assign(bytes, bytes + n);
    std::free(bytes);
    return out;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        // For 0xaf the high half, 10, picks 'a' and the low half, 15, picks 'f'.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline const APMPBArray* container(const APMPBMessageInfo* info, int fieldID) {
    return static_cast<const APMPBArray*>(info->fields[fieldID]);
}

// The length comes from count, so zero bytes inside the string survive.
inline std::string cellString(const void* cell) {
    const auto* c = static_cast<const APMPBArray*>(cell);
    return std::string(static_cast<const char*>(c->data), c->count);
}

// Copying makes alignment irrelevant, but the cell must hold at least eight readable bytes.
inline std::uint64_t cellValue(const void* cell) {
    std::uint64_t v = 0;
    std::memcpy(&v, cell, sizeof v);
    return v;
}

// Quiet terminal, every line captured.
class Lines {
  public:
    Lines() { sim::setLogEcho(false); }
    ~Lines() { sim::setLogEcho(true); }
    bool has(const std::string& line) const { return capture_.contains(line); }
    std::vector<std::string> all() const { return capture_.lines(); }
    void clear() { capture_.clear(); }

  private:
    sim::LogCapture capture_;
};

}  // namespace measurement_test
