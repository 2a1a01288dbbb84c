#pragma once
// Control surface of the updater, for tests and the program's console only.

#include "platform/updater/SUUpdater.h"

namespace sim {

struct UpdateCheck {
    const SUUpdater* updater = nullptr;  // identity only
    bool userInitiated = false;
    std::string senderClass;  // "" for a background check or a nil sender
    std::optional<std::string> foundVersion;
};

struct Updater {
    // Every check, in order; those of one updater.
    static std::vector<UpdateCheck> checks();
    static std::vector<UpdateCheck> checks(const SUUpdater* updater);
    // What the feed offers from now on: a version, or nothing new.
    static void offerUpdate(const std::string& version);
    static void offerNoUpdate();
    // Forgets the checks and the offer.
    static void reset();
};

}  // namespace sim
