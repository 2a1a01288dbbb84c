#include "platform/dispatch/DetachedThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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
