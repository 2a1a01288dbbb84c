#include "platform/dispatch/DetachedThread.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/Internal.h"

namespace {

// What the bodies report: the threads they ran on, and how many of what
// they held have been let go.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::thread::id> threads;
    int released = 0;
};

// Held by a body: tells when the body is gone.
struct Held {
    explicit Held(Reports& reports) : reports(reports) {}
    ~Held() {
        std::lock_guard lock(reports.mutex);
        ++reports.released;
        reports.changed.notify_all();
    }
    Reports& reports;
};

TEST(DetachedThread, RunsEachBodyOnceAwayFromTheCallerThenLetsItGo) {
    constexpr int kBodies = 8;
    Reports reports;
    for (int i = 0; i < kBodies; ++i) {
        auto held = std::make_shared<Held>(reports);
        sim::startDetachedThread([&reports, held] {
            std::lock_guard lock(reports.mutex);
            reports.threads.insert(std::this_thread::get_id());
            reports.changed.notify_all();
        });
    }
    std::unique_lock lock(reports.mutex);
    // The bound only ends a broken run; a sound one is done at once.
    ASSERT_TRUE(reports.changed.wait_for(lock, std::chrono::seconds(30), [&] {
        return reports.threads.size() == kBodies && reports.released == kBodies;
    }));
    EXPECT_EQ(reports.threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace

// A child forked while another thread starts threads and schedules
// deadlines can do both itself: no lock that thread held at the fork stays
// held in the child, and the child starts a timer thread of its own.
TEST(DetachedThread, AChildForkedWhileThreadsStartStartsItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a multi-threaded fork cannot start threads under ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator's own lock, held by the starting thread at the fork,
    // stays held in the child.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe to fork from while threads start";
#endif
    using Start = void (*)(std::function<void()>);
    const std::pair<const char*, Start> starts[] = {
        {"a detached thread", [](std::function<void()> body) { sim::startDetachedThread(body); }},
        {"a deadline", [](std::function<void()> body) {
             sim::detail::scheduleAt(sim::Clock::now(), std::move(body));
         }}};
    std::atomic<bool> done{false};
    std::thread starter([&done] {
        while (!done.load()) {
            sim::startDetachedThread([] {});
            sim::detail::scheduleAt(sim::Clock::now(), [] {});
        }
    });
    constexpr int kChildren = 200;
    for (const auto& [what, start] : starts) {
        int stuck = 0;
        for (int i = 0; i < kChildren && stuck == 0; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The alarm only ends a child that is stuck.
                ::alarm(5);
                std::mutex mutex;
                std::condition_variable ran;
                bool started = false;
                start([&] {
                    std::lock_guard lock(mutex);
                    started = true;
                    ran.notify_all();
                });
                std::unique_lock lock(mutex);
                ran.wait(lock, [&] { return started; });
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
        }
        EXPECT_EQ(stuck, 0) << what;
    }
    done = true;
    starter.join();
}
