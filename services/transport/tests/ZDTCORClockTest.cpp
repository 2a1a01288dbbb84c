/*
 * Checks clock snapshots against a virtual clock and a substituted kern.boottime, so that wall
 * time, boot time and uptime come out as exact numbers. The fixture installs both before a test
 * and removes both after it; the tests then move one or the other and take new snapshots. A
 * snapshot made in this process can be compared by the time that has really elapsed, while one
 * read from an archive is ranked by boot time and wall time, and separate tests hold these two
 * apart. The rest pins equality, the hash and the archive form.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/system/Sysctl.h"
#include "platform/system/SysctlTesting.h"
#include "services/transport/ZDTCORClock.h"

namespace {

class ZDTCORClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock();
        sim::setSysctlOverride("kern.boottime", sim::bootTimeBytes(1700000000, 250000));
    }
    void TearDown() override {
        sim::clearSysctlOverrides();
        sim::useRealClock();
    }
};

TEST_F(ZDTCORClockTest, SnapshotReadsBootTimeAndUptime) {
    auto clock = ZDTCORClock::snapshot();
    // The override is given in seconds and microseconds: 250000 microseconds are 250000000
    // nanoseconds.
    const std::int64_t boot = 1700000000LL * 1000000000LL + 250000000LL;
    EXPECT_EQ(clock->kernelBootTimeNanoseconds(), boot);
    EXPECT_EQ(clock->timeMillis(),
              static_cast<std::int64_t>(sim::kVirtualWallEpochUnixSeconds) * 1000);
    // Uptime equals wall time minus boot time; with an unreadable boot time of 0, below, it grows
    // to the whole wall time.
    EXPECT_EQ(clock->uptimeNanoseconds(),
              static_cast<std::int64_t>(sim::kVirtualWallEpochUnixSeconds) * 1000000000LL - boot);

    // Empty sysctl data cannot hold a boot time; the snapshot is still made and reports 0.
    sim::setSysctlOverride("kern.boottime", std::vector<std::uint8_t>{});
    auto unreadable = ZDTCORClock::snapshot();
    EXPECT_EQ(unreadable->kernelBootTimeNanoseconds(), 0);
    EXPECT_EQ(unreadable->uptimeNanoseconds(),
              static_cast<std::int64_t>(sim::kVirtualWallEpochUnixSeconds) * 1000000000LL);
}

TEST_F(ZDTCORClockTest, SnapshotInTheFutureIsReachedAfterItsWait) {
    auto now = ZDTCORClock::snapshot();
    auto future = ZDTCORClock::clockSnapshotInTheFuture(900000);
    EXPECT_EQ(future->timeMillis(), now->timeMillis() + 900000);
    EXPECT_EQ(future->kernelBootTimeNanoseconds(), now->kernelBootTimeNanoseconds());
    EXPECT_EQ(future->timezoneOffsetSeconds(), now->timezoneOffsetSeconds());
    // The wait is 900000 ms, or 900 s: at 899 s it is still running, and 2 s more bring the clock
    // to 901 s, past it.
    sim::advanceClock(std::chrono::seconds(899));
    EXPECT_FALSE(ZDTCORClock::snapshot()->isAfter(*future));
    sim::advanceClock(std::chrono::seconds(2));
    EXPECT_TRUE(ZDTCORClock::snapshot()->isAfter(*future));
}

// The boot time on this platform moves with every step of the wall clock;
// a hold still ends once its length has passed on the monotonic clock.
TEST_F(ZDTCORClockTest, HoldEndsAfterItsLengthWhateverTheBootTimeDoes) {
    constexpr std::int64_t kDay = 24 * 3600;
    struct Case {
        const char* name;
        std::int64_t bootStepSeconds;
        bool endedBeforeItsLength;  // what the boot-time rule alone says
    } const cases[] = {
        {"no step", 0, false},
        {"boot time a day earlier", -kDay, false},
        {"boot time a day later", kDay, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::useVirtualClock();
        sim::setSysctlOverride("kern.boottime", sim::bootTimeBytes(1700000000, 250000));
        const auto hold = ZDTCORClock::clockSnapshotInTheFuture(900000);
        // Moved after the hold is made, so the hold and the later snapshots carry different boot
        // times.
        sim::setSysctlOverride("kern.boottime",
                               sim::bootTimeBytes(1700000000 + c.bootStepSeconds, 250000));
        sim::advanceClock(std::chrono::seconds(899));
        // A day-later boot time outranks the hold's at once, so that case is already after it at
        // 899 s; the other two wait.
        EXPECT_EQ(ZDTCORClock::snapshot()->isAfter(*hold), c.endedBeforeItsLength);
        sim::advanceClock(std::chrono::seconds(2));
        EXPECT_TRUE(ZDTCORClock::snapshot()->isAfter(*hold));
        // An ended hold stays ended, also where the current boot time ranks before the hold's.
        sim::advanceClock(std::chrono::hours(48));
        EXPECT_TRUE(ZDTCORClock::snapshot()->isAfter(*hold));
    }
}

TEST_F(ZDTCORClockTest, DecodedSnapshotsFollowTheBootTimeRule) {
    ZDTCORClock::registerCoding();
    const auto hold = ZDTCORClock::clockSnapshotInTheFuture(900000);
    auto data = NSKeyedArchiver::archivedDataWithRootObject(hold, true);
    ASSERT_TRUE(data);
    auto decoded =
        NSKeyedUnarchiver::unarchivedObjectOfClass("ZDTCORClock", *data).as<ZDTCORClock>();
    ASSERT_TRUE(decoded);
    // Taken in another process, its monotonic moment means nothing here.
    sim::setSysctlOverride("kern.boottime", sim::bootTimeBytes(1700000000 - 24 * 3600, 250000));
    sim::advanceClock(std::chrono::seconds(901));
    // The current boot time is now a day before the decoded one's, so by rank it is not after,
    // though 901 s have passed; the live hold beside it ends on elapsed time.
    EXPECT_FALSE(ZDTCORClock::snapshot()->isAfter(*decoded));
    EXPECT_TRUE(ZDTCORClock::snapshot()->isAfter(*hold));
}

TEST_F(ZDTCORClockTest, ComparisonRules) {
    struct Case {
        // Initialisers give wall time in ms, zone offset in s, boot time in ns and uptime in ns.
        ZDTCORClock a, b;
        bool aAfterB;
    };
    const Case cases[] = {
        // A later boot wins whatever the wall times.
        {{1000, 0, 200, 0}, {900000, 0, 100, 0}, true},
        {{900000, 0, 100, 0}, {1000, 0, 200, 0}, false},
        // Same boot: wall time decides.
        {{2000, 0, 100, 0}, {1000, 0, 100, 0}, true},
        {{1000, 0, 100, 0}, {1000, 0, 100, 0}, false},
        // The zone offset does not count: a 15-minute hold set in summer
        // time ends 15 minutes later in winter time, not 75.
        {{1000, 0, 100, 0}, {500, 1, 100, 0}, true},
        {{500, 1, 100, 0}, {1000, 0, 100, 0}, false},
        {{900001, 0, 100, 0}, {900000, 3600, 100, 0}, true},
        {{900000, 3600, 100, 0}, {900001, 0, 100, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.isAfter(c.b), c.aAfterB)
            << c.a.timeMillis() << "/" << c.a.timezoneOffsetSeconds() << " vs " << c.b.timeMillis()
            << "/" << c.b.timezoneOffsetSeconds();
    }
}

TEST_F(ZDTCORClockTest, DerivedValuesAndEquality) {
    ZDTCORClock clock(5, 6, 7, 1999999);
    // 1999999 ns is just short of 2 ms and is cut to 1, not rounded.
    EXPECT_EQ(clock.uptimeMilliseconds(), 1u);
    EXPECT_EQ(clock.kernelBootTime(), 7);
    EXPECT_EQ(clock.uptime(), 1999999);
    // Swapped values collide under the exclusive-or hash but are not equal.
    ZDTCORClock swapped(6, 5, 7, 1999999);
    EXPECT_EQ(clock.hash(), swapped.hash());
    EXPECT_FALSE(clock.isEqual(swapped));
    EXPECT_TRUE(clock.isEqual(ZDTCORClock(5, 6, 7, 1999999)));
}

TEST_F(ZDTCORClockTest, ArchiveRoundTrip) {
    ZDTCORClock::registerCoding();
    auto clock = std::make_shared<ZDTCORClock>(1704067200123, -18000, 42, 987654321);
    auto data = NSKeyedArchiver::archivedDataWithRootObject(clock, true);
    ASSERT_TRUE(data);
    auto decoded =
        NSKeyedUnarchiver::unarchivedObjectOfClass("ZDTCORClock", *data).as<ZDTCORClock>();
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isEqual(*clock));
    EXPECT_EQ(decoded->timezoneOffsetSeconds(), -18000);
    EXPECT_EQ(decoded->uptimeNanoseconds(), 987654321);
}

}  // namespace
