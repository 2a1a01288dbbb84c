// The time rules every client compares times with, and a scan that keeps
// every reading of the wall clock in services/ either in the rules or on a
// reviewed list of labels: a comparison added elsewhere fails here until it
// goes through the rules.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/testing/SourceFiles.h"
#include "services/util/ZVUTimeRules.h"
#include "services/util/tests/ClockClients.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400, kYear = 365 * kDay;

TEST(ZVUTimeRules, AStoredTimeAheadOfTheClockIsUnknown) {
    struct Case {
        double stored;
        std::optional<double> age;
        bool elapsedAfterAnHour;  // hasElapsed(stored, 3600)
        bool freshForAnHour;      // isFresh(stored, 3600)
    };
    const Case cases[] = {
        {0, std::nullopt, true, false},
        {std::nan(""), std::nullopt, true, false},
        {kNow + 1, std::nullopt, true, false},
        {kNow + kDay, std::nullopt, true, false},
        {kNow + kYear, std::nullopt, true, false},
        {kNow, 0, false, true},
        {kNow - 60, 60, false, true},
        {kNow - 3600, 3600, true, false},
        {kNow - kYear, kYear, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored - kNow);
        EXPECT_EQ(ZVUTime::ageOf(c.stored, kNow), c.age);
        EXPECT_EQ(ZVUTime::hasElapsed(c.stored, 3600, kNow), c.elapsedAfterAnHour);
        EXPECT_EQ(ZVUTime::isFresh(c.stored, 3600, kNow), c.freshForAnHour);
    }
}

TEST(ZVUTimeRules, NewerThanAndDeadlinesUnderAWrongClock) {
    // A candidate is newer than a reference that is unknown, and one that
    // cannot be ordered counts as newer.
    EXPECT_TRUE(ZVUTime::isNewer(kNow - 10, kNow - 20, kNow));
    EXPECT_FALSE(ZVUTime::isNewer(kNow - 20, kNow - 10, kNow));
    EXPECT_FALSE(ZVUTime::isNewer(kNow - 20, kNow - 20, kNow));
    EXPECT_TRUE(ZVUTime::isNewer(kNow - 20, kNow + kYear, kNow));
    EXPECT_TRUE(ZVUTime::isNewer(kNow - 20, 0, kNow));
    EXPECT_TRUE(ZVUTime::isNewer(kNow + kDay, kNow - 20, kNow));
    EXPECT_FALSE(ZVUTime::isNewer(0, kNow - 20, kNow));
    // A deadline further ahead than the longest wait was set under a clock
    // that was ahead: passed.
    EXPECT_EQ(ZVUTime::remainingUntil(kNow + 600, 3600, kNow), 600);
    EXPECT_EQ(ZVUTime::remainingUntil(kNow + 3600, 3600, kNow), 3600);
    EXPECT_EQ(ZVUTime::remainingUntil(kNow + 3601, 3600, kNow), 0);
    EXPECT_EQ(ZVUTime::remainingUntil(kNow + kYear, 3600, kNow), 0);
    EXPECT_EQ(ZVUTime::remainingUntil(kNow - 1, 3600, kNow), 0);
}

TEST(ZVUTimeRules, AMonotonicDeadlineIgnoresStepsOfTheWallClock) {
    sim::useVirtualClock();
    for (double step : {-kYear, -kDay, kDay, kYear}) {
        SCOPED_TRACE(step);
        auto deadline = ZVUMonotonicDeadline::after(600);
        const double label = deadline.wallLabel();
        EXPECT_EQ(label, sim::wallClockSeconds() + 600);
        sim::stepWallClock(sim::seconds(step));
        EXPECT_FALSE(deadline.passed());
        EXPECT_EQ(deadline.remaining(), 600);
        sim::advanceClock(599s);
        EXPECT_FALSE(deadline.passed());
        sim::advanceClock(1s);
        EXPECT_TRUE(deadline.passed());
        EXPECT_EQ(deadline.wallLabel(), 0);
    }
    // Restored from a stored deadline: what remains of it, or nothing when it
    // lies further ahead than the longest wait.
    EXPECT_EQ(ZVUMonotonicDeadline::fromStored(ZVUTime::wallNow() + 60, 3600).remaining(), 60);
    EXPECT_TRUE(ZVUMonotonicDeadline::fromStored(ZVUTime::wallNow() + kYear, 3600).passed());
    EXPECT_TRUE(ZVUMonotonicDeadline().passed());
    sim::useRealClock();
}

TEST(ZVUTimeRules, AStoredMomentOfThisRunIsAgedOnTheMonotonicClock) {
    sim::useVirtualClock();
    for (double step : {-kYear, -kDay, kDay, kYear}) {
        SCOPED_TRACE(step);
        ZVUStoredMoment moment;
        const double label = moment.markNow();
        EXPECT_EQ(label, ZVUTime::wallNow());
        sim::stepWallClock(sim::seconds(step));
        sim::advanceClock(60s);
        // The label this run gave out: its age on the monotonic clock.
        EXPECT_EQ(moment.ageOf(label), 60);
        // Another label (another run's, or written by someone else): its
        // own age, unknown when it is ahead of the clock.
        const double now = ZVUTime::wallNow();
        EXPECT_EQ(moment.ageOf(now - 600), 600);
        EXPECT_EQ(moment.ageOf(now + 1), std::nullopt);
        EXPECT_EQ(moment.ageOf(0), std::nullopt);
    }
    EXPECT_EQ(ZVUStoredMoment().ageOf(ZVUTime::wallNow() + kDay), std::nullopt);
    sim::useRealClock();
}

TEST(ZVUTimeRules, UptimeIgnoresStepsOfTheWallClock) {
    sim::useVirtualClock();
    const double start = ZVUTime::uptime();
    EXPECT_GT(start, 0);
    for (double step : {-kYear, -kDay, kDay, kYear}) {
        sim::stepWallClock(sim::seconds(step));
        EXPECT_NEAR(ZVUTime::uptime(), start, 1e-6) << step;
    }
    sim::advanceClock(90s);
    EXPECT_NEAR(ZVUTime::uptime(), start + 90, 1e-6);
    sim::useRealClock();
}

// Files that read the wall clock only to label what they store, log or
// send, with how many times. Every throttle, back-off, expiry, schedule and
// "newer than" comparison goes through ZVUTime instead.
const std::map<std::string, int> kWallClockLabels = {
    {"analytics/APMAnalytics.cpp", 9},                            // event and property times
    {"analytics/APMAnalyticsConsent.cpp", 1},                     // load time
    {"analytics/ZAROduzozovaConnector.cpp", 2},                   // event times
    {"crash/RZRCTRUserLogging.cpp", 2},                           // log line times
    {"measurement/APMConditionalUserPropertyController.cpp", 3},  // property times
    {"measurement/APMEnvironmentInfo.cpp", 1},                    // time zone offset
    {"measurement/APMInAppPurchaseTransactionReporter.cpp", 1},   // event time
    {"measurement/APMLifetimeValueRecorder.cpp", 1},              // property time
    {"measurement/APMMeasurement.cpp", 2},                        // load time, stale data by label
    {"measurement/APMMeasurementBundling.cpp", 3},                // bundle and property times
    {"measurement/APMMeasurementEntryPoints.cpp", 1},             // event time
    {"measurement/APMMeasurementReports.cpp", 3},                 // event times
    {"measurement/APMMeasurementWritePath.cpp", 2},               // event time, the day
    {"remoteconfig/RZRExperimentController.cpp", 1},              // event time
    {"transport/ZDTCORClock.cpp", 2},                             // the snapshot's wall time
    {"transport/ZDTCORTransportSummary.cpp", 1},                  // a log line
    {"transport/ZDTLGSUploader.cpp", 2},                          // last upload, expiry label
    {"util/DOZIvedidiURLSession.cpp", 1},                         // temporary files' clean-up
    {"util/ZVUTimeRules.cpp", 1},                                 // the rules themselves
};

TEST(ZVUTimeRulesCoverage, EveryWallClockReadingIsTheRulesOrAReviewedLabel) {
    const std::regex reading(
        R"(sim::wallClockSeconds\s*\(|system_clock::now|gettimeofday|CLOCK_REALTIME|[^_a-zA-Z:.>]time\s*\(\s*(nullptr|NULL|0)\s*\))");
    std::map<std::string, int> found;
    sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& s) {
        const auto n = std::distance(std::sregex_iterator(s.begin(), s.end(), reading),
                                     std::sregex_iterator());
        if (n > 0) found[relative] = static_cast<int>(n);
    });
    for (const auto& [file, count] : found) {
        auto it = kWallClockLabels.find(file);
        EXPECT_TRUE(it != kWallClockLabels.end() && it->second >= count)
            << file << " reads the wall clock " << count
            << " times outside the time rules (ZVUTime::wallNow labels, ZVUTime compares)";
    }
    // The list stays as short as the sources: a file that stopped reading
    // the clock leaves it.
    for (const auto& [file, count] : kWallClockLabels) {
        auto it = found.find(file);
        EXPECT_TRUE(it != found.end() && it->second == count)
            << file << " is listed with " << count << " readings of the wall clock but has "
            << (it == found.end() ? 0 : it->second);
    }
    EXPECT_GT(found.size(), 10u);
}

// Functions outside the rules that answer a time read from the wall clock,
// as reviewed labels: each is a label (what is stored or
// sent), never a reading another file compares.
const std::set<std::string> kClockLabelFunctions = {
    "measurement/APMAlarm.cpp: APMAlarm::scheduledTimestamp",               // the deadline's label
    "measurement/APMMeasurement.cpp: APMMeasurementFacade::loadTimestamp",  // the load time
    "measurement/APMMeasurementUpload.cpp: APMMeasurement::nextUploadingTime",  // a schedule's
                                                                                // label
};

// A clock reading wrapped in a function of its own is a reading the first
// scan cannot see where it is compared: every function (or lambda) that
// answers a time and reads the wall clock, directly or through another such
// function, is one of the rules' or a reviewed label. (Uptime, which no step
// of the wall clock moves, may be wrapped.)
TEST(ZVUTimeRulesCoverage, NoFunctionOutsideTheRulesWrapsAClockReading) {
    // A function without parameters that answers a time, and its body.
    const std::regex function(
        R"((?:^|\n)[ \t]*(?:static\s+|inline\s+)*(double|float|Date|std::optional<double>|std::optional<Date>|std::int64_t|int64_t|sim::Time)\s+((?:\w+::)*(\w+))\s*\(\s*\)\s*(?:const\s*)?\{)");
    const std::regex lambda(
        R"(\[[^\]\n]*\]\s*(?:\(\s*\))?\s*(?:->\s*[\w:<>]+\s*)?\{\s*return\s+(sim::wallClockSeconds|ZVUTime::wallNow)\s*\(\s*\)\s*;)");
    struct Found {
        std::string file, name, shortName, body;
    };
    std::vector<Found> functions;
    std::vector<std::string> lambdas;
    sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& s) {
        if (relative.rfind("util/ZVUTimeRules", 0) == 0) return;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), function);
             it != std::sregex_iterator(); ++it) {
            // The body, to its closing brace.
            std::size_t end = static_cast<std::size_t>(it->position() + it->length());
            for (int depth = 1; depth > 0 && end < s.size(); ++end)
                depth += s[end] == '{' ? 1 : s[end] == '}' ? -1 : 0;
            const auto start = static_cast<std::size_t>(it->position() + it->length());
            functions.push_back(
                {relative, (*it)[2].str(), (*it)[3].str(), s.substr(start, end - start)});
        }
        for (auto it = std::sregex_iterator(s.begin(), s.end(), lambda);
             it != std::sregex_iterator(); ++it)
            lambdas.push_back(relative);
    });
    EXPECT_TRUE(lambdas.empty()) << lambdas.front() << " wraps a clock reading in a lambda";
    // Readings, and the wrappers found so far, until no new one is found.
    std::string readings =
        R"(sim::wallClockSeconds\s*\(|ZVUTime::wallNow\s*\(|system_clock::now|gettimeofday|CLOCK_REALTIME)";
    std::set<std::string> wrappers;
    for (bool grew = true; grew;) {
        grew = false;
        const std::regex reads(readings);
        for (const auto& f : functions) {
            const std::string key = f.file + ": " + f.name;
            if (wrappers.count(key) || !std::regex_search(f.body, reads)) continue;
            wrappers.insert(key);
            if (!kClockLabelFunctions.count(key))
                readings += "|\\b" + f.shortName + R"(\s*\(\s*\))";
            grew = true;
        }
    }
    for (const auto& key : wrappers)
        EXPECT_TRUE(kClockLabelFunctions.count(key))
            << key << " answers a clock reading: read the clock through ZVUTime where it is used";
    for (const auto& key : kClockLabelFunctions)
        EXPECT_TRUE(wrappers.count(key)) << key << " is listed but reads no clock";
}

// Every file that waits on time through the rules belongs to a client of the
// clock table, which holds each client to a row.
TEST(ZVUTimeRulesCoverage, EveryFileThatWaitsOnTimeBelongsToAClientOfTheClockTable) {
    const std::regex waits(
        R"(ZVUTime::(known|ageOf|hasElapsed|isOlderThan|isFresh|isNewer|remainingUntil|uptime)\b|ZVUMonotonic(Deadline|Mark)\b|ZVUStoredMoment\b)");
    std::map<std::string, std::string> clientOf;
    for (const auto& client : clockclients::all())
        for (const auto& file : client.files) clientOf[file] = client.name;
    std::set<std::string> waiting;
    sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& s) {
        if (relative.rfind("util/ZVUTimeRules", 0) == 0) return;
        if (std::regex_search(s, waits)) waiting.insert(relative);
    });
    for (const auto& file : waiting)
        EXPECT_TRUE(clientOf.count(file))
            << file << " waits on time but belongs to no client of the clock table";
    for (const auto& [file, client] : clientOf)
        EXPECT_TRUE(waiting.count(file)) << client << ": " << file << " no longer waits on time";
    EXPECT_GE(waiting.size(), clockclients::all().size());
}

}  // namespace
