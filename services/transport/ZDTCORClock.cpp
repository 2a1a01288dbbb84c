/*
 * Takes, compares and archives readings of the wall clock, timezone offset, kernel boot time and
 * the uptime derived from them. A reading starts with the boot time from sysctl or, where that
 * name is unknown, from /proc/stat, and the wall time is then read between boot time reads.
 * Snapshots also carry a monotonic moment that helps order them within the process but is left out
 * of equality, hashing and the archive.
 */
#include "services/transport/ZDTCORClock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/system/Sysctl.h"

namespace {
// Encoding and decoding share these keys, so renaming one would keep values in existing archives
// from being found.
constexpr const char* kTimeMillisKey = "ZDTCORClockTimeMillis";
constexpr const char* kTimezoneOffsetSecondsKey = "ZDTCORClockTimezoneOffsetSeconds";
constexpr const char* kKernelBootTimeKey = "ZDTCORClockKernelBootTime";
constexpr const char* kUptimeKey = "ZDTCORClockUptime";

// Linux keeps the boot time in /proc/stat ("btime <seconds>").
std::int64_t linuxBootTimeNanoseconds() {
    // If the file cannot be opened, the first getline fails and the result is 0. A line "btime
    // 1700000000" gives 1700000000000000000.
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) {
            std::istringstream fields(line.substr(6));
            long long seconds = 0;
            if (fields >> seconds) return seconds * 1000000000LL;
        }
    }
    return 0;
}

// Seconds east of UTC in force at that moment, summer time included: 7200 for UTC+2. A failed
// conversion gives 0, the same as UTC.
std::int64_t timezoneOffsetAt(double unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

std::int64_t wallNanoseconds(double unixSeconds) {
    // Flooring keeps the fraction non-negative for times before 1970 too: -0.25 splits into -1 s
    // and 750000 µs, which gives -250000000 ns.
    const double whole = std::floor(unixSeconds);
    const auto micros = static_cast<std::int64_t>((unixSeconds - whole) * 1e6);
    return static_cast<std::int64_t>(whole) * 1000000000LL + micros * 1000LL;
}
}  // namespace

std::int64_t ZDTCORKernelBootTimeNanoseconds() {
    BootTimeRecord record{};
    std::size_t size = sizeof record;
    if (sysctlbyname("kern.boottime", &record, &size, nullptr, 0) == 0) {
        // The size is checked against the two fields rather than the whole struct, so a reply
        // without trailing padding still counts.
        if (size < sizeof record.seconds + sizeof record.microseconds) return 0;
        return record.seconds * 1000000000LL +
               static_cast<std::int64_t>(record.microseconds) * 1000LL;
    }
    // ENOENT means the kernel has no such sysctl name; other failures give 0 without trying
    // /proc/stat.
    if (errno == ENOENT) return linuxBootTimeNanoseconds();
    return 0;
}

ZDTCORClock::ZDTCORClock(std::int64_t timeMillis, std::int64_t timezoneOffsetSeconds,
                         std::int64_t kernelBootTimeNanoseconds, std::int64_t uptimeNanoseconds)
    : timeMillis_(timeMillis),
      timezoneOffsetSeconds_(timezoneOffsetSeconds),
      kernelBootTimeNanoseconds_(kernelBootTimeNanoseconds),
      uptimeNanoseconds_(uptimeNanoseconds) {}

std::shared_ptr<ZDTCORClock> ZDTCORClock::snapshot() {
    const std::int64_t bootTime = ZDTCORKernelBootTimeNanoseconds();
    std::int64_t before = bootTime;
    double wall = sim::wallClockSeconds();
    std::int64_t after = ZDTCORKernelBootTimeNanoseconds();
    // A step of the wall clock moves the boot time, so a wall reading is kept only when the boot
    // time reads the same on both sides of it. Otherwise the uptime below could mix values from
    // before and after the step.
    while (after != before) {
        before = after;
        wall = sim::wallClockSeconds();
        after = ZDTCORKernelBootTimeNanoseconds();
    }
    const std::int64_t uptime = wallNanoseconds(wall) - before;
    const auto millis = static_cast<std::int64_t>(std::trunc(wall * 1000.0));
    auto clock = std::make_shared<ZDTCORClock>(millis, timezoneOffsetAt(wall), bootTime, uptime);
    clock->monotonic_ = sim::Clock::now();
    return clock;
}

std::shared_ptr<ZDTCORClock> ZDTCORClock::clockSnapshotInTheFuture(std::int64_t millis) {
    auto now = snapshot();
    now->timeMillis_ += millis;
    // Past any hold a server may ask for, short of overflowing nanoseconds.
    constexpr std::int64_t kFarMillis = 1000LL * 3600 * 24 * 365 * 100;
    *now->monotonic_ += std::chrono::milliseconds(std::clamp(millis, -kFarMillis, kFarMillis));
    return now;
}

bool ZDTCORClock::isAfter(const ZDTCORClock& other) const {
    // Only a later monotonic moment decides here. An equal or earlier one, or a clock without one,
    // falls through to the boot time and then the wall time.
    if (monotonic_ && other.monotonic_ && *monotonic_ > *other.monotonic_) return true;
    if (kernelBootTimeNanoseconds_ != other.kernelBootTimeNanoseconds_) {
        return other.kernelBootTimeNanoseconds_ < kernelBootTimeNanoseconds_;
    }
    // Absolute time: a change to or from summer time moves neither clock.
    return timeMillis_ > other.timeMillis_;
}

// Covers the same four fields as isEqual, so equal clocks hash alike; a field added to one must be
// added to the other.
std::size_t ZDTCORClock::hash() const {
    std::hash<std::int64_t> h;
    return h(kernelBootTimeNanoseconds_) ^ h(uptimeNanoseconds_) ^ h(timeMillis_) ^
           h(timezoneOffsetSeconds_);
}

bool ZDTCORClock::isEqual(const NSObject& other) const {
    // The cast gives null for an object of another class, which then compares unequal.
    auto* clock = dynamic_cast<const ZDTCORClock*>(&other);
    return clock && clock->timeMillis_ == timeMillis_ &&
           clock->timezoneOffsetSeconds_ == timezoneOffsetSeconds_ &&
           clock->kernelBootTimeNanoseconds_ == kernelBootTimeNanoseconds_ &&
           clock->uptimeNanoseconds_ == uptimeNanoseconds_;
}

void ZDTCORClock::encodeWithCoder(NSCoder& coder) const {
    coder.encodeInteger(timeMillis_, kTimeMillisKey);
    coder.encodeInteger(timezoneOffsetSeconds_, kTimezoneOffsetSecondsKey);
    coder.encodeInteger(kernelBootTimeNanoseconds_, kKernelBootTimeKey);
    coder.encodeInteger(uptimeNanoseconds_, kUptimeKey);
}

std::shared_ptr<ZDTCORClock> ZDTCORClock::initWithCoder(NSCoder& coder) {
    // The constructor leaves the monotonic moment empty, since a moment from another process would
    // mean nothing here.
    return std::make_shared<ZDTCORClock>(coder.decodeIntegerForKey(kTimeMillisKey),
                                         coder.decodeIntegerForKey(kTimezoneOffsetSecondsKey),
                                         coder.decodeIntegerForKey(kKernelBootTimeKey),
                                         coder.decodeIntegerForKey(kUptimeKey));
}

void ZDTCORClock::registerCoding() {
    static std::once_flag once;
    std::call_once(once, [] { registerCodingClass<ZDTCORClock>(); });
}
