/*
 * Runs HTTP requests as session tasks and reports their results to a completion handler or a
 * delegate on the session's queue. A resumed task registers with its session, may be answered from
 * the cache, passes a trust challenge if the URL is https, and then builds a transfer for the
 * loader. The transfer methods collect what arrives; a followed redirect goes round again from
 * startAttempt, and the other outcomes end in finish, which takes effect once. Task state is
 * shared between threads under the task's own mutex, while the session keeps registered tasks
 * alive until their final block has run. An optional loopback base can stand in for the service
 * hosts on the wire.
 */
#include "platform/net/NSURLSession.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DetachedThread.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/net/URLLoader.h"

namespace fs = std::filesystem;

namespace {

// Guards overrideBase() and refusedBase(). The statics sit inside functions so that they are
// constructed on first use, whatever the initialization order of other source files.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::string& overrideBase() {
    static std::string s;
    return s;
}
// The last service base refused, so that each is logged once; under
// overrideMutex().
std::string& refusedBase() {
    static std::string s;
    return s;
}
// startAttempt reads this once per attempt, after a redirect as well; an attempt already past that
// check is not stopped by a change here.
std::atomic<bool> networkConnected{true};
std::atomic<unsigned long> nextTaskIdentifier{1};

// 127.0.0.0/8, localhost and ::1 (a URL's host, without brackets).
bool isLoopbackHost(const std::string& host) {
    // The name is compared without regard to case, but the IPv6 address only in its short form: a
    // longer spelling of the same address is not accepted.
    if (::strcasecmp(host.c_str(), "localhost") == 0 || host == "::1") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

// Plain http to the local backend only: a base elsewhere would carry every
// https request, unencrypted, to another machine.
bool isLoopbackBase(const std::string& base) {
    auto url = NSURL::URLWithString(base);
    // A base that does not parse is treated like one elsewhere, and resolveServiceURL then drops
    // it.
    if (!url) return false;
    const std::string scheme = url->scheme();
    return (scheme == "http" || scheme == "https") && isLoopbackHost(url->host());
}

// 304 is left out, so it is delivered as an ordinary response. transferHeaders also requires a
// Location field before it treats a response as a redirect.
bool isRedirectStatus(long status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}

std::string randomToken() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    // The generator is shared by all tasks and changes with each draw, so draws are serialized.
    std::lock_guard lock(m);
    // Sixteen hex digits and the terminating NUL. Small values are padded with zeros, so the token
    // has a fixed length: 255 gives 00000000000000ff.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(rng()));
    return buffer;
}

// Downloads go to the session's cache folder, made inside the home and
// reached through no link, each file new and held until it is handed over.
int createDownloadFile(std::string* path) {
    const fs::path folder = fs::path(sim::cachesPath()) / "com.lumbrel.URLSession" / "Downloads";
    fs::path made;
    const int fd = sim::FileSystem::createTemporary(
        folder, "CFNetworkDownload_" + randomToken(), {sim::lumbrelHome(), 0600}, &made);
    // The path is set only on success, so a non-empty path means there is a file to remove. The
    // caller owns the descriptor and must close it.
    if (fd >= 0) *path = made.string();
    return fd;
}

void removeDownloadFile(std::string* path) {
    // Clearing the path after removal makes repeated calls harmless; finish, its queued block and
    // the destructor may all call this for one task.
    if (path->empty()) return;
    sim::FileSystem::removeFile(*path, sim::lumbrelHome());
    path->clear();
}

// Gives the lifetime in seconds for a response that may be stored, or nothing if it must not be.
// "Public, Max-Age=60" is lowercased first and yields 60.
std::optional<double> maxAgeOf(const NSHTTPURLResponse& response) {
    auto control = response.valueForHTTPHeaderField("Cache-Control");
    if (!control) return std::nullopt;
    std::string lower = *control;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find("no-store") != std::string::npos) return std::nullopt;
    auto pos = lower.find("max-age=");
    if (pos == std::string::npos) return std::nullopt;
    // The 8 is the length of "max-age=". atof gives 0 for text that is no number, so the check
    // below refuses that along with zero and negative ages.
    double age = std::atof(lower.c_str() + pos + 8);
    if (age <= 0) return std::nullopt;
    return age;
}

}  // namespace

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------

std::shared_ptr<NSURLCache> NSURLCache::sharedURLCache() {
    static auto cache = std::make_shared<NSURLCache>();
    return cache;
}

std::optional<NSURLCache::Entry> NSURLCache::cachedResponseForRequest(
    const NSURLRequest& request) const {
    if (!request.URL) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The key is the URL alone; method and header fields play no part, which is why the task code
    // uses the cache for GET only. Expired entries are returned too: the caller compares storedAt
    // and maxAge.
    auto it = entries_.find(request.URL->absoluteString());
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void NSURLCache::storeCachedResponse(Entry entry, const NSURLRequest& request) {
    if (!request.URL) return;
    std::lock_guard lock(mutex_);
    entries_[request.URL->absoluteString()] = std::move(entry);
}

void NSURLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t NSURLCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<NSURLSessionConfiguration>
NSURLSessionConfiguration::defaultSessionConfiguration() {
    auto config = std::make_shared<NSURLSessionConfiguration>();
    // Default configurations share the process-wide cache, so a response stored by one session can
    // answer a request in another.
    config->cache_ = NSURLCache::sharedURLCache();
    return config;
}

std::shared_ptr<NSURLSessionConfiguration>
NSURLSessionConfiguration::ephemeralSessionConfiguration() {
    auto config = std::make_shared<NSURLSessionConfiguration>();
    // A fresh cache for each ephemeral configuration keeps its responses apart from the shared
    // one.
    config->cache_ = std::make_shared<NSURLCache>();
    return config;
}

std::shared_ptr<NSURLSessionConfiguration>
NSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
    // Built on the default configuration, so background sessions use the shared cache as well.
    auto config = defaultSessionConfiguration();
    config->identifier_ = identifier;
    return config;
}

// ---------------------------------------------------------------------------
// Delegate defaults.

void NSURLSessionDelegate::URLSession(const Session&, const std::optional<NSError>&) {}
// An override must call the completion handler, at once or later: the attempt goes on, or fails,
// only from inside that call, and until then the task stays running unless it is cancelled.
void NSURLSessionDelegate::URLSession(const Session&, const Task&,
                                      const NSURLAuthenticationChallenge&,
                                      ChallengeCompletion completionHandler) {
    completionHandler(NSURLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
}
void NSURLSessionDelegate::URLSession(const Session&, const Task&,
                                      const std::shared_ptr<NSHTTPURLResponse>&,
                                      const NSURLRequest& newRequest,
                                      RedirectCompletion completionHandler) {
    // Follows the redirect as proposed. An override may pass a changed request, or nullopt to
    // receive the redirect response itself as the final one.
    completionHandler(newRequest);
}
void NSURLSessionDelegate::URLSession(const Session&, const std::shared_ptr<NSURLSessionDataTask>&,
                                      const std::shared_ptr<NSURLResponse>&) {}
void NSURLSessionDelegate::URLSession(const Session&, const std::shared_ptr<NSURLSessionDataTask>&,
                                      const Data&) {}
void NSURLSessionDelegate::URLSession(const Session&,
                                      const std::shared_ptr<NSURLSessionDownloadTask>&,
                                      const NSURL&) {}
void NSURLSessionDelegate::URLSession(const Session&, const Task&, const std::optional<NSError>&) {}

// ---------------------------------------------------------------------------
// Tasks.

struct NSURLSessionTask::Impl {
    // Once registered, the task is held by the session's tasks_ while it holds the session here.
    // The block queued by finish breaks that cycle by resetting this and calling taskCompleted.
    std::shared_ptr<NSURLSession> session;  // until the completion has been delivered
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<NSURLSessionConfiguration> config;
    // Set by the session's factory methods before they return the task. Either handler replaces
    // the delegate for response, data and completion; challenges and redirects still go to the
    // delegate.
    NSURLSession::DataCompletion dataCompletion;
    NSURLSession::DownloadCompletion downloadCompletion;

    mutable std::mutex mutex;
    bool started = false;
    bool completed = false;
    bool cancelling = false;
    NSURLRequest current;
    // The body that goes on the wire, rather than current.HTTPBody. It is shared and constant, so
    // a redirect that keeps the method can send it again without a copy.
    std::shared_ptr<const Data> bodyData;
    std::optional<std::string> bodyFile;
    // Redirects followed so far. Zero marks the first attempt, the only one that may be answered
    // from the cache.
    int redirects = 0;
    // The start is kept on two clocks, because sim::Clock may be virtual and stand still. Both are
    // set once, in resume, so all attempts of a task draw on one resource timeout.
    sim::Time startTime{};
    std::chrono::steady_clock::time_point realStartTime{};
    std::shared_ptr<NSURLResponse> response;
    std::optional<NSError> error;

    // Per attempt.
    std::shared_ptr<URLTransfer> transfer;
    // Headers of the current attempt, kept apart from response, which is set only once a response
    // is known to be one for the caller rather than a redirect still to be decided.
    std::shared_ptr<NSHTTPURLResponse> attemptResponse;
    // While set, the body is held back from the delegate and from the download file, since it
    // matters only if the redirect is not followed.
    bool bufferingRedirect = false;
    bool limitExceeded = false;  // fails the attempt
    std::size_t bodyLength = 0;  // decoded bytes of this attempt
    Data body;
    std::string downloadPath;
    // Open descriptor of the download file, or -1. Whoever closes it must set it back to -1, or
    // finish or the destructor would close the number again.
    int downloadFile = -1;

    // Tells whether results are gathered for one call at the end or passed to the delegate as they
    // arrive.
    bool hasCompletionHandler() const { return dataCompletion || downloadCompletion; }
};

NSURLSessionTask::NSURLSessionTask(Kind kind, std::shared_ptr<NSURLSession> session,
                                   NSURLRequest request)
    : kind_(kind), identifier_(nextTaskIdentifier++), original_(request), impl_(new Impl) {
    // Queue and configuration are read before the session pointer is moved from. The task keeps
    // its own references, so it can still post blocks after it has let go of the session.
    impl_->queue = session->delegateQueue();
    impl_->config = session->config_;
    impl_->session = std::move(session);
    impl_->current = std::move(request);
}

NSURLSessionTask::~NSURLSessionTask() {
    // Covers a task released without having finished, which may still own an open descriptor and a
    // partial file.
    if (impl_->downloadFile >= 0) ::close(impl_->downloadFile);
    removeDownloadFile(&impl_->downloadPath);
}

std::shared_ptr<NSURLSessionTask> NSURLSessionTask::self() {
    // Requires that a shared_ptr already owns the task, so this cannot be used in the constructor.
    return std::static_pointer_cast<NSURLSessionTask>(shared_from_this());
}

NSURLRequest NSURLSessionTask::currentRequest() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current;
}

std::shared_ptr<NSURLResponse> NSURLSessionTask::response() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->response;
}

std::optional<NSError> NSURLSessionTask::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

NSURLSessionTaskState NSURLSessionTask::state() const {
    std::lock_guard lock(impl_->mutex);
    // The order matters: a cancelled task keeps its cancelling flag after it has finished, and
    // must then show as Completed, not Canceling.
    if (impl_->completed) return NSURLSessionTaskState::Completed;
    if (impl_->cancelling) return NSURLSessionTaskState::Canceling;
    return impl_->started ? NSURLSessionTaskState::Running : NSURLSessionTaskState::Suspended;
}

void NSURLSessionTask::postToDelegateQueue(std::function<void()> block) {
    // The blocks posted by the task capture self(), which keeps it alive until they have run, even
    // if the caller has dropped it.
    impl_->queue->async(std::move(block));
}

void NSURLSessionTask::resume() {
    std::shared_ptr<NSURLSession> session;
    {
        std::lock_guard lock(impl_->mutex);
        // started is never cleared, so a second resume does nothing; neither does a resume after a
        // cancel that came first.
        if (impl_->started || impl_->completed) return;
        impl_->started = true;
        impl_->startTime = sim::Clock::now();
        impl_->realStartTime = std::chrono::steady_clock::now();
        session = impl_->session;
    }
    // registerTask takes the session's mutex, so it is called after the task's own has been
    // released and the two are not nested. It refuses once the session is invalidated, and the
    // task then ends as cancelled without any network work.
    if (!session || !session->registerTask(self())) {
        finish(makeURLError(NSURLErrorCancelled, original_.URL));
        return;
    }
    startAttempt();
}

void NSURLSessionTask::cancel() {
    std::shared_ptr<URLTransfer> transfer;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->completed) return;
        impl_->cancelling = true;
        // The transfer is taken out under the lock but removed from the loader after it, because
        // the transfer methods take this same mutex.
        transfer = impl_->transfer;
        impl_->transfer.reset();
    }
    if (transfer) URLLoader::shared().remove(transfer);
    // Works before resume too: the handler or delegate is then told of the cancellation though
    // nothing was sent. If another path has finished the task meanwhile, this call has no effect.
    finish(makeURLError(NSURLErrorCancelled, original_.URL));
}

void NSURLSessionTask::startAttempt() {
    NSURLRequest request;
    bool first = false;
    {
        std::lock_guard lock(impl_->mutex);
        // A cancel may have come while the delegate was deciding on a redirect; the per-attempt
        // fields below are reset only for a live task.
        if (impl_->completed) return;
        request = impl_->current;
        first = impl_->redirects == 0;
        impl_->attemptResponse.reset();
        impl_->bufferingRedirect = false;
        impl_->limitExceeded = false;
        impl_->bodyLength = 0;
        impl_->body.clear();
    }
    // These checks run for each attempt, so a redirect to a scheme other than http or https also
    // ends the task here with an unsupported URL error.
    if (!networkConnected.load()) {
        finish(makeURLError(NSURLErrorNotConnectedToInternet, request.URL));
        return;
    }
    if (!request.URL) {
        finish(makeURLError(NSURLErrorBadURL, request.URL));
        return;
    }
    std::string scheme = request.URL->scheme();
    if (scheme != "http" && scheme != "https") {
        finish(makeURLError(NSURLErrorUnsupportedURL, request.URL));
        return;
    }

    // UseProtocolCachePolicy on a request counts as no choice of its own, and the session's policy
    // decides.
    auto policy = request.cachePolicy == NSURLRequestCachePolicy::UseProtocolCachePolicy
                      ? impl_->config->requestCachePolicy()
                      : request.cachePolicy;
    const auto& cache = impl_->config->URLCache();
    // Uploads, downloads, methods other than GET and redirected attempts skip the cache
    // altogether, including the ReturnCacheDataDontLoad check below.
    if (first && kind_ == Kind::Data && request.HTTPMethod == "GET" &&
        policy != NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData) {
        auto entry = cache ? cache->cachedResponseForRequest(request) : std::nullopt;
        // With storedAt 1000 and maxAge 60, an entry is fresh at 1059 and stale at 1060. The
        // protocol policy needs a fresh one; the other policies that reach this point accept a
        // stale one as well.
        bool fresh = entry && sim::wallClockSeconds() - entry->storedAt < entry->maxAge;
        if (entry && (fresh || policy != NSURLRequestCachePolicy::UseProtocolCachePolicy)) {
            deliverFinalResponse(entry->response, entry->data);
            return;
        }
        if (policy == NSURLRequestCachePolicy::ReturnCacheDataDontLoad) {
            finish(makeURLError(NSURLErrorResourceUnavailable, request.URL));
            return;
        }
    }

    // Plain http has no server certificate to judge, so it goes straight to the transfer.
    if (scheme != "https") {
        beginTransfer();
        return;
    }
    NSURLAuthenticationChallenge challenge;
    challenge.protectionSpace.host = request.URL->host();
    challenge.protectionSpace.port = request.URL->port().value_or(443);
    challenge.protectionSpace.protocol = "https";
    challenge.protectionSpace.authenticationMethod = NSURLAuthenticationMethodServerTrust;
    challenge.protectionSpace.serverTrust =
        std::make_shared<__SecTrust>(__SecTrust{request.URL->host()});
    auto me = self();
    postToDelegateQueue([me, challenge] {
        // Shared by all copies of the completion, so that only the first answer counts. A second
        // one would otherwise start another transfer for the same task.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto completion = [me, challenge, answered](
                              NSURLSessionAuthChallengeDisposition disposition,
                              std::shared_ptr<NSURLCredential>) {
            if (answered->exchange(true)) return;
            bool proceed = false;
            // UseCredential proceeds on the delegate's word and CancelAuthenticationChallenge ends
            // the task as cancelled. Any other answer leaves the decision to SecTrustEvaluate.
            if (disposition == NSURLSessionAuthChallengeDisposition::UseCredential) {
                proceed = true;
            } else if (disposition !=
                       NSURLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
                SecTrustResultType result = kSecTrustResultInvalid;
                OSStatus status = SecTrustEvaluate(challenge.protectionSpace.serverTrust, &result);
                // Unspecified is also a success: the chain was accepted and no explicit trust
                // setting applies to it.
                proceed = status == errSecSuccess && (result == kSecTrustResultProceed ||
                                                      result == kSecTrustResultUnspecified);
                if (!proceed) {
                    // Returns at once so that a failed evaluation is reported as an untrusted
                    // certificate, not as the cancellation below.
                    me->finish(makeURLError(NSURLErrorServerCertificateUntrusted,
                                            me->currentRequest().URL));
                    return;
                }
            }
            if (proceed) {
                me->beginTransfer();
            } else {
                me->finish(makeURLError(NSURLErrorCancelled, me->currentRequest().URL));
            }
        };
        // Null if the task was cancelled and its completion delivered before this block ran.
        // Default handling then follows, and beginTransfer or finish returns because completed is
        // set.
        std::shared_ptr<NSURLSession> session;
        {
            std::lock_guard lock(me->impl_->mutex);
            session = me->impl_->session;
        }
        auto delegate = session ? session->delegate() : nullptr;
        if (delegate) {
            delegate->URLSession(session, me, challenge, completion);
        } else {
            completion(NSURLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
        }
    });
}

void NSURLSessionTask::beginTransfer() {
    URLTransferRequest wire;
    NSURLRequest request;
    {
        std::lock_guard lock(impl_->mutex);
        // Checked again because any amount of time may have passed while the delegate considered
        // the challenge.
        if (impl_->completed) return;
        request = impl_->current;
        wire.body = impl_->bodyData;
        if (impl_->bodyFile) {
            // Opened anew for each attempt, so an upload repeated after a 307 sends the file from
            // its beginning.
            wire.bodyFile.reset(std::fopen(impl_->bodyFile->c_str(), "rb"));
            std::error_code ec;
            wire.bodyFileSize = fs::file_size(*impl_->bodyFile, ec);
        }
    }
    if (impl_->bodyFile && !wire.bodyFile) {
        finish(makeURLError(NSURLErrorFileDoesNotExist, request.URL));
        return;
    }
    // GET and HEAD go out without a body, even if the task was given one.
    if (request.HTTPMethod == "GET" || request.HTTPMethod == "HEAD") {
        wire.body.reset();
        wire.bodyFile.reset();
    }

    // Only the wire sees the mapped URL. current keeps the service URL, so responses, cache keys
    // and relative redirects are all expressed in terms of the real host.
    NSURL target = sim::resolveServiceURL(*request.URL);
    wire.url = target.absoluteString();
    wire.method = request.HTTPMethod;
    // The session's fields come first and a request field of the same name replaces them: with
    // Accept set in both, the request's value is sent.
    NSHTTPHeaders headers = impl_->config->HTTPAdditionalHeaders();
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        headers.erase(name);
        headers.emplace(name, value);
    }
    // A caller's values for these could contradict the body and the URL that are really sent, so
    // they are dropped.
    headers.erase("Content-Length");
    headers.erase("Host");
    // A line break or NUL in a field would write a header of its own (or
    // cut the request) on the wire.
    for (const auto& [name, value] : headers) {
        // The length 3 is needed because the literal contains a NUL, which would otherwise end the
        // string and drop out of the search.
        if ((name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            finish(makeURLError(NSURLErrorBadURL, request.URL));
            return;
        }
    }
    if (target.absoluteString() != request.URL->absoluteString()) {
        headers.erase("X-Forwarded-Host");
        headers.emplace("X-Forwarded-Host", request.URL->host());
    }
    wire.headers = std::move(headers);

    double idle = request.timeoutInterval;
    double sessionIdle = impl_->config->timeoutIntervalForRequest();
    // The shorter positive limit wins: request 30 and session 60 give 30, request 90 and session
    // 60 give 60. A request value of 0 takes the session's, and if that is unset too, 60 seconds
    // apply.
    if (idle <= 0 || (sessionIdle > 0 && sessionIdle < idle)) idle = sessionIdle;
    if (idle <= 0) idle = 60.0;
    double resource = impl_->config->timeoutIntervalForResource();
    // 604800 seconds are seven days.
    if (resource <= 0) resource = 604800.0;
    wire.idleTimeout = sim::seconds(idle);
    wire.resourceDeadline = impl_->startTime + sim::seconds(resource);
    // The same bounds in real time: a clock that stands still (a virtual
    // one nobody advances) must not keep a trickling server's transfer alive.
    const auto realElapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - impl_->realStartTime)
            .count();
    // Counted from resume, so earlier attempts use up part of it. With a limit of 10 and 12
    // seconds gone, the result is 0.001 rather than -2, which keeps the value positive.
    wire.realTimeLeftSeconds = std::max(resource - realElapsed, 0.001);
    wire.realIdleSeconds = idle;

    auto t = makeURLTransfer(self(), std::move(wire));
    if (!t) {
        finish(makeURLError(NSURLErrorUnknown, request.URL));
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        // A cancel since the check at the top found no transfer to remove, so this one must not be
        // handed to the loader.
        if (impl_->completed) return;
        impl_->transfer = t;
    }
    URLLoader::shared().add(t);
}

// Returning false refuses the rest of the attempt. Where a size limit is the cause, limitExceeded
// records it, and transferDone turns that into the error the caller sees.
bool NSURLSessionTask::transferHeaders(long status, NSHTTPHeaders headers) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->completed) return false;
    auto response = std::make_shared<NSHTTPURLResponse>(*impl_->current.URL, status, headers);
    impl_->attemptResponse = response;
    // A body announced longer than the bound is refused before it is taken.
    if (auto announced = response->valueForHTTPHeaderField("Content-Length");
        announced && impl_->current.HTTPMethod != "HEAD") {
        // Content-Length counts bytes as sent, hence the limit for encoded bodies. HEAD is exempt
        // because it announces a length with no body following. Text that is no number reads as 0
        // and passes here; the byte counts checked later still apply.
        const auto length = std::strtoull(announced->c_str(), nullptr, 10);
        if (length > impl_->config->maximumEncodedBodyLength()) {
            impl_->limitExceeded = true;
            return false;
        }
    }
    // A redirect status without Location leads nowhere and is delivered as an ordinary response.
    if (isRedirectStatus(status) && headers.count("Location")) {
        impl_->bufferingRedirect = true;
        return true;
    }
    impl_->response = response;
    if (kind_ == Kind::Download) {
        // Made when the headers arrive, so that transferData can write each piece to disk instead
        // of gathering the download in memory.
        impl_->downloadFile = createDownloadFile(&impl_->downloadPath);
        return true;
    }
    // With a handler nothing is announced now; finish passes response and data together.
    if (impl_->hasCompletionHandler()) return true;
    auto me = self();
    postToDelegateQueue([me, response] {
        auto session = me->impl_->session;
        auto delegate = session ? session->delegate() : nullptr;
        if (delegate) {
            delegate->URLSession(session, std::static_pointer_cast<NSURLSessionDataTask>(me),
                                 std::static_pointer_cast<NSURLResponse>(response));
        }
    });
    return true;
}

bool NSURLSessionTask::transferData(const char* bytes, std::size_t length) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->completed) return false;
    bytesReceived_ += static_cast<std::int64_t>(length);
    impl_->bodyLength += length;
    // Checked before the piece is stored, and on decoded bytes, so a small compressed body that
    // expands too far is stopped as well. With a limit of 100 and 60 taken, a piece of 50 makes
    // 110 and is refused.
    if (impl_->bodyLength > impl_->config->maximumBodyLength()) {
        impl_->limitExceeded = true;
        return false;
    }
    if (impl_->bufferingRedirect) {
        impl_->body.insert(impl_->body.end(), bytes, bytes + length);
        return true;
    }
    if (kind_ == Kind::Download) {
        return impl_->downloadFile >= 0 &&
               sim::FileSystem::writeAll(impl_->downloadFile, bytes, length);
    }
    // Kept even when the delegate receives the pieces, because transferDone may store the whole
    // body in the cache.
    impl_->body.insert(impl_->body.end(), bytes, bytes + length);
    if (impl_->hasCompletionHandler()) return true;
    auto me = self();
    // Copied because the block runs later, when the caller's buffer may no longer hold these
    // bytes.
    Data chunk(bytes, bytes + length);
    postToDelegateQueue([me, chunk = std::move(chunk)] {
        auto session = me->impl_->session;
        auto delegate = session ? session->delegate() : nullptr;
        if (delegate) {
            delegate->URLSession(session, std::static_pointer_cast<NSURLSessionDataTask>(me),
                                 chunk);
        }
    });
    return true;
}

bool NSURLSessionTask::transferEncodedBytes(std::int64_t received) {
    std::lock_guard lock(impl_->mutex);
    // Catches bodies that announced no length or a false one. Negative counts are let through
    // before the cast, which would turn -1 into the largest unsigned value.
    if (received < 0 ||
        static_cast<std::uint64_t>(received) <= impl_->config->maximumEncodedBodyLength()) {
        return true;
    }
    impl_->limitExceeded = true;
    return false;
}

void NSURLSessionTask::transferDone(std::optional<long long> errorCode) {
    bool redirect = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->completed) return;
        impl_->transfer.reset();
        if (impl_->downloadFile >= 0) {
            ::close(impl_->downloadFile);
            impl_->downloadFile = -1;
        }
        // Takes precedence over the code passed in: refusing data makes the transfer fail in some
        // way of its own, and the caller should learn of the limit instead.
        if (impl_->limitExceeded) errorCode = NSURLErrorDataLengthExceedsMaximum;
        // A transfer that ended without an error but never delivered headers has nothing to report
        // as a response.
        if (!errorCode && !impl_->attemptResponse) errorCode = NSURLErrorBadServerResponse;
        redirect = !errorCode && impl_->bufferingRedirect;
        if (!errorCode && !redirect && kind_ == Kind::Data && impl_->current.HTTPMethod == "GET") {
            auto response = impl_->attemptResponse;
            auto maxAge = maxAgeOf(*response);
            const auto& cache = impl_->config->URLCache();
            // Only a 200 with a positive max-age is stored, under the URL that finally answered:
            // after a redirect from /a to /b the entry belongs to /b.
            if (cache && maxAge && response->statusCode() == 200) {
                cache->storeCachedResponse(
                    {response, impl_->body, sim::wallClockSeconds(), *maxAge}, impl_->current);
            }
        }
    }
    // Done outside the lock, as currentRequest, finish and followOrDeliverRedirect take the same
    // mutex, which is not recursive.
    if (errorCode) {
        finish(makeURLError(*errorCode, currentRequest().URL));
    } else if (redirect) {
        followOrDeliverRedirect();
    } else {
        finish(std::nullopt);
    }
}

void NSURLSessionTask::followOrDeliverRedirect() {
    std::shared_ptr<NSHTTPURLResponse> response;
    Data body;
    NSURLRequest next;
    {
        std::lock_guard lock(impl_->mutex);
        response = impl_->attemptResponse;
        body = impl_->body;
        next = impl_->current;
        // Sixteen redirects are followed and the seventeenth fails. Dropping the response is what
        // signals this to the check after the lock.
        if (impl_->redirects >= 16) {
            response.reset();
        }
    }
    if (!response) {
        finish(makeURLError(NSURLErrorHTTPTooManyRedirects, next.URL));
        return;
    }
    // Location may be relative and is resolved against the current URL, so /b replaces the path /a
    // on the same host. The field is known to exist, since transferHeaders sets bufferingRedirect
    // only when it does.
    auto location = NSURL::URLWithString(*response->valueForHTTPHeaderField("Location"), *next.URL);
    if (!location) {
        // An unusable Location cannot be followed, so the redirect response is delivered with the
        // body kept for this case.
        deliverFinalResponse(response, body);
        return;
    }
    long status = response->statusCode();
    // A 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
    // therefore stays a PUT with its body after 302, and becomes a GET after 303.
    bool toGet = (status == 303 && next.HTTPMethod != "HEAD") ||
                 ((status == 301 || status == 302) && next.HTTPMethod == "POST");
    next.URL = *location;
    if (toGet) {
        next.HTTPMethod = "GET";
        next.HTTPBody.reset();
        // These fields describe the body that has just been dropped.
        next.setValue(std::nullopt, "Content-Type");
        next.setValue(std::nullopt, "Content-Encoding");
    }
    auto me = self();
    postToDelegateQueue([me, response, body, next, toGet] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto completion = [me, response, body, toGet,
                           answered](std::optional<NSURLRequest> request) {
            // As with the challenge, the first answer wins; a second would count another redirect
            // and start a parallel attempt.
            if (answered->exchange(true)) return;
            if (!request) {
                me->deliverFinalResponse(response, body);
                return;
            }
            {
                std::lock_guard lock(me->impl_->mutex);
                if (me->impl_->completed) return;
                me->impl_->redirects++;
                me->impl_->current = *request;
                if (toGet) {
                    // The stored body is what beginTransfer sends, so clearing HTTPBody in the
                    // request would not be enough.
                    me->impl_->bodyData.reset();
                    me->impl_->bodyFile.reset();
                }
            }
            // Starts over with all the checks, so an https target gets a challenge for its own
            // host.
            me->startAttempt();
        };
        auto session = me->impl_->session;
        auto delegate = session ? session->delegate() : nullptr;
        if (delegate) {
            delegate->URLSession(session, me, response, next, completion);
        } else {
            completion(next);
        }
    });
}

// Finishes a task whose whole body is already in memory: a cached entry, or a redirect that is not
// followed. It does in one step what transferHeaders, transferData and transferDone do for a
// streamed response.
void NSURLSessionTask::deliverFinalResponse(std::shared_ptr<NSHTTPURLResponse> response,
                                            Data body) {
    bool unwritten = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->completed) return;
        impl_->response = response;
        bytesReceived_ = static_cast<std::int64_t>(body.size());
        if (kind_ == Kind::Download) {
            // Downloads get here only through redirects, as the cache serves data tasks alone. The
            // descriptor stays local and is closed at once; only the path is left for finish to
            // hand over.
            const int fd = createDownloadFile(&impl_->downloadPath);
            const bool written =
                fd >= 0 && sim::FileSystem::writeAll(fd, body.data(), body.size());
            if (fd >= 0) ::close(fd);
            if (!written) {
                removeDownloadFile(&impl_->downloadPath);
                // Only noted here, because finish takes the mutex that is still held.
                unwritten = true;
            }
        } else if (!impl_->hasCompletionHandler()) {
            auto me = self();
            // Queued before finish queues its own block, so that response and data are posted
            // ahead of the completion. An empty body produces no data call.
            postToDelegateQueue([me, response, body] {
                auto session = me->impl_->session;
                auto delegate = session ? session->delegate() : nullptr;
                if (!delegate) return;
                auto dataTask = std::static_pointer_cast<NSURLSessionDataTask>(me);
                delegate->URLSession(session, dataTask,
                                     std::static_pointer_cast<NSURLResponse>(response));
                if (!body.empty()) delegate->URLSession(session, dataTask, body);
            });
        }
        impl_->body = std::move(body);
    }
    if (unwritten) {
        finish(makeURLError(NSURLErrorCannotWriteToFile, currentRequest().URL));
        return;
    }
    finish(std::nullopt);
}

void NSURLSessionTask::finish(std::optional<NSError> error) {
    std::lock_guard lock(impl_->mutex);
    // The first caller decides the outcome. When a cancel and the end of a transfer meet, the
    // later one returns here, so the completion is queued once.
    if (impl_->completed) return;
    impl_->completed = true;
    impl_->error = error;
    if (impl_->downloadFile >= 0) {
        ::close(impl_->downloadFile);
        impl_->downloadFile = -1;
    }
    // A failed download leaves no partial file, and the emptied path means the block below reports
    // no location.
    if (error) removeDownloadFile(&impl_->downloadPath);
    auto me = self();
    postToDelegateQueue([me, error] {
        auto& impl = *me->impl_;
        auto session = impl.session;
        std::optional<NSURL> location;
        if (!impl.downloadPath.empty()) location = NSURL::fileURLWithPath(impl.downloadPath);
        if (impl.dataCompletion) {
            std::optional<Data> data;
            // A successful empty body arrives as empty data, whereas nullopt accompanies an error.
            if (!error) data = impl.body;
            // Moved out so that the handler and its captures, which may include the task itself,
            // are released when this scope ends.
            auto handler = std::move(impl.dataCompletion);
            handler(std::move(data), impl.response, error);
        } else if (impl.downloadCompletion) {
            auto handler = std::move(impl.downloadCompletion);
            handler(location, impl.response, error);
        } else if (auto delegate = session ? session->delegate() : nullptr) {
            // The delegate learns of the file before it is told that the task is complete.
            if (location) {
                delegate->URLSession(
                    session, std::static_pointer_cast<NSURLSessionDownloadTask>(me), *location);
            }
            delegate->URLSession(session, me, error);
        }
        // The file lasts only as long as the calls above, so a receiver that wants to keep it must
        // move or copy it before returning.
        removeDownloadFile(&impl.downloadPath);
        impl.body.clear();
        impl.session.reset();
        // Comes last, so that a session waiting to become invalid reports that only after this
        // task's final callback.
        if (session) session->taskCompleted(me.get());
    });
}

// ---------------------------------------------------------------------------
// Sessions.

NSURLSession::NSURLSession(std::shared_ptr<NSURLSessionConfiguration> configuration,
                           std::shared_ptr<NSURLSessionDelegate> delegate,
                           std::shared_ptr<DispatchQueue> queue)
    : config_(std::move(configuration)), queue_(std::move(queue)), delegate_(std::move(delegate)) {}

NSURLSession::~NSURLSession() = default;

std::shared_ptr<NSURLSession> NSURLSession::sharedSession() {
    // Never destroyed: queue workers still ask for it while static objects
    // are being destroyed at exit.
    static const auto* session = new std::shared_ptr<NSURLSession>(sessionWithConfiguration(
        NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr));
    return *session;
}

std::shared_ptr<NSURLSession> NSURLSession::sessionWithConfiguration(
    const std::shared_ptr<NSURLSessionConfiguration>& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
}

std::shared_ptr<NSURLSession> NSURLSession::sessionWithConfiguration(
    const std::shared_ptr<NSURLSessionConfiguration>& configuration,
    std::shared_ptr<NSURLSessionDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue) {
    // The session works on a copy, so it does not depend on the object the caller passed. A null
    // configuration means the default one.
    auto config = configuration ? configuration->copy()
                                : NSURLSessionConfiguration::defaultSessionConfiguration();
    // Without a queue from the caller, each session gets its own.
    if (!delegateQueue) delegateQueue = DispatchQueue::create("NSURLSession.delegateQueue");
    return std::shared_ptr<NSURLSession>(
        new NSURLSession(std::move(config), std::move(delegate), std::move(delegateQueue)));
}

std::shared_ptr<NSURLSessionDelegate> NSURLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

bool NSURLSession::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

std::shared_ptr<NSURLSessionDataTask> NSURLSession::dataTaskWithRequest(
    const NSURLRequest& request) {
    // An invalidated session gives null instead of a task, so callers must check. A task that is
    // returned sends nothing until resume.
    if (isInvalidated()) return nullptr;
    auto me = std::static_pointer_cast<NSURLSession>(shared_from_this());
    auto task = std::shared_ptr<NSURLSessionDataTask>(
        new NSURLSessionDataTask(NSURLSessionTask::Kind::Data, me, request));
    if (request.HTTPBody) task->impl_->bodyData = std::make_shared<const Data>(*request.HTTPBody);
    return task;
}

std::shared_ptr<NSURLSessionDataTask> NSURLSession::dataTaskWithRequest(
    const NSURLRequest& request, DataCompletion completionHandler) {
    // Background sessions report through the delegate only, so a task with a handler is refused.
    if (config_->isBackground()) return nullptr;
    auto task = dataTaskWithRequest(request);
    if (task) task->impl_->dataCompletion = std::move(completionHandler);
    return task;
}

std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequest(
    const NSURLRequest& request, const Data& fromData) {
    // A background session takes uploads from a file, not from memory; the overload with a handler
    // inherits this refusal by calling here.
    if (isInvalidated() || config_->isBackground()) return nullptr;
    auto me = std::static_pointer_cast<NSURLSession>(shared_from_this());
    auto task = std::shared_ptr<NSURLSessionUploadTask>(
        new NSURLSessionUploadTask(NSURLSessionTask::Kind::Upload, me, request));
    task->impl_->bodyData = std::make_shared<const Data>(fromData);
    return task;
}

std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequest(
    const NSURLRequest& request, const Data& fromData, DataCompletion completionHandler) {
    auto task = uploadTaskWithRequest(request, fromData);
    if (task) task->impl_->dataCompletion = std::move(completionHandler);
    return task;
}

std::shared_ptr<NSURLSessionUploadTask> NSURLSession::uploadTaskWithRequest(
    const NSURLRequest& request, const NSURL& fromFile) {
    if (isInvalidated() || !fromFile.isFileURL()) return nullptr;
    auto me = std::static_pointer_cast<NSURLSession>(shared_from_this());
    auto task = std::shared_ptr<NSURLSessionUploadTask>(
        new NSURLSessionUploadTask(NSURLSessionTask::Kind::Upload, me, request));
    // Only the path is kept. The file is opened when an attempt begins, so a missing one shows up
    // as a task error then, not here.
    task->impl_->bodyFile = fromFile.path();
    return task;
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithRequest(
    const NSURLRequest& request) {
    if (isInvalidated()) return nullptr;
    auto me = std::static_pointer_cast<NSURLSession>(shared_from_this());
    return std::shared_ptr<NSURLSessionDownloadTask>(
        new NSURLSessionDownloadTask(NSURLSessionTask::Kind::Download, me, request));
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithRequest(
    const NSURLRequest& request, DownloadCompletion completionHandler) {
    if (config_->isBackground()) return nullptr;
    auto task = downloadTaskWithRequest(request);
    if (task) task->impl_->downloadCompletion = std::move(completionHandler);
    return task;
}

bool NSURLSession::registerTask(const std::shared_ptr<NSURLSessionTask>& task) {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the insertion, so no task can slip in after invalidate has
    // taken its list of running ones.
    if (invalidated_) return false;
    tasks_.insert(task);
    return true;
}

void NSURLSession::taskCompleted(NSURLSessionTask* task) {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        // A task refused by registerTask finishes as well and is simply not found here.
        if (it->get() == task) {
            tasks_.erase(it);
            break;
        }
    }
    becomeInvalidIfIdle();
}

void NSURLSession::becomeInvalidIfIdle() {
    // The caller must hold mutex_. The session reports once, when it has been invalidated and its
    // last registered task is gone; with no tasks running that is immediately.
    if (!invalidated_ || invalidationReported_ || !tasks_.empty()) return;
    invalidationReported_ = true;
    auto me = std::static_pointer_cast<NSURLSession>(shared_from_this());
    // Takes mutex_ itself, so it has to run later on the queue and not inside this call.
    queue_->async([me] {
        std::shared_ptr<NSURLSessionDelegate> delegate;
        {
            std::lock_guard lock(me->mutex_);
            // Moving the delegate out releases it after this last message, which also ends any
            // reference cycle between the two.
            delegate = std::move(me->delegate_);
        }
        if (delegate) delegate->URLSession(me, std::optional<NSError>());
    });
}

void NSURLSession::invalidate(bool cancel) {
    std::vector<std::shared_ptr<NSURLSessionTask>> running;
    {
        std::lock_guard lock(mutex_);
        // The shared session serves the whole process and cannot be invalidated.
        if (this == sharedSession().get()) return;
        // From here on registerTask refuses, so tasks that were created but not yet resumed will
        // end as cancelled.
        invalidated_ = true;
        running.assign(tasks_.begin(), tasks_.end());
        becomeInvalidIfIdle();
    }
    if (cancel) {
        // Works on the copied list without the session's mutex, since cancel takes the lock of
        // each task. The entries in tasks_ go later, as the completion blocks run.
        for (auto& task : running) task->cancel();
    }
}

void NSURLSession::finishTasksAndInvalidate() {
    // Tasks already registered run to their end, and the delegate hears of the invalidation after
    // the last one.
    invalidate(false);
}
void NSURLSession::invalidateAndCancel() {
    invalidate(true);
}

// ---------------------------------------------------------------------------

namespace sim {

void setServiceHostOverride(const std::string& baseURL) {
    std::lock_guard lock(overrideMutex());
    // Stored unchecked: resolveServiceURL judges the base each time it is used.
    overrideBase() = baseURL;
}

void clearServiceHostOverride() {
    setServiceHostOverride("");
}

NSURL resolveServiceURL(const NSURL& url) {
    std::string base;
    {
        std::lock_guard lock(overrideMutex());
        base = overrideBase();
        if (base.empty()) {
            // The environment is consulted only when no override is set, and under the same
            // loopback rule.
            const char* env = std::getenv("LUMBREL_SERVICE_BASE_URL");
            if (env) base = env;
        }
        if (!base.empty() && !isLoopbackBase(base)) {
            if (refusedBase() != base) {
                refusedBase() = base;
                os_log_error(OSLog{"com.vantorel.Lumbrel.platform", "net"},
                             "Ignoring service base URL " + base +
                                 ": only a loopback address (127.0.0.0/8, localhost, [::1]) "
                                 "may stand in for the service hosts.");
            }
            // With the base refused, requests go to their real hosts.
            base.clear();
        }
    }
    std::string scheme = url.scheme();
    // URLs that already point to this machine, and schemes other than http and https, pass through
    // unchanged.
    if (base.empty() || (scheme != "http" && scheme != "https") || isLoopbackHost(url.host())) {
        return url;
    }
    const std::string& text = url.absoluteString();
    auto authority = text.find("://");
    // The search starts behind "://" and finds the end of host and port; what follows is kept.
    // With nothing there, the path becomes "/".
    auto rest = text.find_first_of("/?#", authority + 3);
    std::string tail = rest == std::string::npos ? "/" : text.substr(rest);
    auto hash = tail.find('#');
    // A fragment is not part of what is sent to a server: /v1/x?q=1#top becomes /v1/x?q=1.
    if (hash != std::string::npos) tail.resize(hash);
    // Covers a query directly after the host: ?q=1 becomes /?q=1.
    if (tail.empty() || tail[0] != '/') tail = "/" + tail;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // With its trailing slashes gone, the base joins the tail without a double slash, and a path
    // of its own is kept: /api and /v1/x give /api/v1/x. If the result does not parse, the
    // original URL is used.
    auto mapped = NSURL::URLWithString(base + tail);
    return mapped ? *mapped : url;
}

void setNetworkConnected(bool connected) {
    networkConnected = connected;
}
bool isNetworkConnected() {
    return networkConnected.load();
}
}  // namespace sim
