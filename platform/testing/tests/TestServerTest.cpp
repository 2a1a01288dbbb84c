/*
 * Starts a scripted HTTP server in each test and reaches it over real connections, then checks
 * both ends: what the client received and what the server recorded. Replies are scripted before
 * the fetch that uses them. Since fetch() waits for its request to end, the tests can read the
 * record straight afterwards.
 */
#include "platform/testing/TestServer.h"

#include <gtest/gtest.h>

#include "platform/testing/tests/TestClient.h"

namespace {

using Reply = testclient::Reply;

// An empty postBody means no body at all, so this helper cannot send an empty post.
Reply fetch(const std::string& url, const std::string& postBody = {}) {
    std::optional<std::string> body;
    if (!postBody.empty()) body = postBody;
    return testclient::send(url, {.body = body, .timeoutMillis = 5000});
}

}  // namespace

TEST(TestServerTest, AnswersInPriorityOrderAndRecordsEveryRequest) {
    sim::TestServer server;
    ASSERT_GT(server.port(), 0);
    server.setResponse("/a", sim::ScriptedResponse::text(201, "fixed"));
    server.enqueue("/a", sim::ScriptedResponse::text(202, "queued-for-a"));
    server.enqueue(sim::ScriptedResponse::text(203, "queued-any"));

    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // The fixed reply was set first yet is expected last, so the order here comes from priority:
    // the queue of the path, the queue for any path, the fixed reply, then 404.
    for (const Case& c : {Case{"/a", 202, "queued-for-a"}, Case{"/a", 203, "queued-any"},
                          Case{"/a", 201, "fixed"}, Case{"/b", 404, "Not Found"}}) {
        Reply r = fetch(server.url(c.path + "?x=1"));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    fetch(server.url("/post"), "payload");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].body, "payload");
    EXPECT_TRUE(requests[4].header("content-length").has_value());
}

TEST(TestServerTest, KeepsTheLatestRequestsWithinItsLimitAndCountsEveryOne) {
    sim::TestServer server;
    server.setHistoryLimit(2);
    for (int i = 0; i < 5; ++i) fetch(server.url("/n?i=" + std::to_string(i)));
    EXPECT_EQ(server.requestCount(), 5u);
    // Waiting counts requests received, not those kept: 5 is reached although the history holds 2.
    // A zero timeout tests the count as it stands.
    EXPECT_TRUE(server.waitForRequests(5, std::chrono::milliseconds(0)));
    EXPECT_FALSE(server.waitForRequests(6, std::chrono::milliseconds(0)));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "i=3");
    EXPECT_EQ(requests[1].query, "i=4");
    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST(TestServerTest, DropsTheConnectionInsideTheBodyAndStopsListening) {
    sim::TestServer server;
    auto script = sim::ScriptedResponse::text(200, std::string(1000, 'x'));
    script.dropAfterBytes = 10;
    server.enqueue(script);
    Reply truncated = fetch(server.url("/"));
    EXPECT_NE(truncated.code, CURLE_OK);
    EXPECT_EQ(truncated.body.size(), 10u);

    // Built before stop(), so the last fetch tries the address that was being served.
    std::string url = server.url("/");
    server.stop();
    EXPECT_EQ(fetch(url).code, CURLE_COULDNT_CONNECT);
}
