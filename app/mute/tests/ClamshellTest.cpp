/*
 * Checks when ClamshellObserver takes the Mac for a laptop with its lid closed, and what follows
 * from that. Simulated model data and screen lists go into the observer; its state then steers the
 * engine's choice of input and its list of candidates, while screen names go separately to
 * analytics. Tests that use both call laptop() before makeEngine(), since the engine is given the
 * observer the host holds at that moment.
 */
#include <gtest/gtest.h>

#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSScreen.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/iokit/IOKit.h"
#include "platform/iokit/IOKitTesting.h"

namespace mutetest {
namespace {

const NSRect kFrame{{0, 0}, {1920, 1080}};

class ClamshellTest : public MuteEngineTest {
  protected:
    // Sets the model before creating the observer and leaves the observer on the host, where
    // makeEngine() picks it up.
    void laptop(const char* model = "MacBookPro18,3") {
        sim::setHostModel(model);
        host_->clamshell = std::make_shared<ClamshellObserver>();
    }
};

TEST_F(ClamshellTest, LaptopsAreTheModelsNamedMacBook) {
    // Models are raw bytes with a closing NUL, as the I/O registry holds them. The match is
    // case-sensitive, so "macBook" is no laptop, and neither is a Mac without model data.
    struct Case {
        std::optional<Data> model;
        bool laptop;
    } cases[] = {
        {Data{'M', 'a', 'c', 'B', 'o', 'o', 'k', 'A', 'i', 'r', '1', '0', ',', '1', 0}, true},
        {Data{'M', 'a', 'c', 'm', 'i', 'n', 'i', '9', ',', '1', 0}, false},
        {Data{'m', 'a', 'c', 'B', 'o', 'o', 'k', 0}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        sim::setPlatformExpertModelData(c.model);
        auto observer = std::make_shared<ClamshellObserver>();
        EXPECT_EQ(observer->hasClamshellMode(), c.laptop);
        // On a Mac that is no laptop, starting is allowed but has no effect: isObserving() stays
        // false.
        observer->startObserving();
        EXPECT_EQ(observer->isObserving(), c.laptop);
    }
    sim::setPlatformExpertModelData(Data{'M', 'a', 'c', 'B', 'o', 'o', 'k', 'P', 'r', 'o', 0});
    ClamshellObserver observer;
    // The closing NUL must not become part of the name: eleven bytes go in and ten characters come
    // out.
    EXPECT_EQ(observer.macModelName(), "MacBookPro");
}

TEST_F(ClamshellTest, AllowedModelNeverObservesNorReports) {
    // The list names the very model laptop() sets by default. A lone external display would
    // otherwise count as a closed lid.
    setRemote({{"macsThatCanAccessMicInClamshellMode", R"(["MacBookPro18,3"])"}});
    laptop();
    sim::Screens::set({{"External Display", kFrame}});
    host_->clamshell->startObserving();
    settle();
    EXPECT_FALSE(host_->clamshell->isObserving());
    EXPECT_FALSE(host_->clamshell->isInClamshellMode());
    EXPECT_TRUE(events("display_encountered").empty());
}

TEST_F(ClamshellTest, ClosedLidMovesTheInputAwayFromTheBuiltInMicrophone) {
    auto mac = SimHardware::installDefaultMac();
    // With these names the screen list tells the state of the lid: open while "Built-in Retina
    // Display" is among the screens, closed once only "External Display" is left.
    setRemote({{"builtInMicrophoneNames", R"(["Digital Mic"])"},
               {"builtInDisplayNames", R"(["Built-in Retina Display"])"}});
    laptop();
    makeEngine();
    host_->clamshell->startObserving();
    settle();
    EXPECT_FALSE(host_->clamshell->isInClamshellMode());
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac.builtInMicrophone);

    sim::Screens::set({{"External Display", kFrame}});  // the lid closes
    settle();
    EXPECT_TRUE(host_->clamshell->isInClamshellMode());
    EXPECT_EQ(SimHardware::defaultInputDevice(), mac.usbMicrophone);
    // Passing true leaves out the built-in microphone while the lid is closed. The headset stays
    // in, as the Bluetooth workaround is not turned on here.
    auto candidates = engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, true);
    EXPECT_EQ(ids(candidates),
              (std::vector<AudioObjectID>{mac.usbMicrophone, mac.bluetoothHeadset}));

    sim::Screens::set({{"Built-in Retina Display", kFrame}, {"External Display", kFrame}});
    settle();
    EXPECT_FALSE(host_->clamshell->isInClamshellMode());
}

TEST_F(ClamshellTest, OnlyTheBuiltInMicrophoneLeavesNothingToMuteWithTheLidClosed) {
    SimHardware::addDevice(AudioDeviceConfig::builtInMicrophone());
    setRemote({{"builtInMicrophoneNames", R"(["Digital Mic"])"}});
    // Having no screen at all counts as a closed lid too.
    sim::Screens::set({});
    laptop();
    makeEngine();
    host_->clamshell->startObserving();
    settle();
    EXPECT_TRUE(host_->clamshell->isInClamshellMode());
    // The same single device gives an empty list with true and one entry with false, so callers
    // that pass true must cope with no devices.
    EXPECT_TRUE(engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, true).empty());
    EXPECT_EQ(engine_->compatibleInputDevices(BluetoothDevicesMode::exclude, false).size(), 1u);
}

TEST_F(ClamshellTest, EachScreenNameIsReportedOnce) {
    Defaults::set(Defaults::Keys::collectData(), true);
    laptop();
    // "Left" appears twice in the list, and updateClamshellState() goes over the screens again;
    // neither may produce a second event for a name.
    sim::Screens::set({{"Left", kFrame}, {"Right", kFrame}, {"Left", kFrame}});
    host_->clamshell->startObserving();
    host_->clamshell->updateClamshellState();
    settle();
    auto reported = events("display_encountered");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].parameters, (Dictionary{{"name", "Left"}}));
    // This stored list is what marks a name as reported, so it must hold each name once, in the
    // order met.
    EXPECT_EQ(Defaults::get(Defaults::Keys::displaysSentToAnalytics()),
              (std::vector<std::string>{"Left", "Right"}));
}

// Until the user allows data collection no name is reported nor remembered;
// allowing it reports the screens met before, once each.
TEST_F(ClamshellTest, ScreensWaitForTheUserToAllowDataCollection) {
    laptop();
    sim::Screens::set({{"Built-in Retina Display", kFrame}, {"External Display", kFrame}});
    host_->clamshell->startObserving();
    host_->clamshell->updateClamshellState();
    settle();
    EXPECT_TRUE(events("display_encountered").empty());
    EXPECT_TRUE(Defaults::get(Defaults::Keys::displaysSentToAnalytics()).empty());
    Defaults::set(Defaults::Keys::collectData(), true);
    host_->clamshell->reportAllScreens();
    // The second call finds both names already stored, so the total is two events and not four.
    host_->clamshell->reportAllScreens();
    settle();
    EXPECT_EQ(events("display_encountered").size(), 2u);
    EXPECT_EQ(Defaults::get(Defaults::Keys::displaysSentToAnalytics()),
              (std::vector<std::string>{"Built-in Retina Display", "External Display"}));
}

}  // namespace
}  // namespace mutetest
