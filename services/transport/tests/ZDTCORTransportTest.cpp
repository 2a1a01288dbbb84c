/*
 * Follows events from a transport through its transformers into the storage registered for their
 * target, and checks the registrar's tables and notices. The fixture gives each test a fresh
 * target with a recording storage in the shared registrar, and a virtual clock that makes time
 * stamps exact. The tests that send events call drain() before they read the stored events or the
 * completion results.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/transport/tests/RecordingStorage.h"

namespace {

struct Payload : ZDTCOREventDataObject {
    Data transportBytes() const override { return Data{1, 2, 3}; }
};

// A null result drops the event: nothing is stored, the transformers after this one are skipped
// and the completion gets false.
struct Discard : NSObject, ZDTCOREventTransformer {
    std::shared_ptr<ZDTCOREvent> transformZDTEvent(std::shared_ptr<ZDTCOREvent>) override {
        ++calls;
        return nullptr;
    }
    int calls = 0;
};

// Changes the event it is given and returns that same object, so the new tier shows up in what is
// stored.
struct Retier : NSObject, ZDTCOREventTransformer {
    std::shared_ptr<ZDTCOREvent> transformZDTEvent(std::shared_ptr<ZDTCOREvent> event) override {
        ++calls;
        event->setQosTier(ZDTCOREventQoSWifiOnly);
        return event;
    }
    int calls = 0;
};

// Collects completion results in the order they arrive. The lock is there because a completion may
// run on another thread than the test's.
struct Results {
    std::mutex mutex;
    std::vector<bool> written;
    // The returned function captures this object by address, so the object must outlive every send
    // that uses it; the tests drain before it goes out of scope.
    ZDTCORStoreCompletion completion() {
        return [this](bool ok, std::optional<NSError>) {
            std::lock_guard lock(mutex);
            written.push_back(ok);
        };
    }
};

// Each test has targets of its own in the shared registrar.
class ZDTCORTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        // The first test gets 5010, the next 5020. The gap of ten leaves neighbours such as target
        // + 1 without a storage, which the refused send below depends on.
        target = nextTarget += 10;
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage, target);
    }
    void TearDown() override { sim::useRealClock(); }
    // The termination notice serves as a flush: the tests rely on earlier sends being stored and
    // answered by the time it returns.
    void drain() {
        ZDTCORTransformer::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
    }

    // Static, because the registrar outlives each fixture and TearDown does not remove the
    // storage; a reused number would meet an old registration.
    static inline ZDTCORTarget nextTarget = 5000;
    ZDTCORTarget target = 0;
    std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
};

TEST_F(ZDTCORTransportTest, CreationValidatesItsArguments) {
    // Capturing starts before the calls: an empty mapping ID, a missing one and target 0 each give
    // null and one log line, three in all.
    sim::LogCapture capture;
    EXPECT_FALSE(ZDTCORTransport::initWithMappingID(std::string(), {}, 1001));
    EXPECT_FALSE(ZDTCORTransport::initWithMappingID(std::nullopt, {}, 1001));
    EXPECT_FALSE(ZDTCORTransport::initWithMappingID(std::string("137"), {}, 0));
    EXPECT_EQ(capture.lines().size(), 3u);
    auto transport = ZDTCORTransport::initWithMappingID(std::string("137"), {}, 1);
    ASSERT_TRUE(transport);
    auto event = transport->eventForTransport();
    EXPECT_EQ(event->mappingID(), "137");
    EXPECT_EQ(event->target(), 1);
}

TEST_F(ZDTCORTransportTest, SendingStampsACopyAndKeepsOrder) {
    sim::LogCapture capture;
    auto transport = ZDTCORTransport::initWithMappingID(std::string("137"), {}, target);
    Results results;
    auto first = transport->eventForTransport();
    first->setDataObject(std::make_shared<Payload>());
    // A recognisable old snapshot. The stored copy must carry the time of sending instead, while
    // the caller's event keeps the 1.
    first->setClockSnapshot(std::make_shared<ZDTCORClock>(1, 2, 3, 4));
    transport->sendTelemetryEvent(first, results.completion());
    EXPECT_EQ(first->qosTier(), ZDTCOREventQoSTelemetry);

    auto second = transport->eventForTransport();
    second->setDataObject(std::make_shared<Payload>());
    // A telemetry event sent through sendDataEvent is still stored; the only consequence checked
    // is the log hint.
    second->setQosTier(ZDTCOREventQoSTelemetry);
    // The clock moves between the two sends, so the stamps differ by 5000 ms only if each is taken
    // during its own send call. A stamp taken later, when queued work runs, could show the
    // advanced time for both.
    sim::advanceClock(std::chrono::seconds(5));
    transport->sendDataEvent(second, results.completion());
    // A null event is logged and its completion is not called, which is why two results are
    // expected after three sends.
    transport->sendDataEvent(nullptr, results.completion());
    drain();

    auto stored = storage->stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]->eventID(), first->eventID());
    EXPECT_EQ(stored[1]->eventID(), second->eventID());
    EXPECT_NE(stored[0].get(), first.get());
    EXPECT_EQ(stored[0]->qosTier(), ZDTCOREventQoSTelemetry);
    EXPECT_EQ(stored[0]->clockSnapshot()->timeMillis(),
              static_cast<std::int64_t>(sim::kVirtualWallEpochUnixSeconds) * 1000);
    EXPECT_EQ(stored[1]->clockSnapshot()->timeMillis(),
              stored[0]->clockSnapshot()->timeMillis() + 5000);
    EXPECT_EQ(first->clockSnapshot()->timeMillis(), 1);
    EXPECT_EQ(results.written, (std::vector<bool>{true, true}));
    EXPECT_TRUE(capture.containsSubstring(": Use -sendTelemetryEvent, please."));
    EXPECT_TRUE(capture.containsSubstring(": You can't send a nil event"));
}

TEST_F(ZDTCORTransportTest, TransformersRunInOrderAndMayDiscard) {
    sim::LogCapture capture;
    auto retier = std::make_shared<Retier>();
    auto discard = std::make_shared<Discard>();
    auto after = std::make_shared<Retier>();
    Results results;

    auto keeps = ZDTCORTransport::initWithMappingID(std::string("137"), {retier}, target);
    auto event = keeps->eventForTransport();
    event->setDataObject(std::make_shared<Payload>());
    keeps->sendDataEvent(event, results.completion());

    // The discarding transformer comes first, so the call count of the second one shows whether
    // the chain stopped.
    auto drops = ZDTCORTransport::initWithMappingID(std::string("137"), {discard, after}, target);
    drops->sendDataEvent(event, results.completion());

    // A plain NSObject does not implement the transformer interface. The event is then refused and
    // logged, not passed on untransformed.
    auto broken = ZDTCORTransport::initWithMappingID(std::string("137"),
                                                     {std::make_shared<NSObject>()}, target);
    broken->sendDataEvent(event, results.completion());

    // No storage for the target: refused at once, so no caller waits.
    auto nowhere = ZDTCORTransport::initWithMappingID(std::string("137"), {}, target + 1);
    auto lost = nowhere->eventForTransport();
    lost->setDataObject(std::make_shared<Payload>());
    nowhere->sendDataEvent(lost, results.completion());
    drain();

    ASSERT_EQ(storage->stored().size(), 1u);
    EXPECT_EQ(storage->stored()[0]->qosTier(), ZDTCOREventQoSWifiOnly);
    EXPECT_EQ(discard->calls, 1);
    EXPECT_EQ(after->calls, 0);
    // Four sends give four answers, so no caller is left without one. The single true belongs to
    // the first send; the list cannot tell the three refusals apart.
    EXPECT_EQ(results.written, (std::vector<bool>{true, false, false, false}));
    EXPECT_TRUE(capture.containsSubstring(
        "[ZeveraDataTransport][I-ZDTCOR001000] Transformer doesn't implement transformZDTEvent: "));
}

// Only the termination notice is overridden, so a background notice leaves no trace in the list.
struct RecordingUploader : ZDTCORUploader {
    void uploadTarget(ZDTCORTarget, ZDTCORUploadConditions) override {}
    void appWillTerminate(ZDTCORApplicationProtocol&) override { notices.push_back("terminate"); }
    std::vector<std::string> notices;
};

TEST_F(ZDTCORTransportTest, RegistrarTablesAreSnapshots) {
    // A registrar of its own keeps targets 1001 and 1002 out of the shared one that the other
    // tests use.
    auto owner = std::make_shared<ZDTCORRegistrar>();
    ZDTCORRegistrar& registrar = *owner;
    auto firstStorage = std::make_shared<RecordingStorage>();
    auto secondStorage = std::make_shared<RecordingStorage>();
    auto uploader = std::make_shared<RecordingUploader>();
    registrar.registerStorage(firstStorage, 1001);
    registrar.registerUploader(uploader, 1001);
    const auto& before = registrar.targetToStorage();
    ASSERT_EQ(before.size(), 1u);
    // Registering a target again replaces its storage, while 1002 is a new key: the next table has
    // two entries, both holding secondStorage.
    registrar.registerStorage(secondStorage, 1001);
    registrar.registerStorage(secondStorage, 1002);
    registrar.targetToUploader();  // the queued registrations have run
    // What a caller holds does not change under it.
    EXPECT_EQ(before.size(), 1u);
    EXPECT_EQ(before.at(1001), firstStorage);
    const auto after = registrar.targetToStorage();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(after.at(1001), secondStorage);
    EXPECT_EQ(registrar.targetToUploader().at(1001), uploader);

    registrar.appWillTerminate(*ZDTCORApplication::sharedApplication());
    registrar.appWillBackground(*ZDTCORApplication::sharedApplication());
    EXPECT_EQ(uploader->notices, std::vector<std::string>{"terminate"});
    // Notices go out once per target, not once per object: secondStorage is registered for two
    // targets and hears each notice twice. The replaced firstStorage hears nothing.
    EXPECT_EQ(secondStorage->notices,
              (std::vector<std::string>{"terminate", "terminate", "background", "background"}));
    EXPECT_TRUE(firstStorage->notices.empty());

    // Both lookups use the same registered target; the promise variant still gives null for this
    // storage.
    EXPECT_EQ(ZDTCORStorageForTarget(target), storage);
    EXPECT_FALSE(ZDTCORPromiseStorageForTarget(target));
}

}  // namespace
