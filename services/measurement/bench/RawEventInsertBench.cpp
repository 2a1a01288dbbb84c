// Inserting raw events through the measurement database and its store,
// beside the same rows inserted with one plain prepared statement, both in
// one exclusive transaction per batch. Prints the store's time as a multiple of the plain inserts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "services/measurement/APMDatabase.h"
#include "services/util/ZVUSQLite.h"

namespace {

namespace fs = std::filesystem;

// Times the same 500 rows over three routes: APMDatabase taking whole events, its store taking
// ready-made records, and a bare prepared statement. batch() supplies all three, and each
// benchmark starts in an emptied folder and writes one transaction per iteration. RatioReporter
// keeps the times by function name, and main divides the first two routes by the third, so the
// names spelled there must match the functions.
constexpr int kRowsPerBatch = 500;

// Where the files go: the temporary folder, or the folder named by
// MEASUREMENT_BENCH_DIR (an in-memory one leaves out the disk's flush times).
fs::path benchRoot() {
    const char* dir = std::getenv("MEASUREMENT_BENCH_DIR");
    return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

std::string freshDir() {
    // The process id keeps parallel runs apart. Within one run each call gives the same path, so a
    // benchmark wipes the files of the one before, whose database has gone out of scope by then.
    auto dir = benchRoot() / ("measurement-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// The events of one batch, and the rows the store writes for them.
struct Batch {
    std::vector<APMEvent> events;
    std::vector<Data> encoded;
};

const Batch& batch() {
    // Built once, on the first call, which each benchmark makes before its loop, so this encoding
    // is not timed. Entry i of events and entry i of encoded describe the same row.
    static const Batch b = [] {
        Batch out;
        for (int i = 0; i < kRowsPerBatch; ++i) {
            auto event = *APMEvent::initWithOrigin(
                "app", true, "level_up", 1700000000.0 + i, 0,
                {{"level", Value(i)}, {"character", Value("wizard")}, {"score", Value(12.5)}});
            auto proto = event.protoEvent();
            // Has to come before protoBuffer() so that the blob lacks this field; the rows carry
            // the event's name in a column of its own.
            APMPBClearField(proto.get(), 1);
            out.encoded.push_back(*proto->protoBuffer());
            out.events.push_back(std::move(event));
        }
        return out;
    }();
    return b;
}

void BM_DatabaseInsertRawEvents(benchmark::State& state) {
    // Declared before the database so that it is destroyed after it: the home folder stays
    // overridden for as long as the database is open.
    sim::ScopedHomeOverride home(freshDir());
    auto database = APMDatabase::initWithDatabaseName("bench.sql", nullptr);
    if (!database) {
        state.SkipWithError("cannot open the database");
        return;
    }
    const Batch& rows = batch();
    for (auto _ : state) {
        bool ok = database->performTransaction([&] {
            for (const auto& event : rows.events) {
                if (!database->insertRawEvent(event, 42, false)) return false;
            }
            return true;
        });
        if (!ok) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
}
BENCHMARK(BM_DatabaseInsertRawEvents)->Unit(benchmark::kMillisecond);

// The same rows, already encoded, through the store alone.
void BM_StoreUpsertRawEventRows(benchmark::State& state) {
    sim::ScopedHomeOverride home(freshDir());
    auto database = APMDatabase::initWithDatabaseName("bench.sql", nullptr);
    if (!database) {
        state.SkipWithError("cannot open the database");
        return;
    }
    APMSqliteStore& store = database->store();
    const Batch& rows = batch();
    for (auto _ : state) {
        bool ok = store.performTransaction(nullptr, [&] {
            for (size_t i = 0; i < rows.events.size(); ++i) {
                // Made anew for each row inside the loop, so the cost of building the dictionary
                // is part of the store's time. The constants 42 and 0 match the plain insert.
                const Dictionary record{{"name", rows.events[i].name()},
                                        {"timestamp", rows.events[i].timestamp()},
                                        {"metadata_fingerprint", 42},
                                        {"data", Value(rows.encoded[i])},
                                        {"is_realtime", 0}};
                if (!store.upsertRecord(record, "raw_events")) return false;
            }
            return true;
        });
        if (!ok) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
}
BENCHMARK(BM_StoreUpsertRawEventRows)->Unit(benchmark::kMillisecond);

void BM_PlainPreparedInsertRawEvents(benchmark::State& state) {
    ZVUSQLiteDatabase db;
    // The path is given in full, so no home override is needed. The table has no index or key of
    // its own, which leaves each insert a plain append.
    if (!db.open(freshDir() + "/plain.sql") ||
        !db.exec("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                 "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime "
                 "INTEGER)")) {
        state.SkipWithError("cannot open the database");
        return;
    }
    // Prepared once, outside the loop, so parsing the SQL is not timed. Declared after db, it is
    // destroyed before the connection.
    auto insert = db.prepare(
        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
        "VALUES (?, ?, ?, ?, ?)");
    const Batch& rows = batch();
    for (auto _ : state) {
        // Without an explicit transaction SQLite would commit every row by itself. The matching
        // END is timed too, so the commit counts here as well.
        db.exec("BEGIN EXCLUSIVE TRANSACTION");
        for (size_t i = 0; i < rows.events.size(); ++i) {
            // SQLite refuses new bindings on a statement that has run and not been reset.
            // Parameter positions count from 1, in the order of the column list.
            insert.reset();
            insert.bindText(1, rows.events[i].name());
            insert.bindDouble(2, rows.events[i].timestamp());
            insert.bindInt64(3, 42);
            insert.bindBlob(4, rows.encoded[i]);
            insert.bindInt64(5, 0);
            if (!insert.execute()) state.SkipWithError("insert failed");
        }
        db.exec("END TRANSACTION");
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
}
BENCHMARK(BM_PlainPreparedInsertRawEvents)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio: the median when
// the run is repeated (the disk makes single runs noisy), else the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string& name = run.run_name.function_name;
            // Single runs are stored as they come, then the median replaces them and bars later
            // runs. Runs of 5, 9 and 6 ms leave 6 once the median arrives; without repetitions the
            // run itself stays.
            if (!median && medians.count(name)) continue;
            if (median) medians.insert(name);
            times[name] = run.GetAdjustedRealTime();
            cpuTimes[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::set<std::string> medians;
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto plain = reporter.times.find("BM_PlainPreparedInsertRawEvents");
    for (const char* name : {"BM_StoreUpsertRawEventRows", "BM_DatabaseInsertRawEvents"}) {
        // find() leaves a benchmark that was filtered out or failed without an entry, and its line
        // is skipped. With 12 ms against 8 ms the line shows 1.50x.
        auto measured = reporter.times.find(name);
        if (measured == reporter.times.end() || plain == reporter.times.end() ||
            plain->second <= 0) {
            continue;
        }
        std::printf(
            "%s / plain prepared inserts: %.2fx real time, %.2fx CPU time (goal: "
            "within 2x)\n",
            name, measured->second / plain->second,
            reporter.cpuTimes[name] / reporter.cpuTimes["BM_PlainPreparedInsertRawEvents"]);
    }
    // Must name the same folder as freshDir(). With the error code passed in, a failed removal
    // does not throw and the exit status stays 0.
    std::error_code ec;
    fs::remove_all(benchRoot() / ("measurement-bench-" + std::to_string(::getpid())), ec);
    benchmark::Shutdown();
    return 0;
}
