// What the program shows is what it does: the mute state is the hardware's,
// numbers a setting cannot hold are refused, a shortcut that is not there
// is not pressed, what could not be saved is told by every command, and a
// long session keeps its memory and descriptors flat.

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/ui/tests/ProgramTestSupport.h"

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

// Hours of use with a toggle every few seconds: once the stand-ins' records
// are full, the heap in use and the descriptors open stay where they were.
TEST_F(ProgramTruthTest, ALongSessionKeepsMemoryAndDescriptorsFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory aside";
#endif
    auto program = start();
    constexpr int kTogglesPerHour = 500;
    std::string hour;
    for (int i = 0; i < kTogglesPerHour; ++i) hour += "shortcut tap\n";
    hour += "wait 3600\nmemory\n";
    struct Reading {
        long long heap;
        long long descriptors;
    };
    std::vector<Reading> readings;
    for (int h = 0; h < 16; ++h) {
        program->send(hour);
        ASSERT_TRUE(program->readUntil("descriptors open.")) << program->output().substr(0, 4000);
        const auto at = program->output().rfind("Memory: ");
        ASSERT_NE(at, std::string::npos);
        const char* text = program->output().c_str() + at + 8;
        char* end = nullptr;
        const long long heap = std::strtoll(text, &end, 10);
        const auto comma = std::string(end).find(", ");
        const long long descriptors = std::strtoll(end + comma + 2, nullptr, 10);
        readings.push_back({heap, descriptors});
    }
    program->send("quit\n");
    ASSERT_EQ(program->finish(), 0);
    // The records are full after the first hours; the last eight add
    // nothing that lasts (a list of every write would add about 1 MB).
    const auto& settled = readings[7];
    const auto& last = readings.back();
    EXPECT_LT(last.heap - settled.heap, 256 * 1024)
        << "heap " << settled.heap << " -> " << last.heap;
    EXPECT_LE(last.descriptors, settled.descriptors);
}

}  // namespace
