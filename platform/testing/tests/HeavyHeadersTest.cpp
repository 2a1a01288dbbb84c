// Every unit that includes a header parses what the header includes, however
// little of it the unit uses. The heaviest libraries therefore stay in the
// sources that use them: a header includes one only when it defines
// templates that need its definitions, and such headers are named here.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/tests/SourceText.h"

namespace {

// True when a line of the text includes <name> (a `//` comment does not).
bool includes(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    const std::string wanted = "<" + name + ">";
    while (std::getline(lines, line)) {
        static const std::regex directive(R"(^\s*#\s*include\s*(<[^>]*>))");
        std::smatch m;
        if (std::regex_search(line, m, directive) && m[1] == wanted) return true;
    }
    return false;
}

struct IncludeCase {
    const char* what;
    const char* text;
    bool expected;
};

std::string includeCaseName(const testing::TestParamInfo<IncludeCase>& info) {
    return info.param.what;
}

struct HeavyLibrary {
    const char* what;
    const char* include;
    std::set<std::string> headers;  // the headers that may include it
};

std::string heavyName(const testing::TestParamInfo<HeavyLibrary>& info) {
    return info.param.what;
}

}  // namespace

class HeavyHeadersScan : public testing::TestWithParam<IncludeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, HeavyHeadersScan,
    testing::Values(IncludeCase{"Plain", "#pragma once\n#include <regex>\n", true},
                    IncludeCase{"SpacedDirective", "#  include  <regex>\n", true},
                    IncludeCase{"Indented", "#if X\n    #include <regex>\n#endif\n", true},
                    IncludeCase{"Commented", "// #include <regex>\n", false},
                    IncludeCase{"InComment", "// needs <regex> some day\n", false},
                    IncludeCase{"OtherHeader", "#include <regex_helpers>\n", false},
                    IncludeCase{"QuotedOwnHeader", "#include \"regex\"\n", false}),
    includeCaseName);

TEST_P(HeavyHeadersScan, FindsTheIncludeDirective) {
    EXPECT_EQ(includes(GetParam().text, "regex"), GetParam().expected);
}

class HeavyHeaders : public testing::TestWithParam<HeavyLibrary> {};

INSTANTIATE_TEST_SUITE_P(
    Libraries, HeavyHeaders,
    testing::Values(
        // Conversions of our own types, templates over the library's types.
        HeavyLibrary{"Json",
                     "nlohmann/json.hpp",
                     {"app/hotkeys/Key.h", "app/hotkeys/KeyCombo.h", "app/settings/Defaults.h"}},
        HeavyLibrary{"Regex", "regex", {}}, HeavyLibrary{"Random", "random", {}},
        HeavyLibrary{"Streams", "iostream", {}}),
    heavyName);

TEST_P(HeavyHeaders, OnlyTheNamedHeadersIncludeTheLibrary) {
    namespace fs = std::filesystem;
    const fs::path root = LUMBREL_SOURCE_DIR;
    std::set<std::string> found;
    int headers = 0;
    for (const char* top : {"platform", "services", "app", "launcher"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto relative = fs::relative(entry.path(), root).generic_string();
            // Test support is compiled into test programs only.
            if (!entry.is_regular_file() || entry.path().extension() != ".h" ||
                relative.find("/tests/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos ||
                relative.find("/bench/") != std::string::npos) {
                continue;
            }
            ++headers;
            if (includes(readSourceText(entry.path()), GetParam().include)) found.insert(relative);
        }
    }
    EXPECT_GE(headers, 300);
    EXPECT_EQ(found, GetParam().headers);
}
