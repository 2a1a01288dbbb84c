/*
 * Checks the storage layer around installation records, the errors raised from HTTP answers and
 * the cache that merges concurrent operations. A record lives in two places, a keychain item and a
 * flag in user defaults, both keyed by the app ID joined to the app name. Several stores are
 * created over the same service within a test, so a later store sees what an earlier one
 * persisted. Keychain failures are injected for one particular item, which shows which keychain
 * calls a store makes and how it behaves when they fail.
 */
#include "platform/keychain/SecItemTesting.h"
#include "services/core/RZRInstallationsStore.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/KeyedArchiver.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRInstallationsSingleOperationPromiseCache.h"
#include "services/core/tests/RZRInstallationsTestSupport.h"
#include "services/util/ZVUUserDefaults.h"

namespace {

class RZRInstallationsStoreTest : public InstallationsTest {
  protected:
    // Returns a new store on each call, over the same keychain service. With no group the flags go
    // to the common suite, otherwise to the suite named after the group.
    std::shared_ptr<RZRInstallationsStore> store(std::optional<std::string> group = std::nullopt) {
        return RZRInstallationsStore::initWithSecureStorage(
            ZVUKeychainStorage::initWithService("com.reruzera.RZRInstallations.installations.test"),
            std::move(group));
    }
    // Builds an unregistered record with a fresh identifier, so that two records can be told apart
    // by it. The app ID is fixed; the name alone makes the storage key differ.
    std::shared_ptr<RZRInstallationsItem> item(const std::string& name) {
        auto i = RZRInstallationsItem::initWithAppID("app", name);
        i->reruzeraInstallationID = RZRInstallationsItem::generateRID();
        i->registrationStatus = RZRInstallationsRegistrationStatus::Unregistered;
        return i;
    }
    // The keychain item a store keeps a record in.
    static Dictionary itemOf(const std::shared_ptr<RZRInstallationsStore>& s,
                             const std::string& identifier) {
        // Built from the store's own service and access group, so an injected failure hits the
        // item that this store would touch and no other.
        return s->secureStorage()->keychainQueryWithKey(identifier, s->accessGroup());
    }
};

TEST_F(RZRInstallationsStoreTest, RecordsNeedBothTheKeychainItemAndTheFlag) {
    auto s = store();
    auto a = item("one");
    auto b = item("two");
    std::optional<NSError> error;
    await(s->saveInstallation(a), &error);
    ASSERT_FALSE(error);
    await(s->saveInstallation(b), &error);
    EXPECT_EQ(await(s->installationForAppID("app", "one"))
                  .as<RZRInstallationsItem>()
                  ->reruzeraInstallationID,
              a->reruzeraInstallationID);
    EXPECT_EQ(await(s->installationForAppID("app", "two"))
                  .as<RZRInstallationsItem>()
                  ->reruzeraInstallationID,
              b->reruzeraInstallationID);
    EXPECT_TRUE(ZVUUserDefaults::initWithSuiteName("com.reruzera.RZRInstallations")
                    ->objectForKey(Value("appone")));

    // The flag gone (a new install of the program), the item left behind:
    // not returned, and the keychain is not read.
    s->userDefaults()->removeObjectForKey(Value("appone"));
    auto fresh = store();
    // If the keychain were read, this failure would surface in place of the not-found reason
    // expected below. The new store also rules out an answer from anything the first store holds
    // in memory.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecIO,
                            itemOf(fresh, a->identifier()));
    await(fresh->installationForAppID("app", "one"), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error),
              "Installation for appID app appName one not found");
    // The injected failure was not used up, so it is removed before it can hit a later read.
    sim::Keychain::clearFailures();

    // A failed write leaves the flag as it was.
    auto c = item("three");
    auto target = store();
    // Saving may try an update as well as an add, so both are made to fail; otherwise one of them
    // could still store the record.
    sim::Keychain::failNext(sim::Keychain::Operation::Update, errSecIO,
                            itemOf(target, c->identifier()));
    sim::Keychain::failNext(sim::Keychain::Operation::Add, errSecIO,
                            itemOf(target, c->identifier()));
    await(target->saveInstallation(c), &error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(s->userDefaults()->objectForKey(Value("appthree")));

    await(s->removeInstallationForAppID("app", "two"), &error);
    EXPECT_FALSE(error);
    // Read through another store, so the result reflects what was removed from storage and not the
    // state of the object that removed it.
    await(store()->installationForAppID("app", "two"), &error);
    EXPECT_TRUE(error);

    // With an access group the flag lives in the group's suite.
    auto grouped = store("group.test");
    await(grouped->saveInstallation(item("four")), &error);
    EXPECT_TRUE(ZVUUserDefaults::initWithSuiteName("group.test")->objectForKey(Value("appfour")));
}

TEST_F(RZRInstallationsStoreTest, HTTPErrorsSurviveCopyingAndSecureCoding) {
    RZRInstallationsRegisterCodingClasses();
    auto url = NSURL::URLWithString("https://example.invalid/v1/x");
    auto response = std::make_shared<NSHTTPURLResponse>(*url, 404, NSHTTPHeaders{{"A", "b"}});
    auto error = RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(response, Data{'{', '}'});
    // The code stays 0 in the public domain. The HTTP status is kept in the attached response, and
    // isAPIError compares against that.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(error),
              "The server responded with an error: \n - URL: https://example.invalid/v1/x \n - "
              "HTTP status code: 404 \n - Response body: {}");
    EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(error, 404));
    // A matching number is not enough: an error from another domain with code 404 is not an API
    // error.
    EXPECT_FALSE(RZRInstallationsErrorUtil::isAPIError(NSError("other", 404), 404));
    // An error already in the public domain comes back unchanged, so repeated conversion does not
    // nest wrappers.
    EXPECT_EQ(RZRInstallationsErrorUtil::publicDomainErrorWithError(error), error);

    auto http = RZRInstallationsHTTPError::fromError(error);
    ASSERT_TRUE(http);
    auto copy = http->copy();
    EXPECT_EQ(copy->HTTPResponse()->statusCode(), 404);
    auto data = NSKeyedArchiver::archivedDataWithRootObject(Id(http), true);
    ASSERT_TRUE(data);
    auto decoded =
        NSKeyedUnarchiver::unarchivedObjectOfClass(RZRInstallationsHTTPError::kClassName, *data)
            .as<RZRInstallationsHTTPError>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->HTTPResponse()->statusCode(), 404);
    EXPECT_EQ(decoded->HTTPResponse()->URL().absoluteString(), "https://example.invalid/v1/x");
    EXPECT_EQ(decoded->data(), (Data{'{', '}'}));
    // The archive restores the whole error, not just the response and the body, so a decoded
    // failure compares equal to the first one.
    EXPECT_EQ(decoded->error(), error);

    // The byte 0xFF cannot occur in UTF-8, so the body has no text form. The reason then says
    // (null) and the error is still built.
    auto bad = RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(response, Data{0xFF, 0xFE});
    EXPECT_NE(RZRInstallationsErrorUtil::failureReason(bad).find("Response body: (null)"),
              std::string::npos);
}

TEST_F(RZRInstallationsStoreTest, TheOperationCacheMergesCallersUntilTheOperationSettles) {
    // A missing operation is refused at construction, not at the first call.
    EXPECT_THROW(RZRInstallationsSingleOperationPromiseCache(nullptr), NSException);
    int started = 0;
    std::shared_ptr<PRMPromise> running;
    // The operation hands its promise to the test, which decides when it settles. The lambda
    // captures locals by reference, so they are declared before the cache and outlive it.
    auto cache = std::make_shared<RZRInstallationsSingleOperationPromiseCache>([&] {
        ++started;
        running = PRMPromise::pendingPromise();
        return running;
    });
    auto first = cache->getExistingPendingOrCreateNewPromise();
    // The same promise object comes back while the first is pending, and the operation is not
    // started again.
    EXPECT_EQ(cache->getExistingPendingOrCreateNewPromise(), first);
    EXPECT_EQ(cache->getExistingPendingPromise(), first);
    EXPECT_EQ(started, 1);
    running->fulfill(PRMValue("done"));
    await(first);
    // The cache forgets a settled promise in a callback, which needs the loop to run before the
    // check below.
    sim::MainLoop::runUntilIdle();
    EXPECT_FALSE(cache->getExistingPendingPromise());
    EXPECT_NE(cache->getExistingPendingOrCreateNewPromise(), first);
    EXPECT_EQ(started, 2);
    // Ends the second operation with a failure, so that no pending promise is left when the test
    // finishes.
    running->reject(NSError("x", 1));
    settle();
}

}  // namespace
