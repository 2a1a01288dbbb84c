/*
 * Registers a link with the simulated deep link service, then queries the endpoint over HTTP and
 * checks which query strings get the link, an empty answer or a refusal. The service object,
 * reached through deepLinks(), is used to script links and to read counts, while the backend keeps
 * the log of requests. A second test calls the query parser directly, without a server.
 */
#include "platform/backend/DeepLinkBackend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/backend/Backend.h"
#include "platform/backend/tests/HttpClient.h"

namespace {

using backend_test::Reply;

Reply get(const std::string& url) {
    return backend_test::send(url);
}

// The cast is unchecked, so it relies on the service registered under kName being a
// DeepLinkBackend.
sim::DeepLinkBackend& deepLinks(sim::Backend& backend) {
    return *static_cast<sim::DeepLinkBackend*>(backend.service(sim::DeepLinkBackend::kName));
}

TEST(DeepLinkBackendTest, ChecksTheQueryAndAnswersTheLinkOfTheIdentifier) {
    sim::Backend backend;
    deepLinks(backend).setLink("AB-1",
                               {"lumbrel://promo?utm_source=ads", "z-1", std::nullopt, 7.5});
    // The bundle id is sent percent-encoded; the check on the first recorded request expects it
    // back as 1:1:mac.
    const std::string good =
        "sdk_version=40103&rdid=AB-1&id_type=idfa&bundleid=1%3A1%3Amac&retry=0";
    struct Case {
        const char* label;
        std::string query;
        long status;
    };
    // The case with the good query must stay first, because recorded[0] is read as its request
    // below.
    const Case cases[] = {
        {"link waiting", good, 200},
        {"test flag", good + "&ddl_test=1", 200},
        {"other identifier", "sdk_version=40103&rdid=CD-2&id_type=idfa&bundleid=b&retry=3", 204},
        {"no rdid", "sdk_version=40103&id_type=idfa&bundleid=b&retry=0", 400},
        {"empty bundle", "sdk_version=40103&rdid=AB-1&id_type=idfa&bundleid=&retry=0", 400},
        {"other id type", "sdk_version=40103&rdid=AB-1&id_type=idfv&bundleid=b&retry=0", 400},
        {"retry not a number", "sdk_version=40103&rdid=AB-1&id_type=idfa&bundleid=b&retry=x", 400},
    };
    for (const Case& c : cases) {
        const Reply reply = get(backend.url() + sim::DeepLinkBackend::kPath + "?" + c.query);
        EXPECT_EQ(reply.status, c.status) << c.label;
        if (c.status == 200) {
            auto body = nlohmann::json::parse(reply.body);
            // The whole object is compared, so an extra key, such as one for the field left as
            // nullopt, would fail too.
            EXPECT_EQ(body, (nlohmann::json{{"deeplink", "lumbrel://promo?utm_source=ads"},
                                            {"zclid", "z-1"},
                                            {"timestamp", 7.5}}))
                << c.label;
        }
        if (c.status == 204) {
            EXPECT_EQ(reply.body, "") << c.label;
        }
    }
    // Just the two 200 answers count as served, while the request log below holds all seven,
    // refusals included.
    EXPECT_EQ(deepLinks(backend).servedCount(), 2u);
    auto recorded = backend.requests(sim::DeepLinkBackend::kName, sim::DeepLinkBackend::kDeepLink);
    ASSERT_EQ(recorded.size(), std::size(cases));
    EXPECT_EQ(sim::DeepLinkBackend::queryArguments(recorded[0].request.query).at("bundleid"),
              "1:1:mac");

    // A removed link is no longer handed out; a POST is not this endpoint.
    deepLinks(backend).removeLink("AB-1");
    EXPECT_EQ(get(backend.url() + sim::DeepLinkBackend::kPath + "?" + good).status, 204);
    backend.reset();
    EXPECT_EQ(deepLinks(backend).servedCount(), 0u);
}

TEST(DeepLinkBackendTest, QueryArgumentsAreDecodedAndTheFirstOccurrenceWins) {
    // The first a wins over a=2, %20 and + both become a space, c without a value maps to an empty
    // string, and the gap in && adds no entry. Escapes that are malformed or cut off, %zz and %4,
    // stay as written.
    const auto arguments = sim::DeepLinkBackend::queryArguments("a=1&b=x%20y+z&a=2&c&&d=%zz&e=%4");
    const std::map<std::string, std::string> expected{
        {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "%4"}};
    EXPECT_EQ(arguments, expected);
}

}  // namespace
