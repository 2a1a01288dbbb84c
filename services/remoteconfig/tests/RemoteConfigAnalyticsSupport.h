#pragma once
// The application's remote configuration on the simulated backend with the
// real analytics connector, and a template with a value, its
// personalization and one running experiment.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/ClockTesting.h"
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
    // Serves `body` once with a new ETag and fetches it: refused whole, it
    // changes neither the fetch time nor the ETag, leaves nothing to activate
    // and the template's value as it was.
    void expectRefused(DIROdadevOvered& config, const std::string& body, int version) {
        sim::BackendScript script;
        script.body = body;
        script.headers.emplace("etag", "etag-wrong-" + std::to_string(version));
        backend_.enqueue("remoteconfig", "fetch", script);
        const auto lastFetchTime = config.lastFetchTime();
        const auto etag = config.settings()->lastETag();

        auto [status, error] = fetch(config);
        EXPECT_EQ(status, DIROdadevOveredFetchStatus::Failure);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 8003);
        EXPECT_EQ(config.lastFetchTime(), lastFetchTime);
        EXPECT_EQ(config.settings()->lastETag(), etag);
        EXPECT_FALSE(activate(config));
        EXPECT_EQ(config.configValueForKey("bezel")->stringValue(), "dark");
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
