/*
 * Builds URL sessions whose time-outs, body sizes and redirects are held within fixed bounds.
 * session() copies the caller's configuration, tightens it, counts the session and wraps the
 * caller's delegate in a PolicyDelegate. That delegate decides on each redirect before the inner
 * delegate hears of it, using sameOrigin() and a per-task count kept under a mutex. The limits and
 * session counters are process-wide atomics, so sessions can be made from several threads.
 */
#include "services/util/ZVURequestPolicy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

namespace {

// Indexed by the numeric value of ZVURequestClient, so kZVURequestClients must list as many
// clients as the enumeration has. Static storage starts the counts at zero.
std::atomic<std::size_t> gSessionCounts[kZVURequestClients.size()];
std::atomic<double> gRequestLimit{ZVURequestPolicy::kRequestTimeoutSeconds};
std::atomic<double> gResourceLimit{ZVURequestPolicy::kResourceTimeoutSeconds};

std::string lowercased(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int effectivePort(const NSURL& url) {
    const auto scheme = lowercased(url.scheme());
    // A port in the URL wins; otherwise https gives 443 and http 80. Other schemes give -1, so two
    // of their URLs without a port still compare equal.
    return url.port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
}

double bounded(double configured, double limit) {
    // With a limit of 60, a configured 30 stays 30, while 90, 0 and negative values become 60.
    return configured > 0 && configured < limit ? configured : limit;
}

// Stands in front of the client's delegate: the redirect rule first, then
// the client's own answer; every other call is passed on unchanged.
class PolicyDelegate : public NSURLSessionDelegate {
  public:
    explicit PolicyDelegate(std::shared_ptr<NSURLSessionDelegate> inner)
        : inner_(std::move(inner)) {}

    void URLSession(const Session& session, const std::optional<NSError>& error) override {
        if (inner_) inner_->URLSession(session, error);
    }
    void URLSession(const Session& session, const Task& task,
                    const NSURLAuthenticationChallenge& challenge,
                    ChallengeCompletion completion) override {
        if (inner_) {
            inner_->URLSession(session, task, challenge, std::move(completion));
        } else {
            // Without an inner delegate the base class answers the challenge, so the completion is
            // not dropped.
            NSURLSessionDelegate::URLSession(session, task, challenge, std::move(completion));
        }
    }
    void URLSession(const Session& session, const Task& task,
                    const std::shared_ptr<NSHTTPURLResponse>& response,
                    const NSURLRequest& newRequest, RedirectCompletion completion) override {
        if (!completion) return;
        if (!allowRedirect(task, newRequest)) {
            // No request means the redirect is not followed; the inner delegate is not asked and
            // cannot overrule this.
            completion(std::nullopt);
            return;
        }
        if (inner_) {
            inner_->URLSession(session, task, response, newRequest, std::move(completion));
        } else {
            completion(newRequest);
        }
    }
    void URLSession(const Session& session, const std::shared_ptr<NSURLSessionDataTask>& task,
                    const std::shared_ptr<NSURLResponse>& response) override {
        if (inner_) inner_->URLSession(session, task, response);
    }
    void URLSession(const Session& session, const std::shared_ptr<NSURLSessionDataTask>& task,
                    const Data& data) override {
        if (inner_) inner_->URLSession(session, task, data);
    }
    void URLSession(const Session& session, const std::shared_ptr<NSURLSessionDownloadTask>& task,
                    const NSURL& location) override {
        if (inner_) inner_->URLSession(session, task, location);
    }
    void URLSession(const Session& session, const Task& task,
                    const std::optional<NSError>& error) override {
        // Dropped before the inner delegate hears of the end, so the count is gone by the time the
        // client reacts to the finished task.
        forget(task.get());
        if (inner_) inner_->URLSession(session, task, error);
    }

  private:
    bool allowRedirect(const Task& task, const NSURLRequest& next) {
        if (!task) return false;
        // Compared with the task's first request, not with the previous hop, so a chain of
        // redirects cannot drift to another origin step by step.
        const auto& origin = task->originalRequest().URL;
        if (!origin || !next.URL || !ZVURequestPolicy::sameOrigin(*origin, *next.URL)) {
            return false;
        }
        std::lock_guard lock(mutex_);
        // Tasks whose completion goes to a handler are never reported to
        // the delegate: entries of finished tasks are dropped here.
        for (auto it = followed_.begin(); it != followed_.end();) {
            it = it->second.task.expired() ? followed_.erase(it) : std::next(it);
        }
        // The sweep above must come before this lookup: the key is a bare address, and a new task
        // may get the address of a finished one. With the expired entry gone, the new task starts
        // at count 0.
        auto& entry = followed_[task.get()];
        entry.task = task;
        // With a maximum of 3, the counts 0, 1 and 2 let a redirect through and raise the count;
        // the fourth redirect finds 3 and is refused.
        if (entry.count >= ZVURequestPolicy::kMaxRedirects) return false;
        ++entry.count;
        return true;
    }

    void forget(const NSURLSessionTask* task) {
        std::lock_guard lock(mutex_);
        followed_.erase(task);
    }

    struct Followed {
        // Weak, so the map does not keep finished tasks alive and can tell when one is gone.
        std::weak_ptr<NSURLSessionTask> task;
        int count = 0;
    };
    std::shared_ptr<NSURLSessionDelegate> inner_;
    std::mutex mutex_;
    std::map<const NSURLSessionTask*, Followed> followed_;
};

}  // namespace

const char* ZVURequestClientName(ZVURequestClient client) {
    switch (client) {
        case ZVURequestClient::Installations:
            return "installations";
        case ZVURequestClient::EventTransport:
            return "event transport";
        case ZVURequestClient::CrashSettings:
            return "crash settings";
        case ZVURequestClient::RemoteConfig:
            return "remote config";
        case ZVURequestClient::Fetcher:
            return "fetcher";
    }
    return "unknown";
}

std::shared_ptr<NSURLSession> ZVURequestPolicy::session(
    ZVURequestClient client, std::shared_ptr<NSURLSessionConfiguration> configuration,
    std::shared_ptr<NSURLSessionDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue) {
    // Works on a copy, so the changes below do not reach the caller's own configuration.
    auto config = configuration ? configuration->copy()
                                : NSURLSessionConfiguration::defaultSessionConfiguration();
    config->setTimeoutIntervalForRequest(
        bounded(config->timeoutIntervalForRequest(), gRequestLimit.load()));
    config->setTimeoutIntervalForResource(
        bounded(config->timeoutIntervalForResource(), gResourceLimit.load()));
    const auto limit = answerLimit(client);
    // Unlike the time-outs, the body limits replace whatever the configuration held, even a
    // smaller value.
    config->setMaximumEncodedBodyLength(limit.encoded);
    config->setMaximumBodyLength(limit.decoded);
    const auto index = static_cast<std::size_t>(client);
    if (index < kZVURequestClients.size()) ++gSessionCounts[index];
    // The wrapper is made even when delegate is null, so the redirect rule holds for sessions
    // without a client delegate too.
    return NSURLSession::sessionWithConfiguration(
        config, std::make_shared<PolicyDelegate>(std::move(delegate)), std::move(delegateQueue));
}

ZVUAnswerLimit ZVURequestPolicy::answerLimit(ZVURequestClient client) {
    constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
    switch (client) {
        case ZVURequestClient::Installations:
        case ZVURequestClient::EventTransport:
            return {64 * kKiB, 64 * kKiB};
        case ZVURequestClient::CrashSettings:
            return {1 * kMiB, 1 * kMiB};
        case ZVURequestClient::RemoteConfig:
            return {2 * kMiB, 4 * kMiB};
        case ZVURequestClient::Fetcher:
            return {1 * kMiB, 2 * kMiB};
    }
    // A value outside the enumeration gets the smallest limit, 65,536 bytes both as sent and after
    // inflating.
    return {64 * kKiB, 64 * kKiB};
}

bool ZVURequestPolicy::isAcceptableValue(std::string_view value, std::size_t maxLength) {
    // The bound is inclusive and counts bytes, not characters: with the default, 4096 bytes pass
    // and 4097 do not. An empty value passes.
    if (value.size() > maxLength) return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a byte of 0x80 or more would be negative and count as below 0x20.
        // The cast lets UTF-8 text through.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool ZVURequestPolicy::sameOrigin(const NSURL& a, const NSURL& b) {
    // Scheme and host ignore case. An https URL without a port matches the same host with port
    // 443, but not its http form, whose scheme differs.
    return lowercased(a.scheme()) == lowercased(b.scheme()) &&
           lowercased(a.host()) == lowercased(b.host()) && effectivePort(a) == effectivePort(b);
}

void ZVURequestPolicy::setTimeoutLimitsForTesting(double requestSeconds, double resourceSeconds) {
    // Zero or a negative number brings the constant back. Sessions already made keep the values
    // that were written into their configuration.
    gRequestLimit = requestSeconds > 0 ? requestSeconds : kRequestTimeoutSeconds;
    gResourceLimit = resourceSeconds > 0 ? resourceSeconds : kResourceTimeoutSeconds;
}

std::size_t ZVURequestPolicy::sessionCount(ZVURequestClient client) {
    const auto index = static_cast<std::size_t>(client);
    return index < kZVURequestClients.size() ? gSessionCounts[index].load() : 0;
}
