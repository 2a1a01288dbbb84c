/*
 * Covers what the user and analytics are told about devices: model reports, problem warnings and
 * the queued alerts with their help pages. Reports and warnings are limited through lists kept in
 * the settings, so repeating a call normally adds nothing. Alerts are queued and run during
 * settle(), where a responder stands in for the user by opening help and pressing the first
 * button. Tests therefore install the responder before settling and inspect the recorded alerts
 * and opened pages afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/mute/DeviceAlerts.h"
#include "app/mute/tests/MuteTestSupport.h"
#include "app/settings/AppSettings.h"
#include "platform/appkit/AppKitTesting.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSWorkspace.h"

namespace mutetest {
namespace {

TEST_F(MuteEngineTest, EveryModelIsReportedOnceWithItsDetails) {
    auto config = AudioDeviceConfig::usbMicrophone();
    // An empty manufacturer is reported as "[None]" rather than as an empty text.
    config.manufacturer.clear();
    auto usb = SimHardware::addDevice(config);
    SimHardware::addDevice(AudioDeviceConfig::usbMicrophone("USB-MIC-0002"));  // same model
    Defaults::set(Defaults::Keys::collectData(), true);
    makeEngine();
    // Two devices share the model and this call reports it once more, yet only one event may
    // result, because reporting is remembered per model and not per device.
    MuteManager::reportDevice(*device(usb));
    auto reported = events("device_encountered");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].parameters, (Dictionary{{"name", "USB Microphone"},
                                                  {"modelUID", "USB Microphone:1234:5678"},
                                                  {"manufacturer", "[None]"},
                                                  {"transportType", "USB"},
                                                  {"canMute", "yes"},
                                                  {"problematic", "no"}}));
}

// Until the user allows data collection nothing is reported and no model is
// remembered, so each is reported once collection is allowed.
TEST_F(MuteEngineTest, ModelsWaitForTheUserToAllowDataCollection) {
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    makeEngine();
    MuteManager::reportDevice(*device(usb));
    EXPECT_TRUE(events("device_encountered").empty());
    // Remembering the model while collection is off would suppress its report for good once the
    // user agrees.
    EXPECT_TRUE(Defaults::get(Defaults::Keys::devicesSentToAnalytics()).empty());
    Defaults::set(Defaults::Keys::collectData(), true);
    MuteManager::reportDevice(*device(usb));
    EXPECT_EQ(events("device_encountered").size(), 1u);
}

TEST_F(MuteEngineTest, ProblematicDeviceAlertTextAndHelp) {
    // A text entry replaces the device's name in the alert, while any other kind, such as the
    // number 12, falls back to the name the hardware gives. The %n checks that the entry is
    // inserted as plain text and never interpreted as a format.
    struct Case {
        const char* entry;
        const char* shownName;
    } cases[] = {{R"("Known bad mic %n")", "Known bad mic %n"}, {"12", "USB Microphone"}};
    auto bundle = makeBundle();
    // Overrides the localized text with one holding both a placeholder and an escaped percent
    // sign. The first case must become "Known bad mic %n (100%) will not be muted.", which holds
    // only if formatting happens exactly once.
    std::ofstream(bundle / "Contents/Resources/en.lproj/Localizable.strings")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>UnsupportedDevice.informativeText</key><string>%@ (100%%) will not be "
           "muted.</string>"
        << "</dict></plist>";
    auto usb = SimHardware::addDevice(AudioDeviceConfig::usbMicrophone());
    makeEngine();
    for (const auto& c : cases) {
        // The first pass records the model as warned about; without this reset the second case
        // would show no alert.
        Defaults::set(Defaults::Keys::deviceWarnings(), std::vector<std::string>{});
        sim::Alerts::clear();
        setRemote({{"problematicDevices",
                    std::string(R"({"USB Microphone:1234:5678": )") + c.entry + "}"}});
        // Help is requested while the alert is still being answered, as a click on its help button
        // would do, and then the first button ends it.
        sim::Alerts::setResponder([](NSAlert& alert) {
            alert.delegate()->alertShowHelp(alert);
            return NSAlertFirstButtonReturn;
        });
        engine_->warnAboutProblematicDevice(device(usb));
        settle();
        auto shown = sim::Alerts::shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].messageText, "Unsupported device detected.");
        EXPECT_EQ(shown[0].informativeText,
                  std::string(c.shownName) + " (100%) will not be muted.");
        EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"I understand"});
        EXPECT_TRUE(shown[0].showsHelp);
    }
    EXPECT_EQ(sim::Workspace::openedURLs().back(),
              "https://lumbrel.app/help/hardware-issues?source=macApp");
    // Warnings from both passes accumulate, so the first is examined. Its description joins the
    // device name and object ID, which keeps two units of one model apart.
    const auto warnings = events("device_warning");
    ASSERT_FALSE(warnings.empty());
    auto warning = warnings.front().parameters;
    EXPECT_EQ(warning["type"], Value("Unsupported Device"));
    EXPECT_EQ(warning["description"], Value("USB Microphone (" + std::to_string(usb) + ")"));
    EXPECT_EQ(warning["manufacturer"], Value("Generic USB Audio"));
}

TEST_F(MuteEngineTest, AlertsRunOneAfterAnotherWithTheirHelpPages) {
    std::vector<std::string> order;
    // The responder captures order by reference and runs only during settle(), so the vector has
    // to outlive that call.
    sim::Alerts::setResponder([&](NSAlert& alert) {
        order.push_back(alert.messageText());
        alert.delegate()->alertShowHelp(alert);
        return NSAlertFirstButtonReturn;
    });
    showBluetoothDeviceDetectedAlert();
    showCannotMuteBluetoothAlert();
    showAggregateDeviceAlert("Virtual Mixer");
    EXPECT_TRUE(order.empty());  // queued, not shown synchronously
    settle();
    EXPECT_EQ(order,
              (std::vector<std::string>{"Bluetooth device detected", "Can\u2019t mute microphone",
                                        "Unsupported aggregate device detected."}));
    // Both Bluetooth alerts lead to the same page and the aggregate one to another, which shows
    // that each queued alert keeps its own help target.
    EXPECT_EQ(sim::Workspace::openedURLs(),
              (std::vector<std::string>{"https://lumbrel.app/help/monterey-bluetooth?source=macApp",
                                        "https://lumbrel.app/help/monterey-bluetooth?source=macApp",
                                        "https://lumbrel.app/help/hardware-issues?source=macApp"}));
    auto shown = sim::Alerts::shown();
    EXPECT_EQ(shown[0].informativeText,
              "Due to a bug in macOS Monterey, muting Bluetooth microphones mutes all audio.\n\n"
              "Lumbrel will use a different input (like your built-in microphone) instead.");
}

}  // namespace
}  // namespace mutetest
