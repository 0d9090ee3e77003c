// Reply records of the status requests: per-server tables whose entry i belongs to the
// server with id i. libmoxapisv's status workers read them at these offsets. Host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxapi.h"

// A server's name and one state word.
struct RC_DAT_SRVSTAT {
    MOX_NAME srvname;
    uint32_t stat;
};
static_assert(sizeof(RC_DAT_SRVSTAT) == 564);

struct RC_DAT_SRVSTAT_EX {
    MOX_NAME srvname;
    uint32_t srvstat;
    uint32_t srvstat2;
};
static_assert(sizeof(RC_DAT_SRVSTAT_EX) == 568);

struct RC_DAT_GET_SRVSTAT_OUT {
    uint32_t num;
    RC_DAT_SRVSTAT stats[1];
};
static_assert(offsetof(RC_DAT_GET_SRVSTAT_OUT, stats) == 4);

struct RC_DAT_GET_SRVSTAT_EX_OUT {
    uint32_t num;
    RC_DAT_SRVSTAT_EX stats[1];
};
static_assert(offsetof(RC_DAT_GET_SRVSTAT_EX_OUT, stats) == 4);

// Groups, resources and monitors: the object's name record, then the table.
struct RC_DAT_GET_OBJSTAT_OUT {
    MOX_NAME name;
    uint32_t num;
    RC_DAT_SRVSTAT stats[1];
};
static_assert(offsetof(RC_DAT_GET_OBJSTAT_OUT, stats) == 564);
using RC_DAT_GET_GRPSTAT_OUT = RC_DAT_GET_OBJSTAT_OUT;
using RC_DAT_GET_RSCSTAT_OUT = RC_DAT_GET_OBJSTAT_OUT;
using RC_DAT_GET_MONSTAT_OUT = RC_DAT_GET_OBJSTAT_OUT;

struct RC_DAT_GET_MONSTAT_EX_OUT {
    MOX_NAME name;
    uint32_t num;
    uint32_t norecovery;
    RC_DAT_SRVSTAT stats[1];
};
static_assert(offsetof(RC_DAT_GET_MONSTAT_EX_OUT, stats) == 568);

struct RC_DAT_GET_MONRET_OUT {
    uint32_t num;
    MOX_RESULT stats[1];
};
static_assert(offsetof(RC_DAT_GET_MONRET_OUT, stats) == 4);

struct RC_DAT_GET_MONRET_MON_OUT {
    int32_t result;
};
static_assert(sizeof(RC_DAT_GET_MONRET_MON_OUT) == 4);

struct RC_DAT_GET_ICSTAT_OUT {
    MOX_NAME name;
    uint32_t color;
    uint32_t num;
    RC_DAT_SRVSTAT stats[1];
};
static_assert(offsetof(RC_DAT_GET_ICSTAT_OUT, num) == 564);
static_assert(offsetof(RC_DAT_GET_ICSTAT_OUT, stats) == 568);

struct RC_DAT_GET_BOOTWAIT_STAT_OUT {
    uint32_t stat;
};
static_assert(sizeof(RC_DAT_GET_BOOTWAIT_STAT_OUT) == 4);

struct RC_DAT_GET_NPSTAT_OUT {
    int32_t ver;
    int32_t size;
    MOX_NAME name;
    uint32_t color;
    uint32_t num;
    RC_DAT_SRVSTAT stats[1];
};
static_assert(offsetof(RC_DAT_GET_NPSTAT_OUT, num) == 572);
static_assert(offsetof(RC_DAT_GET_NPSTAT_OUT, stats) == 576);
