/*
 * Tests the settings object without a fetcher: back-off lengths, the fetch interval, the entity
 * tag, the metadata row in the database and the text of the request. Settings objects made by the
 * fixture share one database, so a second object can play a later start of the application.
 * Metadata writes pass through the database manager's queue, and the tests wait for it before they
 * touch the file through a connection of their own. Two of them make SQLite refuse or block
 * writes, to see what stays stored.
 */
#include <gtest/gtest.h>

#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/remoteconfig/RCNConfigSettings.h"
#include "services/remoteconfig/tests/LogLines.h"
#include "services/remoteconfig/tests/TestBundle.h"
#include "services/util/ZVUSQLite.h"
#include "platform/testing/TemporaryHome.h"

namespace {

class ConfigSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // On the virtual clock time moves only when a test advances it, which the exact
        // comparisons of times below depend on.
        sim::useVirtualClock();
        useTestBundle(home_.path(), "App",
                      {{"CFBundleIdentifier", "com.example.app"},
                       {"CFBundleShortVersionString", "1.0"},
                       {"CFBundleVersion", "7"}});
    }
    void TearDown() override {
        sim::clearMainBundlePath();
        sim::useRealClock();
    }
    // The app name goes into the namespace as well, so objects for different apps share the
    // database but not their values.
    std::unique_ptr<RCNConfigSettings> settings(const std::string& app = "app") {
        return std::make_unique<RCNConfigSettings>(db_, "reruzera:" + app, app,
                                                   std::string("1:123:ios:abc"));
    }
    // A missing row comes back as an empty dictionary, so the comparisons on its fields fail
    // instead of crashing the test.
    Dictionary storedRow(const RCNConfigSettings& s) {
        return db_->loadMetadataWithBundleIdentifier(s.bundleIdentifier(),
                                                     s.fullyQualifiedNamespace())
            .value_or(Dictionary{});
    }
    // Declared before db_, so the temporary home exists when the database path is worked out and
    // is removed only after the manager is gone.
    sim::TemporaryHome home_;
    std::shared_ptr<RCNConfigDBManager> db_ =
        RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
};

TEST_F(ConfigSettingsTest, BackoffEngagesAfterRepeatedRetryableFailures) {
    auto s = settings();
    EXPECT_FALSE(s->shouldThrottle());  // never fetched
    s->updateMetadataWithFetchSuccessStatus(true);
    EXPECT_FALSE(s->shouldThrottle());
    // The interval doubles with each failure, from 120 up to 7680 (120 * 64), and then stays
    // there.
    const double expected[] = {120, 240, 480, 960, 1920, 3840, 7680, 7680};
    for (double interval : expected) {
        // The fetcher asks for the backoff before it records the failure.
        s->updateExponentialBackoffTime();
        s->updateMetadataWithFetchSuccessStatus(false);
        EXPECT_EQ(s->exponentialBackoffRetryInterval(), interval);
        // The real wait is half or one and a half times the interval: 60 or 180 s for the first
        // failure. The exact comparison works because the clock stands still between the two
        // readings.
        const double wait = s->exponentialBackoffThrottleEndTime() - sim::wallClockSeconds();
        EXPECT_TRUE(wait == interval * 0.5 || wait == interval * 1.5) << wait;
        EXPECT_TRUE(s->shouldThrottle());
    }
    // One second past the longest possible last wait, 7680 * 1.5 = 11520 s.
    sim::advanceClock(sim::seconds(7680 * 1.5 + 1));
    EXPECT_FALSE(s->shouldThrottle());
    // A success ends the series, so the next failure starts again at 120 instead of staying at
    // 7680.
    s->updateMetadataWithFetchSuccessStatus(true);
    s->updateExponentialBackoffTime();
    EXPECT_EQ(s->exponentialBackoffRetryInterval(), 120);
}

TEST_F(ConfigSettingsTest, IntervalTimeoutAndETag) {
    auto s = settings();
    // A negative interval is stored as zero, and a timeout of zero below becomes 60 seconds.
    s->setMinimumFetchInterval(-5);
    EXPECT_EQ(s->minimumFetchInterval(), 0);
    s->setFetchTimeout(0);
    EXPECT_EQ(s->fetchTimeout(), 60);
    // Nothing has been fetched yet, so the interval counts as elapsed whatever its length.
    EXPECT_TRUE(s->hasMinimumFetchIntervalElapsed(100));
    s->updateMetadataWithFetchSuccessStatus(true);
    EXPECT_FALSE(s->hasMinimumFetchIntervalElapsed(100));
    sim::advanceClock(sim::seconds(101));
    EXPECT_TRUE(s->hasMinimumFetchIntervalElapsed(100));

    s->setLastETag(std::string("e1"));
    const double first = s->lastETagUpdateTime();
    EXPECT_GT(first, 0);
    sim::advanceClock(sim::seconds(5));
    // Setting no tag keeps the old one but renews its time, hence first + 5 below.
    s->setLastETag(std::nullopt);
    EXPECT_EQ(s->lastETag(), std::optional<std::string>("e1"));
    EXPECT_EQ(s->lastETagUpdateTime(), first + 5);
}

TEST_F(ConfigSettingsTest, AppNamesWithDotsKeepTheirOwnValues) {
    // One name is the beginning of the other up to the dot. Both tags are written before either is
    // read, so values that overwrote each other would show.
    auto dotted = settings("my.app");
    auto plain = settings("my");
    dotted->setLastETag(std::string("dotted"));
    plain->setLastETag(std::string("plain"));
    EXPECT_EQ(dotted->lastETag(), std::optional<std::string>("dotted"));
    EXPECT_EQ(plain->lastETag(), std::optional<std::string>("plain"));
    dotted->updateMetadataWithFetchSuccessStatus(true);
    EXPECT_GT(dotted->lastFetchTimeInterval(), 0);
}

TEST_F(ConfigSettingsTest, MetadataRowSurvivesAnInvalidUpdateAndLoadsBack) {
    auto s = settings();
    s->updateMetadataWithFetchSuccessStatus(true);
    s->setLastApplyTimeInterval(77);
    sim::LogCapture capture;
    // Raw data cannot be written as JSON, so the update is refused with a log line and the row
    // from the calls above has to stay whole.
    s->setCustomVariables(Dictionary{{"bad", Data{1}}});
    EXPECT_TRUE(loggedCount(capture, "[I-RCN000028] Invalid custom variables to be serialized."));
    Dictionary row = storedRow(*s);
    EXPECT_EQ(row["last_fetch_status"], Value(1));
    EXPECT_EQ(row["last_apply_time"], Value(77));

    // A second object over the same database knows only what the row holds, so the values below
    // really come from storage.
    auto again = settings();
    ASSERT_TRUE(again->loadConfigFromMetadataTable());
    EXPECT_EQ(again->lastFetchStatus(), DIROdadevOveredFetchStatus::Success);
    EXPECT_EQ(again->lastFetchError(), 8001);
    EXPECT_EQ(again->lastApplyTimeInterval(), 77);
    EXPECT_EQ(again->successFetchTimes().size(), 1u);
    EXPECT_EQ(again->deviceContext()["RUV_project_Identifier"], Value("1:123:ios:abc"));
}

// The row is replaced as a whole: a write stopped halfway (here refused by
// the file) leaves the row that was there.
TEST_F(ConfigSettingsTest, AMetadataWriteStoppedHalfwayKeepsTheStoredRow) {
    auto s = settings();
    s->updateMetadataWithFetchSuccessStatus(true);
    // The first write has to reach the file before the trigger exists, or it would be refused as
    // well.
    db_->waitForQueue();
    ZVUSQLiteDatabase raw;
    ASSERT_TRUE(raw.open(db_->path()));
    // The trigger aborts the insert that brings in the new row. Had the old row been removed for
    // good before that, none would be left.
    ASSERT_TRUE(raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON fetch_metadata_v2 BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"));
    s->updateMetadataWithFetchSuccessStatus(false);
    db_->waitForQueue();
    EXPECT_EQ(storedRow(*s)["last_fetch_status"], Value(1));

    ASSERT_TRUE(raw.exec("DROP TRIGGER refuse"));
    s->updateMetadataWithFetchSuccessStatus(false);
    EXPECT_EQ(storedRow(*s)["last_fetch_status"], Value(2));
}

// A start that cannot read the stored fetch metadata (another process holds
// the file) never writes what this run alone knows over it: the row is read
// again before the next write, and this run's changes join it.
TEST_F(ConfigSettingsTest, FetchMetadataUnreadableAtStartIsJoinedNeverReplaced) {
    const std::string path = RCNConfigDBManager::remoteConfigPathForDatabase();
    {
        // This scope is the earlier run: its object is gone before the next one starts, and its
        // writes have reached the file.
        auto earlier = settings();
        earlier->updateMetadataWithFetchSuccessStatus(true);
        earlier->setLastApplyTimeInterval(42);
        db_->waitForQueue();
    }
    auto quick = RCNConfigDBManager::managerWithPath(path, 20);
    quick->waitForQueue();
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    // Until COMMIT this connection holds the file, so the load below has to report that it could
    // not read, which is not the same as finding no row.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    RCNConfigSettings s(quick, "reruzera:app", "app", std::string("1:123:ios:abc"));
    EXPECT_FALSE(s.loadConfigFromMetadataTable().has_value());
    // Moving the clock gives each success its own time, so the three can be told apart in the
    // joined list.
    sim::advanceClock(sim::seconds(10));
    s.updateMetadataWithFetchSuccessStatus(true);
    quick->waitForQueue();
    ASSERT_TRUE(other.exec("COMMIT"));
    other.close();
    sim::advanceClock(sim::seconds(10));
    // The file is free again: before this write the stored row is read, and the success recorded
    // during the lock joins it.
    s.updateMetadataWithFetchSuccessStatus(true);
    quick->waitForQueue();

    auto row = quick->loadMetadataWithBundleIdentifier(s.bundleIdentifier(),
                                                       s.fullyQualifiedNamespace());
    ASSERT_TRUE(row.has_value());
    // This run never set an apply time, so 42 can only come from the earlier run's row.
    EXPECT_EQ((*row)["last_apply_time"], Value(42.0));
    const Array* times = (*row)["success_fetch_time"].asArray();
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(times->size(), 3u);  // the earlier run's and both of this run's
    EXPECT_EQ(s.lastApplyTimeInterval(), 42);
}

TEST_F(ConfigSettingsTest, RequestTextQuotesEveryValue) {
    auto s = settings();
    // The quote inside the value would end it early and start a second app_id, were it not
    // escaped.
    s->setConfigInstallationsIdentifier(std::string("id', app_id:'evil"));
    // The token ends in one backslash. Left single, it would escape the closing quote of the
    // value; in the request it is doubled.
    s->setConfigInstallationsToken(std::string("tok\\"));
    const std::string plain = s->nextRequestWithUserProperties(std::nullopt);
    // Searching backwards from position 0 can match only at the start, so 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(
        plain.rfind("{app_instance_id:'id\\', app_id:\\'evil', app_instance_id_token:'tok\\\\', "
                    "app_id:'1:123:ios:abc', ",
                    0),
        0u)
        << plain;
    EXPECT_EQ(plain.find("analytics_user_properties"), std::string::npos);
    // An empty dictionary counts as no properties, so the field is left out rather than sent
    // empty.
    EXPECT_EQ(s->nextRequestWithUserProperties(Dictionary{}), plain);
    const std::string with = s->nextRequestWithUserProperties(Dictionary{{"p", "v"}});
    EXPECT_NE(with.find(", analytics_user_properties:{\"p\":\"v\"}}"), std::string::npos) << with;
}

}  // namespace
