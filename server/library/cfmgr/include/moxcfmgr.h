// libmoxcfmgr: moves the cluster configuration (mox.conf and the scripts/ tree) between a
// directory and the servers: collection, comparison against the running configuration,
// the live-status upload guard, delivery with commit, download with conversion.
//
//     cfmgr_init("cfctrl");                        // one initialised caller per process
//     int num = 0, size = 0;
//     cfmgr_getsize(nullptr, &num, &size, 1);
//     std::vector<CFMGR_OBJECT> objs(num);
//     int rc = cfmgr_compare2(nullptr, "/tmp/conf", objs.data(), &size, CFMGR_OFF, 0, nullptr);
//     // rc < 256: a failure code; rc >= 0x10000000: upload conditions (objs lists what
//     // must be stopped first)
//     cfmgr_term("cfctrl");
//
// Every operation holds a process mutex and an exclusive lock on <install>/work/cfmgr, so
// two processes (the command and the web manager) never share the work tree.
#pragma once

#include <stdint.h>

#include "mox_export.h"
#include "moxtrncl.h"

#define CFMGR_ON 1
#define CFMGR_OFF 0

#define CFMGR_OBJ_FREE 0
#define CFMGR_OBJ_GROUP 1
#define CFMGR_OBJ_RESOURCE 2
#define CFMGR_OBJ_MONITOR 3

// One object that must be stopped before an upload.
typedef struct CFMGR_OBJECT {
    int32_t type;
    char srvname[256];
    char grpname[32];
    char rscname[32];
    char rsctype[32];
} CFMGR_OBJECT;
#ifdef __cplusplus
static_assert(sizeof(CFMGR_OBJECT) == 356);
#endif

// Upload conditions: 0x10000000 is set with every bit.
#define CFMGR_UPCOND 0x10000000
#define CFMGR_UPCOND_STOP_CLUSTER 0x10000001
#define CFMGR_UPCOND_SUSPEND 0x10000002
#define CFMGR_UPCOND_STOP_GROUP 0x10000004
#define CFMGR_UPCOND_STOP_RESOURCE 0x10000008
#define CFMGR_UPCOND_FIRST_BUILD 0x10000010
#define CFMGR_UPCOND_REBOOT 0x10000020
#define CFMGR_UPCOND_RESTART_ALERT 0x10000040
#define CFMGR_UPCOND_RESTART_VUVADI 0x10000080
#define CFMGR_UPCOND_STOP_MDAGENT 0x10000100
// Results of the dynamic addition (mode 4) and the agent checks (modes 4, 5).
#define CFMGR_RESULT_ACTIVE_FAILED 0x10001000
#define CFMGR_RESULT_CHECK_FAILED 0x10100000

// Modes of cfmgr_compare2.
#define CFMGR_MODE_COMPARE 0
#define CFMGR_MODE_DPUSH 4
#define CFMGR_MODE_CHECK 5

// A resource added to a running cluster (deactive_dynamicadd_res).
typedef struct CFMGR_RSC_LIST {
    char rsctype[32];
    char rscname[32];
    char grpname[32];
    struct CFMGR_RSC_LIST* next;
} CFMGR_RSC_LIST;

MOX_API int cfmgr_init(const char* type);
MOX_API int cfmgr_term(const char* type);
MOX_API int cfmgr_push(const char* connhost, const char* cfpath, CFMGR_OBJECT* list, int* size,
                       int force, int check);
MOX_API int cfmgr_pull(const char* connhost, const char* cfpath, const char* encode);
MOX_API int cfmgr_compare(const char* connhost, const char* cfpath, CFMGR_OBJECT* list, int* size,
                          int force);
MOX_API int cfmgr_compare2(const char* connhost, const char* cfpath, CFMGR_OBJECT* list, int* size,
                           int force, int mode, char* rscname);
MOX_API int cfmgr_getsize(const char* connhost, int* num, int* size, int option);
MOX_API int cfmgr_syslog(int msgid);
MOX_API int cfmgr_getinfo(int type, void* buf);
MOX_API int cfmgr_check_param(TRNCL_CONNECTION_INFO* connections);
// Stops the listed resources on one server, last first: 31, or the last stop's result.
MOX_API int deactive_dynamicadd_res(const char* host, CFMGR_RSC_LIST* list);
// 1 when every resource of a group graph of the library is marked active, else 0.
MOX_API int has_active_off_res(const void* graph);
