// The network-partition process ("moxnm --np"): its tables, shared by its files.
//
// nm_npproc.cpp starts the process, reads the servers, the network-partition resources and
// the policy values; nm_npgroup.cpp loads one plug-in per type and sorts the resources in
// use into groups of the same server set; nm_npctrl.cpp starts and stops the resources
// through the plug-ins, follows their status and serves the node manager's requests. The
// resolution itself is the library npres, which gets its view of these tables in
// `np_share_tables`.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "npplugin.h"
#include "npres.h"

typedef int (*PFN_RESOURCE_SET_DOWN_TIME)(char* ResourceName, time_t* DownTime);

struct nm_dllfunc {
    void* hDll = nullptr;
    PFN_RESOURCE_DLL_INITIALIZE pDllInit = nullptr;
    PFN_RESOURCE_DLL_TERMINATE pDllTerm = nullptr;
    PFN_RESOURCE_INITIALIZE pInit = nullptr;
    PFN_RESOURCE_TERMINATE pTerm = nullptr;
    PFN_RESOURCE_CONTROL pCtrl = nullptr;
    PFN_RESOURCE_NP_RESOLUTION pNpResolve = nullptr;
    PFN_RESOURCE_NP_DIE_WRITING pNpdieWrite = nullptr;
    PFN_RESOURCE_SET_DOWN_TIME pSetDownTime = nullptr;
};

struct nm_nprsclist {
    char type[32] = {};
    char name[32] = {};
    std::atomic<int> exist{1};
    int priority = 0;
    int iotimeout = 0;
    int servernum = 0;
    std::vector<int> servindex;
    std::atomic<int> Status{2};
    std::atomic<int> startflg{0};
    int skip = 0;
};

struct nm_nptypelist {
    char type[32] = {};
    char path[1024] = {};
    int maxiotimeout = 0;
    int exist = 0;
    int nprscnum = 0;
    std::unique_ptr<nm_nprsclist[]> ptr;
    nm_dllfunc func;
};

// Kind bits of a group.
inline constexpr int NP_KIND_COM = 1, NP_KIND_PING = 2, NP_KIND_DISK = 4, NP_KIND_MAJO = 8;

struct nm_npgroup {
    int group = 0;
    int exist = 0;
    int nptype = 0;
    std::vector<npres::nm_npindex> npindex1;  // COM, PING or MAJO resources
    std::vector<int> npindex2;                // DISK resources
    std::vector<int> srvindex;
};

struct np_globals {
    std::vector<npres::nm_nodestat> pstat;
    std::vector<nm_nptypelist> nptypelist;
    std::vector<nm_npgroup> npmgrlist;
    std::atomic<int> btermsig{0};
    std::atomic<bool> bStopFlag{false};
    int hbto = 90000;
    int hbint = 3000;
    int diskretrycnt = 3;
    int diskretryint = 15;
    int recover = 0x2000002;
    int nprecover = 0x2000002;
    int pingnpaction = 2;
    int useactctrl = 1;
    int nphchkuse = 1;
    int nphchkintv = 60;
    int nphchkretry = 10;
};

extern np_globals g_np;

// This server's entry, looked up by name in the process by network-partition plug-ins.
MOX_API npres::nm_maintbl gTable;

// Process (nm_npproc.cpp).
void npusr1_recv(int sig);
int nploadnode();
int loadnprsc();
int loadnprsc_resume();
void setnptypeexist();
int nploadmypol();

// Plug-ins and groups (nm_npgroup.cpp).
int loaddllproc();
int loadnpmgrlist();
// Hands the resolution its view of the tables; again whenever a resource's status changes.
void np_share_tables();
void np_share_status(int type, int index, int status);

// Resource control, status and requests (nm_npctrl.cpp).
inline constexpr int NP_RC_START = 1, NP_RC_RESUME = 2, NP_RC_STOP = 4, NP_RC_FORCE_STOP = 5;
int resourcecontrol(int ctrlid);
void* checknpstat(void* unused);
int changenpstat(int mode);
void* checknpact(void* unused);
