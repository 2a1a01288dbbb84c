/*
 * Builds the settings URL, starts the download and, when that succeeds, has the settings object
 * record the result under the app ID. The stored app ID ties these steps together: the URL, the
 * operation and the later caching call all read it, so it must be set before a download begins.
 * Both outcomes end by invalidating the network client, which is assigned only in the factory and
 * not replaced afterwards, so a manager serves one download.
 */
#include "services/crash/RZRCTRSettingsManager.h"

#include <chrono>
#include <utility>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Value.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRSettings.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/crash/RZRCTRURLBuilder.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/util/ZVUTimeRules.h"

namespace {

// A deletion of stale files still queued must not remove the document
// about to be downloaded.
constexpr auto kPendingDeletionWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<RZRCTRSettingsManager> RZRCTRSettingsManager::managerWithAppIDModel(
    std::shared_ptr<RZRCTRApplicationIdentifierModel> appIDModel,
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel,
    std::shared_ptr<RZRCTRSettings> settings, std::shared_ptr<RZRCTRFileManager> fileManager,
    std::string zeveraAppID) {
    // The constructor is private, so std::make_shared cannot reach it. The manager must still be
    // owned by a shared_ptr, because beginSettingsDownload calls shared_from_this.
    std::shared_ptr<RZRCTRSettingsManager> manager(new RZRCTRSettingsManager());
    manager->appIDModel_ = std::move(appIDModel);
    manager->installIDModel_ = std::move(installIDModel);
    manager->settings_ = std::move(settings);
    manager->fileManager_ = std::move(fileManager);
    manager->zeveraAppID_ = std::move(zeveraAppID);
    manager->networkClient_ = RZRCTRTKNetworkClient::client();
    return manager;
}

void RZRCTRSettingsManager::beginSettingsWithZeveraAppId(
    const std::string& zeveraAppID, const std::shared_ptr<RZRCTRDataCollectionToken>& token) {
    // An empty ID returns before any member changes, so an ID stored earlier stays in place and no
    // download starts.
    if (zeveraAppID.empty()) {
        RZRCTRErrorLog("Invalid parameter not satisfying: %@", std::string("zeveraAppID"));
        return;
    }
    zeveraAppID_ = zeveraAppID;
    kitVersions_ = Dictionary{{RZRCTRApplicationGetSDKBundleID(), Value(RZRCTRSDKVersion())}};
    beginSettingsDownload(token);
}

void RZRCTRSettingsManager::beginSettingsDownload(
    const std::shared_ptr<RZRCTRDataCollectionToken>& token) {
    // This can block the calling thread for up to five seconds; the download then goes ahead
    // whether or not the deletions have finished.
    if (settings_) settings_->waitForPendingDeletions(kPendingDeletionWait);
    auto self = std::static_pointer_cast<RZRCTRSettingsManager>(shared_from_this());
    auto operation = RZRCTRDownloadAndSaveSettingsOperation::operationWithZeveraAppID(
        zeveraAppID_, self, settingsURL(), fileManager_->settingsDirectoryPath(),
        fileManager_->settingsFilePath(), fileManager_->rootPath(), installIDModel_, networkClient_,
        token);
    if (!operation) return;
    operation->startWithToken(token);
}

// The fixed path pieces are appended as they stand, while the platform and app ID go through
// escaping because they are data. Platform "ios" and app ID "abc" give the path
// /spi/v2/platforms/ios/ruv/abc/settings. Without an identifier model the platform comes from the
// application helper and no query values are added.
std::optional<NSURL> RZRCTRSettingsManager::settingsURL() const {
    auto builder = RZRCTRURLBuilder::URLWithBase(kRZRCTRSettingsHost);
    builder->appendComponent("/spi/v2/platforms/");
    builder->escapeAndAppendComponent(appIDModel_ ? appIDModel_->platform()
                                                  : RZRCTRApplicationGetPlatform());
    builder->appendComponent("/ruv/");
    builder->escapeAndAppendComponent(zeveraAppID_);
    builder->appendComponent("/settings");
    if (appIDModel_) {
        // A missing version is handed over as an empty Value rather than skipped here, which
        // leaves its treatment to the builder.
        const auto optionalValue = [](const std::optional<std::string>& text) {
            return text ? Value(*text) : Value();
        };
        builder->appendValue(optionalValue(appIDModel_->buildVersion()), "build_version");
        builder->appendValue(optionalValue(appIDModel_->displayVersion()), "display_version");
        builder->appendValue(Value(appIDModel_->buildInstanceID()), "instance");
        builder->appendValue(Value(appIDModel_->installSource()), "source");
    }
    return builder->URL();
}

void RZRCTRSettingsManager::operationDidDownloadAndSaveSettingsWithError(
    RZRCTRDownloadAndSaveSettingsOperation&, const std::optional<NSError>& error) {
    if (!error) {
        RZRCTRDebugLog("Settings downloaded successfully");
        // The cache counts seconds from 2001-01-01 UTC, not from the Unix epoch, so the offset is
        // taken off first: Unix time 978307260 becomes 60.
        const double now = ZVUTime::wallNow() - Date::kUnixToReference;
        settings_->cacheSettingsWithZeveraAppID(zeveraAppID_, now);
    } else {
        // A failure is only logged: nothing here touches the settings object, so a document cached
        // earlier is not replaced.
        std::string message = "Failed to download settings.";
        if (error->userInfo["status_code"].asInt() == 404)
            message +=
                " If this is your first time launching the app, make sure you have "
                "enabled Crashtrace in the Reruzera Console.";
        RZRCTRErrorLog("%@ %@", message, error->description());
    }
    finishNetworkingSession();
}

void RZRCTRSettingsManager::finishNetworkingSession() {
    // The pointer is kept after invalidation, so networkClient() still returns the same, now
    // invalidated, client.
    if (networkClient_) networkClient_->invalidateAndCancel();
}
