/*
 * Checks how identity data left by an older client is read and deleted: an identifier derived from
 * a public key in the keychain, and a token kept in a keyed archive. The helpers plant that data
 * as a marker property list on disk plus keychain items, using the paths and queries of the
 * classes under test so that both sides address the same items. The tests then run a store
 * operation, wait for its promise and look at the value, the error or what is left behind. The
 * helpers use ASSERT macros, so they must return void.
 */
#include "platform/keychain/SecItemTesting.h"
#include "services/core/RZRInstallationsIIDStore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/tests/RZRInstallationsTestSupport.h"
#include "services/util/ZVUKeychainUtils.h"

namespace {

// What the older client archived: a record of class "RZRInstanceIDTokenInfo".
class LegacyTokenRecord : public NSObject, public NSCoding {
  public:
    explicit LegacyTokenRecord(std::string token) : token_(std::move(token)) {}
    std::string className() const override { return "RZRInstanceIDTokenInfo"; }
    // The token goes under the key that the reader looks up; the last test gets "legacy-token"
    // back through it.
    void encodeWithCoder(NSCoder& coder) const override { coder.encodeObject(Id(token_), "token"); }
    // addLegacyToken archives with secure coding required, so this has to answer true.
    bool supportsSecureCoding() const override { return true; }

  private:
    std::string token_;
};

}  // namespace

// Legacy data as the older client left it on disk and in the keychain.
void writeLegacyMarker(bool withFlag) {
    Dictionary marker;
    // Without the flag the file still exists with other content, which lets a test tell a missing
    // list from a list that lacks the flag.
    if (withFlag) marker.set(RZRInstallationsIIDStore::kPlistFlagKey, Value("1"));
    marker.set("other", Value("kept"));
    std::filesystem::create_directories(
        std::filesystem::path(RZRInstallationsIIDStore::plistPath()).parent_path());
    auto data =
        PropertyListSerialization::dataWithPropertyList(Value(marker), PropertyListFormat::XML);
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(RZRInstallationsIIDStore::plistPath(), *data));
}

// Adds a key item under the store's own query for the prefix's tag, so that the store's later
// lookups and deletes match it. Adding the same key twice without a delete in between would fail
// the assertion as a duplicate.
void addLegacyKey(const char* prefix, const Data& keyData) {
    auto store = RZRInstallationsIIDStore::init();
    Dictionary item = store->keyPairQueryWithTag(
        RZRInstallationsIIDStore::keychainKeyTagWithPrefix(prefix), false);
    // The class tells the pair apart when there is no bundle identifier to tag them.
    const bool isPublic = std::string(prefix) == RZRInstallationsIIDStore::kPublicKeyTagPrefix;
    item.set(kSecAttrKeyClass, Value(isPublic ? kSecAttrKeyClassPublic : kSecAttrKeyClassPrivate));
    item.set(kSecValueData, Value(keyData));
    ASSERT_EQ(SecItemAdd(item), errSecSuccess);
}

// Archives the token and adds it under the query that the token store builds for this sender, so
// different senders get separate items.
void addLegacyToken(const std::string& senderID, const std::string& token) {
    auto data = NSKeyedArchiver::archivedDataWithRootObject(
        Id(std::make_shared<LegacyTokenRecord>(token)), true);
    ASSERT_TRUE(data);
    Dictionary item = RZRInstallationsIIDTokenStore::initWithZCMSenderID(senderID)
                          ->IIDDefaultTokenDataKeychainQuery();
    item.set(kSecValueData, Value(*data));
    ASSERT_EQ(SecItemAdd(item), errSecSuccess);
}

class RZRInstallationsIIDStoreTest : public InstallationsTest {};

// Adds the key, the marker file and the flag one at a time and expects a failure until all three
// are present. await assigns the error on success too, so one variable serves the whole sequence.
TEST_F(RZRInstallationsIIDStoreTest, TheLegacyIdentifierNeedsTheMarkerAndTheKey) {
    auto store = RZRInstallationsIIDStore::init();
    std::optional<NSError> error;

    addLegacyKey(RZRInstallationsIIDStore::kPublicKeyTagPrefix, {0x01, 0x02, 0x03});
    await(store->existingIID(), &error);
    EXPECT_TRUE(error) << "no marker list";

    writeLegacyMarker(false);
    await(store->existingIID(), &error);
    EXPECT_TRUE(error) << "marker list without the flag";

    writeLegacyMarker(true);
    PRMValue iid = await(store->existingIID(), &error);
    ASSERT_FALSE(error);
    const std::string text = *iid.value()->asString();
    // Eleven base64 characters hold 66 bits, enough for 8 bytes (64 bits) once the padding is
    // dropped.
    EXPECT_EQ(text.size(), 11u);
    // The letters c to f are the base64 values 28 to 31, binary 0111xx, so this pins the top four
    // bits of the identifier to 0111.
    EXPECT_NE(std::string("cdef").find(text[0]), std::string::npos);
    EXPECT_EQ(text, RZRInstallationsIIDStore::IIDWithPublicKeyData({0x01, 0x02, 0x03}));

    // Without the key item every such device would share the identifier of
    // the empty digest: there is none to carry over.
    await(store->deleteExistingIID(), &error);
    ASSERT_FALSE(error);
    // The deletion cleared the flag and the key. Putting back the flag alone leaves the missing
    // key as the cause of the next failure.
    writeLegacyMarker(true);
    await(store->existingIID(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, PRMPromiseErrorDomain);
}

TEST_F(RZRInstallationsIIDStoreTest, DeletingRemovesTheFlagAndBothKeysAndReportsKeychainFailures) {
    auto store = RZRInstallationsIIDStore::init();
    writeLegacyMarker(true);
    addLegacyKey(RZRInstallationsIIDStore::kPublicKeyTagPrefix, {0x09});
    addLegacyKey(RZRInstallationsIIDStore::kPrivateKeyTagPrefix, {0x0A});
    std::optional<NSError> error;
    await(store->deleteExistingIID(), &error);
    ASSERT_FALSE(error);
    EXPECT_FALSE(RZRInstallationsIIDStore::hasPlistIIDFlag());
    // Deleting edits the list and leaves the file in place, because the list can hold entries
    // other than the flag.
    EXPECT_TRUE(std::filesystem::exists(RZRInstallationsIIDStore::plistPath()));
    EXPECT_FALSE(store->IIDPublicKeyData());
    Value found;
    EXPECT_EQ(SecItemCopyMatching(
                  store->keyPairQueryWithTag(RZRInstallationsIIDStore::keychainKeyTagWithPrefix(
                                                 RZRInstallationsIIDStore::kPrivateKeyTagPrefix),
                                             true),
                  &found),
              errSecItemNotFound);

    // Deleting is repeatable: an absent flag and absent key items count as success.
    await(store->deleteExistingIID(), &error);
    EXPECT_FALSE(error) << "nothing left to delete";

    // The keys are already gone, so the injected status stands in for the not-found result that
    // the store tolerates. A different status has to reach the caller, with its number in the
    // failure reason.
    sim::Keychain::failNext(
        sim::Keychain::Operation::Delete, errSecInteractionNotAllowed,
        store->keyPairQueryWithTag(RZRInstallationsIIDStore::keychainKeyTagWithPrefix(
                                       RZRInstallationsIIDStore::kPublicKeyTagPrefix),
                                   false));
    await(store->deleteExistingIID(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error), "SecItemDelete (-25308)");
}

TEST_F(RZRInstallationsIIDStoreTest, TheLegacyTokenIsReadFromItsArchive) {
    auto tokens = RZRInstallationsIIDTokenStore::initWithZCMSenderID("12345");
    std::optional<NSError> error;
    // Nothing has been stored for this sender yet; a missing item is reported with the same reason
    // as an unusable one.
    await(tokens->existingIIDDefaultToken(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error),
              "IID token data stored in Keychain is corrupted or in an incompatible format.");

    addLegacyToken("12345", "legacy-token");
    EXPECT_EQ(await(tokens->existingIIDDefaultToken(), &error), PRMValue("legacy-token"));
    EXPECT_FALSE(error);
    EXPECT_EQ(tokens->IIDDefaultTokenDataKeychainQuery()[kSecAttrService], Value("12345:*"));

    // A second sender has its own item, so the token stored for 12345 cannot answer here. Its
    // archive decodes, but an empty token is refused like a missing one.
    auto other = RZRInstallationsIIDTokenStore::initWithZCMSenderID("999");
    addLegacyToken("999", "");
    await(other->existingIIDDefaultToken(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(*error),
              "IID token data stored in Keychain is corrupted or in an incompatible format.");
}
