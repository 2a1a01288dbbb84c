/*
 * Raises simulated Mach exceptions on the test's own thread and checks what the exception server
 * records and what it answers. A handled exception must leave one full record, give back the
 * earlier ports and signal actions, and reply with success, so that the fault can go on to whoever
 * was there before. Messages from another task, or during a crash already being recorded, must be
 * refused and change nothing. One test lets a real fault follow the reply in a child process, and
 * a last one checks the table from signals to exception masks.
 */
#include "services/crash/RZRCTRMachException.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/mach/MachTesting.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/tests/CrashTestSupport.h"

namespace {

using nlohmann::json;

// The kernel's thread id, which is the form in which the record names threads.
pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// What the kernel does for a fault in this function: the thread waits
// while the exception is handled.
__attribute__((noinline)) kern_return_t faultHere(exception_type_t exception,
                                                  std::vector<mach_exception_data_type_t> codes,
                                                  task_t task = MACH_PORT_NULL) {
    // The result is kept and the empty asm follows, so this call is not a tail call. The
    // function's frame stays on the stack while the server records, and the tests look for exactly
    // that frame.
    const kern_return_t result =
        sim::MachExceptions::raise(currentThread(), exception, codes, task);
    asm volatile("" ::: "memory");
    return result;
}

// The address is opaque to the compiler, which would otherwise drop the
// whole path as undefined.
volatile int* volatile gNowhere = nullptr;
__attribute__((noinline)) void nullDereference() {
    *gNowhere = 1;
}

bool isDefaultAction(int signal) {
    // With no new action given, sigaction just reports the current one, so asking changes nothing.
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// The exception ports of the task for the mask we take over.
std::vector<std::pair<exception_mask_t, mach_port_t>> exceptionPorts() {
    exception_mask_t masks[EXC_TYPES_COUNT];
    mach_port_t ports[EXC_TYPES_COUNT];
    exception_behavior_t behaviors[EXC_TYPES_COUNT];
    thread_state_flavor_t flavors[EXC_TYPES_COUNT];
    // Passed in as the room in the arrays and handed back as the number of entries filled. Beyond
    // that number the arrays are not initialised and must not be read.
    mach_msg_type_number_t count = EXC_TYPES_COUNT;
    task_get_exception_ports(mach_task_self(), kRZRCTRMachExceptionMask, masks, &count, ports,
                             behaviors, flavors);
    std::vector<std::pair<exception_mask_t, mach_port_t>> out;
    for (mach_msg_type_number_t i = 0; i < count; ++i) out.emplace_back(masks[i], ports[i]);
    return out;
}

class MachExceptionTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Also done before each test, so that ports registered by anything earlier do not pass for
        // the ones found at set-up.
        sim::MachExceptions::reset();
    }
    void TearDown() override {
        // Ends the server thread of this test.
        sim::MachExceptions::reset();
        // The server is stopped first, so it is not running while the handlers are removed and the
        // fixture is torn down.
        crashtest::removeCaptureHandlers();
        CrashFixture::TearDown();
    }
    static RZRCTRContextInstallers installers() {
        RZRCTRContextInstallers installers = crashtest::captureInstallers();
        // Adds the exception server to the usual capture installers. The context is looked up when
        // the installer runs, not when it is stored here.
        installers.machException = [] {
            RZRCTRMachExceptionInit(&_rzrctrContext.readonly->machException);
        };
        return installers;
    }
    void initialize() { initializeCapture(installers()); }
};

// Nearest start at or below pc among the test's own functions.
bool inFaultHere(std::uint64_t pc) {
    // The start itself does not count, since a return address lies behind a call. The 256 bytes
    // are an upper limit for the length of the function, which has to stay that short.
    const auto base = reinterpret_cast<std::uint64_t>(&faultHere);
    return pc > base && pc <= base + 256;
}

TEST_F(MachExceptionTest, AnExceptionIsRecordedOnceAndTheEarlierHandlersComeBack) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const struct {
        exception_type_t exception;
        std::vector<mach_exception_data_type_t> codes;
        const char* name;
        const char* codeName;
        // Whether another handler's port is registered before set-up, which must be counted in the
        // record and be in place again afterwards.
        bool earlierPort;
    } cases[] = {
        {EXC_BAD_ACCESS,
         {KERN_INVALID_ADDRESS, 0x40},
         "EXC_BAD_ACCESS",
         "KERN_INVALID_ADDRESS",
         false},
        {EXC_BAD_ACCESS,
         {KERN_PROTECTION_FAILURE, 0x1000},
         "EXC_BAD_ACCESS",
         "KERN_PROTECTION_FAILURE",
         true},
        {EXC_ARITHMETIC, {1, 0}, "EXC_ARITHMETIC", nullptr, false},
        {EXC_BAD_INSTRUCTION, {1}, "EXC_BAD_INSTRUCTION", nullptr, false},
        {EXC_BREAKPOINT, {}, "EXC_BREAKPOINT", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.codes.size()));
        // Drops the ports and the server of the case before. Without this, set-up would save those
        // as the earlier handlers.
        sim::MachExceptions::reset();
        mach_port_t earlier = MACH_PORT_NULL;
        if (c.earlierPort) {
            // A port able to receive, with a send right under the same name, registered for bad
            // access alone. That narrow mask must come back, not the wider one the server takes
            // over.
            mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &earlier);
            mach_port_insert_right(mach_task_self(), earlier, earlier, MACH_MSG_TYPE_MAKE_SEND);
            task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, earlier,
                                     EXCEPTION_DEFAULT, THREAD_STATE_NONE);
        }
        stack_t stackBefore{};
        ::sigaltstack(nullptr, &stackBefore);
        initialize();
        // Shows that the signal handlers really are installed. Without it, finding the default
        // actions at the end would prove nothing.
        ASSERT_FALSE(isDefaultAction(SIGSEGV));

        EXPECT_EQ(faultHere(c.exception, c.codes), KERN_SUCCESS);

        auto all = sections("mach_exception.ctrrecord");
        for (const char* name : {"mach_exception", "threads", "runtime", "dispatch_queue_names",
                                 "thread_names", "process_stats", "storage"})
            EXPECT_EQ(all[name].size(), 1u) << name;
        // Checked again as a hard stop, because the next line takes the first element.
        ASSERT_EQ(all["mach_exception"].size(), 1u);
        const json& record = all["mach_exception"][0];
        EXPECT_EQ(record["exception"], c.exception);
        EXPECT_EQ(record["codes"].size(), c.codes.size());
        // Bounded by both sizes, so a wrong number of codes is reported once above and does not
        // lead to reading past the end.
        for (std::size_t i = 0; i < c.codes.size() && i < record["codes"].size(); ++i)
            EXPECT_EQ(record["codes"][i].get<std::uint64_t>(),
                      static_cast<std::uint64_t>(c.codes[i]));
        EXPECT_EQ(record["name"], c.name);
        if (c.codeName != nullptr) {
            EXPECT_EQ(record["code_name"], c.codeName);
        } else {
            // The key is there with a null value when the exception has no named code, as for
            // arithmetic, bad instruction and breakpoint.
            EXPECT_TRUE(record["code_name"].is_null());
        }
        EXPECT_EQ(record["original_ports"], c.earlierPort ? 1 : 0);

        // The faulting thread, recorded from the server thread with its own
        // registers.
        ASSERT_EQ(all["threads"].size(), 1u);
        int crashed = 0;
        for (const json& thread : all["threads"][0]) {
            if (!thread.value("crashed", false)) continue;
            ++crashed;
            // The exception was raised by this very thread, so its id can be compared directly,
            // although the server did the recording.
            EXPECT_EQ(thread["thread_id"], currentThread());
            bool found = false;
            for (const json& pc : thread["stacktrace"])
                found |= inFaultHere(pc.get<std::uint64_t>());
            EXPECT_TRUE(found) << thread["stacktrace"].dump();
        }
        EXPECT_EQ(crashed, 1);
        // Signal set-up may have created the file already. What matters is that nothing was
        // written to it, or the same crash would be stored twice.
        EXPECT_FALSE(std::filesystem::exists(file("signal.ctrrecord")) &&
                     !crashtest::readFile(file("signal.ctrrecord")).empty());

        // Ports and signal actions are as they were before set-up.
        if (c.earlierPort) {
            const std::vector<std::pair<exception_mask_t, mach_port_t>> expected{
                {EXC_MASK_BAD_ACCESS, earlier}};
            EXPECT_EQ(exceptionPorts(), expected);
        } else {
            EXPECT_TRUE(exceptionPorts().empty());
        }
        for (const int signal : kRZRCTRHandledSignals) EXPECT_TRUE(isDefaultAction(signal));
        RZRCTRSignalSafeInstallPreexistingHandlers(&_rzrctrContext.readonly->signal, -1, nullptr,
                                                   nullptr);
        // This thread keeps its own alternate stack: the one saved at set-up
        // was the setting-up thread's, which that thread may still take
        // signals on.
        stack_t stackAfter{};
        ::sigaltstack(nullptr, &stackAfter);
        EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
    }
}

TEST_F(MachExceptionTest, AMessageThatMustNotBeRecordedIsAnsweredWithFailure) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const struct {
        const char* why;
        bool foreignTask;
        bool alreadyCrashed;
    } cases[] = {
        {"another task", true, false},
        // A signal handler is recording: it must be left to end the process.
        {"a crash already being recorded", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sim::MachExceptions::reset();
        initialize();
        // Sets the state a signal handler would have left when it began recording, before the
        // exception message arrives.
        if (c.alreadyCrashed) RZRCTRContextMarkHasCrashed();
        EXPECT_EQ(faultHere(EXC_BAD_ACCESS, {KERN_INVALID_ADDRESS, 0},
                            c.foreignTask ? sim::MachExceptions::foreignTask() : MACH_PORT_NULL),
                  KERN_FAILURE);
        EXPECT_TRUE(crashtest::readFile(file("mach_exception.ctrrecord")).empty());
        // Nothing was handed back: our port and signal handler stay.
        const auto ports = exceptionPorts();
        // One entry with the full mask and our own port shows that the server still holds what it
        // took over. A refused message must not trigger the handing back.
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].first, kRZRCTRMachExceptionMask);
        EXPECT_EQ(ports[0].second, _rzrctrContext.readonly->machException.port);
        EXPECT_FALSE(isDefaultAction(SIGSEGV));
    }
}

// The fault goes on after the reply, as the kernel would let it: into the
// signal actions that were there before, so the crash is recorded once.
TEST_F(MachExceptionTest, TheFaultAfterTheReplyEndsTheProcessWithoutASecondRecord) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    const std::string reportDir = reportDir_.string();
    const std::string root = root_.string();
    // Runs in a child, since the process has to die. The alarm ends it after 20 seconds if
    // something hangs, and the check for SIGSEGV then fails.
    const int status = crashtest::runInChild([&] {
        ::alarm(20);
        sim::MachExceptions::reset();
        RZRCTRContextSetInstallers(installers());
        auto report = RZRCTRInternalReport::reportWithPath(reportDir, "0123456789abcdef");
        // Set-up finishes in the background, so it is waited for. Exit code 3 means set-up failed
        // and 4 that the exception was not handled, which tells them apart in the status.
        if (!RZRCTRContextInitialize(report.get(), {}, root) ||
            !RZRCTRContextWaitUntilInitialized(std::chrono::seconds(10)))
            ::_exit(3);
        RZRCTRBinaryImageWaitForPendingChanges();
        if (faultHere(EXC_BAD_ACCESS, {KERN_INVALID_ADDRESS, 0}) != KERN_SUCCESS) ::_exit(4);
        // A real fault this time. The exception server has stepped back, so the default action for
        // SIGSEGV should end the child.
        nullDereference();
    });
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGSEGV)) << status;
    // The parent reads what the child left on disk. One section of each kind and an empty signal
    // file show that the second fault added nothing.
    auto all = sections("mach_exception.ctrrecord");
    EXPECT_EQ(all["mach_exception"].size(), 1u);
    EXPECT_EQ(all["threads"].size(), 1u);
    EXPECT_EQ(all["storage"].size(), 1u);
    EXPECT_TRUE(crashtest::readFile(file("signal.ctrrecord")).empty());
}

TEST(MachExceptionTables, MasksForSignals) {
    // The mapping is not one to one: SIGBUS and SIGSEGV share bad access, while SIGABRT and SIGSYS
    // share the crash mask. A signal without a counterpart gives 0.
    const struct {
        int signal;
        exception_mask_t mask;
    } cases[] = {
        {SIGILL, EXC_MASK_BAD_INSTRUCTION}, {SIGTRAP, EXC_MASK_BREAKPOINT},
        {SIGABRT, EXC_MASK_CRASH},          {SIGFPE, EXC_MASK_ARITHMETIC},
        {SIGBUS, EXC_MASK_BAD_ACCESS},      {SIGSEGV, EXC_MASK_BAD_ACCESS},
        {SIGSYS, EXC_MASK_CRASH},           {SIGUSR1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RZRCTRMachExceptionMaskForSignal(c.signal), c.mask);
    // A mask is 1 shifted by the exception type. 0x104E has bits 1, 2, 3, 6 and 12 set, which
    // covers bad access, bad instruction, arithmetic and breakpoint. The crash mask, bit 10, is
    // not among them.
    EXPECT_EQ(kRZRCTRMachExceptionMask, 0x104Eu);
}

}  // namespace
