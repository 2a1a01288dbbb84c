#include "services/util/ZVUTimeRules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/system/Sysctl.h"

namespace ZVUTime {

double wallNow() {
    return sim::wallClockSeconds();
}

double uptime() {
    // The platform's boot-time record: 64-bit seconds and 32-bit microseconds.
    struct {
        std::int64_t seconds;
        std::int32_t microseconds;
        std::int32_t padding;
    } boot{};
    std::size_t size = sizeof boot;
    if (sysctlbyname("kern.boottime", &boot, &size, nullptr, 0) != 0 ||
        size < sizeof boot.seconds + sizeof boot.microseconds ||
        (boot.seconds == 0 && boot.microseconds == 0))
        return -1.0;
    const double wall = wallNow();
    const double wholeSeconds = std::floor(wall);
    std::int64_t seconds = static_cast<std::int64_t>(wholeSeconds) - boot.seconds;
    std::int64_t microseconds =
        static_cast<std::int64_t>(std::llround((wall - wholeSeconds) * 1e6)) - boot.microseconds;
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += 1000000;
    }
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
}

std::optional<double> known(double stored, double now) {
    if (!std::isfinite(stored) || stored == 0 || stored > now) return std::nullopt;
    return stored;
}

std::optional<double> ageOf(double stored, double now) {
    if (!known(stored, now)) return std::nullopt;
    return now - stored;
}

bool hasElapsed(double stored, double interval, double now) {
    auto age = ageOf(stored, now);
    return !age || *age >= interval;
}

bool isOlderThan(double stored, double interval, double now) {
    auto age = ageOf(stored, now);
    return !age || *age > interval;
}

bool isFresh(double stored, double lifetime, double now) {
    auto age = ageOf(stored, now);
    return age && *age < lifetime;
}

bool isNewer(double candidate, double reference, double now) {
    if (!std::isfinite(candidate) || candidate == 0) return false;
    if (!known(candidate, now) || !known(reference, now)) return true;
    return candidate > reference;
}

double remainingUntil(double deadline, double longest, double now) {
    if (!std::isfinite(deadline) || !std::isfinite(now)) return 0;
    const double left = deadline - now;
    if (left <= 0 || left > longest) return 0;
    return left;
}

}  // namespace ZVUTime

ZVUMonotonicDeadline ZVUMonotonicDeadline::after(double seconds) {
    ZVUMonotonicDeadline d;
    // Bounded so that the sum stays within the clock's range.
    if (std::isfinite(seconds) && seconds > 0) {
        d.start_ = sim::Clock::now();
        d.length_ = std::min(seconds, 1e9);
    }
    return d;
}

ZVUMonotonicDeadline ZVUMonotonicDeadline::fromStored(double deadline, double longest, double now) {
    return after(ZVUTime::remainingUntil(deadline, longest, now));
}

double ZVUMonotonicDeadline::remaining() const {
    if (!start_) return 0;
    const sim::Duration gone = sim::Clock::now() - *start_;
    return gone <= sim::Duration::zero() ? length_ : std::max(0.0, length_ - sim::toSeconds(gone));
}

double ZVUMonotonicDeadline::wallLabel() const {
    const double left = remaining();
    return left > 0 ? ZVUTime::wallNow() + left : 0;
}

double ZVUStoredMoment::markNow() {
    std::lock_guard lock(mutex_);
    at_ = sim::Clock::now();
    label_ = ZVUTime::wallNow();
    return *label_;
}

std::optional<double> ZVUStoredMoment::ageOf(double stored, double now) const {
    {
        std::lock_guard lock(mutex_);
        if (label_ && *label_ == stored) {
            const sim::Duration gone = sim::Clock::now() - *at_;
            return gone <= sim::Duration::zero() ? 0 : sim::toSeconds(gone);
        }
    }
    return ZVUTime::ageOf(stored, now);
}

ZVUMonotonicMark ZVUMonotonicMark::now() {
    ZVUMonotonicMark m;
    m.at_ = sim::Clock::now();
    return m;
}

double ZVUMonotonicMark::elapsed() const {
    if (!at_) return 0;
    const sim::Duration gone = sim::Clock::now() - *at_;
    return gone <= sim::Duration::zero() ? 0 : sim::toSeconds(gone);
}
