/*
 * Keeps the stored experiment snapshots in step with the server through a loop that re-arms
 * itself. A start opens the database, hands the stored rows to the delegate and sets the alarm.
 * The alarm leads to a post, the answer to stored pending snapshots and new time stamps, and those
 * stamps to the next alarm, so the schedule also carries over between runs. Snapshots bound for
 * the pending table wait in heldPending_ until a transaction succeeds. The members have no lock:
 * they rely on the serial worker queue, so new code that touches them has to go through the
 * dispatch helpers.
 */
#include "services/experiments/APMETaskManager.h"

#include <cmath>
#include <exception>
#include <limits>

#include "platform/dispatch/Clock.h"
#include "services/experiments/APMEExperimentRequestBuilder.h"
#include "services/experiments/APMEManager.h"
#include "services/measurement/APMPBCells.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/util/ZVUGzip.h"
#include "services/util/ZVUSQLite.h"

namespace {

// Serves two tests: whether a computed fetch time is the 0 that means "no more retries", and
// whether a delay is already used up.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kFirstRetryInterval = 1800;
constexpr int kRetrySteps = 6;

// Callers that hold a plain NSError have it wrapped in the optional, so they get its description;
// an absent error gives an empty Value.
Value describeTaskError(const std::optional<NSError>& error) {
    return error ? Value(error->localizedDescription()) : Value();
}

// Shifts the server's codes 1 to 3 to -2 to -4 and folds everything else into -1, so 7 gives -1.
// Code 0 means no error and is filtered out by errorsFromExperimentResponse before it gets here.
long long serverErrorCode(std::uint32_t code) {
    switch (code) {
        case 1:
            return -2;
        case 2:
            return -3;
        case 3:
            return -4;
        default:
            return -1;
    }
}

}  // namespace

std::shared_ptr<APMETaskManager> APMETaskManager::init() {
    auto queue = DispatchQueue::create("APMExperimentWorkerQueue",
                                       DispatchQueue::Attributes::Serial, DispatchQoS::Background);
    // The alarm gets the same queue as the manager, which is what lets its block touch the members
    // without a lock.
    auto alarm = std::make_shared<APMAlarm>(queue, "APMExperimentAlarm");
    auto url = NSURL::URLWithString(kAPMExperimentsURL);
    auto network = DOZIvedidi::initWithReachabilityHost(url ? url->host() : "");
    // The reachability variant may yield null; a plain network object then takes its place, so
    // that fetches can still be posted.
    if (!network) network = std::make_shared<DOZIvedidi>();
    return initWithQueue(queue, alarm, network,
                         std::make_shared<APMUserDefaults>(kAPMExperimentSuiteName),
                         APMEDatabase::defaultPath(), ZVUTime::wallNow());
}

// Only wires the parts together: no database is opened and no timer set until startTaskManager.
// The result has to live in a shared_ptr, since the queued blocks reach the manager through
// weak_from_this.
std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(
    std::shared_ptr<DispatchQueue> queue, std::shared_ptr<APMAlarm> alarm,
    std::shared_ptr<DOZIvedidi> network, std::shared_ptr<APMConfigStore> persistedStorage,
    const std::string& databasePath, double initTimestamp, int busyTimeoutMilliseconds) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<APMETaskManager> manager(new APMETaskManager());
    manager->busyTimeoutMilliseconds_ = busyTimeoutMilliseconds;
    manager->workerQueue_ = std::move(queue);
    manager->alarm_ = std::move(alarm);
    manager->network_ = std::move(network);
    manager->persistedStorage_ = std::move(persistedStorage);
    manager->databasePath_ = databasePath;
    manager->initializationMark_ = ZVUMonotonicMark::now();
    // Stores the given start as a distance from the wall clock, so that initializationTimestamp()
    // can add it to the monotonic mark. A start given as 1000 seconds ago is kept as about -1000.
    manager->initializationOffset_ = initTimestamp - ZVUTime::wallNow();
    return manager;
}

// The alarm is shared and may outlive the manager, so it is cancelled here. Blocks already queued
// hold weak pointers and return without doing anything.
APMETaskManager::~APMETaskManager() {
    if (alarm_) alarm_->cancel();
}

// There is no caller left to receive an exception once the block runs, so a std::exception ends
// here as a log line. The rest of that block is lost, while later blocks still run.
void APMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
    workerQueue_->async([block = std::move(block)] {
        try {
            block();
        } catch (const std::exception& e) {
            APMEManager::monitor().logWithLevel(1, 820026, "Exception on async worker queue",
                                                Value(e.what()));
        }
    });
}

// Capturing the block by reference is sound because sync does not return before the block has run.
void APMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
    workerQueue_->sync([&] {
        try {
            block();
        } catch (const std::exception& e) {
            APMEManager::monitor().logWithLevel(1, 820027, "Exception on sync worker queue",
                                                Value(e.what()));
            throw;
        }
    });
}

void APMETaskManager::startTaskManager() {
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak] {
        if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
    });
}

// Compares queue labels, so two queues with the same label look alike. The callers in this class
// ignore the result: a call from the wrong queue is logged and then carries on.
bool APMETaskManager::checkOnWorkerQueue(const char* method) const {
    if (DispatchQueue::currentLabel() == workerQueue_->label()) return true;
    APMEManager::monitor().logWithLevel(
        1, 820028, std::string("Method ") + method + " should execute on the worker queue");
    return false;
}

// Runs once per attempt. The first fetch is scheduled only after an attempt has succeeded, so
// until then no timer is set from here.
void APMETaskManager::startTaskManagerOnWorkerQueue() {
    checkOnWorkerQueue("startTaskManagerOnWorkerQueue");
    // A database opened by an earlier attempt is kept; such a retry repeats only the reading.
    if (!database_) database_ = APMEDatabase::initWithPath(databasePath_, busyTimeoutMilliseconds_);
    // A database that cannot be opened or read now (locked by another
    // process, a full disk) is tried again later, with back-off: the start
    // is not given up for the run.
    if (!database_ || !fetchAllSnapshotsOnWorkerQueue()) {
        // Without a path no later attempt could turn out differently, so none is queued.
        if (databasePath_.empty()) return;
        // The counter goes in before it is raised, so the first failure asks for the delay of
        // attempt 0. A successful start sets it back to 0.
        const double delay = ZVUSQLiteRetryDelaySeconds(startAttempts_++);
        APMEManager::monitor().logWithLevel(
            2, 820008, "Failed to start the task manager. Tried again in seconds", Value(delay));
        std::weak_ptr<APMETaskManager> weak = weak_from_this();
        workerQueue_->asyncAfter(sim::seconds(delay), [weak] {
            if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
        });
        return;
    }
    startAttempts_ = 0;
    // Snapshots that arrived while no database was open are written now. The result can be
    // ignored, because a failed write queues its own retry.
    if (!heldPending_.empty()) writeHeldPendingSnapshotsOnWorkerQueue();
    scheduleFetchingExperimentsOnWorkerQueue();
}

// Tidies the tables first and reads them afterwards, so the delegate sees the state after stale
// rows are gone and due pending snapshots are activated. The delegate is told only when all three
// reads succeeded; on false the caller repeats the whole sequence.
bool APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
    checkOnWorkerQueue("fetchAllSnapshotsOnWorkerQueue");
    if (!database_) return false;
    // Both changes share one transaction, and a false from the block makes the start count as
    // failed.
    const bool started = database_->performTransaction([this] {
        NSError error;
        if (!database_->deleteStaleActivatedSnapshots(&error)) {
            APMEManager::monitor().logWithLevel(1, 820006,
                                                "Cannot delete stale activated snapshots. Error",
                                                describeTaskError(error));
            return false;
        }
        if (!database_->activatePendingSnapshotsAutomatically(&error)) {
            APMEManager::monitor().logWithLevel(
                1, 820007, "Cannot activate pending snapshots automatically. Error",
                describeTaskError(error));
            return false;
        }
        return true;
    });
    if (!started) return false;
    // The strong reference taken here keeps the delegate alive through the reads and the callback.
    auto delegate = this->delegate();
    struct Load {
        std::optional<Snapshots> (APMEDatabase::*fetch)(NSError*);
        long long code;
        const char* message;
    };
    // The order of the rows matters: index 0, 1 and 2 become the activated, pending and launched
    // arguments of taskManagerDidStart.
    const Load loads[] = {
        {&APMEDatabase::fetchAllActivatedSnapshots, 820010,
         "Error in fetching all activated snapshots. Error"},
        {&APMEDatabase::fetchAllPendingSnapshots, 820011,
         "Error in fetching all pending snapshots. Error"},
        {&APMEDatabase::fetchAllLaunchedSnapshots, 820012,
         "Error in fetching all launched snapshots. Error"},
    };
    Snapshots sets[3];
    // With no delegate there is nobody to hand the rows to, so the reads are skipped and the start
    // still succeeds.
    for (int i = 0; delegate && i < 3; ++i) {
        NSError error;
        auto loaded = (database_.get()->*loads[i].fetch)(&error);
        // A read that fails is no empty table.
        if (!loaded) {
            APMEManager::monitor().logWithLevel(2, loads[i].code, loads[i].message,
                                                describeTaskError(error));
            return false;
        }
        sets[i] = std::move(*loaded);
    }
    APMEManager::monitor().logWithLevel(8, 820009, "Successfully start the task manager");
    if (delegate) delegate->taskManagerDidStart(*this, sets[0], sets[1], sets[2]);
    return true;
}

// Works from the stored stamps in three cases: the first call of the run, no failure since the
// last success, and a retry after a failure. It changes hasMadeInitialFetch_, so an extra call
// made just to look up the time would use up the first case.
double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess,
                                                             double lastFailure) {
    const double now = ZVUTime::wallNow();
    // A success stored under a clock that was ahead is unknown: as if none.
    const double base = ZVUTime::known(lastSuccess, now).value_or(0);
    const double next = base + kAPMExperimentFetchInterval;
    // The first call ignores any stored failure, which gives each run a fresh attempt. With a
    // success 3 hours ago the fetch is due in 1 hour; with one 5 hours ago it is due in 10
    // seconds.
    if (!hasMadeInitialFetch_) {
        hasMadeInitialFetch_ = true;
        return std::max(now + kAPMExperimentInitialFetchDelay, next);
    }
    // With neither a failure nor a known success, next is 14400 seconds after 1970, long past, and
    // the caller turns that into an almost immediate fetch.
    if (!(lastFailure > 0)) return next;
    // A failure stored under a clock that was ahead happened no later than
    // now, as far as this run can tell.
    const double failure = ZVUTime::known(lastFailure, now).value_or(now);
    // Retries are counted from the missed due time, or from the start of this run if no success is
    // known. The loop returns the first step later than the failure. From a base T the steps fall
    // at T+1800, T+5400, T+12600, T+27000, T+55800 and T+113400, so a failure at T+2000 gives
    // T+5400. No attempt counter is needed, since the failure time alone tells which steps are
    // used up.
    double t = base != 0 ? next : initializationTimestamp();
    for (int i = 0; i < kRetrySteps; ++i) {
        t += kFirstRetryInterval * static_cast<double>(1 << i);
        // The comparison is strict, so a failure exactly on a step moves on to the next one
        // instead of returning a time already reached.
        if (t > failure) return t;
    }
    return 0;
}

// Turns the stored stamps into one armed alarm. Whoever changes a stamp has to call this
// afterwards, or the change has no effect on the timer.
void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
    checkOnWorkerQueue("scheduleFetchingExperimentsOnWorkerQueue");
    const double now = ZVUTime::wallNow();
    double fetchTime = fetchTimeFromLastSuccessfulTimestamp(
        persistedStorage_->doubleForKey(kAPMExperimentFetchSuccessTimestampKey),
        persistedStorage_->doubleForKey(kAPMExperimentFetchFailureTimestampKey));
    // Removing the success stamp makes the next run count its retries from its own start. If the
    // old stamp stayed, all six steps would soon lie before any new failure, and that run would
    // give up after a single attempt.
    if (std::fabs(fetchTime) <= kEpsilon) {
        persistedStorage_->removeObjectForKey(kAPMExperimentFetchSuccessTimestampKey);
        APMEManager::monitor().logWithLevel(
            2, 820024, "Network attempted too many times. Will not schedule new network.");
        return;
    }
    // The earlier timer wins: one set for T+1800 stays when the new time is T+5400, while a later
    // one is replaced. A timestamp of 0 stands for no timer.
    const double scheduled = alarm_->scheduledTimestamp().value_or(0);
    if (scheduled != 0 && scheduled <= fetchTime) {
        APMEManager::monitor().logWithLevel(
            8, 820017,
            "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            Value(scheduled - now));
        return;
    }
    const double backoff = persistedStorage_->doubleForKey(kAPMExperimentFetchBackoffTimestampKey);
    // The back-off is a floor under the retry time and does not replace it. After a 503 at time B,
    // a retry due at B+1800 moves to B+43200.
    if (!ZVUTime::hasElapsed(backoff, kAPMExperimentBackoffInterval, now)) {
        fetchTime = std::max(fetchTime, backoff + kAPMExperimentBackoffInterval);
    }
    double delay = fetchTime - now;
    // An overdue time gives a negative delay; it becomes one millisecond so that the alarm still
    // fires.
    if (delay <= kEpsilon) delay = 0.001;
    // Whether to fetch is asked when the timer fires, not now: at start the
    // clients register while the first timer is being set, and an answer
    // taken before they have would put the first fetch off by four hours.
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    // The manager owns the alarm, so a strong capture in the alarm's block could keep both alive
    // forever. The clean-up runs here because the clients have registered by the time the timer
    // fires. Without a delegate to ask, the fetch goes ahead.
    alarm_->runAfterDelay(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->deleteSnapshotsOfUnregisteredSDKNamesOnWorkerQueue();
        auto delegate = self->delegate();
        if (!delegate || delegate->taskManagerShouldFetchExperiments(*self)) {
            self->fetchExperiments();
        } else {
            self->postponeFetchExperiments();
        }
    });
}

void APMETaskManager::deleteSnapshotsOfUnregisteredSDKNamesOnWorkerQueue() {
    checkOnWorkerQueue("deleteSnapshotsOfUnregisteredSDKNamesOnWorkerQueue");
    // Earlier versions stored the snapshots of any name an answer held; their
    // launched rows were loaded at every start with nobody to read or delete
    // them. The clients register at start, before the first timer fires;
    // while none has, nothing is known to be unregistered.
    const auto registered = APMEExperimentRequestBuilder::sharedInstance().SDKNames();
    // An empty set would make every stored name count as unregistered, so the deletion is skipped
    // until at least one client is known.
    if (!database_ || registered.empty()) return;
    std::optional<long long> deleted;
    NSError error;
    database_->performTransaction([&] {
        deleted = database_->deleteSnapshotsOfUnregisteredSDKNames(registered, &error);
        // The optional tells a failed deletion from one that found nothing: no value fails the
        // transaction and is logged as an error, while a count of 0 passes silently.
        return deleted.has_value();
    });
    if (!deleted) {
        APMEManager::monitor().logWithLevel(
            1, 820031, "Cannot delete snapshots of unregistered SDK names. Error",
            Value(error.localizedDescription()));
    } else if (*deleted > 0) {
        APMEManager::monitor().logWithLevel(
            4, 820030, "Deleted snapshots of unregistered SDK names. Count", Value(*deleted));
    }
}

// Writes a success stamp although nothing was fetched, since that is what puts the next due time
// at now + 14400. The failure stamp has to go as well, or the retry steps would be used instead of
// the plain interval.
void APMETaskManager::postponeFetchExperiments() {
    persistedStorage_->setDouble(ZVUTime::wallNow(), kAPMExperimentFetchSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kAPMExperimentFetchBackoffTimestampKey);
    scheduleFetchingExperimentsOnWorkerQueue();
}

// Posts the registered clients' request. Each outcome that still finds the manager alive ends in
// handleFetchingExperimentsResponse, which sets the next timer; a path that skipped it would stop
// the loop.
void APMETaskManager::fetchExperiments() {
    auto request = APMEExperimentRequestBuilder::sharedInstance().request();
    auto bytes = request->protoBuffer().value_or(Data{});
    APMEManager::monitor().logWithLevel(8, 820001, "Fetching new experiments. Request",
                                        Value(static_cast<long long>(bytes.size())));
    auto url = NSURL::URLWithString(kAPMExperimentsURL);
    // A missing network object or URL is reported as an answer without a response, that is status
    // 0, and so follows the normal retry steps.
    if (!network_ || !url) {
        handleFetchingExperimentsResponse(nullptr, std::nullopt, std::nullopt);
        return;
    }
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    network_->postURL(*url, bytes, workerQueue_, false,
                      [weak](std::shared_ptr<NSHTTPURLResponse> response, std::optional<Data> data,
                             std::optional<NSError> error) {
                          auto self = weak.lock();
                          if (!self) return;
                          // Only a non-empty body is inflated. An empty one is passed on as it is
                          // and means an answer with no content.
                          if (data && !data->empty()) {
                              NSError inflateError;
                              auto inflated = zvu_dataByInflatingGzippedData(
                                  *data, &inflateError, kAPMExperimentMaxAnswerBytes);
                              if (!inflated) {
                                  APMEManager::monitor().logWithLevel(
                                      2, 820023, "Cannot inflate downloaded experiment data. Error",
                                      Value(inflateError.localizedDescription()));
                                  // The body is unusable: handled as a failed answer.
                                  data.reset();
                                  if (!error) error = inflateError;
                              } else {
                                  data = std::move(inflated);
                              }
                          }
                          self->handleFetchingExperimentsResponse(response, data, error);
                      });
}

// The two stamps work differently: the failure time selects the retry step, the back-off time sets
// the 12-hour floor. With backoff false an earlier back-off stamp stays in force.
void APMETaskManager::storeFailure(double now, bool backoff) {
    persistedStorage_->setDouble(now, kAPMExperimentFetchFailureTimestampKey);
    if (backoff) persistedStorage_->setDouble(now, kAPMExperimentFetchBackoffTimestampKey);
}

// Sorts the answer into failure or success, stores the matching stamps and then schedules again.
// The order counts, because scheduling reads the stamps back from storage. The delegate is called
// only for an answer that could be decoded.
void APMETaskManager::handleFetchingExperimentsResponse(
    const std::shared_ptr<NSHTTPURLResponse>& response, const std::optional<Data>& data,
    const std::optional<NSError>& error) {
    const long status = response ? response->statusCode() : 0;
    const double now = ZVUTime::wallNow();
    if (status != 200 && status != 204) {
        // Only these two statuses, by which a server asks for fewer requests, start the long
        // back-off; other failures use the retry steps alone.
        storeFailure(now, status == 503 || status == 429);
        APMEManager::monitor().logWithLevel(1, 820002,
                                            "Network fetch failed. Will retry later. Code, error",
                                            Value(status), describeTaskError(error));
        scheduleFetchingExperimentsOnWorkerQueue();
        return;
    }
    // A 200 whose body did not inflate or does not decode brought nothing
    // usable: it counts as a failure, so the retry schedule applies.
    std::shared_ptr<APMPBExperimentResponse> message;
    Snapshots snapshots;
    std::map<std::string, NSError> errors;
    {
        // The decoder's heap limit covers the snapshots made of the answer
        // too (and nothing after them).
        const APMPBDecodeHeapLimit heapLimit("ExperimentResponse", data ? data->size() : 0);
        // A body that did not inflate has been dropped by now and looks empty. Without this test
        // it would pass for a valid answer with no snapshots and be stamped as a success.
        if (status == 200 && error) {
            message = nullptr;
        } else if (data && !data->empty()) {
            message = APMPBExperimentResponse::initWithBuffer(*data);
        } else {
            // A 204, or a 200 with an empty body, is a success that brings nothing, so an empty
            // message takes the normal path.
            message = APMPBExperimentResponse::make();
        }
        if (message) {
            // Snapshots of names no SDK registered would be stored, and their
            // launched flags loaded at every start, with nobody ever to read
            // or delete them.
            const auto registered = APMEExperimentRequestBuilder::sharedInstance().SDKNames();
            // Has to run before the errors are read: it takes the snapshots out of the per-client
            // answers and puts the answers back with their error codes. An empty set is not the
            // same as null here: it drops every named snapshot, while null lets any name through.
            snapshots = experimentSnapshotsFromExperimentResponse(message.get(), &registered)
                            .value_or(Snapshots{});
            errors = errorsFromExperimentResponse(message.get())
                         .value_or(std::map<std::string, NSError>{});
        }
        // Part of an answer is no answer: past the limit it is refused whole.
        if (APMPBDecodeHeapLimitExceeded()) {
            message = nullptr;
            snapshots.clear();
        }
    }
    if (!message) {
        storeFailure(now, false);
        APMEManager::monitor().logWithLevel(
            1, 820002, "Network fetch failed. Will retry later. Code, error", Value(status),
            error ? describeTaskError(error)
                  : Value("The answer does not decode within its memory"));
        scheduleFetchingExperimentsOnWorkerQueue();
        return;
    }
    APMEManager::monitor().logWithLevel(
        8, 820003, "Successful fetch. Got network response. Code, data", Value(status),
        Value(static_cast<long long>(data ? data->size() : 0)));
    // The success time vouches for stored content: while the snapshots are
    // only held, the fetch counts as failed, so that a quit before they are
    // written leads to an early fetch, not to four hours without them.
    if (snapshots.empty() || storePendingSnapshotsOnWorkerQueue(snapshots)) {
        persistedStorage_->setDouble(now, kAPMExperimentFetchSuccessTimestampKey);
        persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
        persistedStorage_->removeObjectForKey(kAPMExperimentFetchBackoffTimestampKey);
    } else {
        storeFailure(now, false);
    }
    // The delegate gets the snapshots even if they are only held and not yet written, so this
    // callback is no sign that they are on disk.
    if (auto delegate = this->delegate()) {
        delegate->taskManagerDidFinishFetching(*this, snapshots, errors);
    }
    scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<APMETaskManager::Snapshots>
APMETaskManager::experimentSnapshotsFromExperimentResponse(APMPBExperimentResponse* response,
                                                           const std::set<std::string>* wanted) {
    if (!response) {
        APMEManager::monitor().logWithLevel(2, 820015,
                                            "Cannot create experiment snapshots from nil response");
        return std::nullopt;
    }
    // The records are moved out of the answer, never copied, and only the
    // wanted ones are converted: what the answer costs stays what its
    // decoding cost.
    auto messages = APMPBTakeArray<APMPBSnapshot>(response, kAPMPBExperimentResponseSnapshots);
    // The per-client answers lose their snapshots here and go back as small
    // shells, so that reading their error codes copies no snapshot.
    auto answers = APMPBTakeArray<APMPBSdkResponse>(response, kAPMPBExperimentResponseSDKResponses);
    // Decided before the loop, because the loop itself fills messages; tested inside, it would let
    // in only the first client's snapshot. When the answer has a top-level list, the per-client
    // snapshots are dropped.
    const bool fromAnswers = messages.empty();
    std::vector<APMPBObject> shells;
    for (auto& answer : answers) {
        auto snapshot = APMPBTakeMessage<APMPBSnapshot>(answer.get(), kAPMPBSdkResponseSnapshot);
        if (snapshot && fromAnswers) {
            // The name on the per-client answer replaces the one inside the snapshot, unless it is
            // empty.
            auto name = APMPBGetString(answer.get(), kAPMPBSdkResponseSDKName);
            if (name && !name->empty()) {
                APMPBSetString(snapshot.get(), kAPMPBSnapshotSDKName, Value(*name));
            }
            messages.push_back(std::move(snapshot));
        }
        shells.emplace_back(std::move(answer));
    }
    APMPBSetArray(response, kAPMPBExperimentResponseSDKResponses, shells);
    shells.clear();
    // Names nobody asked for are set aside before the cap, so that junk in
    // front cannot push a wanted snapshot out. A hostile answer may hold
    // many refusable snapshots: each costs a check, the refusals one
    // monitored line for the whole answer.
    Snapshots snapshots;
    long long refused = 0, unasked = 0;
    for (auto& message : messages) {
        const auto name = APMPBGetString(message.get(), kAPMPBSnapshotSDKName);
        // An unnamed snapshot does not stop here; it falls through and counts as refused. A null
        // wanted set turns the filter off.
        if (name && !name->empty() && wanted && wanted->count(*name) == 0) {
            ++unasked;
            message.reset();
            continue;
        }
        // Three cases end as refused: no name, a full list, and a message the snapshot type
        // rejects. Of 130 wanted and valid snapshots, 100 are kept and 30 refused.
        auto snapshot =
            name && !name->empty() && snapshots.size() < kAPMExperimentMaxSnapshotsPerAnswer
                ? APMESnapshot::initWithProtobuf(message.get())
                : nullptr;
        // Each message is freed as soon as it is converted, so the decoded and converted forms of
        // the whole answer do not pile up side by side.
        message.reset();
        if (!snapshot) {
            ++refused;
            continue;
        }
        snapshots.push_back(std::move(snapshot));
    }
    if (unasked > 0) {
        APMEManager::monitor().logWithLevel(
            2, 820029, "Ignored snapshots of unregistered SDK names. Count", Value(unasked));
    }
    if (refused > 0) {
        APMEManager::monitor().logWithLevel(
            2, 820016, "Cannot create snapshots from the proto. Refused", Value(refused));
    }
    return snapshots;
}

// Returns nullopt for a missing response or one without per-client answers, and an empty map when
// no named client reports an error.
std::optional<std::map<std::string, NSError>> APMETaskManager::errorsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
    if (!response) return std::nullopt;
    auto answers = APMPBGetArray(response, kAPMPBExperimentResponseSDKResponses,
                                 APMPBSdkResponse::classObject());
    if (!answers || answers->empty()) return std::nullopt;
    std::map<std::string, NSError> errors;
    for (const auto& element : *answers) {
        const auto* answer = element.message().get();
        // Read as unsigned, a negative code becomes a very large number and ends up in the -1
        // group.
        const auto code =
            static_cast<std::uint32_t>(APMPBGetInt32(answer, kAPMPBSdkResponseErrorCode));
        auto name = APMPBGetString(answer, kAPMPBSdkResponseSDKName);
        if (code == 0 || !name || name->empty()) continue;
        // If a name occurs twice with an error, the later one wins.
        errors[*name] = NSError(kAPMExperimentErrorDomain, serverErrorCode(code));
    }
    return errors;
}

// Takes bytes that are already inflated and passes no wanted set, so snapshots of any name are
// accepted.
std::optional<APMETaskManager::Snapshots> APMETaskManager::experimentSnapshotsFromData(
    const Data& data) {
    if (data.empty()) {
        APMEManager::monitor().logWithLevel(2, 820025,
                                            "Cannot create experiment snapshots from empty data");
        return std::nullopt;
    }
    // The limit has to stay in scope until after the check below, so that it covers the conversion
    // as well as the decoding.
    const APMPBDecodeHeapLimit heapLimit("ExperimentResponse", data.size());
    auto response = APMPBExperimentResponse::initWithBuffer(data);
    if (!response) return std::nullopt;
    auto snapshots = experimentSnapshotsFromExperimentResponse(response.get());
    if (APMPBDecodeHeapLimitExceeded()) return std::nullopt;
    return snapshots;
}

// The snapshot is shared with the queued block, so the caller may drop its own pointer right away.
// Held snapshots are dealt with before the database is, so a superseded one goes even while no
// database is open. With an activation at 150, a held snapshot stamped 150 or less is dropped and
// one stamped 200 stays.
void APMETaskManager::activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot,
                                              double timestamp) {
    if (!snapshot) {
        APMEManager::monitor().logWithLevel(0, 820013, "Cannot activate an empty snapshot");
        return;
    }
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, snapshot, timestamp] {
        auto self = weak.lock();
        if (!self) return;
        // A held pending snapshot this activation supersedes is not written
        // after it.
        std::erase_if(self->heldPending_, [&](const std::shared_ptr<APMESnapshot>& held) {
            return held->SDKName() == snapshot->SDKName() && held->timestamp() <= timestamp;
        });
        if (!self->database_) return;
        self->database_->performTransaction([&] {
            NSError error;
            if (self->database_->activateSnapshot(snapshot, timestamp, &error)) return true;
            APMEManager::monitor().logWithLevel(
                1, 820014, "Cannot activate snapshot for SDK Name. Error",
                Value(snapshot->SDKName()), Value(error.localizedDescription()));
            return false;
        });
    });
}

// Deletes only the activated rows of the name; its pending snapshots, stored or held, are left
// alone.
void APMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        APMEManager::monitor().logWithLevel(1, 820018,
                                            "Cannot reset to defaults for empty SDK name");
        return;
    }
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, SDKName] {
        auto self = weak.lock();
        if (!self || !self->database_) return;
        NSError error;
        if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error)) {
            APMEManager::monitor().logWithLevel(
                1, 820019, "Cannot reset to defaults in the database. SDK Name, error",
                Value(SDKName), Value(error.localizedDescription()));
        }
    });
}

void APMETaskManager::upsertPendingSnapshots(const Snapshots& snapshots) {
    if (snapshots.empty()) {
        APMEManager::monitor().logWithLevel(2, 820020, "Cannot upsert empty pending snapshot list");
        return;
    }
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, snapshots] {
        auto self = weak.lock();
        if (!self) return;
        // The delegate hears of the upsert only if this first write succeeds. A later retry that
        // stores the snapshots makes no callback.
        if (self->storePendingSnapshotsOnWorkerQueue(snapshots)) {
            if (auto delegate = self->delegate()) {
                delegate->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
            }
        }
    });
}

// A new snapshot replaces a held one of the same name by order of arrival, without comparing
// timestamps; within one list the last of a name wins. The write then covers everything held, so
// false can also stem from leftovers of an earlier call.
bool APMETaskManager::storePendingSnapshotsOnWorkerQueue(const Snapshots& snapshots) {
    checkOnWorkerQueue("storePendingSnapshotsOnWorkerQueue");
    for (const auto& snapshot : snapshots) {
        if (!snapshot) continue;
        std::erase_if(heldPending_, [&](const std::shared_ptr<APMESnapshot>& held) {
            return held->SDKName() == snapshot->SDKName();
        });
        heldPending_.push_back(snapshot);
    }
    return writeHeldPendingSnapshotsOnWorkerQueue();
}

// The list is emptied only after the transaction has succeeded, so a failure at any point loses
// nothing. An empty list counts as stored.
bool APMETaskManager::writeHeldPendingSnapshotsOnWorkerQueue() {
    if (heldPending_.empty()) return true;
    NSError error;
    // A missing database counts as a failed write; the error logged below then carries no database
    // message.
    const bool stored = database_ && database_->performTransaction([&] {
        return database_->upsertPendingExperimentSnapshots(heldPending_, &error);
    });
    if (stored) {
        heldPending_.clear();
        heldAttempts_ = 0;
        return true;
    }
    std::string names;
    for (const auto& held : heldPending_) names += (names.empty() ? "" : ", ") + held->SDKName();
    const double delay = ZVUSQLiteRetryDelaySeconds(heldAttempts_++);
    APMEManager::monitor().logWithLevel(
        1, 820021,
        "Pending snapshots not stored yet, kept and tried again in seconds. "
        "SDK names, error, seconds",
        Value(names), Value(error.localizedDescription()), Value(delay));
    // One timer is enough, since it writes whatever is held when it fires. Without the flag, each
    // failed call in between would start a retry chain of its own.
    if (!heldRetryScheduled_) {
        heldRetryScheduled_ = true;
        std::weak_ptr<APMETaskManager> weak = weak_from_this();
        workerQueue_->asyncAfter(sim::seconds(delay), [weak] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the write, so that another failure can queue the next attempt;
            // otherwise the chain would end after one retry.
            self->heldRetryScheduled_ = false;
            // Without a database the start's own retries write them.
            if (self->database_) self->writeHeldPendingSnapshotsOnWorkerQueue();
        });
    }
    return false;
}

void APMETaskManager::reset() {
    std::weak_ptr<APMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak] {
        auto self = weak.lock();
        if (!self || !self->database_) return;
        // Held snapshots go first, or a retry still waiting would put them back into the emptied
        // database. That timer then finds an empty list and does nothing.
        self->heldPending_.clear();
        self->database_->reset();
        self->persistedStorage_->removeObjectForKey(kAPMExperimentFetchBackoffTimestampKey);
        self->persistedStorage_->removeObjectForKey(kAPMExperimentFetchFailureTimestampKey);
        self->persistedStorage_->removeObjectForKey(kAPMExperimentFetchSuccessTimestampKey);
        // hasMadeInitialFetch_ stays true, so the initial 10-second delay does not apply again.
        // With the success and failure stamps reading as 0, the fetch is overdue and runs almost
        // at once.
        self->scheduleFetchingExperimentsOnWorkerQueue();
    });
}
