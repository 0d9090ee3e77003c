// Request and reply records of the time-information, server-clock, dependency-list,
// CPU-frequency and membership handlers. Host order: the API server library converts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxapi.h"

// Codes 69 (no `name`), 70 and 71.
struct RC_DAT_GET_TIMEINFO_IN {
    int32_t type;
    char srvname[256];
    char name[256];
};
static_assert(sizeof(RC_DAT_GET_TIMEINFO_IN) == 516);

// The one-element array marks where `num` consecutive entries begin, so sizeof is right for a
// single entry only; a reply of three takes 4 + 3 * sizeof(MOX_TIME_INFO) bytes.
struct RC_DAT_GET_TIMEINFO_OUT {
    uint32_t num;
    MOX_TIME_INFO info[1];
};
// Entries start directly behind the count; a member with 8-byte alignment in MOX_TIME_INFO would
// move them to offset 8 and stop the build here.
static_assert(offsetof(RC_DAT_GET_TIMEINFO_OUT, info) == 4);
using RC_DAT_GET_TIMEINFO_SRV_OUT = RC_DAT_GET_TIMEINFO_OUT;
using RC_DAT_GET_TIMEINFO_GRP_OUT = RC_DAT_GET_TIMEINFO_OUT;
using RC_DAT_GET_TIMEINFO_MON_OUT = RC_DAT_GET_TIMEINFO_OUT;

struct RC_DAT_CLEAR_TIMEINFO_IN {
    int32_t opt;
    char srvname[256];
    char target[256];
};
static_assert(sizeof(RC_DAT_CLEAR_TIMEINFO_IN) == 516);

struct RC_DAT_TIMEINFO_DELIVER_IN {
    uint32_t opt;
};
static_assert(sizeof(RC_DAT_TIMEINFO_DELIVER_IN) == 4);

struct RC_DAT_GET_RSC_DEPENDENCY_IN {
    uint32_t opt;
    char grpname[256];
    char rscname[256];
};
static_assert(sizeof(RC_DAT_GET_RSC_DEPENDENCY_IN) == 516);

struct RC_DAT_GET_RSC_DEPENDENCY_OUT {
    uint32_t num;
    MOX_NAME_INFO names[1];
};
static_assert(offsetof(RC_DAT_GET_RSC_DEPENDENCY_OUT, names) == 4);

struct RC_DAT_GET_SRVTIME_INFO_OUT {
    uint32_t num;
    MOX_SRVTIME_INFO info[1];
};
static_assert(offsetof(RC_DAT_GET_SRVTIME_INFO_OUT, info) == 4);

// Here the text comes first: 256 is a multiple of 4, so `opt` sits at offset 256 without padding
// and the record ends at 260.
struct RC_DAT_GRPWAIT_CANCEL_IN {
    char name[256];
    uint32_t opt;
};
static_assert(sizeof(RC_DAT_GRPWAIT_CANCEL_IN) == 260);

struct RC_DAT_SET_CPUFREQ_IN {
    char value[32];
};
static_assert(sizeof(RC_DAT_SET_CPUFREQ_IN) == 32);
