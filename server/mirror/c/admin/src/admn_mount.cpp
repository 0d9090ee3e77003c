// Mounting a mirror's file system: its mount point made when missing, and the mount
// critical section the cluster's disk resources share, so that mount and unmount commands
// of all resources on a server run one at a time.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "admn_log.h"
#include "admn_mount.h"
#include "mdadmn.h"
#include "moxipc.h"

namespace mdadmn {
namespace {

// Per process: how often the cluster set is attached and the section entered.
int g_sem_attached = 0;
int g_mount_entered = 0;

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dir(const std::string& path) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "directory to create: %s", path.c_str());
    if (is_directory(path)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "directory exist,not need to create!");
        return true;
    }
    const size_t slash = path.rfind('/');
    const bool top = slash == 0 || slash == std::string::npos;
    if (!top && !make_dir(path.substr(0, slash))) return false;
    const int r = mkdir(path.c_str(), 0755);
    if (r == 0) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "mkdir: %s", path.c_str());
        return true;
    }
    const int err = errno;
    // A directory made meanwhile by another process is as good as ours.
    if (err == EEXIST && is_directory(path)) return true;
    if (top) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkdir(%s, %d) failed. (ret:%d,errno<%d>, msg <%s>)",
                 path.c_str(), 0755, r, err, strerror(err));
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkdir(%s, %d) failed. (ret:%d,errno<%d>, msg<%s>)",
                 path.c_str(), 0755, r, err, strerror(err));
    }
    return false;
}

}  // namespace

int disk_sem_attach() {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "disk_sem_attach()  ENTRY...");
    if (const int r = sem_attach(); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "sem_attach() failed. (ret=%d)", r);
        return 0;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "sem_attach() succeeded.");
    ++g_sem_attached;
    return 0;
}

int disk_sem_detach() {
    if (g_sem_attached <= 0) return 0;
    if (const int r = sem_detach(); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "sem_detach() failed. (ret=%d)", r);
        return 0;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "sem_detach() succeeded.");
    --g_sem_attached;
    return 0;
}

int disk_entercrit_mount() {
    if (g_sem_attached <= 0) return 0;
    if (const int r = sem_entercrit_mount(); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "sem_entercrit_mount() failed. (ret=%d)", r);
        return 0;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "sem_entercrit_mount() succeeded.");
    ++g_mount_entered;
    return 0;
}

int disk_leavecrit_mount() {
    if (g_sem_attached <= 0 || g_mount_entered <= 0) return 0;
    if (const int r = sem_leavecrit_mount(); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "sem_leavecrit_mount() failed. (ret=%d)", r);
        return 0;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "sem_leavecrit_mount() succeeded.");
    --g_mount_entered;
    return 0;
}

MountSection::MountSection(bool on) {
    if (!on) return;
    disk_sem_attach();
    attached_ = g_sem_attached > 0;
    const int before = g_mount_entered;
    disk_entercrit_mount();
    entered_ = g_mount_entered > before;
}

MountSection::~MountSection() {
    if (entered_) disk_leavecrit_mount();
    if (attached_) disk_sem_detach();
}

}  // namespace mdadmn

extern "C" {

BOOL createMountDir(char* lpMountDir) {
    if (lpMountDir == nullptr || lpMountDir[0] == '\0') return FALSE;
    size_t n = std::strlen(lpMountDir);
    while (n > 1 && lpMountDir[n - 1] == '/') lpMountDir[--n] = '\0';
    return mdadmn::make_dir(lpMountDir) ? TRUE : FALSE;
}

}  // extern "C"
