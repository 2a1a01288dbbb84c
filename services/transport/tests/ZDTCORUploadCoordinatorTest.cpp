/*
 * Drives the upload coordinator with a virtual clock, a registrar of its own and a reachability
 * value the test can change. A timer fire or a forced upload goes through the coordination queue,
 * which reads the flags and calls the uploader with the target and conditions. The tests therefore
 * call settle() after each such step, before they look at the recorded calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/transport/ZDTCORUploadCoordinator.h"
#include "services/transport/tests/RecordingStorage.h"

namespace {

// Keeps the uploads asked for. The lock covers calls made from the coordinator's side while the
// test thread reads.
struct Uploads : ZDTCORUploader {
    void uploadTarget(ZDTCORTarget target, ZDTCORUploadConditions conditions) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(target, conditions);
    }
    // Empties the list as it answers, so each check sees only the uploads since the previous one.
    std::vector<std::pair<ZDTCORTarget, ZDTCORUploadConditions>> taken() {
        std::lock_guard lock(mutex);
        auto out = calls;
        calls.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<ZDTCORTarget, ZDTCORUploadConditions>> calls;
};

class ZDTCORUploadCoordinatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        registrar->registerUploader(uploader, 1001);
        registrar->registerUploader(uploader, 1002);
        registrar->registerStorage(storage, 1001);
        registrar->registerStorage(storage, 1002);
        // Target 999 has a storage but no uploader: it takes part in the expiry sweep and must not
        // appear among the uploads.
        registrar->registerStorage(storage, 999);
    }
    void TearDown() override {
        // Stops the timer while the virtual clock is still in use, before real time returns.
        coordinator->appWillTerminate(*ZDTCORApplication::sharedApplication());
        sim::useRealClock();
    }
    // Lets the coordination queue run what the clock posted (twice: a fire queues an upload).
    void settle() {
        coordinator->coordinationQueue()->sync([] {});
        coordinator->coordinationQueue()->sync([] {});
    }

    std::shared_ptr<ZDTCORRegistrar> registrar = std::make_shared<ZDTCORRegistrar>();
    std::shared_ptr<Uploads> uploader = std::make_shared<Uploads>();
    std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
    // Atomic because the coordinator may read it from its queue while the test changes it. It is
    // declared before the coordinator, whose function reads it, so it also outlives the
    // coordinator.
    std::atomic<std::uint32_t> flags{2};
    std::shared_ptr<ZDTCORUploadCoordinator> coordinator =
        std::make_shared<ZDTCORUploadCoordinator>(registrar, [this] { return flags.load(); });
};

TEST_F(ZDTCORUploadCoordinatorTest, TimerUploadsEveryTargetAndSweeps) {
    coordinator->startTimer();
    coordinator->startTimer();
    settle();
    // The first fire is due at 500 ms: nothing may happen at 499, and one more millisecond brings
    // both uploads.
    sim::advanceClock(std::chrono::milliseconds(499));
    settle();
    EXPECT_TRUE(uploader->taken().empty());
    sim::advanceClock(std::chrono::milliseconds(1));
    settle();
    using Calls = std::vector<std::pair<ZDTCORTarget, ZDTCORUploadConditions>>;
    EXPECT_EQ(uploader->taken(), (Calls{{1001, 4}, {1002, 4}}));
    {
        std::lock_guard lock(storage->mutex);
        EXPECT_EQ(storage->expiryChecks, 1);  // one storage for three targets
    }
    sim::advanceClock(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(uploader->taken().size(), 2u);  // one timer, though started twice

    flags = 6;  // connection required: no network
    sim::advanceClock(std::chrono::seconds(30));
    settle();
    EXPECT_TRUE(uploader->taken().empty());

    coordinator->appWillTerminate(*ZDTCORApplication::sharedApplication());
    EXPECT_FALSE(coordinator->hasTimer());
    // The network is back before the last wait, so the silence over two 30-second periods can only
    // come from the stopped timer.
    flags = 2;
    sim::advanceClock(std::chrono::seconds(60));
    settle();
    EXPECT_TRUE(uploader->taken().empty());
}

TEST_F(ZDTCORUploadCoordinatorTest, ForcedUploads) {
    using Calls = std::vector<std::pair<ZDTCORTarget, ZDTCORUploadConditions>>;
    coordinator->forceUploadForTarget(1002);
    coordinator->forceUploadForTarget(1003);  // no uploader
    settle();
    // 20 is the 4 seen in the timer's uploads plus 16, which is present when the upload is forced.
    EXPECT_EQ(uploader->taken(), (Calls{{1002, 20}}));
    flags = 0;
    EXPECT_EQ(coordinator->uploadConditions(), 1u);
    // Forcing does not get past a missing network: with flags 0 the uploader is not called.
    coordinator->forceUploadForTarget(1002);
    settle();
    EXPECT_TRUE(uploader->taken().empty());

    sim::LogCapture capture;
    EXPECT_EQ(coordinator->storageForTarget(1001), storage);
    // An unregistered target gives null and a log line naming it, rather than another target's
    // storage.
    EXPECT_FALSE(coordinator->storageForTarget(1003));
    EXPECT_TRUE(capture.containsSubstring(": A storage must be registered for target 1003"));
}

}  // namespace
