/*
 * Turns uncaught C++ exceptions, exceptions reported by the application object and custom
 * exceptions into entries of the crash records. The terminate handler and the replaced
 * "reportException:" both lead to RZRCTRExceptionRecord, which sends fatal types through
 * recordFatal and writeFatal, and the rest to the user logging files; RZRCTRExceptionWrite lays
 * out the entry for both. RZRCTRExceptionInitialize has to run first: it keeps the terminate
 * handler and method implementation it displaces, and the replacements read them back to pass
 * control on once they have recorded.
 */
#include "services/crash/RZRCTRException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "platform/defaults/NSUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "services/crash/RZRCTRApplication.h"
#include "services/crash/RZRCTRContextInitialize.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRHandler.h"
#include "services/crash/RZRCTRMemory.h"
#include "services/crash/RZRCTRProcess.h"
#include "services/crash/RZRCTRSDKLog.h"
#include "services/crash/RZRCTRSignal.h"
#include "services/crash/RZRCTRUserLogging.h"
#include "services/crash/RZRCTRUtilities.h"
#include "services/crash/RZRExceptionModel.h"
#include "services/crash/RZRStackFrame.h"

namespace {

// Packs the arguments of recordFatal behind the single void* that the stack-switching call
// accepts. The pointers are borrowed, so the strings and frames must outlive the write.
struct FatalException {
    RZRCTRExceptionType type;
    const char* name;
    const char* reason;
    const RZRCTRExceptionFrames* frames;
};

void writeFatal(void* raw) {
    const auto& fatal = *static_cast<const FatalException*>(raw);
    // A record that cannot be written still holds the other threads and
    // leaves the crashed marker.
    RZRCTRFile file;
    if (!RZRCTRHandlerOpenRecordFile(&file, _rzrctrContext.readonly->exception.path))
        RZRCTRSDKLogError("Unable to open exception file");
    // The exception entry goes in ahead of what RZRCTRHandler adds, through the same file object,
    // so both end up in one record.
    RZRCTRExceptionWrite(&file, fatal.type, fatal.name, fatal.reason, fatal.frames);
    RZRCTRHandler(&file, RZRCTRProcessCurrentThread(), nullptr);
    if (RZRCTRFileIsOpen(&file)) RZRCTRFileClose(&file);
}

// What recording a crash takes of a stack, with room to spare: a thread
// started with less left records on its alternate stack.
constexpr std::size_t kRecordingStack = 128 * 1024;

void recordFatal(RZRCTRExceptionType type, const char* name, const char* reason,
                 const RZRCTRExceptionFrames* frames) {
    // One record per crash: a signal or another exception that got here
    // first is being recorded, and ends the process.
    if (!RZRCTRSignalClaimCrashForCurrentThread()) {
        RZRCTRSDKLogError(
            "Error: not recording the exception because a crash has already occurred");
        return;
    }
    FatalException fatal{type, name, reason, frames};
    // The argument is a local of this function, so the write must be finished by the time this
    // call returns.
    RZRCTRSignalRunWithStack(kRecordingStack, writeFatal, &fatal);
}

constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";
constexpr const char* kReportException = "reportException:";

// Reads the default afresh on each call, so set-up and the later check each see the value of that
// moment.
bool crashOnExceptions() {
    return NSUserDefaults::standardUserDefaults()->boolForKey(kCrashOnExceptionsKey);
}

bool applicationExists() {
    return RZRCTRApplicationSharedInstance() != nullptr;
}

// Looks the class up by name at run time, which gives null in a process that has not loaded it;
// callers test for that.
Class applicationClass() {
    return NSClassFromString("NSApplication");
}

// One implementation for the life of the process, so that the start-up check
// can tell it from someone else's.
const IMP& ourReportException() {
    static const IMP* imp = new IMP(
        Implementation::make([](RuntimeObject& self, SEL cmd, const Arguments& args) -> std::any {
            // A call without arguments becomes a null exception, which is not recorded but still
            // reaches the earlier implementation.
            RZRCTRExceptionReportException(
                self, cmd,
                args.empty() ? nullptr : runtime_cast<std::shared_ptr<NSException>>(args[0]));
            return {};
        }));
    return *imp;
}

// The implementation ours replaced; owned here as the context holds only its
// address. Never destroyed: the run loop may report while the process exits.
IMP& earlierReportException() {
    static IMP* imp = new IMP();
    return *imp;
}

}  // namespace

// The unknown type has no case of its own and takes the default, as does a value outside the enum,
// so the result is never null.
const char* RZRCTRExceptionNameForType(RZRCTRExceptionType type) {
    switch (type) {
        case RZRCTRExceptionType::objectiveC:
            return "objective-c";
        case RZRCTRExceptionType::cpp:
            return "c++";
        case RZRCTRExceptionType::custom:
            return "custom";
        default:
            return "unknown";
    }
}

void RZRCTRExceptionInitialize(RZRCTRExceptionReadOnlyContext* context,
                               RZRCTRExceptionReadWriteContext* state) {
    // A failure here is only logged: the handlers below are installed all the same.
    if (!RZRCTRUnlinkIfExists(context->path)) {
        RZRCTRSDKLogError("Unable to reset the exception file %s", std::strerror(errno));
    }
    // On a second set-up in the same process the handler returned is our own;
    // RZRCTRTerminateHandler checks for that before passing control on.
    context->originalTerminateHandler = std::set_terminate(RZRCTRTerminateHandler);
    // Stays null unless the method is taken over below.
    context->originalReportException = nullptr;
    if (crashOnExceptions() && applicationExists()) {
        if (Class cls = applicationClass()) {
            // "v@:@" describes a method that returns nothing and takes one object after self and
            // the selector, which is the argument ourReportException unpacks.
            const IMP earlier =
                class_replaceMethod(cls, kReportException, ourReportException(), "v@:@");
            // Set up again in the same process: keep the one replaced first,
            // or ours would call itself.
            if (earlier != ourReportException()) earlierReportException() = earlier;
            context->originalReportException =
                const_cast<Implementation*>(earlierReportException().get());
        }
    }
    state->customExceptionCount = 0;
}

// Puts the earlier handler back, records the active exception if there is one, calls the earlier
// handler and aborts should that return. Restoring comes before recording so that a second
// std::terminate raised while recording goes to the earlier handler instead of entering this one
// again.
void RZRCTRTerminateHandler() {
    RZRCTRSDKLogInfo("C++ terminate handler invoked");
    const RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    std::terminate_handler earlier =
        readonly != nullptr ? readonly->exception.originalTerminateHandler : nullptr;
    // Calling ourselves as the earlier handler would recurse without end, so this case is treated
    // as having no earlier handler.
    if (earlier == RZRCTRTerminateHandler) {
        RZRCTRSDKLogError("Error: original handler was set recursively");
        earlier = nullptr;
    }
    if (earlier != nullptr) {
        RZRCTRSDKLogInfo("restoring pre-existing handler");
        // std::set_terminate returns the handler it displaced. If two threads terminate at once,
        // the first gets this function back and goes on, while the second gets the earlier
        // handler, which shows that the restoring was already done, and aborts.
        if (std::set_terminate(earlier) == earlier) {
            RZRCTRSDKLogError("handler has already been restored, aborting");
            std::abort();
        }
    }
    // Null when std::terminate was called with no exception being handled, for example by
    // destroying a joinable std::thread.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        RZRCTRSDKLogInfo("no active exception");
    } else {
        RZRCTRCatchAndRecordActiveException(type);
    }
    // The signal handler knows this thread as the one that recorded: the
    // abort below is not recorded again.
    if (earlier != nullptr) {
        RZRCTRSDKLogInfo("invoking pre-existing handler");
        earlier();
    }
    RZRCTRSDKLogInfo("aborting");
    // Reached when there is no earlier handler or when it returned; a terminate handler must not
    // return to its caller.
    std::abort();
}

void RZRCTRCatchAndRecordActiveException(const std::type_info* typeInfo) {
    // A bare throw with no active exception calls std::terminate, so a missing type is turned away
    // before the rethrow below.
    if (typeInfo == nullptr) {
        RZRCTRSDKLogError("Error: invalid parameter");
        return;
    }
    const char* mangled = typeInfo->name();
    RZRCTRSDKLogInfo("Recording exception of type '%s'", mangled);
    const auto record = [](const char* name, const char* reason) {
        RZRCTRExceptionRecord(RZRCTRExceptionType::cpp, name, reason, nullptr);
    };
    try {
        // Rethrowing lets the catch clauses sort the exception by type. Their order matters:
        // std::bad_alloc derives from std::exception and would be swallowed by that clause if it
        // came later.
        throw;
    } catch (const NSException&) {
        // No record is made here; control returns to the terminate handler, which carries on to
        // the earlier handler or the abort.
        RZRCTRSDKLogInfo("Skipping ObjC exception at this point");
    } catch (const char* text) {
        // A null pointer can be thrown as well, and gives an empty reason.
        record("const char *", text != nullptr ? text : "");
    } catch (const std::string& text) {
        record("std::string", text.c_str());
    } catch (const std::bad_alloc& error) {
        // The literal name avoids demangling, which allocates, at a time when memory may have run
        // out.
        record("std::bad_alloc", error.what());
    } catch (const std::exception& error) {
        // The name comes from the thrown type, not from the type of the catch clause:
        // std::runtime_error("disk full") is recorded as "std::runtime_error" with the reason
        // "disk full". The demangled temporary lives until the record call has returned.
        record(RZRCTRExceptionDemangle(mangled).c_str(), error.what());
    } catch (const std::exception* error) {
        record(RZRCTRExceptionDemangle(mangled).c_str(), error != nullptr ? error->what() : "");
    } catch (...) {
        // Nothing can be asked of other types, so a thrown int is recorded as "int" with an empty
        // reason.
        record(RZRCTRExceptionDemangle(mangled).c_str(), "");
    }
}

void RZRCTRExceptionReportException(RuntimeObject& application, SEL selector,
                                    const std::shared_ptr<NSException>& exception) {
    // Recording comes before the handover because the earlier implementation may end the process.
    if (exception) RZRCTRExceptionRecordNSException(*exception);
    const IMP earlier = earlierReportException();
    if (earlier) (*earlier)(application, selector, Arguments{runtime_box(exception)});
}

void RZRCTRExceptionRecordNSException(const NSException& exception) {
    RZRCTRSDKLogInfo("Recording an NSException");
    // A local is enough for the frames: the fatal path is synchronous and has finished with them
    // when the record call returns.
    RZRCTRExceptionFrames frames;
    frames.reserve(exception.callStackReturnAddresses().size());
    for (const std::uintptr_t address : exception.callStackReturnAddresses())
        frames.push_back(RZRStackFrame::stackFrameWithAddress(address));
    RZRCTRExceptionRecord(RZRCTRExceptionType::objectiveC, exception.name().c_str(),
                          exception.reason().c_str(), &frames);
}

void RZRCTRExceptionRecordModel(const RZRExceptionModel& model) {
    // Copies the list of shared pointers, so the frames stay alive and the list unchanged while it
    // is being written.
    const RZRCTRExceptionFrames frames = model.stackTrace;
    RZRCTRExceptionRecord(RZRCTRExceptionType::custom, model.name.c_str(), model.reason.c_str(),
                          &frames);
}

void RZRCTRExceptionRecord(RZRCTRExceptionType type, const char* name, const char* reason,
                           const RZRCTRExceptionFrames* frames) {
    if (!RZRCTRContextIsInitialized()) return;
    // The unknown type counts as non-fatal and is stored along with the custom ones.
    const bool fatal = type == RZRCTRExceptionType::objectiveC || type == RZRCTRExceptionType::cpp;
    RZRCTRSDKLogInfo("Recording an exception structure (%d)", fatal ? 1 : 0);
    if (fatal) {
        const auto queue = RZRCTRContextExceptionQueue();
        if (queue) {
            // The caller waits for the block, which keeps the captured references and raw pointers
            // valid and stops the terminate handler from reaching its abort before the record is
            // written.
            queue->sync([&] { recordFatal(type, name, reason, frames); });
        } else {
            recordFatal(type, name, reason, frames);
        }
    } else {
        RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
        RZRCTRReadWriteContext* writable = _rzrctrContext.writable;
        // The callback captures this call's parameters by reference, so it is good only until this
        // function returns.
        RZRCTRUserLoggingWriteAndCheckABFiles(
            &readonly->logging.customExceptionStorage, &writable->logging.activeCustomExceptionPath,
            [&](RZRCTRFile* file) { RZRCTRExceptionWrite(file, type, name, reason, frames); });
    }
    RZRCTRSDKLogInfo("Finished recording an exception structure");
}

void RZRCTRExceptionWrite(RZRCTRFile* file, RZRCTRExceptionType type, const char* name,
                          const char* reason, const RZRCTRExceptionFrames* frames) {
    RZRCTRFileOpenSection(file, "exception");
    RZRCTRFileOpenHash(file);
    RZRCTRFileWriteStringEntry(file, "type", RZRCTRExceptionNameForType(type));
    // Name and reason are arbitrary text and go in as hex strings, whereas the type is one of four
    // fixed words and is written plainly.
    RZRCTRFileWriteHexStringEntry(file, "name", name);
    RZRCTRFileWriteHexStringEntry(file, "reason", reason);
    // Whole seconds at the time of writing, not of the throw.
    RZRCTRFileWriteUInt64Entry(file, "time", static_cast<std::uint64_t>(::time(nullptr)));
    // The key is left out altogether when there are no frames, as for C++ exceptions, which are
    // recorded with a null list.
    if (frames != nullptr && !frames->empty()) {
        RZRCTRFileWriteKey(file, "frames");
        RZRCTRFileOpenArray(file);
        for (const auto& frame : *frames) {
            if (!frame) continue;
            RZRCTRFileOpenHash(file);
            RZRCTRFileWriteUInt64Entry(file, "pc", frame->address);
            // Symbol, library and file are written only when known, so a reader of the record must
            // accept frames without them; the address, offset and line are there for each frame
            // written.
            if (frame->symbol)
                RZRCTRFileWriteHexStringEntry(file, "symbol", frame->symbol->c_str());
            RZRCTRFileWriteUInt64Entry(file, "offset", frame->offset);
            if (frame->library)
                RZRCTRFileWriteHexStringEntry(file, "library", frame->library->c_str());
            if (frame->fileName)
                RZRCTRFileWriteHexStringEntry(file, "file", frame->fileName->c_str());
            // Keeps the low 32 bits: a value of 0x10000002A would be written as 42, while ordinary
            // line numbers are unchanged.
            RZRCTRFileWriteUInt64Entry(file, "line", frame->lineNumber & 0xFFFFFFFFU);
            RZRCTRFileCloseHash(file);
        }
        RZRCTRFileCloseArray(file);
    }
    RZRCTRFileCloseHash(file);
    RZRCTRFileCloseSection(file);
}

// Turns "St13runtime_error" into "std::runtime_error". A name that cannot be demangled is returned
// as it came, and null gives an empty string.
std::string RZRCTRExceptionDemangle(const char* mangledName) {
    if (mangledName == nullptr) return "";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangledName;
    // The demangler allocates its result with malloc and leaves it to the caller; after a failure
    // the pointer is null, which free accepts.
    std::free(demangled);
    return name;
}

void RZRCTRExceptionCheckHandlers() {
    const bool application = applicationExists();
    const bool crashes = crashOnExceptions();
    if (application && !crashes) {
        RZRCTRWarningLog(
            "Warning: NSApplicationCrashOnExceptions is not set. This will result in poor "
            "top-level uncaught exception reporting.");
    }
    // The warning above is given even under a debugger; the handler checks below are not made
    // there.
    if (RZRCTRProcessDebuggerAttached()) return;
    const std::terminate_handler current = std::get_terminate();
    if (current != RZRCTRTerminateHandler) {
        Dl_info info{};
        // dladdr returns 0 when the address lies in no loaded image, shown as "(null)"; an image
        // without a matching symbol name gives "unknown".
        const bool found = ::dladdr(reinterpret_cast<void*>(current), &info) != 0;
        const std::string symbol =
            !found ? "(null)" : (info.dli_sname != nullptr ? info.dli_sname : "unknown");
        const std::string image =
            !found ? "(null)" : (info.dli_fname != nullptr ? info.dli_fname : "unknown");
        RZRCTRWarningLog("Warning: std::get_terminate is '%@' in '%@'", symbol, image);
    }
    if (application && crashes) {
        const Class cls = applicationClass();
        // Also warns if the class cannot be found, or if the default was still off during set-up
        // and has been turned on since, as ours was then never installed.
        if (!cls || class_getMethodImplementation(cls, kReportException) != ourReportException()) {
            RZRCTRWarningLog(
                "Warning: top-level NSApplication-reported exceptions cannot be intercepted");
        }
    }
}

void RZRCTRExceptionRaiseTestCppException() {
    // The literal is thrown as a const char*, so left uncaught it is recorded under the name
    // "const char *" with this text as its reason.
    throw "Crashtrace C++ Test Exception";
}
