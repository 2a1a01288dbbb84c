#pragma once
// Tests: a configured default app, so that the application's analytics
// events are accepted and reach the measurement engine. Once per process;
// the engine keeps its database in the home of that moment. Tests using it
// have no backend: the network is off, so the app's services never leave
// the machine.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/NSURLSessionTesting.h"
#include "services/analytics/ZAROduzozovaConnector.h"
#include "services/core/RZRInstallations.h"
#include "services/core/RZROptions.h"
#include "services/core/VUVEzu.h"

namespace sim {

inline void configureDefaultAppForAnalytics() {
    ZAROduzozovaConnector::registerLibrary();
    if (VUVEzu::isDefaultAppConfigured()) return;
    setNetworkConnected(false);
    Dictionary options{{"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
                       {"PROJECT_ID", "project-analytics"},
                       {"ZEVERA_APP_ID", "1:100000000001:ios:0000000000000000"},
                       {"ZCM_SENDER_ID", "100000000001"}};
    VUVEzu::configureWithOptions(std::make_shared<RZROptions>(options));
    // Starting analytics asks for the installation, whose registration then
    // fails for want of a network: let that finish here, not at exit.
    auto installations = RZRInstallations::installations();
    if (!installations) return;
    std::promise<void> identified, refused;
    installations->installationIDWithCompletion(
        [&](std::optional<std::string>, std::optional<NSError>) { identified.set_value(); });
    installations->authTokenWithCompletion([&](std::shared_ptr<RZRInstallationsAuthTokenResult>,
                                               std::optional<NSError>) { refused.set_value(); });
    identified.get_future().wait();
    refused.get_future().wait();
}

}  // namespace sim
