/*
 * Checks how the log shows measurement names: a short internal name appears behind its public one,
 * as in "screen_view (_vs)", and a name without a public form appears unchanged. The first two
 * tests call the render functions directly, and the last one checks that the monitor contexts give
 * the same text and searches the engine's sources for calls that bypass them. Public names appear
 * only while the monitor's debug mode is on, so the fixture turns it on for each test and off
 * again afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/runtime/Runtime.h"
#include "services/measurement/APMEngineUtil.h"
#include "services/measurement/APMLogNames.h"
#include "services/measurement/APMMeasurement.h"

namespace {

class LogNamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A registered class stays for the rest of the process, so a later test finds it here and
        // does not allocate the same name twice.
        if (!NSClassFromString("ZAROduzozova")) {
            Class cls = objc_allocateClassPair(RuntimeObject::rootClass(), "ZAROduzozova", 0);
            if (cls) objc_registerClassPair(cls);
        }
        APMMeasurement::monitor().setDebugModeEnabled(true);
    }
    void TearDown() override { APMMeasurement::monitor().setDebugModeEnabled(false); }
};

TEST_F(LogNamesTest, ShortNamesShowTheirPublicNames) {
    struct Case {
        std::string name, rendered;
    } cases[] = {{"_vs", "screen_view (_vs)"},
                 {"_cmp", "za_campaign (_cmp)"},  // the prefixed key only when alone
                 {"level_up", "level_up"},
                 {"_unknown", "_unknown"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(APMRenderEventName(Value(c.name)), c.rendered);
    EXPECT_EQ(APMRenderName(Value("_x"), {{"reruzera_x", "_x"}}), "reruzera_x (_x)");
    EXPECT_EQ(APMRenderUserPropertyName(Value("_fot")), "first_open_time (_fot)");
    EXPECT_EQ(APMRenderParameterName(Value("_sid")), "session_id (_sid)");
    // "reruzera_error" and "za_error" both map to it: the unprefixed one wins.
    EXPECT_EQ(APMRenderParameterName(Value("_err")), "za_error (_err)");
    // The name in brackets keeps its full form, number included, although the public name has no
    // number. Below, a value that is not text falls back to its own description.
    EXPECT_EQ(APMRenderUserPropertyName(Value("_exp_1")), "experiment_id (_exp_1)");
    EXPECT_EQ(APMRenderEventName(Value(3)), Value(3).description());

    // With debug mode off, the same calls return the short name alone.
    APMMeasurement::monitor().setDebugModeEnabled(false);
    EXPECT_EQ(APMRenderEventName(Value("_vs")), "_vs");
    EXPECT_EQ(APMRenderParameterName(Value("_sid")), "_sid");
}

// Entries are sorted by the name as shown, not by the key: "_err" would sort before "b", but as
// "za_error (_err)" it comes last. Its value 2 is also shown with a name.
TEST_F(LogNamesTest, ParametersOneLinePerEntrySorted) {
    APMEventParameters parameters{{"b", APMValue::initWithInt64(1)},
                                  {"A", APMValue(APMValueTypeString, Value("x"))},
                                  {"_err", APMValue::initWithInt64(2)}};
    EXPECT_EQ(APMRenderParameters(&parameters),
              "{\n    A = x;\n    b = 1;\n    za_error (_err) = InvalidEventName (2);\n}");
}

// Every monitor line shows names and parameter dictionaries through the one
// renderer: the contexts made for them, never the raw text.
TEST_F(LogNamesTest, MonitorContextsOfNamesAndParametersAreRendered) {
    const APMEventParameters parameters{{"_et", APMValue(APMValueTypeInt64, Value(5LL))}};
    EXPECT_EQ(APMContext(parameters).value()->description(),
              Value(APMRenderParameters(&parameters)).description());
    EXPECT_EQ(APMEventNameContext("_e").value()->description(),
              Value("user_engagement (_e)").description());
    EXPECT_EQ(APMParameterNameContext("_et").value()->description(),
              Value("engagement_time_msec (_et)").description());

    // No line of the engine goes around them with a name's raw text.
    const std::regex raw(
        R"(APMContext\((\w+\.)?(name|name\(\)|eventName)\)|APMMonitorContext\(Value\((\w+\.)?name(\(\))?\)\)|APMContext\(APMRender)");
    // Reads the .cpp files directly in the folder, without entering subfolders. The pattern
    // catches calls such as APMContext(event.name), and also text that was rendered first and then
    // wrapped in a plain APMContext.
    for (const auto& entry : std::filesystem::directory_iterator(MEASUREMENT_SOURCE_DIR)) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::smatch found;
        // The match refers to characters inside this string, so the string needs a name and must
        // live until found.str() is read.
        const std::string source = text.str();
        EXPECT_FALSE(std::regex_search(source, found, raw))
            << entry.path().filename() << ": " << found.str();
    }
}

}  // namespace
