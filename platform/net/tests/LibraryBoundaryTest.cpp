// Each library the network code stands on is called from one file, behind
// an interface of our own: the transfer calls of libcurl from the URL
// loader, the HTTP server library from the test server. A call anywhere
// else goes around that file (and, for the server library, makes every file
// that includes it slow to compile).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Boundary {
    const char* library;
    std::vector<std::string> marks;  // text that only a caller writes
    std::string onlyFile;            // relative to the source tree
};

bool isProductSource(const fs::path& path) {
    const std::string text = path.generic_string();
    if (text.find("/tests/") != std::string::npos || text.find("/fuzz/") != std::string::npos ||
        text.find("/bench/") != std::string::npos) {
        return false;
    }
    const auto extension = path.extension();
    return extension == ".cpp" || extension == ".h";
}

// Files of the tree, outside tests, fuzz targets and benchmarks, that hold
// one of marks.
std::vector<std::string> filesHolding(const fs::path& root, const std::vector<std::string>& marks) {
    std::vector<std::string> found;
    for (const char* top : {"platform", "app", "services", "launcher"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !isProductSource(entry.path())) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (const auto& mark : marks) {
                if (text.str().find(mark) != std::string::npos) {
                    found.push_back(fs::relative(entry.path(), root).generic_string());
                    break;
                }
            }
        }
    }
    return found;
}

}  // namespace

TEST(LibraryBoundaryTest, EachLibraryIsCalledFromItsOneFile) {
    const fs::path root = LUMBREL_SOURCE_DIR;
    const std::vector<Boundary> boundaries = {
        // The URL parser's calls (curl_url_*, curl_easy_unescape) are no
        // transfer.
        {"libcurl transfers",
         {"curl_easy_init", "curl_easy_setopt", "curl_easy_perform", "curl_multi_", "curl_slist_",
          "curl_global_"},
         "platform/net/URLLoader.cpp"},
        {"the HTTP server library", {"httplib.h", "httplib::"}, "platform/testing/TestServer.cpp"},
    };
    for (const auto& boundary : boundaries) {
        const auto found = filesHolding(root, boundary.marks);
        EXPECT_EQ(found, std::vector<std::string>{boundary.onlyFile}) << boundary.library;
    }
}
