// The web manager's requests to the mirror agent and the results it reads: mirror-disk
// and hybrid-disk lists, states, sizes, percentages, recovery, isolation and activation.
// Same rules as agt_proto.h: 32-bit x86 layout, 4-byte alignment, network byte order,
// 64-bit sizes as two halves with the more significant first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agt_proto.h"

#pragma pack(push, 4)

// Names travel as fixed arrays, unused tail included, so this length is part of the wire format:
// changing it moves the fields behind a server name and needs the same change in the peer. The
// asserts at the end of the file stop the build when an offset moves.
constexpr int AGT_WEB_SRV_NAME = 256;
// Much shorter than the 1024 bytes of AGT_ALIAS_SIZE, so a mirror disk name that fits its own
// records may not fit a hybrid one.
constexpr int AGT_WEB_HD_ALIAS = 32;

// Request ids of the web manager.
enum : int32_t {
    // The values are wire numbers and can't be renumbered. They share one number space with the
    // agent's other requests: 45 and 53 of agt_recovery.h fall in the gaps here, so check those
    // headers too before adding an id.
    AGT_WEB_RECOVERY = 24,
    AGT_WEB_NMP_LIST = 29,
    AGT_WEB_NMP_DETAIL = 30,
    AGT_WEB_DIFF_PERCENT = 32,
    AGT_WEB_MIRROR_STATUS = 36,
    AGT_WEB_SYNCMODE = 48,
    AGT_WEB_ISOLATE = 54,
    AGT_WEB_ACTIVE = 56,
    AGT_WEB_HD_LIST = 58,
    AGT_WEB_HD_GROUPS = 59,
    AGT_WEB_HD_CURRENT = 60,
    AGT_WEB_HD_RECOVERY = 61,
};

// struct tm as the 32-bit peer lays it out (nine ints, the offset and the zone pointer).
typedef struct AGT_TM {
    // Eleven 4-byte words make 44 bytes. A 64-bit Linux struct tm is larger, since its offset and
    // pointer take 8 bytes each, so fill this field by field and convert each int to network order
    // rather than copying the native struct.
    int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
    int32_t tm_gmtoff;
    // Holds the place of a pointer in the peer's address space; the number means nothing in
    // another process and must not be followed.
    uint32_t tm_zone;
} AGT_TM;

// A request that carries only a mirror disk name (30, 32, 36, 48).
typedef struct AGENT_REQUEST_MDALIAS_WEB {
    AGENT_REQUEST header;
    char mdalias[AGT_ALIAS_SIZE];
} AGENT_REQUEST_MDALIAS_WEB;

// A request that carries only a hybrid disk name (59, 60).
typedef struct AGENT_REQUEST_HDALIAS_WEB {
    AGENT_REQUEST header;
    char hdalias[AGT_WEB_HD_ALIAS];
} AGENT_REQUEST_HDALIAS_WEB;

// The two flags come before the names. With the 92-byte request header they sit at 92 and 96, the
// alias at 100 and the server name at 1124.
typedef struct AGENT_REQUEST_RECOVERY_WEB {
    AGENT_REQUEST header;
    int32_t actionFlag;
    int32_t ignoreflag;
    char mdalias[AGT_ALIAS_SIZE];
    char sourceserver[AGT_WEB_SRV_NAME];
} AGENT_REQUEST_RECOVERY_WEB;

typedef struct AGENT_REQUEST_HDRECOVERY_WEB {
    AGENT_REQUEST header;
    int32_t actionflag;
    int32_t ignoreflag;
    // Named like the mirror disk field of the other records but only 32 bytes long, which puts
    // sourceserver at 132 instead of 1124. The two recovery requests therefore can't be read
    // through one another's type.
    char mdalias[AGT_WEB_HD_ALIAS];
    char sourceserver[AGT_WEB_SRV_NAME];
    char destserver[AGT_WEB_SRV_NAME];
} AGENT_REQUEST_HDRECOVERY_WEB;

// Has the same total size as the activation request (1376) but a different field order, so the
// length of a message can't tell the two apart; only the request id can.
typedef struct AGENT_REQUEST_ISOLATE_WEB {
    AGENT_REQUEST header;
    int32_t actionFlag;
    char mdalias[AGT_ALIAS_SIZE];
    char servername[AGT_WEB_SRV_NAME];
} AGENT_REQUEST_ISOLATE_WEB;

typedef struct AGENT_REQUEST_ACTIVE_WEB {
    AGENT_REQUEST header;
    char mdalias[AGT_ALIAS_SIZE];
    char servername[AGT_WEB_SRV_NAME];
    // The flag comes last here, at 1372, while the isolation request has it at 92, right behind
    // the header. Code shared between the two must not assume a common prefix beyond the header.
    int32_t actionflag;
} AGENT_REQUEST_ACTIVE_WEB;

// 616 bytes made of 4-byte fields and character arrays, so there is no hidden padding. The
// integers, those inside both AGT_TM members included, need byte-order conversion; the names
// don't.
typedef struct DM_RECOVERY_INFO {
    int32_t status;
    char sourceServer[AGT_WEB_SRV_NAME];
    char destServer[AGT_WEB_SRV_NAME];
    int32_t percent;
    AGT_TM used_time;
    AGT_TM left_time;
    int32_t current_iteration;
    int32_t total_iteration;
} DM_RECOVERY_INFO;

typedef struct AGENT_RESULT_RECOVERY_WEB {
    AGENT_RESULT header;
    DM_RECOVERY_INFO info;
} AGENT_RESULT_RECOVERY_WEB;

// Result 29: the count, then that many names (PG_NMP_NAME of mdfunc.h).
typedef struct AGENT_RESULT_GETNMPLIST_WEB {
    AGENT_RESULT header;
    // Comes straight after the 8-byte result header. A reader has to bound this number by the room
    // it has before walking the names, as the array below is declared with 8 entries.
    int32_t nmp_count;
    // Entry i starts at 12 + 1040 * i, so the third name is at 2092 and a full array ends at 8332.
    PG_NMP_NAME names[8];
} AGENT_RESULT_GETNMPLIST_WEB;

// One server's entry of 1296 bytes: 256 + 1024 for the two strings, then two 8-byte sizes from
// 1280.
typedef struct PG_NMP_DEVICE_SIZE {
    char servername[AGT_WEB_SRV_NAME];
    char dppath[AGT_ALIAS_SIZE];
    MR_DEV_SIZE dev_size;
    MR_DEV_SIZE nmp_size;
} PG_NMP_DEVICE_SIZE;

typedef struct AGENT_RESULT_GETNMPDETAIL_WEB {
    AGENT_RESULT header;
    char mdalias[AGT_ALIAS_SIZE];
    // Exactly two entries with no count in front, so a reader has to go by the server name in an
    // entry to know whose sizes it holds.
    PG_NMP_DEVICE_SIZE size[2];
} AGENT_RESULT_GETNMPDETAIL_WEB;

typedef struct PG_NMP_DIFF_PERCENT {
    char serverName[AGT_WEB_SRV_NAME];
    int32_t diffpercent;
    int32_t fspercent;
} PG_NMP_DIFF_PERCENT;

typedef struct AGENT_RESULT_GETDIFFPER_WEB {
    AGENT_RESULT header;
    PG_NMP_DIFF_PERCENT per[2];
    // A separate figure for the whole result, at 536 behind both entries; it is not part of either
    // server's record.
    int32_t diffpercent;
} AGENT_RESULT_GETDIFFPER_WEB;

// 256 bytes of name and eight integers, 288 in all. The hybrid record PG_CURRENT_GRP_INFO has
// several of the same fields in another order, so the two need separate conversion code.
typedef struct PG_MIRROR_STATUSINFO {
    char serverName[AGT_WEB_SRV_NAME];
    int32_t color;
    int32_t lastupdatetm;
    int32_t mirrorbrktm;
    int32_t mediaerr;
    int32_t driverStatus;
    int32_t activeStatus;
    int32_t isolate;
    int32_t dirty;
} PG_MIRROR_STATUSINFO;

typedef struct AGENT_RESULT_GETMIRRORSTATUS_WEB {
    AGENT_RESULT header;
    int32_t mirrorstatus;
    PG_MIRROR_STATUSINFO info[2];
    // Follows the two-entry array, at 12 + 2 * 288 = 588; adding a field to the entry moves it by
    // twice the field's size.
    int32_t mdcstatus;
} AGENT_RESULT_GETMIRRORSTATUS_WEB;

// Both server names come first, so the three integers start at 512 here and at 520 in the result.
typedef struct DM_MIRROR_STATUS_EX {
    char servername1[AGT_WEB_SRV_NAME];
    char servername2[AGT_WEB_SRV_NAME];
    int32_t syncmode;
    int32_t syncswitch;
    int32_t diffflag;
} DM_MIRROR_STATUS_EX;

typedef struct AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB {
    AGENT_RESULT header;
    DM_MIRROR_STATUS_EX ex;
} AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB;

typedef struct PG_NMP_HD_NAME {
    char hdalias[AGT_WEB_HD_ALIAS];
    // Keeps the entry at 48 bytes, and so is part of the stride of the list: entry 1 starts at 12
    // + 48 = 60.
    char reserve[16];
} PG_NMP_HD_NAME;

typedef struct AGENT_RESULT_GETHDNMPLIST_WEB {
    AGENT_RESULT header;
    int32_t nmp_count;
    PG_NMP_HD_NAME names[8];
} AGENT_RESULT_GETHDNMPLIST_WEB;

// Mixes names, integers and 64-bit sizes. The strings end at 1540 and six integers follow, which
// puts dev_size at 1564, a multiple of 4 but not of 8. Aligning sizes to 8 bytes would insert a
// gap and break the layout.
typedef struct PG_CURRENT_GRP_INFO {
    int32_t servercount;
    char grpname[AGT_WEB_SRV_NAME];
    char curservername[AGT_WEB_SRV_NAME];
    char dppath[AGT_ALIAS_SIZE];
    int32_t lastupdatetm;
    int32_t mirrorbrktm;
    int32_t color;
    int32_t isolate;
    int32_t dirty;
    int32_t activestatus;
    MR_DEV_SIZE dev_size;
    MR_DEV_SIZE nmp_size;
    int32_t mediaerr;
    char reserve[16];
} PG_CURRENT_GRP_INFO;

typedef struct AGENT_RESULT_GETCURRENTINFO_WEB {
    AGENT_RESULT header;
    int32_t sync_mode;
    int32_t sync_switch;
    int32_t diff_recovery;
    // Two fixed entries of 1600 bytes, from 20 to 3220, with one more integer behind them.
    PG_CURRENT_GRP_INFO grp[2];
    int32_t mdcstatus;
} AGENT_RESULT_GETCURRENTINFO_WEB;

#pragma pack(pop)

static_assert(sizeof(AGT_TM) == 44);
static_assert(sizeof(AGENT_REQUEST_MDALIAS_WEB) == 1116);
static_assert(sizeof(AGENT_REQUEST_HDALIAS_WEB) == 124);
// Offsets are checked as well as the size because swapping two fields of equal length would leave
// the size unchanged.
static_assert(sizeof(AGENT_REQUEST_RECOVERY_WEB) == 1380 &&
              offsetof(AGENT_REQUEST_RECOVERY_WEB, ignoreflag) == 96 &&
              offsetof(AGENT_REQUEST_RECOVERY_WEB, mdalias) == 100 &&
              offsetof(AGENT_REQUEST_RECOVERY_WEB, sourceserver) == 1124);
static_assert(sizeof(AGENT_REQUEST_HDRECOVERY_WEB) == 644 &&
              offsetof(AGENT_REQUEST_HDRECOVERY_WEB, mdalias) == 100 &&
              offsetof(AGENT_REQUEST_HDRECOVERY_WEB, sourceserver) == 132 &&
              offsetof(AGENT_REQUEST_HDRECOVERY_WEB, destserver) == 388);
static_assert(sizeof(AGENT_REQUEST_ISOLATE_WEB) == 1376 &&
              offsetof(AGENT_REQUEST_ISOLATE_WEB, mdalias) == 96 &&
              offsetof(AGENT_REQUEST_ISOLATE_WEB, servername) == 1120);
static_assert(sizeof(AGENT_REQUEST_ACTIVE_WEB) == 1376 &&
              offsetof(AGENT_REQUEST_ACTIVE_WEB, servername) == 1116 &&
              offsetof(AGENT_REQUEST_ACTIVE_WEB, actionflag) == 1372);
// The result header adds 8 to each offset in DM_RECOVERY_INFO: percent is at 4 + 256 + 256 = 516
// there and at 524 here.
static_assert(sizeof(AGENT_RESULT_RECOVERY_WEB) == 624 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.sourceServer) == 12 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.destServer) == 268 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.percent) == 524 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.used_time) == 528 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.left_time) == 572 &&
              offsetof(AGENT_RESULT_RECOVERY_WEB, info.current_iteration) == 616);
static_assert(sizeof(PG_NMP_NAME) == 1040 && sizeof(AGENT_RESULT_GETNMPLIST_WEB) == 8332 &&
              offsetof(AGENT_RESULT_GETNMPLIST_WEB, names) == 12);
static_assert(sizeof(PG_NMP_DEVICE_SIZE) == 1296 &&
              offsetof(PG_NMP_DEVICE_SIZE, dev_size) == 1280 &&
              offsetof(AGENT_RESULT_GETNMPDETAIL_WEB, size) == 1032 &&
              sizeof(AGENT_RESULT_GETNMPDETAIL_WEB) == 3624);
static_assert(sizeof(PG_NMP_DIFF_PERCENT) == 264 && sizeof(AGENT_RESULT_GETDIFFPER_WEB) == 540 &&
              offsetof(AGENT_RESULT_GETDIFFPER_WEB, diffpercent) == 536);
static_assert(sizeof(PG_MIRROR_STATUSINFO) == 288 &&
              offsetof(AGENT_RESULT_GETMIRRORSTATUS_WEB, info) == 12 &&
              offsetof(AGENT_RESULT_GETMIRRORSTATUS_WEB, mdcstatus) == 588 &&
              sizeof(AGENT_RESULT_GETMIRRORSTATUS_WEB) == 592);
static_assert(sizeof(AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB) == 532 &&
              offsetof(AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB, ex.diffflag) == 528);
static_assert(sizeof(PG_NMP_HD_NAME) == 48 && sizeof(AGENT_RESULT_GETHDNMPLIST_WEB) == 396);
// Result 59 (the records of mdfunc_shm.h): two blocks of the group head, each followed
// by `srvNum` server entries.
static_assert(offsetof(PG_HD_SVG_STATUS, srvNum) == 288 &&
              offsetof(PG_HD_SVG_STATUS, srvStatList) == 292 && sizeof(PG_HD_SERVER_STATUS) == 260);
static_assert(sizeof(PG_CURRENT_GRP_INFO) == 1600 &&
              offsetof(PG_CURRENT_GRP_INFO, lastupdatetm) == 1540 &&
              offsetof(PG_CURRENT_GRP_INFO, dev_size) == 1564 &&
              offsetof(PG_CURRENT_GRP_INFO, mediaerr) == 1580 &&
              offsetof(AGENT_RESULT_GETCURRENTINFO_WEB, grp) == 20 &&
              offsetof(AGENT_RESULT_GETCURRENTINFO_WEB, mdcstatus) == 3220 &&
              sizeof(AGENT_RESULT_GETCURRENTINFO_WEB) == 3224);
