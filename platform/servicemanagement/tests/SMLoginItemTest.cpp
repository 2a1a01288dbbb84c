/*
 * Drives the login-item calls against a temporary home folder and checks three views of each
 * outcome: the return value, the autostart entry on disk and the request log. The fixture points
 * the home at that folder and clears the injected failures before and after a test, as they are
 * shared by the whole process. Each refusal is checked to leave the disk as it was.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/servicemanagement/SMLoginItem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/foundation/FileSystem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// The capitals in the last part let the expected "Exec=lumbrel-helper" prove the lower-casing.
constexpr const char* kHelper = "com.vantorel.Lumbrel-Helper";

class SMLoginItemTest : public ::testing::Test {
  protected:
    // Requests and failures are static state, so a test starts from a reset even if something
    // earlier in the process used them.
    void SetUp() override { sim::LoginItems::reset(); }
    void TearDown() override {
        sim::LoginItems::reset();
        sim::FileSystem::clearFailures();
    }

    // An entry that does not exist reads as an empty string, so comparisons need no separate
    // existence check.
    std::string entry() const {
        std::ifstream in(sim::LoginItems::autostartEntryPath(kHelper));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declaration order matters: the folder must exist before its path is read, and the home
    // override ends before the folder goes away.
    sim::TemporaryFolder folder{"login-items"};
    fs::path root = folder.path();
    sim::ScopedHomeOverride home{root.string()};
};

}  // namespace

TEST_F(SMLoginItemTest, EnablingWritesAnAutostartEntryAndDisablingRemovesIt) {
    EXPECT_EQ(sim::LoginItems::autostartEntryPath(kHelper),
              (root / ".config/autostart/com.vantorel.Lumbrel-Helper.desktop").string());
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, false));  // nothing to remove
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, true));
    EXPECT_TRUE(sim::LoginItems::isEnabled(kHelper));
    EXPECT_EQ(entry(),
              "[Desktop Entry]\nType=Application\nName=Lumbrel Helper\nExec=lumbrel-helper\n"
              "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n"
              "X-Lumbrel-BundleIdentifier=com.vantorel.Lumbrel-Helper\n");
    // Enabling twice succeeds, so callers need not ask for the present state first.
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, true));  // again: still one entry
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, false));
    EXPECT_FALSE(sim::LoginItems::isEnabled(kHelper));
    EXPECT_FALSE(fs::exists(sim::LoginItems::autostartEntryPath(kHelper)));

    // The log holds disable, enable, enable, disable; index 1 is the first enable.
    auto requests = sim::LoginItems::requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].bundleIdentifier, kHelper);
    EXPECT_TRUE(requests[1].enabled);
    EXPECT_TRUE(requests[1].succeeded);
}

TEST_F(SMLoginItemTest, ALinkInPlaceOfTheAutostartFolderIsNotWrittenThrough) {
    sim::TemporaryFolder outsideFolder("login-items-outside");
    const fs::path outside = outsideFolder.path();
    fs::create_directories(root / ".config");
    fs::create_directory_symlink(outside, root / ".config/autostart");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // calls below.
    std::ofstream(outside / "com.vantorel.Lumbrel-Helper.desktop") << "theirs";

    EXPECT_FALSE(SMLoginItemSetEnabled(kHelper, true));
    // Disabling must fail as well, or it would delete the file behind the link.
    EXPECT_FALSE(SMLoginItemSetEnabled(kHelper, false));
    // The count also catches a stray temporary file left beside the kept one.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    std::ifstream in(outside / "com.vantorel.Lumbrel-Helper.desktop");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "theirs");
}

TEST_F(SMLoginItemTest, TheEntryRunsTheKnownHelperProgramQuoted) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // A space calls for quotes. A dollar sign ends up behind two backslashes in the entry: one for
    // the Exec quoting, doubled by the escaping of string values.
    const std::vector<Case> cases = {
        {"/opt/lumbrel/lumbrel-helper", "Exec=/opt/lumbrel/lumbrel-helper\n"},
        {"/opt/Lumbrel Helper.app/lumbrel-helper",
         "Exec=\"/opt/Lumbrel Helper.app/lumbrel-helper\"\n"},
        {"/opt/a$b/lumbrel-helper", "Exec=\"/opt/a\\\\$b/lumbrel-helper\"\n"},
    };
    for (const auto& c : cases) {
        sim::LoginItems::setHelperProgram(c.program);
        ASSERT_TRUE(SMLoginItemSetEnabled(kHelper, true));
        EXPECT_NE(entry().find(c.exec), std::string::npos) << entry();
    }
}

TEST_F(SMLoginItemTest, ARefusedChangeLeavesTheRegistrationAsItWas) {
    // An existing entry is the starting point, so both a failed removal and a failed rewrite have
    // something to damage.
    ASSERT_TRUE(SMLoginItemSetEnabled(kHelper, true));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool enable;
    };
    const std::vector<Case> cases = {
        {"next refused, disable", [] { sim::LoginItems::failNext(kHelper); }, false},
        {"all refused, disable", [] { sim::LoginItems::refuseAll(true); }, false},
        {"disk full, enable",
         [] {
             // The write failure is aimed at the autostart folder, not at the entry's own path.
             sim::FileSystem::failNextWrite(
                 ENOSPC, fs::path(sim::LoginItems::autostartEntryPath(kHelper)).parent_path());
         },
         true},
    };
    for (const auto& c : cases) {
        auto before = entry();
        c.arrange();
        EXPECT_FALSE(SMLoginItemSetEnabled(kHelper, c.enable)) << c.name;
        EXPECT_EQ(entry(), before) << c.name;
        EXPECT_TRUE(sim::LoginItems::isEnabled(kHelper)) << c.name;
        EXPECT_FALSE(sim::LoginItems::requests().back().succeeded) << c.name;
        // A refusal of all requests stays on until lifted and would leak into the next case.
        sim::LoginItems::refuseAll(false);
    }

    for (const char* identifier : {"", "..", "../escape", "a/b"})
        EXPECT_FALSE(SMLoginItemSetEnabled(identifier, true)) << identifier;
    // "../escape" would land here if it were joined to the autostart folder unchecked.
    EXPECT_FALSE(fs::exists(root / ".config/escape.desktop"));
}

// The other identifiers differ by a middle part, a suffix, a missing end or only letter case, so
// the match has to be exact.
TEST_F(SMLoginItemTest, AnInjectedFailureIsLeftForARequestForItsItem) {
    sim::LoginItems::failNext(kHelper);
    // Another item's requests go on, whatever they share with the aimed one.
    for (const char* other : {"com.vantorel.Other-Helper", "com.vantorel.Lumbrel-Helper2",
                              "com.vantorel.Lumbrel", "com.vantorel.lumbrel-helper"}) {
        EXPECT_TRUE(SMLoginItemSetEnabled(other, true)) << other;
        EXPECT_TRUE(sim::LoginItems::isEnabled(other)) << other;
    }
    EXPECT_FALSE(SMLoginItemSetEnabled(kHelper, true));
    EXPECT_FALSE(sim::LoginItems::isEnabled(kHelper));
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, true)) << "one failure, taken once";

    EXPECT_THROW(sim::LoginItems::failNext(""), std::invalid_argument);
    // The rejected empty identifier must not leave a failure armed, which this success shows.
    EXPECT_TRUE(SMLoginItemSetEnabled(kHelper, false));
    EXPECT_FALSE(sim::LoginItems::isEnabled(kHelper));
}

TEST_F(SMLoginItemTest, IdentifiersWithControlCharactersAreRefused) {
    // Each would add lines of its own to the entry, such as a second Exec.
    for (const std::string& identifier : std::vector<std::string>{
             "com.example.Helper\nExec=/tmp/evil", "com.example.Helper\rExec=x",
             "com.example.\tHelper", std::string("com.example.Helper\0x", 20),
             "com.example.Helper\x7f"}) {
        // The explicit length 20 in the list keeps the embedded NUL: 18 characters, the NUL and
        // the "x". A plain literal would stop at 18.
        SCOPED_TRACE(::testing::PrintToString(identifier));
        EXPECT_FALSE(SMLoginItemSetEnabled(identifier, true));
        EXPECT_FALSE(sim::LoginItems::isEnabled(identifier));
    }
    std::error_code error;
    // A missing folder and an empty one both pass; the error_code overloads keep a missing path
    // from throwing.
    EXPECT_FALSE(fs::exists(root / ".config" / "autostart", error) &&
                 !fs::is_empty(root / ".config" / "autostart", error));
}
