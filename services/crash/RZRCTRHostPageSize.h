#pragma once
// The host's page size, which the crash-time allocator needs: the lowest
// layer of the host facts (RZRCTRHost.h has the rest).

#include <cstdint>

// Page size in bytes, clamped to 4096..16384 (16384 when unknown).
std::uint32_t RZRCTRHostGetPageSize();
std::uint32_t RZRCTRHostClampPageSize(long reported);
bool RZRCTRHostIsRosettaTranslated();
