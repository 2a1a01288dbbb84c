/*
 * Checks the simulated kernel and loader queries through the calls a program would make: ask for a
 * size, then read, or walk the load commands of image 0. Tests change the machine through the sim
 * setters and read the effect back with readText(), bootSeconds() and cryptIdOfMainImage(). Those
 * settings belong to the process, so the fixture undoes them after each test, while tests that
 * switch to the virtual clock switch back themselves.
 */
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/system/Sysctl.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/bundle/NSProcessInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WallClockStepTesting.h"
#include "platform/system/SysctlTesting.h"

namespace {

// Asks for the size with a null buffer, then reads into a buffer of just that size. The result is
// taken up to the terminating zero, so the answer must carry one.
std::string readText(const char* name) {
    std::size_t size = 0;
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) return "<error>";
    std::vector<char> buffer(size);
    if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0) return "<error>";
    return std::string(buffer.data());
}

class SysctlTest : public ::testing::Test {
  protected:
    // Passing std::nullopt also builds a fresh header without the encryption command, so the next
    // test does not see an old crypt id.
    void TearDown() override {
        sim::clearSysctlOverrides();
        sim::clearHostModel();
        sim::clearOperatingSystemVersion();
        sim::setMainExecutableCryptId(std::nullopt);
    }
};

TEST_F(SysctlTest, TextNamesFollowTheSimulatedMachine) {
    sim::setHostModel("MacBookPro18,3");
    sim::setOperatingSystemVersion({12, 6, 1});
    EXPECT_EQ(readText("hw.model"), "MacBookPro18,3");
    EXPECT_EQ(readText("kern.osproductversion"), "12.6.1");
    EXPECT_EQ(readText("kern.ostype"), "Darwin");
    sim::setOperatingSystemVersion({13, 0, 0});
    EXPECT_EQ(readText("kern.osproductversion"), "13.0");
}

TEST_F(SysctlTest, ScalarNamesAndPlatformErrors) {
    std::int32_t ncpu = 0;
    std::size_t size = sizeof ncpu;
    ASSERT_EQ(sysctlbyname("hw.ncpu", &ncpu, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof ncpu);
    EXPECT_GE(ncpu, 1);

    char small[2];
    size = sizeof small;
    sim::setHostModel("Macmini9,1");
    // The model needs 11 bytes with its terminating zero, and the buffer has 2.
    EXPECT_EQ(sysctlbyname("hw.model", small, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    size = 0;
    EXPECT_EQ(sysctlbyname("hw.nonexistent", nullptr, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    std::int32_t value = 1;
    // The write is refused even though oldp is null, which would otherwise make this a successful
    // size query.
    EXPECT_EQ(sysctlbyname("hw.ncpu", nullptr, &size, &value, sizeof value), -1);
    EXPECT_EQ(errno, EPERM);
}

// Returns whole seconds only, or -1 when the query fails.
std::int64_t bootSeconds() {
    BootTimeRecord record{};
    std::size_t size = sizeof record;
    if (sysctlbyname("kern.boottime", &record, &size, nullptr, 0) != 0) return -1;
    EXPECT_EQ(size, sizeof record);
    return record.seconds;
}

TEST_F(SysctlTest, BootTimeMakesUptimeFollowTheClock) {
    // Read before the switch to the virtual clock, so this is the boot time Linux reports.
    const std::int64_t realBoot = bootSeconds();
    EXPECT_GT(realBoot, 0);
    EXPECT_LE(realBoot, static_cast<std::int64_t>(sim::wallClockSeconds()));

    sim::useVirtualClock();
    const std::int64_t boot = bootSeconds();
    const double uptime = sim::wallClockSeconds() - static_cast<double>(boot);
    EXPECT_GT(uptime, 0);
    sim::advanceClock(std::chrono::seconds(90));
    EXPECT_EQ(bootSeconds(), boot);
    // The boot value from before the advance is reused: it has not moved, so the whole 90 seconds
    // show up as uptime.
    EXPECT_EQ(sim::wallClockSeconds() - static_cast<double>(boot), uptime + 90);
    // The host's clock set back or ahead moves the boot time with it.
    for (std::int64_t step : {-365 * 86400, -86400, 86400, 365 * 86400}) {
        SCOPED_TRACE(step);
        const std::int64_t before = bootSeconds();
        sim::stepWallClock(std::chrono::seconds(step));
        // A step changes the wall clock but not the elapsed virtual time, so their difference
        // moves by the full step, and uptime stays at its value after the advance.
        EXPECT_EQ(bootSeconds(), before + step);
        EXPECT_EQ(sim::wallClockSeconds() - static_cast<double>(bootSeconds()), uptime + 90);
    }
    // The fixture's TearDown leaves the clock alone, so the real one is restored here for the
    // tests that follow.
    sim::useRealClock();
}

TEST_F(SysctlTest, TheBootSessionStaysForTheBootWhateverTheClockDoes) {
    // The real host's boot, and the simulated machine's: two boots, each
    // named the same for as long as it lasts.
    const std::string real = readText("kern.bootsessionuuid");
    // 32 hex digits and 4 dashes.
    EXPECT_EQ(real.size(), 36u) << real;
    EXPECT_EQ(readText("kern.bootsessionuuid"), real);
    sim::useVirtualClock();
    const std::string simulated = readText("kern.bootsessionuuid");
    EXPECT_EQ(simulated.size(), 36u) << simulated;
    EXPECT_NE(simulated, real);
    sim::advanceClock(std::chrono::hours(24));
    // The two calls differ in kind: the advance lets time pass, the step only resets the wall
    // clock. Neither may rename the boot.
    sim::stepWallClock(std::chrono::hours(-24 * 365));
    EXPECT_EQ(readText("kern.bootsessionuuid"), simulated);
    sim::useRealClock();
    EXPECT_EQ(readText("kern.bootsessionuuid"), real);
}

TEST_F(SysctlTest, OverrideCanMakeANameEmpty) {
    sim::setSysctlOverride("hw.model", std::vector<std::uint8_t>{});
    // Starts at a value the answer cannot have, so the 0 checked below must have been written by
    // the call.
    std::size_t size = 99;
    ASSERT_EQ(sysctlbyname("hw.model", nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 0u);
    // While an override stands it hides the host model, so it has to go before the new model can
    // be read.
    sim::setSysctlOverride("hw.model", std::nullopt);
    sim::setHostModel("iMac21,1");
    EXPECT_EQ(readText("hw.model"), "iMac21,1");
}

// Gives the crypt id, std::nullopt when the header has no encryption command, or 99 when the
// header itself is not as expected. The tests use only 0 and 1 as ids, so 99 cannot pass for one.
std::optional<std::uint32_t> cryptIdOfMainImage() {
    const mach_header* h = _dyld_get_image_header(0);
    if (!h || h->magic != MH_MAGIC_64 || h->filetype != MH_EXECUTE) return 99;
    // The commands follow the 64-bit header of 32 bytes. The size of the pointer's own type, 28,
    // would land inside its last field.
    auto* p = reinterpret_cast<const std::uint8_t*>(h) + sizeof(mach_header_64);
    for (std::uint32_t i = 0; i < h->ncmds; ++i) {
        load_command lc;
        // Copying the bytes out avoids reading them through a pointer of another type.
        std::memcpy(&lc, p, sizeof lc);
        if (lc.cmd == LC_ENCRYPTION_INFO_64) {
            std::uint32_t words[5];
            std::memcpy(words, p, sizeof words);
            // The words are command, size, offset, length and crypt id, so the id has index 4.
            return words[4];
        }
        // Each command states its full size; skipping the 24 bytes of the UUID command lands on
        // the next one.
        p += lc.cmdsize;
    }
    return std::nullopt;
}

TEST_F(SysctlTest, MainImageHeaderCarriesTheEncryptionCommandWhenAsked) {
    EXPECT_EQ(_dyld_image_count(), 1u);
    EXPECT_NE(std::string(_dyld_get_image_name(0)), "");
    EXPECT_EQ(_dyld_get_image_header(1), nullptr);
    EXPECT_EQ(cryptIdOfMainImage(), std::nullopt);
    sim::setMainExecutableCryptId(1);
    EXPECT_EQ(cryptIdOfMainImage(), 1u);
    sim::setMainExecutableCryptId(0);
    // An id of 0 still means a command is present, unlike std::nullopt. The helper fetches the
    // header anew each time, as every setting builds another one.
    EXPECT_EQ(cryptIdOfMainImage(), 0u);
}

}  // namespace
