// moxdisk (also moxnas), the disk resource agent: one run checks the file system of one
// disk when due, clears its read-only flag and mounts it ("--active", "--dactive"), or
// unmounts it and sets it read-only again ("--deactive", "--ddeactive"); "--test" checks a
// resource of a new configuration. Every tool runs as an argument vector in a process
// group of its own, under a time-out after which that group is ended and reaped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moxxml.h"

struct MOUNT_PARAM {
    int32_t timeout;
    int32_t retry;
    int32_t action;
    char point[1024];
    char option[1024];
    char path[1024];
    int32_t lock;
    int32_t xfsaction;
};

struct UMOUNT_PARAM {
    int32_t timeout;
    int32_t retry;
    char action[32];
    char option[1024];
    char path[1024];
    int32_t lock;
    int32_t interval;
    int32_t chkprcmnts;
};

struct FSCK_PARAM {
    int32_t timeout;
    int32_t timing;
    int32_t interval;
    int32_t rebuildopt;
    int32_t fixopt;
    char option[1024];
    char path[1024];
    char reiserpath[1024];
    int32_t xfstimeout;
    int32_t xfstiming;
    int32_t xfsinterval;
    char xfsoption[1024];
    char xfspath[1024];
};

struct CMDPATH_PARAM {
    char path[1024];
    int32_t timeout;
};

// Never filled: mounts carry no quota options.
struct QUOTA_PARAM {
    int32_t usr;
    int32_t grp;
};

struct BIND_PARAM {
    int32_t timeout;
    int32_t retry;
    int32_t ckexec;
    int32_t ckopenmode;  // 0 read-write, else read-only
    int32_t ckretry;
    int32_t ckinterval;  // milliseconds
    int32_t ckerr;
};

struct UNBIND_PARAM {
    int32_t execute;
    int32_t timeout;
    int32_t retry;
    char action[32];
};

struct DISK_PARAM {
    char rscname[32];
    char type[32];
    char device[1024];
    char fsckdevice[1024];
    char fs[1024];
    char disktype[32];
    MOUNT_PARAM mount;
    UMOUNT_PARAM umount;
    FSCK_PARAM fsck;
    CMDPATH_PARAM roset;
    CMDPATH_PARAM relpath;
    QUOTA_PARAM quota;
};

struct RAW_PARAM {
    char rscname[32];
    char type[32];
    char device[1024];
    char rawdevice[1024];
    char disktype[32];
    int32_t rawto;
    char rawpath[1024];
    BIND_PARAM bind;
    UNBIND_PARAM unbind;
    CMDPATH_PARAM roset;
    CMDPATH_PARAM relpath;
};

struct VXVOL_PARAM {
    char rscname[32];
    char type[32];
    char device[1024];     // block device of the volume: mounted
    char rawdevice[1024];  // its character device: checked when the file system is vxfs
    char fs[1024];
    MOUNT_PARAM mount;
    UMOUNT_PARAM umount;
    FSCK_PARAM fsck;
    CMDPATH_PARAM relpath;
    QUOTA_PARAM quota;
};

struct NAS_PARAM {
    char rscname[32];
    char type[32];
    char server[256];
    char share[1024];
    char fs[1024];
    int32_t pingto;
    char pingpath[1024];
    MOUNT_PARAM mount;
    UMOUNT_PARAM umount;
    CMDPATH_PARAM relpath;
};

// Internal result codes of the agent's steps.
enum : int {
    DISK_OK = 0,
    DISK_ERR_OPTION = 1,
    DISK_ERR_DISKTYPE = 2,
    DISK_ERR_MOUNTED = 5,
    DISK_ERR_NOTMOUNTED = 6,
    DISK_ERR_POINT = 7,
    DISK_ERR_MKDIR = 8,
    DISK_ERR_RETRYOVER = 9,
    DISK_ERR_PATH = 10,
    DISK_ERR_CMDPATH = 11,
    DISK_ERR_TIMEOUT = 12,
    DISK_ERR_CMDFAIL = 13,
    DISK_ERR_CMDSTART = 14,
    DISK_FSCK_NOTDUE = 18,
    DISK_FSCK_REGFAIL = 19,
    DISK_BIND_OTHER = 15,
    DISK_BIND_HERE = 16,
    DISK_ERR_DEVICE = 17,
    DISK_ERR_THREAD = 32,
    DISK_ERR_INTERNAL = 64,
};

// Process-wide state of the run.
extern char type[32];     // "disk" or "nas"; empty for any other program name
extern char rscname[32];  // resource of this run
extern char ipath[1024];
extern char shmbuf[128];  // the resource message; the last writer wins

void disk_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Configuration (disk_param.cpp).
int xmlinit();
int xmlend();
int getinfo_disk(const char* rsc, const char* grp, DISK_PARAM* p);
int getinfo_nas(const char* rsc, const char* grp, NAS_PARAM* p);
int getinfo_raw(const char* rsc, const char* grp, RAW_PARAM* p);
int getinfo_vxvol(const char* rsc, const char* grp, VXVOL_PARAM* p);
int get_hostname(char* buf, int size);
void mkshm_getinfo(int status, const char* rsc, const char* grp);
int disk_sem_attach();
int disk_sem_detach();
int disk_entercrit_mount();
int disk_leavecrit_mount();
// Reads one value: kind 0 text into buf of size, kind 1 an int32_t; with a host name the
// per-server value first. The configuration library's result.
int disk_get_value(const char* host, const std::string& path, int kind, void* buf, int size);

// Mount table, check counter and check log (disk_mount.cpp).
int mountsinfo(const char* point, int phase);
// After a failed command: whether the point is mounted anyway (traced when it is).
bool mounted_now(const char* point);
int fsck_timing(const char* regtype, const char* rsc, const FSCK_PARAM* f, const char* device,
                const char* fs);
int set_fsck_interval(const char* regtype, const char* rsc);
int fsck_log_init();
int fsck_log_term();

// Binding of the raw device (disk_bind.cpp): 0 free (or no answer), 15 bound to another
// block device, 16 bound to this one, or 10, 17, 64 for a block device that cannot serve.
int ckbind(const RAW_PARAM* r);
// The raw binding tool: a bare name is looked up along PATH, as the shell would.
std::string raw_program(const char* rawpath);

// Commands (disk_cmd.cpp).
int cmd_roset(const CMDPATH_PARAM* r, const char* device, const char* disktype, int flag);
int cmd_fsck(const FSCK_PARAM* f, const char* device, const char* fs);
int cmd_mount(const MOUNT_PARAM* m, const char* device, const char* fs);
int cmd_umount(const UMOUNT_PARAM* u, const char* point);
int cmd_relpath(const CMDPATH_PARAM* r, const char* path);
// The export "server:share" mounted with the record's mount settings; raises no event.
int mount_nas(const NAS_PARAM* n);
// The raw device bound to the block device, and unbound.
int bind_raw(const RAW_PARAM* r);
int unbind_raw(const RAW_PARAM* r);
// The file server pinged with the record's count; 0, 11 (no ping program), 13 or 14.
int ping_nas(const NAS_PARAM* n);

// Activation and deactivation (disk_act.cpp).
int disk_act(const char* rsc, const char* grp);
int disk_deact(const char* rsc, const char* grp);
// How often the point is mounted; 0 after the "not mounted" trace and message.
int mounts_to_undo(const char* point);
// Unmounts a point mounted `mounts` times with the unmount recovery; 0 or 9.
int umount_recover(const UMOUNT_PARAM* u, const CMDPATH_PARAM* relpath, const char* point,
                   int mounts);
// Trailing slashes cut in place ("/" stays).
void cut_slashes(char* path);
// 0 when the point is not mounted yet, else 5 with the trace and message.
int refuse_mounted(const char* point);
// The mount point checked to be absolute and made (trailing slashes cut); 0, 7 or 8 with
// the message.
int make_point(char* point);
// Sets the device read-only again after a failed activation, keeping its message.
void failact_roset(const CMDPATH_PARAM* r, const char* device, const char* disktype);
// The file-system check due before a mount (none for xfs), on `checkdev`; 0 or the
// check's failure. `examined` tells whether a check ran.
int fsck_before_mount(const char* rsc, const FSCK_PARAM* f, const char* checkdev, const char* fs,
                      bool& examined);
// The mount of `device` with its recovery (a check on `checkdev` when the mount action asks
// for one and none ran, further mounts); 0, or the failure with its message.
int mount_recover(const MOUNT_PARAM* m, const FSCK_PARAM* f, const char* device,
                  const char* checkdev, const char* fs, bool examined);
// After a mount: one more activation counted for the timed check.
void count_mount(const char* rsc, const FSCK_PARAM* f, const char* fs);
// The parameter record of the resource, zero-filled and read by `reader`; on failure the
// reader's status in `ret` and its message set.
template <class Param>
std::unique_ptr<Param> read_params(const char* rsc, const char* grp, int& ret,
                                   int (*reader)(const char*, const char*, Param*)) {
    auto p = std::make_unique<Param>();
    std::memset(p.get(), 0, sizeof *p);
    ret = reader(rsc, grp, p.get());
    if (ret != 0) mkshm_getinfo(ret, rsc, grp);
    return p;
}
int nas_act(const char* rsc, const char* grp);
int nas_deact(const char* rsc, const char* grp);
int raw_act(const char* rsc, const char* grp);
int raw_deact(const char* rsc, const char* grp);
int vxvol_act(const char* rsc, const char* grp);
int vxvol_deact(const char* rsc, const char* grp);

// Configuration check (disk_check.cpp).
int disk_check(const char* rsc);
int disk_load_newconf(MOXXML_XMLDOC** handle);
void disk_unload_newconf(MOXXML_XMLDOC* handle);
