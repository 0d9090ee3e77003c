// Request handlers of the control daemon as the rest of the daemon sees them: the API
// start and stop, the handlers called directly, the server-to-server talk channel and its
// records. Every talk record opens with RC_TALKDAT; integers travel in network order.
#pragma once

#include <cstdint>

#include "moxapi.h"

// Fixes the byte layouts that servers exchange over the talk channel, beside the prototypes of the
// handlers that work with them. The subcode in the leading RC_TALKDAT tells which struct describes
// the rest of a request. Replies of variable length carry a count, directly followed by that many
// entries. The static_asserts pin the sizes because both ends must agree on each offset: a field
// that changes size stops the build, but two swapped fields of equal size go unnoticed.
struct RC_TALKDAT {
    int32_t code;
};

// Talk subcodes.
enum {
    // The values are explicit because they travel in RC_TALKDAT.code; renumbering one would make
    // servers with different builds misread each other's orders.
    RC_TALK_GET_SHM = 1,
    RC_TALK_GET_GRP_STAT = 2,
    RC_TALK_GET_RSC_STAT = 3,
    RC_TALK_GET_GRP_SRV = 8,
    RC_TALK_SET_GRP_SRV = 9,
    RC_TALK_GRP_START = 11,
    RC_TALK_GRP_STOP = 12,
    RC_TALK_GRP_MOVE = 13,
    RC_TALK_TO_EXTEND = 14,
    RC_TALK_GET_SHM2 = 16,
    RC_TALK_SET_GRP_FLG = 18,
    RC_TALK_SET_RSC_SRV = 21,
    RC_TALK_RSC_STOP = 23,
    RC_TALK_SETEVT_ONE = 24,
    RC_TALK_GET_SRV_FLG = 25,
    RC_TALK_GET_SHM3 = 27,
    RC_TALK_SET_FSTOP_FLG = 28,
    RC_TALK_GET_LOCALTIME = 32,
    RC_TALK_GET_BW_FLG = 39,
    RC_TALK_GET_SHMOSM = 40,
    RC_TALK_SET_OCWMINFO = 41,
    // Greater than each code above, not the number of codes listed; the numbering has gaps.
    RC_TALK_NUM = 43,
};

struct RC_TALKDAT_GRP_START_IN {
    RC_TALKDAT cmn;
    char name[32];
    uint32_t env;
};
static_assert(sizeof(RC_TALKDAT_GRP_START_IN) == 40);

struct RC_TALKDAT_GET_GRP_STAT_IN {
    RC_TALKDAT cmn;
    char name[32];
};
static_assert(sizeof(RC_TALKDAT_GET_GRP_STAT_IN) == 36);

struct RC_TALKDAT_GET_GRP_STAT_OUT {
    RC_TALKDAT cmn;
    int32_t grpstat;
};
static_assert(sizeof(RC_TALKDAT_GET_GRP_STAT_OUT) == 8);

struct RC_TALKDAT_SET_GRP_SRV_IN {
    RC_TALKDAT cmn;
    char name[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_SET_GRP_SRV_IN) == 292);

struct RC_TALKDAT_SET_RSC_SRV_IN {
    RC_TALKDAT cmn;
    char grpname[32];
    char type[32];
    char name[32];
    char srvname[256];
};
static_assert(sizeof(RC_TALKDAT_SET_RSC_SRV_IN) == 356);

// As long as RC_TALKDAT_GRP_START_IN (4 + 32 + 4 = 40 bytes), so the length alone cannot tell the
// two apart; the subcode has to.
struct RC_TALKDAT_SET_GRP_FLG_IN {
    RC_TALKDAT cmn;
    char name[32];
    int32_t grpflag;
};
static_assert(sizeof(RC_TALKDAT_SET_GRP_FLG_IN) == 40);

struct RC_TALKDAT_SET_FSTOP_FLG_IN {
    RC_TALKDAT cmn;
    int32_t svid;
    int32_t fstopflag;
};
static_assert(sizeof(RC_TALKDAT_SET_FSTOP_FLG_IN) == 12);

struct RC_TALKDAT_TO_EXTEND_IN {
    RC_TALKDAT cmn;
    int32_t ratio;
    int32_t time;
};
static_assert(sizeof(RC_TALKDAT_TO_EXTEND_IN) == 12);

// The size of 796 leaves 792 bytes for the event after the 4-byte header, so a change in the size
// of MOX_EVT_INFO breaks this record too.
struct RC_TALKDAT_SETEVT_ONE_IN {
    RC_TALKDAT cmn;
    MOX_EVT_INFO info;
};
static_assert(sizeof(RC_TALKDAT_SETEVT_ONE_IN) == 796);

struct RC_TALKDAT_GET_SRV_FLG_OUT {
    RC_TALKDAT cmn;
    int32_t bootwait;
    int32_t isolated;
    int32_t holdstat;
};
static_assert(sizeof(RC_TALKDAT_GET_SRV_FLG_OUT) == 16);

// Its 8 bytes match the start of RC_TALKDAT_GET_SRV_FLG_OUT: bootwait sits at offset 4 in both.
struct RC_TALKDAT_GET_BW_FLG_OUT {
    RC_TALKDAT cmn;
    int32_t bootwait;
};
static_assert(sizeof(RC_TALKDAT_GET_BW_FLG_OUT) == 8);

struct RC_TALKDAT_GET_SHMOSM_IN {
    RC_TALKDAT cmn;
    int32_t ocwgrpid;
};
static_assert(sizeof(RC_TALKDAT_GET_SHMOSM_IN) == 8);

// Replies of the state synchronisation (no header: the counts open them).
struct RC_TALKDAT_GRPSRV {
    char grpname[32];
    char srvname[256];
};
// The entries begin at byte 16, so num = 3 makes a reply of 16 + 3 * 288 = 880 bytes.
struct RC_TALKDAT_GET_SHM_OUT {
    int32_t ratio;
    int32_t ratioperiod;
    int32_t ratiorestperiod;
    int32_t num;
    // followed by num RC_TALKDAT_GRPSRV
};
static_assert(sizeof(RC_TALKDAT_GRPSRV) == 288 && sizeof(RC_TALKDAT_GET_SHM_OUT) == 16);

struct RC_TALKDAT_GRPFLG {
    char grpname[32];
    int32_t grpflag;
};
struct RC_TALKDAT_GET_SHM2_OUT {
    int32_t num;
    // followed by num RC_TALKDAT_GRPFLG
};
static_assert(sizeof(RC_TALKDAT_GRPFLG) == 36);

struct RC_TALKDAT_RSCSRV {
    char grpname[32];
    char rsctype[32];
    char rscname[32];
    char srvname[256];
};
// With num = 2 the reply takes 4 + 2 * 352 = 708 bytes.
struct RC_TALKDAT_GET_SHM3_OUT {
    int32_t num;
    // followed by num RC_TALKDAT_RSCSRV
};
static_assert(sizeof(RC_TALKDAT_RSCSRV) == 352);

struct RC_TALKDAT_GET_SHMOSM_OUT {
    int32_t num;
    // followed by num MOX_OCW_MINFO
};

// The RC_DAT records carry no RC_TALKDAT, so their first field is at offset 0.
struct RC_DAT_SRV_STOP_IN {
    int32_t opt;
};
static_assert(sizeof(RC_DAT_SRV_STOP_IN) == 4);

// sizeof already counts one name, which matters when the size for `num` names is worked out.
struct RC_DAT_ENUM_OUT {
    uint32_t num;
    MOX_NAME names[1];
};

struct RC_DAT_ENUM_RSC_IN {
    char type[32];
    char grpname[256];
};
static_assert(sizeof(RC_DAT_ENUM_RSC_IN) == 288);

int rc_api_init(void);
int rc_api_term(void);
// The callback the API server library calls for every request.
int rc_api_callback(int code, void* in, int insize, void** out, int* outsize);
int rc_api_rctalk_callback(void* in, int insize, void** out, int* outsize);
// Takes no size, so the length of the request has to follow from `code`; the reply converter below
// gets one because some replies grow with their count.
int rc_api_convert_rctalk_idata(int code, void* data, int hton);
int rc_api_convert_rctalk_odata(int code, void* data, int size, int hton);
int rc_api_srv_stop(void* in, int insize, void** out, int* outsize);
int rc_api_setevt(void* in, int insize, void** out, int* outsize);
int rc_api_enum_srv(void* in, int insize, void** out, int* outsize);
int rc_api_enum_grp(void* in, int insize, void** out, int* outsize);
int rc_api_enum_rsc(void* in, int insize, void** out, int* outsize);
int rc_api_enum_mon(void* in, int insize, void** out, int* outsize);
int rc_api_enum_np(void* in, int insize, void** out, int* outsize);
int rc_api_get_grp_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_rsccom(void* in, int insize, void** out, int* outsize);
int rc_api_get_rsc_dependency(const char* grpname, const char* rscname, char** depend,
                              char** depended);
