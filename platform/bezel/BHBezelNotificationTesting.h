#pragma once
// Control surface of the bezels, for tests and the program's console only.

#include "platform/bezel/BHBezelNotification.h"

namespace sim {

struct ShownBezel {
    std::string messageText;
    std::string iconName;  // empty without an image
    bool iconIsTemplate = false;
    double timeToLive = 0;
    double fadeIn = 0;
    double fadeOut = 0;
    bool dismissed = false;  // taken off the screen before its time
    double shownAt = 0;      // simulated clock, seconds
};

struct Bezels {
    static std::vector<ShownBezel> shown();
    // The bezel on screen now, if any: shown, not dismissed, time not out.
    static std::optional<ShownBezel> current();
    static void clear();
};

}  // namespace sim
