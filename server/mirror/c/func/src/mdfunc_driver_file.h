// Reading a whole status file, shared by the driver implementations that read files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cs_fd.h"
#include "mdfunc_int.h"

namespace mdfunc::driver {

inline constexpr int kStatusOpenFailed = 0x32002D;
// The driver's status of 16 mirrors is a few kilobytes; more is not its file.
inline constexpr size_t kStatusMax = 1 << 20;

inline int read_whole_file(const std::string& path, std::string& text) {
    const cs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        MDF_TRACE("c/func/pg_func_ioctl", kLevelError,
                  "open proc file<%s> error. errno<%d> msg<%s>", path.c_str(), e, strerror(e));
        return kStatusOpenFailed;
    }
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kStatusMax) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return MDFUNC_OK;
}

}  // namespace mdfunc::driver
