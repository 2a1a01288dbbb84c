// The logger module, the key-value store, the version function, the event
// handle and the command fallback.

#include <gtest/gtest.h>

#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMMonitor.h"
#include "services/script/APMPEventEditing.h"
#include "services/script/APMPNativeFunctions.h"
#include "services/script/tests/ScriptTestSupport.h"

using script_test::Case;
using script_test::run;

namespace {

// Runs small script programs against the native modules and compares the shown result text, or the
// lines the monitor recorded, with what is expected. SetUp registers two module creators that
// scripts reach through require, and puts an event handle in the global scope as `e`. Each test
// gets its own runtime and event context, but the monitor comes from a static accessor, so its
// lines have to be cleared. Programs within one test share the runtime, so what one writes can be
// seen by the next.
class NativeFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime.setModuleCreator(
            [] { return std::make_shared<APMPMessageLogger>(std::make_shared<APMScriptLogger>()); },
            "internal.logger");
        runtime.setModuleCreator(
            [] {
                return std::make_shared<APMPKeyValueStore>(
                    "internal.remoteConfig",
                    [](const std::string& key) -> std::optional<std::string> {
                        // Any other key yields no value, which makes getValue fall back to the
                        // default the script passes.
                        if (key == "known") return "yes";
                        return std::nullopt;
                    });
            },
            "internal.remoteConfig");
        context->setInputEvent(
            APMPEvent("ev", 12.5, Dictionary{{"p", Value(3)}, {"q", Value("x")}}));
        // The handle shares `context` with the fixture, so a test can check on the C++ side what a
        // script wrote.
        runtime.globalScope()->addValue(std::make_shared<APMPEventNativeFunctions>(context), u"e");
        APMMeasurement::monitor().clearLines();
    }

    script_test::Runtime runtime;
    std::shared_ptr<APMPEventContext> context = std::make_shared<APMPEventContext>();
};

TEST_F(NativeFunctionsTest, LoggerLevelsAndContexts) {
    struct LogCase {
        const char* program;
        int level;
        std::vector<Value> contexts;
    };
    const char* logger = "(41 \"l\") (3 \"l\" (require \"internal.logger\")) ";
    // Without a level, or with 7, the line gets monitor level 6. A fraction is cut off: 5.9 counts
    // as 5, which gives 4 under the default flags. Setting `silent` or `unmonitored` to a true
    // value changes the result, and of four extra values only the first three are kept as
    // contexts.
    const LogCase cases[] = {
        {"(2 (15 \"l\") \"log\" (46 \"x\"))", 6, {}},
        {"(2 (15 \"l\") \"log\" (46 6 \"x\"))", 1, {}},
        {"(2 (15 \"l\") \"log\" (46 7 \"x\"))", 6, {}},
        {"(2 (15 \"l\") \"log\" (46 2 \"x\"))", 8, {}},
        {"(2 (15 \"l\") \"log\" (46 5.9 \"x\" \"a\"))", 4, {Value("a")}},
        {"(2 (16 (15 \"l\") \"silent\") \"log\" (46 6 \"x\"))", 2, {}},
        {"(2 (16 (15 \"l\") \"unmonitored\") \"log\" (46 5 \"x\" \"a\" \"b\" \"c\" \"d\"))",
         3,
         {Value("a"), Value("b"), Value("c")}},
        {"(2 (16 (15 \"l\") \"unmonitored\") \"log\" (46 6 \"x\"))", 0, {}},
    };
    for (const LogCase& c : cases) {
        // Without this, lines of earlier cases would break the check for exactly one line.
        APMMeasurement::monitor().clearLines();
        EXPECT_EQ(run(runtime, std::string(logger) + c.program), "undefined") << c.program;
        auto lines = APMMeasurement::monitor().lines();
        ASSERT_EQ(lines.size(), 1u) << c.program;
        EXPECT_EQ(lines[0].level, c.level) << c.program;
        EXPECT_EQ(lines[0].messageCode, 24005);
        EXPECT_EQ(lines[0].message, "x");
        EXPECT_EQ(lines[0].contexts, c.contexts) << c.program;
    }
    // Drops the last case's line, so the final check sees only the two runs below, neither of
    // which may log.
    APMMeasurement::monitor().clearLines();
    EXPECT_EQ(run(runtime, std::string(logger) + "(2 (15 \"l\") \"log\" (46))"), "error 9");
    EXPECT_EQ(run(runtime, std::string(logger) + "(l 1 2)"), "undefined");
    EXPECT_TRUE(APMMeasurement::monitor().lines().empty());
}

TEST_F(NativeFunctionsTest, ScriptLevelsMapToMonitorLevels) {
    struct LevelCase {
        long long level;
        bool silent, monitored;
        int expected;
    };
    // At level 5 the result is 5 when silent, 4 when monitored and 3 with neither; at level 6 it
    // is 2, 1 and 0. Levels outside 2 to 6 give 6, as level 4 does.
    const LevelCase cases[] = {
        {2, true, false, 8},  {3, false, true, 7},  {4, true, true, 6},    {5, true, false, 5},
        {5, false, true, 4},  {5, false, false, 3}, {6, true, false, 2},   {6, false, true, 1},
        {6, false, false, 0}, {0, true, true, 6},   {-1, false, false, 6}, {99, false, true, 6},
    };
    for (const LevelCase& c : cases)
        EXPECT_EQ(APMScriptLogger::monitorLevel(c.level, c.silent, c.monitored), c.expected)
            << c.level << c.silent << c.monitored;
}

TEST_F(NativeFunctionsTest, KeyValueStoreVersionAndFallback) {
    const char* store = "(41 \"rc\") (3 \"rc\" (require \"internal.remoteConfig\")) ";
    // The default is required even when the key is known: one argument alone gives error 9.
    const Case cases[] = {
        {"(2 (15 \"rc\") \"getValue\" (46 \"known\" 5))", "s:yes"},
        {"(2 (15 \"rc\") \"getValue\" (46 \"unknown\" 5))", "n:5"},
        {"(2 (15 \"rc\") \"getValue\" (46 \"unknown\" (7 1)))", "[n:1]"},
        {"(2 (15 \"rc\") \"getValue\" (46 \"known\"))", "error 9"},
        {"(rc)", "undefined"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(runtime, std::string(store) + c.program), c.expected) << c.program;
    // Assigning to an undeclared name is an error by itself, so n:0 shows that the argument's
    // failure does not reach the result.
    EXPECT_EQ(
        run(runtime, "(2 (require \"internal.platform\") \"getVersion\" (46 (3 \"nope\" 1)))"),
        "n:0");
    EXPECT_EQ(run(runtime, "(41 \"n\") (3 \"n\" 5) (n 1 2)"), "undefined");
    EXPECT_EQ(run(runtime, "(require \"internal.platform\")"), "f:internal.platform");
}

TEST_F(NativeFunctionsTest, EventHandleReadsAndWritesTheOutputEvent) {
    // The order matters, since each program sees the event as the earlier ones left it. A rejected
    // name leaves "ev" in place, while 7 becomes the text "7". Setting `p` to null removes it, and
    // undefined is stored as an empty text. "007" comes back from the setter as text but is listed
    // by getParams as the number 7.
    const Case cases[] = {
        {"(2 (15 \"e\") \"getEventName\" (46))", "s:ev"},
        {"(2 (15 \"e\") \"getEventName\" (46 1))", "error 9"},
        {"(2 (15 \"e\") \"getTimestamp\" (46))", "n:12.5"},
        {"(2 (15 \"e\") \"getParamValue\" (46 \"p\"))", "n:3"},
        {"(2 (15 \"e\") \"getParamValue\" (46 \"zz\"))", "null"},
        {"(2 (15 \"e\") \"getParams\" (46))", "{p=n:3,q=s:x}"},
        {"(2 (15 \"e\") \"setEventName\" (46 (45)))", "error 10"},
        {"(2 (15 \"e\") \"setEventName\" (46 (44)))", "error 10"},
        {"(2 (15 \"e\") \"getEventName\" (46))", "s:ev"},
        {"(2 (15 \"e\") \"setEventName\" (46 7))", "s:7"},
        {"(2 (15 \"e\") \"getEventName\" (46))", "s:7"},
        {"(2 (15 \"e\") \"setParamValue\" (46 \"p\" (45)))", "null"},
        {"(2 (15 \"e\") \"getParamValue\" (46 \"p\"))", "null"},
        {"(2 (15 \"e\") \"setParamValue\" (46 \"u\" (44)))", "undefined"},
        {"(2 (15 \"e\") \"setParamValue\" (46 \"n\" \"007\"))", "s:007"},
        {"(2 (15 \"e\") \"getParams\" (46))", "{n=n:7,q=s:x,u=s:}"},
        {"(2 (15 \"e\") \"nope\" (46))", "error 17"},
        {"(2 (15 \"e\") \"hasOwnProperty\" (46 \"getEventName\"))", "b:false"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(runtime, c.program), c.expected) << c.program;
    // Renaming touches only the output event; the input keeps its name.
    EXPECT_EQ(context->inputEvent().name, "ev");
    EXPECT_EQ(context->outputEvent().name, "7");
}

}  // namespace
