/*
 * Judges stored wall-clock times against a given now, and measures spans without the wall clock
 * where it can. Stored times pass through one test that sorts out unusable ones, and each rule
 * then decides what unknown means for it. Deadlines, marks and stored moments count on sim::Clock.
 * Stamps add the uptime and a boot identity to the wall label: two stamps of one boot compare by
 * uptime, others by label, both in C++ and in the SQL conditions built at the end.
 */
#include "services/util/ZVUTimeRules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/system/Sysctl.h"

namespace ZVUTime {

double wallNow() {
    return sim::wallClockSeconds();
}

}  // namespace ZVUTime

namespace {

// The kernel's boot time in microseconds since 1970; none when it cannot be
// read or reads as zero.
std::optional<std::int64_t> bootMicroseconds() {
    BootTimeRecord boot{};
    std::size_t size = sizeof boot;
    if (sysctlbyname("kern.boottime", &boot, &size, nullptr, 0) != 0 ||
        size < sizeof boot.seconds + sizeof boot.microseconds ||
        (boot.seconds == 0 && boot.microseconds == 0))
        return std::nullopt;
    return boot.seconds * 1000000 + boot.microseconds;
}

}  // namespace

namespace ZVUTime {

// Answers -1 when the boot time is unknown. Seconds and microseconds are subtracted apart and a
// negative fraction borrows a second: wall 100.25 and boot 40.75 give 60 s and -500000 us, then 59
// s and 500000 us, so 59.5.
double uptime() {
    const auto boot = bootMicroseconds();
    if (!boot) return -1.0;
    const double wall = wallNow();
    const double wholeSeconds = std::floor(wall);
    std::int64_t seconds = static_cast<std::int64_t>(wholeSeconds) - *boot / 1000000;
    std::int64_t microseconds =
        static_cast<std::int64_t>(std::llround((wall - wholeSeconds) * 1e6)) - *boot % 1000000;
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += 1000000;
    }
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
}

std::int64_t bootIdentity() {
    char name[64] = {};
    std::size_t size = sizeof name - 1;
    if (sysctlbyname("kern.bootsessionuuid", name, &size, nullptr, 0) != 0) return 0;
    // The first 13 hex digits: 52 bits, exact in a double and in SQL.
    std::int64_t id = 0;
    int digits = 0;
    for (std::size_t i = 0; i < size && name[i] != 0 && digits < 13; ++i) {
        const char c = name[i];
        const int value = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        // Hyphens are skipped without using up a digit. Fewer than 13 digits in all gives 0, which
        // the stamps read as no identity.
        if (value < 0) continue;
        id = id * 16 + value;
        ++digits;
    }
    return digits == 13 ? id : 0;
}

// Zero, a non-finite value or a time after now is unknown; a time equal to now is known, with age
// 0.
std::optional<double> known(double stored, double now) {
    if (!std::isfinite(stored) || stored == 0 || stored > now) return std::nullopt;
    return stored;
}

std::optional<double> ageOf(double stored, double now) {
    if (!known(stored, now)) return std::nullopt;
    return now - stored;
}

// An unknown time counts as elapsed, and so does the limit itself: stored 100, interval 50 and now
// 150 give true here but false from isOlderThan, and isFresh with lifetime 50 is false too.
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

// A usable candidate wins outright when either side lies in the future or the reference is unset:
// candidate 90 against reference 200 at now 100 is true.
bool isNewer(double candidate, double reference, double now) {
    if (!std::isfinite(candidate) || candidate == 0) return false;
    if (!known(candidate, now) || !known(reference, now)) return true;
    return candidate > reference;
}

// A deadline further off than longest is dropped, not shortened: with now 1000 and longest 60,
// deadline 1030 leaves 30 but 1100 leaves 0.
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

// Wall time only sets the length; sim::Clock then counts it down, so later wall clock changes do
// not move the deadline.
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
        // The stored value must be the very double markNow returned. The age then comes from
        // sim::Clock and the now argument goes unused; any other value is judged by wall time and
        // may be unknown.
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

ZVUStoredStamp ZVUStoredStamp::of(double wall) {
    ZVUStoredStamp stamp;
    stamp.wall = wall;
    // Labels within a few centuries of 1970, so that microseconds stay exact.
    if (!std::isfinite(wall) || wall == 0 || std::fabs(wall) > 8e9) return stamp;
    const auto boot = bootMicroseconds();
    const std::int64_t id = ZVUTime::bootIdentity();
    if (!boot || id == 0) return stamp;
    stamp.uptimeMicroseconds = std::llround(wall * 1e6) - *boot;
    stamp.boot = id;
    return stamp;
}

std::optional<double> ZVUStoredStamp::elapsedUntil(const ZVUStoredStamp& at) const {
    // Uptimes compare only within one boot. The difference is not clamped, so it is negative when
    // the other stamp has the smaller uptime; 2000000 and 5500000 give 3.5 s.
    if (uptimeMicroseconds && at.uptimeMicroseconds && boot != 0 && boot == at.boot)
        return static_cast<double>(*at.uptimeMicroseconds - *uptimeMicroseconds) / 1e6;
    return ZVUTime::ageOf(wall, at.wall);
}

// Unlike ZVUTime::isOlderThan, an unknown age gives false here.
bool ZVUStoredStamp::isOlderThan(double interval, const ZVUStoredStamp& at) const {
    if (uptimeMicroseconds && at.uptimeMicroseconds && boot != 0 && boot == at.boot)
        return static_cast<double>(*at.uptimeMicroseconds - *uptimeMicroseconds) > interval * 1e6;
    const auto age = ZVUTime::ageOf(wall, at.wall);
    return age && *age > interval;
}

bool ZVUStoredStamp::isFresh(double lifetime, const ZVUStoredStamp& at) const {
    if (uptimeMicroseconds && at.uptimeMicroseconds && boot != 0 && boot == at.boot)
        return static_cast<double>(*at.uptimeMicroseconds - *uptimeMicroseconds) < lifetime * 1e6;
    const auto age = ZVUTime::ageOf(wall, at.wall);
    return age && *age < lifetime;
}

namespace {

// The rule of isOlderThan (comparing with ">") or isFresh ("<"), in SQL.
// `interval` is an SQL expression, or "?" standing for `value`.
ZVUStoredStamp::SQL sqlCompare(const std::string& column, const char* comparison,
                               const std::string& interval, std::optional<double> value,
                               const ZVUStoredStamp& at) {
    const std::string up = ZVUStoredStamp::uptimeColumn(column);
    const std::string boot = ZVUStoredStamp::bootColumn(column);
    const bool onUptime = at.uptimeMicroseconds && at.boot != 0;
    ZVUStoredStamp::SQL sql;
    const std::string compare = std::string(" ") + comparison + " (" + interval + ")";
    // A row with neither a matching boot nor a label above 0 and up to at.wall ends in ELSE 0, a
    // NULL label included. The parentheses keep a compound interval whole when it is multiplied.
    sql.condition = "(CASE WHEN " + boot + " = ? AND " + up + " IS NOT NULL THEN ? - " + up +
                    compare + " * 1000000.0 WHEN " + column + " > 0 AND " + column +
                    " <= ? THEN ? - " + column + compare + " ELSE 0 END)";
    // The order must follow the question marks: boot, uptime, the value if bound, wall twice, the
    // value again; six with a bound interval, four with a column. bootIdentity never yields -1, so
    // a stamp without uptime sends its rows to the label branch.
    sql.parameters = {onUptime ? static_cast<double>(at.boot) : -1.0,
                      static_cast<double>(at.uptimeMicroseconds.value_or(0))};
    if (value) sql.parameters.push_back(*value);
    sql.parameters.insert(sql.parameters.end(), {at.wall, at.wall});
    if (value) sql.parameters.push_back(*value);
    return sql;
}

}  // namespace

ZVUStoredStamp::SQL ZVUStoredStamp::sqlOlderThan(const std::string& column,
                                                 const std::string& intervalColumn,
                                                 const ZVUStoredStamp& at) {
    return sqlCompare(column, ">", intervalColumn, std::nullopt, at);
}

ZVUStoredStamp::SQL ZVUStoredStamp::sqlOlderThan(const std::string& column, double interval,
                                                 const ZVUStoredStamp& at) {
    return sqlCompare(column, ">", "?", interval, at);
}

ZVUStoredStamp::SQL ZVUStoredStamp::sqlNotOlderThan(const std::string& column,
                                                    const std::string& intervalColumn,
                                                    const ZVUStoredStamp& at) {
    auto older = sqlCompare(column, ">", intervalColumn, std::nullopt, at);
    // Rows of unknown age, false inside the CASE, turn true here and count as not older.
    older.condition = "NOT " + older.condition;
    return older;
}

ZVUStoredStamp::SQL ZVUStoredStamp::sqlIsFresh(const std::string& column, double lifetime,
                                               const ZVUStoredStamp& at) {
    return sqlCompare(column, "<", "?", lifetime, at);
}
