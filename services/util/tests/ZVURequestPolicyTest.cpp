/*
 * Exercises the request policy in two ways: its plain rules for values, origins and limits are
 * called directly, while size bounds and redirects are watched on tasks sent to test servers. A
 * task goes through run(), which sends a keyed request on the given session and waits until the
 * completion handler has filled a shared Outcome. The redirect tests then compare that Outcome
 * with the requests the servers counted and the questions put to a ClientDelegate, which together
 * show who stopped a redirect and where. Server counts carry over between rounds, so they are
 * cleared before a round that reads them.
 */
#include "platform/log/LogTesting.h"
#include "services/util/ZVURequestPolicy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/testing/TestServer.h"
#include "services/util/ZVUGzip.h"

using namespace std::chrono_literals;

namespace {

// Shared by the completion handler and the waiting test. The response and error are plain fields,
// so they may be read only after done is seen as true.
struct Outcome {
    std::atomic<bool> done{false};
    std::shared_ptr<NSHTTPURLResponse> response;
    std::optional<NSError> error;
};

// A client delegate that refuses, or lets through, what the policy lets
// through, and counts what it was asked.
struct ClientDelegate : NSURLSessionDelegate {
    bool follow = true;
    std::atomic<int> asked{0};
    using NSURLSessionDelegate::URLSession;
    // The using declaration above keeps the base's other URLSession overloads visible, which this
    // override would otherwise hide.
    void URLSession(const Session&, const Task&, const std::shared_ptr<NSHTTPURLResponse>&,
                    const NSURLRequest& next, RedirectCompletion completion) override {
        ++asked;
        // Completing without a request refuses the redirect, and the redirect response then
        // becomes the task's answer: the refused "/moved" case ends with 308 after one request.
        completion(follow ? std::optional<NSURLRequest>(next) : std::nullopt);
    }
};

class RequestPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::setLogEcho(false); }
    // The default is a POST so that a redirect has a body to carry along as well as a key. The URL
    // must parse, since the result of URLWithString is dereferenced unchecked.
    std::shared_ptr<Outcome> run(const std::shared_ptr<NSURLSession>& session,
                                 const std::string& url, const std::string& method = "POST") {
        NSURLRequest request(*NSURL::URLWithString(url));
        request.HTTPMethod = method;
        request.setValue("secret-key", "X-Api-Key");
        request.HTTPBody = Data{'u', 's', 'e', 'r'};
        // The handler holds its own reference, so a completion that arrives after the wait below
        // has given up still writes to a live object.
        auto outcome = std::make_shared<Outcome>();
        session
            ->dataTaskWithRequest(request,
                                  [outcome](auto, std::shared_ptr<NSURLResponse> response,
                                            std::optional<NSError> error) {
                                      outcome->response =
                                          std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
                                      outcome->error = error;
                                      // Set last: the store to the atomic publishes the two fields
                                      // written before it to the thread that polls done.
                                      outcome->done = true;
                                  })
            ->resume();
        // The main loop runs during the wait instead of being blocked. A wait of over 20 seconds
        // records a failure but still returns the outcome, so callers check the response before
        // they use it.
        EXPECT_TRUE(sim::MainLoop::runUntil([&] { return outcome->done.load(); }, 20s));
        return outcome;
    }
    // Two servers, so that a URL of one is another origin to the other; the cross-origin redirect
    // test depends on that.
    sim::TestServer server_;
    sim::TestServer elsewhere_;
};

TEST_F(RequestPolicyTest, ValuesForHeadersAndFilesAreBoundedAndPrintable) {
    struct Case {
        std::string value;
        bool acceptable;
    };
    // The length bound is inclusive: kMaxValueLength bytes pass and one more fails. Control bytes
    // are refused, tab and 0x7f among them, while bytes above 0x7f pass, as in the two-byte é of
    // the last row. The explicit length 4 keeps the NUL in its row, which would otherwise end the
    // string at "r1".
    const Case cases[] = {
        {"r1", true},
        {"", true},
        {std::string(ZVURequestPolicy::kMaxValueLength, 'a'), true},
        {std::string(ZVURequestPolicy::kMaxValueLength + 1, 'a'), false},
        {std::string(10 * 1024 * 1024, 'a'), false},
        {"r1\r\nX-Injected: yes", false},
        {"r1\nX", false},
        {std::string("r1\0x", 4), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"Wed, 21 Oct 2026 07:28:00 GMT", true},
        {"W/\"etag-\xc3\xa9\"", true},
    };
    for (const Case& c : cases) {
        // The message shows at most 40 bytes, or a failure on the 10 MB value would flood the
        // output.
        EXPECT_EQ(ZVURequestPolicy::isAcceptableValue(c.value), c.acceptable)
            << c.value.substr(0, 40);
    }
}

TEST_F(RequestPolicyTest, OriginsAreSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Host case, path and query do not count, and a missing port stands for the scheme's default,
    // so https without a port equals :443 and http equals :80. A change of scheme, port or host
    // alone makes another origin.
    const Case cases[] = {
        {"https://api.example.com/a", "https://API.example.com/b?c", true},
        {"https://api.example.com/a", "https://api.example.com:443/b", true},
        {"http://api.example.com/a", "http://api.example.com:80/b", true},
        {"https://api.example.com/a", "http://api.example.com/a", false},
        {"https://api.example.com/a", "https://api.example.com:8443/a", false},
        {"https://api.example.com/a", "https://evil.example.com/a", false},
        {"http://127.0.0.1:1000/a", "http://127.0.0.1:1001/a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            ZVURequestPolicy::sameOrigin(*NSURL::URLWithString(c.a), *NSURL::URLWithString(c.b)),
            c.same)
            << c.a << " " << c.b;
    }
}

TEST_F(RequestPolicyTest, SessionsKeepShorterTimeOutsAndBoundLongerOnes) {
    struct Case {
        double request, resource;
        double expectedRequest, expectedResource;
    };
    // A positive time-out under the bound is kept, as 10 and 20 are; a longer one is cut to the
    // bound, and zero or a negative one is replaced by it. The first row holds NSURLSession's
    // usual defaults, 60 seconds and seven days, so an untouched configuration is bounded too.
    const Case cases[] = {
        {60, 604800, ZVURequestPolicy::kRequestTimeoutSeconds,
         ZVURequestPolicy::kResourceTimeoutSeconds},
        {10, 20, 10, 20},
        {600, 86400, ZVURequestPolicy::kRequestTimeoutSeconds,
         ZVURequestPolicy::kResourceTimeoutSeconds},
        {0, -1, ZVURequestPolicy::kRequestTimeoutSeconds,
         ZVURequestPolicy::kResourceTimeoutSeconds},
    };
    for (const Case& c : cases) {
        auto config = NSURLSessionConfiguration::defaultSessionConfiguration();
        config->setTimeoutIntervalForRequest(c.request);
        config->setTimeoutIntervalForResource(c.resource);
        auto session = ZVURequestPolicy::session(ZVURequestClient::Fetcher, config);
        EXPECT_EQ(session->configuration()->timeoutIntervalForRequest(), c.expectedRequest);
        EXPECT_EQ(session->configuration()->timeoutIntervalForResource(), c.expectedResource);
        session->finishTasksAndInvalidate();
    }
    // With no configuration from the client the policy supplies one, and the same bound must hold
    // there.
    auto plain = ZVURequestPolicy::session(ZVURequestClient::Fetcher, nullptr);
    EXPECT_EQ(plain->configuration()->timeoutIntervalForResource(),
              ZVURequestPolicy::kResourceTimeoutSeconds);
    plain->finishTasksAndInvalidate();
}

// Every client's sessions carry its stated bound, whatever configuration it
// brings, and an answer one byte past it fails the task with nothing kept,
// as sent and after inflating alike.
TEST_F(RequestPolicyTest, EveryClientsAnswersStopAtItsStatedBound) {
    for (ZVURequestClient client : kZVURequestClients) {
        SCOPED_TRACE(ZVURequestClientName(client));
        const ZVUAnswerLimit limit = ZVURequestPolicy::answerLimit(client);
        EXPECT_GT(limit.encoded, 0u);
        // An uncompressed body has the same length before and after decoding, so the encoded
        // bound, being no larger, is the one it meets first.
        EXPECT_LE(limit.encoded, limit.decoded);
        EXPECT_LE(limit.decoded, 8u * 1024 * 1024);
        auto config = NSURLSessionConfiguration::defaultSessionConfiguration();
        // A value that differs from the expected bound, which is above zero, so the check below
        // fails if the policy leaves the client's setting in place.
        config->setMaximumBodyLength(0);
        auto session = ZVURequestPolicy::session(client, config);
        EXPECT_EQ(session->configuration()->maximumBodyLength(), limit.decoded);
        EXPECT_EQ(session->configuration()->maximumEncodedBodyLength(), limit.encoded);

        // A run of one repeated byte deflates to roughly a thousandth of its size. The answer is
        // thus small as sent and goes one byte over only once inflated.
        const std::string inflated(limit.decoded + 1, ' ');
        const auto bomb = zvu_dataByGzippingData(Data(inflated.begin(), inflated.end()));
        auto gzipped = sim::ScriptedResponse::text(200, std::string(bomb->begin(), bomb->end()));
        gzipped.headers.emplace("Content-Encoding", "gzip");
        struct Case {
            // An absent code means the task must succeed.
            const char* name;
            sim::ScriptedResponse answer;
            std::optional<long long> code;
        };
        const Case cases[] = {
            {"at the bound", sim::ScriptedResponse::text(200, std::string(limit.encoded, ' ')),
             std::nullopt},
            {"past it as sent",
             sim::ScriptedResponse::text(200, std::string(limit.encoded + 1, ' ')),
             NSURLErrorDataLengthExceedsMaximum},
            {"past it after inflating", gzipped, NSURLErrorDataLengthExceedsMaximum},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            server_.enqueue("/answer", c.answer);
            auto outcome = run(session, server_.url("/answer"), "GET");
            EXPECT_EQ(
                outcome->error ? std::optional<long long>(outcome->error->code) : std::nullopt,
                c.code);
        }
        session->finishTasksAndInvalidate();
    }
}

// Neither the key nor the body reaches another origin, whatever the status
// and whatever the client's delegate would say; the redirect is the answer.
TEST_F(RequestPolicyTest, RedirectsToAnotherOriginEndTheTaskWithTheRedirect) {
    // Clients commonly turn a POST into a GET on 301, 302 and 303 but repeat method and body on
    // 307 and 308, so both kinds are tried.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        elsewhere_.clearRequests();
        server_.enqueue("/send",
                        sim::ScriptedResponse::redirect(status, elsewhere_.url("/collect")));
        // This delegate follows by default, so if the redirect stops, the policy stopped it.
        auto delegate = std::make_shared<ClientDelegate>();
        auto session =
            ZVURequestPolicy::session(ZVURequestClient::Fetcher, nullptr, delegate, nullptr);
        auto outcome = run(session, server_.url("/send"));
        session->finishTasksAndInvalidate();
        EXPECT_EQ(elsewhere_.requestCount(), 0u);
        EXPECT_FALSE(outcome->error);
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->statusCode(), status);
        // The policy decides first: a redirect it refuses is not put to the client at all.
        EXPECT_EQ(delegate->asked.load(), 0);
    }
}

// A loop within the origin is followed a few times, then ends as the
// server's answer rather than a transport error; the client's delegate is
// still asked about each redirect the policy lets through.
TEST_F(RequestPolicyTest, RedirectsWithinTheOriginAreFollowedAFewTimes) {
    // A response set this way answers repeatedly, which a loop needs.
    server_.setResponse("/loop", sim::ScriptedResponse::redirect(307, "/loop"));
    server_.setResponse("/moved", sim::ScriptedResponse::redirect(308, "/here"));
    server_.setResponse("/here", sim::ScriptedResponse::text(200, "arrived"));
    struct Case {
        const char* path;
        bool clientFollows;
        std::size_t requests;
        long status;
        int asked;
    };
    // The first request plus the redirects followed. Were kMaxRedirects 5, the server would see 6
    // requests and the delegate 5 questions; the sixth 307 is refused without asking and becomes
    // the answer.
    const std::size_t most = ZVURequestPolicy::kMaxRedirects + 1;
    const Case cases[] = {
        {"/loop", true, most, 307, ZVURequestPolicy::kMaxRedirects},
        {"/moved", true, 2, 200, 1},
        {"/moved", false, 1, 308, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        server_.clearRequests();
        auto delegate = std::make_shared<ClientDelegate>();
        delegate->follow = c.clientFollows;
        auto session =
            ZVURequestPolicy::session(ZVURequestClient::Fetcher, nullptr, delegate, nullptr);
        auto outcome = run(session, server_.url(c.path));
        session->finishTasksAndInvalidate();
        EXPECT_EQ(server_.requestCount(), c.requests);
        EXPECT_FALSE(outcome->error);
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->statusCode(), c.status);
        EXPECT_EQ(delegate->asked.load(), c.asked);
    }
    // The count is per task: a session's next task has its own.
    auto session = ZVURequestPolicy::session(ZVURequestClient::Fetcher, nullptr);
    // Were the count kept per session, the first pass would use it up and the second would stop
    // after a single request.
    for (int i = 0; i < 2; ++i) {
        server_.clearRequests();
        auto outcome = run(session, server_.url("/loop"));
        EXPECT_EQ(server_.requestCount(), most);
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->statusCode(), 307);
    }
    session->finishTasksAndInvalidate();
}

TEST_F(RequestPolicyTest, SessionsAreCountedPerClient) {
    for (ZVURequestClient client : kZVURequestClients) {
        // Earlier tests in the same process may have made sessions for this client, so only the
        // difference is checked. Finishing the session must not take it off the count again.
        const auto before = ZVURequestPolicy::sessionCount(client);
        ZVURequestPolicy::session(client, nullptr)->finishTasksAndInvalidate();
        EXPECT_EQ(ZVURequestPolicy::sessionCount(client), before + 1)
            << ZVURequestClientName(client);
    }
}

}  // namespace
