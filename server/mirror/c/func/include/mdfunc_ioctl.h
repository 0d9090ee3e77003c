// The mirror driver's control calls as the mirror's programs make them: one call on the
// NMP node "/dev/NMP<minor>" per operation, the driver's answer turned into the library's
// codes.
#pragma once

#include "mdfunc.h"
#include "mdfunc_shm.h"

#define MDFUNC_ERR_DEV_OPEN 0x32000C  // the NMP node cannot be opened
#define MDFUNC_ERR_DEV_CALL 0x32000D  // the control call itself failed
#define MDFUNC_ERR_DRV_TIME 0x320014  // the driver refused to clear times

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

#ifdef __cplusplus
}
#endif
