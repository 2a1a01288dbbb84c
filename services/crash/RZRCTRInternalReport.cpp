/*
 * Answers questions about one report directory from the names of its files and the contents of its
 * records. The metadata getters go through metadataValue, which loads the metadata record on first
 * use and keeps it for the life of the object. Crash records are read afresh on each call through
 * readCrashFileAtPath, which accepts only files that hold a single crash. isCrash and hasAnyEvents
 * look only at whether files exist, so an empty or damaged file counts too.
 */
#include "services/crash/RZRCTRInternalReport.h"

#include <filesystem>

#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRUtilities.h"

namespace {

bool exists(const std::string& path) {
    // With the error_code overload nothing is thrown for a failed lookup: a path that cannot be
    // examined counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

RZRCTRInternalReport::RZRCTRInternalReport(std::string path, std::string identifier)
    : path_(std::move(path)), identifier_(std::move(identifier)) {}

std::shared_ptr<RZRCTRInternalReport> RZRCTRInternalReport::reportWithPath(
    const std::string& path) {
    // Built with an empty identifier first, because metadataValue needs an object to read through.
    // The metadata it loads stays with the returned report, so later getters do not read the file
    // again.
    auto report = std::make_shared<RZRCTRInternalReport>(path, "");
    const auto identifier = report->metadataValue(0, "identity", "session_id").asString();
    if (!identifier) {
        RZRCTRErrorLog("Unable to read identifier at path %@", path);
        return nullptr;
    }
    report->identifier_ = *identifier;
    return report;
}

std::shared_ptr<RZRCTRInternalReport> RZRCTRInternalReport::reportWithPath(
    const std::string& path, const std::string& identifier) {
    if (path.empty() || identifier.empty()) return nullptr;
    // Takes the caller's identifier as given and reads nothing from disk.
    return std::make_shared<RZRCTRInternalReport>(path, identifier);
}

std::string RZRCTRInternalReport::directoryName() const {
    // "/r/active/s1" gives "s1", but a trailing slash would give an empty name.
    return std::filesystem::path(path_).filename().string();
}

std::string RZRCTRInternalReport::pathForContentFile(const std::string& name) const {
    // `name` must be relative: joining an absolute path would replace the directory.
    return (std::filesystem::path(path_) / name).string();
}

std::string RZRCTRInternalReport::metadataPath() const {
    return pathForContentFile("metadata.ctrrecord");
}

std::string RZRCTRInternalReport::binaryImagePath() const {
    return pathForContentFile("binary_images.ctrrecord");
}

std::optional<Array> RZRCTRInternalReport::readRZRCTRFileAtPath(const std::string& path) {
    // Passing false keeps the file on disk whatever the read failure.
    auto sections = RZRCTRFileReadSections(path.c_str(), false);
    // An empty list becomes nullopt, so callers that get a value may use element 0 without a
    // check.
    if (!sections || sections->empty()) return std::nullopt;
    return sections;
}

std::optional<Array> RZRCTRInternalReport::readCrashFileAtPath(const std::string& path) {
    auto sections = readRZRCTRFileAtPath(path);
    if (!sections) return std::nullopt;
    const auto nameOf = [](const Value& section) -> std::string {
        const Dictionary* entries = section.asDictionary();
        // A section is an object with a single key, its name. Any other value counts as nameless,
        // so if the first section is nameless, a second nameless one is a repeat of the head.
        return entries != nullptr && entries->size() == 1 ? entries->begin()->first : "";
    };
    const std::string head = nameOf((*sections)[0]);
    int heads = 0;
    int threads = 0;
    for (const Value& section : *sections) {
        const std::string name = nameOf(section);
        // The sections signal, threads, storage count one head and one threads, and pass. The
        // sections signal, threads, signal, threads count two of each, and the file is refused.
        heads += name == head ? 1 : 0;
        threads += name == "threads" ? 1 : 0;
    }
    if (heads > 1 || threads > 1) {
        RZRCTRErrorLog("Refusing %@: it holds more than one crash", path);
        return std::nullopt;
    }
    return sections;
}

const Array& RZRCTRInternalReport::metadataSections() const {
    // A failed read is kept as an empty array and not tried again by this object. setPath leaves
    // the kept sections in place.
    if (!metadataSections_)
        metadataSections_ = readRZRCTRFileAtPath(metadataPath()).value_or(Array{});
    return *metadataSections_;
}

const Value& RZRCTRInternalReport::metadataValue(std::size_t index, const char* section,
                                                 const char* key) const {
    const auto& sections = metadataSections();
    // Positions count only the lines that parsed: if the host line of a three-line record is
    // skipped, index 2 is gone and the application values come back null.
    if (index >= sections.size()) return Value::null();
    return sections[index][section][key];
}

std::optional<std::string> RZRCTRInternalReport::orgID() const {
    return metadataValue(0, "identity", "org_id").asString();
}

Date RZRCTRInternalReport::dateCreated() const {
    const auto seconds = metadataValue(0, "identity", "started_at").asUInt();
    return Date::fromUnix(static_cast<double>(seconds.value_or(0)));
}

std::optional<std::string> RZRCTRInternalReport::OSVersion() const {
    return metadataValue(1, "host", "os_display_version").asString();
}

std::optional<std::string> RZRCTRInternalReport::OSBuildVersion() const {
    return metadataValue(1, "host", "os_build_version").asString();
}

std::optional<std::string> RZRCTRInternalReport::bundleVersion() const {
    return metadataValue(2, "application", "build_version").asString();
}

std::optional<std::string> RZRCTRInternalReport::bundleShortVersionString() const {
    return metadataValue(2, "application", "display_version").asString();
}

const std::vector<std::string>& RZRCTRInternalReport::crashFileNames() {
    static const std::vector<std::string> names{"exception.ctrrecord", "mach_exception.ctrrecord",
                                                "signal.ctrrecord", "metric_kit_fatal.ctrrecord"};
    return names;
}

// Contains each name of crashFileNames, so a report with a crash file also has events. A new crash
// file name has to go into both lists to keep this true.
const std::vector<std::string>& RZRCTRInternalReport::eventFileNames() {
    static const std::vector<std::string> names{"exception.ctrrecord",
                                                "signal.ctrrecord",
                                                "custom_exception_a.ctrrecord",
                                                "custom_exception_b.ctrrecord",
                                                "metric_kit_fatal.ctrrecord",
                                                "metric_kit_nonfatal.ctrrecord",
                                                "mach_exception.ctrrecord",
                                                "errors_a.ctrrecord",
                                                "errors_b.ctrrecord"};
    return names;
}

bool RZRCTRInternalReport::checkExistenceOfAtLeastOneFileInArray(
    const std::vector<std::string>& names) const {
    for (const auto& name : names) {
        if (exists(pathForContentFile(name))) return true;
    }
    return false;
}

bool RZRCTRInternalReport::isCrash() const {
    return checkExistenceOfAtLeastOneFileInArray(crashFileNames());
}

bool RZRCTRInternalReport::hasAnyEvents() const {
    return checkExistenceOfAtLeastOneFileInArray(eventFileNames());
}

void RZRCTRInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string& path)>& block) const {
    for (const auto& name : crashFileNames()) block(pathForContentFile(name));
}

std::optional<std::uint64_t> RZRCTRInternalReport::timeFromCrashContentFile(
    const std::string& name, const std::string& sectionName) const {
    auto sections = readCrashFileAtPath(pathForContentFile(name));
    if (!sections) return std::nullopt;
    // Element 0 exists because an empty record was already turned into nullopt. The time is looked
    // up in the first section only.
    return (*sections)[0][sectionName]["time"].asUInt();
}

std::optional<Date> RZRCTRInternalReport::crashedOnDate() const {
    // A report with only exception.ctrrecord passes this check but gets no date, since just the
    // two files below are asked.
    if (!isCrash()) return std::nullopt;
    auto time = timeFromCrashContentFile("mach_exception.ctrrecord", "mach_exception");
    // Also reached when the Mach exception file exists but has no time or was refused for holding
    // more than one crash.
    if (!time) time = timeFromCrashContentFile("signal.ctrrecord", "signal");
    if (!time) return std::nullopt;
    return Date::fromUnix(static_cast<double>(*time));
}
