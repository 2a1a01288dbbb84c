// Every sender of user data against the user withdrawing consent: before a
// send is scheduled, while one is in flight, and between two chained sends.
// Nothing withdrawn leaves (judged by what the simulated backend received),
// and nothing gathered while the user allowed is lost: it leaves once the
// user allows again. A sender named in ZVUDataSender needs a row here, and a
// source that hands requests to the network must ask the gate or say why it
// carries no user data.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "platform/backend/DeepLinkBackend.h"
#include "platform/backend/MeasurementBackend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/testing/SourceFiles.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/measurement/APMAlarm.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMIdentity.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPBMessage.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMRemoteConfig.h"
#include "services/measurement/APMScheduler.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/measurement/tests/MeasurementEngineHarness.h"
#include "services/remoteconfig/RCNConfigFetch.h"
#include "services/remoteconfig/tests/FakeAnalytics.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTLGSUploader.h"
#include "services/util/DOZIvedidi.h"
#include "services/util/ZVUConsentGate.h"
#include "services/util/ZVUGzip.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kMeasurementAppID = measurement_test::kEngineAppID;

std::set<int> markersIn(const std::string& text) {
    static const std::regex marker(R"(consent-marker-(\d+))");
    std::set<int> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), marker);
         it != std::sregex_iterator(); ++it)
        found.insert(std::stoi((*it)[1].str()));
    return found;
}

std::string markerText(int marker) {
    return "consent-marker-" + std::to_string(marker);
}

// What a driver uses of the test's fixture.
struct Context {
    sim::Backend& backend;
    std::filesystem::path home;
};

// One sender as the table drives it. `fromGate` is true when the call comes
// from the gate's observer, on the sender's own queue, at the moment a send
// was allowed.
class Driver {
  public:
    virtual ~Driver() = default;
    // Records a piece of user data that carries the marker.
    virtual void gather(int marker, bool fromGate) = 0;
    // Starts a send as a timer or a chain would, and returns once the sender
    // is done with it.
    virtual void send() = 0;
    // The user's switch that governs the sender.
    virtual void setAllowed(bool allowed, bool fromGate) = 0;
    // The markers the backend received from this sender.
    virtual std::set<int> delivered() = 0;
};

// Events of one transport target, stored as their producer stores them and
// sent by the transport's uploader.
class TransportDriver : public Driver {
  public:
    struct Marked : ZDTCOREventDataObject {
        explicit Marked(std::string text) : text(std::move(text)) {}
        Data transportBytes() const override { return Data(text.begin(), text.end()); }
        std::string text;
    };

    TransportDriver(Context& fixture, ZDTCORTarget target, const char* endpoint,
                    std::function<void(bool)> userSwitch)
        : context_(fixture),
          target_(target),
          endpoint_(endpoint),
          userSwitch_(std::move(userSwitch)),
          storage_(std::make_shared<ZDTCORFlatFileStorage>((fixture.home / "transport").string())) {
        ZDTLGSUploader::setTestServerURL(std::nullopt);
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage_, target_);
    }

    void gather(int marker, bool) override {
        auto event = ZDTCOREvent::initWithMappingID(std::string("137"), target_);
        event->setDataObject(std::make_shared<Marked>(markerText(marker)));
        event->setQosTier(ZDTCOREventQoSDefault);
        event->setClockSnapshot(ZDTCORClock::snapshot());
        std::promise<bool> written;
        storage_->storeEvent(event, [&written](bool ok, auto) { written.set_value(ok); });
        ASSERT_TRUE(written.get_future().get());
    }
    void send() override {
        auto uploader = std::make_shared<ZDTLGSUploader>();
        uploader->uploadTarget(target_,
                               ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        ASSERT_TRUE(sim::MainLoop::runUntil(
            [&] { return uploader->waitForUploadFinishedWithTimeout(0); }, 20s));
    }
    void setAllowed(bool allowed, bool) override { userSwitch_(allowed); }
    std::set<int> delivered() override {
        auto* transport = static_cast<sim::TransportBackend*>(
            context_.backend.service(sim::TransportBackend::kName));
        std::set<int> found;
        for (const auto& batch : transport->batches(endpoint_))
            for (const auto& event : batch.events) found.merge(markersIn(event.payload));
        return found;
    }

  private:
    Context& context_;
    ZDTCORTarget target_;
    std::string endpoint_;
    std::function<void(bool)> userSwitch_;
    std::shared_ptr<ZDTCORFlatFileStorage> storage_;
};

// The measurement engine: bundles queued in its database, uploaded in
// batches on its worker queue. The marker rides in a bundle's start time.
class MeasurementDriver : public Driver {
  public:
    explicit MeasurementDriver(Context& fixture) : context_(fixture) {
        APMIdentifiers::sharedInstance().resetOriginForTesting();
        measurement_test::startEngine(kMeasurementAppID, engine_);
        if (engine_) waitIdle();
    }
    ~MeasurementDriver() override {
        measurement_test::stopEngine(engine_);
        APMIdentifiers::sharedInstance().resetOriginForTesting();
    }

    void gather(int marker, bool fromGate) override {
        auto insert = [&] {
            auto bundle = APMPBMeasurementBundle::make();
            APMPBSetString(bundle.get(), 14, Value(std::string(kMeasurementAppID)));
            APMPBSetInt64(bundle.get(), 4, marker);
            APMPBSetInt64(bundle.get(), 5,
                          static_cast<std::int64_t>(sim::wallClockSeconds() * 1000));
            auto config = engine_->remoteConfigInstance();
            NSError error;
            ASSERT_TRUE(engine_->database()->insertBundle(
                *bundle, false, sim::wallClockSeconds(), config->maxQueueTime(),
                config->databaseDeleteStaleBundlesInterval(), &error));
        };
        fromGate ? insert() : onWorker(insert);
    }
    void send() override {
        onWorker([&] { engine_->uploadData(); });
        waitIdle();
    }
    void setAllowed(bool allowed, bool fromGate) override {
        auto set = [&] { engine_->setEnabledOnWorkerQueue(allowed); };
        fromGate ? set() : onWorker(set);
    }
    std::set<int> delivered() override {
        auto* measurement = static_cast<sim::MeasurementBackend*>(
            context_.backend.service(sim::MeasurementBackend::kName));
        std::set<int> found;
        for (const auto& upload : measurement->uploads())
            for (const auto& bundle : upload.batch.bundles)
                if (bundle.startTimestampMillis < 1000)  // the engine's own carry real times
                    found.insert(static_cast<int>(bundle.startTimestampMillis));
        return found;
    }

  protected:
    void onWorker(const std::function<void()>& block) {
        measurement_test::onWorker(*engine_, block);
    }
    void waitIdle() { measurement_test::waitIdle(*engine_); }

    Context& context_;
    std::shared_ptr<APMMeasurement> engine_;
};

// The deferred deep-link request, which carries the advertising identifier
// the platform answers at the moment of asking: the marker is that
// identifier.
class DeepLinkDriver : public MeasurementDriver {
  public:
    struct AdSupport : APMIdentitySupport {
        explicit AdSupport(std::string id) : id(std::move(id)) {}
        bool hasAppDataConsentStatus() override { return true; }
        std::int64_t appDataConsentStatus() override { return 3; }
        bool hasLimitedAdTracking() override { return true; }
        bool limitedAdTracking() override { return false; }
        std::optional<std::string> resettableDeviceID() override { return id; }
        std::string id;
    };
    using MeasurementDriver::MeasurementDriver;
    ~DeepLinkDriver() override { settle(); }

    void gather(int marker, bool fromGate) override {
        // The identity is swapped on the worker queue, which a call from the
        // gate already holds: then it is swapped once the worker is free, and
        // the next send waits for that.
        auto swap = [this, marker] {
            engine_->setAttributionIdentityForTesting(APMIdentity::initWithPersistedConfig(
                engine_->persistedConfig(), std::make_shared<APMDefaultIdentitySupport>(
                                                std::make_shared<AdSupport>(markerText(marker)))));
        };
        if (fromGate) {
            swapped_ = std::async(std::launch::async, swap);
        } else {
            swap();
        }
    }
    void send() override {
        settle();
        onWorker([&] { engine_->requestDeferredDeepLink(); });
        waitIdle();
    }
    std::set<int> delivered() override {
        std::set<int> found;
        for (const auto& request : context_.backend.requests(sim::DeepLinkBackend::kName))
            found.merge(markersIn(request.request.query));
        return found;
    }

  private:
    void settle() {
        if (swapped_.valid()) swapped_.get();
    }
    std::future<void> swapped_;
};

// Remote configuration's fetch, which carries the analytics user properties;
// the analytics collection switch belongs to the measurement engine. The
// fetch itself still goes when the user withdraws: only the properties stay.
class RemoteConfigDriver : public Driver {
  public:
    explicit RemoteConfigDriver(Context& fixture) : context_(fixture), analyticsSwitch_(fixture) {
        auto db =
            RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
        auto content = std::make_shared<RCNConfigContent>(db);
        auto settings = std::make_shared<RCNConfigSettings>(db, "reruzera:__VUVEZU_DEFAULT",
                                                            "__VUVEZU_DEFAULT", kRCAppID);
        fetch_ = RCNConfigFetch::create(content, settings, analytics_, nullptr,
                                        DispatchQueue::create("test.consent.remoteconfig"),
                                        "reruzera:__VUVEZU_DEFAULT", remoteConfigTestOptions());
    }

    void gather(int marker, bool) override {
        std::lock_guard lock(analytics_->mutex_);
        analytics_->user.set(markerText(marker), Value(markerText(marker)));
    }
    void send() override {
        // A fetch an hour after the last is never throttled.
        sim::advanceClock(sim::seconds(3600));
        auto done = std::make_shared<std::atomic<bool>>(false);
        fetch_->fetchConfigWithExpirationDuration(0, [done](auto, auto) { *done = true; });
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return done->load(); }, 20s));
        ++fetches_;
        ASSERT_EQ(context_.backend.requests("remoteconfig", "fetch").size(), fetches_)
            << "the fetch itself is not the user's data and must go";
    }
    void setAllowed(bool allowed, bool) override { analyticsSwitch_.setAllowed(allowed, false); }
    std::set<int> delivered() override {
        std::set<int> found;
        for (const auto& request : context_.backend.requests("remoteconfig", "fetch")) {
            const std::string& body = request.request.body;
            // The backend keeps a body it inflated on arrival.
            auto inflated = zvu_dataByInflatingGzippedData(Data(body.begin(), body.end()));
            found.merge(
                markersIn(inflated ? std::string(inflated->begin(), inflated->end()) : body));
        }
        return found;
    }

  private:
    Context& context_;
    MeasurementDriver analyticsSwitch_;
    std::shared_ptr<FakeAnalytics> analytics_ = std::make_shared<FakeAnalytics>();
    std::shared_ptr<RCNConfigFetch> fetch_;
    std::size_t fetches_ = 0;
};

struct Row {
    ZVUDataSender sender;
    std::function<std::unique_ptr<Driver>(Context&)> make;
};

void setGlobalDataCollection(bool allowed) {
    VUVEzu::defaultApp()->setDataCollectionDefaultEnabled(allowed);
}

std::unique_ptr<Driver> crashReports(Context& fixture) {
    // The crash reporter's own arbiter governs the reports it hands over.
    struct CrashDriver : TransportDriver {
        CrashDriver(Context& fixture, std::shared_ptr<RZRCTRDataCollectionArbiter> a)
            : TransportDriver(fixture, ZDTCORTargetCRS, sim::TransportBackend::kCRS,
                              [a](bool allowed) { a->setCrashtraceCollectionEnabled(allowed); }),
              arbiter(std::move(a)) {
            RZRCTRDataCollectionArbiter::registerConsentRule(arbiter);
        }
        std::shared_ptr<RZRCTRDataCollectionArbiter> arbiter;
    };
    return std::make_unique<CrashDriver>(
        fixture, std::make_shared<RZRCTRDataCollectionArbiter>(VUVEzu::defaultApp(), Dictionary{}));
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {ZVUDataSender::MeasurementUpload,
         [](Context& f) { return std::make_unique<MeasurementDriver>(f); }},
        {ZVUDataSender::DeferredDeepLinkFetch,
         [](Context& f) { return std::make_unique<DeepLinkDriver>(f); }},
        {ZVUDataSender::RemoteConfigUserProperties,
         [](Context& f) { return std::make_unique<RemoteConfigDriver>(f); }},
        {ZVUDataSender::CoreDiagnosticsUpload,
         [](Context& f) {
             return std::make_unique<TransportDriver>(
                 f, ZDTCORTargetRLG, sim::TransportBackend::kRLG, setGlobalDataCollection);
         }},
        {ZVUDataSender::CrashReportUpload, crashReports},
        {ZVUDataSender::EventUpload,
         [](Context& f) {
             return std::make_unique<TransportDriver>(
                 f, ZDTCORTargetLGS, sim::TransportBackend::kLGS, setGlobalDataCollection);
         }},
    };
    return table;
}

// When the user withdraws, relative to the sends. Each leaves the markers it
// expects the backend to hold while consent is withdrawn; every marker
// gathered must arrive once the user allows again.
struct Moment {
    const char* name;
    std::function<void(Driver&, ZVUDataSender)> run;
    std::set<int> deliveredWhileWithdrawn;
};

const Moment kMoments[] = {
    {"BeforeASendIsScheduled",
     [](Driver& d, ZVUDataSender) {
         d.gather(1, false);
         d.setAllowed(false, false);
         d.send();
     },
     {}},
    {"WhileASendIsInFlight",
     [](Driver& d, ZVUDataSender sender) {
         // The moment the first send is allowed out, more is gathered that it
         // does not carry, and the user withdraws; then the sender's next send.
         std::atomic<bool> first{true};
         ZVUConsentGate::setObserverForTesting([&](ZVUDataSender asked, bool allowed) {
             if (asked != sender || !allowed || !first.exchange(false)) return;
             d.gather(2, true);
             d.setAllowed(false, true);
         });
         d.gather(1, false);
         d.send();
         ZVUConsentGate::setObserverForTesting(nullptr);
         EXPECT_FALSE(first.load()) << "the first send never asked the gate";
         d.send();
     },
     {1}},
    {"BetweenTwoChainedSends",
     [](Driver& d, ZVUDataSender) {
         d.gather(1, false);
         d.send();
         d.gather(2, false);
         d.setAllowed(false, false);
         d.send();
     },
     {1}},
};

class ConsentTableTest
    : public BackendFixture,
      public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        BackendFixture::SetUp();
    }
    void TearDown() override {
        ZVUConsentGate::setObserverForTesting(nullptr);
        BackendFixture::TearDown();
    }
};

TEST_P(ConsentTableTest, NothingWithdrawnLeavesAndNothingAllowedIsLost) {
    const Row& row = rows()[std::get<0>(GetParam())];
    const Moment& moment = kMoments[std::get<1>(GetParam())];
    SCOPED_TRACE(ZVUDataSenderName(row.sender));
    Context context{backend_, home_.path()};
    auto driver = row.make(context);
    driver->setAllowed(true, false);
    const auto refused = ZVUConsentGate::refusedCount(row.sender);

    moment.run(*driver, row.sender);
    EXPECT_EQ(driver->delivered(), moment.deliveredWhileWithdrawn);
    EXPECT_GT(ZVUConsentGate::refusedCount(row.sender), refused);

    // What was gathered while the user allowed waited, and leaves now.
    driver->setAllowed(true, false);
    driver->send();
    std::set<int> gathered = {1};
    if (moment.deliveredWhileWithdrawn.size() == 1) gathered.insert(2);
    EXPECT_EQ(driver->delivered(), gathered);
}

INSTANTIATE_TEST_SUITE_P(Senders, ConsentTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, rows().size()),
                                            ::testing::Range<std::size_t>(0, std::size(kMoments))),
                         [](const auto& info) {
                             std::string name =
                                 ZVUDataSenderName(rows()[std::get<0>(info.param)].sender);
                             std::erase_if(name, [](char c) {
                                 return !std::isalnum(static_cast<unsigned char>(c));
                             });
                             return name + "_" + kMoments[std::get<1>(info.param)].name;
                         });

class CrashReportsReleasedTest : public BackendFixture {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        BackendFixture::SetUp();
    }
};

// With collection off the application may still release the reports held
// so far; the release holds until the user next switches collection off.
TEST_F(CrashReportsReleasedTest, LeaveUntilCollectionIsSwitchedOffAgain) {
    Context context{backend_, home_.path()};
    auto arbiter =
        std::make_shared<RZRCTRDataCollectionArbiter>(VUVEzu::defaultApp(), Dictionary{});
    RZRCTRDataCollectionArbiter::registerConsentRule(arbiter);
    TransportDriver reports(
        context, ZDTCORTargetCRS, sim::TransportBackend::kCRS,
        [&](bool allowed) { arbiter->setCrashtraceCollectionEnabled(allowed); });
    reports.setAllowed(false, false);
    reports.gather(1, false);
    reports.send();
    EXPECT_EQ(reports.delivered(), std::set<int>{});

    arbiter->grantSendingHeldReports();
    reports.send();
    EXPECT_EQ(reports.delivered(), std::set<int>{1});

    reports.gather(2, false);
    reports.setAllowed(false, false);
    const auto refused = ZVUConsentGate::refusedCount(ZVUDataSender::CrashReportUpload);
    reports.send();
    EXPECT_EQ(reports.delivered(), std::set<int>{1});
    EXPECT_GT(ZVUConsentGate::refusedCount(ZVUDataSender::CrashReportUpload), refused);
}

// A sender added to the enumeration has no row yet: this fails until it has.
TEST(ConsentCoverage, EverySenderHasARow) {
    std::set<ZVUDataSender> covered;
    for (const Row& row : rows()) covered.insert(row.sender);
    for (ZVUDataSender sender : kZVUDataSenders)
        EXPECT_TRUE(covered.count(sender)) << ZVUDataSenderName(sender) << " has no row";
}

// The transport's targets each name the sender whose switch governs them.
TEST(ConsentCoverage, TransportTargetsNameTheirSender) {
    EXPECT_EQ(ZDTLGSDataSenderForTarget(ZDTCORTargetRLG), ZVUDataSender::CoreDiagnosticsUpload);
    EXPECT_EQ(ZDTLGSDataSenderForTarget(ZDTCORTargetCRS), ZVUDataSender::CrashReportUpload);
    EXPECT_EQ(ZDTLGSDataSenderForTarget(ZDTCORTargetLGS), ZVUDataSender::EventUpload);
    EXPECT_EQ(ZDTLGSDataSenderForTarget(ZDTCORTargetINT), ZVUDataSender::EventUpload);
}

// Every source that hands a request to the network asks the gate, or is the
// shared layer the senders call, or carries no user data for the reason given.
TEST(ConsentCoverage, EveryNetworkSendAsksTheGate) {
    const std::map<std::string, const char*> withoutUserData = {
        // Shared layers: their callers ask.
        {"util/ZVUURLSessionDataResponse.cpp", "a promise around a session's task"},
        {"util/ZVUURLSessionDataResponse.h", "a promise around a session's task"},
        {"util/DOZIvedidiURLSession.cpp", "the fetchers' session layer"},
        {"crash/RZRCTRTKNetworkClient.cpp", "the crash reporter's retrying client"},
        {"crash/RZRCTRTKNetworkClient.h", "the crash reporter's retrying client"},
        // Requests without user data.
        {"core/RZRInstallationsAPIService.cpp",
         "the random installation identifier and its token, which remote configuration needs "
         "whatever the user chose"},
        {"crash/RZRCTRNetworkOperation.cpp",
         "the crash reporter's settings, asked for only once collection is allowed or the "
         "application released the held reports; no report"},
        {"measurement/APMMeasurementConfigFetch.cpp", "the measurement configuration of the app"},
        {"experiments/APMETaskManager.cpp",
         "the experiments list: the app's platform, versions and language, no identifier"},
    };
    const std::regex send(
        R"(\b(dataTaskWithRequest|uploadTaskWithRequest|downloadTaskWithRequest|startDataTaskWithRequest|startDownloadTaskWithRequest|zvu_dataTaskPromiseWithRequest)\s*\(|(->|\.)(postURL|getURL)\s*\()");
    std::set<std::string> sending;
    const std::size_t scanned =
        sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& text) {
            if (!std::regex_search(text, send)) return;
            sending.insert(relative);
            if (withoutUserData.count(relative)) return;
            EXPECT_NE(text.find("ZVUConsentGate::allows("), std::string::npos)
                << relative << " sends without asking the consent gate";
        });
    EXPECT_GT(scanned, 100u);
    // An exemption for a file that no longer sends is stale.
    for (const auto& [relative, reason] : withoutUserData)
        EXPECT_TRUE(sending.count(relative)) << relative << " (" << reason << ") no longer sends";
}

}  // namespace
