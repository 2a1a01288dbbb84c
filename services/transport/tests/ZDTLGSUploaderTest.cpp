/*
 * Runs the uploader end to end against a simulated backend, with a virtual clock and event files
 * in a temporary home. The delivery tests store an event on disk, upload its target and wait, then
 * look at both ends: the batches or requests the backend saw and the files still in storage. An
 * answer leaves a hold on its target that outlasts the upload, so sending again takes either a
 * clock moved past the hold or the high-priority condition. The last two tests mainly call static
 * helpers directly and need no traffic.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/backend/Backend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTLGSUploader.h"
#include "platform/testing/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

// Hands its text out byte for byte, so the payload decoded by the backend can be compared directly
// with the string that was stored.
struct Text : ZDTCOREventDataObject {
    explicit Text(std::string t) : text(std::move(t)) {}
    Data transportBytes() const override { return Data(text.begin(), text.end()); }
    std::string text;
};

// Members are built in declaration order, before SetUp runs. The storage takes its root from the
// path of `home`, so `home` has to stay declared above it.
class ZDTLGSUploaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        // The tests check waits to the exact millisecond and skip over minutes, which works only
        // with a clock that they move themselves.
        sim::useVirtualClock();
        sim::setServiceHostOverride(backend.url());
        // uploadTarget is given only a target number, so the storage has to be registered under
        // that number first. The registrar is a shared instance that outlives a test, hence the
        // registration of the new storage before each one.
        for (ZDTCORTarget t : {1000, 1001, 1002, 1003})
            ZDTCORRegistrar::sharedInstance()->registerStorage(storage, t);
    }
    void TearDown() override {
        // Checked after every test, so a body the backend could not decode fails even those tests
        // that look only at statuses or file counts.
        EXPECT_EQ(backend.undecodableUploads(), 0u);
        sim::clearServiceHostOverride();
        sim::useRealClock();
    }
    sim::TransportBackend& transport() {
        return *dynamic_cast<sim::TransportBackend*>(backend.service(sim::TransportBackend::kName));
    }
    // The mapping ID is what the backend later reports as the batch's source ID, 137 for every
    // target but 1002. The default tier 3 is among the tiers selected under both conditions 2 and
    // 4 in the selector test.
    void store(ZDTCORTarget target, const std::string& text, ZDTCOREventQoS tier = 3) {
        auto event =
            ZDTCOREvent::initWithMappingID(std::string(target == 1002 ? "1206" : "137"), target);
        event->setDataObject(std::make_shared<Text>(text));
        event->setQosTier(tier);
        event->setClockSnapshot(ZDTCORClock::snapshot());
        storage->storeEvent(event, nullptr);
        // The event was stored without a completion callback. This call comes before the return so
        // that the file is in place when the test uploads or counts.
        storage->appWillTerminate(*ZDTCORApplication::sharedApplication());
    }
    void upload(ZDTCORTarget target, ZDTCORUploadConditions conditions) {
        uploader->uploadTarget(target, conditions);
        // An ASSERT in a helper leaves only the helper: after a time-out the test counts as
        // failed, but the caller's remaining checks still run.
        ASSERT_TRUE(uploader->waitForUploadFinishedWithTimeout(30));
        storage->appWillTerminate(*ZDTCORApplication::sharedApplication());
    }
    // Counts the entries in the target's event directory. A directory that does not exist sets
    // `ec` and gives 0, so a target that never stored anything looks the same as one whose events
    // were all removed.
    std::size_t stored(ZDTCORTarget target) {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(home.path().string() + "/root/ZDTCORFlatFileStorage/zdt_event_data/" +
                                           std::to_string(target),
                                       ec),
             end;
             !ec && it != end; it.increment(ec)) {
            ++n;
        }
        return n;
    }

    sim::TemporaryHome home;
    sim::Backend backend;
    std::shared_ptr<ZDTCORFlatFileStorage> storage =
        std::make_shared<ZDTCORFlatFileStorage>(home.path().string() + "/root");
    std::shared_ptr<ZDTLGSUploader> uploader = std::make_shared<ZDTLGSUploader>();
};

// Target 1001 must reach the RLG endpoint with an API key and target 1000 the LGS endpoint without
// one, each under its own user agent.
TEST_F(ZDTLGSUploaderTest, DeliversBatchesWithTheirHeaders) {
    store(1001, "diagnostics");
    store(1000, "legacy");
    upload(1001, ZDTCORUploadConditionWifiData);
    upload(1000, ZDTCORUploadConditionWifiData);
    auto rlg = transport().batches(sim::TransportBackend::kRLG);
    ASSERT_EQ(rlg.size(), 1u);
    EXPECT_TRUE(rlg[0].decoded);
    EXPECT_EQ(rlg[0].sourceIDs, std::vector<std::int32_t>{137});
    ASSERT_EQ(rlg[0].events.size(), 1u);
    EXPECT_EQ(rlg[0].events[0].payload, "diagnostics");
    EXPECT_TRUE(rlg[0].apiKey);
    EXPECT_EQ(rlg[0].userAgent, "datatransport/0.0.1 rlgsupport/0.0.1 apple/");
    auto lgs = transport().batches(sim::TransportBackend::kLGS);
    ASSERT_EQ(lgs.size(), 1u);
    EXPECT_FALSE(lgs[0].apiKey);
    EXPECT_EQ(lgs[0].userAgent, "datatransport/0.0.1 lgssupport/0.0.1 apple/");
    EXPECT_EQ(stored(1001), 0u);
    // Target 1000 was uploaded last, so this is the status of its answer, not of the one for 1001.
    EXPECT_EQ(uploader->lastUpload()->status, 200);

    // An empty reply holds regular uploads back for 15 minutes; a forced one passes.
    store(1001, "later");
    upload(1001, ZDTCORUploadConditionWifiData);
    EXPECT_EQ(transport().batches(sim::TransportBackend::kRLG).size(), 1u);
    // The hold began with the first delivery, so at 14 of its 15 minutes the regular upload still
    // sends nothing. "later" stays stored until the forced upload makes the second batch.
    sim::advanceClock(std::chrono::minutes(14));
    upload(1001, ZDTCORUploadConditionWifiData);
    EXPECT_EQ(transport().batches(sim::TransportBackend::kRLG).size(), 1u);
    upload(1001, ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
    EXPECT_EQ(transport().batches(sim::TransportBackend::kRLG).size(), 2u);
}

TEST_F(ZDTLGSUploaderTest, LargeEventsArriveWhole) {
    std::string large(70000, ' ');
    // Neighbouring letters differ, so lost or shifted bytes show up. 7919 % 26 is 15, so the text
    // starts a, p, e (0, 15, 30 % 26 = 4) and repeats after 26 letters.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i * 7919 % 26);
    store(1001, large);
    upload(1001, ZDTCORUploadConditionWifiData);
    auto arrived = transport().batches(sim::TransportBackend::kRLG);
    ASSERT_EQ(arrived.size(), 1u);
    ASSERT_EQ(arrived[0].events.size(), 1u);
    EXPECT_EQ(arrived[0].events[0].payload.size(), large.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 70000
    // characters.
    EXPECT_TRUE(arrived[0].events[0].payload == large);
    EXPECT_EQ(stored(1001), 0u);
}

// Each row gives an answer, whether the event survives it and the hold that follows. A 503 with
// Retry-After "120" keeps the event and waits 120000 ms; a 400 drops it and still waits the
// default 900 seconds.
TEST_F(ZDTLGSUploaderTest, AnswersDecideWhatHappensToTheBatch) {
    struct Case {
        int status;
        const char* retryAfter;
        bool kept;
        std::int64_t waitSeconds;
    };
    const Case cases[] = {
        {200, nullptr, false, 900}, {503, "120", true, 120},   {429, nullptr, true, 900},
        {400, nullptr, false, 900}, {300, nullptr, true, 900},
    };
    for (const auto& c : cases) {
        store(1002, "report");
        sim::BackendScript script = sim::BackendScript::withStatus(c.status);
        script.body = "";
        if (c.retryAfter) script.headers.emplace("Retry-After", c.retryAfter);
        backend.enqueue(sim::TransportBackend::kName, sim::TransportBackend::kCRS, script);
        // The clock stands still between cases, so the hold from the previous answer is still in
        // force and only a forced upload gets through.
        upload(1002, ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        EXPECT_EQ(stored(1002), c.kept ? 1u : 0u) << c.status;
        auto next = uploader->nextUploadTimeForTarget(1002);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->timeMillis() - ZDTCORClock::snapshot()->timeMillis(), c.waitSeconds * 1000)
            << c.status;
        // Clean slate for the next case.
        storage->removeAllBatchesForTarget(1002, true);
        for (const auto& entry : fs::directory_iterator(
                 home.path().string() + "/root/ZDTCORFlatFileStorage/zdt_event_data/1002")) {
            fs::remove(entry.path());
        }
    }
}

// The relative Location leads to the LGS endpoint on the same host. The batch must arrive there
// with its event, and still carry the key and user agent of target 1001 rather than those usual
// for that endpoint.
TEST_F(ZDTLGSUploaderTest, RedirectsKeepTheTargetsKey) {
    store(1001, "moved");
    backend.enqueue(sim::TransportBackend::kName, sim::TransportBackend::kRLG, [&] {
        sim::BackendScript s = sim::BackendScript::withStatus(301);
        s.body = "";
        s.headers.emplace("Location", "/v0/log/batch");
        return s;
    }());
    upload(1001, ZDTCORUploadConditionWifiData);
    auto arrived = transport().batches(sim::TransportBackend::kLGS);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_TRUE(arrived[0].apiKey);
    EXPECT_EQ(arrived[0].userAgent, "datatransport/0.0.1 rlgsupport/0.0.1 apple/");
    EXPECT_EQ(arrived[0].events.size(), 1u);
    EXPECT_EQ(stored(1001), 0u);
}

// The key never goes to another origin: such a redirect is not followed and
// the events wait in storage.
TEST_F(ZDTLGSUploaderTest, RedirectsToAnotherHostAreNotFollowed) {
    sim::Backend elsewhere;
    store(1001, "moved");
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        backend.enqueue(sim::TransportBackend::kName, sim::TransportBackend::kRLG, [&] {
            sim::BackendScript s = sim::BackendScript::withStatus(status);
            s.body = "";
            s.headers.emplace("Location", elsewhere.url() + "/v1/rzrlog/legacy/batchlog");
            return s;
        }());
        // Forced, because each unfollowed redirect holds the target back. The same single event is
        // tried with all four statuses.
        upload(1001, ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        EXPECT_EQ(elsewhere.requestCount(), 0u);
        EXPECT_EQ(uploader->lastUpload()->status, status);
        EXPECT_EQ(stored(1001), 1u);
    }
}

// A redirect loop is the server's answer: followed a few times, then held
// back like any answer the uploader cannot use, with the events kept.
TEST_F(ZDTLGSUploaderTest, RedirectLoopsHoldBackLikeAnAnswer) {
    store(1001, "looping");
    for (int status : {307, 308, 301}) {
        SCOPED_TRACE(status);
        backend.clearRequests();
        backend.setDefault(sim::TransportBackend::kName, sim::TransportBackend::kRLG,
                           sim::BackendScript::redirectLoop(status));
        upload(1001, ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        // The first request plus at most three followed redirects. The counter was cleared at the
        // top of the pass, so this covers one upload only.
        EXPECT_LE(backend.requestCount(), 4u);
        EXPECT_EQ(uploader->lastUpload()->status, status);
        EXPECT_EQ(stored(1001), 1u);
        auto next = uploader->nextUploadTimeForTarget(1001);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->timeMillis() - ZDTCORClock::snapshot()->timeMillis(), 900000);
        // Regular uploads wait out the hold.
        backend.clearRequests();
        sim::advanceClock(std::chrono::minutes(10));
        upload(1001, ZDTCORUploadConditionWifiData);
        EXPECT_EQ(backend.requestCount(), 0u);
        // 10 + 6 = 16 minutes, past the 15-minute hold, so the next status starts without one left
        // over.
        sim::advanceClock(std::chrono::minutes(6));
    }
}

// A wait comes from the reply body in milliseconds or from Retry-After in seconds, and is limited
// to 0 through kMaxWaitMillis. Text that is no number, and NaN, which compares false with every
// bound, must give the default of 900000 ms.
TEST_F(ZDTLGSUploaderTest, WaitsAreClamped) {
    const std::int64_t now = ZDTCORClock::snapshot()->timeMillis();
    struct Case {
        std::optional<std::int64_t> replyWait;
        const char* retryAfter;
        std::int64_t expected;
    };
    // Builds a reply body: the byte 0x08, then the value in groups of seven bits, lowest first,
    // with 0x80 set on all but the last. 5000 is 39 * 128 + 8, so it becomes 0x88 0x27. The
    // unsigned cast lets a negative value end after ten groups.
    const auto encode = [](std::int64_t v) {
        Data out{0x08};
        auto u = static_cast<std::uint64_t>(v);
        while (u >= 0x80) {
            out.push_back(static_cast<std::uint8_t>((u & 0x7F) | 0x80));
            u >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(u));
        return out;
    };
    const Case cases[] = {
        {5000, nullptr, 5000},
        {-5000, nullptr, 0},
        {std::int64_t{1} << 60, nullptr, ZDTLGSUploader::kMaxWaitMillis},
        {std::nullopt, "-30", 0},
        {std::nullopt, "99999999999999", ZDTLGSUploader::kMaxWaitMillis},
        {std::nullopt, "abc", 900000},
        {std::nullopt, "nan", 900000},
        {std::nullopt, "-nan", 900000},
        {std::nullopt, "inf", ZDTLGSUploader::kMaxWaitMillis},
        {std::nullopt, "-inf", 0},
    };
    for (const auto& c : cases) {
        std::optional<Data> body;
        if (c.replyWait) body = encode(*c.replyWait);
        auto next = ZDTLGSUploadOperation::nextUploadTimeForResponse(
            200, body, c.retryAfter ? std::optional<std::string>(c.retryAfter) : std::nullopt);
        EXPECT_EQ(next->timeMillis() - now, c.expected);
    }
}

// Tiers are compared as whole sets, so an extra tier fails as surely as a missing one: conditions
// 4 leave out tier 2, and conditions 2 select just 3 and 4.
TEST_F(ZDTLGSUploaderTest, SelectorsFollowTheConditions) {
    EXPECT_TRUE(ZDTLGSUploadOperation::eventSelectorTarget(1001, 20).selectedQosTiers.empty());
    EXPECT_EQ(ZDTLGSUploadOperation::eventSelectorTarget(1001, 4).selectedQosTiers,
              (std::set<ZDTCOREventQoS>{0, 1, 3, 4, 5}));
    EXPECT_EQ(ZDTLGSUploadOperation::eventSelectorTarget(1001, 2).selectedQosTiers,
              (std::set<ZDTCOREventQoS>{3, 4}));
    // With no upload started, even a wait of zero seconds must report success.
    EXPECT_TRUE(uploader->waitForUploadFinishedWithTimeout(0));
    EXPECT_TRUE(
        ZDTLGSCompressionHelper::isGzipped(*ZDTLGSCompressionHelper::gzippedData(Data(100, 1))));
    // Empty input gives no data at all rather than a gzip stream with nothing in it.
    EXPECT_FALSE(ZDTLGSCompressionHelper::gzippedData(Data{}));
}

}  // namespace
