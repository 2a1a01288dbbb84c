/*
 * Takes one line of text at a time, runs it as a command against the simulated hardware, menus and
 * clock, and prints what came of it. execute() is the path such a line follows: it is split into
 * words, looked up in commands_, the program is allowed to settle, the handler runs, and the
 * program settles again under the same deadline. Handlers answer an error text, which execute()
 * prints and counts in failures_, or an empty string for success. runScript() feeds execute() from
 * a file, and judges the script by whether that count rose. The patience is shared by the whole
 * process, while commands, log lines and the quit flag belong to one Console.
 */
#include "platform/console/Console.h"

#include <malloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSStatusBar.h"
#include "platform/audio/AudioHardwareTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/input/KeyboardTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"

namespace sim {
namespace {

// Works a byte at a time, so it cannot fold multi-byte UTF-8 letters; typedTitle() uses ICU for
// those. The lambda takes an unsigned char because std::tolower is undefined for negative values,
// which such bytes are where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A menu title as a person types it: any letter case, and "..." for the
// ellipsis.
std::string typedTitle(const std::string& title) {
    std::string text = title;
    // The search resumes at the replaced spot, which holds no dots any more, so the loop comes to
    // an end. Four dots in a row become an ellipsis and one dot.
    for (std::size_t at = text.find("..."); at != std::string::npos; at = text.find("...", at))
        text.replace(at, 3, "\u2026");
    std::string folded;
    // Full case folding, not mere lowercasing: "Straße" and "STRASSE" both become "strasse".
    // toUTF8String() appends, so folded has to start out empty.
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(folded);
    return folded;
}

// A property the device does not have reads as an empty string, so callers can print or compare
// the answer without a check.
std::string deviceText(AudioObjectID device, AudioObjectPropertySelector selector) {
    auto value = AudioHardware::property(
        device, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    return value ? value->text() : "";
}

// A device by its name or UID, case-insensitively.
std::optional<AudioObjectID> findDevice(const std::string& nameOrUID) {
    // The first match in the order of devices() wins. When two devices share a name, the UID is
    // the way to reach the second one.
    for (auto device : AudioHardware::devices()) {
        if (lower(deviceText(device, kAudioObjectPropertyName)) == lower(nameOrUID) ||
            lower(deviceText(device, kAudioDevicePropertyDeviceUID)) == lower(nameOrUID))
            return device;
    }
    return std::nullopt;
}

// A device counts as an input when it has at least one stream in the input scope; a headset with
// both directions therefore counts too.
bool hasInput(AudioObjectID device) {
    return !AudioHardware::streams(device, kAudioObjectPropertyScopeInput).empty();
}

std::string muteText(AudioObjectID device) {
    auto muted = AudioHardware::isMuted(device, kAudioObjectPropertyScopeInput,
                                        kAudioObjectPropertyElementMain);
    // No value means that there is nothing to mute, which is a different answer from "not muted".
    if (!muted) return "no mute control";
    return *muted ? "muted" : "live";
}

// Answers nullopt for an unknown word, so that the caller can quote the word in its message.
std::optional<NSEventModifierFlags> modifierNamed(const std::string& name) {
    auto n = lower(name);
    if (n == "cmd" || n == "command") return NSEventModifierFlagCommand;
    if (n == "shift") return NSEventModifierFlagShift;
    if (n == "option" || n == "alt") return NSEventModifierFlagOption;
    if (n == "control" || n == "ctrl") return NSEventModifierFlagControl;
    return std::nullopt;
}

AudioDeviceConfig configFor(const std::string& kind, const std::string& name) {
    // Static, so the numbers run on across all consoles of the process and a UID suffix does not
    // come back after an unplug. An unknown kind uses up a number as well, so the numbers may have
    // gaps.
    static int counter = 0;
    ++counter;
    auto suffix = "-SIM-" + std::to_string(counter);
    AudioDeviceConfig config;
    auto k = lower(kind);
    if (k == "usb-mic" || k == "usb")
        config = AudioDeviceConfig::usbMicrophone("USB" + suffix);
    else if (k == "bluetooth" || k == "bt")
        config = AudioDeviceConfig::bluetoothHeadset("BT" + suffix);
    else if (k == "bluetooth-le" || k == "ble")
        config = AudioDeviceConfig::bluetoothLEHeadset("BLE" + suffix);
    else if (k == "builtin-mic")
        config = AudioDeviceConfig::builtInMicrophone();
    else if (k == "virtual-mixer") {
        // Another program's virtual device that mixes the others into one.
        config = AudioDeviceConfig::inputOnly("MIXER" + suffix, "Virtual Mixer", 2);
        // These two fields are what set this device apart from a plain "input" one, so they have
        // to be set after inputOnly() has filled in the rest.
        config.modelUID = "com.vendorsoft.VAE:proxy";
        config.transportType = kAudioDeviceTransportTypeVirtual;
    } else if (k == "input")
        config = AudioDeviceConfig::inputOnly("IN" + suffix, name.empty() ? "Microphone" : name);
    else if (k == "output")
        config = AudioDeviceConfig::outputOnly("OUT" + suffix, name.empty() ? "Speakers" : name);
    else
        return {};
    // Comes after the branches because each of them assigns the whole config, which would wipe out
    // a name set earlier. An unknown kind has already returned a default config, and plug
    // recognizes that by its empty uid.
    if (!name.empty()) config.name = name;
    return config;
}

// Puts the words from index `from` on back together with single spaces. With no words left it
// answers an empty string, which is how plug without a name gets the kind's own name. Wider gaps
// survive only inside double quotes.
std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

}  // namespace

// Quotes may open and close in the middle of a word: ab"c d"e is the single word "abc de". There
// is no escape for a quote character, and a quote left open runs to the end of the line.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // Set by the quote itself, so that "" yields an empty word instead of vanishing. That
            // is why inWord is kept apart from word.empty().
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// The responder set below holds `this`, so the console must stay at one address for as long as it
// is set; the destructor takes it back.
Console::Console(std::ostream& out) : out_(out), log_(std::make_unique<LogCapture>()) {
    addBuiltIns();
    // The person sees each alert as it comes up, and closes it with its
    // first button, as the simulated platform does.
    Alerts::setResponder([this](NSAlert& alert) {
        out_ << "Alert: \"" << alert.messageText() << "\"";
        // An alert without buttons is printed without the closing phrase, but is answered with the
        // first-button code like the others.
        if (!alert.buttons().empty()) out_ << ", closed with \"" << alert.buttons().front() << "\"";
        out_ << "\n";
        std::istringstream text(alert.informativeText());
        for (std::string line; std::getline(text, line);)
            if (!line.empty()) out_ << "  " << line << "\n";
        out_.flush();
        return NSAlertFirstButtonReturn;
    });
}

Console::~Console() {
    // Without this the next alert would call a lambda whose console is gone.
    Alerts::resetResponder();
}

void Console::say(const std::string& line) {
    // std::endl flushes, so the line is out even if the next thing the command does ends the
    // program, as choose may.
    out_ << line << std::endl;
}

void Console::sayStillBusy() {
    std::ostringstream line;
    // The two counts are read now, not when the deadline passed, so they can be lower than they
    // were then. The duration in double prints fractions: 500 ms shows as 0.5.
    line << "The program was still busy after " << std::chrono::duration<double>(patience()).count()
         << " s of real time (" << busyDispatchBlocks() << " block(s) at work, "
         << activeTransferCount()
         << " request(s) in flight): what follows may differ from run to run.";
    say(line.str());
}

namespace {

std::chrono::milliseconds patienceFromEnvironment() {
    const char* text = std::getenv("LUMBREL_CONSOLE_PATIENCE");
    char* end = nullptr;
    const double seconds = text ? std::strtod(text, &end) : 0;
    // The null test has to come first, because end is set by strtod only when there is a text.
    // !(seconds > 0) also turns away NaN, which seconds <= 0 would let through. So "2.5" gives
    // 2500 ms, while "abc", "5s" and "7200" fall back to 20000 ms.
    if (!text || *end != '\0' || !(seconds > 0) || seconds > 3600)
        return std::chrono::milliseconds(20000);
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// The environment is read once, while the program's static objects are set up; a later change to
// the variable has no effect. setPatience() replaces the value for every console, but a command
// already running keeps the deadline it worked out at its start.
std::atomic<long> gPatienceMillis{patienceFromEnvironment().count()};

}  // namespace

std::chrono::milliseconds Console::patience() {
    return std::chrono::milliseconds(gPatienceMillis.load());
}

void Console::setPatience(std::chrono::milliseconds patience) {
    gPatienceMillis = patience.count();
}

// Starts a fresh patience at each call. execute() calls settleUntil() instead, so that its two
// waits share one.
bool Console::settle() {
    return settleUntil(std::chrono::steady_clock::now() + patience());
}

bool Console::settleUntil(std::chrono::steady_clock::time_point deadline) {
    // All three must be zero at once: a finished transfer or dispatch block may have queued
    // main-loop work, and that work may start another.
    const auto quiet = [] {
        return MainLoop::pendingCount() == 0 && busyDispatchBlocks() == 0 &&
               activeTransferCount() == 0;
    };
    for (;;) {
        // Flushing the audio hardware can queue main-loop work, and that work can touch the
        // hardware again, so the two alternate. At least two rounds run, since an idle first round
        // does not end the loop: if runUntilIdle() answers 3, 1, 0, the third round is the last.
        // The cap of four lets work that keeps queuing itself still reach the deadline check
        // below.
        for (int round = 0; round < 4; ++round) {
            AudioHardware::flush();
            if (MainLoop::runUntilIdle() == 0 && round > 0) break;
        }
        // Tested before the deadline, so a call whose deadline has already passed still makes one
        // full pass, and succeeds if nothing is left to do.
        if (quiet()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The cast cuts off fractions, so 0.4 ms left would become 0; the added millisecond keeps
        // the wait from being empty and the loop from spinning. Once this returns, the loop starts
        // over, because the work just done may have left hardware callbacks to flush.
        MainLoop::runUntil(quiet,
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                               std::chrono::milliseconds(1));
    }
}

void Console::addCommand(const std::string& name, const std::string& usage, const std::string& help,
                         Handler handler) {
    // The name is stored as given, but execute() looks it up in lower case, so a name with a
    // capital letter would not be found. A handler must not register its own name again while it
    // runs, as that would replace the function being executed.
    commands_[name] = {usage, help, std::move(handler)};
}

void Console::addStateSection(std::function<void(std::ostream&)> section) {
    stateSections_.push_back(std::move(section));
}

bool Console::execute(const std::string& line) {
    auto words = splitCommandLine(line);
    // Blank and comment lines return before any settling, hook or failure count. Reading
    // words[0][0] is valid even for an empty first word (a line starting with ""), since it then
    // gives the terminating null; such a line ends up as an unknown command.
    if (words.empty() || words[0][0] == '#') return !quit_;
    auto it = commands_.find(lower(words[0]));
    if (it == commands_.end()) {
        out_ << "Unknown command \"" << words[0] << "\". Type help for the list." << std::endl;
        // An unknown command counts as a failure, but neither settles nor runs the hooks below.
        ++failures_;
        return !quit_;
    }
    Arguments args(words.begin() + 1, words.end());
    // One patience for the whole command: what it shows and what it did.
    commandDeadline_ = std::chrono::steady_clock::now() + patience();
    // Finishes what was pending before the command, so that the handler acts on the program's
    // current state.
    bool settled = settleUntil(commandDeadline_);
    // Created after the first settle, so that lines from earlier work are not held against this
    // command, and kept through the second settle, so that a save that fails late is still seen by
    // unsavedCheck_.
    LogCapture log;  // what the command could not keep shows there
    // Handlers report failure by their text alone; printing and counting happen here once, so a
    // handler should not print its own error as well.
    auto error = it->second.handler(args);
    // The call stands on the left so that it runs in any case. With the sides swapped, a false
    // from the first settle would skip the second.
    settled = settleUntil(commandDeadline_) && settled;
    // Asked only when the handler had no error, so one command adds at most one failure.
    if (error.empty() && unsavedCheck_) {
        if (auto unsaved = unsavedCheck_(log)) error = "Done for this run only: " + *unsaved;
    }
    if (!error.empty()) {
        out_ << error << std::endl;
        ++failures_;
    }
    // Being still busy is a notice, not a failure: failures_ stays as it is.
    if (!settled) sayStillBusy();
    // Runs after the failure count is up to date and also after quit, so the hook sees this
    // command's outcome in failures() and quitRequested().
    if (afterCommand_) afterCommand_();
    keepLogBounded();
    return !quit_;
}

void Console::keepLogBounded() {
    // Now and then, not at every command: moving the lines costs as many
    // as there are.
    if (++sinceLogTrimmed_ < kLogTrimEvery) return;
    // The first 63 calls return above and the 64th swaps the capture. Between swaps log_ keeps
    // growing, so the lines held in all can exceed kKeptLogLines by what came since the last swap.
    sinceLogTrimmed_ = 0;
    // The new capture is listening before the old one stops: a line that
    // comes meanwhile may show twice, never not at all.
    auto older = std::exchange(log_, std::make_unique<LogCapture>());
    auto lines = older->lines();
    older.reset();
    // Appending at the back keeps olderLog_ oldest first, which the log command relies on, and the
    // trim below drops from the front. With 9990 lines kept and 30 new ones, the 20 oldest go.
    for (auto& line : lines) olderLog_.push_back(std::move(line));
    while (olderLog_.size() > kKeptLogLines) olderLog_.pop_front();
}

bool Console::runScript(const std::string& path, std::size_t skipLines) {
    std::ifstream in(path);
    if (!in) {
        out_ << "Cannot read script " << path << std::endl;
        return false;
    }
    // Compared at the end, so failures from earlier commands, or added by addEarlierFailures(), do
    // not make this script fail.
    const int before = failures_;
    std::string line;
    scriptLinesRead_ = 0;
    // Quit and the stop check are asked before getline, so a line that will not run is neither
    // read nor counted. scriptLinesRead() can therefore serve as skipLines for a later run: after
    // a stop at 5, the next run starts with the sixth line.
    while (!quit_ && !(stopCheck_ && stopCheck_()) && std::getline(in, line)) {
        // Counts before it filters, so skipped, blank and comment lines are included and the
        // number matches the line's place in the file.
        if (++scriptLinesRead_ <= skipLines || line.empty() || line[0] == '#') continue;
        out_ << "> " << line << std::endl;
        execute(line);
    }
    return failures_ == before;
}

// The menu and bezel parts appear only while there is one to show; the device and alert headings
// are printed even when nothing follows them.
std::string Console::state() {
    std::ostringstream s;
    s << "Status item: image " << (StatusBar::item() ? StatusBar::imageName() : "(none)")
      << (StatusBar::imageIsTemplate() ? " (template)" : "") << "\n";
    if (auto menu = Menus::openMenu()) {
        s << "Open menu:";
        for (const auto& title : Menus::titles()) s << " [" << title << "]";
        s << "\n";
    }
    s << "Devices:\n";
    for (auto device : AudioHardware::devices()) {
        // Output-only devices are left out here; the devices command lists them.
        if (!hasInput(device)) continue;
        s << "  " << deviceText(device, kAudioObjectPropertyName) << ": " << muteText(device)
          << (AudioHardware::defaultInputDevice() == device ? " (default input)" : "") << "\n";
    }
    if (auto bezel = Bezels::current())
        s << "Bezel on screen: \"" << bezel->messageText << "\" (" << bezel->iconName << ")\n";
    auto alerts = Alerts::shown();
    s << "Alerts shown: " << Alerts::shownCount() << "\n";
    for (const auto& alert : alerts) s << "  \"" << alert.messageText << "\"\n";
    // Added sections come last, in the order they were registered.
    for (const auto& section : stateSections_) section(s);
    return s.str();
}

// Called from the constructor, so a command the program adds later under the same name takes the
// place of the built-in one. The handlers hold `this`, which is sound because commands_ belongs to
// the same console.
void Console::addBuiltIns() {
    addCommand("help", "help", "list the commands", [this](const Arguments&) {
        // The map is sorted, so the list is alphabetical. Usage texts are padded to 36 columns:
        // "quit" gets 32 spaces, and a text of 36 or more characters gets one.
        for (const auto& [name, command] : commands_)
            out_ << "  " << command.usage
                 << std::string(command.usage.size() < 36 ? 36 - command.usage.size() : 1, ' ')
                 << command.help << "\n";
        out_.flush();
        return std::string();
    });
    addCommand("quit", "quit", "quit Lumbrel", [this](const Arguments&) {
        // Only sets the flag. execute() still settles and runs its hooks for this command before
        // it answers false.
        quit_ = true;
        return std::string();
    });
    addCommand("key", "key press|release <code> [cmd shift option control]",
               "press or release a key by its key code, with modifiers",
               [this](const Arguments& args) -> std::string {
                   if (args.size() < 2) return "Usage: key press|release <code> [modifiers]";
                   char* end = nullptr;
                   long code = std::strtol(args[1].c_str(), &end, 10);
                   // The *end test turns away "12x", where strtol stops at the x. The range test
                   // also covers numbers too large for a long, which strtol clamps to its limits.
                   if (*end != '\0' || code < 0 || code > 127) return "Key code must be 0 to 127.";
                   NSEventModifierFlags flags = 0;
                   // All modifiers are checked before any key moves, so a misspelt one leaves the
                   // keyboard untouched.
                   for (std::size_t i = 2; i < args.size(); ++i) {
                       auto flag = modifierNamed(args[i]);
                       if (!flag) return "Unknown modifier \"" + args[i] + "\".";
                       flags |= *flag;
                   }
                   if (args[0] == "press")
                       Keyboard::press(static_cast<UInt16>(code), flags);
                   else if (args[0] == "release")
                       Keyboard::release(static_cast<UInt16>(code));
                   else
                       return "Usage: key press|release <code> [modifiers]";
                   say((args[0] == "press" ? "Pressed key " : "Released key ") + args[1] +
                       (args.size() > 2 ? " with " + join(args, 2) : std::string()) + ".");
                   return "";
               });
    addCommand("double-tap", "double-tap cmd|shift|option|control",
               "tap a modifier key twice in quick succession",
               [this](const Arguments& args) -> std::string {
                   if (args.size() != 1) return "Usage: double-tap cmd|shift|option|control";
                   auto flag = modifierNamed(args[0]);
                   if (!flag) return "Unknown modifier \"" + args[0] + "\".";
                   // The handler neither waits nor settles between the two taps, which keeps them
                   // close enough together to count as a double tap.
                   Keyboard::tapModifier(*flag);
                   Keyboard::tapModifier(*flag);
                   say("Tapped " + lower(args[0]) + " twice.");
                   return "";
               });
    addCommand("click", "click [left|right|control]",
               "click the status item (control: a left click with Control held)",
               [this](const Arguments& args) -> std::string {
                   if (!StatusBar::item()) return "There is no status item.";
                   auto how = args.empty() ? "left" : lower(args[0]);
                   if (how == "left")
                       StatusBar::click(MouseButton::left);
                   else if (how == "right")
                       StatusBar::click(MouseButton::right);
                   else if (how == "control")
                       StatusBar::click(MouseButton::left, NSEventModifierFlagControl);
                   else
                       return "Usage: click [left|right|control]";
                   say(how == "control" ? "Clicked the status item with Control held."
                                        : "Clicked the status item (" + how + ").");
                   return "";
               });
    addCommand("menu", "menu", "show the items of the open menu",
               [this](const Arguments&) -> std::string {
                   if (!Menus::openMenu()) return "No menu is open.";
                   for (const auto& item : Menus::items()) {
                       // Separators are drawn as a rule and skip the state and title handling
                       // below.
                       if (item.separator) {
                           out_ << "  ----\n";
                           continue;
                       }
                       // "* " marks an item that is switched on; the two spaces for the others
                       // keep the titles in line.
                       out_ << "  " << (item.state == NSControlStateValueOn ? "* " : "  ")
                            << item.title << (item.enabled ? "" : " (disabled)") << "\n";
                   }
                   out_.flush();
                   return "";
               });
    addCommand("choose", "choose <menu item title>",
               "choose an item of the open menu (any letter case; ... for …)",
               [this](const Arguments& args) -> std::string {
                   if (args.empty()) return "Usage: choose <menu item title>";
                   if (!Menus::openMenu()) return "No menu is open.";
                   // The words are joined again, so a title with spaces needs no quotes.
                   const auto typed = join(args, 0);
                   std::optional<std::string> title;
                   // Disabled items are passed over, so when two items share a title the enabled
                   // one is found. "preferences..." matches "Preferences…", since both sides go
                   // through typedTitle().
                   for (const auto& item : Menus::items())
                       if (!item.separator && item.enabled &&
                           typedTitle(item.title) == typedTitle(typed)) {
                           // Keeps the menu's own spelling, because Menus::choose() below gets
                           // this title and not what was typed.
                           title = item.title;
                           break;
                       }
                   if (!title) return "No enabled item \"" + typed + "\" in the menu.";
                   // Said first: the item may end the program.
                   say("Chose \"" + *title + "\".");
                   Menus::choose(*title);
                   return "";
               });
    addCommand("close-menu", "close-menu", "dismiss the open menu",
               [this](const Arguments&) -> std::string {
                   if (!Menus::openMenu()) return "No menu is open.";
                   Menus::close();
                   say("Closed the menu.");
                   return "";
               });
    addCommand("devices", "devices", "list the audio devices", [this](const Arguments&) {
        for (auto device : AudioHardware::devices()) {
            out_ << "  " << deviceText(device, kAudioObjectPropertyName) << " ["
                 << deviceText(device, kAudioDevicePropertyDeviceUID) << "] "
                 << (hasInput(device) ? muteText(device) : "output only")
                 << (AudioHardware::defaultInputDevice() == device ? " (default input)" : "")
                 << "\n";
        }
        out_.flush();
        return std::string();
    });
    addCommand("plug",
               "plug usb-mic|bluetooth|bluetooth-le|builtin-mic|input|output|virtual-mixer [name]",
               "connect an audio device", [this](const Arguments& args) -> std::string {
                   if (args.empty()) return "Usage: plug <kind> [name]";
                   auto config = configFor(args[0], join(args, 1));
                   // An empty uid is how configFor() reports a kind it does not know.
                   if (config.uid.empty()) return "Unknown device kind \"" + args[0] + "\".";
                   // Matters most for builtin-mic, the one kind configFor() creates without a
                   // numbered suffix.
                   if (findDevice(config.uid)) return "That device is connected already.";
                   AudioHardware::addDevice(config);
                   say("Connected \"" + config.name + "\" [" + config.uid + "].");
                   return "";
               });
    addCommand("unplug", "unplug <name or uid>", "disconnect an audio device",
               [this](const Arguments& args) -> std::string {
                   auto device = findDevice(join(args, 0));
                   if (!device) return "No device \"" + join(args, 0) + "\".";
                   // Read before the removal, since the device's properties can no longer be
                   // looked up afterwards.
                   auto name = deviceText(*device, kAudioObjectPropertyName);
                   AudioHardware::removeDevice(*device);
                   say("Disconnected \"" + name + "\".");
                   return "";
               });
    addCommand(
        "default-input", "default-input <name or uid>", "make a device the default input",
        [this](const Arguments& args) -> std::string {
            auto device = findDevice(join(args, 0));
            if (!device) return "No device \"" + join(args, 0) + "\".";
            // Checked before anything is set, so a refused command leaves the default input as it
            // was.
            if (!hasInput(*device)) return "That device has no input.";
            AudioHardware::setDefaultInputDevice(*device);
            say("\"" + deviceText(*device, kAudioObjectPropertyName) + "\" is the default input.");
            return "";
        });
    addCommand("external-mute", "external-mute <name or uid> on|off",
               "another program mutes or unmutes a device",
               [this](const Arguments& args) -> std::string {
                   if (args.size() < 2) return "Usage: external-mute <name or uid> on|off";
                   auto onOff = lower(args.back());
                   if (onOff != "on" && onOff != "off") return "Say on or off.";
                   // The last word is the switch and the words before it are the name, so
                   // external-mute USB Mic on reaches the device "USB Mic" without quotes.
                   auto name = join(Arguments(args.begin(), args.end() - 1), 0);
                   auto device = findDevice(name);
                   if (!device) return "No device \"" + name + "\".";
                   if (!AudioHardware::setMute(*device, kAudioObjectPropertyScopeInput,
                                               kAudioObjectPropertyElementMain, onOff == "on"))
                       return "That device has no mute control.";
                   say(std::string("Another program ") + (onOff == "on" ? "muted" : "unmuted") +
                       " \"" + deviceText(*device, kAudioObjectPropertyName) + "\".");
                   return "";
               });
    addCommand(
        "lid", "lid close|open", "close or open the laptop's lid (an external display stays)",
        [this](const Arguments& args) -> std::string {
            if (args.size() != 1 || (args[0] != "close" && args[0] != "open"))
                return "Usage: lid close|open";
            // rfind with position 0 can match only at the start, so this asks whether the model
            // begins with "MacBook".
            if (const auto model = hostModel(); model.rfind("MacBook", 0) != 0)
                return "This Mac (" + model + ") has no lid.";
            const NSRect builtIn{{0, 0}, {1512, 982}};
            // Starts at x = 1512, where the built-in screen's width ends, so the two lie side by
            // side without overlap. Screens::set() below gets the full list of screens in both
            // cases, not a change to it.
            const NSRect external{{1512, 0}, {2560, 1440}};
            if (args[0] == "close")
                Screens::set({{"DELL U2720Q", external}});
            else if (args[0] == "open")
                Screens::set({{"Built-in Retina Display", builtIn}, {"DELL U2720Q", external}});
            else
                return "Usage: lid close|open";
            say(args[0] == "close" ? "Closed the lid: only the external display is left."
                                   : "Opened the lid.");
            return "";
        });
    addCommand(
        "wait", "wait <seconds>", "let simulated time pass",
        [this](const Arguments& args) -> std::string {
            if (args.size() != 1) return "Usage: wait <seconds>";
            char* end = nullptr;
            double seconds = std::strtod(args[0].c_str(), &end);
            // !(seconds >= 0) rejects NaN along with negative numbers; 0 is allowed.
            if (*end != '\0' || !(seconds >= 0) || seconds > 86400)
                return "Give 0 to 86400 seconds.";
            // sim::seconds is qualified because the local variable hides it. On the virtual clock
            // the steps share the command's one deadline; once that has passed, a step still gets
            // a single settling pass. Otherwise the wait takes real time, and fractions of a
            // millisecond are dropped: 1.5 gives 1500 ms.
            if (isVirtualClock())
                advanceAndRun(sim::seconds(seconds), [this] { settleUntil(commandDeadline_); });
            else
                MainLoop::runFor(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
            std::ostringstream text;
            text << seconds << (seconds == 1 ? " second" : " seconds") << " passed.";
            say(text.str());
            return "";
        });
    addCommand("state", "state", "show the status item, devices, bezel, alerts and more",
               [this](const Arguments&) {
                   out_ << state();
                   out_.flush();
                   return std::string();
               });
    addCommand("memory", "memory", "show the heap in use and the descriptors open",
               [this](const Arguments& args) -> std::string {
                   if (!args.empty()) return "Usage: memory";
                   std::size_t descriptors = 0;
                   std::error_code error;
                   // Uses the error_code forms, so a missing or unreadable directory ends the
                   // count instead of throwing. The iterator holds the directory open while it
                   // walks, so its own descriptor is among those counted.
                   for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
                        !error && it != std::filesystem::directory_iterator(); it.increment(error))
                       ++descriptors;
                   const auto heap = ::mallinfo2();
                   say("Memory: " + std::to_string(heap.uordblks) + " bytes of heap in use, " +
                       std::to_string(descriptors) + " descriptors open.");
                   return "";
               });
    addCommand("log", "log [count]", "show the most recent log lines",
               [this](const Arguments& args) -> std::string {
                   std::size_t count = 20;
                   if (!args.empty()) {
                       char* end = nullptr;
                       long n = std::strtol(args[0].c_str(), &end, 10);
                       if (*end != '\0' || n <= 0) return "Usage: log [count]";
                       count = static_cast<std::size_t>(n);
                   }
                   // Older lines first and then those of the current capture, so the list runs
                   // from oldest to newest.
                   std::vector<std::string> lines(olderLog_.begin(), olderLog_.end());
                   for (auto& line : log_->lines()) lines.push_back(std::move(line));
                   // With 30 lines and a count of 20 it starts at index 10. The size test prevents
                   // the unsigned subtraction from wrapping around when there are fewer lines than
                   // asked for.
                   for (std::size_t i = lines.size() > count ? lines.size() - count : 0;
                        i < lines.size(); ++i)
                       out_ << "  " << lines[i] << "\n";
                   out_.flush();
                   return "";
               });
}

}  // namespace sim
