// libmoxmdadmn: the mirror administration library. The mirror agent, the mirror commands
// and the cluster's mirror resources use it to look at and change mirrors: this header
// holds its utilities (one mirror's configuration view, device sizes, the host name, the
// per-mirror command semaphore). Every operation returns a BOOL and writes a result code
// (0x200000 on success) through its last argument.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "agt_proto.h"
#include "agt_web.h"  // PG_MIRROR_STATUSINFO
#include "mdfunc.h"
#include "mdfunc_ioctl.h"  // PG_PERF_INFO
#include "mdfunc_shm.h"
#include "mox_export.h"

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

#define MDADMN_OK 0x200000
#define MDADMN_ERR_NULL 0x290000           // a required argument is null
#define MDADMN_ERR_DEV_SIZE 0x230022       // the block device's size cannot be read
#define MDADMN_ERR_ALIAS_UNKNOWN 0x230004  // the alias is not configured
#define MDADMN_ERR_NMP_INFO 0x27000D       // the mirror's configuration record cannot be read
#define MDADMN_ERR_SEM 0x270030            // the mirror's command semaphore cannot be taken
#define MDADMN_ERR_HOSTNAME 0x270077       // the host name cannot be read
#define MDADMN_ERR_LOCAL_DEFINED 0x280010  // whether the mirror is defined here is unknown
#define MDADMN_ERR_DEVICE 0x240011         // a configured device cannot be used
#define MDADMN_ERR_OPEN 0x23001B           // the library could not be opened
#define MDADMN_ERR_CLOSE 0x230014          // the library could not be closed
#define MDADMN_ERR_AGENT_PORT 0x23000F     // the agent port cannot be read
#define MDADMN_ERR_SERVER_LIST 0x23003B    // the server list cannot be read
#define MDADMN_ERR_IP_LIST 0x280009        // the interconnect address list cannot be built
#define MDADMN_ERR_ACTIVE_READ 0x230110    // the active flag of a CP cannot be read
#define MDADMN_ERR_AGENT_STATUS 0x27007C   // the agent status cannot be read

// Codes of the agent client.
#define MDADMN_ERR_SHM_AGENT_PORT 0x23000E  // the agent port of the shared segment is unreadable
#define MDADMN_ERR_IC_PORT 0x280005         // the connector refused the port
#define MDADMN_ERR_IC_TOUT 0x280006         // ... the time-out
#define MDADMN_ERR_IC_PING_TOUT 0x280014    // ... the ping time-out
#define MDADMN_ERR_CONNECT 0x210003         // no interconnect of the server could be connected
#define MDADMN_ERR_SEND 0x210004            // sending the request failed
#define MDADMN_ERR_RECV 0x210005            // waiting or reading failed
#define MDADMN_ERR_RECV_TIMEOUT 0x210009    // no (whole) answer within the time-out
#define MDADMN_ERR_RESET 0x220003           // the agent reset or closed the connection
#define MDADMN_ERR_AGT_PARTITION 0x280015   // the agent refused: the mirror's CP or DP is in error

// Holders of the mirror pid file.
#define MDADMN_MODULE_AGENT 1  // moxmdagent
#define MDADMN_MODULE_INIT 2   // moxmdinit, moxhdinit
#define MDADMN_MODULE_CHNG 3   // moxmdchng, moxhdchng

// The command semaphore of mirror n has the key MDADMN_CMD_SEM_KEY + n.
#define MDADMN_CMD_SEM_KEY 5300

// The driver's ports of a mirror, as TarvosOpenPort and TarvosClosePort name them.
#define MDADMN_PORT_IO 1
#define MDADMN_PORT_COM 2
#define MDADMN_PORT_MOUNT 4

// The local server's part of a mirror's configuration.
typedef struct PG_NMP_SERVER_INFO {
    char servername[256];
    char devicename[1024];
    char cppath[1024];
    char dppath[1024];
    char mountpoint[1024];
    MR_DEV_SIZE devices_size;
} PG_NMP_SERVER_INFO;

// One mirror's configuration as this server sees it; lives in the caller's process only.
typedef struct PG_NMPINFO {
    char mdalias[1024];
    char mdname[16];
    char fstype[16];
    char option[1024];
    int32_t local_defined;
    PG_SHM_NMP_DRIVER_INFO pg_nmp_dirver;
    PG_NMP_SERVER_INFO nmp_sever_info;
} PG_NMPINFO;

MOX_API BOOL JupGetNmpInfo(int nmpIndex, PG_NMPINFO* nmpInfo, int* lpErrCode);
// Size in kilobytes.
MOX_API BOOL JupGetDevSize(const char* devPath, MR_DEV_SIZE* devSize, int* lpErrCode);
// hostName: 256 bytes.
MOX_API BOOL JupGetHostName(char* hostName, int* lpErrCode);
// Takes semaphore 0 of the set (undone if the holder dies); the set's id, or -1.
MOX_API int JupLockSem(int semKey, int semNum, int semFlag, int* lpErrCode);
MOX_API void JupUnLockSem(int semId);
MOX_API BOOL JupNmpLocalDefined(const char* mdAlias, int* isDefined, int* lpErrCode);
MOX_API BOOL chkNmpDevice(const char* devPath, int* lpErrCode);
MOX_API BOOL JupSetLang(void);
MOX_API BOOL JupCreateRandom(int* number);

// ---- opening and logging; the module number selects the log settings
MOX_API BOOL DmStart(int module, int* lpErrCode);
MOX_API BOOL DmStop(int* lpErrCode);
MOX_API BOOL Juplog_initialize(int module);
MOX_API BOOL JupLogClose(void);
MOX_API BOOL JupLogCloseByModule(int module);
MOX_API BOOL JupInitialize(int module);
MOX_API BOOL JupExit(void);

// ---- the mirror pid file ("<install>/tmp/mirror.pid": module type and pid)
// path: allocated, the caller frees it.
MOX_API BOOL JupGetMirrorPidFile(char** path);
MOX_API BOOL DmWritePid(int moduleType);
MOX_API BOOL DmDeletePid(void);
// TRUE when a live process of the recorded type holds the pid file; pid and type -1 else.
MOX_API BOOL JupIsProcessRun(int* pid, int* moduleType);
// As JupIsProcessRun, and an agent counts only while its status is running.
MOX_API BOOL DmIsProcessRun(int* pid, int* moduleType);
MOX_API BOOL JupGetAgentStatus(int* status, int* lpErrCode);
MOX_API void DmAlertOutput(int eventId, const char* text);
MOX_API void JupMonitorLogWirte(const char* text);
// Logs argv[1..count]; count + 1.
MOX_API int JupArgLogWirte(char* const* argv, int count);

// ---- queries
// The agent port and the interconnect addresses of every server (allocated; the caller
// frees it with free(); null on failure).
MOX_API BOOL JupGetAgtPort(int* port, LPAGENT_ENABLE_IP_LIST* enableList, int* lpErrCode);

// ---- the agent client
// One request to the agent of `serverName`: the request buffer holds the header and the
// body (body in network order), the result buffer `resultSize` bytes. TRUE when an answer
// arrived; the result header is then in host order. A partial answer is never TRUE.
MOX_API BOOL JupCallAgent(const char* serverName, int requestId, void* request, void* result,
                          int requestSize, int resultSize);
// As JupCallAgent, only while the node manager sees the server up; else nothing is sent.
MOX_API BOOL JupCallAgentAfterNmCheck(const char* serverName, int requestId, void* request,
                                      void* result, int requestSize, int resultSize);
// For the rest of a read-only status command: an operator waits for its answer, so a
// server found unreachable is not asked again, and a server's interconnects get at most 1 s
// to answer their pings. A side that cannot be asked is shown as not answering, as for any
// lost peer. A server the node manager has declared down is still asked: after a partition
// of the heartbeats alone its agent may answer, and its side is what shows both active.
MOX_API void DmAskPeersForStatusOnly(void);
MOX_API BOOL JupInitSocket(const char* serverName, int timeout, int* lpErrCode);
MOX_API BOOL JupProcessCom(int timeout, void* request, void* result, int resultSize,
                           int* lpErrCode);
MOX_API BOOL JupCloseSocket(void);
MOX_API BOOL JupInitialSocket(void);

// ---- information queries
#define MDADMN_ERR_SIZE_ZERO 0x270020     // an NMP size is 0
#define MDADMN_ERR_LOCAL_SIZE 0x270035    // the local NMP size cannot be read
#define MDADMN_ERR_REMOTE_SIZE 0x270036   // the remote NMP size cannot be read
#define MDADMN_ERR_CONF_RECORD 0x230011   // the mirror's configuration record cannot be read
#define MDADMN_ERR_DIFF_SETTING 0x23003A  // the difference-recovery setting cannot be read

typedef struct PG_NMP_SIZE {
    char serverName[256];
    MR_DEV_SIZE nmpSize;
} PG_NMP_SIZE;

typedef struct DM_NMP_SIZE {
    PG_NMP_SIZE nmpSize[2];  // local, remote
} DM_NMP_SIZE;

typedef struct PG_NMP_DETAIL {
    MR_DEV_SIZE devices_size;
    MR_DEV_SIZE nmp_size;
    char servername[256];
    char cppath[1024];
    char dppath[1024];
    char mountpoint[1024];
} PG_NMP_DETAIL;

typedef struct DM_NMP_DETAIL {
    int32_t sync_mode;
    int32_t sync_switch;
    int32_t diff_recovery;
    PG_NMP_DETAIL pgNMPDetail[2];  // local, remote
} DM_NMP_DETAIL;

// 0 equal, 1 local smaller, 2 local bigger, -1 error.
MOX_API int JupGetBothServerNmpSize(int index, DM_NMP_SIZE* sizes, int* lpErrCode);
// The copy a recovery would make by the colour word: 2 nothing, 1 difference, 0 full, -1
// undecidable (then FALSE).
MOX_API BOOL JupGetDiffRecoveryFlag(const MIRROR_STATUS* status, int* diffRecovery);
MOX_API BOOL JupGetRecoveryMirrorMode(int index, PG_NMPINFO* nmpInfo, MIRROR_STATUS status,
                                      int* recoveryMode, int* lpErrCode);
MOX_API BOOL DmGetNmpInfo(const char* mirroralias, DM_NMP_DETAIL* detail, int* lpErrCode);

// ---- status judgement
// Status of one server's side of a mirror (one bit each).
#define MDADMN_ST_NORMAL 1
#define MDADMN_ST_RECOVERING 2
#define MDADMN_ST_DOWN 4  // the server's agent could not be reached
#define MDADMN_ST_UNCONSTRUCTED 8
#define MDADMN_ST_UNKNOWN 16  // the server's agent answered an error
#define MDADMN_ST_DIRTY 32
#define MDADMN_ST_ABNORMAL 64
#define MDADMN_ST_BOTH_ACTIVE 128
// Colours (one bit each). Status and colour words: remote << 8 | local.
#define MDADMN_GREEN 1
#define MDADMN_YELLOW 2
#define MDADMN_RED 4
#define MDADMN_BLACK 8
#define MDADMN_GRAY 16
#define MDADMN_BLUE 32
#define MDADMN_ORANGE 64

#define MDADMN_ERR_SERVER_NAMES 0x230013      // the mirror's server names cannot be read
#define MDADMN_ERR_NMP_TYPE 0x230003          // the mirror's type cannot be read
#define MDADMN_ERR_CUR_SRV_CHANGING 0x400005  // a current-server change is under way
#define MDADMN_ERR_RECOVERY_STATE 0x80100000  // the recovery states make no sense together

// Reachability of a server in a status judgement.
#define MDADMN_SRV_OK 0
#define MDADMN_SRV_DOWN 1
#define MDADMN_SRV_UNKNOWN 2

typedef struct PG_SINGLE_SERVER_NMP_INFO {
    PG_CP_FLAG_INFO cpInfo;
    PG_NMP_TIME_INFO timeInfo;
    PG_SHM_RECOVERY_INFO recoveryinfo;
    DM_NMP_DETAIL_INFO nmp_detail_info;
    int32_t currenttime;
} PG_SINGLE_SERVER_NMP_INFO;

typedef struct PG_SRV_STATUS_NMP_INFO {
    int32_t iSrvStatus;
    PG_SINGLE_SERVER_NMP_INFO info;
} PG_SRV_STATUS_NMP_INFO;

MOX_API BOOL JupCommGet1ServerStatus(const PG_CP_FLAG_INFO* cp, const PG_NMP_TIME_INFO* times,
                                     int* status, int* color);
MOX_API BOOL JupCommGet2ServerStatus(int type, const PG_CP_FLAG_INFO* localCp,
                                     const PG_NMP_TIME_INFO* localTime,
                                     const PG_CP_FLAG_INFO* remoteCp,
                                     const PG_NMP_TIME_INFO* remoteTime, int* status, int* color,
                                     int* others);
MOX_API int JupCommCalculatePercent(int32_t current, int32_t total);
MOX_API int JupCommCalculatePercentU64(uint64_t current, uint64_t total);
// The status of mirror `index` on both servers, from both agents; 0 or an error code.
MOX_API int JupCommGetMirrorStatus(int index, PG_NMPINFO* nmpInfo, MIRROR_STATUS* status);
// The judgement of a hybrid disk from both servers' records; `lpErrCode` 0 on success.
MOX_API BOOL JupCommJudgeMirrorStatus(int index, PG_SRV_STATUS_NMP_INFO* local,
                                      PG_SRV_STATUS_NMP_INFO* remote, MIRROR_STATUS* status,
                                      int* lpErrCode);

// ---- status queries
#define MDADMN_ERR_INDEX 0x27000B          // the mirror's index cannot be found
#define MDADMN_ERR_STATUS 0x270005         // the mirror's status cannot be built
#define MDADMN_ERR_REMOTE_ACTIVE 0x230011  // the remote active status is missing
#define MDADMN_ERR_LOCAL_ACTIVE 0x230012   // the local active status is missing
#define MDADMN_ERR_NETINFO 0x250001        // the driver's connection status cannot be read

typedef struct DM_MIRROR_STATUSINFO {
    int32_t mirrorstatus;
    PG_MIRROR_STATUSINFO pgMirrorStatus[2];  // local, remote
} DM_MIRROR_STATUSINFO;

typedef struct PG_NMP_ACTIVE_STATUS {
    char serverName[256];
    int32_t status;
} PG_NMP_ACTIVE_STATUS;

typedef struct DM_NMP_ACTIVESTATUS {
    PG_NMP_ACTIVE_STATUS nmpActiveStatus[2];  // local, remote
} DM_NMP_ACTIVESTATUS;

#ifdef __cplusplus
static_assert(sizeof(PG_MIRROR_STATUSINFO) == 288 && sizeof(DM_MIRROR_STATUSINFO) == 580 &&
              sizeof(DM_NMP_ACTIVESTATUS) == 520);
#endif

MOX_API BOOL DmMirrorStatus(const char* mirroralias, DM_MIRROR_STATUSINFO* lpMirrorStatus,
                            int* lpErrCode);
MOX_API BOOL DmMirrorActiveStatus(const char* mirroralias, DM_NMP_ACTIVESTATUS* lpActiveStatus,
                                  int* lpErrCode);
MOX_API BOOL DmConnectInfo(const char* mirroralias, int* netStatus, int* lpErrCode);
// Whether the mirror's CP and DP are usable on at least one server (each server's agent
// asked, the remote first): FALSE with MDADMN_ERR_NMP_UNUSABLE only when both say not;
// TRUE with MDADMN_ERR_NO_COMM when a server could not tell.
#define MDADMN_ERR_NMP_UNUSABLE 0x28001B
MOX_API BOOL DmGetNmpOkStatus(const char* mirroralias, int* lpErrCode);
// The active flag of the cluster partition at cpPath.
MOX_API BOOL JupGetMirrorActiveStatus(const char* cpPath, int* activeStatus, int* lpErrCode);

// ---- cluster partitions: layout, initialisation, version conversion
// Codes of these operations; the command turns each into its operator text.
#define MDADMN_CP_OK 0x900000
#define MDADMN_ERR_CP_OPEN 0x910003        // the CP is missing or cannot be opened
#define MDADMN_ERR_CP_SMALL 0x91000A       // the CP is too small for the bitmap
#define MDADMN_ERR_CP_MAGIC 0x91000B       // magic word write failed
#define MDADMN_ERR_CP_VERSION 0x91000C     // version write failed
#define MDADMN_ERR_CP_CREATED 0x91000D     // creation-time write failed
#define MDADMN_ERR_CP_INIT 0x91000E        // init flag write failed
#define MDADMN_ERR_CP_DIFF 0x91000F        // difference flag write failed
#define MDADMN_ERR_CP_MKFS 0x910010        // the file system could not be made
#define MDADMN_ERR_CP_BITMAP 0x910011      // bitmap write failed
#define MDADMN_ERR_CP_OTHER 0x910012       // any other CP write error
#define MDADMN_ERR_CP_DIRTY 0x910013       // dirty flag write failed
#define MDADMN_ERR_CP_ACTIVE 0x910014      // active flag write failed
#define MDADMN_ERR_CP_ABNORMAL 0x910015    // abnormal flag write failed
#define MDADMN_ERR_CP_DISK_ERROR 0x910016  // disk-error flag write failed
#define MDADMN_ERR_CP_DISCONNECT 0x910017  // disconnect time write failed
#define MDADMN_ERR_CP_LASTUPDATE 0x910018  // last-update time write failed
#define MDADMN_ERR_CP_BREAK 0x910019       // mirror-break time write failed
#define MDADMN_ERR_CP_NO_SECTOR 0x91001B   // the CP reports no sector size: it may not exist
#define MDADMN_ERR_CP_SHUTDOWN 0x910021    // shutdown flag write failed
#define MDADMN_ERR_CP_RANDOM 0x910022      // random flag write failed
#define MDADMN_ERR_CP_MOUNT 0x910023       // mount flag write failed
#define MDADMN_ERR_CP_DP 0x910024          // the DP cannot be opened or has no size
#define MDADMN_ERR_CP_NMP_SIZE 0x910025    // NMP size write failed
#define MDADMN_ERR_CP_ISOLATE 0x910026     // isolate flag write failed
#define MDADMN_ERR_CP_CURRENT 0x910027     // current-server area write failed
#define MDADMN_ERR_CP_HEARTBEAT 0x910028   // heartbeat slot write failed
#define MDADMN_ERR_CP_UMOUNT_MAX 0x910029
#define MDADMN_ERR_CP_UMOUNT_LAST 0x91002A
#define MDADMN_ERR_CP_FSCK_MAX 0x91002B
#define MDADMN_ERR_CP_FSCK_LAST 0x91002C
#define MDADMN_ERR_CP_READ 0x330002  // a CP read failed, or its version and sector size differ

// Lays out the CP of a mirror whose bitmap is bitmapMB megabytes, for the CP's sector size.
MOX_API BOOL CPInitialize(const char* cpPath, const char* dpPath, int bitmapMB, int* lpErrCode);
// Zeroes bitmapMB megabytes of the CP from byte `offset`.
MOX_API BOOL BitmapInitialize(int bitmapMB, const char* cpPath, int offset, int* lpErrCode);
// Brings an older CP to the current layout in place, keeping its flags and times.
MOX_API BOOL JupCpUpgrade(const char* cpPath, const char* dpPath, int* lpErrCode);
// Turns a "3.0" CP back into "1.0"; any other version is left as it is.
MOX_API BOOL JupCpDowngrade(const char* cpPath, int* lpErrCode);
// Whether the partition opens read-write and has a size; event 29 when not.
MOX_API BOOL CheckNmpPartition(const char* path, int* lpErrCode);
// Restarts the server (the "reboot" found along PATH), logging why.
MOX_API void JupRebootSystem(const char* message);
MOX_API BOOL DmGetLocalDriverStatus(int* driverStatus, int* lpErrCode);
#define MDADMN_ERR_DRIVER_DOWN 0x250008  // the mirror driver is not loaded

// The first `mdc_num` connection states of the mirror as the remote agent sees them.
#define MDADMN_ERR_NO_COMM 0x270010        // the remote agent could not be asked
#define MDADMN_ERR_REMOTE_ANSWER 0x270067  // the remote agent answered an error
MOX_API BOOL JupGetRemoteNetInfo(int index, int* mdcStatus, int* lpErrCode);

// ---- the mirror stack: shared memory, semaphores, driver, cluster-partition start state
#define MDADMN_STACK_AGENT 1     // the agent: segments, semaphores, driver
#define MDADMN_STACK_COMMANDS 0  // the commands: segments and semaphores only
#define MDADMN_CP_SEM_KEY 5500
#define MDADMN_NO_LOCAL_NMP 0x270054  // success: no mirror is defined on this server
#define MDADMN_ERR_NMP_ACTIVE 0x290001
#define MDADMN_PERF_DISABLED 0x240223
MOX_API BOOL JupStart(int id, int* lpErrCode);
MOX_API BOOL JupTerminate(int id, int* lpErrCode);
// The start state of the CPs of the mirror disks defined here, after a (re)boot.
MOX_API BOOL JupCpDataInitial(int* lpErrCode);
MOX_API BOOL JupHdCpDataInitial(int index, int* lpErrCode);
MOX_API BOOL JupSetLocalDriverNMPMdcAndSyncFlag(int* lpErrCode);
// Bit 0: synchronisation off; bit 1: a side isolated; bit 2: the peer forced active.
MOX_API BOOL JupGetNMPSyncFlag(int index, int* syncFlag, int* lpErrCode);
MOX_API BOOL JupSetLocalDriverHdNMPSyncFlag(int index, int* lpErrCode);
MOX_API BOOL JupSetLocalDriverNmpMdc(int index, int* lpErrCode);
MOX_API BOOL JupOpenComPort(int index, PG_NMPINFO* nmpInfo);
// Marks the local CP constructed and clean (the whole bitmap set first after an abnormal
// shutdown with a last-update time).
MOX_API BOOL ForceRecovery(PG_NMPINFO* nmpInfo);

// What the start state reads besides the flags (mask 0x878): the driver's last-update
// time, the sync mode (-1 unknown) and the settings; a hybrid disk drops its shutdown flag
// always. The rules and the driver's sync bits are exported for the library's tests.
typedef struct MDADMN_START_INPUT {
    int32_t lastupdate;
    int32_t sync_mode;
    int32_t diff_option;
    int32_t both_down;
    int32_t hybrid;
} MDADMN_START_INPUT;
MOX_API void mdadmn_apply_start_rules(PG_CP_FLAG_INFO* cp, const MDADMN_START_INPUT* in);
MOX_API int mdadmn_compose_sync_flag(int sync_switch, int local_isolate, int peer_isolate,
                                     int peer_active);

// ---- lists and connection information (allocated; the caller frees them with free())
typedef TARVOS_NMPLIST_BOTH_SERVERS DM_NMPLIST_BOTH_SERVERS;

typedef struct PG_SERVER_NETINFO {
    char serverName[256];
    uint8_t ip[16];
    char netdevicename[32];
} PG_SERVER_NETINFO;

typedef struct DM_NETINFO {
    int32_t status;
    PG_SERVER_NETINFO pgnetinfo[2];  // local, remote
} DM_NETINFO;

typedef struct DM_NETINFO_BOTH_SERVERS {
    int32_t netcount;
    int32_t ipversion;
    DM_NETINFO netinfo[1];  // netcount of them
} DM_NETINFO_BOTH_SERVERS;

#ifdef __cplusplus
static_assert(sizeof(PG_SERVER_NETINFO) == 304 && sizeof(DM_NETINFO) == 612 &&
              sizeof(DM_NETINFO_BOTH_SERVERS) == 620);
#endif

MOX_API BOOL DmGetServerNames(DM_SERVER_LIST** serverList, int* lpErrCode);
// selector: 0 all mirror disks, 1 those defined here, 2 all hybrid disks, 3 those defined
// here, 4 as 3 with this host first.
MOX_API BOOL DmGetNmpList(int selector, DM_NMPLIST_BOTH_SERVERS** nmpList, int* lpErrCode);
// The record is the caller's to free whatever the result.
MOX_API BOOL DmGetNetInfo(const char* mirroralias, DM_NETINFO_BOTH_SERVERS** netInfo,
                          int* lpErrCode);
// 1 done, 0 failed, -1 refused by the remote agent.
MOX_API int JupSyncBothServerNmpSize(int index, MR_DEV_SIZE nmpSize, int* lpErrCode);
MOX_API BOOL JupCheckFsCopy(const char* nmpalias, int* fscopy, int* lpErrCode);

// ---- a routine run under a time-out
typedef struct PG_THREAD_INFO PG_THREAD_INFO;
struct PG_THREAD_INFO {
    void* (*start_routine)(PG_THREAD_INFO* info);
    int32_t timeout;  // seconds; -1: the configured process time-out
    int32_t ret;      // result code, 0x200000 unless the routine sets another
    void* input;
    void* output;
    int32_t status;  // 1 created, 2 running, 3 finished
};
// Runs the routine on a thread of its own with a copy of the record, which is copied back
// when the routine ends in time. A routine that outlives its time-out keeps its own copy
// (it never writes the caller's record); ret 0x240101. A thread that cannot be made:
// ret 0x240100.
MOX_API BOOL mox_common_thread(PG_THREAD_INFO* info);

// ---- system commands, the mount table and the users of a mount point
#define MDADMN_ERR_CMD_TIMEOUT 0x240101  // the command outlived its time-out (it was ended)
#define MDADMN_ERR_CMD_FAILED 0x240102   // the command failed or could not be started

// Whether the mount point is listed in the mount table: checkFlag 1 at least once, 2
// exactly once. A path not listed as it stands is looked up again by its real path.
MOX_API BOOL mountsinfo(const char* mountPoint, int checkFlag);
// How often the mount point is listed (checkFlag 2), or whether it is (1: 1 or 0); -1
// when the mount table cannot be read.
MOX_API int mount_point_counts(const char* mountPoint, int checkFlag);
// 1 when a process other than the caller uses the path (an open file, its working
// directory, its program or an argument at or below it), else 0; with bkill each such
// process gets SIGKILL. iRetry and nRetry only go into the log.
MOX_API int JupChkMntPntAccess(const char* mountPath, BOOL bkill, int iRetry, int nRetry);

// ---- mount, unmount and the read-only setting of data partitions
#define MDADMN_ERR_ROSET_TIMEOUT 0x240123  // the read-only-set command timed out

typedef struct PG_DP_INFO {
    char dppath[1024];
    char mdalias[1024];
    char reverse[1024];
} PG_DP_INFO;

// Makes the data partition writable (roflag 0) or read-only (1) through the mirror's roset
// command. A command that runs and refuses is only a warning (TRUE); a time-out, a command
// that cannot run, or another roflag is FALSE.
MOX_API BOOL JupRoset(PG_DP_INFO* lpDpInfo, int roflag, int* lpErrorno);
// JupRoset on the local data partition of every mirror disk and hybrid disk defined here;
// FALSE when any of them failed (the rest are still set) or a list is unreadable.
MOX_API BOOL JupRosetAllDp(int roflag, int* lpErrorno);
// Makes the directory with its missing parents (mode 0755); trailing "/" are removed in
// place. TRUE when it exists as a directory afterwards.
MOX_API BOOL createMountDir(char* lpMountDir);
// Checks the file system when configured and mounts the mirror's device on its mount point,
// with the configured retries; TRUE when it is mounted there.
MOX_API BOOL JupMountAction(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno);
// The configured file-system check of the mirror's device; TRUE when it passed.
MOX_API BOOL JupStartFsck(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno);
// Runs the release-path command (the install path's moxrelpath) on the mount point.
MOX_API BOOL JupMoxRelPath(const char* mountPoint, const char* relPath, int timeout,
                           int* lpErrorno);
// Waits up to conf.retry + 1 rounds of conf.wait seconds for the users of the mount point to
// go; with conf.check_busy 2 they are killed.
MOX_API void JupWaitAccessStop(const char* lpNmpPath, const char* timing, const char* mount_point,
                               PG_NMP_HOLDERS_CONF conf);
// Unmounts the mirror's file system with the configured retries, releasing or waiting for
// its users; TRUE when the mount point is no longer mounted.
MOX_API BOOL JupUmountAction(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno);

// ---- activation and deactivation
// Options of DmActiveMirror and JupActiveMirror (they travel in agent request 5 too).
#define MDADMN_ACT_NONE 0
#define MDADMN_ACT_MOUNT 1
#define MDADMN_ACT_NOMOUNT 2
#define MDADMN_ACT_FORCE 3
#define MDADMN_ACT_DEACTIVE 4
#define MDADMN_ACT_FORCE_RO 5
#define MDADMN_ACT_FORCE_NOMOUNT 6
// Values of a CP's isActive.
#define MDADMN_INACTIVE 0
#define MDADMN_ACTIVE 1
#define MDADMN_ACTIVATING 2
#define MDADMN_FORCE_ACTIVE 3

#define MDADMN_ERR_SERVER_UNKNOWN 0x230010
#define MDADMN_ERR_SERVER_INDEX 0x27000A
#define MDADMN_ERR_ALREADY_ACTIVE 0x270001
#define MDADMN_ERR_PORT 0x270004
#define MDADMN_ERR_NOT_LATEST 0x270006
#define MDADMN_ERR_RECOVERING 0x270007
#define MDADMN_ERR_CP_FLAG_READ 0x270011
#define MDADMN_ERR_CP_FLAG_WRITE 0x270012
#define MDADMN_ERR_NOT_ACTIVE 0x270013
#define MDADMN_ERR_NO_ACTION 0x270020
#define MDADMN_ERR_LOCAL_BIGGER 0x270034
#define MDADMN_ERR_FIRST_CONSTRUCT 0x270040
#define MDADMN_ERR_FORCE_REFUSED 0x260021
// The peer's agent is silent and its forced stop failed: it may still be writing.
#define MDADMN_ERR_PEER_NOT_STOPPED 0x27008a
#define MDADMN_ERR_SEND_QUEUE 0x28000A
// A hybrid disk whose current servers cannot be confirmed in this build.
#define MDADMN_ERR_HD_CONFIRM 0x400008

// Acts on mirror `mirroralias` of server `serverName` (the local host name for this server;
// another server is asked through its agent).
MOX_API BOOL DmActiveMirror(int activeOption, const char* serverName, const char* mirroralias,
                            int* lpErrorno);
// The local operation of an option.
MOX_API BOOL JupActiveMirror(int indexOfNmp, PG_NMPINFO* lpgNmpInfo, int activeFlag,
                             int* lpErrorno);
// Called by the cluster's own activation (the resource start) before DmActiveMirror: from
// then on this process refuses to activate over a silent peer whose forced stop failed.
// An administrator's command does not call it, so its activation is the word that
// overrides the refusal.
MOX_API void DmRefuseUnstoppedPeer(void);
MOX_API BOOL JupActiveMirrorOperation(int activeType, int indexOfNmp, PG_NMPINFO* pgNmpInfo,
                                      int* lpErrorno);
MOX_API BOOL JupForceActiveMirrorOperation(int activeType, int indexOfNmp, PG_NMPINFO* pgNmpInfo,
                                           int* lpErrorno);
MOX_API BOOL JupDeactiveMirrorOperation(int indexOfNmp, PG_NMPINFO* lpPgNmpInfo, int* lpErrorno);
MOX_API BOOL JupChkConn(void);
// The mount options of a forced read-only activation, rewritten in place (at most `size`
// bytes with the terminator): a word "ro" keeps them, each word "rw" becomes "ro", else
// ",ro" is appended. FALSE, nothing changed, when the result would not fit. Exported for
// the library's tests.
MOX_API BOOL mdadmn_force_ro_options(char* options, int size);
// The peer's side of mirror `index` marked stale through its agent (its CP's dirty flag),
// so that it does not take over without a copy from this side first: TRUE when the agent
// of `peer` answered that it wrote the mark. Sent only while the node manager sees the
// peer up.
MOX_API BOOL mdadmn_mark_peer_stale(int index, const char* peer, int* lpErrCode);
// The active flag of the peer's CP for mirror `index` as its agent reads it (0 standby,
// else active or activating): TRUE when the agent of `peer` answered. Asked only while the
// node manager sees the peer up.
MOX_API BOOL mdadmn_peer_active(int index, const char* peer, int* lpActive, int* lpErrCode);
// ---- recovery: the record, the copy, the start, cancel, view and wait
#define MDADMN_ERR_RECOVERY_SHM 0x80100001    // the local recovery record cannot be used
#define MDADMN_ERR_RCV_RUNNING 0x26000B       // a recovery of the mirror already runs
#define MDADMN_ERR_RCV_PEER_DOWN 0x260016     // the peer's mirror is down
#define MDADMN_ERR_RCV_NONE 0x260011          // no recovery is running
#define MDADMN_ERR_RCV_NMP_PATH 0x23000E      // the NMP path of the mirror cannot be found
#define MDADMN_ERR_RCV_CANCEL 0x260008        // the copy did not stop
#define MDADMN_ERR_RCV_DIRECTION 0x260020     // a recovery direction out of range
#define MDADMN_ERR_RCV_CANCELLED 0x260012     // the copy saw a cancel request
#define MDADMN_ERR_RCV_TRANSFER 0x260003      // a driver transfer failed
#define MDADMN_ERR_RCV_MODE 0x260001          // a copy mode other than 1, 3 or 4
#define MDADMN_ERR_RCV_SHM_READ 0x260002      // the recovery record cannot be read
#define MDADMN_ERR_RCV_NOT_PREPARED 0x260004  // the record is not claimed when the copy starts
#define MDADMN_ERR_RCV_FORK 0x26000F          // the copy process cannot be made
#define MDADMN_ERR_RCV_PORT 0x260007          // the communication port cannot be opened

// Recovery states of PG_SHM_RECOVERY_INFO.recovery_status.
#define MDADMN_RCV_NONE 0
#define MDADMN_RCV_PREPARING 1
#define MDADMN_RCV_COPYING 2
#define MDADMN_RCV_FINISHING 3

// Copy modes of JupCreateMirror.
#define MDADMN_COPY_DIFF 1
#define MDADMN_COPY_FULL 3
#define MDADMN_COPY_FS 4

typedef struct PG_RECOVERY_DIRECTION {
    char sourceServer[256];
    char destServer[256];
} PG_RECOVERY_DIRECTION;

// DM_RECOVERY_INFO (the progress view) is the record the web requests carry (agt_web.h).

// Claims this server's record (status 1, the caller's pid) unless either server recovers.
MOX_API BOOL JupSetRecoveryShm(int indexOfNmp, int* lpErrorno);
MOX_API BOOL DmCancleBuildMirror(const char* mirroralias, int* lpErrorno);
// On the source server: asks the copy to stop and waits up to 30 s for it.
MOX_API BOOL JupRecoveryCancel(int indexOfNmp, int* lpErrorno);
MOX_API BOOL DmViewMirror(const char* mirroralias, DM_RECOVERY_INFO* lpRecoveryInfo,
                          int* lpErrorno);
MOX_API void JupCaculateTime(time_t nTimeSeconds, struct tm* caculatedTime);
MOX_API BOOL JupChkRecoveryDir(int directory, const char* serverName1, const char* serverName2,
                               PG_RECOVERY_DIRECTION* pgRecoveryDir, int* lpErrorno);
// 0 ended with both sides GREEN, -1 error, -2 ended otherwise or cancelled, -3 time-out.
MOX_API int DmRecoveryWait(const char* mirroralias, const char* timeout, const char* rcancel,
                           int* lpErrorno);

// Starts the copy process on this (source) server; TRUE once it runs.
MOX_API BOOL JupRecoveryCreateMirror(int indexOfNmp, PG_NMPINFO* pgNmpInfo,
                                     MIRROR_STATUS mirrorStatus, int buildFlag, int* lpErrorno);
// The copy itself, inside the copy process.
MOX_API BOOL JupCreateMirror(int nmpindex, int mode, int* errorcode);
MOX_API BOOL JupClearBitmap(int nmpindex, int* errorcode);
MOX_API BOOL JupSetNmpTime(int nmpindex, int actionflag, PG_NMP_TIME_INFO* lpNmpTimeInfo,
                           int* errorcode);
MOX_API void _timer_start(struct timeval* tv);
MOX_API double _timer_stop(struct timeval* tv);

// The runs of one bitmap piece: bits set in either side's piece, at most `bitTransnum` bits,
// never across the piece. `validBits` of the piece count (8192 but in the last piece).
// Calls `send(start, end, ctx)` per run (absolute bit numbers); stops at its first FALSE.
MOX_API BOOL mdadmn_piece_runs(int piece, const unsigned char* local, const unsigned char* remote,
                               int validBits, int bitTransnum,
                               BOOL (*send)(int start, int end, void* ctx), void* ctx);
// The set bits of the OR of two pieces within `validBits`.
MOX_API int mdadmn_piece_count(const unsigned char* local, const unsigned char* remote,
                               int validBits);
// Bits per driver transfer from the maximum transfer size and the bitmap block size (16
// when either is out of range).
MOX_API int mdadmn_bit_transnum(BOOL maxOk, int maxtransize, BOOL blkOk, int bmpBlkSize);

// ---- difference counts and bitmap pieces of the local driver
MOX_API BOOL DmGetDiffNum(int nmpIndex, int* diffNum, int* lpErrorno);
MOX_API BOOL DmGetBitmapData(int nmpIndex, int startKB, int KBNum, unsigned char* buffer,
                             int* lpErrorno);

// ---- recovery start and forced recovery
// The local CP flags and data-partition size (what request 6 answers).
MOX_API BOOL JupGetRecoveryInfo(PG_NMPINFO* pgNmpInfo, PG_CP_FLAG_INFO* cpInfo,
                                MR_DEV_SIZE* devicesize, int* lpErrorno);
// nResult: 0 no disk error, 1 local, 2 remote, 3 both.
MOX_API BOOL JupCheckRecoveryDisk(int indexOfNmp, PG_NMPINFO* pgNmpInfo, int* nResult,
                                  int* lpErrorno);
// A recovery in the direction the colours give; TRUE once the copy runs on its source.
MOX_API BOOL DmBuildMirror(const char* mirroralias, int radomignoreflag, int* lpErrorno);
// A recovery from `servername` (either server of the mirror); buildflag 3 copies all.
MOX_API BOOL DmForceBuildMirror(const char* servername, const char* mirroralias, int buildflag,
                                int radomignoreflag, int* lpErrorno);
// Asks `servername` to run DmForceBuildMirror with itself as the source.
MOX_API BOOL DmForceBuildMirrorLocalOther(const char* servername, const char* mdalias,
                                          int buildflag, int* lpErrorno);
// Declares the local data up to date without a copy (the peer is lost or unusable).
MOX_API BOOL DmSingleForceBuildMirror(const char* mirroralias, int radomignoreflag, BOOL bConfirm,
                                      int* lpErrorno);
// Marks the peer's mirror constructed without an initial copy.
MOX_API BOOL JupRemoteForceRecovery(const char* nmpAlias, int* lpErrorno);

// ---- difference percentages (bitmap or file-system use), by the next recovery's mode
typedef struct DM_MIRROR_DIFF_PERCENT {
    PG_NMP_DIFF_PERCENT pgNmpDiffPercent[2];  // local, remote
    int32_t diffpercent;                      // negative: not shown
} DM_MIRROR_DIFF_PERCENT;
MOX_API BOOL DmGetDiffpercent(const char* mirroralias, MIRROR_STATUS status,
                              DM_MIRROR_DIFF_PERCENT* lpDiffpercent, int* lpErrorno);
MOX_API BOOL DmGetFsDiffPercent(const char* mirroralias, MIRROR_STATUS status,
                                DM_MIRROR_DIFF_PERCENT* lpDiffpercent, int* lpErrorno);
MOX_API BOOL DmGetDiffPercentAnyMode(const char* mirroralias, DM_MIRROR_DIFF_PERCENT* lpDiffpercent,
                                     int actionFlag, int* lpErrorno);
MOX_API void printbitmap(const unsigned char* bitmap);
// ---- the performance collector (moxmdperf) and elapsed-time helpers
#define MDADMN_PERF_RUNNING 0x240220      // a collector already runs
#define MDADMN_PERF_FORK 0x240221         // the collector could not be started
#define MDADMN_PERF_NOT_RUNNING 0x240222  // no collector runs (the status command's word)
#define MDADMN_PERF_THREAD 0x240224       // a collection thread could not be created
#define MDADMN_PERF_START_FAILED 0x200001
#define MDADMN_ERR_HOST_NOT_SERVER 0x32000B  // this host is not among a mirror's servers
#define MDADMN_ERR_PERF_CONF 0x310004        // the statistics settings cannot be read
#define MDADMN_ERR_NOMEM 0x27000C
#define MDADMN_ERR_PERF_NO_MIRROR 0x280011  // no local mirror matches a single selection

// One collection entry per mirror; allocated and freed by the collector's operations.
typedef struct NMP_PERF_INFO {
    pthread_t tid;
    int thret;  // 1 once the thread ended by itself
    int nmpindex;
    char nmppath[16];
    char cppath[1024];
    LOGLIB_OBJ* ploghandle;
    struct NMP_PERF_INFO* next;
    void* worker;  // the thread's owner
} NMP_PERF_INFO;

// Starts the collector for "all" or one alias; caller "mdagent" or "mdctrl".
MOX_API BOOL NmpPerfStart(const char* selection, const char* caller, int* lpErrCode);
MOX_API BOOL NmpPerfTerminate(int* lpErrCode);
// 1 when no collector runs; 0 with its pid (0x240220) or a failure code.
MOX_API int NmpPerfRestartCheck(int* pid, int* lpErrCode);
MOX_API void NmpPerfKillProc(int pid, int sig);
MOX_API BOOL NmpPerfIsProcessRun(int* pid, int* moduleType);
// The collector's own steps, in this order.
MOX_API BOOL NmpPerfInitialize(const char* selection, int* lpErrCode);
// With `single`, the first matching entry is copied there and no list is kept.
MOX_API BOOL NmpPerfCreateList(const char* selection, NMP_PERF_INFO* single, int* lpErrCode);
MOX_API BOOL NmpPerfCreateThreads(int* lpErrCode);
MOX_API void* NmpPerfThreadMain(void* entry);
MOX_API void NmpPerfCleanup(void* entry);
// Runs until the collector is to end; 1.
MOX_API int NmpPerfWatchThread(void);
// Run in thread context (the collector takes its signals in one thread).
MOX_API void perf_signal_handler(int sig);
// action 0: one display line on stdout; 1: one CSV line into the entry's log.
MOX_API void NmpPerfCalcAndOutput(NMP_PERF_INFO* entry, PG_PERF_INFO prev, PG_PERF_INFO cur,
                                  unsigned int interval, int action);
MOX_API void NmpTimerStart(struct timeval* start);
MOX_API double NmpTimerStop(const struct timeval* start);
MOX_API void free_list(NMP_PERF_INFO* list);
// ---- mirror settings on both servers and on one side
#define MDADMN_ERR_NMP_PATH 0x280011         // the NMP device path cannot be read
#define MDADMN_ERR_BLKSIZE 0x27002A          // the driver's block size cannot be read or set
#define MDADMN_ERR_SYNC_RECOVERING 0x27004B  // a sync bit cannot change while a recovery runs
#define MDADMN_ERR_MDC_PRIORITY 0x280016     // no mirror disk connection has that priority
#define MDADMN_ERR_COMPRESS_LOCAL 0x270084   // compression set on the peer only
#define MDADMN_ERR_COMPRESS_REMOTE 0x270085  // compression set locally only
#define MDADMN_ERR_COMPRESS_BOTH 0x270088    // compression set on neither server

// One bit of the mirror's driver sync flag word on both servers (refused while either side
// recovers); the mirror's server names, local first, go to serverNames.
MOX_API BOOL DmSetNMPSyncFlag(int bit, const char* mirroralias, int flag,
                              PG_SERVERS_NAMES* serverNames, int* lpErrCode);
// As DmSetNMPSyncFlag, under the mirror's command semaphore.
MOX_API BOOL DmSetNMPSyncFlagWithLock(int bit, const char* mirroralias, int flag,
                                      PG_SERVERS_NAMES* serverNames, int* lpErrCode);
// Compression flag and type in both drivers (type -1 leaves it to the driver).
MOX_API BOOL DmSetNmpCompressFlag(int index, int compressFlag, int compressType, int* lpErrCode);
// From the local agent, else from the peer's; both -1 until one answered.
MOX_API BOOL DmGetNmpCompressFlag(int index, int* compressFlag, int* compressType, int* lpErrCode);
// action 0 off, 1 on (flag 2 for a mirror with a sync mode, 3 without).
MOX_API BOOL DmNmpCompress(int index, int action, int* lpErrCode);
MOX_API BOOL JupGetBlkSize(int index, int* blockSize, int* lpErrCode);
MOX_API BOOL JupSetBlkSize(int index, int blockSize, int* lpErrCode);
// The number of set bits of the peer's difference bitmap.
MOX_API BOOL JupGetRemoteDiffNum(int index, int* diffNum, int* lpErrCode);
// TRUE when priority names one of the mirror's configured connections (1 to their count).
MOX_API BOOL JupCheckMdcPriority(const char* mirroralias, int priority, int* lpErrCode);

// ---- isolation and the mirror disk connection switch
// 0 normal isolation possible, 1 forced isolation possible, -1 neither (or a lookup failed).
MOX_API int CheckIsolateCondition(const char* mirroralias, int* lpErrCode);
// Under the mirror's command semaphore; event 34 on success, 31 on failure.
MOX_API BOOL DmIsolateMirror(const char* mirroralias, int* lpErrCode);
MOX_API BOOL JupNormalIsoateMirror(int index, int* lpErrCode);
MOX_API BOOL JupForceIsolateMirror(int index, MIRROR_STATUS status, int* lpErrCode);
// priority: the wanted one in, the one the local driver reports after the switch out.
MOX_API BOOL DmNmpMdcSwitchWithLock(const char* mirroralias, int* priority, int* lpErrCode);
MOX_API BOOL DmNmpMdcSwitch(int index, int* priority, int* lpErrCode);
// ---- file systems of data partitions and the resource kind of a command
#define MDADMN_ERR_CP_MKFS_ALLOC 0x91001F  // no memory for the mkfs line
#define MDADMN_ERR_CMD_TYPE 0x270082       // the alias is of the other resource type
#define MDADMN_TEMP_FILE_SIZE 1029
#define MDADMN_CMD_TYPE_MD 0  // a mirror-disk command
#define MDADMN_CMD_TYPE_HD 1  // a hybrid-disk command

// Makes the file system of type fsType on the device; the mkfs output goes to the file
// named by createTempFile. A type selects the first of ext3, xfs, jfs, reiserfs and ext4
// that it begins; any other is given to mkfs as it stands.
MOX_API BOOL MkfsNmpDev(const char* fsType, const char* device, int* lpErrCode);
// The mkfs output file of the device: "<install>/log/init_md.mkfs<device, '/' as '.'>.log",
// or in the working directory when the log directory cannot be opened.
MOX_API void createTempFile(char* buffer /* MDADMN_TEMP_FILE_SIZE */, const char* device);
// TRUE when the alias is configured with the command's type (MDADMN_CMD_TYPE_*).
MOX_API BOOL JupJudgeCmdAndAlias(int cmdType, const char* alias, int* lpErrCode);
// ---- the disk heartbeat of hybrid disks (in the mirror agent only)
// Status words of a hybrid disk's servers, in segment 4957 and in the CP slots.
#define DISKHB_ONLINE 1
#define DISKHB_OFFLINE 2
#define DISKHB_UNKNOWN 9
#define DISKHB_ONLINE_PENDING 0x10001
#define DISKHB_OFFLINE_PENDING 0x10002
#define DISKHB_CURRENT_APPLYING 0x20001
#define DISKHB_CURRENT_HOLD 0x30001

#define MDADMN_HB_SEM_KEY 5800  // + NMP index: the slots of one hybrid disk on this server
#define MDADMN_HB_MAX_SLOTS 32

#define MDADMN_ERR_HB_CONF 0x500001         // the settings cannot be read
#define MDADMN_ERR_HB_OK_STATUS 0x500002    // the NMP-ok status cannot be read
#define MDADMN_ERR_HB_LIST 0x500003         // the local hybrid-disk list cannot be built
#define MDADMN_ERR_HB_PRIORITY 0x500004     // the local server's slot cannot be found
#define MDADMN_ERR_HB_PATHS 0x500005        // the NMP's device paths cannot be read
#define MDADMN_ERR_HB_DEVICE 0x500006       // unsupported sector size, or the CP cannot be opened
#define MDADMN_ERR_HB_NO_RECORD 0x500007    // a worker found no record for its device
#define MDADMN_ERR_HB_SEEK 0x500008         // seek in the CP failed
#define MDADMN_ERR_HB_READ 0x500009         // read from the CP failed
#define MDADMN_ERR_HB_WRITE 0x50000a        // write to the CP failed
#define MDADMN_ERR_HB_INIT_STATUS 0x50000b  // the initial statuses cannot be written
#define MDADMN_ERR_HB_THREAD 0x50000c       // a thread cannot be created
#define MDADMN_ERR_HB_SRV_STATUS 0x50000e   // a server's status cannot be read from 4957
#define MDADMN_ERR_HB_NODE 0x500010         // the node-manager segment cannot be read
#define MDADMN_ERR_HB_LOCK 0x500015
#define MDADMN_ERR_HB_UNLOCK 0x500016
#define MDADMN_ERR_HB_SVG_STATUS 0x500018  // the group statuses cannot be read from 4957
#define MDADMN_ERR_HB_SET_ALIAS 0x500019   // setting a status by alias failed
#define MDADMN_ERR_HB_STORE 0x50001b       // the status cannot be stored in 4957
#define MDADMN_ERR_HB_SEM_CREATE 0x50001c
#define MDADMN_ERR_HB_SEM_RELEASE 0x50001d
#define MDADMN_ERR_NOT_IN_GROUPS 0x270083  // the server is in neither group of the NMP
#define MDADMN_ERR_HD_INTERNAL 0x400008
#define MDADMN_ERR_HD_NOT_LOCAL 0x400006

// Slot geometry of a CP by its sector size; FALSE for any size but 512 and 4096.
typedef struct MDADMN_HB_GEOMETRY {
    int32_t start_offset;  // byte of slot 0 in the CP
    int32_t struct_size;   // one slot: status part, then counter part
    int32_t alloc_size;    // one part
    int32_t align_size;    // buffer alignment for direct I/O
} MDADMN_HB_GEOMETRY;
MOX_API BOOL mdadmn_hb_geometry(int sectorSize, MDADMN_HB_GEOMETRY* geometry);
// The settings with every value outside its range replaced (and the replacement logged).
MOX_API void mdadmn_hb_check_conf(PG_HD_CONFIG* conf);
// One judgement of the slots of a group (srvCnt slots of `geometry` in each reading):
// result[i] is the verdict of slot i, previous[] the last published results (previous[0]
// 0: none published yet); withinWindow: less than timeout x ratio since the reference
// reading. TRUE when every slot was decided.
MOX_API BOOL mdadmn_hb_judge(const char* alias, const MDADMN_HB_GEOMETRY* geometry, int srvCnt,
                             const unsigned char* reference, const unsigned char* current,
                             int32_t* result, const int32_t* previous, int withinWindow);

MOX_API BOOL DiskHBInitialize(int* lpErrCode);
MOX_API BOOL DiskHbTerminal(int* lpErrCode);
MOX_API BOOL DiskHbSetSrvStatByIndex(int nmpIndex, int status, int* lpErrCode);
MOX_API BOOL DiskHbSetSrvStat(const char* hdAlias, int status, int* lpErrCode);
MOX_API BOOL DiskHbGetSrvStatByIndex(int nmpIndex, const char* srvName, int* status,
                                     int* lpErrCode);
// Allocated (room for the group's servers and one more); the caller frees it with free().
MOX_API BOOL HdGetSvgInfo(int nmpIndex, int svgIndex, PG_HD_SVG_STATUS** svgInfo, int* lpErrCode);
MOX_API BOOL DiskHbGetSvgStatByIndex(int nmpIndex, PG_HD_SVG_STATUS* svgStatus, int* lpErrCode);
MOX_API BOOL DiskHBIsValidSatus(int status);

// ---- the current server of each server group of a hybrid disk
#define OTHER_GIVE_YES 0  // the predecessor has handed the right over already
#define OTHER_GIVE_NO 1   // the right is applied for among the group's members
#define MDADMN_HD_NOT_CURRENT 0x400000
#define MDADMN_HD_ALREADY_CURRENT 0x400002
#define MDADMN_HD_HELD 0x400003
#define MDADMN_HD_NOT_HYBRID 0x400004
#define MDADMN_HD_CHANGING 0x400005
#define MDADMN_HD_SAME_GROUP 0x400007
#define MDADMN_HD_CHANGED 0x40000a
#define MDADMN_HD_RECOVERING 0x40000c
#define MDADMN_HD_ACTIVE_HERE 0x40000d
#define MDADMN_HD_ACTIVE_THERE 0x40000e
#define MDADMN_HD_FORCED 0x400010
#define MDADMN_HD_START_FAILED 0x270081

// name: 256 bytes for every name output.
MOX_API BOOL HdCheckLocalHDfromIndex(int nmpIndex, int* lpErrCode);
MOX_API BOOL HdAdjustServerName(int nmpIndex, PG_SERVERS_NAMES* names, int* lpErrCode);
MOX_API BOOL HdFindCurSrvInMySvG(int nmpIndex, char* name, int* lpErrCode);
MOX_API BOOL HdNotCurSrvRecoverFromError(int nmpIndex, const char* localHost, int* lpErrCode);
MOX_API BOOL HdIsMySrvCurSrv(int nmpIndex, int* lpErrCode);
MOX_API BOOL HdFindCurSrvInOtherSvG(int nmpIndex, int svgIndex, char* name, int* lpErrCode);
MOX_API BOOL HdSetCurSrvInMySvG(int nmpIndex, char* name, int* lpErrCode);
MOX_API BOOL HdGetCurSrvPositiveStat(int nmpIndex, char* name, int* lpErrCode);
MOX_API BOOL HdGetCurSrvPositiveCtrl(int nmpIndex, int* lpErrCode);
MOX_API BOOL HdChangeToCurSrv(int nmpIndex, int changingFlag, int* lpErrCode);
MOX_API BOOL HdChangeToCurSrvFromReserve(int nmpIndex, int changingFlag, int* lpErrCode);
MOX_API BOOL HdCheckChangeToReserve(int nmpIndex, int* lpErrCode);
MOX_API BOOL HdChangeToReserveSrv(int nmpIndex, const char* successor, int* lpErrCode);
MOX_API BOOL HdGetCurSrvPassive(int nmpIndex, int* lpErrCode);
MOX_API BOOL HdConfirmBothCurSrv(const char* hdAlias, PG_SERVERS_NAMES* names, int* lpErrCode);
MOX_API BOOL HdUpdateMdc(int nmpIndex, int* lpErrCode);
MOX_API BOOL JupHDInit(int* lpErrCode);
// The CP flags of a hybrid disk's new current server settled; action -1 when untouched.
MOX_API BOOL JupCommSetOrangeStatus(int nmpIndex, int* action, int* lpErrCode);
MOX_API BOOL JupCommNormalStopClear(int nmpIndex, int* lpErrCode);
// A hybrid disk's local CP flags corrected after a judgement of both current servers; at
// most one flag is written.
MOX_API BOOL JupCommSetFlagAFStatusJudge(const char* cpPath, const char* nmpPath,
                                         const MIRROR_STATUS* ms, int* lpErrCode);

// Which servers a command on the alias talks to: for a hybrid disk the current server of
// each group (actionFlag 1: the local server must be its group's); 1 on success.
MOX_API BOOL DmNormalConfirmCurrent(int actionFlag, const char* alias, PG_SERVERS_NAMES* names,
                                    int* lpErrCode);
MOX_API BOOL DmSetLocalToCurSrv(const char* alias, int* lpErrCode);
// Every hybrid disk with the confirmed current server of each group (empty when it cannot
// be confirmed); allocated, the caller frees it with free().
MOX_API BOOL DmGetHdNmpList(HDLIST_INFO** list, int* lpErrCode);

// One server's view of the hybrid disk (request 57); statusFlag 0 answered, 1 no
// communication, 2 an error answer (then the record holds the values meaning unknown).
MOX_API BOOL JupCommGetSingleSrvDetail(int nmpIndex, const char* serverName, int* statusFlag,
                                       PG_SINGLE_SERVER_NMP_INFO* info);

// The detail of both current servers of a hybrid disk; the caller fills curservername of
// both groups (local group first) and gets the rest.
typedef struct PG_BOTH_CURRENT_GRP_INFO {
    int32_t sync_mode;
    int32_t sync_switch;
    int32_t diff_recovery;
    PG_CURRENT_GRP_INFO current_grp_info[2];
} PG_BOTH_CURRENT_GRP_INFO;
MOX_API BOOL JupGetHdCurDetail(const char* hdAlias, PG_BOTH_CURRENT_GRP_INFO* detail,
                               int* lpErrCode);
