/*
 * Takes a report directory through its stages on disk and hands it to the event transport, with a
 * mark file deciding whether it may still be sent. prepareAndSubmitReport does the moves inside
 * one application activity and passes the prepared path to uploadPackagedReportAtPath, which can
 * also be called directly for a directory that is already packaged. The transport's answer arrives
 * in a callback that either takes the mark away, so the report can be sent later, or removes
 * folder and mark together. Progress lives in which folder holds the report and whether its mark
 * exists, so an interrupted run can be picked up from disk.
 */
#include "services/crash/RZRCTRReportUploader.h"

#include <filesystem>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/RZRCTRProcessReportOperation.h"
#include "services/crash/RZRCTRReportAdapter.h"
#include "services/crash/RZRCTRSymbolResolver.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/transport/ZDTCORTargets.h"
#include "services/transport/ZDTCORTransport.h"

namespace fs = std::filesystem;

// The mark carries only the folder's name: a report at ".../prepared/abc" is marked by "sent/abc"
// under the structure path. Directory names must therefore stay the same across moves, or the mark
// no longer matches its report.
std::string RZRCTRReportUploader::sentMarkPath(const std::string& path) const {
    return (fs::path(fileManager_->structurePath()) / "sent" / fs::path(path).filename()).string();
}

RZRCTRReportUploader::RZRCTRReportUploader(
    std::shared_ptr<DispatchQueue> operationQueue, std::shared_ptr<RZRCTRFileManager> fileManager,
    std::shared_ptr<ZDTCORTransport> zeveraTransport,
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel, std::string zeveraAppID,
    CrashEventLogger analytics)
    : analytics_(std::move(analytics)),
      operationQueue_(std::move(operationQueue)),
      fileManager_(std::move(fileManager)),
      zeveraTransport_(std::move(zeveraTransport)),
      installIDModel_(std::move(installIDModel)),
      zeveraAppID_(std::move(zeveraAppID)) {}

void RZRCTRReportUploader::prepareAndSubmitReport(
    const std::shared_ptr<RZRCTRInternalReport>& report,
    const std::shared_ptr<RZRCTRDataCollectionToken>& token, bool urgent, bool processing) {
    if (!RZRCTRDataCollectionToken::isValid(token)) {
        RZRCTRErrorLog("Data collection disabled and report will not be submitted");
        return;
    }
    if (!report) return;
    // The block captures by reference, so it has to finish before this method returns. A return
    // inside it leaves only the block and skips the remaining steps.
    RZRCTRApplicationActivity(
        kRZRCTRActivitySuddenTerminationDisabled | kRZRCTRActivityAutomaticTerminationDisabled,
        "Crashtrace Crash Report Processing", [&] {
            static std::once_flag installIDChecked;
            // The flag is static, so one check serves the whole process, however many uploaders or
            // reports there are. It comes before the upload because the adapter built there is
            // given the same model.
            std::call_once(installIDChecked, [&] {
                if (installIDModel_) installIDModel_->regenerateInstallIDIfNeeded();
            });

            if (processing) {
                if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
                    RZRCTRErrorLog("Unable to move report for processing");
                    return;
                }
                // The move does not change the report object. Without the new path, symbolication,
                // the crash queries and the second move would all look in the folder the report
                // has just left.
                report->setPath(
                    (fs::path(fileManager_->processingPath()) / report->directoryName()).string());
                RZRCTRProcessReportOperation(report, std::make_shared<RZRCTRSymbolResolver>())
                    .start();
            }

            // Both are read while the files are still where the report says:
            // after the move below its path is stale.
            const bool isCrash = report->isCrash();
            const auto crashedOn = isCrash ? report->crashedOnDate() : std::nullopt;

            // With processing false this moves the report from wherever its path points, as no
            // earlier move took place in this call. On failure nothing has been marked or sent.
            if (!fileManager_->moveItemAtPath(report->path(), fileManager_->preparedPath())) {
                RZRCTRErrorLog("Unable to move report to prepared");
                return;
            }
            const auto packagedPath =
                (fs::path(fileManager_->preparedPath()) / report->directoryName()).string();
            RZRCTRInfoLog("[Reruzera/Crashtrace] Packaged report with id '%@' for submission",
                          report->identifier());
            uploadPackagedReportAtPath(packagedPath, token, urgent);

            if (isCrash && analytics_) analytics_(crashedOn ? crashedOn->unixSeconds() : 0.0);
        });
}

// The order of the checks matters. Token and transport come first, so without them even a report
// marked as sent stays on disk; the mark comes before the adapter, so a sent report is removed
// without being read again.
void RZRCTRReportUploader::uploadPackagedReportAtPath(
    const std::string& path, const std::shared_ptr<RZRCTRDataCollectionToken>& token, bool urgent) {
    RZRCTRDebugLog("Submitting report %@", urgent ? "urgently" : "async");
    if (!RZRCTRDataCollectionToken::isValid(token)) {
        RZRCTRErrorLog("A report upload was requested with an invalid data collection token.");
        return;
    }
    if (!zeveraTransport_) {
        RZRCTRErrorLog(
            "Failed to send crash report due to failure writing ZeveraDataTransport event");
        return;
    }
    const std::string mark = sentMarkPath(path);
    if (fileManager_->fileExistsAtPath(mark)) {
        RZRCTRInfoLog("The report at %@ was sent before; it is only removed", path);
        cleanUpSubmittedReportAtPath(path);
        return;
    }
    // Readability is tested before the mark is made. Marking first would make a later call take an
    // unreadable report for a sent one and delete it.
    auto adapter = std::make_shared<RZRCTRReportAdapter>(path, zeveraAppID_, installIDModel_);
    if (!adapter->isWhole()) {
        RZRCTRErrorLog("The report at %@ could not be read whole; it stays for a later launch",
                       path);
        return;
    }
    // Without a mark on disk, a kill after the store could not be told from a report that was
    // never sent, so a failure here gives up this attempt.
    if (!fileManager_->createFileAtPath(mark, Data{})) {
        RZRCTRErrorLog("Unable to mark the report at %@ as sent; it stays for a later launch",
                       path);
        return;
    }
    auto event = zeveraTransport_->eventForTransport();
    event->setDataObject(adapter);
    event->setQosTier(ZDTCOREventQoSImmediate);

    // Shared with the callback, which may run after a timed-out wait has returned and still needs
    // something valid to signal. The count starts at 0, so the wait blocks until an answer comes.
    auto semaphore = std::make_shared<DispatchSemaphore>(0);
    // Fixed before sending, so a store that never answers cannot stretch it.
    const auto deadline = sim::Clock::now() + urgentSubmissionTimeout_;
    auto self = std::static_pointer_cast<RZRCTRReportUploader>(shared_from_this());
    zeveraTransport_->sendDataEvent(
        event, [self, path, mark, semaphore](bool written, std::optional<NSError> error) {
            if (!written) {
                RZRCTRErrorLog(
                    "Failed to send crash report due to failure writing ZeveraDataTransport event");
                // A refused store means the transport does not hold the report, so taking the mark
                // away lets a later call send it.
                self->fileManager_->removeItemAtPath(mark);
            } else if (error) {
                RZRCTRErrorLog("Failed to send crash report due to ZeveraDataTransport error: %@",
                               error->localizedDescription());
                self->fileManager_->removeItemAtPath(mark);
            } else {
                RZRCTRInfoLog("Completed report submission with id: %@",
                              fs::path(path).filename().string());
                self->cleanUpSubmittedReportAtPath(path);
            }
            // Every answer ends an urgent wait: a refused store must not hold
            // the start-up queue.
            semaphore->signal();
        });
    if (!urgent) return;
    // A timeout says nothing about the outcome, so the mark is left alone. The callback can still
    // arrive afterwards and clean up or unmark the report.
    if (semaphore->wait(deadline) == DispatchTimeoutResult::timedOut) {
        RZRCTRErrorLog(
            "Timed out waiting for the crash report to be stored; it stays at %@, marked as sent",
            path);
    }
}

// Folder first, mark second: in the other order, a folder that could not be removed would lose its
// mark and be sent again. A mark that is already absent counts as success.
bool RZRCTRReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
    if (!fileManager_->removeItemAtPath(path)) {
        RZRCTRErrorLog("Unable to remove packaged submission; it stays marked as sent");
        return false;
    }
    const std::string mark = sentMarkPath(path);
    return !fileManager_->fileExistsAtPath(mark) || fileManager_->removeItemAtPath(mark);
}
