#pragma once
// Control surface of the home folder, for tests, benchmarks and the
// program's console only.

#include <string>

#include "platform/bundle/Home.h"

namespace sim {

// Tests: pin the home folder (an empty path clears the override).
void setHomeOverride(const std::string& path);
void clearHomeOverride();

// RAII form of setHomeOverride: restores the previous override on exit.
class ScopedHomeOverride {
  public:
    explicit ScopedHomeOverride(const std::string& path);
    ~ScopedHomeOverride();
    ScopedHomeOverride(const ScopedHomeOverride&) = delete;
    ScopedHomeOverride& operator=(const ScopedHomeOverride&) = delete;

  private:
    std::string previous_;
};

}  // namespace sim
