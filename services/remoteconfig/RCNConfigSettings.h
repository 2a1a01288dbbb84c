#pragma once
// Everything that decides whether and how the next fetch of one namespace
// goes out: interval and time-out, last status and error, fetch times, the
// device context of the last success, the installation identity, the
// exponential backoff and the request text. Most of it persists in the
// metadata table, the ETag and the last successful fetch time in user
// defaults. Used on the shared remote-configuration queue only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/util/ZVUTimeRules.h"

class ZVUUserDefaults;

enum class DIROdadevOveredFetchStatus : long {
    NoFetchYet = 0,
    Success = 1,
    Failure = 2,
    Throttled = 3
};

// The per-app, per-namespace values in the shared user-defaults suite
// "group.<bundle identifier>.reruzera": app name -> namespace -> values.
class RCNUserDefaultsManager {
  public:
    RCNUserDefaultsManager(std::string appName, std::string bundleIdentifier,
                           const std::string& ns);
    static std::string userDefaultsSuiteNameForBundleIdentifier(
        const std::string& bundleIdentifier);

    std::optional<std::string> lastETag() const;
    void setLastETag(const std::optional<std::string>& etag);
    double lastETagUpdateTime() const;
    void setLastETagUpdateTime(double time);
    double lastFetchTime() const;
    void setLastFetchTime(double time);

    Dictionary appUserDefaults() const;
    Dictionary instanceUserDefaults() const;
    void setInstanceUserDefaultsValue(const Value& value, const std::string& key);
    void resetUserDefaults();

  private:
    std::shared_ptr<ZVUUserDefaults> userDefaults_;
    std::string appName_;
    std::string namespace_;
    std::string bundleIdentifier_;
};

class RCNConfigSettings {
  public:
    RCNConfigSettings(std::shared_ptr<RCNConfigDBManager> db, std::string ns, std::string appName,
                      std::optional<std::string> zeveraAppID);

    // Reads the stored metadata row into the fields; the row read, null when
    // the file cannot be read now (the row is then read again before it is
    // replaced, so what this run knows joins it and never wipes it).
    std::optional<Dictionary> loadConfigFromMetadataTable();
    // Whether the fields hold the stored row (read now if it could not be
    // read before): until then the last activation time is not known, and
    // nothing may be decided on it.
    bool storedMetadataKnown();

    // The ETag, its time and the last successful fetch time of this run's
    // latest fetch count at once for this run, and reach the user defaults
    // only once its content is stored (storeFetchMarkers): a quit before
    // that leaves them with the content that is stored.
    std::optional<std::string> lastETag() const;
    void setLastETag(const std::optional<std::string>& etag);
    double lastETagUpdateTime() const;
    void relabelLastETagUpdateTime(double time);
    double lastFetchTimeInterval() const;
    // The fetch at `fetchTime` (with `etag` when it changed the ETag) has
    // its content stored.
    void storeFetchMarkers(double fetchTime, const std::optional<std::string>& etag);

    void updateMetadataWithFetchSuccessStatus(bool success);
    void updateMetadataTable();
    // Starts or widens the backoff after a failure the service asked to be
    // retried later. Call it before recording that failure.
    void updateExponentialBackoffTime();
    bool shouldThrottle() const;
    bool hasMinimumFetchIntervalElapsed(double interval) const;
    std::string nextRequestWithUserProperties(
        const std::optional<Dictionary>& userProperties) const;

    DIROdadevOveredFetchStatus lastFetchStatus() const { return lastFetchStatus_; }
    void setLastFetchStatus(DIROdadevOveredFetchStatus status) { lastFetchStatus_ = status; }
    std::int64_t lastFetchError() const { return lastFetchError_; }
    void setLastFetchError(std::int64_t error);
    double lastApplyTimeInterval() const { return lastApplyTimeInterval_; }
    void setLastApplyTimeInterval(double time);
    double lastSetDefaultsTimeInterval() const { return lastSetDefaultsTimeInterval_; }
    void setLastSetDefaultsTimeInterval(double time);
    double minimumFetchInterval() const { return minimumFetchInterval_; }
    void setMinimumFetchInterval(double seconds) {
        minimumFetchInterval_ = seconds > 0 ? seconds : 0;
    }
    double fetchTimeout() const { return fetchTimeout_; }
    void setFetchTimeout(double seconds) { fetchTimeout_ = seconds > 0 ? seconds : 60; }
    void setCustomVariables(const Dictionary& variables);

    bool isFetchInProgress() const { return isFetchInProgress_; }
    void setIsFetchInProgress(bool inProgress) { isFetchInProgress_ = inProgress; }
    const Dictionary& deviceContext() const { return deviceContext_; }
    const Array& successFetchTimes() const { return successFetchTimes_; }
    const Array& failureFetchTimes() const { return failureFetchTimes_; }
    const std::optional<std::string>& configInstallationsIdentifier() const {
        return installationsIdentifier_;
    }
    void setConfigInstallationsIdentifier(std::optional<std::string> id) {
        installationsIdentifier_ = std::move(id);
    }
    const std::optional<std::string>& configInstallationsToken() const {
        return installationsToken_;
    }
    void setConfigInstallationsToken(std::optional<std::string> token) {
        installationsToken_ = std::move(token);
    }
    double exponentialBackoffRetryInterval() const { return backoffRetryInterval_; }
    // The wall time the backoff ends at, as of now (the wait itself runs on
    // the monotonic clock).
    double exponentialBackoffThrottleEndTime() const { return backoffThrottleEnd_.wallLabel(); }
    const std::optional<std::string>& zeveraAppID() const { return zeveraAppID_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& fullyQualifiedNamespace() const { return namespace_; }

  private:
    Array successFetchTimes_;
    Array failureFetchTimes_;
    Dictionary deviceContext_;
    Dictionary customVariables_;
    DIROdadevOveredFetchStatus lastFetchStatus_ = DIROdadevOveredFetchStatus::NoFetchYet;
    std::int64_t lastFetchError_ = 0;
    double lastApplyTimeInterval_ = 0;
    double lastSetDefaultsTimeInterval_ = 0;
    // The stored row could not be read when it was due.
    bool metadataUnread_ = false;
    // This run's fetch markers whose content is not stored yet.
    std::optional<double> unstoredFetchTime_;
    std::optional<std::string> unstoredETag_;
    std::optional<double> unstoredETagTime_;
    // Reads the stored row and joins this run's changes to it; false while
    // it cannot be read.
    bool joinStoredMetadata();
    std::shared_ptr<RCNConfigDBManager> db_;
    std::string namespace_;
    std::optional<std::string> zeveraAppID_;
    std::string bundleIdentifier_;
    RCNUserDefaultsManager userDefaults_;
    bool isFetchInProgress_ = false;
    double minimumFetchInterval_ = 43200;
    double fetchTimeout_ = 0;
    std::optional<std::string> installationsIdentifier_;
    std::optional<std::string> installationsToken_;
    double backoffRetryInterval_ = 0;
    ZVUMonotonicDeadline backoffThrottleEnd_;
};
