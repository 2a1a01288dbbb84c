/*
 * Builds requests that carry a common set of identifying headers, and runs one concrete operation
 * that fetches a settings document and stores it on disk. Control enters through startWithToken,
 * which gates start(); main then hands a request to the network client, and the client's
 * completion closure leads into finishDownload. Every outcome, including a client that no longer
 * exists, goes through finishDownload, which records the error, tells the delegate and only then
 * finishes the operation. The client and the delegate are held weakly, so either may be gone by
 * the time it is needed.
 */
#include "services/crash/RZRCTRNetworkOperation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JSON.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRHost.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRSettingsDocument.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/crash/RZRCTRUtilities.h"

namespace {

// Shared by the base request builder and the settings request, so both time out alike.
constexpr double kDefaultTimeout = 10.0;

// Leaves the header out altogether when there is no value, rather than sending an empty one.
void setIfPresent(NSURLRequest& request, const std::optional<std::string>& value,
                  const std::string& field) {
    if (value) request.setValue(*value, field);
}

// The code is an errno value, which is what the POSIX error domain holds.
NSError fileError(int code, const std::string& text) {
    return NSError::withDescription("NSPOSIXErrorDomain", code, text);
}

}  // namespace

// The token is only stored here; the validity check in startWithToken looks at the token passed to
// that call.
RZRCTRNetworkOperation::RZRCTRNetworkOperation(const std::string& concreteClassName,
                                               std::string zeveraAppID,
                                               std::shared_ptr<RZRCTRDataCollectionToken> token)
    : RZRCTRTKAsyncOperation(concreteClassName),
      zeveraAppID_(std::move(zeveraAppID)),
      token_(std::move(token)) {}

void RZRCTRNetworkOperation::startWithToken(
    const std::shared_ptr<RZRCTRDataCollectionToken>& token) {
    // On this path start() is not called, so main does not run from here and the delegate hears
    // nothing. A caller that waits for the delegate has to allow for that.
    if (!RZRCTRDataCollectionToken::isValid(token)) {
        RZRCTRErrorLog("Skipping network operation with invalid data collection token");
        return;
    }
    start();
}

// The virtual hook: a subclass overrides it to add its own headers on top of those from the
// non-virtual builder below.
NSURLRequest RZRCTRNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const NSURL& url) {
    return mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeout);
}

NSURLRequest RZRCTRNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const NSURL& url,
                                                                                double timeout) {
    // The local cache is bypassed, so the answer comes from the network and not from an earlier
    // stored response.
    NSURLRequest request(url, NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
    // Read once so that both language headers carry the same value.
    const std::string locale = localeIdentifier();
    request.setValue(userAgentString(), "User-Agent");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(kRZRCTRDeveloperToken, "X-Crashtrace-Developer-Token");
    request.setValue(RZRCTRApplicationGetSDKBundleID(), "X-Crashtrace-API-Client-Id");
    request.setValue(RZRCTRSDKVersion(), "X-Crashtrace-API-Client-Display-Version");
    request.setValue(zeveraAppID_, "X-Crashtrace-Zevera-App-Id");
    return request;
}

std::string RZRCTRNetworkOperation::userAgentString() {
    return RZRCTRApplicationGetSDKBundleID() + "/" + RZRCTRSDKVersion();
}

std::string RZRCTRNetworkOperation::localeIdentifier() {
    // The first variable that is set and not empty decides, so LC_ALL outranks LC_MESSAGES, and
    // that outranks LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        // Drops the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE". With neither mark
        // present, the search yields npos and the whole text is kept.
        text = text.substr(0, text.find_first_of(".@"));
        // Stops the search instead of trying the next variable: with LC_ALL "C.UTF-8" and LANG
        // "fr_FR", the text is cut to "C" and the result is the fallback, not "fr_FR".
        if (text == "C" || text == "POSIX" || text.empty()) break;
        return text;
    }
    return "en_US_POSIX";
}

std::shared_ptr<RZRCTRDownloadAndSaveSettingsOperation>
RZRCTRDownloadAndSaveSettingsOperation::operationWithZeveraAppID(
    const std::string& zeveraAppID,
    std::weak_ptr<RZRCTRDownloadAndSaveSettingsOperationDelegate> delegate,
    const std::optional<NSURL>& settingsURL, const std::string& settingsDirectoryPath,
    const std::string& settingsFilePath, const std::string& storeRootPath,
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel,
    std::weak_ptr<RZRCTRTKNetworkClient> networkClient,
    std::shared_ptr<RZRCTRDataCollectionToken> token) {
    // Delegate, network client and token are not on this list, so an operation can be created
    // without them. The check has to precede the construction below, which dereferences
    // settingsURL.
    const std::pair<bool, const char*> required[] = {
        {!zeveraAppID.empty(), "zeveraAppID"},
        {settingsURL.has_value(), "settingsURL"},
        {!settingsDirectoryPath.empty(), "settingsDirectoryPath"},
        {!settingsFilePath.empty(), "settingsFilePath"},
        {!storeRootPath.empty(), "storeRootPath"},
        {installIDModel != nullptr, "installIDModel"},
    };
    // Stops at the first missing argument, so a call lacking several logs only the earliest in the
    // list.
    for (const auto& [present, name] : required) {
        if (!present) {
            RZRCTRErrorLog("Invalid parameter not satisfying: %@", std::string(name));
            return nullptr;
        }
    }
    // Shared ownership is required: main calls shared_from_this to keep the operation alive during
    // the download.
    return std::make_shared<RZRCTRDownloadAndSaveSettingsOperation>(
        zeveraAppID, std::move(delegate), *settingsURL, settingsDirectoryPath, settingsFilePath,
        storeRootPath, std::move(installIDModel), std::move(networkClient), std::move(token));
}

// Does no checking of its own. installIDModel must not be null, because building the request
// dereferences it.
RZRCTRDownloadAndSaveSettingsOperation::RZRCTRDownloadAndSaveSettingsOperation(
    std::string zeveraAppID, std::weak_ptr<RZRCTRDownloadAndSaveSettingsOperationDelegate> delegate,
    NSURL settingsURL, std::string settingsDirectoryPath, std::string settingsFilePath,
    std::string storeRootPath, std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel,
    std::weak_ptr<RZRCTRTKNetworkClient> networkClient,
    std::shared_ptr<RZRCTRDataCollectionToken> token)
    : RZRCTRNetworkOperation("RZRCTRDownloadAndSaveSettingsOperation", std::move(zeveraAppID),
                             std::move(token)),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      storeRootPath_(std::move(storeRootPath)),
      installIDModel_(std::move(installIDModel)),
      networkClient_(std::move(networkClient)) {}

// Starts from the common headers and adds what describes this installation and device. Model and
// build version are optional and may be missing from the request; the display version is always
// set.
NSURLRequest
RZRCTRDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const NSURL& url) {
    NSURLRequest request = mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeout);
    request.HTTPMethod = "GET";
    request.setValue("application/json", "Accept");
    request.setValue(installIDModel_->installID(), "X-Crashtrace-Installation-ID");
    setIfPresent(request, RZRCTRHostModelInfo(), "X-Crashtrace-Device-Model");
    setIfPresent(request, RZRCTRHostOSBuildVersion(), "X-Crashtrace-OS-Build-Version");
    request.setValue(RZRCTRHostOSDisplayVersion(), "X-Crashtrace-OS-Display-Version");
    request.setValue(RZRCTRSDKVersion(), "X-Crashtrace-API-Client-Version");
    return request;
}

// Returns as soon as the download is handed over; the operation finishes later, when the
// completion closure calls finishDownload.
void RZRCTRDownloadAndSaveSettingsOperation::main() {
    auto client = networkClient_.lock();
    if (!client) {
        // Finishing with an error here keeps the operation from staying unfinished when there is
        // no client to run it.
        finishDownload(std::nullopt, fileError(ECANCELED, "The network client is gone."));
        return;
    }
    // The closure holds this strong reference, so the operation outlives its caller's interest
    // until the completion has run.
    auto self =
        std::static_pointer_cast<RZRCTRDownloadAndSaveSettingsOperation>(shared_from_this());
    client->startDownloadTaskWithRequest(
        mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_), 1,
        [self](std::optional<NSURL> location, std::shared_ptr<NSURLResponse>,
               std::optional<NSError> error) { self->finishDownload(location, std::move(error)); });
}

// Turns the downloaded file into the stored settings, or into one error that covers transport,
// reading, shape and writing alike. A transport error passed in skips all file work and leaves the
// stored settings untouched.
void RZRCTRDownloadAndSaveSettingsOperation::finishDownload(const std::optional<NSURL>& location,
                                                            std::optional<NSError> error) {
    // Having neither an error nor a file counts as a failure, which also makes the dereference of
    // location below valid.
    if (!error && !location) error = fileError(ENOENT, "The download left no file.");
    if (!error) {
        int readError = 0;
        auto data = sim::FileSystem::readFile(
            location->path(), {sim::FileSystem::kLargestReadLimit}, &readError);
        auto document = data ? NSJSONSerialization::JSONObjectWithData(*data) : std::nullopt;
        // Tested before the document, since unread data also leaves the document empty; the read
        // failure is then reported with its own errno instead of as a bad shape.
        if (!data) {
            error = fileError(readError, std::strerror(readError));
        } else if (!document || !RZRCTRIsValidSettingsDocument(*document)) {
            // The cached copy stays: a broken download must not replace it.
            error =
                NSError::withDescription("NSCocoaErrorDomain", 3840,
                                         "The settings document does not have the expected shape.");
            RZRCTRErrorLog("Unable to complete settings download %@",
                           error->localizedDescription());
        } else {
            int writeError = 0;
            // Reached only once the document has passed validation. The whole settings directory
            // is cleared, not just the settings file, so it must be created again before the
            // write.
            sim::FileSystem::removeTree(settingsDirectoryPath_, storeRootPath_);
            sim::FileSystem::createDirectories(settingsDirectoryPath_, storeRootPath_);
            // Stores the bytes as received, not a re-serialized form of the parsed document.
            if (!sim::FileSystem::writeFileAtomically(settingsFilePath_, *data, {storeRootPath_},
                                                      &writeError)) {
                error = fileError(writeError, std::strerror(writeError));
                RZRCTRErrorLog("Unable to complete settings download %@",
                               error->localizedDescription());
            }
        }
    }
    // Stored before the delegate is called, so a delegate that asks the operation for error() sees
    // the final result.
    error_ = error;
    if (auto delegate = delegate_.lock())
        delegate->operationDidDownloadAndSaveSettingsWithError(*this, error_);
    // Last on purpose: the delegate has already been told when the operation becomes finished.
    finishWithError(error_);
}
