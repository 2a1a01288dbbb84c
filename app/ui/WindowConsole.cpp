/*
 * Adds console commands that work the application's windows as a user would: open, close, press,
 * pick, drag, record. Apart from opening, a command first finds its window through one shared
 * lookup that demands a visible one, then drives it through the sim helpers. A handler returns
 * usage or error text, or an empty string once it has printed its own result. The handlers hold
 * the application delegate weakly and report that it is not running once it is gone.
 */
#include "app/ui/WindowConsole.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/hotkeys/RecordView.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/AppWindows.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/console/Console.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/swiftui/NSHostingView.h"
#include "platform/swiftui/NSHostingViewTesting.h"

namespace {

using ConsoleArguments = sim::Console::Arguments;
using WeakDelegate = std::weak_ptr<AppDelegate>;

constexpr const char* windowNames = "status|preferences|about|onboarding";

// The whole text has to be a number: "-3.5" passes, "12px" does not. Empty text needs its own
// test, since strtod would stop at once on the terminator and it would read as 0. Callers check
// the range.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != '\0') return std::nullopt;
    return value;
}

// Stream formatting drops trailing zeros and keeps six significant digits: 440.0 prints as 440 and
// 12.5 as 12.5.
std::string format(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string describeFrame(const NSWindow& window) {
    NSRect f = window.frame();
    return format(f.origin.x) + " " + format(f.origin.y) + " " + format(f.size.width) + " × " +
           format(f.size.height);
}

// The named window when it is open.
std::shared_ptr<NSWindow> openWindow(const WeakDelegate& weak, const std::string& name,
                                     std::string& error) {
    // A null result comes with `error` filled in; on success `error` is left untouched.
    auto delegate = weak.lock();
    if (!delegate) {
        error = "Lumbrel is not running.";
        return nullptr;
    }
    auto window = delegate->windows().window(name);
    // The name is checked only when no window was found, so a misspelt name gets the list of names
    // and a known one goes on to the message below.
    if (!window && name != "status" && name != "preferences" && name != "about" &&
        name != "onboarding") {
        error = std::string("Windows are ") + windowNames + ".";
        return nullptr;
    }
    // A window that exists but is hidden counts as not open.
    if (!window || !window->isVisible()) {
        error = "The " + name + " window is not open.";
        return nullptr;
    }
    return window;
}

// A frame at 100 200 with size 300 × 80 gives the point 250, 240, in the same coordinates as the
// frame.
NSPoint centre(const NSWindow& window) {
    NSRect f = window.frame();
    return {f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
}

// Opening is handled first, because the window may not exist yet; the other verbs need one that is
// already open.
std::string windowCommand(sim::Console& console, const WeakDelegate& weak,
                          const ConsoleArguments& args) {
    const std::string usage = std::string("Usage: window open|close|show|frame ") + windowNames;
    if (args.size() != 2) return usage;
    const auto& what = args[0];
    const auto& name = args[1];
    auto delegate = weak.lock();
    if (!delegate) return "Lumbrel is not running.";
    if (what == "open") {
        static const std::map<std::string, const char*> actions{
            {"status", "toggleMicStatusWindowWithSender:"},
            {"preferences", "openPreferencesWindowWithSender:"},
            {"about", "openAboutWindowWithSender:"},
            {"onboarding", "openOnboardingWindowWithSender:"}};
        auto action = actions.find(name);
        if (action == actions.end()) return std::string("Windows are ") + windowNames + ".";
        // This check has to come before the message is sent: the status action both shows and
        // hides its window, as the menu uses it, so sending it to an open window would close it.
        // Preferences and about have no early return, and their action is sent again.
        auto open = delegate->windows().window(name);
        if (open && open->isVisible()) {
            // Another onboarding would be a second window over the first.
            if (name == "onboarding") return "The onboarding window is open already.";
            if (name == "status") {
                console.say("The status window is open already.");
                return "";
            }
        }
        // The message goes straight to the delegate, which is also its own sender. The window is
        // looked up again afterwards, since the action may just have created it.
        objc_msgSend<void>(delegate.get(), action->second, id(delegate));
        auto window = delegate->windows().window(name);
        if (window && window->isVisible())
            console.say("The " + name + " window is open: \"" + window->title() + "\".");
        else if (name == "onboarding")
            console.say("Onboarding is complete: its window closed at once.");
        else
            console.say("Asked for the " + name + " window; it did not open.");
        // A window that did not open has been reported above, so this is not returned as an error.
        return "";
    }
    std::string error;
    auto window = openWindow(weak, name, error);
    if (!window) return error;
    if (what == "close") {
        if (!sim::Windows::clickCloseButton(*window))
            return "The " + name + " window has no close button.";
        // Clicking the button does not prove that the window closed, so the answer goes by its
        // visibility afterwards.
        console.say(window->isVisible() ? "The " + name + " window stayed open."
                                        : "Closed the " + name + " window.");
        return "";
    }
    if (what == "show") {
        std::cout << "\"" << window->title() << "\" at " << describeFrame(*window) << "\n"
                  << sim::Views::dump(*window);
        return "";
    }
    if (what == "frame") {
        std::cout << describeFrame(*window) << "\n";
        return "";
    }
    // An unknown verb gets here only when the named window is open; with it closed, the lookup's
    // message comes first.
    return usage;
}

// Serves press, toggle and pick, told apart by `kind`. The first argument is the window and the
// second the label; the third is the option for pick or the count for press.
std::string controlCommand(sim::Console& console, const WeakDelegate& weak, const std::string& kind,
                           const ConsoleArguments& args) {
    const bool pick = kind == "pick";
    const bool press = kind == "press";
    // Only press may take a third argument as a count; a toggle with three arguments gets the
    // usage text.
    const bool counted = press && args.size() == 3;
    if (args.size() != (pick ? 3u : 2u) && !counted)
        return "Usage: " + kind + " " + windowNames +
               (pick    ? " <picker> <option>"
                : press ? " <label> [n]"
                        : " <label>");
    std::size_t occurrence = 1;
    if (counted) {
        auto n = number(args[2]);
        // The count is a whole number from 1 up: "2" passes, while "0", "1.5" and "x" are turned
        // down before the cast.
        if (!n || *n < 1 || *n != std::floor(*n))
            return "The count says which of the buttons with that label: 1, 2, ...";
        occurrence = static_cast<std::size_t>(*n);
    }
    std::string error;
    auto window = openWindow(weak, args[0], error);
    if (!window) return error;
    // args[2] is read as an option only for pick, whose argument count was checked above. Without
    // a count, press takes the first button with that label.
    bool done = press              ? sim::Views::click(*window, args[1], occurrence)
                : kind == "toggle" ? sim::Views::toggle(*window, args[1])
                                   : sim::Views::pick(*window, args[1], args[2]);
    if (done) {
        console.say(pick    ? "Picked \"" + args[2] + "\" for \"" + args[1] + "\"."
                    : press ? "Pressed \"" + args[1] + "\"" +
                                  (counted ? " (number " + args[2] + ")" : std::string()) + "."
                            : "Switched \"" + args[1] + "\".");
        return "";
    }
    if (pick) return "No enabled picker \"" + args[1] + "\" with the option \"" + args[2] + "\".";
    // A failed press of "OK" with the count 2 answers: No enabled button "OK" number 2.
    return "No enabled " + std::string(press ? "button" : "toggle") + " \"" + args[1] + "\"" +
           (counted ? " number " + args[2] : std::string()) + ".";
}

std::string statusWindowCommand(sim::Console& console, const WeakDelegate& weak,
                                const ConsoleArguments& args) {
    const char* usage = "Usage: statuswindow click|drag <dx> <dy>|resize <width> <height>";
    // Only a missing verb is caught before the lookup; with the status window closed, other
    // mistakes get the message that it is not open.
    if (args.empty()) return usage;
    std::string error;
    auto window = openWindow(weak, "status", error);
    if (!window) return error;
    // A click takes no numbers, so it is handled ahead of the test for three arguments. A click
    // with two numbers falls through to the usage text at the end.
    if (args[0] == "click" && args.size() == 1) {
        sim::Windows::click(*window, centre(*window));
        console.say("Clicked the status window.");
        return "";
    }
    if (args.size() != 3) return usage;
    auto a = number(args[1]);
    auto b = number(args[2]);
    if (!a || !b) return usage;
    if (args[0] == "drag") {
        NSPoint from = centre(*window);
        // Steps of 2 points or more, as a hand moves: the window takes
        // movements of 1 point or less for the jitter of a click.
        const double longest = std::max(std::fabs(*a), std::fabs(*b));
        // An offset of 10 by -3 has the longest side 10, and 10 / 2 = 5 is held to 4 steps. An
        // offset of 3 gives 1.5, cut to 1, and the lower bound of 1 keeps an offset below 2 from
        // ending up with no step at all.
        const int steps = std::clamp(static_cast<int>(longest / 2), 1, 4);
        // The drag starts at the centre and ends at that point plus the offset; in AppKit's
        // coordinates a positive dy moves the window up.
        sim::Windows::drag(*window, from, {from.x + *a, from.y + *b}, steps);
    } else if (args[0] == "resize") {
        if (*a <= 0 || *b <= 0) return "The size must be positive.";
        sim::Windows::resize(*window, {*a, *b});
    } else {
        return usage;
    }
    // The frame is read again after the move or resize, so the line shows what the window
    // accepted, not what was asked for.
    console.say("Status window at " + describeFrame(*window));
    return "";
}

std::string recorderCommand(sim::Console& console, const WeakDelegate& weak,
                            const ConsoleArguments& args) {
    const char* usage = "Usage: recorder focus|unfocus|clear";
    if (args.size() != 1) return usage;
    std::string error;
    auto window = openWindow(weak, "preferences", error);
    if (!window) return error;
    // The hosted views are brought up to date first, so that the search below walks the current
    // tree.
    if (auto host = sim::Views::host(*window)) host->update();
    auto recorder = findRecorder(window->contentView());
    if (!recorder) return "The preferences window has no shortcut recorder.";
    if (args[0] == "focus") {
        // Typed keys are passed to the key window (see addWindowCommands), so this window has to
        // be key for the recorder to hear them.
        window->makeKeyAndOrderFront(nullptr);
        if (!recorder->beginRecording()) return "The recorder refused to record.";
        console.say(
            "Recording: press a key with modifiers (key press <code> <modifiers>) or "
            "double-tap a modifier.");
        return "";
    }
    if (args[0] == "unfocus") {
        // With no view named as first responder, the recorder loses the keyboard focus, as it does
        // when the user clicks elsewhere.
        window->makeFirstResponder(nullptr);
        console.say("Clicked away from the recorder; it shows " +
                    recorder->accessibilityValue().value_or("nothing") + ".");
        return "";
    }
    if (args[0] == "clear") {
        // The hidden clear button is the sign that there is nothing to clear. Otherwise the button
        // itself is clicked, so clearing takes the same path as a user's click.
        if (recorder->clearButton()->isHidden()) return "The recorder shows no shortcut to clear.";
        recorder->clearButton()->performClick();
        console.say("Cleared the shortcut: Lumbrel has none now.");
        return "";
    }
    return usage;
}

}  // namespace

void addWindowCommands(sim::Console& console, const std::shared_ptr<AppDelegate>& delegate) {
    // Typed keys and modifier changes go to the key window, as the
    // application's event dispatch does.
    sim::Keyboard::setApplicationEventHandler([](const std::shared_ptr<NSEvent>& event) {
        // With no key window the event is dropped.
        if (auto window = NSApplication::sharedApplication()->keyWindow()) window->sendEvent(event);
    });

    // The handlers may outlast the delegate, so each locks this weak pointer when it runs. The
    // console is captured as a bare pointer and has to live as long as its commands can be called.
    WeakDelegate weak = delegate;
    auto* c = &console;
    console.addCommand(
        "window", std::string("window open|close|show|frame ") + windowNames,
        "open or close a window, print its view tree (show) or its frame",
        [c, weak](const ConsoleArguments& args) { return windowCommand(*c, weak, args); });
    console.addCommand("press", std::string("press ") + windowNames + " <label> [n]",
                       "press a button of a window by its label (the n-th of that label)",
                       [c, weak](const ConsoleArguments& args) {
                           return controlCommand(*c, weak, "press", args);
                       });
    console.addCommand("toggle", std::string("toggle ") + windowNames + " <label>",
                       "switch a check box of a window by its label",
                       [c, weak](const ConsoleArguments& args) {
                           return controlCommand(*c, weak, "toggle", args);
                       });
    console.addCommand(
        "pick", std::string("pick ") + windowNames + " <picker> <option>",
        "choose an option of a pop-up picker by their labels",
        [c, weak](const ConsoleArguments& args) { return controlCommand(*c, weak, "pick", args); });
    console.addCommand(
        "statuswindow", "statuswindow click|drag <dx> <dy>|resize <width> <height>",
        "click the status window, drag it by an offset, or resize it as a user",
        [c, weak](const ConsoleArguments& args) { return statusWindowCommand(*c, weak, args); });
    console.addCommand(
        "recorder", "recorder focus|unfocus|clear",
        "click into the preferences' shortcut recorder, click away, or clear it",
        [c, weak](const ConsoleArguments& args) { return recorderCommand(*c, weak, args); });
}

// Searches depth first, a view before its subviews, and returns the first recorder met. A null
// view gives null, so a window without a content view needs no test by the caller.
std::shared_ptr<RecordView> findRecorder(const std::shared_ptr<NSView>& view) {
    if (!view) return nullptr;
    if (auto recorder = std::dynamic_pointer_cast<RecordView>(view)) return recorder;
    for (const auto& sub : view->subviews())
        if (auto recorder = findRecorder(sub)) return recorder;
    return nullptr;
}
