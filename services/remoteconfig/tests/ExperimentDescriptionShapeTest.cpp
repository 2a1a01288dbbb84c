// An answer whose experiment descriptions hold one of the wrong inner shape
// is refused whole, through the configuration the application uses and the
// real analytics connector: the running experiment stays set, and the next
// good answer is taken. A program of its own, so that the analytics state
// it reads starts clean.

#include <gtest/gtest.h>

#include "services/remoteconfig/tests/RemoteConfigAnalyticsSupport.h"

namespace {

const std::vector<Dictionary> kRunning{Dictionary{{"name", "exp_1"}, {"value", "2"}}};

class ExperimentDescriptionShapeTest : public RemoteConfigAnalyticsFixture {};

TEST_F(ExperimentDescriptionShapeTest, ADescriptionOfTheWrongShapeRefusesTheAnswerWhole) {
    publishTemplate();
    auto config = instantConfig();
    ASSERT_EQ(fetch(*config).first, DIROdadevOveredFetchStatus::Success);
    ASSERT_TRUE(activate(*config));
    ASSERT_EQ(experiments(), kRunning);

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
            expectRefused(*config, body, ++version);
            EXPECT_EQ(experiments(), kRunning);
        }
    }

    // The next good answer, with the same experiment, is taken whole.
    service().setValue(kRCProject, "reruzera", "bezel", "light");
    ASSERT_EQ(fetch(*config).first, DIROdadevOveredFetchStatus::Success);
    EXPECT_TRUE(activate(*config));
    EXPECT_EQ(config->configValueForKey("bezel")->stringValue(), "light");
    EXPECT_EQ(experiments(), kRunning);
}

}  // namespace
