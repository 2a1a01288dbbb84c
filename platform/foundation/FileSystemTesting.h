#pragma once
// Control surface of the file layer beyond the members of sim::FileSystem:
// for tests only.

#include <filesystem>

namespace sim {

// The next `count` reads at or inside `beneath` fail with this errno
// (FileSystem::failNextRead is one); reads elsewhere go on.
// FileSystem::clearFailures ends them.
void failNextReads(int error, int count, const std::filesystem::path& beneath);

}  // namespace sim
