/*
 * Checks the upload messages by encoding events and reading the bytes back with nanopb's generated
 * decoder. The event() helper builds the input, ZDTLGSConstructRequest encodes it, and Decoded
 * unpacks the result through nested callbacks: the body yields batches, a batch yields events, an
 * event yields its payload. Replies and some wire forms are compared with hand-written bytes, and
 * network records are tested apart from the requests.
 */
#include <gtest/gtest.h>

#include <pb_decode.h>

#include <algorithm>
#include <deque>

#include "LogUpload.pb.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/reachability/SCNetworkReachability.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"
#include "services/transport/ZDTLGSMessages.h"

namespace {

struct Bytes : ZDTCOREventDataObject {
    explicit Bytes(Data d) : data(std::move(d)) {}
    Data transportBytes() const override { return data; }
    Data data;
};

std::shared_ptr<ZDTCOREvent> event(const std::string& mapping, Data payload = Data{1, 2}) {
    auto e = ZDTCOREvent::initWithMappingID(mapping, 1001);
    e->setDataObject(std::make_shared<Bytes>(std::move(payload)));
    // The four values all differ, so a record field filled from the wrong one is noticed.
    e->setClockSnapshot(std::make_shared<ZDTCORClock>(1704067200000, -3600, 5, 2500000));
    return e;
}

// Decodes a request with the generated decoder, the callback fields into
// the lists below; released on destruction.
struct DecodedEvent {
    zdtlgs_EventRecord record = zdtlgs_EventRecord_init_zero;
    Data payload;
};
struct DecodedBatch {
    zdtlgs_SourceBatch batch = zdtlgs_SourceBatch_init_zero;
    // A deque keeps its elements in place when it grows at the end, so the callback pointers into
    // them stay valid while more are added.
    std::deque<DecodedEvent> events;
};

bool decodePayload(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* payload = static_cast<Data*>(*arg);
    // nanopb hands the callback a stream limited to this one field, so bytes_left is the payload's
    // full length; it may be zero.
    payload->resize(stream->bytes_left);
    return pb_read(stream, payload->data(), payload->size());
}

bool decodeEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto& event = static_cast<std::deque<DecodedEvent>*>(*arg)->emplace_back();
    // The callback has to be set before pb_decode, which would otherwise skip the payload. nanopb
    // leaves callback fields alone when it resets the other fields to their defaults.
    event.record.payload = {{.decode = decodePayload}, &event.payload};
    return pb_decode(stream, zdtlgs_EventRecord_fields, &event.record);
}

// Runs once for each batch in the body. Each run adds its own element and points the event
// callback at that element's list, so events cannot end up in another batch.
bool decodeBatch(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto& batch = static_cast<std::deque<DecodedBatch>*>(*arg)->emplace_back();
    batch.batch.events = {{.decode = decodeEvent}, &batch.events};
    return pb_decode(stream, zdtlgs_SourceBatch_fields, &batch.batch);
}

struct Decoded {
    // The body is only needed during decoding, since the callbacks put the results in batches.
    // Check ok before using them: a failed decode can leave a partly filled list.
    explicit Decoded(const Data& bytes) {
        zdtlgs_UploadBody body = zdtlgs_UploadBody_init_zero;
        body.source_batches = {{.decode = decodeBatch}, &batches};
        pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
        ok = pb_decode(&stream, zdtlgs_UploadBody_fields, &body);
    }
    ~Decoded() {
        for (auto& batch : batches) pb_release(zdtlgs_SourceBatch_fields, &batch.batch);
    }
    std::deque<DecodedBatch> batches;
    bool ok = false;
};

bool contains(const Data& haystack, const Data& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

class ZDTLGSMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
    }
    void TearDown() override { sim::useRealClock(); }
};

TEST_F(ZDTLGSMessagesTest, OneSourceBatchPerMappingID) {
    auto bytes = ZDTLGSConstructRequest({event("137"), event("1206"), event("137")});
    ASSERT_TRUE(bytes);
    Decoded decoded(*bytes);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.batches.size(), 2u);
    // Counting by source ID keeps this comparison independent of the order of the batches.
    std::map<int, int> counts;
    for (const auto& [batch, events] : decoded.batches) {
        counts[batch.source_id] = static_cast<int>(events.size());
        EXPECT_EQ(batch.client.client_kind, 15u);
        EXPECT_FALSE(batch.client.has_platform_block);
        EXPECT_FALSE(batch.has_batch_qos);
        EXPECT_EQ(batch.sent_at_ms,
                  static_cast<std::int64_t>(sim::kVirtualWallEpochUnixSeconds) * 1000);
    }
    EXPECT_EQ(counts, (std::map<int, int>{{137, 2}, {1206, 1}}));
    // Any event would do here, since event() gives all of them the same clock values.
    const auto& record = decoded.batches[0].events[0].record;
    EXPECT_EQ(record.wall_time_ms, 1704067200000);
    EXPECT_EQ(record.utc_offset_s, -3600);
    // The snapshot's 2500000 is divided by a million and the fraction dropped, giving 2.
    EXPECT_EQ(record.uptime_ms, 2);
    EXPECT_FALSE(record.has_event_code);
    EXPECT_FALSE(record.has_network_connection_info);
    // Leading digits count and parsing stops at the first other character; with no digits the ID
    // is 0.
    EXPECT_EQ(ZDTLGSSourceID("12ab"), 12);
    EXPECT_EQ(ZDTLGSSourceID("x"), 0);
}

TEST_F(ZDTLGSMessagesTest, ExtensionFieldsAndWireForms) {
    auto coded = event("137", Data{});
    // Minus one is the telling case: protobuf sign-extends a negative int32 to 64 bits, which
    // takes ten varint bytes.
    coded->setEventCode(-1);
    ZDTLGSNetworkRecord network;
    network.hasConnectionKind = true;
    network.connectionKind = 1;
    coded->setNetworkConnectionInfoData(ZDTLGSSerializeNetworkRecord(network));
    auto bytes = ZDTLGSConstructRequest({coded});
    ASSERT_TRUE(bytes);
    // Field 11 as a ten-byte varint, field 15 zigzag (-3600 is 7199), field 6 empty.
    EXPECT_TRUE(
        contains(*bytes, Data{0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    // 0x78 is field 15 as a varint (15 * 8). 7199 is 56 * 128 + 31, so the low byte is 31 with the
    // continuation bit, 0x9F, and then 56, 0x38.
    EXPECT_TRUE(contains(*bytes, Data{0x78, 0x9F, 0x38}));
    // 0x32 is field 6 with a length (6 * 8 + 2). An empty payload is written with length 0 rather
    // than left out.
    EXPECT_TRUE(contains(*bytes, Data{0x32, 0x00}));
    Decoded decoded(*bytes);
    ASSERT_TRUE(decoded.ok);
    const auto& record = decoded.batches[0].events[0].record;
    EXPECT_EQ(record.event_code, -1);
    ASSERT_TRUE(record.has_network_connection_info);
    EXPECT_EQ(record.network_connection_info.connection_kind, 1);
    EXPECT_TRUE(decoded.batches[0].events[0].payload.empty());

    // A stored record of the wrong length is refused, not read past its end.
    auto shortRecord = event("137");
    shortRecord->setNetworkConnectionInfoData(Data{1, 0, 0, 0, 1});
    auto refused = ZDTLGSConstructRequest({shortRecord});
    // Only the bad record is dropped; the request is still built and the event stays in it.
    ASSERT_TRUE(refused);
    Decoded decodedRefused(*refused);
    ASSERT_TRUE(decodedRefused.ok);
    EXPECT_FALSE(decodedRefused.batches[0].events[0].record.has_network_connection_info);
}

// Sizes past 16 bits (nanopb's own array sizes and counts in the system's
// runtime) are written whole.
TEST_F(ZDTLGSMessagesTest, LargePayloadsAndEventCountsRoundTrip) {
    // 70000 does not fit in 16 bits and would wrap to 4464; the changing byte pattern also exposes
    // misplaced data.
    Data large(70000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::shared_ptr<ZDTCOREvent>> events{event("1206", large)};
    // A 16-bit count would turn 65537 into 1. Empty payloads keep the request small.
    for (int i = 0; i < 65537; ++i) events.push_back(event("137", Data{}));
    auto bytes = ZDTLGSConstructRequest(events);
    ASSERT_TRUE(bytes);
    Decoded decoded(*bytes);
    ASSERT_TRUE(decoded.ok);
    // The indexes below rely on the batch for 1206 coming first.
    ASSERT_EQ(decoded.batches.size(), 2u);
    ASSERT_EQ(decoded.batches[0].events.size(), 1u);
    EXPECT_EQ(decoded.batches[0].events[0].payload, large);
    EXPECT_EQ(decoded.batches[1].events.size(), 65537u);
}

TEST_F(ZDTLGSMessagesTest, ReplyDecoding) {
    NSError error;
    // 0x08 is field 1 as a varint: 0x88 0x27 is 8 + 39 * 128 = 5000. 0x1A 0x00 is field 3 with
    // length 0, and an empty submessage still counts as present.
    auto reply = ZDTLGSDecodeReply(Data{0x08, 0x88, 0x27, 0x1A, 0x00}, &error);
    EXPECT_EQ(reply.waitBeforeNextMs, 5000);
    EXPECT_TRUE(reply.hasQosRules);

    // A tag without its value is cut-off input: both reply fields stay unset and the error carries
    // nanopb's message.
    auto broken = ZDTLGSDecodeReply(Data{0x08}, &error);
    EXPECT_FALSE(broken.waitBeforeNextMs);
    EXPECT_FALSE(broken.hasQosRules);
    EXPECT_EQ(error.domain, "NSURLErrorDomain");
    EXPECT_EQ(error.code, -1);
    EXPECT_FALSE(error.userInfo["nanopb error:"].isNull());
}

TEST_F(ZDTLGSMessagesTest, NetworkRecords) {
    sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    // The main loop delivers the simulated flags; the record is built from the current state, so
    // this must come first.
    sim::MainLoop::runUntilIdle();
    auto current = ZDTLGSParseNetworkRecord(ZDTLGSCurrentNetworkConnectionRecord());
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->hasConnectionKind);
    EXPECT_EQ(current->connectionKind, 1);
    EXPECT_FALSE(current->hasCellularKind);
    // The simulated reachability is shared, so it is cleared and the change delivered before the
    // test goes on.
    sim::setReachabilityFlags(std::nullopt);
    sim::MainLoop::runUntilIdle();

    // One byte below and one above 16: a record is refused for being too long as well as too
    // short.
    EXPECT_FALSE(ZDTLGSParseNetworkRecord(Data(15)));
    EXPECT_FALSE(ZDTLGSParseNetworkRecord(Data(17)));
    // The values follow no fixed offset (4 gives 8, 9 gives 12), and codes 3 and 12 give 0 just as
    // code 0 does.
    const std::pair<int, int> mapping[] = {{0, 0},  {1, 1},   {3, 0}, {4, 8},
                                           {9, 12}, {11, 13}, {12, 0}};
    for (auto [code, value] : mapping)
        EXPECT_EQ(ZDTLGSMobileSubtypeMessageValue(code), value) << code;
}

}  // namespace
