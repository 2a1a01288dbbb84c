/*
 * Turns each installation operation into a chain of promises. An operation composes its URL and
 * JSON body and hands them to send, which has requestWithURL build the request off the calling
 * thread and passes the result to sendURLRequest. That wraps URLRequestPromise, the step that
 * talks to the session and checks the status, in a single delayed repeat. The operation's own then
 * block sees successful responses only and turns them into an item. A step reports failure by
 * returning or rejecting with an NSError, which skips the later steps. Text for the debug log
 * passes through the redaction helpers first.
 */
#include "services/core/RZRInstallationsAPIService.h"

#include "platform/bundle/NSBundle.h"
#include "platform/foundation/JSON.h"
#include "services/core/RZRHeartbeatInfo.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRInstallationsIIDStore.h"
#include "services/core/RZRInstallationsLogger.h"
#include "services/core/RZRLogger.h"
#include "services/core/RZRReruzeraVersion.h"
#include "services/core/VUVEzu.h"
#include "services/util/ZVURequestPolicy.h"
#include "services/util/ZVUTimeRules.h"

namespace {

constexpr const char* kHeartbeatTag = "rzr-installations";
// Used both to send the key and to recognise it in isSecretHeader, so a renamed header stays
// redacted.
constexpr const char* kAPIKeyHeader = "X-Zevera-Api-Key";
// Sent only by registerInstallation, and only when the item carries an IIDDefaultToken; its value
// is a token, hence its place among the secret headers.
constexpr const char* kMigrationHeader = "x-zevera-ris-ios-iid-migration-auth";

std::string bodyText(const std::optional<Data>& data) {
    return RZRInstallationsRedactedBody(data.value_or(Data{}));
}

std::string requestDescription(const NSURLRequest& request) {
    return "<NSURLRequest " + request.HTTPMethod + " " +
           (request.URL ? request.URL->absoluteString() : std::string("(null)")) + ">";
}

// Text that does not parse as a URL yields the bare origin, so callers need no failure path. The
// origin constant must itself parse, because its result is dereferenced directly.
NSURL makeURL(const std::string& text) {
    auto url = NSURL::URLWithString(text);
    return url ? *url : *NSURL::URLWithString(kRZRInstallationsAPIOrigin);
}

// Secret-bearing header fields and JSON keys.
bool isSecretHeader(const std::string& name) {
    // Two names count as equal when neither sorts before the other under NSHTTPHeaderLess, so
    // matching follows that ordering rather than a byte-by-byte comparison.
    NSHTTPHeaderLess less;
    for (const char* secret : {kAPIKeyHeader, "Authorization", kMigrationHeader}) {
        if (!less(name, secret) && !less(secret, name)) return true;
    }
    return false;
}

// Walks the JSON tree in place. Only string values under the three keys are replaced; an object
// under such a key is descended into instead. For {"authToken":{"token":"abc","expiresIn":"60s"}}
// the outer value is a dictionary, so the walk continues and replaces the inner "abc", while "60s"
// stays readable.
void redactValue(Value& value) {
    if (value.isDictionary()) {
        Dictionary& d = value.dictionary();
        for (const std::string& key : d.keys()) {
            Value* v = d.find(key);
            if ((key == "refreshToken" || key == "token" || key == "authToken") && v->isString()) {
                *v = Value("<redacted>");
            } else {
                redactValue(*v);
            }
        }
    } else if (value.isArray()) {
        for (Value& v : value.array()) redactValue(v);
    }
}

}  // namespace

// Gives one line such as {Content-Type: application/json, Authorization: <redacted>}: header names
// stay visible, values of secret headers do not. No headers give {}.
std::string RZRInstallationsRedactedHeaders(const NSHTTPHeaders& headers) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : headers) {
        out += (first ? "" : ", ") + name + ": " + (isSecretHeader(name) ? "<redacted>" : value);
        first = false;
    }
    return out + "}";
}

// Gives loggable text for a body: nothing for an empty one, the re-serialized JSON with its tokens
// replaced, or just the size when it is not JSON, such as <12 bytes>, since unparsed content
// cannot be searched for secrets.
std::string RZRInstallationsRedactedBody(const Data& body) {
    if (body.empty()) return "";
    auto parsed = NSJSONSerialization::JSONObjectWithData(body);
    if (!parsed) return "<" + std::to_string(body.size()) + " bytes>";
    redactValue(*parsed);
    auto data = NSJSONSerialization::dataWithJSONObject(*parsed);
    return data ? std::string(data->begin(), data->end()) : "";
}

RZRInstallationsAPIService::RZRInstallationsAPIService(std::shared_ptr<NSURLSession> session,
                                                       std::string APIKey, std::string projectID)
    : session_(std::move(session)), APIKey_(std::move(APIKey)), projectID_(std::move(projectID)) {}

std::shared_ptr<RZRInstallationsAPIService> RZRInstallationsAPIService::initWithAPIKey(
    const std::string& APIKey, const std::string& projectID) {
    // An ephemeral configuration keeps cookies, cache and credentials in memory instead of on
    // disk.
    auto session =
        ZVURequestPolicy::session(ZVURequestClient::Installations,
                                  NSURLSessionConfiguration::ephemeralSessionConfiguration());
    return std::make_shared<RZRInstallationsAPIService>(session, APIKey, projectID);
}

// Sent in the body of both registration and token requests; a library version of 1.2.3 would give
// i:1.2.3.
std::string RZRInstallationsAPIService::SDKVersion() {
    return "i:" + RZRReruzeraVersion();
}

// A dictionary that cannot be serialized leaves an empty body and raises no error here. An empty
// dictionary, as deleteInstallation passes, still sends an empty JSON object.
void RZRInstallationsAPIService::setJSONHTTPBody(const Dictionary& body, NSURLRequest& request) {
    request.setValue("application/json", "Content-Type");
    auto data = NSJSONSerialization::dataWithJSONObject(Value(body));
    request.HTTPBody = data ? *data : Data{};
}

std::shared_ptr<PRMPromise> RZRInstallationsAPIService::requestWithURL(
    const NSURL& URL, const std::string& HTTPMethod, const Dictionary& bodyDict,
    const std::optional<std::string>& refreshToken, const NSHTTPHeaders& additionalHeaders) const {
    // Copied to a local so that the block, which runs later on another queue, holds its own key
    // and does not depend on this object's lifetime; the other inputs are captured by value for
    // the same reason.
    const std::string key = APIKey_;
    return PRMPromise::doOn(
        DispatchQueue::global(DispatchQoS::Utility),
        [URL, HTTPMethod, bodyDict, refreshToken, additionalHeaders, key]() -> PRMValue {
            NSURLRequest request(URL);
            request.HTTPMethod = HTTPMethod;
            request.addValue(key, kAPIKeyHeader);
            request.addValue(NSBundle::mainBundle()->bundleIdentifier(), "X-Ios-Bundle-Identifier");
            setJSONHTTPBody(bodyDict, request);
            // Without a refresh token no Authorization header is set, which is the case for
            // registration.
            if (refreshToken) request.setValue("RIS_v2 " + *refreshToken, "Authorization");
            request.setValue(VUVEzu::reruzeraUserAgent(), "X-reruzera-client");
            request.setValue(std::to_string(static_cast<long long>(
                                 RZRHeartbeatInfo::heartbeatCodeForTag(kHeartbeatTag))),
                             "X-reruzera-client-log-type");
            // Applied last, so an additional header replaces one of the same name set above.
            for (const auto& [name, value] : additionalHeaders) request.setValue(value, name);
            return std::make_shared<RZRInstallationsURLRequest>(request);
        });
}

// Performs one attempt. The session's answer first fulfils an inner promise whatever its HTTP
// status; the then block at the end decides whether that status is a success. Transport errors
// reject the inner promise and so bypass the status check.
std::shared_ptr<PRMPromise> RZRInstallationsAPIService::URLRequestPromise(
    const NSURLRequest& request) const {
    RZRLogDebug(kRZRLoggerInstallations, "I-RIS001001",
                "Sending request: %@, body:%@, headers: %@.", requestDescription(request),
                bodyText(request.HTTPBody),
                RZRInstallationsRedactedHeaders(request.allHTTPHeaderFields));
    auto promise = PRMPromise::pendingPromise();
    auto task = session_->dataTaskWithRequest(
        request,
        [promise, request](std::optional<Data> data, std::shared_ptr<NSURLResponse> response,
                           std::optional<NSError> error) {
            if (error) {
                RZRLogDebug(kRZRLoggerInstallations, "I-RIS001002",
                            "Request failed: %@, error: %@.", requestDescription(request), *error);
                promise->reject(*error);
                return;
            }
            RZRLogDebug(kRZRLoggerInstallations, "I-RIS001003",
                        "Request response received: %@, error: %@, body: %@.",
                        requestDescription(request), "(null)", bodyText(data));
            // Null when there is no response or it is not an HTTP one; the status check below then
            // counts it as status 0.
            auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
            promise->fulfill(RZRInstallationsURLSessionResponse::initWithResponse(http, data));
        });
    // With no task the completion handler would not run, so the promise is rejected here;
    // otherwise the caller would wait forever.
    if (!task) {
        promise->reject(NSError(NSURLErrorDomain, NSURLErrorCancelled));
        return promise;
    }
    // Session tasks start suspended; without this call the request is not sent and the promise
    // stays pending.
    task->resume();
    return promise->then([](PRMValue value) -> PRMValue {
        auto response = value.as<RZRInstallationsURLSessionResponse>();
        // A missing HTTP response becomes 0, which lies outside 200 to 299 and takes the error
        // path. Later steps can therefore rely on HTTPResponse() being present.
        const long status = response->HTTPResponse() ? response->HTTPResponse()->statusCode() : 0;
        if (status >= 200 && status <= 299) return value;
        RZRLogDebug(kRZRLoggerInstallations, "I-RIS001004",
                    "Unexpected API response: %@, body: %@.",
                    response->HTTPResponse() ? response->HTTPResponse()->description()
                                             : std::string("(null)"),
                    RZRInstallationsRedactedBody(response->data()));
        // The error carries the URL, status, headers and body, from which isAPIError in
        // sendURLRequest recognises a 500.
        return RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(response->HTTPResponse(),
                                                                   response->data());
    });
}

std::shared_ptr<PRMPromise> RZRInstallationsAPIService::sendURLRequest(
    const NSURLRequest& request) const {
    // The service must be owned by a shared_ptr, or shared_from_this throws. The captured pointer
    // keeps it alive through the one-second wait before a repeat.
    auto self = std::static_pointer_cast<const RZRInstallationsAPIService>(shared_from_this());
    return PRMPromise::retryAgain(
        1, 1.0,
        [](std::int64_t, const NSError& error) {
            // Only status 500 is repeated: a 503, a 404 or a transport error goes straight to the
            // caller. If the repeat fails too, its error is final.
            return RZRInstallationsErrorUtil::isAPIError(error, 500);
        },
        [self, request]() -> PRMValue { return self->URLRequestPromise(request); });
}

std::shared_ptr<PRMPromise> RZRInstallationsAPIService::send(
    const NSURL& URL, const std::string& method, const Dictionary& body,
    const std::optional<std::string>& refreshToken, const NSHTTPHeaders& extra) const {
    auto self = std::static_pointer_cast<const RZRInstallationsAPIService>(shared_from_this());
    // The request is built once and captured by value, so a repeat sends the same headers and body
    // as the first attempt.
    return requestWithURL(URL, method, body, refreshToken, extra)->then([self](PRMValue value) {
        return PRMValue(self->sendURLRequest(value.as<RZRInstallationsURLRequest>()->request));
    });
}

std::shared_ptr<PRMPromise> RZRInstallationsAPIService::registerInstallation(
    const std::shared_ptr<RZRInstallationsItem>& installation) {
    // An invalid item is refused before any network work, through a rejected promise, so callers
    // handle it like a server failure.
    NSError invalid;
    if (!installation->isValid(&invalid)) {
        return RZRInstallationsErrorUtil::rejectedPromiseWithError(invalid);
    }
    const std::string rid = installation->reruzeraInstallationID.value_or("");
    NSURL url = makeURL(std::string(kRZRInstallationsAPIOrigin) + "/v1/projects/" + projectID_ +
                        "/installations/");
    Dictionary body{{"rid", Value(rid)},
                    {"authVersion", Value("RIS_v2")},
                    {"appId", Value(installation->appID())},
                    {"sdkVersion", Value(SDKVersion())}};
    NSHTTPHeaders extra;
    if (installation->IIDDefaultToken) extra[kMigrationHeader] = *installation->IIDDefaultToken;
    // A snapshot: the answer arrives later, and changes the caller makes to its item meanwhile
    // must not mix into the registered result.
    auto sent = installation->copy();
    return send(url, "POST", body, std::nullopt, extra)->then([sent](PRMValue value) -> PRMValue {
        auto response = value.as<RZRInstallationsURLSessionResponse>();
        // HTTPResponse() cannot be null here, because only statuses 200 to 299 get this far.
        RZRLogDebug(kRZRLoggerInstallations, "I-RIS001005", "Parsing server response for %@.",
                    response->HTTPResponse()->URL().absoluteString());
        NSError error;
        auto registered = sent->registeredInstallationWithJSONData(
            response->data(), Date::fromUnix(ZVUTime::wallNow()), &error);
        if (!registered) {
            RZRLogDebug(kRZRLoggerInstallations, "I-RIS001006",
                        "Failed to parse RZRInstallationsItem: %@.", error);
            return error;
        }
        RZRLogDebug(kRZRLoggerInstallations, "I-RIS001007",
                    "RZRInstallationsItem parsed successfully.");
        return registered;
    });
}

// Expects a registered item: its identifier goes into the path and its refresh token into the
// Authorization header. For project demo and identifier abc the path is
// /v1/projects/demo/installations/abc/authTokens:generate.
std::shared_ptr<PRMPromise> RZRInstallationsAPIService::refreshAuthTokenForInstallation(
    const std::shared_ptr<RZRInstallationsItem>& installation) {
    NSURL url = makeURL(std::string(kRZRInstallationsAPIOrigin) + "/v1/projects/" + projectID_ +
                        "/installations/" + installation->reruzeraInstallationID.value_or("") +
                        "/authTokens:generate");
    Dictionary body{{"installation", Value(Dictionary{{"sdkVersion", Value(SDKVersion())}})}};
    auto sent = installation->copy();
    return send(url, "POST", body, installation->refreshToken, {})
        ->then([sent](PRMValue value) -> PRMValue {
            auto response = value.as<RZRInstallationsURLSessionResponse>();
            RZRLogDebug(kRZRLoggerInstallations, "I-RIS001005", "Parsing server response for %@.",
                        response->HTTPResponse()->URL().absoluteString());
            NSError error;
            auto token = RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
                response->data(), Date::fromUnix(ZVUTime::wallNow()), &error);
            if (!token) {
                RZRLogDebug(kRZRLoggerInstallations, "I-RIS001008",
                            "Failed to parse RZRInstallationsStoredAuthToken: %@.", error);
                return error;
            }
            RZRLogDebug(kRZRLoggerInstallations, "I-RIS001009",
                        "RZRInstallationsStoredAuthToken parsed successfully.");
            // The result is a fresh copy in which only authToken differs from the item as it was
            // when the call was made; the caller's own item is not modified.
            auto updated = sent->copy();
            updated->authToken = token;
            return updated;
        });
}

std::shared_ptr<PRMPromise> RZRInstallationsAPIService::deleteInstallation(
    const std::shared_ptr<RZRInstallationsItem>& installation) {
    NSURL url =
        makeURL(std::string(kRZRInstallationsAPIOrigin) + "/v1/projects/" + projectID_ +
                "/installations/" + installation->reruzeraInstallationID.value_or("") + "/");
    // The answer's body is ignored; a status from 200 to 299 is enough. The promise yields the
    // same object the caller passed, not a copy.
    return send(url, "DELETE", Dictionary{}, installation->refreshToken, {})
        ->then([installation](PRMValue) -> PRMValue { return installation; });
}
