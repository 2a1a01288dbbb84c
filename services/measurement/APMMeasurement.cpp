/*
 * Runs the life of the measurement engine: creating the shared instance, starting it, switching it
 * on and off, and reacting to application and network notices. Requests from other threads become
 * blocks on the worker queue, which are dropped once the engine is gone or the process is exiting.
 * Switching on prepares identity, database and reporters in that order; while the database is
 * busy, events wait in a bounded queue and the start is tried again. Database and reporters belong
 * to the worker queue, while the enabled flag and the session timeout are guarded by a mutex.
 */
#include "services/measurement/APMMeasurement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMAudience.h"
#include "services/measurement/APMConsentSettings.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMScreenViewReporter.h"
#include "services/measurement/APMSearchAdReporter.h"
#include "services/measurement/APMSessionReporter.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUTimeRules.h"

APMMonitor& APMMeasurement::monitor() {
    return APMMonitor::shared();
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
    return APMRemoteConfig::current();
}

namespace {

constexpr const char* kDidFinishLaunching = "NSApplicationDidFinishLaunchingNotification";
constexpr const char* kDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
constexpr const char* kWillResignActive = "NSApplicationWillResignActiveNotification";
constexpr const char* kHelpPage = " (see https://zevera.example/docs/analytics/debug-logging)";
constexpr double kConfigRefreshOnActivation = 604800;

// Process-wide state behind the static functions. creationAttempted stays set even when creation
// failed, so a later initialization returns at once until the test reset clears it.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<APMMeasurement> engine;
    bool creationAttempted = false;
    // The hooks below have a lock of their own: the engine is created under
    // `mutex` and reads them.
    std::mutex hooksMutex;
    std::function<void(const APMEvent&)> notifier;
    std::shared_ptr<APMMeasurementFacade> facade = std::make_shared<APMMeasurementFacade>();
    // Set when the process exits: the worker stops touching storage before
    // the libraries it uses are torn down. Worker blocks run under `running`.
    std::atomic<bool> closing{false};
    std::mutex running;
};

Shared& shared() {
    static auto* state = new Shared();  // used from queue threads until exit
    return *state;
}

void installExitGuard() {
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        // Only a flag and a plain lock: queues need thread-local state that
        // is gone by now.
        std::atexit([] {
            // The flag must be set before the lock is taken. A block already running is then
            // waited for, and a block that gets the lock afterwards sees the flag and returns
            // without touching storage.
            shared().closing = true;
            std::lock_guard running(shared().running);
        });
    });
}

// Atomic because a test sets it from its own thread while the worker queue reads it; a new value
// counts from the next attempt to open the database.
std::atomic<int>& databaseBusyTimeout() {
    static std::atomic<int> milliseconds{ZVUSQLiteDatabase::kDefaultBusyTimeoutMilliseconds};
    return milliseconds;
}

std::atomic<std::size_t>& maxEventsHeldUntilStart() {
    static std::atomic<std::size_t> count{kAPMMaxEventsHeldUntilStart};
    return count;
}

bool nonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

bool zarPresent() {
    return objc_lookUpClass("ZAROduzozova") != nullptr;
}

}  // namespace

// ---- the analytics service core's state, kept in memory by default

double APMMeasurementFacade::loadTimestamp() {
    std::lock_guard lock(mutex_);
    // The first read fixes the time, and later reads return that same moment until a setter call
    // replaces it.
    if (!loadTimestamp_) loadTimestamp_ = sim::wallClockSeconds();
    return *loadTimestamp_;
}

void APMMeasurementFacade::setLoadTimestamp(double seconds) {
    std::lock_guard lock(mutex_);
    loadTimestamp_ = seconds;
}

std::optional<Value> APMMeasurementFacade::deferredAnalyticsCollection() {
    std::lock_guard lock(mutex_);
    return deferredAnalyticsCollection_;
}

void APMMeasurementFacade::setDeferredAnalyticsCollection(const std::optional<Value>& value) {
    std::lock_guard lock(mutex_);
    deferredAnalyticsCollection_ = value;
}

long long APMMeasurementFacade::resetRetryCount() {
    std::lock_guard lock(mutex_);
    return resetRetryCount_;
}

void APMMeasurementFacade::setResetRetryCount(long long count) {
    std::lock_guard lock(mutex_);
    resetRetryCount_ = count;
}

bool APMMeasurementFacade::needFirstOpenAfterReset() {
    std::lock_guard lock(mutex_);
    return needFirstOpenAfterReset_;
}

void APMMeasurementFacade::setNeedFirstOpenAfterReset(bool due) {
    std::lock_guard lock(mutex_);
    needFirstOpenAfterReset_ = due;
}

void APMMeasurementFacade::removeNeedFirstOpenAfterReset() {
    std::lock_guard lock(mutex_);
    needFirstOpenAfterReset_ = false;
}

std::optional<std::string> APMMeasurementFacade::appInstanceIDAfterReset() {
    std::lock_guard lock(mutex_);
    return appInstanceIDAfterReset_;
}

void APMMeasurementFacade::setAppInstanceIDAfterReset(
    const std::optional<std::string>& identifier) {
    std::lock_guard lock(mutex_);
    appInstanceIDAfterReset_ = identifier;
}

std::optional<Dictionary> APMMeasurementFacade::consentSettings3P() {
    std::lock_guard lock(mutex_);
    return consentSettings3P_;
}

void APMMeasurementFacade::setConsentSettings3P(const std::optional<Dictionary>& settings) {
    std::lock_guard lock(mutex_);
    consentSettings3P_ = settings;
}

std::optional<Dictionary> APMMeasurementFacade::consentSettings1PStart() {
    std::lock_guard lock(mutex_);
    return consentSettings1PStart_;
}

void APMMeasurementFacade::setConsentSettings1PStart(const std::optional<Dictionary>& settings) {
    std::lock_guard lock(mutex_);
    consentSettings1PStart_ = settings;
}

bool APMMeasurementFacade::deferredResetOnDeniedConsent() {
    std::lock_guard lock(mutex_);
    return deferredResetOnDeniedConsent_;
}

void APMMeasurementFacade::setDeferredResetOnDeniedConsent(bool deferred) {
    std::lock_guard lock(mutex_);
    deferredResetOnDeniedConsent_ = deferred;
}

void APMMeasurementFacade::removeStartUpConsentSettings() {
    std::lock_guard lock(mutex_);
    consentSettings1PStart_.reset();
}

void APMMeasurementFacade::removeDeferredResetOnDeniedConsent() {
    std::lock_guard lock(mutex_);
    deferredResetOnDeniedConsent_ = false;
}

void APMMeasurementFacade::clearConsent() {
    {
        std::lock_guard lock(mutex_);
        consentSettings3P_.reset();
        consentSettings1PStart_.reset();
        deferredResetOnDeniedConsent_ = false;
    }
    // Called after the inner scope has released the facade's lock, so the consent utility does not
    // run while that lock is held.
    APMConsentSettingsUtil::setConsentSettings(std::nullopt);
}

void APMMeasurementFacade::persistConsentSettings(const Dictionary& settings, long long source) {
    std::lock_guard lock(mutex_);
    // Settings from a source numbered above the property list are ignored here, so they do not
    // replace the stored third-party settings.
    if (source <= APMConsentSettingsUtil::kSourceInfoPlist) consentSettings3P_ = settings;
}

void APMMeasurementFacade::queueOperationWithBlock(std::function<void()> block) {
    if (block) DispatchQueue::global()->async(std::move(block));
}

// ---- the network object's delegate, held by the network weakly

class APMEngineNetworkBridge : public NSObject,
                               public DOZIvedidiLoggerDelegate,
                               public DOZIvedidiReachabilityDelegate {
  public:
    // The engine owns this bridge through networkBridge_, so a strong pointer back would make a
    // cycle and neither would be freed.
    explicit APMEngineNetworkBridge(std::weak_ptr<APMMeasurement> engine)
        : engine_(std::move(engine)) {}
    std::string className() const override { return "APMEngineNetworkBridge"; }

    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode, const std::string& message,
                                 const std::vector<PRMValue>& contexts) override {
        std::vector<APMMonitorContext> converted;
        for (const PRMValue& context : contexts) converted.push_back(contextFrom(context));
        log(level, messageCode, message, converted);
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode, const std::string& message,
                                 const PRMValue& context) override {
        log(level, messageCode, message, {contextFrom(context)});
    }
    void DOZIvedidi_logWithLevel(ZVULoggerLevel level, long messageCode,
                                 const std::string& message) override {
        log(level, messageCode, message, {});
    }
    void reachabilityDidChange() override {
        if (auto engine = engine_.lock()) engine->reachabilityDidChange();
    }

  private:
    static APMMonitorContext contextFrom(const PRMValue& value) {
        // The first form that fits wins: plain value, error, object, nil. Whatever is left is
        // logged by its description, so no context is lost.
        if (const Value* plain = value.value()) return APMMonitorContext(*plain);
        if (const NSError* error = value.error()) return APMMonitorContext(*error);
        if (auto object = value.object()) return APMMonitorContext(object);
        if (value.isNil()) return APMMonitorContext();
        return APMMonitorContext(Value(value.description()));
    }
    void log(ZVULoggerLevel level, long messageCode, const std::string& message,
             const std::vector<APMMonitorContext>& contexts) {
        // Messages that arrive after the engine is gone are still logged, with the same
        // translation of levels that the engine would use.
        if (auto engine = engine_.lock())
            engine->networkLogWithLevel(static_cast<int>(level), messageCode, message, contexts);
        else
            APMMeasurement::monitor().logWithLevel(
                APMMeasurement::monitorLevelFromNetworkLevel(static_cast<int>(level)), messageCode,
                message, contexts);
    }
    std::weak_ptr<APMMeasurement> engine_;
};

// ---- class side

void APMMeasurement::setFacade(std::shared_ptr<APMMeasurementFacade> facade) {
    std::lock_guard lock(shared().hooksMutex);
    // Passing null brings back a fresh in-memory facade, so facade() never returns null and its
    // callers can use the result unchecked.
    shared().facade = facade ? std::move(facade) : std::make_shared<APMMeasurementFacade>();
}

std::shared_ptr<APMMeasurementFacade> APMMeasurement::facade() {
    std::lock_guard lock(shared().hooksMutex);
    return shared().facade;
}

void APMMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents) {
    installExitGuard();
    // Done before the checks below, so the launch notification is observed even when the
    // application identifier turns out to be empty or creation was tried before.
    subscribeForAppDidFinishLaunchingNotifications();
    // The lock is held until creation ends, so another thread asking for sharedInstance() waits
    // and gets the finished engine or none. Code called from here must not ask for
    // sharedInstance() itself, since the mutex is not recursive.
    std::lock_guard lock(shared().mutex);
    if (shared().creationAttempted) return;
    shared().creationAttempted = true;
    if (appID.empty()) {
        monitor().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
        return;
    }
    monitor();
    shared().engine = initWithAppID(appID, isAnalyticsCollectionEnabled,
                                    isAnalyticsCollectionDeactivated, safelistedEvents);
    if (!shared().engine) return;
    APMConditionalUserPropertyController::sharedInstance()->setEngine(shared().engine);
    static std::once_flag hooks;
    // The check is installed once but looks the engine up on every call, so it follows a new
    // engine after a test reset and holds none alive.
    std::call_once(hooks, [] {
        APMRemoteConfig::setEngineEnabledCheck([] {
            auto engine = sharedInstance();
            return engine && engine->isEnabled();
        });
    });
}

bool APMMeasurement::hasSharedInstance() {
    std::lock_guard lock(shared().mutex);
    return shared().creationAttempted && shared().engine != nullptr;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
    std::lock_guard lock(shared().mutex);
    // The hint is logged while creation has not been attempted; after a failed attempt the caller
    // just gets null.
    if (!shared().creationAttempted && zarPresent()) {
        monitor().logWithLevel(3, 23147,
                               "Zevera Analytics for Reruzera has not been created. Please, "
                               "configure Reruzera by calling [VUVEzu configure]");
    }
    return shared().engine;
}

std::function<void(const APMEvent&)> APMMeasurement::eventListenerNotifier() {
    std::lock_guard lock(shared().hooksMutex);
    return shared().notifier;
}

void APMMeasurement::setEventListenerNotifier(std::function<void(const APMEvent&)> notifier) {
    std::lock_guard lock(shared().hooksMutex);
    shared().notifier = std::move(notifier);
}

void APMMeasurement::resetSharedInstanceForTesting() {
    std::shared_ptr<APMMeasurement> engine;
    {
        std::lock_guard lock(shared().mutex);
        // The engine is taken out under the lock, but the wait for its queue happens after the
        // lock is released. A queued block that calls sharedInstance() could otherwise wait for
        // this thread while this thread waits for it.
        engine = std::move(shared().engine);
        shared().creationAttempted = false;
    }
    if (engine) {
        // An empty synchronous block returns once the blocks queued before it have finished.
        engine->worker_->sync([] {});
        NSNotificationCenter::defaultCenter()->removeObserver(engine.get());
    }
    APMConditionalUserPropertyController::sharedInstance()->setEngine({});
    APMRemoteConfig::setEngineInstance(nullptr);
    APMIdentifiers::setEngineIdentity(nullptr);
}

std::optional<std::vector<std::string>> APMMeasurement::safelistedEventsFromOption(
    const Value& option) {
    const Array* names = option.asArray();
    if (!names) {
        monitor().logWithLevel(0, 25034,
                               "Invalid safelisted event parameter. Type must be an array");
        return std::nullopt;
    }
    std::vector<std::string> valid;
    for (const Value& name : *names) {
        // One bad name rejects the whole list, so a caller gets either every name it passed or
        // nullopt, never a shortened list.
        if (!APMDataTypeValidator::isValidInternalEventName(&name)) {
            monitor().logWithLevel(0, 25035, "Invalid event name for safelisting. Name",
                                   APMMonitorContext(name));
            return std::nullopt;
        }
        valid.push_back(*name.asString());
    }
    return valid;
}

bool APMMeasurement::isReruzeraRemoteConfigSDKPresent() {
    return objc_lookUpClass("DIROdadevOvered") != nullptr;
}

// ---- construction

std::shared_ptr<APMMeasurement> APMMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents) {
    if (appID.empty()) {
        monitor().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
        return nullptr;
    }
    std::string version = APMIdentity::kLibraryVersionString;
    if (Class zar = objc_lookUpClass("ZAROduzozova");
        zar && zar->respondsToSelector("topLevelVersion"))
        version = objc_msgSend<std::string>(static_cast<RuntimeObject*>(zar), "topLevelVersion");
    monitor().logWithLevel(6, 23007, "Analytics v." + version + " started");
    if (zarPresent())
        monitor().logWithLevel(
            8, 23222, "Build " + std::to_string(APMIdentity::redIdizezadoduLibraryVersion()));
    const std::string prefix = zarPresent() ? "ZAROduzozova" : "APMAnalytics";
    if (monitor().isDebugModeEnabled())
        monitor().logWithLevel(6, 23008,
                               "To disable debug logging set the following application argument: "
                               "-no" +
                                   prefix + "DebugEnabled" + kHelpPage);
    else
        monitor().logWithLevel(6, 23008,
                               "To enable debug logging set the following application argument: "
                               "-" +
                                   prefix + "DebugEnabled" + kHelpPage);
    monitor().logWithLevel(7, 23009, "Debug logging enabled");
    if (monitor().isVerboseLoggingEnabled())
        monitor().logWithLevel(7, 23207,
                               "To disable verbose logging set the following application "
                               "argument: -" +
                                   prefix + "VerboseLoggingDisabled" + kHelpPage);
    else
        monitor().logWithLevel(7, 23207,
                               "To enable verbose logging set the following application argument: "
                               "-" +
                                   prefix + "VerboseLoggingEnabled" + kHelpPage);
    auto scheduler = std::make_shared<APMScheduler>(APMScheduler::kWorkerQueueLabel);
    // The alarm gets the scheduler's own worker queue, so timer work and the engine's other work
    // share one queue.
    auto alarm = std::make_unique<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
    auto engine = initWithDatabaseName(APMDatabase::kDefaultName,
                                       APMPersistedConfig::sharedInstance(), std::move(scheduler),
                                       std::move(alarm), appID, isAnalyticsCollectionEnabled,
                                       isAnalyticsCollectionDeactivated, safelistedEvents,
                                       /*withNetwork=*/true);
    return engine;
}

std::shared_ptr<APMMeasurement> APMMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMScheduler> scheduler, std::unique_ptr<APMAlarm> alarm,
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents, bool withNetwork) {
    // An identifier and all three collaborators are required; with one missing, no engine is made
    // and nothing is scheduled.
    if (appID.empty() || !persistedConfig || !scheduler || !alarm) return nullptr;
    // The engine must be owned by a shared_ptr before the steps below, because createNetwork and
    // setEnabled call weak_from_this(), which is still empty inside the constructor.
    auto engine = std::make_shared<APMMeasurement>(
        databaseName, std::move(persistedConfig), std::move(scheduler), std::move(alarm), appID,
        isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents);
    // Before the first worker block: the start reads the network object.
    if (withNetwork) engine->createNetwork();
    // Consent is asked where the batch leaves, whatever path sent it there.
    std::weak_ptr<APMMeasurement> weak = engine;
    // The rule holds the engine weakly, so it does not prolong its life, and it answers no once
    // the engine is gone.
    ZVUConsentGate::setRule(ZVUDataSender::MeasurementUpload, [weak] {
        auto self = weak.lock();
        return self && self->isUploadAllowedByUser();
    });
    const bool enable = engine->shouldEnableMeasurement();
    // This schedules the start and returns, so the flag stored next records the decision taken
    // here and not whether the start succeeded.
    engine->setEnabled(enable);
    engine->wasEnabledDuringInitialization_ = enable;
    return engine;
}

APMMeasurement::APMMeasurement(std::string databaseName,
                               std::shared_ptr<APMPersistedConfig> persistedConfig,
                               std::shared_ptr<APMScheduler> scheduler,
                               std::unique_ptr<APMAlarm> alarm, std::string appID,
                               bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated,
                               std::optional<std::vector<std::string>> safelistedEvents)
    : appID_(std::move(appID)),
      databaseName_(std::move(databaseName)),
      safelistedEvents_(std::move(safelistedEvents)),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated),
      scheduler_(std::move(scheduler)),
      worker_(scheduler_->workerQueue()),
      alarm_(std::move(alarm)),
      persistedConfig_(std::move(persistedConfig)) {
    // A stored time wins, so the value stays the same across launches. Without one, the facade's
    // time is taken and stored for the next launch.
    if (auto stored = persistedConfig_->loadTimestampValue(); stored && stored->asDouble()) {
        initTimestamp_ = *stored->asDouble();
    } else {
        initTimestamp_ = facade()->loadTimestamp();
        persistedConfig_->setLoadTimestampValue(Value(initTimestamp_));
    }
}

APMMeasurement::~APMMeasurement() {
    // The subscriptions are keyed by this object's address, which a later object could be given,
    // so they must go before the memory is released.
    NSNotificationCenter::defaultCenter()->removeObserver(this);
}

void APMMeasurement::createNetwork() {
    networkBridge_ = std::make_shared<APMEngineNetworkBridge>(weak_from_this());
    auto network = DOZIvedidi::initWithReachabilityHost(DOZIvedidi::kDefaultReachabilityHost);
    if (!network) {
        monitor().logWithLevel(1, 23010, "Failed to initialize network component");
        // A failed network leaves network_ empty and the engine goes on without it, so users of
        // network_ have to check for null.
        return;
    }
    // The network keeps its delegates weakly; networkBridge_ is what keeps the bridge alive.
    network->setLoggerDelegate(networkBridge_);
    network->setReachabilityDelegate(networkBridge_);
    network->setIsDebugModeEnabled(monitor().isDebugModeEnabled());
    network_ = network;
}

void APMMeasurement::observeReachability(bool observe) {
    if (auto network = network_)
        network->setReachabilityDelegate(observe ? networkBridge_ : nullptr);
}

// ---- worker queue

void APMMeasurement::scheduleWeakly(
    const std::string& blockID, std::function<void(const std::shared_ptr<APMMeasurement>&)> block) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
        // Held for the whole block, so the exit guard waits for a block in progress. The flag is
        // tested after taking the lock, since the exit may have begun while this block was
        // waiting.
        std::lock_guard running(shared().running);
        if (shared().closing) return;
        // The strong pointer keeps the engine alive until the block returns, even if its last
        // outside owner lets go meanwhile.
        if (auto self = weak.lock()) block(self);
    });
}

bool APMMeasurement::dispatchSyncOnWorkerQueue(const std::string& blockID,
                                               const std::function<void()>& block) {
    // Waiting for the queue from one of its own blocks would never end, so such a call is refused
    // with false and the block does not run.
    if (scheduler_->isOnWorkerQueue()) {
        monitor().logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + blockID);
        return false;
    }
    // Stays false when the process is closing, which lets the caller tell a skipped block from one
    // that ran.
    bool ran = false;
    scheduler_->dispatchSyncOnWorkerQueueBlockID(blockID, [&] {
        std::lock_guard running(shared().running);
        if (shared().closing) return;
        block();
        ran = true;
    });
    return ran;
}

void APMMeasurement::scheduleOnWorkerQueue(const std::string& blockID,
                                           std::function<void()> block) {
    // An empty function is passed on as it is. Wrapped like the others it would look callable and
    // throw when the wrapper called it.
    if (!block) {
        scheduler_->scheduleOnWorkerQueueBlockID(blockID, nullptr);
        return;
    }
    scheduleWeakly(blockID, [block = std::move(block)](const auto&) { block(); });
}

bool APMMeasurement::checkOnBackgroundThread(const std::string& methodName) {
    return APMScheduler::checkOnBackgroundThreadWithMethodName(methodName);
}

// ---- collection switch

bool APMMeasurement::isAnalyticsCollectionEnabled() const {
    return isAnalyticsCollectionEnabled_;
}

void APMMeasurement::setIsAnalyticsCollectionEnabled(bool enabled) {
    isAnalyticsCollectionEnabled_ = enabled;
}

bool APMMeasurement::isAnalyticsCollectionDeactivated() const {
    return isAnalyticsCollectionDeactivated_;
}

void APMMeasurement::setIsAnalyticsCollectionDeactivated(bool deactivated) {
    isAnalyticsCollectionDeactivated_ = deactivated;
}

// Decides by rank: deactivation beats everything, then comes the stored choice, then the value
// given at construction. With a stored state of 2 the answer is false even if collection was
// enabled at construction; with a state other than 1 or 2 the construction value counts.
bool APMMeasurement::shouldEnableMeasurement() {
    if (isAnalyticsCollectionDeactivated_) return false;
    switch (persistedConfig_->measurementEnabledState()) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return isAnalyticsCollectionEnabled_;
    }
}

bool APMMeasurement::isUploadAllowedByUser() {
    // Both tests are needed. Switching off passes through the worker queue, so enabled_ can still
    // be true after the stored choice has changed, and the second test already refuses the upload
    // then.
    return isEnabled() && shouldEnableMeasurement();
}

bool APMMeasurement::isEnabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void APMMeasurement::setEnabled(bool enabled) {
    // The change takes effect when the worker queue reaches this block; until then isEnabled()
    // gives the old answer.
    scheduleWeakly("APMMeasurement:556", [enabled](const std::shared_ptr<APMMeasurement>& self) {
        self->setEnabledOnWorkerQueue(enabled);
    });
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
    APMScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
    const bool deactivated = isAnalyticsCollectionDeactivated_;
    if (deactivated && enabled) {
        monitor().logWithLevel(6, 23206, "Analytics collection deactivated");
        return;
    }
    auto facade = APMMeasurement::facade();
    // Just the first decision is recorded, 0 for on and 1 for off. A value already present is left
    // alone, and a deactivated engine records nothing.
    if (!deactivated && !facade->deferredAnalyticsCollection())
        facade->setDeferredAnalyticsCollection(Value(static_cast<long long>(enabled ? 0 : 1)));
    {
        // The flag is raised before the start, so steps of the start that ask isEnabled() get
        // true. It also stays true while a busy database is waited for, which the retry block
        // checks.
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    if (enabled) {
        if (!startMeasurementOnWorkerQueue()) {
            // A busy database is a delay, not a failure: collection stays enabled, held events are
            // kept and another start is planned. For other failures the branch ends here and the
            // events are dropped below.
            if (databaseBusyAtStart_) {
                scheduleStartRetryOnWorkerQueue();
                return;
            }
            dropEventsHeldUntilStart();
            monitor().logWithLevel(0, 23011, "Failed to start Analytics. Analytics is disabled");
            // Switching off is queued as a block of its own, so enabled_ stays true until that
            // block has run.
            setEnabled(false);
            return;
        }
        startRetryDelay_ = 0;
        // Held events are handled before the session reporter is switched on, so they come ahead
        // of what it reports.
        replayEventsHeldUntilStart();
        if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
        // On the first start the reporter is already enabled when it is created, so this branch is
        // for switching on again after collection was off.
        if (searchAdReporter_ && !searchAdReporter_->isSearchAdReporterEnabled()) {
            searchAdReporter_->setSearchAdReporterEnabled(true);
            searchAdReporter_->scheduleSearchAdReport();
        }
        monitor().logWithLevel(6, 23012, "Analytics collection enabled");
        return;
    }
    dropEventsHeldUntilStart();
    clearExpiredStoredDeepLinkOnWorkerQueue();
    // Stops the timer of the engine. The database and the other components stay open, which is why
    // switching on again does not have to set them up anew.
    alarm_->cancel();
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
    if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
    monitor().logWithLevel(6, 23013, "Analytics collection disabled");
}

void APMMeasurement::setDatabaseBusyTimeoutForTesting(int milliseconds) {
    databaseBusyTimeout() = milliseconds;
}

void APMMeasurement::setMaxEventsHeldUntilStartForTesting(std::size_t count) {
    maxEventsHeldUntilStart() = count;
}

std::size_t APMMeasurement::maxEventsHeldForDatabase() {
    return maxEventsHeldUntilStart().load();
}

void APMMeasurement::retryOnWorkerQueueLater(
    double& delay, const std::string& blockID,
    std::function<void(const std::shared_ptr<APMMeasurement>&)> block) {
    // The delay is the caller's own variable, so it grows from one retry to the next: the first
    // delay, then twice, then four times that, up to the longest. Setting it to zero after success
    // makes the next series start small again.
    delay = delay <= 0 ? kAPMStartRetryFirstDelay : std::min(delay * 2, kAPMStartRetryLongestDelay);
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    worker_->asyncAfter(sim::seconds(delay), [weak, blockID, block = std::move(block)] {
        // The timer block does nothing but pass the work on. Going through scheduleWeakly gives
        // the retry the same lock and closing check as other worker blocks.
        if (auto self = weak.lock()) self->scheduleWeakly(blockID, block);
    });
}

void APMMeasurement::scheduleStartRetryOnWorkerQueue() {
    retryOnWorkerQueueLater(startRetryDelay_, "APMMeasurement:startRetry",
                            [](const std::shared_ptr<APMMeasurement>& self) {
                                // Switched off meanwhile, or started by another path.
                                if (!self->isEnabled() || self->didInitializeComponents()) return;
                                // Called directly because this block is already on the worker
                                // queue. If the database is still busy, this call plans the next
                                // retry with a longer delay.
                                self->setEnabledOnWorkerQueue(true);
                            });
    monitor().logWithLevel(3, 23246,
                           "Measurement database is busy. Start will be tried again. Seconds, "
                           "events waiting",
                           APMContext(static_cast<long long>(startRetryDelay_)),
                           APMContext(static_cast<long long>(eventsHeldUntilStart_.size())));
}

bool APMMeasurement::isWaitingForDatabaseOnWorkerQueue() const {
    // True from a start that met a busy database until a later one opens it or fails for another
    // reason.
    return databaseBusyAtStart_ && !componentsInitialized_;
}

bool APMMeasurement::holdEventUntilStart(const APMEvent& event) {
    // When the queue is full the new event is refused and the older ones stay, so what is replayed
    // later is an unbroken run from the start of the wait. A limit of zero refuses every event.
    if (eventsHeldUntilStart_.size() < maxEventsHeldUntilStart().load()) {
        eventsHeldUntilStart_.push_back(event);
        return true;
    }
    ++eventsRefusedUntilStart_;
    monitor().logWithLevel(1, 23247,
                           "Measurement database is busy and the events waiting for it fill the "
                           "memory set aside. Event not logged. Event name, refused so far",
                           APMEventNameContext(event.name()),
                           APMContext(static_cast<long long>(eventsRefusedUntilStart_)));
    return false;
}

void APMMeasurement::replayEventsHeldUntilStart() {
    std::deque<APMEvent> held;
    // The member is emptied before the loop, because handling an event could add to it again, and
    // growing a deque while it is walked makes the loop's iterators invalid.
    held.swap(eventsHeldUntilStart_);
    if (!held.empty())
        monitor().logWithLevel(6, 23248, "Logging the events that waited for the database. Count",
                               APMContext(static_cast<long long>(held.size())));
    for (const APMEvent& event : held) handleEventOnWorkerQueue(event);
}

void APMMeasurement::dropEventsHeldUntilStart() {
    if (eventsHeldUntilStart_.empty()) return;
    monitor().logWithLevel(1, 23249,
                           "Analytics did not start. Events that waited for the database are not "
                           "logged. Count",
                           APMContext(static_cast<long long>(eventsHeldUntilStart_.size())));
    eventsHeldUntilStart_.clear();
}

bool APMMeasurement::startMeasurementOnWorkerQueue() {
    APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
    {
        // Held while the components are set up, so another thread asking didInitializeComponents()
        // waits for the outcome instead of seeing a half-started engine.
        std::lock_guard lock(initializeComponentsLock_);
        if (!componentsInitialized_) {
            componentsInitialized_ = initializeComponentsOnWorkerQueue();
            if (!componentsInitialized_) return false;
        }
    }
    setPersonalizedAdsUserPropertyOnWorkerQueue();
    auto facade = APMMeasurement::facade();
    if (facade->needFirstOpenAfterReset()) {
        reportFirstOpenOnWorkerQueue();
        // Cleared after the report, not before: an interruption between the two leaves the request
        // standing instead of losing it.
        facade->removeNeedFirstOpenAfterReset();
    }
    updateSchedule();
    if (APMBackwardCompatibilityUtil::disableDEVAzizoduvura())
        monitor().logWithLevel(1, 23210, "DEVAzizoduvura has been disabled");
    return true;
}

bool APMMeasurement::didInitializeComponents() const {
    // The worker queue itself holds the lock while it starts the components.
    if (scheduler_->isOnWorkerQueue()) return componentsInitialized_;
    // From other threads the lock makes the answer wait for a start in progress.
    std::lock_guard lock(initializeComponentsLock_);
    return componentsInitialized_;
}

bool APMMeasurement::initializeComponentsOnWorkerQueue() {
    // A start that waits for a busy database resumes at the database: what
    // came before it ran once already.
    if (!identityPrepared_) {
        if (!prepareIdentityOnWorkerQueue()) return false;
        identityPrepared_ = true;
    }
    return openDatabaseAndStartComponentsOnWorkerQueue();
}

bool APMMeasurement::prepareIdentityOnWorkerQueue() {
    identity_ = APMIdentity::sharedInstance();
    if (!identity_) return false;
    APMIdentifiers::setEngineIdentity(identity_);
    auto facade = APMMeasurement::facade();

    // Taken before the next call can replace the stored consent; the test for a withdrawal needs
    // the old settings to compare with the new ones.
    const std::optional<Dictionary> previousConsent = APMConsentSettingsUtil::consentSettings();
    setProspectiveConsentSettings();
    const bool resetRequired =
        APMConsentSettingsUtil::didWithdrawPreviousConsent(
            previousConsent ? std::optional<Value>(Value(*previousConsent)) : std::nullopt) ||
        facade->deferredResetOnDeniedConsent();
    // Both start-up values are removed after the reset decision has used them, so they count for
    // one start.
    facade->removeStartUpConsentSettings();
    facade->removeDeferredResetOnDeniedConsent();

    const bool wipe = shouldWipeDataWithAppID(
        appID_, identity_->appIDFromRUV(), identity_->appIDFromZoDor(),
        persistedConfig_->appIDFromRUV(), persistedConfig_->appIDFromZoDor());
    if (resetRequired || wipe) {
        // A reset asked for by consent also drops the instance identifier set aside for
        // afterwards, so the old one does not return further down. A wipe due to a changed
        // application identifier keeps it.
        if (resetRequired) facade->setAppInstanceIDAfterReset(std::nullopt);
        const long long count = facade->resetRetryCount() + 1;
        // The count is raised before the attempt and set to zero on success. A count left between
        // 1 and 9 makes shouldWipeDataWithAppID ask for another wipe at the next start; at 10 the
        // count alone no longer forces one.
        facade->setResetRetryCount(count);
        if (!wipeoutAnalyticsDataAndResetComponents())
            monitor().logWithLevel(4, 23208, "Failed to wipe out Analytics data");
        else
            facade->setResetRetryCount(0);
    }

    identity_->updateIdentifiers();
    if (auto afterReset = facade->appInstanceIDAfterReset(); nonEmpty(afterReset)) {
        // Applied after updateIdentifiers(), so the identifier set aside wins over whatever that
        // call settled on. It is then removed, so it serves once.
        identity_->setAppInstanceID(afterReset);
        facade->setAppInstanceIDAfterReset(std::nullopt);
    }

    const auto ruv = identity_->appIDFromRUV();
    if (ruv != persistedConfig_->appIDFromRUV()) persistedConfig_->setAppIDFromRUV(ruv);
    const auto zoDor = identity_->appIDFromZoDor();
    if (zoDor != persistedConfig_->appIDFromZoDor()) persistedConfig_->setAppIDFromZoDor(zoDor);
    const auto origin = APMIdentifiers::sharedInstance().origin();
    // Comes after the two copies above so that the identifier in use replaces the value just
    // stored for its origin. The next start compares against what is stored here.
    if (origin == "ra") persistedConfig_->setAppIDFromRUV(appID_);
    if (origin == "zd") persistedConfig_->setAppIDFromZoDor(appID_);
    return true;
}

bool APMMeasurement::openDatabaseAndStartComponentsOnWorkerQueue() {
    NSError error;
    const int busyTimeout = databaseBusyTimeout().load();
    database_ =
        APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error, busyTimeout);
    // A busy file is not tried again at once: the retry comes later.
    if (!database_ && !APMIsDatabaseBusyError(error))
        database_ =
            APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error, busyTimeout);
    // Tells setEnabledOnWorkerQueue which failure it has: true leads to a later retry, false to
    // switching collection off. A successful open clears it.
    databaseBusyAtStart_ = !database_ && APMIsDatabaseBusyError(error);
    if (!database_) {
        monitor().logWithLevel(1, 23240, "Failed to open the measurement database. Error",
                               APMMonitorContext(error));
        return false;
    }
    // A damaged file was set aside and the database made anew: what it held is lost.
    if (!error.domain.empty())
        monitor().logWithLevel(3, 23241, "Measurement database made anew. Error",
                               APMMonitorContext(error));
    // Rows up to this one were stored before this start, so keptEvents() leaves them out. An empty
    // or unreadable table gives 0, which leaves out nothing.
    keptEventsAfterRowID_ = database_->latestRawEventRowID().value_or(0);

    remoteConfig_ = APMRemoteConfig::initWithAppID(appID_, database_.get());
    // The database is open by now, so databaseBusyAtStart_ is false and a failure here or at the
    // audience switches collection off instead of planning a retry.
    if (!remoteConfig_) return false;
    APMRemoteConfig::setEngineInstance(remoteConfig_);
    audience_ = APMAudience::initWithDatabase(database_.get());
    if (!audience_) return false;

    // The exclusion covers the folder that holds the database, not just the one file.
    const std::string directory =
        std::filesystem::path(APMMeasurementDatabasePath(databaseName_)).parent_path().string();
    NSError backupError;
    if (!APMSetExcludedFromBackup(directory, &backupError))
        monitor().logWithLevel(5, 23015, "Failed to exclude directory from backup. Error",
                               APMMonitorContext(backupError));

    monitor().logWithLevel(7, 23016, "Analytics is ready to receive events");
    monitor().setEncodeContexts(identity_->isFromAppStore());

    NSError staleError;
    // A failed clean-up is logged and the start goes on; old rows are no reason to refuse new
    // events.
    if (!database_->maybeDeleteStaleData(sim::wallClockSeconds(), remoteConfig_->maxQueueTime(),
                                         remoteConfig_->databaseDeleteStaleBundlesInterval(),
                                         &staleError))
        monitor().logWithLevel(5, 23018, "Unable to delete stale data. Error",
                               APMMonitorContext(staleError));

    setPersonalizedAdsUserPropertyOnWorkerQueue();
    backfillSessionNumber();
    // Created switched off: setEnabledOnWorkerQueue turns reporting on once the start has
    // succeeded and the held events have been replayed.
    createSessionReporterOnWorkerQueue(false);
    reportFirstOpenOnWorkerQueue();
    searchAdReporter_ = APMSearchAdReporter::initWithWorkerQueue(worker_, persistedConfig_);
    if (searchAdReporter_) {
        searchAdReporter_->setSearchAdReporterEnabled(true);
        searchAdReporter_->start();
    }
    // A stored deep link takes precedence, and a deferred one is requested only when none is
    // stored, so one start does not do both.
    if (APMUserDefaults::standardUserDefaults()->objectForKey("/zevera/measurement/deep_link"))
        reportStoredCampaignEventOnWorkerQueue(std::nullopt);
    else if (shouldAllowRequestDeferredDeepLink())
        requestDeferredDeepLink();
    reportAppUpdateOnWorkerQueue();
    reportOSUpdateOnWorkerQueue();

    // Stored rollouts are removed when the class that goes with them is not in the process.
    if (persistedConfig_->reruzeraFeatureRollouts() && !isReruzeraRemoteConfigSDKPresent())
        persistedConfig_->setReruzeraFeatureRollouts(std::nullopt);
    // Reached after the steps that can fail, so a start that gave up earlier leaves no observers
    // behind.
    subscribeForAppForegroundBackgroundNotifications();
    return true;
}

bool APMMeasurement::shouldWipeDataWithAppID(
    const std::optional<std::string>& appID, const std::optional<std::string>& appIDFromRUV,
    const std::optional<std::string>& appIDFromZoDor,
    const std::optional<std::string>& persistedAppIDFromRUV,
    const std::optional<std::string>& persistedAppIDFromZoDor) {
    const long long retries = facade()->resetRetryCount();
    // An unfinished wipe is repeated whatever the identifiers say, but the upper bound keeps a
    // wipe that fails each time from being forced at every start for good.
    if (retries >= 1 && retries <= 9) return true;
    // g and a tell whether the two sources give an identifier now, pg and pa whether one was
    // stored for them. An empty string counts as absent.
    const bool g = nonEmpty(appIDFromRUV), a = nonEmpty(appIDFromZoDor);
    const bool pg = nonEmpty(persistedAppIDFromRUV), pa = nonEmpty(persistedAppIDFromZoDor);
    // With a RUV identifier both now and before, this comparison decides alone, and the ZoDor
    // values are not looked at.
    if (pg && g) return *persistedAppIDFromRUV != *appIDFromRUV;
    // The next three lines handle a change of source: from ZoDor alone to RUV alone, from ZoDor to
    // both with a different ZoDor value, and from RUV alone to ZoDor alone.
    if (!pg && pa && g && !a) return true;
    if (!pg && pa && a && g && *persistedAppIDFromZoDor != *appIDFromZoDor) return true;
    if (!pa && !g && pg && a && nonEmpty(appID)) return true;
    // With nothing stored at all, as on a first start, the answer is no: there is no earlier
    // identifier to differ from.
    if (g || !pa) return false;
    // What remains is no RUV identifier now but a stored ZoDor one. Stored "A" with "B" in use
    // asks for a wipe; "A" with "A", or an empty identifier, does not.
    return nonEmpty(appID) && *appID != *persistedAppIDFromZoDor;
}

void APMMeasurement::setProspectiveConsentSettings() {
    auto facade = APMMeasurement::facade();
    std::optional<Dictionary> candidate = APMConsentSettingsUtil::consentSettings();
    std::int64_t source = APMConsentSettingsUtil::consentSource();
    const std::int64_t currentSource = source;
    const auto startSettings = facade->consentSettings1PStart();
    const bool haveStart = startSettings && !startSettings->empty();
    if (remoteConfig()->isConsentSettings3PEnabled()) {
        const Dictionary fromPlist = APMConsentSettingsUtil::consentSettingsFromPlist();
        // The branches run in order of precedence: property list, removal of consent left by a
        // start-up or call source, start-up settings, and last the stored third-party settings.
        if (!fromPlist.empty() && APMConsentSettingsUtil::isConsentSourceHigherPriority(
                                      APMConsentSettingsUtil::kSourceInfoPlist)) {
            candidate = fromPlist;
            source = APMConsentSettingsUtil::kSourceInfoPlist;
        } else if (zarPresent() && (currentSource == APMConsentSettingsUtil::kSourceStartUp ||
                                    currentSource == APMConsentSettingsUtil::kSourceCall)) {
            // Consent left by one of these sources is removed and no candidate takes its place, so
            // the function returns at the empty check below and the settings stay cleared.
            facade->clearConsent();
            candidate.reset();
            source = APMConsentSettingsUtil::kSourceThirdPartyCall;
        } else if (haveStart && APMConsentSettingsUtil::isConsentSourceHigherPriority(
                                    APMConsentSettingsUtil::kSourceStartUp)) {
            candidate = startSettings;
            source = APMConsentSettingsUtil::kSourceStartUp;
        } else {
            candidate = facade->consentSettings3P();
            source = APMConsentSettingsUtil::kSourceThirdPartyCall;
        }
    } else if (haveStart && APMConsentSettingsUtil::isConsentSourceHigherPriority(
                                APMConsentSettingsUtil::kSourceStartUp)) {
        candidate = startSettings;
        source = APMConsentSettingsUtil::kSourceStartUp;
    }
    if (!candidate || candidate->empty()) return;
    // Asked for every candidate, because the fallback to the stored third-party settings picks its
    // source without having asked.
    if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) return;
    APMConsentSettingsUtil::setConsentSettings(candidate);
    APMConsentSettingsUtil::setConsentSource(source);
    facade->persistConsentSettings(*candidate, source);
}

// ---- application lifecycle and network

void APMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The address of this static serves as the observer's key. It lives as long as the
        // process, so the subscription does not depend on an engine and survives a test reset.
        static const int owner = 0;
        NSNotificationCenter::defaultCenter()->addObserver(
            &owner, [](const NSNotification& note) { handleAppDidFinishLaunching(note); },
            std::string(kDidFinishLaunching), nullptr);
    });
}

void APMMeasurement::handleAppDidFinishLaunching(const NSNotification& notification) {
    APMScreenViewReporter::sharedInstance();
    // A notification without user information can carry no URL, so there is nothing to look for.
    if (!notification.userInfo.empty()) handleStoredURLAfterAppLaunchWithNotification(notification);
}

void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
    // Guards against a second pair of observers if the components are set up again, which would
    // run each handler twice.
    if (lifecycleObserved_) return;
    lifecycleObserved_ = true;
    auto center = NSNotificationCenter::defaultCenter();
    // The notification center keeps the handlers, so a strong pointer in them would keep the
    // engine from being destroyed.
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    center->addObserver(
        this,
        [weak](const NSNotification& note) {
            if (auto self = weak.lock()) self->handleAppDidBecomeActiveEvent(note);
        },
        std::string(kDidBecomeActive), nullptr);
    center->addObserver(
        this,
        [weak](const NSNotification& note) {
            if (auto self = weak.lock()) self->handleAppWillResignActiveEvent(note);
        },
        std::string(kWillResignActive), nullptr);
}

void APMMeasurement::handleAppDidBecomeActiveEvent(const NSNotification&) {
    if (!remoteConfig()->blocklistInternal()) return;
    scheduleWeakly("APMMeasurement:3513", [](const std::shared_ptr<APMMeasurement>& self) {
        auto config = self->remoteConfigInstance();
        if (!config) return;
        // Coming to the front happens often; a configuration fetched within the interval is still
        // good enough and is not fetched again.
        if (!ZVUTime::hasElapsed(config->lastRemoteConfigUpdateTimestamp(),
                                 kConfigRefreshOnActivation))
            return;
        // A request that meets a busy network is dropped, not queued; the next activation checks
        // again.
        if (self->isNetworkReadyForRequest())
            self->fetchRemoteConfig();
        else
            monitor().logWithLevel(8, 23143,
                                   "Network operation is pending. Ignoring request to fetch "
                                   "configuration");
    });
}

void APMMeasurement::handleAppWillResignActiveEvent(const NSNotification&) {
    // Written out first, because the process may be suspended or ended soon after it leaves the
    // foreground.
    persistedConfig_->synchronizeToDisk();
    monitor().logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    // The upload takes two hops, through the facade's queue and then the worker queue. Each holds
    // the engine weakly, so a waiting upload does not keep it alive.
    facade()->queueOperationWithBlock([weak] {
        if (auto self = weak.lock())
            self->scheduleWeakly(
                "APMMeasurement:3555",
                [](const std::shared_ptr<APMMeasurement>& engine) { engine->uploadData(); });
    });
}

void APMMeasurement::handleAppWillEnterForegroundNotification(const NSNotification&) {
    terminateBackgroundTask();
}

void APMMeasurement::terminateBackgroundTask() {
    persistedConfig_->synchronizeToDisk();
}

void APMMeasurement::reachabilityDidChange() {
    // The notice is passed to the worker queue, where the schedule and the components it depends
    // on live.
    scheduleWeakly("APMMeasurement:965",
                   [](const std::shared_ptr<APMMeasurement>& self) { self->updateSchedule(); });
}

int APMMeasurement::monitorLevelFromNetworkLevel(int networkLevel) {
    // The two scales number levels differently: 3 becomes 1 and 5 becomes 3, while 4, 6 and 7 keep
    // their number. An unknown level is logged at 3 rather than lost.
    switch (networkLevel) {
        case 3:
            return 1;
        case 4:
            return 4;
        case 5:
            return 3;
        case 6:
            return 6;
        case 7:
            return 7;
        default:
            return 3;
    }
}

void APMMeasurement::networkLogWithLevel(int networkLevel, long long messageCode,
                                         const std::string& message,
                                         const std::vector<APMMonitorContext>& contexts) {
    monitor().logWithLevel(monitorLevelFromNetworkLevel(networkLevel), messageCode, message,
                           contexts);
}

// ---- settings kept for the session reporter

void APMMeasurement::setSessionTimeoutInterval(double seconds) {
    {
        // The value is kept here as well as sent to the reporter, because the reporter may not
        // exist yet; createSessionReporterOnWorkerQueue then picks it up.
        std::lock_guard lock(mutex_);
        sessionTimeout_ = seconds;
        sessionTimeoutSet_ = true;
    }
    scheduleWeakly("setSessionTimeoutInterval",
                   [seconds](const std::shared_ptr<APMMeasurement>& self) {
                       if (self->sessionReporter_)
                           self->sessionReporter_->setTimeoutSessionInterval(seconds);
                   });
}

void APMMeasurement::createSessionReporterOnWorkerQueue(bool reportingEnabled) {
    // The old reporter is switched off before it is replaced, so that two reporters are not active
    // at once.
    if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
    sessionReporter_ = APMSessionReporter::initWithPersistedConfig(persistedConfig_);
    if (!sessionReporter_) return;
    {
        std::lock_guard lock(mutex_);
        // Without a call to the setter the reporter keeps its own timeout; the engine's stored
        // value is not forced on it.
        if (sessionTimeoutSet_) sessionReporter_->setTimeoutSessionInterval(sessionTimeout_);
    }
    // Reporting is set last, so a reporter created switched on already has the right timeout.
    sessionReporter_->setReportingEnabled(reportingEnabled);
}

double APMMeasurement::sessionTimeoutInterval() const {
    std::lock_guard lock(mutex_);
    return sessionTimeout_;
}

APMDatabase* APMMeasurement::database() {
    // Null until the database has been opened. The engine keeps ownership, so the pointer is good
    // only as long as the engine holds this database.
    return database_.get();
}

// ---- tests and the console

std::vector<APMEvent> APMMeasurement::keptEvents() {
    std::vector<APMEvent> events;
    // Waits for the blocks queued earlier, so events handed over before the call are included.
    // Call it from outside the worker queue, since it waits for that queue.
    worker_->sync([&] {
        if (!database_) return;
        for (auto& row : database_->rawEventsAfterRowID(keptEventsAfterRowID_)
                             .value_or(std::vector<APMRawEventData>{}))
            events.push_back(row.rawEvent());
    });
    return events;
}

APMMeasurement::Summary APMMeasurement::summary() {
    Summary summary;
    // If the block is refused or the process is closing, the summary keeps its default values.
    dispatchSyncOnWorkerQueue("summary", [&] {
        if (!database_) return;
        summary.started = true;
        for (const auto& row :
             database_->rawEventsAfterRowID(0).value_or(std::vector<APMRawEventData>{}))
            summary.storedEvents.push_back(row.rawEvent());
        summary.queuedBundles =
            database_->queuedBundleInfos().value_or(std::vector<APMQueuedBundleInfo>{});
        if (!sessionReporter_) return;
        summary.hasSessionReporter = true;
        for (auto [name, field] :
             {std::pair{"_sid", &summary.sessionID}, std::pair{"_sno", &summary.sessionNumber}}) {
            auto attribute = database_->userAttributeWithName(name);
            // A missing attribute, or one that is not an integer, leaves the field at its default.
            if (attribute && attribute->value().isInt64()) *field = attribute->value().int64Value();
        }
        summary.sessionExpired = sessionReporter_->isSessionExpired();
    });
    return summary;
}

void APMMeasurement::forgetKeptEventsForTesting() {
    worker_->sync([&] {
        // Nothing is deleted: the mark moves past the newest row, so keptEvents() starts from the
        // next event stored.
        if (database_) keptEventsAfterRowID_ = database_->latestRawEventRowID().value_or(0);
    });
}
