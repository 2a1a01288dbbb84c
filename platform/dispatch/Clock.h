#pragma once
// One injectable, process-wide clock for everything that measures time:
// asyncAfter deadlines, timers, timed waits and the wall clock. It follows
// std::chrono::steady_clock and the wall clock follows the system clock,
// unless a test or the console switches it to virtual time
// (ClockTesting.h).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

struct Clock {
    using duration = std::chrono::steady_clock::duration;  // nanoseconds
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock, duration>;
    static constexpr bool is_steady = true;

    static time_point now();
};

using Time = Clock::time_point;
using Duration = Clock::duration;

// Seconds (fractional) as a clock duration, for intervals given as doubles.
inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
// A duration in seconds as a double.
inline double toSeconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds since 1970 (Date-like), real or virtual.
double wallClockSeconds();

}  // namespace sim
