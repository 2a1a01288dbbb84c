/*
 * Exercises screens, alerts, the workspace, bundle images and bezels through their public classes,
 * while the sim classes play the user and the system and report what was recorded. That simulated
 * state belongs to the whole process, so each test clears what it counts beforehand or puts it
 * back at the end.
 */
#include "platform/appkit/AppKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/AppKitTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

// Held by the test through a shared pointer, so the count can still be read once the alert has
// finished.
struct HelpDelegate : NSAlertDelegate {
    int calls = 0;
    bool alertShowHelp(NSAlert&) override {
        ++calls;
        return true;
    }
};

}  // namespace

TEST(AppKit, SettingScreensPostsTheScreenParametersNotification) {
    int posts = 0;
    auto token = NSNotificationCenter::defaultCenter()->addObserverForName(
        std::string(NSApplicationDidChangeScreenParametersNotification), nullptr, nullptr,
        [&](const NSNotification&) { ++posts; });
    // Relies on the default set of one screen, which is why the test ends with a reset.
    EXPECT_EQ(NSScreen::screens().size(), 1u);
    // Two screens arrive in one call and must cost one notification, not two. The first one listed
    // is expected to be the main screen.
    sim::Screens::set({{"DELL U2720Q", {{0, 0}, {2560, 1440}}}, {"LG", {{2560, 0}, {1920, 1080}}}});
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(NSScreen::screens().size(), 2u);
    EXPECT_EQ(NSScreen::mainScreen()->localizedName(), "DELL U2720Q");
    sim::Screens::set({});
    EXPECT_EQ(NSScreen::mainScreen(), nullptr);
    NSNotificationCenter::defaultCenter()->removeObserver(token);
    sim::Screens::reset();
}

TEST(AppKit, AlertsAreRecordedAndTheResponderCanPressHelp) {
    sim::Alerts::clear();
    auto delegate = std::make_shared<HelpDelegate>();
    // Stands in for the user while runModal is running: it asks for help through the alert's
    // delegate, and the value it returns becomes the result of runModal.
    sim::Alerts::setResponder([](NSAlert& alert) {
        if (auto d = alert.delegate()) d->alertShowHelp(alert);
        return NSAlertFirstButtonReturn;
    });
    NSAlert alert;
    alert.setDelegate(delegate);
    alert.setShowsHelp(true);
    alert.setMessageText("Bluetooth device detected");
    alert.addButtonWithTitle("I understand");
    alert.setAlertStyle(NSAlertStyle::critical);
    EXPECT_EQ(alert.runModal(), NSAlertFirstButtonReturn);
    EXPECT_EQ(delegate->calls, 1);
    auto shown = sim::Alerts::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"I understand"});
    EXPECT_EQ(shown[0].style, NSAlertStyle::critical);
    EXPECT_TRUE(shown[0].hadDelegate);
    sim::Alerts::resetResponder();
    sim::Alerts::clear();
}

TEST(AppKit, WorkspaceRecordsAndImagesComeFromTheBundle) {
    sim::Workspace::clear();
    NSWorkspace::sharedWorkspace()->openURL(
        "https://lumbrel.app/help/hardware-issues?source=macApp");
    EXPECT_EQ(sim::Workspace::openedURLs().size(), 1u);
    // Arms one launch only: the first attempt fails and goes unrecorded, the second succeeds, so
    // the list ends up with a single entry.
    sim::Workspace::failNextLaunch("Lumbrel");
    EXPECT_FALSE(NSWorkspace::sharedWorkspace()->launchApplication("Lumbrel"));
    EXPECT_TRUE(NSWorkspace::sharedWorkspace()->launchApplication("Lumbrel"));
    EXPECT_EQ(sim::Workspace::launchedApplications(), std::vector<std::string>{"Lumbrel"});

    namespace fs = std::filesystem;
    sim::TemporaryFolder folder("appkit");
    const auto bundle = folder / "T.app";
    fs::create_directories(bundle / "Contents/Resources");
    // These three bytes are not a real picture, so a file of the right name is enough for
    // imageNamed. The temporary stream closes at the end of the statement, which puts the file on
    // disk before the lookup.
    std::ofstream(bundle / "Contents/Resources/colorMic-on.png") << "png";
    sim::setMainBundlePath(bundle.string());
    EXPECT_NE(NSImage::imageNamed("colorMic-on"), nullptr);
    EXPECT_EQ(NSImage::imageNamed("colorMic-off"), nullptr);
    sim::setMainBundlePath("");
}

TEST(Bezel, ShownBezelsAreRecordedUntilTheirTimeRunsOutOrTheyAreTakenOff) {
    // With virtual time the bezel cannot run out between the checks, however slow the machine is;
    // only advanceClock moves time on.
    sim::useVirtualClock();
    sim::Bezels::clear();
    auto image = std::make_shared<NSImage>("notification-off");
    image->setTemplate(true);
    auto first = BHNotificationBezel::show(
        "Muted", image, BezelParameters::defaultLocation(), BezelParameters::defaultSize(),
        BezelTimeToLive::Seconds(0.75), 0.0, 0.25, 18, "", "", "", [] {});
    ASSERT_TRUE(sim::Bezels::current());
    EXPECT_EQ(sim::Bezels::current()->messageText, "Muted");
    EXPECT_TRUE(sim::Bezels::current()->iconIsTemplate);
    // Two seconds are well past the 0.75 the bezel was given.
    sim::advanceClock(sim::seconds(2));
    EXPECT_FALSE(sim::Bezels::current());
    first->dismiss();  // already gone: not counted as taken off
    EXPECT_FALSE(sim::Bezels::shown()[0].dismissed);

    auto second = BHNotificationBezel::show("Live", nullptr, {}, {}, BezelTimeToLive::Seconds(5), 0,
                                            0.25, 0, "", "", "", [] {});
    second->dismiss();
    // The list of shown bezels keeps those that are gone, so the second one has index 1. It had no
    // image, hence the empty icon name below.
    EXPECT_TRUE(sim::Bezels::shown()[1].dismissed);
    EXPECT_EQ(sim::Bezels::shown()[1].iconName, "");
    EXPECT_FALSE(sim::Bezels::current());
    sim::useRealClock();
}
