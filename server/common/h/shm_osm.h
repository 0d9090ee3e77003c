// Layout of the outside-clusterware group segment: header, maxgrp group records, then
// maxgrp x maxmem member records (group g, server s at element g * maxmem + s).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHMOSM_GNAME_LEN 32
#define SHMOSM_PNAME_LEN 1024
#define SHMOSM_PUBDATA_LEN 256
#define SHMOSM_PRIDATA_LEN 96

typedef struct shm_osm_head {
    int32_t maxgrp;
    int32_t maxmem;
    int32_t curgrpnum;
    int32_t cursrvnum;
    int32_t reserve1;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    char reserve5[64];
    char reserve6[64];
} shm_osm_head;

typedef struct shm_osm_grp {
    char gname[SHMOSM_GNAME_LEN];
    int32_t reserve1;
    int32_t pid;
    char pname[SHMOSM_PNAME_LEN];
    int32_t reserve2;
} shm_osm_grp;

typedef struct shm_osm_mem {
    int32_t mid; /* -1: no member */
    int32_t pubsize;
    char pubdata[SHMOSM_PUBDATA_LEN];
    char reserve1[64];
    int32_t prisize;
    char pridata[SHMOSM_PRIDATA_LEN];
    char reserve2[64];
} shm_osm_mem;

#ifdef __cplusplus
static_assert(sizeof(shm_osm_head) == 160, "shm_osm_head layout");
static_assert(sizeof(shm_osm_grp) == 1068, "shm_osm_grp layout");
static_assert(offsetof(shm_osm_grp, pname) == 40, "shm_osm_grp layout");
static_assert(sizeof(shm_osm_mem) == 492, "shm_osm_mem layout");
static_assert(offsetof(shm_osm_mem, prisize) == 328, "shm_osm_mem layout");
static_assert(offsetof(shm_osm_mem, pridata) == 332, "shm_osm_mem layout");
#endif
