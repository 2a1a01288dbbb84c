// Every service client against every hostile answer the request policy is
// there for. A client that makes sessions names itself in ZVURequestClient;
// the table must then hold a row for it, or the coverage test fails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/backend/CrashSettingsBackend.h"
#include "platform/backend/ExperimentsBackend.h"
#include "platform/backend/InstallationsBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/RemoteConfigBackend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/testing/SourceFiles.h"
#include "platform/testing/TestServer.h"
#include "services/core/RZRInstallationsAPIService.h"
#include "services/core/RZRInstallationsItem.h"
#include "services/crash/RZRCTRSettingsManager.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/remoteconfig/RCNConfigFetch.h"
#include "services/remoteconfig/tests/FakeAnalytics.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTLGSUploader.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVURequestPolicy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drives each service client through each scripted bad answer and checks that the exchange ends,
// stays on its own origin and logs no over-long line. The test parameter is an index into
// kHostile; for that answer the test walks rows(), scripts the row's endpoint, calls its start
// function and polls the check it returns. SetUp must finish the installation's token call before
// it shortens the time bounds. The rows share one fixture, so scripts, requests and the kept fetch
// object are cleared between them. Two further tests compare the table with the client enumeration
// and search the sources for sessions made elsewhere.
struct Text : ZDTCOREventDataObject {
    Data transportBytes() const override { return Data{'e', 'v', 'e', 'n', 't'}; }
};

// A check that holds once the client is done with the exchange it started.
using Done = std::function<bool()>;
class ClientTableTest;

// One way a client talks to the backend. A client may have more than one row: Installations has
// two and Fetcher three, as their endpoints read different answers. The service and endpoint must
// be the backend's own names, because the same pair scripts the answer and looks up the requests.
struct Row {
    const char* name;
    ZVURequestClient client;
    const char* service;
    const char* endpoint;
    // Returns at once with a check to poll. What the client needs until then must be held by its
    // callbacks or by the fixture, since the row holds nothing.
    std::function<Done(ClientTableTest&)> start;
    // A body of the shape the client reads, with a field inside of the
    // wrong kind.
    const char* wrongInnerShape;
};

// Hostile answers, each scripted for the row's own endpoint.
struct Hostile {
    const char* name;
    // Built anew for a row, because a script may need the limits of the row's client or its wrong
    // body; `elsewhere` is the base URL of the second server.
    std::function<sim::BackendScript(const std::string& elsewhere, const Row& row)> script;
    bool crossOrigin;
};

// For 307 and 308 HTTP has a client repeat the method and the body at the new address, so a
// followed redirect would carry an upload along. After 301 or 302 a POST often becomes a GET,
// which would still show as a request at the second server.
sim::BackendScript redirectElsewhere(int status, const std::string& elsewhere) {
    sim::BackendScript s = sim::BackendScript::withStatus(status);
    s.body = "";
    s.headers.emplace("Location", elsewhere + "/collect");
    return s;
}

const Hostile kHostile[] = {
    {"Redirect301", [](const std::string& e, const Row&) { return redirectElsewhere(301, e); },
     true},
    {"Redirect302", [](const std::string& e, const Row&) { return redirectElsewhere(302, e); },
     true},
    {"Redirect307", [](const std::string& e, const Row&) { return redirectElsewhere(307, e); },
     true},
    {"Redirect308", [](const std::string& e, const Row&) { return redirectElsewhere(308, e); },
     true},
    {"RedirectLoop",
     [](const std::string&, const Row&) { return sim::BackendScript::redirectLoop(307); }, false},
    {"OneByteAtATime",
     [](const std::string&, const Row&) {
         sim::BackendScript s = sim::BackendScript::withStatus(200);
         s.body = std::string(4096, '{');
         // At one byte per 50 ms the 4096 bytes would need about 205 seconds, far beyond the 15
         // the test allows, so the client has to cut the answer off itself.
         s.trickle = 50ms;
         return s;
     },
     false},
    {"EndlessBody",
     [](const std::string&, const Row&) {
         sim::BackendScript s = sim::BackendScript::withStatus(200);
         s.body = std::string(64 * 1024, '[');
         s.endless = true;
         // Sent as it is, not compressed on the way.
         s.headers.emplace("Content-Type", "application/octet-stream");
         return s;
     },
     false},
    // One byte past the client's stated bound as sent, announced.
    {"OversizedAsSent",
     [](const std::string&, const Row& row) {
         sim::BackendScript s = sim::BackendScript::withStatus(200);
         // One more than the limit, so a comparison that is off by one shows: a limit of 1000
         // bytes would give a body of 1001.
         s.body = std::string(ZVURequestPolicy::answerLimit(row.client).encoded + 1, ' ');
         s.headers.emplace("Content-Type", "application/octet-stream");
         return s;
     },
     false},
    // A little gzip that inflates one byte past the bound.
    {"OversizedAfterInflating",
     [](const std::string&, const Row& row) {
         // Here the decoded limit is the one crossed. A run of one repeated byte deflates to
         // roughly a thousandth of its size, so a check of the received bytes alone can let this
         // body through.
         const std::string inflated(ZVURequestPolicy::answerLimit(row.client).decoded + 1, ' ');
         const auto gzipped = zvu_dataByGzippingData(Data(inflated.begin(), inflated.end()));
         sim::BackendScript s = sim::BackendScript::withStatus(200);
         s.body = std::string(gzipped->begin(), gzipped->end());
         s.headers.emplace("Content-Type", "application/octet-stream");
         s.headers.emplace("Content-Encoding", "gzip");
         return s;
     },
     false},
    // A server error whose text is a megabyte, within every client's bound
    // or not: no log line quotes it whole.
    {"HugeErrorText",
     [](const std::string&, const Row&) {
         sim::BackendScript s = sim::BackendScript::withStatus(400);
         // The first piece ends just after the message's opening quote and the last piece closes
         // it, so the body is well-formed JSON with a message of 1,048,576 characters.
         s.body = R"({"error": {"code": 400, "status": "INVALID_ARGUMENT", "message": ")" +
                  std::string(1 << 20, 'm') + "\"}}";
         s.headers.emplace("Content-Type", "application/json");
         return s;
     },
     false},
    {"WrongInnerShape",
     [](const std::string&, const Row& row) {
         sim::BackendScript s = sim::BackendScript::withStatus(200);
         s.body = row.wrongInnerShape;
         s.headers.emplace("Content-Type", "application/json");
         return s;
     },
     false},
};

// The parameter picks the hostile answer and the rows are walked inside the test, so a failure
// names the answer in the test's name and the client in the trace.
class ClientTableTest : public BackendFixture, public ::testing::WithParamInterface<std::size_t> {
  public:
    void SetUp() override {
        sim::setLogEcho(false);
        BackendFixture::SetUp();
        // The installation is made before the bounds shrink: the remote
        // configuration's fetch then asks for nothing else.
        std::atomic<bool> token{false};
        // The flag is set whatever the completion brings, so the assertion below says only that
        // the call has ended.
        RZRInstallations::installations()->authTokenWithCompletion(
            [&token](auto, auto) { token = true; });
        ASSERT_TRUE(pumpUntil([&] { return token.load(); }));
        // Short bounds, so that the real-time bound ends a trickle while the
        // virtual clock stands still.
        ZVURequestPolicy::setTimeoutLimitsForTesting(0.5, 1.0);
        ZDTLGSUploader::setTestServerURL(std::nullopt);
        // eventTransport() stores and uploads for target 1001, so the storage must be registered
        // for it before that row starts.
        for (ZDTCORTarget t : {1000, 1001, 1002, 1003})
            ZDTCORRegistrar::sharedInstance()->registerStorage(storage_, t);
    }
    // The order matters: callbacks already queued on the main loop run while the fixture's objects
    // still exist, and only then go the fetch object and the base fixture.
    void TearDown() override {
        ZVURequestPolicy::setTimeoutLimitsForTesting(0, 0);
        sim::MainLoop::runUntilIdle();
        fetch_.reset();
        BackendFixture::TearDown();
    }

    // Installations.
    Done installationsCreate() {
        auto api = RZRInstallationsAPIService::initWithAPIKey(kRCAPIKey, kRCProject);
        auto item = RZRInstallationsItem::initWithAppID(kRCAppID, "__VUVEZU_DEFAULT");
        item->reruzeraInstallationID = RZRInstallationsItem::generateRID();
        item->registrationStatus = RZRInstallationsRegistrationStatus::Unregistered;
        return settle(api->registerInstallation(item), api);
    }
    // Unlike installationsCreate(), the item is already registered and carries a refresh token,
    // which is what a call for a new auth token starts from.
    Done installationsToken() {
        auto api = RZRInstallationsAPIService::initWithAPIKey(kRCAPIKey, kRCProject);
        auto item = RZRInstallationsItem::initWithAppID(kRCAppID, "__VUVEZU_DEFAULT");
        item->reruzeraInstallationID = RZRInstallationsItem::generateRID();
        item->refreshToken = "r1";
        item->registrationStatus = RZRInstallationsRegistrationStatus::Registered;
        return settle(api->refreshAuthTokenForInstallation(item), api);
    }
    // Turns a promise into a poll. Fulfilled and rejected both count as done, since a hostile
    // answer may rightly end in an error. The flag is shared because a callback can run on another
    // thread after this method has returned, and `keep` holds the service for as long as the
    // callbacks exist.
    Done settle(const std::shared_ptr<PRMPromise>& promise, std::shared_ptr<void> keep) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        promise->observeOnQueue(
            DispatchQueue::global(), [done, keep](PRMValue) { *done = true; },
            [done, keep](NSError) { *done = true; });
        return [done] { return done->load(); };
    }

    // Crash reporter settings, with the headers the settings manager sends.
    Done crashSettings() {
        auto client = RZRCTRTKNetworkClient::client();
        NSURLRequest request(*NSURL::URLWithString(std::string(kRZRCTRSettingsHost) +
                                                   "/spi/v2/platforms/ios/ruv/" + kRCAppID +
                                                   "/settings"));
        request.setValue(sim::CrashSettingsBackend::kDeveloperToken,
                         "X-Crashtrace-Developer-Token");
        request.setValue("install-id", "X-Crashtrace-Installation-ID");
        request.setValue(kRCAppID, "X-Crashtrace-Zevera-App-Id");
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The completion captures the client too, so it outlives this method. The result is
        // ignored: an error ends the exchange as well as an answer does.
        client->startDataTaskWithRequest(request, 0,
                                         [done, client](auto, auto, auto) { *done = true; });
        return [done] { return done->load(); };
    }

    // Event uploads (core diagnostics and crash reports take this way).
    Done eventTransport() {
        auto event = ZDTCOREvent::initWithMappingID(std::string("137"), 1001);
        event->setDataObject(std::make_shared<Text>());
        event->setQosTier(3);
        event->setClockSnapshot(ZDTCORClock::snapshot());
        storage_->storeEvent(event, nullptr);
        storage_->appWillTerminate(*ZDTCORApplication::sharedApplication());
        auto uploader = std::make_shared<ZDTLGSUploader>();
        uploader->uploadTarget(1001,
                               ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        // A timeout of zero makes this a poll, and the capture keeps the uploader alive as long as
        // the check exists.
        return [uploader] { return uploader->waitForUploadFinishedWithTimeout(0); };
    }

    // Remote configuration (the installations token comes from the service).
    Done remoteConfig() {
        auto db =
            RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
        auto content = std::make_shared<RCNConfigContent>(db);
        auto settings = std::make_shared<RCNConfigSettings>(db, "reruzera:__VUVEZU_DEFAULT",
                                                            "__VUVEZU_DEFAULT", kRCAppID);
        auto queue = DispatchQueue::create("test.policy.remoteconfig");
        // Held by the fixture because the fetch must outlive this method; the test releases it at
        // the end of the row.
        fetch_ =
            RCNConfigFetch::create(content, settings, std::make_shared<FakeAnalytics>(), nullptr,
                                   queue, "reruzera:__VUVEZU_DEFAULT", remoteConfigTestOptions());
        auto done = std::make_shared<std::atomic<bool>>(false);
        fetch_->fetchConfigWithExpirationDuration(0, [done](auto, auto) { *done = true; });
        return [done] { return done->load(); };
    }

    // One-request fetchers: experiments, measurement uploads and configs.
    Done fetcher(bool post, const std::string& address) {
        // The completion holds this object until the request has ended, as nothing else keeps it
        // once the method returns.
        auto network = DOZIvedidi::init();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto completion = [done, network](auto, auto, auto) { *done = true; };
        const auto url = *NSURL::URLWithString(address);
        if (post) {
            network->postURL(url, Data{1, 2, 3}, nullptr, false, completion);
        } else {
            network->getURL(url, {}, nullptr, false, completion);
        }
        return [done] { return done->load(); };
    }

    // Static, so that the coverage test can read the table without a fixture; a lambda gets its
    // fixture only when it is called. The wrong bodies are valid JSON with the wrong types inside,
    // such as the number 5 for a token or a list for its lifetime.
    static const std::vector<Row>& rows() {
        static const std::vector<Row> table = {
            {"installations create", ZVURequestClient::Installations, "installations", "create",
             [](ClientTableTest& t) { return t.installationsCreate(); },
             R"({"name": 5, "fid": [], "refreshToken": {}, "authToken": {"token": [1]}})"},
            {"installations auth token", ZVURequestClient::Installations, "installations",
             "generateAuthToken", [](ClientTableTest& t) { return t.installationsToken(); },
             R"({"token": 5, "expiresIn": ["3600s"]})"},
            {"crash settings", ZVURequestClient::CrashSettings, "crashsettings", "settings",
             [](ClientTableTest& t) { return t.crashSettings(); },
             R"({"settings_version": "x", "cache_duration": [], "features": 1})"},
            {"event transport", ZVURequestClient::EventTransport, "transport", "rlg",
             [](ClientTableTest& t) { return t.eventTransport(); },
             R"({"nextRequestWaitMillis": [1]})"},
            {"remote config", ZVURequestClient::RemoteConfig, "remoteconfig", "fetch",
             [](ClientTableTest& t) { return t.remoteConfig(); },
             R"({"state": "UPDATE", "entries": {"k": "v"}, "experimentDescriptions": [{}]})"},
            {"experiments fetch", ZVURequestClient::Fetcher, "experiments", "fetch",
             [](ClientTableTest& t) {
                 return t.fetcher(true, "https://experiments.zevera.example/sdk-exp");
             },
             R"({"experiments": [{"experimentId": 1, "variant": []}]})"},
            {"measurement upload", ZVURequestClient::Fetcher, "measurement", "upload",
             [](ClientTableTest& t) {
                 return t.fetcher(
                     true, std::string("https://") + DOZIvedidi::kDefaultReachabilityHost + "/a");
             },
             R"({"upload": [{}]})"},
            {"measurement config", ZVURequestClient::Fetcher, "measurement", "config",
             [](ClientTableTest& t) {
                 return t.fetcher(false, std::string("https://") +
                                             DOZIvedidi::kDefaultReachabilityHost + "/config/app/" +
                                             kRCAppID);
             },
             R"({"app_id": [], "settings": {}})"},
        };
        return table;
    }

    // The initialiser may read home_ because the base class is built before the members of this
    // one.
    std::shared_ptr<ZDTCORFlatFileStorage> storage_ =
        std::make_shared<ZDTCORFlatFileStorage>((home_.path() / "transport").string());
    std::shared_ptr<RCNConfigFetch> fetch_;
    // An origin apart from the backend's: the target of the redirects, and the witness that
    // nothing was sent there.
    sim::TestServer elsewhere_;
};

TEST_P(ClientTableTest, EveryClientEndsTheExchangeAndKeepsItsSecrets) {
    const Hostile& hostile = kHostile[GetParam()];
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // With empty records at the start, a stray request at the second server is blamed on the
        // client that sent it.
        backend_.clearScripts();
        backend_.clearRequests();
        elsewhere_.clearRequests();
        ASSERT_TRUE(
            backend_.setDefault(row.service, row.endpoint, hostile.script(elsewhere_.url(), row)));
        sim::LogCapture log;
        // Rows share clients, so only the growth during this row shows that its session came from
        // the policy.
        const auto sessionsBefore = ZVURequestPolicy::sessionCount(row.client);
        // Intervals of zero have passed; the clock then stands still, so only
        // the real-time bounds can end a trickle.
        sim::advanceClock(sim::seconds(1));
        Done done = row.start(*this);
        const auto started = std::chrono::steady_clock::now();
        // Waiting for the request first keeps a client that gave up before sending anything from
        // passing as one that coped with the answer.
        ASSERT_TRUE(sim::MainLoop::runUntil(
            [&] { return backend_.requests(row.service, row.endpoint).size() > 0; }, 20s))
            << "the request never came";
        EXPECT_TRUE(sim::MainLoop::runUntil(done, 20s)) << "the client is still waiting";
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_GT(ZVURequestPolicy::sessionCount(row.client), sessionsBefore)
            << "the client made its session outside the request policy";
        // Nothing reaches another origin, neither the keys nor the body.
        EXPECT_EQ(elsewhere_.requestCount(), 0u);
        // A loop is followed a few times, then ends as the server's answer.
        EXPECT_LE(backend_.requests(row.service, row.endpoint).size(),
                  static_cast<std::size_t>(ZVURequestPolicy::kMaxRedirects + 1));
        // Tighter than the 20 seconds either wait may last, so a client that ends late fails here
        // although both waits succeeded.
        EXPECT_LT(took, 15s);
        for (const auto& line : log.lines()) EXPECT_LE(line.size(), kMaxLogLineLength);
        fetch_.reset();
    }
}

// The range excludes its end: eleven answers give the parameters 0 to 10, and a new entry extends
// it through std::size. The entry's name becomes part of the test's name, so it must be unique and
// hold no spaces.
INSTANTIATE_TEST_SUITE_P(Hostile, ClientTableTest,
                         ::testing::Range<std::size_t>(0, std::size(kHostile)),
                         [](const auto& info) { return std::string(kHostile[info.param].name); });

// A client added to the enumeration has no row yet: this fails until it has.
TEST(RequestPolicyCoverage, EveryClientHasARow) {
    // A set, since a client may have several rows and the question is only whether it has one.
    std::set<ZVURequestClient> covered;
    for (const Row& row : ClientTableTest::rows()) covered.insert(row.client);
    for (ZVURequestClient client : kZVURequestClients) {
        EXPECT_TRUE(covered.count(client)) << ZVURequestClientName(client) << " has no row";
    }
}

// Sessions are made by the policy alone: a client that makes its own would
// escape every rule above.
TEST(RequestPolicyCoverage, NoServiceMakesASessionOfItsOwn) {
    // This line does not match its own pattern, because a parenthesis follows the two colons here.
    const std::regex making(R"(NSURLSession::(sessionWithConfiguration|sharedSession)\b)");
    const std::size_t scanned =
        sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& text) {
            if (relative.find("ZVURequestPolicy.cpp") != std::string::npos) return;
            EXPECT_FALSE(std::regex_search(text, making)) << relative;
        });
    // Keeps a scan that finds few or no sources, as under a wrong root, from passing with nothing
    // checked.
    EXPECT_GT(scanned, 100u);
}

}  // namespace
