/*
 * Runs a URL session fetcher against a scripted HTTP server in the same process and checks what
 * reaches the completion handler, the log and the disk. Most tests script a reply, take a fetcher
 * from the fixture, start a request with a recording handler, and turn the main loop until that
 * handler has fired. The recorded outcome is then compared with the requests the server saw and
 * the files left behind. Completion handlers arrive on the main thread, so outcomes need no lock,
 * whereas log lines and server handlers can come from other threads and are guarded. Two tests go
 * without a server: one calls the authentication callback directly, the other feeds in background
 * session events by hand.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "platform/net/SecurityTesting.h"
#include "services/util/DOZIvedidiURLSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/testing/TestServer.h"
#include "platform/testing/TemporaryHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Line {
    ZVULoggerLevel level;
    long code;
    std::string message;
    std::vector<std::string> contexts;
};

// Records the fetcher's log calls; trust evaluation logs from another thread.
struct RecordingLogger : NSObject, DOZIvedidiLoggerDelegate {
    // Guards lines. It is mutable because codes() has to lock it from a const method.
    mutable std::mutex mutex;
    std::vector<Line> lines;
    // The three delegate overloads all end here, with their contexts already turned into text, so
    // the lock is held just for the append.
    void add(ZVULoggerLevel level, long code, const std::string& message,
             std::vector<std::string> contexts) {
        std::lock_guard lock(mutex);
        lines.push_back({level, code, message, std::move(contexts)});
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long code, const std::string& message,
                                 const std::vector<PRMValue>& contexts) override {
        std::vector<std::string> texts;
        for (const auto& c : contexts) texts.push_back(c.description());
        add(level, code, message, texts);
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long code, const std::string& message,
                                 const PRMValue& context) override {
        add(level, code, message, {context.description()});
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long code,
                                 const std::string& message) override {
        add(level, code, message, {});
    }
    // Returns a copy made under the lock, in logging order, so a caller can search or compare it
    // while other threads go on logging.
    std::vector<long> codes() const {
        std::lock_guard lock(mutex);
        std::vector<long> out;
        for (const auto& l : lines) out.push_back(l.code);
        return out;
    }
    // Takes no lock of its own: codes() locks the same non-recursive mutex, and holding it here as
    // well would deadlock.
    bool has(long code) const {
        auto all = codes();
        return std::find(all.begin(), all.end(), code) != all.end();
    }
};

// What a completion handler delivered. The called flag is what wait() polls, while calls counts
// deliveries so that a second one shows up. Data and error are optional, which keeps a missing
// body apart from an empty one.
struct Outcome {
    bool called = false;
    int calls = 0;
    std::shared_ptr<NSHTTPURLResponse> response;
    std::optional<Data> data;
    std::string sessionID;
    std::optional<NSError> error;
};

class FetcherTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::setLogEcho(false); }
    void TearDown() override {
        // Drained before anything is reset, so blocks still queued run while the fixture's members
        // exist and under the settings their test chose.
        sim::MainLoop::runUntilIdle();
        sim::FileSystem::clearFailures();
        sim::resetServerTrust();
        sim::useRealClock();
    }
    // With background left false a POST does not ask for the upload file; tests about that file
    // pass true. Each call makes a new fetcher, but they share logger_, so its lines add up over
    // the whole test.
    std::shared_ptr<DOZIvedidiURLSession> fetcher(bool background = false) {
        auto f = DOZIvedidiURLSession::initWithNetworkLoggerDelegate(logger_);
        f->setBackgroundNetworkEnabled(background);
        return f;
    }
    // The handler keeps a reference to out, so the Outcome must stay alive until the request has
    // finished. Tests ensure this by calling wait() before the variable leaves its scope.
    DOZIvedidiURLSession::CompletionHandler record(Outcome& out) {
        return [&out](auto response, auto data, const std::string& id, auto error) {
            EXPECT_TRUE(NSThread::isMainThread());
            out.called = true;
            ++out.calls;
            out.response = response;
            out.data = data;
            out.sessionID = id;
            out.error = error;
        };
    }
    // The path must form a valid URL together with the server's address, because the parse result
    // is dereferenced directly.
    NSURLRequest post(const std::string& path, const std::string& body) {
        NSURLRequest r(*NSURL::URLWithString(server_.url(path)));
        r.HTTPMethod = "POST";
        r.HTTPBody = Data(body.begin(), body.end());
        return r;
    }
    NSURLRequest get(const std::string& path) {
        return NSURLRequest(*NSURL::URLWithString(server_.url(path)));
    }
    // Turns the main loop for up to 10 seconds until the handler has run. The second drain gives a
    // duplicate delivery the chance to arrive before the count is compared with 1. On a timeout
    // ASSERT_TRUE leaves just this helper, and the calling test carries on.
    void wait(Outcome& out) {
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return out.called; }, 10s));
        sim::MainLoop::runUntilIdle();
        EXPECT_EQ(out.calls, 1);
    }

    // Declared first so that it is constructed before the server and the logger and destroyed
    // after them.
    sim::TemporaryHome home_;
    sim::TestServer server_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

std::string text(const std::optional<Data>& d) {
    return d ? std::string(d->begin(), d->end()) : "<none>";
}

// The offset is added to the present time: -2h makes a file two hours old, and 2h dates it two
// hours ahead.
void age(const fs::path& file, std::chrono::seconds by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + by);
}

}  // namespace

TEST_F(FetcherTest, BackgroundPostUploadsFromATemporaryFileThatIsRemovedAfterwards) {
    auto f = fetcher(true);
    fs::path dir = f->networkDirectoryURL().path();
    EXPECT_EQ(
        dir, home_.path() / "Library/Application Support/ZVU/Network/DOZIvedidiTemporaryDirectory");
    // Built before the request is made, from the ID the fetcher holds at that point.
    fs::path upload = dir / ("ZVUUpload_temp_" + f->sessionID());
    // Set on the server's thread; the reply reaches us through a socket,
    // which the thread sanitizer cannot see as an ordering.
    std::atomic<bool> fileDuringRequest{false};
    server_.setHandler([&](const sim::RecordedRequest&) {
        // Looked up while the request is being served, since the file is expected to be gone once
        // the completion handler has run.
        fileDuringRequest = fs::exists(upload);
        return std::optional(sim::ScriptedResponse::text(201, "created"));
    });
    Outcome out;
    auto id = f->sessionIDFromAsyncPOSTRequest(post("/up", "payload"), record(out));
    ASSERT_TRUE(id);
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // prefix test.
    EXPECT_EQ(id->rfind("com.zvu.network.background-upload-", 0), 0u);
    // While the upload runs, one ID names the map entry and the session configuration. The lookup
    // at the end of the test expects the entry to be gone after completion.
    EXPECT_EQ(DOZIvedidiURLSession::sessionFromFetcherMapForSessionID(*id), f);
    EXPECT_EQ(f->currentURLSession()->configuration()->identifier(), *id);
    wait(out);
    EXPECT_TRUE(fileDuringRequest.load());
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.response->statusCode(), 201);
    EXPECT_EQ(text(out.data), "created");
    EXPECT_EQ(out.sessionID, *id);
    EXPECT_EQ(server_.requests().at(0).body, "payload");
    EXPECT_EQ(DOZIvedidiURLSession::sessionFromFetcherMapForSessionID(*id), nullptr);
}

// Places a link to an outside folder first at the upload folder itself and then at its parent. In
// both rounds the POST must still deliver its body, and the outside folder must neither gain a
// file nor lose the one it has.
TEST_F(FetcherTest, ALinkInPlaceOfTheUploadFolderIsNotWrittenThrough) {
    server_.setResponse("/up", sim::ScriptedResponse::text(200, "ok"));
    const fs::path outside = home_.path() / "outside";
    const char* const linkedFolders[] = {"DOZIvedidiTemporaryDirectory", "Network"};
    for (const char* linked : linkedFolders) {
        SCOPED_TRACE(linked);
        auto f = fetcher(true);
        // The loop below climbs from the upload folder to the name being linked: no step for
        // DOZIvedidiTemporaryDirectory, one step for Network.
        fs::path dir = f->networkDirectoryURL().path();
        while (dir.filename() != linked) dir = dir.parent_path();
        // The name has to be free, because creating a link fails where an entry already exists.
        fs::remove_all(dir);
        fs::remove_all(outside);
        fs::create_directories(outside);
        // Old enough for the sweep of leftovers, were it to reach it.
        const fs::path old = outside / "ZVUUpload_temp_old";
        std::ofstream(old) << "private";
        age(old, -std::chrono::hours(2));
        // In a new home the parent folders may not exist yet, and the link cannot be created
        // without them.
        fs::create_directories(dir.parent_path());
        fs::create_directory_symlink(outside, dir);
        Outcome out;
        ASSERT_TRUE(f->sessionIDFromAsyncPOSTRequest(post("/up", "payload"), record(out)));
        // Sent from memory instead, as when the file cannot be written.
        EXPECT_FALSE(f->currentURLSession()->configuration()->isBackground());
        wait(out);
        EXPECT_FALSE(out.error);
        // The server keeps its requests over both rounds, so the latest one belongs to this round.
        EXPECT_EQ(server_.requests().back().body, "payload");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside)) {
            names.push_back(entry.path().filename().string());
        }
        // Comparing the full listing catches both mistakes at once: an upload written through the
        // link adds a name, and a sweep through it takes the old one away.
        EXPECT_EQ(names, std::vector<std::string>{"ZVUUpload_temp_old"});
        // Removes the link itself and leaves its target alone, so the next round starts with a
        // free path.
        fs::remove(dir);
    }
}

TEST_F(FetcherTest, AnUnwritableUploadFileFallsBackToAForegroundUpload) {
    server_.setResponse("/up", sim::ScriptedResponse::text(200, "ok"));
    auto f = fetcher(true);
    // Set after the fetcher exists and just before the POST, so that the upload file is the write
    // that meets the full-disk error. TearDown clears the failure should it go unused.
    sim::FileSystem::failNextWrite(ENOSPC, f->networkDirectoryURL().path());
    Outcome out;
    ASSERT_TRUE(f->sessionIDFromAsyncPOSTRequest(post("/up", "payload"), record(out)));
    // A fallback shows in the session configuration: the fetcher asked for background, yet the
    // session that was made is a foreground one.
    EXPECT_FALSE(f->currentURLSession()->configuration()->isBackground());
    wait(out);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(server_.requests().at(0).body, "payload");
    EXPECT_TRUE(logger_->has(901000));
}

// Covers the sweep of the upload folder at three points: with no folder at all, at the start of a
// request, and by the end of a later one.
TEST_F(FetcherTest, OldAndFutureTemporaryFilesAreRemovedAtStartAndAtCompletion) {
    server_.setResponse("/up", sim::ScriptedResponse::text(200, "ok"));
    auto f = fetcher();
    fs::path dir = f->networkDirectoryURL().path();
    // A missing folder is not worth a log line.
    Outcome first;
    ASSERT_TRUE(f->sessionIDFromAsyncPOSTRequest(post("/up", "x"), record(first)));
    wait(first);
    EXPECT_FALSE(logger_->has(901012));

    fs::create_directories(dir);
    // The offset is relative to now and kept is the expected fate. The rows show that ten minutes
    // of age is tolerated and two hours is not.
    struct Case {
        const char* name;
        std::chrono::seconds offset;
        bool kept;
    };
    // A file dated ahead of the clock has no age to wait on: it goes.
    std::vector<Case> cases = {{"old", -2h, false},
                               {"future", 2h, false},
                               {"just ahead", 10min, false},
                               {"young", -10min, true}};
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement. The time stamp must be set
        // after that, since writing out the buffered byte would move it back to now.
        std::ofstream(dir / c.name) << "x";
        age(dir / c.name, c.offset);
    }
    Outcome out;
    ASSERT_TRUE(fetcher()->sessionIDFromAsyncPOSTRequest(post("/up", "y"), record(out)));
    // Checked before wait(), which shows that the sweep takes place within the call that starts
    // the request and does not depend on completion.
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    wait(out);

    // An expired file that appears meanwhile goes at the next completion.
    std::ofstream(dir / "late") << "x";
    age(dir / "late", -3h);
    Outcome get;
    // The local Outcome named get hides the fixture's method, hence the explicit this.
    ASSERT_TRUE(fetcher()->sessionIDFromAsyncGETRequest(this->get("/up"), record(get)));
    wait(get);
    EXPECT_FALSE(fs::exists(dir / "late"));
    EXPECT_TRUE(fs::exists(dir / "young"));
}

// Statuses 300, 301, 302 and 307 come back to the caller as they are, while 303 and 308 are
// followed. A 302, for example, ends with status 302 and the body "redirect", whereas a 303 ends
// with 200 and "arrived".
TEST_F(FetcherTest, RedirectsOfTheRefusedSetEndTheTaskWithTheRedirect) {
    server_.setResponse("/to", sim::ScriptedResponse::text(200, "arrived"));
    struct Case {
        int status;
        long finalStatus;
    };
    for (const Case& c : {Case{301, 301}, Case{302, 302}, Case{307, 307}, Case{300, 300},
                          Case{303, 200}, Case{308, 200}}) {
        SCOPED_TRACE(c.status);
        // One redirect is queued for each round, while the reply for the target stays in place for
        // the whole test.
        server_.enqueue("/from", sim::ScriptedResponse::redirect(c.status, "/to"));
        Outcome out;
        ASSERT_TRUE(fetcher()->sessionIDFromAsyncGETRequest(get("/from"), record(out)));
        wait(out);
        EXPECT_FALSE(out.error);
        // Fatal on purpose, because the next check dereferences the response.
        ASSERT_TRUE(out.response);
        EXPECT_EQ(out.response->statusCode(), c.finalStatus);
        EXPECT_EQ(text(out.data), c.finalStatus == 200 ? "arrived" : "redirect");
    }
}

TEST_F(FetcherTest, TransportErrorsFailTheTaskWithOrWithoutAResponse) {
    auto drop = sim::ScriptedResponse::text(200, std::string(10000, 'x'));
    // The connection breaks long before the 10000 bytes are through, but after the response head.
    // The caller therefore gets a status of 200 together with an error.
    drop.dropAfterBytes = 100;
    server_.setResponse("/drop", drop);
    sim::TestServer closed;
    std::string closedURL = closed.url("/x");
    // The URL is taken first and the server stopped afterwards, so the address is well formed but
    // nothing listens there. The connection fails before any response exists.
    closed.stop();

    Outcome cut;
    ASSERT_TRUE(fetcher()->sessionIDFromAsyncPOSTRequest(post("/drop", "x"), record(cut)));
    wait(cut);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->code, NSURLErrorNetworkConnectionLost);
    ASSERT_TRUE(cut.response);
    EXPECT_EQ(cut.response->statusCode(), 200);
    EXPECT_FALSE(cut.data);  // a truncated body is never handed on

    Outcome refused;
    NSURLRequest r(*NSURL::URLWithString(closedURL));
    ASSERT_TRUE(fetcher()->sessionIDFromAsyncGETRequest(r, record(refused)));
    wait(refused);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, NSURLErrorDomain);
    EXPECT_EQ(refused.error->code, NSURLErrorCannotConnectToHost);
    EXPECT_FALSE(refused.response);
    // Both failing requests share this logger, so the check shows that the code was logged at
    // least once between them.
    EXPECT_TRUE(logger_->has(901017));
}

TEST_F(FetcherTest, GetsBypassEveryLocalCache) {
    auto cacheable = sim::ScriptedResponse::text(200, "fresh");
    // Ten minutes of freshness would let a cache answer the second GET by itself. Two requests
    // counted at the server therefore prove that neither came from a cache.
    cacheable.headers.emplace("Cache-Control", "max-age=600");
    server_.setResponse("/c", cacheable);
    for (int i = 0; i < 2; ++i) {
        auto f = fetcher();
        Outcome out;
        NSURLRequest r = get("/c");
        r.setValue("yes", "X-Custom");
        r.timeoutInterval = 12;
        ASSERT_TRUE(f->sessionIDFromAsyncGETRequest(r, record(out)));
        // The request's header and its 12 second timeout are carried over into the session
        // configuration, with the timeout applied to the single request as well as to the whole
        // resource.
        auto config = f->currentURLSession()->configuration();
        EXPECT_EQ(config->URLCache(), nullptr);
        EXPECT_EQ(config->timeoutIntervalForRequest(), 12);
        EXPECT_EQ(config->timeoutIntervalForResource(), 12);
        EXPECT_EQ(config->HTTPAdditionalHeaders().at("X-Custom"), "yes");
        wait(out);
        EXPECT_EQ(text(out.data), "fresh");
    }
    EXPECT_EQ(server_.requestCount(), 2u);
}

// Hands prepared challenges straight to the delegate method, without any connection. Proceed and
// unspecified results yield a credential, while a recoverable failure cancels. So does a nonzero
// status, even when the result itself says proceed. Without a trust object, or with another
// authentication method, default handling applies.
TEST_F(FetcherTest, ServerTrustIsEvaluatedOffTheMainThread) {
    auto f = fetcher();
    auto session = NSURLSession::sharedSession();
    NSURLAuthenticationChallenge challenge;
    challenge.protectionSpace.host = "svc.example.com";
    challenge.protectionSpace.serverTrust =
        std::make_shared<__SecTrust>(__SecTrust{"svc.example.com"});
    using D = NSURLSessionAuthChallengeDisposition;
    struct Case {
        const char* name;
        std::string method;
        bool withTrust;
        SecTrustResultType result;
        OSStatus status;
        D expected;
        // Zero means that nothing at all may be logged for the case.
        long loggedCode;
    };
    for (const Case& c :
         {Case{"proceed", NSURLAuthenticationMethodServerTrust, true, kSecTrustResultProceed, 0,
               D::UseCredential, 901006},
          Case{"unspecified", NSURLAuthenticationMethodServerTrust, true,
               kSecTrustResultUnspecified, 0, D::UseCredential, 901006},
          Case{"recoverable failure", NSURLAuthenticationMethodServerTrust, true,
               kSecTrustResultRecoverableTrustFailure, 0, D::CancelAuthenticationChallenge, 901007},
          Case{"evaluation error", NSURLAuthenticationMethodServerTrust, true,
               kSecTrustResultProceed, -67808, D::CancelAuthenticationChallenge, 901008},
          Case{"no trust", NSURLAuthenticationMethodServerTrust, false, kSecTrustResultProceed, 0,
               D::PerformDefaultHandling, 901004},
          Case{"other method", NSURLAuthenticationMethodHTTPBasic, true, kSecTrustResultProceed, 0,
               D::PerformDefaultHandling, 0}}) {
        SCOPED_TRACE(c.name);
        // Set before the callback is invoked, since the evaluation may read it from another thread
        // at once.
        sim::setServerTrustResult(c.result, c.status);
        logger_->lines.clear();
        auto ch = challenge;
        ch.protectionSpace.authenticationMethod = c.method;
        // Drops the reference held by this copy; the shared challenge keeps its trust object for
        // the next case.
        if (!c.withTrust) ch.protectionSpace.serverTrust.reset();
        std::atomic<bool> answered{false};
        std::optional<D> disposition;
        std::shared_ptr<NSURLCredential> credential;
        std::mutex m;
        // The answer may come on another thread, so the results are written under the mutex and
        // the flag that the main loop polls is set last.
        f->URLSession(session, nullptr, ch, [&](D d, std::shared_ptr<NSURLCredential> cred) {
            std::lock_guard lock(m);
            disposition = d;
            credential = cred;
            answered = true;
        });
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return answered.load(); }, 5s));
        std::lock_guard lock(m);
        EXPECT_EQ(disposition, c.expected);
        // A credential must be present exactly when the disposition says to use one.
        EXPECT_EQ(credential != nullptr, c.expected == D::UseCredential);
        if (c.loggedCode) {
            EXPECT_TRUE(logger_->has(c.loggedCode));
        } else {
            EXPECT_TRUE(logger_->codes().empty());
        }
    }
}

TEST_F(FetcherTest, ReplacingAMappedFetcherInvalidatesTheOldOnesSession) {
    auto slow = sim::ScriptedResponse::text(200, "late");
    // Keeps the first request running while the main thread swaps the fetchers.
    slow.delay = 200ms;
    server_.setResponse("/slow", slow);
    auto first = fetcher();
    Outcome out;
    auto id = first->sessionIDFromAsyncGETRequest(get("/slow"), record(out));
    ASSERT_TRUE(id);
    // Held separately so the session can still be questioned after its fetcher has been dropped
    // from the map.
    auto session = first->currentURLSession();

    // Has no logger, so the line recorded below can only come through the fetcher being replaced.
    auto second = DOZIvedidiURLSession::initWithNetworkLoggerDelegate(nullptr);
    DOZIvedidiURLSession::setSessionInFetcherMap(second, *id);
    EXPECT_TRUE(session->isInvalidated());
    ASSERT_EQ(logger_->lines.size(), 1u);
    EXPECT_EQ(logger_->lines[0].code, 901019);
    EXPECT_EQ(logger_->lines[0].level, ZVULoggerLevel::Info);
    EXPECT_EQ(logger_->lines[0].message.rfind("Discarding session: ", 0), 0u);
    EXPECT_EQ(DOZIvedidiURLSession::sessionFromFetcherMapForSessionID(*id), second);
    // Storing null takes the entry out, after which the lookup finds nothing.
    DOZIvedidiURLSession::setSessionInFetcherMap(nullptr, *id);
    EXPECT_EQ(DOZIvedidiURLSession::sessionFromFetcherMapForSessionID(*id), nullptr);
    wait(out);  // the running task still finishes once
}

TEST_F(FetcherTest, BackgroundEventsKeepTheSystemHandlerForTheirSession) {
    std::string id = std::string(ZVUNetworkBackgroundSessionPrefix) + "-events";
    // Each handler adds a different amount, so the total tells which ones ran: 100 means the last
    // one alone, once.
    int runs = 0;
    // An ID without the expected prefix is ignored. No fetcher is made for it, and its handler
    // does not run, or the total would be off by one.
    DOZIvedidiURLSession::handleEventsForBackgroundURLSessionID("com.other.session",
                                                                [&] { ++runs; });
    EXPECT_EQ(DOZIvedidiURLSession::fetcherWithSessionIdentifier("com.other.session"), nullptr);

    DOZIvedidiURLSession::handleEventsForBackgroundURLSessionID(id, [&] { runs += 10; });
    auto fetcher = DOZIvedidiURLSession::fetcherWithSessionIdentifier(id);
    ASSERT_TRUE(fetcher);
    EXPECT_EQ(fetcher->sessionID(), id);
    EXPECT_EQ(fetcher->loggerDelegate(), nullptr);

    // The fetcher created for the events starts without a logger, so one is attached before the
    // calls whose codes are compared.
    fetcher->setLoggerDelegate(logger_);
    fetcher->addSystemCompletionHandler(nullptr, id);
    fetcher->addSystemCompletionHandler([] {}, "");
    // Replaces the handler stored earlier for this ID, the one that would have added 10.
    fetcher->addSystemCompletionHandler([&] { runs += 100; }, id);
    EXPECT_EQ(logger_->codes(), (std::vector<long>{901009, 901010, 901011}));

    fetcher->callSystemCompletionHandler(id);
    EXPECT_EQ(runs, 0);  // runs on the main queue
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(runs, 100);
    // The first call used the handler up, so a repeat leaves the total at 100.
    fetcher->callSystemCompletionHandler(id);
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(runs, 100);
}
