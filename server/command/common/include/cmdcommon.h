// Command result layer: what every administration command links.
//
// A command ends with one code: a command result code (0..307, the table in
// cmd_result.cpp), or a library code (API client 0x01xxxxxx, API server 0x02xxxxxx,
// configuration library | 0x3000000, transaction client | 0x4000000, control daemon
// 0x08xxxxxx). `cmdend` prints that code's text on standard output, folds it into one of
// the documented exit codes and traces the outcome; the command exits with its value.
// The layer never ends the process itself and keeps its switches in process-wide
// variables (one thread).
#pragma once

#include <cstdint>

#include "moxlog.h"

// Command result codes named by the commands.
enum : int {
    CMD_SUCCESS = 0,
    CMD_KILL = 1,
    CMD_ERR_ROOT = 2,
    CMD_ERR_NOTSTART = 3,
    CMD_ERR_NOTSTOP = 4,
    CMD_ERR_CONFIG = 5,
    CMD_ERR_PARAM = 6,
    CMD_ERR_TIMEOUT = 8,
    CMD_ERR_CONNECT = 10,
    CMD_ERR_GETNODE = 11,
    CMD_ERR_CMD = 12,
    CMD_ERR_SERVICENAME = 13,
    CMD_ERR_SERVICE = 14,
    CMD_ERR_OPTION = 16,
    CMD_ERR_OPTMAX = 17,
    CMD_ERR_OPTNUMERIC = 18,
    CMD_ERR_SV_STAT = 32,
    CMD_ERR_SV_BUSY = 33,
    CMD_ERR_SV_OFFLINE = 34,
    CMD_ERR_SV_SOME = 36,
    CMD_ERR_SV_ACT = 38,
    CMD_ERR_SV_DEACT = 39,
    CMD_ERR_SV_SUS = 40,
    CMD_ERR_SV_EXIST = 64,
    CMD_ERR_MDSVSTAT = 112,
    CMD_ERR_MDNOTSTART = 113,
    CMD_ERR_EVTNOTSTART = 114,
    CMD_ERR_TRNCONNECT = 115,
    CMD_ERR_MDAGNTNOTSTART = 116,
    CMD_ERR_EVTMDNOTSTART = 117,
    CMD_ERR_RSC_OFFLINE = 136,
    CMD_ERR_DUMMYCONF = 144,
    CMD_HELP = 240,
    CMD_ERR_COMMAND = 254,
    CMD_ERR_INTERNAL = 255,
};

// Library code families as the commands combine them.
inline constexpr int CMD_XMLERR_BASE = 0x3000000;
inline constexpr int CMD_TRNCLERR_BASE = 0x4000000;

// Result and exit code.
int cmdend(const char* file, int line, const char* func, int ret);
int cmdend_noeditret(const char* file, int line, const char* func, int ret);
void notprint_all();
void notprint_suc();
int setspclen(const char* action, const char* svname);
void printspace();
int printerr(int ret);
int editret(int ret);
int editret_qv(int ret);
// errstr holds at least 128 bytes.
void makeerrstr(int ret, char* errstr);

// Argument checks: 0 and the value, or 17 / 18.
int cknum_ushort(const char* parg, unsigned short* pnum);
int cknum_int(const char* parg, int* pnum);
int cknum_uint(const char* parg, unsigned int* pnum);
// 0 when pdesthost is a configured server, 64 when not, 255, or an xml code | 0x3000000.
int cksv(const char* pdesthost);

// Short host name into phostname (256 bytes): 0, or 255. libmoxlog already exports
// moxgethostname (same contract, failure 1), so the layer's form carries its own name.
int cmd_gethostname(char* phostname);
// Creates the directory path and its missing parents (0755); trailing "/" removed in place.
int moxmkdir(char* path);

// Command trace.
void traceopen(const char* type, int level, int size, const char* path);
void traceclose();
int tracehandle(LOGLIB_OBJ** phlog);
void trace(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracefunc(int ret, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracesys(int ret, int err, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
#define CMD_LIBTRACER(name)                                                                \
    void name(int ret, const char* file, int line, const char* func, const char* fmt, ...) \
        __attribute__((format(printf, 5, 6)))
CMD_LIBTRACER(tracexml);
CMD_LIBTRACER(tracetrncl);
CMD_LIBTRACER(traceapicl);
CMD_LIBTRACER(traceshmcm);
CMD_LIBTRACER(traceshmnm);
CMD_LIBTRACER(traceshmrm);
CMD_LIBTRACER(traceshmevt);
CMD_LIBTRACER(tracesem);
#undef CMD_LIBTRACER

// Symbolic names of library codes ("??" when unknown); errstr holds at least 128 bytes.
void makeerrstr_xml(int ret, char* errstr);
void makeerrstr_trncl(int ret, char* errstr);
void makeerrstr_trnclstat(int ret, char* errstr);
void makeerrstr_trnclsvstat(int ret, char* errstr);
void makeerrstr_apicl(int ret, char* errstr);
void makeerrstr_shmcm(int ret, char* errstr);
void makeerrstr_shmnm(int ret, char* errstr);
void makeerrstr_shmrm(int ret, char* errstr);
void makeerrstr_shmevt(int ret, char* errstr);
void makeerrstr_sem(int ret, char* errstr);
// The name of a status value, in a static buffer overwritten by the next call.
const char* makestr_svstat(int status);

#define CMD_TRACE(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CMD_END(ret) cmdend(__FILE__, __LINE__, __func__, ret)
