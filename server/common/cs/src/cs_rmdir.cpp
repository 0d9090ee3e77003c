// Removal of a directory tree, depth first (cs_rmdir), and the emptying of one (cs_rmudir).
// Nothing inside the tree is followed through a symbolic link: a link found there is
// unlinked itself. cs_rmdir unlinks a top path that is a link; cs_rmudir empties the
// directory a top link names, since its callers name work directories that way.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cs_trace.h"

namespace {

constexpr size_t path_area = 1024;

class DirHandle {
  public:
    explicit DirHandle(const char* path) : dir_(opendir(path)) {}
    ~DirHandle() {
        if (dir_ != nullptr) closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// Removes every entry of the directory ppath; false at the first entry that stays.
// Kept inline in both callers: libmoxtrncl runs cs_rmdir from a destructor during a thread's
// cancellation, whose forced unwind leaves stale sanitizer marks on the stack that a frame of
// its own here would land on (a false report in the sanitizer builds).
[[gnu::always_inline]] inline bool remove_entries(const char* ppath, LOGLIB_OBJ* plog) {
    DirHandle dir(ppath);
    if (dir.get() == nullptr) {
        CS_TRACE(plog, 1, "opendir failed. (dir=%s errno=%d)", ppath, errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(dir.get());
        if (ent == nullptr) {
            if (errno == 0) return true;
            CS_TRACE(plog, 1, "readdir failed. (dir=%s errno=%d)", ppath, errno);
            return false;
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        char entry[path_area];
        // An entry whose path does not fit is refused, never cut to another name.
        if (std::snprintf(entry, sizeof entry, "%s/%s", ppath, ent->d_name) >=
            static_cast<int>(sizeof entry) - 1) {
            CS_TRACE(plog, 1, "path too long. (dir=%s name=%s)", ppath, ent->d_name);
            return false;
        }
        struct stat st {};
        if (lstat(entry, &st) != 0) {
            if (errno == ENOENT) {
                CS_TRACE(plog, 2, "not exist directory. (path=%s errno=%d)", entry, errno);
                continue;
            }
            CS_TRACE(plog, 1, "stat failed. (path=%s errno=%d)", entry, errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            std::strcat(entry, "/");
            if (cs_rmdir(entry, plog) != CS_OK) {
                CS_TRACE(plog, 1, "remove failed. (dir=%s)", entry);
                return false;
            }
        } else if (unlink(entry) != 0 && errno != ENOENT) {
            CS_TRACE(plog, 1, "unlink failed. (path=%s errno=%d)", entry, errno);
            return false;
        }
    }
}

}  // namespace

extern "C" int cs_rmdir(const char* ppath, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 16, "start - (path=%s loghdl=%p)", ppath ? ppath : "(null)",
             static_cast<void*>(plog));
    auto finish = [plog](int ret) {
        CS_TRACE(plog, ret == CS_OK ? 16 : 1, "end - (ret=%d)", ret);
        return ret;
    };
    if (ppath == nullptr || ppath[0] == '\0') {
        CS_TRACE(plog, 1, "invalid parameter. (path=%s)", ppath ? ppath : "(null)");
        return finish(CS_NG);
    }
    struct stat st {};
    if (lstat(ppath, &st) != 0) {
        if (errno == ENOENT) {
            CS_TRACE(plog, 8, "not exist directory. (path=%s errno=%d)", ppath, errno);
            return finish(CS_OK);
        }
        CS_TRACE(plog, 1, "stat failed. (path=%s errno=%d)", ppath, errno);
        return finish(CS_NG);
    }
    if (!S_ISDIR(st.st_mode)) {
        CS_TRACE(plog, 2, "not directory. (path=%s attr=%d)", ppath, static_cast<int>(st.st_mode));
        if (unlink(ppath) != 0 && errno != ENOENT) {
            CS_TRACE(plog, 1, "unlink failed. (path=%s errno=%d)", ppath, errno);
            return finish(CS_NG);
        }
        return finish(CS_OK);
    }
    if (std::strlen(ppath) >= path_area - 1) {
        CS_TRACE(plog, 1, "invalid parameter. (path=%s)", ppath);
        return finish(CS_NG);
    }
    if (!remove_entries(ppath, plog)) return finish(CS_NG);
    if (rmdir(ppath) != 0 && errno != ENOENT) {
        CS_TRACE(plog, 1, "rmdir failed. (dir=%s errno=%d)", ppath, errno);
        return finish(CS_NG);
    }
    return finish(CS_OK);
}

extern "C" int cs_rmudir(const char* ppath, unsigned int level, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 16, "start - (path=%s level=%d loghdl=%p)", ppath ? ppath : "(null)",
             static_cast<int>(level), static_cast<void*>(plog));
    auto finish = [plog](int ret) {
        CS_TRACE(plog, ret == CS_OK ? 16 : 1, "end - (ret=%d)", ret);
        return ret;
    };
    if (ppath == nullptr || ppath[0] == '\0' || std::strlen(ppath) >= path_area - 1) {
        CS_TRACE(plog, 1, "invalid parameter. (path=%s)", ppath ? ppath : "(null)");
        return finish(CS_NG);
    }
    struct stat st {};
    if (stat(ppath, &st) != 0) {
        if (errno == ENOENT) {
            CS_TRACE(plog, 8, "not exist directory. (path=%s errno=%d)", ppath, errno);
            return finish(CS_OK);
        }
        CS_TRACE(plog, 1, "stat() failed. (path=%s errno=%d)", ppath, errno);
        return finish(CS_NG);
    }
    if (!S_ISDIR(st.st_mode)) {
        CS_TRACE(plog, 2, "not directory. (path=%s attr=%d)", ppath, static_cast<int>(st.st_mode));
        return finish(CS_NG);
    }
    // Below the top every directory goes (level + 1 in the walk), which is cs_rmdir's work.
    if (!remove_entries(ppath, plog)) return finish(CS_NG);
    if (level != 0 && rmdir(ppath) != 0) {
        CS_TRACE(plog, 1, "rmdir() failed. (dir=%s errno=%d)", ppath, errno);
        return finish(CS_NG);
    }
    return finish(CS_OK);
}
