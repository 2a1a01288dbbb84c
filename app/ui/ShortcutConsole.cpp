#include "app/ui/ShortcutConsole.h"

#include <string>

#include "app/hotkeys/ModifierFlags.h"
#include "app/settings/AppSettings.h"
#include "platform/console/Console.h"
#include "platform/input/KeyboardTesting.h"

namespace {

using K = Defaults::Keys;

struct StoredShortcut {
    UInt16 keyCode;
    NSEventModifierFlags modifiers;
    bool doubled;
    std::string name;  // as the program shows it, "⇧⌘M" or "⌥ (twice)"
};

// The shortcut as the settings hold it: the physical key of its QWERTY
// code, pressed as it is, whatever layout is selected.
StoredShortcut storedShortcut() {
    const bool doubled = Defaults::get(K::keyDoubleModifiers());
    auto name = Defaults::get(K::keyModifiersString());
    if (!doubled) name += Defaults::get(K::keyCodeString());
    if (name.empty()) name = "the shortcut";
    return {static_cast<UInt16>(Defaults::get(K::keyCode())),
            cocoaModifierFlags(Defaults::get(K::keyModifiers())), doubled, name};
}

// Whether the key system holds a hot key for the stored shortcut: one that
// is not registered reaches no program.
bool isRegisteredHotKey(const StoredShortcut& shortcut) {
    for (const auto& hotKey : sim::Keyboard::registeredHotKeys())
        if (hotKey.keyCode == shortcut.keyCode &&
            cocoaModifierFlags(hotKey.modifiers) == shortcut.modifiers)
            return true;
    return false;
}

std::string pressShortcut(sim::Console& console, const std::string& what) {
    if (what != "press" && what != "release" && what != "tap")
        return "Usage: shortcut press|release|tap";
    const auto shortcut = storedShortcut();
    // A key held down can always be let go.
    if (what != "release" && !Defaults::get(K::keyEnabled()))
        return "No shortcut is set: there is nothing to press.";
    if (what != "release" && !shortcut.doubled && !isRegisteredHotKey(shortcut))
        return "The shortcut " + shortcut.name + " is not registered: pressing it does nothing.";
    if (shortcut.doubled) {
        if (what != "tap") return "The shortcut is a double tap: use shortcut tap.";
        sim::Keyboard::tapModifier(shortcut.modifiers);
        sim::Keyboard::tapModifier(shortcut.modifiers);
        console.say("Tapped " + shortcut.name + ".");
    } else if (what == "press") {
        sim::Keyboard::press(shortcut.keyCode, shortcut.modifiers);
        console.say("Pressed " + shortcut.name + " (held).");
    } else if (what == "release") {
        sim::Keyboard::release(shortcut.keyCode);
        console.say("Released " + shortcut.name + ".");
    } else {
        sim::Keyboard::pressAndRelease(shortcut.keyCode, shortcut.modifiers);
        console.say("Pressed and released " + shortcut.name + ".");
    }
    return "";
}

}  // namespace

void addShortcutCommand(sim::Console& console) {
    console.addCommand("shortcut", "shortcut press|release|tap",
                       "press, release, or press and release the stored shortcut",
                       [&console](const sim::Console::Arguments& args) -> std::string {
                           if (args.size() != 1) return "Usage: shortcut press|release|tap";
                           return pressShortcut(console, args[0]);
                       });
}
