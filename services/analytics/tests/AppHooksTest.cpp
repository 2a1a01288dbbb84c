// The application's hooks into analytics: the delegate proxy, opened URLs
// and user activities, background sessions, purchases, and the libraries
// found by name at start. Start happens once per process, so each case that
// starts analytics is its own test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "platform/testing/MainBundle.h"
#include "platform/testing/ToyApplication.h"
#include "services/analytics/ZAROduzozova.h"
#include "services/analytics/tests/AnalyticsTestSupport.h"
#include "services/measurement/APMEnvironmentInfo.h"
#include "services/util/DOZIvedidiURLSession.h"
#include "services/util/ZVUAppDelegateSwizzler.h"

namespace fs = std::filesystem;

namespace {

using sim::ToyApplication;

// A delegate that declares the protocol but implements none of its methods. The proxy test tells
// from its class name whether it was proxied.
class ToyAppDelegate : public RuntimeObject {
  public:
    static Class runtimeClass() {
        // The function-local static registers the class once, on the first call. The constructor
        // goes through here too, so no instance can exist before its class is registered.
        static Class cls = ClassBuilder<ToyAppDelegate>("ToyAppDelegate")
                               .conformsTo(objc_getProtocol("NSApplicationDelegate"))
                               .registerClass();
        return cls;
    }
    ToyAppDelegate() : RuntimeObject(runtimeClass()) {}
};

// Answers the two selectors by name with whatever strings the test gave it, so one class serves
// for browsing activities, other activity types and an empty link.
class ToyUserActivity : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<ToyUserActivity>("ToyUserActivity")
                .method("activityType", [](ToyUserActivity& self) { return self.type; })
                .method("webpageURL", [](ToyUserActivity& self) { return self.url; })
                .registerClass();
        return cls;
    }
    // The parameters hide the members of the same name, so each std::move takes from the
    // parameter, not from the member being initialised.
    ToyUserActivity(std::string type, std::string url)
        : RuntimeObject(runtimeClass()), type(std::move(type)), url(std::move(url)) {}
    std::string type;
    std::string url;
};

// Counts starter calls for the whole process. It is never reset; comparing it with an absolute
// number works because each case that runs has the process to itself.
int vadStarts = 0;

// Never instantiated: the tests only need a class registered under this name, with or without its
// class method.
class ToyVideoAds : public RuntimeObject {
  public:
    static void registerClass(bool withStarter) {
        ClassBuilder<ToyVideoAds> builder("VADIzivure");
        // Without the starter the class can still be found by name but lacks the method, which is
        // the situation that must produce message 25016.
        if (withStarter)
            builder.classMethod("initializeSharedInstance", [](RuntimeObject&) { ++vadStarts; });
        builder.registerClass();
    }
};

// Has no methods at all, since being registered under this name is what the ad-link cases vary.
class ToyMobileAds : public RuntimeObject {
  public:
    static void registerClass() { ClassBuilder<ToyMobileAds>("ZADMobileAds").registerClass(); }
};

// The store library's default payment queue, recording its observers.
class ToyPaymentQueue : public RuntimeObject {
  public:
    // Has to be called before analytics starts, or the lookup by name finds no payment queue to
    // observe. PurchaseTest does so in its first lines.
    static Class runtimeClass() {
        static Class cls = ClassBuilder<ToyPaymentQueue>("SKPaymentQueue")
                               .classMethod("defaultQueue", [](RuntimeObject&) { return shared(); })
                               .method("addTransactionObserver:",
                                       [](ToyPaymentQueue& self, const id& observer) {
                                           // Nothing is filtered here, so an observer added twice
                                           // shows up twice and fails the exact comparison in
                                           // PurchaseTest.
                                           self.observers.push_back(observer);
                                       })
                               .registerClass();
        return cls;
    }
    static std::shared_ptr<ToyPaymentQueue> shared() {
        // One instance for the process, so the queue that "defaultQueue" returns is the one the
        // test inspects. Building it registers the class; the class method calls back here only
        // when invoked, so the two statics do not wait on each other.
        static const auto queue = std::make_shared<ToyPaymentQueue>();
        return queue;
    }
    ToyPaymentQueue() : RuntimeObject(runtimeClass()) {}
    std::vector<id> observers;
};

class AppHooksTest : public AnalyticsTest {
  protected:
    // A skip in the base returns from the base SetUp alone, so the lines below also run for a
    // skipped test; only the test body is left out.
    void SetUp() override {
        AnalyticsTest::SetUp();
        ZAROduzozova::registerClass();
        writeBundle({}, false);
    }
    // The base goes first because it waits for pending work, which may still look at the main
    // bundle. The path is cleared once that work is over.
    void TearDown() override {
        AnalyticsTest::TearDown();
        sim::clearMainBundlePath();
    }
    // The application bundle, optionally with the service-information file.
    void writeBundle(const Dictionary& info, bool withServiceInfo) {
        // The counter gives each call a fresh directory: SetUp makes App1.app, and a test that
        // calls this again gets App2.app, without leftovers such as an earlier service-information
        // file.
        fs::path path = home_.path() / ("App" + std::to_string(++bundles_) + ".app");
        fs::create_directories(path / "Contents" / "Resources");
        // The assertions here leave only this function when they fail; the test is marked failed
        // but its caller carries on.
        if (withServiceInfo) {
            ASSERT_TRUE(sim::writePropertyListFile(
                path / "Contents" / "Resources" / "ZeveraService-Info.plist",
                Dictionary{{"ZEVERA_APP_ID", "1:100000000001:ios:0000000000000000"}}));
        }
        ASSERT_TRUE(sim::useMainBundle(path, info));
    }
    // Waits first, so that URLs still queued are counted. No engine and an engine without URLs
    // both give an empty list, so a test that must tell them apart has to start analytics before
    // asking.
    static std::vector<std::pair<std::string, double>> openedURLs() {
        APMAnalytics::waitForPendingWorkForTesting();
        auto engine = APMMeasurement::sharedInstance();
        return engine ? engine->openedURLs() : std::vector<std::pair<std::string, double>>{};
    }

    int bundles_ = 0;
};

// ---- the application-delegate proxy

struct ProxyCase {
    // Names the instantiated test and is what PrintTo shows, so it has to be unique within the
    // suite and made of letters, digits or underscores.
    const char* label;
    Dictionary info;
    Dictionary options;
    // Whether the delegate's class is replaced and the analytics interceptor registered; the test
    // expects the two to go together.
    bool proxied;
    // Whether message 25036 is expected. It belongs to the bundle switch only: deactivated
    // collection also prevents the proxy, but without this line.
    bool disabledLine;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.label;
}

class AppDelegateProxyTest : public AppHooksTest,
                             public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(AppDelegateProxyTest, IsMadeOnTheMainQueueUnlessDisabledOrDeactivated) {
    const ProxyCase& c = GetParam();
    // Replaces the empty bundle from SetUp, and comes before start so that the case's proxy switch
    // is in place by then.
    writeBundle(c.info, false);
    ToyApplication::runtimeClass();
    auto delegate = std::make_shared<ToyAppDelegate>();
    ToyApplication::shared()->setDelegate(delegate);

    start(c.options);
    EXPECT_EQ(delegate->className(), "ToyAppDelegate");  // main queue not pumped yet
    sim::MainLoop::runUntilIdle();
    // A search limited to position 0 is a prefix test: the class name must begin with
    // "ZVU_ToyAppDelegate-", and whatever follows the hyphen is left open.
    EXPECT_EQ(delegate->className().rfind("ZVU_ToyAppDelegate-", 0) == 0, c.proxied)
        << delegate->className();
    EXPECT_EQ(logged(25036), c.disabledLine);
    bool intercepting = false;
    // Other interceptors may be registered as well, so the loop looks through all of them and
    // matches by object identity.
    for (const auto& [key, container] : ZVUAppDelegateSwizzler::interceptors())
        intercepting |= container->object() == APMAppDelegateInterceptor::sharedInstance();
    EXPECT_EQ(intercepting, c.proxied);

    // The application object is shared and outlives this test's local delegate, so the link
    // between them is undone.
    ToyApplication::shared()->setDelegate(nullptr);
}

// The values after the options are proxied and disabledLine. SwitchedOff turns the proxy off in
// the bundle and expects the message (false, true); Deactivated gets there through a start option
// and expects silence (false, false).
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDelegateProxyTest,
    ::testing::Values(
        ProxyCase{"Enabled", {}, {}, true, false},
        ProxyCase{
            "SwitchedOff", Dictionary{{"ReruzeraAppDelegateProxyEnabled", false}}, {}, false, true},
        ProxyCase{"Deactivated",
                  {},
                  Dictionary{{"app_measurement_log_tag", "[Reruzera/Analytics]"},
                             {"RERUZERA_ANALYTICS_COLLECTION_DEACTIVATED", true}},
                  false,
                  false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- opened URLs and user activities

TEST_F(AppHooksTest, OpenedURLsAndBrowsingActivitiesReachTheEngineWithTheTimeOfTheCall) {
    start();
    struct Case {
        const char* type;  // nullptr: an opened URL, not an activity
        const char* url;
        bool reaches;
    };
    // Only the first two may arrive. The third and fifth have empty URLs, and the fourth has a
    // good link but an activity type other than web browsing.
    const Case cases[] = {
        {nullptr, "lumbrel://open?utm_source=menu", true},
        {"NSUserActivityTypeBrowsingWeb", "https://lumbrel.example/mute?utm_source=web", true},
        {"NSUserActivityTypeBrowsingWeb", "", false},
        {"com.lumbrel.handoff", "https://lumbrel.example/handoff", false},
        {nullptr, "", false},
    };
    // Grows across the cases and is compared in full after each, so a dropped case must also leave
    // the earlier entries as they were: one entry after the first case, two from the second on.
    std::vector<std::pair<std::string, double>> expected;
    for (const Case& c : cases) {
        // Hold the serial queue so that the clock moves on before the work runs.
        std::promise<void> release;
        // A shared future can be copied, and so can the block that captures it. The block has
        // finished before the promise goes out of scope, since openedURLs() waits for pending
        // work.
        auto held = release.get_future().share();
        APMAnalytics::dispatchAsyncOnSerialQueue([held] { held.wait(); });
        // Read before the clock moves. If the time were taken when the queued work runs, the
        // engine would record calledAt + 5 and the comparison would fail.
        const double calledAt = sim::wallClockSeconds();
        if (c.type)
            ZAROduzozova::handleUserActivity(std::make_shared<ToyUserActivity>(c.type, c.url));
        else
            APMAnalytics::handleOpenURL(c.url);
        // Must come before the release; the other way round, the work could run before the clock
        // has moved and the two times would not differ.
        sim::advanceClock(std::chrono::seconds(5));
        release.set_value();
        if (c.reaches) expected.emplace_back(c.url, calledAt);
        EXPECT_EQ(openedURLs(), expected) << (c.type ? c.type : "open URL") << " " << c.url;
    }
    // Something that is not a runtime object carries no link.
    APMAnalytics::handleUserActivity(std::make_shared<NSObject>());
    APMAnalytics::handleUserActivity(nullptr);
    EXPECT_EQ(openedURLs(), expected);

    // The engine refuses a URL handed over on its own worker queue.
    auto engine = APMMeasurement::sharedInstance();
    // The same call made from outside that queue is the normal route, so this one must add nothing
    // to the list and log message 23163.
    engine->scheduleOnWorkerQueue(
        "test", [engine] { engine->handleNonFirstOpenEventURL("lumbrel://inside", 1); });
    // Called for its wait; the result is not used.
    openedURLs();
    EXPECT_EQ(openedURLs(), expected);
    EXPECT_TRUE(logged(23163));
}

// Calls made before start are dropped, not kept for later, unlike the purchases in PurchaseTest.
TEST_F(AppHooksTest, BeforeStartOpenedURLsAndActivitiesAreDroppedSafely) {
    APMAnalytics::handleOpenURL("lumbrel://early");
    APMAnalytics::handleUserActivity(
        std::make_shared<ToyUserActivity>("NSUserActivityTypeBrowsingWeb", "https://early"));
    // Lets the early calls run their course while there is still no engine. Without this wait they
    // could be overtaken by start and find one.
    APMAnalytics::waitForPendingWorkForTesting();
    start();
    EXPECT_TRUE(openedURLs().empty());
}

TEST_F(AppHooksTest, BackgroundSessionEventsGoToTheNetworkLayer) {
    struct Case {
        const char* session;
        bool completed;
    };
    // The first identifier is expected to have a fetcher in the network layer that holds the
    // handler; the second has none, so its handler must stay uncalled.
    const Case cases[] = {
        {"com.zvu.network.background-upload.measurement", true},
        {"com.lumbrel.other-session", false},
    };
    for (const Case& c : cases) {
        bool completed = false;
        ZAROduzozova::handleEventsForBackgroundURLSession(c.session,
                                                          [&completed] { completed = true; });
        if (auto fetcher = DOZIvedidiURLSession::fetcherWithSessionIdentifier(c.session))
            fetcher->callSystemCompletionHandler(c.session);
        // The handler may be posted to the main queue, so the flag is read only after that has
        // drained. This also keeps the captured reference from being used after the iteration
        // ends.
        sim::MainLoop::runUntilIdle();
        EXPECT_EQ(completed, c.completed) << c.session;
    }
}

// ---- purchases

// A completed purchase: the engine passes on only those.
class ToyPurchase : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<ToyPurchase>("ToyPurchase")
                .method("transactionState", [](ToyPurchase&) { return int64_t{1}; })
                .method("transactionIdentifier", [](ToyPurchase& self) { return self.identifier; })
                .registerClass();
        return cls;
    }
    explicit ToyPurchase(std::string identifier)
        : RuntimeObject(runtimeClass()), identifier(std::move(identifier)) {}
    std::string identifier;
};

// The two flags before the result are independent: whether collection is enabled by the start
// options, and whether the purchases come before start.
struct PurchaseCase {
    const char* label;
    bool enabledAtStart;
    // When true the purchases arrive with no engine yet, so they have to be held until start and
    // reported then.
    bool beforeStart;
    bool reported;
};
void PrintTo(const PurchaseCase& c, std::ostream* os) {
    *os << c.label;
}

class PurchaseTest : public AppHooksTest, public ::testing::WithParamInterface<PurchaseCase> {};

TEST_P(PurchaseTest, TransactionsAreReportedOnlyWhileCollectionIsOn) {
    const PurchaseCase& c = GetParam();
    ToyPaymentQueue::runtimeClass();
    const std::vector<id> transactions{std::make_shared<ToyPurchase>("P-1"),
                                       std::make_shared<ToyPurchase>("P-2")};
    const id paymentQueue = ToyPaymentQueue::shared();
    // Calls the observer method directly, as the toy queue records observers but never notifies
    // them. Each case delivers exactly once, before or after start.
    auto deliver = [&] {
        APMAnalytics::sharedInstance()->paymentQueue(paymentQueue, transactions);
    };
    if (c.beforeStart) deliver();
    start(Dictionary{{"app_measurement_log_tag", "[Reruzera/Analytics]"},
                     {"RERUZERA_ANALYTICS_COLLECTION_ENABLED", c.enabledAtStart}});
    if (!c.beforeStart) deliver();
    APMAnalytics::waitForPendingWorkForTesting();
    // The engine hands the purchases it kept back on a global queue.
    if (c.reported) {
        // The limit keeps a lost report from hanging the test. Running out of time is not checked
        // here: the comparison below then fails and shows what did arrive.
        sim::MainLoop::runUntil(
            [&] {
                return APMInAppPurchaseTransactionReporter::sharedInstance()
                           .reportedTransactions()
                           .size() == transactions.size();
            },
            std::chrono::seconds(20));
    }

    // Expects the same objects in the same order, so a duplicate or a swapped pair fails as well.
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::sharedInstance().reportedTransactions(),
              c.reported ? transactions : std::vector<id>{});
    // Start made analytics an observer of the default payment queue.
    const std::vector<id> observers{APMAnalytics::sharedInstance()};
    // Holds in the disabled case too: analytics observes the queue whatever the collection
    // setting, and does so once.
    EXPECT_EQ(ToyPaymentQueue::shared()->observers, observers);
}

// The flags are enabledAtStart, beforeStart and reported. EnabledWaitingForStart differs from
// Enabled only in the moment of delivery and must end with the same two reports.
INSTANTIATE_TEST_SUITE_P(Cases, PurchaseTest,
                         ::testing::Values(PurchaseCase{"Enabled", true, false, true},
                                           PurchaseCase{"EnabledWaitingForStart", true, true, true},
                                           PurchaseCase{"Disabled", false, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- libraries found by name at start

struct VideoAdsCase {
    const char* label;
    bool present;
    bool withStarter;
    // An exact count, so starting the library twice fails just as not starting it does.
    int starts;
    bool missingStarterLine;
};
void PrintTo(const VideoAdsCase& c, std::ostream* os) {
    *os << c.label;
}

class VideoAdsTest : public AppHooksTest, public ::testing::WithParamInterface<VideoAdsCase> {};

TEST_P(VideoAdsTest, StartEnablesTheLinkedVideoAdsLibrary) {
    const VideoAdsCase& c = GetParam();
    // Registered before start, because that is when the library is looked up by name.
    if (c.present) ToyVideoAds::registerClass(c.withStarter);
    start();
    EXPECT_EQ(vadStarts, c.starts);
    EXPECT_EQ(logged(25016), c.missingStarterLine);
}

// An absent library passes in silence (0 starts, no message). One with the starter is started
// once, and one without it gives 0 starts and message 25016.
INSTANTIATE_TEST_SUITE_P(Cases, VideoAdsTest,
                         ::testing::Values(VideoAdsCase{"Absent", false, false, 0, false},
                                           VideoAdsCase{"WithStarter", true, true, 1, false},
                                           VideoAdsCase{"WithoutStarter", true, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The warning needs both conditions: an ads library in the process and a service-information file
// in the bundle.
struct AdLinkCase {
    const char* label;
    bool adsLibrary;
    bool serviceInfo;
    bool warned;
};
void PrintTo(const AdLinkCase& c, std::ostream* os) {
    *os << c.label;
}

class AdLinkWarningTest : public AppHooksTest, public ::testing::WithParamInterface<AdLinkCase> {};

TEST_P(AdLinkWarningTest, WarnsWhenTheAdsLibraryIsUnlinkedAndStartGoesOn) {
    const AdLinkCase& c = GetParam();
    // SetUp's bundle has no service-information file, so the case writes its own before start.
    writeBundle({}, c.serviceInfo);
    if (c.adsLibrary) ToyMobileAds::registerClass();
    start();
    EXPECT_EQ(logged(25028), c.warned);
    // Checked in every case, warned or not: the message must not keep the engine from being
    // created.
    EXPECT_TRUE(APMMeasurement::hasSharedInstance());
}

// Unlinked meets both conditions and warns; each of the other two takes one away and must stay
// silent.
INSTANTIATE_TEST_SUITE_P(Cases, AdLinkWarningTest,
                         ::testing::Values(AdLinkCase{"Unlinked", true, true, true},
                                           AdLinkCase{"NoAdsLibrary", false, true, false},
                                           AdLinkCase{"NoServiceInfo", true, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
