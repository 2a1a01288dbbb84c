// A stand-in's control surface (what tests, benchmarks and the program's
// console use to play the simulated machine) sits in a header of its own,
// `<Name>Testing.h`, or in a folder that is control surface whole. The
// application and the services never reach one, directly or through another
// header: nothing they do may hang on a switch that only a test throws.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/SourceFiles.h"

namespace {

using Tree = std::map<std::string, std::string>;  // path from the root -> text

// A text shorter than the prefix compares unequal, so no length check is needed here.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The length check comes first: for a shorter text the subtraction would wrap round and compare
// would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string folderOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().generic_string();
}

// Goes by the path alone. The closing slash in each folder prefix keeps out a folder whose name
// merely begins the same way.
bool isControlSurface(const std::string& path) {
    return endsWith(path, "Testing.h") || startsWith(path, "platform/console/") ||
           startsWith(path, "platform/backend/") || startsWith(path, "platform/testing/");
}

// The program's shell plays the simulated machine as tests do: its entry
// point, its home and its console commands.
bool isProgramShell(const std::string& path) {
    // 7 is the length of "app/ui/", so a slash from there on means a subfolder: "app/ui/main.cpp"
    // goes on, "app/ui/x/main.cpp" does not.
    if (!startsWith(path, "app/ui/") || path.find('/', 7) != std::string::npos) return false;
    const std::string stem = std::filesystem::path(path).stem().string();
    // The stem has no extension, so a header and its source are classed alike.
    return stem == "main" || stem == "ProgramHome" || endsWith(stem, "Console");
}

// Picks the files where a walk in leaks() starts. Platform headers are not among them, yet a walk
// still passes through them.
bool isProduction(const std::string& path) {
    const bool ours =
        startsWith(path, "app/") || startsWith(path, "services/") || startsWith(path, "launcher/");
    return ours && !isProgramShell(path) && !isControlSurface(path);
}

// Returns the quoted includes in the order they stand, spelled as written. The match is anchored
// at the start of a line, so one behind "//" does not count; conditions such as #if are not
// evaluated, so an include under one does.
std::vector<std::string> includesOf(const std::string& text) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, include)) found.push_back(match[1]);
    }
    return found;
}

// A production file that includes a control surface of another folder.
// Files beside a control surface implement it and may include it; the
// implementation of one reset may chain another's.
struct Allowance {
    // Both paths run from the tree's root and must equal the scanned path and the include's
    // spelling exactly.
    std::string file;
    std::string header;
    std::string why;
};

const std::vector<Allowance>& allowances() {
    static const std::vector<Allowance> list = {
        {"services/core/RZRLogger.cpp", "services/util/ZVULoggerTesting.h",
         "the core logger's reset for tests also resets the shared logger it writes to"},
    };
    return list;
}

// The same folder means exactly the same one: a file in "services/core/x" is not beside a header
// in "services/core".
bool allowed(const std::string& file, const std::string& header) {
    if (folderOf(file) == folderOf(header)) return true;
    return std::any_of(allowances().begin(), allowances().end(), [&](const Allowance& a) {
        return a.file == file && a.header == header;
    });
}

// Every way a production file reaches a control surface, as
// "file -> header -> ... -> control surface".
std::vector<std::string> leaks(const Tree& tree) {
    std::vector<std::string> found;
    for (const auto& [file, text] : tree) {
        if (!isProduction(file)) continue;
        // Starts afresh for each production file. Since a header is entered once, include cycles
        // end, and a control surface is reported at most once per file, by the first chain to
        // reach it.
        std::set<std::string> seen{file};
        std::vector<std::vector<std::string>> pending{{file}};
        while (!pending.empty()) {
            // A copy, because pop_back() destroys the element.
            const auto chain = pending.back();
            pending.pop_back();
            const auto source = tree.find(chain.back());
            // A header that is not in the tree has no text to follow, so its chain ends here.
            if (source == tree.end()) continue;
            for (const auto& header : includesOf(source->second)) {
                if (!seen.insert(header).second) continue;
                auto next = chain;
                next.push_back(header);
                if (isControlSurface(header)) {
                    // Only a direct include can be allowed. If Other.cpp includes Core.h and that
                    // includes a control surface beside it, Core.h passes as a starting file, but
                    // the chain from Other.cpp has two steps by then and is reported.
                    if (chain.size() == 1 && allowed(file, header)) continue;
                    std::string text;
                    for (const auto& step : next) text += (text.empty() ? "" : " -> ") + step;
                    found.push_back(text);
                    // The chain stops at the control surface; what that includes in turn is not
                    // followed.
                    continue;
                }
                pending.push_back(next);
            }
        }
    }
    // The walk takes the last pending chain first, so the order found depends on the order of
    // includes; sorting gives callers a stable list to compare.
    std::sort(found.begin(), found.end());
    return found;
}

// Keys look like "services/core/X.cpp", the same form as the include paths, which is what lets
// leaks() look up a header by its include.
Tree projectTree() {
    Tree tree;
    sim::forEachProjectSource(
        [&](const std::string& path, const std::string& text) { tree[path] = text; });
    return tree;
}

// A small made-up tree and the chains leaks() must report for it, in sorted order.
struct LeakCase {
    const char* name;
    Tree tree;
    std::vector<std::string> leaks;
};

}  // namespace

// Proves the walk on made-up trees, since the empty result expected of the real tree would mean
// nothing if leaks() could not find a chain. The interface header case also covers spaces around
// the '#'.
TEST(ControlSurfaceTest, TheScanFindsEveryWayProductionReachesAControlSurface) {
    const std::vector<LeakCase> cases = {
        {"direct include",
         {{"app/mute/Mute.cpp", "#include \"platform/dispatch/ClockTesting.h\"\n"}},
         {"app/mute/Mute.cpp -> platform/dispatch/ClockTesting.h"}},
        {"through an interface header",
         {{"services/util/Net.cpp", "#include \"platform/net/NSURLSession.h\"\n"},
          {"platform/net/NSURLSession.h", "  #  include \"platform/net/NSURLSessionTesting.h\"\n"}},
         {"services/util/Net.cpp -> platform/net/NSURLSession.h -> "
          "platform/net/NSURLSessionTesting.h"}},
        {"a folder that is control surface whole",
         {{"launcher/main.cpp", "#include \"platform/backend/Backend.h\"\n"}},
         {"launcher/main.cpp -> platform/backend/Backend.h"}},
        {"a header of the application",
         {{"app/ui/AppDelegate.h", "#include \"platform/console/Console.h\"\n"}},
         {"app/ui/AppDelegate.h -> platform/console/Console.h"}},
        {"the implementation beside its control surface",
         {{"services/core/VUVEzu.cpp", "#include \"services/core/VUVEzuTesting.h\"\n"}},
         {}},
        {"a header beside a control surface that passes it on",
         {{"services/core/Other.cpp", "#include \"services/core/Core.h\"\n"},
          {"services/core/Core.h", "#include \"services/core/VUVEzuTesting.h\"\n"}},
         {"services/core/Other.cpp -> services/core/Core.h -> services/core/VUVEzuTesting.h"}},
        {"the program shell and tests",
         {{"app/ui/main.cpp", "#include \"platform/dispatch/MainLoopTesting.h\"\n"},
          {"app/ui/WindowConsole.cpp", "#include \"platform/appkit/AppKitTesting.h\"\n"},
          {"platform/console/Console.cpp", "#include \"platform/log/LogTesting.h\"\n"}},
         {}},
        {"a view of the shell is no console",
         {{"app/ui/AboutView.cpp", "#include \"platform/appkit/AppKitTesting.h\"\n"}},
         {"app/ui/AboutView.cpp -> platform/appkit/AppKitTesting.h"}},
        {"a control surface named in a comment",
         {{"services/crash/Report.cpp", "// see ClockTesting.h\n"}},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(leaks(c.tree), c.leaks) << c.name;
}

TEST(ControlSurfaceTest, NoApplicationOrServiceFileReachesAControlSurface) {
    const Tree tree = projectTree();
    std::size_t production = 0;
    std::size_t surfaces = 0;
    for (const auto& [path, text] : tree) {
        production += isProduction(path) ? 1 : 0;
        surfaces += isControlSurface(path) ? 1 : 0;
    }
    // The scan saw the tree, not an empty folder.
    EXPECT_GT(production, 300u);
    EXPECT_GT(surfaces, 30u);
    // Compared with an empty list rather than tested for emptiness, so that a failure prints each
    // offending chain.
    EXPECT_EQ(leaks(tree), std::vector<std::string>{});
    for (const auto& allowance : allowances()) {
        const auto file = tree.find(allowance.file);
        // Must end the test on failure, as the next line reads through the iterator.
        ASSERT_NE(file, tree.end()) << allowance.file;
        const auto included = includesOf(file->second);
        // An allowance covers direct includes only, so looking at the file's own includes is
        // enough to tell whether it is still needed.
        EXPECT_NE(std::find(included.begin(), included.end(), allowance.header), included.end())
            << allowance.file << " no longer needs " << allowance.header << ": drop the allowance";
    }
}

// The interface headers of the stand-ins declare no control surface: the
// only `namespace sim` in them is one of these interfaces, or a folder's
// private detail.
TEST(ControlSurfaceTest, OnlyTheseStandInHeadersOutsideTheControlSurfacesOpenTheSimNamespace) {
    // The list must match in both directions: a new header that opens the namespace fails the
    // test, and so does an entry whose header no longer does.
    const std::map<std::string, std::string> interfaces = {
        {"platform/dispatch/Clock.h", "the clock every timer, wait and timestamp reads"},
        {"platform/dispatch/MainLoop.h", "the main run loop the program pumps"},
        {"platform/dispatch/DetachedThread.h", "threads the stand-ins start and never join"},
        {"platform/bundle/Home.h", "the home folder and the paths below it"},
        {"platform/foundation/FileSystem.h",
         "every file a store reads, lists, writes, moves or removes"},
        {"platform/dispatch/Internal.h", "private to the dispatch stand-in"},
        {"platform/input/Internal.h", "private to the input stand-in"},
        {"platform/input/XkbLayout.h", "private to the input stand-in"},
        {"platform/audio/SimAudioEngine.h", "private to the audio stand-in: the hardware's state"},
    };
    const Tree tree = projectTree();
    std::vector<std::string> opening;
    for (const auto& [path, text] : tree) {
        if (!startsWith(path, "platform/") || !endsWith(path, ".h") || isControlSurface(path))
            continue;
        // Searches the whole text, so the brace may stand on the next line. "namespace sim::detail
        // {" matches too; "using namespace sim;" does not, having no brace.
        if (std::regex_search(text, std::regex(R"(\bnamespace sim(::\w+)?\s*\{)")))
            opening.push_back(path);
    }
    std::vector<std::string> expected;
    // Both maps iterate in path order, so the two lists can be compared without sorting.
    for (const auto& [path, why] : interfaces) expected.push_back(path);
    EXPECT_EQ(opening, expected);
}
