/*
 * Uses one file under the file manager's structure path to tell a launch how the previous one
 * ended. Only the file's presence counts; nothing is written into it here.
 * checkForAndCreateLaunchMarker looks first and creates second, and removeLaunchFailureMarker has
 * to run once a launch counts as successful, or the next check reports a failure.
 */
#include "services/crash/RZRCTRLaunchMarkerModel.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/foundation/FileSystem.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRUtilities.h"

RZRCTRLaunchMarkerModel::RZRCTRLaunchMarkerModel(std::shared_ptr<RZRCTRFileManager> fileManager)
    : fileManager_(std::move(fileManager)) {}

std::string RZRCTRLaunchMarkerModel::launchFailureMarkerPath() const {
    return (std::filesystem::path(fileManager_->structurePath()) / "launchmarker").string();
}

bool RZRCTRLaunchMarkerModel::checkForAndCreateLaunchMarker() {
    if (launchFailureMarkerPresent()) {
        RZRCTRDebugLog(
            "[Crashtrace:Crash] Last launch failed: this may indicate a crash shortly after app "
            "launch.");
        return true;
    }
    // A failed creation is logged but still answers false, as no earlier marker was found.
    createLaunchFailureMarker();
    return false;
}

bool RZRCTRLaunchMarkerModel::createLaunchFailureMarker() {
    // Made in place, never truncated: a link, a file with another name or
    // anything else standing there is refused and left as it is.
    int error = 0;
    const int fd = sim::FileSystem::openInPlace(launchFailureMarkerPath(),
                                                {fileManager_->rootPath()}, &error);
    if (fd < 0) {
        RZRCTRErrorLog("Could not create the launch marker: %@", std::string(std::strerror(error)));
        return false;
    }
    return ::close(fd) == 0;
}

bool RZRCTRLaunchMarkerModel::launchFailureMarkerPresent() const {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present too.
    return std::filesystem::exists(std::filesystem::symlink_status(launchFailureMarkerPath(), error));
}

bool RZRCTRLaunchMarkerModel::removeLaunchFailureMarker() {
    return fileManager_->removeItemAtPath(launchFailureMarkerPath());
}
