/*
 * Checks how uncaught, reported and hand-built exceptions end up in the crash record files. A test
 * installs the exception handlers in this process, forks a child that inherits them and throws
 * there, then reads the child's exit status and the JSON sections it left on disk. Names, reasons
 * and symbols are stored as hex and decoded before comparing, and stack addresses are matched to
 * the throwing function by nearness to its start. The terminate handler, the application's
 * reportException: method and the crash flag are process-wide, so they are put back between tests
 * or cases.
 */
#include "platform/appkit/AppKitTesting.h"
#include "platform/log/LogTesting.h"
#include "services/crash/RZRCTRException.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/appkit/NSApplication.h"
#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/RZRExceptionModel.h"
#include "services/crash/RZRStackFrame.h"
#include "services/crash/tests/CrashTestSupport.h"
#include "services/util/ZVULoggerTesting.h"

namespace {

using nlohmann::json;

// Not derived from std::exception, so it carries no what() text; the record is expected to have
// its demangled type name and an empty reason.
struct Gadget {
    int serial;
};

// Kept out of line, like the other throwers, so that it has a frame and an address range of its
// own for throwerOf to find in a stack trace.
__attribute__((noinline)) void throwRuntimeError() {
    throw std::runtime_error("disk on fire");
}
__attribute__((noinline)) void throwGadget() {
    throw Gadget{7};
}
__attribute__((noinline)) void throwText() {
    RZRCTRExceptionRaiseTestCppException();
}
__attribute__((noinline)) void throwString() {
    throw std::string("plain words");
}
// The exception cannot leave this function, so the runtime calls std::terminate at the noexcept
// boundary. The type and reason stay those of the runtime_error thrown inside.
__attribute__((noinline)) void throwFromNoexcept() noexcept {
    throwRuntimeError();
}
__attribute__((noinline)) void raiseWidgetException() {
    throw NSException("WidgetException", "bad widget");
}

// Which thrower a return address lies in (each is shorter than 256 bytes).
const void* throwerOf(std::uint64_t pc) {
    // Picks the closest start below pc, since two short functions can both lie within 256 bytes of
    // it. With starts at 0x1000 and 0x1040 and pc 0x1050, both pass the range test and the larger
    // base, 0x1040, wins.
    const void* best = nullptr;
    std::uint64_t bestBase = 0;
    for (const void* start :
         {reinterpret_cast<const void*>(&throwRuntimeError),
          reinterpret_cast<const void*>(&throwGadget), reinterpret_cast<const void*>(&throwText),
          reinterpret_cast<const void*>(&throwString),
          reinterpret_cast<const void*>(&raiseWidgetException)}) {
        const auto base = reinterpret_cast<std::uint64_t>(start);
        // The first comparison is strict because a return address follows a call instruction and
        // so cannot equal the function's first byte.
        if (pc > base && pc <= base + 256 && base > bestBase) {
            best = start;
            bestBase = base;
        }
    }
    // Null means that no listed thrower is near. It would compare equal to a null expected
    // thrower, so callers must not search with one.
    return best;
}

// Turns two hex digits into one byte, so "6469" becomes "di". A value that is not a JSON string
// makes get throw.
std::string fromHex(const json& value) {
    const std::string hex = value.get<std::string>();
    std::string out;
    // Comparing i + 1 with the size, rather than i with size() - 1, keeps an empty string from
    // wrapping round to a huge unsigned bound. An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class ExceptionTest : public crashtest::CrashFixture {
  protected:
    void SetUp() override {
        CrashFixture::SetUp();
        // Taken before a test calls initialize(), so that TearDown puts back the handler from
        // before the crash handlers went in.
        savedTerminate_ = std::get_terminate();
    }
    void TearDown() override {
        std::set_terminate(savedTerminate_);
        crashtest::removeCaptureHandlers();
        CrashFixture::TearDown();
    }
    // The record of one exception: every section once, and no signal record
    // beside it, since the abort that follows is the same crash.
    std::map<std::string, std::vector<json>> exceptionRecord() {
        // Looking up a missing name with operator[] adds an empty vector, so an absent section
        // fails the size check as 0 instead of throwing. The checks are non-fatal because this
        // function returns a value; callers must test the size themselves before indexing.
        auto all = sections("exception.ctrrecord");
        for (const char* name : {"exception", "threads", "runtime", "dispatch_queue_names",
                                 "thread_names", "process_stats", "storage"})
            EXPECT_EQ(all[name].size(), 1u) << name;
        EXPECT_TRUE(crashtest::readFile(file("signal.ctrrecord")).empty());
        return all;
    }
    // Swaps the real exception installer into the fixture's set of installers. The lambda captures
    // nothing and takes the addresses from the global context when it is run, not when it is
    // assigned.
    void initialize() {
        RZRCTRContextInstallers installers = crashtest::captureInstallers();
        installers.exception = [] {
            RZRCTRExceptionInitialize(&_rzrctrContext.readonly->exception,
                                      &_rzrctrContext.writable->exception);
        };
        initializeCapture(installers);
    }
    // A child with every handler of this process in place. body runs on a
    // thread of its own, where nothing catches what it throws (the test's
    // own thread would hand it to the test framework).
    static int crashChild(void (*body)()) {
        return crashtest::crashInChild(
            [body] {
                // If body returns, the join returns too and the child goes on to its normal end,
                // which the custom exception test relies on. If the thread cannot start, the child
                // exits with status 3, which cannot be mistaken for death by SIGABRT.
                pthread_t thread;
                if (::pthread_create(
                        &thread, nullptr,
                        [](void* raw) -> void* {
                            reinterpret_cast<void (*)()>(raw)();
                            return nullptr;
                        },
                        reinterpret_cast<void*>(body)) != 0)
                    ::_exit(3);
                ::pthread_join(thread, nullptr);
            },
            20);
    }

    std::terminate_handler savedTerminate_ = nullptr;
};

TEST_F(ExceptionTest, AnUncaughtExceptionIsRecordedOnceWithTheThrowingThread) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    // A null thrower means the throwing frame is not looked for in the stack trace; name and
    // reason are the decoded texts expected in the record.
    const struct {
        const char* what;
        void (*raise)();
        const void* thrower;
        const char* name;
        const char* reason;
    } cases[] = {
        {"runtime error", throwRuntimeError, reinterpret_cast<const void*>(&throwRuntimeError),
         "std::runtime_error", "disk on fire"},
        {"a type of its own", throwGadget, reinterpret_cast<const void*>(&throwGadget),
         "(anonymous namespace)::Gadget", ""},
        {"C string", throwText, reinterpret_cast<const void*>(&throwText), "const char *",
         "Crashtrace C++ Test Exception"},
        {"string", throwString, reinterpret_cast<const void*>(&throwString), "std::string",
         "plain words"},
        {"through a function that must not throw", throwFromNoexcept, nullptr, "std::runtime_error",
         "disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Old files go first, so the "once" checks count the sections of this case alone and a
        // child that writes nothing is not hidden by the previous record.
        std::filesystem::remove(file("exception.ctrrecord"));
        std::filesystem::remove(file("signal.ctrrecord"));
        // The child inherits this global context across the fork, so the flag is cleared to let it
        // start as a process that has not crashed yet.
        __atomic_store_n(&_rzrctrContext.writable->crashOccurred, false, __ATOMIC_SEQ_CST);
        const int status = crashChild(c.raise);
        EXPECT_TRUE(crashtest::diedOfSignal(status, SIGABRT)) << status;

        auto all = exceptionRecord();
        // exceptionRecord has already reported the wrong counts; this only prevents indexing into
        // an empty vector and lets the remaining cases run.
        if (all["exception"].size() != 1 || all["threads"].size() != 1) continue;
        const json& exception = all["exception"][0];
        EXPECT_EQ(exception["type"], "c++");
        EXPECT_EQ(fromHex(exception["name"]), c.name);
        EXPECT_EQ(fromHex(exception["reason"]), c.reason);
        // A C++ exception record has no frames of its own. Where it was thrown shows in the
        // crashed thread's stack trace, searched below.
        EXPECT_FALSE(exception.contains("frames"));
        // The child has at least two threads, the one throwing and the one waiting in
        // pthread_join, and exactly one may be marked as crashed.
        int crashed = 0;
        for (const json& thread : all["threads"][0]) {
            // A thread without the "crashed" key counts as not crashed.
            if (!thread.value("crashed", false)) continue;
            ++crashed;
            // Frames a noexcept boundary has unwound are gone by then.
            if (c.thrower == nullptr) continue;
            // One matching address anywhere in the trace is enough, because the runtime's and the
            // handler's own frames may lie above the thrower.
            bool found = false;
            for (const json& pc : thread["stacktrace"])
                found |= throwerOf(pc.get<std::uint64_t>()) == c.thrower;
            EXPECT_TRUE(found) << thread["stacktrace"].dump();
        }
        EXPECT_EQ(crashed, 1);
    }
}

// A thread started with a small stack, enough to throw but not to record:
// the record is written on the thread's alternate stack.
TEST_F(ExceptionTest, AnUncaughtExceptionOnASmallStackIsRecorded) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initialize();
    // Goes to crashInChild directly, since crashChild starts its thread with default attributes
    // and could not set the stack size.
    const int status = crashtest::crashInChild(
        [] {
            pthread_attr_t attributes;
            ::pthread_attr_init(&attributes);
            ::pthread_attr_setstacksize(&attributes, 24 * 1024);
            pthread_t thread;
            if (::pthread_create(
                    &thread, &attributes,
                    [](void*) -> void* {
                        throwRuntimeError();
                        return nullptr;
                    },
                    nullptr) != 0)
                ::_exit(3);
            ::pthread_join(thread, nullptr);
        },
        20);
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGABRT)) << status << "\n" << sdkLog();
    auto all = sections("exception.ctrrecord");
    // Asks for four of the seven sections that exceptionRecord wants, and does not look at the
    // signal file.
    for (const char* name : {"exception", "threads", "process_stats", "storage"})
        EXPECT_EQ(all[name].size(), 1u) << name;
}

TEST_F(ExceptionTest, ACustomExceptionGoesToItsOwnFileWithoutThreads) {
#if defined(__SANITIZE_THREAD__)
    // The child of this multi-threaded process starts threads to record,
    // which ThreadSanitizer does not support.
    GTEST_SKIP() << "a multi-threaded fork cannot start threads under ThreadSanitizer";
#endif
    initialize();
    // Recording a model does not end the process, so one child can write two of them and still
    // exit cleanly. Their order in the file is the order of the calls.
    const int status = crashChild([] {
        auto model = RZRExceptionModel::exceptionModelWithName("WidgetFailure", "bad widget");
        auto frame = RZRStackFrame::stackFrameWithSymbol("frobnicate", "widget.cpp", 12);
        // Address, offset and library are set by hand, so the test can compare exact values
        // without depending on where code was loaded.
        frame->address = 0x1234;
        frame->offset = 4;
        frame->library = "libwidget";
        model->stackTrace.push_back(frame);
        RZRCTRExceptionRecordModel(*model);
        RZRCTRExceptionRecordModel(*RZRExceptionModel::exceptionModelWithName("Bare", ""));
    });
    ASSERT_TRUE(crashtest::exitedCleanly(status)) << status;
    auto all = sections("custom_exception_a.ctrrecord");
    // Must come before any lookup of a missing name with operator[], which would add an entry and
    // change the size.
    EXPECT_EQ(all.size(), 1u);
    ASSERT_EQ(all["exception"].size(), 2u);
    const json& first = all["exception"][0];
    EXPECT_EQ(first["type"], "custom");
    EXPECT_EQ(fromHex(first["name"]), "WidgetFailure");
    EXPECT_EQ(fromHex(first["reason"]), "bad widget");
    ASSERT_EQ(first["frames"].size(), 1u);
    const json& frame = first["frames"][0];
    // Addresses, offsets and line numbers are plain JSON numbers, while the texts around them are
    // hex and go through fromHex.
    EXPECT_EQ(frame["pc"], 0x1234);
    EXPECT_EQ(fromHex(frame["symbol"]), "frobnicate");
    EXPECT_EQ(frame["offset"], 4);
    EXPECT_EQ(fromHex(frame["library"]), "libwidget");
    EXPECT_EQ(fromHex(frame["file"]), "widget.cpp");
    EXPECT_EQ(frame["line"], 12);
    // The second model was given no stack frames, so the key is left out rather than written as an
    // empty list.
    EXPECT_FALSE(all["exception"][1].contains("frames"));
    EXPECT_TRUE(crashtest::readFile(file("exception.ctrrecord")).empty());
}

// One capture spans both checks, so the absence of the warning has to be tested before the foreign
// handler is put in place. The fixture's TearDown removes that handler again.
TEST_F(ExceptionTest, TheStartUpCheckNamesSomeoneElsesTerminateHandler) {
    initialize();
    sim::LogCapture capture;
    RZRCTRExceptionCheckHandlers();
    sim::flushZVULogger();
    EXPECT_FALSE(capture.containsSubstring("std::get_terminate"));
    std::set_terminate(&std::abort);  // only looked up, never run
    RZRCTRExceptionCheckHandlers();
    sim::flushZVULogger();
    // The match stops at the opening quote because the library path that follows differs between
    // systems.
    EXPECT_TRUE(capture.containsSubstring("Warning: std::get_terminate is 'abort' in '"))
        << ::testing::PrintToString(capture.lines());
}

constexpr const char* kCrashOnExceptions = "NSApplicationCrashOnExceptions";
// This text and the next are searched for as substrings of the log, so rewording the messages in
// the handler code means changing them here as well.
constexpr const char* kNotSetWarning =
    "Warning: NSApplicationCrashOnExceptions is not set. This will result in poor top-level "
    "uncaught exception reporting.";
constexpr const char* kNotInterceptedWarning =
    "Warning: top-level NSApplication-reported exceptions cannot be intercepted";

// The application object's exception reporting, with the crash default as
// each test sets it before set-up.
class ReportedExceptionTest : public ExceptionTest {
  protected:
    void SetUp() override {
        ExceptionTest::SetUp();
        NSUserDefaults::resetForTesting();
        sim::Application::reset();
        // Read before initialize() can put our implementation in place, so it serves both as the
        // value to restore and as the one to compare with.
        standIn_ = class_getMethodImplementation(NSApplication::runtimeClass(), "reportException:");
    }
    void TearDown() override {
        // The method table belongs to the process, so a replacement left here would reach later
        // tests. "v@:@" encodes a void method taking self, the selector and one object.
        class_replaceMethod(NSApplication::runtimeClass(), "reportException:", standIn_, "v@:@");
        NSUserDefaults::standardUserDefaults()->removeObjectForKey(kCrashOnExceptions);
        sim::Application::reset();
        ExceptionTest::TearDown();
        NSUserDefaults::resetForTesting();
    }
    // The default has to be set before set-up, because set-up decides from it whether to replace
    // reportException:.
    void initializeCrashingOnExceptions(bool crash) {
        NSUserDefaults::standardUserDefaults()->setBool(crash, kCrashOnExceptions);
        initialize();
    }
    IMP reportException() const {
        return class_getMethodImplementation(NSApplication::runtimeClass(), "reportException:");
    }
    // A child whose main thread runs the application with body posted to
    // the main queue; every handler of this process stays in place.
    static int runApplicationInChild(void (*body)()) {
        return crashtest::crashInChild(
            [body] {
                // Posted before run() is entered, so the exception is thrown from work that the
                // application's own loop is running, and reaches its reporting.
                DispatchQueue::main()->async(body);
                NSApplication::sharedApplication()->run();
            },
            20);
    }

    IMP standIn_;
};

TEST_F(ReportedExceptionTest, AnExceptionTheApplicationReportsIsRecordedOnceWithItsFrames) {
    CRASHTEST_SKIP_UNDER_SANITIZERS();
    initializeCrashingOnExceptions(true);
    // If the implementation had not been replaced, the child would say nothing about our
    // recording, so the test stops here.
    ASSERT_NE(reportException(), standIn_);
    const int status = runApplicationInChild(raiseWidgetException);
    // The application's own implementation ends the process after ours.
    EXPECT_TRUE(crashtest::diedOfSignal(status, SIGABRT)) << status;

    auto all = exceptionRecord();
    ASSERT_EQ(all["exception"].size(), 1u);
    const json& exception = all["exception"][0];
    EXPECT_EQ(exception["type"], "objective-c");
    EXPECT_EQ(fromHex(exception["name"]), "WidgetException");
    EXPECT_EQ(fromHex(exception["reason"]), "bad widget");
    // The frames are where the exception was raised, not where it was caught.
    ASSERT_TRUE(exception.contains("frames"));
    // Unlike the C++ cases, the exception section itself carries frames, and one of them must lie
    // in raiseWidgetException.
    bool raisedHere = false;
    for (const json& frame : exception["frames"])
        raisedHere |= throwerOf(frame["pc"].get<std::uint64_t>()) ==
                      reinterpret_cast<const void*>(&raiseWidgetException);
    EXPECT_TRUE(raisedHere) << exception["frames"].dump();
    ASSERT_EQ(all["threads"].size(), 1u);
    int crashed = 0;
    for (const json& thread : all["threads"][0]) crashed += thread.value("crashed", false) ? 1 : 0;
    EXPECT_EQ(crashed, 1);
}

// The start-up check after set-up, with someone else's implementation put
// in place after ours or not.
TEST_F(ReportedExceptionTest, TheStartUpCheckWarnsWhenReportedExceptionsEscape) {
    const struct {
        bool crashOnExceptions;
        bool replacedAfterUs;
        bool notSetWarning;
        bool notInterceptedWarning;
    } cases[] = {
        {false, false, true, false},
        {true, false, false, false},
        {true, true, false, true},
    };
    // Set-up replaces the method only when the default is true. So the first row gives the "not
    // set" warning, the second none, and the third the "cannot be intercepted" one, because a
    // foreign implementation covers ours.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "crash " << c.crashOnExceptions << " replaced " << c.replacedAfterUs);
        // Undoes what the previous case left behind; otherwise the comparison with standIn_ below
        // could pass on an old replacement.
        class_replaceMethod(NSApplication::runtimeClass(), "reportException:", standIn_, "v@:@");
        initializeCrashingOnExceptions(c.crashOnExceptions);
        EXPECT_EQ(reportException() != standIn_, c.crashOnExceptions);
        if (c.replacedAfterUs) {
            class_replaceMethod(NSApplication::runtimeClass(), "reportException:",
                                imp_implementationWithBlock(
                                    [](NSApplication&, const std::shared_ptr<NSException>&) {}),
                                "v@:@");
        }
        // Started after set-up, so that what set-up itself logs is not taken for output of the
        // check.
        sim::LogCapture capture;
        RZRCTRExceptionCheckHandlers();
        sim::flushZVULogger();
        EXPECT_EQ(capture.containsSubstring(kNotSetWarning), c.notSetWarning)
            << ::testing::PrintToString(capture.lines());
        EXPECT_EQ(capture.containsSubstring(kNotInterceptedWarning), c.notInterceptedWarning)
            << ::testing::PrintToString(capture.lines());
    }
}

}  // namespace
