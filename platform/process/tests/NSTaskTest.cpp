/*
 * Checks launching and exiting both intercepted, where the calls are only recorded, and for real,
 * where a child's exit status is collected.
 */
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

TEST(NSTask, InterceptedLaunchAndExitAreRecorded) {
    sim::Process::intercept(true);
    NSTask task;
    task.setLaunchPath("/usr/bin/open");
    task.setArguments({"file:///Applications/Lumbrel.app/"});
    EXPECT_TRUE(task.launch());
    // Returns only because of the interception; otherwise the test process would end here.
    ProcessExit(0);
    auto tasks = sim::Process::launchedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].launchPath, "/usr/bin/open");
    EXPECT_EQ(sim::Process::exitStatuses(), std::vector<int>{0});
    // The records and the flag belong to the whole process, and later tests launch for real.
    sim::Process::clear();
    sim::Process::intercept(false);
}

TEST(NSTask, RealLaunchStartsTheProgram) {
    NSTask task;
    task.setLaunchPath("/bin/true");
    ASSERT_TRUE(task.launch());
    int status = 0;
    ASSERT_EQ(::waitpid(task.processIdentifier(), &status, 0), task.processIdentifier());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    NSTask missing;
    missing.setLaunchPath("/nonexistent/program");
    EXPECT_FALSE(missing.launch());
}

TEST(NSTask, AProgramStartedWithoutInputReadsTheNullDevice) {
    NSTask task;
    task.setLaunchPath("/bin/sh");
    // readlink inherits the shell's standard input, so the shell exits with 0 only if that is the
    // null device.
    task.setArguments({"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"});
    task.setStandardInputNullDevice();
    ASSERT_TRUE(task.launch());
    int status = 0;
    ASSERT_EQ(::waitpid(task.processIdentifier(), &status, 0), task.processIdentifier());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessExitDeathTest, EndsTheProcessWhenNotIntercepted) {
    // The exit happens in a child process, so the test runner survives it.
    EXPECT_EXIT(ProcessExit(3), ::testing::ExitedWithCode(3), "");
}
