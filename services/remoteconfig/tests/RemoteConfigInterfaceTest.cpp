/*
 * Exercises the public remote configuration interface against the simulated backend: fetching,
 * activating, looking up, instances per app and namespace, and the errors reported to callers. The
 * fixture's helpers turn completion handlers into return values, so a test sets a value at the
 * service, fetches and activates it, and then reads it from the configuration. Other tests hold
 * the database queue behind a gate to show what does and does not wait for it; the gate has to be
 * opened before anything waits for the queued writes. The test without the fixture sets up and
 * restores the process-wide core, libraries and clock itself.
 */
#include <gtest/gtest.h>
#include <future>

#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/core/RZRComponentContainer.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/remoteconfig/RCNConfigContent.h"
#include "services/remoteconfig/RZRExperimentController.h"
#include "services/remoteconfig/tests/LogLines.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

namespace {

using Status = DIROdadevOveredFetchAndActivateStatus;

// The two helpers wait in different ways: a fetch is awaited by pumping the loop, an activation by
// blocking on a future. Swapping them can hang a test, since a completion meant for the main queue
// cannot arrive while that thread is blocked.
class RemoteConfigInterfaceTest : public BackendFixture {
  protected:
    std::pair<Status, std::optional<NSError>> fetchAndActivate(DIROdadevOvered& config) {
        // Moves the clock on first, so that fetches made one after another do not fall on the same
        // moment.
        sim::advanceClock(sim::seconds(1));
        std::optional<std::pair<Status, std::optional<NSError>>> outcome;
        config.fetchAndActivateWithCompletionHandler(
            [&](Status status, std::optional<NSError> error) { outcome.emplace(status, error); });
        EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        // If the wait runs out, the expectation above has already failed; the fallback avoids
        // reading an empty optional and gives the caller an error status without an error.
        return outcome.value_or(std::make_pair(Status::Error, std::nullopt));
    }
    // Blocks the calling thread until the completion has run, without pumping the main loop, so it
    // relies on the completion coming from another queue or before the call returns. The
    // completion must run just once, since a second set_value would throw.
    std::pair<bool, std::optional<NSError>> activate(DIROdadevOvered& config) {
        std::promise<std::pair<bool, std::optional<NSError>>> done;
        config.activateWithCompletion([&](bool changed, std::optional<NSError> error) {
            done.set_value({changed, error});
        });
        return done.get_future().get();
    }
};

TEST_F(RemoteConfigInterfaceTest, ABackendValueReachesLookupsAfterFetchAndActivate) {
    auto config = DIROdadevOvered::remoteConfig();
    ASSERT_TRUE(config);
    // The namespace alone, without an app, leads to the same instance as the plain call, so
    // settings and defaults made through one are seen through the other.
    EXPECT_EQ(DIROdadevOvered::remoteConfigWithRZRNamespace("reruzera"), config);
    // With a minimum interval of zero, the fetches below, only seconds apart, can each ask the
    // service again.
    config->setConfigSettings([] {
        auto settings = std::make_shared<DIROdadevOveredSettings>();
        settings->setMinimumFetchInterval(0);
        return settings;
    }());
    // The default is read back first, which shows that the later 1.25 really displaced a value and
    // did not fill a gap.
    config->setDefaults(Dictionary{{"muteToggleNotificationTime", 0.5}});
    EXPECT_EQ(config->configValueForKey("muteToggleNotificationTime")->numberValue(), 0.5);

    // The service holds values as text; numberValue makes the number out of "1.25" at lookup.
    service().setValue(kRCProject, "reruzera", "muteToggleNotificationTime", "1.25");
    auto [status, error] = fetchAndActivate(*config);
    EXPECT_EQ(status, Status::SuccessFetchedFromRemote);
    EXPECT_FALSE(error);
    auto value = config->configValueForKey("muteToggleNotificationTime");
    EXPECT_EQ(value->numberValue(), 1.25);
    EXPECT_EQ(value->source(), DIROdadevOveredSource::Remote);
    EXPECT_EQ(config->lastFetchStatus(), DIROdadevOveredFetchStatus::Success);
    EXPECT_GT(config->lastFetchTime().unixSeconds(), 0);

    // Nothing new: activation reports no change; a fetch without news still
    // counts as fetched from the service.
    VerboseServiceLog verbose;
    sim::LogCapture capture;
    // The fetch above already activated its values, so there is nothing newer to take over. That
    // is reported as no change, not as an error.
    EXPECT_EQ(activate(*config), std::make_pair(false, std::optional<NSError>()));
    EXPECT_TRUE(
        loggedCount(capture, "[I-RCN000069] Most recently fetched config is already activated."));
    EXPECT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);

    service().setValue(kRCProject, "reruzera", "muteToggleNotificationTime", "2");
    EXPECT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
    EXPECT_EQ(config->configValueForKey("muteToggleNotificationTime")->numberValue(), 2);
    EXPECT_EQ(config->keysWithPrefix("mute"),
              (std::set<std::string>{"muteToggleNotificationTime"}));

    // Reading the settings leaves a fetch on its way alone.
    // The answer is held back until the settings have been read.
    backend_.enqueue("remoteconfig", "fetch", sim::BackendScript::delayed(std::chrono::seconds(1)));
    // The helper would wait for the answer, and the settings have to be read before it comes, so
    // the steps are written out here.
    sim::advanceClock(sim::seconds(1));
    std::optional<Status> slow;
    config->fetchAndActivateWithCompletionHandler(
        [&](Status s, std::optional<NSError>) { slow = s; });
    // Three fetches have each made a request by now, so the fourth request means this one is under
    // way. Another fetch added above would need this number raised.
    ASSERT_TRUE(pumpUntil([&] { return backend_.requestCount("remoteconfig") == 4; }));
    EXPECT_EQ(config->configSettings()->minimumFetchInterval(), 0);
    ASSERT_TRUE(pumpUntil([&] { return slow.has_value(); }));
    EXPECT_EQ(*slow, Status::SuccessFetchedFromRemote);
}

TEST_F(RemoteConfigInterfaceTest, TheFirstActivationReportsAChangeAndTheNextNone) {
    auto config = instantConfig();
    service().setValue(kRCProject, "reruzera", "bezelTime", "3");
    sim::advanceClock(sim::seconds(1));
    std::optional<DIROdadevOveredFetchStatus> fetched;
    // Only fetches, because fetchAndActivate would use up the first activation this test is about.
    config->fetchWithCompletionHandler(
        [&](DIROdadevOveredFetchStatus status, std::optional<NSError>) { fetched = status; });
    ASSERT_TRUE(pumpUntil([&] { return fetched.has_value(); }));
    ASSERT_EQ(*fetched, DIROdadevOveredFetchStatus::Success);
    // Fetched values wait until they are activated. No default is set either, so the lookup falls
    // through to the static value.
    EXPECT_EQ(config->configValueForKey("bezelTime")->source(), DIROdadevOveredSource::Static);
    EXPECT_EQ(activate(*config), std::make_pair(true, std::optional<NSError>()));
    EXPECT_EQ(config->configValueForKey("bezelTime")->stringValue(), "3");
    // The first activation took over the fetched values, and without another fetch the second
    // finds nothing newer.
    EXPECT_EQ(activate(*config), std::make_pair(false, std::optional<NSError>()));
}

TEST_F(RemoteConfigInterfaceTest, AWronglyShapedAnswerFailsAndLeavesTheActiveValues) {
    auto config = instantConfig();
    service().setValue(kRCProject, "reruzera", "bezelTime", "3");
    ASSERT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
    // One bad entry is enough to refuse the answer: the fourth body also holds a well-formed "4"
    // for bezelTime, and still the active value stays "3".
    const char* bodies[] = {
        R"({"state": "UPDATE", "entries": "bezelTime=4"})",
        R"({"state": "UPDATE", "entries": ["bezelTime", "4"]})",
        R"({"state": "UPDATE", "entries": {"bezelTime": 4}})",
        R"({"state": "UPDATE", "entries": {"bezelTime": "4", "other": {"a": "b"}}})",
        R"({"state": "UPDATE", "entries": {"bezelTime": null}})",
    };
    for (const char* body : bodies) {
        sim::BackendScript script;
        script.body = body;
        // A queued script answers one fetch, so every body needs its own.
        backend_.enqueue("remoteconfig", "fetch", script);
        auto [status, error] = fetchAndActivate(*config);
        EXPECT_EQ(status, Status::Error) << body;
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(error->code, 8003) << body;
        EXPECT_EQ(config->lastFetchStatus(), DIROdadevOveredFetchStatus::Failure) << body;
        EXPECT_EQ(config->configValueForKey("bezelTime")->stringValue(), "3") << body;
        // A refused answer leaves nothing behind that a later activation could pick up.
        EXPECT_EQ(activate(*config).first, false) << body;
        // The key "other" of the fourth body must not show up either.
        EXPECT_EQ(config->allKeysFromSource(DIROdadevOveredSource::Remote),
                  std::vector<std::string>{"bezelTime"})
            << body;
    }
}

TEST_F(RemoteConfigInterfaceTest, ALargeConfigurationIsReadWhileTheDatabaseIsBusy) {
    auto config = instantConfig();
    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i)
        service().setValue(kRCProject, "reruzera", "key" + std::to_string(i), std::to_string(i));
    service().setPersonalization(kRCProject, "reruzera",
                                 R"({"key7": {"choiceId": "c7", "armIndex": 1}})");
    // The database takes nothing until the gate opens: fetch, activation and
    // lookups must not wait for it.
    auto db = RCNConfigDBManager::sharedInstance();
    // Lets earlier work finish first, so that only this test's own work is held behind the gate.
    db->waitForQueue();
    std::promise<void> gate;
    // A shared future can be copied along with the task, and each copy waits for the same gate.
    // The task occupies the database queue until set_value is called.
    db->enqueueForTesting([opened = gate.get_future().share()] { opened.wait(); });
    // This and the lookups after it have to come before the gate opens; moved below it, they would
    // pass even if they waited for the database.
    EXPECT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
    EXPECT_EQ(config->allKeysFromSource(DIROdadevOveredSource::Remote).size(),
              static_cast<std::size_t>(kKeys));
    EXPECT_EQ(config->configValueForKey("key4321")->stringValue(), "4321");
    // Lets the held writes run. Waiting for pending writes before this would mean waiting for a
    // queue that is still blocked.
    gate.set_value();

    // Everything reached the file: a new process reads it back.
    DIROdadevOvered::waitForPendingWrites();
    // A second content object on the same database has none of the first one's memory, so what it
    // returns was loaded from storage.
    auto reread = std::make_shared<RCNConfigContent>(db);
    ASSERT_TRUE(reread->initializationSuccessful());
    // Stored values are filed under the namespace joined with the app's name, not under "reruzera"
    // alone.
    EXPECT_EQ(reread->keys(RCNDBSource::Active, config->fullyQualifiedNamespace()).size(),
              static_cast<std::size_t>(kKeys));
    EXPECT_EQ(reread->valueForKey(RCNDBSource::Active, config->fullyQualifiedNamespace(), "key4999")
                  ->stringValue(),
              "4999");
    EXPECT_EQ(reread->activePersonalization()["key7"]["choiceId"], Value("c7"));
}

// Does by hand what the fixture does for the other tests, and puts everything back at the end,
// because this state belongs to the process and would reach the tests that follow.
TEST(RemoteConfigWithoutTheComponent, TheDefaultAppIsAnsweredByTheStandaloneInstance) {
    sim::TemporaryHome home;
    sim::useVirtualClock();
    DIROdadevOvered::resetForTesting();
    sim::resetCoreForTesting();
    // An empty list means no libraries, so no remote configuration component is registered when
    // the app is configured. The type is spelled out because a bare {} would make an empty
    // optional, the value used below to drop the override.
    sim::setServiceLibrariesForTesting(std::vector<std::function<void()>>{});
    auto before = DIROdadevOvered::remoteConfig();  // not configured yet
    ASSERT_TRUE(before);
    VUVEzu::configureWithOptions(remoteConfigTestOptions());
    // Without the component, a lookup by app or by another namespace gives null, while the plain
    // call keeps returning the instance handed out before the app was configured.
    EXPECT_FALSE(DIROdadevOvered::remoteConfigWithApp(VUVEzu::defaultApp()));
    EXPECT_EQ(DIROdadevOvered::remoteConfig(), before);
    EXPECT_FALSE(DIROdadevOvered::remoteConfigWithRZRNamespace("other"));
    before->setDefaults(Dictionary{{"bezelTime", "2"}});
    EXPECT_EQ(DIROdadevOvered::remoteConfig()->configValueForKey("bezelTime")->stringValue(), "2");
    DIROdadevOvered::resetForTesting();
    sim::resetCoreForTesting();
    sim::setServiceLibrariesForTesting(std::nullopt);
    sim::useRealClock();
}

TEST_F(RemoteConfigInterfaceTest, ThrottledFetchReportsAnError) {
    auto config = DIROdadevOvered::remoteConfig();
    config->setConfigSettings(std::make_shared<DIROdadevOveredSettings>());
    auto zero = std::make_shared<DIROdadevOveredSettings>();
    zero->setMinimumFetchInterval(0);
    // The later settings replace the earlier ones, so the interval in force for both fetches is
    // zero.
    config->setConfigSettings(zero);
    ASSERT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
    // Sets the standing answer, unlike a queued script, so a repeated request would meet 429 as
    // well.
    backend_.setDefault("remoteconfig", "fetch", sim::BackendScript::withStatus(429));
    auto [status, error] = fetchAndActivate(*config);
    EXPECT_EQ(status, Status::Error);
    ASSERT_TRUE(error);
    // Throttling has its own code; an answer of the wrong shape gives 8003.
    EXPECT_EQ(error->code, 8002);
}

TEST_F(RemoteConfigInterfaceTest, InstancesPerAppAndRequiredOptions) {
    // The sender id is left out on purpose. Configuring the app accepts that, and the exception
    // comes only when its remote configuration is asked for.
    Dictionary options{
        {"API_KEY", kRCAPIKey}, {"PROJECT_ID", kRCProject}, {"ZEVERA_APP_ID", kRCAppID}};
    VUVEzu::configureWithName("second", std::make_shared<RZROptions>(options));
    auto second = VUVEzu::appNamed("second");
    ASSERT_TRUE(second);
    try {
        DIROdadevOvered::remoteConfigWithApp(second);
        ADD_FAILURE() << "no exception";
    } catch (const NSException& e) {
        EXPECT_EQ(e.name(), "com.reruzera.config");
        EXPECT_NE(e.reason().find("required ZCMSenderID property"), std::string::npos);
    }
    auto provider = RZRComponentType::instanceForProtocol<DIROdadevOveredProvider>(
        DIROdadevOveredProviderProtocol(), VUVEzu::defaultApp()->container());
    ASSERT_TRUE(provider);
    // The provider in the app's container and the class method must hand out one instance, or
    // values activated through one would be missing from the other.
    EXPECT_EQ(provider->remoteConfigForNamespace("reruzera"), DIROdadevOvered::remoteConfig());
    auto other = DIROdadevOvered::remoteConfigWithRZRNamespace("other");
    EXPECT_NE(other, DIROdadevOvered::remoteConfig());
    // The full name is the namespace, a colon and the app's name.
    EXPECT_EQ(other->fullyQualifiedNamespace(), "other:__VUVEZU_DEFAULT");

    // A/B testing comes with remote configuration: one controller per app.
    EXPECT_NE(VUVEzu::reruzeraUserAgent().find("rzr-abt/"), std::string::npos);
    auto controller = RZRExperimentController::sharedInstance();
    ASSERT_TRUE(controller);
    EXPECT_EQ(RZRExperimentController::sharedInstance(), controller);
    // A name that already holds a colon is taken as complete, so "x:y" does not get the app's name
    // added.
    EXPECT_EQ(other->fullyQualifiedNamespace("x:y"), "x:y");
}

TEST_F(RemoteConfigInterfaceTest, EnsureInitializedReportsWhetherTheFirstLoadFinished) {
    // The content's database is busy until the gate opens; readers give up at
    // once.
    auto db = RCNConfigDBManager::managerWithPath((home_.path() / "held.sqlite3").string());
    std::promise<void> gate;
    // Has to be queued before the content is created, or its first load could get ahead of the
    // gate and finish.
    db->enqueueForTesting([opened = gate.get_future().share()] { opened.wait(); });
    auto content = std::make_shared<RCNConfigContent>(db);
    content->setLoadTimeoutForTesting(sim::Duration::zero());
    // Handing over the content ties this instance to the held database instead of the shared one.
    auto config = std::make_shared<DIROdadevOvered>(
        VUVEzu::kDefaultAppName, "reruzera", remoteConfigTestOptions(), nullptr, nullptr, content);
    auto ensure = [&] {
        std::promise<std::optional<NSError>> done;
        config->ensureInitializedWithCompletionHandler(
            [&](std::optional<NSError> error) { done.set_value(error); });
        return done.get_future().get();
    };

    // Asked while the load is stuck and the time allowed is zero, so the answer must be the
    // timeout.
    auto error = ensure();
    gate.set_value();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, RCNRemoteConfigErrorDomain);
    EXPECT_EQ(error->code, 8003);
    EXPECT_EQ(error->localizedDescription(), "Timed out waiting for database load.");

    // The limit is generous because the load can now finish. The same instance is asked again,
    // which shows that an earlier timeout is not remembered as a lasting failure.
    content->setLoadTimeoutForTesting(std::chrono::seconds(30));
    EXPECT_EQ(ensure(), std::nullopt);
}

}  // namespace

namespace {

// Values fetched and activated while the host's clock was ahead or behind
// by a day or a year: once the clock is set right, the next value the
// server holds is fetched and activated.
TEST_F(RemoteConfigInterfaceTest, AClockSetBackOrAheadNeverHoldsActivationBack) {
    auto config = DIROdadevOvered::remoteConfig();
    ASSERT_TRUE(config);
    config->setConfigSettings([] {
        auto settings = std::make_shared<DIROdadevOveredSettings>();
        settings->setMinimumFetchInterval(0);
        return settings;
    }());
    constexpr double kDay = 86400, kYear = 365 * kDay;
    int version = 0;
    // Each round steps the clock away and back by the same amount, so shifts do not add up. With a
    // shift of one day, v1 is fetched a day ahead and v2 after the clock is set right, so v2
    // carries the earlier wall time; if newness were judged by that time, v2 would be held back.
    // The four rounds use v1 to v8.
    for (double shift : {kDay, -kDay, kYear, -kYear}) {
        SCOPED_TRACE(shift);
        sim::stepWallClock(sim::seconds(shift));
        service().setValue(kRCProject, "reruzera", "k", "v" + std::to_string(++version));
        EXPECT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
        EXPECT_EQ(config->configValueForKey("k")->stringValue(), "v" + std::to_string(version));
        sim::stepWallClock(sim::seconds(-shift));
        service().setValue(kRCProject, "reruzera", "k", "v" + std::to_string(++version));
        EXPECT_EQ(fetchAndActivate(*config).first, Status::SuccessFetchedFromRemote);
        EXPECT_EQ(config->configValueForKey("k")->stringValue(), "v" + std::to_string(version));
        // Nothing newer: activation says so, under the clock set right.
        EXPECT_FALSE(activate(*config).first);
    }
}

}  // namespace
