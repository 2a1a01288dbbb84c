/*
 * Puts crash report directories on disk as an earlier run would have left them and checks what the
 * report manager keeps, sends and deletes. Reports lie in the active, processing or prepared
 * directory according to how far they got, and a scripted storage stands at the far end of the
 * transport to catch the events. Collecting comes first, since sending and counting work on what
 * it found. The manager and uploader share one queue, so tests drain it before they look at the
 * disk or the storage.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRExistingReportManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRReportUploader.h"
#include "services/crash/RZRCrashtraceReport.h"
#include "services/crash/tests/ReportPipelineSupport.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

class ExistingReportsTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        sim::useVirtualClock();
        ZVUSetLoggerLevel(ZVULoggerLevel::Info);
        // The registrar is a singleton that outlives the test, so each test registers its storage
        // under a new target: 8003 for the first, 8006 for the next.
        target_ = nextTarget_ += 3;
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage_, target_);
        // An empty sync returns once the work queued ahead of it is done, so the storage is
        // registered before a transport for the target is created.
        ZDTCORRegistrar::sharedInstance()->registrarQueue()->sync([] {});
        fileManager_ = std::make_shared<RZRCTRFileManager>();
        ASSERT_TRUE(fileManager_->createReportDirectories());
        uploader_ = std::make_shared<RZRCTRReportUploader>(
            queue_, fileManager_, ZDTCORTransport::initWithMappingID("1206", {}, target_),
            std::make_shared<RZRCTRInstallIdentifierModel>(
                RZRCTRInstallIdentifierModel::InstallationIDSource()),
            "1:100:ios:abc");
        // The setting is passed as a lambda that reads the member, so a test can change
        // metricKitEnabled_ after the manager has been built.
        manager_ = std::make_shared<RZRCTRExistingReportManager>(
            fileManager_, uploader_, queue_, [this] { return metricKitEnabled_; }, nullptr);
    }
    void TearDown() override {
        sim::resetZVULoggerForTesting();
        sim::useRealClock();
        CrashFixture::TearDown();
    }
    // Waits until every queued operation, and what it handed to the
    // transport, has finished.
    void drain() {
        // The order matters: work on this queue hands events to the transformer, which could not
        // wait for events it has not been given yet.
        queue_->sync([] {});
        ZDTCORTransformer::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
    }
    fs::path active(const std::string& name) const {
        return fs::path(fileManager_->activePath()) / name;
    }
    std::vector<std::string> names(const std::vector<std::string>& paths) const {
        // Keeps the order of the paths, so the manager's newest-first order can still be checked.
        std::vector<std::string> out;
        for (const auto& path : paths) out.push_back(fs::path(path).filename());
        return out;
    }
    std::vector<std::string> left(const std::string& directory) const {
        auto paths = fileManager_->contentsOfDirectory(directory);
        auto out = names(paths);
        // A directory listing has no fixed order, so it is sorted to compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Shared by the tests of this class, so the numbers keep rising for the life of the process.
    static inline ZDTCORTarget nextTarget_ = 8000;
    ZDTCORTarget target_ = 0;
    bool metricKitEnabled_ = false;
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("test.crash.work");
    std::shared_ptr<crashtest::ScriptedStorage> storage_ =
        std::make_shared<crashtest::ScriptedStorage>();
    std::shared_ptr<RZRCTRFileManager> fileManager_;
    std::shared_ptr<RZRCTRReportUploader> uploader_;
    std::shared_ptr<RZRCTRExistingReportManager> manager_;
};

TEST_F(ExistingReportsTest, NothingLeftBehindMeansNothingToSend) {
    manager_->collectExistingReports();
    EXPECT_EQ(manager_->unsentReportsCount(), 0u);
    EXPECT_FALSE(manager_->newestUnsentReport());
}

TEST_F(ExistingReportsTest, TheNewestFourWithEventsAreKept) {
    // kept is in the manager's order, newest first, while remaining is what is on disk, sorted by
    // name. A null message means that no deletion over the limit may be logged.
    struct Case {
        const char* name;
        int withEvents;
        int empty;
        int unreadable;
        std::vector<std::string> kept;
        std::vector<std::string> remaining;
        const char* message;
    };
    // With six reports, 6 - 4 = 2 are over the limit and the oldest, r1 and r2, go. With three
    // readable and three unreadable ones the excess is also 2, and both come from the unreadable
    // ones, which leaves one "x" directory.
    const Case cases[] = {
        {"six",
         6,
         0,
         0,
         {"r6", "r5", "r4", "r3"},
         {"r3", "r4", "r5", "r6"},
         "Deleting 2 unsent reports over the limit of 4"},
        {"exactly four", 4, 0, 0, {"r4", "r3", "r2", "r1"}, {"r1", "r2", "r3", "r4"}, nullptr},
        {"empty ones do not count", 3, 2, 0, {"r3", "r2", "r1"}, {"r1", "r2", "r3"}, nullptr},
        // Equally old, so which of them stays is the listing's choice.
        {"unreadable ones count and go first",
         3,
         0,
         3,
         {"r3", "r2", "r1", "x?"},
         {"r1", "r2", "r3", "x?"},
         "Deleting 2 unsent reports over the limit of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fileManager_->activePath());
        fs::create_directories(fileManager_->activePath());
        for (int i = 1; i <= c.withEvents; ++i) {
            const auto name = "r" + std::to_string(i);
            // A higher number means a later time, so r6 at 1700000006 is the newest of six.
            crashtest::writeReport(active(name), name, 1700000000 + i, {"errors_a.ctrrecord"});
        }
        for (int i = 1; i <= c.empty; ++i) {
            const auto name = "e" + std::to_string(i);
            // Stamped later than any "r" report and, at 3 + 2 = 5, enough to pass the limit if
            // they counted. They must still vanish without pushing out a report or causing the
            // message.
            crashtest::writeReport(active(name), name, 1800000000 + i, {});
        }
        for (int i = 1; i <= c.unreadable; ++i) {
            // Left by a run that died before writing its metadata.
            fs::create_directories(active("x" + std::to_string(i)));
            crashtest::writeFile(active("x" + std::to_string(i)) / "errors_a.ctrrecord", "{}\n");
        }
        sim::LogCapture capture;
        // A new manager per case, so nothing collected in the previous case carries over.
        manager_ = std::make_shared<RZRCTRExistingReportManager>(
            fileManager_, uploader_, queue_, [] { return false; }, nullptr);
        manager_->collectExistingReports();
        // Deletions run on the queue, so the directory is compared only after they have finished.
        drain();
        sim::flushZVULogger();
        // "x?" stands for any one of the unreadable directories.
        const auto anyUnreadable = [](std::vector<std::string> list) {
            // Works on its own copy of the list, and leaves the names of readable reports as they
            // are.
            for (auto& name : list) {
                if (name[0] == 'x') name = "x?";
            }
            return list;
        };
        EXPECT_EQ(anyUnreadable(names(manager_->existingUnemptyActiveReportPaths())), c.kept);
        EXPECT_EQ(manager_->unsentReportsCount(), c.kept.size());
        EXPECT_EQ(anyUnreadable(left(fileManager_->activePath())), c.remaining);
        EXPECT_EQ(capture.containsSubstring("Deleting "), c.message != nullptr);
        if (c.message) {
            EXPECT_TRUE(capture.containsSubstring(std::string(c.message) +
                                                  " to prevent disk space from filling up."));
        }
        auto newest = manager_->newestUnsentReport();
        ASSERT_TRUE(newest);
    }
}

TEST_F(ExistingReportsTest, ADiagnosticPayloadMarksTheNewestReport) {
    fs::create_directories(fileManager_->metricKitDiagnosticPath());
    crashtest::writeFile(fileManager_->metricKitDiagnosticPath() + "payload.json", "{}");
    // The disabled pass comes first, so "new" cannot still hold a marker from the enabled one.
    for (const bool enabled : {false, true}) {
        crashtest::writeReport(active("old"), "old", 1700000000, {"errors_a.ctrrecord"});
        // Later than "old" by 100 seconds and without event files, so the marker has to go to the
        // newest report even if it is otherwise empty.
        crashtest::writeReport(active("new"), "new", 1700000100, {});
        metricKitEnabled_ = enabled;
        manager_->getUnsentActiveReportsAndDeleteEmptyOrOld(fileManager_->activePathContents());
        // Looked up before the queue is drained, so the marker must be written during the call
        // itself.
        EXPECT_EQ(fs::exists(active("new") / "metric_kit_fatal.ctrrecord"), enabled);
        // Lets queued deletions finish before the next pass writes the same directories again; a
        // late one could remove the new files.
        queue_->sync([] {});
    }
}

TEST_F(ExistingReportsTest, EveryStateIsSentOnAndEndsRemoved) {
    crashtest::writeReport(active("a1"), "a1", 1700000000, {"errors_a.ctrrecord"});
    crashtest::writeReport(active("a2"), "a2", 1700000001, {"signal.ctrrecord"});
    // Interrupted after symbolication, and sent but not acknowledged.
    crashtest::writeReport(fs::path(fileManager_->processingPath()) / "p1", "p1", 1600000000,
                           {"signal.ctrrecord"});
    crashtest::writeReport(fs::path(fileManager_->preparedPath()) / "q1", "q1", 1600000000,
                           {"errors_b.ctrrecord"});
    // Interrupted before its metadata was written: it cannot be sent.
    fs::create_directories(fs::path(fileManager_->processingPath()) / "p2");
    crashtest::writeFile(fs::path(fileManager_->processingPath()) / "p2" / "signal.ctrrecord",
                         "{}");
    manager_->collectExistingReports();
    // Counts the active reports a1 and a2; those already in processing or prepared are not
    // included.
    EXPECT_EQ(manager_->unsentReportsCount(), 2u);
    manager_->sendUnsentReportsWithToken(RZRCTRDataCollectionToken::validToken(), false);
    drain();

    // One event each for a1, a2, p1 and q1. p2 has no metadata and adds none, yet its directory
    // must be gone as well.
    EXPECT_EQ(storage_->stored().size(), 4u);
    for (const auto& folder : {fileManager_->activePath(), fileManager_->processingPath(),
                               fileManager_->preparedPath()}) {
        EXPECT_TRUE(left(folder).empty()) << folder;
    }
    // The resumed report was not processed again.
    for (const auto& event : storage_->stored()) {
        const Data bytes = event->serializedDataObjectBytes().value_or(Data{});
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find("signal.ctrrecord.symbolicated"), std::string::npos);
    }
}

TEST_F(ExistingReportsTest, AnUrgentSendEndsInBoundedTimeWhenTheStoreNeverAnswers) {
    storage_->answer = crashtest::StoreAnswer::Never;
    // With a timeout of zero the urgent send gives up waiting at once, so the test does not hang
    // on a store that never answers.
    uploader_->setUrgentSubmissionTimeout(std::chrono::seconds(0));
    crashtest::writeReport(active("a1"), "a1", 1700000000, {"signal.ctrrecord"});
    manager_->collectExistingReports();
    manager_->sendUnsentReportsWithToken(RZRCTRDataCollectionToken::validToken(), true);
    drain();
    // The report has moved from active to prepared and stays there, because nothing confirmed that
    // it was stored.
    EXPECT_EQ(left(fileManager_->preparedPath()), std::vector<std::string>{"a1"});
}

TEST_F(ExistingReportsTest, DeletingRemovesEveryStateAndWithoutTokenNothingIsSent) {
    crashtest::writeReport(active("a1"), "a1", 1700000000, {"errors_a.ctrrecord"});
    crashtest::writeReport(fs::path(fileManager_->processingPath()) / "p1", "p1", 1, {});
    crashtest::writeReport(fs::path(fileManager_->preparedPath()) / "q1", "q1", 1, {});
    manager_->collectExistingReports();
    // The null token holds sending back even though the urgent flag is set, and the active report
    // stays where it was.
    manager_->sendUnsentReportsWithToken(nullptr, true);
    drain();
    EXPECT_TRUE(storage_->stored().empty());
    EXPECT_EQ(left(fileManager_->activePath()), std::vector<std::string>{"a1"});

    // Deleting covers p1 and q1 too, although they were never counted as unsent. It is drained
    // first because the removal is queued.
    manager_->deleteUnsentReports();
    drain();
    for (const auto& folder : {fileManager_->activePath(), fileManager_->processingPath(),
                               fileManager_->preparedPath()}) {
        EXPECT_TRUE(left(folder).empty()) << folder;
    }
}

}  // namespace
