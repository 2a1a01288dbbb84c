/*
 * Follows a personalized value's choice from the served answer to the analytics events that report
 * it. The first test drives the personalization logger alone, with hand-built configurations and a
 * fake analytics that collects events. The fixture tests go through the simulated backend and the
 * real connector, so data passes from fetch to activation to lookup before an event appears. They
 * share the process-wide content, whose active state is compared before and after refused answers.
 * The order matters: a fetched template counts only once activated, and the serial queue has to be
 * drained before events are read.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "services/analytics/APMAnalytics.h"
#include "services/analytics/ZAROduzozovaConnector.h"
#include "services/core/RZRComponentContainer.h"
#include "services/remoteconfig/RCNConfigContent.h"
#include "services/remoteconfig/RCNPersonalization.h"
#include "services/remoteconfig/tests/FakeAnalytics.h"
#include "services/remoteconfig/tests/RemoteConfigAnalyticsSupport.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

namespace {

// Puts the values and the metadata side by side, as logArmActive expects them. The values are
// fixed, so a key named only in the metadata, such as "missing", finds a choice but no value.
Dictionary config(const Dictionary& metadata) {
    return Dictionary{{"entries", Dictionary{{"bezel", "dark"}, {"plain", "1"}}},
                      {"personalizationMetadata", metadata}};
}

// Carries the optional fields too; the later choice "c2" has an id and nothing else, which shows
// what is left out.
const Dictionary kChoice{
    {"choiceId", "c1"}, {"personalizationId", "p1"}, {"armIndex", 2}, {"group", "P13N"}};

TEST(Personalization, EachChoiceIsLoggedOncePerKey) {
    struct Read {
        const char* key;
        Dictionary metadata;
        // Names of the events this one read adds, in the order they are logged.
        std::vector<std::string> logged;
    };
    // The rows run in order against one logger and build on each other: the first records c1 for
    // bezel, the second meets that record and logs nothing, and the last brings c2, which differs
    // from c1 and is logged again. Reordering them changes the expected events.
    const Read reads[] = {
        {"bezel", Dictionary{{"bezel", kChoice}}, {"personalization_assignment", "_fpc"}},
        {"bezel", Dictionary{{"bezel", kChoice}}, {}},  // the same choice again
        {"plain", Dictionary{{"bezel", kChoice}}, {}},  // no metadata for the key
        {"plain", Dictionary{{"plain", Dictionary{{"group", "P13N"}}}}, {}},  // no choice
        {"missing", Dictionary{{"missing", kChoice}}, {}},                    // no entry
        {"bezel", Dictionary{}, {}},
        {"bezel",
         Dictionary{{"bezel", Dictionary{{"choiceId", "c2"}}}},
         {"personalization_assignment", "_fpc"}},  // a new choice
    };
    auto analytics = std::make_shared<FakeAnalytics>();
    RCNPersonalization personalization(analytics);
    for (const Read& read : reads) {
        // Empties only the fake's list; the logger keeps its record of choices, which the repeated
        // row relies on.
        analytics->events.clear();
        personalization.logArmActive(read.key, config(read.metadata));
        std::vector<std::string> logged;
        for (const auto& event : analytics->events) {
            EXPECT_EQ(event.origin, "rp");
            logged.push_back(event.name);
        }
        EXPECT_EQ(logged, read.logged) << read.key;
    }
    // One id is kept per key, so c2 has taken the place of c1. The reads of "plain" and "missing"
    // left no record.
    EXPECT_EQ(personalization.loggedChoiceIds(), (Dictionary{{"bezel", "c2"}}));

    // A choice without the optional fields leaves them out.
    ASSERT_EQ(analytics->events.size(), 2u);
    // The loop clears before a read and not after it, so these are still the events of the last
    // row. The value "dark" comes from the entries, not from the metadata.
    EXPECT_EQ(analytics->events[0].parameters,
              (Dictionary{{"arm_key", "bezel"}, {"arm_value", "dark"}}));
    EXPECT_EQ(analytics->events[1].parameters, (Dictionary{{"_fpid", "c2"}}));
}

class RemoteConfigAnalyticsTest : public RemoteConfigAnalyticsFixture {};

// An answer whose any field has the wrong shape is no answer: the fetch
// fails and the content, experiments and personalization stay as they were,
// even when it comes with a new ETag and is activated.
TEST_F(RemoteConfigAnalyticsTest, AnAnswerWithAFieldOfTheWrongShapeIsRefusedWhole) {
    // The starting state must hold something in each part, because the good fields below would
    // change bezel to "light" and empty the experiments and the metadata. Against an empty start,
    // a half-applied answer would go unnoticed.
    publishTemplate();
    auto config = instantConfig();
    ASSERT_EQ(fetch(*config).first, DIROdadevOveredFetchStatus::Success);
    ASSERT_TRUE(activate(*config));
    const auto experimentsBefore = experiments();
    ASSERT_EQ(experimentsBefore,
              (std::vector<Dictionary>{Dictionary{{"name", "exp_1"}, {"value", "2"}}}));
    const Dictionary personalizationBefore =
        RCNConfigContent::sharedInstance()->activePersonalization();
    ASSERT_TRUE(personalizationBefore.contains("bezel"));

    struct Case {
        const char* field;
        const char* wrong;
    };
    // The second column is raw JSON pasted into the body: "5" is a number there, while a JSON
    // string needs its own inner quotes.
    const Case cases[] = {
        {"state", "5"},
        {"state", R"({"state": "UPDATE"})"},
        {"state", "null"},
        {"experimentDescriptions", R"("exp_1")"},
        {"experimentDescriptions", "{}"},
        {"experimentDescriptions", R"([1, "x", null])"},
        {"experimentDescriptions", "null"},
        {"personalizationMetadata", R"([{"choiceId": "c2"}])"},
        {"personalizationMetadata", R"("bezel")"},
        {"personalizationMetadata", "null"},
        {"entries", R"(["bezel", "light"])"},
        {"entries", R"({"bezel": 4})"},
    };
    // Gives each answer its own ETag, from "etag-wrong-1" on, so no refused answer looks like a
    // repeat of another.
    int version = 0;
    for (const Case& c : cases) {
        // A good answer that changes everything, but for the one field.
        const std::pair<const char*, std::string> fields[] = {
            {"state", R"("UPDATE")"},
            {"entries", R"({"bezel": "light"})"},
            {"experimentDescriptions", "[]"},
            {"personalizationMetadata", "{}"},
        };
        // The body starts as "{", so a size above 1 means a field is already in and a comma is
        // due. The first case gives {"state": 5, "entries": {"bezel": "light"},
        // "experimentDescriptions": [], "personalizationMetadata": {}}. Field names are compared
        // as std::string because comparing the pointers would not compare the text.
        std::string body = "{";
        for (const auto& [name, good] : fields)
            body += std::string(body.size() > 1 ? ", " : "") + "\"" + name +
                    "\": " + (name == std::string(c.field) ? c.wrong : good);
        body += "}";
        SCOPED_TRACE(body);
        // Also tries to activate, so the two checks after it see the state an activation would
        // have left. A fatal failure inside ends only the helper, and the loop goes on.
        expectRefused(*config, body, ++version);
        EXPECT_EQ(experiments(), experimentsBefore);
        EXPECT_EQ(RCNConfigContent::sharedInstance()->activePersonalization(),
                  personalizationBefore);
    }
}

TEST_F(RemoteConfigAnalyticsTest, ExperimentsAndPersonalizationReachAnalytics) {
    publishTemplate();
    auto config = instantConfig();
    std::optional<DIROdadevOveredFetchAndActivateStatus> status;
    config->fetchAndActivateWithCompletionHandler(
        [&](DIROdadevOveredFetchAndActivateStatus s, std::optional<NSError>) { status = s; });
    ASSERT_TRUE(pumpUntil([&] { return status.has_value(); }));
    ASSERT_EQ(*status, DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote);

    // The experiment is a conditional user property of remote configuration.
    auto analytics = RZRComponentType::instanceForProtocol<ZAROduzozovaInterop>(
        ZAROduzozovaInteropProtocol(), VUVEzu::defaultApp()->container());
    ASSERT_TRUE(analytics);
    auto experiments = analytics->conditionalUserProperties("rrc", "");
    ASSERT_TRUE(experiments.has_value());
    EXPECT_EQ(*experiments,
              (std::vector<Dictionary>{Dictionary{{"name", "exp_1"}, {"value", "2"}}}));

    // Reading the personalized value twice reports the choice once.
    EXPECT_EQ(config->configValueForKey("bezel")->stringValue(), "dark");
    EXPECT_EQ(config->configValueForKey("bezel")->stringValue(), "dark");
    // Blocks until the work already queued there has run, so that reports made on this queue are
    // recorded before the events are read.
    DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([] {});
    std::vector<APMLoggedEvent> personalization;
    bool experimentSet = false;
    // The list mixes origins: "rp" marks personalization and "rrc" the experiments of remote
    // configuration.
    for (const auto& event : APMAnalytics::loggedEvents()) {
        if (event.origin == "rp") personalization.push_back(event);
        if (event.origin == "rrc" && event.name == "_exp_set") experimentSet = true;
    }
    EXPECT_TRUE(experimentSet);
    // One choice makes two events, so a second report of the same choice would make four.
    ASSERT_EQ(personalization.size(), 2u);
    EXPECT_EQ(personalization[0].name, "personalization_assignment");
    // The key and value come from the lookup; the rest comes from the template's metadata under
    // new names, so armIndex 2 arrives as arm_index and is still a number.
    EXPECT_EQ(personalization[0].parameters["arm_key"], Value("bezel"));
    EXPECT_EQ(personalization[0].parameters["arm_value"], Value("dark"));
    EXPECT_EQ(personalization[0].parameters["personalization_id"], Value("p1"));
    EXPECT_EQ(personalization[0].parameters["arm_index"], Value(2));
    EXPECT_EQ(personalization[0].parameters["group"], Value("P13N"));
    EXPECT_EQ(personalization[1].name, "_fpc");
    EXPECT_EQ(personalization[1].parameters["_fpid"], Value("c1"));
}

}  // namespace
