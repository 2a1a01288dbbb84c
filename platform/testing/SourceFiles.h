#pragma once
// The project's own C++ sources (no tests, benchmarks or fuzz targets), for
// the tests that scan them for code that goes around a shared mechanism.
// Header only, standard library only: any test target can use it. Needs
// LUMBREL_SOURCE_DIR defined.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace sim {

using SourceVisitor = std::function<void(const std::string& relative, const std::string& text)>;

// Calls `visit` with each source below `folder` of the tree (with `tests`,
// each source of a tests folder), its path relative to that folder and its
// text; answers how many it visited.
inline std::size_t forEachSourceIn(const std::string& folder, const SourceVisitor& visit,
                                   bool tests = false) {
    namespace fs = std::filesystem;
    const fs::path top = fs::path(LUMBREL_SOURCE_DIR) / folder;
    std::size_t visited = 0;
    if (!fs::exists(top)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const auto& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h"))
            continue;
        const std::string relative = fs::relative(path, top).string();
        const std::string inTree = "/" + relative;
        if ((inTree.find("/tests/") != std::string::npos) != tests ||
            inTree.find("/bench/") != std::string::npos ||
            inTree.find("/fuzz/") != std::string::npos)
            continue;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        ++visited;
        visit(relative, text.str());
    }
    return visited;
}

// Every source of the program, its path relative to the tree's root; with
// `tests`, every source of its tests instead.
inline std::size_t forEachProjectSource(const SourceVisitor& visit, bool tests = false) {
    std::size_t visited = 0;
    for (const char* top : {"platform", "services", "app", "launcher"}) {
        visited += forEachSourceIn(
            top,
            [&](const std::string& relative, const std::string& text) {
                visit(std::string(top) + "/" + relative, text);
            },
            tests);
    }
    return visited;
}

}  // namespace sim
