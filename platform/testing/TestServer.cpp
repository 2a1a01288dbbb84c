/*
 * Runs an HTTP server on its own thread and answers each request from a script. A request is
 * copied into a record, a script is chosen, the record is stored, and only then is the reply
 * built, so a test can see a request before the client has its answer. One mutex guards the
 * scripts, the history and the stopping flag; one condition variable wakes both tests waiting for
 * requests and replies being held back. Scripts and history survive a stop and a new start.
 */
#include "platform/testing/TestServer.h"

#include <httplib.h>
#include <strings.h>

namespace sim {

// The thread uses the server by reference, so the server may be destroyed only after the thread is
// joined, as stop() does.
struct TestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

// Makes "content-type" and "Content-Type" the same key, so a header is found in either spelling.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string contentType) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace("Content-Type", std::move(contentType));
    return r;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.body = "redirect";
    r.headers.emplace("Location", std::move(location));
    r.headers.emplace("Content-Type", "application/octet-stream");
    return r;
}

ScriptedResponse ScriptedResponse::trickling(int status, std::string body,
                                             std::chrono::milliseconds interval) {
    ScriptedResponse r = text(status, std::move(body));
    r.trickle = interval;
    return r;
}

ScriptedResponse ScriptedResponse::endlessBody(int status, std::string chunk) {
    ScriptedResponse r = text(status, std::move(chunk));
    r.endless = true;
    return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

TestServer::TestServer() : impl_(new Impl) {
    start();
}

TestServer::~TestServer() {
    stop();
}

bool TestServer::start() {
    // The old server must be gone before stopping_ is cleared, or replies it still holds back
    // would miss the signal to end.
    stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    impl_->server = std::make_unique<httplib::Server>();
    auto& server = *impl_->server;
    auto handle = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        // Cut from the raw target because path comes without it: "/a?x=1" records "x=1".
        auto q = req.target.find('?');
        if (q != std::string::npos) recorded.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) {
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            recorded.headers.emplace(name, value);
        }
        recorded.body = std::move(body);
        // Chosen before the request is recorded, so a handler that asks requestCount() does not
        // yet count the request it is answering.
        ScriptedResponse script = pick(recorded);
        record(std::move(recorded));
        if (script.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // Each recorded request notifies cv_ too; the predicate lets only stop() end the delay
            // early.
            cv_.wait_for(lock, script.delay, [this] { return stopping_; });
        }
        res.status = script.status;
        std::string contentType = "application/octet-stream";
        bool encoded = false;
        for (const auto& [name, value] : script.headers) {
            // The library derives the length from the body and sets the type with it; copying
            // either header here would send it twice.
            if (::strcasecmp(name.c_str(), "Content-Length") == 0) continue;
            if (::strcasecmp(name.c_str(), "Content-Type") == 0) {
                contentType = value;
                continue;
            }
            if (::strcasecmp(name.c_str(), "Content-Encoding") == 0) encoded = true;
            res.headers.emplace(name, value);
        }
        // Empty chunks would never get anywhere, so an endless script with an empty body falls
        // through to the cases below.
        if (script.endless && !script.body.empty()) {
            // Shared because the provider runs after this handler has returned and script is gone.
            auto chunk = std::make_shared<std::string>(std::move(script.body));
            res.set_chunked_content_provider(
                contentType, [this, chunk](size_t, httplib::DataSink& sink) {
                    {
                        std::lock_guard lock(mutex_);
                        if (stopping_) return false;
                    }
                    return sink.write(chunk->data(), chunk->size());
                });
        } else if (script.trickle) {
            auto body = std::make_shared<std::string>(std::move(script.body));
            const auto interval = *script.trickle;
            res.set_content_provider(
                body->size(), contentType,
                [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                    {
                        // Waits before each byte, the first included: 3 bytes at 100 ms take about
                        // 300 ms. The lock is released before the write, so a slow client does not
                        // block the other requests.
                        std::unique_lock lock(mutex_);
                        if (cv_.wait_for(lock, interval, [this] { return stopping_; })) {
                            return false;
                        }
                    }
                    return sink.write(body->data() + offset, 1);
                });
        } else if (script.dropAfterBytes || encoded) {
            auto body = std::make_shared<std::string>(std::move(script.body));
            // Without a drop the limit is the whole body. An encoded body takes this way because
            // set_content would let the library compress it again.
            std::size_t limit = script.dropAfterBytes.value_or(body->size());
            res.set_content_provider(
                body->size(), contentType,
                [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                    // With a 10-byte body and a limit of 4, the first call sends bytes 0 to 3; the
                    // next comes with offset 4 and fails, which closes the connection 6 bytes
                    // short.
                    if (offset >= limit) return false;
                    std::size_t n = std::min(length, limit - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
        } else {
            res.set_content(script.body, contentType.c_str());
        }
    };
    auto plain = [handle](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, req.body);
    };
    // Reading the body through a content reader keeps large form-encoded
    // bodies from being refused by the library's form parser.
    auto withBody = [handle](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, size_t length) {
            body.append(data, length);
            return true;
        });
        handle(req, res, std::move(body));
    };
    // One request per connection, so stop() never waits out an idle client.
    server.set_keep_alive_max_count(1);
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Patch(".*", withBody);
    server.Delete(".*", withBody);
    // Bound here, not on the thread, so that url() is usable as soon as start() returns.
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        impl_->server.reset();
        port_ = 0;
        return false;
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs, so wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return server.is_running();
}

// Does nothing without a server, so it may be called twice or after a failed start. port_ stays,
// so url() still gives the last address. A handler must not call it: the join waits for the
// requests in flight, its own included.
void TestServer::stop() {
    if (!impl_->server) return;
    {
        // Set before the join, which waits for replies in progress: an endless body may end only
        // on this flag. Taking the lock keeps a reply that is about to wait from missing the
        // notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
}

bool TestServer::isRunning() const {
    return impl_->server && impl_->server->is_running();
}

std::string TestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::setResponse(const std::string& path, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    byPath_[path] = std::move(response);
}

void TestServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(response));
}

void TestServer::enqueue(const std::string& path, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queuedByPath_[path].push_back(std::move(response));
}

void TestServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TestServer::setDefaultResponse(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    default_ = std::move(response);
}

// Queued responses are used up, one per request; the fixed and default ones are copied and serve
// any number.
ScriptedResponse TestServer::pick(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto queued = queuedByPath_.find(request.path);
        if (queued != queuedByPath_.end() && !queued->second.empty()) {
            auto r = std::move(queued->second.front());
            queued->second.pop_front();
            return r;
        }
        if (!queued_.empty()) {
            auto r = std::move(queued_.front());
            queued_.pop_front();
            return r;
        }
        handler = handler_;
    }
    // Called on a copy and outside the lock, so a handler may call enqueue() or requests() on this
    // server without deadlock.
    if (handler) {
        if (auto r = handler(request)) return *r;
    }
    std::lock_guard lock(mutex_);
    auto fixed = byPath_.find(request.path);
    return fixed != byPath_.end() ? fixed->second : default_;
}

void TestServer::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.add(std::move(request));
    }
    // Delayed replies wait on the same condition, so waking just one waiter could leave
    // waitForRequests() asleep.
    cv_.notify_all();
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_.toVector();
}

std::size_t TestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.total();
}

void TestServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void TestServer::setHistoryLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    requests_.setLimit(limit);
}

// The count is a total since the last clear, not a number of further requests: after 2 requests,
// waiting for one more takes 3. Requests dropped from the history still count.
bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.total() >= count; });
}

}  // namespace sim
