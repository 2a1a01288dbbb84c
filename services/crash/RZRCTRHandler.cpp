/*
 * Captures a crash into its record file while the other threads are held, and opens that file
 * under conditions where the open and the later writes can still work.
 */
#include "services/crash/RZRCTRHandler.h"

#include <signal.h>

#include "services/crash/RZRCTRBinaryImage.h"
#include "services/crash/RZRCTRContext.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRHost.h"
#include "services/crash/RZRCTRProcess.h"

void RZRCTRHandler(RZRCTRFile* file, pid_t crashedThread, const ucontext_t* userContext) {
    RZRCTRProcess process;
    RZRCTRProcessInit(&process, crashedThread, userContext);
    // Must come before any recording: running threads would change their registers and stacks
    // while these are read.
    RZRCTRProcessSuspendAllOtherThreads(&process);
    RZRCTRBinaryImageSafeReadLoaderList();
    RZRCTRProcessRecordAllThreads(&process, file);
    RZRCTRProcessRecordRuntimeInfo(&process, file);
    RZRCTRProcessRecordDispatchQueueNames(&process, file);
    RZRCTRProcessRecordThreadNames(&process, file);
    RZRCTRProcessRecordStats(&process, file);
    RZRCTRHostRecordStorage(file);
    RZRCTRCreateCrashedMarkerFile();
    RZRCTRBinaryImageSafeEndLoaderList();
}

void RZRCTRHandlerReleaseOtherThreads() {
    // The process object of the capture was a local of RZRCTRHandler and is gone by now, so none
    // is passed.
    RZRCTRProcessResumeAllOtherThreads(nullptr);
}

bool RZRCTRHandlerOpenRecordFile(RZRCTRFile* file, const char* path) {
    sigset_t fileSize;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &fileSize, nullptr);
    // Done before the open, which may need a descriptor when the process has used up its own.
    RZRCTRContextReleaseReservedDescriptors();
    if (RZRCTRFileInitWithPathMode(file, path, true, false)) return true;
    *file = RZRCTRFile{};
    return false;
}
