/*
 * Keeps the current screen and turns each accepted screen view into a "_vs" event. Tracking checks
 * the parameters on the caller's thread, swaps the current screen on a serial queue, then queues a
 * second block that tells the other reporters and builds the event. The event goes through a
 * replaceable logger or, by default, to the engine's worker queue. Reading the current screen
 * works from any thread because a caller already on the serial queue skips the wait. Notification
 * observers feed the two activity flags that decide whether screen views are accepted.
 */
#include "services/measurement/APMScreenViewReporter.h"

#include <mutex>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/measurement/APMAdExposureReporter.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMNumericUtil.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/APMValue.h"

namespace {

constexpr const char* kScreenDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
constexpr const char* kScreenWillResignActive = "NSApplicationWillResignActiveNotification";
constexpr const char* kWindowDidResignKey = "NSWindowDidResignKeyNotification";

// The failure pointer may be null when the caller has no use for the error code.
bool isValidScreenText(const std::string& text, int64_t* failure) {
    const Value object(text);
    return APMDataTypeValidator::isValidScreenParameterValue(&object, failure);
}

// Builds the set in the order id, class, name, and a bad class can end it early. With class "" and
// name "Home" the result is the id and the name. With an invalid class and the same name, the
// current screen yields the id alone, while the previous screen yields the id and the name.
APMRawParameters buildParameters(const APMScreen& screen, const char* idKey, const char* classKey,
                                 const char* nameKey, bool logClassProblems) {
    APMRawParameters parameters;
    parameters.emplace(idKey, APMValue::initWithInt64(screen.instanceID()));
    if (const auto& className = screen.className()) {
        int64_t failure = 0;
        if (className->empty()) {
            if (logClassProblems)
                APMMeasurement::monitor().logWithLevel(3, 31014, "Screen class name is empty");
        } else if (!isValidScreenText(*className, &failure)) {
            // The previous screen's set skips the class and goes on.
            if (logClassProblems) {
                // The logging flag also decides the result here: when it is set, the name is never
                // reached.
                APMMeasurement::monitor().logWithLevel(3, 31015,
                                                       "Screen class name is invalid. Error code",
                                                       APMMonitorContext(Value(failure)));
                return parameters;
            }
        } else {
            parameters.emplace(classKey, APMValue(APMValueTypeString, Value(*className)));
        }
    }
    if (const auto& name = screen.name(); name && !name->empty()) {
        if (!isValidScreenText(*name, nullptr)) return parameters;
        parameters.emplace(nameKey, APMValue(APMValueTypeString, Value(*name)));
    }
    return parameters;
}

// Copies only entries that already hold an APMValue and overwrites equal keys, so screen values
// win over parameters the application sent under the same key.
void addTyped(APMEventParameters& parameters, const APMRawParameters& raw) {
    for (const auto& [key, value] : raw) {
        if (const APMValue* typed = std::get_if<APMValue>(&value))
            parameters.insert_or_assign(key, *typed);
    }
}

struct ReporterEventSink {
    std::mutex mutex;
    APMReporterEventLogger logger;
};

ReporterEventSink& reporterEventSink() {
    static auto* sink = new ReporterEventSink();  // used from queue threads until exit
    return *sink;
}

// Builds the event on the calling thread and hands a copy of it to the engine's worker queue.
void logToEngine(const std::string& origin, const std::string& name,
                 const APMEventParameters& parameters, double timestamp) {
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    auto event =
        APMEvent::initWithOrigin(origin, false, name, timestamp, 0, APMEvent::raw(parameters));
    if (!event) return;
    // This may wait for the screen queue. When the caller is already on that queue, as for "_vs",
    // currentScreen reads in place and does not block.
    if (!APMEventHasScreenParameters(event->parameters()))
        event->addScreenParameters(APMScreenViewReporter::sharedInstance()->screenParameters());
    // A weak reference keeps a queued event from prolonging the engine's life; if the engine is
    // gone by then, the event is dropped.
    std::weak_ptr<APMMeasurement> weak = engine;
    engine->scheduleOnWorkerQueue("APMReporterEvent", [weak, event = *event] {
        if (auto self = weak.lock()) self->handleInternalEventOnWorkerQueue(event);
    });
}

// A present screen name or class must be a string of 1 to 100 characters.
bool screenTextFromParameter(const Dictionary& parameters, const char* key,
                             std::optional<std::string>* text) {
    // A missing key is accepted and leaves the text unset, so false always means that the key is
    // present with a bad value.
    const Value* value = parameters.find(key);
    if (!value) return true;
    if (!APMDataTypeValidator::isValidScreenParameterValue(value, nullptr)) return false;
    *text = value->asString();
    return true;
}

}  // namespace

void APMLogReporterEvent(const std::string& origin, const std::string& name,
                         const APMEventParameters& parameters, double timestamp) {
    APMReporterEventLogger logger;
    {
        // The logger is copied under the lock and called after it is released, so a logger may
        // itself call APMSetReporterEventLogger without deadlocking on this mutex.
        std::lock_guard lock(reporterEventSink().mutex);
        logger = reporterEventSink().logger;
    }
    if (logger)
        logger(origin, name, parameters, timestamp);
    else
        logToEngine(origin, name, parameters, timestamp);
}

void APMSetReporterEventLogger(APMReporterEventLogger logger) {
    std::lock_guard lock(reporterEventSink().mutex);
    reporterEventSink().logger = std::move(logger);
}

APMRawParameters APMScreenParameters(const APMScreen& screen) {
    return buildParameters(screen, "_si", "_sc", "_sn", true);
}

APMRawParameters APMPreviousScreenParameters(const APMScreen& screen) {
    return buildParameters(screen, "_pi", "_pc", "_pn", false);
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
    // Kept for the whole process: queue threads and observers use it.
    static auto* shared = [] {
        // Observers are registered after make_shared has finished, not in the constructor, because
        // weak_from_this yields an empty pointer until a shared_ptr owns the object.
        auto* reporter =
            new std::shared_ptr<APMScreenViewReporter>(std::make_shared<APMScreenViewReporter>());
        (*reporter)->observeApplicationNotifications();
        return reporter;
    }();
    return *shared;
}

// The counter starts at a random value, and the first screen gets that value plus one.
APMScreenViewReporter::APMScreenViewReporter()
    : queue_(DispatchQueue::create(kQueueLabel)),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {}

APMScreenViewReporter::~APMScreenViewReporter() {
    // The observers were added with this same pointer as their key, so one call removes them
    // together.
    NSNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
}

void APMScreenViewReporter::observeApplicationNotifications() {
    auto center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
    center->addObserver(
        this,
        [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->handleApplicationDidBecomeActive();
        },
        kScreenDidBecomeActive, nullptr);
    center->addObserver(
        this,
        [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->handleApplicationWillResignActive();
        },
        kScreenWillResignActive, nullptr);
    center->addObserver(
        this, [](const NSNotification&) {}, kWindowDidResignKey, nullptr);
}

APMRawParameters APMScreenViewReporter::screenParameters() {
    // Two flags are needed to tell "not yet active" from "no longer active". Before the first
    // activation both are false, the test fails, and a screen set early is still reported.
    if (!isAppActive_ && appHasBeenInitialized_) return {};
    auto screen = currentScreen();
    if (!screen) return {};
    APMRawParameters parameters = APMScreenParameters(*screen);
    return parameters;
}

std::optional<APMScreen> APMScreenViewReporter::currentScreen() {
    std::shared_ptr<APMScreen> screen;
    // Queue-confined state; a caller already on the queue reads it in place.
    if (DispatchQueue::currentLabel() == queue_->label()) {
        screen = currentScreen_;
    } else {
        // The captured reference to a local is valid because sync returns only after the block has
        // run.
        queue_->sync([&] { screen = currentScreen_; });
    }
    if (!screen) return std::nullopt;
    // Callers get a copy, so a later screen change cannot alter what they hold.
    return *screen;
}

// Refusals return before the instance counter or the current screen changes. The swap below waits
// for the queue, so this must not be called from a block running on it.
void APMScreenViewReporter::trackScreenWithParameters(const Dictionary& parameters,
                                                      double timestamp) {
    auto& monitor = APMMeasurement::monitor();
    if (!isAppActive_ && appHasBeenInitialized_) {
        monitor.logWithLevel(3, 31026, "Cannot log screen view event when the app is not active");
        return;
    }
    std::optional<std::string> name;
    std::optional<std::string> className;
    if (!screenTextFromParameter(parameters, "screen_name", &name)) {
        // The find result can be dereferenced because the check fails only for a key that exists.
        monitor.logWithLevel(3, 31027, "Received invalid name for screen",
                             APMMonitorContext(*parameters.find("screen_name")));
        return;
    }
    if (!screenTextFromParameter(parameters, "screen_class", &className)) {
        monitor.logWithLevel(3, 31028, "Received invalid class for screen",
                             APMMonitorContext(*parameters.find("screen_class")));
        return;
    }
    // Name and class may both be missing; the screen is then known by its instance id alone.
    auto screen = std::make_shared<APMScreen>(name, className, incrementScreenInstanceID());
    screen->setManuallyTracked(true);
    screen->setEventTimestamp(timestamp);
    monitor.logWithLevel(7, 31029, "Logging screen view with screen name and screen class",
                         APMMonitorContext(name ? Value(*name) : Value()),
                         APMMonitorContext(className ? Value(*className) : Value()));
    std::shared_ptr<APMScreen> previous;
    // Reading the old screen and storing the new one in a single block keeps concurrent calls
    // chained. If A is stored and then B, B's previous screen is A, and no screen is skipped.
    queue_->sync([&] {
        previous = currentScreen_;
        currentScreen_ = screen;
    });

    std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
    // Both screens are captured instead of read again, because another call may have replaced the
    // current screen before this block runs. The shared pointers also keep them alive until then.
    queue_->async([weak, previous, screen, parameters] {
        auto self = weak.lock();
        if (!self) return;
        self->postScreenDidChangeNotificationWithPreviousScreen(previous.get(), screen.get());
        APMRawParameters raw;
        for (const auto& [key, value] : parameters) raw.emplace(key, value);
        const std::string eventName = "screen_view";
        auto converted = APMSanitizeEventParameters(
            raw, &eventName, true, false, APMMeasurement::remoteConfig()->maxPublicEventParams());
        // If sanitizing gives no result, the event still goes out with the screen's own
        // parameters.
        APMEventParameters rest = converted.value_or(APMEventParameters{});
        // These two already travel as "_sn" and "_sc", so the public keys are dropped to avoid
        // sending them twice.
        rest.erase("screen_name");
        rest.erase("screen_class");
        self->logViewScreenEventWithPreviousScreen(previous.get(), screen.get(), rest);
    });
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const APMScreen* previous, const APMScreen* screen) {
    // This test is stricter than the one in trackScreenWithParameters: a screen tracked before the
    // first activation is logged, but its change is not forwarded.
    if (!isAppActive_) return;
    // The first screen has no predecessor, so only the ad-exposure reporter hears of it.
    if (previous) {
        if (auto reporter = APMSessionReporter::current())
            reporter->handleScreenDidChangeFromScreen(previous, screen);
    }
    APMAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous, screen);
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const APMScreen* previous, const APMScreen* screen, const APMEventParameters& parameters) {
    if (!screen) return;
    auto& monitor = APMMeasurement::monitor();
    if (!isAppActive_ && appHasBeenInitialized_) {
        monitor.logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
        return;
    }
    // Later insertions overwrite earlier ones, so the order here sets precedence: the caller's
    // parameters are weakest, and "_mst" is written last.
    APMEventParameters all = parameters;
    addTyped(all, APMScreenParameters(*screen));
    if (previous) {
        addTyped(all, APMPreviousScreenParameters(*previous));
        auto reporter = APMSessionReporter::current();
        // The time is cut only when there is a previous screen and the setting is on; otherwise
        // the session reporter is left untouched. A result below 1 ms adds no "_et".
        if (reporter && APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) {
            const std::int64_t milliseconds = reporter->cutFreerideEngagementTimeMillis();
            if (milliseconds >= 1)
                all.insert_or_assign("_et", APMValue::initWithInt64(milliseconds));
        }
    }
    all.insert_or_assign("_mst", APMValue::initWithInt64(1));
    if (!APMEventHasScreenParameters(all)) {
        monitor.logWithLevel(1, 31012,
                             "Screen view event not logged. Screen parameters were empty");
        return;
    }
    // The event carries the time given when the screen was tracked, not the time at which this
    // queued block runs.
    APMLogReporterEvent("app", "_vs", all, screen->eventTimestamp());
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                          std::optional<std::string>* className) {
    if (!name && !className) return;
    // One fetch serves both outputs, so the name and the class come from the same screen even if
    // it changes meanwhile.
    auto screen = currentScreen();
    if (name) *name = screen ? screen->name() : std::nullopt;
    if (className) *className = screen ? screen->className() : std::nullopt;
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&,
                                          const std::optional<std::string>&) {
    APMMeasurement::monitor().logWithLevel(
        3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

// Unlike trackScreenWithParameters, this checks nothing, logs no event and tells no other
// reporter. It waits for the queue, so it must not be called from there.
APMScreen APMScreenViewReporter::setCurrentScreen(const std::optional<std::string>& name,
                                                  const std::optional<std::string>& className,
                                                  double timestamp) {
    auto screen = std::make_shared<APMScreen>(name, className, incrementScreenInstanceID());
    screen->setManuallyTracked(true);
    screen->setEventTimestamp(timestamp);
    queue_->sync([&] { currentScreen_ = screen; });
    return *screen;
}

std::int64_t APMScreenViewReporter::incrementScreenInstanceID() {
    // Wraps like the platform's signed counter, without undefined overflow.
    std::int64_t current = currentScreenInstanceID_.load();
    std::int64_t next = 0;
    // When another thread got in first, the failed exchange reloads the current value and the sum
    // is redone, so concurrent callers get different ids. At the upper limit, 9223372036854775807
    // is followed by -9223372036854775808.
    do {
        next = static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1);
    } while (!currentScreenInstanceID_.compare_exchange_weak(current, next));
    return next;
}

void APMScreenViewReporter::handleApplicationDidBecomeActive() {
    // The flags are set before the reporters are told, so isAppActive already answers true inside
    // their handlers.
    isAppActive_ = true;
    appHasBeenInitialized_ = true;
    if (auto reporter = APMSessionReporter::current()) reporter->handleAppDidBecomeActive();
    APMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
}

void APMScreenViewReporter::handleApplicationWillResignActive() {
    // The active flag stays set: once active, the library treats the
    // application as active for the rest of the process.
    if (auto reporter = APMSessionReporter::current())
        reporter->handleAppWillResignActiveWithScreen(nullptr);
    APMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(nullptr);
}

// The next screen gets the seed plus one: after a seed of 41, its id is 42.
void APMScreenViewReporter::resetForTesting(std::int64_t instanceIDSeed) {
    isAppActive_ = false;
    appHasBeenInitialized_ = false;
    currentScreenInstanceID_ = instanceIDSeed;
    queue_->sync([&] { currentScreen_.reset(); });
}

void APMScreenViewReporter::waitForPendingWorkForTesting() {
    // The queue is serial, so an empty block runs only after everything queued before it. Events
    // already passed on to the engine's worker queue are not waited for.
    queue_->sync([] {});
}

// The first call creates the shared reporter and registers its observers as a side effect.
bool APMIsAppActive() {
    return APMScreenViewReporter::sharedInstance()->isAppActive();
}
