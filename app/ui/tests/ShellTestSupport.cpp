/*
 * Surrounds each test with a simulated machine on which the app delegate is launched inside the
 * test process. Set-up replaces process-wide state such as the clock, service host, settings and
 * audio hardware before a shell exists. launch() then creates the delegate and waits for its
 * start-up work, after which tests act on it and call settle() so that pending callbacks arrive
 * before results are read. Since much of this state is static and outlives the fixture, tear-down
 * releases the delegate while the backend and home folder still exist, and removes those last.
 */
#include "app/ui/tests/ShellTestSupport.h"

#include <unistd.h>

#include "app/audio/AudioHardware.h"
#include "app/audio/AudioSystem.h"
#include "app/hotkeys/HotKeyCenter.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKit.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/console/Console.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"
#include "platform/servicemanagement/SMLoginItem.h"
#include "platform/servicemanagement/SMLoginItemTesting.h"
#include "platform/updater/SUUpdater.h"
#include "platform/updater/SUUpdaterTesting.h"
#include "services/analytics/APMAnalytics.h"
#include "services/core/VUVEzu.h"
#include "services/measurement/APMFileUtils.h"
#include "services/remoteconfig/DIROdadevOvered.h"

namespace shelltest {

void ShellTest::SetUp() {
    home_ = std::make_unique<sim::TemporaryHome>("lumbrel-shell");
    sim::setLogEcho(false);
    sim::setMainBundlePath(LUMBREL_BUNDLE);
    sim::useVirtualClock();
    // The backend has to exist before its address can be set as the service host, and both come
    // before launch, when the shell first contacts its services.
    backend_ = std::make_unique<sim::Backend>();
    sim::setServiceHostOverride(backend_->url());
    // The reset comes first, as it would otherwise wipe the consent written below.
    NSUserDefaults::resetForTesting();
    // A user who agreed to share data: the tests follow the events sent.
    Defaults::set(Defaults::Keys::collectData(), true);
    sim::AudioHardware::reset();
    // The shared audio system outlives a test while the simulated hardware has just been reset, so
    // monitoring is stopped and started anew. This happens before the devices are installed, so
    // that it is already listening when they appear.
    auto hardware = sharedAudioSystem()->hardware();
    hardware->stopDeviceMonitoring();
    hardware->startDeviceMonitoring();
    mac_ = sim::AudioHardware::installDefaultMac();
    DIROdadevOvered::resetForTesting();  // its database lives in this home
    DIROdadevOvered::remoteConfig()->activateValuesForTesting({});
    // The measurement engine opens its databases once per process, at the
    // first launch, so not in this home.
    APMSetMeasurementDatabaseFolderForTesting(sim::processTemporaryFolder().string());
    APMAnalytics::clearLoggedEventsForTesting();
    VUVEzu::resetApps();
    sim::Application::reset();
    sim::StatusBar::reset();
    sim::Menus::reset();
    sim::Windows::reset();
    sim::Screens::reset();
    sim::Bezels::clear();
    sim::Alerts::clear();
    sim::Alerts::resetResponder();
    sim::LoginItems::reset();
    sim::Updater::reset();
    sim::Workspace::clear();
    sim::Process::intercept(true);
    sim::Process::clear();
    sim::clearOperatingSystemVersion();
    sim::clearHostModel();
    // Capturing starts last, so messages logged during set-up cannot satisfy a test's log checks.
    log_ = std::make_unique<sim::LogCapture>();
}

void ShellTest::TearDown() {
    // Callbacks still pending are delivered while the delegate exists; the second settle() below
    // handles what its release and the resets leave queued.
    settle();
    sim::Application::reset();
    delegate_.reset();
    HotKeyCenter::shared()->unregisterAll();
    sim::StatusBar::reset();
    sim::Menus::reset();
    settle();
    // The process's facade outlives the test: its listener goes while the
    // hardware still has it, or the facade cannot be released at exit.
    sharedAudioSystem()->hardware()->stopDeviceMonitoring();
    sim::AudioHardware::reset();
    sim::MainLoop::runUntilIdle();
    sim::clearMainBundlePath();
    log_.reset();
    NSUserDefaults::resetForTesting();
    // The override goes before the backend whose address it holds.
    sim::clearServiceHostOverride();
    backend_.reset();
    DIROdadevOvered::resetForTesting();
    APMAnalytics::waitForPendingWorkForTesting();  // the engine writes into this home
    APMSetMeasurementDatabaseFolderForTesting("");
    home_.reset();
}

AppDelegate& ShellTest::launch() {
    delegate_ = std::make_shared<AppDelegate>();
    NSApplication::sharedApplication()->setDelegate(delegate_);
    NSApplication::sharedApplication()->finishLaunching();
    settle();
    // The start-up fetch of remote values ends (and closes the auxiliary
    // windows) before the test goes on.
    sim::MainLoop::runUntil([] { return DIROdadevOvered::fetchAndActivateInFlight() == 0; },
                            std::chrono::seconds(30));
    settle();
    return *delegate_;
}

void ShellTest::settle() {
    sim::Console::settle();
}

// A device without a mute control yields an empty result, reported as "no mute" so that it matches
// neither "muted" nor "live".
std::string ShellTest::muteOf(AudioObjectID device) {
    auto muted = sim::AudioHardware::isMuted(device, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain);
    if (!muted) return "no mute";
    return *muted ? "muted" : "live";
}

// One device in another state is enough for false, so !allInputs("muted") does not mean that the
// microphones are live.
bool ShellTest::allInputs(const std::string& state) const {
    for (auto device : {mac_.builtInMicrophone, mac_.usbMicrophone, mac_.bluetoothHeadset})
        if (muteOf(device) != state) return false;
    return true;
}

bool ShellTest::devicesMuted() {
    return Defaults::get(Defaults::Keys::devicesMuted());
}

std::size_t ShellTest::eventCount(const std::string& name) {
    return uitest::eventCount(name);
}

std::optional<std::string> ShellTest::lastEventParameter(const std::string& name,
                                                         const std::string& parameter) {
    return uitest::lastEventParameter(name, parameter);
}

void ShellTest::unplugAllInputs() {
    for (auto device : {mac_.builtInMicrophone, mac_.usbMicrophone, mac_.bluetoothHeadset})
        sim::AudioHardware::removeDevice(device);
    settle();
}

}  // namespace shelltest
