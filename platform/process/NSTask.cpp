/*
 * Starts a program with posix_spawn, ends this process, or replaces it with execv. Each of these
 * first checks the intercept flag under one shared mutex; when it is set, the call is only added
 * to the lists that sim::Process hands out, and returns to its caller. The lock is released before
 * any real work begins.
 */
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature, so both are
// asked.
#define LUMBREL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMBREL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef LUMBREL_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif
#include <mutex>

extern char** environ;

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}
bool intercepting = false;
std::vector<sim::LaunchedTask>& launched() {
    // Never freed, so the list stays usable while static objects are being destroyed.
    static auto* v = new std::vector<sim::LaunchedTask>();
    return *v;
}
std::vector<int>& exits() {
    static auto* v = new std::vector<int>();
    return *v;
}

}  // namespace

bool NSTask::launch() {
    {
        std::lock_guard lock(mutex());
        if (intercepting) {
            launched().push_back({launchPath_, arguments_});
            return true;
        }
    }
    std::vector<char*> argv;
    // The pointers lead into launchPath_ and arguments_, which must stay unchanged until the spawn
    // returns. The path doubles as argument 0, and a null ends the list.
    argv.push_back(launchPath_.data());
    for (auto& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputNull_) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int spawned =
        posix_spawn(&pid, launchPath_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    pid_ = pid;
    return true;
}

void ProcessExit(int status) {
    {
        std::lock_guard lock(mutex());
        if (intercepting) {
            exits().push_back(status);
            return;
        }
    }
#ifdef LUMBREL_LEAK_CHECK_AT_EXIT
    // The leak check the sanitizer would run from exit().
    __lsan_do_leak_check();
#endif
    // quick_exit does not flush stdio buffers, so output still held there would be lost.
    std::fflush(nullptr);
    std::quick_exit(status);
}

bool ProcessReplace(const std::string& path, const std::vector<std::string>& arguments) {
    {
        std::lock_guard lock(mutex());
        if (intercepting) {
            launched().push_back({path, arguments});
            return true;
        }
    }
    // Copied because execv takes writable pointers. The list must be complete before pointers are
    // taken, since growing it could move the strings.
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed; on success it does not return.
    return false;
}

namespace sim {

void Process::intercept(bool enabled) {
    std::lock_guard lock(mutex());
    intercepting = enabled;
}

std::vector<LaunchedTask> Process::launchedTasks() {
    std::lock_guard lock(mutex());
    return launched();
}

std::vector<int> Process::exitStatuses() {
    std::lock_guard lock(mutex());
    return exits();
}

void Process::clear() {
    std::lock_guard lock(mutex());
    launched().clear();
    exits().clear();
}

}  // namespace sim
