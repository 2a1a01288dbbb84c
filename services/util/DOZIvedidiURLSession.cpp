/*
 * Performs one HTTP exchange per fetcher object and turns the session's delegate callbacks into a
 * single completion. A start method chooses a background or foreground session, then finishStart
 * registers the fetcher, stores the request and handler, and resumes the task. Body bytes gather
 * in downloadedData_ until the completion callback takes them together with the handler, queues
 * the result and clears up. monitor_ guards request, handler and body, while the process-wide
 * tables have locks of their own. The session identifier and background flag must be set before
 * starting, because the file name, configuration and map key derive from them.
 */
#include "services/util/DOZIvedidiURLSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/foundation/FileSystem.h"
#include "services/util/ZVUMutableDictionary.h"
#include "services/util/ZVURequestPolicy.h"
#include "services/util/ZVUTimeRules.h"

namespace fs = std::filesystem;

namespace {

std::mutex& fetcherMapLock() {
    static std::mutex m;
    return m;
}
// Allocated once and not destroyed, so late callers at process exit still find a valid map. Hold
// fetcherMapLock() around every access. The weak values mean an entry alone does not keep its
// fetcher alive.
std::map<std::string, std::weak_ptr<DOZIvedidiURLSession>>& fetcherMap() {
    static auto* map = new std::map<std::string, std::weak_ptr<DOZIvedidiURLSession>>();
    return *map;
}
ZVUMutableDictionary& systemCompletionHandlers() {
    static auto* handlers = new ZVUMutableDictionary();
    return *handlers;
}
// The upload bodies the fetchers of this process still need. A file's only
// time is the file system's wall label, which a step of the clock makes
// look old or new at will, so a body in use is known by name instead.
std::mutex& liveUploadsLock() {
    static std::mutex m;
    return m;
}
std::set<std::string>& liveUploads() {
    static auto* files = new std::set<std::string>();
    return *files;
}
// Registers the path and returns a token whose deleter takes it out again, so the registration
// ends with the last copy of the token, even when a fetcher is destroyed early. The set keeps no
// count: a path may have only one token at a time, or the first release would unregister it for
// both.
std::shared_ptr<const std::string> holdLiveUpload(const std::string& path) {
    {
        std::lock_guard lock(liveUploadsLock());
        liveUploads().insert(path);
    }
    return std::shared_ptr<const std::string>(new std::string(path), [](const std::string* p) {
        {
            std::lock_guard lock(liveUploadsLock());
            liveUploads().erase(*p);
        }
        delete p;
    });
}
bool isLiveUpload(const std::string& path) {
    std::lock_guard lock(liveUploadsLock());
    return liveUploads().count(path) > 0;
}

// Trust evaluations never run in parallel.
std::mutex& trustEvaluationMonitor() {
    static std::mutex m;
    return m;
}

// Wraps a plain callback as an object, so that it can be stored as a dictionary value and
// recovered by type in callSystemCompletionHandler.
class SystemHandlerBox : public NSObject {
  public:
    explicit SystemHandlerBox(std::function<void()> block) : block(std::move(block)) {}
    std::string className() const override { return "NSBlock"; }
    std::function<void()> block;
};

NSError networkError(ZVUNetworkErrorCode code, const std::string& context) {
    return NSError(ZVUNetworkErrorDomain, static_cast<long long>(code),
                   {{ZVUNetworkErrorContext, Value(context)}});
}

// A missing URL becomes a nil value rather than an empty string, so the log shows that there was
// none.
Value urlContext(const std::optional<NSURL>& url) {
    return url ? Value(url->absoluteString()) : Value();
}

}  // namespace

// The fixed prefix matters beyond uniqueness: handleEventsForBackgroundURLSessionID and
// fetcherWithSessionIdentifier recognise this class's sessions by it.
DOZIvedidiURLSession::DOZIvedidiURLSession()
    : sessionID_(std::string(ZVUNetworkBackgroundSessionPrefix) + "-" +
                 NSProcessInfo::processInfo()->globallyUniqueString().substr(0, 36)),
      networkDirectoryURL_(NSURL::fileURLWithPath((fs::path(sim::applicationSupportPath()) / "ZVU" /
                                                   "Network" / "DOZIvedidiTemporaryDirectory")
                                                      .string())) {}

std::shared_ptr<DOZIvedidiURLSession> DOZIvedidiURLSession::initWithNetworkLoggerDelegate(
    const std::shared_ptr<DOZIvedidiLoggerDelegate>& loggerDelegate) {
    // The fetcher must be owned by a shared_ptr from the start, since self() relies on
    // shared_from_this().
    auto fetcher = std::make_shared<DOZIvedidiURLSession>();
    fetcher->logger_ = loggerDelegate;
    return fetcher;
}

std::shared_ptr<DOZIvedidiURLSession> DOZIvedidiURLSession::self() {
    return std::static_pointer_cast<DOZIvedidiURLSession>(shared_from_this());
}

void DOZIvedidiURLSession::log(ZVULoggerLevel level, long code, const std::string& message,
                               std::vector<PRMValue> contexts) {
    // The logger is held weakly, so it may be gone by now; the message is then dropped.
    auto logger = logger_.lock();
    if (!logger) return;
    if (contexts.empty()) {
        logger->DOZIvedidi_logWithLevel(level, code, message);
    } else if (contexts.size() == 1) {
        // A single context goes out as the bare value, not as a list of one; two or more go out as
        // a list.
        logger->DOZIvedidi_logWithLevel(level, code, message, contexts[0]);
    } else {
        logger->DOZIvedidi_logWithLevel(level, code, message, contexts);
    }
}

// ---------------------------------------------------------------------------
// Starting.

std::optional<std::string> DOZIvedidiURLSession::sessionIDFromAsyncPOSTRequest(
    const NSURLRequest& request, CompletionHandler completionHandler) {
    // Set even when the body ends up being sent from memory. The completion callback then tries to
    // remove a file that was not written, which removeTempItemAtURL accepts silently.
    uploadingFileURL_ = temporaryFilePathWithSessionID(sessionID_);
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, 3600);

    std::shared_ptr<NSURLSession> session;
    std::shared_ptr<NSURLSessionTask> task;
    bool wroteFile = false;
    if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
        // Register the name before the file exists. Otherwise a sweep by another fetcher could
        // meet the new file unregistered and judge it by its time stamp alone.
        liveUpload_ = holdLiveUpload(uploadingFileURL_->path());
        int error = 0;
        wroteFile = sim::FileSystem::writeFileAtomically(uploadingFileURL_->path(),
                                                         request.HTTPBody.value_or(Data{}),
                                                         {sim::lumbrelHome()}, &error);
        if (!wroteFile) {
            log(ZVULoggerLevel::Error, 901000, "Failed to write request data to file",
                {NSError("NSPOSIXErrorDomain", error)});
        } else {
            excludeFromBackupForURL(*uploadingFileURL_);
            sessionConfig_ =
                NSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID_);
            populateSessionConfig(*sessionConfig_, request);
            session = ZVURequestPolicy::session(ZVURequestClient::Fetcher, sessionConfig_, self(),
                                                DispatchQueue::main());
            // A null session or task here does not lead to the in-memory path below, because
            // wroteFile is already true; finishStart reports it as a failed start instead.
            if (session) task = session->uploadTaskWithRequest(request, *uploadingFileURL_);
        }
    }
    // Reached when background mode is off, the folder is unavailable or the write failed. The
    // request still goes out, with its body from memory in a foreground session, so a disk problem
    // costs background transfer but not the upload.
    if (!wroteFile) {
        liveUpload_.reset();
        sessionConfig_ = NSURLSessionConfiguration::defaultSessionConfiguration();
        populateSessionConfig(*sessionConfig_, request);
        session = ZVURequestPolicy::session(ZVURequestClient::Fetcher, sessionConfig_, self(),
                                            DispatchQueue::main());
        if (session) {
            task = session->uploadTaskWithRequest(request, request.HTTPBody.value_or(Data{}));
        }
    }
    return finishStart(session, task, request, std::move(completionHandler));
}

// Needs no temporary upload file, so background mode depends on the flag alone. A download task is
// used in both modes, and the body therefore arrives as a file in the download callback.
std::optional<std::string> DOZIvedidiURLSession::sessionIDFromAsyncGETRequest(
    const NSURLRequest& request, CompletionHandler completionHandler) {
    sessionConfig_ =
        backgroundNetworkEnabled_
            ? NSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID_)
            : NSURLSessionConfiguration::defaultSessionConfiguration();
    populateSessionConfig(*sessionConfig_, request);
    // Without a URL cache the session neither answers from stored responses nor stores new ones,
    // whatever cache policy was copied from the request.
    sessionConfig_->setURLCache(nullptr);
    auto session = ZVURequestPolicy::session(ZVURequestClient::Fetcher, sessionConfig_, self(),
                                             DispatchQueue::main());
    std::shared_ptr<NSURLSessionTask> task;
    if (session) task = session->downloadTaskWithRequest(request);
    return finishStart(session, task, request, std::move(completionHandler));
}

// Common end of both start methods. It either publishes the fetcher and resumes the task, or
// reports the failure and returns nullopt; the handler is stored only in the first case, so a
// failed start cannot complete twice.
std::optional<std::string> DOZIvedidiURLSession::finishStart(
    const std::shared_ptr<NSURLSession>& session, const std::shared_ptr<NSURLSessionTask>& task,
    const NSURLRequest& request, CompletionHandler completionHandler) {
    if (!session || !task) {
        // A session that yielded no task is still open and has to be told to finish.
        if (session) session->finishTasksAndInvalidate();
        callCompletionHandler(std::move(completionHandler), nullptr, std::nullopt,
                              networkError(ZVUNetworkErrorCode::SessionTaskCannotBeCreated,
                                           "Cannot create network session"));
        return std::nullopt;
    }
    session_ = session;
    // If another live fetcher holds this identifier, it is displaced and its session told to
    // finish. Finding this same fetcher already registered changes nothing.
    setSessionInFetcherMap(self(), sessionID_);
    {
        std::lock_guard lock(monitor_);
        request_ = request;
        completionHandler_ = std::move(completionHandler);
    }
    // Must stay last: once the task runs, callbacks may need the map entry, the request's URL and
    // the handler.
    task->resume();
    return sessionID_;
}

void DOZIvedidiURLSession::populateSessionConfig(NSURLSessionConfiguration& config,
                                                 const NSURLRequest& request) {
    config.setHTTPAdditionalHeaders(request.allHTTPHeaderFields);
    config.setTimeoutIntervalForRequest(request.timeoutInterval);
    // The request's one timeout serves two limits: the wait for more data and the duration of the
    // whole transfer. With a timeout of 60, a download that is still making progress after 60
    // seconds fails too.
    config.setTimeoutIntervalForResource(request.timeoutInterval);
    config.setRequestCachePolicy(request.cachePolicy);
}

// ---------------------------------------------------------------------------
// Delegate calls.

void DOZIvedidiURLSession::URLSession(const Session&, const std::shared_ptr<NSURLSessionDataTask>&,
                                      const Data& didReceiveData) {
    std::lock_guard lock(monitor_);
    // The body stays nullopt until the first chunk, so the handler can tell no body from one that
    // was received. Later chunks are appended: 3 bytes followed by 5 give a body of 8.
    if (!downloadedData_) downloadedData_.emplace();
    downloadedData_->insert(downloadedData_->end(), didReceiveData.begin(), didReceiveData.end());
}

void DOZIvedidiURLSession::URLSession(const Session&,
                                      const std::shared_ptr<NSURLSessionDownloadTask>&,
                                      const NSURL& didFinishDownloadingToURL) {
    std::string path = didFinishDownloadingToURL.path();
    if (path.empty()) {
        log(ZVULoggerLevel::Error, 901001, "Unable to read downloaded data from empty temp path");
        std::lock_guard lock(monitor_);
        downloadedData_.reset();
        return;
    }
    int error = 0;
    // The file has to be read before this callback returns, because the session may delete it
    // afterwards.
    auto contents = sim::FileSystem::readFile(path, {sim::FileSystem::kLargestReadLimit}, &error);
    if (!contents) {
        log(ZVULoggerLevel::Error, 901002, "Cannot read the content of downloaded data",
            {NSError("NSPOSIXErrorDomain", error)});
    }
    std::lock_guard lock(monitor_);
    // Also runs after a failed read and then stores nullopt. The failure is only logged: if the
    // task itself ends well, the handler receives the response without data and without an error.
    downloadedData_ = std::move(contents);
}

// Final callback of the task. HTTP status is not judged here: a 404 that arrives intact is passed
// on as a response with no error, and the caller must check the code.
void DOZIvedidiURLSession::URLSession(const Session& session, const Task& task,
                                      const std::optional<NSError>& didCompleteWithError) {
    CompletionHandler handler;
    std::optional<Data> data;
    {
        std::lock_guard lock(monitor_);
        // Taking the handler out under the lock makes delivery happen once; a repeated call would
        // find null. The explicit reset is needed because a moved-from std::function has an
        // unspecified value.
        handler = std::move(completionHandler_);
        completionHandler_ = nullptr;
        data = downloadedData_;
    }
    // The cast also gives null for a response that is not HTTP, which is then reported as
    // EmptyResponse, like no response at all.
    auto response = std::dynamic_pointer_cast<NSHTTPURLResponse>(task->response());
    std::optional<NSError> error = didCompleteWithError;
    if (error) {
        // A response followed by a transport error means the body is cut
        // short: the task fails and no partial body is handed on.
        data.reset();
    } else if (!response) {
        error = networkError(ZVUNetworkErrorCode::EmptyResponse,
                             "Network Error: Empty network response");
    }
    callCompletionHandler(std::move(handler), response, std::move(data), error);

    if (uploadingFileURL_) removeTempItemAtURL(*uploadingFileURL_);
    // Released only after the removal above, so the file is never on disk unregistered while it is
    // being deleted.
    liveUpload_.reset();
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, 3600);

    session->finishTasksAndInvalidate();
    // Background sessions carry an identifier, and their map entry is erased here. A default
    // session has none and skips this step; its entry is dropped by a later lookup once the
    // fetcher has gone.
    if (auto identifier = session->configuration()->identifier()) {
        setSessionInFetcherMap(nullptr, *identifier);
    }
}

// Each path answers the challenge exactly once; an unanswered one would leave the task waiting.
// Methods other than server trust, and challenges without a trust object, are left to the system's
// default handling.
void DOZIvedidiURLSession::URLSession(const Session&, const Task&,
                                      const NSURLAuthenticationChallenge& challenge,
                                      ChallengeCompletion completionHandler) {
    const auto& space = challenge.protectionSpace;
    std::optional<NSURL> url;
    {
        std::lock_guard lock(monitor_);
        if (request_) url = request_->URL;
    }
    if (space.authenticationMethod != NSURLAuthenticationMethodServerTrust) {
        completionHandler(NSURLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
        return;
    }
    if (!space.serverTrust) {
        log(ZVULoggerLevel::Debug, 901004, "Received empty server trust for host. Host",
            {urlContext(url)});
        completionHandler(NSURLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
        return;
    }
    auto credential = NSURLCredential::credentialForTrust(space.serverTrust);
    if (!credential) {
        log(ZVULoggerLevel::Warning, 901005, "Unable to verify server identity. Host",
            {urlContext(url)});
        completionHandler(NSURLSessionAuthChallengeDisposition::CancelAuthenticationChallenge,
                          nullptr);
        return;
    }
    log(ZVULoggerLevel::Debug, 901006, "Received SSL challenge for host. Host", {urlContext(url)});
    SecTrustRef trust = space.serverTrust;
    auto me = self();
    // Evaluation can block, for example on network fetches for certificates, so it leaves the
    // delegate queue. Capturing the fetcher keeps it alive for the log calls inside.
    DispatchQueue::global(DispatchQoS::Default)
        ->async([me, trust, credential, url, completionHandler] {
            // Starts as a refusal, so an evaluation that fails with an error status ends in
            // cancellation.
            bool accepted = false;
            {
                std::lock_guard lock(trustEvaluationMonitor());
                SecTrustResultType result = kSecTrustResultInvalid;
                OSStatus status = SecTrustEvaluate(trust, &result);
                if (status != errSecSuccess) {
                    me->log(ZVULoggerLevel::Error, 901008,
                            "Cannot evaluate server trust. Error, host",
                            {PRMValue(static_cast<long long>(status)), urlContext(url)});
                } else {
                    // Proceed means the user has explicitly accepted the certificate, Unspecified
                    // that evaluation succeeded without any user setting. Every other result,
                    // including a recoverable failure, is refused.
                    accepted =
                        result == kSecTrustResultProceed || result == kSecTrustResultUnspecified;
                }
            }
            // The evaluation lock is already released here, so the completion handler does not run
            // under it.
            if (accepted) {
                completionHandler(NSURLSessionAuthChallengeDisposition::UseCredential, credential);
            } else {
                me->log(ZVULoggerLevel::Debug, 901007,
                        "Cancelling authentication challenge for host. Host", {urlContext(url)});
                completionHandler(
                    NSURLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
            }
        });
}

void DOZIvedidiURLSession::URLSession(const Session&, const Task&,
                                      const std::shared_ptr<NSHTTPURLResponse>& redirect,
                                      const NSURLRequest& newRequest,
                                      RedirectCompletion completionHandler) {
    long status = redirect ? redirect->statusCode() : 0;
    // Passing nullopt stops the redirect and makes the 3xx response itself the task's result: a
    // 302 reaches the caller as status 302. Other codes, such as 303 and 308, are followed, as is
    // a missing response, which counts as status 0.
    if (status == 302 || status == 301 || status == 307 || status == 300) {
        completionHandler(std::nullopt);
    } else {
        completionHandler(newRequest);
    }
}

void DOZIvedidiURLSession::callCompletionHandler(CompletionHandler handler,
                                                 std::shared_ptr<NSHTTPURLResponse> response,
                                                 std::optional<Data> data,
                                                 std::optional<NSError> error) {
    if (error) {
        log(ZVULoggerLevel::Error, 901017, "Encounter network error. Code, error",
            {PRMValue(error->code), PRMValue(*error)});
    }
    // The error is logged before this check, so a failure leaves a trace even when nobody waits
    // for the result.
    if (!handler) return;
    std::string sessionID = sessionID_;
    // Always queued, even from the main thread, so the handler never runs inside the call that
    // started the request. The identifier is copied to avoid tying the block to the fetcher's
    // lifetime.
    DispatchQueue::main()->async([handler = std::move(handler), response = std::move(response),
                                  data = std::move(data), sessionID,
                                  error] { handler(response, data, sessionID, error); });
}

// ---------------------------------------------------------------------------
// Temporary files.

NSURL DOZIvedidiURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
    // The name depends only on the folder and the identifier, so the same session identifier
    // always leads to the same file.
    return networkDirectoryURL_.URLByAppendingPathComponent("ZVUUpload_temp_" + sessionID);
}

// Looks at every entry in the folder, whatever its name, so nothing meant to last should be kept
// there. Candidates are collected first and removed after the scan.
void DOZIvedidiURLSession::maybeRemoveTempFilesAtURL(const NSURL& directoryURL,
                                                     double expiringTime) {
    if (directoryURL.absoluteString().empty()) return;
    int code = 0;
    const auto entries =
        sim::FileSystem::listDirectory(directoryURL.path(), sim::lumbrelHome(), &code);
    if (!entries) {
        // A missing folder is normal, since it is created only when a background upload first
        // needs it.
        if (code != ENOENT) {
            log(ZVULoggerLevel::Debug, 901012,
                "Cannot get files from the temporary network folder. Error",
                {NSError("NSPOSIXErrorDomain", code)});
        }
        return;
    }
    const double now = ZVUTime::wallNow();
    std::vector<fs::path> expired;
    for (const auto& entry : *entries) {
        // Linux file systems do not all record a birth time; temporary files
        // are written once, so their modification time is their creation.
        // A link is timed (and removed) as itself.
        const auto path = fs::path(directoryURL.path()) / entry.name;
        // The comparison is by exact string. It works because both this path and the registered
        // one are built from the same folder URL; another spelling of the folder would not match.
        if (isLiveUpload(path.string())) continue;
        struct stat info {};
        // The entry may have vanished since the listing, for instance through another fetcher's
        // clean-up; it is then skipped.
        if (::lstat(path.c_str(), &info) != 0) continue;
        // Seconds and nanoseconds are joined into one number: 1000 s and 500000000 ns give 1000.5.
        // With a limit of 3600 and a clock at 10000, a file from 6000 is 4000 seconds old and
        // goes, while one from 7000 stays.
        const double created = static_cast<double>(info.st_mtim.tv_sec) +
                               static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
        if (ZVUTime::isOlderThan(created, expiringTime, now)) expired.push_back(path);
    }
    for (const auto& path : expired) removeTempItemAtURL(NSURL::fileURLWithPath(path.string()));
}

void DOZIvedidiURLSession::removeTempItemAtURL(const NSURL& url) {
    if (url.absoluteString().empty()) return;
    int error = 0;
    // A file that is already gone counts as removed.
    if (!sim::FileSystem::removeFile(url.path(), sim::lumbrelHome(), &error) && error != ENOENT) {
        log(ZVULoggerLevel::Error, 901013, "Failed to remove temporary uploading data file. Error",
            {PRMValue(NSError("NSPOSIXErrorDomain", error).localizedDescription())});
    }
}

// Returns false only when the folder cannot be created, which sends the POST through a foreground
// session.
bool DOZIvedidiURLSession::ensureTemporaryDirectoryExists() {
    const std::string path = networkDirectoryURL_.path();
    int code = 0;
    if (sim::FileSystem::isPlainFolder(path, sim::lumbrelHome(), &code)) return true;
    // An error other than absence is logged, but creation is still tried and its outcome decides.
    if (code != ENOENT) {
        log(ZVULoggerLevel::Warning, 901014,
            "Error while trying to access Network temp folder. Error",
            {NSError("NSPOSIXErrorDomain", code)});
    }
    if (!sim::FileSystem::createDirectories(path, sim::lumbrelHome(), &code)) {
        log(ZVULoggerLevel::Error, 901015, "Cannot create temporary directory. Error",
            {NSError("NSPOSIXErrorDomain", code)});
        return false;
    }
    excludeFromBackupForURL(networkDirectoryURL_);
    return true;
}

void DOZIvedidiURLSession::excludeFromBackupForURL(const NSURL& url) {
    // Nothing here backs files up; what can fail is that the item is gone.
    std::error_code ec;
    // With an error code argument, exists() does not throw but returns false on failure, so a path
    // that cannot be checked is logged like a missing one.
    if (!url.path().empty() && !fs::exists(url.path(), ec)) {
        log(ZVULoggerLevel::Error, 901016, "Cannot exclude temporary folder from iTunes backup");
    }
}

// ---------------------------------------------------------------------------
// The process-wide maps.

void DOZIvedidiURLSession::setSessionInFetcherMap(
    const std::shared_ptr<DOZIvedidiURLSession>& fetcher, const std::string& forSessionID) {
    // Declared outside the locked block so that logging, ending the session and possibly
    // destroying the old fetcher happen after the map lock is released. The mutex is not
    // recursive, so map access from any of these would otherwise deadlock.
    std::shared_ptr<DOZIvedidiURLSession> old;
    {
        std::lock_guard lock(fetcherMapLock());
        auto& map = fetcherMap();
        auto it = map.find(forSessionID);
        if (it != map.end()) old = it->second.lock();
        if (fetcher) {
            map[forSessionID] = fetcher;
        } else if (it != map.end()) {
            map.erase(it);
        }
    }
    // Runs for replacement and for removal, but only replacement is logged. Finishing lets tasks
    // already running complete, while the session accepts no new ones.
    if (old && old != fetcher) {
        if (fetcher) {
            old->log(ZVULoggerLevel::Info, 901019,
                     ZVUFormat("Discarding session: %@", {old->description()}));
        }
        if (auto session = old->currentURLSession()) session->finishTasksAndInvalidate();
    }
}

std::shared_ptr<DOZIvedidiURLSession> DOZIvedidiURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
    std::lock_guard lock(fetcherMapLock());
    auto& map = fetcherMap();
    auto it = map.find(sessionID);
    if (it == map.end()) return nullptr;
    auto fetcher = it->second.lock();
    // Expired entries are cleared when they are looked up, as a fetcher does not remove itself on
    // destruction.
    if (!fetcher) map.erase(it);
    return fetcher;
}

// Finds the live fetcher or creates one for a session identifier carrying the prefix. A new one
// has no logger and stays registered only weakly, so the caller must keep the returned pointer for
// the fetcher to survive.
std::shared_ptr<DOZIvedidiURLSession> DOZIvedidiURLSession::fetcherWithSessionIdentifier(
    const std::string& sessionIdentifier) {
    if (auto fetcher = sessionFromFetcherMapForSessionID(sessionIdentifier)) return fetcher;
    if (sessionIdentifier.rfind(ZVUNetworkBackgroundSessionPrefix, 0) != 0) return nullptr;
    auto fetcher = initWithNetworkLoggerDelegate(nullptr);
    fetcher->setSessionID(sessionIdentifier);
    setSessionInFetcherMap(fetcher, sessionIdentifier);
    return fetcher;
}

void DOZIvedidiURLSession::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, SystemCompletionHandler completionHandler) {
    if (sessionID.rfind(ZVUNetworkBackgroundSessionPrefix, 0) != 0) return;
    auto fetcher = fetcherWithSessionIdentifier(sessionID);
    // No null check is needed: with the prefix verified above, the lookup always returns a
    // fetcher. The handler goes into a process-wide table and so outlasts this local pointer.
    fetcher->addSystemCompletionHandler(std::move(completionHandler), sessionID);
}

void DOZIvedidiURLSession::addSystemCompletionHandler(SystemCompletionHandler handler,
                                                      const std::string& forSession) {
    if (!handler) {
        log(ZVULoggerLevel::Error, 901009, "Cannot store nil system completion handler in network");
        return;
    }
    if (forSession.empty()) {
        log(ZVULoggerLevel::Error, 901010,
            "Cannot store system completion handler with empty network session identifier");
        return;
    }
    auto& handlers = systemCompletionHandlers();
    if (!handlers.objectForKey(forSession).isNil()) {
        log(ZVULoggerLevel::Warning, 901011, "Got multiple system handlers for a single session ID",
            {PRMValue(forSession)});
    }
    // The latest handler wins. An earlier one for the same identifier is replaced without being
    // called.
    handlers.setObject(PRMValue(std::make_shared<SystemHandlerBox>(std::move(handler))),
                       forSession);
}

void DOZIvedidiURLSession::callSystemCompletionHandler(const std::string& sessionID) {
    auto& handlers = systemCompletionHandlers();
    auto box = handlers.objectForKey(sessionID).as<SystemHandlerBox>();
    // Removed before it is queued, so a second call for the same identifier finds nothing and the
    // handler does not run twice. The block holds its own reference to the box.
    handlers.removeObjectForKey(sessionID);
    if (box && box->block) DispatchQueue::main()->async([box] { box->block(); });
}
