// Closing inherited descriptors by listing the process's descriptor directory. Everything
// here is async-signal-safe (raw directory reads into a stack buffer, stat, close, no
// allocation), because the callers run it in a child between fork and exec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "cs_clspfd.h"
#include "cs_trace.h"

namespace {

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Appends text to a fixed buffer; false when it does not fit.
bool append(char* buf, size_t size, size_t& len, const char* text) {
    size_t add = std::strlen(text);
    if (len + add >= size) return false;
    std::memcpy(buf + len, text, add);
    len += add;
    buf[len] = '\0';
    return true;
}

bool append_number(char* buf, size_t size, size_t& len, int number) {
    char digits[16];
    int n = 0;
    unsigned value =
        number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[18];
    int t = 0;
    if (number < 0) text[t++] = '-';
    while (n > 0) text[t++] = digits[--n];
    text[t] = '\0';
    return append(buf, size, len, text);
}

// The whole name as a non-negative decimal int, else -1.
int parse_fd(const char* name) {
    if (*name == '\0') return -1;
    long value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" int cs_clspfd(int npid, int bstd, LOGLIB_OBJ* plog) {
    char dirpath[64];
    size_t dirlen = 0;
    dirpath[0] = '\0';
    append(dirpath, sizeof dirpath, dirlen, "/proc/");
    append_number(dirpath, sizeof dirpath, dirlen, npid);
    append(dirpath, sizeof dirpath, dirlen, "/fd");

    int dirfd = open(dirpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        CS_TRACE(plog, 1, "opendir() failed. (path=%s errno=%d)", dirpath, errno);
        return CS_NG;
    }
    alignas(linux_dirent64) char buffer[4096];
    int result = CS_OK;
    bool stop = false;
    while (!stop) {
        long got = syscall(SYS_getdents64, dirfd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long offset = 0; offset < got && !stop;) {
            auto* entry = reinterpret_cast<linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            char path[128];
            size_t len = 0;
            path[0] = '\0';
            if (!append(path, sizeof path, len, dirpath) || !append(path, sizeof path, len, "/") ||
                !append(path, sizeof path, len, entry->d_name)) {
                continue;
            }
            struct stat st {};
            if (stat(path, &st) != 0) {
                CS_TRACE(plog, 1, "stat() failed. (path=%s errno=%d)", path, errno);
                result = CS_NG;
                stop = true;
                break;
            }
            // Regular files, devices and sockets; directories (the one being listed among
            // them) and FIFOs stay open.
            if ((st.st_mode & 0x8000) == 0 && (st.st_mode & 0x2000) == 0) continue;
            int fd = parse_fd(entry->d_name);
            if (fd < 0) {
                CS_TRACE(plog, 1, "strtol() failed. (str=%s errno=%d)", entry->d_name, ERANGE);
                continue;
            }
            if (bstd == 0 && fd <= 2) continue;
            if (fd == dirfd) continue;
            if (close(fd) != 0) {
                CS_TRACE(plog, 1, "close() failed. (path=%s fd=%d errno=%d)", path, fd, errno);
                result = CS_NG;
                stop = true;
            }
        }
    }
    close(dirfd);
    return result;
}
