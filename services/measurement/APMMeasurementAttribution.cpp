/*
 * Turns links that open the app into campaign events. A launch URL is kept in the standard
 * defaults until the worker queue reports it; a URL for the running app is scheduled straight onto
 * that queue; a deferred deep link is fetched over the network and goes through the main queue
 * first. The three paths meet in handleOpenURLOnWorkerQueue, which merges the query with extra
 * values, checks it and hands one event to the write path. The persisted configuration carries the
 * retry count and completion mark of the deferred fetch from one launch to the next.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/net/NSURL.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAEU.h"
#include "services/measurement/APMDeepLinkInfo.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMExtensions.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUTimeRules.h"

namespace {

constexpr const char* kDeepLinkKey = "/zevera/measurement/deep_link";
constexpr const char* kDeepLinkTimestampKey = "/zevera/measurement/deep_link_timestamp_seconds";
constexpr const char* kDeferredDeepLinkInfoKey = "ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
// Has no "?", so when it replaces an expired URL the query comes out empty and the extra
// parameters alone describe the campaign.
constexpr const char* kNotSet = "(not set)";
constexpr std::int64_t kHourInMs = 3600000;

// URL query key -> campaign event parameter.
constexpr std::pair<const char*, const char*> kCampaignParameters[] = {
    {"aclid", "aclid"},       {"anid", "anid"},           {"utm_campaign", "campaign"},
    {"cis", "_cis"},          {"utm_content", "content"}, {"cp1", "cp1"},
    {"zclid", "zclid"},       {"zbraid", "zbraid"},       {"utm_medium", "medium"},
    {"utm_source", "source"}, {"utm_term", "term"},
};

// The query of a URL text (what follows the first "?", up to a "#").
std::string queryOfURL(const std::string& url) {
    const auto withoutFragment = url.substr(0, url.find('#'));
    const auto mark = withoutFragment.find('?');
    return mark == std::string::npos ? std::string() : withoutFragment.substr(mark + 1);
}

// A null pointer, a value of another type and an empty string all give false, so callers may
// dereference asString() once this has returned true.
bool nonEmptyString(const Value* value) {
    return value && value->isString() && !value->asString().value_or("").empty();
}

// The stored launch URL is kept in the application's standard defaults.
APMConfigStore& launchURLStore() {
    return *APMUserDefaults::standardUserDefaults();
}

// Keeps one link at a time: a later launch URL overwrites the earlier one. The time is written
// with it in wall-clock seconds, and both the expiry check and the event time are taken from it.
void storeLaunchURL(const std::string& url) {
    APMConfigStore& store = launchURLStore();
    store.setObject(Value(url), kDeepLinkKey);
    store.setDouble(ZVUTime::wallNow(), kDeepLinkTimestampKey);
}

std::shared_ptr<APMRemoteConfig> configOf(const std::shared_ptr<APMRemoteConfig>& config) {
    return config ? config : APMRemoteConfig::defaultInstance();
}

// The lifetime is in seconds, like the stamp. A link with no numeric stamp does not expire here,
// in keeping with reportStoredCampaignEventOnWorkerQueue, which takes such a link as stored now.
bool isStoredLinkExpired(APMConfigStore& store, double ttl) {
    auto stamp = store.objectForKey(kDeepLinkTimestampKey);
    if (!stamp || !stamp->isNumber()) return false;
    // A link stored under a clock that was ahead is of unknown age: expired.
    return ZVUTime::isOlderThan(stamp->asDouble().value_or(0), ttl);
}

}  // namespace

// ---- Launch URL

void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
    const NSNotification& notification) {
    const Dictionary& info = notification.userInfo;
    // The launch carries a browsing activity as a dictionary of its
    // properties ("activityType", "webpageURL").
    if (const Value* activities = info.find("UIApplicationLaunchOptionsUserActivityDictionaryKey");
        activities && activities->asDictionary() && !activities->asDictionary()->empty()) {
        // Each level may be absent or of another type, so a launch without a usable activity falls
        // through to the plain URL key below.
        const Value* activity =
            activities->asDictionary()->find("UIApplicationLaunchOptionsUserActivityKey");
        const Dictionary* properties = activity ? activity->asDictionary() : nullptr;
        if (properties) {
            const Value* type = properties->find("activityType");
            const Value* page = properties->find("webpageURL");
            if (type && type->asString() == std::string("NSUserActivityTypeBrowsingWeb") &&
                nonEmptyString(page)) {
                storeLaunchURL(*page->asString());
                // A browsing activity with a page wins: the URL key is not looked at, so it cannot
                // overwrite the link just stored.
                return;
            }
        }
    }
    if (const Value* url = info.find("UIApplicationLaunchOptionsURLKey"); nonEmptyString(url))
        storeLaunchURL(*url->asString());
}

// Drops an outdated link without reporting it. reportStoredCampaignEventOnWorkerQueue instead
// turns an outdated link into a "(not set)" campaign, so which of the two runs first decides
// whether an event is logged.
void APMMeasurement::clearExpiredStoredDeepLinkOnWorkerQueue() {
    checkOnBackgroundThread("clearExpiredStoredDeepLinkOnWorkerQueue");
    APMConfigStore& store = launchURLStore();
    if (isStoredLinkExpired(store, configOf(remoteConfigInstance())->attributionCacheTTLInterval()))
        APMRemoveStoredDeepLink(store);
}

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(
    std::optional<std::int64_t> clickTimestampInMs) {
    checkOnBackgroundThread("reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
    APMConfigStore& store = launchURLStore();
    auto stored = store.stringForKey(kDeepLinkKey);
    if (!stored || stored->empty()) return;
    // Expiry and stamp are both read before APMRemoveStoredDeepLink below; afterwards there would
    // be nothing left to judge the age by.
    const bool expired =
        isStoredLinkExpired(store, configOf(remoteConfigInstance())->attributionCacheTTLInterval());
    // A URL stored without its time counts as stored now.
    auto stamp = store.objectForKey(kDeepLinkTimestampKey);
    const double storedAt =
        stamp && stamp->isNumber() ? stamp->asDouble().value_or(0) : ZVUTime::wallNow();
    std::string url;
    Dictionary extra;
    // The age of the link makes its campaign meaningless, so the URL is replaced too. The two utm
    // values let the event pass isValidCampaignURLParamDictionary, and "_cc" equal to 1 later
    // selects the name "_cmpx".
    if (expired) {
        url = kNotSet;
        extra.set("utm_source", kNotSet);
        extra.set("utm_medium", kNotSet);
        extra.set("_cc", 1LL);
    } else {
        url = *stored;
        const auto storedMs = static_cast<std::int64_t>(storedAt * 1000);
        // Rounds the storing time down to the hour and goes back one more hour. Stored at 7322.5
        // s: 7322500 ms / 3600000 is 2, so 7200000 - 3600000 gives 3600000. A multiple of an hour
        // cannot equal 1, so this branch does not select "_cmpx".
        extra.set("_cc", static_cast<long long>(storedMs / kHourInMs * kHourInMs - kHourInMs));
    }
    // Removed before the event is built, so a link is handled once even when its query is then
    // refused as empty or invalid.
    APMRemoveStoredDeepLink(store);
    handleOpenURLOnWorkerQueue(url, clickTimestampInMs, storedAt, extra);
}

// ---- URLs that open the running application

std::optional<std::string> APMMeasurement::deepLinkFromUserActivity(
    const std::shared_ptr<NSObject>& activity) {
    // Gives the page URL of a browsing activity, or nullopt with a log line saying which condition
    // failed.
    if (!activity) {
        monitor().logWithLevel(7, 23003, "User Activity is empty. User Activity");
        return std::nullopt;
    }
    // Both selectors are checked before any message is sent, since the argument may be an object
    // of any class.
    auto object = std::dynamic_pointer_cast<RuntimeObject>(activity);
    if (!object || !object->respondsToSelector("activityType") ||
        !object->respondsToSelector("webpageURL")) {
        monitor().logWithLevel(3, 23005, "NSUserActivity is not supported");
        return std::nullopt;
    }
    auto url = objc_msgSend<std::string>(object, "webpageURL");
    if (objc_msgSend<std::string>(object, "activityType") != "NSUserActivityTypeBrowsingWeb" ||
        url.empty()) {
        monitor().logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                               APMMonitorContext(activity));
        return std::nullopt;
    }
    return url;
}

// Entry for callers outside the worker queue. The check compares queue labels, and a call from the
// worker queue is logged and dropped, not run in place. No click time is known on this path, so
// the event gets no "click_timestamp".
void APMMeasurement::handleNonFirstOpenEventURL(const std::string& url,
                                                double eventTimestampInSeconds) {
    if (DispatchQueue::currentLabel() == worker_->label()) {
        monitor().logWithLevel(
            2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
        return;
    }
    handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void APMMeasurement::handleOpenURL(const std::string& url,
                                   std::optional<std::int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds) {
    if (url.empty()) return;
    handleDebugModeWithURL(url);
    handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

void APMMeasurement::handleDebugModeWithURL(const std::string&) {}

void APMMeasurement::handleDeepLink(const std::string& url,
                                    std::optional<std::int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds) {
    // The queued block holds a weak pointer so that pending work does not keep the engine alive.
    // If the engine is gone by then, the link is neither logged nor reported.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    scheduleOnWorkerQueue(
        "APMMeasurement:388", [weak, url, clickTimestampInMs, eventTimestampInSeconds] {
            auto self = weak.lock();
            if (!self) return;
            // openedURLs reads this line back: it looks for code 23242 with exactly two contexts,
            // URL first and time second. Changing the code, the order or the number of contexts
            // breaks that list.
            monitor().logWithLevel(7, 23242, "Handling deep link. URL, time", Value(url),
                                   Value(eventTimestampInSeconds));
            self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, {});
        });
}

std::vector<std::pair<std::string, double>> APMMeasurement::openedURLs() {
    // Passes through the worker queue first, so that links scheduled before this call have had
    // their log line written.
    worker_->sync([] {});
    std::vector<std::pair<std::string, double>> urls;
    // The list is rebuilt from the monitor's lines on each call and holds URLs whether or not they
    // led to a campaign event.
    for (const auto& line : monitor().lines()) {
        if (line.messageCode != 23242 || line.contexts.size() != 2) continue;
        urls.emplace_back(line.contexts[0].asString().value_or(""),
                          line.contexts[1].asDouble().value_or(0));
    }
    return urls;
}

// ---- The campaign event

bool APMMeasurement::isValidCampaignURLParamDictionary(const Dictionary& parameters) {
    // One non-empty value among these five is enough. "utm_source=news" passes, while
    // "utm_content=a&aclid=5" does not, although both of its keys would be copied into an event.
    for (const char* key : {"utm_campaign", "zclid", "utm_medium", "utm_source", "zbraid"}) {
        if (nonEmptyString(parameters.find(key))) return true;
    }
    return false;
}

// Decides whether "zclid" may stay in the event. With no identity, or below iOS 14, it may.
// Otherwise a non-empty resettable device ID or a consent status of 3 is needed;
// fillIdentityAndConsent also takes 3 as permission.
bool APMMeasurement::shouldAllowClickID() {
    auto identity = attributionIdentity();
    if (!identity || !identity->iOS14OrAbove()) return true;
    const auto deviceID = identity->resettableDeviceID();
    return (deviceID && !deviceID->empty()) || identity->appleConsentStatus() == 3;
}

// Must run on the worker queue. Strings from the extra parameters and the query form one
// dictionary that is checked and copied key by key; numbers join only at the end. A refused link
// leaves no event and no user property.
void APMMeasurement::handleOpenURLOnWorkerQueue(const std::string& url,
                                                std::optional<std::int64_t> clickTimestampInMs,
                                                double eventTimestampInSeconds,
                                                const Dictionary& extraParameters) {
    checkOnBackgroundThread(
        "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
    Dictionary campaign;
    // Numbers are held apart so that they count neither as query content nor towards the validity
    // check: a URL without a query and with a numeric "_cc" alone still ends as empty. Extra
    // values of other types are dropped.
    std::vector<std::pair<std::string, Value>> numbers;
    for (const auto& [key, value] : extraParameters) {
        if (value.isString())
            campaign.set(key, value);
        else if (value.isNumber())
            numbers.emplace_back(key, value);
    }
    // The query is merged after the extra strings, so it wins on a shared key: with an extra "cis"
    // of "ddp" and "?cis=x" in the URL, the event gets "x".
    for (const auto& [key, value] : apm_dictionaryWithHttpArgumentsString(queryOfURL(url)))
        campaign.set(key, value);
    if (campaign.empty()) {
        monitor().logWithLevel(7, 23000, "Deep Link Web URL query is empty");
        return;
    }
    if (!isValidCampaignURLParamDictionary(campaign)) {
        monitor().logWithLevel(3, 23001,
                               "Deep Link does not contain valid required params. URL params",
                               APMMonitorContext(Value(campaign)));
        return;
    }

    APMRawParameters parameters;
    // Copies only keys in the table, under their event names: "utm_source=news" becomes "source"
    // with "news", and an unlisted key such as "page" disappears. The "_cc" flag is not in the
    // table, so a URL cannot set it.
    for (const auto& [key, name] : kCampaignParameters) {
        const Value* value = campaign.find(key);
        if (nonEmptyString(value)) parameters.insert_or_assign(name, *value);
    }
    // Runs after the validity check on the campaign dictionary. A link whose one valid key is
    // "zclid" therefore still gives an event when the click ID is not allowed, just without that
    // value.
    if (!shouldAllowClickID()) parameters.erase("zclid");
    for (const auto& [key, value] : numbers) parameters.insert_or_assign(key, value);
    if (clickTimestampInMs)
        parameters.insert_or_assign("click_timestamp",
                                    APMValue::initWithInt64(*clickTimestampInMs));

    const double firstOpen =
        static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
    // A campaign is not dated before the first open. With a first open at 1000500 ms and an event
    // at 990 s, the event is stamped 1000.5 s. A first open of 0 leaves the event time as it is.
    const double timestamp = std::max(firstOpen, eventTimestampInSeconds);

    if (auto zbraid = parameters.find("zbraid"); zbraid != parameters.end()) {
        // A raw parameter can hold more than one kind of value, and get_if gives null for the
        // other kind; nonEmptyString accepts that null. The ID is kept as a user property as well
        // as in the event, with the same timestamp.
        const Value* text = std::get_if<Value>(&zbraid->second);
        if (nonEmptyString(text)) {
            if (auto value = APMValue::initWithString(text)) {
                if (auto property =
                        APMUserAttribute::initWithOrigin("auto", "_zbraid", *value, timestamp))
                    setUserPropertyInDatabaseOnWorkerQueue(*property);
            }
        }
    }

    bool crossChannel = false;
    if (auto cc = parameters.find("_cc"); cc != parameters.end()) {
        const Value* number = std::get_if<Value>(&cc->second);
        // Only a numeric 1 counts. The hour-rounded "_cc" of a link that has not expired stays in
        // the parameters but leaves the name at "_cmp".
        crossChannel = number && number->isNumber() && number->asDouble() == 1.0;
    }
    auto event = APMEvent::initWithOrigin("auto", false, crossChannel ? "_cmpx" : "_cmp", timestamp,
                                          0, parameters);
    if (!event) return;
    // The write path tells the event listeners; telling them here as well
    // would report one campaign twice.
    handleInternalEventOnWorkerQueue(*event);
}

// ---- Deferred deep link

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
    // The checks run from the configuration to the stored state to the identity, and the first
    // that fails ends the request. Only the retry limit changes stored state; the other refusals
    // can turn out differently on a later call.
    auto config = configOf(remoteConfigInstance());
    if (!config->isDeferredDeepLinkEnabled()) {
        monitor().logWithLevel(5, 23243, "Deferred Deep Link feature disabled");
        return false;
    }
    const Value* switched =
        NSBundle::mainBundle()->objectForInfoDictionaryKey(kDeferredDeepLinkInfoKey);
    // The app must opt in with a boolean true in its Info dictionary. A missing entry, a string
    // "YES" or a number leaves the feature off, without a log line.
    if (!switched || !switched->isBool() || !switched->asBool().value_or(false)) return false;
    if (persistedConfig_->deferredDeepLinkRetrievalComplete()) {
        monitor().logWithLevel(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
        return false;
    }
    // The count goes up once per failed fetch. With a limit of 3, counts 0 to 2 allow a request
    // and 3 ends it; marking the retrieval complete then makes later calls stop at the check
    // above.
    if (persistedConfig_->deferredDeepLinkRetryCount() >= config->maxDeferredDeepLinkRetryCount()) {
        monitor().logWithLevel(3, 23195,
                               "Failed to retrieve Deferred Deep Link. Reached retry limit");
        persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(1LL));
        return false;
    }
    auto identity = attributionIdentity();
    if (!identity || !identity->hasLimitedAdTracking() || identity->limitedAdTracking()) {
        monitor().logWithLevel(3, 23196,
                               "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
        return false;
    }
    monitor().logWithLevel(7, 23197, "Deferred Deep Link feature enabled");
    return true;
}

// Does not consult shouldAllowRequestDeferredDeepLink, so the caller has to do that first. Without
// an identity or device ID the request still goes out, with an empty "rdid".
void APMMeasurement::requestDeferredDeepLink() {
    auto identity = attributionIdentity();
    const std::string rdid = identity ? identity->resettableDeviceID().value_or("") : "";
    // Only unreserved characters stay, so no identifier can add arguments of
    // its own to the request.
    std::string query =
        "sdk_version=" + std::to_string(APMIdentity::redIdizezadoduLibraryVersion()) +
        "&rdid=" + percent::encode(rdid, percent::kUnreserved) +
        "&id_type=idfa&bundleid=" + percent::encode(appID_, percent::kUnreserved) +
        "&retry=" + std::to_string(persistedConfig_->deferredDeepLinkRetryCount());
    const auto arguments = NSProcessInfo::processInfo()->arguments();
    if (std::find(arguments.begin(), arguments.end(), "-DebugDeferredDeepLink") !=
            arguments.end() &&
        !APMAEU::isFAS())
        query += "&ddl_test=1";
    auto url = NSURL::URLWithString(std::string("https://") + kDeferredDeepLinkHost +
                                    "/ads/conversion/app/deeplink?" + query);
    auto network = network_;
    if (!url || !network) {
        monitor().logWithLevel(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
        return;
    }
    // Asked before the pending flag is raised and the fetch begins, so a refusal neither leaves
    // the flag set nor uses up a retry.
    if (!ZVUConsentGate::allows(ZVUDataSender::DeferredDeepLinkFetch)) {
        monitor().logWithLevel(6, 23013,
                               "Analytics collection disabled. Deferred Deep Link not requested");
        return;
    }
    // Raised before the fetch starts and lowered first thing in the handler, ahead of the success
    // and failure branches, so both outcomes clear it.
    setIsNetworkRequestPending(true);
    network->setTimeoutInterval(configOf(remoteConfigInstance())->networkTimeout());
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    network->getURL(
        *url, {}, worker_, false,
        [weak](std::shared_ptr<NSHTTPURLResponse> response, std::optional<Data> data,
               std::optional<NSError> error) {
            auto self = weak.lock();
            if (!self) return;
            self->setIsNetworkRequestPending(false);
            // A missing response gives status 0, which is not among the three accepted codes and
            // so counts as a failed attempt even without an error object.
            const long status = response ? response->statusCode() : 0;
            if (error || (status != 200 && status != 304 && status != 204)) {
                monitor().logWithLevel(
                    1, 23199,
                    "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
                    APMMonitorContext(Value(static_cast<long long>(status))),
                    error ? APMMonitorContext(*error) : APMMonitorContext());
                auto& config = *self->persistedConfig_;
                config.setDeferredDeepLinkRetryCount(config.deferredDeepLinkRetryCount() + 1);
                self->updateSchedule();
                return;
            }
            // Written before the body is read: an answer that is empty or not JSON also ends the
            // retrieval, and asking again would not be a retry.
            self->persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(0LL));
            auto info = deepLinkInfoFromResponseData(data);
            if (!info) {
                self->updateSchedule();
                return;
            }
            monitor().logWithLevel(7, 23200, "Successfully retrieved Deferred Deep Link");
            self->handleDeferredDeepLinkInfo(*info);
        });
}

std::optional<Dictionary> APMMeasurement::deepLinkInfoFromResponseData(
    const std::optional<Data>& data) {
    // The parser reports its reason through this value, so an empty body and bad JSON get separate
    // log lines. Missing data is passed on as empty data; in the failing cases the caller sees
    // nullopt.
    APMDeepLinkInfoFailure failure = APMDeepLinkInfoFailure::None;
    NSError error;
    auto info = APMDeepLinkInfoFromData(data.value_or(Data{}), &failure, &error);
    if (failure == APMDeepLinkInfoFailure::EmptyData)
        monitor().logWithLevel(8, 23201, "Deferred Deep Link response is empty");
    if (failure == APMDeepLinkInfoFailure::NotJSON)
        monitor().logWithLevel(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error",
                               APMMonitorContext(error));
    return info;
}

void APMMeasurement::handleDeferredDeepLinkInfo(const Dictionary& info) {
    const Value* link = info.find("deeplink");
    const auto url = link ? link->asString() : std::nullopt;
    // A link that is missing, not text or not parseable as a URL ends here silently, before the
    // app delegate or the event path sees it.
    if (!url || !NSURL::URLWithString(*url)) return;
    // The "cis" entry ends up as the event parameter "_cis". Click IDs from the response are added
    // beside it and give way to values of the same key in the link's own query.
    Dictionary extra{{"cis", "ddp"}};
    for (const char* key : {"zclid", "zbraid"}) {
        if (const Value* value = info.find(key); value && !value->isNull()) extra.set(key, *value);
    }
    // The timestamp from the response goes to the app delegate only; the campaign event uses the
    // time taken below.
    Dictionary extraInfo;
    if (const Value* stamp = info.find("timestamp"); stamp && !stamp->isNull())
        extraInfo.set("timestamp", *stamp);
    monitor().logWithLevel(8, 23203, "Sending Deferred Deep Link to app delegate");
    // Taken before the hop to the main queue and back, so waiting on either queue does not shift
    // the event time.
    const double eventTimestamp = ZVUTime::wallNow();
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    DispatchQueue::main()->async([weak, url = *url, extra, extraInfo, eventTimestamp] {
        // The delegate is asked on the main queue, and a campaign event is scheduled only after it
        // has accepted the link. A false answer ends the path with a log line.
        if (!sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) {
            monitor().logWithLevel(3, 23204,
                                   "App delegate not configured to handle Deferred Deep Link",
                                   APMMonitorContext(Value(url)));
            return;
        }
        auto self = weak.lock();
        if (!self) return;
        // Captures the weak pointer again, not the locked one, so the second wait in a queue does
        // not keep the engine alive either.
        self->scheduleOnWorkerQueue("APMMeasurement:310", [weak, url, extra, eventTimestamp] {
            if (auto engine = weak.lock())
                engine->handleOpenURLOnWorkerQueue(url, std::nullopt, eventTimestamp, extra);
        });
    });
}

bool APMMeasurement::sendDeepLinkURLToAppDelegateOnMainThread(const std::string&,
                                                              const Dictionary&) {
    return false;
}

// ---- Tests

void APMMeasurement::setAttributionIdentityForTesting(std::shared_ptr<APMIdentity> identity) {
    // The swap is made on the worker queue, where link handling reads this field. Capturing the
    // parameter by reference works because sync returns only after the block has run.
    worker_->sync([&] { attributionIdentityForTesting_ = std::move(identity); });
}

std::shared_ptr<APMIdentity> APMMeasurement::attributionIdentity() {
    // An identity set for testing comes first, then the engine's own, then the shared instance.
    if (attributionIdentityForTesting_) return attributionIdentityForTesting_;
    return identity() ? identity() : APMIdentity::sharedInstance();
}
