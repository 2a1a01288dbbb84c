/*
 * Runs crash reporting start-up: it collects the reports left by earlier runs, opens a new report
 * with its capture handlers, then sends, deletes or holds the earlier ones. With collection
 * enabled they are handled straight away; otherwise the chain waits until collection is enabled or
 * the application asks for sending or deletion. Three promises link start-up to the public calls:
 * one announces held reports, one carries the chosen action and one tells that the action has been
 * handled. The launch marker spans the set-up and is removed on the main queue, so a launch that
 * never gets that far can be recognised by the next.
 */
#include "services/crash/RZRCTRReportManager.h"

#include <cstdio>
#include <utility>

#include "platform/dispatch/Clock.h"
#include "services/crash/RZRCTRAnalyticsManager.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRException.h"
#include "services/crash/RZRCTRExecutionIdentifierModel.h"
#include "services/crash/RZRCTRExistingReportManager.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/RZRCTRLaunchMarkerModel.h"
#include "services/crash/RZRCTRMachException.h"
#include "services/crash/RZRCTRManagerData.h"
#include "services/crash/RZRCTRSettings.h"
#include "services/crash/RZRCTRSettingsManager.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/RZRCTRUserLogging.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/crash/RZRCrashtraceReport.h"
#include "services/util/PRMPromise.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// At most one settings download per process, whatever becomes of it.
std::atomic<bool> gSettingsFetchStarted{false};

std::string numberText(double value) {
    return Value(value).description();
}

RZRCTRContextSettings contextSettings(const RZRCTRSettings& settings) {
    RZRCTRContextSettings out;
    out.errorReportingEnabled = settings.errorReportingEnabled();
    out.customExceptionsEnabled = settings.customExceptionsEnabled();
    out.maxCustomExceptions = settings.maxCustomExceptions();
    out.logBufferSize = settings.logBufferSize();
    out.maxCustomKeys = settings.maxCustomKeys();
    return out;
}

// The blocks read _rzrctrContext when they are run, not when they are registered. They can
// therefore be set before the context is initialised, and must be, because that initialisation
// uses them.
void installCaptureSteps() {
    RZRCTRContextInstallers installers;
    installers.binaryImages = [] {
        RZRCTRBinaryImageInit(&_rzrctrContext.readonly->binaryimage,
                              &_rzrctrContext.writable->binaryImage);
    };
    installers.signal = [] { RZRCTRSignalInitialize(&_rzrctrContext.readonly->signal); };
    installers.machException = [] {
        RZRCTRMachExceptionInit(&_rzrctrContext.readonly->machException);
    };
    installers.exception = [] {
        RZRCTRExceptionInitialize(&_rzrctrContext.readonly->exception,
                                  &_rzrctrContext.writable->exception);
    };
    installers.recordMainExecutable = RZRCTRBinaryImageRecordMainExecutable;
    RZRCTRContextSetInstallers(installers);
}

}  // namespace

void sim::resetCrashtraceSettingsFetchForTesting() {
    // Clears the process-wide flag so that beginSettingsWithToken can start another download.
    gSettingsFetchStarted = false;
}

bool sim::crashtraceSettingsFetchStarted() {
    return gSettingsFetchStarted.load();
}

RZRCTRReportManager::RZRCTRReportManager(
    std::shared_ptr<RZRCTRManagerData> managerData,
    std::shared_ptr<RZRCTRExistingReportManager> existingReportManager,
    std::shared_ptr<RZRCTRAnalyticsManager> analyticsManager)
    : managerData_(std::move(managerData)),
      unsentReportsAvailable_(PRMPromise::pendingPromise()),
      reportActionProvided_(PRMPromise::pendingPromise()),
      unsentReportsHandled_(PRMPromise::pendingPromise()),
      analyticsManager_(std::move(analyticsManager)),
      existingReportManager_(std::move(existingReportManager)) {
    settingsManager_ = RZRCTRSettingsManager::managerWithAppIDModel(
        managerData_->appIDModel, managerData_->installIDModel, managerData_->settings,
        managerData_->fileManager, managerData_->zeveraAppID);
    notificationManager_ = std::make_shared<RZRCTRNotificationManager>();
    // Loads the cached settings before start-up needs them: the capture limits, the expiry check
    // and the choice between sending and deleting all read this object.
    managerData_->settings->reloadFromCacheWithZeveraAppID(
        managerData_->zeveraAppID, ZVUTime::wallNow() - Date::kUnixToReference);
    launchMarker_ = std::make_shared<RZRCTRLaunchMarkerModel>(managerData_->fileManager);
}

std::shared_ptr<RZRCTRReportManager> RZRCTRReportManager::self() {
    // shared_from_this needs an existing shared_ptr owner, so this cannot be used from the
    // constructor.
    return std::static_pointer_cast<RZRCTRReportManager>(shared_from_this());
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::startWithProfilingMark(std::uint64_t mark) {
    const std::string executionID = managerData_->executionIDModel->executionID();
    // Collecting comes before setupCurrentReport makes this run's folder, so that the new report
    // is not taken for one left by an earlier run.
    existingReportManager_->collectExistingReports();
    // The identifiers are checked first, so an invalid configuration creates no directories.
    // Either failure ends start-up with false before a marker or report is made.
    if (!validateAppIdentifiers() || !managerData_->fileManager->createReportDirectories())
        return PRMPromise::resolvedWith(false);

    // This has to come before setupCurrentReport, which creates the launch failure marker itself.
    // Checked afterwards, this launch's own marker could be mistaken for one left by a failed
    // launch.
    const bool launchFailure = launchMarker_->checkForAndCreateLaunchMarker();
    currentReport_ = setupCurrentReport(executionID);
    if (!currentReport_) RZRCTRErrorLog("Unable to setup a new report");
    // A null report makes this return false as well, so both failures end with no current report.
    // Start-up still goes on to deal with the earlier reports, and the promise finally gives
    // false.
    if (!startCrashReporterWithProfilingMark(mark, currentReport_)) {
        RZRCTRErrorLog("Unable to start crash reporter");
        currentReport_.reset();
    }
    const bool reportPresent = currentReport_ != nullptr;
    // The continuations hold this strong reference, which keeps the manager alive until they have
    // run.
    auto me = self();
    const auto& startupQueue = managerData_->dispatchQueue;
    std::shared_ptr<PRMPromise> promise;
    if (managerData_->dataArbiter->isCrashtraceCollectionEnabled()) {
        RZRCTRDebugLog("Automatic data collection is enabled.");
        RZRCTRDebugLog("Unsent reports will be uploaded at startup");
        auto token = RZRCTRDataCollectionToken::validToken();
        beginSettingsWithToken(token);
        promise = waitForMetricKitData()->thenOn(
            startupQueue, [me, token, launchFailure, reportPresent](PRMValue) -> PRMValue {
                // After a failed launch the send is asked to block, because this run may also end
                // before a background upload could finish.
                me->beginReportUploadsWithToken(token, launchFailure);
                // Fulfilled with null because the earlier reports have already been dealt with,
                // which leaves the caller of checkForUnsentReports nothing to decide.
                me->unsentReportsAvailable_->fulfill(nullptr);
                return reportPresent;
            });
    } else {
        RZRCTRDebugLog("Automatic data collection is disabled.");
        RZRCTRDebugLog(
            "[Crashtrace:Crash] %d unsent reports are available. Waiting for "
            "send/deleteUnsentReports to be called.",
            static_cast<long>(existingReportManager_->unsentReportsCount()));
        // The results keep the order of the list, so the action is element 0 and the MetricKit
        // result is element 1. Both must arrive before anything is sent or deleted.
        promise = PRMPromise::allOn(startupQueue, {waitForReportAction(), waitForMetricKitData()})
                      ->thenOn(startupQueue, [me, reportPresent](PRMValue results) -> PRMValue {
                          long action = -1;
                          if (const PRMArray* list = results.array(); list && !list->empty())
                              if (const Value* v = (*list)[0].value())
                                  action = static_cast<long>(v->asInt().value_or(-1));
                          if (action == RZRCTRReportActionDelete) {
                              RZRCTRDebugLog("Deleting unsent reports.");
                              me->existingReportManager_->deleteUnsentReports();
                          } else if (action == RZRCTRReportActionSend) {
                              RZRCTRDebugLog("Sending unsent reports.");
                              // The arbiter is told of the permission before the token is made and
                              // the uploads begin.
                              me->managerData_->dataArbiter->grantSendingHeldReports();
                              auto token = RZRCTRDataCollectionToken::validToken();
                              me->beginSettingsWithToken(token);
                              // Sending never blocks on this path, whatever launchFailure says,
                              // since the decision can arrive long after launch.
                              me->beginReportUploadsWithToken(token, false);
                          } else {
                              RZRCTRErrorLog("Unknown report action: %d", action);
                          }
                          return reportPresent;
                      });
    }
    if (reportPresent) {
        // The time is taken here and not inside the block, so a wait on the logging queue does not
        // count as start-up time.
        const double startTime = RZRCTRProfileEnd(mark);
        if (auto logging = RZRCTRContextLoggingQueue()) {
            logging->async([startTime] {
                RZRCTRUserLoggingWriteInternalKeyValue("com.crashtrace.kit-start-time",
                                                       Value(numberText(startTime)));
            });
        }
    }
    // Weak references keep the returned promise chain from prolonging the life of the work queue
    // or of the handled promise.
    std::weak_ptr<DispatchQueue> weakQueue = managerData_->operationQueue;
    std::weak_ptr<PRMPromise> weakHandled = unsentReportsHandled_;
    return promise->then([weakQueue, weakHandled](PRMValue value) -> PRMValue {
        auto drained = PRMPromise::pendingPromise();
        if (auto queue = weakQueue.lock())
            queue->async([drained] { drained->fulfill(nullptr); });
        else
            drained->fulfill(nullptr);
        auto finished = PRMPromise::pendingPromise();
        // A work queue held up by a stuck submission must not keep the
        // application waiting for ever.
        drained->timeout(kWorkQueueDrainTimeout)->always([weakHandled, finished, value] {
            // This runs after a drain and after a timeout alike, and passes on the original value,
            // so a slow queue does not turn a successful start into a failure.
            if (auto handled = weakHandled.lock()) handled->fulfill(nullptr);
            finished->fulfill(value);
        });
        // Returning a promise as the value makes the outer promise wait for it, so the caller's
        // result comes only after the drain or its timeout.
        return PRMValue(finished);
    });
}

bool RZRCTRReportManager::validateAppIdentifiers() {
    // The null check must stay first, because the bundle identifier test below dereferences the
    // model.
    if (!managerData_->appIDModel) {
        RZRCTRErrorLog(
            "Crashtrace could not find the symbol for the app's main function and cannot start "
            "up. This can happen when Exported Symbols File is set in Build Settings. To resolve "
            "this, add \"__mh_execute_header\" as a newline to your Exported Symbols File.");
        return false;
    }
    if (managerData_->appIDModel->bundleID().empty()) {
        RZRCTRErrorLog("An application must have a valid bundle identifier in its Info.plist");
        return false;
    }
    // The old key stops start-up altogether instead of being read as a setting, so its value has
    // no effect here.
    if (managerData_->dataArbiter->isLegacyDataCollectionKeyInPlist()) {
        RZRCTRErrorLog(
            "Found legacy data collection key in app's Info.plist: "
            "reruzera_crashtrace_collection_enabled");
        RZRCTRErrorLog(
            "Please update your Info.plist to use the new data collection key: "
            "ReruzeraCrashtraceCollectionEnabled");
        RZRCTRErrorLog(
            "The legacy data collection Info.plist value could be overridden by calling: "
            "[Tracekit with:...]");
        RZRCTRErrorLog(
            "The new value can be overridden by calling: [[RZRCrashtrace crashtrace] "
            "setCrashtraceCollectionEnabled:<isEnabled>]");
        return false;
    }
    return true;
}

std::shared_ptr<RZRCTRInternalReport> RZRCTRReportManager::setupCurrentReport(
    const std::string& executionID) {
    // The marker is written before the report's folder is made, so a crash during the rest of the
    // set-up still leaves it for the next launch to find.
    launchMarker_->createLaunchFailureMarker();
    auto path = managerData_->fileManager->setupNewPathForExecutionIdentifier(executionID);
    if (!path) return nullptr;
    return RZRCTRInternalReport::reportWithPath(*path, executionID);
}

bool RZRCTRReportManager::startCrashReporterWithProfilingMark(
    std::uint64_t mark, const std::shared_ptr<RZRCTRInternalReport>& report) {
    // Each early return leaves the listeners unregistered and the completion step unscheduled; the
    // caller then drops the report.
    if (!report) return false;
    installCaptureSteps();
    // The settings are copied into a plain struct, so later changes to the settings object do not
    // alter the limits handed over here.
    if (!RZRCTRContextInitialize(report.get(), contextSettings(*managerData_->settings),
                                 managerData_->fileManager->rootPath()))
        return false;
    // The set-up finishes on other queues; what start-up records next (the
    // application state, its timing) needs the finished context.
    if (!RZRCTRContextWaitUntilInitialized(kContextSetupTimeout)) return false;
    notificationManager_->registerNotificationListener();
    analyticsManager_->registerAnalyticsListener();
    crashReportingSetupCompleted(mark);
    return true;
}

void RZRCTRReportManager::crashReportingSetupCompleted(std::uint64_t mark) {
    // The handlers are checked two seconds later, so the check can also notice handlers that other
    // code installed during launch.
    RZRCTRDispatchAfter(2.0, DispatchQueue::main(), [] {
        RZRCTRExceptionCheckHandlers();
        RZRCTRSignalCheckHandlers();
        RZRCTRMachExceptionCheckHandlers();
    });
    auto launchMarker = launchMarker_;
    // The block runs only once the main queue is being served. If the application hangs or crashes
    // before that, the marker stays in place. Capturing the marker itself avoids tying the block
    // to the manager's lifetime.
    DispatchQueue::main()->async([launchMarker, mark] {
        launchMarker->removeLaunchFailureMarker();
        if (auto logging = RZRCTRContextLoggingQueue()) {
            logging->async([mark] {
                RZRCTRUserLoggingWriteInternalKeyValue("com.crashtrace.first-run-loop-time",
                                                       Value(numberText(RZRCTRProfileEnd(mark))));
            });
        }
    });
}

void RZRCTRReportManager::beginSettingsWithToken(
    const std::shared_ptr<RZRCTRDataCollectionToken>& token) {
    // A cache that is still valid returns before the flag is touched, so a later call in the same
    // process can still start the one download.
    if (!managerData_->settings->isCacheExpired()) return;
    bool expected = false;
    // The exchange tests and sets the flag in one step: of two threads arriving together, one sees
    // false and goes on, the other returns.
    if (!gSettingsFetchStarted.compare_exchange_strong(expected, true)) return;
    settingsManager_->beginSettingsWithZeveraAppId(managerData_->zeveraAppID, token);
}

void RZRCTRReportManager::beginReportUploadsWithToken(
    const std::shared_ptr<RZRCTRDataCollectionToken>& token, bool blockingSend) {
    // The setting outranks the caller's choice: with report collection off, the earlier reports
    // are deleted even when the application asked for them to be sent.
    if (managerData_->settings->collectReportsEnabled()) {
        existingReportManager_->sendUnsentReportsWithToken(token, blockingSend);
    } else {
        RZRCTRInfoLog("Collect crash reports is disabled");
        existingReportManager_->deleteUnsentReports();
    }
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::waitForReportAction() {
    // Announces the newest held report before waiting, because the application needs it to decide,
    // and its decision is one of the two things awaited below.
    unsentReportsAvailable_->fulfill(PRMValue(existingReportManager_->newestUnsentReport()));
    auto enabled = managerData_->dataArbiter->waitForCrashtraceCollectionEnabled()->then(
        [](PRMValue) -> PRMValue { return static_cast<int>(RZRCTRReportActionSend); });
    // Whichever settles first decides. Enabling collection while reports are held counts as Send;
    // otherwise the action comes from sendUnsentReports or deleteUnsentReports.
    return PRMPromise::race({enabled, reportActionProvided_});
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::waitForMetricKitData() {
    // Already resolved, so it delays neither path, though the continuation still moves to the
    // start-up queue.
    return PRMPromise::resolvedWith(nullptr);
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::checkForUnsentReports() {
    bool expected = false;
    // The exchange lets only the first call on this manager receive the promise. Later calls log
    // an error and get a promise already resolved with null.
    if (!checkForUnsentReportsCalled_.compare_exchange_strong(expected, true)) {
        RZRCTRErrorLog(
            "Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once "
            "per execution.");
        return PRMPromise::resolvedWith(nullptr);
    }
    return unsentReportsAvailable_;
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::sendUnsentReports() {
    // A promise settles once, so if both actions are requested the first one stands. When
    // collection was enabled at start-up nothing waits for this promise, and the call has no
    // effect on the reports.
    reportActionProvided_->fulfill(static_cast<int>(RZRCTRReportActionSend));
    return unsentReportsHandled_;
}

std::shared_ptr<PRMPromise> RZRCTRReportManager::deleteUnsentReports() {
    reportActionProvided_->fulfill(static_cast<int>(RZRCTRReportActionDelete));
    // This is fulfilled at the end of the start-up chain, after the work queue has drained or the
    // wait has timed out, and not as soon as the action is recorded.
    return unsentReportsHandled_;
}
