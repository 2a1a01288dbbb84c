/*
 * Asks the server for the measurement configuration and puts the answer into force.
 * fetchRemoteConfig builds the address and sends the request,
 * networkRemoteConfigFetchCompletionHandler sorts the answer by status code, and
 * applyFetchedConfiguration checks a non-empty body and stores it inside one database transaction.
 * What is learned from an answer is kept in persistedConfig_: the Last-Modified text, which the
 * next request sends back, and the times of the last failure and backoff.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/net/NSURL.h"
#include "platform/net/NSURLRequest.h"
#include "services/measurement/APMAudience.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVURequestPolicy.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Field IDs of the measurement configuration.
constexpr int kConfigAppID = 1;
constexpr int kConfigAudiences = 5;

constexpr const char* kPlatformName = "macos";
// The script runtime's version; the runtime is built on top of this library,
// so its number is repeated here.
constexpr std::int64_t kScriptRuntimeVersion = 0;

APMMonitorContext statusContext(long status) {
    return APMMonitorContext(Value(static_cast<long long>(status)));
}

APMMonitorContext bodyContext(const Data& body) {
    return APMMonitorContext(Value(body));
}

}  // namespace

// Sends one request and leaves the rest to the callback. It raises isNetworkRequestPending_ but
// does not test it, so a caller that wants a single request at a time has to look at the flag
// first.
void APMMeasurement::fetchRemoteConfig() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
    auto config = remoteConfig_ ? remoteConfig_ : APMRemoteConfig::defaultInstance();
    const auto appInstanceID = identity_ ? identity_->appInstanceID() : std::nullopt;
    const auto address = config->remoteConfigURLWithAppInstanceID(
        appInstanceID, std::string(kPlatformName), APMIdentity::redIdizezadoduLibraryVersion(),
        kScriptRuntimeVersion);
    // Either a missing address or one that does not parse leaves url empty. This is settled before
    // the pending flag goes up, so the early return cannot leave the flag raised with no callback
    // to lower it.
    const auto url = address ? NSURL::URLWithString(*address) : std::nullopt;
    auto network = network_;
    if (!url || !network) {
        monitor().logWithLevel(2, 23125, "Invalid server URL to get configuration");
        return;
    }
    monitor().logWithLevel(8, 23126, "Fetching configuration from the server");

    NSHTTPHeaders headers;
    // Makes the request conditional, so the server can answer 304 without a body. If the stored
    // value is absent, not text or empty, the header is left out and the full configuration is
    // asked for.
    if (auto stored = persistedConfig_->configServerLastModifiedString()) {
        if (auto text = stored->asString(); text && !text->empty())
            headers["If-Modified-Since"] = *text;
    }
    // Raised before getURL, because the callback lowers it; setting it afterwards could overwrite
    // the false of a callback that had already run.
    isNetworkRequestPending_ = true;
    network->setTimeoutInterval(config->networkTimeout());
    // The callback holds no strong reference, so a pending request does not keep this object
    // alive. If the object is gone when the answer comes, the answer is dropped.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    network->getURL(*url, headers, worker_, shouldUseBackgroundSession(),
                    [weak](std::shared_ptr<NSHTTPURLResponse> response, std::optional<Data> data,
                           std::optional<NSError> error) {
                        auto self = weak.lock();
                        if (!self) return;
                        self->isNetworkRequestPending_ = false;
                        self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                    });
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::shared_ptr<NSHTTPURLResponse>& response, const std::optional<Data>& data,
    const std::optional<NSError>& error) {
    APMScheduler::checkOnBackgroundThreadWithMethodName(
        "networkRemoteConfigFetchCompletionHandler");
    // A missing response counts as status 0, which matches none of the accepted codes and so takes
    // the failure path. It follows that a status of 200 or 204 proves response is not null, which
    // the logging further down relies on.
    const long status = response ? response->statusCode() : 0;
    const double now = ZVUTime::wallNow();
    monitor().logWithLevel(8, 23127, "Fetched configuration. Status code", statusContext(status));

    // "Last-Modified" goes back in the next fetch's header: an answer whose
    // value could not go there is refused as a failed fetch.
    const auto lastModified =
        response ? response->valueForHTTPHeaderField("Last-Modified") : std::nullopt;
    const bool unfitValue = lastModified && !ZVURequestPolicy::isAcceptableValue(*lastModified);
    // 304 and 404 count as handled although they bring no configuration: they record a fetch time
    // and clear the failure times. A 500 is a failure, and so is a 200 whose Last-Modified value
    // is unfit.
    const bool handled =
        !unfitValue && (status == 200 || status == 204 || status == 304 || status == 404);
    if (!handled) {
        monitor().logWithLevel(
            3, 23128, "Network request failed to fetch remote config. Code, Error",
            statusContext(status), error ? APMMonitorContext(*error) : APMMonitorContext());
        persistedConfig_->setLastFailedUploadTimestamp(now);
        // 503 and 429 are the codes by which a server asks for fewer requests, so they record a
        // backoff time as well; a 500 records just the failure time.
        if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(now);
        monitor().logWithLevel(3, 23129, "Network fetch failed. Will retry later. Code, error",
                               statusContext(status),
                               error ? APMMonitorContext(*error) : APMMonitorContext());
        updateSchedule();
        return;
    }
    // Without a database neither the configuration nor its fetch time can be stored, so the
    // persisted values stay as they were, including Last-Modified.
    if (!database_) return;

    bool recorded = false;
    if ((status == 200 || status == 204) && data && !data->empty()) {
        monitor().logWithLevel(
            8, 23133, "Successfully fetched configuration from the server. Code, size",
            statusContext(status), APMMonitorContext(Value(response->expectedContentLength())));
        // The fetch counts only once the configuration is stored: a body that
        // is refused leaves the previous configuration, its fetch time and its
        // "Last-Modified" in force, so the configuration stays expired and the
        // next upload cycle asks again (not "If-Modified-Since" a body we
        // never took, which would be answered 304).
        if (!applyFetchedConfiguration(*data, now)) {
            persistedConfig_->setLastFailedUploadTimestamp(now);
            monitor().logWithLevel(3, 23129, "Network fetch failed. Will retry later. Code, error",
                                   statusContext(status), bodyContext(*data));
            // Not uploadDataOrRegisterAlarm: with nothing queued it would
            // fetch the same refused body again at once.
            updateSchedule();
            return;
        }
        recorded = true;
    } else {
        if (status == 404)
            monitor().logWithLevel(3, 23130,
                                   "Configuration not found. Using default configuration");
        if (status == 304)
            monitor().logWithLevel(8, 23131,
                                   "Configuration has not been modified. Using the same "
                                   "configuration. Code",
                                   statusContext(status));
        if (status == 200 || status == 204)
            monitor().logWithLevel(
                8, 23133, "Successfully fetched configuration from the server. Code, size",
                statusContext(status), APMMonitorContext(Value(response->expectedContentLength())));
        // For 304, 404 and an empty 200 or 204, the fetch time is the one thing written to the
        // database; the configuration already held is not touched.
        NSError recordError;
        recorded = database_->updateRemoteConfigSuccessfulTimestamp(now, &recordError);
        if (!recorded) {
            if (status == 304 || status == 404)
                monitor().logWithLevel(1, 23132,
                                       "Failed to update config last set timestamp. Error",
                                       APMMonitorContext(recordError));
            else
                monitor().logWithLevel(1, 23134,
                                       "Failed to set last set timestamp in database. Error",
                                       APMMonitorContext(recordError));
        }
    }

    // An answer without the header clears the stored value, and the next fetch then goes out
    // unconditionally.
    persistedConfig_->setConfigServerLastModifiedString(
        lastModified ? std::optional<Value>(Value(*lastModified)) : std::nullopt);
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
    // recorded is false here just when the branch above could not write the fetch time, since a
    // refused body has already returned. The value is set before uploadDataOrRegisterAlarm so that
    // this call runs with it in place.
    suspendedUploadTimestamp_ = recorded ? 0 : ZVUTime::uptime();
    uploadDataOrRegisterAlarm();
}

// Succeeds when all the steps pass and the transaction commits. The first step that fails returns
// false from the block, which tells performTransaction not to keep the audiences and fetch time
// written before it.
bool APMMeasurement::applyFetchedConfiguration(const Data& body, double now) {
    bool stored = false;
    const bool committed = database_->performTransaction([&] {
        auto message = APMPBMeasurementConfig::initWithBuffer(body);
        if (!message || !message->protoBuffer()) {
            monitor().logWithLevel(2, 23135, "Configuration data is invalid.");
            return false;
        }
        // Without a service app ID from the application's settings, the
        // configuration must be the one asked for: the engine's own app.
        auto expected = identity_ ? identity_->appIDFromRUV() : std::nullopt;
        if (!expected || expected->empty()) expected = appID_;
        // Compared before anything is written, so a configuration meant for another app changes
        // neither audiences nor fetch time.
        if (APMPBGetString(message.get(), kConfigAppID) != expected) {
            monitor().logWithLevel(2, 23136, "Configuration does not have valid Zevera App ID.");
            return false;
        }
        std::vector<std::shared_ptr<APMPBAudience>> audiences;
        if (auto list = APMPBGetRepeatedField(message.get(), kConfigAudiences,
                                              APMPBAudience::classObject())) {
            for (const auto& object : *list) {
                if (auto audience = std::dynamic_pointer_cast<APMPBAudience>(object.message()))
                    audiences.push_back(audience);
            }
        }
        // Called even when the field is absent and the vector is empty, so that audience_ also
        // learns of a configuration without audiences.
        if (!audience_ || !audience_->updateAudiences(audiences)) {
            monitor().logWithLevel(2, 23137,
                                   "Failed to update audiences with new server configuration",
                                   bodyContext(body));
            return false;
        }
        NSError error;
        if (!database_->updateRemoteConfigSuccessfulTimestamp(now, &error)) {
            monitor().logWithLevel(1, 23134, "Failed to set last set timestamp in database. Error",
                                   APMMonitorContext(error));
            return false;
        }
        // The audiences have been handed to audience_ by now, so they are taken out of the message
        // before remoteConfig_ receives it. Clearing them any earlier would lose them.
        APMPBClearField(message.get(), kConfigAudiences);
        if (!remoteConfig_ || !remoteConfig_->updateMeasurementConfig(message)) {
            monitor().logWithLevel(2, 23138,
                                   "Failed to update configuration with new server configuration",
                                   bodyContext(body));
            return false;
        }
        stored = true;
        return true;
    });
    // stored alone is not enough, because the commit can still fail after the block has returned
    // true.
    return committed && stored;
}
