/*
 * Turns begin and end calls for ad units into duration events. A begin counts the unit on the
 * serial queue and notes its start; the last end of a unit logs its time, and the end that closes
 * the last open unit also logs the overall span. Screen changes, the engagement timer and
 * resigning active cut all open spans: they log them and start them again at the same instant,
 * while becoming active only starts them again. Uptimes are read before the queue is entered, so
 * waiting for it does not lengthen a span.
 */
#include "services/measurement/APMAdExposureReporter.h"

#include <cmath>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/APMValue.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// Event parameters hold APMValue only, so an entry whose variant holds another alternative is
// dropped and the rest are kept.
APMEventParameters typed(const APMRawParameters& raw) {
    APMEventParameters parameters;
    for (const auto& [key, value] : raw) {
        if (const APMValue* typedValue = std::get_if<APMValue>(&value))
            parameters.emplace(key, *typedValue);
    }
    return parameters;
}

APMEventParameters currentScreenParameters() {
    return typed(APMScreenViewReporter::sharedInstance()->screenParameters());
}

// Uptimes carry microseconds: the span is taken in whole microseconds first,
// so that a span of exactly one second never reads as 999 ms.
std::int64_t elapsedMilliseconds(double start, double end) {
    // Rounding to microseconds absorbs floating-point error, and the integer division then cuts
    // downwards: 0.9999999 s becomes 1000000 microseconds and 1000 ms, while 1.9996 s becomes 1999
    // ms.
    return std::llround((end - start) * 1e6) / 1000;
}

Value idValue(const std::optional<std::string>& adUnitID) {
    return adUnitID ? Value(*adUnitID) : Value();
}

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
    // Kept for the whole process: its queue and the timer observer use it.
    static auto* shared = [] {
        // The shared_ptr itself is on the heap and is not deleted, so no static destructor takes
        // the reporter away at process exit.
        auto* reporter =
            new std::shared_ptr<APMAdExposureReporter>(std::make_shared<APMAdExposureReporter>());
        (*reporter)->observeEngagementTimer();
        return reporter;
    }();
    return *shared;
}

APMAdExposureReporter::APMAdExposureReporter() : queue_(DispatchQueue::create(kQueueLabel)) {}

APMAdExposureReporter::~APMAdExposureReporter() {
    NSNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
}

// Must run once a shared_ptr owns the object, so the constructor cannot call it: weak_from_this
// would be empty there and the handler would find no reporter.
void APMAdExposureReporter::observeEngagementTimer() {
    std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
    NSNotificationCenter::defaultCenter()->addObserver(
        this,
        [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->handleEngagementTimer();
        },
        kAPMSessionReporterEngagementTimerDidFire, nullptr);
}

void APMAdExposureReporter::beginAdUnitExposure(const std::optional<std::string>& adUnitID) {
    if (!adUnitID || adUnitID->empty()) {
        APMMeasurement::monitor().logWithLevel(
            5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
        return;
    }
    const double now = ZVUTime::uptime();
    std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
    queue_->async([weak, id = *adUnitID, now] {
        auto self = weak.lock();
        if (!self) return;
        // The map has one entry per open unit whatever its count, so the limit is on distinct
        // units; at 100 a further begin is dropped, also for a unit already open.
        if (self->adUnitCounts_.size() >= kMaxAdUnits) {
            APMMeasurement::monitor().logWithLevel(
                5, 1002, "Reached limit on ad units. Ignoring ad unit with ID",
                APMMonitorContext(Value(id)));
            return;
        }
        // Tested before the count is raised, since afterwards the map is not empty and the overall
        // span would get no start.
        if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = now;
        // A nested begin keeps the first start: begins at 10 s and 12 s give a count of 2 and a
        // start of 10 s.
        if (!self->adUnitCounts_.count(id)) self->adUnitStartTimes_[id] = now;
        ++self->adUnitCounts_[id];
    });
}

void APMAdExposureReporter::endAdUnitExposure(const std::optional<std::string>& adUnitID) {
    if (!adUnitID || adUnitID->empty()) {
        APMMeasurement::monitor().logWithLevel(
            5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
        return;
    }
    const double now = ZVUTime::uptime();
    const APMEventParameters screen = currentScreenParameters();
    // Begins queued earlier by the same caller run first on the serial queue, so their units are
    // found here. The references to locals hold because sync waits for the block.
    queue_->sync([&] {
        auto count = adUnitCounts_.find(*adUnitID);
        if (count == adUnitCounts_.end()) {
            APMMeasurement::monitor().logWithLevel(5, 1004,
                                                   "Unknown ad unit. Ignoring ad unit with ID",
                                                   APMMonitorContext(idValue(adUnitID)));
            return;
        }
        if (count->second >= 2) {
            --count->second;
            return;
        }
        // Logged before the erasures, because the start is looked up in adUnitStartTimes_; without
        // it the span would count as 0 ms and be dropped.
        logAdUnitExposureEventOnSerialQueueWithID(*adUnitID, now, screen);
        adUnitCounts_.erase(count);
        adUnitStartTimes_.erase(*adUnitID);
        if (adUnitCounts_.empty()) {
            logAdExposureEventOnSerialQueueWithEndTime(now, screen);
            adExposureStartTime_ = now;
        }
    });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(
    const APMRawParameters& screenParameters) {
    const double now = ZVUTime::uptime();
    const APMEventParameters screen = typed(screenParameters);
    queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(now, screen); });
}

void APMAdExposureReporter::handleScreenDidChangeFromScreen(const APMScreen* from,
                                                            const APMScreen*) {
    // With no screen left behind there is none to credit the time to, so the open spans simply run
    // on.
    if (!from) return;
    logExposureEventsWithScreenParameters(APMScreenParameters(*from));
}

void APMAdExposureReporter::handleEngagementTimer() {
    logExposureEventsWithScreenParameters(
        APMScreenViewReporter::sharedInstance()->screenParameters());
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
    const double now = ZVUTime::uptime();
    // Moves the starts without logging, so that the time spent in the background is not counted as
    // exposure.
    queue_->sync([&] { updateStartTimesOnSerialQueue(now); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const APMScreen* screen) {
    APMRawParameters parameters;
    if (screen) parameters = APMScreenParameters(*screen);
    if (parameters.empty())
        parameters = APMScreenViewReporter::sharedInstance()->screenParameters();
    logExposureEventsWithScreenParameters(parameters);
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const APMEventParameters& screenParameters) {
    for (const auto& [id, count] : adUnitCounts_)
        logAdUnitExposureEventOnSerialQueueWithID(id, endTime, screenParameters);
    if (!adUnitCounts_.empty())
        logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
    // The starts move even when a piece was too short or reporting was off: a piece of 600 ms is
    // lost and is not added to the next one. It comes last because the loggers above still need
    // the old starts.
    updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(
    double endTime, const APMEventParameters& screenParameters) {
    if (!reportingEnabled_) {
        APMMeasurement::monitor().logWithLevel(5, 1005,
                                               "Ad exposure not logged. Reporting is disabled.");
        return;
    }
    // This holds for the cut at resigning active too: it logs only if APMIsAppActive still answers
    // true at that moment.
    if (!APMIsAppActive()) {
        APMMeasurement::monitor().logWithLevel(8, 1010,
                                               "Ad exposure not logged. App is not active.");
        return;
    }
    const std::int64_t milliseconds = elapsedMilliseconds(adExposureStartTime_, endTime);
    if (milliseconds < 1000) {
        APMMeasurement::monitor().logWithLevel(
            8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    // Copied because one cut uses the same screen parameters for several events; each adds its own
    // values and replaces a screen parameter of the same name.
    APMEventParameters parameters = screenParameters;
    parameters.insert_or_assign("_xt", APMValue::initWithInt64(milliseconds));
    APMLogReporterEvent("zd", "_xa", parameters, ZVUTime::wallNow());
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(
    const std::string& adUnitID, double endTime, const APMEventParameters& screenParameters) {
    if (!reportingEnabled_) {
        APMMeasurement::monitor().logWithLevel(
            5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
        return;
    }
    if (adUnitID.empty()) {
        APMMeasurement::monitor().logWithLevel(
            5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
        return;
    }
    if (!APMIsAppActive()) {
        APMMeasurement::monitor().logWithLevel(8, 1011,
                                               "Ad unit exposure not logged. App is not active.");
        return;
    }
    auto start = adUnitStartTimes_.find(adUnitID);
    const std::int64_t milliseconds =
        start == adUnitStartTimes_.end() ? 0 : elapsedMilliseconds(start->second, endTime);
    if (milliseconds < 1000) {
        APMMeasurement::monitor().logWithLevel(
            8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    APMEventParameters parameters = screenParameters;
    const Value idText(adUnitID);
    if (auto idValue = APMValue::initWithString(&idText))
        parameters.insert_or_assign("_ai", *idValue);
    parameters.insert_or_assign("_xt", APMValue::initWithInt64(milliseconds));
    APMLogReporterEvent("zd", "_xu", parameters, ZVUTime::wallNow());
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
    // With nothing open, the next begin sets the overall start itself.
    if (adUnitCounts_.empty()) return;
    for (auto& [id, start] : adUnitStartTimes_) start = time;
    adExposureStartTime_ = time;
}

void APMAdExposureReporter::resetForTesting() {
    reportingEnabled_ = true;
    queue_->sync([&] {
        adUnitCounts_.clear();
        adUnitStartTimes_.clear();
        adExposureStartTime_ = 0;
    });
}

void APMAdExposureReporter::waitForPendingWorkForTesting() {
    // The queue is serial, so this empty block runs only after the begins queued before it.
    queue_->sync([] {});
}

std::int64_t APMAdExposureReporter::openCountForTesting(const std::string& adUnitID) {
    std::int64_t count = 0;
    queue_->sync([&] {
        auto it = adUnitCounts_.find(adUnitID);
        if (it != adUnitCounts_.end()) count = it->second;
    });
    return count;
}
