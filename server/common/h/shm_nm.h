// Layout of the node-manager segment: a head, the node table and two resource tables
// (heartbeat and network-partition resources) whose slots carry one status per node slot.
#pragma once

#include <sys/times.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

struct shm_nm_pinfo {
    char type[32];
    int32_t pid;
};
static_assert(sizeof(shm_nm_pinfo) == 36);

constexpr int SHM_NM_PINFO_NUM = 8;

// svdowntime and svdowntm are the platform's clock_t and struct tm. The segment was laid out
// for 32-bit x86 (4 and 44 bytes, head of 1144); on x86_64 they are 8 and 56 bytes, so the
// head is 1160 bytes and every field from pinfo on sits 16 bytes later. All programs of one
// server share one build and therefore one layout.
struct shm_nm_head {
    int32_t hbint;
    int32_t hbto;
    int32_t hbdown;
    int32_t maxnode;
    int32_t maxrsc;
    int32_t maxnprsc;
    int32_t curnode;
    int32_t curtype;
    int32_t currsc;
    int32_t curnprsc;
    int32_t bootwait;
    int32_t bwflag;
    int32_t typenum;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    int32_t npreason;
    int32_t reserve5;
    clock_t svdowntime;
    struct tm svdowntm;
    shm_nm_pinfo pinfo[SHM_NM_PINFO_NUM];
    int32_t nppid;
    int32_t healthcheck;
    char reserve6[728];
};
static_assert(sizeof(clock_t) == 8 && sizeof(struct tm) == 56, "x86_64 layout expected");
static_assert(sizeof(shm_nm_head) == 1160);
static_assert(offsetof(shm_nm_head, npreason) == 64 && offsetof(shm_nm_head, svdowntime) == 72 &&
              offsetof(shm_nm_head, svdowntm) == 80 && offsetof(shm_nm_head, pinfo) == 136 &&
              offsetof(shm_nm_head, nppid) == 424 && offsetof(shm_nm_head, healthcheck) == 428);

struct shm_nm_node {
    char name[256];
    int32_t priority;
    int32_t status;
    int32_t status_enhance;
    int32_t reserved;
    int32_t currenthb;
    int32_t isolated;
    int32_t pingstatus;
    int32_t holdstatus;
    // How often this node manager has shown the server online: each step to online is a
    // life of that server as seen here, so a down, up and down again between two reads of
    // the status is told from one long down period.
    int32_t lives;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    int32_t reserve5;
    int32_t reserve6;
};
static_assert(sizeof(shm_nm_node) == 312);
static_assert(offsetof(shm_nm_node, pingstatus) == 280 &&
              offsetof(shm_nm_node, holdstatus) == 284 && offsetof(shm_nm_node, lives) == 288);

// A resource slot is this record followed by maxnode 32-bit per-server statuses; entry k
// belongs to node slot k.
struct shm_nm_resource {
    char name[256];
    char type[32];
    char descript[64];
    int32_t priority;
    int32_t status;
    int32_t reserved;
    int32_t reserve1;
    int32_t reserve2;
    int32_t reserve3;
    int32_t reserve4;
    int32_t reserve5;
};
static_assert(sizeof(shm_nm_resource) == 384);
static_assert(offsetof(shm_nm_resource, descript) == 288 &&
              offsetof(shm_nm_resource, priority) == 352);

constexpr std::size_t shm_nm_rsc_stride(std::size_t maxnode) {
    return sizeof(shm_nm_resource) + 4 * maxnode;
}

constexpr std::size_t shm_nm_size(std::size_t maxnode, std::size_t maxhbr, std::size_t maxnpr) {
    return sizeof(shm_nm_head) + maxnode * sizeof(shm_nm_node) +
           (maxhbr + maxnpr) * shm_nm_rsc_stride(maxnode);
}
static_assert(shm_nm_size(4, 8, 2) == 1160 + 1248 + 10 * 400);
