// Positioned whole reads and writes on a cluster partition: a field is either all there
// or the errno says why not (a write past the device's end counts as ENOSPC).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "cs_io.h"

namespace mdadmn::cp {

// 0, or the errno that stopped the transfer.
inline int write_at(int fd, off_t at, const void* data, size_t size) {
    const cs::IoOutcome out = cs::pwrite_all(fd, data, size, at);
    if (out.ok()) return 0;
    return out.error != 0 ? out.error : ENOSPC;
}

// 0, or the errno that stopped the transfer (EIO for a read that ended early).
inline int read_at(int fd, off_t at, void* data, size_t size) {
    const cs::IoOutcome out = cs::pread_exact(fd, data, size, at);
    if (out.ok()) return 0;
    return out.result == cs::IoResult::Closed ? EIO : out.error;
}

inline void put_le32(uint8_t* to, uint32_t v) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* to, uint64_t v) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t* from) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(from[i]) << (8 * i);
    return v;
}

}  // namespace mdadmn::cp
