#pragma once
// Control surface of the login items, for tests and the program's console only.

#include "platform/servicemanagement/SMLoginItem.h"

namespace sim {

struct LoginItemRequest {
    std::string bundleIdentifier;
    bool enabled = false;
    bool succeeded = false;
};

struct LoginItems {
    // The next request for that bundle identifier fails; requests for other
    // identifiers go on. An empty identifier throws std::invalid_argument.
    static void failNext(const std::string& bundleIdentifier);
    // Every request fails while set.
    static void refuseAll(bool refuse);
    static bool isEnabled(const std::string& bundleIdentifier);
    static std::string autostartEntryPath(const std::string& bundleIdentifier);
    // The helper's program for the Exec line; empty restores the lookup.
    static void setHelperProgram(const std::string& path);
    // Every request, in order.
    static std::vector<LoginItemRequest> requests();
    // Forgets requests, failures and the helper program.
    static void reset();
};

}  // namespace sim
