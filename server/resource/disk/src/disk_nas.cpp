// Activation and deactivation of a NAS resource: the file server's export ("server:share")
// mounted after an optional ping of the server, and unmounted with the disk unmount's
// recovery. No file-system check and no read-only flag: the export is the server's.
#include "disk.h"
#include "tracersc.h"

int nas_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_nas);
    if (ret != 0) return ret;
    NAS_PARAM& n = *p;
    char* point = n.mount.point;
    if (int r = refuse_mounted(point); r != 0) return r;
    if (n.pingto != 0) {
        if (int r = ping_nas(&n); r != 0) return r;
    }
    if (int r = make_point(point); r != 0) return r;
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
    auto p = read_params(rsc, grp, ret, getinfo_nas);
    if (ret != 0) return ret;
    NAS_PARAM& n = *p;
    const char* point = n.mount.point;
    const int mounts = mounts_to_undo(point);
    if (mounts == 0) return DISK_ERR_NOTMOUNTED;
    if (n.pingto != 0 && ping_nas(&n) != 0) TR(1, "ping failed ignore.");
    return umount_recover(&n.umount, &n.relpath, point, mounts);
}
