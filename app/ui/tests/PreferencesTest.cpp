/*
 * Hosts the preferences page and its sections at a fixed size and works their controls by label,
 * as a user would. The stored settings tie it together: a control writes to them at once, and a
 * write from elsewhere changes the control in turn, after settle(). Nodes are looked up again
 * after such a change. A stored value that no option stands for leaves a picker without a
 * selection.
 */
#include "app/ui/PreferencesView.h"

#include <string>
#include <vector>

#include "app/settings/AppSettings.h"
#include "app/ui/PreferenceSections.h"
#include "app/ui/tests/WindowTestSupport.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"

namespace windowtest {
namespace {

using K = Defaults::Keys;

class PreferencesTest : public WindowsTest {};

// A section is a node with View in its kind, less the page itself and the two smaller views named
// here. Another nested view of that sort would be counted as a section and break the count of six.
std::vector<std::string> sectionKinds(NSHostingView& h) {
    std::vector<std::string> kinds;
    for (auto* n : h.findAll([](const RenderNode& n) {
             return n.kind().find("View") != std::string::npos && n.kind() != "PreferencesView" &&
                    n.kind() != "HotKeyRecorderView" && n.kind() != "KeyboardShortcutView";
         }))
        kinds.push_back(n->kind());
    return kinds;
}

struct SystemCase {
    NSOperatingSystemVersion version;
    double shortcutTop;
    double shortcutLeading;
    double privacyBottom;
};

// Version 11.6 has no extra insets, while 12 and 14.1 have 16 above the first section and below
// the last, and -2 at the leading edge of the first.
TEST_F(PreferencesTest, SixSectionsInOrderWithTheInsetsOfTheSystem) {
    for (const auto& c : {SystemCase{{11, 6, 0}, 0, 0, 0}, SystemCase{{12, 0, 0}, 16, -2, 16},
                          SystemCase{{14, 1, 0}, 16, -2, 16}}) {
        SCOPED_TRACE(c.version.majorVersion);
        sim::setOperatingSystemVersion(c.version);
        auto h = host(View(PreferencesView()), {480, 520});
        auto kinds = sectionKinds(*h);
        ASSERT_EQ(kinds.size(), 6u);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            static const char* expected[] = {"HotKeyView",         "PushToTalkView",
                                             "MenuBarDisplayView", "NotificationsView",
                                             "StartupView",        "PrivacyView"};
            EXPECT_NE(kinds[i].find(expected[i]), std::string::npos) << kinds[i];
        }
        auto* shortcut = h->root()->find(
            [](const RenderNode& n) { return n.kind().find("HotKeyView") != std::string::npos; });
        double top = 0, leading = 0;
        // Climbs through the paddings directly around the section and adds them up, as top and
        // leading may come from separate nodes. It stops at the first parent of another kind, so
        // padding further out does not count.
        for (auto* n = shortcut->parent(); n && n->kind() == "padding"; n = n->parent()) {
            top += n->padding().top;
            leading += n->padding().leading;
        }
        EXPECT_EQ(top, c.shortcutTop);
        EXPECT_EQ(leading, c.shortcutLeading);
        auto* privacy = h->root()->find(
            [](const RenderNode& n) { return n.kind().find("PrivacyView") != std::string::npos; });
        auto* parent = privacy->parent();
        // A section without a padding node around it counts as 0, as on 11.6.
        EXPECT_EQ(parent->kind() == "padding" ? parent->padding().bottom : 0, c.privacyBottom);
        // Every label ends at the same place: one right-aligned column.
        for (const char* label : {"Keyboard shortcut:", "Push-to-talk:", "Menu bar icon:",
                                  "Notifications:", "Startup:", "Privacy:"}) {
            // A frame of 152 for each label, with the text ending at its right edge, makes the
            // column; labels of different lengths start at different places.
            auto* frame = up(h->find(label), "frame");
            ASSERT_NE(frame, nullptr) << label;
            EXPECT_EQ(frame->frame().size.width, 152) << label;
            EXPECT_NEAR(NSMaxX(h->find(label)->frame()), NSMaxX(frame->frame()), 1e-9) << label;
        }
    }
}

// Mode 1 stays stored while the picker shows Not available, so nothing has to be restored later:
// clearing keyDoubleModifiers is enough to bring Hold to speak back.
TEST_F(PreferencesTest, ADoubleTapShortcutRefusesThePushModesWithoutChangingTheStoredMode) {
    Defaults::set(K::keyDoubleModifiers(), true);
    Defaults::set(K::pushToTalk(), std::int64_t{1});
    auto h = host(View(PushToTalkView()), {480, 120});
    auto* picker = h->find("Push-to-talk settings");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->kind(), "Picker");
    EXPECT_EQ(picker->selectedTitle(), "Not available");
    EXPECT_EQ(picker->options().size(), 3u);
    EXPECT_TRUE(picker->isDisabled());
    // A disabled picker turns the choice down, so the stored mode cannot be overwritten from here.
    EXPECT_FALSE(h->pick("Push-to-talk settings", "Not available"));
    EXPECT_NE(h->find("Push-to-talk cannot be used with a double-tap shortcut."), nullptr);
    EXPECT_EQ(Defaults::get(K::pushToTalk()), 1);

    // An ordinary shortcut recorded elsewhere brings the mode back at once.
    Defaults::set(K::keyDoubleModifiers(), false);
    settle();
    picker = h->find("Push-to-talk settings");
    EXPECT_EQ(picker->selectedTitle(), "Hold to speak");
    EXPECT_FALSE(picker->isDisabled());
    EXPECT_NE(h->find("Hold your shortcut to speak. Your mic will be muted the rest of the time."),
              nullptr);
}

struct ModeCase {
    std::int64_t stored;
    std::optional<std::string> selected;
    const char* help;  // null: none
};

TEST_F(PreferencesTest, ThePushToTalkPickerWritesAtOnceAndExplainsTheMode) {
    auto h = host(View(PushToTalkView()), {480, 120});
    // The choice reaches the setting with no settle() between; the cases below go the other way,
    // from the setting to the picker.
    ASSERT_TRUE(h->pick("Push-to-talk settings", "Hold to mute"));
    EXPECT_EQ(Defaults::get(K::pushToTalk()), 2);
    for (const auto& c :
         {ModeCase{0, "Disabled",
                   "Press your keyboard shortcut to toggle your mic's mute settings."},
          ModeCase{2, "Hold to mute",
                   "Hold your shortcut to mute your mic. You'll be live the rest of the time."},
          ModeCase{9, std::nullopt, nullptr}}) {
        SCOPED_TRACE(c.stored);
        Defaults::set(K::pushToTalk(), c.stored);
        settle();
        EXPECT_EQ(h->find("Push-to-talk settings")->selectedTitle(), c.selected);
        // The help is found by its font, not its words, so that a wrong or second text would be
        // noticed. The link is left out by name.
        auto helps = h->findAll([](const RenderNode& n) {
            return n.kind() == "Text" && n.font() == Font::system(11) && n.text() != "Learn more.";
        });
        if (c.help) {
            ASSERT_EQ(helps.size(), 1u);
            EXPECT_EQ(helps[0]->text(), c.help);
            EXPECT_EQ(up(helps[0], "frame")->frame().size, (NSSize{240, 32}));
        } else {
            // Mode 9 has no help to show, but the link below stays.
            EXPECT_TRUE(helps.empty());
        }
        EXPECT_NE(h->find("Learn more."), nullptr);
    }
}

TEST_F(PreferencesTest, MenuBarIconAndRightClickWriteOnlyTheirOwnSettings) {
    auto h = host(View(MenuBarDisplayView()), {480, 120});
    auto* picker = h->find("Menu bar icon");
    EXPECT_EQ(picker->selectedTitle(), "Colour");
    // The tag is the stored value, not the position: Colour comes first with 1, Greyscale second
    // with 0.
    EXPECT_EQ(picker->options()[0].tag, 1);
    EXPECT_EQ(picker->options()[1].tag, 0);
    // Collects the names anew at each call, since the pictures follow the chosen style.
    auto images = [&] {
        std::vector<std::string> names;
        for (auto* n : h->findAll([](const RenderNode& n) { return n.kind() == "Image"; }))
            names.push_back(n->text());
        return names;
    };
    EXPECT_EQ(images(), (std::vector<std::string>{"colorMic-off", "colorMic-on"}));
    EXPECT_FALSE(h->find("Right click to show menu")->isOn());

    ASSERT_TRUE(h->pick("Menu bar icon", "Greyscale"));
    EXPECT_EQ(Defaults::get(K::menubarIcon()), 0);
    EXPECT_EQ(images(), (std::vector<std::string>{"monochromeMic-off", "monochromeMic-on"}));
    EXPECT_FALSE(Defaults::get(K::rightClickShowsMenu()));
    ASSERT_TRUE(h->toggle("Right click to show menu"));
    EXPECT_TRUE(Defaults::get(K::rightClickShowsMenu()));
    EXPECT_EQ(Defaults::get(K::menubarIcon()), 0);

    Defaults::set(K::menubarIcon(), std::int64_t{4});
    settle();
    EXPECT_EQ(h->find("Menu bar icon")->selectedTitle(), std::nullopt);
}

struct ToggleCase {
    const char* label;
    const Defaults::Key<bool>* key;
    bool initially;
};

TEST_F(PreferencesTest, CheckBoxesShowTheStoredValuesAndWriteThemAtOnce) {
    // One page serves all the cases, so each one ends with its setting back at the initial value.
    auto page = host(View(PreferencesView()), {480, 520});
    for (const auto& c :
         {ToggleCase{"Show notification on mute toggle", &K::muteNotifications(), false},
          ToggleCase{"Launch Lumbrel at login", &K::startOnLogin(), true},
          ToggleCase{"Automatically check for updates", &K::SUEnableAutomaticChecks(), true},
          ToggleCase{"Send crash reports & statistics", &K::collectData(), false}}) {
        SCOPED_TRACE(c.label);
        ASSERT_NE(page->find(c.label), nullptr);
        EXPECT_EQ(page->find(c.label)->isOn(), c.initially);
        ASSERT_TRUE(page->toggle(c.label));
        EXPECT_EQ(Defaults::get(*c.key), !c.initially);
        // A write from elsewhere (a refused login item) moves the box back.
        Defaults::set(*c.key, c.initially);
        settle();
        EXPECT_EQ(page->find(c.label)->isOn(), c.initially);
    }
    // With false the section keeps the login box and drops the one for updates.
    auto startup = host(View(StartupView(false)), {480, 80});
    EXPECT_NE(startup->find("Launch Lumbrel at login"), nullptr);
    EXPECT_EQ(startup->find("Automatically check for updates"), nullptr);
    auto privacy = host(View(PrivacyView()), {480, 120});
    EXPECT_NE(
        privacy->find("Share anonymous usage data and crash reports to help improve Lumbrel."),
        nullptr);
}

struct LinkCase {
    View section;
    const char* url;
};

TEST_F(PreferencesTest, LearnMoreOpensTheHelpPageOfEachSection) {
    for (const auto& c :
         {LinkCase{View(PushToTalkView()),
                   "https://lumbrel.vantorel.com/help/push-to-talk?source=macApp"},
          LinkCase{View(PrivacyView()), "https://lumbrel.vantorel.com/privacy?source=macApp"}}) {
        // Clears the record of opened pages; the comparison below is with the whole list, so an
        // address left from the case before would fail it.
        sim::Workspace::clear();
        auto h = host(c.section, {480, 160});
        ASSERT_TRUE(h->click("Learn more."));
        EXPECT_EQ(openedURLs(), std::vector<std::string>{c.url});
    }
    // Following the link in the privacy section must not switch on the data collection beside it.
    EXPECT_EQ(Defaults::get(K::collectData()), false);
}

}  // namespace
}  // namespace windowtest
