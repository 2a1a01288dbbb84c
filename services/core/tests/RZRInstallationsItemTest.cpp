/*
 * Checks the installation record by itself, without a server or a keychain: generating
 * identifiers, validating fields, parsing server answers and passing through the secure archive.
 * Most checks are tables of inputs and expected results run in a loop, with the failure reason
 * compared as whole text, so a reworded message or a changed order of checks fails here. Dates are
 * passed in as fixed values, which makes the computed expiration times exact. The archive tests
 * register the coding classes first and then go through the stored form of the record, which is
 * separate from the record itself.
 */
#include "platform/log/LogTesting.h"
#include "services/core/RZRInstallationsItem.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/log/Log.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/util/ZVULoggerTesting.h"
#include "services/util/ZVUSecureCoding.h"

namespace {

Data bytes(const std::string& text) {
    return Data(text.begin(), text.end());
}

// A record as a later version of the program writes it.
class NewerStoredItem : public NSObject, public NSCoding {
  public:
    std::string className() const override { return RZRInstallationsStoredItem::kClassName; }
    bool supportsSecureCoding() const override { return true; }
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeObject(Id("fNewer"), "reruzeraInstallationID");
        // The number 1 must keep meaning Unregistered, as the decoding test expects; renumbering
        // the statuses would misread records already stored.
        coder.encodeInteger(1, "registrationStatus");
        // A key that the current reader does not know; decoding has to go on in spite of it.
        coder.encodeObject(Id("only-in-version-2"), "somethingNew");
        // One above the current coder version 1, which is what triggers the warning.
        coder.encodeInteger(2, "storageVersion");
    }
};

TEST(RZRInstallationsItemTest, GeneratedIdentifiersCarryTheWholeUUIDInTheURLSafeAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string rid = RZRInstallationsItem::generateRID();
        // Twenty-two base64 characters hold 132 bits: the 128 bits of a UUID plus a four-bit
        // prefix, with no room for padding.
        ASSERT_EQ(rid.size(), 22u);
        // The first character has one of the base64 values 28 to 31, binary 0111xx, so the
        // four-bit prefix is 0111 and the two low bits vary.
        EXPECT_NE(std::string("cdef").find(rid[0]), std::string::npos) << rid;
        EXPECT_EQ(rid.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << rid;
        seen.insert(rid);
    }
    EXPECT_EQ(seen.size(), 500u);
    // The three bytes split into the six-bit values 62, 63, 62, 63. These are the two places where
    // the URL-safe alphabet differs from the plain one, with - for + and _ for /.
    EXPECT_EQ(RZRInstallationsItem::base64URLEncodedStringWithData({0xFB, 0xFF, 0xBF}), "-_-_");
    // The encoder itself keeps the padding, so a caller that wants none has to cut it off.
    EXPECT_EQ(RZRInstallationsItem::base64URLEncodedStringWithData({0x01}), "AQ==");
}

TEST(RZRInstallationsItemTest, ValidityNamesEveryProblemInOrder) {
    // Validation looks at whether an expiration date is present, not at whether it has passed: the
    // second row uses this token, dated at the reference date, and is valid.
    auto token = std::make_shared<RZRInstallationsStoredAuthToken>();
    token->setToken("t");
    token->setExpirationDate(Date{0});
    struct Case {
        const char* appID;
        const char* name;
        std::optional<std::string> rid;
        RZRInstallationsRegistrationStatus status;
        std::optional<std::string> refresh;
        bool withToken;
        const char* reason;  // nullptr: valid
    };
    using S = RZRInstallationsRegistrationStatus;
    // The first two rows are valid. An empty refresh token counts as present in the second, while
    // std::nullopt in the last row is reported. The token and refresh checks apply to registered
    // items, so the third row, with status Unknown, names the status instead.
    const Case cases[] = {
        {"a", "n", "r", S::Unregistered, std::nullopt, false, nullptr},
        {"a", "n", "r", S::Registered, "", true, nullptr},
        {"", "", std::nullopt, S::Unknown, std::nullopt, false,
         "RZRInstallationsItem validation errors: `appID` must not be empty, `reruzeraAppName` "
         "must "
         "not be empty, `reruzeraInstallationID` must not be empty, invalid `registrationStatus`"},
        {"a", "n", "r", S::Registered, std::nullopt, false,
         "RZRInstallationsItem validation errors: registered installation must have non-empty "
         "`refreshToken`, registered installation must have non-empty `authToken.token`, "
         "registered installation must have non-empty `authToken.expirationDate`"},
    };
    for (const Case& c : cases) {
        auto item = RZRInstallationsItem::initWithAppID(c.appID, c.name);
        item->reruzeraInstallationID = c.rid;
        item->registrationStatus = c.status;
        item->refreshToken = c.refresh;
        // Without a token the item keeps a null authToken, and validation must then report both
        // the token and its expiration date rather than dereference it.
        if (c.withToken) item->authToken = token;
        NSError error;
        EXPECT_EQ(item->isValid(&error), c.reason == nullptr) << (c.reason ? c.reason : "valid");
        if (c.reason) {
            EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(error), c.reason);
        }
    }
}

TEST(RZRInstallationsItemTest, ExpiresInIsReadAsSecondsWithOrWithoutTheUnit) {
    struct Case {
        const char* text;
        double seconds;
    };
    // Text that starts with no number gives 0. Infinite, not-a-number and negative values are also
    // turned into 0, so an odd answer yields a token that expires at once instead of one without a
    // usable end. Leading blanks and fractions are accepted.
    for (const Case& c : {Case{"604800s", 604800}, Case{"3600", 3600}, Case{"s", 0},
                          Case{" 12s", 12}, Case{"1.5s", 1.5}, Case{"abc", 0}, Case{"infs", 0},
                          Case{"nan", 0}, Case{"-inf", 0}, Case{"-5s", 0}}) {
        EXPECT_EQ(RZRInstallationsItem::expiresInSeconds(c.text), c.seconds) << c.text;
    }
    NSError error;
    // The lifetime is added to the date handed in, not to the current time: 100 + 3600 = 3700.
    auto token = RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
        bytes(R"({"token":"abc","expiresIn":"3600"})"), Date{100}, &error);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->expirationDate()->secondsSinceReferenceDate, 3700);
    EXPECT_EQ(token->status(), RZRInstallationsAuthTokenStatus::TokenReceived);
}

TEST(RZRInstallationsItemTest, RegistrationAnswersAreParsedStrictly) {
    // The request side of the exchange. Its identifier is the fallback when the answer carries no
    // rid, and its legacy token must not pass to the registered item.
    auto sent = RZRInstallationsItem::initWithAppID("app", "name");
    sent->reruzeraInstallationID = "fSent";
    sent->IIDDefaultToken = "legacy";
    struct Case {
        const char* body;
        const char* rid;     // expected identifier, or nullptr for a failure
        const char* reason;  // the failure's reason
    };
    // In the second row the server's rid replaces the one that was sent. The fourth row lacks both
    // the refresh token and the token fields, yet names refreshToken, which is checked first. A
    // value of the wrong type, such as the number 7 for a token, is reported as missing, and valid
    // JSON that is not an object fails as a whole.
    const Case cases[] = {
        {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"10s"}})", "fSent", nullptr},
        {R"({"rid":"fOther","refreshToken":"r","authToken":{"token":"t","expiresIn":"10s"}})",
         "fOther", nullptr},
        {R"([1])", nullptr, "Failed to serialize JSON data."},
        {R"({"refreshToken":"","authToken":{}})", nullptr,
         "A required response field with name refreshToken is missing"},
        {R"({"refreshToken":"r","authToken":"t"})", nullptr,
         "A required response field with name authToken is missing"},
        {R"({"refreshToken":"r","authToken":{"token":7,"expiresIn":"1s"}})", nullptr,
         "A required response field with name authToken.token is missing"},
        {R"({"refreshToken":"r","authToken":{"token":"t"}})", nullptr,
         "A required response field with name authToken.expiresIn is missing"},
    };
    for (const Case& c : cases) {
        NSError error;
        auto item = sent->registeredInstallationWithJSONData(bytes(c.body), Date{0}, &error);
        if (c.rid) {
            ASSERT_TRUE(item) << c.body;
            EXPECT_EQ(item->reruzeraInstallationID, c.rid);
            EXPECT_EQ(item->registrationStatus, RZRInstallationsRegistrationStatus::Registered);
            // Once registered, the item no longer carries the legacy token.
            EXPECT_FALSE(item->IIDDefaultToken);
            EXPECT_EQ(item->authToken->expirationDate()->secondsSinceReferenceDate, 10);
        } else {
            EXPECT_FALSE(item) << c.body;
            EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(error), c.reason) << c.body;
        }
    }
}

TEST(RZRInstallationsItemTest, StoredFormSurvivesTheSecureArchive) {
    // The class names have to be registered before decoding, so that the unarchiver can turn a
    // name in the archive into an object.
    RZRInstallationsRegisterCodingClasses();
    auto item = RZRInstallationsItem::initWithAppID("app", "name");
    item->reruzeraInstallationID = "fRid";
    item->refreshToken = "refresh";
    item->registrationStatus = RZRInstallationsRegistrationStatus::Registered;
    item->authToken = std::make_shared<RZRInstallationsStoredAuthToken>();
    item->authToken->setToken("token");
    // A fractional value shows that the archive does not round dates to whole seconds.
    item->authToken->setExpirationDate(Date{1234.5});
    item->IIDDefaultToken = "legacy";
    auto data = ZVUSecureCoding::archivedDataWithRootObject(Id(item->storedItem()));
    ASSERT_TRUE(data);
    NSError error;
    auto decoded = ZVUSecureCoding::unarchivedObjectOfClass(RZRInstallationsStoredItem::kClassName,
                                                            *data, &error)
                       .as<RZRInstallationsStoredItem>();
    ASSERT_TRUE(decoded) << error.description();
    // The app ID and name are given again by the caller, and updateWithStoredItem fills in the
    // rest from the decoded form.
    auto back = RZRInstallationsItem::initWithAppID("app", "name");
    back->updateWithStoredItem(*decoded);
    EXPECT_EQ(back->reruzeraInstallationID, "fRid");
    EXPECT_EQ(back->refreshToken, "refresh");
    EXPECT_EQ(back->authToken->token(), "token");
    EXPECT_EQ(back->authToken->expirationDate()->secondsSinceReferenceDate, 1234.5);
    EXPECT_EQ(back->IIDDefaultToken, "legacy");
    EXPECT_TRUE(back->isValid());
    // The identifier is the app ID followed directly by the app name, with no separator. Stored
    // records are found by it, so a change of format would orphan them.
    EXPECT_EQ(RZRInstallationsItem::identifierWithAppID("1:2:ios:3", "__VUVEZU_DEFAULT"),
              "1:2:ios:3__VUVEZU_DEFAULT");
}

TEST(RZRInstallationsItemTest, ARecordFromANewerVersionIsReadWithAWarning) {
    RZRInstallationsRegisterCodingClasses();
    // The capture has to exist before the decoding below, which is where the warning is logged.
    sim::LogCapture capture;
    auto data =
        NSKeyedArchiver::archivedDataWithRootObject(Id(std::make_shared<NewerStoredItem>()), true);
    ASSERT_TRUE(data);
    auto decoded =
        ZVUSecureCoding::unarchivedObjectOfClass(RZRInstallationsStoredItem::kClassName, *data)
            .as<RZRInstallationsStoredItem>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->reruzeraInstallationID, "fNewer");
    EXPECT_EQ(decoded->registrationStatus, RZRInstallationsRegistrationStatus::Unregistered);
    // A field absent from the archive decodes to an empty optional, not to a failure.
    EXPECT_FALSE(decoded->refreshToken);
    // The logger may still hold the message, so it is flushed before the capture is searched.
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring(
        "[Reruzera/Installations][I-RIS003000] RZRInstallationsStoredItem was encoded by a newer "
        "coder version 2. Current coder version is 1. Some installation data may be lost."));
}

}  // namespace
