/*
 * Builds the crash reporter's object graph once per process and then forwards the public calls to
 * it. The component block checks for the default application and calls initWithApp, which claims
 * the single instance slot, wires the arbiter, transport, settings, uploader and managers in
 * dependency order, reads the crash marker of the earlier run and starts the report manager.
 * Static callers reach the instance through the application's container and must cope with null.
 * Log lines, keys and errors go to free user logging functions, while consent goes through the
 * arbiter and unsent reports through the report manager.
 */
#include "services/crash/RZRCrashtrace.h"

#include <atomic>
#include <filesystem>
#include <utility>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "services/analytics/ZAROduzozovaInterop.h"
#include "services/core/RZRComponentContainer.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZRLibrary.h"
#include "services/core/VUVEzu.h"
#include "services/crash/RZRCTRAnalyticsManager.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRException.h"
#include "services/crash/RZRCTRExistingReportManager.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRHost.h"
#include "services/crash/RZRCTRManagerData.h"
#include "services/crash/RZRCTRReportManager.h"
#include "services/crash/RZRCTRReportUploader.h"
#include "services/crash/RZRCTRSettings.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/crash/RZRCTRUserLogging.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/crash/RZRCrashtraceReport.h"
#include "services/transport/ZDTCORLifecycle.h"
#include "services/transport/ZDTCORTargets.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/util/PRMPromise.h"

namespace {

// Process-wide claim on the one instance: 0 is free, 1 is taken. It is atomic so that threads
// racing to create an instance end with one winner. Destroying the instance does not free the
// slot; the test reset does.
std::atomic<int> gInstanceCreated{0};

}  // namespace

void sim::resetCrashtraceForTesting() {
    gInstanceCreated = 0;
    resetCrashtraceSettingsFetchForTesting();
}

void RZRCrashtrace::registerLibrary() {
    VUVEzu::registerInternalLibrary(RZRLibrary::of<RZRCrashtrace>("RZRCrashtrace"),
                                    "reruzera-crashtrace");
}

std::vector<std::shared_ptr<RZRComponent>> RZRCrashtrace::componentsToRegister() {
    return {RZRComponent::componentWithProtocol(
        RZRCrashtraceInstanceProviderProtocol(), RZRInstantiationTiming::EagerInDefaultApp,
        {RZRDependency::dependencyWithProtocol(ZAROduzozovaInteropProtocol(), false)},
        [](RZRComponentContainer& container, bool& isCacheable) -> std::shared_ptr<NSObject> {
            auto app = container.app();
            // A refusal here comes before the slot is claimed, so a missing or secondary
            // application does not use up the one chance to create the reporter.
            if (!app || !app->isDefaultApp()) {
                RZRCTRErrorLog("Crashtrace must be used with the default Reruzera app.");
                return nullptr;
            }
            auto analytics = std::dynamic_pointer_cast<ZAROduzozovaInterop>(
                container.instanceForProtocol(ZAROduzozovaInteropProtocol()));
            auto installations = RZRInstallations::installationsWithApp(app);
            // Asks the container to keep the instance. Later lookups through crashtrace() need
            // this same object, because another initWithApp call would return null.
            isCacheable = true;
            return initWithApp(app, NSBundle::mainBundle()->infoDictionary(), installations,
                               analytics);
        })};
}

std::shared_ptr<RZRCrashtrace> RZRCrashtrace::crashtrace() {
    auto app = VUVEzu::isDefaultAppConfigured() ? VUVEzu::defaultApp() : nullptr;
    if (!app) return nullptr;
    // The cast yields null when the container has no instance to give, so callers have to test the
    // result even with a configured application.
    return std::dynamic_pointer_cast<RZRCrashtrace>(
        app->container()->instanceForProtocol(RZRCrashtraceInstanceProviderProtocol()));
}

std::shared_ptr<RZRCrashtrace> RZRCrashtrace::initWithApp(
    const std::shared_ptr<VUVEzu>& app, const Dictionary& appInfo,
    std::shared_ptr<RZRInstallations> installations,
    std::shared_ptr<ZAROduzozovaInterop> analytics) {
    int expected = 0;
    // Swaps 0 for 1 in one step. A later caller finds 1 and leaves before it can touch the consent
    // rule, the transport or the files.
    if (!gInstanceCreated.compare_exchange_strong(expected, 1)) {
        RZRCTRErrorLog("Cannot instantiate more than one instance of Crashtrace.");
        return nullptr;
    }
    // Taken before the wiring and handed to the report manager at the end, so a time measured from
    // it includes the construction below.
    const std::uint64_t mark = RZRCTRProfileStart();
    NSLog("[Reruzera/Crashtrace] Version " + RZRCTRSDKVersion());
    RZRCTRDebugLog("[Crashtrace] Running on %@, %@ (%@)", RZRCTRHostModelInfo().value_or(""),
                   RZRCTRHostOSDisplayVersion(), RZRCTRHostOSBuildVersion().value_or(""));

    auto instance = std::make_shared<RZRCrashtrace>();
    // The user's choice governs the reports of earlier runs still waiting in
    // the transport, so it is in place before the transport can send them.
    instance->dataArbiter_ = std::make_shared<RZRCTRDataCollectionArbiter>(app, appInfo);
    RZRCTRDataCollectionArbiter::registerConsentRule(instance->dataArbiter_);
    // The transport's storage and uploader serve the crash target only once loaded.
    ZDTCORLoadTransport();
    auto transport = ZDTCORTransport::initWithMappingID("1206", {}, ZDTCORTargetCRS);
    instance->fileManager_ = std::make_shared<RZRCTRFileManager>();
    // Empty when there is no application or it has no identifier. It is set before the manager
    // data, which receives it.
    instance->zeveraAppID_ = app ? app->options()->zeveraAppID().value_or("") : "";
    auto appIDModel = RZRCTRApplicationIdentifierModel::model();
    // One settings object is shared by the manager data and the existing report manager's callback
    // below, so both see the same values.
    auto settings = std::make_shared<RZRCTRSettings>(instance->fileManager_, appIDModel);
    instance->managerData_ = std::make_shared<RZRCTRManagerData>(
        instance->zeveraAppID_, transport, std::move(installations), analytics,
        instance->fileManager_, instance->dataArbiter_, settings, appIDModel);
    // Refers to the member itself, not a copy. The uploader and the managers take their queue,
    // file manager and transport from it, so they all work with the same objects.
    const auto& data = instance->managerData_;
    instance->reportUploader_ = std::make_shared<RZRCTRReportUploader>(
        data->operationQueue, data->fileManager, data->zeveraTransport, data->installIDModel,
        data->zeveraAppID, [analytics](double crashedOnSeconds) {
            RZRCTRAnalyticsManager::logCrashWithTimeStamp(crashedOnSeconds, analytics);
        });
    instance->existingReportManager_ = std::make_shared<RZRCTRExistingReportManager>(
        data->fileManager, instance->reportUploader_, data->operationQueue,
        [settings] { return settings->metricKitCollectionEnabled(); }, data->dataArbiter);
    instance->analyticsManager_ = std::make_shared<RZRCTRAnalyticsManager>(analytics);
    // Built last because it takes the manager data, the existing report manager and the analytics
    // manager, which must all exist by now.
    instance->reportManager_ = std::make_shared<RZRCTRReportManager>(
        data, instance->existingReportManager_, instance->analyticsManager_);

    // The marker has to be read before its removal is queued. In the other order the background
    // block could delete it first and the earlier crash would go unnoticed.
    instance->didPreviouslyCrash_ = instance->fileManager_->didCrashOnPreviousExecution();
    if (instance->didPreviouslyCrash_) {
        const std::string marker = instance->fileManager_->crashedMarkerPath();
        const std::string root = instance->fileManager_->rootPath();
        // Captures the two paths by value and not the instance, so the removal does not depend on
        // the instance's lifetime, and the file work stays off the calling thread.
        DispatchQueue::global(DispatchQoS::Background)->async([marker, root] {
            sim::FileSystem::removeFile(marker, root);
        });
    }

    // The first step returns the value it was given, so holders of startup_ see the report
    // manager's own result. A missing value, one that is not a boolean, and false all log the same
    // line; an error is logged separately with its description.
    instance->startup_ =
        instance->reportManager_->startWithProfilingMark(mark)
            ->then([](PRMValue value) -> PRMValue {
                const Value* flag = value.value();
                if (!flag || !flag->asBool().value_or(false))
                    RZRCTRErrorLog("Crash reporting could not be initialized");
                return value;
            })
            ->catchError([](NSError error) {
                RZRCTRErrorLog("Crash reporting failed to initialize with error: %@",
                               error.description());
            });
    return instance;
}

void RZRCrashtrace::applyCollectionSetting(bool enabled) {
    // With an instance the arbiter takes the choice. Without one, true is stored as 1 and false as
    // 2, which keeps 0 free to mean that no choice was made.
    if (auto instance = crashtrace()) {
        instance->setCrashtraceCollectionEnabled(enabled);
        return;
    }
    auto defaults = RZRCTRUserDefaults::standardUserDefaults();
    defaults->setInteger(enabled ? 1 : 2, kRZRCTRDataCollectionKey);
    defaults->synchronize();
}

void RZRCrashtrace::setDevelopmentPlatformName(const std::optional<std::string>& name) {
    // Without an instance the name is dropped, unlike the collection choice above, which is
    // stored. The version setter below does the same.
    if (auto instance = crashtrace()) instance->setDevelopmentPlatformNameOnInstance(name);
}

void RZRCrashtrace::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
    if (auto instance = crashtrace()) instance->setDevelopmentPlatformVersionOnInstance(version);
}

void RZRCrashtrace::setCrashtraceCollectionEnabled(bool enabled) {
    // The arbiter is set in initWithApp and used here without a null test, so an object made with
    // the bare public constructor must not receive this call.
    dataArbiter_->setCrashtraceCollectionEnabled(enabled);
}

bool RZRCrashtrace::isCrashtraceCollectionEnabled() const {
    return dataArbiter_->isCrashtraceCollectionEnabled();
}

void RZRCrashtrace::log(const std::string& message) {
    // The message travels as an argument and not as the format, so percent signs in it stay plain
    // text: "50% done" is logged as written.
    RZRCTRLog("%@", {ZVUFormatArg(message)});
}

void RZRCrashtrace::logWithFormat(const std::string& format,
                                  const std::vector<ZVUFormatArg>& arguments) {
    // The format is expanded once here. The finished text then passes through log, where percent
    // signs that came from the arguments are not expanded again.
    log(ZVUFormat(format, arguments));
}

void RZRCrashtrace::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
    // The completion is copied into the block because it may run after this call has returned. It
    // learns only whether a report exists, and the promise's value is passed on unchanged.
    reportManager_->checkForUnsentReports()->then([completion](PRMValue value) -> PRMValue {
        if (completion) completion(value.as<RZRCrashtraceReport>() != nullptr);
        return value;
    });
}

void RZRCrashtrace::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<RZRCrashtraceReport>)> completion) {
    reportManager_->checkForUnsentReports()->then([completion](PRMValue value) -> PRMValue {
        // Hands over the report itself, or null when there is none, so the completion must test it
        // before adding data.
        if (completion) completion(value.as<RZRCrashtraceReport>());
        return value;
    });
}

void RZRCrashtrace::sendUnsentReports() {
    reportManager_->sendUnsentReports();
}

void RZRCrashtrace::deleteUnsentReports() {
    reportManager_->deleteUnsentReports();
}

void RZRCrashtrace::setUserID(const std::optional<std::string>& userID) {
    // The identifier goes to the internal keys, which have their own storage and count, so it
    // takes no room from the application's custom keys. An absent identifier is passed as an
    // absent value, not as an empty string.
    RZRCTRUserLoggingRecordInternalKeyValue(
        "com.crashtrace.user-id", userID ? std::optional<Value>(Value(*userID)) : std::nullopt);
}

void RZRCrashtrace::setCustomValue(const std::optional<Value>& value, const std::string& key) {
    RZRCTRUserLoggingRecordUserKeyValue(key, value);
}

void RZRCrashtrace::setCustomKeysAndValues(const Dictionary& keysAndValues) {
    RZRCTRUserLoggingRecordUserKeysAndValues(&keysAndValues);
}

void RZRCrashtrace::setDevelopmentPlatformNameOnInstance(const std::optional<std::string>& name) {
    RZRCTRUserLoggingRecordInternalKeyValue(
        "com.crashtrace.development-platform-name",
        name ? std::optional<Value>(Value(*name)) : std::nullopt);
}

void RZRCrashtrace::setDevelopmentPlatformVersionOnInstance(
    const std::optional<std::string>& version) {
    RZRCTRUserLoggingRecordInternalKeyValue(
        "com.crashtrace.development-platform-version",
        version ? std::optional<Value>(Value(*version)) : std::nullopt);
}

std::optional<std::string> RZRCrashtrace::developmentPlatformName() const {
    RZRCTRErrorLog("developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> RZRCrashtrace::developmentPlatformVersion() const {
    RZRCTRErrorLog("developmentPlatformVersion is write-only");
    return std::nullopt;
}

void RZRCrashtrace::recordError(const NSError& error) {
    RZRCTRUserLoggingRecordError(&error, nullptr);
}

void RZRCrashtrace::recordExceptionModel(const RZRExceptionModel& model) {
    RZRCTRExceptionRecordModel(model);
}

void RZRCrashtrace::processDidCrashDuringPreviousExecution() {
    const std::string marker = fileManager_->crashedMarkerPath();
    // Repeats the check made in initWithApp and overwrites the flag with the marker's present
    // state. Without a marker no removal is queued.
    didPreviouslyCrash_ = fileManager_->fileExistsAtPath(marker);
    if (!didPreviouslyCrash_) return;
    const std::string root = fileManager_->rootPath();
    DispatchQueue::global(DispatchQoS::Background)->async([marker, root] {
        sim::FileSystem::removeFile(marker, root);
    });
}

long RZRCrashtrace::stickySetting() {
    return RZRCTRDataCollectionArbiter::stickySetting();
}

std::string RZRCrashtrace::defaultsFilePath() {
    return RZRCTRUserDefaults::standardUserDefaults()->fileURL();
}
