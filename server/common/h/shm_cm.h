// Layout of the common segment: settings, the single cluster action request, the
// process manager's progress and the per-daemon process records. Every program maps
// it with exactly these offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHMCM_PINFO_MAX 16
#define SHMCM_TEXT_SHORT 16
#define SHMCM_TEXT_NAME 32
#define SHMCM_TEXT_PATH 1024

/* Values of shm_cm.actstat (written only by the process manager). */
#define SHMCM_ACTSTAT_INIT 0
#define SHMCM_ACTSTAT_STARTING 1
#define SHMCM_ACTSTAT_STARTED 2
#define SHMCM_ACTSTAT_STOPPING 3
#define SHMCM_ACTSTAT_STOPPED 4

typedef struct shm_cm_pinfo {
    char type[SHMCM_TEXT_NAME]; /* empty: record free */
    char epath[SHMCM_TEXT_PATH];
    int32_t pid;
    int32_t reserved;
    int32_t recover;
    int32_t retry;
    int32_t healthcheck; /* clock ticks */
    int32_t reserve2;
} shm_cm_pinfo;

typedef struct shm_cm {
    char version[SHMCM_TEXT_SHORT];
    char edition[SHMCM_TEXT_SHORT];
    char ipath[SHMCM_TEXT_PATH];
    int32_t action;
    int32_t actstat;
    char acttype[SHMCM_TEXT_NAME];
    char name[SHMCM_TEXT_NAME];
    char dsttype[SHMCM_TEXT_NAME];
    char dstname[SHMCM_TEXT_NAME];
    int32_t ratio;
    int32_t rperiod;
    int32_t rrest;
    int32_t typenum;
    int32_t reserve1;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    char dummy[1024];
    shm_cm_pinfo pinfo[SHMCM_PINFO_MAX];
} shm_cm;

#ifdef __cplusplus
static_assert(sizeof(shm_cm_pinfo) == 1080, "shm_cm_pinfo layout");
static_assert(offsetof(shm_cm_pinfo, pid) == 1056, "shm_cm_pinfo layout");
static_assert(offsetof(shm_cm_pinfo, healthcheck) == 1072, "shm_cm_pinfo layout");
static_assert(offsetof(shm_cm, ipath) == 32, "shm_cm layout");
static_assert(offsetof(shm_cm, action) == 1056, "shm_cm layout");
static_assert(offsetof(shm_cm, acttype) == 1064, "shm_cm layout");
static_assert(offsetof(shm_cm, ratio) == 1192, "shm_cm layout");
/* ratio and rperiod are stored together as one aligned 64-bit word. */
static_assert(offsetof(shm_cm, rperiod) == offsetof(shm_cm, ratio) + 4 &&
                  offsetof(shm_cm, ratio) % 8 == 0,
              "shm_cm ratio pair");
static_assert(offsetof(shm_cm, typenum) == 1204, "shm_cm layout");
static_assert(offsetof(shm_cm, dummy) == 1224, "shm_cm layout");
static_assert(offsetof(shm_cm, pinfo) == 2248, "shm_cm layout");
static_assert(sizeof(shm_cm) == 19528, "shm_cm size is fixed for every program");
#endif
