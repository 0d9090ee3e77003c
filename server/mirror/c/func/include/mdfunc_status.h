// What the mirror driver reports about an NMP, read from its status file under a time-out.
#pragma once

#include <stdint.h>

#include "mdfunc.h"

#define MDFUNC_ERR_THREAD_START 0x240100
#define MDFUNC_ERR_THREAD_TIMEOUT 0x240101
#define MDFUNC_ERR_PROC_OPEN 0x32002D
#define MDFUNC_ERR_PROC_CONTENT 0x32002E

#define MDFUNC_CMD_STARTED 0x200000
#define MDFUNC_ERR_CMD_FAILED 0x240102

// A command run under a time-out (the driver's load and unload commands).
typedef struct PG_CMD_INFO PG_CMD_INFO;
struct PG_CMD_INFO {
    char cmdline[2048];  // run by "/bin/sh -c": command lines the library builds itself
    // Judges how the command ended (a wait status) and sets ret. Without one, ret is
    // MDFUNC_CMD_STARTED after an exit status 0 and MDFUNC_ERR_CMD_FAILED otherwise.
    void (*start_routine)(PG_CMD_INFO* cmd, int wait_status);
    int32_t timeout;  // seconds
    int32_t ret;
};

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
// Runs cmd->cmdline in a process group of its own; TRUE when it ended within cmd->timeout
// seconds (its start_routine then judged it). At the time-out the whole group is killed and
// reaped before the call returns: FALSE with ret MDFUNC_ERR_THREAD_TIMEOUT; FALSE with
// MDFUNC_ERR_THREAD_START when it could not be started.
MOX_EXPORT BOOL moxthread(PG_CMD_INFO* cmd);

#ifdef __cplusplus
}
#endif
