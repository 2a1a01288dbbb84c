/*
 * Opens a program file or debug-symbol bundle and turns its raw Mach-O data into objects that can
 * be asked for UUIDs, architectures, libraries and versions. A binary maps the file first, then
 * wraps every slice the readers report. Each slice walks its load commands once, in its
 * constructor, and later answers come from what it stored then. A debug-symbol bundle locates one
 * DWARF file, opens it as such a binary and forwards path and UUID questions to it.
 */
#include "services/crash/RZRCTRMachOBinary.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/bundle/NSBundle.h"
#include "services/crash/RZRCTRByteUtilities.h"

std::shared_ptr<RZRCTRMachOSlice> RZRCTRMachOSlice::runningSlice() {
    return std::make_shared<RZRCTRMachOSlice>(RZRCTRMachOSliceGetCurrent());
}

// The enumeration gets a pointer to the member copy, not to the parameter, because it writes the
// CPU type, subtype and byte order back and architectureName() depends on them. UUID and library
// names are copied into strings, so they stay valid after the file is unmapped.
RZRCTRMachOSlice::RZRCTRMachOSlice(RZRCTRMachOSliceInfo slice) : slice_(slice) {
    RZRCTRMachOSliceEnumerateLoadCommands(&slice_, [this](const RZRCTRMachOLoadCommand& command) {
        switch (command.type) {
            case kRZRCTRMachOLoadCommandUUID:
                // A command too short for a UUID gives null and leaves uuid_ as it was. If several
                // are present, the last readable one wins.
                if (const std::uint8_t* bytes = RZRCTRMachOGetUUID(command)) {
                    // 16 bytes become 32 hex characters, plus one for the NUL.
                    char text[33];
                    RZRCTRMachONormalizeUUID(bytes, text);
                    uuid_ = text;
                }
                break;
            case kRZRCTRMachOLoadCommandLoadDylib:
                if (const char* path = RZRCTRMachOGetDylibPath(command))
                    linkedDylibs_.emplace_back(path);
                break;
            case kRZRCTRMachOLoadCommandVersionMinMacOSX:
            case kRZRCTRMachOLoadCommandVersionMinIPhoneOS:
            case kRZRCTRMachOLoadCommandVersionMinTVOS:
            case kRZRCTRMachOLoadCommandVersionMinWatchOS:
                // Both versions come from the same command, so they are replaced together if
                // another version command follows.
                minimumOSVersion_ = RZRCTRMachOGetMinimumOSVersion(command);
                linkedSDKVersion_ = RZRCTRMachOGetLinkedSDKVersion(command);
                break;
            default:
                break;
        }
    });
}

std::string RZRCTRMachOSlice::architectureName() const {
    return RZRCTRMachOSliceGetArchitectureName(slice_);
}

std::shared_ptr<RZRCTRMachOBinary> RZRCTRMachOBinary::MachOBinaryWithPath(const std::string& path) {
    // The constructor is private, which make_shared cannot reach, hence the plain new.
    std::shared_ptr<RZRCTRMachOBinary> binary(new RZRCTRMachOBinary());
    binary->path_ = path;
    // Returning here still runs the destructor, so RZRCTRMachOFileDestroy must accept a file that
    // failed to open.
    if (!RZRCTRMachOFileInitWithPath(&binary->file_, path.c_str())) return nullptr;
    RZRCTRMachOFileEnumerateSlices(&binary->file_, [&](RZRCTRMachOSliceInfo slice) {
        binary->slices_.push_back(std::make_shared<RZRCTRMachOSlice>(slice));
    });
    return binary;
}

// Slices handed out as shared pointers can outlive this call. Their copied strings remain usable,
// but their startAddress must no longer be read.
RZRCTRMachOBinary::~RZRCTRMachOBinary() {
    RZRCTRMachOFileDestroy(&file_);
}

const std::string& RZRCTRMachOBinary::instanceIdentifier() {
    if (!instanceIdentifier_) {
        // Sorting a copy leaves slices_ in file order for the other methods. Slices named x86_64
        // and arm64 in the file are hashed as arm64, then x86_64, so the identifier does not
        // depend on their order in the file.
        std::vector<std::shared_ptr<RZRCTRMachOSlice>> sorted = slices_;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a->architectureName() < b->architectureName();
        });
        std::string joined;
        for (const auto& slice : sorted) joined += slice->uuid();
        instanceIdentifier_ = hashNSString(joined);
    }
    return *instanceIdentifier_;
}

void RZRCTRMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
    for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

std::shared_ptr<RZRCTRMachOSlice> RZRCTRMachOBinary::sliceForArchitecture(
    const std::string& name) const {
    for (const auto& slice : slices_)
        if (slice->architectureName() == name) return slice;
    return nullptr;
}

std::string RZRCTRMachOBinary::hashNSString(const std::string& text) {
    // If the digest helper gives no value the fallback is returned, and instanceIdentifier() would
    // keep it, since it computes only once.
    return RZRCTRGenerateSHA1HexString(text.data(), static_cast<std::uint32_t>(text.size()))
        .value_or("");
}

std::shared_ptr<RZRCTRdSYM> RZRCTRdSYM::dSYMWithURL(const std::string& path) {
    namespace fs = std::filesystem;
    // With an error code, a failed exists or is_directory check reads as false instead of
    // throwing.
    std::error_code error;
    if (!fs::exists(path, error)) return nullptr;
    auto bundle = NSBundle::bundleWithPath(path);
    if (!bundle) return nullptr;
    const fs::path dwarf = fs::path(path) / "Contents" / "Resources" / "DWARF";
    if (!fs::is_directory(dwarf, error)) return nullptr;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dwarf, error)) entries.push_back(entry.path());
    if (entries.empty()) return nullptr;
    // Directory iteration has no defined order, so sorting makes the chosen file the same on each
    // run.
    std::sort(entries.begin(), entries.end());
    auto binary = RZRCTRMachOBinary::MachOBinaryWithPath(entries.front().string());
    if (!binary) return nullptr;
    // Built only once both parts exist, because the accessors dereference bundle_ and binary_
    // without a check.
    auto dsym = std::make_shared<RZRCTRdSYM>();
    dsym->bundle_ = std::move(bundle);
    dsym->binary_ = std::move(binary);
    return dsym;
}

std::string RZRCTRdSYM::bundleIdentifier() const {
    static const std::string kPrefix = "com.apple.xcode.dsym.";
    std::string identifier = bundle_->bundleIdentifier();
    // Only a leading prefix is removed: com.apple.xcode.dsym.com.example.app becomes
    // com.example.app. A shorter identifier compares unequal and stays whole.
    if (identifier.compare(0, kPrefix.size(), kPrefix) == 0) identifier.erase(0, kPrefix.size());
    return identifier;
}

namespace {
std::string bundleInfoString(const NSBundle& bundle, const char* key) {
    const Value* value = bundle.objectForInfoDictionaryKey(key);
    // A missing key and a value that is not a string end in the same fallback, so callers cannot
    // tell them apart.
    return value != nullptr ? value->asString().value_or("") : "";
}
}  // namespace

std::string RZRCTRdSYM::bundleVersion() const {
    return bundleInfoString(*bundle_, "CFBundleVersion");
}
std::string RZRCTRdSYM::shortBundleVersion() const {
    return bundleInfoString(*bundle_, "CFBundleShortVersionString");
}
// Gives the same string as executablePath(): the DWARF file inside the bundle, not the bundle's
// own path.
const std::string& RZRCTRdSYM::executableURL() const {
    return binary_->URL();
}
const std::string& RZRCTRdSYM::executablePath() const {
    return binary_->path();
}
void RZRCTRdSYM::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
    binary_->enumerateUUIDs(block);
}

std::shared_ptr<RZRCTRCodeMapping> RZRCTRCodeMapping::mappingWithURL(const std::string& url) {
    return std::make_shared<RZRCTRCodeMapping>(url);
}
