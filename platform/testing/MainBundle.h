#pragma once
// An application bundle a test writes and makes the main bundle. Bundles
// are cached by their path, so a test that changes the information list
// writes a new bundle at a new path.

#include <filesystem>
#include <fstream>

#include "platform/bundle/NSBundleTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace sim {

// `contents` as an XML property list at `file`; false when it was not written.
inline bool writePropertyListFile(const std::filesystem::path& file, const Dictionary& contents) {
    auto data =
        PropertyListSerialization::dataWithPropertyList(Value(contents), PropertyListFormat::XML);
    if (!data) return false;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->data()),
              static_cast<std::streamsize>(data->size()));
    return static_cast<bool>(out);
}

// Writes `bundle` with `info` as its information list and makes it the main
// bundle; false when the list was not written.
inline bool useMainBundle(const std::filesystem::path& bundle, const Dictionary& info) {
    std::filesystem::create_directories(bundle / "Contents");
    if (!writePropertyListFile(bundle / "Contents" / "Info.plist", info)) return false;
    setMainBundlePath(bundle.string());
    return true;
}

}  // namespace sim
