#pragma once
// The names of event files and batch directories: building blocks and
// parsers, with no side effects, so they can be fuzzed on their own.

#include <cstdint>
#include <optional>
#include <string>

#include "services/transport/ZDTCORTargets.h"
#include "services/util/ZVUTimeRules.h"

struct ZDTCOREventFileComponents {
    std::string eventID;
    ZDTCOREventQoS qosTier = 0;
    std::int64_t expiration = 0;  // seconds since 1970
    std::string mappingID;        // still percent-encoded
    ZVUStoredStamp expiry;        // the expiration with its uptime, when named
};
struct ZDTCORBatchDirComponents {
    std::int64_t target = 0;
    std::int64_t batchID = 0;
    double expiration = 0;
    ZVUStoredStamp expiry;
};

// An expiry in a name: whole seconds since 1970, then, when the moment's
// uptime is known, "_" its whole seconds of uptime and "_" the boot in
// hexadecimal, so that the sweep ages it on uptime within that boot (names
// with the seconds alone, as older versions wrote them, are aged by them).
std::string ZDTCORExpiryField(const ZVUStoredStamp& expiry);

// EVENTID-TIER-EXPIRY-MAPPINGID; the mapping ID may hold "-".
std::optional<ZDTCOREventFileComponents> ZDTCORParseEventFileName(const std::string& name);
// TARGET-BATCHID-EXPIRY, exactly three parts.
std::optional<ZDTCORBatchDirComponents> ZDTCORParseBatchDirName(const std::string& name);
// Letters, digits and "-" stay; every other byte becomes %XX.
std::string ZDTCORPercentEncodeMappingID(const std::string& mappingID);
std::string ZDTCORPercentDecode(const std::string& text);
