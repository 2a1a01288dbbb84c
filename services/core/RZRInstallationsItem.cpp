/*
 * Holds one installation's state, converts it to and from the archived records, and builds new
 * state from the service's JSON answers. The stored item and stored auth token are the archived
 * forms; updateWithStoredItem and storedItem move fields between them and the live item while
 * sharing one auth token object, whereas copy() clones it. The auth token guards its fields with
 * its own mutex, but the item's fields are accessed here without a lock. The answer parsers stop
 * at the first bad field, set *error and return null, and they never alter the item they are
 * called on. isValid decides whether the fields fit the registration status.
 */
#include "services/core/RZRInstallationsItem.h"

#include <uuid/uuid.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/foundation/JSON.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRInstallationsIDController.h"
#include "services/core/RZRInstallationsLogger.h"
#include "services/core/RZRLogger.h"
#include "services/util/ZVUBase64.h"
#include "services/util/ZVURequestPolicy.h"

// ---- RZRInstallationsStoredAuthToken ---------------------------------------

RZRInstallationsAuthTokenStatus RZRInstallationsStoredAuthToken::status() const {
    // Each accessor locks only for its own field, so a token and an expiry read by two calls may
    // come from different states. copy() reads all three fields under one lock and is the way to
    // get a matching set.
    std::lock_guard lock(mutex_);
    return status_;
}
void RZRInstallationsStoredAuthToken::setStatus(RZRInstallationsAuthTokenStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}
std::optional<std::string> RZRInstallationsStoredAuthToken::token() const {
    // Returned by value, so that the copy is made under the lock; a reference would be used after
    // the lock is released.
    std::lock_guard lock(mutex_);
    return token_;
}
void RZRInstallationsStoredAuthToken::setToken(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}
std::optional<Date> RZRInstallationsStoredAuthToken::expirationDate() const {
    std::lock_guard lock(mutex_);
    return expirationDate_;
}
void RZRInstallationsStoredAuthToken::setExpirationDate(std::optional<Date> date) {
    std::lock_guard lock(mutex_);
    expirationDate_ = date;
}

std::shared_ptr<RZRInstallationsStoredAuthToken> RZRInstallationsStoredAuthToken::copy() const {
    auto out = std::make_shared<RZRInstallationsStoredAuthToken>();
    // Only this object's mutex is needed: no other thread can see the new one yet.
    std::lock_guard lock(mutex_);
    out->status_ = status_;
    out->token_ = token_;
    out->expirationDate_ = expirationDate_;
    return out;
}

void RZRInstallationsStoredAuthToken::encodeWithCoder(NSCoder& coder) const {
    // Held for the whole encoding, so the archive never mixes the token of one state with the
    // expiry of another.
    std::lock_guard lock(mutex_);
    coder.encodeInteger(static_cast<std::int64_t>(status_), "status");
    // An unset field leaves its key out of the archive, and initWithCoder reads the missing key
    // back as unset.
    if (token_) coder.encodeObject(Id(*token_), "token");
    if (expirationDate_) coder.encodeObject(Id(Value(*expirationDate_)), "expirationDate");
    coder.encodeInteger(kStorageVersion, "storageVersion");
}

namespace {

std::optional<std::string> decodeString(NSCoder& coder, const char* key) {
    Id v = coder.decodeObjectOfClass("NSString", key);
    // A missing key is not an error at this level; whether the field was required is for isValid
    // to say.
    if (!v.value()) return std::nullopt;
    return v.value()->asString();
}

// A record written by a newer version may hold fields this one drops.
void warnIfNewerVersion(NSCoder& coder, std::int64_t current, const char* messageCode,
                        const char* className, const char* what) {
    const std::int64_t version = coder.decodeIntegerForKey("storageVersion");
    // This only warns: decoding goes on with the fields known here. Records of the same or an
    // older version pass silently.
    if (version > current) {
        RZRLogWarning(kRZRLoggerInstallations, messageCode,
                      "%s was encoded by a newer coder version %ld. Current coder version is %ld. "
                      "Some %s data may be lost.",
                      className, static_cast<long>(version), static_cast<long>(current), what);
    }
}

}  // namespace

std::shared_ptr<RZRInstallationsStoredAuthToken> RZRInstallationsStoredAuthToken::initWithCoder(
    NSCoder& coder) {
    warnIfNewerVersion(coder, kStorageVersion, "I-RIS004000", kClassName, "auth token");
    auto token = std::make_shared<RZRInstallationsStoredAuthToken>();
    // The fields are set without the lock, as the object has not been handed out yet.
    token->status_ =
        static_cast<RZRInstallationsAuthTokenStatus>(coder.decodeIntegerForKey("status"));
    token->token_ = decodeString(coder, "token");
    Id date = coder.decodeObjectOfClass("NSDate", "expirationDate");
    // Without a date the expiry stays unset, and isValid then refuses a registered installation
    // holding this token.
    if (date.value()) token->expirationDate_ = date.value()->asDate();
    return token;
}

// ---- RZRInstallationsStoredItem --------------------------------------------

void RZRInstallationsStoredItem::encodeWithCoder(NSCoder& coder) const {
    // These key names are the storage format and must match those in initWithCoder. Renaming one
    // would make existing records lose that field when they are read.
    if (reruzeraInstallationID) {
        coder.encodeObject(Id(*reruzeraInstallationID), "reruzeraInstallationID");
    }
    if (refreshToken) coder.encodeObject(Id(*refreshToken), "refreshToken");
    if (authToken) coder.encodeObject(Id(authToken), "authToken");
    coder.encodeInteger(static_cast<std::int64_t>(registrationStatus), "registrationStatus");
    if (IIDDefaultToken) coder.encodeObject(Id(*IIDDefaultToken), "IIDDefaultToken");
    coder.encodeInteger(kStorageVersion, "storageVersion");
}

std::shared_ptr<RZRInstallationsStoredItem> RZRInstallationsStoredItem::initWithCoder(
    NSCoder& coder) {
    warnIfNewerVersion(coder, kStorageVersion, "I-RIS003000", kClassName, "installation");
    auto item = std::make_shared<RZRInstallationsStoredItem>();
    item->reruzeraInstallationID = decodeString(coder, "reruzeraInstallationID");
    item->refreshToken = decodeString(coder, "refreshToken");
    // A missing token, or an object of another class, leaves this null instead of failing the
    // decoding. For a registered installation isValid reports the gap afterwards.
    item->authToken =
        coder.decodeObjectOfClass(RZRInstallationsStoredAuthToken::kClassName, "authToken")
            .as<RZRInstallationsStoredAuthToken>();
    item->registrationStatus = static_cast<RZRInstallationsRegistrationStatus>(
        coder.decodeIntegerForKey("registrationStatus"));
    item->IIDDefaultToken = decodeString(coder, "IIDDefaultToken");
    return item;
}

void RZRInstallationsRegisterCodingClasses() {
    // Repeated calls do nothing more, so any code about to use the archiver can call this first.
    // Decoding finds classes by their archived names, so it must have run before a record is read.
    static std::once_flag once;
    std::call_once(once, [] {
        registerCodingClass<RZRInstallationsStoredAuthToken>();
        registerCodingClass<RZRInstallationsStoredItem>();
        registerCodingClass<RZRInstallationsHTTPError>();
    });
}

// ---- RZRInstallationsItem --------------------------------------------------

std::shared_ptr<RZRInstallationsItem> RZRInstallationsItem::copy() const {
    auto out = initWithAppID(appID_, reruzeraAppName_);
    out->reruzeraInstallationID = reruzeraInstallationID;
    out->refreshToken = refreshToken;
    // Cloned and not shared, so that a setter called on one item's token does not show in the
    // other item.
    out->authToken = authToken ? authToken->copy() : nullptr;
    out->registrationStatus = registrationStatus;
    out->IIDDefaultToken = IIDDefaultToken;
    return out;
}

void RZRInstallationsItem::updateWithStoredItem(const RZRInstallationsStoredItem& item) {
    // The app ID and name stay as they are, because the stored record does not hold them.
    reruzeraInstallationID = item.reruzeraInstallationID;
    refreshToken = item.refreshToken;
    // The token object is shared with the stored item, not cloned: a later setter call on it is
    // seen through both.
    authToken = item.authToken;
    registrationStatus = item.registrationStatus;
    IIDDefaultToken = item.IIDDefaultToken;
}

std::shared_ptr<RZRInstallationsStoredItem> RZRInstallationsItem::storedItem() const {
    auto out = std::make_shared<RZRInstallationsStoredItem>();
    out->reruzeraInstallationID = reruzeraInstallationID;
    out->refreshToken = refreshToken;
    // Shared as well, so encoding the stored item later writes the token as it is at that moment,
    // read under the token's own lock.
    out->authToken = authToken;
    out->registrationStatus = registrationStatus;
    out->IIDDefaultToken = IIDDefaultToken;
    return out;
}

bool RZRInstallationsItem::isValid(NSError* error) const {
    // All problems are gathered before failing, so the one error lists each of them, separated by
    // commas.
    std::vector<std::string> problems;
    if (appID_.empty()) problems.emplace_back("`appID` must not be empty");
    if (reruzeraAppName_.empty()) problems.emplace_back("`reruzeraAppName` must not be empty");
    if (!reruzeraInstallationID || reruzeraInstallationID->empty()) {
        problems.emplace_back("`reruzeraInstallationID` must not be empty");
    }
    // Only a registered installation needs tokens. One that is not yet registered passes with its
    // app ID, app name and identifier alone.
    if (registrationStatus == RZRInstallationsRegistrationStatus::Unknown) {
        problems.emplace_back("invalid `registrationStatus`");
    } else if (registrationStatus == RZRInstallationsRegistrationStatus::Registered) {
        if (!refreshToken) {
            problems.emplace_back("registered installation must have non-empty `refreshToken`");
        }
        if (!authToken || !authToken->token()) {
            problems.emplace_back("registered installation must have non-empty `authToken.token`");
        }
        // The date only has to be there. An expired token still leaves the installation valid,
        // since expiry is a reason to refresh the token and not to replace the record.
        if (!authToken || !authToken->expirationDate()) {
            problems.emplace_back(
                "registered installation must have non-empty `authToken.expirationDate`");
        }
    }
    if (problems.empty()) return true;
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
    RZRInstallationsErrorUtilSetError(
        error, RZRInstallationsErrorUtil::installationsErrorWithCode(
                   RZRInstallationsErrorCode::Unknown,
                   "RZRInstallationsItem validation errors: " + joined, std::nullopt));
    return false;
}

std::string RZRInstallationsItem::base64URLEncodedStringWithData(const Data& data) {
    return ZVUBase64URLEncode(data);
}

std::string RZRInstallationsItem::generateRID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    Data bytes;
    bytes.reserve(17);
    // The low four bits of the last byte are the ones cut from the end below,
    // so they go into the prefix and the identifier keeps all of the UUID.
    bytes.push_back(static_cast<std::uint8_t>(0x70 | (uuid[15] & 0x0F)));
    bytes.insert(bytes.end(), uuid, uuid + 16);
    // The 17 bytes are 136 bits and 22 characters carry 132, so the cut drops the last four bits
    // along with any padding. With 0xAB as the last UUID byte, the prefix is 0x7B and the dropped
    // bits are that same 0xB. The prefix's high bits 0111 make the first character one of c, d, e
    // or f.
    return base64URLEncodedStringWithData(bytes).substr(0, 22);
}

// ---- Answers of the service ------------------------------------------------

std::optional<Dictionary> RZRInstallationsItem::dictionaryFromJSONData(const Data& data,
                                                                       NSError* error) {
    auto parsed = NSJSONSerialization::JSONObjectWithData(data);
    // Valid JSON whose top level is not an object, such as an array, gets the same error as text
    // that does not parse.
    if (!parsed || !parsed->isDictionary()) {
        RZRInstallationsErrorUtilSetError(error,
                                          RZRInstallationsErrorUtil::JSONSerializationError());
        return std::nullopt;
    }
    return *parsed->asDictionary();
}

std::optional<std::string> RZRInstallationsItem::validStringOrNilForKey(const std::string& key,
                                                                        const Dictionary& dict) {
    auto s = dict[key].asString();
    // An empty string counts as missing, so callers need just one test for a required field.
    if (!s || s->empty()) return std::nullopt;
    return s;
}

namespace {
// Tokens and identifiers of an answer go into later request headers and the
// keychain: one that could not go there refuses the whole answer, and the
// earlier state stays.
bool refuseUnfitValue(const std::optional<std::string>& value, const std::string& field,
                      NSError* error) {
    // True means refused, with *error set. An absent value is not refused here: callers check
    // required fields beforehand, and "rid" may be absent. The message names the field but not its
    // value, which keeps tokens out of error texts.
    if (!value || ZVURequestPolicy::isAcceptableValue(*value)) return false;
    RZRInstallationsErrorUtilSetError(
        error, RZRInstallationsErrorUtil::installationsErrorWithCode(
                   RZRInstallationsErrorCode::Unknown,
                   "The response field " + field + " is too long or holds control characters",
                   std::nullopt));
    return true;
}
}  // namespace

double RZRInstallationsItem::expiresInSeconds(const std::string& text) {
    std::string_view number(text);
    // The service sends seconds with the unit suffix "s"; a bare number is
    // read whole rather than losing its last digit.
    if (!number.empty() && number.back() == 's') number.remove_suffix(1);
    // from_chars does not skip leading blanks itself and would report a failure for " 3600".
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) {
        number.remove_prefix(1);
    }
    double seconds = 0;
    // Parsing stops at the first character that is not part of the number, and text after it is
    // ignored. "604800s" gives 604800 and "3600" gives 3600, while "", "abc" and "-5s" give 0.
    auto result = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // from_chars takes "inf" and "nan": a lifetime that is not a finite,
    // non-negative number counts as none, so the token is refreshed.
    if (result.ec != std::errc() || !std::isfinite(seconds) || seconds < 0) return 0;
    return seconds;
}

std::shared_ptr<RZRInstallationsStoredAuthToken> RZRInstallationsItem::authTokenWithJSONDict(
    const Dictionary& dict, Date date, NSError* error) {
    auto token = validStringOrNilForKey("token", dict);
    if (!token) {
        RZRInstallationsErrorUtilSetError(
            error, RZRInstallationsErrorUtil::RIDRegistrationErrorWithResponseMissingField(
                       "authToken.token"));
        return nullptr;
    }
    // Checked before anything is built, so a refused token never gets into a token object.
    if (refuseUnfitValue(token, "authToken.token", error)) return nullptr;
    auto expiresIn = validStringOrNilForKey("expiresIn", dict);
    if (!expiresIn) {
        RZRInstallationsErrorUtilSetError(
            error, RZRInstallationsErrorUtil::RIDRegistrationErrorWithResponseMissingField(
                       "authToken.expiresIn"));
        return nullptr;
    }
    auto out = std::make_shared<RZRInstallationsStoredAuthToken>();
    out->setStatus(RZRInstallationsAuthTokenStatus::TokenReceived);
    out->setToken(*token);
    // The expiry counts from the date passed in, with the lifetime capped at seven days (604800
    // seconds). From date 1000, "3600s" gives 4600 and "1000000s" gives 605800. A lifetime that
    // could not be read adds 0, so the token counts as expired from that date on.
    out->setExpirationDate(Date{date.secondsSinceReferenceDate +
                                std::min(expiresInSeconds(*expiresIn),
                                         kRZRInstallationsLongestTokenLifetime)});
    return out;
}

std::shared_ptr<RZRInstallationsStoredAuthToken>
RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(const Data& data, Date date,
                                                            NSError* error) {
    auto dict = dictionaryFromJSONData(data, error);
    if (!dict) return nullptr;
    // This answer has the token fields at its top level; a registration answer nests the same
    // fields under "authToken".
    return authTokenWithJSONDict(*dict, date, error);
}

std::shared_ptr<RZRInstallationsItem> RZRInstallationsItem::registeredInstallationWithJSONData(
    const Data& data, Date date, NSError* error) const {
    auto dict = dictionaryFromJSONData(data, error);
    if (!dict) return nullptr;
    auto refresh = validStringOrNilForKey("refreshToken", *dict);
    if (!refresh) {
        RZRInstallationsErrorUtilSetError(
            error, RZRInstallationsErrorUtil::RIDRegistrationErrorWithResponseMissingField(
                       "refreshToken"));
        return nullptr;
    }
    // A required field is tested for presence first and for fitness second, so *error tells a
    // missing field from an unacceptable one.
    if (refuseUnfitValue(refresh, "refreshToken", error)) return nullptr;
    const Dictionary* tokenDict = (*dict)["authToken"].asDictionary();
    if (!tokenDict) {
        RZRInstallationsErrorUtilSetError(
            error,
            RZRInstallationsErrorUtil::RIDRegistrationErrorWithResponseMissingField("authToken"));
        return nullptr;
    }
    // authTokenWithJSONDict has already set *error when it returns null, so the error is left as
    // it is.
    auto token = authTokenWithJSONDict(*tokenDict, date, error);
    if (!token) return nullptr;
    auto rid = validStringOrNilForKey("rid", *dict);
    if (refuseUnfitValue(rid, "rid", error)) return nullptr;
    // The new item is made only after every check has passed, so a failed answer leaves the caller
    // with its earlier item and no partial one. The legacy default token is not carried over to
    // it.
    auto out = initWithAppID(appID_, reruzeraAppName_);
    // An identifier sent by the service replaces the local one. If "rid" is missing or empty, the
    // installation keeps the identifier it already has.
    out->reruzeraInstallationID = rid ? rid : reruzeraInstallationID;
    out->refreshToken = refresh;
    out->authToken = token;
    out->registrationStatus = RZRInstallationsRegistrationStatus::Registered;
    return out;
}
