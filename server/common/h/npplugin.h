// The network-partition plug-in interface between the node manager's network-partition
// process and a plug-in library: the records passed through the entry points, the
// callback table, the result codes and the names the entry points are fetched by.
#pragma once

#define NM_CTRL_ONLINE 1
#define NM_CTRL_HB_START 2
#define NM_CTRL_OFFLINE 3
#define NM_CTRL_FORCE_OFFLINE 4
#define NM_CTRL_MYNODE_DOWN 5

#define NM_NP_SUCCESS 0
#define NM_NP_NETWORK_PARTITION 47
#define NM_NP_CANNOT_RESOLVE 48
#define NM_NP_FATAL_SERVER 54

// Module id that plug-ins pass to the status callback.
#define NM_NOTIFY_MODULE_NP 4

#define NM_STATUS_NORMAL 1
#define NM_STATUS_ERROR 2

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*LPNM_CALLBACK_NOTIFY_STATUS)(int ModuleID, char* ResourceName, int Status);
typedef void (*LPNM_CALLBACK_FATAL_SERVER)(int ModuleID, char* ResourceName, char* ErrMsg);

typedef struct NM_CALLBACK_TABLE {
    LPNM_CALLBACK_NOTIFY_STATUS lpNotifyStatus;
    LPNM_CALLBACK_FATAL_SERVER lpFatalServer;
} NM_CALLBACK_TABLE;

typedef struct NM_FUNC_TABLE {
    int Version;  // 0
    int Size;     // sizeof(NM_FUNC_TABLE)
    NM_CALLBACK_TABLE Func;
} NM_FUNC_TABLE;
// In-process only; 16 bytes on the 32-bit original, 24 with this build's pointers.
static_assert(sizeof(NM_FUNC_TABLE) == 8 + 2 * sizeof(void*), "NM_FUNC_TABLE layout");

typedef struct NM_QUERY_SERVER {
    char Servername[256];
    int ServerIndex;
    int Alive;  // 1 alive
} NM_QUERY_SERVER;
static_assert(sizeof(NM_QUERY_SERVER) == 264, "NM_QUERY_SERVER layout");

typedef void (*PFN_RESOURCE_DLL_INITIALIZE)(NM_FUNC_TABLE* lpFunc);
typedef void (*PFN_RESOURCE_DLL_TERMINATE)(void);
typedef int (*PFN_RESOURCE_INITIALIZE)(char* ResourceName);
typedef int (*PFN_RESOURCE_TERMINATE)(char* ResourceName);
typedef int (*PFN_RESOURCE_CONTROL)(char* ResourceName, int CtrlID);
typedef int (*PFN_RESOURCE_NP_RESOLUTION)(char* ResourceName, int ServerNum,
                                          NM_QUERY_SERVER* NodeMap, int NPReason,
                                          unsigned DownTickCount, unsigned WaitTime,
                                          unsigned CalcTime, unsigned Param1, unsigned Param2);
typedef int (*PFN_RESOURCE_NP_DIE_WRITING)(char* ResourceName, int ServerNum,
                                           NM_QUERY_SERVER* NodeMap, int param1, int Param2);

#ifdef __cplusplus
}
#endif
