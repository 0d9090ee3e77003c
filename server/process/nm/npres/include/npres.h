// Network-partition resolution of the node manager's network-partition process, and the
// two callbacks it hands to every network-partition plug-in.
//
// The process fills an `npres::NpProcess` with its tables and settings once (npres_setup);
// `npresolutionstart` then resolves, per network-partition group in which another server
// is not ONLINE, whether this server still reaches the outside world, combines the group
// results and, when this server must leave, orders the network-partition action.
#pragma once

#include <atomic>

#include "moxlog.h"
#include "npplugin.h"

namespace npres {

inline constexpr int kMaxGroupMembers = 32;

struct nm_maintbl {
    char name[256];  // this server
    int priority;
    int nodenum;
    int npmode;  // 0: the first decisive group wins; else every group counts
    int npgroupnum;
    int nptypenum;
};

struct nm_nodestat {
    char name[256];
    int priority;  // server id
    int status;    // 1 ONLINE, 2 OFFLINE, 9 unknown, 15 unused
};

struct nm_nprsclist {
    char name[256];
    int Status;  // 1 online
};

struct nm_dllfunc {
    PFN_RESOURCE_NP_RESOLUTION pNpResolve;
};

struct nm_nptypelist {
    char type[32];
    int maxiotimeout;  // ms
    int nprscnum;
    nm_nprsclist* ptr;
    nm_dllfunc func;
};

// A resource of a group: its type's position in `nptypelist` and its own in that type.
struct nm_npindex {
    int type;
    int index;
};

// Kind bits of `nptype`.
inline constexpr int kKindCom = 1, kKindPing = 2, kKindDisk = 4, kKindMajo = 8;

struct nm_npmgrlist {
    int group;
    int exist;
    int nptype;
    int npindex1num;
    nm_npindex npindex1[kMaxGroupMembers];
    int servernum;
    int srvindex[kMaxGroupMembers];  // positions in `pstat`
};

struct NpProcess {
    nm_maintbl* gTable = nullptr;
    nm_nodestat* pstat = nullptr;
    nm_npmgrlist* npmgrlist = nullptr;
    nm_nptypelist* nptypelist = nullptr;
    int hbto = 90000;
    int diskretrycnt = 3;
    int diskretryint = 15;
    int nprecover = 0x2000002;
    int pingnpaction = 2;
    int useactctrl = 1;
    const std::atomic<bool>* bStopFlag = nullptr;
    LOGLIB_OBJ* phnmlog = nullptr;
};

// Hands the process's tables and settings over; call before any resolution or callback.
void npres_setup(const NpProcess& process);

// Wait limit of a resolution in seconds; `disk_iotimeout` is the largest `maxiotimeout`
// (ms) of the "disknp" types, 0 without one.
int npres_wait_limit(int hbto, int diskretryint, int diskretrycnt, int disk_iotimeout);

// The outcome of the group results under `npmode`; -1 when there is none.
int npres_combine(int npmode, const int* results, int count);

// True once this process has asked for this server to leave.
bool npres_down();

// Waits for the resolutions given up at their limit, which may still be in a plug-in: call
// once no more resolution starts and before the plug-ins are closed.
void npres_join_abandoned();

}  // namespace npres

// Exported from the program: plug-ins may look them up by name as well as take them from
// the table they are handed.
MOX_API void NotifyStatus(int ModuleID, char* ResourceName, int Status);
MOX_API void FatalServer(int ModuleID, char* ResourceName, char* ErrMsg);
// 0 go on; 1, 3, 4 or 5 this server leaves and the action has been ordered.
MOX_EXTERN_C int npresolutionstart(int NPReason, int DownTick, struct tm* tm, int bMajo);
MOX_EXTERN_C void setpingnpoffline(void);
