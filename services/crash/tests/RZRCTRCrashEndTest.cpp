// How a crashed process ends, tried in children that really crash: as that
// crash, once, with its record, and never when the program handles the
// signal itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

__attribute__((noinline)) void nullDereference() {
    *static_cast<volatile int*>(nullptr) = 1;
    asm volatile("" ::: "memory");
}
void (*volatile gNullDereference)() = nullDereference;
void crashNow() {
    gNullDereference();
}

}  // namespace

// Reads address 0, then answers 7 from where a handler may move it on.
extern "C" int crashEndFaultThenResume();
extern "C" char crashEndResumeHere[];
asm(R"(
    .text
    .globl crashEndFaultThenResume
    .type crashEndFaultThenResume, @function
crashEndFaultThenResume:
    .cfi_startproc
    xorl %eax, %eax
    movl (%rax), %eax
    .globl crashEndResumeHere
crashEndResumeHere:
    movl $7, %eax
    ret
    .cfi_endproc
    .size crashEndFaultThenResume, .-crashEndFaultThenResume
)");

namespace {

// Where the program's handlers report what they saw.
int gReport[2];
void report(const char* text) {
    ::write(gReport[1], text, std::strlen(text));
}
std::string reported() {
    ::close(gReport[1]);
    std::string text;
    char buffer[64];
    for (ssize_t got; (got = ::read(gReport[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(gReport[0]);
    return text;
}

bool onAlternateStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
}

class CrashEndTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        ASSERT_EQ(::pipe(gReport), 0);
    }
    void TearDown() override {
        ::close(gReport[0]);
        ::close(gReport[1]);
        crashtest::removeCaptureHandlers();
        CrashFixture::TearDown();
    }
    void initialize() { initializeCapture(); }
    // A child that sets capture up itself, after whatever body does first,
    // so that a handler the body installs is the program's own earlier one.
    int crashChild(const std::function<void()>& before, const std::function<void()>& body) {
        return crashtest::runInChild(
            [&] {
                ::close(gReport[0]);
                before();
                initialize();
                body();
            },
            {.adoptContext = false, .defaultFaultActions = false, .alarmSeconds = 30});
    }
    // Before each case: no record, no marker, nothing reported.
    void reset() {
        fs::remove(file("signal.ctrrecord"));
        fs::remove(root_ / "previously-crashed");
        ::close(gReport[0]);
        ::close(gReport[1]);
        ASSERT_EQ(::pipe(gReport), 0);
    }
    fs::path marker() const { return root_ / "previously-crashed"; }
    // The record's sections by name; the cases count the lines that do not
    // parse (under "") themselves.
    std::map<std::string, std::vector<json>> sections() const {
        return CrashFixture::sections("signal.ctrrecord", false);
    }
};

void install(int signal, void (*handler)(int, siginfo_t*, void*), unsigned flags,
             const sigset_t* mask = nullptr) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = static_cast<int>(SA_SIGINFO | flags);
    sigemptyset(&action.sa_mask);
    if (mask != nullptr) action.sa_mask = *mask;
    ::sigaction(signal, &action, nullptr);
}

// What a folder holds: each entry's name with its contents.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename().string()] = crashtest::readFile(entry.path());
    return out;
}

// A link standing at the path of a file the crash writes leads outside the
// reporter's folders: a symbolic one to a file there or to a name that is
// not there yet, a hard one to a file there. The crash writes nothing
// through any of them.
TEST_F(CrashEndTest, NoCrashTimeFileIsWrittenThroughALinkAtItsPath) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    enum class Link { ToAFile, ToANewName, Hard };
    const std::pair<const char*, fs::path> files[] = {
        {"crashed marker", marker()},
        {"reporter's log", file("sdk.log")},
        {"signal record", file("signal.ctrrecord")},
    };
    const fs::path outside = home_ / "outside";
    for (const auto& [name, path] : files) {
        for (const Link link : {Link::ToAFile, Link::ToANewName, Link::Hard}) {
            SCOPED_TRACE(std::string(name) + " / link " + std::to_string(static_cast<int>(link)));
            reset();
            fs::remove_all(outside);
            fs::create_directories(outside);
            { std::ofstream(outside / "notes") << "private"; }
            const auto before = contentsOf(outside);
            const int status = crashChild([] {}, [&, path = path, link = link] {
                fs::remove(path);
                if (link == Link::Hard) {
                    fs::create_hard_link(outside / "notes", path);
                } else {
                    fs::create_symlink(outside / (link == Link::ToAFile ? "notes" : "made"), path);
                }
                crashNow();
            });
            EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
            EXPECT_TRUE(contentsOf(outside) == before) << "written outside through the link";
            fs::remove(path);
        }
    }
}

// The system call a thread is blocked in, as /proc tells; -1 while it runs.
long blockedIn(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string first;
    in >> first;
    if (first.empty() || first == "running") return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// A thread of a crashed process waiting in a call that the capture signal
// cuts short: it must never run on, and the process ends of its crash,
// never with the exit status the waiting thread would have chosen.
TEST_F(CrashEndTest, NoOtherThreadRunsOnAfterACrash) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        void (*wait)();
        std::vector<long> calls;
    };
    const Case cases[] = {
        {"sleep", [] { ::sleep(30); }, {SYS_nanosleep, SYS_clock_nanosleep}},
        {"poll", [] { ::poll(nullptr, 0, 30000); }, {SYS_poll, SYS_ppoll}},
        {"pause", [] { ::pause(); }, {SYS_pause, SYS_rt_sigsuspend}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int status = crashChild(
            [] {},
            [&c] {
                const pid_t waiting = static_cast<pid_t>(::syscall(SYS_gettid));
                std::thread([waiting, &c] {
                    for (;;) {
                        const long call = blockedIn(waiting);
                        if (std::find(c.calls.begin(), c.calls.end(), call) != c.calls.end()) break;
                        ::sched_yield();
                    }
                    crashNow();
                }).detach();
                c.wait();
                report("ran on");
                ::_exit(0);
            });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        EXPECT_EQ(reported(), "");
        auto all = sections();
        EXPECT_EQ(all["signal"].size(), 1u);
        EXPECT_EQ(all["threads"].size(), 1u);
        EXPECT_TRUE(fs::exists(marker()));
    }
}

sigjmp_buf gRecovery;

// Faults the program expects and handles itself are no crash: no record, no
// crashed marker, and capture stays armed for the abort that follows.
TEST_F(CrashEndTest, AFaultTheProgramHandlesItselfIsNoCrash) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        int signal;
        void (*handler)(int, siginfo_t*, void*);
        bool (*probe)();
    };
    const Case cases[] = {
        {"recovered with siglongjmp", SIGSEGV,
         [](int, siginfo_t*, void*) { ::siglongjmp(gRecovery, 1); },
         [] {
             if (sigsetjmp(gRecovery, 1) == 0) {
                 crashNow();
                 return false;
             }
             return true;
         }},
        {"recovered by rewriting the context", SIGSEGV,
         [](int, siginfo_t*, void* raw) {
             static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP] =
                 reinterpret_cast<greg_t>(crashEndResumeHere);
         },
         [] { return crashEndFaultThenResume() == 7; }},
        {"breakpoint handled", SIGTRAP, [](int, siginfo_t*, void*) { report("t"); },
         [] {
             asm volatile("int3");
             return true;
         }},
        {"processor feature probe", SIGILL,
         [](int, siginfo_t*, void* raw) {
             static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP] += 2;  // ud2
             report("i");
         },
         [] {
             asm volatile("ud2");
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int status = crashChild([&c] { install(c.signal, c.handler, 0); },
                                      [this, &c] {
                                          for (int i = 0; i < 2; ++i)
                                              if (!c.probe()) ::_exit(3);
                                          if (fs::exists(marker())) ::_exit(4);
                                          std::abort();
                                      });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGABRT)) << status;
        auto all = sections();
        ASSERT_EQ(all["signal"].size(), 1u);
        EXPECT_EQ(all["signal"][0]["number"], SIGABRT);
        EXPECT_EQ(all["threads"].size(), 1u);
        EXPECT_TRUE(fs::exists(marker()));
    }
}

// The program's handler runs as the kernel would run it: its mask (the
// signal itself too, unless it asked otherwise), once only when it asked
// for that, and on the alternate stack only when it asked for it, else on
// the interrupted stack, where it may use far more than an alternate stack
// holds.
TEST_F(CrashEndTest, TheProgramsHandlerRunsAsTheKernelWouldRunIt) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        unsigned flags;
        bool blockUser1;
        const char* seen;  // SIGUSR1 blocked, SIGSEGV blocked, on which stack
        int exitStatus;    // -1: died of SIGSEGV, recorded
    };
    const Case cases[] = {
        {"its mask", 0, true, "msp", 42},
        {"the signal not deferred", SA_NODEFER, false, "unp", 42},
        {"on the alternate stack", SA_ONSTACK, false, "usa", 42},
        {"once, then the default", SA_RESETHAND, false, "usp", -1},
    };
    static bool returns;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        returns = c.exitStatus < 0;
        const int status = crashChild(
            [&c] {
                sigset_t mask;
                sigemptyset(&mask);
                if (c.blockUser1) sigaddset(&mask, SIGUSR1);
                install(
                    SIGSEGV,
                    [](int, siginfo_t*, void*) {
                        sigset_t now;
                        ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
                        const bool alternate = onAlternateStack();
                        const char seen[] = {sigismember(&now, SIGUSR1) ? 'm' : 'u',
                                             sigismember(&now, SIGSEGV) ? 's' : 'n',
                                             alternate ? 'a' : 'p', '\0'};
                        report(seen);
                        // The fault happens again, under the default action.
                        if (returns) return;
                        if (!alternate) {
                            volatile char big[640 * 1024];
                            std::memset(const_cast<char*>(big), 1, sizeof big);
                        }
                        ::_exit(42);
                    },
                    c.flags, &mask);
            },
            crashNow);
        auto all = sections();
        if (c.exitStatus < 0) {
            EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
            ASSERT_EQ(all["signal"].size(), 1u);
            EXPECT_EQ(all["signal"][0]["number"], SIGSEGV);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
            EXPECT_EQ(all["signal"].size(), 0u);
        }
        EXPECT_EQ(reported(), c.seen);
    }
}

// Limits the process reaches on its own before it crashes: the crash still
// ends it of its own signal, with a record that reads back.
TEST_F(CrashEndTest, ACrashPastAProcessLimitEndsAsItselfWithItsRecord) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        std::function<void()> reach;
        bool wholeRecord;
    };
    const Case cases[] = {
        {"file-size limit",
         [] {
             const rlimit limit{4096, 4096};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         false},
        {"no descriptor left",
         [] {
             const rlimit limit{256, 256};
             ::setrlimit(RLIMIT_NOFILE, &limit);
             while (::dup(0) >= 0) {
             }
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int status = crashChild([] {},
                                      [&c] {
                                          c.reach();
                                          crashNow();
                                      });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        EXPECT_TRUE(fs::exists(marker()));
        auto all = sections();
        ASSERT_EQ(all["signal"].size(), 1u);
        EXPECT_EQ(all["signal"][0]["number"], SIGSEGV);
        // Cut at the limit, only the last line may be torn.
        EXPECT_LE(all[""].size(), c.wholeRecord ? 0u : 1u);
        if (c.wholeRecord) {
            for (const char* name : {"threads", "runtime", "process_stats", "storage"})
                EXPECT_EQ(all[name].size(), 1u) << name;
        } else {
            EXPECT_LE(fs::file_size(file("signal.ctrrecord")), 4096u);
        }
    }
}

// A record that cannot be written at all still leaves the crashed marker
// where its own folder can take it, and the process ends of its crash.
TEST_F(CrashEndTest, ARecordThatCannotBeWrittenStillLeavesTheCrashedMarker) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& reportDir);
    };
    const Case cases[] = {
        {"a folder where the record goes",
         [](const fs::path& reportDir) { fs::create_directory(reportDir / "signal.ctrrecord"); }},
        {"the report folder gone", [](const fs::path& reportDir) { fs::remove_all(reportDir); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fs::create_directories(reportDir_);
        const int status = crashChild([] {},
                                      [this, &c] {
                                          c.spoil(reportDir_);
                                          crashNow();
                                      });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        EXPECT_TRUE(fs::exists(marker()));
        fs::remove_all(reportDir_);
    }
}

}  // namespace
