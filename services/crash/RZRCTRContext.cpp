// Crash-time code: no allocation, no locks, no stdio, no logging but the SDK
// log.
#include "services/crash/RZRCTRContext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/crash/RZRCTRFile.h"
#include "services/crash/RZRCTRSDKLog.h"

// Starts as null pointers, so the accessors below can be called before set-up and answer false.
RZRCTRContext _rzrctrContext = {nullptr, nullptr, nullptr};

bool RZRCTRContextIsInitialized() {
    // Sequentially consistent loads and stores order the flags.
    const RZRCTRReadOnlyContext* readonly =
        __atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST);
    return readonly && __atomic_load_n(&readonly->initialized, __ATOMIC_SEQ_CST);
}

// A fork copies the stored process id, while getpid differs in the child, so the child gets false
// until it adopts the context.
bool RZRCTRContextIsOwnProcess() {
    const RZRCTRReadOnlyContext* readonly =
        __atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST);
    return readonly != nullptr &&
           __atomic_load_n(&readonly->process, __ATOMIC_SEQ_CST) == ::getpid();
}

bool RZRCTRContextMarkAndCheckIfCrashed() {
    // Set-up stores writable before it publishes readonly, so a reader that sees readonly also
    // finds writable.
    if (!__atomic_load_n(&_rzrctrContext.readonly, __ATOMIC_SEQ_CST) || !_rzrctrContext.writable)
        return false;
    // The first handler to flip the flag records the crash; later ones see it
    // set.
    return __atomic_exchange_n(&_rzrctrContext.writable->crashOccurred, true, __ATOMIC_SEQ_CST);
}

bool RZRCTRContextHasCrashed() {
    // Unlike the claim above, this needs finished set-up: a crash claimed earlier still reads as
    // false here until then.
    if (!RZRCTRContextIsInitialized() || !_rzrctrContext.writable) return false;
    return __atomic_load_n(&_rzrctrContext.writable->crashOccurred, __ATOMIC_SEQ_CST);
}

void RZRCTRContextMarkHasCrashed() {
    if (!RZRCTRContextIsInitialized() || !_rzrctrContext.writable) return;
    __atomic_store_n(&_rzrctrContext.writable->crashOccurred, true, __ATOMIC_SEQ_CST);
}

namespace {

// The read-only half is sealed once set-up has finished: open it for one
// write.
void writeReadOnly(void (*write)(RZRCTRReadOnlyContext*)) {
    RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    if (!readonly) return;
    RZRCTRAllocator* allocator = _rzrctrContext.allocator;
    // Before sealing, the region is already writable, so the write goes straight in and no
    // protection is changed before or after it.
    const bool sealed = allocator && allocator->protectionEnabled.load();
    void* area = allocator ? reinterpret_cast<void*>(allocator->readOnlyRegion.start) : nullptr;
    const std::size_t length = allocator ? allocator->readOnlyRegion.maxSize : 0;
    // If the region cannot be opened the write is skipped, since storing into a read-only page
    // would fault.
    if (sealed && ::mprotect(area, length, PROT_READ | PROT_WRITE) != 0) {
        RZRCTRSDKLogError("Unable to unprotect the context");
        return;
    }
    write(readonly);
    if (sealed) ::mprotect(area, length, PROT_READ);
}

}  // namespace

// Clears only the flag: the memory stays in place, and RZRCTRContextMarkAndCheckIfCrashed, which
// does not look at the flag, can still claim a crash.
void RZRCTRContextBaseDeinit() {
    writeReadOnly([](RZRCTRReadOnlyContext* readonly) {
        __atomic_store_n(&readonly->initialized, false, __ATOMIC_SEQ_CST);
    });
}

void RZRCTRContextAdoptInForkedChild() {
    writeReadOnly([](RZRCTRReadOnlyContext* readonly) {
        __atomic_store_n(&readonly->process, ::getpid(), __ATOMIC_SEQ_CST);
    });
}

void RZRCTRCreateCrashedMarkerFile() {
    const RZRCTRReadOnlyContext* readonly = _rzrctrContext.readonly;
    const char* path = readonly ? readonly->previouslyCrashedFileFullPath : nullptr;
    // A null path takes the same route as a failed open.
    const int fd = path ? RZRCTRFileOpenForWriting(path, true) : -1;
    if (fd < 0) {
        RZRCTRSDKLogError("Unable to create the crashed marker file");
        return;
    }
    ::close(fd);
    RZRCTRSDKLogInfo("Created the crashed marker file");
}

namespace {

// One anonymous file, duplicated: its identity tells the reserve's
// descriptors from any other.
int gReserved[kRZRCTRReservedDescriptorCount] = {-1, -1, -1, -1};
dev_t gReservedDevice;
ino_t gReservedInode;

// A closed number fails fstat, and a number reused for another file shows a different device and
// inode.
bool isReserved(int fd) {
    struct stat info;
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == gReservedDevice &&
           info.st_ino == gReservedInode;
}

}  // namespace

void RZRCTRContextReserveDescriptors() {
    int held = -1;
    for (int& fd : gReserved) {
        if (isReserved(fd)) {
            held = fd;
        } else {
            // Forgotten without closing, because the number may by now belong to another part of
            // the program.
            fd = -1;
        }
    }
    if (held < 0) {
        // Created only when no reserved descriptor survives; otherwise a survivor is duplicated,
        // so that all of them keep one identity.
        held = ::memfd_create("crash-reserve", MFD_CLOEXEC);
        struct stat info;
        if (held < 0 || ::fstat(held, &info) != 0) {
            if (held >= 0) ::close(held);
            RZRCTRSDKLogError("Unable to reserve descriptors (errno %d)", errno);
            return;
        }
        gReservedDevice = info.st_dev;
        gReservedInode = info.st_ino;
        gReserved[0] = held;
    }
    for (int& fd : gReserved) {
        // Fills only the empty slots: {5, -1, 7, -1} with 5 and 7 still held gets two duplicates
        // of 7. A failed duplication leaves -1, which the next call tries again.
        if (fd < 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    }
}

void RZRCTRContextReleaseReservedDescriptors() {
    for (int& fd : gReserved) {
        if (isReserved(fd)) ::close(fd);
        // Clearing each slot makes a second release harmless, even if the number has been reused.
        fd = -1;
    }
}
