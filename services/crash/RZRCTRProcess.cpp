/*
 * Stops the process's other threads at crash time and writes their registers, stacks, names and
 * queue labels, plus runtime hints and memory figures, to a record file. RZRCTRProcessInit lists
 * the threads and starts the stack-walk clock; RZRCTRProcessSuspendAllOtherThreads then signals
 * them, and captureHandler saves the interrupted registers into gSlots and parks each thread on a
 * futex until RZRCTRProcessResumeAllOtherThreads. Threads must be recorded between suspend and
 * resume. The slots, futex words, frame budget and clock are file-level globals, so just one
 * capture can run at a time.
 */
#include "services/crash/RZRCTRProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/dispatch/WorkerThreads.h"
#include "platform/runtime/Runtime.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRSDKLog.h"
#include "services/crash/RZRCTRUnwind.h"

// Captures the registers of the enclosing function at this point; its frame
// stays live for a walk started further down.
#define RZRCTR_CAPTURE_OWN_REGISTERS(out)                                                         \
    do {                                                                                          \
        std::uint64_t rbx_, rbp_, rsp_, r12_, r13_, r14_, r15_, rip_;                             \
        asm volatile(                                                                             \
            "movq %%rbx, %0\n movq %%rbp, %1\n movq %%rsp, %2\n movq %%r12, %3\n"                 \
            "movq %%r13, %4\n movq %%r14, %5\n movq %%r15, %6\n leaq 0(%%rip), %7\n"              \
            : "=m"(rbx_), "=m"(rbp_), "=m"(rsp_), "=m"(r12_), "=m"(r13_), "=m"(r14_), "=m"(r15_), \
              "=r"(rip_));                                                                        \
        (out)->registers[REG_RBX] = static_cast<greg_t>(rbx_);                                    \
        (out)->registers[REG_RBP] = static_cast<greg_t>(rbp_);                                    \
        (out)->registers[REG_RSP] = static_cast<greg_t>(rsp_);                                    \
        (out)->registers[REG_R12] = static_cast<greg_t>(r12_);                                    \
        (out)->registers[REG_R13] = static_cast<greg_t>(r13_);                                    \
        (out)->registers[REG_R14] = static_cast<greg_t>(r14_);                                    \
        (out)->registers[REG_R15] = static_cast<greg_t>(r15_);                                    \
        (out)->registers[REG_RIP] = static_cast<greg_t>(rip_);                                    \
        (out)->valid = true;                                                                      \
    } while (0)

namespace {

constexpr int kFrameRepeatLimit = 10;
// Stopping waits as long as threads keep answering, up to the whole bound;
// a pause this long with none answering ends it (threads that block the
// capture signal never answer). A loaded machine may take long to schedule
// hundreds of threads, but not this long to schedule any one of them.
constexpr std::int64_t kStopPauseNanoseconds = 500'000'000;
constexpr std::int64_t kStopNanoseconds = 3'000'000'000;
// The whole capture is bounded: the stacks of all threads together get this
// long and this many frames (a few megabytes of record), however deep or
// damaged they are. Another thread crashing meanwhile waits ten seconds.
constexpr std::int64_t kStackWalkNanoseconds = 3'000'000'000;
constexpr std::uint32_t kCaptureFrameBudget = kRZRCTRUnwindMaxFrames;
constexpr std::uint32_t kDeadlineCheckEvery = 1024;

// Set by RZRCTRProcessInit, not at the first walk, so time spent stopping threads counts against
// kStackWalkNanoseconds.
timespec gCaptureStart;
// Shared by all walks of a capture. Once it is 0, threads recorded later get an empty stacktrace
// array, though their registers are still written.
std::uint32_t gFramesLeft;

// One thread's mailbox between the recorder and captureHandler. The recorder sets thread before it
// sends the signal; that thread's handler then writes registers and sets captured. A thread of 0
// marks an unused slot, which no handler matches because kernel thread ids are positive.
struct CaptureSlot {
    pid_t thread;
    int captured;  // 1 once registers holds the thread's state
    greg_t registers[NGREG];
};
// gSlots[i] belongs to process->threads[i], so both arrays have the same length. The recording
// thread's own slot stays at 0.
CaptureSlot gSlots[kRZRCTRProcessMaxThreads];
int gReleased;  // futex word: stopped threads wait until it is 1
// Threads past the limit that have stopped.
int gUnrecordedStopped;
// futex word: every thread that has stopped, recorded or not.
int gStopped;
int gCaptureSignal;
struct sigaction gProgramCaptureAction;
bool gCaptureInstalled;

long futex(int* word, int operation, int value, const timespec* timeout) {
    return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

// Runs on each signalled thread: saves its registers, announces the stop, then blocks until
// gReleased is 1. A thread without a slot takes the same path but is only counted. It keeps to
// atomics, memcpy and system calls, because the interrupted code may hold any lock, including the
// allocator's.
void captureHandler(int, siginfo_t*, void* raw) {
    // The futex calls can overwrite errno, and the interrupted code may be about to read it.
    const int savedErrno = errno;
    const auto* context = static_cast<const ucontext_t*>(raw);
    const pid_t self = RZRCTRProcessCurrentThread();
    bool recorded = false;
    for (CaptureSlot& slot : gSlots) {
        if (__atomic_load_n(&slot.thread, __ATOMIC_ACQUIRE) != self) continue;
        std::memcpy(slot.registers, context->uc_mcontext.gregs, sizeof slot.registers);
        // The release store follows the copy, so a recorder that reads 1 here with acquire also
        // sees complete registers.
        __atomic_store_n(&slot.captured, 1, __ATOMIC_RELEASE);
        recorded = true;
        break;
    }
    if (!recorded) __atomic_add_fetch(&gUnrecordedStopped, 1, __ATOMIC_ACQ_REL);
    // Counted after the slot or gUnrecordedStopped is updated, so those results are visible once
    // the recorder sees the expected total. Waking one waiter is enough: only the recorder waits
    // on this word.
    __atomic_add_fetch(&gStopped, 1, __ATOMIC_ACQ_REL);
    futex(&gStopped, FUTEX_WAKE, 1, nullptr);
    // FUTEX_WAIT can return early, on another signal or a changed word, so the flag is read again
    // each time. A thread that gets here only after the release passes straight through.
    while (__atomic_load_n(&gReleased, __ATOMIC_ACQUIRE) == 0)
        futex(&gReleased, FUTEX_WAIT, 0, nullptr);
    errno = savedErrno;
}

// The early return matters when this is called again before a restore: a second sigaction would
// save captureHandler as the program's action, and the real one would be lost.
bool installCaptureHandler() {
    if (gCaptureSignal == 0) gCaptureSignal = SIGRTMIN + 4;
    if (gCaptureInstalled) return true;
    struct sigaction action {};
    action.sa_sigaction = captureHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    gCaptureInstalled = ::sigaction(gCaptureSignal, &action, &gProgramCaptureAction) == 0;
    return gCaptureInstalled;
}

// The program's own action comes back. Ignoring the signal first drops the
// capture signals still pending for threads that never answered (they block
// it): none of them reaches the program's handler, or ends the process under
// the default action once they unblock it.
void restoreCaptureHandler() {
    if (!gCaptureInstalled) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(gCaptureSignal, &ignore, nullptr);
    ::sigaction(gCaptureSignal, &gProgramCaptureAction, nullptr);
    gCaptureInstalled = false;
}

// Calls visit with each thread of the process listed in /proc, until it
// answers false.
template <typename Visit>
bool forEachThread(Visit visit) {
    // Read with raw getdents64 because opendir allocates, which crash-time code must avoid.
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(8) char buffer[4096];
    bool going = true;
    while (going) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got && going;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            pid_t thread = 0;
            for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
                thread = thread * 10 + (*c - '0');
            going = visit(thread);
        }
    }
    ::close(fd);
    // True means the directory could be opened, even when visit ended the walk early or a read
    // failed.
    return true;
}

bool isListed(const RZRCTRProcess* process, pid_t thread) {
    for (std::uint32_t i = 0; i < process->threadCount; ++i)
        if (process->threads[i] == thread) return true;
    return false;
}

// Signed arithmetic lets the nanosecond part go negative: from 1.9 s to 2.1 s it is 1'000'000'000
// - 800'000'000 = 200'000'000.
std::int64_t elapsedSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
}

// Appends the decimal digits of value at out; returns the end.
char* appendDecimal(char* out, std::uint64_t value) {
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. The
    // do loop writes a single 0 for zero. No terminator is added.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Reads a whole small file into buffer (NUL-terminated); its length or -1.
ssize_t readSmallFile(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t used = 0;
    // One byte is kept back for the terminator, so size must be at least 1. A longer file is cut
    // off without notice, and a read error returns what was read so far.
    while (used + 1 < size) {
        const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buffer[used] = '\0';
    return static_cast<ssize_t>(used);
}

// The number after "key" in /proc/meminfo's text (kB), or 0.
std::uint64_t meminfoValue(const char* text, const char* key) {
    // The first match counts and case matters, so "Active:" does not match inside "Inactive:"; the
    // colon keeps it from matching "Active(anon):".
    const char* at = std::strstr(text, key);
    if (at == nullptr) return 0;
    at += std::strlen(key);
    while (*at == ' ') ++at;
    std::uint64_t value = 0;
    while (*at >= '0' && *at <= '9') value = value * 10 + static_cast<std::uint64_t>(*at++ - '0');
    return value;
}

const CaptureSlot* slotOf(pid_t thread) {
    for (const CaptureSlot& slot : gSlots)
        if (__atomic_load_n(&slot.thread, __ATOMIC_ACQUIRE) == thread) return &slot;
    return nullptr;
}

void writeRegisters(RZRCTRFile* file, const greg_t* registers) {
    static constexpr struct {
        const char* name;
        int index;
    } kNames[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rdi", REG_RDI},
        {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},    {"r8", REG_R8},   {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
    };
    RZRCTRFileWriteKey(file, "registers");
    RZRCTRFileOpenHash(file);
    for (const auto& entry : kNames)
        RZRCTRFileWriteUInt64Entry(file, entry.name,
                                   static_cast<std::uint64_t>(registers[entry.index]));
    RZRCTRFileCloseHash(file);
}

// Writes the stacktrace array and the repeat entries of one thread.
void writeStack(RZRCTRFile* file, const RZRCTRThreadContext& context) {
    RZRCTRUnwindRegisters registers;
    RZRCTRThreadContextToUnwindRegisters(context.registers, &registers);
    RZRCTRUnwindContext unwind;
    RZRCTRUnwindInit(&unwind, &registers);
    RZRCTRReadWriteContext* writable = _rzrctrContext.writable;
    // Saved because a suppressed recursion changes the level. It is put back when the walk leaves
    // that recursion, and again at the end in case the stack ends inside it.
    const std::uint32_t savedLevel =
        writable != nullptr ? __atomic_load_n(&writable->sdkLogLevel, __ATOMIC_SEQ_CST) : 0;
    std::uint64_t repeatedPC = 0;
    std::uint32_t repeatCount = 0;
    RZRCTRFileWriteKey(file, "stacktrace");
    RZRCTRFileOpenArray(file);
    for (std::uint32_t walked = 0; gFramesLeft > 0 && RZRCTRUnwindNextFrame(&unwind); ++walked) {
        --gFramesLeft;
        // The clock is first read at this stack's frame 1024 (walked 1023). Past the deadline the
        // budget drops to 0: this frame is still handled, then the loop ends.
        if (walked % kDeadlineCheckEvery == kDeadlineCheckEvery - 1 &&
            elapsedSince(gCaptureStart) >= kStackWalkNanoseconds) {
            RZRCTRSDKLogWarn("Stack walks took too long; ending them");
            gFramesLeft = 0;
        }
        const std::uint64_t pc = RZRCTRUnwindGetPC(&unwind);
        const std::uint32_t repeats = RZRCTRUnwindGetFrameRepeatCount(&unwind);
        // If the unwinder reports counts 8, 9, 10, 11 and 12 for one pc, the frames at 8 and 9 are
        // appended, the one at 10 becomes repeatedPC without being appended, and 11 and 12 only
        // move repeatCount to 12.
        if (repeatedPC != 0 && pc == repeatedPC) {
            repeatCount = repeats;
            continue;
        }
        // Only the first long recursion is cut short: once repeatedPC is set, frames of another pc
        // are appended whatever their count.
        if (repeats < kFrameRepeatLimit || repeatedPC != 0) {
            if (repeatedPC != 0 && writable != nullptr)
                __atomic_store_n(&writable->sdkLogLevel, savedLevel, __ATOMIC_SEQ_CST);
            RZRCTRFileAppendUInt64(file, pc);
            continue;
        }
        RZRCTRSDKLogWarn("Possible infinite recursion - suppressing logging");
        if (writable != nullptr)
            __atomic_store_n(&writable->sdkLogLevel, std::uint32_t{RZRCTRSDKLogLevelWarn},
                             __ATOMIC_SEQ_CST);
        repeatedPC = pc;
        repeatCount = repeats;
    }
    RZRCTRFileCloseArray(file);
    if (repeatedPC != 0) {
        RZRCTRFileWriteUInt64Entry(file, "repeated_pc", repeatedPC);
        RZRCTRFileWriteUInt64Entry(file, "repeat_count", repeatCount);
    }
    if (writable != nullptr) __atomic_store_n(&writable->sdkLogLevel, savedLevel, __ATOMIC_SEQ_CST);
}

}  // namespace

pid_t RZRCTRProcessCurrentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Looks for a non-zero TracerPid: in "TracerPid:\t1234" the label takes 10 characters, and stol
// skips the tab. Streams and strings allocate, so keep this out of the crash path. False when the
// file cannot be opened.
bool RZRCTRProcessDebuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// Reorders the kernel's register layout into the DWARF numbering that unwind rules use: value[7]
// takes REG_RSP, for example. A swapped table entry would still compile but give wrong frames.
void RZRCTRThreadContextToUnwindRegisters(const greg_t* registers, RZRCTRUnwindRegisters* out) {
    *out = RZRCTRUnwindRegisters{};
    out->architecture = RZRCTRUnwindArchitecture::x86_64;
    static constexpr int kDwarfOrder[16] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                            REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                            REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i)
        out->value[i] = static_cast<std::uint64_t>(registers[kDwarfOrder[i]]);
    out->pc = static_cast<std::uint64_t>(registers[REG_RIP]);
}

// Must run before the threads are stopped, since it resets the frame budget and builds the list
// that later steps index. userContext is kept as a pointer, so it must stay alive through
// recording. False when no thread could be listed.
bool RZRCTRProcessInit(RZRCTRProcess* process, pid_t crashedThread, const ucontext_t* userContext) {
    *process = RZRCTRProcess{};
    process->task = ::getpid();
    process->thisThread = RZRCTRProcessCurrentThread();
    process->crashedThread = crashedThread;
    process->userContext = userContext;
    ::clock_gettime(CLOCK_MONOTONIC, &gCaptureStart);
    gFramesLeft = kCaptureFrameBudget;
    const bool listed = forEachThread([process](pid_t thread) {
        const auto kept = [process](pid_t candidate) {
            return candidate == process->crashedThread || candidate == process->thisThread;
        };
        if (process->threadCount < kRZRCTRProcessMaxThreads) {
            process->threads[process->threadCount++] = thread;
            return true;
        }
        // Full: the crashed and the recording thread take the place of
        // another.
        ++process->threadsNotRecorded;
        if (!kept(thread)) return true;
        // Searches from the end and skips entries already kept: if the 513th thread is the crashed
        // one it takes index 511, and if the 514th is the recording one it takes index 510.
        for (std::uint32_t i = process->threadCount; i-- > 0;) {
            if (kept(process->threads[i])) continue;
            process->threads[i] = thread;
            break;
        }
        return true;
    });
    if (!listed) {
        RZRCTRSDKLogError("Error: unable to get task threads");
        return false;
    }
    return process->threadCount > 0;
}

// Signals the listed threads, then those without a slot, and waits until the expected number have
// stopped or a time bound passes. False means the handler could not be installed or some thread
// was not stopped. Threads that did stop stay in the handler until
// RZRCTRProcessResumeAllOtherThreads runs.
bool RZRCTRProcessSuspendAllOtherThreads(RZRCTRProcess* process) {
    // Reset before any signal goes out: a gReleased still at 1 from an earlier capture would let
    // the threads run on.
    __atomic_store_n(&gReleased, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gUnrecordedStopped, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gStopped, 0, __ATOMIC_RELEASE);
    for (CaptureSlot& slot : gSlots) {
        __atomic_store_n(&slot.thread, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&slot.captured, 0, __ATOMIC_RELEASE);
    }
    if (!installCaptureHandler()) {
        RZRCTRSDKLogError("Error: unable to install the thread capture handler");
        return false;
    }
    bool all = true;
    int signalled = 0;
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        const pid_t thread = process->threads[i];
        if (thread == process->thisThread) continue;
        // Set before the signal is sent: the handler finds its slot by this id and would otherwise
        // count the thread as unrecorded.
        __atomic_store_n(&gSlots[i].thread, thread, __ATOMIC_RELEASE);
        // tgkill fails for a thread that has already exited. It is left out of signalled, or the
        // wait below would run on for an answer that cannot come.
        if (::syscall(SYS_tgkill, process->task, thread, gCaptureSignal) == 0) {
            ++signalled;
        } else {
            all = false;
        }
    }
    // Threads past the limit (and any started since the list was made) stop
    // too, without a slot: they are counted.
    int unrecorded = 0;
    forEachThread([process, &unrecorded](pid_t thread) {
        if (thread == process->thisThread || isListed(process, thread)) return true;
        if (::syscall(SYS_tgkill, process->task, thread, gCaptureSignal) == 0) ++unrecorded;
        return true;
    });
    // Replaces the count made by RZRCTRProcessInit: threads past the limit that have ended since
    // drop out, and newly started ones are included.
    process->threadsNotRecorded = static_cast<std::uint32_t>(unrecorded);
    signalled += unrecorded;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    timespec lastAnswer = start;
    for (int stopped = 0;;) {
        const int now = __atomic_load_n(&gStopped, __ATOMIC_ACQUIRE);
        if (now >= signalled) break;
        if (now != stopped) {
            stopped = now;
            ::clock_gettime(CLOCK_MONOTONIC, &lastAnswer);
        }
        // With the last answer 0.1 s ago and the start 2.8 s ago, the smaller of 0.4 s and 0.2 s
        // is taken, so the timeout is 200'000'000 ns.
        const std::int64_t left = std::min(kStopPauseNanoseconds - elapsedSince(lastAnswer),
                                           kStopNanoseconds - elapsedSince(start));
        if (left <= 0) break;
        const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                               static_cast<long>(left % 1'000'000'000)};
        // The kernel sleeps only if gStopped still equals now, so an answer arriving between the
        // load and this call is not missed.
        futex(&gStopped, FUTEX_WAIT, now, &timeout);
    }
    const int unrecordedStopped = __atomic_load_n(&gUnrecordedStopped, __ATOMIC_ACQUIRE);
    if (unrecordedStopped < unrecorded) {
        RZRCTRSDKLogWarn("%d threads past the limit did not stop", unrecorded - unrecordedStopped);
        all = false;
    }
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        if (process->threads[i] == process->thisThread) continue;
        // A thread that has exited or blocks the signal never answers.
        if (__atomic_load_n(&gSlots[i].captured, __ATOMIC_ACQUIRE) == 0) {
            RZRCTRSDKLogWarn("Thread %d did not stop", process->threads[i]);
            all = false;
        }
    }
    return all;
}

// The flag is set before the wake, since a woken thread reads it again and would otherwise go back
// to sleep. The saved registers stay in gSlots until the next suspend clears captured.
bool RZRCTRProcessResumeAllOtherThreads(RZRCTRProcess*) {
    __atomic_store_n(&gReleased, 1, __ATOMIC_RELEASE);
    futex(&gReleased, FUTEX_WAKE, INT32_MAX, nullptr);
    restoreCaptureHandler();
    return true;
}

bool RZRCTRProcessGetThreadState(const RZRCTRProcess* process, pid_t thread,
                                 RZRCTRThreadContext* context) {
    if (context == nullptr) {
        RZRCTRSDKLogError("Invalid context supplied");
        return false;
    }
    // Never the registers of a thread read before.
    *context = RZRCTRThreadContext{};
    // Takes precedence over the slot: if the crashed thread was also stopped by the capture
    // signal, its slot shows where that signal found it, not the state handed to
    // RZRCTRProcessInit.
    if (thread == process->crashedThread && process->userContext != nullptr) {
        std::memcpy(context->registers, process->userContext->uc_mcontext.gregs,
                    sizeof context->registers);
        context->valid = true;
        return true;
    }
    const CaptureSlot* slot = slotOf(thread);
    if (slot == nullptr || __atomic_load_n(&slot->captured, __ATOMIC_ACQUIRE) == 0) {
        RZRCTRSDKLogError("Failed to get thread state for thread: %d", thread);
        return false;
    }
    std::memcpy(context->registers, slot->registers, sizeof context->registers);
    context->valid = true;
    return true;
}

// Writes one hash per thread in list order. A thread without valid registers still gets an entry
// with its thread_id, so the queue and thread name arrays, which follow the same order, match by
// index.
bool RZRCTRProcessRecordAllThreads(RZRCTRProcess* process, RZRCTRFile* file) {
    RZRCTRFileOpenSection(file, "threads");
    RZRCTRFileOpenArray(file);
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        const pid_t thread = process->threads[i];
        RZRCTRSDKLogInfo("recording thread %d data", i);
        RZRCTRThreadContext context;
        // The recording thread is never signalled and has no slot, so its live registers are taken
        // here, unless it is the crashed thread and a context was supplied.
        if (thread == process->thisThread &&
            !(thread == process->crashedThread && process->userContext != nullptr)) {
            RZRCTRSDKLogInfo("Faking current thread");
            context = RZRCTRThreadContext{};
            RZRCTR_CAPTURE_OWN_REGISTERS(&context);
        } else if (!RZRCTRProcessGetThreadState(process, thread, &context)) {
            RZRCTRSDKLogError("Unable to get thread state");
        }
        RZRCTRFileOpenHash(file);
        RZRCTRFileWriteInt64Entry(file, "thread_id", thread);
        if (context.valid) {
            writeRegisters(file, context.registers);
            writeStack(file, context);
        }
        if (thread == process->crashedThread) RZRCTRFileWriteBoolEntry(file, "crashed", true);
        RZRCTRFileCloseHash(file);
    }
    RZRCTRFileCloseArray(file);
    RZRCTRFileCloseSection(file);
    RZRCTRSDKLogInfo("Completed recording all thread data");
    return true;
}

// Answers only when rip lies between the dispatcher's entry and 66 bytes past it, both ends
// included; elsewhere rdx need not hold a selector. Use name and length only after true.
bool RZRCTRProcessGetObjCSelectorName(const greg_t* registers, const char** name,
                                      std::size_t* length) {
    const auto dispatcher = reinterpret_cast<std::uint64_t>(&objc_msgSendv);
    const auto pc = static_cast<std::uint64_t>(registers[REG_RIP]);
    if (pc < dispatcher || pc > dispatcher + kRZRCTRDispatcherHintLength) return false;
    // The dispatcher returns its result through a hidden pointer, so the
    // selector is its third argument; a selector refers to its interned
    // name, whose first word points at the characters.
    std::uint64_t characters = 0;
    if (!RZRCTRReadMemory(static_cast<std::uintptr_t>(registers[REG_RDX]), &characters,
                          sizeof characters) ||
        !RZRCTRReadString(characters, name, 128, length)) {
        RZRCTRSDKLogError("Unable to read the selector string");
        return false;
    }
    return true;
}

void RZRCTRProcessRecordRuntimeInfo(RZRCTRProcess* process, RZRCTRFile* file) {
    RZRCTRThreadContext crashed;
    if (process->crashedThread == process->thisThread && process->userContext == nullptr) {
        // The recording thread itself, not stopped inside the dispatcher.
    } else if (!RZRCTRProcessGetThreadState(process, process->crashedThread, &crashed)) {
        RZRCTRSDKLogError("unable to get crashed thread state");
    }
    // Stays empty when the crashed thread has no valid registers or was not in the dispatcher; the
    // key is written either way.
    const char* selector = nullptr;
    std::size_t selectorLength = 0;
    if (!crashed.valid ||
        !RZRCTRProcessGetObjCSelectorName(crashed.registers, &selector, &selectorLength)) {
        selector = "";
        selectorLength = 0;
    }
    RZRCTRFileOpenSection(file, "runtime");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteStringEntryWithLength(file, "objc_selector", selector, selectorLength);
    RZRCTRFileWriteKey(file, "crash_info_entries");
    RZRCTRFileOpenArray(file);
    const RZRCTRReadWriteContext* writable = _rzrctrContext.writable;
    for (std::size_t i = 0; writable != nullptr && i < kRZRCTRBinaryImageNodeCount; ++i) {
        const RZRCTRBinaryImageRuntimeNode& node = writable->binaryImage.nodes[i];
        // A base address of 0 marks an unused node, and the acquire load precedes the read of
        // crashInfo.
        if (__atomic_load_n(&node.baseAddress, __ATOMIC_ACQUIRE) == 0 || node.crashInfo == nullptr)
            continue;
        std::uint64_t info[7];
        if (!RZRCTRReadMemory(reinterpret_cast<std::uintptr_t>(node.crashInfo), info, sizeof info))
            continue;
        RZRCTRSDKLogDebug("Found crash info with version %d", static_cast<int>(info[0]));
        if (info[0] >= 6 || info[1] == 0) continue;
        const char* message = nullptr;
        std::size_t length = 0;
        if (!RZRCTRReadString(info[1], &message, 256, &length)) {
            RZRCTRSDKLogWarn("Failed to copy crash info string");
            continue;
        }
        // One byte more than the limit of 256 passed to RZRCTRReadString, for the terminator.
        // Redaction works on this copy, not on the message inside the image.
        char copy[257];
        std::memcpy(copy, message, length);
        copy[length] = '\0';
        RZRCTRRedactUUID(copy);
        RZRCTRFileAppendHexString(file, copy);
    }
    RZRCTRFileCloseArray(file);
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}

// A thread without a label gets an empty string; leaving it out would shift later labels to the
// wrong threads.
void RZRCTRProcessRecordDispatchQueueNames(RZRCTRProcess* process, RZRCTRFile* file) {
    RZRCTRFileOpenSection(file, "dispatch_queue_names");
    RZRCTRFileOpenArray(file);
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        char label[128];
        if (!dispatch_thread_copy_queue_label(process->threads[i], label, sizeof label))
            label[0] = '\0';
        RZRCTRFileAppendString(file, label);
    }
    RZRCTRFileCloseArray(file);
    RZRCTRFileCloseSection(file);
}

// Names come from each thread's comm file, which needs no pthread handle. If the file cannot be
// read, for example after the thread has exited, an empty string holds its place.
void RZRCTRProcessRecordThreadNames(RZRCTRProcess* process, RZRCTRFile* file) {
    RZRCTRFileOpenSection(file, "thread_names");
    RZRCTRFileOpenArray(file);
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        char path[64] = "/proc/self/task/";
        char* end = appendDecimal(path + std::strlen(path),
                                  static_cast<std::uint64_t>(process->threads[i]));
        std::memcpy(end, "/comm", 6);
        char name[64];
        const ssize_t length = readSmallFile(path, name, sizeof name);
        if (length > 0 && name[length - 1] == '\n') name[length - 1] = '\0';
        RZRCTRFileAppendString(file, length > 0 ? name : "");
    }
    RZRCTRFileCloseArray(file);
    RZRCTRFileCloseSection(file);
}

// The /proc files and getrusage are read before the section is opened, so a failure writes nothing
// instead of a half-filled section.
void RZRCTRProcessRecordStats(RZRCTRProcess* process, RZRCTRFile* file) {
    char meminfo[4096];
    if (readSmallFile("/proc/meminfo", meminfo, sizeof meminfo) <= 0) {
        RZRCTRSDKLogError("Unable to get process memory usage");
        return;
    }
    char statm[256];
    rusage usage{};
    if (readSmallFile("/proc/self/statm", statm, sizeof statm) <= 0 ||
        ::getrusage(RUSAGE_SELF, &usage) != 0) {
        RZRCTRSDKLogError("Unable to get process stats");
        return;
    }
    // The first two statm fields are total and resident size in pages: 2500 and 300 pages of 4096
    // bytes are recorded as 10'240'000 and 1'228'800 bytes.
    std::uint64_t pages[2] = {};
    const char* at = statm;
    for (std::uint64_t& value : pages) {
        while (*at == ' ') ++at;
        while (*at >= '0' && *at <= '9')
            value = value * 10 + static_cast<std::uint64_t>(*at++ - '0');
    }
    const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t freeBytes = meminfoValue(meminfo, "MemFree:") * 1024;
    const auto micros = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000 +
               static_cast<std::uint64_t>(t.tv_usec);
    };
    RZRCTRFileOpenSection(file, "process_stats");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteUInt64Entry(file, "active", meminfoValue(meminfo, "Active:") * 1024);
    RZRCTRFileWriteUInt64Entry(file, "inactive", meminfoValue(meminfo, "Inactive:") * 1024);
    RZRCTRFileWriteUInt64Entry(file, "wired", meminfoValue(meminfo, "Mlocked:") * 1024);
    RZRCTRFileWriteUInt64Entry(file, "freeMem", freeBytes);
    RZRCTRFileWriteUInt64Entry(file, "free_mem", freeBytes);
    RZRCTRFileWriteUInt64Entry(file, "virtual", pages[0] * pageSize);
    RZRCTRFileWriteUInt64Entry(file, "resident", pages[1] * pageSize);
    RZRCTRFileWriteUInt64Entry(file, "user_time", micros(usage.ru_utime));
    RZRCTRFileWriteUInt64Entry(file, "sys_time", micros(usage.ru_stime));
    RZRCTRFileWriteUInt64Entry(file, "thread_count",
                               std::uint64_t{process->threadCount} + process->threadsNotRecorded);
    RZRCTRFileWriteUInt64Entry(file, "threads_not_recorded", process->threadsNotRecorded);
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}
