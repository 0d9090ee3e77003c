// Directory creation with missing parents, from the top down.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cs_trace.h"

namespace {
// Makes the directory first and looks at parents only when the kernel reports ENOENT, so an
// existing parent costs no extra call. The function then calls itself on the path cut at its last
// slash and tries the full path once more. With only /a present, /a/b/c fails, /a/b is made by the
// inner call, and the retry makes /a/b/c. The size counts the terminating null, so 1023 characters
// is the longest path taken.
constexpr size_t work_area = 1024;
}

extern "C" int cs_mkdir_mode(const char* path, unsigned int mode, LOGLIB_OBJ* loghdl) {
    CS_TRACE(loghdl, 16, "start - (path=%s loghdl=%p)", path ? path : "(null)",
             static_cast<void*>(loghdl));
    auto finish = [&](int ret) {
        CS_TRACE(loghdl, ret == CS_NG ? 1 : 16, "end - (ret=%d path=%s)", ret,
                 path ? path : "(null)");
        return ret;
    };
    if (path == nullptr) {
        CS_TRACE(loghdl, 1, "invalid parameter. (path=%p)", static_cast<const void*>(path));
        return finish(CS_NG);
    }
    if (path[0] == '\0') {
        CS_TRACE(loghdl, 1, "invalid parameter. (path=%s)", path);
        return finish(CS_NG);
    }
    // Longer paths would not fit the work area: refuse them rather than cut them.
    if (std::strlen(path) >= work_area) {
        CS_TRACE(loghdl, 1, "invalid parameter. (path=%s)", path);
        return finish(CS_NG);
    }
    char work[work_area];
    std::strcpy(work, path);

    bool parents_made = false;
    for (;;) {
        if (::mkdir(work, static_cast<mode_t>(mode)) == 0) {
            CS_TRACE(loghdl, 8, "make dir. (path=%s)", work);
            return finish(CS_OK);
        }
        // Saved before the traces below, which may change errno.
        int err = errno;
        if (err == EEXIST) {
            CS_TRACE(loghdl, 8, "exist dir. (path=%s)", work);
            return finish(CS_EXIST);
        }
        // A second ENOENT after the parents were made ends the loop; without the flag, a parent
        // that keeps vanishing would keep it going.
        if (err != ENOENT || parents_made) {
            CS_TRACE(loghdl, 1, "mkdir failed. (path=%s errno=%d)", work, err);
            return finish(CS_NG);
        }
        char parent[work_area];
        std::strcpy(parent, work);
        char* slash = std::strrchr(parent, '/');
        // A bare name or a path directly under the root has no parent left to make.
        if (slash == nullptr || slash == parent) {
            CS_TRACE(loghdl, 1, "mkdir failed. (path=%s errno=%d)", work, err);
            return finish(CS_NG);
        }
        *slash = '\0';
        int ret = cs_mkdir_mode(parent, mode, loghdl);
        // CS_EXIST is success here: another process may have made the parent in the meantime.
        if (ret != CS_OK && ret != CS_EXIST) return finish(CS_NG);
        parents_made = true;
    }
}

extern "C" int cs_mkdir(const char* path, LOGLIB_OBJ* loghdl) {
    return cs_mkdir_mode(path, 0744, loghdl);
}
