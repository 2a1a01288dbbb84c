/*
 * Runs the keychain calls against a real file in a throwaway home and checks both the status
 * returned and what the store holds afterwards. Each test starts with an empty home, builds its
 * queries from a few shared helpers and adds its own items. The later tests arm a failure or a
 * hold through the control surface, then make keychain calls to show which one takes it. That
 * armed state is shared by the whole process, so it has to be cleared between tests.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/keychain/SecItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "platform/keychain/SecItemTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

class SecItemTest : public ::testing::Test {
  protected:
    // The folder comes first because the home override needs its path. From then on the keychain
    // files resolve inside that folder, so no test sees items left by another.
    void SetUp() override {
        dir_.emplace("keychain-test");
        home_ = std::make_unique<sim::ScopedHomeOverride>(dir_->path().string());
    }
    // Clearing first drops any failure a test armed but did not use, and releases a call still
    // being held. The override goes before the folder because it points into it.
    void TearDown() override {
        sim::Keychain::clearFailures();
        home_.reset();
        dir_.reset();
    }
    // Holds identity attributes only, so the same dictionary serves as a query and as the aim of
    // failNext or holdNext. Without a group the attribute is absent, not empty, and the query
    // matches items of every group.
    static Dictionary query(const std::string& account, const char* group = nullptr) {
        Dictionary q{{kSecClass, kSecClassGenericPassword},
                     {kSecAttrService, "svc"},
                     {kSecAttrAccount, account}};
        if (group) q.set(kSecAttrAccessGroup, group);
        return q;
    }
    static Dictionary withData(Dictionary q, std::string text) {
        q.set(kSecValueData, Data(text.begin(), text.end()));
        return q;
    }
    static Value data(const std::string& text) { return Value(Data(text.begin(), text.end())); }
    // Every failing status becomes nullopt, so a test that cares which error came back calls
    // SecItemCopyMatching itself.
    static std::optional<Value> read(Dictionary q) {
        q.set(kSecReturnData, true);
        q.set(kSecMatchLimit, kSecMatchLimitOne);
        Value out;
        if (SecItemCopyMatching(q, &out) != errSecSuccess) return std::nullopt;
        return out;
    }

    // Declared before home_ so that it outlives the override even when members are destroyed
    // without TearDown: destruction runs in reverse order.
    std::optional<sim::TemporaryFolder> dir_;
    std::unique_ptr<sim::ScopedHomeOverride> home_;
};

TEST_F(SecItemTest, AddReadUpdateDeleteWithStatusCodes) {
    EXPECT_EQ(read(query("a")), std::nullopt);
    EXPECT_EQ(SecItemAdd(withData(query("a"), "one")), errSecSuccess);
    // Class, service and account decide what counts as a duplicate. The differing data does not
    // make this a new item, and the read below shows the first value was kept.
    EXPECT_EQ(SecItemAdd(withData(query("a"), "again")), errSecDuplicateItem);
    EXPECT_EQ(read(query("a")), data("one"));

    EXPECT_EQ(SecItemUpdate(query("a"), {{kSecValueData, data("two")}}), errSecSuccess);
    EXPECT_EQ(read(query("a")), data("two"));
    EXPECT_EQ(SecItemUpdate(query("b"), {{kSecValueData, data("x")}}), errSecItemNotFound);

    EXPECT_EQ(SecItemDelete(query("a")), errSecSuccess);
    EXPECT_EQ(SecItemDelete(query("a")), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd({{kSecAttrAccount, "no class"}}), errSecParam);
}

TEST_F(SecItemTest, ItemsPersistInAPrivateFile) {
    ASSERT_EQ(SecItemAdd(withData(query("a"), "secret")), errSecSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(sim::Keychain::filePath().c_str(), &st), 0);
    // The mask strips the file type bits that stat also reports, leaving read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sim::Keychain::itemCount(), 1);
}

TEST_F(SecItemTest, AccessGroupsNarrowQueriesAndKeepAccessibility) {
    auto first = withData(query("k", "group.one"), "1");
    first.set(kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    ASSERT_EQ(SecItemAdd(first), errSecSuccess);
    // Same service and account as the first item, yet no duplicate: the access group is part of
    // the identity.
    ASSERT_EQ(SecItemAdd(withData(query("k", "group.two"), "2")), errSecSuccess);
    EXPECT_EQ(read(query("k", "group.two")), data("2"));
    EXPECT_EQ(read(query("k", "group.three")), std::nullopt);

    // Names only the data. The accessibility set when the item was added has to survive, which the
    // attribute query below checks.
    ASSERT_EQ(SecItemUpdate(query("k", "group.one"), {{kSecValueData, data("1b")}}), errSecSuccess);
    auto attrs = query("k", "group.one");
    attrs.set(kSecReturnAttributes, true);
    Value out;
    ASSERT_EQ(SecItemCopyMatching(attrs, &out), errSecSuccess);
    EXPECT_EQ(out[kSecAttrAccessible], Value(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));

    // Names no group, so both items match. The arrays are compared in order: the item of group.one
    // still comes first after its update.
    auto all = query("k");
    all.set(kSecReturnData, true);
    all.set(kSecMatchLimit, kSecMatchLimitAll);
    ASSERT_EQ(SecItemCopyMatching(all, &out), errSecSuccess);
    EXPECT_EQ(out, Value(Array{data("1b"), data("2")}));
    EXPECT_EQ(SecItemDelete(query("k")), errSecSuccess);  // every group
    EXPECT_EQ(sim::Keychain::itemCount(), 0);
}

TEST_F(SecItemTest, InjectedAndDiskFailuresLeaveTheStoreUnchanged) {
    ASSERT_EQ(SecItemAdd(withData(query("a"), "v")), errSecSuccess);
    struct Case {
        sim::Keychain::Operation op;
        const char* account;
        std::function<OSStatus()> call;
    };
    // Each call would succeed if nothing were injected. The add therefore uses account b, which is
    // not stored yet, while the other three aim at the stored a. A call that reached the store
    // would show up below as a second item, the value w or a missing item.
    std::vector<Case> cases = {
        {sim::Keychain::Operation::Add, "b", [] { return SecItemAdd(withData(query("b"), "w")); }},
        {sim::Keychain::Operation::CopyMatching, "a",
         [] {
             Value v;
             return SecItemCopyMatching(query("a"), &v);
         }},
        {sim::Keychain::Operation::Update, "a",
         [] {
             return SecItemUpdate(query("a"), {{kSecValueData, data("w")}});
         }},
        {sim::Keychain::Operation::Delete, "a", [] { return SecItemDelete(query("a")); }},
    };
    for (auto& c : cases) {
        sim::Keychain::failNext(c.op, errSecInteractionNotAllowed, query(c.account));
        EXPECT_EQ(c.call(), errSecInteractionNotAllowed);
    }
    // The four injected failures are used up by now, so this update gets as far as writing its
    // file. The write error is aimed at the folder holding the keychain file and comes back as
    // errSecIO.
    sim::FileSystem::failNextWrite(ENOSPC,
                                   std::filesystem::path(sim::Keychain::filePath()).parent_path());
    EXPECT_EQ(SecItemUpdate(query("a"), {{kSecValueData, data("w")}}), errSecIO);
    EXPECT_EQ(read(query("a")), data("v"));
    EXPECT_EQ(sim::Keychain::itemCount(), 1);
}

TEST_F(SecItemTest, AnInjectedFailureIsLeftForACallAtItsItem) {
    ASSERT_EQ(SecItemAdd(withData(query("a"), "v")), errSecSuccess);
    ASSERT_EQ(SecItemAdd(withData(query("ab"), "w")), errSecSuccess);
    Dictionary otherService = query("a");
    otherService.set(kSecAttrService, "svc2");
    ASSERT_EQ(SecItemAdd(withData(otherService, "x")), errSecSuccess);
    // Matches items under svc but names no account. The aim does, so this query lacks one of its
    // attributes and must not take the failure, even though item a is among its matches.
    Dictionary anyAccount{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}};
    anyAccount.set(kSecReturnData, true);

    // Calls at other items first (another account, one whose name only
    // begins alike, another service, a query naming no account) go on.
    sim::Keychain::failNext(sim::Keychain::Operation::CopyMatching, errSecIO, query("a"));
    EXPECT_EQ(read(query("ab")), data("w"));
    EXPECT_EQ(read(otherService), data("x"));
    Value out;
    EXPECT_EQ(SecItemCopyMatching(anyAccount, &out), errSecSuccess);
    // Same item as the aim but another operation, so it goes on too and the failure stays armed
    // for a read.
    EXPECT_EQ(SecItemUpdate(query("a"), {{kSecValueData, data("v")}}), errSecSuccess);
    Value ignored;
    // Called directly because read() would hide which status came back.
    EXPECT_EQ(SecItemCopyMatching(query("a"), &ignored), errSecIO);
    // A failure is taken once: the same query succeeds the second time.
    EXPECT_EQ(read(query("a")), data("v"));

    // No aim, or one naming what is no item's, is no failure for any call to take.
    EXPECT_THROW(sim::Keychain::failNext(sim::Keychain::Operation::Delete, errSecIO, {}),
                 std::invalid_argument);
    EXPECT_THROW(sim::Keychain::failNext(sim::Keychain::Operation::Delete, errSecIO,
                                         {{kSecAttrService, "svc"}, {kSecReturnData, true}}),
                 std::invalid_argument);
    // Shows that the refused calls above armed nothing, since this delete would otherwise fail
    // with errSecIO. One of the three items goes and two remain.
    EXPECT_EQ(SecItemDelete(query("a")), errSecSuccess);
    EXPECT_EQ(sim::Keychain::itemCount(), 2);
}

TEST_F(SecItemTest, OnlyTheNextCallAtItsItemIsHeld) {
    ASSERT_EQ(SecItemAdd(withData(query("a"), "v")), errSecSuccess);
    ASSERT_EQ(SecItemAdd(withData(query("b"), "w")), errSecSuccess);
    sim::Keychain::holdNext(sim::Keychain::Operation::Update, query("a"));

    // A call at another item goes on. Were it held, nothing would let it go
    // but the release below, and the wait would be the test's failure.
    auto other = std::async(std::launch::async, [] {
        return SecItemUpdate(query("b"), {{kSecValueData, data("w2")}});
    });
    // The future's destructor waits for its task. Leaving the test with the call still held would
    // hang there, so it is released before FAIL returns.
    if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        sim::Keychain::release();
        FAIL() << "a call at another item was held";
    }
    EXPECT_EQ(other.get(), errSecSuccess);
    EXPECT_EQ(read(query("b")), data("w2"));

    // The next call at its item waits, before it touches the store.
    auto held = std::async(std::launch::async, [] {
        return SecItemUpdate(query("a"), {{kSecValueData, data("v2")}});
    });
    // Without this wait the read below could run before the update had started, and would prove
    // nothing about the hold.
    ASSERT_TRUE(sim::Keychain::waitUntilHeld());
    // A read of the same item is not held, because the hold is for updates only. The old value
    // shows that the waiting call has not written yet.
    EXPECT_EQ(read(query("a")), data("v"));
    sim::Keychain::release();
    EXPECT_EQ(held.get(), errSecSuccess);
    EXPECT_EQ(read(query("a")), data("v2"));

    EXPECT_THROW(sim::Keychain::holdNext(sim::Keychain::Operation::Update, {}),
                 std::invalid_argument);
    EXPECT_THROW(sim::Keychain::holdNext(sim::Keychain::Operation::Update,
                                         {{kSecAttrAccount, "a"}, {kSecReturnData, true}}),
                 std::invalid_argument);
}

TEST_F(SecItemTest, NamedKeychainsAreSeparateAndCorruptFilesFailDecoding) {
    auto q = withData(query("a"), "other");
    // The other queries name no keychain and use the default one, so this item must be invisible
    // to them.
    q.set(kSecUseKeychain, "work");
    ASSERT_EQ(SecItemAdd(q), errSecSuccess);
    EXPECT_EQ(read(query("a")), std::nullopt);
    EXPECT_EQ(sim::Keychain::itemCount("work"), 1);

    std::string junk = "not a plist";
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(sim::Keychain::filePath(),
                                                     Data(junk.begin(), junk.end())));
    Value out;
    EXPECT_EQ(SecItemCopyMatching(query("a"), &out), errSecDecode);
    // An add must refuse as well. Starting again from an empty store would overwrite a file whose
    // items could not be read.
    EXPECT_EQ(SecItemAdd(withData(query("a"), "x")), errSecDecode);
}

}  // namespace
