/*
 * Turns the bytes of one protobuf report message into a plain ReceivedCrashReport through nanopb
 * callbacks. decodeCrashReport points each string field's reader at a member of the report and the
 * files field at decodeFile, so a single pb_decode pass fills the result. When that pass fails,
 * whatever was gathered so far is dropped.
 */
#include "platform/backend/CrashReports.h"

#include <cstdint>
#include <cstring>

#include "RZRCTRReport.pb.h"
#include "platform/foundation/NanopbFields.h"

namespace sim {

namespace {

// Nanopb calls this for each files entry, with the stream limited to that entry and arg holding
// the report's vector. The pair is added before decoding because the readers write straight into
// it; returning false fails the whole report, so a half-read pair is not handed out.
bool decodeFile(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto& files = *static_cast<std::vector<std::pair<std::string, std::string>>*>(*arg);
    auto& [name, contents] = files.emplace_back();
    rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
    file.filename = nanopb::readBytesField(name);
    file.contents = nanopb::readBytesField(contents);
    return pb_decode(stream, rzrctr_ReportFile_fields, &file);
}

}  // namespace

std::optional<std::string> ReceivedCrashReport::file(const std::string& name) const {
    for (const auto& [fileName, contents] : files) {
        // When a name was sent twice, the first one wins.
        if (fileName == name) return contents;
    }
    return std::nullopt;
}

std::optional<ReceivedCrashReport> decodeCrashReport(const std::string& payload) {
    ReceivedCrashReport report;
    rzrctr_ReportMessage m = rzrctr_ReportMessage_init_zero;
    m.sdk_version = nanopb::readBytesField(report.sdkVersion);
    m.zevera_app_id = nanopb::readBytesField(report.zeveraAppID);
    m.installation_id = nanopb::readBytesField(report.installationID);
    m.build_version = nanopb::readBytesField(report.buildVersion);
    m.display_version = nanopb::readBytesField(report.displayVersion);
    m.files_payload.files.funcs.decode = decodeFile;
    m.files_payload.files.arg = &report.files;
    pb_istream_t stream =
        pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(payload.data()), payload.size());
    if (!pb_decode(&stream, rzrctr_ReportMessage_fields, &m)) return std::nullopt;
    // An unknown platform number is kept as it came: read as the enum type
    // it would be a value outside the enum.
    static_assert(sizeof(m.platform) == sizeof(std::int32_t));
    std::int32_t platform = 0;
    std::memcpy(&platform, &m.platform, sizeof platform);
    report.platform = platform;
    return report;
}

}  // namespace sim
