/*
 * Exercises the layer the transport uses to reach the system: reachability flags, the application
 * object, the state directory and the archive functions. Reachability is simulated and its object
 * is shared, so the test that changes it puts it back at the end. The file tests create a
 * TemporaryHome first, because the paths they use lie inside it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/FileSystem.h"
#include "platform/reachability/SCNetworkReachability.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"
#include "services/transport/ZDTCORClock.h"
#include "services/transport/ZDTCORPlatform.h"
#include "platform/testing/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

TEST(ZDTCORPlatformTest, FlagsMeaning) {
    struct Case {
        std::uint32_t flags;
        bool reachable;
    };
    // Bit 2 makes a network reachable and bit 4 cancels that, so 6 (2 | 4) is false. The last row
    // is 65538, since the shift binds tighter than the or: an extra high bit leaves the answer
    // true.
    const Case cases[] = {{0, false}, {2, true}, {4, false}, {6, false}, {2 | 1u << 16, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(ZDTCORFlagsMeanReachable(c.flags), c.reachable) << c.flags;
        EXPECT_FALSE(ZDTCORFlagsMeanMobile(c.flags));
    }
    EXPECT_EQ(ZDTCORCurrentMobileSubtype(), 0);
}

TEST(ZDTCORPlatformTest, CurrentFlagsFollowTheCallbacks) {
    auto reachability = ZDTCORReachability::sharedInstance();
    // Zero drops the value left by a callback, so the next read gives the start-up flags that are
    // compared again further down.
    reachability->setCallbackFlags(0);
    const std::uint32_t startUp = ZDTCORReachability::currentFlags();

    sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable |
                              kSCNetworkReachabilityFlagsConnectionRequired);
    // The change arrives through the main loop; until that has run, the new value 6 (2 | 4) cannot
    // be relied on.
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(ZDTCORReachability::currentFlags(), 6u);
    // Reachable only after a connection: no upload, but the network type is Wi-Fi.
    EXPECT_FALSE(ZDTCORFlagsMeanReachable(ZDTCORReachability::currentFlags()));
    EXPECT_EQ(ZDTCORCurrentNetworkType(), 1);

    reachability->setCallbackFlags(0);
    EXPECT_EQ(ZDTCORReachability::currentFlags(), startUp);
    reachability->setCallbackFlags(kSCNetworkReachabilityFlagsConnectionRequired);
    EXPECT_EQ(ZDTCORCurrentNetworkType(), 0);
    // Order matters: a callback still pending could overwrite the zero, so the loop is drained
    // before the shared object is reset.
    sim::setReachabilityFlags(std::nullopt);
    sim::MainLoop::runUntilIdle();
    reachability->setCallbackFlags(0);
}

TEST(ZDTCORPlatformTest, ApplicationHasNoBackgroundTasks) {
    auto app = ZDTCORApplication::sharedApplication();
    bool called = false;
    // The answer is task 0, the handler is not run, and ending task 0 must be harmless.
    EXPECT_EQ(app->beginBackgroundTaskWithName("x", [&] { called = true; }), 0);
    app->endBackgroundTask(0);
    EXPECT_FALSE(called);
    EXPECT_FALSE(app->isRunningInBackground());
}

TEST(ZDTCORPlatformTest, StateDirectoryIsRecreated) {
    sim::TemporaryHome home;
    const std::string path = ZDTCORStateDirectory().path();
    EXPECT_EQ(path, home.path().string() + "/Library/Caches/zevera-sdks-events");
    EXPECT_TRUE(fs::is_directory(path));
    // Removing the tree between two calls shows that the directory is made again on a later call,
    // not just on the first.
    fs::remove_all(path);
    EXPECT_EQ(ZDTCORStateDirectory().path(), path);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(ZDTCORPlatformTest, ArchiveFunctions) {
    sim::TemporaryHome home;
    ZDTCORClock::registerCoding();
    auto clock = std::make_shared<ZDTCORClock>(1, 2, 3, 4);
    // Neither a nor a/b exists yet, so the write has to create both parents.
    const std::string path = home.path().string() + "/a/b/clock";

    auto inMemory = ZDTCORArchiveObject(clock, "");
    ASSERT_TRUE(inMemory);
    EXPECT_FALSE(fs::exists(path));

    NSError error;
    auto written = ZDTCORArchiveObject(clock, path, &error);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *inMemory);
    auto decoded = ZDTCORUnarchiveObject("ZDTCORClock", path, std::nullopt).as<ZDTCORClock>();
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isEqual(*clock));
    // Only the expected class is accepted; a missing file gives nothing.
    EXPECT_TRUE(ZDTCORUnarchiveObject("ZDTCOREvent", path, std::nullopt).isNil());
    EXPECT_TRUE(ZDTCORUnarchiveObject("ZDTCORClock", path + "-missing", std::nullopt).isNil());

    // A failed write keeps the old file and answers the data with an error.
    sim::FileSystem::failNextWrite(ENOSPC, fs::path(path).parent_path());
    NSError writeError;
    // The values differ from the first clock's 1, 2, 3, 4, so reading the file back tells which of
    // the two is on disk.
    auto other = ZDTCORArchiveObject(std::make_shared<ZDTCORClock>(9, 9, 9, 9), path, &writeError);
    EXPECT_TRUE(other);
    EXPECT_EQ(writeError.code, ENOSPC);
    EXPECT_TRUE(ZDTCORUnarchiveObject("ZDTCORClock", path, std::nullopt)
                    .as<ZDTCORClock>()
                    ->isEqual(*clock));

    EXPECT_FALSE(ZDTCORWriteArchiveData(*inMemory, ""));
    EXPECT_TRUE(ZDTCORWriteArchiveData(*inMemory, home.path().string() + "/c/d"));
    // The directory c exists since the write of c/d, so the failure comes from the armed error and
    // not from a missing parent.
    sim::FileSystem::failNextWrite(EIO, home.path() / "c");
    EXPECT_FALSE(ZDTCORWriteArchiveData(*inMemory, home.path().string() + "/c/e"));
    EXPECT_FALSE(fs::exists(home.path().string() + "/c/e"));
}

}  // namespace
