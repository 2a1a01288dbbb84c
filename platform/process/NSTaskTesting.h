#pragma once
// Control surface of launched tasks, for tests and the program's console only.

#include "platform/process/NSTask.h"

namespace sim {

struct LaunchedTask {
    std::string launchPath;
    std::vector<std::string> arguments;
};

struct Process {
    static void intercept(bool enabled);
    static std::vector<LaunchedTask> launchedTasks();
    static std::vector<int> exitStatuses();
    static void clear();
};

}  // namespace sim
