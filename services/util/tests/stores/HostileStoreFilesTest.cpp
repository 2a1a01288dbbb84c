// Every store that reads files back from disk, against every hostile thing
// that can sit where it expects one of its files: a link leading out of the
// store, a FIFO, a sparse file far over any limit, and a folder. Each store
// must return, stay within bounded memory, leave everything outside its
// folder untouched, and keep what it refused.
//
// A file under services/ or platform/defaults that reads files from disk
// must be covered by a row here (or named, with its reason, among the
// exemptions): StoreTableCoversEveryReader fails until it is.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "services/core/RZRInstallationsIIDStore.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRReportAdapter.h"
#include "services/crash/RZRCTRUserDefaults.h"
#include "services/measurement/APMFileUtils.h"
#include "services/measurement/APMPersistentDictionary.h"
#include "services/measurement/APMSqliteStore.h"
#include "services/remoteconfig/RCNConfigDBManager.h"
#include "services/transport/ZDTCORFlatFileStorage.h"
#include "services/util/ZVUHeartbeatDateStorage.h"

namespace fs = std::filesystem;

namespace {

enum class Hostile { LinkOutside, Fifo, Oversized, Folder };

const char* nameOf(Hostile kind) {
    switch (kind) {
        case Hostile::LinkOutside:
            return "a link out of the store";
        case Hostile::Fifo:
            return "a FIFO";
        case Hostile::Oversized:
            return "a 256 MiB sparse file";
        case Hostile::Folder:
            return "a folder";
    }
    return "";
}

constexpr off_t kOversized = off_t{256} << 20;

struct Store {
    const char* name;
    // The source files whose reads this row holds.
    std::vector<std::string> sources;
    // Whether the store expects a folder (else a file) where the hostile
    // entry goes; a link then leads to a folder outside.
    bool folderShaped;
    // Where the hostile entry goes; called with a fresh home, it may lay
    // down the store's ordinary files around it.
    std::function<fs::path()> prepare;
    // Runs the store's reads of that place once.
    std::function<void(const fs::path& target)> exercise;
    // What becomes of a sparse file far over the limit: kept (perhaps set
    // aside), unless it is the store's own file over the store's own limit,
    // which would fill the store for good.
    bool keepsOversized = true;
    // A database reads by page and has no size to refuse; a file store
    // reads whole and says in the log what it refused.
    bool readsWhole = true;
};

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string transportRoot() {
    return sim::lumbrelHome() + "/transport";
}

void drain(ZDTCORFlatFileStorage& storage) {
    storage.appWillTerminate(*ZDTCORApplication::sharedApplication());
}

void exerciseEventStore() {
    ZDTCORFlatFileStorage storage(transportRoot());
    storage.hasEventsForTarget(1001, [](bool) {});
    storage.batchWithEventSelector(ZDTCORStorageEventSelector{1001, {}, {}, {}},
                                   Date::fromUnix(sim::wallClockSeconds() + 600),
                                   [](auto, auto) {});
    storage.removeAllBatchesForTarget(1001, false);
    storage.removeAllBatchesForTarget(1001, true);
    storage.checkForExpirations();
    storage.libraryDataForKey(
        "ZDTCORFlatFileStorageBatchIDCounter", [](auto, auto) {}, nullptr);
    drain(storage);
}

struct Payload : ZDTCOREventDataObject {
    Data transportBytes() const override { return Data(16, 7); }
};

std::shared_ptr<ZDTCOREvent> makeEvent() {
    auto event = ZDTCOREvent::initWithMappingID("137", 1001);
    event->setDataObject(std::make_shared<Payload>());
    event->setQosTier(ZDTCOREventQoSDefault);
    return event;
}

// Stores an event and takes it into a batch, so that the batch's removal
// moves it back into the target's folder.
void storeAndBatchAnEvent() {
    ZDTCORFlatFileStorage storage(transportRoot());
    storage.storeEvent(makeEvent(), [](bool, auto) {});
    storage.batchWithEventSelector(ZDTCORStorageEventSelector{1001, {}, {}, {}},
                                   Date::fromUnix(sim::wallClockSeconds() + 600),
                                   [](auto, auto) {});
    drain(storage);
}

fs::path crashReport() {
    RZRCTRFileManager files;
    files.createReportDirectories();
    return fs::path(files.preparedPath()) / "0123456789abcdef";
}

void exerciseReport(const fs::path& report) {
    RZRCTRReportAdapter adapter(report.string(), "1:123:mac:abc", nullptr);
    // Refused (or nothing to refuse): never a report cut short.
    if (!adapter.isWhole()) {
        EXPECT_TRUE(adapter.transportBytes().empty());
    }
}

const std::vector<Store>& stores() {
    static const std::vector<Store> table = {
        {"event store: an event",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         false,
         [] {
             return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_event_data/1001" /
                    "5-3-9999999999-137";
         },
         [](const fs::path&) { exerciseEventStore(); },
         /*keepsOversized=*/false},
        {"event store: a target's folder",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         true,
         [] {
             storeAndBatchAnEvent();
             const auto folder =
                 fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_event_data/1001";
             fs::remove_all(folder);
             return folder;
         },
         [](const fs::path&) {
             {
                 ZDTCORFlatFileStorage storage(transportRoot());
                 storage.storeEvent(makeEvent(), [](bool, auto) {});
                 drain(storage);
             }
             exerciseEventStore();
         }},
        {"event store: a batch (expired)",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         true,
         [] {
             return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_batch_data" /
                    "1001-77-1";
         },
         [](const fs::path&) { exerciseEventStore(); }},
        {"event store: a batch (live)",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         true,
         [] {
             return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_batch_data" /
                    "1001-77-9999999999";
         },
         [](const fs::path&) { exerciseEventStore(); }},
        {"event store: the batch counter",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         false,
         [] {
             return fs::path(transportRoot()) /
                    "ZDTCORFlatFileStorage/zdt_library_data/ZDTCORFlatFileStorageBatchIDCounter";
         },
         [](const fs::path&) { exerciseEventStore(); },
         /*keepsOversized=*/false},
        {"crash reports: a record file",
         {"services/crash/RZRCTRReportAdapter.cpp", "services/crash/RZRCTRFileReader.cpp"},
         false,
         [] {
             const auto report = crashReport();
             writeText(report / "metadata.ctrrecord", "{\"identity\":{}}\n");
             return report / "errors_b.ctrrecord";
         },
         [](const fs::path& target) {
             exerciseReport(target.parent_path());
             RZRCTRFileReadSections(target.c_str(), true);
         }},
        {"crash reports: a report folder",
         {"services/crash/RZRCTRReportAdapter.cpp"},
         true,
         [] { return crashReport(); },
         [](const fs::path& target) { exerciseReport(target); }},
        {"crash reporter settings",
         {"services/crash/RZRCTRFileManager.cpp", "services/crash/RZRCTRSettings.cpp"},
         false,
         [] {
             RZRCTRFileManager files;
             fs::create_directories(files.settingsDirectoryPath());
             return fs::path(files.settingsFilePath());
         },
         [](const fs::path& target) {
             RZRCTRFileManager files;
             EXPECT_FALSE(files.dataWithContentsOfFile(target.string()));
         }},
        {"crash reporter defaults",
         {"services/crash/RZRCTRUserDefaults.cpp"},
         false,
         [] {
             const auto dir = fs::path(sim::applicationSupportPath()) / "crash-defaults";
             fs::create_directories(dir);
             return dir / "CTRUserDefaults.plist";
         },
         [](const fs::path& target) {
             RZRCTRUserDefaults defaults(target.parent_path().string());
             EXPECT_FALSE(defaults.loadDefaults());
         }},
        {"preferences",
         {"platform/defaults/NSUserDefaults.cpp", "platform/defaults/CFPreferences.cpp"},
         false,
         [] {
             fs::create_directories(sim::preferencesPath());
             return fs::path(sim::preferencesPath()) / "com.example.hostile.plist";
         },
         [](const fs::path&) {
             NSUserDefaults::resetForTesting();
             auto defaults = NSUserDefaults::initWithSuiteName("com.example.hostile");
             ASSERT_TRUE(defaults);
             EXPECT_FALSE(defaults->objectForKey("key"));
             CFPreferencesAppSynchronize("com.example.hostile");
             NSUserDefaults::resetForTesting();
         }},
        {"installations: the instance identifier list",
         {"services/core/RZRInstallationsIIDStore.cpp"},
         false,
         [] {
             const fs::path path = RZRInstallationsIIDStore::plistPath();
             fs::create_directories(path.parent_path());
             return path;
         },
         [](const fs::path&) {
             EXPECT_FALSE(RZRInstallationsIIDStore::hasPlistIIDFlag());
             NSError error;
             RZRInstallationsIIDStore::deleteIIDFlagFromPlist(&error);
         }},
        {"core diagnostics: heartbeat dates",
         {"services/util/ZVUHeartbeatDateStorage.cpp"},
         false,
         [] {
             const auto dir = ZVUHeartbeatDateStorage::directoryPathURL();
             fs::create_directories(dir);
             return dir / "heartbeats-hostile";
         },
         [](const fs::path& target) {
             EXPECT_TRUE(ZVUHeartbeatDateStorage::heartbeatDictionaryWithFileURL(target).empty());
         }},
        {"measurement: configuration",
         {"services/measurement/APMPersistentDictionary.cpp"},
         false,
         [] {
             const fs::path path = APMMeasurementDirectoryPath("hostile.plist");
             fs::create_directories(path.parent_path());
             return path;
         },
         [](const fs::path&) { APMPersistentDictionary::initWithFileName("hostile"); }},
        {"measurement: the database",
         {"services/measurement/APMSqliteStore.cpp", "services/util/ZVUSQLite.cpp"},
         false,
         [] {
             const fs::path dir = APMMeasurementDirectoryPath("db");
             fs::create_directories(dir);
             return dir / "measurement.sql";
         },
         [](const fs::path& target) {
             NSError error;
             APMSqliteStore::initWithDatabasePath(target.string(), &error, 0);
         },
         true,
         /*readsWhole=*/false},
        {"measurement: the database folder",
         {"services/measurement/APMSqliteStore.cpp", "services/util/ZVUSQLite.cpp"},
         true,
         [] {
             const fs::path dir = APMMeasurementDirectoryPath("db");
             fs::create_directories(dir.parent_path());
             return dir;
         },
         [](const fs::path& target) {
             NSError error;
             APMSqliteStore::initWithDatabasePath((target / "measurement.sql").string(), &error, 0);
         },
         true,
         /*readsWhole=*/false},
        {"remote configuration: the database",
         {"services/remoteconfig/RCNConfigDBManager.cpp", "services/util/ZVUSQLite.cpp"},
         false,
         [] {
             const fs::path path = RCNConfigDBManager::remoteConfigPathForDatabase();
             fs::create_directories(path.parent_path());
             return path;
         },
         [](const fs::path& target) {
             auto manager = RCNConfigDBManager::managerWithPath(target.string());
             manager->loadInternalMetadataTable();
             manager->waitForQueue();
         },
         // Starts over on a file that is not a database, removing it.
         /*keepsOversized=*/false,
         /*readsWhole=*/false},
    };
    return table;
}

// Files that read from disk without being a store, each with its reason.
const std::map<std::string, std::string>& exemptions() {
    static const std::map<std::string, std::string> list = {
        {"services/transport/ZDTCORClock.cpp", "the kernel's /proc/stat"},
        {"services/crash/RZRCTRHost.cpp", "the kernel's /proc/cpuinfo"},
        {"services/crash/RZRCTRProcess.cpp", "the kernel's /proc files of this process"},
        {"services/core/RZROptions.cpp", "the application's own bundle, read with a limit"},
        {"services/remoteconfig/DIROdadevOvered.cpp",
         "the application's own bundle, read with a limit"},
        {"services/measurement/APMInfoPlistFileUtil.cpp",
         "the application's own bundle, read with a limit"},
        {"services/util/DOZIvedidiURLSession.cpp",
         "a download the session itself just wrote, through the reader's defaults"},
        {"services/crash/RZRCTRNetworkOperation.cpp",
         "a download the session itself just wrote, through the reader's defaults"},
        {"services/crash/RZRCTRMultipartMimeStreamEncoder.cpp",
         "an upload body the reporter packaged, through the reader's defaults"},
        {"services/transport/ZDTCORPlatform.cpp",
         "the archive helper the stores call with bytes they read themselves"},
        {"services/measurement/APMFileUtils.cpp",
         "a preferences file moved back, read with a limit like the preferences"},
    };
    return list;
}

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HostileStoreFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        std::string pattern = (fs::temp_directory_path() / "hostile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        // A store that blocks on a FIFO would never come back: end the run
        // instead of waiting for the harness.
        ::alarm(60);
    }
    void TearDown() override {
        ::alarm(0);
        home_.reset();
        NSUserDefaults::resetForTesting();
        std::error_code ec;
        fs::remove_all(base_, ec);
        sim::useRealClock();
    }

    void place(Hostile kind, const fs::path& target, bool folderShaped) {
        fs::create_directories(target.parent_path());
        switch (kind) {
            case Hostile::LinkOutside:
                if (folderShaped) {
                    fs::create_directory_symlink(outside_, target);
                } else {
                    fs::create_symlink(outside_ / "notes", target);
                }
                break;
            case Hostile::Fifo:
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                break;
            case Hostile::Oversized: {
                const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::ftruncate(fd, kOversized), 0);
                ::close(fd);
                break;
            }
            case Hostile::Folder:
                fs::create_directories(target);
                writeText(target / "inside", "x");
                break;
        }
    }

    // The outside folder holds exactly what it held.
    void expectOutsideUntouched() {
        std::map<std::string, std::string> contents;
        for (const auto& entry : fs::directory_iterator(outside_)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            contents[entry.path().filename().string()] = text.str();
        }
        EXPECT_EQ(contents, (std::map<std::string, std::string>{{"notes", "private"},
                                                                {"photo.jpg", "jpeg"}}));
    }

    // The refused file is still somewhere beside where it was (perhaps
    // under a name that sets it aside).
    void expectOversizedKept(const fs::path& target) {
        bool kept = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
            const auto name = entry.path().filename().string();
            if (name.rfind(target.filename().string(), 0) == 0 && entry.is_regular_file() &&
                entry.file_size() == static_cast<std::uintmax_t>(kOversized)) {
                kept = true;
            }
        }
        EXPECT_TRUE(kept) << "the refused file was deleted";
    }

    fs::path base_, outside_;
    std::optional<sim::ScopedHomeOverride> home_;
};

TEST_F(HostileStoreFilesTest, EveryStoreAgainstEveryHostileEntry) {
    int cases = 0;
    for (const auto& store : stores()) {
        for (Hostile kind :
             {Hostile::LinkOutside, Hostile::Fifo, Hostile::Oversized, Hostile::Folder}) {
            SCOPED_TRACE(std::string(store.name) + " against " + nameOf(kind));
            // A fresh home and outside folder for each case: nothing an
            // earlier case left queued can touch this one's files.
            const auto number = std::to_string(++cases);
            home_.reset();
            fs::create_directories(base_ / ("home-" + number));
            home_.emplace((base_ / ("home-" + number)).string());
            NSUserDefaults::resetForTesting();
            outside_ = base_ / ("outside-" + number);
            writeText(outside_ / "notes", "private");
            writeText(outside_ / "photo.jpg", "jpeg");
            const fs::path target = store.prepare();
            place(kind, target, store.folderShaped);
            sim::LogCapture log;
            const long before = peakKilobytes();
            store.exercise(target);
            EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "kilobytes of peak memory";
            expectOutsideUntouched();
            if (kind == Hostile::Oversized && store.keepsOversized) expectOversizedKept(target);
            // Whatever refused a file said so (a database says so when it
            // opens its file; one whose folder cannot be made fails before).
            const bool refusesFile = !store.folderShaped && kind != Hostile::Folder &&
                                     (store.readsWhole || kind != Hostile::Oversized);
            const bool refusesFolder = store.folderShaped && store.readsWhole &&
                                       (kind == Hostile::Fifo || kind == Hostile::Oversized);
            if (refusesFile || refusesFolder) {
                EXPECT_TRUE(log.containsSubstring(target.filename().string()))
                    << "no log line names " << target.filename();
            }
        }
    }
}

TEST(HostileStoreFilesCoverage, StoreTableCoversEveryReader) {
    std::set<std::string> covered;
    for (const auto& store : stores()) covered.insert(store.sources.begin(), store.sources.end());
    const fs::path root = LUMBREL_SOURCE_DIR;
    std::set<std::string> uncovered;
    for (const char* folder : {"services", "platform/defaults"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto relative = entry.path().lexically_relative(root).generic_string();
            if (entry.path().extension() != ".cpp" ||
                relative.find("/tests/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos ||
                relative.find("/bench/") != std::string::npos) {
                continue;
            }
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            bool reads = false;
            for (const char* call :
                 {"FileSystem::readFile(", "std::ifstream", "fopen(", "sqlite3_open"}) {
                reads = reads || source.find(call) != std::string::npos;
            }
            if (reads && !covered.count(relative) && !exemptions().count(relative))
                uncovered.insert(relative);
        }
    }
    EXPECT_TRUE(uncovered.empty()) << [&] {
        std::string list = "reads files from disk but has no row in the store table:";
        for (const auto& file : uncovered) list += "\n  " + file;
        return list;
    }();
    // An exemption for a file that no longer reads anything is stale.
    for (const auto& [file, reason] : exemptions()) {
        EXPECT_TRUE(fs::exists(root / file)) << file;
    }
}

}  // namespace
