#pragma once
// The service clients that wait on time, and the files where their waits are
// decided. The scan of the sources (ZVUTimeRulesTest) holds every file that
// compares times through the rules to one of these clients, and the clock
// table (clients/ClockClientsTest) holds every client to a row: a client
// whose waits are added later fails both until it is listed and covered.

#include <string>
#include <vector>

namespace clockclients {

struct Client {
    std::string name;
    // Relative to services/.
    std::vector<std::string> files;
};

inline const std::vector<Client>& all() {
    static const std::vector<Client> clients = {
        {"remote configuration",
         {"remoteconfig/DIROdadevOvered.cpp", "remoteconfig/RCNConfigSettings.cpp",
          "remoteconfig/RCNConfigSettings.h"}},
        {"measurement uploads",
         {"measurement/APMMeasurementUpload.cpp", "measurement/APMAlarm.cpp",
          "measurement/APMMeasurementConfigFetch.cpp"}},
        {"measurement stale clean-up",
         {"measurement/APMDatabaseQueue.cpp", "measurement/APMDatabaseRawEvents.cpp",
          "measurement/APMMeasurementBundling.cpp", "measurement/APMEventAggregates.h",
          "measurement/APMDatabase.h", "measurement/APMDatabase.cpp",
          "measurement/APMSqliteStore.h", "measurement/APMSqliteStore.cpp"}},
        {"experiment snapshots clean-up", {"experiments/APMEDatabase.cpp"}},
        {"conditional user properties", {"measurement/APMDatabaseConditionalProperties.cpp"}},
        {"transport event expiry",
         {"transport/ZDTCOREvent.cpp", "transport/ZDTCOREvent.h",
          "transport/ZDTCORFlatFileStorage.cpp", "transport/ZDTCORFlatFileStorage.h",
          "transport/ZDTCORFlatFileNames.cpp", "transport/ZDTCORFlatFileNames.h"}},
        {"session timeout",
         {"measurement/APMSessionReporter.cpp", "measurement/APMSessionReporter.h"}},
        {"search-ad retry", {"measurement/APMSearchAdReporter.h"}},
        {"ad exposure",
         {"measurement/APMAdExposureReporter.cpp", "measurement/APMAdExposureReporter.h"}},
        {"measurement configuration",
         {"measurement/APMRemoteConfig.cpp", "measurement/APMMeasurement.cpp"}},
        {"measurement identifiers", {"measurement/APMIdentity.cpp"}},
        {"measurement monitor", {"measurement/APMMonitor.cpp"}},
        {"measurement attribution", {"measurement/APMMeasurementAttribution.cpp"}},
        {"installations",
         {"core/RZRInstallationsIDController.cpp", "core/RZRInstallationsIDController.h"}},
        {"crash settings", {"crash/RZRCTRSettings.cpp"}},
        {"experiments",
         {"experiments/APMETaskManager.cpp", "experiments/APMETaskManager.h",
          "experiments/APMEManager.cpp"}},
        {"core diagnostics heartbeat",
         {"core/RZRCoreDiagnostics.cpp", "core/RZRHeartbeatInfo.cpp"}},
        {"upload temporary files", {"util/DOZIvedidiURLSession.cpp"}},
    };
    return clients;
}

}  // namespace clockclients
