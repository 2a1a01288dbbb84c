// What the program shows is what it does: the mute state is the hardware's,
// numbers a setting cannot hold are refused, a shortcut that is not there
// is not pressed, what could not be saved is told by every command, and a
// long session keeps its memory, descriptors and processor time flat.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/tests/ProgramTestSupport.h"
#include "platform/backend/MeasurementBackend.h"

namespace {

class ProgramTruthTest : public programtest::ProgramTest {
  protected:
    bool says(const std::string& text) const { return text_.find(text) != std::string::npos; }
    int run(const std::string& commands) {
        const int status = ProgramTest::run(commands);
        text_ = output();
        return status;
    }
    // A script's exit status (each failed command counts).
    int runScript(const std::string& commands) {
        const auto script = writeFile("commands.lumbrel", commands);
        auto program = start({"--script", script.string()});
        const int status = program->finish();
        text_ = program->output();
        return status;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

int exitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgramTruthTest, TheMuteSettingGoesThroughTheEngine) {
    ASSERT_EQ(run("set devicesMuted true\nstate\nexpect device \"Built-in Microphone\" muted\n"
                  "expect device \"USB Microphone\" muted\nset originalMuteValue true\n"
                  "set devicesMuted false\nexpect all-live\nstate\n"),
              0)
        << text();
    EXPECT_TRUE(says("Set devicesMuted to true.")) << text();
    EXPECT_TRUE(says("Lumbrel: muted")) << text();
    EXPECT_TRUE(says("  Built-in Microphone: muted")) << text();
    EXPECT_FALSE(says("Expected")) << text();
    EXPECT_TRUE(says("originalMuteValue is kept by the mute engine")) << text();
    EXPECT_TRUE(says("Set devicesMuted to false.")) << text();
    EXPECT_TRUE(says("Lumbrel: live")) << text();
}

TEST_F(ProgramTruthTest, NumbersASettingCannotHoldAreRefused) {
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"set keyCode 99999999999999999999",
         "keyCode takes the code of a key the shortcut can use: 99999999999999999999 is not."},
        {"set keyCode 65582",
         "keyCode takes the code of a key the shortcut can use: 65582 is not."},
        {"set keyCode 300", "keyCode takes the code of a key the shortcut can use: 300 is not."},
        {"set keyCode -1", "keyCode takes the code of a key the shortcut can use: -1 is not."},
        {"set keyModifiers 65536", "keyModifiers takes modifier flags from 0 to 65535"},
        {"set keyModifiers -1", "keyModifiers takes modifier flags from 0 to 65535"},
        {"set pushToTalk 3", "pushToTalk takes 0 (toggle), 1 (hold to talk) or 2"},
        {"set menubarIcon 2", "menubarIcon takes 0 (monochrome) or 1 (colour): 2 is not."},
        {"set leftClickAction -1", "leftClickAction takes 0 (show the menu)"},
        {"crash error dom 99999999999999999999",
         "An error code is a number from -9223372036854775808 to 9223372036854775807: "
         "99999999999999999999 is not."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exitStatus(runScript(std::string(c.command) + "\n")), 1) << c.command;
        EXPECT_TRUE(says(c.answer)) << c.command << "\n" << text();
        EXPECT_FALSE(says("Set ")) << c.command << "\n" << text();
        EXPECT_FALSE(says("Recorded")) << c.command << "\n" << text();
    }
    // Nothing was kept: the shortcut is the one it was, and it still works.
    ASSERT_EQ(exitStatus(runScript("expect setting keyCode 46\nexpect shortcut registered\n"
                                   "shortcut tap\nexpect setting devicesMuted true\n")),
              0)
        << text();
    // A value it can hold is taken.
    ASSERT_EQ(exitStatus(runScript("set keyCode 0\nexpect shortcut registered\n")), 0) << text();
}

TEST_F(ProgramTruthTest, NoShortcutIsPressedWhenNoneIsThere) {
    EXPECT_EQ(exitStatus(runScript("set keyEnabled false\nshortcut tap\n")), 1) << text();
    EXPECT_TRUE(says("No shortcut is set: there is nothing to press.")) << text();
    EXPECT_FALSE(says("Pressed and released")) << text();
}

TEST_F(ProgramTruthTest, EveryCommandWhoseStateIsNotSavedSaysSoAndFails) {
    // A home whose Library cannot hold folders: nothing there can be saved
    // (a read-only home fails the same way, except for the root user).
    writeFile("Library", "not a folder");
    for (const char* command :
         {"shortcut tap", "window open status", "pushtotalk 1", "set muteNotifications true"}) {
        EXPECT_EQ(exitStatus(runScript(std::string(command) + "\n")), 1) << command << text();
        EXPECT_TRUE(says("Could not write preferences file")) << command << "\n" << text();
        EXPECT_TRUE(says("for this run only")) << command << "\n" << text();
    }
}

TEST_F(ProgramTruthTest, ARefusedLoginItemSaysWhyAndFails) {
    // The autostart folder is a link: the login item is refused.
    std::filesystem::create_directories(home_ / "elsewhere");
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directory_symlink(home_ / "elsewhere", home_ / ".config" / "autostart");
    EXPECT_EQ(exitStatus(runScript("set startOnLogin false\nset startOnLogin true\n")), 1)
        << text();
    EXPECT_TRUE(says("startOnLogin stays false: Refused to write")) << text();
    EXPECT_FALSE(says("Set startOnLogin to true.")) << text();
}

// With the lid closed the built-in microphone does not count as one the
// shortcut can mute: alone, a press mutes nothing, says so and stays live.
// With another microphone a press mutes every one, the built-in one too, so
// that none is left live behind a "muted".
TEST_F(ProgramTruthTest, WithTheLidClosedTheBuiltInMicrophoneIsNotCountedYetIsMuted) {
    struct Case {
        const char* unplugged;
        const char* expectations;
    };
    const Case cases[] = {
        {"unplug USB Microphone\nunplug Bluetooth Headset\n",
         "expect setting devicesMuted false\nexpect all-live\nexpect bezel Mute error\n"},
        {"unplug Bluetooth Headset\n",
         "expect setting devicesMuted true\nexpect device \"Built-in Microphone\" muted\n"
         "expect device \"USB Microphone\" muted\n"},
    };
    for (const auto& c : cases) {
        const auto commands = std::string("lid close\n") + c.unplugged + "shortcut tap\n" +
                              c.expectations + "shortcut tap\nexpect all-live\n";
        EXPECT_EQ(exitStatus(runScript(commands)), 0) << commands << "\n" << text();
        EXPECT_FALSE(says("Expected")) << commands << "\n" << text();
    }
}

// The processor time a process has used so far, user and system, in clock
// ticks; -1 when it cannot be read.
long long processorTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name may hold spaces and parentheses: the fields start after the
    // last ')'; the state is the third, the user and system times the 14th
    // and 15th.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long user = -1, system = -1;
    fields >> user >> system;
    return fields ? user + system : -1;
}

// Hours of use with a toggle every few seconds, without consent and with it
// (then measurement records every toggle and uploads to the test's backend
// each hour): once the stand-ins' records are full, the heap in use, the
// descriptors open and the processor time an hour takes stay where they
// were. The processor time is the program's own, read from the kernel, and
// only compared with itself in the same run, so the machine's speed and
// load cancel out; the bound is generous for what load still changes.
class ALongSession : public programtest::ProgramTest,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(ALongSession, KeepsMemoryDescriptorsAndProcessorTimeFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory aside";
#endif
    const bool consent = GetParam();
    auto program = start();
    if (consent) {
        program->send("set collectData true\n");
        ASSERT_TRUE(program->readUntil("Set collectData to true.")) << program->output();
    }
    constexpr int kHours = 16;
    // With consent every toggle is an event written to the database: fewer
    // of them keep the test within its time on a slow machine.
    const int togglesPerHour = consent ? 150 : 500;
    std::string hour;
    for (int i = 0; i < togglesPerHour; ++i) hour += "shortcut tap\n";
    hour += "wait 3600\nmemory\n";
    struct Reading {
        long long heap;
        long long descriptors;
        long long ticks;  // processor time used so far
    };
    std::vector<Reading> readings;
    for (int h = 0; h < kHours; ++h) {
        program->send(hour);
        ASSERT_TRUE(program->readUntil("descriptors open.")) << program->output().substr(0, 4000);
        const auto at = program->output().rfind("Memory: ");
        ASSERT_NE(at, std::string::npos);
        const char* text = program->output().c_str() + at + 8;
        char* end = nullptr;
        const long long heap = std::strtoll(text, &end, 10);
        const auto comma = std::string(end).find(", ");
        const long long descriptors = std::strtoll(end + comma + 2, nullptr, 10);
        // The program waits for its next command: its processor time is
        // that of the hours so far.
        const long long ticks = processorTicks(program->pid());
        ASSERT_GE(ticks, 0);
        readings.push_back({heap, descriptors, ticks});
    }
    program->send("quit\n");
    ASSERT_EQ(program->finish(), 0);
    EXPECT_EQ(program->output().find("still busy"), std::string::npos);
    if (consent) {
        auto* measurement = dynamic_cast<sim::MeasurementBackend*>(
            backend_.service(sim::MeasurementBackend::kName));
        ASSERT_NE(measurement, nullptr);
        EXPECT_GE(measurement->acceptedBundles().size(), std::size_t{kHours / 2});
    }
    // The records are full after the first hours; the last eight add
    // nothing that lasts (a list of every write would add about 1 MB).
    const auto& settled = readings[7];
    const auto& last = readings.back();
    EXPECT_LT(last.heap - settled.heap, 256 * 1024)
        << "heap " << settled.heap << " -> " << last.heap;
    EXPECT_LE(last.descriptors, settled.descriptors);
    // Each hour's processor time: the cheapest of the last four hours takes
    // at most half as much again as the dearest of four settled early ones
    // (a passing load inflates one hour, never lowers one; work that grows
    // with the toggles so far raises every late hour).
    std::vector<long long> perHour;
    for (int h = 1; h < kHours; ++h) perHour.push_back(readings[h].ticks - readings[h - 1].ticks);
    const auto early = *std::max_element(perHour.begin() + 2, perHour.begin() + 6);
    const auto late = *std::min_element(perHour.end() - 4, perHour.end());
    std::string hours;
    for (auto ticks : perHour) hours += " " + std::to_string(ticks);
    EXPECT_GT(early, 0) << "ticks per hour:" << hours;
    EXPECT_LE(2 * late, 3 * early) << "ticks per hour:" << hours;
    RecordProperty("TicksPerHour", hours);
    std::string heaps;
    for (const auto& reading : readings) heaps += " " + std::to_string(reading.heap);
    RecordProperty("Heap", heaps);
}

INSTANTIATE_TEST_SUITE_P(Consent, ALongSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithConsent" : "WithoutConsent";
                         });

}  // namespace
