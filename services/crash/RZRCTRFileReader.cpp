/*
 * Turns crash record files into parsed JSON sections and converts text to and from hex. A record
 * is read whole through one size-limited read confined to the folder two levels above it. Its
 * bytes are then split into lines and each line is parsed on its own, so a damaged line costs only
 * itself.
 */
#include "services/crash/RZRCTRFileReader.h"

#include <cerrno>
#include <filesystem>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JSON.h"
#include "services/crash/RZRCTRHex.h"
#include "services/crash/RZRCTRRecordText.h"
#include "services/crash/RZRCTRSDKLog.h"
#include "services/transport/ZDTCORFlatFileStorage.h"

namespace {

// The folder of the report folders: nothing below it is reached through a link.
std::filesystem::path reportsOf(const std::string& path) {
    // For "/r/active/s1/signal.ctrrecord" the two steps up give "/r/active".
    return std::filesystem::path(path).parent_path().parent_path();
}

}  // namespace

std::optional<Data> RZRCTRReadReportFile(const std::string& path, std::uint64_t limit, int* error) {
    return sim::FileSystem::readFile(path, {limit, reportsOf(path)}, error);
}

std::uint64_t RZRCTRReportSizeLimit() {
    return ZDTCORFlatFileStorage::kSizeLimitBytes;
}

std::optional<Array> RZRCTRFileReadSections(const char* path, bool removeOnFailure,
                                            const RZRCTRFileLineMap& map) {
    if (!path) {
        RZRCTRSDKLogError("Error: input path is invalid");
        return std::nullopt;
    }
    int errorNumber = 0;
    auto data = RZRCTRReadReportFile(path, RZRCTRReportSizeLimit(), &errorNumber);
    if (!data) {
        // EFBIG means the read was refused for size: such a file stays on disk even when the
        // caller asked for removal.
        if (removeOnFailure && errorNumber != EFBIG) {
            sim::FileSystem::removeFile(path, reportsOf(path));
        }
        RZRCTRSDKLogWarn("Unable to read file %s", path);
        return std::nullopt;
    }
    Array sections;
    // The view borrows the bytes of `data`, which must stay alive and unchanged until the loop is
    // done.
    const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    RZRCTRRecordForEachLine(bytes, [&](std::string_view line) {
        auto object = NSJSONSerialization::JSONObjectWithData(Data(line.begin(), line.end()));
        if (!object) return;
        if (!map) {
            sections.push_back(std::move(*object));
        } else if (auto mapped = map(*object)) {
            sections.push_back(std::move(*mapped));
        }
    });
    return sections;
}

std::optional<std::string> RZRCTRFileHexEncodeString(const char* text) {
    if (!text) return std::nullopt;
    const std::string source(text);
    // One byte more than the digits, because RZRCTRSafeHexToString also writes a NUL; the resize
    // drops it again. "ab" needs 5 bytes and ends as "6162".
    std::string hex(2 * source.size() + 1, '\0');
    RZRCTRSafeHexToString(reinterpret_cast<const std::uint8_t*>(source.data()), source.size(),
                          hex.data());
    hex.resize(2 * source.size());
    return hex;
}

std::optional<std::string> RZRCTRFileHexDecodeString(const char* text) {
    return RZRCTRRecordHexDecode(text);
}

std::optional<std::string> RZRCTRNSDataToNSString(const Data& data) {
    // Empty data uses a 1-byte buffer and gives an empty string, not nullopt.
    std::string hex(2 * data.size() + 1, '\0');
    RZRCTRSafeHexToString(data.data(), data.size(), hex.data());
    hex.resize(2 * data.size());
    return hex;
}
