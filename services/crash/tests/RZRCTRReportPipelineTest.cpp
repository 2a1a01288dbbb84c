// A run that really crashes, and the next one sending what it left: the
// report goes through symbolication, the event transport's crash target and
// the simulated backend, which decodes it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/backend/Backend.h"
#include "platform/backend/TransportBackend.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRExistingReportManager.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRReportUploader.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/transport/ZDTCORRegistrar.h"
#include "services/transport/ZDTCORTargets.h"
#include "services/transport/ZDTCORTransport.h"
#include "services/transport/ZDTLGSUploader.h"

namespace pipelinetest {
// Lives in a named namespace so that its symbol reads exactly "pipelinetest::crashHere()", which a
// test looks for in the symbolicated stack. noinline gives it a frame of its own, volatile keeps
// the store from being dropped, and the empty asm stops the compiler from moving memory accesses
// across it.
__attribute__((noinline)) void crashHere() {
    *static_cast<volatile int*>(nullptr) = 1;
    asm volatile("" ::: "memory");
}
}  // namespace pipelinetest

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ReportPipelineTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Points the service host at the local backend before any uploader exists to send to it.
        sim::setServiceHostOverride(backend_.url());
        storage_ = std::make_shared<ZDTCORFlatFileStorage>((home_ / "transport").string());
        ZDTCORRegistrar::sharedInstance()->registerStorage(storage_, ZDTCORTargetCRS);
        // The empty block waits for the registration above to go through the registrar's queue, so
        // the transport finds the storage from the first event on.
        ZDTCORRegistrar::sharedInstance()->registrarQueue()->sync([] {});
        fileManager_ = std::make_shared<RZRCTRFileManager>();
        ASSERT_TRUE(fileManager_->createReportDirectories());
        // Shares queue_ with the report manager, so that a sync on that queue waits for the work
        // of both.
        uploader_ = std::make_shared<RZRCTRReportUploader>(
            queue_, fileManager_, ZDTCORTransport::initWithMappingID("1206", {}, ZDTCORTargetCRS),
            std::make_shared<RZRCTRInstallIdentifierModel>(
                RZRCTRInstallIdentifierModel::InstallationIDSource()),
            "1:100:mac:abc");
    }
    void TearDown() override {
        // crashEarlierRun installs the handlers in the test process itself, so they have to be
        // removed before the next test.
        crashtest::removeCaptureHandlers();
        // Checked for every test of the fixture: an upload that the backend could not decode is a
        // failure, even where the test expects no report.
        EXPECT_EQ(backend_.undecodableUploads(), 0u);
        sim::clearServiceHostOverride();
        sim::useRealClock();
        CrashFixture::TearDown();
    }

    // The earlier run: crash capture set up, then a null dereference. Its
    // report directory then sits in the active folder, as at a new start.
    void crashEarlierRun() {
        initializeCapture();
        // The child keeps the crash handlers and takes the report over.
        const int status = crashtest::crashInChild([] {
            // Through a pointer the optimizer cannot see through: a direct
            // call to a function that only faults may be left out.
            void (*volatile crash)() = &pipelinetest::crashHere;
            crash();
        });
        ASSERT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        // The fixed name run1 is the one that left() looks for in each folder.
        fs::rename(reportDir_, fs::path(fileManager_->activePath()) / "run1");
        // The next launch: its time is the test's to move.
        sim::useVirtualClock();
    }
    // Carries whatever was submitted to the backend, in the order the data travels: first the
    // report work on queue_ ends, then the storage settles its events, then an uploader sends
    // them. Without the first two steps the uploader could look before the event is there.
    void deliver() {
        queue_->sync([] {});
        storage_->appWillTerminate(*ZDTCORApplication::sharedApplication());
        auto uploader = std::make_shared<ZDTLGSUploader>();
        uploader->uploadTarget(ZDTCORTargetCRS,
                               ZDTCORUploadConditionWifiData | ZDTCORUploadConditionHighPriority);
        ASSERT_TRUE(uploader->waitForUploadFinishedWithTimeout(30));
    }
    std::vector<sim::ReceivedCrashReport> received() {
        auto* transport =
            dynamic_cast<sim::TransportBackend*>(backend_.service(sim::TransportBackend::kName));
        return transport->crashReports();
    }
    bool left(const std::string& folder) const { return fs::exists(fs::path(folder) / "run1"); }
    // Each call stands for one more launch. Collecting comes first, because the count, the sending
    // and the deleting work on the reports it found.
    std::shared_ptr<RZRCTRExistingReportManager> manager() {
        auto manager = std::make_shared<RZRCTRExistingReportManager>(
            fileManager_, uploader_, queue_, [] { return false; }, nullptr);
        manager->collectExistingReports();
        return manager;
    }

    // Declared first and so destroyed last, after the storage and the uploader that work against
    // it.
    sim::Backend backend_;
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("test.crash.work");
    std::shared_ptr<ZDTCORFlatFileStorage> storage_;
    std::shared_ptr<RZRCTRFileManager> fileManager_;
    std::shared_ptr<RZRCTRReportUploader> uploader_;
};

TEST_F(ReportPipelineTest, TheBackendReceivesOneSymbolicatedReport) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    crashEarlierRun();
    auto existing = manager();
    ASSERT_EQ(existing->unsentReportsCount(), 1u);
    existing->sendUnsentReportsWithToken(RZRCTRDataCollectionToken::validToken(), true);
    deliver();

    const auto reports = received();
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports[0];
    EXPECT_EQ(report.zeveraAppID, "1:100:mac:abc");
    EXPECT_EQ(report.displayVersion, "2.4.1");
    EXPECT_EQ(report.buildVersion, "107");
    // Record files hold one JSON value to a line, so each line is parsed by itself. A line torn by
    // the crash would fail here.
    for (const auto& [name, contents] : report.files) {
        std::istringstream lines(contents);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(json::accept(line)) << name << ": " << line;
        }
    }
    const auto symbolicated = report.file("signal.ctrrecord.symbolicated");
    ASSERT_TRUE(symbolicated);
    bool found = false;
    const json frames = json::parse(*symbolicated);
    // The outer array holds threads and each thread is an array of frames.
    for (const auto& thread : frames["threads"]) {
        for (const auto& frame : thread) {
            // The type is tested first because get<std::string>() throws on a symbol that is null.
            found |= frame["symbol"].is_string() &&
                     frame["symbol"].get<std::string>() == "pipelinetest::crashHere()";
        }
    }
    EXPECT_TRUE(found) << *symbolicated;
    // The directory moves between these folders on its way, so it must be gone from all three. One
    // left behind could be picked up by a later launch.
    for (const auto& folder : {fileManager_->activePath(), fileManager_->processingPath(),
                               fileManager_->preparedPath()}) {
        EXPECT_FALSE(left(folder)) << folder;
    }
}

// Both log buffers full (64,000 bytes each): the report is larger than 16-bit
// sizes allow and arrives whole.
TEST_F(ReportPipelineTest, AReportWithFullLogBuffersArrivesWhole) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    crashEarlierRun();
    // The logs are added to the directory of the crashed run before a manager collects it, as if
    // that run had written them.
    const auto run = fs::path(fileManager_->activePath()) / "run1";
    std::map<std::string, std::string> logs;
    for (const char* name : {"log_a.ctrrecord", "log_b.ctrrecord"}) {
        std::string contents;
        for (int line = 0; contents.size() < 64000; ++line) {
            contents += "{\"log\":{\"time\":" + std::to_string(line) + ",\"value\":\"" +
                        std::string(40, static_cast<char>('a' + line % 26)) + "\"}}\n";
        }
        contents.resize(64000);
        // Each file alone, at 64,000 bytes, still fits a 16-bit size. The two together, at
        // 128,000, do not.
        crashtest::writeFile(run / name, contents);
        logs[name] = contents;
    }
    manager()->sendUnsentReportsWithToken(RZRCTRDataCollectionToken::validToken(), true);
    deliver();
    const auto reports = received();
    ASSERT_EQ(reports.size(), 1u);
    for (const auto& [name, contents] : logs) {
        const auto arrived = reports[0].file(name);
        ASSERT_TRUE(arrived) << name;
        EXPECT_EQ(arrived->size(), contents.size()) << name;
        EXPECT_TRUE(*arrived == contents) << name;
    }
    EXPECT_FALSE(left(fileManager_->activePath()));
}

TEST_F(ReportPipelineTest, WithoutPermissionTheReportWaitsUntilSentOrDeleted) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    crashEarlierRun();
    // A null token means no permission. deliver() still runs, so that an event stored by mistake
    // would reach the backend and be seen.
    manager()->sendUnsentReportsWithToken(nullptr, true);
    deliver();
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(left(fileManager_->activePath()));

    // A later launch still finds it, and deleting removes it.
    auto later = manager();
    EXPECT_EQ(later->unsentReportsCount(), 1u);
    later->deleteUnsentReports();
    // Waits for the deletion on the work queue before the folder is checked.
    queue_->sync([] {});
    EXPECT_FALSE(left(fileManager_->activePath()));
}

}  // namespace
