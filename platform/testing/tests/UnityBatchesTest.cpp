// A library's sources compile in batches, one file after another in one
// compiler run, so a file-local name (anonymous namespace or file `static`)
// defined in two sources of one library either fails the batch or, worse,
// lets one file call its neighbour's helper of another signature. Only the
// sources named in LUMBREL_UNITY_APART, which never share a batch, may
// repeat a name among themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/tests/SourceText.h"

namespace {

// The words between `set(NAME` and its closing parenthesis, comments left out.
std::vector<std::string> cmakeList(const std::string& text, const std::string& name) {
    // The name must end its line, which keeps a longer name with the same beginning from matching.
    // The 5 skips `set(` and the newline after the name. A missing list gives an empty answer.
    std::vector<std::string> words;
    const auto start = text.find("set(" + name + "\n");
    if (start == std::string::npos) return words;
    std::istringstream lines(text.substr(start + name.size() + 5));
    std::string line;
    while (std::getline(lines, line)) {
        // The comment goes before the parenthesis is looked for, so a `)` inside a comment does
        // not end the list. Without a `#` or a `)`, find() gives npos and substr() keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        const auto close = line.find(')');
        std::istringstream parts(line.substr(0, close));
        std::string word;
        while (parts >> word) words.push_back(word);
        if (close != std::string::npos) break;
    }
    return words;
}

// The C++ sources of every lumbrel_library call in a CMakeLists text, with
// those the folder adds to it later.
std::map<std::string, std::vector<std::string>> librarySources(const std::string& text) {
    // The argument text of a call runs to its first `)`. Words are sorted by the last keyword
    // seen, so those after DEPS or PRIVATE_DEPS are read and dropped, and only names ending in
    // .cpp are kept from SRCS.
    std::map<std::string, std::vector<std::string>> found;
    static const std::regex call(R"(lumbrel_library\s*\(([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        std::istringstream words((*it)[1].str());
        std::string word;
        std::string section;
        std::string name;
        std::vector<std::string> sources;
        while (words >> word) {
            if (word == "NAME" || word == "SRCS" || word == "DEPS" || word == "PRIVATE_DEPS") {
                section = word;
            } else if (section == "NAME") {
                name = word;
            } else if (section == "SRCS" && word.size() > 4 &&
                       word.compare(word.size() - 4, 4, ".cpp") == 0) {
                sources.push_back(word);
            }
        }
        found[name] = sources;
    }
    static const std::regex added(R"(target_sources\s*\(\s*(\w+)\s+PRIVATE([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), added), end; it != end; ++it) {
        // Sources added to a target that is no library of this text, such as a program, are passed
        // over. Asking with count() first matters, as the [] below would otherwise create an entry
        // for it.
        if (!found.count((*it)[1])) continue;
        std::istringstream words((*it)[2].str());
        std::string word;
        while (words >> word) {
            // The size test comes first because a shorter word would make size() - 4 wrap around
            // and compare() throw.
            if (word.size() > 4 && word.compare(word.size() - 4, 4, ".cpp") == 0) {
                found[(*it)[1]].push_back(word);
            }
        }
    }
    return found;
}

// The line without its string and character literals and `//` comment.
std::string codeOf(const std::string& line) {
    // Literals go because a brace or parenthesis inside one would upset the scope count and the
    // name patterns of fileLocalNames(). For example, `f("{"); // }` becomes `f(); `. The quote
    // state starts afresh with each line.
    std::string code;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // literal.
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
            break;
        } else {
            code += c;
        }
    }
    return code;
}

// A line without its GNU attributes, which name nothing.
std::string withoutGnuAttributes(std::string code) {
    // Each pass erases one attribute with the blanks after it, so that the declaration starts
    // where the attribute did: `static __attribute__((noinline)) bool f();` becomes `static bool
    // f();`. Left in, `__attribute__` itself would be taken for the declared name, being the first
    // word before a parenthesis.
    static const std::string kAttribute = "__attribute__";
    for (std::size_t at; (at = code.find(kAttribute)) != std::string::npos;) {
        std::size_t end = at + kAttribute.size();
        // Depth is counted because the attribute's parentheses are doubled: `((noinline))` goes 1,
        // 2, 1, 0 and ends at the last one. If the line ends first, the rest of the line is
        // erased.
        for (int depth = 0; end < code.size(); ++end) {
            if (code[end] == '(') {
                ++depth;
            } else if (code[end] == ')' && --depth == 0) {
                ++end;
                break;
            }
        }
        end = std::min(code.find_first_not_of(' ', end), code.size());
        code.erase(at, end - at);
    }
    return code;
}

// The names a source defines for itself alone: declarations that start at
// the first column of an anonymous namespace, and `static` ones outside
// any class or function.
std::set<std::string> fileLocalNames(const std::string& text) {
    // Other stands for any brace that opens no namespace: a function, a class or an initializer.
    // Nothing inside one is collected.
    enum class Scope { Anonymous, Named, Other };
    // The name must be followed by a colon, brace, semicolon, `final` or the line's end. `struct
    // sigaction gSaved;` therefore is not read as a type, and the declarator pattern finds
    // `gSaved` instead.
    static const std::regex type(
        R"(^(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\s*(?:final\s*)?(?:[:{;]|$))");
    static const std::regex nested(R"(^namespace\s+(\w+)\s*\{)");
    // Takes the first word that stands right before one of these signs, which skips the type:
    // `APMMonitor& monitor() {` gives `monitor`.
    static const std::regex declarator(R"((\w+)\s*(?:\(|=|;|\{|\[))");
    static const std::regex more(R"(,\s*(\w+)\s*=)");
    std::set<std::string> names;
    // One entry for each brace still open, kept from line to line. Empty means the top level of
    // the file.
    std::vector<Scope> scopes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string code = withoutGnuAttributes(codeOf(line));
        // Without this, `[[gnu::format(printf, 1, 2)]] void logLine(` would give the name
        // `format`. A line holding only the attribute becomes empty and is passed over.
        if (code.rfind("[[", 0) == 0 && code.find("]]") != std::string::npos) {
            code.erase(0, code.find_first_not_of(' ', code.find("]]") + 2));
        }
        const bool inAnonymous = !scopes.empty() && scopes.back() == Scope::Anonymous;
        const bool atNamespaceLevel = scopes.empty() || scopes.back() != Scope::Other;
        const bool starts = !code.empty() && !std::isspace(static_cast<unsigned char>(code[0])) &&
                            code[0] != '#' && code[0] != '}';
        std::smatch m;
        Scope opened = Scope::Other;
        if (code.rfind("namespace {", 0) == 0) {
            opened = Scope::Anonymous;
        } else if (std::regex_search(code, m, nested)) {
            opened = Scope::Named;
            // A namespace nested in an anonymous one is itself local to the file, so its name
            // counts. Its contents are then in a Named scope, where only `static` declarations are
            // collected.
            if (inAnonymous) names.insert(m[1]);
        } else if (starts && atNamespaceLevel && (inAnonymous || code.rfind("static ", 0) == 0) &&
                   code.rfind("template", 0) != 0 && code.rfind("extern", 0) != 0 &&
                   code.rfind("using", 0) != 0) {
            // A name brought in or aliased twice is no clash; two different
            // aliases fail the batch's compilation.
            if (std::regex_search(code, m, type)) {
                names.insert(m[1]);
            } else if (std::regex_search(code, m, declarator)) {
                // An operator has no name of its own to compare: `operator==(` would give the word
                // `operator` for every overload.
                if (m[1] != "operator") names.insert(m[1]);
                // Further names are sought only in a variable's declaration: `int kA = 0, kB = 1`
                // adds `kB`. In `int f(int a = 1, int b = 2)` the parenthesis comes before the
                // first `=`, so `b` is a parameter and is left out.
                if (code.find('(') == std::string::npos || code.find('=') < code.find('(')) {
                    for (std::sregex_iterator it(code.begin(), code.end(), more), end; it != end;
                         ++it) {
                        names.insert((*it)[1]);
                    }
                }
            }
        }
        // Braces are counted after the names are taken, since a declaration belongs to the scope
        // its line starts in. Only the first opening brace of a line gets the kind found above;
        // later ones are Other.
        bool first = true;
        for (const char c : code) {
            if (c == '{') {
                scopes.push_back(first ? opened : Scope::Other);
                first = false;
            } else if (c == '}' && !scopes.empty()) {
                scopes.pop_back();
            }
        }
    }
    return names;
}

// "name: a.cpp b.cpp" for each name two sources define, unless both are apart.
std::vector<std::string> clashes(const std::map<std::string, std::string>& sources,
                                 const std::set<std::string>& apart) {
    // fileLocalNames() answers a set, so a name declared and then defined in one source lists that
    // source once. The maps are ordered, which keeps the answer sorted by name and then by file.
    std::map<std::string, std::vector<std::string>> definers;
    for (const auto& [file, text] : sources) {
        for (const auto& name : fileLocalNames(text)) definers[name].push_back(file);
    }
    std::vector<std::string> found;
    for (const auto& [name, files] : definers) {
        std::vector<std::string> together;
        for (const auto& file : files) {
            // The apart list is matched by bare file name, whatever folder the source is listed
            // with.
            const auto base = std::filesystem::path(file).filename().string();
            if (!apart.count(base)) together.push_back(file);
        }
        // One ordinary source is enough to report: with a.cpp apart and b.cpp not, `together`
        // holds b.cpp and the line names both files.
        if (files.size() < 2 || together.empty()) continue;
        std::string line = name + ":";
        for (const auto& file : files) line += " " + file;
        found.push_back(line);
    }
    return found;
}

// `what` becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores. `expected` must follow the order of clashes(), where capitals sort before small
// letters: State, field, kB.
struct ScanCase {
    const char* what;
    std::map<std::string, std::string> sources;
    std::set<std::string> apart;
    std::vector<std::string> expected;
};

std::string caseName(const testing::TestParamInfo<ScanCase>& info) {
    return info.param.what;
}

const std::string kHelper =
    "namespace {\n\nAPMMonitor& monitor() {\n    return x;\n}\n\n}  // namespace\n";

}  // namespace

class UnityBatchesScan : public testing::TestWithParam<ScanCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, UnityBatchesScan,
    testing::Values(
        ScanCase{"SameHelperInTwoSources",
                 {{"a.cpp", kHelper}, {"b.cpp", kHelper}},
                 {},
                 {"monitor: a.cpp b.cpp"}},
        ScanCase{"BothApart", {{"a.cpp", kHelper}, {"b.cpp", kHelper}}, {"a.cpp", "b.cpp"}, {}},
        ScanCase{"OneApartMeetsAnOrdinarySource",
                 {{"a.cpp", kHelper}, {"b.cpp", kHelper}},
                 {"a.cpp"},
                 {"monitor: a.cpp b.cpp"}},
        ScanCase{"OverloadOfAnotherSignature",
                 {{"a.cpp", "namespace {\nbool isMessage(int t) {\n    return t;\n}\n}\n"},
                  {"b.cpp", "static bool isMessage(unsigned t, bool strict) { return t; }\n"}},
                 {},
                 {"isMessage: a.cpp b.cpp"}},
        ScanCase{"ConstantsTypesAndNestedNamespaces",
                 {{"a.cpp",
                   "namespace {\nconstexpr int kA = 0, kB = 1,\n    kC = 2;\nstruct State {\n};\n"
                   "namespace field {\n}\nusing Table = int;\n}  // namespace\n"},
                  {"b.cpp",
                   "namespace {\nconst char* const kB = \"b\";\nclass State;\n"
                   "namespace field {\n}\nusing Table = long;\n}  // namespace\n"}},
                 {},
                 {"State: a.cpp b.cpp", "field: a.cpp b.cpp", "kB: a.cpp b.cpp"}},
        ScanCase{
            "AttributesElaboratedTypesAndUsing",
            {{"a.cpp",
              "namespace {\n[[gnu::format(printf, 1, 2)]] void logLine(const char* f, ...) {\n}"
              "\nstruct sigaction gSaved;\nusing wire::Reader;\n}  // namespace\n"},
             {"b.cpp",
              "static struct sigaction gOther;\n[[gnu::format(printf, 1, 2)]] static void "
              "logLine(const char* f, ...);\nnamespace {\nusing wire::Reader;\n}\n"}},
            {},
            {"logLine: a.cpp b.cpp"}},
        ScanCase{"GnuAttributes",
                 {{"a.cpp",
                   "namespace {\n__attribute__((noinline)) bool looselyEqual(int x) {\n}\n"
                   "__attribute__((always_inline)) inline int twice(int x) {\n}\n}\n"},
                  {"b.cpp",
                   "static __attribute__((noinline)) bool looselyEqual(int x);\nnamespace {\n"
                   "__attribute__((cold)) void fail() {\n}\n}\n"}},
                 {},
                 {"looselyEqual: a.cpp b.cpp"}},
        ScanCase{"NamedNamespacesAndMembersAreNotFileLocal",
                 {{"a.cpp",
                   "namespace sim {\nvoid reset() {\n}\n}  // namespace sim\n"
                   "void Thing::run() {\n    static int count = 0;\n}\n"},
                  {"b.cpp",
                   "namespace sim {\nvoid reset() {\n}\n}  // namespace sim\n"
                   "void Other::run() {\n}\n"}},
                 {},
                 {}}),
    caseName);

TEST_P(UnityBatchesScan, FindsEveryNameTwoSourcesOfALibraryDefine) {
    EXPECT_EQ(clashes(GetParam().sources, GetParam().apart), GetParam().expected);
}

TEST(UnityBatchesTest, NoTwoSourcesOfALibraryDefineTheSameFileLocalName) {
    namespace fs = std::filesystem;
    const fs::path root = LUMBREL_SOURCE_DIR;
    const auto apartList =
        cmakeList(readSourceText(root / "cmake/Lumbrel.cmake"), "LUMBREL_UNITY_APART");
    // An empty list would treat every source as ordinary and report repeats that are allowed, so
    // the test stops here.
    ASSERT_FALSE(apartList.empty());
    const std::set<std::string> apart(apartList.begin(), apartList.end());
    int libraries = 0;
    for (const char* top : {"platform", "services", "app", "launcher"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || entry.path().filename() != "CMakeLists.txt") continue;
            const auto folder = entry.path().parent_path();
            for (const auto& [library, files] : librarySources(readSourceText(entry.path()))) {
                ++libraries;
                // Each library is compared on its own, so two libraries may use the same name.
                // Keying by file also means a source listed twice cannot clash with itself.
                std::map<std::string, std::string> sources;
                for (const auto& file : files) sources[file] = readSourceText(folder / file);
                EXPECT_EQ(clashes(sources, apart), std::vector<std::string>{}) << library;
            }
        }
    }
    // A scan that found no libraries would pass without checking anything; this lower bound makes
    // it fail.
    EXPECT_GE(libraries, 40);
}
