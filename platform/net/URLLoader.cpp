/*
 * Carries out the HTTP transfers of session tasks on one thread that drives a curl multi handle.
 * makeURLTransfer turns a request into a configured easy handle; add() and remove() only queue it
 * and wake the thread, and run() does the rest. Meanwhile curl's callbacks pass headers, body
 * bytes and byte counts to the task, which can stop the transfer by returning false. A transfer
 * that ends or times out reports once through transferDone; a removed one is dropped without that
 * call.
 */
#include "platform/net/URLLoader.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/dispatch/DetachedThread.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"

namespace {

// Codes without a case, such as the one for an abort by the progress callback, become
// NSURLErrorUnknown. A write error also covers a header callback that returned 0.
long long errorCodeForCurl(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return NSURLErrorTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return NSURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return NSURLErrorCannotConnectToHost;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return NSURLErrorNetworkConnectionLost;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return NSURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT:
            return NSURLErrorBadURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return NSURLErrorHTTPTooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING:
            return NSURLErrorCannotDecodeContentData;
        case CURLE_WEIRD_SERVER_REPLY:
            return NSURLErrorBadServerResponse;
        case CURLE_PEER_FAILED_VERIFICATION:
            return NSURLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
            return NSURLErrorSecureConnectionFailed;
        case CURLE_READ_ERROR:
            return NSURLErrorFileDoesNotExist;
        case CURLE_WRITE_ERROR:
            return NSURLErrorCannotWriteToFile;
        default:
            return NSURLErrorUnknown;
    }
}

// The loader once made; asking how many transfers run makes none.
std::atomic<URLLoader*>& existingLoader() {
    static std::atomic<URLLoader*> loader{nullptr};
    return loader;
}

}  // namespace

// One attempt at a request. It owns the easy handle, the header list and the body source. Its
// address is curl's callback context, so it must stay alive until the handle has left the multi
// handle.
struct URLTransfer {
    std::shared_ptr<NSURLSessionTask> task;
    CURL* easy = curl_easy_init();
    curl_slist* headerList = nullptr;
    std::shared_ptr<const Data> body;
    std::size_t bodyOffset = 0;
    std::unique_ptr<std::FILE, URLTransferFileCloser> bodyFile;
    long status = 0;
    NSHTTPHeaders headers;
    bool headersDone = false;
    bool writeFailed = false;
    sim::Time lastActivity{};
    sim::Duration idleTimeout{};
    sim::Time resourceDeadline{};

    // The handle goes first because curl does not copy the header list and may use it as long as
    // the handle exists.
    ~URLTransfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }

    static size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
        auto* t = static_cast<URLTransfer*>(context);
        std::size_t length = size * count;
        std::string line(buffer, length);
        t->lastActivity = sim::Clock::now();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A status line opens a new header block, so fields of an earlier block are dropped.
        // "HTTP/1.1 404 Not Found" yields 404, and a line without a space yields 0.
        if (line.rfind("HTTP/", 0) == 0) {
            t->headers.clear();
            auto space = line.find(' ');
            t->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
            return length;
        }
        if (line.empty()) {
            // A blank line ends a block. Interim answers are not passed on: after a 100 the final
            // block follows with its own status line.
            if (t->status >= 200 || t->status < 100) {
                t->headersDone = true;
                if (!t->task->transferHeaders(t->status, t->headers)) return 0;
            }
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) return length;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        auto it = t->headers.find(name);
        if (it == t->headers.end()) {
            t->headers.emplace(name, value);
        } else {
            it->second += ", " + value;
        }
        return length;
    }

    static size_t onWrite(char* buffer, size_t size, size_t count, void* context) {
        auto* t = static_cast<URLTransfer*>(context);
        std::size_t length = size * count;
        t->lastActivity = sim::Clock::now();
        if (!t->task->transferData(buffer, length)) {
            t->writeFailed = true;
            return 0;
        }
        return length;
    }

    // The body's bytes as sent, before any inflating.
    static int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        // curl calls this even while no bytes move, so lastActivity is left alone here; stamping
        // it would keep the idle time-out from expiring. A non-zero return aborts the transfer.
        auto* t = static_cast<URLTransfer*>(context);
        return t->task->transferEncodedBytes(static_cast<std::int64_t>(received)) ? 0 : 1;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* context) {
        auto* t = static_cast<URLTransfer*>(context);
        std::size_t room = size * count;
        t->lastActivity = sim::Clock::now();
        std::size_t n = 0;
        // A file takes precedence over memory, as in onSeek and in the size chosen by
        // makeURLTransfer; the three must agree.
        if (t->bodyFile) {
            n = std::fread(buffer, 1, room, t->bodyFile.get());
            if (n == 0 && std::ferror(t->bodyFile.get())) return CURL_READFUNC_ABORT;
        } else if (t->body) {
            n = std::min(room, t->body->size() - t->bodyOffset);
            std::copy_n(t->body->data() + t->bodyOffset, n, buffer);
            t->bodyOffset += n;
        }
        t->task->bytesSent_ += static_cast<std::int64_t>(n);
        return n;
    }

    // curl rewinds the body when it has to send it again, for instance after a reused connection
    // turned out to be closed.
    static int onSeek(void* context, curl_off_t offset, int origin) {
        auto* t = static_cast<URLTransfer*>(context);
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        if (t->bodyFile) {
            return std::fseek(t->bodyFile.get(), static_cast<long>(offset), SEEK_SET) == 0
                       ? CURL_SEEKFUNC_OK
                       : CURL_SEEKFUNC_FAIL;
        }
        if (!t->body || static_cast<std::size_t>(offset) > t->body->size()) {
            return CURL_SEEKFUNC_FAIL;
        }
        t->bodyOffset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

std::shared_ptr<URLTransfer> makeURLTransfer(std::shared_ptr<NSURLSessionTask> task,
                                             URLTransferRequest request) {
    auto t = std::make_shared<URLTransfer>();
    if (!t->easy) return nullptr;
    t->task = std::move(task);
    t->body = std::move(request.body);
    t->bodyFile = std::move(request.bodyFile);
    t->idleTimeout = request.idleTimeout;
    t->resourceDeadline = request.resourceDeadline;

    CURL* easy = t->easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &URLTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLTransfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &URLTransfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

    const auto& headers = request.headers;
    auto acceptEncoding = headers.find("Accept-Encoding");
    // A caller's own Accept-Encoding is set as an option as well as a header, since the option is
    // what makes curl decode the answer.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                     acceptEncoding == headers.end() ? "" : acceptEncoding->second.c_str());
    const bool hasBody = t->body || t->bodyFile;
    // curl would otherwise add a form type to a body and wait for a
    // "100 Continue" before sending a large one.
    if (hasBody && !headers.count("Content-Type")) {
        t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    }
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    for (const auto& [name, value] : headers) {
        // curl drops a field given as "Name:" with no value; the form "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);

    const std::string& method = request.method;
    if (hasBody) {
        const auto size = static_cast<curl_off_t>(t->bodyFile ? request.bodyFileSize
                                                              : t->body->size());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &URLTransfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &URLTransfer::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get());
        // POST mode makes curl send a body; the custom request changes only the method word, so
        // PUT takes this path too.
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        // NOBODY makes curl stop after the headers. With only the method word changed to HEAD it
        // would wait for a body that does not come.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The cap keeps the milliseconds within a 32-bit long: 2147483 s becomes 2147483000 ms, below
    // 2147483647. curl measures this in real time, not by sim::Clock.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(request.realTimeLeftSeconds, 2147483.0) * 1000.0));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds, so 2.5 becomes 3. The lower bound of 1 matters because curl
    // takes 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::clamp(std::ceil(request.realIdleSeconds), 1.0,
                                                  2147483647.0)));
    return t;
}

struct URLLoader::State {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<URLTransfer>> pendingAdd;
    std::vector<std::shared_ptr<URLTransfer>> pendingRemove;
    std::map<CURL*, std::shared_ptr<URLTransfer>> active;  // loader thread only
    // Added and not yet finished: counted from add() until the completion
    // has been handed to its queue, so that no moment shows nothing going on.
    std::atomic<std::size_t> inFlight{0};

    // The loader thread may be asleep on the condition variable while nothing is active, or in
    // curl_multi_poll while transfers run, so both are woken.
    void wake() {
        cv.notify_one();
        curl_multi_wakeup(multi);
    }

    // Loader thread only. The caller must hold its own shared_ptr, because erasing the map entry
    // may drop the last other reference and destroy the transfer.
    void detach(URLTransfer* t) {
        curl_multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
    }
};

URLLoader& URLLoader::shared() {
    // Leaked on purpose: process exit never waits for the loader thread.
    static URLLoader* loader = [] {
        auto* made = new URLLoader();
        existingLoader().store(made);
        return made;
    }();
    return *loader;
}

URLLoader::URLLoader() : state_(new State) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    state_->multi = curl_multi_init();
    sim::startDetachedThread([this] { run(); });
}

void URLLoader::add(std::shared_ptr<URLTransfer> transfer) {
    // Counted before queueing: otherwise the loader thread could finish the transfer and decrement
    // first, wrapping the unsigned count.
    ++state_->inFlight;
    {
        std::lock_guard lock(state_->mutex);
        state_->pendingAdd.push_back(std::move(transfer));
    }
    state_->wake();
}

void URLLoader::remove(const std::shared_ptr<URLTransfer>& transfer) {
    {
        std::lock_guard lock(state_->mutex);
        state_->pendingRemove.push_back(transfer);
    }
    state_->wake();
}

std::size_t URLLoader::activeCount() const {
    return state_->inFlight.load();
}

void URLLoader::run() {
    State& s = *state_;
    for (;;) {
        std::vector<std::shared_ptr<URLTransfer>> adds, removes;
        {
            std::unique_lock lock(s.mutex);
            s.cv.wait(lock, [&] {
                return !s.pendingAdd.empty() || !s.pendingRemove.empty() || !s.active.empty();
            });
            // Swapping empties the queues so that the lock is released before task code runs; a
            // callback may then call add() or remove() without deadlock.
            adds.swap(s.pendingAdd);
            removes.swap(s.pendingRemove);
        }
        for (auto& t : removes) {
            if (!s.active.count(t->easy)) continue;
            s.detach(t.get());
            --s.inFlight;
        }
        for (auto& t : adds) {
            // Added and removed within one round: curl never sees it and the task gets no
            // transferDone, but the count from add() must still be undone.
            if (std::find(removes.begin(), removes.end(), t) != removes.end()) {
                --s.inFlight;
                continue;
            }
            // The idle time starts here, so waiting in the queue does not count against it.
            t->lastActivity = sim::Clock::now();
            curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
            curl_multi_add_handle(s.multi, t->easy);
            s.active[t->easy] = t;
        }
        int running = 0;
        curl_multi_perform(s.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(s.multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = s.active.find(message->easy_handle);
            if (it == s.active.end()) continue;
            auto t = it->second;
            // Copied before detach(), since the message does not outlive the handle's removal from
            // the multi handle.
            CURLcode code = message->data.result;
            s.detach(t.get());
            if (code == CURLE_OK) {
                t->task->transferDone(std::nullopt);
            } else {
                t->task->transferDone(t->writeFailed ? NSURLErrorCannotWriteToFile
                                                     : errorCodeForCurl(code));
            }
            // Lowered only after transferDone returns, so an add() made inside that call keeps the
            // count from touching zero.
            --s.inFlight;
        }
        auto now = sim::Clock::now();
        std::vector<std::shared_ptr<URLTransfer>> expired;
        for (auto& [easy, t] : s.active) {
            if (now - t->lastActivity >= t->idleTimeout || now >= t->resourceDeadline) {
                // Collected first, because detach() erases from the map this loop walks.
                expired.push_back(t);
            }
        }
        for (auto& t : expired) {
            s.detach(t.get());
            t->task->transferDone(NSURLErrorTimedOut);
            --s.inFlight;
        }
        // The 20 ms limit makes the loop look at sim::Clock regularly even when no socket stirs,
        // so a clock moved forward is noticed soon.
        if (!s.active.empty()) curl_multi_poll(s.multi, nullptr, 0, 20, nullptr);
    }
}

namespace sim {

std::size_t activeTransferCount() {
    // The loader is never destroyed, so the pointer stays usable once it is set.
    URLLoader* loader = existingLoader().load();
    return loader ? loader->activeCount() : 0;
}

}  // namespace sim
