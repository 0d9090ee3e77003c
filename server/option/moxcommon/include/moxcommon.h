// The process-wide layer that every application and database monitor program is built on:
// start-up (signals, settings, trace log, command line, root check, install path, the
// monitor's own settings, environment, client library), the exit path that leaves the
// description in the monitor's record, configuration access, a client library loaded with
// a table of names, alerts with muting, socket waits and receives, and a memory log of
// the run written out on demand.
//
// The program supplies ReadConfig, SetEnv and DllFunc; its main is
//     int ret = InitFunc("httpw", argc, argv);
//     if (ret == 0) ret = check();
//     if (ret == 0) snprintf(gshmbuf, sizeof gshmbuf, "Success. ");
//     ExitFunc();
//     return ret;
//
// One source set, two archives: common3 (application monitors) and common4 (database
// monitors, MOXCOMMON_DB), which adds moxcommon_db.h and differs where that header says.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include "moxlog.h"

// Result codes of the monitor programs.
#define SUCCESS 0
#define INIT_ERR 1
#define GET_CONFIG_INFO_ERR 2
#define PARAM_ERR 3
#define API_ERR 4
#define CONNECT_ERR 5
#define AUTHORITY_ERR 6
#define SQL_EXECUTE_ERR 7
#define ACCESS_ERR 8
#define ACK_DATA_EXCEPTION_ERR 9
#define NOT_ROOT_ERR 10
#define TIMEOUT_ERR 11
#define INSTALL_PATH_ERR 12
#define OTHER_ERR 99

// Modes of the command line.
#define CMDFLAG_MON 0
#define CMDFLAG_CRTTBL 1
#define CMDFLAG_DELTBL 2
#define CMDFLAG_COLLECT 3
#define CMDFLAG_CHECKPOINT 4

#define MOXCOMMON_SHMBUF_LEN 128
#define MOXCOMMON_PATH_LEN 1024
#define MOXCOMMON_NAME_LEN 32
#define MOXCOMMON_MEMLOG_LINE_MAX 511

// Descriptions the layer and the monitors share.
#define MSG_SUCCESS "Success. "
#define MSG_INTERNAL "Internal error. (status=%d) "
#define MSG_GETCFG "Get config information error. [ret=%d] "
#define MSG_PARAM "Invalid parameter. "
#define MSG_NOTROOT "User was not superuser. "
#define MSG_TIMEOUT "Detected timeout error. "
#define MSG_FUNC "Detected function exception. [%s, ret=%d] "
#define MSG_CONNECT "Failed to connect to %s server. [ret=%d] "
#define MSG_AUTHORITY "Detected authority error. "
#define MSG_ACKDATA "Detected error in %s. "
#define MSG_SIGTERM "Accept SIGTERM signal (%d). "

#ifdef __cplusplus
extern "C" {
#endif

// One name of a client library and the function-pointer variable it fills.
typedef struct {
    void* func;  // address of the pointer variable
    char name[256];
} DLLFUNC;

#define DLLFUNCVER_ROWS 5

typedef struct LOGMSG {
    char* pcontent;
    struct LOGMSG* next;
} LOGMSG;

typedef struct {
    LOGMSG* front;
    LOGMSG* rear;
} LogQueue;

// Hooks of the monitor program.
int ReadConfig(void);
int SetEnv(void);
extern DLLFUNC DllFunc[];
// Only the HTTP monitor has these (names tried in order, version groups); the layer sees
// them absent elsewhere.
extern char glibpaths[][MOXCOMMON_PATH_LEN] __attribute__((weak));
extern DLLFUNC DllFuncVer[][DLLFUNCVER_ROWS] __attribute__((weak));

extern char gmoxmodtype[MOXCOMMON_NAME_LEN];
extern char gmonname[MOXCOMMON_NAME_LEN];
extern char gshmbuf[MOXCOMMON_SHMBUF_LEN];
extern int gcommandflag;
extern char glogdir[MOXCOMMON_PATH_LEN];
extern char gmonpid[MOXCOMMON_NAME_LEN];
extern char ginstallpath[MOXCOMMON_PATH_LEN];
extern char glibpath[MOXCOMMON_PATH_LEN];
extern void* gplib;
extern int gloadlibflag;
extern LOGLIB_OBJ* ghtrace;
extern int gxmlinitflag;
extern volatile sig_atomic_t gsignalflag;
extern int gwaittime;
extern const char* gendmark;
extern int glogdetail;
extern LogQueue glogqueue;

// Start-up and exit.
int InitFunc(const char* type, int argc, char** argv);
int ExitFunc(void);
int CheckArg(int argc, char** argv);
int CheckUser(void);
int IsvalidRscname(const char* name);
int GetInstallPath(void);
void SetSignal(void);
void sigterm(int sig);
// Ends the run when a terminating signal has been accepted: the trace line and the
// description the handler may not write, the exit path, and the handler's exit status
// (99 in the application variant). Called where a blocking call came back interrupted
// and between the steps of a check; returns when no signal was accepted, and in any
// thread but the main one.
void CheckSignal(void);

// Configuration (the configuration is loaded by the caller).
int GetCfgValue(const char* pathfmt, int kind, void* value, int* size);
int GetParamLibpath(const char* type, const char* monitor);
int GetParamUser(const char* type, const char* monitor, char* user, int* usersize, char* passwd,
                 int* passwdsize);
int IsMonExist(const char* type, const char* monitor);

// Client library.
int InitLib(void);
int TermLib(void);

// Trace.
int TorvinLogOpen(const char* type);
int TorvinLogClose(void);
int LogTrace(int level, const char* file, int line, const char* func, const char* format, ...)
#ifndef MOXCOMMON_DB
    __attribute__((format(printf, 5, 6)))
#endif
    ;
int LogTrace_2(const char* text, int piece, int number, int level);

// Result, alerts, sockets.
int WriteShmrm(void);
int IsOldError(const char* type, const char* monitor, const char* message);
void DelTempFile(const char* type, const char* monitor);
int AlertOutX1(const char* file, int line, const char* func, const char* message,
               const char* charset_from, const char* charset_to);
int AlertOutY2(const char* file, int line, const char* func, int eventid, const char* text);
int ResWait(int sock);
// Connects a socket to the monitored server: 0, or the errno of the failure (ETIMEDOUT once
// `seconds` have passed, when above 0). A terminating signal, even one that came just
// before, ends the wait at once: the main thread's run ends in CheckSignal, another
// thread gets EINTR.
int ConnectWait(int sock, const struct sockaddr* addr, socklen_t len, int seconds);
int ReceiveData(int sock, char** buffer, int* size);
// Waits up to `ms` milliseconds for `events` on a socket: 0 when they came (or an error or
// hang-up, for the next call to report), ETIMEDOUT, or the errno of a failed wait. A
// terminating signal ends it at once as ConnectWait's does.
int SocketWait(int sock, short events, int ms);

// Memory log.
int init_memlog_queue(LogQueue* queue);
int memlog_write_mem(int level, const char* file, int line, const char* func, const char* text);
void add_to_queue(LogQueue* queue, char* line);
void memlog_write_file(LogQueue* queue);
void memlog_term(LogQueue* queue);
int memlog_cre_datestr(char* buffer, int level);

#ifdef __cplusplus
}
#endif

#define MONTRACE(level, ...) LogTrace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
