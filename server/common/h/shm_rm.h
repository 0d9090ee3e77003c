// Layout of the resource-management segment: a head, a fail area, the group slots (each a
// group record followed by its maxrsc resource records) and the monitor records.
// No field holds an address, so 32-bit and 64-bit programs share the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct shm_rm_head {
    char clname[32];
    int32_t clstatus;
    int32_t maxgrp;
    int32_t maxrsc;
    int32_t maxmon;
    int32_t curgrp;
    int32_t curmon;
    int32_t reserved;
    int32_t reserve1;
    int32_t reserve2;
    int32_t reserve3;
};
static_assert(sizeof(shm_rm_head) == 72);
static_assert(offsetof(shm_rm_head, maxgrp) == 36 && offsetof(shm_rm_head, curmon) == 52);

struct shm_rm_fail {
    char depend[32];
    int32_t dependtype;
    int32_t dependkind;
    int32_t action;
    int32_t reserved;
};
static_assert(sizeof(shm_rm_fail) == 48);

struct shm_rm_group {
    char name[32];
    char current[256];
    int32_t status;
    int32_t env;
    int32_t currsc;
    int32_t flag;
    int32_t count;
    int32_t reserved;
    int32_t reserve1;
    int32_t reserve2;
};
static_assert(sizeof(shm_rm_group) == 320);
static_assert(offsetof(shm_rm_group, status) == 288 && offsetof(shm_rm_group, currsc) == 296);

struct shm_rm_resource {
    char name[32];
    char type[32];
    char descript[128];
    unsigned char freebuff[128];
    int32_t cursvpri;
    int32_t status;
    int32_t curfo;
    int32_t reserved;
    int32_t reserve1;
    int32_t reserve2;
};
static_assert(sizeof(shm_rm_resource) == 344);
static_assert(offsetof(shm_rm_resource, freebuff) == 192 &&
              offsetof(shm_rm_resource, cursvpri) == 320);

// Records follow each other every 252 bytes, so the alive stamp is kept as bytes: an 8-byte
// clock_t would lose its alignment in every odd slot.
struct shm_rm_monitor {
    char name[32];
    char type[32];
    char descript[128];
    int32_t status;
    int32_t curfo;
    int32_t procinfo;
    int32_t instruct;
    int32_t monpid;
    int32_t targetpid;
    int32_t monret;
    int32_t monratio;
    int32_t instdata;
    int16_t curscript;
    int16_t currestart;
    int16_t curfinact;
    int16_t curerrinfocnt;
    int32_t simulation;
    unsigned char checkcnt[8];
    int32_t reserve;
};
static_assert(sizeof(shm_rm_monitor) == 252);
static_assert(offsetof(shm_rm_monitor, curscript) == 228 &&
              offsetof(shm_rm_monitor, simulation) == 236 &&
              offsetof(shm_rm_monitor, checkcnt) == 240);

constexpr std::size_t SHM_RM_HEAD_SIZE = sizeof(shm_rm_head) + sizeof(shm_rm_fail);

// Bytes of one group slot: the group record and room for maxrsc resources.
constexpr std::size_t shm_rm_group_stride(std::size_t maxrsc) {
    return sizeof(shm_rm_group) + maxrsc * sizeof(shm_rm_resource);
}

constexpr std::size_t shm_rm_size(std::size_t maxgrp, std::size_t maxrsc, std::size_t maxmon) {
    return SHM_RM_HEAD_SIZE + maxgrp * shm_rm_group_stride(maxrsc) +
           maxmon * sizeof(shm_rm_monitor);
}
static_assert(shm_rm_size(1, 1, 1) == 120 + 320 + 344 + 252);
