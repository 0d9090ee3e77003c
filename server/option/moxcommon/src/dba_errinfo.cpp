// The generations of collected error information below work/rm/<monitor>: errinfo.cur is
// the newest, errinfo.1 to errinfo.<n-1> the older ones; a rotation drops the oldest and
// hands back an empty errinfo.cur.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "moxcommon_db.h"

namespace {

enum class Kind { missing, dir, other };

Kind kind_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Kind::missing;
    return S_ISDIR(st.st_mode) ? Kind::dir : Kind::other;
}

bool ensure_dir(const std::string& path) {
    switch (kind_of(path)) {
        case Kind::dir:
            return true;
        case Kind::other:
            MONTRACE(2, "not dir. (path=%s)", path.c_str());
            return false;
        case Kind::missing:
            break;
    }
    if (mkdir(path.c_str(), 0755) != 0) {
        MONTRACE(2, "mkdir failed. (path=%s err=%d)", path.c_str(), errno);
        return false;
    }
    return true;
}

std::string slot_path(const std::string& base, int i) {
    return i == 0 ? base + "/errinfo.cur" : base + "/errinfo." + std::to_string(i);
}

}  // namespace

extern "C" int dba_emptydir(const char* dir) {
    struct stat st {};
    if (stat(dir, &st) != 0) {
        MONTRACE(1, "%s does not exist", dir);
        return OTHER_ERR;
    }
    if (!S_ISDIR(st.st_mode)) {
        MONTRACE(1, "%s is not directory", dir);
        return OTHER_ERR;
    }
    struct dirent** list = nullptr;
    const int n = scandir(dir, &list, nullptr, alphasort);
    if (n < 0) {
        MONTRACE(1, "scandir(ret=%d)", n);
        return OTHER_ERR;
    }
    int ret = SUCCESS;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (ret == SUCCESS && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            const std::string path = std::string(dir) + "/" + name;
            if (kind_of(path) == Kind::dir) {
                if (int r = dba_emptydir(path.c_str()); r != 0) {
                    MONTRACE(1, "rm_emptydir(%s) failed(ret:%d)", path.c_str(), r);
                    ret = r;
                } else if (rmdir(path.c_str()) != 0) {
                    MONTRACE(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
                    ret = OTHER_ERR;
                }
            } else if (unlink(path.c_str()) != 0) {
                MONTRACE(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
                ret = OTHER_ERR;
            }
        }
        std::free(list[i]);
    }
    std::free(list);
    return ret;
}

extern "C" int dba_rotate(const char* monitor, char* dir) {
    std::memset(dir, 0, MOXCOMMON_PATH_LEN);
    const std::string work = std::string(ginstallpath) + "/work/rm";
    const std::string base = work + "/" + monitor;
    if (!ensure_dir(work) || !ensure_dir(base)) return OTHER_ERR;
    const int n = gconfig.errinfo_gennum;
    std::string chosen;
    for (int i = n - 1; i >= 0 && chosen.empty(); --i) {
        const std::string slot = slot_path(base, i);
        const Kind kind = kind_of(slot);
        if (kind == Kind::missing) {
            if (i > 0) continue;
            if (mkdir(slot.c_str(), 0755) != 0) {
                MONTRACE(2, "mkdir failed. (path=%s err=%d)", slot.c_str(), errno);
                return OTHER_ERR;
            }
            chosen = slot;
        } else if (kind == Kind::other) {
            MONTRACE(2, "not dir.(path=%s)", slot.c_str());
            if (i == 0) chosen = slot;
        } else if (i == n - 1) {
            if (int r = dba_emptydir(slot.c_str()); r != 0) {
                MONTRACE(1, "rm_emptydir failed. (ret=%d)", r);
                return OTHER_ERR;
            }
            if (i == 0) {
                chosen = slot;
            } else if (rmdir(slot.c_str()) != 0) {
                MONTRACE(1, "rmdir(%s) failed(errno:%d)", slot.c_str(), errno);
                return OTHER_ERR;
            }
        } else {
            if (rename(slot.c_str(), slot_path(base, i + 1).c_str()) != 0) {
                MONTRACE(2, "rename failed. (path=%s)", slot.c_str());
                return OTHER_ERR;
            }
            if (i == 0) {
                if (mkdir(slot.c_str(), 0755) != 0) {
                    MONTRACE(2, "mkdir failed. (path=%s err=%d)", slot.c_str(), errno);
                    return OTHER_ERR;
                }
                chosen = slot;
            }
        }
    }
    if (chosen.empty()) {
        MONTRACE(2, " no exist eidirpath");
        return OTHER_ERR;
    }
    // Cut, the error information would be written into another directory.
    if (!cs::copy_field(dir, MOXCOMMON_PATH_LEN, chosen)) {
        MONTRACE(2, " eidirpath too long(%s)", chosen.c_str());
        std::memset(dir, 0, MOXCOMMON_PATH_LEN);
        return OTHER_ERR;
    }
    return SUCCESS;
}
