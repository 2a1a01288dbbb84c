/*
 * Drives the simulated Mac through its text console and checks both what the console writes and
 * the state behind it: audio devices, menus, screens and the clock. That state is global to the
 * process, so the fixture installs default audio hardware, a virtual clock and a laptop model
 * before a test and resets them after it. Most tests go through run(), which hands back the output
 * of one command, while the script test reads the whole stream. Two tests add a local server to
 * see how `wait` deals with work that takes real time.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/console/Console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/appkit/AppKit.h"
#include "platform/appkit/NSMenu.h"
#include "platform/audio/AudioHardwareTesting.h"
#include "platform/bundle/Home.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/net/NSURLSession.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/TestServer.h"

namespace {

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::AudioHardware::reset();
        sim::AudioHardware::installDefaultMac();
        sim::useVirtualClock();
        sim::setHostModel("MacBookPro18,3");  // a laptop, with its lid
    }
    // Menus and screens are reset as well, though SetUp does not touch them: tests open menus and
    // close the lid, and that state outlives the fixture.
    void TearDown() override {
        sim::setHostModel("");
        sim::Menus::reset();
        sim::AudioHardware::reset();
        sim::Screens::reset();
        sim::useRealClock();
    }
    // The buffer is cleared first, so the result is the output of this line alone. State inside
    // the console, such as the failure count, still adds up over the calls of a test.
    std::string run(const std::string& line) {
        out_.str("");
        console_.execute(line);
        return out_.str();
    }
    std::ostringstream out_;
    // Declared after out_ because it is built on that stream: members are constructed in this
    // order and destroyed in reverse, so the stream outlives the console.
    sim::Console console_{out_};
};

}  // namespace

// Blanks separate words however many there are, so the two before `now` do not produce an empty
// word; inside quotes they belong to the word.
TEST(CommandLine, QuotesGroupWords) {
    EXPECT_EQ(sim::splitCommandLine(R"(choose "Mute microphone"  now)"),
              (std::vector<std::string>{"choose", "Mute microphone", "now"}));
    EXPECT_TRUE(sim::splitCommandLine("   ").empty());
    EXPECT_EQ(sim::splitCommandLine(R"(x "")"), (std::vector<std::string>{"x", ""}));
}

TEST_F(ConsoleTest, BadCommandsGetAMessageAndChangeNothing) {
    // Taken after SetUp, so it holds the default devices; comparing it at the end shows that the
    // refused `plug` and `unplug` left the list alone.
    auto devicesBefore = sim::AudioHardware::devices();
    struct Case {
        const char* line;
        const char* message;
    };
    // The rows fail for different reasons: an unknown word, a missing device, a number out of
    // range (300 is above 127, -1 is below 0), or state this fixture does not have, such as an
    // open menu.
    const Case cases[] = {
        {"frobnicate", "Unknown command \"frobnicate\"."},
        {"plug toaster", "Unknown device kind \"toaster\"."},
        {"unplug Nothing Here", "No device \"Nothing Here\"."},
        {"key press 300", "Key code must be 0 to 127."},
        {"wait -1", "Give 0 to 86400 seconds."},
        {"choose Quit", "No menu is open."},
        {"click", "There is no status item."},
        {"lid sideways", "Usage: lid close|open"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(run(c.line).find(c.message), std::string::npos) << c.line;
    }
    // One failure per row, so a row added to the table needs this number raised too.
    EXPECT_EQ(console_.failures(), 8);
    EXPECT_EQ(sim::AudioHardware::devices(), devicesBefore);
}

TEST_F(ConsoleTest, DevicesCanBePluggedSelectedMutedElsewhereAndUnplugged) {
    EXPECT_NE(run("devices").find("(default input)"), std::string::npos);
    run("plug usb-mic \"Studio Mic\"");
    EXPECT_NE(run("devices").find("Studio Mic"), std::string::npos);
    // Names match in any case and need no quotes, even with a blank in them.
    run("default-input studio mic");
    EXPECT_NE(run("state").find("Studio Mic: live (default input)"), std::string::npos);
    // The last word is the switch and the words before it are the name: `Studio Mic` and `on`.
    run("external-mute Studio Mic on");
    EXPECT_NE(run("state").find("Studio Mic: muted"), std::string::npos);
    run("unplug Studio Mic");
    EXPECT_EQ(run("devices").find("Studio Mic"), std::string::npos);
    EXPECT_EQ(console_.failures(), 0);
}

TEST_F(ConsoleTest, EveryChangeIsSaidInOneLine) {
    struct Case {
        const char* line;
        const char* said;
    };
    // The rows run in order on one console and build on each other: the microphone must be plugged
    // in before it can be selected, muted and unplugged.
    const Case cases[] = {
        {"plug usb-mic \"Studio Mic\"", "Connected \"Studio Mic\""},
        {"default-input studio mic", "\"Studio Mic\" is the default input."},
        {"external-mute Studio Mic on", "Another program muted \"Studio Mic\"."},
        {"unplug Studio Mic", "Disconnected \"Studio Mic\"."},
        {"key press 40 cmd shift", "Pressed key 40 with cmd shift."},
        {"key release 40", "Released key 40."},
        {"double-tap Option", "Tapped option twice."},
        {"lid close", "Closed the lid"},
        {"lid open", "Opened the lid."},
        {"wait 2", "2 seconds passed."},
        {"plug virtual-mixer", "Connected \"Virtual Mixer\""},
    };
    for (const auto& c : cases) {
        auto said = run(c.line);
        // Position 0 means the message opens the output. The newline count then allows more text
        // after it, but only on the same line.
        EXPECT_EQ(said.find(c.said), 0u) << c.line << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.line << ": " << said;
    }
    EXPECT_EQ(console_.failures(), 0);
}

TEST_F(ConsoleTest, MenuItemsAreChosenInAnyCaseWithThreeDotsForTheEllipsis) {
    for (const char* line : {"choose Preferences…", "choose preferences...",
                             "choose PREFERENCES ...", "choose prefs"}) {
        // Two spellings should match: the exact title and the lower-case one with three dots. A
        // blank before the dots makes a different title, and the abbreviation `prefs` is not
        // accepted.
        const bool matches = std::string(line).find("prefs") == std::string::npos &&
                             std::string(line).find(" ...") == std::string::npos;
        auto menu = std::make_shared<NSMenu>();
        // AppKit's automatic enabling would disable items whose action nobody answers, and these
        // items have no action.
        menu->setAutoenablesItems(false);
        menu->addItemWithTitle("Preferences…", "", "");
        menu->addItemWithTitle("Quit Lumbrel", "", "");
        ASSERT_TRUE(menu->popUpMenuPositioningItem(nullptr, {0, 0}, nullptr));
        auto said = run(line);
        if (matches) {
            EXPECT_EQ(said, "Chose \"Preferences…\".\n") << line;
            EXPECT_EQ(sim::Menus::openMenu(), nullptr) << line;
        } else {
            EXPECT_NE(said.find("No enabled item"), std::string::npos) << line << ": " << said;
            EXPECT_EQ(sim::Menus::openMenu(), menu) << line;
            // A refused choice leaves the menu open, so it is closed here before the next round
            // pops up its own.
            sim::Menus::close();
        }
    }
}

TEST_F(ConsoleTest, LidAndTime) {
    run("lid close");
    // Asserted, not just expected, because the next line indexes the list. With the lid closed the
    // external display alone remains.
    ASSERT_EQ(NSScreen::screens().size(), 1u);
    EXPECT_EQ(NSScreen::screens()[0]->localizedName(), "DELL U2720Q");
    run("lid open");
    EXPECT_EQ(NSScreen::screens().size(), 2u);
    auto before = sim::Clock::now();
    run("wait 2.5");
    // Exact equality holds because the virtual clock moves by what `wait` asks for: 2.5 seconds
    // are neither rounded nor stretched by real time.
    EXPECT_EQ(sim::Clock::now() - before, sim::seconds(2.5));
}

TEST_F(ConsoleTest, ScriptsRunLineByLineAndStopAtQuit) {
    sim::TemporaryFolder folder("console");
    const auto path = folder / "script.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before runScript opens it.
    std::ofstream(path) << "# a comment\nplug bluetooth Headset\n\nquit\nplug usb-mic Never\n";
    EXPECT_TRUE(console_.runScript(path.string()));
    EXPECT_TRUE(console_.quitRequested());
    EXPECT_NE(out_.str().find("> plug bluetooth Headset"), std::string::npos);
    // Commands are echoed as they run, so the missing name shows that the line after `quit` was
    // not reached.
    EXPECT_EQ(out_.str().find("Never"), std::string::npos);
    EXPECT_FALSE(console_.runScript("/nonexistent/script"));
}

TEST_F(ConsoleTest, HelpListsEveryCommandAndProgramsCanAddTheirOwn) {
    console_.addCommand("open", "open preferences|about", "open a window",
                        [](const sim::Console::Arguments& args) -> std::string {
                            return args.empty() ? "Usage: open preferences|about" : "";
                        });
    console_.addStateSection([](std::ostream& s) { s << "Windows: none\n"; });
    auto help = run("help");
    for (const char* name : {"key", "click", "choose", "plug", "unplug", "default-input",
                             "lid", "state", "log", "quit", "open"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // Without arguments the added handler returns its usage text, and the console prints what it
    // returns.
    EXPECT_NE(run("open").find("Usage: open"), std::string::npos);
    EXPECT_NE(run("state").find("Windows: none"), std::string::npos);
}

// Work that a timer starts elsewhere (another queue, the network) finishes
// before `wait` moves the clock on, and before the console answers.
TEST_F(ConsoleTest, WaitLetsRealWorkKeepPaceWithTheClock) {
    sim::TestServer server;
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = std::chrono::milliseconds(100);
    server.setResponse("/slow", slow);
    auto session = NSURLSession::sharedSession();
    std::optional<double> answeredAt;
    const auto start = sim::Clock::now();
    DispatchQueue::create("console.test")->asyncAfter(sim::seconds(5), [&] {
        session
            ->dataTaskWithRequest(NSURLRequest(*NSURL::URLWithString(server.url("/slow"))),
                                  [&](auto, auto, auto) {
                                      // Posted to the main queue, so `wait` has to follow three
                                      // steps in turn: the timer's queue, the request and this
                                      // block.
                                      DispatchQueue::main()->async([&] {
                                          answeredAt = sim::toSeconds(sim::Clock::now() - start);
                                      });
                                  })
            ->resume();
    });
    EXPECT_EQ(run("wait 10"), "10 seconds passed.\n");
    ASSERT_TRUE(answeredAt.has_value());
    // The timer fires at virtual second 5 and the answer takes 100 ms of real time, yet the clock
    // still reads 5 here. Had `wait` gone straight on, this would be 10 or not set at all.
    EXPECT_EQ(*answeredAt, 5.0);
}

TEST_F(ConsoleTest, WorkThatDoesNotFinishIsSaidInOneLine) {
    const auto patience = sim::Console::patience();
    // The setting is static, shared by all consoles, so the old value is kept and put back below.
    // 200 ms is far less than the server's 10 s delay, so `wait` gives up first.
    sim::Console::setPatience(std::chrono::milliseconds(200));
    sim::TestServer server;
    auto slow = sim::ScriptedResponse::text(200, "late");
    slow.delay = std::chrono::seconds(10);
    server.setResponse("/slow", slow);
    auto task = NSURLSession::sharedSession()->dataTaskWithRequest(
        NSURLRequest(*NSURL::URLWithString(server.url("/slow"))), [](auto, auto, auto) {});
    task->resume();
    EXPECT_NE(run("wait 1").find("The program was still busy after 0.2 s of real time (0 block(s) "
                                 "at work, 1 request(s) in flight)"),
              std::string::npos);
    sim::Console::setPatience(patience);
    // The session is shared by the process, so the request is cancelled rather than left in flight
    // for later tests.
    task->cancel();
    server.stop();
}
