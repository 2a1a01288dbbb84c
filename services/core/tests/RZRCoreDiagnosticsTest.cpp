/*
 * Sends diagnostics through the real transport path into a file storage under a temporary home,
 * reads the stored events back and decodes their bytes with nanopb. Heartbeat dates live in memory
 * and time is virtual, so a test can move a day ahead or plant a date at will. The remaining tests
 * check the message built from given data, the day comparison and the classes registered with the
 * runtime.
 */
#include <gtest/gtest.h>
#include <filesystem>

#include <pb_decode.h>

#include <algorithm>
#include <map>

#include "RZRCoreDiagnostics.pb.h"
#include "platform/bundle/Home.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/runtime/Runtime.h"
#include "platform/testing/TemporaryHome.h"
#include "services/core/RZRCoreDiagnostics.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORTransport.h"

namespace {

// The map is open to the tests, which plant dates in it and read back what the diagnostics stored.
// A missing date erases the tag, so a later read finds nothing.
struct MemoryHeartbeat : ZVUHeartbeatDateStorable {
    std::optional<Date> heartbeatDateForTag(const std::string& tag) override {
        auto it = dates.find(tag);
        return it == dates.end() ? std::nullopt : std::optional<Date>(it->second);
    }
    bool setHearbeatDate(const std::optional<Date>& date, const std::string& tag) override {
        if (date) {
            dates[tag] = *date;
        } else {
            dates.erase(tag);
        }
        return true;
    }
    std::map<std::string, Date> dates;
};

// Owns what nanopb allocates while decoding. Strings such as app_id point into that memory and are
// valid only while this object lives.
struct Decoded {
    explicit Decoded(const Data& bytes) {
        pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
        ok = pb_decode(&stream, rzrcd_CoreConfiguration_fields, &message);
    }
    ~Decoded() { pb_release(rzrcd_CoreConfiguration_fields, &message); }
    rzrcd_CoreConfiguration message = rzrcd_CoreConfiguration_init_zero;
    bool ok = false;
};

class RZRCoreDiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage, ZDTCORTargetRLG);
    }
    void TearDown() override {
        sim::useRealClock();
        // The empty block has to take its turn on the storage queue, which holds the teardown
        // until then, before the fixture's members are destroyed.
        storage->storageQueue()->sync([] {});
    }

    // Goes through the stages in the order an event passes them: diagnostics, transformer,
    // storage. Reading the batch earlier could miss events still on their way. Events returned by
    // one call are not expected from the next: HeartbeatOncePerDay gets 2, then 1.
    std::vector<Data> sent() {
        diagnostics->flush();
        ZDTCORTransformer::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
        storage->appWillTerminate(*ZDTCORApplication::sharedApplication());
        ZDTCORStorageEventSelector selector;
        selector.selectedTarget = ZDTCORTargetRLG;
        std::vector<Data> out;
        storage->batchWithEventSelector(selector, Date::fromUnix(4e9), [&](auto, auto events) {
            for (const auto& e : events.value_or(std::vector<std::shared_ptr<ZDTCOREvent>>{})) {
                EXPECT_EQ(e->qosTier(), ZDTCOREventQoSTelemetry);
                EXPECT_EQ(e->mappingID(), "137");
                out.push_back(*e->serializedDataObjectBytes());
            }
        });
        // The batch callback fills the local vector by reference, so it must have run before this
        // function returns.
        storage->appWillTerminate(*ZDTCORApplication::sharedApplication());
        return out;
    }
    // How many of the messages carry the heartbeat mark.
    static int heartbeatsIn(const std::vector<Data>& messages) {
        int marked = 0;
        for (const auto& m : messages) {
            Decoded d(m);
            // The presence flag is tested first because an absent optional field reads as 0 and
            // carries no meaning.
            if (d.message.has_sdk_service && d.message.sdk_service == 1) ++marked;
        }
        return marked;
    }
    // Values that the tests look for again in the decoded message. An empty appID gives the case
    // without an ID.
    RZRDiagnosticsData data(bool enabled, const std::string& appID = "1:123:ios:abc") {
        RZRDiagnosticsData d;
        d.insertValue(enabled, kRZRCDIsDataCollectionDefaultEnabledKey);
        d.insertValue(std::string("agent/1"), kRZRCDReruzeraUserAgentKey);
        d.insertValue(1, kRZRCDConfigurationTypeKey);
        d.insertValue(appID, kRZRCDZeveraAppIDKey);
        d.insertValue(3, kRZRCDllAppsCountKey);
        return d;
    }

    // Declaration order matters: the storage path is taken from home, and the diagnostics object
    // is built with heartbeat. Destruction runs in reverse, so the temporary home goes last.
    sim::TemporaryHome home{"core-diagnostics"};
    std::shared_ptr<ZDTCORFlatFileStorage> storage =
        std::make_shared<ZDTCORFlatFileStorage>(home.path().string() + "/root");
    std::shared_ptr<MemoryHeartbeat> heartbeat = std::make_shared<MemoryHeartbeat>();
    std::shared_ptr<RZRCoreDiagnostics> diagnostics = std::make_shared<RZRCoreDiagnostics>(
        ZDTCORTransport::initWithMappingID(std::string("137"), {}, ZDTCORTargetRLG), heartbeat);
};

TEST_F(RZRCoreDiagnosticsTest, SendsOnlyWithDataCollectionOn) {
    diagnostics->sendDiagnosticsData(data(false));
    EXPECT_TRUE(sent().empty());
    // The count of 1 below also shows that the message refused before was dropped, not merely held
    // back until collection was on.
    diagnostics->sendDiagnosticsData(data(true));
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    Decoded decoded(messages[0]);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.message.configuration_type, 1u);
    EXPECT_STREQ(decoded.message.app_id, "1:123:ios:abc");
    EXPECT_STREQ(decoded.message.user_agent, "agent/1");
    EXPECT_EQ(decoded.message.platform, 2u);
    EXPECT_EQ(decoded.message.app_count, 3);
    EXPECT_TRUE(decoded.message.has_field_36 && decoded.message.field_36);
    EXPECT_EQ(decoded.message.field_30, 4u);
}

TEST_F(RZRCoreDiagnosticsTest, HeartbeatOncePerDay) {
    diagnostics->sendDiagnosticsData(data(true));
    // The virtual clock has not moved between the two calls, so the second finds a heartbeat date
    // of the same day. Both messages go out, but only one is marked.
    diagnostics->sendDiagnosticsData(data(true));
    auto first = sent();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(heartbeatsIn(first), 1);
    sim::advanceClock(std::chrono::hours(24));
    diagnostics->sendDiagnosticsData(data(true));
    auto next = sent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(Decoded(next[0]).message.sdk_service, 1u);

    // A stored date later than now (the clock set back) is unknown: the
    // heartbeat goes at once and is labelled now, so the next waits a day.
    heartbeat->dates["RZRCoreDiagnostics"] = Date::fromUnix(sim::wallClockSeconds() + 3 * 86400);
    diagnostics->sendDiagnosticsData(data(true));
    diagnostics->sendDiagnosticsData(data(true));
    auto back = sent();
    // The first send replaces the planted date, three days (259200 seconds) ahead, with the
    // present one; the second then finds today's date and goes unmarked.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(heartbeatsIn(back), 1);
    EXPECT_EQ(heartbeat->dates["RZRCoreDiagnostics"].unixSeconds(), sim::wallClockSeconds());
}

TEST_F(RZRCoreDiagnosticsTest, MessageFields) {
    for (const char* name : {"DIROdadevOvered", "ZAROduzozova"}) {
        // A name can be registered with the runtime only once, so classes that already exist are
        // left alone.
        if (!objc_lookUpClass(name))
            objc_registerClassPair(objc_allocateClassPair(RuntimeObject::rootClass(), name, 0));
    }
    auto config = RZRCoreDiagnostics::configurationForData(data(true, "").diagnosticObjects());
    // An empty app ID counts as absent, which is why the decoded pointer further down is null and
    // not an empty string.
    EXPECT_FALSE(config.appID);
    const Data bytes = RZRCoreDiagnosticsLog(config).transportBytes();
    const Data packed{0x3A, 0x02, 0x13, 0x12};
    // The four bytes must stand next to each other in this order, but may start anywhere in the
    // message.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), packed.begin(), packed.end()), bytes.end());
    Decoded decoded(bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.message.app_id, nullptr);

    RZRDiagnosticsData noCount;
    noCount.insertValue(1, kRZRCDConfigurationTypeKey);
    Dictionary raw;
    // With 7 as the type and no count given, the type comes back absent instead of being passed
    // on, and the count falls back to 0.
    raw.set(kRZRCDConfigurationTypeKey, 7);
    auto missing = RZRCoreDiagnostics::configurationForData(raw);
    EXPECT_EQ(missing.appCount, 0);
    EXPECT_FALSE(missing.configurationType);
    // Seconds 100 and 200 fall on the same day, so the order within the day does not matter.
    EXPECT_TRUE(
        RZRCoreDiagnostics::isDateInSameDayOrBeforeThan(Date::fromUnix(100), Date::fromUnix(200)));
    // Second 200000 is 199900 seconds after 100, more than two days, so it is on a later day in
    // any time zone.
    EXPECT_FALSE(RZRCoreDiagnostics::isDateInSameDayOrBeforeThan(Date::fromUnix(200000),
                                                                 Date::fromUnix(100)));
}

}  // namespace

namespace {

TEST(RZRCoreDiagnosticsRegistrationTest, RuntimeClassesAnswerTheCore) {
    RZRRegisterCoreDiagnostics();
    Class connector = objc_lookUpClass("RZRCoreDiagnosticsConnector");
    Class diagnostics = objc_lookUpClass("RZRCoreDiagnostics");
    // Stops the test here if either lookup failed, since the checks below dereference both
    // classes.
    ASSERT_TRUE(connector && diagnostics);
    // Classes and selectors are found by string, so a renamed one would still compile and only a
    // check like this notices.
    EXPECT_TRUE(connector->respondsToSelector(SEL("logCoreTelemetryWithOptions:")));
    EXPECT_TRUE(diagnostics->respondsToSelector(SEL("sendDiagnosticsData:")));
}

}  // namespace
