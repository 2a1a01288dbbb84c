/*
 * A function-local static does the lookup, so later calls skip the bundle.
 */
#include "app/ui/AppName.h"

#include "platform/bundle/NSBundle.h"

const std::string& sharedAppName() {
    static const std::string name =
        NSBundle::mainBundle()->localizedStringForKey("AppName", "App Name", "");
    return name;
}
