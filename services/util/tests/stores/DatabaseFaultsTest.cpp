// Every SQLite store of the program against every fault of the database
// policy at every moment: what a store acknowledged is there once the fault
// ends and again after a restart; nothing is deleted but a damaged file, and
// that one is kept aside. A store added later fails the scan at the end until
// it is in the table.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/ClockTesting.h"
#include "services/experiments/APMEDatabase.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMEvent.h"
#include "services/measurement/APMConditionalUserProperty.h"
#include "services/measurement/APMEventAggregates.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMPBCells.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/util/ZVUSQLite.h"
#include "platform/testing/TemporaryHome.h"

// Runs a table of cells, each a store, a fault, a moment and a kind of write, and checks what the
// store still holds afterwards. Adapters derived from Store hide the three databases behind the
// same open, write, read and settle calls. A cell stores "before" undisturbed, meets the fault in
// this process or in a child started from this binary, then reads twice, with a restart between.
// The values that must survive collect in one list, which the child extends through a pipe. Two
// closing tests hold the table against the stores' headers and the sources. The environment
// declared here is copied for the child.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// What a store answered to one write.
enum class Outcome { Acknowledged, Kept, Refused };

// One store seen through what it offers its owner. Values are short texts.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::string path() const = 0;
    // The coverage test compares this list with the tables found in the file, apart from SQLite's
    // own, and a damaged page is tried in each table named here.
    virtual std::vector<std::string> tables() const = 0;
    // Every kind of write, each with its read; the first is the one a bad
    // row and a damaged page are tried with.
    virtual std::vector<std::string> kinds() const = 0;
    // Opens (or starts opening); the store may not be usable yet.
    virtual void open() = 0;
    // Lets go of the file; a test that wants a restart makes a new store object afterwards, so
    // nothing held in memory carries over.
    virtual void close() = 0;
    // Acknowledged means the value is in the file now. Kept means the store or its owner still
    // holds it and a later settle() should land it. Refused means it is given up.
    virtual Outcome write(const std::string& kind, const std::string& value) = 0;
    // What the store answers now; nullopt for no answer (yet).
    virtual std::optional<std::set<std::string>> read(const std::string& kind) = 0;
    // Lets the store's own retries run (virtual time) and finish.
    virtual void settle() = 0;
    // Stores one row its reader cannot decode; false when every row decodes.
    virtual bool storeBadRow() { return false; }
    // Whether a write of the kind replaces the value before it: the store
    // keeps one, and a read shows the last acknowledged.
    virtual bool replaces(const std::string&) const { return false; }
    // The header that declares the store's writes, and each of its writing
    // methods with the kind that tries it (or why no kind needs to).
    virtual std::string header() const = 0;
    // A reason in place of a kind must begin with "no kind: ", the exact prefix the coverage test
    // looks for; any other text has to be one of kinds().
    virtual std::map<std::string, std::string> writers() const = 0;
    // An answer the store gave later than its read, waited for at most
    // `patience`; nullopt for none.
    virtual std::optional<std::set<std::string>> collect(std::chrono::milliseconds patience) {
        (void)patience;
        return std::nullopt;
    }
};

// Given to the stores when they open. It is kept small because many cells hold a lock on purpose,
// and a longer wait would be paid in each of them.
constexpr int kBusyMilliseconds = 20;
// Bytes written with each value, so that a few writes grow the file.
constexpr std::size_t kPadding = 600;

// Every value a cell writes, so that a kind that stores a number or a key
// can write and read them back by number.
const std::vector<std::string>& valuesWritten() {
    // The position in this list is the number a value is stored under: "before" is 1, "during" 2,
    // "v" 3, and "w0" to "w19" are 4 to 23. The child is the same binary, so both processes agree
    // on the numbers.
    static const std::vector<std::string> values = [] {
        std::vector<std::string> all{"before", "during", "v"};
        for (int i = 0; i < 20; ++i) all.push_back("w" + std::to_string(i));
        // The rows of the bad-row cells.
        all.push_back("orphan");
        all.push_back("bad");
        return all;
    }();
    return values;
}
// Counts from 1, so that 0 stays free for "nothing stored" in the kinds that keep a bare number;
// an unknown text also gives 0.
int32_t numberOf(const std::string& value) {
    const auto& all = valuesWritten();
    const auto it = std::find(all.begin(), all.end(), value);
    return it == all.end() ? 0 : static_cast<int32_t>(it - all.begin()) + 1;
}
// The inverse of numberOf(): 2 gives "during". A number outside the list becomes a text such as
// "#99", which is no written value and so fails the test's last check instead of vanishing.
std::string valueOf(int64_t number) {
    const auto& all = valuesWritten();
    return number >= 1 && number <= static_cast<int64_t>(all.size())
               ? all[static_cast<std::size_t>(number - 1)]
               : "#" + std::to_string(number);
}
// A key that holds the value and grows the file; `keyed` reads it back.
std::string padded(const std::string& value) { return value + "|" + std::string(kPadding, 'p'); }
// Without a bar, find gives npos and the whole key comes back, so a key that was not padded still
// reads as itself.
std::string keyed(const std::string& key) { return key.substr(0, key.find('|')); }

// The remote-configuration database: it keeps what it cannot write now.
class RemoteConfigStore : public Store {
  public:
    std::string path() const override { return RCNConfigDBManager::remoteConfigPathForDatabase(); }
    std::vector<std::string> tables() const override {
        return {"main",          "main_active",       "main_default",   "fetch_metadata_v2",
                "internal_metadata", "experiment", "personalization"};
    }
    std::vector<std::string> kinds() const override {
        return {"active",         "fetched",           "defaults",          "internal metadata",
                "fetch metadata", "experiment payloads", "experiment metadata", "personalization"};
    }
    // These kinds keep one value under a fixed place. The others put the value into the key or the
    // namespace, as in "ns:before" and "ns:during", so their writes stand side by side.
    bool replaces(const std::string& kind) const override {
        return kind == "experiment payloads" || kind == "experiment metadata" ||
               kind == "personalization";
    }
    std::string header() const override { return "services/remoteconfig/RCNConfigDBManager.h"; }
    std::map<std::string, std::string> writers() const override {
        return {{"replaceMainTableNamespace", "active"},
                {"replaceMainTableNamespaceSharing", "fetched"},
                {"insertMainTableWithValues", "no kind: the program writes the main tables whole"},
                {"insertMetadataTableWithValues",
                 "no kind: the program replaces the metadata row whole"},
                {"replaceMetadataTableWithValues", "fetch metadata"},
                {"updateMetadataWithOption", "fetch metadata"},
                {"insertInternalMetadataTableWithValues", "internal metadata"},
                {"insertExperimentTableWithKey", "experiment metadata"},
                {"replaceExperimentPayloads", "experiment payloads"},
                {"insertOrUpdatePersonalizationConfig", "personalization"}};
    }
    // The manager works on a queue of its own; draining it here means the attempt to open has run
    // before the test goes on.
    void open() override {
        manager_ = RCNConfigDBManager::managerWithPath(path(), kBusyMilliseconds);
        manager_->waitForQueue();
    }
    // The queue is drained before the manager goes, so work already handed over is finished.
    // Dropping the future also keeps an answer from before the close out of a later collect().
    void close() override {
        if (manager_) manager_->waitForQueue();
        manager_.reset();
        pending_ = {};
    }
    // The manager's calls report no result, so the outcome is worked out at the end from the
    // number of writes it still holds. Padding of 600 bytes goes with the value in each branch.
    Outcome write(const std::string& kind, const std::string& value) override {
        if (kind == "internal metadata") {
            manager_->insertInternalMetadataTableWithValues(
                {Value("key:" + value), Value(Data(kPadding, 'v'))});
        } else if (kind == "fetch metadata") {
            manager_->replaceMetadataTableWithValues(
                Dictionary{{"bundle_identifier", "app"},
                           {"namespace", "ns:" + value},
                           {"fetch_time", 1.0},
                           {"digest_per_ns", Data(kPadding, 'v')}});
            // A second write to the row just made, with the value's number as its apply time.
            // read() compares the two, so a row that arrived without its change shows as "(apply
            // time lost)" and not as the value.
            manager_->updateMetadataWithOption(RCNUpdateOption::ApplyTime, "ns:" + value,
                                               {Value(double(numberOf(value)))});
        } else if (kind == "experiment payloads") {
            const std::string payload = padded(value);
            manager_->replaceExperimentPayloads({Data(payload.begin(), payload.end())});
        } else if (kind == "experiment metadata") {
            const std::string json = "{\"v\":\"" + value + "\",\"p\":\"" +
                                     std::string(kPadding, 'p') + "\"}";
            manager_->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata,
                                                   Data(json.begin(), json.end()));
        } else if (kind == "personalization") {
            manager_->insertOrUpdatePersonalizationConfig(
                Dictionary{{"v", value}, {"p", std::string(kPadding, 'p')}}, RCNDBSource::Fetched);
        } else {
            // Serves the active, fetched and default tables alike; sourceOf() picks which one the
            // namespace goes into.
            manager_->replaceMainTableNamespace(
                "ns:" + value, "app", sourceOf(kind),
                {{"k", DIROdadevOveredValue::initWithData(Data(kPadding, 'v'),
                                                          DIROdadevOveredSource::Remote)}});
        }
        // heldWriteCount() tells about this write only after the queue has worked through it.
        manager_->waitForQueue();
        // A write the manager still holds is lost at a quit: kept, not stored.
        return manager_->heldWriteCount() ? Outcome::Kept : Outcome::Acknowledged;
    }
    // Two kinds have loads that return their rows directly. The others answer through a completion
    // handler, so the method posts the load, drains the queue and gives the answer a short wait;
    // when it comes later, collect() can still fetch it.
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (kind == "internal metadata") {
            auto table = manager_->loadInternalMetadataTable();
            if (!table) return std::nullopt;
            std::set<std::string> values;
            // Rows with other keys are passed over, and the prefix is cut off: "key:before" gives
            // "before".
            for (const auto& [key, bytes] : *table)
                if (key.rfind("key:", 0) == 0) values.insert(key.substr(4));
            return values;
        }
        if (kind == "fetch metadata") {
            std::set<std::string> values;
            // There is one load per namespace, so the values are asked for one by one. A null row
            // means no answer and ends the read, while an empty row only means that this value is
            // not stored.
            for (const auto& value : valuesWritten()) {
                auto row = manager_->loadMetadataWithBundleIdentifier("app", "ns:" + value);
                if (!row) return std::nullopt;
                if (row->empty()) continue;
                // The row and its later change arrive together or not at all.
                if ((*row)["last_apply_time"].asDouble() != double(numberOf(value)))
                    values.insert("(apply time lost) " + value);
                else
                    values.insert(value);
            }
            return values;
        }
        // Shared because the handler may run after this method has returned; it must then still
        // have a promise to fulfil.
        auto answer = std::make_shared<std::promise<std::set<std::string>>>();
        // Replaces the future of an earlier read. A late answer to that read goes into its own
        // promise and cannot be taken for this one.
        pending_ = answer->get_future();
        if (kind == "experiment payloads" || kind == "experiment metadata") {
            const bool payloads = kind == "experiment payloads";
            manager_->loadExperimentWithCompletionHandler([answer, payloads](bool, Dictionary result) {
                std::set<std::string> values;
                if (payloads) {
                    if (const Array* all = result[RCNExperimentTableKeyPayload].asArray())
                        for (const auto& each : *all)
                            if (const Data* bytes = each.asData())
                                values.insert(keyed(std::string(bytes->begin(), bytes->end())));
                } else if (const Dictionary* metadata =
                               result[RCNExperimentTableKeyMetadata].asDictionary()) {
                    if (auto v = (*metadata)["v"].asString()) values.insert(*v);
                }
                answer->set_value(values);
            });
        } else if (kind == "personalization") {
            manager_->loadPersonalizationWithCompletionHandler(
                [answer](bool, Dictionary fetched, Dictionary) {
                    std::set<std::string> values;
                    if (auto v = fetched["v"].asString()) values.insert(*v);
                    answer->set_value(values);
                });
        } else {
            // The load delivers the three tables together, and only the one written by this kind
            // is looked at. Otherwise a value that landed in the wrong table would pass.
            const RCNDBSource source = sourceOf(kind);
            manager_->loadMainWithBundleIdentifier(
                "app", [answer, source](bool, RCNNamespaceValues fetched, RCNNamespaceValues active,
                                        RCNNamespaceValues defaults) {
                    const RCNNamespaceValues& table = source == RCNDBSource::Fetched ? fetched
                                                      : source == RCNDBSource::Default ? defaults
                                                                                       : active;
                    std::set<std::string> values;
                    // A namespace left without keys does not count as stored. Cutting three
                    // characters removes "ns:".
                    for (const auto& [ns, keys] : table)
                        if (!keys.empty()) values.insert(ns.substr(3));
                    answer->set_value(values);
                });
        }
        manager_->waitForQueue();
        // A short wait, as under a lock the answer is not expected yet; the future stays in place
        // for a longer collect() later.
        return collect(std::chrono::milliseconds(200));
    }
    // Moves the virtual clock by the manager's retry interval and drains the queue, three times
    // over, so a retry that fails once gets further chances without real waiting.
    void settle() override {
        for (int i = 0; i < 3; ++i) {
            sim::advanceClock(sim::seconds(RCNConfigDBManager::kLockedRetrySeconds));
            manager_->waitForQueue();
        }
    }
    // A read held back answers once the file is free.
    std::optional<std::set<std::string>> collect(std::chrono::milliseconds patience) override {
        // A future gives its value once: after a successful get, or before a first read, it is not
        // valid and there is nothing to wait for.
        if (!pending_.valid()) return std::nullopt;
        // Answers come on the main queue, or the global queue the database
        // queue (already drained) posted them to.
        sim::MainLoop::runUntilIdle();
        // Running out of patience leaves the future untouched, so the same read can be collected
        // again.
        if (pending_.wait_for(patience) != std::future_status::ready)
            return std::nullopt;
        return pending_.get();
    }

  private:
    // Anything but "fetched" and "defaults" falls to the active table, so a new kind for a main
    // table needs a case of its own here.
    static RCNDBSource sourceOf(const std::string& kind) {
        return kind == "fetched"    ? RCNDBSource::Fetched
               : kind == "defaults" ? RCNDBSource::Default
                                    : RCNDBSource::Active;
    }
    std::shared_ptr<RCNConfigDBManager> manager_;
    // The answer of the latest handler-based read, valid until it is collected or the store is
    // closed.
    std::future<std::set<std::string>> pending_;
};

// The owner of an APMSqliteStore-based database keeps a write that failed for
// a transient fault (the measurement engine does, see its own tests), and
// retries the start as the engine and the task manager do.
class KeepingOwner : public Store {
  public:
    // Plays the owner's retry timer, for at most three rounds of five virtual seconds, and stops
    // early once the database is open and nothing is kept. A failed start is tried again first,
    // since no write can land without it.
    void settle() override {
        for (int i = 0; i < 3 && (!opened() || !kept_.empty()); ++i) {
            sim::advanceClock(sim::seconds(5));
            if (!opened()) tryOpen();
            std::vector<std::pair<std::string, std::string>> again;
            // The list is emptied before the retries, and what fails again is put back in the
            // order it had. Adding to the list while walking it would upset the loop.
            again.swap(kept_);
            for (const auto& [kind, value] : again) {
                if (!opened() || attempt(kind, value) != Outcome::Acknowledged)
                    kept_.emplace_back(kind, value);
            }
        }
    }
    void open() override { tryOpen(); }
    // Once one write is kept, later ones queue behind it even if the file is free again. Otherwise
    // "during" could land first and a retried "before" would overwrite it in a kind that keeps one
    // value.
    Outcome write(const std::string& kind, const std::string& value) override {
        if (!opened() || !kept_.empty()) {
            kept_.emplace_back(kind, value);
            return Outcome::Kept;
        }
        const Outcome outcome = attempt(kind, value);
        if (outcome == Outcome::Kept) kept_.emplace_back(kind, value);
        return outcome;
    }

  protected:
    // False after a failed start. write() and settle() then skip attempt(), whose implementations
    // use the database without checking it.
    virtual bool opened() const = 0;
    virtual void tryOpen() = 0;
    // One try at the write, without queueing; Kept asks the caller to hold on to the value.
    virtual Outcome attempt(const std::string& kind, const std::string& value) = 0;
    // Lives in memory only, oldest first. A new store object starts with an empty list, so a value
    // still in here at a restart is lost.
    std::vector<std::pair<std::string, std::string>> kept_;
};

class MeasurementStore : public KeepingOwner {
  public:
    // The name must be the one tryOpen() passes, as the tests damage, lock and inspect the file at
    // this path.
    std::string path() const override { return APMMeasurementDirectoryPath("faults.sql"); }
    std::vector<std::string> tables() const override {
        return {"app_metadata",           "raw_events_metadata",  "raw_events",
                "events",                 "user_attributes",      "queue",
                "event_filters",          "property_filters",     "audience_filter_values",
                "purchase_transactions",  "subscriptions",        "conditional_properties",
                "main_event_params"};
    }
    // Raw events come first and so are the kind tried with the bad row and the damaged pages. The
    // daily counters are added as kinds of their own because each is a separate number in the
    // day's counts.
    std::vector<std::string> kinds() const override {
        std::vector<std::string> all{"raw events",
                                     "event aggregates",
                                     "user attributes",
                                     "queued bundles",
                                     "conditional properties",
                                     "app metadata",
                                     "measurement configuration",
                                     "configuration time",
                                     "event filters",
                                     "property filters",
                                     "filter results",
                                     "purchases",
                                     "subscriptions",
                                     "main event params"};
        for (const auto& counter : counters()) all.push_back(counter);
        return all;
    }
    // These kinds hold a single value and not one row per value, so a later write takes the place
    // of the earlier one.
    bool replaces(const std::string& kind) const override {
        return kind == "app metadata" || kind == "measurement configuration" ||
               kind == "configuration time" || isCounter(kind);
    }
    std::string header() const override { return "services/measurement/APMDatabase.h"; }
    std::map<std::string, std::string> writers() const override {
        return {{"upsertDataType", "no kind: makes the metadata row at the start"},
                {"insertBundle", "queued bundles"},
                {"incrementRetryCounterForBundlesWithIDs",
                 "no kind: counts tries of a bundle already stored; a lost count sends it again"},
                {"updateAppMetadata", "app metadata"},
                {"updateRemoteConfig", "measurement configuration"},
                {"updateRemoteConfigSuccessfulTimestamp", "configuration time"},
                {"insertIfNotDuplicatePurchaseFingerprint", "purchases"},
                {"insertIfNotDuplicateSubscriptionID", "subscriptions"},
                {"updateDailyCounts", "daily conversions"},
                {"insertIfNotExistsRawEventMetadata", "raw events"},
                {"insertRawEvent", "raw events"},
                {"updateEventAggregates", "event aggregates"},
                {"updateUserAttribute", "user attributes"},
                {"updateEventFilters", "event filters"},
                {"updatePropertyFilters", "property filters"},
                {"updateFilterResults", "filter results"},
                {"updateConditionalUserProperty", "conditional properties"},
                {"updateComplexEventForAudienceEvaluation", "main event params"}};
    }
    void close() override { database_.reset(); }
    // Gives nullopt when the database is not open or the query failed, and an empty set when it
    // worked and found nothing; the test treats the two differently. Kinds that store a number are
    // turned back into their text through valueOf().
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (!database_) return std::nullopt;
        NSError error;
        std::set<std::string> names;
        // A read that found nothing and a read that failed look alike but
        // for the error.
        auto failed = [&] { return !error.domain.empty(); };
        if (kind == "event aggregates") {
            auto all = database_->allEventAggregates(&error);
            if (!all) return std::nullopt;
            for (const auto& aggregates : *all) names.insert(aggregates.name());
        } else if (kind == "user attributes") {
            auto all = database_->userAttributesIncludingInternal(true, &error);
            if (!all) return std::nullopt;
            for (const auto& attribute : *all) names.insert(attribute.name());
        } else if (kind == "queued bundles") {
            auto all = database_->queryBundles(1000, int64_t{1} << 40, &error);
            if (!all) return std::nullopt;
            // The value sits behind the padding, so skipping the first 600 characters leaves it
            // alone.
            for (const auto& [bundle, rowID] : *all)
                names.insert(APMPBGetString(bundle.get(), 14).value_or("").substr(kPadding));
        } else if (kind == "conditional properties") {
            auto all = database_->conditionalUserPropertiesWithPrefix("", "", &error);
            if (!all) return std::nullopt;
            for (const auto& property : *all) names.insert(property.name());
        } else if (isCounter(kind)) {
            auto counts = database_->dailyCounts(kDay, &error);
            if (!counts) return std::nullopt;
            // A counter of 0 has not been written, since numberOf() starts at 1, and so adds
            // nothing.
            if (const int32_t n = counterOf(kind, *counts)) names.insert(valueOf(n));
        } else if (kind == "app metadata") {
            auto metadata = database_->queryAppMetadata(&error);
            if (!metadata) return std::nullopt;
            // The metadata row exists from the start, before a test writes it, so an index of 0
            // must read as no value.
            if (metadata->lastBundleIndex()) names.insert(valueOf(metadata->lastBundleIndex()));
        } else if (kind == "measurement configuration") {
            auto config = database_->queryMeasurementConfig(&error);
            if (failed()) return std::nullopt;
            // Cuts the eight characters of "1:2:mac:" that store() puts in front: "1:2:mac:before"
            // gives "before".
            if (config) names.insert(APMPBGetString(config.get(), 1).value_or("").substr(8));
        } else if (kind == "configuration time") {
            auto time = database_->lastRemoteConfigUpdateTimestamp(&error);
            if (!time) return std::nullopt;
            if (*time >= 1) names.insert(valueOf(static_cast<int64_t>(*time)));
        } else if (kind == "event filters") {
            auto all = database_->eventFiltersForEventName("e", &error);
            if (!all) return std::nullopt;
            // The filters share the event name "e" and differ in their audience ID, which carries
            // the value's number.
            for (const auto& filter : *all) names.insert(valueOf(filter.audienceID()));
        } else if (kind == "property filters") {
            auto all = database_->propertyFiltersForPropertyName("p", &error);
            if (!all) return std::nullopt;
            for (const auto& filter : *all) names.insert(valueOf(filter.audienceID()));
        } else if (kind == "filter results") {
            auto all = database_->allFilterResults(&error);
            if (!all) return std::nullopt;
            for (const auto& [audience, result] : *all) names.insert(valueOf(audience));
        } else if (kind == "purchases" || kind == "subscriptions") {
            // No read-all call: the program asks for one key at a time, as a
            // write; this reads the table through the same store.
            auto rows = database_->store().recordsForQuery(
                kind == "purchases" ? "SELECT fingerprint AS k FROM purchase_transactions"
                                    : "SELECT subscription_id AS k FROM subscriptions",
                {}, &error);
            if (!rows) return std::nullopt;
            for (const auto& row : *rows) names.insert(keyed(row["k"].asString().value_or("")));
        } else if (kind == "main event params") {
            // The database looks these events up by ID, so each known number is tried. A missing
            // pair without an error just means that the value was not written.
            for (const auto& value : valuesWritten()) {
                auto pair = database_->mainEventAndChildCountPairWithEventID(numberOf(value), &error);
                if (failed()) return std::nullopt;
                if (pair) names.insert(pair->first.name());
            }
        } else {
            // The last branch takes whatever kind is left, which is raw events; a new kind without
            // a branch of its own would be read from here.
            auto events = database_->rawEventsAfterRowID(0, &error);
            if (!events) return std::nullopt;
            for (const auto& event : *events) names.insert(event.rawEvent().name());
        }
        return names;
    }
    // Goes past store(), which writes the metadata row before the event. No metadata is stored
    // under the fingerprint 12345, so the event has no partner.
    bool storeBadRow() override {
        // An event whose metadata row is missing.
        auto event = APMEvent::initWithOrigin("app", false, "orphan", 1, 0, {});
        return database_ && database_->insertRawEvent(*event, 12345, false);
    }

  protected:
    // One fixed day for writing and reading the counters, so that the five kinds meet in the same
    // row.
    static constexpr int32_t kDay = 20000;
    static const std::vector<std::string>& counters() {
        static const std::vector<std::string> all{"daily conversions", "daily events",
                                                  "daily public events", "daily error events",
                                                  "daily realtime events"};
        return all;
    }
    static bool isCounter(const std::string& kind) {
        return std::find(counters().begin(), counters().end(), kind) != counters().end();
    }
    // The last case also catches a name that is no counter, so isCounter() has to be asked first.
    static int32_t counterOf(const std::string& kind, const APMDailyCounts& counts) {
        return kind == "daily conversions"     ? counts.conversionsCount()
               : kind == "daily events"        ? counts.allEventsCount()
               : kind == "daily public events" ? counts.publicEventsCount()
               : kind == "daily error events"  ? counts.errorEventsCount()
                                               : counts.realtimeCount();
    }
    bool opened() const override { return database_ != nullptr; }
    // A failed open leaves the pointer null. The error is not kept, because opened() is all the
    // retry in settle() needs to know.
    void tryOpen() override {
        NSError error;
        database_ = APMDatabase::initWithDatabaseName("faults.sql", nullptr, &error,
                                                      kBusyMilliseconds);
    }
    // The write of one kind, run inside the transaction that attempt() opens; its result tells
    // whether that transaction should stand. It relies on an open database.
    bool store(const std::string& kind, const std::string& value) {
        const double now = sim::wallClockSeconds();
        const int32_t n = numberOf(value);
        const std::string padding(kPadding, 'p');
        if (kind == "event aggregates") {
            auto aggregates = APMEventAggregates::initWithName(value, 1, 1, 1, now);
            return aggregates && database_->updateEventAggregates(*aggregates);
        }
        if (kind == "user attributes") {
            auto attribute = APMUserAttribute::initWithOrigin(
                "app", value, APMValue::initWithInt64(static_cast<int64_t>(now)), now);
            return attribute && database_->updateUserAttribute(*attribute);
        }
        if (kind == "queued bundles") {
            auto bundle = APMPBMeasurementBundle::make();
            APMPBSetString(bundle.get(), 14, Value(padding + value));
            APMPBSetInt64(bundle.get(), 5, static_cast<int64_t>(now * 1000));
            return database_->insertBundle(*bundle, false, now, 2419200, 86400);
        }
        if (kind == "conditional properties") {
            APMConditionalUserProperty property;
            property.setName(value);
            property.setOrigin("app");
            Value text(padding);
            property.setValue(APMValue::initWithString(&text));
            property.setCreationTimestamp(now);
            return database_->updateConditionalUserProperty(property);
        }
        if (isCounter(kind)) {
            // The update takes all five counts at once, so the other four are read first and
            // written back as they were. For "daily events" with "during", the second count
            // becomes 2 and the rest keep their values.
            auto counts = database_->dailyCounts(kDay);
            if (!counts) return false;
            auto pick = [&](const char* name) { return kind == name ? n : counterOf(name, *counts); };
            return database_->updateDailyCounts(APMDailyCounts(
                kDay, pick("daily conversions"), pick("daily events"), pick("daily public events"),
                pick("daily error events"), pick("daily realtime events")));
        }
        if (kind == "app metadata")
            return database_->updateAppMetadata(APMAppMetadata(n, now, now));
        if (kind == "measurement configuration") {
            auto config = APMPBMeasurementConfig::make();
            APMPBSetString(config.get(), 1, Value("1:2:mac:" + value));
            return database_->updateRemoteConfig(*config, now);
        }
        if (kind == "configuration time") return database_->updateRemoteConfigSuccessfulTimestamp(n);
        if (kind == "event filters")
            return database_->updateEventFilters(
                {APMEventFilter(n, 1, "e", Data(kPadding, 'f'), false, false, false)});
        if (kind == "property filters")
            return database_->updatePropertyFilters(
                {APMPropertyFilter(n, 1, "p", Data(kPadding, 'f'), false, false, false)});
        if (kind == "filter results")
            return database_->updateFilterResults(
                {APMFilterResult(n, Data(kPadding, 'r'), std::nullopt)});
        // Only an empty result counts as a failure here; the answer it holds, whatever it says
        // about duplicates, means that the question was settled.
        if (kind == "purchases")
            return database_->insertIfNotDuplicatePurchaseFingerprint(padded(value)).has_value();
        if (kind == "subscriptions")
            return database_->insertIfNotDuplicateSubscriptionID(padded(value)).has_value();
        if (kind == "main event params") {
            auto event = APMEvent::initWithOrigin("app", false, value, 1, 0, {{"p", Value(padding)}});
            return event && database_->updateComplexEventForAudienceEvaluation(n, 1, &*event);
        }
        auto event = APMEvent::initWithOrigin("app", false, value, 1, 0, {{"p", Value(padding)}});
        auto metadata = APMPBMeasurementBundle::make();
        APMPBSetString(metadata.get(), 14, Value("1:2:mac:3"));
        // The metadata goes first, and the event is tried only if that worked. Both use the
        // fingerprint of the same bundle, which ties the event to its partner; an event without
        // one is the bad row of storeBadRow().
        return database_->insertIfNotExistsRawEventMetadata(*metadata) &&
               database_->insertRawEvent(*event, APMDatabase::metadataFingerprint(*metadata), false);
    }
    // Only here can a write end as Refused: when the transaction failed and the database says that
    // trying again is no use. A fault that passes must therefore be reported as one that may be
    // retried.
    Outcome attempt(const std::string& kind, const std::string& value) override {
        if (database_->performTransaction([&] { return store(kind, value); }))
            return Outcome::Acknowledged;
        return database_->lastTransactionMayBeRetried() ? Outcome::Kept : Outcome::Refused;
    }
    std::unique_ptr<APMDatabase> database_;
};

// Pending, activated and launched snapshots lie in three tables of one file, and a kind stands for
// each. The value is the snapshot's SDK name, so writes of different values add rows and do not
// replace one another.
class ExperimentsStore : public KeepingOwner {
  public:
    std::string path() const override { return (sim::lumbrelHome() + "/experiments.sql"); }
    std::vector<std::string> tables() const override {
        return {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable};
    }
    std::vector<std::string> kinds() const override {
        return {"pending snapshots", "activated snapshots", "launched snapshots"};
    }
    std::string header() const override { return "services/experiments/APMEDatabase.h"; }
    std::map<std::string, std::string> writers() const override {
        return {{"upsertPendingExperimentSnapshots", "pending snapshots"},
                {"activateSnapshot", "activated snapshots"},
                {"activatePendingSnapshotsAutomatically",
                 "no kind: moves stored pending snapshots with the activation's own write"},
                {"upsertSnapshot", "no kind: the one row write under the snapshot writes"}};
    }
    void close() override { database_.reset(); }
    // The last case serves pending snapshots and any name not listed, so a new kind needs its own
    // branch.
    std::optional<std::set<std::string>> read(const std::string& kind) override {
        if (!database_) return std::nullopt;
        auto all = kind == "activated snapshots"  ? database_->fetchAllActivatedSnapshots()
                   : kind == "launched snapshots" ? database_->fetchAllLaunchedSnapshots()
                                                  : database_->fetchAllPendingSnapshots();
        if (!all) return std::nullopt;
        std::set<std::string> names;
        for (const auto& snapshot : *all) names.insert(snapshot->SDKName());
        return names;
    }
    // Inserted through a separate connection, because the store's own methods take snapshot
    // objects and could not be handed raw bytes. The name 'bad' is among the written values, so
    // showing it would not fail the last check.
    bool storeBadRow() override {
        ZVUSQLiteDatabase raw;
        return raw.open(path()) &&
               raw.exec(std::string("INSERT INTO ") + kAPMEPendingSnapshotTable +
                        " (sdk_name, snapshotProto, timestamp) VALUES ('bad', x'ffffffff', 1)");
    }

  protected:
    bool opened() const override { return database_ != nullptr; }
    void tryOpen() override { database_ = APMEDatabase::initWithPath(path(), kBusyMilliseconds); }
    Outcome attempt(const std::string& kind, const std::string& value) override {
        // A launched experiment has the ID 0; activation files it apart.
        std::vector<std::shared_ptr<APMEExperiment>> experiments{
            APMEExperiment::initWithExperimentID(Value(kind == "launched snapshots" ? 0 : 1),
                                                 std::vector<APMPBFlagRef>{})};
        auto snapshot = APMESnapshot::initWithSDKName(Value(value), experiments);
        // Pending snapshots are written directly. The other two kinds go through activation inside
        // a transaction, and the experiment's ID decides which of the two tables receives the row.
        const bool stored =
            kind == "pending snapshots"
                ? database_->upsertPendingExperimentSnapshots(APMEDatabase::Snapshots{snapshot})
                : database_->performTransaction([&] {
                      return database_->activateSnapshot(snapshot, sim::wallClockSeconds());
                  });
        if (stored) return Outcome::Acknowledged;
        // The store reports a failed write; whether it was transient shows
        // in the file still being there.
        return Outcome::Kept;
    }
    std::unique_ptr<APMEDatabase> database_;
};

// The first four are brought about in the test's own process, the last two only in the child,
// because they limit a whole process. A new fault needs a name in nameOf(), a place in rows() and
// a way to be applied.
enum class Fault {
    ExclusiveLock,  // another connection holds BEGIN EXCLUSIVE
    ReservedLock,   // another connection holds BEGIN IMMEDIATE: busy for writers
    DamagedPage,    // one page of the table is overwritten
    BadRow,         // one row the reader cannot decode, or whose partner is missing
    FileSizeLimit,  // RLIMIT_FSIZE at the file's size, in a child ignoring SIGXFSZ
    ReadOnly,       // the file may not be written, in a child that is not its owner
};
// Start puts the fault in place before the store opens, Write and Read after it. A write of
// "during" follows in all three; Read has the store answer a read before that. In a child the
// limit is there before the opening whatever the moment.
enum class Moment { Start, Write, Read };

// The names become part of the test names through describe(), so two faults with the same name
// would give two cells the same test name.
const char* nameOf(Fault fault) {
    switch (fault) {
        case Fault::ExclusiveLock:
            return "exclusive lock";
        case Fault::ReservedLock:
            return "busy";
        case Fault::DamagedPage:
            return "damaged page";
        case Fault::BadRow:
            return "bad row";
        case Fault::FileSizeLimit:
            return "file-size limit";
        case Fault::ReadOnly:
            return "read-only file";
    }
    return "?";
}
const char* nameOf(Moment moment) {
    switch (moment) {
        case Moment::Start:
            return "start";
        case Moment::Write:
            return "write";
        case Moment::Read:
            return "read";
    }
    return "?";
}

// Overwrites the first page of `table` with bytes no page can hold.
void damagePage(const std::string& path, const std::string& table) {
    int64_t root = 0, pageSize = 0;
    {
        // The connection is closed at the end of this block, before the file is written to behind
        // SQLite's back.
        ZVUSQLiteDatabase db;
        ASSERT_TRUE(db.open(path));
        auto statement = db.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?");
        ASSERT_TRUE(statement.bindText(1, table));
        ASSERT_EQ(statement.step(), ZVUSQLiteStatement::StepResult::Row) << table;
        root = statement.columnInt64(0);
        pageSize = db.queryInt64("PRAGMA page_size").value_or(4096);
    }
    // Page 1 holds the file header and the schema table. Overwriting it would damage the whole
    // file and not one table.
    ASSERT_GT(root, 1);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers its pages from 1: a root page of 5 with pages of 4096 bytes starts at byte
    // 16384.
    file.seekp((root - 1) * pageSize);
    const std::string junk(static_cast<size_t>(pageSize), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// One cell of the fault table. Its fields also make up the name of the test, so two equal cells
// would clash.
struct Row {
    std::string store;
    Fault fault;
    Moment moment;
    std::string kind;   // of the writes and reads
    // Empty for the other faults, and then left out of the cell's description.
    std::string table;  // for a damaged page
};

// The names must match those in storeTable(): rows() uses the result without a check, so a store
// listed there but unknown here would crash while the tests are being registered.
std::unique_ptr<Store> makeStore(const std::string& name) {
    if (name == "remote configuration") return std::make_unique<RemoteConfigStore>();
    if (name == "measurement") return std::make_unique<MeasurementStore>();
    if (name == "experiments") return std::make_unique<ExperimentsStore>();
    return nullptr;
}

// The stores, by the files that open their databases.
const std::vector<std::pair<std::string, std::vector<std::string>>>& storeTable() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"remote configuration", {"services/remoteconfig/RCNConfigDBManager.cpp"}},
        {"measurement",
         {"services/measurement/APMDatabase.cpp", "services/measurement/APMSqliteStore.cpp",
          "services/measurement/APMSqliteStore.h"}},
        {"experiments", {"services/experiments/APMEDatabase.cpp"}},
    };
    return table;
}

// Runs while the tests are registered, in the child too, so it only constructs stores and opens
// none. The result must be the same in both processes, as the child finds its cell by name. A
// store with T tables and K kinds gets 3(1+T) + 4(1+2K) cells; the experiments store, with three
// of each, gets 12 + 28 = 40.
std::vector<Row> rows() {
    std::vector<Row> all;
    for (const auto& [name, files] : storeTable()) {
        auto store = makeStore(name);
        const auto kinds = store->kinds();
        for (Moment moment : {Moment::Start, Moment::Write, Moment::Read}) {
            // A bad row and a damaged page with the first kind; the faults
            // of the whole file with every kind of write and read.
            all.push_back({name, Fault::BadRow, moment, kinds.front(), ""});
            for (const auto& table : store->tables())
                all.push_back({name, Fault::DamagedPage, moment, kinds.front(), table});
            for (const auto& kind : kinds) {
                // At the start nothing has been asked of a kind yet, so the faults of the whole
                // file are tried there with the first kind only.
                if (moment == Moment::Start && kind != kinds.front()) continue;
                for (Fault fault : {Fault::ExclusiveLock, Fault::ReservedLock,
                                    Fault::FileSizeLimit, Fault::ReadOnly})
                    all.push_back({name, fault, moment, kind, ""});
            }
        }
    }
    return all;
}

// A cell whose fault is a limit of the process (file size, user) meets it in
// a child: this test binary started anew on the same cell, so the child's
// work begins in a process without threads (a child forked from one with
// threads can hang on a lock a vanished thread held). The variable names the
// home; the child writes each value the store acknowledged to this
// descriptor, one a line.
constexpr const char* kChildVariable = "LUMBREL_DATABASE_FAULT_CHILD";
// The first number after standard input, output and error. startChild() puts the pipe's writing
// end there, and runChild() writes to it without being told.
constexpr int kAckDescriptor = 3;
// Long enough for any machine, short enough that a hang fails the cell well
// before the test runner's own time-out.
constexpr unsigned kChildAlarmSeconds = 60;

// Child exit codes; a signal shows as 128 + its number.
enum ChildStatus {
    kChildDone = 0,
    kChildStartedWithThreads = 9,
    kChildCannotDropUser = 10,
    kChildReadLostStored = 11,
    kChildRefusedInSilence = 12,
};

// Reads the count from Linux's /proc. If it cannot be found the result is -1, which the child
// treats like a wrong count and stops.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

class DatabaseFaultsTest : public ::testing::TestWithParam<Row> {
  protected:
    // Retries are driven by the virtual clock, which the child needs as well. Only the home
    // differs: the child is given the parent's through its environment.
    void SetUp() override {
        sim::useVirtualClock();
        // The child works in the parent's home.
        if (!inChild()) home_.emplace();
    }
    void TearDown() override { sim::useRealClock(); }
    static bool inChild() { return std::getenv(kChildVariable) != nullptr; }
    // Empty in the child, so that the child does not remove or replace the directory the parent
    // still has to look into.
    std::optional<sim::TemporaryHome> home_;
};

// Serves as trace and, with other characters turned into underscores, as test name: "experiments /
// busy / at write of pending snapshots" becomes
// "experiments___busy___at_write_of_pending_snapshots".
std::string describe(const Row& row) {
    return row.store + " / " + nameOf(row.fault) + (row.table.empty() ? "" : " in " + row.table) +
           " / at " + nameOf(row.moment) + " of " + row.kind;
}

// GoogleTest finds this by its name and prints the cell in words; without it a failure would show
// the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << describe(row); }

// What a read must hold of the acknowledged values, oldest first: all of
// them, or the last for a kind that keeps one.
std::set<std::string> expectedOf(const Store& store, const std::string& kind,
                                 const std::vector<std::string>& acknowledged) {
    if (!store.replaces(kind)) return {acknowledged.begin(), acknowledged.end()};
    // After "before" and "during" only "during" is left to expect. The list must not be empty; the
    // test starts it with "before".
    return {acknowledged.back()};
}

// The child's side of a cell whose fault is a limit of the process: it meets
// the fault, and must live through it and refuse nothing in silence.
int runChild(const Row& row) {
    ::alarm(kChildAlarmSeconds);
    // Comes before the store is made, as a store may start threads of its own.
    if (threadCount() != 1) return kChildStartedWithThreads;
    auto store = makeStore(row.store);
    const std::string path = store->path();
    ::signal(SIGXFSZ, SIG_IGN);
    if (row.fault == Fault::FileSizeLimit) {
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0) return kChildReadLostStored;
        struct rlimit limit {};
        // Both limits are set to the file's present size. Rewriting pages inside the file stays
        // possible, while growth fails; with the signal ignored, the failed write comes back as an
        // error and does not end the process.
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(before.st_size);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    } else if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        // The group is given up before the user, since without the first user's rights the group
        // could no longer be changed. A test run that may not switch users ends here, and the cell
        // fails with this code.
        return kChildCannotDropUser;
    }
    // Opened only now, so the store meets the limit from its first access on.
    store->open();
    if (row.moment == Moment::Read) {
        store->settle();
        auto seen = store->read(row.kind);
        // No answer is accepted, as the file may be unreadable for the store just now. An answer
        // that leaves out the stored value is not, because the owner would take the value for
        // gone.
        if (seen && seen->count("before") == 0) return kChildReadLostStored;
    } else {
        // Enough to grow the file past the limit.
        for (int i = 0; i < 20; ++i) {
            // With at least 600 bytes for most kinds, twenty values come to about 12,000, more
            // than two pages of 4096.
            const std::string value = "w" + std::to_string(i);
            const Outcome outcome = store->write(row.kind, value);
            if (outcome == Outcome::Refused) return kChildRefusedInSilence;
            // Only acknowledged values are reported. Kept ones live in this process and end with
            // it, so the parent must not expect them.
            if (outcome == Outcome::Acknowledged) {
                const std::string line = value + "\n";
                if (::write(kAckDescriptor, line.data(), line.size()) < 0) return 13;
            }
        }
    }
    store->close();
    return kChildDone;
}

// Starts this binary on the running cell as the child; its exit status
// (128 + the signal when one ended it), with what it acknowledged.
int startChild(const std::string& home, std::vector<std::string>& acknowledged) {
    // The full name of the running test, used as the filter, makes the new process run this one
    // cell and nothing else.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** each = environ; *each; ++each) {
        const std::string entry = *each;
        // Old entries are dropped because the copy would otherwise hold the name twice, and which
        // of the two the child then reads is not certain.
        if (entry.rfind("LUMBREL_HOME=", 0) != 0 && entry.rfind(kChildVariable, 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LUMBREL_HOME=" + home);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    // The pointers are taken only when the list is complete. Adding an entry can move the strings
    // and would leave earlier pointers dangling.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int fds[2];
    // Both ends close by themselves when the child's program starts; the copy made on the agreed
    // descriptor does not carry that flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kAckDescriptor);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return -1;
    }
    // The parent has closed its own writing end, so the loop ends when the child's copy is gone.
    // Reading comes before waiting, since a child blocked on a full pipe would not exit.
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(fds[0]);
    std::istringstream lines(text);
    // Appended behind what the caller already has, so the list stays oldest first, as expectedOf()
    // needs it.
    for (std::string line; std::getline(lines, line);) acknowledged.push_back(line);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Linux numbers SIGALRM 14, so a child that hung until its alarm shows as 142, clear of the
    // child's own codes.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST_P(DatabaseFaultsTest, WhatWasAcknowledgedOutlivesTheFaultAndARestart) {
    const Row& row = GetParam();
    // Leaves at once with the child's status. A normal return would go on to the parent's checks
    // and report the cell a second time.
    if (inChild()) ::_exit(runChild(row));
    SCOPED_TRACE(describe(row));
    auto store = makeStore(row.store);
    store->open();
    const std::string& kind = row.kind;
    // Written with no fault present, so each cell begins with one value that is certainly in the
    // file.
    ASSERT_EQ(store->write(kind, "before"), Outcome::Acknowledged);
    // The row is added while the store is still open. A store that has no undecodable row to offer
    // skips the cell.
    if (row.fault == Fault::BadRow && !store->storeBadRow()) GTEST_SKIP() << "every row decodes";
    store->close();
    const std::string path = store->path();
    std::vector<std::string> acknowledged{"before"};
    bool damaged = false;

    if (row.fault == Fault::FileSizeLimit || row.fault == Fault::ReadOnly) {
        // The directory is closed as well as the file, because SQLite creates its journal beside
        // the database. The modes are put back right after the child, before the parent opens the
        // file.
        if (row.fault == Fault::ReadOnly) {
            ::chmod(path.c_str(), 0444);
            ::chmod(fs::path(path).parent_path().c_str(), 0555);
        }
        const int status = startChild(home_->path().string(), acknowledged);
        ::chmod(fs::path(path).parent_path().c_str(), 0755);
        ::chmod(path.c_str(), 0644);
        EXPECT_EQ(status, kChildDone)
            << (status == 128 + SIGALRM ? "the child hung" : "the child failed");
        EXPECT_TRUE(fs::exists(path));
        store = makeStore(row.store);
        store->open();
    } else {
        ZVUSQLiteDatabase other;
        // A bad row needs nothing here, as it was stored before the close. The lock belongs to
        // `other`, a second connection that must stay open until endFault().
        auto applyFault = [&] {
            if (row.fault == Fault::ExclusiveLock || row.fault == Fault::ReservedLock) {
                EXPECT_TRUE(other.open(path));
                EXPECT_TRUE(other.exec(row.fault == Fault::ExclusiveLock ? "BEGIN EXCLUSIVE"
                                                                         : "BEGIN IMMEDIATE"));
            } else if (row.fault == Fault::DamagedPage) {
                damagePage(path, row.table);
                damaged = true;
            }
        };
        auto endFault = [&] {
            if (other.isOpen()) {
                // The transaction changed nothing; ending it releases the lock.
                other.exec("COMMIT");
                other.close();
            }
        };
        if (row.moment == Moment::Start) {
            applyFault();
            store->open();
        } else {
            store->open();
            applyFault();
        }
        if (row.moment == Moment::Read) {
            auto seen = store->read(kind);
            // No answer yet is fine; an answer without what is stored is not.
            if (seen && !damaged) {
                // At this point the list holds "before" alone.
                for (const auto& value : expectedOf(*store, kind, acknowledged))
                    EXPECT_TRUE(seen->count(value)) << value;
                if (store->replaces(kind)) {
                    EXPECT_EQ(seen->size(), 1u);
                }
            }
        }
        const Outcome during = store->write(kind, "during");
        if (!damaged) {
            // A lock or a bad row must not cost a write: it is either in the file or kept. With a
            // damaged page a refusal is allowed, and the value is then not expected later.
            EXPECT_NE(during, Outcome::Refused);
        }
        // A kept value counts as a promise just like an acknowledged one, since settle() is to
        // bring it into the file.
        if (during != Outcome::Refused) acknowledged.push_back("during");
        endFault();
        // The retries run after the fault has ended, so they find the file free. They must also
        // run before the restart below, which drops what is only in memory.
        store->settle();
    }

    // After the fault, and again after a restart.
    const std::set<std::string> expected = expectedOf(*store, kind, acknowledged);
    // The first round asks the store as it stands, the second a new one opened on the same file,
    // so a value that was only in memory passes the first and fails the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after the fault" : "after a restart");
        auto seen = store->read(kind);
        if (!seen) {
            // The fault has ended, so an answer held back must come: a
            // loaded machine may take long to run the queue that gives it.
            store->settle();
            seen = store->collect(std::chrono::seconds(30));
            // A store that answers directly has nothing to collect, so it is simply asked again
            // after its retries.
            if (!seen) seen = store->read(kind);
        }
        ASSERT_TRUE(seen.has_value());
        for (const auto& value : expected) {
            // A damaged file is set aside whole: what it held, also what was
            // written into it before the damage showed, is in the copy.
            if (damaged && !seen->count(value)) {
                // The copy kept aside stands in for the missing value; without such a copy the
                // value would be lost for good.
                EXPECT_TRUE(fs::exists(ZVUSQLiteDamagedCopyPath(path)));
                continue;
            }
            EXPECT_TRUE(seen->count(value)) << value;
        }
        // Nothing shows that was not written, and a kind that keeps one
        // value shows no other.
        for (const auto& value : *seen) {
            EXPECT_TRUE(std::find(valuesWritten().begin(), valuesWritten().end(), value) !=
                        valuesWritten().end())
                << value;
        }
        if (store->replaces(kind) && !damaged) {
            // Here the set must match exactly, so that an older value left beside the new one is
            // noticed.
            EXPECT_EQ(*seen, expected);
        }
        EXPECT_TRUE(fs::exists(path));
        store->close();
        // A new object and not a reopened one: what the old one held in memory cannot help the
        // next read.
        store = makeStore(row.store);
        store->open();
    }
    store->close();
}

INSTANTIATE_TEST_SUITE_P(EveryStore, DatabaseFaultsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = describe(info.param);
                             // GoogleTest accepts letters, digits and underscores in a test name,
                             // while the descriptions contain spaces, slashes and hyphens.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Each table's rows, as text, through a connection of the test's own.
std::map<std::string, std::string> contentsOf(const std::string& path) {
    std::map<std::string, std::string> contents;
    ZVUSQLiteDatabase db;
    // A file that cannot be opened looks like one without tables, so in the coverage test it shows
    // up as missing tables.
    if (!db.open(path)) return contents;
    std::vector<std::string> names;
    auto list = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (list.step() == ZVUSQLiteStatement::StepResult::Row) names.push_back(list.columnText(0));
    for (const auto& name : names) {
        auto rows = db.prepare("SELECT * FROM " + ZVUSQLiteQuoteIdentifier(name));
        // Creates the entry before a row is read, so that an empty table is listed too.
        std::string& text = contents[name];
        while (rows.step() == ZVUSQLiteStatement::StepResult::Row) {
            // A separator follows each column and another each row; without them "1" and "23"
            // would give the same text as "12" and "3".
            for (int i = 0; i < rows.columnCount(); ++i) text += rows.columnText(i) + '\x1f';
            text += '\x1e';
        }
    }
    return contents;
}

// Every kind of write lands and reads back; together the kinds change every
// table of the store's file, and every writing method the store declares is
// tried by a kind (or says why none needs it). A table or a write added later
// fails here until a kind covers it.
TEST(DatabaseFaultsCoverage, EveryTableAndEveryWriteOfEveryStoreIsInTheTable) {
    sim::useVirtualClock();
    // A plain test without the fixture, so it makes its own home and sets the clock itself.
    sim::TemporaryHome home;
    for (const auto& [name, files] : storeTable()) {
        SCOPED_TRACE(name);
        auto store = makeStore(name);
        store->open();
        // Collected over the kinds of one store, since a kind need only change its own table and
        // the union is compared with the file.
        std::set<std::string> changed;
        for (const auto& kind : store->kinds()) {
            SCOPED_TRACE(kind);
            const auto before = contentsOf(store->path());
            EXPECT_EQ(store->write(kind, "v"), Outcome::Acknowledged);
            const auto after = contentsOf(store->path());
            for (const auto& [table, text] : after) {
                auto it = before.find(table);
                // A table that appeared with the write counts as changed, as does one whose text
                // differs.
                if (it == before.end() || it->second != text) changed.insert(table);
            }
            auto seen = store->read(kind);
            if (!seen) seen = store->collect(std::chrono::seconds(30));
            ASSERT_TRUE(seen.has_value());
            // Each kind starts unwritten and gets the one value "v", so anything more in the
            // answer leaked over from another kind.
            EXPECT_EQ(*seen, std::set<std::string>{"v"});
        }
        store->close();
        std::set<std::string> inFile;
        for (const auto& [table, text] : contentsOf(store->path())) inFile.insert(table);
        const auto listed = store->tables();
        EXPECT_EQ(inFile, std::set<std::string>(listed.begin(), listed.end()));
        // Compares both ways: a table that no write touches fails, although it may be listed
        // correctly.
        EXPECT_EQ(changed, inFile) << "a table no kind of write changes";

        // The public writing methods of the store's header.
        std::ifstream in(fs::path(LUMBREL_SOURCE_DIR) / store->header());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Keeps the part before the first private section, so that helpers the owner cannot call
        // need no entry. If there is no such section, the whole header is searched.
        text = text.substr(0, text.find("\n  private:"));
        // Goes by the first word of a name directly before a parenthesis: insertBundle( is found,
        // queryBundles( is not. A writing method that starts with another verb has to be added to
        // this pattern.
        const std::regex writer(R"(\b((?:insert|update|upsert|replace|activate|increment)\w*)\()");
        std::set<std::string> declared;
        for (std::sregex_iterator it(text.begin(), text.end(), writer), end; it != end; ++it)
            declared.insert((*it)[1].str());
        const auto writers = store->writers();
        const auto kinds = store->kinds();
        for (const auto& method : declared) {
            auto it = writers.find(method);
            if (it == writers.end()) {
                ADD_FAILURE() << store->header() << " declares " << method
                              << ", a write no kind of the table tries";
                continue;
            }
            // An entry with this prefix gives a reason and is let through; any other must be
            // spelled exactly like a kind, so a renamed kind is noticed.
            if (it->second.rfind("no kind: ", 0) != 0) {
                EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), it->second) != kinds.end())
                    << method << " names " << it->second << ", which is no kind";
            }
        }
        // The opposite direction: an entry for a method that has left the header fails too.
        for (const auto& [method, kind] : writers)
            EXPECT_TRUE(declared.count(method)) << method << " is no longer declared";
    }
    sim::useRealClock();
}

// Every file that opens a database belongs to a store of the table.
TEST(DatabaseFaultsScan, EveryStoreThatOpensADatabaseIsInTheTable) {
    // The two files of the SQLite wrapper open databases on behalf of others, so they count as
    // covered without a store.
    std::set<std::string> covered{"services/util/ZVUSQLite.cpp", "services/util/ZVUSQLite.h"};
    for (const auto& [name, files] : storeTable()) covered.insert(files.begin(), files.end());
    const fs::path root = LUMBREL_SOURCE_DIR;
    for (const char* top : {"app", "launcher", "platform", "services"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto& file = entry.path();
            if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h"))
                continue;
            // Relative to the source root, which is how storeTable() spells its files; the sets
            // are compared as text.
            const std::string relative = file.lexically_relative(root).string();
            // Tests, benchmarks and fuzzers may open databases of their own, which hold none of
            // the program's data.
            if (relative.find("/tests/") != std::string::npos ||
                relative.find("/bench/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos)
                continue;
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            // A plain search of the text, so a mention in a comment counts as well. A new way of
            // opening a database must be added here, or files that use it pass unseen.
            for (const char* opener : {"sqlite3_open", "initWithDatabasePath(",
                                       "OpenMode::ReadWrite", "OpenMode::ReadOnly"}) {
                if (text.find(opener) != std::string::npos) {
                    EXPECT_TRUE(covered.count(relative))
                        << relative << " opens a database (" << opener
                        << ") but no store of the fault table covers it";
                }
            }
        }
    }
}

}  // namespace
