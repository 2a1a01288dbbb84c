#pragma once
// The recording sequence every crash path ends in: all other threads
// stopped, each thread's registers and unwound stack, runtime hints, thread
// names, process statistics and free storage, and the crashed marker.
//
// The other threads stay stopped when it returns: a crashed process ends
// with its signal while they are held, since a thread released after the
// capture signal cut its sleep or wait short would run on. Only a path that
// lets the process go on afterwards (a simulated exception message, whose
// sender waits for the answer) releases them.
//
// Crash-time code: no allocation, no locks, no stdio; only system calls and
// the SDK log.

#include <sys/types.h>
#include <ucontext.h>

struct RZRCTRFile;

// The file may be closed (its folder could not be written): the threads
// are still held and the crashed marker still written.
void RZRCTRHandler(RZRCTRFile* file, pid_t crashedThread, const ucontext_t* userContext);
void RZRCTRHandlerReleaseOtherThreads();

// Opens a crash's record file, spending the descriptors reserved for it,
// with SIGXFSZ held back on the calling thread: past a file-size limit a
// write fails instead of ending the process of a signal that is not its
// crash. False (and the file left closed, which writes nothing) when the
// file cannot be opened.
bool RZRCTRHandlerOpenRecordFile(RZRCTRFile* file, const char* path);
