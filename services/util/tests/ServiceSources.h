#pragma once

// The service clients' own sources (no tests, benchmarks or fuzz targets),
// for the tests that scan them for calls that go around a shared mechanism.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace servicesources {

// Calls `visit` with each source's path relative to services/ and its text;
// answers how many it visited.
inline std::size_t forEach(
    const std::function<void(const std::string& relative, const std::string& text)>& visit) {
    namespace fs = std::filesystem;
    const fs::path services = fs::path(LUMBREL_SOURCE_DIR) / "services";
    std::size_t visited = 0;
    for (const auto& entry : fs::recursive_directory_iterator(services)) {
        const auto& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h"))
            continue;
        const std::string relative = fs::relative(path, services).string();
        if (relative.find("/tests/") != std::string::npos ||
            relative.find("/bench/") != std::string::npos ||
            relative.find("/fuzz/") != std::string::npos)
            continue;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        ++visited;
        visit(relative, text.str());
    }
    return visited;
}

}  // namespace servicesources
