// A start while another process holds the remote-configuration file
// (BEGIN EXCLUSIVE) for longer than the start, with the program's own
// start-up fetch-and-activate, played from the run before to the run after:
// the active values are never lost nor answered empty, the start does not
// wait for the lock, and no marker (ETag, fetch time, last activation time)
// moves ahead of content that is not stored.

#include <gtest/gtest.h>

#include <future>

#include "platform/defaults/NSUserDefaults.h"
#include "services/remoteconfig/RCNConfigContent.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"
#include "services/util/ZVUSQLite.h"

namespace {

// How long one statement waits on the other process's lock.
constexpr int kBusyMilliseconds = 20;

struct Server {
    const char* name;
    bool moves;  // the template changes to v2 between the runs
};

std::string nameOf(const ::testing::TestParamInfo<Server>& info) {
    return info.param.name;
}

class LockedStartTest : public BackendFixture, public ::testing::WithParamInterface<Server> {
  protected:
    void TearDown() override {
        if (other_.isOpen()) unlock();
        quit();
        BackendFixture::TearDown();
    }
    std::string path() const { return RCNConfigDBManager::remoteConfigPathForDatabase(); }

    // The program's start: the store, its content, the instance and its
    // defaults. Returns false when the start waited on the virtual clock
    // (which nothing moves meanwhile) instead of answering.
    bool start() {
        const auto before = sim::Clock::now();
        auto started = std::async(std::launch::async, [this] {
            db_ = RCNConfigDBManager::managerWithPath(path(), kBusyMilliseconds);
            content_ = std::make_shared<RCNConfigContent>(db_);
            config_ = std::make_shared<DIROdadevOvered>(VUVEzu::kDefaultAppName, "reruzera",
                                                        remoteConfigTestOptions(), nullptr, db_,
                                                        content_);
            config_->setDefaults(Dictionary{{"k", "d"}});
            return k();
        });
        // A real-time guard only: a start that waits for the lock on the
        // virtual clock never ends by itself.
        if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                sim::advanceClock(sim::seconds(120));
            started.get();
            return false;
        }
        answeredAtStart_ = started.get();
        return sim::Clock::now() == before;
    }
    void quit() {
        if (!config_) return;
        DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([] {});
        sim::MainLoop::runUntilIdle();
        // A quit waits for the writes the file takes; what the store still
        // holds back for the lock is lost with it.
        db_->waitForQueue();
        config_.reset();
        content_.reset();
        db_.reset();
        NSUserDefaults::resetForTesting();
    }
    std::string k() const { return config_->configValueForKey("k")->stringValue().value_or("?"); }
    DIROdadevOveredFetchAndActivateStatus fetchAndActivate() {
        std::optional<DIROdadevOveredFetchAndActivateStatus> status;
        config_->fetchAndActivateWithCompletionHandler(
            [&](DIROdadevOveredFetchAndActivateStatus s, std::optional<NSError>) { status = s; });
        EXPECT_TRUE(pumpUntil([&] { return status.has_value(); }));
        return status.value_or(DIROdadevOveredFetchAndActivateStatus::Error);
    }
    // Whether an activation changed the active values.
    bool activate() {
        std::promise<bool> changed;
        config_->activateWithCompletion(
            [&](bool done, std::optional<NSError>) { changed.set_value(done); });
        return changed.get_future().get();
    }
    // The file once nobody holds it: its active rows.
    int64_t activeRows() {
        ZVUSQLiteDatabase raw;
        EXPECT_TRUE(raw.open(path()));
        return raw.queryInt64("SELECT count(*) FROM main_active").value_or(-1);
    }
    void lock() {
        ASSERT_TRUE(other_.open(path()));
        ASSERT_TRUE(other_.exec("BEGIN EXCLUSIVE"));
    }
    void unlock() {
        other_.exec("COMMIT");
        other_.close();
    }
    // Lets the store's retries run once the lock has ended.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            sim::advanceClock(sim::seconds(RCNConfigDBManager::kLockedRetrySeconds));
            db_->waitForQueue();
        }
        // The load lands on the global queue.
        EXPECT_TRUE(pumpUntil([&] { return content_->initializationSuccessful(); }));
        DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([] {});
    }
    // The next morning: the minimum fetch interval has passed.
    void overnight() { sim::advanceClock(sim::seconds(13 * 3600)); }
    std::string newest() const { return GetParam().moves ? "v2" : "v1"; }

    std::shared_ptr<RCNConfigDBManager> db_;
    std::shared_ptr<RCNConfigContent> content_;
    std::shared_ptr<DIROdadevOvered> config_;
    std::string answeredAtStart_;
    ZVUSQLiteDatabase other_;
};

TEST_P(LockedStartTest, TheActiveValuesOutliveAStartUnderAnotherProcesssLock) {
    // The run before: v1 fetched, activated and stored.
    service().setValue(kRCProject, "reruzera", "k", "v1");
    ASSERT_TRUE(start());
    EXPECT_EQ(fetchAndActivate(), DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote);
    EXPECT_EQ(k(), "v1");
    quit();
    ASSERT_EQ(activeRows(), 1);
    if (GetParam().moves) service().setValue(kRCProject, "reruzera", "k", "v2");
    const std::size_t requestsBefore = backend_.requests("remoteconfig").size();

    for (bool quitUnderTheLock : {false, true}) {
        SCOPED_TRACE(quitUnderTheLock ? "quit while the lock is held" : "the lock ends first");
        overnight();
        lock();
        // The start answers at once (the stored values cannot be read yet:
        // the defaults stand in), and its fetch-and-activate neither
        // activates nor marks anything over the unread store.
        ASSERT_TRUE(start()) << "the start waited for the lock";
        EXPECT_TRUE(answeredAtStart_ == "v1" || answeredAtStart_ == "d") << answeredAtStart_;
        const auto status = fetchAndActivate();
        EXPECT_NE(status, DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote);
        EXPECT_TRUE(k() == "v1" || k() == "d") << k();

        if (!quitUnderTheLock) {
            unlock();
            settle();
            EXPECT_EQ(k(), "v1");
            // The stored last activation time is read back before any
            // activation decides on it: the stored fetch is already active.
            EXPECT_FALSE(activate());
            EXPECT_EQ(k(), "v1");
        }
        quit();
        if (quitUnderTheLock) unlock();
        EXPECT_EQ(activeRows(), 1);

        // The next run, the file free: what the server holds now arrives.
        ASSERT_TRUE(start());
        EXPECT_EQ(answeredAtStart_, "v1");
        const auto next = fetchAndActivate();
        EXPECT_EQ(k(), newest());
        if (GetParam().moves) {
            EXPECT_EQ(next, DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote);
        }
        EXPECT_GT(backend_.requests("remoteconfig").size(), requestsBefore);
        quit();
        EXPECT_EQ(activeRows(), 1);
        ASSERT_TRUE(start());
        EXPECT_EQ(answeredAtStart_, newest());
        quit();
        // The template moves on for the second round.
        if (GetParam().moves) service().setValue(kRCProject, "reruzera", "k", "v1");
        ASSERT_TRUE(start());
        // Brings the stored values back to v1 for the second round.
        overnight();
        fetchAndActivate();
        EXPECT_EQ(k(), "v1");
        quit();
        if (GetParam().moves) service().setValue(kRCProject, "reruzera", "k", "v2");
    }
}

// The lock comes after the start has read everything back: the fetch holds
// in memory, its writes wait for the file. A quit under the lock loses them,
// and every marker of that fetch with them: the next run, still within the
// fetch interval, fetches again instead of taking the stored content for
// what the server holds.
TEST_P(LockedStartTest, AFetchHeldBackByALockLeavesNoMarkerAheadAcrossAQuit) {
    service().setValue(kRCProject, "reruzera", "k", "v1");
    ASSERT_TRUE(start());
    fetchAndActivate();
    EXPECT_EQ(k(), "v1");
    quit();
    if (GetParam().moves) service().setValue(kRCProject, "reruzera", "k", "v2");

    overnight();
    ASSERT_TRUE(start());
    EXPECT_EQ(answeredAtStart_, "v1");
    lock();
    fetchAndActivate();
    EXPECT_EQ(k(), newest());
    quit();
    unlock();
    EXPECT_EQ(activeRows(), 1);

    ASSERT_TRUE(start());
    EXPECT_EQ(answeredAtStart_, "v1");
    fetchAndActivate();
    EXPECT_EQ(k(), newest());
    quit();
    ASSERT_TRUE(start());
    EXPECT_EQ(answeredAtStart_, newest());
}

INSTANTIATE_TEST_SUITE_P(Server, LockedStartTest,
                         ::testing::Values(Server{"HoldsV2", true}, Server{"StillHoldsV1", false}),
                         nameOf);

}  // namespace
