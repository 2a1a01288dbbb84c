/*
 * Puts several fake backend services behind one server. Each request goes to answer(), which takes
 * the first service whose route accepts it, lets a script replace or modify that service's
 * response, and records the result. Tests queue scripts and set defaults beforehand, then read the
 * recorded requests or wait for them. mutex_ guards the scripts, the history and the counts, and
 * it is not held while a service does its work.
 */
#include "platform/backend/Backend.h"

#include <nlohmann/json.hpp>

#include "platform/backend/CrashSettingsBackend.h"
#include "platform/backend/DeepLinkBackend.h"
#include "platform/backend/ExperimentsBackend.h"
#include "platform/backend/InstallationsBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/RemoteConfigBackend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/dispatch/Clock.h"

namespace sim {

namespace {

// Statuses without their own case fall into two groups: 502 becomes UNKNOWN, while 418, like
// anything else below 500, becomes FAILED_PRECONDITION.
const char* statusName(int status) {
    switch (status) {
        case 400:
            return "INVALID_ARGUMENT";
        case 401:
            return "UNAUTHENTICATED";
        case 403:
            return "PERMISSION_DENIED";
        case 404:
            return "NOT_FOUND";
        case 409:
            return "ALREADY_EXISTS";
        case 429:
            return "RESOURCE_EXHAUSTED";
        case 500:
            return "INTERNAL";
        case 501:
            return "UNIMPLEMENTED";
        case 503:
            return "UNAVAILABLE";
        case 504:
            return "DEADLINE_EXCEEDED";
        default:
            return status >= 500 ? "UNKNOWN" : "FAILED_PRECONDITION";
    }
}

}  // namespace

ScriptedResponse backendJSON(int status, const std::string& body) {
    return ScriptedResponse::text(status, body, "application/json");
}

// The body nests everything under "error" and repeats the HTTP status as "code", so a 404 carries
// code 404 and status NOT_FOUND.
ScriptedResponse backendJSONError(int status, const std::string& message) {
    nlohmann::json body = {
        {"error", {{"code", status}, {"message", message}, {"status", statusName(status)}}}};
    return backendJSON(status, body.dump());
}

// Only the body is kept, because answer() sets the status and content type of a scripted response
// itself.
std::string BackendService::errorBody(int status, const std::string& message) const {
    return backendJSONError(status, message).body;
}

// The order of services_ is the routing order, since the first match wins. The two raw pointers
// are taken before ownership moves into the vector and stay valid because the objects themselves
// do not move. The handler is set last, so no request is answered from a half-filled list.
Backend::Backend() {
    auto installations = std::make_unique<InstallationsBackend>();
    installations_ = installations.get();
    services_.push_back(std::move(installations));
    auto remoteConfig = std::make_unique<RemoteConfigBackend>(installations_);
    remoteConfig_ = remoteConfig.get();
    services_.push_back(std::move(remoteConfig));
    services_.push_back(std::make_unique<TransportBackend>());
    services_.push_back(std::make_unique<ExperimentsBackend>());
    services_.push_back(std::make_unique<CrashSettingsBackend>());
    services_.push_back(std::make_unique<MeasurementBackend>());
    services_.push_back(std::make_unique<DeepLinkBackend>());
    server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

// The handler captures this, so the server has to stop before the members it uses are destroyed.
Backend::~Backend() {
    server_.stop();
}

std::string Backend::url() const {
    return server_.url();
}

int Backend::port() const {
    return server_.port();
}

void Backend::stop() {
    server_.stop();
}

RemoteConfigBackend& Backend::remoteConfig() {
    return *remoteConfig_;
}

InstallationsBackend& Backend::installations() {
    return *installations_;
}

BackendService* Backend::service(const std::string& name) {
    for (auto& s : services_) {
        if (s->name() == name) return s.get();
    }
    return nullptr;
}

std::vector<std::string> Backend::serviceNames() const {
    std::vector<std::string> names;
    for (const auto& s : services_) names.push_back(s->name());
    return names;
}

std::size_t Backend::undecodableUploads() const {
    std::size_t count = 0;
    for (const auto& s : services_) count += s->undecodableUploads();
    return count;
}

bool Backend::knows(const std::string& service, const std::string& endpoint) {
    BackendService* s = this->service(service);
    if (!s) return false;
    // Kept in a local so that begin and end come from the same container even if endpoints()
    // returns by value.
    auto known = s->endpoints();
    return std::find(known.begin(), known.end(), endpoint) != known.end();
}

// Queued scripts are used once each, in order. An unknown service or endpoint returns false and
// stores nothing, so a misspelt name can be noticed.
bool Backend::enqueue(const std::string& service, const std::string& endpoint,
                      BackendScript script) {
    if (!knows(service, endpoint)) return false;
    std::lock_guard lock(mutex_);
    scripts_[{service, endpoint}].queue.push_back(std::move(script));
    return true;
}

// The default applies whenever the queue is empty. It is copied on use and so lasts until it is
// replaced or the scripts are cleared.
bool Backend::setDefault(const std::string& service, const std::string& endpoint,
                         BackendScript script) {
    if (!knows(service, endpoint)) return false;
    std::lock_guard lock(mutex_);
    scripts_[{service, endpoint}].fallback = std::move(script);
    return true;
}

void Backend::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

// An empty name selects everything. Requests that no service accepted are stored with an empty
// service name, so they show up in that listing but under no service.
std::vector<BackendRequest> Backend::requests(const std::string& service) const {
    std::lock_guard lock(mutex_);
    std::vector<BackendRequest> out;
    for (const auto& r : requests_) {
        if (service.empty() || r.service == service) out.push_back(r);
    }
    return out;
}

std::vector<BackendRequest> Backend::requests(const std::string& service,
                                              const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<BackendRequest> out;
    for (const auto& r : requests_) {
        if (r.service == service && r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}

// Uses running totals, not the stored records. With a history limit of 10 and 25 requests to a
// service, this still gives 25.
std::size_t Backend::requestCount(const std::string& service) const {
    std::lock_guard lock(mutex_);
    if (service.empty()) return requests_.total();
    auto it = requestTotals_.find(service);
    return it == requestTotals_.end() ? 0 : it->second;
}

void Backend::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    requestTotals_.clear();
}

// The server, this class and each service keep separate histories, so the limit goes to all of
// them. The lock covers only requests_ and is released before the services are called.
void Backend::setHistoryLimit(std::size_t limit) {
    server_.setHistoryLimit(limit);
    {
        std::lock_guard lock(mutex_);
        requests_.setLimit(limit);
    }
    for (auto& s : services_) s->setHistoryLimit(limit);
}

// The count is cumulative since the last clear, so requests that have already arrived satisfy it
// at once. To wait for one more, pass the current count plus one. Returns false if the guard time
// runs out first.
bool Backend::waitForRequests(std::size_t count, const std::string& service,
                              std::chrono::milliseconds guard) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, guard, [&] {
        if (service.empty()) return requests_.total() >= count;
        auto it = requestTotals_.find(service);
        return it != requestTotals_.end() && it->second >= count;
    });
}

// Clears scripts, records and totals together under the lock, then lets each service drop its own
// state outside it. The server is not touched.
void Backend::reset() {
    {
        std::lock_guard lock(mutex_);
        scripts_.clear();
        requests_.clear();
        requestTotals_.clear();
    }
    for (auto& s : services_) s->reset();
}

std::optional<ScriptedResponse> Backend::answer(const RecordedRequest& request) {
    BackendRequest record;
    record.request = request;
    record.wallTime = wallClockSeconds();
    BackendService* target = nullptr;
    for (auto& s : services_) {
        if (auto endpoint = s->route(request)) {
            target = s.get();
            record.service = s->name();
            record.endpoint = *endpoint;
            break;
        }
    }
    ScriptedResponse response;
    if (!target) {
        response = backendJSONError(404, "Method not found.");
    } else {
        // The script is taken out under the lock, which is then released, so a slow handle() does
        // not block tests that enqueue scripts or read records.
        std::optional<BackendScript> script;
        {
            std::lock_guard lock(mutex_);
            auto it = scripts_.find({record.service, record.endpoint});
            if (it != scripts_.end()) {
                if (!it->second.queue.empty()) {
                    script = std::move(it->second.queue.front());
                    it->second.queue.pop_front();
                } else {
                    // May be empty when no default was set; the service then answers as usual.
                    script = it->second.fallback;
                }
            }
        }
        // A full script skips handle(), so the service never processes the request. With
        // passThrough the service answers normally, and only the headers and delivery settings
        // below are applied on top.
        if (script && !script->passThrough) {
            response.status = script->status;
            response.headers.emplace("Content-Type", "application/json");
            // Without a scripted body, the service's own error format is used, whatever the
            // scripted status is.
            response.body = script->body ? *script->body
                                         : target->errorBody(script->status, "Scripted answer.");
            record.scripted = true;
        } else {
            response = target->handle(record.endpoint, request);
        }
        if (script) {
            for (const auto& [name, value] : script->headers) {
                // Erased first because emplace alone does not replace an existing entry, such as
                // the Content-Type set above.
                response.headers.erase(name);
                response.headers.emplace(name, value);
            }
            response.delay = script->delay;
            response.trickle = script->trickle;
            response.endless = script->endless;
            // Points the client back at the same request: path "/a" with query "x=1" gives
            // "/a?x=1". Only the header is set, so the script must also supply a redirect status.
            if (script->redirectToSelf) {
                response.headers.erase("Location");
                response.headers.emplace(
                    "Location", request.path + (request.query.empty() ? "" : "?" + request.query));
            }
        }
    }
    // Recorded before the response is returned, so a client that has its answer can already find
    // the request in the history.
    record.status = response.status;
    {
        std::lock_guard lock(mutex_);
        // Must come before the next line, which moves the record and its service name away.
        ++requestTotals_[record.service];
        requests_.add(std::move(record));
    }
    // Wakes waitForRequests, which checks its count again. The lock is already released, so a
    // woken thread can take it straight away.
    cv_.notify_all();
    return response;
}

}  // namespace sim
