/*
 * Tests the user-defaults store through its typed accessors, the plist file it writes and the
 * captured log. The fixture gives each test a temporary home, a suite named after it and a virtual
 * clock, so a timed flush waits until time is moved on. Injected write failures leave a value in
 * memory with a flush pending; later steps show whether the timer, synchronize or process exit
 * brings it to disk. The exit cases run in child processes pointed at the parent's home.
 */
#include "platform/bundle/HomeTesting.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoopTesting.h"
#include "platform/log/LogTesting.h"
#include "services/util/ZVUUserDefaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/bundle/Home.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Log.h"
#include "services/util/ZVULoggerTesting.h"
#include "platform/testing/TemporaryHome.h"

namespace {

class ZVUUserDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        NSUserDefaults::resetForTesting();
    }
    void TearDown() override {
        // Runs a flush still due, a second after the last write, while the temporary home exists.
        // The failures are cleared after it, so one armed but not used cannot hit the next test's
        // writes.
        sim::advanceAndRun(sim::seconds(5));
        sim::FileSystem::clearFailures();
        sim::useRealClock();
    }
    // Reads the file itself, past the store's memory. A missing file, unreadable plist,
    // non-dictionary root or absent key gives nullopt alike, so a comparison with a Value fails in
    // each case.
    std::optional<Value> onDisk(const std::string& key) const {
        auto data = sim::FileSystem::readFile(sim::preferencesPath() + "/" + suite_ + ".plist",
                                              {sim::FileSystem::kSettingsReadLimit});
        if (!data) return std::nullopt;
        auto plist = PropertyListSerialization::propertyListWithData(*data);
        if (!plist || !plist->asDictionary() || !plist->asDictionary()->contains(key))
            return std::nullopt;
        return (*plist)[key];
    }
    std::vector<std::string> logLines() {
        sim::flushZVULogger();
        return capture_.lines();
    }
    sim::TemporaryHome home_;
    sim::LogCapture capture_;
    // The name comes from the running test, as in com.example.zvu.PendingFlushRunsAtExit, so a
    // child process that reruns the test arrives at the same suite as its parent.
    std::string suite_ =
        "com.example.zvu." +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ZVUUserDefaultsTest, SuiteNamesAndTypedAccess) {
    EXPECT_EQ(ZVUUserDefaults::initWithSuiteName(std::string(""))->appNameRef(),
              kCFPreferencesCurrentApplication);
    auto store = ZVUUserDefaults::initWithSuiteName(suite_);
    store->setInteger(7, "n");
    store->setBool(true, "b");
    store->setObject(Value("text"), "s");
    EXPECT_EQ(store->integerForKey("n"), 7);
    EXPECT_TRUE(store->boolForKey("b"));
    EXPECT_FALSE(store->boolForKey("missing"));
    EXPECT_EQ(store->stringForKey("n"), Value(7));  // no kind check
    EXPECT_EQ(NSUserDefaults::initWithSuiteName(suite_)->stringForKey("s"), "text");
    store->removeObjectForKey("s");
    EXPECT_EQ(store->objectForKey("s"), std::nullopt);
}

TEST_F(ZVUUserDefaultsTest, StoredTextReadsAsThePlatformReadsNumbers) {
    auto store = ZVUUserDefaults::initWithSuiteName(suite_);
    struct Case {
        Value stored;
        std::int64_t integer;
        double real;
        bool boolean;
    };
    // Text gives its leading number after any spaces, so "  -7 days" reads as -7 and "YES" as 0.
    // Integers drop the fraction: 3.9 gives 3. As a boolean, a nonzero number is true, and so are
    // "YES" and "t", whereas "none" is false; data reads as zero and false.
    for (const Case& c : {
             Case{Value("42"), 42, 42, true},
             Case{Value("  -7 days"), -7, -7, true},
             Case{Value("2.5"), 2, 2.5, true},
             Case{Value("YES"), 0, 0, true},
             Case{Value("t"), 0, 0, true},
             Case{Value("NO"), 0, 0, false},
             Case{Value("0"), 0, 0, false},
             Case{Value("none"), 0, 0, false},
             Case{Value(3.9), 3, 3.9, true},
             Case{Value(true), 1, 1, true},
             Case{Value(Data{1}), 0, 0, false},
         }) {
        SCOPED_TRACE(c.stored.description());
        store->setObject(c.stored, "k");
        EXPECT_EQ(store->integerForKey("k"), c.integer);
        EXPECT_DOUBLE_EQ(store->doubleForKey("k"), c.real);
        EXPECT_EQ(store->boolForKey("k"), c.boolean);
    }
}

TEST_F(ZVUUserDefaultsTest, InvalidKeysAndValuesAreLoggedAndRefused) {
    auto store = ZVUUserDefaults::initWithSuiteName(suite_);
    store->setObject(Value("kept"), "k");
    EXPECT_EQ(store->objectForKey(""), std::nullopt);
    EXPECT_EQ(store->objectForKey(Value(5)), std::nullopt);
    store->setObject(Value("x"), "");
    store->setObject(Value(), "k");  // the null placeholder is no property-list value
    EXPECT_EQ(store->objectForKey("k"), Value("kept"));
    EXPECT_EQ(
        logLines(),
        (std::vector<std::string>{
            " - <ZeveraUtilities>[I-ZVU000001] Cannot get object for invalid user default key.",
            " - <ZeveraUtilities>[I-ZVU000001] Cannot get object for invalid user default key.",
            " - [ZeveraUtilities/UserDefaults][I-ZVU000002] Cannot set object for invalid user "
            "default key.",
            " - [ZeveraUtilities/UserDefaults][I-ZVU000003] Cannot set invalid object to user "
            "defaults. Must be a string, number, array, dictionary, date, or data. Value: "
            "<null>"}));
}

// Counted from the first write, the writes at 0 and 0.5 s put the flush at 1.5 s. At 1.4 s the
// file still holds 1, though a flush at 1.0 s would have written 2; at 1.6 s it holds 2.
TEST_F(ZVUUserDefaultsTest, BurstOfWritesEndsInOneFlushASecondAfterTheLast) {
    auto store = ZVUUserDefaults::initWithSuiteName(suite_);
    store->setInteger(1, "a");
    sim::advanceAndRun(sim::seconds(0.5));
    sim::FileSystem::failNextWrite(ENOSPC, sim::preferencesPath());
    store->setInteger(2, "a");  // held in memory only until a flush
    sim::advanceAndRun(sim::seconds(0.9));
    EXPECT_EQ(onDisk("a"), Value(1));  // the first write's flush was replaced
    sim::advanceAndRun(sim::seconds(0.2));
    EXPECT_EQ(onDisk("a"), Value(2));

    const std::string failure =
        " - [ZeveraUtilities/UserDefaults][I-ZVU000004] Cannot synchronize user defaults to disk";
    sim::FileSystem::failNextWrite(ENOSPC, sim::preferencesPath());
    store->setInteger(3, "a");
    // The setter's own write has used up the first failure, so this one waits for the flush, which
    // then logs and leaves 2 on disk.
    sim::FileSystem::failNextWrite(EIO, sim::preferencesPath());
    sim::advanceAndRun(sim::seconds(0.9));
    sim::flushZVULogger();
    EXPECT_EQ(capture_.count(failure), 0u);  // the flush has not run yet
    sim::advanceAndRun(sim::seconds(0.2));
    sim::flushZVULogger();
    EXPECT_EQ(capture_.count(failure), 1u);
    EXPECT_EQ(onDisk("a"), Value(2));
    // The value outlived the failed flush in memory, and synchronize writes it without waiting for
    // a timer.
    store->synchronize();
    EXPECT_EQ(onDisk("a"), Value(3));
}

TEST_F(ZVUUserDefaultsTest, PendingFlushRunsAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string suite = suite_;
    // The child runs this test afresh, with a home of its own: hand it ours.
    if (!std::getenv("ZVU_PARENT_HOME")) ::setenv("ZVU_PARENT_HOME", home_.path().c_str(), 1);
    // quick_exit runs handlers registered with at_quick_exit, not those of atexit, so both ways
    // out are tried. The name doubles as the key, so the second pass cannot succeed on the first
    // one's value.
    const struct {
        const char* how;
        void (*end)(int);
    } exits[] = {{"exit", std::exit}, {"quick_exit", std::quick_exit}};
    for (const auto& e : exits) {
        SCOPED_TRACE(e.how);
        // Neither call unwinds the stack, so the child's teardown does not move the clock on, and
        // the 9 has to be saved by the exit flush.
        EXPECT_EXIT(
            {
                sim::setHomeOverride(std::getenv("ZVU_PARENT_HOME"));
                auto store = ZVUUserDefaults::initWithSuiteName(suite);
                sim::FileSystem::failNextWrite(ENOSPC, sim::preferencesPath());
                store->setInteger(9, e.how);  // only in memory, flush pending
                e.end(0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(onDisk(e.how), Value(9));
    }
    ::unsetenv("ZVU_PARENT_HOME");
}

TEST_F(ZVUUserDefaultsTest, SuiteWrittenAfterTheStandardStoreIsFlushedAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string suite = suite_;
    if (!std::getenv("ZVU_PARENT_HOME")) ::setenv("ZVU_PARENT_HOME", home_.path().c_str(), 1);
    EXPECT_EXIT(
        {
            sim::setHomeOverride(std::getenv("ZVU_PARENT_HOME"));
            // The standard store's write arms the exit flush before the suite's
            // preferences are ever touched.
            sim::FileSystem::failNextWrite(ENOSPC, sim::preferencesPath());
            ZVUUserDefaults::standardUserDefaults()->setInteger(1, "first");
            sim::FileSystem::failNextWrite(ENOSPC, sim::preferencesPath());
            ZVUUserDefaults::initWithSuiteName(suite)->setInteger(2, "second");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("ZVU_PARENT_HOME");
    EXPECT_EQ(onDisk("second"), Value(2));
    // onDisk looks only in the suite's file, so the standard store's file is read by its own path;
    // the one exit must have flushed both.
    auto standard = sim::FileSystem::readFile(NSUserDefaults::standardUserDefaults()->filePath(),
                                              {sim::FileSystem::kSettingsReadLimit});
    ASSERT_TRUE(standard);
    EXPECT_EQ((*PropertyListSerialization::propertyListWithData(*standard))["first"], Value(1));
}

}  // namespace
