#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/crash/RZRCrashtrace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/backend/Backend.h"
#include "platform/backend/CrashSettingsBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/net/NSURLSession.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/core/VUVEzuTesting.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRManagerData.h"
#include "services/crash/RZRCTRReportManager.h"
#include "services/crash/RZRCTRSettingsManager.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/crash/RZRCTRUserLogging.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORPlatform.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORUploadCoordinator.h"
#include "services/transport/ZDTLGSUploader.h"
#include "services/util/PRMPromise.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

constexpr auto kGuard = std::chrono::seconds(20);
constexpr const char* kAppID = "1:100000000001:ios:0000000000000001";

class CrashtraceTest : public crashtest::CrashFixture {};

TEST_F(CrashtraceTest, TheChoiceIsStickyWithoutAnInstance) {
    EXPECT_EQ(RZRCrashtrace::crashtrace(), nullptr);
    EXPECT_EQ(RZRCrashtrace::stickySetting(), 0);
    RZRCrashtrace::applyCollectionSetting(true);
    EXPECT_EQ(RZRCrashtrace::stickySetting(), 1);
    EXPECT_TRUE(std::filesystem::exists(RZRCrashtrace::defaultsFilePath()));
    EXPECT_EQ(RZRCrashtrace::defaultsFilePath().rfind(home_.string(), 0), 0u);
    RZRCrashtrace::applyCollectionSetting(false);
    EXPECT_EQ(RZRCrashtrace::stickySetting(), 2);
}

// A configured default app with the crash reporter, its services on a local
// backend.
class FacadeTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        sim::resetCrashtraceForTesting();
        sim::setServiceHostOverride(backend_.url());
        sim::resetCoreForTesting();
        sim::setServiceLibrariesForTesting(std::nullopt);
        // No settings document: a download in flight at the end of a test
        // then writes nothing into the home being removed.
        dynamic_cast<sim::CrashSettingsBackend*>(backend_.service(sim::CrashSettingsBackend::kName))
            ->removeSettingsDocument(kAppID);
    }
    void TearDown() override {
        sim::MainLoop::runUntilIdle();
        // A settings download begun would log its end into the next test's
        // capture: it ends, and its line is written, here. The manager closes
        // its session right after it logs.
        if (auto crashtrace = RZRCrashtrace::crashtrace()) {
            const auto& client = crashtrace->reportManager()->settingsManager()->networkClient();
            if (client && sim::crashtraceSettingsFetchStarted()) {
                const auto session = client->session();
                sim::MainLoop::runUntil([&] { return session->isInvalidated(); }, kGuard);
            }
            sim::flushZVULogger();
        }
        sim::resetCoreForTesting();
        // The events a test logged are written, and may start uploads that
        // look into the home the fixture removes, along the event
        // transport's queues in this order: all of that ends first, and the
        // clock stays still until the home is gone, so that no upload timer
        // fires in between.
        ZDTCORTransformer::sharedInstance()->eventWritingQueue()->sync([] {});
        ZDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
        ZDTCORUploadCoordinator::sharedInstance()->coordinationQueue()->sync([] {});
        ZDTLGSUploader::sharedInstance()->waitForUploadFinishedWithTimeout(60);
        ZDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
        // The upload timer would fire on the real clock once the home is
        // gone, and its sweep make the store's folders there again.
        ZDTCORUploadCoordinator::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
        sim::clearServiceHostOverride();
        CrashFixture::TearDown();
        sim::useRealClock();
    }
    std::shared_ptr<RZRCrashtrace> configure() {
        RZRInstallations::registerLibrary();
        RZRCrashtrace::registerLibrary();
        VUVEzu::configureWithOptions(std::make_shared<RZROptions>(
            Dictionary{{"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
                       {"PROJECT_ID", "project-crash"},
                       {"ZEVERA_APP_ID", kAppID},
                       {"ZCM_SENDER_ID", "12345"}}));
        return RZRCrashtrace::crashtrace();
    }
    bool settle(const std::shared_ptr<PRMPromise>& promise) {
        return sim::MainLoop::runUntil([&] { return !promise->isPending(); }, kGuard);
    }
    sim::Backend backend_;
};

TEST_F(FacadeTest, StartsCaptureOnceForTheDefaultApp) {
    RZRCrashtrace::applyCollectionSetting(true);
    auto crashtrace = configure();
    ASSERT_TRUE(crashtrace);
    ASSERT_TRUE(settle(crashtrace->startup()));
    EXPECT_EQ(crashtrace->startup()->value(), PRMValue(true));
    EXPECT_TRUE(crashtrace->isCrashtraceCollectionEnabled());
    EXPECT_FALSE(crashtrace->didCrashDuringPreviousExecution());
    EXPECT_TRUE(crashtrace->reportManager()->currentReport());
    ASSERT_TRUE(settle(crashtrace->reportManager()->unsentReportsHandled()));
    // Start-up timing lands in the report once the first main-loop turn ran.
    sim::MainLoop::runUntilIdle();
    RZRCTRContextLoggingQueue()->sync([] {});
    auto internal = RZRCTRUserLoggingGetCompactedKVEntries(
        &_rzrctrContext.readonly->logging.internalKVStorage, true);
    ASSERT_TRUE(internal);
    for (const char* key : {"com.crashtrace.kit-start-time", "com.crashtrace.first-run-loop-time"})
        EXPECT_TRUE(internal->contains(key)) << key;

    sim::LogCapture capture;
    EXPECT_FALSE(RZRCrashtrace::initWithApp(VUVEzu::defaultApp(), {}, nullptr, nullptr));
    EXPECT_FALSE(crashtrace->developmentPlatformName());
    sim::flushZVULogger();
    EXPECT_TRUE(
        capture.containsSubstring("Cannot instantiate more than one instance of Crashtrace."));
    EXPECT_TRUE(capture.containsSubstring("developmentPlatformName is write-only"));
}

TEST_F(FacadeTest, ALegacyInfoKeyStopsStartUp) {
    writeInfo(Dictionary{{"CFBundleIdentifier", Value("com.vantorel.Lumbrel")},
                         {"CFBundleVersion", Value("107")},
                         {"CFBundleShortVersionString", Value("2.4.1")},
                         {"reruzera_crashtrace_collection_enabled", Value(true)}});
    sim::LogCapture capture;
    auto crashtrace = configure();
    ASSERT_TRUE(crashtrace);
    ASSERT_TRUE(settle(crashtrace->startup()));
    EXPECT_EQ(crashtrace->startup()->value(), PRMValue(false));
    EXPECT_FALSE(crashtrace->reportManager()->currentReport());
    sim::flushZVULogger();
    for (const char* line :
         {"Found legacy data collection key in app's Info.plist",
          "Please update your Info.plist to use the new data collection key",
          "The legacy data collection Info.plist value could be overridden",
          "The new value can be overridden by calling", "Crash reporting could not be initialized"})
        EXPECT_TRUE(capture.containsSubstring(line)) << line;
}

TEST_F(FacadeTest, HeldReportsWaitForOneCheckAndTheFirstAction) {
    RZRCrashtrace::applyCollectionSetting(false);
    auto crashtrace = configure();
    ASSERT_TRUE(crashtrace);
    std::optional<bool> first, second;
    crashtrace->checkForUnsentReportsWithCompletion([&](bool available) { first = available; });
    crashtrace->checkForUnsentReportsWithCompletion([&](bool available) { second = available; });
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return first && second; }, kGuard));
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    EXPECT_TRUE(crashtrace->startup()->isPending());
    crashtrace->sendUnsentReports();
    crashtrace->deleteUnsentReports();
    ASSERT_TRUE(settle(crashtrace->startup()));
    EXPECT_EQ(crashtrace->startup()->value(), PRMValue(true));
}

TEST_F(FacadeTest, SettingsAreFetchedAtMostOncePerProcess) {
    RZRCrashtrace::applyCollectionSetting(true);
    sim::LogCapture capture;
    auto crashtrace = configure();
    ASSERT_TRUE(crashtrace);
    auto session = crashtrace->reportManager()->settingsManager()->networkClient()->session();
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return session->isInvalidated(); }, kGuard));
    // The failed fetch left the cache expired; asking again starts nothing.
    crashtrace->reportManager()->beginSettingsWithToken(RZRCTRDataCollectionToken::validToken());
    sim::MainLoop::runUntilIdle();
    sim::flushZVULogger();
    EXPECT_EQ(backend_.requestCount(sim::CrashSettingsBackend::kName), 1u);
    std::size_t failures = 0;
    for (const auto& line : capture.lines())
        if (line.find("Failed to download settings.") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 1u);
}

// A work queue held up for good does not keep start-up from ending.
TEST_F(FacadeTest, AStuckWorkQueueEndsStartUpAfterABoundedWait) {
    sim::useVirtualClock();
    RZRCrashtrace::applyCollectionSetting(false);
    auto crashtrace = configure();
    ASSERT_TRUE(crashtrace);
    auto release = std::make_shared<DispatchSemaphore>(0);
    crashtrace->reportManager()->managerData()->operationQueue->async(
        [release] { release->wait(); });
    crashtrace->sendUnsentReports();
    auto handled = crashtrace->reportManager()->unsentReportsHandled();
    const bool ended = sim::MainLoop::runUntil(
        [&] {
            sim::advanceClock(sim::seconds(1));
            return !handled->isPending();
        },
        kGuard);
    release->signal();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(settle(crashtrace->startup()));
    // What was queued behind the stuck block ends before the test does.
    crashtrace->reportManager()->managerData()->operationQueue->sync([] {});
}

}  // namespace
