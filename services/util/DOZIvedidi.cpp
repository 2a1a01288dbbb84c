/*
 * Turns a URL and payload or headers into a request, runs it on a fetcher of its own and brings
 * the result back to the caller's queue. postURL and getURL both pass through makeRequest and then
 * start, while failures before a fetcher exists go through handleErrorWithCode. `requests_` holds
 * the running fetchers by session ID, from before the start until the completion has run on the
 * queue, and is what hasUploadInProgress reads. The client has to be owned by a shared_ptr, since
 * start calls shared_from_this. Diagnostics go to the logger delegate while it lives, otherwise to
 * writeLog.
 */
#include "services/util/DOZIvedidi.h"

#include "platform/log/Log.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVULogger.h"

namespace {

const char* const kService = "[DOZIvedidi]";

// Gives the name used in the console line. "(null)" is reached only by a value outside the listed
// levels, for instance one cast from an integer.
const char* levelName(ZVULoggerLevel level) {
    switch (level) {
        case ZVULoggerLevel::Error:
            return "ERROR";
        case ZVULoggerLevel::Warning:
            return "WARNING";
        case ZVULoggerLevel::Notice:
            return "NOTICE";
        case ZVULoggerLevel::Info:
            return "INFO";
        case ZVULoggerLevel::Debug:
            return "DEBUG";
    }
    return "(null)";
}

}  // namespace

DOZIvedidi::DOZIvedidi() = default;

std::shared_ptr<DOZIvedidi> DOZIvedidi::init() {
    return initWithReachabilityHost(kDefaultReachabilityHost);
}

// The checker takes the client as its delegate, so the client has to exist first. If the checker
// cannot be made or started, the client is released here, and its destructor detaches and stops
// whatever checker there is.
std::shared_ptr<DOZIvedidi> DOZIvedidi::initWithReachabilityHost(const std::string& host) {
    auto client = std::make_shared<DOZIvedidi>();
    client->reachability_ = ZVUReachabilityChecker::initWithReachabilityDelegate(client, host);
    if (!client->reachability_ || !client->reachability_->start()) return nullptr;
    return client;
}

DOZIvedidi::~DOZIvedidi() {
    if (reachability_) {
        // Detached before the stop, so that the checker no longer has this object to report to
        // while it is being destroyed. `reachability_` is null when the client was built without a
        // host or the checker could not be made.
        reachability_->setReachabilityDelegate(nullptr);
        reachability_->stop();
    }
}

void DOZIvedidi::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, DOZIvedidiURLSession::SystemCompletionHandler completion) {
    DOZIvedidiURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(completion));
}

// The handler comes by reference because it is moved away only on failure. On success it is
// untouched, and the caller can still pass it on to start.
std::optional<NSURLRequest> DOZIvedidi::makeRequest(const NSURL& url,
                                                    const std::shared_ptr<DispatchQueue>& queue,
                                                    CompletionHandler& completionHandler) {
    if (url.absoluteString().empty()) {
        handleErrorWithCode(ZVUNetworkErrorCode::URLIsEmpty, queue, std::move(completionHandler));
        return std::nullopt;
    }
    // Read once, so that the test for 0 and the value used agree even if another thread changes
    // the time-out in between.
    double timeout = timeoutInterval_.load();
    // The local cache is ignored, so a repeated GET asks the server again instead of getting a
    // stored answer.
    return NSURLRequest(url, NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                        timeout == 0 ? 60.0 : timeout);
}

std::optional<std::string> DOZIvedidi::postURL(const NSURL& url, const Data& payload,
                                               std::shared_ptr<DispatchQueue> queue,
                                               bool usingBackgroundSession,
                                               CompletionHandler completionHandler) {
    auto request = makeRequest(url, queue, completionHandler);
    if (!request) return std::nullopt;
    NSError compressionError;
    auto compressed = zvu_dataByGzippingData(payload, &compressionError);
    // Compression failed if an error was set or if a non-empty payload gave no output. An empty
    // payload without output is no failure: it is sent as an empty body with Content-Length 0.
    if (!compressionError.domain.empty() || (!compressed && !payload.empty())) {
        handleErrorWithCode(ZVUNetworkErrorCode::PayloadCompression, queue,
                            std::move(completionHandler));
        return std::nullopt;
    }
    Data body = compressed.value_or(Data{});
    // The length is that of the compressed body, not of the payload, and has to be read before the
    // body is moved into the request.
    request->setValue(std::to_string(body.size()), "Content-Length");
    request->setValue("application/x-www-form-urlencoded", "Content-Type");
    request->setValue("gzip", "Content-Encoding");
    request->HTTPBody = std::move(body);
    request->HTTPMethod = "POST";

    return start(usingBackgroundSession, true, *request, std::move(queue),
                 std::move(completionHandler));
}

std::optional<std::string> DOZIvedidi::getURL(const NSURL& url, const NSHTTPHeaders& headers,
                                              std::shared_ptr<DispatchQueue> queue,
                                              bool usingBackgroundSession,
                                              CompletionHandler completionHandler) {
    auto request = makeRequest(url, queue, completionHandler);
    if (!request) return std::nullopt;
    request->HTTPMethod = "GET";
    // Replaces the whole set of header fields, so a header set on the request before this line
    // would be lost.
    request->allHTTPHeaderFields = headers;
    return start(usingBackgroundSession, false, *request, std::move(queue),
                 std::move(completionHandler));
}

// The steps are ordered: the queue gets its default before the handler copies it, and the fetcher
// is entered in `requests_` before it starts. The client also serves as the fetcher's logger
// delegate, so the fetcher's messages take the same route as its own.
std::optional<std::string> DOZIvedidi::start(bool usingBackgroundSession, bool post,
                                             const NSURLRequest& request,
                                             std::shared_ptr<DispatchQueue> queue,
                                             CompletionHandler completionHandler) {
    auto fetcher = DOZIvedidiURLSession::initWithNetworkLoggerDelegate(
        std::static_pointer_cast<DOZIvedidi>(shared_from_this()));
    fetcher->setBackgroundNetworkEnabled(usingBackgroundSession);
    if (!queue) queue = DispatchQueue::main();
    // Held weakly, so a running request does not keep the client alive. If the client is gone when
    // the answer arrives, the caller's handler is not called.
    std::weak_ptr<DOZIvedidi> weakSelf = std::static_pointer_cast<DOZIvedidi>(shared_from_this());
    auto handler = [weakSelf, queue, completionHandler](
                       std::shared_ptr<NSHTTPURLResponse> response, std::optional<Data> data,
                       const std::string& sessionID, std::optional<NSError> error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The block holds the client strongly, so `requests_` is still there when the queue gets
        // round to it. Until then the request counts as in progress, even though its answer has
        // arrived.
        queue->async([self, sessionID, completionHandler, response, data, error] {
            // Removed before the handler runs, so a handler that asks hasUploadInProgress no
            // longer counts its own request.
            if (!sessionID.empty()) self->requests_->removeObjectForKey(sessionID);
            if (completionHandler) completionHandler(response, data, error);
        });
    };
    // Entered before the start, so a completion that comes quickly still
    // finds (and removes) it.
    requests_->setObject(PRMValue(fetcher), fetcher->sessionID());
    auto sessionID = post ? fetcher->sessionIDFromAsyncPOSTRequest(request, handler)
                          : fetcher->sessionIDFromAsyncGETRequest(request, handler);
    if (!sessionID) {
        // The fetcher has already handed its own error to the handler, so
        // the caller hears of the failure exactly once.
        NSError error(ZVUNetworkErrorDomain,
                      static_cast<long long>(ZVUNetworkErrorCode::InvalidRequest),
                      {{ZVUNetworkErrorContext, Value("Failed to create network request")}});
        // This error is only logged. Handing it to the handler as well would report the same
        // failure twice.
        DOZIvedidi_logWithLevel(ZVULoggerLevel::Warning, 900002,
                                "Failed to create network request. Code, error",
                                std::vector<PRMValue>{PRMValue(error.code), PRMValue(error)});
        return std::nullopt;
    }
    // Without a logger delegate, this Debug message appears only in debug mode.
    DOZIvedidi_logWithLevel(ZVULoggerLevel::Debug, post ? 900000 : 900001,
                            post ? "Uploading data. Host" : "Downloading data. Host",
                            PRMValue(request.URL->absoluteString()));
    return sessionID;
}

// Reports a request that failed before it had a fetcher. The warning is logged even when there is
// no handler to call.
void DOZIvedidi::handleErrorWithCode(ZVUNetworkErrorCode code, std::shared_ptr<DispatchQueue> queue,
                                     CompletionHandler handler) {
    NSError error(ZVUNetworkErrorDomain, static_cast<long long>(code),
                  {{ZVUNetworkErrorContext, Value("Failed to create network request")}});
    DOZIvedidi_logWithLevel(ZVULoggerLevel::Warning, 900002,
                            "Failed to create network request. Code, error",
                            std::vector<PRMValue>{PRMValue(error.code), PRMValue(error)});
    if (!handler) return;
    if (!queue) queue = DispatchQueue::main();
    // Posted rather than called directly, so postURL or getURL is not made to wait for the
    // handler. The block captures no client, so the error is delivered even if the client is
    // released first.
    queue->async([handler, error] { handler(nullptr, std::nullopt, error); });
}

// Any status other than Wi-Fi or cellular counts as not connected. The flag is stored before the
// delegate is told, so a delegate that calls isNetworkConnected sees the new state.
void DOZIvedidi::reachability(ZVUReachabilityChecker&, ZVUReachabilityStatus status) {
    networkConnected_ = status == ZVUReachabilityStatus::ReachableViaWifi ||
                        status == ZVUReachabilityStatus::ReachableViaCellular;
    // reachabilityDelegate returns a strong pointer and has released the lock by then, so the
    // delegate may replace itself during the call without a deadlock.
    if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

// A refused object leaves the earlier logger in place. Null fails the cast too, so passing null
// does not clear the logger. An accepted one is held weakly: its owner has to keep it alive, and
// once it is gone messages go to writeLog again.
void DOZIvedidi::setLoggerDelegate(const std::shared_ptr<NSObject>& loggerDelegate) {
    auto conforming = std::dynamic_pointer_cast<DOZIvedidiLoggerDelegate>(loggerDelegate);
    if (!conforming) {
        ZVULogError(kService, false, ZVUMessageCode("I-NET%06ld", 900002),
                    "Cannot set the network logger delegate: delegate does not conform to the "
                    "network logger protocol.");
        return;
    }
    std::lock_guard lock(delegatesLock_);
    logger_ = conforming;
}

// A living logger delegate gets every message, whatever the level. The debug-mode filter sits in
// writeLog and applies only without a delegate.
void DOZIvedidi::DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode,
                                         const std::string& message,
                                         const std::vector<PRMValue>& contexts) {
    if (auto logger = loggerDelegate()) {
        logger->DOZIvedidi_logWithLevel(level, messageCode, message, contexts);
        return;
    }
    writeLog(level, messageCode, message, contexts);
}

void DOZIvedidi::DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode,
                                         const std::string& message, const PRMValue& context) {
    if (auto logger = loggerDelegate()) {
        logger->DOZIvedidi_logWithLevel(level, messageCode, message, context);
        return;
    }
    std::vector<PRMValue> contexts;
    // A nil context is left out here, so the line ends after the message. Inside a list of
    // contexts, nil is written as "(nil)" instead.
    if (!context.isNil()) contexts.push_back(context);
    writeLog(level, messageCode, message, contexts);
}

void DOZIvedidi::DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode,
                                         const std::string& message) {
    if (auto logger = loggerDelegate()) {
        logger->DOZIvedidi_logWithLevel(level, messageCode, message);
        return;
    }
    writeLog(level, messageCode, message, {});
}

void DOZIvedidi::writeLog(ZVULoggerLevel level, long messageCode, const std::string& message,
                          const std::vector<PRMValue>& contexts) {
    // Outside debug mode Notice and Debug are dropped, while Error, Warning and Info pass.
    if (!debugMode_.load() && level != ZVULoggerLevel::Error && level != ZVULoggerLevel::Warning &&
        level != ZVULoggerLevel::Info) {
        return;
    }
    std::string line = std::string("<Zevera/Utilities/Network/") + levelName(level) + "> " +
                       (message.empty() ? "(Message was empty)" : message);
    // Contexts follow the message after a colon, separated by commas. With "Code, error" and two
    // contexts of which the second is nil, the line ends in "Code, error: ", the first description
    // and ", (nil)".
    if (!contexts.empty()) {
        line += ": ";
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            if (i) line += ", ";
            line += contexts[i].isNil() || contexts[i].isNullPlaceholder()
                        ? "(nil)"
                        : contexts[i].description();
        }
    }
    NSLog(line);
    // The same finished line goes to the console and to the shared logger, where the code is
    // padded to six digits: 900002 gives I-NET900002, and 42 would give I-NET000042.
    ZVULogBasic(level, kService, false, ZVUMessageCode("I-NET%06ld", messageCode), line, nullptr);
}
