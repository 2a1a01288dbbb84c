/*
 * Tests the simulated home folder, NSBundle, NSProcessInfo and the host model against real files
 * and real environment variables. The bundle tests build a small Lumbrel.app in a temporary
 * folder, open it and compare lookups with what was written. The home, main bundle, version and
 * model tests walk down a chain of sources, setting an override or variable and then removing it
 * to see the next source answer. Overrides and environment are shared by the whole process, so
 * each of these tests must undo what it sets or later ones would see it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Serializes first and writes the bytes in binary mode, since a binary property list must reach
// the disk unchanged. Missing parent folders are created, and an existing file is replaced.
void writePlist(const fs::path& file, const Value& value, PropertyListFormat format) {
    fs::create_directories(file.parent_path());
    auto data = PropertyListSerialization::dataWithPropertyList(value, format);
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test carries on without the file.
    ASSERT_TRUE(data.has_value());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->data()),
              static_cast<std::streamsize>(data->size()));
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // caller reads it.
    std::ofstream(file) << text;
}

// Lumbrel.app with Info.plist (binary), resources and two string tables.
fs::path makeBundle(const fs::path& root) {
    // The expected values in the tests below depend on this content: four Info.plist keys, one
    // PNG, and a Quit entry in both the en and Base tables. Change them together.
    fs::path app = root / "Lumbrel.app";
    writePlist(app / "Contents" / "Info.plist",
               Dictionary{{"CFBundleIdentifier", "com.vantorel.Lumbrel"},
                          {"CFBundleShortVersionString", "2.4.1"},
                          {"CFBundleExecutable", "Lumbrel"},
                          {"LSUIElement", true}},
               PropertyListFormat::Binary);
    fs::path res = app / "Contents" / "Resources";
    // Plain text is enough for these resources, as the tests look up their paths and do not decode
    // them.
    writeText(res / "icon.png", "png");
    writeText(res / "sounds" / "mute.aiff", "aiff");
    writeText(res / "en.lproj" / "Welcome.html", "<p>hi</p>");
    writeText(res / "Base.lproj" / "Main.nib", "nib");
    writePlist(res / "en.lproj" / "Localizable.strings",
               Dictionary{{"Mute", "Mute microphone"}, {"Quit", "Quit Lumbrel"}},
               PropertyListFormat::XML);
    // Quit is in both tables with different texts and OnlyBase is in this one alone, which lets a
    // test tell precedence from fallback.
    writePlist(res / "Base.lproj" / "Localizable.strings",
               Dictionary{{"Quit", "Base quit"}, {"OnlyBase", "From Base"}},
               PropertyListFormat::Binary);
    writePlist(res / "en.lproj" / "Menu.strings", Dictionary{{"Settings", "Settings…"}},
               PropertyListFormat::Binary);
    return app;
}

}  // namespace

// The variables a home is resolved from, as they were before the test: later
// tests of the process find their home as it was.
class KeptEnvironment {
  public:
    // The member initializers have already filled in the names and empty values, so a variable
    // that is not set simply keeps nullopt.
    KeptEnvironment() {
        for (auto& [name, value] : kept_)
            if (const char* now = std::getenv(name)) value = now;
    }
    // Unset and empty are kept apart: nullopt removes the variable, while an empty string is set
    // again as empty.
    ~KeptEnvironment() {
        for (const auto& [name, value] : kept_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // A copy would restore the variables a second time, at the end of its own lifetime.
    KeptEnvironment(const KeptEnvironment&) = delete;
    KeptEnvironment& operator=(const KeptEnvironment&) = delete;

  private:
    std::pair<const char*, std::optional<std::string>> kept_[3] = {
        {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"LUMBREL_HOME", std::nullopt}};
};

TEST(Home, OverrideThenEnvironmentThenAFolderOfItsOwn) {
    // Declared first, so it is destroyed last and restores the variables even when an assertion
    // ends the test early.
    const KeptEnvironment kept;
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("LUMBREL_HOME");
    // An override left in place would hide the variables tried below.
    sim::clearHomeOverride();
    // Never the real home: the simulated Mac keeps its own folder among the
    // user's data.
    struct Case {
        const char* xdgDataHome;  // nullptr: unset
        const char* lumbrelHome;  // nullptr: unset
        // The expected result, not a value for HOME, which stays /home/someone throughout.
        const char* home;
    };
    // An empty variable counts as unset, and a relative XDG_DATA_HOME is passed over for the
    // folder under HOME. In the last row LUMBREL_HOME wins and is used as it is, with no
    // lumbrel/home added.
    for (const Case& c : {
             Case{nullptr, nullptr, "/home/someone/.local/share/lumbrel/home"},
             Case{"", "", "/home/someone/.local/share/lumbrel/home"},
             Case{"relative/data", nullptr, "/home/someone/.local/share/lumbrel/home"},
             Case{"/data/someone", nullptr, "/data/someone/lumbrel/home"},
             Case{"/data/someone", "/tmp/lh", "/tmp/lh"},
         }) {
        if (c.xdgDataHome)
            ::setenv("XDG_DATA_HOME", c.xdgDataHome, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        if (c.lumbrelHome)
            ::setenv("LUMBREL_HOME", c.lumbrelHome, 1);
        else
            ::unsetenv("LUMBREL_HOME");
        // The inputs are printed on failure, with a dash for an unset variable, because the rows
        // share this one line.
        EXPECT_EQ(sim::lumbrelHome(), c.home) << (c.xdgDataHome ? c.xdgDataHome : "-") << " "
                                              << (c.lumbrelHome ? c.lumbrelHome : "-");
    }
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("LUMBREL_HOME", "/tmp/lh", 1);
    EXPECT_EQ(sim::lumbrelHome(), "/tmp/lh");
    EXPECT_EQ(NSHomeDirectory(), "/tmp/lh");
    // LUMBREL_HOME is still /tmp/lh here, so this shows the override winning over the environment.
    sim::setHomeOverride("/over");
    EXPECT_EQ(sim::lumbrelHome(), "/over");
    {
        // Leaving the block must bring back /over, the override that was there before, rather than
        // clear it.
        sim::ScopedHomeOverride scoped("/scoped");
        EXPECT_EQ(sim::lumbrelHome(), "/scoped");
    }
    EXPECT_EQ(sim::lumbrelHome(), "/over");
    EXPECT_EQ(sim::libraryPath(), "/over/Library");
    EXPECT_EQ(sim::preferencesPath(), "/over/Library/Preferences");
    EXPECT_EQ(sim::applicationSupportPath(), "/over/Library/Application Support");
    EXPECT_EQ(sim::cachesPath(), "/over/Library/Caches");
    sim::clearHomeOverride();
    // With the override gone the variable answers again, so the earlier result was not kept.
    EXPECT_EQ(sim::lumbrelHome(), "/tmp/lh");
    ::unsetenv("LUMBREL_HOME");
}

TEST(Home, OverrideIsThreadSafe) {
    std::vector<std::thread> threads;
    // Threads 1 and 3 write while 0 and 2 read. The path seen depends on timing, so the readers
    // check only that it is not empty.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2)
                    sim::setHomeOverride("/a" + std::to_string(i));
                else
                    EXPECT_FALSE(sim::preferencesPath().empty());
            }
        });
    for (auto& t : threads) t.join();
    // Some /a path is still set once the writers have joined; later tests must not inherit it.
    sim::clearHomeOverride();
}

TEST(NSBundle, ReadsInfoAndResources) {
    sim::TemporaryFolder tmp("lumbrel-bundle");
    auto app = makeBundle(tmp.path());
    auto bundle = NSBundle::bundleWithPath(app.string());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundlePath(), app.string());
    EXPECT_EQ(bundle->bundleIdentifier(), "com.vantorel.Lumbrel");
    EXPECT_EQ(bundle->infoDictionary().size(), 4u);
    const Value* version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, Value("2.4.1"));
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);
    EXPECT_EQ(bundle->resourcePath(), (app / "Contents" / "Resources").string());
    // makeBundle creates no MacOS folder, so this path is built from CFBundleExecutable without
    // the file having to exist.
    EXPECT_EQ(bundle->executablePath(), (app / "Contents" / "MacOS" / "Lumbrel").string());

    fs::path res = app / "Contents" / "Resources";
    EXPECT_EQ(bundle->pathForResource("icon", "png"), (res / "icon.png").string());
    // The extension may be part of the name when the type is empty.
    EXPECT_EQ(bundle->pathForResource("icon.png", ""), (res / "icon.png").string());
    // Neither this file nor Main.nib lies directly in Resources; the lookup has to go into the
    // .lproj folders to find them.
    EXPECT_EQ(bundle->pathForResource("Welcome", "html"),
              (res / "en.lproj" / "Welcome.html").string());
    EXPECT_EQ(bundle->pathForResource("Main", "nib"), (res / "Base.lproj" / "Main.nib").string());
    EXPECT_EQ(bundle->pathForResource("mute", "aiff", "sounds"),
              (res / "sounds" / "mute.aiff").string());
    EXPECT_EQ(bundle->pathForResource("nothing", "png"), std::nullopt);
    EXPECT_EQ(bundle->pathsForResourcesOfType("png"),
              std::vector<std::string>{(res / "icon.png").string()});
}

TEST(NSBundle, MissingPathsAndEmptyBundles) {
    sim::TemporaryFolder tmp("lumbrel-bundle");
    EXPECT_EQ(NSBundle::bundleWithPath((tmp.path() / "None.app").string()), nullptr);
    // An existing folder opens as a bundle even without Contents; only the missing path above
    // gives null.
    auto bare = NSBundle::bundleWithPath(tmp.path().string());
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->bundleIdentifier(), "");
    EXPECT_TRUE(bare->infoDictionary().empty());
    EXPECT_EQ(bare->resourcePath(), std::nullopt);
    EXPECT_EQ(bare->pathForResource("icon", "png"), std::nullopt);
    EXPECT_EQ(bare->localizedStringForKey("Key", "", ""), "Key");

    // An unreadable Info.plist leaves the info dictionary empty.
    writeText(tmp.path() / "Bad.app" / "Contents" / "Info.plist", "not a plist");
    auto bad = NSBundle::bundleWithPath((tmp.path() / "Bad.app").string());
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(bad->infoDictionary().empty());
}

TEST(NSBundle, LocalizedStrings) {
    sim::TemporaryFolder tmp("lumbrel-bundle");
    auto bundle = NSBundle::bundleWithPath(makeBundle(tmp.path()).string());
    ASSERT_NE(bundle, nullptr);
    // An empty table name stands for Localizable.
    EXPECT_EQ(bundle->localizedStringForKey("Mute", "", ""), "Mute microphone");
    EXPECT_EQ(bundle->localizedStringForKey("Quit", "", "Localizable"), "Quit Lumbrel");
    EXPECT_EQ(bundle->localizedStringForKey("OnlyBase", "", ""), "From Base");
    EXPECT_EQ(bundle->localizedStringForKey("Settings", "", "Menu"), "Settings…");
    // A missing key gives the default text, or the key itself when that is empty.
    EXPECT_EQ(bundle->localizedStringForKey("Missing", "Fallback", ""), "Fallback");
    EXPECT_EQ(bundle->localizedStringForKey("Missing", "", ""), "Missing");
    EXPECT_EQ(bundle->localizedStringForKey("Mute", "", "NoSuchTable"), "Mute");

    // Tables are cached until the cache is cleared.
    fs::path table = tmp.path() / "Lumbrel.app/Contents/Resources/en.lproj/Localizable.strings";
    writePlist(table, Dictionary{{"Mute", "Changed"}}, PropertyListFormat::XML);
    EXPECT_EQ(bundle->localizedStringForKey("Mute", "", ""), "Mute microphone");
    bundle->clearStringTableCache();
    EXPECT_EQ(bundle->localizedStringForKey("Mute", "", ""), "Changed");
}

TEST(NSBundle, MainBundleResolution) {
    sim::TemporaryFolder tmp("lumbrel-bundle");
    auto app = makeBundle(tmp.path());

    sim::setMainBundlePath(app.string());
    auto main = NSBundle::mainBundle();
    EXPECT_EQ(main->bundleIdentifier(), "com.vantorel.Lumbrel");
    // Compares the shared pointers, so it must be the same object and not merely an equal bundle.
    EXPECT_EQ(NSBundle::mainBundle(), main);  // cached
    EXPECT_EQ(NSLocalizedString("Mute", "the mute item"), "Mute microphone");
    EXPECT_EQ(NSLocalizedString("Unknown"), "Unknown");
    // Cleared before LUMBREL_BUNDLE is set, so that the variable is what decides the next path.
    sim::clearMainBundlePath();

    ::setenv("LUMBREL_BUNDLE", app.string().c_str(), 1);
    // The path changed since the last call, so the cached bundle must not be returned for it.
    EXPECT_EQ(NSBundle::mainBundle()->bundlePath(), app.string());
    ::unsetenv("LUMBREL_BUNDLE");

    // No override, no environment: the executable's folder (this test has
    // no Lumbrel.app beside it), as an empty bundle.
    fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    // Skipped when a Lumbrel.app does sit beside the executable, as the expectation would not hold
    // there.
    if (!fs::exists(exeDir / "Lumbrel.app")) {
        auto fallback = NSBundle::mainBundle();
        EXPECT_EQ(fallback->bundlePath(), exeDir.string());
        EXPECT_EQ(fallback->bundleIdentifier(), "");
    }
}

TEST(NSProcessInfo, BasicFacts) {
    auto info = NSProcessInfo::processInfo();
    EXPECT_EQ(info, NSProcessInfo::processInfo());
    EXPECT_EQ(info->processIdentifier(), static_cast<int>(getpid()));
    auto args = info->arguments();
    ASSERT_FALSE(args.empty());
    // Tied to the name of the test executable; renaming that target means changing both
    // expectations.
    EXPECT_EQ(fs::path(args[0]).filename(), "platform_bundle_test");
    EXPECT_EQ(info->processName(), "platform_bundle_test");
    ::setenv("LUMBREL_PROBE", "a=b", 1);
    // The value holds an equals sign itself, so this also checks that the split is at the first
    // one.
    EXPECT_EQ(info->environment()["LUMBREL_PROBE"], "a=b");
    ::unsetenv("LUMBREL_PROBE");
    EXPECT_FALSE(info->hostName().empty());
    EXPECT_GE(info->processorCount(), 1u);
    EXPECT_GT(info->physicalMemory(), 0u);
    EXPECT_GT(info->systemUptime(), 0.0);

    std::set<std::string> seen;
    // The set drops duplicates, so a single repeat would leave fewer than 100.
    for (int i = 0; i < 100; ++i) seen.insert(info->globallyUniqueString());
    EXPECT_EQ(seen.size(), 100u);
    auto one = *seen.begin();
    EXPECT_NE(one.find("-" + std::to_string(getpid()) + "-"), std::string::npos);
}

TEST(NSProcessInfo, SimulatedOperatingSystemVersion) {
    auto info = NSProcessInfo::processInfo();
    ::unsetenv("LUMBREL_OS_VERSION");
    sim::clearOperatingSystemVersion();
    // The extra parentheses keep the preprocessor from taking the commas in the braces as macro
    // arguments.
    EXPECT_EQ(info->operatingSystemVersion(), (NSOperatingSystemVersion{13, 0, 0}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the build open.
    EXPECT_EQ(info->operatingSystemVersionString().rfind("Version 13.0 (Build ", 0), 0u);

    ::setenv("LUMBREL_OS_VERSION", "12.3", 1);
    EXPECT_EQ(info->operatingSystemVersion(), (NSOperatingSystemVersion{12, 3, 0}));
    ::setenv("LUMBREL_OS_VERSION", "12.3.1", 1);
    EXPECT_EQ(info->operatingSystemVersion(), (NSOperatingSystemVersion{12, 3, 1}));
    EXPECT_EQ(info->operatingSystemVersionString().rfind("Version 12.3.1 (Build ", 0), 0u);
    EXPECT_TRUE(info->isOperatingSystemAtLeastVersion({12, 3, 0}));
    // At 12.3.1 the major decides first: 11.9.9 is older despite its larger minor and patch, and
    // 12.4.0 below is newer despite its smaller patch.
    EXPECT_TRUE(info->isOperatingSystemAtLeastVersion({11, 9, 9}));
    EXPECT_FALSE(info->isOperatingSystemAtLeastVersion({12, 4, 0}));
    EXPECT_FALSE(info->isOperatingSystemAtLeastVersion({13, 0, 0}));
    ::setenv("LUMBREL_OS_VERSION", "garbage", 1);
    EXPECT_EQ(info->operatingSystemVersion(), (NSOperatingSystemVersion{13, 0, 0}));

    // The variable still holds garbage, so only the override can give 11.6.2.
    sim::setOperatingSystemVersion({11, 6, 2});
    EXPECT_EQ(info->operatingSystemVersion(), (NSOperatingSystemVersion{11, 6, 2}));
    sim::clearOperatingSystemVersion();
    ::unsetenv("LUMBREL_OS_VERSION");

    EXPECT_EQ(sim::parseOperatingSystemVersion("14"), (NSOperatingSystemVersion{14, 0, 0}));
    EXPECT_EQ(sim::parseOperatingSystemVersion("1.2.3.4"), std::nullopt);
    EXPECT_EQ(sim::parseOperatingSystemVersion("12."), std::nullopt);
    EXPECT_EQ(sim::parseOperatingSystemVersion(""), std::nullopt);
}

TEST(HostModel, DefaultEnvironmentAndOverride) {
    ::unsetenv("LUMBREL_HOST_MODEL");
    sim::clearHostModel();
    EXPECT_EQ(sim::hostModel(), "Macmini9,1");
    ::setenv("LUMBREL_HOST_MODEL", "MacBookAir10,1", 1);
    EXPECT_EQ(sim::hostModel(), "MacBookAir10,1");
    sim::setHostModel("MacBookPro18,3");
    EXPECT_EQ(sim::hostModel(), "MacBookPro18,3");
    sim::clearHostModel();
    // Clearing uncovers the variable again, not the built-in default.
    EXPECT_EQ(sim::hostModel(), "MacBookAir10,1");
    ::unsetenv("LUMBREL_HOST_MODEL");
}
