/*
 * Checks the daily event counters, first as plain values in memory and then as part of the
 * app_metadata row, together with what else that row holds: bundle metadata and the remote
 * measurement config. The last tests cover the tables that remember which purchases and
 * subscriptions were already seen. Statements within a test build on one another, since counters,
 * rows and timestamps carry over from one call to the next, so their order matters. Each database
 * test creates its MeasurementTempHome before opening test.sql, so the home is destroyed after the
 * database.
 */
#include <gtest/gtest.h>

#include "services/measurement/APMDailyCounts.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/ZVURequestPolicy.h"

namespace {

TEST(DailyCountsTest, NewDayResetsBeforeCounting) {
    // The arguments are the day, then the conversion, all-event, public, error and real-time
    // counts, so this starts on day 10 with 1 conversion, 5 events, 3 public ones, 1 error and 2
    // real-time ones.
    APMDailyCounts counts(10, 1, 5, 3, 1, 2);
    // The first flag marks a public event, the second a conversion. The amount 2 raises all events
    // from 5 to 7 and public ones from 3 to 5, but the conversions only by one, from 1 to 2.
    counts.incrementCountsForCurrentDay(10, true, true, 2);
    EXPECT_EQ(counts.conversionsCount(), 2);
    EXPECT_EQ(counts.allEventsCount(), 7);
    EXPECT_EQ(counts.publicEventsCount(), 5);

    // Day 11 is not the stored day 10, so the old counts are dropped before this event is added.
    // Without an amount, one is added.
    counts.incrementCountsForCurrentDay(11, false, true);
    EXPECT_EQ(counts.day(), 11);
    EXPECT_EQ(counts.conversionsCount(), 1);
    EXPECT_EQ(counts.allEventsCount(), 1);
    EXPECT_EQ(counts.publicEventsCount(), 0);
    EXPECT_EQ(counts.errorEventsCount(), 0);
    EXPECT_EQ(counts.realtimeCount(), 0);

    // With day 12 starting from zero, the single event comes from the error itself: an error adds
    // to both counters.
    counts.incrementErrorEventsCountForCurrentDay(12);
    EXPECT_EQ(counts.allEventsCount(), 1);
    EXPECT_EQ(counts.errorEventsCount(), 1);
    // Real-time counting touches only its own counter. The zero for all events is the reset for
    // day 13, which cleared the 1 left from day 12.
    counts.incrementRealtimeCountsForCurrentDay(13);
    EXPECT_EQ(counts.allEventsCount(), 0);
    EXPECT_EQ(counts.realtimeCount(), 1);
    // At zero the decrement stops instead of going to -1.
    counts.decrementAllEventsCount();
    EXPECT_EQ(counts.allEventsCount(), 0);

    // The second argument is an offset in seconds taken off the time before it is split into days
    // of 86400 s. Ten seconds into day 5 minus 20 is still day 4; 30 minus 20 is 10 s into day 5.
    EXPECT_EQ(APMDailyCounts::currentDay(86400.0 * 5 + 10, 20), 4);
    EXPECT_EQ(APMDailyCounts::currentDay(86400.0 * 5 + 30, 20), 5);
}

TEST(DailyCountsTest, StoredInTheMetadataRow) {
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
    ASSERT_TRUE(database);
    auto fresh = database->dailyCounts(77);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->day(), 77);  // never stored: today
    EXPECT_EQ(fresh->allEventsCount(), 0);
    ASSERT_TRUE(database->updateDailyCounts(APMDailyCounts(78, 1, 2, 3, 4, 5)));
    // The argument only serves when nothing is stored: 0 is passed, yet the stored day 78 comes
    // back with its counts.
    auto back = database->dailyCounts(0);
    EXPECT_EQ(back->day(), 78);
    EXPECT_EQ(back->realtimeCount(), 5);
    EXPECT_EQ(back->errorEventsCount(), 4);
    EXPECT_EQ(database->queryAppMetadata()->lastBundleIndex(), 0);  // untouched
}

TEST(MetadataRowTest, AppMetadataAndMeasurementConfig) {
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->updateAppMetadata(APMAppMetadata(4, 10.5, 20.5)));
    EXPECT_EQ(database->queryAppMetadata()->lastBundleStartTimestamp(), 10.5);
    EXPECT_EQ(database->queryMeasurementConfig(), nullptr);

    NSError error;
    auto config = APMPBMeasurementConfig::make();
    // A configuration with no field set is refused. Setting field 1 is enough for the same object
    // to be accepted below.
    EXPECT_FALSE(database->updateRemoteConfig(*config, 5, &error));
    EXPECT_EQ(error.localizedDescription(), "Invalid measurement config data");
    APMPBSetString(config.get(), 1, Value("1:2:mac:3"));
    ASSERT_TRUE(database->updateRemoteConfig(*config, 100, &error));
    auto back = database->queryMeasurementConfig();
    ASSERT_TRUE(back);
    EXPECT_EQ(APMPBGetString(back.get(), 1), "1:2:mac:3");
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), 100.0);
    // No configuration is passed here; the call only moves the update time from 100 to 150.
    ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(150));
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), 150.0);

    // The bytes are written around the API. A lone FF has its continuation bit set, so the tag it
    // begins never ends and parsing fails.
    ASSERT_TRUE(database->store().executeSQL("UPDATE app_metadata SET remote_config_data = X'FF'"));
    EXPECT_EQ(database->queryMeasurementConfig(&error), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Remote config data is corrupted");

    // One stored by an older version past the bound of any answer taken now
    // is not read, so no start pays for it; one at the bound is.
    const auto bound = ZVURequestPolicy::answerLimit(ZVURequestClient::Fetcher).decoded;
    // The bound itself is still allowed. Whether an error was set tells if the bytes were read: at
    // the bound the zeros are parsed and refused, one byte more is skipped without an error.
    for (const auto& [length, read] : {std::pair{bound, true}, std::pair{bound + 1, false}}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(
            database->store().executeSQL("UPDATE app_metadata SET remote_config_data = zeroblob(" +
                                         std::to_string(length) + ")"));
        // A new error for each pass; one left over from the first length would make the second
        // look read.
        NSError tooLong;
        database->queryMeasurementConfig(&tooLong);
        // A blob of zeros is no configuration: read, it is refused as corrupt.
        EXPECT_EQ(!tooLong.domain.empty(), read);
    }
}

TEST(MetadataRowTest, PurchasesAreReportedOnce) {
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("p1"), true);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("p1"), false);
    // An empty fingerprint gives the same answer as a duplicate, though it was never stored.
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint(""), false);
    EXPECT_EQ(database->insertIfNotDuplicateSubscriptionID("s1"), true);
    EXPECT_EQ(database->insertIfNotDuplicateSubscriptionID("s1"), false);
    // Below the limit the cleanup succeeds and removes nothing.
    EXPECT_TRUE(database->deleteSubscriptionsOverLimit());
    EXPECT_EQ(database->store().rowCount("subscriptions"), 1);
}

TEST(MetadataRowTest, OnlyTheNewestThousandKeysAreKept) {
    MeasurementTempHome home;
    auto database = APMDatabase::initWithDatabaseName("test.sql", nullptr);
    ASSERT_TRUE(database->performTransaction([&] {
        // Runs from 0 to 1000 inclusive, so 1001 keys are inserted, one more than may stay.
        for (int i = 0; i <= 1000; ++i) {
            const std::string key = "\xF0\x9F\x98\x80" + std::to_string(i);
            if (database->insertIfNotDuplicatePurchaseFingerprint(key) != true) return false;
            if (database->insertIfNotDuplicateSubscriptionID(key) != true) return false;
        }
        return true;
    }));
    // The 1001st fingerprint is stored and the oldest one is gone.
    EXPECT_EQ(database->store().rowCount("purchase_transactions"), 1000);
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the digits of 1000 would become part of \x80.
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("\xF0\x9F\x98\x80"
                                                                "1000"),
              false);
    EXPECT_EQ(database->store().rowCount("purchase_transactions", "fingerprint",
                                         Value("\xF0\x9F\x98\x80"
                                               "0")),
              0);
    // Subscriptions are cut only on request.
    EXPECT_EQ(database->store().rowCount("subscriptions"), 1001);
    ASSERT_TRUE(database->deleteSubscriptionsOverLimit());
    EXPECT_EQ(database->store().rowCount("subscriptions"), 1000);
    // Key 0 was the oldest subscription. It counts as new again, which shows that the cut removed
    // that row and not a recent one.
    EXPECT_EQ(database->insertIfNotDuplicateSubscriptionID("\xF0\x9F\x98\x80"
                                                           "0"),
              true);
}

}  // namespace
