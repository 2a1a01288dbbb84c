/*
 * Drives a DOZIvedidi client against a local test server and checks what the server saw, what the
 * completion handler got and what was logged. The fixture gives each test a fresh client and
 * server; a test starts a request with record() and pumps the main loop until the outcome lands in
 * a Result. Results are written and read on the main thread alone, so they need no lock, but
 * nothing appears in one until the loop runs. The simulated clock, reachability flags and host
 * override outlive a test, so TearDown puts them back.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/net/SecurityTesting.h"
#include "platform/reachability/SCNetworkReachabilityTesting.h"
#include "services/util/DOZIvedidi.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/testing/TestServer.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVULoggerTesting.h"
#include "platform/testing/TemporaryHome.h"

using namespace std::chrono_literals;

namespace {

struct Result {
    // A count and not a flag, so that a handler called twice shows up as 2.
    int calls = 0;
    std::string queueLabel;
    std::shared_ptr<NSHTTPURLResponse> response;
    std::optional<Data> data;
    std::optional<NSError> error;
};

// Keeps the code and the bare message from each overload and drops the level and the values, so
// expectations on `lines` never include a host or other argument.
struct Logger : NSObject, DOZIvedidiLoggerDelegate {
    std::vector<std::pair<long, std::string>> lines;
    void DOZIvedidi_logWithLevel(ZVULoggerLevel, long code, const std::string& message,
                                 const std::vector<PRMValue>&) override {
        lines.emplace_back(code, message);
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel, long code, const std::string& message,
                                 const PRMValue&) override {
        lines.emplace_back(code, message);
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel, long code, const std::string& message) override {
        lines.emplace_back(code, message);
    }
};

struct Watcher : DOZIvedidiReachabilityDelegate {
    int changes = 0;
    void reachabilityDidChange() override { ++changes; }
};

class NetworkClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::resetZVULoggerForTesting();
        // Set before the client is made, so that it starts out on a reachable network.
        sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
        client_ = DOZIvedidi::initWithReachabilityHost("upload.example.com");
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        // The client goes first and the loop is drained next, so that blocks it left behind run
        // before the simulated state is reset beneath them.
        client_.reset();
        sim::MainLoop::runUntilIdle();
        sim::setReachabilityFlags(std::nullopt);
        sim::clearServiceHostOverride();
        // Done here and not in the test that changes the clock, because TearDown also runs after a
        // failed ASSERT has ended the test early.
        sim::useRealClock();
        sim::resetZVULoggerForTesting();
    }
    // Handlers may run on any queue; the result is kept on the main thread,
    // where the test reads it.
    DOZIvedidi::CompletionHandler record(Result& r) {
        // The Result is held by reference and must outlive every callback still to come.
        return [&r](auto response, auto data, auto error) {
            // Read on the handler's own queue, before the hop; inside the block below it would
            // name the main thread whatever queue was used.
            std::string label = DispatchQueue::currentLabel();
            DispatchQueue::main()->async([&r, label, response, data, error] {
                ++r.calls;
                r.queueLabel = label;
                r.response = response;
                r.data = data;
                r.error = error;
            });
        };
    }
    void wait(Result& r) {
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return r.calls > 0; }, 10s));
        // Drains the loop after the first call, so that a second one already queued is counted
        // before the check for exactly 1.
        sim::MainLoop::runUntilIdle();
        EXPECT_EQ(r.calls, 1);
    }
    NSURL url(const std::string& path) { return *NSURL::URLWithString(server_.url(path)); }
    // Polls the flag because the handler's result may arrive before the client has finished its
    // own bookkeeping.
    bool waitNotInProgress() {
        return sim::MainLoop::runUntil([&] { return !client_->hasUploadInProgress(); }, 5s);
    }

    sim::TemporaryHome home_;
    sim::TestServer server_;
    sim::LogCapture capture_;
    std::shared_ptr<DOZIvedidi> client_;
};

}  // namespace

TEST_F(NetworkClientTest, PostsGzippedPayloadsAndAnswersOnTheCallersQueue) {
    // A 500 is an answer, not a transport error: the handler must get the response and its body,
    // with no error.
    server_.setResponse("/upload", sim::ScriptedResponse::text(500, "server trouble"));
    auto queue = DispatchQueue::create("com.example.caller");
    std::string payload(20000, 'm');
    for (const std::string& body : {std::string(), payload}) {
        SCOPED_TRACE(body.size());
        server_.clearRequests();
        Result r;
        auto id = client_->postURL(url("/upload"), Data(body.begin(), body.end()), queue, false,
                                   record(r));
        ASSERT_TRUE(id);
        EXPECT_TRUE(client_->hasUploadInProgress());
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return r.calls > 0; }, 10s));
        ASSERT_TRUE(waitNotInProgress());
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.queueLabel, "com.example.caller");
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.response->statusCode(), 500);
        EXPECT_EQ(std::string(r.data->begin(), r.data->end()), "server trouble");

        auto seen = server_.requests().at(0);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
        EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
        // An empty body is expected to go out as 0 bytes, not as the header and trailer that gzip
        // makes from empty input, though the gzip header is sent either way. The 20000-byte body
        // must have exactly the length zvu_dataByGzippingData gives.
        std::size_t compressed =
            body.empty() ? 0 : zvu_dataByGzippingData(Data(body.begin(), body.end()))->size();
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(compressed));
        EXPECT_EQ(seen.body, body);  // the server inflates what it received
    }
}

TEST_F(NetworkClientTest, GetsSendTheCallersHeadersAndReportTransportErrors) {
    server_.setResponse("/config", sim::ScriptedResponse::text(200, "config"));
    Result r;
    ASSERT_TRUE(client_->getURL(url("/config"), {{"X-Api-Key", "key"}}, nullptr, false, record(r)));
    wait(r);
    // The request was given a null queue, which means the main one.
    EXPECT_EQ(r.queueLabel, "com.apple.main-thread");
    EXPECT_EQ(std::string(r.data->begin(), r.data->end()), "config");
    EXPECT_EQ(server_.requests().at(0).header("X-Api-Key"), "key");
    EXPECT_EQ(server_.requests().at(0).method, "GET");

    // Starting a server and stopping it gives an address where nothing listens any more, so the
    // connection is refused at once instead of timing out.
    sim::TestServer closed;
    NSURL gone = *NSURL::URLWithString(closed.url("/x"));
    closed.stop();
    Result failed;
    ASSERT_TRUE(client_->getURL(gone, {}, nullptr, true, record(failed)));
    wait(failed);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, NSURLErrorCannotConnectToHost);
    EXPECT_FALSE(failed.response);
    EXPECT_TRUE(waitNotInProgress());
}

TEST_F(NetworkClientTest, RequestsThatCannotStartFailLaterOnTheCallersQueue) {
    auto queue = DispatchQueue::create("com.example.caller");
    Result post, get;
    // An empty URL makes no request: the call answers no identifier, and the failure is reported
    // through the handler on the given queue.
    EXPECT_FALSE(client_->postURL(NSURL(), Data{'x'}, queue, false, record(post)));
    EXPECT_FALSE(client_->getURL(NSURL(), {}, queue, false, record(get)));
    EXPECT_EQ(post.calls, 0);
    ASSERT_TRUE(sim::MainLoop::runUntil([&] { return post.calls && get.calls; }, 5s));
    for (const Result* r : {&post, &get}) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->queueLabel, "com.example.caller");
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->domain, ZVUNetworkErrorDomain);
        EXPECT_EQ(r->error->code, 1);
        EXPECT_EQ(r->error->userInfo[ZVUNetworkErrorContext].asString(),
                  "Failed to create network request");
    }
    // A request that never started must not leave the client looking busy.
    EXPECT_FALSE(client_->hasUploadInProgress());
}

TEST_F(NetworkClientTest, AZeroTimeOutMeansSixtySeconds) {
    sim::useVirtualClock();
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = 5000ms;
    server_.setResponse("/slow", slow);
    client_->setTimeoutInterval(0);
    Result r;
    ASSERT_TRUE(client_->getURL(url("/slow"), {}, nullptr, false, record(r)));
    // The request must have reached the server before the clock moves; otherwise the steps below
    // could pass before the time-out has started counting.
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    sim::advanceClock(sim::seconds(59));
    // Gives a time-out that fires too early the chance to show before the check for 0 calls.
    sim::MainLoop::runFor(50ms);
    EXPECT_EQ(r.calls, 0);
    // 59 + 2 = 61 seconds, so the limit is shown to lie after 59 and no later than 61.
    sim::advanceClock(sim::seconds(2));
    wait(r);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, NSURLErrorTimedOut);
}

TEST_F(NetworkClientTest, ServiceHostsReachTheLocalBackendOverTheTrustPath) {
    // Requests for the service host now go to the local server, which can tell the host originally
    // asked for from X-Forwarded-Host.
    sim::setServiceHostOverride(server_.url());
    server_.setResponse("/a", sim::ScriptedResponse::text(204, ""));
    Result r;
    ASSERT_TRUE(client_->postURL(*NSURL::URLWithString("https://upload.example.com/a"), Data{'1'},
                                 nullptr, false, record(r)));
    wait(r);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.response->statusCode(), 204);
    EXPECT_EQ(server_.requests().at(0).header("X-Forwarded-Host"), "upload.example.com");

    // With the trust evaluation failing, the client must cancel during the handshake: the error is
    // a cancellation, and the server's count stays at the 1 request made above.
    sim::setServerTrustResult(kSecTrustResultRecoverableTrustFailure);
    Result refused;
    ASSERT_TRUE(client_->postURL(*NSURL::URLWithString("https://upload.example.com/a"), Data{'1'},
                                 nullptr, false, record(refused)));
    wait(refused);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, NSURLErrorCancelled);
    EXPECT_EQ(server_.requestCount(), 1u);
    // TearDown does not cover the trust result, so it is put back here.
    sim::resetServerTrust();
}

TEST_F(NetworkClientTest, BuiltInLoggingWritesOnlyWhatDebugModeAllows) {
    server_.setResponse("/u", sim::ScriptedResponse::text(200, "ok"));
    const std::string line =
        "<Zevera/Utilities/Network/DEBUG> Uploading data. Host: " + server_.url("/u");
    for (bool debug : {false, true}) {
        capture_.clear();
        client_->setIsDebugModeEnabled(debug);
        Result r;
        ASSERT_TRUE(client_->postURL(url("/u"), Data{'p'}, nullptr, false, record(r)));
        wait(r);
        // The line must be missing in the first pass and present in the second.
        EXPECT_EQ(capture_.contains(line), debug);
    }
    capture_.clear();
    // Debug mode is still on from the loop's last pass. An empty message is replaced by a fixed
    // text.
    client_->DOZIvedidi_logWithLevel(ZVULoggerLevel::Warning, 900002, "", PRMValue());
    // The percent sign must come through as plain text and not be taken for a format. The values
    // follow the message after a colon, a null one as (nil), and code 7 is padded to six digits:
    // I-NET000007.
    client_->DOZIvedidi_logWithLevel(ZVULoggerLevel::Error, 7, "100% sure",
                                     std::vector<PRMValue>{PRMValue(3), PRMValue()});
    sim::flushZVULogger();
    EXPECT_TRUE(capture_.contains("<Zevera/Utilities/Network/WARNING> (Message was empty)"));
    EXPECT_TRUE(capture_.contains("<Zevera/Utilities/Network/ERROR> 100% sure: 3, (nil)"));
    EXPECT_TRUE(capture_.containsSubstring(
        "[DOZIvedidi][I-NET000007] <Zevera/Utilities/Network/ERROR> 100% sure: 3, (nil)"));
}

TEST_F(NetworkClientTest, LoggerDelegatesMustImplementTheProtocol) {
    auto logger = std::make_shared<Logger>();
    client_->setLoggerDelegate(logger);
    // A plain object and a null pointer are both refused, which accounts for the 2 log lines
    // below, and the delegate set first stays in place.
    client_->setLoggerDelegate(std::make_shared<NSObject>());
    client_->setLoggerDelegate(nullptr);
    sim::flushZVULogger();
    EXPECT_EQ(capture_.count(
                  " - [DOZIvedidi][I-NET900002] Cannot set the network logger delegate: delegate "
                  "does not conform to the network logger protocol."),
              2u);
    EXPECT_EQ(client_->loggerDelegate(), logger);
    server_.setResponse("/u", sim::ScriptedResponse::text(200, "ok"));
    Result r;
    ASSERT_TRUE(client_->postURL(url("/u"), Data{'p'}, nullptr, false, record(r)));
    wait(r);
    ASSERT_FALSE(logger->lines.empty());
    // The first line comes from the upload itself; the host is passed as a value, which Logger
    // leaves out.
    EXPECT_EQ(logger->lines[0], (std::pair<long, std::string>{900000, "Uploading data. Host"}));
}

TEST_F(NetworkClientTest, ReachabilityDrivesTheConnectedFlag) {
    EXPECT_FALSE(DOZIvedidi::initWithReachabilityHost(""));
    auto watcher = std::make_shared<Watcher>();
    sim::setReachabilityFlags(0);
    auto client = DOZIvedidi::initWithReachabilityHost("upload.example.com");
    client->setReachabilityDelegate(watcher);
    EXPECT_FALSE(client->isNetworkConnected());
    // The first report counts as a change even though the network was and stays unreachable, so
    // the watcher goes from 0 to 1 here and to 2 when the flags really change.
    sim::MainLoop::runUntilIdle();
    EXPECT_FALSE(client->isNetworkConnected());
    EXPECT_EQ(watcher->changes, 1);
    sim::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    sim::MainLoop::runUntilIdle();
    EXPECT_TRUE(client->isNetworkConnected());
    EXPECT_EQ(watcher->changes, 2);
    client.reset();
    // Changes the flags once the client is gone; a watch left running would take the count to 3.
    sim::setReachabilityFlags(0);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(watcher->changes, 2);
}

TEST_F(NetworkClientTest, AGoneClientNeverCallsBack) {
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = 100ms;
    server_.setResponse("/slow", slow);
    Result r;
    ASSERT_TRUE(client_->getURL(url("/slow"), {}, nullptr, false, record(r)));
    // Let go while the answer is still 100 ms away.
    client_.reset();
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    // Waits for the transfer to end and then drains the loop, so that the answer has had every
    // chance to arrive; without that, 0 calls would prove nothing.
    ASSERT_TRUE(sim::MainLoop::runUntil([] { return sim::activeTransferCount() == 0; }, 5s));
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(r.calls, 0);
}
