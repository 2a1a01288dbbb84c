/*
 * Runs data and download requests, repeating them while the response handler asks for it and the
 * limit allows. The public overloads fill in the default limit and a try count of 0, then meet in
 * startTaskWithRetries, which differs between the two kinds only in the function that makes the
 * task. Each completed attempt goes through RZRCTRNetworkResponseHandler, and the outcome either
 * reaches the caller's completion or schedules the next attempt through
 * runAfterRetryValueFromResponse. The session comes from client(), and the pending closures share
 * ownership of the client.
 */
#include "services/crash/RZRCTRTKNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "services/crash/RZRCTRNetworkResponseHandler.h"
#include "services/util/ZVURequestPolicy.h"

namespace {

constexpr double kMinimumRetryBase = 2.0;
// One day, the longest wait a server can impose through Retry-After.
constexpr double kLongestRetryAfterSeconds = 86400.0;

}  // namespace

std::shared_ptr<RZRCTRTKNetworkClient> RZRCTRTKNetworkClient::client(
    std::shared_ptr<DispatchQueue> queue,
    std::shared_ptr<NSURLSessionConfiguration> configuration) {
    std::shared_ptr<RZRCTRTKNetworkClient> client(new RZRCTRTKNetworkClient());
    // A client handed out therefore has a session, which the task and cancel methods dereference
    // without a check.
    if (!client->makeSession(std::move(configuration), std::move(queue))) return nullptr;
    return client;
}

bool RZRCTRTKNetworkClient::makeSession(std::shared_ptr<NSURLSessionConfiguration> configuration,
                                        std::shared_ptr<DispatchQueue> queue) {
    if (!configuration) configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
    // No delegate of the client's own: the client would be kept alive by the
    // session it owns.
    session_ = ZVURequestPolicy::session(ZVURequestClient::CrashSettings, std::move(configuration),
                                         nullptr, std::move(queue));
    return session_ != nullptr;
}

RZRCTRTKNetworkClient::~RZRCTRTKNetworkClient() {
    // Lets running tasks finish. The test covers a client dropped by client() because makeSession
    // failed.
    if (session_) session_->finishTasksAndInvalidate();
}

std::shared_ptr<RZRCTRTKNetworkClient> RZRCTRTKNetworkClient::self() {
    // Needs the client to be owned by a shared_ptr, as client() arranges, so it can't be used from
    // the constructor or destructor.
    return std::static_pointer_cast<RZRCTRTKNetworkClient>(shared_from_this());
}

NSError RZRCTRTKNetworkClient::retryLimitError(const NSURLRequest& request,
                                               std::uint64_t retryLimit) {
    Dictionary info{{"retryLimit", Value(static_cast<unsigned long long>(retryLimit))}};
    if (request.URL)
        info.set(NSURLErrorFailingURLStringErrorKey, Value(request.URL->absoluteString()));
    return RZRCTRNetworkResponseHandler::errorForCode(RZRCTRNetworkErrorRetryLimitReached,
                                                      std::move(info));
}

void RZRCTRTKNetworkClient::startDataTaskWithRequest(const NSURLRequest& request,
                                                     DataCompletion completionHandler) {
    startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void RZRCTRTKNetworkClient::startDataTaskWithRequest(const NSURLRequest& request,
                                                     std::uint64_t retryLimit,
                                                     DataCompletion completionHandler) {
    startDataTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

// One attempt and, while the response handler asks for it and the limit
// allows, the next one after the server's or the backoff's delay.
// `makeTask` makes the session's data or download task for a completion.
template <class Completion, class MakeTask>
void RZRCTRTKNetworkClient::startTaskWithRetries(const NSURLRequest& request,
                                                 std::uint64_t retryLimit, std::uint64_t tries,
                                                 Completion completionHandler, MakeTask makeTask) {
    // Captured by the closures below, this keeps the client alive until the last attempt is over.
    // Otherwise a caller letting go of it would invalidate the session while a retry was still
    // waiting.
    auto client = self();
    auto task = makeTask(
        *session_, request,
        [client, request, retryLimit, tries, completionHandler, makeTask](
            auto result, std::shared_ptr<NSURLResponse> response,
            std::optional<NSError> taskError) {
            // The callback captures by reference, result included, so it relies on being called
            // before handleCompletedResponse returns.
            RZRCTRNetworkResponseHandler::handleCompletedResponse(
                response, request, taskError, [&](bool retry, std::optional<NSError> error) {
                    if (!retry) {
                        // The result is moved out only on this final path; a retry drops it.
                        completionHandler(std::move(result), response, std::move(error));
                    } else if (tries >= retryLimit) {
                        // tries starts at 0 and counts retries, not requests: a limit of 2 allows
                        // attempts with tries 0, 1 and 2, three requests in all, before this
                        // error.
                        completionHandler(std::nullopt, nullptr,
                                          retryLimitError(request, retryLimit));
                    } else {
                        // Captures by copy, since the block runs after this completion has
                        // returned. The delay is worked out from the present tries, so the first
                        // retry passes 0.
                        client->runAfterRetryValueFromResponse(response, tries, [=] {
                            client->startTaskWithRetries(request, retryLimit, tries + 1,
                                                         completionHandler, makeTask);
                        });
                    }
                });
        });
    if (!task) {
        // The closure took a copy of completionHandler, so it can still be called here. This
        // happens on the caller's thread, before the start method returns, and without a retry.
        completionHandler(
            std::nullopt, nullptr,
            RZRCTRNetworkResponseHandler::errorForCode(RZRCTRNetworkErrorTaskNotCreated, {}));
        return;
    }
    // Session tasks are created suspended; nothing is sent until this call.
    task->resume();
}

void RZRCTRTKNetworkClient::startDataTaskWithRequest(const NSURLRequest& request,
                                                     std::uint64_t retryLimit, std::uint64_t tries,
                                                     DataCompletion completionHandler) {
    startTaskWithRetries(
        request, retryLimit, tries, std::move(completionHandler),
        [](NSURLSession& session, const NSURLRequest& attempt, DataCompletion done) {
            return session.dataTaskWithRequest(attempt, std::move(done));
        });
}

void RZRCTRTKNetworkClient::startDownloadTaskWithRequest(const NSURLRequest& request,
                                                         DownloadCompletion completionHandler) {
    startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void RZRCTRTKNetworkClient::startDownloadTaskWithRequest(const NSURLRequest& request,
                                                         std::uint64_t retryLimit,
                                                         DownloadCompletion completionHandler) {
    startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

void RZRCTRTKNetworkClient::startDownloadTaskWithRequest(const NSURLRequest& request,
                                                         std::uint64_t retryLimit,
                                                         std::uint64_t tries,
                                                         DownloadCompletion completionHandler) {
    // Each retry makes a new task from the same request, so a download starts again from the
    // beginning.
    startTaskWithRetries(
        request, retryLimit, tries, std::move(completionHandler),
        [](NSURLSession& session, const NSURLRequest& attempt, DownloadCompletion done) {
            return session.downloadTaskWithRequest(attempt, std::move(done));
        });
}

double RZRCTRTKNetworkClient::randomDoubleWithMin(double min, double max) {
    // drand48 gives values from 0 up to but not including 1, so the result starts at min and stays
    // within max.
    return min + (max - min) * drand48();
}

double RZRCTRTKNetworkClient::generateRandomJitter() {
    // Spreads delays by about a tenth either way, so that clients which failed together don't all
    // retry at the same moment.
    return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double RZRCTRTKNetworkClient::computeDelayForResponse(
    const std::shared_ptr<NSURLResponse>& response, std::uint64_t retryCount) {
    // Null for a missing or non-HTTP response, which then takes the backoff below.
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
    if (http && http->valueForHTTPHeaderField("Retry-After")) {
        // The server said how long to wait: that, within bounds, however
        // often it has said so.
        return std::min(RZRCTRNetworkResponseHandler::retryValueForResponse(response),
                        kLongestRetryAfterSeconds);
    }
    // Counts 0 and 1 both give 2 seconds, then 2 gives 4 and 3 gives 8, until the cap applies.
    const double exponent = static_cast<double>(std::max<std::uint64_t>(retryCount, 1));
    // pow of finite numbers may be infinite; the cap keeps the delay finite.
    const double delay = std::min(std::pow(kMinimumRetryBase, exponent), kMaximumRetryDelaySeconds);
    // The jitter comes after the cap, so the longest delay can exceed kMaximumRetryDelaySeconds by
    // about a tenth. At a count of 1 the result lies between roughly 1.8 and 2.2 seconds.
    return generateRandomJitter() * delay;
}

void RZRCTRTKNetworkClient::runAfterRetryValueFromResponse(
    const std::shared_ptr<NSURLResponse>& response, std::uint64_t attempts,
    const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block) {
    // Returns at once; the block runs later on the given queue, and no thread is held while
    // waiting.
    queue->asyncAfter(sim::seconds(computeDelayForResponse(response, attempts)), std::move(block));
}

void RZRCTRTKNetworkClient::runAfterRetryValueFromResponse(
    const std::shared_ptr<NSURLResponse>& response, std::uint64_t attempts,
    std::function<void()> block) {
    // Retries started by startTaskWithRetries come this way, so their next task is created on the
    // global queue, not on the queue given to client().
    runAfterRetryValueFromResponse(response, attempts, DispatchQueue::global(), std::move(block));
}

void RZRCTRTKNetworkClient::invalidateAndCancel() {
    // Cancels running tasks, where the destructor lets them finish. A retry already waiting on its
    // queue is not withdrawn by this call.
    session_->invalidateAndCancel();
}
