/*
 * Registers console commands that read and change the app's settings, drive the simulated session
 * and update feed, and check facts for scripts, and adds a section to the console's state
 * printout. Handlers answer an empty string for success and a message for failure. One table maps
 * a setting's name to functions that parse, read and normalise its text; set and expect setting
 * both look names up there. The set and pushtotalk commands write while the log is being captured,
 * since the log is where a failed save shows up. Handlers hold the app delegate weakly and lock it
 * when they run.
 */
#include "app/ui/LumbrelConsole.h"

#include <cerrno>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "app/hotkeys/HotKey.h"
#include "app/hotkeys/HotKeyCenter.h"
#include "app/hotkeys/Key.h"
#include "app/settings/AppSettings.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/AppWindows.h"
#include "app/ui/LoginItem.h"
#include "app/ui/ServicesConsole.h"
#include "app/ui/SettingsReport.h"
#include "app/ui/ShortcutConsole.h"
#include "app/ui/WindowConsole.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/audio/AudioHardwareTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/console/Console.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/servicemanagement/SMLoginItem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "platform/updater/SUUpdater.h"
#include "platform/updater/SUUpdaterTesting.h"
#include "services/analytics/APMAnalytics.h"

namespace {

using K = Defaults::Keys;
using ConsoleArguments = sim::Console::Arguments;

// What the preferences store could not save while the log was captured (it
// writes at once, on the writing thread): its own error lines, nullopt when
// everything was saved.
std::optional<std::string> unsavedSettings(const sim::LogCapture& log) {
    std::string reasons;
    for (const auto& record : log.records()) {
        // Errors from other subsystems or categories are skipped, so an unrelated failure during
        // the capture is not taken for a failed save.
        if (record.subsystem != "com.vantorel.Lumbrel.platform" || record.category != "defaults" ||
            record.level < OSLogType::Error)
            continue;
        // A substring test drops repeats: several writes failing with the same message give that
        // message once.
        if (reasons.find(record.text) != std::string::npos) continue;
        reasons += (reasons.empty() ? "" : " ") + record.text;
    }
    if (reasons.empty()) return std::nullopt;
    return reasons;
}

// A setting the console can write: parses the text, answers an error or "";
// `normal` is the value as `get` shows it once set.
struct SettingAccess {
    std::function<std::string(const std::string&)> set;
    // Reads the stored value at each call, so a change made elsewhere in the program shows up here
    // too.
    std::function<std::string()> get;
    std::function<std::string(const std::string&)> normal;
};

// Matches whole lower-case words only; "True" or an empty text gives nullopt, which callers report
// as an error.
std::optional<bool> parseBool(const std::string& text) {
    if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
    if (text == "false" || text == "0" || text == "no" || text == "off") return false;
    return std::nullopt;
}

// A whole number the text holds exactly: nothing clamped, nothing left over.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would make a good
    // number look out of range.
    errno = 0;
    // Base 0 also takes prefixes: "0x10" gives 16 and "010" gives 8.
    long long value = std::strtoll(text.c_str(), &end, 0);
    // For "12a" the end pointer stops at the a, and for "-" it stays at the start, so both are
    // refused here.
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

// The functions hold the key by reference. They end up in a static table, so the key passed in
// must live as long as the program.
SettingAccess access(const Defaults::Key<bool>& key) {
    return {[&key](const std::string& text) -> std::string {
                auto value = parseBool(text);
                if (!value) return key.name() + " takes true or false.";
                Defaults::set(key, *value);
                return "";
            },
            [&key] { return std::string(Defaults::get(key) ? "true" : "false"); },
            [](const std::string& text) {
                // Turns "yes" or "1" into "true", the form the getter answers, so that the two can
                // be compared. The false fallback is not reached from setSetting, which has
                // refused unparsable text by then.
                return std::string(parseBool(text).value_or(false) ? "true" : "false");
            }};
}

// What an integer setting can hold: the values the program acts on.
struct IntegerRange {
    // A predicate instead of two bounds, because usable key codes are not one unbroken range.
    std::function<bool(std::int64_t)> holds;
    std::string what;
};

// Picks the range by the key's name. The last return serves the left and right click actions,
// which have no test of their own; an integer setting newly added to the table would silently get
// their 0 to 2 range and wording unless it is given a branch here.
IntegerRange rangeOf(const std::string& name) {
    const auto between = [](std::int64_t low, std::int64_t high) {
        return [low, high](std::int64_t v) { return v >= low && v <= high; };
    };
    // Validity is decided by the key lookup itself, so this check accepts the codes that
    // keyFromQWERTYKeyCode can map and no others.
    if (name == K::keyCode().name())
        return {[](std::int64_t v) { return keyFromQWERTYKeyCode(v).has_value(); },
                "the code of a key the shortcut can use"};
    if (name == K::keyModifiers().name())
        return {between(0, 0xFFFF), "modifier flags from 0 to 65535"};
    if (name == K::menubarIcon().name()) return {between(0, 1), "0 (monochrome) or 1 (colour)"};
    if (name == K::pushToTalk().name())
        return {between(0, 2), "0 (toggle), 1 (hold to talk) or 2 (hold to mute)"};
    return {between(0, 2), "0 (show the menu), 1 (toggle mute) or 2 (the status window)"};
}

// Input is parsed and checked against rangeOf before anything is written, so a refused text leaves
// the setting alone. The normal form is plain decimal: "0x2" is stored as 2 and compared as "2".
SettingAccess access(const Defaults::Key<std::int64_t>& key) {
    return {[&key](const std::string& text) -> std::string {
                const auto range = rangeOf(key.name());
                auto value = parseInteger(text);
                // Separates two kinds of failure. A number too large for 64 bits does not parse
                // but still consists of digits, so it gets the message about the allowed range;
                // "abc" gets the one asking for a whole number.
                const bool number =
                    !text.empty() && text.find_first_not_of("-+0123456789") == std::string::npos;
                if (!value && !number) return key.name() + " takes a whole number.";
                if (!value || !range.holds(*value))
                    return key.name() + " takes " + range.what + ": " + text + " is not.";
                Defaults::set(key, *value);
                return "";
            },
            [&key] { return std::to_string(Defaults::get(key)); },
            [](const std::string& text) { return std::to_string(parseInteger(text).value_or(0)); }};
}

// Takes the text as it is, so its normal form is the text itself.
SettingAccess access(const Defaults::Key<std::string>& key) {
    return {[&key](const std::string& text) -> std::string {
                Defaults::set(key, text);
                return "";
            },
            [&key] { return Defaults::get(key); }, [](const std::string& text) { return text; }};
}

// Why the program would not keep a value, from what it logged meanwhile: its
// error lines, else its last line.
std::string refusalReason(const sim::LogCapture& log) {
    std::string reasons, last;
    for (const auto& record : log.records()) {
        // Remembered whatever its level, so that a refusal logged below error level can still be
        // explained.
        last = record.text;
        if (record.level >= OSLogType::Error && reasons.find(record.text) == std::string::npos)
            reasons += (reasons.empty() ? "" : " ") + record.text;
    }
    return !reasons.empty() ? reasons : !last.empty() ? last : "the program would not keep it.";
}

const std::map<std::string, SettingAccess>& settings() {
    // Built on first use and kept for the rest of the run. The map is ordered by name, which is
    // also the order in which names() lists the settings.
    static const std::map<std::string, SettingAccess> table = [] {
        std::map<std::string, SettingAccess> t;
        // One loop per value type, because the type of the key selects the access overload. The
        // original mute value is included so that expect setting can read it, although setSetting
        // refuses to write it.
        for (const auto* key :
             {&K::devicesMuted(), &K::originalMuteValue(), &K::keyEnabled(),
              &K::keyDoubleModifiers(), &K::hasOpenedMicStatusWindow(), &K::showStatusWindow(),
              &K::hasShownStatusWindowOnboardingText(), &K::statusWindowHelpTextAnimation(),
              &K::rightClickShowsMenu(), &K::collectData(), &K::hasCompletedOnboarding(),
              &K::muteNotifications(), &K::startOnLogin(), &K::bluetoothWarningSeen(),
              &K::bluetoothWorkaroundNoticeSeen(), &K::SUEnableAutomaticChecks()})
            t[key->name()] = access(*key);
        for (const auto* key : {&K::keyCode(), &K::keyModifiers(), &K::menubarIcon(),
                                &K::pushToTalk(), &K::leftClickAction(), &K::rightClickAction()})
            t[key->name()] = access(*key);
        for (const auto* key : {&K::keyCodeString(), &K::keyModifiersString()})
            t[key->name()] = access(*key);
        return t;
    }();
    return table;
}

const char* modeName(std::int64_t mode) {
    static const char* const modes[] = {"toggle", "hold to talk", "hold to mute"};
    // The bounds test keeps a stored value outside 0 to 2 from indexing past the array; 3 gives
    // "unknown mode".
    return mode >= 0 && mode <= 2 ? modes[mode] : "unknown mode";
}

// Whether the delegate's hot key is the one the registry holds.
bool isRegistered(const std::shared_ptr<HotKey>& hotKey) {
    if (!hotKey) return false;
    const auto& held = HotKeyCenter::shared()->hotKeys();
    auto it = held.find(hotKey->identifier());
    // Finding the identifier is not enough: the registry must hold this very object, so another
    // hot key registered under the same identifier counts as not registered.
    return it != held.end() && it->second == hotKey;
}

std::string names() {
    std::string out;
    for (const auto& [name, setting] : settings()) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Answers an empty string when the device has no such property, so callers need no separate check.
std::string deviceName(AudioObjectID device) {
    auto value = sim::AudioHardware::property(
        device, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                 kAudioObjectPropertyElementMain});
    return value ? value->text() : "";
}

std::string deviceUID(AudioObjectID device) {
    auto value = sim::AudioHardware::property(
        device, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                 kAudioObjectPropertyElementMain});
    return value ? value->text() : "";
}

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char can have for
    // bytes above 127. Bytes are converted one at a time, so this is no full Unicode case folding.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Has three outcomes: muted, live, or nullopt for a device whose input has no mute control.
// Callers rely on the third to skip or name such devices.
std::optional<std::string> muteWord(AudioObjectID device) {
    auto muted = sim::AudioHardware::isMuted(device, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain);
    if (!muted) return std::nullopt;
    return *muted ? "muted" : "live";
}

// Joins the words from index from up to but not including to. For "device Desk Mic muted", the
// bounds 1 and 3 give "Desk Mic".
std::string join(const ConsoleArguments& args, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + args[i];
    return out;
}

std::string expect(const std::weak_ptr<AppDelegate>& weak, const ConsoleArguments& args) {
    const std::string usage =
        "Usage: expect setting <key> <value> | expect device <name> muted|live | "
        "expect all-live | expect image <name> | expect bezel <text>|none | "
        "expect shortcut registered|not-registered|none | expect opened <address> | "
        "expect update-checks <count> | expect installation registered|not-registered | "
        "expect remote-value <key> <value> | expect backend-event <name> | "
        "expect experiment <id> | expect switch <flag> on|off";
    if (args.empty()) return usage;
    // The services' facts are tried first. A value, even an empty string, is the final answer;
    // nullopt passes the words on to the checks below.
    if (auto fact = expectServicesFact(args)) return *fact;
    const auto& what = args[0];
    if (what == "setting" && args.size() == 3) {
        auto it = settings().find(args[1]);
        if (it == settings().end()) return "No setting \"" + args[1] + "\".";
        // The expected word is compared as typed, without the normalising that set does: a boolean
        // has to be written true or false and an integer in plain decimal, so "yes" fails against
        // "true".
        auto actual = it->second.get();
        if (actual != args[2])
            return "Expected " + args[1] + " = " + args[2] + ", found " + actual + ".";
        return "";
    }
    // The last word is the expected state and everything between is the name, which lets device
    // names contain spaces.
    if (what == "device" && args.size() >= 3) {
        auto name = join(args, 1, args.size() - 1);
        for (auto device : sim::AudioHardware::devices()) {
            // Either the name or the UID may match, ignoring case. The first matching device
            // decides the result, even if a later one has the same name.
            if (lower(deviceName(device)) != lower(name) && lower(deviceUID(device)) != lower(name))
                continue;
            auto word = muteWord(device).value_or("no mute control");
            if (word != args.back())
                return "Expected " + name + " to be " + args.back() + ", it is " + word + ".";
            return "";
        }
        return "No device \"" + name + "\".";
    }
    if (what == "all-live" && args.size() == 1) {
        for (auto device : sim::AudioHardware::devices()) {
            // A device without a mute control yields nullopt, which differs from "muted", so it
            // passes.
            if (muteWord(device) == std::optional<std::string>("muted"))
                return "Expected every microphone live; " + deviceName(device) + " is muted.";
        }
        return "";
    }
    if (what == "image" && args.size() == 2) {
        if (sim::StatusBar::imageName() != args[1])
            return "Expected the status image " + args[1] + ", it is " +
                   sim::StatusBar::imageName() + ".";
        return "";
    }
    if (what == "shortcut" && args.size() == 2) {
        auto delegate = weak.lock();
        // The setting is looked at first: a disabled shortcut is "none" even if a hot key is still
        // held. An enabled one with no running delegate is "not-registered".
        std::string found = !Defaults::get(K::keyEnabled()) ? "none"
                            : delegate && isRegistered(delegate->hotKeyListener())
                                ? "registered"
                                : "not-registered";
        if (found != args[1]) return "Expected the shortcut " + args[1] + ", it is " + found + ".";
        return "";
    }
    if (what == "opened" && args.size() == 2) {
        auto opened = sim::Workspace::openedURLs();
        // Looks at the latest address alone, so a script has to check before something else is
        // opened. The empty test comes first because back() needs an element.
        if (opened.empty() || opened.back() != args[1])
            return "Expected " + args[1] + " to be the address opened last, it is " +
                   (opened.empty() ? std::string("none") : opened.back()) + ".";
        return "";
    }
    if (what == "update-checks" && args.size() == 2) {
        // Compared as text, so the count must be written plainly: "02" does not match 2.
        auto count = std::to_string(sim::Updater::checks().size());
        if (count != args[1])
            return "Expected " + args[1] + " update checks, there were " + count + ".";
        return "";
    }
    if (what == "bezel" && args.size() >= 2) {
        auto text = join(args, 1, args.size());
        auto bezel = sim::Bezels::current();
        // With no bezel on screen the text becomes "none", which lets the same comparison serve
        // expect bezel none.
        auto shown = bezel ? bezel->messageText : "none";
        if (shown != text) return "Expected the bezel " + text + ", it is " + shown + ".";
        return "";
    }
    // Reached by unknown facts and by known ones with the wrong number of words, since the word
    // count is part of each test above.
    return usage;
}

// `set <setting> <value>`: an error, or "" once the program keeps the value.
std::string setSetting(sim::Console& console, const std::weak_ptr<AppDelegate>& weak,
                       const ConsoleArguments& args) {
    if (args.size() < 2) return "Usage: set <setting> <value>";
    auto it = settings().find(args[0]);
    if (it == settings().end()) return "No setting \"" + args[0] + "\". Settings: " + names() + ".";
    // The remaining words form one value, so a text setting can hold spaces without quoting.
    const auto text = join(args, 1, args.size());
    // The mute state and what it restores are the engine's: the one goes
    // through it, so that what is shown is what the hardware does; the
    // other is never set from outside.
    if (args[0] == K::originalMuteValue().name())
        return args[0] + " is kept by the mute engine; it is not set from the console.";
    // Must exist before the write: both the refusal reason and the failed-save check read what was
    // logged from here on.
    sim::LogCapture log;
    if (args[0] == K::devicesMuted().name()) {
        auto muted = parseBool(text);
        auto delegate = weak.lock();
        if (!muted) return args[0] + " takes true or false.";
        if (!delegate) return "Lumbrel is not running.";
        delegate->setMuted(*muted);
        sim::Console::settle();
    } else if (auto error = it->second.set(text); !error.empty()) {
        return error;
    }
    // Reads the value back, because accepting a write does not mean keeping it. When the login
    // service refuses startOnLogin, setLaunchAtLogin writes the old value back; after "yes" the
    // getter then says "false" where "true" is expected, and the log supplies the reason.
    if (it->second.get() != it->second.normal(text))
        return args[0] + " stays " + it->second.get() + ": " + refusalReason(log);
    const auto set = "Set " + args[0] + " to " + it->second.get();
    // The value is in force but was not stored, so the message is returned as an error, although
    // the setting stays changed for this run.
    if (auto unsaved = unsavedSettings(log)) return set + " for this run only: " + *unsaved;
    console.say(set + ".");
    return "";
}

}  // namespace

// Gives one indented line per device that has an input mute control and leaves out the others;
// with none, the result is empty.
std::string inputDeviceSummary() {
    std::ostringstream out;
    for (auto device : sim::AudioHardware::devices()) {
        if (auto word = muteWord(device))
            out << "  " << deviceName(device) << ": " << *word << "\n";
    }
    return out.str();
}

void addLumbrelCommands(sim::Console& console, const std::shared_ptr<AppDelegate>& delegate) {
    // The handlers stay with the console, so a strong pointer in them would keep the delegate
    // alive for as long as the console exists.
    std::weak_ptr<AppDelegate> weak = delegate;
    auto& out = std::cout;
    addWindowCommands(console, delegate);
    addShortcutCommand(console);
    // Gives the console the same check that set and pushtotalk use, so failed saves are worded
    // alike.
    console.setUnsavedCheck(unsavedSettings);

    console.addCommand("settings", "settings", "print Lumbrel's settings",
                       [&out](const ConsoleArguments&) -> std::string {
                           for (const auto& line : settingsReport()) out << "  " << line << "\n";
                           out.flush();
                           return "";
                       });
    console.addCommand(
        "set", "set <setting> <value>", "change a setting as the preferences window would",
        [&console, weak](const ConsoleArguments& args) { return setSetting(console, weak, args); });
    console.addCommand("pushtotalk", "pushtotalk 0|1|2",
                       "shortcut mode: 0 toggle, 1 hold to talk, 2 hold to mute",
                       [&console](const ConsoleArguments& args) -> std::string {
                           // A missing or extra argument becomes nullopt and so ends in the usage
                           // line together with text that is not a number.
                           auto mode = args.size() == 1 ? parseInteger(args[0]) : std::nullopt;
                           if (!mode || *mode < 0 || *mode > 2) return "Usage: pushtotalk 0|1|2";
                           sim::LogCapture log;
                           // Written directly, without the read-back that set performs; the range
                           // was checked just above, and the capture already runs to catch a
                           // failed save.
                           Defaults::set(K::pushToTalk(), *mode);
                           const auto set = std::string("Shortcut mode: ") + modeName(*mode);
                           if (auto unsaved = unsavedSettings(log))
                               return set + " for this run only: " + *unsaved;
                           console.say(set + ".");
                           return "";
                       });
    console.addCommand("session", "session resign|activate",
                       "another user's session takes over, or this one comes back",
                       [&console](const ConsoleArguments& args) -> std::string {
                           if (args.size() == 1 && args[0] == "resign") {
                               sim::Workspace::resignSessionActive();
                               console.say("Another user's session took over.");
                           } else if (args.size() == 1 && args[0] == "activate") {
                               sim::Workspace::becomeSessionActive();
                               console.say("This user's session is active again.");
                           } else {
                               return "Usage: session resign|activate";
                           }
                           return "";
                       });
    console.addCommand("update", "update offer <version>|none",
                       "what the update feed offers from now on",
                       [&console](const ConsoleArguments& args) -> std::string {
                           if (args.size() == 2 && args[0] == "offer") {
                               sim::Updater::offerUpdate(args[1]);
                               console.say("The update feed offers version " + args[1] + ".");
                           } else if (args.size() == 1 && args[0] == "none") {
                               sim::Updater::offerNoUpdate();
                               console.say("The update feed offers nothing new.");
                           } else {
                               return "Usage: update offer <version>|none";
                           }
                           return "";
                       });
    console.addCommand(
        "expect",
        "expect setting|device|all-live|image|bezel|shortcut|opened|update-checks|installation|"
        "remote-value|backend-event|experiment|switch ...",
        "check a fact (for scripts): a failed check counts as an error",
        [weak](const ConsoleArguments& args) { return expect(weak, args); });

    // Runs anew for each printout, so settings, windows and registration are read as they are at
    // that moment.
    console.addStateSection([weak](std::ostream& s) {
        auto delegate = weak.lock();
        s << "Lumbrel: " << (Defaults::get(K::devicesMuted()) ? "muted" : "live");
        if (!Defaults::get(K::keyEnabled())) {
            s << ", no shortcut";
        } else {
            // A doubled-modifier shortcut has no key to show and is reported as toggle whatever
            // pushToTalk holds. With pushToTalk at 1, an ordinary shortcut prints modifiers, key
            // and "hold to talk", a doubled one its modifiers and "toggle".
            const bool doubled = Defaults::get(K::keyDoubleModifiers());
            s << ", shortcut " << Defaults::get(K::keyModifiersString())
              << (doubled ? "" : Defaults::get(K::keyCodeString())) << " ("
              << (doubled ? "toggle" : modeName(Defaults::get(K::pushToTalk()))) << ")";
            if (delegate)
                s << (isRegistered(delegate->hotKeyListener()) ? ", registered"
                                                               : ", not registered");
        }
        s << "\n";
        // Asks the login-item service and not the startOnLogin setting, so a disagreement between
        // the two becomes visible.
        s << "Launch at login: "
          << (sim::LoginItems::isEnabled(kLoginItemIdentifier) ? "registered" : "not registered")
          << "\n";
        // The windows belong to the delegate; once it is gone this line is left out while the rest
        // still prints.
        if (delegate) {
            const auto& w = delegate->windows();
            s << "Windows open:" << (w.isStatusWindowOpen() ? " [Status Window]" : "")
              << (w.isPreferencesWindowOpen() ? " [Preferences]" : "")
              << (w.isAboutWindowOpen() ? " [About]" : "")
              << (w.isOnboardingWindowOpen() ? " [Onboarding]" : "") << "\n";
        }
        auto opened = sim::Workspace::openedURLs();
        s << "Addresses opened: " << sim::Workspace::openedCount() << "\n";
        for (const auto& url : opened) s << "  " << url << "\n";
        auto checks = sim::Updater::checks();
        s << "Update checks: " << checks.size() << "\n";
        for (const auto& check : checks)
            s << "  " << (check.userInitiated ? "asked by the user" : "in the background") << ": "
              << (check.foundVersion ? "version " + *check.foundVersion + " offered"
                                     : std::string("no update"))
              << "\n";
        auto events = APMAnalytics::loggedEvents();
        s << "Analytics events kept: " << events.size();
        // The guard is needed because back() on an empty list is undefined.
        if (!events.empty()) s << ", last \"" << events.back().name << "\"";
        s << "\n";
    });
}
