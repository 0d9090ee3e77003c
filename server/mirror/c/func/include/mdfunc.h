// libmoxmdfunc: the mirror function library. The mirror administration library, the
// mirror agent and the mirror commands read the mirror configuration through it.
//
// Every operation returns a BOOL (TRUE 1, FALSE 0) and writes a 32-bit result code through
// its last argument: MDFUNC_OK on success, a code below on failure. A program calls
// TarvosInitialize once with its module number and TarvosTerminate once at its end; the
// configuration readers open and close their own configuration context (contexts nest, so a
// caller may hold one open around several readers). Records that hold pointers live only in
// the caller's process; their sizes are this build's.
#pragma once

#include <stdint.h>

#include "mox_export.h"

#ifndef BOOL
typedef int32_t BOOL;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Result codes.
#define MDFUNC_OK 0x300000
#define MDFUNC_ERR_OPEN_DEVICE 0x310002       // a block device cannot be opened
#define MDFUNC_ERR_DEVICE_QUERY 0x310003      // a block-device size query failed
#define MDFUNC_ERR_CONFIG 0x310004            // configuration context or read failed
#define MDFUNC_ERR_NOMEM 0x310005             // an allocation failed
#define MDFUNC_ERR_SIZE 0x31000D              // buffer or count too small; need returned
#define MDFUNC_ERR_MDC_EMPTY 0x310011         // a connect device (400-499) has no address
#define MDFUNC_ERR_HOSTNAME 0x320005          // gethostname failed
#define MDFUNC_ERR_PARAM 0x320008             // invalid argument
#define MDFUNC_ERR_NO_MIRROR 0x32000A         // no mirror or hybrid disk configured
#define MDFUNC_ERR_INCONSISTENT 0x32000B      // configuration inconsistent
#define MDFUNC_ERR_CONTEXT 0x320022           // configuration context could not be opened
#define MDFUNC_ERR_REG_OPEN 0x320101          // registry cannot be opened
#define MDFUNC_ERR_REG_READ 0x320102          // registry value cannot be read
#define MDFUNC_ERR_REG_WRITE 0x320103         // registry value cannot be written
#define MDFUNC_ERR_REG_RESET 0x320104         // entry of another device: interval reset (TRUE)
#define MDFUNC_ERR_PIPE 0x330007              // a listing could not be started
#define MDFUNC_ERR_OUTPUT 0x330008            // a listing's output is unusable
#define MDFUNC_ERR_ALIAS_UNKNOWN 0x360008     // the mirror alias is not configured
#define MDFUNC_ERR_AGENT_SRVTIMEOUT 0x370002  // agent server time-out unreadable
#define MDFUNC_ERR_AGENT_DEALTIME 0x370003    // agent request handling time unreadable
#define MDFUNC_ERR_AGENT_RATIO 0x370004       // agent ratio interval unreadable
#define MDFUNC_ERR_NOT_FOUND 0x380001         // key neither in configuration nor in a policy
#define MDFUNC_ERR_ENUM_ABSENT 0x390005       // an enumerated element does not exist
#define MDFUNC_ERR_ADMIN_INDEX 0x230004       // NMP index lookup failed (administration family)
#define MDFUNC_ERR_ADMIN_SYNCMODE 0x280012    // sync mode read failed (administration family)

// Module numbers of TarvosInitialize (0, 4 and above 21 are invalid).
#define MDFUNC_MODULE_MDAGENT 1
#define MDFUNC_MODULE_MDADMN 2
#define MDFUNC_MODULE_MDFUNC 3
#define MDFUNC_MODULE_MD 5
#define MDFUNC_MODULE_HD_FSCK 19
#define MDFUNC_MODULE_MD_FSCK 20
#define MDFUNC_MODULE_MDPERF 21

// Resource types of a mirror.
#define MD_TYPE 0
#define HD_TYPE 1

#define MOX_HOSTNAME_LEN 256
#define MDFUNC_NAME_LEN 256  // one entry of a name list
#define MDFUNC_SVG_MAX_SERVERS 32

typedef struct PG_LOG_CONF {
    char* logpath;  // points behind the record, into the same buffer; always ""
    int32_t level;
    int32_t size;
} PG_LOG_CONF, *LPPG_LOG_CONF;

typedef enum disk_error_action_value {
    DISK_ERROR_ACTION_RESET = 0,
    DISK_ERROR_ACTION_PANIC = 1,
    DISK_ERROR_ACTION_NONE = 2,
} disk_error_action_value;

typedef struct PG_DRIVER_ADJ {
    int32_t mirkernperf;
    int32_t printkperf;
    int32_t barrier_check_method;
    int32_t barrier_check_debug;
    int32_t queue_limits_method;
    int32_t queue_limits_debug;
} PG_DRIVER_ADJ;

typedef struct PG_DRIVER_CONF {
    char* driverpath;  // points behind the record, into the same buffer
    int32_t mirkern_remote_bitmap_write_timeout;
    int32_t mirkern_max_cache_number;
    int32_t driver_major;
    int32_t request_max;
    int32_t request_min;
    int32_t request_value;
    int32_t disk_error_action;
    disk_error_action_value disk_error_action_cp;
    disk_error_action_value disk_error_action_dp;
    PG_DRIVER_ADJ driver_adj;
} PG_DRIVER_CONF, *LPPG_DRIVER_CONF;

typedef struct PG_AGENT_CONF {
    int32_t serverTimeout;
    int32_t reqDealTime;
    int32_t ratioInterval;
} PG_AGENT_CONF, *LPPG_AGENT_CONF;

typedef struct NMP_PERF_CONF {
    int32_t enable;
    char path[1024];
    int32_t kill_retry;
    int32_t ioctl_retry;
    int32_t retry_interval;
    uint32_t collect_flags;
    uint32_t collect_interval;
    int32_t perf_logsize;
    int32_t perf_logrotation;
} NMP_PERF_CONF;

typedef struct PG_HD_CONFIG {
    int32_t interval;  // seconds
    int32_t wait;
    int32_t timeout;  // seconds
} PG_HD_CONFIG;

typedef struct PG_ACTIVE_TIME {
    char* mountPath;
    int32_t mountTimeout;
    int32_t mountRetry;
    char* fsckPath;
    int32_t fsckTimeout;
    char* fsckOption;
    char* rfsckPath;
    int32_t fsckTiming;
    int32_t fsckInterval;
    int32_t mountaction;
    char* xfsRepairPath;
    char* xfsRepairOption;
    int32_t xfsMountAction;
    int32_t xfsTimeout;
    int32_t rebuildopt;
    int32_t fixopt;
} PG_ACTIVE_TIME, *LPPG_ACTIVE_TIME;

typedef struct PG_DEACTIVE_TIME {
    char* umountPath;
    int32_t umountTimeout;
    int32_t umountRetry;
    char* umountAction;
    char* relPath;
    int32_t relPathTimeout;
    int32_t umountInterval;
} PG_DEACTIVE_TIME, *LPPG_DEACTIVE_TIME;

typedef struct _MOX_ROSET {
    char path[1024];  // install path, "/" and the configured command
    int32_t to;
} MOX_ROSET, *PMOX_ROSET;

typedef struct PG_NMP_HOLDERS_CONF {
    int32_t check;
    int32_t retry;
    int32_t wait;
    int32_t max;
    int32_t log;
    int32_t check_interval;
    int32_t check_busy;
    int32_t check_log;
} PG_NMP_HOLDERS_CONF;

typedef struct PG_DRIVER_NMP_CONF {
    char mdalias[1024];
    int32_t hb_interval;
    int32_t hb_recv_timeout;
    int32_t hb_recv_retry;
    int32_t port;
    int32_t hb_port;
    int32_t ack2port;
    int32_t connect_timeout;
    int32_t send_timeout;
    int32_t keepalive_time;
    int32_t keepalive_probe;
    int32_t keepalive_intval;
    int32_t lastupdate_delay;
    int32_t ack_timeout;
    int32_t receive_normal_timeout;
    uint32_t send_queue_size;
    int32_t band_limit_mode;
    int32_t band_limit;
    int32_t compress_flag;
    int32_t compress_type;
    int32_t ssd_dp;
    int32_t ssd_cp;
    int32_t ssd_debug;
    char reserve[16];
} PG_DRIVER_NMP_CONF, *LPPG_DRIVER_NMP_CONF;

typedef struct PG_SCHEDULE_DETAIL_INFO {
    uint32_t startYear, startMonth, startDay;
    uint32_t endYear, endMonth, endDay;
    uint32_t frequence, weekValue, startTime;
} PG_SCHEDULE_DETAIL_INFO, *LPPG_SCHEDULE_DETAIL_INFO;

// Lists whose last member has as many entries as the caller made room for.
typedef struct DM_SERVER_LIST {
    int32_t srvCount;
    char srvList[1][MDFUNC_NAME_LEN];
} DM_SERVER_LIST;

typedef struct PG_IC_NET_INFO {
    int32_t ipversion;  // 4 or 6
    uint8_t ip_address[16];
} PG_IC_NET_INFO;

typedef struct AGENT_ENABLE_IP_LIST {
    int32_t ipCount;
    PG_IC_NET_INFO pgNetInfo[1];
} AGENT_ENABLE_IP_LIST, *LPAGENT_ENABLE_IP_LIST;

typedef struct PG_NMP_NAME {
    char mdalias[1024];
    char reserve[16];
} PG_NMP_NAME;

typedef struct PG_STRINGLIST {
    int32_t nmp_count;
    PG_NMP_NAME mirrorlist[1];
} PG_STRINGLIST, *LPPG_STRINGLIST;

typedef struct PG_SERVERS_NAMES {
    char svname[2][MDFUNC_NAME_LEN];
} PG_SERVERS_NAMES;

typedef struct HD_SIG_SVG_SRVNAME_INFO {
    int32_t servercount;
    char grpname[32];
    char cur_srv_name[MDFUNC_NAME_LEN];
    char servername[MDFUNC_SVG_MAX_SERVERS][MDFUNC_NAME_LEN];  // priority order
} HD_SIG_SVG_SRVNAME_INFO;

typedef struct HD_BOTH_SVG_SRVNAME_INFO {
    char hdalias[32];
    int32_t nmp_index;
    int32_t local_defined;
    HD_SIG_SVG_SRVNAME_INFO pg_group_info[2];  // 0: the local server's group
} HD_BOTH_SVG_SRVNAME_INFO, *LPHD_BOTH_SVG_SRVNAME_INFO;

typedef struct HDLIST_INFO {
    int32_t hd_count;
    HD_BOTH_SVG_SRVNAME_INFO pg_hd_info[1];
} HDLIST_INFO, *LPHDLIST_INFO;

typedef uint64_t MR_DEV_SIZE;

typedef enum ipchecker_type { Cmd_ip = 0, Cmd_ifconfig = 1, Cmd_ifconfigR7 = 2 } ipchecker_type;

#ifdef __cplusplus
extern "C" {
#endif

// Frame.
MOX_EXPORT BOOL TarvosInitialize(int module);
MOX_EXPORT BOOL TarvosTerminate(void);
MOX_EXPORT BOOL TarvosGetModuleType(int module, char** lpModuleType, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetLogConf(int module, LPPG_LOG_CONF lpLogConf, uint32_t* lpSize,
                                 int* lpErrCode);
MOX_EXPORT BOOL TarvosInitConfig(const char* policyFile, int* lpErrCode);
MOX_EXPORT BOOL TarvosTerminateConfig(const char* policyFile, int* lpErrCode);
MOX_EXPORT BOOL TarvosInitConfig2(const char* const* policyFiles, int fileCount, int* lpErrCode);
MOX_EXPORT BOOL TarvosTerminateConfig2(const char* const* policyFiles, int fileCount,
                                       int* lpErrCode);
MOX_EXPORT BOOL TarvosLogDeviceInfo(const char* mdalias, int* errcode);
MOX_EXPORT uint64_t htonll(uint64_t hostlonglong);
MOX_EXPORT uint64_t ntohll(uint64_t netlonglong);

// Value getters.
MOX_EXPORT BOOL TarvosGetIntValue(const char* lpPath, int* lpValue, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetCharValue(const char* lpPath, char** lpValue, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetString(const char* lpPath, char* string, int* lpErrCode);
MOX_EXPORT BOOL convertDiskErrorActionStringToNum(const char* diskErrActStr,
                                                  disk_error_action_value* diskErrActNum);

// Driver-wide, agent, performance, cluster-wide and monitor settings.
MOX_EXPORT BOOL TarvosGetDriverConf(LPPG_DRIVER_CONF lpDriverConf, uint32_t* size, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetReqCountFromFile(int* reqMax, int* reqMin, int* reqCount, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfMaxtransize(int* lpmaxtransize, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetAgentConf(LPPG_AGENT_CONF lpAgentConf, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetAutoRecoveryConf(int* lpAutoRecovery, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetClientTimeout(int* lpTimeout, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfIterationTimes(int* iterationtimes, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDiffRvy(int* diffrecovery, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetAgentStartTimeOutConf(int* timeout, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetRecoveryDiffOption(int* lpDiffOption, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetPingTimeout(int* timeout, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetCurrentConfirmRetry(int* times, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetUlvaneConf(int* lpbothdown, int* lpstandby, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetProcTimeout(int* timeout, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetHdDiskHBConf(PG_HD_CONFIG* hdConf, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfPerfInfo(NMP_PERF_CONF* lpPerfConf, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetMOXInstallPath(char** lpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetMOXCoreConf(char** lpPath, int* lpCoreSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetMoutLock(int* lock, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNMPAliasFromMDW(const char* mdwName, char** alias, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNMPAliasFromHDW(const char* hdwName, char** alias, int* lpErrCode);
// alias: a caller buffer of at least 1024 bytes.
MOX_EXPORT BOOL TarvosGetNMPAliasFromMDNW(const char* mdnwName, char* alias, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNMPAliasFromHDNW(const char* hdnwName, char* alias, int* lpErrCode);

// Per-mirror settings.
MOX_EXPORT BOOL TarvosGetActiveTimeoutValue(const char* nmpAlias, LPPG_ACTIVE_TIME lpActiveTimeout,
                                            uint32_t* size, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDeactiveTimeoutValue(const char* nmpAlias,
                                              LPPG_DEACTIVE_TIME lpDeactiveTimeout, uint32_t* size,
                                              int* lpErrCode);
MOX_EXPORT BOOL TarvosGetRosetConfig(const char* nmpAlias, PMOX_ROSET proset, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetMkfsConf(const char* nmpAlias, int* lpMkfsAct, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetFirstRecoveryConf(const char* nmpAlias, int* lpFirstRecovery,
                                           int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfCheckNmpHolders(const char* nmpAlias, PG_NMP_HOLDERS_CONF* lpHolder,
                                             int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDriverNmpConf(const char* mdalias, LPPG_DRIVER_NMP_CONF lpDriverConf,
                                       int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpDriverSSDFlags(const char* basePath, LPPG_DRIVER_NMP_CONF lpDriverConf,
                                           int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpDriverConfSubInt(const char* basePath, int keynum, int* value,
                                             int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfNMPSyncFlag(const char* nmpAlias, int* nmpSyncFlag, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfNMPSyncModeFlag(const char* nmpAlias, int* nmpSyncModeFlag,
                                             int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfNmpFscopyFlag(const char* nmpalias, int* fscopyflag, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfScheduleFlag(const char* nmpAlias, int* lpscheduleFlag,
                                          int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfScheduleDetailInfo(const char* nmpAlias,
                                                LPPG_SCHEDULE_DETAIL_INFO lpscheduleInfo,
                                                int* lpErrCode);
MOX_EXPORT BOOL TarvosGetRegFsckInterval(const char* nmpAlias, int* interval, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetRegFsckInterval(const char* nmpAlias, int* interval, int* lpErrCode);

// Block devices and addresses.
MOX_EXPORT int TarvosGetSectorSize(const char* deviceName, int* lpErrCode);
MOX_EXPORT int TarvosGetSectorCnt(const char* deviceName, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDeviceSize(const char* deviceName, MR_DEV_SIZE* devSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosCheckDevicePath(const char* lpdevicepath);
MOX_EXPORT BOOL TarvosGetHostName(char* hostname, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetIPVerFromIPAddr(const char* ipAddr, int* ipVersion, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetIPAddrFromDevId(const char* serverName, int devId, char* ipAddr, int* size,
                                         int* lpErrCode);
MOX_EXPORT int TarvosCheckIpSub(const char* ip, ipchecker_type type);
MOX_EXPORT int TarvosCheckIp(const char* ip);

// Cluster topology (all but the first two rely on a context the caller holds open).
MOX_EXPORT BOOL TarvosGetServerList(DM_SERVER_LIST* lpServerName, int* srvNum, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetAllSrvIpList(const DM_SERVER_LIST* srvList,
                                      LPAGENT_ENABLE_IP_LIST* enableList, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpCnt(int* nmpCnt, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfHdNmpCnt(int* nmpCnt, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNMPNames(int nmpCnt, int rscType, LPPG_STRINGLIST nmpNames,
                                  int* lpErrCode);
MOX_EXPORT BOOL TarvosGetEnumValue(const char* lpPath, char** value, int* rscNum, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetBothSrvName(const char* mdalias, PG_SERVERS_NAMES* lpBothSrvNames,
                                     int* pLocalOn, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetSvgInfo(const char* lpBasePath, LPHD_BOTH_SVG_SRVNAME_INFO lpHdGrpsInfo,
                                 int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfHdSvgSrv(LPHD_BOTH_SVG_SRVNAME_INFO lpHdSvgSrvInfo, int* exSrvCnt,
                                      int* lpErrCode);
MOX_EXPORT BOOL TarvosGetConfHdList(LPHDLIST_INFO lpHdsList, int* exSrvCnt, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNetDevs(const char* mdalias, int rscType, int* netDevIds,
                                 int* netDevPrioritys, int* netCount, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNetPrioritys(const char* mdalias, int rscType, int* netDevPrioritys,
                                      int* netCount, int* lpErrCode);

#ifdef __cplusplus
}
#endif
