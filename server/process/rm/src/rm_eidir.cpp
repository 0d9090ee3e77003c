// Error-information directories of monitors: the generations "errinfo.cur" (newest) and
// "errinfo.N" rotate by one before each collection; the oldest is emptied and dropped.
// Emptying never follows a symbolic link, so what a link points to survives.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "rm.h"

namespace {

enum class Kind { missing, dir, other };

Kind kind_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Kind::missing;
    return S_ISDIR(st.st_mode) ? Kind::dir : Kind::other;
}

bool make_dir(const std::string& path, int level) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    // Monitors timing out together share the parent: another one made it first.
    if (errno == EEXIST && kind_of(path) == Kind::dir) return true;
    RMLOG(level, "mkdir failed. (path=%s err=%d)", path.c_str(), errno);
    return false;
}

std::string generation(const std::string& dir, int n) {
    return n == 0 ? dir + "/errinfo.cur" : dir + "/errinfo." + std::to_string(n);
}

// The caller's 1024-byte path; a directory whose path does not fit is not used, since cut
// it names another one.
int put_path(char* path, const std::string& dir) {
    if (cs::copy_field(path, 1024, dir)) return RM_OK;
    RMLOG(1, "path too long. (path=%s)", dir.c_str());
    path[0] = '\0';
    return RM_NG;
}

void rm_free_scandir(dirent** list, int count) {
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

}  // namespace

int rm_emptydir(const char* dir) {
    Kind k = kind_of(dir);
    if (k == Kind::missing) {
        RMLOG(1, "%s does not exist", dir);
        return RM_NG;
    }
    if (k != Kind::dir) {
        RMLOG(1, "%s is not directory", dir);
        return RM_NG;
    }
    dirent** list = nullptr;
    int count = scandir(dir, &list, nullptr, alphasort);
    if (count < 0) {
        // Reporting an uncleaned directory as empty would let old files pass as new.
        RMLOG(1, "scandir(ret=%d)", count);
        return RM_NG;
    }
    int result = RM_OK;
    for (int i = 0; i < count && result == RM_OK; ++i) {
        const char* name = list[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = std::string(dir) + "/" + name;
        if (kind_of(path) == Kind::dir) {
            int ret = rm_emptydir(path.c_str());
            if (ret != RM_OK) {
                RMLOG(1, "rm_emptydir(%s) failed(ret:%d)", path.c_str(), ret);
                result = ret;
            } else if (rmdir(path.c_str()) != 0) {
                RMLOG(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
                result = RM_NG;
            }
        } else if (unlink(path.c_str()) != 0) {
            RMLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
            result = RM_NG;
        }
    }
    rm_free_scandir(list, count);
    return result;
}

int rm_eidir_rotate(RM_MON_INFO* pmon, char* path) {
    path[0] = '\0';
    const std::string root = rm_policy()->eipath;
    Kind k = kind_of(root);
    if (k == Kind::missing && !make_dir(root, 2)) return RM_NG;
    if (k == Kind::other) {
        RMLOG(1, "not dir. (path=%s)", root.c_str());
        return RM_NG;
    }
    const std::string dir = root + "/" + pmon->rsc.szname;
    k = kind_of(dir);
    if (k == Kind::missing && !make_dir(dir, 2)) return RM_NG;
    if (k == Kind::other) {
        RMLOG(1, "not dir.(path=%s)", dir.c_str());
        return RM_NG;
    }
    const int oldest = pmon->rsc.errinfonum - 1;
    for (int n = oldest; n >= 0; --n) {
        const std::string g = generation(dir, n);
        k = kind_of(g);
        if (k == Kind::missing) {
            if (n == 0) {
                if (!make_dir(g, 1)) return RM_NG;
                return put_path(path, g);
            }
            continue;
        }
        if (k == Kind::other) {
            RMLOG(2, "not dir.(path=%s)", dir.c_str());
            continue;
        }
        if (n == oldest) {
            int ret = rm_emptydir(g.c_str());
            if (ret != RM_OK) {
                RMLOG(1, "rm_emptydir failed. (ret=%d)", ret);
                return RM_NG;
            }
            if (n != 0 && rmdir(g.c_str()) != 0) {
                RMLOG(1, "rmdir(%s) failed(errno:%d)", g.c_str(), errno);
                return RM_NG;
            }
            continue;
        }
        if (rename(g.c_str(), generation(dir, n + 1).c_str()) != 0) {
            RMLOG(1, "rename failed. (path=%s)", g.c_str());
            return RM_NG;
        }
        if (n == 0) {
            if (!make_dir(g, 1)) return RM_NG;
            return put_path(path, g);
        }
    }
    return put_path(path, generation(dir, 0));
}
