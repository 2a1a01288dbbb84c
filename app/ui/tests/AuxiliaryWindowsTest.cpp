/*
 * Drives the preferences, about and onboarding windows through the object that opens them, then
 * the onboarding pages on their own in a hosting view. The tests act as a person would, clicking
 * and toggling controls by label, and read the outcome from the rendered tree, the stored
 * settings, the recorded events and the opened addresses. The stored completion flag links the two
 * halves: the last page writes it, and the window's owner reacts to that write by closing the
 * window and calling back. After a setting changes, the page tests settle before they search the
 * tree again.
 */
#include "app/ui/AuxiliaryWindows.h"

#include <string>
#include <vector>

#include "app/settings/AppSettings.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/Theme.h"
#include "app/ui/tests/WindowTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/swiftui/NSHostingViewTesting.h"

namespace windowtest {
namespace {

using K = Defaults::Keys;

// The windows' owner is built with the fixture object, before SetUp runs, and is dropped before
// the base class tears down, so it never outlives the environment it works in.
class AuxiliaryWindowsTest : public WindowsTest {
  protected:
    void TearDown() override {
        windows_.reset();
        WindowsTest::TearDown();
    }
    std::shared_ptr<AuxiliaryWindows> windows_ = std::make_shared<AuxiliaryWindows>();
};

TEST_F(AuxiliaryWindowsTest, PreferencesComeToTheFrontWhenOpenAndAreMadeAnewAfterClosing) {
    windows_->openPreferencesWindow();
    auto first = windows_->preferencesWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), "Lumbrel Preferences");
    // The mask is compared whole, so adding a resize or minimise button fails here too.
    EXPECT_EQ(first->styleMask(), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                      NSWindowStyleMaskFullSizeContentView);
    EXPECT_EQ(first->level(), NSFloatingWindowLevel);
    EXPECT_EQ(first->collectionBehavior(), NSWindowCollectionBehaviorCanJoinAllSpaces);
    EXPECT_EQ(first->frameAutosaveName(), "Main Window");
    EXPECT_FALSE(first->isReleasedWhenClosed());
    EXPECT_TRUE(first->isKeyWindow());
    // A window that is its own first responder has no control holding the keyboard focus.
    EXPECT_EQ(first->firstResponder(), first);  // no control focused
    EXPECT_EQ(first->delegate()->className(), "Lumbrel.PreferencesWindowDelegate");
    // Never smaller than its page.
    auto host = sim::Views::host(*first);
    EXPECT_GE(first->frame().size.width, host->fittingSize().width);
    EXPECT_GE(first->frame().size.height, host->fittingSize().height);
    EXPECT_GE(first->frame().size.width, 460);

    // Ordering out only hides the window, so opening again must show the same object; the close
    // button further down ends its life, and the next opening makes another.
    first->orderOut(nullptr);
    windows_->openPreferencesWindow();
    EXPECT_EQ(windows_->preferencesWindow(), first);
    EXPECT_TRUE(first->isVisible());
    // Showing the hidden window again counts as a view of its own: one event for each of the two
    // openings.
    EXPECT_EQ(eventCount("_vs"), 2u);
    EXPECT_EQ(lastEventParameter("_vs", "_sn"), "Preferences");

    // Kept to show that the reopened window gets a new delegate as well, not the one that served
    // the closed window.
    auto delegate = first->delegate();
    ASSERT_TRUE(sim::Windows::clickCloseButton(*first));
    EXPECT_FALSE(windows_->isPreferencesWindowOpen());
    windows_->openPreferencesWindow();
    EXPECT_NE(windows_->preferencesWindow(), first);
    EXPECT_NE(windows_->preferencesWindow()->delegate(), delegate);
    EXPECT_TRUE(windows_->isPreferencesWindowOpen());
}

TEST_F(AuxiliaryWindowsTest, TheAboutWindowShowsVersionThenBuildOnEachClick) {
    windows_->openAboutWindow();
    auto about = windows_->aboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->title(), "About Lumbrel");
    EXPECT_EQ(about->frameAutosaveName(), "About");
    EXPECT_EQ(lastEventParameter("_vs", "_sn"), "About");
    auto host = sim::Views::host(*about);
    auto version = host->findAll([](const RenderNode& n) { return n.kind() == "Button"; });
    ASSERT_FALSE(version.empty());
    // The label is copied as text because the click changes what the button shows, and the same
    // words are searched for again after the second click.
    const std::string versionText = version[0]->text();
    EXPECT_EQ(versionText.rfind("Version ", 0), 0u) << versionText;
    ASSERT_TRUE(host->click(versionText));
    // The tree is searched afresh after the click instead of reading the node found before it.
    const std::string buildText =
        host->findAll([](const RenderNode& n) { return n.kind() == "Button"; })[0]->text();
    EXPECT_EQ(buildText.rfind("Build ", 0), 0u) << buildText;
    ASSERT_TRUE(host->click(buildText));
    EXPECT_NE(host->find(versionText), nullptr);

    // The logo keeps its proportions within 320 × 126.
    auto* logo = host->find("Lumbrel");
    ASSERT_NE(logo, nullptr);
    EXPECT_LE(logo->frame().size.width, 320);
    EXPECT_LE(logo->frame().size.height, 126);
    // Being square, the logo is bound by the lower limit: at most 126 × 126, although 320 would be
    // allowed in width.
    EXPECT_EQ(logo->frame().size.width, logo->frame().size.height);  // a square image

    // The about window is still open here, so one call has to close both.
    windows_->openPreferencesWindow();
    windows_->closeAuxiliaryWindows();
    EXPECT_FALSE(windows_->isAboutWindowOpen());
    EXPECT_FALSE(windows_->isPreferencesWindowOpen());
    EXPECT_FALSE(about->isVisible());
}

struct LinkCase {
    const char* title;
    const char* url;
};

TEST_F(AuxiliaryWindowsTest, TheAboutLinksOpenTheirPages) {
    windows_->openAboutWindow();
    auto host = sim::Views::host(*windows_->aboutWindow());
    for (const auto& c : {LinkCase{"Help", "https://lumbrel.vantorel.com/help/?source=macApp"},
                          LinkCase{"Credits", "https://lumbrel.vantorel.com/credits?source=macApp"},
                          LinkCase{"Privacy", "https://lumbrel.vantorel.com/privacy?source=macApp"},
                          LinkCase{"Vantorel", "https://vantorel.com/"}}) {
        // Cleared on each pass, so the comparison sees the one address opened by this link.
        sim::Workspace::clear();
        ASSERT_TRUE(host->click(c.title)) << c.title;
        EXPECT_EQ(openedURLs(), std::vector<std::string>{c.url});
    }
    // The separator between the links takes no click.
    EXPECT_FALSE(host->click("·"));
}

// The expected point is the window's lower left corner, with y growing upwards. Both cases keep
// the same distance from the screen's top right corner: 1440 - 940 = 500 and 900 - 432 = 468 on
// the first, 0 - (-500) = 500 and 1300 - 832 = 468 on the second. The second screen starts at a
// negative x and a raised y, so a placement that ignored the screen's origin would fail.
struct OnboardingPlacement {
    NSRect screen;
    NSPoint expected;
};

TEST_F(AuxiliaryWindowsTest, OnboardingOpensTopRightOfItsScreenAndClosesWhenCompleted) {
    for (const auto& c : {OnboardingPlacement{{{0, 0}, {1440, 900}}, {940, 432}},
                          OnboardingPlacement{{{-1600, 300}, {1600, 1000}}, {-500, 832}}}) {
        SCOPED_TRACE(c.screen.origin.x);
        // The previous pass leaves the flag true, and with it true no window would open at all.
        Defaults::set(K::hasCompletedOnboarding(), false);
        // A frame saved under this name by the previous pass could otherwise take the place of the
        // computed position.
        NSWindow::removeFrameUsingName("Onboarding Window");
        sim::Screens::set({{"Display", c.screen}});
        int finished = 0;
        windows_->openOnboardingWindow([&] { ++finished; });
        auto window = onboardingWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->title(), "Welcome to Lumbrel!");
        EXPECT_EQ(window->styleMask() & NSWindowStyleMaskClosable, 0u);
        EXPECT_TRUE(window->isReleasedWhenClosed());
        EXPECT_EQ(window->frame().origin, c.expected);
        EXPECT_TRUE(windows_->isOnboardingWindowOpen());
        EXPECT_EQ(finished, 0);

        // The write itself closes the window and calls back; nothing needs to settle in between.
        Defaults::set(K::hasCompletedOnboarding(), true);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(window->isReleased());
        EXPECT_EQ(onboardingWindow(), nullptr);
        EXPECT_FALSE(windows_->isOnboardingWindowOpen());
        Defaults::set(K::hasCompletedOnboarding(), true);  // a later write finishes nothing
        EXPECT_EQ(finished, 1);
    }
}

TEST_F(AuxiliaryWindowsTest, OnboardingWhenAlreadyCompleteFinishesAtOnceWithoutAWindow) {
    Defaults::set(K::hasCompletedOnboarding(), true);
    int finished = 0;
    windows_->openOnboardingWindow([&] { ++finished; });
    // The callback has already run when the call returns, so a caller must be ready for it before
    // the opening call ends.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(onboardingWindow(), nullptr);
    EXPECT_FALSE(windows_->isOnboardingWindowOpen());
    EXPECT_TRUE(sim::Windows::visible().empty());
    Defaults::set(K::hasCompletedOnboarding(), true);  // a later write finishes nothing
    EXPECT_EQ(finished, 1);
}

TEST_F(AuxiliaryWindowsTest, OpeningOnboardingAgainLeavesOneWindow) {
    Defaults::set(K::hasCompletedOnboarding(), false);
    int finished = 0;
    windows_->openOnboardingWindow([&] { ++finished; });
    auto first = onboardingWindow();
    ASSERT_NE(first, nullptr);
    // The flag is still false, so this call opens a window of its own and has to take the first
    // one away.
    windows_->openOnboardingWindow([&] { ++finished; });
    auto second = onboardingWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->isVisible()) << "the first window has no close button of its own";
    EXPECT_EQ(sim::Windows::visibleTitles(), std::vector<std::string>{"Welcome to Lumbrel!"});

    Defaults::set(K::hasCompletedOnboarding(), true);
    // Both callbacks add to the same counter, so 1 means that replacing the first window also
    // dropped its callback or its observation.
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(sim::Windows::visible().empty());
}

// ---------------------------------------------------------------------------
// The onboarding pages.

class OnboardingViewTest : public WindowsTest {
  protected:
    std::shared_ptr<NSHostingView> host_ = host(View(OnboardingView()), {440, 440});
    // Matches the kind as well as the text, so a label that reads the same is not taken for the
    // image; null when the page shows no such image.
    RenderNode* image(const std::string& name) {
        return host_->root()->find(
            [&](const RenderNode& n) { return n.kind() == "Image" && n.text() == name; });
    }
    // Pages count from 1, so continueTo(3) presses the button twice and continueTo(1) not at all.
    // A failed assertion leaves only this helper, not the test that called it.
    void continueTo(int page) {
        for (int i = 1; i < page; ++i) ASSERT_TRUE(host_->click("Continue"));
    }
};

TEST_F(OnboardingViewTest, FourPagesOneAfterTheOtherWithNoWayBack) {
    EXPECT_NE(host_->find("Welcome to Lumbrel"), nullptr);
    ASSERT_TRUE(host_->click("Continue"));
    EXPECT_NE(image("Onboarding-1"), nullptr);
    ASSERT_TRUE(host_->click("Learn more."));
    EXPECT_EQ(openedURLs(), std::vector<std::string>{
                                "https://lumbrel.vantorel.com/help/permissions?source=macApp"});
    ASSERT_TRUE(host_->click("Continue"));
    EXPECT_NE(host_->find("Your microphone is"), nullptr);
    ASSERT_TRUE(host_->click("Continue"));
    EXPECT_NE(host_->find("You're all set!"), nullptr);
    // The last page has no such button; it is left through one of the two sharing choices.
    EXPECT_FALSE(host_->click("Continue"));
    // The footer bar is 440 × 32 on every page.
    auto* bar = up(host_->find("Don't Share"), "frame");
    while (bar && bar->frame().size.width != 440) bar = up(bar->parent(), "frame");
    // The walk above climbs from the button through its enclosing frames until one is 440 wide,
    // and ends in null when none is.
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->frame().size, (NSSize{440, 32}));
    ASSERT_TRUE(host_->click("Read our privacy policy."));
    // The list still holds the address opened on the second page, so only the last entry is
    // compared.
    EXPECT_EQ(openedURLs().back(), "https://lumbrel.vantorel.com/privacy?source=macApp");
}

// The first four fields are written to the settings and the last two are what the page must then
// show. For example, "⌥⌘" with "M" gives the row "⌥⌘M" and the words "Option + Command + M". A
// doubled modifier has an empty key and shows its stored text unchanged.
struct ShortcutPageCase {
    bool keyEnabled;
    const char* modifiers;
    const char* key;
    bool doubled;
    const char* pressRow;  // null: the row is absent
    const char* expanded;  // the argument of the expanded line
};

TEST_F(OnboardingViewTest, TheShortcutPageShowsTheStoredShortcutInSymbolsAndWords) {
    continueTo(3);
    for (const auto& c :
         {ShortcutPageCase{true, "⌥⌘", "M", false, "⌥⌘M", "Option + Command + M"},
          ShortcutPageCase{true, "⌃⇧", "K", false, "⌃⇧K", "Control + Shift + K"},
          ShortcutPageCase{true, "⌘ (twice)", "", true, "⌘ (twice)", "Command (twice)"},
          ShortcutPageCase{false, "⌥⌘", "M", false, nullptr, nullptr}}) {
        // Names the case by its modifiers in a failure; the first and last share "⌥⌘" and differ
        // in whether the shortcut is enabled.
        SCOPED_TRACE(c.modifiers);
        Defaults::set(K::keyEnabled(), c.keyEnabled);
        Defaults::set(K::keyModifiersString(), std::string(c.modifiers));
        Defaults::set(K::keyCodeString(), std::string(c.key));
        Defaults::set(K::keyDoubleModifiers(), c.doubled);
        // The page is searched only after it has caught up with the four writes.
        settle();
        // The last case keeps its stored modifiers and key, so the switch alone decides that no
        // shortcut is shown. The branch also keeps the null texts away from the string building
        // below.
        if (c.pressRow) {
            EXPECT_NE(host_->find("Press"), nullptr);
            EXPECT_NE(host_->find(c.pressRow), nullptr);
            EXPECT_EQ(expandedShortcutDescription(), c.expanded);
            EXPECT_NE(host_->find(std::string("(") + c.expanded + ")"), nullptr);
            EXPECT_EQ(host_->find("No shortcut assigned"), nullptr);
        } else {
            EXPECT_EQ(host_->find("Press"), nullptr);
            EXPECT_NE(host_->find("No shortcut assigned"), nullptr);
        }
    }
}

TEST_F(OnboardingViewTest, TheShortcutPageFollowsTheMuteStateLive) {
    continueTo(3);
    EXPECT_NE(host_->find("active."), nullptr);
    EXPECT_NE(host_->find("to mute."), nullptr);
    EXPECT_NE(image("colorMic-on-large"), nullptr);
    Defaults::set(K::devicesMuted(), true);
    // The icon setting changes together with the mute state, and the image name reflects both:
    // "monochrome" for the first, "off" for the second.
    Defaults::set(K::menubarIcon(), std::int64_t{0});
    settle();
    EXPECT_NE(host_->find("muted."), nullptr);
    EXPECT_NE(host_->find("to unmute."), nullptr);
    EXPECT_NE(image("monochromeMic-off-large"), nullptr);
}

TEST_F(OnboardingViewTest, TheLastPageWritesLaunchAtLoginAndFinishesWithOrWithoutSharing) {
    continueTo(4);
    ASSERT_TRUE(host_->toggle("Launch Lumbrel at login"));
    EXPECT_FALSE(Defaults::get(K::startOnLogin()));
    // Changing the login setting must not finish the onboarding; only the two buttons do.
    EXPECT_FALSE(Defaults::get(K::hasCompletedOnboarding()));

    ASSERT_TRUE(host_->click("Don't Share"));
    EXPECT_TRUE(Defaults::get(K::hasCompletedOnboarding()));
    EXPECT_FALSE(Defaults::get(K::collectData()));

    // Set back to false so that the second button has a change to make, which the observer below
    // can see.
    Defaults::set(K::hasCompletedOnboarding(), false);
    // Empty until the observer runs, so a callback that never came is told apart from sharing
    // being off.
    std::optional<bool> collectWhenCompleted;
    // Reads the sharing choice at the moment completion is written. The choice has to be stored
    // first, because whoever waits for completion is called during that write and would otherwise
    // see the old value, here the false left by "Don't Share".
    auto observation = Defaults::observe<bool>(K::hasCompletedOnboarding(),
                                               [&](const Defaults::KeyChange<bool>& change) {
                                                   if (change.newValue)
                                                       collectWhenCompleted =
                                                           Defaults::get(K::collectData());
                                               },
                                               {});
    ASSERT_TRUE(host_->click("Share & Continue"));
    EXPECT_EQ(collectWhenCompleted, true);
}

}  // namespace
}  // namespace windowtest
