#pragma once
// A configured default app whose services all live on a simulated backend
// on 127.0.0.1, in a temporary home, on the virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/backend/Backend.h"
#include "platform/backend/RemoteConfigBackend.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/core/VUVEzuTesting.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/remoteconfig/DIROdadevOveredComponent.h"
#include "services/remoteconfig/tests/TestBundle.h"
#include "platform/testing/TemporaryHome.h"

inline constexpr const char* kRCProject = "project-rc";
inline constexpr const char* kRCAppID = "1:100000000001:ios:0000000000000000";
inline constexpr const char* kRCAPIKey = "AIzaSyTestTestTestTestTestTestTestTest1";

inline std::shared_ptr<RZROptions> remoteConfigTestOptions() {
    Dictionary d{{"API_KEY", kRCAPIKey},
                 {"PROJECT_ID", kRCProject},
                 {"ZEVERA_APP_ID", kRCAppID},
                 {"ZCM_SENDER_ID", "12345"}};
    return std::make_shared<RZROptions>(d);
}

// The shared instance, set to fetch whenever asked.
inline std::shared_ptr<DIROdadevOvered> instantConfig() {
    auto config = DIROdadevOvered::remoteConfig();
    auto settings = std::make_shared<DIROdadevOveredSettings>();
    settings->setMinimumFetchInterval(0);
    config->setConfigSettings(settings);
    return config;
}

class BackendFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        DIROdadevOvered::resetForTesting();
        useTestBundle(home_.path(), "Lumbrel",
                      {{"CFBundleIdentifier", "com.example.lumbrel"},
                       {"CFBundleShortVersionString", "2.0"},
                       {"CFBundleVersion", "200"}});
        sim::setServiceHostOverride(backend_.url());
        sim::resetCoreForTesting();
        sim::setServiceLibrariesForTesting(std::nullopt);
        RZRInstallations::registerLibrary();
        DIROdadevOveredComponent::registerLibrary();
        registerMoreLibraries();
        VUVEzu::configureWithOptions(remoteConfigTestOptions());
    }
    // Libraries a test adds to the app before it is configured.
    virtual void registerMoreLibraries() {}
    void TearDown() override {
        sim::MainLoop::runUntilIdle();
        DIROdadevOvered::resetForTesting();
        sim::resetCoreForTesting();
        sim::clearServiceHostOverride();
        sim::clearMainBundlePath();
        sim::useRealClock();
    }
    // Pumps the main loop until done() holds (a real-time guard only).
    template <class F>
    bool pumpUntil(F done) {
        return sim::MainLoop::runUntil(done, std::chrono::seconds(30));
    }
    sim::RemoteConfigBackend& service() { return backend_.remoteConfig(); }

    sim::TemporaryHome home_;
    sim::Backend backend_;
};
