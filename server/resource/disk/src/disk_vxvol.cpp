// Activation and deactivation of a disk resource of disk type "vxvm": a volume of the volume
// manager checked and mounted, and unmounted. The check runs on the volume's character
// device when its file system is vxfs (that checker wants it), else on the block device,
// and before the mount point is made. No read-only flag: the volume manager owns the disks.
#include <cstring>

#include "disk.h"
#include "tracersc.h"

int vxvol_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_vxvol);
    if (ret != 0) return ret;
    VXVOL_PARAM& v = *p;
    char* point = v.mount.point;
    if (int r = refuse_mounted(point); r != 0) return r;
    const char* checkdev = std::strcmp(v.fs, "vxfs") == 0 ? v.rawdevice : v.device;
    bool examined = false;
    if (int r = fsck_before_mount(rsc, &v.fsck, checkdev, v.fs, examined); r != 0) return r;
    if (int r = make_point(point); r != 0) return r;
    if (int r = mount_recover(&v.mount, &v.fsck, v.device, checkdev, v.fs, examined); r != 0)
        return r;
    count_mount(rsc, &v.fsck, v.fs);
    return 0;
}

int vxvol_deact(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_vxvol);
    if (ret != 0) return ret;
    VXVOL_PARAM& v = *p;
    const int mounts = mounts_to_undo(v.mount.point);
    if (mounts == 0) return DISK_ERR_NOTMOUNTED;
    return umount_recover(&v.umount, &v.relpath, v.mount.point, mounts);
}
