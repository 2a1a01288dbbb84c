// The mute engine's remote values come from what was fetched from the
// service and activated.

#include <gtest/gtest.h>

#include "app/mute/RemoteValues.h"
#include "platform/dispatch/ClockTesting.h"
#include "services/remoteconfig/DIROdadevOvered.h"
#include "services/remoteconfig/tests/RemoteConfigTestSupport.h"

namespace {

// Follows a value along its whole route: set at the simulated service, fetched, activated, then
// read through remotevalues as the engine reads it.
class RemoteValuesFetchTest : public BackendFixture {
  protected:
    // Completion is asynchronous, so the status is captured by reference and the queue pumped
    // until it arrives. The fatal assertion inside leaves only this helper, not the calling test.
    void fetchAndActivate() {
        sim::advanceClock(sim::seconds(1));
        std::optional<DIROdadevOveredFetchAndActivateStatus> status;
        DIROdadevOvered::remoteConfig()->fetchAndActivateWithCompletionHandler(
            [&](DIROdadevOveredFetchAndActivateStatus s, std::optional<NSError>) { status = s; });
        ASSERT_TRUE(pumpUntil([&] { return status.has_value(); }));
        EXPECT_EQ(*status, DIROdadevOveredFetchAndActivateStatus::SuccessFetchedFromRemote);
    }
};

TEST_F(RemoteValuesFetchTest, ABackendChangeReachesTheEngineAfterFetchAndActivate) {
    auto settings = std::make_shared<DIROdadevOveredSettings>();
    // An interval of zero lets the second fetch reach the service at once instead of being
    // answered from the earlier result.
    settings->setMinimumFetchInterval(0);
    DIROdadevOvered::remoteConfig()->setConfigSettings(settings);
    // The default answers until something is activated, which is why 0.6 is still read after the
    // service has changed to 1.5.
    DIROdadevOvered::remoteConfig()->setDefaults(Dictionary{{"muteToggleNotificationTime", 0.6}});
    EXPECT_EQ(remotevalues::number("muteToggleNotificationTime"), 0.6);

    service().setValue(kRCProject, "reruzera", "muteToggleNotificationTime", "1.5");
    service().setValue(kRCProject, "reruzera", "builtInDisplayNames", R"(["Color LCD"])");
    EXPECT_EQ(remotevalues::number("muteToggleNotificationTime"), 0.6);  // not fetched yet
    fetchAndActivate();
    EXPECT_EQ(remotevalues::number("muteToggleNotificationTime"), 1.5);
    EXPECT_TRUE(
        remotevalues::containsString(remotevalues::array("builtInDisplayNames"), "Color LCD"));

    // A second round shows that a later activation replaces an already activated value, not just
    // the default.
    service().setValue(kRCProject, "reruzera", "muteToggleNotificationTime", "2.25");
    fetchAndActivate();
    EXPECT_EQ(remotevalues::number("muteToggleNotificationTime"), 2.25);
}

}  // namespace
