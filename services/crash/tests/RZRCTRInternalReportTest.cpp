/*
 * Writes small record files into a report folder and checks what a report object makes of them:
 * whether anything happened, whether it was a crash and when, and which identity and versions the
 * metadata gives. A file that holds more than one crash must give up its time and threads rather
 * than mix them. The remaining tests follow the launch marker, a file that is left behind when a
 * launch does not finish, through creation, detection and removal. They also put other things in
 * its place and expect those to be left unharmed.
 */
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRInternalReport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/log/Log.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRLaunchMarkerModel.h"
#include "services/crash/RZRCTRProcessReportOperation.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

// One section for each line. The test of identity and dates expects these exact values back, so
// the two must be changed together.
constexpr const char* kMetadata =
    "{\"identity\":{\"session_id\":\"0123abcd\",\"org_id\":\"org\",\"started_at\":1700000100}}\n"
    "{\"host\":{\"os_display_version\":\"14.1.0\",\"os_build_version\":\"23B74\"}}\n"
    "{\"application\":{\"build_version\":\"107\",\"display_version\":\"2.4.1\"}}\n";

class InternalReportTest : public crashtest::CrashFixture {
  protected:
    void write(const std::string& name, const std::string& text) {
        crashtest::writeFile(reportDir_ / name, text);
    }
};

TEST_F(InternalReportTest, EventAndCrashFilesDecideWhatTheReportHolds) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        // True when a file other than metadata and binary images is there, even an empty one.
        bool events;
        // Narrower than events: recorded errors and custom exceptions are events but no crash.
        bool crash;
        // Empty when there is no crash, when the crash carries no time, or when more than one
        // crash could claim it.
        std::optional<double> crashedAt;
    };
    // Each case lists the whole content of the folder. With both a signal (1700000000) and a mach
    // exception (1700000005) the expected time is the mach one, so the choice goes by kind of file
    // and not by the earliest time.
    const Case cases[] = {
        {"metadata and images only",
         {{"metadata.ctrrecord", kMetadata}, {"binary_images.ctrrecord", ""}},
         false,
         false,
         std::nullopt},
        {"recorded errors only", {{"errors_a.ctrrecord", ""}}, true, false, std::nullopt},
        {"signal with time",
         {{"signal.ctrrecord", "{\"signal\":{\"time\":1700000000}}\n"}},
         true,
         true,
         1700000000.0},
        {"mach exception first",
         {{"signal.ctrrecord", "{\"signal\":{\"time\":1700000000}}\n"},
          {"mach_exception.ctrrecord", "{\"mach_exception\":{\"time\":1700000005}}\n"}},
         true,
         true,
         1700000005.0},
        // A child's crash and its parent's, appended to one file: which
        // threads and which time belong to which cannot be told.
        {"signal file holding two crashes",
         {{"signal.ctrrecord",
           "{\"signal\":{\"time\":1700000000}}\n{\"threads\":[]}\n"
           "{\"signal\":{\"time\":1700000009}}\n{\"threads\":[]}\n"}},
         true,
         true,
         std::nullopt},
        {"crash without time",
         {{"exception.ctrrecord", "{\"exception\":{}}\n"}},
         true,
         true,
         std::nullopt},
        {"diagnostic fatal marker", {{"metric_kit_fatal.ctrrecord", ""}}, true, true, std::nullopt},
        {"custom exception", {{"custom_exception_b.ctrrecord", ""}}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, because a file left from the case before would
        // itself count as an event.
        fs::remove_all(reportDir_);
        fs::create_directories(reportDir_);
        for (const auto& [name, text] : c.files) write(name, text);
        // An identifier is passed in, so a report comes back even for the cases that have no
        // metadata file.
        auto report = RZRCTRInternalReport::reportWithPath(reportDir_.string(), "id");
        ASSERT_TRUE(report);
        EXPECT_EQ(report->hasAnyEvents(), c.events);
        EXPECT_EQ(report->isCrash(), c.crash);
        const auto crashed = report->crashedOnDate();
        EXPECT_EQ(crashed.has_value(), c.crashedAt.has_value());
        // Presence is compared first and values after it, so an empty date is not dereferenced
        // when the two disagree.
        if (crashed && c.crashedAt) {
            EXPECT_EQ(crashed->unixSeconds(), *c.crashedAt);
        }
    }
}

TEST_F(InternalReportTest, TheThreadsOfAFileHoldingOneCrashAreReadAndOfMoreNone) {
    // A complete crash: its own section, one list with two threads, and a section that belongs to
    // neither.
    const std::string one =
        "{\"signal\":{\"time\":1}}\n"
        "{\"threads\":[{\"stacktrace\":[16,32]},{\"stacktrace\":[48]}]}\n"
        "{\"process_stats\":{}}\n";
    const std::string exception =
        "{\"exception\":{\"time\":1}}\n{\"threads\":[{\"stacktrace\":[64]}]}\n";
    struct Case {
        const char* name;
        std::string text;
        std::size_t threads;  // 0: refused
    };
    // A file is accepted when it has one crash section and one thread list. A second of either
    // kind is enough to refuse it, even if the second crash was cut off before its threads were
    // written.
    const Case cases[] = {
        {"one crash", one, 2},
        {"two crashes", one + one, 0},
        {"a second crash without its threads yet", one + "{\"signal\":{\"time\":2}}\n", 0},
        {"two thread lists", one + "{\"threads\":[]}\n", 0},
        {"one exception", exception, 1},
        {"two exceptions", exception + exception, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exception cases go under the signal file's name as well, so what counts is the
        // sections inside and not the name.
        write("signal.ctrrecord", c.text);
        const auto threads = RZRCTRProcessReportOperation::threadArrayFromFile(
            (reportDir_ / "signal.ctrrecord").string());
        // A refused file and an empty list both come out as 0 here. The check below tells them
        // apart by expecting the crash file reader to accept exactly the cases with threads.
        EXPECT_EQ(threads ? threads->size() : 0u, c.threads);
        EXPECT_EQ(RZRCTRInternalReport::readCrashFileAtPath(
                      (reportDir_ / "signal.ctrrecord").string())
                      .has_value(),
                  c.threads != 0);
    }
}

TEST_F(InternalReportTest, MetadataGivesIdentityDatesAndVersions) {
    write("metadata.ctrrecord", kMetadata);
    // Without a given identifier the report takes the session id from the metadata as its own.
    auto report = RZRCTRInternalReport::reportWithPath(reportDir_.string());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->identifier(), "0123abcd");
    EXPECT_EQ(report->orgID(), "org");
    EXPECT_EQ(report->dateCreated().unixSeconds(), 1700000100.0);
    EXPECT_EQ(report->OSVersion(), "14.1.0");
    EXPECT_EQ(report->OSBuildVersion(), "23B74");
    EXPECT_EQ(report->bundleVersion(), "107");
    EXPECT_EQ(report->bundleShortVersionString(), "2.4.1");
    EXPECT_EQ(report->directoryName(), "report-1");
    EXPECT_EQ(report->binaryImagePath(), (reportDir_ / "binary_images.ctrrecord").string());
    // The callback receives full paths. Their file names must be the crash file names, in the same
    // order.
    std::vector<std::string> symbolicatable;
    report->enumerateSymbolicatableFilesInContent(
        [&](const std::string& path) { symbolicatable.push_back(fs::path(path).filename()); });
    EXPECT_EQ(symbolicatable, RZRCTRInternalReport::crashFileNames());

    // Read once: later changes do not reach this object.
    write("metadata.ctrrecord", "");
    EXPECT_EQ(report->bundleVersion(), "107");
}

TEST_F(InternalReportTest, MissingOrShortMetadataGivesNothing) {
    struct Case {
        const char* name;
        const char* metadata;
        bool identified;
    };
    // An organisation id alone does not identify a report; the session id does. A line that is not
    // JSON does not spoil the lines around it: the last case still finds its identity.
    const Case cases[] = {
        {"no file", nullptr, false},
        {"no session id", "{\"identity\":{\"org_id\":\"org\"}}\n", false},
        {"identity only", "{\"identity\":{\"session_id\":\"s\"}}\n", true},
        {"broken line between",
         "{\"identity\":{\"session_id\":\"s\"}}\nnot "
         "json\n{\"host\":{\"os_display_version\":\"1\"}}\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for the case that writes no file, which would otherwise see the metadata of an
        // earlier round. Removing a file that is not there is no error.
        fs::remove(reportDir_ / "metadata.ctrrecord");
        if (c.metadata) write("metadata.ctrrecord", c.metadata);
        sim::LogCapture capture;
        auto report = RZRCTRInternalReport::reportWithPath(reportDir_.string());
        // Pending log lines are pushed out before the capture is searched, or a missing message
        // could just be a late one.
        sim::flushZVULogger();
        EXPECT_EQ(report != nullptr, c.identified);
        EXPECT_EQ(
            capture.containsSubstring("Unable to read identifier at path " + reportDir_.string()),
            !c.identified);
        // A given identifier makes the metadata optional. The versions are then empty and the
        // creation date is 0, the start of the Unix epoch.
        auto unnamed = RZRCTRInternalReport::reportWithPath(reportDir_.string(), "x");
        EXPECT_FALSE(unnamed->bundleVersion());
        EXPECT_FALSE(unnamed->bundleShortVersionString());
        EXPECT_EQ(unnamed->dateCreated().unixSeconds(), 0.0);
    }
    // An empty path or an empty identifier gives no report at all.
    EXPECT_FALSE(RZRCTRInternalReport::reportWithPath("", "x"));
    EXPECT_FALSE(RZRCTRInternalReport::reportWithPath(reportDir_.string(), ""));
}

TEST_F(InternalReportTest, AMarkerLeftBehindIsFoundAtTheNextStart) {
    auto fileManager = std::make_shared<RZRCTRFileManager>();
    ASSERT_TRUE(fileManager->createReportDirectories());
    RZRCTRLaunchMarkerModel marker(fileManager);
    EXPECT_EQ(marker.launchFailureMarkerPath(), fileManager->structurePath() + "/launchmarker");
    // Answers whether a marker was already there and leaves one behind in either case. The first
    // start therefore gets false and the second, with nothing removed in between, gets true.
    EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());
    EXPECT_TRUE(marker.launchFailureMarkerPresent());
    sim::LogCapture capture;
    EXPECT_TRUE(marker.checkForAndCreateLaunchMarker());
    EXPECT_TRUE(marker.launchFailureMarkerPresent());
    EXPECT_TRUE(marker.removeLaunchFailureMarker());
    EXPECT_FALSE(marker.launchFailureMarkerPresent());
    // Removing a marker that is not there reports false. The next start then counts as a clean
    // one.
    EXPECT_FALSE(marker.removeLaunchFailureMarker());
    EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());

    // This takes the marker's parent folder away as well. Creating the marker does not bring the
    // folder back, so it fails.
    fs::remove_all(fileManager->structurePath());
    EXPECT_FALSE(marker.createLaunchFailureMarker());
}

// Whatever stands where the marker belongs is neither followed nor emptied:
// a link or a hard link to a file outside, a FIFO, a folder.
TEST_F(InternalReportTest, TheLaunchMarkerNeverWritesThroughWhatStandsInItsPlace) {
    auto fileManager = std::make_shared<RZRCTRFileManager>();
    ASSERT_TRUE(fileManager->createReportDirectories());
    RZRCTRLaunchMarkerModel marker(fileManager);
    const fs::path path = marker.launchFailureMarkerPath();
    const fs::path outside = home_ / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        // Puts the obstacle at the marker's path. It runs after the outside file is written, since
        // a hard link needs an existing target.
        std::function<void()> place;
    } const cases[] = {
        {"a link", [&] { fs::create_symlink(outside / "notes", path); }},
        {"a hard link", [&] { fs::create_hard_link(outside / "notes", path); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the links are made and is fresh for each case.
        std::ofstream(outside / "notes") << "private";
        c.place();
        // For the FIFO this also shows that the call does not hang: a plain open for writing would
        // wait for a reader.
        EXPECT_FALSE(marker.createLaunchFailureMarker());
        std::ifstream in(outside / "notes");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private");
        // Found as left by a launch that did not end, and removed as itself.
        EXPECT_TRUE(marker.launchFailureMarkerPresent());
        EXPECT_TRUE(marker.removeLaunchFailureMarker());
        // The status is that of the entry itself, without following a link. Otherwise the link
        // case would report on the outside file, which must still exist.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_TRUE(fs::exists(outside / "notes"));
    }
    // The loop left the path free, so the same call now succeeds. The refusals above were
    // therefore due to what stood there and not to the folder.
    EXPECT_TRUE(marker.createLaunchFailureMarker());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

}  // namespace
