// What the program tells is so: a setting that could not be saved is told
// where the user set it, the backend's commands refuse numbers out of range
// and show what each fetch was served, the engine's debug lines name the
// parameters, and the simulated Mac has the lid the console closes.

#include <sys/wait.h>

#include <string>

#include "app/ui/tests/ProgramTestSupport.h"

namespace {

class ProgramAnswersTest : public programtest::ProgramTest {
  protected:
    // The program with a simulated backend of its own (the console's
    // backend commands work on it).
    int runWithOwnBackend(const std::string& commands, const std::string& environment = "") {
        return run(commands, "LUMBREL_SERVICE_BASE_URL= " + environment);
    }
    bool says(const std::string& text) const { return output().find(text) != std::string::npos; }
};

TEST_F(ProgramAnswersTest, WhatCouldNotBeSavedIsToldWhereTheUserActed) {
    // A home whose Library cannot hold folders: nothing there can be saved
    // (a read-only home fails the same way, except for the root user).
    writeFile("Library", "not a folder");
    const int status = run("set collectData true\nservices\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    EXPECT_TRUE(
        says("Set collectData to true for this run only: Could not write preferences file " +
             (home_ / "Library/Preferences/com.vantorel.Lumbrel.plist").string()))
        << output();
    EXPECT_FALSE(says("Set collectData to true.")) << output();
    EXPECT_TRUE(says("Measurement: not started: it could not open its database")) << output();
    EXPECT_FALSE(says("collection off")) << output();
}

TEST_F(ProgramAnswersTest, TheBackendCommandsRefuseNumbersOutOfRange) {
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"backend script remoteconfig fetch 500 2000000000",
         "Times is a number from 1 to 1000, or always: 2000000000 is not."},
        {"backend script remoteconfig fetch 500 0",
         "Times is a number from 1 to 1000, or always: 0 is not."},
        {"backend script remoteconfig fetch 99999999999999999999 1",
         "The status is a number from 100 to 599: 99999999999999999999 is not."},
        {"backend delay remoteconfig fetch 99999999999999999999999",
         "The delay is a number of milliseconds from 0 to 600000: 99999999999999999999999 is "
         "not."},
        {"backend delay remoteconfig fetch 600001", "from 0 to 600000: 600001 is not."},
        {"backend delay remoteconfig fetch -1", "from 0 to 600000: -1 is not."},
    };
    for (const auto& c : cases) {
        runWithOwnBackend(std::string(c.command) + "\nbackend state\n");
        EXPECT_TRUE(says(c.answer)) << c.command << "\n" << output();
        EXPECT_FALSE(says("remoteconfig fetch answers")) << c.command << "\n" << output();
    }
    // In range, acknowledged.
    runWithOwnBackend(
        "backend delay remoteconfig fetch 600000\nbackend script remoteconfig fetch "
        "500 1000\n");
    EXPECT_TRUE(says("remoteconfig fetch answers after 600000 ms (1 time(s)).")) << output();
    EXPECT_TRUE(says("remoteconfig fetch answers 500 (1000 time(s)).")) << output();
}

TEST_F(ProgramAnswersTest, TheExperimentsListShowsWhatEachFetchWasServed) {
    ASSERT_EQ(
        runWithOwnBackend("set collectData true\nbackend experiment 21 flag_a 1\nwait 3600\n"
                          "backend experiment 22 flag_b 2\nwait 86400\nbackend experiments\n"),
        0)
        << output();
    EXPECT_TRUE(
        says("  fetch 1:\n    app_measurement: 1 experiment(s)\n      experiment 21, flag_a = 1\n"
             "  fetch 2:\n    app_measurement: 1 experiment(s)\n      experiment 22, flag_b = 2\n"))
        << output();
}

TEST_F(ProgramAnswersTest, TheEngineDebugLinesNameEventsAndParameters) {
    writeFile("Library/Preferences/com.vantorel.Lumbrel.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
              "<key>/zevera/measurement/debug_mode</key><true/>"
              "<key>collectData</key><true/></dict></plist>");
    ASSERT_EQ(run("wait 3600\nlog 3000\n"), 0) << output();
    for (const char* line : {"Logging event: origin, name, params: auto, user_engagement (_e), {\n"
                             "    engagement_time_msec (_et) = 3600000;\n",
                             "Event logged. Event name, event params: user_engagement (_e), {\n"
                             "    engagement_time_msec (_et) = 3600000;\n",
                             // The laptop's built-in display is met at start.
                             "Logging event: origin, name, params: app, display_encountered, {\n",
                             // The engine's own lines use the same renderer.
                             "Debug mode is enabled. Marking event as debug and real-time. Event "
                             "name, parameters: user_engagement (_e), {\n",
                             "Marking an event as real-time. Event name, parameters: "
                             "user_engagement (_e), {\n"})
        EXPECT_TRUE(says(line)) << line << "\n" << output();
    EXPECT_FALSE(says("_e, {")) << output();
    EXPECT_FALSE(says(" _et = ")) << output();
    EXPECT_FALSE(says(" _o = ")) << output();
}

TEST_F(ProgramAnswersTest, TheLidIsThereOnlyOnALaptop) {
    struct Case {
        const char* environment;
        const char* answer;
    };
    const Case cases[] = {
        {"", "Closed the lid: only the external display is left."},
        {"LUMBREL_HOST_MODEL=MacBookAir10,1", "Closed the lid: only the external display is left."},
        {"LUMBREL_HOST_MODEL=Macmini9,1", "This Mac (Macmini9,1) has no lid."},
    };
    for (const auto& c : cases) {
        run("lid close\n", c.environment);
        EXPECT_TRUE(says(c.answer)) << c.environment << "\n" << output();
    }
}

}  // namespace
