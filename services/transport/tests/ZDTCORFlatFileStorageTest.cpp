/*
 * Runs the file-backed event storage on a real folder with a virtual clock and checks its promises
 * by looking at file and folder names. An event is a file in its target's folder; forming a batch
 * moves the chosen files into a batch folder, and removing the batch either deletes them or moves
 * them back. The storage works asynchronously, so the fixture's helpers drain it before they
 * return results. Other tests damage the counter, make moves fail or plant odd entries to show
 * what survives. The last ones use the process-wide shared storage.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/testing/TemporaryHome.h"
#include "services/transport/ZDTCORFlatFileNames.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORLifecycle.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORUploadCoordinator.h"

namespace fs = std::filesystem;

namespace {

struct Payload : ZDTCOREventDataObject {
    Data transportBytes() const override { return Data(16, 7); }
};

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    // Uses the error-code forms, so a folder that does not exist yet gives an empty set instead of
    // an exception.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

class ZDTCORFlatFileStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        storage = std::make_shared<ZDTCORFlatFileStorage>(root());
        storage->setForceUploadHandler([this](ZDTCORTarget t) { forced.push_back(t); });
    }
    void TearDown() override {
        sim::failNextTransportMoves(0, 0, root());
        sim::useRealClock();
    }
    std::string root() const { return home.path().string() + "/root"; }
    fs::path events(ZDTCORTarget target) const {
        return fs::path(root()) / "ZDTCORFlatFileStorage/zdt_event_data" / std::to_string(target);
    }
    fs::path batches() const { return fs::path(root()) / "ZDTCORFlatFileStorage/zdt_batch_data"; }
    fs::path counter() const {
        return fs::path(root()) /
               "ZDTCORFlatFileStorage/zdt_library_data/ZDTCORFlatFileStorageBatchIDCounter";
    }
    // Blocks until the work queued so far has run. Completions write to local variables by
    // reference, so a test has to drain before it reads them or lets them go out of scope.
    void drain() { storage->appWillTerminate(*ZDTCORApplication::sharedApplication()); }

    std::shared_ptr<ZDTCOREvent> makeEvent(ZDTCORTarget target, ZDTCOREventQoS tier = 3,
                                           const std::string& mapping = "137") {
        auto event = ZDTCOREvent::initWithMappingID(mapping, target);
        event->setDataObject(std::make_shared<Payload>());
        event->setQosTier(tier);
        return event;
    }
    bool store(const std::shared_ptr<ZDTCOREvent>& event, std::optional<NSError>* error = nullptr) {
        bool written = false;
        storage->storeEvent(event, [&](bool ok, std::optional<NSError> e) {
            written = ok;
            if (error) *error = e;
        });
        drain();
        return written;
    }
    struct Batch {
        std::optional<std::int64_t> id;
        std::vector<std::shared_ptr<ZDTCOREvent>> events;
    };
    // expiresIn counts seconds from the virtual wall time. A missing event list becomes an empty
    // one, so a caller that needs to know whether a batch was formed looks at id.
    Batch batch(const ZDTCORStorageEventSelector& selector, double expiresIn = 600) {
        Batch result;
        storage->batchWithEventSelector(
            selector, Date::fromUnix(sim::wallClockSeconds() + expiresIn),
            [&](std::optional<std::int64_t> id,
                std::optional<std::vector<std::shared_ptr<ZDTCOREvent>>> events) {
                result.id = id;
                if (events) result.events = *events;
            });
        drain();
        return result;
    }
    static ZDTCORStorageEventSelector target(ZDTCORTarget t) {
        ZDTCORStorageEventSelector selector;
        selector.selectedTarget = t;
        return selector;
    }

    // Declared first and so destroyed last: the storage's folder lies under this path.
    sim::TemporaryHome home;
    std::shared_ptr<ZDTCORFlatFileStorage> storage;
    std::vector<ZDTCORTarget> forced;
};

TEST_F(ZDTCORFlatFileStorageTest, StoresOneFilePerEventAndForcesImmediateUploads) {
    auto immediate = makeEvent(1002, ZDTCOREventQoSImmediate, "1206");
    immediate->setExpirationDate(Date::fromUnix(999.9));
    EXPECT_TRUE(store(immediate));
    // The name is event ID, tier, expiry and mapping ID, joined by hyphens. The fraction is
    // dropped: 999.9 becomes 999.
    EXPECT_EQ(namesIn(events(1002)), std::set<std::string>{immediate->eventID() + "-4-999-1206"});
    EXPECT_EQ(forced, std::vector<ZDTCORTarget>{1002});

    auto spaced = makeEvent(999, 3, "a b-c");
    EXPECT_TRUE(store(spaced));
    EXPECT_EQ(forced.size(), 1u);
    const std::string name = *namesIn(events(999)).begin();
    // The space is escaped but the hyphen is kept, so a parser cannot simply split at each hyphen:
    // whatever follows the third one belongs to the mapping ID.
    EXPECT_NE(name.find("-a%20b-c"), std::string::npos) << name;
    auto parsed = ZDTCORFlatFileStorage::eventComponentsFromFilename(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ZDTCORFlatFileStorage::percentDecode(parsed->mappingID), "a b-c");

    auto selector = target(999);
    selector.selectedMappingIDs = {"a b-c"};
    auto b = batch(selector);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0]->eventID(), spaced->eventID());

    // Invalid input is refused on the caller's thread.
    auto empty = ZDTCOREvent::initWithMappingID(std::string("1"), 1001);
    std::optional<NSError> error;
    bool called = false;
    storage->storeEvent(empty, [&](bool ok, std::optional<NSError> e) {
        called = !ok;
        error = e;
    });
    // No drain comes before this check: the completion has to have run inside storeEvent.
    EXPECT_TRUE(called);
    EXPECT_EQ(error->domain, "NSInternalInconsistencyException");
}

TEST_F(ZDTCORFlatFileStorageTest, SizeLimitCountsTheArchive) {
    auto first = makeEvent(1001);
    auto second = makeEvent(1001);
    const auto length = ZDTCORArchiveObject(first, "")->size();
    ASSERT_EQ(length, ZDTCORArchiveObject(second, "")->size());
    fs::create_directories(root());
    std::ofstream(fs::path(root()) / "padding").close();
    // Leaves room for exactly one archive. The first store brings the total to the limit itself,
    // which is still allowed; the second would go one archive over it.
    fs::resize_file(fs::path(root()) / "padding", ZDTCORFlatFileStorage::kSizeLimitBytes - length);

    EXPECT_TRUE(store(first));
    std::optional<NSError> error;
    EXPECT_FALSE(store(second, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "ZDTCORFlatFileStorage");
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->userInfo["NSLocalizedFailureReason"].asString(),
              std::optional<std::string>("Storage size limit has been reached."));
    EXPECT_EQ(namesIn(events(1001)).size(), 1u);
}

TEST_F(ZDTCORFlatFileStorageTest, TheFirstBatchIsZero) {
    store(makeEvent(1001));
    EXPECT_EQ(batch(target(1001)).id, 0);
}

TEST_F(ZDTCORFlatFileStorageTest, BatchNumbering) {
    EXPECT_FALSE(batch(target(1001)).id);  // no events: the ID is used up all the same
    // The counter is a 32-bit number, lowest byte first, and holds the next ID to hand out.
    EXPECT_EQ(*sim::FileSystem::readFile(counter(), {64}), (Data{1, 0, 0, 0}));
    store(makeEvent(1001));
    EXPECT_EQ(batch(target(1001)).id, 1);

    struct Case {
        Data counter;
        std::int64_t expected;
    };
    // An unusable counter goes past the batches on disk, never to -1 (a name
    // batch operations ignore), and a short file is never read past its end.
    const Case cases[] = {
        {Data{5, 0, 0, 0}, 5},
        {Data{0xFF, 0xFF, 0xFF, 0xFF}, 6},
        {Data{9, 0}, 7},
        {Data{0xFF, 0xFF, 0xFF, 0x7F}, 2147483647},
    };
    // Batches are not removed here, so the highest ID on disk grows. Counter 5 is used as it is.
    // Four 0xFF bytes read as -1, so the ID is 5 + 1 = 6. Two bytes are too short, so it is 6 + 1
    // = 7. The last case is the largest signed 32-bit value and is still used.
    for (const auto& c : cases) {
        ASSERT_TRUE(sim::FileSystem::writeFileAtomically(counter(), c.counter));
        store(makeEvent(1001));
        auto b = batch(target(1001));
        EXPECT_EQ(b.id, c.expected);
        EXPECT_EQ(b.events.size(), 1u);
    }
    // After 2147483647 the next ID goes round to 0 instead of turning negative.
    EXPECT_EQ(*sim::FileSystem::readFile(counter(), {64}), (Data{0, 0, 0, 0}));
}

// A stale counter never hands out the ID of a batch on disk, so removing one
// target's delivered batch cannot take another target's unsent one.
TEST_F(ZDTCORFlatFileStorageTest, AStaleCounterNeverRepeatsABatchOnDisk) {
    store(makeEvent(1002));
    const auto crash = batch(target(1002));
    ASSERT_EQ(crash.id, 0);
    // Puts back the count from before the first batch, as if the update had been lost.
    ASSERT_TRUE(sim::FileSystem::writeFileAtomically(counter(), Data{0, 0, 0, 0}));
    store(makeEvent(1001));
    const auto diagnostics = batch(target(1001));
    // 0 is taken by the other target's batch. IDs are shared between targets, and removal names a
    // batch by ID alone, so a second 0 would put both batches at risk.
    EXPECT_EQ(diagnostics.id, 1);
    storage->removeBatchWithID(*diagnostics.id, true, nullptr);
    drain();
    EXPECT_EQ(namesIn(batches()).size(), 1u);
    std::optional<std::set<std::int64_t>> ids;
    storage->batchIDsForTarget(1002, [&](auto found) { ids = found; });
    drain();
    EXPECT_EQ(ids, std::set<std::int64_t>{0});
}

// A folder where the counter belongs is cleared; batching goes on.
TEST_F(ZDTCORFlatFileStorageTest, AnUnwritableCounterPathRecovers) {
    // The inner folder makes the path a non-empty directory, which a file cannot simply be renamed
    // over.
    fs::create_directories(counter() / "inside");
    store(makeEvent(1001));
    EXPECT_EQ(batch(target(1001)).id, 0);
    EXPECT_EQ(*sim::FileSystem::readFile(counter(), {64}), (Data{1, 0, 0, 0}));
    store(makeEvent(1001));
    EXPECT_EQ(batch(target(1001)).id, 1);
}

// Only what fails to decode is deleted. What cannot be read stays, and a
// FIFO or a folder with an event's name never holds the queue.
TEST_F(ZDTCORFlatFileStorageTest, UnreadableEntriesStayAndNeverBlock) {
    store(makeEvent(1001));
    const std::string real = *namesIn(events(1001)).begin();
    // All three names have the form of a valid event name, so the name alone does not rule them
    // out and the storage has to deal with what they are.
    const std::string fifo = "fifo-3-9999999999-137";
    const std::string folder = "folder-3-9999999999-137";
    const std::string broken = "broken-3-9999999999-137";
    // Opening a FIFO for reading normally waits for a writer, and there is none here.
    ASSERT_EQ(::mkfifo((events(1001) / fifo).c_str(), 0600), 0) << std::strerror(errno);
    fs::create_directory(events(1001) / folder);
    std::ofstream(events(1001) / broken) << "not an archive";
    const auto b = batch(target(1001));
    ASSERT_TRUE(b.id);
    ASSERT_EQ(b.events.size(), 1u);
    // The real event has moved to the batch and the undecodable file is gone; the other two could
    // not be read as files and stay.
    EXPECT_EQ(namesIn(events(1001)), (std::set<std::string>{fifo, folder}));
    EXPECT_TRUE(fs::is_fifo(events(1001) / fifo));
    EXPECT_EQ(namesIn(batches() / *namesIn(batches()).begin()), std::set<std::string>{real});
}

TEST_F(ZDTCORFlatFileStorageTest, BatchesMoveFilesAndComeBack) {
    auto a = makeEvent(1001, 3);
    auto b = makeEvent(1001, 5);
    store(a);
    store(b);
    fs::create_directories(events(1001));
    std::ofstream(events(1001) / ".hidden").close();
    // A leftover with a temporary suffix on an otherwise valid name must not be batched, just like
    // the hidden file.
    std::ofstream(events(1001) / (a->eventID() + "-3-9999999999-137.tmp.1")).close();
    const auto before = namesIn(events(1001));

    auto wifi = target(1001);
    wifi.selectedQosTiers = {5};
    auto first = batch(wifi);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0]->eventID(), b->eventID());
    auto all = batch(target(1001));
    ASSERT_EQ(all.events.size(), 1u);
    EXPECT_EQ(all.events[0]->eventID(), a->eventID());

    std::set<std::int64_t> ids;
    // 99 marks a missing answer, which would otherwise look like an empty set.
    storage->batchIDsForTarget(
        1001, [&](auto found) { ids = found.value_or(std::set<std::int64_t>{99}); });
    drain();
    EXPECT_EQ(ids, (std::set<std::int64_t>{*first.id, *all.id}));

    // false sends the events back to their target's folder, true deletes them with the batch. So b
    // returns and a is gone, which with the two leftovers makes three names.
    storage->removeBatchWithID(*first.id, false, nullptr);
    storage->removeBatchWithID(*all.id, true, nullptr);
    drain();
    auto after = namesIn(events(1001));
    EXPECT_EQ(after.size(), 3u);
    EXPECT_TRUE(after.count(".hidden"));
    EXPECT_TRUE(after.count(b->eventID() + "-5-" + ZDTCORExpiryField(b->expiry()) + "-137"));
    EXPECT_EQ(before.size(), 4u);
    EXPECT_EQ(namesIn(batches()).size(), 0u);
    auto again = batch(target(1001));
    ASSERT_EQ(again.events.size(), 1u);
    EXPECT_EQ(again.events[0]->eventID(), b->eventID());
}

TEST_F(ZDTCORFlatFileStorageTest, BatchIDListings) {
    // Starts with a value, so finding none afterwards shows that the completion ran. With no batch
    // folder at all the answer is none.
    std::optional<std::set<std::int64_t>> ids{{1}};
    storage->batchIDsForTarget(1001, [&](auto found) { ids = found; });
    drain();
    EXPECT_FALSE(ids);
    fs::create_directories(batches() / "1002-4-99999999999");
    // The extra fourth part makes this no batch name, and the folder above belongs to another
    // target. The batch folder now exists, so the answer is an empty set rather than none.
    fs::create_directories(batches() / "1001-5-99999999999-x");
    storage->batchIDsForTarget(1001, [&](auto found) { ids = found; });
    drain();
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
}

TEST_F(ZDTCORFlatFileStorageTest, FailedMovesLoseNothingAndSendNothingTwice) {
    auto a = makeEvent(1001);
    auto b = makeEvent(1001);
    store(a);
    store(b);
    // One of the next two moves fails. That event must stay out of the batch and remain in its
    // folder, so the second batch can pick it up and neither is sent twice.
    sim::failNextTransportMoves(1, EIO, root());
    auto first = batch(target(1001));
    ASSERT_EQ(first.events.size(), 1u);
    auto second = batch(target(1001));
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_NE(first.events[0]->eventID(), second.events[0]->eventID());
    EXPECT_TRUE(namesIn(events(1001)).empty());

    // Moving back fails: the batch stays until a later attempt succeeds.
    sim::failNextTransportMoves(1, EIO, root());
    storage->removeBatchWithID(*first.id, false, nullptr);
    drain();
    EXPECT_EQ(namesIn(batches()).size(), 2u);
    // The failure is used up, so the same call now succeeds: one batch is left and the first
    // batch's event is back in the folder.
    storage->removeBatchWithID(*first.id, false, nullptr);
    drain();
    EXPECT_EQ(namesIn(batches()).size(), 1u);
    EXPECT_EQ(namesIn(events(1001)).size(), 1u);
}

TEST_F(ZDTCORFlatFileStorageTest, AFailedMoveIsLeftForTheStorageItIsAimedAt) {
    const auto aimed = storage;
    sim::failNextTransportMoves(1, EIO, root());
    struct Case {
        const char* what;
        std::string root;
    };
    // The second and third roots would match a plain prefix test against the aimed root; the
    // pending failure must pass by all three.
    const std::vector<Case> elsewhere = {
        {"another folder", (home.path() / "other").string()},
        {"a folder whose name only begins alike", root() + "2"},
        {"a folder inside the aimed one", root() + "/inner"},
    };
    for (const auto& c : elsewhere) {
        storage = std::make_shared<ZDTCORFlatFileStorage>(c.root);
        ASSERT_TRUE(store(makeEvent(1001))) << c.what;
        EXPECT_EQ(batch(target(1001)).events.size(), 1u) << c.what;
    }
    storage = aimed;
    ASSERT_TRUE(store(makeEvent(1001)));
    ASSERT_TRUE(store(makeEvent(1001)));
    EXPECT_EQ(batch(target(1001)).events.size(), 1u) << "one of the two moves failed";
    EXPECT_EQ(batch(target(1001)).events.size(), 1u) << "one failure, taken once";

    EXPECT_THROW(sim::failNextTransportMoves(1, EIO, ""), std::invalid_argument);
    ASSERT_TRUE(store(makeEvent(1001)));
    EXPECT_EQ(batch(target(1001)).events.size(), 1u);
}

TEST_F(ZDTCORFlatFileStorageTest, ExpirySweep) {
    auto keep = makeEvent(1001);
    auto old = makeEvent(1001);
    old->setExpirationDate(Date::fromUnix(1000));
    store(keep);
    store(old);
    auto formed = batch(target(1001));
    // Forming a batch does not filter by expiry: the event that expired at 1000 is taken too.
    ASSERT_EQ(formed.events.size(), 2u);
    // Rename the batch so that it expired long ago.
    const auto dir = *namesIn(batches()).begin();
    fs::rename(batches() / dir, batches() / ("1001-" + std::to_string(*formed.id) + "-600"));
    storage->checkForExpirations();
    drain();
    EXPECT_TRUE(namesIn(batches()).empty());
    // The sweep gives the unexpired event of the expired batch back to its target's folder, while
    // the expired one is gone, so one file remains.
    EXPECT_EQ(namesIn(events(1001)).size(), 1u);
    EXPECT_EQ(namesIn(events(1001)).begin()->substr(0, 32), keep->eventID());
}

TEST(ZDTCORFlatFileNamesTest, ExpiriesAreNamedWithTheirUptimeAndOldNamesStillRead) {
    struct Case {
        const char* expiry;  // the name's third part
        bool parses;
        std::optional<std::int64_t> uptimeSeconds;
        std::int64_t boot;
    };
    const Case cases[] = {
        {"1000", true, std::nullopt, 0},  // as older versions named them
        {"1000_500_abc", true, 500, 0xabc},
        {"1000_0_fffffffffffff", true, 0, 0xfffffffffffff},
        {"1000_500", false, std::nullopt, 0},
        {"1000_500_abc_1", false, std::nullopt, 0},
        {"1000__abc", false, std::nullopt, 0},
        {"1000_500_", false, std::nullopt, 0},
        {"1000_500_xyz", false, std::nullopt, 0},
        {"1000_500_0", false, std::nullopt, 0},
        {"1000_500_12345678901234", false, std::nullopt, 0},
        {"_500_abc", false, std::nullopt, 0},
    };
    // The part is wall seconds alone, or wall seconds, uptime seconds and a hexadecimal boot value
    // joined by underscores. Thus 1000_500_abc means wall 1000, uptime 500 s and boot 0xabc. Two
    // or four parts, an empty one, a boot value of 0, one that is not hexadecimal or one of 14
    // digits make the whole name unusable; 13 digits still read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiry);
        const std::string name =
            std::string("0123456789ABCDEF0123456789ABCDEF-3-") + c.expiry + "-137";
        auto event = ZDTCORParseEventFileName(name);
        auto batch = ZDTCORParseBatchDirName(std::string("1001-4-") + c.expiry);
        ASSERT_EQ(event.has_value(), c.parses);
        ASSERT_EQ(batch.has_value(), c.parses);
        if (!c.parses) continue;
        for (const ZVUStoredStamp& expiry : {event->expiry, batch->expiry}) {
            EXPECT_EQ(expiry.wall, 1000);
            EXPECT_EQ(expiry.uptimeMicroseconds,
                      c.uptimeSeconds ? std::optional<std::int64_t>(*c.uptimeSeconds * 1000000)
                                      : std::nullopt);
            EXPECT_EQ(expiry.boot, c.boot);
            EXPECT_EQ(ZDTCORExpiryField(expiry), c.expiry);
        }
        EXPECT_EQ(event->expiration, 1000);
        EXPECT_EQ(event->mappingID, "137");
    }
    // Named and read back: the same stamp, to the second.
    sim::useVirtualClock();
    const ZVUStoredStamp expiry = ZVUStoredStamp::of(ZVUTime::wallNow() + 600);
    ASSERT_TRUE(expiry.uptimeMicroseconds);
    auto back = ZDTCORParseBatchDirName("1001-4-" + ZDTCORExpiryField(expiry));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->expiry.boot, expiry.boot);
    // Dividing and multiplying drops the part below a second, which the name does not hold:
    // 1500000 comes back as 1000000.
    EXPECT_EQ(back->expiry.uptimeMicroseconds, *expiry.uptimeMicroseconds / 1000000 * 1000000);
    sim::useRealClock();
}

TEST_F(ZDTCORFlatFileStorageTest, SharedInstanceSweepsAtStartUp) {
    // The shared storage is made, and sweeps, once per process.
    static bool ranInThisProcess = false;
    // exchange sets the flag and returns its old value, so the first run goes on and a repeat in
    // the same process skips.
    if (std::exchange(ranInThisProcess, true))
        GTEST_SKIP() << "the shared storage was made by an earlier run: run this test in a process "
                        "of its own";
    const std::string state = ZDTCORStateDirectory().path();
    const fs::path dir = fs::path(state) / "ZDTCORFlatFileStorage/zdt_event_data/1001";
    fs::create_directories(dir);
    // These files must exist before sharedInstance() is called, as its sweep runs when the storage
    // is made. One expired at 1000, one lies far in the future and one is a temporary leftover;
    // only the middle one may remain.
    std::ofstream(dir / "0123456789ABCDEF0123456789ABCDEF-3-1000-137").close();
    std::ofstream(dir / "0123456789ABCDEF0123456789ABCDEE-3-99999999999-137").close();
    std::ofstream(dir / "0123456789ABCDEF0123456789ABCDED-3-99999999999-137.tmp.5").close();
    auto shared = ZDTCORFlatFileStorage::sharedInstance();
    shared->appWillTerminate(*ZDTCORApplication::sharedApplication());
    EXPECT_EQ(namesIn(dir),
              std::set<std::string>{"0123456789ABCDEF0123456789ABCDEE-3-99999999999-137"});
    EXPECT_EQ(ZDTCORStorageForTarget(999), shared);
    EXPECT_EQ(ZDTCORPromiseStorageForTarget(1003), shared);
}

TEST_F(ZDTCORFlatFileStorageTest, LibraryData) {
    std::optional<NSError> refused;
    storage->storeLibraryData(Data{}, "k", [&](std::optional<NSError> e) { refused = e; });
    // Checked without a drain, so the refusal has to come before storeLibraryData returns.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain, "NSInternalInconsistencyException");

    storage->storeLibraryData(Data{1, 2}, "k", nullptr);
    std::optional<Data> fetched;
    // The last argument supplies a new value to store once the current one is fetched. This call
    // answers {1, 2} and leaves {3}, which the next one reads. One drain serves all three calls,
    // since they run in the order they were made.
    storage->libraryDataForKey(
        "k", [&](std::optional<Data> d, std::optional<NSError>) { fetched = d; },
        [] { return std::optional<Data>(Data{3}); });
    std::optional<Data> replaced;
    storage->libraryDataForKey(
        "k", [&](std::optional<Data> d, std::optional<NSError>) { replaced = d; }, nullptr);
    drain();
    EXPECT_EQ(fetched, (Data{1, 2}));
    EXPECT_EQ(replaced, (Data{3}));

    // Starts as an error, so an empty value afterwards proves that the completion ran and reported
    // success.
    std::optional<NSError> removed{NSError("x", 1)};
    storage->removeLibraryDataForKey("k", [&](std::optional<NSError> e) { removed = e; });
    std::optional<NSError> missing;
    storage->libraryDataForKey(
        "k", [&](std::optional<Data>, std::optional<NSError> e) { missing = e; }, nullptr);
    drain();
    EXPECT_FALSE(removed);
    EXPECT_TRUE(missing);
}

}  // namespace

namespace {

// The platform's quit notice reaches the shared storage through the relay,
// after the events sent before it were written.
TEST(ZDTCORLifecycleTest, TerminateDrainsTheTransport) {
    sim::setLogEcho(false);
    sim::TemporaryHome home;
    ZDTCORLoadTransport();
    auto storage = ZDTCORFlatFileStorage::sharedInstance();
    auto event = ZDTCOREvent::initWithMappingID(std::string("137"), 999);
    event->setDataObject(std::make_shared<Payload>());
    std::atomic<bool> written{false};
    ZDTCORTransformer::sharedInstance()->transformEvent(
        event, {}, [&](bool ok, std::optional<NSError>) { written = ok; });
    // Posting returns after the observers have run, so the checks below need no wait: the write
    // must be finished and no upload timer left by then.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        "NSApplicationWillTerminateNotification");
    EXPECT_TRUE(written.load());
    EXPECT_FALSE(ZDTCORUploadCoordinator::sharedInstance()->hasTimer());
}

}  // namespace
