// Hostile programs: each ends with the runtime's error code within its
// bounds of memory and time, and the process goes on unharmed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <limits>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include "platform/testing/SourceFiles.h"
#include "services/measurement/APMPBCells.h"
#include "services/measurement/tests/NestedWireBytes.h"
#include "services/script/APMPNativeFunctions.h"
#include "services/script/tests/ScriptTestSupport.h"

namespace {

using script_test::Case;
using script_test::loop;
using script_test::run;

// Declares `name` as a string of at least `length` code units made of
// copies of `unit`, by doubling.
std::string longText(const char* length, const std::string& unit = "x",
                     const std::string& name = "s") {
    const std::string variable = "(15 \"" + name + "\")";
    return "(41 \"" + name + "\") (3 \"" + name + "\" \"" + unit + "\") (42 (23 (16 " + variable +
           " \"length\") " + length + ") (44) false (46 (3 \"" + name + "\" (0 " + variable + " " +
           variable + "))))";
}

// Runs `setup`, then `program` under a fresh budget on a test's runtime, so
// that only the instructions and the charged work can stop it. The result,
// and the processor time the program took.
std::string runWithoutClock(const std::string& setup, const std::string& program,
                            std::int64_t& nanoseconds) {
    script_test::Runtime runtime;
    std::string prepared = run(runtime, setup);
    if (prepared.rfind("error", 0) == 0) return "setup " + prepared;
    runtime.resetInstructionCount();
    auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    std::int64_t start = now();
    std::string result = run(runtime, program);
    nanoseconds = now() - start;
    // A program that was not stopped may answer with a long text.
    return result.substr(0, 64);
}

// Runs `setup`, then `step` up to `times` times, each with a fresh budget as
// every event gets: the first error, or the last result. The clock is off:
// what is counted stops a program, never how fast the machine is.
std::string runSteps(const std::string& setup, const std::string& step, int times) {
    script_test::Runtime runtime;
    std::string result = run(runtime, setup);
    for (int i = 0; i < times && result.rfind("error", 0) != 0; ++i) {
        runtime.resetInstructionCount();
        result = run(runtime, step);
    }
    return result;
}

// Runs `body` in a child with 700 MB of address space beyond what it
// inherits: the child's exit code, which `body` gives, 5 when memory ran
// out, 1 when the limit could not be set.
template <class Body>
int inLimitedChild(Body body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        unsigned long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(1);
        std::fclose(statm);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
            rlim_t{700000} * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
        try {
            _exit(body());
        } catch (const std::bad_alloc&) {
            _exit(5);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kSixteen = "(7 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1)";

TEST(ScriptBoundsTest, SortingIsSafeWhateverTheComparatorDoes) {
    // a.sort(comparator), then a sorted properly and joined: the elements
    // are still all there, each once.
    const Case cases[] = {
        // Alternates less and greater.
        {"(3 \"t\" (0 (15 \"t\") 1)) (36 (39 (20 (25 (15 \"t\") 2) 0) -1 1))",
         "s:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
        {"(36 -1)", "s:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
        {"(36 (44))", "s:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
        // Empties the array and fills it anew on every comparison.
        {"(43 (15 \"a\") \"length\" 0) (2 (15 \"a\") \"push\" (46 (15 \"p\") (15 \"q\") 99)) "
         "(36 (37 (15 \"q\") (15 \"p\")))",
         "s:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
        // Fails.
        {"(3 \"nope\" 1)", "error 2"},
        // Runs out of budget.
        {"(42 true (44) false (46 1))", "error 18"},
    };
    for (const Case& c : cases) {
        std::string program = std::string("(41 \"a\" \"t\") (3 \"t\" 0) (3 \"a\" ") + kSixteen +
                              ") (2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") " + c.program +
                              "))) (2 (2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") "
                              "(36 (37 (15 \"p\") (15 \"q\")))))) \"join\" (46 \",\"))";
        EXPECT_EQ(run(program), c.expected) << c.program;
    }
}

TEST(ScriptBoundsTest, DefaultSortOfManyElementsIsChargedByItsComparisons) {
    EXPECT_EQ(runSteps("(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") \"length\" 1048576)",
                       "(2 (15 \"a\") \"sort\" (46))", 1),
              "error 18");
}

TEST(ScriptBoundsTest, DeepChainsOfValuesAreReleasedWithoutRecursion) {
    // a = [a], grown over several budgets to far beyond what a recursive
    // release survives, then dropped when a call's scope ends.
    std::string grow =
        "(3 \"i\" 0) (42 (23 (15 \"i\") 60000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"a\" (7 (15 \"a\"))))) 1";
    std::string drop = "(50 \"g\" (7) (41 \"b\") (3 \"b\" (15 \"a\")) (3 \"a\" 0) (36 7)) (g)";
    script_test::Runtime runtime;
    ASSERT_EQ(run(runtime, "(41 \"a\" \"i\") (3 \"a\" (7))"), "[]");
    for (int i = 0; i < 6; ++i) {
        runtime.resetInstructionCount();
        ASSERT_EQ(run(runtime, grow), "n:1");
    }
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, drop), "n:7");
    // And when the runtime goes away holding one.
    for (int i = 0; i < 4; ++i) {
        runtime.resetInstructionCount();
        ASSERT_EQ(run(runtime, grow), "n:1");
    }
}

TEST(ScriptBoundsTest, HostSideCopiesCountAgainstTheMemoryBound) {
    const struct {
        const char* setup;
        const char* step;
        int times;
        const char* expected;
    } cases[] = {
        // Long names copied into a map's table, a few per budget.
        {"(41 \"m\" \"i\") (3 \"m\" (8)) (3 \"i\" 0)",
         "(43 (15 \"m\") (0 (15 \"s\") (15 \"i\")) 1) (3 \"i\" (0 (15 \"i\") 1))", 60, "error 20"},
        // The keys and items of a string with more characters than an
        // array may hold are not built.
        {"", "(55 \"k\" (15 \"s\") (46))", 1, "error 20"},
        {"", "(66 \"k\" (15 \"s\") (46))", 1, "error 20"},
        // Its pieces are checked one by one, and their making charged.
        {"", "(2 (15 \"s\") \"split\" (46 \"\"))", 1, "error 18"},
    };
    for (const auto& c : cases) {
        // The map takes names of 8M characters; the rest work on 16M.
        bool map = !std::string(c.setup).empty();
        std::string setup = longText(map ? "8388608" : "16777216") + " " + c.setup;
        EXPECT_EQ(runSteps(setup, c.step, c.times), c.expected) << c.step;
    }
    // Nothing stays counted once the runtimes are gone.
    EXPECT_EQ(APMPLiveBytes(), 0);
}

// A host turning a program's result into text, outside any run: an array
// that reaches a chain of 700 arrays twice at every level of 22 would be
// joined some six billion times; the joins of one conversion stop with the
// budget's error where a run's budget would, and the next conversion has a
// budget of its own.
TEST(ScriptBoundsTest, HostSideTextOfSharedArraysEndsWithinABudget) {
    script_test::Runtime runtime;
    APMPErrorSlot error;
    const APMPValueRef result = runtime.executeStatements(
        script_test::program(
            "(41 \"c\" \"a\" \"i\") (3 \"c\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 700) (3 \"i\" (0 "
            "(15 \"i\") 1)) false (46 (3 \"c\" (7 (15 \"c\"))))) (3 \"a\" (7 (15 \"c\") (15 "
            "\"c\"))) (3 \"i\" 0) (42 (23 (15 \"i\") 22) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
            "\"a\" (7 (15 \"a\") (15 \"a\"))))) (15 \"a\")"),
        error);
    ASSERT_FALSE(error);
    ASSERT_EQ(APMPRunContext::current(), nullptr);
    result->stringValueOrError(error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kAPMPErrorInstructionLimit);
    error.reset();
    const APMPValueRef small =
        runtime.executeStatements(script_test::program("(7 1 (7 2 3))"), error);
    EXPECT_EQ(APMPUTF8(small->stringValueOrError(error)), "1,2,3");
    EXPECT_FALSE(error);
}

TEST(ScriptBoundsTest, MemoryRunningOutStopsTheProgramNotTheProcess) {
    // Arrays of long strings kept across budgets until the bound is reached.
    std::string setup = longText("1048576") + " (41 \"k\") (3 \"k\" (7))";
    std::string step =
        "(41 \"j\") (3 \"j\" 0) (42 (23 (15 \"j\") 4) (3 \"j\" (0 (15 \"j\") 1)) false "
        "(46 (2 (15 \"k\") \"push\" (46 (0 (15 \"s\") (15 \"j\")))))) 1";
    EXPECT_EQ(runSteps(setup, step, 200), "error 20");
    EXPECT_EQ(APMPLiveBytes(), 0);
}

TEST(ScriptBoundsTest, ADeepProgramIsConvertedWithoutACopyPerLevel) {
    // Four texts of 1 MiB, the most a text may have, in an array literal
    // under 90 more, as their bytes arrive. A conversion that copied each
    // level's children would copy the texts once a level, 360 MiB in all,
    // past the heap a decode of these bytes may take (32 bytes a byte).
    using measurement_test::fieldHeader;
    // type 1, value 2, function_name 3 and string_value 4 of RuntimeEntity.
    const std::string array = std::string("\x08\x04") + fieldHeader(0x1a, 1) + "7";
    const std::string text = std::string("\x08\x01") + fieldHeader(0x22, 1 << 20) +
                             std::string(1 << 20, 'a');
    std::string inner = array;
    for (int i = 0; i < 4; ++i) inner += fieldHeader(0x12, text.size()) + text;
    const std::string bytes = measurement_test::nestedUnder(array, 0x12, 90, inner);
    const std::vector<std::shared_ptr<APMPBRuntimeEntity>> program{
        APMPBRuntimeEntity::initWithBuffer(Data(bytes.begin(), bytes.end()))};
    ASSERT_TRUE(program[0]);

    script_test::Runtime runtime;
    APMPErrorSlot error;
    APMPValueRef result;
    {
        APMPBDecodeHeapLimit limit("RuntimeEntity", bytes.size());
        result = runtime.executeStatements(program, error);
        EXPECT_FALSE(APMPBDecodeHeapLimitExceeded());
    }
    ASSERT_FALSE(error);
    EXPECT_EQ(result->kind(), APMPKind::Array);
}

// What the two tests above hold, as the sources say it: the conversions of
// the messages that nest in themselves take each level's children out of
// their one copy, and the time limit reads the processor time only through
// its clock. A copying read, or a direct reading of the clock, put back
// anywhere here fails this.
TEST(ScriptBoundsTest, NoConversionCopiesALevelAndNoBudgetReadsTheClockAroundItsRule) {
    struct Scan {
        const char* file;
        const char* within;  // the function whose body is read, or null for the file
        const char* forbidden;
        const char* why;
    };
    const char* const kProcessorTime = R"(threadTimeNanoseconds|processorTime\s*\(|clock_gettime)";
    const Scan scans[] = {
        {"/services/script/APMPRuntime.cpp", nullptr, R"(APMPBGetArray\s*\([^;]*kEntityValue)",
         "a program's entities copied at each level"},
        {"/services/measurement/APMDatabaseConditionalProperties.cpp", nullptr,
         R"(APMPBGetArray\s*\([^;]*kParamNested)", "nested parameters copied at each level"},
        {"/services/script/APMPRuntimeValue.cpp", "bool APMPRunContext::timeIsUp(", kProcessorTime,
         "the time limit reading the processor time around its clock"},
        {"/services/script/APMPRuntimeValue.cpp", "bool APMPRunContext::passCheckpoint(",
         kProcessorTime, "a checkpoint reading the processor time around the time limit's clock"},
    };
    for (const Scan& scan : scans) {
        std::ifstream in(std::string(LUMBREL_SOURCE_DIR) + scan.file);
        ASSERT_TRUE(in) << scan.file;
        std::string source((std::istreambuf_iterator<char>(in)), {});
        if (scan.within) {
            const std::size_t start = source.find(scan.within);
            ASSERT_NE(start, std::string::npos) << scan.within;
            source = source.substr(start, source.find("\n}\n", start) - start);
        }
        EXPECT_FALSE(std::regex_search(source, std::regex(scan.forbidden))) << scan.why;
    }
}

TEST(ScriptBoundsTest, KeptValuesOfEveryKindCountAgainstTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // A child with 700 MB of address space beyond what it inherits runs
    // events that each keep 60,000 more empty maps: the program ends with
    // the size error long before the process runs out, and the child says
    // which error it got.
    EXPECT_EQ(inLimitedChild([] {
                  script_test::Runtime runtime;
                  if (run(runtime, "(41 \"k\") (3 \"k\" (7))") != "[]") return 2;
                  const std::string event =
                      loop(15000, "(2 (15 \"k\") \"push\" (46 (8) (8) (8) (8)))");
                  for (int i = 0; i < 200; ++i) {
                      runtime.resetInstructionCount();
                      std::string result = run(runtime, event);
                      runtime.releaseUnreachable({});
                      if (result == "error 20") return 20;
                      if (result != "n:15000") return 3;
                  }
                  return 4;
              }),
              20);
#endif
}

// A container stops counting against the memory bound when it goes away,
// of each kind a program makes: none waits for a later sweep of those made.
TEST(ScriptBoundsTest, ContainersStopCountingWhenTheyGoAway) {
    const struct {
        const char* kind;
        const char* made;
    } cases[] = {
        {"map", "(8 \"a\" (15 \"i\"))"},
        {"array", "(7 (15 \"i\"))"},
        {"function", "(51 \"\" (7) (15 \"i\"))"},
        // Each call's scope is held by the function the call gives back.
        {"scope", "(f)"},
    };
    for (const auto& c : cases) {
        script_test::Runtime runtime;
        ASSERT_EQ(run(runtime, "(41 \"t\") (50 \"f\" (7) (36 (51 \"\" (7) 0)))"), "f:f");
        const std::string made = loop(500, std::string("(3 \"t\" ") + c.made + ")");
        const std::string kept = loop(500, "(3 \"t\" (15 \"i\"))");
        // What the program itself holds while it runs is the same in both.
        run(runtime, kept);
        const std::int64_t keeping = APMPLiveBytes();
        EXPECT_EQ(run(runtime, made), "n:500") << c.kind;
        EXPECT_LT(APMPLiveBytes() - keeping, 4096) << c.kind;
    }
    // Each is made where its context lists it, which it leaves as it goes
    // away: none is made around that.
    const std::regex made(
        R"((make_shared|allocate_shared|APMPMakeCounted)\s*<\s*APMP(MapValue|ArrayValue|FunctionValue|Scope)\s*>|new\s+APMP(MapValue|ArrayValue|FunctionValue|Scope)\b)");
    int scopesMade = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(LUMBREL_SOURCE_DIR) + "/services/script")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string source((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator at(source.begin(), source.end(), made), end; at != end; ++at) {
            const std::size_t maker = source.rfind("APMPScopeRef APMPScope::make(", at->position());
            const bool inScopeMaker = at->str() == "APMPMakeCounted<APMPScope>" &&
                                      maker != std::string::npos &&
                                      source.find("\n}\n", maker) > std::size_t(at->position());
            EXPECT_TRUE(inScopeMaker) << entry.path() << ": " << at->str();
            scopesMade += inScopeMaker;
        }
    }
    EXPECT_EQ(scopesMade, 1);
}

TEST(ScriptBoundsTest, RegistersOfDeepCallsCountAgainstTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // Each level of a recursion holds the registers of its body, one for
    // every argument of the calls it makes: a call of 100,000 arguments at
    // each of 4,000 levels would hold 9.6 GB. In a child with 700 MB of
    // address space beyond what it inherits, the program ends with the size
    // error, for a call by name and for a method call alike.
    const std::string arguments = [] {
        std::string listed;
        for (int i = 0; i < 100000; ++i) listed += " 1";
        return listed;
    }();
    const std::string programs[] = {
        "(50 \"g\" (7) 0) (50 \"f\" (7 \"n\") (22 (18 (15 \"n\") 0) (46 (f (37 (15 \"n\") "
        "1)))) (g" + arguments + ")) (f 4000)",
        "(41 \"o\") (3 \"o\" (8 \"g\" (51 \"\" (7) 0))) (50 \"f\" (7 \"n\") (22 (18 (15 "
        "\"n\") 0) (46 (f (37 (15 \"n\") 1)))) (2 (15 \"o\") \"g\" (46" + arguments + "))) "
        "(f 4000)",
    };
    for (const std::string& program : programs)
        EXPECT_EQ(inLimitedChild([&] {
                      script_test::Runtime runtime;
                      return run(runtime, program) == "error 20" ? 20 : 3;
                  }),
                  20);
#endif
}

TEST(ScriptBoundsTest, WorkIsChargedBySize) {
    // Finite loops whose statements alone stay far within the budget: only
    // the work charged for the size of what they handle ends them.
    const char* const bodies[] = {
        // A search that backtracks a long time and succeeds.
        "(2 \"aaaaaaaaaaaaaaaaaa\" \"search\" (46 \"(a|a)*b\"))",
        // Copying, searching and joining long values.
        "(3 \"t\" (0 (15 \"s\") \"y\"))",
        "(2 (15 \"s\") \"indexOf\" (46 \"y\"))",
        "(2 (15 \"s\") \"lastIndexOf\" (46 \"y\"))",
        "(2 (15 \"a\") \"join\" (46 \",\"))",
    };
    const std::string setup =
        longText("1048576") + " (41 \"t\" \"a\") (3 \"a\" (7)) (43 (15 \"a\") \"length\" 100000)";
    for (const char* body : bodies) {
        std::int64_t nanoseconds = 0;
        EXPECT_EQ(runWithoutClock(setup, loop(300, body), nanoseconds), "error 18") << body;
    }
}

TEST(ScriptBoundsTest, HostileWorkEndsWithinItsBudget) {
    // Host operations whose work grows with their operands, each in a finite
    // program that the charge for that work alone ends: a 2^20-character
    // text "s", another "t" of the same length that differs at its end,
    // digits "d", an array "a" of many references to "s", and a map "m".
    const std::string texts = longText("1048576") + " " + longText("1048576", "1", "d") +
                              " (41 \"t\" \"m\" \"a\") (3 \"m\" (8)) (3 \"a\" (7)) "
                              "(3 \"t\" (0 (2 (15 \"s\") \"slice\" (46 1)) \"y\")) ";
    auto references = [&](int count) {
        return texts + loop(count, "(2 (15 \"a\") \"push\" (46 (15 \"s\")))");
    };
    // "e" and a grapheme of 2^16 marks in an order that decomposing must
    // change, then "x".
    const std::string marks =
        longText("65536", "\xCC\x81\xCC\x96", "c") + " (3 \"c\" (0 (0 \"e\" (15 \"c\")) \"x\"))";
    const struct {
        std::string setup;
        std::string program;
    } cases[] = {
        {references(16384), "(2 (15 \"a\") \"indexOf\" (46 (15 \"t\")))"},
        {references(16384), "(2 (15 \"a\") \"lastIndexOf\" (46 (15 \"t\")))"},
        {references(128), "(2 (15 \"a\") \"sort\" (46))"},
        {texts, loop(2000, "(23 (15 \"s\") (15 \"t\"))")},
        {texts, loop(2000, "(20 (15 \"s\") (15 \"t\"))")},
        {texts, loop(2000, "(12 (15 \"s\") (15 \"t\"))")},
        {texts, loop(2000, "(2 (15 \"m\") \"hasOwnProperty\" (46 (15 \"s\")))")},
        {texts, loop(2000, "(37 (15 \"d\") 0)")},
        {marks, "(2 (15 \"c\") \"lastIndexOf\" (46 \"\xC3\xA9\"))"},
        {marks, "(2 (15 \"c\") \"indexOf\" (46 \"\xC3\xA9\"))"},
    };
    for (const auto& c : cases) {
        std::int64_t nanoseconds = 0;
        EXPECT_EQ(runWithoutClock(c.setup, c.program, nanoseconds), "error 18") << c.program;
        // The budget's own processor time, with room for a slow machine. The
        // sanitizers slow some host work (a long number conversion) far more
        // than the tenfold their time limit allows for: checked without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(nanoseconds, APMPRunContext::kTimeLimitNanoseconds * 6 / 5) << c.program;
#endif
    }
}

TEST(ScriptBoundsTest, HostileProgramsEndWithinTheirBounds) {
    // Each runs `body` in an endless loop under a budget whose clock is off,
    // so that only what is counted can stop it: it ends with `code` after
    // at most `iterations` turns, having charged the work that each turn's
    // long name or pattern costs. "s" holds a text of 2^20 characters,
    // "n" is a name of as many, "o" a map holding "s" and "n" as names, "m"
    // a map of a few short names, which it lists rather than hashes.
    const std::string name(std::size_t{1} << 20, 'n');
    const std::string quotedName = "\"" + name + "\"";
    const std::string setup =
        longText("1048576") + " (41 \"o\" " + quotedName + ") (3 \"o\" (8)) (3 " + quotedName +
        " 1) (43 (15 \"o\") (15 \"s\") (51 \"\" (7) (36 1))) (43 (15 \"o\") " + quotedName +
        " 2) (41 \"m\") (3 \"m\" (8 \"a\" 1 \"b\" 2))";
    const std::string manyNames = [] {
        std::string program = "(50 \"g\" (7) (41";
        for (int i = 0; i < 50000; ++i) program += " \"v" + std::to_string(i) + "\"";
        return program + "))";
    }();
    auto fresh = [](const std::string& read) {
        return "(55 \"k\" (7 1) (46 (41 \"z\") (3 \"z\" " + read + ")))";
    };
    // Patterns: one whose compiled form would pass the memory bound, and
    // two that fit, of 2^13 and 2^16 characters, the second costly.
    const std::string patterns = longText("1048576", "[a-z]", "p") + " " +
                                 longText("8192", "a", "q") + " " + longText("65536", "[a-z]", "r");
    const struct {
        const char* label;
        std::string setup;
        std::string body;
        const char* code;
        int iterations;
    } cases[] = {
        // A name looked up: to write or read a property, declared, read as
        // a variable, and called as a method. A scope that declares a name
        // read before its declaration, made at every turn, has the name
        // looked up again where an unchanged scope keeps it resolved.
        {"property write", setup, "(43 (15 \"o\") (15 \"s\") 1)", "error 18", 130},
        {"property read", setup, "(16 (15 \"o\") (15 \"s\"))", "error 18", 130},
        {"property read by a literal", setup, fresh("(16 (15 \"o\") " + quotedName + ")"),
         "error 18", 130},
        {"property read from a listing map", setup, "(16 (15 \"m\") (15 \"s\"))", "error 18",
         130},
        {"property read from a listing map by a literal", setup,
         fresh("(16 (15 \"m\") " + quotedName + ")"), "error 18", 130},
        {"declaration", setup, "(41 " + quotedName + ")", "error 18", 130},
        {"variable read", setup, fresh("(15 " + quotedName + ")"), "error 18", 130},
        {"variable read in a call",
         setup + " (50 \"g\" (7) (15 \"y\") (41 \"y\") (36 (15 " + quotedName + ")))",
         "(41 \"z\") (3 \"z\" (g))", "error 18", 130},
        // A call whose scope holds only its parameters and locals is kept
        // for the next call, where the name stays resolved: no turn looks it
        // up again, and the budget ends the loop.
        // A call that declares many names, which finding a body's locals
        // when it is compiled must not compare each with every other. So
        // few that its table's look-ups stay in the cache: one of 200,000
        // names took half the time limit for the budget's count of them,
        // and all of it on a loaded machine.
        {"declaration of many names in a call", manyNames, "(g)", "error 18", 21},
        {"variable read in a call kept",
         setup + " (50 \"g\" (7) (41 \"y\") (36 (15 " + quotedName + ")))",
         "(41 \"z\") (3 \"z\" (g))", "error 18", 1000000},
        {"method call", setup, "(2 (15 \"o\") (15 \"s\") (46))", "error 18", 130},
        {"built-in method", setup, "(2 (15 \"o\") \"hasOwnProperty\" (46 (15 \"s\")))", "error 18",
         130},
        // A pattern compiled at every search: refused before it is compiled
        // when what it would hold passes the memory bound, charged by its
        // length when it fits.
        {"search, too large", patterns, "(2 \"abc\" \"search\" (46 (15 \"p\")))", "error 20", 0},
        {"match, too large", patterns, "(2 \"abc\" \"match\" (46 (15 \"p\")))", "error 20", 0},
        {"search", patterns, "(2 \"abc\" \"search\" (46 (15 \"q\")))", "error 18", 31},
        {"search, costly", patterns, "(2 \"abc\" \"search\" (46 (15 \"r\")))", "error 18", 4},
    };
    for (const auto& c : cases) {
        script_test::Runtime runtime;
        ASSERT_EQ(run(runtime, c.setup).rfind("error", 0), std::string::npos) << c.label;
        runtime.resetInstructionCount();
        std::int64_t start = APMPRunContext::processorTime();
        EXPECT_EQ(run(runtime, loop(1000000, c.body)), c.code) << c.label;
        [[maybe_unused]] std::int64_t nanoseconds = APMPRunContext::processorTime() - start;
        APMPErrorSlot error;
        double turns = runtime.globalScope()->valueForName(u"i")->doubleValueOrError(error);
        EXPECT_LE(turns, c.iterations) << c.label;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(nanoseconds, APMPRunContext::kTimeLimitNanoseconds * 6 / 5) << c.label;
#endif
    }
    EXPECT_EQ(APMPLiveBytes(), 0);
}

TEST(ScriptBoundsTest, ReleasingAfterAnEventIsChargedToTheNextBudget) {
    // 300,000 maps kept, made over several budgets.
    script_test::Runtime runtime;
    ASSERT_EQ(run(runtime, "(41 \"k\") (3 \"k\" (7))"), "[]");
    for (int i = 0; i < 6; ++i) {
        runtime.resetInstructionCount();
        ASSERT_EQ(run(runtime, loop(50000, "(2 (15 \"k\") \"push\" (46 (8)))")), "n:50000");
    }
    // A program of 990,012 instructions fits a budget of its own, but not
    // one that also pays for looking at every map after an event.
    const std::string program = loop(90000, "(44)");
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, program), "n:90000");
    runtime.releaseUnreachable({});
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, program), "error 18");
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, program), "n:90000");
}

TEST(ScriptBoundsTest, WorkThatDoesNotGrowWithSizeIsNotChargedByIt) {
    // Appending to a long array, or reading one character of a long text,
    // costs the same whatever their length.
    const Case cases[] = {
        {"(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 50000) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (15 \"i\"))))) "
         "(16 (15 \"a\") \"length\")",
         "n:50000"},
        {"(41 \"a\" \"i\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 50000) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (43 (15 \"a\") (15 \"i\") 1))) "
         "(16 (15 \"a\") \"length\")",
         "n:50000"},
        {"(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 50000) (3 \"i\" (0 (15 \"i\") 1)) "
         "false (46 (2 (15 \"s\") \"charAt\" (46 (15 \"i\"))))) (15 \"i\")",
         "n:50000"},
        // A queue of 1750 elements that takes one in and gives the first
        // out, again and again.
        {"(41 \"q\" \"i\") (3 \"q\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 1750) "
         "(3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"q\") \"push\" (46 (15 \"i\"))))) "
         "(42 (23 (15 \"i\") 21750) (3 \"i\" (0 (15 \"i\") 1)) false "
         "(46 (2 (15 \"q\") \"push\" (46 (15 \"i\"))) (2 (15 \"q\") \"shift\" (46)))) "
         "(2 (15 \"q\") \"unshift\" (46 -1)) (2 (15 \"q\") \"splice\" (46 1 1)) "
         "(7 (16 (15 \"q\") \"length\") (16 (15 \"q\") 0) (16 (15 \"q\") 1) "
         "(16 (15 \"q\") 1749))",
         "[n:1750,n:-1,n:20001,n:21749]"},
    };
    for (const Case& c : cases) {
        script_test::Runtime runtime;
        ASSERT_EQ(run(runtime, longText("1048576")), "undefined");
        runtime.resetInstructionCount();
        EXPECT_EQ(run(runtime, c.program), c.expected) << c.program;
    }
}

TEST(ScriptBoundsTest, EveryBudgetHasATimeLimit) {
    const char* loop =
        "(41 \"i\") (3 \"i\" 0) (42 (23 (15 \"i\") 10000) (3 \"i\" (0 (15 \"i\") 1)) false "
        "(46 (3 \"i\" (0 (15 \"i\") 0)))) (15 \"i\")";
    // The runtime as the program makes it, not as tests make theirs.
    APMPRuntime runtime;
    EXPECT_EQ(runtime.initScope()->context().timeLimitNanoseconds,
              APMPRunContext::kTimeLimitNanoseconds);
    EXPECT_EQ(run(runtime, loop), "n:10000");
    runtime.initScope()->context().timeLimitNanoseconds = 0;
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, loop), "error 18");
    // A fresh budget gets a fresh clock.
    runtime.initScope()->context().timeLimitNanoseconds = APMPRunContext::kTimeLimitNanoseconds;
    runtime.resetInstructionCount();
    EXPECT_EQ(run(runtime, loop), "n:10000");
}

// Both limits end a program with code 18, so a test that counts to its
// budget, or expects success after many evaluations, must not run under the
// processor-time limit, which a sanitizer or a loaded machine reaches first.
// Its runtime lifts that limit (script_test::Runtime); the clocks here run
// past the limit at every look, and only the program's own runtime stops.
struct PastTheLimit {
    static std::int64_t wall() { return ticks += APMPRunContext::kTimeLimitNanoseconds; }
    static std::int64_t processor() { return ticks; }
    static inline std::int64_t ticks = 0;
};

TEST(ScriptBoundsTest, TestsRunTheirProgramsWithoutTheClock) {
    const std::string counting = loop(20000, "(15 \"i\")");
    APMPRuntime program;
    script_test::Runtime test;
    const auto editing = script_test::runtimeForEditing();
    const struct {
        const char* label;
        APMPRuntime& runtime;
        const char* expected;
    } cases[] = {
        {"the program's runtime", program, "error 18"},
        {"a test's runtime", test, "n:20000"},
        {"a test's runtime for an editing program", *editing, "n:20000"},
    };
    for (const auto& c : cases) {
        APMPRunContext& context = c.runtime.initScope()->context();
        context.wallClock = PastTheLimit::wall;
        context.processorClock = PastTheLimit::processor;
        EXPECT_EQ(run(c.runtime, counting), c.expected) << c.label;
    }
}

// No test runs a program on a runtime made around that helper: one that
// kept the clock would pass on a quiet machine and fail on a busy one.
TEST(ScriptBoundsTest, TestsMakeTheirRuntimesThroughOneHelper) {
    struct Way {
        const char* what;
        const char* mark;  // in every line that may go this way
        std::regex made;
    };
    const Way ways[] = {
        {"makes a runtime", "APMPRuntime",
         std::regex(R"(\bAPMPRuntime\s+\w+\s*[;({]|\bAPMPRuntime\s*[({]|<\s*APMPRuntime\s*>|)"
                    R"(\bnew\s+APMPRuntime\b)")},
        {"makes an editing program with a runtime of its own", "APMPEventEditing",
         std::regex(R"(\bAPMPEventEditing\s+\w+\s*;|make_(unique|shared)\s*<\s*APMPEventEditing\s*>\s*\(\s*\))")},
        {"loads an editing program as the program does", "APMPLoadMeasurementEventEditing",
         std::regex(R"(\bAPMPLoadMeasurementEventEditing\s*\()")},
    };
    // The tests of the time limit and of the program's own loader, which
    // need the runtime as the program makes it: how often each file may go
    // each way.
    const std::map<std::pair<std::string, std::size_t>, int> allowed = {
        {{"services/script/tests/BoundsTest.cpp", 0}, 2},
        {{"services/script/tests/EventEditingTest.cpp", 2}, 3},
    };
    std::map<std::pair<std::string, std::size_t>, std::vector<std::string>> found;
    const std::size_t scanned = sim::forEachProjectSource(
        [&](const std::string& relative, const std::string& text) {
            if (relative == "services/script/tests/ScriptTestSupport.h") return;
            std::istringstream in(text);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
                for (std::size_t way = 0; way < std::size(ways); ++way)
                    if (line.find(ways[way].mark) != std::string::npos &&
                        std::regex_search(line, ways[way].made))
                        found[{relative, way}].push_back(std::to_string(number) + ": " + line);
        },
        true);
    EXPECT_GT(scanned, 10u);
    for (const auto& [where, lines] : found) {
        const auto room = allowed.find(where);
        if (lines.size() <= static_cast<std::size_t>(room == allowed.end() ? 0 : room->second))
            continue;
        std::string listed;
        for (const std::string& line : lines) listed += "\n  " + line;
        ADD_FAILURE() << where.first << " " << ways[where.second].what
                      << " that keeps the clock:" << listed;
    }
}

// Clocks a test drives: each look at the wall clock is the next tick, by
// which both clocks move on.
struct TickingClocks {
    static inline std::int64_t ticks = 0, wallPerTick = 0, processorPerTick = 0;
    static inline int processorReads = 0;
    static std::int64_t wall() { return ++ticks * wallPerTick; }
    static std::int64_t processor() {
        ++processorReads;
        return ticks * processorPerTick;
    }
};

TEST(ScriptBoundsTest, TheTimeLimitReadsProcessorTimeOnlyWhereItMayHavePassed) {
    constexpr std::int64_t kMillisecond = 1000000;
    struct TimeCase {
        const char* label;
        std::int64_t wallPerTick, processorPerTick;
        const char* expected;
        std::int64_t stopTick;  // 0: the budget of evaluations ends it
        int processorReads;
    };
    const TimeCase cases[] = {
        // Stopped where 100 ms of processor time have passed since the
        // first checkpoint, the first tick: read once past a millisecond,
        // then only where the wall clock says the limit may have passed.
        {"running all along", 10 * kMillisecond, 10 * kMillisecond, "error 18", 12, 2},
        // Processor time, not the wall clock's: 5 ms a tick, the tick's
        // first millisecond taken as used.
        {"waiting half the time", 10 * kMillisecond, 5 * kMillisecond, "error 18", 21, 6},
        // Under a millisecond in all, however many checkpoints: never read.
        {"short", 10000, 10000, "error 18", 0, 0},
        // A wall clock that goes back bounds nothing: read at every
        // checkpoint after the first.
        {"the wall clock going back", -10 * kMillisecond, 10 * kMillisecond, "error 18", 13, 12},
    };
    const std::string endless = "(41 \"i\") (3 \"i\" 0) (42 true (3 \"i\" (0 (15 \"i\") 1)) false (46))";
    for (const TimeCase& c : cases) {
        script_test::Runtime runtime;
        APMPRunContext& context = runtime.initScope()->context();
        context.timeLimitNanoseconds = 100 * kMillisecond;
        context.wallClock = TickingClocks::wall;
        context.processorClock = TickingClocks::processor;
        TickingClocks::ticks = 0;
        TickingClocks::processorReads = 0;
        TickingClocks::wallPerTick = c.wallPerTick;
        TickingClocks::processorPerTick = c.processorPerTick;
        runtime.resetInstructionCount();
        EXPECT_EQ(run(runtime, endless), c.expected) << c.label;
        if (c.stopTick != 0) {
            EXPECT_EQ(TickingClocks::ticks, c.stopTick) << c.label;
        } else {
            APMPErrorSlot error;
            EXPECT_EQ(runtime.getInstructionCount(error), APMPRunContext::kInstructionLimit)
                << c.label;
        }
        EXPECT_EQ(TickingClocks::processorReads, c.processorReads) << c.label;
    }
}

class RecordingLogger final : public APMPLoggerDelegate {
  public:
    void logWithLevel(long long, const std::string& message,
                      const std::vector<std::string>& context, bool, bool) override {
        lengths.push_back(message.size());
        for (const std::string& text : context) lengths.push_back(text.size());
    }
    std::vector<std::size_t> lengths;
};

TEST(ScriptBoundsTest, LoggedLinesAreCut) {
    auto logger = std::make_shared<RecordingLogger>();
    script_test::Runtime runtime;
    runtime.setModuleCreator([logger] { return std::make_shared<APMPMessageLogger>(logger); },
                             "internal.logger");
    std::string program = longText("1048576") +
                          " (41 \"l\") (3 \"l\" (require \"internal.logger\")) "
                          "(2 (15 \"l\") \"log\" (46 (15 \"s\"))) "
                          "(2 (15 \"l\") \"log\" (46 4 \"short\" (15 \"s\")))";
    EXPECT_EQ(run(runtime, program), "undefined");
    EXPECT_EQ(logger->lengths, (std::vector<std::size_t>{4096, 5, 4096}));
}

TEST(ScriptBoundsTest, SearchMatchesCanonicallyEquivalentText) {
    // "é" precomposed and as "e" with a combining acute accent.
    const std::string composed = "\xC3\xA9";
    const std::string decomposed = "e\xCC\x81";
    auto call = [](const std::string& text, const char* method, const std::string& arguments) {
        return run("(2 \"" + text + "\" \"" + method + "\" (46 " + arguments + "))");
    };
    EXPECT_EQ(call("caf" + composed, "indexOf", "\"" + decomposed + "\""), "n:3");
    EXPECT_EQ(call("caf" + decomposed, "indexOf", "\"" + composed + "\""), "n:3");
    EXPECT_EQ(call("caf" + composed + " caf" + composed, "lastIndexOf", "\"" + decomposed + "\""),
              "n:8");
    EXPECT_EQ(call("caf" + composed + " caf" + composed, "indexOf", "\"" + decomposed + "\" 4"),
              "n:8");
    // The matched range is replaced, whatever its length.
    EXPECT_EQ(call("caf" + composed + "!", "replace", "\"" + decomposed + "\" \"E\""), "s:cafE!");
    EXPECT_EQ(call("caf" + decomposed + "!", "replace", "\"" + composed + "\" \"E\""), "s:cafE!");
    EXPECT_EQ(call("a" + decomposed + "b" + composed + "c", "split", "\"" + composed + "\""),
              "[s:a,s:b,s:c]");
    // Only canonical equivalence: case, width, ignorable characters and a
    // letter without its accent still differ.
    EXPECT_EQ(call("\xC3\x89"
                   "cole",
                   "indexOf", "\"" + composed + "\""),
              "n:-1");
    EXPECT_EQ(call("\xEF\xBC\xA1"
                   "b",
                   "indexOf", "\"A\""),
              "n:-1");
    EXPECT_EQ(call("a\xE2\x80\x8B"
                   "b" +
                       composed,
                   "indexOf", "\"ab\""),
              "n:-1");
    EXPECT_EQ(call(decomposed, "indexOf", "\"e\""), "n:-1");
    EXPECT_EQ(call("x" + composed, "indexOf", "\"\""), "n:-1");
    // Plain text, with short and long patterns.
    EXPECT_EQ(call("abcabc", "indexOf", "\"c\" 3"), "n:5");
    EXPECT_EQ(call("abcabc", "lastIndexOf", "\"abc\""), "n:3");
    EXPECT_EQ(call("abcabc", "lastIndexOf", "\"abc\" 2"), "n:0");
    const std::string pattern = "xxxxxxxxxxxxxxxxxxxxyz";
    EXPECT_EQ(call("xxx" + pattern + pattern, "indexOf", "\"" + pattern + "\""), "n:3");
    EXPECT_EQ(call("xxx" + pattern + pattern, "lastIndexOf", "\"" + pattern + "\""), "n:25");
    EXPECT_EQ(call("xxx" + pattern + pattern, "lastIndexOf", "\"" + pattern + "\" 24"), "n:3");
    EXPECT_EQ(call("xxx" + pattern, "indexOf", "\"" + pattern + "\" 4"), "n:-1");
}

}  // namespace
