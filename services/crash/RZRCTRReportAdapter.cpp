/*
 * Turns a report folder into one encoded message while the adapter is being constructed. The
 * metadata record is merged into a single dictionary and split into typed sections, then the
 * record files are listed, read against one shared size budget and handed to nanopb with the
 * identity fields. A listing, read or encoding that fails leaves bytes_ without a value, and the
 * public queries look only at that result. The metadata must be loaded before encoding, since the
 * message takes its versions and platform from it.
 */
#include "services/crash/RZRCTRReportAdapter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "RZRCTRReport.pb.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NanopbFields.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRUtilities.h"

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

using ReportFiles = std::vector<std::pair<std::string, Data>>;

// nanopb calls this for the repeated file field. Because the field sits inside a submessage, it
// runs once to measure the size and again to write, so it must produce the same output each time
// and change nothing in the list.
bool encodeFiles(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    for (const auto& [name, contents] : *static_cast<const ReportFiles*>(*arg)) {
        rzrctr_ReportFile file = rzrctr_ReportFile_init_zero;
        file.filename = nanopb::bytesField(name);
        file.contents = nanopb::bytesField(contents);
        // Every element of a repeated submessage carries its own tag, so the tag is written inside
        // the loop. Returning false makes the whole encoding fail.
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, rzrctr_ReportFile_fields, &file))
            return false;
    }
    return true;
}

// A metadata value as text: strings as they are, numbers in decimal; null
// is logged; anything else is sent empty.
std::string encodableText(const Value& value) {
    if (auto text = value.asString()) return *text;
    if (auto integer = value.asInt(); integer && value.isInteger()) return std::to_string(*integer);
    // Reached by integers for which asInt gives no value, so that they are still written as whole
    // digits and not through the floating-point branch.
    if (auto integer = value.asUInt(); integer && value.isInteger())
        return std::to_string(*integer);
    if (value.type() == Value::Type::Double) {
        std::ostringstream out;
        // The stream's default precision is six significant digits, so 1234567.5 becomes
        // "1.23457e+06".
        out << *value.asDouble();
        return out.str();
    }
    return {};
}

// RZRCTREncodeString: a JSON null is logged and counts as absent; absent
// becomes the empty string.
std::string RZRCTREncodeString(const std::optional<Value>& value) {
    if (value && value->isNull()) {
        RZRCTRErrorLog(
            "Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at "
            "RZRCTREncodeString to debug.");
        return {};
    }
    return value ? encodableText(*value) : std::string();
}

}  // namespace

RZRCTRReportAdapter::RZRCTRReportAdapter(
    std::string folderPath, std::string zeveraAppID,
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel)
    : folderPath_(std::move(folderPath)),
      zeveraAppID_(std::move(zeveraAppID)),
      installIDModel_(std::move(installIDModel)) {
    // encodedReport reads identity_, host_ and application_, so with the order reversed the
    // message would carry empty versions and an unknown platform.
    loadMetaDataFile();
    bytes_ = encodedReport();
}

RZRCTRReportAdapter::~RZRCTRReportAdapter() = default;

std::vector<Value> RZRCTRReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
    std::vector<Value> values;
    int errorNumber = 0;
    auto data = RZRCTRReadReportFile(path, RZRCTRReportSizeLimit(), &errorNumber);
    // An unreadable file looks the same as an empty one here. For the metadata record this means
    // that the sections have no values.
    if (!data) return values;
    const std::string text(data->begin(), data->end());
    std::size_t start = 0;
    int position = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        const auto piece = text.substr(start, end == std::string::npos ? end : end - start);
        // Empty pieces are counted too. In "a\r\nb" the gap between the two line-end characters is
        // piece 2, so "b" is reported as 3.
        ++position;
        if (!piece.empty()) {
            NSError error;
            auto value =
                NSJSONSerialization::JSONObjectWithData(Data(piece.begin(), piece.end()), &error);
            if (value) {
                values.push_back(std::move(*value));
            } else {
                RZRCTRErrorLog("Failed to read JSON from file (%@) line (%d) with error: %@", path,
                               position, error);
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return values;
}

Dictionary RZRCTRReportAdapter::combinedDictionariesFromFilePath(const std::string& path) {
    Dictionary combined;
    for (const auto& line : dictionariesFromEachLineOfFile(path)) {
        const Dictionary* object = line.asDictionary();
        if (object == nullptr) continue;
        // Keys merge at the top level only: {"a":1} followed by {"a":2,"b":3} gives a = 2 and b =
        // 3, while a nested dictionary is replaced as a whole.
        for (const auto& [key, value] : *object) combined.set(key, value);
    }
    return combined;
}

int RZRCTRReportAdapter::protoPlatformFromString(const std::string& platform) {
    // The whole name has to match, so "iOS" is recognised but "macos" gives the unknown platform.
    const auto name = lowercased(platform);
    if (name == "ios") return rzrctr_ReportPlatform_REPORT_PLATFORM_IOS;
    if (name == "tvos") return rzrctr_ReportPlatform_REPORT_PLATFORM_TVOS;
    if (name == "mac") return rzrctr_ReportPlatform_REPORT_PLATFORM_MAC;
    return rzrctr_ReportPlatform_REPORT_PLATFORM_UNKNOWN;
}

void RZRCTRReportAdapter::loadMetaDataFile() {
    const auto metadata =
        combinedDictionariesFromFilePath((fs::path(folderPath_) / "metadata.ctrrecord").string());
    identity_ = RZRCTRRecordIdentity(metadata["identity"]);
    host_ = RZRCTRRecordHost(metadata["host"]);
    application_ = RZRCTRRecordApplication(metadata["application"]);
}

std::optional<std::vector<std::string>> RZRCTRReportAdapter::ctrRecordFilePaths() const {
    std::vector<std::string> paths;
    int errorNumber = 0;
    const auto entries = sim::FileSystem::listDirectory(
        folderPath_, fs::path(folderPath_).parent_path(), &errorNumber);
    if (!entries) {
        RZRCTRErrorLog("Failed to find .ctrrecords from %@ with error: %@", folderPath_,
                       std::string(std::strerror(errorNumber)));
        // A folder that is gone holds no records; one that cannot be listed
        // (a link out of the store) is not sent without them.
        if (errorNumber == ENOENT) return paths;
        return std::nullopt;
    }
    for (const auto& entry : *entries) {
        // Whatever carries a record's name is listed, so that one that is
        // not a file keeps the report from being sent without it.
        const auto extension = lowercased(fs::path(entry.name).extension().string());
        if (extension == ".ctrrecord" || extension == ".symbolicated") {
            paths.push_back((fs::path(folderPath_) / entry.name).string());
        }
    }
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        // Names that differ only in case fall back to a byte comparison, which puts "A.ctrrecord"
        // before "a.ctrrecord". The order therefore does not depend on how the folder was listed.
        const auto left = lowercased(a);
        const auto right = lowercased(b);
        return left != right ? left < right : a < b;
    });
    return paths;
}

std::optional<Data> RZRCTRReportAdapter::encodedReport() const {
    const auto paths = ctrRecordFilePaths();
    if (!paths) return std::nullopt;
    ReportFiles files;
    // The whole report goes into one event: together its files must fit the
    // transport's store.
    std::uint64_t budget = RZRCTRReportSizeLimit();
    for (const auto& path : *paths) {
        int errorNumber = 0;
        auto contents = RZRCTRReadReportFile(path, budget, &errorNumber);
        if (!contents) {
            // Sent without the file, the report would be deleted as delivered.
            RZRCTRErrorLog("Failed to read from %@ with error: %@", path,
                           std::string(std::strerror(errorNumber)));
            return std::nullopt;
        }
        // With a limit of 100, a first file of 60 bytes leaves 40 for the next. The value is
        // unsigned, so this relies on the reader returning no more than the budget it was given.
        budget -= contents->size();
        files.emplace_back(fs::path(path).filename().string(), std::move(*contents));
    }
    const std::string sdkVersion = RZRCTREncodeString(identity_.build_version);
    const std::string zeveraAppID = RZRCTREncodeString(Value(zeveraAppID_));
    // Without an identifier model the value is absent rather than null, so the field is sent empty
    // and nothing is logged.
    const std::string installationID = RZRCTREncodeString(
        installIDModel_ ? std::optional<Value>(Value(installIDModel_->installID())) : std::nullopt);
    const std::string buildVersion = RZRCTREncodeString(application_.build_version);
    const std::string displayVersion = RZRCTREncodeString(application_.display_version);
    // A platform that is missing or not a string ends up as "", which maps to the unknown
    // platform.
    const auto platform = host_.platform ? host_.platform->asString() : std::nullopt;

    rzrctr_ReportMessage report = rzrctr_ReportMessage_init_zero;
    report.sdk_version = nanopb::bytesField(sdkVersion);
    report.zevera_app_id = nanopb::bytesField(zeveraAppID);
    report.platform =
        static_cast<rzrctr_ReportPlatform>(protoPlatformFromString(platform.value_or("")));
    report.installation_id = nanopb::bytesField(installationID);
    report.build_version = nanopb::bytesField(buildVersion);
    report.display_version = nanopb::bytesField(displayVersion);
    // nanopb skips a submessage whose has_ flag is false, so a folder without record files still
    // encodes, just with no payload.
    report.has_files_payload = !files.empty();
    report.files_payload.files.funcs.encode = encodeFiles;
    // Only the address is stored, so the list must stay alive and unchanged until encodeMessage
    // returns.
    report.files_payload.files.arg = &files;

    std::string error;
    auto bytes = nanopb::encodeMessage(rzrctr_ReportMessage_fields, &report, error);
    if (!bytes) RZRCTRErrorLog("Error in nanopb encoding %s", error.c_str());
    return bytes;
}

Data RZRCTRReportAdapter::transportBytes() const {
    return bytes_.value_or(Data{});
}
