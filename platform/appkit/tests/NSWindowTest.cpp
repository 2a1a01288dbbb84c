/*
 * Checks window frames, closing, dragging, focus, live resizing and screen choice by driving
 * windows through sim::Windows and sim::Screens. A delegate registered with the runtime logs the
 * callbacks by name, and small panel and view subclasses record the mouse and focus events they
 * get. The fixture gives each test a temporary home folder and fresh defaults, so that a saved
 * frame cannot pass from one test to the next. Much of the expected geometry rests on a title bar
 * 28 points high and on a y axis that grows upwards.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSWindow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/appkit/NSApplication.h"
#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

// A delegate made at run time, as the application's delegates are.
class Recorder : public RuntimeObject {
  public:
    static Class runtimeClass() {
        static Class cls =
            ClassBuilder<Recorder>("WindowTestRecorder")
                .method("windowWillClose:",
                        [](Recorder& r, const id&) { r.calls.push_back("close"); })
                .method("windowDidMove:", [](Recorder& r, const id&) { r.calls.push_back("move"); })
                .method("windowDidResize:",
                        [](Recorder& r, const id&) { r.calls.push_back("resize"); })
                .method("windowWillStartLiveResize:",
                        [](Recorder& r, const id&) { r.calls.push_back("start"); })
                .method("windowDidEndLiveResize:",
                        [](Recorder& r, const id& window) {
                            // Keeps the sender as well as the name, so a test can check which
                            // window ended its resize. The cast leaves null if the sender is not a
                            // window.
                            r.calls.push_back("end");
                            r.last = std::dynamic_pointer_cast<NSWindow>(window);
                        })
                .method("windowShouldClose:",
                        [](Recorder& r, const id&) {
                            // Logged before answering, so a refused close also leaves a trace. The
                            // answer comes from allowClose, which a test can flip between clicks.
                            r.calls.push_back("should");
                            return r.allowClose;
                        })
                .conformsTo(NSWindow::delegateProtocol())
                .registerClass();
        return cls;
    }
    Recorder() : RuntimeObject(runtimeClass()) {}
    std::vector<std::string> calls;
    bool allowClose = true;
    std::shared_ptr<NSWindow> last;
};

// A panel that tells a click from a drag, as the status window does.
class DragPanel : public NSPanel {
  public:
    // The style has no titled flag, so the frame equals the content rectangle, 144 by 64 at {100,
    // 100}, and there is no title bar to drag by.
    DragPanel()
        : NSPanel({{100, 100}, {144, 64}},
                  NSWindowStyleMaskClosable | NSWindowStyleMaskResizable |
                      NSWindowStyleMaskNonactivatingPanel | NSWindowStyleMaskFullSizeContentView,
                  NSBackingStoreType::buffered, false) {}
    // Neither override calls the base class, so the moving seen in the drag test does not depend
    // on these handlers passing the event on.
    void mouseDragged(const std::shared_ptr<NSEvent>& event) override {
        deltas.push_back({event->deltaX(), event->deltaY()});
    }
    void mouseUp(const std::shared_ptr<NSEvent>& event) override {
        // Stores the position relative to the window, which stays the same from press to release
        // when the window follows the pointer.
        ups.push_back(event->locationInWindow());
    }
    std::vector<NSPoint> deltas;
    std::vector<NSPoint> ups;
};

// Takes the focus and counts what happens to it. The mouse handler does not ask for focus itself,
// so a change of first responder after a click is the window's doing.
class FocusView : public NSView {
  public:
    bool acceptsFirstResponder() const override { return true; }
    void mouseDown(const std::shared_ptr<NSEvent>&) override { ++downs; }
    bool resignFirstResponder() override {
        ++resigns;
        // The base class still decides whether the focus may go; the override just counts the
        // request.
        return NSView::resignFirstResponder();
    }
    int downs = 0;
    int resigns = 0;
};

class NSWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.emplace("lumbrel-window");
        // The override needs the folder's path, so the folder comes first. The defaults are reset
        // after it, so that they are read from the temporary home.
        override_ = std::make_unique<sim::ScopedHomeOverride>(home_->path().string());
        NSUserDefaults::resetForTesting();
        sim::Windows::reset();
        sim::Screens::reset();
    }
    void TearDown() override {
        sim::Windows::reset();
        sim::Screens::reset();
        // Undone in reverse: the real home is back before the defaults are reset, and the folder
        // goes last because the override points into it.
        override_.reset();
        NSUserDefaults::resetForTesting();
        home_.reset();
    }
    // Takes a content rectangle; the frame comes out 28 points higher because of the title bar.
    static std::shared_ptr<NSWindow> titled(NSRect content) {
        return std::make_shared<NSWindow>(content,
                                          NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                              NSWindowStyleMaskFullSizeContentView,
                                          NSBackingStoreType::buffered, false);
    }

    std::optional<sim::TemporaryFolder> home_;
    std::unique_ptr<sim::ScopedHomeOverride> override_;
};

}  // namespace

TEST_F(NSWindowTest, FramesAreSavedUnderTheAutosaveNameAndRestored) {
    auto first = titled({{0, 0}, {460, 240}});
    EXPECT_EQ(first->frame().size, (NSSize{460, 268}));  // title bar on top
    first->setContentView(std::make_shared<NSView>());
    EXPECT_EQ(first->contentView()->frame().size, (NSSize{460, 268}));  // full-size content
    first->center();
    // Centering is exact across but places the window above the middle: x is (1512 - 460) / 2 =
    // 526, and y is two thirds of the free height, 714 * 2 / 3 = 476.
    EXPECT_EQ(first->frame().origin, (NSPoint{526, (982 - 268) * 2.0 / 3}));
    ASSERT_TRUE(first->setFrameAutosaveName("Main Window"));
    first->makeKeyAndOrderFront(nullptr);
    first->setFrameOrigin({10, 20});
    // The saved text holds the window's frame followed by the screen's, and ends in a space.
    // Moving the window is enough to write it.
    EXPECT_EQ(*NSUserDefaults::standardUserDefaults()->stringForKey("NSWindow Frame Main Window"),
              "10 20 460 268 0 0 1512 982 ");

    auto rival = titled({{0, 0}, {100, 100}});
    EXPECT_FALSE(rival->setFrameAutosaveName("Main Window"));  // still open elsewhere
    // Closing frees the autosave name; without this the second window would be refused as the
    // rival was.
    first->close();

    NSUserDefaults::resetForTesting();  // as a new process would read it
    auto second = titled({{0, 0}, {460, 240}});
    // Puts the window at {526, 476} first, so that finding it at {10, 20} afterwards proves that
    // setting the name restored the saved frame.
    second->center();
    ASSERT_TRUE(second->setFrameAutosaveName("Main Window"));
    EXPECT_EQ(second->frame(), (NSRect{{10, 20}, {460, 268}}));
}

TEST_F(NSWindowTest, DelegateHearsThroughTheRuntimeAndClosingReleasesOnlyWhenAsked) {
    auto delegate = std::make_shared<Recorder>();
    auto window = titled({{0, 0}, {200, 100}});
    auto panel = std::make_shared<DragPanel>();
    window->setDelegate(delegate);
    EXPECT_TRUE(delegate->conformsToProtocol(NSWindow::delegateProtocol()));
    window->makeKeyAndOrderFront(nullptr);
    panel->setLevel(NSFloatingWindowLevel);
    panel->orderFront(nullptr);
    // Ordered front after the panel, yet it stays behind: the level counts before the order of the
    // calls.
    window->orderFront(nullptr);
    EXPECT_EQ(sim::Windows::visible().front(), panel);  // floating stays above
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(NSApplication::sharedApplication()->keyWindow(), window);

    // Changes both origin and size, and the move is reported before the resize. The height given
    // is that of the frame, title bar included, so it shrinks from 128 to 100.
    window->setFrame({{5, 5}, {300, 100}}, true);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"move", "resize"}));
    delegate->calls.clear();

    delegate->allowClose = false;
    // The refused click asks the delegate and stops there. The later list holds "should" twice but
    // "close" once, so neither the refusal nor the repeated close() sent another closing notice.
    EXPECT_TRUE(sim::Windows::clickCloseButton(*window) == false);
    EXPECT_TRUE(window->isVisible());
    delegate->allowClose = true;
    EXPECT_TRUE(sim::Windows::clickCloseButton(*window));
    window->close();  // already closed: nothing more
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"should", "should", "close"}));
    EXPECT_FALSE(window->isVisible());
    // Released is a state of the window, not the end of the object: the test's pointer stays
    // valid, but the content view is gone and the application no longer lists the window.
    EXPECT_TRUE(window->isReleased());
    EXPECT_EQ(window->contentView(), nullptr);

    auto beeps = sim::Keyboard::beepCount();
    // This style lacks the closable flag, so the click fails and beeps once. The count is compared
    // with an earlier reading because it may not start at zero.
    EXPECT_FALSE(sim::Windows::clickCloseButton(*std::make_shared<NSWindow>(
        NSRect{{0, 0}, {10, 10}}, NSWindowStyleMaskTitled, NSBackingStoreType::buffered, false)));
    EXPECT_EQ(sim::Keyboard::beepCount(), beeps + 1);  // no close button

    panel->close();
    EXPECT_FALSE(panel->isReleased());  // panels stay by default
    auto windows = NSApplication::sharedApplication()->windows();
    EXPECT_NE(std::find(windows.begin(), windows.end(), panel), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), window), windows.end());
}

TEST_F(NSWindowTest, DraggingMovesAWindowThatIsMovableByItsBackground) {
    auto panel = std::make_shared<DragPanel>();
    panel->setMovableByWindowBackground(true);
    panel->orderFront(nullptr);
    // The pointer travels {40, -20} in two steps, which takes the origin from {100, 100} to {140,
    // 80}. Each step reports {20, 10}, positive in y for a downward move. The release at {150, 90}
    // minus the new origin gives {10, 10}.
    sim::Windows::drag(*panel, {110, 110}, {150, 90}, 2);
    EXPECT_EQ(panel->frame().origin, (NSPoint{140, 80}));
    // deltaY grows downwards, as on the platform.
    EXPECT_EQ(panel->deltas, (std::vector<NSPoint>{{20, 10}, {20, 10}}));
    ASSERT_EQ(panel->ups.size(), 1u);
    EXPECT_EQ(panel->ups[0], (NSPoint{10, 10}));  // in the window, which moved along

    panel->setMovableByWindowBackground(false);
    sim::Windows::drag(*panel, {150, 90}, {300, 300});
    EXPECT_EQ(panel->frame().origin, (NSPoint{140, 80}));  // no title bar to hold

    auto window = titled({{0, 0}, {200, 100}});
    window->orderFront(nullptr);
    // The window's frame is 128 high: y = 50 lies in the content, while y = 120 falls in the title
    // bar between 100 and 128 and moves the window by {30, 20}.
    sim::Windows::drag(*window, {50, 50}, {80, 50});  // content area: stays
    EXPECT_EQ(window->frame().origin, (NSPoint{0, 0}));
    sim::Windows::drag(*window, {50, 120}, {80, 140});  // title bar: moves
    EXPECT_EQ(window->frame().origin, (NSPoint{30, 20}));
}

TEST_F(NSWindowTest, AMouseDownOnAFocusableViewMakesItFirstResponder) {
    auto window = titled({{0, 0}, {200, 100}});
    auto content = std::make_shared<NSView>();
    window->setContentView(content);
    auto field = std::make_shared<FocusView>();
    field->setFrame({{10, 10}, {50, 20}});
    content->addSubview(field);
    EXPECT_EQ(window->firstResponder(), window);
    // The point lies inside the field, which spans 10 to 60 across and 10 to 30 up. The view gets
    // the focus and also the mouse-down itself.
    sim::Windows::click(*window, {20, 15});
    EXPECT_EQ(window->firstResponder(), field);
    EXPECT_EQ(field->downs, 1);
    window->makeFirstResponder(nullptr);
    // Clearing the first responder falls back to the window, so firstResponder() is not null here.
    EXPECT_EQ(window->firstResponder(), window);
}

TEST_F(NSWindowTest, ClosingAWindowTakesTheFocusFromItsView) {
    // Runs with and without release on close, since the view must lose the focus exactly once
    // either way, and a second close must not ask it again.
    for (bool released : {true, false}) {
        auto window = titled({{0, 0}, {200, 100}});
        window->setReleasedWhenClosed(released);
        auto content = std::make_shared<NSView>();
        window->setContentView(content);
        auto field = std::make_shared<FocusView>();
        field->setFrame({{10, 10}, {50, 20}});
        content->addSubview(field);
        window->makeKeyAndOrderFront(nullptr);
        ASSERT_TRUE(window->makeFirstResponder(field));

        window->close();
        EXPECT_EQ(field->resigns, 1) << "released when closed: " << released;
        EXPECT_EQ(window->firstResponder(), window);
        window->close();  // closed already
        EXPECT_EQ(field->resigns, 1);
    }
}

TEST_F(NSWindowTest, LiveResizeKeepsTheAspectRatioAndTheLimits) {
    struct Case {
        NSSize proposed;
        NSSize expected;
    };
    // The ratio 144:64 is 2.25, and the height offered is ignored: 145 wide gives about 64.44. A
    // width of 50 would give 22.2 and is raised to the minimum, while 1000 would give 444.4 and is
    // cut to the maximum. Both limits have the same ratio, so clamping keeps it.
    const Case cases[] = {
        {{288, 10}, {288, 128}},  // height follows the width
        {{145, 64}, {145, 145 * 64.0 / 144}},
        {{50, 50}, {108, 48}},      // minimum
        {{1000, 500}, {432, 192}},  // maximum
    };
    for (const auto& c : cases) {
        // A new panel per case, because a resize changes the frame from which the next one would
        // start.
        auto panel = std::make_shared<DragPanel>();
        auto delegate = std::make_shared<Recorder>();
        panel->setDelegate(delegate);
        panel->setContentAspectRatio({144, 64});
        panel->setContentMinSize({108, 48});
        panel->setContentMaxSize({432, 192});
        double top = NSMaxY(panel->frame());
        NSSize got = sim::Windows::resize(*panel, c.proposed);
        EXPECT_DOUBLE_EQ(got.width, c.expected.width);
        EXPECT_DOUBLE_EQ(got.height, c.expected.height);
        // The top is at 164, so growing to a height of 128 has to lower the origin to y = 36.
        EXPECT_DOUBLE_EQ(NSMaxY(panel->frame()), top);  // the top edge stays
        // Checks the first and last callbacks, leaving open how many moves and resizes are
        // reported between them.
        EXPECT_EQ(delegate->calls.front(), "start");
        EXPECT_EQ(delegate->calls.back(), "end");
        EXPECT_EQ(delegate->last, panel);
    }
}

TEST_F(NSWindowTest, ScreensAtAnyOriginDecideTheWindowsScreen) {
    // The left screen covers x from -1920 to 0 and y from 200 to 1280, so negative coordinates are
    // ordinary positions here.
    sim::Screens::set({{"Left", {{-1920, 200}, {1920, 1080}}}, {"Main", {{0, 0}, {1512, 982}}}});
    auto window = titled({{-500, 300}, {400, 200}});
    ASSERT_NE(window->screen(), nullptr);
    EXPECT_EQ(window->screen()->localizedName(), "Left");
    // The window spans -100 to 300, with 100 points on the left screen and 300 on the main one;
    // the larger share decides, not the origin.
    window->setFrameOrigin({-100, 300});  // mostly on the main screen
    EXPECT_EQ(window->screen()->localizedName(), "Main");
    window->setFrameOrigin({5000, 5000});
    // A window that touches no screen has none, so callers must expect null.
    EXPECT_EQ(window->screen(), nullptr);
    window->setFrameOrigin({-1000, 400});
    window->center();  // on its own screen, from that screen's origin
    // Gives x = -1160 and y = 768, using the frame height of 228 and not the content height of
    // 200.
    EXPECT_EQ(window->frame().origin.x, -1920 + (1920 - 400) / 2.0);
    EXPECT_EQ(window->frame().origin.y, 200 + (1080 - 228) * 2.0 / 3);
}
