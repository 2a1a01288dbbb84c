/*
 * Asks an ad client, looked up by class name at run time, for attribution details and records the
 * outcome once in the persisted config. An alarm on the worker queue starts each lookup, and the
 * answer either leads back to scheduling or is recorded and ends the cycle. The lookup count and
 * last lookup time live in the persisted config, so the limit and the spacing carry over to later
 * reporters. One mutex guards the alarm and another the recording of the outcome. Once the alarm
 * has been dropped, this object never schedules again.
 */
#include "services/measurement/APMSearchAdReporter.h"

#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMEvent.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// The attribution service's completion: details or an error.
using AttributionHandler = std::function<void(const std::optional<Dictionary>& details,
                                              const std::optional<NSError>& error)>;

// A missing key and a value that is not a string both give an empty string, which callers treat as
// absent.
std::string detailString(const Dictionary& details, std::string_view key) {
    const Value* value = details.find(key);
    if (!value) return {};
    return value->asString().value_or(std::string());
}

// Accepts a flag given as a boolean or as an integer, so 1 counts as true and 0 as false; a
// missing key is false.
bool boolValue(const Dictionary& details, std::string_view key) {
    const Value* value = details.find(key);
    if (!value) return false;
    if (auto flag = value->asBool()) return *flag;
    if (auto number = value->asInt()) return *number != 0;
    return false;
}

// Text that cannot be made into a measurement value is left out without a log entry.
void addSearchAdString(APMEventParameters& parameters, const std::string& key,
                       const std::string& text) {
    const Value value(text);
    if (auto typed = APMValue::initWithString(&value)) parameters.emplace(key, *typed);
}

}  // namespace

APMSearchAdReporter::EventLogger APMSearchAdReporter::engineLogger() {
    return [](const std::string& name, const APMEventParameters& parameters) {
        // The engine is looked up at each event, not when the logger is made, so the logger may be
        // created before the engine exists.
        auto engine = APMMeasurement::sharedInstance();
        if (!engine) return;
        auto event = APMEvent::initWithOrigin("auto", false, name, ZVUTime::wallNow(), 0,
                                              APMEvent::raw(parameters));
        if (!event) return;
        std::weak_ptr<APMMeasurement> weak = engine;
        engine->scheduleOnWorkerQueue("APMSearchAdReporter", [weak, event = *event] {
            if (auto self = weak.lock()) self->handleInternalEventOnWorkerQueue(event);
        });
    };
}

// Answers null when there is nothing to do or a dependency is missing, so callers must check the
// result.
std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    std::shared_ptr<DispatchQueue> workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig,
    EventLogger logger) {
    if (!workerQueue) {
        APMMeasurement::monitor().logWithLevel(
            2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
        return nullptr;
    }
    if (!persistedConfig) {
        APMMeasurement::monitor().logWithLevel(
            2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
        return nullptr;
    }
    // What counts is that a value is stored, not what it is: a recorded false ends reporting just
    // as true does.
    if (persistedConfig->searchAdCampaignValue()) {
        APMMeasurement::monitor().logWithLevel(
            7, 32002,
            "Search Ad campaign attribution was already reported. Do not start "
            "Search Ad Reporter.");
        return nullptr;
    }
    if (persistedConfig->searchAdRetryCount() >= kMaxLookups) return nullptr;
    // The object must be owned by a shared_ptr, as the alarm and the answer handler rely on
    // weak_from_this.
    return std::make_shared<APMSearchAdReporter>(ConstructionKey(), std::move(workerQueue),
                                                 std::move(persistedConfig), std::move(logger));
}

// The alarm is built from the workerQueue_ member because the parameter has been moved from by
// then. The class must therefore declare workerQueue_ before alarm_.
APMSearchAdReporter::APMSearchAdReporter(ConstructionKey,
                                         std::shared_ptr<DispatchQueue> workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig,
                                         EventLogger logger)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      logger_(std::move(logger)),
      alarm_(std::make_unique<APMAlarm>(workerQueue_, kAlarmName)) {}

APMSearchAdReporter::~APMSearchAdReporter() {
    cancelScheduling();
}

std::shared_ptr<NSObject> APMSearchAdReporter::adClientInstance() {
    // A found client is kept for the process; a missing class is looked up
    // again, as it can only appear, never go.
    static std::mutex mutex;
    static std::shared_ptr<NSObject> client;
    std::lock_guard lock(mutex);
    if (client) return client;
    Class cls = NSClassFromString("ADClient");
    // "sharedClient" is a class method, so the question goes to the class's own class, not to cls,
    // which would answer for instances.
    if (!cls || !class_respondsToSelector(object_getClass(cls), "sharedClient")) return nullptr;
    client = objc_msgSend<id>(static_cast<RuntimeObject*>(cls), "sharedClient");
    return client;
}

void APMSearchAdReporter::start() {
    if (!adClientInstance()) {
        APMMeasurement::monitor().logWithLevel(
            7, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
        return;
    }
    scheduleSearchAdReport();
}

void APMSearchAdReporter::scheduleSearchAdReport() {
    std::lock_guard lock(schedulingMutex_);
    scheduleLocked();
}

// The caller must hold schedulingMutex_. For that reason the exits below use
// cancelSchedulingLocked and not cancelScheduling, which takes the lock itself.
void APMSearchAdReporter::scheduleLocked() {
    if (!alarm_) {
        APMMeasurement::monitor().logWithLevel(
            5, 32013, "Search Ad Campaign attribution alarm is already canceled");
        return;
    }
    // Being disabled stops the alarm but keeps the object, so scheduling can work again once
    // enabled_ is true. The other two cancelling exits drop the alarm for good.
    if (!enabled_) {
        alarm_->cancel();
        return;
    }
    if (persistedConfig_->searchAdCampaignValue()) {
        APMMeasurement::monitor().logWithLevel(
            7, 32004,
            "Search Ad report not scheduled. Search Ad campaign attribution was "
            "already reported.");
        cancelSchedulingLocked();
        return;
    }
    // A pending alarm is left as it is, so repeated calls neither postpone the lookup nor add a
    // second one.
    if (alarm_->scheduledTimestamp()) {
        APMMeasurement::monitor().logWithLevel(
            5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
        return;
    }
    if (persistedConfig_->searchAdRetryCount() >= kMaxLookups) {
        APMMeasurement::monitor().logWithLevel(
            5, 32007,
            "Search Ad Campaign attribution exceeds the max number of retries. "
            "Do not schedule again.");
        cancelSchedulingLocked();
        return;
    }
    APMMeasurement::monitor().logWithLevel(7, 32006, "Scheduling Search Ad Report timer");
    // A lookup whose time is unknown (none yet, or labelled ahead of the
    // clock) leaves nothing to wait for.
    const auto sinceLastLookup = lastLookup_.ageOf(persistedConfig_->lastSearchAdLookUpTimestamp());
    std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
    // Only the rest of the interval is waited for: if the last lookup was a quarter of
    // kRetryInterval ago, the delay is three quarters of it. With no known age the delay is 0.
    alarm_->runAfterDelay(sinceLastLookup ? kRetryInterval - *sinceLastLookup : 0, [weak] {
        if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
    });
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
    if (!adClientInstance()) return;
    // The time is stored before rescheduling because scheduleLocked computes the next delay from
    // it; with the old time the next lookup would come too early.
    persistedConfig_->setLastSearchAdLookUpTimestamp(lastLookup_.markNow());
    fetchAttributionDetails();
    scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
    // The lookup is counted before the client is tried, so one that cannot answer also uses up an
    // attempt. When the count reaches kMaxLookups, the scheduling that follows drops the alarm,
    // but a late answer is still handled while this object lives.
    persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
    auto client = adClientInstance();
    auto* object = dynamic_cast<RuntimeObject*>(client.get());
    if (!object || !object->respondsToSelector("requestAttributionDetailsWithBlock:")) return;
    std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
    // The weak reference lets the reporter be destroyed while a request is pending; the answer is
    // then ignored.
    AttributionHandler handler = [weak](const std::optional<Dictionary>& details,
                                        const std::optional<NSError>& error) {
        if (auto self = weak.lock()) self->handleAttributionAnswer(details, error);
    };
    objc_msgSend(object, "requestAttributionDetailsWithBlock:", std::move(handler));
}

// Every unusable answer asks for another lookup, and scheduleLocked decides whether one is still
// allowed or already pending.
void APMSearchAdReporter::handleAttributionAnswer(const std::optional<Dictionary>& details,
                                                  const std::optional<NSError>& error) {
    if (error) {
        APMMeasurement::monitor().logWithLevel(
            1, 32010, "Cannot send request for Search Ad campaign attribution. Error",
            APMMonitorContext(*error));
        scheduleSearchAdReport();
        return;
    }
    if (!details || details->empty()) {
        APMMeasurement::monitor().logWithLevel(
            1, 32011, "Cannot get Search Ad campaign attribution. Search Ad details are empty");
        scheduleSearchAdReport();
        return;
    }
    // Only the first entry is read, whatever its key, and it must itself be a non-empty
    // dictionary.
    const Dictionary* first = details->begin()->second.asDictionary();
    if (!first || first->empty()) {
        scheduleSearchAdReport();
        return;
    }
    const std::string campaign = detailString(*first, "iad-campaign-name");
    // Both values must match for the answer to count as dummy data; a campaign that shares just
    // one of them is recorded.
    if (detailString(*first, "iad-campaign-id") == "1234567890" && campaign == "CampaignName") {
        APMMeasurement::monitor().logWithLevel(
            2, 32012, "Search Ad Reporter returns dummy data. Will retry next time.");
        scheduleSearchAdReport();
        return;
    }
    logCampaignEventWithSearchAdCampaign(boolValue(*first, "iad-attribution"), campaign,
                                         detailString(*first, "iad-keyword"));
    cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool isSearchAdCampaign,
                                                               const std::string& campaign,
                                                               const std::string& term) {
    {
        // Checking and storing under one lock means that of two answers arriving together only one
        // goes on to log an event. The lock is released before the logger is called.
        std::lock_guard lock(recordingMutex_);
        if (persistedConfig_->searchAdCampaignValue()) {
            APMMeasurement::monitor().logWithLevel(5, 32008,
                                                   "Search Ad Campaign is already tracked");
            return;
        }
        persistedConfig_->setSearchAdCampaignValue(Value(isSearchAdCampaign));
    }
    if (!isSearchAdCampaign) return;
    APMEventParameters parameters;
    addSearchAdString(parameters, "source", "Apple");
    addSearchAdString(parameters, "medium", "search");
    if (!campaign.empty()) addSearchAdString(parameters, "campaign", campaign);
    if (!term.empty()) addSearchAdString(parameters, "term", term);
    const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
    // The click is placed one millisecond before the first open, so 1700000000000 becomes
    // 1699999999999. Requiring at least 2 keeps the result at 1 or more.
    if (firstOpen >= 2) {
        parameters.emplace("click_timestamp", APMValue::initWithInt64(firstOpen - 1));
    } else {
        APMMeasurement::monitor().logWithLevel(5, 32009,
                                               "Search Ad Campaign does not have click_timestamp.");
    }
    // The outcome is already stored at this point, so with an empty logger the campaign counts as
    // reported although no event is sent.
    if (logger_) logger_("_cmp", parameters);
}

void APMSearchAdReporter::cancelScheduling() {
    std::lock_guard lock(schedulingMutex_);
    cancelSchedulingLocked();
}

void APMSearchAdReporter::cancelSchedulingLocked() {
    if (!alarm_) return;
    alarm_->cancel();
    // A null alarm is the lasting sign that scheduling is over: scheduleLocked refuses to go on,
    // and isScheduled answers false.
    alarm_.reset();
}

bool APMSearchAdReporter::isScheduled() const {
    std::lock_guard lock(schedulingMutex_);
    return alarm_ && alarm_->scheduledTimestamp().has_value();
}
