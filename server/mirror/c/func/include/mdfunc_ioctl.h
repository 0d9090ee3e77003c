// The mirror driver's control calls as the mirror's programs make them: one call on the
// NMP node "/dev/NMP<minor>" per operation, the driver's answer turned into the library's
// codes.
#pragma once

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

// Stubs with fixed answers.
MOX_EXPORT BOOL TarvosGetDriverNetStatus(const void* lpNetworkInfo, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverNMPSyncModeFlag(int nmpIndex, int nmpSyncFlag, int actionFlag,
                                               int* lpErrCode);
MOX_EXPORT BOOL TarvosGetDriverSyncFlag(int* syncFlag, int* lpErrCode);
MOX_EXPORT BOOL TarvosSetDriverSyncFlag(int syncFlag, int actionFlag, int* lpErrCode);

#ifdef __cplusplus
}
#endif
