#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRUserDefaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/log/Log.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/PRMPromise.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

class UserDefaultsTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        NSUserDefaults::resetForTesting();
    }
    void TearDown() override {
        sim::FileSystem::clearFailures();
        CrashFixture::TearDown();
        NSUserDefaults::resetForTesting();
    }
    std::string defaultsFile() const {
        return (home_ / "Library" / "Application Support" / "com.vantorel.Lumbrel" /
                "com.crashtrace" / "CTRUserDefaults.plist")
            .string();
    }
    // What a new process would read from the file.
    Dictionary onDisk() const { return RZRCTRUserDefaults().dictionaryRepresentation(); }
};

TEST_F(UserDefaultsTest, TheFileSitsUnderTheEscapedBundleIdentifier) {
    writeInfo(Dictionary{{"CFBundleIdentifier", Value("com.vantorel/Lumbrel")}});
    EXPECT_EQ(RZRCTRUserDefaults::getEscapedAppBundleIdentifier(), "com.vantorel_Lumbrel");
    EXPECT_EQ(RZRCTRUserDefaults().fileURL(),
              (home_ / "Library" / "Application Support" / "com.vantorel_Lumbrel" /
               "com.crashtrace" / "CTRUserDefaults.plist")
                  .string());
    EXPECT_EQ(RZRCTRUserDefaults::generateDirectoryURLForBaseURL("/base", ""),
              "/base/com.crashtrace");
}

TEST_F(UserDefaultsTest, TypedReadsAnswerOnlyForTheirOwnTypes) {
    RZRCTRUserDefaults store;
    store.setString("12", "string");
    store.setInteger(7, "integer");
    store.setBool(true, "bool");
    store.setObject(Value(Array{Value(1)}), "array");
    store.setObject(Value(1e300), "huge");
    store.setObject(Value(-1e300), "tiny");
    store.setObject(Value(std::nan("")), "nan");
    struct Case {
        const char* key;
        std::optional<std::string> string;
        bool boolean;
        std::int64_t integer;
    };
    const Case cases[] = {
        {"string", "12", false, 0},
        {"integer", std::nullopt, true, 7},
        {"bool", std::nullopt, true, 1},
        {"array", std::nullopt, false, 0},
        {"missing", std::nullopt, false, 0},
        {"huge", std::nullopt, true, std::numeric_limits<std::int64_t>::max()},
        {"tiny", std::nullopt, true, std::numeric_limits<std::int64_t>::min()},
        {"nan", std::nullopt, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.stringForKey(c.key), c.string);
        EXPECT_EQ(store.boolForKey(c.key), c.boolean);
        EXPECT_EQ(store.integerForKey(c.key), c.integer);
    }
    store.setObject(std::nullopt, "integer");
    EXPECT_FALSE(store.objectForKey("integer"));
    store.removeAllObjects();
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, SynchronizeWritesOnlyChanges) {
    RZRCTRUserDefaults store;
    store.synchronize();
    EXPECT_FALSE(store.synchronizeWroteToDisk());
    EXPECT_FALSE(fs::exists(defaultsFile()));

    store.setInteger(1, "com.crashtrace.data_collection");
    store.synchronize();
    EXPECT_TRUE(store.synchronizeWroteToDisk());
    EXPECT_EQ(onDisk()["com.crashtrace.data_collection"].asInt(), 1);

    // The same contents again: the file is left alone.
    fs::remove(defaultsFile());
    store.setInteger(1, "com.crashtrace.data_collection");
    store.synchronize();
    EXPECT_FALSE(store.synchronizeWroteToDisk());
    EXPECT_FALSE(fs::exists(defaultsFile()));
}

TEST_F(UserDefaultsTest, AFailedWriteIsWrittenByTheNextSynchronize) {
    RZRCTRUserDefaults store;
    store.setString("kept", "key");
    sim::LogCapture capture;
    sim::FileSystem::failNextWrite(ENOSPC, store.directoryURL());
    store.synchronize();
    sim::flushZVULogger();
    EXPECT_TRUE(
        capture.containsSubstring("Unable to open file for writing at path " + defaultsFile()));
    EXPECT_FALSE(fs::exists(defaultsFile()));

    store.synchronize();
    EXPECT_TRUE(store.synchronizeWroteToDisk());
    EXPECT_EQ(onDisk()["key"].asString(), "kept");
}

// What stands at the file's path and is no store file of its own (a folder),
// or does not decode, is set aside whole and the store starts anew; a file
// that is there but cannot be read now may hold every value, so it is left
// as it is and nothing is written over it until it can be read, when its
// values come first with this run's over them.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    struct Case {
        const char* name;
        enum { Corrupt, Folder, CannotBeReadNow } kind;
        const char* aside;  // where the old entry went; empty: left in place
        const char* message;
    };
    const Case cases[] = {
        {"not a property list", Case::Corrupt, ".corrupt", "does not decode; it was set aside"},
        {"a folder", Case::Folder, ".refused", "it was set aside"},
        {"cannot be read now", Case::CannotBeReadNow, "", "is left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(defaultsFile());
        fs::remove_all(defaultsFile() + ".corrupt");
        fs::remove_all(defaultsFile() + ".refused");
        fs::create_directories(fs::path(defaultsFile()).parent_path());
        std::string before;
        if (c.kind == Case::Folder) {
            fs::create_directories(fs::path(defaultsFile()) / "inner");
        } else if (c.kind == Case::Corrupt) {
            crashtest::writeFile(defaultsFile(), "not a property list");
        } else {
            RZRCTRUserDefaults earlier;
            earlier.setInteger(1, "kept");
            earlier.synchronize();
            before = crashtest::readFile(defaultsFile());
            sim::FileSystem::failNextRead(EACCES, earlier.directoryURL());
        }
        sim::LogCapture capture;
        RZRCTRUserDefaults store;
        sim::flushZVULogger();
        EXPECT_TRUE(capture.containsSubstring(c.message));
        EXPECT_TRUE(store.dictionaryRepresentation().empty());
        if (*c.aside) {
            EXPECT_TRUE(fs::exists(defaultsFile() + c.aside));
            EXPECT_FALSE(fs::exists(defaultsFile()));
        }

        store.setInteger(2, "n");
        if (c.kind == Case::CannotBeReadNow) {
            sim::FileSystem::failNextRead(EACCES, store.directoryURL());
            store.synchronize();
            sim::flushZVULogger();
            EXPECT_TRUE(capture.containsSubstring("Not saved"));
            EXPECT_FALSE(store.synchronizeWroteToDisk());
            EXPECT_EQ(crashtest::readFile(defaultsFile()), before);
        }
        store.synchronize();
        EXPECT_EQ(onDisk()["n"].asInt(), 2);
        EXPECT_EQ(onDisk()["kept"].asInt().value_or(0), c.kind == Case::CannotBeReadNow ? 1 : 0);
        EXPECT_EQ(store.integerForKey("kept"), c.kind == Case::CannotBeReadNow ? 1 : 0);
    }
}

TEST_F(UserDefaultsTest, KeysAreTakenOverFromTheApplicationDefaults) {
    auto application = NSUserDefaults::standardUserDefaults();
    application->setObject(Value("a"), "first");
    application->setObject(Value(3), "single");
    RZRCTRUserDefaults store;

    store.migrateFromNSUserDefaults({"first", "absent"});
    EXPECT_EQ(store.stringForKey("first"), "a");
    EXPECT_FALSE(application->objectForKey("first"));
    EXPECT_EQ(onDisk()["first"].asString(), "a");

    EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults("single"), Value(3));
    EXPECT_FALSE(application->objectForKey("single"));
    EXPECT_EQ(onDisk()["single"].asInt(), 3);
    EXPECT_FALSE(store.objectForKeyByMigratingFromNSUserDefaults("absent"));
    EXPECT_FALSE(store.objectForKeyByMigratingFromNSUserDefaults(""));
}

// ---- the collection arbiter ---------------------------------------------

class ArbiterTest : public UserDefaultsTest {
  protected:
    std::shared_ptr<VUVEzu> makeApp(bool defaultEnabled) {
        auto options = std::make_shared<RZROptions>(
            Dictionary{{"ZEVERA_APP_ID", "1:100000000001:ios:0000000000000000"},
                       {"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
                       {"PROJECT_ID", "project"}});
        auto app = std::make_shared<VUVEzu>("crash-arbiter", options);
        app->setDataCollectionDefaultEnabled(defaultEnabled);
        return app;
    }
};

TEST_F(ArbiterTest, TheStickyChoiceWinsOverTheInfoListWhichWinsOverTheApp) {
    struct Case {
        const char* name;
        long sticky;
        std::optional<Value> info;
        bool appDefault;
        bool enabled;
    };
    const Case cases[] = {
        {"info NO", 0, Value("NO"), true, false},
        {"info yes with spaces", 0, Value("  yes"), false, true},
        {"info 7", 0, Value("7"), false, true},
        {"info 0", 0, Value("0"), true, false},
        {"info number 1", 0, Value(1), false, true},
        {"info bool false", 0, Value(false), true, false},
        {"info array: app decides", 0, Value(Array{Value(true)}), false, false},
        {"info array: app decides yes", 0, Value(Array{}), true, true},
        {"absent: app decides", 0, std::nullopt, true, true},
        {"sticky disabled", 2, Value(true), true, false},
        {"sticky enabled", 1, Value(false), false, true},
        {"sticky unknown", 5, Value(true), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = RZRCTRUserDefaults::standardUserDefaults();
        if (c.sticky) {
            defaults->setInteger(c.sticky, kRZRCTRDataCollectionKey);
        } else {
            defaults->removeObjectForKey(kRZRCTRDataCollectionKey);
        }
        Dictionary info;
        if (c.info) info.set(kRZRCTRCollectionEnabledInfoKey, *c.info);
        auto app = makeApp(c.appDefault);
        EXPECT_EQ(RZRCTRDataCollectionArbiter::isCrashtraceCollectionEnabledWithApp(app, info),
                  c.enabled);
        RZRCTRDataCollectionArbiter arbiter(app, info);
        EXPECT_EQ(arbiter.waitForCrashtraceCollectionEnabled()->isFulfilled(), c.enabled);
    }
}

TEST_F(ArbiterTest, SwitchingReleasesWaitersOnceAndPersists) {
    RZRCTRDataCollectionArbiter arbiter(makeApp(false), Dictionary{});
    auto first = arbiter.waitForCrashtraceCollectionEnabled();
    EXPECT_TRUE(first->isPending());

    arbiter.setCrashtraceCollectionEnabled(true);
    EXPECT_TRUE(first->isFulfilled());
    EXPECT_EQ(arbiter.waitForCrashtraceCollectionEnabled(), first);
    arbiter.setCrashtraceCollectionEnabled(true);
    EXPECT_EQ(arbiter.waitForCrashtraceCollectionEnabled(), first);
    EXPECT_EQ(onDisk()[kRZRCTRDataCollectionKey].asInt(), 1);
    EXPECT_EQ(RZRCTRDataCollectionArbiter::stickySetting(), 1);

    arbiter.setCrashtraceCollectionEnabled(false);
    auto second = arbiter.waitForCrashtraceCollectionEnabled();
    EXPECT_TRUE(second->isPending());
    EXPECT_TRUE(first->isFulfilled());
    EXPECT_FALSE(arbiter.isCrashtraceCollectionEnabled());
    EXPECT_EQ(onDisk()[kRZRCTRDataCollectionKey].asInt(), 2);

    arbiter.setCrashtraceCollectionEnabled(true);
    EXPECT_TRUE(second->isFulfilled());
}

TEST_F(ArbiterTest, TheLegacyKeyCountsWhateverItsValue) {
    for (const auto& value : {Value(false), Value(true), Value("NO")}) {
        RZRCTRDataCollectionArbiter arbiter(nullptr,
                                            Dictionary{{kRZRCTRLegacyCollectionInfoKey, value}});
        EXPECT_TRUE(arbiter.isLegacyDataCollectionKeyInPlist());
    }
    RZRCTRDataCollectionArbiter without(nullptr, Dictionary{});
    EXPECT_FALSE(without.isLegacyDataCollectionKeyInPlist());
    EXPECT_FALSE(RZRCTRDataCollectionToken::isValid(nullptr));
    EXPECT_TRUE(RZRCTRDataCollectionToken::isValid(RZRCTRDataCollectionToken::validToken()));
}

}  // namespace
