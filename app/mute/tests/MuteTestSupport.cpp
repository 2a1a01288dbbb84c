/*
 * Gives each mute test a fresh simulated Mac and takes it down again. SetUp() moves the home to a
 * temporary folder, resets the fakes and installs a FakeHost as application delegate; makeEngine()
 * then builds the engine, and settle() lets hardware and main queue come to rest. Settings, remote
 * values and hardware are shared by the whole process, so TearDown() works in a fixed order: the
 * engine first, then its pending work, the hardware, and the home folder last.
 */
#include "app/mute/tests/MuteTestSupport.h"

#include "app/audio/AudioNotifications.h"
#include "app/audio/AudioSystem.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/bezel/BHBezelNotification.h"
#include "platform/bezel/BHBezelNotificationTesting.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/bundle/NSProcessInfo.h"
#include "platform/bundle/NSProcessInfoTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/iokit/IOKit.h"
#include "platform/iokit/IOKitTesting.h"
#include "platform/log/LogTesting.h"
#include "platform/notifications/NSNotificationCenter.h"
#include "platform/notifications/NSNotificationCenterTesting.h"
#include "platform/process/NSTask.h"
#include "platform/process/NSTaskTesting.h"
#include "services/analytics/ZAROduzozovaTesting.h"
#include "services/measurement/APMFileUtils.h"
#include "services/remoteconfig/DIROdadevOvered.h"

namespace mutetest {

// The image follows the stored intention, not the state of the devices, and the requested kind
// makes no difference. The result is null when the image is not found.
std::shared_ptr<NSImage> FakeHost::statusImage(StatusImageKind) const {
    auto image = NSImage::imageNamed(
        Defaults::get(Defaults::Keys::devicesMuted()) ? "notification-off" : "notification-on");
    if (image) image->setTemplate(Defaults::get(Defaults::Keys::menubarIcon()) != 1);
    return image;
}

void MuteEngineTest::SetUp() {
    folder_.emplace("lumbrel-mute");
    home_ = folder_->path();
    // The home moves before the steps below that open files under it, such as the remote
    // configuration's database.
    homeOverride_ = std::make_unique<sim::ScopedHomeOverride>(home_.string());
    sim::setLogEcho(false);
    NSUserDefaults::resetForTesting();
    SimHardware::reset();
    // The process's one facade outlives each test's hardware: it listens
    // anew to this one and forgets the devices of the last.
    auto hardware = sharedAudioSystem()->hardware();
    hardware->stopDeviceMonitoring();
    hardware->startDeviceMonitoring();
    log_ = std::make_unique<sim::LogCapture>();
    DIROdadevOvered::resetForTesting();  // its database lives in this home
    DIROdadevOvered::remoteConfig()->setDefaults(Dictionary{});
    setRemote({});
    // The engine opens its database once per process, so not in this home.
    APMSetMeasurementDatabaseFolderForTesting(sim::processTemporaryFolder().string());
    sim::configureDefaultAppForAnalytics();  // analytics takes events from a configured app
    APMAnalytics::clearLoggedEventsForTesting();
    sim::Alerts::clear();
    sim::Alerts::resetResponder();
    sim::Workspace::clear();
    sim::Bezels::clear();
    sim::Process::intercept(true);
    sim::Process::clear();
    sim::clearOperatingSystemVersion();
    sim::clearHostModel();
    sim::clearPlatformExpertModelData();
    sim::Screens::reset();
    sim::Application::reset();
    host_ = std::make_shared<FakeHost>();
    NSApplication::sharedApplication()->setDelegate(host_);
}

void MuteEngineTest::TearDown() {
    // Fixture and host both hold the engine, so both must let go of it before it can be destroyed.
    engine_.reset();
    // The host is still null if set-up stopped before creating it.
    if (host_) {
        host_->engine.reset();
        host_->clamshell.reset();
    }
    // Runs the work still queued after the engine and the lid observer are let go, while the
    // hardware and the delegate are still in place.
    settle();
    sim::Application::reset();
    host_.reset();
    // The process's facade outlives the test: its listener goes while the
    // hardware still has it, or the facade cannot be released at exit.
    sharedAudioSystem()->hardware()->stopDeviceMonitoring();
    SimHardware::reset();
    // Runs whatever the hardware reset has queued, while the home folder still exists.
    sim::MainLoop::runUntilIdle();
    sim::clearMainBundlePath();
    sim::clearOperatingSystemVersion();
    sim::clearHostModel();
    sim::clearPlatformExpertModelData();
    sim::Screens::reset();
    log_.reset();
    NSUserDefaults::resetForTesting();
    DIROdadevOvered::resetForTesting();
    APMAnalytics::waitForPendingWorkForTesting();  // the engine writes into this home
    APMSetMeasurementDatabaseFolderForTesting("");
    // The home points elsewhere again before the folder it named is deleted.
    homeOverride_.reset();
    folder_.reset();
}

// Numbers, switches and JSON lists all go in as text, such as "1.5" or "true", and the code that
// reads them does the parsing.
void MuteEngineTest::setRemote(const std::map<std::string, std::string>& values) {
    DIROdadevOvered::remoteConfig()->activateValuesForTesting(values);
}

void MuteEngineTest::settle() {
    // Hardware and main queue feed each other: a notification queues a handler, and the handler
    // may write to a device and cause another notification. The limit of 100 rounds turns an
    // exchange that never ends into a test failure instead of a hang.
    for (int round = 0; round < 100; ++round) {
        SimHardware::flush();
        if (sim::MainLoop::runUntilIdle() == 0 && sim::MainLoop::pendingCount() == 0) {
            // An idle main loop does not prove that the hardware has nothing left to deliver, so
            // it is flushed once more; only if that queues nothing is the engine at rest.
            SimHardware::flush();
            if (sim::MainLoop::pendingCount() == 0) return;
        }
    }
    ADD_FAILURE() << "the engine did not settle";
}

std::shared_ptr<MuteManager> MuteEngineTest::makeEngine() {
    engine_ = MuteManager::create(host_->clamshell);
    // The host gets the engine before settle(), so handlers that run there and ask the delegate
    // for it find it.
    host_->engine = engine_;
    settle();
    return engine_;
}

// Counts writes to the input scope on whichever element, so muting a device channel by channel
// would count once per channel. Writes from before the last clearWrites() are not included.
std::size_t MuteEngineTest::muteWrites(AudioObjectID id) {
    std::size_t n = 0;
    for (const auto& write : SimHardware::writes(kAudioDevicePropertyMute))
        if (write.object == id && write.address.mScope == kAudioObjectPropertyScopeInput) ++n;
    return n;
}

// Keeps the order of the devices, so a test can check the order of candidates as well as their
// presence.
std::vector<AudioObjectID> MuteEngineTest::ids(const MuteManager::Devices& devices) {
    std::vector<AudioObjectID> out;
    for (const auto& d : devices) out.push_back(d->objectID);
    return out;
}

std::vector<APMLoggedEvent> MuteEngineTest::events(const std::string& name) {
    std::vector<APMLoggedEvent> out;
    for (const auto& event : APMAnalytics::loggedEvents())
        if (event.name == name) out.push_back(event);
    return out;
}

std::size_t MuteEngineTest::observers(const std::string& name) {
    return sim::observerCount(*NSNotificationCenter::defaultCenter(), name);
}

// Creates folders only; a test adds the files it needs. The path lies under this test's home, so
// SetUp() must have run, and it stays the main bundle until TearDown() clears it.
std::filesystem::path MuteEngineTest::makeBundle() {
    auto bundle = home_ / "Lumbrel.app";
    std::filesystem::create_directories(bundle / "Contents" / "Resources" / "en.lproj");
    sim::setMainBundlePath(bundle.string());
    return bundle;
}

}  // namespace mutetest
