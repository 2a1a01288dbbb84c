// The measurement folder builds as three libraries, each above the ones it
// links: messages, then store, then the engine. The linker only catches a
// call that runs back up; an include that does (for a constant, an inline
// helper or a type) it lets through. These tests read each library's source
// list from the folder's CMakeLists.txt and fail on any include of a header
// from a higher layer, in this folder and in the folders built on top of
// the lower two.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first.
const std::vector<std::string> kLayers = {"services_measurement_messages",
                                          "services_measurement_store", "services_measurement"};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of each lumbrel_library call of a CMakeLists.txt, by library
// name, split into its SRCS and its DEPS words.
struct Library {
    std::vector<std::string> sources;
    std::vector<std::string> deps;
};

std::map<std::string, Library> librariesOf(const fs::path& cmakeLists) {
    std::string text = readFile(cmakeLists);
    text = std::regex_replace(text, std::regex("#[^\n]*"), "");
    std::map<std::string, Library> libraries;
    const std::regex call(R"(lumbrel_library\s*\(([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        std::istringstream words((*it)[1].str());
        std::string word, name, section;
        Library library;
        while (words >> word) {
            if (word == "NAME" || word == "SRCS" || word == "DEPS" || word == "PRIVATE_DEPS") {
                section = word;
            } else if (section == "NAME") {
                name = word;
            } else if (section == "SRCS") {
                library.sources.push_back(word);
            } else {
                library.deps.push_back(word);
            }
        }
        libraries[name] = library;
    }
    return libraries;
}

// The measurement file each folder file belongs to, by file name, with its
// layer's index in kLayers.
std::map<std::string, std::size_t> layerOfEachFile() {
    const auto libraries = librariesOf(fs::path(MEASUREMENT_SOURCE_DIR) / "CMakeLists.txt");
    std::map<std::string, std::size_t> layers;
    for (std::size_t layer = 0; layer < kLayers.size(); ++layer) {
        auto library = libraries.find(kLayers[layer]);
        if (library == libraries.end()) continue;
        for (const auto& source : library->second.sources) layers.emplace(source, layer);
    }
    return layers;
}

// The measurement headers a source includes, by file name.
std::vector<std::string> measurementIncludes(const std::string& text) {
    std::vector<std::string> headers;
    const std::regex include(R"re(^\s*#\s*include\s*"services/measurement/([^"/]+)")re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (std::regex_search(line, found, include)) headers.push_back(found[1].str());
    }
    return headers;
}

// The sources and headers directly in a folder.
std::vector<fs::path> sourcesIn(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
            paths.push_back(entry.path());
    }
    return paths;
}

TEST(MeasurementLayersTest, EachFileOfTheFolderBelongsToExactlyOneLayer) {
    const auto libraries = librariesOf(fs::path(MEASUREMENT_SOURCE_DIR) / "CMakeLists.txt");
    std::map<std::string, int> listed;
    for (const auto& name : kLayers) {
        ASSERT_TRUE(libraries.count(name)) << name;
        for (const auto& source : libraries.at(name).sources) ++listed[source];
    }
    const auto files = sourcesIn(MEASUREMENT_SOURCE_DIR);
    ASSERT_GT(files.size(), 100u);
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        EXPECT_EQ(listed[name], 1) << name << " is listed " << listed[name] << " times";
    }
    for (const auto& [name, count] : listed)
        EXPECT_TRUE(fs::exists(fs::path(MEASUREMENT_SOURCE_DIR) / name)) << name;
}

TEST(MeasurementLayersTest, NoIncludeRunsUpALayer) {
    const auto layers = layerOfEachFile();
    ASSERT_FALSE(layers.empty());
    std::vector<std::string> upward;
    std::size_t arrows = 0;
    for (const auto& path : sourcesIn(MEASUREMENT_SOURCE_DIR)) {
        const std::string name = path.filename().string();
        auto own = layers.find(name);
        if (own == layers.end()) continue;  // reported by the test above
        for (const auto& header : measurementIncludes(readFile(path))) {
            ++arrows;
            auto target = layers.find(header);
            if (target == layers.end()) {
                upward.push_back(name + " -> " + header + " (in no layer)");
            } else if (target->second > own->second) {
                upward.push_back(name + " (" + kLayers[own->second] + ") -> " + header + " (" +
                                 kLayers[target->second] + ")");
            }
        }
    }
    EXPECT_GT(arrows, 300u);  // the scan saw the folder's includes
    EXPECT_TRUE(upward.empty()) << [&] {
        std::string all;
        for (const auto& line : upward) all += line + "\n";
        return all;
    }();
}

// The folders built on the lower layers, with the highest layer each may use
// in its library's dependencies and its sources' includes.
struct DependentFolder {
    std::string folder;
    std::string library;
    std::string highestLayer;
};

TEST(MeasurementLayersTest, DependentFoldersStayBelowTheirHighestLayer) {
    const std::vector<DependentFolder> cases = {
        {"script", "services_script", "services_measurement_store"},
        {"experiments", "services_experiments", "services_measurement_store"},
    };
    const auto layers = layerOfEachFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::size_t highest =
            std::find(kLayers.begin(), kLayers.end(), c.highestLayer) - kLayers.begin();
        ASSERT_LT(highest, kLayers.size());
        const fs::path folder = fs::path(MEASUREMENT_SOURCE_DIR).parent_path() / c.folder;

        const auto libraries = librariesOf(folder / "CMakeLists.txt");
        ASSERT_TRUE(libraries.count(c.library));
        for (const auto& dep : libraries.at(c.library).deps) {
            auto layer = std::find(kLayers.begin(), kLayers.end(), dep);
            if (layer == kLayers.end()) continue;
            EXPECT_LE(static_cast<std::size_t>(layer - kLayers.begin()), highest)
                << c.library << " links " << dep;
        }

        const auto sources = sourcesIn(folder);
        ASSERT_FALSE(sources.empty());
        for (const auto& path : sources) {
            for (const auto& header : measurementIncludes(readFile(path))) {
                auto target = layers.find(header);
                ASSERT_NE(target, layers.end()) << path.filename() << " -> " << header;
                EXPECT_LE(target->second, highest) << path.filename() << " -> " << header << " ("
                                                   << kLayers[target->second] << ")";
            }
        }
    }
}

}  // namespace
