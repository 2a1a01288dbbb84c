/*
 * Finds the page size by asking sysconf and forcing the answer into a fixed range, so callers get
 * a usable, nonzero size even when the system reports none.
 */
#include "services/crash/RZRCTRHostPageSize.h"

#include <unistd.h>

#include <cerrno>

#include "platform/system/Sysctl.h"
#include "services/crash/RZRCTRSDKLog.h"

namespace {

constexpr std::uint32_t kMinimumPageSize = 4096;
constexpr std::uint32_t kMaximumPageSize = 16384;

}  // namespace

std::uint32_t RZRCTRHostClampPageSize(long reported) {
    // 1024 becomes 4096, 65536 becomes 16384, and 0 or -1 becomes 16384. The comparisons are made
    // on the long, before the cast could cut a large value short.
    if (reported <= 0) return kMaximumPageSize;
    if (reported < static_cast<long>(kMinimumPageSize)) return kMinimumPageSize;
    if (reported > static_cast<long>(kMaximumPageSize)) return kMaximumPageSize;
    return static_cast<std::uint32_t>(reported);
}

std::uint32_t RZRCTRHostGetPageSize() {
    if (RZRCTRHostIsRosettaTranslated()) {
        RZRCTRSDKLogInfo("Running under Rosetta 2 emulation. Using the arm64 page size.");
    }
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) {
        RZRCTRSDKLogError("sysconf failed while trying to get the page size");
        return kMaximumPageSize;
    }
    return RZRCTRHostClampPageSize(size);
}

bool RZRCTRHostIsRosettaTranslated() {
    std::int32_t translated = 0;
    std::size_t size = sizeof(translated);
    if (sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) != 0) {
        // ENOENT means that the system has no such name, the plain answer where translation does
        // not exist, so it is not logged as an error.
        if (errno != ENOENT) {
            RZRCTRSDKLogError(
                "sysctlbyname failed while trying to get sysctl.proc_translated for Rosetta 2 "
                "translation");
        }
        return false;
    }
    return translated == 1;
}
