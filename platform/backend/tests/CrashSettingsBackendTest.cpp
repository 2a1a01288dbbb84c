/*
 * Runs the simulated backend and asks its crash settings endpoint over HTTP, checking statuses,
 * bodies and content types. One test starts from a good set of headers and changes one per case;
 * the other swaps the served document through the service object and reads the effect back with
 * plain requests. Both build their own backend, so scripted documents and counts do not carry
 * over.
 */
#include "platform/backend/CrashSettingsBackend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/tests/HttpClient.h"

namespace {

using backend_test::Reply;

Reply get(const std::string& url, const std::vector<std::string>& headers) {
    return backend_test::send(url, {"", std::nullopt, headers});
}

// The app id in this path matches the app id header of goodHeaders(); the "other app" case breaks
// that match and expects 400.
const std::string kPath = "/spi/v2/platforms/mac/ruv/1:1:mac:a/settings?build_version=1";

// The order is part of the contract: the cases below pick a header by its index here.
std::vector<std::string> goodHeaders() {
    return {"X-Crashtrace-Developer-Token: 3b8e1f0c9a7d42e6b5c1d8f3a0e9b7c4d2f6a81e",
            "X-Crashtrace-API-Client-Id: com.zevera.reruzera.crashtrace.mac",
            "X-Crashtrace-Zevera-App-Id: 1:1:mac:a", "X-Crashtrace-Installation-ID: i-1",
            "Accept: application/json"};
}

TEST(CrashSettingsBackendTest, ChecksTheHeadersInOrder) {
    sim::Backend backend;
    struct Case {
        std::string name;
        std::size_t dropped;  // index of the header left out or replaced
        std::string replacement;
        long status;
    };
    // Index 99 lies past the five headers, so the first case sends them untouched. An empty
    // replacement removes the header: {1, ""} sends four headers and expects 400.
    const std::vector<Case> cases = {
        {"all good", 99, "", 200},
        {"no token", 0, "", 403},
        {"wrong token", 0, "X-Crashtrace-Developer-Token: 0000", 403},
        {"no client", 1, "", 400},
        {"foreign client", 1, "X-Crashtrace-API-Client-Id: com.other.sdk", 400},
        {"other app", 2, "X-Crashtrace-Zevera-App-Id: 1:1:mac:b", 400},
        {"no installation", 3, "", 400},
        {"wrong accept", 4, "Accept: text/html", 406},
    };
    for (const auto& c : cases) {
        auto headers = goodHeaders();
        if (c.dropped < headers.size()) {
            if (c.replacement.empty())
                headers.erase(headers.begin() + static_cast<long>(c.dropped));
            else
                headers[c.dropped] = c.replacement;
        }
        EXPECT_EQ(get(backend.url() + kPath, headers).status, c.status) << c.name;
    }
}

TEST(CrashSettingsBackendTest, ServesScriptedDocumentsWithTheirContentType) {
    sim::Backend backend;
    auto* host =
        dynamic_cast<sim::CrashSettingsBackend*>(backend.service(sim::CrashSettingsBackend::kName));
    // A missing service or one of another type gives null here, and the test must stop before
    // using it.
    ASSERT_NE(host, nullptr);
    auto reply = get(backend.url() + kPath, goodHeaders());
    EXPECT_EQ(reply.body, sim::CrashSettingsBackend::kDefaultDocument);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");

    host->setSettingsDocument("1:1:mac:a", R"({"cache_duration":60})");
    host->setContentType("application/json;charset=UTF-8");
    reply = get(backend.url() + kPath, goodHeaders());
    EXPECT_EQ(reply.body, R"({"cache_duration":60})");
    // Compared byte for byte, so the scripted spelling has to arrive without being normalised to
    // the default one.
    EXPECT_EQ(reply.contentType, "application/json;charset=UTF-8");

    host->removeSettingsDocument("1:1:mac:a");
    EXPECT_EQ(get(backend.url() + kPath, goodHeaders()).status, 404);
    // The 404 counts as a request but not as a served document: three requests, two served.
    EXPECT_EQ(host->servedCount(), 2u);
    EXPECT_EQ(backend.requests(sim::CrashSettingsBackend::kName).size(), 3u);
}

}  // namespace
