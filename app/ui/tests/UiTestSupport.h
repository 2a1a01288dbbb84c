#pragma once
// What the shell's and the windows' tests share: questions about the
// analytics events sent.

#include <cstddef>
#include <optional>
#include <string>

namespace uitest {

std::size_t eventCount(const std::string& name);
// The parameter of the last event of that name.
std::optional<std::string> lastEventParameter(const std::string& name,
                                              const std::string& parameter);

}  // namespace uitest
