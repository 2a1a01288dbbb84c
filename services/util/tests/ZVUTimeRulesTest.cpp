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
#include "platform/system/SysctlTesting.h"
#include "platform/testing/SourceFiles.h"
#include "services/util/ZVUSQLite.h"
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

// Simulates another boot of the host: stamps taken before are then judged by
// their labels alone.
void bootAgain(const char* name) {
    const std::string id = name;
    sim::setSysctlOverride("kern.bootsessionuuid",
                           std::vector<std::uint8_t>(id.begin(), id.end() + 1));
}

// The SQL rule, run by SQLite over one row holding `stored`.
std::optional<bool> sqlSays(const ZVUStoredStamp::SQL& sql, const ZVUStoredStamp& stored) {
    ZVUSQLiteDatabase db;
    if (!db.open(":memory:") ||
        !db.exec("CREATE TABLE t (stamp REAL, stamp_uptime INTEGER, stamp_boot INTEGER)"))
        return std::nullopt;
    auto insert = db.prepare("INSERT INTO t VALUES (?, ?, ?)");
    insert.bindDouble(1, stored.wall);
    insert.bindOptionalInt64(2, stored.uptimeMicroseconds);
    if (stored.boot != 0) {
        insert.bindInt64(3, stored.boot);
    } else {
        insert.bindNull(3);
    }
    if (!insert.execute()) return std::nullopt;
    auto query = db.prepare("SELECT count(*) FROM t WHERE " + sql.condition);
    for (std::size_t i = 0; i < sql.parameters.size(); ++i)
        query.bindDouble(static_cast<int>(i + 1), sql.parameters[i]);
    if (query.step() != ZVUSQLiteStatement::StepResult::Row) return std::nullopt;
    return query.columnInt64(0) == 1;
}

TEST(ZVUTimeRules, AStoredStampIsAgedOnUptimeWithinItsBootAndByItsLabelAcross) {
    sim::useVirtualClock();
    constexpr double kHour = 3600;
    struct Case {
        const char* name;
        double labelOffset;  // the label, from the clock when it is stamped
        double step;         // the wall clock stepped afterwards
        double waited;       // then time passing
        bool otherBoot;      // judged in another boot
        std::optional<double> elapsed;
    };
    const Case cases[] = {
        {"now, an hour on", 0, 0, kHour, false, kHour},
        {"clock a year ahead", 0, kYear, kHour, false, kHour},
        {"clock a year back", 0, -kYear, kHour, false, kHour},
        {"clock a day back", 0, -kDay, 0, false, 0},
        {"an hour ago, clock a day ahead", -kHour, kDay, 0, false, kHour},
        {"an expiry an hour ahead, clock a year ahead", kHour, kYear, 60, false, 60 - kHour},
        {"another boot, an hour on", 0, 0, kHour, true, kHour},
        {"another boot, clock a year ahead", 0, kYear, 0, true, kYear},
        {"another boot, clock a day back", 0, -kDay, 0, true, std::nullopt},
        {"another boot, an expiry ahead", kHour, 0, 60, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVUStoredStamp stored = ZVUStoredStamp::of(ZVUTime::wallNow() + c.labelOffset);
        ASSERT_TRUE(stored.uptimeMicroseconds);
        ASSERT_NE(stored.boot, 0);
        sim::stepWallClock(sim::seconds(c.step));
        sim::advanceClock(sim::seconds(c.waited));
        if (c.otherBoot) bootAgain("0f0f0f0f-0000-4000-8000-000000000002");
        const ZVUStoredStamp now = ZVUStoredStamp::now();
        EXPECT_EQ(stored.elapsedUntil(now), c.elapsed);
        // Older than a bit less and a bit more, and fresh for them, in C++
        // and in SQL alike; an unknown age is neither old nor fresh.
        for (double interval :
             {c.elapsed.value_or(0) - 1, c.elapsed.value_or(0), c.elapsed.value_or(0) + 1}) {
            SCOPED_TRACE(interval);
            const bool older = c.elapsed && *c.elapsed > interval;
            const bool fresh = c.elapsed && *c.elapsed < interval;
            EXPECT_EQ(stored.isOlderThan(interval, now), older);
            EXPECT_EQ(stored.isFresh(interval, now), fresh);
            EXPECT_EQ(sqlSays(ZVUStoredStamp::sqlOlderThan("stamp", interval, now), stored), older);
            EXPECT_EQ(sqlSays(ZVUStoredStamp::sqlIsFresh("stamp", interval, now), stored), fresh);
        }
        EXPECT_EQ(stored.hasPassed(now), c.elapsed && *c.elapsed > 0);
        sim::clearSysctlOverrides();
    }
    // A row stored before stamps were kept: its label alone.
    ZVUStoredStamp old;
    old.wall = ZVUTime::wallNow() - 60;
    EXPECT_EQ(old.elapsedUntil(ZVUStoredStamp::now()), 60);
    EXPECT_EQ(sqlSays(ZVUStoredStamp::sqlOlderThan("stamp", 59), old), true);
    EXPECT_EQ(sqlSays(ZVUStoredStamp::sqlNotOlderThan("stamp", "60"), old), true);
    // No moment, and no boot to count in: no uptime.
    EXPECT_FALSE(ZVUStoredStamp::of(0).uptimeMicroseconds);
    sim::setSysctlOverride("kern.bootsessionuuid", std::vector<std::uint8_t>{});
    EXPECT_EQ(ZVUTime::bootIdentity(), 0);
    EXPECT_FALSE(ZVUStoredStamp::now().uptimeMicroseconds);
    sim::clearSysctlOverrides();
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
    {"util/ZVUTimeRules.cpp", 1},                                 // the rules themselves
};

// What a scan found, per file, against its reviewed list: no file has more
// than listed, and the list stays as short as the sources (a file that
// stopped leaves it).
void expectReviewed(const std::map<std::string, int>& found,
                    const std::map<std::string, int>& reviewed, const std::string& what,
                    const std::string& instead) {
    for (const auto& [file, count] : found) {
        auto it = reviewed.find(file);
        EXPECT_TRUE(it != reviewed.end() && it->second >= count)
            << file << " has " << count << " " << what << " outside the time rules (" << instead
            << ")";
    }
    for (const auto& [file, count] : reviewed) {
        auto it = found.find(file);
        EXPECT_TRUE(it != found.end() && it->second == count)
            << file << " is listed with " << count << " " << what << " but has "
            << (it == found.end() ? 0 : it->second);
    }
}

TEST(ZVUTimeRulesCoverage, EveryWallClockReadingIsTheRulesOrAReviewedLabel) {
    const std::regex reading(
        R"(sim::wallClockSeconds\s*\(|system_clock::now|gettimeofday|CLOCK_REALTIME|[^_a-zA-Z:.>]time\s*\(\s*(nullptr|NULL|0)\s*\))");
    std::map<std::string, int> found;
    sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& s) {
        const auto n = std::distance(std::sregex_iterator(s.begin(), s.end(), reading),
                                     std::sregex_iterator());
        if (n > 0) found[relative] = static_cast<int>(n);
    });
    expectReviewed(found, kWallClockLabels, "readings of the wall clock",
                   "ZVUTime::wallNow labels, ZVUTime compares");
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

// A stored time aged outside the rules: SQL that sets a stored time column
// against a bound "now" (a difference, a comparison, abs(), julianday,
// strftime), and C++ that subtracts a stored time from the wall clock or
// takes the distance either way. Stored rows are aged by ZVUStoredStamp.
const std::regex& storedTimeAgedOutsideTheRules() {
    static const std::regex pattern(
        // SQL: "? - created_at", "cast(? as REAL) - timestamp", "abs(? - ...)",
        // "timestamp > ?", a time column's name joined to " <= ?".
        R"(\?\s*-\s*\w*(timestamp|_time|_date|_at)\b|\?\s+as\s+REAL\)\s*-|abs\s*\(\s*\?)"
        R"(|\b\w*(timestamp|_time|_date|_at)\s*(-|<=?|>=?)\s*\?|julianday\s*\(|strftime\s*\(\s*'%s')"
        R"(|\w*(Timestamp|Time|Date)\w*\)?\s*\+\s*"\s*(-|<=?|>=?)\s*\?)"
        // C++: the wall clock less a stored time, or a distance either way.
        R"(|(wallClockSeconds|wallNow)\s*\(\s*\)\s*-\s*[A-Za-z_][\w:]*)"
        R"(|\b(std::)?f?abs\s*\(\s*now\s*-)",
        std::regex::ECMAScript);
    return pattern;
}

// How many times `code` ages a stored time outside the rules; a change of
// the clock's origin is no age.
long storedTimesAgedOutsideTheRules(const std::string& code) {
    long n = 0;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), storedTimeAgedOutsideTheRules());
         it != std::sregex_iterator(); ++it)
        n += it->str().find("Date::kUnixToReference") == std::string::npos ? 1 : 0;
    return n;
}

TEST(ZVUTimeRulesCoverage, TheScanOfStoredTimesCatchesTheFormsItStandsFor) {
    struct Case {
        const char* code;
        bool caught;
    };
    const Case cases[] = {
        // What the clean-ups and expiries did before they aged by stamps.
        {R"x(deleteRecords("raw_events", "cast(? as REAL) - timestamp > cast(? as REAL)", p))x",
         true},
        {R"x("active=0 and abs(? - creation_timestamp) > trigger_timeout")x", true},
        {R"x("active=1 and abs(? - triggered_timestamp) > time_to_live")x", true},
        {R"x(std::string(kTimestampColumn) + " <= ? OR " + kTimestampColumn + " > ?")x", true},
        {R"x(if (std::abs(now - created) > expiringTime) expired.push_back(path);)x", true},
        {R"x(const double age = sim::wallClockSeconds() - stored->timestamp;)x", true},
        {R"x(ZVUTime::wallNow() - lastFetch > interval)x", true},
        {R"x("DELETE FROM t WHERE ? - created_at > 60")x", true},
        {R"x("WHERE julianday('now') - julianday(created) > 1")x", true},
        {R"x("WHERE strftime('%s', 'now') - created > 60")x", true},
        {R"x("WHERE expiry_date < ?")x", true},
        // What stays: labels, comparisons through the rules, origins.
        {R"x(const double now = ZVUTime::wallNow() - Date::kUnixToReference;)x", false},
        {R"x(ZVUStoredStamp::sqlOlderThan("timestamp", maxAge, ZVUStoredStamp::of(now)))x", false},
        {R"x("SELECT rowid FROM raw_events WHERE rowid > ? ORDER BY rowid")x", false},
        {R"x(expiration = Date::fromUnix(ZVUTime::wallNow() + 600);)x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storedTimesAgedOutsideTheRules(c.code) > 0, c.caught) << c.code;
}

// Files where the scan above finds a stored time compared outside the
// rules, reviewed, with how many times: log lines and an ordering of two
// stored labels.
const std::map<std::string, int> kStoredTimeLabels = {
    {"experiments/APMEDatabase.cpp", 1},          // pending snapshots an activation covers
    {"measurement/APMDatabaseQueue.cpp", 1},      // the warning for an old bundle
    {"measurement/APMMeasurementUpload.cpp", 1},  // the time since the last upload, logged
    {"transport/ZDTCORTransportSummary.cpp", 1},  // "s ago" in the summary
};

TEST(ZVUTimeRulesCoverage, NoStoredTimeIsAgedOutsideTheRules) {
    std::map<std::string, int> found;
    sim::forEachSourceIn("services", [&](const std::string& relative, const std::string& s) {
        if (relative.rfind("util/ZVUTimeRules", 0) == 0) return;
        const auto n = storedTimesAgedOutsideTheRules(s);
        if (n > 0) found[relative] = static_cast<int>(n);
    });
    expectReviewed(found, kStoredTimeLabels, "stored times aged outside the rules",
                   "keep a ZVUStoredStamp with it and age it by that");
}

// Every file that waits on time through the rules belongs to a client of the
// clock table, which holds each client to a row.
TEST(ZVUTimeRulesCoverage, EveryFileThatWaitsOnTimeBelongsToAClientOfTheClockTable) {
    const std::regex waits(
        R"(ZVUTime::(known|ageOf|hasElapsed|isOlderThan|isFresh|isNewer|remainingUntil|uptime)\b|ZVUMonotonic(Deadline|Mark)\b|ZVUStored(Moment|Stamp)\b)");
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
