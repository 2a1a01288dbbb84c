#include "services/crash/RZRCTRSignal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/mach/MachTesting.h"
#include "platform/runtime/Runtime.h"
#include "platform/testing/TemporaryFolder.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRMachException.h"
#include "services/crash/RZRCTRProcess.h"
#include "services/crash/RZRCTRSymbolResolver.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

using nlohmann::json;

__attribute__((noinline)) void nullDereference() {
    *static_cast<volatile int*>(nullptr) = 1;
    asm volatile("" ::: "memory");
}
// Through a pointer the optimizer cannot see through: a direct call to a
// function that only faults may be left out.
void (*volatile gNullDereference)() = nullDereference;
void crashNow() {
    gNullDereference();
}
__attribute__((noinline)) void divideByZero() {
    volatile int numerator = 7;
    volatile int zero = 0;
    volatile int result = numerator / zero;
    (void)result;
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void illegalInstruction() {
    __builtin_trap();
}
__attribute__((noinline)) void callAbort() {
    std::abort();
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void raiseAbort() {
    ::raise(SIGABRT);
    asm volatile("" ::: "memory");
}
// A breakpoint trap: the kernel reports it with the PC already past the
// instruction, so returning from the handler would carry on.
__attribute__((noinline)) void breakpointTrap() {
    asm volatile("int3" ::: "memory");
}
// A system call the process's own filter refuses with SIGSYS.
__attribute__((noinline)) void refusedSystemCall() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
    ::syscall(SYS_getppid);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) int overflowStack(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return overflowStack(depth + 1) + pad[0];
}

// Sets its frame pointer to the records it is given, which link to each
// other, and faults: every step of a walk through its call-frame
// information (CFA = frame pointer + 16) leads to the other record.
extern "C" void cycleOfFramesAndFault(std::uint64_t* records);
extern "C" char cycleOfFramesBody[];
asm(R"(
    .text
    .globl cycleOfFramesAndFault
    .type cycleOfFramesAndFault, @function
cycleOfFramesAndFault:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rbp
    .globl cycleOfFramesBody
cycleOfFramesBody:
    nop
    nop
    movl $1, 0
    ud2
    .cfi_endproc
    .size cycleOfFramesAndFault, .-cycleOfFramesAndFault
)");

int gEarlierCalls[2];
void earlierHandler(int signal, siginfo_t* info, void* context) {
    const char bytes[2] = {static_cast<char>(signal),
                           info != nullptr && context != nullptr ? 'i' : '-'};
    ::write(gEarlierCalls[1], bytes, 2);
    ::_exit(42);
}

class SignalTest : public crashtest::CrashFixture {
  protected:
    void initialize() { initializeCapture(); }
    void TearDown() override {
        crashtest::removeCaptureHandlers();
        CrashFixture::TearDown();
    }

    int crashChild(const std::function<void()>& body) { return crashtest::crashInChild(body); }
};

// Nearest of the crashing functions at or below pc.
const void* crashingFunctionOf(std::uint64_t pc) {
    const void* best = nullptr;
    std::uint64_t bestBase = 0;
    for (const void* start :
         {reinterpret_cast<const void*>(&nullDereference),
          reinterpret_cast<const void*>(&divideByZero),
          reinterpret_cast<const void*>(&illegalInstruction),
          reinterpret_cast<const void*>(&callAbort), reinterpret_cast<const void*>(&raiseAbort),
          reinterpret_cast<const void*>(&breakpointTrap),
          reinterpret_cast<const void*>(&refusedSystemCall),
          reinterpret_cast<const void*>(&overflowStack)}) {
        const auto base = reinterpret_cast<std::uint64_t>(start);
        if (pc >= base && pc < base + 256 && base > bestBase) {
            best = start;
            bestBase = base;
        }
    }
    return best;
}

TEST_F(SignalTest, EachKindOfCrashLeavesOneCompleteRecord) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    struct Case {
        const char* name;
        void (*crash)();
        const void* function;
        int signal;
        const char* codeName;
    };
    const Case cases[] = {
        {"null dereference", nullDereference, reinterpret_cast<const void*>(&nullDereference),
         SIGSEGV, nullptr},
        {"divide by zero", divideByZero, reinterpret_cast<const void*>(&divideByZero), SIGFPE,
         nullptr},
        {"illegal instruction", illegalInstruction,
         reinterpret_cast<const void*>(&illegalInstruction), SIGILL, nullptr},
        {"abort", callAbort, reinterpret_cast<const void*>(&callAbort), SIGABRT, "ABORT"},
        {"abort raised", raiseAbort, reinterpret_cast<const void*>(&raiseAbort), SIGABRT, "ABORT"},
        {"breakpoint trap", breakpointTrap, reinterpret_cast<const void*>(&breakpointTrap), SIGTRAP,
         nullptr},
        {"system call refused by a filter", refusedSystemCall,
         reinterpret_cast<const void*>(&refusedSystemCall), SIGSYS, nullptr},
        {"stack overflow", [] { overflowStack(0); }, reinterpret_cast<const void*>(&overflowStack),
         SIGSEGV, nullptr},
        {"stack overflow on a later thread",
         [] {
             std::thread([] {
                 RZRCTRSignalInstallAltStackForCurrentThread();
                 overflowStack(0);
             }).join();
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        // A plain thread of the program's own: its stack comes with it.
        {"stack overflow on a plain later thread",
         [] { std::thread([] { overflowStack(0); }).join(); },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        {"stack overflow on a C11 thread",
         [] {
             thrd_t thread;
             if (::thrd_create(
                     &thread, [](void*) { return overflowStack(0); }, nullptr) != thrd_success)
                 ::_exit(3);
             ::thrd_join(thread, nullptr);
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        {"stack overflow in a timer's notification thread",
         [] {
             ::alarm(20);
             sigevent event{};
             event.sigev_notify = SIGEV_THREAD;
             event.sigev_notify_function = [](sigval) { overflowStack(0); };
             timer_t timer;
             if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) ::_exit(3);
             const itimerspec once{{0, 0}, {0, 1}};
             ::timer_settime(timer, 0, &once, nullptr);
             for (;;) ::pause();
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        // A thread's thread_local objects are destroyed as it leaves, its
        // alternate stack still in place.
        {"stack overflow in a thread_local destructor",
         [] {
             struct Overflowing {
                 ~Overflowing() { overflowStack(0); }
             };
             std::thread([] {
                 thread_local Overflowing object;
                 static_cast<void>(object);
             }).join();
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        // exit() destroys the main thread's thread_local objects before it
        // runs these.
        {"stack overflow in an exit handler",
         [] {
             std::atexit([] { overflowStack(0); });
             std::exit(0);
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
        {"stack overflow in a static destructor",
         [] {
             struct Overflowing {
                 ~Overflowing() { overflowStack(0); }
             };
             static Overflowing object;
             std::exit(0);
         },
         reinterpret_cast<const void*>(&overflowStack), SIGSEGV, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("signal.ctrrecord"));
        __atomic_store_n(&_rzrctrContext.writable->crashOccurred, false, __ATOMIC_SEQ_CST);
        const int status = crashChild(c.crash);
        EXPECT_TRUE(crashtest::diedOfSignal(status, c.signal)) << status;
        auto all = sections();
        for (const char* name : {"signal", "threads", "runtime", "dispatch_queue_names",
                                 "thread_names", "process_stats", "storage"})
            EXPECT_EQ(all[name].size(), 1u) << name;
        if (all["signal"].size() != 1 || all["threads"].size() != 1) continue;
        const json& signal = all["signal"][0];
        EXPECT_EQ(signal["number"], c.signal);
        if (c.codeName != nullptr) {
            EXPECT_EQ(signal["code_name"], c.codeName);
        } else {
            EXPECT_TRUE(signal["code_name"].is_null());
        }
        int crashed = 0;
        for (const json& thread : all["threads"][0]) {
            if (!thread.value("crashed", false)) continue;
            ++crashed;
            ASSERT_TRUE(thread.contains("stacktrace"));
            ASSERT_FALSE(thread["stacktrace"].empty());
            if (c.function != nullptr) {
                // Frames after the crashed one hold return addresses, which
                // may lie just past a call that ends its function.
                bool inFunction = false;
                for (const json& pc : thread["stacktrace"])
                    for (const std::uint64_t at :
                         {pc.get<std::uint64_t>(), pc.get<std::uint64_t>() - 1})
                        inFunction |= crashingFunctionOf(at) == c.function;
                EXPECT_TRUE(inFunction) << thread["stacktrace"].dump();
            }
        }
        EXPECT_EQ(crashed, 1);
    }
}

TEST_F(SignalTest, ASignalFromAnotherProcessEndsTheProcessAfterRecording) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    for (const int sent : {SIGBUS, SIGABRT, SIGTRAP}) {
        SCOPED_TRACE(sent);
        std::filesystem::remove(file("signal.ctrrecord"));
        __atomic_store_n(&_rzrctrContext.writable->crashOccurred, false, __ATOMIC_SEQ_CST);
        int ready[2];
        int hold[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(hold), 0);
        const pid_t pid = crashtest::startChild(
            [&] {
                ::write(ready[1], "r", 1);
                char byte;
                ::read(hold[0], &byte, 1);  // nobody writes: only the signal ends this
                ::_exit(7);
            },
            {.adoptContext = true, .defaultFaultActions = false});
        ASSERT_GT(pid, 0);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::kill(pid, sent);
        const int status = crashtest::waitForChild(pid);
        EXPECT_TRUE(crashtest::diedOfSignal(status, sent)) << status;
        EXPECT_EQ(sections()["signal"].size(), 1u);
        EXPECT_EQ(sections()["storage"].size(), 1u);
        for (const int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    }
}

TEST_F(SignalTest, SeveralThreadsCrashingAtOnceLeaveOneRecord) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    const int status = crashChild([] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(nullDereference);
        for (auto& thread : threads) thread.join();
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    auto all = sections();
    EXPECT_EQ(all["signal"].size(), 1u);
    ASSERT_EQ(all["threads"].size(), 1u);
    int crashed = 0;
    for (const json& thread : all["threads"][0]) crashed += thread.value("crashed", false) ? 1 : 0;
    EXPECT_EQ(crashed, 1);
    EXPECT_EQ(all["process_stats"].size(), 1u);
    EXPECT_EQ(all["storage"].size(), 1u);
}

TEST_F(SignalTest, EarlierHandlersAreCalledOnceAndIgnoredOnesNever) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    ASSERT_EQ(::pipe(gEarlierCalls), 0);
    struct sigaction earlier {};
    earlier.sa_sigaction = earlierHandler;
    earlier.sa_flags = SA_SIGINFO;
    sigemptyset(&earlier.sa_mask);
    ::sigaction(SIGSEGV, &earlier, nullptr);
    ::signal(SIGTRAP, SIG_IGN);
    initialize();

    int status = crashChild(nullDereference);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
    char calls[8] = {};
    EXPECT_EQ(::read(gEarlierCalls[0], calls, sizeof calls), 2);
    EXPECT_EQ(calls[0], SIGSEGV);
    EXPECT_EQ(calls[1], 'i');
    // The program's handler ended the process, not the signal: no crash.
    EXPECT_EQ(sections()["signal"].size(), 0u);

    // An ignored signal stays ignored: the process goes on, no crash.
    std::filesystem::remove(file("signal.ctrrecord"));
    status = crashChild([] { ::raise(SIGTRAP); });
    EXPECT_TRUE(crashtest::exitedCleanly(status)) << status;
    EXPECT_EQ(sections()["signal"].size(), 0u);
    ::close(gEarlierCalls[0]);
    ::close(gEarlierCalls[1]);
}

// A signal the program ignored before set-up is no crash when it is sent: no
// record, and capture stays armed for the real one. A fault the kernel forces
// past the ignoring action is one.
TEST_F(SignalTest, IgnoredSignalsSentToTheProcessLeaveNoRecordAndCaptureArmed) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        int ignored;
        void (*crash)();
        int diedOf;
    };
    const Case cases[] = {
        {"abort raised", SIGABRT, [] { ::raise(SIGABRT), crashNow(); }, SIGSEGV},
        {"trap raised", SIGTRAP, [] { ::raise(SIGTRAP), crashNow(); }, SIGSEGV},
        {"bad system call raised", SIGSYS, [] { ::raise(SIGSYS), crashNow(); }, SIGSEGV},
        {"breakpoint trap", SIGTRAP, breakpointTrap, SIGTRAP},
        {"system call refused by a filter", SIGSYS, refusedSystemCall, SIGSYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("signal.ctrrecord"));
        const int status = crashChild([this, &c] {
            ::alarm(20);
            ::signal(c.ignored, SIG_IGN);
            initialize();
            c.crash();
        });
        EXPECT_TRUE(crashtest::diedOfSignal(status, c.diedOf)) << status;
        auto all = sections();
        ASSERT_EQ(all["signal"].size(), 1u);
        EXPECT_EQ(all["signal"][0]["number"], c.diedOf);
        EXPECT_EQ(all["threads"].size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(root_ / "previously-crashed"));
        std::filesystem::remove(root_ / "previously-crashed");
    }
}

// The handlers are in place before set-up has finished. From the first one
// on, exactly one thread claims a crash: set-up is held at that point by
// opening the sealed flag again.
TEST_F(SignalTest, CrashesWhileSetUpIsStillRunningAreClaimedOnce) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        void (*crash)();
        std::size_t records;
    };
    const Case cases[] = {
        // The second faults while the first is recording, and cannot be
        // stopped for it: it blocks the capture signal.
        {"two threads crash at once",
         [] {
             std::thread second([] {
                 sigset_t capture;
                 sigemptyset(&capture);
                 sigaddset(&capture, SIGRTMIN + 4);
                 ::pthread_sigmask(SIG_BLOCK, &capture, nullptr);
                 struct stat record {};
                 while (::stat(_rzrctrContext.readonly->signal.path, &record) != 0 ||
                        record.st_size == 0)
                     std::this_thread::yield();
                 crashNow();
             });
             crashNow();
         },
         1},
        // As when a recorded exception aborts: the thread that claimed the
        // crash faults again.
        {"a fault while recording",
         [] {
             if (!RZRCTRSignalClaimCrashForCurrentThread()) ::_exit(3);
             crashNow();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("signal.ctrrecord"));
        const int status = crashChild([this, &c] {
            ::alarm(20);  // a hang ends the child with SIGALRM
            initialize();
            RZRCTRContextBaseDeinit();
            c.crash();
        });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        std::size_t signals = 0;
        std::size_t threads = 0;
        for (const auto& line : crashtest::readLines(file("signal.ctrrecord"))) {
            const json parsed = json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object() && parsed.size() == 1) << line;
            signals += parsed.contains("signal") ? 1 : 0;
            threads += parsed.contains("threads") ? 1 : 0;
        }
        EXPECT_EQ(signals, c.records);
        EXPECT_EQ(threads, c.records);
    }
}

// A child forked after set-up that crashes leaves nothing in its parent's
// report; the parent's own crash later is the one recorded.
TEST_F(SignalTest, AForkedChildsCrashLeavesTheParentsReportAlone) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    const int status = crashChild([] {
        ::alarm(20);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            crashNow();
            ::_exit(0);
        }
        int grandchildStatus = 0;
        ::waitpid(grandchild, &grandchildStatus, 0);
        if (!crashtest::diedOfSignal(grandchildStatus, SIGSEGV)) ::_exit(3);
        callAbort();
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGABRT)) << status;
    auto all = sections();
    ASSERT_EQ(all["signal"].size(), 1u);
    EXPECT_EQ(all["signal"][0]["number"], SIGABRT);
    EXPECT_EQ(all["threads"].size(), 1u);
    EXPECT_TRUE(report_->crashedOnDate().has_value());
}

int gCaptureSignalsSeen;

// The capture signal's handler is ours only while threads are being
// stopped: after a capture the process survives (an exception message,
// whose sender goes on once it is answered), its own is back and the
// threads held for the capture run again.
TEST_F(SignalTest, TheProgramsHandlerOfTheCaptureSignalComesBackAfterACapture) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const int status = crashChild([this] {
        ::alarm(20);
        ::signal(SIGRTMIN + 4, [](int) { ++gCaptureSignalsSeen; });
        RZRCTRContextInstallers installers = crashtest::captureInstallers();
        installers.machException = [] {
            RZRCTRMachExceptionInit(&_rzrctrContext.readonly->machException);
        };
        initializeCapture(installers);
        // A thread that stops for the capture, and one that blocks the signal.
        int hold[2];
        if (::pipe(hold) != 0) ::_exit(10);
        std::thread parked([fd = hold[0]] {
            char byte;
            ::read(fd, &byte, 1);
        });
        std::thread blocking([fd = hold[0]] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            char byte;
            ::read(fd, &byte, 1);
            ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        });
        if (sim::MachExceptions::raise(static_cast<pid_t>(::syscall(SYS_gettid)), EXC_BAD_ACCESS,
                                       {KERN_INVALID_ADDRESS, 0x40}) != KERN_SUCCESS)
            ::_exit(11);
        ::write(hold[1], "gg", 2);
        parked.join();
        blocking.join();
        ::raise(SIGRTMIN + 4);
        ::_exit(gCaptureSignalsSeen == 1 ? 0 : 20 + gCaptureSignalsSeen);
    });
    EXPECT_TRUE(crashtest::exitedCleanly(status))
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(crashtest::readLines(file("mach_exception.ctrrecord")).empty(), false);
}

// More threads than a record holds: the crashed one is recorded wherever
// the list puts it, every other one is counted, and those past the limit are
// stopped too, however long a loaded machine takes to schedule them all. One
// that blocks the capture signal cannot be: the capture goes on without it
// and says so.
TEST_F(SignalTest, AProcessWithMoreThreadsThanARecordHoldsRecordsTheCrashedOne) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    constexpr int kParked = 600;
    struct Case {
        const char* name;
        bool lastBlocksCapture;
        const char* logged;
    };
    const Case cases[] = {
        {"all stop", false, nullptr},
        {"the last one past the limit blocks the capture signal", true,
         "1 threads past the limit did not stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("signal.ctrrecord"));
        const std::size_t logBefore = sdkLog().size();
        __atomic_store_n(&_rzrctrContext.writable->crashOccurred, false, __ATOMIC_SEQ_CST);
        const int status = crashChild([&c] {
            ::alarm(20);
            int hold[2];
            if (::pipe(hold) != 0) ::_exit(10);
            std::vector<std::thread> parked;
            for (int i = 0; i < kParked; ++i)
                parked.emplace_back(
                    [fd = hold[0], block = c.lastBlocksCapture && i == kParked - 1] {
                        if (block) {
                            sigset_t capture;
                            sigemptyset(&capture);
                            sigaddset(&capture, SIGRTMIN + 4);
                            ::pthread_sigmask(SIG_BLOCK, &capture, nullptr);
                        }
                        char byte;
                        ::read(fd, &byte, 1);
                    });
            // Started last, so listed last.
            std::thread(crashNow).join();
        });
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        auto all = sections();
        ASSERT_EQ(all["threads"].size(), 1u);
        ASSERT_EQ(all["process_stats"].size(), 1u);
        const json& threads = all["threads"][0];
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(kRZRCTRProcessMaxThreads));
        int crashed = 0;
        for (const json& thread : threads) {
            if (!thread.value("crashed", false)) continue;
            ++crashed;
            EXPECT_FALSE(thread["stacktrace"].empty());
        }
        EXPECT_EQ(crashed, 1);
        const json& stats = all["process_stats"][0];
        // The main thread, the parked ones and the crashed one.
        EXPECT_EQ(stats["thread_count"], kParked + 2);
        EXPECT_EQ(stats["threads_not_recorded"], kParked + 2 - kRZRCTRProcessMaxThreads);
        const std::string log = sdkLog().substr(logBefore);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // Every other thread stopped.
        std::size_t notStopped = 0;
        for (auto at = log.find("did not stop"); at != std::string::npos;
             at = log.find("did not stop", at + 1))
            ++notStopped;
        EXPECT_EQ(notStopped, c.logged != nullptr ? 1u : 0u) << log;
    }
}

// A worker thread the dispatch pool starts after set-up overflows its stack
// inside a block: recorded on its alternate stack, with its queue's name.
TEST_F(SignalTest, AStackOverflowOnALaterQueueThreadIsRecorded) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    const int status = crashChild([] {
        ::alarm(20);  // ends a child whose crash went unhandled and hung
        DispatchQueue::create("com.lumbrel.test.overflow")->async([] { overflowStack(0); });
        DispatchSemaphore never;
        never.wait();
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    auto all = sections();
    ASSERT_EQ(all["signal"].size(), 1u);
    ASSERT_EQ(all["threads"].size(), 1u);
    ASSERT_EQ(all["dispatch_queue_names"].size(), 1u);
    const json& threads = all["threads"][0];
    const json& queues = all["dispatch_queue_names"][0];
    ASSERT_EQ(threads.size(), queues.size());
    int crashed = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (!threads[i].value("crashed", false)) continue;
        ++crashed;
        EXPECT_EQ(queues[i], "com.lumbrel.test.overflow");
        bool inFunction = false;
        for (const json& pc : threads[i]["stacktrace"])
            inFunction |= crashingFunctionOf(pc.get<std::uint64_t>()) ==
                          reinterpret_cast<const void*>(&overflowStack);
        EXPECT_TRUE(inFunction) << threads[i]["stacktrace"].dump();
    }
    EXPECT_EQ(crashed, 1);
}

TEST_F(SignalTest, AMessageToAFreedReceiverRecordsItsSelector) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
#ifndef __OPTIMIZE__
    GTEST_SKIP() << "where the dispatcher faults depends on the optimised build";
#endif
    initialize();
    const int status = crashChild([] {
        // Reading the class of a receiver that is long gone.
        objc_msgSendv(reinterpret_cast<RuntimeObject*>(0x40), SEL("crashingSelector:"), {});
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    auto all = sections();
    ASSERT_EQ(all["runtime"].size(), 1u);
    EXPECT_EQ(all["runtime"][0]["objc_selector"], "crashingSelector:");
}

// Writes what the start-up check prints to standard error.
std::string checkHandlersOutput() {
    sim::TemporaryFolder folder("crash-check");
    const auto path = folder / "stderr.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    RZRCTRSignalCheckHandlers();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    return crashtest::readFile(path);
}

TEST_F(SignalTest, TheStartUpCheckNamesHandlersSomeoneElseInstalled) {
    initialize();
    EXPECT_EQ(checkHandlersOutput(), "");
    struct sigaction other {};
    other.sa_handler = reinterpret_cast<void (*)(int)>(&::abort);  // only looked up, never run
    sigemptyset(&other.sa_mask);
    ::sigaction(SIGBUS, &other, nullptr);
    ::signal(SIGTRAP, SIG_IGN);
    EXPECT_EQ(checkHandlersOutput(),
              "[Crashtrace] The signal SIGBUS has a non-Crashtrace handler (abort).  This will "
              "interfere with reporting.\n"
              "[Crashtrace] The signal SIGTRAP has a non-Crashtrace handler ((null)).  This will "
              "interfere with reporting.\n");
}

RZRCTRSignalReadOnlyContext gRestoring;
int handledSlot(int signal) {
    for (int i = 0; i < kRZRCTRSignalCount; ++i)
        if (kRZRCTRHandledSignals[i] == signal) return i;
    return -1;
}

// The handler runs on its alternate stack, where the kernel refuses to put
// back the earlier one: the earlier handler must still be reached.
TEST(SignalRestore, EarlierHandlersComeBackWhileRunningOnTheAlternateStack) {
    const int status = crashtest::runInChild([] {
        std::memset(static_cast<void*>(&gRestoring), 0, sizeof gRestoring);
        static char earlierStack[65536];
        gRestoring.originalStack.ss_sp = earlierStack;
        gRestoring.originalStack.ss_size = sizeof earlierStack;
        struct sigaction earlier {};
        earlier.sa_sigaction = [](int, siginfo_t*, void*) { ::_exit(42); };
        earlier.sa_flags = SA_SIGINFO;
        sigemptyset(&earlier.sa_mask);
        gRestoring.originalActions[handledSlot(SIGTRAP)] = earlier;
        RZRCTRSignalInstallAltStackForCurrentThread();
        struct sigaction ours {};
        ours.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
            RZRCTRSignalSafeInstallPreexistingHandlers(&gRestoring, signal, info, context);
            ::_exit(1);
        };
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        ::sigaction(SIGTRAP, &ours, nullptr);
        ::raise(SIGTRAP);
        ::_exit(2);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
}

// The process's size in KiB.
long virtualKiB() {
    std::istringstream status(crashtest::readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// Threads started through the wrapper on stacks of the test's own (which the
// C library neither maps nor keeps), all alive at once: the alternate
// stacks they had, 0 for none.
std::vector<std::uintptr_t> alternateStacksOfConcurrentThreads(char* stacks, int count,
                                                               std::size_t stackSize) {
    struct Shared {
        pthread_barrier_t allStarted;
        std::vector<std::uintptr_t> seen;
    } shared;
    shared.seen.assign(static_cast<std::size_t>(count), 0);
    ::pthread_barrier_init(&shared.allStarted, nullptr, static_cast<unsigned>(count));
    struct Slot {
        Shared* shared;
        std::size_t index;
    };
    std::vector<Slot> slots;
    for (int i = 0; i < count; ++i) slots.push_back({&shared, static_cast<std::size_t>(i)});
    std::vector<pthread_t> threads(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstack(&attributes, stacks + static_cast<std::size_t>(i) * stackSize,
                                stackSize);
        const auto routine = [](void* raw) -> void* {
            auto* slot = static_cast<Slot*>(raw);
            stack_t stack{};
            ::sigaltstack(nullptr, &stack);
            if ((stack.ss_flags & SS_DISABLE) == 0)
                slot->shared->seen[slot->index] = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
            ::pthread_barrier_wait(&slot->shared->allStarted);
            return nullptr;
        };
        if (::pthread_create(&threads[static_cast<std::size_t>(i)], &attributes, routine,
                             &slots[static_cast<std::size_t>(i)]) != 0)
            ::_exit(10);
        ::pthread_attr_destroy(&attributes);
    }
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
    ::pthread_barrier_destroy(&shared.allStarted);
    return shared.seen;
}

// Ended threads' alternate stacks are kept for the next ones only up to a
// bound (32 of 256 KiB): a process that starts many threads, many at once,
// grows by no more than that, and no stack serves two live threads.
TEST_F(SignalTest, EndedThreadsGiveTheirAlternateStacksBackWithinABound) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const int status = crashtest::runInChild([] {
        constexpr int kAtOnce = 128;
        constexpr int kRounds = 20;
        constexpr std::size_t kStackSize = 64 * 1024;
        constexpr long kBoundKiB = 32 * 256 + 4 * 1024;
        auto* stacks =
            static_cast<char*>(::mmap(nullptr, kAtOnce * kStackSize, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (stacks == MAP_FAILED) ::_exit(11);
        stack_t own{};
        ::sigaltstack(nullptr, &own);
        const long before = virtualKiB();
        for (int round = 0; round < kRounds; ++round) {
            auto seen = alternateStacksOfConcurrentThreads(stacks, kAtOnce, kStackSize);
            std::sort(seen.begin(), seen.end());
            if (seen.front() == 0) ::_exit(20);
            if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) ::_exit(21);
            if (std::binary_search(seen.begin(), seen.end(),
                                   reinterpret_cast<std::uintptr_t>(own.ss_sp)))
                ::_exit(22);
            if (virtualKiB() - before > kBoundKiB) ::_exit(30 + std::min(round, 50));
        }
    });
    EXPECT_TRUE(crashtest::exitedCleanly(status))
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
}

TEST_F(SignalTest, ThreadsStartedBeforeSetUpGetAnAlternateStack) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    int answer[2];
    int go[2];
    ASSERT_EQ(::pipe(answer), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::thread earlier([&] {
        char byte;
        ::read(go[0], &byte, 1);
        stack_t stack{};
        ::sigaltstack(nullptr, &stack);
        const char enabled = (stack.ss_flags & SS_DISABLE) == 0 ? 'y' : 'n';
        ::write(answer[1], &enabled, 1);
    });
    initialize();
    ::write(go[1], "g", 1);
    char enabled = 0;
    ASSERT_EQ(::read(answer[0], &enabled, 1), 1);
    earlier.join();
    EXPECT_EQ(enabled, 'y');
    for (const int fd : {answer[0], answer[1], go[0], go[1]}) ::close(fd);
}

// Set-up touches no other thread: one that blocks every signal and unblocks
// them later lives on, a poll under way is not cut short, and threads started
// later have their alternate stack.
TEST_F(SignalTest, SetUpLeavesTheOtherThreadsOfAHealthyProcessAlone) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const int status = crashChild([this] {
        ::alarm(20);
        int wake[2];
        int unblock[2];
        if (::pipe(wake) != 0 || ::pipe(unblock) != 0) ::_exit(10);
        std::atomic<int> blockedReady{0};
        std::atomic<int> pollResult{-2};
        std::atomic<pid_t> pollThread{0};
        std::thread blocked([&] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            blockedReady = 1;
            char byte;
            while (::read(unblock[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        });
        std::thread poller([&] {
            pollThread = static_cast<pid_t>(::syscall(SYS_gettid));
            pollfd entry{wake[0], POLLIN, 0};
            const int got = ::poll(&entry, 1, -1);
            pollResult = got < 0 ? -errno : got;
        });
        // Until the poll is under way in the kernel.
        const auto inPoll = [&] {
            const pid_t thread = pollThread;
            if (thread == 0) return false;
            const std::string syscall =
                crashtest::readFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
            return syscall.rfind("7 ", 0) == 0 || syscall.rfind("271 ", 0) == 0;
        };
        while (blockedReady == 0 || !inPoll()) std::this_thread::yield();
        initialize();
        char lateStack = 0;
        std::thread([&] {
            stack_t stack{};
            ::sigaltstack(nullptr, &stack);
            lateStack = (stack.ss_flags & SS_DISABLE) == 0 ? 'y' : 'n';
        }).join();
        ::write(unblock[1], "u", 1);
        blocked.join();
        ::write(wake[1], "w", 1);
        poller.join();
        if (pollResult != 1) ::_exit(20 + (pollResult == -EINTR ? 1 : 2));
        if (lateStack != 'y') ::_exit(30);
        ::_exit(0);
    });
    EXPECT_TRUE(crashtest::exitedCleanly(status))
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_FALSE(std::filesystem::exists(file("signal.ctrrecord")) &&
                 !crashtest::readFile(file("signal.ctrrecord")).empty());
}

class LibraryCrashTest : public SignalTest {
  protected:
    void expectComplete(int status) {
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
        auto all = sections();
        for (const char* name : {"signal", "threads", "runtime", "dispatch_queue_names",
                                 "thread_names", "process_stats", "storage"})
            EXPECT_EQ(all[name].size(), 1u) << name;
    }
    std::vector<std::pair<std::string, json>> images() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& line : crashtest::readLines(file("binary_images.ctrrecord"))) {
            const json parsed = json::parse(line);
            out.emplace_back(parsed.begin().key(), parsed.begin().value());
        }
        return out;
    }
    const json* crashedThread() {
        static json threads;
        auto all = sections();
        if (all["threads"].size() != 1) return nullptr;
        threads = all["threads"][0];
        for (const json& thread : threads)
            if (thread.value("crashed", false)) return &thread;
        return nullptr;
    }
};

// The library is known at set-up and gone at the crash: its tables must not
// be read, and the record says it went.
TEST_F(LibraryCrashTest, ACallIntoALibraryUnloadedAfterSetUpLeavesACompleteRecord) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const int status = crashChild([this] {
        ::alarm(20);
        void* handle = ::dlopen(CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) ::_exit(10);
        initialize();
        auto* answer = reinterpret_cast<int (*)(int)>(::dlsym(handle, "crashTestPluginAnswer"));
        ::dlclose(handle);
        if (::dlopen(CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD) != nullptr) ::_exit(11);
        answer(1);
    });
    expectComplete(status);
    EXPECT_TRUE(std::filesystem::exists(root_ / "previously-crashed"));
    std::string loadedBase;
    bool unloaded = false;
    for (const auto& [kind, entry] : images()) {
        if (kind == "load" && entry["path"] == CRASH_TEST_PLUGIN) loadedBase = entry["base"].dump();
        if (kind == "unload" && !loadedBase.empty() && entry["base"].dump() == loadedBase)
            unloaded = true;
    }
    EXPECT_FALSE(loadedBase.empty());
    EXPECT_TRUE(unloaded);
}

// Another library, loaded after set-up where one known at set-up was
// unloaded: the record says the first went and the second came, by their
// build-ids, though both sit at one base.
TEST_F(LibraryCrashTest, ALibraryLoadedWhereAnUnloadedOneWasIsRecordedAsItself) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const auto baseOf = [](void* handle) {
        link_map* map = nullptr;
        ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
        return map != nullptr ? map->l_addr : 0;
    };
    const int status = crashChild([this, &baseOf] {
        ::alarm(20);
        void* first = ::dlopen(CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (first == nullptr) ::_exit(10);
        const auto firstBase = baseOf(first);
        initialize();
        ::dlclose(first);
        void* second = ::dlopen(CRASH_TEST_OTHER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (second == nullptr) ::_exit(11);
        // The loader puts a library of the same size into the hole left.
        if (baseOf(second) != firstBase) ::_exit(12);
        reinterpret_cast<void (*)(int*)>(::dlsym(second, "crashTestPluginFault"))(nullptr);
    });
    expectComplete(status);
    std::map<std::string, std::vector<json>> byPath;
    std::vector<json> unloads;
    for (const auto& [kind, entry] : images()) {
        if (kind == "load" && entry["path"].is_string())
            byPath[entry["path"].get<std::string>()].push_back(entry);
        if (kind == "unload") unloads.push_back(entry);
    }
    ASSERT_EQ(byPath[CRASH_TEST_PLUGIN].size(), 1u);
    ASSERT_EQ(byPath[CRASH_TEST_OTHER_PLUGIN].size(), 1u);
    const json& first = byPath[CRASH_TEST_PLUGIN][0];
    const json& second = byPath[CRASH_TEST_OTHER_PLUGIN][0];
    EXPECT_EQ(first["base"], second["base"]);
    EXPECT_NE(first["uuid"], second["uuid"]);
    int firstUnloaded = 0;
    for (const json& unload : unloads)
        firstUnloaded += unload["base"] == first["base"] && unload["uuid"] == first["uuid"];
    EXPECT_EQ(firstUnloaded, 1);
    // Symbolication puts the crash in the second.
    const json* crashed = crashedThread();
    ASSERT_NE(crashed, nullptr);
    ASSERT_FALSE((*crashed)["stacktrace"].empty());
    RZRCTRSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(file("binary_images.ctrrecord")));
    const auto image =
        resolver.loadedBinaryImageForPC((*crashed)["stacktrace"][0].get<std::uint64_t>());
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ((*image)["uuid"].asString(), second["uuid"].get<std::string>());
}

__attribute__((noinline)) void callIntoPlugin(void (*fault)(int*)) {
    fault(nullptr);
    asm volatile("" ::: "memory");
}

// Loaded after set-up, nobody told: the crash finds its image and unwinds
// through its own call-frame information back to the caller.
TEST_F(LibraryCrashTest, ALibraryLoadedAfterSetUpGetsItsImageLineAndAFullUnwind) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    const int status = crashChild([] {
        ::alarm(20);
        void* handle = ::dlopen(CRASH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) ::_exit(10);
        callIntoPlugin(reinterpret_cast<void (*)(int*)>(::dlsym(handle, "crashTestPluginFault")));
    });
    expectComplete(status);
    int loads = 0;
    for (const auto& [kind, entry] : images())
        if (kind == "load" && entry["path"] == CRASH_TEST_PLUGIN) ++loads;
    EXPECT_EQ(loads, 1);
    const json* crashed = crashedThread();
    ASSERT_NE(crashed, nullptr);
    bool inCaller = false;
    for (const json& pc : (*crashed)["stacktrace"]) {
        const auto address = pc.get<std::uint64_t>();
        const auto start = reinterpret_cast<std::uint64_t>(&callIntoPlugin);
        inCaller |= address >= start && address < start + 64;
    }
    EXPECT_TRUE(inCaller) << (*crashed)["stacktrace"].dump();
    EXPECT_GE((*crashed)["stacktrace"].size(), 5u) << (*crashed)["stacktrace"].dump();
}

// Frame records that lead to each other, read through call-frame
// information: the walk stops where the stack would go down, and the
// record is whole long before the child's alarm.
TEST_F(SignalTest, ACycleOfFramesThroughCallFrameInformationEndsTheWalk) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    const int status = crashChild([] {
        ::alarm(20);
        std::uint64_t records[8] = {};
        // Two records above this frame, each naming the other as its caller's.
        records[0] = reinterpret_cast<std::uint64_t>(&records[4]);
        records[1] = reinterpret_cast<std::uint64_t>(cycleOfFramesBody) + 1;
        records[4] = reinterpret_cast<std::uint64_t>(&records[0]);
        records[5] = reinterpret_cast<std::uint64_t>(cycleOfFramesBody) + 1;
        cycleOfFramesAndFault(records);
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    auto all = sections();
    for (const char* name : {"signal", "threads", "runtime", "process_stats", "storage"})
        EXPECT_EQ(all[name].size(), 1u) << name;
    ASSERT_EQ(all["threads"].size(), 1u);
    for (const json& thread : all["threads"][0]) {
        if (!thread.value("crashed", false)) continue;
        EXPECT_LE(thread["stacktrace"].size(), 4u) << thread["stacktrace"].dump();
        EXPECT_FALSE(thread.contains("repeat_count"));
    }
    EXPECT_LT(std::filesystem::file_size(file("sdk.log")), 64u * 1024);
}

}  // namespace
