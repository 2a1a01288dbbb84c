/*
 * Checks two stores that delay their disk writes: a dictionary store kept in one file, and a
 * settings store that can live in either of two places. The tests run on a virtual clock: they
 * change values, advance the clock, wait for the posted work, and then read a counter of writes.
 * Waiting after each advance matters, because the counters are read from the test while the work
 * is posted elsewhere. A restart is imitated by destroying a store and opening the same name
 * again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMMeasurement.h"
#include "services/measurement/APMPersistedConfig.h"
#include "services/measurement/APMPersistentDictionary.h"
#include "services/measurement/APMUserDefaults.h"
#include "services/measurement/tests/MeasurementTempHome.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;

// The members are built before SetUp and destroyed after TearDown, so the home and the log capture
// outlast the stores that a test body creates.
class PersistedConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        sim::resetZVULoggerForTesting();
        // The monitor is shared between tests, so lines left by an earlier one could satisfy the
        // search for a message code.
        APMMeasurement::monitor().clearLines();
    }
    // Runs even when an ASSERT ends the test body early, so the virtual clock does not leak into
    // the next test.
    void TearDown() override { sim::useRealClock(); }
    MeasurementTempHome home;
    sim::LogCapture capture;
};

TEST_F(PersistedConfigTest, DictionaryStoreCoalescesWritesFromFirstChange) {
    auto store = APMPersistentDictionary::initWithFileName("suite");
    ASSERT_TRUE(store);
    // Changes fall at 0, 0.05 and so on up to 0.45 s, and the clock ends at 0.50 s. The single
    // write is due at 1.00 s, counted from the first change; a delay restarted by each change
    // would put it at 1.45 s.
    for (int i = 0; i < 10; ++i) {
        store->setInteger(i, "k");
        sim::advanceClock(sim::seconds(0.05));
    }
    sim::advanceClock(sim::seconds(0.45));  // 0.95 s after the first change
    store->waitForPostedWrites();
    EXPECT_EQ(store->persistCount(), 0);
    sim::advanceClock(sim::seconds(0.05));
    store->waitForPostedWrites();
    EXPECT_EQ(store->persistCount(), 1);

    // The same value again: nothing to write.
    store->setInteger(9, "k");
    sim::advanceClock(sim::seconds(2));
    store->waitForPostedWrites();
    EXPECT_EQ(store->persistCount(), 1);

    // The first store is still open, so the 9 cannot come from a write made at its destruction.
    auto reopened = APMPersistentDictionary::initWithFileName("suite");
    EXPECT_EQ(reopened->integerForKey("k"), 9);
    EXPECT_EQ(store->filePath(), APMMeasurementPlistPath("suite"));
}

TEST_F(PersistedConfigTest, DictionaryStoreRefusesWhatTheFileCannotHold) {
    auto store = APMPersistentDictionary::initWithFileName("suite");
    store->setObject(Value("kept"), "k");
    // The null inside the array makes the whole value refused, and the earlier text under the same
    // key stays.
    store->setObject(Value(Array{Value(1), Value()}), "k");
    store->setObject(Value(1), "");
    EXPECT_EQ(store->objectForKey("k"), Value("kept"));
    // The log has to be flushed before the capture is searched for the messages.
    sim::flushZVULogger();
    EXPECT_TRUE(capture.containsSubstring("[I-ACS043003] Cannot set invalid object to config."));
    EXPECT_TRUE(
        capture.containsSubstring("[I-ACS043002] Cannot set object for invalid config key."));
    // Destroyed with a write pending: written at once.
    store.reset();
    // The clock has not moved in this test, so the delayed write cannot have come due by itself.
    EXPECT_EQ(APMPersistentDictionary::initWithFileName("suite")->stringForKey("k"), "kept");
    EXPECT_FALSE(APMPersistentDictionary::initWithFileName(""));
}

TEST_F(PersistedConfigTest, SettingsSynchronizeOnceAfterQuietSecond) {
    auto config = APMPersistedConfig::initWithSuiteName("com.test.settings", true);
    ASSERT_TRUE(config);
    // Unlike the dictionary store, each change restarts the delay. The last change is at 0.45 s,
    // so the work is due at 1.45 s; nothing may have run at 1.40 s, though the first change is
    // then more than a second old.
    for (int i = 0; i < 10; ++i) {
        config->setSessionNumber(i);
        sim::advanceClock(sim::seconds(0.05));
    }
    sim::advanceClock(sim::seconds(0.9));  // 0.95 s after the last
    config->waitForPostedWork();
    EXPECT_EQ(config->synchronizeCount(), 0);
    sim::advanceClock(sim::seconds(0.05));
    config->waitForPostedWork();
    EXPECT_EQ(config->synchronizeCount(), 1);
    EXPECT_EQ(config->sessionNumber(), 9);
}

TEST_F(PersistedConfigTest, PropertiesRoundTripAndSurviveRestart) {
    for (bool inApplicationSupport : {true, false}) {
        auto config =
            APMPersistedConfig::initWithSuiteName("com.test.settings", inApplicationSupport);
        // The second pass opens the same suite in the other place, and values from the first pass
        // can move along with it, so they are cleared before the defaults are checked.
        config->clearValues();
        EXPECT_EQ(config->appInstanceID(), std::nullopt);
        EXPECT_EQ(config->sessionNumber(), 0);
        EXPECT_FALSE(config->unmatchedFirstOpenWithoutIDFA());
        config->setAppInstanceID("id-\xF0\x9F\x98\x80");
        config->setOSVersion("14.1");
        config->setLastBackoffTimestamp(12.5);
        config->setUnmatchedFirstOpenWithoutIDFA(true);
        config->setDefaultEventParameters(Dictionary{{"p", 1}});
        config->setDefaultEventParameters(Dictionary{{"p", Value()}});  // refused
        config->setSearchAdCampaignValue(Value("no"));                  // numbers only
        config->setSearchAdCampaignValue(Value(1));
        config->setLoadTimestampValue(Value(3.0));
        double offset = config->midnightOffset();
        // The offset is a time within one day in seconds, in whole milliseconds: 1234.567 times
        // 1000 is a whole number, give or take rounding in the double. A second read must return
        // the same offset, as must a read after reopening.
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 86400);
        EXPECT_NEAR(std::round(offset * 1000), offset * 1000, 1e-6);
        EXPECT_EQ(config->midnightOffset(), offset);
        // The clock is not advanced before this, so the values read back below cannot depend on
        // the delayed synchronize.
        config.reset();

        config = APMPersistedConfig::initWithSuiteName("com.test.settings", inApplicationSupport);
        EXPECT_EQ(config->appInstanceID(), "id-\xF0\x9F\x98\x80");
        EXPECT_EQ(config->osVersion(), "14.1");
        EXPECT_EQ(config->lastBackoffTimestamp(), 12.5);
        EXPECT_TRUE(config->unmatchedFirstOpenWithoutIDFA());
        EXPECT_EQ(config->defaultEventParameters(), (Dictionary{{"p", 1}}));
        EXPECT_EQ(config->searchAdCampaignValue(), Value(1));
        EXPECT_EQ(config->loadTimestampValue(), Value(3.0));
        EXPECT_EQ(config->midnightOffset(), offset);
        EXPECT_EQ(config->int64ForKey(""), 0);
        EXPECT_EQ(config->stringForKey(""), std::nullopt);
    }
    bool refused = false;
    // Lines from both passes are searched, and one with this code is enough.
    for (const auto& line : APMMeasurement::monitor().lines()) refused |= line.messageCode == 27002;
    EXPECT_TRUE(refused);
}

TEST_F(PersistedConfigTest, SwitchMovesSettingsBothWaysAndKeepsEnabledState) {
    auto config = APMPersistedConfig::initWithSuiteName("com.test.settings", false);
    config->setAppVersion("1.0");
    config->setMeasurementEnabledState(2);
    // The old store is released before the suite is opened in the other place, so two stores do
    // not work on the same settings during the move.
    config.reset();

    config = APMPersistedConfig::initWithSuiteName("com.test.settings", true);
    // Checking both paths shows a move rather than a copy: the new file exists and the old one is
    // gone.
    EXPECT_TRUE(fs::exists(APMMeasurementPlistPath("com.test.settings")));
    EXPECT_FALSE(fs::exists(APMPreferencesPlistPath("com.test.settings")));
    EXPECT_EQ(config->appVersion(), "1.0");
    EXPECT_EQ(config->measurementEnabledState(), 2);
    config.reset();

    config = APMPersistedConfig::initWithSuiteName("com.test.settings", false);
    EXPECT_FALSE(fs::exists(APMMeasurementPlistPath("com.test.settings")));
    EXPECT_EQ(config->appVersion(), "1.0");
    EXPECT_EQ(config->measurementEnabledState(), 2);
    EXPECT_FALSE(APMPersistedConfig::initWithSuiteName(""));
}

}  // namespace
