// Layout of the event ring segment: a header followed by maxevt records, each event
// stamped with a running sequence number so readers can catch up on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHMEVT_NAME_LEN 256

typedef struct shm_evt_list {
    uint32_t cnt; /* events stored so far = sequence number of the next one */
    int32_t next; /* ring record the next event overwrites */
    int32_t maxevt;
    int32_t reserved;
    int32_t reserve1;
    int32_t reserve2;
} shm_evt_list;

typedef struct shm_evt_info {
    int32_t ver;
    int32_t size;
    uint32_t eventid; /* 0: record holds no event */
    uint32_t seqno;
    char srcname[SHMEVT_NAME_LEN];
    char srcsrv[SHMEVT_NAME_LEN];
    char dstsrv[SHMEVT_NAME_LEN];
    int32_t reserved;
    int32_t reserve1;
} shm_evt_info;

#ifdef __cplusplus
static_assert(sizeof(shm_evt_list) == 24, "shm_evt_list layout");
static_assert(sizeof(shm_evt_info) == 792, "shm_evt_info layout");
static_assert(offsetof(shm_evt_info, srcname) == 16, "shm_evt_info layout");
static_assert(offsetof(shm_evt_info, dstsrv) == 528, "shm_evt_info layout");
static_assert(offsetof(shm_evt_info, reserved) == 784, "shm_evt_info layout");
#endif
