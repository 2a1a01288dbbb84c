/*
 * Runs the experiments task manager against a simulated service, a database file and a virtual
 * clock, and checks when it fetches, what it stores and what it reports. A typical test registers
 * a client, sets an answer, calls start(), fires the alarm and then compares stored time stamps,
 * database rows, delegate calls and monitor lines. Work runs on a queue, so drain() has to come
 * before results are read, and the database is read inside queue_->sync. Building a second manager
 * over the same database acts out a restart. The last test turns to the simulated service itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/dispatch/ClockTesting.h"
#include "services/experiments/tests/TaskManagerTestSupport.h"
#include "services/measurement/APMExtensions.h"
#include "services/util/ZVUSQLite.h"

namespace {

using Flag = sim::ExperimentsBackend::Flag;
using Experiment = sim::ExperimentsBackend::Experiment;

// Records what the task manager reports; answers whether to fetch as told.
class RecordingDelegate : public APMETaskManagerDelegate {
  public:
    // With false, a due alarm sends no request and the task manager only schedules the next one.
    bool shouldFetch = true;
    int starts = 0;
    // These three hold the latest start only, while the vectors below grow by one entry per call,
    // so their size counts the calls.
    APMEDatabase::Snapshots activated, pending, launched;
    std::vector<APMEDatabase::Snapshots> fetched;
    std::vector<std::map<std::string, NSError>> errors;
    std::vector<APMEDatabase::Snapshots> upserted;

    bool taskManagerShouldFetchExperiments(APMETaskManager&) override { return shouldFetch; }
    void taskManagerDidStart(APMETaskManager&, const APMEDatabase::Snapshots& a,
                             const APMEDatabase::Snapshots& p,
                             const APMEDatabase::Snapshots& l) override {
        ++starts;
        activated = a;
        pending = p;
        launched = l;
    }
    void taskManagerDidFinishFetching(APMETaskManager&, const APMEDatabase::Snapshots& s,
                                      const std::map<std::string, NSError>& e) override {
        // Pushed together with the errors, so fetched[i] and errors[i] belong to the same answer.
        fetched.push_back(s);
        errors.push_back(e);
    }
    void taskManagerDidUpsertPendingSnapshots(APMETaskManager&,
                                              const APMEDatabase::Snapshots& s) override {
        upserted.push_back(s);
    }
};

class ExperimentTaskManagerTest : public TaskManagerFixture {
  protected:
    // The delegate is set before the start so that the start report reaches it, and drain() waits
    // until that report is in. Calling this twice replaces the manager but keeps the database, as
    // a restart would.
    void start() {
        makeTaskManager();
        taskManager_->setDelegate(delegate_);
        taskManager_->startTaskManager();
        drain();
    }
    // Reads the pending table on the queue, keyed by SDK name. A failed read looks like an empty
    // table, so a test that expects nothing pending cannot tell the two apart.
    std::map<std::string, std::shared_ptr<APMESnapshot>> storedPending() {
        std::map<std::string, std::shared_ptr<APMESnapshot>> out;
        queue_->sync([&] {
            for (const auto& s : taskManager_->database()->fetchAllPendingSnapshots().value_or(
                     APMEDatabase::Snapshots{})) {
                out[s->SDKName()] = s;
            }
        });
        return out;
    }

    // Tests that loop over cases put a new one here before start(), or calls from the previous
    // round would be counted.
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(ExperimentTaskManagerTest, NextFetchTimeFollowsSuccessesAndFailures) {
    // Started two days ago, so that every time stored below is in the past.
    const double now = sim::wallClockSeconds();
    // Two days are 172800 s, more than the last retry step of 113400 s, so even that step lies in
    // the past.
    const double init = now - 2 * 86400;
    const double day = 86400, year = 365 * day;
    // Earlier successes and failures, long enough ago that their retries
    // reach into the past only.
    const double past = now - day;
    struct Case {
        const char* label;
        // The first call on a manager follows a different rule from later ones: it gives the later
        // of now + 10 and four hours after the last success.
        bool initial;
        double success;
        double failure;
        double expected;
    };
    // A success sets the base at success + 14400. Failures retry at fixed steps of 1800, 5400,
    // 12600, 27000, 55800 and 113400 s, counted from that base or, with no success, from the
    // start; the first step after the failure is taken. Failing at init + 3600 gives init + 5400,
    // and failing 5401 s past the base just misses 5400 and gives 12600. At 113400 no step is left
    // and the result is 0.
    const std::vector<Case> cases = {
        {"first start ever", true, 0, 0, now + 10},
        {"first of process after a recent success", true, now - 3600, 0, now + 3 * 3600},
        {"first of process after an old success", true, now - 5 * 3600, 0, now + 10},
        {"after a success", false, now - 3600, 0, now - 3600 + 14400},
        {"never succeeded, failed 1 h after start", false, 0, init + 3600, init + 5400},
        {"never succeeded, failed just before the last step", false, 0, init + 113399,
         init + 113400},
        {"never succeeded, retries exhausted", false, 0, init + 113400, 0},
        {"failed after a success", false, past - 100, past - 50, past - 100 + 14400 + 1800},
        {"failed long after a success", false, past - 100, past - 100 + 14400 + 5401,
         past - 100 + 14400 + 12600},
        // Stored under a clock that was ahead: unknown. A success as none, a
        // failure as one just now.
        {"first of process, success a day ahead", true, now + day, 0, now + 10},
        {"first of process, success a year ahead", true, now + year, 0, now + 10},
        {"success a day ahead", false, now + day, 0, 14400},
        {"failure a year ahead after a recent success", false, now - 3600, now + year,
         now - 3600 + 14400 + 1800},
        {"failure a day ahead after a recent success", false, now - 3600, now + day,
         now - 3600 + 14400 + 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new manager for each case, because the first call changes the manager for good.
        makeTaskManager(init);
        // Uses up the first call, whose result does not matter, so that the next line meets the
        // rule for later ones.
        if (!c.initial) taskManager_->fetchTimeFromLastSuccessfulTimestamp(0, 0);
        EXPECT_DOUBLE_EQ(taskManager_->fetchTimeFromLastSuccessfulTimestamp(c.success, c.failure),
                         c.expected);
        EXPECT_TRUE(taskManager_->hasMadeInitialFetch());
    }
}

TEST_F(ExperimentTaskManagerTest, FetchStoresPendingSnapshotsAndSchedulesTheNext) {
    addClient("app_measurement");
    service().setSnapshot("app_measurement", {Experiment{17, {Flag{"f", std::int64_t{1}}}},
                                              Experiment{std::nullopt, {Flag{"l", true}}}});
    start();
    const double started = sim::wallClockSeconds();
    EXPECT_EQ(scheduled(), started + 10);
    // Stops one second short of the alarm to show that nothing is sent early.
    sim::advanceClock(sim::seconds(9));
    drain();
    EXPECT_EQ(fetches(), 0u);

    fireAndWaitForAnswer();
    ASSERT_EQ(fetches(), 1u);
    EXPECT_EQ(backend_.requests("experiments")[0].status, 200);
    // The success is stamped with the time at which the alarm fired, so the next fetch is due
    // exactly 14400 s after it.
    const double fetchedAt = started + 10;
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), fetchedAt);
    EXPECT_EQ(scheduled(), fetchedAt + 14400);

    ASSERT_EQ(delegate_->fetched.size(), 1u);
    ASSERT_EQ(delegate_->fetched[0].size(), 1u);
    // The experiment sent without an id reads back under id 0.
    EXPECT_EQ(experimentIDsOf(delegate_->fetched[0][0]), (std::vector<long long>{0, 17}));
    auto pending = storedPending();
    ASSERT_EQ(pending.count("app_measurement"), 1u);
    // A fetched snapshot is stored as not manually activated, which lets the next start activate
    // it without being asked.
    EXPECT_FALSE(pending["app_measurement"]->manuallyActivated());
    EXPECT_EQ(APMPBFlagGetValue(pending["app_measurement"]->flagByName("l").get()), Value(true));

    // What the service received.
    auto received = service().received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].platform, "macos");
    EXPECT_EQ(received[0].libraryVersion, 10000);
    ASSERT_EQ(received[0].clients.size(), 1u);
    EXPECT_EQ(received[0].clients[0].sdkName, "app_measurement");
    EXPECT_EQ(received[0].clients[0].version, 7);
    // The hash covers the client's diversion key, a dash and the SDK name, so the key itself does
    // not appear in the request.
    EXPECT_EQ(received[0].clients[0].hashedDiversionKey, *apm_MD5String("key-app_measurement"));

    // The next one comes four hours later.
    fireAndWaitForAnswer();
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), fetchedAt + 14400);
}

// Snapshots of names the request did not carry are not stored: their
// launched flags would be loaded at every start with nobody to delete them.
TEST_F(ExperimentTaskManagerTest, SnapshotsOfUnregisteredNamesAreNotStored) {
    addClient("app_measurement");
    // A hostile answer: launched flags for names the request did not carry.
    std::map<std::string, std::vector<Experiment>> answer;
    for (const std::string name : {"app_measurement", "junk0", "junk1", "junk2"})
        answer[name] = {Experiment{std::nullopt, {Flag{"l", true}}}};
    sim::BackendScript script;
    // The body has to be gzip, since the client inflates it itself. The last argument chooses the
    // form of the answer: false puts the snapshots in the answer's own list, true inside the
    // answers per SDK.
    script.body =
        sim::ExperimentsBackend::gzip(sim::ExperimentsBackend::encodeResponse(answer, {}, false));
    backend_.enqueue("experiments", "fetch", script);
    start();
    fireAndWaitForAnswer();
    ASSERT_EQ(delegate_->fetched.size(), 1u);
    ASSERT_EQ(delegate_->fetched[0].size(), 1u);
    EXPECT_EQ(delegate_->fetched[0][0]->SDKName(), "app_measurement");
    const auto pending = storedPending();
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.count("app_measurement"), 1u);
    EXPECT_TRUE(monitorLogged(820029));

    // The next start launches only the registered name's flags.
    taskManager_->alarm()->cancel();
    drain();
    start();
    // The fetched snapshot was pending and not manual, so this start activates it and its launched
    // flag is reported.
    ASSERT_EQ(delegate_->launched.size(), 1u);
    EXPECT_EQ(delegate_->launched[0]->SDKName(), "app_measurement");
}

// Rows that earlier versions stored for names nobody registered: once a
// client has registered, each table keeps only the newest few of them, and
// every registered name's rows, however old.
TEST_F(ExperimentTaskManagerTest, StoredRowsOfUnregisteredNamesAreBoundedOnceClientsRegister) {
    const double now = sim::wallClockSeconds();
    // Both counts have to exceed kAPMEMaxUnregisteredSnapshotRows; otherwise nothing would be
    // deleted and the loops over expected names would begin below zero.
    constexpr long kJunk = 3000;
    constexpr long kManualJunk = 150;
    {
        // The block ends this handle before the task manager opens the same file.
        auto database = APMEDatabase::initWithPath(databasePath_);
        ASSERT_TRUE(database->performTransaction([&] {
            // This row is older than all the junk, whose times run from now - 8000 upwards, so it
            // would be the first to go if age alone decided.
            bool ok = database->activateSnapshot(
                testSnapshot("app_measurement", {{0, "l", 1}, {5, "a", 1}}), now - 9000);
            for (long i = 0; i < kJunk; ++i) {
                // Once a write has failed, the && skips the remaining ones, so a later success
                // cannot hide the failure. Activating a junk snapshot leaves a row in the launched
                // and in the activated table, although it has launched flags only.
                ok = ok && database->activateSnapshot(
                               testSnapshot("junk" + std::to_string(i), {{0, "l", 1}}),
                               now - 8000 + static_cast<double>(i));
            }
            APMEDatabase::Snapshots manual;
            for (long i = 0; i < kManualJunk; ++i) {
                manual.push_back(testSnapshot("manual" + std::to_string(i), {{1, "m", 1}},
                                              now - 500 + static_cast<double>(i)));
                // Marked manual so that start() leaves these rows pending; otherwise it would
                // activate them and the pending table would have nothing to trim.
                manual.back()->setManuallyActivated(true);
            }
            return ok && database->upsertPendingExperimentSnapshots(manual);
        }));
    }
    using Fetch = std::optional<APMEDatabase::Snapshots> (APMEDatabase::*)(NSError*);
    // Takes the fetch method as a member pointer, so one helper reads any of the three tables.
    // Names go into a set because only which rows survive matters, not their order.
    auto storedNames = [&](Fetch fetch) {
        std::set<std::string> names;
        queue_->sync([&] {
            for (const auto& s :
                 (taskManager_->database()->*fetch)(nullptr).value_or(APMEDatabase::Snapshots{})) {
                names.insert(s->SDKName());
            }
        });
        return names;
    };
    // Fires the alarm when no fetch is wanted. No answer comes that could be waited for, so the
    // sign that the work is done is a new scheduled time. A failed ASSERT leaves only this lambda,
    // and the test itself goes on.
    auto fire = [&] {
        const double due = scheduled();
        sim::advanceClock(sim::seconds(due - sim::wallClockSeconds()));
        ASSERT_TRUE(waitFor([&] { return scheduled() != due; }));
    };
    delegate_->shouldFetch = false;
    start();
    // The first start loads all the junk: trimming happens when the alarm fires, not at the start.
    ASSERT_EQ(delegate_->launched.size(), static_cast<std::size_t>(kJunk + 1));

    // While no client has registered, nothing is known to be junk.
    fire();
    EXPECT_EQ(storedNames(&APMEDatabase::fetchAllLaunchedSnapshots).size(),
              static_cast<std::size_t>(kJunk + 1));
    EXPECT_FALSE(monitorLogged(820030));

    // Registering while the manager runs is enough; the next alarm takes the new name into
    // account.
    addClient("app_measurement");
    fire();
    const long kept = kAPMEMaxUnregisteredSnapshotRows;
    std::set<std::string> expected{"app_measurement"};
    // A higher number means a newer row, so the survivors are the last `kept` of them.
    for (long i = kJunk - kept; i < kJunk; ++i) expected.insert("junk" + std::to_string(i));
    EXPECT_EQ(storedNames(&APMEDatabase::fetchAllLaunchedSnapshots), expected);
    EXPECT_EQ(storedNames(&APMEDatabase::fetchAllActivatedSnapshots), expected);
    std::set<std::string> expectedPending;
    for (long i = kManualJunk - kept; i < kManualJunk; ++i)
        expectedPending.insert("manual" + std::to_string(i));
    EXPECT_EQ(storedNames(&APMEDatabase::fetchAllPendingSnapshots), expectedPending);
    // Gathers the counts from all lines of this code, so that a second line, or one line per
    // table, would make the comparison fail.
    std::vector<Value> counts;
    for (const auto& line : APMEManager::monitor().lines()) {
        if (line.messageCode == 820030)
            counts.insert(counts.end(), line.contexts.begin(), line.contexts.end());
    }
    // One line reports the total over the three tables; junk counts twice because it had rows in
    // two of them. If the bound were 100, this would be 2 * 2900 + 50 = 5850.
    EXPECT_EQ(counts, std::vector<Value>{Value(2 * (kJunk - kept) + (kManualJunk - kept))});

    // Within the bound nothing more goes, and the next start loads the rest.
    APMEManager::monitor().clearLines();
    fire();
    EXPECT_FALSE(monitorLogged(820030));
    taskManager_->alarm()->cancel();
    drain();
    start();
    EXPECT_EQ(delegate_->launched.size(), static_cast<std::size_t>(kept + 1));
    EXPECT_EQ(delegate_->activated.size(), static_cast<std::size_t>(kept + 1));
}

TEST_F(ExperimentTaskManagerTest, FailedAnswersRetryWithBackoff) {
    struct Case {
        const char* label;
        sim::BackendScript script;
        bool backoff;
    };
    sim::BackendScript notGzip;
    notGzip.body = "this is not gzip";
    sim::BackendScript notAResponse;
    // Valid gzip around an invalid message: each byte has its continuation bit set, so the first
    // varint never ends. This gets past inflating and fails at decoding.
    notAResponse.body = sim::ExperimentsBackend::gzip("\xff\xff\xff\xff");
    // A well-made answer for the registered client, only larger than any
    // answer may be: refused before it is decoded.
    std::vector<Flag> flags;
    // Each flag adds about 100 bytes, mostly its name, so the loop ends just past the limit. The
    // number at the end keeps the names distinct.
    for (std::size_t bytes = 0; bytes <= kAPMExperimentMaxAnswerBytes; bytes += 100)
        flags.push_back(Flag{std::string(90, 'f') + std::to_string(bytes), std::int64_t{1}});
    sim::BackendScript tooLarge;
    tooLarge.body = sim::ExperimentsBackend::gzip(sim::ExperimentsBackend::encodeResponse(
        {{"app_measurement", {Experiment{3, flags}}}}, {}, false));
    flags.clear();
    // Only 429 and 503 call for the long backoff; the other failures follow the ordinary retry
    // steps.
    const std::vector<Case> cases = {
        {"429", sim::BackendScript::withStatus(429), true},
        {"503", sim::BackendScript::withStatus(503), true},
        {"500", sim::BackendScript::withStatus(500), false},
        {"400", sim::BackendScript::withStatus(400), false},
        // A 200 that brings nothing usable is no success either.
        {"200 that does not inflate", notGzip, false},
        {"200 that does not decode", notAResponse, false},
        {"200 that inflates past the answer limit", tooLarge, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Storage, service, monitor and delegate outlive a round and are reset here. The database
        // is kept: the snapshot that the previous round's retry stored is activated by start(), so
        // the pending table is empty again.
        storage_->clearAllData();
        backend_.reset();
        APMEManager::monitor().clearLines();
        delegate_ = std::make_shared<RecordingDelegate>();
        addClient("app_measurement");
        service().setSnapshot("app_measurement", {Experiment{3, {Flag{"f", std::int64_t{1}}}}});
        // The queued script serves one request. The retry after it gets the snapshot set on the
        // line above.
        backend_.enqueue("experiments", "fetch", c.script);
        start();
        const double init = taskManager_->initializationTimestamp();
        fireAndWaitForAnswer();
        const double failedAt = init + 10;
        EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), failedAt);
        EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), 0);
        EXPECT_EQ(stored(kAPMExperimentFetchBackoffTimestampKey), c.backoff ? failedAt : 0);
        // A failed fetch does not reach the delegate, not even with an empty list, unlike an
        // answer that has no snapshots.
        EXPECT_TRUE(delegate_->fetched.empty());
        EXPECT_TRUE(storedPending().empty());
        EXPECT_TRUE(monitorLogged(820002));
        // Retries: 30 minutes after start, or 12 hours after a backoff.
        EXPECT_EQ(scheduled(), c.backoff ? failedAt + 43200 : init + 1800);

        // The retry succeeds and clears the failure.
        fireAndWaitForAnswer();
        EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), 0);
        EXPECT_EQ(stored(kAPMExperimentFetchBackoffTimestampKey), 0);
        // Only a success later than the failure shows that the stamp comes from the retry.
        EXPECT_GT(stored(kAPMExperimentFetchSuccessTimestampKey), failedAt);
        EXPECT_EQ(storedPending().size(), 1u);
        taskManager_->alarm()->cancel();
        drain();
    }
}

// Snapshots of names nobody registered are set aside before the cap, so that
// junk in front of an answer cannot push a wanted snapshot out, in either
// form of the answer.
TEST_F(ExperimentTaskManagerTest, UnregisteredSnapshotsDoNotCountAgainstTheCap) {
    std::map<std::string, std::vector<Experiment>> snapshots;
    // The junk alone fills the cap exactly, so the wanted snapshot comes one place too late if
    // junk is counted.
    for (std::size_t i = 0; i < kAPMExperimentMaxSnapshotsPerAnswer; ++i) {
        // Sorted before the registered name, as the answer lists them.
        snapshots["aaa_" + std::to_string(1000 + i)] = {
            Experiment{1, {Flag{"f", std::int64_t{1}}}}};
    }
    snapshots["app_measurement"] = {Experiment{3, {Flag{"f", std::int64_t{7}}}}};
    for (const bool inSdkResponses : {false, true}) {
        SCOPED_TRACE(inSdkResponses);
        storage_->clearAllData();
        backend_.reset();
        APMEManager::monitor().clearLines();
        delegate_ = std::make_shared<RecordingDelegate>();
        addClient("app_measurement");
        sim::BackendScript script;
        script.body = sim::ExperimentsBackend::gzip(
            sim::ExperimentsBackend::encodeResponse(snapshots, {}, inSdkResponses));
        backend_.enqueue("experiments", "fetch", script);
        start();
        fireAndWaitForAnswer();
        auto pending = storedPending();
        ASSERT_EQ(pending.size(), 1u);
        ASSERT_EQ(pending.count("app_measurement"), 1u);
        EXPECT_EQ(APMPBFlagGetValue(pending["app_measurement"]->flagByName("f").get()), Value(7));
        EXPECT_TRUE(monitorLogged(820029));
        // 820016 reports refused snapshots. Its absence shows that the junk was set aside before
        // that stage.
        EXPECT_FALSE(monitorLogged(820016));
        taskManager_->alarm()->cancel();
        drain();
    }
}

// The records of an answer are moved into its snapshots, not copied: the
// answer is left without them, and its error codes still read.
TEST_F(ExperimentTaskManagerTest, SnapshotsAreTakenOutOfTheAnswer) {
    // Only decoding is tested, so the manager is built but not started.
    makeTaskManager();
    for (const bool inSdkResponses : {false, true}) {
        SCOPED_TRACE(inSdkResponses);
        // "sdk" gets both a snapshot and an error code, so there is an SDK answer left to look at
        // in either form.
        const std::string bytes = sim::ExperimentsBackend::encodeResponse(
            {{"sdk", {Experiment{4, {Flag{"s", std::string("v")}}}}}}, {{"sdk", 2}},
            inSdkResponses);
        auto response = APMPBExperimentResponse::initWithBuffer(Data(bytes.begin(), bytes.end()));
        ASSERT_TRUE(response);
        auto snapshots = taskManager_->experimentSnapshotsFromExperimentResponse(response.get());
        ASSERT_TRUE(snapshots);
        ASSERT_EQ(snapshots->size(), 1u);
        EXPECT_EQ(APMPBFlagGetValue((*snapshots)[0]->flagByName("s").get()), Value("v"));
        // With the snapshots in the SDK answers this list is empty from the outset; there the loop
        // below does the real check.
        EXPECT_TRUE(APMPBGetArray(response.get(), kAPMPBExperimentResponseSnapshots,
                                  APMPBSnapshot::classObject())
                        ->empty());
        const auto answers = APMPBGetArray(response.get(), kAPMPBExperimentResponseSDKResponses,
                                           APMPBSdkResponse::classObject());
        ASSERT_TRUE(answers);
        for (const auto& answer : *answers) {
            EXPECT_FALSE(APMPBHasField(answer.message().get(), kAPMPBSdkResponseSnapshot));
        }
        // Read after the snapshots were taken, since taking them must not remove what this call
        // needs.
        const auto errors = taskManager_->errorsFromExperimentResponse(response.get());
        ASSERT_TRUE(errors);
        EXPECT_EQ(errors->count("sdk"), 1u);
    }
}

TEST_F(ExperimentTaskManagerTest, RetriesStopWhenExhausted) {
    // A default rather than a queued script, because each of the seven requests has to fail.
    backend_.setDefault("experiments", "fetch", sim::BackendScript::withStatus(500));
    start();
    const double init = taskManager_->initializationTimestamp();
    // 10 s, then 30 min, 1, 2, 4, 8 and 16 hours after start.
    const std::vector<double> retries = {1800, 5400, 12600, 27000, 55800, 113400};
    fireAndWaitForAnswer();
    for (double at : retries) {
        EXPECT_EQ(scheduled() - init, at);
        fireAndWaitForAnswer();
    }
    // One first fetch and six retries.
    EXPECT_EQ(fetches(), 7u);
    // 0 means that no alarm is set, so this manager will not fetch again by itself.
    EXPECT_EQ(scheduled(), 0);
    EXPECT_TRUE(monitorLogged(820024));
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), 0);
}

TEST_F(ExperimentTaskManagerTest, AnswersWithoutSnapshotListUseTheSdkAnswers) {
    addClient("app_measurement");
    addClient("other");
    service().setSnapshotsInSdkResponses(true);
    service().setSnapshot("app_measurement", {Experiment{5, {Flag{"f", 2.5}}}});
    // An error beside a snapshot does not void it: "app_measurement" turns up in the fetched list
    // as well as in the errors.
    service().setError("app_measurement", 2);
    service().setError("other", 9);
    start();
    fireAndWaitForAnswer();
    ASSERT_EQ(delegate_->fetched.size(), 1u);
    ASSERT_EQ(delegate_->fetched[0].size(), 1u);
    EXPECT_EQ(delegate_->fetched[0][0]->SDKName(), "app_measurement");
    EXPECT_EQ(APMPBFlagGetValue(delegate_->fetched[0][0]->flagByName("f").get()), Value(2.5));
    const auto& errors = delegate_->errors[0];
    ASSERT_EQ(errors.size(), 2u);
    // The service's codes are translated and not passed on: 2 becomes -3 and 9 becomes -1.
    EXPECT_EQ(errors.at("app_measurement"), NSError(kAPMExperimentErrorDomain, -3));
    EXPECT_EQ(errors.at("other"), NSError(kAPMExperimentErrorDomain, -1));
}

TEST_F(ExperimentTaskManagerTest, EmptyAnswersAreSuccesses) {
    // An empty body is no gzip stream, so a 204 has to be recognised before inflating; a 200 whose
    // body does not inflate counts as a failure.
    sim::BackendScript noContent = sim::BackendScript::withStatus(204);
    noContent.body = "";
    backend_.enqueue("experiments", "fetch", noContent);
    start();
    fireAndWaitForAnswer();
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), sim::wallClockSeconds());
    EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), 0);
    // The delegate is still called once, with empty lists, and so learns that the fetch has ended.
    ASSERT_EQ(delegate_->fetched.size(), 1u);
    EXPECT_TRUE(delegate_->fetched[0].empty());
    EXPECT_TRUE(delegate_->errors[0].empty());
}

TEST_F(ExperimentTaskManagerTest, PostponesWhenTheClientsDoNotWantExperiments) {
    delegate_->shouldFetch = false;
    start();
    const double due = scheduled();
    sim::advanceClock(sim::seconds(due - sim::wallClockSeconds()));
    // With no request there is no answer to wait for; the changed schedule shows that the alarm
    // was handled.
    ASSERT_TRUE(waitFor([&] { return scheduled() != due; }));
    EXPECT_EQ(fetches(), 0u);
    // Postponing stores the due time as a success although nothing was requested, and that moves
    // the next alarm four hours on.
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), due);
    EXPECT_EQ(scheduled(), due + 14400);
}

TEST_F(ExperimentTaskManagerTest, StartLoadsWhatTheDatabaseHolds) {
    const double now = sim::wallClockSeconds();
    {
        // Filled through a handle of its own, which the block closes before the manager opens the
        // file.
        auto database = APMEDatabase::initWithPath(databasePath_);
        auto manual = testSnapshot("manual", {{1, "a", 1}}, now - 10);
        manual->setManuallyActivated(true);
        // Holds one ordinary experiment and one with id 0. Activating it at the start splits them:
        // 2 is reported as activated and 0 as launched.
        auto automatic = testSnapshot("auto", {{2, "b", 1}, {0, "l", 1}}, now - 20);
        ASSERT_TRUE(database->upsertPendingExperimentSnapshots({manual, automatic}));
        // Exactly at the age limit, which already counts as stale, so this snapshot is missing
        // from the activated ones below.
        ASSERT_TRUE(database->activateSnapshot(testSnapshot("stale", {{3, "c", 1}}),
                                               now - kAPMEStaleSnapshotAge));
        ASSERT_TRUE(database->activateSnapshot(testSnapshot("fresh", {{4, "d", 1}}), now - 5));
    }
    start();
    ASSERT_EQ(delegate_->starts, 1);
    std::map<std::string, std::vector<long long>> activated, pending, launched;
    for (const auto& s : delegate_->activated) activated[s->SDKName()] = experimentIDsOf(s);
    for (const auto& s : delegate_->pending) pending[s->SDKName()] = experimentIDsOf(s);
    for (const auto& s : delegate_->launched) launched[s->SDKName()] = experimentIDsOf(s);
    EXPECT_EQ(activated,
              (std::map<std::string, std::vector<long long>>{{"auto", {2}}, {"fresh", {4}}}));
    // The manual snapshot stays pending, as it waits for an explicit activation.
    EXPECT_EQ(pending, (std::map<std::string, std::vector<long long>>{{"manual", {1}}}));
    EXPECT_EQ(launched, (std::map<std::string, std::vector<long long>>{{"auto", {0}}}));
    EXPECT_TRUE(monitorLogged(820009));
}

TEST_F(ExperimentTaskManagerTest, WithoutADatabaseNothingIsScheduled) {
    // Below a plain file: the database cannot be created.
    { std::ofstream(home_.path() / "plain") << "x"; }
    databasePath_ = (home_.path() / "plain" / "experiments.sql").string();
    start();
    // Without a database the start ends early: the delegate hears nothing and no alarm is set.
    EXPECT_EQ(delegate_->starts, 0);
    EXPECT_EQ(scheduled(), 0);
    EXPECT_EQ(taskManager_->database(), nullptr);
}

TEST_F(ExperimentTaskManagerTest, PersistsTheManagersChanges) {
    start();
    const double now = sim::wallClockSeconds();
    // Id 7 and id 0 together let the later steps follow the activated and the launched part
    // separately.
    auto snapshot = testSnapshot("sdk", {{7, "a", 1}, {0, "l", 2}}, now - 1);
    snapshot->setManuallyActivated(true);
    taskManager_->upsertPendingSnapshots({snapshot});
    drain();
    ASSERT_EQ(delegate_->upserted.size(), 1u);
    // The manual mark has to survive storing, because the next start decides by it whether to
    // activate the snapshot.
    EXPECT_TRUE(storedPending()["sdk"]->manuallyActivated());

    // Activation removes the pending row and splits the snapshot: experiment 7 goes to the
    // activated table, the one with id 0 to the launched table.
    taskManager_->activatePendingSnapshot(snapshot, now);
    drain();
    EXPECT_TRUE(storedPending().empty());
    queue_->sync([&] {
        auto activated = *taskManager_->database()->fetchAllActivatedSnapshots();
        ASSERT_EQ(activated.size(), 1u);
        EXPECT_EQ(experimentIDsOf(activated[0]), std::vector<long long>{7});
    });

    // Going back to defaults deletes the activated experiments of that name but leaves its
    // launched flags in place.
    taskManager_->resetToDefaultsForSDKName("sdk");
    drain();
    queue_->sync([&] {
        EXPECT_TRUE(taskManager_->database()->fetchAllActivatedSnapshots()->empty());
        EXPECT_EQ(taskManager_->database()->fetchAllLaunchedSnapshots()->size(), 1u);
    });

    // Refusals change nothing.
    taskManager_->upsertPendingSnapshots({});
    taskManager_->activatePendingSnapshot(nullptr, now);
    taskManager_->resetToDefaultsForSDKName("");
    drain();
    EXPECT_TRUE(monitorLogged(820020));
    EXPECT_TRUE(monitorLogged(820013));
    EXPECT_TRUE(monitorLogged(820018));
    EXPECT_EQ(delegate_->upserted.size(), 1u);
}

// A pending snapshot the database cannot take now (another process holds
// it) is kept and written once it can, whether it came from a fetch or from
// the manager; a fetch whose snapshots are only held does not count as a
// success, so a quit before they are written does not put off the next one.
TEST_F(ExperimentTaskManagerTest, APendingSnapshotWriteThatFailsIsKeptUntilTheStoreTakesIt) {
    for (const bool fromFetch : {true, false}) {
        SCOPED_TRACE(fromFetch ? "fetched" : "from the manager");
        storage_->clearAllData();
        backend_.reset();
        APMEManager::monitor().clearLines();
        // Both rounds use the same path, and rows from the first would spoil the counts of the
        // second.
        std::filesystem::remove(databasePath_);
        delegate_ = std::make_shared<RecordingDelegate>();
        addClient("app_measurement");
        service().setSnapshot("app_measurement", {Experiment{3, {Flag{"f", std::int64_t{1}}}}});
        makeTaskManager(std::nullopt, 20);
        taskManager_->setDelegate(delegate_);
        taskManager_->startTaskManager();
        // The manager has to have opened the database before the lock is taken, or the start
        // itself would fail and not the write.
        drain();
        ASSERT_EQ(delegate_->starts, 1);

        ZVUSQLiteDatabase other;
        ASSERT_TRUE(other.open(databasePath_));
        // SQLite lets no other connection write while an exclusive transaction is open, so the
        // manager's next write has to fail.
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
        const std::string name = fromFetch ? "app_measurement" : "sdk";
        if (fromFetch) {
            fireAndWaitForAnswer();
            EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), 0);
            // The fetch is recorded as a failure, so it is tried again on the retry steps and not
            // after four hours.
            EXPECT_GT(stored(kAPMExperimentFetchFailureTimestampKey), 0);
        } else {
            auto snapshot = testSnapshot(name, {{7, "a", 1}}, sim::wallClockSeconds());
            snapshot->setManuallyActivated(true);
            taskManager_->upsertPendingSnapshots({snapshot});
            drain();
            // The delegate hears of an upsert only after the rows are stored, so it must not have
            // been called yet.
            EXPECT_TRUE(delegate_->upserted.empty());
        }
        std::size_t held = 0;
        // The count is read on the queue that changes it.
        queue_->sync([&] { held = taskManager_->heldPendingSnapshotCount(); });
        EXPECT_EQ(held, 1u);
        EXPECT_TRUE(monitorLogged(820021));

        // Still held while the lock lasts, written once it ends.
        sim::advanceClock(sim::seconds(ZVUSQLiteRetryDelaySeconds(0)));
        drain();
        queue_->sync([&] { held = taskManager_->heldPendingSnapshotCount(); });
        EXPECT_EQ(held, 1u);
        // The lock has to end before the clock moves on, or the second retry would fail as well.
        ASSERT_TRUE(other.exec("COMMIT"));
        other.close();
        sim::advanceClock(sim::seconds(ZVUSQLiteRetryDelaySeconds(1)));
        drain();
        queue_->sync([&] { held = taskManager_->heldPendingSnapshotCount(); });
        EXPECT_EQ(held, 0u);
        EXPECT_EQ(storedPending().count(name), 1u);
        taskManager_->alarm()->cancel();
        drain();
        // Destroys the manager, unlike its own reset() method, so that it no longer has the file
        // open when the next round removes it.
        taskManager_.reset();
    }
}

TEST_F(ExperimentTaskManagerTest, ResetEmptiesTheDatabaseAndTheTimeStamps) {
    start();
    fireAndWaitForAnswer();
    taskManager_->upsertPendingSnapshots({testSnapshot("sdk", {{7, "a", 1}})});
    // Set by hand because the fetch above succeeded, and a success leaves no failure or backoff
    // stamp to clear.
    storage_->setDouble(1, kAPMExperimentFetchFailureTimestampKey);
    storage_->setDouble(2, kAPMExperimentFetchBackoffTimestampKey);
    drain();
    taskManager_->reset();
    drain();
    EXPECT_TRUE(storedPending().empty());
    for (const char* key :
         {kAPMExperimentFetchSuccessTimestampKey, kAPMExperimentFetchFailureTimestampKey,
          kAPMExperimentFetchBackoffTimestampKey}) {
        // The keys have to be gone; a stored 0 would not do.
        EXPECT_FALSE(storage_->objectForKey(key).has_value()) << key;
    }
}

TEST_F(ExperimentTaskManagerTest, SnapshotsFromDataRefusesEmptyBytes) {
    makeTaskManager();
    // No bytes and no message are refused with different codes, and both give nullopt rather than
    // an empty list, which would mean a valid answer without snapshots.
    EXPECT_FALSE(taskManager_->experimentSnapshotsFromData(Data{}).has_value());
    EXPECT_TRUE(monitorLogged(820025));
    EXPECT_FALSE(taskManager_->experimentSnapshotsFromExperimentResponse(nullptr).has_value());
    EXPECT_TRUE(monitorLogged(820015));
    const std::string bytes = sim::ExperimentsBackend::encodeResponse(
        {{"sdk", {Experiment{4, {Flag{"s", std::string("v")}}}}}}, {}, false);
    // Takes the message bytes already inflated. No client is registered here, and the snapshot of
    // "sdk" is still returned.
    auto snapshots = taskManager_->experimentSnapshotsFromData(Data(bytes.begin(), bytes.end()));
    ASSERT_TRUE(snapshots.has_value());
    ASSERT_EQ(snapshots->size(), 1u);
    EXPECT_EQ(APMPBFlagGetValue((*snapshots)[0]->flagByName("s").get()), Value("v"));
}

TEST_F(ExperimentTaskManagerTest, WorkerQueueMethodsSayWhenCalledElsewhere) {
    makeTaskManager();
    drain();
    APMEManager::monitor().clearLines();
    // Running inside the worker queue must log nothing, while the same call from the test's thread
    // below logs 820028.
    taskManager_->workerQueue()->sync([&] { taskManager_->fetchAllSnapshotsOnWorkerQueue(); });
    EXPECT_FALSE(monitorLogged(820028));
    taskManager_->fetchAllSnapshotsOnWorkerQueue();
    EXPECT_TRUE(monitorLogged(820028));
}

// An answer of many snapshots to refuse costs one monitored line, not one
// or two per snapshot.
TEST_F(ExperimentTaskManagerTest, ManyRefusedSnapshotsLogOnce) {
    makeTaskManager();
    const std::string bytes = sim::ExperimentsBackend::encodeResponse(
        {{"sdk", {Experiment{4, {Flag{"s", std::string("v")}}}}}}, {}, false);
    auto response = APMPBExperimentResponse::initWithBuffer(Data(bytes.begin(), bytes.end()));
    ASSERT_TRUE(response);
    auto list = *APMPBGetArray(response.get(), kAPMPBExperimentResponseSnapshots,
                               APMPBSnapshot::classObject());
    // Each added snapshot is empty and has no name, which makes it one to refuse.
    for (int i = 0; i < 2000; ++i) list.emplace_back(APMPBSnapshot::make());
    APMPBSetArray(response.get(), kAPMPBExperimentResponseSnapshots, list);
    APMEManager::monitor().clearLines();

    auto snapshots = taskManager_->experimentSnapshotsFromExperimentResponse(response.get());
    ASSERT_TRUE(snapshots);
    EXPECT_EQ(snapshots->size(), 1u);
    const auto lines = APMEManager::monitor().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].messageCode, 820016);
    // The single line carries the number refused: the 2000 empty ones, without the good one.
    EXPECT_EQ(lines[0].contexts, std::vector<Value>{Value(2000)});

    // However many well-made snapshots an answer holds, only so many are taken.
    std::vector<APMPBObject> named;
    // Fifty more than the cap, each with its own name, so that only the cap can reduce their
    // number.
    for (std::size_t i = 0; i < kAPMExperimentMaxSnapshotsPerAnswer + 50; ++i) {
        auto copy = APMPBSnapshot::make();
        APMPBSetString(copy.get(), kAPMPBSnapshotSDKName, Value("sdk" + std::to_string(i)));
        named.emplace_back(copy);
    }
    // The call above took the snapshots out of the response, so the list has to be filled again
    // before it is reused.
    APMPBSetArray(response.get(), kAPMPBExperimentResponseSnapshots, named);
    snapshots = taskManager_->experimentSnapshotsFromExperimentResponse(response.get());
    ASSERT_TRUE(snapshots);
    EXPECT_EQ(snapshots->size(), kAPMExperimentMaxSnapshotsPerAnswer);
}

}  // namespace

namespace {

// Tests the simulated service itself, since the fetch tests rely on it to reject malformed
// requests and to record good ones.
TEST(ExperimentsEndpointTest, ChecksAndDecodesRequests) {
    sim::ExperimentsBackend service;
    auto request = APMPBExperimentRequest::make();
    auto app = APMPBAppProperty::make();
    APMPBSetString(app.get(), kAPMPBAppPropertyPlatform, Value("macos"));
    APMPBSetInt64(app.get(), kAPMPBAppPropertyLibraryVersion, 10000);
    APMPBSetMessage(request.get(), kAPMPBExperimentRequestAppProperty, app.get());
    const Data bytes = *request->protoBuffer();
    struct Case {
        const char* label;
        bool gzipHeader;
        std::string body;
        int status;
    };
    // The bodies are plain message bytes even where the header says gzip, and handle() accepts
    // them like that. The last one is a tag for field 1 and a length of 127 with nothing behind
    // it, so decoding runs off the end.
    const std::vector<Case> cases = {
        {"request", true, std::string(bytes.begin(), bytes.end()), 200},
        {"not declared gzip", false, std::string(bytes.begin(), bytes.end()), 400},
        {"does not decode", true, std::string("\x0a\x7f", 2), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Empties received(), so the count below covers this request alone.
        service.reset();
        sim::RecordedRequest recorded;
        recorded.method = "POST";
        recorded.path = "/sdk-exp";
        if (c.gzipHeader) recorded.headers.emplace("Content-Encoding", "gzip");
        recorded.body = c.body;
        // route() turns method and path into the name that handle() and enqueue() go by.
        ASSERT_EQ(service.route(recorded), std::optional<std::string>("fetch"));
        auto answer = service.handle("fetch", recorded);
        EXPECT_EQ(answer.status, c.status);
        // A refused request is not recorded, so tests that read received() see only requests that
        // decoded.
        EXPECT_EQ(service.received().size(), c.status == 200 ? 1u : 0u);
        if (c.status != 200) continue;
        EXPECT_EQ(service.received()[0].platform, "macos");
        EXPECT_EQ(service.received()[0].libraryVersion, 10000);
        // The answer is gzip-compressed: the client inflates it itself.
        ASSERT_GE(answer.body.size(), 2u);
        // 1f 8b are the two bytes that open a gzip stream.
        EXPECT_EQ(static_cast<unsigned char>(answer.body[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(answer.body[1]), 0x8b);
    }
}

}  // namespace
