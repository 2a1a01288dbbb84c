#pragma once
// Shared between the files of the application framework; not for its users.

#include <cstddef>
#include <vector>

namespace appkit_detail {
// How many of the latest records (alerts shown, addresses opened,
// applications launched) a stand-in keeps: a long session does not grow.
inline constexpr std::size_t kKeptRecords = 256;
template <class T>
void keepLatest(std::vector<T>& records) {
    if (records.size() > kKeptRecords)
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() - kKeptRecords));
}

// The process is a program started through NSApplicationMain: from now on
// the workspace starts real programs, unless sim::Workspace was told
// otherwise.
void programStarted();
}  // namespace appkit_detail
