/*
 * Runs the installations API client against a simulated backend and checks both sides of the
 * exchange: the items the client returns and the requests the backend recorded. Items start
 * unregistered, are registered, and the registered item then feeds refresh and deletion, because
 * those calls need the credentials that came with the create answer. Scripted answers take the
 * place of the service's own to provoke errors, retries and malformed values. The last test reads
 * the captured log instead of the requests.
 */
#include "platform/log/LogTesting.h"
#include "services/core/RZRInstallationsAPIService.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log/Log.h"
#include "services/core/RZRInstallationsErrorUtil.h"
#include "services/core/RZRLogger.h"
#include "services/core/tests/RZRInstallationsTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

using Backend = sim::InstallationsBackend;

class RZRInstallationsAPIServiceTest : public InstallationsTest {
  protected:
    // Builds an item as it is before the service has seen it: a new identifier, no refresh token
    // and no auth token. The legacy token, when given, travels with the registration and ends up
    // as migrationAuth at the service.
    std::shared_ptr<RZRInstallationsItem> unregistered(
        std::optional<std::string> legacyToken = {}) {
        auto item = RZRInstallationsItem::initWithAppID(kTestAppID, kDefaultApp);
        item->reruzeraInstallationID = RZRInstallationsItem::generateRID();
        item->registrationStatus = RZRInstallationsRegistrationStatus::Unregistered;
        item->IIDDefaultToken = legacyToken;
        return item;
    }
    std::shared_ptr<RZRInstallationsAPIService> api_ =
        RZRInstallationsAPIService::initWithAPIKey(kTestAPIKey, kTestProject);
};

TEST_F(RZRInstallationsAPIServiceTest, CreateRefreshAndDeleteSpeakTheServiceFormat) {
    auto item = unregistered("legacy-token");
    std::optional<NSError> error;
    auto registered = await(api_->registerInstallation(item), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(registered) << (error ? error->description() : "");
    // Looking the record up by the identifier of the item that was sent also proves that the
    // service kept the client's identifier.
    auto stored = service_->installation(kTestProject, *item->reruzeraInstallationID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(registered->refreshToken, stored->refreshToken);
    EXPECT_EQ(registered->authToken->token(), stored->authToken);
    EXPECT_EQ(registered->authToken->expirationDate()->unixSeconds(), stored->authTokenExpiry);
    EXPECT_EQ(stored->migrationAuth, "legacy-token");
    EXPECT_EQ(stored->appId, kTestAppID);
    EXPECT_EQ(stored->sdkVersion, "i:4.2.0");

    auto create = backend_->requests(Backend::kName, Backend::kCreate).at(0).request;
    EXPECT_EQ(create.header("X-Zevera-Api-Key"), kTestAPIKey);
    // Registration identifies itself by API key alone, since the refresh token used for
    // authorization does not exist until this answer arrives.
    EXPECT_FALSE(create.header("Authorization"));
    EXPECT_EQ(create.header("Content-Type"), "application/json");
    EXPECT_TRUE(create.header("X-reruzera-client"));
    EXPECT_TRUE(create.header("X-reruzera-client-log-type"));
    EXPECT_EQ(create.header("X-Forwarded-Host"), "reruzerainstallations.zeveraapis.com");

    auto refreshed =
        await(api_->refreshAuthTokenForInstallation(registered), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(refreshed);
    // The refresh returns a separate item; if it changed the registered one in place, both sides
    // would hold the same token and this would fail.
    EXPECT_NE(refreshed->authToken->token(), registered->authToken->token());
    EXPECT_EQ(refreshed->authToken->token(),
              service_->installation(kTestProject, *item->reruzeraInstallationID)->authToken);
    auto generate = backend_->requests(Backend::kName, Backend::kGenerateAuthToken).at(0).request;
    // A refresh is authorized with the refresh token, not with the auth token it is about to
    // replace.
    EXPECT_EQ(generate.header("Authorization"), "RIS_v2 " + *registered->refreshToken);
    EXPECT_EQ(nlohmann::json::parse(generate.body)["installation"]["sdkVersion"], "i:4.2.0");

    await(api_->deleteInstallation(refreshed), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(service_->installationCount(), 0u);
    EXPECT_EQ(backend_->requests(Backend::kName, Backend::kDelete).at(0).request.body, "{}");
}

TEST_F(RZRInstallationsAPIServiceTest,
       StatusesOutsideTwoHundredBecomeHTTPErrorsAndOnly500IsRetried) {
    struct Case {
        std::vector<int> script;
        std::size_t requests;
        long finalStatus;  // 0: success
    };
    // Each scripted status answers one request. With {500} the retry finds the script empty and
    // the simulated service accepts it, giving two requests and success. With {500, 500} the retry
    // fails too and there is no third request. 503 and 404 end after the first.
    const Case cases[] = {{{500}, 2, 0}, {{500, 500}, 2, 500}, {{503}, 1, 503}, {{404}, 1, 404}};
    for (const Case& c : cases) {
        // Requests and scripts of the previous case must go, or the counts below would add up over
        // the cases.
        backend_->reset();
        for (int status : c.script) {
            backend_->enqueue(Backend::kName, Backend::kCreate,
                              sim::BackendScript::withStatus(status));
        }
        std::optional<NSError> error;
        // The retry is timed on the virtual clock, so this wait has to move the clock while it
        // waits.
        auto result = awaitAdvancing(api_->registerInstallation(unregistered()), &error);
        auto requests = backend_->requests(Backend::kName, Backend::kCreate);
        EXPECT_EQ(requests.size(), c.requests) << c.script.front();
        if (c.finalStatus == 0) {
            EXPECT_TRUE(result.as<RZRInstallationsItem>());
            // An assertion rather than an expectation, because the lines below index the second
            // request.
            ASSERT_EQ(requests.size(), 2u);
            // One second later on the virtual clock, which the wait moves in
            // quarter seconds: a longer or shorter retry fails.
            EXPECT_GE(requests[1].wallTime - requests[0].wallTime, 1.0);
            EXPECT_LE(requests[1].wallTime - requests[0].wallTime, 1.5);
        } else {
            ASSERT_TRUE(error);
            EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(*error, c.finalStatus));
            auto http = RZRInstallationsHTTPError::fromError(*error);
            ASSERT_TRUE(http);
            // The HTTP error keeps the body of the answer, so a caller can still read what the
            // service said.
            EXPECT_NE(std::string(http->data().begin(), http->data().end()).find("\"error\""),
                      std::string::npos);
            EXPECT_NE(RZRInstallationsErrorUtil::failureReason(*error).find(
                          "HTTP status code: " + std::to_string(c.finalStatus)),
                      std::string::npos);
        }
    }
}

// Tokens and identifiers go from an answer into later request headers and
// the keychain: one too long or with control characters refuses the answer,
// and the item the call started from stays as it was.
TEST_F(RZRInstallationsAPIServiceTest, AnswersWithValuesUnfitForHeadersAreRefused) {
    std::optional<NSError> error;
    auto registered =
        await(api_->registerInstallation(unregistered()), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(registered);
    // Copies, not references into the item, so that the comparisons in the loop would notice a
    // change to it.
    const std::string oldRefresh = *registered->refreshToken;
    const auto oldToken = registered->authToken->token();

    // The CR LF would end the Authorization line and turn the rest into a header of its own.
    const std::string injected = "r1\r\nX-Injected: yes";
    // 65536 ordinary letters: nothing but the length can be the reason for a refusal.
    const std::string huge(64 * 1024, 'r');
    // Builds a complete create answer in which just the refresh token, auth token and identifier
    // vary, in that order. The other fields stay well formed, so a refusal can be traced to the
    // value under test.
    const auto created = [](nlohmann::json refresh, nlohmann::json token, nlohmann::json rid) {
        return nlohmann::json{{"name", "projects/p/installations/x"},
                              {"rid", rid},
                              {"refreshToken", refresh},
                              {"authToken", {{"token", token}, {"expiresIn", "604800s"}}}}
            .dump();
    };
    struct Case {
        const char* endpoint;
        std::string body;
    };
    // Each row spoils one value and leaves the others short and printable. The generate rows carry
    // a token and its lifetime, as that answer has no identifier or refresh token to spoil.
    const Case cases[] = {
        {Backend::kCreate, created(injected, "t1", "rid1")},
        {Backend::kCreate, created(huge, "t1", "rid1")},
        {Backend::kCreate, created("r1", "t1\x01", "rid1")},
        {Backend::kCreate, created("r1", huge, "rid1")},
        {Backend::kCreate, created("r1", "t1", "rid\n1")},
        {Backend::kGenerateAuthToken,
         nlohmann::json{{"token", injected}, {"expiresIn", "3600s"}}.dump()},
        {Backend::kGenerateAuthToken,
         nlohmann::json{{"token", huge}, {"expiresIn", "3600s"}}.dump()},
    };
    for (const Case& c : cases) {
        // The body is cut to 120 characters to keep the 64 KB values out of the failure message.
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.body.substr(0, 120));
        // The status stays 200, so the refusal has to come from the values in the body and not
        // from the HTTP status.
        sim::BackendScript script = sim::BackendScript::withStatus(200);
        script.body = c.body;
        backend_->enqueue(Backend::kName, c.endpoint, script);
        // An error left from the previous case would satisfy the check below even if this call
        // reported none.
        error.reset();
        // Converting the endpoint to a string makes this compare text instead of two pointers.
        PRMValue result = std::string(c.endpoint) == Backend::kCreate
                              ? await(api_->registerInstallation(unregistered()), &error)
                              : await(api_->refreshAuthTokenForInstallation(registered), &error);
        EXPECT_FALSE(result.as<RZRInstallationsItem>());
        EXPECT_TRUE(error);
        EXPECT_EQ(*registered->refreshToken, oldRefresh);
        EXPECT_EQ(registered->authToken->token(), oldToken);
    }
    // The earlier state still works, and nothing was injected on the way.
    backend_->clearRequests();
    auto refreshed =
        await(api_->refreshAuthTokenForInstallation(registered), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(refreshed);
    auto generate = backend_->requests(Backend::kName, Backend::kGenerateAuthToken).at(0).request;
    EXPECT_EQ(generate.header("Authorization"), "RIS_v2 " + oldRefresh);
    EXPECT_FALSE(generate.header("X-Injected"));
}

TEST_F(RZRInstallationsAPIServiceTest, DebugLinesNeverCarryKeysOrTokens) {
    sim::LogCapture capture;
    // The capture is already in place and the level lowered before the first request, so lines
    // from registration onwards are seen.
    RZRSetLoggerLevel(ZVULoggerLevel::Debug);
    std::optional<NSError> error;
    auto item = unregistered("legacy-secret");
    auto registered = await(api_->registerInstallation(item), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(registered);
    auto refreshed =
        await(api_->refreshAuthTokenForInstallation(registered), &error).as<RZRInstallationsItem>();
    ASSERT_TRUE(refreshed);
    // A refused deletion adds a failing request to the log, so error output is searched for
    // secrets as well.
    backend_->enqueue(Backend::kName, Backend::kDelete, sim::BackendScript::withStatus(503));
    await(api_->deleteInstallation(refreshed), &error);
    // Flushed before the checks, so that lines still pending in the logger are part of what is
    // searched.
    sim::flushZVULogger();
    RZRSetLoggerLevel(ZVULoggerLevel::Notice);

    // These codes show that the request lines were really logged. On an empty capture the search
    // for secrets below would pass without proving anything.
    EXPECT_TRUE(capture.containsSubstring("I-RIS001001"));
    EXPECT_TRUE(capture.containsSubstring("I-RIS001003"));
    EXPECT_TRUE(capture.containsSubstring("I-RIS001004"));
    for (const std::string& secret :
         {std::string(kTestAPIKey), std::string("legacy-secret"), *registered->refreshToken,
          *registered->authToken->token(), *refreshed->authToken->token()}) {
        EXPECT_FALSE(capture.containsSubstring(secret)) << secret;
    }
}

}  // namespace
