/*
 * Exercises the hosting view from outside: controls are found and operated by their titles, and
 * the resulting node tree, bindings and frames are then checked. Panel supplies a view fed by two
 * observed settings and one piece of local state, which between them cover both ways a redraw is
 * triggered. Changes made directly on a setting need a run of the main loop before the tree shows
 * them. The animation test also replaces the real clock with a virtual one, so that time moves
 * just when the test advances it.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/swiftui/NSHostingView.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/swiftui/NSHostingViewTesting.h"

namespace {

// An observable setting, as the application's settings wrappers are.
struct Setting : ObservableObject {
    int value = 0;
    void set(int v) {
        // Sent before the value is stored, so a listener that read the setting at once would still
        // see the old value; the redraw has to come later.
        objectWillChange()->send();
        value = v;
    }
    // Both closures hold a plain this pointer, so the setting must outlive the binding. Panel's
    // shared pointers keep it alive in the host.
    Binding<int> binding() {
        return Binding<int>([this] { return value; }, [this](const int& v) { set(v); });
    }
};

struct Panel {
    std::shared_ptr<Setting> mode;
    std::shared_ptr<Setting> flag;
    State<bool> showBuild{false};
    // Points at a counter in the test body, which must outlive the host because the button's
    // action writes through it.
    int* opened;

    // showBuild needs no entry here: setting a State tells the hosts by itself.
    std::vector<std::shared_ptr<ObservableObject>> observedObjects() const { return {mode, flag}; }
    View body() const {
        bool on = flag->value != 0;
        // The actions outlive this call, so they capture local copies instead of this. A copied
        // State shares its stored value, so a flip made in the closure is what the next body()
        // reads.
        State<bool> build = showBuild;
        int* count = opened;
        auto flagSetting = flag;
        // The picker's title stays its search key although its label is hidden. Each option's tag
        // is what selecting it writes through the binding, and its text is the title used for
        // picking. The toggle maps the integer setting to a bool, with any nonzero value counting
        // as on.
        return VStack(
            HorizontalAlignment::leading, std::nullopt,
            {Picker("Push-to-talk settings", mode->binding(),
                    {HStack({Text("Disabled")}).tag(0), HStack({Text("Hold to speak")}).tag(1),
                     HStack({Text("Hold to mute")}).tag(2)})
                 .labelsHidden()
                 .disabled(on),
             Toggle("Double tap",
                    Binding<bool>([flagSetting] { return flagSetting->value != 0; },
                                  [flagSetting](const bool& v) { flagSetting->set(v ? 1 : 0); })),
             Button(build.wrappedValue() ? "Build 42" : "Version 1.0",
                    [build] { build.setWrappedValue(!build.wrappedValue()); })
                 .buttonStyle(PlainButtonStyle()),
             Button("Learn more.", [count] { ++*count; })
                 .buttonStyle(LinkButtonStyle())
                 .accessibilityLabel("Help link"),
             Text(on ? "Not available" : "Available")
                 .opacity(on ? 0 : 1)
                 .animation(Animation::easeInOut(1), on)});
    }
};

}  // namespace

// Walks one host through picking, outside changes, toggling and clicking. The steps build on each
// other: the 7 set midway is still expected after the refused pick.
TEST(NSHostingView, ControlsActByLabelAndTheTreeFollowsObservedObjects) {
    int opened = 0;
    auto mode = std::make_shared<Setting>();
    auto flag = std::make_shared<Setting>();
    auto h = std::make_shared<NSHostingView>(View(Panel{mode, flag, State<bool>(false), &opened}));
    h->setFrame({{0, 0}, {460, 240}});
    auto* picker = h->find("Push-to-talk settings");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->selectedTitle(), "Disabled");
    EXPECT_EQ(picker->frame().size.height, 22);

    EXPECT_TRUE(h->pick("Push-to-talk settings", "Hold to mute"));
    EXPECT_EQ(mode->value, 2);
    // Looked up afresh instead of through the earlier pointer, since the tree may have been
    // rebuilt by the pick.
    EXPECT_EQ(h->find("Push-to-talk settings")->selectedTag(), 2);
    EXPECT_FALSE(h->pick("Push-to-talk settings", "Sometimes"));

    // A change from elsewhere redraws on the next turn of the main queue.
    auto before = h->updateCount();
    // No option carries tag 7, so after the redraw the picker has no selected title. The host is
    // only marked as needing an update until the main loop runs.
    mode->set(7);
    EXPECT_TRUE(h->needsUpdate());
    sim::MainLoop::runUntilIdle();
    EXPECT_EQ(h->updateCount(), before + 1);
    EXPECT_EQ(h->find("Push-to-talk settings")->selectedTitle(), std::nullopt);

    // Switching the flag on makes body() pass true to disabled(), which the next line sees without
    // the test running the main loop.
    EXPECT_TRUE(h->toggle("Double tap"));
    EXPECT_EQ(flag->value, 1);
    EXPECT_TRUE(h->find("Push-to-talk settings")->isDisabled());
    EXPECT_FALSE(h->pick("Push-to-talk settings", "Disabled"));  // disabled: refused
    EXPECT_EQ(mode->value, 7);

    EXPECT_TRUE(h->click("Version 1.0"));  // view state flips and redraws
    EXPECT_NE(h->find("Build 42"), nullptr);
    EXPECT_TRUE(h->click("Build 42"));
    EXPECT_NE(h->find("Version 1.0"), nullptr);
    EXPECT_TRUE(h->click("Help link"));  // by accessibility label
    EXPECT_TRUE(h->click("Learn more."));
    // The label and the title reach the same button, so its action has run twice.
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(h->click("Nothing like it"));
    EXPECT_EQ(h->find("Learn more.")->buttonStyle(), "link");
}

// Follows a one-second fade from 1 to 0, telling the target opacity apart from the one presented
// at the moment.
TEST(NSHostingView, OpacityChangesAnimateOnTheClock) {
    sim::useVirtualClock();
    int opened = 0;
    auto mode = std::make_shared<Setting>();
    auto flag = std::make_shared<Setting>();
    auto h = std::make_shared<NSHostingView>(View(Panel{mode, flag, State<bool>(false), &opened}));
    h->setFrame({{0, 0}, {460, 240}});
    auto opacityOf = [&] { return h->find("Available")->ancestor("opacity"); };
    EXPECT_EQ(opacityOf()->presentedOpacity(), 1);
    flag->set(1);
    // Performs the redraw without advancing the clock, so the target is already 0 while the
    // presented opacity is still 1.
    sim::MainLoop::runUntilIdle();
    auto* fading = h->find("Not available")->ancestor("opacity");
    EXPECT_EQ(fading->opacity(), 0);
    EXPECT_DOUBLE_EQ(fading->presentedOpacity(), 1);
    // At t = 0.5 the curve t²(3 − 2t) gives 0.25 × 2 = 0.5, so the presented opacity is 1 − 0.5 =
    // 0.5.
    sim::advanceAndRun(sim::seconds(0.5));
    EXPECT_DOUBLE_EQ(fading->presentedOpacity(), 0.5);  // half way on the ease-in-out curve
    // Brings the total to 1.1 seconds, past the duration, where the opacity must rest at 0 and not
    // overshoot.
    sim::advanceAndRun(sim::seconds(0.6));
    EXPECT_DOUBLE_EQ(fading->presentedOpacity(), 0);
    EXPECT_DOUBLE_EQ(h->find("Not available")->effectiveOpacity(), 0);
    // Puts the real clock back so that later tests in the process don't run on the virtual one.
    sim::useRealClock();
}

TEST(NSHostingView, DumpPrintsOneIndentedLinePerNode) {
    auto h = std::make_shared<NSHostingView>(
        View(VStack(HorizontalAlignment::center, 0,
                    {Text(std::string("On Air"))
                         .font(Font::system(18, FontWeight::heavy))
                         .foregroundColor(Color::rgb(181 / 255.0, 14 / 255.0, 14 / 255.0)),
                     Image("status-window-mic-on", "Mic icon").padding(Edge::leading, 5)})));
    h->setFrame({{0, 0}, {144, 64}});
    // The stack is 21.6 + 32 = 53.6 high and 64.8 wide, centred in 144 by 64: x = (144 − 64.8) / 2
    // = 39.6 and y = (64 − 53.6) / 2 = 5.2. The padded image is 32 + 5 = 37 wide, so it starts at
    // 39.6 + (64.8 − 37) / 2 = 53.5, and the image itself 5 further on. Modifiers applied later
    // print further out.
    EXPECT_EQ(h->dump(),
              "VStack(alignment: center, spacing: 0) [39.6 5.2 64.8 53.6]\n"
              "  foregroundColor(#B50E0E) [39.6 5.2 64.8 21.6]\n"
              "    font(system 18 heavy) [39.6 5.2 64.8 21.6]\n"
              "      Text(\"On Air\", font: system 18 heavy, color: #B50E0E) [39.6 5.2 64.8 21.6]\n"
              "  padding(top: 0, leading: 5, bottom: 0, trailing: 0) [53.5 26.8 37 32]\n"
              "    Image(\"status-window-mic-on\", label: \"Mic icon\") [58.5 26.8 32 32]\n");
}

// Checks that the minimum and maximum of the root view's flexible frame bound the window's size
// when it is resized.
TEST(NSHostingView, WindowsHostContentThatLimitsLiveResize) {
    auto window =
        std::make_shared<NSPanel>(NSRect{{0, 0}, {144, 64}},
                                  NSWindowStyleMaskResizable | NSWindowStyleMaskFullSizeContentView,
                                  NSBackingStoreType::buffered, false);
    bool on = false;
    window->setContentView(std::make_shared<NSHostingView>(
        View(VStack({Toggle("Show notification on mute toggle",
                            Binding<bool>([&] { return on; }, [&](const bool& v) { on = v; }))})
                 .frame(FlexibleFrame{
                     .minWidth = 108, .maxWidth = 432, .minHeight = 48, .maxHeight = 192}))));
    window->setTitle("Status");
    window->orderFront(nullptr);
    EXPECT_EQ(sim::Windows::find("Status"), window);
    EXPECT_TRUE(sim::Views::toggle(*window, "Show notification on mute toggle"));
    EXPECT_TRUE(on);
    // The searched text stops after the on state, so the check doesn't depend on the frame printed
    // behind it.
    EXPECT_NE(sim::Views::dump(*window).find("Toggle(\"Show notification on mute toggle\", on"),
              std::string::npos);
    // Each axis is clamped on its own: 1000 by 1000 becomes 432 by 192, and 10 by 10 below becomes
    // 108 by 48.
    EXPECT_EQ(sim::Windows::resize(*window, {1000, 1000}), (NSSize{432, 192}));
    EXPECT_EQ(sim::Views::host(*window)->root()->frame().size, (NSSize{432, 192}));
    EXPECT_EQ(sim::Windows::resize(*window, {10, 10}), (NSSize{108, 48}));
    EXPECT_FALSE(sim::Views::click(*window, "Show notification on mute toggle"));  // not a button
    window->close();
    sim::Windows::reset();
}
