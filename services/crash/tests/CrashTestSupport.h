#pragma once
// Shared pieces of the crash reporter's tests: a temporary home with a report
// directory, a crash context built for it, files read back, and children
// that run a piece of code (and may really crash).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bundle/NSBundle.h"
#include "platform/bundle/NSBundleTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/MainBundle.h"
#include "platform/testing/TemporaryHome.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRDwarf.h"
#include "services/crash/RZRCTRSignal.h"

// Live crash capture meets the sanitizers on their own ground: they install
// handlers for the same signals, UBSan stops a deliberate fault before it
// becomes one, and their instrumentation reshapes the frames being compared.
// These tests run in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASHTEST_SKIP_UNDER_SANITIZERS() \
    GTEST_SKIP() << "live crash capture runs in the plain build only"
#else
#define CRASHTEST_SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif
#include "services/crash/RZRCTRInternalReport.h"

namespace crashtest {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct ChildOptions {
    // The child takes over the report of a context set up before (the test
    // process never crashes into it). Off for a child that sets its own up.
    bool adoptContext = true;
    // Faults take the child down as they would the application, also under
    // a sanitizer that would otherwise report them and exit. Off for a child
    // whose crash the handlers set up before must see.
    bool defaultFaultActions = true;
    // A child still running after this many seconds is ended by SIGALRM
    // rather than holding the test; 0 for none.
    unsigned alarmSeconds = 0;
};

// Starts body in a forked child, which exits 0 when body returns; answers
// the child's pid (-1 when none could be made). Queues the child uses run on
// dispatch workers of its own.
inline pid_t startChild(const std::function<void()>& body, const ChildOptions& options = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (options.alarmSeconds != 0) ::alarm(options.alarmSeconds);
        if (options.adoptContext) RZRCTRContextAdoptInForkedChild();
        if (options.defaultFaultActions) {
            for (const int signal : {SIGSEGV, SIGBUS, SIGABRT}) ::signal(signal, SIG_DFL);
        }
        body();
        ::_exit(0);
    }
    return pid;
}

// The wait status of a child started above (-1 when it cannot be had).
inline int waitForChild(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
    }
    return status;
}

// Runs body in a forked child and answers its wait status.
inline int runInChild(const std::function<void()>& body, const ChildOptions& options = {}) {
    return waitForChild(startChild(body, options));
}

// A child run with the handlers set up before still in place, owning the
// report: the crash is theirs to record.
inline int crashInChild(const std::function<void()>& body, unsigned alarmSeconds = 0) {
    return runInChild(
        body, {.adoptContext = true, .defaultFaultActions = false, .alarmSeconds = alarmSeconds});
}

// The registers an unwinder starts from, taken at the point of the call in
// the caller's own frame (the function is always inlined): the stack and
// frame pointers, the callee-saved registers and the PC just after.
__attribute__((always_inline)) inline RZRCTRUnwindRegisters captureRegistersHere() {
    RZRCTRUnwindRegisters registers;
    registers.architecture = RZRCTRUnwindArchitecture::x86_64;
    std::uint64_t rbx, rbp, rsp, r12, r13, r14, r15, rip;
    asm volatile(
        "movq %%rbx, %0\n movq %%rbp, %1\n movq %%rsp, %2\n movq %%r12, %3\n"
        "movq %%r13, %4\n movq %%r14, %5\n movq %%r15, %6\n leaq 0(%%rip), %7\n"
        : "=m"(rbx), "=m"(rbp), "=m"(rsp), "=m"(r12), "=m"(r13), "=m"(r14), "=m"(r15), "=r"(rip));
    registers.value[3] = rbx;
    registers.value[6] = rbp;
    registers.value[7] = rsp;
    registers.value[12] = r12;
    registers.value[13] = r13;
    registers.value[14] = r14;
    registers.value[15] = r15;
    registers.pc = rip;
    return registers;
}

// Bytes placed so that the last one is followed by an unreadable page: any
// read past the end faults at once.
class GuardedBytes {
  public:
    explicit GuardedBytes(const std::vector<std::uint8_t>& bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        mappedSize_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<std::uint8_t*>(::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + mappedSize_ - page, page, PROT_NONE);
        data_ = base_ + mappedSize_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    ~GuardedBytes() { ::munmap(base_, mappedSize_); }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t mappedSize_ = 0;
    std::size_t size_ = 0;
};

inline bool diedOfSignal(int status, int signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}
inline bool exitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What live capture needs set up: loaded images tracked and the signal
// handlers in place.
inline RZRCTRContextInstallers captureInstallers() {
    RZRCTRContextInstallers installers;
    installers.binaryImages = [] {
        RZRCTRBinaryImageInit(&_rzrctrContext.readonly->binaryimage,
                              &_rzrctrContext.writable->binaryImage);
    };
    installers.signal = [] { RZRCTRSignalInitialize(&_rzrctrContext.readonly->signal); };
    return installers;
}

// A temporary home holding a report directory and the crash reporter's root.
class CrashFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        temporaryHome_ = std::make_unique<sim::TemporaryHome>("crash");
        home_ = temporaryHome_->path();
        std::filesystem::create_directories(home_ / "Documents");
        root_ = home_ / "Library" / "Caches" / "com.crashtrace.files";
        reportDir_ = root_ / "v5" / "reports" / "active" / "report-1";
        std::filesystem::create_directories(reportDir_);
        writeInfo(Dictionary{{"CFBundleIdentifier", Value("com.vantorel.Lumbrel")},
                             {"CFBundleVersion", Value("107")},
                             {"CFBundleShortVersionString", Value("2.4.1")}});
        sim::setMainBundlePath(bundle_.string());
    }

    void TearDown() override {
        RZRCTRContextSetInstallers({});
        sim::clearMainBundlePath();
        temporaryHome_.reset();
    }

    // Each call makes a new bundle: bundles are cached by their path.
    void writeInfo(const Dictionary& info) {
        bundle_ = home_ / ("Lumbrel-" + std::to_string(++bundles_) + ".app");
        ASSERT_TRUE(sim::useMainBundle(bundle_, info));
    }

    // Builds the context for the report directory and waits until it is
    // sealed.
    void initializeContext(const RZRCTRContextSettings& settings = {}) {
        report_ = RZRCTRInternalReport::reportWithPath(reportDir_.string(), "0123456789abcdef");
        ASSERT_TRUE(RZRCTRContextInitialize(report_.get(), settings, root_.string()));
        ASSERT_TRUE(RZRCTRContextWaitUntilInitialized(std::chrono::seconds(30)));
        ASSERT_TRUE(RZRCTRContextIsInitialized());
    }

    // Builds the context with these installers and waits until the loaded
    // images are tracked.
    void initializeCapture(const RZRCTRContextInstallers& installers = captureInstallers()) {
        RZRCTRContextSetInstallers(installers);
        initializeContext();
        RZRCTRBinaryImageWaitForPendingChanges();
    }

    std::filesystem::path file(const std::string& name) const { return reportDir_ / name; }
    std::string sdkLog() const { return readFile(file("sdk.log")); }

    // The sections of a record file by name, one JSON object a line. A line
    // that is not one is counted under "" and, unless the caller counts
    // such lines itself, fails the test.
    std::map<std::string, std::vector<nlohmann::json>> sections(
        const std::string& name = "signal.ctrrecord", bool linesMustParse = true) const {
        std::map<std::string, std::vector<nlohmann::json>> out;
        for (const auto& line : readLines(file(name))) {
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) {
                if (linesMustParse) ADD_FAILURE() << name << ": " << line;
                out[""].push_back(line);
                continue;
            }
            out[parsed.begin().key()].push_back(parsed.begin().value());
        }
        return out;
    }

    std::filesystem::path home_;
    std::filesystem::path root_;
    std::filesystem::path reportDir_;
    std::filesystem::path bundle_;
    std::shared_ptr<RZRCTRInternalReport> report_;
    std::unique_ptr<sim::TemporaryHome> temporaryHome_;
    int bundles_ = 0;
};

// The handlers found before set-up back, then the default action for every
// signal capture handles: the next test starts clean.
inline void removeCaptureHandlers() {
    if (_rzrctrContext.readonly != nullptr)
        RZRCTRSignalSafeInstallPreexistingHandlers(&_rzrctrContext.readonly->signal, -1, nullptr,
                                                   nullptr);
    for (const int signal : kRZRCTRHandledSignals) ::signal(signal, SIG_DFL);
}

// A context whose loaded images are tracked, as live unwinding needs.
class ImagesFixture : public CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        RZRCTRContextInstallers installers;
        installers.binaryImages = captureInstallers().binaryImages;
        initializeCapture(installers);
    }
};

}  // namespace crashtest
