/*
 * Collects facts about the machine and the system from uname, sysctl, /proc/cpuinfo and the
 * process info, and writes them as the host section. RZRCTRHostInitialize puts the page size and
 * the documents path into a context ahead of time, so that crash-time code can use them without
 * allocating. RZRCTRHostRecord gathers its values first and then writes them as one hash; a model,
 * build, machine or CPU name that cannot be read is written as null or "(failed)" and the section
 * stays complete.
 */
#include "services/crash/RZRCTRHost.h"

#include <sys/utsname.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/system/Sysctl.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRSDKLog.h"

namespace {

// Uses the first "model name" line: "model name : Foo 9" leaves " Foo 9" after the colon and "Foo
// 9" once the blanks are erased. Without such a line, as on some architectures, the answer is
// "(failed)".
std::string cpuBrand() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) break;
        auto brand = line.substr(colon + 1);
        brand.erase(0, brand.find_first_not_of(" \t"));
        return brand;
    }
    return "(failed)";
}

}  // namespace

RZRCTROSVersion RZRCTRHostGetOSVersion() {
    const auto version = NSProcessInfo::processInfo()->operatingSystemVersion();
    return {version.majorVersion, version.minorVersion, version.patchVersion};
}

std::string RZRCTRHostOSDisplayVersion() {
    const auto version = RZRCTRHostGetOSVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

std::optional<std::string> RZRCTRHostOSBuildVersion() {
    struct utsname names;
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.release);
}

std::optional<std::string> RZRCTRHostModelInfo() {
    return RZRCTRHostSysctlString("hw.model");
}

std::optional<std::string> RZRCTRHostSysctlString(const char* name) {
    if (!name) return std::nullopt;
    char buffer[128] = {};
    std::size_t size = sizeof(buffer);
    if (sysctlbyname(name, buffer, &size, nullptr, 0) != 0) return std::nullopt;
    // The scan for the NUL stops at the size the call reported, so a value that fills the buffer
    // without one is not read past its end.
    return std::string(buffer, strnlen(buffer, size));
}

std::string RZRCTRHostDocumentDirectory() {
    return sim::lumbrelHome() + "/Documents";
}

void RZRCTRHostInitialize(RZRCTRHostContext* context) {
    if (!context) return;
    context->pageSize = RZRCTRHostGetPageSize();
    // The context keeps a bare pointer, so the path is duplicated: this string ends with the
    // function.
    const auto documents = RZRCTRHostDocumentDirectory();
    context->documentDirectoryPath =
        documents.empty() ? nullptr : RZRCTRDupString(documents.c_str());
}

bool RZRCTRHostRecord(RZRCTRFile* file) {
    struct utsname names;
    // `names` is filled only on success, so `named` guards its use below.
    const bool named = ::uname(&names) == 0;
    const auto model = RZRCTRHostModelInfo();
    const auto build = RZRCTRHostOSBuildVersion();
    const auto display = RZRCTRHostOSDisplayVersion();
    const auto platform = RZRCTRApplicationGetPlatform();
    const auto reruzeraPlatform = RZRCTRApplicationGetReruzeraPlatform();
    const auto cpu = cpuBrand();

    RZRCTRFileOpenSection(file, "host");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteStringEntry(file, "model", model ? model->c_str() : nullptr);
    RZRCTRFileWriteStringEntry(file, "machine", named ? names.machine : "(failed)");
    RZRCTRFileWriteStringEntry(file, "cpu", cpu.c_str());
    RZRCTRFileWriteStringEntry(file, "os_build_version", build ? build->c_str() : nullptr);
    RZRCTRFileWriteStringEntry(file, "os_display_version", display.c_str());
    RZRCTRFileWriteStringEntry(file, "platform", platform.c_str());
    RZRCTRFileWriteStringEntry(file, "reruzera_platform", reruzeraPlatform.c_str());
    RZRCTRFileWriteStringEntry(file, "locale", uloc_getDefault());
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
    return true;
}
