// Positioned whole reads and writes on a cluster partition: a field is either all there
// or the errno says why not (a write past the device's end counts as ENOSPC).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mdadmn::cp {

// 0, or the errno that stopped the transfer.
inline int write_at(int fd, off_t at, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, p + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? ENOSPC : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// 0, or the errno that stopped the transfer (EIO for a read that ended early).
inline int read_at(int fd, off_t at, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, p + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? EIO : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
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
