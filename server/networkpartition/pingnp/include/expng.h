// The ping engine of libmoxpingnp: pings addresses for client modules, one ping thread per
// distinct address however many modules watch it, and raises a module's event semaphore
// when an address stops answering (time-out) and when it answers again (recovery).
#pragma once

#include <time.h>

#include "mox_export.h"

#define EXPNG_MODULE_NPPING 0  // the network-partition ping plug-in
#define EXPNG_MODULE_RSP 1

#define EXPNG_IPADDR_LEN 46
#define EXPNG_MAX_STOP 16  // ping threads ended by one stop or termination

typedef struct EXPNG_PING_INFO {
    clock_t TickCount;       // tick of the last reply; 0 before the first
    unsigned int FailCount;  // consecutive failed pings
    char IPAddr[EXPNG_IPADDR_LEN];
} EXPNG_PING_INFO;

MOX_API int ExpngInitialize(int ModuleID, int ModuleIndex);
// TermMode 0 waits for the ping threads that end, 1 does not.
MOX_API int ExpngTerminate(int ModuleID, int ModuleIndex, int TermMode);
// IPAddrIndexNo receives one opaque address handle per address.
MOX_API int ExpngStartPing(int ModuleID, int ModuleIndex, int hEvent, int* IPNum, char** IPAddr,
                           int PollingTime, int PollingCount, int PingTimeout,
                           char** IPAddrIndexNo);
MOX_API int ExpngStopPing(int ModuleID, int ModuleIndex, int IPNum, char** IPAddrIndexNo);
MOX_API int ExpngGetPingInfo(int ModuleID, int ModuleIndex, int IPNum, char** IPAddrIndexNo,
                             EXPNG_PING_INFO* PingInfo);
MOX_API void DebugPrint(void);
