#pragma once
// The text of one of the tree's files, for the tests that scan the sources.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string readSourceText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
