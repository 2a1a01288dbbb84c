/*
 * Exercises a promise-based object store on top of the keychain, and the utilities that read,
 * write and delete single keychain items. A test starts an operation, settles its promise by
 * pumping the main queue, then looks at the value or error. Failures are armed for one keychain
 * operation on one query, which tells a cached answer from a real read: an armed CopyMatching
 * failure shows up only if the keychain is reached. Resetting the in-memory cache does the reverse
 * and forces the next read down to the keychain.
 */
#include "platform/keychain/SecItemTesting.h"
#include "services/util/ZVUKeychainStorage.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "services/util/ZVUKeychainUtils.h"
#include "services/util/ZVUSecureCoding.h"
#include "platform/testing/TemporaryHome.h"

namespace {

class ZVUKeychainStorageTest : public ::testing::Test {
  protected:
    void TearDown() override { sim::Keychain::clearFailures(); }

    // Runs the promise to its end, pumping the main queue that its default
    // steps run on.
    static std::shared_ptr<PRMPromise> settle(std::shared_ptr<PRMPromise> p) {
        // The ten seconds bound the wait, so a promise that never settles makes the test go on to
        // its checks instead of hanging.
        sim::MainLoop::runUntil([&] { return !p->isPending(); }, std::chrono::seconds(10));
        return p;
    }
    // Folds both outcomes into one value: a rejected promise yields its error wrapped in a
    // PRMValue. Callers can then compare errors and objects with the same EXPECT_EQ, or ask
    // isError().
    static PRMValue get(const std::shared_ptr<ZVUKeychainStorage>& s, const std::string& key,
                        std::optional<std::string> group = std::nullopt) {
        auto p = settle(s->getObjectForKey(key, "NSString", group));
        return p->isRejected() ? PRMValue(*p->error()) : p->value();
    }
    // The item the storage keeps the key's object in.
    Dictionary at(const std::string& key) const {
        // The query has no access group, so it fits the tests that store their object with
        // std::nullopt as the group.
        return storage_->keychainQueryWithKey(key, std::nullopt);
    }

    sim::TemporaryHome home_;
    // Declared after home_, so the storage is built once the temporary home exists and is
    // destroyed before it.
    std::shared_ptr<ZVUKeychainStorage> storage_ = ZVUKeychainStorage::initWithService("svc");
};

TEST_F(ZVUKeychainStorageTest, SetGetRemoveRoundTrip) {
    EXPECT_TRUE(get(storage_, "id").isNil());  // no item: nil, not an error
    // A successful write fulfils with the null placeholder, which is not the same as the nil that
    // a missing item reads as.
    EXPECT_TRUE(
        settle(storage_->setObject(Id("abc"), "id", std::nullopt))->value().isNullPlaceholder());
    storage_->resetInMemoryCache();
    EXPECT_EQ(get(storage_, "id"), PRMValue("abc"));  // from the keychain
    EXPECT_TRUE(settle(storage_->removeObjectForKey("id", std::nullopt))->isFulfilled());
    EXPECT_TRUE(get(storage_, "id").isNil());
    // The item is already gone, and removing an absent key still counts as success.
    EXPECT_TRUE(settle(storage_->removeObjectForKey("id", std::nullopt))->isFulfilled());
}

TEST_F(ZVUKeychainStorageTest, CachedValuesSkipTheKeychainUntilEvicted) {
    settle(storage_->setObject(Id("v0"), "k0", std::nullopt));
    // A read that reached the keychain would be rejected, so getting "v0" shows that the cache
    // answered. The failure is then still armed and has to be cleared, or it would hit a later
    // read of k0.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecInteractionNotAllowed,
                            at("k0"));
    EXPECT_EQ(get(storage_, "k0"), PRMValue("v0"));
    sim::Keychain::clearFailures();
    // With k0 these make six keys. k0 was both stored and last read before the others, so it is
    // the oldest entry whether age counts from the write or from the last use.
    for (int i = 1; i <= 5; ++i) {
        settle(storage_->setObject(Id("v" + std::to_string(i)), "k" + std::to_string(i),
                                   std::nullopt));
    }
    // k0 was evicted by the sixth key, so this read reaches the keychain.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecInteractionNotAllowed,
                            at("k0"));
    EXPECT_EQ(get(storage_, "k0"), PRMValue(ZVUKeychainUtils::keychainErrorWithFunction(
                                       "SecItemCopyMatching", errSecInteractionNotAllowed)));
}

TEST_F(ZVUKeychainStorageTest, FailedWriteIsNeverServedFromTheCache) {
    settle(storage_->setObject(Id("old"), "k", std::nullopt));
    // The item already exists, so the second write goes through Update and not Add. A failure
    // armed for Add would never fire here.
    sim::Keychain::failNext(sim::Keychain::Operation::Update, errSecInteractionNotAllowed,
                            at("k"));
    auto failed = settle(storage_->setObject(Id("new"), "k", std::nullopt));
    ASSERT_TRUE(failed->isRejected());
    // The reason carries the name of the failing function and its status; -25308 is
    // errSecInteractionNotAllowed.
    EXPECT_EQ(failed->error()->userInfo[NSLocalizedFailureReasonErrorKey],
              Value("SecItemUpdate (-25308)"));
    EXPECT_EQ(failed->error()->domain, "com.zvu.keychain.ErrorDomain");
    EXPECT_EQ(get(storage_, "k"), PRMValue("old"));
}

TEST_F(ZVUKeychainStorageTest, AReadDuringAWriteThatFailsNeverSeesTheNewObject) {
    // The two rounds cover both places a read can find the old object. In the second round the
    // cache is emptied, so the read cannot be answered from memory.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "old object cached" : "old object only in the keychain");
        settle(storage_->setObject(Id("old"), "k", std::nullopt));
        if (!cached) storage_->resetInMemoryCache();
        // The hold and the failure wait for the same Update call. The write stops inside it, the
        // read is issued while the outcome is still open, and only after the release does the
        // Update fail.
        sim::Keychain::holdNext(sim::Keychain::Operation::Update, at("k"));
        sim::Keychain::failNext(sim::Keychain::Operation::Update, errSecInteractionNotAllowed,
                                at("k"));
        auto write = storage_->setObject(Id("new"), "k", std::nullopt);
        ASSERT_TRUE(sim::Keychain::waitUntilHeld());  // the write is under way
        auto read = storage_->getObjectForKey("k", "NSString", std::nullopt);
        // Must come before either promise is settled, or settle() would wait on a write that
        // cannot finish.
        sim::Keychain::release();
        EXPECT_TRUE(settle(write)->isRejected());
        EXPECT_EQ(settle(read)->value(), PRMValue("old"));
        EXPECT_EQ(get(storage_, "k"), PRMValue("old"));
    }
}

TEST_F(ZVUKeychainStorageTest, FailedRemoveLeavesNoCachedValue) {
    settle(storage_->setObject(Id("v"), "k", std::nullopt));
    // The delete fails, so the item stays in the keychain, but the cached copy must be dropped all
    // the same. Otherwise the cache would go on answering for a key whose state is unsure.
    sim::Keychain::failNext(sim::Keychain::Operation::Delete, errSecIO, at("k"));
    EXPECT_TRUE(settle(storage_->removeObjectForKey("k", std::nullopt))->isRejected());
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecIO, at("k"));
    EXPECT_TRUE(get(storage_, "k").isError());  // not served from the cache
    // The CopyMatching failure was used up by the read before, so this one reaches the item and
    // finds that the failed delete left it in place.
    EXPECT_EQ(get(storage_, "k"), PRMValue("v"));
}

TEST_F(ZVUKeychainStorageTest, AccessGroupsAndDecodingErrors) {
    settle(storage_->setObject(Id("grouped"), "k", std::string("group.a")));
    storage_->resetInMemoryCache();
    // The cache was just emptied, so the answer comes from the keychain, where the group is part
    // of the match: the item of group.a is not found under group.b.
    EXPECT_TRUE(get(storage_, "k", std::string("group.b")).isNil());
    EXPECT_EQ(get(storage_, "k", std::string("group.a")), PRMValue("grouped"));
    // Without a group the attribute is left out of the query altogether.
    EXPECT_FALSE(storage_->keychainQueryWithKey("k", std::nullopt).contains(kSecAttrAccessGroup));

    storage_->resetInMemoryCache();
    // The item exists and holds a string, so asking for an NSDate ends in a rejection, not in nil
    // as for a missing item.
    auto wrongClass =
        settle(storage_->getObjectFromKeychainForKey("k", "NSDate", std::string("group.a")));
    EXPECT_TRUE(wrongClass->isRejected());
}

TEST_F(ZVUKeychainStorageTest, UtilsKeepAccessibilityOfExistingItems) {
    auto query = storage_->keychainQueryWithKey("k", std::nullopt);
    Dictionary attrs = query;
    attrs.set(kSecReturnAttributes, true);
    // Asks the platform directly for the item's attributes, so the answer does not pass through
    // the utilities being tested.
    auto accessibility = [&] {
        Value out;
        EXPECT_EQ(SecItemCopyMatching(attrs, &out), errSecSuccess);
        return out[kSecAttrAccessible];
    };
    // An item made elsewhere with another accessibility keeps it when updated.
    Dictionary old = query;
    old.set(kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked);
    old.set(kSecValueData, Data{1});
    ASSERT_EQ(SecItemAdd(old), errSecSuccess);
    ASSERT_TRUE(ZVUKeychainUtils::setItem(Data{2}, query));
    EXPECT_EQ(accessibility(), Value(kSecAttrAccessibleWhenUnlocked));
    EXPECT_EQ(ZVUKeychainUtils::getItemWithQuery(query), Data{2});
    // A new item gets the utilities' own accessibility.
    ASSERT_TRUE(ZVUKeychainUtils::removeItemWithQuery(query));
    // The removal before this matters. While an item exists, setItem updates it and leaves its
    // accessibility alone; only a fresh add shows the default.
    ASSERT_TRUE(ZVUKeychainUtils::setItem(Data{3}, query));
    EXPECT_EQ(accessibility(), Value(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));

    std::optional<NSError> error;
    // setItem looks the item up before it writes. When that look-up fails, the call ends there and
    // reports the look-up's own error, -36 being errSecIO, with SecItemCopyMatching named as the
    // source.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecIO, query);
    EXPECT_FALSE(ZVUKeychainUtils::setItem(Data{4}, query, &error));
    EXPECT_EQ(error->userInfo[NSLocalizedFailureReasonErrorKey],
              Value("SecItemCopyMatching (-36)"));
}

}  // namespace
