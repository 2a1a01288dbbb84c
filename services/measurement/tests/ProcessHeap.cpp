/*
 * Replaces the C allocation functions, forwards to the C library's own versions and keeps two
 * running totals. New blocks pass through counted, which adds their size and may raise the peak;
 * free and realloc subtract the old size.
 */
#include "services/measurement/tests/ProcessHeap.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>

std::atomic<std::int64_t> gHeapInUse{0};
std::atomic<std::int64_t> gHeapPeak{0};

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {

std::int64_t blockSize(void* memory) {
    // Null counts as 0, so failed allocations and free(nullptr) change nothing.
    return memory ? static_cast<std::int64_t>(malloc_usable_size(memory) + sizeof(std::size_t)) : 0;
}

void* counted(void* memory) {
    const std::int64_t size = blockSize(memory);
    const std::int64_t now = gHeapInUse.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has stored one at least as high.
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return memory;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
    return counted(__libc_calloc(count, size));
}
void* realloc(void* memory, std::size_t size) {
    // Measured first, as the old block may be gone after the call.
    const std::int64_t before = blockSize(memory);
    void* moved = __libc_realloc(memory, size);
    // A failed realloc leaves the old block alive, so its bytes stay counted.
    if (moved == nullptr && size != 0) return nullptr;
    gHeapInUse.fetch_sub(before, std::memory_order_relaxed);
    return counted(moved);
}
void* memalign(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* memory = memalign(alignment, size);
    if (memory == nullptr) return ENOMEM;
    *out = memory;
    return 0;
}
void free(void* memory) {
    gHeapInUse.fetch_sub(blockSize(memory), std::memory_order_relaxed);
    __libc_free(memory);
}
}
#endif
