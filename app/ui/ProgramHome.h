#pragma once
// What the `lumbrel` program keeps in its home beside the application's own
// files: the lock that makes it the only Lumbrel on that home, and the
// simulated Mac's clock, which goes on from launch to launch. Main thread.

#include <optional>
#include <string>

namespace programhome {

// Takes the home's lock, an advisory lock on a file in the home that the
// kernel releases when the process ends, however it ends. Answers the
// refusal to show when another running program holds it (naming its
// process), or when no lock can be taken, nullopt otherwise. Whatever
// stands at the lock's path is never written through: a link, a file with
// another name or a FIFO that no program holds is replaced by a lock file
// of the home's own, a folder is refused. A home where no lock file can be
// made (read-only) is used without one, as nothing can be lost there. A
// process that a relaunch put in place of the holder keeps the lock it was
// handed.
std::optional<std::string> lockHome();

// Once the lock is taken: removes the temporaries that writes interrupted
// in an earlier run left anywhere in the home.
void removeLeftoverTemporaries();

// Just before the program replaces itself: every descriptor but the
// standard streams and the home's lock closes on the replacement, and the
// lock is handed to the new program.
void handOverOnReplace();

// Moves the virtual clock, still at its epoch, on to the latest time the
// home has seen, so no launch starts earlier than an earlier one ended.
void resumeClock();
// Keeps the clock's current time in the home (when it moved since it was
// last kept). False, with the reason logged once, when it cannot be kept.
bool keepClock();

}  // namespace programhome
