#pragma once
// Console commands for the application's windows: open and close them,
// print a window's view tree, press, toggle and pick its controls by label,
// click, drag and resize the status window, and record a shortcut in the
// preferences. Keys typed at the console reach the key window.

#include <memory>

class AppDelegate;
class NSView;
class RecordView;

namespace sim {
class Console;
}

void addWindowCommands(sim::Console& console, const std::shared_ptr<AppDelegate>& delegate);

// The shortcut recorder in a view tree (the view itself or its first
// descendant that is one, depth first); null when there is none.
std::shared_ptr<RecordView> findRecorder(const std::shared_ptr<NSView>& view);
