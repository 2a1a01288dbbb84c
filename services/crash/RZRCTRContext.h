#pragma once
// The process-wide crash context that every crash-time path reads: file
// paths, limits, stacks and the few words of state that change at run time.
// The read-only half is sealed once set-up has finished, so a wild write
// cannot damage what the crash handlers depend on.
//
// The accessors below are crash-time code: no allocation, no locks, no
// stdio, no logging but the SDK log.

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "services/crash/RZRCTRAllocator.h"
#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRHost.h"
#include "services/crash/RZRCTRUserLoggingStorage.h"

inline constexpr std::size_t kRZRCTRSignalStackSize = 262144;
inline constexpr std::size_t kRZRCTRMachExceptionStackSize = 262144;
inline constexpr int kRZRCTRSignalCount = 7;

struct RZRCTRBinaryImageReadOnlyContext {
    const char* path = nullptr;
};
struct RZRCTRExceptionReadOnlyContext {
    const char* path = nullptr;
    void (*originalTerminateHandler)() = nullptr;
    void* originalReportException = nullptr;
    std::uint32_t maxCustomExceptions = 0;
};
struct RZRCTRSignalReadOnlyContext {
    const char* path = nullptr;
    struct sigaction originalActions[kRZRCTRSignalCount];
    stack_t originalStack;
};
inline constexpr int kRZRCTRMachExceptionTypesCount = 14;
// The task's exception ports before ours, as the swap returned them.
struct RZRCTRMachExceptionOriginalPorts {
    std::uint32_t count;
    std::uint32_t masks[kRZRCTRMachExceptionTypesCount];
    std::uint32_t ports[kRZRCTRMachExceptionTypesCount];
    std::int32_t behaviors[kRZRCTRMachExceptionTypesCount];
    std::int32_t flavors[kRZRCTRMachExceptionTypesCount];
};
struct RZRCTRMachExceptionReadOnlyContext {
    std::uint32_t port = 0;
    std::uintptr_t thread = 0;
    const char* path = nullptr;
    std::uint32_t mask = 0;
    RZRCTRMachExceptionOriginalPorts originalPorts = {};
};

struct RZRCTRReadOnlyContext {
    bool initialized;
    bool debuggerAttached;
    // The process that built the context: a child forked from it records
    // nothing into its parent's report.
    pid_t process;
    const char* previouslyCrashedFileFullPath;
    const char* sdkLogPath;
    void* signalStack;
    void* machStack;
    RZRCTRBinaryImageReadOnlyContext binaryimage;
    RZRCTRExceptionReadOnlyContext exception;
    RZRCTRHostContext host;
    RZRCTRSignalReadOnlyContext signal;
    RZRCTRMachExceptionReadOnlyContext machException;
    RZRCTRUserLoggingReadOnlyContext logging;
};

// One loaded image as crash-time lookups see it. baseAddress (the image's
// header; 0 marks a free node) and size are read and written atomically; a
// node claimed a moment ago still has size 0 and so matches no address.
struct RZRCTRBinaryImageRuntimeNode {
    std::uintptr_t baseAddress;
    std::uint64_t size;
    const void* ehFrame;
    std::uint64_t ehFrameSize;
    // The sorted search table over ehFrame, when the image has one.
    const void* ehFrameHeader;
    std::uint64_t ehFrameHeaderSize;
    const void* unwindInfo;
    std::uint64_t unwindInfoSize;
    const void* crashInfo;
    // Which file is loaded there: another library loaded where an unloaded
    // one was has the same base. The build-id's first bytes, else the file's
    // device and inode (0 when unknown).
    std::uint8_t buildId[20];
    std::uint8_t buildIdLength;
    std::uint64_t device;
    std::uint64_t inode;
};
inline constexpr std::size_t kRZRCTRBinaryImageNodeCount = 512;

struct RZRCTRBinaryImageReadWriteContext {
    RZRCTRFile file;
    RZRCTRBinaryImageRuntimeNode nodes[kRZRCTRBinaryImageNodeCount];
};
struct RZRCTRExceptionReadWriteContext {
    std::uint32_t customExceptionCount;
};

struct RZRCTRReadWriteContext {
    int sdkLogFD;
    std::uint32_t sdkLogLevel;
    bool crashOccurred;
    // SDK log lines written since the crash was claimed.
    std::uint32_t sdkLogLinesAfterCrash;
    RZRCTRBinaryImageReadWriteContext binaryImage;
    RZRCTRUserLoggingWritableContext logging;
    RZRCTRExceptionReadWriteContext exception;
};

struct RZRCTRContext {
    RZRCTRReadOnlyContext* readonly;
    RZRCTRReadWriteContext* writable;
    RZRCTRAllocator* allocator;
};

// The single instance; its parts are created by initialisation and never
// freed.
extern RZRCTRContext _rzrctrContext;

bool RZRCTRContextIsInitialized();
// Whether the calling process owns the context: the one that built it, not
// a child forked since, which records no crash into its parent's report.
bool RZRCTRContextIsOwnProcess();
// A child forked after set-up takes the report over, as a daemon does whose
// parent leaves at once; the parent must not go on crashing into it.
void RZRCTRContextAdoptInForkedChild();
// True when a crash is already being recorded; otherwise claims the crash
// and answers false. Works from the moment the context exists, before set-up
// has finished: the first handlers are installed before that. False without
// a context.
bool RZRCTRContextMarkAndCheckIfCrashed();
bool RZRCTRContextHasCrashed();
void RZRCTRContextMarkHasCrashed();
void RZRCTRContextBaseDeinit();
// Creates the (empty) previously-crashed marker file.
void RZRCTRCreateCrashedMarkerFile();

// Descriptors held from set-up for the crash to spend: a process that has
// used up its descriptors still gets its record, its thread list and its
// crashed marker. Reserving again keeps those still held; releasing closes
// only descriptors that are still the reserve's own (a program that closed
// every descriptor may have reused the numbers).
inline constexpr int kRZRCTRReservedDescriptorCount = 4;
void RZRCTRContextReserveDescriptors();
void RZRCTRContextReleaseReservedDescriptors();
