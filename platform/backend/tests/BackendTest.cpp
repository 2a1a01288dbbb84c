/*
 * Drives the simulated backend over HTTP and compares the replies with the state and request
 * records read directly from the backend object. Each test gets a fresh Backend from the fixture,
 * and create, generate and remove build the three installation requests. Within a test the steps
 * depend on each other: tokens, installations and scripts carry over, and the record counts at the
 * end include every earlier call.
 */
#include "platform/backend/Backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/backend/InstallationsBackend.h"
#include "platform/backend/tests/HttpClient.h"

namespace {

using json = nlohmann::json;

struct Reply : backend_test::Reply {
    // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
    // throwing.
    json parsed() const { return json::parse(body, nullptr, false); }
};

Reply call(const std::string& url, const std::string& method, const std::string& body,
           std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    return {backend_test::send(url, {method, body, std::move(headers)})};
}

const std::string kKey = "X-Zevera-Api-Key: AIzaTestKey";

class BackendTest : public ::testing::Test {
  protected:
    std::string installationsURL(const std::string& rest = "") const {
        return backend_.url() + "/v1/projects/proj-1/installations/" + rest;
    }
    // The headers are replaceable so that a test can leave out the API key or add a migration
    // header.
    Reply create(const std::string& rid, std::vector<std::string> headers = {kKey}) {
        json body = {{"rid", rid},
                     {"authVersion", "RIS_v2"},
                     {"appId", "1:123:ios:abc"},
                     {"sdkVersion", "i:4.2.0"}};
        return call(installationsURL(), "POST", body.dump(), headers);
    }
    Reply generate(const std::string& rid, const std::string& refreshToken) {
        return call(installationsURL(rid + "/authTokens:generate"), "POST",
                    R"({"installation":{"sdkVersion":"i:4.2.0"}})",
                    {kKey, "Authorization: RIS_v2 " + refreshToken});
    }
    Reply remove(const std::string& rid, const std::string& refreshToken) {
        return call(installationsURL(rid + "/"), "DELETE", "{}",
                    {kKey, "Authorization: RIS_v2 " + refreshToken});
    }

    sim::Backend backend_;
};

TEST_F(BackendTest, InstallationsLifecycleKeepsTheIdentifierToTokenStore) {
    Reply created =
        create("fAbCdEfGhIjKlMnOpQrStU", {kKey, "x-zevera-ris-ios-iid-migration-auth: legacy"});
    ASSERT_EQ(created.status, 200) << created.body;
    json answer = created.parsed();
    EXPECT_EQ(answer["rid"], "fAbCdEfGhIjKlMnOpQrStU");
    EXPECT_EQ(answer["name"], "projects/proj-1/installations/fAbCdEfGhIjKlMnOpQrStU");
    const std::string refresh = answer["refreshToken"];
    EXPECT_EQ(answer["authToken"]["expiresIn"], "604800s");

    // The store is read directly to show that it holds the same tokens the client was given.
    auto stored = backend_.installations().installation("proj-1", "fAbCdEfGhIjKlMnOpQrStU");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, refresh);
    EXPECT_EQ(stored->authToken, answer["authToken"]["token"]);
    EXPECT_EQ(stored->migrationAuth, "legacy");
    EXPECT_EQ(stored->appId, "1:123:ios:abc");

    // Both settings show in the next token reply: the lifetime changes from "604800s" to "3600",
    // without the suffix.
    backend_.installations().setTokenLifetime(3600);
    backend_.installations().setExpiresInSuffix(false);
    Reply token = generate("fAbCdEfGhIjKlMnOpQrStU", refresh);
    ASSERT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(token.parsed()["expiresIn"], "3600");
    EXPECT_NE(token.parsed()["token"], answer["authToken"]["token"]);
    // The new token has replaced the first one in the store.
    EXPECT_EQ(backend_.installations().installation("proj-1", "fAbCdEfGhIjKlMnOpQrStU")->authToken,
              token.parsed()["token"]);

    struct Case {
        const char* what;
        // A callable, so each request goes out inside the loop and in table order, which the
        // record indexes further down rely on.
        std::function<Reply()> send;
        long status;
    };
    const Case cases[] = {
        {"wrong refresh token", [&] { return generate("fAbCdEfGhIjKlMnOpQrStU", "nope"); }, 401},
        {"unknown identifier", [&] { return generate("fUnknownUnknownUnknown", refresh); }, 404},
        {"no API key", [&] { return create("fOther", {}); }, 403},
        {"body not JSON", [&] { return call(installationsURL(), "POST", "{oops", {kKey}); }, 400},
        {"delete with wrong token", [&] { return remove("fAbCdEfGhIjKlMnOpQrStU", "x"); }, 401},
    };
    for (const Case& c : cases) {
        Reply r = c.send();
        EXPECT_EQ(r.status, c.status) << c.what;
        // The error body must repeat the HTTP status as its code.
        EXPECT_EQ(r.parsed()["error"]["code"], c.status) << c.what << ": " << r.body;
    }
    // Still the one installation from the start: the refused create and delete calls changed
    // nothing.
    EXPECT_EQ(backend_.installations().installationCount(), 1u);

    EXPECT_EQ(remove("fAbCdEfGhIjKlMnOpQrStU", refresh).status, 200);
    EXPECT_EQ(backend_.installations().installationCount(), 0u);
    EXPECT_EQ(generate("fAbCdEfGhIjKlMnOpQrStU", refresh).status, 404);

    auto endpoints = backend_.requests("installations");
    // One create, one generate, five table cases, one delete and one last generate make 9. Index 2
    // is thus the first table case and index 7 the successful delete; the refused delete at index
    // 6 brings the deletes to two.
    ASSERT_EQ(endpoints.size(), 9u);
    EXPECT_EQ(endpoints[0].endpoint, "create");
    EXPECT_EQ(endpoints[2].endpoint, "generateAuthToken");
    EXPECT_EQ(endpoints[2].status, 401);
    EXPECT_EQ(endpoints[7].endpoint, "delete");
    EXPECT_EQ(backend_.requests("installations", "delete").size(), 2u);
}

TEST_F(BackendTest, TheServiceMayAssignAnotherIdentifierOrRefuseUnknownKeys) {
    // Applies to a single create; the second call with the same identifier gets its own back.
    backend_.installations().assignNextIdentifier("cAssignedAssignedAssig");
    EXPECT_EQ(create("fSentSentSentSentSentS").parsed()["rid"], "cAssignedAssignedAssig");
    EXPECT_EQ(create("fSentSentSentSentSentS").parsed()["rid"], "fSentSentSentSentSentS");
    // An empty identifier makes the service produce one of 22 characters.
    EXPECT_EQ(create("").parsed()["rid"].get<std::string>().size(), 22u);

    // The fixture's key is not in this set, so a create that worked above is now refused.
    backend_.installations().setAcceptedAPIKeys({"AIzaOther"});
    EXPECT_EQ(create("fX").status, 403);
}

TEST_F(BackendTest, ScriptsAnswerFromTheQueueThenTheDefaultThenTheService) {
    ASSERT_TRUE(backend_.enqueue("installations", "create", sim::BackendScript::withStatus(500)));
    sim::BackendScript custom;
    custom.status = 503;
    custom.body = "busy";
    custom.headers.emplace("Retry-After", "7");
    ASSERT_TRUE(backend_.enqueue("installations", "create", custom));
    ASSERT_TRUE(
        backend_.setDefault("installations", "create", sim::BackendScript::withStatus(400)));
    // Scripts for an unknown endpoint or service are turned down rather than stored.
    EXPECT_FALSE(backend_.enqueue("installations", "nonsense", {}));
    EXPECT_FALSE(backend_.enqueue("nonsense", "create", {}));

    // The two queued answers are used up in order, 500 then 503. After that the default 400
    // answers, and does so twice because a default is not consumed.
    Reply first = create("fA");
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.parsed()["error"]["status"], "INTERNAL");
    Reply second = create("fA");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, "busy");
    EXPECT_EQ(create("fA").status, 400);
    EXPECT_EQ(create("fA").status, 400);
    // Scripted answers leave the service's state as it was.
    EXPECT_EQ(backend_.installations().installationCount(), 0u);

    // Replaces the 400 default with a script that has no answer of its own, so the request reaches
    // the service, stores an installation and is recorded as not scripted.
    ASSERT_TRUE(backend_.setDefault("installations", "create", sim::BackendScript::delayed({})));
    EXPECT_EQ(create("fA").status, 200);
    EXPECT_EQ(backend_.installations().installationCount(), 1u);

    auto recorded = backend_.requests("installations", "create");
    // The statuses so far are 500, 503, 400, 400 and 200.
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_TRUE(recorded[0].scripted);
    EXPECT_FALSE(recorded[4].scripted);
    EXPECT_EQ(recorded[1].status, 503);

    Reply unknown = call(backend_.url() + "/v2/elsewhere", "GET", "", {});
    EXPECT_EQ(unknown.status, 404);
    // A request that no service routes is still recorded, which makes 6 overall against 5 for
    // installations.
    EXPECT_EQ(backend_.requests().size(), 6u);
    EXPECT_EQ(backend_.requests("installations").size(), 5u);

    backend_.reset();
    EXPECT_EQ(backend_.requestCount(), 0u);
    EXPECT_EQ(backend_.installations().installationCount(), 0u);
    EXPECT_EQ(create("fA").status, 200);
}

}  // namespace
