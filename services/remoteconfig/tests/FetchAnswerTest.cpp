/*
 * Pins down what RCNFetchAnswer::parse makes of a response body. There are three outcomes: no
 * answer but an error text, an answer whose invalidReason tells why it must not be used, and an
 * answer that can be taken. The tables feed small JSON bodies through the parse helper and compare
 * the exact wording of the reasons, so rewording one in the parser means changing it here too.
 * Accepted answers are compared through texts for the entries and json for the other fields.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/foundation/JSON.h"
#include "services/remoteconfig/RCNFetchAnswer.h"

namespace {

std::optional<RCNFetchAnswer> parse(const std::string& body, std::string* error = nullptr) {
    return RCNFetchAnswer::parse(Data(body.begin(), body.end()), error);
}

// The entries as texts, the later of a key given twice.
std::map<std::string, std::string> texts(const RCNFetchAnswer& answer) {
    std::map<std::string, std::string> out;
    // Walks the entries in their order, so a later duplicate overwrites the earlier one. A value
    // without a text shows up as "<bytes>" instead of passing for an empty one.
    for (const auto& [key, value] : answer.entries) {
        EXPECT_EQ(value->source(), DIROdadevOveredSource::Remote) << key;
        out[key] = value->stringValue().value_or("<bytes>");
    }
    return out;
}

// Expected values go through the JSON reader so that numbers and nested nulls get the form it
// gives them. Text that cannot be read turns into a null value without any failure, so a typo in
// an expectation would be compared as null.
Value json(const std::string& text) {
    return NSJSONSerialization::JSONObjectWithData(Data(text.begin(), text.end()), nullptr, true)
        .value_or(Value());
}

TEST(FetchAnswer, BodiesThatAreNoObjectGiveNoAnswerAndSayWhy) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The cases below keep only pointers into these two strings, so the strings must outlive the
    // table.
    const std::string unreadable =
        "The data couldn't be read because it isn't in the correct "
        "format.";
    const std::string notObject = "The answer is not a JSON object.";
    // The first four cannot be read as JSON: empty, cut off before its closing braces, followed by
    // a second value, and holding a byte that UTF-8 does not allow. The cut-off one shows that a
    // complete state and entry at the front are not handed out as a partial answer. The other
    // three are valid JSON with something other than an object at the top.
    const Case cases[] = {
        {"", unreadable.c_str()},
        {R"({"state": "UPDATE", "entries": {"a": "1")", unreadable.c_str()},
        {R"({"state": "UPDATE"} {})", unreadable.c_str()},
        {"{\"entries\": {\"a\": \"\xff\"}}", unreadable.c_str()},
        {R"(["state", "UPDATE"])", notObject.c_str()},
        {R"("UPDATE")", notObject.c_str()},
        {"12", notObject.c_str()},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse(c.body, &error)) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
    }
}

TEST(FetchAnswer, EntriesOfTheWrongShapeAreRefusedWhole) {
    struct Case {
        const char* body;
        const char* reason;
    };
    // One bad value spoils the whole set: with a and c correct and b a number, the reason names b
    // and not even a is kept.
    const Case cases[] = {
        {R"({"state": "UPDATE", "entries": "a=1"})", "the entries are not an object"},
        {R"({"state": "UPDATE", "entries": ["a", "1"]})", "the entries are not an object"},
        {R"({"state": "UPDATE", "entries": null})", "the entries are not an object"},
        {R"({"state": "UPDATE", "entries": {"a": "1", "b": 2, "c": "3"}})",
         "the value of b is not a text"},
        {R"({"state": "UPDATE", "entries": {"a": "1", "b": {"c": "3"}}})",
         "the value of b is not a text"},
        {R"({"state": "UPDATE", "entries": {"a": ["1"], "b": "2"}})",
         "the value of a is not a text"},
        {R"({"state": "UPDATE", "entries": {"a": null}})", "the value of a is not a text"},
        {R"({"state": "UPDATE", "entries": {"a": true}})", "the value of a is not a text"},
        // Of "entries" given twice the later counts, a wrong one too.
        {R"({"state": "UPDATE", "entries": {"a": "1"}, "entries": 7})",
         "the entries are not an object"},
    };
    for (const Case& c : cases) {
        auto answer = parse(c.body);
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->invalidEntries, c.reason) << c.body;
        EXPECT_EQ(answer->invalidReason(), c.reason) << c.body;
        EXPECT_TRUE(answer->entries.empty()) << c.body;
        // The fields hold only true under "entries", a sign that the name was present; the content
        // belongs in the entries list.
        EXPECT_EQ(answer->fields["entries"], Value(true)) << c.body;
    }
    // Only an update is taken as content: other states need no entries.
    auto unchanged = parse(R"({"state": "NO_CHANGE", "entries": 3})");
    ASSERT_TRUE(unchanged);
    // The fault is still recorded, but invalidReason passes it on only for an update, so
    // invalidEntries alone does not mean that the answer is refused.
    EXPECT_TRUE(unchanged->invalidEntries);
    EXPECT_FALSE(unchanged->invalidReason());
}

// Every field the client reads must have its shape, in any state; absent
// ones are fine.
TEST(FetchAnswer, AnyFieldOfTheWrongShapeRefusesTheAnswer) {
    struct Case {
        const char* field;
        const char* value;
        const char* reason;  // null: the answer is taken
    };
    // Descriptions are checked one by one and the first fault is reported: [{}] lacks both ids but
    // names experimentId. An empty experimentId counts as no text. An explicit null is refused,
    // unlike an absent field, while an empty list is accepted.
    const Case cases[] = {
        {"state", "5", "the state is not a text"},
        {"state", R"({"a": 1})", "the state is not a text"},
        {"state", "null", "the state is not a text"},
        {"experimentDescriptions", R"("exp_1")", "the experiment descriptions are not a list"},
        {"experimentDescriptions", "{}", "the experiment descriptions are not a list"},
        {"experimentDescriptions", "null", "the experiment descriptions are not a list"},
        {"experimentDescriptions", R"([{"experimentId": "e", "variantId": "2"}, 1])",
         "an experiment description is not an object"},
        {"experimentDescriptions", R"([1, "x", null])",
         "an experiment description is not an object"},
        {"experimentDescriptions", "[{}]",
         "an experiment description's experimentId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": 1, "variantId": "2"}])",
         "an experiment description's experimentId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": null, "variantId": "2"}])",
         "an experiment description's experimentId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": "", "variantId": "2"}])",
         "an experiment description's experimentId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": "e"}])",
         "an experiment description's variantId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": "e", "variantId": ["2"]}])",
         "an experiment description's variantId is not a text"},
        {"experimentDescriptions", R"([{"experimentId": "e", "variantId": "2"}, {}])",
         "an experiment description's experimentId is not a text"},
        {"experimentDescriptions",
         R"([{"experimentId": "e", "variantId": "2", "triggerEvent": {"a": 1}}])",
         "an experiment description's triggerEvent is not a single value"},
        {"experimentDescriptions",
         R"([{"experimentId": "e", "variantId": "2", "affectedParameterKeys": "k"}])",
         "an experiment description's affectedParameterKeys is not a list"},
        {"experimentDescriptions",
         R"([{"experimentId": "e", "variantId": "2", "affectedParameterKeys": [1]}])",
         "an experiment description's affectedParameterKeys holds a wrong value"},
        {"experimentDescriptions",
         R"([{"experimentId": "e", "variantId": "2", "ongoingExperiments": ["e"]}])",
         "an experiment description's ongoingExperiments holds a wrong value"},
        {"experimentDescriptions", "[]", nullptr},
        {"experimentDescriptions",
         R"([{"experimentId": "e", "variantId": "2", "triggerTimeoutMillis": "15", )"
         R"("affectedParameterKeys": ["k"], "ongoingExperiments": [{"experimentId": "f"}]}])",
         nullptr},
        {"personalizationMetadata", R"([{"choiceId": "c"}])",
         "the personalization metadata is not an object"},
        {"personalizationMetadata", R"("bezel")", "the personalization metadata is not an object"},
        {"personalizationMetadata", "null", "the personalization metadata is not an object"},
        {"personalizationMetadata", R"({"bezel": {"choiceId": "c"}})", nullptr},
    };
    // Unlike the entries, these fields are checked whatever the state says, so both states must
    // give the same reason.
    for (const char* state : {"UPDATE", "NO_CHANGE"}) {
        for (const Case& c : cases) {
            std::string body = std::string(R"({"entries": {"a": "1"}, "state": ")") + state + "\"";
            // A case about the state puts its own raw value there, so the name is not given twice.
            // Other cases are appended: personalizationMetadata with null gives {"entries": {"a":
            // "1"}, "state": "UPDATE", "personalizationMetadata": null}.
            body = std::string(c.field) == "state"
                       ? std::string(R"({"entries": {"a": "1"}, "state": )") + c.value
                       : body + ", \"" + c.field + "\": " + c.value;
            body += "}";
            auto answer = parse(body);
            ASSERT_TRUE(answer) << body;
            EXPECT_EQ(answer->invalidReason(),
                      c.reason ? std::optional<std::string>(c.reason) : std::nullopt)
                << body;
        }
    }
}

TEST(FetchAnswer, EntriesAreTakenInOrderAndTheOtherFieldsAsValues) {
    auto answer = parse(R"({
        "entries": {"a": "1", "b": "two", "a": "3", "empty": "", "text": "\u00e9\n"},
        "state": "UPDATE",
        "templateVersion": 12,
        "big": 18446744073709551615,
        "ratio": 0.5,
        "flag": false,
        "nothing": null,
        "personalizationMetadata": {"a": {"choiceId": "c", "armIndex": 1}},
        "experimentDescriptions": [{"experimentId": "x", "variantId": "1", "nothing": null}],
        "nested": [1, [2, {"deep": null}]],
        "entries": {"b": "2", "c": "3", "b": "4"}
    })");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->invalidReason());
    // The later "entries" replaces the earlier; of "b" twice the later counts.
    EXPECT_EQ(texts(*answer), (std::map<std::string, std::string>{{"b", "4"}, {"c", "3"}}));
    // The list keeps duplicates in the order they came: b=2, c=3, b=4. Nothing of the first
    // "entries" is merged in, so a, empty and text are gone.
    ASSERT_EQ(answer->entries.size(), 3u);
    EXPECT_EQ(answer->entries[0].first, "b");
    EXPECT_EQ(answer->entries[2].first, "b");

    const Dictionary& fields = answer->fields;
    EXPECT_EQ(fields["state"], Value("UPDATE"));
    EXPECT_EQ(fields["templateVersion"], json("12"));
    // This is the largest unsigned 64-bit number, beyond the signed range, and it must come out
    // just as the JSON reader gives it.
    EXPECT_EQ(fields["big"], json("18446744073709551615"));
    EXPECT_EQ(fields["ratio"], Value(0.5));
    EXPECT_EQ(fields["flag"], Value(false));
    // An explicit null stays in the fields, so the name has to be present as well as its value
    // null.
    EXPECT_TRUE(fields.contains("nothing"));
    EXPECT_EQ(fields["nothing"], Value());
    EXPECT_EQ(fields["personalizationMetadata"],
              json(R"({"a": {"choiceId": "c", "armIndex": 1}})"));
    EXPECT_EQ(fields["experimentDescriptions"],
              json(R"([{"experimentId": "x", "variantId": "1", "nothing": null}])"));
    EXPECT_EQ(fields["nested"], json(R"([1, [2, {"deep": null}]])"));
    // Ten different names, with the repeated "entries" counted once.
    EXPECT_EQ(fields.size(), 10u);

    auto mixed = parse(R"({"state": "UPDATE", "entries": {"a": "1", "b": "2", "c": "3"}})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(texts(*mixed),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_EQ(mixed->entries[0].first, "a");
}

TEST(FetchAnswer, AFieldNestedTooDeepIsNullAndTheRestIsRead) {
    // Far beyond any sensible nesting, so a reader that recursed once per level without a limit
    // could run out of stack here.
    const int levels = 100000;
    std::string body = R"({"state": "UPDATE", "experimentDescriptions": )";
    body += std::string(levels, '[') + std::string(levels, ']');
    // 512 lists inside the outer object must still be read, so the limit lies somewhere between
    // this depth and the one above.
    body += R"(, "nested": )" + std::string(512, '[') + std::string(512, ']');
    body += R"(, "entries": {"a": "1"}})";
    auto answer = parse(body);
    ASSERT_TRUE(answer);
    // The field that is too deep keeps its name and loses only its value.
    EXPECT_TRUE(answer->fields.contains("experimentDescriptions"));
    EXPECT_EQ(answer->fields["experimentDescriptions"], Value());
    EXPECT_NE(answer->fields["nested"], Value());
    // The entries come after both nested fields, so this holds only if reading finds the true end
    // of the value it gave up on and goes on from there.
    EXPECT_EQ(texts(*answer), (std::map<std::string, std::string>{{"a", "1"}}));
}

}  // namespace
