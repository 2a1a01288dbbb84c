#pragma once

#include <atomic>
#include <cstdint>

// Every malloc, calloc, realloc and free of a program that links
// ProcessHeap.cpp, counted at the size the allocator really gives (usable
// bytes plus its header), so a peak is what the code took, whatever it thinks
// it takes. Under a sanitizer the allocator is the sanitizer's and nothing is
// counted. A program of its own links it: it replaces the process's malloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kProcessHeapCounted = false;
#else
inline constexpr bool kProcessHeapCounted = true;
#endif

extern std::atomic<std::int64_t> gHeapInUse;
extern std::atomic<std::int64_t> gHeapPeak;
