#pragma once
// The project's own C++ sources (no tests), for the tests that scan them for
// code that goes around a shared mechanism. Header only, standard library
// only: any test target can use it. Needs LUMBREL_SOURCE_DIR defined.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace sim {

// Calls `visit` with each source's path relative to the tree's root and its
// text; answers how many it visited.
inline std::size_t forEachProjectSource(
    const std::function<void(const std::string& relative, const std::string& text)>& visit) {
    namespace fs = std::filesystem;
    const fs::path root(LUMBREL_SOURCE_DIR);
    std::size_t visited = 0;
    for (const char* top : {"platform", "services", "app", "launcher"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto& path = entry.path();
            if (!entry.is_regular_file() ||
                (path.extension() != ".cpp" && path.extension() != ".h"))
                continue;
            const std::string relative = fs::relative(path, root).string();
            if (relative.find("/tests/") != std::string::npos) continue;
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            ++visited;
            visit(relative, text.str());
        }
    }
    return visited;
}

}  // namespace sim
