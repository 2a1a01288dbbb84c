/*
 * Compares the age of a persisted last-activity label with a timeout to decide when a session
 * starts, and turns spans of uptime into events sent through two replaceable callbacks. Becoming
 * active restarts both spans, arms the timer and, if the session has expired while reporting is
 * on, clears the old session properties and starts a new session. Each timer firing in an active
 * app reports the running span through the same method that re-arms the timer. Resigning active
 * reports or cuts the remaining span, logs the background event and cancels the timer last. The
 * span starts are shared between queues under one lock.
 */
#include "services/measurement/APMSessionReporter.h"

#include <algorithm>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// The link is weak, so being registered does not keep a reporter alive. The mutex covers both
// replacing the link and reading it.
struct Registry {
    std::mutex mutex;
    std::weak_ptr<APMSessionReporter> current;
};

Registry& registry() {
    static auto* shared = new Registry();  // read from queue threads until exit
    return *shared;
}

std::shared_ptr<APMRemoteConfig> config() {
    return APMMeasurement::remoteConfig();
}

// Copies just the entries that hold an APMValue; a raw entry of another kind is dropped.
void addScreen(APMEventParameters& parameters, const APMRawParameters& screen) {
    for (const auto& [key, value] : screen) {
        if (const APMValue* typed = std::get_if<APMValue>(&value)) parameters.emplace(key, *typed);
    }
}

}  // namespace

APMSessionReporter::Outlet APMSessionReporter::Outlet::engine() {
    Outlet outlet;
    // The event is built on the calling thread, so its time is the moment of logging; only its
    // handling moves to the worker queue.
    outlet.logInternalEvent = [](const std::string& name, const APMEventParameters& parameters) {
        auto engine = APMMeasurement::sharedInstance();
        if (!engine) return;
        auto event = APMEvent::initWithOrigin("auto", false, name, ZVUTime::wallNow(), 0,
                                              APMEvent::raw(parameters));
        if (!event) return;
        // An engagement event for a screen being left brings that screen's parameters. Adding the
        // current screen's to it would credit the time to the wrong screen.
        if (!APMEventHasScreenParameters(event->parameters()))
            event->addScreenParameters(APMScreenViewReporter::sharedInstance()->screenParameters());
        // A queued task must not keep the engine alive; if the engine is gone when the task runs,
        // the event is dropped.
        std::weak_ptr<APMMeasurement> weak = engine;
        engine->scheduleOnWorkerQueue("APMSessionReporter", [weak, event = *event] {
            if (auto self = weak.lock()) self->handleInternalEventOnWorkerQueue(event);
        });
    };
    outlet.setInternalUserProperty = [](const std::string& name,
                                        const std::optional<APMValue>& value) {
        auto engine = APMMeasurement::sharedInstance();
        if (!engine) return;
        // Removal needs an attribute object too, so a missing value is filled with 0 just to build
        // one; the branch below then removes instead of setting.
        auto attribute = APMUserAttribute::initWithOrigin(
            "auto", name, value.value_or(APMValue::initWithInt64(0)), ZVUTime::wallNow());
        if (!attribute) return;
        if (value)
            engine->setUserAttribute(*attribute);
        else
            engine->removeUserAttribute(*attribute);
    };
    return outlet;
}

std::shared_ptr<APMSessionReporter> APMSessionReporter::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig, Outlet outlet) {
    auto reporter = std::make_shared<APMSessionReporter>(
        ConstructionKey(), std::move(persistedConfig), std::move(outlet));
    std::lock_guard lock(registry().mutex);
    registry().current = reporter;
    return reporter;
}

// Just the last registered reporter is remembered: make A, then B, destroy B, and this answers
// null although A still lives.
std::shared_ptr<APMSessionReporter> APMSessionReporter::current() {
    std::lock_guard lock(registry().mutex);
    return registry().current.lock();
}

// The timer is made but not armed here: its block needs weak_from_this(), which is empty until
// make_shared has finished.
APMSessionReporter::APMSessionReporter(ConstructionKey,
                                       std::shared_ptr<APMPersistedConfig> persistedConfig,
                                       Outlet outlet)
    : persistedConfig_(std::move(persistedConfig)),
      outlet_(std::move(outlet)),
      userEngagementTimer_(std::make_unique<APMAlarm>(DispatchQueue::main(), "Engagement timer")),
      timeoutSessionInterval_(config()->sessionDefaultTimeoutInterval()) {
    const double now = ZVUTime::uptime();
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
}

APMSessionReporter::~APMSessionReporter() {
    // A firing after destruction would still post the notification, because that part of the block
    // does not need the reporter.
    userEngagementTimer_->cancel();
}

void APMSessionReporter::setReportingEnabled(bool enabled) {
    reportingEnabled_ = enabled;
    if (!enabled) {
        userEngagementTimer_->cancel();
        return;
    }
    // A timer already armed is left alone, so enabling twice does not push back the pending
    // firing.
    if (APMIsAppActive() && !userEngagementTimer_->scheduledTimestamp())
        rescheduleUserEngagementTimer();
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
    if (seconds < 0) {
        APMMeasurement::monitor().logWithLevel(
            3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
        seconds = 0;
    }
    timeoutSessionInterval_ = seconds;
}

bool APMSessionReporter::isSessionExpired() {
    const auto age = lastActivity_.ageOf(persistedConfig_->lastSessionActivityClockTime());
    // The comparison is strict: with a timeout of 1800, an age of exactly 1800 still belongs to
    // the session and 1800.5 does not.
    return !age || *age > timeoutSessionInterval_;
}

bool APMSessionReporter::shouldStartNewSession() {
    return APMIsAppActive() && isSessionExpired();
}

bool APMSessionReporter::extendSession() {
    // Expiry is tested before the mark is made; marking first would bring the age to zero and
    // revive a session that had ended.
    if (isSessionExpired()) return false;
    persistedConfig_->setLastSessionActivityClockTime(lastActivity_.markNow());
    return true;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
    persistedConfig_->setLastSessionActivityClockTime(lastActivity_.markNow());
}

std::optional<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) {
    // The ID is the whole part of the timestamp, so 1700000000.9 gives 1700000000, while the
    // attribute's own time keeps the fraction.
    return APMUserAttribute::initWithOrigin(
        "auto", "_sid", APMValue::initWithInt64(static_cast<std::int64_t>(timestamp)), timestamp);
}

std::optional<APMUserAttribute> APMSessionReporter::sessionNumberProperty() {
    return APMUserAttribute::initWithOrigin(
        "auto", "_sno", APMValue::initWithInt64(persistedConfig_->sessionNumber()),
        ZVUTime::wallNow());
}

void APMSessionReporter::setSessionID(const std::optional<std::int64_t>& sessionID,
                                      const std::optional<std::int64_t>& sessionNumber) {
    if (!outlet_.setInternalUserProperty) return;
    auto value = [](const std::optional<std::int64_t>& number) -> std::optional<APMValue> {
        if (!number) return std::nullopt;
        return APMValue::initWithInt64(*number);
    };
    outlet_.setInternalUserProperty("_sid", value(sessionID));
    outlet_.setInternalUserProperty("_sno", value(sessionNumber));
}

void APMSessionReporter::logEvent(const std::string& name, const APMEventParameters& parameters) {
    if (outlet_.logInternalEvent) outlet_.logInternalEvent(name, parameters);
}

void APMSessionReporter::logSessionStartEvent() {
    // Both refusals come before the session number is raised, so a refused start uses up no number
    // and leaves the last activity as it was.
    if (!APMIsAppActive()) {
        APMMeasurement::monitor().logWithLevel(
            7, 33005, "Session start event not logged. Application is not active");
        return;
    }
    if (!reportingEnabled_) return;
    // Must run before the number is read below: with 4 stored it persists 5, and the property and
    // the event both carry 5.
    updatePropertiesForNewSessionStart();
    const auto sessionID = static_cast<std::int64_t>(ZVUTime::wallNow());
    const std::int64_t sessionNumber = persistedConfig_->sessionNumber();
    setSessionID(sessionID, sessionNumber);
    logEvent("_s", {{"_sid", APMValue::initWithInt64(sessionID)},
                    {"_sno", APMValue::initWithInt64(sessionNumber)}});
}

void APMSessionReporter::logUserEngagementEvent() {
    logEngagementEventAndReturnTimeWithScreen(nullptr, false);
}

std::int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(const APMScreen* screen,
                                                                           bool isRedundant) {
    if (!APMIsAppActive()) {
        APMMeasurement::monitor().logWithLevel(
            7, 33006, "User engagement event not logged. Application is not active");
        return 0;
    }
    const bool efficient = config()->efficientEngagementReportingEnabled();
    const bool enabled = reportingEnabled_;
    double incurred = 0;
    {
        // One step under the lock: the span that is reported is exactly the
        // span that is restarted, whatever the other queue does meanwhile.
        std::lock_guard lock(uptimeLock_);
        const double now = ZVUTime::uptime();
        incurred = now - (efficient ? freerideEngagementStartUptime_ : engagementStartUptime_);
        engagementStartUptime_ = now;
        // A redundant event leaves the free-ride span running, so its time is reported again
        // later. With both starts at 100, a redundant event at 130 reports 30 seconds, and a plain
        // one at 150 reports 50.
        if (efficient && !isRedundant) freerideEngagementStartUptime_ = now;
    }
    if (incurred < 0) {
        APMMeasurement::monitor().logWithLevel(
            4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
        incurred = 0;
    }
    std::int64_t milliseconds = 0;
    // The spans were restarted above even with reporting off, so time spent disabled does not leak
    // into the first event after enabling.
    if (enabled) {
        // One event reports an hour at most: a span of 5000 seconds gives 3600000, and 12.3456
        // seconds gives 12345.
        milliseconds = static_cast<std::int64_t>(std::min(incurred, 3600.0) * 1000);
        APMEventParameters parameters{{"_et", APMValue::initWithInt64(milliseconds)}};
        if (screen) addScreen(parameters, APMScreenParameters(*screen));
        // Marks time that a later report will include again, since the free-ride start was not
        // moved.
        if (efficient && isRedundant) parameters.emplace("_fr", APMValue::initWithInt64(1));
        logEvent("_e", parameters);
    }
    // Done whether or not an event was sent, so a session does not expire under a user who is
    // still active.
    persistedConfig_->setLastSessionActivityClockTime(lastActivity_.markNow());
    rescheduleUserEngagementTimer();
    return milliseconds;
}

void APMSessionReporter::logAppBackgroundEvent(std::int64_t milliseconds) {
    if (!reportingEnabled_ || !config()->appBackgroundedEventEnabled()) return;
    if (!APMIsAppActive()) {
        APMMeasurement::monitor().logWithLevel(
            7, 33008, "App backgrounded event not logged. Application is not active");
        return;
    }
    APMEventParameters parameters;
    if (milliseconds >= 1 && config()->efficientEngagementReportingEnabled())
        parameters.emplace("_et", APMValue::initWithInt64(milliseconds));
    logEvent("_ab", parameters);
}

void APMSessionReporter::handleAppDidBecomeActive() {
    {
        // Time spent in the background must not count: leaving at uptime 500 and returning at 800
        // would otherwise add 300 seconds.
        std::lock_guard lock(uptimeLock_);
        const double now = ZVUTime::uptime();
        engagementStartUptime_ = now;
        freerideEngagementStartUptime_ = now;
    }
    rescheduleUserEngagementTimer();
    if (APMIsAppActive() && isSessionExpired() && reportingEnabled_) {
        setSessionID(std::nullopt, std::nullopt);
        logSessionStartEvent();
    }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const APMScreen* screen) {
    auto remote = config();
    const bool backgrounded = remote->appBackgroundedEventEnabled();
    std::int64_t milliseconds = 0;
    // With redundant removal the last span is just cut and travels in "_ab". Otherwise "_e" is
    // logged first, marked redundant when "_ab" is to follow.
    if (backgrounded && remote->redundantEngagementRemovalEnabled())
        milliseconds = cutFreerideEngagementTimeMillis();
    else
        milliseconds = logEngagementEventAndReturnTimeWithScreen(screen, backgrounded);
    logAppBackgroundEvent(milliseconds);
    // Comes last because the engagement event above re-arms the timer; cancelled earlier, it would
    // stay armed in the background.
    userEngagementTimer_->cancel();
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const APMScreen* from, const APMScreen*) {
    // A span under one second is not lost: its start is not moved, so the time joins the next
    // report.
    if (!from || incurredEngagementTime() < 1.0) return;
    auto remote = config();
    if (remote->efficientEngagementReportingEnabled()) {
        if (remote->redundantEngagementRemovalEnabled()) return;
        logEngagementEventAndReturnTimeWithScreen(from, true);
    } else {
        logEngagementEventAndReturnTimeWithScreen(from, false);
    }
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
    std::weak_ptr<APMSessionReporter> weak = weak_from_this();
    // The reporter owns the alarm, so a strong capture in its block would form a cycle and keep
    // both alive.
    userEngagementTimer_->runAfterDelay(config()->sessionEventUserEngagementInterval(), [weak] {
        NSNotificationCenter::defaultCenter()->postNotificationName(
            kAPMSessionReporterEngagementTimerDidFire);
        if (auto self = weak.lock()) self->logUserEngagementEvent();
    });
}

double APMSessionReporter::incurredEngagementTime() {
    const bool efficient = config()->efficientEngagementReportingEnabled();
    double incurred = 0;
    {
        std::lock_guard lock(uptimeLock_);
        incurred = ZVUTime::uptime() -
                   (efficient ? freerideEngagementStartUptime_ : engagementStartUptime_);
    }
    if (incurred < 0) {
        APMMeasurement::monitor().logWithLevel(
            4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
        return 0;
    }
    return incurred;
}

// Reading and restarting happen in one locked step, so no time is lost or taken twice: a start of
// 40 cut at 52.5 answers 12500 and becomes 52.5. The plain engagement start is left alone.
std::int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
    if (!config()->efficientEngagementReportingEnabled()) return 0;
    double incurred = 0;
    {
        std::lock_guard lock(uptimeLock_);
        const double now = ZVUTime::uptime();
        incurred = now - freerideEngagementStartUptime_;
        freerideEngagementStartUptime_ = now;
    }
    if (incurred < 0) {
        APMMeasurement::monitor().logWithLevel(
            4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
        incurred = 0;
    }
    return static_cast<std::int64_t>(incurred * 1000);
}

double APMSessionReporter::engagementStartUptime() const {
    std::lock_guard lock(uptimeLock_);
    return engagementStartUptime_;
}

double APMSessionReporter::freerideEngagementStartUptime() const {
    std::lock_guard lock(uptimeLock_);
    return freerideEngagementStartUptime_;
}
