// The log settings segment: level, size and log type in force for every module type,
// one System V segment per server (key: ftok("<install path>/work/ipc/event.key", 'e')).
// moxevent creates it (mode 0644) and is its only writer; every other process attaches
// read-only (log_init does so). Any program may read a module's level without a handle:
//
//     shmlog_attach(nullptr, instpath, nullptr);     // 6: moxevent has not run yet
//     int level, size, logtype;
//     if (shmlog_getloginfo("rc", &level, &size, &logtype) == 0) ...
//     shmlog_detach();
//
// libmoxlog exports these functions; moxevent links the static target `moxshmlog`,
// which carries its own copy of the module (and the only one that may create and set).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mox_export.h"

#define SHMLOG_MAXTYPE 256
#define SHMLOG_TYPE_LEN 32
#define SHMLOG_KEYDIR "work/ipc"
#define SHMLOG_KEYFILE "event.key"
#define SHMLOG_PROJID 'e'
#define SHMLOG_MODE 0644

// Results.
#define SHMLOG_SUCCESS 0
#define SHMLOG_ERR_NOTATTACHED 1
#define SHMLOG_ERR_PARAM 2
#define SHMLOG_ERR_NOSPACE 3
#define SHMLOG_ERR_NOTFOUND 4
#define SHMLOG_ERR_FTOK 5
#define SHMLOG_ERR_SHMGET 6
#define SHMLOG_ERR_SHMAT 7
#define SHMLOG_ERR_SMALLBUF 9
#define SHMLOG_ERR_LOCK 10
#define SHMLOG_ERR_KEYFILE 11
#define SHMLOG_ERR_KEYDIR 12
#define SHMLOG_ERR_KEYFILE_OPEN 13
#define SHMLOG_ERR_READONLY 14  // set/create through a read-only attachment

typedef struct shm_log_info {
    char type[SHMLOG_TYPE_LEN];  // empty: free entry
    int32_t level;
    int32_t size;
    int32_t logtype;
} shm_log_info;

typedef struct shm_log {
    int32_t maxtype;
    int32_t curtype;
    shm_log_info loginfo[SHMLOG_MAXTYPE];
} shm_log;

#ifdef __cplusplus
static_assert(sizeof(shm_log_info) == 44);
static_assert(sizeof(shm_log) == 11272);
static_assert(offsetof(shm_log, loginfo) == 8);
#endif

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

// trace: a log handle for the module's own trace lines, or null (all callers pass null).
MOX_API int shmlog_create(LOGLIB_OBJ* trace, const char* instpath);
MOX_API int shmlog_attach(LOGLIB_OBJ* trace, const char* instpath, void* unused);
MOX_API int shmlog_detach(void);
MOX_API int shmlog_delete(void);
// 0 for level, size or logtype leaves that field unchanged. Only the creator may set.
MOX_API int shmlog_setloginfo(const char* type, int level, int size, int logtype);
MOX_API int shmlog_getloginfo(const char* type, int* level, int* size, int* logtype);
// Lists the registered types, each NUL-terminated, plus a final NUL. A null buf asks
// for the size needed.
MOX_API int shmlog_enumtype(char* buf, int* size);
