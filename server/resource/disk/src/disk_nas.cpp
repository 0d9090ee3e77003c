// Activation and deactivation of a NAS resource: the file server's export ("server:share")
// mounted after an optional ping of the server, and unmounted with the disk unmount's
// recovery. No file-system check and no read-only flag: the export is the server's.
#include <cstring>
#include <memory>

#include "cs.h"
#include "disk.h"
#include "tracersc.h"

namespace {

std::unique_ptr<NAS_PARAM> read_nas(const char* rsc, const char* grp, int& ret) {
    auto p = std::make_unique<NAS_PARAM>();
    std::memset(p.get(), 0, sizeof *p);
    ret = getinfo_nas(rsc, grp, p.get());
    if (ret != 0) mkshm_getinfo(ret, rsc, grp);
    return p;
}

}  // namespace

int nas_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_nas(rsc, grp, ret);
    if (ret != 0) return ret;
    NAS_PARAM& n = *p;
    char* point = n.mount.point;
    if (mountsinfo(point, 1) != 0) {
        TR(1, "mntpoint=%s already mounted.", point);
        disk_text("Mount point was already mounted. (%s)", point);
        return DISK_ERR_MOUNTED;
    }
    if (n.pingto != 0) {
        if (int r = ping_nas(&n); r != 0) return r;
    }
    if (point[0] != '/') {
        TR(1, "mntpoint=%s is invalid.", point);
        disk_text("Mount point was invalid. (%s)", point);
        return DISK_ERR_POINT;
    }
    cut_slashes(point);
    if (const int r = cs_mkdir_mode(point, 0755, nullptr); r != CS_OK && r != CS_EXIST) {
        TR(1, "mkdir(%s, %d) failed.", point, 0755);
        disk_text("Creating of mount point was failed. (%s)", point);
        return DISK_ERR_MKDIR;
    }
    if (mount_nas(&n) == 0 || mounted_now(point)) return 0;
    if (n.mount.retry == 0) {
        TR(4, "return because of mount retry=%d.", n.mount.retry);
        return DISK_ERR_OPTION;
    }
    for (int count = 1; count <= n.mount.retry; ++count) {
        TR(4, "mount retry start.(count=%d)", count);
        if (mount_nas(&n) == 0) {
            TR(4, "break mount retry. (count=%d)", count);
            return 0;
        }
        if (mounted_now(point)) return 0;
    }
    TR(1, "mount max recover retry(%d) over.", n.mount.retry);
    disk_text("Max recover retry over. (%s, retry=%d)", "mount", n.mount.retry);
    return DISK_ERR_RETRYOVER;
}

int nas_deact(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_nas(rsc, grp, ret);
    if (ret != 0) return ret;
    NAS_PARAM& n = *p;
    const char* point = n.mount.point;
    const int mounts = mounts_to_undo(point);
    if (mounts == 0) return DISK_ERR_NOTMOUNTED;
    if (n.pingto != 0 && ping_nas(&n) != 0) TR(1, "ping failed ignore.");
    return umount_recover(&n.umount, &n.relpath, point, mounts);
}
