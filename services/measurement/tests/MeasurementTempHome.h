#pragma once
// A fresh home folder (and fresh user defaults) for one measurement test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TemporaryHome.h"
#include "services/measurement/APMIdentity.h"

class MeasurementTempHome : public sim::TemporaryHome {
  public:
    MeasurementTempHome() : sim::TemporaryHome("measurement-test") {
        NSUserDefaults::resetForTesting();
        // An origin left by another test would make the engine's start wipe
        // what it stored, as if the app ID had changed.
        APMIdentifiers::sharedInstance().resetOriginForTesting();
    }
    ~MeasurementTempHome() {
        NSUserDefaults::resetForTesting();
        APMIdentifiers::sharedInstance().resetOriginForTesting();
    }

    // An application bundle `name` under the home with this information
    // list, made the process's main bundle; answers its folder.
    std::filesystem::path installMainBundle(const std::string& name, const Dictionary& info) const {
        const auto bundle = path() / name;
        std::filesystem::create_directories(bundle / "Contents/Resources");
        auto data =
            PropertyListSerialization::dataWithPropertyList(Value(info), PropertyListFormat::XML);
        EXPECT_TRUE(data);
        if (data)
            std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
                .write(reinterpret_cast<const char*>(data->data()),
                       static_cast<long>(data->size()));
        sim::setMainBundlePath(bundle.string());
        return bundle;
    }
};
