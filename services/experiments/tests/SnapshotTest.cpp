/*
 * Checks snapshots, their experiments and SDK properties: how they convert to and from protobuf
 * messages, and what they refuse. Small helpers build flags, experiments and raw wire bytes. The
 * fixture puts each test on a virtual clock and empties the shared monitor, whose lines show which
 * message code a refusal logged. Tests with tables of refusals empty the monitor again for each
 * case, since a line left by an earlier case would satisfy a later one.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "services/experiments/APMEManager.h"
#include "services/experiments/APMESDKProperty.h"
#include "services/experiments/APMESnapshot.h"
#include "services/measurement/APMExtensions.h"

namespace {

APMPBFlagRef flag(const std::string& name, const Value& value) {
    return APMPBFlagCreate(Value(name), value);
}

// The id goes in as a number, so cases that need a missing or wrongly typed id call
// initWithExperimentID themselves.
std::shared_ptr<APMEExperiment> experiment(long long id, std::vector<APMPBFlagRef> flags) {
    return APMEExperiment::initWithExperimentID(Value(id), flags);
}

// Looks through the lines gathered since the last clearLines(), in any position, so it tells that
// a code was logged but not how often.
bool logged(long long code) {
    for (const auto& line : APMEManager::monitor().lines()) {
        if (line.messageCode == code) return true;
    }
    return false;
}

// Wire bytes of a Snapshot: a name and experiments given as (id or none,
// flag name, integer value).
struct WireExperiment {
    std::optional<int> id;
    std::string flag;
    int value;
};
// Builds the message from the inside out, because a nested message needs its length in front of
// it. Lengths and integers take one byte with no varint continuation, so names, nested messages,
// ids and values have to stay below 128. For {17, "a", 1} the flag is 0a 01 61 10 01, the
// experiment 08 11 12 05 and those five bytes, and the snapshot puts 12 09 before that.
Data snapshotBytes(const std::string& name, const std::vector<WireExperiment>& experiments) {
    Data out;
    auto bytes = [](Data& d, int tag, const Data& payload) {
        d.push_back(static_cast<std::uint8_t>(tag));
        d.push_back(static_cast<std::uint8_t>(payload.size()));
        d.insert(d.end(), payload.begin(), payload.end());
    };
    // An empty name is still written, as 0a 00, so that case sends a field that is present but
    // empty.
    bytes(out, 0x0a, Data(name.begin(), name.end()));
    for (const auto& e : experiments) {
        Data f;
        bytes(f, 0x0a, Data(e.flag.begin(), e.flag.end()));
        // The low three bits of a tag are the wire type: 0x10 is field 2 as a varint, while 0x12
        // is field 2 with a length.
        f.push_back(0x10);
        f.push_back(static_cast<std::uint8_t>(e.value));
        Data x;
        // Without an id the field is left out altogether, which on the wire differs from an id of
        // 0, sent as 08 00.
        if (e.id) {
            x.push_back(0x08);
            x.push_back(static_cast<std::uint8_t>(*e.id));
        }
        bytes(x, 0x12, f);
        bytes(out, 0x12, x);
    }
    return out;
}

class ExperimentSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        APMEManager::monitor().clearLines();
    }
    void TearDown() override {
        // The provider is set through a static method, so one left here would go on answering in
        // later tests.
        APMESDKProperty::setAppInstanceIDProvider(nullptr);
        sim::useRealClock();
    }
};

TEST_F(ExperimentSnapshotTest, ConvertsFromMessages) {
    struct Case {
        const char* label;
        std::string name;
        std::vector<WireExperiment> experiments;
        bool valid;
        // Experiment id to its single flag's name and value; experiments that came without an id
        // are expected under 0.
        std::map<std::int64_t, std::pair<std::string, long long>> expected;
    };
    const std::vector<Case> cases = {
        {"no experiments", "app_measurement", {}, true, {}},
        {"empty name refused", "", {{17, "a", 1}}, false, {}},
        {"missing id is launched", "sdk", {{std::nullopt, "a", 3}}, true, {{0, {"a", 3}}}},
        {"later duplicate id wins", "sdk", {{5, "a", 1}, {5, "b", 2}}, true, {{5, {"b", 2}}}},
        {"several",
         "sdk",
         {{0, "l", 1}, {17, "x", 2}, {23, "y", 4}},
         true,
         {{0, {"l", 1}}, {17, {"x", 2}}, {23, {"y", 4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        APMEManager::monitor().clearLines();
        auto message = APMPBSnapshot::initWithBuffer(snapshotBytes(c.name, c.experiments));
        // Decoding has to succeed even for the empty name: the refusal under test belongs to
        // initWithProtobuf, not to the decoder.
        ASSERT_NE(message, nullptr);
        auto snapshot = APMESnapshot::initWithProtobuf(message.get());
        ASSERT_EQ(snapshot != nullptr, c.valid);
        if (!snapshot) {
            EXPECT_TRUE(logged(840000));
            continue;
        }
        EXPECT_EQ(snapshot->SDKName(), c.name);
        // Exact equality holds because nothing advances the virtual clock between the conversion
        // and this line.
        EXPECT_EQ(snapshot->timestamp(), sim::wallClockSeconds());
        // A map makes the order of the experiments irrelevant, but would also fold two of one id
        // into one; the size check on the decoded copy below counts them.
        std::map<std::int64_t, std::pair<std::string, long long>> got;
        for (const auto& e : snapshot->experiments()) {
            ASSERT_EQ(e->flags().size(), 1u);
            auto f = e->flags()[0];
            got[e->experimentID()] = {*APMPBGetString(f.get(), kAPMPBFlagName),
                                      *APMPBFlagGetValue(f.get()).asInt()};
        }
        EXPECT_EQ(got, c.expected);

        // And back: the message decodes to the same snapshot.
        auto again = APMESnapshot::initWithProtobuf(snapshot->proto().get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->experiments().size(), c.expected.size());
        for (const auto& [id, f] : c.expected) {
            auto found = again->flagByName(f.first);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(APMPBFlagGetValue(found.get()), Value(f.second));
        }
    }
}

TEST_F(ExperimentSnapshotTest, RefusesInvalidParts) {
    struct Case {
        const char* label;
        std::function<bool()> attempt;  // true when it was refused
        // Code of the line that the refusal has to leave in the monitor.
        long long code;
    };
    // In these calls {{}} hands over a list that is present but empty, which is accepted, while
    // std::nullopt hands over no list, which is refused. Each case therefore has just one invalid
    // part.
    const std::vector<Case> cases = {
        {"snapshot without list",
         [] { return !APMESnapshot::initWithSDKName(Value("s"), std::nullopt); }, 840001},
        {"snapshot with a null experiment",
         [] {
             return !APMESnapshot::initWithSDKName(
                 Value("s"), std::vector<std::shared_ptr<APMEExperiment>>{nullptr});
         },
         840002},
        {"snapshot name not a string",
         [] { return !APMESnapshot::initWithSDKName(Value(3), {{}}); }, 840000},
        {"experiment without id",
         [] { return !APMEExperiment::initWithExperimentID(Value(), {{}}); }, 870000},
        {"experiment id not a number",
         [] { return !APMEExperiment::initWithExperimentID(Value("7"), {{}}); }, 870001},
        {"experiment without flags",
         [] { return !APMEExperiment::initWithExperimentID(Value(7), std::nullopt); }, 870002},
        {"experiment with a null flag",
         [] {
             return !APMEExperiment::initWithExperimentID(Value(7),
                                                          std::vector<APMPBFlagRef>{nullptr});
         },
         870003},
        {"flag without a name",
         [] {
             // An experiment without flags is valid, so only addFlag can refuse here, and the list
             // must stay empty.
             auto e = experiment(7, {});
             e->addFlag(APMPBFlag::make());
             return e->flags().empty();
         },
         870006},
        {"flag lookup with an empty name",
         [] { return experiment(7, {flag("a", Value(1))})->flagWithName("") == nullptr; }, 870007},
        {"snapshot flag without id",
         [] {
             auto s = APMESnapshot::initWithSDKName(Value("s"), {{}});
             // Adding a flag without an id is refused, although a message without an id decodes to
             // experiment 0.
             s->addFlag(flag("a", Value(1)), std::nullopt);
             return s->experiments().empty();
         },
         840003},
        {"null flag into snapshot",
         [] {
             auto s = APMESnapshot::initWithSDKName(Value("s"), {{}});
             s->addFlag(nullptr, 4);
             return s->experiments().empty();
         },
         840004},
        {"property name not a string",
         [] { return APMESDKProperty::initWithName(Value(5)) == nullptr; }, 860000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        APMEManager::monitor().clearLines();
        // A refusal has two halves, the null or unchanged result and the logged code, and both are
        // needed to pass.
        EXPECT_TRUE(c.attempt());
        EXPECT_TRUE(logged(c.code));
    }
}

TEST_F(ExperimentSnapshotTest, AddsFlagsToExistingOrNewExperiments) {
    auto snapshot = APMESnapshot::initWithSDKName(Value("sdk"), {{experiment(3, {})}});
    ASSERT_NE(snapshot, nullptr);
    // Experiment 3 exists, so both flags join it; id 9 on the next line does not, so a new
    // experiment is appended after it. That is why the list ends up with two entries and not
    // three.
    snapshot->addFlags({flag("a", Value(1)), flag("b", Value("two"))}, 3);
    snapshot->addFlag(flag("c", Value(2.5)), 9);
    auto experiments = snapshot->experiments();
    ASSERT_EQ(experiments.size(), 2u);
    EXPECT_EQ(experiments[0]->flags().size(), 2u);
    EXPECT_EQ(experiments[1]->experimentID(), 9);
    // flagByName searches across the experiments: "b" sits in experiment 3 and "c" in experiment
    // 9.
    EXPECT_EQ(APMPBFlagGetValue(snapshot->flagByName("b").get()), Value("two"));
    EXPECT_EQ(APMPBFlagGetValue(snapshot->flagByName("c").get()), Value(2.5));
    EXPECT_EQ(snapshot->flagByName("missing"), nullptr);
}

TEST_F(ExperimentSnapshotTest, CopyIsNewAndNotManuallyActivated) {
    auto snapshot = APMESnapshot::initWithSDKName(Value("sdk"), {{experiment(3, {flag("a", 1)})}});
    snapshot->setManuallyActivated(true);
    // Moves time on so that a timestamp taken at the copy can be told from one carried over.
    sim::advanceClock(sim::seconds(60));
    auto copy = snapshot->copy();
    EXPECT_EQ(copy->timestamp(), snapshot->timestamp() + 60);
    EXPECT_FALSE(copy->manuallyActivated());
    // The copy's experiments are its own.
    copy->addFlag(flag("b", 2), 3);
    EXPECT_EQ(snapshot->flagByName("b"), nullptr);
    EXPECT_NE(copy->flagByName("b"), nullptr);
}

// Returns one name that the static properties also have and one that they lack, so a test can see
// both replacing and adding.
class DynamicProperties : public APMESDKPropertyDelegate {
  public:
    std::map<std::string, std::string> dynamicCustomPropertiesForSDKProperty(
        const APMESDKProperty&) override {
        return {{"tier", "gold"}, {"extra", "1"}};
    }
};

TEST_F(ExperimentSnapshotTest, ClientPropertyHashesTheDiversionSource) {
    struct Case {
        const char* label;
        std::optional<std::string> diversionKey;
        std::optional<std::string> appInstanceID;
        std::optional<std::string> hashedSource;  // none: no property
    };
    const std::vector<Case> cases = {
        {"diversion key", "K", "instance", "K-app_measurement"},
        {"app instance id", std::nullopt, "instance", "instance-app_measurement"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        APMEManager::monitor().clearLines();
        // The capture holds its own copy of the id, so the provider does not depend on the loop
        // variable. It is set again for each case, because the static provider would otherwise
        // keep the previous id.
        APMESDKProperty::setAppInstanceIDProvider([id = c.appInstanceID] { return id; });
        auto property = APMESDKProperty::initWithName(Value("app_measurement"));
        // A diversion key takes precedence over the app instance id. The hash is taken over the
        // chosen source, a dash and the SDK name: "K" gives "K-app_measurement" even though
        // "instance" is there too.
        property->diversionKey = c.diversionKey;
        property->version = 42;
        property->appID = "1:app";
        auto message = property->proto();
        // With neither source there is nothing to hash, and proto() gives null and logs instead of
        // sending a property without a key.
        ASSERT_EQ(message != nullptr, c.hashedSource.has_value());
        if (!message) {
            EXPECT_TRUE(logged(860001));
            continue;
        }
        EXPECT_EQ(APMPBGetString(message.get(), kAPMPBClientPropertyHashedDiversionKey),
                  apm_MD5String(*c.hashedSource));
        EXPECT_EQ(APMPBGetString(message.get(), kAPMPBClientPropertySDKName),
                  std::optional<std::string>("app_measurement"));
        EXPECT_EQ(APMPBGetInt64(message.get(), kAPMPBClientPropertyVersion), 42);
        EXPECT_EQ(APMPBGetString(message.get(), kAPMPBClientPropertyAppID),
                  std::optional<std::string>("1:app"));
        // Without custom properties the array still has to be there, only empty, since the result
        // is dereferenced.
        EXPECT_TRUE(APMPBGetArray(message.get(), kAPMPBClientPropertyCustomProperties,
                                  APMPBCustomProperty::classObject())
                        ->empty());
    }
}

TEST_F(ExperimentSnapshotTest, DynamicCustomPropertiesReplaceStaticOnes) {
    auto property = APMESDKProperty::initWithName(Value("sdk"));
    property->diversionKey = "K";
    property->customProperties = std::map<std::string, std::string>{{"tier", "free"}, {"a", "b"}};
    // The local pointer keeps the delegate alive until proto() has asked it.
    auto delegate = std::make_shared<DynamicProperties>();
    property->delegate = delegate;
    auto message = property->proto();
    auto entries = *APMPBGetArray(message.get(), kAPMPBClientPropertyCustomProperties,
                                  APMPBCustomProperty::classObject());
    std::map<std::string, std::string> got;
    for (const auto& e : entries) {
        // Index 0 is the name and index 1 the value of an entry.
        got[*APMPBGetString(e.message().get(), 0)] = *APMPBGetString(e.message().get(), 1);
    }
    // "tier" is in both sets and takes the delegate's "gold"; "a" comes from the static set alone
    // and "extra" from the delegate alone.
    EXPECT_EQ(got,
              (std::map<std::string, std::string>{{"tier", "gold"}, {"a", "b"}, {"extra", "1"}}));
}

}  // namespace
