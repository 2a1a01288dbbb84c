/*
 * Looks up the legacy identifier and default token and clears the legacy identifier, as promises
 * whose keychain and file work runs on the utility queue. Inside a promise the steps are plain
 * synchronous calls that fail through an empty optional or an NSError out-parameter; the block
 * returns that error to reject the promise. The property-list flag gates the identifier: it is
 * tested before the public key is read, and it is removed before the keys are deleted. The token
 * takes a separate path, from keychain data through the unarchiver to a decoded record whose token
 * must not be empty.
 */
#include "services/core/RZRInstallationsIIDStore.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/bundle/Home.h"
#include "platform/bundle/NSBundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRInstallationsLogger.h"
#include "services/core/RZRLogger.h"
#include "services/util/ZVUBase64.h"
#include "services/util/ZVUKeychainUtils.h"

namespace {

std::shared_ptr<DispatchQueue> utilityQueue() {
    return DispatchQueue::global(DispatchQoS::Utility);
}

// Stands for "no usable legacy identifier". existingIID returns it for a missing flag, a missing
// key and a failed digest alike, so its caller cannot tell these cases apart.
NSError validationFailure() {
    return NSError(PRMPromiseErrorDomain,
                   static_cast<long long>(PRMPromiseErrorCode::ValidationFailure));
}

}  // namespace

// ---- RZRInstallationsIIDStore ----------------------------------------------

std::shared_ptr<PRMPromise> RZRInstallationsIIDStore::existingIID() {
    // The block keeps its own strong reference, so the store outlives the queued work even when
    // the caller lets go of it. shared_from_this needs a store that a shared_ptr already owns, as
    // init() returns.
    auto self = std::static_pointer_cast<RZRInstallationsIIDStore>(shared_from_this());
    return PRMPromise::doOn(utilityQueue(), [self]() -> PRMValue {
        // The flag comes first: without it a key still in the keychain does not count, and the
        // keychain is not queried.
        if (!hasPlistIIDFlag()) return validationFailure();
        auto keyData = self->IIDPublicKeyData();
        // Without the key there is no identifier to carry over: the digest of
        // empty input would give every such device the same one.
        if (!keyData || keyData->empty()) return validationFailure();
        std::string iid = IIDWithPublicKeyData(*keyData);
        // An empty string is how IIDWithPublicKeyData reports a digest that came out too short; it
        // must not be handed on as an identifier.
        if (iid.empty()) return validationFailure();
        return iid;
    });
}

std::shared_ptr<PRMPromise> RZRInstallationsIIDStore::deleteExistingIID() {
    auto self = std::static_pointer_cast<RZRInstallationsIIDStore>(shared_from_this());
    return PRMPromise::doOn(utilityQueue(), [self]() -> PRMValue {
        NSError error;
        // A rejected deletion can be run again: the parts already gone count as deleted, so a
        // second run picks up at the step that failed.
        if (!self->deleteIID(&error)) return error;
        return PRMValue::null();
    });
}

std::optional<Data> RZRInstallationsIIDStore::IIDPublicKeyData() const {
    Dictionary query = keyPairQueryWithTag(keychainKeyTagWithPrefix(kPublicKeyTagPrefix), true);
    Value result;
    // Any status but success yields nothing, and so does a result that is not data. The status
    // itself is not passed on.
    if (SecItemCopyMatching(query, &result) != errSecSuccess) return std::nullopt;
    if (const Data* d = result.asData()) return *d;
    return std::nullopt;
}

Data RZRInstallationsIIDStore::sha1WithData(const Data& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty Data may have a null data pointer, so the digest is given the address of a real
    // byte together with a length of 0.
    static const unsigned char kEmpty = 0;
    EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), digest, &size, EVP_sha1(),
               nullptr);
    // The size starts at 0, so a digest that fails before setting it gives empty Data, which
    // IIDWithPublicKeyData catches with its length check.
    return Data(digest, digest + size);
}

std::string RZRInstallationsIIDStore::base64URLEncodedStringWithData(const Data& data) {
    return ZVUBase64URLEncode(data, false);
}

std::string RZRInstallationsIIDStore::IIDWithPublicKeyData(const Data& publicKeyData) {
    Data digest = sha1WithData(publicKeyData);
    if (digest.size() < 8) return "";
    // Keeps the low four bits and sets the high four to 0111, so 0xA3 becomes 0x73. The eight
    // bytes then encode to 11 characters without padding, and the first of them is one of c, d, e
    // or f. The same key gives the same identifier each time; changing any step here would change
    // the identifier carried over from an existing device.
    digest[0] = static_cast<std::uint8_t>((digest[0] & 0x0F) | 0x70);
    return base64URLEncodedStringWithData(Data(digest.begin(), digest.begin() + 8));
}

bool RZRInstallationsIIDStore::deleteIID(NSError* error) const {
    // The flag goes first because existingIID needs it: if a key deletion fails afterwards, the
    // half-deleted identifier is no longer reported as existing. Each step runs only when the one
    // before succeeded, so *error belongs to the step that stopped the run.
    if (!deleteIIDFlagFromPlist(error)) return false;
    if (!deleteKeychainKeyWithTagPrefix(kPublicKeyTagPrefix, error)) return false;
    return deleteKeychainKeyWithTagPrefix(kPrivateKeyTagPrefix, error);
}

bool RZRInstallationsIIDStore::deleteKeychainKeyWithTagPrefix(const std::string& prefix,
                                                              NSError* error) const {
    OSStatus status = SecItemDelete(keyPairQueryWithTag(keychainKeyTagWithPrefix(prefix), false));
    // An item that is not there is as good as deleted. This is what lets deleteIID be repeated,
    // and lets it succeed on a device that never had the keys.
    if (status == errSecSuccess || status == errSecItemNotFound) return true;
    RZRInstallationsErrorUtilSetError(
        error, RZRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status));
    return false;
}

Dictionary RZRInstallationsIIDStore::keyPairQueryWithTag(const std::optional<Data>& tag,
                                                         bool returnData) const {
    // Shared by the read and the deletions, so both select keys by the same class, type and tag.
    // Only the read asks for the data back.
    Dictionary query;
    query.set(kSecClass, Value(kSecClassKey));
    query.set(kSecAttrKeyType, Value(kSecAttrKeyTypeRSA));
    if (tag) query.set(kSecAttrApplicationTag, Value(*tag));
    // The search list attribute takes an array, so the one keychain is wrapped in it.
    if (keychainRef) query.set(kSecMatchSearchList, Value(Array{Value(*keychainRef)}));
    if (returnData) query.set(kSecReturnData, Value(true));
    return query;
}

std::optional<Data> RZRInstallationsIIDStore::keychainKeyTagWithPrefix(const std::string& prefix) {
    auto bundleID = mainbundleIdentifier();
    if (!bundleID) return std::nullopt;
    // For the bundle identifier "org.example.app" the public key's tag is
    // "com.zevera.iid.keypair.public-org.example.app". The application tag is a data attribute,
    // hence the conversion to bytes.
    std::string tag = prefix + *bundleID;
    return Data(tag.begin(), tag.end());
}

std::optional<std::string> RZRInstallationsIIDStore::mainbundleIdentifier() {
    std::string identifier = NSBundle::mainBundle()->bundleIdentifier();
    if (identifier.empty()) return std::nullopt;
    return identifier;
}

namespace {

// Neither read nor written through a link in place of any folder of the
// list's path below the home.
std::string storeRoot() {
    return sim::lumbrelHome();
}

}  // namespace

std::string RZRInstallationsIIDStore::plistPath() {
    return (std::filesystem::path(sim::applicationSupportPath()) / "Zevera" / "ReruzeraInstanceID" /
            "com.zevera.iid-keypair.plist")
        .string();
}

bool RZRInstallationsIIDStore::hasPlistIIDFlag() {
    auto file = sim::FileSystem::readStoreFile(plistPath(),
                                               {sim::FileSystem::kSettingsReadLimit, storeRoot()});
    // For reading, a file that gives no data for whatever reason means no flag.
    // deleteIIDFlagFromPlist is stricter and treats an unreadable file as an error.
    if (!file.data) return false;
    auto plist = PropertyListSerialization::propertyListWithData(*file.data);
    // Only the presence of the key counts; its value is not looked at.
    return plist && plist->isDictionary() && plist->asDictionary()->contains(kPlistFlagKey);
}

bool RZRInstallationsIIDStore::deleteIIDFlagFromPlist(NSError* error) {
    const std::string path = plistPath();
    auto file =
        sim::FileSystem::readStoreFile(path, {sim::FileSystem::kSettingsReadLimit, storeRoot()});
    if (file.state == sim::FileSystem::StoreFileState::Unreadable) {
        // It may hold the older version's other values: never written over.
        const std::string text = "Not saved: the instance identifier list " + path +
                                 " cannot be read (" + std::strerror(file.error) +
                                 "); its flag is left as it is.";
        RZRLogError(kRZRLoggerInstallations, "I-RIS005000", "%@", text);
        RZRInstallationsErrorUtilSetError(
            error, NSError::withDescription("NSCocoaErrorDomain", 257, text));
        return false;
    }
    // No file, or none of the list's (set aside): no flag.
    if (file.state != sim::FileSystem::StoreFileState::Read) return true;
    auto plist = PropertyListSerialization::propertyListWithData(*file.data);
    if (!plist || !plist->isDictionary()) {
        // No list this version can read back, so none it could keep: set
        // aside whole, and no flag.
        sim::FileSystem::setAsideStoreFile(path, ".corrupt", storeRoot());
        return true;
    }
    Dictionary dict = *plist->asDictionary();
    // Nothing to remove, so the file is not rewritten.
    if (!dict.contains(kPlistFlagKey)) return true;
    // Only the flag is taken out of the copy; the other entries are written back with it, and the
    // write replaces the file atomically, so a failed save does not leave half a list.
    dict.remove(kPlistFlagKey);
    auto out =
        PropertyListSerialization::dataWithPropertyList(Value(dict), PropertyListFormat::XML);
    int code = 0;
    if (!out || !sim::FileSystem::writeFileAtomically(path, *out, {storeRoot()}, &code)) {
        RZRInstallationsErrorUtilSetError(
            error, NSError::withDescription("NSCocoaErrorDomain", 512,
                                            "The file could not be saved: " + path));
        return false;
    }
    return true;
}

// ---- RZRInstallationsIIDTokenInfo ------------------------------------------

std::shared_ptr<RZRInstallationsIIDTokenInfo> RZRInstallationsIIDTokenInfo::initWithCoder(
    NSCoder& coder) {
    auto info = std::make_shared<RZRInstallationsIIDTokenInfo>();
    Id token = coder.decodeObjectOfClass("NSString", "token");
    // An archive without a token still decodes, with the token unset; IIDCheckinWithData turns
    // that into an error.
    if (token.value()) info->token = token.value()->asString();
    return info;
}

// ---- RZRInstallationsIIDTokenStore -----------------------------------------

RZRInstallationsIIDTokenStore::RZRInstallationsIIDTokenStore(std::optional<std::string> senderID)
    : senderID_(std::move(senderID)) {
    // The registration is process-wide, so it runs once however many stores are made.
    // IIDCheckinWithData is static but depends on this mapping, which is made when a store is
    // constructed.
    static std::once_flag once;
    std::call_once(once, [] {
        // The archives name the older client's class; it decodes as ours.
        NSCodingRegistry::registerClass(
            RZRInstallationsIIDTokenInfo::kArchivedClassName,
            [](NSCoder& coder) -> std::shared_ptr<NSObject> {
                return RZRInstallationsIIDTokenInfo::initWithCoder(coder);
            },
            true);
    });
}

std::shared_ptr<PRMPromise> RZRInstallationsIIDTokenStore::existingIIDDefaultToken() {
    // Runs only when the data was read; a keychain rejection goes past this block to the caller
    // unchanged.
    return IIDDefaultTokenData()->then([](PRMValue value) -> PRMValue {
        const Value* v = value.value();
        const Data* data = v ? v->asData() : nullptr;
        if (!data) return RZRInstallationsErrorUtil::corruptedIIDTokenData();
        NSError error;
        auto token = IIDCheckinWithData(*data, &error);
        if (!token) return error;
        return *token;
    });
}

std::shared_ptr<PRMPromise> RZRInstallationsIIDTokenStore::IIDDefaultTokenData() {
    // Built before the work is queued, so the block captures a finished query by value and needs
    // no reference to the store.
    Dictionary query = IIDDefaultTokenDataKeychainQuery();
    return PRMPromise::doOn(utilityQueue(), [query]() -> PRMValue {
        std::optional<NSError> error;
        auto data = ZVUKeychainUtils::getItemWithQuery(query, &error);
        if (!data) {
            if (error) return *error;
            // The read can come back with neither data nor error; the promise still has to be
            // rejected with something.
            return RZRInstallationsErrorUtil::corruptedIIDTokenData();
        }
        return *data;
    });
}

std::optional<std::string> RZRInstallationsIIDTokenStore::IIDCheckinWithData(const Data& data,
                                                                             NSError* error) {
    NSError unarchiveError;
    Id root = NSKeyedUnarchiver::unarchivedObjectOfClass(
        RZRInstallationsIIDTokenInfo::kArchivedClassName, data, &unarchiveError);
    // Null when nothing was decoded and also when the root is an object of another class.
    auto info = root.as<RZRInstallationsIIDTokenInfo>();
    if (!info) {
        // The unarchiver's error is passed on only if nothing was decoded and its domain is set;
        // an empty domain means it was never filled in. Otherwise the general corrupted-data error
        // is used.
        RZRInstallationsErrorUtilSetError(error,
                                          root.isNil() && !unarchiveError.domain.empty()
                                              ? unarchiveError
                                              : RZRInstallationsErrorUtil::corruptedIIDTokenData());
        return std::nullopt;
    }
    if (!info->token || info->token->empty()) {
        RZRInstallationsErrorUtilSetError(error,
                                          RZRInstallationsErrorUtil::corruptedIIDTokenData());
        return std::nullopt;
    }
    return info->token;
}

Dictionary RZRInstallationsIIDTokenStore::IIDDefaultTokenDataKeychainQuery() const {
    Dictionary query;
    query.set(kSecClass, Value(kSecClassGenericPassword));
    query.set(kSecAttrGeneric, Value(kGenericAttribute));
    std::string account = IIDAppIdentifier();
    if (!account.empty()) query.set(kSecAttrAccount, Value(account));
    // Sender "1234" gives the service "1234:*". Without a sender ID the text "(null)" takes its
    // place, giving "(null):*".
    query.set(kSecAttrService,
              Value(serviceKeyForAuthorizedEntity(senderID_.value_or("(null)"), "*")));
    return query;
}

std::string RZRInstallationsIIDTokenStore::IIDAppIdentifier() {
    return NSBundle::mainBundle()->bundleIdentifier();
}

std::string RZRInstallationsIIDTokenStore::serviceKeyForAuthorizedEntity(const std::string& entity,
                                                                         const std::string& scope) {
    return entity + ":" + scope;
}
