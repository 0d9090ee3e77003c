// What the readers and writers of a cluster partition share: buffers aligned for direct
// I/O and the sector sizes a partition may have.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mdfunc_int.h"

namespace mdfunc {

inline constexpr const char* kSrcCp = "c/func/pg_func_cp";

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<unsigned char, AlignedFree>;

// A zeroed buffer aligned for direct I/O on `sector`-byte sectors; null when out of memory.
inline AlignedBuffer aligned_buffer(int sector, size_t length) {
    AlignedBuffer buffer(
        static_cast<unsigned char*>(std::aligned_alloc(static_cast<size_t>(sector), length)));
    if (buffer) std::memset(buffer.get(), 0, length);
    return buffer;
}

// 512 or 4096, or 0 (logged) for a partition of any other or no sector size.
inline int cp_sector(const char* path) {
    int code = MDFUNC_OK;
    const int sector = TarvosGetSectorSize(path, &code);
    if (sector == 512 || sector == 4096) return sector;
    MDF_TRACE(kSrcCp, kLevelError,
              "Invalid size of a sector (=%d) (neither 512 or 4096), CP:%s, error:%0x", sector,
              path, code);
    return 0;
}

// The leading piece of the flag readers and writers: whole sectors through byte 1535.
inline size_t leading_piece(int sector) {
    return sector == 512 ? 1536 : 4096;
}

}  // namespace mdfunc
