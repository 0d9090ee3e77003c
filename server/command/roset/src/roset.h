// The read-only-set command: one target from the command line (a device, or a disk
// resource by name) or every disk resource and this server's lockout devices from the
// configuration; each device is set or read by a worker thread that the main thread
// abandons after the configured time-out.
//
//     roset_main.cpp    the run: configuration set-up, option check, usage and help
//     roset_config.cpp  resources, lockout devices and failover policy from mox.conf
//     roset_device.cpp  one target or all of them, the workers and the ioctls
#pragma once

#include <vector>

struct roset_target {
    int result;
    int op;      // 1 set, 2 report the state
    int roflag;  // 1 read-only, 0 read-write, 2 not given
    int scope;   // 0 one target, 1 all, 2 lockout
    char rsctype[33];
    char rscname[33];
    char devname[1025];
    char disktype[32];
};

inline constexpr int ROSET_OP_SET = 1;
inline constexpr int ROSET_OP_GET = 2;
inline constexpr int ROSET_SCOPE_ALL = 1;
inline constexpr int ROSET_SCOPE_LOCKOUT = 2;
// chk_fop: the resource's group may not start on this server.
inline constexpr int ROSET_NOT_STARTABLE = -1;

// Per-device time-out in seconds, from "/root/roset/timeout".
extern int roset_timeout;

int ckopt(int argc, char** argv, roset_target* target);
int mkth(roset_target* target);
int mkth_all(roset_target* target);

int getrscinfo(roset_target* target);
// Counts (count 0 on entry) or fills (array of count) the disk resources, then the
// lockout devices.
int getrscinfo_all(std::vector<roset_target>* targets, int* count);
// Counts this server's lockout devices, and fills up to `capacity` of them into `array`
// when one is given.
int xml_getlockdev(roset_target* array, int capacity, int* count);
int chk_fop(const char* rscname);
// Unloads the "disk" policy when a look-up loaded it.
void roset_unload_disk_policy();
