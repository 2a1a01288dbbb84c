// The databases the measurement library opens once per process (the
// engine's events and the experiments' snapshots) live where tests that run
// many in one process put them, since each test's home goes with its test.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "platform/testing/SourceFiles.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/TemporaryHome.h"
#include "services/experiments/APMEDatabase.h"
#include "services/measurement/APMDatabase.h"
#include "services/measurement/APMFileUtils.h"

namespace {

namespace fs = std::filesystem;

struct KeptDatabase {
    const char* name;
    const char* fileName;
    std::function<bool()> open;  // opens it where its path says; true when it did
};

const KeptDatabase kKeptDatabases[] = {
    {"engine events", APMDatabase::kDefaultName,
     [] {
         return APMDatabase::initWithDatabaseName(APMDatabase::kDefaultName, nullptr) != nullptr;
     }},
    {"experiment snapshots", kAPMEDatabaseFileName,
     [] { return APMEDatabase::initWithPath(APMEDatabase::defaultPath()) != nullptr; }},
};

TEST(MeasurementDatabaseFolderTest, EachKeptDatabaseOpensInTheFolderTestsSetElseInTheHome) {
    for (const auto& database : kKeptDatabases) {
        SCOPED_TRACE(database.name);
        sim::TemporaryHome home;
        sim::TemporaryFolder folder("kept-databases");
        const fs::path inHome = APMMeasurementDirectoryPath(database.fileName);

        APMSetMeasurementDatabaseFolderForTesting(folder.path().string());
        ASSERT_TRUE(database.open());
        EXPECT_TRUE(fs::exists(folder / database.fileName));
        EXPECT_FALSE(fs::exists(inHome));

        APMSetMeasurementDatabaseFolderForTesting("");
        ASSERT_TRUE(database.open());
        EXPECT_TRUE(fs::exists(inHome));
    }
}

// A database path built from the measurement directory itself would not
// follow the folder tests set: only the plists, read at each use, are.
TEST(MeasurementDatabaseFolderTest, OnlyPlistsTakeTheirPathFromTheMeasurementDirectory) {
    const std::regex call(R"(\bAPMMeasurementDirectoryPath\s*\()");
    const std::set<std::string> allowed = {"services/measurement/APMFileUtils.cpp",
                                           "services/measurement/APMFileUtils.h",
                                           "services/measurement/APMPersistentDictionary.cpp"};
    std::string callers;
    sim::forEachProjectSource([&](const std::string& path, const std::string& text) {
        if (std::regex_search(text, call) && !allowed.count(path)) callers += " " + path;
    });
    EXPECT_EQ(callers, "") << "a database's path comes from APMMeasurementDatabasePath";
}

}  // namespace
