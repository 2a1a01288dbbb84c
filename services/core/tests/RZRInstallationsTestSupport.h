#pragma once
// A fixture for installations tests: a temporary home, the virtual clock, a
// simulated backend on 127.0.0.1 that every service address points at, and
// helpers that pump the main loop until a promise settles.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/backend/Backend.h"
#include "platform/backend/InstallationsBackend.h"
#include "platform/bundle/Home.h"
#include "platform/testing/TemporaryHome.h"
#include "services/core/RZRInstallationsIDController.h"
#include "services/util/PRMPromise.h"

inline constexpr const char* kTestAppID = "1:100000000001:ios:0000000000000000";
inline constexpr const char* kTestProject = "project-test";
inline constexpr const char* kTestAPIKey = "AIzaSyTestTestTestTestTestTestTestTest1";
inline constexpr const char* kDefaultApp = "__VUVEZU_DEFAULT";

// A backoff controller on the virtual clock, shared with the test.
std::shared_ptr<RZRInstallationsBackoffController> makeVirtualBackoff();

class InstallationsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Pumps the main loop until the promise settles (a real-time guard only
    // as a safety net).
    PRMValue await(const std::shared_ptr<PRMPromise>& promise,
                   std::optional<NSError>* error = nullptr);
    // As await, also advancing the virtual clock while nothing is ready, for
    // flows that wait on a timer (the retry after a 500).
    PRMValue awaitAdvancing(const std::shared_ptr<PRMPromise>& promise,
                            std::optional<NSError>* error = nullptr);
    // Waits until no promise is pending.
    void settle();

    std::shared_ptr<RZRInstallationsIDController> makeController(
        const std::string& appName = kDefaultApp,
        std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoff = nullptr);
    std::shared_ptr<RZRInstallationsItem> storedItem(const std::string& appName = kDefaultApp);

    std::filesystem::path home_;
    std::unique_ptr<sim::TemporaryHome> temporaryHome_;
    std::unique_ptr<sim::Backend> backend_;
    sim::InstallationsBackend* service_ = nullptr;
};
