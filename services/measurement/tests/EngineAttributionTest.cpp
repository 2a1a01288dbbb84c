/*
 * These Google Test cases drive a measurement engine end to end: URLs, launch notifications and
 * network answers go in, and campaign events, user defaults, persisted settings and log codes are
 * checked on the way out. The fixture runs the engine on a virtual clock against a local backend
 * object, and a listener gathers the campaign events. Engine work happens on a worker queue, so
 * the cases reach it through synchronous blocks and let the queue drain before they read results.
 * Clock, facade, listener, host override and bundle path are process-wide, which is why each
 * fixture sets them up and takes them down. The last two tests call static functions and need no
 * engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/DeepLinkBackend.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/testing/MainBundle.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/measurement/tests/MonitorLines.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kDeepLinkKey = "/zevera/measurement/deep_link";
constexpr const char* kDeepLinkTimeKey = "/zevera/measurement/deep_link_timestamp_seconds";
// Tests write absolute times as offsets from this start of the virtual clock: after advancing it
// 30 seconds, the wall time is kEpoch + 30.
constexpr double kEpoch = sim::kVirtualWallEpochUnixSeconds;
// In seconds, 7 days of 86,400. The expiry cases sit one second either side of it and exactly on
// it.
constexpr double kTTL = 604800;  // the configuration's default

// The platform's advertising support as each case sets it.
struct FakeAdSupport : APMIdentitySupport {
    std::int64_t status = 3;
    std::optional<std::string> deviceID = "AB-1";
    bool hasAppDataConsentStatus() override { return true; }
    std::int64_t appDataConsentStatus() override { return status; }
    bool hasLimitedAdTracking() override { return true; }
    // Derived from deviceID, so a case that takes the identifier away also reports limited
    // tracking and the two cannot disagree.
    bool limitedAdTracking() override { return !deviceID; }
    std::optional<std::string> resettableDeviceID() override { return deviceID; }
};

using measurement_test::logged;

// A parameter as the event carries it: text or a 64-bit number.
using Param = std::variant<std::string, std::int64_t>;
using Params = std::map<std::string, Param>;

// Flattens an event into a map that can be compared whole, so an unexpected extra parameter fails
// a case just as a missing one does. A value that is not a string is read as a 64-bit integer.
Params paramsOf(const APMEvent& event) {
    Params out;
    for (const auto& [name, value] : event.parameters()) {
        if (name == "_o") continue;  // the origin, checked on its own
        if (value.isString())
            out[name] = value.stringValue().value_or("");
        else
            out[name] = value.int64Value();
    }
    return out;
}

class EngineAttributionTest : public ::testing::Test {
  protected:
    // The order matters: the clock and the host override are in place before the engine is
    // created, and the listener is registered before it too, so nothing the engine does at start
    // runs against the real clock or goes unheard.
    void SetUp() override {
        sim::useVirtualClock();
        sim::setServiceHostOverride(backend_.url());
        APMMeasurement::setFacade(std::make_shared<APMMeasurementFacade>());
        APMMeasurement::monitor().clearLines();
        APMMeasurement::setEventListenerNotifier([this](const APMEvent& event) {
            // A prefix match at position 0, which lets both _cmp and _cmpx through and drops other
            // events the engine logs.
            if (event.name().rfind("_cmp", 0) != 0) return;
            std::lock_guard lock(mutex_);
            campaigns_.push_back(event);
        });
        engine_ = APMMeasurement::initWithAppID(kAppID, true, false, std::nullopt);
        ASSERT_TRUE(engine_);
        // The empty block is a barrier: the call returns once the queue has reached it, so the
        // initialization queued earlier has finished before the next check.
        onWorker([] {});
        ASSERT_TRUE(engine_->didInitializeComponents());
        useAdSupport(3, "AB-1");
        // Discards whatever the start reported, so a test counts only its own campaigns.
        takeCampaigns();
    }
    // Drains the queue while the engine still exists, then lets go of it before the process-wide
    // state is undone. The null check covers a SetUp that failed before an engine was made. The
    // listener must be removed here because it captures this fixture.
    void TearDown() override {
        if (engine_) onWorker([] {});
        engine_.reset();
        APMMeasurement::setFacade(nullptr);
        APMMeasurement::setEventListenerNotifier(nullptr);
        sim::clearServiceHostOverride();
        sim::clearMainBundlePath();
        sim::useRealClock();
    }

    // Runs the block on the engine's worker queue and blocks the caller until it is done. That is
    // why blocks can capture locals by reference and why results can be read on the next line.
    void onWorker(const std::function<void()>& block) {
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", block);
    }
    // Builds a new identity over the engine's own persisted configuration. It applies to the
    // current engine_ only, so a test that replaces the engine has to call this again.
    void useAdSupport(std::int64_t status, std::optional<std::string> deviceID) {
        auto support = std::make_shared<FakeAdSupport>();
        support->status = status;
        support->deviceID = std::move(deviceID);
        engine_->setAttributionIdentityForTesting(APMIdentity::initWithPersistedConfig(
            engine_->persistedConfig(), std::make_shared<APMDefaultIdentitySupport>(support)));
    }
    // Waits for queued work before taking the lock. With the lock held during the wait, a listener
    // called on the worker queue would block on mutex_ and neither side could go on. The clear()
    // is there because a moved-from vector has no specified content.
    std::vector<APMEvent> takeCampaigns() {
        onWorker([] {});
        std::lock_guard lock(mutex_);
        auto out = std::move(campaigns_);
        campaigns_.clear();
        return out;
    }
    // Reads the property on the worker queue, like the engine's other database work here. Empty
    // means either that no such property is stored or that there is no database.
    std::optional<APMUserAttribute> zbraidProperty() {
        std::optional<APMUserAttribute> property;
        onWorker([&] {
            NSError error;
            if (engine_->database())
                property = engine_->database()->userAttributeWithName("_zbraid", &error);
        });
        return property;
    }
    // The application's information list with the deferred-link switch.
    void writeBundle(const Dictionary& info) {
        // Each call uses a new directory name, App1.app, then App2.app and so on, so one case
        // never reads the information list of an earlier one.
        ASSERT_TRUE(
            sim::useMainBundle(home_.path() / ("App" + std::to_string(++bundles_) + ".app"), info));
    }
    sim::DeepLinkBackend& deepLinks() {
        return *static_cast<sim::DeepLinkBackend*>(backend_.service(sim::DeepLinkBackend::kName));
    }
    // One start's worth of the deferred-link step; true when a request went
    // out (and its answer has been handled).
    bool startOnce() {
        bool asked = false;
        // The decision and the request share one block, so the request goes out under the same
        // conditions that were just checked.
        onWorker([&] {
            asked = engine_->shouldAllowRequestDeferredDeepLink();
            if (asked) engine_->requestDeferredDeepLink();
        });
        if (asked) {
            // The answer arrives through the main loop, so the loop must be run while waiting.
            // Afterwards the worker queue and then the main loop are drained, which lets work that
            // the answer handed to either of them finish before the caller checks anything.
            EXPECT_TRUE(sim::MainLoop::runUntil([&] { return !engine_->isNetworkRequestPending(); },
                                                std::chrono::seconds(20)));
            onWorker([] {});
            sim::MainLoop::runUntilIdle();
        }
        return asked;
    }

    // Members are destroyed in reverse order, so the temporary home, declared first, outlives the
    // backend and the engine.
    MeasurementTempHome home_;
    int bundles_ = 0;
    sim::Backend backend_;
    std::shared_ptr<APMMeasurement> engine_;
    // Guards campaigns_, which the listener fills and takeCampaigns() empties.
    std::mutex mutex_;
    std::vector<APMEvent> campaigns_;
};

// ---- the campaign event of a URL

struct CampaignCase {
    const char* label;
    std::string url;
    // Parameters passed beside the URL. They go through the same key map as the query, and the
    // query wins where both name a key.
    Dictionary extra;
    // Clicks and first opens are in milliseconds, while event times are in seconds.
    std::optional<std::int64_t> clickMs;
    double eventTime;
    std::int64_t firstOpenMs;
    std::int64_t consentStatus;
    std::optional<std::string> deviceID;
    const char* expectedName;  // nullptr: no event
    Params expected;
    // Expected both as the event's timestamp and as the set time of the _zbraid property.
    double expectedTime;
    long long expectedLog;  // 0: none expected
    std::optional<std::string> expectedZbraid;
};

TEST_F(EngineAttributionTest, URLsBecomeCampaignEventsByTheParameterMap) {
    // The clock is not advanced in this test, so an event stamped t shows that the time passed in
    // is used and not the current one.
    const double t = kEpoch + 100;
    // Some rows work as pairs. Status 2 without an identifier loses zclid, while status 3 without
    // one keeps it. A _cc of 1 turns the name into _cmpx, while 5 is passed on and leaves _cmp. In
    // the row with extras, utm_term arrives as term, the number keeps its key and the boolean is
    // dropped.
    const CampaignCase cases[] = {
        {"source and medium; unknown keys dropped",
         "lumbrel://open?utm_source=news&utm_medium=mail&other=x",
         {},
         std::nullopt,
         t,
         0,
         3,
         "AB-1",
         "_cmp",
         {{"source", "news"}, {"medium", "mail"}},
         t,
         0,
         std::nullopt},
        {"every mapped key",
         "https://x.example/p?aclid=1&anid=2&utm_campaign=c&cis=s&utm_content=co&cp1=p"
         "&zclid=z&zbraid=b&utm_medium=m&utm_source=so&utm_term=te#frag",
         {},
         std::int64_t{777},
         t,
         0,
         3,
         "AB-1",
         "_cmp",
         {{"aclid", "1"},
          {"anid", "2"},
          {"campaign", "c"},
          {"_cis", "s"},
          {"content", "co"},
          {"cp1", "p"},
          {"zclid", "z"},
          {"zbraid", "b"},
          {"medium", "m"},
          {"source", "so"},
          {"term", "te"},
          {"click_timestamp", std::int64_t{777}}},
         t,
         0,
         "b"},
        {"only content is not a campaign",
         "lumbrel://open?utm_content=a",
         {},
         std::nullopt,
         t,
         0,
         3,
         "AB-1",
         nullptr,
         {},
         0,
         23001,
         std::nullopt},
        {"empty values are not a campaign",
         "lumbrel://open?utm_source=&zclid=",
         {},
         std::nullopt,
         t,
         0,
         3,
         "AB-1",
         nullptr,
         {},
         0,
         23001,
         std::nullopt},
        {"no query at all",
         "lumbrel://open",
         {},
         std::nullopt,
         t,
         0,
         3,
         "AB-1",
         nullptr,
         {},
         0,
         23000,
         std::nullopt},
        {"no tracking consent and no identifier: zclid removed, zbraid kept",
         "lumbrel://open?zclid=z&zbraid=b",
         {},
         std::nullopt,
         t,
         0,
         2,
         std::nullopt,
         "_cmp",
         {{"zbraid", "b"}},
         t,
         0,
         "b"},
        {"consent given without an identifier keeps zclid",
         "lumbrel://open?zclid=z",
         {},
         std::nullopt,
         t,
         0,
         3,
         std::nullopt,
         "_cmp",
         Params{{"zclid", "z"}},
         t,
         0,
         std::nullopt},
        {"an earlier time moves to the first open",
         "lumbrel://open?utm_campaign=spring",
         {},
         std::nullopt,
         t,
         static_cast<std::int64_t>((t + 50) * 1000),
         3,
         "AB-1",
         "_cmp",
         {{"campaign", "spring"}},
         t + 50,
         0,
         std::nullopt},
        {"extra strings lose to the query, numbers pass as they are",
         "lumbrel://open?utm_source=query",
         Dictionary{{"utm_source", "extra"}, {"utm_term", "t1"}, {"_cc", 1LL}, {"skip", true}},
         std::nullopt,
         t,
         0,
         3,
         "AB-1",
         "_cmpx",
         {{"source", "query"}, {"term", "t1"}, {"_cc", std::int64_t{1}}},
         t,
         0,
         std::nullopt},
        {"a cross-channel number other than 1 stays _cmp", "lumbrel://open?utm_source=s",
         Dictionary{{"_cc", 5LL}}, std::nullopt, t, 0, 3, "AB-1", "_cmp",
         Params{{"source", "s"}, {"_cc", std::int64_t{5}}}, t, 0, std::nullopt},
    };
    for (const CampaignCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the log lines so that a code found below was written by this row.
        APMMeasurement::monitor().clearLines();
        // With 0 the event time stands. The row that sets (t + 50) * 1000 milliseconds expects its
        // event, passed in at t, to be stamped t + 50.
        engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(c.firstOpenMs);
        useAdSupport(c.consentStatus, c.deviceID);
        onWorker([&] {
            // The property outlives an event, so without this the "b" stored by the second row
            // would still be there for the rows that expect none.
            if (engine_->database()) engine_->database()->deleteUserAttributeWithName("_zbraid");
            engine_->handleOpenURLOnWorkerQueue(c.url, c.clickMs, c.eventTime, c.extra);
        });
        auto events = takeCampaigns();
        if (!c.expectedName) {
            EXPECT_TRUE(events.empty());
        } else {
            // A fatal check, because the lines after it index the first event.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name(), c.expectedName);
            EXPECT_EQ(events[0].origin(), "auto");
            EXPECT_EQ(events[0].timestamp(), c.expectedTime);
            EXPECT_EQ(events[0].previousTimestamp(), 0);
            EXPECT_EQ(paramsOf(events[0]), c.expected);
        }
        if (c.expectedLog) {
            EXPECT_TRUE(logged(c.expectedLog));
        }
        // Checked for every row, including those without an event: a rejected URL must not leave
        // the property behind.
        auto zbraid = zbraidProperty();
        EXPECT_EQ(zbraid.has_value(), c.expectedZbraid.has_value());
        if (zbraid && c.expectedZbraid) {
            EXPECT_EQ(zbraid->value().stringValue(), *c.expectedZbraid);
            EXPECT_EQ(zbraid->origin(), "auto");
            EXPECT_EQ(zbraid->lastSetTimestamp(), c.expectedTime);
        }
    }
}

TEST_F(EngineAttributionTest, AnOpenedURLIsReportedOnceFromAnyThreadButTheWorkerQueue) {
    // Brings the clock to the time the first URL is reported with.
    sim::advanceClock(std::chrono::seconds(30));
    // Three calls, one event. This one comes from the test's own thread and counts. The empty URL
    // and the call made from inside the worker queue are both ignored, and the list of opened URLs
    // must show neither of them.
    engine_->handleNonFirstOpenEventURL("lumbrel://open?utm_source=menu", kEpoch + 30);
    engine_->handleNonFirstOpenEventURL("", kEpoch + 31);
    onWorker([&] { engine_->handleNonFirstOpenEventURL("lumbrel://open?utm_source=inside", 1); });
    auto events = takeCampaigns();
    ASSERT_EQ(events.size(), 1u);  // the listeners hear of it once
    EXPECT_EQ(paramsOf(events[0]), (Params{{"source", "menu"}}));
    EXPECT_EQ(events[0].timestamp(), kEpoch + 30);
    EXPECT_TRUE(logged(23163));
    const std::vector<std::pair<std::string, double>> opened{
        {"lumbrel://open?utm_source=menu", kEpoch + 30}};
    EXPECT_EQ(engine_->openedURLs(), opened);
}

// ---- the launch URL kept until the engine starts

TEST_F(EngineAttributionTest, LaunchNotificationsStoreTheirURL) {
    struct Case {
        const char* label;
        Dictionary info;
        std::optional<std::string> stored;
    };
    // A browsing activity carries a link that takes precedence over the plain launch URL. The
    // handoff activity below has a web address too, but its type rules it out and the launch URL
    // is used instead.
    const Dictionary browsing{{"activityType", "NSUserActivityTypeBrowsingWeb"},
                              {"webpageURL", "https://x.example/a?utm_source=web"}};
    const Dictionary handoff{{"activityType", "com.lumbrel.handoff"},
                             {"webpageURL", "https://x.example/h"}};
    const Case cases[] = {
        {"URL", Dictionary{{"UIApplicationLaunchOptionsURLKey", "lumbrel://l?utm_source=u"}},
         "lumbrel://l?utm_source=u"},
        {"browsing activity wins",
         Dictionary{{"UIApplicationLaunchOptionsUserActivityDictionaryKey",
                     Dictionary{{"UIApplicationLaunchOptionsUserActivityKey", browsing}}},
                    {"UIApplicationLaunchOptionsURLKey", "lumbrel://other"}},
         "https://x.example/a?utm_source=web"},
        {"other activity falls back to the URL",
         Dictionary{{"UIApplicationLaunchOptionsUserActivityDictionaryKey",
                     Dictionary{{"UIApplicationLaunchOptionsUserActivityKey", handoff}}},
                    {"UIApplicationLaunchOptionsURLKey", "lumbrel://fallback"}},
         "lumbrel://fallback"},
        {"empty URL", Dictionary{{"UIApplicationLaunchOptionsURLKey", ""}}, std::nullopt},
        {"nothing", Dictionary{}, std::nullopt},
    };
    auto defaults = APMUserDefaults::standardUserDefaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case without a stored link, since the cases that expect nothing would
        // otherwise find the one before.
        APMRemoveStoredDeepLink(*defaults);
        // Moves on one second per case, so a time stored by an earlier case cannot pass for this
        // one's.
        sim::advanceClock(std::chrono::seconds(1));
        NSNotification note{"NSApplicationDidFinishLaunchingNotification", nullptr, c.info};
        APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(note);
        // Compares optionals, so the empty URL must leave the key absent and not hold an empty
        // string.
        EXPECT_EQ(defaults->stringForKey(kDeepLinkKey), c.stored);
        if (c.stored) {
            EXPECT_EQ(defaults->doubleForKey(kDeepLinkTimeKey), sim::wallClockSeconds());
        }
    }
}

// The limit is inclusive: an age of 604,800 seconds is kept and 604,801 is cleared. The negative
// age is a stored time that lies in the future, as after a clock set back, and it is cleared once
// it is more than the limit away.
TEST_F(EngineAttributionTest, AStoredURLExpiresAfterTheAttributionCacheTime) {
    auto defaults = APMUserDefaults::standardUserDefaults();
    struct Case {
        double age;
        bool cleared;
    };
    for (const Case c : {Case{kTTL - 1, false}, Case{kTTL, false}, Case{kTTL + 1, true},
                         Case{-(kTTL + 1), true}}) {
        SCOPED_TRACE(c.age);
        // Written straight to the defaults, not through a launch notification, so that the case
        // can choose the age.
        defaults->setObject(Value("lumbrel://l?utm_source=u"), kDeepLinkKey);
        defaults->setDouble(sim::wallClockSeconds() - c.age, kDeepLinkTimeKey);
        onWorker([&] { engine_->clearExpiredStoredDeepLinkOnWorkerQueue(); });
        // Link and time go together; neither may be left without the other.
        EXPECT_EQ(defaults->objectForKey(kDeepLinkKey).has_value(), !c.cleared);
        EXPECT_EQ(defaults->objectForKey(kDeepLinkTimeKey).has_value(), !c.cleared);
    }
    // Expiry is silent: dropping a URL here does not turn it into a campaign.
    EXPECT_TRUE(takeCampaigns().empty());
}

TEST_F(EngineAttributionTest, TheStoredURLIsReportedOnceAsCurrentOrUnknownCampaign) {
    auto defaults = APMUserDefaults::standardUserDefaults();
    // Stored at 10:42 on the first day.
    const double storedAt = kEpoch + 10 * 3600 + 42 * 60;
    // The _cc value expected for a current campaign: 09:00 is 32,400 seconds after the epoch, and
    // the URL is stored at 38,520. Reporting at 10:43 with the time lost gives the same value.
    const auto nineOClockMs = static_cast<std::int64_t>((kEpoch + 9 * 3600) * 1000);
    struct Case {
        const char* label;
        double now;
        std::optional<std::int64_t> clickMs;
        // False removes the stored time and keeps the URL. The event is then stamped with the time
        // of the report, storedAt + 60, and not with storedAt.
        bool timeKept;
        const char* name;
        Params expected;
        double expectedTime;
    };
    const Case cases[] = {
        {"current",
         storedAt + 60,
         std::int64_t{5},
         true,
         "_cmp",
         {{"source", "u"}, {"_cc", nineOClockMs}, {"click_timestamp", std::int64_t{5}}},
         storedAt},
        {"expired",
         storedAt + kTTL + 1,
         std::nullopt,
         true,
         "_cmpx",
         {{"source", "(not set)"}, {"medium", "(not set)"}, {"_cc", std::int64_t{1}}},
         storedAt},
        // Found without its time: it counts as stored now, not in 1970.
        {"time lost",
         storedAt + 60,
         std::nullopt,
         false,
         "_cmp",
         {{"source", "u"}, {"_cc", nineOClockMs}},
         storedAt + 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts the clock back to the epoch for each case. The advance on the next line is counted
        // from there, and without the restart it would add to the time left by the case before.
        sim::useVirtualClock();
        sim::advanceClock(sim::seconds(storedAt - kEpoch));
        NSNotification note{
            "NSApplicationDidFinishLaunchingNotification", nullptr,
            Dictionary{{"UIApplicationLaunchOptionsURLKey", "lumbrel://l?utm_source=u"}}};
        APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(note);
        if (!c.timeKept) defaults->removeObjectForKey(kDeepLinkTimeKey);
        // 60 seconds for the current case and 604,801 for the expired one, which is one second
        // past the limit. The expired one still yields an event, but its source and medium read
        // "(not set)" and its name is _cmpx.
        sim::advanceClock(sim::seconds(c.now - storedAt));
        onWorker([&] { engine_->reportStoredCampaignEventOnWorkerQueue(c.clickMs); });
        // The second call must find nothing, because the first removes both keys as it reports.
        // That is what keeps the event count at one.
        onWorker([&] { engine_->reportStoredCampaignEventOnWorkerQueue(c.clickMs); });
        auto events = takeCampaigns();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name(), c.name);
        EXPECT_EQ(events[0].timestamp(), c.expectedTime);
        EXPECT_EQ(paramsOf(events[0]), c.expected);
        EXPECT_FALSE(defaults->objectForKey(kDeepLinkKey));
        EXPECT_FALSE(defaults->objectForKey(kDeepLinkTimeKey));
    }
}

TEST_F(EngineAttributionTest, TheEngineReportsTheLaunchURLAtStartAndDropsAnExpiredOneWhenStopped) {
    auto defaults = APMUserDefaults::standardUserDefaults();
    NSNotification note{
        "NSApplicationDidFinishLaunchingNotification", nullptr,
        Dictionary{{"UIApplicationLaunchOptionsURLKey", "lumbrel://l?utm_campaign=launch"}}};
    // Stored while the first engine is already running, so it is the start of the next engine that
    // has to pick it up.
    APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(note);
    // The new engine is created before the assignment releases the old one, so for a moment both
    // exist.
    engine_ = APMMeasurement::initWithAppID(kAppID, true, false, std::nullopt);
    ASSERT_TRUE(engine_);
    onWorker([] {});
    auto events = takeCampaigns();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name(), "_cmp");
    EXPECT_EQ(std::get<std::string>(paramsOf(events[0]).at("campaign")), "launch");
    EXPECT_FALSE(defaults->objectForKey(kDeepLinkKey));

    // Switching collection off forgets only a URL that has expired.
    struct Case {
        double age;
        bool kept;
    };
    for (const Case c : {Case{kTTL - 1, true}, Case{kTTL + 1, false}}) {
        SCOPED_TRACE(c.age);
        // Each case writes both keys afresh, so it does not depend on what enabling the engine did
        // with a URL the previous case kept.
        defaults->setObject(Value("lumbrel://l?utm_source=u"), kDeepLinkKey);
        defaults->setDouble(sim::wallClockSeconds() - c.age, kDeepLinkTimeKey);
        engine_->setEnabled(false);
        onWorker([] {});
        EXPECT_EQ(defaults->objectForKey(kDeepLinkKey).has_value(), c.kept);
        // Back on, so that the next case is again a change from on to off.
        engine_->setEnabled(true);
        onWorker([] {});
    }
}

// ---- the deferred deep link

TEST_F(EngineAttributionTest, DeferredDeepLinkAnswersAndTheirOutcome) {
    writeBundle(Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}});
    struct Case {
        const char* label;
        std::optional<sim::BackendScript> script;  // none: the service answers
        bool linkWaiting;
        // Empty means the search is still open and a later start may ask again. The answers here
        // that settle it store 0; giving up at the retry limit stores 1, as the next test shows.
        std::optional<long long> complete;  // the stored completion value
        long long retries;
        std::vector<long long> logs;
    };
    // Only the server error leaves the search open and raises the retry count to 1. A 204, a body
    // that is not JSON and JSON without a usable link are final answers: they complete the search
    // and leave the count at 0.
    const Case cases[] = {
        {"link", std::nullopt, true, 0, 0, {23197, 23200, 23203, 23204}},
        {"no link: 204", std::nullopt, false, 0, 0, {23197, 23201}},
        {"server error", sim::BackendScript::withStatus(500), true, std::nullopt, 1, {23199}},
        {"not JSON",
         [] {
             auto s = sim::BackendScript::withStatus(200);
             s.body = "<html>";
             return s;
         }(),
         true,
         0,
         0,
         {23202}},
        {"no usable link",
         [] {
             auto s = sim::BackendScript::withStatus(200);
             s.body = R"({"deeplink": 7})";
             return s;
         }(),
         true,
         0,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        APMMeasurement::monitor().clearLines();
        // Both values persist in the engine's configuration. A completed search from the case
        // before would stop this one from asking, and a raised count would change the retry
        // argument.
        engine_->persistedConfig()->setDeferredDeepLinkRetrievalComplete(std::nullopt);
        engine_->persistedConfig()->setDeferredDeepLinkRetryCount(0);
        // Must come before enqueue and setLink, so that it cannot discard what they prepare. It
        // also forgets earlier requests, which the count of one below relies on.
        backend_.reset();
        if (c.script) backend_.enqueue(sim::DeepLinkBackend::kName, "deeplink", *c.script);
        if (c.linkWaiting)
            deepLinks().setLink("AB-1", {"lumbrel://promo?utm_source=ads", "z", "b", 12.5});
        ASSERT_TRUE(startOnce());
        auto requests = backend_.requests(sim::DeepLinkBackend::kName);
        ASSERT_EQ(requests.size(), 1u);
        auto query = sim::DeepLinkBackend::queryArguments(requests[0].request.query);
        const std::map<std::string, std::string> expectedQuery{{"sdk_version", "40103"},
                                                               {"rdid", "AB-1"},
                                                               {"id_type", "idfa"},
                                                               {"bundleid", kAppID},
                                                               {"retry", "0"}};
        // Comparing the whole map also catches arguments that should not be there. The retry
        // argument is the count before this attempt, so it is "0" even in the case that ends with
        // a count of 1.
        EXPECT_EQ(query, expectedQuery);
        auto complete = engine_->persistedConfig()->deferredDeepLinkRetrievalComplete();
        // Keeps "nothing stored" apart from a stored 0, which mean opposite things here.
        EXPECT_EQ(complete ? complete->asInt() : std::nullopt, c.complete);
        EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetryCount(), c.retries);
        for (long long code : c.logs) EXPECT_TRUE(logged(code)) << code;
        // No application delegate takes the link here, so no campaign.
        EXPECT_TRUE(takeCampaigns().empty());
    }
}

// Each failed start raises the count, so the five requests carry retry 0 to 4. The sixth start
// sends nothing, logs 23195 and stores 1 as the completion value. The seventh stops earlier, at
// that stored value, with 23194.
TEST_F(EngineAttributionTest, DeferredDeepLinkIsRetriedAtEachStartUpToTheLimit) {
    writeBundle(Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}});
    backend_.setDefault(sim::DeepLinkBackend::kName, "deeplink",
                        sim::BackendScript::withStatus(500));
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE(start);
        EXPECT_TRUE(startOnce());
        auto requests = backend_.requests(sim::DeepLinkBackend::kName);
        // The backend is not reset between starts, so the requests add up: one after the first
        // start, five after the last.
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(start + 1));
        EXPECT_EQ(sim::DeepLinkBackend::queryArguments(requests.back().request.query).at("retry"),
                  std::to_string(start));
    }
    // The log is not cleared in this test, so checking before and after the sixth start ties the
    // code to that start.
    EXPECT_FALSE(logged(23195));
    EXPECT_FALSE(startOnce());
    EXPECT_TRUE(logged(23195));
    auto complete = engine_->persistedConfig()->deferredDeepLinkRetrievalComplete();
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->asInt(), 1);
    EXPECT_FALSE(startOnce());
    EXPECT_TRUE(logged(23194));
    // The two refused starts must not have reached the network.
    EXPECT_EQ(backend_.requestCount(sim::DeepLinkBackend::kName), 5u);
}

// Checks only the decision and sends no request. The switch has to be a real boolean true: absent,
// false and the string "YES" all count as off. The missing identifier and the remote setting each
// refuse with their own log code.
TEST_F(EngineAttributionTest, DeferredDeepLinkIsAskedOnlyWhenSwitchedOnWithAnIdentifier) {
    struct Case {
        const char* label;
        Dictionary info;
        std::optional<std::string> deviceID;
        bool asked;
        long long log;
        bool configOff = false;
    };
    const Case cases[] = {
        {"switched on", Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}}, "AB-1",
         true, 23197},
        {"switch absent", Dictionary{}, "AB-1", false, 0},
        {"switched off", Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", false}}, "AB-1",
         false, 0},
        {"switch not a boolean", Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", "YES"}},
         "AB-1", false, 0},
        {"no identifier", Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}},
         std::nullopt, false, 23196},
        {"configuration switched off",
         Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}}, "AB-1", false, 23243,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        APMMeasurement::monitor().clearLines();
        engine_->persistedConfig()->setDeferredDeepLinkRetrievalComplete(std::nullopt);
        // Builds a remote configuration by field index: the app ID at 1 and the settings at 3,
        // each setting with its name at 0 and its value at 1. Nothing in the loop takes this
        // configuration back, so the row that uses it has to stay last.
        if (c.configOff) {
            auto config = APMPBMeasurementConfig::make();
            APMPBSetString(config.get(), 1, Value(kAppID));
            auto setting = APMPBSetting::make();
            APMPBSetString(setting.get(), 0, Value("measurement.ddl.enabled"));
            APMPBSetString(setting.get(), 1, Value("0"));
            APMPBSetArray(config.get(), 3, std::vector<APMPBObject>{APMPBObject(setting)});
            bool updated = false;
            // The remote configuration is updated on the worker queue, where the decision below
            // reads it as well.
            onWorker([&] {
                updated = engine_->remoteConfigInstance()->updateMeasurementConfig(config);
            });
            ASSERT_TRUE(updated);
        }
        // Bundle and identity are replaced for each row before the question is put, since both
        // feed the decision.
        writeBundle(c.info);
        useAdSupport(3, c.deviceID);
        bool asked = false;
        onWorker([&] { asked = engine_->shouldAllowRequestDeferredDeepLink(); });
        EXPECT_EQ(asked, c.asked);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

// Both identifiers contain "&" and "=". Put into the query as they stand, they would add a retry
// of 9 and an id_type of x; escaped, they come back whole from the parsed query and the real
// arguments keep their values.
TEST_F(EngineAttributionTest, IdentifiersCannotAddArgumentsToTheDeferredDeepLinkRequest) {
    writeBundle(Dictionary{{"ZEVERA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}});
    // Lets the first engine finish its queued work before it is replaced.
    onWorker([] {});
    engine_ = APMMeasurement::initWithAppID("1:1:mac:a&retry=9", true, false, std::nullopt);
    ASSERT_TRUE(engine_);
    onWorker([] {});
    // The identity set in SetUp went to the engine that has just been replaced.
    useAdSupport(3, "AB 1&id_type=x");
    ASSERT_TRUE(startOnce());
    auto requests = backend_.requests(sim::DeepLinkBackend::kName);
    ASSERT_EQ(requests.size(), 1u);
    // No link was set for this identifier, so the service itself answers 204.
    EXPECT_EQ(requests[0].status, 204);
    auto query = sim::DeepLinkBackend::queryArguments(requests[0].request.query);
    EXPECT_EQ(query.at("bundleid"), "1:1:mac:a&retry=9");
    EXPECT_EQ(query.at("rdid"), "AB 1&id_type=x");
    EXPECT_EQ(query.at("retry"), "0");
    EXPECT_EQ(query.at("id_type"), "idfa");
}

class BrowsingActivity : public RuntimeObject {
  public:
    static Class runtimeClass() {
        // A function-local static, so the class is registered on first use and shared by the
        // objects made afterwards.
        static Class cls =
            ClassBuilder<BrowsingActivity>("AttributionTestActivity")
                .method("activityType", [](BrowsingActivity& self) { return self.type; })
                .method("webpageURL", [](BrowsingActivity& self) { return self.url; })
                .registerClass();
        return cls;
    }
    BrowsingActivity(std::string type, std::string url)
        : RuntimeObject(runtimeClass()), type(std::move(type)), url(std::move(url)) {}
    std::string type;
    std::string url;
};

// The codes separate three refusals: 23003 for no object, 23005 for an object that is not an
// activity, and 23006 for an activity of another type or without a web address.
TEST(UserActivityLink, OnlyABrowsingActivityWithAWebURLCarriesALink) {
    struct Case {
        const char* label;
        std::shared_ptr<NSObject> activity;
        std::optional<std::string> link;
        long long log;
    };
    const Case cases[] = {
        {"browsing",
         std::make_shared<BrowsingActivity>("NSUserActivityTypeBrowsingWeb", "https://x.example/a"),
         "https://x.example/a", 0},
        {"no URL", std::make_shared<BrowsingActivity>("NSUserActivityTypeBrowsingWeb", ""),
         std::nullopt, 23006},
        {"handoff", std::make_shared<BrowsingActivity>("com.lumbrel.handoff", "https://x.example"),
         std::nullopt, 23006},
        {"not an activity", std::make_shared<NSObject>(), std::nullopt, 23005},
        {"none", nullptr, std::nullopt, 23003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The monitor is shared by the whole process, so lines from earlier cases and tests have
        // to go first.
        APMMeasurement::monitor().clearLines();
        EXPECT_EQ(APMMeasurement::deepLinkFromUserActivity(c.activity), c.link);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

// A missing body and an empty one are the same "no link" answer, 23201, while text that does not
// parse is 23202. JSON that parses still fails if it is not an object, if its link is not a
// string, or if the link is relative, like "promo".
TEST(DeepLinkInfo, OnlyAnObjectWithAUsableLinkIsAnAnswer) {
    struct Case {
        const char* label;
        std::optional<std::string> body;
        bool usable;
        long long log;
    };
    const Case cases[] = {
        {"none", std::nullopt, false, 23201},
        {"empty", "", false, 23201},
        {"not JSON", "deeplink=x", false, 23202},
        {"array", R"(["lumbrel://x"])", false, 0},
        {"empty object", "{}", false, 0},
        {"number link", R"({"deeplink": 1})", false, 0},
        {"relative link", R"({"deeplink": "promo"})", false, 0},
        {"usable", R"({"deeplink": "lumbrel://promo", "zclid": "z"})", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        APMMeasurement::monitor().clearLines();
        std::optional<Data> data;
        // Leaves data unset for the first row, so a missing body and a body of zero bytes are
        // tried as separate inputs.
        if (c.body) data = Data(c.body->begin(), c.body->end());
        auto info = APMMeasurement::deepLinkInfoFromResponseData(data);
        EXPECT_EQ(info.has_value(), c.usable);
        if (info) {
            // The result keeps the other fields of the answer beside the link. Only the last row
            // gets this far, and its body holds zclid.
            EXPECT_EQ(info->find("zclid")->asString(), "z");
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

}  // namespace
