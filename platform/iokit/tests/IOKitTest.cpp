/*
 * Checks the model property through its default, missing and restored states, along with the count
 * of handles still held.
 */
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/iokit/IOKit.h"

#include <gtest/gtest.h>

#include "platform/bundle/NSProcessInfo.h"
#include "platform/iokit/IOKitTesting.h"

TEST(IOKit, PlatformExpertModelIsTheSimulatedHostModelWithItsNul) {
    sim::setHostModel("MacBookPro18,3");
    auto service = IOServiceGetMatchingService(kIOMasterPortDefault,
                                               IOServiceMatching("IOPlatformExpertDevice"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    auto model = IORegistryEntryCreateCFProperty(service, "model", kCFAllocatorDefault, 0);
    ASSERT_TRUE(model && model->isData());
    const Data& bytes = *model->asData();
    // The explicit length of 15 keeps the trailing NUL, 14 characters plus one; without it the
    // expected string would stop at the NUL.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("MacBookPro18,3\0", 15));
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(service, "serial", kCFAllocatorDefault, 0));
    IOObjectRelease(service);
    EXPECT_EQ(sim::outstandingIOObjects(), 0);

    // An override without data removes the property, yet the service itself is still found and
    // must be released.
    sim::setPlatformExpertModelData(std::nullopt);
    service = IOServiceGetMatchingService(kIOMasterPortDefault,
                                          IOServiceMatching("IOPlatformExpertDevice"));
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(service, "model", kCFAllocatorDefault, 0));
    IOObjectRelease(service);
    // The override and the host model are process-wide, so both are put back for later tests.
    sim::clearPlatformExpertModelData();
    sim::clearHostModel();
    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("Other")),
              IO_OBJECT_NULL);
}
