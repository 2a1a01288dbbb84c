/*
 * Gives the tests an isolated environment and ways to wait for asynchronous work. Setup creates a
 * temporary home, a virtual clock and a local backend that service requests are redirected to, and
 * teardown undoes this once outstanding work has ended. The waiting helpers run the main loop,
 * since promise callbacks need it, and one of them also moves the clock forward for retries.
 */
#include "services/core/tests/RZRInstallationsTestSupport.h"

#include <unistd.h>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/keychain/SecItem.h"
#include "platform/keychain/SecItemTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/util/ZVUKeychainStorage.h"

// The time source reads the virtual clock on each call, so back-off intervals end when a test
// advances that clock.
std::shared_ptr<RZRInstallationsBackoffController> makeVirtualBackoff() {
    return std::make_shared<RZRInstallationsBackoffController>(
        [] { return sim::toSeconds(sim::Clock::now().time_since_epoch()); });
}

void InstallationsTest::SetUp() {
    temporaryHome_ = std::make_unique<sim::TemporaryHome>("installations-test");
    home_ = temporaryHome_->path();
    sim::Keychain::clearFailures();
    sim::useVirtualClock();
    backend_ = std::make_unique<sim::Backend>();
    // Borrowed from backend_, so it must not be used after the backend is reset in TearDown.
    service_ = &backend_->installations();
    sim::setServiceHostOverride(backend_->url());
}

void InstallationsTest::TearDown() {
    // Work still running uses the backend and the home directory, so it has to finish before
    // either is destroyed.
    settle();
    sim::clearServiceHostOverride();
    backend_.reset();
    sim::Keychain::clearFailures();
    sim::useRealClock();
    temporaryHome_.reset();
}

PRMValue InstallationsTest::await(const std::shared_ptr<PRMPromise>& promise,
                                  std::optional<NSError>* error) {
    // Running out of time records a failure but does not stop the test, and the promise is then
    // read while still pending.
    EXPECT_TRUE(
        sim::MainLoop::runUntil([&] { return !promise->isPending(); }, std::chrono::seconds(30)));
    // Assigned on success as well, which clears an error left from an earlier call.
    if (error) *error = promise->error();
    return promise->value();
}

PRMValue InstallationsTest::awaitAdvancing(const std::shared_ptr<PRMPromise>& promise,
                                           std::optional<NSError>* error) {
    // The clock moves only while nothing is at work or in flight, so a retry's
    // wait is measured on the virtual clock alone, however slow the machine.
    const auto quiet = [] {
        return sim::MainLoop::pendingCount() == 0 && sim::busyDispatchBlocks() == 0 &&
               sim::activeTransferCount() == 0;
    };
    // At most 2000 steps of 0.25 s, so up to 500 virtual seconds; a promise still pending after
    // that is left to await.
    for (int i = 0; i < 2000 && promise->isPending(); ++i) {
        sim::MainLoop::runUntil([&] { return !promise->isPending() || quiet(); },
                                std::chrono::seconds(30));
        if (promise->isPending()) sim::advanceAndRun(sim::seconds(0.25));
    }
    return await(promise, error);
}

void InstallationsTest::settle() {
    // Promise work may queue blocks on the main loop, so the loop is drained last.
    PRMWaitForAllPromises(30);
    sim::MainLoop::runUntilIdle();
}

// Controllers made here share one keychain service, so a second one with the same app name finds
// the records of the first, as after a restart.
std::shared_ptr<RZRInstallationsIDController> InstallationsTest::makeController(
    const std::string& appName,
    std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoff) {
    auto storage = ZVUKeychainStorage::initWithService(
        RZRInstallationsIDController::keychainServiceWithAppID(kTestAppID));
    return RZRInstallationsIDController::initWithZeveraAppID(
        kTestAppID, appName, RZRInstallationsStore::initWithSecureStorage(storage, std::nullopt),
        RZRInstallationsAPIService::initWithAPIKey(kTestAPIKey, kTestProject),
        RZRInstallationsIIDStore::init(),
        RZRInstallationsIIDTokenStore::initWithZCMSenderID("12345"),
        backoff ? backoff : makeVirtualBackoff());
}

// Reads through a new store, so the result is what was persisted and not what a controller holds
// in memory.
std::shared_ptr<RZRInstallationsItem> InstallationsTest::storedItem(const std::string& appName) {
    auto storage = ZVUKeychainStorage::initWithService(
        RZRInstallationsIDController::keychainServiceWithAppID(kTestAppID));
    auto store = RZRInstallationsStore::initWithSecureStorage(storage, std::nullopt);
    return await(store->installationForAppID(kTestAppID, appName)).as<RZRInstallationsItem>();
}
