/*
 * Checks the queue of bundles waiting in the database: the order and size limits of reading,
 * refused input, retry counts and the removal of stale rows. Bundles from a small helper go in
 * through insertBundle and come back paired with their row IDs, which later calls use to delete,
 * re-read or count retries. Tests of the timed clean-up open a second database with a persisted
 * config, because the time of the last clean-up is kept there. Times are passed in as plain
 * numbers, so no test waits for a real clock.
 */
#include <gtest/gtest.h>

#include <climits>

#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/tests/MeasurementTempHome.h"

namespace {

class DatabaseQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
        ASSERT_TRUE(database);
    }
    // The end time is set in milliseconds, while the database answers in seconds: 3000 here is 3.0
    // from queryLatestBundleTime. Padding lengthens a string field to give the bundle a chosen
    // minimum size.
    std::shared_ptr<APMPBMeasurementBundle> bundle(int64_t endMilliseconds, size_t padding = 0) {
        auto b = APMPBMeasurementBundle::make();
        APMPBSetString(b.get(), 14, Value("1:2:mac:3" + std::string(padding, 'x')));
        APMPBSetInt64(b.get(), 5, endMilliseconds);
        return b;
    }
    MeasurementTempHome home;
    std::unique_ptr<APMDatabase> database;
};

// Rows go in as 3000, 1000, 2000 so that reading by end time gives a different order from reading
// by insertion.
TEST_F(DatabaseQueueTest, BundlesRoundTripOldestFirstWithinSize) {
    EXPECT_EQ(database->isQueuedBundleTableEmpty(), true);
    // After the realtime flag come the current time, the maximum age and the clean-up interval,
    // all in seconds.
    ASSERT_TRUE(database->insertBundle(*bundle(3000, 500), false, 3, 100, 3600));
    ASSERT_TRUE(database->insertBundle(*bundle(1000, 500), true, 3, 100, 3600));
    ASSERT_TRUE(database->insertBundle(*bundle(2000), false, 3, 100, 3600));
    EXPECT_EQ(database->queryLatestBundleTime(), 3.0);
    EXPECT_EQ(database->containsRealtimeBundles(), true);

    // The first is taken even when it alone is over the limit.
    auto one = database->queryBundles(10, 10);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(APMPBGetInt64(one->front().first.get(), 5), 1000);
    // The limit counts the size before compression: the oldest bundle takes a little over 500 and
    // the small one still fits under 600, but the second padded one does not.
    auto two = database->queryBundles(10, 600);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(APMPBGetInt64((*two)[1].first.get(), 5), 2000);
    EXPECT_EQ(database->queryBundles(10, 10000)->size(), 3u);

    // The second half of each pair is the row ID, the key for deletion.
    ASSERT_TRUE(database->deleteBundlesWithRowIDs(Array{Value(one->front().second)}));
    EXPECT_EQ(database->queryBundles(10, 10000)->size(), 2u);
}

// A bundle with no fields set is reported as nil, and an end time must be above zero, so both 0
// and -5 are refused.
TEST_F(DatabaseQueueTest, RefusesBadBundlesAndWarnsForOldOnes) {
    struct Case {
        std::shared_ptr<APMPBMeasurementBundle> bundle;
        std::string message;
    } cases[] = {{APMPBMeasurementBundle::make(), "Failed to insert nil bundle"},
                 {bundle(0), "Failed to insert bundle without valid timestamp"},
                 {bundle(-5), "Failed to insert bundle without valid timestamp"}};
    for (const auto& c : cases) {
        NSError error;
        EXPECT_FALSE(database->insertBundle(*c.bundle, false, 0, 100, 3600, &error));
        EXPECT_EQ(error.localizedDescription(), c.message);
    }
    APMMeasurement::monitor().clearLines();
    // The bundle ended at second 1 and the time is 1000, so it is 999 seconds old against a
    // maximum of 100. It is still accepted, and only a log line tells of its age.
    EXPECT_TRUE(database->insertBundle(*bundle(1000), false, 1000, 100, 3600));
    bool warned = false;
    for (const auto& line : APMMeasurement::monitor().lines()) warned |= line.messageCode == 12016;
    EXPECT_TRUE(warned);
}

// A queued bundle that does not inflate never will: it is deleted with a
// line and the bundle behind it takes its place, whichever way it is read.
TEST_F(DatabaseQueueTest, ABundleThatDoesNotInflateIsDeletedAndDoesNotHoldTheQueue) {
    for (const bool byRowIDs : {false, true}) {
        SCOPED_TRACE(byRowIDs ? "by row IDs" : "oldest first");
        // Empties the queue so that the second way of reading does not see the row left by the
        // first.
        ASSERT_TRUE(database->reset());
        ASSERT_TRUE(database->insertBundle(*bundle(1000), false, 3, 100, 3600));
        ASSERT_TRUE(database->insertBundle(*bundle(2000), false, 3, 100, 3600));
        auto all = database->queryBundles(10, 10000);
        ASSERT_EQ(all->size(), 2u);
        // The front row is the oldest, so the damaged bundle is the one that would block the
        // queue.
        const auto bad = all->front().second;
        ASSERT_TRUE(database->store().executeSQL(
            "UPDATE queue SET data = x'00112233' WHERE rowid = " + std::to_string(bad)));
        // Lines pile up in the shared monitor; without this, the line logged in the first pass
        // would satisfy the second.
        APMMeasurement::monitor().clearLines();
        // The read by age asks for just one bundle, so the damaged row must not use up that count.
        // The read by IDs names both rows.
        auto taken = byRowIDs ? database->queryBundlesWithRowIDs(
                                    Array{Value(static_cast<long long>(bad)),
                                          Value(static_cast<long long>(all->back().second))})
                              : database->queryBundles(1, 10000);
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->size(), 1u);
        EXPECT_EQ(APMPBGetInt64(taken->front().first.get(), 5), 2000);
        // One row is left in the table, which shows that the damaged one was deleted and not
        // merely skipped.
        EXPECT_EQ(database->queryBundles(10, 10000)->size(), 1u);
        bool logged = false;
        for (const auto& line : APMMeasurement::monitor().lines())
            logged |= line.messageCode == 12057;
        EXPECT_TRUE(logged);
    }
}

TEST_F(DatabaseQueueTest, RetryCounterStopsAtTheLimit) {
    ASSERT_TRUE(database->insertBundle(*bundle(1000), false, 1, 100, 3600));
    ASSERT_TRUE(database->insertBundle(*bundle(2000), false, 1, 100, 3600));
    auto rows = *database->queryBundles(10, 100000);
    const Array ids{Value(rows[0].second), Value(rows[1].second)};
    // One below the largest 32-bit value: the first increment reaches 2147483647 and the second
    // must leave it there instead of overflowing.
    ASSERT_TRUE(database->store().executeSQL("UPDATE queue SET retry_count = 2147483646"));
    ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs(ids));
    ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs(ids));
    auto back = *database->queryBundlesWithRowIDs(ids);
    ASSERT_EQ(back.size(), 2u);
    // The retry count is kept in its own column and is put into field 35 of the bundle when it is
    // read.
    EXPECT_EQ(APMPBGetInt32(back[0].first.get(), 35), INT32_MAX);

    // A missing count stays missing: in SQL, NULL plus one is NULL, and the call still succeeds.
    ASSERT_TRUE(database->store().executeSQL("UPDATE queue SET retry_count = NULL"));
    ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs(ids));
    EXPECT_EQ(database->store().numberForQuery(
                  "SELECT count(1) FROM queue WHERE retry_count IS NULL", {}),
              Value(2LL));
    NSError error;
    // Row IDs must be numbers; a string is refused with an error.
    EXPECT_FALSE(database->deleteBundlesWithRowIDs(Array{Value("x")}, &error));
    EXPECT_EQ(error.code, 3);
    // The maximum age comes first, then the current time. At 2.0 the older bundle has age 1.0,
    // over the 0.5 allowed.
    ASSERT_TRUE(database->deleteStaleBundlesOlderThanMaxAge(0.5, 2.0));
    EXPECT_EQ(database->isQueuedBundleTableEmpty(), false);  // 2.0 stays, 1.0 goes
    EXPECT_EQ(database->queryLatestBundleTime(), 2.0);
}

TEST_F(DatabaseQueueTest, StaleDataIsCleanedWhenDue) {
    auto config = APMPersistedConfig::initWithSuiteName("com.test.stale", true);
    // The new database is opened before the assignment releases the one from SetUp, so it uses a
    // file name of its own.
    database = APMDatabase::initWithDatabaseName("stale.sql", config);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->insertBundle(*bundle(1000), false, 1, 100, 3600));
    // True means that a clean-up ran. The bundle is 49999 seconds old against a maximum of 100,
    // and the run is recorded in the config.
    EXPECT_EQ(database->maybeDeleteStaleData(50000, 100, 3600), true);
    EXPECT_EQ(database->isQueuedBundleTableEmpty(), true);
    EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 50000);
    // Only 50 seconds have passed since the clean-up at 50000, below the 3600 interval, so this
    // insert does not clean and the overdue bundle stays.
    ASSERT_TRUE(database->insertBundle(*bundle(1000), false, 50050, 100, 3600));
    EXPECT_EQ(database->maybeDeleteStaleData(50100, 100, 3600), false);  // not due
    EXPECT_EQ(database->isQueuedBundleTableEmpty(), false);
    // A clock set back by more than the interval cleans up too.
    EXPECT_EQ(database->maybeDeleteStaleData(1000, 100, 3600), true);
    // Cancels a synchronize that is still scheduled before the fixture takes its temporary home
    // down.
    config->cancelScheduledSynchronize();
}

// A clock moved far forward ages events that were never bundled: what the
// clean-up deletes is said, with its counts.
TEST_F(DatabaseQueueTest, StaleDataDeletedIsCounted) {
    auto config = APMPersistedConfig::initWithSuiteName("com.test.counted", true);
    database = APMDatabase::initWithDatabaseName("counted.sql", config);
    ASSERT_TRUE(database);
    auto event = APMEvent::initWithOrigin("app", false, "_e", 1000, 0, {});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(database->insertRawEvent(*event, 7, false));
    ASSERT_TRUE(database->insertBundle(*bundle(1000000), false, 1000, 100, 3600));
    // Collects the values attached to each clean-up line, so that both the counts and the number
    // of lines can be compared at once.
    const auto deletedLines = [] {
        std::vector<std::vector<Value>> found;
        for (const auto& line : APMMeasurement::monitor().lines())
            if (line.messageCode == 12055) found.push_back(line.contexts);
        return found;
    };
    APMMeasurement::monitor().clearLines();
    // The events and the bundle all date from second 1000 and are 29 days old against a maximum of
    // 28.
    EXPECT_EQ(database->maybeDeleteStaleData(1000 + 29 * 86400.0, 28 * 86400.0, 3600), true);
    EXPECT_EQ(database->isRawEventsTableEmpty(), true);
    // Raw events are counted first, then bundles.
    EXPECT_EQ(deletedLines(), (std::vector<std::vector<Value>>{{Value(3), Value(1)}}));
    // Nothing deleted: nothing said.
    APMMeasurement::monitor().clearLines();
    // True even with nothing to delete, because it reports that the clean-up was due: 31 days have
    // passed since the last one.
    EXPECT_EQ(database->maybeDeleteStaleData(1000 + 60 * 86400.0, 28 * 86400.0, 3600), true);
    EXPECT_TRUE(deletedLines().empty());
    config->cancelScheduledSynchronize();
}

TEST_F(DatabaseQueueTest, InsertingABundleCleansStaleDataFirst) {
    auto config = APMPersistedConfig::initWithSuiteName("com.test.insert", true);
    database = APMDatabase::initWithDatabaseName("insert.sql", config);
    ASSERT_TRUE(database);
    auto event = APMEvent::initWithOrigin("app", false, "_e", 1, 0, {});
    ASSERT_TRUE(database->insertRawEvent(*event, 7, false));
    ASSERT_TRUE(database->insertBundle(*bundle(1000), false, 1, 100, 3600));  // not due yet

    // At 50000 the clean-up is due and runs before the new row is added, so the old bundle and the
    // raw event go while the new bundle stays.
    ASSERT_TRUE(database->insertBundle(*bundle(50000000), false, 50000, 100, 3600));
    EXPECT_EQ(database->queryBundles(10, 100000)->size(), 1u);  // only the new one
    EXPECT_EQ(database->isRawEventsTableEmpty(), true);
    EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 50000);

    // A clean-up that fails fails the insert.
    ASSERT_TRUE(database->store().executeSQL("DROP TABLE raw_events"));
    NSError error;
    // The clean-up is due again, 40000 seconds after the last, and fails on the dropped table. The
    // queue is expected to keep its one old row, stale as it is, and not to take the new one.
    EXPECT_FALSE(database->insertBundle(*bundle(90000000), false, 90000, 100, 3600, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(database->queryBundles(10, 100000)->size(), 1u);
    config->cancelScheduledSynchronize();
}

}  // namespace
