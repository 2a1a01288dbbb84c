/*
 * Checks that the CFPreferences functions and the NSUserDefaults suite of the same name work on
 * one store, and that its file follows. Values go in through one interface and come out through
 * the other, or straight from the property-list file when the test is about what was saved. The
 * last two tests inject read and write failures into the preferences folder and check what
 * CFPreferencesAppSynchronize returns and leaves on disk. An injected failure is used up by the
 * next matching access, so the order of injections and calls matters.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/defaults/CFPreferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/defaults/tests/DefaultsTestSupport.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/FileSystemTesting.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace {

class CFPreferencesTest : public defaultstest::DefaultsFixture {
  protected:
    CFPreferencesTest() : DefaultsFixture("com.example.cfprefs.") {}
    // Goes past the store to the file, so a value held just in memory shows up here as missing or
    // as its last saved version.
    std::optional<Value> onDisk(const std::string& key) const {
        auto data =
            sim::FileSystem::readFile(NSUserDefaults::initWithSuiteName(suiteName_)->filePath(),
                                      {sim::FileSystem::kSettingsReadLimit});
        if (!data) return std::nullopt;
        auto plist = PropertyListSerialization::propertyListWithData(*data);
        if (!plist || !plist->isDictionary() || !plist->asDictionary()->contains(key))
            return std::nullopt;
        return (*plist)[key];
    }
    // Where the domain's file is written.
    fs::path preferencesFolder() const {
        // The folder is what failure injection is aimed at, not the file itself.
        return fs::path(NSUserDefaults::initWithSuiteName(suiteName_)->filePath()).parent_path();
    }
};

TEST_F(CFPreferencesTest, SharesTheStoreWithUserDefaultsBothWays) {
    auto defaults = NSUserDefaults::initWithSuiteName(suiteName_);
    CFPreferencesSetAppValue("answer", Value(42), suiteName_);
    EXPECT_EQ(defaults->integerForKey("answer"), 42);
    defaults->setObject(Value("hi"), "greeting");
    EXPECT_EQ(CFPreferencesCopyAppValue("greeting", suiteName_), Value("hi"));
    EXPECT_EQ(onDisk("answer"), Value(42));

    // Writing nullopt removes the key, so it also drops out of the key list, leaving "greeting"
    // alone.
    CFPreferencesSetAppValue("answer", std::nullopt, suiteName_);
    EXPECT_EQ(CFPreferencesCopyAppValue("answer", suiteName_), std::nullopt);
    EXPECT_EQ(CFPreferencesCopyKeyList(suiteName_), std::vector<std::string>{"greeting"});

    NSUserDefaults::standardUserDefaults()->setObject(Value(true), "cfprefs.flag");
    EXPECT_TRUE(CFPreferencesGetAppBooleanValue("cfprefs.flag", kCFPreferencesCurrentApplication));
    NSUserDefaults::standardUserDefaults()->removeObjectForKey("cfprefs.flag");
}

// A registered default is visible through the suite's own getters but is not part of the
// persistent domain, so the copy function must report it as absent.
TEST_F(CFPreferencesTest, RegisteredDefaultsAreNotPreferences) {
    NSUserDefaults::initWithSuiteName(suiteName_)->registerDefaults({{"registered", Value(1)}});
    EXPECT_EQ(CFPreferencesCopyAppValue("registered", suiteName_), std::nullopt);
}

TEST_F(CFPreferencesTest, TypedReadersReportValidity) {
    struct Case {
        Value stored;
        bool boolean;
        std::int64_t integer;
        bool boolValid;
        bool intValid;
    };
    // Validity is judged per reader: "YES" is a valid boolean but no integer, "17" a valid integer
    // but no boolean, and an array is neither.
    const Case cases[] = {
        {Value(true), true, 1, true, true},       {Value(0), false, 0, true, true},
        {Value("YES"), true, 0, true, false},     {Value("17"), false, 17, false, true},
        {Value(Array{}), false, 0, false, false},
    };
    for (const auto& c : cases) {
        CFPreferencesSetAppValue("k", c.stored, suiteName_);
        // Both readers share this flag, so a reader that left it untouched would be caught: for
        // "YES" it must go to true and then back to false.
        bool valid = false;
        EXPECT_EQ(CFPreferencesGetAppBooleanValue("k", suiteName_, &valid), c.boolean) << c.stored;
        EXPECT_EQ(valid, c.boolValid) << c.stored;
        EXPECT_EQ(CFPreferencesGetAppIntegerValue("k", suiteName_, &valid), c.integer) << c.stored;
        EXPECT_EQ(valid, c.intValid) << c.stored;
    }
    // Starts at true, so the missing key has to clear it.
    bool valid = true;
    EXPECT_FALSE(CFPreferencesGetAppBooleanValue("missing", suiteName_, &valid));
    EXPECT_FALSE(valid);
}

TEST_F(CFPreferencesTest, SynchronizeRewritesAfterAFailedWriteAndReportsFailure) {
    CFPreferencesSetAppValue("a", Value(1), suiteName_);
    sim::FileSystem::failNextWrite(ENOSPC, preferencesFolder());
    CFPreferencesSetAppValue("a", Value(2), suiteName_);  // kept in memory only
    EXPECT_EQ(onDisk("a"), Value(1));

    // At this point memory holds 2 and the file 1. This synchronize fails too, the next one writes
    // 2, and the one after that finds the file up to date and still reports success.
    sim::FileSystem::failNextWrite(EIO, preferencesFolder());
    EXPECT_FALSE(CFPreferencesAppSynchronize(suiteName_));
    EXPECT_EQ(onDisk("a"), Value(1));
    EXPECT_TRUE(CFPreferencesAppSynchronize(suiteName_));
    EXPECT_EQ(onDisk("a"), Value(2));
    EXPECT_TRUE(CFPreferencesAppSynchronize(suiteName_));
    EXPECT_FALSE(CFPreferencesAppSynchronize("NSGlobalDomain"));
}

}  // namespace

namespace {

// A domain whose store could not read its file at its start holds only this
// run's changes: synchronizing once the file can be read joins them to what
// the file holds, and never writes them alone over it; while it still cannot
// be read, nothing is written and a line says so.
TEST_F(CFPreferencesTest, SynchronizeNeverWritesOverWhatTheStoreCouldNotRead) {
    const std::string domain = suiteName_ + ".unread";
    // The test keeps no pointer to this store, so the CFPreferences call further down starts a new
    // one, whose load is the first of the two failing reads.
    NSUserDefaults::initWithSuiteName(domain)->setObject(Value(1), "kept");
    const std::string path = NSUserDefaults::initWithSuiteName(domain)->filePath();
    ASSERT_TRUE(fs::exists(path));

    // The store's start and its write both find the file unreadable.
    sim::failNextReads(EACCES, 2, fs::path(path).parent_path());
    CFPreferencesSetAppValue("new", Value(2), domain);
    // Synchronizing tries the file again before writing, and that read needs a failure of its own.
    sim::failNextReads(EACCES, 1, fs::path(path).parent_path());
    EXPECT_FALSE(CFPreferencesAppSynchronize(domain));
    sim::FileSystem::clearFailures();
    EXPECT_TRUE(CFPreferencesAppSynchronize(domain));

    // Read from the file, since the store could answer "new" from memory even if the merge had not
    // been saved.
    auto data = sim::FileSystem::readFile(path, {sim::FileSystem::kSettingsReadLimit});
    ASSERT_TRUE(data);
    auto plist = PropertyListSerialization::propertyListWithData(*data);
    ASSERT_TRUE(plist && plist->isDictionary());
    EXPECT_EQ((*plist)["kept"], Value(1));
    EXPECT_EQ((*plist)["new"], Value(2));
}

}  // namespace
