// Crash-time code: no locks, no stdio; allocation from the areas makes no
// system call and never touches the heap.
#include "services/crash/RZRCTRAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "services/crash/RZRCTRHostPageSize.h"
#include "services/crash/RZRCTRSDKLog.h"

// The record is built at the start of the read-only area, and that area's cursor begins
// kRZRCTRAllocatorRecordSize bytes in, so a larger record would overlap the first allocation. With
// 8-byte pointers the fields take 8 + 8 + 24 + 24 = 64 bytes, which leaves no room for another
// one.
static_assert(sizeof(RZRCTRAllocator) <= kRZRCTRAllocatorRecordSize);

namespace {

void* heapAllocate(std::size_t size, const char* failureMessage) {
    // malloc(0) may return null, which would be taken for a failure here, so an empty request asks
    // for one byte.
    void* memory = std::malloc(size ? size : 1);
    if (!memory) RZRCTRSDKLogError("%s", failureMessage);
    return memory;
}

// The mask works only because the alignment is a power of two: 20 becomes 35 and then 32, while 32
// stays 32.
std::size_t alignUp(std::size_t value) {
    return (value + kRZRCTRAllocatorAlignment - 1) & ~(kRZRCTRAllocatorAlignment - 1);
}

}  // namespace

// The zero test also keeps a zero page size out of the division. An exact multiple still gains a
// page: with 4096-byte pages, 4096 and 5000 both give 8192.
std::size_t RZRCTRAllocatorRoundUp(std::size_t size, std::size_t pageSize) {
    if (size == 0 || pageSize == 0) return 0;
    return (size / pageSize) * pageSize + pageSize;
}

std::size_t RZRCTRAllocatorPageSize() {
    const long kernel = ::sysconf(_SC_PAGESIZE);
    const std::size_t host = RZRCTRHostGetPageSize();
    // mprotect works on whole kernel pages, so the layout page has to be a multiple of the
    // kernel's. A host size of 4096 on a 16384-byte kernel leaves a remainder and yields 16384; a
    // host size of 16384 on a 4096-byte kernel is kept.
    if (kernel > 0 && host % static_cast<std::size_t>(kernel) != 0) {
        return static_cast<std::size_t>(kernel);
    }
    return host;
}

RZRCTRAllocator* RZRCTRAllocatorCreate(std::size_t writableSize, std::size_t readableSize) {
    return RZRCTRAllocatorCreateWithPageSize(writableSize, readableSize, RZRCTRAllocatorPageSize());
}

RZRCTRAllocator* RZRCTRAllocatorCreateWithPageSize(std::size_t writableSize,
                                                   std::size_t readableSize, std::size_t pageSize) {
    const std::size_t page = pageSize;
    const std::size_t writableLength = RZRCTRAllocatorRoundUp(writableSize, page);
    const std::size_t readableLength =
        RZRCTRAllocatorRoundUp(readableSize + kRZRCTRAllocatorRecordSize, page);
    // The three extra pages are the guards before, between and after the areas. With 4096-byte
    // pages, 5000 writable and 100 readable bytes give areas of 8192 and 4096, a read-only start
    // at offset 16384 and a total of 24576.
    const std::size_t total = writableLength + readableLength + 3 * page;

    void* mapping =
        ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        RZRCTRSDKLogError("Mapping failed %s", std::strerror(errno));
        return nullptr;
    }
    auto* buffer = static_cast<char*>(mapping);
    char* writableStart = buffer + page;
    char* readableStart = buffer + 2 * page + writableLength;
    RZRCTRSDKLogInfo("Mapping: %p %p %p, total: %zu K", buffer, writableStart, readableStart,
                     total / 1024);

    if (::mprotect(buffer, page, PROT_NONE) != 0) {
        RZRCTRSDKLogError("First guard protection failed %s", std::strerror(errno));
        return nullptr;
    }
    if (::mprotect(writableStart + writableLength, page, PROT_NONE) != 0) {
        RZRCTRSDKLogError("Middle guard protection failed %s", std::strerror(errno));
        return nullptr;
    }
    if (::mprotect(readableStart + readableLength, page, PROT_NONE) != 0) {
        RZRCTRSDKLogError("Last guard protection failed %s", std::strerror(errno));
        return nullptr;
    }

    // The record itself is the first allocation of the read-only area.
    auto* allocator = new (readableStart) RZRCTRAllocator();
    allocator->buffer = buffer;
    allocator->writeableRegion.maxSize = writableLength;
    allocator->writeableRegion.start = reinterpret_cast<std::uintptr_t>(writableStart);
    allocator->writeableRegion.cursor.store(allocator->writeableRegion.start);
    allocator->readOnlyRegion.maxSize = readableLength;
    allocator->readOnlyRegion.start = reinterpret_cast<std::uintptr_t>(readableStart);
    // The record size is a multiple of the alignment, so the first address handed out is aligned,
    // and aligned lengths keep the later ones so.
    allocator->readOnlyRegion.cursor.store(allocator->readOnlyRegion.start +
                                           kRZRCTRAllocatorRecordSize);
    RZRCTRSDKLogDebug("Allocator successfully created %p", allocator);
    return allocator;
}

void* RZRCTRAllocatorSafeAllocateFromRegion(RZRCTRAllocatorRegion* region, std::size_t size) {
    if (!region) return nullptr;
    const std::size_t length = alignUp(size);
    std::uintptr_t cursor = region->cursor.load();
    // A failed exchange reloads cursor with the value now stored, so the fit is tested again
    // before the next try. The weak form may also fail without a competing thread, which only
    // costs another pass.
    while (cursor + length - region->start <= region->maxSize) {
        if (region->cursor.compare_exchange_weak(cursor, cursor + length)) {
            return reinterpret_cast<void*>(cursor);
        }
    }
    RZRCTRSDKLogWarn("Unable to allocate sufficient memory, falling back to malloc");
    return heapAllocate(size, "Unable to malloc in RZRCTRAllocatorSafeAllocateFromRegion");
}

void* RZRCTRAllocatorSafeAllocate(RZRCTRAllocator* allocator, std::size_t size, int type) {
    if (!allocator) {
        RZRCTRSDKLogWarn("Allocator invalid, falling back to malloc");
        return heapAllocate(size, "Unable to malloc in RZRCTRAllocatorSafeAllocate");
    }
    // Both cursors live in the record, inside the sealed pages, so moving even the writable area's
    // cursor would fault after sealing. Writable requests therefore go to the heap too.
    if (allocator->protectionEnabled.load()) {
        RZRCTRSDKLogWarn("Allocator already protected, falling back to malloc");
        return heapAllocate(size, "Unable to malloc in RZRCTRAllocatorSafeAllocate");
    }
    switch (type) {
        case RZRCTRAllocationTypeWriteable:
            return RZRCTRAllocatorSafeAllocateFromRegion(&allocator->writeableRegion, size);
        case RZRCTRAllocationTypeReadOnly:
            return RZRCTRAllocatorSafeAllocateFromRegion(&allocator->readOnlyRegion, size);
        default:
            // An unknown type gets null, without the heap fallback of the other paths.
            return nullptr;
    }
}

bool RZRCTRAllocatorProtect(RZRCTRAllocator* allocator) {
    if (!allocator) {
        RZRCTRSDKLogError("Invalid allocator");
        return false;
    }
    // The record lives in the area it seals: once sealed it is only read.
    if (allocator->protectionEnabled.load()) {
        RZRCTRSDKLogWarn("Write protection already enabled");
        return true;
    }
    // The flag has to be set before the pages are sealed, because it lies in them and a later
    // store would fault.
    allocator->protectionEnabled.store(true);
    return ::mprotect(reinterpret_cast<void*>(allocator->readOnlyRegion.start),
                      allocator->readOnlyRegion.maxSize, PROT_READ) == 0;
}

bool RZRCTRAllocatorUnprotect(RZRCTRAllocator* allocator) {
    if (!allocator) return false;
    const auto buffer = reinterpret_cast<std::uintptr_t>(allocator->buffer);
    // The page size is not kept in the record; the first guard is one page long, so the distance
    // from the mapping to the writable area gives it back. The total then covers the mapping up to
    // the end of the last guard.
    const std::uintptr_t page = allocator->writeableRegion.start - buffer;
    const std::size_t total =
        allocator->readOnlyRegion.start + allocator->readOnlyRegion.maxSize + page - buffer;
    // Here the order is the reverse of sealing: the record must be writable again before the flag
    // can be cleared. On failure the flag stays set and allocations keep going to the heap.
    if (::mprotect(allocator->buffer, total, PROT_READ | PROT_WRITE) != 0) return false;
    allocator->protectionEnabled.store(false);
    return true;
}

void RZRCTRAllocatorFree(RZRCTRAllocator* allocator, void* pointer) {
    // With an allocator, the pointer may lie inside the mapping, which free must not be given.
    if (!allocator) std::free(pointer);
}

void RZRCTRAllocatorDestroy(RZRCTRAllocator*) {}
