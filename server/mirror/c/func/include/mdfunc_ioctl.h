// The mirror driver's control calls as the mirror's programs make them: one call on the
// NMP node "/dev/NMP<minor>" per operation, the driver's answer turned into the library's
// codes.
#pragma once

#include <stddef.h>

#include "mdfunc.h"
#include "mdfunc_shm.h"

#define MDFUNC_ERR_DEV_OPEN 0x32000C     // the NMP node cannot be opened
#define MDFUNC_ERR_DEV_CALL 0x32000D     // the control call itself failed
#define MDFUNC_ERR_DRV_TIME 0x320014     // the driver refused to clear times
#define MDFUNC_ERR_BITMAP_SIZE 0x32001F  // the bitmap size to compute with is not positive
#define MDFUNC_ERR_SYSCALL 0x390002      // a system call of a path or file-system query failed

// Time flags of TarvosSetTimeToDriver, as the driver's header spells them (a redefinition
// must be token for token the same).
#define PG_IOCTL_DISCONNECT_TIME 1
#define PG_IOCTL_LASTUPDATE_TIME 2
#define PG_IOCTL_MIRRORBREAK_TIME 4
#define PG_IOCTL_DISK_ERROR 8
#define PG_IOCTL_ALL_TIME 15

// The driver's port and disk-error flags of an NMP, as its status file gives them.
typedef struct PG_DRIVER_INFO {
    int32_t error;  // 0x800000 when read
    int32_t isComPortOpen;
    int32_t isIoPortOpen;
    int32_t isMountPortOpen;
    int32_t isDiskError;
} PG_DRIVER_INFO, *LPPG_DRIVER_INFO;

// The used blocks of the file system on the data partition marked in the bitmap (call 77):
// the caller sets fs_type, the driver the rest.
typedef struct __attribute__((packed)) PG_NMP_FS_TO_BITMAP {
    int32_t error;
    char fs_type[16];
    int32_t block_size;  // exponent: blocks of 1024 << block_size bytes
    uint64_t block_count;
    uint64_t used_block_count;
    int32_t set_bitmap_count;
} PG_NMP_FS_TO_BITMAP, *LPPG_NMP_FS_TO_BITMAP;

// Block and used-block counts of a mirror's file system (call 78, or the file system's own
// statistics).
typedef struct __attribute__((packed)) PG_NMP_BLOCK_DATA {
    int32_t error;
    uint64_t block_count;
    uint64_t used_block_count;
} PG_NMP_BLOCK_DATA, *LPPG_NMP_BLOCK_DATA;

// One sample of an NMP's counters as the driver keeps them (totals below 2^50, times in ms).
typedef struct __attribute__((packed)) PG_PERF_INFO {
    uint64_t nmp_writ_byte_total, nmp_read_byte_total;
    uint64_t dpa_writ_byte_total, dpa_read_byte_total;
    uint64_t dps_writ_byte_total, dps_read_byte_total;
    uint64_t dpr_writ_byte_total, dpr_read_byte_total;
    uint32_t writ_req_cnt, writ_req_cnt_peak;
    uint64_t tcp_send_byte_total, eco_send_byte_total;
    uint64_t org_sync_byte_total, cmp_sync_byte_total;
    uint64_t org_rcvr_byte_total, cmp_rcvr_byte_total;
    uint64_t send_req_byte, send_req_byte_delta_peak;
    uint32_t send_req_cnt, send_req_cnt_peak;
    uint64_t ack1_cnt_total, ack1_msec_total;
    uint32_t ack1_msec_delta_peak;
    uint32_t ack0_msec, ack0_msec_peak;
    uint32_t ack1_msec, ack1_msec_peak;
    uint32_t ack2_msec, ack2_msec_peak;
    uint32_t dcpq_cnt, dcpq_cnt_peak;
    uint32_t icmp_reply_msec, icmp_reply_msec_peak;
    uint64_t sync_wait_rcvr_msec_total, rcvr_wait_sync_msec_total;
    uint64_t lastupdate_on_deactive_cnt, lastupdate_on_deactive_byte;
    uint64_t ack2_cnt_total, ack2_timeout_cnt_total;
} PG_PERF_INFO, *LPPG_PERF_INFO;

static_assert(sizeof(PG_DRIVER_INFO) == 20);
static_assert(sizeof(PG_NMP_FS_TO_BITMAP) == 44 &&
              offsetof(PG_NMP_FS_TO_BITMAP, block_size) == 20 &&
              offsetof(PG_NMP_FS_TO_BITMAP, block_count) == 24 &&
              offsetof(PG_NMP_FS_TO_BITMAP, set_bitmap_count) == 40);
static_assert(sizeof(PG_NMP_BLOCK_DATA) == 20 && offsetof(PG_NMP_BLOCK_DATA, block_count) == 4 &&
              offsetof(PG_NMP_BLOCK_DATA, used_block_count) == 12);
static_assert(sizeof(PG_PERF_INFO) == 252 &&
              offsetof(PG_PERF_INFO, sync_wait_rcvr_msec_total) == 204);

#ifdef __cplusplus
extern "C" {
#endif

// Clears the selected times (and with PG_IOCTL_DISK_ERROR the disk-error state) of the
// mirror in the driver; the driver acts on actionFlag alone.
MOX_EXPORT BOOL TarvosSetTimeToDriver(const char* lpNmpPath, int actionFlag,
                                      const PG_NMP_TIME_INFO* lpNmpTimeInfo, int* lpErrCode);

// One control call each; the driver's refusal has each call's own code.
MOX_EXPORT BOOL TarvosOpenPort(const char* lpNmpPath, int actionFlag, int* lpErrCode);
MOX_EXPORT BOOL TarvosClosePort(const char* lpNmpPath, int actionFlag, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetBlkSize(const char* lpNmpPath, int* lpBlockSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetBlkSize(const char* lpNmpPath, int blockSize, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDiffNum(const char* lpNmpPath, int* lpDiffNum, int* lpErrCode);
MOX_EXPORT BOOL TarvosBitMapMaxNum(const char* lpNmpPath, int* lpBitmapNum, int* lpErrCode);
MOX_EXPORT BOOL TarvosClearBitmap(const char* lpNmpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetBitmap(const char* lpNmpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosWaitBitmapQueue(const char* lpNmpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetReqCount(const char* lpNmpPath, int reqCount, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetReqCount(const char* lpNmpPath, int* reqCount, int* lpErrCode);
MOX_EXPORT BOOL TarvosInitReqCount(const char* lpNmpPath, int reqMax, int reqMin, int reqCount,
                                   int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDiskErrAction(const char* lpNmpPath, const PG_DRIVER_CONF* lpDriverConf,
                                       int* lpErrCode);
MOX_EXPORT BOOL TarvosGetBmpBlkSize(const char* lpNmpPath, int* bmpBlkSize, int* lpErrCode);
// nmpSyncModeFlag is -1 unless the call succeeds.
MOX_EXPORT BOOL TarvosGetDriverNMPSyncModeFlag(const char* lpNmpPath, int* nmpSyncModeFlag,
                                               int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDrvTORatio(const char* lpNmpPath, int ratio, int* lpErrCode);
// Blocks until the driver's send queue is empty; any answer of the driver is success.
MOX_EXPORT BOOL TarvosWaitNmpSendQueueEmpty(const char* lpNmpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosRecoveryCancel(const char* lpNmpPath, int* lpErrCode);
// The driver's whole 1024-byte bitmap window into buffer (1024 bytes), whatever KBNum is.
MOX_EXPORT BOOL TarvosReadBitmap(const char* lpNmpPath, int startKB, int KBNum,
                                 unsigned char* buffer, int* lpErrCode);

// Sectors one bit of the dirty bitmap stands for, a multiple of 8 (nmp_size in 1024-byte
// units, bitmap_size in mebibytes); no call.
MOX_EXPORT BOOL TarvosCalculateBitmapSize(const char* lpDeviceName, MR_DEV_SIZE nmp_size,
                                          int bitmap_size, int* lpBitmapSize, int* lpErrCode);
// The minor of "/dev/NMP<digits>" (what follows the digits is ignored).
MOX_EXPORT BOOL TarvosGetNMPMinorFromPath(const char* lpNmpPath, int* pMinor, int* lpErrCode);

// One bit of mirror nmpIndex's sync word (iBit 0: 1 when synchronisation is on; 1, 2, 3, 8:
// that bit; other values: the whole word), and its change (iBit 0, 1, 2, 8; 7 replaces the
// word). With actionFlag, a recovering mirror is refused (0x320044).
MOX_EXPORT BOOL TarvosGetDriverNMPSyncFlag(int iBit, int nmpIndex, int* nmpSyncFlag,
                                           int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverNMPSyncFlag(int iBit, int nmpIndex, int nmpSyncFlag, int actionFlag,
                                           int* lpErrCode);
// The whole sync word (call 66) and its replacement (call 67) of the mirror whose node the
// caller opened and keeps as nodeFd. Opening a node waits while any sync of the system waits
// on the node's cached writes, which a driver holding writes never ends: a caller that must
// reach such a driver keeps its node open.
MOX_EXPORT BOOL TarvosGetDriverNMPSyncWordOfFd(int nodeFd, int* nmpSyncWord, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverNMPSyncWordOfFd(int nodeFd, int nmpSyncWord, int* lpErrCode);
// The three times from the driver's status; the trace segment's copy follows.
MOX_EXPORT BOOL TarvosGetTimeFromDriver(const char* lpNmpPath, int actionFlag,
                                        PG_NMP_TIME_INFO* lpNmpTimeInfo, int* lpErrCode);
// The mirror's status and colour kept in the trace segment, each change logged once.
MOX_EXPORT BOOL TarvosSetColor(const char* lpNmpPath, int status, int color, int* lpErrCode);

// Holders and openers of the NMP node (call 83), retried while the count is out of range and,
// with check_mode, waited on while it has not dropped below holders_old; lpHolders is -1
// until a count is accepted.
MOX_EXPORT BOOL TarvosCheckNmpHolders(const char* lpNmpPath, const char* timing, int check_mode,
                                      const PG_NMP_HOLDERS_CONF* conf, int holders_old,
                                      int* lpHolders, int* lpErrCode);

// A hybrid disk's threads started in the driver (call 74), and the mirror back to reserve
// there (call 72, the driver's answer as the code).
MOX_EXPORT BOOL TarvosHdThreadInit(const char* lpNmpPath, int* lpErrCode);
MOX_EXPORT BOOL TarvosHdRelease(const char* lpNmpPath, int* lpErrCode);
// The mirror size (1024-byte units) and bitmap block size to the driver (call 16).
MOX_EXPORT BOOL TarvosSetNmpSizeToDriver(const char* lpNmpPath, MR_DEV_SIZE nmpSize, int bmpBlkSize,
                                         int* lpErrCode);
// The mirror's traffic to interconnect *priority (0: the next usable one); on success
// *priority is the one now in use.
MOX_EXPORT BOOL TarvosNmpMdcSwitch(const char* nmppath, int* priority, int* lpErrCode);
// The driver-wide settings (call 101), request-count limits (52) and disk-error actions (21),
// through the first mirror defined here.
MOX_EXPORT BOOL TarvosNetworkInitialize(int* lpErrCode);

// Every mirror disk defined here whose partitions passed the creation's check, brought up
// in the driver (calls 102 and 16 each); the first failure ends it.
MOX_EXPORT BOOL TarvosNmpInitialize(int* lpErrCode);

// One hybrid disk brought up in the driver (calls 102 and 16), current here or not.
MOX_EXPORT BOOL TarvosHdInitialize(int nmpIndex, BOOL isCurrent, int* lpErrno);
// A new interconnect list for a mirror (call 73); the record's error word is reset here.
MOX_EXPORT BOOL TarvosHdUpdate(const char* lpNmpPath, PG_NETCARD_STATUS* lpNetInfo, int* lpErrCode);

// The state of the mirror's interconnects (call 9) into the caller's record, whose
// netcardnum (at most 2) says how many entries it has room for.
MOX_EXPORT BOOL TarvosGetNetworkStatus(const char* lpNmpPath, PG_NETCARD_STATUS* lpNetCardInfo,
                                       int* lpErrCode);

// Whether lsmod lists the module of `name` (a driver path: its last component up to its
// last "."), matched on the whole first field.
MOX_EXPORT BOOL TarvosIsDriverExist(const char* name);
// Whether the configured driver is loaded: FALSE with 0x380002 when not.
MOX_EXPORT BOOL TarvosChkDrv(int* lpErrCode);
// The device numbers of the node at `path` (opened once, so it must be usable).
MOX_EXPORT BOOL TarvosGetMajorAndMinor(const char* path, int* lpMajor, int* lpMinor);

// The driver loaded with the minors of the mirrors defined here and their nodes made
// (mode 0600); a failure after the load unloads it again. The unload removes the module
// (released readers of its status files, retried) and then the nodes; 0x32002C (TRUE)
// when it was not loaded.
MOX_EXPORT BOOL TarvosLoadDriver(int* lpErrCode);
MOX_EXPORT BOOL TarvosUnLoadDriver(int* lpErrCode);

// Call 10 on a node the caller keeps open: the bits startBit..endBit sent to the peer.
MOX_EXPORT BOOL TarvosTransData(int fd, int startBit, int endBit, int* lpErrCode);
// Compression of the mirror's data (calls 75 and 76; -1 in a setting keeps it).
MOX_EXPORT BOOL TarvosSetNmpCompressFlag(const char* lpNmpPath, int compress_flag,
                                         int compress_type, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetNmpCompressFlag(const char* lpNmpPath, int* compress_flag,
                                         int* compress_type, int* lpErrCode);
// Calls 77 and 78 on the caller's record, which holds whatever the driver wrote (call 77
// sends it as given; call 78 with its error word reset).
MOX_EXPORT BOOL TarvosNmpFsToBitmap(const char* lpNmpPath, PG_NMP_FS_TO_BITMAP* lppg_fs2bitmap,
                                    int* lpErrCode);
MOX_EXPORT BOOL TarvosNmpGetBlockData(const char* lpNmpPath, PG_NMP_BLOCK_DATA* lppg_blockdata,
                                      int* lpErrCode);
// The counts from the statistics of the ext file system mounted at mountpoint (0x330008 for
// another kind); the record's error word is left alone.
MOX_EXPORT BOOL TarvosNmpGetBlockData2(const char* mountpoint, PG_NMP_BLOCK_DATA* lppg_blockdata,
                                       int* lpErrCode);
// Counting switched on or off for this process (call 81) and one sample read (call 82); a
// refusal's code is the driver's answer itself.
MOX_EXPORT BOOL TarvosSetPerfInfo(const char* lpNmpPath, const NMP_PERF_CONF* conf, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetPerfInfo(const char* lpNmpPath, PG_PERF_INFO* perfdata, int* lpErrCode);
// The port and disk-error flags from the driver's status (0x32001C when it cannot be read).
MOX_EXPORT BOOL TarvosGetDriverStatus(const char* lpNmpPath, PG_DRIVER_INFO* lpDriverInfo,
                                      int* lpErrCode);

// Stubs with fixed answers.
MOX_EXPORT BOOL TarvosGetDriverNetStatus(const void* lpNetworkInfo, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverNMPSyncModeFlag(int nmpIndex, int nmpSyncFlag, int actionFlag,
                                               int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDriverSyncFlag(int* syncFlag, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverSyncFlag(int syncFlag, int actionFlag, int* lpErrCode);

#ifdef __cplusplus
}
#endif
