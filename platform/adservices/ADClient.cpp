/*
 * Holds attribution requests in one process-wide queue until a test answers them. Callers reach
 * the client through the runtime class, which exists only after installADClient; a request only
 * stores its handler, and answerADAttributionRequest takes the oldest and runs it. One mutex
 * guards the queue on both sides.
 */
#include "platform/adservices/ADClient.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/adservices/ADClientTesting.h"
#include "platform/runtime/Runtime.h"

namespace {

std::mutex& requestsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::deque<ADAttributionHandler>& pendingRequests() {
    static std::deque<ADAttributionHandler> requests;
    return requests;
}

class ADClient : public RuntimeObject {
  public:
    static Class runtimeClass() {
        // A static initialiser runs once, so installing again registers nothing new.
        static Class cls =
            ClassBuilder<ADClient>("ADClient")
                .classMethod("sharedClient", [](RuntimeObject&) -> id { return sharedClient(); })
                .method("requestAttributionDetailsWithBlock:",
                        &ADClient::requestAttributionDetailsWithBlock)
                .registerClass();
        return cls;
    }
    ADClient() : RuntimeObject(runtimeClass()) {}

    static std::shared_ptr<ADClient> sharedClient() {
        static auto client = std::make_shared<ADClient>();
        return client;
    }

    void requestAttributionDetailsWithBlock(ADAttributionHandler handler) {
        std::lock_guard lock(requestsMutex());
        pendingRequests().push_back(std::move(handler));
    }
};

}  // namespace

namespace sim {

void installADClient() {
    ADClient::runtimeClass();
}

std::size_t pendingADAttributionRequests() {
    std::lock_guard lock(requestsMutex());
    return pendingRequests().size();
}

bool answerADAttributionRequest(const std::optional<Dictionary>& details,
                                const std::optional<NSError>& error) {
    // Taken out under the lock but run after it is released: the mutex is not recursive, so a
    // handler that sends another request would otherwise block itself.
    ADAttributionHandler handler;
    {
        std::lock_guard lock(requestsMutex());
        if (pendingRequests().empty()) return false;
        handler = std::move(pendingRequests().front());
        pendingRequests().pop_front();
    }
    // An empty handler is skipped, yet its request counts as answered.
    if (handler) handler(details, error);
    return true;
}

void resetADClient() {
    std::lock_guard lock(requestsMutex());
    pendingRequests().clear();
}

}  // namespace sim
