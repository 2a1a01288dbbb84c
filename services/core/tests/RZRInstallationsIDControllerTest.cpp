/*
 * Tests the controller that owns an app's installation from creation to deletion, with the
 * simulated backend, keychain and clock behind it. A call returns a promise; await() gives its
 * result, while settle() lets background work such as registration finish, so counts and stored
 * items are checked after it. Assertions compare three views of one installation: the item handed
 * to the caller, the record in the keychain and the record at the service. Request counts show
 * whether an answer came from the cache, from the network or from the backoff.
 */
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/keychain/SecItemTesting.h"
#include "services/core/RZRInstallationsIDController.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/tests/RZRInstallationsTestSupport.h"

// These three are declared outside the anonymous namespace to keep external linkage; inside it
// they would name separate functions local to this source.
void writeLegacyMarker(bool withFlag);
void addLegacyKey(const char* prefix, const Data& keyData);
void addLegacyToken(const std::string& senderID, const std::string& token);

namespace {

using Backend = sim::InstallationsBackend;
using Item = std::shared_ptr<RZRInstallationsItem>;

class RZRInstallationsIDControllerTest : public InstallationsTest {
  protected:
    void SetUp() override {
        InstallationsTest::SetUp();
        // The callback writes to the fixture through this, so the observer has to be removed
        // before the fixture is destroyed. It keeps a running count and the latest app name.
        observer_ = NSNotificationCenter::defaultCenter()->addObserverForName(
            kRZRInstallationIDDidChangeNotification, nullptr, nullptr,
            [this](const NSNotification& n) {
                ++notifications_;
                lastAppName_ = n.userInfo[kRZRInstallationIDDidChangeNotificationAppNameKey]
                                   .asString()
                                   .value_or("");
            });
    }
    void TearDown() override {
        InstallationsTest::TearDown();
        NSNotificationCenter::defaultCenter()->removeObserver(observer_);
    }
    // Returns null when the request fails; callers that expect a failure pass an error to learn
    // why.
    Item token(const std::shared_ptr<RZRInstallationsIDController>& c, bool force,
               std::optional<NSError>* error = nullptr) {
        return await(c->getAuthTokenForcingRefresh(force), error).as<RZRInstallationsItem>();
    }
    std::size_t count(const char* endpoint) {
        return backend_->requests(Backend::kName, endpoint).size();
    }

    std::shared_ptr<NSNotificationObserver> observer_;
    int notifications_ = 0;
    std::string lastAppName_;
};

TEST_F(RZRInstallationsIDControllerTest,
       AFreshDeviceGetsAnIdentifierAtOnceAndRegistersInTheBackground) {
    auto controller = makeController();
    auto first = controller->getInstallationItem();
    // Both calls return the same promise, not just equal results, so a second caller starts no
    // work of its own.
    EXPECT_EQ(controller->getInstallationItem(), first) << "concurrent callers share one run";
    Item item = await(first).as<RZRInstallationsItem>();
    ASSERT_TRUE(item);
    // The caller is answered before the service has been reached; the registered state appears in
    // the store once settle() has run.
    EXPECT_EQ(item->registrationStatus, RZRInstallationsRegistrationStatus::Unregistered);
    EXPECT_EQ(item->reruzeraInstallationID->size(), 22u);
    EXPECT_EQ(notifications_, 1);
    EXPECT_EQ(lastAppName_, kDefaultApp);

    settle();
    auto registered = storedItem();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->registrationStatus, RZRInstallationsRegistrationStatus::Registered);
    EXPECT_EQ(registered->reruzeraInstallationID, item->reruzeraInstallationID);
    EXPECT_EQ(count(Backend::kCreate), 1u);
    // The create answer already contains an auth token, so no separate token request follows.
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 0u);

    // A second controller (the next launch) reuses it without any request.
    auto next = makeController();
    EXPECT_EQ(await(next->getInstallationItem()).as<RZRInstallationsItem>()->reruzeraInstallationID,
              item->reruzeraInstallationID);
    auto withToken = token(next, false);
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->authToken->token(), registered->authToken->token());
    settle();
    // The single request is the first controller's create. The second controller took both
    // identifier and token from the store.
    EXPECT_EQ(backend_->requestCount(), 1u);
}

TEST_F(RZRInstallationsIDControllerTest, ConcurrentTokenCallersShareOneRegistration) {
    // Set before any call, because the identifier is handed out in the answer to the registration.
    service_->assignNextIdentifier("cAssignedByTheService1");
    auto controller = makeController("secondary");
    auto a = controller->getAuthTokenForcingRefresh(false);
    auto b = controller->getAuthTokenForcingRefresh(false);
    EXPECT_EQ(a, b);
    auto forced = controller->getAuthTokenForcingRefresh(true);
    EXPECT_NE(forced, a) << "a forced request starts its own run";
    // Joining works one way: a fresh token also serves a caller who would accept a cached one, but
    // a forced caller cannot settle for the result of an unforced run.
    EXPECT_EQ(controller->getAuthTokenForcingRefresh(false), forced)
        << "an unforced request joins a forced one";
    Item item = await(a).as<RZRInstallationsItem>();
    ASSERT_TRUE(item);
    await(forced);
    settle();
    // The forced run is separate, yet it does not register a second time.
    EXPECT_EQ(count(Backend::kCreate), 1u);
    // The service chose another identifier: kept, and announced.
    EXPECT_EQ(item->reruzeraInstallationID, "cAssignedByTheService1");
    EXPECT_EQ(storedItem("secondary")->reruzeraInstallationID, "cAssignedByTheService1");
    // One notification for the identifier made on the device, one for the service's replacement.
    EXPECT_EQ(notifications_, 2);
    EXPECT_EQ(lastAppName_, "secondary");
}

TEST_F(RZRInstallationsIDControllerTest, TokensAreRefreshedAnHourBeforeTheyExpire) {
    // Must precede registration, since the first token's expiry comes with the create answer. Of
    // 7200 s, 3600 are left after the first step, which still counts as fresh; one second more and
    // the token is replaced.
    service_->setTokenLifetime(7200);
    auto controller = makeController();
    Item registered = token(controller, false);
    ASSERT_TRUE(registered);
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 0u);

    sim::advanceAndRun(sim::seconds(3600));  // exactly 3600 s left
    EXPECT_EQ(token(controller, false)->authToken->token(), registered->authToken->token());
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 0u);

    sim::advanceAndRun(sim::seconds(1));  // 3599 s left
    Item refreshed = token(controller, false);
    EXPECT_NE(refreshed->authToken->token(), registered->authToken->token());
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 1u);
    EXPECT_EQ(storedItem()->authToken->token(), refreshed->authToken->token());

    // The token is brand new here, so the second request comes from the force flag alone.
    token(controller, true);
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 2u);
}

// A token fetched while the host's clock was ahead by a day or a year is not
// held as fresh once the clock is set back: its expiry lies further ahead
// than any token lives.
TEST_F(RZRInstallationsIDControllerTest, ATokenFetchedUnderAWrongClockLivesNoLongerThanATokenLives) {
    auto controller = makeController();
    ASSERT_TRUE(token(controller, false));
    constexpr double kDay = 86400, kYear = 365 * kDay;
    for (double shift : {kDay, kYear}) {
        SCOPED_TRACE(shift);
        sim::stepWallClock(sim::seconds(shift));
        // Forced, so that the expiry is set under the shifted clock whatever the stored token has
        // left. With a shift of a year, a token of lifetime L expires at now + 365 days + L once
        // the clock is back, further ahead than L allows.
        Item ahead = token(controller, true);
        ASSERT_TRUE(ahead);
        settle();
        sim::stepWallClock(sim::seconds(-shift));
        // Taken after the forced fetch, so the one extra request below belongs to the unforced
        // call.
        const auto before = count(Backend::kGenerateAuthToken);
        Item after = token(controller, false);
        ASSERT_TRUE(after);
        settle();
        EXPECT_EQ(count(Backend::kGenerateAuthToken), before + 1);
        EXPECT_NE(after->authToken->token(), ahead->authToken->token());
        // The new token holds for its own lifetime.
        EXPECT_EQ(token(controller, false)->authToken->token(), after->authToken->token());
        // The replacement must not look too far ahead as well, or each call would fetch another
        // token.
        EXPECT_EQ(count(Backend::kGenerateAuthToken), before + 1);
    }
    // Behind by a year, it has expired under the clock set right.
    for (double shift : {-kYear}) {
        SCOPED_TRACE(shift);
        sim::stepWallClock(sim::seconds(shift));
        Item behind = token(controller, true);
        settle();
        sim::stepWallClock(sim::seconds(-shift));
        const auto before = count(Backend::kGenerateAuthToken);
        EXPECT_NE(token(controller, false)->authToken->token(), behind->authToken->token());
        EXPECT_EQ(count(Backend::kGenerateAuthToken), before + 1);
    }
}

TEST_F(RZRInstallationsIDControllerTest, AnInstallationTheServiceForgotIsRecreatedOnce) {
    auto controller = makeController();
    Item registered = token(controller, false);
    ASSERT_TRUE(registered);
    const int before = notifications_;

    // The forced refresh now gets a 404. The controller drops the stored installation, creates a
    // new one and answers the same call with it, so the caller sees no error.
    service_->forget(kTestProject, *registered->reruzeraInstallationID);  // 404 from now on
    std::optional<NSError> error;
    Item fresh = token(controller, true, &error);
    ASSERT_TRUE(fresh) << (error ? error->description() : "");
    EXPECT_NE(fresh->reruzeraInstallationID, registered->reruzeraInstallationID);
    EXPECT_TRUE(service_->installation(kTestProject, *fresh->reruzeraInstallationID));
    EXPECT_EQ(storedItem()->reruzeraInstallationID, fresh->reruzeraInstallationID);
    EXPECT_GE(notifications_, before + 2) << "deleted, then created";

    // A service that refuses every new installation as well: one recreation,
    // then the request fails and later ones back off.
    backend_->setDefault(Backend::kName, Backend::kGenerateAuthToken,
                         sim::BackendScript::withStatus(401));
    // A default answers each request to its endpoint until it is cleared, unlike an enqueued
    // script, which is used up. Here both the refresh and the recreation are refused.
    backend_->setDefault(Backend::kName, Backend::kCreate, sim::BackendScript::withStatus(404));
    backend_->clearRequests();
    token(controller, true, &error);
    ASSERT_TRUE(error);
    // The error reported is the 404 of the recreation, not the 401 that set it off.
    EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(*error, 404));
    settle();
    EXPECT_EQ(count(Backend::kGenerateAuthToken), 1u);
    EXPECT_EQ(count(Backend::kCreate), 1u);
    token(controller, false, &error);
    ASSERT_TRUE(error);
    // Code 2 is the controller's own refusal during backoff: the total stays at one token request
    // and one create.
    EXPECT_EQ(error->code, 2) << error->description();
    settle();
    EXPECT_EQ(backend_->requestCount(), 2u);
}

TEST_F(RZRInstallationsIDControllerTest, PermanentRefusalsShutRequestsOffForADay) {
    backend_->setDefault(Backend::kName, Backend::kCreate, sim::BackendScript::withStatus(400));
    auto controller = makeController();
    std::optional<NSError> error;
    token(controller, false, &error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(*error, 400));
    settle();
    EXPECT_EQ(count(Backend::kCreate), 1u);

    // One second short of the 86400 s wait, so the request is still refused on the device and the
    // create count does not move.
    sim::advanceAndRun(sim::seconds(86399));
    token(controller, false, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 2);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error), "Too many server requests.");
    EXPECT_EQ(count(Backend::kCreate), 1u);

    // The service is made to accept again before the last second passes, so the next call depends
    // on the wait alone.
    backend_->clearScripts();
    sim::advanceAndRun(sim::seconds(1));
    EXPECT_TRUE(token(controller, false, &error)) << (error ? error->description() : "");
    EXPECT_EQ(count(Backend::kCreate), 2u);
}

TEST_F(RZRInstallationsIDControllerTest, AKeychainReadFailureDoesNotReplaceTheInstallation) {
    auto controller = makeController();
    Item registered = token(controller, false);
    ASSERT_TRUE(registered);
    settle();

    auto later = makeController();  // a new process: nothing cached
    const auto& store = later->installationsStore();
    // The failure is tied to the query for this app's item, so keychain reads for other items
    // cannot use it up.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecInteractionNotAllowed,
                            store->secureStorage()->keychainQueryWithKey(
                                RZRInstallationsItem::identifierWithAppID(kTestAppID, kDefaultApp),
                                store->accessGroup()));
    std::optional<NSError> error;
    // The read error goes to the caller. Taking it for an empty store would create a new
    // identifier and overwrite the registered one.
    await(later->getInstallationItem(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(storedItem()->reruzeraInstallationID, registered->reruzeraInstallationID);
    // The same controller succeeds on the second attempt, so it did not hold on to the failed
    // result.
    Item again = await(later->getInstallationItem(), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reruzeraInstallationID, registered->reruzeraInstallationID);
    settle();
    // Still the create from the start of the test: neither the failed read nor the retry
    // registered anything.
    EXPECT_EQ(count(Backend::kCreate), 1u);
}

TEST_F(RZRInstallationsIDControllerTest, TheDefaultAppCarriesTheLegacyIdentifierAndTokenOver) {
    writeLegacyMarker(true);
    addLegacyKey(RZRInstallationsIIDStore::kPublicKeyTagPrefix, {0x01, 0x02, 0x03});
    addLegacyToken("12345", "legacy-token");
    // The legacy identifier is derived from the public key bytes, so the expected value is
    // computed from the same three bytes that were stored above.
    const std::string legacy = RZRInstallationsIIDStore::IIDWithPublicKeyData({0x01, 0x02, 0x03});

    // The secondary app goes first, while the legacy data is untouched; a different identifier
    // therefore cannot be put down to the default app having used the data up.
    auto other = makeController("secondary");
    Item otherItem = await(other->getInstallationItem()).as<RZRInstallationsItem>();
    EXPECT_NE(otherItem->reruzeraInstallationID, legacy) << "only the default app migrates";

    auto controller = makeController();
    Item item = token(controller, false);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->reruzeraInstallationID, legacy);
    auto atService = service_->installation(kTestProject, legacy);
    ASSERT_TRUE(atService);
    EXPECT_EQ(atService->migrationAuth, "legacy-token");
    EXPECT_TRUE(RZRInstallationsIIDStore::hasPlistIIDFlag()) << "registration keeps it";

    std::optional<NSError> error;
    await(controller->deleteInstallation(), &error);
    EXPECT_FALSE(error);
    // Deletion clears the legacy flag as well as the service record. With the flag left behind,
    // the old identifier could be picked up again.
    EXPECT_FALSE(RZRInstallationsIIDStore::hasPlistIIDFlag());
    EXPECT_FALSE(service_->installation(kTestProject, legacy));
}

TEST_F(RZRInstallationsIDControllerTest, DeletionSendsARequestOnlyForRegisteredInstallations) {
    std::optional<NSError> error;
    auto controller = makeController("secondary");
    await(controller->deleteInstallation(), &error);
    ASSERT_TRUE(error) << "nothing stored";
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error),
              std::string("Installation for appID ") + kTestAppID + " appName secondary not found");

    // Unregistered: no request.
    backend_->setDefault(Backend::kName, Backend::kCreate, sim::BackendScript::withStatus(503));
    // The item comes back at once and its registration fails in the background. settle() has to
    // run before the scripts are cleared, or the create could still succeed.
    Item unregistered = await(controller->getInstallationItem()).as<RZRInstallationsItem>();
    settle();
    backend_->clearScripts();
    // Drops the failed create from the record, so the zero below speaks for the deletion alone.
    backend_->clearRequests();
    await(controller->deleteInstallation(), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(backend_->requestCount(), 0u);

    // Registered, and the service answers 404: still removed locally.
    sim::advanceAndRun(sim::seconds(10));  // past the backoff of the 503
    Item registered = token(controller, false, &error);
    ASSERT_TRUE(registered) << (error ? error->description() : "");
    EXPECT_NE(registered->reruzeraInstallationID, unregistered->reruzeraInstallationID);
    service_->forget(kTestProject, *registered->reruzeraInstallationID);
    // The service no longer knows the installation, which is the state deletion aims for, so its
    // 404 counts as success and the keychain record goes too.
    await(controller->deleteInstallation(), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(count(Backend::kDelete), 1u);
    EXPECT_FALSE(storedItem("secondary"));

    // Another failure keeps the record.
    Item third = token(controller, false, &error);
    ASSERT_TRUE(third);
    backend_->enqueue(Backend::kName, Backend::kDelete, sim::BackendScript::withStatus(503));
    await(controller->deleteInstallation(), &error);
    ASSERT_TRUE(error);
    // After a 503 the service may still hold the installation, so the local record stays and keeps
    // the identifier and credentials that another deletion would need.
    EXPECT_EQ(storedItem("secondary")->reruzeraInstallationID, third->reruzeraInstallationID);
}

}  // namespace
