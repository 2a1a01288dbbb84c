/*
 * Answers sysctlbyname and the loader's image queries for a simulated machine. A name is looked up
 * among the test overrides first, then answered from process information, the clock or Linux, and
 * travels as raw bytes until sysctlbyname applies the size and error rules and copies them out.
 * Image 0 is a Mach-O header built in memory on first request, and again whenever a test sets the
 * crypt id. Overrides, crypt id and headers are shared state under one mutex.
 */
#include "platform/system/Sysctl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/system/SysctlTesting.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Guards overrides(), cryptIdSetting(), headers() and currentHeader. These function-local statics
// are made on first use, so a call during another file's static initialisation finds them ready.
std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Bytes>& overrides() {
    static std::map<std::string, Bytes> o;
    return o;
}
std::optional<std::uint32_t>& cryptIdSetting() {
    static std::optional<std::uint32_t> c;
    return c;
}
// Every header built stays alive, so pointers handed out never dangle.
std::deque<Bytes>& headers() {
    // A deque keeps references to its elements valid across push_back; in a vector, growth would
    // leave currentHeader dangling.
    static std::deque<Bytes> h;
    return h;
}
// The newest element of headers(), or null until the first build.
const Bytes* currentHeader = nullptr;

// The terminating zero is part of the answer and counts in its size: "arm64" takes 6 bytes.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// Copies the value in the host's byte order. The type of the argument sets the size the caller
// sees, which is why answer() casts to a fixed width first.
template <class T>
Bytes scalar(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Linux keeps the boot time in /proc/stat ("btime <seconds>").
std::int64_t linuxBootTimeSeconds() {
    std::ifstream stat("/proc/stat");
    std::string word;
    while (stat >> word) {
        if (word != "btime") continue;
        long long seconds = 0;
        if (stat >> seconds) return seconds;
        break;
    }
    return 0;
}

// The platform's record: 64-bit seconds, 32-bit microseconds, padding. On the
// virtual clock the machine booted a fixed time before the virtual epoch, and
// the boot time moves with every step of the wall clock, as the kernel moves
// it when the clock is set, so uptime (wall clock minus boot time) moves with
// virtual time only. Linux's own boot time moves the same way.
Bytes bootTimeRecord() {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    if (sim::isVirtualClock()) {
        // Wall clock minus elapsed virtual time: at 1000 with 90 elapsed the boot lies at 910.
        // Advancing the clock raises both terms and leaves 910; a step of the wall clock raises
        // only the first.
        const double boot =
            sim::wallClockSeconds() - sim::toSeconds(sim::Clock::now().time_since_epoch());
        // Rounding the whole sum to microseconds before splitting it keeps the fraction from
        // rounding up to a full 1000000.
        const auto total = static_cast<std::int64_t>(std::llround(boot * 1e6));
        seconds = total / 1000000;
        microseconds = static_cast<std::int32_t>(total % 1000000);
        // Integer division truncates towards zero, so a boot before 1970 leaves a negative
        // remainder: -1500000 splits into -1 and -500000, which becomes -2 and 500000.
        if (microseconds < 0) {
            seconds -= 1;
            microseconds += 1000000;
        }
    } else {
        seconds = linuxBootTimeSeconds();
    }
    return sim::bootTimeBytes(seconds, microseconds);
}

// The boot session's name. Linux names each boot; on the virtual clock, whose
// uptime starts anew with the process, the simulated machine boots with it.
Bytes bootSessionRecord() {
    if (!sim::isVirtualClock()) {
        // When the file cannot be read, the simulated name below serves for the real clock too.
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string id;
        if (in >> id && !id.empty()) return text(id);
    }
    // Made once per process, so each later call returns the same name.
    static const std::string simulated = [] {
        std::random_device device;
        std::mt19937_64 bits((static_cast<std::uint64_t>(device()) << 32) ^ device());
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id;
        for (int i = 0; i < 32; ++i) {
            // Dashes before digits 8, 12, 16 and 20 give groups of 8-4-4-4-12, 36 characters in
            // all.
            if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
            id += kHex[bits() & 15];
        }
        return id;
    }();
    return text(simulated);
}

std::optional<Bytes> answer(const std::string& name) {
    {
        // The lock covers only the lookup, and the bytes are returned as a copy, so a later change
        // to the table cannot touch them. An override also wins for a name not listed below, and
        // an empty one is still an answer.
        std::lock_guard lock(stateMutex());
        auto it = overrides().find(name);
        if (it != overrides().end()) return it->second;
    }
    auto info = NSProcessInfo::processInfo();
    if (name == "hw.model") return text(sim::hostModel());
    if (name == "hw.machine") return text("arm64");
    if (name == "hw.ncpu") return scalar(static_cast<std::int32_t>(info->processorCount()));
    if (name == "hw.memsize") return scalar(static_cast<std::int64_t>(info->physicalMemory()));
    if (name == "kern.ostype") return text("Darwin");
    if (name == "kern.hostname") return text(info->hostName());
    if (name == "kern.boottime") return bootTimeRecord();
    if (name == "kern.bootsessionuuid") return bootSessionRecord();
    if (name == "kern.osproductversion") {
        auto v = info->operatingSystemVersion();
        std::string s = std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion);
        // A patch number of zero is left out: 13.0.0 reads "13.0", but 12.6.1 keeps all three
        // parts.
        if (v.patchVersion != 0) s += "." + std::to_string(v.patchVersion);
        return text(s);
    }
    return std::nullopt;
}

void put32(Bytes& b, std::uint32_t v) {
    auto s = scalar(v);
    b.insert(b.end(), s.begin(), s.end());
}

// The caller holds stateMutex; the mutex is not recursive, so locking it again here would
// deadlock.
const Bytes& buildHeaderLocked() {
    Bytes cmds;
    std::uint32_t ncmds = 1;
    put32(cmds, LC_UUID);
    // The command's full size: two 4-byte words of command and size plus the 16 bytes written
    // next. Readers step by this value, so it must match what is appended.
    put32(cmds, 24);
    for (int i = 0; i < 4; ++i) put32(cmds, 0x4C554D42u + static_cast<std::uint32_t>(i));
    if (cryptIdSetting()) {
        ++ncmds;
        put32(cmds, LC_ENCRYPTION_INFO_64);
        // Six 4-byte words, from the command to the padding.
        put32(cmds, 24);
        put32(cmds, 0x4000);  // cryptoff
        put32(cmds, 0x1000);  // cryptsize
        put32(cmds, *cryptIdSetting());
        put32(cmds, 0);  // pad
    }
    mach_header_64 h{};
    h.magic = MH_MAGIC_64;
    h.cputype = 0x0100000C;  // arm64
    h.filetype = MH_EXECUTE;
    h.ncmds = ncmds;
    // With ncmds this bounds the commands after the header: 24 bytes for one, 48 for two.
    h.sizeofcmds = static_cast<std::uint32_t>(cmds.size());
    Bytes all(sizeof h);
    std::memcpy(all.data(), &h, sizeof h);
    all.insert(all.end(), cmds.begin(), cmds.end());
    headers().push_back(std::move(all));
    currentHeader = &headers().back();
    return *currentHeader;
}

std::string executablePath() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp,
                 std::size_t newlen) {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The name is resolved before the write check, so writing to an unknown name fails with
    // ENOENT, not EPERM.
    auto value = answer(name);
    if (!value) {
        errno = ENOENT;
        return -1;
    }
    if (newp != nullptr || newlen != 0) {
        errno = EPERM;
        return -1;
    }
    if (oldlenp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (oldp == nullptr) {
        *oldlenp = value->size();
        return 0;
    }
    // On this failure neither the buffer nor the caller's size is changed.
    if (*oldlenp < value->size()) {
        errno = ENOMEM;
        return -1;
    }
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!value->empty()) std::memcpy(oldp, value->data(), value->size());
    *oldlenp = value->size();
    return 0;
}

std::uint32_t _dyld_image_count() {
    return 1;
}

const mach_header* _dyld_get_image_header(std::uint32_t index) {
    if (index != 0) return nullptr;
    std::lock_guard lock(stateMutex());
    const Bytes& h = currentHeader ? *currentHeader : buildHeaderLocked();
    // The 32-bit header has the same first seven fields as the 64-bit one, so callers can read
    // magic and ncmds through it.
    return reinterpret_cast<const mach_header*>(h.data());
}

const char* _dyld_get_image_name(std::uint32_t index) {
    if (index != 0) return nullptr;
    // The static string keeps the returned pointer valid after the call.
    static const std::string path = executablePath();
    return path.c_str();
}

namespace sim {

void setSysctlOverride(const std::string& name, std::optional<std::vector<std::uint8_t>> bytes) {
    std::lock_guard lock(stateMutex());
    if (bytes) {
        overrides()[name] = std::move(*bytes);
    } else {
        overrides().erase(name);
    }
}

void clearSysctlOverrides() {
    std::lock_guard lock(stateMutex());
    overrides().clear();
}

std::vector<std::uint8_t> bootTimeBytes(std::int64_t seconds, std::int32_t microseconds) {
    // Naming the padding as a zeroed member gives all 16 copied bytes a definite value.
    const BootTimeRecord record{seconds, microseconds, 0};
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

void setMainExecutableCryptId(std::optional<std::uint32_t> cryptId) {
    std::lock_guard lock(stateMutex());
    cryptIdSetting() = cryptId;
    // Builds at once, so the next query sees the change. Pointers handed out earlier still show
    // their old header, which stays in headers().
    buildHeaderLocked();
}

}  // namespace sim
