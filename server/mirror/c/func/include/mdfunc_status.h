// What the mirror driver reports about an NMP, read from its status file under a time-out.
#pragma once

#include <stdint.h>

#include "mdfunc.h"

#define MDFUNC_ERR_THREAD_START 0x240100
#define MDFUNC_ERR_THREAD_TIMEOUT 0x240101
#define MDFUNC_ERR_PROC_OPEN 0x32002D
#define MDFUNC_ERR_PROC_CONTENT 0x32002E

// The last line of an NMP's block in the status file, in its order.
typedef struct PROC_NMP_STATUS {
    int32_t disconnectTime;
    int32_t lastupdateTime;
    int32_t mirrorbreakTime;
    int32_t isComPortOpen;
    int32_t isIoPortOpen;
    int32_t isMountPortOpen;
    int32_t isDiskError;
    int32_t isDiskErrorReset;
} PROC_NMP_STATUS;

// MDC network state of an NMP.
#define MDC_NET_UNKNOWN 0  // the NMP is not in the status file
#define MDC_NET_ALL_OK 1
#define MDC_NET_ALL_ERROR 2
#define MDC_NET_SOME_ERROR 3

#ifdef __cplusplus
extern "C" {
#endif

MOX_EXPORT BOOL TarvosGetProcInfo(const char* nmpPath, PROC_NMP_STATUS* lpNmpStat, int* lpErrCode);
MOX_EXPORT BOOL TarvosGetProcNetInfo(const char* nmpPath, int* mdNetStatus, int* lpErrCode);

#ifdef __cplusplus
}
#endif
