/*
 * Looks up remotely controlled values by key for one app, and fetches and activates new ones. A
 * lookup tries the active content, then the defaults, then falls back to an empty static value.
 * Fetching and activating are separate steps: activation copies the fetched content over the
 * active content, which is where lookups read. Setting defaults, changing settings and activating
 * run as tasks on one serial queue shared by the instances. These calls return before their task
 * has run, so a count of pending changes tells lookups when to wait for the queue.
 */
#include "services/remoteconfig/DIROdadevOvered.h"

#include <atomic>
#include <mutex>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/core/RZRComponentContainer.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/remoteconfig/DIROdadevOveredComponent.h"
#include "services/remoteconfig/RCNLog.h"
#include "services/remoteconfig/RCNSharedInstance.h"
#include "services/remoteconfig/RCNPersonalization.h"
#include "services/util/ZVUTimeRules.h"

namespace {

std::shared_ptr<DIROdadevOveredValue> staticValue() {
    return DIROdadevOveredValue::initWithData(Data{}, DIROdadevOveredSource::Static);
}

// Allocated once and not deleted, so the slot stays usable while other static objects are
// destroyed at exit.
RCNSharedInstance<DIROdadevOvered>& unconfigured() {
    static auto* slot = new RCNSharedInstance<DIROdadevOvered>();
    return *slot;
}

// Changes queued on the shared queue that lookups must see (defaults,
// activation): while any is pending a lookup waits for the queue, otherwise
// it reads the content at once.
std::atomic<int> queuedChanges{0};

// The count rises on the calling thread, before the task is queued, and falls when the task's
// closure is destroyed. After setDefaults returns, a lookup on the same thread therefore finds
// either a count above 0 and waits, or a task already done. Closures hold it through a shared_ptr,
// because it cannot be copied and a copied closure must not count twice. The count covers the
// whole process, so a change on one instance makes lookups on the others wait too.
struct QueuedChange {
    QueuedChange() { ++queuedChanges; }
    QueuedChange(const QueuedChange&) = delete;
    ~QueuedChange() { --queuedChanges; }
};

}  // namespace

void DIROdadevOvered::resetForTesting() {
    unconfigured().reset();
    // Lets tasks that are already queued finish before the shared content and database they may be
    // using are reset.
    sharedRemoteConfigSerialQueue()->sync([] {});
    RCNConfigContent::resetSharedInstanceForTesting();
    RCNConfigDBManager::resetSharedInstanceForTesting();
}

std::shared_ptr<DispatchQueue> DIROdadevOvered::sharedRemoteConfigSerialQueue() {
    static const auto queue =
        DispatchQueue::create("com.zevera.ZeveraConfigService.DIROdadevOvered");
    return queue;
}

std::shared_ptr<DIROdadevOvered> DIROdadevOvered::remoteConfig() {
    return remoteConfigWithRZRNamespace("reruzera");
}

std::shared_ptr<DIROdadevOvered> DIROdadevOvered::remoteConfigWithApp(
    const std::shared_ptr<VUVEzu>& app) {
    return remoteConfigWithRZRNamespace("reruzera", app);
}

// Gives null for a namespace other than "reruzera" when no app is configured or the default app
// has no provider for it. For "reruzera" itself, the standalone instance steps in.
std::shared_ptr<DIROdadevOvered> DIROdadevOvered::remoteConfigWithRZRNamespace(
    const std::string& ns) {
    if (!VUVEzu::isDefaultAppConfigured()) {
        RCNLog(ZVULoggerLevel::Error, "I-RCN000047",
               "VUVEzu not configured. Please make sure you have called [VUVEzu configure]");
        return standaloneInstance(ns);
    }
    if (auto config = remoteConfigWithRZRNamespace(ns, VUVEzu::defaultApp())) return config;
    return standaloneInstance(ns);
}

std::shared_ptr<DIROdadevOvered> DIROdadevOvered::standaloneInstance(const std::string& ns) {
    if (ns != "reruzera") return nullptr;
    // Lookups still answer the stored content and the defaults.
    return unconfigured().get(
        [] { return std::make_shared<DIROdadevOvered>(VUVEzu::kDefaultAppName); });
}

// Throws at the first option that is missing or empty, in the order listed. With an app ID present
// and an empty sender ID, the exception names ZCMSenderID and projectID is not looked at.
void DIROdadevOvered::checkRequiredOptions(const RZROptions& options) {
    const std::pair<const char*, std::optional<std::string>> required[] = {
        {"zeveraAppID", options.zeveraAppID()},
        {"ZCMSenderID", options.ZCMSenderID()},
        {"projectID", options.projectID()}};
    for (const auto& [field, value] : required) {
        if (!value || value->empty())
            throw NSException("com.reruzera.config",
                              std::string("Reruzera Remote Config is missing the required ") +
                                  field +
                                  " property from the configured ReruzeraApp and will not be able "
                                  "to function properly. Please fix this issue to ensure that "
                                  "Reruzera is correctly configured.");
    }
}

std::shared_ptr<DIROdadevOvered> DIROdadevOvered::remoteConfigWithRZRNamespace(
    const std::string& ns, const std::shared_ptr<VUVEzu>& app) {
    if (!app) return nullptr;
    if (auto provider = RZRComponentType::instanceForProtocol<DIROdadevOveredProvider>(
            DIROdadevOveredProviderProtocol(), app->container()))
        return provider->remoteConfigForNamespace(ns);
    RCNLog(ZVULoggerLevel::Error, "I-RCN000070",
           "Remote Config is not registered with the app " + app->name() + ".");
    return nullptr;
}

// The namespace key joins both names, so "reruzera" and an app called "A" give "reruzera:A". It is
// built from appName_ because the argument has been moved from by then, so appName_ must stay
// declared before namespace_.
DIROdadevOvered::DIROdadevOvered(std::string appName, std::string RZRNamespace,
                                 std::shared_ptr<RZROptions> options,
                                 std::shared_ptr<ZAROduzozovaInterop> analytics,
                                 std::shared_ptr<RCNConfigDBManager> db,
                                 std::shared_ptr<RCNConfigContent> content)
    : appName_(std::move(appName)),
      namespace_(RZRNamespace + ":" + appName_),
      content_(content ? std::move(content) : RCNConfigContent::sharedInstance()),
      db_(db ? std::move(db) : RCNConfigDBManager::sharedInstance()),
      queue_(sharedRemoteConfigSerialQueue()) {
    settings_ = std::make_shared<RCNConfigSettings>(
        db_, namespace_, appName_, options ? options->zeveraAppID() : std::nullopt);
    // The default app's controller when A/B testing is registered.
    auto controller = RZRExperimentController::sharedInstance();
    if (!controller) controller = std::make_shared<RZRExperimentController>(analytics);
    experiment_ = RCNConfigExperiment::create(db_, std::move(controller), queue_);
    // Starting values in seconds: a timeout of one minute and a fetch interval of 12 hours. They
    // are set before the stored metadata is loaded, so they cannot overwrite anything that load
    // restores.
    settings_->setFetchTimeout(60);
    settings_->setMinimumFetchInterval(43200);
    fetch_ = RCNConfigFetch::create(content_, settings_, analytics, experiment_, queue_, namespace_,
                                    options);
    settings_->loadConfigFromMetadataTable();
    if (analytics) {
        // The listener list exists only when there is analytics; without it, addListener drops
        // what it is given. The lambda holds the personalization object itself and not this
        // instance, because a queued listener call may run after the instance is gone.
        listeners_.emplace();
        personalization_ = std::make_shared<RCNPersonalization>(analytics);
        addListener(
            [personalization = personalization_](const std::string& key, const Dictionary& config) {
                personalization->logArmActive(key, config);
            });
    }
}

void DIROdadevOvered::addListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    if (listeners_ && listener) {
        listeners_->push_back(std::move(listener));
        // Set after the listener is in the list, so lookups can test for listeners without taking
        // the lock. Nothing here sets it back to false.
        anyListener_.store(true, std::memory_order_release);
    }
}

bool DIROdadevOvered::hasListeners() const {
    return anyListener_.load(std::memory_order_acquire);
}

// Listeners run later on the serial queue, outside the lock. Each task carries its own copy of the
// listener, key and config, so it depends neither on the list nor on the caller's arguments.
void DIROdadevOvered::callListeners(const std::string& key, const Dictionary& config) const {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    if (!listeners_) return;
    for (const auto& listener : *listeners_)
        queue_->async([listener, key, config] { listener(key, config); });
}

// A name that already has a colon is returned as it is: "x:y" stays "x:y", while "x" becomes "x:"
// plus the app name.
std::string DIROdadevOvered::fullyQualifiedNamespace(const std::string& ns) const {
    return ns.find(':') == std::string::npos ? ns + ":" + appName_ : ns;
}

// An empty synchronous task on a serial queue returns once the work queued before it is done. That
// includes fetch tasks that happen to be ahead, although fetches alone do not raise the count and
// so do not cause a wait.
void DIROdadevOvered::waitForQueuedChanges() const {
    if (queuedChanges.load() > 0) queue_->sync([] {});
}

// Does not return null: without an active value or a default, the caller gets the empty static
// value. The content is asked whether a report is due only if a listener exists, and listeners are
// then told through the queue, so the lookup does not wait for them. An active value with an
// unexpected source is logged and still returned.
std::shared_ptr<DIROdadevOveredValue> DIROdadevOvered::configValueForKey(
    const std::string& key) const {
    waitForQueuedChanges();
    bool reportDue = false;
    if (auto active =
            content_->activeValueForKey(namespace_, key, hasListeners() ? &reportDue : nullptr)) {
        if (active->source() != DIROdadevOveredSource::Remote) {
            RCNLog(ZVULoggerLevel::Error, "I-RCN000001",
                   "Key " + key + " should come from source:0 instead coming from source: " +
                       std::to_string(static_cast<long>(active->source())) + ".");
        }
        if (reportDue)
            if (auto config = content_->configForKey(namespace_, key)) callListeners(key, *config);
        return active;
    }
    auto result = content_->valueForKey(RCNDBSource::Default, namespace_, key);
    return result ? result : staticValue();
}

// Reads one source with no fallback to another, so unlike the lookup above it can return null for
// an unknown key. It does not notify listeners either.
std::shared_ptr<DIROdadevOveredValue> DIROdadevOvered::configValueForKey(
    const std::string& key, DIROdadevOveredSource source) const {
    if (source == DIROdadevOveredSource::Static) return staticValue();
    waitForQueuedChanges();
    return content_->valueForKey(
        source == DIROdadevOveredSource::Remote ? RCNDBSource::Active : RCNDBSource::Default,
        namespace_, key);
}

std::shared_ptr<DIROdadevOveredValue> DIROdadevOvered::defaultValueForKey(
    const std::string& key) const {
    auto value = configValueForKey(key, DIROdadevOveredSource::Default);
    if (value && value->source() != DIROdadevOveredSource::Default)
        RCNLog(ZVULoggerLevel::Error, "I-RCN000002",
               "Key " + key + " should come from source:1 instead coming from source: " +
                   std::to_string(static_cast<long>(value->source())));
    return value;
}

std::vector<std::string> DIROdadevOvered::allKeysFromSource(DIROdadevOveredSource source) const {
    if (source == DIROdadevOveredSource::Static) return {};
    waitForQueuedChanges();
    return content_->keys(
        source == DIROdadevOveredSource::Remote ? RCNDBSource::Active : RCNDBSource::Default,
        namespace_);
}

// Searches the active keys only, not the defaults. A null or empty prefix selects all of them.
// rfind with position 0 can match at the start alone, so prefix "ab" takes "abc" but not "cab".
std::set<std::string> DIROdadevOvered::keysWithPrefix(
    const std::optional<std::string>& prefix) const {
    std::set<std::string> keys;
    for (const auto& key : allKeysFromSource(DIROdadevOveredSource::Remote))
        if (!prefix || prefix->empty() || key.rfind(*prefix, 0) == 0) keys.insert(key);
    return keys;
}

// The dictionary is copied before the call returns, so later edits by the caller have no effect;
// nullopt counts as an empty dictionary. The task holds the content and settings instead of this
// instance, so it still runs if the instance is released first. The outer dictionary is keyed by
// the full namespace.
void DIROdadevOvered::setDefaults(const std::optional<Dictionary>& defaults) {
    Dictionary copy = defaults.value_or(Dictionary{});
    auto content = content_;
    auto settings = settings_;
    auto ns = namespace_;
    queue_->async([content, settings, ns, copy, change = std::make_shared<QueuedChange>()] {
        content->copyFromDictionary(Dictionary{{ns, copy}}, RCNDBSource::Default, ns);
        settings->setLastSetDefaultsTimeInterval(ZVUTime::wallNow());
    });
}

// Takes the file name without its extension. If the file is not found, cannot be read or parsed,
// or does not hold a dictionary, the method returns before setDefaults and the current defaults
// stay in force.
void DIROdadevOvered::setDefaultsFromPlistFileName(const std::string& fileName) {
    auto notFound = [&] {
        RCNLog(ZVULoggerLevel::Warning, "I-RCN000037",
               "The plist file '" + fileName + "' could not be found by Remote Config.");
    };
    if (fileName.empty()) {
        notFound();
        return;
    }
    auto path = NSBundle::mainBundle()->pathForResource(fileName, "plist");
    if (!path) {
        notFound();
        return;
    }
    auto data = sim::FileSystem::readFile(*path, {sim::FileSystem::kSettingsReadLimit});
    if (!data) return;
    auto plist = PropertyListSerialization::propertyListWithData(*data);
    if (!plist || !plist->isDictionary()) return;
    setDefaults(*plist->asDictionary());
}

void DIROdadevOvered::fetchWithCompletionHandler(FetchCompletion completion) {
    auto settings = settings_;
    auto fetch = fetch_;
    // The interval is read inside the task, so a setConfigSettings call made just before this
    // fetch already applies to it.
    queue_->async([settings, fetch, completion] {
        fetch->fetchConfigWithExpirationDuration(settings->minimumFetchInterval(), completion);
    });
}

void DIROdadevOvered::fetchWithExpirationDuration(double seconds, FetchCompletion completion) {
    fetch_->fetchConfigWithExpirationDuration(seconds, std::move(completion));
}

namespace {
std::atomic<int> inFlight{0};
}  // namespace

int DIROdadevOvered::fetchAndActivateInFlight() {
    return inFlight.load();
}

void DIROdadevOvered::waitForPendingWrites() {
    // The order matters: tasks on the serial queue can issue database writes, so that queue is
    // drained first and the database queue after it. The other way round, writes issued by the
    // last tasks would be missed.
    sharedRemoteConfigSerialQueue()->sync([] {});
    RCNConfigDBManager::sharedInstance()->waitForQueue();
}

void DIROdadevOvered::fetchAndActivateWithCompletionHandler(FetchAndActivateCompletion caller) {
    ++inFlight;
    // Counted down once the caller's block has run on the main queue.
    FetchAndActivateCompletion completion = [caller](DIROdadevOveredFetchAndActivateStatus status,
                                                     std::optional<NSError> error) {
        if (caller) caller(status, error);
        --inFlight;
    };
    std::weak_ptr<DIROdadevOvered> weak = weakSelf();
    fetchWithCompletionHandler([weak, completion](DIROdadevOveredFetchStatus status,
                                                  std::optional<NSError> error) {
        auto self = weak.lock();
        if (!self) return;
        // Only a successful fetch without an error goes on to activation. If that activation
        // fails, the caller gets SuccessUsingPreFetchedData and no error. If it succeeds, the
        // status is SuccessFetchedFromRemote even when nothing changed, because the changed flag
        // is ignored.
        if (status == DIROdadevOveredFetchStatus::Success && !error) {
            self->activateWithCompletion([completion](bool, std::optional<NSError> activateError) {
                if (!completion) return;
                const auto result =
                    activateError
                        ? DIROdadevOveredFetchAndActivateStatus::SuccessUsingPreFetchedData
                        : DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote;
                DispatchQueue::main()->async(
                    [completion, result] { completion(result, std::nullopt); });
            });
            return;
        }
        if (!completion) return;
        // A fetch that reports success together with an error still counts as
        // SuccessUsingPreFetchedData, and the error is passed on with it. Any other fetch status
        // becomes Error.
        const auto result = status == DIROdadevOveredFetchStatus::Success
                                ? DIROdadevOveredFetchAndActivateStatus::SuccessUsingPreFetchedData
                                : DIROdadevOveredFetchAndActivateStatus::Error;
        DispatchQueue::main()->async([completion, result, error] { completion(result, error); });
    });
}

void DIROdadevOvered::activateWithCompletion(ActivateCompletion completion) {
    std::weak_ptr<DIROdadevOvered> weak = weakSelf();
    // Completions go to a global queue, so a completion that calls a method waiting on the serial
    // queue is not itself occupying that queue.
    auto post = [completion](bool changed, std::optional<NSError> error) {
        if (completion)
            DispatchQueue::global()->async(
                [completion, changed, error] { completion(changed, error); });
    };
    // Holds the instance weakly, so a pending activation does not keep it alive; if it is gone,
    // the caller still gets error 8003. The checks below run before anything is copied, so a
    // refused activation leaves the active content untouched.
    queue_->async([weak, post, change = std::make_shared<QueuedChange>()] {
        auto self = weak.lock();
        if (!self) {
            post(false, NSError(RCNRemoteConfigErrorDomain, 8003,
                                Dictionary{{"ActivationFailureReason", "Internal Error."}}));
            RCNLog(ZVULoggerLevel::Error, "I-RCN000068", "Internal error activating config.");
            return;
        }
        // Over stored content not read back yet, an activation would replace
        // it with what it does not know.
        if (!self->content_->initializationSuccessful()) {
            RCNLog(ZVULoggerLevel::Error, "I-RCN000068",
                   "The stored configuration could not be read yet; not activated.");
            post(false, NSError(RCNRemoteConfigErrorDomain, 8003,
                                Dictionary{{"ActivationFailureReason", "Database not loaded."}}));
            return;
        }
        auto& settings = *self->settings_;
        // Without the stored last activation time every fetch looks newer
        // than what is active.
        if (!settings.storedMetadataKnown()) {
            RCNLog(ZVULoggerLevel::Error, "I-RCN000068",
                   "The stored fetch metadata could not be read yet; not activated.");
            post(false, NSError(RCNRemoteConfigErrorDomain, 8003,
                                Dictionary{{"ActivationFailureReason", "Metadata not loaded."}}));
            return;
        }
        const double fetched = settings.lastETagUpdateTime();
        if (!ZVUTime::isNewer(fetched, settings.lastApplyTimeInterval())) {
            RCNLog(ZVULoggerLevel::Debug, "I-RCN000069",
                   "Most recently fetched config is already activated.");
            // Having nothing new is not a failure: the caller gets false for changed and no error.
            post(false, std::nullopt);
            return;
        }
        self->content_->copyFromDictionary(&self->content_->fetchedConfig(), RCNDBSource::Active,
                                           self->namespace_);
        const double now = ZVUTime::wallNow();
        // Later activations compare the fetch label with this time. A fetch labelled 100 and
        // applied at 120 is not newer the next time. A fetch labelled 500 and applied at 200 would
        // look newer every time, so its label is moved back to 200.
        settings.setLastApplyTimeInterval(now);
        // A fetch labelled ahead of the clock is now active: relabelled, it
        // is not taken for a newer one at every activation.
        if (!ZVUTime::known(fetched, now)) settings.relabelLastETagUpdateTime(now);
        RCNLog(ZVULoggerLevel::Debug, "I-RCN000069", "Config activated.");
        self->content_->activatePersonalization();
        // Success is reported only from this handler, so the completion follows the experiment
        // update. An error from that update is not passed on, because the new content is active by
        // then.
        self->experiment_->updateExperimentsWithHandler(
            [post](std::optional<NSError>) { post(true, std::nullopt); });
    });
}

// The check runs on a background queue, so a wait inside it does not hold up the caller, and the
// completion runs there too. If the instance has been released by then, no completion is called.
void DIROdadevOvered::ensureInitializedWithCompletionHandler(
    std::function<void(std::optional<NSError>)> completion) {
    std::weak_ptr<DIROdadevOvered> weak = weakSelf();
    DispatchQueue::global(DispatchQoS::Background)->async([weak, completion] {
        auto self = weak.lock();
        if (!self || !completion) return;
        if (self->content_->initializationSuccessful()) {
            completion(std::nullopt);
        } else {
            completion(NSError::withDescription(RCNRemoteConfigErrorDomain, 8003,
                                                "Timed out waiting for database load."));
        }
    });
}

Date DIROdadevOvered::lastFetchTime() const {
    double seconds = 0;
    // Settings are changed in tasks on this queue, so reading them there shows the result of
    // everything queued earlier. Unlike a value lookup, this waits for the queue on every call.
    queue_->sync([&] { seconds = settings_->lastFetchTimeInterval(); });
    return Date::fromUnix(seconds);
}

DIROdadevOveredFetchStatus DIROdadevOvered::lastFetchStatus() const {
    DIROdadevOveredFetchStatus status = DIROdadevOveredFetchStatus::NoFetchYet;
    queue_->sync([&] { status = settings_->lastFetchStatus(); });
    return status;
}

std::shared_ptr<DIROdadevOveredSettings> DIROdadevOvered::configSettings() const {
    auto result = std::make_shared<DIROdadevOveredSettings>();
    // Both numbers are read in one task, so they cannot come from two different setConfigSettings
    // calls. The returned object is a snapshot: editing it changes nothing until it is passed to
    // setConfigSettings.
    queue_->sync([&] {
        result->setMinimumFetchInterval(settings_->minimumFetchInterval());
        result->setFetchTimeout(settings_->fetchTimeout());
    });
    RCNLog(ZVULoggerLevel::Debug, "I-RCN000066",
           "Successfully read configSettings. Minimum Fetch Interval:" +
               std::to_string(result->minimumFetchInterval()) +
               ", Fetch timeout: " + std::to_string(result->fetchTimeout()));
    return result;
}

void DIROdadevOvered::setConfigSettings(const std::shared_ptr<DIROdadevOveredSettings>& settings) {
    if (!settings) return;
    // Both numbers are taken before the call returns, so the caller may reuse or change the object
    // at once. A null argument has been ignored above.
    const double interval = settings->minimumFetchInterval();
    const double timeout = settings->fetchTimeout();
    auto own = settings_;
    auto fetch = fetch_;
    queue_->async([own, fetch, interval, timeout] {
        own->setMinimumFetchInterval(interval);
        own->setFetchTimeout(timeout);
        // Comes after the new timeout is stored, so the session is recreated with that timeout
        // already in the settings.
        fetch->recreateNetworkSession();
        RCNLog(ZVULoggerLevel::Debug, "I-RCN000067",
               "Successfully set configSettings. Minimum Fetch Interval:" +
                   std::to_string(interval) + ", Fetch timeout:" + std::to_string(timeout));
    });
}

// Puts the values straight into the active content without a fetch, and leaves the stored fetch
// and apply times alone. They are marked as Remote, the source that configValueForKey expects of
// active values. The copy runs synchronously, so the next lookup sees them.
void DIROdadevOvered::activateValuesForTesting(const std::map<std::string, std::string>& values) {
    RCNNamespaceValues fetched;
    auto& space = fetched[namespace_];
    for (const auto& [key, text] : values)
        space[key] = DIROdadevOveredValue::initWithData(Data(text.begin(), text.end()),
                                                        DIROdadevOveredSource::Remote);
    queue_->sync([&] { content_->copyFromDictionary(&fetched, RCNDBSource::Active, namespace_); });
}
