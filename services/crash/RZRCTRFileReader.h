#pragma once
// Reading crash record files back, and the hex text helpers of the record
// format. Ordinary threads only.

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "services/crash/RZRCTRRecordText.h"

#include <cstdint>

// A file of a report folder, read the one safe way (see sim::FileSystem):
// no link followed from the folder that holds the report folders (a linked
// report folder leads outside the store), no FIFO, nothing over `limit`
// bytes. nullopt with *error set to the errno; the file is left as it is.
std::optional<Data> RZRCTRReadReportFile(const std::string& path, std::uint64_t limit,
                                         int* error = nullptr);
// What one report may hold in all: it travels as one transport event.
std::uint64_t RZRCTRReportSizeLimit();

// Maps one parsed line; nullopt drops it.
using RZRCTRFileLineMap = std::function<std::optional<Value>(const Value& line)>;

// The objects of the file's lines, in file order. Lines that are not JSON
// (the empty last line included) or not UTF-8 are skipped. nullopt when the
// path is null or the file cannot be read; the file is then deleted when
// `removeOnFailure`, unless it was refused for its size (it is kept).
std::optional<Array> RZRCTRFileReadSections(const char* path, bool removeOnFailure,
                                            const RZRCTRFileLineMap& map = nullptr);

// Two lowercase hex digits per byte.
std::optional<std::string> RZRCTRFileHexEncodeString(const char* text);
// Pairs of hex digits back into bytes, up to the first pair that is not hex;
// nullopt when the bytes are not UTF-8.
std::optional<std::string> RZRCTRFileHexDecodeString(const char* text);
std::optional<std::string> RZRCTRNSDataToNSString(const Data& data);
