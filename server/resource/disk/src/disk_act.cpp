// Activation and deactivation of a disk resource of disk type "disk" or "lvm": the mount
// point checked and made, the read-only flag cleared, the file system checked when due,
// the mount with its recovery; the unmount with its retries and the release of the
// point's users, and the read-only flag set again. The steps that VxVM volumes and NAS
// exports take the same way (point, check, mount recovery, unmount recovery) live here too.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cs.h"
#include "disk.h"
#include "tracersc.h"

void failact_roset(const CMDPATH_PARAM* r, const char* device, const char* disktype) {
    char kept[sizeof shmbuf];
    std::memcpy(kept, shmbuf, sizeof kept);
    if (cmd_roset(r, device, disktype, 1) != 0) TR(1, "roset failed ignore.");
    std::memcpy(shmbuf, kept, sizeof shmbuf);
}

void cut_slashes(char* path) {
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
}

int fsck_before_mount(const char* rsc, const FSCK_PARAM* f, const char* checkdev, const char* fs,
                      bool& examined) {
    examined = false;
    if (std::strcmp(fs, "xfs") == 0) return 0;
    switch (f->timing) {
        case 0:
            return 0;
        case 1:
            if (int r = cmd_fsck(f, checkdev, fs); r != 0) return r;
            examined = true;
            return 0;
        case 2: {
            const int r = fsck_timing(type, rsc, f, checkdev, fs);
            if (r == 0) {
                examined = true;
            } else if (r == DISK_FSCK_REGFAIL) {
                TR(1, "fsck_timing() failed ignore.");
                TR(1, "fsck was not executed.");
            } else if (r != DISK_FSCK_NOTDUE) {
                return r;
            }
            return 0;
        }
        default:
            TR(2, "fsck timing=%d invalid.", f->timing);
            return 0;
    }
}

int mount_recover(const MOUNT_PARAM* m, const FSCK_PARAM* f, const char* device,
                  const char* checkdev, const char* fs, bool examined) {
    const char* point = m->point;
    if (cmd_mount(m, device, fs) == 0 || mounted_now(point)) return 0;
    if (m->retry == 0) {
        TR(4, "return because of mount retry=%d.", m->retry);
        return DISK_ERR_OPTION;
    }
    if (m->action != 0 && !examined) {
        if (int r = cmd_fsck(f, checkdev, fs); r != 0) return mounted_now(point) ? 0 : r;
    }
    for (int count = 1; count <= m->retry; ++count) {
        TR(4, "mount retry start.(count=%d)", count);
        if (cmd_mount(m, device, fs) == 0) {
            TR(4, "break mount retry. (count=%d)", count);
            return 0;
        }
        if (mounted_now(point)) return 0;
    }
    TR(1, "mount max recover retry(%d) over.", m->retry);
    disk_text("Max recover retry over. (%s, retry=%d)", "mount", m->retry);
    return DISK_ERR_RETRYOVER;
}

void count_mount(const char* rsc, const FSCK_PARAM* f, const char* fs) {
    if (std::strcmp(fs, "xfs") != 0 && f->timing == 2 && set_fsck_interval(type, rsc) != 0)
        TR(1, "set_fsck_interval() failed ignore.");
}

int disk_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_disk);
    if (ret != 0) return ret;
    DISK_PARAM& d = *p;
    char* point = d.mount.point;
    if (int r = refuse_mounted(point); r != 0) return r;
    if (int r = make_point(point); r != 0) {
        failact_roset(&d.roset, d.device, d.disktype);
        return r;
    }
    if (cmd_roset(&d.roset, d.device, d.disktype, 0) != 0) TR(1, "roset failed ignore.");
    bool examined = false;
    int r = fsck_before_mount(rsc, &d.fsck, d.fsckdevice, d.fs, examined);
    if (r == 0) r = mount_recover(&d.mount, &d.fsck, d.device, d.fsckdevice, d.fs, examined);
    if (r != 0) {
        failact_roset(&d.roset, d.device, d.disktype);
        return r;
    }
    count_mount(rsc, &d.fsck, d.fs);
    return 0;
}

int refuse_mounted(const char* point) {
    if (mountsinfo(point, 1) == 0) return 0;
    TR(1, "mntpoint=%s already mounted.", point);
    disk_text("Mount point was already mounted. (%s)", point);
    return DISK_ERR_MOUNTED;
}

int make_point(char* point) {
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
    return 0;
}

int disk_deact(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_disk);
    if (ret != 0) return ret;
    DISK_PARAM& d = *p;
    const char* point = d.mount.point;
    const int mounts = mounts_to_undo(point);
    if (mounts == 0) return DISK_ERR_NOTMOUNTED;
    if (int r = umount_recover(&d.umount, &d.relpath, point, mounts); r != 0) return r;
    if (cmd_roset(&d.roset, d.device, d.disktype, 1) != 0) TR(1, "roset failed ignore.");
    return 0;
}

int mounts_to_undo(const char* point) {
    const int mounts = mountsinfo(point, 2);
    if (mounts == 0) {
        TR(1, "mntpoint=%s not mounted.", point);
        disk_text("Mount point was not mounted. (%s)", point);
    }
    return mounts;
}

int umount_recover(const UMOUNT_PARAM* u, const CMDPATH_PARAM* relpath, const char* point,
                   int mounts) {
    if (cmd_umount(u, point) != 0) {
        const char* action = u->action;
        const bool kill = std::strcmp(action, "kill") == 0;
        if (!kill && std::strcmp(action, "none") != 0) TR(1, "umntact=%s invalid.", action);
        bool done = false;
        for (int count = 1; count <= u->retry && !done; ++count) {
            if (u->interval > 0) sleep(static_cast<unsigned>(u->interval));
            TR(4, "umount retry start.(count=%d)", count);
            if (u->chkprcmnts != 0 && mountsinfo(point, 2) == 0) {
                TR(4, "actually, mntpoint=%s umounted.", point);
                done = true;
                break;
            }
            if (kill) cmd_relpath(relpath, point);
            if (cmd_umount(u, point) == 0) {
                TR(4, "break umount retry. (count=%d)", count);
                done = true;
            } else if (count == u->retry && u->chkprcmnts != 0 && mountsinfo(point, 2) == 0) {
                TR(4, "actually, mntpoint=%s umounted.", point);
                done = true;
            }
        }
        if (!done) {
            TR(1, "umount max recover retry(%d) over.", u->retry);
            disk_text("Max recover retry over. (%s, retry=%d)", "umount", u->retry);
            return DISK_ERR_RETRYOVER;
        }
    }
    for (int i = 1; i < mounts; ++i) cmd_umount(u, point);
    return 0;
}
