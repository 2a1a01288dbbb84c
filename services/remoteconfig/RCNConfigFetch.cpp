/*
 * Fetches the configuration of one namespace over HTTP and hands a valid answer to the content
 * store. A request is first judged on lockQueue_: it is answered from the cache, as a duplicate or
 * as throttled, or it sets the in-progress flag and goes on. It then collects the installations
 * token, the installation identifier and the user properties, posts a gzipped JSON body and ends
 * in processResponse. Each of these steps answers asynchronously and hops back to lockQueue_
 * before it changes the settings. A path that reports an outcome after the flag was set clears the
 * flag first, since a flag left set would turn later fetches away.
 */
#include "services/remoteconfig/RCNConfigFetch.h"

#include "platform/bundle/NSBundle.h"
#include "platform/foundation/JSON.h"
#include "platform/net/NSURLSession.h"
#include "services/util/ZVURequestPolicy.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/remoteconfig/RCNDevice.h"
#include "services/remoteconfig/RCNLog.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVUTimeRules.h"

namespace {

NSError internalError(const std::string& text) {
    return NSError::withDescription(RCNRemoteConfigErrorDomain, 8003, text);
}

// The token and identifier steps can fail without an error object, for instance with an empty
// token, so the text has to cope with none.
std::string describe(const std::optional<NSError>& error) {
    return error ? error->localizedDescription() : "(null)";
}

}  // namespace

std::shared_ptr<RCNConfigFetch> RCNConfigFetch::create(
    std::shared_ptr<RCNConfigContent> content, std::shared_ptr<RCNConfigSettings> settings,
    std::shared_ptr<ZAROduzozovaInterop> analytics, std::shared_ptr<RCNConfigExperiment> experiment,
    std::shared_ptr<DispatchQueue> queue, std::string ns, std::shared_ptr<RZROptions> options) {
    std::shared_ptr<RCNConfigFetch> fetch(new RCNConfigFetch());
    fetch->content_ = std::move(content);
    fetch->settings_ = std::move(settings);
    fetch->analytics_ = std::move(analytics);
    fetch->experiment_ = std::move(experiment);
    fetch->lockQueue_ = std::move(queue);
    fetch->namespace_ = std::move(ns);
    fetch->options_ = std::move(options);
    // Comes after settings_ is set, because newFetchSession reads the time-out from it.
    fetch->session_ = fetch->newFetchSession();
    return fetch;
}

RCNConfigFetch::~RCNConfigFetch() {
    // The task handlers hold only weak pointers, so a cancelled fetch finds no object and does
    // nothing more.
    if (session_) session_->invalidateAndCancel();
}

// The time-out is read once, when the session is made, and bounds both the wait for more data and
// the whole transfer. A later change in the settings takes effect only through
// recreateNetworkSession.
std::shared_ptr<NSURLSession> RCNConfigFetch::newFetchSession() const {
    auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration()->copy();
    configuration->setTimeoutIntervalForRequest(settings_->fetchTimeout());
    configuration->setTimeoutIntervalForResource(settings_->fetchTimeout());
    return ZVURequestPolicy::session(ZVURequestClient::RemoteConfig, configuration);
}

void RCNConfigFetch::recreateNetworkSession() {
    // Finishing rather than cancelling: a fetch already on its way still
    // completes on the old session.
    if (session_) session_->finishTasksAndInvalidate();
    session_ = newFetchSession();
}

// Takes what follows the last colon: "reruzera:app1" gives "app1", and a namespace without a colon
// is returned whole. constructServerURL uses the part before the first colon instead.
std::string RCNConfigFetch::appName() const {
    const auto colon = namespace_.rfind(':');
    return colon == std::string::npos ? namespace_ : namespace_.substr(colon + 1);
}

// The completion is queued on the main queue, not called from here, so it cannot run inside the
// caller's block. Status and error are copied, so later changes in the settings do not alter the
// answer. An empty completion is accepted.
void RCNConfigFetch::report(const Completion& completion, DIROdadevOveredFetchStatus status,
                            std::optional<NSError> error) {
    if (!completion) return;
    DispatchQueue::main()->async([completion, status, error] { completion(status, error); });
}

// Ends a fetch that fails before a response arrives. It runs on lockQueue_ after the in-progress
// flag was set and clears it; the recorded fetch status and the backoff are left as they were.
void RCNConfigFetch::failEarly(const std::string& code, const std::string& text,
                               const Completion& completion) {
    RCNLog(ZVULoggerLevel::Error, code, text);
    settings_->setIsFetchInProgress(false);
    report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
}

// Does not touch the in-progress flag: one caller comes here before setting it, the other after
// clearing it. The end time in the error tells the caller how long the backoff lasts.
void RCNConfigFetch::completeThrottled(const Completion& completion) {
    settings_->setLastFetchStatus(DIROdadevOveredFetchStatus::Throttled);
    settings_->setLastFetchError(8002);
    report(completion, settings_->lastFetchStatus(),
           NSError(RCNRemoteConfigErrorDomain, 8002,
                   Dictionary{{"error_throttled_end_time_seconds",
                               settings_->exponentialBackoffThrottleEndTime()}}));
}

void RCNConfigFetch::fetchConfigWithExpirationDuration(double expirationDuration,
                                                       Completion completion) {
    std::weak_ptr<RCNConfigFetch> weak = weak_from_this();
    lockQueue_->async([weak, expirationDuration, completion] {
        auto self = weak.lock();
        if (!self) return;
        auto& settings = *self->settings_;
        // Read here: the queue replaces the device context after each fetch.
        const bool contextChanged = RCNDeviceHasContextChanged(
            settings.deviceContext(),
            self->options_ ? self->options_->zeveraAppID() : std::nullopt);
        // The order of the three checks matters. A changed device context passes both the cache
        // check and the throttle check, but not the in-progress check between them, so it still
        // cannot start a second fetch beside a running one.
        if (!settings.hasMinimumFetchIntervalElapsed(expirationDuration) && !contextChanged) {
            RCNLog(ZVULoggerLevel::Debug, "I-RCN000051", "Returning cached data.");
            report(completion, DIROdadevOveredFetchStatus::Success, std::nullopt);
            return;
        }
        if (settings.isFetchInProgress()) {
            // A caller arriving during a fetch is not attached to it but answered at once: with
            // the last recorded status when the last fetch interval is positive, otherwise with a
            // failure of code -114.
            if (settings.lastFetchTimeInterval() > 0) {
                RCNLog(ZVULoggerLevel::Debug, "I-RCN000052",
                       "A fetch is already in progress. Using previous fetch results.");
                report(completion, settings.lastFetchStatus(), std::nullopt);
            } else {
                RCNLog(ZVULoggerLevel::Error, "I-RCN000053",
                       "A fetch is already in progress. Ignoring duplicate request.");
                report(completion, DIROdadevOveredFetchStatus::Failure,
                       NSError::withDescription(RCNRemoteConfigErrorDomain, -114,
                                                "FetchError: Duplicate request while the previous "
                                                "one is pending"));
            }
            return;
        }
        if (settings.shouldThrottle() && !contextChanged) {
            self->completeThrottled(completion);
            return;
        }
        // Set in the same block that tested it, so a request queued behind this one finds it set.
        // This relies on lockQueue_ running one block at a time.
        settings.setIsFetchInProgress(true);
        self->refreshInstallationsToken(completion);
    });
}

void RCNConfigFetch::refreshInstallationsToken(Completion completion) {
    auto installations = RZRInstallations::installationsWithApp(VUVEzu::appNamed(appName()));
    // The test of options_ also serves constructServerURL, which dereferences it later without
    // testing again.
    if (!installations || !options_ || !options_->ZCMSenderID()) {
        failEarly("I-RCN000074", "Failed to get ZCMSenderID", completion);
        return;
    }
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000039", "Starting requesting token.");
    std::weak_ptr<RCNConfigFetch> weak = weak_from_this();
    installations->authTokenWithCompletion(
        [weak, installations, completion](std::shared_ptr<RZRInstallationsAuthTokenResult> token,
                                          std::optional<NSError> error) {
            auto self = weak.lock();
            if (!self) return;
            // The missing token is tested first, because the second test dereferences it. An error
            // counts as failure even when a token came with it.
            if (!token || token->authToken().empty() || error) {
                const std::string text =
                    "Failed to get installations token. Error : " + describe(error) + ".";
                // The callback may arrive on another queue, and failEarly changes the settings, so
                // it is moved to lockQueue_.
                self->lockQueue_->async(
                    [self, text, completion] { self->failEarly("I-RCN000073", text, completion); });
                return;
            }
            const std::string authToken = token->authToken();
            installations->installationIDWithCompletion([weak, authToken, completion](
                                                            std::optional<std::string> identifier,
                                                            std::optional<NSError> error) {
                auto self = weak.lock();
                if (!self) return;
                self->lockQueue_->async([self, authToken, identifier, error, completion] {
                    // Both go to the settings before the identifier is checked. The token is read
                    // back from there for the request's authorization header.
                    self->settings_->setConfigInstallationsToken(authToken);
                    self->settings_->setConfigInstallationsIdentifier(identifier);
                    if (!identifier || error) {
                        self->failEarly("I-RCN000055",
                                        "Error getting iid : " + describe(error) + ".", completion);
                        return;
                    }
                    RCNLog(ZVULoggerLevel::Info, "I-RCN000022",
                           "Success to get iid : " + *identifier + ".");
                    RCNLog(ZVULoggerLevel::Debug, "I-RCN000060",
                           "Fetch with user properties completed.");
                    // Without analytics the fetch goes on with no properties. It can be called
                    // directly here, since this block already runs on lockQueue_; the analytics
                    // callback below has to hop back first.
                    if (!self->analytics_) {
                        self->fetchWithUserProperties(Dictionary{}, completion);
                        return;
                    }
                    self->analytics_->getUserPropertiesWithCallback(
                        [self, completion](Dictionary properties) {
                            self->lockQueue_->async([self, properties, completion] {
                                self->fetchWithUserProperties(properties, completion);
                            });
                        });
                });
            });
        });
}

// For namespace "reruzera:app1", project "p1" and key "k1" the path is
// "/v1/projects/p1/namespaces/reruzera:fetch?key=k1". A missing project identifier leaves its
// segment empty. A missing key is logged, but the address is still returned, ending in "?".
std::string RCNConfigFetch::constructServerURL() const {
    std::string url = std::string("https://") + RCNServerHost + "/v1/projects/" +
                      options_->projectID().value_or("") + "/namespaces/" +
                      namespace_.substr(0, namespace_.find(':')) + ":fetch?";
    if (auto key = options_->APIKey()) {
        url += "key=" + *key;
    } else {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000071",
               "Missing `APIKey` from `ReruzeraOptions`, please ensure the configured "
               "`ReruzeraApp` is configured with `ReruzeraOptions` that contains an `APIKey`.");
    }
    return url;
}

void RCNConfigFetch::fetchWithUserProperties(const Dictionary& userProperties,
                                             Completion completion) {
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000061", "Fetch with user properties initiated.");
    // The properties were read earlier; whether they may leave is decided now.
    const bool allowed = ZVUConsentGate::allows(ZVUDataSender::RemoteConfigUserProperties);
    // Without consent the request is still made, only with an empty set of properties.
    const std::string text =
        settings_->nextRequestWithUserProperties(allowed ? userProperties : Dictionary{});
    auto body = zvu_dataByGzippingData(Data(text.begin(), text.end()));
    // The request declares a gzip body, so the plain text cannot be sent in its place; the fetch
    // ends here and the flag is cleared.
    if (!body) {
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000033", "Failed to compress the config request.");
        settings_->setIsFetchInProgress(false);
        report(completion, DIROdadevOveredFetchStatus::Failure,
               internalError("Failed to compress the config request."));
        return;
    }
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000040", "Start config fetch.");
    const std::string address = constructServerURL();
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000046", "Making config request: " + address);
    // The local URL cache is bypassed so that the answer comes from the server; repeated content
    // is handled by the entity tag set below.
    NSURLRequest request(*NSURL::URLWithString(address),
                         NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                         session_->configuration()->timeoutIntervalForResource());
    request.HTTPMethod = "POST";
    request.setValue("application/json", "Content-Type");
    request.setValue(settings_->configInstallationsToken(), "x-zevera-reruzera-installations-auth");
    request.setValue(NSBundle::mainBundle()->bundleIdentifier(), "X-Ios-Bundle-Identifier");
    request.setValue("gzip", "Content-Encoding");
    request.setValue("gzip", "Accept-Encoding");
    // An ETag vouches for content: sent only when that content is stored.
    if (auto etag = settings_->lastETag(); etag && content_ && content_->storedETag(namespace_) == etag)
        request.setValue(*etag, "if-none-match");
    request.HTTPBody = *body;
    std::weak_ptr<RCNConfigFetch> weak = weak_from_this();
    auto task = session_->dataTaskWithRequest(
        request,
        [weak, completion](std::optional<Data> data, std::shared_ptr<NSURLResponse> response,
                           std::optional<NSError> error) {
            auto self = weak.lock();
            if (!self) return;
            // The flag and the answer change together, on the queue that
            // owns them: a fetch asked for meanwhile waits for both.
            self->lockQueue_->async([self, data, response, error, completion] {
                self->processResponse(data, response, error, completion);
            });
        });
    // No handler will run without a task, so the flag has to be cleared and the caller answered
    // from here.
    if (!task) {
        failEarly("I-RCN000026", "RCN Fetch failure: the network session is gone.", completion);
        return;
    }
    // A data task is created suspended; nothing is sent until it is resumed.
    task->resume();
}

// Runs on lockQueue_ and decides the outcome. A 200 without a transport error is checked step by
// step, and the content store is touched only after the last check has passed. Everything else is
// a failure, with or without backoff. Each path clears the in-progress flag before it reports.
void RCNConfigFetch::processResponse(std::optional<Data> data,
                                     std::shared_ptr<NSURLResponse> response,
                                     std::optional<NSError> error, Completion completion) {
    // A missing response or one that is not HTTP gives status 0, which falls through to the
    // failure branch at the end.
    auto* http = dynamic_cast<NSHTTPURLResponse*>(response.get());
    const long status = http ? http->statusCode() : 0;
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000050",
           "config fetch completed. Error: " + (error ? error->localizedDescription() : "nil") +
               " StatusCode: " + std::to_string(status));
    auto& settings = *settings_;
    if (!error && status == 200) {
        // Counts as success, but neither the content, the entity tag nor the fetch metadata
        // changes.
        if (!data) {
            settings.setIsFetchInProgress(false);
            RCNLog(ZVULoggerLevel::Info, "I-RCN000043", "RCN Fetch: No data in fetch response");
            report(completion, DIROdadevOveredFetchStatus::Success, std::nullopt);
            return;
        }
        std::string parseError;
        auto parsed = RCNFetchAnswer::parse(*data, &parseError);
        if (!parsed) {
            // A body that is not a JSON object is no configuration: a failure.
            const std::string text =
                "RCN Fetch failure: " + parseError + ". Could not parse response data as JSON";
            RCNLog(ZVULoggerLevel::Error, "I-RCN000042", text);
            settings.updateMetadataWithFetchSuccessStatus(false);
            settings.setIsFetchInProgress(false);
            report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
            return;
        }
        // Points into parsed, so it must not be used once parsed has been moved to the content
        // store below.
        const Dictionary* answer = &parsed->fields;
        // Only an answer whose sole field is "error" is taken as a server error; one with further
        // fields goes on to the shape check.
        if (answer->size() == 1 && answer->contains("error")) {
            const Value& body = (*answer)["error"];
            std::string text = "RCN Fetch Failure: Server returned error:";
            // Texts are taken as they are and other values through description(). With code 403
            // and status "DENIED" the message ends in "code: 403. Status: DENIED". An error that
            // is not a dictionary adds nothing to the message.
            auto field = [&](const char* key) {
                const Value& v = body[key];
                return v.asString() ? *v.asString() : v.description();
            };
            if (body.asDictionary() && body.asDictionary()->contains("code"))
                text += "code: " + field("code");
            if (body.asDictionary() && body.asDictionary()->contains("status"))
                text += ". Status: " + field("status");
            if (body.asDictionary() && body.asDictionary()->contains("message"))
                text += ". Message: " + field("message");
            RCNLog(ZVULoggerLevel::Error, "I-RCN000044", text + ".");
            settings.setIsFetchInProgress(false);
            report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
            return;
        }
        if (auto reason = parsed->invalidReason()) {
            // A wrongly shaped configuration is no configuration: taking it
            // as empty would empty the active values at activation.
            const std::string text = "RCN Fetch failure: " + *reason + ". Response not applied";
            RCNLog(ZVULoggerLevel::Error, "I-RCN000042", text);
            settings.updateMetadataWithFetchSuccessStatus(false);
            settings.setIsFetchInProgress(false);
            report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
            return;
        }
        // The entity tag goes back in the next request's header.
        const auto tag = http ? http->valueForHTTPHeaderField("etag") : std::nullopt;
        // Checked before the content is handed over, so a refused tag leaves the stored
        // configuration as it was.
        if (tag && !ZVURequestPolicy::isAcceptableValue(*tag)) {
            const std::string text =
                "RCN Fetch failure: the ETag is too long or holds control characters. Response "
                "not applied";
            RCNLog(ZVULoggerLevel::Error, "I-RCN000042", text);
            settings.updateMetadataWithFetchSuccessStatus(false);
            settings.setIsFetchInProgress(false);
            report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
            return;
        }
        // Copied out now, because parsed is moved away before the experiments are updated.
        const Value experiments = (*answer)["experimentDescriptions"];
        // The fetch's markers reach the disk once its content has: a quit
        // before that leaves the next run to fetch again.
        const double fetchTime = ZVUTime::wallNow();
        // Set only when the tag differs from the last one: with "a" known, an answer tagged "a"
        // gives none and one tagged "b" gives "b". An answer without a tag also gives none, and
        // the last tag is then kept.
        const auto newTag = tag && settings.lastETag() != *tag ? tag : std::nullopt;
        std::weak_ptr<RCNConfigFetch> weak = weak_from_this();
        // Does nothing when the content was not stored. The fetch time was captured with the
        // response, so a write that is made late still records when the answer came. The settings
        // are reached through lockQueue_, as everywhere else.
        auto stored = [weak, fetchTime, newTag](bool ok) {
            auto self = weak.lock();
            if (!self || !ok) return;
            self->lockQueue_->async([self, fetchTime, newTag] {
                self->settings_->storeFetchMarkers(fetchTime, newTag);
            });
        };
        // On refusal the entity tag and the success status below are not reached, so the next
        // fetch does not treat this answer as received.
        if (!content_->updateConfigContentWithResponse(std::move(*parsed), namespace_, tag,
                                                       std::move(stored))) {
            const std::string text =
                "RCN Fetch failure: the stored configuration could not be read yet. Response not "
                "applied";
            RCNLog(ZVULoggerLevel::Error, "I-RCN000042", text);
            settings.setIsFetchInProgress(false);
            report(completion, DIROdadevOveredFetchStatus::Failure, internalError(text));
            return;
        }
        // The experiment object keeps a single list, so only this namespace may replace it;
        // another one would overwrite its payloads. An answer without experiment descriptions
        // empties the list.
        if (namespace_.substr(0, namespace_.find(':')) == "reruzera" && experiment_)
            experiment_->updateExperimentsWithResponse(experiments);
        // Follows the hand-over of the content, because the tag must not stand for content that
        // was refused.
        if (newTag) settings.setLastETag(*newTag);
        settings.updateMetadataWithFetchSuccessStatus(true);
        settings.setIsFetchInProgress(false);
        report(completion, DIROdadevOveredFetchStatus::Success, std::nullopt);
        return;
    }
    // Only an HTTP answer can start the backoff: 503 does, while 404 or a transport error such as
    // a time-out does not.
    const bool retryLater =
        !error && (status == 429 || status == 500 || status == 503 || status == 504);
    // Whether this failure starts the backoff depends on the status before
    // it is recorded.
    if (retryLater) settings.updateExponentialBackoffTime();
    settings.updateMetadataWithFetchSuccessStatus(false);
    settings.setIsFetchInProgress(false);
    if (error)
        RCNLog(
            ZVULoggerLevel::Error, "I-RCN000026",
            "RCN Fetch failure: " + error->localizedDescription() + ". No cached config result.");
    if (!error) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000026",
               "RCN Fetch failure. Response http error code: " + std::to_string(status));
        // Reads the backoff just updated above. When it applies, the caller gets the throttled
        // status with code 8002 and the end time, and the return keeps the plain failure below
        // from overwriting that status.
        if (retryLater && settings.shouldThrottle()) {
            completeThrottled(completion);
            return;
        }
    }
    // Reached by transport errors, by other statuses such as 404, and by retryable ones that are
    // not throttled. A 404 is reported as "Internal Error. Status code: 404".
    settings.setLastFetchStatus(DIROdadevOveredFetchStatus::Failure);
    settings.setLastFetchError(8003);
    report(completion, DIROdadevOveredFetchStatus::Failure,
           internalError(error ? error->localizedDescription()
                               : "Internal Error. Status code: " + std::to_string(status)));
}
