/*
 * Uploads stored events over HTTP, one operation at a time. The uploader queues an operation per
 * request and starts the front one; the operation checks the conditions, takes a batch from
 * storage, posts it and interprets the reply. Storage results and HTTP replies come back to the
 * shared upload queue before they are handled. Whatever the outcome, an operation must end in
 * finishOperation, which lets the uploader start the next one. The wait time the backend asks for
 * is kept per target in the uploader, so it outlives the operation that received it.
 */
#include "services/transport/ZDTLGSUploader.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/dispatch/Clock.h"
#include "platform/net/NSURLSession.h"
#include "services/transport/ZDTCORConsoleLogger.h"
#include "services/transport/ZDTCOREndpoints.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTLGSMessages.h"
#include "services/util/PRMPromise.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVURequestPolicy.h"

namespace {
// Guards gTestServerURL, which can be set on one thread while an upload reads it on another.
std::mutex gTestURLMutex;
std::optional<NSURL> gTestServerURL;

constexpr std::int64_t kDefaultWaitMillis = 900000;

// Needs an operation already owned by a shared pointer, as those made in uploadTarget are.
// Callbacks capture the result to keep the operation alive.
std::shared_ptr<ZDTLGSUploadOperation> self(ZDTLGSUploadOperation* operation) {
    return std::static_pointer_cast<ZDTLGSUploadOperation>(operation->shared_from_this());
}

// The negated comparison sends NaN to 0 along with zero and negative values. The upper limit is
// tested before the cast, because converting a floating value outside the range of the integer
// type is undefined.
std::int64_t clampWait(long double millis) {
    if (!(millis > 0)) return 0;
    if (millis > ZDTLGSUploader::kMaxWaitMillis) return ZDTLGSUploader::kMaxWaitMillis;
    return static_cast<std::int64_t>(millis);
}

// Permanent and temporary redirects are refused here and followed by the
// operation with a request rebuilt for its own target (its API key, user
// agent and body), since a POST turned into a GET would lose the body. The
// request policy has already refused any redirect to another origin.
class RedirectDelegate : public NSURLSessionDelegate {
  public:
    void URLSession(const Session&, const Task&, const std::shared_ptr<NSHTTPURLResponse>& response,
                    const NSURLRequest& newRequest, RedirectCompletion completion) override {
        if (!completion) return;
        const long status = response ? response->statusCode() : 0;
        // Completing with no request makes the session deliver the redirect response itself, which
        // is how handleResponse gets to see a 301 or 302. Other redirect codes continue with the
        // request the session prepared.
        if (status == 301 || status == 302) {
            completion(std::nullopt);
            return;
        }
        completion(newRequest);
    }
};
}  // namespace

std::string ZDTLGSTargetName(ZDTCORTarget target) {
    switch (target) {
        case ZDTCORTargetLGS:
            return "lgs";
        case ZDTCORTargetRLG:
            return "rlg";
        case ZDTCORTargetCRS:
            return "crs";
        case ZDTCORTargetINT:
            return "int";
        default:
            return "unknown";
    }
}

// This choice decides which consent setting post asks about: RLG and CRS have their own, and the
// remaining targets share the one for events.
ZVUDataSender ZDTLGSDataSenderForTarget(ZDTCORTarget target) {
    switch (target) {
        case ZDTCORTargetRLG:
            return ZVUDataSender::CoreDiagnosticsUpload;
        case ZDTCORTargetCRS:
            return ZVUDataSender::CrashReportUpload;
        default:
            return ZVUDataSender::EventUpload;
    }
}

std::optional<Data> ZDTLGSCompressionHelper::gzippedData(const Data& data) {
    // The size limit is the largest unsigned 32-bit number. Getting nothing back is no failure for
    // sendBatch, which then sends the plain bytes.
    if (data.empty() || data.size() > 4294967295ULL) return std::nullopt;
    return zvu_dataByGzippingData(data);
}

bool ZDTLGSCompressionHelper::isGzipped(const Data& data) {
    // 0x1F 0x8B are the two bytes that open every gzip stream. Looking at the bytes keeps the
    // Content-Encoding header in step with the body actually sent, including one rebuilt for a
    // redirect.
    return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

std::shared_ptr<ZDTLGSUploader> ZDTLGSUploader::sharedInstance() {
    static const auto* shared = new auto(std::make_shared<ZDTLGSUploader>());
    return *shared;
}

ZDTLGSUploader::ZDTLGSUploader()
    : uploadQueue_(DispatchQueue::create("com.zevera.ZDTLGSUploader")) {}

void ZDTLGSUploader::registerWithRegistrar() {
    auto uploader = sharedInstance();
    // A single uploader object serves these four targets, so they share one queue of operations.
    // The storage-only target is not registered here.
    for (ZDTCORTarget target :
         {ZDTCORTargetLGS, ZDTCORTargetRLG, ZDTCORTargetCRS, ZDTCORTargetINT}) {
        ZDTCORRegistrar::sharedInstance()->registerUploader(uploader, target);
    }
}

std::optional<NSURL> ZDTLGSUploader::serverURLForTarget(ZDTCORTarget target) {
    {
        // A test address replaces the address of every target. The lock covers only this check and
        // is released before the endpoint lookup.
        std::lock_guard lock(gTestURLMutex);
        if (gTestServerURL) return gTestServerURL;
    }
    return ZDTCOREndpoints::uploadURLForTarget(target);
}

void ZDTLGSUploader::setTestServerURL(std::optional<NSURL> url) {
    std::lock_guard lock(gTestURLMutex);
    gTestServerURL = std::move(url);
}

std::optional<NSURL> ZDTLGSUploader::testServerURL() {
    std::lock_guard lock(gTestURLMutex);
    return gTestServerURL;
}

std::shared_ptr<ZDTCORClock> ZDTLGSUploader::nextUploadTimeForTarget(ZDTCORTarget target) {
    std::lock_guard lock(mutex_);
    auto it = nextUploadTimeByTarget_.find(target);
    // Null means no wait is recorded for the target, which readyToUploadTarget takes as permission
    // to upload.
    return it == nextUploadTimeByTarget_.end() ? nullptr : it->second;
}

void ZDTLGSUploader::setNextUploadTime(std::shared_ptr<ZDTCORClock> time, ZDTCORTarget target) {
    std::lock_guard lock(mutex_);
    if (time) {
        nextUploadTimeByTarget_[target] = std::move(time);
    } else {
        nextUploadTimeByTarget_.erase(target);
    }
}

std::optional<std::string> ZDTLGSUploader::APIKeyForTarget(ZDTCORTarget target) {
    // The remaining targets get no key, and their requests then carry no key header.
    if (target != ZDTCORTargetRLG && target != ZDTCORTargetCRS && target != ZDTCORTargetINT)
        return std::nullopt;
    // Read by upload threads until the process ends: never destroyed.
    static const std::string& key = *new std::string([] {
        // Kept in pieces in the program and laid together on first use.
        const char block[16] = {'Z', 'v', 'a', 'S', 'y', 'C', 'c', 'k',
                                'Q', 'x', '3', 'r', 'T', 'p', '8', 'L'};
        const char words[3][8] = {{'m', 'W', '2', 'd', 'Y', 'q', 'N', '7'},
                                  {'b', 'E', '0', 'u', 'F', 'h', 'J', 'g'},
                                  {'X', 'k', 'V', '4', 's', 'R', 'a', '\0'}};
        char buffer[40] = {};
        std::memcpy(buffer, block, sizeof block);
        std::memcpy(buffer + 16, words, sizeof words);
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }());
    return key;
}

// Storage and address are resolved before anything is queued, so a target missing either leaves
// the queue untouched. The operation and the uploader hold each other until operationFinished
// removes the operation from the queue.
void ZDTLGSUploader::uploadTarget(ZDTCORTarget target, ZDTCORUploadConditions conditions) {
    auto storage = ZDTCORPromiseStorageForTarget(target);
    if (!storage) {
        ZDTCORLogError(
            ZDTCORMCEGeneralError,
            "Failed to upload target: %ld - could not find corresponding storage instance.",
            {static_cast<long long>(target)});
        return;
    }
    auto url = serverURLForTarget(target);
    if (!url) {
        ZDTCORLogError(ZDTCORMCEGeneralError, "Failed to upload target: %ld - no upload address.",
                       {static_cast<long long>(target)});
        return;
    }
    auto operation = std::make_shared<ZDTLGSUploadOperation>(
        target, conditions, *url, uploadQueue_, storage,
        std::static_pointer_cast<ZDTLGSUploader>(shared_from_this()));
    ZDTCORLogDebug("Upload operation created: %@, target: %@",
                   {operation->description(), static_cast<long long>(target)});
    {
        std::lock_guard lock(mutex_);
        operations_.push_back(operation);
    }
    startNextOperation();
}

void ZDTLGSUploader::startNextOperation() {
    std::shared_ptr<ZDTLGSUploadOperation> next;
    {
        std::lock_guard lock(mutex_);
        // The flag is tested and set under one lock, so two threads calling this at once cannot
        // both start an operation. The chosen one stays at the front of the queue while it runs.
        if (running_ || operations_.empty()) return;
        running_ = true;
        next = operations_.front();
    }
    uploadQueue_->async([next] { next->start(); });
}

// Removes the finished operation, records what it sent and starts the next one. If it got as far
// as taking a batch, the operations still waiting are cancelled. They stay in the queue, and each
// one still starts and finishes in turn, so the queue empties the normal way.
void ZDTLGSUploader::operationFinished(const std::shared_ptr<ZDTLGSUploadOperation>& operation) {
    std::vector<std::shared_ptr<ZDTLGSUploadOperation>> cancelled;
    {
        std::lock_guard lock(mutex_);
        if (!operations_.empty() && operations_.front() == operation) operations_.pop_front();
        running_ = false;
        // One request per timer fire or forced upload: the rest give way.
        if (operation->uploadAttempted()) {
            lastUpload_ = LastUpload{operation->target(), operation->responseStatus(),
                                     operation->eventsSent(), sim::wallClockSeconds()};
            cancelled.assign(operations_.begin(), operations_.end());
        }
    }
    // Done on a copy and outside the lock, since cancel takes each operation's own lock and
    // startNextOperation takes the uploader's again.
    for (const auto& op : cancelled) op->cancel();
    startNextOperation();
    std::lock_guard lock(mutex_);
    // Waiters are woken only when nothing runs and nothing is queued, the same condition they
    // test.
    if (!running_ && operations_.empty()) idle_.notify_all();
}

std::size_t ZDTLGSUploader::operationCount() const {
    std::lock_guard lock(mutex_);
    return operations_.size();
}

std::optional<ZDTLGSUploader::LastUpload> ZDTLGSUploader::lastUpload() const {
    std::lock_guard lock(mutex_);
    return lastUpload_;
}

bool ZDTLGSUploader::waitForUploadFinishedWithTimeout(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting and after each wake-up, so an idle uploader returns
    // true at once and a spurious wake-up does not end the wait. On a timeout the lock is held
    // again, which covers the read of the queue size below.
    const bool done = idle_.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [this] { return !running_ && operations_.empty(); });
    if (!done) {
        ZDTCORLogDebug("Uploader wait for finish timeout exceeded. Operations still in queue: %@",
                       {static_cast<unsigned long>(operations_.size())});
    }
    return done;
}

ZDTLGSUploadOperation::ZDTLGSUploadOperation(ZDTCORTarget target, ZDTCORUploadConditions conditions,
                                             NSURL uploadURL, std::shared_ptr<DispatchQueue> queue,
                                             std::shared_ptr<ZDTCORStoragePromiseProtocol> storage,
                                             std::shared_ptr<ZDTLGSUploader> uploader)
    : target_(target),
      conditions_(conditions),
      uploadURL_(std::move(uploadURL)),
      queue_(std::move(queue)),
      storage_(std::move(storage)),
      uploader_(std::move(uploader)) {}

bool ZDTLGSUploadOperation::isExecuting() const {
    std::lock_guard lock(mutex_);
    return executing_;
}
bool ZDTLGSUploadOperation::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}
bool ZDTLGSUploadOperation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}
bool ZDTLGSUploadOperation::uploadAttempted() const {
    std::lock_guard lock(mutex_);
    return uploadAttempted_;
}

void ZDTLGSUploadOperation::cancel() {
    std::lock_guard lock(mutex_);
    // Only sets a flag. start reads it once, just before asking for a batch, so an operation past
    // that point carries on to its end.
    cancelled_ = true;
}

// Marks the operation done and hands control back to the uploader. A path that skipped this call
// would leave running_ set, and no later operation would start. The lock is released first because
// uploadAttempted takes it again.
void ZDTLGSUploadOperation::finishOperation() {
    {
        std::lock_guard lock(mutex_);
        executing_ = false;
        finished_ = true;
    }
    ZDTCORLogDebug("Upload operation finished: %@, uploadAttempted: %@",
                   {description(), std::string(uploadAttempted() ? "YES" : "NO")});
    uploader_->operationFinished(self(this));
}

bool ZDTLGSUploadOperation::readyToUploadTarget(ZDTCORTarget target,
                                                ZDTCORUploadConditions conditions) {
    // Tested before the priority, so even a forced upload is refused without a network. High
    // priority in turn overrides the backend's wait, which is examined last.
    if (conditions & ZDTCORUploadConditionNoNetwork) {
        ZDTCORLogDebug("LGS: Not ready to upload without a network connection.");
        return false;
    }
    if (conditions & ZDTCORUploadConditionHighPriority) {
        ZDTCORLogDebug("LGS: a high priority event is allowing an upload");
        return true;
    }
    auto next = uploader_->nextUploadTimeForTarget(target);
    // The current time must be strictly later than the recorded one.
    const bool ready = !next || ZDTCORClock::snapshot()->isAfter(*next);
    ZDTCORLogDebug(
        ready ? "LGS: can upload to target %ld because the request wait time has transpired"
              : "LGS: can't upload to target %ld because the backend asked to wait",
        {static_cast<long long>(target)});
    return ready;
}

ZDTCORStorageEventSelector ZDTLGSUploadOperation::eventSelectorTarget(
    ZDTCORTarget target, ZDTCORUploadConditions conditions) {
    ZDTCORStorageEventSelector selector;
    selector.selectedTarget = target;
    // The tiers are left unset here, which means all of them: a forced upload takes every tier
    // whatever the network is.
    if (conditions & ZDTCORUploadConditionHighPriority) return selector;
    if (conditions & ZDTCORUploadConditionWifiData) {
        selector.selectedQosTiers = {ZDTCOREventQoSImmediate, ZDTCOREventQoSWifiOnly,
                                     ZDTCOREventQoSDefault, ZDTCOREventQoSTelemetry,
                                     ZDTCOREventQoSUnset};
    } else if (conditions & ZDTCORUploadConditionMobileData) {
        // On mobile data the telemetry, Wi-Fi-only and unset tiers are left in storage for a later
        // upload.
        selector.selectedQosTiers = {ZDTCOREventQoSImmediate, ZDTCOREventQoSDefault};
    } else {
        // No tier qualifies; an impossible tier keeps the selector from meaning "all".
        selector.selectedQosTiers = {-1};
    }
    return selector;
}

std::optional<NSURLRequest> ZDTLGSUploadOperation::constructRequestWithURL(
    const NSURL& url, ZDTCORTarget target, const std::optional<Data>& data) {
    // An absent or empty body gives no request, and sendBatch then releases the batch with its
    // events kept.
    if (!data || data->empty()) {
        ZDTCORLogDebug("There was no data to construct a request for target %ld.",
                       {static_cast<long long>(target)});
        return std::nullopt;
    }
    NSURLRequest request(url, NSURLRequestCachePolicy::UseProtocolCachePolicy,
                         ZDTLGSUploader::kRequestTimeoutSeconds);
    if (auto key = uploader_->APIKeyForTarget(target)) request.setValue(*key, "X-Zevera-Api-Key");
    if (ZDTLGSCompressionHelper::isGzipped(*data))
        request.setValue(std::string("gzip"), "Content-Encoding");
    request.setValue(std::string("application/x-protobuf"), "Content-Type");
    request.setValue(std::string("gzip"), "Accept-Encoding");
    // The target name runs straight into the next word: for LGS the header reads
    // "datatransport/0.0.1 lgssupport/0.0.1 apple/".
    request.setValue("datatransport/0.0.1 " + ZDTLGSTargetName(target) + "support/0.0.1 apple/",
                     "User-Agent");
    request.HTTPMethod = "POST";
    request.HTTPBody = *data;
    return request;
}

// Takes the first usable answer: a wait in the decoded body, then the Retry-After header, then 15
// minutes. The status is not consulted, so a successful upload whose reply names no wait also
// holds the target back for 15 minutes.
std::shared_ptr<ZDTCORClock> ZDTLGSUploadOperation::nextUploadTimeForResponse(
    long, const std::optional<Data>& body, const std::optional<std::string>& retryAfter) {
    if (body && !body->empty()) {
        NSError error;
        auto reply = ZDTLGSDecodeReply(*body, &error);
        if (reply.waitBeforeNextMs) {
            ZDTCORLogDebug(
                "LGS: The backend responded asking to not upload for %lld millis from now.",
                {static_cast<long long>(*reply.waitBeforeNextMs)});
            return ZDTCORClock::clockSnapshotInTheFuture(clampWait(*reply.waitBeforeNextMs));
        }
        ZDTCORLogDebug("There was a response decoding error: %@", {error.localizedDescription()});
    }
    if (retryAfter && !retryAfter->empty()) {
        char* end = nullptr;
        const long double seconds = std::strtold(retryAfter->c_str(), &end);
        // "nan" parses but is no wait at all.
        if (end && end != retryAfter->c_str() && *end == '\0' && !std::isnan(seconds)) {
            return ZDTCORClock::clockSnapshotInTheFuture(clampWait(seconds * 1000.0L));
        }
    }
    ZDTCORLogDebug(
        "LGS: The backend response failed to parse, so the next request won't occur until 15 "
        "minutes from now");
    return ZDTCORClock::clockSnapshotInTheFuture(kDefaultWaitMillis);
}

// Runs the steps up to sending as a chain of promises, each continued on the upload queue: clear
// old batches, check for events, take a batch, send it. Every rejection handler and every early
// exit calls finishOperation. The captured pointer keeps the operation alive between steps.
void ZDTLGSUploadOperation::start() {
    {
        std::lock_guard lock(mutex_);
        executing_ = true;
        finished_ = false;
    }
    auto me = self(this);
    if (!readyToUploadTarget(target_, conditions_)) {
        finishOperation();
        return;
    }
    // Since operations run one at a time, batches found here are left over from an earlier upload.
    // Passing false keeps their events, so they can be batched again.
    storage_->removeAllBatchesForTarget(target_, false)
        ->observeOnQueue(
            queue_,
            [me](PRMValue) {
                me->storage_->hasEventsForTarget(me->target_)
                    ->observeOnQueue(
                        me->queue_,
                        [me](PRMValue has) {
                            const Value* v = has.value();
                            // A missing or non-boolean answer counts as no events. This is also
                            // where a cancelled operation stops, before it takes a batch.
                            if (!v || !v->asBool().value_or(false) || me->isCancelled()) {
                                me->finishOperation();
                                return;
                            }
                            // The batch expires 600 seconds, or ten minutes, from now.
                            const Date expiration = Date::fromUnix(sim::wallClockSeconds() + 600);
                            me->storage_
                                ->batchWithEventSelector(
                                    eventSelectorTarget(me->target_, me->conditions_), expiration)
                                ->observeOnQueue(
                                    me->queue_,
                                    [me](PRMValue value) {
                                        auto batch = value.as<ZDTCORUploadBatch>();
                                        if (!batch || batch->events().empty()) {
                                            me->finishOperation();
                                            return;
                                        }
                                        {
                                            std::lock_guard lock(me->mutex_);
                                            // Set once a batch with events is in hand, before
                                            // anything is sent. An encoding failure or a refusal
                                            // in post therefore still counts as an attempt and
                                            // cancels the waiting operations.
                                            me->uploadAttempted_ = true;
                                        }
                                        me->sendBatch(batch->batchID(), batch->events());
                                    },
                                    [me](NSError) { me->finishOperation(); });
                        },
                        [me](NSError) { me->finishOperation(); });
            },
            [me](NSError) { me->finishOperation(); });
}

// Encodes, compresses and posts the batch. Until post returns true this method still owns the
// batch, so each failure before that removes the batch, keeps its events and finishes the
// operation. After that, handleResponse has the duty.
void ZDTLGSUploadOperation::sendBatch(std::int64_t batchID,
                                      const std::vector<std::shared_ptr<ZDTCOREvent>>& events) {
    auto me = self(this);
    auto plain = ZDTLGSConstructRequest(events);
    if (!plain) {
        // A body that failed to encode is never sent; the events wait in storage.
        storage_->removeBatchWithID(batchID, false)
            ->observeOnQueue(
                queue_, [me](PRMValue) { me->finishOperation(); },
                [me](NSError) { me->finishOperation(); });
        return;
    }
    auto gzipped = ZDTLGSCompressionHelper::gzippedData(*plain);
    // Compression is used only when it helps: 40 plain bytes that grow to 60 when compressed are
    // sent plain.
    const Data body = gzipped && gzipped->size() < plain->size() ? *gzipped : *plain;
    auto request = constructRequestWithURL(uploadURL_, target_, body);
    if (!request) {
        storage_->removeBatchWithID(batchID, false)
            ->observeOnQueue(
                queue_, [me](PRMValue) { me->finishOperation(); },
                [me](NSError) { me->finishOperation(); });
        return;
    }
    eventsSent_ = events.size();
    ZDTCORLogDebug("CTT: request containing %lu events for batch: %@ for target: %ld created: %@",
                   {static_cast<unsigned long>(events.size()), static_cast<long long>(batchID),
                    static_cast<long long>(target_), request->URL->absoluteString()});
    // Kept so that handleResponse can build a new request with the same body after a redirect.
    body_ = body;
    if (!post(batchID, *request)) {
        storage_->removeBatchWithID(batchID, false)
            ->observeOnQueue(
                queue_, [me](PRMValue) { me->finishOperation(); },
                [me](NSError) { me->finishOperation(); });
    }
}

// Returns true only when a task was started, and then handleResponse will settle the batch. False
// means nothing was sent and the caller still has to release it.
bool ZDTLGSUploadOperation::post(std::int64_t batchID, const NSURLRequest& request) {
    // Asked here, where every first request and every redirect followed
    // leaves, whatever timer or condition started the operation.
    if (!ZVUConsentGate::allows(ZDTLGSDataSenderForTarget(target_))) {
        ZDTCORLogDebug("LGS: collection is off for target %ld; batch %@ stays stored.",
                       {static_cast<long long>(target_), static_cast<long long>(batchID)});
        return false;
    }
    auto me = self(this);
    auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
    // No wait on the upload path is unbounded.
    configuration->setTimeoutIntervalForRequest(ZDTLGSUploader::kRequestTimeoutSeconds);
    configuration->setTimeoutIntervalForResource(ZDTLGSUploader::kResourceTimeoutSeconds);
    auto session = ZVURequestPolicy::session(ZVURequestClient::EventTransport, configuration,
                                             std::make_shared<RedirectDelegate>(), nullptr);
    auto task = session->dataTaskWithRequest(
        request,
        [me, batchID, session](std::optional<Data> data, std::shared_ptr<NSURLResponse> response,
                               std::optional<NSError> error) {
            // Lets the finished session drop its delegate and resources. The session is captured
            // by this handler so that it lives until the reply arrives.
            session->finishTasksAndInvalidate();
            // Moves from the session's callback to the upload queue, where the other steps of the
            // operation run.
            me->queue_->async([me, batchID, data, response, error] {
                me->handleResponse(batchID, data, response, error);
            });
        });
    if (!task) return false;
    task->resume();
    return true;
}

void ZDTLGSUploadOperation::handleResponse(std::int64_t batchID, std::optional<Data> body,
                                           std::shared_ptr<NSURLResponse> response,
                                           std::optional<NSError> error) {
    auto me = self(this);
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
    // Stays false after a transport error or a reply that is not HTTP, so the events are kept. In
    // that case neither the recorded status nor the next upload time changes.
    bool deleteEvents = false;
    if (http && !error) {
        const long status = http->statusCode();
        if ((status == 301 || status == 302) && redirects_ < kMaxRedirects) {
            const auto location = http->valueForHTTPHeaderField("Location");
            // A relative Location is resolved against the upload address, so "/next" stays on the
            // same host.
            auto url = location ? NSURL::URLWithString(*location, uploadURL_) : std::nullopt;
            if (url && !ZVURequestPolicy::sameOrigin(*url, uploadURL_)) {
                ZDTCORLogDebug("LGS: a redirect to another host is not followed: %@",
                               {url->absoluteString()});
                url.reset();
            }
            const auto request = url ? constructRequestWithURL(*url, target_, body_) : std::nullopt;
            // Counted even when no request could be built. If nothing is posted, the code goes on
            // and treats the redirect as the final reply, which keeps the events.
            ++redirects_;
            if (request && post(batchID, *request)) return;
        }
        status_ = status;
        // Set for every final HTTP reply, successes included, and before the batch is settled, so
        // the next operation for this target already sees the wait.
        uploader_->setNextUploadTime(
            nextUploadTimeForResponse(status, body, http->valueForHTTPHeaderField("Retry-After")),
            target_);
        // Too many requests and server errors are temporary conditions, so the events stay for
        // another try.
        if (status == 429 || (status >= 500 && status <= 599)) {
            deleteEvents = false;
        } else if (status >= 200 && status <= 299) {
            ZDTCORLogDebug("LGS: batch %@ delivered", {static_cast<long long>(batchID)});
            deleteEvents = true;
        } else if (status >= 300 && status <= 399) {
            // A redirect that was not followed delivered nothing.
            deleteEvents = false;
        } else {
            ZDTCORLogDebug(
                "LGS: batch %@ was rejected by the server and will be deleted with all events",
                {static_cast<long long>(batchID)});
            // Statuses outside the ranges above, such as 400 or 404, end here. Keeping the events
            // would let the same rejected batch be sent again and again.
            deleteEvents = true;
        }
    }
    // The batch is removed in every case; the flag decides whether its events go with it or return
    // to storage. The operation finishes even if the removal fails.
    storage_->removeBatchWithID(batchID, deleteEvents)
        ->observeOnQueue(
            queue_, [me](PRMValue) { me->finishOperation(); },
            [me](NSError) { me->finishOperation(); });
}
