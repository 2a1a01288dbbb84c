#pragma once
// What the measurement monitor logged while a test runs, by message code.

#include <cstddef>

#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"

namespace measurement_test {

inline std::size_t loggedCount(long long code) {
    std::size_t n = 0;
    for (const auto& line : APMMeasurement::monitor().lines())
        if (line.messageCode == code) ++n;
    return n;
}

inline bool logged(long long code) {
    return loggedCount(code) > 0;
}

}  // namespace measurement_test
