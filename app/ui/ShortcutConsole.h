#pragma once
// The console's `shortcut` command: the person presses, releases or taps the
// shortcut the settings hold, on the simulated keyboard.

namespace sim {
class Console;
}

void addShortcutCommand(sim::Console& console);
