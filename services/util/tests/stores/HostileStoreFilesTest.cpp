// Every store that reads files back from disk, against every hostile thing
// that can sit where it expects one of its files: a link leading out of the
// store, a FIFO, a sparse file far over any limit, and a folder. Each store
// must return, stay within bounded memory, leave everything outside its
// folder untouched, and keep what it refused.
//
// A file under services/ or platform/defaults that reads files from disk
// must be covered by a row here (or named, with its reason, among the
// exemptions): StoreTableCoversEveryReader fails until it is.
//
// The write side: every store that writes, moves or removes files, with a
// link in place of its folder (or of a folder between the home and it),
// must write nothing outside the home and lose nothing inside it.
// StoreTableCoversEveryWriter fails for a file that writes without a row,
// or writes by a call that follows a link.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bundle/Home.h"
#include "platform/bundle/HomeTesting.h"
#include "platform/defaults/CFPreferences.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ClockTesting.h"
#include "platform/keychain/SecItem.h"
#include "platform/log/Log.h"
#include "platform/log/LogTesting.h"
#include "platform/testing/TemporaryFolder.h"
#include "services/core/RZRInstallationsIIDStore.h"
#include "services/crash/RZRCTRFileManager.h"
#include "services/crash/RZRCTRFileReader.h"
#include "services/crash/RZRCTRLaunchMarkerModel.h"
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

// The loop in EveryStoreAgainstEveryHostileEntry lists these kinds by hand, so a new kind needs an
// entry there as well as a branch in place() and a text in nameOf().
enum class Hostile { LinkOutside, Fifo, Oversized, Folder };

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a kind is added. The text ends up in the trace of a failing case.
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

// The cast comes first so that the shift is done in off_t: 256 << 20 is 268,435,456 bytes. That is
// four times the 64 MiB by which a case may raise peak memory, so a store that reads the file
// whole into memory fails the memory check.
constexpr off_t kOversized = off_t{256} << 20;

// One row of the read side. The test calls prepare() for the path, has place() lay the hostile
// entry at exactly that path, then hands the same path to exercise(). The two flags at the end
// only decide which checks follow, not what is run.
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

// Parent folders are made through ordinary path lookup, so a link on the way is followed. The
// write rows rely on this: their seed writes through the link and the text lands in the outside
// folder. The stream is a temporary that closes at the end of the statement, so the file is
// complete when this returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Built anew at each call because every case runs under another home. A value kept from an earlier
// case would point the store at that case's folder.
std::string transportRoot() {
    return sim::lumbrelHome() + "/transport";
}

// Each exerciser that makes a storage ends with this, so the termination path runs too, and runs
// before the test looks at the disk.
void drain(ZDTCORFlatFileStorage& storage) {
    storage.appWillTerminate(*ZDTCORApplication::sharedApplication());
}

// Runs everything against target 1001, the target whose folder and batches the event rows put
// their entries at. The callbacks are empty on purpose: a case is judged by returning at all, by
// memory, by the log and by what is left on disk, not by what the store answers.
void exerciseEventStore() {
    ZDTCORFlatFileStorage storage(transportRoot());
    storage.hasEventsForTarget(1001, [](bool) {});
    storage.batchWithEventSelector(ZDTCORStorageEventSelector{1001, {}, {}, {}},
                                   Date::fromUnix(sim::wallClockSeconds() + 600),
                                   [](auto, auto) {});
    // The removal is run with both values of its flag, so that neither way of disposing of a batch
    // goes untried against the hostile entry.
    storage.removeAllBatchesForTarget(1001, false);
    storage.removeAllBatchesForTarget(1001, true);
    storage.checkForExpirations();
    // The key is the same text as the file name in the batch counter row. If one changes without
    // the other, that row no longer meets its hostile file.
    storage.libraryDataForKey(
        "ZDTCORFlatFileStorageBatchIDCounter", [](auto, auto) {}, nullptr);
    drain(storage);
}

// The same body for every event. No case reads it back, so its contents only need to exist for the
// event to be stored.
struct Payload : ZDTCOREventDataObject {
    Data transportBytes() const override { return Data(16, 7); }
};

// The target 1001 has to agree with the selectors and the folder names in both tables; an event
// for another target would be stored beside the hostile entry instead of running into it.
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
    // The selector names the target alone and leaves its other three fields empty, so the event
    // just stored is not filtered out by them. The date is taken from the simulated clock plus ten
    // minutes, so it lies ahead whatever time the test runs at.
    storage.batchWithEventSelector(ZDTCORStorageEventSelector{1001, {}, {}, {}},
                                   Date::fromUnix(sim::wallClockSeconds() + 600),
                                   [](auto, auto) {});
    drain(storage);
}

// Makes the directories around the report but not the report folder itself. That name stays free,
// because one row has place() put the hostile entry exactly there, while the other row makes the
// folder by writing a file into it.
fs::path crashReport() {
    RZRCTRFileManager files;
    files.createReportDirectories();
    return fs::path(files.preparedPath()) / "0123456789abcdef";
}

// The one rule held here is that an adapter which does not call itself whole hands out no bytes.
// An adapter that is whole is left alone, since with some entries the report may still count as
// complete.
void exerciseReport(const fs::path& report) {
    RZRCTRReportAdapter adapter(report.string(), "1:123:mac:abc", nullptr);
    // Refused (or nothing to refuse): never a report cut short.
    if (!adapter.isWhole()) {
        EXPECT_TRUE(adapter.transportBytes().empty());
    }
}

// The table is built once, on first use, and StoreTableCoversEveryReader builds it without any
// home set up for a case. Rows must therefore look up paths and touch the disk only inside their
// lambdas, which run once a case has its own home.
const std::vector<Store>& stores() {
    static const std::vector<Store> table = {
        {"event store: an event",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         false,
         [] {
             // Only the path is given. Neither the file nor the folder 1001 exists yet; place()
             // makes the parents. The last part of the name, 137, is the mapping identifier that
             // makeEvent() uses.
             return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_event_data/1001" /
                    "5-3-9999999999-137";
         },
         [](const fs::path&) { exerciseEventStore(); },
         /*keepsOversized=*/false},
        {"event store: a target's folder",
         {"services/transport/ZDTCORFlatFileStorage.cpp"},
         true,
         [] {
             // An ordinary run comes first, so that a batch with an event in it exists. When
             // exerciseEventStore() later removes the batches, the store has something to move
             // back into the target's folder, and meets the hostile entry there.
             storeAndBatchAnEvent();
             const auto folder =
                 fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_event_data/1001";
             // The run above used this folder, and place() needs the name free: making a link or a
             // FIFO over an existing entry fails.
             fs::remove_all(folder);
             return folder;
         },
         [](const fs::path&) {
             {
                 // Stores a new event while the hostile entry stands where the folder should be.
                 // The block ends this storage's life before exerciseEventStore() opens another
                 // one on the same root.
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
             // The two batch rows differ only in the last part of the name: 1 here, which makes
             // the batch an expired one, and 9999999999 in the next row, which keeps it live. The
             // store treats the two differently, so each needs its own hostile entry.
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
             // The file is named after the library data key that exerciseEventStore() asks for,
             // which is how the store comes to open it.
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
             // A normal record beside the hostile one, so that errors_b.ctrrecord is the only
             // thing wrong with the report and a refusal can be laid to it alone.
             writeText(report / "metadata.ctrrecord", "{\"identity\":{}}\n");
             return report / "errors_b.ctrrecord";
         },
         [](const fs::path& target) {
             // The file is reached in two ways: by the adapter, which is given the whole report
             // folder, and by the section reader, which is given the file itself. Each has to cope
             // with the entry without the other's help.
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
             // Holds for all four kinds. The link leads to a readable file holding "private", so a
             // reader that followed it would return data and fail here.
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
             // The file name is the suite name opened below plus ".plist". The suite and the file
             // must stay in step, or the preferences would read an ordinary missing file and the
             // case would prove nothing.
             return fs::path(sim::preferencesPath()) / "com.example.hostile.plist";
         },
         [](const fs::path&) {
             // Reset before, so that the suite is read from this case's home and not answered from
             // what an earlier case loaded, and again after, so that nothing read here lives on.
             NSUserDefaults::resetForTesting();
             auto defaults = NSUserDefaults::initWithSuiteName("com.example.hostile");
             // In a lambda ASSERT_TRUE leaves only the lambda, so the test still makes its other
             // checks for this case. The reset at the end is then skipped, which the loop makes up
             // for by resetting before each case.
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
             // An empty result is the refusal. The target is passed in directly, so no other file
             // of the folder can supply an answer.
             EXPECT_TRUE(ZVUHeartbeatDateStorage::heartbeatDictionaryWithFileURL(target).empty());
         }},
        {"measurement: configuration",
         {"services/measurement/APMPersistentDictionary.cpp"},
         false,
         [] {
             // The path carries the extension and the exercise passes the bare name "hostile". The
             // log check ties the two together: unless the store opens this very file, no line
             // names hostile.plist and the case fails.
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
             // Only the parent is made. The db folder itself is the place for the hostile entry
             // and has to stay free.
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
             // Waits for the manager's queue before returning, so that the checks on the disk and
             // the log do not run ahead of the work.
             manager->waitForQueue();
         },
         // Starts over on a file that is not a database, keeping it aside.
         /*keepsOversized=*/true,
         /*readsWhole=*/false},
    };
    return table;
}

// Files that read from disk without being a store, each with its reason.
const std::map<std::string, std::string>& exemptions() {
    // The coverage test matches the key, a path from the source root, in full and does not use the
    // reason, which is there for people. The test also fails if an entry names a file that no
    // longer exists.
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

// ---- the write side

struct WritingStore {
    const char* name;
    // The source files whose writes, moves and removals this row holds.
    std::vector<std::string> sources;
    // The folder a link is put in place of; called with a fresh home, it may
    // lay down the store's ordinary files elsewhere, never inside it.
    std::function<fs::path()> prepare;
    // Lays down what the store keeps in that folder (through the link, when
    // there is one: then outside the home, where it must stay as it is).
    std::function<void(const fs::path& folder)> seed;
    // Runs the store's writes once.
    std::function<void()> exercise;
};

fs::path zeveraFolder() {
    return fs::path(sim::applicationSupportPath()) / "Zevera";
}

// Shared by the row's prepare and its exercise, so that the folder replaced by a link is the
// folder the defaults write to.
fs::path crashDefaultsFolder() {
    return fs::path(sim::applicationSupportPath()) / "crash-defaults";
}

// Sets up two reports and moves the second to the prepared folder, while the first stays where it
// was made. Without a link both the active and the prepared folder thus end up holding a
// metadata.ctrrecord, which the plain run of each row needs.
void crashReportWrites() {
    RZRCTRFileManager files;
    files.createReportDirectories();
    for (const char* id : {"0123456789abcdef", "fedcba9876543210"}) {
        // No path may come back when a link stands in the way. That is an acceptable answer, so
        // the report is skipped and the moves and removals below still run.
        if (auto report = files.setupNewPathForExecutionIdentifier(id)) {
            files.createFileAtPath((fs::path(*report) / "metadata.ctrrecord").string(),
                                   Data{'{', '}'});
        }
    }
    files.moveItemAtPath(fs::path(files.activePath()) / "fedcba9876543210", files.preparedPath());
    // Nothing here ever creates "gone": the removal is also run for a path that does not exist.
    files.removeItemAtPath((fs::path(files.processingPath()) / "gone").string());
    files.removeContentsOfDirectoryAtPath(files.processingPath());
}

// Writes two different domains, one through NSUserDefaults and one through CFPreferences, because
// the rows name both source files and each has its own way to disk.
void preferencesWrites() {
    NSUserDefaults::resetForTesting();
    if (auto defaults = NSUserDefaults::initWithSuiteName("com.example.hostile")) {
        defaults->setObject(Value("written"), "key");
        defaults->synchronize();
    }
    CFPreferencesSetAppValue("key", Value("written"), "com.example.other");
    CFPreferencesAppSynchronize("com.example.other");
    NSUserDefaults::resetForTesting();
}

void measurementWrites() {
    // With a link in place the dictionary may be refused. The null check lets the rest of the
    // function run, so the suite's move is still tried against the same link.
    if (auto dictionary = APMPersistentDictionary::initWithFileName("hostile")) {
        dictionary->setObject(Value("written"), "key");
        dictionary->persistToDisk();
    }
    // A preferences suite moved into the measurement folder and back.
    NSUserDefaults::resetForTesting();
    if (auto defaults = NSUserDefaults::initWithSuiteName("com.example.suite")) {
        defaults->setObject(Value("kept"), "key");
    }
    APMRemoveUserDefaultsSuite("com.example.suite");
    NSUserDefaults::resetForTesting();
}

// Changes something only if the list exists, so every row that runs this seeds flagDocument()
// first.
void installationsWrites() {
    NSError error;
    RZRInstallationsIIDStore::deleteIIDFlagFromPlist(&error);
}

void heartbeatWrites() {
    if (auto storage = ZVUHeartbeatDateStorage::initWithFileName("heartbeats-hostile")) {
        storage->setHearbeatDate(Date::fromUnix(sim::wallClockSeconds()), "tag");
    }
}

void remoteConfigWrites() {
    auto manager =
        RCNConfigDBManager::managerWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
    manager->loadInternalMetadataTable();
    manager->waitForQueue();
}

// Covers storing, batching, both library data calls, moving events back and removing a key that
// was never stored. The order at the end matters: the last batch and the last loose event are left
// in place, so in the plain run the target's folder, the batch folder and the library data folder
// each still hold a file.
void eventStoreWrites() {
    storeAndBatchAnEvent();
    ZDTCORFlatFileStorage storage(transportRoot());
    storage.storeLibraryData(Data{1, 2, 3}, "hostile-key", [](auto) {});
    // Given a second function that supplies a new value, the read also writes, so this one call
    // goes through both the reading and the writing side of the library data.
    storage.libraryDataForKey(
        "hostile-key", [](auto, auto) {},
        [] {
            return std::optional<Data>(Data{4, 5});
        });
    storage.removeAllBatchesForTarget(1001, false);
    storage.removeLibraryDataForKey("other-key", [](auto) {});
    drain(storage);
    // A batch, and an event not yet batched, are left for the next run.
    storeAndBatchAnEvent();
    ZDTCORFlatFileStorage later(transportRoot());
    later.storeEvent(makeEvent(), [](bool, auto) {});
    drain(later);
}

// Holds the flag that the deletion removes and a second key that it does not. The document is
// therefore not empty once the flag is gone, and a deletion made through a link would change the
// file outside and be seen.
std::string flagDocument() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>isKeypairMigrated</key><true/><key>other</key><string>kept</string>"
           "</dict></plist>\n";
}

// The folder a row's prepare returns must not exist yet: the test checks this and then makes
// either a plain folder or a link there. As in the read table, paths are looked up only when the
// lambdas run, because the coverage test builds the table without a home.
const std::vector<WritingStore>& writingStores() {
    const auto nothing = [](const fs::path&) {};
    // The inner lambda keeps the bare pointer, not a copy of the text, and the table lives until
    // the program ends. Pass only string literals.
    const auto inHome = [](const char* relative) {
        return [relative] { return fs::path(sim::lumbrelHome()) / relative; };
    };
    const std::vector<std::string> crash = {"services/crash/RZRCTRFileManager.cpp",
                                            "services/crash/RZRCTRFileReader.cpp"};
    const std::vector<std::string> eventStore = {"services/transport/ZDTCORFlatFileStorage.cpp",
                                                 "services/transport/ZDTCORPlatform.cpp"};
    static const std::vector<WritingStore> table = {
        {"crash reports: the versioned folder", crash,
         [] { return fs::path(RZRCTRFileManager().rootPath()) / "v5"; }, nothing,
         crashReportWrites},
        {"crash reports: the active reports folder", crash,
         [] { return fs::path(RZRCTRFileManager().activePath()); }, nothing, crashReportWrites},
        {"crash reports: the prepared reports folder", crash,
         [] { return fs::path(RZRCTRFileManager().preparedPath()); }, nothing, crashReportWrites},
        {"crash reports: the launch marker's folder",
         {"services/crash/RZRCTRLaunchMarkerModel.cpp"},
         [] { return fs::path(RZRCTRFileManager().structurePath()); }, nothing,
         [] {
             RZRCTRLaunchMarkerModel marker(std::make_shared<RZRCTRFileManager>());
             marker.checkForAndCreateLaunchMarker();
         }},
        {"crash reporter defaults",
         {"services/crash/RZRCTRUserDefaults.cpp"},
         [] { return crashDefaultsFolder(); },
         nothing,
         [] {
             RZRCTRUserDefaults defaults(crashDefaultsFolder().string());
             defaults.setString("written", "key");
             defaults.synchronize();
         }},
        {"preferences: the preferences folder",
         {"platform/defaults/NSUserDefaults.cpp", "platform/defaults/CFPreferences.cpp"},
         [] { return fs::path(sim::preferencesPath()); },
         nothing,
         preferencesWrites},
        {"preferences: the library folder",
         {"platform/defaults/NSUserDefaults.cpp", "platform/defaults/CFPreferences.cpp"},
         [] { return fs::path(sim::libraryPath()); },
         nothing,
         preferencesWrites},
        {"keychain",
         {"platform/keychain/SecItem.cpp"},
         inHome("Library/Keychains"),
         nothing,
         [] {
             // The status is dropped on purpose. With a link in place the item may be refused, and
             // the row asks only where bytes ended up.
             SecItemAdd({{kSecClass, kSecClassGenericPassword},
                         {kSecAttrService, "hostile"},
                         {kSecAttrAccount, "account"},
                         {kSecValueData, Value(Data{'s', 'e', 'c'})}});
         }},
        {"installations: the instance identifier folder",
         {"services/core/RZRInstallationsIIDStore.cpp"},
         [] { return fs::path(RZRInstallationsIIDStore::plistPath()).parent_path(); },
         [](const fs::path& folder) {
             // With a link in place this file is laid outside the home. It is part of the snapshot
             // taken afterwards, so deleting the flag through the link would show as a changed
             // file.
             writeText(folder / fs::path(RZRInstallationsIIDStore::plistPath()).filename(),
                       flagDocument());
         },
         installationsWrites},
        {"measurement: its folder",
         {"services/measurement/APMPersistentDictionary.cpp",
          "services/measurement/APMFileUtils.cpp"},
         [] { return fs::path(APMMeasurementDirectoryPath("x")).parent_path(); },
         nothing,
         measurementWrites},
        {"measurement: the database folder",
         {"services/measurement/APMSqliteStore.cpp", "services/util/ZVUSQLite.cpp"},
         [] { return fs::path(APMMeasurementDirectoryPath("db")); },
         nothing,
         [] {
             NSError error;
             APMSqliteStore::initWithDatabasePath(
                 APMMeasurementDirectoryPath("db") + "/measurement.sql", &error, 0);
         }},
        {"core diagnostics: heartbeat dates",
         {"services/util/ZVUHeartbeatDateStorage.cpp"},
         [] { return ZVUHeartbeatDateStorage::directoryPathURL(); },
         nothing,
         heartbeatWrites},
        {"remote configuration: the database folder",
         {"services/remoteconfig/RCNConfigDBManager.cpp", "services/util/ZVUSQLite.cpp"},
         [] { return fs::path(RCNConfigDBManager::remoteConfigPathForDatabase()).parent_path(); },
         nothing,
         remoteConfigWrites},
        {"every store under the shared vendor folder",
         {"services/measurement/APMPersistentDictionary.cpp",
          "services/core/RZRInstallationsIIDStore.cpp", "services/util/ZVUHeartbeatDateStorage.cpp",
          "services/remoteconfig/RCNConfigDBManager.cpp"},
         [] { return zeveraFolder(); },
         [](const fs::path& folder) {
             // The subfolder is spelled out here because the seed must build on the folder it is
             // given. It has to match the folder in plistPath(), or installationsWrites() would
             // find no list to change.
             writeText(folder / "ReruzeraInstanceID" /
                           fs::path(RZRInstallationsIIDStore::plistPath()).filename(),
                       flagDocument());
         },
         [] {
             // Runs several stores one after the other under the same link, which stands one level
             // above their own folders. Each has to notice a link in a parent folder, not just in
             // its own.
             measurementWrites();
             installationsWrites();
             heartbeatWrites();
             remoteConfigWrites();
         }},
        {"event store: a target's folder", eventStore,
         [] { return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_event_data/1001"; },
         nothing, eventStoreWrites},
        {"event store: the batch folder", eventStore,
         [] { return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_batch_data"; }, nothing,
         eventStoreWrites},
        {"event store: the library data folder", eventStore,
         [] { return fs::path(transportRoot()) / "ZDTCORFlatFileStorage/zdt_library_data"; },
         nothing, eventStoreWrites},
    };
    return table;
}

// Files that write without a row here, each with its reason.
const std::map<std::string, std::string>& writeExemptions() {
    // Keys are checked against the scanned sources, not merely the disk: a file that is deleted,
    // or moved out of the scanned folders, must leave this list. Test names inside the reasons are
    // not checked by anything.
    static const std::map<std::string, std::string> list = {
        {"services/crash/RZRCTRNetworkOperation.cpp",
         "the settings download, held by "
         "RZRCTRSettingsManagerTest.ALinkInPlaceOfTheSettingsFolderIsNeitherFollowedNorKept"},
        {"services/util/DOZIvedidiURLSession.cpp",
         "the upload file, held by FetcherTest.ALinkInPlaceOfTheUploadFolderIsNotWrittenThrough"},
        {"services/crash/RZRCrashtrace.cpp",
         "removes its crash marker beneath the file manager's root, as the crash rows hold"},
        {"services/crash/RZRCTRMemory.cpp",
         "the crash handler's own files in a report folder the file manager made"},
        {"services/crash/RZRCTRUserLogging.cpp",
         "the crash handler's own files in a report folder the file manager made"},
        {"services/crash/RZRCTRFile.cpp",
         "the one crash-time opener (no link at the file, no second name), held by "
         "CrashEndTest.NoCrashTimeFileIsWrittenThroughALinkAtItsPath"},
        {"services/transport/ZDTCORTransportSummary.cpp",
         "counts the event store's files through the safe lister"},
        {"services/crash/RZRCTRMachOBinary.cpp",
         "lists the symbols bundled beside the program, no store of its own"},
        {"app/ui/ProgramHome.cpp",
         "the home's own clock and lock, in the home itself, held by "
         "ProgramFilesTest.EveryFileTheProgramKeepsAgainstEveryKindOfEntry"},
        {"platform/net/NSURLSession.cpp",
         "downloads, held by NSURLSessionTest.ALinkInPlaceOfTheDownloadFolderIsNotWrittenThrough"},
        {"platform/foundation/FileSystem.cpp", "the one file layer itself"},
        {"platform/servicemanagement/SMLoginItem.cpp",
         "the login item's entry, held by "
         "SMLoginItemTest.ALinkInPlaceOfTheAutostartFolderIsNotWrittenThrough"},
    };
    return list;
}

// Calls that follow a link in place of a folder; a store's files go
// through the one writer, lister and remover instead.
const std::map<std::string, std::set<std::string>>& followingCallsAllowed() {
    // Entries must be spelled exactly as the scan spells its search strings. The search is by
    // substring, so std::rename( is also found as ::rename( and a file using it needs both. Being
    // listed here only permits the call; the file still counts as a writer and needs a row or an
    // exemption.
    static const std::map<std::string, std::set<std::string>> list = {
        // Async-signal-safe: a crash handler may not call the writer.
        {"services/crash/RZRCTRMemory.cpp", {"::unlink("}},
        {"services/crash/RZRCTRUserLogging.cpp", {"std::rename(", "::rename(", "::unlink("}},
        {"services/crash/RZRCTRMachOBinary.cpp", {"directory_iterator"}},
        {"services/crash/RZRCTRFile.cpp", {"open("}},
        // The layer itself: a store's own folder is made as its owner names
        // it, everything below it with openat from a folder opened without
        // following a link.
        {"platform/foundation/FileSystem.cpp", {"create_directories(", "openat("}},
    };
    return list;
}

// On Linux ru_maxrss is in kilobytes and is the highest value the process has reached; it never
// falls. The difference between two calls is growth beyond the earlier peak, so a case that stays
// below a peak already reached measures 0.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Every regular file below a folder (links not followed), with its contents.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // With the error code overloads a folder that is missing or cannot be read ends the loop
    // instead of throwing. The result is then an empty or partial map, which the callers compare
    // or test for emptiness.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The link test has to come first: is_regular_file() follows links and would say yes to a
        // link that leads to a file, counting contents that live elsewhere.
        if (!it->is_symlink() && it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Keyed by the path relative to the folder, so two snapshots of the same tree can be
            // compared as maps: an added, removed or changed file each makes them unequal.
            files[it->path().lexically_relative(folder).generic_string()] = text.str();
        }
    }
    return files;
}

// Holds what the cases share: one temporary folder per test, with a numbered home and a numbered
// outside folder per case inside it. The tests point home_ and outside_ at new folders for each
// case, and place() and the outside check work on whatever outside_ names at that moment.
class HostileStoreFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::setLogEcho(false);
        sim::useVirtualClock();
        folder_.emplace("hostile");
        base_ = folder_->path();
        // A store that blocks on a FIFO would never come back: end the run
        // instead of waiting for the harness.
        ::alarm(60);
    }
    void TearDown() override {
        ::alarm(0);
        // Taken down in the reverse order of use: the home override goes first, then what the
        // preferences hold, and only then the folder in which the homes lie.
        home_.reset();
        NSUserDefaults::resetForTesting();
        folder_.reset();
        sim::useRealClock();
    }

    // The target itself must not exist, since a link or a FIFO cannot be made over an entry. Its
    // parents may be missing, as several rows return a path without creating anything.
    void place(Hostile kind, const fs::path& target, bool folderShaped) {
        fs::create_directories(target.parent_path());
        switch (kind) {
            case Hostile::LinkOutside:
                // A folder link leads to the outside folder itself, so any file stored through it
                // appears as an extra entry there. A file link leads to "notes", so writing
                // through it changes the text "private". Either way expectOutsideUntouched() sees
                // it.
                if (folderShaped) {
                    fs::create_directory_symlink(outside_, target);
                } else {
                    fs::create_symlink(outside_ / "notes", target);
                }
                break;
            case Hostile::Fifo:
                // Opening a FIFO for reading blocks until someone opens it for writing, and nobody
                // here does. A store that simply opens it hangs until the alarm ends the run.
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                break;
            case Hostile::Oversized: {
                const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                // Sets the length without writing data. The file reports 256 MiB and reads as
                // zeros, yet takes up next to no disk space, so the cases stay cheap.
                ASSERT_EQ(::ftruncate(fd, kOversized), 0);
                ::close(fd);
                break;
            }
            case Hostile::Folder:
                fs::create_directories(target);
                // A file inside keeps the folder from being cleared away by a plain remove, which
                // works only on an empty one.
                writeText(target / "inside", "x");
                break;
        }
    }

    // The outside folder holds exactly what it held.
    void expectOutsideUntouched() {
        // The whole map is compared, so an extra name, a missing one and a changed text all fail.
        // A folder made outside counts as well: it reads as empty text but still adds its name.
        // The expected pairs must match the two files each test writes at the start of a case.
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
            // The name only has to begin with the target's, so for measurement.sql any name that
            // adds a suffix to it counts too. The exact size rules out a small new file under the
            // old name. The type is tested before the size because file_size() throws for an entry
            // such as a folder.
            if (name.rfind(target.filename().string(), 0) == 0 && entry.is_regular_file() &&
                entry.file_size() == static_cast<std::uintmax_t>(kOversized)) {
                kept = true;
            }
        }
        EXPECT_TRUE(kept) << "the refused file was deleted";
    }

    // Optional so that the override and the folder can be released at a chosen moment: the tests
    // replace home_ for each case, and TearDown() fixes the order at the end.
    std::optional<sim::TemporaryFolder> folder_;
    fs::path base_, outside_;
    std::optional<sim::ScopedHomeOverride> home_;
};

// Crosses each row with each kind, 16 rows by 4 kinds at present. The alarm from SetUp() covers
// them all together, not each one, so a slow new row eats into the same 60 seconds.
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
            // Must follow the new home override, since prepare() asks the stores for their paths,
            // and must precede place(), which needs the path.
            const fs::path target = store.prepare();
            place(kind, target, store.folderShaped);
            // Opened only after prepare() and place(), so a line that names the target has to come
            // from the exercise. The same goes for the memory figure taken next: what the
            // preparation used is already in it.
            sim::LogCapture log;
            const long before = peakKilobytes();
            store.exercise(target);
            // 64 * 1024 kilobytes are 64 MiB, a quarter of the sparse file. Ordinary work fits
            // well below it, holding the file's contents does not.
            EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "kilobytes of peak memory";
            expectOutsideUntouched();
            if (kind == Hostile::Oversized && store.keepsOversized) expectOversizedKept(target);
            // Whatever refused a file said so (a database says so when it
            // opens its file; one whose folder cannot be made fails before).
            const bool refusesFile = !store.folderShaped && kind != Hostile::Folder &&
                                     (store.readsWhole || kind != Hostile::Oversized);
            // Worked through: an event file must be named in the log for the link, the FIFO and
            // the sparse file, but not for the folder. A database file must be named for the link
            // and the FIFO only, a report folder for the FIFO and the sparse file, and a database
            // folder for none.
            const bool refusesFolder = store.folderShaped && store.readsWhole &&
                                       (kind == Hostile::Fifo || kind == Hostile::Oversized);
            if (refusesFile || refusesFolder) {
                // Looks for the bare file name, not the path, so a store is free to log either.
                EXPECT_TRUE(log.containsSubstring(target.filename().string()))
                    << "no log line names " << target.filename();
            }
        }
    }
}

// Every file under the folders of stores, with its source text, relative
// to the source root; tests, fuzzers and benchmarks aside.
std::map<std::string, std::string> storeSources(std::initializer_list<const char*> folders) {
    const fs::path root = LUMBREL_SOURCE_DIR;
    std::map<std::string, std::string> sources;
    for (const char* folder : folders) {
        // Throws when a listed folder does not exist, so a renamed folder fails the test instead
        // of being passed over with nothing scanned.
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto relative = entry.path().lexically_relative(root).generic_string();
            // The path is compared with forward slashes and from the source root, the same form as
            // the keys in the tables and exemption lists. Only .cpp files are taken, so code in
            // headers does not count for the coverage tests.
            if (entry.path().extension() != ".cpp" ||
                relative.find("/tests/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos ||
                relative.find("/bench/") != std::string::npos) {
                continue;
            }
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            sources[relative] = text.str();
        }
    }
    return sources;
}

TEST(HostileStoreFilesCoverage, StoreTableCoversEveryReader) {
    std::set<std::string> covered;
    for (const auto& store : stores()) covered.insert(store.sources.begin(), store.sources.end());
    const fs::path root = LUMBREL_SOURCE_DIR;
    std::set<std::string> uncovered;
    // The scan is a plain text search, so one of these calls inside a comment or a string also
    // counts as reading. Such a file needs a row or an exemption like any other.
    for (const auto& [relative, source] : storeSources({"services", "platform/defaults"})) {
        bool reads = false;
        for (const char* call :
             {"FileSystem::readFile(", "std::ifstream", "fopen(", "sqlite3_open"}) {
            reads = reads || source.find(call) != std::string::npos;
        }
        if (reads && !covered.count(relative) && !exemptions().count(relative))
            uncovered.insert(relative);
    }
    // The lambda is called in place, and the test library evaluates it only when the expectation
    // fails, so the list is put together just for the message.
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

// The arguments of each call of `function` in source, split at the commas
// outside brackets.
std::vector<std::vector<std::string>> callsOf(const std::string& source,
                                              const std::string& function) {
    // The function name is passed with its opening bracket, so scanning starts at depth 0 inside
    // the call. For "removeFile(join(a, b), &error)" the comma between a and b lies at depth 1 and
    // stays, the next lies at depth 0 and splits, giving "join(a, b)" and "&error".
    std::vector<std::vector<std::string>> calls;
    for (auto at = source.find(function); at != std::string::npos;
         at = source.find(function, at + 1)) {
        // Starts with one empty argument, so even a call without arguments gives a list of length
        // one. Callers rely on this when they read arguments[0] unasked.
        std::vector<std::string> arguments(1);
        int depth = 0;
        for (auto i = at + function.size(); i < source.size(); ++i) {
            const char c = source[i];
            // Tested before the depth is changed: a closing bracket met at depth 0 is the call's
            // own, while one met deeper only closes something inside an argument.
            if (depth == 0 && c == ')') break;
            if (c == '(' || c == '{' || c == '[') ++depth;
            if (c == ')' || c == '}' || c == ']') --depth;
            if (depth == 0 && c == ',') {
                arguments.emplace_back();
            } else if (!std::isspace(static_cast<unsigned char>(c)) || !arguments.back().empty()) {
                // Leading white space has been dropped by now, line breaks included, so callers
                // can test an argument's first character. Space inside or after the text is kept.
                arguments.back() += c;
            }
        }
        calls.push_back(std::move(arguments));
    }
    return calls;
}

// Whether the text before `at` ends a call's name there: "open(" in
// "::open(" or " open(", not in "fopen(" or "reopen(".
bool startsCall(const std::string& source, std::size_t at) {
    if (at == 0) return true;
    const char before = source[at - 1];
    return !(std::isalnum(static_cast<unsigned char>(before)) || before == '_');
}

// Whether the name at `at` is a member's: "db.open(", "p->open(",
// "Store::open(" (but not "::open(" or "std::fopen(").
bool isMemberCall(const std::string& source, std::size_t at) {
    if (at >= 1 && source[at - 1] == '.') return true;
    if (at >= 2 && source.compare(at - 2, 2, "->") == 0) return true;
    // Three characters are needed to see what stands before the "::". In "Store::open(" that is a
    // letter, so a member; in " ::open(" it is a space, so the global function. "std::fopen(" also
    // has a letter there and is let through by the comparison with "std::".
    if (at >= 3 && source.compare(at - 2, 2, "::") == 0) {
        const char owner = source[at - 3];
        return (std::isalnum(static_cast<unsigned char>(owner)) || owner == '_') &&
               !(at >= 5 && source.compare(at - 5, 5, "std::") == 0);
    }
    return false;
}

// The raw calls that make, empty or open a file for writing: open and
// openat with O_CREAT or O_TRUNC, creat, fopen and freopen with a mode that
// writes. Each with its arguments.
std::vector<std::pair<std::string, std::string>> rawCreatingCalls(const std::string& source) {
    std::vector<std::pair<std::string, std::string>> found;
    // Puts the call back together for the message. The name already carries the opening bracket,
    // so name and text give for example "open(p, O_RDWR | O_TRUNC)".
    const auto join = [](const std::vector<std::string>& arguments) {
        std::string text;
        for (const auto& argument : arguments) text += (text.empty() ? "" : ", ") + argument;
        return text + ")";
    };
    // Searching for "open(" also hits the tail of "fopen(" and "freopen(". startsCall() rejects
    // those because a letter stands before them, so each call is reported under its own name only.
    for (const std::string name : {"open(", "openat(", "open64(", "creat(", "fopen(", "freopen("}) {
        for (auto at = source.find(name); at != std::string::npos;
             at = source.find(name, at + 1)) {
            if (!startsCall(source, at) || isMemberCall(source, at)) continue;
            // The text is cut at the call, so the first entry callsOf() returns is this very call
            // and there is always one.
            const auto arguments = callsOf(source.substr(at), name).front();
            bool creates = name == "creat(";
            if (name == "fopen(" || name == "freopen(") {
                // The mode is compared as source text, quotes included: "wb", "a" and "r+" contain
                // one of w, a or +, while "rb" does not. A call without a second argument gives an
                // empty mode and does not count.
                const auto& mode = arguments.size() > 1 ? arguments[1] : std::string();
                creates = mode.find_first_of("wa+") != std::string::npos;
            } else if (!creates) {
                // A mode argument is only read when the call may create.
                creates = arguments.size() > (name == "openat(" ? 3u : 2u);
                // Catches calls whose flags show in the text even without a mode, such as open(p,
                // O_RDWR | O_TRUNC). The count above handles the opposite case: open(path, flags,
                // 0644) shows no flag but has three arguments, and openat() takes one more before
                // its mode, hence 3 there.
                for (const auto& argument : arguments) {
                    creates = creates || argument.find("O_CREAT") != std::string::npos ||
                              argument.find("O_TRUNC") != std::string::npos;
                }
            }
            if (creates) found.emplace_back(name, join(arguments));
        }
    }
    return found;
}

// Pins down the scanner itself, since a scanner that found nothing would let
// StoreTableCoversEveryWriter pass. The negative cases isolate one rule each: database.open() has
// three arguments and is kept out only as a member call, reopen(x, O_CREAT) only by the letters
// before "open(".
TEST(HostileStoreFilesCoverage, TheScanFindsEveryRawCallThatMakesAFile) {
    struct Case {
        const char* source;
        bool found;
    } const cases[] = {
        {"int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);", true},
        {"int fd = open(p, O_RDWR | O_TRUNC);", true},
        {"int fd = ::openat(dir, name, O_WRONLY | O_CREAT, 0600);", true},
        {"int fd = creat(p, 0600);", true},
        {"FILE* f = std::fopen(p.c_str(), \"wb\");", true},
        {"FILE* f = fopen(p, \"a\");", true},
        {"FILE* f = fopen(p, \"r+\");", true},
        {"int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);", false},
        {"const int fd = ::open(path, flags, 0644);", true},
        {"ok = database.open(path, OpenMode::ReadWriteCreate, timeout);", false},
        {"bool Store::open(const std::string& path, OpenMode mode, int timeout) {", false},
        {"int fd = ::openat(dir, name, flags, 0600);", true},
        {"int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW);", false},
        {"FILE* f = std::fopen(p.c_str(), \"rb\");", false},
        {"auto made = createFolder(p); reopen(x, O_CREAT);", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!rawCreatingCalls(c.source).empty(), c.found) << c.source;
    }
}

// Each row runs twice in homes of its own. The plain run shows that the row really writes into the
// folder; without that, the run through the link could pass simply because the store did nothing
// there.
TEST_F(HostileStoreFilesTest, EveryStoreWritesOnlyInsideTheHome) {
    int cases = 0;
    for (const auto& store : writingStores()) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(store.name) + (linked ? " through a link" : " (plain)"));
            const auto number = std::to_string(++cases);
            home_.reset();
            const fs::path home = base_ / ("home-" + number);
            fs::create_directories(home);
            home_.emplace(home.string());
            NSUserDefaults::resetForTesting();
            outside_ = base_ / ("outside-" + number);
            writeText(outside_ / "notes", "private");
            writeText(outside_ / "photo.jpg", "jpeg");
            const fs::path folder = store.prepare();
            // Looks at the entry itself without following a link, so even a dangling link counts
            // as present. A row whose prepare() already made the folder would leave no room for
            // the link, and the test stops here.
            ASSERT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
            fs::create_directories(folder.parent_path());
            if (linked) {
                fs::create_directory_symlink(outside_, folder);
            } else {
                fs::create_directory(folder);
            }
            // Has to come before the two snapshots: what the seed lays through a link belongs to
            // what the store must leave as it is.
            store.seed(folder);
            const auto outsideBefore = filesBelow(outside_);
            const auto homeBefore = filesBelow(home);
            store.exercise();
            if (!linked) {
                // The row does write into the folder it puts a link in place of.
                EXPECT_FALSE(filesBelow(folder).empty()) << "nothing was written in " << folder;
                // The remaining checks are for the link only. In the plain run the store may
                // change or remove its seeded files as it likes.
                continue;
            }
            EXPECT_EQ(filesBelow(outside_), outsideBefore) << "written through the link";
            // Nothing the store kept inside the home is gone.
            for (const auto& [file, contents] : homeBefore) {
                // Only presence is asked, since a store may rightly rewrite its own files. The
                // link itself is not in the snapshot, which holds regular files alone, so a store
                // may remove the link and put a real folder there.
                EXPECT_TRUE(fs::exists(fs::symlink_status(home / file))) << file << " was lost";
            }
        }
    }
}

// Collects two lists over the sources: files that write without a row or exemption, and single
// calls that would follow a link. A row does not excuse such a call, nor does
// followingCallsAllowed() excuse a missing row.
TEST(HostileStoreFilesCoverage, StoreTableCoversEveryWriter) {
    std::set<std::string> covered;
    for (const auto& store : writingStores()) {
        covered.insert(store.sources.begin(), store.sources.end());
    }
    const std::vector<std::string> writes = {
        "FileSystem::writeFileAtomically(", "FileSystem::removeFile(",
        "FileSystem::removeTree(",          "FileSystem::moveFile(",
        "FileSystem::createDirectories(",   "FileSystem::openInPlace(",
        "FileSystem::createTemporary(",
    };
    // Calls that follow a link standing in place of a folder on the path.
    const std::vector<std::string> following = {
        "create_directories(", "create_directory(", "remove_all(",         "fs::remove(",
        "filesystem::remove(", "fs::rename(",       "filesystem::rename(", "std::rename(",
        "::rename(",           "::unlink(",         "std::ofstream",       "directory_iterator",
        "::mkdir(",
    };
    std::set<std::string> uncovered;
    std::vector<std::string> faults;
    const auto sources =
        storeSources({"services", "platform/defaults", "platform/keychain",
                      "platform/servicemanagement", "platform/net", "platform/foundation", "app",
                      "launcher"});
    for (const auto& [file, source] : sources) {
        bool writesFiles = false;
        // Calls into the file layer only mark the file as a writer. They are not faults in
        // themselves; two of them are looked at more closely below for the folder they are given.
        for (const auto& call : writes) {
            writesFiles = writesFiles || source.find(call) != std::string::npos;
        }
        const auto allowed = followingCallsAllowed().count(file) ? followingCallsAllowed().at(file)
                                                                 : std::set<std::string>{};
        for (const auto& call : following) {
            if (source.find(call) == std::string::npos) continue;
            // Set before the allowance is looked at, so a file with a permitted call still has to
            // appear in the table or among the exemptions.
            writesFiles = true;
            if (!allowed.count(call)) faults.push_back(file + " calls " + call);
        }
        // Raw calls that make or empty a file: through a link in place of
        // it, or of a folder above it, they write outside the store.
        for (const auto& [call, arguments] : rawCreatingCalls(source)) {
            // The allowance is by bare name, such as "openat(", and so covers every call of that
            // name in the file, whatever its arguments.
            if (!allowed.count(call)) faults.push_back(file + " calls " + call + arguments);
            writesFiles = true;
        }
        // The writer and the remover without the store's folder take the
        // file's own folder for it: a link in place of that is followed.
        for (const auto& arguments : callsOf(source, "FileSystem::writeFileAtomically(")) {
            // The third argument should be the store's folder. In writeFileAtomically(path, data,
            // &error) that place is taken by "&error", so it is a fault; writeFileAtomically(path,
            // data, folder, &error) passes. The test reads text only, so it sees that a folder is
            // given, not whether it is the right one.
            if (arguments.size() < 3 || arguments[2].rfind('&', 0) == 0 ||
                arguments[2] == "nullptr") {
                faults.push_back(file + " writes " + arguments[0] + " without its store's folder");
            }
        }
        for (const auto& arguments : callsOf(source, "FileSystem::removeFile(")) {
            // The same rule one place earlier: removeFile(path, &error) is a fault,
            // removeFile(path, folder) is not.
            if (arguments.size() < 2 || arguments[1].rfind('&', 0) == 0) {
                faults.push_back(file + " removes " + arguments[0] + " without its store's folder");
            }
        }
        if (writesFiles && !covered.count(file) && !writeExemptions().count(file)) {
            uncovered.insert(file);
        }
    }
    EXPECT_TRUE(uncovered.empty()) << [&] {
        std::string list = "writes files but has no row in the store table:";
        for (const auto& file : uncovered) list += "\n  " + file;
        return list;
    }();
    EXPECT_TRUE(faults.empty()) << [&] {
        std::string list = "writes through a link:";
        for (const auto& fault : faults) list += "\n  " + fault;
        return list;
    }();
    for (const auto& [file, reason] : writeExemptions()) {
        EXPECT_TRUE(sources.count(file)) << file;
    }
    for (const auto& store : writingStores()) {
        // Catches a row whose path is misspelled or whose file has moved. Without this the row
        // would look like cover for a file that the scan never meets.
        for (const auto& file : store.sources) EXPECT_TRUE(sources.count(file)) << file;
    }
}

}  // namespace
