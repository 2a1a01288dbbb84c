/*
 * Exercises the logging monitor from a log call to the data it hands out for dispatch. A call
 * keeps its line at once; work queued behind it prints through the injected logger and offers
 * monitored levels to a sample that holds a single message. The sample goes to a preferences suite
 * on a timer and is cleared once handed out for dispatch. The tests replace the logger, the random
 * source, the clock and the suite, and must flush the monitor's queue before they look at printed
 * lines or at the sample. The encoding, quoting and error helpers are mostly called directly,
 * without a monitor of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/measurement/APMDataTypeValidator.h"
#include "services/measurement/APMErrors.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/ZVULogger.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

// One printed line as the logger received it. The defaulted comparison covers all the fields, so a
// test that compares whole lines also checks tag, code and level.
struct ConsoleLine {
    std::string text;
    std::string tag;
    long long code;
    int level;
    bool operator==(const ConsoleLine&) const = default;
};

// Stands in for the console. Lines arrive from the monitor's queue while the test thread reads
// them, so both sides take the mutex.
class RecordingLogger : public APMMonitorLogger {
  public:
    void logMessage(const std::string& text, const std::string& tag, long long code,
                    int level) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({text, tag, code, level});
    }
    // Returns a copy, which stays valid while more lines arrive.
    std::vector<ConsoleLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<ConsoleLine> lines_;
};

// Draws answered from a script, recording the bounds asked for.
struct ScriptedRandom {
    // Shared pointers, because the monitor gets a copy of the function: the test can still change
    // the script and read the bounds after the monitor is made.
    std::shared_ptr<std::vector<std::uint32_t>> answers =
        std::make_shared<std::vector<std::uint32_t>>();
    std::shared_ptr<std::vector<std::uint32_t>> bounds =
        std::make_shared<std::vector<std::uint32_t>>();
    APMMonitoringSampledData::UniformRandom function() const {
        // Captures the pointers themselves rather than this object, so the function does not
        // depend on its lifetime.
        return [answers = answers, bounds = bounds](std::uint32_t bound) {
            bounds->push_back(bound);
            // Used once the script has run out. The sampling tests show that 0 replaces the
            // sampled message, so 1 keeps the one already there.
            std::uint32_t answer = 1;
            if (!answers->empty()) {
                answer = answers->front();
                answers->erase(answers->begin());
            }
            return answer;
        };
    }
};

// Apart from the suite of the process-wide monitors.
constexpr const char* kTestSuite = "com.test.measurement.monitor";

// Gives each test its own home, preferences and shared logger state, and a clock that moves only
// when the test advances it. Monitors are made on demand, because many tests must prepare the
// stored defaults first.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::resetZVULoggerForTesting();
        // Has to come before a monitor is made, so that its start times and write timer follow the
        // virtual clock.
        sim::useVirtualClock();
    }
    void TearDown() override {
        sim::useRealClock();
        sim::resetZVULoggerForTesting();
    }
    // Builds a monitor at level 6, the notice level, with its surroundings passed in: launch
    // arguments, App Store origin and whether a core logger exists. Stored state is read during
    // construction, so defaults must be set before this call.
    std::unique_ptr<APMMonitor> make(std::vector<std::string> arguments = {},
                                     bool fromAppStore = false, bool coreLogger = false) {
        APMMonitorEnvironment environment;
        environment.arguments = std::move(arguments);
        environment.isFromAppStore = fromAppStore;
        environment.hasCoreLogger = coreLogger;
        environment.random = random.function();
        environment.suiteName = kTestSuite;
        return std::make_unique<APMMonitor>(6, logger, kAPMLibraryVersionNumber, environment);
    }
    static void flush(APMMonitor& monitor) {
        // An empty synchronous block returns only after the blocks queued before it, which makes
        // their effects visible to the test. This relies on the queue running its blocks in order.
        monitor.monitorQueue()->sync([] {});
    }
    // Opens the suite anew at each call and so sees what was stored under its name, not a
    // monitor's state in memory.
    static std::shared_ptr<APMUserDefaults> suite() {
        return std::make_shared<APMUserDefaults>(kTestSuite);
    }

    // Declared first, so it is built before the other members and destroyed after them.
    MeasurementTempHome home;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    ScriptedRandom random;
};

}  // namespace

// Checks the static level functions against one table, including levels with no description.
TEST(MonitorLevels, TableOfLevels) {
    struct Case {
        int level;
        const char* description;  // nullptr: none
        int sharedLevel;
        bool silent;
        bool monitored;
    };
    // Levels 0 to 2 are errors and 3 to 5 warnings. In each group the first is not monitored, the
    // second is monitored, and the third is monitored but silent. Levels 6 to 8 are never
    // monitored. Unknown numbers such as 9 and -1 are treated as silent and monitored, with the
    // shared level of a warning.
    const Case cases[] = {
        {0, "ERROR", 3, false, false},  {1, "ERROR", 3, false, true},
        {2, "ERROR", 3, true, true},    {3, "WARNING", 4, false, false},
        {4, "WARNING", 4, false, true}, {5, "WARNING", 4, true, true},
        {6, "NOTICE", 5, false, false}, {7, "DEBUG", 7, false, false},
        {8, nullptr, 7, false, false},  {9, nullptr, 4, true, true},
        {-1, nullptr, 4, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto description = APMMonitor::logLevelDescriptionFromLogLevel(c.level);
        EXPECT_EQ(description.has_value(), c.description != nullptr);
        if (c.description) {
            EXPECT_EQ(*description, c.description);
        }
        EXPECT_EQ(APMASLLogger::ZVULoggerLevelFromLogLevel(c.level), c.sharedLevel);
        EXPECT_EQ(APMMonitor::isSilentLevel(c.level), c.silent);
        EXPECT_EQ(APMMonitor::isMonitorableLevel(c.level), c.monitored);
    }
}

// Contexts are encoded so that the sample reveals little: text becomes a dash, larger numbers
// become a range, and errors and exceptions shrink to a domain or a symbol.
TEST(MonitorEncoding, ContextObjects) {
    NSError withDomain("NSCocoaErrorDomain", 4);
    APMMonitorException exception{"NSRangeException",
                                  "out of range",
                                  {"0 a", "1 b", "2 Lumbrel 0x1 -[APMDatabase query:] + 12"}};
    struct Case {
        APMMonitorContext context;
        std::string encoded;
    };
    // Numbers nearer to zero than 100 stand as they are; others become the range with the same
    // count of digits, so 12345 gives 10000...99999 and -250 gives -999...-100. Fractions are cut,
    // 2.9 to 2. A double too big for 64 bits, such as 1e30, lands in the range of the largest
    // signed value. The unsigned maximum has 20 digits, and its range ends at that maximum because
    // twenty nines would not fit.
    const Case cases[] = {
        {APMMonitorContext(), ""},
        {Value("secret"), "-"},
        {Value(99), "99"},
        {Value(-99), "-99"},
        {Value(0), "0"},
        {Value(100), "100...999"},
        {Value(12345), "10000...99999"},
        {Value(-250), "-999...-100"},
        {Value(true), "1"},
        {Value(2.9), "2"},
        // Beyond the precision of a double's logarithm.
        {Value(999999999999999999LL), "100000000000000000...999999999999999999"},
        {Value(LLONG_MAX), "1000000000000000000...9999999999999999999"},
        {Value(LLONG_MIN), "-9999999999999999999...-1000000000000000000"},
        {Value(1e30), "1000000000000000000...9999999999999999999"},
        {Value(-1e30), "-9999999999999999999...-1000000000000000000"},
        {Value(ULLONG_MAX), "10000000000000000000...18446744073709551615"},
        {withDomain, "NSCocoaErrorDomain"},
        {NSError("", 1), "-"},
        {exception, "-[APMDatabase query:]"},
        {APMMonitorException{"N", "r", {"0 x", "1 y", "2 z"}}, "N"},
        {Value(Date{1}), "?"},
        {Value(Array{}), "?"},
        {APMMonitorContext(std::make_shared<NSObject>()), "?"},
    };
    std::vector<APMMonitorContext> all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded);
        all.push_back(c.context);
    }
    // A null context encodes as empty text but keeps its separator, so the positions of the others
    // can still be told.
    const std::vector<APMMonitorContext> three{Value(1), Value("s"), APMMonitorContext()};
    EXPECT_EQ(APMMonitor::encodedStringWithContextArray(three, true), "1, -, ");
    EXPECT_EQ(APMMonitor::encodedStringWithContextArray(three, false), "1,-,");
    EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, false), "");
}

// Finds the library's own symbol in an exception's call stack, and falls back to the exception's
// name when no frame has one.
TEST(MonitorEncoding, LastLibrarySymbolOfAnException) {
    struct Case {
        std::vector<std::string> stack;
        std::optional<std::string> symbol;
    };
    // The first two frames are passed over, so a stack of two gives the name. A symbol must
    // contain APM in some letter case, which rules out helper, and must stand in the symbol
    // column: the frame "2 short APM" does not count and the next one is used. When several frames
    // fit, the first wins, APMLoad before APMLater.
    const Case cases[] = {
        {{}, "Name"},
        {{"0 only"}, "Name"},
        {{"0 a", "1 b"}, "Name"},
        {{"0 a", "1 b", "2 Lumbrel 0x10 +[apmThing run] + 4"}, "+[apmThing run]"},
        {{"0 a", "1 b", "2  Lumbrel   0x10  helper  + 4"}, "Name"},
        {{"0 a", "1 b", "2 Lumbrel 0x10 APMLoad + 4", "3 Lumbrel 0x20 APMLater + 8"}, "APMLoad"},
        {{"0 a", "1 b", "2 short APM", "3 Lumbrel 0x20 -[APMX y] +"}, "-[APMX y]"},
    };
    for (const auto& c : cases) {
        APMMonitorException exception{"Name", "reason", c.stack};
        EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(&exception), c.symbol);
    }
    // No exception gives no symbol at all, not an empty string.
    EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(nullptr), std::nullopt);
}

// Builds the text of a console line, with contexts either readable or encoded as for the sample.
TEST(MonitorEncoding, ConsoleText) {
    auto object = std::make_shared<NSObject>();
    APMMonitorException exception{
        "NSRangeException", "out of range", {"0 a", "1 b", "2 Lumbrel 0x1 APMRun + 1"}};
    struct Case {
        std::optional<std::string> message;
        std::vector<APMMonitorContext> contexts;
        bool encode;
        std::string text;
    };
    // A missing message and an empty one get different placeholders. A readable null context
    // prints as (nil), while the encoded form leaves an empty place. An exception prints its
    // library symbol and reason, or its name and reason if the stack has no such symbol.
    const Case cases[] = {
        {std::nullopt, {}, false, "(Message was nil)"},
        {"", {}, false, "(Message was empty)"},
        {"Plain", {}, true, "Plain"},
        {"M", {APMMonitorContext(), Value("s"), Value(12)}, false, "M: (nil), s, 12"},
        {"M", {APMMonitorContext(), Value("s"), Value(12)}, true, "M: , -, 12"},
        {"M", {exception}, false, "M: APMRun: out of range"},
        {"M", {APMMonitorException{"N", "why", {}}}, false, "M: N: why"},
        {"M", {NSError("D", 3)}, false, "M: " + NSError("D", 3).description()},
        {"M", {object}, false, "M: " + object->description()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(APMMonitor::stringWithLogMessage(c.message, 4, c.contexts, c.encode), c.text);
    }
}

TEST(MonitorEncoding, KeysAndDispatchText) {
    // The letter follows the level: E for an error, W for a warning, and a question mark for a
    // level without a description. The message code is not part of the key.
    EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Database error", 1, 40103),
              "1E_40103:Database error");
    EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("w", 5, 40103), "1W_40103:w");
    EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("o", 9, 7), "1?_7:o");
    // The order is count, key, contexts. Empty contexts also drop the last colon, as the next
    // check shows.
    EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("1W_40103:k", 3, "-,D"),
              "3:1W_40103:k:-,D");
    EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("1W_40103:k", 3, ""),
              "3:1W_40103:k");
    EXPECT_FALSE(APMMonitoringSampledData::sampledDataEntryWithKey("k", 1.0, std::nullopt, 1));
    struct Case {
        Value entry;
        bool valid;
    };
    // A stored sample is an array of four: encoded contexts, count, key and start date.
    // Preferences can hold anything, so both the length and the type at each position are checked;
    // a count stored as text or a date stored as a number makes it invalid.
    const Case cases[] = {
        {Value(Array{Value("c"), Value(1), Value("k"), Value(Date{0})}), true},
        {Value(Array{Value("c"), Value("1"), Value("k"), Value(Date{0})}), false},
        {Value(Array{Value("c"), Value(1), Value("k")}), false},
        {Value(Array{Value("c"), Value(1), Value("k"), Value(0.0)}), false},
        {Value("c"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(APMMonitoringSampledData::isValidUserDefaultsArrayEntry(c.entry), c.valid);
    }
}

// Covers the helpers that build errors and fill an error through a pointer, and the one that
// gathers contexts from errors.
TEST(MonitorErrors, ErrorFunctions) {
    const NSError full = apm_errorWithCode(3, "Database failed", "ctx");
    EXPECT_EQ(full.domain, "com.zevera.ruv.measurement.ErrorDomain");
    EXPECT_EQ(full.code, 3);
    EXPECT_EQ(full.localizedDescription(), "Database failed");
    EXPECT_EQ(full.userInfo["APMMonitorContext"], Value("ctx"));
    // An empty description and no context leave the dictionary empty rather than holding empty
    // entries.
    EXPECT_TRUE(apm_errorWithCode(1, "").userInfo.empty());

    NSError error;
    // A null error pointer is allowed; a caller that does not want the error may pass it.
    APMSetError(nullptr, 1, "ignored");
    APMSetErrorWithMonitorContext(&error, 5, "Failed", "m");
    EXPECT_EQ(error, apm_errorWithCode(5, "Failed", "m"));
    EXPECT_TRUE(APMEnsureTrue(true, &error, 9, "x"));
    // A check that passes leaves the error alone, so it still holds code 5 from before.
    EXPECT_EQ(error.code, 5);
    EXPECT_FALSE(APMEnsureNonZero(0, &error, 9, "zero"));
    EXPECT_EQ(error, apm_errorWithCode(9, "zero"));
    EXPECT_FALSE(APMEnsureNotNull(static_cast<void*>(nullptr), &error, 10, "null"));
    EXPECT_FALSE(APMEnsureNotNil(std::shared_ptr<int>(), &error, 11, "nil"));
    EXPECT_EQ(error.code, 11);

    // Only errors of the measurement domain with a context that is not empty contribute. The error
    // of domain Other, the plain value and the error with an empty context are skipped, leaving a
    // and e.
    const std::vector<APMMonitorContext> contexts{
        apm_errorWithCode(1, "", "a"), NSError("Other", 1, Dictionary{{"APMMonitorContext", "b"}}),
        Value("c"), apm_errorWithCode(2, "", ""), apm_errorWithCode(3, "d", "e")};
    EXPECT_EQ(APMMonitorContextsFromErrors(contexts), "a,e");
    EXPECT_EQ(APMMonitorContextsFromErrors({}), "");
}

// Follows one message per level to its destinations, which are independent of each other: the
// console, the sample and the kept lines. Level 2 is sampled without being printed, level 0 the
// other way round.
TEST_F(MonitorTest, RoutesByLevel) {
    struct Case {
        int level;
        bool verbose;
        bool printed;
        bool sampled;
    };
    const Case cases[] = {
        {0, false, true, false},  {1, false, true, true},  {2, false, false, true},
        {3, false, true, false},  {5, false, false, true}, {6, false, true, false},
        {7, false, false, false},  // the shared logger stops at notice
        {8, false, false, false}, {8, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // The shared logger's level is process-wide, and a verbose case would otherwise carry over
        // into the next one.
        sim::resetZVULoggerForTesting();
        // A monitor loads a stored sample when it is made, so one left by an earlier case would
        // make this one look sampled.
        suite()->removeObjectForKey(APMMonitor::kHealthMonitorKey);
        logger = std::make_shared<RecordingLogger>();
        auto monitor = make();
        if (c.verbose) monitor->setVerboseLoggingEnabled(true);
        flush(*monitor);
        // Counted after a flush, so that lines printed while the monitor was being set up do not
        // count as this message's.
        const auto before = logger->lines().size();
        monitor->logWithLevel(c.level, 23016, "Message. Value", APMMonitorContext(Value(5)));
        flush(*monitor);
        const auto lines = logger->lines();
        EXPECT_EQ(lines.size() - before, c.printed ? 1u : 0u);
        if (c.printed) {
            EXPECT_EQ(lines.back(),
                      (ConsoleLine{"Message. Value: 5", "<RedIdizezadodu>", 23016, c.level}));
        }
        const auto sample = monitor->sampledData();
        EXPECT_EQ(sample.has_value(), c.sampled);
        if (c.sampled) {
            EXPECT_EQ((*sample)[0], Value("5"));
            // The key is made from the message without its context, which sits at index 0 instead.
            EXPECT_EQ((*sample)[2], Value(APMMonitor::monitoringDataKeyWithMessage(
                                        "Message. Value", c.level, 40103)));
        }
        // The line is kept even when it is neither printed nor sampled.
        EXPECT_EQ(monitor->lines().back().messageCode, 23016);
    }
}

// The sample holds one message out of all those seen. The n-th message asks for a number below n
// and takes the place on 0, a chance of 1 in n, which leaves each message equally likely in the
// end. The test then follows the sample into the preferences and out through dispatch.
TEST_F(MonitorTest, SampleKeepsEachMessageWithEqualChance) {
    auto monitor = make();
    flush(*monitor);
    const double start = sim::wallClockSeconds();
    monitor->logWithLevel(4, 1, "first", APMMonitorContext(Value("x")));
    flush(*monitor);           // started now
    *random.answers = {1, 0};  // the second is kept out, the third replaces
    // Time passes between the first and third message, so the check of the start date below can
    // tell the two apart.
    sim::advanceClock(sim::seconds(10));
    monitor->logWithLevel(4, 2, "second");
    monitor->logWithLevel(1, 3, "third", APMMonitorContext(NSError("D", 1)),
                          APMMonitorContext(apm_errorWithCode(1, "", "ctx")));
    flush(*monitor);
    // No draw is made for the first message, as it has no rival; the second asks with bound 2 and
    // the third with bound 3.
    EXPECT_EQ(*random.bounds, (std::vector<std::uint32_t>{2, 3}));
    auto sample = monitor->sampledData();
    ASSERT_TRUE(sample);
    // Both errors encode as their domains, and the monitor context carried by the measurement
    // error is added at the end.
    EXPECT_EQ((*sample)[0], Value("D,com.zevera.ruv.measurement.ErrorDomain,ctx"));
    // The count covers all the messages offered, including those not kept.
    EXPECT_EQ((*sample)[1], Value(3));
    EXPECT_EQ((*sample)[2], Value("1E_40103:third"));
    // The date is that of the first message: replacing the sampled message does not restart the
    // period.
    EXPECT_EQ((*sample)[3], Value(Date::fromUnix(start)));
    // Stored as it stands at the end of the write interval.
    sim::advanceClock(sim::seconds(APMMonitor::kWriteInterval));
    flush(*monitor);
    EXPECT_EQ(suite()->objectForKey(APMMonitor::kHealthMonitorKey), Value(*sample));

    const double period = 3600;
    // A sample younger than the period is held back and stays in place.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
    sim::advanceClock(sim::seconds(period));
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0),
              "3:1E_40103:third:D,com.zevera.ruv.measurement.ErrorDomain,ctx");
    // Handing the data out empties the sample in memory and in the suite, so the same message is
    // not sent twice.
    EXPECT_FALSE(monitor->sampledData());
    EXPECT_FALSE(suite()->objectForKey(APMMonitor::kHealthMonitorKey));

    // With no sample: "0:" only once a whole period passed since the last.
    const double now = sim::wallClockSeconds();
    // The second argument is the time of the last dispatch, and 0 means none is known, which gives
    // nothing. An age of exactly one period is not enough either; one second more gives the empty
    // report.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - period),
              std::nullopt);
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - period - 1), "0:");
}

// A count already at the 32-bit maximum stays there. Wrapping round would give a negative count
// and a bad bound for the draw. The draw answers 1, so the old key stays.
TEST_F(MonitorTest, PopulationSaturates) {
    APMMonitoringSampledData data(Array{Value("c"), Value(INT32_MAX), Value("k"), Value(Date{0})},
                                  [](std::uint32_t) { return 1u; });
    data.insertOrUpdateSampledDataWithKey("k2", "c2");
    EXPECT_EQ((*data.sampledData())[1], Value(INT32_MAX));
    EXPECT_EQ((*data.sampledData())[2], Value("k"));
}

// Making a monitor moves a sample from the standard defaults to the suite, and a stored state
// tells how far that move has come.
TEST_F(MonitorTest, StoredSampleIsMigratedLoadedAndCleared) {
    const Array stored{Value("c"), Value(2), Value("1W_40103:old"), Value(Date{5})};
    auto standard = APMUserDefaults::standardUserDefaults();
    struct Case {
        std::optional<Value> inStandard;
        std::optional<Value> inSuite;
        std::optional<long long> state;
        std::optional<Array> loaded;
        bool standardKept;
    };
    // With no state, a sample in the standard defaults is loaded and removed there. State 1
    // removes the old sample without loading it. State 2 means the move is over, so the standard
    // defaults are left alone. In the last row the suite's entry is malformed and is not loaded.
    const Case cases[] = {
        {Value(stored), std::nullopt, std::nullopt, stored, false},
        // The suite's own sample wins over the old one.
        {Value(Array{Value("x"), Value(1), Value("k"), Value(Date{1})}), Value(stored),
         std::nullopt, stored, false},
        {Value(stored), std::nullopt, 1, std::nullopt, false},
        {Value(stored), std::nullopt, 2, std::nullopt, true},
        {std::nullopt, Value(Array{Value(1)}), 2, std::nullopt, true},
    };
    for (const auto& c : cases) {
        standard->setObject(c.inStandard, APMMonitor::kHealthMonitorKey);
        suite()->setObject(c.inSuite, APMMonitor::kHealthMonitorKey);
        suite()->setObject(c.state ? std::optional<Value>(Value(*c.state)) : std::nullopt,
                           APMMonitor::kMigrationStateKey);
        auto monitor = make();
        EXPECT_EQ(monitor->sampledData(), c.loaded);
        // Whatever state it started from, a monitor leaves the move marked as done.
        EXPECT_EQ(suite()->integerForKey(APMMonitor::kMigrationStateKey), 2);
        // The last row has nothing in the standard defaults, so there is nothing that could be
        // kept.
        EXPECT_EQ(standard->objectForKey(APMMonitor::kHealthMonitorKey).has_value(),
                  c.standardKept && c.inStandard);
    }
    standard->setObject(Value(true), APMMonitor::kDebugModeKey);
    standard->setObject(Value(stored), APMMonitor::kHealthMonitorKey);
    suite()->setObject(Value(stored), APMMonitor::kHealthMonitorKey);
    auto monitor = make();
    EXPECT_TRUE(monitor->sampledData());
    // Clearing covers the sample in memory, both stored copies and the stored debug switch.
    monitor->clearMonitoringData();
    EXPECT_FALSE(monitor->sampledData());
    EXPECT_FALSE(standard->objectForKey(APMMonitor::kDebugModeKey));
    EXPECT_FALSE(standard->objectForKey(APMMonitor::kHealthMonitorKey));
    EXPECT_FALSE(suite()->objectForKey(APMMonitor::kHealthMonitorKey));
}

// Launch arguments, stored switches and App Store origin together decide the two modes, and the
// modes decide the level: 8 with verbose, otherwise 7 with debug, otherwise 6.
TEST_F(MonitorTest, DebugAndVerboseModesFromArgumentsAndDefaults) {
    struct Case {
        std::vector<std::string> arguments;
        bool debugFlag;
        bool verboseFlag;
        bool appStore;
        bool debug;
        bool verbose;
        int level;
    };
    // An argument overrides the stored switch, and an argument that disables wins over one that
    // enables. An App Store install ignores both sources, as the last row shows with everything
    // turned on.
    const Case cases[] = {
        {{}, false, false, false, false, false, 6},
        {{"-APMAnalyticsDebugEnabled"}, false, false, false, true, false, 7},
        {{"-ZAROduzozovaDebugEnabled"}, false, false, false, true, false, 7},
        {{"-ZEVOzaveEnabled"}, false, false, false, true, false, 7},
        {{}, true, false, false, true, false, 7},
        {{"-noAPMAnalyticsDebugEnabled"}, true, false, false, false, false, 6},
        {{"-ZEVOzaveDisabled", "-APMAnalyticsDebugEnabled"}, false, false, false, false, false, 6},
        {{"-APMAnalyticsVerboseLoggingEnabled"}, false, false, false, false, true, 8},
        {{}, false, true, false, false, true, 8},
        {{"-ZAROduzozovaVerboseLoggingDisabled"}, false, true, false, false, false, 6},
        {{"-APMAnalyticsDebugEnabled", "-ZAROduzozovaVerboseLoggingEnabled"},
         false,
         false,
         false,
         true,
         true,
         8},
        {{"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"},
         true,
         true,
         true,
         false,
         false,
         6},
    };
    auto standard = APMUserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("none") : c.arguments[0]);
        sim::resetZVULoggerForTesting();
        // Setting no value removes the key, so a switch stored by the previous case does not leak
        // into this one.
        standard->setObject(c.debugFlag ? std::optional<Value>(Value(true)) : std::nullopt,
                            APMMonitor::kDebugModeKey);
        standard->setObject(c.verboseFlag ? std::optional<Value>(Value(true)) : std::nullopt,
                            APMMonitor::kVerboseLoggingKey);
        auto monitor = make(c.arguments, c.appStore);
        EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
        EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
        EXPECT_EQ(monitor->logLevel(), c.level);
        // The switches are remembered only where they were set.
        if (!c.appStore) {
            EXPECT_EQ(standard->boolForKey(APMMonitor::kDebugModeKey), c.debug);
            EXPECT_EQ(standard->boolForKey(APMMonitor::kVerboseLoggingKey), c.verbose);
        }
        // Either mode must also open the shared logger to debug lines, or it would hold back what
        // the monitor lets through.
        EXPECT_EQ(ZVUIsLoggableLevel(ZVULoggerLevel::Debug), c.debug || c.verbose);
    }
    // An App Store install switches nothing on later either.
    auto store = make({}, true);
    store->setDebugModeEnabled(true);
    store->setVerboseLoggingEnabled(true);
    EXPECT_FALSE(store->isDebugModeEnabled());
    EXPECT_FALSE(store->isVerboseLoggingEnabled());
    EXPECT_EQ(store->logLevel(), 6);
}

// Checks what happens at the moment verbose mode is switched off, then who may set the shared
// logger's level.
TEST_F(MonitorTest, VerboseOffLineStillPassesAndSharedLevelDeferred) {
    auto monitor = make();
    monitor->setDebugModeEnabled(true);
    monitor->setVerboseLoggingEnabled(true);
    monitor->setVerboseLoggingEnabled(false);
    // Debug mode is still on, so the level falls back to 7 and not to 6.
    EXPECT_EQ(monitor->logLevel(), 7);
    flush(*monitor);
    const auto lines = logger->lines();
    ASSERT_FALSE(lines.empty());
    // The line announcing the change has level 8, which the new level of 7 would hold back, yet it
    // must be printed.
    EXPECT_EQ(lines.back().code, 24004);
    EXPECT_EQ(lines.back().level, 8);

    // While the SDK core owns the shared logger's level, it is left alone.
    sim::resetZVULoggerForTesting();
    auto deferring = make({"-ZEVOzaveEnabled"}, false, true);
    EXPECT_TRUE(deferring->deferToRZRLogger());
    EXPECT_TRUE(deferring->isDebugModeEnabled());
    // Debug mode is on in the monitor, but the shared level has not been raised.
    EXPECT_FALSE(ZVUIsLoggableLevel(ZVULoggerLevel::Debug));
    // The argument alone does not cause deferral; a core logger must be present too.
    EXPECT_FALSE(make({"-ZEVOzaveEnabled"})->deferToRZRLogger());
}

// The message contains percent signs and must reach the log exactly as written, not be read as a
// format or come out with doubled signs.
TEST_F(MonitorTest, ConsoleLinesThroughTheSharedLogger) {
    sim::LogCapture capture;
    sim::setLogEcho(false);
    APMASLLogger console;
    console.logMessage("100% sure, %d kept", "<RedIdizezadodu>", 23016, 4);
    // The shared logger may still hold the line, so it is flushed before the capture is read.
    sim::flushZVULogger();
    sim::setLogEcho(true);
    // The code is padded to six digits, 23016 becoming 023016.
    EXPECT_TRUE(capture.containsSubstring("<RedIdizezadodu>[I-ACS023016] 100% sure, %d kept"));
    EXPECT_FALSE(capture.containsSubstring("%%"));
}

// However fast monitored lines come, the preferences are written at most
// once an interval, and the last change once more when the monitor goes.
TEST_F(MonitorTest, MonitoredLinesWriteThePreferencesOncePerInterval) {
    struct Counter : NSKeyValueObserver {
        // Atomic, because the change may be reported from the monitor's queue while the test
        // thread reads the count.
        std::atomic<int> changes{0};
        void observeValueForKeyPath(const std::string&, NSObject*, const Dictionary*,
                                    void*) override {
            ++changes;
        }
    };
    auto counter = std::make_shared<Counter>();
    auto defaults = NSUserDefaults::initWithSuiteName(kTestSuite);
    defaults->addObserver(counter, APMMonitor::kHealthMonitorKey, NSKeyValueObservingOptionNew,
                          nullptr);
    auto monitor = make();
    // Each line is applied before the next comes: no queue to coalesce.
    for (int i = 0; i < 200; ++i) {
        monitor->logWithLevel(1, i, "line " + std::to_string(i));
        flush(*monitor);
    }
    // The clock has not moved, so 200 applied lines have caused no write yet.
    EXPECT_EQ(counter->changes.load(), 0);
    sim::advanceClock(sim::seconds(APMMonitor::kWriteInterval));
    flush(*monitor);
    EXPECT_EQ(counter->changes.load(), 1);
    EXPECT_EQ(suite()->objectForKey(APMMonitor::kHealthMonitorKey), Value(*monitor->sampledData()));
    // Nothing changed: nothing to write.
    sim::advanceClock(sim::seconds(10 * APMMonitor::kWriteInterval));
    flush(*monitor);
    EXPECT_EQ(counter->changes.load(), 1);
    monitor->logWithLevel(1, 1, "before going");
    flush(*monitor);
    const auto last = monitor->sampledData();
    // The queue is held separately, since the monitor's last write is awaited on it after the
    // monitor itself is gone.
    auto queue = monitor->monitorQueue();
    monitor.reset();
    queue->sync([] {});
    // The change made after the last timed write is not lost: destroying the monitor adds exactly
    // one more write.
    EXPECT_EQ(counter->changes.load(), 2);
    EXPECT_EQ(suite()->objectForKey(APMMonitor::kHealthMonitorKey), Value(*last));
    defaults->removeObserver(counter.get(), APMMonitor::kHealthMonitorKey, nullptr);
}

// What a line quotes is cut, whatever its kind, so that the kept lines, the
// console and the sample stay small however large the input was.
TEST(MonitorQuote, CutsAtACharacterBoundary) {
    // One character of four bytes in UTF-8.
    const std::string astral = "\xF0\x9F\x98\x80";
    // The limit counts bytes of the kept text, and the note with the full size comes on top of it.
    // With two letters before the four-byte character, limit 4 would fall inside it, so the cut
    // moves back to 2; limit 6 falls right behind it and keeps it whole. Text that fits exactly
    // gets no note.
    const struct {
        std::string text;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"nine char", 8, "nine cha... (9 bytes)"},
        {"ab" + astral + "cd", 4, "ab... (8 bytes)"},
        {"ab" + astral + "cd", 6, "ab" + astral + "... (8 bytes)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(APMMonitorQuote(c.text, c.limit), c.quoted) << c.text;
}

// A megabyte of text is sent as message, string, dictionary entry, error description and data, and
// must be cut in the kept lines, on the console and in the sample alike.
TEST_F(MonitorTest, LongQuotesAreCutInEveryKeptForm) {
    auto monitor = make();
    const std::string huge(1 << 20, 'x');
    const NSError error("D", 4, Dictionary{{NSError::NSLocalizedDescriptionKey, Value(huge)}});
    monitor->logWithLevel(1, 13000, "Too long: " + huge, Value(huge),
                          Value(Dictionary{{"k", Value(huge)}}), error);
    monitor->logWithLevel(1, 13000, "Data", Value(Data(huge.begin(), huge.end())));
    flush(*monitor);
    // Allows one message and four quotes. The extra 32 bytes each leave room for the size note,
    // which takes 19 bytes for a text of 1048576.
    const std::size_t bound = kAPMMonitorMessageLimit + 4 * (kAPMMonitorQuoteLimit + 32);
    for (const auto& line : monitor->lines()) {
        std::size_t size = line.message.size();
        for (const auto& context : line.contexts) size += context.description().size();
        EXPECT_LE(size, bound) << line.message.substr(0, 20);
    }
    for (const auto& line : logger->lines()) EXPECT_LE(line.text.size(), bound);
    ASSERT_TRUE(monitor->sampledData());
    EXPECT_LE(Value(*monitor->sampledData()).description().size(), bound);
    // Short quotes keep their kind.
    monitor->clearLines();
    // Contexts below the limit stay values of their own kind, so an array is kept as an array and
    // not as its description.
    monitor->logWithLevel(1, 1, "short", Value("text"), Value(Array{Value(1)}));
    EXPECT_EQ(monitor->lines()[0].contexts,
              (std::vector<Value>{Value("text"), Value(Array{Value(1)})}));
}

// The validators quote refused texts: a refused megabyte is kept as a line.
TEST_F(MonitorTest, RefusedTextsAreNotKeptWhole) {
    // The validator logs to the process-wide monitor, not to one made by the fixture.
    APMMeasurement::monitor().clearLines();
    const Value huge(std::string(1 << 20, 'y'));
    std::int64_t failure = 0;
    EXPECT_FALSE(APMDataTypeValidator::isValidString(&huge, 1, 100, 0, &failure));
    const auto lines = APMMeasurement::monitor().lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        for (const auto& context : line.contexts) {
            EXPECT_LE(context.description().size(), kAPMMonitorQuoteLimit + 32);
        }
    }
}

// A block that is still queued when its monitor is destroyed must neither touch the monitor nor
// print or store anything.
TEST_F(MonitorTest, BlocksAfterTheMonitorIsGoneDoNothing) {
    auto monitor = make();
    auto queue = monitor->monitorQueue();
    DispatchSemaphore gate(0);
    // Holds the queue, so the work for the line below cannot start before the monitor is
    // destroyed.
    queue->async([&] { gate.wait(); });
    monitor->logWithLevel(1, 1, "late");
    monitor.reset();
    gate.signal();
    // Waits for the remaining blocks. It also keeps the gate alive until the block that refers to
    // it has finished.
    queue->sync([] {});
    EXPECT_TRUE(logger->lines().empty());
    EXPECT_FALSE(suite()->objectForKey(APMMonitor::kHealthMonitorKey));
}

// Lines are kept at the call itself, which is why no flush is needed before reading them, and the
// monitor's level plays no part.
TEST_F(MonitorTest, KeepsEveryMessageHandedToIt) {
    auto monitor = make();
    const NSError error("D", 4);
    monitor->logWithLevel(8, 7, "verbose, not printed", APMMonitorContext(), Value(2), error);
    monitor->logWithLevel(0, 8, std::nullopt, {});
    const auto lines = monitor->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 8);
    EXPECT_EQ(lines[0].message, "verbose, not printed");
    // A null context keeps its place as a null value, and an error is kept as its description.
    EXPECT_EQ(lines[0].contexts,
              (std::vector<Value>{Value(), Value(2), Value(error.description())}));
    EXPECT_EQ(lines[1].messageCode, 8);
    monitor->clearLines();
    EXPECT_TRUE(monitor->lines().empty());
    // The process-wide monitor must be the same object at each call, as lines are logged and read
    // through separate calls.
    EXPECT_EQ(&APMMeasurement::monitor(), &APMMeasurement::monitor());
    EXPECT_EQ(APMMeasurement::monitor().logTag(), "<RedIdizezadodu>");
    EXPECT_EQ(APMMeasurement::monitor().libraryVersion(), 40103);
}
