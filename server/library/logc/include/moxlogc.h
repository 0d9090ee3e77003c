// libmoxlogc: log collection from any set of the cluster's servers into one local
// directory, in the background, with progress the caller reads from its own records.
//
//     logc_init("vuvadi");
//     int num = 0;
//     logc_getnodelist(nullptr, &num);                  // server count
//     std::vector<LOGC_COLNODE_INFO> recs(num);
//     logc_getnodelist(recs.data(), &num);              // host, opt and next filled
//     logc_collect(recs.data(), "/var/tmp/logs");       // one archive per server
//     do { logc_getprogress(recs.data()); ... } while (!all finished);   // or logc_cancel
//     logc_term("vuvadi");
//
// A record is finished when procstatus is LOGC_PROC_COMPLETION or result is not 0. The
// library's threads write connstr, progress, procstatus and result of the records while a
// collection runs; the integers are written as whole 32-bit values.
#pragma once

#include "mox_export.h"

#define LOGC_SUCCESS 0
#define LOGC_ERR_INITIALIZED 1
#define LOGC_ERR_NOTINITIALIZED 2
#define LOGC_ERR_TRNCLINIT 3
#define LOGC_ERR_USING 4
#define LOGC_ERR_NODELIST 5
#define LOGC_ERR_NOTCONNECT 7
#define LOGC_ERR_RESOURCE 14
#define LOGC_ERR_PARAM 15
#define LOGC_ERR_CONFIG 16
#define LOGC_ERR_THREADTIMEOUT 17
#define LOGC_ERR_SESSIONBUSY 18
#define LOGC_ERR_MKDIR 19
#define LOGC_ERR_RUNNING 20

// Phases (procstatus).
#define LOGC_PROC_PREPARING 0
#define LOGC_PROC_CONNECTING 1
#define LOGC_PROC_COMPRESSING 2
#define LOGC_PROC_TRANSMITTING 3
#define LOGC_PROC_DISCONNECTING 4
#define LOGC_PROC_COMPLETION 5

// Server results (result).
#define LOGC_RES_NORMAL 0
#define LOGC_RES_CANCELED 1
#define LOGC_RES_INVALIDPARAM 2
#define LOGC_RES_COMMUNICATION 3
#define LOGC_RES_TIMEOUT 4
#define LOGC_RES_BUSY 5
#define LOGC_RES_COMPRESSION 6
#define LOGC_RES_NOFREESPACE 7
#define LOGC_RES_FILEIO 8
#define LOGC_RES_UNKNOWN 9

typedef struct LOGC_ADMIN_INFO {
    int sesno;  // session the record takes part in; 0 when none
} LOGC_ADMIN_INFO;

typedef struct LOGC_OPTION_INFO {
    int rotatenum;     // rotated system-log generations, 0 to 99
    char pattern[32];  // "type1" ... "type4"
} LOGC_OPTION_INFO;

typedef struct LOGC_COLNODE_INFO {
    char host[256];
    char connstr[256];  // address the server was reached through
    LOGC_ADMIN_INFO admin;
    LOGC_OPTION_INFO opt;
    int result;
    int progress;    // percent
    int procstatus;  // phase
    struct LOGC_COLNODE_INFO* next;
} LOGC_COLNODE_INFO, *PLOGC_COLNODE_INFO;

MOX_API int logc_init(const char* type);
MOX_API int logc_term(const char* type);
// pcn null: *pnum receives the server count. Otherwise *pnum records of the array pcn are
// filled (the count must be the server count).
MOX_API int logc_getnodelist(PLOGC_COLNODE_INFO pcn, int* pnum);
// Starts the collection of every record of the list pcn into ppath (absolute, created;
// empty: the configured directory).
MOX_API int logc_collect(PLOGC_COLNODE_INFO pcn, const char* ppath);
MOX_API int logc_getprogress(PLOGC_COLNODE_INFO pcn);
// Cancels the collection the list pcn takes part in and waits for its servers.
MOX_API int logc_cancel(PLOGC_COLNODE_INFO pcn);
