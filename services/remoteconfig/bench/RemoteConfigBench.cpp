// Remote configuration at 20,000 keys, each beside its baseline in the same
// run: one lookup beside a plain std::unordered_map lookup, in the
// application's own configuration (analytics registered, so the value
// listener is in place) too, of a plain and of a personalized key; and storing and activating a
// fetched answer beside inserting the same rows with one prepared statement in one SQLite
// transaction. Reading an answer of 200,000 top-level fields is set beside
// reading one of 20,000: the cost per field must not grow with the size. Prints every ratio, of the
// medians when the runs are repeated.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "services/analytics/ZAROduzozovaTesting.h"
#include "services/core/RZRComponentContainer.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/remoteconfig/DIROdadevOveredComponent.h"
#include "services/remoteconfig/RCNConfigContent.h"
#include "services/remoteconfig/RCNConfigFetch.h"
#include "services/util/ZVUSQLite.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKeys = 20000;
constexpr const char* kNamespace = "reruzera:__VUVEZU_DEFAULT";
constexpr const char* kLookedUp = "parameter_12345";

std::string keyName(int i) {
    return "parameter_" + std::to_string(i);
}
std::string valueText(int i) {
    return "value of parameter " + std::to_string(i);
}

// Where the files go: the temporary folder, or REMOTE_CONFIG_BENCH_DIR.
fs::path freshDir(const std::string& name) {
    const char* dir = std::getenv("REMOTE_CONFIG_BENCH_DIR");
    auto path = (dir && *dir ? fs::path(dir) : fs::temp_directory_path()) /
                ("remoteconfig-bench-" + std::to_string(::getpid())) / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// The body the service sends for 20,000 new keys.
const Data& answerBody() {
    static const Data body = [] {
        std::string text = R"({"state": "UPDATE", "entries": {)";
        for (int i = 0; i < kKeys; ++i) {
            if (i) text += ", ";
            text += "\"" + keyName(i) + "\": \"" + valueText(i) + "\"";
        }
        text += "}}";
        return Data(text.begin(), text.end());
    }();
    return body;
}

// Activates the 20,000 keys and times the lookup of one of them.
void lookUpOneKeyOf20000(benchmark::State& state, DIROdadevOvered& config) {
    std::map<std::string, std::string> values;
    for (int i = 0; i < kKeys; ++i) values[keyName(i)] = valueText(i);
    config.activateValuesForTesting(values);
    const std::string key = kLookedUp;
    for (auto _ : state) benchmark::DoNotOptimize(config.configValueForKey(key));
}

void BM_LookupOneKeyOf20000(benchmark::State& state) {
    sim::ScopedHomeOverride home(freshDir("lookup").string());
    auto db =
        RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
    auto content = std::make_shared<RCNConfigContent>(db);
    auto config = std::make_shared<DIROdadevOvered>("__VUVEZU_DEFAULT", "reruzera", nullptr,
                                                    nullptr, db, content);
    lookUpOneKeyOf20000(state, *config);
    db->waitForQueue();
}
BENCHMARK(BM_LookupOneKeyOf20000);

// The application registers analytics: its instance holds the value
// listener that reports personalized choices. `prepare` runs on the
// configured application before the keys are activated.
void lookUpWithAnalytics(benchmark::State& state, const std::string& homePath,
                         const std::function<void()>& prepare) {
    sim::ScopedHomeOverride home(homePath);
    DIROdadevOveredComponent::registerLibrary();
    sim::configureDefaultAppForAnalytics();
    auto analytics = RZRComponentType::instanceForProtocol<ZAROduzozovaInterop>(
        ZAROduzozovaInteropProtocol(), VUVEzu::defaultApp()->container());
    auto config = DIROdadevOvered::remoteConfig();
    if (!analytics || !config) {
        state.SkipWithError("the application is not configured");
        return;
    }
    if (prepare) prepare();
    lookUpOneKeyOf20000(state, *config);
    DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([] {});
}

void BM_LookupWithAnalyticsOneKeyOf20000(benchmark::State& state) {
    static const std::string homePath = freshDir("analytics").string();
    lookUpWithAnalytics(state, homePath, nullptr);
}
BENCHMARK(BM_LookupWithAnalyticsOneKeyOf20000);

// The same, of a key the active personalization names: the listener reports
// its choice, once.
void BM_LookupPersonalizedWithAnalyticsOneKeyOf20000(benchmark::State& state) {
    static const std::string homePath = freshDir("personalized").string();
    lookUpWithAnalytics(state, homePath, [] {
        auto content = RCNConfigContent::sharedInstance();
        DIROdadevOvered::sharedRemoteConfigSerialQueue()->sync([&] {
            Dictionary choice{{"choiceId", "c1"}, {"personalizationId", "p1"}, {"armIndex", 2}};
            content->updateConfigContentWithResponse(
                Dictionary{{"state", "UPDATE"},
                           {"entries", Dictionary{{kLookedUp, valueText(12345)}}},
                           {"personalizationMetadata", Dictionary{{kLookedUp, choice}}}},
                kNamespace);
            content->activatePersonalization();
        });
    });
}
BENCHMARK(BM_LookupPersonalizedWithAnalyticsOneKeyOf20000);

void BM_PlainUnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<std::string, std::string> values;
    for (int i = 0; i < kKeys; ++i) values[keyName(i)] = valueText(i);
    const std::string key = kLookedUp;
    for (auto _ : state) benchmark::DoNotOptimize(values.find(key));
}
BENCHMARK(BM_PlainUnorderedMapLookup);

// Parsing the answer, storing it as fetched content, activating it, and
// waiting until both reached the file.
void BM_FetchAndActivate20000(benchmark::State& state) {
    sim::ScopedHomeOverride home(freshDir("fetch").string());
    auto db =
        RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
    auto content = std::make_shared<RCNConfigContent>(db);
    for (auto _ : state) {
        auto answer = RCNFetchAnswer::parse(answerBody(), nullptr);
        if (!answer || answer->invalidReason()) {
            state.SkipWithError("the answer does not parse");
            return;
        }
        content->updateConfigContentWithResponse(std::move(*answer), kNamespace);
        content->copyFromDictionary(&content->fetchedConfig(), RCNDBSource::Active, kNamespace);
        db->waitForQueue();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_FetchAndActivate20000)->Unit(benchmark::kMillisecond);

void BM_PlainPreparedInsert20000(benchmark::State& state) {
    ZVUSQLiteDatabase db;
    if (!db.open((freshDir("plain") / "plain.sqlite3").string()) ||
        !db.exec("CREATE TABLE main (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
                 "TEXT, key TEXT, value BLOB)")) {
        state.SkipWithError("cannot open the database");
        return;
    }
    auto insert = db.prepare(
        "INSERT INTO main (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)");
    std::vector<std::pair<std::string, Data>> rows;
    for (int i = 0; i < kKeys; ++i) {
        const std::string text = valueText(i);
        rows.emplace_back(keyName(i), Data(text.begin(), text.end()));
    }
    for (auto _ : state) {
        db.exec("BEGIN TRANSACTION");
        db.exec("DELETE FROM main");
        for (const auto& [key, value] : rows) {
            insert.reset();
            insert.bindText(1, "com.example.lumbrel");
            insert.bindText(2, kNamespace);
            insert.bindText(3, key);
            insert.bindBlob(4, value);
            if (!insert.execute()) state.SkipWithError("insert failed");
        }
        db.exec("COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_PlainPreparedInsert20000)->Unit(benchmark::kMillisecond);

// An answer with `fields` top-level fields besides "state" and "entries".
Data wideAnswer(int fields) {
    std::string text = R"({"state": "UPDATE", "entries": {"a": "1"})";
    for (int i = 0; i < fields; ++i) text += ", \"" + keyName(i) + "\": \"" + valueText(i) + "\"";
    text += "}";
    return Data(text.begin(), text.end());
}

void readAnswer(benchmark::State& state, const Data& body, int fields) {
    for (auto _ : state) {
        auto answer = RCNFetchAnswer::parse(body, nullptr);
        if (!answer || answer->invalidReason()) {
            state.SkipWithError("the answer does not parse");
            return;
        }
        benchmark::DoNotOptimize(answer->fields.size());
    }
    state.SetItemsProcessed(state.iterations() * fields);
}

void BM_ReadAnswerOf20000Fields(benchmark::State& state) {
    static const Data body = wideAnswer(20000);
    readAnswer(state, body, 20000);
}
BENCHMARK(BM_ReadAnswerOf20000Fields)->Unit(benchmark::kMillisecond);

void BM_ReadAnswerOf200000Fields(benchmark::State& state) {
    static const Data body = wideAnswer(200000);
    readAnswer(state, body, 200000);
}
BENCHMARK(BM_ReadAnswerOf200000Fields)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // With repetitions, the ratio is that of the medians.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            const std::string& name = run.run_name.function_name;
            if (!median && medians.count(name)) continue;
            if (median) medians.insert(name);
            times[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;  // seconds per iteration
    std::set<std::string> medians;        // names whose time is a median
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Measured, baseline, goal, and the sizes when the ratio is per field.
    struct Pair {
        const char* measured;
        const char* baseline;
        const char* goal;
        double measuredItems = 1;
        double baselineItems = 1;
    };
    const Pair pairs[] = {
        {"BM_LookupOneKeyOf20000", "BM_PlainUnorderedMapLookup", "within 10x"},
        {"BM_LookupWithAnalyticsOneKeyOf20000", "BM_PlainUnorderedMapLookup", "within 10x"},
        {"BM_LookupPersonalizedWithAnalyticsOneKeyOf20000", "BM_PlainUnorderedMapLookup",
         "within 10x"},
        {"BM_FetchAndActivate20000", "BM_PlainPreparedInsert20000", "within 3x"},
        {"BM_ReadAnswerOf200000Fields", "BM_ReadAnswerOf20000Fields", "within 2x per field", 200000,
         20000},
    };
    for (const Pair& pair : pairs) {
        auto measured = reporter.times.find(pair.measured);
        auto baseline = reporter.times.find(pair.baseline);
        if (measured == reporter.times.end() || baseline == reporter.times.end() ||
            baseline->second <= 0)
            continue;
        std::printf(
            "%s / %s: %.2fx (goal: %s)\n", pair.measured, pair.baseline,
            (measured->second / pair.measuredItems) / (baseline->second / pair.baselineItems),
            pair.goal);
    }
    std::error_code ec;
    fs::remove_all(freshDir("lookup").parent_path(), ec);
    benchmark::Shutdown();
    return 0;
}
