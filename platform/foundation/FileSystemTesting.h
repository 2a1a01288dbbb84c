#pragma once
// Control surface of the file layer beyond the members of sim::FileSystem:
// for tests only.

namespace sim {

// The next `count` reads fail with this errno (FileSystem::failNextRead is
// one); FileSystem::clearFailures ends them.
void failNextReads(int error, int count);

}  // namespace sim
