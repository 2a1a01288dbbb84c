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
#include <optional>
#include <sstream>
#include <string>

#include "platform/bundle/Home.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/measurement/APMPersistentDictionary.h"
#include "services/util/ZVUHeartbeatDateStorage.h"
#include "services/util/ZVULoggerTesting.h"
#include "platform/testing/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

// One store seen through what its owner does with it. Values are numbers.
struct Store {
    const char* name;
    std::function<std::string()> path;
    // Makes the store as a new process would (it may read its file now).
    std::function<void()> open;
    // Sets a value and makes the store write its file.
    std::function<void(const std::string& key, int value)> set;
    // What a new store would read for the key.
    std::function<std::optional<int>(const std::string& key)> readBack;
    std::function<void()> close;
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
        sim::FileSystem::failNextRead(EACCES);
        store.open();
        sim::FileSystem::clearFailures();
        sim::FileSystem::failNextRead(EACCES);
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

}  // namespace
