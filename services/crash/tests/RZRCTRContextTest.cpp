#include "platform/bundle/HomeTesting.h"
#include "services/crash/RZRCTRContext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

using crashtest::diedOfSignal;
using crashtest::exitedCleanly;
using crashtest::readFile;
using crashtest::readLines;
using crashtest::runInChild;

// Environment variable that carries the test's home directory into the re-executed child. Its
// absence is what makes ContextChild skip.
constexpr const char* kChildDirectory = "LUMBREL_CRASH_CONTEXT_CHILD";

// One bit per installer, so a set of calls fits in one number: all five give 31, and binary images
// with the executable give 1 + 16 = 17.
enum Hook : unsigned {
    kBinaryImages = 1,
    kSignal = 2,
    kMach = 4,
    kException = 8,
    kExecutable = 16
};
std::atomic<unsigned> gHooks{0};

// Writes fixed text whatever machine runs the test, so the fourth metadata line can be compared
// byte for byte.
bool recordExecutable(RZRCTRFile* file) {
    gHooks |= kExecutable;
    RZRCTRFileOpenSection(file, "executable");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteStringEntry(file, "architecture", "arm64");
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
    return true;
}

// Clears gHooks as well as building the installers, so bits set by an earlier test cannot leak
// into the next one.
RZRCTRContextInstallers recordingInstallers() {
    gHooks = 0;
    RZRCTRContextInstallers installers;
    installers.binaryImages = [] { gHooks |= kBinaryImages; };
    installers.signal = [] { gHooks |= kSignal; };
    installers.machException = [] { gHooks |= kMach; };
    installers.exception = [] { gHooks |= kException; };
    installers.recordMainExecutable = recordExecutable;
    return installers;
}

// The range is half open: the start counts as inside, start + maxSize does not. Just the address
// itself is tested, not the end of the object it points to.
bool insideRegion(const RZRCTRAllocatorRegion& region, const void* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return address >= region.start && address < region.start + region.maxSize;
}

class ContextTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Has to be in place before a test calls initializeContext, or the recording installers
        // would not be the ones that run.
        RZRCTRContextSetInstallers(recordingInstallers());
    }
};

TEST_F(ContextTest, BuildsTheContextAndRecordsTheLaunch) {
    initializeContext();
    EXPECT_EQ(gHooks.load(), kBinaryImages | kSignal | kMach | kException | kExecutable);
    const RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    // True of an untraced process only; UnderADebuggerNoHandlerIsInstalled covers the traced one.
    EXPECT_FALSE(readonly->debuggerAttached);
    EXPECT_EQ(std::string(readonly->sdkLogPath), file("sdk.log").string());
    EXPECT_EQ(std::string(readonly->previouslyCrashedFileFullPath),
              (root_ / "previously-crashed").string());
    EXPECT_EQ(std::string(readonly->signal.path), file("signal.ctrrecord").string());
    EXPECT_EQ(std::string(readonly->machException.path), file("mach_exception.ctrrecord").string());
    EXPECT_EQ(std::string(readonly->exception.path), file("exception.ctrrecord").string());
    EXPECT_EQ(std::string(readonly->binaryimage.path), file("binary_images.ctrrecord").string());
    EXPECT_EQ(readonly->exception.maxCustomExceptions, 8u);
    EXPECT_EQ(std::string(readonly->host.documentDirectoryPath), (home_ / "Documents").string());
    EXPECT_EQ(readonly->host.pageSize % 4096, 0u);
    EXPECT_EQ(_rzrctrContext.writable->sdkLogLevel, 1u);
    EXPECT_EQ(RZRCTRContextLoggingQueue()->label(), "com.zevera.reruzera.crashtrace.mac.logging");
    EXPECT_EQ(RZRCTRContextBinaryImagesQueue()->label(),
              "com.zevera.reruzera.crashtrace.mac.binary-images");
    EXPECT_EQ(RZRCTRContextExceptionQueue()->label(),
              "com.zevera.reruzera.crashtrace.mac.exception");

    // One JSON object per line, in a fixed order: identity, host, application, executable. The
    // tests pick lines by index, so a new or moved section changes them all.
    const auto lines = readLines(file("metadata.ctrrecord"));
    ASSERT_EQ(lines.size(), 4u);
    const auto identity = nlohmann::json::parse(lines[0])["identity"];
    EXPECT_EQ(identity["generator"], "Crashtrace macOS SDK/4.2.0");
    EXPECT_EQ(identity["display_version"], "4.2.0");
    EXPECT_EQ(identity["build_version"], "4.2.0");
    EXPECT_EQ(identity["session_id"], "0123456789abcdef");
    EXPECT_EQ(identity["install_id"], "");
    EXPECT_EQ(identity["beta_token"], "");
    EXPECT_EQ(identity["absolute_log_timestamps"], true);
    // A lower bound in Unix seconds, which falls in 2020. A start time left at zero fails, while
    // the real launch time stays free.
    EXPECT_GT(identity["started_at"].get<std::uint64_t>(), 1600000000u);
    EXPECT_TRUE(nlohmann::json::parse(lines[1]).contains("host"));
    // Compared as raw text, not parsed, so the order of the keys and the explicit nulls for absent
    // values are checked too.
    EXPECT_EQ(lines[2],
              "{\"application\":{\"bundle_id\":\"com.vantorel.Lumbrel\",\"custom_bundle_id\":null,"
              "\"build_version\":\"107\",\"display_version\":\"2.4.1\",\"extension_id\":null}}");
    EXPECT_EQ(lines[3], "{\"executable\":{\"architecture\":\"arm64\"}}");
}

TEST_F(ContextTest, TheMetadataIsRecreatedOnEveryLaunch) {
    crashtest::writeFile(file("metadata.ctrrecord"), "{\"identity\":{\"session_id\":\"old\"}}\n");
    crashtest::writeFile(file("sdk.log"), "INFO  [old:1] from an earlier launch\n");
    initializeContext();
    EXPECT_EQ(sdkLog().find("earlier launch"), std::string::npos);
    initializeContext();
    // Appending would leave the old line plus four from each initialization, nine in all. Four
    // lines show that both launches started the file afresh.
    const auto lines = readLines(file("metadata.ctrrecord"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["identity"]["session_id"], "0123456789abcdef");
}

TEST_F(ContextTest, AReportWithoutAPathInstallsNothing) {
    // A null report has to be refused before anything happens: no installer runs, the context
    // stays unset and the report directory stays empty.
    EXPECT_FALSE(RZRCTRContextInitialize(nullptr, {}, root_.string()));
    EXPECT_FALSE(RZRCTRContextIsInitialized());
    EXPECT_EQ(gHooks.load(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(reportDir_));
}

TEST_F(ContextTest, BundleTextIsEscapedInTheMetadata) {
    // Holds a quote, a backslash, a newline, a tab and a control byte, which JSON does not allow
    // raw in a string. An unescaped newline would also split the record and break the count of
    // four lines.
    const std::string version = "1\"2\\3\n4\t\x01";
    writeInfo(Dictionary{{"CFBundleIdentifier", Value("com.vantorel/\"Lumbrel\"")},
                         {"CFBundleVersion", Value(version)},
                         {"CFBundleShortVersionString", Value("caf\xc3\xa9")}});
    initializeContext();
    const auto lines = readLines(file("metadata.ctrrecord"));
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        // Parsing with exceptions turned off yields a discarded value for bad JSON, so the failure
        // prints the offending line instead of throwing out of the test.
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
    const auto application = nlohmann::json::parse(lines[2])["application"];
    // The slash in the bundle identifier comes back as an underscore while its quotes survive. The
    // version strings, by contrast, round-trip unchanged.
    EXPECT_EQ(application["bundle_id"], "com.vantorel_\"Lumbrel\"");
    EXPECT_EQ(application["build_version"], version);
    EXPECT_EQ(application["display_version"], "caf\xc3\xa9");
}

// The whole context fits in the guarded mapping whatever the paths' length:
// nothing spills over to the heap.
TEST_F(ContextTest, TheContextLivesInGuardedMemoryForLongPaths) {
    std::filesystem::path deep = reportDir_;
    // Adds six components of 200 characters, 1206 with the separators. Each stays below the usual
    // 255-byte limit on a name, and the whole path below Linux's 4096.
    for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    reportDir_ = deep;
    initializeContext();
    const RZRCTRAllocator* allocator = _rzrctrContext.allocator;
    ASSERT_NE(allocator, nullptr);
    const RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    const auto& ro = allocator->readOnlyRegion;
    const auto& rw = allocator->writeableRegion;
    EXPECT_TRUE(insideRegion(ro, readonly));
    EXPECT_TRUE(insideRegion(rw, _rzrctrContext.writable));
    // Stacks are written to while code runs on them, so they must lie in the writeable half even
    // though the pointers to them are kept in the sealed one.
    EXPECT_TRUE(insideRegion(rw, readonly->signalStack));
    EXPECT_TRUE(insideRegion(rw, readonly->machStack));
    const auto& logging = readonly->logging;
    for (const char* path :
         {readonly->sdkLogPath, readonly->previouslyCrashedFileFullPath, readonly->signal.path,
          readonly->machException.path, readonly->exception.path, readonly->binaryimage.path,
          readonly->host.documentDirectoryPath, logging.userKVStorage.incrementalPath,
          logging.userKVStorage.compactedPath, logging.internalKVStorage.incrementalPath,
          logging.internalKVStorage.compactedPath, logging.logStorage.aPath,
          logging.logStorage.bPath, logging.errorStorage.aPath, logging.errorStorage.bPath,
          logging.customExceptionStorage.aPath, logging.customExceptionStorage.bPath}) {
        ASSERT_NE(path, nullptr);
        EXPECT_TRUE(insideRegion(ro, path)) << path;
    }
    // The pointer checks cover just the fields listed above; the log also gives away a fallback
    // made for some other allocation.
    EXPECT_EQ(sdkLog().find("falling back to malloc"), std::string::npos) << sdkLog();
}

TEST_F(ContextTest, TheSealedHalfFaultsOnAWildWrite) {
    initializeContext();
    const int status = runInChild([] {
        // The cast removes only the compiler's protection, and volatile keeps the store from being
        // optimized away. The fault has to come from the memory's own protection.
        auto* readonly = const_cast<volatile RZRCTRReadOnlyContext*>(_rzrctrContext.readonly);
        readonly->debuggerAttached = true;
    });
    EXPECT_TRUE(diedOfSignal(status, SIGSEGV)) << status;
    // The writable half stays writable.
    EXPECT_TRUE(exitedCleanly(runInChild([] { _rzrctrContext.writable->sdkLogLevel = 3; })));
}

TEST_F(ContextTest, DeinitializingASealedContextDoesNotFault) {
    initializeContext();
    // Tried in a child first, so a fault shows up as a wait status instead of ending the test run.
    // Exit status 1 means the context still counted as initialized.
    const int status = runInChild([] {
        RZRCTRContextBaseDeinit();
        ::_exit(RZRCTRContextIsInitialized() ? 1 : 0);
    });
    ASSERT_TRUE(exitedCleanly(status)) << status;
    RZRCTRContextBaseDeinit();
    EXPECT_FALSE(RZRCTRContextIsInitialized());
    // With the context gone, the call must still return, and answers false.
    EXPECT_FALSE(RZRCTRContextMarkAndCheckIfCrashed());
}

TEST_F(ContextTest, OnlyTheFirstCrashClaimsTheRecord) {
    initializeContext();
    EXPECT_FALSE(RZRCTRContextHasCrashed());
    // Answers the state from before the call while setting the flag: false for the first caller,
    // true for each later one until the context is initialized again.
    EXPECT_FALSE(RZRCTRContextMarkAndCheckIfCrashed());
    EXPECT_TRUE(RZRCTRContextHasCrashed());
    EXPECT_TRUE(RZRCTRContextMarkAndCheckIfCrashed());
    initializeContext();
    EXPECT_FALSE(RZRCTRContextHasCrashed());
    RZRCTRContextMarkHasCrashed();
    EXPECT_TRUE(RZRCTRContextHasCrashed());
}

TEST_F(ContextTest, CreatesThePreviouslyCrashedMarker) {
    initializeContext();
    RZRCTRCreateCrashedMarkerFile();
    EXPECT_TRUE(std::filesystem::exists(root_ / "previously-crashed"));
    // The marker carries no content; its existence is the whole message.
    EXPECT_EQ(std::filesystem::file_size(root_ / "previously-crashed"), 0u);
    EXPECT_NE(sdkLog().find("Created the crashed marker file"), std::string::npos);
}

// Runs the given test of this binary in a child traced by this process, as a
// debugger would; answers the child's wait status.
int runTracedChild(const std::string& test, const std::filesystem::path& directory) {
    const std::string filter = "--gtest_filter=" + test;
    // The leak checker stops the child's threads with ptrace, which a traced
    // process cannot do: it would take what they hold for leaks.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // Put after the inherited options because the sanitizer lets the last setting of a flag win.
    const std::string asanOptions = std::string(inherited ? inherited : "") + ":detect_leaks=0";
    const pid_t pid = ::fork();
    // Tracing is requested before the exec, so the new image is traced from its start. Status 127
    // tells a failed exec apart from a test result.
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::setenv(kChildDirectory, directory.c_str(), 1);
        ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        ::execl("/proc/self/exe", "services_crash_test", filter.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A traced child stops at each signal before it is delivered, and stays stopped until resumed.
    // SIGTRAP, which the exec raises, is swallowed; other signals are passed on so they act as
    // usual. The loop ends once the child has exited or been killed.
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        const int signal = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, pid, nullptr, signal == SIGTRAP ? 0 : signal);
    }
    return status;
}

TEST_F(ContextTest, UnderADebuggerNoHandlerIsInstalled) {
    const int status = runTracedChild("ContextChild.InitializeAndReportHooks", home_);
    ASSERT_TRUE(exitedCleanly(status)) << status;
    // The expected text is "17 1": binary images and the executable are still recorded, the
    // signal, Mach and exception installers are not called, and debuggerAttached is set.
    EXPECT_EQ(readFile(home_ / "hooks"), std::to_string(kBinaryImages | kExecutable) + " 1");
    EXPECT_EQ(readLines(file("metadata.ctrrecord")).size(), 4u);
    EXPECT_NE(sdkLog().find("Debugger present - not installing handlers"), std::string::npos);
}

// The child half of the test above; skipped when run on its own.
TEST(ContextChild, InitializeAndReportHooks) {
    const char* directory = std::getenv(kChildDirectory);
    if (!directory) GTEST_SKIP() << "runs only as a child";
    const std::filesystem::path home = directory;
    sim::ScopedHomeOverride homeOverride(home.string());
    // The exec gave this process fresh memory, so nothing the parent's fixture installed is left
    // and the recording installers must be set again.
    RZRCTRContextSetInstallers(recordingInstallers());
    // Must name the same directory as the parent's fixture, which reads the metadata and the log
    // from there afterwards.
    const auto reportDir = home / "Library" / "Caches" / "com.crashtrace.files" / "v5" / "reports" /
                           "active" / "report-1";
    auto report = RZRCTRInternalReport::reportWithPath(reportDir.string(), "0123456789abcdef");
    ASSERT_TRUE(RZRCTRContextInitialize(report.get(), {}, (home / "root").string()));
    // The hooks are read only after this wait, so bits set late in the initialization are not
    // missed; the limit keeps a stuck child from hanging the parent.
    ASSERT_TRUE(RZRCTRContextWaitUntilInitialized(std::chrono::seconds(30)));
    crashtest::writeFile(home / "hooks",
                         std::to_string(gHooks.load()) + " " +
                             std::to_string(_rzrctrContext.readonly->debuggerAttached));
}

}  // namespace
