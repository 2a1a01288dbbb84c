/*
 * Runs URL sessions against a scripted HTTP server and checks three sides of each exchange: what
 * the delegate or completion handler hears, what the server received, and what is left on disk.
 * The usual path is to script a reply for a path, make a task, resume it, and pump the main loop
 * until completion is recorded, since callbacks are queued to the main queue and need that loop to
 * run. Tables of cases share one recorder, so a case has to complete before the next one clears
 * it. Clock, home folder, network state, trust result and service host are global settings that
 * the fixture puts back after a test.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/net/NSURLSession.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/bundle/Home.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/net/SecurityTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/TestServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Data bytes(const std::string& s) {
    return Data(s.begin(), s.end());
}
std::string text(const Data& d) {
    return std::string(d.begin(), d.end());
}

// Compresses the whole input in one deflate call. The window argument 31 is 15, the largest
// window, plus 16, which makes zlib write a gzip header and trailer instead of its own, as a body
// labelled "Content-Encoding: gzip" needs.
std::string gzip(const std::string& input, int level = Z_DEFAULT_COMPRESSION) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst case for this stream, so a single Z_FINISH call has room to
    // finish and no output loop is needed. The spare bytes are cut off below, where the string
    // shrinks to total_out.
    std::string out(deflateBound(&z, input.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // zlib counts its input in a uInt, so the input's length has to fit in one; a longer string
    // would be cut by the cast.
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Records every delegate call as a line, in order.
struct Recorder : NSURLSessionDelegate {
    // One word for each kind of call, with the status added for a redirect, so that a test can
    // compare the whole order with a plain list.
    std::vector<std::string> events;
    Data data;
    std::string downloaded;
    std::optional<NSError> error;
    bool completed = false;
    bool invalidated = false;
    // Unset means that redirects are followed; only an explicit false refuses them.
    std::optional<bool> followRedirects;
    // Unset answers with PerformDefaultHandling, which leaves the decision to the trust result
    // that the test has set.
    std::optional<NSURLSessionAuthChallengeDisposition> challengeAnswer;
    std::optional<NSURLAuthenticationChallenge> challenge;

    void URLSession(const Session&, const std::optional<NSError>&) override {
        events.push_back("invalid");
        invalidated = true;
    }
    // The challenge is stored before the completion runs, so a test can look at it however the
    // task ends. A credential is handed over with every disposition, which lets a test change the
    // disposition alone.
    void URLSession(const Session&, const Task&, const NSURLAuthenticationChallenge& c,
                    ChallengeCompletion completion) override {
        events.push_back("challenge");
        challenge = c;
        completion(
            challengeAnswer.value_or(NSURLSessionAuthChallengeDisposition::PerformDefaultHandling),
            NSURLCredential::credentialForTrust(c.protectionSpace.serverTrust));
    }
    // Passing next back unchanged accepts the redirect. Passing nullopt refuses it, and the
    // redirect reply itself then becomes the task's final response, body included.
    void URLSession(const Session&, const Task&, const std::shared_ptr<NSHTTPURLResponse>& r,
                    const NSURLRequest& next, RedirectCompletion completion) override {
        events.push_back("redirect " + std::to_string(r->statusCode()));
        if (followRedirects.value_or(true)) {
            completion(next);
        } else {
            completion(std::nullopt);
        }
    }
    void URLSession(const Session&, const std::shared_ptr<NSURLSessionDataTask>&,
                    const std::shared_ptr<NSURLResponse>&) override {
        events.push_back("response");
    }
    void URLSession(const Session&, const std::shared_ptr<NSURLSessionDataTask>&,
                    const Data& chunk) override {
        // Chunks that follow each other leave one "data" event, because the network decides how a
        // body is split. A body in three chunks still reads as response, data, complete, while the
        // bytes of all three are appended to data.
        if (events.empty() || events.back() != "data") events.push_back("data");
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    void URLSession(const Session&, const std::shared_ptr<NSURLSessionDownloadTask>&,
                    const NSURL& location) override {
        events.push_back("downloaded");
        // The file is read inside the callback because it is deleted once the callback has
        // returned; keeping only its location would leave nothing to compare.
        std::ifstream in(location.path(), std::ios::binary);
        downloaded.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A second completion for the same run fails here, at the call itself. Tables of cases clear
    // the flag by assigning a fresh Recorder before the next task starts.
    void URLSession(const Session&, const Task&, const std::optional<NSError>& e) override {
        EXPECT_FALSE(completed) << "completed twice";
        events.push_back("complete");
        error = e;
        completed = true;
    }
};

// Gives each test its own home folder, server, recorder and ephemeral session. A test that needs
// another configuration makes a second session and leaves this one idle.
class URLSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.emplace("lumbrel-net");
        home_ = folder_->path();
        // The override comes before the session is made, so that whatever the session writes lands
        // in the temporary folder and not in the real home.
        sim::setHomeOverride(home_.string());
        // The session holds this same object as its delegate. Tests therefore clear it with an
        // assignment through the pointer; putting a new Recorder in recorder_ would leave the
        // session reporting to the old one.
        recorder_ = std::make_shared<Recorder>();
        session_ = NSURLSession::sessionWithConfiguration(
            NSURLSessionConfiguration::ephemeralSessionConfiguration(), recorder_,
            DispatchQueue::main());
    }
    void TearDown() override {
        // Tasks are cancelled first and the main queue is then drained, so that late delegate
        // calls run while the home folder and the overrides are still in place. A test may already
        // have invalidated the session, so this has to work a second time too.
        session_->invalidateAndCancel();
        sim::MainLoop::runUntilIdle();
        // Reset whether or not the test changed them: a failed ASSERT leaves a test early, and its
        // settings would otherwise reach the next one.
        sim::clearServiceHostOverride();
        sim::setNetworkConnected(true);
        sim::resetServerTrust();
        sim::useRealClock();
        sim::clearHomeOverride();
        // The folder goes last, after the home override that points into it has been cleared.
        folder_.reset();
    }
    // A real-time guard only; bodies of the maximum length take a while
    // under the sanitizers.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds guard = 10s) {
        return sim::MainLoop::runUntil(done, guard);
    }
    NSURLRequest request(const std::string& path) {
        return NSURLRequest(*NSURL::URLWithString(server_.url(path)));
    }
    // Null when the task has no response yet or one that is not HTTP. Callers use the result
    // directly, so they ask only after a completion without error.
    std::shared_ptr<NSHTTPURLResponse> httpResponse(const std::shared_ptr<NSURLSessionTask>& t) {
        return std::dynamic_pointer_cast<NSHTTPURLResponse>(t->response());
    }

    // Optional so that SetUp can create the folder and TearDown can delete it at a chosen point,
    // before the other members are destroyed.
    std::optional<sim::TemporaryFolder> folder_;
    fs::path home_;
    sim::TestServer server_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<NSURLSession> session_;
};

}  // namespace

// Covers the completion handler form, with no delegate: one call on the main thread, the header
// fields merged from session and request, and a 404 that counts as a response and not as an error.
TEST_F(URLSessionTest, DataTaskDeliversStatusHeadersAndBodyOnceOnTheDelegateQueue) {
    auto script = sim::ScriptedResponse::text(404, "missing");
    script.headers.emplace("X-Reply", "yes");
    server_.setResponse("/thing", script);
    auto config = NSURLSessionConfiguration::defaultSessionConfiguration();
    // X-Both is set here and again on the request with another value. The server has to see
    // "request", since the request's own field wins over the session's.
    config->setHTTPAdditionalHeaders({{"X-Session", "s"}, {"X-Both", "session"}});
    auto session = NSURLSession::sessionWithConfiguration(config, nullptr, DispatchQueue::main());
    auto req = request("/thing?q=1");
    req.setValue("request", "X-Both");

    int calls = 0;
    std::optional<Data> body;
    std::shared_ptr<NSURLResponse> response;
    std::optional<NSError> error;
    auto task = session->dataTaskWithRequest(req, [&](auto d, auto r, auto e) {
        EXPECT_TRUE(NSThread::isMainThread());
        ++calls;
        body = d;
        response = r;
        error = e;
    });
    task->resume();
    // Resuming a running task must change nothing: the handler is still called once.
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    // The pump above stops at the first call. Draining the queue gives a wrong second call the
    // chance to arrive before the count is checked.
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->statusCode(), 404);
    // The server sent "X-Reply"; the lookup in lower case shows that field names are matched
    // without regard to case.
    EXPECT_EQ(http->valueForHTTPHeaderField("x-reply"), "yes");
    EXPECT_EQ(http->URL().absoluteString(), server_.url("/thing?q=1"));
    EXPECT_EQ(text(*body), "missing");
    EXPECT_EQ(task->state(), NSURLSessionTaskState::Completed);

    auto seen = server_.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.query, "q=1");
    EXPECT_EQ(seen.header("X-Session"), "s");
    EXPECT_EQ(seen.header("X-Both"), "request");
    session->finishTasksAndInvalidate();
}

// Sends the same 100000 bytes from memory and then from a file. Both have to look alike to the
// server and to the delegate, and the count of sent bytes has to equal the payload's length.
TEST_F(URLSessionTest, UploadsFromMemoryAndFileReachTheServerAndTheDelegateInOrder) {
    server_.setResponse("/up", sim::ScriptedResponse::text(200, "stored"));
    std::string payload(100000, 'p');
    fs::path file = home_ / "upload.bin";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a task opens it.
    std::ofstream(file, std::ios::binary) << payload;

    auto req = request("/up");
    req.HTTPMethod = "POST";
    req.setValue("application/x-www-form-urlencoded", "Content-Type");
    for (bool fromFile : {false, true}) {
        *recorder_ = Recorder();
        auto task =
            fromFile ? session_->uploadTaskWithRequest(req, NSURL::fileURLWithPath(file.string()))
                     : session_->uploadTaskWithRequest(req, bytes(payload));
        task->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        EXPECT_EQ(recorder_->events, (std::vector<std::string>{"response", "data", "complete"}));
        EXPECT_EQ(text(recorder_->data), "stored");
        EXPECT_FALSE(recorder_->error);
        EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
    }
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, payload);
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        // libcurl can add "Expect: 100-continue" to an upload on its own, and the loader promises
        // to send no such extra field.
        EXPECT_FALSE(r.header("Expect"));
    }
}

// Checks the file's lifetime in both forms, delegate and completion handler. A download reports no
// "response" or "data" event, only the file and then the completion.
TEST_F(URLSessionTest, DownloadGivesAFileThatIsGoneAfterTheCallback) {
    server_.setResponse("/file", sim::ScriptedResponse::text(200, "file contents"));
    std::optional<NSURL> location;
    bool existed = false;
    auto task = session_->downloadTaskWithRequest(request("/file"));
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"downloaded", "complete"}));
    EXPECT_EQ(recorder_->downloaded, "file contents");

    auto withHandler = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, DispatchQueue::main());
    bool done = false;
    withHandler
        ->downloadTaskWithRequest(request("/file"),
                                  [&](auto url, auto, auto error) {
                                      EXPECT_FALSE(error);
                                      location = url;
                                      // Existence has to be noted inside the handler, as the same
                                      // path is checked again afterwards and must be gone by then.
                                      existed = url && fs::exists(url->path());
                                      done = true;
                                  })
        ->resume();
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_TRUE(location);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(fs::exists(location->path()));
    // rfind with position 0 matches only at the start, so this asks whether the path begins with
    // the home folder.
    EXPECT_EQ(location->path().rfind(home_.string(), 0), 0u);
}

// A link in place of the session's cache folder (or of a folder above or
// below it) is neither followed nor kept: the download fails as one that
// cannot be written, and nothing lands outside the home.
TEST_F(URLSessionTest, ALinkInPlaceOfTheDownloadFolderIsNotWrittenThrough) {
    server_.setResponse("/file", sim::ScriptedResponse::text(200, "file contents"));
    const fs::path caches = sim::cachesPath();
    // The three levels of the download path, from the caches folder down. Each takes its turn as
    // the link, so checking only the last folder would not be enough to pass.
    const fs::path linked[] = {caches, caches / "com.lumbrel.URLSession",
                               caches / "com.lumbrel.URLSession" / "Downloads"};
    sim::TemporaryFolder outsideFolder("lumbrel-net-outside");
    const fs::path outside = outsideFolder.path();
    for (const auto& folder : linked) {
        SCOPED_TRACE(folder.string());
        // remove_all deletes a symbolic link itself and does not go through it, so the link of the
        // previous round disappears here without touching its target. The target is then emptied
        // and rebuilt separately.
        fs::remove_all(home_ / "Library");
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::ofstream(outside / "notes") << "private";
        // The folders above the link are real ones; only the last part of the path is replaced.
        // For the "Downloads" case, both the caches folder and the session's folder exist as plain
        // folders.
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(outside, folder);
        *recorder_ = Recorder();
        session_->downloadTaskWithRequest(request("/file"))->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        ASSERT_TRUE(recorder_->error);
        EXPECT_EQ(recorder_->error->code, NSURLErrorCannotWriteToFile);
        // No "downloaded" event may come before the error, since the delegate would then be given
        // a file that was never properly written.
        EXPECT_EQ(recorder_->events, (std::vector<std::string>{"complete"}));
        // The listing is recursive, so a folder created through the link would show up as well as
        // a file. Only "notes", put there by the test, may be found.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) {
            names.push_back(entry.path().lexically_relative(outside).string());
        }
        EXPECT_EQ(names, (std::vector<std::string>{"notes"}));
    }
    // Without the link the same download lands in the home and is gone after.
    fs::remove_all(home_ / "Library");
    *recorder_ = Recorder();
    session_->downloadTaskWithRequest(request("/file"))->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_FALSE(recorder_->error);
    EXPECT_EQ(recorder_->downloaded, "file contents");
    // The folder itself may stay, but it has to be empty after the callback. This run also shows
    // that the failures above came from the link and not from the download.
    EXPECT_TRUE(fs::is_empty(caches / "com.lumbrel.URLSession" / "Downloads"));
}

// Each case sends one request to "/from", which points to "/to", and checks the method and body of
// the second request, or that there was none when the delegate refused.
TEST_F(URLSessionTest, RedirectsAskTheDelegateAndFollowThePlatformsMethodRules) {
    struct Case {
        int status;
        std::string method;
        bool follow;
        std::string finalMethod;  // empty: not followed
    };
    // A followed POST turns into a GET without a body after 301 and 303, but keeps its method and
    // body after 307. A GET stays a GET after 302. In the first case the delegate says no, so the
    // 301 is the final answer.
    for (const Case& c : {Case{301, "POST", false, ""}, Case{301, "POST", true, "GET"},
                          Case{303, "POST", true, "GET"}, Case{307, "POST", true, "POST"},
                          Case{302, "GET", true, "GET"}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        server_.clearRequests();
        server_.enqueue("/from", sim::ScriptedResponse::redirect(c.status, "/to"));
        server_.setResponse("/to", sim::ScriptedResponse::text(200, "arrived"));
        *recorder_ = Recorder();
        recorder_->followRedirects = c.follow;
        auto req = request("/from");
        req.HTTPMethod = c.method;
        // A POST goes out as an upload so that it has a body, which the redirect must then either
        // send again or drop.
        auto task = c.method == "POST" ? session_->uploadTaskWithRequest(req, bytes("body"))
                                       : session_->dataTaskWithRequest(req);
        task->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        EXPECT_FALSE(recorder_->error);
        EXPECT_EQ(recorder_->events.front(), "redirect " + std::to_string(c.status));
        auto seen = server_.requests();
        if (c.finalMethod.empty()) {
            // After a refusal the task succeeds with the redirect's own status and body, and the
            // server has seen a single request.
            EXPECT_EQ(httpResponse(task)->statusCode(), c.status);
            EXPECT_EQ(text(recorder_->data), "redirect");
            EXPECT_EQ(seen.size(), 1u);
        } else {
            EXPECT_EQ(httpResponse(task)->statusCode(), 200);
            EXPECT_EQ(text(recorder_->data), "arrived");
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].method, c.finalMethod);
            EXPECT_EQ(seen[1].body, c.finalMethod == "POST" ? "body" : "");
            // currentRequest follows the redirect, so it names the last URL asked for and not the
            // one the task was made with.
            EXPECT_EQ(task->currentRequest().URL->path(), "/to");
        }
    }
}

// Provokes one failure per case and checks its domain and code, that completion is the last event,
// and whether the task still has a response.
TEST_F(URLSessionTest, FailuresCarryThePlatformsErrorCodes) {
    auto drop = sim::ScriptedResponse::text(200, std::string(5000, 'x'));
    // The connection breaks after 100 of the 5000 bytes, when the header has already arrived. That
    // is why this is the one case expected to fail with a response.
    drop.dropAfterBytes = 100;
    server_.setResponse("/drop", drop);
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = 5000ms;
    server_.setResponse("/slow", slow);
    // A second server is started only to obtain a URL with a real port and is then stopped, so
    // that connecting to that port fails.
    sim::TestServer closed;
    std::string closedURL = closed.url("/x");
    closed.stop();

    struct Case {
        std::string name;
        // A function and not a finished task, because a case may change global state as it starts:
        // "not connected" switches the network off, which must not happen while the table is being
        // built.
        std::function<std::shared_ptr<NSURLSessionTask>()> start;
        long long code;
        bool hasResponse;
    };
    std::vector<Case> cases = {
        {"cannot connect",
         [&] {
             return session_->dataTaskWithRequest(NSURLRequest(*NSURL::URLWithString(closedURL)));
         },
         NSURLErrorCannotConnectToHost, false},
        {"connection lost after the response",
         [&] { return session_->dataTaskWithRequest(request("/drop")); },
         NSURLErrorNetworkConnectionLost, true},
        {"timed out",
         [&] {
             auto r = request("/slow");
             // 0.2 seconds against a reply held back for 5 seconds, so the time-out comes well
             // before any header.
             r.timeoutInterval = 0.2;
             return session_->dataTaskWithRequest(r);
         },
         NSURLErrorTimedOut, false},
        {"not connected",
         [&] {
             sim::setNetworkConnected(false);
             return session_->dataTaskWithRequest(request("/x"));
         },
         NSURLErrorNotConnectedToInternet, false},
        {"unsupported scheme",
         [&] {
             return session_->dataTaskWithRequest(NSURLRequest(*NSURL::URLWithString("ftp://h/x")));
         },
         NSURLErrorUnsupportedURL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *recorder_ = Recorder();
        auto task = c.start();
        task->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        // Switched on again after each case, as the one that turned the network off is followed by
        // another.
        sim::setNetworkConnected(true);
        ASSERT_TRUE(recorder_->error);
        EXPECT_EQ(recorder_->error->domain, NSURLErrorDomain);
        EXPECT_EQ(recorder_->error->code, c.code);
        EXPECT_EQ(task->response() != nullptr, c.hasResponse);
        EXPECT_EQ(recorder_->events.back(), "complete");
    }
}

// A cancelled task reports a single completion with the cancelled code, and its transfer leaves
// the loader instead of waiting for the slow reply.
TEST_F(URLSessionTest, CancelCompletesOnceWithCancelledAndStopsTheTransfer) {
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = 5000ms;
    server_.setResponse("/slow", slow);
    auto task = session_->dataTaskWithRequest(request("/slow"));
    task->resume();
    // Waits until the server has the request, so that cancel meets a transfer under way and not a
    // task that has yet to start.
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    task->cancel();
    task->cancel();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_EQ(recorder_->error->code, NSURLErrorCancelled);
    // Polled and not checked at once, because transfers run on the loader's own thread and may end
    // a little after the completion is heard.
    EXPECT_TRUE(pumpUntil([] { return sim::activeTransferCount() == 0; }));
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"complete"}));
}

// The request's 30 seconds are counted on the virtual clock, so the test moves through them
// without waiting in real time.
TEST_F(URLSessionTest, TimeOutsFollowTheVirtualClock) {
    sim::useVirtualClock();
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = 10000ms;
    server_.setResponse("/slow", slow);
    auto r = request("/slow");
    r.timeoutInterval = 30;
    auto task = session_->dataTaskWithRequest(r);
    task->resume();
    // The clock may move only once the request is on its way; advancing it earlier could use up
    // time before the transfer began to count it.
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    // 29 seconds is still inside the limit of 30. The loop then runs for a moment so that a
    // time-out fired too early would be seen.
    sim::advanceClock(sim::seconds(29));
    sim::MainLoop::runFor(50ms);
    EXPECT_FALSE(recorder_->completed);
    // Brings the total to 31 seconds, past the limit, so the task has to fail now.
    sim::advanceClock(sim::seconds(2));
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_EQ(recorder_->error->code, NSURLErrorTimedOut);
}

// A clock standing still holds no transfer forever: a server sending a byte
// now and then meets the same bounds in real time.
TEST_F(URLSessionTest, TimeOutsAlsoHoldInRealTime) {
    // From here on the virtual clock is never advanced, so a bound kept on that clock alone would
    // not end these tasks.
    sim::useVirtualClock();
    server_.setResponse("/trickle",
                        sim::ScriptedResponse::trickling(200, std::string(2000, 'x'), 20ms));
    struct Case {
        double request;
        double resource;
    };
    // The whole task, and the request time-out for a byte rate below one a
    // second (a server that sends nothing for longer than it).
    for (const Case& c : {Case{60, 0.5}, Case{1, 604800}}) {
        SCOPED_TRACE(c.resource);
        auto config = NSURLSessionConfiguration::ephemeralSessionConfiguration();
        config->setTimeoutIntervalForRequest(c.request);
        config->setTimeoutIntervalForResource(c.resource);
        auto recorder = std::make_shared<Recorder>();
        auto session =
            NSURLSession::sessionWithConfiguration(config, recorder, DispatchQueue::main());
        auto path = c.resource < 1 ? "/trickle" : "/silent";
        if (c.resource >= 1) {
            auto silent = sim::ScriptedResponse::text(200, "never");
            // The reply is held back for 60 seconds, longer than the guard of 30, so the task
            // cannot complete by receiving it.
            silent.delay = 60000ms;
            server_.setResponse("/silent", silent);
        }
        const auto started = std::chrono::steady_clock::now();
        session->dataTaskWithRequest(request(path))->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder->completed; }, 30s));
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->code, NSURLErrorTimedOut);
        // Well under the silent server's delay, which shows that the task's own bound ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        session->invalidateAndCancel();
    }
}

// A line break in a header field would write a header of its own.
TEST_F(URLSessionTest, HeaderFieldsWithLineBreaksAreNeverSent) {
    server_.setResponse("/h", sim::ScriptedResponse::text(200, "ok"));
    struct Case {
        std::string name;
        std::string value;
    };
    // A CRLF, a lone line feed and a NUL in the value, then a CRLF in the name. The third needs
    // its length given, since a plain C string would end at the NUL: 3 bytes, the NUL and 5 more
    // make 9.
    const Case cases[] = {{"Authorization", "RIS_v2 r1\r\nX-Injected: yes"},
                          {"Authorization", "token\nX-Injected: yes"},
                          {"Authorization", std::string("cut\0short", 9)},
                          {"X-Bad\r\nX-Injected", "yes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        *recorder_ = Recorder();
        auto r = request("/h");
        r.setValue(c.value, c.name);
        session_->dataTaskWithRequest(r)->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        ASSERT_TRUE(recorder_->error);
        EXPECT_EQ(recorder_->error->code, NSURLErrorBadURL);
    }
    // Counted over all four cases: each was refused before anything reached the server, not sent
    // with the field left out.
    EXPECT_EQ(server_.requestCount(), 0u);
    *recorder_ = Recorder();
    // The same field with an ordinary value goes through, and the count moves from 0 to 1, so it
    // was the characters that were refused and not the field.
    auto fine = request("/h");
    fine.setValue("RIS_v2 r1", "Authorization");
    session_->dataTaskWithRequest(fine)->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_FALSE(recorder_->error);
    EXPECT_EQ(server_.requestCount(), 1u);
}

// The delegate gets the inflated text, never the compressed bytes. A body that claims to be gzip
// and is not fails with the decoding error instead of being handed over as it came.
TEST_F(URLSessionTest, GzipBodiesAreInflatedOnTheWay) {
    auto script = sim::ScriptedResponse::text(200, gzip("plain text after inflating"));
    script.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/z", script);
    auto task = session_->dataTaskWithRequest(request("/z"));
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_FALSE(recorder_->error);
    EXPECT_EQ(text(recorder_->data), "plain text after inflating");

    auto broken = sim::ScriptedResponse::text(200, "not gzip at all");
    broken.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/bad", broken);
    *recorder_ = Recorder();
    session_->dataTaskWithRequest(request("/bad"))->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    ASSERT_TRUE(recorder_->error);
    EXPECT_EQ(recorder_->error->code, NSURLErrorCannotDecodeContentData);
}

// Checks the built-in maximum for data and download tasks, with plain and compressed bodies, from
// both sides of the limit.
TEST_F(URLSessionTest, BodiesInMemoryOrInflatedStopAtTheMaximumLength) {
    // One byte past the limit. A run of a single character compresses to a small fraction of its
    // length, so the compressed version is small on the wire and only its inflated size is too
    // large.
    const std::string tooLong(kURLSessionMaximumBodyLength + 1, 'z');
    auto bomb = sim::ScriptedResponse::text(200, gzip(tooLong, Z_BEST_SPEED));
    bomb.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/bomb", bomb);
    server_.setResponse("/big", sim::ScriptedResponse::text(200, tooLong));
    // Inflates to exactly the limit and has to succeed, which makes the limit itself an allowed
    // length.
    auto justFits = sim::ScriptedResponse::text(
        200, gzip(std::string(kURLSessionMaximumBodyLength, 'z'), Z_BEST_SPEED));
    justFits.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/fits", justFits);

    struct Case {
        const char* name;
        const char* path;
        bool download;
        std::optional<long long> code;
        std::size_t received = 0;  // when it succeeds
    };
    const std::size_t limit = kURLSessionMaximumBodyLength;
    for (const Case& c : {
             Case{"inflated into memory", "/bomb", false, NSURLErrorDataLengthExceedsMaximum},
             Case{"inflated into a file", "/bomb", true, NSURLErrorDataLengthExceedsMaximum},
             Case{"plain into memory", "/big", false, NSURLErrorDataLengthExceedsMaximum},
             Case{"plain into a file", "/big", true, NSURLErrorDataLengthExceedsMaximum},
             Case{"inflated to the limit", "/fits", false, std::nullopt, limit},
         }) {
        SCOPED_TRACE(c.name);
        *recorder_ = Recorder();
        // The cast gives both branches a common type, as download and data tasks are different
        // classes with the same base.
        auto task = c.download ? std::shared_ptr<NSURLSessionTask>(
                                     session_->downloadTaskWithRequest(request(c.path)))
                               : session_->dataTaskWithRequest(request(c.path));
        task->resume();
        // Bodies of this length take far longer than the others here, hence the longer guard.
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }, 120s));
        // Success is turned into nullopt, so one comparison covers both an unexpected error and a
        // missing one.
        EXPECT_EQ(
            recorder_->error ? std::optional<long long>(recorder_->error->code) : std::nullopt,
            c.code);
        if (!c.code) {
            EXPECT_EQ(c.download ? recorder_->downloaded.size() : recorder_->data.size(),
                      c.received);
        }
    }
}

// A session's own bounds, as sent and after inflating, for every task kind:
// what passes one fails its task before more than a little is taken, and a
// download leaves no file behind.
TEST_F(URLSessionTest, ConfiguredBoundsHoldAsSentAndAfterInflatingForEveryTaskKind) {
    // The two bounds differ so that it is clear which one stops a body: 16384 bytes as sent and
    // 65536 after inflating.
    constexpr std::size_t kDecoded = 64 * 1024;
    constexpr std::size_t kEncoded = 16 * 1024;
    auto config = NSURLSessionConfiguration::ephemeralSessionConfiguration();
    config->setMaximumBodyLength(kDecoded);
    config->setMaximumEncodedBodyLength(kEncoded);
    auto bounded = NSURLSession::sessionWithConfiguration(config, recorder_, DispatchQueue::main());

    // 16385 bytes, one more than the bound on the body as sent, though far below the bound after
    // inflating.
    server_.setResponse("/announced",
                        sim::ScriptedResponse::text(200, std::string(kEncoded + 1, 'a')));
    // This body has no end, so the task can fail only by counting bytes as they arrive and not by
    // looking at a finished length.
    server_.setResponse("/endless",
                        sim::ScriptedResponse::endlessBody(200, std::string(4096, 'e')));
    // Inflates to 65537 bytes, one too many, but is far below 16384 when compressed. Only the
    // bound after inflating can catch it.
    auto bomb =
        sim::ScriptedResponse::text(200, gzip(std::string(kDecoded + 1, 'z'), Z_BEST_SPEED));
    bomb.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/bomb", bomb);
    // Exactly 16384 bytes, and the next reply inflates to exactly 65536, so both bounds are shown
    // to include their own value.
    server_.setResponse("/fits", sim::ScriptedResponse::text(200, std::string(kEncoded, 'f')));
    auto inflatedFits =
        sim::ScriptedResponse::text(200, gzip(std::string(kDecoded, 'i'), Z_BEST_SPEED));
    inflatedFits.headers.emplace("Content-Encoding", "gzip");
    server_.setResponse("/inflatedFits", inflatedFits);

    const fs::path downloads =
        home_ / "Library" / "Caches" / "com.lumbrel.URLSession" / "Downloads";
    struct Case {
        const char* path;
        std::optional<long long> code;
        std::size_t received;  // when it succeeds
    };
    enum class Kind { Data, Upload, Download };
    // Three kinds of task with five replies each make 15 runs. The bounds apply to the reply, so
    // an upload's own three bytes have no part in them.
    for (Kind kind : {Kind::Data, Kind::Upload, Kind::Download}) {
        for (const Case& c : {
                 Case{"/announced", NSURLErrorDataLengthExceedsMaximum, 0},
                 Case{"/endless", NSURLErrorDataLengthExceedsMaximum, 0},
                 Case{"/bomb", NSURLErrorDataLengthExceedsMaximum, 0},
                 Case{"/fits", std::nullopt, kEncoded},
                 Case{"/inflatedFits", std::nullopt, kDecoded},
             }) {
            SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(static_cast<int>(kind)));
            *recorder_ = Recorder();
            std::shared_ptr<NSURLSessionTask> task;
            switch (kind) {
                case Kind::Data:
                    task = bounded->dataTaskWithRequest(request(c.path));
                    break;
                case Kind::Upload:
                    task = bounded->uploadTaskWithRequest(request(c.path), Data{1, 2, 3});
                    break;
                case Kind::Download:
                    task = bounded->downloadTaskWithRequest(request(c.path));
                    break;
            }
            task->resume();
            ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
            EXPECT_EQ(
                recorder_->error ? std::optional<long long>(recorder_->error->code) : std::nullopt,
                c.code);
            const std::size_t got =
                kind == Kind::Download ? recorder_->downloaded.size() : recorder_->data.size();
            // A failed task may have taken some bytes, but at most 131072, twice the larger bound.
            // This matters most for the endless body, which would otherwise go on growing.
            if (c.code) {
                // Stopped within a few buffers of the bound, never the whole body.
                EXPECT_LE(task->countOfBytesReceived(), static_cast<std::int64_t>(2 * kDecoded));
            } else {
                EXPECT_EQ(got, c.received);
            }
            // The error_code forms do not throw when the folder is missing. A folder that was
            // never created is as good as an empty one here.
            std::error_code ec;
            EXPECT_TRUE(!fs::exists(downloads, ec) || fs::is_empty(downloads, ec))
                << "a download's file was left behind";
        }
    }
    // TearDown knows only the fixture's session, so this one is invalidated and its last calls are
    // drained while the test's locals still exist.
    bounded->invalidateAndCancel();
    sim::MainLoop::runUntilIdle();
}

// An https request for a service host goes to the local server, but only after the delegate has
// been asked about trust, and the task still shows the original host.
TEST_F(URLSessionTest, HttpsServiceHostsGoToTheLocalBackendThroughATrustChallenge) {
    sim::setServiceHostOverride(server_.url());
    server_.setResponse("/v1/upload", sim::ScriptedResponse::text(200, "ok"));
    auto remote = NSURLRequest(*NSURL::URLWithString("https://svc.example.com/v1/upload?k=v"));

    struct Case {
        std::string name;
        std::optional<NSURLSessionAuthChallengeDisposition> answer;
        SecTrustResultType trust;
        std::optional<long long> code;
    };
    using D = NSURLSessionAuthChallengeDisposition;
    // Without an answer the trust result decides: Unspecified passes and a recoverable failure
    // does not. An explicit answer wins over it in both directions: a credential is enough despite
    // Deny, and cancelling ends the task despite Proceed.
    for (const Case& c :
         {Case{"default, trusted", std::nullopt, kSecTrustResultUnspecified, std::nullopt},
          Case{"default, recoverable failure", std::nullopt, kSecTrustResultRecoverableTrustFailure,
               NSURLErrorServerCertificateUntrusted},
          Case{"credential despite distrust", D::UseCredential, kSecTrustResultDeny, std::nullopt},
          Case{"cancelled", D::CancelAuthenticationChallenge, kSecTrustResultProceed,
               NSURLErrorCancelled}}) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        sim::setServerTrustResult(c.trust);
        *recorder_ = Recorder();
        recorder_->challengeAnswer = c.answer;
        auto task = session_->dataTaskWithRequest(remote);
        task->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
        ASSERT_TRUE(recorder_->challenge);
        EXPECT_EQ(recorder_->challenge->protectionSpace.host, "svc.example.com");
        EXPECT_EQ(recorder_->challenge->protectionSpace.authenticationMethod,
                  std::string(NSURLAuthenticationMethodServerTrust));
        EXPECT_EQ(
            recorder_->error ? std::optional<long long>(recorder_->error->code) : std::nullopt,
            c.code);
        // A refused challenge leaves the server with no request at all, so the decision is made
        // before the request is sent.
        EXPECT_EQ(server_.requestCount(), c.code ? 0u : 1u);
        if (!c.code) {
            auto seen = server_.requests().at(0);
            EXPECT_EQ(seen.path, "/v1/upload");
            EXPECT_EQ(seen.query, "k=v");
            // The local server learns the intended host from this field, while the response's URL
            // keeps that host and does not show the local address.
            EXPECT_EQ(seen.header("X-Forwarded-Host"), "svc.example.com");
            EXPECT_EQ(httpResponse(task)->URL().host(), "svc.example.com");
        }
    }
}

// Follows a session from its last task to the release of its delegate: the running task finishes
// in full, new ones are refused, and "invalid" comes after everything else.
TEST_F(URLSessionTest, InvalidationWaitsForTasksThenReleasesTheDelegate) {
    server_.setResponse("/a", sim::ScriptedResponse::text(200, "a"));
    std::weak_ptr<Recorder> weak = recorder_;
    auto task = session_->dataTaskWithRequest(request("/a"));
    task->resume();
    session_->finishTasksAndInvalidate();
    // A session that is finishing gives no new task and returns null, although the task resumed
    // before goes on.
    EXPECT_EQ(session_->dataTaskWithRequest(request("/a")), nullptr);
    // The fixture's reference is moved to a local one, so that after the reset below any owner
    // still left would be the session or one of its tasks.
    auto recorder = recorder_;
    recorder_.reset();
    ASSERT_TRUE(pumpUntil([&] { return recorder->invalidated; }));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"response", "data", "complete", "invalid"}));
    EXPECT_EQ(session_->delegate(), nullptr);
    recorder.reset();
    // With the last local reference gone the recorder must be destroyed; one kept by the session
    // or by the finished task would hold it alive and fail here.
    EXPECT_TRUE(weak.expired());
}

// The body is the same whether it comes from the cache or the server, so the number of requests
// the server saw is what tells them apart.
TEST_F(URLSessionTest, CachedResponsesAreServedOnlyWhereACacheAndThePolicyAllow) {
    auto cacheable = sim::ScriptedResponse::text(200, "cached body");
    // Keeps the reply fresh for 600 seconds, so the second GET may be answered without asking the
    // server.
    cacheable.headers.emplace("Cache-Control", "max-age=600");
    server_.setResponse("/c", cacheable);
    auto withCache = NSURLSessionConfiguration::ephemeralSessionConfiguration();
    auto noCache = NSURLSessionConfiguration::ephemeralSessionConfiguration();
    noCache->setURLCache(nullptr);
    struct Case {
        std::shared_ptr<NSURLSessionConfiguration> config;
        NSURLRequestCachePolicy policy;
        std::size_t requests;  // for two identical GETs
    };
    // Two equal GETs cost one request when a cache may be used, and two when the policy ignores
    // the cache or the session has none.
    for (const Case& c :
         {Case{withCache, NSURLRequestCachePolicy::UseProtocolCachePolicy, 1},
          Case{withCache->copy(), NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData, 2},
          Case{noCache, NSURLRequestCachePolicy::UseProtocolCachePolicy, 2}}) {
        // Each case starts with an empty cache, or a reply stored by one could answer another. A
        // configuration without a cache has to stay without one.
        c.config->setURLCache(c.config->URLCache() ? std::make_shared<NSURLCache>() : nullptr);
        server_.clearRequests();
        auto session =
            NSURLSession::sessionWithConfiguration(c.config, nullptr, DispatchQueue::main());
        for (int i = 0; i < 2; ++i) {
            auto r = request("/c");
            r.cachePolicy = c.policy;
            // Declared inside the loop so that the second round waits for its own reply and cannot
            // pass on the body of the first.
            std::optional<Data> body;
            session->dataTaskWithRequest(r, [&](auto d, auto, auto) { body = d; })->resume();
            ASSERT_TRUE(pumpUntil([&] { return body.has_value(); }));
            EXPECT_EQ(text(*body), "cached body");
        }
        EXPECT_EQ(server_.requestCount(), c.requests);
        session->finishTasksAndInvalidate();
    }
}

// A background session returns null for an upload from memory and for a task with a completion
// handler; an upload from a file with a delegate works.
TEST_F(URLSessionTest, BackgroundSessionsUploadOnlyFromFiles) {
    auto config = NSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("bg.id");
    auto session = NSURLSession::sessionWithConfiguration(config, recorder_, DispatchQueue::main());
    EXPECT_EQ(session->configuration()->identifier(), "bg.id");
    auto req = request("/up");
    req.HTTPMethod = "POST";
    EXPECT_EQ(session->uploadTaskWithRequest(req, bytes("x")), nullptr);
    EXPECT_EQ(session->dataTaskWithRequest(req, [](auto, auto, auto) {}), nullptr);

    server_.setResponse("/up", sim::ScriptedResponse::text(200, "ok"));
    fs::path file = home_ / "body";
    std::ofstream(file) << "from file";
    session->uploadTaskWithRequest(req, NSURL::fileURLWithPath(file.string()))->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    EXPECT_EQ(server_.requests().at(0).body, "from file");

    *recorder_ = Recorder();
    session->uploadTaskWithRequest(req, NSURL::fileURLWithPath((home_ / "missing").string()))
        ->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->completed; }));
    // A missing file does not give a null task. The task is made and resumed as usual, and the
    // error arrives through its completion.
    EXPECT_EQ(recorder_->error->code, NSURLErrorFileDoesNotExist);
    session->invalidateAndCancel();
}

// Queue workers may still ask for the shared session while static objects are
// destroyed at exit: a handler registered before its first use runs after that
// and must still find it alive.
namespace {
// Weak, so that the test's own reference cannot be what keeps the session alive.
std::weak_ptr<NSURLSession> gSharedSessionAtExit;
}  // namespace

// Exit handlers and static destructors run in the reverse of their registration. The handler is
// registered before the shared session is first used, so a session destroyed as an ordinary static
// would be gone when the handler runs. No other test here touches the shared session, which would
// upset that order.
TEST(URLSessionSharedTest, TheSharedSessionOutlivesStaticDestruction) {
    // The block runs in a child process, since it has to exit. The handler ends that process with
    // 7 if the session is still alive and 1 if not, and _Exit stops there without running further
    // handlers.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(gSharedSessionAtExit.expired() ? 1 : 7); });
            gSharedSessionAtExit = NSURLSession::sharedSession();
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}
