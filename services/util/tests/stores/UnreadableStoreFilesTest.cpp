// Every store that keeps its values in one file it reads back and writes
// whole, against a file that is there but cannot be read (no permission, an
// I/O error): the file may hold every value the store had, so a write while
// it cannot be read leaves it as it is and says it was not saved, and once
// it can be read again what it held is kept beside the new values.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/FileSystemTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/keychain/SecItem.h"
#include "platform/keychain/SecItemTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/testing/SourceFiles.h"
#include "platform/testing/TemporaryHome.h"
#include "services/core/RZRInstallationsIIDStore.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/measurement/APMPersistentDictionary.h"
#include "services/util/ZVUHeartbeatDateStorage.h"
#include "services/util/ZVULoggerTesting.h"

namespace fs = std::filesystem;

namespace {

// One store seen through what its owner does with it. Values are numbers.
struct Store {
    const char* name;
    // The source that reads the store's file back.
    const char* source;
    std::function<std::string()> path;
    // Makes the store as a new process would (it may read its file now).
    std::function<void()> open;
    // Sets a value and makes the store write its file.
    std::function<void(const std::string& key, int value)> set;
    // What a new store would read for the key.
    std::function<std::optional<int>(const std::string& key)> readBack;
    std::function<void()> close;
    // How many reads of the file one set makes.
    int readsPerSet = 1;
};

std::optional<int> numberOf(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (auto n = value->asInt()) return static_cast<int>(*n);
    return std::nullopt;
}

std::vector<Store> stores() {
    std::vector<Store> all;
    {
        auto defaults = std::make_shared<std::shared_ptr<NSUserDefaults>>();
        all.push_back({
            "application preferences",
            "platform/defaults/NSUserDefaults.cpp",
            [] { return sim::preferencesPath() + "/com.example.unreadable.plist"; },
            [defaults] { *defaults = NSUserDefaults::initWithSuiteName("com.example.unreadable"); },
            [defaults](const std::string& key, int value) {
                (*defaults)->setObject(Value(value), key);
            },
            [](const std::string& key) {
                NSUserDefaults::resetForTesting();
                return numberOf(
                    NSUserDefaults::initWithSuiteName("com.example.unreadable")->objectForKey(key));
            },
            [defaults] { defaults->reset(); },
        });
    }
    {
        auto store = std::make_shared<std::unique_ptr<RZRCTRUserDefaults>>();
        auto folder = [] {
            return sim::applicationSupportPath() + "/com.example.unreadable/com.crashtrace";
        };
        all.push_back({
            "crash reporter settings",
            "services/crash/RZRCTRUserDefaults.cpp",
            [folder] { return folder() + "/CTRUserDefaults.plist"; },
            [store, folder] { *store = std::make_unique<RZRCTRUserDefaults>(folder()); },
            [store](const std::string& key, int value) {
                (*store)->setInteger(value, key);
                (*store)->synchronize();
            },
            [folder](const std::string& key) {
                return numberOf(RZRCTRUserDefaults(folder()).objectForKey(key));
            },
            [store] { store->reset(); },
        });
    }
    {
        auto store = std::make_shared<std::shared_ptr<APMPersistentDictionary>>();
        all.push_back({
            "measurement configuration",
            "services/measurement/APMPersistentDictionary.cpp",
            [] { return APMPersistentDictionary::initWithFileName("unreadable")->filePath(); },
            [store] { *store = APMPersistentDictionary::initWithFileName("unreadable"); },
            [store](const std::string& key, int value) {
                (*store)->setObject(Value(value), key);
                (*store)->persistToDisk();
            },
            [](const std::string& key) {
                return numberOf(APMPersistentDictionary::initWithFileName("unreadable")
                                    ->objectForKey(key));
            },
            [store] { store->reset(); },
        });
    }
    {
        auto store = std::make_shared<std::shared_ptr<ZVUHeartbeatDateStorage>>();
        all.push_back({
            "heartbeat dates",
            "services/util/ZVUHeartbeatDateStorage.cpp",
            [] {
                return ZVUHeartbeatDateStorage::initWithFileName("unreadable")->fileURL().string();
            },
            [store] { *store = ZVUHeartbeatDateStorage::initWithFileName("unreadable"); },
            [store](const std::string& key, int value) {
                (*store)->setHearbeatDate(Date{static_cast<double>(value)}, key);
            },
            [](const std::string& key) -> std::optional<int> {
                auto date =
                    ZVUHeartbeatDateStorage::initWithFileName("unreadable")->heartbeatDateForTag(key);
                if (!date) return std::nullopt;
                return static_cast<int>(date->secondsSinceReferenceDate);
            },
            [store] { store->reset(); },
        });
    }
    {
        // The preferences of a domain written again by Core Foundation, over
        // a store whose start could not read the file.
        auto defaults = std::make_shared<std::shared_ptr<NSUserDefaults>>();
        all.push_back({
            "preferences synchronized",
            "platform/defaults/CFPreferences.cpp",
            [] { return sim::preferencesPath() + "/a.example.synchronized.plist"; },
            [defaults] {
                // Core Foundation holds its domains for the process: the store
                // starts again as a new process's would, by reloading every
                // live one (this domain's name sorts first, so its read is the
                // one the fault meets).
                NSUserDefaults::resetForTesting();
                *defaults = NSUserDefaults::initWithSuiteName("a.example.synchronized");
            },
            [](const std::string& key, int value) {
                CFPreferencesSetAppValue(key, Value(value), "a.example.synchronized");
                CFPreferencesAppSynchronize("a.example.synchronized");
            },
            [](const std::string& key) {
                NSUserDefaults::resetForTesting();
                return numberOf(CFPreferencesCopyAppValue(key, "a.example.synchronized"));
            },
            [defaults] { defaults->reset(); },
            2,
        });
    }
    {
        auto query = [](const std::string& key) {
            return Dictionary{{kSecClass, kSecClassGenericPassword},
                              {kSecAttrService, "unreadable"},
                              {kSecAttrAccount, key}};
        };
        all.push_back({
            "keychain",
            "platform/keychain/SecItem.cpp",
            [] { return sim::Keychain::filePath(); },
            [] {},
            [query](const std::string& key, int value) {
                const std::string text = std::to_string(value);
                const Value bytes(Data(text.begin(), text.end()));
                if (SecItemUpdate(query(key), {{kSecValueData, bytes}}) == errSecItemNotFound) {
                    Dictionary item = query(key);
                    item.set(kSecValueData, bytes);
                    SecItemAdd(item);
                }
            },
            [query](const std::string& key) -> std::optional<int> {
                Dictionary wanted = query(key);
                wanted.set(kSecReturnData, Value(true));
                Value found;
                if (SecItemCopyMatching(wanted, &found) != errSecSuccess || !found.asData())
                    return std::nullopt;
                return std::stoi(std::string(found.asData()->begin(), found.asData()->end()));
            },
            [] {},
        });
    }
    return all;
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UnreadableStoreFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::useVirtualClock(); }
    void TearDown() override {
        sim::FileSystem::clearFailures();
        NSUserDefaults::resetForTesting();
        sim::useRealClock();
    }
    sim::TemporaryHome home_;
};

TEST_F(UnreadableStoreFilesTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.name);
        store.open();
        store.set("kept", 1);
        store.close();
        const std::string path = store.path();
        const std::string before = bytesOf(path);
        ASSERT_FALSE(before.empty()) << path;

        // The start's read and the write's read both fail.
        sim::LogCapture capture;
        const fs::path folder = fs::path(path).parent_path();
        sim::FileSystem::failNextRead(EACCES, folder);
        store.open();
        sim::FileSystem::clearFailures();
        sim::failNextReads(EACCES, store.readsPerSet, folder);
        store.set("lost", 2);
        sim::FileSystem::clearFailures();
        sim::flushZVULogger();
        EXPECT_EQ(bytesOf(path), before) << "written over";
        EXPECT_TRUE(capture.containsSubstring("ot saved")) << "no line says it was not saved";

        // Readable again: what it held stays beside what is written now.
        store.set("new", 3);
        store.close();
        EXPECT_EQ(store.readBack("kept"), 1);
        EXPECT_EQ(store.readBack("new"), 3);
        // Nothing beside the file was left for it.
        for (const char* suffix : {".refused", ".corrupt"})
            EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
    }
}

// The flag file of an older version's instance identifiers: the program only
// removes the flag from it, so it has no values of its own to set; whatever
// else the file holds is another program's and must outlive a removal that
// could not read it.
TEST_F(UnreadableStoreFilesTest, TheInstallationsFlagFileThatCannotBeReadIsNeverWrittenOver) {
    const fs::path path = RZRInstallationsIIDStore::plistPath();
    auto write = [&](const Dictionary& values) {
        fs::create_directories(path.parent_path());
        auto data =
            PropertyListSerialization::dataWithPropertyList(Value(values), PropertyListFormat::XML);
        ASSERT_TRUE(data);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()),
                   static_cast<std::streamsize>(data->size()));
    };
    write({{"kept", 1}, {RZRInstallationsIIDStore::kPlistFlagKey, true}});
    ASSERT_TRUE(RZRInstallationsIIDStore::hasPlistIIDFlag());
    const std::string before = bytesOf(path);

    sim::LogCapture capture;
    sim::FileSystem::failNextRead(EACCES, path.parent_path());
    NSError error;
    EXPECT_FALSE(RZRInstallationsIIDStore::deleteIIDFlagFromPlist(&error));
    sim::FileSystem::clearFailures();
    sim::flushZVULogger();
    EXPECT_EQ(bytesOf(path), before) << "written over";
    EXPECT_TRUE(capture.containsSubstring("ot saved")) << "no line says it was not saved";

    // Readable again: the flag goes, what else the file holds stays.
    EXPECT_TRUE(RZRInstallationsIIDStore::deleteIIDFlagFromPlist(&error));
    EXPECT_FALSE(RZRInstallationsIIDStore::hasPlistIIDFlag());
    auto stored = PropertyListSerialization::propertyListWithData(
        *sim::FileSystem::readFile(path, {sim::FileSystem::kSettingsReadLimit}));
    ASSERT_TRUE(stored && stored->asDictionary());
    EXPECT_EQ((*stored)["kept"], Value(1));
    for (const char* suffix : {".refused", ".corrupt"})
        EXPECT_FALSE(fs::exists(path.string() + suffix)) << suffix;
}

// Stores that read their file through the store reader and whose row is a
// test of its own, each with where it is.
const std::map<std::string, std::string>& storesWithARowOfTheirOwn() {
    static const std::map<std::string, std::string> stores = {
        {"services/core/RZRInstallationsIIDStore.cpp",
         "TheInstallationsFlagFileThatCannotBeReadIsNeverWrittenOver, above"},
        {"app/ui/ProgramHome.cpp",
         "the clock file: app_ui_program_test's ProgramFileKindsTest, with the file unreadable "
         "(the program shell is no library this test links)"},
    };
    return stores;
}

// Sources that write a file whole and read files back, but keep no file of
// their own that they read, change and write again; each with why.
const std::map<std::string, std::string>& readersThatAreNoStore() {
    static const std::map<std::string, std::string> readers = {
        {"services/util/DOZIvedidiURLSession.cpp",
         "reads an upload body it made itself, to send it"},
        {"services/crash/RZRCTRFileManager.cpp",
         "reports and records, each written once and read by the uploader"},
        {"services/crash/RZRCTRNetworkOperation.cpp",
         "reads a finished download, never the settings file it writes"},
        {"services/transport/ZDTCORFlatFileStorage.cpp",
         "a folder of event files, each written once; one that cannot be read is kept"},
        {"services/transport/ZDTCORPlatform.cpp", "archives written once and read whole"},
    };
    return readers;
}

// Every file-backed store reads its file through the one store reader
// (FileSystem::readStoreFile), which tells a file that cannot be read now
// from no file: a store that reads around it takes the one for the other
// and writes an empty store over what it held. A store added later that
// reads its file any other way, or reads it through the reader without a
// row of the table above, fails here.
TEST(UnreadableStoreFilesScan, EveryStoreReadsItsFileThroughTheStoreReader) {
    std::set<std::string> rows;
    for (const auto& store : stores()) rows.insert(store.source);
    for (const auto& [source, where] : storesWithARowOfTheirOwn()) rows.insert(source);
    // Reads of a file's bytes that do not go through the file layer.
    const std::regex raw(R"((std::)?\b(i?fstream|fopen|freopen)\b|::open\([^;]*O_(RDONLY|RDWR))");
    const std::string layerRead = "FileSystem::readFile(";
    std::set<std::string> readThroughTheReader;
    std::size_t writers = 0;
    for (const char* top : {"app", "launcher", "platform", "services"}) {
        sim::forEachSourceIn(top, [&](const std::string& relative, const std::string& text) {
            const std::string file = std::string(top) + "/" + relative;
            if (file.rfind("platform/foundation/FileSystem", 0) == 0) return;
            if (text.find("FileSystem::readStoreFile(") != std::string::npos) {
                readThroughTheReader.insert(file);
                EXPECT_TRUE(rows.count(file))
                    << file << " reads a store file; its store needs a row of the table";
            }
            if (text.find("writeFileAtomically(") == std::string::npos) return;
            ++writers;
            const bool exempt = readersThatAreNoStore().count(file) != 0;
            for (std::sregex_iterator it(text.begin(), text.end(), raw), end; it != end; ++it) {
                // The home lock is opened to be held, never read.
                const auto after = static_cast<std::size_t>(it->position() + it->length());
                if (file == "app/ui/ProgramHome.cpp" &&
                    it->str() == "::open(path.c_str(), O_RDONLY" &&
                    text.compare(after, 13, " | O_NOFOLLOW") == 0)
                    continue;
                ADD_FAILURE() << file << " writes a file and reads one around the file layer: "
                              << it->str();
            }
            if (text.find(layerRead) != std::string::npos && !exempt) {
                ADD_FAILURE() << file
                              << " writes a file and reads one back without the store reader";
            }
        });
    }
    EXPECT_GT(writers, rows.size()) << "the scan found no writers: wrong source folder?";
    for (const auto& source : rows) {
        EXPECT_TRUE(readThroughTheReader.count(source))
            << source << " is a row of the table but no longer reads through the store reader";
    }
    for (const auto& [source, why] : readersThatAreNoStore())
        EXPECT_TRUE(fs::exists(fs::path(LUMBREL_SOURCE_DIR) / source)) << source;
}

}  // namespace
