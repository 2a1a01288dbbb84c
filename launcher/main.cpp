// Lumbrel Helper: started at login, it starts Lumbrel and ends.

#include <memory>

#include "launcher/AppDelegate.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/FileSystem.h"

int main(int argc, char* argv[]) {
    // A full disk or a file-size limit fails the write, which says so; it
    // ends no process.
    sim::FileSystem::ignoreFileSizeSignal();
    NSApplication::sharedApplication()->setDelegate(std::make_shared<LumbrelHelper::AppDelegate>());
    NSApplicationMain(argc, argv);
    return 0;
}
