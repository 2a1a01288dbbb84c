/*
 * Looks up, creates, registers, refreshes and deletes one app's installation record as chains of
 * promises over the keychain store and the service API. Public calls go through promise caches, so
 * a call made while the same operation is pending joins it. A token request runs through lookup,
 * registration if needed and refresh if the token is near expiry, and a 401 or 404 leads to one
 * retry with a new installation. Both kinds of service request ask the shared backoff first and
 * report their outcome to it. Deletion waits for a pending operation before it starts. The caches
 * are made after construction, so instances have to come from initWithZeveraAppID.
 */
#include "services/core/RZRInstallationsIDController.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRInstallationsLogger.h"
#include "services/core/RZRLogger.h"
#include "services/core/VUVEzu.h"
#include "services/util/ZVUKeychainStorage.h"
#include "services/util/ZVUKeychainUtils.h"
#include "services/util/ZVUTimeRules.h"

namespace {

using Item = std::shared_ptr<RZRInstallationsItem>;

// Failures of the keychain itself (locked, unavailable, unreadable) say
// nothing about whether a record exists: they must not lead to a new one.
bool isKeychainFailure(const NSError& error) {
    return error.domain == ZVUKeychainErrorDomain;
}

}  // namespace

RZRInstallationsIDController::RZRInstallationsIDController(
    std::string appID, std::string appName, std::shared_ptr<RZRInstallationsStore> store,
    std::shared_ptr<RZRInstallationsAPIService> API, std::shared_ptr<RZRInstallationsIIDStore> IID,
    std::shared_ptr<RZRInstallationsIIDTokenStore> IIDToken,
    std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoff)
    : appID_(std::move(appID)),
      appName_(std::move(appName)),
      store_(std::move(store)),
      API_(std::move(API)),
      IIDStore_(std::move(IID)),
      IIDTokenStore_(std::move(IIDToken)),
      backoff_(std::move(backoff)) {}

// The result is the prefix, a dot and the app ID, so app "A" gets a service name ending in ".A"
// and apps with different IDs don't share records. Changing this format would leave records
// already stored under the old name out of reach, and each such app would get a new identifier.
std::string RZRInstallationsIDController::keychainServiceWithAppID(const std::string& appID) {
    return std::string(kRZRInstallationsKeychainServicePrefix) + "." + appID;
}

std::shared_ptr<RZRInstallationsIDController> RZRInstallationsIDController::initWithZeveraAppID(
    const std::string& appID, const std::string& appName, const std::string& APIKey,
    const std::string& projectID, const std::optional<std::string>& ZCMSenderID,
    const std::optional<std::string>& accessGroup) {
    auto storage = ZVUKeychainStorage::initWithService(keychainServiceWithAppID(appID));
    return initWithZeveraAppID(appID, appName,
                               RZRInstallationsStore::initWithSecureStorage(storage, accessGroup),
                               RZRInstallationsAPIService::initWithAPIKey(APIKey, projectID),
                               RZRInstallationsIIDStore::init(),
                               RZRInstallationsIIDTokenStore::initWithZCMSenderID(ZCMSenderID),
                               std::make_shared<RZRInstallationsBackoffController>());
}

std::shared_ptr<RZRInstallationsIDController> RZRInstallationsIDController::initWithZeveraAppID(
    const std::string& appID, const std::string& appName,
    std::shared_ptr<RZRInstallationsStore> installationsStore,
    std::shared_ptr<RZRInstallationsAPIService> APIService,
    std::shared_ptr<RZRInstallationsIIDStore> IIDStore,
    std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoffController) {
    // Construction takes two steps because makeCaches() calls shared_from_this(), which works only
    // once a shared_ptr owns the object. Calling it from the constructor would throw
    // std::bad_weak_ptr, and an instance made without it has null caches that the public methods
    // dereference.
    auto controller = std::make_shared<RZRInstallationsIDController>(
        appID, appName, std::move(installationsStore), std::move(APIService), std::move(IIDStore),
        std::move(IIDTokenStore), std::move(backoffController));
    controller->makeCaches();
    return controller;
}

void RZRInstallationsIDController::makeCaches() {
    // The controller owns the caches and the caches own these handlers, so a strong pointer here
    // would form a cycle and the controller would not be destroyed. Each handler locks the weak
    // pointer only for its call; the promise chains it starts then hold the controller strongly
    // until they settle.
    std::weak_ptr<RZRInstallationsIDController> weak = self();
    auto make = [](auto handler) {
        return std::make_shared<RZRInstallationsSingleOperationPromiseCache>(std::move(handler));
    };
    // A handler that runs after the controller was destroyed still has to return a promise, so it
    // returns one rejected with code Unknown instead of a null pointer.
    auto gone = [] {
        return RZRInstallationsErrorUtil::rejectedPromiseWithError(
            RZRInstallationsErrorUtil::installationsErrorWithCode(
                RZRInstallationsErrorCode::Unknown, std::string("The controller is gone."),
                std::nullopt));
    };
    getInstallationPromiseCache_ = make([weak, gone] {
        auto s = weak.lock();
        return s ? s->createGetInstallationItemPromise() : gone();
    });
    // The unforced and forced variants have separate caches, since a caller who needs a new token
    // must not be handed an unforced request that may return the stored one. Both start with
    // mayRegenerate true, which allows one replacement of a refused installation.
    authTokenPromiseCache_ = make([weak, gone] {
        auto s = weak.lock();
        return s ? s->installationWithValidAuthTokenForcingRefresh(false, true) : gone();
    });
    authTokenForcingRefreshPromiseCache_ = make([weak, gone] {
        auto s = weak.lock();
        return s ? s->installationWithValidAuthTokenForcingRefresh(true, true) : gone();
    });
    deleteInstallationPromiseCache_ = make([weak, gone] {
        auto s = weak.lock();
        return s ? s->createDeleteInstallationPromise() : gone();
    });
}

std::shared_ptr<RZRInstallationsIDController> RZRInstallationsIDController::self() {
    return std::static_pointer_cast<RZRInstallationsIDController>(shared_from_this());
}

// Only the default app takes over an existing IID when it creates an installation, and only it
// deletes that IID again. Other apps skip both steps.
bool RZRInstallationsIDController::isDefaultApp() const {
    return appName_ == VUVEzu::kDefaultAppName;
}

// ---- Get installation --------------------------------------------------------

std::shared_ptr<PRMPromise> RZRInstallationsIDController::getInstallationItem() {
    return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::createGetInstallationItemPromise() {
    RZRLogDebug(kRZRLoggerInstallations, "I-RIS002000", "%s, appName: %@",
                "-[RZRInstallationsIDController createGetInstallationItemPromise]", appName_);
    auto me = self();
    // A keychain failure is passed on as it is, while any other failure, such as no record or one
    // that fails validation, leads to a new identifier. Recovering from keychain failures too
    // would replace an identifier that may still be stored but can't be read at the moment.
    auto installation = getStoredInstallation()->recover([me](NSError error) -> PRMValue {
        if (isKeychainFailure(error)) return error;
        return me->createAndSaveRID();
    });
    // Registers a new or unregistered installation and fetches its token in
    // the background; the caller has the identifier at once.
    std::weak_ptr<RZRInstallationsIDController> weak = me;
    // The promise this then() returns is dropped and the earlier one is returned, so a failed
    // token request doesn't reach the caller. The token request itself calls
    // getInstallationItem(), which comes back here, but by then it is pending in its cache and is
    // joined, so the calls don't go round without end.
    installation->then([weak](PRMValue value) -> PRMValue {
        if (auto s = weak.lock()) s->getAuthTokenForcingRefresh(false);
        return value;
    });
    return installation;
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::getStoredInstallation() {
    // A record that was read but isn't valid is rejected here, just like a missing one. In
    // createGetInstallationItemPromise() that rejection is not a keychain failure, so the bad
    // record is replaced by a new one.
    return store_->installationForAppID(appID_, appName_)->validate([](const PRMValue& value) {
        auto item = value.as<RZRInstallationsItem>();
        NSError error;
        if (item && item->isValid(&error)) return true;
        RZRLogWarning(kRZRLoggerInstallations, "I-RIS002004",
                      "Stored installation validation error: %@", error);
        return false;
    });
}

// The notification goes out only after the save succeeded, so an observer that asks for the
// installation at once finds the new record. If saving fails, the error is passed on and nothing
// is posted.
std::shared_ptr<PRMPromise> RZRInstallationsIDController::createAndSaveRID() {
    auto me = self();
    return migrateOrGenerateInstallation()
        ->then([me](PRMValue value) -> PRMValue {
            return me->saveInstallation(value.as<RZRInstallationsItem>());
        })
        ->then([me](PRMValue value) -> PRMValue {
            me->postRIDDidChangeNotification();
            return value;
        });
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::migrateOrGenerateInstallation() {
    auto me = self();
    if (!isDefaultApp()) {
        return PRMPromise::resolvedWith(
            createInstallationWithRID(RZRInstallationsItem::generateRID(), std::nullopt));
    }
    // Migration needs both the identifier and its default token. If either lookup fails, or the
    // identifier is empty, or one of them isn't text, the chain ends in the recover() below and a
    // new identifier is generated. For example, identifier "abc" without a token is not taken
    // over.
    return PRMPromise::all({IIDStore_->existingIID(), IIDTokenStore_->existingIIDDefaultToken()})
        ->then([me](PRMValue values) -> PRMValue {
            const PRMArray* both = values.array();
            const Value* iid = both && both->size() == 2 ? (*both)[0].value() : nullptr;
            const Value* token = both && both->size() == 2 ? (*both)[1].value() : nullptr;
            auto iidText = iid ? iid->asString() : std::nullopt;
            auto tokenText = token ? token->asString() : std::nullopt;
            if (!iidText || iidText->empty() || !tokenText) {
                return NSError(PRMPromiseErrorDomain,
                               static_cast<long long>(PRMPromiseErrorCode::ValidationFailure));
            }
            return me->createInstallationWithRID(*iidText, *tokenText);
        })
        ->recover([me](NSError) -> PRMValue {
            return me->createInstallationWithRID(RZRInstallationsItem::generateRID(), std::nullopt);
        });
}

// Builds the record in memory only; the caller has to save it. The Unregistered status is what
// makes the next token request send a registration for it.
Item RZRInstallationsIDController::createInstallationWithRID(
    const std::string& rid, const std::optional<std::string>& IIDDefaultToken) const {
    auto item = RZRInstallationsItem::initWithAppID(appID_, appName_);
    item->reruzeraInstallationID = rid;
    item->IIDDefaultToken = IIDDefaultToken;
    item->registrationStatus = RZRInstallationsRegistrationStatus::Unregistered;
    return item;
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::saveInstallation(const Item& item) {
    // The store's own result is replaced by the item, so the next step of a chain receives the
    // installation that was just saved.
    return store_->saveInstallation(item)->then([item](PRMValue) -> PRMValue { return item; });
}

// ---- Registration and tokens -------------------------------------------------

std::shared_ptr<PRMPromise> RZRInstallationsIDController::registerInstallationIfNeeded(
    const Item& item) {
    // Needs no lock, since a registered item neither reads nor changes the pending registration.
    if (item->registrationStatus == RZRInstallationsRegistrationStatus::Registered) {
        return PRMPromise::resolvedWith(item);
    }
    // A forced and an unforced token request may both find the installation
    // unregistered; a second registration would replace the refresh token
    // the first one saves, so they share one.
    std::lock_guard lock(registrationMutex_);
    // A pending registration is returned before the backoff is asked and whatever item this caller
    // passed. The check, the request and the assignment to pendingRegistration_ happen under one
    // lock, so two callers can't both find it empty.
    if (pendingRegistration_) return pendingRegistration_;
    if (!backoff_->isNextRequestAllowed()) {
        return RZRInstallationsErrorUtil::rejectedPromiseWithError(
            RZRInstallationsErrorUtil::backoffIntervalWaitError());
    }
    auto me = self();
    // Copied before the request because the service may answer with a different identifier. If "A"
    // was sent and "B" comes back, the code below saves "B" and posts the change notification; if
    // "A" comes back, nothing is posted.
    const std::string sentRID = item->reruzeraInstallationID.value_or("");
    auto registration =
        API_->registerInstallation(item)
            ->catchError([me](NSError error) {
                me->updateBackoffWithSuccess(false, error);
                if (doesRegistrationErrorRequireConfigChange(error)) {
                    RZRLogError(
                        kRZRLoggerInstallations, "I-RIS002003",
                        "Reruzera Installation registration failed for app with name: %@, "
                        "error:\n%@\nPlease make sure you use valid ZeveraService-Info.plist",
                        me->appName_, RZRInstallationsErrorUtil::failureReason(error));
                }
            })
            ->then([me, sentRID](PRMValue value) -> PRMValue {
                me->updateBackoffWithSuccess(true, std::nullopt);
                auto registered = value.as<RZRInstallationsItem>();
                return me->saveInstallation(registered)->then([me, sentRID](PRMValue saved) {
                    auto item = saved.as<RZRInstallationsItem>();
                    if (item->reruzeraInstallationID.value_or("") != sentRID) {
                        me->postRIDDidChangeNotification();
                    }
                    return saved;
                });
            });
    pendingRegistration_ = registration;
    // Compares against a raw pointer so that the promise's own observer doesn't hold the promise,
    // and so that a late call can't drop a newer registration stored in the meantime. It runs on
    // success and on failure; without the second, a failed registration would be handed to later
    // callers as well.
    auto clear = [me, raw = registration.get()] {
        std::lock_guard lock(me->registrationMutex_);
        if (me->pendingRegistration_.get() == raw) me->pendingRegistration_.reset();
    };
    registration->observeOnQueue(
        PRMPromise::defaultDispatchQueue(), [clear](PRMValue) { clear(); },
        [clear](NSError) { clear(); });
    return registration;
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::getAuthTokenForcingRefresh(
    bool forceRefresh) {
    // An unforced request joins a forced one that is pending, because the token that one brings
    // serves it too. The reverse doesn't hold: a forced request doesn't join a pending unforced
    // one.
    if (forceRefresh || authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
        return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
    }
    return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

std::shared_ptr<PRMPromise>
RZRInstallationsIDController::installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                           bool mayRegenerate) {
    RZRLogDebug(kRZRLoggerInstallations, "I-RIS002001",
                "-[RZRInstallationsIDController installationWithValidAuthTokenForcingRefresh:%@], "
                "appName: %@",
                forceRefresh ? 1 : 0, appName_);
    auto me = self();
    return getInstallationItem()
        ->then([me](PRMValue value) -> PRMValue {
            return me->registerInstallationIfNeeded(value.as<RZRInstallationsItem>());
        })
        ->then([me, forceRefresh](PRMValue value) -> PRMValue {
            auto item = value.as<RZRInstallationsItem>();
            const double left = me->tokenLifetimeLeft(*item);
            // A token with exactly the margin left is still kept; one with less is refreshed. A
            // missing token or expiry date counts as 0 seconds left. With forceRefresh the
            // lifetime doesn't matter, so even a token that came with the registration a step
            // earlier is replaced.
            if (!forceRefresh && left >= kRZRInstallationsTokenRefreshMargin) {
                return value;
            }
            return me->refreshAuthTokenForInstallation(item);
        })
        ->recover([me, mayRegenerate](NSError error) -> PRMValue {
            return me->regenerateRIDOnRefreshTokenErrorIfNeeded(error, mayRegenerate);
        });
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::refreshAuthTokenForInstallation(
    const Item& item) {
    // Rejected here without sending anything and without registering an event, so waiting callers
    // don't lengthen the backoff by asking again.
    if (!backoff_->isNextRequestAllowed()) {
        return RZRInstallationsErrorUtil::rejectedPromiseWithError(
            RZRInstallationsErrorUtil::backoffIntervalWaitError());
    }
    auto me = self();
    return API_->refreshAuthTokenForInstallation(item)
        ->catchError([me](NSError error) { me->updateBackoffWithSuccess(false, error); })
        ->then([me](PRMValue value) -> PRMValue {
            me->updateBackoffWithSuccess(true, std::nullopt);
            auto item = value.as<RZRInstallationsItem>();
            if (item) me->startTokenLifetime(*item);
            return me->saveInstallation(item);
        });
}

// Combines two measures of the time left: the stored expiry date against the system clock, and a
// monotonic deadline for the token refreshed last. The smaller one wins, so setting the clock back
// can't prolong a token. With 3000 seconds by the date but 600 by the deadline, the result is 600.
double RZRInstallationsIDController::tokenLifetimeLeft(const RZRInstallationsItem& item) {
    if (!item.authToken) return 0;
    const auto expiry = item.authToken->expirationDate();
    const double stored = expiry ? ZVUTime::remainingUntil(expiry->unixSeconds(),
                                                           kRZRInstallationsLongestTokenLifetime)
                                 : 0;
    const auto token = item.authToken->token();
    std::lock_guard lock(tokenLifetimeMutex_);
    // The deadline belongs to one token, so any other token, such as one loaded after a restart,
    // is judged by its stored date alone. The first test keeps a missing token from matching a
    // timedToken_ that was not set yet.
    if (token && timedToken_ == token) return std::min(stored, timedTokenExpiry_.remaining());
    return stored;
}

// Keeps a deadline for a single token; each refreshed token replaces the one before. Without an
// expiry date the lifetime is 0, so the token counts as expired at once.
void RZRInstallationsIDController::startTokenLifetime(const RZRInstallationsItem& item) {
    if (!item.authToken) return;
    const auto expiry = item.authToken->expirationDate();
    // Just answered: its expiry is its answer's date plus its lifetime.
    const double lifetime =
        expiry ? ZVUTime::remainingUntil(expiry->unixSeconds(),
                                         kRZRInstallationsLongestTokenLifetime)
               : 0;
    std::lock_guard lock(tokenLifetimeMutex_);
    timedToken_ = item.authToken->token();
    timedTokenExpiry_ = ZVUMonotonicDeadline::after(lifetime);
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::regenerateRIDOnRefreshTokenErrorIfNeeded(
    const NSError& error, bool mayRegenerate) {
    // Only 404 and 401 are answered with a new installation. Any other error, including the
    // backoff's own rejection, goes back to the caller and the record stays.
    const bool unknownToService = RZRInstallationsErrorUtil::isAPIError(error, 404) ||
                                  RZRInstallationsErrorUtil::isAPIError(error, 401);
    if (!unknownToService) return RZRInstallationsErrorUtil::rejectedPromiseWithError(error);
    if (!mayRegenerate) {
        // The fresh installation was refused too: stop here and back off
        // rather than recreating installations without end.
        backoff_->registerEvent(RZRInstallationsBackoffEvent::RecoverableFailure);
        return RZRInstallationsErrorUtil::rejectedPromiseWithError(error);
    }
    auto me = self();
    return getInstallationItem()
        ->then([me](PRMValue value) -> PRMValue {
            return me->deleteInstallationLocally(value.as<RZRInstallationsItem>());
        })
        ->then([me](PRMValue) -> PRMValue {
            // Called directly and not through getAuthTokenForcingRefresh(), whose cache may still
            // hold the pending promise this step belongs to; the chain would then wait for itself.
            // Passing false for mayRegenerate limits this to one retry. No refresh is forced,
            // because the new installation has to register first and that may already bring a
            // token.
            return me->installationWithValidAuthTokenForcingRefresh(false, false);
        });
}

void RZRInstallationsIDController::updateBackoffWithSuccess(
    bool success, const std::optional<NSError>& APIError) {
    if (success) {
        backoff_->registerEvent(RZRInstallationsBackoffEvent::Success);
        return;
    }
    if (!APIError) return;
    auto http = RZRInstallationsHTTPError::fromError(*APIError);
    // Errors without an HTTP response, such as a lost connection, leave the backoff unchanged.
    if (!http || !http->HTTPResponse()) return;
    const long status = http->HTTPResponse()->statusCode();
    // 400 and 403 count as unrecoverable, and other statuses such as 500 as recoverable. 401 and
    // 404 register nothing here, because the installation is replaced and tried again at once,
    // which a backoff would block. If the retry also gets 404,
    // regenerateRIDOnRefreshTokenErrorIfNeeded() registers the recoverable failure.
    if (status == 400 || status == 403) {
        backoff_->registerEvent(RZRInstallationsBackoffEvent::UnrecoverableFailure);
    } else if (status != 401 && status != 404) {
        backoff_->registerEvent(RZRInstallationsBackoffEvent::RecoverableFailure);
    }
}

// Decides only whether registerInstallationIfNeeded() logs the hint about the configuration; it
// has no effect on backoff or retry.
bool RZRInstallationsIDController::doesRegistrationErrorRequireConfigChange(const NSError& error) {
    return RZRInstallationsErrorUtil::isAPIError(error, 400) ||
           RZRInstallationsErrorUtil::isAPIError(error, 403) ||
           RZRInstallationsErrorUtil::isAPIError(error, 404);
}

// ---- Deletion ----------------------------------------------------------------

std::shared_ptr<PRMPromise> RZRInstallationsIDController::deleteInstallation() {
    return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// Token operations include a lookup, so they are asked first: they finish later and carry the
// newer state of the record. The result is null when nothing is pending.
std::shared_ptr<PRMPromise> RZRInstallationsIDController::mostRecentInstallationOperation() {
    if (auto p = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return p;
    if (auto p = authTokenPromiseCache_->getExistingPendingPromise()) return p;
    return getInstallationPromiseCache_->getExistingPendingPromise();
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::createDeleteInstallationPromise() {
    RZRLogDebug(kRZRLoggerInstallations, "I-RIS002002", "%s, appName: %@",
                "-[RZRInstallationsIDController createDeleteInstallationPromise]", appName_);
    auto me = self();
    // Waiting for a pending operation keeps it from saving its record again after the deletion,
    // and a registration that completes meanwhile is then deleted at the service too. With nothing
    // pending, the stored record is read directly, since getInstallationItem() would create a new
    // installation just to delete it.
    auto start = mostRecentInstallationOperation();
    if (!start) start = getStoredInstallation();
    return start
        ->then([me](PRMValue value) -> PRMValue {
            return me->sendDeleteInstallationRequestIfNeeded(value.as<RZRInstallationsItem>());
        })
        ->then([me](PRMValue value) -> PRMValue {
            return me->deleteInstallationLocally(value.as<RZRInstallationsItem>());
        });
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::sendDeleteInstallationRequestIfNeeded(
    const Item& item) {
    // Compares the numeric value of the status, so the order of the enumerators matters: values up
    // to 1 skip the request and go straight to local deletion. Renumbering them would change which
    // installations are deleted at the service.
    if (static_cast<std::int64_t>(item->registrationStatus) <= 1) {
        return PRMPromise::resolvedWith(item);
    }
    return API_->deleteInstallation(item)->recover([item](NSError error) -> PRMValue {
        // The service no longer knows it: as good as deleted.
        if (RZRInstallationsErrorUtil::isAPIError(error, 404)) return item;
        return error;
    });
}

// Removes the record first, then the default app's IID, and posts the notification last, so a
// failed step stops the chain before observers are told. The IID has to go as well:
// migrateOrGenerateInstallation() would otherwise take the same identifier over again, and a retry
// after a refusal would send the refused one.
std::shared_ptr<PRMPromise> RZRInstallationsIDController::deleteInstallationLocally(
    const Item& item) {
    auto me = self();
    return store_->removeInstallationForAppID(item->appID(), item->reruzeraAppName())
        ->then([me](PRMValue) -> PRMValue { return me->deleteExistingIIDIfNeeded(); })
        ->then([me](PRMValue value) -> PRMValue {
            me->postRIDDidChangeNotification();
            return value;
        });
}

std::shared_ptr<PRMPromise> RZRInstallationsIDController::deleteExistingIIDIfNeeded() {
    // Resolves with null instead of failing, so that deletion for other apps carries on to the
    // notification.
    if (!isDefaultApp()) return PRMPromise::resolvedWith(PRMValue::null());
    return IIDStore_->deleteExistingIID();
}

// The notification has no sender object; observers tell the apps apart by the app name in the user
// info. It is posted after creation, after local deletion and when registration changes the
// identifier.
void RZRInstallationsIDController::postRIDDidChangeNotification() const {
    Dictionary userInfo;
    userInfo.set(kRZRInstallationIDDidChangeNotificationAppNameKey, Value(appName_));
    NSNotificationCenter::defaultCenter()->postNotificationName(
        kRZRInstallationIDDidChangeNotification, nullptr, std::move(userInfo));
}
