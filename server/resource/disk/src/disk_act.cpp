// Activation and deactivation of a disk resource of disk type "disk" or "lvm": the mount
// point checked and made, the read-only flag cleared, the file system checked when due,
// the mount with its recovery; the unmount with its retries and the release of the
// point's users, and the read-only flag set again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "cs.h"
#include "disk.h"
#include "tracersc.h"

namespace {

// Sets the device read-only again after a failed activation, keeping its message.
int failact_roset(const CMDPATH_PARAM* r, const char* device, const char* disktype) {
    char kept[sizeof shmbuf];
    std::memcpy(kept, shmbuf, sizeof kept);
    if (cmd_roset(r, device, disktype, 1) != 0) TR(1, "roset failed ignore.");
    std::memcpy(shmbuf, kept, sizeof shmbuf);
    return 0;
}

std::unique_ptr<DISK_PARAM> read_params(const char* rsc, const char* grp, int& ret) {
    auto p = std::make_unique<DISK_PARAM>();
    std::memset(p.get(), 0, sizeof *p);
    ret = getinfo_disk(rsc, grp, p.get());
    if (ret != 0) mkshm_getinfo(ret, rsc, grp);
    return p;
}

}  // namespace

void cut_slashes(char* path) {
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
}

int disk_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret);
    if (ret != 0) return ret;
    DISK_PARAM& d = *p;
    char* point = d.mount.point;
    if (mountsinfo(point, 1) != 0) {
        TR(1, "mntpoint=%s already mounted.", point);
        disk_text("Mount point was already mounted. (%s)", point);
        return DISK_ERR_MOUNTED;
    }
    if (point[0] != '/') {
        TR(1, "mntpoint=%s is invalid.", point);
        disk_text("Mount point was invalid. (%s)", point);
        failact_roset(&d.roset, d.device, d.disktype);
        return DISK_ERR_POINT;
    }
    cut_slashes(point);
    if (const int r = cs_mkdir_mode(point, 0755, nullptr); r != CS_OK && r != CS_EXIST) {
        TR(1, "mkdir(%s, %d) failed.", point, 0755);
        disk_text("Creating of mount point was failed. (%s)", point);
        failact_roset(&d.roset, d.device, d.disktype);
        return DISK_ERR_MKDIR;
    }
    if (cmd_roset(&d.roset, d.device, d.disktype, 0) != 0) TR(1, "roset failed ignore.");

    const bool xfs = std::strcmp(d.fs, "xfs") == 0;
    bool examined = false;
    if (!xfs) {
        switch (d.fsck.timing) {
            case 0:
                break;
            case 1:
                if (int r = cmd_fsck(&d.fsck, d.fsckdevice, d.fs); r != 0) {
                    failact_roset(&d.roset, d.device, d.disktype);
                    return r;
                }
                examined = true;
                break;
            case 2: {
                const int r = fsck_timing(type, rsc, &d.fsck, d.fsckdevice, d.fs);
                if (r == 0) {
                    examined = true;
                } else if (r == DISK_FSCK_REGFAIL) {
                    TR(1, "fsck_timing() failed ignore.");
                    TR(1, "fsck was not executed.");
                } else if (r != DISK_FSCK_NOTDUE) {
                    failact_roset(&d.roset, d.device, d.disktype);
                    return r;
                }
                break;
            }
            default:
                TR(2, "fsck timing=%d invalid.", d.fsck.timing);
        }
    }

    if (cmd_mount(&d.mount, d.device, d.fs) != 0 && !mounted_now(point)) {
        if (d.mount.retry == 0) {
            TR(4, "return because of mount retry=%d.", d.mount.retry);
            failact_roset(&d.roset, d.device, d.disktype);
            return DISK_ERR_OPTION;
        }
        if (d.mount.action != 0 && !examined) {
            if (int r = cmd_fsck(&d.fsck, d.fsckdevice, d.fs); r != 0) {
                if (!mounted_now(point)) {
                    failact_roset(&d.roset, d.device, d.disktype);
                    return r;
                }
                goto mounted;
            }
        }
        for (int count = 1; count <= d.mount.retry; ++count) {
            TR(4, "mount retry start.(count=%d)", count);
            if (cmd_mount(&d.mount, d.device, d.fs) == 0) {
                TR(4, "break mount retry. (count=%d)", count);
                goto mounted;
            }
            if (mounted_now(point)) goto mounted;
        }
        TR(1, "mount max recover retry(%d) over.", d.mount.retry);
        disk_text("Max recover retry over. (%s, retry=%d)", "mount", d.mount.retry);
        failact_roset(&d.roset, d.device, d.disktype);
        return DISK_ERR_RETRYOVER;
    }
mounted:
    if (!xfs && d.fsck.timing == 2 && set_fsck_interval(type, rsc) != 0)
        TR(1, "set_fsck_interval() failed ignore.");
    return 0;
}

int disk_deact(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret);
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

int disk_other_act(const char* kind, const char* rsc, const char* grp, bool activate) {
    if (std::strcmp(kind, "nas") == 0) return activate ? nas_act(rsc, grp) : nas_deact(rsc, grp);
    // Raw bindings and VxVM volumes come with a later release of the agent; until then
    // they are refused, never half done.
    TR(1, "%s %s not supported. (rsc=%s, grp=%s)", kind, activate ? "activation" : "deactivation",
       rsc, grp);
    disk_text("Resource name was invalid. (%s)", kind);
    return DISK_ERR_DISKTYPE;
}
