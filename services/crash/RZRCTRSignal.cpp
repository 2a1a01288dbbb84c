#include "services/crash/RZRCTRSignal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRHandler.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRProcess.h"
#include "services/crash/RZRCTRSDKLog.h"

namespace {

pid_t gRecordingThread;

bool isFunction(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN &&
           action.sa_handler != nullptr;
}

// Alternate stacks of threads that have ended, kept for the threads that
// start next: in steady state a thread start maps and unmaps nothing (an
// unmapping in a process with other threads interrupts every processor that
// runs one of them). Each slot holds one stack or none; taking one is an
// exchange, so a stack is never handed to two threads, and a stack that
// finds no free slot is unmapped. Lock-free, so that a child forked while
// another thread held the pool still starts threads.
constexpr int kSpareAltStacks = 32;
std::atomic<void*> gSpareAltStacks[kSpareAltStacks];

void* takeAltStack() {
    for (auto& slot : gSpareAltStacks) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* memory = slot.exchange(nullptr, std::memory_order_acquire)) return memory;
    }
    void* memory = ::mmap(nullptr, kRZRCTRSignalStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void giveBackAltStack(void* memory) {
    for (auto& slot : gSpareAltStacks) {
        void* none = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(none, memory, std::memory_order_release,
                                         std::memory_order_relaxed))
            return;
    }
    ::munmap(memory, kRZRCTRSignalStackSize);
}

// Runs as the thread leaves, after its thread_local destructors, which keep
// their alternate stack. The stack is switched off before it goes back: the
// next thread may take it at once, and this one may still take a signal.
void releaseOwnedAltStack(void* memory) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (::sigaltstack(&disable, nullptr) == 0) giveBackAltStack(memory);
}

// The key whose destructor gives a thread's stack back; none when the C
// library has no key left, and then threads get no stack rather than one
// never given back.
struct OwnedAltStackKey {
    pthread_key_t key{};
    bool created = ::pthread_key_create(&key, releaseOwnedAltStack) == 0;
};
const OwnedAltStackKey& ownedAltStackKey() {
    static const OwnedAltStackKey key;
    return key;
}

// Makes memory the calling thread's alternate stack, given back when the
// thread ends unless it is the main thread: its stack lasts as long as the
// process, since exit() runs the exit handlers and static destructors, which
// may overflow their stack too, after thread_local objects are gone.
bool installAltStack(void* memory, bool owned) {
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kRZRCTRSignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        giveBackAltStack(memory);
        return false;
    }
    if (!owned) return true;
    const OwnedAltStackKey& key = ownedAltStackKey();
    if (!key.created || ::pthread_setspecific(key.key, memory) != 0) {
        releaseOwnedAltStack(memory);
        return false;
    }
    return true;
}

bool isMainThread() {
    return RZRCTRProcessCurrentThread() == ::getpid();
}

template <typename Function>
Function nextDefinition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Each way the C library starts a thread for the program's code: the thread
// installs its alternate stack before it runs any. The stack is taken by the
// starting thread and carries what the new one is to run in its lowest
// bytes, which a signal frame (laid out from the top) reaches only when the
// stack is nearly full, and which are read before it is installed.
template <typename Routine>
struct ThreadStart {
    Routine routine;
    void* argument;
};

template <typename Routine>
void* prepareStart(Routine routine, void* argument) {
    void* memory = takeAltStack();
    if (memory != nullptr) new (memory) ThreadStart<Routine>{routine, argument};
    return memory;
}

// A new thread has no alternate stack: the kernel gives none to a thread
// that shares its parent's memory.
template <typename Routine>
ThreadStart<Routine> beginStart(void* memory) {
    const ThreadStart<Routine> start = *static_cast<ThreadStart<Routine>*>(memory);
    installAltStack(memory, true);
    return start;
}

void* startWithAltStack(void* memory) {
    const auto start = beginStart<void* (*)(void*)>(memory);
    return start.routine(start.argument);
}

int c11StartWithAltStack(void* memory) {
    const auto start = beginStart<int (*)(void*)>(memory);
    return start.routine(start.argument);
}

// A timer that notifies on a thread starts a new thread for each expiry. Its
// function and value live in a slot that the notification names by index
// and generation: one still on its way after the timer was deleted finds the
// generation moved on and calls nothing, and slots are never given back, so
// reading one is always safe.
struct Notification {
    void (*function)(sigval) = nullptr;
    sigval value{};
    std::uint32_t generation = 0;
};
struct Notifications {
    std::mutex mutex;
    std::deque<Notification> slots;
    std::vector<std::uint32_t> free;
    std::unordered_map<timer_t, std::uint32_t> byTimer;
};
Notifications& notifications() {
    static auto* instance = new Notifications();
    return *instance;
}

void notifyWithAltStack(sigval token) {
    const auto packed = reinterpret_cast<std::uintptr_t>(token.sival_ptr);
    const auto index = static_cast<std::uint32_t>(packed >> 32);
    const auto generation = static_cast<std::uint32_t>(packed);
    Notification notification;
    {
        std::lock_guard lock(notifications().mutex);
        const auto& slots = notifications().slots;
        if (index >= slots.size() || slots[index].generation != generation) return;
        notification = slots[index];
    }
    RZRCTRSignalInstallAltStackForCurrentThread();
    // The C library starts these threads with every signal blocked, and a
    // fault on a blocked signal ends the process at once: unblocking the
    // fatal ones changes nothing else.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (const int signal : kRZRCTRHandledSignals) sigaddset(&fatal, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    notification.function(notification.value);
}

// Under the mutex.
void releaseNotification(std::uint32_t index) {
    Notification& slot = notifications().slots[index];
    slot = Notification{nullptr, {}, slot.generation + 1};
    notifications().free.push_back(index);
}

// The main thread has its stack before anything runs; set-up may happen on
// another thread.
const bool gMainThreadStack = RZRCTRSignalInstallAltStackForCurrentThread();

// What set-up found before our handlers: set-up again (after a fork, or for
// a new report) finds only our own.
struct sigaction gEarlierActions[kRZRCTRSignalCount];

int signalSlotOf(int signal) {
    for (int i = 0; i < kRZRCTRSignalCount; ++i)
        if (kRZRCTRHandledSignals[i] == signal) return i;
    return -1;
}

// The program's action for each signal as the kernel would hold it now,
// when it differs from the one set-up found: a one-shot handler once
// delivered is back to the default, and an action the program installed
// from inside its handler (over ours) is taken as its own.
enum ProgramActionState : int { kAsFound = 0, kResetToDefault = 1, kReplaced = 2 };
int gProgramActionStates[kRZRCTRSignalCount];
struct sigaction gReplacedActions[kRZRCTRSignalCount];

bool isLive(const RZRCTRSignalReadOnlyContext* context) {
    const RZRCTRReadOnlyContext* readonly =
        __atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST);
    return readonly != nullptr && context == &readonly->signal;
}

struct sigaction actionFor(const RZRCTRSignalReadOnlyContext* context, int slot, int state) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (slot < 0) return action;
    if (state == kResetToDefault) return action;
    if (state == kReplaced) return gReplacedActions[slot];
    if (context->originalActions[slot].sa_handler != nullptr)
        action = context->originalActions[slot];
    return action;
}

int stateOf(const RZRCTRSignalReadOnlyContext* context, int slot) {
    return slot >= 0 && isLive(context)
               ? __atomic_load_n(&gProgramActionStates[slot], __ATOMIC_ACQUIRE)
               : kAsFound;
}

struct sigaction programAction(const RZRCTRSignalReadOnlyContext* context, int signal) {
    const int slot = signalSlotOf(signal);
    return actionFor(context, slot, stateOf(context, slot));
}

// Takes the program's handler for one delivery: a one-shot one goes back
// to the default as it is taken, so that of two threads faulting at once
// only one runs it, as with the kernel.
bool takeProgramHandler(const RZRCTRSignalReadOnlyContext* context, int signal,
                        struct sigaction* action) {
    const int slot = signalSlotOf(signal);
    for (;;) {
        int state = stateOf(context, slot);
        *action = actionFor(context, slot, state);
        if (!isFunction(*action)) return false;
        if ((action->sa_flags & SA_RESETHAND) == 0 || !isLive(context)) return true;
        if (__atomic_compare_exchange_n(&gProgramActionStates[slot], &state, kResetToDefault, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
}

#if defined(__x86_64__)
// Calls handler(first, info, context) with the stack pointer at top.
extern "C" void rzrctrCallOnStack(void* handler, std::uintptr_t first, void* info, void* context,
                                  void* top);
asm(R"(
    .text
    .p2align 4
    .hidden rzrctrCallOnStack
    .type rzrctrCallOnStack, @function
rzrctrCallOnStack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %r8, %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    callq *%rax
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size rzrctrCallOnStack, .-rzrctrCallOnStack
)");
// Below the interrupted stack pointer the kernel leaves the red zone, then
// writes a frame of a few KiB: where those bytes are not there, it cannot
// deliver the signal and ends the process under the default action.
constexpr std::uintptr_t kRedZone = 128;
constexpr std::uintptr_t kKernelFrame = 4096;

// The interrupted stack has no room left: the fault is at or just below its
// pointer, and the bytes a frame needs cannot be read. (The main thread's
// stack may also lack them for a while, until it grows into them.)
bool overflowed(const siginfo_t* info, std::uintptr_t interrupted, std::uintptr_t below) {
    if (info == nullptr || (info->si_signo != SIGSEGV && info->si_signo != SIGBUS)) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    constexpr std::uintptr_t kNear = 65536;
    if (address + kNear < below || address > interrupted + kNear) return false;
    return !RZRCTRMemoryIsReadable(below - kKernelFrame, kKernelFrame);
}
#endif

bool onAlternateStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
}

// Runs the program's handler as the kernel would have: with the mask of the
// interrupted code, the action's mask and (unless it asked otherwise) the
// signal itself blocked, on the alternate stack only when it asked for it,
// else on the interrupted stack. False, having run nothing, when the kernel
// could not have delivered it either.
bool deliverToProgram(const struct sigaction& action, int signal, siginfo_t* info,
                      void* userContext, int savedErrno) {
    auto* context = static_cast<ucontext_t*>(userContext);
    void* top = nullptr;
#if defined(__x86_64__)
    if ((action.sa_flags & SA_ONSTACK) == 0 && context != nullptr && onAlternateStack()) {
        const auto interrupted = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
        const std::uintptr_t below = (interrupted - kRedZone) & ~std::uintptr_t{15};
        if (interrupted < kRedZone + kKernelFrame || overflowed(info, interrupted, below))
            return false;
        top = reinterpret_cast<void*>(below);
    }
#endif
    sigset_t mask;
    if (context != nullptr) {
        mask = context->uc_sigmask;
    } else {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    }
    sigorset(&mask, &mask, &action.sa_mask);
    if ((action.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = savedErrno;
    const bool withInfo = (action.sa_flags & SA_SIGINFO) != 0;
#if defined(__x86_64__)
    if (top != nullptr) {
        rzrctrCallOnStack(withInfo ? reinterpret_cast<void*>(action.sa_sigaction)
                                   : reinterpret_cast<void*>(action.sa_handler),
                          static_cast<std::uintptr_t>(signal), info, userContext, top);
        return true;
    }
#endif
    if (withInfo) {
        action.sa_sigaction(signal, info, userContext);
    } else {
        action.sa_handler(signal);
    }
    return true;
}

// The program's own handler decides: true when it ran and returned (or
// jumped away, and this never returns). An action it installed meanwhile
// over ours becomes the one that decides next time, with ours back in
// front of it.
bool handToProgram(const RZRCTRSignalReadOnlyContext* context, int signal, siginfo_t* info,
                   void* userContext, int savedErrno) {
    struct sigaction action {};
    if (!takeProgramHandler(context, signal, &action)) return false;
    if (!deliverToProgram(action, signal, info, userContext, savedErrno)) return false;
    const int slot = signalSlotOf(signal);
    struct sigaction now {};
    if (slot < 0 || ::sigaction(signal, nullptr, &now) != 0 ||
        ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == RZRCTRSignalHandler))
        return true;
    const int handlerErrno = errno;
    gReplacedActions[slot] = now;
    __atomic_store_n(&gProgramActionStates[slot], kReplaced, __ATOMIC_RELEASE);
    struct sigaction ours {};
    ours.sa_sigaction = RZRCTRSignalHandler;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    ::sigaction(signal, &ours, nullptr);
    errno = handlerErrno;
    return true;
}

// The kernel forces a fault on the process whatever its action: an ignored
// one is reset to the default. Only a signal that was sent (kill, raise,
// sigqueue) can be ignored.
bool forcedByAFault(const siginfo_t* info) {
    return info != nullptr && info->si_code > 0;
}

bool ignoredWithoutUs(const RZRCTRReadOnlyContext* readonly, int signal, const siginfo_t* info) {
    return programAction(&readonly->signal, signal).sa_handler == SIG_IGN && !forcedByAFault(info);
}

void recordSignal(const siginfo_t* info, int savedErrno, const ucontext_t* context) {
    // A record that cannot be written still holds the other threads and
    // leaves the crashed marker.
    RZRCTRFile file;
    if (!RZRCTRHandlerOpenRecordFile(&file, _rzrctrContext.readonly->signal.path))
        RZRCTRSDKLogError("Unable to open signal file");
    RZRCTRFileOpenSection(&file, "signal");
    RZRCTRFileOpenHash(&file);
    if (info != nullptr) {
        const char* name = nullptr;
        const char* codeName = nullptr;
        RZRCTRSignalNameLookup(info->si_signo, &name, &codeName);
        RZRCTRFileWriteUInt64Entry(
            &file, "number", static_cast<std::uint64_t>(static_cast<std::int64_t>(info->si_signo)));
        RZRCTRFileWriteUInt64Entry(
            &file, "code", static_cast<std::uint64_t>(static_cast<std::int64_t>(info->si_code)));
        RZRCTRFileWriteUInt64Entry(&file, "address",
                                   reinterpret_cast<std::uint64_t>(info->si_addr));
        RZRCTRFileWriteStringEntry(&file, "name", name);
        RZRCTRFileWriteStringEntry(&file, "code_name", codeName);
    }
    RZRCTRFileWriteUInt64Entry(&file, "errno",
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(savedErrno)));
    RZRCTRFileWriteUInt64Entry(&file, "time", static_cast<std::uint64_t>(::time(nullptr)));
    RZRCTRFileCloseHash(&file);
    RZRCTRFileCloseSection(&file);
    RZRCTRHandler(&file, RZRCTRProcessCurrentThread(), context);
    if (RZRCTRFileIsOpen(&file)) RZRCTRFileClose(&file);
}

// The earlier actions come back and the process goes on as it would have
// without us: an earlier handler function decides for itself, run as the
// kernel would. Under the default action, for a fault the kernel would
// have forced past an ignoring one, and when the earlier handler could not
// have been given the signal, it is sent once more, whatever raised it: a
// trap or a seccomp SIGSYS has no instruction to run again, and a signal
// from raise or kill none at all. Other threads a recording holds stay
// held until the process ends.
void endAsWithoutUs(const RZRCTRReadOnlyContext* readonly, int signal, siginfo_t* info,
                    void* userContext, int savedErrno) {
    struct sigaction earlier {};
    const bool function = takeProgramHandler(&readonly->signal, signal, &earlier);
    RZRCTRSignalSafeInstallPreexistingHandlers(
        const_cast<RZRCTRSignalReadOnlyContext*>(&readonly->signal), -1, nullptr, nullptr);
    if (function && deliverToProgram(earlier, signal, info, userContext, savedErrno)) return;
    if (!function && earlier.sa_handler == SIG_IGN && !forcedByAFault(info)) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), RZRCTRProcessCurrentThread(), signal);
}

}  // namespace

bool RZRCTRSignalClaimCrashForCurrentThread() {
    if (!RZRCTRContextIsOwnProcess() || RZRCTRContextMarkAndCheckIfCrashed()) return false;
    __atomic_store_n(&gRecordingThread, RZRCTRProcessCurrentThread(), __ATOMIC_SEQ_CST);
    return true;
}

bool RZRCTRSignalIsRecordingThread() {
    return __atomic_load_n(&gRecordingThread, __ATOMIC_SEQ_CST) == RZRCTRProcessCurrentThread();
}

void RZRCTRSignalRunWithStack(std::size_t need, void (*body)(void*), void* argument) {
#if defined(__x86_64__)
    stack_t alternate{};
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_getattr_np(::pthread_self(), &attributes) == 0;
    if (known) {
        ::pthread_attr_getstack(&attributes, &low, &size);
        ::pthread_attr_destroy(&attributes);
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    if (known && here > bottom && here - bottom < need && ::sigaltstack(nullptr, &alternate) == 0 &&
        (alternate.ss_flags & (SS_DISABLE | SS_ONSTACK)) == 0 && alternate.ss_size >= need) {
        const auto top = (reinterpret_cast<std::uintptr_t>(alternate.ss_sp) + alternate.ss_size) &
                         ~std::uintptr_t{15};
        rzrctrCallOnStack(reinterpret_cast<void*>(body), reinterpret_cast<std::uintptr_t>(argument),
                          nullptr, nullptr, reinterpret_cast<void*>(top));
        return;
    }
#else
    (void)need;
#endif
    body(argument);
}

bool RZRCTRSignalInstallAltStackForCurrentThread() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    void* memory = takeAltStack();
    return memory != nullptr && installAltStack(memory, !isMainThread());
}

// Weak, so that a program's own definition wins: threads it starts without
// calling ours get no alternate stack from us. The definitions called here
// are the C library's, next in the search order.
extern "C" __attribute__((weak)) int pthread_create(pthread_t* thread,
                                                    const pthread_attr_t* attributes,
                                                    void* (*routine)(void*),
                                                    void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = nextDefinition<Create>("pthread_create");
    if (next == nullptr) return EAGAIN;
    void* start = prepareStart(routine, argument);
    if (start == nullptr) return EAGAIN;
    const int result = next(thread, attributes, startWithAltStack, start);
    if (result != 0) giveBackAltStack(start);
    return result;
}

// C11 threads start inside the C library, not through pthread_create.
extern "C" __attribute__((weak)) int thrd_create(unsigned long* thread, int (*routine)(void*),
                                                 void* argument) {
    constexpr int kError = 2;     // thrd_error
    constexpr int kNoMemory = 3;  // thrd_nomem
    using Create = int (*)(unsigned long*, int (*)(void*), void*);
    static const auto next = nextDefinition<Create>("thrd_create");
    if (next == nullptr) return kError;
    void* start = prepareStart(routine, argument);
    if (start == nullptr) return kNoMemory;
    const int result = next(thread, c11StartWithAltStack, start);
    if (result != 0) giveBackAltStack(start);
    return result;
}

extern "C" __attribute__((weak)) int timer_create(clockid_t clock, sigevent* event,
                                                  timer_t* timer) noexcept {
    using Create = int (*)(clockid_t, sigevent*, timer_t*);
    static const auto next = nextDefinition<Create>("timer_create");
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (event == nullptr || event->sigev_notify != SIGEV_THREAD || timer == nullptr)
        return next(clock, event, timer);
    Notifications& all = notifications();
    std::lock_guard lock(all.mutex);
    std::uint32_t index = 0;
    if (!all.free.empty()) {
        index = all.free.back();
        all.free.pop_back();
    } else {
        index = static_cast<std::uint32_t>(all.slots.size());
        all.slots.emplace_back();
    }
    Notification& slot = all.slots[index];
    slot.function = event->sigev_notify_function;
    slot.value = event->sigev_value;
    sigevent ours = *event;
    ours.sigev_notify_function = notifyWithAltStack;
    ours.sigev_value.sival_ptr =
        reinterpret_cast<void*>((std::uintptr_t{index} << 32) | slot.generation);
    const int result = next(clock, &ours, timer);
    if (result != 0) {
        releaseNotification(index);
        return result;
    }
    all.byTimer[*timer] = index;
    return result;
}

extern "C" __attribute__((weak)) int timer_delete(timer_t timer) noexcept {
    using Delete = int (*)(timer_t);
    static const auto next = nextDefinition<Delete>("timer_delete");
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(timer);
    if (result != 0) return result;
    Notifications& all = notifications();
    std::lock_guard lock(all.mutex);
    const auto found = all.byTimer.find(timer);
    if (found == all.byTimer.end()) return result;
    releaseNotification(found->second);
    all.byTimer.erase(found);
    return result;
}

void RZRCTRSignalNameLookup(int signal, const char** name, const char** codeName) {
    *codeName = nullptr;
    switch (signal) {
        case SIGILL:
            *name = "SIGILL";
            break;
        case SIGTRAP:
            *name = "SIGTRAP";
            break;
        case SIGABRT:
            *name = "SIGABRT";
            *codeName = "ABORT";
            break;
        case SIGFPE:
            *name = "SIGFPE";
            break;
        case SIGBUS:
            *name = "SIGBUS";
            break;
        case SIGSEGV:
            *name = "SIGSEGV";
            break;
        case SIGSYS:
            *name = "SIGSYS";
            break;
        default:
            *name = "UNKNOWN";
            break;
    }
}

void RZRCTRSignalInitialize(RZRCTRSignalReadOnlyContext* context) {
    if (!RZRCTRUnlinkIfExists(context->path)) {
        RZRCTRSDKLogError("Unable to reset the signal log file (errno %d)", errno);
    }
    stack_t stack{};
    stack.ss_sp = _rzrctrContext.readonly->signalStack;
    stack.ss_size = kRZRCTRSignalStackSize;
    context->originalStack = stack_t{};
    if (::sigaltstack(&stack, &context->originalStack) != 0) {
        RZRCTRSDKLogError("Unable to setup stack (errno %d)", errno);
    }
    (void)gMainThreadStack;
    for (int i = 0; i < kRZRCTRSignalCount; ++i) {
        __atomic_store_n(&gProgramActionStates[i], kAsFound, __ATOMIC_RELEASE);
        struct sigaction action {};
        action.sa_sigaction = RZRCTRSignalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        std::memset(static_cast<void*>(&context->originalActions[i]), 0,
                    sizeof context->originalActions[i]);
        if (::sigaction(kRZRCTRHandledSignals[i], &action, &previous) != 0) {
            RZRCTRSDKLogError("Unable to install handler for %d (errno %d)",
                              kRZRCTRHandledSignals[i], errno);
            continue;
        }
        if (previous.sa_sigaction != RZRCTRSignalHandler) gEarlierActions[i] = previous;
        if (gEarlierActions[i].sa_handler != nullptr)
            context->originalActions[i] = gEarlierActions[i];
    }
}

void RZRCTRSignalSafeRemoveHandlers(bool includeAbort) {
    for (const int signal : kRZRCTRHandledSignals) {
        if (!includeAbort && signal == SIGABRT) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) {
            RZRCTRSDKLogError("Unable to set default handler for %d (errno %d)", signal, errno);
        }
    }
}

bool RZRCTRSignalSafeInstallPreexistingHandlers(RZRCTRSignalReadOnlyContext* context, int signal,
                                                siginfo_t* info, void* userContext) {
    bool success = true;
    RZRCTRSignalSafeRemoveHandlers(true);
    // The stack saved is the one the setting-up thread had: only a thread
    // running with ours gets it back. Any other keeps its own, or two threads
    // would take signals on one stack, and one on memory a later set-up
    // clears.
    stack_t current{};
    if (context->originalStack.ss_sp != nullptr && ::sigaltstack(nullptr, &current) == 0 &&
        _rzrctrContext.readonly != nullptr &&
        current.ss_sp == _rzrctrContext.readonly->signalStack) {
        // A handler running on our stack cannot swap it out (EPERM); the
        // earlier actions below matter more than the stack, so go on.
        if (!onAlternateStack() && ::sigaltstack(&context->originalStack, nullptr) != 0) {
            RZRCTRSDKLogError("Unable to setup stack (errno %d)", errno);
            success = false;
        }
    }
    struct sigaction handler {};
    const bool deliver = signal >= 0 && takeProgramHandler(context, signal, &handler);
    for (int i = 0; i < kRZRCTRSignalCount; ++i) {
        const int state = stateOf(context, i);
        if (state == kAsFound && context->originalActions[i].sa_handler == nullptr) continue;
        const struct sigaction saved = actionFor(context, i, state);
        if (::sigaction(kRZRCTRHandledSignals[i], &saved, nullptr) != 0) {
            RZRCTRSDKLogError("Unable to install handler for %d (errno %d)",
                              kRZRCTRHandledSignals[i], errno);
            success = false;
        }
    }
    // SIG_IGN and SIG_DFL are actions, not functions to call.
    if (deliver) deliverToProgram(handler, signal, info, userContext, errno);
    return success;
}

void RZRCTRSignalHandler(int signal, siginfo_t* info, void* userContext) {
    const int savedErrno = errno;
    errno = 0;
    if (reinterpret_cast<std::uintptr_t>(info) < kRZRCTRMinimumValidAddress) info = nullptr;
    if (reinterpret_cast<std::uintptr_t>(userContext) < kRZRCTRMinimumValidAddress)
        userContext = nullptr;
    RZRCTRReadOnlyContext* readonly = __atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST);
    if (readonly == nullptr) {
        RZRCTRSignalSafeRemoveHandlers(true);
        errno = savedErrno;
        return;
    }
    // A sent signal the program ignores: no crash, nothing changes.
    if (ignoredWithoutUs(readonly, signal, info)) {
        errno = savedErrno;
        return;
    }
    // A child forked since set-up records nothing into its parent's report.
    if (!RZRCTRContextIsOwnProcess()) {
        endAsWithoutUs(readonly, signal, info, userContext, savedErrno);
        return;
    }
    // A signal the program handles (and returns or jumps from) is its own
    // business, not a crash: capture stays armed. Only one that is going to
    // end the process is recorded.
    if (!RZRCTRSignalIsRecordingThread() &&
        handToProgram(&readonly->signal, signal, info, userContext, savedErrno))
        return;
    // Every signal but the file-size one may reach this thread while it
    // records: a write past a file-size limit fails instead.
    sigset_t fileSize;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    ::pthread_sigmask(SIG_SETMASK, &fileSize, nullptr);
    // The handlers stay in place while recording, so that other threads
    // crashing at the same moment wait here instead of ending the process
    // under the default action before the record is complete.
    if (!RZRCTRSignalClaimCrashForCurrentThread()) {
        if (RZRCTRSignalIsRecordingThread()) {
            // The abort after a recorded exception, or a fault while
            // recording: no second record; the earlier actions end the
            // process.
            endAsWithoutUs(readonly, signal, info, userContext, savedErrno);
            return;
        }
        RZRCTRSDKLogError("Error: aborting signal handler because crash has already occurred");
        // The recording thread ends the process. Should that never happen,
        // leave without exit(3), which runs atexit handlers and flushes stdio.
        for (int i = 0; i < 100; ++i) {
            const timespec pause{0, 100'000'000};
            ::nanosleep(&pause, nullptr);
        }
        ::_exit(1);
    }
    RZRCTRContextReleaseReservedDescriptors();
    RZRCTRSDKLogInfo("Signal: %d", signal);
    recordSignal(info, savedErrno, static_cast<const ucontext_t*>(userContext));
    endAsWithoutUs(readonly, signal, info, userContext, savedErrno);
}

void RZRCTRSignalCheckHandlers() {
    const RZRCTRReadOnlyContext* readonly =
        __atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST);
    if (readonly != nullptr ? readonly->debuggerAttached : RZRCTRProcessDebuggerAttached()) return;
    for (const int signal : kRZRCTRHandledSignals) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0) {
            std::fprintf(stderr, "Unable to read signal handler\n");
            continue;
        }
        if (action.sa_sigaction == RZRCTRSignalHandler) continue;
        const char* name = nullptr;
        const char* codeName = nullptr;
        RZRCTRSignalNameLookup(signal, &name, &codeName);
        Dl_info symbol{};
        const char* symbolName = nullptr;
        if (::dladdr(reinterpret_cast<void*>(action.sa_handler), &symbol) != 0)
            symbolName = symbol.dli_sname;
        std::fprintf(stderr,
                     "[Crashtrace] The signal %s has a non-Crashtrace handler (%s).  This will "
                     "interfere with reporting.\n",
                     name, symbolName != nullptr ? symbolName : "(null)");
    }
}
