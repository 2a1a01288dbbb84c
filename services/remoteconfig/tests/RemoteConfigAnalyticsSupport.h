#pragma once
// The application's remote configuration on the simulated backend with the
// real analytics connector, and a template with a value, its
// personalization and one running experiment.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "services/analytics/ZAROduzozovaConnector.h"
#include "services/core/RZRComponentContainer.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

class RemoteConfigAnalyticsFixture : public BackendFixture {
  protected:
    void registerMoreLibraries() override { ZAROduzozovaConnector::registerLibrary(); }

    // A value, its personalization and one experiment at the service.
    void publishTemplate() {
        service().setValue(kRCProject, "reruzera", "bezel", "dark");
        service().setPersonalization(
            kRCProject, "reruzera",
            R"({"bezel":{"choiceId":"c1","personalizationId":"p1","armIndex":2,"group":"P13N"}})");
        service().setExperiments(kRCProject, "reruzera",
                                 R"([{"experimentId":"exp_1","variantId":"2",)"
                                 R"("experimentStartTimeMillis":5000,"triggerTimeoutMillis":60000,)"
                                 R"("timeToLiveMillis":600000,)"
                                 R"("overflowPolicy":"DISCARD_OLDEST"}])");
    }
    std::pair<DIROdadevOveredFetchStatus, std::optional<NSError>> fetch(DIROdadevOvered& config) {
        sim::advanceClock(sim::seconds(1));
        std::optional<std::pair<DIROdadevOveredFetchStatus, std::optional<NSError>>> outcome;
        config.fetchWithCompletionHandler(
            [&](DIROdadevOveredFetchStatus status, std::optional<NSError> error) {
                outcome.emplace(status, error);
            });
        EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(std::make_pair(DIROdadevOveredFetchStatus::Failure, std::nullopt));
    }
    bool activate(DIROdadevOvered& config) {
        // The completion may run on the configuration's own queue.
        std::atomic<int> changed{-1};
        config.activateWithCompletion([&](bool c, std::optional<NSError>) { changed = c ? 1 : 0; });
        EXPECT_TRUE(pumpUntil([&] { return changed.load() >= 0; }));
        DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([] {});
        sim::MainLoop::runUntilIdle();
        return changed.load() == 1;
    }
    std::optional<std::vector<Dictionary>> experiments() {
        auto analytics = RZRComponentType::instanceForProtocol<ZAROduzozovaInterop>(
            ZAROduzozovaInteropProtocol(), VUVEzu::defaultApp()->container());
        if (!analytics) return std::nullopt;
        return analytics->conditionalUserProperties("rrc", "");
    }
};
