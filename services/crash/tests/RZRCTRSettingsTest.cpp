/*
 * Tests the cached crash settings in two steps: first loading from disk, then the download that
 * fills that cache. The base fixture writes a settings document and a cache key, and a test then
 * reloads and reads the limits and flags. Files must be in place before the reload, which loads
 * the document, loads it but marks it expired, or rejects it and deletes both files. The derived
 * fixture reuses this state and lets a manager fetch the document from a simulated host, waiting
 * for its session to close before the results are checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend/Backend.h"
#include "platform/backend/CrashSettingsBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JSON.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/net/NSURLSession.h"
#include "platform/net/NSURLSessionTesting.h"
#include "services/crash/RZRCTRApplicationIdentifierModel.h"
#include "services/crash/RZRCTRDataCollectionArbiter.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRInstallIdentifierModel.h"
#include "services/crash/RZRCTRSettings.h"
#include "services/crash/RZRCTRSettingsManager.h"
#include "services/crash/RZRCTRTKNetworkClient.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

namespace fs = std::filesystem;
using crashtest::CrashFixture;

constexpr double kNow = 800000000.0;  // seconds since the reference date
constexpr auto kWait = std::chrono::seconds(20);

class RZRCTRSettingsTest : public CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        files_ = std::make_shared<RZRCTRFileManager>();
        // The fixture binary supplies the build instance ID and the version 2.4.1 (107); tests
        // compare cache keys and request parameters with them.
        model_ = RZRCTRApplicationIdentifierModel::modelWithExecutablePath(
            std::string(CRASH_FIXTURES_DIR) + "/fat.dylib");
        ASSERT_TRUE(model_);
        settings_ = std::make_shared<RZRCTRSettings>(files_, model_);
        fs::create_directories(files_->settingsDirectoryPath());
    }
    void writeDocument(const std::string& json) {
        crashtest::writeFile(files_->settingsFilePath(), json);
    }
    // Left out, instance and version come from the model, so the key matches the running build;
    // passing one makes just that field disagree.
    void writeKey(const std::string& appID, double createdAt,
                  std::optional<std::string> instance = std::nullopt,
                  std::optional<std::string> version = std::nullopt) {
        Dictionary key{{"created_at", Value(createdAt)},
                       {"zevera_app_id", Value(appID)},
                       {"build_instance_id", Value(instance.value_or(model_->buildInstanceID()))},
                       {"app_version", Value(version.value_or(model_->synthesizedVersion()))}};
        auto data = NSJSONSerialization::dataWithJSONObject(Value(key));
        crashtest::writeFile(files_->settingsCacheKeyPath(),
                             std::string(data->begin(), data->end()));
    }
    bool filesGone() {
        // Deletion happens in the background, so looking at the disk before this wait could still
        // find the files.
        EXPECT_TRUE(settings_->waitForPendingDeletions(sim::Duration(kWait)));
        return !fs::exists(files_->settingsFilePath()) &&
               !fs::exists(files_->settingsCacheKeyPath());
    }
    // Without usable settings the cache also counts as expired, which is why that check belongs to
    // the defaults.
    void expectDefaults() {
        EXPECT_TRUE(settings_->collectReportsEnabled());
        EXPECT_FALSE(settings_->metricKitCollectionEnabled());
        EXPECT_TRUE(settings_->errorReportingEnabled());
        EXPECT_EQ(settings_->maxCustomKeys(), 64u);
        EXPECT_EQ(settings_->maxCustomExceptions(), 8u);
        EXPECT_EQ(settings_->logBufferSize(), 64000u);
        EXPECT_EQ(settings_->cacheDurationSeconds(), 3600u);
        EXPECT_TRUE(settings_->isCacheExpired());
    }

    std::shared_ptr<RZRCTRFileManager> files_;
    std::shared_ptr<RZRCTRApplicationIdentifierModel> model_;
    std::shared_ptr<RZRCTRSettings> settings_;
};

// The values differ from those in expectDefaults(), 10 custom keys against 64 for instance, so a
// passing check shows that the document was read.
const char* kDocument = R"({"cache_duration": 86400,
    "features": {"collect_reports": false, "collect_metric_kit": true,
                 "collect_logged_exceptions": false},
    "session": {"max_custom_key_value_pairs": 10, "max_custom_exception_events": 3,
                "log_buffer_size": 1000},
    "app": {"status": "activated"}, "tracekit": {}})";

TEST_F(RZRCTRSettingsTest, DefaultsWithoutADocument) {
    settings_->reloadFromCacheWithZeveraAppID("1:1:mac:a", kNow);
    expectDefaults();
}

TEST_F(RZRCTRSettingsTest, StalenessExpiresTheCacheButKeepsItsValues) {
    struct Case {
        std::string name;
        double createdAt;
        std::optional<std::string> instance, version;
        bool expired;
        double clockBehind = 0;  // the clock is set back this far after caching
    };
    constexpr double kDay = 86400;
    // With a duration of 86400 s, an age of 3600 is fresh and two days, 172800, is stale; another
    // build or version makes even a recent key stale. In the 32-bit row, created_at plus the
    // duration passes 4294967295, so 32-bit arithmetic would wrap; the age is 100 s and must count
    // as fresh.
    const std::vector<Case> cases = {
        {"fresh", kNow - 3600, std::nullopt, std::nullopt, false},
        {"two days old", kNow - 2 * 86400, std::nullopt, std::nullopt, true},
        {"new build", kNow - 3600, std::string(40, '0'), std::nullopt, true},
        {"new version", kNow - 3600, std::nullopt, "9.9 (1)", true},
        {"late in the 32-bit range", 4294967000.0, std::nullopt, std::nullopt, false},
        // Cached while the clock was ahead: unknown age, stale.
        {"cached a day ahead", kNow + kDay, std::nullopt, std::nullopt, true, kDay},
        {"cached 335 days ahead", kNow + 335 * kDay, std::nullopt, std::nullopt, true, 335 * kDay},
        {"cached 363 days ahead", kNow + 363 * kDay, std::nullopt, std::nullopt, true, 363 * kDay},
        {"cached a year ahead", kNow + 365 * kDay, std::nullopt, std::nullopt, true, 365 * kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, so values loaded for the previous one cannot satisfy the checks.
        settings_ = std::make_shared<RZRCTRSettings>(files_, model_);
        writeDocument(kDocument);
        writeKey("1:1:mac:a", c.createdAt, c.instance, c.version);
        // Three ways to pick the time: a clock set back reads kNow + 100, so a key made a day
        // ahead has an age of -86300 s; a future key without a set-back is read 100 s after its
        // creation; the others are read at kNow.
        const double now =
            c.clockBehind > 0 ? kNow + 100 : c.createdAt > kNow ? c.createdAt + 100 : kNow;
        settings_->reloadFromCacheWithZeveraAppID("1:1:mac:a", now);
        EXPECT_EQ(settings_->isCacheExpired(), c.expired);
        // Checked for stale rows too: staleness sets the flag but leaves the loaded values in use.
        EXPECT_FALSE(settings_->collectReportsEnabled());
        EXPECT_TRUE(settings_->metricKitCollectionEnabled());
        EXPECT_FALSE(settings_->customExceptionsEnabled());
        EXPECT_EQ(settings_->maxCustomKeys(), 10u);
        EXPECT_EQ(settings_->maxCustomExceptions(), 3u);
        EXPECT_EQ(settings_->errorLogBufferSize(), 1000u);
        EXPECT_EQ(settings_->cacheDurationSeconds(), 86400u);
        EXPECT_EQ((*settings_->appSettings())["status"].asString(), "activated");
    }
}

TEST_F(RZRCTRSettingsTest, BadDocumentsAndKeysAreDeletedAsAWhole) {
    struct Case {
        std::string name;
        std::string document;
        bool writeCacheKey;
        std::string appID;
    };
    // One bad field rejects the whole document: where collect_reports is "no", the valid
    // collect_metric_kit next to it must fall back to false as well. 4294967296 is one more than
    // 32 bits hold. The last two rows have a good document but no key, or a key for a different
    // app ID.
    const std::vector<Case> cases = {
        {"not JSON", "{", true, "1:1:mac:a"},
        {"an array", "[1]", true, "1:1:mac:a"},
        {"features not an object",
         R"({"features": [], "session": {"max_custom_key_value_pairs": 5}})", true, "1:1:mac:a"},
        {"session not an object", R"({"session": 5})", true, "1:1:mac:a"},
        {"text where a number belongs",
         R"({"session": {"max_custom_key_value_pairs": "many", "log_buffer_size": 10}})", true,
         "1:1:mac:a"},
        {"negative limit", R"({"session": {"max_custom_exception_events": -1}})", true,
         "1:1:mac:a"},
        {"fraction", R"({"session": {"log_buffer_size": 1.5}})", true, "1:1:mac:a"},
        {"too large", R"({"session": {"log_buffer_size": 4294967296}})", true, "1:1:mac:a"},
        {"text where a flag belongs",
         R"({"features": {"collect_reports": "no", "collect_metric_kit": true}})", true,
         "1:1:mac:a"},
        {"bad duration", R"({"cache_duration": "1h", "features": {"collect_metric_kit": true}})",
         true, "1:1:mac:a"},
        {"no cache key", kDocument, false, "1:1:mac:a"},
        {"another app", kDocument, true, "1:1:mac:other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_ = std::make_shared<RZRCTRSettings>(files_, model_);
        writeDocument(c.document);
        // Ten seconds old and thus fresh, so age cannot be the reason for the rejection.
        if (c.writeCacheKey) writeKey("1:1:mac:a", kNow - 10);
        settings_->reloadFromCacheWithZeveraAppID(c.appID, kNow);
        EXPECT_FALSE(settings_->settingsDictionary());
        expectDefaults();
        EXPECT_TRUE(filesGone());
        // Normally gone already, and removing a missing file is no error. It keeps a key left by a
        // failing case from reaching the "no cache key" row.
        fs::remove(files_->settingsCacheKeyPath());
    }
}

TEST_F(RZRCTRSettingsTest, CachingWritesTheKeyAndLoads) {
    writeDocument(kDocument);
    // The document has to be on disk first: this call adds the key beside it and loads the
    // settings, so the limit of 10 below is visible without a separate reload.
    settings_->cacheSettingsWithZeveraAppID("1:1:mac:a", kNow);
    EXPECT_FALSE(settings_->isCacheExpired());
    auto key = settings_->loadCacheKey();
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["created_at"].asDouble(), kNow);
    EXPECT_EQ((*key)["zevera_app_id"].asString(), "1:1:mac:a");
    EXPECT_EQ((*key)["build_instance_id"].asString(), model_->buildInstanceID());
    EXPECT_EQ((*key)["app_version"].asString(), "2.4.1 (107)");
    EXPECT_EQ(settings_->maxCustomKeys(), 10u);
}

// The manager against the simulated settings host.
class RZRCTRSettingsManagerTest : public RZRCTRSettingsTest {
  protected:
    void SetUp() override {
        RZRCTRSettingsTest::SetUp();
        sim::useRealClock();
        sim::setServiceHostOverride(backend_.url());
        // The stub completes at once with an ID and no error, so a download does not depend on a
        // real installation service.
        install_ = std::make_shared<RZRCTRInstallIdentifierModel>(
            [](RZRCTRInstallIdentifierModel::IDCompletion done) { done("fid-1", std::nullopt); });
        install_->setInstallID("install-1");
        host_ = dynamic_cast<sim::CrashSettingsBackend*>(
            backend_.service(sim::CrashSettingsBackend::kName));
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        // backend_ is destroyed only after TearDown(), so clearing the override here means it
        // never names a host that is gone.
        sim::clearServiceHostOverride();
        RZRCTRSettingsTest::TearDown();
    }
    // Runs one download and waits until the manager has invalidated its
    // session, which it does last.
    void download(const std::string& appID) {
        auto manager = RZRCTRSettingsManager::managerWithAppIDModel(model_, install_, settings_,
                                                                    files_, appID);
        manager->beginSettingsWithZeveraAppId(appID, RZRCTRDataCollectionToken::validToken());
        auto session = manager->networkClient()->session();
        // A failed ASSERT leaves just this helper, not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(sim::MainLoop::runUntil([&] { return session->isInvalidated(); },
                                            std::chrono::milliseconds(20000)));
    }
    sim::Backend backend_;
    // Not owned: it points to a service obtained from backend_ and must not be used after that is
    // destroyed.
    sim::CrashSettingsBackend* host_ = nullptr;
    std::shared_ptr<RZRCTRInstallIdentifierModel> install_;
};

TEST_F(RZRCTRSettingsManagerTest, DownloadsCachesAndSendsTheHeaders) {
    // Header spellings that must be accepted: with and without the space, in other letter case,
    // without a charset and with a quoted one.
    for (const std::string contentType :
         {"application/json; charset=utf-8", "application/json;charset=utf-8", "Application/JSON",
          "application/json; charset=\"UTF-8\""}) {
        SCOPED_TRACE(contentType);
        backend_.clearRequests();
        // Removing the folder clears the previous round's cache, so success here can come only
        // from a new download, which also has to create the folder again.
        fs::remove_all(files_->settingsDirectoryPath());
        settings_ = std::make_shared<RZRCTRSettings>(files_, model_);
        host_->setContentType(contentType);
        host_->setSettingsDocument("1:1:mac:a?b", kDocument);
        download("1:1:mac:a?b");
        EXPECT_FALSE(settings_->isCacheExpired());
        EXPECT_EQ(settings_->maxCustomKeys(), 10u);
        auto requests = backend_.requests(sim::CrashSettingsBackend::kName);
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0].request;
        // The "?" reached the server escaped: it did not start the query.
        EXPECT_EQ(r.path, "/spi/v2/platforms/mac/ruv/1:1:mac:a?b/settings");
        // The model's version 2.4.1 (107) is split in two: 2.4.1 becomes display_version and 107
        // build_version.
        EXPECT_EQ(r.query, "build_version=107&display_version=2.4.1&instance=" +
                               model_->buildInstanceID() + "&source=1");
        EXPECT_EQ(r.header("X-Crashtrace-Installation-ID"), "install-1");
        EXPECT_EQ(r.header("X-Crashtrace-API-Client-Id"), "com.zevera.reruzera.crashtrace.mac");
        EXPECT_EQ(r.header("X-Crashtrace-API-Client-Version"), "4.2.0");
        EXPECT_EQ(r.header("User-Agent"), "com.zevera.reruzera.crashtrace.mac/4.2.0");
        EXPECT_EQ(r.header("Accept-Charset"), "utf-8");
    }
}

TEST_F(RZRCTRSettingsManagerTest, FailedDownloadsLeaveTheCacheAlone) {
    struct Case {
        std::string name;
        std::optional<std::string> document;  // nullopt: no document, 404
        int writeFailure;
        std::size_t requests;
        std::string logged;
        bool cacheSurvives;
    };
    // Each failure expects one request, so there is no retry. A 404 or an unusable reply leaves
    // the cached document in place. When the new document cannot be written, the old one is gone
    // as well, and the folder must end up empty.
    const std::vector<Case> cases = {
        {"404", std::nullopt, 0, 1, "make sure you have enabled Crashtrace", true},
        {"wrong shape", R"({"session": {"max_custom_key_value_pairs": "all"}})", 0, 1,
         "Failed to download settings.", true},
        {"not saved", kDocument, EIO, 1, "Unable to complete settings download", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LogCapture capture;
        backend_.clearRequests();
        fs::create_directories(files_->settingsDirectoryPath());
        // 42 is neither the default 64 nor the 10 in kDocument, so reading it back identifies the
        // old cache.
        writeDocument(R"({"session": {"max_custom_key_value_pairs": 42}})");
        writeKey("1:1:mac:a", kNow);
        settings_ = std::make_shared<RZRCTRSettings>(files_, model_);
        if (c.document)
            host_->setSettingsDocument("1:1:mac:a", *c.document);
        else
            host_->removeSettingsDocument("1:1:mac:a");
        if (c.writeFailure)
            sim::FileSystem::failNextWrite(c.writeFailure, files_->settingsDirectoryPath());
        download("1:1:mac:a");
        // Disarm a failure that was not used up, or it could hit a write in the next case.
        sim::FileSystem::clearFailures();
        sim::flushZVULogger();
        EXPECT_EQ(backend_.requestCount(sim::CrashSettingsBackend::kName), c.requests);
        EXPECT_TRUE(capture.containsSubstring(c.logged));
        EXPECT_EQ(fs::exists(files_->settingsFilePath()), c.cacheSurvives);
        if (c.cacheSurvives) {
            settings_->reloadFromCacheWithZeveraAppID("1:1:mac:a", kNow);
            EXPECT_EQ(settings_->maxCustomKeys(), 42u);
        } else {
            EXPECT_TRUE(fs::is_empty(files_->settingsDirectoryPath()));
        }
    }
}

TEST_F(RZRCTRSettingsManagerTest, ALinkInPlaceOfTheSettingsFolderIsNeitherFollowedNorKept) {
    host_->setSettingsDocument("1:1:mac:a", kDocument);
    const fs::path outside = home_ / "outside";
    const fs::path versioned = files_->versionedPath();
    const fs::path settings = files_->settingsDirectoryPath();
    struct Case {
        const char* name;
        fs::path link;
        // A link in place of the settings folder itself goes with the old
        // settings and a plain folder takes its place; one further up
        // stops the write.
        bool saved;
    } const cases[] = {
        {"the settings folder", settings, true},
        {"the versioned folder", versioned, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link itself and does not follow it, so clearing a link
        // leaves its target alone.
        fs::remove_all(versioned);
        fs::remove_all(outside);
        fs::create_directories(outside);
        // This file must come through unchanged; the count and content checks below detect an
        // added, deleted or overwritten file.
        crashtest::writeFile((outside / "settings.json").string(), "private");
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(outside, c.link);
        sim::LogCapture capture;
        download("1:1:mac:a");
        sim::flushZVULogger();
        std::size_t outsideFiles = 0;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) {
            outsideFiles += entry.is_regular_file();
        }
        EXPECT_EQ(outsideFiles, 1u);
        EXPECT_EQ(crashtest::readFile((outside / "settings.json").string()), "private");
        // is_regular_file follows links, so a file saved through the link would pass on its own;
        // the symlink check excludes that.
        EXPECT_EQ(!fs::is_symlink(c.link) && fs::is_regular_file(files_->settingsFilePath()),
                  c.saved);
        EXPECT_EQ(capture.containsSubstring("Unable to complete settings download"), !c.saved);
    }
}

TEST_F(RZRCTRSettingsManagerTest, AnInvalidTokenStartsNothing) {
    host_->setSettingsDocument("1:1:mac:a", kDocument);
    auto manager = RZRCTRSettingsManager::managerWithAppIDModel(model_, install_, settings_, files_,
                                                                "1:1:mac:a");
    // Two refusals: a missing token, then an empty app ID with a valid token. Neither may use up
    // the session, so it is still open and the host has seen no request.
    manager->beginSettingsWithZeveraAppId("1:1:mac:a", nullptr);
    manager->beginSettingsWithZeveraAppId("", RZRCTRDataCollectionToken::validToken());
    EXPECT_FALSE(manager->networkClient()->session()->isInvalidated());
    EXPECT_EQ(backend_.requestCount(sim::CrashSettingsBackend::kName), 0u);
}

}  // namespace
