// An answer whose experiment descriptions hold one of the wrong inner shape
// is refused whole, through the configuration the application uses and the
// real analytics connector: the running experiment stays set, and the next
// good answer is taken. A program of its own, so that the analytics state
// it reads starts clean.

#include <gtest/gtest.h>

#include <atomic>

#include "services/analytics/ZAROduzozovaConnector.h"
#include "services/core/RZRComponentContainer.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

namespace {

const std::vector<Dictionary> kRunning{Dictionary{{"name", "exp_1"}, {"value", "2"}}};

class ExperimentDescriptionShapeTest : public BackendFixture {
  protected:
    void registerMoreLibraries() override { ZAROduzozovaConnector::registerLibrary(); }

    void publish(const std::string& bezel) {
        service().setValue(kRCProject, "reruzera", "bezel", bezel);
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
    // The experiments analytics holds for remote configuration.
    std::optional<std::vector<Dictionary>> running() {
        auto analytics = RZRComponentType::instanceForProtocol<ZAROduzozovaInterop>(
            ZAROduzozovaInteropProtocol(), VUVEzu::defaultApp()->container());
        if (!analytics) return std::nullopt;
        return analytics->conditionalUserProperties("rrc", "");
    }
};

TEST_F(ExperimentDescriptionShapeTest, ADescriptionOfTheWrongShapeRefusesTheAnswerWhole) {
    publish("dark");
    auto config = instantConfig();
    ASSERT_EQ(fetch(*config).first, DIROdadevOveredFetchStatus::Success);
    ASSERT_TRUE(activate(*config));
    ASSERT_EQ(running(), kRunning);

    // Each a list of descriptions, one of them short of the shape analytics
    // needs, beside a good one.
    const char* kGood = R"({"experimentId":"exp_1","variantId":"2"})";
    const char* wrongs[] = {
        "{}",
        R"({"experimentId":1,"variantId":"2"})",
        R"({"experimentId":null,"variantId":"2"})",
        R"({"experimentId":"exp_1","variantId":["2"]})",
        R"({"experimentId":"exp_1","variantId":null})",
        R"({"experimentId":"exp_1","variantId":{"id":"2"}})",
        R"({"experimentId":"","variantId":"2"})",
        "[]",
        "null",
    };
    int version = 0;
    for (const char* wrong : wrongs) {
        for (bool first : {true, false}) {
            const std::string list = first ? std::string("[") + wrong + ", " + kGood + "]"
                                           : std::string("[") + kGood + ", " + wrong + "]";
            const std::string body = R"({"state": "UPDATE", "entries": {"bezel": "light"}, )"
                                     R"("experimentDescriptions": )" +
                                     list + "}";
            SCOPED_TRACE(body);
            sim::BackendScript script;
            script.body = body;
            script.headers.emplace("etag", "etag-wrong-" + std::to_string(++version));
            backend_.enqueue("remoteconfig", "fetch", script);
            const auto lastFetchTime = config->lastFetchTime();
            const auto etag = config->settings()->lastETag();

            auto [status, error] = fetch(*config);
            EXPECT_EQ(status, DIROdadevOveredFetchStatus::Failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 8003);
            EXPECT_EQ(config->lastFetchTime(), lastFetchTime);
            EXPECT_EQ(config->settings()->lastETag(), etag);
            EXPECT_FALSE(activate(*config));
            EXPECT_EQ(config->configValueForKey("bezel")->stringValue(), "dark");
            EXPECT_EQ(running(), kRunning);
        }
    }

    // The next good answer, with the same experiment, is taken whole.
    publish("light");
    ASSERT_EQ(fetch(*config).first, DIROdadevOveredFetchStatus::Success);
    EXPECT_TRUE(activate(*config));
    EXPECT_EQ(config->configValueForKey("bezel")->stringValue(), "light");
    EXPECT_EQ(running(), kRunning);
}

}  // namespace
