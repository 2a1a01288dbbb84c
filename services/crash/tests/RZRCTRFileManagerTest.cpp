/*
 * Checks where crash reports and settings live on disk, and how the per-install identifier is
 * made, stored and rotated. The file tests run a real manager under the fixture's home folder and
 * look at the resulting tree with std::filesystem. The identifier tests give the model a fake
 * source whose answer they control, then compare installID with what user defaults hold. To show
 * that a value has reached the disk, they read it through a newly made RZRCTRUserDefaults instead
 * of the shared one. The timeout test swaps in a virtual clock, which the fixture's teardown
 * undoes.
 */
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRFileManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRExecutionIdentifierModel.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

class FileManagerTest : public crashtest::CrashFixture {
  protected:
    fs::path root() const {
        return home_ / "Library" / "Caches" / "com.crashtrace.data" / "com.vantorel.Lumbrel";
    }
};

TEST_F(FileManagerTest, TheTreeLiesUnderTheCachesFolderAndIsMadeOnlyWhenAsked) {
    // The slash in the bundle identifier must come out as an underscore. Kept as it is, it would
    // split the app's folder into two levels, "com.vantorel" and "Lumbrel".
    writeInfo(Dictionary{{"CFBundleIdentifier", Value("com.vantorel/Lumbrel")}});
    RZRCTRFileManager manager;
    const auto base = home_ / "Library" / "Caches" / "com.crashtrace.data" / "com.vantorel_Lumbrel";
    // The paths are compared as strings, so a trailing slash counts. The MetricKit path is
    // expected to end in one, which is why it is put together by hand here.
    const std::pair<std::string, fs::path> paths[] = {
        {manager.rootPath(), base},
        {manager.crashedMarkerPath(), base / "previously-crashed"},
        {manager.settingsFilePath(), base / "v5" / "settings" / "settings.json"},
        {manager.settingsCacheKeyPath(), base / "v5" / "settings" / "cache-key.json"},
        {manager.activePath(), base / "v5" / "reports" / "active"},
        {manager.pendingPath(), base / "v5" / "reports" / "pending"},
        {manager.processingPath(), base / "v5" / "reports" / "processing"},
        {manager.preparedPath(), base / "v5" / "reports" / "prepared"},
        {manager.metricKitDiagnosticPath(),
         (home_ / "Library" / "Caches").string() + "/MetricKit/Diagnostics/"},
    };
    for (const auto& [actual, expected] : paths) EXPECT_EQ(actual, expected.string());
    // Asking for nine paths has created nothing. This has to be checked before
    // createReportDirectories runs.
    EXPECT_FALSE(fs::exists(base));

    ASSERT_TRUE(manager.createReportDirectories());
    for (const auto& path :
         {manager.activePath(), manager.processingPath(), manager.preparedPath()}) {
        EXPECT_TRUE(fs::is_directory(path)) << path;
        // The mask drops the setuid, setgid and sticky bits, so the comparison is about the nine
        // ordinary permission bits.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
    }
    // The pending folder has a path but is not among those createReportDirectories makes.
    EXPECT_FALSE(fs::exists(manager.pendingPath()));
    auto run = manager.setupNewPathForExecutionIdentifier("abc");
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, (base / "v5" / "reports" / "active" / "abc").string());
    EXPECT_TRUE(fs::is_directory(*run));
}

TEST_F(FileManagerTest, ListingsSkipHiddenNamesAndMissingFolders) {
    RZRCTRFileManager manager;
    // A folder that does not exist yet lists as empty and is not an error.
    EXPECT_TRUE(manager.activePathContents().empty());
    ASSERT_TRUE(manager.createReportDirectories());
    // Two visible names and two dot names. "one" has no extension, so the callback must get an
    // empty string for it.
    for (const auto* name : {"one", ".hidden", "two.ctrrecord", ".DS_Store"}) {
        crashtest::writeFile(fs::path(manager.activePath()) / name, "x");
    }
    std::vector<std::pair<std::string, std::string>> seen;
    manager.enumerateFilesInDirectory(manager.activePath(),
                                      [&](const std::string& path, const std::string& extension) {
                                          seen.emplace_back(fs::path(path).filename(), extension);
                                      });
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"one", ""}, {"two.ctrrecord", "ctrrecord"}}));
    EXPECT_EQ(manager.activePathContents().size(), 2u);
    EXPECT_EQ(manager.fileSizeAtPath(manager.activePath() + "/one"), 1u);

    // The call answers true although ".hidden" stays behind, and the listing afterwards is empty
    // because it skips that name too.
    EXPECT_TRUE(manager.removeContentsOfDirectoryAtPath(manager.activePath()));
    // Hidden entries are not the pipeline's: they stay.
    EXPECT_TRUE(fs::exists(fs::path(manager.activePath()) / ".hidden"));
    EXPECT_TRUE(manager.activePathContents().empty());
}

TEST_F(FileManagerTest, FailedOperationsAnswerFalseAndSayWhy) {
    RZRCTRFileManager manager;
    ASSERT_TRUE(manager.createReportDirectories());
    const auto missing = manager.activePath() + "/missing";
    // The capture starts after the folders are made, so it covers the failures below and not the
    // setup.
    sim::LogCapture capture;
    EXPECT_FALSE(manager.removeItemAtPath(missing));
    EXPECT_FALSE(manager.moveItemAtPath(missing, manager.processingPath()));
    // An empty source is refused with a message of its own, "inputs invalid", unlike a source that
    // is missing on disk.
    EXPECT_FALSE(manager.moveItemAtPath("", manager.processingPath()));
    EXPECT_FALSE(manager.fileSizeAtPath(missing));
    // A regular file stands where the parent folder would have to be, so "below" cannot be created
    // even if missing parents are made on the way.
    crashtest::writeFile(home_ / "blocker", "");
    EXPECT_FALSE(manager.createDirectoryAtPath((home_ / "blocker" / "below").string()));
    // Flushed before the capture is searched, since a message still waiting in the logger would
    // look like one that was never sent.
    sim::flushZVULogger();
    for (const auto* message :
         {"Failed to remove file ", "Failed to move file: ", "Failed to move file, inputs invalid",
          "Unable to read file size: ", "Unable to create directory "}) {
        EXPECT_TRUE(capture.containsSubstring(message)) << message;
    }

    // A move keeps the directory's name and its contents.
    const auto run = *manager.setupNewPathForExecutionIdentifier("run");
    crashtest::writeFile(fs::path(run) / "signal.ctrrecord", "{}");
    // The second argument is the folder to move into, not the new path: active/run becomes
    // processing/run.
    ASSERT_TRUE(manager.moveItemAtPath(run, manager.processingPath()));
    EXPECT_TRUE(fs::exists(fs::path(manager.processingPath()) / "run" / "signal.ctrrecord"));
    EXPECT_TRUE(manager.removeItemAtPath(manager.processingPath() + "/run"));
}

TEST_F(FileManagerTest, TheCrashedMarkerIsReadOncePerRun) {
    RZRCTRFileManager manager;
    fs::create_directories(manager.rootPath());
    crashtest::writeFile(manager.crashedMarkerPath(), "");
    // The manager is older than the marker file, so a true answer shows that the file is looked
    // for on this call and not during construction.
    EXPECT_TRUE(manager.didCrashOnPreviousExecution());
    fs::remove(manager.crashedMarkerPath());
    // The marker is gone, yet this manager keeps its first answer. A new manager looks again and
    // finds nothing, so the answer is held per object.
    EXPECT_TRUE(manager.didCrashOnPreviousExecution());
    EXPECT_FALSE(RZRCTRFileManager().didCrashOnPreviousExecution());

    EXPECT_FALSE(manager.metricKitDiagnosticFileExists());
    // An empty diagnostics folder counts the same as a missing one: there has to be a file in it.
    fs::create_directories(manager.metricKitDiagnosticPath());
    EXPECT_FALSE(manager.metricKitDiagnosticFileExists());
    crashtest::writeFile(manager.metricKitDiagnosticPath() + "payload", "x");
    EXPECT_TRUE(manager.metricKitDiagnosticFileExists());
    // The marker goes into a report of the store: the manager writes nowhere else.
    const auto report = manager.setupNewPathForExecutionIdentifier("report-1");
    ASSERT_TRUE(report);
    manager.createEmptyMetricKitFile(*report);
    // file_size throws when the file is missing, so this checks that the file exists as well as
    // that it is empty.
    EXPECT_EQ(fs::file_size(fs::path(*report) / "metric_kit_fatal.ctrrecord"), 0u);
}

TEST(ExecutionIdentifier, Is32LowercaseHexCharactersAndNewEachRun) {
    RZRCTRExecutionIdentifierModel first;
    RZRCTRExecutionIdentifierModel second;
    // regex_match has to match the whole text, so a longer identifier or one with capitals fails.
    EXPECT_TRUE(std::regex_match(first.executionID(), std::regex("[0-9a-f]{32}")));
    EXPECT_NE(first.executionID(), second.executionID());
}

// ---- the install identifier ---------------------------------------------

class InstallIdentifierTest : public crashtest::CrashFixture {
  protected:
    // The clock is put back here and not in the test body, so a test that stops early at a failed
    // ASSERT cannot leave the virtual clock to the next one.
    void TearDown() override {
        sim::useRealClock();
        CrashFixture::TearDown();
    }
    using Answer = std::pair<std::optional<std::string>, std::optional<NSError>>;
    // A source that answers at once with what the test put in `answer`.
    std::shared_ptr<RZRCTRInstallIdentifierModel> makeModel() {
        // The completion runs before the source returns, and answer_ is read at that moment, so a
        // test can change it between calls on the same model. The lambda holds the fixture by
        // plain pointer, so the model must not ask after the fixture is gone.
        return std::make_shared<RZRCTRInstallIdentifierModel>(
            [this](RZRCTRInstallIdentifierModel::IDCompletion completion) {
                ++asked_;
                completion(answer_.first, answer_.second);
            });
    }
    static std::string hash(const std::string& text) {
        return *RZRCTRGenerateSHA256HexString(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    std::shared_ptr<RZRCTRUserDefaults> defaults() const {
        return RZRCTRUserDefaults::standardUserDefaults();
    }
    Answer answer_;
    int asked_ = 0;
};

TEST_F(InstallIdentifierTest, TheIdentifierIsMadeOnceAndKept) {
    auto model = makeModel();
    // 32 hex digits and four hyphens make 36 characters. The pattern checks length and capitals,
    // not where the hyphens stand.
    EXPECT_TRUE(std::regex_match(model->installID(), std::regex("[0-9A-F-]{36}")));
    EXPECT_EQ(defaults()->stringForKey(kRZRCTRInstallUUIDKey), model->installID());
    // Written to disk: a new process finds it.
    EXPECT_EQ(RZRCTRUserDefaults().stringForKey(kRZRCTRInstallUUIDKey), model->installID());
    // A second model takes over the stored identifier instead of making its own.
    EXPECT_EQ(makeModel()->installID(), model->installID());
}

TEST_F(InstallIdentifierTest, AChangedInstallationRotatesTheIdentifier) {
    auto model = makeModel();
    const auto original = model->installID();
    defaults()->setString("legacy", kRZRCTRInstallADIDKey);
    struct Step {
        const char* name;
        Answer answer;
        bool rotated;
        // An empty optional means that no hash may be stored at all.
        std::optional<std::string> storedHash;
    };
    // The steps share one model and build on each other. An error or an empty answer leaves no
    // hash. The first "fid-1" is stored without a rotation, as there is nothing to compare it
    // with; the second matches. "fid-2" differs from the stored hash, so the identifier rotates
    // and the hash is replaced.
    const Step steps[] = {
        {"error", {std::nullopt, NSError("com.reruzera.installations", 1)}, false, std::nullopt},
        {"empty", {std::string(), std::nullopt}, false, std::nullopt},
        {"first sighting", {"fid-1", std::nullopt}, false, hash("fid-1")},
        {"same again", {"fid-1", std::nullopt}, false, hash("fid-1")},
        {"changed", {"fid-2", std::nullopt}, true, hash("fid-2")},
    };
    std::string previous = original;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        answer_ = step.answer;
        EXPECT_EQ(model->regenerateInstallIDIfNeeded(), step.rotated);
        EXPECT_EQ(defaults()->stringForKey(kRZRCTRInstallIIDHashKey), step.storedHash);
        // The old key must be gone from the first step on, even though that step ends in an error.
        EXPECT_FALSE(defaults()->objectForKey(kRZRCTRInstallADIDKey));
        EXPECT_EQ(model->installID() != previous, step.rotated);
        previous = model->installID();
    }
    EXPECT_NE(model->installID(), original);
    EXPECT_EQ(RZRCTRUserDefaults().stringForKey(kRZRCTRInstallUUIDKey), model->installID());
    EXPECT_EQ(RZRCTRUserDefaults().stringForKey(kRZRCTRInstallIIDHashKey), hash("fid-2"));
}

TEST_F(InstallIdentifierTest, AnAnswerThatNeverComesEndsTheWaitAfterTenSeconds) {
    sim::useVirtualClock();
    const auto start = sim::Clock::now();
    RZRCTRInstallIdentifierModel::IDCompletion late;
    auto model = std::make_shared<RZRCTRInstallIdentifierModel>(
        [&](RZRCTRInstallIdentifierModel::IDCompletion completion) {
            // The completion is kept and not called, and the virtual clock moves on ten seconds,
            // so the wait runs out without the test taking that long.
            late = std::move(completion);
            sim::advanceClock(std::chrono::seconds(10));
        });
    // With the hash of "fid-1" in place, the late "fid-2" counts as a change. Without it, the
    // answer would be a first sighting and rotate nothing.
    defaults()->setString(hash("fid-1"), kRZRCTRInstallIIDHashKey);
    const auto original = model->installID();
    sim::LogCapture capture;
    EXPECT_FALSE(model->regenerateInstallIDIfNeeded());
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring(
        "Crashtrace timed out while checking for Reruzera Installation ID"));
    // These are just the ten seconds the source let pass; any further waiting on the virtual clock
    // would make the difference larger.
    EXPECT_EQ(sim::Clock::now() - start, std::chrono::seconds(10));
    // The late answer still rotates.
    ASSERT_TRUE(late);
    // regenerateInstallIDIfNeeded has already returned false, so this rotation shows in installID
    // and in no return value.
    late(std::string("fid-2"), std::nullopt);
    EXPECT_NE(model->installID(), original);
}

}  // namespace
