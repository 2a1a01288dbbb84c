#pragma once
// The workspace: opening web pages, launching applications by name and the
// session notifications of fast user switching.
//
// Launching an application "Some Name" starts a real program only in a
// program started through NSApplicationMain (or when sim::Workspace says
// so); otherwise, as in tests, the launch is only recorded. The program is
// looked up in each folder of $LUMBREL_APPLICATIONS (colon-separated), then
// in the folder of the running program, then on $PATH: a bundle
// "Some Name.app" whose CFBundleExecutable lies in its Contents/MacOS or
// beside the bundle, else a program "some-name" (lower case, spaces as
// dashes; PATH is searched for that program only).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/notifications/NSNotificationCenter.h"

inline constexpr const char* NSWorkspaceSessionDidBecomeActiveNotification =
    "NSWorkspaceSessionDidBecomeActiveNotification";
inline constexpr const char* NSWorkspaceSessionDidResignActiveNotification =
    "NSWorkspaceSessionDidResignActiveNotification";

class NSWorkspace : public NSObject {
  public:
    static std::shared_ptr<NSWorkspace> sharedWorkspace();
    // Hands the address to the user's browser (recorded). False when it is
    // not an absolute URL.
    bool openURL(const std::string& url);
    // Whether the application was started.
    bool launchApplication(const std::string& appName);
    // The workspace's own centre (not the default one).
    std::shared_ptr<NSNotificationCenter> notificationCenter();
    std::string className() const override { return "NSWorkspace"; }

    NSWorkspace();

  private:
    std::shared_ptr<NSNotificationCenter> notificationCenter_;
};
