// The three mirror segments that the library, the mirror agent and the mirror commands map
// at once: their keys, their byte layouts and the operations that create, attach, detach
// and remove them. Every offset is part of the interface between those processes, so each
// record holds only 32-bit words and byte arrays (no compiler padding) and the offsets are
// pinned below. Records of variable length (server groups, group states) declare one
// element; the next group starts where the sizes of the present ones say.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mdfunc.h"

#define SHMID_CONFIG 4954
#define SHMID_AGENT 4957
#define SHMID_TRACE 4960

// Semaphore keys: writers of any cluster partition; work on mirror i; heartbeat slots of
// hybrid disk i.
#define TARVOS_CP_SEM 5500
#define TARVOS_NMP_SEM_BASE 5300
#define TARVOS_HB_SEM_BASE 5800

#define MDFUNC_SHM_MAX_NMP 16
#define LOCAL_GROUP 0
#define REMOTE_GROUP 1

// Agent states.
#define PG_AGENT_STOP 0
#define PG_AGENT_START 1
#define PG_AGENT_RUNNING 2
#define PG_AGENT_INIT 3

#define CUR_CHANGED 0
#define CUR_CHANGING 1

// Action flags of the list and count operations.
#define MD_ALL_DEFINED 0
#define MD_LOCAL_DEFINED 1
#define HD_ALL_DEFINED 2
#define HD_LOCAL_DEFINED 3
#define HD_LOCAL_HOST 4

// Result codes of the segment operations.
#define MDFUNC_ERR_SHM_EXISTS 0x310006
#define MDFUNC_ERR_IP_ABSENT 0x31000F       // not configured on this host, or not an address
#define MDFUNC_ERR_NOT_IN_CLUSTER 0x310010  // this host is not a server of the cluster
#define MDFUNC_ERR_SERVER_LIST 0x310012
#define MDFUNC_ERR_SHM_CREATE 0x310007
#define MDFUNC_ERR_SEM_CREATE 0x310008
#define MDFUNC_ERR_SEM_SET 0x310009
#define MDFUNC_ERR_SHM_MAP_NEW 0x31000A
#define MDFUNC_ERR_SEM_OP 0x31000C
#define MDFUNC_ERR_CP_READ 0x330002
#define MDFUNC_ERR_CP_WRITE 0x330003
#define MDFUNC_ERR_CP_OPEN 0x330004
#define MDFUNC_ERR_CP_SEEK 0x330005
#define MDFUNC_ERR_CP_UNKNOWN 0x330006
#define MDFUNC_ERR_LOGIC 0x330008  // a mirror defined here whose group 0 lacks this host
#define MDFUNC_ERR_RM_NO_SEM 0x340001
#define MDFUNC_ERR_RM_SHM 0x340002
#define MDFUNC_ERR_CPSEM_CREATE 0x340003
#define MDFUNC_ERR_CPSEM_EXISTS 0x340004
#define MDFUNC_ERR_CPSEM_ABSENT 0x340005
#define MDFUNC_ERR_CPSEM_OP 0x340007
#define MDFUNC_ERR_RM_NO_SHM 0x340006
#define MDFUNC_ERR_ATTACH_NO_SEM 0x360001
#define MDFUNC_ERR_ATTACH_NO_SHM 0x360002
#define MDFUNC_ERR_ATTACH_LOCK 0x360003
#define MDFUNC_ERR_ATTACH_MAP 0x360004
#define MDFUNC_ERR_DETACH 0x360005
#define MDFUNC_ERR_LIST_SIZE 0x360007
#define MDFUNC_ERR_SERVER_UNKNOWN 0x360009
#define MDFUNC_ERR_PATH_UNKNOWN 0x36000C
#define MDFUNC_ERR_RATIO 0x370005

// SHMID_CONFIG.
typedef struct PG_SHM_NET_INFO {
    char netdevicename[32];
    uint8_t ip_address[16];  // network order; IPv4 in bytes 0-3
} PG_SHM_NET_INFO;

typedef struct PG_SHM_NMP_SERVER_INFO {
    char servername[256];
    char devicename[1024];
    char cppath[1024];
    char dppath[1024];
    char mountpoint[1024];
    uint32_t devices_size[2];  // a 64-bit count left 4-aligned: records start at 4n
} PG_SHM_NMP_SERVER_INFO;

typedef struct PG_SHM_SERVER_CONFIG {
    PG_SHM_NMP_SERVER_INFO pg_nmp_server_info;
    PG_SHM_NET_INFO pg_net_info[2];
} PG_SHM_SERVER_CONFIG;

typedef struct PG_SHM_SVG_CONFIG {
    char grp_name[32];
    int32_t srv_count;
    PG_SHM_SERVER_CONFIG pg_server_config[1];  // srv_count of them
} PG_SHM_SVG_CONFIG;

typedef struct PG_SHM_NMP_DRIVER_INFO {
    int32_t bimap_size;
    int32_t hbport;
    int32_t ack2port;
    int32_t port;
    int32_t mdc_num;
    int32_t ipversion;
} PG_SHM_NMP_DRIVER_INFO;

// Group 1 follows group 0's servers, and the 16 reserved bytes follow group 1's.
typedef struct PG_SHM_HD_NMP_INFO {
    char mdalias[32];
    char mdname[16];
    char fstype[16];
    char option[1024];
    int32_t rsc_type;
    int32_t local_defined;
    PG_SHM_NMP_DRIVER_INFO pg_nmp_dirver;
    PG_SHM_SVG_CONFIG pg_svg_config[1];
} PG_SHM_HD_NMP_INFO;

typedef struct PG_SHM_NMP_CONFIG_EX {
    int32_t nmp_count;
    int32_t agent_port;
    int32_t nmp_info_offset[MDFUNC_SHM_MAX_NMP];
} PG_SHM_NMP_CONFIG_EX, *LPPG_SHM_NMP_CONFIG_EX;

// SHMID_AGENT.
typedef struct PG_AGENT_PID_STATUS {
    int32_t agent_pid;
    int32_t agent_status;
} PG_AGENT_PID_STATUS;

typedef struct PG_SHM_AGENT_STATUS_EX {
    int32_t reserved;
    int32_t ratio;
    int32_t perf_pid;
    PG_AGENT_PID_STATUS pg_agent_pid_status;
    char reserve[16];
} PG_SHM_AGENT_STATUS_EX;

typedef struct PG_SHM_AGENT_STATUS {
    int32_t reserved;
    PG_AGENT_PID_STATUS pg_agent_pid_status[2];
} PG_SHM_AGENT_STATUS;

typedef struct PG_SHM_NMP_STATUSINFO_EX {
    int32_t nmp_count;
    int32_t nmp_info_offset[MDFUNC_SHM_MAX_NMP];
    PG_SHM_AGENT_STATUS_EX agent_status;
} PG_SHM_NMP_STATUSINFO_EX, *LPPG_SHM_NMP_STATUSINFO_EX;

typedef struct PG_SHM_RECOVERY_INFO {
    int32_t recovery_status;
    int32_t cancle_status;
    int32_t starttime;
    int32_t recovery_total;
    int32_t recovery_current;
    int32_t recovery_pid;
    int32_t current_iteration;
    int32_t total_iteration;
} PG_SHM_RECOVERY_INFO;

typedef struct PG_SHM_SVG_STATUS {
    int32_t srv_count;
    char cur_srv_name[256];
    int32_t pg_srv_status[1];  // srv_count of them
} PG_SHM_SVG_STATUS;

typedef struct PG_SHM_NMP_STATUS {
    PG_SHM_RECOVERY_INFO pg_nmp_recovery_info;
    int32_t cur_action_status;
    PG_SHM_SVG_STATUS svg_Status[1];  // group 1 follows group 0's server states
} PG_SHM_NMP_STATUS;

// Selector bits of the cluster-partition flags.
#define PG_CP_INIT_FLAG 0x1
#define PG_CP_DIRTY_FLAG 0x2
#define PG_CP_ACTIVE_FLAG 0x4
#define PG_CP_ABNORMAL_SHUTDOWN_FLAG 0x8
#define PG_CP_DIFF_ENABLE_FLAG 0x10
#define PG_CP_DISK_ERROR_FLAG 0x20  // the driver's state, not a word of the partition
#define PG_CP_SHUTDOWN_FLAG 0x40
#define PG_CP_RANDOM_FLAG 0x80
#define PG_CP_MAGIC_WORD 0x100
#define PG_CP_MOUNT_FLAG 0x200
#define PG_CP_ISOLATE_FLAG 0x800
#define PG_CP_NMP_ISOLATE_FLAG PG_CP_ISOLATE_FLAG
#define PG_CP_ALL_FLAG 0xFFF

// SHMID_TRACE: nmp_count, then record i at 4 + 2220 i.
typedef struct PG_CP_FLAG_INFO {
    int32_t isInit;
    int32_t isDirty;
    int32_t isActive;
    int32_t isAbnormalShutdown;
    int32_t isDiffEnable;
    int32_t isDiskError;
    int32_t shutdownFlag;
    int32_t randomFlag;
    char magicWord[65];
    char padding[3];
    int32_t mountFlag;
    int32_t isIsolate;
} PG_CP_FLAG_INFO;

typedef struct PG_NMP_TIME_INFO {
    int32_t disconnectTime;
    int32_t lastupdateTime;
    int32_t mirrorbreakTime;
} PG_NMP_TIME_INFO;

typedef struct PG_SHM_STATUS_INFO {
    int32_t status;
    int32_t color;
} PG_SHM_STATUS_INFO;

typedef struct PG_PATH_INFO {
    char cppath[1024];
    char nmppath[1024];
} PG_PATH_INFO;

typedef struct PG_SCHEDULE_INFO {
    int32_t flag;
    int32_t date;
} PG_SCHEDULE_INFO;

typedef struct PG_SHM_TRACE_INFO {
    PG_CP_FLAG_INFO cpFlag;
    PG_NMP_TIME_INFO cpTime;
    PG_SHM_RECOVERY_INFO shmRecovery;
    PG_SHM_STATUS_INFO status;
    PG_PATH_INFO path;
    PG_SCHEDULE_INFO schedule;
    int32_t nmp_run_status;
} PG_SHM_TRACE_INFO;

typedef struct PG_SHM_NMP_TRACE {
    int32_t nmp_count;
    PG_SHM_TRACE_INFO trace[1];  // nmp_count of them
} PG_SHM_NMP_TRACE;

// Records the queries fill in the caller's memory (not shared: no layout to pin).
typedef struct PG_SHM_NMP_INFO {
    char mdalias[1024];
    char mdname[16];
    char fstype[16];
    char option[1024];
    int32_t local_defined;
    PG_SHM_NMP_DRIVER_INFO pg_nmp_dirver;
    PG_SHM_SERVER_CONFIG pg_server_config[2];  // a server of group 0, one of group 1
    char reserve[16];
} PG_SHM_NMP_INFO;

typedef struct DM_NMP_LIST {
    char mdalias[1024];
    char fstype[16];
    int32_t bitmap_size;
    int32_t local_defined;
    PG_SHM_NMP_SERVER_INFO nmp_sever_info[2];
} DM_NMP_LIST;

// Room for nmpcount entries is the record's size plus nmpcount more entries.
typedef struct TARVOS_NMPLIST_BOTH_SERVERS {
    int32_t nmpcount;
    DM_NMP_LIST nmplist[1];
} TARVOS_NMPLIST_BOTH_SERVERS;

typedef struct PG_NETCARD_DETAIL {
    uint8_t own_ip[16];
    uint8_t other_ip[16];
    int32_t status;
} PG_NETCARD_DETAIL;

typedef struct PG_NETCARD_STATUS {
    int32_t error;
    int32_t netcardnum;
    int32_t ip_version;
    PG_NETCARD_DETAIL netdetail[2];
} PG_NETCARD_STATUS, *LPPG_NETCARD_STATUS;

typedef struct PG_HD_SERVER_STATUS {
    char srvName[256];
    int32_t status;
} PG_HD_SERVER_STATUS;

typedef struct PG_HD_SVG_STATUS {
    char hdName[32];
    char svgName[256];
    int32_t srvNum;                      // entries the caller made room for
    PG_HD_SERVER_STATUS srvStatList[1];  // srvNum of them
} PG_HD_SVG_STATUS;

typedef struct PG_SHM_ALIAS_INDEX {
    int32_t flag;  // 0: by mdalias, 1: by nmp_index
    int32_t nmp_index;
    char mdalias[32];
} PG_SHM_ALIAS_INDEX;

typedef struct PG_SHM_NMP_INDEX {
    int32_t nmp_index;
    int32_t srv_index;  // position in the group: the server's priority
    int32_t grp_index;
} PG_SHM_NMP_INDEX;

typedef struct PG_SINGLE_ALIAS_INFO {
    int32_t local_defined;
    int32_t nmp_index;
    char mdalias[32];
} PG_SINGLE_ALIAS_INFO;

typedef struct PG_ALIAS_INFO {
    int32_t nmp_count;
    PG_SINGLE_ALIAS_INFO pg_single_alias[MDFUNC_SHM_MAX_NMP];
} PG_ALIAS_INFO, *LPPG_ALIAS_INFO;

#ifdef __cplusplus
static_assert(sizeof(PG_SHM_NET_INFO) == 48 && offsetof(PG_SHM_NET_INFO, ip_address) == 32);
static_assert(sizeof(PG_SHM_NMP_SERVER_INFO) == 4360);
static_assert(offsetof(PG_SHM_NMP_SERVER_INFO, cppath) == 1280 &&
              offsetof(PG_SHM_NMP_SERVER_INFO, dppath) == 2304 &&
              offsetof(PG_SHM_NMP_SERVER_INFO, mountpoint) == 3328 &&
              offsetof(PG_SHM_NMP_SERVER_INFO, devices_size) == 4352);
static_assert(sizeof(PG_SHM_SERVER_CONFIG) == 4456 &&
              offsetof(PG_SHM_SERVER_CONFIG, pg_net_info) == 4360);
static_assert(offsetof(PG_SHM_SVG_CONFIG, srv_count) == 32 &&
              offsetof(PG_SHM_SVG_CONFIG, pg_server_config) == 36);
static_assert(offsetof(PG_SHM_HD_NMP_INFO, mdname) == 32 &&
              offsetof(PG_SHM_HD_NMP_INFO, fstype) == 48 &&
              offsetof(PG_SHM_HD_NMP_INFO, option) == 64 &&
              offsetof(PG_SHM_HD_NMP_INFO, rsc_type) == 1088 &&
              offsetof(PG_SHM_HD_NMP_INFO, local_defined) == 1092 &&
              offsetof(PG_SHM_HD_NMP_INFO, pg_nmp_dirver) == 1096 &&
              offsetof(PG_SHM_HD_NMP_INFO, pg_svg_config) == 1120);
static_assert(sizeof(PG_SHM_NMP_CONFIG_EX) == 72);
static_assert(sizeof(PG_SHM_AGENT_STATUS_EX) == 36);
static_assert(sizeof(PG_SHM_NMP_STATUSINFO_EX) == 104 &&
              offsetof(PG_SHM_NMP_STATUSINFO_EX, agent_status) == 68 &&
              offsetof(PG_SHM_NMP_STATUSINFO_EX, agent_status.ratio) == 72 &&
              offsetof(PG_SHM_NMP_STATUSINFO_EX, agent_status.perf_pid) == 76 &&
              offsetof(PG_SHM_NMP_STATUSINFO_EX, agent_status.pg_agent_pid_status.agent_status) ==
                  84);
static_assert(sizeof(PG_SHM_RECOVERY_INFO) == 32);
static_assert(offsetof(PG_SHM_SVG_STATUS, cur_srv_name) == 4 &&
              offsetof(PG_SHM_SVG_STATUS, pg_srv_status) == 260);
static_assert(offsetof(PG_SHM_NMP_STATUS, cur_action_status) == 32 &&
              offsetof(PG_SHM_NMP_STATUS, svg_Status) == 36);
static_assert(sizeof(PG_CP_FLAG_INFO) == 108 && offsetof(PG_CP_FLAG_INFO, magicWord) == 32 &&
              offsetof(PG_CP_FLAG_INFO, mountFlag) == 100);
static_assert(sizeof(PG_SHM_TRACE_INFO) == 2220);
static_assert(offsetof(PG_SHM_TRACE_INFO, cpTime) == 108 &&
              offsetof(PG_SHM_TRACE_INFO, shmRecovery) == 120 &&
              offsetof(PG_SHM_TRACE_INFO, status) == 152 &&
              offsetof(PG_SHM_TRACE_INFO, path) == 160 &&
              offsetof(PG_SHM_TRACE_INFO, path.nmppath) == 1184 &&
              offsetof(PG_SHM_TRACE_INFO, schedule) == 2208 &&
              offsetof(PG_SHM_TRACE_INFO, nmp_run_status) == 2216);
static_assert(offsetof(PG_SHM_NMP_TRACE, trace) == 4);
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Sizes and record positions.
MOX_EXPORT BOOL TarvosCalcShmSize(int shmID, int mdCnt, int hdCnt, int hdSrvCnt, int* shmSize,
                                  int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpInfoOffset(int shmID, int mdCnt, int hdCnt,
                                       const HDLIST_INFO* lpHdsList, int* hdInfoOffset,
                                       int* lpErrCode);
MOX_EXPORT BOOL TarvosCalcRemoteSvgOffset(int shmtype, int localSvgSrvCnt, int* offset,
                                          int* lpErrCode);
MOX_EXPORT BOOL TarvosMoveToRemoteGrp(int actFlag, int shmType, int srvCount, void** lpGroup,
                                      int* lpErrCode);

// Creation, attaching (lock, then map), detaching (unmap, then unlock) and removal.
MOX_EXPORT BOOL TarvosInitializeShmAndSem(key_t shmKey, int shmSize, key_t semKey, int* lpShmId,
                                          int* lpSemId, void** lpShm, int* lpErrCode);
MOX_EXPORT BOOL AttachShm(key_t semkey, key_t shmkey, int shmflg, void** pshm, int* errorcode);
MOX_EXPORT BOOL DetachShm(key_t semkey, void* lpshm, int* errorcode);
MOX_EXPORT BOOL TarvosUnload(int* lpErrCode);

// Creation of the three segments from the configuration and the local cluster partitions:
// all three or none. 0x310006 when any exists (the caller goes on with that set).
MOX_EXPORT BOOL TarvosGetConfigFile(int* lpErrCode);
// Its steps: every record of a mapped configuration segment whose counts and offsets are
// set; one record's texts; one record's server groups (lpHdSvgInfo for a hybrid disk
// only), paths and connects; its connects; one server's address on one device.
MOX_EXPORT BOOL TarvosGetNmpFillShm(PG_SHM_NMP_CONFIG_EX* lpShmNmpInfo,
                                    const HDLIST_INFO* lpHdsSvgInfo, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpInfo(const char* mdalias, PG_SHM_HD_NMP_INFO* lpShmNmpInfo,
                                 int* lpErrCode);
MOX_EXPORT BOOL TarvosGetServerFillShm(const char* mdalias,
                                       const HD_BOTH_SVG_SRVNAME_INFO* lpHdSvgInfo,
                                       PG_SHM_HD_NMP_INFO* lpShmNmpInfo, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNetFillShm(const char* mdalias, PG_SHM_HD_NMP_INFO* lpShmNmpInfo,
                                    int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNetInfo(const char* srvName, PG_SHM_NET_INFO* lpNetInfo, int deviceId,
                                 int* ipversion, BOOL needIPCheck, int* lpErrCode);
// Per mirror (arrays by NMP index): paths, partition flags and whether its devices open.
MOX_EXPORT BOOL TarvosGetNmpInfoForTraceMem(PG_SHM_NMP_CONFIG_EX* lpShmNmpConfig,
                                            PG_PATH_INFO* lpPathInfo, PG_CP_FLAG_INFO* lpCpFlagInfo,
                                            int* nmpOkStatus, int* lpErrCode);

// Queries and updates: each attaches one segment under its lock for the one call.
MOX_EXPORT BOOL TarvosGetShmNmpNumber(int* number, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmAgentPort(int* agtPort, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmLocalNmpNumber(int* number, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpNumberByType(int type, int* number, int* errorcode);
MOX_EXPORT BOOL TarvosGetNmpindexFromNmpalias(const char* mirroralias, int* index, int* errorcode);
// alias: at least 32 bytes.
MOX_EXPORT BOOL TarvosGetShmAliasFromNmpIndex(int nmpIndex, char* alias, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpTypeFromIndex(int nmpIndex, int* rscType, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpTypeFromAlias(const char* alias, int* rscType, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpIndexFromNmpPath(const char* nmpPath, int* nmpIndex, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpLocalDefined(const char* mdalias, int* isDefined, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNetNumber(int nmpIndex, int* number, int* errorcode);

MOX_EXPORT BOOL TarvosGetShmAgentStatus(int* statusFlag, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmAgentStatus(int statusFlag, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmRatio(int* ratio, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmRatio(int ratio, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmPerfPid(int* pid, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmPerfPid(int pid, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmCurChangingFlag(int nmpIndex, int* curActionStatus, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmCurChangingFlag(int nmpIndex, int curChangingFlag, int* errorcode);
// curSrvName: 256 bytes.
MOX_EXPORT BOOL TarvosGetShmCurSrvName(int nmpIndex, int svgIndex, char* curSrvName,
                                       int* errorcode);
MOX_EXPORT BOOL TarvosSetShmCurSrvName(int nmpIndex, int svgIndex, const char* curSrvName,
                                       int* errorcode);

MOX_EXPORT BOOL TarvosGetShmScheduleFlag(int nmpIndex, int* lpscheduleFlag, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmScheduleFlag(int nmpIndex, int scheduleFlag, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmRecoveryDate(int nmpIndex, int* lpscheduleDate, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmRecoveryDate(int nmpIndex, int scheduleDate, int* errorcode);

// Servers, groups and lists.
MOX_EXPORT BOOL TarvosGetShmServerName(int nmpIndex, PG_SERVERS_NAMES* servername, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmSrvNameFromAlias(const char* mdAlias, PG_SERVERS_NAMES* servername,
                                             int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpInfo(int nmpindex, PG_SHM_NMP_INFO* nmpinfo, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpInfoFromAlias(const char* mdalias, PG_SHM_NMP_INFO* nmpinfo,
                                             int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpLocalInfo(int nmpindex, PG_SHM_NMP_INFO* nmpinfo, int* errorcode);
// fstype: at least 16 bytes.
MOX_EXPORT BOOL TarvosGetShmNmpFsTypeByIndex(int nmpindex, char* fstype, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpFsTypeByAlias(const char* nmpalias, char* fstype, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNetInfo(int nmpIndex, LPPG_NETCARD_STATUS lpNetInfo, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmSvGIndexOFSrv(int nmpIndex, const char* srvName, int* svgIndex,
                                          int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpAllIndex(const PG_SHM_ALIAS_INDEX* alias_index, const char* srvName,
                                        PG_SHM_NMP_INDEX* lpnmpindex, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmSrvPriority(int nmpIndex, const char* srvName, int* priority,
                                        int* errorcode);
MOX_EXPORT BOOL TarvosGetShmLocalDevPathInfo(int nmpIndex, PG_PATH_INFO* nmpDevInfo,
                                             int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpGrpInfoFromIndex(int nmpIndex,
                                                HD_BOTH_SVG_SRVNAME_INFO* lpBothGroupInfo,
                                                int* errorcode);
MOX_EXPORT BOOL TarvosGetShmALLNmpAliasFromType(int rscType, LPPG_ALIAS_INFO aliasInfo,
                                                int* errorcode);
// nmpPath: at least 16 bytes.
MOX_EXPORT BOOL TarvosGetShmNmpPath(int actionFlag, int nmpindex, char* nmpPath, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmNmpList(int actionFlag, TARVOS_NMPLIST_BOTH_SERVERS* bothNmpList,
                                    int* size, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmHDNmpList(HDLIST_INFO* bothNmpList, int* size, int* errorcode);
MOX_EXPORT BOOL TarvosGetSerindexFromSername(const char* sername, int* index, int* errorcode);

MOX_EXPORT BOOL TarvosGetShmSrvStatByIndex(int nmpIndex, const char* srvName, int* status,
                                           int* errorcode);
MOX_EXPORT BOOL TarvosSetShmSrvStatByIndex(int nmpIndex, const char* srvName, int status,
                                           int* errorcode);
MOX_EXPORT BOOL TarvosGetShmSvgStat(int nmpIndex, PG_HD_SVG_STATUS* buffer, int* errorcode);
MOX_EXPORT BOOL TarvosGetShmSvgStatByLength(int nmpIndex, char* svgStatBuff, int length,
                                            int* errorcode);
MOX_EXPORT BOOL TarvosSetShmSvgStat(int index, const char* buffer, int length, int* errorcode);

MOX_EXPORT BOOL TarvosGetShmTraceNmpOkStatusByAlias(const char* mdalias, int* status,
                                                    int* errorcode);
MOX_EXPORT BOOL TarvosGetShmTraceNmpOkStatusByIndex(int mdindex, int* status, int* errorcode);

// Recovery progress; the checked form resets a recovery whose process died.
MOX_EXPORT BOOL TarvosGetShmRecoveryInfo(int nmpindex, PG_SHM_RECOVERY_INFO* recoveryinfo,
                                         int* errorcode);
MOX_EXPORT BOOL TarvosGetShmRecoveryInfoNoProcCheck(int nmpindex,
                                                    PG_SHM_RECOVERY_INFO* recoveryinfo,
                                                    int* errorcode);
// setflag: bit n copies the n-th field of the record (0x01 recovery_status ... 0x80
// total_iteration).
MOX_EXPORT BOOL TarvosSetShmRecoveryInfo(int nmpindex, int setflag,
                                         const PG_SHM_RECOVERY_INFO* recoveryinfo, int* errorcode);
// Whether pid runs one of the mirror programs; FALSE also when the check timed out.
MOX_EXPORT BOOL TarvosIsProcessRun(pid_t pid);
// The cluster's time-out ratio (at least 1); *flag tells whether this process ever read it.
MOX_EXPORT BOOL TarvosGetShmTORatio(int* ratio, int* period, BOOL* flag, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetShmAgentInfo(PG_SHM_AGENT_STATUS* agentstatus, int* errorcode);
MOX_EXPORT BOOL TarvosSetShmAgentInfo(int serverindex, int setflag,
                                      const PG_AGENT_PID_STATUS* agentstatus, int* errorcode);
// The agent's socket mark in the agent record (nothing maintains that record: the writer
// always succeeds and the reader answers FALSE).
MOX_EXPORT BOOL TarvosWriteSocketFlag(int flag, int* errorcode);
MOX_EXPORT BOOL TarvosSocketFlagWrited(int* errorcode);

// Cluster-partition flags: the selected members of lpCpFlagInfo (others untouched), read
// with direct I/O; the trace segment's copy follows, each change logged once.
MOX_EXPORT BOOL TarvosGetFlagFromCP(const char* lpCpPath, int actionFlag,
                                    PG_CP_FLAG_INFO* lpCpFlagInfo, int* lpErrCode);
// Writes the selected members into the partition under TARVOS_CP_SEM, the leading piece
// written back after each; with PG_CP_DISK_ERROR_FLAG the driver clears the mirror's disk
// error instead (the caller's isDiskError is not used).
MOX_EXPORT BOOL TarvosSetFlagToCP(const char* lpCpPath, int actionFlag,
                                  const PG_CP_FLAG_INFO* lpCpFlagInfo, int* lpErrCode);
// The entry of an attached trace segment whose CP path (flag 0) or NMP path (flag 1) is
// lpCpPath; takes no lock (the caller holds the segment).
MOX_EXPORT BOOL TarvosSearchCp(const PG_SHM_NMP_TRACE* lptraceshm, const char* lpCpPath, int flag,
                               int* nmpIndex);
// The NMP path (nmp: 1024 bytes) of the mirror whose CP path is cp, from the trace segment.
MOX_EXPORT BOOL TarvosSearchNmpFromCp(const char* cp, char* nmp, int* lpErrCode);
// Disk-heartbeat slots on the caller's open partition: position, then whole slots.
MOX_EXPORT BOOL TarvosLSeekHBInfo(int fd, int cpOff, int* lpErrCode);
MOX_EXPORT BOOL TarvosReadHBInfo(int fd, int size, void* value, int* lpErrCode);
MOX_EXPORT BOOL TarvosWriteHBInfo(int fd, int size, const void* value, int* lpErrCode);
// `size` bytes at byte `cpOff` of an open partition, in one read.
MOX_EXPORT BOOL TarvosReadFlag(int fd, int cpOff, int size, void* value, int* lpErrCode);
// `size` bytes at byte `cpOff` of an open partition, in one write.
MOX_EXPORT BOOL TarvosWriteFlag(int fd, int cpOff, int size, const void* value, int* lpErrCode);
// Mirror size (1024-byte units) and the durations of the last unmount and file-system
// check with the longest of each; the writers hold TARVOS_CP_SEM.
MOX_EXPORT BOOL TarvosGetNmpSizeFromCP(const char* lpCpPath, MR_DEV_SIZE* nmpSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetNmpSizeToCP(const char* lpCpPath, MR_DEV_SIZE nmpSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetUmountTimeToCP(const char* lpCpPath, int umounttime, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetFsckTimeToCP(const char* lpCpPath, int fscktime, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetUmountTimeFromCP(const char* lpCpPath, int* maxtime, int* curtime,
                                          int* lpErrCode);
MOX_EXPORT BOOL TarvosGetFsckTimeFromCP(const char* lpCpPath, int* maxtime, int* curtime,
                                        int* lpErrCode);
// The current server of hybrid disk nmpIndex in this server's partition of it (srvName:
// 256 bytes; at most 255 characters are stored).
MOX_EXPORT BOOL TarvosGetCurrentFlagFromCP(int nmpIndex, char* srvName, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetCurrentFlagToCP(int nmpIndex, const char* srvName, int* lpErrCode);
// The current server a hybrid disk's cluster partition records: at most 255 characters and
// a NUL, zero-padded, in curSrvName (256 bytes).
MOX_EXPORT BOOL TarvosGetCurSrvFromCpByCppath(const char* cppath, char* curSrvName, int* lpErrCode);
// Position of a mirror among those active here (mirror disks defined here, hybrid disks
// defined here whose partition names this server current), found by alias or NMP path.
MOX_EXPORT BOOL TarvosGetNmpLIndexFromNmpalias(const char* mdalias, int* nmpLIndex, int* errorcode);
MOX_EXPORT BOOL TarvosGetNmpLIndexFromNmppath(const char* path, int* index, int* errorcode);

// Cluster-partition semaphores (created 1, taken and given back with SEM_UNDO).
MOX_EXPORT BOOL TarvosCreateCpSem(key_t semkey, int* lpErrCode);
MOX_EXPORT BOOL TarvosReleaseCpSem(key_t semkey, int* lpErrCode);
MOX_EXPORT BOOL TarvosSemLock(key_t semkey, int* lpErrCode);
MOX_EXPORT BOOL TarvosSemUnLock(key_t semkey, int* lpErrCode);

// Per-mirror configuration read by NMP index (the alias comes from SHMID_CONFIG).
MOX_EXPORT BOOL TarvosGetConfNMPSyncModeFlagFromNmpIndex(int nmpIndex, int* nmpSyncModeFlag,
                                                         int* lpErrCode);

#ifdef __cplusplus
}
#endif
