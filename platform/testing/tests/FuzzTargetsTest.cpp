// A fuzz target links the library it tests and compiles only its own files
// from `fuzz/`: a library source listed again would be fuzzed as a copy that
// can drift from what the program links, and compiled once more per target.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FuzzTarget {
    std::string folder;
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> deps;
};

// The targets of every lumbrel_fuzz call in the CMake text.
std::vector<FuzzTarget> fuzzTargetsIn(const std::string& folder, const std::string& text) {
    std::vector<FuzzTarget> found;
    static const std::regex call(R"(lumbrel_fuzz\s*\(([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        std::istringstream words((*it)[1].str());
        FuzzTarget target{folder, "", {}, {}};
        std::string word;
        std::string section;
        while (words >> word) {
            if (word == "NAME" || word == "SRCS" || word == "DEPS" || word == "SEEDS" ||
                word == "SECONDS") {
                section = word;
            } else if (section == "NAME") {
                target.name = word;
            } else if (section == "SRCS") {
                target.sources.push_back(word);
            } else if (section == "DEPS") {
                target.deps.push_back(word);
            }
        }
        found.push_back(target);
    }
    return found;
}

// The sources a target compiles that are not files of a fuzz folder.
std::vector<std::string> copiedSources(const FuzzTarget& target) {
    std::vector<std::string> copied;
    for (const auto& source : target.sources) {
        if (source.rfind("fuzz/", 0) != 0) copied.push_back(source);
    }
    return copied;
}

}  // namespace

TEST(FuzzTargetsTest, TheScanReadsEachTargetsSourcesAndLibraries) {
    const std::string text =
        "lumbrel_fuzz(NAME a_fuzz SRCS fuzz/A.cpp DEPS lib_a SEEDS fuzz/seeds)\n"
        "# a comment\n"
        "lumbrel_fuzz(NAME b_fuzz\n  SRCS fuzz/B.cpp B.cpp\n    C.cpp\n  DEPS x SEEDS s SECONDS 3)\n";
    const auto targets = fuzzTargetsIn("services/b", text);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].name, "a_fuzz");
    EXPECT_EQ(copiedSources(targets[0]), std::vector<std::string>{});
    EXPECT_EQ(targets[0].deps, std::vector<std::string>{"lib_a"});
    EXPECT_EQ(targets[1].name, "b_fuzz");
    EXPECT_EQ(copiedSources(targets[1]), (std::vector<std::string>{"B.cpp", "C.cpp"}));
}

TEST(FuzzTargetsTest, EveryFuzzTargetLinksItsLibraryInsteadOfCopyingItsSources) {
    namespace fs = std::filesystem;
    const fs::path root = LUMBREL_SOURCE_DIR;
    std::vector<FuzzTarget> targets;
    for (const char* top : {"platform", "services", "app", "launcher"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || entry.path().filename() != "CMakeLists.txt") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const auto folder = fs::relative(entry.path().parent_path(), root).generic_string();
            for (auto& target : fuzzTargetsIn(folder, text.str())) targets.push_back(target);
        }
    }
    EXPECT_GE(targets.size(), 15u);
    for (const auto& target : targets) {
        EXPECT_EQ(copiedSources(target), std::vector<std::string>{})
            << target.folder << ": " << target.name;
        EXPECT_FALSE(target.deps.empty()) << target.folder << ": " << target.name;
    }
}
