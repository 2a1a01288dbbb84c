// Report messages reaching the crash target, compressed or not, are decoded.

#include "platform/backend/CrashReports.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/backend/Backend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/backend/Wire.h"
#include "platform/backend/tests/HttpClient.h"

namespace {

using sim::wire::encodeVarint;
// Builds crash-report uploads by hand, posts them to a live backend and checks what its transport
// service decoded. field writes one length-delimited protobuf field, and nesting its calls yields
// the layers: file, report, event, source batch, upload. The test sends each payload to a new
// backend and reads the result through crashReports().
std::string field(std::uint32_t number, const std::string& bytes) {
    return encodeVarint(number << 3 | 2) + encodeVarint(bytes.size()) + bytes;
}

long post(const std::string& url, const std::string& body, bool gzipped) {
    // The host has to contain "crashreports"; the path is shared, and route() would otherwise
    // choose the logging target and leave crashReports() empty.
    std::vector<std::string> headers{"Content-Type: application/x-protobuf",
                                     "X-Forwarded-Host: crashreports.zevera.example"};
    if (gzipped) headers.push_back("Content-Encoding: gzip");
    return backend_test::send(url, {"", body, headers}).status;
}

// An upload of one event of the crash target carrying the payload.
std::string upload(const std::string& payload) {
    const std::string event = field(6, payload);
    // 2 << 3 is the key of field 2 with wire type 0, carrying the source number; the event follows
    // as field 3.
    const std::string batch = encodeVarint(2 << 3) + encodeVarint(1206) + field(3, event);
    return field(1, batch);
}

TEST(CrashReports, TheCrashTargetDecodesReportMessagesCompressedOrNot) {
    // The contents are 2014 bytes long, so their length needs a two-byte varint (DE 0F).
    const std::string file =
        field(1, "signal.ctrrecord") + field(2, std::string(2000, 'x') + "{\"signal\":{}}\n");
    // Field 4 is the one varint here and comes back as platform 5. The file sits two levels deep,
    // in field 1 of field 10.
    const std::string report = field(1, "4.2.0") + field(3, "1:100:mac:abc") +
                               encodeVarint(4 << 3) + encodeVarint(5) + field(5, "INSTALL") +
                               field(6, "107") + field(7, "2.4.1") + field(10, field(1, file));
    struct Case {
        const char* name;
        bool gzipped;
        std::string payload;
        std::size_t reports;
    };
    const Case cases[] = {
        {"plain", false, report, 1},
        {"gzip", true, report, 1},
        {"not a report", true, std::string("\xff\xff\xff", 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend per case keeps reports of earlier cases out of the count.
        sim::Backend backend;
        const std::string body = upload(c.payload);
        // All three cases expect 200, since the upload around the bad payload is still well
        // formed; the bad event is merely left out of the reports.
        EXPECT_EQ(post(backend.url() + "/v1/rzrlog/legacy/batchlog",
                       c.gzipped ? sim::wire::gzip(body) : body, c.gzipped),
                  200);
        auto* transport =
            dynamic_cast<sim::TransportBackend*>(backend.service(sim::TransportBackend::kName));
        const auto reports = transport->crashReports();
        ASSERT_EQ(reports.size(), c.reports);
        if (c.reports == 0) continue;
        EXPECT_EQ(reports[0].sdkVersion, "4.2.0");
        EXPECT_EQ(reports[0].zeveraAppID, "1:100:mac:abc");
        EXPECT_EQ(reports[0].platform, 5);
        EXPECT_EQ(reports[0].installationID, "INSTALL");
        EXPECT_EQ(reports[0].buildVersion, "107");
        EXPECT_EQ(reports[0].displayVersion, "2.4.1");
        EXPECT_EQ(reports[0].file("signal.ctrrecord"),
                  std::string(2000, 'x') + "{\"signal\":{}}\n");
        // Asking for a file the report does not contain yields nothing.
        EXPECT_FALSE(reports[0].file("metadata.ctrrecord"));
    }
}

}  // namespace
