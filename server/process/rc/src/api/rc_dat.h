// Request and reply records of the API handlers that are not API records of their own
// (those are the MOX_ records of moxapi.h). Host order: the API server library converts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxapi.h"

struct RC_DAT_SRV_STOP_IN {
    int32_t opt;
};
static_assert(sizeof(RC_DAT_SRV_STOP_IN) == 4);

// Enumeration requests: a type filter (and for resources a group), empty for all.
struct RC_DAT_ENUM_GRP_IN {
    char type[32];
};
static_assert(sizeof(RC_DAT_ENUM_GRP_IN) == 32);
using RC_DAT_ENUM_MON_IN = RC_DAT_ENUM_GRP_IN;
using RC_DAT_ENUM_IC_IN = RC_DAT_ENUM_GRP_IN;
using RC_DAT_ENUM_NP_IN = RC_DAT_ENUM_GRP_IN;

struct RC_DAT_ENUM_RSC_IN {
    char type[32];
    char grpname[256];
};
static_assert(sizeof(RC_DAT_ENUM_RSC_IN) == 288);

// Every enumeration reply: a count, then `num` MOX_NAME records.
struct RC_DAT_ENUM_OUT {
    uint32_t num;
    MOX_NAME names[1];
};
static_assert(offsetof(RC_DAT_ENUM_OUT, names) == 4);
using RC_DAT_ENUM_SRV_OUT = RC_DAT_ENUM_OUT;
using RC_DAT_ENUM_GRP_OUT = RC_DAT_ENUM_OUT;
using RC_DAT_ENUM_RSC_OUT = RC_DAT_ENUM_OUT;
using RC_DAT_ENUM_MON_OUT = RC_DAT_ENUM_OUT;
using RC_DAT_ENUM_IC_OUT = RC_DAT_ENUM_OUT;

struct RC_DAT_GET_PARAM_IN {
    char name[256];
    uint32_t type;
    char path[128];
};
static_assert(sizeof(RC_DAT_GET_PARAM_IN) == 388);

struct RC_DAT_MON_CTRL_IN {
    char name[256];
    char type[32];
    int32_t ctrl;
    uint32_t wait;
};
static_assert(sizeof(RC_DAT_MON_CTRL_IN) == 296);

struct RC_DAT_SETEVT_IN {
    MOX_EVT_INFO info;
};
static_assert(sizeof(RC_DAT_SETEVT_IN) == 792);

// One row of the handler table.
typedef int (*PRCCTLCALLBACK)(void* idata, int idatasize, void** odata, int* odatasize);
struct rc_ctl_callback {
    int32_t idatasize;
    PRCCTLCALLBACK callback;
};
