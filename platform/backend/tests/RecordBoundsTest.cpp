// The backend runs for whole sessions: what it keeps of the requests it got
// stays within a bound while every count it reports stays exact.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/CrashSettingsBackend.h"
#include "platform/backend/DeepLinkBackend.h"
#include "platform/backend/ExperimentsBackend.h"
#include "platform/backend/InstallationsBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/RemoteConfigBackend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/backend/Wire.h"
#include "platform/backend/tests/HttpClient.h"
#include "platform/testing/RecordHistory.h"

namespace {

namespace fs = std::filesystem;

// Sends a body, even an empty one, with any method except GET. A result of 0 means that no answer
// came.
long send(const std::string& url, const std::string& method, const std::string& body,
          const std::vector<std::string>& headers) {
    return backend_test::send(
               url,
               {method, method != "GET" ? std::optional<std::string>(body) : std::nullopt, headers})
        .status;
}

// A valid event upload of two events.
std::string transportUpload() {
    // Built from the inside out, since a nested message must be complete before it is written as
    // bytes into its parent. Writing the same event twice under field 3 gives a repeated field
    // with two entries, so 13 uploads count 26 events.
    sim::wire::Writer event;
    event.varint(1, 1234);
    sim::wire::Writer source;
    source.varint(2, 7);
    source.bytes(3, event.data());
    source.bytes(3, event.data());
    sim::wire::Writer upload;
    upload.bytes(1, source.data());
    return upload.data();
}

// What a service keeps of its own and what it counts, read after the
// requests of a case.
struct Kept {
    std::size_t kept = 0;
    // Absent where only the description tells it.
    std::optional<std::size_t> total;
};

// The table fills this by position, so the order of the members must not change without changing
// the rows.
struct ServiceCase {
    std::string label;
    std::string service;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    // The service's own records, when it keeps any for this endpoint.
    std::function<Kept(sim::Backend&)> own;
    // Lines its description must hold once kSent requests arrived.
    std::vector<std::string> described;
    std::vector<std::string> notDescribed;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.label;
}

// More requests are sent than the limit keeps: of 13, the first 9 are dropped and 4 remain. The
// table spells out results such as "26 events" and "batch 10", so changing either number means
// changing those texts too.
constexpr std::size_t kLimit = 4;
constexpr std::size_t kSent = 13;

// The cast to a reference throws std::bad_cast if the service has another type.
template <class T>
T& serviceOf(sim::Backend& backend) {
    return dynamic_cast<T&>(*backend.service(T::kName));
}

std::vector<ServiceCase> serviceCases() {
    using sim::ExperimentsBackend;
    using sim::MeasurementBackend;
    using sim::TransportBackend;
    // A row needs a request that its service records, not one that succeeds: the measurement
    // upload is refused each time. Where own is null, just the backend's general log is checked.
    return {
        {"Installations",
         sim::InstallationsBackend::kName,
         "POST",
         "/v1/projects/proj-1/installations/",
         {"Content-Type: application/json"},
         "{}",
         nullptr,
         {},
         {}},
        {"RemoteConfig",
         sim::RemoteConfigBackend::kName,
         "POST",
         "/v1/projects/proj-1/namespaces/firebase:fetch",
         {"Content-Type: application/json"},
         "{}",
         nullptr,
         {},
         {}},
        {"TransportEvents",
         TransportBackend::kName,
         "POST",
         "/v0/log/batch",
         {"Content-Type: application/x-protobuf"},
         transportUpload(),
         [](sim::Backend& b) {
             // The counts cover all 13 uploads although only the last 4 batches are kept.
             auto& t = serviceOf<TransportBackend>(b);
             EXPECT_EQ(t.eventCount(TransportBackend::kLGS), 2 * kSent);
             EXPECT_EQ(t.eventCount(), 2 * kSent);
             EXPECT_EQ(t.batchCount(TransportBackend::kCRS), 0u);
             return Kept{t.batches().size(), t.batchCount(TransportBackend::kLGS)};
         },
         {"transport: 13 uploads", "lgs: 13 uploads, 26 events", "crs: 0 uploads, 0 events"},
         {}},
        {"TransportUndecodable",
         TransportBackend::kName,
         "POST",
         "/dummy/api/very/long",
         {"Content-Type: application/x-protobuf"},
         "\xff\xff",
         [](sim::Backend& b) {
             auto& t = serviceOf<TransportBackend>(b);
             // An upload that cannot be decoded is still kept and counted as a batch, with no
             // events.
             EXPECT_EQ(t.undecodableUploads(), kSent);
             return Kept{t.batches(TransportBackend::kINT).size(),
                         t.batchCount(TransportBackend::kINT)};
         },
         {"int: 13 uploads, 0 events"},
         {}},
        {"Experiments",
         ExperimentsBackend::kName,
         "POST",
         "/sdk-exp",
         {"Content-Encoding: gzip", "Content-Type: application/x-protobuf"},
         ExperimentsBackend::gzip(""),
         [](sim::Backend& b) {
             auto& e = serviceOf<ExperimentsBackend>(b);
             return Kept{e.received().size(), e.receivedCount()};
         },
         {"13 request(s) received"},
         {}},
        {"CrashSettings",
         sim::CrashSettingsBackend::kName,
         "GET",
         "/spi/v2/platforms/ios/ruv/app-1/settings",
         {},
         "",
         nullptr,
         {},
         {}},
        {"MeasurementUpload",
         MeasurementBackend::kName,
         "POST",
         "/a",
         {"Content-Type: application/x-protobuf"},
         "not gzip",
         [](sim::Backend& b) {
             auto& m = serviceOf<MeasurementBackend>(b);
             // The body is not gzip, so each upload is rejected. Rejected uploads are kept too,
             // which lets their total stand in for all requests.
             EXPECT_EQ(m.acceptedBundleCount(), 0u);
             return Kept{m.uploads().size(), m.rejectedCount()};
         },
         // The description lists the latest kept uploads by their number.
         {"0 batch(es) accepted, 13 rejected", "batch 10: rejected", "batch 13: rejected"},
         {"batch 9:"}},
        {"MeasurementConfig",
         MeasurementBackend::kName,
         "GET",
         "/config/app/1:123:ios:abc",
         {},
         "",
         [](sim::Backend& b) {
             auto& m = serviceOf<MeasurementBackend>(b);
             // There is no count to read here, so the "13 configuration fetch(es)" line checks the
             // total instead.
             return Kept{m.configRequests().size(), std::nullopt};
         },
         {"13 configuration fetch(es)"},
         {}},
        {"DeepLink",
         sim::DeepLinkBackend::kName,
         "GET",
         sim::DeepLinkBackend::kPath,
         {},
         "",
         nullptr,
         {},
         {}},
    };
}

class RecordBoundsTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(RecordBoundsTest, KeepsTheLatestRecordsAndCountsEveryOne) {
    const ServiceCase& c = GetParam();
    sim::Backend backend;
    // The one limit is expected to hold for the backend's request log and for the lists the
    // services keep themselves.
    backend.setHistoryLimit(kLimit);
    for (std::size_t i = 0; i < kSent; ++i) {
        // The query numbers each request, which later shows which ones were kept. Any status will
        // do; 0 would mean the request got no answer.
        ASSERT_NE(
            send(backend.url() + c.path + "?n=" + std::to_string(i), c.method, c.body, c.headers),
            0)
            << c.label << " request " << i;
    }
    // No other service is called in this test, so the count of this service and the overall count
    // agree.
    EXPECT_EQ(backend.requestCount(c.service), kSent);
    EXPECT_EQ(backend.requestCount(), kSent);
    // With a timeout of zero this tests the count as it stands: 13 is reached, 14 is not.
    EXPECT_TRUE(backend.waitForRequests(kSent, c.service, std::chrono::milliseconds(0)));
    EXPECT_FALSE(backend.waitForRequests(kSent + 1, c.service, std::chrono::milliseconds(0)));

    const auto kept = backend.requests(c.service);
    // Stops the test on a wrong size, as the loop below indexes up to kLimit.
    ASSERT_EQ(kept.size(), kLimit);
    for (std::size_t i = 0; i < kLimit; ++i) {
        // The kept requests run from oldest to newest: 13 - 4 + i gives n=9 to n=12.
        EXPECT_EQ(kept[i].request.query, "n=" + std::to_string(kSent - kLimit + i));
        EXPECT_EQ(kept[i].service, c.service);
    }
    if (c.own) {
        const Kept own = c.own(backend);
        EXPECT_EQ(own.kept, kLimit);
        if (own.total) {
            EXPECT_EQ(*own.total, kSent);
        }
    }
    const std::string described = backend.service(c.service)->describeState();
    for (const auto& line : c.described)
        EXPECT_NE(described.find(line), std::string::npos) << line << " in\n" << described;
    for (const auto& line : c.notDescribed)
        EXPECT_EQ(described.find(line), std::string::npos) << line << " in\n" << described;

    // A reset must clear the exact counts as well as the kept records.
    backend.reset();
    EXPECT_EQ(backend.requestCount(c.service), 0u);
    EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryService, RecordBoundsTest, ::testing::ValuesIn(serviceCases()),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                             // The label becomes part of the test name, so it must be unique and
                             // made of letters and digits.
                             return info.param.label;
                         });

TEST(RecordBoundsCoverageTest, TheTableCoversEveryService) {
    sim::Backend backend;
    std::set<std::string> covered;
    // A service added to the backend without a row in the table fails here, so it cannot miss the
    // bounds test unnoticed.
    for (const auto& c : serviceCases()) covered.insert(c.service);
    for (const auto& name : backend.serviceNames())
        EXPECT_TRUE(covered.count(name)) << name << " has no case in the record bounds table";
}

TEST(RecordHistoryTest, KeepsTheLatestWithinTheLimitAndCountsAll) {
    struct Case {
        std::size_t limit;
        int added;
        std::vector<int> kept;
    };
    // With limit 3 and 7 added, 4, 5 and 6 stay, the total is 7 and 4 were dropped. A limit of 0
    // keeps nothing but still counts all 4.
    const Case cases[] = {
        {3, 0, {}}, {3, 2, {0, 1}}, {3, 3, {0, 1, 2}}, {3, 7, {4, 5, 6}}, {1, 5, {4}}, {0, 4, {}},
    };
    for (const auto& c : cases) {
        sim::RecordHistory<int> history(c.limit);
        for (int i = 0; i < c.added; ++i) history.add(i);
        EXPECT_EQ(history.toVector(), c.kept) << c.limit << "/" << c.added;
        EXPECT_EQ(history.total(), static_cast<std::size_t>(c.added));
        EXPECT_EQ(history.dropped(), c.added - c.kept.size());
    }
    sim::RecordHistory<int> history;
    EXPECT_EQ(history.limit(), sim::RecordHistory<int>::kDefaultLimit);
    for (int i = 0; i < 10; ++i) history.add(i);
    // Lowering the limit trims what is already held without waiting for another add: of ten
    // entries 8 and 9 stay, and the total remains 10. clear() resets the total too.
    history.setLimit(2);
    EXPECT_EQ(history.toVector(), (std::vector<int>{8, 9}));
    EXPECT_EQ(history.total(), 10u);
    history.clear();
    EXPECT_EQ(history.total(), 0u);
    EXPECT_TRUE(history.empty());
}

// A record the simulated services keep of what they receive goes through
// RecordHistory: a plain list member, or an append to one, is a record that
// grows with every request of a long session.
TEST(RecordBoundsSourceTest, EveryGrowingRecordGoesThroughTheHistory) {
    // The path is set by the build, and the sources must still be there when the test runs.
    const fs::path root = LUMBREL_SOURCE_DIR;
    // Lists that do not grow with requests, and why.
    const std::set<std::string> allowed = {
        "services_",  // made once, at construction
        "queued_",    // scripted answers, used up as they are sent
        "records_",   // the bound itself
    };
    // Matches a declaration on a single line whose name ends in an underscore: std::vector<int>
    // items_; is found, a local std::vector<int> items; is not. Group 3 is the name.
    const std::regex member(
        R"(^\s*(mutable\s+)?std::(vector|deque|list|forward_list)<.*>\s+(\w+_)\s*[;={])");
    // Matches calls such as items_.push_back( or items_->insert(, with the name in group 1. This
    // also catches containers that the declaration pattern does not list, such as a set or a map
    // filled by insert.
    const std::regex append(
        R"((\w+_)\s*(\.|->)\s*(push_back|emplace_back|push_front|emplace_front|insert)\s*\()");
    std::vector<std::string> found;
    std::size_t scanned = 0;
    for (const char* folder : {"platform/backend", "platform/testing"}) {
        // The iterator does not descend into subfolders, so the tests folder under
        // platform/backend is left out.
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (ext != ".h" && ext != ".cpp") continue;
            ++scanned;
            const std::string file = entry.path().filename().string();
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (std::regex_search(line, m, member) && !allowed.count(m[3].str()))
                    found.push_back(file + ":" + std::to_string(number) + ": " + line);
                // A line can hold several appends, so each match is checked by itself, and one
                // line may be reported more than once.
                for (auto it = std::sregex_iterator(line.begin(), line.end(), append);
                     it != std::sregex_iterator(); ++it) {
                    if (!allowed.count((*it)[1].str()))
                        found.push_back(file + ":" + std::to_string(number) + ": " + line);
                }
            }
        }
    }
    // Without this floor, a scan that found no sources would leave the list empty and pass.
    EXPECT_GT(scanned, 10u);
    std::ostringstream list;
    for (const auto& f : found) list << "\n  " << f;
    EXPECT_TRUE(found.empty()) << "records that grow without RecordHistory:" << list.str();
}

}  // namespace
