// Talk records between control daemons: request code 0x10000001, one record per subcode.
// A request opens with RC_TALKDAT {code}; the reply records carry no code except where a
// header word is part of the layout. Integers marked in the conversion tables travel in
// network order, texts as their bytes, doubles big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxapi.h"

// Fixes the byte layout of the requests and replies that the talk channel carries. The asker fills
// a request, the serving side reads its copy through the same struct, and the reply is laid out by
// the matching output record or, for a growing reply, by a head followed by entries. The
// conversion offsets, the size table and the serving side's text offsets are written out as
// numbers elsewhere, so a layout change must be carried into them by hand. The asserts on sizes do
// not notice two equally sized fields changing places.
struct RC_TALKDAT {
    int32_t code;
};
static_assert(sizeof(RC_TALKDAT) == 4);

// The values travel on the wire and also index the size table and the serving table, so they must
// stay as they are and without gaps; a new subcode goes at the end with a row in both.
enum {
    RC_TALK_GET_VER = 0,
    RC_TALK_GET_SHM = 1,
    RC_TALK_GET_GRP_STAT = 2,
    RC_TALK_GET_RSC_STAT = 3,
    RC_TALK_GET_MON_STAT = 4,
    RC_TALK_GET_RSC_FOCNT = 5,
    RC_TALK_GET_MON_FOCNT = 6,
    RC_TALK_GET_RSC_FREE = 7,
    RC_TALK_GET_GRP_SRV = 8,
    RC_TALK_SET_GRP_SRV = 9,
    RC_TALK_SRV_STOP = 10,
    RC_TALK_GRP_START = 11,
    RC_TALK_GRP_STOP = 12,
    RC_TALK_GRP_MOVE = 13,
    RC_TALK_TO_EXTEND = 14,
    RC_TALK_GET_GRP_END = 15,
    RC_TALK_GET_SHM2 = 16,
    RC_TALK_GET_GRP_FLG = 17,
    RC_TALK_SET_GRP_FLG = 18,
    RC_TALK_GET_VER_EX = 19,
    RC_TALK_GET_RSC_SRV = 20,
    RC_TALK_SET_RSC_SRV = 21,
    RC_TALK_RSC_START = 22,
    RC_TALK_RSC_STOP = 23,
    RC_TALK_SETEVT_ONE = 24,
    RC_TALK_GET_SRV_FLG = 25,
    RC_TALK_GET_NPRSCSVSTAT = 26,
    RC_TALK_GET_SHM3 = 27,
    RC_TALK_SET_FSTOP_FLG = 28,
    RC_TALK_GET_CPUFREQ = 29,
    RC_TALK_GET_MON_RET = 30,
    RC_TALK_GET_MON_STAT_EX = 31,
    RC_TALK_GET_LOCALTIME = 32,
    RC_TALK_GET_RSC_DATA = 33,
    RC_TALK_GET_TIMEINFO_SRV = 34,
    RC_TALK_GET_TIMEINFO_GRP = 35,
    RC_TALK_GET_TIMEINFO_MON = 36,
    RC_TALK_CLEAR_TIMEINFO = 37,
    RC_TALK_DELIVER_TIMEINFO = 38,
    RC_TALK_GET_BW_FLG = 39,
    RC_TALK_GET_SHMOSM = 40,
    RC_TALK_SET_OCWMINFO = 41,
    RC_TALK_CHK_RSCSTAT = 42,
    // Array length and exclusive upper bound at once: code 42 is accepted, 43 is refused.
    RC_TALK_NUM = 43,
};

// Requests that carry nothing but the code.
using RC_TALKDAT_GET_VER_IN = RC_TALKDAT;
using RC_TALKDAT_GET_SHM_IN = RC_TALKDAT;
using RC_TALKDAT_GET_GRP_END_IN = RC_TALKDAT;
using RC_TALKDAT_GET_SHM2_IN = RC_TALKDAT;
using RC_TALKDAT_GET_VER_EX_IN = RC_TALKDAT;
using RC_TALKDAT_GET_SRV_FLG_IN = RC_TALKDAT;
using RC_TALKDAT_GET_SHM3_IN = RC_TALKDAT;
using RC_TALKDAT_GET_CPUFREQ_IN = RC_TALKDAT;
using RC_TALKDAT_GET_LOCALTIME_IN = RC_TALKDAT;
using RC_TALKDAT_GET_RSC_DATA_IN = RC_TALKDAT;
using RC_TALKDAT_GET_BW_FLG_IN = RC_TALKDAT;

// Requests of one 32-byte object name (subcodes 2-8, 17, 30).
struct RC_TALKDAT_NAME_IN {
    // The code comes first in each request, so the receiver can read it before it knows which
    // record follows.
    RC_TALKDAT cmn;
    // The terminator must lie within the 32 bytes, which leaves 31 for the name itself. The
    // serving side refuses a request without one.
    char name[32];
};
static_assert(sizeof(RC_TALKDAT_NAME_IN) == 36);
using RC_TALKDAT_GET_GRP_STAT_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_RSC_STAT_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_MON_STAT_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_RSC_FOCNT_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_MON_FOCNT_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_RSC_FREE_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_GRP_SRV_IN = RC_TALKDAT_NAME_IN;
using RC_TALKDAT_GET_MON_RET_IN = RC_TALKDAT_NAME_IN;

// Replies of one integer (subcodes 2-6, 15, 17, 26, 30, 31).
struct RC_TALKDAT_INT_OUT {
    int32_t value;
};
static_assert(sizeof(RC_TALKDAT_INT_OUT) == 4);

struct RC_TALKDAT_GET_VER_OUT {
    char version[16];
    char edition[16];
};
static_assert(sizeof(RC_TALKDAT_GET_VER_OUT) == 32);

struct RC_TALKDAT_GET_RSC_FREE_OUT {
    char rscfree[128];
};
static_assert(sizeof(RC_TALKDAT_GET_RSC_FREE_OUT) == 128);

struct RC_TALKDAT_GET_GRP_SRV_OUT {
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_GET_GRP_SRV_OUT) == 256);

struct RC_TALKDAT_SET_GRP_SRV_IN {
    RC_TALKDAT cmn;
    char name[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_SET_GRP_SRV_IN) == 292);

struct RC_TALKDAT_SRV_STOP_IN {
    RC_TALKDAT cmn;
    // Any nonzero value counts as 1 when the order is carried out.
    int32_t all;
    uint32_t opt;
    uint32_t opt2;
};
static_assert(sizeof(RC_TALKDAT_SRV_STOP_IN) == 16);

// Group and resource orders (subcodes 11, 12, 13, 22, 23).
struct RC_TALKDAT_GRP_START_IN {
    RC_TALKDAT cmn;
    char name[32];
    // Starting and stopping a group pass this word on unchanged, while a move picks one of several
    // orders from its bits.
    uint32_t env;
};
static_assert(sizeof(RC_TALKDAT_GRP_START_IN) == 40);
using RC_TALKDAT_GRP_STOP_IN = RC_TALKDAT_GRP_START_IN;
using RC_TALKDAT_GRP_MOVE_IN = RC_TALKDAT_GRP_START_IN;
using RC_TALKDAT_RSC_START_IN = RC_TALKDAT_GRP_START_IN;
using RC_TALKDAT_RSC_STOP_IN = RC_TALKDAT_GRP_START_IN;

struct RC_TALKDAT_TO_EXTEND_IN {
    RC_TALKDAT cmn;
    int32_t ratio;
    int32_t time;
};
static_assert(sizeof(RC_TALKDAT_TO_EXTEND_IN) == 12);

struct RC_TALKDAT_SET_GRP_FLG_IN {
    RC_TALKDAT cmn;
    char name[32];
    int32_t grpflag;
};
static_assert(sizeof(RC_TALKDAT_SET_GRP_FLG_IN) == 40);

struct RC_TALKDAT_GET_VER_EX_OUT {
    char product[256];
    char version[16];
    char edition[16];
    char ostype[256];
    char instpath[1024];
};
static_assert(sizeof(RC_TALKDAT_GET_VER_EX_OUT) == 1568);
// 256 + 16 + 16 = 288 for the texts before it; adding the 256 of `ostype` puts `instpath` at 544.
static_assert(offsetof(RC_TALKDAT_GET_VER_EX_OUT, ostype) == 288);
static_assert(offsetof(RC_TALKDAT_GET_VER_EX_OUT, instpath) == 544);

struct RC_TALKDAT_GET_RSC_SRV_IN {
    RC_TALKDAT cmn;
    char grpname[32];
    char type[32];
    char name[32];
};
static_assert(sizeof(RC_TALKDAT_GET_RSC_SRV_IN) == 100);
using RC_TALKDAT_GET_RSC_SRV_OUT = RC_TALKDAT_GET_GRP_SRV_OUT;

struct RC_TALKDAT_SET_RSC_SRV_IN {
    RC_TALKDAT cmn;
    char grpname[32];
    char type[32];
    char name[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_SET_RSC_SRV_IN) == 356);

struct RC_TALKDAT_SETEVT_ONE_IN {
    RC_TALKDAT cmn;
    // Sits at offset 4 behind the code, so each offset inside MOX_EVT_INFO is 4 higher in this
    // record; both the conversion and the text check count from the start of the request.
    MOX_EVT_INFO info;
};
static_assert(sizeof(RC_TALKDAT_SETEVT_ONE_IN) == 796);

struct RC_TALKDAT_GET_SRV_FLG_OUT {
    RC_TALKDAT cmn;  // header word, 0
    int32_t bootwait;
    int32_t isolated;
    int32_t holdstat;
};
static_assert(sizeof(RC_TALKDAT_GET_SRV_FLG_OUT) == 16);

struct RC_TALKDAT_GET_NPRSCSVSTAT_IN {
    RC_TALKDAT cmn;
    char npname[256];
    int32_t svid;
};
static_assert(sizeof(RC_TALKDAT_GET_NPRSCSVSTAT_IN) == 264);

struct RC_TALKDAT_SET_FSTOP_FLG_IN {
    RC_TALKDAT cmn;
    // Index into the server map; the serving side refuses a value below 0 or not below the map's
    // count.
    int32_t svid;
    int32_t fstopflag;
};
static_assert(sizeof(RC_TALKDAT_SET_FSTOP_FLG_IN) == 12);

struct RC_TALKDAT_GET_CPUFREQ_OUT {
    RC_TALKDAT cmn;  // header word, 0
    char cpufreqstat[32];
};
static_assert(sizeof(RC_TALKDAT_GET_CPUFREQ_OUT) == 36);

struct RC_TALKDAT_GET_MON_STAT_EX_IN {
    RC_TALKDAT cmn;
    char name[32];
    // Needed only to look up the simulation flag; the monitor's state is looked up by name.
    char type[32];
};
static_assert(sizeof(RC_TALKDAT_GET_MON_STAT_EX_IN) == 68);

struct RC_TALKDAT_GET_LOCALTIME_OUT {
    char datestr[64];
};
static_assert(sizeof(RC_TALKDAT_GET_LOCALTIME_OUT) == 64);

struct RC_TALKDAT_GET_RSC_DATA_OUT {
    // 0 also when the server could not get the data; the averages are then 0 as well.
    int32_t use;
    // Spells out the gap that puts the first double at offset 8 even where doubles align to 4. The
    // conversion swaps at 8, 16, 24 and 32 and depends on it.
    char pad[4];
    double cpu_resource_data_average;
    double memory_resource_data_average;
    double cpu_predict_data_average;
    double memory_predict_data_average;
};
static_assert(sizeof(RC_TALKDAT_GET_RSC_DATA_OUT) == 40);
static_assert(offsetof(RC_TALKDAT_GET_RSC_DATA_OUT, cpu_resource_data_average) == 8);

struct RC_TALKDAT_GET_TIMEINFO_SRV_IN {
    RC_TALKDAT cmn;
    int32_t type;
};
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_SRV_IN) == 8);

struct RC_TALKDAT_GET_TIMEINFO_SRV_OUT {
    char starttime[64];
    char stoptime[64];
};
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_SRV_OUT) == 128);

struct RC_TALKDAT_GET_TIMEINFO_GRP_IN {
    RC_TALKDAT cmn;
    int32_t type;
    // The number of entries the asker expects; a server that finds another number returns an error
    // instead of a reply.
    int32_t num;
    char grpname[32];
};
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_GRP_IN) == 44);

struct RC_TALKDAT_GET_TIMEINFO_MON_IN {
    RC_TALKDAT cmn;
    int32_t type;
    int32_t num;
    char monname[32];
};
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_MON_IN) == 44);

struct RC_TALKDAT_TIMEINFO_GRP_ENTRY {
    // Group entries carry a second integer, `type`, that monitor entries lack, hence 104 bytes
    // against 100 and a conversion description for each.
    int32_t timetype;
    int32_t type;
    char name[32];
    char time[64];
};
static_assert(sizeof(RC_TALKDAT_TIMEINFO_GRP_ENTRY) == 104);

struct RC_TALKDAT_TIMEINFO_MON_ENTRY {
    int32_t timetype;
    char name[32];
    char time[64];
};
static_assert(sizeof(RC_TALKDAT_TIMEINFO_MON_ENTRY) == 100);

struct RC_TALKDAT_CLEAR_TIMEINFO_IN {
    RC_TALKDAT cmn;
    // Selects what is cleared: 0 everything, 1 server, 2 group and resource, 3 monitor. Other
    // values are refused.
    int32_t opt;
    char name[256];
};
static_assert(sizeof(RC_TALKDAT_CLEAR_TIMEINFO_IN) == 264);

struct RC_TALKDAT_DELIVER_TIMEINFO_IN {
    RC_TALKDAT cmn;
    int32_t opt;
};
static_assert(sizeof(RC_TALKDAT_DELIVER_TIMEINFO_IN) == 8);

struct RC_TALKDAT_GET_BW_FLG_OUT {
    RC_TALKDAT cmn;  // header word, 0
    int32_t bootwait;
};
static_assert(sizeof(RC_TALKDAT_GET_BW_FLG_OUT) == 8);

struct RC_TALKDAT_GET_SHMOSM_IN {
    RC_TALKDAT cmn;
    int32_t ocwgrpid;
};
static_assert(sizeof(RC_TALKDAT_GET_SHMOSM_IN) == 8);

struct RC_TALKDAT_SET_OCWMINFO_IN {
    RC_TALKDAT cmn;
    MOX_OCW_MINFO ocwminfo;
};
static_assert(sizeof(RC_TALKDAT_SET_OCWMINFO_IN) == 436);

struct RC_TALKDAT_CHK_RSCSTAT_IN {
    RC_TALKDAT cmn;
    int32_t opt;
};
static_assert(sizeof(RC_TALKDAT_CHK_RSCSTAT_IN) == 8);

struct RC_TALKDAT_CHK_RSCSTAT_OUT {
    int32_t bpending;
    int32_t bfailure;
    int32_t reserve1;
    int32_t reserve2;
};
static_assert(sizeof(RC_TALKDAT_CHK_RSCSTAT_OUT) == 16);

// Growing replies: a head with the count, then `num` entries.
struct RC_TALKDAT_GRPSRV {
    char grpname[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_GRPSRV) == 288);
struct RC_TALKDAT_GET_SHM_OUT {
    int32_t ratio;
    int32_t ratioperiod;
    int32_t ratiorestperiod;
    // Last word of the head on purpose: the count is looked for in the 4 bytes before the first
    // entry.
    int32_t num;
};
static_assert(sizeof(RC_TALKDAT_GET_SHM_OUT) == 16);

struct RC_TALKDAT_GRPFLG {
    char grpname[32];
    int32_t grpflag;
};
static_assert(sizeof(RC_TALKDAT_GRPFLG) == 36);
struct RC_TALKDAT_GET_SHM2_OUT {
    int32_t num;
};

struct RC_TALKDAT_RSCSRV {
    char grpname[32];
    char rsctype[32];
    char rscname[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_RSCSRV) == 352);
struct RC_TALKDAT_GET_SHM3_OUT {
    int32_t num;
};

struct RC_TALKDAT_GET_SHMOSM_OUT {
    // The entries behind this count have the size and fields of the API's own "ocwminfo" record.
    int32_t num;
};

struct RC_TALKDAT_GET_TIMEINFO_GRP_OUT {
    int32_t num;
};
struct RC_TALKDAT_GET_TIMEINFO_MON_OUT {
    int32_t num;
};

// One row of the subcode table: the smallest request (code included) and the reply block
// allocated before serving (0: no reply).
struct rc_talkctl_callback {
    // A longer request is accepted, but the bytes beyond this size are not looked at.
    int32_t idatasize;
    // For a growing reply this covers the head alone, for example 16 for GET_SHM, so a reply with
    // entries needs more room than this.
    int32_t odatasize;
};
extern const rc_talkctl_callback rc_api_talkctl_callbacks[RC_TALK_NUM];
