#pragma once
// The one place where the service clients compare times. Every throttle,
// back-off, expiry, schedule and "newer than" test goes through it.
//
// - The wall clock only labels what is stored. The host may set it back or
//   ahead at any moment, so a stored label ahead of the clock counts as
//   unknown: it was written under a clock that was wrong, and waiting for it
//   could stop a client for years.
// - How long to wait within a run is measured on the monotonic clock
//   (ZVUMonotonicDeadline), which no step of the wall clock moves.
//
// Stored labels and `now` may be counted from any origin (1970 or the
// platform's reference date) as long as both use the same one. Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace ZVUTime {

// The wall clock (seconds since 1970): the label for what is stored.
double wallNow();
// Seconds since the host started: the wall clock less the kernel's boot
// time, which the kernel moves with every step of the wall clock, so that
// spans measured on it never jump (microsecond resolution; a negative
// microsecond difference borrows a second). -1 when the boot time cannot be
// read or reads as zero.
double uptime();
// Which boot of the host this is (from the kernel's boot session name), as a
// positive number below 2^52 (exact in a double); 0 when it cannot be read.
std::int64_t bootIdentity();

// A stored label this run can use: none when it is zero, not finite or
// ahead of `now`.
std::optional<double> known(double stored, double now = wallNow());
// Seconds since a stored label, none when it is unknown.
std::optional<double> ageOf(double stored, double now = wallNow());
// Whether `interval` seconds have passed since the stored label; an unknown
// label has had all its time.
bool hasElapsed(double stored, double interval, double now = wallNow());
// Whether more than `interval` seconds have passed since the stored label
// (a lifetime that includes its last second); an unknown label is older.
bool isOlderThan(double stored, double interval, double now = wallNow());
// Whether something stored at the label is still within its lifetime; an
// unknown label is not fresh.
bool isFresh(double stored, double lifetime, double now = wallNow());
// Whether `candidate` was stored after `reference`. A known candidate is
// newer than an unknown reference; a candidate ahead of the clock cannot be
// ordered, and counts as newer, so nothing waits on it.
bool isNewer(double candidate, double reference, double now = wallNow());
// Seconds left until a stored deadline no further ahead than `longest`
// (the longest wait the client ever sets). A deadline further ahead was set
// under a clock that was ahead, and counts as passed: 0.
double remainingUntil(double deadline, double longest, double now = wallNow());

}  // namespace ZVUTime

// A deadline on the monotonic clock, for waits within a run. Its wall label
// (for logs and stored state) is computed, never compared.
class ZVUMonotonicDeadline {
  public:
    ZVUMonotonicDeadline() = default;  // passed
    static ZVUMonotonicDeadline after(double seconds);
    // From a stored wall deadline: what remains of it (ZVUTime::remainingUntil)
    // from now on the monotonic clock.
    static ZVUMonotonicDeadline fromStored(double deadline, double longest,
                                           double now = ZVUTime::wallNow());

    bool passed() const { return remaining() <= 0; }
    double remaining() const;
    // The wall time at which it passes, as of now; 0 when passed.
    double wallLabel() const;

  private:
    // The start and the length as asked, so that the label taken at once is
    // the wall time plus the length exactly.
    std::optional<sim::Time> start_;
    double length_ = 0;
};

// A moment stored as a wall label, such as a last activity or a last
// attempt. Its age is measured on the monotonic clock while the store still
// holds the label this object gave out in this run, and from the stored
// label otherwise (another run's, or one written by someone else), where a
// label ahead of the clock is unknown. Thread-safe.
class ZVUStoredMoment {
  public:
    // Now: answers the wall label to store.
    double markNow();
    // Seconds since the moment whose stored label is `stored`; none when it
    // is unknown.
    std::optional<double> ageOf(double stored, double now = ZVUTime::wallNow()) const;

  private:
    mutable std::mutex mutex_;
    std::optional<double> label_;
    std::optional<sim::Time> at_;
};

// A moment of this run on the monotonic clock, such as a start. Its wall
// label is computed when asked, so that a step of the wall clock since moves
// the label with it.
class ZVUMonotonicMark {
  public:
    static ZVUMonotonicMark now();
    // Seconds since the mark; 0 for a mark never taken.
    double elapsed() const;
    // The wall time of the mark, as of `now`.
    double wallLabel(double now = ZVUTime::wallNow()) const { return now - elapsed(); }

  private:
    std::optional<sim::Time> at_;
};

// A moment kept with a stored row or file, so that how old the row is can be
// told however the wall clock moves: the wall label, and the host's uptime at
// that moment with the boot it counts in. Within one boot an age is measured
// on uptime, which no step of the wall clock moves; across boots, or for a
// row stored before the uptime was kept, only the wall label is left, under
// the rule above (a label ahead of the clock is unknown). Nothing is judged
// old for an age that is unknown.
//
// Small on purpose: two integers beside a label a store already keeps, so
// existing rows and names stay readable (without them they are judged by
// the label alone), and the same rule runs in C++ and in SQL. The uptime is
// the label less the kernel's boot time, in whole microseconds, so that two
// labels a whole number of microseconds apart are exactly that far apart on
// it too.
struct ZVUStoredStamp {
    double wall = 0;
    std::optional<std::int64_t> uptimeMicroseconds;
    std::int64_t boot = 0;  // 0: none

    // The moment labelled `wall` on the clocks as they read now: a moment
    // just past (an event's time) or ahead (an expiry). A label of 0 is no
    // moment, and gets no uptime.
    static ZVUStoredStamp of(double wall);
    static ZVUStoredStamp now() { return of(ZVUTime::wallNow()); }

    // Seconds from this moment to `at` (negative when `at` is before it);
    // none when it cannot be told (a wall label that is zero, not finite or
    // ahead of `at`).
    std::optional<double> elapsedUntil(const ZVUStoredStamp& at) const;
    // Whether more than `interval` seconds are known to lie between this
    // moment and `at`.
    bool isOlderThan(double interval, const ZVUStoredStamp& at = now()) const;
    // Whether less than `lifetime` seconds are known to lie between this
    // moment and `at` (a cache that an unknown age makes stale).
    bool isFresh(double lifetime, const ZVUStoredStamp& at = now()) const;
    // Whether `at` is known to be past this moment (an expiry).
    bool hasPassed(const ZVUStoredStamp& at = now()) const { return isOlderThan(0, at); }

    // Kept in a database as three columns: the label's own, and two beside it
    // (NULL when unknown).
    static std::string uptimeColumn(const std::string& column) { return column + "_uptime"; }
    static std::string bootColumn(const std::string& column) { return column + "_boot"; }

    // The same rule as an SQL condition, with its parameters in order, for a
    // stamp kept in `column` and the columns beside it.
    struct SQL {
        std::string condition;
        std::vector<double> parameters;
    };
    // More than `interval` seconds (a column, or a value) between the stored
    // moment and `at`; false when unknown.
    static SQL sqlOlderThan(const std::string& column, const std::string& intervalColumn,
                            const ZVUStoredStamp& at = now());
    static SQL sqlOlderThan(const std::string& column, double interval,
                            const ZVUStoredStamp& at = now());
    // Its negation: within `interval`, or unknown.
    static SQL sqlNotOlderThan(const std::string& column, const std::string& intervalColumn,
                               const ZVUStoredStamp& at = now());
    // Less than `lifetime` seconds, known (isFresh).
    static SQL sqlIsFresh(const std::string& column, double lifetime,
                          const ZVUStoredStamp& at = now());
};
