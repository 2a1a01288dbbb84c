/*
 * Runs the snapshot database against a file in a temporary home and reads back its pending,
 * activated and launched tables. Tests put snapshots in through the upsert and activation calls,
 * then check the maps that activated(), pending() and launched() build from a new read. Experiment
 * 0 carries the launched flags: activation sends it to the launched table and the other
 * experiments to the activated one. Tests that need times take one reading of the clock and write
 * the others as offsets from it. The open tests at the end use no fixture, because they need files
 * that are unusable or locked before the database opens them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/system/SysctlTesting.h"
#include "platform/testing/TemporaryHome.h"
#include "services/experiments/APMEDatabase.h"
#include "services/experiments/tests/ExperimentsTestSupport.h"
#include "services/util/ZVUSQLite.h"

namespace {

using Snapshots = APMEDatabase::Snapshots;

// Keys the list by SDK name; if a name came twice, the later entry would win. A read that gives
// nullopt ends as the same empty map as an empty table.
std::map<std::string, std::shared_ptr<APMESnapshot>> bySDK(const std::optional<Snapshots>& list) {
    std::map<std::string, std::shared_ptr<APMESnapshot>> out;
    if (list) {
        for (const auto& s : *list) out[s->SDKName()] = s;
    }
    return out;
}

class ExperimentDatabaseTest : public ::testing::Test {
  protected:
    // The monitor is shared by the whole process, so lines left by earlier tests are cleared
    // before a test looks for a code in it.
    void SetUp() override {
        sim::useVirtualClock();
        APMEManager::monitor().clearLines();
        path_ = (home_.path() / "experiments.sql").string();
        database_ = APMEDatabase::initWithPath(path_);
        ASSERT_NE(database_, nullptr);
    }
    void TearDown() override { sim::useRealClock(); }

    std::map<std::string, std::shared_ptr<APMESnapshot>> activated() {
        return bySDK(database_->fetchAllActivatedSnapshots());
    }
    std::map<std::string, std::shared_ptr<APMESnapshot>> pending() {
        return bySDK(database_->fetchAllPendingSnapshots());
    }
    std::map<std::string, std::shared_ptr<APMESnapshot>> launched() {
        return bySDK(database_->fetchAllLaunchedSnapshots());
    }

    // Declared before database_ and so destroyed after it: the database is gone before the home
    // that holds its file.
    sim::TemporaryHome home_;
    std::string path_;
    std::unique_ptr<APMEDatabase> database_;
};

// Activates one pending snapshot over the remains of an earlier activation and checks where each
// experiment ends. In the first case pending IDs 0, 17 and 23 give activated 17 and 23 and
// launched 0. In the last, experiment 6 carries no flags and is dropped, so only 7 is activated.
TEST_F(ExperimentDatabaseTest, ActivationSplitsPendingIntoActivatedAndLaunched) {
    const double now = sim::wallClockSeconds();
    struct Case {
        const char* label;
        std::vector<TestExperiment> pending;
        std::vector<long long> activatedIDs;  // after activation
        std::vector<long long> launchedIDs;   // empty: the earlier launched row stays
    };
    const std::vector<Case> cases = {
        {"launched and two experiments", {{0, "l", 1}, {17, "a", 2}, {23, "b", 3}}, {17, 23}, {0}},
        // Memory then holds an empty activated snapshot; so must the file.
        {"launched only", {{0, "l", 4}}, {}, {0}},
        {"experiments only", {{5, "c", 5}}, {5}, {9}},
        {"experiment without flags", {{6, "", 0}, {7, "d", 1}}, {7}, {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from empty tables, since the cases share one SDK name and would
        // otherwise see each other's rows.
        database_->reset();
        // An earlier activation of the same SDK.
        ASSERT_TRUE(database_->activateSnapshot(testSnapshot("sdk", {{9, "old", 1}, {0, "x", 0}}),
                                                now - 10));
        // The activation above has just filled the launched row with experiment 0. Replacing it
        // with experiment 9 lets the checks tell a row left alone (9) from one written by the
        // activation under test (0).
        ASSERT_TRUE(database_->upsertSnapshot(*testSnapshot("sdk", {{9, "old", 1}})->proto(),
                                              kAPMELaunchedSnapshotTable, now - 10, std::nullopt));
        // Stamped one second before the activation: a pending row is removed only if it is not
        // newer than the activation time.
        auto snapshot = testSnapshot("sdk", c.pending, now - 1);
        ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({snapshot}));
        ASSERT_EQ(pending().count("sdk"), 1u);

        ASSERT_TRUE(database_->activateSnapshot(snapshot, now));
        EXPECT_EQ(pending().count("sdk"), 0u);
        auto a = activated();
        ASSERT_EQ(a.count("sdk"), 1u);
        EXPECT_EQ(experimentIDsOf(a["sdk"]), c.activatedIDs);
        // The activated row carries the time of activation, not the now - 1 the pending snapshot
        // came with.
        EXPECT_EQ(a["sdk"]->timestamp(), now);
        // A pending snapshot without experiment 0 must not wipe the launched flags, so those cases
        // still find 9 here.
        EXPECT_EQ(experimentIDsOf(launched()["sdk"]),
                  c.launchedIDs.empty() ? std::vector<long long>{9} : c.launchedIDs);
        // What the file holds is what the manager computes in memory.
        auto inMemory = APMESnapshotActivation::fromPendingSnapshot(*snapshot, now);
        // The manager answers from memory until the next start loads the file. If the two splits
        // differed, flag values would change on a restart.
        EXPECT_EQ(experimentIDsOf(inMemory.activated), c.activatedIDs);
    }
}

// A snapshot that arrives while an older one is being activated must not be lost. The pending row
// is stamped now + 5 and the activation runs at now, so experiment 3 stays pending while 4 becomes
// activated.
TEST_F(ExperimentDatabaseTest, ActivationKeepsPendingRowsWrittenLater) {
    const double now = sim::wallClockSeconds();
    auto later = testSnapshot("sdk", {{3, "a", 1}}, now + 5);
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({later}));
    ASSERT_TRUE(database_->activateSnapshot(testSnapshot("sdk", {{4, "b", 1}}), now));
    EXPECT_EQ(experimentIDsOf(pending()["sdk"]), std::vector<long long>{3});
    EXPECT_EQ(experimentIDsOf(activated()["sdk"]), std::vector<long long>{4});

    NSError error;
    // A null snapshot is refused with an error and not taken as a request to clear something.
    EXPECT_FALSE(database_->activateSnapshot(nullptr, now, &error));
    EXPECT_EQ(error.code, 1);
}

// Checks the step at start that activates what was left pending. It takes only rows stored as not
// manually activated; rows marked manual, and rows with no mark at all, wait for an explicit
// activation.
TEST_F(ExperimentDatabaseTest, StartActivatesOnlyAutomaticSnapshots) {
    const double now = sim::wallClockSeconds();
    auto manual = testSnapshot("manual", {{1, "a", 1}}, now - 100);
    manual->setManuallyActivated(true);
    auto automatic = testSnapshot("auto", {{2, "b", 1}, {0, "l", 1}}, now - 200);
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({manual, automatic}));
    // A row without the flag is not selected either.
    ASSERT_TRUE(database_->upsertSnapshot(*testSnapshot("unset", {{3, "c", 1}})->proto(),
                                          kAPMEPendingSnapshotTable, now - 50, std::nullopt));

    ASSERT_TRUE(database_->activatePendingSnapshotsAutomatically());
    auto p = pending();
    EXPECT_EQ(p.count("manual"), 1u);
    EXPECT_TRUE(p["manual"]->manuallyActivated());
    EXPECT_EQ(p.count("unset"), 1u);
    EXPECT_EQ(p.count("auto"), 0u);
    auto a = activated();
    ASSERT_EQ(a.count("auto"), 1u);
    // Activation at start keeps the snapshot's own time, now - 200, where activateSnapshot stamps
    // the time it is given. The age therefore counts from before the start, and a restart does not
    // make old data fresh.
    EXPECT_EQ(a["auto"]->timestamp(), now - 200);
    EXPECT_EQ(experimentIDsOf(a["auto"]), std::vector<long long>{2});
    EXPECT_EQ(experimentIDsOf(launched()["auto"]), std::vector<long long>{0});
    EXPECT_EQ(a.count("manual"), 0u);
}

// Checks the age limit on both sides and what happens when a row's label cannot be trusted. The
// limit itself counts as stale: a row of exactly that age is deleted, one a second younger stays.
TEST_F(ExperimentDatabaseTest, StaleActivatedSnapshotsAreDeleted) {
    const double now = sim::wallClockSeconds();
    struct Case {
        const char* sdk;
        double age;
        bool kept;               // judged in the boot that stored it, on uptime
        bool keptInAnotherBoot;  // judged by the label alone
    };
    const std::vector<Case> cases = {
        {"exactly-three-days", kAPMEStaleSnapshotAge, false, false},
        {"older", kAPMEStaleSnapshotAge + 1, false, false},
        {"a-second-younger", kAPMEStaleSnapshotAge - 1, true, true},
        {"fresh", 0, true, true},
        // Labelled ahead of the clock: within the boot its uptime places it;
        // in another boot its age is unknown.
        {"a-day-ahead", -86400, true, false},
        {"a-year-ahead", -365 * 86400.0, true, false},
    };
    // The rows are stored again for each round, because the round before has deleted some of them.
    for (bool anotherBoot : {false, true}) {
        SCOPED_TRACE(anotherBoot ? "in another boot" : "in the same boot");
        for (const auto& c : cases) {
            // A negative age puts the label ahead of the clock: -86400 gives now + 86400, a day in
            // the future.
            ASSERT_TRUE(
                database_->activateSnapshot(testSnapshot(c.sdk, {{1, "a", 1}}), now - c.age));
        }
        if (anotherBoot) {
            const std::string boot = "0f0f0f0f-0000-4000-8000-000000000001";
            // Set only after the rows are stored, so they carry the earlier boot session and the
            // deletion runs in a different one. Set sooner, both would match and the round would
            // repeat the first.
            sim::setSysctlOverride("kern.bootsessionuuid",
                                   std::vector<std::uint8_t>(boot.begin(), boot.end() + 1));
        }
        ASSERT_TRUE(database_->deleteStaleActivatedSnapshots());
        // Taken away again so that what runs afterwards sees the usual boot session.
        sim::setSysctlOverride("kern.bootsessionuuid", std::nullopt);
        auto a = activated();
        for (const auto& c : cases) {
            EXPECT_EQ(a.count(c.sdk) == 1, anotherBoot ? c.keptInAnotherBoot : c.kept) << c.sdk;
        }
    }
}

// Gives two SDKs a row in each of the three tables, then deletes one SDK per table. The other
// SDK's row must stay, which shows that a delete is limited by both name and table.
TEST_F(ExperimentDatabaseTest, DeletesOneSDKFromOneTable) {
    const double now = sim::wallClockSeconds();
    for (const char* sdk : {"one", "two"}) {
        ASSERT_TRUE(
            database_->activateSnapshot(testSnapshot(sdk, {{1, "a", 1}, {0, "l", 1}}), now));
        ASSERT_TRUE(
            database_->upsertPendingExperimentSnapshots({testSnapshot(sdk, {{2, "b", 1}})}));
    }
    ASSERT_TRUE(database_->deleteActivatedExperimentsOfSDKName("one"));
    ASSERT_TRUE(database_->deletePendingExperimentsOfSDKName("two"));
    ASSERT_TRUE(database_->deleteLaunchedExperimentSDKName("two"));
    EXPECT_EQ(activated().count("one"), 0u);
    EXPECT_EQ(activated().count("two"), 1u);
    EXPECT_EQ(pending().count("one"), 1u);
    EXPECT_EQ(pending().count("two"), 0u);
    EXPECT_EQ(launched().count("one"), 1u);
    EXPECT_EQ(launched().count("two"), 0u);

    NSError error;
    // An empty name is an error, not a delete that happens to match no row.
    EXPECT_FALSE(database_->deleteActivatedExperimentsOfSDKName("", &error));
    EXPECT_EQ(error.code, 1);
}

// The block's return value decides the outcome. The activation inside the first block is undone
// because the block returns false, whatever the activation itself returned.
TEST_F(ExperimentDatabaseTest, FailedTransactionRollsBack) {
    const double now = sim::wallClockSeconds();
    EXPECT_FALSE(database_->performTransaction([&] {
        database_->activateSnapshot(testSnapshot("sdk", {{1, "a", 1}}), now);
        return false;
    }));
    EXPECT_TRUE(monitorLogged(810007));
    EXPECT_TRUE(activated().empty());
    // The same work succeeds straight afterwards, so the rollback has not left a transaction open
    // behind it.
    EXPECT_TRUE(database_->performTransaction([&] {
        return database_->activateSnapshot(testSnapshot("sdk", {{1, "a", 1}}), now);
    }));
    EXPECT_EQ(activated().size(), 1u);
}

// One row that does not decode is deleted with a line; the rows behind it
// are read and activated.
TEST_F(ExperimentDatabaseTest, RecordThatDoesNotDecodeIsSetAsideAndTheOthersRead) {
    // Written through the store underneath, since the snapshot calls take built snapshots and
    // could not produce bytes that fail to decode.
    Dictionary record{{"sdk_name", "bad"},
                      {"snapshotProto", Value(Data{0xff, 0xff, 0xff})},
                      {"timestamp", 1.0},
                      {"manually_activated", 0}};
    ASSERT_TRUE(database_->sqliteStore()->upsertRecord(record, kAPMEPendingSnapshotTable));
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({testSnapshot("sdk", {{2, "b", 1}})}));
    auto read = pending();
    EXPECT_EQ(read.size(), 1u);
    EXPECT_TRUE(read.count("sdk"));
    EXPECT_TRUE(monitorLogged(810010));
    // The read itself has removed the bad row, not just skipped it, so later reads and the
    // activation below no longer meet it.
    EXPECT_EQ(database_->sqliteStore()->rowCount(kAPMEPendingSnapshotTable), 1);
    NSError error;
    EXPECT_TRUE(database_->activatePendingSnapshotsAutomatically(&error));
    EXPECT_TRUE(activated().count("sdk"));
}

// Reset empties the tables but keeps the file and the open connection, so the same object can be
// written to at once.
TEST_F(ExperimentDatabaseTest, ResetEmptiesEveryTable) {
    const double now = sim::wallClockSeconds();
    ASSERT_TRUE(database_->activateSnapshot(testSnapshot("sdk", {{1, "a", 1}, {0, "l", 1}}), now));
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({testSnapshot("sdk", {{2, "b", 1}})}));
    database_->reset();
    EXPECT_TRUE(activated().empty());
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(launched().empty());
    EXPECT_TRUE(std::filesystem::exists(path_));
    // And it keeps working.
    EXPECT_TRUE(database_->upsertPendingExperimentSnapshots({testSnapshot("sdk", {{2, "b", 1}})}));
}

// Checks that time, manual mark and flag values come back from the file with their types: one flag
// is text, the other a fraction.
TEST_F(ExperimentDatabaseTest, SnapshotsSurviveReopening) {
    const double now = sim::wallClockSeconds();
    auto snapshot = testSnapshot("sdk", {{4, "s", Value("text")}, {5, "d", Value(0.5)}}, now - 3);
    snapshot->setManuallyActivated(true);
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({snapshot}));
    // This resets the pointer and so destroys the database object; it is not the database's own
    // reset(), which would empty the tables.
    database_.reset();
    database_ = APMEDatabase::initWithPath(path_);
    ASSERT_NE(database_, nullptr);
    auto p = pending();
    ASSERT_EQ(p.count("sdk"), 1u);
    EXPECT_EQ(p["sdk"]->timestamp(), now - 3);
    EXPECT_TRUE(p["sdk"]->manuallyActivated());
    EXPECT_EQ(APMPBFlagGetValue(p["sdk"]->flagByName("s").get()), Value("text"));
    EXPECT_EQ(APMPBFlagGetValue(p["sdk"]->flagByName("d").get()), Value(0.5));
}

// Having no path at all gives no database, while a file with unusable tables is replaced and the
// open succeeds.
TEST(ExperimentDatabaseOpenTest, UnusableFilesAreRefused) {
    sim::TemporaryHome home;
    APMEManager::monitor().clearLines();
    EXPECT_EQ(APMEDatabase::initWithPath(std::nullopt), nullptr);
    EXPECT_TRUE(monitorLogged(810000));

    // A table of the right name with other columns cannot be used: the
    // file is kept aside, never deleted, and a new one takes its place.
    const auto path = (home.path() / "bad.sql").string();
    {
        // Lives in its own block so that this connection is closed before the database opens the
        // same file.
        ZVUSQLiteDatabase db;
        ASSERT_TRUE(db.open(path));
        ASSERT_TRUE(db.exec("CREATE TABLE activated_snapshot_table (other INTEGER NOT NULL)"));
    }
    // Cleared so that the code looked for below can only come from this second open.
    APMEManager::monitor().clearLines();
    auto database = APMEDatabase::initWithPath(path);
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(monitorLogged(810002));
    EXPECT_TRUE(std::filesystem::exists(ZVUSQLiteDamagedCopyPath(path)));
    EXPECT_TRUE(database->upsertPendingExperimentSnapshots({testSnapshot("sdk", {{2, "b", 1}})}));
}

// Tables that cannot be made because another process holds the file leave
// the file and what it holds as they are, for a later start.
TEST(ExperimentDatabaseOpenTest, AFileLockedAtTheStartIsKept) {
    sim::TemporaryHome home;
    sim::useVirtualClock();
    const auto path = (home.path() / "locked.sql").string();
    {
        // The block closes this database before the lock is taken, leaving one activated row to
        // look for at the end.
        auto database = APMEDatabase::initWithPath(path);
        ASSERT_NE(database, nullptr);
        ASSERT_TRUE(database->activateSnapshot(testSnapshot("sdk", {{1, "a", 1}}),
                                               sim::wallClockSeconds()));
    }
    ZVUSQLiteDatabase other;
    ASSERT_TRUE(other.open(path));
    // A second connection stands for the other process. SQLite's exclusive transaction keeps other
    // connections from writing until it ends.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(APMEDatabase::initWithPath(path, 10), nullptr);
    EXPECT_TRUE(std::filesystem::exists(path));
    // A lock is not damage: setting the file aside here would lose good data over a passing
    // condition.
    EXPECT_FALSE(std::filesystem::exists(ZVUSQLiteDamagedCopyPath(path)));
    ASSERT_TRUE(other.exec("ROLLBACK"));
    auto database = APMEDatabase::initWithPath(path);
    ASSERT_NE(database, nullptr);
    auto activated = database->fetchAllActivatedSnapshots();
    ASSERT_TRUE(activated.has_value());
    // The row written before the lock is still there, so the refused open changed nothing.
    EXPECT_EQ(activated->size(), 1u);
    sim::useRealClock();
}

}  // namespace
