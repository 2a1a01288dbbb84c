#pragma once
// One measurement engine on the virtual clock against the simulated backend,
// started the same way for every test that drives it whole: its upload state
// cleared, the network up, the events of its own start-up deleted and no
// upload armed, so that a test begins from what it queues itself.
//
// Idle means that no request of the engine is in flight (on the wire
// included) and that what a timer that fired queued has run. The clock moves on only while
// the engine is idle, and never past the moment its upload timer fires, so
// a request's time-out is never spent by the test's own steps of the clock:
// a request starts at the end of a step, and the next step waits for its
// answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/backend/Backend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/DOZIvedidi.h"

namespace measurement_test {

inline constexpr const char* kEngineAppID = "1:123:ios:abc";

// The measurement monitor's lines, for failure messages.
inline std::string monitorText() {
    std::string out;
    for (const auto& line : APMMeasurement::monitor().lines()) {
        out += std::to_string(line.messageCode) + " " + line.message;
        for (const auto& context : line.contexts) out += " | " + context.description();
        out += "\n";
    }
    return out;
}

// Runs `block` on the engine's worker queue and returns once it has run.
inline void onWorker(APMMeasurement& engine, const std::function<void()>& block) {
    engine.scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
}

// Starts the engine for `appID` against whatever host the services are
// pointed at.
inline void startEngine(const std::string& appID, std::shared_ptr<APMMeasurement>& engine) {
    auto persisted = APMPersistedConfig::sharedInstance();
    persisted->setLastSuccessfulUploadTimestamp(0);
    persisted->setLastFailedUploadTimestamp(0);
    persisted->setLastBackoffTimestamp(0);
    persisted->setConfigServerLastModifiedString(std::nullopt);
    engine = APMMeasurement::initWithAppID(appID, true, false, std::nullopt);
    ASSERT_TRUE(engine);
    onWorker(*engine, [] {});
    ASSERT_TRUE(engine->didInitializeComponents());
    auto network = std::dynamic_pointer_cast<DOZIvedidi>(engine->network());
    ASSERT_TRUE(network);
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return network->isNetworkConnected(); },
                                        std::chrono::seconds(20)));
    onWorker(*engine, [&] {
        auto& store = engine->database()->store();
        store.executeSQL("DELETE FROM raw_events");
        store.executeSQL("DELETE FROM raw_events_metadata");
        engine->alarm().cancel();
    });
    APMMeasurement::monitor().clearLines();
}

// Starts the process's shared engine for `appID` (the one the application's
// entry points reach) and returns once its worker queue has run what its
// start queued and its components are set up.
inline void startSharedEngine(const std::string& appID, std::shared_ptr<APMMeasurement>& engine) {
    APMMeasurement::initializeSharedInstanceWithAppID(appID, true, false, std::nullopt);
    engine = APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine);
    onWorker(*engine, [] {});
    onWorker(*engine, [] {});
    ASSERT_TRUE(engine->didInitializeComponents());
}

// Seconds until the engine's upload timer fires; none when it is not armed.
inline std::optional<double> untilUploadTimer(APMMeasurement& engine) {
    std::optional<double> left;
    onWorker(engine, [&] {
        if (auto armed = engine.alarm().scheduledTimestamp())
            left = std::max(0.0, *armed - sim::wallClockSeconds());
    });
    return left;
}

inline bool isBusy(APMMeasurement& engine) {
    // A timer that is running now queues its work before it ends: the first
    // pass waits for it, the second sees what it queued.
    onWorker(engine, [] {});
    bool busy = false;
    onWorker(engine,
             [&] { busy = engine.isNetworkRequestPending() || sim::activeTransferCount() > 0; });
    return busy;
}

// Waits (a real-time guard only) until the engine is idle.
inline void waitIdle(APMMeasurement& engine) {
    for (;;) {
        if (!isBusy(engine)) return;
        ASSERT_TRUE(
            sim::MainLoop::runUntil([&] { return !isBusy(engine); }, std::chrono::seconds(20)));
    }
}

// Moves the virtual clock on by `seconds` while the engine is idle, in steps
// that end where the upload timer fires (a timer already due fires at a step
// of none).
inline void advanceWhileIdle(APMMeasurement& engine, double seconds) {
    waitIdle(engine);
    for (int steps = 0; seconds > 0; ++steps) {
        ASSERT_LT(steps, 100000) << "the upload timer keeps coming due";
        double step = seconds;
        if (auto left = untilUploadTimer(engine)) step = std::min(step, *left);
        sim::advanceClock(sim::seconds(step));
        seconds -= step;
        waitIdle(engine);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

inline void stopEngine(std::shared_ptr<APMMeasurement>& engine) {
    if (engine) {
        waitIdle(*engine);
        onWorker(*engine, [&] { engine->alarm().cancel(); });
    }
    engine.reset();
}

}  // namespace measurement_test

// A test with its own home, backend and engine on the virtual clock.
class MeasurementEngineTest : public ::testing::Test {
  protected:
    // The application the engine runs for.
    virtual std::string engineAppID() { return measurement_test::kEngineAppID; }

    void SetUp() override {
        sim::useVirtualClock();
        sim::setServiceHostOverride(backend_.url());
        measurement_test::startEngine(engineAppID(), engine_);
        if (HasFatalFailure()) return;
        backend_.clearRequests();
    }
    void TearDown() override {
        measurement_test::stopEngine(engine_);
        sim::clearServiceHostOverride();
        sim::useRealClock();
    }

    void onWorker(const std::function<void()>& block) {
        measurement_test::onWorker(*engine_, block);
    }
    void waitIdle() { measurement_test::waitIdle(*engine_); }
    void advanceWhileIdle(double seconds) { measurement_test::advanceWhileIdle(*engine_, seconds); }
    sim::MeasurementBackend& measurement() {
        return *static_cast<sim::MeasurementBackend*>(
            backend_.service(sim::MeasurementBackend::kName));
    }

    MeasurementTempHome home_;
    sim::Backend backend_;
    std::shared_ptr<APMMeasurement> engine_;
};
