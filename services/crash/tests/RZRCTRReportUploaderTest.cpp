/*
 * Takes one report directory, run1, through the uploader against a scripted store, and checks both
 * where the directory ends up and which events the store kept. A report passes from active through
 * processing to prepared and is removed once the store has it, so the folder it stands in tells
 * which step comes next. Tests place the directory at a chosen step, set the store's answer,
 * submit, and then compare state() with the stored events. A new uploader on the same folders
 * plays a later launch, which knows no more than the disk tells it.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRReportUploader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/backend/CrashReports.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRInternalReport.h"
#include "services/crash/tests/ReportPipelineSupport.h"
#include "services/transport/ZDTCORTargets.h"
#include "services/transport/ZDTCORTransformer.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;
using crashtest::StoreAnswer;

class ReportUploaderTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Virtual time stands still unless a test moves it, so a wait with a deadline ahead of it
        // has to be ended by the store's answer.
        sim::useVirtualClock();
        // The addition comes first, so the tests of one process get 7003, 7006 and so on. The
        // registrar is shared, and a target of its own keeps each test away from the storage of
        // the others. The step of 3 leaves target_ + 1 without a storage, which one test needs.
        target_ = nextTarget_ += 3;
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage_, target_);
        // Waits until the registrar's queue has taken the registration. An event sent earlier
        // could find no storage for the target.
        ZDTCORRegistrar::sharedInstance()->registrarQueue()->sync([] {});
        fileManager_ = std::make_shared<RZRCTRFileManager>();
        ASSERT_TRUE(fileManager_->createReportDirectories());
        installIDModel_ = std::make_shared<RZRCTRInstallIdentifierModel>(
            RZRCTRInstallIdentifierModel::InstallationIDSource());
        uploader_ = makeUploader(target_);
    }
    void TearDown() override {
        sim::useRealClock();
        CrashFixture::TearDown();
    }
    std::shared_ptr<RZRCTRReportUploader> makeUploader(
        ZDTCORTarget target, std::vector<std::shared_ptr<NSObject>> transformers = {}) {
        return std::make_shared<RZRCTRReportUploader>(
            DispatchQueue::create("test.crash.work"), fileManager_,
            ZDTCORTransport::initWithMappingID("1206", std::move(transformers), target),
            installIDModel_, "1:100:ios:abc",
            [this](double crashedOn) { crashEvents_.push_back(crashedOn); });
    }
    // 1700000000 is the time of the run, which the crash callback later hands back as
    // 1700000000.0.
    std::shared_ptr<RZRCTRInternalReport> activeReport(const std::vector<std::string>& files) {
        const auto path = crashtest::writeReport(fs::path(fileManager_->activePath()) / "run1",
                                                 "run1", 1700000000, files);
        return RZRCTRInternalReport::reportWithPath(path.string());
    }
    // Where the run's directory is now: "active", "processing", "prepared"
    // or "" when removed.
    std::string state() const {
        for (const auto* state : {"active", "processing", "prepared"}) {
            if (fs::exists(fs::path(fileManager_->structurePath()) / state / "run1")) return state;
        }
        return "";
    }
    // Only builds the path. The directory need not exist, and the path also serves to find the
    // run's sent mark.
    std::string preparedRun() const {
        return (fs::path(fileManager_->preparedPath()) / "run1").string();
    }
    // A later launch: every entry of the prepared folder handed to the
    // uploader, as the start-up does.
    void sendPrepared(const std::shared_ptr<RZRCTRReportUploader>& uploader) {
        for (const auto& path : fileManager_->preparedPathContents())
            uploader->uploadPackagedReportAtPath(path, RZRCTRDataCollectionToken::validToken(),
                                                 true);
    }
    // Checks on the way that each event is sent as immediate and under the mapping ID given to the
    // transport. An event that does not decode records a failure and is left out, so the size of
    // the result counts readable reports.
    std::vector<sim::ReceivedCrashReport> received() const {
        std::vector<sim::ReceivedCrashReport> reports;
        for (const auto& event : storage_->stored()) {
            EXPECT_EQ(event->qosTier(), ZDTCOREventQoSImmediate);
            EXPECT_EQ(event->mappingID(), "1206");
            const Data bytes = event->serializedDataObjectBytes().value_or(Data{});
            auto report = sim::decodeCrashReport(std::string(bytes.begin(), bytes.end()));
            EXPECT_TRUE(report);
            if (report) reports.push_back(*report);
        }
        return reports;
    }

    // Shared by the fixture objects, since gtest makes a new one for every test.
    static inline ZDTCORTarget nextTarget_ = 7000;
    ZDTCORTarget target_ = 0;
    std::shared_ptr<crashtest::ScriptedStorage> storage_ =
        std::make_shared<crashtest::ScriptedStorage>();
    std::shared_ptr<RZRCTRFileManager> fileManager_;
    std::shared_ptr<RZRCTRInstallIdentifierModel> installIDModel_;
    std::shared_ptr<RZRCTRReportUploader> uploader_;
    // One entry for each report that the uploader announced as a crash.
    std::vector<double> crashEvents_;
};

TEST_F(ReportUploaderTest, ACrashIsSymbolicatedPackagedSentAndRemoved) {
    auto report = activeReport({"signal.ctrrecord", "errors_a.ctrrecord"});
    crashtest::writeFile(report->binaryImagePath(),
                         "{\"load\":{\"uuid\":\"00\",\"base\":1,\"size\":1}}\n");
    uploader_->prepareAndSubmitReport(report, RZRCTRDataCollectionToken::validToken(), true, true);

    // An empty state means that the directory is in none of the three folders.
    EXPECT_EQ(state(), "");
    const auto reports = received();
    ASSERT_EQ(reports.size(), 1u);
    const auto& sent = reports[0];
    EXPECT_EQ(sent.zeveraAppID, "1:100:ios:abc");
    EXPECT_EQ(sent.installationID, installIDModel_->installID());
    EXPECT_EQ(sent.sdkVersion, "4.2.0");
    EXPECT_EQ(sent.platform, 5);
    EXPECT_EQ(sent.buildVersion, "107");
    EXPECT_EQ(sent.displayVersion, "2.4.1");
    std::vector<std::string> names;
    for (const auto& [name, contents] : sent.files) names.push_back(name);
    // signal.ctrrecord.symbolicated was not written by the test: processing made it, and it
    // travels beside the raw signal record instead of replacing it.
    EXPECT_EQ(names, (std::vector<std::string>{"binary_images.ctrrecord", "errors_a.ctrrecord",
                                               "metadata.ctrrecord", "signal.ctrrecord",
                                               "signal.ctrrecord.symbolicated"}));
    // The signal record makes this a crash, announced once. A report with nothing but an errors
    // record announces none, as the next test checks.
    EXPECT_EQ(crashEvents_, std::vector<double>{1700000000.0});
}

TEST_F(ReportUploaderTest, EachStepThatFailsLeavesTheDirectoryToResume) {
    struct Case {
        const char* name;
        StoreAnswer answer;
        bool validToken;
        bool urgent;
        const char* finalState;
        // Counts events that reached the scripted store, including one it refused.
        std::size_t stored;
        // Null when the case has no failure to look for in the log.
        const char* message;
    };
    // Without a token the report stops before its first move and stays in active. The three
    // failing answers come after packaging, so the directory waits in prepared although the event
    // reached the store. The last case shows that a submission that is not urgent also removes the
    // directory once the event is written.
    const Case cases[] = {
        {"no token", StoreAnswer::Written, false, true, "active", 0,
         "Data collection disabled and report will not be submitted"},
        {"refused store", StoreAnswer::Refused, true, true, "prepared", 1,
         "Failed to send crash report due to failure writing ZeveraDataTransport event"},
        {"store error", StoreAnswer::WrittenWithError, true, true, "prepared", 1,
         "Failed to send crash report due to ZeveraDataTransport error: "},
        {"no answer", StoreAnswer::Never, true, true, "prepared", 1,
         "Timed out waiting for the crash report to be stored"},
        {"written, not urgent", StoreAnswer::Written, true, false, "", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_->answer = c.answer;
        // No answer: the wait ends at once instead of after virtual time
        // that nothing moves. Every other answer must end it by itself.
        uploader_->setUrgentSubmissionTimeout(c.answer == StoreAnswer::Never
                                                  ? std::chrono::seconds(0)
                                                  : RZRCTRReportUploader::kUrgentSubmissionTimeout);
        {
            // The store is also used from the transport's queue, so its events are cleared under
            // its mutex.
            std::lock_guard lock(storage_->mutex);
            storage_->events.clear();
        }
        // The previous case may have left run1 in any of the three folders, and a leftover would
        // falsify state() or block a move.
        for (const auto* state : {"active", "processing", "prepared"}) {
            fs::remove_all(fs::path(fileManager_->structurePath()) / state / "run1");
        }
        // A mark from an earlier case would make the uploader take this run for one already sent
        // and just remove it.
        fs::remove(uploader_->sentMarkPath(preparedRun()));
        auto report = activeReport({"errors_a.ctrrecord"});
        sim::LogCapture capture;
        uploader_->prepareAndSubmitReport(
            report, c.validToken ? RZRCTRDataCollectionToken::validToken() : nullptr, c.urgent,
            true);
        // A non-urgent submission finishes on the transport's queue.
        ZDTCORTransformer::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
        // Log lines may still be on their way, so they are flushed before the capture is searched.
        sim::flushZVULogger();
        EXPECT_EQ(state(), c.finalState);
        EXPECT_EQ(storage_->stored().size(), c.stored);
        if (c.message) {
            EXPECT_TRUE(capture.containsSubstring(c.message)) << c.message;
        }
        // The report holds an errors record and no signal, so no case may announce a crash,
        // whatever the store answered.
        EXPECT_TRUE(crashEvents_.empty());
    }
}

TEST_F(ReportUploaderTest, AMissingStorageEndsAnUrgentWaitAtOnce) {
    // Nothing serves this target: the transport refuses the event at once,
    // so the wait ends long before its (virtual) deadline.
    auto uploader = makeUploader(target_ + 1);
    // Nothing moves the virtual clock, so this hour does not pass by itself and the refusal has to
    // end the wait.
    uploader->setUrgentSubmissionTimeout(std::chrono::hours(1));
    auto report = activeReport({"errors_b.ctrrecord"});
    sim::LogCapture capture;
    uploader->prepareAndSubmitReport(report, RZRCTRDataCollectionToken::validToken(), true, true);
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring(
        "Failed to send crash report due to failure writing ZeveraDataTransport event"));
    // Tells the two endings apart: both leave the report in prepared, but a timeout logs this
    // line.
    EXPECT_FALSE(capture.containsSubstring("Timed out waiting for the crash report to be stored"));
    // A refusal is not the end of the report, which stays where a later launch looks for it.
    EXPECT_EQ(state(), "prepared");
}

TEST_F(ReportUploaderTest, AResumedReportSkipsProcessingAndAFailedMoveSendsNothing) {
    // Interrupted after processing: it moves on as it is.
    const auto path = crashtest::writeReport(fs::path(fileManager_->processingPath()) / "run1",
                                             "run1", 1700000000, {"signal.ctrrecord"});
    crashtest::writeFile(path / "binary_images.ctrrecord", "{\"load\":{\"base\":1,\"size\":1}}\n");
    // The last argument, false here, says that the report needs no processing. That is why no
    // symbolicated file turns up below, although the report has a signal record and an image list.
    uploader_->prepareAndSubmitReport(RZRCTRInternalReport::reportWithPath(path.string()),
                                      RZRCTRDataCollectionToken::validToken(), true, false);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_FALSE(received()[0].file("signal.ctrrecord.symbolicated"));
    EXPECT_EQ(state(), "");

    // No processing folder: the report stays in active.
    auto report = activeReport({"signal.ctrrecord"});
    // Without its target folder the first move fails, and the uploader must stop there instead of
    // packaging from active.
    fs::remove_all(fileManager_->processingPath());
    sim::LogCapture capture;
    uploader_->prepareAndSubmitReport(report, RZRCTRDataCollectionToken::validToken(), true, true);
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring("Unable to move report for processing"));
    EXPECT_EQ(state(), "active");
    // Still the one event from the first half of the test, so the failed move sent nothing.
    EXPECT_EQ(received().size(), 1u);
}

// A report the store has kept is never sent again, though its folder
// cannot be removed (here nested deeper than removal goes, which fails even
// for root): later launches only try to remove it, until that works.
TEST_F(ReportUploaderTest, AStoredReportIsNeverSentAgainThoughItCannotBeRemoved) {
    auto report = activeReport({"signal.ctrrecord"});
    const fs::path nest = fs::path(preparedRun()) / "nest";
    // Runs once the store has kept the event and before the uploader removes the directory, the
    // moment at which a failed removal could lead to a second send. The 40 levels are made then,
    // because the directory reaches prepared during the submission itself.
    storage_->afterKeeping = [&] {
        fs::path deep = nest;
        for (int i = 0; i < 40; ++i) deep /= "d";
        fs::create_directories(deep);
    };
    sim::LogCapture capture;
    uploader_->prepareAndSubmitReport(report, RZRCTRDataCollectionToken::validToken(), true, true);
    sim::flushZVULogger();
    // The event was stored and the removal failed, so the directory is still in prepared and looks
    // like a report waiting to be sent.
    EXPECT_TRUE(capture.containsSubstring("Unable to remove packaged submission"));
    EXPECT_EQ(state(), "prepared");
    EXPECT_EQ(received().size(), 1u);

    // The hook refers to the local nest and would build the levels again, so it is cleared before
    // the later launches.
    storage_->afterKeeping = nullptr;
    // Each launch has a new uploader, so the sent mark on disk is what can tell it that this
    // report is done.
    for (int launch = 0; launch < 3; ++launch) sendPrepared(makeUploader(target_));
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(state(), "prepared");

    // Takes away what blocked the removal. The next launch then clears the directory without
    // sending it, so the count stays at 1.
    fs::remove_all(nest);
    sendPrepared(makeUploader(target_));
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(state(), "");
    EXPECT_TRUE(fileManager_->preparedPathContents().empty());
    // The mark goes once the directory is gone. If it stayed, marks would pile up, and a new
    // report under the same path would pass for one already sent.
    EXPECT_FALSE(fs::exists(uploader_->sentMarkPath(preparedRun())));
}

// A launch killed at each moment of a send, as the disk and the store are
// left then: nothing of it happens afterwards (the store's answer never
// comes). Across it and the next launch the store keeps the report at most
// once, and nothing is left behind.
TEST_F(ReportUploaderTest, AKillAtAnyMomentOfASendNeverSendsAReportTwice) {
    // The moments stand in the order in which a send passes them.
    enum class KillAt { WhileMarking, AsTheStoreTakesIt, OnceTheStoreKeptIt, OnceRemoved };
    struct Case {
        const char* name;
        KillAt killAt;
        std::size_t keptByTheKilled;
        // Added to keptByTheKilled this may never exceed 1, which is the promise under test.
        std::size_t keptByTheNext;
    };
    // The mark is written before the event is handed over, and that decides each row. Killed
    // before the mark exists, the run has sent nothing and the next launch sends it: 0, then 1.
    // Killed after it, the next launch cannot know whether the store has the event and does not
    // send: 0 and 0 if it was lost, 1 and 0 if it was kept. A report may thus be lost, but not
    // doubled.
    const Case cases[] = {
        {"while marking it", KillAt::WhileMarking, 0, 1},
        {"as the store takes it", KillAt::AsTheStoreTakesIt, 0, 0},
        {"once the store kept it", KillAt::OnceTheStoreKeptIt, 1, 0},
        {"once removed", KillAt::OnceRemoved, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(storage_->mutex);
            storage_->events.clear();
        }
        // Written straight into prepared, as a report that has been packaged and waits to be sent.
        crashtest::writeReport(preparedRun(), "run1", 1700000000, {"signal.ctrrecord"});
        // Turns the moment of the kill into an answer: Lost drops the event, Never keeps it but
        // does not report back, and Written completes the send. While marking, the answer does not
        // matter, because the failed write of the mark ends the send before the store is asked.
        storage_->answer = c.killAt == KillAt::AsTheStoreTakesIt    ? StoreAnswer::Lost
                           : c.killAt == KillAt::OnceTheStoreKeptIt ? StoreAnswer::Never
                                                                    : StoreAnswer::Written;
        // The mark is made, then the process is gone: no mark is left.
        if (c.killAt == KillAt::WhileMarking)
            sim::FileSystem::failNextWrite(
                EIO, fs::path(uploader_->sentMarkPath(preparedRun())).parent_path());
        auto killed = makeUploader(target_);
        // With Lost and Never no answer comes and virtual time stands still, so a longer wait
        // would not end.
        killed->setUrgentSubmissionTimeout(std::chrono::seconds(0));
        killed->uploadPackagedReportAtPath(preparedRun(), RZRCTRDataCollectionToken::validToken(),
                                           true);
        // The store takes the event on the transport's queue.
        ZDTCORTransformer::sharedInstance()->appWillTerminate(
            *ZDTCORApplication::sharedApplication());
        EXPECT_EQ(storage_->stored().size(), c.keptByTheKilled);

        // The store works normally from here on, so whatever the next launch does not send is its
        // own decision.
        storage_->answer = StoreAnswer::Written;
        sendPrepared(makeUploader(target_));
        // For the four rows the totals are 1, 0, 1 and 1.
        EXPECT_EQ(storage_->stored().size(), c.keptByTheKilled + c.keptByTheNext);
        // Holds for the lost event too: a marked directory is removed even though the store never
        // kept its report.
        EXPECT_TRUE(fileManager_->preparedPathContents().empty());
        EXPECT_FALSE(fs::exists(uploader_->sentMarkPath(preparedRun())));
    }
}

}  // namespace
